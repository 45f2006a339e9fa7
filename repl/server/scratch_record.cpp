/*
 * Builds and fills the per-table scratch record. StorageSize gives a field's byte count by its
 * type letter, and SetDefault writes that type's default into a field's slot. Build asks the
 * scheme for the fields and the image size, creates an in-memory record over a new image, checks
 * that each field's place fits in the image and sets its default, and keeps the result only when
 * every step succeeds. CopyFrom fills the built record from a data source's record. release frees
 * the owned record when it is rebuilt, moved over or destroyed.
 */
#include "repl/server/scratch_record.h"

#include <cstring>
#include <utility>

namespace nm_TqReplServer {
namespace {

// Bytes of a decimal of precision P and scale S: the type word and the digit bytes.
uint32_t decimalBytes(uint32_t precision, int32_t scale) {
  if (precision == 0) return 0;
  // Example: precision 5, scale 2 gives 2 + 2 + 1 = 5 bytes; precision 4, scale 2 gives 2 + 2 + 0
  // = 4, because both values are even.
  return 2 + precision / 2 + ((precision % 2 != 0 || scale % 2 != 0) ? 1 : 0);
}

}  // namespace

TqErr ScratchRecord::StorageSize(const FieldInfo& field, uint32_t* size) {
  switch (field.type[0]) {
    case 'a': *size = 1; return 0;
    case 'b':
    case 'i':
    case 'u': *size = field.size; return 0;
    case 'c': *size = field.size + 1; return 0;
    case 'd':
    case 's': *size = decimalBytes(field.size, field.scale); return 0;
    case 'f': *size = 8; return 0;
    case 't': *size = 10; return 0;
    // Example: size 3 gives 2 * 3 + 2 = 8 bytes.
    case 'w': *size = 2 * field.size + 2; return 0;
    // Example: size 5 rounds up to 8, plus 4, which gives 12 bytes.
    case 'z': *size = (field.size + 3) / 4 * 4 + 4; return 0;
    default: return TQERR_COMMON_WRONG_ARGUMENTS;
  }
}

TqErr ScratchRecord::SetDefault(const FieldInfo& field, uint8_t* buffer, uint32_t size) {
  uint32_t need = 0;
  TqErr e = StorageSize(field, &need);
  if (e != 0) return e;
  char letter = field.type[0];
  // c and w are cleared over the caller's whole size with no check against need, so these two
  // types never return the too-small code.
  if (letter == 'c' || letter == 'w') {
    std::memset(buffer, 0, size);
    return 0;
  }
  if (size < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memset(buffer, 0, need);
  // need is 0 when the precision is 0, so this check keeps the type word out of a slot with no
  // bytes.
  if ((letter == 'd' || letter == 's') && need >= 2) {
    uint16_t type = TQBCDII_TYPE(field.size, field.scale);
    std::memcpy(buffer, &type, 2);
    TqBCDIISetZeroTL(buffer + 2, type);
  } else if (letter == 't') {
    TqTimeSetNULL(reinterpret_cast<TqTIME*>(buffer));
  }
  // f: 0.0 is zero bytes, like the integers and binaries.
  return 0;
}

ScratchRecord::~ScratchRecord() { release(); }

// The members are already default-initialized, so the release inside the assignment finds a null
// record and frees nothing.
ScratchRecord::ScratchRecord(ScratchRecord&& other) noexcept { *this = std::move(other); }

ScratchRecord& ScratchRecord::operator=(ScratchRecord&& other) noexcept {
  if (this != &other) {
    // Frees this object's own record first, so it is not lost when the other's record is taken
    // over.
    release();
    // The image keeps its address when the vector moves, so the record stays valid over it.
    data_ = std::move(other.data_);
    // Nulling the source's pointer means the source's destructor frees nothing.
    record_ = std::exchange(other.record_, nullptr);
    nulls_ = std::exchange(other.nulls_, nullptr);
    offsets_ = std::move(other.offsets_);
    sizes_ = std::move(other.sizes_);
    fields_ = std::move(other.fields_);
  }
  return *this;
}

void ScratchRecord::release() {
  if (record_) TqRecordFree(record_);
  record_ = nullptr;
  nulls_ = nullptr;
}

TqErr ScratchRecord::Build(TqDBTableScheme* table) {
  size_t count = 0;
  TqErr e = TqSchemeGetFieldCount(table, &count);
  if (e != 0) return e;
  std::vector<FieldInfo> fields(count);
  std::vector<uint32_t> offsets(count), sizes(count);
  for (size_t i = 0; i < count; ++i) {
    e = TqSchemeGetFieldInfoByIndex(table, i, &fields[i]);
    if (e != 0) return e;
    e = StorageSize(fields[i], &sizes[i]);
    if (e != 0) return e;
  }
  size_t imageSize = 0;
  e = TqRecordGetStructSize(table, &imageSize);
  if (e != 0) return e;
  std::vector<uint8_t> data(imageSize);
  std::vector<void*> places(count);
  TqDBRecord* record = nullptr;
  e = TqRecordCreateInMemoryEx(&record, table, places.data(), &imageSize, data.data());
  if (e != 0) return e;
  uint8_t* nulls = nullptr;
  // If this fails, the loop below does not run, and the new record is freed at the error check.
  e = TqRecordGetBuffers(record, nullptr, &nulls);
  for (size_t i = 0; e == 0 && i < count; ++i) {
    // places[i] was filled by TqRecordCreateInMemoryEx with the field's address inside data; the
    // difference from data's start is the field's offset.
    offsets[i] = static_cast<uint32_t>(static_cast<uint8_t*>(places[i]) - data.data());
    // The sum is widened to 64 bits so a large offset plus size cannot wrap past the check.
    if (uint64_t{offsets[i]} + sizes[i] > data.size()) e = TQERR_COMMON_INTERNAL_ERROR;
    if (e == 0) e = SetDefault(fields[i], data.data() + offsets[i], sizes[i]);
  }
  // On any failure the state from an earlier Build stays as it was, and only the new record is
  // freed.
  if (e != 0) {
    TqRecordFree(record);
    return e;
  }
  // The swaps leave the old vectors in the locals, which are freed on return.
  release();
  data_.swap(data);
  record_ = record;
  nulls_ = nulls;
  offsets_.swap(offsets);
  sizes_.swap(sizes);
  fields_.swap(fields);
  return 0;
}

TqErr ScratchRecord::CopyFrom(TqDBRecord* source, const void* image, const uint8_t* nullFlags) {
  if (!record_) return TQERR_COMMON_INTERNAL_ERROR;
  // With no image, the copy goes field by field, and the null flags are not copied here.
  if (!image) return TqRecordBlindCopyRecord(record_, source);
  // A whole image marks every field set with its full size; the null flags follow it.
  TqErr e = TqRecordCopyFromStruct(record_, image, data_.size());
  if (e != 0) return e;
  // Copies one byte per field, as the null buffer holds one flag per field.
  if (nullFlags && nulls_) std::memcpy(nulls_, nullFlags, fields_.size());
  return 0;
}

}  // namespace nm_TqReplServer
