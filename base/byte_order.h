// Byte-order helpers for every reader and writer of a binary format: the
// table files of the engine, image headers, metafile records, tag
// directories. The caller has checked that the bytes lie inside its buffer;
// these only assemble and split the values, so they can be used in the
// innermost loops of a parser.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace base {

inline std::uint16_t LoadLE16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t LoadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t LoadLE64(const std::uint8_t* p) {
  return std::uint64_t(LoadLE32(p)) | std::uint64_t(LoadLE32(p + 4)) << 32;
}
inline std::int16_t LoadLEInt16(const std::uint8_t* p) { return std::int16_t(LoadLE16(p)); }
inline std::int32_t LoadLEInt32(const std::uint8_t* p) { return std::int32_t(LoadLE32(p)); }

inline std::uint16_t LoadBE16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t LoadBE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}

// count (1 to 4) bytes in either order, as tag directories store them.
inline std::uint32_t LoadOrdered(const std::uint8_t* p, int count, bool littleEndian) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | (littleEndian ? p[count - 1 - i] : p[i]);
  return value;
}

// An IEEE single stored little-endian.
inline float LoadLEFloat(const std::uint8_t* p) {
  const std::uint32_t bits = LoadLE32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline void StoreLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void StoreBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

inline void AppendLE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
inline void AppendLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(v >> shift));
}
inline void AppendBE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
inline void AppendBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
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

}  // namespace base

// The engine's file images hold signed 32-bit numbers (record numbers, block
// links, -1 for none); its code reads them under these names.
namespace ldb {

using base::LoadLE16;
using base::LoadShortString;
using base::StoreLE16;
using base::StoreShortString;
inline std::int32_t LoadLE32(const std::uint8_t* p) { return base::LoadLEInt32(p); }
inline void StoreLE32(std::uint8_t* p, std::int32_t v) { base::StoreLE32(p, std::uint32_t(v)); }

}  // namespace ldb
