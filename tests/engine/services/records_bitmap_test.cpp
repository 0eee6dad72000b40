#include "engine/services/records_bitmap.h"

#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <set>
#include <vector>

#include "tests/support/thread_cpu_time.h"

namespace ldb {
namespace {

TRecordsBitmap& WithSize(TRecordsBitmap& bitmap, std::int32_t size) {
  bitmap.SetSize(size);
  return bitmap;
}

TEST(RecordsBitmap, SizeWordsAndCapacity) {
  TRecordsBitmap bitmap;
  EXPECT_EQ(bitmap.Capacity(), 0);
  bitmap.SetSize(100);
  EXPECT_EQ(bitmap.RoundedSize(), 128);
  EXPECT_EQ(bitmap.WordCount(), 4);
  EXPECT_EQ(bitmap.Capacity(), 256);
  bitmap.SetSize(0);
  EXPECT_EQ(bitmap.Capacity(), 0);
  EXPECT_EQ(bitmap.WordCount(), 0);

  TRecordsBitmap fresh;
  fresh.SetSize(33);
  EXPECT_EQ(fresh.WordCount(), 2);

  fresh.SetSize(2049);  // 257 bytes needed: the next 256-byte step
  EXPECT_EQ(fresh.Capacity(), 512);
  fresh.SetSize(40);  // never shrinks except to nothing
  EXPECT_EQ(fresh.Capacity(), 512);
  fresh.SetCapacity(0);  // and then it covers nothing
  EXPECT_EQ(fresh.Size(), 0);
  EXPECT_EQ(fresh.CountSet(), 0);
  EXPECT_FALSE(fresh.IsSet(1));
}

TEST(RecordsBitmap, SetClearTestAndCount) {
  TRecordsBitmap bitmap;
  WithSize(bitmap, 100);
  const std::vector<std::int32_t> records{1, 2, 31, 32, 33, 64, 65, 99, 100};
  for (std::int32_t n : records) bitmap.SetBit(n);
  bitmap.SetBit(0);
  bitmap.SetBit(-7);
  bitmap.SetBit(101);  // past the size: ignored
  EXPECT_FALSE(bitmap.IsSet(0));
  EXPECT_FALSE(bitmap.IsSet(101));
  EXPECT_EQ(bitmap.CountSet(), static_cast<std::int32_t>(records.size()));
  for (std::int32_t n = 1; n <= 100; ++n) {
    const bool expected = std::find(records.begin(), records.end(), n) != records.end();
    EXPECT_EQ(bitmap.IsSet(n), expected) << n;
  }
  // CountSetBefore is the 0-based place of each record within the set.
  for (std::size_t place = 0; place < records.size(); ++place)
    EXPECT_EQ(bitmap.CountSetBefore(records[place]), static_cast<std::int32_t>(place));
  EXPECT_EQ(bitmap.CountSetBefore(101), 9);
  EXPECT_EQ(bitmap.CountSetBefore(1), 0);
  EXPECT_EQ(bitmap.CountSetBefore(-3), 0);

  bitmap.ClearBit(32);
  bitmap.ClearBit(0);
  EXPECT_FALSE(bitmap.IsSet(32));
  EXPECT_EQ(bitmap.CountSet(), 8);
}

TEST(RecordsBitmap, SetAllAndInvertIgnoreBitsPastSize) {
  TRecordsBitmap all;
  WithSize(all, 100).SetAll();
  EXPECT_EQ(all.CountSet(), 100);
  EXPECT_EQ(all.CountSetBefore(1), 0);
  EXPECT_EQ(all.CountSetBefore(101), 100);

  TRecordsBitmap inverted;
  WithSize(inverted, 100).Invert();
  EXPECT_EQ(inverted.CountSet(), 100);
  EXPECT_EQ(inverted.Bits()[3], 0xFFFFFFFFu);  // bits 101..128 too
}

// Growing must not turn the ones that SetAll, Invert or an earlier larger size
// left in the buffer into records that were never set.
TEST(RecordsBitmap, GrowingShowsNoPhantomRecords) {
  struct Case {
    const char* name;
    void (*fill)(TRecordsBitmap&);
  } cases[] = {
      {"SetAll", [](TRecordsBitmap& b) { b.SetAll(); }},
      {"Invert", [](TRecordsBitmap& b) { b.Invert(); }},
      {"OrWith full", [](TRecordsBitmap& b) {
         TRecordsBitmap other;
         other.SetSize(b.Size());
         other.SetAll();
         b.OrWith(other);
       }},
      {"Assign", [](TRecordsBitmap& b) {
         TRecordsBitmap other;
         other.SetSize(b.Size());
         other.SetAll();
         b.Assign(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordsBitmap bitmap;
    bitmap.SetSize(100);
    c.fill(bitmap);
    ASSERT_EQ(bitmap.CountSet(), 100);
    bitmap.SetSize(300);  // within the same 256-byte buffer
    EXPECT_EQ(bitmap.CountSet(), 100);
    EXPECT_FALSE(bitmap.IsSet(101));
    EXPECT_FALSE(bitmap.IsSet(129));
    EXPECT_FALSE(bitmap.IsSet(300));
    bitmap.SetSize(5000);  // into a larger buffer
    EXPECT_EQ(bitmap.CountSet(), 100);
    std::int32_t p = 100, counter = 0;
    EXPECT_FALSE(bitmap.StepForward(p, 1, counter));
    EXPECT_EQ(counter, 0);
  }

  // Shrinking and growing back forgets the records that were cut off.
  TRecordsBitmap bitmap;
  bitmap.SetSize(100);
  bitmap.SetBit(90);
  bitmap.SetSize(50);
  bitmap.SetSize(100);
  EXPECT_FALSE(bitmap.IsSet(90));
}

TEST(RecordsBitmap, StepForwardOverFullBitmap) {
  TRecordsBitmap bitmap;
  WithSize(bitmap, 100).SetAll();
  std::int32_t p = 50, counter = 0;
  EXPECT_FALSE(bitmap.StepForward(p, 1000, counter));
  EXPECT_EQ(p, 100);
  EXPECT_EQ(counter, 50);

  p = 50;
  counter = 0;
  EXPECT_TRUE(bitmap.StepForward(p, 10, counter));
  EXPECT_EQ(p, 60);
  EXPECT_EQ(counter, 10);

  p = 100;
  EXPECT_FALSE(bitmap.StepForward(p, 1, counter));
  EXPECT_EQ(p, 100);
}

TEST(RecordsBitmap, StepBackward) {
  TRecordsBitmap bitmap;
  WithSize(bitmap, 100).SetBit(1);
  std::int32_t p = 1, counter = 7;
  EXPECT_FALSE(bitmap.StepBackward(p, 1, counter));
  EXPECT_EQ(p, 1);
  EXPECT_EQ(counter, 7);

  p = 33;
  EXPECT_TRUE(bitmap.StepBackward(p, 1, counter));
  EXPECT_EQ(p, 1);
  EXPECT_EQ(counter, 6);
}

// Stepping k records from every position must land where a plain scan of the
// set says, for sparse, dense and word-aligned patterns and sizes.
TEST(RecordsBitmap, SteppingAgreesWithAPlainScan) {
  const std::int32_t sizes[] = {1, 31, 32, 33, 64, 100, 200, 257};
  for (std::int32_t size : sizes) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      TRecordsBitmap bitmap;
      bitmap.SetSize(size);
      std::vector<std::int32_t> set;
      for (std::int32_t n = 1; n <= size; ++n) {
        const bool on = pattern == 0   ? true
                        : pattern == 1 ? n % 7 == 0
                        : pattern == 2 ? (n > 40 && n <= 170)
                                       : (n % 32 == 1 || n == size);
        if (on) {
          bitmap.SetBit(n);
          set.push_back(n);
        }
      }
      const auto count = static_cast<std::int32_t>(set.size());
      ASSERT_EQ(bitmap.CountSet(), count);
      for (std::int32_t start = 0; start <= size + 1; start += 3) {
        for (std::int32_t k : {1, 2, 5, 33, 70, 1000}) {
          SCOPED_TRACE(testing::Message() << "size " << size << " pattern " << pattern
                                          << " start " << start << " k " << k);
          const auto after = static_cast<std::int32_t>(
              std::upper_bound(set.begin(), set.end(), start) - set.begin());
          std::int32_t p = std::min(start, size), counter = 0;
          const bool forward = bitmap.StepForward(p, k, counter);
          if (after + k <= count) {
            EXPECT_TRUE(forward);
            EXPECT_EQ(p, set[static_cast<std::size_t>(after + k - 1)]);
            EXPECT_EQ(counter, k);
          } else {
            EXPECT_FALSE(forward);
            EXPECT_EQ(counter, count - after);
          }

          const auto before = static_cast<std::int32_t>(
              std::lower_bound(set.begin(), set.end(), start) - set.begin());
          p = start;
          counter = 0;
          const bool backward = bitmap.StepBackward(p, k, counter);
          if (k <= before) {
            EXPECT_TRUE(backward);
            EXPECT_EQ(p, set[static_cast<std::size_t>(before - k)]);
            EXPECT_EQ(counter, -k);
          } else {
            EXPECT_FALSE(backward);
            EXPECT_EQ(counter, start < 2 ? 0 : -before);
          }
        }
      }
    }
  }
}

// A record's place far into a large sparse bitmap (a filtered table's rows
// sampled by number, as a join's planner does) is found by counting whole
// words, not by testing every record on the way: a hundred such places in
// 2.5 million records take a small fraction of a second
// (tested record by record they took over a second in the sanitizer build).
TEST(RecordsBitmap, FarStepsInASparseBitmapCountWholeWords) {
  constexpr std::int32_t kSize = 2'500'000;
  TRecordsBitmap bitmap;
  bitmap.SetSize(kSize);
  for (std::int32_t n = 5; n <= kSize; n += 11) bitmap.SetBit(n);
  const std::int32_t count = bitmap.CountSet();
  const auto start = lumora_test::ThreadCpuTime();
  for (std::int32_t i = 0; i < 256; ++i) {
    const std::int32_t k = 1 + std::int32_t(std::int64_t(i) * count / 256);
    std::int32_t p = 0, counter = 0;
    ASSERT_TRUE(bitmap.StepForward(p, k, counter));
    ASSERT_EQ(p, 5 + 11 * (k - 1));
    ASSERT_EQ(counter, k);
  }
  std::int32_t p = 0, counter = 0;
  EXPECT_FALSE(bitmap.StepForward(p, count + 1, counter));
  EXPECT_EQ(p, 5 + 11 * (count - 1));
  EXPECT_EQ(counter, count);
  EXPECT_LT(lumora_test::ThreadCpuTime() - start, std::chrono::milliseconds(500));

  // Places in any order, between counts and changes, land where the set says.
  TRecordsBitmap small;
  small.SetSize(1000);
  std::vector<std::int32_t> set;
  for (std::int32_t n = 3; n <= 1000; n += 7) {
    small.SetBit(n);
    set.push_back(n);
  }
  for (const std::int32_t k : {100, 30, 143, 144, 5, 60, 1, 70, 200, 2, 120}) {
    SCOPED_TRACE(k);
    p = 0;
    counter = 0;
    const bool within = k <= std::int32_t(set.size());
    EXPECT_EQ(small.StepForward(p, k, counter), within);
    EXPECT_EQ(p, within ? set[std::size_t(k - 1)] : set.back());
    EXPECT_EQ(counter, within ? k : std::int32_t(set.size()));
    if (k == 60) {
      EXPECT_EQ(small.CountSetBefore(500), std::int32_t(std::lower_bound(set.begin(), set.end(), 500) - set.begin()));
    }
    if (k == 1) {
      // A change before the place of the last step.
      small.ClearBit(set[10]);
      set.erase(set.begin() + 10);
    }
  }
}

// Places asked one after another (as a walk asks them) between changes of
// every kind agree with a plain count of the records set.
TEST(RecordsBitmap, PlacesBetweenChangesAgreeWithAPlainCount) {
  constexpr std::int32_t kSize = 700;
  TRecordsBitmap bitmap, other;
  bitmap.SetSize(kSize);
  other.SetSize(kSize);
  std::vector<bool> plain(kSize + 1, false), otherPlain(kSize + 1, false);
  for (std::int32_t n = 1; n <= kSize; n += 3) {
    other.SetBit(n);
    otherPlain[std::size_t(n)] = true;
  }
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  const auto expectPlaces = [&](std::int32_t from, std::int32_t to, std::int32_t step) {
    for (std::int32_t n = from; step > 0 ? n <= to : n >= to; n += step) {
      std::int32_t count = 0;
      for (std::int32_t m = 1; m < n && m <= bitmap.Size(); ++m) count += plain[std::size_t(m)] ? 1 : 0;
      ASSERT_EQ(bitmap.CountSetBefore(n), count) << "record " << n;
    }
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::int32_t at = 1 + std::int32_t(next(kSize));
    switch (next(9)) {
      case 0: case 1: case 2:  // single bits, before and after the last place asked
        for (int i = 0; i < 20; ++i) {
          const std::int32_t n = 1 + std::int32_t(next(kSize));
          const bool on = next(2) == 0;
          on ? bitmap.SetBit(n) : bitmap.ClearBit(n);
          plain[std::size_t(n)] = on;
        }
        break;
      case 3:
        bitmap.OrWith(other);
        for (std::size_t n = 1; n <= kSize; ++n) plain[n] = plain[n] || otherPlain[n];
        break;
      case 4:
        bitmap.AndWith(other);
        for (std::size_t n = 1; n <= kSize; ++n) plain[n] = plain[n] && otherPlain[n];
        break;
      case 5:
        bitmap.Invert();
        for (std::size_t n = 1; n <= kSize; ++n) plain[n] = !plain[n];
        break;
      case 6: {  // shrunk and grown back: the records past the cut come back clear
        const std::int32_t cut = 1 + std::int32_t(next(kSize));
        bitmap.SetSize(cut);
        bitmap.SetSize(kSize);
        for (std::size_t n = std::size_t(cut) + 1; n <= kSize; ++n) plain[n] = false;
        break;
      }
      case 7: {  // taken from a bitmap of the same size that differs in a few records
        TRecordsBitmap source;
        source.Assign(bitmap);
        for (int i = 0; i < 3; ++i) {
          const std::int32_t n = 1 + std::int32_t(next(kSize));
          plain[std::size_t(n)] = !plain[std::size_t(n)];
          plain[std::size_t(n)] ? source.SetBit(n) : source.ClearBit(n);
        }
        bitmap.Assign(source);
        break;
      }
      default:
        if (next(2) == 0) {
          bitmap.SetAll();
        } else {
          bitmap.ClearAll();
        }
        for (std::size_t n = 1; n <= kSize; ++n) plain[n] = bitmap.IsSet(std::int32_t(n));
        break;
    }
    // Far jumps, back from a place and forward from it, which leaves the
    // last place asked inside the bitmap for the next changes to pass.
    expectPlaces(kSize + 1, 1, -349);
    expectPlaces(at, std::max(1, at - 90), -5);
    expectPlaces(at, std::min(kSize + 2, at + 90), 7);
  }
}

// A scan writes a word's verdicts at once: the place of a record asked
// before must not be answered from the count kept across the change.
TEST(RecordsBitmap, KeepInWordClearsOnlyItsWordAndCountsAfresh) {
  TRecordsBitmap bitmap;
  bitmap.SetSize(70);  // three words, the last holding records 65..70
  bitmap.SetAll();
  ASSERT_EQ(bitmap.CountSetBefore(71), 70);
  bitmap.KeepInWord(1, ~((1u << 0) | (1u << 31)));  // records 33 and 64 fail
  bitmap.KeepInWord(2, ~(1u << 5));                // record 70
  bitmap.KeepInWord(3, 0);                         // past the last word: nothing
  bitmap.KeepInWord(-1, 0);
  EXPECT_EQ(bitmap.CountSetBefore(71), 67);
  EXPECT_EQ(bitmap.CountSet(), 67);
  for (std::int32_t n = 1; n <= 70; ++n) EXPECT_EQ(bitmap.IsSet(n), n != 33 && n != 64 && n != 70) << n;
  EXPECT_EQ(bitmap.NextSet(32), 34);
  EXPECT_EQ(bitmap.NextSet(69), 0);
}

TEST(RecordsBitmap, SetOperationsAndAssign) {
  TRecordsBitmap a, b;
  WithSize(a, 70);
  WithSize(b, 70);
  for (std::int32_t n : {1, 5, 40, 70}) a.SetBit(n);
  for (std::int32_t n : {5, 40, 41, 69}) b.SetBit(n);

  TRecordsBitmap both;
  both.Assign(a);
  EXPECT_EQ(both.Size(), 70);
  EXPECT_EQ(both.CountSet(), 4);
  both.AndWith(b);
  EXPECT_EQ(both.CountSet(), 2);
  EXPECT_TRUE(both.IsSet(5));
  EXPECT_TRUE(both.IsSet(40));

  TRecordsBitmap either;
  either.Assign(a);
  either.OrWith(b);
  EXPECT_EQ(either.CountSet(), 6);

  either.Invert();
  EXPECT_EQ(either.CountSet(), 64);
  either.ClearAll();
  EXPECT_EQ(either.CountSet(), 0);

  // A shorter operand counts as zeros rather than being read past its end.
  TRecordsBitmap shortOne;
  WithSize(shortOne, 10).SetAll();
  TRecordsBitmap longOne;
  WithSize(longOne, 3000).SetAll();
  longOne.AndWith(shortOne);
  EXPECT_EQ(longOne.CountSet(), 2048);  // 256 bytes of ones survive
  longOne.ClearAll();
  longOne.OrWith(shortOne);
  EXPECT_EQ(longOne.CountSet(), 2048);
}

TEST(RecordsBitmap, PoolReusesUpToSixtyFourClearedBitmaps) {
  CreateRecordsBitmapPool();
  std::vector<TRecordsBitmapPtr> taken;
  std::set<const TRecordsBitmap*> made;
  for (int i = 0; i < 65; ++i) {
    taken.push_back(AcquireRecordsBitmap());
    made.insert(taken.back().get());
    taken.back()->SetSize(100);
    taken.back()->SetAll();
  }
  for (TRecordsBitmapPtr& bitmap : taken) {
    ReleaseRecordsBitmap(bitmap);
    EXPECT_EQ(bitmap, nullptr);
  }
  EXPECT_EQ(PooledRecordsBitmapCount(), 64u);  // the 65th was freed

  TRecordsBitmapPtr empty;
  ReleaseRecordsBitmap(empty);
  EXPECT_EQ(PooledRecordsBitmapCount(), 64u);

  TRecordsBitmapPtr reused = AcquireRecordsBitmap();
  EXPECT_TRUE(made.count(reused.get()));
  EXPECT_EQ(reused->Size(), 100);  // keeps its size, but all bits clear
  EXPECT_EQ(reused->CountSet(), 0);
  EXPECT_EQ(reused->Bits()[3], 0u);
  EXPECT_EQ(PooledRecordsBitmapCount(), 63u);
  ReleaseRecordsBitmap(reused);

  // A restarted engine gets a fresh, empty pool; without one, bitmaps are
  // simply made and freed.
  FreeRecordsBitmapPool();
  EXPECT_FALSE(RecordsBitmapPoolExists());
  TRecordsBitmapPtr loose = AcquireRecordsBitmap();
  ASSERT_NE(loose, nullptr);
  ReleaseRecordsBitmap(loose);
  EXPECT_EQ(loose, nullptr);
  CreateRecordsBitmapPool();
  EXPECT_EQ(PooledRecordsBitmapCount(), 0u);
  FreeRecordsBitmapPool();
}

}  // namespace
}  // namespace ldb
