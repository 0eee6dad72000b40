// Index changes beyond add and delete: progress while filling, deleting by
// slot, descriptor updates, and the rebuild after a lost index file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/support/files_and_tools.h"

namespace ldb::cursortest {
namespace {

class TIndexChangesTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
  }

  std::unique_ptr<TDataCursor> OpenExclusive() {
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName("T");
    c->Options().Exclusive = true;
    c->Open();
    return c;
  }
};

TEST_F(TIndexChangesTest, AddIndexReportsRisingProgressEndingAtOneHundred) {
  Session->SetProgressSteps(4);
  auto c = OpenExclusive();
  auto rows = MakeRows(200, 5);
  InsertRows(*c, rows);
  std::vector<int> percents;
  c->Callbacks().SetIndexProgressCallback([&](TDataCursor&, int p) { percents.push_back(p); });
  TIndexDescriptor d;
  d.SetName("ByI2");
  d.SetFieldNumber(0, kI);
  c->Maintenance().AddIndex(d);
  EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100}));
}

TEST_F(TIndexChangesTest, DeleteIndexSlotMovesTheLaterSlotsDown) {
  auto c = OpenExclusive();
  auto rows = MakeRows(80, 9);
  InsertRows(*c, rows);
  const int before = c->GetTable()->IndexFile().GetSecondaryIndexCount();
  const std::string next = TableIndexDescriptor(*c, 2).Name();
  c->SetIndexNumber(2);
  c->Maintenance().DeleteIndexSlot(1);
  EXPECT_EQ(c->GetTable()->IndexFile().GetSecondaryIndexCount(), before - 1);
  EXPECT_EQ(TableIndexDescriptor(*c, 1).Name(), next);
  EXPECT_EQ(c->Index().Slot, kPrimarySlot);
  c->SetIndexNumber(1);
  EXPECT_EQ(c->Navigator().RecordCount(), 80);
}

TEST_F(TIndexChangesTest, UpdateIndexDescriptorRenamesTheCurrentIndex) {
  auto c = OpenExclusive();
  c->SetIndexName("ByS");
  std::array<std::uint16_t, kMaxIndexFields> fields{};
  fields[0] = kS;
  c->Maintenance().UpdateIndexDescriptor(c->Index().Slot, "ByText", fields);
  EXPECT_EQ(TCursorTestAccess::IndexName(*c), "ByText");
  c->SetIndexName("ByI");
  c->SetIndexName("ByText");
  EXPECT_EQ(TCursorTestAccess::IndexName(*c), "ByText");
}

TEST_F(TIndexChangesTest, ALostIndexFileIsRebuiltFromTheRecords) {
  std::vector<std::int32_t> live;
  {
    auto c = OpenCursor("T");
    auto rows = MakeRows(150, 13);
    const auto numbers = InsertRows(*c, rows);
    std::vector<std::int32_t> gone;
    for (std::size_t k = 0; k < numbers.size(); ++k)
      if (k % 5 == 2) gone.push_back(numbers[k]);
      else live.push_back(rows[k].Id);
    DeleteRecords(*c, gone);
  }
  std::filesystem::path idx;
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    if (entry.path().extension() == ".IDX" || entry.path().extension() == ".idx") idx = entry.path();
  ASSERT_FALSE(idx.empty());
  std::filesystem::remove(idx);

  auto plain = std::make_unique<TDataCursor>(*Directory);
  plain->SetTableName("T");
  EXPECT_NE(CodeOf([&] { plain->Open(); }), LDB_NONE);

  for (bool repair : {true, false}) {
    SCOPED_TRACE(repair);
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName("T");
    c->Options().RepairIndex = repair;
    c->Open();
    EXPECT_TRUE(c->GetTable()->IndexFile().GetInternalPrimaryIndex());
    EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(live.size()));
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    std::vector<std::int32_t> ids;
    c->SetToBegin();
    while (c->GetNextRecord(buffer.data()) == LDB_NONE && ids.size() <= live.size())
      ids.push_back(GetRecordIDOf(buffer.data()));
    EXPECT_EQ(ids, live);
  }
}

// Keys built for a run of records are the keys BuildIndexKey builds for
// each record, cut to the index's key size, every byte of them written: in
// every index of the test table (unique, repeating values, descending,
// without case, a descending field of two), also where the descriptor's
// key size is wider or narrower than the fields' parts; and the record-ID
// keys in both forms.
TEST_F(TIndexChangesTest, KeysBuiltForARunAreEachRecordsKey) {
  for (const int widen : {0, 3, -2}) {
    SCOPED_TRACE(widen);
    TTableDefinition def = TestDefinition();
    for (int slot = 0; slot <= def.SecondaryIndexCount; ++slot)
      def.Indexes[std::size_t(slot)].SetKeySize(std::uint16_t(def.Indexes[std::size_t(slot)].KeySize() + widen));
    const std::string name = "K" + std::to_string(widen + 2);
    CreateTable(name, def);
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName(name);
    c->Options().Exclusive = true;
    c->Open();
    auto rows = MakeRows(300, 41);
    const std::vector<std::int32_t> numbers = AppendRecords(*c, rows);
    const std::size_t size = c->Layout().RecordSize;
    std::vector<std::uint8_t> images(numbers.size() * size);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      TRecord* record = nullptr;
      ASSERT_TRUE(TCursorTestAccess::GetRecord(*c, numbers[i], record, false, true));
      std::memcpy(images.data() + i * size, record->GetBuffer(), size);
      TCursorTestAccess::ReleaseRecord(*c, record);
      // Integers NULL too.
      if (i % 9 == 4) c->Fields().SetField(kI, images.data() + i * size, false, false, nullptr);
    }
    const auto expectKeys = [&](const std::vector<std::uint8_t>& keys, std::size_t keySize, auto&& build) {
      // Nothing written past the run.
      EXPECT_EQ(keys.back(), 0xA5);
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        TKeyBuffer key;
        key.fill(0x5A);
        build(images.data() + i * size, key.data());
        ASSERT_EQ(std::memcmp(key.data(), keys.data() + i * keySize, keySize), 0) << "record " << i;
      }
    };
    for (int slot = 0; slot < int(IndexPlans().size()); ++slot) {
      SCOPED_TRACE(IndexPlans()[std::size_t(slot)].Name);
      c->SetIndexNumber(slot);
      const std::size_t keySize = c->Index().KeySize;
      std::vector<std::uint8_t> keys(numbers.size() * keySize + 1, 0xA5);
      ASSERT_EQ(BuildIndexKeyRun(*c, images.data(), size, numbers.size(), keys.data()), numbers.size());
      expectKeys(keys, keySize, [&](const std::uint8_t* image, std::uint8_t* key) {
        ASSERT_TRUE(BuildIndexKey(*c, image, key, image));
      });
    }
    TCursorTestAccess::SetIndexSlot(*c, kDeletedIndexSlot);
    const std::size_t keySize = c->Index().KeySize;
    for (const std::uint8_t mark : {0, 1}) {
      std::vector<std::uint8_t> keys(numbers.size() * keySize + 1, 0xA5);
      c->Index().BuildRecordIDKeyRun(images.data(), size, numbers.size(), keys.data(), mark);
      expectKeys(keys, keySize, [&](const std::uint8_t* image, std::uint8_t* key) {
        c->Index().BuildRecordIDKey(image, key, image);
        key[0] = mark;
      });
    }
  }
}

// A run of deletes in a transaction leaves the table as deleting its
// records one at a time does: the same rows in the order of every index
// (unique, repeating values, descending, without case, a descending field
// of two), SQLite's orders among them, every entry the key of its record,
// and the same records freed, in the same order, on the free list. The run
// comes in file order, against it, and mixed with records named twice and
// records deleted before.
TEST_F(TIndexChangesTest, ARunOfDeletesLeavesTheTableAsDeletingEachRecordInTurn) {
  enum TOrder { kRising, kFalling, kMixed };
  for (const TOrder order : {kRising, kFalling, kMixed}) {
    SCOPED_TRACE(int(order));
    const std::string names[2] = {"R" + std::to_string(int(order)), "S" + std::to_string(int(order))};
    auto rows = MakeRows(500, 31 + std::uint32_t(order));
    std::vector<std::int32_t> numbers;
    for (const std::string& name : names) {
      CreateTable(name);
      auto c = OpenCursor(name);
      std::vector<std::uint8_t> image(c->Layout().RecordSize);
      for (const TRow& row : rows) {
        c->Changes().InitRecordDefaults(image.data());
        FillRecord(*c, image.data(), row);
        c->Changes().AppendRecord(image.data(), false);
      }
      // In ID order, as appended.
      std::vector<std::int32_t> made;
      c->SetIndexNumber(kPrimarySlot);
      c->SetToBegin();
      for (std::size_t k = 0; c->GetNextRecord(image.data()) == LDB_NONE; ++k) {
        made.push_back(GetRecordLinkOf(image.data()));
        rows[k].Id = GetRecordIDOf(image.data());
      }
      ASSERT_EQ(made.size(), rows.size());
      if (!numbers.empty()) ASSERT_EQ(made, numbers);
      numbers = made;
    }
    // Some go before, one by one; the run takes most of the rest of a range.
    std::vector<std::int32_t> before, run;
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      if (k % 23 == 5) before.push_back(numbers[k]);
      if (k >= 60 && k < 440 && k % 5 != 2) run.push_back(numbers[k]);
    }
    if (order == kFalling) std::reverse(run.begin(), run.end());
    if (order == kMixed) {
      for (std::size_t i = 0; i + 7 < run.size(); i += 7) std::swap(run[i], run[i + 7]);
      const std::int32_t twice[2] = {run[10], run[3]};
      run.push_back(twice[0]);
      run.insert(run.begin() + 40, twice[1]);
    }
    for (int t = 0; t < 2; ++t) {
      auto c = OpenCursor(names[t]);
      EXPECT_EQ(c->Changes().DeleteRecords(before), std::int64_t(before.size()));
      c.reset();
      c = OpenCursor(names[t]);
      std::int64_t deleted = 0;
      if (t == 0) {
        Directory->StartTransaction();
        deleted = c->Changes().DeleteRecords(run);
        Directory->CommitTransaction(true, true);
      } else {
        // Outside a transaction each record goes under a flush of its own.
        deleted = c->Changes().DeleteRecords(run);
      }
      std::vector<std::int32_t> expected;
      for (const std::int32_t n : run)
        if (std::find(before.begin(), before.end(), n) == before.end() &&
            std::find(expected.begin(), expected.end(), n) == expected.end())
          expected.push_back(n);
      EXPECT_EQ(deleted, std::int64_t(expected.size()));
      EXPECT_EQ(c->GetTable()->DataFile().GetFreeListHead(), expected.back());
      EXPECT_EQ(changetest::VerifyTable(*c), std::vector<std::string>{});
    }
    TSqlite sql;
    for (std::size_t k = 0; k < numbers.size(); ++k)
      if (std::find(before.begin(), before.end(), numbers[k]) == before.end() &&
          std::find(run.begin(), run.end(), numbers[k]) == run.end())
        sql.Insert(rows[k]);
    auto a = OpenCursor(names[0]);
    auto b = OpenCursor(names[1]);
    for (int slot = 0; slot < int(IndexPlans().size()); ++slot) {
      const TIndexPlan& plan = IndexPlans()[std::size_t(slot)];
      SCOPED_TRACE(plan.Name);
      const std::vector<std::int32_t> ids = changetest::WalkIds(*a, slot);
      EXPECT_EQ(ids, changetest::WalkIds(*b, slot));
      EXPECT_EQ(ids, sql.Ids(std::string("SELECT id FROM t ORDER BY ") + plan.SqlOrder));
    }
    a.reset();
    b.reset();
    // The records and the free list alike; the headers differ in their
    // change counts and times alone.
    std::vector<std::uint8_t> files[2];
    for (int t = 0; t < 2; ++t) files[t] = changetest::DataFileBytesApartFromStamps(Dir.Path(), names[t]);
    ASSERT_FALSE(files[0].empty());
    ASSERT_EQ(files[0].size(), files[1].size());
    EXPECT_TRUE(files[0] == files[1]);
  }
}

// A run of deletes takes its records' words out of the full-text index (a
// table without a memo, whose runs take the run's road): the index keeps
// the words of the rows left, and the table verifies.
TEST_F(TIndexChangesTest, ARunOfDeletesTakesItsRecordsWordsOutOfTheTextIndex) {
  constexpr int kTitle = 2, kTitleSize = 40;
  TTableDefinition def;
  def.Fields = {MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(kTitle, "Title", kFieldString, kTitleSize)};
  TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(5);
  primary.SetUnique(true);
  TIndexDescriptor& text = def.Indexes[kTextIndexSlot];
  text.SetName("Sys Text");
  text.SetKeySize(kTextKeySize);
  text.SetCompression(kcBoth);
  text.SetFieldCount(1);
  text.SetFieldNumber(0, kTitle);
  CreateTable("X", def);
  auto c = OpenCursor("X");
  std::vector<std::uint8_t> image(c->Layout().RecordSize);
  for (int k = 0; k < 300; ++k) {
    c->Changes().InitRecordDefaults(image.data());
    std::uint8_t title[kTitleSize + 1] = {};
    const std::string words = "w" + std::to_string(k) + " v" + std::to_string(k % 5);
    std::memcpy(title, words.data(), words.size());
    c->Fields().SetField(kTitle, image.data(), false, false, title);
    c->Changes().AppendRecord(image.data(), false);
  }
  std::vector<std::int32_t> run;
  std::set<std::int32_t> kept;
  c->SetToBegin();
  for (int k = 0; c->GetNextRecord(image.data()) == LDB_NONE; ++k)
    if (k >= 40 && k < 260 && k % 6 != 0)
      run.push_back(GetRecordLinkOf(image.data()));
    else
      kept.insert(GetRecordIDOf(image.data()));
  Directory->StartTransaction();
  EXPECT_EQ(c->Changes().DeleteRecords(run), std::int64_t(run.size()));
  Directory->CommitTransaction(true, true);
  // The record IDs of the text index's keys, leaf by leaf: two words a row.
  std::map<std::int32_t, int> words;
  TIndexFile& index = c->GetTable()->IndexFile();
  TCursorTestAccess::SetIndexSlot(*c, kTextIndexSlot);
  TPage* page = nullptr;
  for (std::int32_t n = index.RootPageNumber(kTextIndexSlot); n != 0;) {
    ASSERT_TRUE(index.GetPage(*c, n, page));
    if (page->IsLeaf()) break;
    n = page->GetEntryLink(1);
    index.ReleasePage(page);
  }
  while (page) {
    for (int e = 1; e <= page->EntryCount; ++e) ++words[DecodeIntegerKey(page->GetEntryKey(e) + kTextKeyRecordIdOffset)];
    const std::uint32_t next = page->NextPage;
    index.ReleasePage(page);
    page = nullptr;
    if (next != 0) ASSERT_TRUE(index.GetPage(*c, std::int32_t(next), page));
  }
  TCursorTestAccess::SetIndexSlot(*c, kPrimarySlot);
  std::map<std::int32_t, int> expected;
  for (const std::int32_t id : kept) expected[id] = 2;
  EXPECT_EQ(words, expected);
  c.reset();
  TDataCursor check(*Directory);
  check.SetTableName("X");
  check.Options().Exclusive = true;
  EXPECT_TRUE(check.Maintenance().VerifyTable(true, false, false, false, false));
}

}  // namespace
}  // namespace ldb::cursortest
