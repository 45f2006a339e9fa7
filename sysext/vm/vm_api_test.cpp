/*
 * Exercises the VM's exported variable and operand-stack functions. The fixture creates one
 * environment per test inside a log capture and reads variables back through get; the tests free
 * each returned variant with TqVMVariantFree. The cases check how type text picks the width and
 * sign of raw bytes, how strings and decimals are stored and replaced, which null arguments are
 * refused, and the last-in first-out order of a program's stack.
 */
#include <stdlib.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TqSysExt.h"
#include "sysext/testing/vm.h"

namespace {

class VmEnvironment : public vmtest::LogCapture {
 protected:
  // The base capture is set up first and torn down last, so it spans the whole life of the
  // environment.
  void SetUp() override {
    LogCapture::SetUp();
    ASSERT_EQ(TqVMCreateEnvironment(&env_), 0u);
  }
  void TearDown() override {
    TqVMFreeEnvironment(env_);
    LogCapture::TearDown();
  }
  // When the variable is not set, the result stays null and the failure is tagged with the name. A
  // returned variant belongs to the caller.
  TqVMVariant* get(const char* name) {
    TqVMVariant* v = nullptr;
    EXPECT_EQ(TqVMEnvironmentGetVar(env_, name, &v), 0u) << name;
    return v;
  }
  TqVMEnvironment* env_ = nullptr;
};

TEST_F(VmEnvironment, SetVarReadsRawDataByTypeText) {
  const uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t le[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  struct Case {
    const char* type;
    const uint8_t* data;
    uint64_t size;
    TqErr code;
    uint32_t kind;
    uint64_t bits;  // over the kind's width
  } cases[] = {
      {"i1", ff, 1, 0, TQVM_TYPE_INT32, 255},
      {"i2", ff, 2, 0, TQVM_TYPE_INT32, 0xFFFFFFFFu},
      {"i4", le, 4, 0, TQVM_TYPE_INT32, 0x04030201u},
      {"i8", le, 8, 0, TQVM_TYPE_INT64, 0x8807060504030201ull},
      {"u1", ff, 1, 0, TQVM_TYPE_UINT32, 255},
      {"u2", le, 2, 0, TQVM_TYPE_UINT32, 0x0201},
      {"u8", le, 8, 0, TQVM_TYPE_UINT64, 0x8807060504030201ull},
      {"a", ff, 1, 0, TQVM_TYPE_UINT32, 255},
      {"i4", ff, 2, TQERR_COMMON_WRONG_ARGUMENTS, 0, 0},
      {"i3", ff, 3, TQERR_COMMON_WRONG_ARGUMENTS, 0, 0},
      {"q", ff, 1, TQERR_COMMON_WRONG_ARGUMENTS, 0, 0},
      {"w", ff, 8, TQERR_COMMON_NOT_IMPLEMENTED, 0, 0},
      {"b", ff, 8, TQERR_COMMON_NOT_IMPLEMENTED, 0, 0},
      {"t", ff, 8, TQERR_COMMON_NOT_IMPLEMENTED, 0, 0},
      {"z", ff, 8, TQERR_COMMON_NOT_IMPLEMENTED, 0, 0},
  };
  // Every case writes the same name "v", so each accepted case replaces the value before it. A
  // rejected case is checked only for its code.
  for (const Case& c : cases) {
    ASSERT_EQ(TqVMEnvironmentSetVar(env_, "v", c.data, c.size, c.type, 0, 0), c.code) << c.type;
    if (c.code) continue;
    TqVMVariant* v = get("v");
    EXPECT_EQ(v->type, c.kind) << c.type;
    // 64-bit kinds are compared through u64 and the others through u32 widened to 64 bits, so one
    // expected column serves both. For example, "u2" on le reads bytes 01 02 as 0x0201.
    uint64_t bits = (c.kind == TQVM_TYPE_INT64 || c.kind == TQVM_TYPE_UINT64) ? v->v.u64 : v->v.u32;
    EXPECT_EQ(bits, c.bits) << c.type;
    TqVMVariantFree(v);
  }
}

TEST_F(VmEnvironment, StringsDecimalsAndReplacedNames) {
  // A length of 2 cuts "abc" to "ab", with a stored length of 2.
  ASSERT_EQ(TqVMEnvironmentSetVar(env_, "c", "abc", 3, "c", 2, 0), 0u);
  TqVMVariant* v = get("c");
  EXPECT_EQ(v->type, TQVM_TYPE_STRING);
  EXPECT_EQ(v->v.str.length, 2u);
  EXPECT_EQ(std::string(v->v.str.text, 2), "ab");
  TqVMVariantFree(v);
  // With UINT64_MAX the whole text is taken, and the length 4 counts the terminating zero of
  // "abc", as the 7 of "second" does below.
  ASSERT_EQ(TqVMEnvironmentSetVar(env_, "c", "abc", 3, "c", UINT64_MAX, 0), 0u);
  v = get("c");
  EXPECT_EQ(v->v.str.length, 4u);
  TqVMVariantFree(v);

  ASSERT_EQ(TqVMEnvironmentSetVarSTR(env_, "s", "xyz"), 0u);
  ASSERT_EQ(TqVMEnvironmentSetVarSTR(env_, "s", "second"), 0u);
  v = get("s");
  EXPECT_STREQ(v->v.str.text, "second");
  EXPECT_EQ(v->v.str.length, 7u);
  TqVMVariantFree(v);

  TqBCDII d;
  TqBCDIIInit(&d, TQBCDII_TYPE(5, 3));
  TqBCDIIGetFromStr(&d, "12.345");
  // 12.345, held as TQBCDII_TYPE(5, 3), is stored converted to TQBCDII_TYPE(4, 1) and reads back
  // as 12.3.
  ASSERT_EQ(TqVMEnvironmentSetVarBCD(env_, "d", &d, TQBCDII_TYPE(4, 1)), 0u);
  v = get("d");
  char text[40];
  ASSERT_EQ(TqBCDIIFormat(text, &v->v.bcd, -1, 0), 0u);
  EXPECT_STREQ(text, "12.3");
  TqVMVariantFree(v);
  // Too large for the type: overflow, nothing set.
  EXPECT_EQ(TqVMEnvironmentSetVarBCD(env_, "e", &d, TQBCDII_TYPE(2, 1)), TQERR_COMMON_OVERFLOW);

  TqVMVariant* none = nullptr;
  EXPECT_EQ(TqVMEnvironmentGetVar(env_, "e", &none), TQERR_VM_VARIABLE_NOT_SET);
  EXPECT_EQ(TqVMEnvironmentGetVar(env_, "S", &none), TQERR_VM_VARIABLE_NOT_SET);  // case counts
  EXPECT_EQ(none, nullptr);
  // A null environment, name, text or record is refused with WRONG_ARGUMENTS, while freeing a null
  // environment or variant returns 0.
  EXPECT_EQ(TqVMEnvironmentSetVarINT32(nullptr, "x", 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMEnvironmentSetVarINT32(env_, nullptr, 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMEnvironmentSetVarSTR(env_, "x", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMEnvironmentSetVarREC(env_, "x", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMEnvironmentGetVar(env_, "x", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMFreeEnvironment(nullptr), 0u);
  EXPECT_EQ(TqVMVariantFree(nullptr), 0u);
}

// The operand stack as define libraries see it, outside a run (argument base 0).
TEST_F(VmEnvironment, PushPopAndTop) {
  CVmProgram* program = nullptr;
  // A program built from "(seq)" starts with an empty operand stack, so pop and top both report
  // the bounds error.
  ASSERT_EQ(TqVMCreateFromSource(&program, "(seq)"), 0u);
  TqVMVariant* v = nullptr;
  EXPECT_EQ(TqVMPopVariable(program, &v), TQERR_VM_STACK_BOUNDS_EXCEEDED);
  EXPECT_EQ(TqVMTopVariable(program, &v), TQERR_VM_STACK_BOUNDS_EXCEEDED);
  int32_t x = 5;
  // The captured lines are cleared here so that the count below sees only the two rejected pushes,
  // one line each.
  clear();
  EXPECT_EQ(TqVMPushVariable(program, 0, &x), TQERR_VM_WRONG_VARIABLE_TYPE);
  EXPECT_EQ(TqVMPushVariable(program, 11, &x), TQERR_VM_WRONG_VARIABLE_TYPE);
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(TqVMPopVariable(program, &v), TQERR_VM_STACK_BOUNDS_EXCEEDED);  // nothing pushed

  char text[] = "ref";
  // A STRREF entry keeps the address of the caller's buffer, so text must stay alive while the
  // entry is on the stack.
  ASSERT_EQ(TqVMPushVariable(program, TQVM_TYPE_STRREF, text), 0u);
  ASSERT_EQ(TqVMPushVariable(program, TQVM_TYPE_STRING, "own"), 0u);
  ASSERT_EQ(TqVMPushVariable(program, TQVM_TYPE_INT32, &x), 0u);
  // Top returns the last value pushed without removing it, so the first pop returns the same
  // INT32. Later pops return the strings in reverse order of pushing.
  ASSERT_EQ(TqVMTopVariable(program, &v), 0u);
  EXPECT_EQ(v->type, TQVM_TYPE_INT32);
  EXPECT_EQ(v->v.i32, 5);
  TqVMVariantFree(v);
  ASSERT_EQ(TqVMPopVariable(program, &v), 0u);
  TqVMVariantFree(v);
  ASSERT_EQ(TqVMPopVariable(program, &v), 0u);
  EXPECT_EQ(v->type, TQVM_TYPE_STRING);
  EXPECT_STREQ(v->v.str.text, "own");
  EXPECT_EQ(v->v.str.length, 4u);
  TqVMVariantFree(v);
  ASSERT_EQ(TqVMPopVariable(program, &v), 0u);
  EXPECT_EQ(v->type, TQVM_TYPE_STRREF);
  EXPECT_EQ(v->v.str.text, text);  // a reference, not a copy
  TqVMVariantFree(v);
  EXPECT_EQ(TqVMPushVariable(nullptr, TQVM_TYPE_INT32, &x), TQERR_COMMON_WRONG_ARGUMENTS);
  // Values left on the stack go with the program.
  ASSERT_EQ(TqVMPushVariable(program, TQVM_TYPE_STRING, "left"), 0u);
  EXPECT_EQ(TqVMFree(program), 0u);
}

}  // namespace
