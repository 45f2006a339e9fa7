// The client library against a server stand-in inside the test program, without a router: the
// datastreams' MQ transport (stream.h) is replaced by queues between the library and a
// ReplServerStandIn, and pump() moves everything queued both ways until nothing is left. The
// stand-in's messages reach the library as MQ messages (protocol 10) through
// TqReplProcessMessage, or as fast-link messages 0x12001 (protocol 12) through the handler the
// library registers. One object at a time per process; one thread.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "TqReplClient.h"
#include "repl/testing/repl_server_stand_in.h"

namespace tqrepltest {

class InProcessServer final : public nm_TqReplShared::IReplServerSink {
 public:
  static constexpr TQMQ_CONN_HANDLE kConn = 77;
  static constexpr char kClientApp[] = "Client";
  static constexpr char kClientAddress[] = "N1.Client";
  static constexpr char kServerAddress[] = "N1.Server";

  // The published scheme, the version the stand-in speaks and its DATA compression.
  InProcessServer(TqDBScheme* scheme, uint32_t version, uint32_t compression = 0);
  ~InProcessServer() override;

  ReplServerStandIn& server() { return *server_; }

  // Moves the queued messages both ways until none is left.
  void pump();
  // The idle tick of the program's loop.
  int tick() { return TqReplProcessMessage(kConn, nullptr); }
  // Hands a message built by the test to the library as the server's (Tq_From set unless
  // present); the message stays the caller's.
  int deliver(TqMessage* msg);
  // A raw fast-link body (ReplLLMsg) to the library's handler.
  void deliverFastLink(const std::vector<uint8_t>& body);
  // The ReplLLMsg body of a fast-link record from the server to the client.
  static std::vector<uint8_t> fastLinkBody(const uint8_t* record, size_t size);
  // Answers the oldest request in flight as the router does when it could not be delivered
  // (category "Tq_System", type 0).
  void failOldestRequest();
  // Forgets the requests in flight without answering them, as the MQ client does for a
  // connection freed while they were pending.
  void forgetRequests();

  // Failures injected into the transport (0: none).
  TqErr resolveError = 0;
  TqErr asyncSendError = 0;
  TqErr postError = 0;
  // Pauses the library asked for.
  std::vector<uint32_t> sleeps;
  // Copies of every message the library sent, in order.
  std::vector<TqMessage*> sent;
  uint32_t sentType(size_t i) const;
  size_t countSent(uint32_t type) const;

  // IReplServerSink
  TqErr Reply(TqMessage* request, TqMessage* reply) override;
  TqErr Post(uint64_t channel, TqMessage* msg) override;
  TqErr Flush(uint64_t) override { return 0; }
  TqErr FastLinkWrite(const uint8_t* record, size_t size) override;

 private:
  struct Pending {
    TqMessage* request;
    AsyncReplyCallback callback;
    void* user;
  };
  struct ToClient {
    enum Kind { kReply, kMessage, kFastLink } kind = kMessage;
    TqMessage* msg = nullptr;
    AsyncReplyCallback callback = nullptr;
    void* user = nullptr;
    std::vector<uint8_t> body;
  };
  static TqErr getAppName(TQMQ_CONN_HANDLE, char* buffer, size_t* size);
  static TqErr resolve(TQMQ_CONN_HANDLE, const char*, char* buffer, size_t* size,
                       const char**, uint32_t);
  static TqErr asyncSend(TQMQ_CONN_HANDLE, TqMessage* msg, uint32_t, AsyncReplyCallback cb,
                         void* user);
  static TqErr post(TQMQ_CONN_HANDLE, TqMessage* msg);
  static void sleepMs(uint32_t ms);
  TqMessage* record(TqMessage* msg);

  std::unique_ptr<ReplServerStandIn> server_;
  std::deque<TqMessage*> toServer_;
  std::deque<ToClient> toClient_;
  std::vector<Pending> pending_;
  const void* previousTransport_ = nullptr;
};

}  // namespace tqrepltest
