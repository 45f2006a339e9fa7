// BSTR memory and the UTF-16/UTF-8 conversions.
#include <cstdlib>
#include <cstring>

#include "platform/automation/include/TqAutomation.h"

namespace {

// [u32 byte length][text][NUL unit]; the BSTR points just past the length.
BSTR allocBytes(const void* bytes, size_t byteLen) {
  // The cap keeps every accepted length within 32 bits, so the cast to uint32_t below loses
  // nothing.
  if (byteLen > 0x7FFFFFF0u) return nullptr;
  // The block holds the four length bytes, the text and two NUL bytes. For "ab" (4 bytes) that is
  // 4 + 4 + 2 = 10 bytes.
  auto* block = static_cast<char*>(std::malloc(4 + byteLen + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const uint32_t len32 = static_cast<uint32_t>(byteLen);
  std::memcpy(block, &len32, 4);
  // With null bytes the text stays uninitialised, which lets TqBstrFromUtf8 allocate first and
  // convert into the BSTR afterwards.
  if (bytes) std::memcpy(block + 4, bytes, byteLen);
  // The NUL unit is written as two single bytes because 4 + byteLen may be odd
  // (SysAllocStringByteLen), so the unit need not be aligned.
  block[4 + byteLen] = 0;
  block[4 + byteLen + 1] = 0;
  return reinterpret_cast<BSTR>(block + 4);
}

}  // namespace

TQAUTO_API BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  // Counts units up to the first NUL but stores the length in bytes, so "ab" records 4.
  return allocBytes(text, n * sizeof(OLECHAR));
}

TQAUTO_API BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
  // Widening to size_t before multiplying keeps a large len from wrapping in 32 bits; allocBytes
  // then refuses anything over its cap.
  return allocBytes(text, static_cast<size_t>(len) * sizeof(OLECHAR));
}

TQAUTO_API BSTR SysAllocStringByteLen(const char* bytes, UINT len) { return allocBytes(bytes, len); }

TQAUTO_API void SysFreeString(BSTR text) {
  // Frees from the start of the block, four bytes before the BSTR, which is the pointer malloc
  // returned.
  if (text) std::free(reinterpret_cast<char*>(text) - 4);
}

TQAUTO_API UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  uint32_t len;
  std::memcpy(&len, reinterpret_cast<const char*>(text) - 4, 4);
  return len;
}

// An odd byte length rounds down, so 5 bytes report 2 units.
TQAUTO_API UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

TQAUTO_API void CoTaskMemFree(void* memory) { std::free(memory); }

TQAUTO_API int64_t TqWideToUtf8(const OLECHAR* wide, size_t units, char* out, size_t outSize) {
  size_t n = 0;
  // Every byte is counted; it is stored only when out is given. A full buffer makes the whole
  // conversion fail with -1 instead of truncating.
  auto put = [&](uint8_t b) {
    if (out) {
      if (n >= outSize) return false;
      out[n] = static_cast<char>(b);
    }
    ++n;
    return true;
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = wide[i];
    // A high surrogate must be followed by a low one. For D83D DE00: (0x3D << 10) + 0x200 +
    // 0x10000 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return -1;
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return -1;
    }
    bool ok;
    // The code point's range picks 1 to 4 bytes. For example, 0xE9 gives 0xC0 | 3 = C3, then 0x80
    // | 0x29 = A9.
    if (c < 0x80) {
      ok = put(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      ok = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      ok = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    } else {
      ok = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
           put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    }
    // On failure, out may already hold part of the text.
    if (!ok) return -1;
  }
  return static_cast<int64_t>(n);
}

TQAUTO_API int64_t TqUtf8ToWide(const char* text, size_t bytes, OLECHAR* out, size_t outUnits) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t n = 0;
  auto put = [&](uint32_t u) {
    if (out) {
      if (n >= outUnits) return false;
      out[n] = static_cast<OLECHAR>(u);
    }
    ++n;
    return true;
  };
  for (size_t i = 0; i < bytes;) {
    uint32_t c = s[i];
    size_t extra;
    uint32_t min;
    // The lead byte gives the number of continuation bytes, the smallest code point allowed for
    // that length, and its payload bits. A stray continuation byte or F8 and above fails.
    if (c < 0x80) {
      extra = 0, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, c &= 0x07;
    } else {
      return -1;
    }
    // The last continuation byte, s[i + extra], must lie before bytes.
    if (extra > 0 && i + extra >= bytes) return -1;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return -1;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // min rejects overlong forms (C0 80 decodes to 0, below 0x80). Values above 0x10FFFF and
    // encoded surrogates fail too.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
    i += extra + 1;
    // A code point above the BMP is split into a surrogate pair, the reverse of the joining in
    // TqWideToUtf8.
    bool ok = c < 0x10000 ? put(c)
                          : (put(0xD800 + ((c - 0x10000) >> 10)) && put(0xDC00 + ((c - 0x10000) & 0x3FF)));
    if (!ok) return -1;
  }
  return static_cast<int64_t>(n);
}

TQAUTO_API BSTR TqBstrFromUtf8(const char* text, size_t len, HRESULT* hr) {
  // The first pass only counts, so the BSTR can be allocated at the exact length. The second pass
  // over the same input with that room cannot fail, so its result is not checked.
  int64_t units = TqUtf8ToWide(text, len, nullptr, 0);
  if (units < 0) {
    if (hr) *hr = TQ_HR(0x80040003);
    return nullptr;
  }
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(units));
  if (!out) {
    if (hr) *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  TqUtf8ToWide(text, len, out, static_cast<size_t>(units));
  if (hr) *hr = S_OK;
  return out;
}

TQAUTO_API void TqGuidToString(const GUID* g, char out[39]) {
  static const char kHex[] = "0123456789ABCDEF";
  uint8_t b[16];
  // Data1, Data2 and Data3 are laid out most significant byte first and Data4 as stored, so the
  // text reads field by field.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(g->Data1 >> (24 - 8 * i));
  b[4] = static_cast<uint8_t>(g->Data2 >> 8), b[5] = static_cast<uint8_t>(g->Data2);
  b[6] = static_cast<uint8_t>(g->Data3 >> 8), b[7] = static_cast<uint8_t>(g->Data3);
  std::memcpy(b + 8, g->Data4, 8);
  char* p = out;
  *p++ = '{';
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits. With the braces that
    // makes 1 + 32 + 4 + 1 = 38 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[b[i] >> 4];
    *p++ = kHex[b[i] & 15];
  }
  *p++ = '}';
  *p = 0;
}

TQAUTO_API bool TqGuidFromString(const char* text, GUID* g) {
  // The length and the braces are checked up front; the loop checks each dash and digit position.
  if (!text || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return false;
  uint8_t b[16];
  const char* p = text + 1;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (*p++ != '-') return false;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = *p++;
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    b[i] = static_cast<uint8_t>(v);
  }
  // Reassembles the fields most significant byte first, the inverse of TqGuidToString.
  g->Data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g->Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g->Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(g->Data4, b + 8, 8);
  return true;
}
