// Bodies of packed rows into records, with in-memory records of the core library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TqDB.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

// Callback state shared by newRecord and recordDone; failOnRow is the zero-based row whose
// recordDone returns failWith instead of 0, and -1 never matches.
struct Seen {
  TqDBTableScheme* table = nullptr;
  std::vector<std::string> rows;  // "k|s|d-size|t.msec" per finished record
  int failOnRow = -1;
  TqErr failWith = 0;
};

// TqDBParseToCallback frees each record made here once recordDone returns, so the callbacks never
// free it.
TqErr newRecord(TqDBRecord** out, void* user) {
  return TqRecordCreateInMemory(out, static_cast<Seen*>(user)->table);
}

// The return codes of the getters are ignored, so a failed read leaves k at 0, s empty or a length
// at 0 in the row string.
TqErr recordDone(TqDBRecord* record, void* user) {
  Seen* seen = static_cast<Seen*>(user);
  int32_t k = 0;
  TqRecordGetFieldINT32(record, "k", &k);
  char s[16] = {0};
  size_t size = sizeof s;
  TqRecordGetField(record, "s", s, &size);
  size_t d5 = 0, d4 = 0;
  TqRecordGetFieldByIndex(record, 2, nullptr, &d5);
  TqRecordGetFieldByIndex(record, 3, nullptr, &d4);
  // The last two parts are the value lengths of fields 2 and 3 (d and e), asked for with a null
  // buffer, so they show the lengths decimalLength gave the record.
  seen->rows.push_back(std::to_string(k) + "|" + s + "|" + std::to_string(d5) + "|" +
                       std::to_string(d4));
  // The failing row is pushed before the code is returned, so rows.size() counts it too.
  if (static_cast<int>(seen->rows.size()) - 1 == seen->failOnRow) return seen->failWith;
  return 0;
}

class BodyParseTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    // Fields k, s, d and e; their type texts i4, c10, d16.5 and d16.4 are the formats the parser
    // reads each row with.
    std::string ini = files_.write("s.ini",
                                   "[dbscheme:S]\ntable=T\n"
                                   "[table:S:T]\nfield=k,i4\nfield=s,c10\nfield=d,d16.5\n"
                                   "field=e,d16.4\n");
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "S"), 0u);
    ASSERT_EQ(TqSchemeGetTableByName(scheme_, "T", &seen_.table), 0u);
    TqMsgInitCompose(&body_);
  }
  void TearDown() override {
    TqMsgFreeCompose(&body_);
    TqSchemeFreeTableScheme(seen_.table);
    TqSchemeFreeScheme(scheme_);
    ProcessLogTest::TearDown();
  }
  void addRow(int32_t k, const char* s) {
    TqBCDII d, e;
    TqBCDIIInit(&d, TQBCDII_TYPE(16, 5));
    TqBCDIIInit(&e, TQBCDII_TYPE(16, 4));
    ASSERT_EQ(TqBCDIIGetFromStr(&d, "12.5") & 17u, 0u);
    ASSERT_EQ(TqBCDIIGetFromStr(&e, "-3.25") & 17u, 0u);
    // The compose format is the four field type texts in field order, which is the layout
    // TqDBParseToCallback expects for one row.
    ASSERT_EQ(TqMsgCompose(&body_, "i4c10d16.5d16.4", k, s, &d, &e), 0u);
  }
  TqErr parse(ParseState* state) {
    return TqDBParseToCallback(&newRecord, &recordDone, seen_.table, state, &seen_);
  }

  tqtest::TempDir files_;
  TqDBScheme* scheme_ = nullptr;
  Seen seen_;
  ComposeBuffer body_;
};

TEST_F(BodyParseTest, RowsBecomeRecordsWithTheirValueLengths) {
  addRow(1, "one");
  addRow(-2, "two");
  ParseState state;
  TqMsgInitParse(&state, body_.data, body_.length);
  EXPECT_EQ(parse(&state), 0u);
  // d16.5: 16 / 2 + 1 + 2 bytes; d16.4: 16 / 2 + 0 + 2.
  EXPECT_EQ(seen_.rows, (std::vector<std::string>{"1|one|11|10", "-2|two|11|10"}));
  EXPECT_EQ(state.offset, state.size);

  seen_.rows.clear();
  // The loop runs only while offset is below size, so a spent state returns 0 without calling
  // newRecord.
  EXPECT_EQ(parse(&state), 0u) << "offset at the size: nothing to do";
  EXPECT_TRUE(seen_.rows.empty());
  // A null callback is the wrong-arguments code, 2 here, as the odd-size test also expects.
  EXPECT_EQ(TqDBParseToCallback(nullptr, &recordDone, seen_.table, &state, &seen_), 2u);
}

TEST_F(BodyParseTest, BodyCutInsideARowStopsThere) {
  addRow(1, "one");
  size_t whole = body_.length;
  addRow(2, "two");
  ParseState state;
  // Row index 1 starts at whole, so only 2 of its i4's 4 bytes lie inside the size; row 0 has
  // already been handed to recordDone when the parser's error comes back.
  TqMsgInitParse(&state, body_.data, whole + 2);  // row 1's i4 is cut
  EXPECT_EQ(parse(&state), 0x1004u);
  EXPECT_EQ(seen_.rows, (std::vector<std::string>{"1|one|11|10"}));
  EXPECT_TRUE(tqtest::LogCapture::logged({"Couldn't parse field; record 1; field 0"}));
}

TEST_F(BodyParseTest, CallbackFailureEndsTheParseWithItsCode) {
  addRow(1, "one");
  addRow(2, "two");
  addRow(3, "three");
  // Row 1's recordDone returns 0x8018, which the parse returns unchanged; row 2 is never parsed.
  seen_.failOnRow = 1;
  seen_.failWith = 0x8018;
  ParseState state;
  TqMsgInitParse(&state, body_.data, body_.length);
  EXPECT_EQ(parse(&state), 0x8018u);
  EXPECT_EQ(seen_.rows.size(), 2u);
}

TEST_F(BodyParseTest, NullValueInTheBodyIsANullField) {
  TqBCDII d, e;
  TqBCDIIInit(&d, TQBCDII_TYPE(16, 5));
  TqBCDIIInit(&e, TQBCDII_TYPE(16, 4));
  // A null pointer for the c10 field composes the null value, which parseField turns into a null
  // field rather than a zero-length string.
  ASSERT_EQ(TqMsgCompose(&body_, "i4c10d16.5d16.4", 4, static_cast<const char*>(nullptr), &d, &e),
            0u);
  ParseState state;
  TqMsgInitParse(&state, body_.data, body_.length);
  struct Target {
    TqDBTableScheme* table;
    int isNull = -1;
  } target{seen_.table};
  auto make = [](TqDBRecord** out, void* user) -> TqErr {
    return TqRecordCreateInMemory(out, static_cast<Target*>(user)->table);
  };
  auto done = [](TqDBRecord* record, void* user) -> TqErr {
    size_t size = 0;
    TqRecordGetFieldEx(record, "s", nullptr, &size, &static_cast<Target*>(user)->isNull);
    return TqErr{0};
  };
  EXPECT_EQ(TqDBParseToCallback(make, done, seen_.table, &state, &target), 0u);
  EXPECT_EQ(target.isNull, 1);
}

TEST_F(BodyParseTest, IntegerOfAnOddSizeIsRefused) {
  // A table scheme is not checked for i/u widths by the record, so build one by hand.
  TqDBTableScheme* odd = IntCreateTableScheme("O", 1);
  ASSERT_NE(odd, nullptr);
  TqErr added = IntAddTextCbk("table:S:O", "field", "k,i3", odd);
  if (added != 0) {
    TqSchemeFreeTableScheme(odd);
    GTEST_SKIP() << "the scheme loader refuses i3 itself (" << added << ")";
  }
  TqMsgCompose(&body_, "i4", 1);
  ParseState state;
  TqMsgInitParse(&state, body_.data, body_.length);
  // The new-record callback gives a record of the regular table: only the field types of the
  // scheme handed to the parser count.
  EXPECT_EQ(TqDBParseToCallback(&newRecord, &recordDone, odd, &state, &seen_), 2u);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Couldn't parse field; record 0; field 0"}));
  TqSchemeFreeTableScheme(odd);
}

}  // namespace
