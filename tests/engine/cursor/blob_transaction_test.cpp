// BLOB rewrites of several records inside one transaction: every record keeps
// its own new value after the commit (and after reopening), and a rollback
// brings back every old value.
#include <cstring>

#include "tests/engine/cursor/record_changes_test_support.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::changetest {
namespace {

// Append and RewriteMemo both build their record in Image, so each call overwrites what the one
// before left there. Both work through Cursor, so a test that resets it must open it again before
// calling them.
class TBlobTransactionTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T", ChangeDefinition());
    Cursor = OpenCursor("T");
    // Sized from the open cursor's layout, so this has to follow OpenCursor; the helpers pass
    // Image.data() on without checking its size.
    Image.assign(Cursor->Layout().RecordSize, 0);
  }
  void TearDown() override {
    Cursor.reset();
    TCursorFixture::TearDown();
  }

  // Defaults go in first because FillImage then writes the row over them. The ID is taken from
  // Image only after the append, so the result is the stored record's ID, not the K value of the
  // row.
  std::int32_t Append(const TModelRow& row) {
    Cursor->Changes().InitRecordDefaults(Image.data());
    FillImage(*Cursor, Image.data(), row);
    Cursor->Changes().AppendRecord(Image.data(), false);
    return GetRecordIDOf(Image.data());
  }

  // Rewrites the memo of the record with the ID through an edit.
  void RewriteMemo(std::int32_t id, const std::string& memo) {
    // A failed ASSERT leaves only this helper; the calling test runs on and fails later in its
    // memo checks.
    ASSERT_TRUE(FindById(*Cursor, id));
    ASSERT_EQ(Cursor->GetCurrentRecord(Image.data()), LDB_NONE);
    ASSERT_EQ(Cursor->GetCurrentRecord(Image.data(), true), LDB_NONE);
    // K and S are read back from Image and handed in again, so only the memo differs from the
    // stored row. The braced row is complete before FillImage starts to write to the same buffer.
    FillImage(*Cursor, Image.data(), {GetInt(*Cursor, Image.data(), kFK), GetText(*Cursor, Image.data(), kFS), memo});
    Cursor->Changes().ModifyRecord(Image.data(), true, false);
  }

  // Moves the given cursor to the record and reads from that cursor's own image, so Image stays
  // untouched. A lost record shows up as "<missing>" in the failed comparison.
  std::string MemoOf(TDataCursor& c, std::int32_t id) {
    if (!FindById(c, id)) return "<missing>";
    return ReadMemo(c, TCursorTestAccess::CurrentRecordImage(c));
  }

  // Checks the values twice, through the cursor as it stands and through a new one, with a verify
  // between them. Cursor is replaced here, so no reference to the old one may be kept across the
  // call.
  void ExpectMemos(const std::vector<std::pair<std::int32_t, std::string>>& expected) {
    for (const auto& [id, memo] : expected) EXPECT_EQ(MemoOf(*Cursor, id), memo) << "record " << id;
    EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
    // Without this reset the assignment below would open the new cursor while the old one still
    // existed.
    Cursor.reset();
    Cursor = OpenCursor("T");
    for (const auto& [id, memo] : expected) EXPECT_EQ(MemoOf(*Cursor, id), memo) << "reopened, record " << id;
  }

  // The filler depends on position and i, so rows differ throughout: the first filler letter of
  // "old0:" is 'f', of "old1:" 'g'. The size is a minimum: "old3:" just fills 5, while "added3:"
  // stays at 7.
  static std::string Text(const char* stem, int i, std::size_t size) {
    std::string s = std::string(stem) + std::to_string(i) + ":";
    while (s.size() < size) s += char('a' + (s.size() + std::size_t(i)) % 26);
    return s;
  }

  std::unique_ptr<TDataCursor> Cursor;
  std::vector<std::uint8_t> Image;
};

// Every record by its bookmark, through a statement's cursor (physical
// order) or the table's own, the memo opened on the edit image as a
// statement does (kept open after the post or freed by it) and rewritten.
TEST_F(TBlobTransactionTest, RewritesByBookmarkKeepEveryRecordsValue) {
  int round = 0;
  for (const bool querySource : {true, false}) {
    for (const bool freeOnPost : {false, true}) {
      SCOPED_TRACE(std::string(querySource ? "statement cursor, " : "table cursor, ") +
                   (freeOnPost ? "freed on post" : "kept open"));
      ++round;
      std::vector<std::pair<std::int32_t, std::string>> rows;
      // Rows of earlier rounds stay in the table, so round keeps the K values apart: 10 to 12 in
      // the first round, 40 to 42 in the fourth.
      for (int i = 0; i < 3; ++i) rows.emplace_back(Append({round * 10 + i, "s", "one"}), "one");
      Cursor->Blobs().FreeAllBlobs(true);
      std::unique_ptr<TDataCursor> writer = OpenCursor("T", querySource);
      std::vector<std::vector<std::uint8_t>> bookmarks;
      std::vector<std::uint8_t> image(writer->Layout().RecordSize, 0);
      writer->SetToBegin();
      while (writer->GetNextRecord(image.data()) == LDB_NONE) bookmarks.push_back(writer->Navigator().GetBookmark());
      // Counts the earlier rounds' rows too: the second round finds and rewrites 6 records, though
      // rows holds only its own 3.
      ASSERT_EQ(bookmarks.size(), std::size_t(round * 3));
      Directory->StartTransaction();
      for (const auto& bookmark : bookmarks) {
        ASSERT_TRUE(writer->Navigator().SetToBookmark(bookmark.data()));
        // The buffer serves every record in turn; clearing it keeps the previous record's bytes
        // out of this edit.
        std::memset(image.data(), 0, writer->Layout().RecordSize);
        ASSERT_EQ(writer->GetCurrentRecord(image.data()), LDB_NONE);
        ASSERT_EQ(writer->GetCurrentRecord(image.data(), true), LDB_NONE);
        std::int64_t size = 0;
        ASSERT_EQ(writer->Blobs().OpenBlob(kFMemo, image.data(), size, freeOnPost, false, 2), LDB_NONE);
        ASSERT_EQ(writer->Blobs().TruncateBlob(kFMemo, image.data(), false, 0), LDB_NONE);
        // Built from the record's own ID, so a memo that ends up at another record cannot match.
        const std::string memo = "again " + std::to_string(GetRecordIDOf(image.data()));
        ASSERT_EQ(writer->Blobs().PutBlob(kFMemo, image.data(), false, 0, reinterpret_cast<const std::uint8_t*>(memo.data()),
                                  std::int64_t(memo.size())),
                  LDB_NONE);
        writer->Changes().ModifyRecord(image.data(), true, false);
      }
      Directory->CommitTransaction(true, true);
      writer->Blobs().FreeAllBlobs(true);
      for (auto& row : rows) row.second = "again " + std::to_string(row.first);
      for (const auto& [id, memo] : rows) EXPECT_EQ(MemoOf(*writer, id), memo) << "writer, record " << id;
      // The writer goes first, so the checks below read through a cursor that made none of the
      // changes.
      writer.reset();
      ExpectMemos(rows);
    }
  }
}

// Short values, values of several blocks, and an empty old value.
const std::vector<std::size_t> kSizes = {40, 3000, 9000, 5};

TEST_F(TBlobTransactionTest, ModifiedMemosOfEveryRecordSurviveTheCommit) {
  std::vector<std::pair<std::int32_t, std::string>> rows;
  for (int i = 0; i < int(kSizes.size()); ++i) {
    // The last row starts empty, whatever its entry in kSizes says.
    const std::string old = i == 3 ? std::string() : Text("old", i, kSizes[std::size_t(i)]);
    rows.emplace_back(Append({i + 1, "s", old}), old);
  }
  Directory->StartTransaction();
  for (int i = 0; i < int(rows.size()); ++i) {
    // Sizes shift by one place: 40 becomes 3000, 3000 becomes 9000, 9000 becomes 5, and the empty
    // memo gets 40. One commit thus covers growing, shrinking and filling.
    rows[std::size_t(i)].second = Text("new", i, kSizes[(std::size_t(i) + 1) % kSizes.size()]);
    RewriteMemo(rows[std::size_t(i)].first, rows[std::size_t(i)].second);
  }
  Directory->CommitTransaction(true, true);
  ExpectMemos(rows);
}

TEST_F(TBlobTransactionTest, AppendedMemosOfEveryRecordSurviveTheCommit) {
  std::vector<std::pair<std::int32_t, std::string>> rows;
  rows.emplace_back(Append({100, "s", "before"}), "before");
  Directory->StartTransaction();
  for (int i = 0; i < int(kSizes.size()); ++i) {
    const std::string memo = Text("added", i, kSizes[std::size_t(i)]);
    rows.emplace_back(Append({i + 1, "s", memo}), memo);
  }
  // Rewriting the older row after the appends puts new and changed records into the same commit.
  RewriteMemo(rows.front().first, "changed too");
  rows.front().second = "changed too";
  Directory->CommitTransaction(true, true);
  ExpectMemos(rows);
}

TEST_F(TBlobTransactionTest, RollbackRestoresEveryOldMemo) {
  std::vector<std::pair<std::int32_t, std::string>> rows;
  for (int i = 0; i < int(kSizes.size()); ++i) {
    const std::string old = Text("old", i, kSizes[std::size_t(i)]);
    rows.emplace_back(Append({i + 1, "s", old}), old);
  }
  std::unique_ptr<TDataCursor> reader = OpenCursor("T");
  Directory->StartTransaction();
  for (int i = 0; i < int(rows.size()); ++i) {
    // Sizes shift by two places here, so 40 becomes 9000 and 3000 becomes 5. The new text stays
    // out of rows, which must keep the old values for the checks after the rollback.
    const std::string memo = Text("new", i, kSizes[(std::size_t(i) + 2) % kSizes.size()]);
    RewriteMemo(rows[std::size_t(i)].first, memo);
    // Another cursor of this process sees the change inside the transaction.
    EXPECT_EQ(MemoOf(*reader, rows[std::size_t(i)].first), memo);
  }
  // Left out of rows on purpose: the record count after the rollback must be 4 again.
  Append({50, "s", Text("gone", 0, 4000)});
  Directory->RollbackTransaction();
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), std::int32_t(rows.size()));
  // This cursor read the new memos inside the transaction, so it must not go on showing them now.
  for (const auto& [id, memo] : rows) EXPECT_EQ(MemoOf(*reader, id), memo) << "other cursor, record " << id;
  reader.reset();
  ExpectMemos(rows);
  // The table takes changes again after the rollback.
  RewriteMemo(rows[1].first, "after");
  rows[1].second = "after";
  ExpectMemos(rows);
}

// Emptying a table cuts its files short, which a rollback cannot undo: inside
// a transaction it is refused, and the rollback gives every row back.
TEST_F(TBlobTransactionTest, EmptyingInsideATransactionIsRefusedAndLosesNothing) {
  std::vector<std::pair<std::int32_t, std::string>> rows;
  for (int i = 0; i < 3; ++i) rows.emplace_back(Append({i + 1, "s", Text("keep", i, 3000)}), Text("keep", i, 3000));
  // The shared cursor has to be closed before the table is opened exclusively.
  Cursor.reset();
  auto exclusive = std::make_unique<TDataCursor>(*Directory);
  exclusive->SetTableName("T");
  exclusive->Options().Exclusive = true;
  exclusive->Open();
  Directory->StartTransaction();
  EXPECT_THROW(exclusive->Maintenance().EmptyTable(), ELDBEngineError);
  Directory->RollbackTransaction();
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*exclusive), 3);
  // Outside a transaction it empties as before.
  exclusive->Maintenance().EmptyTable();
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*exclusive), 0);
  // Exclusive use ends here, before the fixture's cursor opens the table again for the appends.
  exclusive.reset();
  Cursor = OpenCursor("T");
  for (const auto& row : rows) Append({row.first + 10, "s", row.second});
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
}

}  // namespace
}  // namespace ldb::changetest
