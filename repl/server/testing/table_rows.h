// Rows written into replicated tables for the server library's tests: the first table of a
// scheme in a SQLite database (its rows replaced each time), and in an in-memory table-library
// table (":TQISAM:"). A row is its fields by name with their bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "TqDB.h"
#include "TqTbl.h"

namespace replservertest {

using FieldValues = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

inline std::vector<uint8_t> i8Value(int64_t v) {
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}
inline std::vector<uint8_t> textValue(const std::string& text) {
  return std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1);
}

// Replaces the rows of the scheme's first table in db, creating the table first when create is
// set; the open table (the caller closes it).
inline TqDBTable* writeDbRows(TqDBConnection* db, TqDBScheme* scheme, bool create,
                              const std::vector<FieldValues>& rows) {
  TqDBTableScheme* item = nullptr;
  EXPECT_EQ(TqSchemeGetItemByIndex(scheme, 0, &item, TQSCHEME_ITEMS_ALL), 0u);
  char name[65] = {0};
  size_t size = sizeof name;
  EXPECT_EQ(TqSchemeGetTableName(item, name, &size), 0u);
  if (create) {
    EXPECT_EQ(TqDBCreateTable(db, item), 0u);
  }
  TqSchemeFreeTableScheme(item);
  EXPECT_EQ(TqDBExecute(db, ("DELETE FROM \"" + std::string(name) + "\"").c_str()), 0u);
  TqDBTable* table = nullptr;
  EXPECT_EQ(TqDBOpenTableByName(db, name, &table), 0u);
  for (const FieldValues& row : rows) {
    TqDBRecord* rec = nullptr;
    EXPECT_EQ(TqDBNewRecord(table, &rec), 0u);
    for (const auto& field : row)
      EXPECT_EQ(TqDBSetField(rec, field.first.c_str(), field.second.data(), field.second.size()), 0u)
          << field.first;
    EXPECT_EQ(TqDBInsertRecord(rec), 0u);
    TqDBFreeRecord(rec);
  }
  return table;
}

// The scheme's first table in the table library's in-memory engine; the table library is
// started for the object's lifetime.
class TblRows {
 public:
  TblRows() { EXPECT_EQ(TqTBLStartup(), 0u); }
  ~TblRows() {
    close();
    TqTBLCleanup();
  }
  TblRows(const TblRows&) = delete;
  TblRows& operator=(const TblRows&) = delete;

  // A new table with the rows (the previous one is closed).
  TqTblTable* write(TqDBScheme* scheme, const std::vector<FieldValues>& rows) {
    close();
    EXPECT_EQ(TqTBLOpenConnection(scheme, ":TQISAM:;", &conn_), 0u);
    EXPECT_EQ(TqTBLOpenTableByIndex(conn_, 0, &table_), 0u);
    TqDBTableScheme* item = nullptr;
    EXPECT_EQ(TqSchemeGetItemByIndex(scheme, 0, &item, TQSCHEME_ITEMS_ALL), 0u);
    size_t imageSize = 0;
    EXPECT_EQ(TqRecordGetStructSize(item, &imageSize), 0u);
    std::vector<uint8_t> image(imageSize);
    TqDBRecord* rec = nullptr;
    EXPECT_EQ(TqRecordCreateInMemoryEx(&rec, item, nullptr, &imageSize, image.data()), 0u);
    for (const FieldValues& row : rows) {
      TqRecordClear(rec);
      for (const auto& field : row)
        EXPECT_EQ(TqRecordSetField(rec, field.first.c_str(), field.second.data(), field.second.size()),
                  0u)
            << field.first;
      EXPECT_EQ(TqTBLInsertRecord(table_, image.data()), 0u);
    }
    TqRecordFree(rec);
    TqSchemeFreeTableScheme(item);
    return table_;
  }

 private:
  void close() {
    if (table_) TqTBLCloseTable(table_);
    if (conn_) TqTBLCloseConnection(conn_);
    table_ = nullptr;
    conn_ = nullptr;
  }
  TqTblConnection* conn_ = nullptr;
  TqTblTable* table_ = nullptr;
};

}  // namespace replservertest
