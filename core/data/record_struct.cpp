// Struct composer and struct parser (record_struct.h); both keep their values in an in-memory
// record (record.h) laid over the image.
#include "core/data/record_struct.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "core/data/typed_text.h"

namespace NS_TqStructParser {

using namespace NS_TqSys;

namespace {

// Writes the low n bytes of v, least significant first; higher bytes are dropped, so storeLe(out,
// 0x11170, 2) writes 0x70, 0x11.
void storeLe(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the field's type from the scheme itself, so the layout and each code match are judged
// against the same letter, size and scale.
TqErr fieldTypeAt(TqDBTableScheme* table, size_t index, FieldType* out) {
  FieldInfo info;
  TqErr err = TqSchemeGetFieldInfoByIndex(table, index, &info);
  if (err != TQERR_OK) return err;
  out->letter = info.type[0];
  out->size = info.size;
  out->scale = info.scale;
  return TQERR_OK;
}

// Gives the field's full C value size, which bounds how far c and w text is measured and how large
// the z scratch read is.
size_t cSizeOf(const FieldType& field) {
  return typeValueSize(field.letter, field.size, static_cast<uint32_t>(field.scale));
}

// The field offsets and the image size of a scheme, as the in-memory record lays them out.
TqErr schemeLayout(TqDBTableScheme* table, size_t count, std::vector<size_t>* offsets,
                   size_t* imageSize) {
  // All slots exist before the loop, so each add can write its field's offset in place; a failed
  // allocation becomes the no-memory code rather than an exception.
  try {
    offsets->resize(count);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  // Fields are added in scheme order, and each add reports where that field starts; any refusal
  // from the layout is reported as TQERR_DB_INVALID_TYPE.
  CStructLayout layout;
  for (size_t i = 0; i < count; ++i) {
    FieldType field;
    TqErr err = fieldTypeAt(table, i, &field);
    if (err != TQERR_OK) return err;
    if (layout.add(field.letter, field.size, static_cast<uint32_t>(field.scale), &(*offsets)[i]) !=
        TQERR_OK)
      return TQERR_DB_INVALID_TYPE;
  }
  *imageSize = layout.size();
  return TQERR_OK;
}

// Field count of a scheme that may carry values (0x8007 when it has no field).
TqErr countFields(TqDBTableScheme* table, size_t* count) {
  TqErr err = TqSchemeGetFieldCount(table, count);
  // A scheme with no fields is refused here, so neither object is ever built with nothing to fill.
  if (err == TQERR_OK && *count == 0) err = TQERR_DB_EMPTY_SCHEME;
  return err;
}

}  // namespace

// The letters must be equal, except that b and z may stand for each other. Then Count types need
// the field's N, and a composing code may also give 0: "c" fits c3 when composing but not when
// parsing. Width types need the field's width, and Decimal types need both P and S. A letter
// without length facts is decided by the letter alone.
bool codeMatchesField(const TypeCode& code, const FieldType& field, bool composing) {
  const bool blobs = (code.letter == 'b' || code.letter == 'z') &&
                     (field.letter == 'b' || field.letter == 'z');
  if (code.letter != field.letter && !blobs) return false;
  const TypeFacts* facts = typeFacts(field.letter);
  switch (facts ? facts->length : TypeLength::None) {
    case TypeLength::Count:
      return code.size == field.size || (composing && code.size == 0);
    case TypeLength::Width:
      return code.size == field.size;
    case TypeLength::Decimal:
      return code.size == field.size && code.scale == static_cast<uint32_t>(field.scale);
    case TypeLength::None:
      break;
  }
  return true;
}

namespace {

// Reads the code at format and the type of the field at index, and checks that they match: the
// step both the composer and the parser take before moving one value.
TqErr nextField(TqDBTableScheme* table, size_t count, size_t index, const char* format,
                bool composing, TypeCode* code, FieldType* field) {
  // A code beyond the last field is refused, so a format with more codes than the scheme has
  // fields fails at the first extra code.
  if (index >= count) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr err = readTypeCode(format, false, code);
  if (err != TQERR_OK) return err;
  err = fieldTypeAt(table, index, field);
  if (err != TQERR_OK) return err;
  // A mismatch is refused before any argument is read, so index_ does not move.
  if (!codeMatchesField(*code, *field, composing)) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TQERR_OK;
}

}  // namespace

// ------------------------------------------------------------------ CStructComposer

TqErr CStructComposer::Create(TqDBTableScheme* table, CStructComposer** out) {
  *out = nullptr;
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  CStructComposer* composer = new CStructComposer();
  if (!composer) return TQERR_COMMON_NO_MEMORY;
  // Takes a counted reference that the destructor frees, so the caller may drop its own reference.
  TqErr err = TqDBMakeNewPtrTableScheme(table, &composer->table_);
  if (err == TQERR_OK) err = countFields(table, &composer->count_);
  // TqRecordCreateInMemoryEx fills this with each field's address inside the image it builds;
  // those addresses become offsets below.
  std::vector<void*> pointers;
  if (err == TQERR_OK) {
    try {
      pointers.resize(composer->count_);
      composer->fieldOffsets_.resize(composer->count_);
    } catch (const std::bad_alloc&) {
      err = TQERR_COMMON_NO_MEMORY;
    }
  }
  if (err == TQERR_OK) {
    // No buffer is passed, so the record lays out its own image and reports that image's size into
    // imageSize_.
    err = TqRecordCreateInMemoryEx(&composer->record_, table, pointers.data(),
                                   &composer->imageSize_, nullptr);
  }
  if (err == TQERR_OK) {
    void* image = nullptr;
    // Each offset is the field's address minus the image start; these offsets rise in field order,
    // which ComposeAtIndex needs for its binary search.
    composer->record_->GetBuffers(&image, nullptr);
    composer->image_ = static_cast<uint8_t*>(image);
    for (size_t i = 0; i < composer->count_; ++i)
      composer->fieldOffsets_[i] = static_cast<size_t>(static_cast<uint8_t*>(pointers[i]) -
                                                       composer->image_);
  }
  // On any failure the partly built composer is released and *out stays null.
  if (err != TQERR_OK) {
    composer->Release();
    return err;
  }
  *out = composer;
  return TQERR_OK;
}

CStructComposer::~CStructComposer() {
  TqRecordFree(record_);
  TqSchemeFreeTableScheme(table_);
}

// Each code fills the field at index_ and consumes its arguments, then format moves past the
// code's characters. The first error stops the loop with index_ just past the last stored field,
// so earlier values stay in the image: "i4c5t" on the small table leaves the size at 4.
TqErr CStructComposer::Compose(const char* format, va_list args) {
  if (!format) return TQERR_COMMON_WRONG_ARGUMENTS;
  while (*format) {
    TypeCode code;
    FieldType field;
    TqErr err = nextField(table_, count_, index_, format, true, &code, &field);
    if (err != TQERR_OK) return err;
    err = ComposeOne(code, field, args);
    if (err != TQERR_OK) return err;
    ++index_;
    format += code.consumed;
  }
  return TQERR_OK;
}

// Each case picks a data pointer and a size in the field's own form, and one
// TqRecordSetFieldByIndex call stores it; local holds scalars of up to 8 bytes.
TqErr CStructComposer::ComposeOne(const TypeCode& code, const FieldType& field, va_list args) {
  const uint32_t index = static_cast<uint32_t>(index_);
  const size_t cSize = cSizeOf(field);
  uint8_t local[8];
  const void* data = nullptr;
  size_t size = 0;
  switch (field.letter) {
    case 'a':
      // A char argument arrives promoted to int, so only its low byte is kept.
      local[0] = static_cast<uint8_t>(va_arg(args, int));
      data = local;
      size = 1;
      break;
    case 'f': {
      const double d = va_arg(args, double);
      std::memcpy(local, &d, sizeof d);
      data = local;
      size = 8;
      break;
    }
    case 'i':
    case 'u': {
      // Only 8-byte fields take a long long; narrower ones take an int, and storeLe keeps its low
      // field.size bytes.
      const uint64_t v = field.size == 8 ? static_cast<uint64_t>(va_arg(args, long long))
                                         : static_cast<uint64_t>(va_arg(args, int));
      storeLe(local, v, field.size);
      data = local;
      size = field.size;
      break;
    }
    case 'c': {
      // Measured no further than the field could hold: a longer text is refused unread.
      const char* text = va_arg(args, const char*);
      data = text;
      // Text of cSize characters or more gives a size of cSize + 1, which the record refuses, as
      // with "abcd" on c3. A null text leaves a size of 0.
      if (text) size = strnlen(text, cSize) + 1;
      break;
    }
    case 'w': {
      const auto* units = va_arg(args, const uint8_t*);
      data = units;
      if (units) {
        size_t n = 0;
        while (n < cSize / 2 && (units[2 * n] | units[2 * n + 1]) != 0) ++n;
        size = 2 * (n + 1);
      }
      break;
    }
    case 'd':
    case 's':
      data = va_arg(args, const TqBCDII*);
      size = cSize;
      break;
    case 't':
      data = va_arg(args, const TqTIME*);
      size = sizeof(TqTIME);
      break;
    case 'b':
      // A b code passes bytes and a length. A z code passes a counted blob whose bytes follow its
      // 4-byte little-endian length, so {2,0,0,0,0xCC,0xDD} stores 2 bytes.
      if (code.letter == 'b') {
        data = va_arg(args, const void*);
        size = va_arg(args, size_t);
      } else {
        const auto* blob = va_arg(args, const uint8_t*);
        if (blob) {
          data = blob + 4;
          size = tq::loadLE32(blob);
        }
      }
      break;
    case 'z':
      if (code.letter == 'z') {
        const auto* blob = va_arg(args, const uint8_t*);
        if (blob) {
          data = blob;
          // The z field takes the counted blob whole: the length word plus its bytes.
          size = static_cast<size_t>(tq::loadLE32(blob)) + 4;
        }
      } else {
        const void* bytes = va_arg(args, const void*);
        const size_t length = va_arg(args, size_t);
        // The b bytes must fit in the z field's area after the 4-byte length word; on z5 that area
        // is 12 bytes, so at most 8 bytes fit.
        if (bytes && length <= cSize - 4) {
          // The field holds a counted blob: build it in front of the bytes.
          CScratch blob;
          if (!blob.Prepare(length + 4)) return TQERR_COMMON_NO_MEMORY;
          storeLe(blob.data(), length, 4);
          std::memcpy(blob.data() + 4, bytes, length);
          // Returns at once because the counted copy lives only in this block's scratch.
          return TqRecordSetFieldByIndex(record_, index, blob.data(), length + 4);
        }
        // Too long for the field: the record refuses the size (and logs it) unread.
        data = bytes;
        size = bytes ? SIZE_MAX : 0;
      }
      break;
    default:
      return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  return TqRecordSetFieldByIndex(record_, index, data, size);
}

// index is a byte offset, not a field number; only an exact field start is taken. On the small
// table's offsets {0, 4, 8}, 4 selects field 1, while 5 and 20 are refused. After success the
// position never moves back, so re-composing field 1 of a full image leaves the size at 20. After
// failure index_ stays where Compose stopped.
TqErr CStructComposer::ComposeAtIndex(size_t index, const char* format, va_list args) {
  auto at = std::lower_bound(fieldOffsets_.begin(), fieldOffsets_.end(), index);
  if (at == fieldOffsets_.end() || *at != index) return TQERR_COMMON_WRONG_ARGUMENTS;
  const size_t before = index_;
  index_ = static_cast<size_t>(at - fieldOffsets_.begin());
  TqErr err = Compose(format, args);
  if (err == TQERR_OK) index_ = std::max(before, index_);
  return err;
}

TqErr CStructComposer::GetBuffer(void** data) {
  if (!data) return TQERR_COMMON_WRONG_ARGUMENTS;
  *data = image_;
  return TQERR_OK;
}

TqErr CStructComposer::GetSize(size_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  *size = index_ < count_ ? fieldOffsets_[index_] : imageSize_;
  return TQERR_OK;
}

TqErr CStructComposer::Reset() {
  // Only the position rewinds; the image keeps its bytes until fields are composed again.
  index_ = 0;
  return TQERR_OK;
}

// ------------------------------------------------------------------ CStructParser

TqErr CStructParser::Create(TqDBTableScheme* table, CStructParser** out) {
  *out = nullptr;
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  CStructParser* parser = new CStructParser();
  if (!parser) return TQERR_COMMON_NO_MEMORY;
  TqErr err = TqDBMakeNewPtrTableScheme(table, &parser->table_);
  if (err == TQERR_OK) err = countFields(table, &parser->count_);
  if (err == TQERR_OK)
    err = schemeLayout(table, parser->count_, &parser->fieldOffsets_, &parser->imageSize_);
  if (err != TQERR_OK) {
    parser->Release();
    return err;
  }
  *out = parser;
  return TQERR_OK;
}

CStructParser::~CStructParser() {
  TqRecordFree(record_);
  TqSchemeFreeTableScheme(table_);
}

TqErr CStructParser::Init(const void* data, size_t size) {
  if (!data || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The old record is dropped and the position rewound first, so a failed Init leaves record_ null
  // and Parse refuses to run.
  TqRecordFree(record_);
  record_ = nullptr;
  index_ = 0;
  // The record only reads the caller's image: the parser has no call that writes a field.
  size_t imageSize = size;
  // The size check happens in the record: a size other than the scheme's image size fails, as 19
  // against 20 does. The caller's bytes are used in place.
  return TqRecordCreateInMemoryEx(&record_, table_, nullptr, &imageSize,
                                  const_cast<void*>(data));
}

TqErr CStructParser::Reset() {
  // Before any Init there is nothing to rewind.
  if (!record_) return TQERR_COMMON_OBJECT_NOT_INITED;
  index_ = 0;
  return TQERR_OK;
}

// Works like Compose but reads fields out. A mismatched code, including a c with no length, is
// refused before its argument is read.
TqErr CStructParser::Parse(const char* format, va_list args) {
  if (!record_ || !format) return TQERR_COMMON_WRONG_ARGUMENTS;
  while (*format) {
    TypeCode code;
    FieldType field;
    TqErr err = nextField(table_, count_, index_, format, false, &code, &field);
    if (err != TQERR_OK) return err;
    err = ParseOne(code, field, args);
    if (err != TQERR_OK) return err;
    ++index_;
    format += code.consumed;
  }
  return TQERR_OK;
}

TqErr CStructParser::ParseOne(const TypeCode& code, const FieldType& field, va_list args) {
  const uint32_t index = static_cast<uint32_t>(index_);
  const size_t cSize = cSizeOf(field);

  if (field.letter == 'z') {
    // A z field occupies N rounded up to 4, plus 4 bytes, and is read at that size; only a
    // blob of at most N bytes fits the caller's destination (N + 4 bytes for a z code, N for
    // a b code).
    uint8_t* destination = va_arg(args, uint8_t*);
    // A b code supplies a length pointer after its destination, and that pointer may be null.
    size_t* length = code.letter == 'b' ? va_arg(args, size_t*) : nullptr;
    if (!destination) return TQERR_COMMON_WRONG_ARGUMENTS;
    CScratch scratch;
    // The field is read at the full size it occupies; z5 occupies 12 bytes.
    if (!scratch.Prepare(cSize)) return TQERR_COMMON_NO_MEMORY;
    size_t size = cSize;
    TqErr err = TqRecordGetFieldByIndex(record_, index, scratch.data(), &size);
    if (err != TQERR_OK) return err;
    const uint32_t blobLength = tq::loadLE32(scratch.data());
    // The length word in the caller's image is checked against N before any copy; a word of 8 on
    // z5 is refused.
    if (blobLength > field.size) return TQERR_COMMON_BUFFER_TOO_SMALL;
    if (code.letter == 'z') {
      std::memcpy(destination, scratch.data(), static_cast<size_t>(blobLength) + 4);
    } else {
      std::memcpy(destination, scratch.data() + 4, blobLength);
      if (length) *length = blobLength;
    }
    return TQERR_OK;
  }

  if (field.letter == 'b') {
    uint8_t* destination = va_arg(args, uint8_t*);
    if (code.letter == 'b') {
      size_t* length = va_arg(args, size_t*);
      if (!destination) return TQERR_COMMON_WRONG_ARGUMENTS;
      size_t local = 0;
      size_t* size = length ? length : &local;
      *size = field.size;
      return TqRecordGetFieldByIndex(record_, index, destination, size);
    }
    // A z code: the bytes go after a 32-bit length slot.
    if (!destination) return TQERR_COMMON_WRONG_ARGUMENTS;
    size_t size = field.size;
    // The bytes land after a 4-byte slot, so the destination must hold N + 4 bytes; the size read
    // is then written into the slot, so b3 holding 7, 8, 9 gives {3,0,0,0,7,8,9}.
    TqErr err = TqRecordGetFieldByIndex(record_, index, destination + 4, &size);
    if (err != TQERR_OK) return err;
    // A size that does not fit the 32-bit length word is refused.
    if (size >= 0xFFFFFFFFU) return TQERR_COMMON_BUFFER_TOO_LARGE;
    storeLe(destination, size, 4);
    return TQERR_OK;
  }

  void* destination = va_arg(args, void*);
  if (!destination) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t size = 0;
  switch (field.letter) {
    case 'a':
      size = 1;
      break;
    case 'f':
      size = 8;
      break;
    case 'i':
    case 'u':
      size = field.size;
      break;
    case 't':
      size = sizeof(TqTIME);
      break;
    case 'c':
      // c destinations need N characters plus a terminator, and w destinations need N + 1 units of
      // 2 bytes.
      size = static_cast<size_t>(field.size) + 1;
      break;
    case 'w':
      size = 2 * (static_cast<size_t>(field.size) + 1);
      break;
    case 'd':
    case 's':
      size = cSize;
      break;
    default:
      return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  return TqRecordGetFieldByIndex(record_, index, destination, &size);
}

TqErr CStructParser::GetIndex(size_t* offset) {
  if (!offset) return TQERR_COMMON_WRONG_ARGUMENTS;
  *offset = index_ < count_ ? fieldOffsets_[index_] : imageSize_;
  return TQERR_OK;
}

}  // namespace NS_TqStructParser

using namespace NS_TqStructParser;

extern "C" TQSYS_API TqErr TqSysCreateStructComposer(ITqSysComposer** out,
                                                     TqDBTableScheme* table) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  CStructComposer* composer = nullptr;
  TqErr err = CStructComposer::Create(table, &composer);
  *out = composer;
  return err;
}

extern "C" TQSYS_API TqErr TqSysCreateStructParser(ITqSysParser** out, TqDBTableScheme* table) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  CStructParser* parser = nullptr;
  TqErr err = CStructParser::Create(table, &parser);
  *out = parser;
  return err;
}
