// Byte builders for tests: little-endian values appended to a byte vector and read back, and
// byte images written as hex text. They are written here independently of the encoders under
// test, so that expected bytes do not come from the code they check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tqtest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes* b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) {
  return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

// Little-endian words given as a list, four bytes each.
inline Bytes le32(std::initializer_list<uint32_t> words) {
  Bytes v;
  for (uint32_t w : words) put32(&v, w);
  return v;
}

// Two hex digits a byte; spaces between bytes are skipped ("01 2A FF").
inline Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Lower-case hex digits, two a byte, no spaces.
inline std::string toHex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// A chainable writer: struct Image : tqtest::ByteWriter<Image> { ... format helpers ... };
// each call appends to v and returns the derived writer, so format helpers chain with these.
template <class Self>
struct ByteWriter {
  Bytes v;
  Self& u8(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    return self();
  }
  Self& u16(uint16_t x) {
    put16(&v, x);
    return self();
  }
  Self& u32(uint32_t x) {
    put32(&v, x);
    return self();
  }
  Self& u64(uint64_t x) {
    put64(&v, x);
    return self();
  }
  Self& raw(const void* p, size_t n) {
    v.insert(v.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return self();
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace tqtest
