/*
 * Tests the compiler through its output. Each source is compiled, and either its byte code is
 * compared with bytes built by hand or its failure is checked for the error code and the end of
 * the single logged error line. The expected bytes follow the instruction layout of byte_code.h
 * with opcodes written as plain numbers, so a renumbered opcode or a changed operand layout shows
 * up here.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TqSysExt.h"
#include "sysext/testing/vm.h"

namespace {

using vmtest::Bytes;
using vmtest::codeOf;

class VmCompile : public vmtest::LogCapture {};

// A literal compiles to LDC with its tag and its little-endian value.
TEST_F(VmCompile, IntegerLiteralsAreTypedByHowTheyAreWritten) {
  // value is the unsigned bit pattern the LDC carries, so -1 appears as 0xFFFFFFFF under INT32.
  struct Case {
    const char* literal;
    uint32_t tag;
    uint64_t value;
  } cases[] = {
      {"4294967295", TQVM_TYPE_UINT32, 4294967295u},
      {"4294967296", TQVM_TYPE_UINT64, 4294967296u},
      {"-1", TQVM_TYPE_INT32, 0xFFFFFFFFu},
      {"-0", TQVM_TYPE_INT32, 0},
      {"+7", TQVM_TYPE_UINT32, 7},
      {"-2147483648", TQVM_TYPE_INT64, 0xFFFFFFFF80000000ull},
      {"0xFFFFFFFFFFFFFFFF", TQVM_TYPE_UINT64, UINT64_MAX},
      {"0x00000000000000001", TQVM_TYPE_UINT32, 1},
      {"0Xff", TQVM_TYPE_UINT32, 255},
      {"18446744073709551615", TQVM_TYPE_UINT64, UINT64_MAX},
      {"-9223372036854775807", TQVM_TYPE_INT64, 0x8000000000000001ull},
  };
  // Wrapping the literal in seq adds no code of its own, so the code is the LDC alone: opcode 1,
  // the tag, then 4 or 8 value bytes.
  for (const Case& c : cases) {
    std::string source = std::string("(seq ") + c.literal + ")";
    Bytes want;
    want.u8(1).u32(c.tag);
    if (c.tag == TQVM_TYPE_UINT32 || c.tag == TQVM_TYPE_INT32)
      want.u32(static_cast<uint32_t>(c.value));
    else
      want.u64(c.value);
    EXPECT_EQ(codeOf(source.c_str()), want.b) << c.literal;
  }
}

TEST_F(VmCompile, OutOfRangeLiteralsFail) {
  struct Case {
    const char* source;
    TqErr code;
    const char* line;  // the end of the error line
  } cases[] = {
      {"(seq 0x10000000000000000)", TQERR_VM_NUMERIC_OVERFLOW,
       "Error get from NUM_INT(hex) lexeme at 0x10000000000000000)"},
      {"(seq 18446744073709551616)", TQERR_VM_NUMERIC_OVERFLOW,
       "Error get from NUM_INT lexeme at 18446744073709551616)"},
      {"(seq -9223372036854775808)", TQERR_VM_NUMERIC_OVERFLOW,
       "Error compile NUM_INT at -9223372036854775808)"},
      {"(seq 0x)", TQERR_VM_SYNTAX_ERROR, "Error get from NUM_INT(hex) lexeme at 0x)"},
      {"(seq 1.234567890123456789012345678901234567890123456789012345678901234)",
       TQERR_VM_NUMERIC_OVERFLOW, "Error get BCD type at 1.2345678901234567890123456789012345678901234567890123456789"
                                  "01234)"},
      {"(seq .)", TQERR_VM_NUMERIC_OVERFLOW, "Error get BCD type at .)"},
  };
  for (const Case& c : cases) {
    clear();
    CVmProgram* program = nullptr;
    EXPECT_EQ(TqVMCreateFromSource(&program, c.source), c.code) << c.source;
    EXPECT_EQ(program, nullptr);
    // The error line ends with the message and the source from the error position, here the
    // literal's start.
    EXPECT_TRUE(endsWith(onlyLine(), c.line)) << onlyLine();
  }
}

// NUM_BCD: precision = all digits, scale = digits after the point; the LDCB carries the
// decimal's type word and digit bytes (two decimal digits per byte, aligned on the point).
TEST_F(VmCompile, DecimalLiteralsCarryTheirWrittenType) {
  struct Case {
    const char* literal;
    std::vector<uint8_t> decimal;  // type word (LE: scale, precision), digit bytes
  } cases[] = {
      {"12.345", {3, 5, 12, 34, 50}},
      {".5", {1, 1, 50}},
      {"5.", {0, 1, 5}},
      {"1.0", {1, 2, 1, 0}},
      {"-1.5", {1, 2, 0x81, 50}},
  };
  // Each LDCB is opcode 3, tag 8, the byte count n, then the n decimal bytes. "12.345" gives n =
  // 5: type bytes 3 and 5, then 12, 34, 50.
  for (const Case& c : cases) {
    std::string source = std::string("(seq ") + c.literal + ")";
    Bytes want;
    want.u8(3).u32(8).u32(static_cast<uint32_t>(c.decimal.size())).raw(c.decimal.data(), c.decimal.size());
    EXPECT_EQ(codeOf(source.c_str()), want.b) << c.literal;
  }
  // One digit before the point and 62 after make 63 digits, the most allowed, in 2 + 31 + 1 = 34
  // bytes. The 64-digit case above fails.
  std::string digits63 = "(seq 1." + std::string(62, '7') + ")";
  EXPECT_FALSE(codeOf(digits63.c_str()).empty());
}

TEST_F(VmCompile, DoubleLiteralsReadLikeAtof) {
  double d = 1.5;
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  Bytes want;
  // 1.5f becomes LDC tag 5 with the double's bits, 2 becomes a UINT32, then MUL (7).
  want.u8(1).u32(5).u64(bits).u8(1).u32(3).u32(2).u8(7);
  EXPECT_EQ(codeOf("(* 1.5f 2)"), want.b);
}

TEST_F(VmCompile, SourceErrorsGiveTheirCodeAndTheRestOfTheSource) {
  struct Case {
    const char* source;
    TqErr code;
    const char* line;
  } cases[] = {
      {"(=a 1)", TQERR_VM_WRONG_LEXEME, "Error get next lexeme at =a 1)"},
      {"(= a 1) x", TQERR_VM_SYNTAX_ERROR, "Error compile at  x"},
      {"= a 1", TQERR_VM_SYNTAX_ERROR, "Error compile at = a 1"},
      {"(+ 1)", TQERR_VM_SYNTAX_ERROR, "Error compile expression at )"},
      {"(if a b)", TQERR_VM_SYNTAX_ERROR, "Error compile expression at )"},
      {"(- 1 2 3)", TQERR_VM_SYNTAX_ERROR, "Error compile with 2 args at  3)"},
      {"(if a b c d)", TQERR_VM_SYNTAX_ERROR, "Error compile operation IF at  d)"},
      {"(seq 1e5)", TQERR_VM_WRONG_LEXEME, "Error get lexeme NUM at 1e5)"},
      {"(seq 1.2.3)", TQERR_VM_WRONG_LEXEME, "Error get lexeme NUM at 1.2.3)"},
      {"(seq -0x10)", TQERR_VM_WRONG_LEXEME, "Error get next lexeme at -0x10)"},
      {"(seq \"abc)", TQERR_VM_WRONG_LEXEME, "Error get lexeme STRING at \"abc)"},
      {"(seq a) /* open", TQERR_VM_WRONG_LEXEME, "Error get next lexeme at /* open"},
      {"(seq !a)", TQERR_VM_WRONG_LEXEME, "Error get next lexeme at !a)"},
      {"(seq #)", TQERR_VM_WRONG_LEXEME, "Error get next lexeme at #)"},
      {"(frob 1)", TQERR_VM_SYNTAX_ERROR, "Error compile operation IDENTIFIER at frob 1)"},
      {"(1 2)", TQERR_VM_SYNTAX_ERROR, "Error compile operation at 1 2)"},
      {"(set 1 2)", TQERR_VM_SYNTAX_ERROR, "Error compile operation SET at  1 2)"},
      {"(field r)", TQERR_VM_SYNTAX_ERROR, "Error compile operation FIELD at )"},
      {"(substr s 1.5 2)", TQERR_VM_SYNTAX_ERROR, "Error compile operation STRING expression at  1.5 2)"},
      {"(substr s 1 2 3)", TQERR_VM_SYNTAX_ERROR, "Error compile operation SUBSTR at  3)"},
      {"(extern nowhere 1)", TQERR_VM_SYNTAX_ERROR, "Error compile operation EXTERN at  nowhere 1)"},
  };
  // Lexeme errors quote the source from the bad lexeme. Form errors quote it from just after the
  // last good lexeme, which keeps the leading blank, as in " 3)".
  for (const Case& c : cases) {
    clear();
    CVmProgram* program = nullptr;
    EXPECT_EQ(TqVMCreateFromSource(&program, c.source), c.code) << c.source;
    std::string line = onlyLine();
    EXPECT_TRUE(endsWith(line, c.line)) << c.source << " -> " << line;
    EXPECT_NE(line.find("tqvm"), std::string::npos) << line;
  }
}

TEST_F(VmCompile, KeywordsOnlyAfterAnOpenParenthesisAndCommentsAnywhere) {
  Bytes want;
  // After '=' the word if is an ordinary identifier pushed as a variable: PUSHVAR "if", LDC UINT32
  // 1, EQ.
  want.u8(0).text("if").u8(1).u32(3).u32(1).u8(9);
  EXPECT_EQ(codeOf("(= if 1)"), want.b);
  EXPECT_EQ(codeOf("/* a */ (= /*/ if 1) /**/"), want.b);
  EXPECT_EQ(codeOf("\t(=\r\nif\n1)\n"), want.b);
  // A string constant keeps each character after a backslash and drops the backslash.
  Bytes str;
  str.u8(2).u32(7).text("a\"b\\c");
  EXPECT_EQ(codeOf("(seq \"a\\\"b\\\\c\")"), str.b);
}

TEST_F(VmCompile, OrAndIfJumpToTheirEnds) {
  Bytes orCode;
  orCode.u8(0).text("a").u8(17).u32(33).u8(19).u8(0).text("b").u8(17).u32(33).u8(19).u8(0).text("c");
  // Three 7-byte PUSHVARs, two 5-byte ORJMPs and two POPs make 33, the code end that both jumps
  // target.
  ASSERT_EQ(orCode.size(), 33u);
  EXPECT_EQ(codeOf("(or a b c)"), orCode.b);

  Bytes andOne;
  // A single and operand needs no jump.
  andOne.u8(0).text("x");
  EXPECT_EQ(codeOf("(and x)"), andOne.b);

  // c JMPFALSE L1, 1, JMP L2, L1: 2, L2:
  Bytes ifCode;
  // PUSHVAR c ends at 7, JMPFALSE at 12, LDC 1 at 21 and JMP at 26, so the else LDC starts at 26
  // and the code ends at 35.
  ifCode.u8(0).text("c").u8(15).u32(26).u8(1).u32(3).u32(1).u8(16).u32(35).u8(1).u32(3).u32(2);
  ASSERT_EQ(ifCode.size(), 35u);
  EXPECT_EQ(codeOf("(if c 1 2)"), ifCode.b);
}

// Each case pins the instruction order of one form, for example set0 ending with POP (19) and null
// repeating PUSHVAR, LDCS and NULL for each field.
TEST_F(VmCompile, FormsWriteTheirCodeShapes) {
  struct Case {
    const char* source;
    Bytes code;
  } cases[] = {
      {"(+ 1 2 3)", Bytes().u8(1).u32(3).u32(1).u8(1).u32(3).u32(2).u8(5).u8(1).u32(3).u32(3).u8(5)},
      {"(set0 v 1)", Bytes().u8(1).u32(3).u32(1).u8(4).text("v").u8(19)},
      {"(set v x)", Bytes().u8(0).text("x").u8(4).text("v")},
      {"(seq1)", Bytes().u8(28).u8(29)},
      {"(seq)", Bytes()},
      {"(field r F)", Bytes().u8(0).text("r").u8(2).u32(7).text("F").u8(20)},
      {"(firm a)", Bytes().u8(0).text("a").u8(23)},
      {"(null r A B)", Bytes().u8(0).text("r").u8(2).u32(7).text("A").u8(27).u8(0).text("r").u8(2).u32(7).text("B").u8(27)},
      {"(empty r A)", Bytes().u8(0).text("r").u8(2).u32(7).text("A").u8(22)},
      {"(check acl u \"open\")", Bytes().u8(0).text("acl").u8(0).text("u").u8(2).u32(7).text("open").u8(21)},
      {"(substr s 1 (+ 1 1))", Bytes().u8(0).text("s").u8(1).u32(3).u32(1).u8(1).u32(3).u32(1).u8(1).u32(3).u32(1).u8(5).u8(26)},
      {"(& 12 4)", Bytes().u8(1).u32(3).u32(12).u8(1).u32(3).u32(4).u8(25)},
      {"(!= a b)", Bytes().u8(0).text("a").u8(0).text("b").u8(10)},
  };
  for (const Case& c : cases) EXPECT_EQ(codeOf(c.source), c.code.b) << c.source;
}

}  // namespace
