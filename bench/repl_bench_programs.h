// What the replication benchmarks' programs share: each benchmark starts itself again as the
// server and client programs of a real router, and these are the pieces of those programs and
// of the parent that drives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "TqReplClient.h"
#include "TqSys.h"
#include "testing/child_process.h"

namespace tqreplbench {

using Clock = std::chrono::steady_clock;

// The monotonic clock in nanoseconds: one clock for every program of the machine, so a time
// written by one program can be subtracted from another's.
inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The notifications that end a client datastream's run badly.
inline bool isFailure(uint32_t code) {
  switch (code) {
    case TQREPL_CLIENT_NOTIF_OPEN_REJECTED:
    case TQREPL_CLIENT_NOTIF_SCHEME_FAILED:
    case TQREPL_CLIENT_NOTIF_CLOSED:
    case TQREPL_CLIENT_NOTIF_ERROR:
    case TQREPL_CLIENT_NOTIF_TIMEOUT:
    case TQREPL_CLIENT_NOTIF_REQUEST_FAILED:
      return true;
    default:
      return false;
  }
}

// One turn of a client program's loop: up to 64 received messages (waiting up to 10 ms for the
// first) to the replication client, then its idle tick.
inline void pumpClient(TQMQ_CONN_HANDLE conn) {
  for (int i = 0; i < 64; ++i) {
    TqMessage* msg = nullptr;
    if (TqMQGetMsg(conn, &msg, i == 0 ? 10 : 0) != 0 || !msg) break;
    TqReplProcessMessage(conn, msg);
    TqMsgFreeMessage(msg);
  }
  TqReplProcessMessage(conn, nullptr);
}

// Whether the program printed text before it ended or the limit passed.
inline bool waitForOutput(tqtest::ChildProcess& p, const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  return tqtest::waitUntil(
             [&] { return p.output().find(text) != std::string::npos || !p.running(); }, limit) &&
         p.output().find(text) != std::string::npos;
}

// The values of the "sample <us>" lines of a program's output.
inline std::vector<double> samplesOf(const std::string& output) {
  std::vector<double> samples;
  std::istringstream in(output);
  std::string word;
  double value = 0;
  while (in >> word)
    if (word == "sample" && in >> value) samples.push_back(value);
  return samples;
}

// A SQLite file with its WAL, shared-memory and journal files.
inline void removeDb(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((file + suffix).c_str());
}

}  // namespace tqreplbench
