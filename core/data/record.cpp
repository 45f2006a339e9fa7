// The in-memory record CRecord (layout drawn in record.h) and the exports that only it answers:
// create, reload, the struct size of a scheme, free.
#include "core/data/record.h"

#include <algorithm>
#include <typeinfo>
#include <cstring>
#include <new>

#include "core/data/type_codes.h"
#include "core/data/typed_text.h"
#include "platform/area.h"

namespace NS_TqSys {

// ------------------------------------------------------------------ CScratch

CScratch::~CScratch() { platform::areaFree(heap_); }

// Zero-fills size bytes plus kGuard trailing bytes and leaves data() pointing at them. Once a heap
// block exists, data() returns it, so the inline path is taken only while heap_ is null; otherwise
// the zeroed bytes would be inline while callers read the heap. For example, Prepare(300) needs
// 304 bytes, more than the 260 inline ones, and allocates; a later Prepare(10) reuses that block
// and zeroes 14 bytes of it.
bool CScratch::Prepare(size_t size) {
  // Keeps size + kGuard from wrapping around.
  if (size > SIZE_MAX - kGuard) return false;
  const size_t need = size + kGuard;
  if (!heap_ && need <= sizeof inline_) {
    std::memset(inline_, 0, need);
    return true;
  }
  // The heap block only grows; a smaller request reuses it. The old block is freed only after the
  // new one is obtained, so a failed allocation leaves the previous area in place.
  if (need > heapSize_) {
    uint8_t* block = static_cast<uint8_t*>(platform::areaMalloc(need));
    if (!block) return false;
    platform::areaFree(heap_);
    heap_ = block;
    heapSize_ = need;
  }
  std::memset(heap_, 0, need);
  return true;
}

// GetScheme hands back a scheme reference, which is freed here whether or not the name lookup
// succeeds; size goes in as the capacity of name, 64 bytes.
bool recordTableName(TqDBRecord* record, char (&name)[64]) {
  if (!record) return false;
  TqDBTableScheme* table = nullptr;
  if (record->GetScheme(&table) != TQERR_OK || !table) return false;
  size_t size = sizeof name;
  const bool ok = TqSchemeGetTableName(table, name, &size) == TQERR_OK;
  TqSchemeFreeTableScheme(table);
  return ok;
}

// ------------------------------------------------------------------ CRecord

TqErr CRecord::Create(TqDBTableScheme* table, void** fieldPointers, size_t* imageSize,
                      void* externalImage, CRecord** out) {
  *out = nullptr;
  // The caller's table is not stored; a new reference is taken from it. Once that reference sits
  // in table_, the destructor frees it, so every later failure path only has to release the
  // record.
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* ref = nullptr;
  TqErr err = TqDBMakeNewPtrTableScheme(table, &ref);
  if (err != TQERR_OK) return err;
  CRecord* record = new CRecord();
  if (!record) {
    TqSchemeFreeTableScheme(ref);
    return TQERR_COMMON_NO_MEMORY;
  }
  // Stored before Layout so that Release on any failure below frees the reference along with the
  // record.
  record->table_ = ref;
  err = record->Layout();
  if (err == TQERR_OK) err = record->AttachImage(imageSize, externalImage);
  if (err != TQERR_OK) {
    record->Release();  // drops the scheme reference too
    return err;
  }
  // The caller's array needs one slot per scheme field; each slot receives the address of that
  // field inside the image.
  if (fieldPointers) {
    for (size_t i = 0; i < record->fields_.size(); ++i)
      fieldPointers[i] = record->image_ + record->fields_[i].offset;
  }
  // With an external image this writes back the size that AttachImage already checked as equal.
  if (imageSize) *imageSize = record->imageSize_;
  *out = record;
  return TQERR_OK;
}

CRecord::~CRecord() {
  // An external image belongs to the caller and is left alone.
  if (!external_) platform::areaFree(image_);
  TqSchemeFreeTableScheme(table_);
}

// Fills each FieldSlot from the scheme: the declared size, scale and type letter, then the C size
// and the offset from CStructLayout, which places the fields in scheme order. An error from either
// step is reported as TQERR_DB_INVALID_TYPE, so the underlying code is not passed on.
TqErr CRecord::Layout() {
  size_t count = 0;
  TqErr err = TqSchemeGetFieldCount(table_, &count);
  if (err != TQERR_OK) return err;
  // A scheme with no fields is refused, so a record always has at least one field.
  if (count == 0) return TQERR_DB_EMPTY_SCHEME;
  // The vector growth is turned from an exception into the library's error code.
  try {
    fields_.resize(count);
    nullFlags_.assign(count, 0);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  CStructLayout layout;
  for (size_t i = 0; i < count; ++i) {
    FieldSlot& f = fields_[i];
    err = TqSchemeGetTypeSizeInfo(table_, i, &f.size, &f.scale, &f.letter);
    if (err != TQERR_OK) return err;
    // The scale only counts through its low byte; a negative one keeps its parity.
    const size_t scale = static_cast<size_t>(static_cast<uint32_t>(f.scale));
    size_t align = 1;
    err = typeSizeAndAlign(f.letter, f.size, scale, &f.cSize, &align);
    if (err == TQERR_OK) err = layout.add(f.letter, f.size, scale, &f.offset);
    if (err != TQERR_OK) return TQERR_DB_INVALID_TYPE;
  }
  // The layout's total, including the tail padding, is the size that every whole-image call checks
  // against.
  imageSize_ = layout.size();
  return TQERR_OK;
}

TqErr CRecord::AttachImage(size_t* imageSize, void* externalImage) {
  if (externalImage) {
    // An external image must match the computed size exactly; a caller that gives no size is
    // refused.
    if (!imageSize || *imageSize != imageSize_) return TQERR_COMMON_BUFFER_SIZES_MISMATCH;
    image_ = static_cast<uint8_t*>(externalImage);
    external_ = true;
    MarkAllSet();  // the caller's image is taken as the row's values
    return TQERR_OK;
  }
  // At least one byte is requested, so the allocator is never asked for zero bytes.
  image_ = static_cast<uint8_t*>(platform::areaMalloc(std::max<size_t>(imageSize_, 1)));
  if (!image_) return TQERR_COMMON_NO_MEMORY;
  // An owned image starts zeroed, but its fields stay unset until they are written.
  std::memset(image_, 0, imageSize_);
  return TQERR_OK;
}

// Resets every field to set, not null, with its full C size. All fields are counted as set, so
// CopyToStruct accepts the image.
void CRecord::MarkAllSet() {
  for (FieldSlot& f : fields_) {
    f.set = true;
    f.currentSize = f.cSize;
  }
  std::fill(nullFlags_.begin(), nullFlags_.end(), 0);
  setCount_ = fields_.size();
}

TqErr CRecord::GetFieldsCount(size_t* count) {
  if (!count) return TQERR_COMMON_WRONG_ARGUMENTS;
  *count = fields_.size();
  return TQERR_OK;
}

TqErr CRecord::GetFieldByIndexWithoutScheme(uint32_t index, void* buffer, size_t* size,
                                            int* isNull, const char* type, uint32_t typeSize,
                                            uint32_t scale) {
  return TQERR_DB_NOT_SUPPORTED_BY_DRIVER;
}

// A field reads as its currentSize bytes, except a 'c' field, which reads up to and including its
// first NUL. With a null buffer, only *size is filled and TQERR_COMMON_REAL_SIZE_RETURNED is
// returned. A buffer that is too small gets TQERR_COMMON_BUFFER_TOO_SMALL, with *size already
// holding the needed length.
TqErr CRecord::GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (index >= fields_.size()) return TQERR_DB_NO_SUCH_FIELD;
  const FieldSlot& f = fields_[index];
  if (!f.set) return TQERR_DB_FIELD_NOT_SET;
  const size_t room = *size;
  const uint8_t* place = image_ + f.offset;

  // A null field reports size 0. Given a buffer, it receives its type's empty value, written
  // within the caller's room.
  if (nullFlags_[index]) {
    if (isNull) *isNull = 1;
    *size = 0;
    if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
    return typeValueSetEmpty(f.letter, f.size, static_cast<uint32_t>(f.scale), buffer, room);
  }
  if (isNull) *isNull = 0;

  size_t length = f.currentSize;
  if (f.letter == 'c') {
    // Writes do not check a string's content; a value without its NUL inside the field is
    // reported rather than read past the field.
    const void* nul = std::memchr(place, 0, f.cSize);
    if (!nul) return TQERR_COMMON_BAD_STRING;
    // Example: a field of C size 8 holding "ab" followed by zeros gives length 3, counting the
    // NUL.
    length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - place) + 1;
  }
  *size = length;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (room < length) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (length) std::memcpy(buffer, place, length);
  return TQERR_OK;
}

// The value fills the field's first size bytes, and the rest of its C size is zeroed. For example,
// size 3 in a field of C size 8 clears the remaining 5 bytes, so a shorter string gets its
// terminator from that zeroing. memmove lets data overlap the image, as a pointer from Create's
// fieldPointers would.
TqErr CRecord::SetFieldByIndex(uint32_t index, const void* data, size_t size) {
  if (!data) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (index >= fields_.size()) return TQERR_DB_NO_SUCH_FIELD;
  FieldSlot& f = fields_[index];
  if (size > f.cSize) return TQERR_COMMON_BUFFER_TOO_LARGE;
  uint8_t* place = image_ + f.offset;
  std::memmove(place, data, size);
  std::memset(place + size, 0, f.cSize - size);
  nullFlags_[index] = 0;
  // setCount_ counts each field once, however often it is written, so it reaches the field count
  // only when every field has been set or nulled.
  if (!f.set) {
    f.set = true;
    ++setCount_;
  }
  f.currentSize = size;
  return TQERR_OK;
}

TqErr CRecord::SetFieldNullByIndex(uint32_t index) {
  if (index >= fields_.size()) return TQERR_DB_NO_SUCH_FIELD;
  FieldSlot& f = fields_[index];
  // The field's bytes take its type's empty value, so a whole-image copy carries that value for a
  // null field. On error, the flag and the set state stay unchanged.
  TqErr err = typeValueSetEmptyUnchecked(f.letter, f.size, static_cast<uint32_t>(f.scale),
                                         image_ + f.offset);
  if (err != TQERR_OK) return err;
  nullFlags_[index] = 1;
  if (!f.set) {
    f.set = true;
    ++setCount_;
  }
  f.currentSize = 0;
  return TQERR_OK;
}

// With a null image, only the required size is reported. A null field counts as set here and is
// copied as its empty value; the null flags are not part of the image.
TqErr CRecord::CopyToStruct(void* image, size_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!image) {
    *size = imageSize_;
    return TQERR_COMMON_REAL_SIZE_RETURNED;
  }
  if (*size != imageSize_) return TQERR_COMMON_BUFFER_SIZES_MISMATCH;
  if (setCount_ < fields_.size()) return TQERR_DB_FIELD_NOT_SET;
  std::memmove(image, image_, imageSize_);
  return TQERR_OK;
}

// Every field becomes set and not null, so any earlier null flags are lost.
TqErr CRecord::CopyFromStruct(const void* image, size_t size) {
  if (!image) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size != imageSize_) return TQERR_COMMON_BUFFER_SIZES_MISMATCH;
  std::memmove(image_, image, imageSize_);
  MarkAllSet();
  return TQERR_OK;
}

// The image is zeroed either way. An external image is still taken as the row's values, so its
// fields come back set. An owned image's fields return to unset, so CopyToStruct fails until each
// field is written again.
TqErr CRecord::Clear() {
  std::memset(image_, 0, imageSize_);
  if (external_) {
    MarkAllSet();
    return TQERR_OK;
  }
  for (FieldSlot& f : fields_) {
    f.set = false;
    f.currentSize = 0;
  }
  std::fill(nullFlags_.begin(), nullFlags_.end(), 0);
  setCount_ = 0;
  return TQERR_OK;
}

// Both pointers refer to the record's own storage: the image and one null-flag byte per field.
// Either output may be null to skip it.
TqErr CRecord::GetBuffers(void** image, uint8_t** nullFlags) {
  if (image) *image = image_;
  if (nullFlags) *nullFlags = nullFlags_.empty() ? nullptr : nullFlags_.data();
  return TQERR_OK;
}

// An unset field has no null state and yields TQERR_DB_FIELD_NOT_SET.
TqErr CRecord::IsFieldNullByIndex(uint32_t index, int* isNull) {
  if (!isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (index >= fields_.size()) return TQERR_DB_NO_SUCH_FIELD;
  if (!fields_[index].set) return TQERR_DB_FIELD_NOT_SET;
  *isNull = nullFlags_[index];
  return TQERR_OK;
}

// An owned image is freed before the switch, and the record never frees the new one. Field
// pointers that Create returned for the old image no longer address this record's image.
TqErr CRecord::ReloadBuffer(const size_t* imageSize, void* image) {
  if (!imageSize || !image) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (*imageSize != imageSize_) return TQERR_COMMON_BUFFER_SIZES_MISMATCH;
  if (!external_) platform::areaFree(image_);
  image_ = static_cast<uint8_t*>(image);
  external_ = true;
  MarkAllSet();
  return TQERR_OK;
}

}  // namespace NS_TqSys

using namespace NS_TqSys;

// *out is nulled before Create runs, so the caller sees a null record on every failure.
extern "C" TQSYS_API TqErr TqRecordCreateInMemoryEx(TqDBRecord** out, TqDBTableScheme* table,
                                                    void** fieldPointers, size_t* imageSize,
                                                    void* externalImage) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  CRecord* record = nullptr;
  TqErr err = CRecord::Create(table, fieldPointers, imageSize, externalImage, &record);
  if (err == TQERR_OK) *out = record;
  return err;
}

// No field pointers, no size output and an owned image.
extern "C" TQSYS_API TqErr TqRecordCreateInMemory(TqDBRecord** out, TqDBTableScheme* table) {
  return TqRecordCreateInMemoryEx(out, table, nullptr, nullptr, nullptr);
}

extern "C" TQSYS_API TqErr TqRecordReloadBufferInMemory(TqDBRecord* record, size_t* imageSize,
                                                        void* image) {
  // Only the in-memory record has an image to swap. Data sources that lend their rows call
  // this once per row (the ISAM cache's snapshot): a record of this library is told by its type
  // at once, and dynamic_cast's walk of the hierarchy (which compares type names across
  // libraries) is left for any other record.
  CRecord* inMemory = record && typeid(*record) == typeid(CRecord) ? static_cast<CRecord*>(record)
                                                                   : dynamic_cast<CRecord*>(record);
  // Any other kind of record has no image to swap and is refused as a wrong argument.
  if (!inMemory) return TQERR_COMMON_WRONG_ARGUMENTS;
  return inMemory->ReloadBuffer(imageSize, image);
}

// Lays out the fields with the same CStructLayout as CRecord::Layout. This gives the image size a
// record of this scheme would have, without creating one.
extern "C" TQSYS_API TqErr TqRecordGetStructSize(TqDBTableScheme* table, size_t* size) {
  if (!table || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t count = 0;
  TqErr err = TqSchemeGetFieldCount(table, &count);
  if (err != TQERR_OK) return err;
  if (count == 0) return TQERR_DB_EMPTY_SCHEME;
  CStructLayout layout;
  for (size_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    int32_t scale = 0;
    char letter = 0;
    err = TqSchemeGetTypeSizeInfo(table, i, &n, &scale, &letter);
    if (err != TQERR_OK) return err;
    if (layout.add(letter, n, static_cast<uint32_t>(scale)) != TQERR_OK)
      return TQERR_DB_INVALID_TYPE;
  }
  *size = layout.size();
  return TQERR_OK;
}

// A null record is accepted and nothing happens; otherwise Release drops one reference.
extern "C" TQSYS_API TqErr TqRecordFree(TqDBRecord* record) {
  if (record) record->Release();
  return TQERR_OK;
}
