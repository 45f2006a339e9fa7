/*
 * Tests the executor through the public TqVM calls. It covers results of compiled programs, logged
 * run-time errors, stack underflow on hand-built blocks, jumps, results left on the stack, SET
 * copies and extern calls into a test library. Each test gets a fresh environment from the
 * fixture, and LogCapture collects the single logged line that the tests check.
 */
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "TqSysExt.h"
#include "sysext/testing/vm.h"

namespace {

using vmtest::blockOf;
using vmtest::Bytes;

class VmExecute : public vmtest::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    ASSERT_EQ(TqVMCreateEnvironment(&env_), 0u);
  }
  void TearDown() override {
    TqVMFreeEnvironment(env_);
    LogCapture::TearDown();
  }
  // Compiles and runs source; the result (null on failure) is the caller's.
  TqErr run(const char* source, TqVMVariant** result) {
    CVmProgram* program = nullptr;
    TqErr rc = TqVMCreateFromSource(&program, source);
    EXPECT_EQ(rc, 0u) << source;
    if (rc) return rc;
    rc = TqVMExecute(program, env_, result);
    TqVMFree(program);
    return rc;
  }
  // Wraps raw byte code in a block, so that programs the compiler would never emit can be run; a
  // block rejected on load returns its code without running.
  TqErr runBlock(const Bytes& code, TqVMVariant** result) {
    auto block = blockOf(code);
    CVmProgram* program = nullptr;
    TqErr rc = TqVMCreateFromBlock(&program, block.data(), block.size());
    if (rc) return rc;
    rc = TqVMExecute(program, env_, result);
    TqVMFree(program);
    return rc;
  }
  TqVMEnvironment* env_ = nullptr;
};

TEST_F(VmExecute, ResultsOfSimplePrograms) {
  // x is the largest INT32, so adding y wraps to 0x80000000 in INT32, while the same sum written
  // as UINT32 literals gives 2147483648.
  ASSERT_EQ(TqVMEnvironmentSetVarINT32(env_, "x", 2147483647), 0u);
  ASSERT_EQ(TqVMEnvironmentSetVarINT32(env_, "y", 1), 0u);
  ASSERT_EQ(TqVMEnvironmentSetVarUINT32(env_, "zero", 0), 0u);
  struct Case {
    const char* source;
    uint32_t type;
    uint64_t bits;
  } cases[] = {
      {"(seq)", TQVM_TYPE_NONE, 0},
      {"(seq1 1 2 3)", TQVM_TYPE_UINT32, 3},
      {"(seq1)", TQVM_TYPE_UINT32, 1},
      {"(seq1 (set0 v 1))", TQVM_TYPE_UINT32, 1},
      {"(seq 1 2 3)", TQVM_TYPE_UINT32, 3},
      {"(+ x y)", TQVM_TYPE_INT32, 0x80000000u},
      {"(+ 2147483647 1)", TQVM_TYPE_UINT32, 2147483648u},
      {"(if (> x y) 10 20)", TQVM_TYPE_UINT32, 10},
      {"(if (< x y) 10 20)", TQVM_TYPE_UINT32, 20},
      {"(or zero 0 5 6)", TQVM_TYPE_UINT32, 5},
      {"(or zero 0)", TQVM_TYPE_UINT32, 0},
      {"(and 1 zero (/ 1 0))", TQVM_TYPE_UINT32, 0},  // stops at the first false
      {"(and 1 2 3)", TQVM_TYPE_UINT32, 3},
      {"(seq (set n 4) (* n n 2))", TQVM_TYPE_UINT32, 32},
      {"(= \"ab\" (+ \"a\" \"b\"))", TQVM_TYPE_UINT32, 1},
      {"(- 1 2)", TQVM_TYPE_UINT32, 0xFFFFFFFFu},
      {"(- -1 2)", TQVM_TYPE_INT64, static_cast<uint64_t>(-3)},  // int32 with uint32: int64
  };
  for (const Case& c : cases) {
    TqVMVariant* result = nullptr;
    ASSERT_EQ(run(c.source, &result), 0u) << c.source;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->type, c.type) << c.source;
    // Only the 64-bit kinds are compared over all their bits; the others are compared by their
    // 32-bit field.
    uint64_t bits = (c.type == TQVM_TYPE_INT64 || c.type == TQVM_TYPE_UINT64) ? result->v.u64
                                                                             : result->v.u32;
    EXPECT_EQ(bits, c.bits) << c.source;
    TqVMVariantFree(result);
  }
}

TEST_F(VmExecute, RunTimeErrorsAreLoggedWithTheirPlace) {
  struct Case {
    const char* source;
    TqErr code;
    const char* line;
  } cases[] = {
      {"(/ 7 0)", TQERR_VM_VAR_ZERO, "tqerr 53257=0xD009 - 'VM:VAR_ZERO';Error numeric operation"},
      {"(/ 7.0f 0.0f)", TQERR_VM_VAR_ZERO, "Error numeric operation"},
      {"(& 12 0)", TQERR_VM_VAR_ZERO, "Error bitwise and operation"},
      {"(& 1.5f 1)", TQERR_VM_OPERATION_NOT_ALLOWED, "Error bitwise and operation"},
      {"(- \"a\" \"b\")", TQERR_VM_OPERATION_NOT_ALLOWED, "Error const str"},
      {"(+ \"a\" 1)", TQERR_VM_WRONG_VARIABLE_TYPE, "Error make operation"},
      {"(+ 1 z)", TQERR_VM_VARIABLE_NOT_SET, "Error variable 'z' byte code offset 15"},
      {"(if \"s\" 1 2)", TQERR_VM_WRONG_VARIABLE_TYPE, "Error get as bool"},
      {"(set0 v 1)", TQERR_VM_STACK_UNDERFLOW, "tqerr 53253=0xD005 - 'VM:STACK_UNDERFLOW';Error pop"},
  };
  for (const Case& c : cases) {
    clear();
    // A sentinel that must survive: a failed run leaves the caller's result pointer untouched.
    TqVMVariant* result = reinterpret_cast<TqVMVariant*>(1);
    EXPECT_EQ(run(c.source, &result), c.code) << c.source;
    EXPECT_EQ(result, reinterpret_cast<TqVMVariant*>(1));
    // The logged line must end with the case's text, which names the operation that failed.
    std::string line = onlyLine();
    EXPECT_TRUE(endsWith(line, c.line)) << c.source << " -> " << line;
  }
}

TEST_F(VmExecute, BlocksWithTooFewValuesForAnOpcodeStopAtTheStackUnderflow) {
  // Blocks come from other programs: each passes the load checks, but its opcode finds fewer
  // values on the stack than it takes. The run must stop with VM:STACK_UNDERFLOW, not read
  // below the stack.
  const Bytes one = Bytes().u8(1).u32(TQVM_TYPE_UINT32).u32(1);  // LDC 1
  const std::string pop = "'VM:STACK_UNDERFLOW';Error pop";
  const std::string top = "'VM:STACK_UNDERFLOW';Error get top";
  // Opcodes that first take top() fail as 'get top'. These are SETVAR, ORJMP and ANDJMP, plus ADD
  // to BITAND once the right operand has been popped from a single value. The rest fail at their
  // first pop. The last case leaves the stack empty, so execute's own pop of the result fails.
  struct Case {
    const char* what;
    Bytes code;
    std::string line;
  } cases[] = {
      {"SETVAR on nothing", Bytes().u8(4).text("v"), top},
      {"ADD on one value", Bytes(one).u8(5), top},
      {"SUB on one value", Bytes(one).u8(6), top},
      {"MUL on one value", Bytes(one).u8(7), top},
      {"DIV on one value", Bytes(one).u8(8), top},
      {"BITAND on one value", Bytes(one).u8(25), top},
      {"ADD on nothing", Bytes().u8(5), pop},
      {"EQ on one value", Bytes(one).u8(9), pop},
      {"NE on one value", Bytes(one).u8(10), pop},
      {"GE on one value", Bytes(one).u8(11), pop},
      {"GT on one value", Bytes(one).u8(12), pop},
      {"LE on one value", Bytes(one).u8(13), pop},
      {"LT on one value", Bytes(one).u8(14), pop},
      {"JMPFALSE on nothing", Bytes().u8(15).u32(5), pop},
      {"ORJMP on nothing", Bytes().u8(17).u32(5), top},
      {"ANDJMP on nothing", Bytes().u8(18).u32(5), top},
      {"POP on nothing", Bytes().u8(19), pop},
      {"EXTERN on nothing", Bytes().u8(24), pop},
      {"FIELD on nothing", Bytes().u8(20), pop},
      {"CHECK on nothing", Bytes().u8(21), pop},
      {"EMPTY on nothing", Bytes().u8(22), pop},
      {"FIRM on nothing", Bytes().u8(23), pop},
      {"SUBSTR on nothing", Bytes().u8(26), pop},
      {"NULL on nothing", Bytes().u8(27), pop},
      {"no result left", Bytes(one).u8(19), pop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    auto block = blockOf(c.code);
    CVmProgram* program = nullptr;
    // Every block must load, so the underflow comes from the run and not from the load checks.
    ASSERT_EQ(TqVMCreateFromBlock(&program, block.data(), block.size()), 0u);
    TqVMVariant* result = reinterpret_cast<TqVMVariant*>(1);
    EXPECT_EQ(TqVMExecute(program, env_, &result), TQERR_VM_STACK_UNDERFLOW);
    EXPECT_EQ(result, reinterpret_cast<TqVMVariant*>(1));
    TqVMFree(program);
    std::string line = onlyLine();
    EXPECT_TRUE(endsWith(line, c.line)) << line;
  }
}

TEST_F(VmExecute, JumpsToTheCodeEndFinishTheRun) {
  // LDC 1, JMP 23 (the end), LDC 2
  TqVMVariant* result = nullptr;
  // The first LDC takes offsets 0 to 8, the JMP 9 to 13 and the second LDC 14 to 22. The target 23
  // is therefore the code end, and the run ends with 1 on the stack.
  ASSERT_EQ(runBlock(Bytes().u8(1).u32(3).u32(1).u8(16).u32(23).u8(1).u32(3).u32(2), &result),
            0u);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->v.u32, 1u);
  TqVMVariantFree(result);
}

TEST_F(VmExecute, NullResultLeavesTheValueToTheNextRun) {
  CVmProgram* program = nullptr;
  ASSERT_EQ(TqVMCreateFromSource(&program, "(+ \"ab\" \"cd\")"), 0u);
  // No result is taken, so the "abcd" value stays on the stack.
  EXPECT_EQ(TqVMExecute(program, env_, nullptr), 0u);
  EXPECT_EQ(TqVMExecute(program, env_, nullptr), 0u);  // frees the first run's value
  TqVMVariant* result = nullptr;
  ASSERT_EQ(TqVMExecute(program, env_, &result), 0u);
  // The length counts the closing NUL: 4 characters give 5.
  EXPECT_STREQ(result->v.str.text, "abcd");
  EXPECT_EQ(result->v.str.length, 5u);
  TqVMVariantFree(result);
  // A null program or environment is refused as wrong arguments, and the program still runs
  // normally afterwards.
  EXPECT_EQ(TqVMExecute(nullptr, env_, &result), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMExecute(program, nullptr, &result), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMExecute(program, env_, nullptr), 0u);
  TqVMFree(program);  // with a value still on its stack
}

TEST_F(VmExecute, SetStoresAnOwnedCopyThatOutlivesTheProgram) {
  TqVMVariant* result = nullptr;
  ASSERT_EQ(run("(set s \"kept\")", &result), 0u);  // the program is freed inside run()
  EXPECT_EQ(result->type, TQVM_TYPE_STRREF);          // the stack value is unchanged
  TqVMVariantFree(result);
  TqVMVariant* s = nullptr;
  // The environment's value is a STRING, read after the program that set it was freed.
  ASSERT_EQ(TqVMEnvironmentGetVar(env_, "s", &s), 0u);
  EXPECT_EQ(s->type, TQVM_TYPE_STRING);
  EXPECT_STREQ(s->v.str.text, "kept");
  EXPECT_EQ(s->v.str.length, 5u);
  TqVMVariantFree(s);
}

TEST_F(VmExecute, ExternCallsTheDefinedFunctionOnItsArguments) {
  // Lists the test library by its exact name so that libraryAllowed lets the define load it; it is
  // unset at the end so later tests see no allowed library.
  setenv("TQ_FILTER_LIBRARIES", "TqVMTestDefine.dll", 1);
  // The last define text is the argument passed to the library's init and selects its behaviour.
  // The program adds 100 to what the extern returns for the arguments 2 and 15.
  auto source = [](const char* mode) {
    return std::string("(seq (define f \"TqVMTestDefine.dll\" \"test_function\" \"test_init\" "
                       "\"test_deinit\" \"") + mode + "\") (+ 100 (extern f 2 (* 3 5))))";
  };
  TqVMVariant* result = nullptr;
  ASSERT_EQ(run(source("sum").c_str(), &result), 0u);
  EXPECT_EQ(result->type, TQVM_TYPE_INT64);
  // 117 is 100 plus 2 plus 15.
  EXPECT_EQ(result->v.i64, 117);
  TqVMVariantFree(result);

  clear();
  // The function's own non-zero code is raised, positioned at the EXTERN opcode.
  EXPECT_EQ(run(source("greedy").c_str(), &result), TQERR_VM_STACK_BOUNDS_EXCEEDED);
  EXPECT_NE(onlyLine().find("Error execute EXTERN: error while executing extern function byte code offset"),
            std::string::npos);
  clear();
  // A code the function returns, here 9, is passed through unchanged as the run's result code.
  EXPECT_EQ(run(source("fails").c_str(), &result), 9u);
  EXPECT_NE(onlyLine().find("tqerr 9=0x9"), std::string::npos);
  unsetenv("TQ_FILTER_LIBRARIES");
}

}  // namespace
