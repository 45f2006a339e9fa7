// P1 composer and parser objects (format in p1_format.h). Each object is used by one thread at
// a time; only the reference count is atomic. Neither logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "TqSysExt.h"
#include "common/rc.h"
#include "platform/area.h"
#include "platform/area_allocator.h"

namespace NS_TqP1 {

class CP1Composer final : public tq::RefCounted<ITqSysP1Composer>, public platform::AreaObject {
 public:
  ~CP1Composer() override;

  // Option bit 0 permits i8.
  TqErr SetOption(uint32_t option) override;
  // Appends the fields; stops at the first failing field, the fields before it stay.
  TqErr Compose(const char* format, va_list args) override;
  // Overwrites from index on (index below the used size, else 2); the used size becomes the
  // larger of the old one and the new end, or the end of the last good field on failure.
  TqErr ComposeAtIndex(size_t index, const char* format, va_list args) override;
  TqErr GetBuffer(void** data) override;
  TqErr GetSize(size_t* size) override;
  TqErr Reset() override;

 private:
  // Writes the fields from *pos on, advancing *pos past each field written.
  TqErr writeFields(size_t* pos, const char* format, va_list args);
  // Makes room for len bytes at pos: grows the buffer by len + 512 when it is short.
  bool reserve(size_t pos, uint64_t len);

  uint8_t* buffer_ = nullptr;
  uint64_t used_ = 0;
  uint64_t capacity_ = 0;
  uint32_t options_ = 0;
};

class CP1Parser final : public tq::RefCounted<ITqSysP1Parser>, public platform::AreaObject {
 public:
  TqErr SetOption(uint32_t option) override { return TQERR_OK; }
  TqErr Init(const void* data, size_t size) override;
  TqErr Reset() override;
  // Stores field by field; stops at the first failing field, nothing stored for it.
  TqErr Parse(const char* format, va_list args) override;
  TqErr GetIndex(size_t* offset) override;

 private:
  const uint8_t* data_ = nullptr;  // not owned
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

}  // namespace NS_TqP1
