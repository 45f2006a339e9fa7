// The in-memory record CRecord, and the helpers that the record exports, the record copies and
// the struct and record composers share.
//
// A CRecord keeps one row of a table scheme as the scheme's C structure image (TqSys.h "Type
// codes" and CStructLayout in type_codes.h: fields in scheme order, each at the next multiple
// of its alignment, the image's size rounded up to the largest alignment):
//
//   image:  | field 0 (C size s0) | pad | field 1 (C size s1) | pad | ... | pad to max align |
//   null:   one byte per field, 1 = null (a null field's bytes hold its type's empty value)
//
// Each field is unset (never written since creation or Clear) or set; a set field is null or
// holds a value of "current size" bytes (the size last written; the C size for a field loaded
// from a whole image). The image belongs to the record (private heap) or to the caller
// (external: created over it, reloaded, never freed by the record).
//
// Threads: one thread at a time uses a record; only the reference count is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TqSys.h"
#include "common/record_adapter.h"
#include "core/data/binary_codec.h"

namespace NS_TqSys {

// Log category of everything record code writes.
constexpr const char* kRecordLogCategory = "TqSysRecord";

class CRecord final : public tq::RecordAdapter<TqDBRecord>, public CAreaObject {
 public:
  // TqRecordCreateInMemoryEx: takes a reference to table, lays the fields out and attaches the
  // image (external, or an owned one). fieldPointers (one per field) and imageSize are
  // optional outputs; with an external image imageSize must hold the image size (0x16). On
  // failure nothing is created.
  static TqErr Create(TqDBTableScheme* table, void** fieldPointers, size_t* imageSize,
                      void* externalImage, CRecord** out);


  TqErr GetFieldsCount(size_t* count) override;
  TqErr GetFieldByIndexWithoutScheme(uint32_t index, void* buffer, size_t* size, int* isNull,
                                     const char* type, uint32_t typeSize,
                                     uint32_t scale) override;
  TqErr GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) override;
  TqErr SetFieldByIndex(uint32_t index, const void* data, size_t size) override;
  TqErr SetFieldNullByIndex(uint32_t index) override;
  // The whole image in one copy (the record keeps it natively).
  TqErr CopyToStruct(void* image, size_t* size) override;
  TqErr CopyFromStruct(const void* image, size_t size) override;
  TqErr Clear() override;
  TqErr GetBuffers(void** image, uint8_t** nullFlags) override;
  TqErr IsFieldNullByIndex(uint32_t index, int* isNull) override;

  // TqRecordReloadBufferInMemory: the record works on image from now on (exactly the image
  // size, else 0x16); every field set with its C size, none null.
  TqErr ReloadBuffer(const size_t* imageSize, void* image);

  size_t ImageSize() const { return imageSize_; }

 private:
  struct FieldSlot {
    size_t cSize = 0;
    size_t offset = 0;
    bool set = false;
    size_t currentSize = 0;  // bytes last written
    char letter = 0;
    uint32_t size = 0;  // N or P
    int32_t scale = 0;  // S
  };

  CRecord() = default;
  ~CRecord() override;

  TqDBTableScheme* RecordScheme() override { return table_; }
  TqErr FieldIndexByName(const char* name, uint32_t* index) override {
    if (!name) return TQERR_COMMON_WRONG_ARGUMENTS;
    return RecordAdapter::FieldIndexByName(name, index);
  }

  TqErr Layout();
  TqErr AttachImage(size_t* imageSize, void* externalImage);
  // Every field set with its full C size and not null (a whole image was loaded).
  void MarkAllSet();

  TqDBTableScheme* table_ = nullptr;  // counted reference
  std::vector<FieldSlot> fields_;
  std::vector<uint8_t> nullFlags_;
  size_t imageSize_ = 0;
  bool external_ = false;
  uint8_t* image_ = nullptr;
  size_t setCount_ = 0;
};

// A zero-filled work area for one value: inline when small, else from the private heap. A few
// zero bytes always follow the requested size, so a string scan over a value that lacks its
// NUL stops inside the area.
class CScratch {
 public:
  CScratch() = default;
  ~CScratch();
  CScratch(const CScratch&) = delete;
  CScratch& operator=(const CScratch&) = delete;

  // Makes size bytes (plus the guard) available and zero-filled; false when memory runs out.
  bool Prepare(size_t size);
  uint8_t* data() { return heap_ ? heap_ : inline_; }

 private:
  static constexpr size_t kGuard = 4;
  uint8_t inline_[256 + kGuard] = {};
  uint8_t* heap_ = nullptr;
  size_t heapSize_ = 0;
};

// The table name of a record's scheme for the long form of the error lines; false when the
// scheme or its name cannot be had (the short form is then used).
bool recordTableName(TqDBRecord* record, char (&name)[64]);

// The record's address as the "rec 0x%X" of the error lines show it.
inline unsigned recordTag(const void* record) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(record));
}

}  // namespace NS_TqSys
