/*
 * Connects a datastream to a server object inside the test program through two queues instead of a
 * network. The constructor installs a transport table whose free functions reach the live instance
 * through g_active; client sends are copied, kept in sent and queued in toServer_, and asyncSend
 * also records a Pending entry holding the reply callback. pump hands queued requests to
 * server_->handle, which answers through Reply, Post or FastLinkWrite into toClient_, then
 * delivers those to the client, repeating until both queues are empty. Only one instance is active
 * at a time, and the destructor restores the previous transport.
 */
#include "repl/client/testing/in_process_server.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/wire/repl_protocol.h"
#include "repl/client/library.h"
#include "repl/client/stream.h"

namespace tqrepltest {

using namespace nm_TqReplWire;

namespace {

// One pointer serves all transport functions, which take no instance; a newer InProcessServer
// takes over and any destruction clears it.
InProcessServer* g_active = nullptr;

}  // namespace

TqErr InProcessServer::getAppName(TQMQ_CONN_HANDLE, char* buffer, size_t* size) {
  size_t need = sizeof kClientApp;
  // On a short buffer *size is left unchanged, not set to the size needed.
  if (*size < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, kClientApp, need);
  *size = need;
  return 0;
}

TqErr InProcessServer::resolve(TQMQ_CONN_HANDLE, const char*, char* buffer, size_t* size,
                               const char**, uint32_t) {
  // A nonzero resolveError lets a test make address resolution fail; asyncSendError and postError
  // do the same below.
  if (g_active->resolveError) return g_active->resolveError;
  size_t need = sizeof kServerAddress;
  if (*size < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, kServerAddress, need);
  *size = need;
  return 0;
}

TqMessage* InProcessServer::record(TqMessage* msg) {
  // Two copies: kept stays in sent for assertions and is freed by the destructor, while copy
  // travels the queues with the client address as sender; the caller's message is not modified.
  TqMessage* copy = nullptr;
  TqMsgCopyMessage(&copy, msg);
  TqMsgSetFieldStr(copy, kFieldFrom, kClientAddress);
  TqMessage* kept = nullptr;
  TqMsgCopyMessage(&kept, copy);
  sent.push_back(kept);
  return copy;
}

TqErr InProcessServer::asyncSend(TQMQ_CONN_HANDLE, TqMessage* msg, uint32_t,
                                 AsyncReplyCallback cb, void* user) {
  if (g_active->asyncSendError) return g_active->asyncSendError;
  TqMessage* copy = g_active->record(msg);
  // The same pointer sits in pending_ and toServer_, so whichever list drops it last frees it;
  // pump, failOldestRequest and forgetRequests each check the other list first.
  g_active->pending_.push_back({copy, cb, user});
  g_active->toServer_.push_back(copy);
  return 0;
}

TqErr InProcessServer::post(TQMQ_CONN_HANDLE, TqMessage* msg) {
  if (g_active->postError) return g_active->postError;
  TqMessage* copy = g_active->record(msg);
  g_active->toServer_.push_back(copy);
  return 0;
}

// Sleeps are recorded, not performed, so retry delays cost no time.
void InProcessServer::sleepMs(uint32_t ms) { g_active->sleeps.push_back(ms); }

InProcessServer::InProcessServer(TqDBScheme* scheme, uint32_t version, uint32_t compression)
    : server_(new ReplServerStandIn(this, scheme, version, compression)) {
  // Built once and shared by every instance; the transport it replaces is kept for the destructor.
  static const nm_TqReplClient::StreamTransport transport{&getAppName, &resolve, &asyncSend,
                                                          &post, &sleepMs};
  g_active = this;
  previousTransport_ = nm_TqReplClient::setStreamTransport(&transport);
}

InProcessServer::~InProcessServer() {
  nm_TqReplClient::setStreamTransport(
      static_cast<const nm_TqReplClient::StreamTransport*>(previousTransport_));
  // Queued requests that are still pending are skipped here; failOldestRequest frees them once
  // toServer_ is cleared.
  for (TqMessage* m : toServer_) {
    bool inFlight = false;
    for (const Pending& p : pending_)
      if (p.request == m) inFlight = true;
    if (!inFlight) TqMsgFreeMessage(m);
  }
  toServer_.clear();
  // Requests still in flight get the router's failure, so their streams drop their references.
  while (!pending_.empty()) failOldestRequest();
  for (ToClient& c : toClient_) {
    // Pending replies still reach their callbacks; queued posts and fast-link bodies are dropped.
    if (c.kind == ToClient::kReply && c.callback) c.callback(c.msg, c.user);
    TqMsgFreeMessage(c.msg);
  }
  toClient_.clear();
  for (TqMessage* m : sent) TqMsgFreeMessage(m);
  g_active = nullptr;
}

uint32_t InProcessServer::sentType(size_t i) const {
  uint32_t type = UINT32_MAX;
  // UINT32_MAX marks an index past sent or a message without a type field.
  if (i < sent.size()) TqMsgCopyFieldUINT32(sent[i], kFieldType, &type);
  return type;
}

size_t InProcessServer::countSent(uint32_t type) const {
  size_t n = 0;
  for (size_t i = 0; i < sent.size(); ++i)
    if (sentType(i) == type) ++n;
  return n;
}

TqErr InProcessServer::Reply(TqMessage* request, TqMessage* reply) {
  // Requests are matched by pointer, so only the copy queued by asyncSend matches; a request
  // already answered or failed yields TQERR_MQ_ORIGMSG_NOT_SEND.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->request != request) continue;
    ToClient c;
    c.kind = ToClient::kReply;
    // The reply is copied, so the caller keeps its own message.
    TqMsgCopyMessage(&c.msg, reply);
    c.callback = it->callback;
    c.user = it->user;
    pending_.erase(it);
    toClient_.push_back(std::move(c));
    return 0;
  }
  return TQERR_MQ_ORIGMSG_NOT_SEND;
}

TqErr InProcessServer::Post(uint64_t, TqMessage* msg) {
  TqMsgSetFieldStr(msg, kFieldFrom, kServerAddress);
  ToClient c;
  c.kind = ToClient::kMessage;
  // Unlike Reply, the message itself is queued, and pump frees it after delivery.
  c.msg = msg;
  toClient_.push_back(std::move(c));
  return 0;
}

std::vector<uint8_t> InProcessServer::fastLinkBody(const uint8_t* record, size_t size) {
  // Sized once and filled in place: the length word, both addresses, then the record.
  std::vector<uint8_t> body(4 + sizeof kClientAddress + sizeof kServerAddress + size);
  // The little-endian length word holds only the client address size. For a 10-byte record the
  // body is 14 bytes plus both address arrays.
  tq::storeLE32(body.data(), sizeof kClientAddress);
  auto at = std::copy(kClientAddress, kClientAddress + sizeof kClientAddress, body.begin() + 4);
  at = std::copy(kServerAddress, kServerAddress + sizeof kServerAddress, at);
  std::copy(record, record + size, at);
  return body;
}

TqErr InProcessServer::FastLinkWrite(const uint8_t* record, size_t size) {
  ToClient c;
  c.kind = ToClient::kFastLink;
  c.body = fastLinkBody(record, size);
  toClient_.push_back(std::move(c));
  return 0;
}

int InProcessServer::deliver(TqMessage* msg) {
  const void* data = nullptr;
  size_t size = 0;
  // The server address is set only when the message carries no sender.
  if (TqMsgGetBinaryField(msg, kFieldFrom, &data, &size) != 0)
    TqMsgSetFieldStr(msg, kFieldFrom, kServerAddress);
  return TqReplProcessMessage(kConn, msg);
}

void InProcessServer::deliverFastLink(const std::vector<uint8_t>& body) {
  nm_TqReplClient::fastLinkHandler(kConn, body.data(), static_cast<uint32_t>(body.size()));
}

void InProcessServer::failOldestRequest() {
  if (pending_.empty()) return;
  Pending p = pending_.front();
  pending_.erase(pending_.begin());
  TqMessage* reply = nullptr;
  TqMsgCreateMessage(&reply);
  TqMsgSetFieldStr(reply, kFieldCategory, "Tq_System");
  TqMsgSetFieldUINT32(reply, kFieldType, 0);
  TqMsgSetFieldStr(reply, kFieldFrom, "N1.router");
  // A request still in toServer_ is left for pump to free, since it is no longer pending by then.
  bool queued = false;
  for (TqMessage* m : toServer_)
    if (m == p.request) queued = true;
  if (!queued) TqMsgFreeMessage(p.request);
  // The reply is freed right after the callback, which must not keep it.
  p.callback(reply, p.user);
  TqMsgFreeMessage(reply);
}

void InProcessServer::forgetRequests() {
  // Drops pending requests without calling their callbacks.
  for (const Pending& p : pending_) {
    bool queued = false;
    for (TqMessage* m : toServer_)
      if (m == p.request) queued = true;
    if (!queued) TqMsgFreeMessage(p.request);
  }
  pending_.clear();
}

void InProcessServer::pump() {
  // Handling a request can queue client messages, and delivering them can send new requests, so
  // both queues are drained until neither refills.
  while (!toServer_.empty() || !toClient_.empty()) {
    while (!toServer_.empty()) {
      TqMessage* m = toServer_.front();
      toServer_.pop_front();
      try {
        // A tq_common_error from the server ends only this message's handling; the pump goes on.
        server_->handle(m);
      } catch (const nm_TqReplShared::tq_common_error&) {
      }
      bool inFlight = false;
      for (const Pending& p : pending_)
        if (p.request == m) inFlight = true;
      // A request the server did not answer during handle stays pending and is freed later.
      if (!inFlight) TqMsgFreeMessage(m);
    }
    while (!toClient_.empty()) {
      // The entry is taken off before dispatch, so entries queued by the dispatch land behind it.
      ToClient c = std::move(toClient_.front());
      toClient_.pop_front();
      switch (c.kind) {
        case ToClient::kReply:
          c.callback(c.msg, c.user);
          break;
        case ToClient::kMessage:
          TqReplProcessMessage(kConn, c.msg);
          break;
        case ToClient::kFastLink:
          deliverFastLink(c.body);
          break;
      }
      // Frees the reply copy or posted message once it has been delivered.
      TqMsgFreeMessage(c.msg);
    }
  }
}

}  // namespace tqrepltest
