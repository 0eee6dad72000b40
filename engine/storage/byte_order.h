// Little-endian integers inside the engine's file images (headers, records,
// block headers). The caller has checked that the bytes lie inside its
// buffer; these only assemble and split the values.
#pragma once

#include <cstdint>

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

}  // namespace ldb
