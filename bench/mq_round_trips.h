// Timed request/reply round trips over one MQ connection, for the benchmarks that measure
// them: each iteration sends the request and waits for its reply; the trips' p50 and p99 go
// into the state's counters (bench_report.h).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "TqSys.h"
#include "bench_report.h"

namespace tqbench {

inline void timeRoundTrips(benchmark::State& state, TQMQ_CONN_HANDLE conn, TqMessage* request,
                           uint32_t waitMs) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> trips;
  trips.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    TqMessage* reply = nullptr;
    if (TqMQSendMsg(conn, request, &reply, waitMs) != 0 || reply == nullptr) {
      state.SkipWithError("send failed");
      break;
    }
    TqMsgFreeMessage(reply);
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  setPercentiles(state, trips);
}

}  // namespace tqbench
