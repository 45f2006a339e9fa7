// Field values between the system's forms and the ODBC C forms, shared by the DB drivers.
//
// A driver keeps each field of a row or parameter list as one C value in a block of its own,
// with a length/indicator beside it (SQL_NULL_DATA for NULL), exactly as ODBC binds them:
//
//   letter  C value                                   indicator when not NULL
//   a       1 character, rest of the C buffer zeroed  1
//   b       the bytes, rest zeroed                    the byte count
//   c       the text and its NUL (C buffer N+1)       the text length without NUL
//   d, s    SQL_NUMERIC_STRUCT (19 bytes)             19
//   f       double                                    8
//   i, u    integer of the C buffer size (1,2,4,8)    the size
//   t       SQL_TIMESTAMP_STRUCT (16 bytes)           the C buffer size (NULL time: NULL)
//   w       UTF-16 text and a wide NUL (C 2N+2)       the byte count without the wide NUL
//   z       the bytes, rest zeroed                    the byte count
//
// The caller's forms: a one character; b N bytes; c text with NUL; d, s a TqBCDII; f a double;
// i, u an integer of N bytes; t a TqTIME of 10 bytes (year 0 is the NULL time); w UTF-16 text
// with a wide NUL; z a 32-bit length and that many bytes. The narrow form of a wide text is
// UTF-8.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "TqSys.h"

namespace tq {
namespace db {

// The type of one stored C value.
struct CValueType {
  char letter = 0;         // the field's type letter
  uint32_t n = 0;          // size
  int32_t m = 0;           // scale
  size_t cBufferSize = 0;  // bytes of the C value; 0 for a long value read piecewise
};

// A decimal conversion's status flags as a TqErr: 0x02, 0x04 and 0x40 alone are success;
// 0x01 gives 14, 0x80 or 0x20 gives 2, anything else 3.
TqErr BcdResult(uint32_t flags);

// Bytes of a value of the system's type (letter, N, M).
size_t ValueSize(char letter, uint32_t n, int32_t m);

// The NULL value of a type into a caller buffer: 2 for a null type or buffer, 7 when the
// buffer is smaller than the value (c and w zero the whole buffer instead).
TqErr FillNull(const char* type, uint32_t n, int32_t m, void* buffer, size_t size);

// The caller's value (in the field's own type) into the C value at `place` (cBufferSize
// bytes) and its indicator. Errors: 8 COMMON:BUFFER_TOO_LARGE for a value that does not fit,
// 2 for a value of the wrong form (a c text without its NUL inside `length` among them), a
// decimal conversion error, 0x800A for an unknown letter. On error nothing is written to the
// indicator.
TqErr WriteCValue(const CValueType& type, uint8_t* place, const void* value, size_t length,
                  SQLLEN* indicator);

// The stored C value with its indicator in the requested type (type null: the field's own
// type, letter, N and M). *length in = buffer size, out = the needed size; *isNull (optional)
// 1 for NULL. Without a buffer: 15 COMMON:REAL_SIZE_RETURNED; a short buffer 7; a pair of
// types without conversion 0x800A; a negative indicator other than SQL_NULL_DATA 3 (with a
// fatal line in the driver's log category).
TqErr ReadCValue(const CValueType& field, const uint8_t* value, SQLLEN indicator, void* buffer,
                 size_t* length, int* isNull, const char* type, uint32_t n, int32_t m,
                 const char* category = "tqdb-odbc");

// UTF-16 code units to UTF-8; false for an unpaired surrogate.
bool Utf16ToUtf8(const uint16_t* units, size_t count, std::string* out);

}  // namespace db
}  // namespace tq
