// Little-endian loads and stores at any alignment: every wire and file format of the system is
// little endian and unaligned. memcpy keeps UBSan quiet about alignment and compiles to a plain
// move on x86-64; on a big-endian host the bytes are swapped.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tq {

template <class T>
constexpr T byteSwap(T v) {
  if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
  else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
  else if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
  else return v;
}

template <class T>
inline T loadLE(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = byteSwap(v);
  return v;
}

template <class T>
inline void storeLE(void* p, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = byteSwap(v);
  std::memcpy(p, &v, sizeof v);
}

inline uint16_t loadLE16(const void* p) { return loadLE<uint16_t>(p); }
inline uint32_t loadLE32(const void* p) { return loadLE<uint32_t>(p); }
inline uint64_t loadLE64(const void* p) { return loadLE<uint64_t>(p); }
inline void storeLE16(void* p, uint16_t v) { storeLE(p, v); }
inline void storeLE32(void* p, uint32_t v) { storeLE(p, v); }
inline void storeLE64(void* p, uint64_t v) { storeLE(p, v); }

}  // namespace tq
