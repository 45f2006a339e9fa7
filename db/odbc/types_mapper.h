// The ODBC driver's type map, one per connection: a field type of the system (letter, N, M)
// to the ODBC C type, C buffer size, SQL type, parameter column size and digits and the
// column text for CREATE TABLE; and back, a result column's SQL type, size and digits to a
// field type of the system. Built-in rows, overridable key by key from the settings INI:
//
//   [tqdbodbc:driver]     max_binary_size, max_char_size (8000): ordinary vs long rows
//   [tqdbodbc:tq_to_sql]  def_col_nc ("NOT NULL"): suffix of every column text
//                         <row key>=<SQL type name>[,<column size>[,<digits>]][;<column text>]
//   [tqdbodbc:sql_to_tq]  <SQL type key>=<field type> such as c%dbN%, s%dbN%.%dbM%, i2, t
//
// Size fields hold a number or a token resolved when a row is applied: %TQN% / %TQM% the
// field's N / M, %DBN% / %DBM% the column's size / digits from ODBC, and (C buffer size only)
// N+1 or 2N+2 (0 when N is 0). Read-only after Connect.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TqSys.h"

namespace NS_TqDBODBC {

// Tokens as stored in the size fields.
enum SizeToken : int32_t {
  kTokenTqN = -16,
  kTokenTqM = -15,
  kTokenDbN = -14,
  kTokenDbM = -13,
  kTokenNPlus1 = -10,
  kToken2NPlus2 = -9,
};

struct MappedType {
  std::string typeText;  // letter, with the size digit for i1..u8
  uint32_t n = 0;
  int32_t m = 0;
  SQLSMALLINT cType = 0;
  int32_t cBufferSize = 0;  // 0: a long value, read with SQLGetData
  SQLSMALLINT sqlType = 0;
  int32_t dbColumnSize = 0;
  int32_t dbDigits = 0;
  std::string ddl;  // column text template for CREATE TABLE
};

class TypesMapper {
 public:
  TypesMapper();

  // The built-in rows and reverse map, with "NOT NULL" after every column text.
  TqErr LoadDefaults();
  // The same, overridden by the settings INI; the first error is returned (and logged).
  TqErr LoadFromIni(CIniImpl* ini);

  TqErr MapFieldType(MappedType* out, const char* typeText, uint32_t n, int32_t m) const;
  TqErr MapSqlType(MappedType* out, SQLSMALLINT sqlType, uint32_t columnSize,
                   int32_t digits) const;
  // Copy-out of the column text: *length required; 15 without buffer, 7 when short.
  TqErr GetColumnType(const char* typeText, uint32_t n, int32_t m, char* buffer,
                      size_t* length) const;

 private:
  // Row indexes in the built-in order.
  enum Row { kI1, kI2, kI4, kI8, kU1, kU2, kU4, kU8, kC, kB, kBl, kD, kS, kT, kF, kA, kCl, kZ,
             kZl, kW, kWl, kRowCount };

  void loadBuiltInRows(const std::string& suffix);
  TqErr chooseRow(const char* typeText, uint32_t n, int* row) const;
  TqErr applyRowOverride(int row, const char* key, const char* value, const std::string& suffix);
  TqErr parseReverse(const char* key, SQLSMALLINT sqlType, const char* value);

  std::vector<MappedType> rows_;
  std::string defColNc_ = "NOT NULL";
  uint32_t maxBinarySize_ = 8000;
  uint32_t maxCharSize_ = 8000;
  std::map<SQLSMALLINT, MappedType> reverse_;
};

}  // namespace NS_TqDBODBC
