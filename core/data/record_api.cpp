// The TqRecord* exports that work on any record through the TqDBRecord slots: field access with
// its error lines, the typed reads and the two record copies.
#include <cstring>

#include "core/data/record.h"

using namespace NS_TqSys;

// One error line of an exported record call: the long form names the table when the record's
// scheme gives its name, else the short form. Each expansion is its own trace-gate site.
#define TQ_RECORD_LOG(err, record, longFormat, shortFormat, ...)                           \
  do {                                                                                     \
    char tableName_[64];                                                                   \
    if (recordTableName(record, tableName_)) {                                             \
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kRecordLogCategory, longFormat,               \
                  recordTag(record), tableName_, __VA_ARGS__);                             \
    } else {                                                                               \
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kRecordLogCategory, shortFormat,              \
                  recordTag(record), __VA_ARGS__);                                         \
    }                                                                                      \
  } while (0)

namespace {

// Getters log every failure except a size report.
bool getterFailed(TqErr err) { return err != TQERR_OK && err != TQERR_COMMON_REAL_SIZE_RETURNED; }

// Used for log text only: a null or empty type shows as '?'.
char typeLetterForLog(const char* type) { return type && type[0] ? type[0] : '?'; }

// Each helper checks the pointers its read needs before calling through the record's slots. The
// exports that have no isNull parameter pass a local, so the helpers always get one.
TqErr readByIndex(TqDBRecord* record, uint32_t index, void* buffer, size_t* size, int* isNull) {
  if (!record || !size || !isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->GetFieldByIndex(index, buffer, size, isNull);
}

// By name, the read goes through the record's GetField slot, which maps the name to a field.
TqErr readByName(TqDBRecord* record, const char* name, void* buffer, size_t* size,
                 int* isNull) {
  if (!record || !name || !size || !isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->GetField(name, buffer, size, isNull);
}

// type must be present; typeSize and scale go to the record as given. CRecord answers this slot
// with TQERR_DB_NOT_SUPPORTED_BY_DRIVER.
TqErr readWithoutScheme(TqDBRecord* record, uint32_t index, void* buffer, size_t* size,
                        int* isNull, const char* type, uint32_t typeSize, uint32_t scale) {
  if (!record || !size || !isNull || !type) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->GetFieldByIndexWithoutScheme(index, buffer, size, isNull, type, typeSize, scale);
}

}  // namespace

// Returns without logging.
extern "C" TQSYS_API TqErr TqRecordGetFieldsCount(TqDBRecord* record, size_t* count) {
  if (!record || !count) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->GetFieldsCount(count);
}

// The null state is dropped here. For a CRecord, a null field reports *size 0 and fills a given
// buffer with its type's empty value, so callers that must tell null apart use the Ex form.
extern "C" TQSYS_API TqErr TqRecordGetFieldByIndex(TqDBRecord* record, uint32_t index,
                                                   void* buffer, size_t* size) {
  int isNull = 0;
  TqErr err = readByIndex(record, index, buffer, size, &isNull);
  // A size query with a null buffer returns TQERR_COMMON_REAL_SIZE_RETURNED and is not logged.
  // Every other failure is logged, wrong arguments included.
  if (getterFailed(err)) {
    TQ_RECORD_LOG(err, record, "TqRecordGetFieldByIndex error;rec 0x%X;tbl_name '%s';fld_idx %u",
                  "TqRecordGetFieldByIndex error;rec 0x%X;fld_idx %u", index);
  }
  return err;
}

extern "C" TQSYS_API TqErr TqRecordGetFieldByIndexEx(TqDBRecord* record, uint32_t index,
                                                     void* buffer, size_t* size, int* isNull) {
  TqErr err = readByIndex(record, index, buffer, size, isNull);
  if (getterFailed(err)) {
    TQ_RECORD_LOG(err, record,
                  "TqRecordGetFieldByIndexEx error;rec 0x%X;tbl_name '%s';fld_idx %u",
                  "TqRecordGetFieldByIndexEx error;rec 0x%X;fld_idx %u", index);
  }
  return err;
}

// Same as the by-index form but keyed by field name; the name appears in the log line.
extern "C" TQSYS_API TqErr TqRecordGetField(TqDBRecord* record, const char* name, void* buffer,
                                            size_t* size) {
  int isNull = 0;
  TqErr err = readByName(record, name, buffer, size, &isNull);
  if (getterFailed(err)) {
    TQ_RECORD_LOG(err, record, "TqRecordGetField error;rec 0x%X;tbl_name %s;fld_name '%s'",
                  "TqRecordGetField error;rec 0x%X;fld_name '%s'", name);
  }
  return err;
}

extern "C" TQSYS_API TqErr TqRecordGetFieldEx(TqDBRecord* record, const char* name, void* buffer,
                                              size_t* size, int* isNull) {
  TqErr err = readByName(record, name, buffer, size, isNull);
  if (getterFailed(err)) {
    TQ_RECORD_LOG(err, record, "TqRecordGetFieldEx error;rec 0x%X;tbl_name '%s';fld_name '%s'",
                  "TqRecordGetFieldEx error;rec 0x%X;fld_name '%s'", name);
  }
  return err;
}

// Here type, typeSize and scale say how the caller wants the field read. All three go into the log
// line, with the type shown by its first letter.
extern "C" TQSYS_API TqErr TqRecordGetFieldByIndexWithoutScheme(TqDBRecord* record,
                                                                uint32_t index, void* buffer,
                                                                size_t* size, const char* type,
                                                                uint32_t typeSize,
                                                                uint32_t scale) {
  int isNull = 0;
  TqErr err = readWithoutScheme(record, index, buffer, size, &isNull, type, typeSize, scale);
  if (getterFailed(err)) {
    TQ_RECORD_LOG(err, record,
                  "TqRecordGetFieldByIndexWithoutScheme error;rec 0x%X;tbl_name '%s';fld_idx %u;"
                  "tqtype %c;tqsize %u;tqprec %u",
                  "TqRecordGetFieldByIndexWithoutScheme error;rec 0x%X;fld_idx %u;tqtype %c;"
                  "tqsize %u;tqprec %u",
                  index, typeLetterForLog(type), typeSize, scale);
  }
  return err;
}

extern "C" TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeEx(TqDBRecord* record,
                                                                  uint32_t index, void* buffer,
                                                                  size_t* size, int* isNull,
                                                                  const char* type,
                                                                  uint32_t typeSize,
                                                                  uint32_t scale) {
  TqErr err = readWithoutScheme(record, index, buffer, size, isNull, type, typeSize, scale);
  if (getterFailed(err)) {
    TQ_RECORD_LOG(err, record,
                  "TqRecordGetFieldByIndexWithoutSchemeEx error;rec 0x%X;tbl_name '%s';"
                  "fld_idx %u;tqtype %c;tqsize %u;tqprec %u",
                  "TqRecordGetFieldByIndexWithoutSchemeEx error;rec 0x%X;fld_idx %u;tqtype %c;"
                  "tqsize %u;tqprec %u",
                  index, typeLetterForLog(type), typeSize, scale);
  }
  return err;
}

// Setters log every failure. A null record still reaches the log: recordTableName then returns
// false, so the short form is written.
extern "C" TQSYS_API TqErr TqRecordSetFieldByIndex(TqDBRecord* record, uint32_t index,
                                                   const void* data, size_t size) {
  TqErr err = record && data ? record->SetFieldByIndex(index, data, size)
                             : TQERR_COMMON_WRONG_ARGUMENTS;
  if (err != TQERR_OK) {
    TQ_RECORD_LOG(err, record, "TqRecordSetFieldByIndex error;rec 0x%X;tbl_name '%s';fld_idx %u",
                  "TqRecordSetFieldByIndex error;rec 0x%X;fld_idx %u", index);
  }
  return err;
}

// The name lookup happens inside the record's SetField slot; an unknown name comes back as that
// slot's error and is logged.
extern "C" TQSYS_API TqErr TqRecordSetField(TqDBRecord* record, const char* name,
                                            const void* data, size_t size) {
  TqErr err = record && name && data ? record->SetField(name, data, size)
                                     : TQERR_COMMON_WRONG_ARGUMENTS;
  if (err != TQERR_OK) {
    TQ_RECORD_LOG(err, record, "TqRecordSetField error;rec 0x%X;tbl_name '%s';fld_name '%s'",
                  "TqRecordSetField error;rec 0x%X;fld_name '%s'", name);
  }
  return err;
}

// In a CRecord, this writes the field's empty value into the image and raises its null flag.
extern "C" TQSYS_API TqErr TqRecordSetFieldNullByIndex(TqDBRecord* record, uint32_t index) {
  TqErr err = record ? record->SetFieldNullByIndex(index) : TQERR_COMMON_WRONG_ARGUMENTS;
  if (err != TQERR_OK) {
    TQ_RECORD_LOG(err, record,
                  "TqRecordSetFieldNullByIndex error;rec 0x%X;tbl_name '%s';fld_idx %u",
                  "TqRecordSetFieldNullByIndex error;rec 0x%X;fld_idx %u", index);
  }
  return err;
}

extern "C" TQSYS_API TqErr TqRecordSetFieldNull(TqDBRecord* record, const char* name) {
  TqErr err = record && name ? record->SetFieldNull(name) : TQERR_COMMON_WRONG_ARGUMENTS;
  if (err != TQERR_OK) {
    TQ_RECORD_LOG(err, record, "TqRecordSetFieldNull error;rec 0x%X;tbl_name '%s';fld_name '%s'",
                  "TqRecordSetFieldNull error;rec 0x%X;fld_name '%s'", name);
  }
  return err;
}

// Null checks and the calls below are not logged.
extern "C" TQSYS_API TqErr TqRecordIsFieldNullByIndex(TqDBRecord* record, uint32_t index,
                                                      int* isNull) {
  if (!record || !isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->IsFieldNullByIndex(index, isNull);
}

// With a null image, the record reports the size it needs through *size.
extern "C" TQSYS_API TqErr TqRecordCopyToStruct(TqDBRecord* record, void* image, size_t* size) {
  if (!record || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->CopyToStruct(image, size);
}

extern "C" TQSYS_API TqErr TqRecordCopyFromStruct(TqDBRecord* record, const void* image,
                                                  size_t size) {
  if (!record || !image) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->CopyFromStruct(image, size);
}

// The scheme comes back as a reference that the caller frees with TqSchemeFreeTableScheme, as
// recordTableName and SchemeRef do.
extern "C" TQSYS_API TqErr TqRecordGetSchemeFromRecord(TqDBRecord* record,
                                                       TqDBTableScheme** out) {
  if (!record || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->GetScheme(out);
}

extern "C" TQSYS_API TqErr TqRecordClear(TqDBRecord* record) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->Clear();
}

extern "C" TQSYS_API TqErr TqRecordGetBuffers(TqDBRecord* record, void** image,
                                              uint8_t** nullFlags) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->GetBuffers(image, nullFlags);
}

// Same as TqRecordGetBuffers, with the null flags skipped.
extern "C" TQSYS_API TqErr TqRecordGetBuffer(TqDBRecord* record, void** image) {
  if (!record || !image) return TQERR_COMMON_WRONG_ARGUMENTS;
  return record->GetBuffers(image, nullptr);
}

// ------------------------------------------------------------------ typed reads

// Each reads into the variable with the size in set to its width; the field's value must not
// be longer (0x7 otherwise).
#define TQ_RECORD_TYPED_READS(Suffix, CType, TypeText, TypeSize)                             \
  extern "C" TQSYS_API TqErr TqRecordGetField##Suffix(TqDBRecord* record, const char* name,  \
                                                      CType* value) {                        \
    if (!value) return TQERR_COMMON_WRONG_ARGUMENTS;                                         \
    size_t size = sizeof(CType);                                                             \
    return TqRecordGetField(record, name, value, &size);                                     \
  }                                                                                          \
  extern "C" TQSYS_API TqErr TqRecordGetFieldByIndex##Suffix(TqDBRecord* record,             \
                                                             uint32_t index, CType* value) { \
    if (!value) return TQERR_COMMON_WRONG_ARGUMENTS;                                         \
    size_t size = sizeof(CType);                                                             \
    return TqRecordGetFieldByIndex(record, index, value, &size);                             \
  }                                                                                          \
  extern "C" TQSYS_API TqErr TqRecordGetFieldByIndexWithoutScheme##Suffix(                   \
      TqDBRecord* record, uint32_t index, CType* value) {                                    \
    if (!value) return TQERR_COMMON_WRONG_ARGUMENTS;                                         \
    size_t size = sizeof(CType);                                                             \
    return TqRecordGetFieldByIndexWithoutScheme(record, index, value, &size, TypeText,       \
                                                TypeSize, 0);                                \
  }

// Each line defines three exports for one C type. Reads go through the logging exports, so
// failures are logged under those names. By index on a CRecord, a shorter value fills only the
// variable's leading bytes, and a longer one fails without copying. For example, a 2-byte value
// read as int32_t leaves the upper two bytes as they were. The time type passes size 0 to the
// schemeless read.
TQ_RECORD_TYPED_READS(INT8, int8_t, "i1", 1)
TQ_RECORD_TYPED_READS(UINT8, uint8_t, "u1", 1)
TQ_RECORD_TYPED_READS(INT16, int16_t, "i2", 2)
TQ_RECORD_TYPED_READS(UINT16, uint16_t, "u2", 2)
TQ_RECORD_TYPED_READS(INT32, int32_t, "i4", 4)
TQ_RECORD_TYPED_READS(UINT32, uint32_t, "u4", 4)
TQ_RECORD_TYPED_READS(INT64, int64_t, "i8", 8)
TQ_RECORD_TYPED_READS(UINT64, uint64_t, "u8", 8)
TQ_RECORD_TYPED_READS(TqTIME, TqTIME, "t", 0)

// ------------------------------------------------------------------ copies

namespace {

// Holds a table scheme reference for the length of a call.
struct SchemeRef {
  // Freed in the destructor, so the reference is released on every return path of the copy
  // functions.
  TqDBTableScheme* table = nullptr;
  ~SchemeRef() { TqSchemeFreeTableScheme(table); }
};

// The scratch of a copy: 256 bytes at first, grown to a field's maximum size when larger.
struct CopyScratch {
  CScratch area;
  size_t capacity = 0;

  // The first call always prepares at least 256 bytes, even for size 0, because capacity starts at
  // 0. For maximum sizes 10, 300 and 50 in turn, the area becomes 256, then 300, then stays at
  // 300. It is zeroed only when it grows, so a later field may find bytes of an earlier one beyond
  // its own value.
  bool Reserve(size_t size) {
    if (capacity >= size && capacity) return true;
    const size_t want = size > 256 ? size : 256;
    if (!area.Prepare(want)) return false;
    capacity = want;
    return true;
  }
};

}  // namespace

// Copies field by field by index, using the source's field count and sizes, so the destination
// must have the same fields in the same order. Null fields become null; others are written with
// the size the source reports. The first failure stops the copy, and fields written before it stay
// in the destination.
extern "C" TQSYS_API TqErr TqRecordBlindCopyRecord(TqDBRecord* destination, TqDBRecord* source) {
  if (!destination || !source) return TQERR_COMMON_WRONG_ARGUMENTS;
  SchemeRef scheme;
  TqErr err = source->GetScheme(&scheme.table);
  if (err != TQERR_OK) return err;
  size_t count = 0;
  err = TqSchemeGetFieldCount(scheme.table, &count);
  if (err != TQERR_OK) return err;
  CopyScratch scratch;
  for (size_t i = 0; i < count; ++i) {
    size_t maxSize = 0;
    // The read is offered each field's maximum size, and the scratch grows to hold it.
    err = TqSchemeGetFieldMaxSizeByIndex(scheme.table, i, &maxSize);
    if (err != TQERR_OK) return err;
    if (!scratch.Reserve(maxSize)) return TQERR_COMMON_NO_MEMORY;
    const uint32_t index = static_cast<uint32_t>(i);
    size_t size = maxSize;
    int isNull = 0;
    // The source slot is called directly rather than through the export, so this function writes
    // the read's error line itself. A size report is returned without one.
    err = source->GetFieldByIndex(index, scratch.area.data(), &size, &isNull);
    if (err != TQERR_OK) {
      if (err != TQERR_COMMON_REAL_SIZE_RETURNED) {
        TQ_RECORD_LOG(err, source,
                      "TqRecordGetFieldByIndexEx error;rec 0x%X;tbl_name '%s';fld_idx %u",
                      "TqRecordGetFieldByIndexEx error;rec 0x%X;fld_idx %u", index);
      }
      return err;
    }
    // Writes go through the exports, which log their own failures.
    err = isNull ? TqRecordSetFieldNullByIndex(destination, index)
                 : TqRecordSetFieldByIndex(destination, index, scratch.area.data(), size);
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}

// Copies by name rather than by position. Each source field's source names a table and a field;
// only fields whose table part equals the destination's table name are written, into the
// destination field of the same name. Other fields are skipped with an info line. Table names are
// read into 65-byte buffers.
extern "C" TQSYS_API TqErr TqRecordCopyRecord(TqDBRecord* destination, TqDBRecord* source) {
  if (!destination || !source) return TQERR_COMMON_WRONG_ARGUMENTS;
  SchemeRef sourceScheme;
  SchemeRef destinationScheme;
  TqErr err = source->GetScheme(&sourceScheme.table);
  if (err == TQERR_OK) err = destination->GetScheme(&destinationScheme.table);
  // Both scheme references are held by SchemeRef, so an early return frees whichever ones were
  // obtained.
  if (err != TQERR_OK) return err;
  char sourceName[65];
  char destinationName[65];
  size_t size = sizeof sourceName;
  err = TqSchemeGetTableName(sourceScheme.table, sourceName, &size);
  if (err != TQERR_OK) return err;
  size = sizeof destinationName;
  err = TqSchemeGetTableName(destinationScheme.table, destinationName, &size);
  if (err != TQERR_OK) return err;
  TQLOG_GATED(TqLogInfoEx, kRecordLogCategory, "Record copy %s->%s", sourceName,
              destinationName);

  size_t count = 0;
  err = TqSchemeGetFieldCount(sourceScheme.table, &count);
  if (err != TQERR_OK) return err;
  CopyScratch scratch;
  for (size_t i = 0; i < count; ++i) {
    // "table.field": two names of at most 64 characters each.
    char fieldSource[160];
    size = sizeof fieldSource;
    err = TqSchemeGetFieldSource(sourceScheme.table, i, fieldSource, &size, 0);
    if (err != TQERR_OK) return err;
    // Splits "table.field" in place at the first dot. Example: "orders.qty" with a destination
    // table named "orders" writes the destination field "qty", while "items.qty" is skipped. A
    // source without a dot stops the copy with TQERR_DB_WRONG_DB_SCHEME, after any earlier fields
    // were written.
    char* point = std::strchr(fieldSource, '.');
    if (!point) return TQERR_DB_WRONG_DB_SCHEME;
    *point = '\0';
    const char* fieldName = point + 1;
    if (std::strcmp(fieldSource, destinationName) != 0) {
      TQLOG_GATED(TqLogInfoEx, kRecordLogCategory, "-src field %d %s ", static_cast<int>(i),
                  destinationName);
      continue;
    }
    size_t maxSize = 0;
    err = TqSchemeGetFieldMaxSizeByIndex(sourceScheme.table, i, &maxSize);
    if (err != TQERR_OK) return err;
    if (!scratch.Reserve(maxSize)) return TQERR_COMMON_NO_MEMORY;
    size = maxSize;
    int isNull = 0;
    // Reads through the Ex export so that a failing read is logged. The index is the source
    // position, while the write below finds the destination field by name.
    err = TqRecordGetFieldByIndexEx(source, static_cast<uint32_t>(i), scratch.area.data(), &size,
                                    &isNull);
    if (err != TQERR_OK) return err;
    err = isNull ? TqRecordSetFieldNull(destination, fieldName)
                 : TqRecordSetField(destination, fieldName, scratch.area.data(), size);
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}
