/*
 * Wraps one MQ connection handle as an automation object. FinalConstruct takes a reference on the
 * application singleton and creates the handle. The properties only store text and numbers, which
 * Connect and Login hand to the MQ client. processStep reads the status, reports any change to
 * advised sinks through reportStatus, runs deferred calls, polls one message and shows it to the
 * replication client. It then passes the message to deliver, which wraps it in one
 * business-message object and offers it to the receivers whose filters match. Failures are logged
 * at the call site and reported as error info through failWith.
 */
#include "clientgate/connection.h"

#include <cstring>
#include <utility>

#include "TqReplClient.h"

#include "clientgate/application.h"
#include "clientgate/bl_message.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/gate_types.h"
#include "platform/tick_count.h"

namespace tqcg {
namespace {

// Period of the "ProcessMessage called" info line, in tick milliseconds; traceMark_ advances by
// exactly this much each time the line is written.
constexpr uint32_t kTracePeriodMs = 60000;
// Highest port the 16-bit port argument of TqMQConnect can carry; a larger value such as 3000 +
// 0x10000 would otherwise be cut to 3000.
constexpr ULONG kMaxPort = 0xFFFF;

// A failed step with a system code: logged with the code (the call site's own gate), reported
// with the step's text, returned as 0x80040000 | code.
#define TQCG_FAIL_CODE(text, code)                                            \
  do {                                                                        \
    const TqErr failCode_ = (code);                                           \
    TQLOG_GATED(TqLogErrorWithCodeEx, failCode_, kLogCategory, text);         \
    return failWith(text, hresultFromTqErr(failCode_));                       \
  } while (0)

// A text field of a message as bytes without its terminating zero; empty when absent.
TqErr textField(TqMessage* message, const char* name, std::string* out) {
  const void* data = nullptr;
  size_t size = 0;
  TqErr e = TqMsgGetBinaryField(message, name, &data, &size);
  if (e != 0) return e;
  const char* text = static_cast<const char*>(data);
  // Strips one trailing zero only: a field stored as "abc" plus its zero (size 4) gives "abc",
  // while a field without a terminator keeps all its bytes.
  if (text && size > 0 && text[size - 1] == '\0') --size;
  // An empty result matches only receivers whose corresponding filter is empty, since deliver
  // compares a non-empty filter for equality.
  out->assign(text ? text : "", text ? size : 0);
  return 0;
}

using MessageHolder = Holder<TqMessage*, &TqMsgFreeMessage>;

}  // namespace

// Passed as the template argument of ProvideClassInfo2Impl, so class info is looked up by this
// name.
const tqauto::TypeDesc* connectionClassType() { return findType("CTqConnection"); }

// The trace mark starts at construction, so the first periodic line needs one full period of
// processing; the object stays in LiveObjects until the destructor removes it.
CTqConnection::CTqConnection() : traceMark_(platform::tickCount()) { LiveObjects<CTqConnection>::add(this); }

CTqConnection::~CTqConnection() {
  LiveObjects<CTqConnection>::remove(this);
  // Each entry still registered holds the one reference RegisterReceiver took, given back here.
  for (Receiver& r : receivers_) r.receiver->Release();
  receivers_.clear();
  sendStatistics_.Stop();
  if (mqConnection_) {
    // Calls queued for this handle must not run on a later connection that gets the same value.
    dropDeferredCalls(mqConnection_);
    TqMQFreeConnection(mqConnection_);
  }
  // Released only if StartUp recorded a reference in referenced_, and only after the handle above
  // is freed.
  if (referenced_) CTqApplication::SinkRelease("CTqConnection");
}

// The singleton is started before the handle is created; a failure of either fails construction,
// and the destructor frees the handle only when it is nonzero.
HRESULT CTqConnection::FinalConstruct() {
  HRESULT hr = CTqApplication::StartUp("CTqConnection", &referenced_);
  if (FAILED(hr)) return hr;
  TqErr e = TqMQCreateConnection(&mqConnection_);
  if (e != 0) return hresultFromTqErr(e);
  return S_OK;
}

void CTqConnection::FinalRelease() {
  // Its HRESULT is dropped, since FinalRelease cannot report one; a never-connected object still
  // goes through it.
  Disconnect();
  // The handle goes with the object; the singleton's reference after it (in the destructor),
  // so the last gate object frees its handle before the libraries stop.
}

// Records error info with the given text for ITqConnection and passes hr through, so callers can
// return its result directly.
HRESULT CTqConnection::failWith(const char* text, HRESULT hr) {
  return reportGateError(ids::CLSID_CTqConnection, text, ITqConnection::iid, hr);
}

HRESULT CTqConnection::wrongArguments() {
  return reportGateErrorCode(ids::CLSID_CTqConnection, TQERR_COMMON_WRONG_ARGUMENTS, ITqConnection::iid);
}

// Shared body of the text getters: a null out pointer is refused before any conversion.
HRESULT CTqConnection::getText(const std::string& text, BSTR* out) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!out) return wrongArguments();
  return bstrFromText(text, out, ids::CLSID_CTqConnection, ITqConnection::iid);
}

HRESULT CTqConnection::putText(BSTR in, std::string* field) {
  [[maybe_unused]] auto guard = lockMethod();
  std::string text;
  // The field is replaced only after conversion succeeds, so a refused value (the test's null BSTR
  // for put_Host) leaves the old text.
  HRESULT hr = textFromBstr(in, &text, ids::CLSID_CTqConnection, ITqConnection::iid);
  if (FAILED(hr)) return hr;
  *field = std::move(text);
  return S_OK;
}

// ------------------------------------------------------------------------------ properties

HRESULT CTqConnection::get_Status(LONG* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  uint32_t status = 0;
  // The full 32-bit status is returned here; processStep compares only its low 16 bits with
  // CS_CONNECTION_CONNECTED.
  TqErr e = TqMQGetStatus(mqConnection_, &status);
  if (e != 0) TQCG_FAIL_CODE("Couldn't get MQ status", e);
  *pVal = static_cast<LONG>(status);
  return S_OK;
}

// These only store values: AppName, Host, Password and Port take effect at the next Connect,
// LoginStr at the next Login; Password has no getter.
HRESULT CTqConnection::get_AppName(BSTR* pVal) { return getText(appName_, pVal); }
HRESULT CTqConnection::put_AppName(BSTR newVal) { return putText(newVal, &appName_); }
HRESULT CTqConnection::get_Host(BSTR* pVal) { return getText(host_, pVal); }
HRESULT CTqConnection::put_Host(BSTR newVal) { return putText(newVal, &host_); }
HRESULT CTqConnection::put_Password(BSTR newVal) { return putText(newVal, &password_); }
HRESULT CTqConnection::get_LoginStr(BSTR* pVal) { return getText(loginStr_, pVal); }
HRESULT CTqConnection::put_LoginStr(BSTR newVal) { return putText(newVal, &loginStr_); }

HRESULT CTqConnection::get_NodeName(BSTR* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  char node[256];
  size_t size = sizeof node;
  TqErr e = TqMQGetNodeName(mqConnection_, node, &size);
  // A failure is not reported to the caller: the warning is logged and an empty name returned, as
  // on a connection that never connected.
  if (e != 0) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory, "Couldn't get MQ node name; tqerr %u=0x%X - '%s'", e, e,
                TqErrGetDescrStr(e));
    node[0] = '\0';
  }
  return bstrFromText(node, pVal, ids::CLSID_CTqConnection, ITqConnection::iid);
}

HRESULT CTqConnection::get_Port(ULONG* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  *pVal = port_;
  return S_OK;
}

HRESULT CTqConnection::put_Port(ULONG newVal) {
  [[maybe_unused]] auto guard = lockMethod();
  // Any ULONG is stored; the range is checked only by Connect against kMaxPort.
  port_ = newVal;
  return S_OK;
}

HRESULT CTqConnection::get_Timeout(ULONG* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  *pVal = timeout_;
  return S_OK;
}

HRESULT CTqConnection::put_Timeout(ULONG newVal) {
  [[maybe_unused]] auto guard = lockMethod();
  timeout_ = newVal;
  return S_OK;
}

// Takes no lock: it only combines this pointer with the connection class mask.
HRESULT CTqConnection::GetObjID(ULONGLONG* pID) {
  if (!pID) return wrongArguments();
  *pID = objectId(this, classMasks().connection);
  return S_OK;
}

// ------------------------------------------------------------------------------ connecting

HRESULT CTqConnection::Connect(ULONG* errClass) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!errClass) return wrongArguments();
  // A port the MQ client cannot take is refused; its low 16 bits would name another port.
  if (port_ > kMaxPort) TQCG_FAIL_CODE("Couldn't connect to MQ", TQERR_COMMON_WRONG_ARGUMENTS);
  // *errClass goes in as the starting value and is written back only on a failed connect; a
  // refused port leaves it untouched (the test's 77).
  int failureClass = static_cast<int>(*errClass);
  // The 16-bit cast is exact because port_ was checked above.
  TqErr e = TqMQConnect(mqConnection_, appName_.c_str(), static_cast<uint16_t>(port_), timeout_, host_.c_str(),
                        password_.c_str(), &failureClass);
  if (e != 0) {
    *errClass = static_cast<ULONG>(failureClass);
    TQCG_FAIL_CODE("Couldn't connect to MQ", e);
  }
  // With the application's tcpNoDelay on, TqMQSetOpt is called with 1; its failure fails Connect
  // although the connection is already open.
  if (CTqApplication::tcpNoDelay()) {
    e = TqMQSetOpt(mqConnection_, 1);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Coudln't set MQ options;connection %p",
                  static_cast<void*>(this));
      return failWith("Coudln't set MQ options", hresultFromTqErr(e));
    }
  }
  sendStatistics_.Init(appName_.c_str());  // 17 on a second Connect: the first name stays
  return S_OK;
}

HRESULT CTqConnection::Connect2(BSTR connStr, ULONG* errClass) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!connStr || !errClass) return wrongArguments();
  std::string text;
  HRESULT hr = textFromBstr(connStr, &text, ids::CLSID_CTqConnection, ITqConnection::iid);
  if (FAILED(hr)) return hr;
  int failureClass = static_cast<int>(*errClass);
  // Connect2 ignores the Host, Port, Timeout and AppName properties; everything comes from the
  // connection string.
  TqErr e = TqMQConnectEx2(mqConnection_, text.c_str(), &failureClass);
  if (e != 0) {
    *errClass = static_cast<ULONG>(failureClass);
    TQCG_FAIL_CODE("Couldn't connect to MQ", e);
  }
  char name[1024];
  size_t size = sizeof name;
  // The statistics take the name the MQ client read from the string ("gatetwo" in the test), not
  // appName_.
  e = TqMQGetAppName(mqConnection_, name, &size);
  if (e != 0) TQCG_FAIL_CODE("Couldn't get MQ conn app name", e);
  sendStatistics_.Init(name);
  return S_OK;
}

HRESULT CTqConnection::Disconnect() {
  [[maybe_unused]] auto guard = lockMethod();
  // Statistics stop first. The status read after the disconnect goes through reportStatus, so
  // sinks see the change here, and a later step with the same status raises nothing.
  sendStatistics_.Stop();
  TqErr e = TqMQDisconnect(mqConnection_);
  if (e != 0) TQCG_FAIL_CODE("Coudn't MQ disconnect", e);
  uint32_t status = 0;
  e = TqMQGetStatus(mqConnection_, &status);
  if (e != 0) TQCG_FAIL_CODE("Couldn't notify change connection status", e);
  reportStatus(status);
  return S_OK;
}

HRESULT CTqConnection::Login() {
  [[maybe_unused]] auto guard = lockMethod();
  // Uses whatever LoginStr holds at this call; loginId_ receives the id the MQ client returns.
  TqErr e = TqMQLogin(mqConnection_, loginStr_.c_str(), &loginId_);
  if (e != 0) TQCG_FAIL_CODE("Couldn't MQ login", e);
  return S_OK;
}

HRESULT CTqConnection::Logout() {
  [[maybe_unused]] auto guard = lockMethod();
  TqErr e = TqMQLogout(mqConnection_);
  if (e != 0) TQCG_FAIL_CODE("Coudn't MQ logout", e);
  return S_OK;
}

HRESULT CTqConnection::ResolveService(BSTR service, BSTR* address) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!service || !address) return wrongArguments();
  *address = nullptr;
  std::string name;
  HRESULT hr = textFromBstr(service, &name, ids::CLSID_CTqConnection, ITqConnection::iid);
  if (FAILED(hr)) return hr;
  char resolved[256];
  size_t size = sizeof resolved;
  // The answer must fit 256 bytes; the two trailing arguments are passed as null and 0.
  TqErr e = TqMQServiceResolve(mqConnection_, name.c_str(), resolved, &size, nullptr, 0);
  if (e != 0) TQCG_FAIL_CODE("Couldn't resolve MQ service", e);
  return bstrFromText(resolved, address, ids::CLSID_CTqConnection, ITqConnection::iid);
}

// ------------------------------------------------------------------------------ receivers

HRESULT CTqConnection::RegisterReceiver(ITqMessageReceiver* newReceiver, ULONG* cookie) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!newReceiver || !cookie) return wrongArguments();
  VARIANT from, type, category;
  VariantInit(&from);
  VariantInit(&type);
  VariantInit(&category);
  // Clears all three variants on every return, the early failures included.
  struct Clear {
    VARIANT* v[3];
    ~Clear() {
      for (VARIANT* x : v) VariantClear(x);
    }
  } clear{{&from, &type, &category}};
  // The filter is read once, at registration; later answers of GetFilter change nothing.
  HRESULT hr = newReceiver->GetFilter(&from, &type, &category);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudln't get filter params; HRESULT %H", hr);
    return failWith("Coudln't get filter params", hr);
  }
  Receiver entry{newReceiver, {}, 0, false, {}, 0};
  // A text filter comes only from a string; any other type means any value.
  for (auto [v, field] : {std::pair{&from, &entry.fromFilter}, std::pair{&category, &entry.categoryFilter}}) {
    if (v->vt != VT_BSTR) continue;
    if (!v->bstrVal) {  // a string filter without its text cannot be converted
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't convert wide to string");
      return failWith("Couldn't convert wide to string", kConversionFailed);
    }
    hr = textFromBstr(v->bstrVal, field, ids::CLSID_CTqConnection, ITqConnection::iid);
    if (FAILED(hr)) return hr;
  }
  // Only an unsigned 32-bit type filters; a signed one (VT_I4) lets every type through.
  if (type.vt == VT_UI4) {
    entry.typeFilter = type.ulVal;
    entry.typeFilterSet = true;
  }
  // Cookies count up from 1 and are not reused by this object, even after UnRegisterReceiver; the
  // reference is taken only once registration can no longer fail.
  entry.cookie = ++receiverCounter_;
  newReceiver->AddRef();
  receivers_.push_back(std::move(entry));
  *cookie = receiverCounter_;
  return S_OK;
}

HRESULT CTqConnection::UnRegisterReceiver(ULONG cookie) {
  // An unknown cookie is not an error. The Release runs after the lock scope ends, so the
  // receiver's last release never runs under this object's lock.
  ITqMessageReceiver* gone = nullptr;
  {
    [[maybe_unused]] auto guard = lockMethod();
    for (auto it = receivers_.begin(); it != receivers_.end(); ++it)
      if (it->cookie == cookie) {
        gone = it->receiver;
        receivers_.erase(it);
        break;
      }
  }
  if (gone) gone->Release();
  return S_OK;
}

// ------------------------------------------------------------------------------ processing

HRESULT CTqConnection::ProcessMessage(ULONG* cookie, ULONG pollTimeout) {
  // ProcessMessage and ProcessMessage2 differ only in parameter order; both need a cookie and drop
  // whether a message arrived.
  if (!cookie) return wrongArguments();
  ULONG res = 1;
  return processStep(pollTimeout, cookie, &res);
}

HRESULT CTqConnection::ProcessMessage2(ULONG pollTimeout, ULONG* cookie) {
  if (!cookie) return wrongArguments();
  ULONG res = 1;
  return processStep(pollTimeout, cookie, &res);
}

HRESULT CTqConnection::ProcessMessage3(ULONG pollTimeout, ULONG* res) {
  if (!res) return wrongArguments();
  // cookie is null here, so deliver writes no cookie.
  return processStep(pollTimeout, nullptr, res);
}

void CTqConnection::periodicTrace() {
  // Asked once per process (the question writes the line once, without a name, when it is on).
  static int* const gate = trcheckEx_TqLogInfoEx_0(kLogCategory, "ProcessMessage called in period for '%s' connection", "");
  // A null gate or a gate value of 0 means the line is off, and the tick clock is not read.
  if (!gate || !__atomic_load_n(gate, __ATOMIC_RELAXED)) return;
  // The mark moves by one period a time: after a long pause several calls log until it caught up.
  if (platform::tickCount() - traceMark_ < kTracePeriodMs) return;
  traceMark_ += kTracePeriodMs;
  char name[1024];
  size_t size = sizeof name;
  // Without an application name, the line uses a fixed placeholder.
  if (TqMQGetAppName(mqConnection_, name, &size) != 0) std::strcpy(name, "UKNOWN_APPLICATION_NAME");
  TqLogInfoEx(kLogCategory, "ProcessMessage called in period for '%s' connection", name);
}

HRESULT CTqConnection::processStep(ULONG pollTimeout, ULONG* cookie, ULONG* res) {
  [[maybe_unused]] auto guard = lockMethod();
  // Runs before the status check, so an unconnected object still writes its periodic line.
  periodicTrace();
  *res = 1;
  // The statistics roll over on every way out, inside the object lock.
  struct RollOver {
    CSendStatistics& s;
    ~RollOver() { s.RollOver(); }
  } rollOver{sendStatistics_};

  uint32_t status = 0;
  TqErr e = TqMQGetStatus(mqConnection_, &status);
  if (e != 0) TQCG_FAIL_CODE("Couldn't notify MQ status", e);
  reportStatus(status);
  // When not connected, the step ends with S_OK and *res still 1; neither deferred calls nor the
  // replication client run.
  if ((status & 0xFFFF) != CS_CONNECTION_CONNECTED) return S_OK;

  // Deferred calls run before the read, in posting order (the test sees d1, d2, then the message).
  runDeferredCalls(mqConnection_);

  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Before TqMQGetMsg for MQ conn %p", reinterpret_cast<void*>(mqConnection_));
  MessageHolder message;
  e = TqMQGetMsg(mqConnection_, message.put(), pollTimeout);
  // A timeout is an empty poll: *res stays 1 and the replication client still gets its null tick.
  // Any other failure ends the step before the replication client runs.
  if (e == 0 && message.get()) *res = 0;
  else if (e != 0 && e != TQERR_MQ_TIMEOUT) TQCG_FAIL_CODE("Coudn't get MQ message", e);

  // The replication client sees every message, and null as its idle tick.
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Before TqReplProcessMessage for MQ conn %p and MQ msg %p",
               reinterpret_cast<void*>(mqConnection_), static_cast<void*>(message.get()));
  const int taken = TqReplProcessMessage(mqConnection_, message.get());
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "After TqReplProcessMessage for MQ conn %p and MQ msg %p",
               reinterpret_cast<void*>(mqConnection_), static_cast<void*>(message.get()));

  // After a timeout nothing remains; otherwise the holder frees the message on each return below
  // except the release into deliver.
  if (!message.get()) return S_OK;
  const void* category = nullptr;
  size_t size = 0;
  e = TqMsgGetBinaryField(message.get(), "Tq_Category", &category, &size);
  if (e != 0) TQCG_FAIL_CODE("Couldn't get MQ message CATEGORY", e);
  static constexpr char kSystem[] = "Tq_System";
  // The comparison includes the terminating zero: the field must be exactly the 10 bytes of
  // "Tq_System" and its zero, so a longer category or one without its zero is delivered.
  if (category && size == sizeof kSystem && std::memcmp(category, kSystem, sizeof kSystem) == 0) return S_OK;
  if (taken) return S_OK;  // a datastream's message
  // release() hands ownership to deliver, whose own holder frees the message on each of its paths.
  HRESULT hr = deliver(message.release(), cookie);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Error processing MQ message by receivers; HRESULT %H", hr);
    return failWith("Error processing MQ message by receivers", hr);
  }
  return S_OK;
}

HRESULT CTqConnection::deliver(TqMessage* received, ULONG* cookie) {
  // Owns the message from here, so early returns free it; InitFromReceived then takes ownership
  // into the business-message object.
  MessageHolder message(received);
  std::string from, category;
  uint32_t type = 0;
  // Any field-read failure ends delivery before a receiver is offered anything, and processStep
  // reports it.
  TqErr e = textField(message.get(), "Tq_From", &from);
  if (e != 0) TQCG_FAIL_CODE("Couldn't get FROM message field", e);
  e = textField(message.get(), "Tq_Category", &category);
  if (e != 0) TQCG_FAIL_CODE("Couldn't get CATEGORY message field", e);
  e = TqMsgCopyFieldUINT32(message.get(), "Tq_Type", &type);
  if (e != 0) TQCG_FAIL_CODE("Couldn't get TYPE message field", e);
  // The fields are read even without receivers, so a message whose fields cannot be read fails the
  // step even when nobody listens.
  if (receivers_.empty()) return S_OK;

  tqauto::ComPtr<ITqBLMessage> object;
  // One object per message, shared by every matching receiver (the test sees the same pointer in
  // each).
  HRESULT hr = tqauto::createInstance<CTqBLMessage>(nullptr, ITqBLMessage::iid, object.putVoid());
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudn't create BL message COM object; HRESULT %H", hr);
    return failWith("Coudn't create BL message COM object", hr);
  }
  static_cast<CTqBLMessage*>(object.get())->InitFromReceived(message.release());
  tqauto::ComPtr<IDispatch> dispatch;
  hr = object->QueryInterface(IDispatch::iid, dispatch.putVoid());
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudn't query BL message COM interface; HRESULT %H", hr);
    return failWith("Coudn't query BL message COM interface", hr);
  }

  // A copy of the list: a receiver may register or unregister from inside PutMessage.
  std::vector<Receiver> matching;
  for (const Receiver& r : receivers_) {
    if (!r.fromFilter.empty() && r.fromFilter != from) continue;
    if (!r.categoryFilter.empty() && r.categoryFilter != category) continue;
    if (r.typeFilterSet && r.typeFilter != type) continue;
    // Each copied entry holds its own reference, so a receiver unregistered during another's
    // PutMessage stays alive until its turn is over.
    r.receiver->AddRef();
    matching.push_back(r);
  }
  bool accepted = false;
  // Every match is offered the message in registration order, even after one accepts. Only S_OK
  // counts: when receiver 1 answers S_FALSE, the cookie written is receiver 2's.
  for (Receiver& r : matching) {
    hr = r.receiver->PutMessage(dispatch.get());
    if (hr != S_OK) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't put message to receiver; cookie %d; error %H",
                  static_cast<int>(r.cookie), hr);
    } else if (!accepted) {
      accepted = true;
      if (cookie) *cookie = r.cookie;
    }
    r.receiver->Release();
  }
  // Receiver failures never fail the step; S_OK is returned whether or not anyone accepted.
  return S_OK;
}

void CTqConnection::reportStatus(uint32_t status) {
  // lastStatus_ starts at 0, so the first nonzero status raises; a never-connected object's status
  // 1 raises once and then not again until it changes.
  if (status == lastStatus_) return;
  lastStatus_ = status;
  VARIANT args[2];  // last argument first
  VariantInit(&args[0]);
  args[0].vt = VT_I4;
  args[0].lVal = static_cast<LONG>(status);
  VariantInit(&args[1]);
  args[1].vt = VT_DISPATCH;
  // The object passes itself without taking an added reference, and the arguments are not cleared
  // after the call.
  args[1].pdispVal = static_cast<ITqConnection*>(this);
  events_.raiseInvoke(1, args, 2);  // a sink's failure is its own
}

}  // namespace tqcg
