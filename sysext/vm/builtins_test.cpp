/*
 * Runs each builtin through compiled programs against an in-memory record of scheme S, table T,
 * published as "rec" in an environment. The record has one field of each type letter, all set null
 * at SetUp. run compiles and executes a source text and always frees the program. text returns a
 * string result with its counted length. The tests cover FIRM, SUBSTR, FIELD on null and set
 * fields, EMPTY and NULL changing the record, CHECK against an ACL, and the positioned errors for
 * wrong argument kinds.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TqSysExt.h"
#include "sysext/testing/vm.h"

namespace {

// One field per type letter the FIELD builtin handles, plus raw (b4), which it does not implement.
const char* const kScheme = R"([dbscheme:S]
table=T
[table:S:T]
field=i,i4
field=s,i2
field=big,u8
field=name,c10
field=at,t
field=price,d10.2
field=ch,a
field=raw,b4
field=dbl,f
)";

class VmBuiltins : public vmtest::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    std::string path = dir_.write("scheme.ini", kScheme);
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, path.c_str(), "S"), 0u);
    ASSERT_EQ(TqSchemeGetTableByName(scheme_, "T", &table_), 0u);
    ASSERT_EQ(TqRecordCreateInMemory(&rec_, table_), 0u);
    // Every field starts null, so each test sets just the fields it reads.
    for (const char* f : {"i", "s", "big", "name", "at", "price", "ch", "raw", "dbl"})
      ASSERT_EQ(TqRecordSetFieldNull(rec_, f), 0u);
    ASSERT_EQ(TqVMCreateEnvironment(&env_), 0u);
    ASSERT_EQ(TqVMEnvironmentSetVarREC(env_, "rec", rec_), 0u);
  }
  void TearDown() override {
    TqVMFreeEnvironment(env_);
    TqRecordFree(rec_);
    TqSchemeFreeTableScheme(table_);
    TqSchemeFreeScheme(scheme_);
    LogCapture::TearDown();
  }
  // A compile failure is reported and returned before execution. The program is freed whatever the
  // execution returns.
  TqErr run(const char* source, TqVMVariant** result) {
    CVmProgram* program = nullptr;
    TqErr rc = TqVMCreateFromSource(&program, source);
    EXPECT_EQ(rc, 0u) << source;
    if (rc) return rc;
    rc = TqVMExecute(program, env_, result);
    TqVMFree(program);
    return rc;
  }
  // The string a program yields (with its length).
  std::string text(const char* source, uint64_t* length = nullptr) {
    TqVMVariant* v = nullptr;
    EXPECT_EQ(run(source, &v), 0u) << source;
    if (!v) return "<none>";
    EXPECT_EQ(v->type, TQVM_TYPE_STRING) << source;
    std::string out(v->v.str.text, v->v.str.length);
    if (length) *length = v->v.str.length;
    TqVMVariantFree(v);
    return out;
  }
  TqDBScheme* scheme_ = nullptr;
  TqDBTableScheme* table_ = nullptr;
  TqDBRecord* rec_ = nullptr;
  TqVMEnvironment* env_ = nullptr;
};

TEST_F(VmBuiltins, FirmCodeOfAnAddress) {
  struct Case {
    const char* address;
    // The expected text includes the NUL that ownedString adds, for example "AB" has length 3.
    std::string firm;  // with its NUL
  } cases[] = {
      {"AB@x.app", std::string("AB", 3)},
      {"n_FRM_z.app", std::string("FRM", 4)},
      {"n_FRM.app", std::string("FRM", 4)},
      {"plain.app", std::string("", 1)},
      {"a@b_c_d.app", std::string("a", 2)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(TqVMEnvironmentSetVarSTR(env_, "from", c.address), 0u);
    EXPECT_EQ(text("(firm from)"), c.firm) << c.address;
  }
}

TEST_F(VmBuiltins, SubstrCutsBytesIncludingTheNul) {
  uint64_t length = 0;
  EXPECT_EQ(text("(substr \"abcdef\" 2 3)", &length), std::string("cde", 4));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(text("(substr \"abcdef\" 4 10)", &length), std::string("ef\0\0", 4));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(text("(substr \"abcdef\" 7 1)", &length), std::string("", 1));
  EXPECT_EQ(length, 1u);
  TqVMVariant* v = nullptr;
  clear();
  // Start 8 is past the 7-byte counted length of "abcdef", and the error is positioned at the
  // SUBSTR opcode.
  EXPECT_EQ(run("(substr \"abcdef\" 8 1)", &v), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_TRUE(endsWith(onlyLine(), "Error execute SUBSTR byte code offset 34")) << onlyLine();
}

TEST_F(VmBuiltins, FieldOfNullFieldsGivesTheTypesNullValue) {
  TqVMVariant* v = nullptr;
  ASSERT_EQ(run("(field rec i)", &v), 0u);
  EXPECT_EQ(v->type, TQVM_TYPE_INT32);
  // A null i4 reads as the all-zero empty value, so the result is 0.
  EXPECT_EQ(v->v.i32, 0);
  TqVMVariantFree(v);
  uint64_t length = 0;
  EXPECT_EQ(text("(field rec name)", &length), std::string("", 1));
  // The null time as the core library writes it.
  TqTIME null;
  TqTimeSetNULL(&null);
  char want[32];
  size_t n = sizeof want;
  ASSERT_EQ(TqTypeToStr(want, &n, "t", 0, 0, &null, 10, 0), 0u);
  EXPECT_EQ(text("(field rec at)"), std::string(want, n));
  EXPECT_EQ(text("(field rec ch)", &length), std::string("", 1));
  // b4 is recognised but refused with NOT_IMPLEMENTED, unlike an unknown name.
  EXPECT_EQ(run("(field rec raw)", &v), TQERR_COMMON_NOT_IMPLEMENTED);
  clear();
  // The scheme library's code for an unknown field comes back unchanged, positioned at the FIELD
  // opcode.
  EXPECT_EQ(run("(field rec nosuch)", &v), 0x8002u);
  auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(endsWith(all.back(), "Error execute FIELD byte code offset 25")) << all.back();
}

TEST_F(VmBuiltins, FieldReadsValuesByType) {
  int32_t i = -7;
  int16_t s = -2;
  uint64_t big = 0xFFFFFFFFFFFFFFF0ull;
  double dbl = 2.5;
  // Each value is stored with its field's byte width, so FIELD's width check passes.
  ASSERT_EQ(TqRecordSetField(rec_, "i", &i, 4), 0u);
  ASSERT_EQ(TqRecordSetField(rec_, "s", &s, 2), 0u);
  ASSERT_EQ(TqRecordSetField(rec_, "big", &big, 8), 0u);
  ASSERT_EQ(TqRecordSetField(rec_, "name", "hello", 6), 0u);
  ASSERT_EQ(TqRecordSetField(rec_, "ch", "x", 1), 0u);
  ASSERT_EQ(TqRecordSetField(rec_, "dbl", &dbl, 8), 0u);
  TqBCDII price;
  TqBCDIIInit(&price, TQBCDII_TYPE(10, 2));
  TqBCDIIGetFromStr(&price, "12.34");
  ASSERT_EQ(TqRecordSetField(rec_, "price", &price, 2 + 5), 0u);
  struct Case {
    const char* source;
    uint32_t result;  // (=) against the literal: uint32 1
  } cases[] = {
      {"(= (field rec i) -7)", 1},
      {"(= (field rec s) -2)", 1},
      {"(= (field rec big) 0xFFFFFFFFFFFFFFF0)", 1},
      {"(= (field rec name) \"hello\")", 1},
      {"(= (field rec ch) \"x\")", 1},
      {"(= (field rec dbl) 2.5f)", 1},
      {"(= (field rec price) 12.34)", 1},
      {"(> (field rec price) 12.339)", 1},
  };
  for (const auto& c : cases) {
    TqVMVariant* v = nullptr;
    ASSERT_EQ(run(c.source, &v), 0u) << c.source;
    EXPECT_EQ(v->type, TQVM_TYPE_UINT32);
    EXPECT_EQ(v->v.u32, c.result) << c.source;
    TqVMVariantFree(v);
  }
}

TEST_F(VmBuiltins, EmptyAndNullChangeTheRecord) {
  TqBCDII price;
  TqBCDIIInit(&price, TQBCDII_TYPE(10, 2));
  TqBCDIIGetFromStr(&price, "12.34");
  ASSERT_EQ(TqRecordSetField(rec_, "price", &price, 2 + 5), 0u);
  TqVMVariant* v = nullptr;
  // Statements that leave nothing: a bare run has no result, inside seq1 it is uint32 1.
  clear();
  // EMPTY pushes nothing, so taking the program's result underflows, but the record has already
  // changed by then.
  EXPECT_EQ(run("(empty rec i price)", &v), TQERR_VM_STACK_UNDERFLOW);
  EXPECT_TRUE(endsWith(onlyLine(), "Error pop"));
  int isNull = 0;
  ASSERT_EQ(TqRecordIsFieldNullByIndex(rec_, 0, &isNull), 0u);
  EXPECT_EQ(isNull, 1);  // a null field stays null
  TqBCDII got;
  size_t size = sizeof got;
  ASSERT_EQ(TqRecordGetFieldEx(rec_, "price", &got, &size, &isNull), 0u);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(got.type, TQBCDII_TYPE(10, 2));
  // The non-null price became the decimal zero of its own type.
  EXPECT_EQ(TqBCDIISign(&got), 0);

  // seq1 gives the statement a result of uint32 1. NULL takes only price here; the extra name is
  // not required to change.
  ASSERT_EQ(run("(seq1 (null rec price name))", &v), 0u);
  EXPECT_EQ(v->type, TQVM_TYPE_UINT32);
  EXPECT_EQ(v->v.u32, 1u);
  TqVMVariantFree(v);
  ASSERT_EQ(TqRecordGetFieldEx(rec_, "price", &got, &size, &isNull), 0u);
  EXPECT_EQ(isNull, 1);
  // After NULL, FIELD reads the empty decimal, which compares equal to 0.0.
  ASSERT_EQ(run("(= (seq (null rec price) (field rec price)) 0.0)", &v), 0u);
  EXPECT_EQ(v->v.u32, 1u);
  TqVMVariantFree(v);
}

TEST_F(VmBuiltins, CheckAsksTheAcl) {
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  TqACLAdmAddUser(adm, "nodeA");
  TqACLAdmUserGrantRight(adm, "nodeA", "open");
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
  TqACLAdmFree(adm);
  // The environment is given the ACL while this test still holds it, and frees it only at the end.
  ASSERT_EQ(TqVMEnvironmentSetVarACL(env_, "acl", acl), 0u);
  ASSERT_EQ(TqVMEnvironmentSetVarSTR(env_, "who", "nodeA"), 0u);
  struct Case {
    const char* source;
    uint32_t result;
  } cases[] = {
      {"(check acl who \"open\")", 1},
      {"(check acl \"nodeB\" \"open\")", 0},
      {"(check acl who (+ \"op\" \"en\"))", 1},
      {"(check acl who \"read\")", 0},
  };
  for (const auto& c : cases) {
    TqVMVariant* v = nullptr;
    ASSERT_EQ(run(c.source, &v), 0u) << c.source;
    EXPECT_EQ(v->v.u32, c.result) << c.source;
    TqVMVariantFree(v);
  }
  TqACLFree(acl);
}

TEST_F(VmBuiltins, WrongArgumentKindsAreRefusedAtTheOpcode) {
  // n is a uint32, a kind none of these operand slots accept. In the last case the -1 literal
  // fails the uint32 start check in the same way.
  ASSERT_EQ(TqVMEnvironmentSetVarUINT32(env_, "n", 5), 0u);
  struct Case {
    const char* source;
    const char* line;
  } cases[] = {
      {"(firm n)", "Error execute FIRM byte code offset 7"},
      {"(field n x)", "Error execute FIELD byte code offset 18"},
      {"(check n \"u\" \"r\")", "Error execute CHECK byte code offset 29"},
      {"(substr n 1 1)", "Error execute SUBSTR byte code offset 25"},
      {"(substr \"ab\" -1 1)", "Error execute SUBSTR byte code offset 30"},
  };
  for (const auto& c : cases) {
    clear();
    TqVMVariant* v = nullptr;
    // Each case fails at its opcode with WRONG_VARIABLE_TYPE, and the logged line carries that
    // opcode's offset.
    EXPECT_EQ(run(c.source, &v), TQERR_VM_WRONG_VARIABLE_TYPE) << c.source;
    EXPECT_TRUE(endsWith(onlyLine(), c.line)) << c.source << " -> " << onlyLine();
  }
}

}  // namespace
