// The VARIANT's DECIMAL overlay as the core library's decimal conversions see it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TqSys.h"
#include "TqAutomation.h"

namespace {

// The reinterpret_casts between the VARIANT's decVal and TqOleDecimal rely on the two types having
// one size.
static_assert(sizeof(TqOleDecimal) == sizeof(DECIMAL), "one layout");

std::string narrow(BSTR b) {
  std::string s;
  for (UINT i = 0; i < SysStringLen(b); ++i) s.push_back(static_cast<char>(b[i]));
  return s;
}

TEST(GateDecimal, BcdThroughAVariantAndBack) {
  struct Case {
    int precision, scale;
    const char* text;
    const char* variantText;  // the runtime's own text of the DECIMAL
    int64_t asInteger;        // VT_I8, rounded half to even
  };
  // The twenty-digit value is too long for the VT_I8 check below, so its asInteger is never
  // compared. 2.5 shows half-to-even rounding going down to 2.
  const Case cases[] = {
      {10, 2, "-123.45", "-123.45", -123},
      {18, 4, "0.0005", "0.0005", 0},
      {20, 0, "12345678901234567890", "12345678901234567890", 0},
      {6, 1, "2.5", "2.5", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TqBCDII in;
    TqBCDIIInit(&in, TQBCDII_TYPE(c.precision, c.scale));
    // After parsing, only the zero and negative flags may be set; any other bit fails the case.
    ASSERT_LE(TqBCDIIGetFromStr(&in, c.text) & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE), 0u);

    VARIANT v;
    VariantInit(&v);
    const uint32_t flags = TqBCDII2DECIMAL(reinterpret_cast<TqOleDecimal*>(&v.decVal), &in);
    EXPECT_EQ(flags & TQBCDII_FAILED, 0u);
    EXPECT_EQ(v.vt, VT_EMPTY);  // the conversion leaves the type word alone
    v.vt = VT_DECIMAL;
    EXPECT_EQ(v.decVal.scale, c.scale);

    VARIANT copy;
    VariantInit(&copy);
    // The checks run on a VariantCopy, so they also show that the DECIMAL survives the runtime's
    // own copy.
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    VARIANT text;
    VariantInit(&text);
    ASSERT_EQ(VariantChangeType(&text, &copy, 0, VT_BSTR), S_OK);
    EXPECT_EQ(narrow(text.bstrVal), c.variantText);
    VariantClear(&text);
    // Texts of 19 characters or more skip the VT_I8 check, and only the twenty-digit case is that
    // long.
    if (std::strlen(c.text) < 19) {
      VARIANT i8;
      VariantInit(&i8);
      ASSERT_EQ(VariantChangeType(&i8, &copy, 0, VT_I8), S_OK);
      EXPECT_EQ(i8.llVal, c.asInteger);
    }

    TqBCDII back;
    TqBCDIIInit(&back, TQBCDII_TYPE(c.precision, c.scale));
    EXPECT_EQ(TqBCDIIGetFromDECIMAL(&back, reinterpret_cast<const TqOleDecimal*>(&copy.decVal)) & TQBCDII_FAILED, 0u);
    char out[80] = {};
    // The formatted value must equal the input text, so the trip through DECIMAL and back has to
    // lose no digit, sign or scale.
    ASSERT_EQ(TqBCDIIFormat(out, &back, -1, 0), 0u);
    EXPECT_STREQ(out, c.text);
  }
}

}  // namespace
