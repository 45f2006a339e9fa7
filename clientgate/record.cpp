// The conversion matrix of the getters. Rows are the field's type letter (with the size for i
// and u), columns the getters; "refused" fails with 2 (COMMON:WRONG_ARGUMENTS):
//
//   type      String            Long                        Short               Variant
//   a         the character     refused                     refused             VT_BSTR (one char)
//   b, z      refused           refused                     refused             refused
//   c, w      the text          parsed base 10, clamped     low 16 of the Long  VT_BSTR
//   d, s      "%B"              rounded to i64, low 32      low 16 of the Long  VT_DECIMAL
//   f         "%f"              refused                     refused             VT_R8
//   i1 i2 i4  "%d"              sign-extended               low 16 of the Long  VT_I1 VT_I2 VT_I4
//   i8        "%I64d"           low 32                      low 16 of the Long  VT_I8
//   u1 u2 u4  "%u"              zero-extended / pattern     low 16 of the Long  VT_UI1 VT_UI2 VT_UI4
//   u8        "%I64u"           low 32                      low 16 of the Long  VT_UI8
//   t         "%.7t"            refused                     refused             VT_UI8 YYYYMMDDhhmmssfff
//
// Null flags are not looked at: a null field reads as whatever the record returns for it.
#include "clientgate/record.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "clientgate/application.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/gate_types.h"

namespace tqcg {
namespace {

// Converting the common not-initialized code here gives 0x80040018, the value the interface
// comment promises for a record that is read after its event has ended.
constexpr HRESULT kNotInitialized = hresultFromTqErr(TQERR_COMMON_NOT_INITIALIZED);  // 0x80040018

using RowLock = std::lock_guard<platform::RecursiveLock>;

// Decimal result flags: zero, negative and dropped digits are success; the rest map to a code.
TqErr decimalFlagsToError(uint32_t flags) {
  // Success is decided first: flags holding only ZERO, NEGATIVE or INEXACT give 0. Otherwise
  // FAILED is checked before NAN and INVALID, so a result flagged both FAILED and NAN reports
  // OVERFLOW.
  if ((flags & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE | TQBCDII_INEXACT)) == 0) return 0;
  if (flags & TQBCDII_FAILED) return TQERR_COMMON_OVERFLOW;
  if (flags & TQBCDII_NAN) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (flags & TQBCDII_INVALID) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TQERR_COMMON_INTERNAL_ERROR;
}

// Base-10 integer text: leading white space, an optional sign, digits up to the first other
// character; no digits give 0, a value beyond 32 bits the nearest limit.
template <class Char>
LONG parseLong(const Char* text) {
  // Space is ' ' plus the control range tab through carriage return (tab, line feed, vertical tab,
  // form feed, return). It is only skipped before the sign, never between the sign and the digits.
  auto space = [](Char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (*text && space(*text)) ++text;
  bool negative = false;
  // Only one sign character is taken. "+-5" stops at the second sign with no digits and yields 0.
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Capping at 2^31 keeps the int64 from overflowing on long digit runs and still lets
    // "-2147483648" negate to exactly INT32_MIN. "99999999999" caps at 2147483648 and then clamps
    // to INT32_MAX. "-2147483649" caps at 2147483648, negates and returns INT32_MIN.
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // saturated
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<LONG>(value);
}

// The printf engine's text as a BSTR: 1 when either step runs out of memory.
template <class... Args>
TqErr printed(BSTR* out, const char* format, Args... args) {
  // TqSysMPrintf allocates the text itself. The holder frees it on every path, and a null text
  // after the call is treated as an allocation failure.
  char* text = nullptr;
  TqSysMPrintf(&text, format, args...);
  PrintfTextHolder hold(text);
  if (!text) return TQERR_COMMON_NO_MEMORY;
  *out = TqBstrFromUtf8(text, std::strlen(text), nullptr);
  // The BSTR is owned by the caller on success. On failure *out stays null.
  return *out ? 0 : TQERR_COMMON_NO_MEMORY;
}

// The packed value reads as decimal digits: year, then two digits each for month, day, hour,
// minute and second, then three for milliseconds. Hour 13, minute 5, second 9, msec 42 end the
// number in ...130509042.
uint64_t packedTime(const TqTIME& t) {
  uint64_t v = t.year;
  v = v * 100 + t.month;
  v = v * 100 + t.day;
  v = v * 100 + t.hour;
  v = v * 100 + t.minute;
  v = v * 100 + t.second;
  return v * 1000 + t.msec;
}

}  // namespace

// The object is registered in the class's live list here and removed first thing in the
// destructor.
CTqRecord::CTqRecord() { LiveObjects<CTqRecord>::add(this); }

CTqRecord::~CTqRecord() {
  LiveObjects<CTqRecord>::remove(this);
  // The own record before the image it reads, the scheme after both.
  if (ownsRecord_ && record_) TqRecordFree(record_);
  record_ = nullptr;
  rowCopy_.reset();
  if (scheme_) TqSchemeFreeTableScheme(scheme_);
  // The application reference is dropped only if FinalConstruct's StartUp set referenced_. A
  // record whose StartUp failed releases nothing.
  if (referenced_) CTqApplication::SinkRelease("CTqRecord");
}

// StartUp records through referenced_ whether a reference was taken. A failing HRESULT here fails
// the object's creation.
HRESULT CTqRecord::FinalConstruct() { return CTqApplication::StartUp("CTqRecord", &referenced_); }
void CTqRecord::FinalRelease() {}

HRESULT CTqRecord::fail(const char* text, HRESULT hr) {
  return reportGateError(ids::CLSID_CTqRecord, text, ITqRecord::iid, hr);
}
HRESULT CTqRecord::failCode(const char* text, TqErr code) { return fail(text, hresultFromTqErr(code)); }
HRESULT CTqRecord::wrongArguments() {
  return reportGateErrorCode(ids::CLSID_CTqRecord, TQERR_COMMON_WRONG_ARGUMENTS, ITqRecord::iid);
}

// Every guarded member starts with this. When lockMethod reports failure, the member answers
// OBJECT_BUSY without touching the row.
#define TQCG_RECORD_GUARD()                                                                       \
  auto guard = lockMethod();                                                                      \
  if (FAILED(guard.hr)) return reportGateErrorCode(ids::CLSID_CTqRecord, TQERR_COMMON_OBJECT_BUSY, ITqRecord::iid)

// ------------------------------------------------------------------------------ attaching

void CTqRecord::AttachRecord(TqDBRecord* record) {
  RowLock g(rowLock_);
  // A record attaches once only. Any of these being set means it already holds a row, and a second
  // attach is ignored silently.
  if (attached_ || record_ || scheme_ || rowCopy_) return;
  TqDBTableScheme* table = nullptr;
  // If the scheme can't be read from the record, the object stays empty. Its getters then answer
  // NOT_INITIALIZED.
  if (TqRecordGetSchemeFromRecord(record, &table) != 0) return;
  record_ = record;
  // The record is borrowed from the raiser of the event. It is not freed here, and detach() drops
  // it when the event ends.
  ownsRecord_ = false;
  scheme_ = table;
  attached_ = true;
}

TqErr CTqRecord::AttachRowCopy(const void* image, size_t size, TqDBTableScheme* table) {
  RowLock g(rowLock_);
  if (attached_ || record_ || scheme_ || rowCopy_) return TQERR_COMMON_ALREADY_INITIALIZED;
  // An empty image still gets a one-byte buffer, so the record is always built over a live, owned
  // pointer.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!copy) return TQERR_COMMON_NO_MEMORY;
  if (size) std::memcpy(copy.get(), image, size);
  TqDBRecord* record = nullptr;
  size_t imageSize = size;
  TqErr e = TqRecordCreateInMemoryEx(&record, table, nullptr, &imageSize, copy.get());
  // On failure the copy is freed by its unique_ptr and nothing is attached.
  if (e != 0) return e;
  TqDBTableScheme* ref = nullptr;
  // The scheme pointer kept for an owned copy comes from this call on the caller's table. The
  // destructor frees it after the record and the copy.
  e = TqDBMakeNewPtrTableScheme(table, &ref);
  if (e != 0) {
    // The record is freed here because ownership has not passed to the object yet. The copy is
    // freed by its unique_ptr.
    TqRecordFree(record);
    return e;
  }
  record_ = record;
  ownsRecord_ = true;
  scheme_ = ref;
  // rowCopy_ holds the bytes the owned record reads. This is why the destructor frees record_
  // before resetting it.
  rowCopy_ = std::move(copy);
  attached_ = true;
  return 0;
}

void CTqRecord::detach() {
  RowLock g(rowLock_);
  // Only a borrowed record is dropped. Afterwards every getter answers NOT_INITIALIZED and GetData
  // returns 0, while an owned copy keeps reading. attached_ stays set, so the object can't be
  // attached again.
  if (!ownsRecord_) record_ = nullptr;
}

// GetData reads the pointer through this so it sees a consistent value while another thread may be
// calling detach().
TqDBRecord* CTqRecord::record() {
  RowLock g(rowLock_);
  return record_;
}

// ------------------------------------------------------------------------------ members

HRESULT CTqRecord::get_Count(ULONG* pVal) {
  TQCG_RECORD_GUARD();
  RowLock g(rowLock_);
  // The record check comes before the argument check. A detached record answers NOT_INITIALIZED
  // even when pVal is null.
  if (!record_) return reportGateErrorCode(ids::CLSID_CTqRecord, TQERR_COMMON_NOT_INITIALIZED, ITqRecord::iid);
  if (!pVal) return wrongArguments();
  size_t count = 0;
  // The count comes from the scheme, not the row, so it is the table's field count whatever the
  // row's content.
  TqErr e = TqSchemeGetFieldCount(scheme_, &count);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get field count");
    return failCode("Couldn't get field count", e);
  }
  *pVal = static_cast<ULONG>(count);
  return S_OK;
}

HRESULT CTqRecord::GetValAsString(BSTR fieldName, BSTR* pVal) {
  return getValue(FieldRef{true, fieldName, 0}, Getter::kString, pVal);
}
HRESULT CTqRecord::GetValAsStringByIndex(ULONG fieldIndex, BSTR* pVal) {
  return getValue(FieldRef{false, nullptr, fieldIndex}, Getter::kString, pVal);
}
HRESULT CTqRecord::GetValAsLong(BSTR fieldName, LONG* pVal) {
  return getValue(FieldRef{true, fieldName, 0}, Getter::kLong, pVal);
}
HRESULT CTqRecord::GetValAsLongByIndex(ULONG fieldIndex, LONG* pVal) {
  return getValue(FieldRef{false, nullptr, fieldIndex}, Getter::kLong, pVal);
}
HRESULT CTqRecord::GetValAsVariant(BSTR fieldName, VARIANT* pVal) {
  return getValue(FieldRef{true, fieldName, 0}, Getter::kVariant, pVal);
}
HRESULT CTqRecord::GetValAsVariantByIndex(ULONG fieldIndex, VARIANT* pVal) {
  return getValue(FieldRef{false, nullptr, fieldIndex}, Getter::kVariant, pVal);
}
HRESULT CTqRecord::GetValAsShort(BSTR fieldName, SHORT* pVal) { return getShort(FieldRef{true, fieldName, 0}, pVal); }
HRESULT CTqRecord::GetValAsShortByIndex(ULONG fieldIndex, SHORT* pVal) {
  return getShort(FieldRef{false, nullptr, fieldIndex}, pVal);
}

HRESULT CTqRecord::getShort(const FieldRef& field, SHORT* out) {
  TQCG_RECORD_GUARD();
  // A null output, or a by-name lookup with a null name, is refused before any field is read.
  if (!out || (field.byName && !field.name)) return wrongArguments();
  LONG value = 0;
  // Through the interface, inside the same claim of the owner-thread word.
  ITqRecord* self = this;
  // Reading through the Long getter gives Short the same source conversions as Long, text parsing
  // and decimal rounding included.
  HRESULT hr = field.byName ? self->GetValAsLong(field.name, &value) : self->GetValAsLongByIndex(field.index, &value);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't convert field value; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Couldn't convert field value", hr);
  }
  *out = static_cast<SHORT>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu));
  return S_OK;
}

HRESULT CTqRecord::getValue(const FieldRef& field, Getter kind, void* out) {
  TQCG_RECORD_GUARD();
  if (!out || (field.byName && !field.name)) return wrongArguments();
  // String and Variant outputs are cleared before any failure can occur, so a failing call leaves
  // a null BSTR or VT_EMPTY. A Long output is left untouched.
  if (kind == Getter::kString) *static_cast<BSTR*>(out) = nullptr;
  if (kind == Getter::kVariant) VariantInit(static_cast<VARIANT*>(out));
  RowLock g(rowLock_);
  if (!record_) return reportGateErrorCode(ids::CLSID_CTqRecord, TQERR_COMMON_NOT_INITIALIZED, ITqRecord::iid);
  FieldInfo info{};
  TqErr e;
  if (field.byName) {
    std::string name;
    // A name that can't be converted to text fails here with the HRESULT that textFromBstr
    // reported.
    HRESULT hr = textFromBstr(field.name, &name, ids::CLSID_CTqRecord, ITqRecord::iid);
    if (FAILED(hr)) return hr;
    e = TqSchemeGetFieldInfoByName(scheme_, name.c_str(), &info);
  } else {
    e = TqSchemeGetFieldInfoByIndex(scheme_, field.index, &info);
  }
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get field info");
    return failCode("Couldn't get field info", e);
  }
  // The object's address is cut to 32 bits only so that it fits the log's 0x%X field.
  const unsigned address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
  switch (kind) {
    case Getter::kString: {
      BSTR text = nullptr;
      e = toText(info, &text);
      if (e != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get field value as string ; name %s; record 0x%X",
                    info.name, address);
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't convert field value to string");
        return failCode("Couldn't convert field value to string", e);
      }
      *static_cast<BSTR*>(out) = text;
      return S_OK;
    }
    case Getter::kLong: {
      LONG value = 0;
      e = toLong(info, &value);
      if (e != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get field value as Long ; name %s; record 0x%X",
                    info.name, address);
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't convert field value");
        return failCode("Couldn't convert field value", e);
      }
      *static_cast<LONG*>(out) = value;
      return S_OK;
    }
    case Getter::kVariant: {
      VARIANT* v = static_cast<VARIANT*>(out);
      e = toVariant(info, v);
      if (e != 0) {
        // The variant is cleared again so that nothing a failed conversion wrote is left for the
        // caller.
        VariantInit(v);
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get field value as variant ; name %s; record 0x%X",
                    info.name, address);
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't convert field value");
        return failCode("Couldn't convert field value", e);
      }
      return S_OK;
    }
  }
  // Reached only for a Getter value outside the three handled cases.
  return E_UNEXPECTED;
}

HRESULT CTqRecord::GetObjID(ULONGLONG* pID) {
  // No guard and no row lock are taken here. The id depends only on the object and the record
  // class mask, so it is still available after detach.
  if (!pID) return wrongArguments();
  *pID = objectId(this, classMasks().record);
  return S_OK;
}

HRESULT CTqRecord::GetData(ULONGLONG* pData) {
  if (!pData) return wrongArguments();
  *pData = reinterpret_cast<uintptr_t>(record());
  return S_OK;
}

// ------------------------------------------------------------------------------ conversions

TqErr CTqRecord::wrongType(const FieldInfo& info) {
  TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong field type ; type %s; record 0x%X", info.type,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  return TQERR_COMMON_WRONG_ARGUMENTS;
}

TqErr CTqRecord::wrongSize(const FieldInfo& info) {
  const unsigned address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
  // The size digit is the second type letter. "i3" logs size 3, and a bare "i" logs 0.
  const int size = info.type[1] ? info.type[1] - '0' : 0;
  if (info.type[0] == 'i')
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong field size ; name %s; type %s; size %d; record 0x%X", info.name,
                info.type, size, address);
  else
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong field size ; type %s; size %d; record 0x%X", info.type, size,
                address);
  return TQERR_COMMON_WRONG_ARGUMENTS;
}

TqErr CTqRecord::readFixed(const FieldInfo& info, void* buffer, size_t size) {
  // The buffer must be at least size bytes. Whatever the call writes back into its size copy is
  // discarded.
  return TqRecordGetFieldByIndex(record_, info.index, buffer, &size);
}

TqErr CTqRecord::readTextField(const FieldInfo& info, std::unique_ptr<uint8_t[]>* buffer, size_t* size) {
  size_t need = 0;
  // Asking with a null buffer is expected to return REAL_SIZE_RETURNED together with the byte
  // count. Success at this stage is treated as an internal error.
  TqErr e = TqRecordGetFieldByIndex(record_, info.index, nullptr, &need);
  if (e == 0) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get field size ; field %s", info.name);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  if (e != TQERR_COMMON_REAL_SIZE_RETURNED) return e;
  const char letter = info.type[0];
  // Only c and w are read as text. Every other type reaching here is an internal error.
  if (letter != 'c' && letter != 'w') {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory,
                "Wrong field type for string; field '%s'; type '%s'", info.name, info.type);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  // An empty or null text reads as an empty string.
  if (need == 0) need = letter == 'c' ? 1 : 2;
  // The buffer is zero-filled and two bytes longer than the text, so both narrow and wide forms
  // end in a terminator.
  buffer->reset(new (std::nothrow) uint8_t[need + 2]());
  if (!*buffer) return TQERR_COMMON_NO_MEMORY;
  *size = need;
  // The second read uses the length learned by the first. Its result is the function's result.
  return TqRecordGetFieldByIndex(record_, info.index, buffer->get(), size);
}

TqErr CTqRecord::toText(const FieldInfo& info, BSTR* out) {
  const char letter = info.type[0];
  const char width = info.type[1];
  switch (letter) {
    case 'a': {
      char c = 0;
      TqErr e = readFixed(info, &c, 1);
      // The character is read as a single byte and printed with %c.
      return e ? e : printed(out, "%c", c);
    }
    case 'c':
    case 'w': {
      std::unique_ptr<uint8_t[]> buffer;
      size_t size = 0;
      TqErr e = readTextField(info, &buffer, &size);
      if (e != 0) return e;
      if (letter == 'c') {
        const char* text = reinterpret_cast<const char*>(buffer.get());
        *out = TqBstrFromUtf8(text, strnlen(text, size), nullptr);
      } else {
        const OLECHAR* text = reinterpret_cast<const OLECHAR*>(buffer.get());
        size_t units = 0;
        while (units < size / 2 && text[units]) ++units;
        *out = SysAllocStringLen(text, static_cast<UINT>(units));
      }
      return *out ? 0 : TQERR_COMMON_NO_MEMORY;
    }
    case 'd':
    case 's': {
      TqBCDII value{};
      TqErr e = readFixed(info, &value, sizeof value);
      return e ? e : printed(out, "%B", &value);
    }
    case 'f': {
      double value = 0;
      TqErr e = readFixed(info, &value, sizeof value);
      return e ? e : printed(out, "%f", value);
    }
    case 't': {
      TqTIME value{};
      TqErr e = readFixed(info, &value, sizeof value);
      return e ? e : printed(out, "%.7t", &value);
    }
    case 'i':
    case 'u': {
      const bool isSigned = letter == 'i';
      switch (width) {
        case '1': {
          uint8_t v = 0;
          TqErr e = readFixed(info, &v, 1);
          if (e) return e;
          // The same byte prints differently by sign. 0xFF gives "-1" for i1 and "255" for u1.
          return isSigned ? printed(out, "%d", static_cast<int>(static_cast<int8_t>(v)))
                          : printed(out, "%u", static_cast<unsigned>(v));
        }
        case '2': {
          uint16_t v = 0;
          TqErr e = readFixed(info, &v, 2);
          if (e) return e;
          return isSigned ? printed(out, "%d", static_cast<int>(static_cast<int16_t>(v)))
                          : printed(out, "%u", static_cast<unsigned>(v));
        }
        case '4': {
          uint32_t v = 0;
          TqErr e = readFixed(info, &v, 4);
          if (e) return e;
          return isSigned ? printed(out, "%d", static_cast<int32_t>(v)) : printed(out, "%u", v);
        }
        case '8': {
          uint64_t v = 0;
          TqErr e = readFixed(info, &v, 8);
          if (e) return e;
          // Full 64-bit values use the engine's I64 formats. Nothing is truncated in the text
          // form.
          return isSigned ? printed(out, "%I64d", static_cast<int64_t>(v)) : printed(out, "%I64u", v);
        }
        default:
          return wrongSize(info);
      }
    }
    default:
      return wrongType(info);
  }
}

TqErr CTqRecord::toLong(const FieldInfo& info, LONG* out) {
  const char letter = info.type[0];
  const char width = info.type[1];
  switch (letter) {
    case 'c':
    case 'w': {
      std::unique_ptr<uint8_t[]> buffer;
      size_t size = 0;
      TqErr e = readTextField(info, &buffer, &size);
      if (e != 0) return e;
      // The buffer has two zero bytes beyond the text, so either form ends.
      *out = letter == 'c' ? parseLong(reinterpret_cast<const char*>(buffer.get()))
                           : parseLong(reinterpret_cast<const OLECHAR*>(buffer.get()));
      return 0;
    }
    case 'd':
    case 's': {
      TqBCDII value{};
      TqErr e = readFixed(info, &value, sizeof value);
      if (e != 0) return e;
      int64_t whole = 0;
      // The decimal is rounded half up to a whole number, so 2.5 gives 3. Overflow or a non-number
      // fails through decimalFlagsToError.
      e = decimalFlagsToError(TqBCDII2Int64TL(&whole, value.digits, value.type, 0, TQBCDII_ROUND_HALF_UP));
      if (e != 0) return e;
      *out = static_cast<LONG>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
      return 0;
    }
    case 'i':
    case 'u': {
      const bool isSigned = letter == 'i';
      switch (width) {
        case '1': {
          uint8_t v = 0;
          TqErr e = readFixed(info, &v, 1);
          // An i1 is sign-extended and a u1 zero-extended. The byte 0x80 gives -128 or 128.
          if (!e) *out = isSigned ? static_cast<int8_t>(v) : static_cast<LONG>(v);
          return e;
        }
        case '2': {
          uint16_t v = 0;
          TqErr e = readFixed(info, &v, 2);
          if (!e) *out = isSigned ? static_cast<int16_t>(v) : static_cast<LONG>(v);
          return e;
        }
        case '4': {
          uint32_t v = 0;
          TqErr e = readFixed(info, &v, 4);
          // Signed and unsigned share the same bit pattern here. A u4 of 0xFFFFFFFF reads as -1.
          if (!e) *out = static_cast<LONG>(v);
          return e;
        }
        case '8': {
          uint64_t v = 0;
          TqErr e = readFixed(info, &v, 8);
          // Only the low 32 bits are kept. 0x100000005 gives 5, and an i8 of -1 gives -1.
          if (!e) *out = static_cast<LONG>(static_cast<uint32_t>(v));
          return e;
        }
        default:
          return wrongSize(info);
      }
    }
    default:
      return wrongType(info);
  }
}

TqErr CTqRecord::toVariant(const FieldInfo& info, VARIANT* out) {
  const char letter = info.type[0];
  const char width = info.type[1];
  switch (letter) {
    case 'a': {
      char c = 0;
      TqErr e = readFixed(info, &c, 1);
      if (e) return e;
      out->bstrVal = TqBstrFromUtf8(&c, 1, nullptr);
      // A failed one-character allocation is reported as INTERNAL_ERROR, not as NO_MEMORY.
      if (!out->bstrVal) return TQERR_COMMON_INTERNAL_ERROR;
      out->vt = VT_BSTR;
      return 0;
    }
    case 'c':
    case 'w': {
      BSTR text = nullptr;
      TqErr e = toText(info, &text);
      // For c, running out of memory is reported as INTERNAL_ERROR. For w, NO_MEMORY is passed
      // through unchanged.
      if (e) return e == TQERR_COMMON_NO_MEMORY && letter == 'c' ? TQERR_COMMON_INTERNAL_ERROR : e;
      out->vt = VT_BSTR;
      out->bstrVal = text;
      return 0;
    }
    case 'd':
    case 's': {
      TqBCDII value;
      // The decimal's type is set from the field's size and scale before the stored value is read
      // into it.
      TqBCDIIInit(&value, TQBCDII_TYPE(info.size, info.scale));
      TqErr e = readFixed(info, &value, sizeof value);
      if (e) return e;
      TqOleDecimal decimal{};
      e = decimalFlagsToError(TqBCDII2DECIMAL(&decimal, &value));
      if (e) return e;
      static_assert(sizeof decimal == sizeof out->decVal, "the DECIMAL overlay");
      // vt has to be written after this copy. decVal shares storage with vt, so a vt set earlier
      // would be overwritten.
      std::memcpy(&out->decVal, &decimal, sizeof decimal);
      out->vt = VT_DECIMAL;  // the overlay's first word
      return 0;
    }
    case 'f': {
      double v = 0;
      TqErr e = readFixed(info, &v, sizeof v);
      if (e) return e;
      out->vt = VT_R8;
      out->dblVal = v;
      return 0;
    }
    case 't': {
      TqTIME t{};
      TqErr e = readFixed(info, &t, sizeof t);
      if (e) return e;
      out->vt = VT_UI8;
      // The time is returned as a packed decimal number, not as a date variant, so clients split
      // the digits themselves.
      out->ullVal = packedTime(t);
      return 0;
    }
    case 'i':
    case 'u': {
      const bool isSigned = letter == 'i';
      switch (width) {
        case '1': {
          uint8_t v = 0;
          TqErr e = readFixed(info, &v, 1);
          if (e) return e;
          // Each width keeps its own variant type, so an i1 arrives as VT_I1 and is never widened
          // to VT_I4.
          if (isSigned) out->vt = VT_I1, out->cVal = static_cast<int8_t>(v);
          else out->vt = VT_UI1, out->bVal = v;
          return 0;
        }
        case '2': {
          uint16_t v = 0;
          TqErr e = readFixed(info, &v, 2);
          if (e) return e;
          if (isSigned) out->vt = VT_I2, out->iVal = static_cast<int16_t>(v);
          else out->vt = VT_UI2, out->uiVal = v;
          return 0;
        }
        case '4': {
          uint32_t v = 0;
          TqErr e = readFixed(info, &v, 4);
          if (e) return e;
          if (isSigned) out->vt = VT_I4, out->lVal = static_cast<int32_t>(v);
          else out->vt = VT_UI4, out->ulVal = v;
          return 0;
        }
        case '8': {
          uint64_t v = 0;
          TqErr e = readFixed(info, &v, 8);
          if (e) return e;
          if (isSigned) out->vt = VT_I8, out->llVal = static_cast<int64_t>(v);
          else out->vt = VT_UI8, out->ullVal = v;
          return 0;
        }
        default:
          return wrongSize(info);
      }
    }
    default:
      return wrongType(info);
  }
}

}  // namespace tqcg
