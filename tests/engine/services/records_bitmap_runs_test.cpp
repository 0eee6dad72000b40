// Runs of record numbers written a word at a time against the same numbers
// bit by bit: neighbours across word edges, rising and falling, strays past
// the size, numbers given twice, any order; with ones past the size left by
// SetAll and a count kept from a place asked before the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/services/records_bitmap.h"
#include "tests/support/number_runs.h"

namespace ldb {
namespace {
namespace records_bitmap_runs_test_local {

using lumora_test::Joined;
using lumora_test::Numbers;

struct TRunCase {
  std::string Name;
  std::vector<std::int32_t> Numbers;
};

// The same lists for a bitmap of `size` records (a last word part full, or
// whole words).
std::vector<TRunCase> RunCases(std::int32_t size) {
  std::vector<std::int32_t> shuffled = Numbers(1, size + 10);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(size));
  shuffled.resize(shuffled.size() / 2);
  std::vector<std::int32_t> everyOther;
  for (std::int32_t n = 2; n <= 80; n += 2) everyOther.push_back(n);
  return {
      {"nothing", {}},
      {"the first record", {1}},
      {"the last record", {size}},
      {"rising across a word edge", Numbers(30, 35)},
      {"two whole words", Numbers(1, 64)},
      {"whole words from the second", Numbers(33, 96)},
      {"from inside a word over several", Numbers(20, size)},
      {"falling across word edges", Numbers(70, 20)},
      {"a whole word falling", Numbers(64, 33)},
      {"falling to the first record", Numbers(40, 1)},
      {"rising past the size", Numbers(size - 5, size + 5)},
      {"falling from past the size", Numbers(size + 5, size - 40)},
      {"strays", {0, -1, INT_MIN, INT_MAX, size + 1, 5, 0}},
      {"given twice", {5, 5, 6, 6, 7}},
      {"a word and its start again", Joined({Numbers(1, 32), {1, 2}})},
      {"rising then a jump in the word", {1, 2, 3, 7, 8, 9}},
      {"rising then back", {10, 11, 12, 11, 10}},
      {"rising, stopping inside a word, then on", Joined({Numbers(1, 10), Numbers(40, 45), Numbers(11, 12)})},
      {"every other", everyOther},
      {"any order", shuffled},
  };
}

// The starting bits: none, every third record, or every bit of the buffer
// (ones past the size included).
enum class TStart { Empty, EveryThird, AllOnes };

void Fill(TRecordsBitmap& bitmap, std::int32_t size, TStart start) {
  bitmap.SetSize(size);
  if (start == TStart::AllOnes) bitmap.SetAll();
  if (start == TStart::EveryThird)
    for (std::int32_t n = 1; n <= size; n += 3) bitmap.SetBit(n);
}

TEST(RecordsBitmapRuns, SetRunAndClearRunAgreeWithBitByBit) {
  for (const std::int32_t size : {100, 96}) {
    for (const TRunCase& c : RunCases(size)) {
      for (const TStart start : {TStart::Empty, TStart::EveryThird, TStart::AllOnes}) {
        // The place asked before the run (0: none), whose count the run
        // must keep true.
        for (const std::int32_t asked : {0, 1, 17, 32, 33, 50, 64, 65, size, size + 1}) {
          for (const bool set : {true, false}) {
            SCOPED_TRACE(c.Name + " size " + std::to_string(size) + " start " + std::to_string(int(start)) +
                         " asked " + std::to_string(asked) + (set ? " set" : " clear"));
            TRecordsBitmap byRun, byBit;
            Fill(byRun, size, start);
            Fill(byBit, size, start);
            if (asked > 0) byRun.CountSetBefore(asked);
            const std::int32_t changed = set ? byRun.SetRun(c.Numbers) : byRun.ClearRun(c.Numbers);
            std::set<std::int32_t> flipped;
            for (const std::int32_t n : c.Numbers) {
              if (byBit.IsSet(n) != set && n >= 1 && n <= size) flipped.insert(n);
              set ? byBit.SetBit(n) : byBit.ClearBit(n);
            }
            EXPECT_EQ(changed, std::int32_t(flipped.size()));
            // Every word of the buffer, the ones past the size included.
            ASSERT_EQ(byRun.Capacity(), byBit.Capacity());
            for (std::int32_t w = 0; w < byRun.Capacity() / 4; ++w)
              ASSERT_EQ(byRun.Bits()[w], byBit.Bits()[w]) << "word " << w;
            std::int32_t plain = 0;
            for (std::int32_t n = 1; n <= size; ++n) plain += byBit.IsSet(n) ? 1 : 0;
            EXPECT_EQ(byRun.CountSet(), plain);
          }
        }
      }
    }
  }
}

// A group is the longest front of the list that one word holds: every
// number in 1..last, none twice, and the next number not one more of them.
TEST(RecordsBitmapRuns, WordGroupsTakeEachNumberOnceAndStopWhereTheWordEnds) {
  std::mt19937 random(11);
  std::vector<std::vector<std::int32_t>> lists;
  for (const TRunCase& c : RunCases(100)) lists.push_back(c.Numbers);
  for (int k = 0; k < 40; ++k) {
    // Short rising and falling stretches with jumps, repeats and strays.
    std::vector<std::int32_t> list;
    std::int32_t n = std::int32_t(random() % 150) - 10;
    for (int i = 0; i < 120; ++i) {
      const unsigned pick = random() % 10;
      n = pick < 5 ? n + 1 : pick < 7 ? n - 1 : pick < 8 ? n : std::int32_t(random() % 150) - 10;
      list.push_back(n);
    }
    lists.push_back(list);
  }
  for (const std::int32_t last : {1, 31, 32, 33, 64, 100, INT_MAX}) {
    for (std::size_t l = 0; l < lists.size(); ++l) {
      SCOPED_TRACE("list " + std::to_string(l) + " last " + std::to_string(last));
      const std::vector<std::int32_t>& numbers = lists[l];
      const auto inRange = [&](std::int32_t n) { return n >= 1 && n <= last; };
      std::size_t at = 0;
      while (at < numbers.size()) {
        const std::span<const std::int32_t> rest(numbers.data() + at, numbers.size() - at);
        const TRecordsBitmap::TWordGroup group = TRecordsBitmap::FirstWordGroup(rest, last);
        if (group.Count == 0) {
          EXPECT_FALSE(inRange(rest[0])) << "at " << at;
          ++at;
          continue;
        }
        ASSERT_LE(group.Count, rest.size());
        std::uint32_t mask = 0;
        for (std::size_t i = 0; i < group.Count; ++i) {
          const std::int32_t n = rest[i];
          ASSERT_TRUE(inRange(n)) << "at " << at + i;
          ASSERT_EQ((n - 1) / 32, group.Word) << "at " << at + i;
          const std::uint32_t bit = 1u << ((n - 1) % 32);
          ASSERT_EQ(mask & bit, 0u) << "given twice at " << at + i;
          mask |= bit;
        }
        EXPECT_EQ(group.Mask, mask) << "at " << at;
        if (group.Count < rest.size()) {
          const std::int32_t next = rest[group.Count];
          EXPECT_TRUE(!inRange(next) || (next - 1) / 32 != group.Word || (mask & (1u << ((next - 1) % 32))) != 0)
              << "stopped early at " << at + group.Count;
        }
        at += group.Count;
      }
    }
  }
}

// Word by word, only bits of records 1..Size are read or written, and the
// kept count moves with them.
TEST(RecordsBitmapRuns, WordWritesKeepToTheSize) {
  TRecordsBitmap bitmap;
  bitmap.SetSize(70);  // records 65..70 are bits 0..5 of word 2
  bitmap.SetAll();     // ones past record 70 too
  bitmap.ClearRun(Numbers(1, 70));
  EXPECT_EQ(bitmap.CountSet(), 0);
  EXPECT_EQ(bitmap.Bits()[2], ~0x3Fu);  // the ones past the size stay
  EXPECT_EQ(bitmap.WordAt(2), 0u);
  EXPECT_EQ(bitmap.SetInWord(2, 0xFFFFFFFFu), 6);
  EXPECT_EQ(bitmap.WordAt(2), 0x3Fu);
  EXPECT_EQ(bitmap.CountSetBefore(71), 6);
  EXPECT_EQ(bitmap.ClearInWord(2, 0xFFFFFFF0u), 2);  // records 69 and 70
  EXPECT_EQ(bitmap.CountSet(), 4);
  EXPECT_EQ(bitmap.Bits()[2], ~0x30u);
  // Words outside the bitmap: nothing read, nothing written.
  EXPECT_EQ(bitmap.WordAt(3), 0u);
  EXPECT_EQ(bitmap.WordAt(-1), 0u);
  EXPECT_EQ(bitmap.SetInWord(3, 0xFFFFFFFFu), 0);
  EXPECT_EQ(bitmap.SetInWord(-1, 0xFFFFFFFFu), 0);
  EXPECT_EQ(bitmap.CountSet(), 4);
  TRecordsBitmap empty;
  EXPECT_EQ(empty.SetRun(Numbers(1, 40)), 0);
  EXPECT_EQ(empty.WordAt(0), 0u);
}

}  // namespace records_bitmap_runs_test_local
}  // namespace
}  // namespace ldb
