// Conversions between automation VARIANTs and the field values of a business message: the
// system fields of its TqMessage and the fields of its body record. A field is named by its type
// text (letter, then size or width, ".scale" for decimals: "c20", "u4", "d16.5", "t"); a body
// field also brings its FieldInfo (the decimal's precision and scale come from there).
//
//   type   put (VARIANT -> bytes)                          get (bytes -> VARIANT)
//   a      anything ChangeType makes a string: 1st byte     VT_BSTR of the character
//   c      VT_EMPTY / null string / VT_BSTR: text + NUL     VT_BSTR
//   w      the same, as UTF-16 + NUL                        VT_BSTR
//   d, s   numbers, DECIMAL or text, into the field's type  VT_BSTR of the decimal (its own scale)
//   f      anything ChangeType makes a string: the number   VT_BSTR "%f"
//   iN uN  anything ChangeType makes VT_I1..VT_UI4          VT_I1..VT_UI8
//   i8 u8  integers or decimal text                         VT_I8 / VT_UI8
//   t      text "Y/M/D h:m:s.ms" or the number YYYYMMDDhhmmssmmm (VT_I8, VT_UI8)   VT_BSTR "%.7t"
//   b, z   refused (0x80040003)
//
// The results are HRESULTs (0x80040000 | code for a system code) and every refusal is logged
// under the gate's category. Any thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TqSys.h"
#include "clientgate/gate_conventions.h"

namespace tqcg {

// Reads the value of one field: of a message, or of a record.
class FieldSource {
 public:
  virtual ~FieldSource() = default;
  // Exactly size bytes of a fixed-width value (the buffer is zeroed first).
  virtual TqErr readFixed(void* buffer, size_t size) = 0;
  // The whole value of a variable one (c, w) as it is stored.
  virtual TqErr readBytes(std::vector<uint8_t>* out) = 0;
};

// A system field of a message (TqMsgCopyField, TqMsgGetBinaryField).
class MessageFieldSource final : public FieldSource {
 public:
  MessageFieldSource(TqMessage* message, const char* name) : message_(message), name_(name) {}
  TqErr readFixed(void* buffer, size_t size) override;
  TqErr readBytes(std::vector<uint8_t>* out) override;

 private:
  TqMessage* message_;
  const char* name_;
};

// A field of a record (TqRecordGetField).
class RecordFieldSource final : public FieldSource {
 public:
  RecordFieldSource(TqDBRecord* record, const char* name) : record_(record), name_(name) {}
  TqErr readFixed(void* buffer, size_t size) override;
  TqErr readBytes(std::vector<uint8_t>* out) override;

 private:
  TqDBRecord* record_;
  const char* name_;
};

// The bytes a field of that type stores for value. info: the body field's description, null for
// a system field. name: for the log lines.
HRESULT VariantToField(const char* name, const char* type, const FieldInfo* info, const VARIANT& value,
                       std::vector<uint8_t>* bytes);
// A decimal of the destination's type (its type word already set) from value.
HRESULT VariantToBCDII(const VARIANT& value, TqBCDII* destination);
// A time from text or from the number YYYYMMDDhhmmssmmm.
HRESULT VariantToTqTIME(const VARIANT& value, TqTIME* out);
// A 64-bit integer from an integer VARIANT or decimal text; a system code (2 another type,
// 3 a string that cannot be read).
TqErr VariantToInt64(const VARIANT& value, int64_t* out);

// The field's value as a VARIANT (*out starts empty).
HRESULT FieldToVariant(const char* name, const char* type, const FieldInfo* info, FieldSource& source, VARIANT* out);
// The field's value as a 64-bit integer.
HRESULT FieldToInt64(const char* name, const char* type, const FieldInfo* info, FieldSource& source, int64_t* out);

// The byte size of a decimal of precision p and scale s (2 + its digit bytes; 0 when p is 0).
size_t bcdStoredSize(int precision, int scale);

}  // namespace tqcg
