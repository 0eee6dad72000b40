/*
 * Sorts key pointers through a temporary array that pairs each with its leading bytes as a number,
 * then writes them back in place.
 */
#include "engine/files/key_sort.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace ldb {

namespace {

struct TSortItem {
  std::uint64_t Prefix;
  const std::uint8_t* Key;
};

std::uint64_t PrefixOf(const std::uint8_t* key, std::size_t size) {
  if (size >= 8) return std::uint64_t(base::LoadBE32(key)) << 32 | base::LoadBE32(key + 4);
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(size, 8);
  // The first byte goes highest, so numbers order as bytes do: key 01 02 gives 0x0102000000000000.
  for (std::size_t i = 0; i < n; ++i) prefix |= std::uint64_t(key[i]) << (56 - 8 * i);
  return prefix;
}

}  // namespace

void SortKeyBytes(std::vector<const std::uint8_t*>& keys, std::size_t size) {
  std::vector<TSortItem> items(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) items[i] = {PrefixOf(keys[i], size), keys[i]};
  // At 8 bytes or fewer, equal prefixes mean equal keys.
  const std::size_t rest = size > 8 ? size - 8 : 0;
  std::sort(items.begin(), items.end(), [rest](const TSortItem& a, const TSortItem& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
    if (rest > 0) {
      const int c = CompareKeyImages(a.Key + 8, b.Key + 8, rest);
      if (c != 0) return c < 0;
    }
    // std::sort is not stable, so ties need this.
    return a.Key < b.Key;
  });
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = items[i].Key;
}

}  // namespace ldb
