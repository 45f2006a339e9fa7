// The record adapter: the slots of TqDBRecord that every record answers the same way over its
// own by-index get and set, written once. A record class derives from tq::RecordAdapter<Base>
// (Base: TqDBRecord, or TqDBRecordset for the rows of a statement) and implements the by-index
// slots, RecordScheme, Clear and IsFieldNullByIndex; the adapter supplies
//
//   by name       GetField, SetField, SetFieldNull: the name resolved by FieldIndexByName
//                 (through RecordScheme by default), then the by-index slot;
//   struct image  CopyToStruct, CopyFromStruct: field by field through GetFieldByIndex and
//                 SetFieldByIndex, laid out as the scheme's C structure (below);
//   null flags    GetBuffers: a record without a native image and null-flag array answers
//                 TQERR_DB_NO_NATIVE_BUFFER;
//   scheme        GetScheme: a new reference to RecordScheme;
//
// and the answers of a record that neither writes itself to a database (Insert, Update,
// Delete and the Prepare slots: TQERR_DB_NOT_SUPPORTED_BY_DRIVER) nor reads without its scheme
// (GetFieldByIndexWithoutScheme: TQERR_DB_CANT_BE_DONE_WITH_SCHEME). A record overrides what it
// does otherwise. tq::ReadOnlyRecordsetAdapter is the read-only record of a statement's current
// row: every write answers TQERR_DB_READONLY_RECORD, and a row without a scheme has none to
// give (TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME).
//
// The struct image of a scheme: fields in scheme order, each at the end of the previous one
// rounded up to its own alignment, the whole size rounded up to the largest alignment (sizes
// and alignments from TqSysTypeGetSizeAndAlign):
//
//   | field 0 (C size s0) | pad | field 1 (C size s1) | pad | ... | pad to the largest alignment |
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "TqSys.h"
#include "common/rc.h"

namespace tq {

// Size, alignment and offset in the struct image of field i that follows `end` bytes.
inline TqErr recordImagePlace(TqDBTableScheme* scheme, size_t i, size_t end, size_t* offset,
                              size_t* cSize, size_t* align) {
  uint32_t fieldSize = 0;
  int32_t scale = 0;
  char letter = 0;
  TqErr rc = TqSchemeGetTypeSizeInfo(scheme, i, &fieldSize, &scale, &letter);
  if (rc != 0) return rc;
  rc = TqSysTypeGetSizeAndAlign(letter, fieldSize, static_cast<size_t>(scale), cSize, align);
  if (rc != 0) return rc;
  if (*align == 0) *align = 1;
  *offset = (end + *align - 1) / *align * *align;
  return 0;
}

template <class Base>
class RecordAdapter : public RefCounted<Base> {
 public:
  template <class... Args>
  explicit RecordAdapter(Args&&... args) : RefCounted<Base>(std::forward<Args>(args)...) {}

  TqErr GetField(const char* name, void* buffer, size_t* size, int* isNull) override {
    uint32_t index = 0;
    TqErr rc = FieldIndexByName(name, &index);
    if (rc != 0) return rc;
    return this->GetFieldByIndex(index, buffer, size, isNull);
  }
  TqErr SetField(const char* name, const void* data, size_t size) override {
    uint32_t index = 0;
    TqErr rc = FieldIndexByName(name, &index);
    if (rc != 0) return rc;
    return this->SetFieldByIndex(index, data, size);
  }
  TqErr SetFieldNull(const char* name) override {
    uint32_t index = 0;
    TqErr rc = FieldIndexByName(name, &index);
    if (rc != 0) return rc;
    return this->SetFieldNullByIndex(index);
  }

  // The first ImageFieldCount fields into the image, each read with its C size. Without an
  // image: the size and TQERR_COMMON_REAL_SIZE_RETURNED. TQERR_COMMON_BUFFER_TOO_SMALL when
  // *size ends before a field does, TQERR_DB_FIELD_IS_NULL for a null field, a read error as
  // it is; TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME without a scheme.
  TqErr CopyToStruct(void* image, size_t* size) override {
    TqDBTableScheme* scheme = RecordScheme();
    if (!scheme) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
    size_t fields = 0;
    TqErr rc = ImageFieldCount(&fields);
    if (rc != 0) return rc;
    if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
    size_t end = 0;
    size_t maxAlign = 1;
    std::vector<uint8_t> scratch;
    try {
      scratch.resize(256);
      for (size_t i = 0; i < fields; ++i) {
        size_t offset = 0, cSize = 0, align = 1;
        rc = recordImagePlace(scheme, i, end, &offset, &cSize, &align);
        if (rc != 0) return rc;
        maxAlign = std::max(maxAlign, align);
        end = offset + cSize;
        if (!image) continue;
        if (*size < end) return TQERR_COMMON_BUFFER_TOO_SMALL;
        if (scratch.size() < cSize) scratch.resize(cSize);
        size_t length = cSize;
        int isNull = 0;
        rc = this->GetFieldByIndex(static_cast<uint32_t>(i), scratch.data(), &length, &isNull);
        if (rc != 0) return rc;
        if (isNull) return TQERR_DB_FIELD_IS_NULL;
        std::memcpy(static_cast<uint8_t*>(image) + offset, scratch.data(),
                    std::min(length, cSize));
      }
    } catch (const std::bad_alloc&) {
      return TQERR_COMMON_NO_MEMORY;
    }
    *size = (end + maxAlign - 1) / maxAlign * maxAlign;
    return image ? 0 : TQERR_COMMON_REAL_SIZE_RETURNED;
  }

  // Every field of the scheme from the image, each written with its C size; a size that ends
  // before a field does gives TQERR_COMMON_BUFFER_TOO_SMALL before that field is written, and
  // the record is then cleared (so is it after a write that answers that). A write error as
  // it is.
  TqErr CopyFromStruct(const void* image, size_t size) override {
    if (!image || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
    TqDBTableScheme* scheme = RecordScheme();
    if (!scheme) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
    TqErr rc = copyFromImage(scheme, static_cast<const uint8_t*>(image), size);
    if (rc == TQERR_COMMON_BUFFER_TOO_SMALL) this->Clear();
    return rc;
  }

  TqErr GetBuffers(void**, uint8_t**) override { return TQERR_DB_NO_NATIVE_BUFFER; }

  // A new reference to the record's scheme (null for a record without one).
  TqErr GetScheme(TqDBTableScheme** out) override {
    if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
    return TqDBMakeNewPtrTableScheme(RecordScheme(), out);
  }

  TqErr GetFieldByIndexWithoutScheme(uint32_t, void*, size_t*, int*, const char*, uint32_t,
                                     uint32_t) override {
    return TQERR_DB_CANT_BE_DONE_WITH_SCHEME;
  }
  TqErr Insert() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr Update() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr Delete() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr PrepareForUpdate() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr PrepareForInsert() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr PrepareForUpdateEx(const uint32_t*, uint32_t) override {
    return TQERR_DB_NOT_SUPPORTED_BY_DRIVER;
  }

 protected:
  ~RecordAdapter() override = default;

  // The scheme that names and lays out the fields; null for a record without one.
  virtual TqDBTableScheme* RecordScheme() = 0;

  // The position of a field name: TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME without a scheme,
  // TQERR_DB_NO_SUCH_FIELD for a name the scheme lacks (or no name).
  virtual TqErr FieldIndexByName(const char* name, uint32_t* index) {
    TqDBTableScheme* scheme = RecordScheme();
    if (!scheme) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
    size_t position = 0;
    TqErr rc = TqSchemeGetFieldIndexByName(scheme, name, &position);
    if (rc != 0) return rc;
    *index = static_cast<uint32_t>(position);
    return 0;
  }

  // How many fields CopyToStruct copies: the scheme's.
  virtual TqErr ImageFieldCount(size_t* fields) {
    return TqSchemeGetFieldCount(RecordScheme(), fields);
  }

 private:
  TqErr copyFromImage(TqDBTableScheme* scheme, const uint8_t* image, size_t size) {
    size_t fields = 0;
    TqErr rc = TqSchemeGetFieldCount(scheme, &fields);
    if (rc != 0) return rc;
    size_t end = 0;
    for (size_t i = 0; i < fields; ++i) {
      size_t offset = 0, cSize = 0, align = 1;
      rc = recordImagePlace(scheme, i, end, &offset, &cSize, &align);
      if (rc != 0) return rc;
      end = offset + cSize;
      if (size < end) return TQERR_COMMON_BUFFER_TOO_SMALL;
      rc = this->SetFieldByIndex(static_cast<uint32_t>(i), image + offset, cSize);
      if (rc != 0) return rc;
    }
    return 0;
  }
};

// The read-only record of a statement's current row (Base: TqDBRecordset).
template <class Base>
class ReadOnlyRecordsetAdapter : public RecordAdapter<Base> {
 public:
  template <class... Args>
  explicit ReadOnlyRecordsetAdapter(Args&&... args)
      : RecordAdapter<Base>(std::forward<Args>(args)...) {}

  TqErr SetField(const char*, const void*, size_t) override { return TQERR_DB_READONLY_RECORD; }
  TqErr SetFieldByIndex(uint32_t, const void*, size_t) override { return TQERR_DB_READONLY_RECORD; }
  TqErr SetFieldNull(const char*) override { return TQERR_DB_READONLY_RECORD; }
  TqErr SetFieldNullByIndex(uint32_t) override { return TQERR_DB_READONLY_RECORD; }
  TqErr CopyFromStruct(const void*, size_t) override { return TQERR_DB_READONLY_RECORD; }
  TqErr GetScheme(TqDBTableScheme** out) override {
    if (!this->RecordScheme()) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
    return RecordAdapter<Base>::GetScheme(out);
  }
  TqErr CopyToStruct(void* image, size_t* size) override {
    if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
    return RecordAdapter<Base>::CopyToStruct(image, size);
  }
  TqErr Insert() override { return TQERR_DB_READONLY_RECORD; }
  TqErr Update() override { return TQERR_DB_READONLY_RECORD; }
  TqErr Delete() override { return TQERR_DB_READONLY_RECORD; }
  TqErr PrepareForUpdate() override { return TQERR_DB_READONLY_RECORD; }
  TqErr PrepareForInsert() override { return TQERR_DB_READONLY_RECORD; }
  TqErr Clear() override { return TQERR_DB_READONLY_RECORD; }
  TqErr PrepareForUpdateEx(const uint32_t*, uint32_t) override { return TQERR_DB_READONLY_RECORD; }
  // TqDBRecordset's reserved slots.
  TqErr Reserved1() override { return 0; }
  TqErr Reserved2() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
  TqErr Reserved3() override { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }

 protected:
  ~ReadOnlyRecordsetAdapter() override = default;
};

}  // namespace tq
