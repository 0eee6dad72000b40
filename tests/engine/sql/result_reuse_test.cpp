// A statement's result table held in memory is kept, emptied, once the
// statement ends, and the next result of the same shape takes it: that
// result must stand as a new table would, whatever the last user did to
// the table before letting it go.
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/shared_files.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlResultReuse : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Both("CREATE TABLE t (ID INTEGER, Grp INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
    for (int id = 1; id <= 9; ++id)
      Both("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id % 3) + ", 'n" +
           std::to_string(id % 4) + "')");
  }

  void Both(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }

  TSqliteOracle Oracle;
};

struct TLastUse {
  const char* Name;
  // What the last user does to the result before its statement ends;
  // false when the table it leaves is no longer of the shape it was made
  // with (and so is not taken again).
  bool (*Use)(TDataCursor& result);
};

const TLastUse kLastUses[] = {
    {"reads it", [](TDataCursor& result) {
       CursorRows(result);
       return true;
     }},
    {"adds rows", [](TDataCursor& result) {
       std::vector<std::uint8_t> record(result.Layout().RecordSize, 0);
       for (int i = 0; i < 3; ++i) result.Changes().AppendRecord(record.data(), false);
       return true;
     }},
    {"deletes a row", [](TDataCursor& result) {
       std::vector<std::uint8_t> record(result.Layout().RecordSize, 0);
       result.SetToBegin();
       if (result.GetNextRecord(record.data()) == 0) result.Changes().DeleteRecord(record.data(), false);
       return true;
     }},
    {"adds an index", [](TDataCursor& result) {
       TIndexDescriptor index;
       index.SetName("ByCount");
       index.SetFieldNumber(0, 2);
       result.Maintenance().AddIndex(index);
       return false;
     }},
};

struct TShape {
  const char* Ours;
  const char* Theirs;  // null: the same text
};

// An ordinary result, and rowless ones (answered before any table is read).
const TShape kShapes[] = {
    {"SELECT Grp, COUNT(*) AS N, MAX(ID) AS Top FROM t GROUP BY Grp ORDER BY Grp", nullptr},
    {"SELECT COUNT(*) AS N, MAX(ID) AS Top FROM t WHERE 1 = 2", nullptr},
    {"SELECT ID, Name FROM t ORDER BY Name TOP 0", "SELECT ID, Name FROM t ORDER BY Name LIMIT 0"},
};

TEST_F(SqlResultReuse, TheNextResultOfTheShapeStandsAsANewOne) {
  for (const TShape& shape : kShapes) {
    const TRows expected = Oracle.Rows(shape.Theirs ? shape.Theirs : shape.Ours);
    for (const TLastUse& use : kLastUses) {
      SCOPED_TRACE(std::string(shape.Ours) + ": the last user " + use.Name);
      // A first result of the shape, and the table it leaves.
      std::string left;
      std::vector<std::string> columns;
      bool sameShape = false;
      {
        TQueryStatement& s = NewStatement();
        s.Prepare(shape.Ours);
        TDataCursor& result = *s.Execute();
        left = result.Layout().TableName;
        columns = ResultColumns(result);
        sameShape = use.Use(result);
        Statements.pop_back();
      }
      TQueryStatement& s = NewStatement();
      s.Prepare(shape.Ours);
      TDataCursor& result = *s.Execute();
      EXPECT_EQ(result.Layout().TableName == left, sameShape) << "a table of the shape is taken again, no other";
      EXPECT_EQ(CursorRows(result), expected);
      EXPECT_EQ(result.Navigator().RecordCount(), std::int32_t(expected.size()));
      EXPECT_EQ(result.GetTable()->IndexFile().GetSecondaryIndexCount(), 0);
      EXPECT_EQ(ResultColumns(result), columns);
      // Rows appended now are this result's alone, and go with it.
      std::vector<std::uint8_t> record(result.Layout().RecordSize, 0);
      result.Changes().AppendRecord(record.data(), false);
      EXPECT_EQ(result.Navigator().RecordCount(), std::int32_t(expected.size()) + 1);
      Statements.pop_back();
    }
  }
}

// A result of another shape never takes the table: its columns are its own.
TEST_F(SqlResultReuse, AnotherShapeGetsATableOfItsOwn) {
  const TRows groups = Query("SELECT Grp, COUNT(*) FROM t GROUP BY Grp");
  EXPECT_EQ(groups, Oracle.Rows("SELECT Grp, COUNT(*) FROM t GROUP BY Grp"));
  for (const char* sql : {"SELECT Name, COUNT(*) FROM t GROUP BY Name", "SELECT Grp, COUNT(*), MIN(ID) FROM t GROUP BY Grp",
                          "SELECT Grp AS G, COUNT(*) FROM t GROUP BY Grp"}) {
    EXPECT_EQ(Query(sql), Oracle.Rows(sql)) << sql;
  }
  EXPECT_EQ(Query("SELECT Grp, COUNT(*) FROM t GROUP BY Grp"), groups);
}

// An emptied held file keeps the room it took: a large result is not kept,
// so that the results of other shapes after it are still held in memory,
// never written to the private folder.
TEST_F(SqlResultReuse, ALargeResultLeavesItsRoomToTheNext) {
  struct TRestore {
    std::int64_t Held = HeldTemporaryBytes();
    ~TRestore() { SetHeldTemporaryBytes(Held); }
  } restore;
  SetHeldTemporaryBytes(64 * 1024);
  const std::set<std::string> before = FolderFiles(Dir.Path());
  for (const char* sql : {"SELECT a.ID, a.Name, b.Name, c.Name FROM t a, t b, t c",
                          "SELECT a.Name, b.ID, b.Name, c.Name FROM t a, t b, t c",
                          "SELECT a.Name, b.Name, c.ID, c.Name FROM t a, t b, t c"}) {
    TQueryStatement& s = NewStatement();
    s.Prepare(sql);
    TDataCursor& result = *s.Execute();
    EXPECT_EQ(result.Navigator().RecordCount(), 729) << sql;
    EXPECT_EQ(FolderFiles(Dir.Path()), before) << sql << ": held in memory";
    Statements.pop_back();
  }
}

}  // namespace
}  // namespace ldb::sqltest
