/*
 * Builds and serves CCliRecord. Create sizes a zero-filled image from the table scheme, marks the
 * revision slot -1 and wraps an in-memory record whose fields point into that image, so the
 * datastream can write rows straight into Image() and programs can read them through the usual
 * record calls. Read calls go through TQ_FORWARD, which only requires the inner record; changing
 * calls go through TQ_GUARDED, which also refuses while SetReadOnly(true) is in effect.
 */
#include "repl/client/cli_record.h"

#include <cstring>
#include <new>

#include "common/bytes.h"

namespace nm_TqReplClient {

TqErr CCliRecord::Create(TqDBTableScheme* table, CCliRecord** out) {
  *out = nullptr;
  size_t imageSize = 0, fieldCount = 0;
  if (TqErr err = TqRecordGetStructSize(table, &imageSize)) return err;
  if (TqErr err = TqSchemeGetFieldCount(table, &fieldCount)) return err;
  CCliRecord* rec = new (std::nothrow) CCliRecord;
  if (!rec) return TQERR_COMMON_NO_MEMORY;
  // Growing the vectors can throw; the exception is turned into the no-memory code, and Release
  // discards the half-built object.
  try {
    rec->fields_.resize(fieldCount);
    // At least the id and the revision, so that the revision slot can always be read, whatever
    // a program's scheme holds; the record itself uses the scheme's size.
    rec->image_.assign(imageSize < 16 ? 16 : imageSize, 0);
  } catch (const std::bad_alloc&) {
    rec->Release();
    return TQERR_COMMON_NO_MEMORY;
  }
  rec->imageSize_ = imageSize;
  // The revision slot: the i64 after the id. -1 until a row arrives.
  tq::storeLE64(rec->image_.data() + 8, UINT64_MAX);
  // Passed as a copy because the call may write the size back.
  size_t size = imageSize;
  TqErr err = TqRecordCreateInMemoryEx(&rec->inner_, table, rec->fields_.data(), &size,
                                       rec->image_.data());
  // The null-flag pointer is cached here for NullFlags().
  if (err == 0) err = rec->inner_->GetBuffers(nullptr, &rec->nulls_);
  if (err) {
    rec->Release();
    return err;
  }
  *out = rec;
  return 0;
}

CCliRecord::~CCliRecord() { TqRecordFree(inner_); }

TqErr CCliRecord::guarded() const {
  if (!inner_) return TQERR_COMMON_NOT_INITIALIZED;
  // The read-only flag is checked only after the inner record is known to exist.
  return readOnly_ ? TQERR_DB_READONLY_RECORD : 0;
}

#define TQ_FORWARD(call)                                 \
  do {                                                   \
    if (!inner_) return TQERR_COMMON_NOT_INITIALIZED;    \
    return inner_->call;                                 \
  } while (0)
#define TQ_GUARDED(call)                    \
  do {                                      \
    if (TqErr err = guarded()) return err;  \
    return inner_->call;                    \
  } while (0)

TqErr CCliRecord::GetFieldsCount(size_t* count) { TQ_FORWARD(GetFieldsCount(count)); }
TqErr CCliRecord::GetFieldByIndexWithoutScheme(uint32_t index, void* buffer, size_t* size,
                                               int* isNull, const char* type, uint32_t typeSize,
                                               uint32_t scale) {
  TQ_FORWARD(GetFieldByIndexWithoutScheme(index, buffer, size, isNull, type, typeSize, scale));
}
TqErr CCliRecord::GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) {
  TQ_FORWARD(GetFieldByIndex(index, buffer, size, isNull));
}
TqErr CCliRecord::GetField(const char* name, void* buffer, size_t* size, int* isNull) {
  TQ_FORWARD(GetField(name, buffer, size, isNull));
}
TqErr CCliRecord::SetField(const char* name, const void* data, size_t size) {
  TQ_GUARDED(SetField(name, data, size));
}
TqErr CCliRecord::SetFieldByIndex(uint32_t index, const void* data, size_t size) {
  TQ_GUARDED(SetFieldByIndex(index, data, size));
}
TqErr CCliRecord::SetFieldNull(const char* name) { TQ_GUARDED(SetFieldNull(name)); }
TqErr CCliRecord::SetFieldNullByIndex(uint32_t index) { TQ_GUARDED(SetFieldNullByIndex(index)); }
TqErr CCliRecord::CopyToStruct(void* image, size_t* size) { TQ_FORWARD(CopyToStruct(image, size)); }
TqErr CCliRecord::CopyFromStruct(const void* image, size_t size) {
  TQ_GUARDED(CopyFromStruct(image, size));
}
TqErr CCliRecord::GetScheme(TqDBTableScheme** out) { TQ_FORWARD(GetScheme(out)); }
TqErr CCliRecord::Clear() { TQ_GUARDED(Clear()); }
TqErr CCliRecord::IsFieldNullByIndex(uint32_t index, int* isNull) {
  TQ_FORWARD(IsFieldNullByIndex(index, isNull));
}

TqErr CCliRecord::GetBuffers(void** image, uint8_t** nullFlags) {
  // The image comes from this object and is available even without an inner record; the null flags
  // need the inner record.
  if (image) *image = image_.data();
  if (nullFlags) {
    if (!inner_) return TQERR_COMMON_NOT_INITIALIZED;
    return inner_->GetBuffers(nullptr, nullFlags);
  }
  return 0;
}

#undef TQ_FORWARD
#undef TQ_GUARDED

}  // namespace nm_TqReplClient
