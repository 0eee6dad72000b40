// The BLOB file's set of block numbers against std::set: random inserts,
// erases, look-ups and clears over numbers drawn from narrow and wide
// ranges, so that probe runs collide, wrap around the table and are cut in
// the middle by erases, and room made ahead while members are held; after
// every step both hold the same members. Its list of blocks given back
// before a flush against a plain list, likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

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


// The BLOB file's list of blocks given back before a flush against a plain
// list and set: blocks come in runs that rise, fall or jump about, with
// blocks given again inside a run, right after themselves and from an
// earlier run, and with frees taken back to a mark, look-ups and clears
// between them. After every step both hold the same blocks in
// the same order, and a block is never held twice.
TEST(PendingBlocks, HoldWhatAPlainListHoldsThroughRunsInAnyOrder) {
  struct TCase {
    const char* Name;
    int Shape;  // 0 rising runs, 1 falling runs, 2 both, 3 scattered numbers
    int Steps;
  };
  const TCase cases[] = {
      {"rising runs", 0, 30000},
      {"falling runs", 1, 30000},
      {"rising and falling runs", 2, 30000},
      {"scattered numbers", 3, 20000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mt19937 random(11);
    TPendingBlocks pending;
    std::vector<std::int32_t> model;
    std::set<std::int32_t> members;
    std::int32_t next = 1000;
    int direction = c.Shape == 1 ? -1 : 1;
    const auto check = [&] {
      ASSERT_EQ(pending.Size(), model.size());
      for (int k = 0; k < 8; ++k) {
        const std::int32_t n = (!model.empty() && random() % 2) ? model[random() % model.size()]
                                                               : std::int32_t(random() % 3000);
        ASSERT_EQ(pending.Contains(n), members.count(n) == 1) << "look up " << n;
      }
    };
    for (int step = 1; step <= c.Steps; ++step) {
      const unsigned what = random() % 100;
      if (what < 70) {
        // The next block of the run, a step or a few away.
        std::int32_t n = 0;
        if (c.Shape == 3) {
          n = std::int32_t(random() % 3000);
        } else {
          if (c.Shape == 2 && random() % 200 == 0) direction = -direction;
          next += direction * std::int32_t(1 + random() % 3);
          if (next < 0 || next > 3000) next = 1500;
          n = next;
        }
        const bool added = members.insert(n).second;
        ASSERT_EQ(pending.Add({n, n - 1, 100, 100}), added) << "add " << n;
        if (added) model.push_back(n);
      } else if (what < 85 && !model.empty()) {
        // A block given again: the last one, or one from before.
        const std::int32_t n = random() % 2 ? model.back() : model[random() % model.size()];
        ASSERT_FALSE(pending.Add({n, 0, 0, 0})) << "again " << n;
      } else if (what < 93) {
        // A failed store takes its frees back.
        const std::size_t mark = model.empty() ? 0 : model.size() - random() % std::min<std::size_t>(model.size(), 6);
        pending.DropSince(mark);
        while (model.size() > mark) {
          members.erase(model.back());
          model.pop_back();
        }
      } else if (what < 98) {
        check();
      } else {
        const std::vector<TFreedBlock>& held = pending.Blocks();
        ASSERT_EQ(held.size(), model.size());
        for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(held[i].Block, model[i]);
        pending.Clear();
        model.clear();
        members.clear();
      }
      // The order the list reports is the order it holds.
      const int order = pending.Order();
      for (std::size_t i = 1; order != 0 && i < model.size(); ++i)
        ASSERT_TRUE(order > 0 ? model[i] > model[i - 1] : model[i] < model[i - 1]) << "order " << order;
    }
    check();
  }
}

}  // namespace
}  // namespace ldb
