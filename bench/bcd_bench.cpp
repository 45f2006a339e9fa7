// TqBCDII arithmetic on 18-digit prices beside Intel's decimal floating-point library
// (BID128, the format that holds 18 digits exactly) on the same values in the same run.
//
// Each operation works through a pool of operand pairs: add of two precision 18 scale 6
// values into the same type; multiply into precision 36 scale 6 (the
// product rounded half up to 6 decimals, as bid128_mul followed by a quantize to 1e-6);
// divide into precision 18 scale 6 (bid128_div + quantize); round in place to 2 decimals
// (bid128_quantize to 1e-2). BID rounds ties away from zero, like mode 0.
// The summary after the table gives TqBCDII's rate over BID's for each operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TqSys.h"
#include "bench_report.h"

extern "C" {
#include <bid_conf.h>
#include <bid_functions.h>
}

namespace {

constexpr int kPool = 1024;
constexpr _IDEC_round kTiesAway = BID_ROUNDING_TIES_AWAY;
const uint16_t kPrice = TQBCDII_TYPE(18, 6);
const uint16_t kProduct = TQBCDII_TYPE(36, 6);

struct Operands {
  std::vector<TqBCDII> a, b;
  std::vector<BID_UINT128> da, db;
  BID_UINT128 micro, cent;
};

BID_UINT128 bidFromText(const std::string& text) {
  _IDEC_flags flags = 0;
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back(0);
  return bid128_from_string(copy.data(), kTiesAway, &flags);
}

std::string randomPrice(std::mt19937_64& rng) {
  // 18 significant digits: 12 before the point, 6 after; a third of them negative. Sums
  // stay below 10^12, inside the type.
  uint64_t whole = 100000000000ULL + rng() % 400000000000ULL;
  uint64_t frac = rng() % 1000000ULL;
  char text[48];
  std::snprintf(text, sizeof text, "%s%llu.%06llu", rng() % 3 == 0 ? "-" : "",
                static_cast<unsigned long long>(whole), static_cast<unsigned long long>(frac));
  return text;
}

const Operands& operands() {
  static const Operands ops = [] {
    Operands o;
    std::mt19937_64 rng(42);
    for (int j = 0; j < kPool; ++j) {
      std::string x = randomPrice(rng), y = randomPrice(rng);
      TqBCDII a, b;
      TqBCDIIInit(&a, kPrice);
      TqBCDIIInit(&b, kPrice);
      TqBCDIIGetFromStr(&a, x.c_str());
      TqBCDIIGetFromStr(&b, y.c_str());
      o.a.push_back(a);
      o.b.push_back(b);
      o.da.push_back(bidFromText(x));
      o.db.push_back(bidFromText(y));
    }
    o.micro = bidFromText("0.000001");
    o.cent = bidFromText("0.01");
    return o;
  }();
  return ops;
}

void BM_Add_TqBCDII(benchmark::State& state) {
  const Operands& o = operands();
  TqBCDII r;
  r.type = kPrice;
  for (auto _ : state) {
    for (int j = 0; j < kPool; ++j) {
      benchmark::DoNotOptimize(TqBCDIIAdd(&r, &o.a[j], &o.b[j]));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPool);
}

void BM_Add_BID128(benchmark::State& state) {
  const Operands& o = operands();
  _IDEC_flags flags = 0;
  for (auto _ : state) {
    for (int j = 0; j < kPool; ++j) {
      BID_UINT128 r = bid128_add(o.da[j], o.db[j], kTiesAway, &flags);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPool);
}

void BM_Mul_TqBCDII(benchmark::State& state) {
  const Operands& o = operands();
  TqBCDII r;
  r.type = kProduct;
  for (auto _ : state) {
    for (int j = 0; j < kPool; ++j) {
      benchmark::DoNotOptimize(TqBCDIIMul(&r, &o.a[j], &o.b[j]));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPool);
}

void BM_Mul_BID128(benchmark::State& state) {
  const Operands& o = operands();
  _IDEC_flags flags = 0;
  for (auto _ : state) {
    for (int j = 0; j < kPool; ++j) {
      BID_UINT128 p = bid128_mul(o.da[j], o.db[j], kTiesAway, &flags);
      BID_UINT128 r = bid128_quantize(p, o.micro, kTiesAway, &flags);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPool);
}

void BM_Div_TqBCDII(benchmark::State& state) {
  const Operands& o = operands();
  TqBCDII r;
  r.type = kPrice;
  for (auto _ : state) {
    for (int j = 0; j < kPool; ++j) {
      benchmark::DoNotOptimize(TqBCDIIDiv(&r, &o.a[j], &o.b[j]));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPool);
}

void BM_Div_BID128(benchmark::State& state) {
  const Operands& o = operands();
  _IDEC_flags flags = 0;
  for (auto _ : state) {
    for (int j = 0; j < kPool; ++j) {
      BID_UINT128 q = bid128_div(o.da[j], o.db[j], kTiesAway, &flags);
      BID_UINT128 r = bid128_quantize(q, o.micro, kTiesAway, &flags);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPool);
}

void BM_Round_TqBCDII(benchmark::State& state) {
  const Operands& o = operands();
  for (auto _ : state) {
    for (int j = 0; j < kPool; ++j) {
      TqBCDII v = o.a[j];  // rounding works in place: start from the price each time
      benchmark::DoNotOptimize(TqBCDIIRound(&v, 2, 0));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPool);
}

void BM_Round_BID128(benchmark::State& state) {
  const Operands& o = operands();
  _IDEC_flags flags = 0;
  for (auto _ : state) {
    for (int j = 0; j < kPool; ++j) {
      BID_UINT128 r = bid128_quantize(o.da[j], o.cent, kTiesAway, &flags);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPool);
}

BENCHMARK(BM_Add_TqBCDII);
BENCHMARK(BM_Add_BID128);
BENCHMARK(BM_Mul_TqBCDII);
BENCHMARK(BM_Mul_BID128);
BENCHMARK(BM_Div_TqBCDII);
BENCHMARK(BM_Div_BID128);
BENCHMARK(BM_Round_TqBCDII);
BENCHMARK(BM_Round_BID128);

// The summary: each operation's rate against BID128's, from the medians of the repetitions.
class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nTqBCDII rate / BID128 rate (>= 1 means at least as fast; medians, spread):\n");
    for (const char* op : {"Add", "Mul", "Div", "Round"}) {
      tqbench::Figure ours = time(std::string("BM_") + op + "_TqBCDII");
      tqbench::Figure theirs = time(std::string("BM_") + op + "_BID128");
      if (!ours.valid() || !theirs.valid()) continue;
      std::printf("  %-6s %6.2fx  (%.1f ns %s vs %.1f ns %s per operation)\n", op,
                  theirs.median / ours.median, ours.median / kPool, spread(ours).c_str(),
                  theirs.median / kPool, spread(theirs).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
