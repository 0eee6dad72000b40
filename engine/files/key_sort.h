// Sorting index keys that compare as plain bytes, for the builds that file
// every key of an index at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ldb {

// Puts keys (each size bytes) in byte order; equal keys keep their address
// order, so keys taken from one buffer keep the order they were gathered in.
// The same order as std::sort by (memcmp, address), in a fraction of the
// time: each key's first eight bytes travel with it as one number, so most
// comparisons never touch the keys.
void SortKeyBytes(std::vector<const std::uint8_t*>& keys, std::size_t size);

}  // namespace ldb
