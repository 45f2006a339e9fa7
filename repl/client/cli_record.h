// CCliRecord: the record a datastream reads each received row of one table into, and hands to
// its storage and to the program. It answers the TqDBRecord slots over an in-memory record on
// a row image of its own; while the storage applies the row (ProcessRecord, with the
// preprocessing notification it may send) the record is read-only, so neither the storage nor a
// preprocessing callback can change the row being applied; the record callback may.
//
// One object per table of the client scheme, reused for every row of it; used on the stream's
// thread only; the count is atomic. Holders beyond a callback take their own reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TqSys.h"
#include "common/rc.h"

namespace nm_TqReplClient {

class CCliRecord final : public tq::RefCounted<TqDBRecord> {
 public:
  // A record of the table laid out by its scheme, revision slot -1: 0, 1 (COMMON:NO_MEMORY) or
  // the in-memory record's code.
  static TqErr Create(TqDBTableScheme* table, CCliRecord** out);

  void SetReadOnly(bool on) { readOnly_ = on; }
  uint8_t* Image() { return image_.data(); }
  size_t ImageSize() const { return imageSize_; }
  // Where field i lives in the image.
  uint8_t* FieldAddress(size_t i) { return static_cast<uint8_t*>(fields_[i]); }
  size_t FieldCount() const { return fields_.size(); }
  // The inner record's null-flag array (one byte per field).
  uint8_t* NullFlags() { return nulls_; }

  TqErr GetFieldsCount(size_t* count) override;
  TqErr GetFieldByIndexWithoutScheme(uint32_t index, void* buffer, size_t* size, int* isNull,
                                     const char* type, uint32_t typeSize,
                                     uint32_t scale) override;
  TqErr GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) override;
  TqErr GetField(const char* name, void* buffer, size_t* size, int* isNull) override;
  TqErr SetField(const char* name, const void* data, size_t size) override;
  TqErr SetFieldByIndex(uint32_t index, const void* data, size_t size) override;
  TqErr SetFieldNull(const char* name) override;
  TqErr SetFieldNullByIndex(uint32_t index) override;
  TqErr CopyToStruct(void* image, size_t* size) override;
  TqErr CopyFromStruct(const void* image, size_t size) override;
  TqErr GetScheme(TqDBTableScheme** out) override;
  TqErr Insert() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr Update() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr Delete() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr PrepareForUpdate() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr PrepareForInsert() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr Clear() override;
  TqErr PrepareForUpdateEx(const uint32_t*, uint32_t) override {
    return TQERR_DB_NOT_SUPPORTED_BY_DRIVER;
  }
  TqErr GetBuffers(void** image, uint8_t** nullFlags) override;
  TqErr IsFieldNullByIndex(uint32_t index, int* isNull) override;

 private:
  CCliRecord() = default;
  ~CCliRecord() override;
  TqErr guarded() const;

  TqDBRecord* inner_ = nullptr;
  std::vector<uint8_t> image_;  // at least 16 bytes
  size_t imageSize_ = 0;         // the scheme's image size
  std::vector<void*> fields_;
  uint8_t* nulls_ = nullptr;
  bool readOnly_ = false;
};

}  // namespace nm_TqReplClient
