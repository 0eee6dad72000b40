// Damage on the BLOB side of a table with BLOBs and three indexes: every
// BLOB-file header field and the data header's BLOB fields set to 0, to
// their maximum and out of range; the free list pointed into a live chain,
// into a loop and out of range; block headers of single chains; the .BLB cut.
// For each case: no crash or hang, verification reports it, a repair leaves
// a table that verifies clean with every value the files still hold, and
// later writes touch no other row. A repair that would empty most values
// stops and leaves the files alone; a damaged free list met while storing a
// value refuses the store.
#include <climits>
#include <cstdio>
#include <map>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/verify_test_support.h"

namespace ldb::changetest {
namespace {

using cursortest::ReadWholeFile;
using cursortest::TRunLines;
using cursortest::WriteWholeFile;

constexpr int kRowCount = 40;
constexpr std::int64_t kBlock = 512;

std::int32_t Get32(const std::vector<char>& f, std::int64_t at) {
  return std::int32_t(LoadLE32(reinterpret_cast<const std::uint8_t*>(f.data() + at)));
}
void Put32(std::vector<char>& f, std::int64_t at, std::int32_t v) {
  StoreLE32(reinterpret_cast<std::uint8_t*>(f.data() + at), std::uint32_t(v));
}
void Put16(std::vector<char>& f, std::int64_t at, std::uint16_t v) {
  StoreLE16(reinterpret_cast<std::uint8_t*>(f.data() + at), v);
}

// A block header read from .BLB bytes.
struct TBlockView {
  std::int32_t Previous, Next, Stamp, Total;
  std::uint16_t Used;
};
std::int64_t BlockAt(std::int32_t n) { return 512 + (std::int64_t(n) - 1) * kBlock; }
TBlockView ViewBlock(const std::vector<char>& f, std::int32_t n) {
  const std::int64_t at = BlockAt(n);
  return {Get32(f, at), Get32(f, at + 4), Get32(f, at + 10), Get32(f, at + 14),
          LoadLE16(reinterpret_cast<const std::uint8_t*>(f.data() + at + 8))};
}

std::string MemoFor(int row, int round) {
  // Sizes from one block to several, some empty.
  if (row % 9 == 4) return {};
  const std::size_t size = std::size_t(40 + (row * 137 + round * 311) % 1900);
  std::string s = "r" + std::to_string(row) + "v" + std::to_string(round) + ":";
  while (s.size() < size) s += char('a' + (s.size() * 7 + std::size_t(row)) % 26);
  return s;
}

class TBlobDamageTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T", ChangeDefinition());
    {
      auto c = OpenCursor("T");
      std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
      std::vector<std::int32_t> ids;
      for (int row = 0; row < kRowCount + 6; ++row) {
        c->Changes().InitRecordDefaults(image.data());
        FillImage(*c, image.data(), {1000 + row, "s" + std::to_string(row % 7), MemoFor(row, 0)});
        c->Changes().AppendRecord(image.data(), false);
        ids.push_back(GetRecordIDOf(image.data()));
      }
      // Six rows go, so the free list holds blocks of several chains.
      for (int row = kRowCount; row < kRowCount + 6; ++row) {
        ASSERT_TRUE(FindById(*c, ids[std::size_t(row)]));
        ASSERT_EQ(c->GetCurrentRecord(image.data()), LDB_NONE);
        c->Changes().DeleteRecord(image.data(), false);
      }
      for (int row = 0; row < kRowCount; ++row) Expected[ids[std::size_t(row)]] = {1000 + row, MemoFor(row, 0)};
    }
    Reopen();
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) Pristine[ext] = ReadWholeFile(FileOf(ext));
  }

  std::string FileOf(const char* ext) const { return Dir.Path() + "/T" + ext; }

  // A new session: nothing of the table stays cached between steps.
  void Reopen() {
    Session.reset();
    TCursorFixture::SetUp();
  }

  void Restore() {
    Reopen();
    for (const auto& [ext, bytes] : Pristine) WriteWholeFile(FileOf(ext.c_str()), bytes);
  }

  bool Run(bool verifyOnly) {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName("T");
    cursor->Options().Exclusive = true;
    Lines = TRunLines{};
    Lines.Attach(*cursor);
    return cursor->Maintenance().VerifyTable(verifyOnly, false, false, false, false);
  }

  // Every live row by ID: its K and its memo as read.
  std::map<std::int32_t, std::pair<std::int32_t, std::string>> ReadRows() {
    std::map<std::int32_t, std::pair<std::int32_t, std::string>> rows;
    auto c = OpenCursor("T");
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    c->SetIndexNumber(kSlotId);
    c->SetToBegin();
    while (c->GetNextRecord(buffer.data()) == LDB_NONE)
      rows[GetRecordIDOf(buffer.data())] = {GetInt(*c, buffer.data(), kFK), ReadMemo(*c, buffer.data())};
    return rows;
  }

  // Later writes: every row gets a new memo, three rows come, two go; each
  // row then reads back its own value.
  void WriteAfterRepair(std::map<std::int32_t, std::pair<std::int32_t, std::string>> rows) {
    {
      auto c = OpenCursor("T");
      std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
      int i = 0;
      for (auto& [id, row] : rows) {
        ASSERT_TRUE(FindById(*c, id)) << id;
        ASSERT_EQ(c->GetCurrentRecord(image.data()), LDB_NONE);
        ASSERT_EQ(c->GetCurrentRecord(image.data(), true), LDB_NONE);
        row.second = MemoFor(i++, 1);
        FillImage(*c, image.data(), {row.first, GetText(*c, image.data(), kFS), row.second});
        c->Changes().ModifyRecord(image.data(), true, false);
      }
      for (int k = 0; k < 3; ++k) {
        c->Changes().InitRecordDefaults(image.data());
        const TModelRow row{5000 + k, "n", MemoFor(k + 3, 2)};
        FillImage(*c, image.data(), row);
        c->Changes().AppendRecord(image.data(), false);
        rows[GetRecordIDOf(image.data())] = {row.K, row.Memo};
      }
      for (int k = 0; k < 2; ++k) {
        const std::int32_t id = rows.begin()->first;
        ASSERT_TRUE(FindById(*c, id));
        ASSERT_EQ(c->GetCurrentRecord(image.data()), LDB_NONE);
        c->Changes().DeleteRecord(image.data(), false);
        rows.erase(id);
      }
    }
    Reopen();
    EXPECT_EQ(ReadRows(), rows);
    EXPECT_TRUE(Run(true)) << ::testing::PrintToString(Lines.Findings());
  }

  // A memo store into the first row is refused as BLOB damage, and every
  // row reads back as it was.
  void ExpectMemoStoreRefused(const std::map<std::int32_t, std::pair<std::int32_t, std::string>>& rows) {
    {
      auto c = OpenCursor("T");
      std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
      ASSERT_TRUE(FindById(*c, rows.begin()->first));
      ASSERT_EQ(c->GetCurrentRecord(image.data()), LDB_NONE);
      ASSERT_EQ(c->GetCurrentRecord(image.data(), true), LDB_NONE);
      FillImage(*c, image.data(), {rows.begin()->second.first, "x", std::string(1500, 'q')});
      try {
        c->Changes().ModifyRecord(image.data(), true, false);
        ADD_FAILURE() << "the store went through";
      } catch (const ELDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode, LDB_MEMOCORRUPT);
      }
      DropOpenMemo(*c, image.data());
    }
    Reopen();
    EXPECT_EQ(ReadRows(), rows);
  }

  std::map<std::int32_t, std::pair<std::int32_t, std::string>> Expected;
  std::map<std::string, std::vector<char>> Pristine;
  TRunLines Lines;
};

struct TCase {
  std::string Name;
  std::function<void(std::vector<char>& dat, std::vector<char>& blb)> Damage;
  bool Harmful = true;
  // The damage takes bytes of values with it: a row may come back shorter.
  bool MayLoseValues = false;
};

TEST_F(TBlobDamageTest, EveryBlobSideDamageIsReportedAndRepairedKeepingEveryValue) {
  const std::vector<char>& blb = Pristine[".BLB"];
  const std::int32_t blocks = std::int32_t((std::int64_t(blb.size()) - 512) / kBlock);
  const std::int32_t head = Get32(blb, 9);
  ASSERT_GT(blocks, 60);
  ASSERT_NE(head, 0);
  // Blocks by role: first and later blocks of live chains, free blocks.
  std::vector<std::int32_t> free;
  for (std::int32_t n = head; n != 0 && free.size() < 1000; n = ViewBlock(blb, n).Next) free.push_back(n);
  ASSERT_GE(free.size(), 3u);
  std::int32_t liveFirst = 0, liveMiddle = 0, single = 0;
  for (std::int32_t n = 1; n <= blocks; ++n) {
    if (std::find(free.begin(), free.end(), n) != free.end()) continue;
    const TBlockView v = ViewBlock(blb, n);
    if (v.Previous == 0 && v.Next != 0 && !liveFirst) liveFirst = n;
    if (v.Previous != 0 && !liveMiddle) liveMiddle = n;
    if (v.Previous == 0 && v.Next == 0 && v.Total > 0 && !single) single = n;
  }
  ASSERT_TRUE(liveFirst && liveMiddle && single);

  std::vector<TCase> cases;
  const auto header = [&](const char* field, std::int64_t at, std::int32_t value, bool harmful) {
    cases.push_back({std::string("BLOB header ") + field + " = " + std::to_string(value),
                     [=](std::vector<char>&, std::vector<char>& b) { Put32(b, at, value); }, harmful});
  };
  for (std::int32_t v : {0, INT32_MAX, -1}) header("change counter", 0, v, false);
  for (std::int32_t v : {0, INT32_MAX, -1, blocks + 1, blocks + 1000}) header("free head", 9, v, true);
  for (std::int32_t v : {0, INT32_MAX, -1, 1, blocks, blocks + 2, blocks + 1000}) header("next block", 13, v, true);
  for (std::uint8_t v : {std::uint8_t(0), std::uint8_t(4), std::uint8_t(255)}) {
    cases.push_back({"BLOB header version = " + std::to_string(v),
                     [=](std::vector<char>&, std::vector<char>& b) { b[8] = char(v); }, v != 5});
  }
  cases.push_back({"BLOB header modified flag = 255", [](std::vector<char>&, std::vector<char>& b) { b[17] = char(255); },
                   false});
  cases.push_back({"BLOB header reserved bytes set",
                   [](std::vector<char>&, std::vector<char>& b) { std::fill(b.begin() + 18, b.begin() + 512, char(0x5A)); },
                   false});
  // The data header's BLOB fields.
  for (std::uint16_t v : {std::uint16_t(0), std::uint16_t(65535), std::uint16_t(5)})
    cases.push_back({"data header BLOB field count = " + std::to_string(v),
                     [=](std::vector<char>& d, std::vector<char>&) { Put16(d, 25, v); }, true});
  for (std::int32_t v : {1024, 256, INT32_MAX, -1, 17, 65536 + 18})
    cases.push_back({"data header BLOB block size = " + std::to_string(v),
                     [=](std::vector<char>& d, std::vector<char>&) { Put32(d, 4, v); }, true});
  // The free list.
  const auto list = [&](const char* name, std::int64_t at, std::int32_t value) {
    cases.push_back({std::string("free list: ") + name,
                     [=](std::vector<char>&, std::vector<char>& b) { Put32(b, at, value); }, true});
  };
  list("head names a live first block", 9, liveFirst);
  list("head names a live middle block", 9, liveMiddle);
  list("second free block names a live first block", BlockAt(free[0]) + 4, liveFirst);
  list("last free block names a live middle block", BlockAt(free.back()) + 4, liveMiddle);
  list("a free block names itself", BlockAt(free[1]) + 4, free[1]);
  list("the list loops back to its head", BlockAt(free[2]) + 4, free[0]);
  list("a free block names a block past the end", BlockAt(free[0]) + 4, blocks + 40);
  list("a free block names block -3", BlockAt(free[0]) + 4, -3);
  // Block headers of one single-block value.
  const auto block = [&](const char* name, std::int64_t at, std::int32_t value, bool lose) {
    cases.push_back({std::string("single block: ") + name,
                     [=](std::vector<char>&, std::vector<char>& b) { Put32(b, BlockAt(single) + at, value); }, true,
                     lose});
  };
  cases.push_back({"single block: used bytes = 0",
                   [&](std::vector<char>&, std::vector<char>& b) { Put16(b, BlockAt(single) + 8, 0); }, true});
  block("total length = 0", 14, 0, false);
  block("total length = max", 14, INT32_MAX, false);
  block("next link past the end", 4, blocks + 9, false);
  block("next link names the block itself", 4, single, false);
  cases.push_back({"a middle block's used bytes = 0",
                   [&](std::vector<char>&, std::vector<char>& b) { Put16(b, BlockAt(liveMiddle) + 8, 0); }, true});
  cases.push_back({".BLB cut inside its last block",
                   [](std::vector<char>&, std::vector<char>& b) { b.resize(b.size() - 100); }, true, true});
  cases.push_back({".BLB cut by three blocks",
                   [](std::vector<char>&, std::vector<char>& b) { b.resize(b.size() - 3 * kBlock); }, true, true});

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Restore();
    std::vector<char> dat = Pristine[".DAT"], blob = Pristine[".BLB"];
    c.Damage(dat, blob);
    WriteWholeFile(FileOf(".DAT"), dat);
    WriteWholeFile(FileOf(".BLB"), blob);

    bool reported = false;
    ASSERT_NO_THROW(reported = !Run(true));
    EXPECT_EQ(reported, c.Harmful) << ::testing::PrintToString(Lines.Findings());
    ASSERT_NO_THROW(Run(false)) << ::testing::PrintToString(Lines.Log);
    const std::vector<std::string> repairLog = Lines.Findings();
    EXPECT_TRUE(Run(true)) << "after repair: " << ::testing::PrintToString(Lines.Findings())
                           << "\nrepair: " << ::testing::PrintToString(repairLog);
    std::map<std::int32_t, std::pair<std::int32_t, std::string>> rows;
    ASSERT_NO_THROW(rows = ReadRows());
    if (c.MayLoseValues) {
      // What is left of a value is its beginning; at most a few go.
      ASSERT_EQ(rows.size(), Expected.size());
      int lost = 0;
      for (const auto& [id, row] : rows) {
        const auto& want = Expected.at(id);
        EXPECT_EQ(row.first, want.first);
        EXPECT_EQ(want.second.compare(0, row.second.size(), row.second), 0) << "row " << id;
        if (row.second != want.second) ++lost;
      }
      EXPECT_LE(lost, 3);
    } else {
      EXPECT_EQ(rows, Expected);
    }
    WriteAfterRepair(rows);
  }
}

// The same damage met by a writer, without a repair first: the store is
// refused with the BLOB-file error and no other row's value changes.
TEST_F(TBlobDamageTest, AFreeListIntoALiveChainRefusesTheStore) {
  const std::vector<char>& blb = Pristine[".BLB"];
  const std::int32_t blocks = std::int32_t((std::int64_t(blb.size()) - 512) / kBlock);
  std::vector<std::int32_t> liveBlocks;
  for (std::int32_t n = 1; n <= blocks; ++n)
    if (ViewBlock(blb, n).Stamp != 0) liveBlocks.push_back(n);
  ASSERT_GE(liveBlocks.size(), 4u);
  for (const std::int32_t target : {liveBlocks.front(), liveBlocks[liveBlocks.size() / 2], liveBlocks.back()}) {
    SCOPED_TRACE("free head -> block " + std::to_string(target));
    Restore();
    std::vector<char> blob = blb;
    Put32(blob, 9, target);
    WriteWholeFile(FileOf(".BLB"), blob);
    ExpectMemoStoreRefused(Expected);
  }
}

// A free-list head that names no block closes only the road that follows
// it: the rows, their values and their count read as before, a store or a
// delete of a value is refused with the BLOB error naming repair, and no
// row changes; a repair then mends the head.
TEST_F(TBlobDamageTest, AFreeListHeadNamingNoBlockRefusesOnlyTheStores) {
  const std::vector<char>& blb = Pristine[".BLB"];
  const std::int32_t blocks = std::int32_t((std::int64_t(blb.size()) - 512) / kBlock);
  for (const std::int32_t head : {blocks + 1, blocks + 1000, INT32_MAX, -1, INT32_MIN}) {
    SCOPED_TRACE("free head = " + std::to_string(head));
    Restore();
    std::vector<char> blob = blb;
    Put32(blob, 9, head);
    WriteWholeFile(FileOf(".BLB"), blob);
    std::map<std::int32_t, std::pair<std::int32_t, std::string>> rows;
    ASSERT_NO_THROW(rows = ReadRows());
    EXPECT_EQ(rows, Expected);
    {
      auto c = OpenCursor("T");
      EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(Expected.size()));
      std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
      const auto refused = [&](const char* what, const std::function<void()>& write) {
        try {
          write();
          ADD_FAILURE() << what << " went through";
        } catch (const ELDBEngineError& e) {
          EXPECT_EQ(e.ErrorCode, LDB_MEMOCORRUPT) << what;
          EXPECT_NE(e.ErrorText.find("repair"), std::string::npos) << what << ": " << e.ErrorText;
        }
      };
      // A delete of the row with the longest value: its blocks would go back.
      std::int32_t longest = Expected.begin()->first;
      for (const auto& [id, row] : Expected)
        if (row.second.size() > Expected.at(longest).second.size()) longest = id;
      refused("a delete", [&] {
        ASSERT_TRUE(FindById(*c, longest));
        ASSERT_EQ(c->GetCurrentRecord(image.data()), LDB_NONE);
        c->Changes().DeleteRecord(image.data(), false);
      });
      refused("a new value", [&] {
        ASSERT_TRUE(FindById(*c, Expected.begin()->first));
        ASSERT_EQ(c->GetCurrentRecord(image.data()), LDB_NONE);
        ASSERT_EQ(c->GetCurrentRecord(image.data(), true), LDB_NONE);
        FillImage(*c, image.data(), {Expected.begin()->second.first, "x", std::string(1500, 'q')});
        c->Changes().ModifyRecord(image.data(), true, false);
      });
      DropOpenMemo(*c, image.data());
    }
    Reopen();
    EXPECT_EQ(ReadRows(), Expected);
    EXPECT_FALSE(Run(true));
    ASSERT_NO_THROW(Run(false));
    EXPECT_TRUE(Run(true)) << ::testing::PrintToString(Lines.Findings());
    WriteAfterRepair(Expected);
  }
}

// A stop between writes can leave the data header's last BLOB stamp below a
// stamp a value already carries; a new value could then be given a stamp in
// use. Verification reports it and repair raises the counter to the highest
// stamp in use, so values stored afterwards carry stamps above it.
TEST_F(TBlobDamageTest, RepairRaisesTheLastBlobStampToEveryStampInUse) {
  const std::vector<char>& blb = Pristine[".BLB"];
  std::int32_t highest = 0;
  for (std::int32_t n = 1; 512 + std::int64_t(n) * kBlock <= std::int64_t(blb.size()); ++n)
    highest = std::max(highest, ViewBlock(blb, n).Stamp);
  ASSERT_GT(highest, 10);
  ASSERT_GE(Get32(Pristine[".DAT"], 112), highest);
  for (const std::int32_t counter : {0, highest / 2, highest - 1}) {
    SCOPED_TRACE("last BLOB stamp " + std::to_string(counter));
    Restore();
    std::vector<char> dat = Pristine[".DAT"];
    Put32(dat, 112, counter);
    WriteWholeFile(FileOf(".DAT"), dat);
    EXPECT_FALSE(Run(true));
    ASSERT_NO_THROW(Run(false)) << ::testing::PrintToString(Lines.Log);
    EXPECT_GE(Get32(ReadWholeFile(FileOf(".DAT")), 112), highest);
    EXPECT_TRUE(Run(true)) << ::testing::PrintToString(Lines.Findings());
    EXPECT_EQ(ReadRows(), Expected);
    WriteAfterRepair(Expected);
  }
}

// Freeing a block changes only its next-link: a writer that follows the
// format leaves stamp, previous link, used bytes and length as they were.
// Such blocks are taken again by later stores, verification finds the list
// sound, and a free-list head that is a live value's first block is still
// refused.
TEST_F(TBlobDamageTest, FreedBlocksThatKeepTheirHeaderFieldsAreTakenAgain) {
  Restore();
  const std::vector<char> before = ReadWholeFile(FileOf(".BLB"));
  std::map<std::int32_t, std::pair<std::int32_t, std::string>> rows = Expected;
  {
    auto c = OpenCursor("T");
    std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
    int gone = 0;
    for (auto it = rows.begin(); it != rows.end() && gone < 6;) {
      if (it->second.second.size() < 1000) {
        ++it;
        continue;
      }
      ASSERT_TRUE(FindById(*c, it->first));
      ASSERT_EQ(c->GetCurrentRecord(image.data()), LDB_NONE);
      c->Changes().DeleteRecord(image.data(), false);
      it = rows.erase(it);
      ++gone;
    }
    ASSERT_EQ(gone, 6);
  }
  Reopen();
  std::vector<char> blb = ReadWholeFile(FileOf(".BLB"));
  int kept = 0, firsts = 0;
  for (std::int32_t n = 1; 512 + std::int64_t(n) * kBlock <= std::int64_t(before.size()); ++n) {
    const TBlockView was = ViewBlock(before, n);
    if (ViewBlock(blb, n).Stamp != 0 || was.Stamp == 0) continue;
    const std::int64_t at = BlockAt(n);
    std::copy(before.begin() + at, before.begin() + at + 4, blb.begin() + at);
    std::copy(before.begin() + at + 8, before.begin() + at + 18, blb.begin() + at + 8);
    ++kept;
    if (was.Previous == 0) ++firsts;
  }
  ASSERT_GE(firsts, 6);
  ASSERT_GE(kept, 18);
  WriteWholeFile(FileOf(".BLB"), blb);
  std::map<std::string, std::vector<char>> independent;
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) independent[ext] = ReadWholeFile(FileOf(ext));

  EXPECT_TRUE(Run(true)) << ::testing::PrintToString(Lines.Findings());
  Reopen();
  EXPECT_EQ(ReadRows(), rows);
  // Every row's memo rewritten, rows added and deleted: the freed blocks are
  // all taken again on the way.
  WriteAfterRepair(rows);

  // The same file with its free-list head moved to a live value's first
  // block: the store is refused and no row changes.
  Reopen();
  for (const auto& [ext, bytes] : independent) WriteWholeFile(FileOf(ext.c_str()), bytes);
  blb = independent[".BLB"];
  std::int32_t liveFirst = 0;
  for (std::int32_t n = 1; !liveFirst && 512 + std::int64_t(n) * kBlock <= std::int64_t(blb.size()); ++n) {
    const TBlockView v = ViewBlock(blb, n);
    if (v.Stamp != 0 && v.Previous == 0 && v.Total > 0 && ViewBlock(before, n).Stamp == v.Stamp) {
      bool freed = false;
      for (std::int32_t f = Get32(blb, 9); f != 0 && !freed; f = ViewBlock(blb, f).Next) freed = f == n;
      if (!freed) liveFirst = n;
    }
  }
  ASSERT_NE(liveFirst, 0);
  Put32(blb, 9, liveFirst);
  WriteWholeFile(FileOf(".BLB"), blb);
  ExpectMemoStoreRefused(rows);
}

// A repair that would empty most references (the BLOB file cut to its
// header) stops, says so and leaves every file as it was.
TEST_F(TBlobDamageTest, ARepairThatWouldEmptyMostValuesStopsAndChangesNothing) {
  Restore();
  std::vector<char> blob = Pristine[".BLB"];
  blob.resize(512 + 2 * kBlock);
  WriteWholeFile(FileOf(".BLB"), blob);
  std::map<std::string, std::vector<char>> before;
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) before[ext] = ReadWholeFile(FileOf(ext));
  try {
    Run(false);
    ADD_FAILURE() << "the repair went on";
  } catch (const ELDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode, LDB_MEMOCORRUPT);
  }
  bool said = false;
  for (const std::string& line : Lines.Log) said = said || line.rfind("Repair stopped: ", 0) == 0;
  EXPECT_TRUE(said) << ::testing::PrintToString(Lines.Log);
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) EXPECT_EQ(ReadWholeFile(FileOf(ext)), before[ext]) << ext;
}

}  // namespace
}  // namespace ldb::changetest
