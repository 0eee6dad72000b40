// NextSet against a bit-by-bit walk: random fills, runs across word edges,
// ones left past the size by SetAll and Invert, and stray starting points.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/services/records_bitmap.h"

namespace ldb {
namespace {

std::vector<std::int32_t> SetRecordsOneByOne(const TRecordsBitmap& bitmap) {
  std::vector<std::int32_t> set;
  for (std::int32_t n = 1; n <= bitmap.Size(); ++n)
    if (bitmap.IsSet(n)) set.push_back(n);
  return set;
}

std::vector<std::int32_t> SetRecordsByNextSet(const TRecordsBitmap& bitmap) {
  std::vector<std::int32_t> set;
  for (std::int32_t n = bitmap.NextSet(0); n != 0; n = bitmap.NextSet(n)) set.push_back(n);
  return set;
}

TEST(RecordsBitmapNextSet, FindsExactlyTheSetRecordsInOrder) {
  std::mt19937 random(3);
  for (std::int32_t size : {1, 31, 32, 33, 63, 64, 65, 100, 1000, 4097}) {
    for (int density : {0, 1, 20, 50, 99, 100}) {
      TRecordsBitmap bitmap;
      bitmap.SetSize(size);
      for (std::int32_t n = 1; n <= size; ++n)
        if (int(random() % 100) < density) bitmap.SetBit(n);
      EXPECT_EQ(SetRecordsByNextSet(bitmap), SetRecordsOneByOne(bitmap)) << size << " " << density;
    }
  }
}

TEST(RecordsBitmapNextSet, IgnoresOnesPastTheSizeAndStrayStarts) {
  for (std::int32_t size : {1, 5, 32, 40, 250}) {
    TRecordsBitmap bitmap;
    bitmap.SetSize(size);
    bitmap.SetAll();  // ones past Size in the last word and the spare capacity
    EXPECT_EQ(SetRecordsByNextSet(bitmap), SetRecordsOneByOne(bitmap)) << size;
    bitmap.Invert();
    bitmap.SetBit(size);
    EXPECT_EQ(SetRecordsByNextSet(bitmap), std::vector<std::int32_t>{size}) << size;
    EXPECT_EQ(bitmap.NextSet(-5), size);
    EXPECT_EQ(bitmap.NextSet(size), 0);
    EXPECT_EQ(bitmap.NextSet(size + 100), 0);
  }
  TRecordsBitmap empty;
  EXPECT_EQ(empty.NextSet(0), 0);
}

}  // namespace
}  // namespace ldb
