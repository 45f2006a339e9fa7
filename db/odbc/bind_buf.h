// The field values of a recordset row, table record or parameter record (CBindBuf): one field
// binding per field, the ODBC C values of all fields in one block allocated once, bound to
// result columns or input parameters at fixed addresses, the set flags of the caller's writes,
// and the conversions between the system's value forms and the ODBC C values. Long columns
// (C buffer size 0) are not bound and are read piecewise with SQLGetData. No lock: the owner's
// lock covers every call.
//
// Block layout: bindings in order; each one's offset is the block size so far, which then
// grows by its C buffer size rounded up to a multiple of 4.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TqSys.h"
#include "db/shared/value_conversion.h"
#include "types_mapper.h"

namespace NS_TqDBODBC {

class CStmt;

struct FieldBinding {
  MappedType type;
  size_t offset = 0;
  SQLLEN indicator = SQL_NULL_DATA;
  bool set = false;
};

class CBindBuf {
 public:
  virtual ~CBindBuf() = default;

  void AddBinding(const MappedType& type);
  // One binding per field of the table scheme (0x8007 for a scheme without fields); null: none.
  TqErr BuildFromScheme(TqDBTableScheme* scheme, const TypesMapper& types);
  TqErr Allocate();
  TqErr BindColumns(CStmt* statement);
  // Every set binding in order, then each set binding of the extra list, as the next parameter.
  // An extra number beyond the last binding is refused with 2.
  TqErr BindSetParameters(CStmt* statement, const uint32_t* extra, uint32_t count);
  // For each name ('@' first) the field of that name without '@', when set, as the next
  // parameter; a name met twice binds twice. A lookup error (0x8002) is returned. A null
  // scheme binds nothing.
  TqErr BindNamedParameters(CStmt* statement, TqDBTableScheme* scheme,
                            const std::vector<std::string>& names);
  // One binding as the given parameter (0-based).
  TqErr BindOneParameter(CStmt* statement, uint32_t field, SQLUSMALLINT parameter);
  void ClearSetFlags();
  void SetAllFlags();
  bool IsSet(uint32_t field) const { return field < bindings_.size() && bindings_[field].set; }
  TqErr GetBinding(uint32_t field, FieldBinding** out);
  size_t count() const { return bindings_.size(); }

  TqErr SetField(uint32_t field, const void* value, size_t length, bool* wasSet);
  TqErr SetFieldNull(uint32_t field, bool* wasSet);
  TqErr IsFieldNull(uint32_t field, int* isNull, CStmt* statement);
  // The value in the requested type (type null: the field's own type); *length in = buffer
  // size, out = the needed size.
  TqErr GetField(uint32_t field, void* buffer, size_t* length, int* isNull, const char* type,
                 uint32_t n, int32_t m, CStmt* statement);
  static TqErr FillNull(const char* type, uint32_t n, int32_t m, void* buffer, size_t size);
  // Bytes of a value of the system's type (letter, N, M).
  static size_t ValueSize(char letter, uint32_t n, int32_t m);

 private:
  uint8_t* place(const FieldBinding& b) { return block_.get() + b.offset; }
  static tq::db::CValueType cType(const FieldBinding& b);
  TqErr getLong(uint32_t field, FieldBinding& b, void* buffer, size_t* length, int* isNull,
                const char* type, uint32_t n, int32_t m, CStmt* statement);

  std::vector<FieldBinding> bindings_;
  std::unique_ptr<uint8_t[]> block_;
  size_t blockSize_ = 0;
};

}  // namespace NS_TqDBODBC
