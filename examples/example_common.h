// What both example programs share: the stop flag that Ctrl+C (SIGINT) or SIGTERM sets, and
// the connection to the router, retried until the router answers (it may still be starting).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "TqSys.h"

namespace example {

inline std::atomic<bool> g_stop{false};

inline void onSignal(int) { g_stop = true; }

// SIGINT and SIGTERM end the program's loop; the program then disconnects and exits with 0.
inline void catchStopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// "0x6004 MQ:TIMEOUT": a result code with its text.
inline std::string describe(TqErr code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", code);
  const char* text = TqErrGetDescrStr(code);
  return std::string(hex) + " " + (text != nullptr ? text : "");
}

// Opens a connection with the connection string (for example
// "APPNAME=Publisher;PORT=5001" over TCP or "APPNAME=Publisher;LRPCQ_PORT=5001" over the
// router's local queue), retrying once a second until it succeeds, a retry cannot help or
// the program is asked to stop. Returns 0 when it could not connect.
inline TQMQ_CONN_HANDLE connectToRouter(const std::string& connStr, const char* who) {
  TQMQ_CONN_HANDLE conn = 0;
  if (TqErr rc = TqMQCreateConnection(&conn); rc != 0) {
    std::fprintf(stderr, "%s: TqMQCreateConnection failed: %s\n", who, describe(rc).c_str());
    return 0;
  }
  for (int attempt = 1; !g_stop; ++attempt) {
    int fatal = 0;
    TqErr rc = TqMQConnectEx2(conn, connStr.c_str(), &fatal);
    if (rc == 0) {
      char node[256];
      size_t size = sizeof node;
      if (TqMQGetNodeName(conn, node, &size) != 0) node[0] = '\0';
      std::printf("%s: connected to the router of node '%s'\n", who, node);
      std::fflush(stdout);
      return conn;
    }
    if (fatal != 0 || attempt == 30) {
      std::fprintf(stderr, "%s: could not connect (%s): %s\n", who, connStr.c_str(),
                   describe(rc).c_str());
      break;
    }
    if (attempt == 1) {
      std::printf("%s: no answer from the router yet (%s); retrying once a second\n", who,
                  describe(rc).c_str());
      std::fflush(stdout);
    }
    sleep(1);
  }
  TqMQFreeConnection(conn);
  return 0;
}

// Whether the connection still works after a failed call: a refused message (say, to an
// unknown address) leaves it usable; a broken link or a router that stopped answering does not.
inline bool connectionUsable(TQMQ_CONN_HANDLE conn) {
  uint32_t status = 0;
  return TqMQGetStatus(conn, &status) == 0 && (status & (1u | 4u)) == 0;
}

// The body of a message as text (examples only send text bodies).
inline std::string bodyText(TqMessage* msg) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqMsgGetBody(msg, &data, &size) != 0 || data == nullptr) return "";
  return std::string(static_cast<const char*>(data), size);
}

// A text field of a message, or "" when it is missing.
inline std::string textField(TqMessage* msg, const char* name) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqMsgGetBinaryField(msg, name, &data, &size) != 0 || data == nullptr || size == 0)
    return "";
  return std::string(static_cast<const char*>(data), size - 1);  // size counts the NUL
}

}  // namespace example
