// The BLOB file's set of block numbers against std::set: random inserts,
// erases, look-ups and clears over numbers drawn from narrow and wide
// ranges, so that probe runs collide, wrap around the table and are cut in
// the middle by erases, and room made ahead while members are held; after
// every step both hold the same members.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

#include "engine/files/blob_file.h"

namespace ldb {
namespace {

TEST(BlockNumberSet, HoldsWhatAPlainSetHoldsThroughRandomChanges) {
  struct TCase {
    const char* Name;
    std::int32_t Range;  // numbers drawn from 0..Range
    int Steps;
    int ClearEvery;
    int ReserveEvery;  // room made ahead for this many more members
    std::size_t ReserveAhead;
  };
  const TCase cases[] = {
      {"a few numbers, long probe runs", 40, 20000, 0, 0, 0},
      {"numbers of a small file", 3000, 60000, 25000, 0, 0},
      {"numbers of a large file", 2000000000, 40000, 0, 0, 0},
      {"room made ahead while members are held", 3000, 60000, 25000, 7000, 5000},
      {"room made ahead for a large file's numbers", 2000000000, 40000, 0, 9000, 20000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int32_t> number(0, c.Range);
    TBlockNumberSet set;
    std::set<std::int32_t> model;
    // Members inserted earlier, so that erases and look-ups often hit.
    std::vector<std::int32_t> seen;
    for (int step = 1; step <= c.Steps; ++step) {
      const std::int32_t n = (!seen.empty() && random() % 2) ? seen[random() % seen.size()] : number(random);
      switch (random() % 3) {
        case 0:
          ASSERT_EQ(set.Insert(n), model.insert(n).second) << "insert " << n;
          seen.push_back(n);
          break;
        case 1: ASSERT_EQ(set.Erase(n), model.erase(n) == 1) << "erase " << n; break;
        default: ASSERT_EQ(set.Contains(n), model.count(n) == 1) << "look up " << n; break;
      }
      ASSERT_EQ(set.Size(), model.size());
      if (c.ReserveEvery > 0 && step % c.ReserveEvery == 0) {
        set.Reserve(set.Size() + c.ReserveAhead);
        ASSERT_EQ(set.Size(), model.size());
        for (std::int32_t m : model) ASSERT_TRUE(set.Contains(m)) << "after making room: " << m;
      }
      if (c.ClearEvery > 0 && step % c.ClearEvery == 0) {
        set.Clear();
        model.clear();
      }
    }
    for (std::int32_t n : seen) ASSERT_EQ(set.Contains(n), model.count(n) == 1) << n;
  }
}

TEST(BlockNumberSet, RefusesNegativeNumbersAndEmptiesOnClear) {
  TBlockNumberSet set;
  EXPECT_FALSE(set.Insert(-1));
  EXPECT_FALSE(set.Contains(-1));
  EXPECT_FALSE(set.Erase(-1));
  for (std::int32_t n = 0; n < 10000; ++n) ASSERT_TRUE(set.Insert(n));
  set.Clear();
  EXPECT_EQ(set.Size(), 0u);
  for (std::int32_t n = 0; n < 10000; ++n) ASSERT_FALSE(set.Contains(n));
  EXPECT_TRUE(set.Insert(5));
  EXPECT_TRUE(set.Contains(5));
}

}  // namespace
}  // namespace ldb
