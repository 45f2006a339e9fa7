/*
 * Wraps one business message: a TqMessage holding the system fields and the body bytes, plus a
 * body record built from a table scheme. InitFromScheme makes a record filled with the scheme's
 * defaults and an empty message. InitFromReceived parses a received body into a record with the
 * codec the scheme names. BuildBody composes the record back into the message body. The Field
 * properties send a name in kSystemFields to the message and any other name to the record. Each
 * COM method takes lockMethod first and reports the object as busy when that fails.
 */
#include "clientgate/bl_message.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "TqSysExt.h"
#include "clientgate/application.h"
#include "clientgate/bl_field_convert.h"
#include "clientgate/bl_message_factory.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_types.h"

namespace tqcg {
namespace {

// The system fields that Field and FieldAsLONGLONG read and write on the message itself, with
// the type their values convert through. Tq_To is not among them: DestAddr sets it.
struct SystemField {
  const char* name;
  const char* type;
};
// A name listed here is always served from the message: put_Field, get_Field and
// get_FieldAsLONGLONG check this table before the record, so a body field with the same name
// cannot be reached through them.
constexpr SystemField kSystemFields[] = {
    {"Tq_From", "c"},         {"Tq_Type", "u4"},          {"Tq_SendId", "u8"},       {"Tq_ReplyId", "u8"},
    {"Tq_Category", "c"},     {"Tq_Service_From", "c"},   {"Tq_Service_To", "c"},    {"Tq_Priority", "u1"},
    {"Tq_Flags", "u4"},       {"Tq_Body", "c"},
};

// Linear, case-sensitive comparison of the whole name; nullptr means the name is treated as a body
// field.
const SystemField* findSystemField(const std::string& name) {
  for (const SystemField& f : kSystemFields)
    if (name == f.name) return &f;
  return nullptr;
}

using TableHolder = Holder<TqDBTableScheme*, &TqSchemeFreeTableScheme>;
using RecordHolder = Holder<TqDBRecord*, &TqRecordFree>;
using ComposerHolder = Holder<ITqSysComposer*, &TqSysFreeComposer>;
using ParserHolder = Holder<ITqSysParser*, &TqSysFreeParser>;
using MessageHolder = Holder<TqMessage*, &TqMsgFreeMessage>;

// The only two codec kinds accepted; any other value from the scheme or the application makes
// InitFromReceived and BuildBody log a wrong type and return 3.
constexpr int kP1 = 1;
constexpr int kBinary = 2;

// The codec of a definition: its "parserType" key read as a decimal number, else the
// application's ParserType. composer: which of the two asks (for the log line).
TqErr codecKind(TqDBTableScheme* table, bool composer, int* kind) {
  char buffer[64];
  size_t size = sizeof buffer;
  // size goes in as the buffer's capacity; the library may change it.
  TqErr e = TqSchemeGetCustomField(table, "parserType", buffer, &size);
  if (e == 0) {
    *kind = std::atoi(buffer);
    return 0;
  }
  // A scheme without the key is not an error and falls back to the application-wide setting; any
  // other failure is logged and returned.
  if (e != TQERR_DB_NO_SUCH_FIELD) {
    if (composer)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get composer type from scheme");
    else
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get parser type from scheme");
    return e;
  }
  *kind = static_cast<int>(CTqApplication::singletonParserType());
  return 0;
}

// Sets each field's default value from the definition; 'c' fields always get theirs, the empty
// text included, the others only a default that is not empty.
TqErr setDefaultValues(TqDBRecord* record) {
  TableHolder table;
  TqErr e = TqRecordGetSchemeFromRecord(record, table.put());
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get scheme on set field default value");
    return e;
  }
  char schemeName[65];
  size_t nameSize = sizeof schemeName;
  e = TqSchemeGetTableName(table.get(), schemeName, &nameSize);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get scheme name on set field default value");
    return e;
  }
  size_t count = 0;
  e = TqSchemeGetFieldCount(table.get(), &count);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory,
                "Couldn't get field count on set field default value; scheme \"%s\";", schemeName);
    return e;
  }
  // One buffer serves every field and only grows, so a later, smaller field reuses the larger
  // allocation.
  std::vector<uint8_t> value(1);
  for (size_t i = 0; i < count; ++i) {
    FieldInfo info{};
    e = TqSchemeGetFieldInfoByIndex(table.get(), i, &info);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get info of field '%d'", static_cast<int>(i));
      return e;
    }
    char def[129];
    size_t defSize = sizeof def;
    e = TqSchemeGetFieldDefValueByIndex(table.get(), i, def, &defSize);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get default value of field '%s'", info.name);
      return e;
    }
    // Example: a 'u4' field whose default is "" is skipped and keeps its value, while a 'c20'
    // field with "" is still converted and set to the empty text.
    if (def[0] == '\0' && info.type[0] != 'c') continue;
    size_t needed = 0;
    // First pass with a null buffer only asks for the byte count, which the library reports
    // through TQERR_COMMON_REAL_SIZE_RETURNED.
    e = TqStrToTqType(nullptr, &needed, nullptr, info.type, info.size, static_cast<uint32_t>(info.scale), def, 0);
    if (e != TQERR_COMMON_REAL_SIZE_RETURNED) {
      // Success on the size query is not expected, so it is mapped to 3 to keep a zero from being
      // returned as a failure code.
      const TqErr code = e == 0 ? 3 : e;
      TQLOG_GATED(TqLogErrorWithCodeEx, code, kLogCategory, "Couldn't get memory size");
      return code;
    }
    if (value.size() < needed) value.resize(needed);
    size_t size = value.size();
    // size is reset to the buffer's capacity before this call, and the record is then set with the
    // size this conversion writes back.
    e = TqStrToTqType(value.data(), &size, nullptr, info.type, info.size, static_cast<uint32_t>(info.scale), def, 0);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Coundn't convert def value '%s' for field '%s'", def,
                  info.name);
      return e;
    }
    e = TqRecordSetFieldByIndex(record, static_cast<uint32_t>(i), value.data(), size);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Coudn't set def value '%s' for field '%s'", def, info.name);
      return e;
    }
  }
  return 0;
}

}  // namespace

// Looks the class's automation type description up by its class name.
const tqauto::TypeDesc* blMessageClassType() { return findType("CTqBLMessage"); }

// Each release here matches something InitFromScheme, InitFromReceived or FinalConstruct took; the
// owner's identity is released only when it was AddRef'd.
CTqBLMessage::~CTqBLMessage() {
  if (owner_) owner_->identity()->Release();
  if (record_) TqRecordFree(record_);
  if (message_) TqMsgFreeMessage(message_);
  if (referenced_) CTqApplication::SinkRelease("CTqBLMessage");
}

// referenced_ records whether StartUp took an application reference, so exactly one SinkRelease
// follows, from FinalRelease or the destructor.
HRESULT CTqBLMessage::FinalConstruct() { return CTqApplication::StartUp("CTqBLMessage", &referenced_); }

void CTqBLMessage::FinalRelease() {
  if (referenced_) {
    // Cleared before releasing so the destructor does not release a second time.
    referenced_ = false;
    CTqApplication::SinkRelease("CTqBLMessage");
  }
}

// Error helpers that report through reportGateError or reportGateErrorCode with this class's and
// interface's ids.
HRESULT CTqBLMessage::fail(const char* text, HRESULT hr) {
  return reportGateError(ids::CLSID_CTqBLMessage, text, ITqBLMessage::iid, hr);
}

HRESULT CTqBLMessage::wrongArguments() {
  return reportGateErrorCode(ids::CLSID_CTqBLMessage, TQERR_COMMON_WRONG_ARGUMENTS, ITqBLMessage::iid);
}

HRESULT CTqBLMessage::busy() {
  return reportGateErrorCode(ids::CLSID_CTqBLMessage, TQERR_COMMON_OBJECT_BUSY, ITqBLMessage::iid);
}

// ------------------------------------------------------------------------------ building

TqErr CTqBLMessage::InitFromScheme(TqDBTableScheme* table, CTqBLMessageFactory* owner) {
  // Only a fresh object can be built this way; a second call, or one after InitFromReceived set
  // the message, is refused.
  if (!table || message_ || record_) return TQERR_COMMON_WRONG_ARGUMENTS;
  char name[64];
  size_t size = sizeof name;
  TqErr e = TqSchemeGetTableName(table, name, &size);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get msg name; msg %p", static_cast<void*>(this));
    return e;
  }
  name_ = name;
  e = TqRecordCreateInMemory(&record_, table);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't create record in memory; msg '%s'", name);
    return e;
  }
  // If this or a later step fails, record_ stays set and is freed by the destructor.
  e = setDefaultValues(record_);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't set default values; msg '%s'", name);
    return e;
  }
  e = TqMsgCreateMessage(&message_);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't create MQ message; msg '%s'", name);
    return e;
  }
  char field[64];
  size = sizeof field;
  // The key is optional: when the scheme lacks it, localTimeField_ stays empty and BuildBody
  // stamps no time.
  e = TqSchemeGetCustomField(table, "LocalTimeField", field, &size);
  if (e == 0) {
    localTimeField_ = field;
  } else if (e != TQERR_DB_NO_SUCH_FIELD) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get '%s' field from msg '%s'", "LocalTimeField", name);
    return e;
  }
  // The owner reference is taken last, after every step that can fail, so a failed init holds none
  // and the destructor's Release only ever matches an AddRef.
  if (owner) {
    owner->identity()->AddRef();
    owner_ = owner;
  }
  return 0;
}

TqErr CTqBLMessage::InitFromReceived(TqMessage** received, TqDBTableScheme* table) {
  // Without a scheme the message is taken as it is, with no record; the swap hands this object's
  // previous message (null if none) back through *received.
  if (!table) {
    std::swap(*received, message_);
    return 0;
  }
  int kind = 0;
  TqErr e = codecKind(table, false, &kind);
  if (e != 0) return e;
  ParserHolder parser;
  if (kind == kP1) {
    e = TqSysCreateP1Parser(parser.put());
  } else if (kind == kBinary) {
    e = TqSysCreateBinaryParser(parser.put());
  } else {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong parser type; type %d", kind);
    return 3;
  }
  // A creation call that succeeds but leaves no parser is treated as out of memory.
  if (e == 0 && !parser.get()) e = TQERR_COMMON_NO_MEMORY;
  if (e != 0) return e;
  const void* body = nullptr;
  size_t size = 0;
  e = TqMsgGetBody(*received, &body, &size);
  if (e != 0) return e;
  e = TqSysInitParser(parser.get(), body, size);
  if (e != 0) return e;
  // The record is parsed into a holder first, so any parse failure leaves record_ and message_ as
  // they were and the holder frees the partial record.
  RecordHolder record;
  e = TqRecordCreateInMemory(record.put(), table);
  if (e != 0) return e;
  e = TqSysParseToRecord(parser.get(), record.get());
  if (e != 0) return e;
  if (record_) TqRecordFree(record_);
  record_ = record.release();
  // The received message is taken over only after the parse succeeded; the caller gets back
  // whatever message this object held.
  std::swap(*received, message_);
  return 0;
}

// Takes ownership of message and frees any message held before; record_ is left as it is.
void CTqBLMessage::InitFromReceived(TqMessage* message) {
  if (message_) TqMsgFreeMessage(message_);
  message_ = message;
}

TqErr CTqBLMessage::BuildBody() {
  // With no record there is nothing to compose and the body is left as it is.
  if (!record_) return 0;
  if (!localTimeField_.empty()) {
    TqTIME now;
    // The time is stamped on each build, so the field holds the moment of composing, not of
    // creation.
    TqTimeGetCurrent(&now);
    TqErr e = TqRecordSetField(record_, localTimeField_.c_str(), &now, sizeof now);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't set LocalTimeField; msg '%s'; field '%s'",
                  name_.c_str(), localTimeField_.c_str());
      return e;
    }
  }
  TableHolder table;
  TqErr e = TqRecordGetSchemeFromRecord(record_, table.put());
  if (e != 0) return e;
  int kind = 0;
  e = codecKind(table.get(), true, &kind);
  if (e != 0) return e;
  ComposerHolder composer;
  if (kind == kP1) {
    e = TqSysCreateP1Composer(composer.put());
  } else if (kind == kBinary) {
    e = TqSysCreateBinaryComposer(composer.put());
  } else {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong composer type; type %d", kind);
    return 3;
  }
  // As with the parser, success without a composer counts as out of memory.
  if (e == 0 && !composer.get()) e = TQERR_COMMON_NO_MEMORY;
  if (e != 0) return e;
  e = TqSysComposeFromRecord(composer.get(), record_);
  if (e != 0) return e;
  void* data = nullptr;
  size_t size = 0;
  // The buffer is read from the composer while the holder still keeps it alive; each step runs
  // only if the one before succeeded, and the first error is returned.
  e = TqSysComposeGetBuffer(composer.get(), &data);
  if (e == 0) e = TqSysComposeGetSize(composer.get(), &size);
  if (e == 0) e = TqMsgSetBody(message_, data, size);
  return e;
}

// ------------------------------------------------------------------------------ properties

HRESULT CTqBLMessage::get_Name(BSTR* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (!pVal) return wrongArguments();
  return bstrFromText(name_, pVal, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
}

HRESULT CTqBLMessage::get_Id(ULONG* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  // The id is not tracked; a valid pointer always receives 0.
  if (!pVal) return wrongArguments();
  *pVal = 0;
  return S_OK;
}

HRESULT CTqBLMessage::get_Version(BSTR* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (!pVal) return wrongArguments();
  return bstrFromText(version_, pVal, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
}

HRESULT CTqBLMessage::get_DestAddr(BSTR* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (!pVal) return wrongArguments();
  return bstrFromText(destAddr_, pVal, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
}

HRESULT CTqBLMessage::put_DestAddr(BSTR newVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  // The text is converted before destAddr_ is touched, so a failed conversion leaves the old
  // address.
  std::string text;
  HRESULT hr = textFromBstr(newVal, &text, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
  if (FAILED(hr)) return hr;
  destAddr_ = std::move(text);
  return S_OK;
}

// ------------------------------------------------------------------------------ fields

HRESULT CTqBLMessage::bodyFieldInfo(const char* name, FieldInfo* info) {
  // Returns the description of a body field from the record's scheme; both failures are reported
  // through TQCG_MSG_FAIL_CODE with the library code.
  TableHolder table;
  TqErr e = TqRecordGetSchemeFromRecord(record_, table.put());
  if (e != 0) return TQCG_MSG_FAIL_CODE("Couldn't get message body scheme", e);
  e = TqSchemeGetFieldInfoByName(table.get(), name, info);
  if (e != 0) return TQCG_MSG_FAIL_CODE("Couldn't get field info", e);
  return S_OK;
}

HRESULT CTqBLMessage::put_Field(BSTR Name, VARIANT newVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (!Name) return wrongArguments();
  // The message is created on demand, so system fields can be set on an object that has no message
  // yet.
  if (!message_) {
    TqErr e = TqMsgCreateMessage(&message_);
    if (e != 0) return hresultFromTqErr(e);
  }
  std::string name;
  HRESULT hr = textFromBstr(Name, &name, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
  if (FAILED(hr)) return hr;

  std::vector<uint8_t> bytes;
  if (const SystemField* system = findSystemField(name)) {
    // The type comes from kSystemFields, not from a scheme, so info is null; for example
    // Tq_Priority converts through "u1".
    hr = VariantToField(name.c_str(), system->type, nullptr, newVal, &bytes);
    if (SUCCEEDED(hr)) {
      TqErr e = TqMsgSetField(message_, system->name, bytes.data(), bytes.size());
      if (e != 0) hr = hresultFromTqErr(e);
    }
    // A conversion failure and a failed TqMsgSetField both end here and are logged and reported
    // the same way.
    if (FAILED(hr)) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudn't convert variant to field; HRESULT %H", static_cast<uint32_t>(hr));
      return fail("Coudn't convert variant to field", hr);
    }
    return S_OK;
  }
  // Without a body record, any name outside kSystemFields cannot exist.
  if (!record_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_FIELD_NOT_FOUND, kLogCategory, "Field not found; field '%s'",
                name.c_str());
    return fail("Field not found", hresultFromTqErr(TQERR_MSG_FIELD_NOT_FOUND));
  }
  FieldInfo info{};
  hr = bodyFieldInfo(name.c_str(), &info);
  if (FAILED(hr)) return hr;
  // A body field's type and FieldInfo come from the scheme; for a decimal such as "d16.5" the
  // precision and scale are taken from info.
  hr = VariantToField(name.c_str(), info.type, &info, newVal, &bytes);
  if (SUCCEEDED(hr)) {
    TqErr e = TqRecordSetField(record_, name.c_str(), bytes.data(), bytes.size());
    if (e != 0) hr = hresultFromTqErr(e);
  }
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't convert variant to field; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Couldn't convert variant to field", hr);
  }
  return S_OK;
}

HRESULT CTqBLMessage::get_Field(BSTR Name, VARIANT* pVal) {
  // The owner-thread word here too: a get beside a put on another thread would read a value
  // half written.
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (!Name || !pVal) return wrongArguments();
  // pVal is emptied before anything can fail, so every failure path below leaves it empty.
  VariantInit(pVal);
  std::string name;
  HRESULT hr = textFromBstr(Name, &name, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
  if (FAILED(hr)) return hr;

  if (const SystemField* system = findSystemField(name)) {
    // Unlike put_Field, no message is created here; the source reads from message_ as it stands.
    MessageFieldSource source(message_, system->name);
    hr = FieldToVariant(name.c_str(), system->type, nullptr, source, pVal);
    if (FAILED(hr)) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't convert field to variant; HRESULT %H", static_cast<uint32_t>(hr));
      return fail("Couldn't convert field to variant", hr);
    }
    return S_OK;
  }
  if (!record_) {
    const void* category = nullptr;
    size_t size = 0;
    uint32_t type = 0;
    // The category and type are read only to enrich the log line; if either read fails, a plainer
    // line is logged instead.
    if (message_ && TqMsgGetBinaryField(message_, "Tq_Category", &category, &size) == 0 &&
        TqMsgCopyFieldUINT32(message_, "Tq_Type", &type) == 0) {
      // strnlen bounds the read by the field's size, so a category without a terminating NUL is
      // still copied within its bytes.
      const std::string cat = category ? std::string(static_cast<const char*>(category), strnlen(static_cast<const char*>(category), size)) : "";
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_FIELD_NOT_FOUND, kLogCategory,
                  "Field not found; field '%s'; cat '%s'; type '%u'", name.c_str(), cat.c_str(), type);
    } else {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get CAT&TYPE fields from message %p", static_cast<void*>(this));
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_FIELD_NOT_FOUND, kLogCategory, "Field not found; field '%s'; message %p",
                  name.c_str(), static_cast<void*>(this));
    }
    // Both log branches end in the same not-found error for the caller.
    return fail("Field not found", hresultFromTqErr(TQERR_MSG_FIELD_NOT_FOUND));
  }
  FieldInfo info{};
  hr = bodyFieldInfo(name.c_str(), &info);
  if (FAILED(hr)) return hr;
  RecordFieldSource source(record_, name.c_str());
  hr = FieldToVariant(name.c_str(), info.type, &info, source, pVal);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't convert variant to field; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Couldn't convert variant to field", hr);
  }
  return S_OK;
}

HRESULT CTqBLMessage::get_FieldAsLONGLONG(BSTR Name, LONGLONG* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (!Name || !pVal) return wrongArguments();
  std::string name;
  HRESULT hr = textFromBstr(Name, &name, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
  if (FAILED(hr)) return hr;
  int64_t value = 0;
  if (const SystemField* system = findSystemField(name)) {
    // Same routing as get_Field, but the value converts to a 64-bit integer instead of a VARIANT.
    MessageFieldSource source(message_, system->name);
    hr = FieldToInt64(name.c_str(), system->type, nullptr, source, &value);
    if (FAILED(hr)) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't convert field to variant; HRESULT %H", static_cast<uint32_t>(hr));
      return fail("Couldn't convert field to variant", hr);
    }
    *pVal = value;
    return S_OK;
  }
  if (!record_) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't set message body; message 0x%X",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    // This path reports the not-found code directly, without the text that fail() adds.
    return reportGateErrorCode(ids::CLSID_CTqBLMessage, TQERR_MSG_FIELD_NOT_FOUND, ITqBLMessage::iid);
  }
  FieldInfo info{};
  hr = bodyFieldInfo(name.c_str(), &info);
  if (FAILED(hr)) return hr;
  RecordFieldSource source(record_, name.c_str());
  // The body field's scheme type decides how the stored bytes become an integer.
  hr = FieldToInt64(name.c_str(), info.type, &info, source, &value);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't convert variant to field; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Couldn't convert variant to field", hr);
  }
  *pVal = value;
  return S_OK;
}

}  // namespace tqcg
