// The type library of this build (see gate_types.h).
#include "clientgate/gate_types.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "clientgate/gate_build.h"

namespace tqcg {
namespace {

using tqauto::DispatchTraits;
using tqauto::EnumValueDesc;
using tqauto::ImplTypeDesc;
using tqauto::TypeDesc;

// Dual-interface flags: dispatchable, automation-compatible and dual. kindText prints any dispatch
// type carrying FDUAL as "dual interface".
constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
// Only dispatchable, so kindText prints it as "dispinterface". The two event interfaces that pass
// it have no dual flag.
constexpr WORD kDispOnly = TYPEFLAG_FDISPATCHABLE;
// Implementation flags of a coclass entry: default, default source (the default outgoing events),
// or source alone.
constexpr INT kDefault = IMPLTYPEFLAG_FDEFAULT;
constexpr INT kDefaultSource = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
constexpr INT kSource = IMPLTYPEFLAG_FSOURCE;

// Builds a dispatch description whose member table and count come from
// DispatchTraits<Itf>::members, with IDispatch as its base. The initialiser is positional and
// shared in shape with the builders below, so a new TypeDesc field must be added to each of them.
template <class Itf>
constexpr TypeDesc dual(const char* name, const char* help, WORD flags = kDual) {
  return TypeDesc{name, TKIND_DISPATCH, &Itf::iid, help, flags, 0, 0, DispatchTraits<Itf>::members,
                  std::size(DispatchTraits<Itf>::members), nullptr, 0, nullptr, 0, "IDispatch"};
}
// An interface whose members are declared with its object (later).
template <class Itf>
constexpr TypeDesc declared(const char* name, const char* help, TYPEKIND kind = TKIND_DISPATCH, WORD flags = kDual,
                            const char* base = "IDispatch") {
  // Carries no member table (null, 0), so typeLibraryText lists no members for it; kind, flags and
  // base are the caller's choice.
  return TypeDesc{name, kind, &Itf::iid, help, flags, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, base};
}
// Coclasses get version 1.0 and FCANCREATE only when creatable. They carry no base or members,
// only their implemented interfaces.
constexpr TypeDesc coclass(const char* name, const CLSID* clsid, const char* help, bool creatable,
                           const ImplTypeDesc* impls, size_t count) {
  return TypeDesc{name, TKIND_COCLASS, clsid, help, static_cast<WORD>(creatable ? TYPEFLAG_FCANCREATE : 0), 1, 0,
                  nullptr, 0, impls, count, nullptr, 0, nullptr};
}
// Enumerations have no GUID, help or base: guidText of null adds nothing, and the null help and
// base print nothing.
constexpr TypeDesc enumeration(const char* name, const EnumValueDesc* values, size_t count) {
  return TypeDesc{name, TKIND_ENUM, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, 0, values, count, nullptr};
}

// Interfaces.
constexpr TypeDesc kITqConnection = dual<ITqConnection>("ITqConnection", "ITqConnection Interface");
constexpr TypeDesc kITqMessageReceiver = dual<ITqMessageReceiver>("ITqMessageReceiver", "ITqMessageReceiver Dispinterface");
constexpr TypeDesc kITqConnectionEvent = dual<ITqConnectionEvent>("ITqConnectionEvent", "ITqConnectionEvent Interface");
// Dispatch-only, so it is printed as a dispinterface, not a dual one.
constexpr TypeDesc kITqAsyncMessageEvents =
    dual<ITqAsyncMessageEvents>("ITqAsyncMessageEvents", "ITqAsyncMessageEvents Dispinterface", kDispOnly);
constexpr TypeDesc kITqBLMessage = dual<ITqBLMessage>("ITqBLMessage", "ITqBLMessage Interface");
constexpr TypeDesc kITqAsyncSendEvent2 =
    dual<ITqAsyncSendEvent2>("ITqAsyncSendEvent2", "ITqAsyncSendEvent2 Interface", kDispOnly);
constexpr TypeDesc kITqBLMessageFactory = dual<ITqBLMessageFactory>("ITqBLMessageFactory", "ITqBLMessageFactory Interface");
constexpr TypeDesc kITqTableSet = dual<ITqTableSet>("ITqTableSet", "ITqTableSet Interface");
constexpr TypeDesc kITqRecord = dual<ITqRecord>("ITqRecord", "ITqRecord Interface");
constexpr TypeDesc kITqDataStream = dual<ITqDataStream>("ITqDataStream", "ITqDataStream Interface");
constexpr TypeDesc kITqDataStreamEvents = dual<ITqDataStreamEvents>("ITqDataStreamEvents", "ITqDataStreamEvents Interface");
// A plain interface on IUnknown with no flags, so kindText prints "interface". buildRegistration
// still writes an Interface key for it, because it accepts TKIND_INTERFACE as well as dispatch
// types.
constexpr TypeDesc kITqDataStreamEvents2 =
    declared<ITqDataStreamEvents2>("ITqDataStreamEvents2", "ITqDataStreamEvents2 Interface", TKIND_INTERFACE, 0, "IUnknown");
constexpr TypeDesc kITqDataBuffer = dual<ITqDataBuffer>("ITqDataBuffer", "ITqDataBuffer Interface");
constexpr TypeDesc kITqTableRecords = dual<ITqTableRecords>("ITqTableRecords", "ITqTable Interface");
constexpr TypeDesc kITqApplication = dual<ITqApplication>("ITqApplication", "ITqApplication Interface");

// Enumerations.
constexpr EnumValueDesc kConnectionStatusValues[] = {
    {"CS_CONNECTION_DISCONNECTED", CS_CONNECTION_DISCONNECTED}, {"CS_CONNECTION_CONNECTED", CS_CONNECTION_CONNECTED},
    {"CS_CONNECTION_INVALID", CS_CONNECTION_INVALID},           {"CS_CONNECTION_BUSY", CS_CONNECTION_BUSY},
    {"CS_ROUTER_DISCONNECTED", CS_ROUTER_DISCONNECTED},         {"CS_ROUTER_RECONNECTING", CS_ROUTER_RECONNECTING},
    {"CS_ROUTER_CONNECTED", CS_ROUTER_CONNECTED},               {"CS_ROUTER_LOGINFAILED", CS_ROUTER_LOGINFAILED},
    {"CS_ROUTER_NOCONNECT", CS_ROUTER_NOCONNECT},
};
constexpr EnumValueDesc kRequestTypeValues[] = {
    {"RT_LOCAL", RT_LOCAL},
    {"RT_COMBINED_SNAPSHOT", RT_COMBINED_SNAPSHOT},
    {"RT_COMBINED_DYNAMIC", RT_COMBINED_DYNAMIC},
    {"RT_REMOTE_SNAPSHOT", RT_REMOTE_SNAPSHOT},
    {"RT_REMOVE_DELETED", RT_REMOVE_DELETED},
    {"RT_REMOTE_ONLINE", RT_REMOTE_ONLINE},
};
constexpr EnumValueDesc kStreamStateValues[] = {
    {"DS_STATE_CLOSE", DS_STATE_CLOSE},
    {"DS_STATE_LOCAL_SNAPSHOT", DS_STATE_LOCAL_SNAPSHOT},
    {"DS_STATE_REMOTE_SNAPSHOT", DS_STATE_REMOTE_SNAPSHOT},
    {"DS_STATE_ONLINE", DS_STATE_ONLINE},
    {"DS_STATE_CLOSE_COMPLETE", DS_STATE_CLOSE_COMPLETE},
    {"DS_STATE_REOPEN", DS_STATE_REOPEN},
    {"DS_STATE_ERROR", DS_STATE_ERROR},
};
// The counts are passed by hand and must match the arrays (9, 6, 7). A value added to an array
// without raising its count is silently left out.
constexpr TypeDesc kTConnectionStatus = enumeration("TConnectionStatus", kConnectionStatusValues, 9);
constexpr TypeDesc kTRequestType = enumeration("TRequestType", kRequestTypeValues, 6);
constexpr TypeDesc kTDataStreamState = enumeration("TDataStreamState", kStreamStateValues, 7);

// Coclasses.
constexpr ImplTypeDesc kConnectionImpls[] = {{&kITqConnection, kDefault}, {&kITqConnectionEvent, kDefaultSource}};
constexpr ImplTypeDesc kBLMessageImpls[] = {{&kITqBLMessage, kDefault}};
constexpr ImplTypeDesc kFactoryImpls[] = {{&kITqBLMessageFactory, kDefault}};
constexpr ImplTypeDesc kTableSetImpls[] = {{&kITqTableSet, kDefault}};
constexpr ImplTypeDesc kRecordImpls[] = {{&kITqRecord, kDefault}};
// The datastream has two outgoing interfaces: only ITqDataStreamEvents is the default source,
// while ITqDataStreamEvents2 is a plain source.
constexpr ImplTypeDesc kDataStreamImpls[] = {
    {&kITqDataStream, kDefault}, {&kITqDataStreamEvents, kDefaultSource}, {&kITqDataStreamEvents2, kSource}};
// Flags 0 mark ITqDataStreamEvents as an interface the buffer implements, not one it fires.
// typeLibraryText prints it with no bracketed tag.
constexpr ImplTypeDesc kDataBufferImpls[] = {{&kITqDataBuffer, kDefault}, {&kITqDataStreamEvents, 0}};
constexpr ImplTypeDesc kApplicationImpls[] = {{&kITqApplication, kDefault}};
constexpr ImplTypeDesc kRecordEnumImpls[] = {{&kITqTableRecords, kDefault}};
constexpr ImplTypeDesc kSinkImpls[] = {{&kITqDataStreamEvents, kDefault}};

// Each count argument must equal the length of its impl array, as with the enumerations.
constexpr TypeDesc kCTqConnection =
    coclass("CTqConnection", &ids::CLSID_CTqConnection, TQCG_COCLASS_HELP("Connection"), true, kConnectionImpls, 2);
constexpr TypeDesc kCTqBLMessage =
    coclass("CTqBLMessage", &ids::CLSID_CTqBLMessage, TQCG_COCLASS_HELP("BLMessage"), true, kBLMessageImpls, 1);
constexpr TypeDesc kCTqBLMessageFactory = coclass("CTqBLMessageFactory", &ids::CLSID_CTqBLMessageFactory,
                                                  TQCG_COCLASS_HELP("BLMessageFactory"), true, kFactoryImpls, 1);
constexpr TypeDesc kCTqTableSet =
    coclass("CTqTableSet", &ids::CLSID_CTqTableSet, TQCG_COCLASS_HELP("TableSet"), true, kTableSetImpls, 1);
constexpr TypeDesc kCTqRecord =
    coclass("CTqRecord", &ids::CLSID_CTqRecord, TQCG_COCLASS_HELP("Record"), false, kRecordImpls, 1);
constexpr TypeDesc kCTqDataStream =
    coclass("CTqDataStream", &ids::CLSID_CTqDataStream, TQCG_COCLASS_HELP("DataStream"), true, kDataStreamImpls, 3);
constexpr TypeDesc kCTqDataBuffer =
    coclass("CTqDataBuffer", &ids::CLSID_CTqDataBuffer, TQCG_COCLASS_HELP("DataBuffer"), true, kDataBufferImpls, 2);
constexpr TypeDesc kCTqApplication =
    coclass("CTqApplication", &ids::CLSID_CTqApplication, TQCG_COCLASS_HELP("Application"), true, kApplicationImpls, 1);
// Lists no interfaces (null, 0), so the impl loop prints nothing for it.
constexpr TypeDesc kCTqTableEnum =
    coclass("CTqTableEnum", &ids::CLSID_CTqTableEnum, TQCG_COCLASS_HELP("TableEnum"), false, nullptr, 0);
constexpr TypeDesc kCTqRecordEnum =
    coclass("CTqRecordEnum", &ids::CLSID_CTqRecordEnum, TQCG_COCLASS_HELP("RecordEnum"), false, kRecordEnumImpls, 1);
// Its help is null, so typeLibraryText prints no quoted help for it.
constexpr TypeDesc kImplDataStreamEvents = coclass("__Impl_ITqDataStreamEvents", &ids::CLSID_Impl_ITqDataStreamEvents,
                                                   nullptr, false, kSinkImpls, 1);

// This order is the index typeLibraryText prints and the order in which buildRegistration writes
// Interface keys.
constexpr const TypeDesc* kLibrary[] = {
    &kCTqConnection,        &kITqConnection,       &kITqMessageReceiver, &kITqConnectionEvent,
    &kTConnectionStatus,    &kITqAsyncMessageEvents, &kITqBLMessage,     &kITqAsyncSendEvent2,
    &kCTqBLMessage,         &kCTqBLMessageFactory, &kITqBLMessageFactory, &kCTqTableSet,
    &kITqTableSet,          &kCTqRecord,           &kITqRecord,          &kCTqDataStream,
    &kITqDataStream,        &kTRequestType,        &kTDataStreamState,   &kITqDataStreamEvents,
    &kITqDataStreamEvents2, &kCTqDataBuffer,       &kITqDataBuffer,      &kITqTableRecords,
    &kCTqApplication,       &kITqApplication,      &kCTqTableEnum,       &kCTqRecordEnum,
    &kImplDataStreamEvents,
};
// Pins the entry count, so adding a description means updating this assertion on purpose.
static_assert(std::size(kLibrary) == 29, "the library holds 29 descriptions");

// A dispatch type is split by FDUAL; any kind not listed prints as "type".
const char* kindText(TYPEKIND k, WORD flags) {
  switch (k) {
    case TKIND_COCLASS: return "coclass";
    case TKIND_ENUM: return "enum";
    case TKIND_INTERFACE: return "interface";
    case TKIND_DISPATCH: return (flags & TYPEFLAG_FDUAL) ? "dual interface" : "dispinterface";
    default: return "type";
  }
}

const char* vtText(VARTYPE vt) {
  // Masking with VT_TYPEMASK removes modifiers such as VT_BYREF, so a by-reference long prints
  // "long" and the caller adds the "*". Unlisted types print "?".
  switch (vt & VT_TYPEMASK) {
    case VT_I2: return "short";
    case VT_I4: return "long";
    case VT_UI4: return "unsigned long";
    case VT_I8: return "int64";
    case VT_UI8: return "uint64";
    case VT_R8: return "double";
    case VT_BSTR: return "BSTR";
    case VT_VARIANT: return "VARIANT";
    case VT_DISPATCH: return "IDispatch*";
    case VT_UNKNOWN: return "IUnknown*";
    case VT_BOOL: return "VARIANT_BOOL";
    default: return "?";
  }
}

// Returns the GUID with a leading space so callers can append it directly; null gives an empty
// string.
std::string guidText(const GUID* g) {
  if (!g) return "";
  char text[39];
  TqGuidToString(g, text);
  return std::string(" ") + text;
}

}  // namespace

// count must be non-null; the returned array is static and lives as long as the program.
const TypeDesc* const* typeLibrary(size_t* count) {
  *count = std::size(kLibrary);
  return kLibrary;
}

// A linear search by exact, case-sensitive name; a null name matches nothing and yields null.
const TypeDesc* findType(const char* name) {
  for (const TypeDesc* t : kLibrary)
    if (name && std::strcmp(t->name, name) == 0) return t;
  return nullptr;
}

std::string typeLibraryText() {
  // The header line gives the library name, LIBID, version 1.0, lcid 0x409 and the description.
  std::string out = "library " TQCG_LIBRARY + guidText(&ids::LIBID) + " version 1.0 lcid 0x409 \"" +
                    TQCG_LIBRARY_DESCRIPTION + "\"\n";
  int index = 0;
  for (const TypeDesc* t : kLibrary) {
    char head[32];
    // Width 2 keeps the indices 0 to 28 aligned.
    std::snprintf(head, sizeof head, "%2d ", index++);
    out += head;
    out += kindText(t->kind, t->flags);
    out += " ";
    out += t->name;
    out += guidText(t->guid);
    // Only coclasses print a version and, when FCANCREATE is absent, "noncreatable".
    if (t->kind == TKIND_COCLASS) {
      out += " version " + std::to_string(t->major) + "." + std::to_string(t->minor);
      out += (t->flags & TYPEFLAG_FCANCREATE) ? "" : " noncreatable";
    }
    if (t->base) out += std::string(" : ") + t->base;
    if (t->help) out += std::string(" \"") + t->help + "\"";
    out += "\n";
    for (size_t i = 0; i < t->implCount; ++i) {
      const INT f = t->impls[i].flags;
      out += "     ";
      // Default together with source prints "[default, source]"; otherwise the tag is default,
      // source or empty. The DataBuffer's second entry (flags 0) prints a bare name.
      out += (f & IMPLTYPEFLAG_FDEFAULT) && (f & IMPLTYPEFLAG_FSOURCE) ? "[default, source] "
             : (f & IMPLTYPEFLAG_FDEFAULT)                              ? "[default] "
             : (f & IMPLTYPEFLAG_FSOURCE)                               ? "[source] "
                                                                        : "";
      out += std::string(t->impls[i].type->name) + "\n";
    }
    for (size_t i = 0; i < t->valueCount; ++i)
      out += "     " + std::string(t->values[i].name) + " = " + std::to_string(t->values[i].value) + "\n";
    for (size_t i = 0; i < t->memberCount; ++i) {
      const tqauto::MemberDesc& m = t->members[i];
      const char* kind = m.kind == tqauto::kPropGet   ? "propget"
                         : m.kind == tqauto::kPropPut ? "propput"
                                                      : "method";
      out += "     " + std::to_string(m.dispid) + " " + kind + " " + m.name + "(";
      // params is one comma-separated string of names, split in step with paramCount. With "a,b"
      // and two parameters the loop reads "a", moves pos to 2, then reads "b" and sets pos to the
      // end. If there are fewer names than paramCount, the later names come out empty.
      std::string names = m.params ? m.params : "";
      size_t pos = 0;
      for (uint16_t p = 0; p < m.paramCount; ++p) {
        size_t end = names.find(',', pos);
        std::string pname = names.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? names.size() : end + 1;
        const VARTYPE vt = m.paramTypes[p];
        const bool last = p + 1 == m.paramCount;
        // When the member has retval, its last parameter is "[out, retval]"; other by-reference
        // parameters are "[out]" and the rest "[in]". For example, retval with one
        // VT_BYREF|VT_BSTR parameter prints "[out, retval] BSTR* name".
        std::string dir = (m.retval && last) ? "[out, retval] " : (vt & VT_BYREF) ? "[out] " : "[in] ";
        // The comma goes before every parameter except the first.
        out += (p ? ", " : "") + dir + vtText(vt) + ((vt & VT_BYREF) ? "*" : "") + " " + pname;
      }
      out += std::string(") \"") + m.help + "\"\n";
    }
  }
  return out;
}

}  // namespace tqcg

// Ties each interface type to its description here; ITqDataStreamEvents2 has no such
// specialisation in these lines.
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqApplication>::typeDesc() { return &tqcg::kITqApplication; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqConnection>::typeDesc() { return &tqcg::kITqConnection; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqConnectionEvent>::typeDesc() { return &tqcg::kITqConnectionEvent; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqMessageReceiver>::typeDesc() { return &tqcg::kITqMessageReceiver; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqBLMessage>::typeDesc() { return &tqcg::kITqBLMessage; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqAsyncMessageEvents>::typeDesc() { return &tqcg::kITqAsyncMessageEvents; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqAsyncSendEvent2>::typeDesc() { return &tqcg::kITqAsyncSendEvent2; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqBLMessageFactory>::typeDesc() { return &tqcg::kITqBLMessageFactory; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqTableSet>::typeDesc() { return &tqcg::kITqTableSet; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqRecord>::typeDesc() { return &tqcg::kITqRecord; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqDataStream>::typeDesc() { return &tqcg::kITqDataStream; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqDataStreamEvents>::typeDesc() { return &tqcg::kITqDataStreamEvents; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqDataBuffer>::typeDesc() { return &tqcg::kITqDataBuffer; }
const tqauto::TypeDesc* tqauto::DispatchTraits<ITqTableRecords>::typeDesc() { return &tqcg::kITqTableRecords; }
