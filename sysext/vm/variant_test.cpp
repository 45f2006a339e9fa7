/*
 * Tests the operators in variant.h on stack-held values built by small helpers. Tables of cases
 * run through applyArithmetic or applyComparison and check the result kind and bits, the truth
 * value or the raised code. Separate tests cover concatenation into owned text, decimal scale and
 * truthOf. Texts owned by concatenation results are handed to heap values at the end, so
 * variantFree returns them.
 */
#include "sysext/vm/variant.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/area.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {
namespace {

// Each helper zero-initialises the value first, so a 32-bit payload leaves the upper union bytes
// zero.
TqVMVariant i32(int32_t v) { TqVMVariant x{}; x.type = TQVM_TYPE_INT32; x.v.i32 = v; return x; }
TqVMVariant i64(int64_t v) { TqVMVariant x{}; x.type = TQVM_TYPE_INT64; x.v.i64 = v; return x; }
TqVMVariant u32(uint32_t v) { TqVMVariant x{}; x.type = TQVM_TYPE_UINT32; x.v.u32 = v; return x; }
TqVMVariant u64(uint64_t v) { TqVMVariant x{}; x.type = TQVM_TYPE_UINT64; x.v.u64 = v; return x; }
TqVMVariant dbl(double v) { TqVMVariant x{}; x.type = TQVM_TYPE_DOUBLE; x.v.d = v; return x; }
TqVMVariant str(const char* s) {  // a reference, length with the NUL
  TqVMVariant x{};
  x.type = TQVM_TYPE_STRREF;
  x.v.str.text = s;
  // Counting the NUL matters: "ab" gets length 3, and concatenate drops only the left operand's
  // NUL.
  x.v.str.length = std::strlen(s) + 1;
  return x;
}
TqVMVariant bcd(const char* text, int precision, int scale) {
  TqVMVariant x{};
  x.type = TQVM_TYPE_BCD;
  TqBCDIIInit(&x.v.bcd, TQBCDII_TYPE(precision, scale));
  // Flags inside the mask 0x46 are accepted; any other flag from the parse fails the test while
  // the value is still returned.
  EXPECT_EQ(TqBCDIIGetFromStr(&x.v.bcd, text) & ~0x46u, 0u);
  return x;
}

// Ops 9 to 14 go to applyComparison and the rest to applyArithmetic. The code of the first CExcErr
// is returned, or 0 if none is raised. left is taken by value because arithmetic overwrites it.
TqErr errorOf(uint8_t op, TqVMVariant left, const TqVMVariant& right) {
  try {
    if (op >= kOpEq && op <= kOpLt)
      applyComparison(op, left, right);
    else
      applyArithmetic(op, left, right);
  } catch (const CExcErr& e) {
    return e.code();
  }
  return 0;
}

// Operand order decides the kind. With i32(-1) + u32(1) the table gives int64: bitsOf sign-extends
// -1 and the sum wraps to 0. With u32(1) + i32(-1) it gives uint32: 1 + 0xFFFFFFFF wraps to 0.
// INT_MIN / -1 returns INT_MIN through divideWrapping.
TEST(VmOperators, IntegerWorkingTypesWrapAndFollowOperandOrder) {
  struct Case {
    TqVMVariant left, right;
    uint8_t op;
    uint32_t type;
    uint64_t bits;  // compared over the result kind's width
  } cases[] = {
      {i32(2147483647), i32(1), kOpAdd, TQVM_TYPE_INT32, 0x80000000u},
      {u32(2147483647), u32(1), kOpAdd, TQVM_TYPE_UINT32, 2147483648u},
      {i32(-1), u32(1), kOpAdd, TQVM_TYPE_INT64, 0},                 // int32 with uint32: int64
      {u32(1), i32(-1), kOpAdd, TQVM_TYPE_UINT32, 0},                // uint32 with int32: uint32
      {i32(INT32_MIN), i32(-1), kOpDiv, TQVM_TYPE_INT32, 0x80000000u},
      {i64(INT64_MIN), i64(-1), kOpDiv, TQVM_TYPE_INT64, 0x8000000000000000ull},
      {i32(-7), i32(2), kOpDiv, TQVM_TYPE_INT32, static_cast<uint32_t>(-3)},
      {u32(4294967295u), u32(2), kOpDiv, TQVM_TYPE_UINT32, 2147483647u},
      {u64(UINT64_MAX), u64(2), kOpMul, TQVM_TYPE_UINT64, UINT64_MAX - 1},
      {u32(12), u32(10), kOpBitAnd, TQVM_TYPE_UINT32, 8},
      {i32(5), i64(7), kOpSub, TQVM_TYPE_INT64, static_cast<uint64_t>(-2)},
  };
  for (const Case& c : cases) {
    TqVMVariant left = c.left;
    applyArithmetic(c.op, left, c.right);
    EXPECT_EQ(left.type, c.type) << int(c.op);
    // Only the result kind's width is read, so stale upper bytes of the union cannot affect 32-bit
    // results.
    uint64_t bits = (c.type == TQVM_TYPE_INT32 || c.type == TQVM_TYPE_UINT32) ? left.v.u32
                                                                               : left.v.u64;
    EXPECT_EQ(bits, c.bits) << int(c.op) << " " << c.left.v.i64;
  }
}

// u64(2^63) against dbl(-2^63) works in double, and doubleOf passes uint64 through int64, so 2^63
// becomes -2^63 and the two compare equal. LE is !gt and LT is !ge, so NaN against 1 yields true
// for both.
TEST(VmOperators, ComparisonsConvertIntoTheWorkingType) {
  struct Case {
    TqVMVariant left, right;
    uint8_t op;
    bool result;
  } cases[] = {
      {i32(-1), u32(4294967295u), kOpEq, false},  // works in int64
      {u32(4294967295u), i32(-1), kOpEq, true},   // works in uint32
      {i32(-1), u64(0), kOpGe, true},             // the int32 becomes 2^64 - 1
      {u64(9223372036854775808ull), dbl(-9223372036854775808.0), kOpEq, true},
      {dbl(NAN), dbl(1), kOpEq, false},
      {dbl(NAN), dbl(1), kOpNe, true},
      {dbl(NAN), dbl(1), kOpLe, true},
      {dbl(NAN), dbl(1), kOpLt, true},
      {dbl(NAN), dbl(1), kOpGe, false},
      {str("ab"), str("ab"), kOpEq, true},
      {str("ab"), str("a"), kOpGt, true},
      {str("a"), str("ab"), kOpGe, false},
      {str("b"), str("ab"), kOpGt, true},
      {str("\xff"), str("a"), kOpGt, true},  // bytes compare unsigned
      {bcd("1.5", 2, 1), i32(1), kOpGt, true},
      {bcd("2.00", 3, 2), u32(2), kOpEq, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(applyComparison(c.op, c.left, c.right), c.result) << int(c.op);
}

// "ab"(3) + "cd"(3) gives 2 + 3 = 5 bytes. The owned "abcd"(5) + "e"(2) then gives 4 + 2 = 6, and
// concatenate frees the previous buffer.
TEST(VmOperators, StringAddConcatenatesIntoAnOwnedString) {
  TqVMVariant left = str("ab");
  applyArithmetic(kOpAdd, left, str("cd"));
  ASSERT_EQ(left.type, TQVM_TYPE_STRING);
  EXPECT_EQ(left.v.str.length, 5u);
  EXPECT_STREQ(left.v.str.text, "abcd");
  // Owned on the left too: the old buffer is replaced, not leaked (ASan watches).
  applyArithmetic(kOpAdd, left, str("e"));
  EXPECT_STREQ(left.v.str.text, "abcde");
  EXPECT_EQ(left.v.str.length, 6u);
  // An empty left text (length 0) adds as nothing.
  TqVMVariant empty{};
  empty.type = TQVM_TYPE_STRREF;
  empty.v.str.text = "";
  applyArithmetic(kOpAdd, empty, str("xy"));
  EXPECT_STREQ(empty.v.str.text, "xy");
  EXPECT_EQ(empty.v.str.length, 3u);
  TqVMVariant* owned[] = {&left, &empty};
  // Copying the struct moves ownership of the text into the heap value. variantFree sees a string
  // kind and releases the text through textFree.
  for (TqVMVariant* v : owned) {  // hand the owned texts to heap values that free them
    TqVMVariant* holder = variantNew(TQVM_TYPE_NONE);
    *holder = *v;
    variantFree(holder);
  }
}

// Type 0, from TqVMVariant{}, is not in workOf's numeric kinds, so workingKind raises
// WRONG_VARIABLE_TYPE. A double or decimal BITAND raises OPERATION_NOT_ALLOWED before any divisor
// check.
TEST(VmOperators, MisfitsAndZeroDivisorsRaiseTheirCodes) {
  struct Case {
    TqVMVariant left, right;
    uint8_t op;
    TqErr code;
  } cases[] = {
      {u32(7), u32(0), kOpDiv, TQERR_VM_VAR_ZERO},
      {dbl(7), dbl(0), kOpDiv, TQERR_VM_VAR_ZERO},
      {u32(12), u32(0), kOpBitAnd, TQERR_VM_VAR_ZERO},
      {dbl(1.5), u32(1), kOpBitAnd, TQERR_VM_OPERATION_NOT_ALLOWED},
      {bcd("1.5", 2, 1), u32(1), kOpBitAnd, TQERR_VM_OPERATION_NOT_ALLOWED},
      {str("a"), str("b"), kOpSub, TQERR_VM_OPERATION_NOT_ALLOWED},
      {str("a"), str("b"), kOpBitAnd, TQERR_VM_OPERATION_NOT_ALLOWED},
      {str("a"), u32(1), kOpAdd, TQERR_VM_WRONG_VARIABLE_TYPE},
      {u32(1), str("a"), kOpEq, TQERR_VM_WRONG_VARIABLE_TYPE},
      {TqVMVariant{}, u32(1), kOpAdd, TQERR_VM_WRONG_VARIABLE_TYPE},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.op, c.left, c.right), c.code) << int(c.op);
}

// Both scales are 1, so the wide result is typed (63, 1) and 1.0 / 3.0 comes out as 0.3.
TEST(VmOperators, DecimalArithmeticKeepsTheLargerScale) {
  TqVMVariant left = bcd("1.0", 2, 1);
  applyArithmetic(kOpDiv, left, bcd("3.0", 2, 1));
  ASSERT_EQ(left.type, TQVM_TYPE_BCD);
  char text[80];
  ASSERT_EQ(TqBCDIIFormat(text, &left.v.bcd, -1, 0), 0u);
  EXPECT_STREQ(text, "0.3");
  // The low byte of the type is the scale, as scaleOf reads it.
  EXPECT_EQ(left.v.bcd.type & 0xFF, 1);

  TqVMVariant sum = bcd("1.25", 3, 2);
  // bcdOf turns the int32 into a scale-0 decimal, so the larger scale, 2, gives 3.25.
  applyArithmetic(kOpAdd, sum, i32(2));
  ASSERT_EQ(TqBCDIIFormat(text, &sum.v.bcd, -1, 0), 0u);
  EXPECT_STREQ(text, "3.25");
}

TEST(VmOperators, TruthOfNumbersOnly) {
  EXPECT_TRUE(truthOf(i32(-1)));
  EXPECT_FALSE(truthOf(u64(0)));
  // NaN != 0.0 holds, so NaN counts as true.
  EXPECT_TRUE(truthOf(dbl(NAN)));
  EXPECT_FALSE(truthOf(dbl(0.0)));
  try {
    // A string kind falls to truthOf's default and raises with the text "get as bool".
    truthOf(str("x"));
    ADD_FAILURE();
  } catch (const CExcErr& e) {
    EXPECT_EQ(e.code(), TQERR_VM_WRONG_VARIABLE_TYPE);
    EXPECT_STREQ(e.what(), "get as bool");
  }
}

}  // namespace
}  // namespace NS_TqVM
