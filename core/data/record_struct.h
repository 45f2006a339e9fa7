// Struct composer and struct parser: ITqSysComposer / ITqSysParser implementations whose output
// and input is the C structure image of a table scheme (record.h draws it) instead of a byte
// stream, so one format string and one argument list can fill a message body (binary
// composer) or a program's structure (struct composer).
//
// The n-th code of a format goes to the field at the current index. Its letter must be the
// field's (b and z match each other); the N of b, c, w, z must be the field's (the composer
// also takes 0, "no length"); i/u widths and decimal P.S must be the field's.
//
// Each object belongs to one thread at a time; only its reference count is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TqSys.h"
#include "common/rc.h"
#include "core/data/binary_codec.h"
#include "core/data/record.h"
#include "core/data/type_codes.h"

namespace NS_TqStructParser {

// The field description a code is matched against.
struct FieldType {
  char letter = 0;
  uint32_t size = 0;
  int32_t scale = 0;
};

// True when code may stand for a field of type field.
bool codeMatchesField(const NS_TqSys::TypeCode& code, const FieldType& field, bool composing);

class CStructComposer final : public tq::RefCounted<ITqSysComposer>,
                              public NS_TqSys::CAreaObject {
 public:
  // Takes a reference to table and builds the record over the composer's own image. 0x8007
  // for a scheme without fields, 0x1 no memory, the record's errors otherwise.
  static TqErr Create(TqDBTableScheme* table, CStructComposer** out);


  TqErr SetOption(uint32_t option) override { return TQERR_COMMON_WRONG_ARGUMENTS; }
  TqErr Compose(const char* format, va_list args) override;
  // index: the byte offset of a field's start in the image.
  TqErr ComposeAtIndex(size_t index, const char* format, va_list args) override;
  TqErr GetBuffer(void** data) override;
  // The offset of the next field to fill; the image size once every field was composed.
  TqErr GetSize(size_t* size) override;
  TqErr Reset() override;

 private:
  CStructComposer() = default;
  ~CStructComposer() override;
  // Stores one argument as the current field's value.
  TqErr ComposeOne(const NS_TqSys::TypeCode& code, const FieldType& field, va_list args);

  TqDBTableScheme* table_ = nullptr;  // counted reference
  size_t count_ = 0;
  TqDBRecord* record_ = nullptr;      // over the composer's own image
  uint8_t* image_ = nullptr;          // the record's image
  std::vector<size_t> fieldOffsets_;  // ascending, one per field
  size_t imageSize_ = 0;
  size_t index_ = 0;  // the next field to fill
};

class CStructParser final : public tq::RefCounted<ITqSysParser>,
                            public NS_TqSys::CAreaObject {
 public:
  // Takes a reference to table; the parser has no image until Init. 0x8007 for a scheme
  // without fields, 0x1 no memory.
  static TqErr Create(TqDBTableScheme* table, CStructParser** out);


  TqErr SetOption(uint32_t option) override { return TQERR_COMMON_WRONG_ARGUMENTS; }
  // A record over the caller's image, which must be exactly the scheme's image size (0x16)
  // and stay valid while the parser reads it.
  TqErr Init(const void* data, size_t size) override;
  TqErr Reset() override;
  TqErr Parse(const char* format, va_list args) override;
  TqErr GetIndex(size_t* offset) override;

 private:
  CStructParser() = default;
  ~CStructParser() override;
  TqErr ParseOne(const NS_TqSys::TypeCode& code, const FieldType& field, va_list args);

  TqDBTableScheme* table_ = nullptr;  // counted reference
  size_t count_ = 0;
  TqDBRecord* record_ = nullptr;      // over the caller's image; none before Init
  std::vector<size_t> fieldOffsets_;  // ascending, one per field
  size_t imageSize_ = 0;
  size_t index_ = 0;
};

}  // namespace NS_TqStructParser
