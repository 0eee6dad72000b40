// Little-endian integers and short strings inside the engine's file images
// (headers, records, block headers, descriptors). The caller has checked
// that the bytes lie inside its buffer; these only assemble and split the
// values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace ldb {

inline std::uint16_t LoadLE16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

inline void StoreLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

inline std::int32_t LoadLE32(const std::uint8_t* p) {
  return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24);
}

inline void StoreLE32(std::uint8_t* p, std::int32_t v) {
  const std::uint32_t u = std::uint32_t(v);
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(u >> (8 * i));
}

// A short string: a length byte, then room for `capacity` characters. A
// length byte beyond the capacity (a damaged image) reads as the capacity.
inline std::string LoadShortString(const std::uint8_t* p, int capacity) {
  const int length = std::min<int>(p[0], capacity);
  return std::string(reinterpret_cast<const char*>(p + 1), std::size_t(length));
}

// Stores at most `capacity` characters and zero-fills the rest of the room;
// the number of characters stored.
inline std::size_t StoreShortString(std::uint8_t* p, int capacity, const std::string& text) {
  const std::size_t length = std::min<std::size_t>(text.size(), std::size_t(capacity));
  std::memset(p, 0, std::size_t(capacity) + 1);
  p[0] = std::uint8_t(length);
  std::memcpy(p + 1, text.data(), length);
  return length;
}

}  // namespace ldb
