// The sending members of CTqBLMessage: Send (waits for the reply), Post (no reply), SendAsync
// and SendAsync2 (the reply comes to the client's event object inside the connection's message
// processing, through OnAsyncReply), the trace lines of each send, post and reply, and the
// send times handed to the connection's statistics.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "clientgate/bl_message.h"
#include "clientgate/bl_message_factory.h"
#include "clientgate/connection.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/send_statistics.h"

namespace tqcg {
namespace {

using MessageHolder = Holder<TqMessage*, &TqMsgFreeMessage>;
using TableHolder = Holder<TqDBTableScheme*, &TqSchemeFreeTableScheme>;

constexpr char kSystemCategory[] = "Tq_System";
constexpr uint32_t kReplyFailedErrCode = TQERR_MQ_TIMEOUT;  // 24580

constexpr char kBeforeSend[] = "Before send %s message cat '%s' type '%u' from '%s' to '%s'";
constexpr char kAfterSend[] = "After send %s message cat '%s' type '%u' sendID '%I64u' from '%s' to '%s'";
constexpr char kReplyReceived[] = "Reply %s message received cat '%s' type '%u' replyID '%I64u' from '%s' to '%s'";
constexpr char kBeforePost[] = "Before post message cat '%s' type '%u' from '%s' to '%s'";

// One accepted asynchronous request, from the sending member until OnAsyncReply. It holds the
// event object, the owner factory and the connection, so each lives until the reply came.
struct AsyncSendContext {
  ~AsyncSendContext() {
    if (event) event->Release();
    if (owner) owner->identity()->Release();
    if (event2) event2->Release();
    if (connection) connection->Release();
  }
  ITqAsyncMessageEvents* event = nullptr;  // the SendAsync sink, or
  CTqBLMessageFactory* owner = nullptr;     // the sending message's owner (reply definitions)
  ITqAsyncSendEvent2* event2 = nullptr;    // the SendAsync2 sink
  int64_t eventParam = 0;
  int64_t start = 0;  // counter at the sending member's entry
  std::string category;
  uint32_t type = 0;
  bool categoryAndTypeKnown = false;  // false: no statistics for this request
  ITqConnection* connection = nullptr;
};

// A text field without its terminating zero; empty when absent or null.
TqErr textField(TqMessage* message, const char* name, std::string* out) {
  const void* data = nullptr;
  size_t size = 0;
  TqErr e = TqMsgGetBinaryField(message, name, &data, &size);
  if (e == TQERR_MSG_FIELD_NOT_FOUND) {
    out->clear();
    return 0;
  }
  if (e != 0) return e;
  const char* text = static_cast<const char*>(data);
  out->assign(text ? text : "", text ? strnlen(text, size) : 0);
  return 0;
}

TqErr categoryAndType(TqMessage* message, std::string* category, uint32_t* type) {
  if (!message) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr e = textField(message, "Tq_Category", category);
  if (e == 0) e = TqMsgCopyFieldUINT32(message, "Tq_Type", type);
  return e;
}

bool isReplyFailed(const std::string& category, uint32_t type) { return category == kSystemCategory && type == 0; }

// The name of a reply's definition: its category and its type as a signed decimal number.
std::string replyDefinitionName(const std::string& category, uint32_t type) {
  return category + std::to_string(static_cast<int32_t>(type));
}

int64_t counterNow() {
  int64_t ticks = 0;
  if (!CSendStatistics::readCounter(&ticks))
    TQLOG_GATED(TqLogWarningEx, kLogCategory, "QueryPerformanceCounter failed");
  return ticks;
}

void recordSend(CSendStatistics& statistics, const std::string& category, uint32_t type, int64_t start) {
  const int64_t end = counterNow();
  TqErr e = statistics.AddSend(category.c_str(), static_cast<int32_t>(type), start, end);
  if (e != 0)
    TQLOG_GATED(TqLogWarningEx, kLogCategory, "coudln't update statistics; HRESULT %H",
                static_cast<uint32_t>(hresultFromTqErr(e)));
}

// ------------------------------------------------------------------------------ trace lines

// The state of a send-side line's switch, read at its first use and kept.
bool switchAtFirstUse(const char* format) {
  int* gate = trcheckEx_TqLogCustExvDef(TQLOG_PROCESS, TQLOG_INFO, kLogCategory, format, 0);
  return gate && __atomic_load_n(gate, __ATOMIC_RELAXED) != 0;
}

// The connection's own address (node '.' application), as the trace lines show it.
std::string fromAddress(TQMQ_CONN_HANDLE handle) {
  char node[256] = "", app[256] = "", address[512] = "";
  size_t size = sizeof node;
  TqMQGetNodeName(handle, node, &size);
  size = sizeof app;
  TqMQGetAppName(handle, app, &size);
  size = sizeof address;
  TqMQAddrCompose(node, app, address, &size);
  return address;
}

void traceSend(bool after, const char* kind, TqMessage* message, TQMQ_CONN_HANDLE handle) {
  static const bool beforeOn = switchAtFirstUse(kBeforeSend);
  static const bool afterOn = switchAtFirstUse(kAfterSend);
  if (!(after ? afterOn : beforeOn)) return;
  std::string category, to;
  uint32_t type = 0;
  uint64_t sendId = 0;
  TqErr e = categoryAndType(message, &category, &type);
  if (e == 0) e = textField(message, "Tq_To", &to);
  if (e == 0 && after) e = TqMsgCopyFieldUINT64(message, "Tq_SendId", &sendId);
  if (e != 0) {
    TqLogErrorWithCodeEx(e, kLogCategory, "Couldn't get info for tracing message");
    return;
  }
  const std::string from = fromAddress(handle);
  if (after)
    TqLogInfoEx(kLogCategory, kAfterSend, kind, category.c_str(), type, sendId, from.c_str(), to.c_str());
  else
    TqLogInfoEx(kLogCategory, kBeforeSend, kind, category.c_str(), type, from.c_str(), to.c_str());
}

void traceReplyReceived(const char* kind, TqMessage* reply) {
  static const bool on = switchAtFirstUse(kReplyReceived);
  if (!on) return;
  std::string category, from, to;
  uint32_t type = 0;
  uint64_t replyId = 0;
  TqErr e = categoryAndType(reply, &category, &type);
  if (e == 0) e = TqMsgCopyFieldUINT64(reply, "Tq_ReplyId", &replyId);
  if (e == 0) e = textField(reply, "Tq_From", &from);
  if (e == 0) e = textField(reply, "Tq_To", &to);
  if (e != 0) {
    TqLogErrorWithCodeEx(e, kLogCategory, "Couldn't get info for tracing message");
    return;
  }
  TqLogInfoEx(kLogCategory, kReplyReceived, kind, category.c_str(), type, replyId, from.c_str(), to.c_str());
}

// The post line reads its switch at every post (an operator may turn it on while the client runs).
void traceBeforePost(TqMessage* message, TQMQ_CONN_HANDLE handle) {
  static int* gate = nullptr;  // registered once; its state is shared memory
  int* g = __atomic_load_n(&gate, __ATOMIC_ACQUIRE);
  if (!g) {
    g = trcheckEx_TqLogCustExvDef(TQLOG_PROCESS, TQLOG_INFO, kLogCategory, kBeforePost, 0);
    if (!g) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't check state for trace '%s'", kBeforePost);
      return;
    }
    __atomic_store_n(&gate, g, __ATOMIC_RELEASE);
  }
  if (!__atomic_load_n(g, __ATOMIC_RELAXED)) return;
  std::string category, to;
  uint32_t type = 0;
  TqErr e = categoryAndType(message, &category, &type);
  if (e == 0) e = textField(message, "Tq_To", &to);
  if (e != 0) {
    TqLogErrorWithCodeEx(e, kLogCategory, "Couldn't get info for tracing message");
    return;
  }
  const std::string from = fromAddress(handle);
  TqLogInfoEx(kLogCategory, kBeforePost, category.c_str(), type, from.c_str(), to.c_str());
}

// ------------------------------------------------------------------------------ replies

// The MQ client's callback of an asynchronous send: once per accepted request, with the reply
// or with its reply-failed message (category "Tq_System", type 0), inside a receive call on the
// thread that drives the connection or inside the call that disconnects it. The reply stays
// the MQ client's; the gate takes a reference of its own for the reply object.
void OnAsyncReply(TqMessage* reply, void* user) {
  std::unique_ptr<AsyncSendContext> context(static_cast<AsyncSendContext*>(user));
  std::string category;
  uint32_t type = 0;
  TqErr e = categoryAndType(reply, &category, &type);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get reply message fields; error %R", e);
    return;
  }
  MessageHolder own;
  e = TqMsgDuplicateMessageHandle(reply, own.put());
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't duplicate reply message");
    return;
  }
  ObjectRef<CTqConnection> connection;
  objectFromInterface(context->connection, classMasks().connection, &connection);

  uint32_t errCode = 0;
  TableHolder definition;
  if (isReplyFailed(category, type)) {
    if (connection.get()) connection->sendStatistics().CountFailure();
    errCode = kReplyFailedErrCode;
  } else if (context->owner) {
    context->owner->FindMessageScheme(replyDefinitionName(category, type).c_str(), definition.put());
  }

  tqauto::ComPtr<ITqBLMessage> object;
  HRESULT hr = tqauto::createInstance<CTqBLMessage>(nullptr, ITqBLMessage::iid, object.putVoid());
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't create reply message COM object; error %H", static_cast<uint32_t>(hr));
    return;
  }
  CTqBLMessage* made = static_cast<CTqBLMessage*>(object.get());
  TqMessage* taken = own.release();
  e = made->InitFromReceived(&taken, definition.get());
  if (e != 0) {
    // A body that its definition cannot read is no success: the reply goes out without a
    // record, with the failure's code.
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't init reply message COM object");
    made->InitFromReceived(&taken, nullptr);
    errCode = e;
  }
  own.reset(taken);  // what the object gave back (nothing when it took the reply)
  tqauto::ComPtr<ITqBLMessage> itf;
  hr = object->QueryInterface(ITqBLMessage::iid, itf.putVoid());
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't query reply message COM interface; error %H", static_cast<uint32_t>(hr));
    return;
  }
  if (context->categoryAndTypeKnown && connection.get())
    recordSend(connection->sendStatistics(), context->category, context->type, context->start);

  if (context->event) {
    if (errCode == 0) traceReplyReceived("Async", reply);
    hr = context->event->DeliveryEvent(itf.get(), errCode);
    if (FAILED(hr)) TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't delivery event; error %H", static_cast<uint32_t>(hr));
  } else if (context->event2) {
    if (errCode == 0) traceReplyReceived("Async2", reply);
    hr = context->event2->SendAsync2Reply(itf.get(), errCode, context->eventParam);
    if (FAILED(hr))
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't call SendAsync2Reply; error %H", static_cast<uint32_t>(hr));
  }
}

}  // namespace

// ------------------------------------------------------------------------------ members

HRESULT CTqBLMessage::prepareToSend(bool post, bool async) {
  // A message with no field set has no message yet: nothing to send.
  TqErr e = message_ ? TqMsgSetFieldStr(message_, "Tq_To", destAddr_.c_str()) : TQERR_COMMON_WRONG_ARGUMENTS;
  if (e != 0) return TQCG_MSG_FAIL_CODE("Couldn't set \"TO\" message field", e);
  e = BuildBody();
  if (e == 0) return S_OK;
  if (post) return TQCG_MSG_FAIL_CODE("Couldn't compose message body", e);
  if (async) return TQCG_MSG_FAIL_CODE("Coudn't compose message body", e);
  return TQCG_MSG_FAIL_CODE("Couldn't compose message bodly", e);
}

HRESULT CTqBLMessage::Send(ITqConnection* conn, ULONG Timeout, ITqBLMessage** reply) {
  if (!conn || !reply) return wrongArguments();
  *reply = nullptr;
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  const int64_t start = counterNow();
  HRESULT hr = prepareToSend(false, false);
  if (FAILED(hr)) return hr;
  ObjectRef<CTqConnection> connection;
  hr = objectFromInterface(conn, classMasks().connection, &connection);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't send MQ message; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Couldn't send MQ message", hr);
  }
  const TQMQ_CONN_HANDLE handle = connection->mqConnection();

  traceSend(false, "Sync", message_, handle);
  MessageHolder answer;
  TqErr e = TqMQSendMsg(handle, message_, answer.put(), Timeout);
  traceSend(true, "Sync", message_, handle);
  if (e != 0) return TQCG_MSG_FAIL_CODE("Coudln't send MQ message", e);

  std::string category;
  uint32_t type = 0;
  e = categoryAndType(answer.get(), &category, &type);
  if (e != 0) return TQCG_MSG_FAIL_CODE("Couldn't get reply message system fields", e);
  if (isReplyFailed(category, type)) {
    // Whatever ended the request (a timeout, an unknown address, a lost link), the client
    // learns it as a timeout.
    connection->sendStatistics().CountFailure();
    return TQCG_MSG_FAIL_CODE("MQ timeout", TQERR_MQ_TIMEOUT);
  }
  traceReplyReceived("Sync", answer.get());
  TableHolder definition;
  if (owner_) owner_->FindMessageScheme(replyDefinitionName(category, type).c_str(), definition.put());

  tqauto::ComPtr<ITqBLMessage> object;
  hr = tqauto::createInstance<CTqBLMessage>(nullptr, ITqBLMessage::iid, object.putVoid());
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudln't create reply message COM object; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Coudln't create reply message COM object", hr);
  }
  TqMessage* taken = answer.release();
  e = static_cast<CTqBLMessage*>(object.get())->InitFromReceived(&taken, definition.get());
  answer.reset(taken);
  if (e != 0) return TQCG_MSG_FAIL_CODE("Couldn't init reply message COM object", e);
  hr = object->QueryInterface(ITqBLMessage::iid, reinterpret_cast<void**>(reply));
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't query reply message COM interface; HRESULT %H",
                static_cast<uint32_t>(hr));
    return fail("Couldn't query reply message COM interface", hr);
  }

  std::string requestCategory;
  uint32_t requestType = 0;
  if (categoryAndType(message_, &requestCategory, &requestType) != 0)
    TQLOG_GATED(TqLogWarningEx, kLogCategory, "Couldn't get message CATEGORY & TYPE fields");
  else
    recordSend(connection->sendStatistics(), requestCategory, requestType, start);
  return S_OK;
}

HRESULT CTqBLMessage::Post(ITqConnection* conn) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (!conn) return wrongArguments();
  HRESULT hr = prepareToSend(true, false);
  if (FAILED(hr)) return hr;
  ObjectRef<CTqConnection> connection;
  hr = objectFromInterface(conn, classMasks().connection, &connection);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudln't post MQ message; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Coudln't post MQ message", hr);
  }
  const TQMQ_CONN_HANDLE handle = connection->mqConnection();
  traceBeforePost(message_, handle);
  TqErr e = TqMQPostMsg(handle, message_);
  if (e != 0) return TQCG_MSG_FAIL_CODE("Coudln't post MQ message", e);
  return S_OK;
}

HRESULT CTqBLMessage::SendAsync(ITqConnection* conn, ULONG Timeout, IDispatch* event) {
  return sendAsync(conn, Timeout, event, false, 0);
}

HRESULT CTqBLMessage::SendAsync2(ITqConnection* conn, ULONG Timeout, IDispatch* event, LONGLONG eventParam) {
  return sendAsync(conn, Timeout, event, true, eventParam);
}

HRESULT CTqBLMessage::sendAsync(ITqConnection* conn, ULONG timeout, IDispatch* event, bool second, int64_t eventParam) {
  if (!conn || !event) return wrongArguments();
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  const char* const kind = second ? "Async2" : "Async";
  const char* const sendText = second ? "Coudn't Send Async MQ message" : "Coudn't async send MQ message";
  const int64_t start = counterNow();
  HRESULT hr = prepareToSend(false, true);
  if (FAILED(hr)) return hr;

  auto context = std::unique_ptr<AsyncSendContext>(new (std::nothrow) AsyncSendContext);
  if (!context) return hresultFromTqErr(TQERR_COMMON_NO_MEMORY);
  hr = second ? event->QueryInterface(ITqAsyncSendEvent2::iid, reinterpret_cast<void**>(&context->event2))
              : event->QueryInterface(ITqAsyncMessageEvents::iid, reinterpret_cast<void**>(&context->event));
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudn't async send MQ message; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Coudn't async send MQ message", hr);
  }
  ObjectRef<CTqConnection> connection;
  hr = objectFromInterface(conn, classMasks().connection, &connection);
  if (FAILED(hr)) {
    if (second)
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudn't Send Async MQ message; HRESULT %H", static_cast<uint32_t>(hr));
    else
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Coudn't async send MQ message; HRESULT %H", static_cast<uint32_t>(hr));
    return fail(sendText, hr);
  }
  if (owner_) {
    owner_->identity()->AddRef();
    context->owner = owner_;
  }
  context->eventParam = eventParam;
  context->start = start;
  conn->AddRef();
  context->connection = conn;
  if (categoryAndType(message_, &context->category, &context->type) == 0)
    context->categoryAndTypeKnown = true;
  else
    TQLOG_GATED(TqLogWarningEx, kLogCategory, "Couldn't get message CATEGORY & TYPE fields");

  const TQMQ_CONN_HANDLE handle = connection->mqConnection();
  traceSend(false, kind, message_, handle);
  TqErr e = TqMQAsyncSendMsg(handle, message_, timeout, &OnAsyncReply, context.get());
  traceSend(true, kind, message_, handle);
  if (e != 0) {
    if (second)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Coudn't Send Async MQ message");
    else
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Coudn't async send MQ message");
    return fail(sendText, hresultFromTqErr(e));  // the context goes with its holder
  }
  context.release();  // the MQ client's until OnAsyncReply
  return S_OK;
}

}  // namespace tqcg
