// A canned result filled a block of rows at a time reads like one filled row
// by row: the same rows as SQLite, forwards and backwards, by record number
// and by bookmark, with the right count, over results larger than one block
// and across executions of the same statement.
#include <random>

#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class CannedBlocks : public TSqlFixture {
 protected:
  static constexpr int kRows = 1800;  // about 400 KB of result: more than one block
  void SetUp() override {
    TSqlFixture::SetUp();
    const char* create = "CREATE TABLE w (ID INTEGER, K INTEGER, T VARCHAR(200), PRIMARY KEY (ID))";
    Run(create);
    Oracle.Exec(create);
    std::mt19937 random(1216);
    for (int id = 1; id <= kRows; ++id) {
      const std::string text(static_cast<std::size_t>(150 + random() % 50), static_cast<char>('a' + random() % 26));
      const std::string sql = "INSERT INTO w VALUES (" + std::to_string(id) + ", " + std::to_string(random() % 7) +
                              ", '" + text + "')";
      Run(sql);
      Oracle.Exec(sql);
    }
  }
  TSqliteOracle Oracle;
};

TEST_F(CannedBlocks, ReadsLikeRowByRow) {
  struct TCase {
    const char* Engine;
    const char* Oracle;
  };
  const TCase cases[] = {
      {"SELECT T, ID FROM w", "SELECT T, ID FROM w ORDER BY ID"},
      {"SELECT ID, T FROM w WHERE K = 3", "SELECT ID, T FROM w WHERE K = 3 ORDER BY ID"},
      {"SELECT ID, T FROM w WHERE K <> 3", "SELECT ID, T FROM w WHERE K <> 3 ORDER BY ID"},
      {"SELECT ID FROM w WHERE K > 100", "SELECT ID FROM w WHERE K > 100"},
      {"SELECT ID, K, T FROM w TOP 1500", "SELECT ID, K, T FROM w ORDER BY ID LIMIT 1500"},
      {"SELECT T, ID INTO MEMORY FROM w", "SELECT T, ID FROM w ORDER BY ID"},
      {"SELECT T, ID INTO MEMORY FROM w ORDER BY T, ID", "SELECT T, ID FROM w ORDER BY T, ID"},
      {"SELECT ID, T INTO Answer1 FROM w WHERE K < 5", "SELECT ID, T FROM w WHERE K < 5 ORDER BY ID"},
  };
  for (const TCase& c : cases) {
    const TRows theirs = Oracle.Rows(c.Oracle);
    TQueryStatement& s = NewStatement();
    s.Prepare(c.Engine);
    for (int execution = 0; execution < 2; ++execution) {
      TDataCursor& cursor = *s.Execute();
      // The next execution gathers the keys of only the first few hundred
      // rows; the rest go into the built tree one by one.
      cursor.Maintenance().BulkKeyMemory = 4096;
      ASSERT_FALSE(s.LiveResult) << c.Engine;
      EXPECT_EQ(cursor.Navigator().RecordCount(), std::ssize(theirs)) << c.Engine;
      const TRows forward = CursorRows(cursor);
      EXPECT_EQ(forward, theirs) << c.Engine << " (execution " << execution << ")";
      if (forward != theirs) continue;

      // The record-ID index holds every row.
      const int slot = cursor.Index().Slot;
      cursor.SetIndexNumber(kDeletedIndexSlot);
      EXPECT_EQ(CursorRows(cursor), theirs) << c.Engine << " in record-ID order";
      cursor.SetIndexNumber(slot);

      // Backwards, each row with its record number.
      std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
      std::vector<std::uint8_t> other(cursor.Layout().RecordSize, 0);
      std::vector<std::vector<std::uint8_t>> images;
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == 0) images.push_back(record);
      cursor.SetToEnd();
      std::int32_t n = static_cast<std::int32_t>(images.size());
      while (cursor.GetPriorRecord(record.data()) == 0) {
        ASSERT_GT(n, 0) << c.Engine;
        EXPECT_EQ(record, images[static_cast<std::size_t>(n - 1)]) << c.Engine << " row " << n;
        EXPECT_EQ(cursor.Navigator().RecordNumber(), n) << c.Engine;
        --n;
      }
      EXPECT_EQ(n, 0) << c.Engine;

      // By record number and by bookmark, at the edges of the blocks and in between.
      for (const std::int32_t at : {1, 2, 600, 1190, 1191, 1192, 1500, 1799, 1800}) {
        if (at > std::ssize(images)) continue;
        ASSERT_TRUE(cursor.SetToRecordNumber(at)) << c.Engine << " record " << at;
        ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0) << c.Engine;
        EXPECT_EQ(record, images[static_cast<std::size_t>(at - 1)]) << c.Engine << " record " << at;
        const std::vector<std::uint8_t> bookmark = cursor.Navigator().GetBookmark();
        cursor.SetToBegin();
        ASSERT_EQ(cursor.GetNextRecord(other.data()), 0);
        ASSERT_TRUE(cursor.Navigator().SetToBookmark(bookmark.data())) << c.Engine << " bookmark " << at;
        ASSERT_EQ(cursor.GetCurrentRecord(other.data()), 0) << c.Engine;
        EXPECT_EQ(other, images[static_cast<std::size_t>(at - 1)]) << c.Engine << " bookmark " << at;
      }
    }
    Statements.pop_back();
  }
}

// Results larger than the record cache are written in blocks before the
// sort; small ones row by row as before. Both sort to SQLite's rows.
TEST_F(CannedBlocks, SortedResultsOfEverySize) {
  struct TCase {
    std::string Engine;
    std::string Oracle;
  };
  std::vector<TCase> cases;
  for (const char* where : {"", " WHERE ID <= 40", " WHERE ID > 200"}) {
    const std::string w = where;
    cases.push_back({"SELECT T, ID FROM w" + w + " ORDER BY T, ID", "SELECT T, ID FROM w" + w + " ORDER BY T, ID"});
    cases.push_back({"SELECT ID, K FROM w" + w + " ORDER BY K DESC, ID", "SELECT ID, K FROM w" + w + " ORDER BY K DESC, ID"});
    cases.push_back({"SELECT DISTINCT K, T FROM w" + w, "SELECT DISTINCT K, T FROM w" + w + " ORDER BY K, T"});
    cases.push_back({"SELECT K, COUNT(*), MIN(ID), SUM(ID) FROM w" + w + " GROUP BY K",
                     "SELECT K, COUNT(*), MIN(ID), SUM(ID) FROM w" + w + " GROUP BY K ORDER BY K"});
    cases.push_back({"SELECT K, COUNT(ID) FROM w" + w + " GROUP BY K HAVING COUNT(ID) > 5",
                     "SELECT K, COUNT(ID) FROM w" + w + " GROUP BY K HAVING COUNT(ID) > 5 ORDER BY K"});
  }
  cases.push_back({"SELECT ID, T FROM w WHERE K < 3 UNION SELECT ID, T FROM w WHERE K > 4",
                   "SELECT ID, T FROM w WHERE K < 3 UNION SELECT ID, T FROM w WHERE K > 4 ORDER BY ID, T"});
  cases.push_back({"SELECT ID, K FROM w WHERE K < 3 UNION ALL SELECT ID, K FROM w WHERE K > 1",
                   "SELECT * FROM (SELECT ID, K FROM w WHERE K < 3 ORDER BY ID) UNION ALL "
                   "SELECT * FROM (SELECT ID, K FROM w WHERE K > 1 ORDER BY ID)"});
  for (const TCase& c : cases) {
    const TRows theirs = Oracle.Rows(c.Oracle);
    TQueryStatement& s = NewStatement();
    s.Prepare(c.Engine);
    for (int execution = 0; execution < 2; ++execution) {
      TDataCursor& cursor = *s.Execute();
      EXPECT_EQ(cursor.Navigator().RecordCount(), std::ssize(theirs)) << c.Engine;
      EXPECT_EQ(CursorRows(cursor), theirs) << c.Engine << " (execution " << execution << ")";
    }
    Statements.pop_back();
  }
}

}  // namespace
}  // namespace ldb::sqltest
