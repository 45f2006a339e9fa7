/*
 * Keeps one row's field values for ODBC. AddBinding or BuildFromScheme lays each field's C buffer
 * out in one block, and Allocate creates that block once. The Bind methods then hand each slot's
 * fixed address and its binding's indicator to a CStmt, as result columns or as input parameters.
 * SetField and SetFieldNull write values and mark bindings set, so only set bindings become
 * parameters in BindSetParameters and BindNamedParameters. GetField and IsFieldNull read back
 * after a fetch; bindings with C buffer size 0 are read through the statement's GetData instead of
 * their slot.
 */
#include "bind_buf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "stmt.h"

namespace NS_TqDBODBC {
namespace {

constexpr const char* kCategory = "tqdb-odbc";

}  // namespace

size_t CBindBuf::ValueSize(char letter, uint32_t n, int32_t m) {
  return tq::db::ValueSize(letter, n, m);
}

TqErr CBindBuf::FillNull(const char* type, uint32_t n, int32_t m, void* buffer, size_t size) {
  return tq::db::FillNull(type, n, m, buffer, size);
}

// Converts a binding's mapped type to the shared conversion form: the letter is the first
// character of the type text, or '\0' when the text is empty, and N, M and the C buffer size are
// copied over.
tq::db::CValueType CBindBuf::cType(const FieldBinding& b) {
  tq::db::CValueType t;
  t.letter = b.type.typeText.empty() ? '\0' : b.type.typeText[0];
  t.n = b.type.n;
  t.m = b.type.m;
  t.cBufferSize = static_cast<size_t>(b.type.cBufferSize);
  return t;
}

void CBindBuf::AddBinding(const MappedType& type) {
  FieldBinding b;
  b.type = type;
  b.offset = blockSize_;
  bindings_.push_back(b);
  // Rounding up keeps every next offset a multiple of 4: buffers of 21, 8 and 0 bytes get offsets
  // 0, 24 and 32, leaving the block size at 32. All bindings must be added before the first
  // Allocate, because it never resizes the block.
  blockSize_ += (static_cast<size_t>(type.cBufferSize) + 3) & ~size_t(3);
}

TqErr CBindBuf::BuildFromScheme(TqDBTableScheme* scheme, const TypesMapper& types) {
  if (scheme) {
    size_t count = 0;
    TqErr rc = TqSchemeGetFieldCount(scheme, &count);
    if (rc != 0) return rc;
    // A scheme with no fields is refused rather than giving an empty buffer; a null scheme goes
    // straight to Allocate with whatever bindings already exist.
    if (count == 0) return TQERR_DB_EMPTY_SCHEME;
    for (size_t i = 0; i < count; ++i) {
      FieldInfo info;
      rc = TqSchemeGetFieldInfoByIndex(scheme, i, &info);
      if (rc != 0) return rc;
      MappedType t;
      // A mapping failure stops the loop, and the bindings added for earlier fields stay in place.
      rc = types.MapFieldType(&t, info.type, info.size, info.scale);
      if (rc != 0) return rc;
      AddBinding(t);
    }
  }
  return Allocate();
}

TqErr CBindBuf::Allocate() {
  // Once the block exists this returns at once, so every Bind and Set method can call it freely.
  if (block_) return 0;
  // The trailing () zeroes the block. A zero size still allocates one byte, so block_ is non-null
  // and a buffer with no bindings counts as allocated.
  block_.reset(new (std::nothrow) uint8_t[blockSize_ ? blockSize_ : 1]());
  return block_ ? 0 : TQERR_COMMON_NO_MEMORY;
}

TqErr CBindBuf::BindColumns(CStmt* statement) {
  TqErr rc = Allocate();
  if (rc != 0) return rc;
  for (size_t i = 0; i < bindings_.size(); ++i) {
    FieldBinding& b = bindings_[i];
    // Each column gets its binding's slot and indicator, so a fetch fills them in place for
    // GetField and IsFieldNull to read.
    rc = statement->BindColumn(static_cast<SQLUSMALLINT>(i), b.type, place(b), &b.indicator);
    if (rc != 0) return rc;
  }
  return 0;
}

TqErr CBindBuf::BindSetParameters(CStmt* statement, const uint32_t* extra, uint32_t count) {
  TqErr rc = Allocate();
  if (rc != 0) return rc;
  // Every extra index is checked before anything is bound. A bad index, or a null list with a
  // non-zero count, therefore binds nothing.
  for (uint32_t k = 0; k < count; ++k)
    if (!extra || extra[k] >= bindings_.size()) return TQERR_COMMON_WRONG_ARGUMENTS;
  SQLUSMALLINT parameter = 0;
  // Example: with four bindings, fields 1 and 3 set and extra {3}, parameter 0 is field 1,
  // parameter 1 is field 3, and parameter 2 is field 3 again.
  for (FieldBinding& b : bindings_) {
    if (!b.set) continue;
    rc = statement->BindParameter(parameter++, b.type, place(b), &b.indicator);
    if (rc != 0) return rc;
  }
  for (uint32_t k = 0; k < count; ++k) {
    FieldBinding& b = bindings_[extra[k]];
    if (!b.set) continue;
    rc = statement->BindParameter(parameter++, b.type, place(b), &b.indicator);
    if (rc != 0) return rc;
  }
  return 0;
}

TqErr CBindBuf::BindNamedParameters(CStmt* statement, TqDBTableScheme* scheme,
                                    const std::vector<std::string>& names) {
  if (!scheme) return 0;
  TqErr rc = Allocate();
  if (rc != 0) return rc;
  SQLUSMALLINT parameter = 0;
  for (const std::string& name : names) {
    size_t field = 0;
    // A leading '@' is dropped before the lookup, so "@id" and "id" name the same field. Unset
    // fields are skipped without using up a parameter number.
    rc = TqSchemeGetFieldIndexByName(scheme, name.c_str() + (name[0] == '@' ? 1 : 0), &field);
    if (rc != 0) return rc;
    if (field >= bindings_.size()) return TQERR_DB_NO_SUCH_FIELD;
    FieldBinding& b = bindings_[field];
    if (!b.set) continue;
    rc = statement->BindParameter(parameter++, b.type, place(b), &b.indicator);
    if (rc != 0) return rc;
  }
  return 0;
}

// Binds at the caller's parameter number whether or not the set flag is on.
TqErr CBindBuf::BindOneParameter(CStmt* statement, uint32_t field, SQLUSMALLINT parameter) {
  if (field >= bindings_.size()) return TQERR_DB_NO_SUCH_FIELD;
  TqErr rc = Allocate();
  if (rc != 0) return rc;
  FieldBinding& b = bindings_[field];
  return statement->BindParameter(parameter, b.type, place(b), &b.indicator);
}

void CBindBuf::SetAllFlags() {
  for (FieldBinding& b : bindings_) b.set = true;
}

void CBindBuf::ClearSetFlags() {
  for (FieldBinding& b : bindings_) b.set = false;
}

TqErr CBindBuf::GetBinding(uint32_t field, FieldBinding** out) {
  if (field >= bindings_.size()) return TQERR_DB_NO_SUCH_FIELD;
  *out = &bindings_[field];
  return 0;
}

TqErr CBindBuf::SetFieldNull(uint32_t field, bool* wasSet) {
  if (field >= bindings_.size()) return TQERR_DB_NO_SUCH_FIELD;
  FieldBinding& b = bindings_[field];
  if (wasSet) *wasSet = b.set;
  // The indicator alone marks NULL; the slot's bytes are left as they were.
  b.indicator = SQL_NULL_DATA;
  b.set = true;
  return 0;
}

TqErr CBindBuf::SetField(uint32_t field, const void* value, size_t length, bool* wasSet) {
  if (field >= bindings_.size()) return TQERR_DB_NO_SUCH_FIELD;
  if (!value) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr rc = Allocate();
  if (rc != 0) return rc;
  FieldBinding& b = bindings_[field];
  SQLLEN indicator = 0;
  // The value is converted into the slot first; on failure the indicator, the set flag and *wasSet
  // are all left as they were.
  rc = tq::db::WriteCValue(cType(b), place(b), value, length, &indicator);
  if (rc != 0) return rc;
  if (wasSet) *wasSet = b.set;
  b.indicator = indicator;
  b.set = true;
  return 0;
}

TqErr CBindBuf::IsFieldNull(uint32_t field, int* isNull, CStmt* statement) {
  if (bindings_.empty()) return TQERR_DB_NO_RECORDSET_RETURNED;
  if (field >= bindings_.size()) return TQERR_DB_NO_SUCH_FIELD;
  if (!isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  FieldBinding& b = bindings_[field];
  // Bound bindings answer from the indicator that the last fetch stored.
  if (b.type.cBufferSize > 0) {
    *isNull = b.indicator == SQL_NULL_DATA;
    return 0;
  }
  uint8_t scratch[2];
  SQLLEN indicator = 0;
  // Long bindings are probed with a zero-length GetData into a scratch area. NULL, SQL_NO_TOTAL or
  // a non-negative length settle the answer; any other indicator is a driver error.
  TqErr rc = statement->GetData(static_cast<SQLUSMALLINT>(field), b.type.cType, scratch, 0, &indicator);
  if (rc != 0) return rc;
  if (indicator == SQL_NULL_DATA) {
    *isNull = 1;
  } else if (indicator == SQL_NO_TOTAL || indicator >= 0) {
    *isNull = 0;
  } else {
    TqLogFatalEx(kCategory, "Error in %s (%d) (Unexpected value in the len_or_ind variable)",
                 __FILE__, __LINE__);
    return TQERR_DB_DRIVER_ERROR;
  }
  return 0;
}

TqErr CBindBuf::GetField(uint32_t field, void* buffer, size_t* length, int* isNull,
                         const char* type, uint32_t n, int32_t m, CStmt* statement) {
  if (bindings_.empty()) return TQERR_DB_NO_RECORDSET_RETURNED;
  if (field >= bindings_.size()) return TQERR_DB_NO_SUCH_FIELD;
  FieldBinding& b = bindings_[field];
  // Long bindings go to getLong; all others convert the fetched slot to the requested type.
  if (b.type.cBufferSize == 0) return getLong(field, b, buffer, length, isNull, type, n, m, statement);
  return tq::db::ReadCValue(cType(b), place(b), b.indicator, buffer, length, isNull, type, n, m,
                            kCategory);
}

TqErr CBindBuf::getLong(uint32_t field, FieldBinding& b, void* buffer, size_t* length,
                        int* isNull, const char* type, uint32_t n, int32_t m, CStmt* statement) {
  if (!type) return TQERR_COMMON_WRONG_ARGUMENTS;
  char f = b.type.typeText[0];
  char r = type[0];
  // Long data is returned only in its own kind, binary as 'b' and character as 'c', with no
  // conversion.
  if (!((f == 'b' && r == 'b') || (f == 'c' && r == 'c'))) return TQERR_DB_INVALID_TYPE;
  if (!length) return TQERR_COMMON_WRONG_ARGUMENTS;
  SQLLEN indicator = 0;
  uint8_t scratch[2];
  // A null buffer turns the call into a size query. GetData is given zero bytes of a scratch area,
  // and the needed size comes back with TQERR_COMMON_REAL_SIZE_RETURNED.
  void* target = buffer ? buffer : scratch;
  SQLLEN given = buffer ? static_cast<SQLLEN>(*length) : 0;
  TqErr rc = statement->GetData(static_cast<SQLUSMALLINT>(field), b.type.cType, target, given, &indicator);
  if (rc != 0) return rc;
  // Without a total length the needed size can't be reported, so this is an error even when data
  // came back.
  if (indicator == SQL_NO_TOTAL) {
    TQLOG_GATED(TqLogErrorEx, kCategory, "Driver cannot determine the length of the BLOB data");
    return TQERR_DB_DRIVER_ERROR;
  }
  if (indicator == SQL_NULL_DATA) {
    *length = 0;
    if (isNull) *isNull = 1;
    if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
    char t[2] = {r, 0};
    // A NULL value with a buffer gets the requested type's null value filled into it, limited to
    // the caller's size.
    return FillNull(t, n, m, buffer, static_cast<size_t>(given));
  }
  if (indicator < 0) {
    TqLogFatalEx(kCategory, "Error in %s (%d) (Unexpected value in the len_or_ind variable)",
                 __FILE__, __LINE__);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  // Character data needs one more byte for the terminator. A 10-character value needs 11 bytes,
  // and a buffer of 10 gets TQERR_COMMON_BUFFER_TOO_SMALL.
  size_t needed = static_cast<size_t>(indicator) + (f == 'c' ? 1 : 0);
  *length = needed;
  if (isNull) *isNull = 0;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  return static_cast<size_t>(given) >= needed ? 0 : TQERR_COMMON_BUFFER_TOO_SMALL;
}

}  // namespace NS_TqDBODBC
