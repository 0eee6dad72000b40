// The entries of an index from its first, read one at a time from a table
// just opened (its leaves not in the page cache, so packed leaves are read
// from their disk images): for every packing of the keys and every order of
// the test table, the keys and links the page objects hold, in their order.
// A leaf whose keys are out of order, or whose first key falls below the
// last of the leaf before it, is refused with the index corruption error
// however the leaf is packed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_leaf_entries.h"
#include "engine/files/index_file.h"
#include "tests/engine/cursor/cursor_test_support.h"

namespace ldb::cursortest {
namespace {

using TEntries = std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>>;

constexpr int kModes[] = {kcNone, kcLeading, kcTrailing, kcBoth};
constexpr int kByS = 2;

class TLeafEntriesTest : public TCursorFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    TTableDefinition def = TestDefinition();
    for (int slot = 1; slot <= def.SecondaryIndexCount; ++slot) def.Indexes[slot].SetCompression(std::uint8_t(GetParam()));
    CreateTable("T", def);
    auto writer = OpenCursor("T");
    std::vector<TRow> rows = MakeRows(900, 41);
    InsertRows(*writer, rows);
    writer->Close();
    Directory->CloseIdleTables();
  }

  // Every entry of the cursor's index as the walk reads it.
  static TEntries Read(TDataCursor& c) {
    TEntries out;
    TLeafEntries entries(c);
    const int k = c.Index().KeySize;
    for (bool more = entries.First(); more; more = entries.Next())
      out.emplace_back(std::vector<std::uint8_t>(entries.Key(), entries.Key() + k), entries.Link());
    return out;
  }

  // What Each gives of every entry: its key's bytes from `from` on, up to
  // `stop` entries.
  static std::vector<std::vector<std::uint8_t>> ReadEach(TDataCursor& c, int from, int width,
                                                         std::size_t stop = SIZE_MAX) {
    std::vector<std::vector<std::uint8_t>> out;
    TLeafEntries entries(c);
    const bool walked = entries.Each(from, width, [&](const std::uint8_t* bytes) {
      out.emplace_back(bytes, bytes + width);
      return out.size() < stop;
    });
    EXPECT_TRUE(walked);
    return out;
  }

  // The same through page objects, leaf after leaf; the leaves' numbers.
  static TEntries ReadPages(TDataCursor& c, std::vector<std::int32_t>* leaves = nullptr) {
    TEntries out;
    TPage leaf;
    int entry = 0;
    std::int64_t recordNo = 0;
    c.IndexWalk().DescendToEdge(false, leaf, entry, recordNo);
    const int k = c.Index().KeySize;
    for (bool more = entry != 0; more; more = c.IndexWalk().NextLeafPage(leaf, entry)) {
      if (leaves) leaves->push_back(std::int32_t(leaf.PageNumber));
      for (int e = 1; e <= leaf.EntryCount; ++e)
        out.emplace_back(std::vector<std::uint8_t>(leaf.GetEntryKey(e), leaf.GetEntryKey(e) + k), leaf.GetEntryLink(e));
    }
    return out;
  }

  void PageIO(std::int32_t n, std::uint8_t* image, bool write) {
    const int fd = ::open(Dir.File("T.IDX").c_str(), write ? O_WRONLY : O_RDONLY);
    ASSERT_GE(fd, 0);
    const off_t at = off_t(n) * kIndexPageSize;
    EXPECT_EQ(write ? ::pwrite(fd, image, kIndexPageSize, at) : ::pread(fd, image, kIndexPageSize, at), kIndexPageSize);
    ::close(fd);
  }
};

TEST_P(TLeafEntriesTest, GiveWhatThePagesHoldInEveryOrder) {
  for (std::size_t slot = 0; slot < IndexPlans().size(); ++slot) {
    SCOPED_TRACE(IndexPlans()[slot].Name);
    TEntries walked, paged;
    {
      auto c = OpenCursor("T");
      c->SetIndexNumber(int(slot));
      walked = Read(*c);
      paged = ReadPages(*c);
    }
    Directory->CloseIdleTables();
    EXPECT_EQ(walked.size(), 900u);
    EXPECT_EQ(walked, paged);
    // Each, for slices of the key: its end, its start, one byte in the
    // middle; the whole walk and one stopped part way.
    const int k = int(paged.front().first.size());
    const int slices[][2] = {{k - 5, 5}, {0, 3}, {k / 2, 1}, {0, k}};
    for (const auto& slice : slices) {
      SCOPED_TRACE(testing::Message() << "bytes " << slice[0] << " to " << slice[0] + slice[1]);
      std::vector<std::vector<std::uint8_t>> expected;
      for (const auto& entry : paged)
        expected.emplace_back(entry.first.begin() + slice[0], entry.first.begin() + slice[0] + slice[1]);
      for (const std::size_t stop : {std::size_t(SIZE_MAX), std::size_t(1), std::size_t(437)}) {
        std::vector<std::vector<std::uint8_t>> each;
        {
          auto c = OpenCursor("T");
          c->SetIndexNumber(int(slot));
          each = ReadEach(*c, slice[0], slice[1], stop);
        }
        Directory->CloseIdleTables();
        const std::size_t met = std::min(expected.size(), stop);
        EXPECT_EQ(each, decltype(expected)(expected.begin(), expected.begin() + std::ptrdiff_t(met)));
      }
    }
    {
      auto c = OpenCursor("T");
      c->SetIndexNumber(int(slot));
      TLeafEntries entries(*c);
      EXPECT_FALSE(entries.Each(k - 4, 5, [](const std::uint8_t*) { return true; }));
    }
    Directory->CloseIdleTables();
  }
}

// Each reads packed leaves where the index file's read run holds them; a
// walk it stopped and Next takes up goes on from the same leaf though every
// index's leaves were read through the runs in between.
TEST_P(TLeafEntriesTest, NextGoesOnWhereEachStoppedAfterOtherReads) {
  TEntries paged;
  {
    auto c = OpenCursor("T");
    c->SetIndexNumber(kByS);
    paged = ReadPages(*c);
  }
  Directory->CloseIdleTables();
  ASSERT_EQ(paged.size(), 900u);
  const int k = int(paged.front().first.size());
  for (const std::size_t stop : {std::size_t(437), std::size_t(899)}) {
    SCOPED_TRACE(stop);
    TEntries after;
    {
      auto c = OpenCursor("T");
      c->SetIndexNumber(kByS);
      TLeafEntries entries(*c);
      std::size_t seen = 0;
      ASSERT_TRUE(entries.Each(k - 5, 5, [&](const std::uint8_t*) { return ++seen < stop; }));
      ASSERT_EQ(seen, stop);
      after.emplace_back(std::vector<std::uint8_t>(entries.Key(), entries.Key() + k), entries.Link());
      // Every index's leaves, read page after page through the runs.
      for (std::size_t slot = 0; slot < IndexPlans().size(); ++slot) {
        auto other = OpenCursor("T");
        other->SetIndexNumber(int(slot));
        ReadPages(*other);
      }
      while (entries.Next()) after.emplace_back(std::vector<std::uint8_t>(entries.Key(), entries.Key() + k), entries.Link());
    }
    Directory->CloseIdleTables();
    EXPECT_EQ(after, TEntries(paged.begin() + std::ptrdiff_t(stop - 1), paged.end()));
  }
}

TEST_P(TLeafEntriesTest, LeavesOutOfOrderAreRefused) {
  const int mode = GetParam();
  struct TCase {
    const char* Name;
    // Spoils the last leaf's keys (in their order on the page).
    void (*Spoil)(std::vector<std::vector<std::uint8_t>>& keys);
  };
  const TCase cases[] = {
      {"two neighbours swapped", [](std::vector<std::vector<std::uint8_t>>& keys) { std::swap(keys[4], keys[5]); }},
      // Below every key, the leaf before's too, and still first in its own.
      {"first key below the leaf before",
       [](std::vector<std::vector<std::uint8_t>>& keys) { std::fill(keys[0].begin(), keys[0].end(), 0); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::int32_t> leaves;
    TPageIndexInfo info;
    {
      auto cursor = OpenCursor("T");
      cursor->SetIndexNumber(kByS);
      ReadPages(*cursor, &leaves);
      info = cursor->GetTable()->IndexFile().SlotInfo(kByS);
    }
    Directory->CloseIdleTables();
    ASSERT_GE(leaves.size(), 3u);
    ASSERT_EQ(info.Compression, mode);
    // The last leaf, repacked with its keys spoilt and its links kept.
    std::uint8_t image[kIndexPageSize];
    PageIO(leaves.back(), image, false);
    TPage page;
    page.SetupForIndex(info);
    page.LoadFromBuffer(image, false);
    ASSERT_GT(page.EntryCount, 6);
    std::vector<std::vector<std::uint8_t>> keys;
    for (int e = 1; e <= page.EntryCount; ++e)
      keys.emplace_back(page.GetEntryKey(e), page.GetEntryKey(e) + info.KeySize);
    ASSERT_NE(keys[4], keys[5]);
    c.Spoil(keys);
    TPage spoilt;
    spoilt.SetupForIndex(info);
    spoilt.SetKind(pkLeaf);
    for (int e = 1; e <= page.EntryCount; ++e) {
      int p = spoilt.EntryCount;
      spoilt.InsertEntryAt(keys[std::size_t(e - 1)].data(), p);
      spoilt.SetEntryLink(p, page.GetEntryLink(e));
    }
    spoilt.SetPrevPage(page.PrevPage);
    spoilt.SetNextPage(page.NextPage);
    spoilt.SaveToBuffer(image);
    PageIO(leaves.back(), image, true);

    auto cursor = OpenCursor("T");
    cursor->SetIndexNumber(kByS);
    EXPECT_EQ(enginetest::CodeOf([&] { Read(*cursor); }), LDB_INDEXCORRUPT);
    cursor.reset();
    Directory->CloseIdleTables();
    // Each, for the key's last bytes, unpacks no more of a key than it
    // must, and still meets the fall.
    cursor = OpenCursor("T");
    cursor->SetIndexNumber(kByS);
    EXPECT_EQ(enginetest::CodeOf([&] { ReadEach(*cursor, info.KeySize - 5, 5); }), LDB_INDEXCORRUPT);
    cursor.reset();
    Directory->CloseIdleTables();
    // The leaf as it was, for the next case.
    page.SaveToBuffer(image);
    PageIO(leaves.back(), image, true);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPacking, TLeafEntriesTest, ::testing::ValuesIn(kModes));

}  // namespace
}  // namespace ldb::cursortest
