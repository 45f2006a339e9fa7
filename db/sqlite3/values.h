// Field values between records and SQLite. How each field type is stored:
//
//   type        column type  stored as
//   i1..i8      INTEGER      the integer
//   u1, u2, u4  INTEGER      the integer
//   u8          INTEGER      the 64 bits as a signed integer (exact; values of 2^63 and more
//                            read back exactly but sort and compare as negative numbers)
//   f           REAL         the double
//   a, c        TEXT         the characters
//   w           TEXT         the text in UTF-8 (SQLite converts from and to UTF-16)
//   b           BLOB         the bytes
//   z           BLOB         the bytes after the length word
//   d, s        TEXT         the decimal's text with its own scale (exact; compares as text)
//   t           TEXT         'YYYY-MM-DD HH:MM:SS.mmm' (compares in time order)
//
// Reading converts any storage class to the field's type: integers from INTEGER, REAL or a
// decimal text, texts from any value's text, decimals from the text, times from the text
// (also without milliseconds or time of day).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TqSys.h"

namespace NS_TqDBSQLite3 {

constexpr const char* kCategory = "tqdb-sqlite3";

struct FieldType {
  char letter = 0;
  uint32_t n = 0;
  int32_t s = 0;
  size_t cSize = 0;  // bytes of the C form (c20 21, t 10); 0 for no limit
};

TqErr fieldTypeOf(TqDBTableScheme* table, size_t position, FieldType* out);
// A requested type (type text's first letter, N, S).
FieldType requestedType(const char* type, uint32_t n, uint32_t s);
// The column type of a result without scheme: from the declared type, else the value's class.
FieldType columnType(const char* declared, int storageClass);

// The column text of CREATE TABLE for a field type, with suffix appended.
TqErr columnDefinition(const char* typeText, uint32_t n, std::string* out);

// Binds the C form of a value (bytes, size) of the type as parameter p.
int bindValue(sqlite3_stmt* stmt, int p, const FieldType& type, const uint8_t* value, size_t size);
// Binds the field of a record (null, or its value) as parameter p.
TqErr bindRecordField(sqlite3_stmt* stmt, int p, TqDBRecord* record, uint32_t index,
                      const FieldType& type, std::vector<uint8_t>* scratch);

// The C form of a value of the type; *isNull for an SQL NULL (out then empty).
TqErr readValue(sqlite3_value* value, const FieldType& type, std::vector<uint8_t>* out,
                bool* isNull);

// The copy-out of a record read: a null gives *isNull 1, size 0 and the type's empty value
// when a buffer is given; no buffer 0xF with the size, a small one 0x7 with the size.
TqErr copyOut(const std::vector<uint8_t>& bytes, bool isNull, const FieldType& type, void* buffer,
              size_t* size, int* isNullOut);

// Time texts.
std::string timeText(const TqTIME& t);
bool parseTime(const char* text, TqTIME* t);

}  // namespace NS_TqDBSQLite3
