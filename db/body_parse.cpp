// Message bodies that carry rows of a table: one value per field of the table scheme, in field
// order, each in the binary encoding of the core format parser with the field's own type text
// as its format (see "Binary composer and parser" in TqSys.h); rows follow one another until
// the parse state's size. Each row becomes a record handed to the caller, or inserted into a
// DB table.
#include <cstring>
#include <vector>

#include "TqDB.h"
#include "common/db_driver.h"

namespace {

// The value length a record is given for a decimal of precision n (low 8 bits) and scale s.
size_t decimalLength(uint32_t n, int32_t s) {
  uint32_t precision = n & 0xFF;
  uint32_t scale = static_cast<uint32_t>(s) & 0xFF;
  if (precision == 0) return 0;
  return precision / 2 + (((precision | scale) & 1) ? 1 : 0) + 2;
}

// Parses the next value of the field and sets it in the record.
TqErr parseField(ParseState* state, TqDBRecord* record, uint32_t index, const FieldInfo& info) {
  const char* type = info.type;
  switch (type[0]) {
    case 'a': {
      char c = 0;
      TqErr rc = TqMsgParseGetPointer(state, type, &c);
      return rc != 0 ? rc : TqRecordSetFieldByIndex(record, index, &c, 1);
    }
    case 'f': {
      double d = 0;
      TqErr rc = TqMsgParseGetPointer(state, type, &d);
      return rc != 0 ? rc : TqRecordSetFieldByIndex(record, index, &d, 8);
    }
    case 'i':
    case 'u': {
      if (info.size != 1 && info.size != 2 && info.size != 4 && info.size != 8)
        return TQERR_COMMON_WRONG_ARGUMENTS;
      uint8_t v[8] = {0};
      TqErr rc = TqMsgParseGetPointer(state, type, v);
      return rc != 0 ? rc : TqRecordSetFieldByIndex(record, index, v, info.size);
    }
    case 't': {
      TqTIME t;
      std::memset(&t, 0, sizeof t);
      TqErr rc = TqMsgParseGetPointer(state, type, &t);
      return rc != 0 ? rc : TqRecordSetFieldByIndex(record, index, &t, 10);
    }
    case 'b': {
      const void* p = nullptr;
      size_t length = 0;
      TqErr rc = TqMsgParseGetPointer(state, type, &p, &length);
      if (rc != 0) return rc;
      if (!p) return TqRecordSetFieldNullByIndex(record, index);
      return TqRecordSetFieldByIndex(record, index, p, length);
    }
    case 'c':
    case 'w':
    case 'z':
    case 'd':
    case 's': {
      const void* p = nullptr;
      TqErr rc = TqMsgParseGetPointer(state, type, &p);
      if (rc != 0) return rc;
      // A null value in the body (the null length word) is a null field.
      if (!p) return TqRecordSetFieldNullByIndex(record, index);
      size_t length = 0;
      if (type[0] == 'c') {
        length = std::strlen(static_cast<const char*>(p)) + 1;
      } else if (type[0] == 'w') {
        const uint8_t* u = static_cast<const uint8_t*>(p);
        size_t units = 0;
        while (u[2 * units] != 0 || u[2 * units + 1] != 0) ++units;
        length = (units + 1) * 2;
      } else if (type[0] == 'z') {
        uint32_t n = 0;
        std::memcpy(&n, p, 4);
        length = static_cast<size_t>(n) + 4;
      } else {
        length = decimalLength(info.size, info.scale);
      }
      return TqRecordSetFieldByIndex(record, index, p, length);
    }
    default:
      return TQERR_DB_WRONG_DB_SCHEME;
  }
}

// TqDBParseToTable's callbacks: the record made last is the one to insert.
struct TableTarget {
  TqDBTable* table;
  TqDBRecord* made = nullptr;
};

TqErr newTableRecord(TqDBRecord** out, void* user) {
  TableTarget* target = static_cast<TableTarget*>(user);
  TqErr rc = TqDBNewRecord(target->table, out);
  target->made = rc == 0 ? *out : nullptr;
  return rc;
}

TqErr insertTableRecord(TqDBRecord* record, void* user) {
  TableTarget* target = static_cast<TableTarget*>(user);
  if (!record || record != target->made) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TqDBInsertRecord(record);
}

}  // namespace

extern "C" {

TQDB_API TqErr TqDBParseToCallback(TqDBNewRecordProc newRecord, TqDBRecordDoneProc recordDone,
                                   TqDBTableScheme* table, ParseState* state, void* user) {
  if (!newRecord || !recordDone || !table || !state) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t count = 0;
  TqErr rc = TqSchemeGetFieldCount(table, &count);
  std::vector<FieldInfo> fields(count);
  for (size_t j = 0; rc == 0 && j < count; ++j) {
    rc = TqSchemeGetFieldInfoByIndex(table, j, &fields[j]);
    if (rc != 0)
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "db", "Couldn't get field info; field %d",
                  static_cast<int>(j));
  }
  if (rc != 0) return rc;

  for (int n = 0; state->offset < state->size; ++n) {
    TqDBRecord* record = nullptr;
    rc = newRecord(&record, user);
    if (rc != 0) {
      TqRecordFree(record);
      return rc;
    }
    for (size_t j = 0; j < count; ++j) {
      rc = parseField(state, record, static_cast<uint32_t>(j), fields[j]);
      if (rc != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, "db", "Couldn't parse field; record %d; field %d", n,
                    static_cast<int>(j));
        TqRecordFree(record);
        return rc;
      }
    }
    rc = recordDone(record, user);
    TqRecordFree(record);
    if (rc != 0) return rc;
  }
  return 0;
}

TQDB_API TqErr TqDBParseToTable(TqDBTable* table, ParseState* state) {
  if (!table || !state) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* scheme = nullptr;
  TqErr rc = TqDBGetSchemeFromTable(table, &scheme);
  if (rc != 0) return rc;
  TableTarget target{table};
  rc = TqDBParseToCallback(&newTableRecord, &insertTableRecord, scheme, state, &target);
  TqSchemeFreeTableScheme(scheme);
  return rc;
}

}  // extern "C"
