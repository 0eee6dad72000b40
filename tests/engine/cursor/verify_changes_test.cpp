// Verification and repair of tables written by the record changes
// themselves (appends, modifications and deletes with memos): such a table
// verifies clean, a rebuild keeps every row and memo, and a repair that
// removes a unique-key violator frees its BLOB chain and leaves a table that
// the record-change checks accept.
#include <map>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/verify_test_support.h"
#include "engine/cursor/cursor_text_index.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::changetest {
namespace {

using cursortest::PatchRecord;
using cursortest::TRunLines;

// The fixture keeps a model beside table C: SetUp writes through the record changes and mirrors
// each step in Rows, so a test can run a verification or repair and then compare the table with
// the model.
class TVerifyChangesTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("C", ChangeDefinition());
    auto c = OpenCursor("C");
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    for (int k = 0; k < 40; ++k) {
      // K is distinct for each row while S repeats over five values. Each third row has no memo;
      // the others grow from 97 characters (k = 1) to 3686 (k = 38), so both short and long memos
      // are stored.
      TModelRow row{k, "s" + std::to_string(k % 5), k % 3 ? std::string(std::size_t(97 * k), char('a' + k % 26)) : ""};
      c->Changes().InitRecordDefaults(buffer.data());
      FillImage(*c, buffer.data(), row, !row.Memo.empty());
      c->Changes().AppendRecord(buffer.data(), false);
      DropOpenMemo(*c, buffer.data());
      // The model is keyed by the record ID found in the buffer after the append, not by k.
      Rows[GetRecordIDOf(buffer.data())] = row;
    }
    // The iterator is moved inside the body because erase already returns the next element. The
    // delete is tested first and continues, so an ID that meets both conditions, such as 8 (8 % 4
    // = 0, 8 % 7 = 1), is deleted and not modified.
    for (auto it = Rows.begin(); it != Rows.end();) {
      const std::int32_t id = it->first;
      if (id % 4 == 0) {
        ASSERT_TRUE(FindById(*c, id));
        ASSERT_EQ(c->GetCurrentRecord(buffer.data()), LDB_NONE);
        c->Changes().DeleteRecord(buffer.data(), false);
        it = Rows.erase(it);
        continue;
      }
      if (id % 7 == 1) {
        ASSERT_TRUE(FindById(*c, id));
        ASSERT_EQ(c->GetCurrentRecord(buffer.data()), LDB_NONE);
        ASSERT_EQ(c->GetCurrentRecord(buffer.data(), true), LDB_NONE);
        // The model gets the new memo first, since FillImage builds the new image from it.
        it->second.Memo = "changed " + std::to_string(id);
        FillImage(*c, buffer.data(), it->second);
        c->Changes().ModifyRecord(buffer.data(), true, false);
        DropOpenMemo(*c, buffer.data());
      }
      ++it;
    }
  }

  // Opens a cursor of its own with Exclusive set, so callers let go of their cursors on C first.
  // The result is true only when the run found nothing wrong: a repair that fixes faults still
  // returns false, and the next run shows whether the table is sound.
  bool Run(bool verifyOnly, bool rebuild) {
    TDataCursor cursor(*Directory);
    cursor.SetTableName("C");
    cursor.Options().Exclusive = true;
    // Starting from empty lines keeps an earlier run's findings out of this one's checks.
    Lines = TRunLines{};
    Lines.Attach(cursor);
    const bool result = cursor.Maintenance().VerifyTable(verifyOnly, false, false, false, rebuild);
    // Copied into the fixture because the cursor ends with this method.
    Report = cursor.Maintenance().LastRepairReport();
    return result;
  }

  // Every row and memo as the cursor reads them, and the record-change checks.
  void ExpectRows(const std::map<std::int32_t, TModelRow>& rows) {
    auto c = OpenCursor("C");
    EXPECT_TRUE(VerifyTable(*c).empty()) << ::testing::PrintToString(VerifyTable(*c));
    std::vector<std::int32_t> ids = WalkIds(*c, kSlotId);
    std::vector<std::int32_t> expected;
    // The map yields its IDs in ascending order, as the walk over the record-ID slot should, so
    // the comparison covers order as well as missing or extra rows.
    for (const auto& [id, row] : rows) expected.push_back(id);
    EXPECT_EQ(ids, expected);
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    for (const auto& [id, row] : rows) {
      ASSERT_TRUE(FindById(*c, id));
      ASSERT_EQ(c->GetCurrentRecord(buffer.data()), LDB_NONE);
      EXPECT_EQ(GetInt(*c, buffer.data(), kFK), row.K) << id;
      EXPECT_EQ(ReadMemo(*c, buffer.data()), row.Memo) << id;
    }
  }

  // Expected live rows by record ID, after the deletes and memo changes of SetUp.
  std::map<std::int32_t, TModelRow> Rows;
  TRunLines Lines;
  TRepairReport Report;
};

TEST_F(TVerifyChangesTest, ChangedTableVerifiesCleanAndSurvivesARebuild) {
  EXPECT_TRUE(Run(true, false));
  EXPECT_TRUE(Lines.Findings().empty()) << ::testing::PrintToString(Lines.Log);
  EXPECT_TRUE(Run(false, true));
  EXPECT_TRUE(Lines.Findings().empty()) << ::testing::PrintToString(Lines.Log);
  ExpectRows(Rows);
  EXPECT_TRUE(Run(true, false));
}

TEST_F(TVerifyChangesTest, DroppedViolatorGivesBackItsBlobChain) {
  // Two live records take the K of a third behind the indexes' back.
  const std::int32_t keep = 2, a = 5, b = 17;
  // The IDs are fixed numbers, so the test first makes sure that SetUp left all three records
  // alive.
  ASSERT_TRUE(Rows.count(keep) && Rows.count(a) && Rows.count(b));
  // Without a memo in b there would be no chain for the repair to free.
  ASSERT_FALSE(Rows[b].Memo.empty());
  std::int32_t numberA = 0, numberB = 0;
  {
    // This cursor lives only in the inner block, so that it is gone before Run opens the table
    // exclusively.
    auto c = OpenCursor("C");
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    for (std::int32_t id : {a, b}) {
      ASSERT_TRUE(FindById(*c, id));
      (id == a ? numberA : numberB) = c->Navigator().PhysicalRecordNumber();
    }
    // Patching goes by physical record number, which is why the numbers were looked up by ID
    // beforehand.
    for (std::int32_t n : {numberA, numberB})
      PatchRecord(*c, n, [&](std::uint8_t* image) { SetInt(*c, image, kFK, Rows[keep].K); });
  }
  // The verify-only run reports the duplicates but leaves them, so the repair after it meets the
  // same damage and also returns false.
  EXPECT_FALSE(Run(true, false));
  EXPECT_FALSE(Run(false, false));
  // The record that owned the value stays; the two that took it are dropped, in this order.
  EXPECT_EQ(Report.DroppedRecords, (std::vector<std::int32_t>{numberA, numberB}));
  for (std::int32_t n : {numberA, numberB})
    EXPECT_TRUE(Lines.Has("Error rebuilding index keys for physical record # " + std::to_string(n) +
                          ", error fixed but physical record deleted"));
  EXPECT_TRUE(Run(true, false)) << ::testing::PrintToString(Lines.Log);
  std::map<std::int32_t, TModelRow> left = Rows;
  left.erase(a);
  left.erase(b);
  ExpectRows(left);
  // The freed chain and the freed record serve new rows.
  auto c = OpenCursor("C");
  // The record dropped last is expected at the head of the free list, hence B and not A.
  EXPECT_EQ(c->GetTable()->DataFile().GetFreeRecordNumber(), numberB);
}

// ---- the full-text index ---------------------------------------------------------------

// The change table with a full-text index over S and the memo.
TTableDefinition TextDefinition() {
  TTableDefinition def = ChangeDefinition();
  TIndexDescriptor& text = def.Indexes[kTextIndexSlot];
  text.SetName("Sys Text");
  text.SetKeySize(kTextKeySize);
  text.SetCompression(kcBoth);
  text.SetFieldCount(2);
  text.SetFieldNumber(0, kFS);
  text.SetFieldNumber(1, kFMemo);
  return def;
}

// Table X holds twelve rows whose memos share "apple" and "pear", so a word's record count tells
// whether it was keyed: 12 or none.
class TVerifyTextTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("X", TextDefinition());
    auto c = OpenCursor("X");
    // Stop words of the table's own: "apple" is never keyed.
    TLanguageStringList words;
    words.Add("apple");
    // Set before the first append, so that no row is keyed under other parameters.
    c->TextIndex().SetTextIndexParams(&words, GetDefaultSpaceChars(), GetDefaultIncludeChars());
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    for (int k = 0; k < 12; ++k) {
      // The run of z is one longer in each row, from one letter to twelve, giving each memo a word
      // of its own.
      TModelRow row{k, "w" + std::to_string(k), "apple pear " + std::string(std::size_t(k + 1), 'z') + " the"};
      c->Changes().InitRecordDefaults(buffer.data());
      FillImage(*c, buffer.data(), row);
      c->Changes().AppendRecord(buffer.data(), false);
      DropOpenMemo(*c, buffer.data());
    }
  }

  bool Run(bool verifyOnly, bool rebuild) {
    TDataCursor cursor(*Directory);
    cursor.SetTableName("X");
    cursor.Options().Exclusive = true;
    Lines = TRunLines{};
    Lines.Attach(cursor);
    return cursor.Maintenance().VerifyTable(verifyOnly, false, false, false, rebuild);
  }

  std::vector<std::string> StopWords() {
    // A newly opened cursor takes the list from the table as it stands after the last run.
    auto c = OpenCursor("X");
    std::vector<std::string> words;
    const TLanguageStringList& list = c->TextIndex().GetStopWords();
    for (int i = 0; i < list.Count(); ++i) words.push_back(list[i]);
    return words;
  }

  // The first page of the parameters (data root of the text slot).
  std::int32_t ParamsRoot() {
    // Read straight from the file: the descriptor of the text slot lies kTextIndexSlot descriptors
    // past the start of the array, and its root page is a 32-bit little-endian number.
    const std::vector<char> idx = cursortest::ReadWholeFile(Dir.File("X.IDX"));
    return std::int32_t(LoadLE32(reinterpret_cast<const std::uint8_t*>(idx.data()) + idxhdr::kDescriptors +
                                 kTextIndexSlot * kIndexDescriptorSize + TIndexDescriptor::kDataRootPage));
  }

  TRunLines Lines;
};

TEST_F(TVerifyTextTest, TextKeysVerifyAndARebuildKeepsTheTablesParameters) {
  EXPECT_TRUE(Run(true, false));
  EXPECT_TRUE(Lines.Findings().empty()) << ::testing::PrintToString(Lines.Log);
  EXPECT_TRUE(Run(false, true));
  // Finding just "apple" shows that the rebuild did not fall back to the default list, which has
  // 22 words.
  EXPECT_EQ(StopWords(), std::vector<std::string>{"apple"});
  EXPECT_TRUE(Run(true, false)) << ::testing::PrintToString(Lines.Log);
  auto c = OpenCursor("X");
  TRecordsBitmap bitmap;
  // The bitmap is sized by physical records, not by the number of live rows.
  bitmap.SetSize(TCursorTestAccess::PhysicalRecordCount(*c));
  c->TextIndex().AddTextWordRecords(kFMemo, "pear", bitmap);
  EXPECT_EQ(bitmap.CountSet(), 12);
}

TEST_F(TVerifyTextTest, DamagedParametersAreReplacedByTheDefaults) {
  const std::int32_t root = ParamsRoot();
  // The root is used as a file offset below, so a zero would damage the start of the file instead
  // of the parameters.
  ASSERT_GT(root, 0);
  std::vector<char> idx = cursortest::ReadWholeFile(Dir.File("X.IDX"));
  // Pages are 4096 bytes, so root 3 would start at byte 12288; only the first byte of the page is
  // changed.
  idx[std::size_t(root) * 4096] = 2;  // no longer a raw-data page
  cursortest::WriteWholeFile(Dir.File("X.IDX"), idx);
  EXPECT_FALSE(Run(true, false));
  EXPECT_TRUE(Lines.Has("Invalid or corrupt text indexing parameters in index")) << ::testing::PrintToString(Lines.Log);
  // No rebuild is requested here, yet the repair has to key the text again, because the stop words
  // have changed.
  EXPECT_FALSE(Run(false, false));
  EXPECT_TRUE(Lines.Has("Invalid or corrupt text indexing parameters in index, error fixed"));
  EXPECT_TRUE(Lines.Has("Invalid indexes fixed"));
  EXPECT_TRUE(Run(true, false)) << ::testing::PrintToString(Lines.Log);
  // The table's own single word is gone and the 22 defaults stand in its place.
  EXPECT_EQ(StopWords().size(), 22u);
  // "apple" is no stop word any more: the rebuild keyed it.
  auto c = OpenCursor("X");
  TRecordsBitmap bitmap;
  bitmap.SetSize(TCursorTestAccess::PhysicalRecordCount(*c));
  c->TextIndex().AddTextWordRecords(kFMemo, "apple", bitmap);
  EXPECT_EQ(bitmap.CountSet(), 12);
}

}  // namespace
}  // namespace ldb::changetest
