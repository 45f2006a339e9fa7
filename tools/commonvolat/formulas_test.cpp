// The formulas against the golden table of testdata/volat_oracle.py (an independent oracle in
// python3 over `math` and `decimal`), plus what the table cannot show: status mapping, the
// warnings of the cases that leave their output alone, and the contexts of the margins.
#include "tools/commonvolat/formulas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"
#include "tools/commonvolat/testing/oracle.h"
#include "tools/commonvolat/testing/volat_test_support.h"

namespace {

using namespace volat;
using volattest::date;
using volattest::dec;
using volattest::FixedLocalClock;
using volattest::goldenCases;
using volattest::text;

const uint16_t kD16_5 = TQBCDII_TYPE(16, 5);
const uint16_t kD16_10 = TQBCDII_TYPE(16, 10);
const uint16_t kD20_15 = TQBCDII_TYPE(20, 15);
const uint16_t kD32_10 = TQBCDII_TYPE(32, 10);

// Runs the oracle script afresh and compares its output with the committed golden table, so every
// golden test below checks against what the oracle writes today. Trailing newlines are stripped
// from the committed copy only, so the fresh output must come back without them.
TEST(VolatGolden, TableIsWhatTheOracleWrites) {
  std::string python = TQ_PYTHON3;
  VOLAT_REQUIRE_ORACLE(python, "the golden table");
  std::string script = std::string(TQ_VOLAT_TESTDATA "/volat_oracle.py");
  std::string fresh = tqtest::commandOutput("'" + python + "' '" + script + "'");
  std::string committed = tqtest::TempDir::read(volattest::goldenPath());
  while (!committed.empty() && committed.back() == '\n') committed.pop_back();
  EXPECT_EQ(fresh, committed) << "run: python3 volat_oracle.py > volat_golden.txt";
}

// Each row pairs a set of decimal status flags with the code bcdResultToError must give. Flags
// without FAILED or INVALID give success, FAILED with OVERFLOW gives an overflow, and INVALID with
// or without NaN gives wrong arguments. OVERFLOW alone, or the plain value 8, gives an internal
// error.
TEST(VolatFormulas, StatusFlagsMapToCodes) {
  struct Case {
    uint32_t flags;
    TqErr code;
  } cases[] = {
      {0, 0},
      {TQBCDII_ZERO, 0},
      {TQBCDII_NEGATIVE, 0},
      {TQBCDII_INEXACT, 0},
      {TQBCDII_INEXACT | TQBCDII_NEGATIVE, 0},
      {TQBCDII_INEXACT | TQBCDII_ZERO, 0},
      // overflow (17), a directed rounding's overflow (21)
      {TQBCDII_FAILED | TQBCDII_OVERFLOW, TQERR_COMMON_OVERFLOW},
      {TQBCDII_FAILED | TQBCDII_OVERFLOW | TQBCDII_NEGATIVE, TQERR_COMMON_OVERFLOW},
      // a NaN operand (176), a NaN value (160), text without a number (48), invalid (32)
      {TQBCDII_NAN | TQBCDII_INVALID | TQBCDII_OVERFLOW, TQERR_COMMON_WRONG_ARGUMENTS},
      {TQBCDII_NAN | TQBCDII_INVALID, TQERR_COMMON_WRONG_ARGUMENTS},
      {TQBCDII_INVALID | TQBCDII_OVERFLOW, TQERR_COMMON_WRONG_ARGUMENTS},
      {TQBCDII_INVALID, TQERR_COMMON_WRONG_ARGUMENTS},
      {TQBCDII_OVERFLOW, TQERR_COMMON_INTERNAL_ERROR},
      {8, TQERR_COMMON_INTERNAL_ERROR},
  };
  // The flags are streamed with each failure so the failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(bcdResultToError(c.flags), c.code) << c.flags;
}

// EXPECT_DOUBLE_EQ allows only a few units in the last place, so normalCdf must follow the
// oracle's formula closely rather than any good approximation of the distribution.
TEST(VolatFormulas, NormalDistributionMatchesTheOracle) {
  for (const auto& c : goldenCases("cdf")) {
    double x = std::strtod(c.arg("x").c_str(), nullptr);
    EXPECT_DOUBLE_EQ(normalCdf(x), std::strtod(c.out.at("y").c_str(), nullptr)) << c.name;
  }
  // normalCdf(0) is not exactly 0.5 here. The tolerance 5e-9 is half a unit in the eighth decimal.
  EXPECT_NEAR(normalCdf(0), 0.49999985, 5e-9);  // the documented value, to its 8 decimals
}

// yearFraction is given only the expiry; the FixedLocalClock built from the case's "now" supplies
// the other end. The clock object lives to the end of each iteration, which covers the call.
TEST(VolatFormulas, YearFractionMatchesTheOracle) {
  for (const auto& c : goldenCases("T")) {
    FixedLocalClock clock(c.arg("now"));
    EXPECT_DOUBLE_EQ(yearFraction(date(c.arg("exp"))), std::strtod(c.out.at("t").c_str(), nullptr))
        << c.name;
  }
}

// The smile inputs of a golden case in the types of the market data.
struct SmileArgs {
  // Strike and futures price use d16.5, the six smile coefficients d16.10 and the bounds d20.15.
  // These are the types of the strike, volat_coeff and volat_min/volat_max columns in the input
  // schemes.
  TqBCDII K, F, s, a, b, c, d, e, lo, up;
  TqTIME exp;
  explicit SmileArgs(const volattest::GoldenCase& g)
      : K(dec(g.arg("K"), kD16_5)),
        F(dec(g.arg("F"), kD16_5)),
        s(dec(g.arg("s"), kD16_10)),
        a(dec(g.arg("a"), kD16_10)),
        b(dec(g.arg("b"), kD16_10)),
        c(dec(g.arg("c"), kD16_10)),
        d(dec(g.arg("d"), kD16_10)),
        e(dec(g.arg("e"), kD16_10)),
        lo(dec(g.arg("lo"), kD20_15)),
        up(dec(g.arg("up"), kD20_15)),
        exp(date(g.arg("exp"))) {}
};

// The output starts at 777 and its text is compared even when rc is not zero. The golden "out"
// column therefore also records which failing or warning cases leave it at 777.00000.
TEST(VolatFormulas, VolatilityMatchesTheOracle) {
  for (const auto& c : goldenCases("vol")) {
    FixedLocalClock clock(c.arg("now"));
    SmileArgs x(c);
    TqBCDII out = dec("777", kD16_5);
    EXPECT_EQ(
        calcVolatility(&out, &x.K, &x.exp, &x.F, &x.s, &x.a, &x.b, &x.c, &x.d, &x.e, &x.lo, &x.up),
        static_cast<TqErr>(std::stoul(c.out.at("rc"))))
        << c.name;
    EXPECT_EQ(text(out), c.out.at("out")) << c.name;
  }
}

// Works as the volatility test does, with the put flag parsed as an int and passed right after the
// expiry.
TEST(VolatFormulas, TheoreticalPriceMatchesTheOracle) {
  for (const auto& c : goldenCases("price")) {
    FixedLocalClock clock(c.arg("now"));
    SmileArgs x(c);
    TqBCDII out = dec("777", kD16_5);
    EXPECT_EQ(calcTheorPrice(&out, &x.K, &x.exp, std::stoi(c.arg("put")), &x.F, &x.s, &x.a, &x.b,
                             &x.c, &x.d, &x.e, &x.lo, &x.up),
              static_cast<TqErr>(std::stoul(c.out.at("rc"))))
        << c.name;
    EXPECT_EQ(text(out), c.out.at("out")) << c.name;
  }
}

// Failing cases check only the code. A successful case is checked a second time with value as both
// input and output; that in-place call must give the same text.
TEST(VolatFormulas, StepRoundingMatchesTheOracle) {
  for (const auto& c : goldenCases("step")) {
    TqBCDII value = dec(c.arg("v"), kD16_5), step = dec(c.arg("step"), kD16_5);
    TqBCDII out = dec("0", kD16_5);
    TqErr rc = roundToStep(&out, &value, &step);
    EXPECT_EQ(rc, static_cast<TqErr>(std::stoul(c.out.at("rc")))) << c.name;
    if (rc == 0) {
      EXPECT_EQ(text(out), c.out.at("out")) << c.name;
    }
    // In place, as the price assembly calls it.
    if (rc == 0) {
      EXPECT_EQ(roundToStep(&value, &value, &step), 0u);
      EXPECT_EQ(text(value), c.out.at("out")) << c.name;
    }
  }
}

TEST(VolatFormulas, VariationMarginMatchesTheOracle) {
  for (const auto& c : goldenCases("vm")) {
    // Parses one golden argument into the given decimal type, so each input below can take the
    // type of its column.
    auto d = [&](const char* key, uint16_t type) { return dec(c.arg(key), type); };
    // The types follow the scheme columns: the rate uses d6.2 as percent_rate does, volRur d26.2
    // as net_volume_rur, intercl d16.2 as vm_intercl, usd d16.4 as usd_online.rate and vol d26.5
    // as net_volume. The prices and steps use d16.5.
    TqBCDII rate = d("rate", TQBCDII_TYPE(6, 2)), old = d("old", kD16_5), cur = d("cur", kD16_5),
            oldStep = d("oldstep", kD16_5), step = d("step", kD16_5),
            minStep = d("minstep", kD16_5), volRur = d("volrur", TQBCDII_TYPE(26, 2)),
            intercl = d("intercl", TQBCDII_TYPE(16, 2)), usd = d("usd", TQBCDII_TYPE(16, 4)),
            minStepCur = d("minstepcur", kD16_5), stepCur = d("stepcur", kD16_5),
            vol = d("vol", TQBCDII_TYPE(26, 5));
    TqTIME exp = date(c.arg("exp")), clear = date(c.arg("clear")), openDay = date(c.arg("openday"));
    TqBCDII vm = dec("0", kD16_5);
    // Quantities, the calc type and the percent and bit-4 flags go in as ints and the currency as
    // a C string. Every decimal and date goes in by pointer.
    TqErr rc = calcVariationMargin(
        &vm, std::stoi(c.arg("type")), std::stoi(c.arg("pct")), &rate, &exp, &old, &cur, &oldStep,
        &step, &minStep, std::stoi(c.arg("open")), std::stoi(c.arg("buys")),
        std::stoi(c.arg("sells")), &volRur, &clear, &openDay, &intercl, std::stoi(c.arg("bit4")),
        c.arg("curr").c_str(), &usd, &minStepCur, &stepCur, &vol);
    EXPECT_EQ(rc, static_cast<TqErr>(std::stoul(c.out.at("rc")))) << c.name;
    if (rc == 0) {
      EXPECT_EQ(text(vm), c.out.at("out")) << c.name;
    }
  }
}

// The capture spans the whole loop, so the check after it only needs some golden case to have
// logged the expected fragments.
TEST(VolatFormulas, PercentQuotePriceMatchesTheOracle) {
  tqtest::LogCapture log;
  for (const auto& c : goldenCases("pfq")) {
    TqTIME exp = date(c.arg("exp")), start = date(c.arg("start"));
    TqBCDII quote = dec(c.arg("quote"), kD16_5);
    TqBCDII out = dec("0", kD32_10);
    TqErr rc = priceFromPercentQuote(&out, &exp, &start, &quote);
    EXPECT_EQ(rc, static_cast<TqErr>(std::stoul(c.out.at("rc")))) << c.name;
    if (rc == 0) {
      EXPECT_EQ(text(out), c.out.at("out")) << c.name;
    }
  }
  EXPECT_TRUE(log.logged({"volat", " F0: date > dateExec"}));
}

// onePlusDailyRate and bcdPower each write into a d32.10 temporary, which gives their results ten
// decimals.
TEST(VolatFormulas, BuildingBlocks) {
  TqBCDII out = dec("0", kD32_10);
  TqBCDII rate = dec("7.3", TQBCDII_TYPE(6, 2));
  ASSERT_EQ(onePlusDailyRate(&out, &rate), 0u);
  EXPECT_EQ(text(out), "1.0002000000");  // 7.3 / 36500 + 1
  TqBCDII base = dec("1.5", kD16_5);
  // A negative exponent gives 1 just as zero does, not a reciprocal.
  for (int32_t n : {0, -3}) {
    ASSERT_EQ(bcdPower(&out, &base, n), 0u);
    EXPECT_EQ(text(out), "1.0000000000") << n;
  }
  // 1.5 * 1.5 * 1.5 = 3.375.
  ASSERT_EQ(bcdPower(&out, &base, 3), 0u);
  EXPECT_EQ(text(out), "3.3750000000");
  // A product beyond the d32.10 temporary is an overflow, not a wrapped value.
  TqBCDII huge = dec("100000000000", kD32_10);
  // 100000000000 cubed is 1e33, which has 34 integer digits; d32.10 holds only 22.
  EXPECT_EQ(bcdPower(&out, &huge, 3), TQERR_COMMON_OVERFLOW);
}

// The cases that warn and leave the output as the caller gave it, with the lines they log.
TEST(VolatFormulas, UnusableInputsWarnAndLeaveTheOutput) {
  // Each call returns 0 and computes nothing, so only the log tells the cases apart.
  tqtest::LogCapture log;
  FixedLocalClock clock("2026/03/02_10:30:00");
  TqTIME exp = date("2026/06/19");
  TqBCDII K = dec("-100", kD16_5), F = dec("100000", kD16_5), zeroF = dec("0", kD16_5);
  TqBCDII one = dec("1", kD16_10), zero = dec("0", kD16_10), fifty = dec("50", kD16_10);
  TqBCDII lo = dec("5", kD20_15), up = dec("200", kD20_15);
  TqBCDII out = dec("777", kD16_5);
  // The strike equals the futures price here, and e is the tenth argument, set to zero.
  EXPECT_EQ(calcVolatility(&out, &F, &exp, &F, &zero, &fifty, &zero, &one, &zero, &zero, &lo, &up),
            0u);
  EXPECT_TRUE(log.logged({"volat", "warning", "E is null; E as bcd: 0.0000000000"}));
  // A strike of -100 makes the strike-to-futures ratio negative; e is now 1, so the zero-E check
  // no longer fires.
  EXPECT_EQ(calcVolatility(&out, &K, &exp, &F, &zero, &fifty, &zero, &one, &zero, &one, &lo, &up),
            0u);
  // The two decimals print as the doubles they are.
  EXPECT_TRUE(log.logged({"strike/futprice < 0; strike -100.000000 futprice 100000.000000"}));
  // The futures price is zero while the strike stays 100000.
  EXPECT_EQ(
      calcVolatility(&out, &F, &exp, &zeroF, &zero, &fifty, &zero, &one, &zero, &one, &lo, &up),
      0u);
  EXPECT_TRUE(log.logged({" during calculation volat: futprice is 0"}));
  // calcTheorPrice takes the put flag after the expiry, then the futures price, here zero.
  EXPECT_EQ(
      calcTheorPrice(&out, &F, &exp, 0, &zeroF, &zero, &fifty, &zero, &one, &zero, &one, &lo, &up),
      0u);
  EXPECT_TRUE(log.logged({" during calculation volatPrice: kotir is 0"}));
  EXPECT_EQ(
      calcTheorPrice(&out, &K, &exp, 1, &F, &zero, &fifty, &zero, &one, &zero, &one, &lo, &up), 0u);
  EXPECT_TRUE(log.logged({" during calculation volatPrice: strike / kotir < 0"}));
  // After five warning calls the output still holds the text it started with.
  EXPECT_EQ(text(out), "777.00000");

  // A computed value is logged with its inputs.
  EXPECT_EQ(calcVolatility(&out, &F, &exp, &F, &zero, &fifty, &zero, &one, &zero, &one, &lo, &up),
            0u);
  // With K equal to F and b zero, the result equals a, which is 50.
  EXPECT_EQ(text(out), "50.00000");
  EXPECT_TRUE(log.logged({"Volat: a 50.000000, b 0.000000", "res 50.000000"}));
}

// A NaN in the strike, or in the upper bound of calcTheorPrice, gives wrong arguments before
// anything is written to the output.
TEST(VolatFormulas, AnInputThatIsNotANumberFailsTheCall) {
  FixedLocalClock clock("2026/03/02_10:30:00");
  TqTIME exp = date("2026/06/19");
  // nan is copied from F before TqBCDIISetNAN, so it keeps the d16.5 type.
  TqBCDII F = dec("100000", kD16_5), nan = F;
  TqBCDIISetNAN(&nan);
  TqBCDII one = dec("1", kD16_10), zero = dec("0", kD16_10);
  TqBCDII lo = dec("5", kD20_15), up = dec("200", kD20_15);
  TqBCDII out = dec("777", kD16_5);
  EXPECT_EQ(calcVolatility(&out, &nan, &exp, &F, &zero, &one, &zero, &one, &zero, &one, &lo, &up),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(calcTheorPrice(&out, &F, &exp, 0, &F, &zero, &one, &zero, &one, &zero, &one, &lo, &nan),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(text(out), "777.00000");
}

// A failure in the series' last part keeps what the earlier parts wrote.
TEST(VolatFormulas, ASeriesKeepsWhatItWroteBeforeAFailure) {
  FixedLocalClock clock("2026/03/02_10:30:00");
  TqTIME exp = date("2026/06/19");
  TqBCDII K = dec("100000", kD16_5), F = K, real = K, step = dec("10", kD16_5);
  TqBCDIISetNAN(&real);
  VolatCoeffs k = defaultVolatCoeffs();
  TqBCDII lo = dec("0", kD20_15), up = dec("100", kD20_15);
  TqBCDII volat = dec("0", kD16_5), limit = volat, priceReal = dec("777", kD16_5);
  // real is NaN, so only the last part fails. The volatility and the limit price are written
  // first, and priceReal keeps 777.
  EXPECT_EQ(calcSeries(&volat, &limit, &priceReal, &K, &exp, 0, &F, &real, k, &lo, &up, &step),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // The golden case price default_coeffs, not yet rounded to the step.
  EXPECT_EQ(text(volat), "50.00000");
  EXPECT_EQ(text(limit), "10884.25975");
  EXPECT_EQ(text(priceReal), "777.00000");
}

// A futures context as the margin calculator gathers it: one position of one client.
FutVmContext futuresContext() {
  // signs is 0, so bit 4 is off and the old step price 6.5 differs from the current 6.6.
  FutVmContext k;
  k.futSess.isin_id = 7;
  k.futSess.min_step.set(dec("10", kD16_5));
  k.futSess.step_price.set(dec("6.6", kD16_5));
  k.futSess.old_step_price.set(dec("6.5", kD16_5));
  k.futSess.vm_calc_type = 1;
  k.futSess.signs = 0;
  k.common.old_kotir.set(dec("100000", kD16_5));
  k.common.cur_kotir.set(dec("100350", kD16_5));
  k.common.cur_kotir_real.set(dec("100000", kD16_5));
  std::strcpy(k.vcb.curr.chars, "RUR");
  auto p = std::make_unique<Position>();
  std::strcpy(p->client_code.chars, "C1");
  p->open_qty = 3;
  p->buys_qty = 5;
  p->sells_qty = 2;
  p->net_volume_rur.set(dec("1966500", TQBCDII_TYPE(26, 2)));
  p->net_volume.set(dec("1966500", TQBCDII_TYPE(26, 5)));
  // Ownership of the position passes to the context's vector.
  k.positions.push_back(std::move(p));
  Intercl intercl;
  intercl.vm_intercl.set(dec("120.5", TQBCDII_TYPE(16, 2)));
  k.intercls.push_back(intercl);
  return k;
}

TEST(VolatFormulas, FuturesMarginTakesBothQuotesOfItsContext) {
  FutVmContext k = futuresContext();
  TqBCDII vm = dec("0", kD16_5), vmReal = dec("0", kD16_5);
  // The last argument 0 is the accepted value; 1 is rejected at the end of the test.
  ASSERT_EQ(calcFutVm(&vm, &vmReal, k, 0), 0u);
  // The golden case old_step_price has these inputs.
  EXPECT_EQ(text(vm), "2168765.50000");
  // On the real quote 100000: round2((100000 * 6.6 - 100000 * 6.5) / 10) * 3 = 3000 and
  // round2(3 * 100000 * 6.6 / 10 + 1966500) = 2164500, less 120.5.
  EXPECT_EQ(text(vmReal), "2167379.50000");
  // Bit 4 of the signs makes the old step price the current one.
  k.futSess.signs = 4 | 1;
  ASSERT_EQ(calcFutVm(&vm, &vmReal, k, 0), 0u);
  EXPECT_EQ(text(vm), "2165765.50000");
  EXPECT_EQ(calcFutVm(&vm, &vmReal, k, 1), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(VolatFormulas, OptionMarginTakesBothTheoreticalPrices) {
  OptVmContext k;
  k.optSess.isin_id = 9;
  k.optSess.old_kotir.set(dec("1200", kD16_5));
  k.optSess.step_price.set(dec("1", kD16_5));
  k.optSess.min_step.set(dec("0.5", kD16_5));
  // The futures' step price and old step price are not the option's.
  k.futSess.step_price.set(dec("6.6", kD16_5));
  // If the option margin read the futures' old step price, 999 would change the result.
  k.futSess.old_step_price.set(dec("999", kD16_5));
  k.futSess.signs = 0;
  k.theorPriceLimit.set(dec("1234.5", kD16_5));
  k.theorPrice.set(dec("1250", kD16_5));
  std::strcpy(k.vcb.curr.chars, "RUR");
  auto p = std::make_unique<Position>();
  p->open_qty = 2;
  p->buys_qty = 1;
  p->net_volume_rur.set(dec("1230", TQBCDII_TYPE(26, 2)));
  p->net_volume.set(dec("1230", TQBCDII_TYPE(26, 5)));
  k.positions.push_back(std::move(p));
  // A default intercl entry takes nothing off: 138 + 3699 is exactly 3837.
  k.intercls.emplace_back();
  TqBCDII vm = dec("0", kD16_5), vmReal = dec("0", kD16_5);
  ASSERT_EQ(calcOptVm(&vm, &vmReal, k, 0), 0u);
  // round2((1234.5 - 1200) / 0.5) * 2 = 138 and round2(1 * 1234.5 / 0.5 + 1230) = 3699.
  EXPECT_EQ(text(vm), "3837.00000");
  // round2((1250 - 1200) / 0.5) * 2 = 200 and round2(1250 / 0.5 + 1230) = 3730.
  EXPECT_EQ(text(vmReal), "3930.00000");
  EXPECT_EQ(calcOptVm(&vm, &vmReal, k, 1), TQERR_COMMON_WRONG_ARGUMENTS);
}

}  // namespace
