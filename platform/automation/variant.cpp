// VARIANT life cycle and type conversion.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/automation/include/TqAutomation.h"

namespace {

// Accepts a base type from the listed set with VT_BYREF as the only extra flag; VT_VARIANT passes
// only by reference. Arrays, any other flag bits, and references to VT_EMPTY or VT_NULL fail, so
// VT_I4|VT_BYREF passes and VT_I4|VT_ARRAY does not.
bool knownType(VARTYPE vt) {
  switch (vt & VT_TYPEMASK) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT:
      break;
    case VT_VARIANT:  // only as the target of a reference
      if (!(vt & VT_BYREF)) return false;
      break;
    default:
      return false;
  }
  if (vt & VT_ARRAY) return false;
  if ((vt & ~(VT_TYPEMASK | VT_BYREF)) != 0) return false;
  if ((vt & VT_BYREF) && ((vt & VT_TYPEMASK) == VT_EMPTY || (vt & VT_TYPEMASK) == VT_NULL)) return false;
  return true;
}

// A by-value view of what v holds (a reference followed); nothing owned.
bool dereference(const VARIANT* v, VARIANT* out) {
  // A plain value comes back as a bitwise copy that shares any BSTR or interface pointer, so out
  // must not be cleared.
  if (!(v->vt & VT_BYREF)) {
    *out = *v;
    return true;
  }
  // A null reference pointer fails, and callers report that as E_INVALIDARG.
  if (!v->byref) return false;
  VARTYPE t = v->vt & VT_TYPEMASK;
  VARIANT r;
  std::memset(&r, 0, sizeof r);
  r.vt = t;
  // Each target is read through the pointer whose width matches, so the bits carry over unchanged:
  // VT_R4 goes through the 32-bit lVal, and VT_R8, VT_CY and VT_DATE go through the 64-bit llVal.
  switch (t) {
    case VT_I1: case VT_UI1: r.bVal = *v->pbVal; break;
    case VT_I2: case VT_UI2: case VT_BOOL: r.iVal = *v->piVal; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: r.lVal = *v->plVal; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: r.llVal = *v->pllVal; break;
    case VT_BSTR: r.bstrVal = *v->pbstrVal; break;
    case VT_DISPATCH: case VT_UNKNOWN: r.punkVal = *v->ppunkVal; break;
    case VT_DECIMAL: r.decVal = *v->pdecVal; r.vt = VT_DECIMAL; break;
    // A reference to a VARIANT is followed recursively, and that inner variant may itself be a
    // reference.
    case VT_VARIANT: return dereference(v->pvarVal, out);
    default: return false;
  }
  *out = r;
  return true;
}

// A number on its way between types: an exact integer or a double.
struct Number {
  // When isInt is true, only i is meaningful; otherwise only d is. Integer sources in toNumber set
  // just i, so a Number must start default-built.
  bool isInt = true;
  __int128 i = 0;
  double d = 0;
};

constexpr HRESULT kMismatch = DISP_E_TYPEMISMATCH;

// Callers pass scales already checked to be at most 28, and 10^28 fits in __int128.
__int128 pow10(int n) {
  __int128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Rounds q = num / den half to even (den > 0).
__int128 divRoundEven(__int128 num, __int128 den) {
  bool neg = num < 0;
  if (neg) num = -num;
  __int128 q = num / den, r = num % den;
  // The sign is removed first so ties round the same way on both sides. For den 10000, 25000 gives
  // q 2 and r 5000, an exact half with q even, so the result stays 2; 35000 rounds to 4, and
  // -25000 gives -2.
  if (r * 2 > den || (r * 2 == den && (q & 1))) ++q;
  return neg ? -q : q;
}

// Accepts surrounding blanks or tabs, an optional sign, digits, an optional fraction and an
// optional exponent. A plain integer stays exact; anything with a point, an exponent or too many
// digits is read as a double.
HRESULT parseNumber(BSTR text, Number* n) {
  std::string s;
  const UINT len = SysStringLen(text);
  for (UINT k = 0; k < len; ++k) {
    OLECHAR c = text[k];
    if (c > 0x7F) return kMismatch;
    s.push_back(static_cast<char>(c));
  }
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  // An empty or all-blank string fails here, which also keeps s[p] below in range.
  if (b == std::string::npos) return kMismatch;
  s = s.substr(b, e - b + 1);
  size_t p = 0;
  bool neg = false;
  // A lone sign such as "-" leaves digits at 0 and fails at the digit check.
  if (s[p] == '+' || s[p] == '-') neg = s[p++] == '-';
  size_t digits = 0;
  __int128 value = 0;
  bool big = false;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    // Accumulation stops once value reaches 2^100, and any further digits set big. A 40-digit
    // integer therefore becomes a double instead of wrapping.
    if (value < (static_cast<__int128>(1) << 100)) value = value * 10 + (s[p] - '0');
    else big = true;
    ++p, ++digits;
  }
  bool fraction = false;
  if (p < s.size() && s[p] == '.') {
    fraction = true;
    ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++digits;
  }
  // The count covers both integer and fraction digits, so ".5" and "5." pass but "." fails.
  if (digits == 0) return kMismatch;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    fraction = true;
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    size_t expDigits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++expDigits;
    if (expDigits == 0) return kMismatch;
  }
  // Leftover characters such as "12abc" fail; trailing blanks were already trimmed.
  if (p != s.size()) return kMismatch;
  if (fraction || big) {
    n->isInt = false;
    // strtod reads the whole trimmed text, sign included, so neg is not applied here.
    n->d = std::strtod(s.c_str(), nullptr);
  } else {
    n->i = neg ? -value : value;
  }
  return S_OK;
}

__int128 decimalMagnitude(const DECIMAL& d) {
  // Forms the 96-bit magnitude; sign and scale are kept apart in the DECIMAL.
  return (static_cast<__int128>(d.Hi32) << 64) | d.Lo64;
}

HRESULT toNumber(const VARIANT& v, Number* n) {
  switch (v.vt) {
    case VT_EMPTY: n->i = 0; return S_OK;
    case VT_I1: n->i = v.cVal; return S_OK;
    case VT_UI1: n->i = v.bVal; return S_OK;
    case VT_I2: n->i = v.iVal; return S_OK;
    case VT_UI2: n->i = v.uiVal; return S_OK;
    case VT_I4: case VT_INT: n->i = v.lVal; return S_OK;
    case VT_UI4: case VT_UINT: n->i = v.ulVal; return S_OK;
    case VT_I8: n->i = v.llVal; return S_OK;
    case VT_UI8: n->i = v.ullVal; return S_OK;
    // VARIANT_TRUE is -1, so true becomes -1 here.
    case VT_BOOL: n->i = v.boolVal; return S_OK;
    // Currency is scaled by 10000 and is rounded to a whole number: 15000 (1.5) gives 2, and 25000
    // (2.5) also gives 2.
    case VT_CY: n->i = divRoundEven(v.llVal, 10000); return S_OK;
    case VT_R4: n->isInt = false; n->d = v.fltVal; return S_OK;
    case VT_R8: case VT_DATE: n->isInt = false; n->d = v.dblVal; return S_OK;
    case VT_DECIMAL: {
      if (v.decVal.scale > 28) return E_INVALIDARG;
      __int128 m = decimalMagnitude(v.decVal);
      if (v.decVal.sign & DECIMAL_NEG) m = -m;
      // The fraction is rounded away: magnitude 125 with scale 1 (12.5) gives 12, and 135 with
      // scale 1 gives 14.
      n->i = divRoundEven(m, pow10(v.decVal.scale));
      return S_OK;
    }
    case VT_BSTR: return parseNumber(v.bstrVal, n);
    default: return kMismatch;  // VT_NULL, VT_ERROR, interfaces
  }
}

// A number as an integer of [lo, hi]: doubles round half to even first.
HRESULT toInteger(const Number& n, __int128 lo, __int128 hi, __int128* out) {
  __int128 v;
  if (n.isInt) {
    v = n.i;
  } else {
    if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
    double r = std::nearbyint(n.d);  // the default rounding mode: half to even
    // This coarse bound keeps the cast within __int128 while leaving room for the full VT_I8 and
    // VT_UI8 ranges; the exact limits are checked next.
    if (r < -1.8e19 || r > 1.9e19) return DISP_E_OVERFLOW;
    v = static_cast<__int128>(r);
  }
  // For example, 300 into VT_UI1 (0..255) overflows, while 2.5 rounds to 2 and fits.
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

// Integers beyond 2^53 may lose precision here.
double toDouble(const Number& n) { return n.isInt ? static_cast<double>(n.i) : n.d; }

BSTR bstrFromAscii(const std::string& s) {
  // With a null source the buffer is allocated but not filled, so each ASCII char is widened into
  // it. A null result is passed back for the caller to report as out of memory.
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(s.size()));
  if (b)
    for (size_t k = 0; k < s.size(); ++k) b[k] = static_cast<OLECHAR>(s[k]);
  return b;
}

std::string int128Text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10))), u /= 10;
  return neg ? "-" + s : s;
}

// digits with a decimal point before its last scale digits, zeros put in front as needed
// ("5", 4 -> "0.0005").
std::string withPoint(const std::string& digits, size_t scale) {
  // For instance "12345" with scale 2 gives "123.45", and "12" with scale 2 gives "0.12".
  std::string d = digits.size() <= scale ? std::string(scale + 1 - digits.size(), '0') + digits : digits;
  return d.substr(0, d.size() - scale) + "." + d.substr(d.size() - scale);
}

// VT_EMPTY becomes an empty string. Every other case builds ASCII text first, then one BSTR.
HRESULT toText(const VARIANT& v, BSTR* out) {
  std::string s;
  switch (v.vt) {
    case VT_EMPTY: break;
    case VT_R4: case VT_R8: case VT_DATE: {
      char buf[64];
      // Uses 15 significant digits with an uppercase exponent: 0.1 gives "0.1" and 1e20 gives
      // "1E+20".
      std::snprintf(buf, sizeof buf, "%.15G", v.vt == VT_R4 ? static_cast<double>(v.fltVal) : v.dblVal);
      s = buf;
      break;
    }
    case VT_CY: {
      // The magnitude is widened before negation, so INT64_MIN is handled. 12500 becomes "1.2500"
      // and then "1.25"; 20000 becomes "2.0000" and then "2".
      std::string t = withPoint(int128Text(v.llVal < 0 ? -static_cast<__int128>(v.llVal) : v.llVal), 4);
      while (t.back() == '0') t.pop_back();
      if (t.back() == '.') t.pop_back();
      s = (v.llVal < 0 ? "-" : "") + t;
      break;
    }
    case VT_DECIMAL: {
      if (v.decVal.scale > 28) return E_INVALIDARG;
      std::string t = int128Text(decimalMagnitude(v.decVal));
      if (v.decVal.scale) t = withPoint(t, v.decVal.scale);
      bool zero = decimalMagnitude(v.decVal) == 0;
      // Trailing zeros stay (1200 with scale 2 gives "12.00"), and a negative zero prints without
      // a minus sign.
      s = ((v.decVal.sign & DECIMAL_NEG) && !zero ? "-" : "") + t;
      break;
    }
    // Sources reaching here give integer Numbers, so only n.i is printed; VT_BOOL true prints as
    // "-1". VT_NULL, VT_ERROR and interfaces fail with a type mismatch.
    default: {
      Number n;
      HRESULT hr = toNumber(v, &n);
      if (FAILED(hr)) return hr;
      s = int128Text(n.i);
    }
  }
  *out = bstrFromAscii(s);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Only the type and the reserved words are set; the payload bytes are left as they are.
TQAUTO_API void VariantInit(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
}

// Only by-value BSTRs and interfaces own anything; references are simply wiped. An unknown type
// returns DISP_E_BADVARTYPE with the variant untouched. On success all bytes are zero, which is
// VT_EMPTY.
TQAUTO_API HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!knownType(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->punkVal) v->punkVal->Release();
  }
  std::memset(v, 0, sizeof *v);
  return S_OK;
}

namespace {

// Builds the deep copy in tmp first: a new BSTR of the same byte length, which keeps embedded
// nulls, plus an AddRef on interfaces. Only then is dest cleared, so a failed allocation leaves
// dest untouched. References are copied as they are and share their target.
HRESULT copyValue(VARIANT* dest, const VARIANT* src) {
  VARIANT tmp = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt == VT_BSTR && src->bstrVal) {
      tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                          SysStringByteLen(src->bstrVal));
      if (!tmp.bstrVal) return E_OUTOFMEMORY;
    }
    if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) src->punkVal->AddRef();
  }
  if (dest != src) {
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
      VariantClear(&tmp);
      return hr;
    }
  }
  *dest = tmp;
  return S_OK;
}

}  // namespace

TQAUTO_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!knownType(src->vt)) return DISP_E_BADVARTYPE;
  // Copying a variant onto itself changes nothing.
  if (dest == src) return S_OK;
  return copyValue(dest, src);
}

// Stores a deep by-value copy of whatever src holds or refers to. The copy is complete before dest
// is touched, and dest is cleared only when it is a different variant from src.
TQAUTO_API HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!knownType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  if (!dereference(src, &value)) return E_INVALIDARG;
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = copyValue(&copy, &value);
  if (FAILED(hr)) return hr;
  if (dest != src) VariantClear(dest);
  *dest = copy;
  return S_OK;
}

// The flags argument is unused. The result is built in out and written to dest only on success, so
// a failed conversion leaves dest as it was.
TQAUTO_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!knownType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  if (!dereference(src, &value)) return E_INVALIDARG;
  VARIANT out;
  // Zeroing out and setting its type up front means each branch only fills the payload.
  std::memset(&out, 0, sizeof out);
  out.vt = vt;
  HRESULT hr = S_OK;
  if (value.vt == vt) {
    VariantInit(&out);
    hr = copyValue(&out, &value);
  } else {
    struct Range {
      VARTYPE vt;
      __int128 lo, hi;
    };
    // Limits are inclusive; VT_INT and VT_UINT are treated as 32-bit.
    static const Range kRanges[] = {
        {VT_I1, -128, 127},
        {VT_UI1, 0, 255},
        {VT_I2, -32768, 32767},
        {VT_UI2, 0, 65535},
        {VT_I4, INT32_MIN, INT32_MAX},
        {VT_INT, INT32_MIN, INT32_MAX},
        {VT_UI4, 0, UINT32_MAX},
        {VT_UINT, 0, UINT32_MAX},
        {VT_I8, INT64_MIN, INT64_MAX},
        {VT_UI8, 0, UINT64_MAX},
    };
    const Range* range = nullptr;
    for (const Range& r : kRanges)
      if (r.vt == vt) range = &r;
    Number n;
    if (range) {
      __int128 i = 0;
      // For unsigned targets, true becomes the width's maximum, such as 255 for VT_UI1. Signed
      // targets go through toNumber, where true is -1.
      if (value.vt == VT_BOOL && range->lo == 0) {
        // True is all ones of the target's width.
        i = value.boolVal ? range->hi : 0;
      } else {
        hr = toNumber(value, &n);
        if (SUCCEEDED(hr)) hr = toInteger(n, range->lo, range->hi, &i);
      }
      if (SUCCEEDED(hr)) {
        switch (vt) {
          case VT_I1: out.cVal = static_cast<int8_t>(i); break;
          case VT_UI1: out.bVal = static_cast<BYTE>(i); break;
          case VT_I2: out.iVal = static_cast<SHORT>(i); break;
          case VT_UI2: out.uiVal = static_cast<USHORT>(i); break;
          case VT_I4: case VT_INT: out.lVal = static_cast<LONG>(i); break;
          case VT_UI4: case VT_UINT: out.ulVal = static_cast<ULONG>(i); break;
          case VT_I8: out.llVal = static_cast<LONGLONG>(i); break;
          default: out.ullVal = static_cast<ULONGLONG>(i); break;
        }
      }
    } else if (vt == VT_R8 || vt == VT_R4) {
      hr = toNumber(value, &n);
      if (SUCCEEDED(hr)) {
        double d = toDouble(n);
        if (vt == VT_R4) {
          // Only finite magnitudes above the float maximum fail, so 1e39 overflows; infinities and
          // NaN pass through.
          if (std::isfinite(d) && std::fabs(d) > 3.402823466e38) hr = DISP_E_OVERFLOW;
          else out.fltVal = static_cast<float>(d);
        } else {
          out.dblVal = d;
        }
      }
    } else if (vt == VT_BOOL) {
      // Matches "true" and "false" without regard to case, and non-ASCII chars become '?' so they
      // never match. Any other string is read as a number, so "0" gives false and "2.5" gives
      // true.
      if (value.vt == VT_BSTR) {
        std::string s;
        for (UINT k = 0; k < SysStringLen(value.bstrVal); ++k)
          s.push_back(static_cast<char>(value.bstrVal[k] < 0x80 ? std::tolower(value.bstrVal[k]) : '?'));
        if (s == "true") out.boolVal = VARIANT_TRUE;
        else if (s == "false") out.boolVal = VARIANT_FALSE;
        else hr = toNumber(value, &n), out.boolVal = (n.isInt ? n.i != 0 : n.d != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      } else {
        // Nonzero means true. Currency 4000 (0.4) rounds to 0 in toNumber, so it gives false.
        hr = toNumber(value, &n);
        out.boolVal = (n.isInt ? n.i != 0 : n.d != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      }
    } else if (vt == VT_BSTR) {
      // out.vt is already VT_BSTR, and toText allocates the string into out.
      hr = toText(value, &out.bstrVal);
    } else if (vt == VT_EMPTY) {
      VariantInit(&out);
    } else if (knownType(vt) && !(vt & VT_BYREF)) {
      hr = kMismatch;  // VT_NULL, VT_ERROR, VT_DECIMAL, interfaces, ... as targets of a change
    } else {
      hr = DISP_E_BADVARTYPE;
    }
  }
  if (FAILED(hr)) return hr;
  // out holds its own copies or plain numbers, so the source's resources can be released.
  if (dest == src) VariantClear(dest);
  else {
    // If dest has an unknown type, the call fails and the new value in out is released.
    HRESULT c = VariantClear(dest);
    if (FAILED(c)) {
      VariantClear(&out);
      return c;
    }
  }
  *dest = out;
  return S_OK;
}
