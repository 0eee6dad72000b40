// The byte-order key sort against std::sort by (memcmp, address): key sizes
// below, at and past the eight bytes that travel with each key, few and many
// keys, repeated keys and keys sharing long prefixes.
#include "engine/files/key_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace ldb {
namespace {

TEST(KeySortTest, SameOrderAsMemcmpThenAddress) {
  std::mt19937 rng(5);
  for (std::size_t size : {1u, 4u, 7u, 8u, 9u, 14u, 18u, 40u}) {
    for (std::size_t count : {0u, 1u, 2u, 17u, 1000u}) {
      for (int alphabet : {2, 256}) {
        SCOPED_TRACE(::testing::Message() << "size " << size << " count " << count << " alphabet " << alphabet);
        std::vector<std::uint8_t> bytes(size * count);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          // Long shared prefixes: the leading bytes are mostly the same.
          const bool shared = (i % size) < size / 2 && rng() % 4 != 0;
          bytes[i] = shared ? 0x41 : std::uint8_t(rng() % unsigned(alphabet) * (alphabet == 2 ? 0xFF : 1));
        }
        std::vector<const std::uint8_t*> keys(count), expected(count);
        for (std::size_t i = 0; i < count; ++i) keys[i] = expected[i] = bytes.data() + i * size;
        std::sort(expected.begin(), expected.end(), [size](const std::uint8_t* a, const std::uint8_t* b) {
          const int c = std::memcmp(a, b, size);
          return c != 0 ? c < 0 : a < b;
        });
        // A shuffled start must not matter: the address decides among equals.
        std::shuffle(keys.begin(), keys.end(), rng);
        SortKeyBytes(keys, size);
        EXPECT_EQ(keys, expected);
      }
    }
  }
}

}  // namespace
}  // namespace ldb
