/*
 * Converts between automation VARIANTs and the stored byte images of business-message and record
 * fields, choosing the layout from the first letter of the field's type text: a, c, w, d or s, f,
 * i or u followed by a width, and t. MessageFieldSource and RecordFieldSource give one read
 * interface over the two stores: readFixed for fixed-size fields and readBytes for variable-length
 * ones. VariantToField builds the bytes to store. FieldToVariant and FieldToInt64 read a field
 * back through a source. Failures come back as HRESULTs, and an unknown type is logged and
 * answered with kConversionFailed.
 */
#include "clientgate/bl_field_convert.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tqcg {
namespace {

constexpr HRESULT kOutOfMemory = hresultFromTqErr(TQERR_COMMON_NO_MEMORY);  // 0x80040001
constexpr HRESULT kOverflow = hresultFromTqErr(TQERR_COMMON_OVERFLOW);       // 0x8004000E

// Clears the VARIANT it holds on every way out.
struct VariantHolder {
  VARIANT v;
  VariantHolder() { VariantInit(&v); }
  ~VariantHolder() { VariantClear(&v); }
  VariantHolder(const VariantHolder&) = delete;
  VariantHolder& operator=(const VariantHolder&) = delete;
};

// The width of an integer type text ("i4" -> 4); 0 when it is none of 1, 2, 4, 8.
size_t integerWidth(const char* type) {
  // type + 1 skips the kind letter, so "u2" gives 2, while "i3" or a bare "i" gives 0, which the
  // callers treat as an unknown type.
  const int w = std::atoi(type + 1);
  return (w == 1 || w == 2 || w == 4 || w == 8) ? static_cast<size_t>(w) : 0;
}

// A BSTR's text in the system's narrow text: 0x80040003 when it is not valid UTF-16.
HRESULT narrowText(BSTR in, std::string* out) {
  out->clear();
  // A null BSTR reads as the empty text. The first conversion call only measures the UTF-8 length,
  // and the second fills the string sized from it.
  if (!in) return S_OK;
  const UINT units = SysStringLen(in);
  const int64_t bytes = TqWideToUtf8(in, units, nullptr, 0);
  if (bytes < 0) return kConversionFailed;
  out->assign(static_cast<size_t>(bytes), '\0');
  TqWideToUtf8(in, units, out->data(), out->size());
  return S_OK;
}

// out is set only on success. An out-of-memory answer maps to kOutOfMemory and every other failure
// to kConversionFailed.
HRESULT bstrResult(const char* text, size_t size, VARIANT* out) {
  HRESULT hr = S_OK;
  BSTR b = TqBstrFromUtf8(text, size, &hr);
  if (!b) return hr == E_OUTOFMEMORY ? kOutOfMemory : kConversionFailed;
  out->vt = VT_BSTR;
  out->bstrVal = b;
  return S_OK;
}

// The value as a string through ChangeType, as the a and f fields take it.
HRESULT asString(const VARIANT& value, std::string* out) {
  VariantHolder text;
  // ChangeType applies the automation coercions, so numbers, booleans and dates all arrive as
  // their text. A BSTR that comes back null is refused.
  HRESULT hr = VariantChangeType(&text.v, &value, 0, VT_BSTR);
  if (FAILED(hr)) return hr;
  if (!text.v.bstrVal) return kConversionFailed;
  return narrowText(text.v.bstrVal, out);
}

// Decimal flags into a result: 0 with only zero, negative or rounded set.
HRESULT bcdFlagsResult(uint32_t flags) {
  // The three accepted flags only describe the result, so a rounded value still succeeds. The
  // later checks run in order, so a failure flag wins over NaN or invalid.
  if ((flags & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE | TQBCDII_INEXACT)) == 0) return S_OK;
  if (flags & TQBCDII_FAILED) return kOverflow;
  if (flags & (TQBCDII_NAN | TQBCDII_INVALID)) return kWrongArguments;
  return kConversionFailed;
}

// Reads a signed decimal number as the C library's text-to-integer reading does: leading blanks,
// one sign, digits up to the first other character; no digits read as 0.
int64_t readDecimalInt64(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  // "  -42x" reads as -42, "+7" as 7, and "x" or an empty text as 0. The digits accumulate
  // unsigned, and the sign is applied at the end.
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + static_cast<uint64_t>(*text - '0');
  return static_cast<int64_t>(negative ? 0 - v : v);
}

}  // namespace

size_t bcdStoredSize(int precision, int scale) {
  // Zero precision stores nothing. Otherwise the size is two bytes plus two digits per byte on
  // each side of the point: precision 10 and scale 2 give 2 + 1 + 4 = 7 bytes.
  if (precision == 0) return 0;
  const int integerDigits = precision - scale;
  return 2 + static_cast<size_t>(((scale + 1) >> 1) + ((integerDigits + 1) >> 1));
}

// ------------------------------------------------------------------------------ sources

TqErr MessageFieldSource::readFixed(void* buffer, size_t size) {
  // The buffer is zeroed first, so any byte the copy does not fill reads as 0.
  std::memset(buffer, 0, size);
  size_t got = size;
  return TqMsgCopyField(message_, name_, buffer, &got);
}

TqErr MessageFieldSource::readBytes(std::vector<uint8_t>* out) {
  const void* data = nullptr;
  size_t size = 0;
  // The data belongs to the message and is copied into out. A null pointer gives an empty vector.
  TqErr e = TqMsgGetBinaryField(message_, name_, &data, &size);
  if (e != 0) return e;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out->assign(bytes, bytes ? bytes + size : bytes);
  return 0;
}

TqErr RecordFieldSource::readFixed(void* buffer, size_t size) {
  std::memset(buffer, 0, size);
  size_t got = size;
  return TqRecordGetField(record_, name_, buffer, &got);
}

TqErr RecordFieldSource::readBytes(std::vector<uint8_t>* out) {
  size_t size = 0;
  // The first call passes no buffer to learn the size and must answer with the real-size code; a
  // plain success there counts as a bad string. A zero size ends with an empty vector and no
  // second read.
  TqErr e = TqRecordGetField(record_, name_, nullptr, &size);
  if (e != TQERR_COMMON_REAL_SIZE_RETURNED) return e == 0 ? TQERR_COMMON_BAD_STRING : e;
  out->assign(size, 0);
  if (size == 0) return 0;
  return TqRecordGetField(record_, name_, out->data(), &size);
}

// ------------------------------------------------------------------------------ VARIANT -> field

HRESULT VariantToBCDII(const VARIANT& value, TqBCDII* destination) {
  uint32_t flags = 0;
  switch (value.vt) {
    // Each integer kind widens to 64 bits of its own signedness before it is fitted to the
    // destination's precision and scale.
    case VT_I1: flags = TqBCDIIGetFromInt64(destination, value.cVal, 0); break;
    case VT_I2: flags = TqBCDIIGetFromInt64(destination, value.iVal, 0); break;
    case VT_I4: flags = TqBCDIIGetFromInt64(destination, value.lVal, 0); break;
    case VT_I8: flags = TqBCDIIGetFromInt64(destination, value.llVal, 0); break;
    case VT_UI1: flags = TqBCDIIGetFromUInt64(destination, value.bVal, 0); break;
    case VT_UI2: flags = TqBCDIIGetFromUInt64(destination, value.uiVal, 0); break;
    case VT_UI4: flags = TqBCDIIGetFromUInt64(destination, value.ulVal, 0); break;
    case VT_UI8: flags = TqBCDIIGetFromUInt64(destination, value.ullVal, 0); break;
    case VT_R4: flags = TqBCDIIGetFromDouble(destination, value.fltVal); break;
    case VT_R8: flags = TqBCDIIGetFromDouble(destination, value.dblVal); break;
    case VT_DECIMAL: {
      // The core's conversion reads the DECIMAL's 96-bit integer in the destination's scale.
      // The DECIMAL's own scale is honoured: read first at that scale (29 digits hold any
      // 96-bit integer), then rounded into the field's type.
      const DECIMAL& d = value.decVal;
      // A scale above 28 lies outside a DECIMAL's range. For example, 12345 at scale 2 is read
      // exactly as 123.45, then copied into a one-decimal field as a rounded value whose inexact
      // flag is accepted.
      if (d.scale > 28) return kWrongArguments;
      TqBCDII exact;
      TqBCDIIInit(&exact, TQBCDII_TYPE(29 + d.scale, d.scale));
      const uint32_t read = TqBCDIIGetFromDECIMAL(&exact, reinterpret_cast<const TqOleDecimal*>(&d));
      HRESULT hr = bcdFlagsResult(read);
      if (FAILED(hr)) return hr;
      flags = TqBCDIICopy(destination, &exact);
      break;
    }
    case VT_BSTR: {
      // Here a null BSTR is refused, whereas narrowText reads it as empty.
      if (!value.bstrVal) return kConversionFailed;
      std::string text;
      if (FAILED(narrowText(value.bstrVal, &text))) return kConversionFailed;
      flags = TqBCDIIGetFromStr(destination, text.c_str());
      break;
    }
    default:
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong var type for BCD; var type %d", static_cast<int>(value.vt));
      return kWrongArguments;
  }
  return bcdFlagsResult(flags);
}

HRESULT VariantToTqTIME(const VARIANT& value, TqTIME* out) {
  // Text goes to the library's time parser. A number is taken as the digits YYYYMMDDhhmmss
  // followed by three millisecond digits.
  if (value.vt == VT_BSTR) {
    if (!value.bstrVal) return kConversionFailed;
    std::string text;
    if (FAILED(narrowText(value.bstrVal, &text))) return kConversionFailed;
    TqErr e = TqTimeGetFromStr(out, text.c_str());
    return e == 0 ? S_OK : hresultFromTqErr(e);
  }
  if (value.vt != VT_I8 && value.vt != VT_UI8) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong var type for TqTIME; var type %d", static_cast<int>(value.vt));
    return kWrongArguments;
  }
  // Both VT_I8 and VT_UI8 are read through llVal, since they share the same 64 bits.
  const int64_t number = value.llVal;
  auto refuse = [&] {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong TqTIME LONGLONG value %I64d", number);
    return kWrongArguments;
  };
  // A VT_UI8 beyond the signed range is no time either.
  if (number < 0) return refuse();
  uint64_t v = static_cast<uint64_t>(number);
  TqTIME t{};
  // Each step peels off the lowest digits: three for milliseconds, then two each for second,
  // minute, hour, day and month, and what remains is the year. Every remainder fits its narrow
  // field.
  t.msec = static_cast<uint16_t>(v % 1000);
  v /= 1000;
  t.second = static_cast<uint8_t>(v % 100);
  v /= 100;
  t.minute = static_cast<uint8_t>(v % 100);
  v /= 100;
  t.hour = static_cast<uint8_t>(v % 100);
  v /= 100;
  t.day = static_cast<uint8_t>(v % 100);
  v /= 100;
  t.month = static_cast<uint8_t>(v % 100);
  v /= 100;
  // The year is looked at before it is cut to 16 bits, and the parts must make a date: a
  // year 75535 or a month 13 is no time to store.
  if (v > 9999) return refuse();
  t.year = static_cast<uint16_t>(v);
  // The range and validity checks come from the library's limits and its check, not from this
  // code.
  TqTIME min, max;
  TqTimeSetMin(&min);
  TqTimeSetMax(&max);
  if (TqTimeCmp(&t, &min) < 0 || TqTimeCmp(&t, &max) > 0 || TqTimeCheck(&t) != 0) return refuse();
  *out = t;
  return S_OK;
}

// Every kind of 32 bits or less fits exactly. A VT_UI8 above the signed maximum keeps its bits and
// reads as negative. Text goes through readDecimalInt64, so text without a number gives 0 rather
// than an error.
TqErr VariantToInt64(const VARIANT& value, int64_t* out) {
  switch (value.vt) {
    case VT_I1: *out = value.cVal; return 0;
    case VT_I2: *out = value.iVal; return 0;
    case VT_I4: *out = value.lVal; return 0;
    case VT_UI1: *out = value.bVal; return 0;
    case VT_UI2: *out = value.uiVal; return 0;
    case VT_UI4: *out = value.ulVal; return 0;
    case VT_I8:
    case VT_UI8: *out = value.llVal; return 0;
    case VT_BSTR: {
      if (!value.bstrVal) return 3;
      std::string text;
      if (FAILED(narrowText(value.bstrVal, &text))) return 3;
      *out = readDecimalInt64(text.c_str());
      return 0;
    }
    default: return TQERR_COMMON_WRONG_ARGUMENTS;
  }
}

HRESULT VariantToField(const char* name, const char* type, const FieldInfo* info, const VARIANT& value,
                       std::vector<uint8_t>* bytes) {
  bytes->clear();
  auto put = [bytes](const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes->assign(p, p + size);
    return S_OK;
  };
  switch (type[0]) {
    case 'a': {
      std::string text;
      HRESULT hr = asString(value, &text);
      if (FAILED(hr)) return hr;
      // Only the first byte of the value's text is kept, so "xyz" stores 'x' and an empty text
      // stores a zero byte.
      const char first = text.empty() ? '\0' : text[0];
      return put(&first, 1);
    }
    case 'c':
    case 'w': {
      // VT_ERROR is how automation passes a missing optional argument. VT_EMPTY stores an empty
      // string with its terminator.
      if (value.vt == VT_ERROR) return DISP_E_PARAMNOTFOUND;
      if (value.vt != VT_EMPTY && value.vt != VT_BSTR) return kWrongArguments;
      const BSTR in = value.vt == VT_BSTR ? value.bstrVal : nullptr;
      // "w" keeps the UTF-16 units unchanged with a zero unit added, so "ab" stores three
      // OLECHARs. "c" stores the UTF-8 text plus its NUL.
      if (type[0] == 'w') {
        const UINT units = in ? SysStringLen(in) : 0;
        std::vector<OLECHAR> wide(in, in + units);
        wide.push_back(0);
        return put(wide.data(), wide.size() * sizeof(OLECHAR));
      }
      std::string text;
      if (FAILED(narrowText(in, &text))) return kConversionFailed;
      return put(text.c_str(), text.size() + 1);
    }
    case 'd':
    case 's': {
      if (!info) return kWrongArguments;
      TqBCDII bcd;
      // info->size serves as the precision and info->scale as the scale. Only bcdStoredSize bytes
      // of the decimal are kept, not the whole TqBCDII.
      TqBCDIIInit(&bcd, TQBCDII_TYPE(info->size, info->scale));
      HRESULT hr = VariantToBCDII(value, &bcd);
      if (FAILED(hr)) return hr;
      return put(&bcd, bcdStoredSize(static_cast<int>(info->size), info->scale));
    }
    case 'f': {
      std::string text;
      HRESULT hr = asString(value, &text);
      if (FAILED(hr)) return hr;
      // strtod reads the text that ChangeType produced, and text without a number stores 0.0.
      const double d = std::strtod(text.c_str(), nullptr);
      return put(&d, sizeof d);
    }
    case 'i':
    case 'u': {
      const size_t width = integerWidth(type);
      // Width 8 serves both "i8" and "u8" through VariantToInt64, which bypasses ChangeType.
      // Narrower widths go through ChangeType's range checks, so 300 stored into "u1" fails with
      // the coercion's overflow result.
      if (width == 8) {
        int64_t v = 0;
        TqErr e = VariantToInt64(value, &v);
        if (e != 0) return hresultFromTqErr(e);
        return put(&v, 8);
      }
      static constexpr VARTYPE kSigned[] = {VT_EMPTY, VT_I1, VT_I2, VT_EMPTY, VT_I4};
      static constexpr VARTYPE kUnsigned[] = {VT_EMPTY, VT_UI1, VT_UI2, VT_EMPTY, VT_UI4};
      // Index 3 of the tables is never used, because integerWidth returns only 1, 2, 4 or 8, and
      // width 8 was handled above.
      if (width == 0) break;
      VariantHolder copy;
      HRESULT hr = VariantCopy(&copy.v, &value);
      if (FAILED(hr)) return hr;
      hr = VariantChangeType(&copy.v, &copy.v, 0, type[0] == 'i' ? kSigned[width] : kUnsigned[width]);
      if (FAILED(hr)) return hr;
      // Every union member starts at the same address, so the first width bytes of llVal hold the
      // converted value at that width.
      return put(&copy.v.llVal, width);
    }
    case 't': {
      TqTIME t{};
      HRESULT hr = VariantToTqTIME(value, &t);
      if (FAILED(hr)) return hr;
      return put(&t, sizeof t);
    }
    default:
      break;
  }
  TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong field type; field %s; type %s", name, type);
  return kConversionFailed;
}

// ------------------------------------------------------------------------------ field -> VARIANT

HRESULT FieldToVariant(const char* name, const char* type, const FieldInfo* info, FieldSource& source, VARIANT* out) {
  // out is initialised first, so it is a valid empty VARIANT on every failure path.
  VariantInit(out);
  auto readFailed = [](TqErr e) { return hresultFromTqErr(e); };
  switch (type[0]) {
    case 'a': {
      char c = 0;
      TqErr e = source.readFixed(&c, 1);
      if (e != 0) return readFailed(e);
      // A zero byte gives an empty string rather than a one-character string holding NUL.
      return bstrResult(&c, c ? 1 : 0, out);
    }
    case 'c': {
      std::vector<uint8_t> bytes;
      TqErr e = source.readBytes(&bytes);
      if (e != 0) return readFailed(e);
      // The text ends at the first NUL if there is one, otherwise at the end of the bytes read.
      const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
      const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes.data()) : bytes.size();
      return bstrResult(reinterpret_cast<const char*>(bytes.data()), length, out);
    }
    case 'w': {
      std::vector<uint8_t> bytes;
      TqErr e = source.readBytes(&bytes);
      if (e != 0) return readFailed(e);
      // A trailing odd byte is dropped, and the string ends at the first zero unit.
      std::vector<OLECHAR> wide(bytes.size() / sizeof(OLECHAR));
      if (!wide.empty()) std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(OLECHAR));
      size_t units = 0;
      while (units < wide.size() && wide[units] != 0) ++units;
      BSTR b = SysAllocStringLen(wide.data(), static_cast<UINT>(units));
      if (!b) return kOutOfMemory;
      out->vt = VT_BSTR;
      out->bstrVal = b;
      return S_OK;
    }
    case 'd':
    case 's': {
      if (!info) return kWrongArguments;
      TqBCDII bcd;
      TqErr e = source.readFixed(&bcd, sizeof bcd);
      if (e != 0) return readFailed(e);
      char text[80];
      // The decimal is handed back as text, not as a number, so no digits are lost to a double.
      e = TqBCDIIFormat(text, &bcd, -1, 0);
      if (e != 0) return readFailed(e);
      return bstrResult(text, std::strlen(text), out);
    }
    case 'f': {
      double d = 0;
      TqErr e = source.readFixed(&d, sizeof d);
      if (e != 0) return readFailed(e);
      char text[256];
      // "%f" gives six decimals, so 1.5 reads back as "1.500000" and very small values as
      // "0.000000".
      TqSysSNPrintf(text, sizeof text, "%f", d);
      return bstrResult(text, std::strlen(text), out);
    }
    case 'i':
    case 'u': {
      const size_t width = integerWidth(type);
      if (width == 0) break;
      static constexpr VARTYPE kSigned[] = {VT_EMPTY, VT_I1, VT_I2, VT_EMPTY, VT_I4, VT_EMPTY, VT_EMPTY, VT_EMPTY, VT_I8};
      static constexpr VARTYPE kUnsigned[] = {VT_EMPTY, VT_UI1, VT_UI2, VT_EMPTY, VT_UI4,
                                              VT_EMPTY, VT_EMPTY, VT_EMPTY, VT_UI8};
      uint64_t raw = 0;
      TqErr e = source.readFixed(&raw, width);
      if (e != 0) return readFailed(e);
      // All 64 bits are stored and vt is set afterwards. Because union members share their start,
      // VT_I2 reads the first two bytes, so a signed field keeps its sign without extension.
      out->ullVal = raw;
      out->vt = type[0] == 'i' ? kSigned[width] : kUnsigned[width];
      return S_OK;
    }
    case 't': {
      TqTIME t{};
      TqErr e = source.readFixed(&t, sizeof t);
      if (e != 0) return readFailed(e);
      char text[256];
      TqSysSNPrintf(text, sizeof text, "%.7t", &t);
      return bstrResult(text, std::strlen(text), out);
    }
    default:
      break;
  }
  TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong message field type; field %s type %s", name, type);
  return kConversionFailed;
}

HRESULT FieldToInt64(const char* name, const char* type, const FieldInfo* info, FieldSource& source, int64_t* out) {
  auto readFailed = [](TqErr e) { return hresultFromTqErr(e); };
  switch (type[0]) {
    case 'a': {
      // The byte is read as signed, so 0xFF gives -1.
      int8_t c = 0;
      TqErr e = source.readFixed(&c, 1);
      if (e != 0) return readFailed(e);
      *out = c;
      return S_OK;
    }
    case 'i':
    case 'u': {
      const size_t width = integerWidth(type);
      if (width == 0) break;
      uint64_t raw = 0;
      TqErr e = source.readFixed(&raw, width);
      if (e != 0) return readFailed(e);
      if (type[0] == 'i' && width < 8) {
        // The shift extends the sign: an "i2" holding 0xFFFE is shifted left by 48 and
        // arithmetically back, giving -2. "u" fields and width 8 keep the bits as they are.
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        *out = static_cast<int64_t>(raw << shift) >> shift;
      } else {
        *out = static_cast<int64_t>(raw);
      }
      return S_OK;
    }
    case 'f': {
      double d = 0;
      TqErr e = source.readFixed(&d, sizeof d);
      if (e != 0) return readFailed(e);
      // Truncated toward zero; a value beyond the 64-bit range stops at its end.
      if (std::isnan(d)) return kConversionFailed;
      // As a double, 9223372036854775807.0 rounds to 2^63, so any value the cast could not hold is
      // caught by one of the two bounds first.
      if (d >= 9223372036854775807.0) *out = INT64_MAX;
      else if (d <= -9223372036854775808.0) *out = INT64_MIN;
      else *out = static_cast<int64_t>(d);
      return S_OK;
    }
    case 'd':
    case 's': {
      if (!info) return kWrongArguments;
      TqBCDII bcd;
      TqErr e = source.readFixed(&bcd, sizeof bcd);
      if (e != 0) return readFailed(e);
      int64_t v = 0;
      // An inexact result, such as a dropped fraction, still succeeds; only the failure flags
      // refuse.
      HRESULT hr = bcdFlagsResult(TqBCDII2Int64(&v, &bcd, 0));
      if (FAILED(hr)) return hr;
      *out = v;
      return S_OK;
    }
    case 't': {
      // The time is packed into the same digit layout that VariantToTqTIME reads, so a stored time
      // converts back to the number it came from.
      TqTIME t{};
      TqErr e = source.readFixed(&t, sizeof t);
      if (e != 0) return readFailed(e);
      *out = (((((static_cast<int64_t>(t.year) * 100 + t.month) * 100 + t.day) * 100 + t.hour) * 100 + t.minute) * 100 +
              t.second) * 1000 + t.msec;
      return S_OK;
    }
    default:
      break;
  }
  TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong message field type; field %s type %s", name, type);
  return kConversionFailed;
}

}  // namespace tqcg
