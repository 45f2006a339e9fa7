// The example subscriber: receives what is sent to it, prints every post and answers every
// request with a reply.
//
//   TqExampleSubscriber <connection string>
//
// The connection string names the application and the router, e.g.
// "APPNAME=Subscriber;PORT=5002" (TCP) or "APPNAME=Subscriber;LRPCQ_PORT=5002" (the router's
// local queue). Others reach it at "<node>.Subscriber", the node being its router's node name.
// Runs until Ctrl+C (SIGINT) or SIGTERM; exit code 0 after a clean stop, 1 when it could not
// connect or the connection failed.
#include <cstdio>
#include <string>

#include "example_common.h"

namespace {

const char* const kWho = "subscriber";

// A request carries the SendId that the router gave it; a post has none.
bool isRequest(TqMessage* msg) {
  uint64_t sendId = 0;
  return TqMsgCopyFieldUINT64(msg, "Tq_SendId", &sendId) == 0 && sendId != 0;
}

// Answers a request: TqMQPostReplyMsg addresses the reply to the request's sender and ties it
// to the request, so that the sender's TqMQSendMsg returns it.
bool answer(TQMQ_CONN_HANDLE conn, TqMessage* request) {
  TqMessage* reply = nullptr;
  if (TqMsgCreateMessage(&reply) != 0) return false;
  std::string text = "answer to '" + example::bodyText(request) + "'";
  TqMsgSetFieldStr(reply, "Tq_Category", "Example");
  TqMsgSetFieldINT32(reply, "Tq_Type", 2);
  TqMsgSetBody(reply, text.data(), text.size());
  TqErr rc = TqMQPostReplyMsg(conn, request, reply);
  TqMsgFreeMessage(reply);
  if (rc != 0) {
    std::fprintf(stderr, "%s: reply failed: %s\n", kWho, example::describe(rc).c_str());
    return false;
  }
  std::printf("%s: answered '%s'\n", kWho, text.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: %s <connection string>\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  example::catchStopSignals();

  if (TqErr rc = TqMQStartup(); rc != 0) {
    std::fprintf(stderr, "%s: TqMQStartup failed: %s\n", kWho, example::describe(rc).c_str());
    return 1;
  }
  int exitCode = 1;
  if (TQMQ_CONN_HANDLE conn = example::connectToRouter(argv[1], kWho); conn != 0) {
    exitCode = 0;
    while (!example::g_stop) {
      // Short waits, so that a stop request is seen within half a second.
      TqMessage* msg = nullptr;
      TqErr rc = TqMQGetMsg(conn, &msg, 500);
      if (rc == TQERR_MQ_TIMEOUT) continue;
      if (rc != 0) {
        std::fprintf(stderr, "%s: receive failed: %s\n", kWho, example::describe(rc).c_str());
        exitCode = 1;
        break;
      }
      if (msg == nullptr) continue;  // something the library handled itself
      const std::string from = example::textField(msg, "Tq_From");
      if (isRequest(msg)) {
        std::printf("%s: request from %s: '%s'\n", kWho, from.c_str(),
                    example::bodyText(msg).c_str());
        answer(conn, msg);
      } else {
        std::printf("%s: post from %s: '%s'\n", kWho, from.c_str(),
                    example::bodyText(msg).c_str());
      }
      TqMsgFreeMessage(msg);
    }
    TqMQFreeConnection(conn);
  } else if (example::g_stop) {
    exitCode = 0;
  }
  TqMQCleanup();
  std::printf("%s: stopped\n", kWho);
  return exitCode;
}
