// The volatility calculator's formulas against plain references on the same inputs.
//
// Series: the volatility and both theoretical prices of one option series, each price rounded
// to the option's step, from TqBCDII inputs to TqBCDII outputs (what the price assembly does
// after its reads: calcSeries), against a plain C++ loop of the same double formulas on the
// same values held as doubles, rounding to the step in doubles. Both read the year fraction
// from the clock the same way, once a series. Target: at most 3 times the reference.
//
// Margin: the variation margin of one position through calcVariationMargin, against the same
// decimal steps written inline (the ordinary mode, as most positions take it). Target: at most
// 1.5 times the inline steps.
//
// The log is not open, as in a calculator whose per-calculation lines are switched off.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "TqSys.h"
#include "bench_report.h"
#include "tools/commonvolat/formulas.h"

namespace {

constexpr int kPool = 256;
const uint16_t kD16_5 = TQBCDII_TYPE(16, 5);
const uint16_t kD16_10 = TQBCDII_TYPE(16, 10);
const uint16_t kD20_15 = TQBCDII_TYPE(20, 15);
const uint16_t kD26_2 = TQBCDII_TYPE(26, 2);
const uint16_t kD26_5 = TQBCDII_TYPE(26, 5);
const uint16_t kD32_10 = TQBCDII_TYPE(32, 10);

// Builds a decimal of the given type from a double; the conversion's return value is not checked.
TqBCDII dec(double x, uint16_t type) {
  TqBCDII v;
  TqBCDIIInit(&v, type);
  TqBCDIIGetFromDouble(&v, x);
  return v;
}
// Converting back from the decimal means the double side gets the decimal's own values, already
// cut to its type, rather than the raw draws.
double dbl(const TqBCDII& v) {
  double x = 0;
  TqBCDII2Double(&x, &v);
  return x;
}

// One series' decimal inputs, in the form calcSeries takes them.
struct Series {
  TqBCDII K, F, Freal, lo, up, step;
  volat::VolatCoeffs k;
  TqTIME expiry;
  int put;
};
// The same values as doubles, with the six coefficients laid out flat.
struct SeriesD {
  double K, F, Freal, s, a, b, c, d, e, lo, up, step;
  TqTIME expiry;
  int put;
};

struct Inputs {
  std::vector<Series> series;
  std::vector<SeriesD> seriesD;
};

// Built once, on the first call, from a fixed seed, so every run and both benchmarks see the same
// 256 series.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    std::mt19937_64 rng(62);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < kPool; ++i) {
      Series x;
      // F is a whole number in 80000..120000. Freal lies within 1000 of it. K is the multiple of
      // 2500 nearest F, shifted by -4..4 such steps. For example, F = 98760 gives 98760 / 2500 =
      // 39.504, which rounds to 40, so K is 100000 plus 2500 times the shift.
      double F = std::round(80000 + 40000 * u(rng));
      x.F = dec(F, kD16_5);
      x.Freal = dec(F + std::round(2000 * u(rng) - 1000), kD16_5);
      x.K = dec(std::round(F / 2500) * 2500 + 2500 * std::round(8 * u(rng) - 4), kD16_5);
      x.k.s = dec(0.1 * u(rng) - 0.05, kD16_10);
      x.k.a = dec(20 + 20 * u(rng), kD16_10);
      x.k.b = dec(10 * u(rng), kD16_10);
      x.k.c = dec(0.5 + 3 * u(rng), kD16_10);
      x.k.d = dec(8 * u(rng) - 4, kD16_10);
      x.k.e = dec(0.5 + u(rng), kD16_10);
      x.lo = dec(5, kD20_15);
      x.up = dec(150, kD20_15);
      x.step = dec(10, kD16_5);
      // The expiry is zeroed first so that only year, month and day are set. The months cycle
      // through 1..12 with i, and calls and puts alternate by parity.
      x.expiry = {};
      x.expiry.year = 2027;
      x.expiry.month = static_cast<uint8_t>(1 + i % 12);
      x.expiry.day = 15;
      x.put = i & 1;
      r.series.push_back(x);
      // Filled from dbl() of the decimals just made, so both sides compute on identical numbers.
      r.seriesD.push_back({dbl(x.K), dbl(x.F), dbl(x.Freal), dbl(x.k.s), dbl(x.k.a), dbl(x.k.b),
                           dbl(x.k.c), dbl(x.k.d), dbl(x.k.e), dbl(x.lo), dbl(x.up), dbl(x.step),
                           x.expiry, x.put});
    }
    return r;
  }();
  return in;
}

void BM_Series_Decimal(benchmark::State& state) {
  const auto& pool = inputs().series;
  size_t i = 0;
  for (auto _ : state) {
    const Series& x = pool[i++ % kPool];
    // The three outputs start as zeros of one type in every iteration. limit and real are copies
    // of volat.
    TqBCDII volat = dec(0, kD16_5), limit = volat, real = volat;
    // F feeds the first price (limit) and Freal the second (real). The volatility comes from F
    // alone.
    volat::calcSeries(&volat, &limit, &real, &x.K, &x.expiry, x.put, &x.F, &x.Freal, x.k, &x.lo,
                      &x.up, &x.step);
    benchmark::DoNotOptimize(volat);
    benchmark::DoNotOptimize(limit);
    benchmark::DoNotOptimize(real);
  }
}

// v is log(K/F) over sqrt(T), less s. sigma is then clamped: up is applied first and lo second, so
// lo wins if lo exceeds up.
double smileD(const SeriesD& x, double F, double T) {
  double v = std::log(x.K / F) / std::sqrt(T) - x.s;
  double sigma = x.a + x.b * (1 - std::exp(-x.c * v * v)) + x.d * std::atan(x.e * v) / x.e;
  if (x.up < sigma) sigma = x.up;
  if (x.lo > sigma) sigma = x.lo;
  return sigma;
}
// The smile is in percent, hence the division by 100. A put is taken from the call by parity: call
// + K - F.
double priceD(const SeriesD& x, double F, double T) {
  double S = smileD(x, F, T) / 100;
  double d1 = (std::log(F / x.K) + S * S * T / 2) / (S * std::sqrt(T));
  double d2 = d1 - S * std::sqrt(T);
  double call = F * volat::normalCdf(d1) - x.K * volat::normalCdf(d2);
  return x.put == 0 ? call : call + x.K - F;
}
// Truncates toward zero to a multiple of step, then rounds the remainder half up. With step 10,
// 1234.9 leaves 4.9 (9.8 < 10) and gives 1230, while 1235 leaves 5 (10 is not below 10) and gives
// 1240. A negative value leaves a negative remainder, so it always keeps q.
double roundD(double value, double step) {
  double q = std::trunc(value / step) * step;
  return (value - q) * 2 < step ? q : q + step;
}

void BM_Series_Double(benchmark::State& state) {
  const auto& pool = inputs().seriesD;
  size_t i = 0;
  for (auto _ : state) {
    const SeriesD& x = pool[i++ % kPool];
    // One clock read per series, the same call for every price of that series.
    double T = volat::yearFraction(x.expiry);
    double volat = smileD(x, x.F, T);
    double limit = roundD(priceD(x, x.F, T), x.step);
    double real = roundD(priceD(x, x.Freal, T), x.step);
    // Keeps all three results alive so the computation is not dropped.
    benchmark::DoNotOptimize(volat);
    benchmark::DoNotOptimize(limit);
    benchmark::DoNotOptimize(real);
  }
}

// One position of an ordinary futures contract.
struct Margin {
  // The inputs of one position, in the order calcVariationMargin takes them.
  TqBCDII rate, old, cur, oldStep, step, minStep, volRur, intercl, usd, minStepCur, stepCur, vol;
  int32_t open, buys, sells;
  TqTIME expiry, clear, openDay;
};

const std::vector<Margin>& margins() {
  // Built once from seed 4. rate is zero and the steps are fixed, so only quantities and prices
  // vary.
  static const std::vector<Margin> pool = [] {
    std::vector<Margin> r;
    std::mt19937_64 rng(4);
    std::uniform_int_distribution<int32_t> qty(-50, 50), price(80000, 120000);
    for (int i = 0; i < kPool; ++i) {
      Margin m;
      m.rate = dec(0, TQBCDII_TYPE(6, 2));
      m.old = dec(price(rng), kD16_5);
      m.cur = dec(price(rng), kD16_5);
      m.oldStep = dec(6.5, kD16_5);
      m.step = dec(6.6, kD16_5);
      m.minStep = dec(10, kD16_5);
      m.open = qty(rng);
      // buys and sells fall in 0..100; the position held at open falls in -50..50.
      m.buys = qty(rng) + 50;
      m.sells = qty(rng) + 50;
      // Net traded quantity times 0.66 times a third price draw, plus 0.25, stored with two
      // decimal places.
      m.volRur = dec((m.buys - m.sells) * 0.66 * price(rng) + 0.25, kD26_2);
      m.intercl = dec(qty(rng) * 10.5, TQBCDII_TYPE(16, 2));
      m.usd = dec(76.4521, TQBCDII_TYPE(16, 4));
      m.minStepCur = dec(0.01, kD16_5);
      m.stepCur = dec(0.1, kD16_5);
      // vol repeats volRur.
      m.vol = m.volRur;
      m.expiry = {};
      r.push_back(m);
    }
    return r;
  }();
  return pool;
}

void BM_Margin_Function(benchmark::State& state) {
  const auto& pool = margins();
  size_t i = 0;
  for (auto _ : state) {
    const Margin& m = pool[i++ % kPool];
    TqBCDII vm = dec(0, kD16_5);
    // The fixed integer and string arguments pick the mode the inline benchmark writes out.
    volat::calcVariationMargin(&vm, 1, 0, &m.rate, &m.expiry, &m.old, &m.cur, &m.oldStep, &m.step,
                               &m.minStep, m.open, m.buys, m.sells, &m.volRur, &m.clear, &m.openDay,
                               &m.intercl, 0, "RUR", &m.usd, &m.minStepCur, &m.stepCur, &m.vol);
    benchmark::DoNotOptimize(vm);
  }
}

// The ordinary mode's steps, in the same temporaries, without the function around them.
void BM_Margin_Inline(benchmark::State& state) {
  const auto& pool = margins();
  // Made once, outside the loop, so the loop times only the steps.
  TqBCDII minusOne = dec(-1, TQBCDII_TYPE(10, 0));
  size_t i = 0;
  for (auto _ : state) {
    const Margin& m = pool[i++ % kPool];
    TqBCDII vm = dec(0, kD16_5);
    // P holds the step price, M and W the negated volumes, O the old step, and C, B, D are the
    // wide intermediates.
    TqBCDII P, M, W, O, B, C, D, open, traded;
    TqBCDIIInit(&P, kD16_5);
    TqBCDIIInit(&M, kD26_2);
    TqBCDIIInit(&W, kD26_5);
    TqBCDIIInit(&O, kD32_10);
    TqBCDIIInit(&B, kD32_10);
    TqBCDIIInit(&C, kD32_10);
    TqBCDIIInit(&D, kD32_10);
    TqBCDIIInit(&open, TQBCDII_TYPE(10, 0));
    TqBCDIIInit(&traded, TQBCDII_TYPE(10, 0));
    TqBCDIIGetFromInt64(&open, m.open, 0);
    TqBCDIIGetFromInt64(&traded, m.buys - m.sells, 0);
    // Every call's return flags are ORed into f, which is kept alive but not examined, so the cost
    // of the calls stays in the timing.
    uint32_t f = 0;
    f |= TqBCDIIMul(&M, &m.volRur, &minusOne);
    f |= TqBCDIIMul(&W, &m.vol, &minusOne);
    f |= TqBCDIICopy(&P, &m.step);
    f |= TqBCDIICopy(&O, &m.oldStep);
    // C = (cur*step - old*oldStep) / minStep, rounded to 2 places half up, times open. For
    // example, 100000*6.6 - 99990*6.5 = 10065, divided by 10 gives 1006.5, which is then
    // multiplied by open.
    f |= TqBCDIIMul(&C, &m.cur, &P);
    f |= TqBCDIIMul(&D, &m.old, &O);
    f |= TqBCDIISub(&C, &C, &D);
    f |= TqBCDIIDiv(&C, &C, &m.minStep);
    f |= TqBCDIIRound(&C, 2, TQBCDII_ROUND_HALF_UP);
    f |= TqBCDIIMul(&C, &C, &open);
    // B = traded*cur*step / minStep - M. Since M is -volRur, this adds volRur. For example, traded
    // 10 at 100000 gives 660000 plus volRur, then rounded to 2 places.
    f |= TqBCDIIMul(&B, &traded, &m.cur);
    f |= TqBCDIIMul(&B, &B, &P);
    f |= TqBCDIIDiv(&B, &B, &m.minStep);
    f |= TqBCDIISub(&B, &B, &M);
    f |= TqBCDIIRound(&B, 2, TQBCDII_ROUND_HALF_UP);
    // The margin is the traded part plus the held part, minus the intercl amount.
    f |= TqBCDIIAdd(&vm, &B, &C);
    f |= TqBCDIISub(&vm, &vm, &m.intercl);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(vm);
  }
}

BENCHMARK(BM_Series_Decimal);
BENCHMARK(BM_Series_Double);
BENCHMARK(BM_Margin_Function);
BENCHMARK(BM_Margin_Inline);

// Prints each pair's ratio of medians beside its target.
class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nformulas / reference time (medians, spread of each side)\n");
    struct Pair {
      const char* what;
      const char* ours;
      const char* reference;
      double target;
    } pairs[] = {
        {"series, decimal / double", "BM_Series_Decimal", "BM_Series_Double", 3.0},
        {"margin, function / inline", "BM_Margin_Function", "BM_Margin_Inline", 1.5},
    };
    for (const Pair& p : pairs) {
      // A pair is skipped when either side has no valid figure, for instance when a filter left
      // one benchmark out.
      const tqbench::Figure ours = time(p.ours), theirs = time(p.reference);
      if (!ours.valid() || !theirs.valid()) continue;
      // A ratio above its target is only printed; it does not change the exit code.
      std::printf("  %-27s %.2f (target at most %.1f; %.1f ns %s vs %.1f ns %s)\n", p.what,
                  ours.median / theirs.median, p.target, ours.median, spread(ours).c_str(),
                  theirs.median, spread(theirs).c_str());
    }
  }
};

}  // namespace

// The reporter gathers each benchmark's figures as the runs proceed and prints the summary at the
// end.
int main(int argc, char** argv) {
  RatioReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
