// The arithmetic of the volatility calculator: the volatility smile of an option, its
// theoretical price by the undiscounted lognormal formula on the futures quote, the rounding
// of a price to its step, the volatility and both theoretical prices of one option series
// assembled from the market data, and the variation margin of one client position.
//
// The smile and the price are computed in doubles from TqBCDII inputs and written back as
// TqBCDII in the destination's own type; the variation margin is computed in TqBCDII decimal
// arithmetic with the roundings written out below. Every decimal operation's status goes
// through bcdResultToError, and the first failing step ends the operation with its code
// (outputs written before stay as written).
//
// The current time comes from the platform clock (platform::localWallTime), so a test fixes
// it with a clock source. Log category "volat"; the per-calculation traces go to "TEST_VOLAT"
// and "TEST" and are off until switched on. Single thread: the calculator's main loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"
#include "tools/commonvolat/market_data.h"

namespace volat {

// Status flags of a decimal operation to a code: none or only zero, negative and digits
// dropped 0; overflow (bit 1) COMMON:OVERFLOW; not a number (bit 128) or invalid (bit 32)
// COMMON:WRONG_ARGUMENTS; anything else COMMON:INTERNAL_ERROR.
TqErr bcdResultToError(uint32_t flags);

// The standard normal distribution function (Abramowitz and Stegun 26.2.17): 1 above 10,
// 0 below -10.
double normalCdf(double x);

// The year fraction from now to 19:00:00 of the expiry's day (its own time of day ignored),
// over the length in seconds of the current year (31,535,999 or 31,622,399). An expiry that
// is due or past counts as 0.01 seconds away.
double yearFraction(const TqTIME& expiryDate);

// The smile coefficients of one base futures; the default set is a flat smile of 50.
struct VolatCoeffs {
  TqBCDII s, a, b, c, d, e;
};
VolatCoeffs defaultVolatCoeffs();
VolatCoeffs volatCoeffsOf(const VolatCoeffRec& rec);

// The clamped smile value in percent (the upper bound applied first). A zero e, a zero futures
// price or a negative strike to futures ratio only warn: 0, *volat unchanged.
TqErr calcVolatility(TqBCDII* volat, const TqBCDII* strike, const TqTIME* expiryDate,
                     const TqBCDII* futPrice, const TqBCDII* s, const TqBCDII* a, const TqBCDII* b,
                     const TqBCDII* c, const TqBCDII* d, const TqBCDII* e, const TqBCDII* lower,
                     const TqBCDII* upper);
// The theoretical price: call for put 0, the call plus strike minus futures price otherwise
// (a zero volatility gives the intrinsic value, 0 for put values other than 0 and 1). A zero
// futures price or a negative ratio only warn: 0, *price unchanged.
TqErr calcTheorPrice(TqBCDII* price, const TqBCDII* strike, const TqTIME* expiryDate, int put,
                     const TqBCDII* futPrice, const TqBCDII* s, const TqBCDII* a, const TqBCDII* b,
                     const TqBCDII* c, const TqBCDII* d, const TqBCDII* e, const TqBCDII* lower,
                     const TqBCDII* upper);
// value rounded half up to a multiple of step, in the result's type; a negative value moves
// toward zero to the grid. A zero step: COMMON:OVERFLOW.
TqErr roundToStep(TqBCDII* result, const TqBCDII* value, const TqBCDII* step);

// The volatility and both theoretical prices of a series (on the futures price and on the
// real quote), each price rounded to the step: calcVolatility and calcTheorPrice twice, then
// roundToStep twice, on one conversion of the shared inputs and one reading of the clock. The
// first failure ends it (outputs written before stay as written).
TqErr calcSeries(TqBCDII* volat, TqBCDII* priceLimit, TqBCDII* priceReal, const TqBCDII* strike,
                 const TqTIME* expiryDate, int put, const TqBCDII* futPrice,
                 const TqBCDII* futPriceReal, const VolatCoeffs& k, const TqBCDII* lower,
                 const TqBCDII* upper, const TqBCDII* minStep);

// Volatility and both theoretical prices (limit and real quote) of the option series, each
// price rounded to the option's step. The caller starts the outputs at zero d16.5. Missing
// market data warns and gives *found 0 with 0; a failing read returns its code.
TqErr getVolatAndPrices(CMarketData* md, TqBCDII* volat, TqBCDII* priceLimit, TqBCDII* priceReal,
                        bool* found, int32_t isin_id, int32_t sess_id);

// rate / 36500 + 1 (a daily rate of an annual percent rate).
TqErr onePlusDailyRate(TqBCDII* result, const TqBCDII* rate);
// base multiplied n times into 1 (1 for n below 1), each product in d32.10.
TqErr bcdPower(TqBCDII* result, const TqBCDII* base, int32_t n);
// One million discounted at the quote (an annual percent rate compounded daily) over the days
// from fromDate to expiryDate; an expiry before fromDate is COMMON:INTERNAL_ERROR.
TqErr priceFromPercentQuote(TqBCDII* result, const TqTIME* expiryDate, const TqTIME* fromDate,
                            const TqBCDII* quote);

// The variation margin of one position. isPercent 0: ordinary contracts and every option
// ("USR" contracts with the step price converted by the rate); 1: contracts quoted as a
// percent rate; any other value: the month-distance mode, of which only the distance below one
// month is defined.
TqErr calcVariationMargin(TqBCDII* vm, int calcType, int isPercent, const TqBCDII* percentRate,
                          const TqTIME* expiryDate, const TqBCDII* oldPrice,
                          const TqBCDII* curPrice, const TqBCDII* oldStepPrice,
                          const TqBCDII* stepPrice, const TqBCDII* minStep, int32_t openQty,
                          int32_t buysQty, int32_t sellsQty, const TqBCDII* netVolumeRur,
                          const TqTIME* lastClearDate, const TqTIME* lastOpenDay,
                          const TqBCDII* vmIntercl, int signsBit4, const char* curr,
                          const TqBCDII* usdRate, const TqBCDII* minStepCurr,
                          const TqBCDII* stepPriceCurr, const TqBCDII* netVolume);

// What the margin of a futures series reads: gathered for one series, with one intercl row per
// position (vm_intercl zero where the row is missing).
struct FutVmContext {
  FutSessContents futSess;
  FutCommonRec common;
  FutTsCons tsCons;
  UsdOnline usd;
  FutVcb vcb;
  PositionList positions;
  std::vector<Intercl> intercls;
};

// What the margin of an option series reads; the two theoretical prices come from the
// volatility output.
struct OptVmContext {
  FutTsCons tsCons;
  OptSessContents optSess;
  FutSessContents futSess;  // of the option's fut_isin_id in the current futures session
  UsdOnline usd;
  FutVcb vcb;
  PositionList positions;
  std::vector<Intercl> intercls;
  Dec<16, 5> theorPriceLimit;
  Dec<16, 5> theorPrice;
};

// The margin of position i on the limit quote (*vm) and on the real quote (*vmReal). A
// position index beyond the lists: COMMON:WRONG_ARGUMENTS.
TqErr calcFutVm(TqBCDII* vm, TqBCDII* vmReal, const FutVmContext& context, size_t i);
TqErr calcOptVm(TqBCDII* vm, TqBCDII* vmReal, const OptVmContext& context, size_t i);

}  // namespace volat
