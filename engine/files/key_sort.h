// Sorting index keys that compare as plain bytes, for the builds that file
// every key of an index at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/byte_order.h"

namespace ldb {

// The unsigned byte order of two keys of size bytes (-1, 0 or 1), eight
// bytes a step: the compare in the sorts' inner loops, where a call to
// memcmp for a short key cost more than the compare.
inline int CompareKeyImages(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  for (; size >= 8; a += 8, b += 8, size -= 8) {
    const std::uint64_t x = std::uint64_t(base::LoadBE32(a)) << 32 | base::LoadBE32(a + 4);
    const std::uint64_t y = std::uint64_t(base::LoadBE32(b)) << 32 | base::LoadBE32(b + 4);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; size > 0; ++a, ++b, --size)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// Puts keys (each size bytes) in byte order; equal keys keep their address
// order, so keys taken from one buffer keep the order they were gathered in.
// The same order as std::sort by (memcmp, address), in a fraction of the
// time: each key's first eight bytes travel with it as one number, so most
// comparisons never touch the keys.
void SortKeyBytes(std::vector<const std::uint8_t*>& keys, std::size_t size);

}  // namespace ldb
