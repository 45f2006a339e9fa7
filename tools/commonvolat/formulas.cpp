#include "tools/commonvolat/formulas.h"

#include <cmath>
#include <cstring>

#include "platform/clock.h"

namespace volat {
namespace {

constexpr const char* kLog = "volat";
// Decimal types of the temporaries and constants below, written as d16.5 and so on in the header;
// each step's width decides where its intermediate digits are cut.
constexpr uint16_t kD16_5 = TQBCDII_TYPE(16, 5);
constexpr uint16_t kD16_10 = TQBCDII_TYPE(16, 10);
constexpr uint16_t kD26_2 = TQBCDII_TYPE(26, 2);
constexpr uint16_t kD26_5 = TQBCDII_TYPE(26, 5);
constexpr uint16_t kD32_10 = TQBCDII_TYPE(32, 10);
// Integers taken into decimals: any 32-bit value fits ten digits.
constexpr uint16_t kInt = TQBCDII_TYPE(10, 0);

// Unlike tempOf, the value is readable at once, which constants and accumulators need before their
// first write.
TqBCDII zeroOf(uint16_t type) {
  TqBCDII v;
  TqBCDIIInit(&v, type);
  TqBCDIISetZero(&v);
  return v;
}

// A temporary of the type that a step writes before any step reads it (it holds NaN until
// then, so a misuse fails instead of computing with a stale value).
TqBCDII tempOf(uint16_t type) {
  TqBCDII v;
  TqBCDIIInit(&v, type);
  return v;
}

// Lands in the ten-digit integer type, so each int32_t quantity fits exactly.
TqBCDII intOf(int64_t n) {
  TqBCDII v = zeroOf(kInt);
  TqBCDIIGetFromInt64(&v, n, 0);
  return v;
}

// A decimal step's code; the failing step ends the operation with it.
#define VOLAT_STEP(call)                     \
  do {                                       \
    TqErr stepErr_ = bcdResultToError(call); \
    if (stepErr_ != 0) return stepErr_;      \
  } while (0)

// The inputs of the smile as doubles.
struct SmileInputs {
  double K = 0, F = 0, a = 0, b = 0, c = 0, d = 0, e = 0, lower = 0, upper = 0, s = 0;
};

// Converts in the order strike, futures price, a, b, c, d, e, lower, upper, s, stopping at the
// first failure.
TqErr toDoubles(SmileInputs* in, const TqBCDII* strike, const TqBCDII* futPrice, const TqBCDII* s,
                const TqBCDII* a, const TqBCDII* b, const TqBCDII* c, const TqBCDII* d,
                const TqBCDII* e, const TqBCDII* lower, const TqBCDII* upper) {
  VOLAT_STEP(TqBCDII2Double(&in->K, strike));
  VOLAT_STEP(TqBCDII2Double(&in->F, futPrice));
  VOLAT_STEP(TqBCDII2Double(&in->a, a));
  VOLAT_STEP(TqBCDII2Double(&in->b, b));
  VOLAT_STEP(TqBCDII2Double(&in->c, c));
  VOLAT_STEP(TqBCDII2Double(&in->d, d));
  VOLAT_STEP(TqBCDII2Double(&in->e, e));
  VOLAT_STEP(TqBCDII2Double(&in->lower, lower));
  VOLAT_STEP(TqBCDII2Double(&in->upper, upper));
  VOLAT_STEP(TqBCDII2Double(&in->s, s));
  return 0;
}

// The smile at year fraction T, clamped: the upper bound first, then the lower one.
double smile(const SmileInputs& in, double T) {
  // Moneyness scaled by time. With K equal to F and s 0, x is 0 and the smile reduces to a,
  // because the b term and the atan term both vanish. T must not be 0, which is why yearFraction
  // never returns it.
  double x = std::log(in.K / in.F) / std::sqrt(T) - in.s;
  double sigma = in.a + in.b * (1 - std::exp(-in.c * x * x)) + in.d * std::atan(in.e * x) / in.e;
  // Because the lower clamp runs second, it wins when the bounds cross: with lower 30, upper 20
  // and a raw 25, the upper bound gives 20 and then the lower bound gives 30.
  if (in.upper < sigma) sigma = in.upper;
  if (in.lower > sigma) sigma = in.lower;
  return sigma;
}

// Starts from a zero of the requested type and then parses text into that type.
TqBCDII fromText(uint16_t type, const char* text) {
  TqBCDII v = zeroOf(type);
  TqBCDIIGetFromStr(&v, text);
  return v;
}

// The open or trade part's common shape: round2(qty * price * P / minStep - M) into out.
TqErr tradePart(TqBCDII* out, const TqBCDII* qty, const TqBCDII* price, const TqBCDII* P,
                const TqBCDII* minStep, const TqBCDII* M) {
  // out is overwritten by the first product and read back on every later step, so it must not
  // share memory with P, minStep or M. Example: qty 2, price 105, P 10, minStep 1, M 2080 gives
  // 2100 - 2080 = 20.
  VOLAT_STEP(TqBCDIIMul(out, qty, price));
  VOLAT_STEP(TqBCDIIMul(out, out, P));
  VOLAT_STEP(TqBCDIIDiv(out, out, minStep));
  VOLAT_STEP(TqBCDIISub(out, out, M));
  VOLAT_STEP(TqBCDIIRound(out, 2, TQBCDII_ROUND_HALF_UP));
  return 0;
}

}  // namespace

TqErr bcdResultToError(uint32_t flags) {
  // Zero, negative and inexact only describe a valid result. A status made only of these bits,
  // such as INEXACT|NEGATIVE, maps to 0.
  if ((flags & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE | TQBCDII_INEXACT)) == 0) return 0;
  // The checks run in priority order, so a status with both overflow and NaN reports overflow.
  if (flags & TQBCDII_FAILED) return TQERR_COMMON_OVERFLOW;
  if (flags & TQBCDII_NAN) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (flags & TQBCDII_INVALID) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TQERR_COMMON_INTERNAL_ERROR;
}

double normalCdf(double x) {
  if (x > 10) return 1;
  if (x < -10) return 0;
  // q is the upper tail for |x|, and the sign picks the side. At x 0, t is 1 and the bracket sums
  // to 1.2533137, so q is 0.3989423 × 1.2533137 ≈ 0.5.
  double t = 1 / (1 + 0.2316419 * std::fabs(x));
  double z = 0.3989423 * std::exp(-x * x / 2);
  double q =
      z * t * (0.3193815 + t * (-0.3565638 + t * (1.781478 + t * (-1.821256 + t * 1.330274))));
  return x > 0 ? 1 - q : q;
}

double yearFraction(const TqTIME& expiryDate) {
  // A leap second (tm_sec 60) is clamped to 59 below, so the TqTIME field stays in range.
  struct tm local = platform::localWallTime();
  TqTIME now = {};
  now.year = static_cast<uint16_t>(local.tm_year + 1900);
  now.month = static_cast<uint8_t>(local.tm_mon + 1);
  now.day = static_cast<uint8_t>(local.tm_mday);
  now.hour = static_cast<uint8_t>(local.tm_hour);
  now.minute = static_cast<uint8_t>(local.tm_min);
  now.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);

  // The year is measured from Jan 1 00:00:00 to Dec 31 23:59:59, the last second rather than the
  // next year's start, so its length is one second short of a whole year.
  TqTIME yearStart = {};
  yearStart.year = now.year;
  yearStart.month = 1;
  yearStart.day = 1;
  TqTIME yearEnd = yearStart;
  yearEnd.month = 12;
  yearEnd.day = 31;
  yearEnd.hour = 23;
  yearEnd.minute = 59;
  yearEnd.second = 59;
  double yearLength = TqTimeDiffEx(&yearEnd, &yearStart, TQTIME_UNIT_SECOND);

  TqTIME expiry = {};
  expiry.year = expiryDate.year;
  expiry.month = expiryDate.month;
  expiry.day = expiryDate.day;
  // The minute and second stay 0 from the zero initialiser, so the expiry instant is 19:00:00
  // local.
  expiry.hour = 19;
  // Example: at 18:00 on the expiry day this is 3600, and T is 3600 / 31535999 ≈ 1.14e-4.
  int32_t seconds = TqTimeDiffEx(&expiry, &now, TQTIME_UNIT_SECOND);
  // Due now (19:00:00 sharp) counts like a past expiry: a zero T would divide the smile by
  // zero and publish a NaN.
  double until = seconds > 0 ? static_cast<double>(seconds) : 0.01;
  return until / yearLength;
}

// With b and d at 0, the smile is 50 for every strike. c and e are 1 so that the division by e in
// smile stays defined.
VolatCoeffs defaultVolatCoeffs() {
  VolatCoeffs k;
  k.s = fromText(kD16_10, "0");
  k.a = fromText(kD16_10, "50");
  k.b = fromText(kD16_10, "0");
  k.c = fromText(kD16_10, "1");
  k.d = fromText(kD16_10, "0");
  k.e = fromText(kD16_10, "1");
  return k;
}

// The braces fill s, a, b, c, d, e in the struct's field order, so the order here must follow
// VolatCoeffs.
VolatCoeffs volatCoeffsOf(const VolatCoeffRec& rec) {
  return VolatCoeffs{rec.s.get(), rec.a.get(), rec.b.get(), rec.c.get(), rec.d.get(), rec.e.get()};
}

namespace {

// The volatility from converted inputs at year fraction T (steps after the conversion).
TqErr volatilityOf(TqBCDII* volat, const SmileInputs& in, const TqBCDII* e, double T) {
  // This is checked first because smile divides by e. A warning returns 0 with volat untouched, so
  // calcSeries goes on to the prices.
  if (in.e == 0.0) {
    TQLOG_GATED(TqLogWarningEx, kLog, " volat coeff (as double) E is null; E as bcd: %B", e);
    return 0;
  }
  if (in.F == 0.0) {
    TQLOG_GATED(TqLogWarningEx, kLog, " during calculation volat: futprice is 0");
    return 0;
  }
  // A negative ratio would give log of a negative number, which is NaN.
  if (in.K / in.F < 0) {
    TQLOG_GATED(TqLogWarningEx, kLog,
                "Err during calculation volat: strike/futprice < 0; strike %f futprice %f", in.K,
                in.F);
    return 0;
  }
  double sigma = smile(in, T);
  TQLOG_GATED(TqLogInfoEx, kLog,
              "Volat: a %f, b %f, c %f, d %f,e %f strike %f, futprice %f daysRate %f; res %f", in.a,
              in.b, in.c, in.d, in.e, in.K, in.F, T, sigma);
  // sigma is converted into the destination's own type, and only the conversion status can fail
  // here.
  return bcdResultToError(TqBCDIIGetFromDouble(volat, sigma));
}

// The theoretical price from converted inputs at year fraction T.
TqErr theorPriceOf(TqBCDII* price, const SmileInputs& in, int put, double T) {
  if (in.F == 0.0) {
    TQLOG_GATED(TqLogWarningEx, kLog, " during calculation volatPrice: kotir is 0");
    return 0;
  }
  if (in.K / in.F < 0) {
    TQLOG_GATED(TqLogWarningEx, kLog, " during calculation volatPrice: strike / kotir < 0");
    return 0;
  }
  // The smile is in percent, so a smile of 25 becomes S 0.25.
  double S = smile(in, T) / 100;
  double result;
  // Intrinsic value is the limit as volatility goes to zero. Example: F 110 and K 100 give a call
  // of 10 and a put of 0.
  if (S == 0) {
    if (put == 0)
      result = in.F - in.K > 0 ? in.F - in.K : 0;
    else if (put == 1)
      result = in.K - in.F > 0 ? in.K - in.F : 0;
    else
      result = 0;
  } else {
    // This is Black's formula without discounting. With F equal to K, S 0.2 and T 1, d1 is 0.1 and
    // d2 is -0.1, so the call is F × (N(0.1) - N(-0.1)) ≈ 0.0797 F.
    double d1 = (std::log(in.F / in.K) + S * S * T / 2) / (S * std::sqrt(T));
    double d2 = d1 - S * std::sqrt(T);
    double call = in.F * normalCdf(d1) - in.K * normalCdf(d2);
    // Any put value other than 0 takes parity here, unlike the zero-volatility branch, which gives
    // 0 for values other than 0 and 1.
    result = put == 0 ? call : call + in.K - in.F;
  }
  TQLOG_GATED(TqLogInfoEx, kLog,
              "volatPrice %f, put %d T %f strike %f kotir %f a %f b %f c %f d %f e %f S %f", result,
              put, T, in.K, in.F, in.a, in.b, in.c, in.d, in.e, S);
  return bcdResultToError(TqBCDIIGetFromDouble(price, result));
}

}  // namespace

TqErr calcVolatility(TqBCDII* volat, const TqBCDII* strike, const TqTIME* expiryDate,
                     const TqBCDII* futPrice, const TqBCDII* s, const TqBCDII* a, const TqBCDII* b,
                     const TqBCDII* c, const TqBCDII* d, const TqBCDII* e, const TqBCDII* lower,
                     const TqBCDII* upper) {
  SmileInputs in;
  TqErr err = toDoubles(&in, strike, futPrice, s, a, b, c, d, e, lower, upper);
  if (err != 0) return err;
  // A zero e ends the call before the clock is read.
  return volatilityOf(volat, in, e, in.e == 0.0 ? 0 : yearFraction(*expiryDate));
}

// The clock is read on each call, so two separate calls can see different T.
TqErr calcTheorPrice(TqBCDII* price, const TqBCDII* strike, const TqTIME* expiryDate, int put,
                     const TqBCDII* futPrice, const TqBCDII* s, const TqBCDII* a, const TqBCDII* b,
                     const TqBCDII* c, const TqBCDII* d, const TqBCDII* e, const TqBCDII* lower,
                     const TqBCDII* upper) {
  SmileInputs in;
  TqErr err = toDoubles(&in, strike, futPrice, s, a, b, c, d, e, lower, upper);
  if (err != 0) return err;
  return theorPriceOf(price, in, put, yearFraction(*expiryDate));
}

TqErr calcSeries(TqBCDII* volat, TqBCDII* priceLimit, TqBCDII* priceReal, const TqBCDII* strike,
                 const TqTIME* expiryDate, int put, const TqBCDII* futPrice,
                 const TqBCDII* futPriceReal, const VolatCoeffs& k, const TqBCDII* lower,
                 const TqBCDII* upper, const TqBCDII* minStep) {
  // The three calculations share the inputs but the real quote, and the moment.
  SmileInputs in;
  TqErr err = toDoubles(&in, strike, futPrice, &k.s, &k.a, &k.b, &k.c, &k.d, &k.e, lower, upper);
  if (err != 0) return err;
  double T = yearFraction(*expiryDate);
  if ((err = volatilityOf(volat, in, &k.e, T)) != 0) return err;
  if ((err = theorPriceOf(priceLimit, in, put, T)) != 0) return err;
  // Only F differs between the two price runs; the strike, coefficients, bounds and T are shared.
  SmileInputs real = in;
  // A failure here leaves volat and priceLimit already written.
  VOLAT_STEP(TqBCDII2Double(&real.F, futPriceReal));
  if ((err = theorPriceOf(priceReal, real, put, T)) != 0) return err;
  // Both prices are rounded in place; roundToStep allows result to be value.
  if ((err = roundToStep(priceLimit, priceLimit, minStep)) != 0) return err;
  return roundToStep(priceReal, priceReal, minStep);
}

// Truncates value/step toward zero, multiplies back, and rounds up when twice the remainder
// reaches the step. Example with step 0.05: 12.37 leaves r 0.02, so 2r is 0.04 and the result
// stays 12.35; 12.375 leaves r 0.025, so 2r is 0.05 and the result goes up to 12.40.
TqErr roundToStep(TqBCDII* result, const TqBCDII* value, const TqBCDII* step) {
  TqBCDII q = tempOf(kD16_5);
  TqBCDII r = tempOf(kD16_5);
  VOLAT_STEP(TqBCDIIDiv(&q, value, step));
  VOLAT_STEP(TqBCDIIRound(&q, 0, TQBCDII_ROUND_DOWN));
  VOLAT_STEP(TqBCDIIMul(&q, &q, step));
  VOLAT_STEP(TqBCDIISub(&r, value, &q));
  VOLAT_STEP(TqBCDIIAdd(&r, &r, &r));  // twice the remainder
  // For a negative value the remainder is negative, so up stays false: -12.37 gives -12.35.
  bool up = TqBCDIICmp(&r, step) >= 0;
  TqBCDII stepCopy = *step;  // result may be the step's memory as well as the value's
  // A d16.5 result can take q directly, and so can skip the recomputation.
  if (TqBCDIIGetType(result) == kD16_5) {
    // The quotient in the result's type is the one just taken: the same steps in the same
    // type give the same digits.
    VOLAT_STEP(up ? TqBCDIIAdd(result, &q, &stepCopy) : TqBCDIICopy(result, &q));
    return 0;
  }
  // Other types repeat the truncation in the result's own precision. value is not read after this
  // line, so result may alias it.
  VOLAT_STEP(TqBCDIIDiv(result, value, &stepCopy));
  VOLAT_STEP(TqBCDIIRound(result, 0, TQBCDII_ROUND_DOWN));
  VOLAT_STEP(TqBCDIIMul(result, result, &stepCopy));
  if (up) VOLAT_STEP(TqBCDIIAdd(result, result, &stepCopy));
  return 0;
}

// Follows the chain option session row, futures session, base instrument, futures common row and
// then coefficients. Each missing link warns and returns 0, and each read error returns its code.
TqErr getVolatAndPrices(CMarketData* md, TqBCDII* volat, TqBCDII* priceLimit, TqBCDII* priceReal,
                        bool* found, int32_t isin_id, int32_t sess_id) {
  *found = false;
  bool have = false;
  OptSessContents option;
  TqErr err = md->findOptSessContents(isin_id, sess_id, &option, &have);
  if (err != 0) return err;
  if (!have) {
    TQLOG_GATED(TqLogWarningEx, kLog, "No optsesscontents with isin %d sessid %d", isin_id,
                sess_id);
    return 0;
  }
  int32_t futSess = 0;
  if ((err = md->findSessionByOptSess(sess_id, &futSess, &have)) != 0) return err;
  if (!have) {
    TQLOG_GATED(TqLogWarningEx, kLog, "No session with opt sess_id %d", sess_id);
    return 0;
  }
  FutInstrument instrument;
  if ((err = md->findFutInstrument(option.base_isin_id, &instrument, &have)) != 0) return err;
  if (!have) {
    TQLOG_GATED(TqLogWarningEx, kLog, "No base futinstrument with isin %d", option.base_isin_id);
    return 0;
  }
  FutCommonRec common;
  if ((err = md->findFutCommon(option.fut_isin_id, futSess, &common, &have)) != 0) return err;
  if (!have) {
    TQLOG_GATED(TqLogWarningEx, kLog, "No fut common tbl with sess_id %d and isin %d", futSess,
                option.fut_isin_id);
    return 0;
  }
  VolatCoeffRec coeffRec;
  if ((err = md->findVolatCoeff(option.base_isin_id, &coeffRec, &have)) != 0) return err;
  VolatCoeffs k;
  TqBCDII zero = zeroOf(kD16_10);
  TqBCDII e = coeffRec.e.get();
  // A missing row or a zero e falls back to the flat defaults instead of leaving the volatility
  // unset.
  if (!have || TqBCDIICmp(&e, &zero) == 0) {
    TQLOG_GATED(TqLogInfoEx, kLog, " No volatcoeff isin  %d or E is null.Use Default volatcoeffs",
                option.base_isin_id);
    k = defaultVolatCoeffs();
  } else {
    k = volatCoeffsOf(coeffRec);
  }

  // The fields' get() gives values, and these locals give calcSeries the addresses it takes.
  TqBCDII strike = option.strike.get(), minStep = option.min_step.get();
  TqBCDII curKotir = common.cur_kotir.get(), curKotirReal = common.cur_kotir_real.get();
  TqBCDII lower = instrument.volat_min.get(), upper = instrument.volat_max.get();
  // The option's d_exec_end serves as the expiry. cur_kotir feeds the limit price and
  // cur_kotir_real the real price.
  if ((err = calcSeries(volat, priceLimit, priceReal, &strike, &option.d_exec_end, option.put,
                        &curKotir, &curKotirReal, k, &lower, &upper, &minStep)) != 0)
    return err;
  // The trace runs only after a successful calculation.
  TQLOG_GATED0(TqLogInfoEx, "TEST_VOLAT",
               "isin %d sess_id %d strike %B d_exp %t put %d fut_isin %d base_isin %d fut_sess_id "
               "%d currentkotir %B",
               isin_id, sess_id, &strike, &option.d_exec_end, static_cast<int>(option.put),
               option.fut_isin_id, option.base_isin_id, futSess, &curKotir);
  *found = true;
  return 0;
}

// Example: a rate of 7.3 gives 7.3 / 36500 = 0.0002, and the result is 1.0002. The work is done in
// t and then copied, so result takes its own type and may alias rate.
TqErr onePlusDailyRate(TqBCDII* result, const TqBCDII* rate) {
  // These function-local statics are built on the first call only.
  static const TqBCDII kDays = intOf(36500), kOne = intOf(1);
  TqBCDII t = zeroOf(kD32_10);
  VOLAT_STEP(TqBCDIIDiv(&t, rate, &kDays));
  VOLAT_STEP(TqBCDIIAdd(&t, &t, &kOne));
  VOLAT_STEP(TqBCDIICopy(result, &t));
  return 0;
}

// Uses repeated multiplication, so the cost grows with n, and each product is cut to ten fraction
// digits. Example: 1.0002 with n 2 gives 1.00040004.
TqErr bcdPower(TqBCDII* result, const TqBCDII* base, int32_t n) {
  static const TqBCDII kOne = intOf(1);
  TqBCDII t = zeroOf(kD32_10);
  TqBCDII b = *base;  // result may be the base's memory
  VOLAT_STEP(TqBCDIICopy(&t, &kOne));
  for (int32_t i = 0; i < n; ++i) VOLAT_STEP(TqBCDIIMul(&t, &t, &b));
  VOLAT_STEP(TqBCDIICopy(result, &t));
  return 0;
}

// Example: a quote of 7.3 over 2 days gives 1000000 / 1.00040004 ≈ 999600.08.
TqErr priceFromPercentQuote(TqBCDII* result, const TqTIME* expiryDate, const TqTIME* fromDate,
                            const TqBCDII* quote) {
  int32_t days = TqTimeDiffEx(expiryDate, fromDate, TQTIME_UNIT_DAY);
  // Zero days is allowed and gives one million exactly.
  if (days < 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog, " F0: date > dateExec");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  TqBCDII daily = zeroOf(kD32_10), power = zeroOf(kD32_10);
  static const TqBCDII kMillion = intOf(1000000);
  TqErr err = onePlusDailyRate(&daily, quote);
  if (err != 0) return err;
  if ((err = bcdPower(&power, &daily, days)) != 0) return err;
  VOLAT_STEP(TqBCDIIDiv(result, &kMillion, &power));
  return 0;
}

TqErr calcVariationMargin(TqBCDII* vm, int calcType, int isPercent, const TqBCDII* percentRate,
                          const TqTIME* expiryDate, const TqBCDII* oldPrice,
                          const TqBCDII* curPrice, const TqBCDII* oldStepPrice,
                          const TqBCDII* stepPrice, const TqBCDII* minStep, int32_t openQty,
                          int32_t buysQty, int32_t sellsQty, const TqBCDII* netVolumeRur,
                          const TqTIME* lastClearDate, const TqTIME* lastOpenDay,
                          const TqBCDII* vmIntercl, int signsBit4, const char* curr,
                          const TqBCDII* usdRate, const TqBCDII* minStepCurr,
                          const TqBCDII* stepPriceCurr, const TqBCDII* netVolume) {
  // P holds the step price in effect, and M and W hold the negated net volumes. O is the step
  // price applied to the old price. C and A hold the open-position part, B and G the traded part.
  TqBCDII P = tempOf(kD16_5), M = tempOf(kD26_2), W = tempOf(kD26_5), O = tempOf(kD32_10);
  TqBCDII A = tempOf(kD32_10), B = tempOf(kD32_10), C = tempOf(kD32_10), D = tempOf(kD32_10),
          G = tempOf(kD32_10);
  static const TqBCDII kMinusOne = intOf(-1);
  TqBCDII open = intOf(openQty);
  // The quantities' difference is a 32-bit integer (wrapping as the exchange's own does).
  TqBCDII traded =
      intOf(static_cast<int32_t>(static_cast<uint32_t>(buysQty) - static_cast<uint32_t>(sellsQty)));
  TqErr err;

  // The sign is flipped because tradePart and the percent branch subtract M.
  VOLAT_STEP(TqBCDIIMul(&M, netVolumeRur, &kMinusOne));
  VOLAT_STEP(TqBCDIIMul(&W, netVolume, &kMinusOne));
  VOLAT_STEP(TqBCDIICopy(&P, stepPrice));
  if (isPercent == 0) {
    // A null curr skips the currency conversion.
    if (curr && std::strcmp(curr, "USR") == 0) {
      // A contract priced in dollars: the step price by the rate, and the volume by the steps.
      VOLAT_STEP(TqBCDIIMul(&P, usdRate, stepPriceCurr));
      if ((err = roundToStep(&P, &P, minStepCurr)) != 0) return err;
      VOLAT_STEP(TqBCDIIDiv(&M, &W, minStep));
      VOLAT_STEP(TqBCDIIMul(&M, &M, &P));
    }
    // The old step price applies only for calcType 1 with the signs bit clear; otherwise both
    // prices use P.
    VOLAT_STEP(TqBCDIICopy(&O, calcType == 1 && signsBit4 == 0 ? oldStepPrice : &P));
    // Example: open 3, old 100, cur 105, P and O both 10, minStep 1 gives (1050 - 1000) / 1 = 50
    // per contract, which becomes 150 after the multiply.
    VOLAT_STEP(TqBCDIIMul(&C, curPrice, &P));
    VOLAT_STEP(TqBCDIIMul(&D, oldPrice, &O));
    VOLAT_STEP(TqBCDIISub(&C, &C, &D));
    VOLAT_STEP(TqBCDIIDiv(&C, &C, minStep));
    VOLAT_STEP(TqBCDIIRound(&C, 2, TQBCDII_ROUND_HALF_UP));
    VOLAT_STEP(TqBCDIIMul(&C, &C, &open));
    if ((err = tradePart(&B, &traded, curPrice, &P, minStep, &M)) != 0) return err;
    VOLAT_STEP(TqBCDIIAdd(vm, &B, &C));
  } else if (isPercent == 1) {
    // The old quote is priced from the last clearing date and carried one day at percentRate. The
    // current quote is priced from the last open day. No step price enters this branch.
    if ((err = priceFromPercentQuote(&A, expiryDate, lastClearDate, oldPrice)) != 0) return err;
    if ((err = onePlusDailyRate(&D, percentRate)) != 0) return err;
    VOLAT_STEP(TqBCDIIMul(&A, &A, &D));
    if ((err = priceFromPercentQuote(&B, expiryDate, lastOpenDay, curPrice)) != 0) return err;
    VOLAT_STEP(TqBCDIISub(&C, &A, &B));
    VOLAT_STEP(TqBCDIIRound(&C, 2, TQBCDII_ROUND_HALF_UP));
    VOLAT_STEP(TqBCDIIMul(&C, &C, &open));
    VOLAT_STEP(TqBCDIIMul(&G, &traded, &B));
    // The traded part is M - traded × B, rounded on its own before the sum.
    VOLAT_STEP(TqBCDIISub(&G, &M, &G));
    VOLAT_STEP(TqBCDIIRound(&G, 2, TQBCDII_ROUND_HALF_UP));
    VOLAT_STEP(TqBCDIIAdd(vm, &C, &G));
  } else {
    // The month distance: the runtime has no month unit and answers 0, so only the distance
    // below one month is defined; the percentRate field stands in the place of the old price.
    int32_t months = TqTimeDiffEx(expiryDate, lastOpenDay, TQTIME_UNIT_MONTH);
    if (months >= 1) return TQERR_COMMON_NOT_IMPLEMENTED;
    // Here percentRate takes the old price's place in the same step formula as the ordinary
    // branch.
    VOLAT_STEP(TqBCDIIMul(&A, percentRate, &P));
    VOLAT_STEP(TqBCDIIMul(&D, curPrice, &P));
    VOLAT_STEP(TqBCDIISub(&A, &A, &D));
    VOLAT_STEP(TqBCDIIDiv(&A, &A, minStep));
    VOLAT_STEP(TqBCDIIRound(&A, 2, TQBCDII_ROUND_HALF_UP));
    VOLAT_STEP(TqBCDIIMul(&A, &A, &open));
    if ((err = tradePart(&B, &traded, curPrice, &P, minStep, &M)) != 0) return err;
    VOLAT_STEP(TqBCDIIAdd(vm, &A, &B));
  }
  // The intercl margin is subtracted in every mode. Example: 170 with an intercl of 50 gives 120.
  VOLAT_STEP(TqBCDIISub(vm, vm, vmIntercl));
  return 0;
}

TqErr calcFutVm(TqBCDII* vm, TqBCDII* vmReal, const FutVmContext& k, size_t i) {
  // Both lists are indexed by i, so each must reach it, and the position slot must be non-null.
  if (i >= k.positions.size() || i >= k.intercls.size() || !k.positions[i])
    return TQERR_COMMON_WRONG_ARGUMENTS;
  const Position& pos = *k.positions[i];
  const FutSessContents& fs = k.futSess;
  // Copies the stored fields into locals so their addresses can be passed down.
  TqBCDII percentRate = fs.percent_rate.get(), oldKotir = k.common.old_kotir.get(),
          curKotir = k.common.cur_kotir.get(), curKotirReal = k.common.cur_kotir_real.get(),
          oldStepPrice = fs.old_step_price.get(), stepPrice = fs.step_price.get(),
          minStep = fs.min_step.get(), netVolumeRur = pos.net_volume_rur.get(),
          netVolume = pos.net_volume.get(), intercl = k.intercls[i].vm_intercl.get(),
          rate = k.usd.rate.get(), minStepCurr = fs.min_step_curr.get(),
          stepPriceCurr = fs.step_price_curr.get();
  TQLOG_GATED0(TqLogInfoEx, "TEST",
               " VM. Calc FVM.  isin %d code %s typecalcvm %d ispercent %d percentrate %B kotir %B "
               "curkotir %B oldstepprice %B stepprice %B minstep %B openq %d buyq %d sellq %d "
               "Volume %B last_clear %t last_open %t currvarmarg %B status %d curr   %s  "
               "minstep_cur %B steprice_cur %B rate %B",
               fs.isin_id, pos.client_code.c_str(), static_cast<int>(fs.vm_calc_type),
               static_cast<int>(fs.is_percent), &percentRate, &oldKotir, &curKotir, &oldStepPrice,
               &stepPrice, &minStep, pos.open_qty, pos.buys_qty, pos.sells_qty, &netVolumeRur,
               &k.tsCons.date_last_clear, &k.tsCons.date_last_open_day, &intercl, fs.signs,
               k.vcb.curr.c_str(), &minStepCurr, &stepPriceCurr, &rate);
  // Pass j 0 uses the limit quote into *vm, and pass j 1 uses the real quote into *vmReal. A
  // failure in the first pass leaves *vmReal untouched.
  const TqBCDII* kotirs[2] = {&curKotir, &curKotirReal};
  TqBCDII* outs[2] = {vm, vmReal};
  for (int j = 0; j < 2; ++j) {
    TqErr err = calcVariationMargin(
        outs[j], fs.vm_calc_type, fs.is_percent, &percentRate, &fs.d_exp, &oldKotir, kotirs[j],
        &oldStepPrice, &stepPrice, &minStep, pos.open_qty, pos.buys_qty, pos.sells_qty,
        &netVolumeRur, &k.tsCons.date_last_clear, &k.tsCons.date_last_open_day, &intercl,
        fs.signs & 4, k.vcb.curr.c_str(), &rate, &minStepCurr, &stepPriceCurr, &netVolume);
    if (err != 0) return err;
  }
  return 0;
}

TqErr calcOptVm(TqBCDII* vm, TqBCDII* vmReal, const OptVmContext& k, size_t i) {
  if (i >= k.positions.size() || i >= k.intercls.size() || !k.positions[i])
    return TQERR_COMMON_WRONG_ARGUMENTS;
  const Position& pos = *k.positions[i];
  const OptSessContents& os = k.optSess;
  const FutSessContents& fs = k.futSess;
  // This zero fills the percentRate and oldStepPrice slots. With calcType 2 and isPercent 0, the
  // ordinary branch takes O from P, so neither slot is read.
  TqBCDII zero = zeroOf(kD16_5);
  TqBCDII oldKotir = os.old_kotir.get(), theorLimit = k.theorPriceLimit.get(),
          theor = k.theorPrice.get(), stepPrice = os.step_price.get(), minStep = os.min_step.get(),
          netVolumeRur = pos.net_volume_rur.get(), netVolume = pos.net_volume.get(),
          intercl = k.intercls[i].vm_intercl.get(), rate = k.usd.rate.get(),
          minStepCurr = fs.min_step_curr.get(), stepPriceCurr = fs.step_price_curr.get();
  TQLOG_GATED0(
      TqLogInfoEx, "TEST",
      " VM. Calc OVM.  isin %d code %s theorprice %B   stepprice %B minstep %B openQty %d "
      "BuyQty %d SellQty %d Volume %B last_clear %t last_open %t currvarmarg %B status %d  "
      "curr   %s  minstep_cur %B steprice_cur %Brate %B",
      os.isin_id, pos.client_code.c_str(), &theorLimit, &stepPrice, &minStep, pos.open_qty,
      pos.buys_qty, pos.sells_qty, &netVolumeRur, &k.tsCons.date_last_clear,
      &k.tsCons.date_last_open_day, &intercl, fs.signs, k.vcb.curr.c_str(), &minStepCurr,
      &stepPriceCurr, &rate);
  // The two theoretical prices take the place of the futures quotes, with the limit price into
  // *vm.
  const TqBCDII* prices[2] = {&theorLimit, &theor};
  TqBCDII* outs[2] = {vm, vmReal};
  for (int j = 0; j < 2; ++j) {
    TqErr err = calcVariationMargin(
        outs[j], 2, 0, &zero, &os.d_exec_end, &oldKotir, prices[j], &zero, &stepPrice, &minStep,
        pos.open_qty, pos.buys_qty, pos.sells_qty, &netVolumeRur, &k.tsCons.date_last_clear,
        &k.tsCons.date_last_open_day, &intercl, fs.signs & 4, k.vcb.curr.c_str(), &rate,
        &minStepCurr, &stepPriceCurr, &netVolume);
    if (err != 0) return err;
  }
  return 0;
}

}  // namespace volat
