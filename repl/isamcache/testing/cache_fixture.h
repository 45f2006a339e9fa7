// Fixture of the ISAM cache's tests: the scheme fixture of the core library (scratch directory,
// captured process log, schemes from INI text) and cache connections loaded by name through the
// table library, as a program opens them, on a SQLite file database of the TqDBSQLite3 driver
// that the sqlite3 tool reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TqReplISAMCache.h"
#include "TqTbl.h"
#include "testing/schemes.h"
#include "testing/sqlite3_cli.h"

namespace isamcachetest {

// The record structure of table t: id, rev, act (i8) and val (c20: 21 bytes), 8-aligned.
struct Row {
  int64_t id = 0;
  int64_t rev = 0;
  int64_t act = 0;
  char val[21] = {};
  char pad[3] = {};
};
static_assert(sizeof(Row) == 48, "the structure of table t");

inline Row row(int64_t id, int64_t rev, int64_t act, const char* val = "") {
  Row r;
  r.id = id;
  r.rev = rev;
  r.act = act;
  std::strncpy(r.val, val, sizeof r.val - 1);
  return r;
}

// Scheme S: table t (id, rev, act, val) with its custom lines, and, when given, a second table
// u of the same form with its own lines.
inline std::string schemeIni(const std::string& custom, const std::string& second = "-") {
  auto table = [](const std::string& name, const std::string& lines) {
    return "[table:S:" + name + "]\nfield=id,i8," + name + ".id\nfield=rev,i8," + name +
           ".rev\nfield=act,i8," + name + ".act\nfield=val,c20," + name +
           ".val\nindex=" + name + "_id,unique,id\nindex=" + name + "_rev,unique,rev\nindex=" + name +
           "_val,val\n" + lines;
  };
  std::string text = "[dbscheme:S]\ntable=t\n" + std::string(second == "-" ? "" : "table=u\n") +
                     "lifenumber=0\n" + table("t", custom);
  if (second != "-") text += table("u", second);
  return text;
}

class CacheFixture : public schemetest::SchemeFixture {
 protected:
  void TearDown() override {
    for (TqTblTable* t : tables_) TqTBLCloseTable(t);
    for (TqTblConnection* c : conns_) TqTBLFreeConnection(c);
    tables_.clear();
    conns_.clear();
    SchemeFixture::TearDown();
  }

  std::string dbFile() const { return dir_ + "/c.db"; }
  std::string dbString() const { return "TqDBSQLite3;;" + dbFile(); }
  // The library's file as a program names it (the table library finds it case-insensitively).
  std::string tblString() const { return "TqReplIsamCache.dll;" + dbString(); }

  // Creates the scheme's tables in the database (kept when they exist).
  TqDBScheme* createDb(const std::string& ini) {
    TqDBScheme* s = mustLoad(ini);
    EXPECT_EQ(TqTBLCreateDatabase(tblString().c_str(), s, 0x2), 0u) << ::testing::PrintToString(lines());
    return s;
  }
  // A cache connection on the scheme, loaded when asked.
  TqTblConnection* open(TqDBScheme* s, bool load = true) {
    TqTblConnection* c = nullptr;
    EXPECT_EQ(TqTBLOpenConnection(s, tblString().c_str(), &c), 0u);
    if (!c) return nullptr;
    conns_.push_back(c);
    if (load) {
      EXPECT_EQ(TqTBLLoadDatabase(c), 0u);
    }
    return c;
  }
  TqTblConnection* open(const std::string& ini, bool load = true) {
    return open(createDb(ini), load);
  }
  TqTblTable* table(TqTblConnection* c, size_t index = 0) {
    TqTblTable* t = nullptr;
    EXPECT_EQ(TqTBLOpenTableByIndex(c, index, &t), 0u);
    if (t) tables_.push_back(t);
    return t;
  }
  // What sqlite3 reads of the database.
  std::string sql(const std::string& statement) const {
    return tqtest::sqlite3(dbFile(), statement);
  }
  std::string rows(const char* table = "t") const {
    return sql(std::string("SELECT id,rev,act FROM ") + table + " ORDER BY id");
  }

  // Inserts rows with the given values in one transaction.
  void insert(TqTblConnection* c, TqTblTable* t, std::initializer_list<const char*> values) {
    ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
    for (const char* v : values) {
      Row r = row(0, 0, 0, v);
      ASSERT_EQ(TqTBLInsertRecord(t, &r), 0u);
    }
    ASSERT_EQ(TqTBLCommit(c), 0u);
  }

  std::vector<TqTblConnection*> conns_;
  std::vector<TqTblTable*> tables_;
};

}  // namespace isamcachetest
