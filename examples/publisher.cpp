// The example publisher: posts a numbered message to a subscriber once a second and, every
// third time, asks it a question and waits for the answer (a request and its reply).
//
//   TqExamplePublisher <connection string> <subscriber address> [count]
//
// The connection string says how to reach this machine's router and under which application
// name, e.g. "APPNAME=Publisher;PORT=5001" (TCP) or "APPNAME=Publisher;LRPCQ_PORT=5001" (the
// router's local queue on the same port number). The subscriber's address is its node name,
// a dot and its application name, e.g. "C.Subscriber"; the routers carry the messages there,
// whichever node it runs on. With a count the program stops after that many posts; without,
// at Ctrl+C. Exit code 0 after a clean stop, 1 when it could not connect or the connection
// broke.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "example_common.h"

namespace {

const char* const kWho = "publisher";

// A new message to `to`: category and type say what kind of message it is to the receiver.
TqMessage* newMessage(const std::string& to, const std::string& text) {
  TqMessage* msg = nullptr;
  if (TqMsgCreateMessage(&msg) != 0) return nullptr;
  TqMsgSetFieldStr(msg, "Tq_To", to.c_str());
  TqMsgSetFieldStr(msg, "Tq_Category", "Example");
  TqMsgSetFieldINT32(msg, "Tq_Type", 1);
  TqMsgSetBody(msg, text.data(), text.size());
  return msg;
}

// A post: delivered once, no answer. The call returns when the router has taken the message
// (or refused it). False when the connection no longer works.
bool post(TQMQ_CONN_HANDLE conn, const std::string& to, int n) {
  TqMessage* msg = newMessage(to, "tick " + std::to_string(n));
  if (msg == nullptr) return false;
  TqErr rc = TqMQPostMsg(conn, msg);
  TqMsgFreeMessage(msg);
  if (rc != 0) {
    std::fprintf(stderr, "%s: post %d failed: %s\n", kWho, n, example::describe(rc).c_str());
    return example::connectionUsable(conn);
  }
  std::printf("%s: posted 'tick %d' to %s\n", kWho, n, to.c_str());
  return true;
}

// A request: TqMQSendMsg waits for the reply, at most replyTimeoutMs (the router keeps the
// time). When the request fails or times out the reply is a message of category "Tq_System",
// type 0, from the router, instead of the subscriber's answer. False when the connection no
// longer works.
bool ask(TQMQ_CONN_HANDLE conn, const std::string& to, int n) {
  const uint32_t replyTimeoutMs = 5000;
  std::string question = "question " + std::to_string(n);
  TqMessage* msg = newMessage(to, question);
  if (msg == nullptr) return false;
  TqMessage* reply = nullptr;
  TqErr rc = TqMQSendMsg(conn, msg, &reply, replyTimeoutMs);
  TqMsgFreeMessage(msg);
  if (rc != 0) {
    std::fprintf(stderr, "%s: request failed: %s\n", kWho, example::describe(rc).c_str());
    return example::connectionUsable(conn);
  }
  if (example::textField(reply, "Tq_Category") == "Tq_System") {
    std::printf("%s: no reply to '%s' (the router answered for %s)\n", kWho, question.c_str(),
                to.c_str());
  } else {
    std::printf("%s: reply to '%s' from %s: '%s'\n", kWho, question.c_str(),
                example::textField(reply, "Tq_From").c_str(), example::bodyText(reply).c_str());
  }
  TqMsgFreeMessage(reply);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: %s <connection string> <subscriber address> [count]\n", argv[0]);
    return 2;
  }
  const std::string connStr = argv[1];
  const std::string to = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 0;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  example::catchStopSignals();

  if (TqErr rc = TqMQStartup(); rc != 0) {
    std::fprintf(stderr, "%s: TqMQStartup failed: %s\n", kWho, example::describe(rc).c_str());
    return 1;
  }
  int exitCode = 1;
  if (TQMQ_CONN_HANDLE conn = example::connectToRouter(connStr, kWho); conn != 0) {
    bool ok = true;
    for (int n = 1; ok && !example::g_stop && (count == 0 || n <= count); ++n) {
      ok = post(conn, to, n);
      if (ok && n % 3 == 0) ok = ask(conn, to, n);
      for (int i = 0; i < 10 && !example::g_stop; ++i) usleep(100 * 1000);
    }
    exitCode = ok ? 0 : 1;
    TqMQFreeConnection(conn);  // disconnects
  } else if (example::g_stop) {
    exitCode = 0;  // stopped before the router answered
  }
  TqMQCleanup();
  std::printf("%s: stopped\n", kWho);
  return exitCode;
}
