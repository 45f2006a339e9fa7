/*
 * Lays out a row as a C structure image that follows the table scheme, and copies rows into and
 * out of such images. `place` turns each field's type info from the scheme into a C size and
 * alignment, and rounds the running end up to that alignment. `CopyToImage` walks the first
 * `fields` fields, reads each through the caller's reader into a scratch buffer, and copies it to
 * its offset; with no image it only measures. `CopyFromImage` walks every field and hands the
 * writer a pointer into the image at each offset. Both depend on `place` producing the same
 * offsets in the same field order.
 */
#include "struct_image.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace tq {
namespace db {
namespace {

// Size, alignment and offset of field i after `end`.
TqErr place(TqDBTableScheme* scheme, size_t i, size_t end, size_t* offset, size_t* cSize,
            size_t* align) {
  uint32_t fieldSize = 0;
  int32_t scale = 0;
  char letter = 0;
  TqErr rc = TqSchemeGetTypeSizeInfo(scheme, i, &fieldSize, &scale, &letter);
  if (rc != 0) return rc;
  rc = TqSysTypeGetSizeAndAlign(letter, fieldSize, static_cast<size_t>(scale), cSize, align);
  if (rc != 0) return rc;
  // A zero alignment is treated as 1, so the rounding below never divides by zero.
  if (*align == 0) *align = 1;
  *offset = (end + *align - 1) / *align * *align;
  return 0;
}

}  // namespace

TqErr CopyToImage(TqDBTableScheme* scheme, size_t fields, const FieldReader& read, void* image,
                  size_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t end = 0;
  size_t maxAlign = 1;
  std::vector<uint8_t> scratch;
  try {
    // Starts at 256 bytes and grows only for a larger field, so one buffer serves every field.
    scratch.resize(256);
    for (size_t i = 0; i < fields; ++i) {
      size_t offset = 0, cSize = 0, align = 1;
      TqErr rc = place(scheme, i, end, &offset, &cSize, &align);
      if (rc != 0) return rc;
      maxAlign = std::max(maxAlign, align);
      end = offset + cSize;
      // Without an image, every field is still placed, so the total size comes out.
      if (!image) continue;
      // The check comes before the read, so no field is written past *size.
      if (*size < end) return TQERR_COMMON_BUFFER_TOO_SMALL;
      if (scratch.size() < cSize) scratch.resize(cSize);
      size_t length = cSize;
      int isNull = 0;
      rc = read(static_cast<uint32_t>(i), scratch.data(), &length, &isNull);
      if (rc != 0) return rc;
      if (isNull) return TQERR_DB_FIELD_IS_NULL;
      // The reader's length may differ from the C size. Only the smaller of the two is copied, so
      // a short value leaves the rest of its slot as it was.
      std::memcpy(static_cast<uint8_t*>(image) + offset, scratch.data(), std::min(length, cSize));
    }
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  *size = (end + maxAlign - 1) / maxAlign * maxAlign;
  return image ? 0 : TQERR_COMMON_REAL_SIZE_RETURNED;
}

TqErr CopyFromImage(TqDBTableScheme* scheme, const FieldWriter& write, const void* image,
                    size_t size) {
  size_t fields = 0;
  TqErr rc = TqSchemeGetFieldCount(scheme, &fields);
  if (rc != 0) return rc;
  size_t end = 0;
  for (size_t i = 0; i < fields; ++i) {
    size_t offset = 0, cSize = 0, align = 1;
    rc = place(scheme, i, end, &offset, &cSize, &align);
    if (rc != 0) return rc;
    end = offset + cSize;
    // The check comes before the write, so the writer never gets a field that runs past the image.
    if (size < end) return TQERR_COMMON_BUFFER_TOO_SMALL;
    rc = write(static_cast<uint32_t>(i), static_cast<const uint8_t*>(image) + offset, cSize);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace db
}  // namespace tq
