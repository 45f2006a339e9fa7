/*
 * Loads the "message" definitions from a structure INI file into the scheme kept in scheme_, and
 * builds business messages from them by name. CreateMessageByName turns the name into text, looks
 * up its table through FindMessageScheme, creates a CTqBLMessage and initialises it from that
 * table with this factory as owner. Only then does it hand the interface to the caller. A failed
 * Init keeps the previous scheme. FinalConstruct takes a reference on the application singleton;
 * FinalRelease or the destructor gives it back, and referenced_ makes sure it is given back only
 * once.
 */
#include "clientgate/bl_message_factory.h"

#include <string>

#include "clientgate/application.h"
#include "clientgate/bl_message.h"
#include "clientgate/gate_holders.h"

namespace tqcg {
namespace {

using TableHolder = Holder<TqDBTableScheme*, &TqSchemeFreeTableScheme>;

}  // namespace

const tqauto::TypeDesc* blMessageFactoryClassType() { return findType("CTqBLMessageFactory"); }

// Releases the application reference only if FinalRelease has not already done so.
CTqBLMessageFactory::~CTqBLMessageFactory() {
  if (scheme_) TqSchemeFreeScheme(scheme_);
  if (referenced_) CTqApplication::SinkRelease("CTqBLMessageFactory");
}

HRESULT CTqBLMessageFactory::FinalConstruct() {
  return CTqApplication::StartUp("CTqBLMessageFactory", &referenced_);
}

void CTqBLMessageFactory::FinalRelease() {
  if (referenced_) {
    referenced_ = false;
    CTqApplication::SinkRelease("CTqBLMessageFactory");
  }
}

HRESULT CTqBLMessageFactory::fail(const char* text, HRESULT hr) {
  return reportGateError(ids::CLSID_CTqBLMessageFactory, text, ITqBLMessageFactory::iid, hr);
}

HRESULT CTqBLMessageFactory::Init(BSTR structFile, BSTR) {
  [[maybe_unused]] auto guard = lockMethod();
  std::string path;
  HRESULT hr = textFromBstr(structFile, &path, ids::CLSID_CTqBLMessageFactory, ITqBLMessageFactory::iid);
  if (FAILED(hr)) return hr;
  TqDBScheme* loaded = nullptr;
  // Loads into a local, so a failed load leaves scheme_ untouched.
  TqErr e = TqSchemeCreateSchemeFromIni2(&loaded, path.c_str(), "message");
  if (e != 0) {
    // The definitions loaded before stay in use.
    TqSchemeFreeScheme(loaded);
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't create BL message scheme from ini");
    return fail("Couldn't create BL message scheme from ini", hresultFromTqErr(e));
  }
  // The old scheme is freed only after the new one has loaded.
  if (scheme_) TqSchemeFreeScheme(scheme_);
  scheme_ = loaded;
  return S_OK;
}

TqErr CTqBLMessageFactory::FindMessageScheme(const char* name, TqDBTableScheme** out) {
  [[maybe_unused]] auto guard = lockMethod();
  return TqSchemeGetTableByName(scheme_, name, out);
}

HRESULT CTqBLMessageFactory::CreateMessageByName(BSTR msgName, ITqBLMessage** newMsg) {
  [[maybe_unused]] auto guard = lockMethod();
  // Clearing the out pointer first leaves it null on every failure below.
  if (newMsg) *newMsg = nullptr;
  if (!msgName || !newMsg)
    return reportGateErrorCode(ids::CLSID_CTqBLMessageFactory, TQERR_COMMON_WRONG_ARGUMENTS, ITqBLMessageFactory::iid);
  std::string name;
  HRESULT hr = textFromBstr(msgName, &name, ids::CLSID_CTqBLMessageFactory, ITqBLMessageFactory::iid);
  if (FAILED(hr)) return hr;
  // The holder gives back the lookup's table reference when the method returns, on every path.
  TableHolder table;
  TqErr e = FindMessageScheme(name.c_str(), table.put());
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't create BL message by name");
    return fail("Couldn't create BL message by name", hresultFromTqErr(e));
  }
  tqauto::ComPtr<ITqBLMessage> made;
  hr = tqauto::createInstance<CTqBLMessage>(nullptr, ITqBLMessage::iid, made.putVoid());
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't create BL message COM object; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Couldn't create BL message COM object", hr);
  }
  // The cast holds because the object was just made as a CTqBLMessage. If initialisation fails,
  // `made` releases the half-built object.
  e = static_cast<CTqBLMessage*>(made.get())->InitFromScheme(table.get(), this);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't init BL message COM object");
    return fail("Couldn't init BL message COM object", hresultFromTqErr(e));
  }
  // The caller receives the reference taken here; `made` drops its own reference on return.
  hr = made->QueryInterface(ITqBLMessage::iid, reinterpret_cast<void**>(newMsg));
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't init BL message COM object; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Couldn't init BL message COM object", hr);
  }
  return S_OK;
}

// The id is ignored and the method always fails as not supported.
HRESULT CTqBLMessageFactory::CreateMessageById(ULONG, ITqBLMessage** newMsg) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!newMsg)
    return reportGateErrorCode(ids::CLSID_CTqBLMessageFactory, TQERR_COMMON_WRONG_ARGUMENTS, ITqBLMessageFactory::iid);
  *newMsg = nullptr;
  return TQ_HR(0x80004021);  // CO_E_NOT_SUPPORTED
}

}  // namespace tqcg
