// Key ranges deleted from a table with memos and a locale-ordered index
// holding duplicates and NULLs, and the freed records and BLOB blocks taken
// again by new rows and new memo values: after every round the rows (memos
// included) are the ones SQLite leaves, and the table verifies.
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class TRangeDeleteTest : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE t (ID INTEGER, Name VARCHAR(20), Grp INTEGER, Note MEMO, PRIMARY KEY (ID) "
        "LANGUAGE 'English (USA)')");
    Run("CREATE INDEX ByName ON t (Name)");
    Run("CREATE INDEX ByGrp ON t (Grp)");
    Lite.Exec("CREATE TABLE t (ID INTEGER PRIMARY KEY, Name TEXT, Grp INTEGER, Note TEXT)");
    Insert(1, kRows, "first");
  }

  // A memo of one block or of several, depending on the row and the round.
  static std::string Note(int id, const std::string& round) {
    std::string note = round + " note " + std::to_string(id) + ":";
    const std::size_t length = 20 + std::size_t(id * 37 % 1500);
    while (note.size() < length) note += " w" + std::to_string(note.size() * 7 % 1000);
    return note;
  }

  // Rows first..last, names repeating every 40 rows (lower case: the
  // locale's order and SQLite's agree on them), every 13th group NULL.
  void Insert(int first, int last, const std::string& round) {
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    for (int id = first; id <= last; ++id) {
      char name[16];
      std::snprintf(name, sizeof name, "n%02d", id % 40);
      const std::string grp = id % 13 == 0 ? "NULL" : std::to_string(id % 7);
      const std::string values =
          std::to_string(id) + ", '" + name + "', " + grp + ", '" + Note(id, round) + "')";
      Run("INSERT INTO t (ID, Name, Grp, Note) VALUES (" + values);
      Lite.Exec("INSERT INTO t VALUES (" + values);
    }
    Run("COMMIT");
    Lite.Exec("COMMIT");
  }

  void Both(const std::string& sql) {
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    Run(sql);
    Lite.Exec(sql);
    Run("COMMIT");
    Lite.Exec("COMMIT");
  }

  void ExpectSameRowsAndSoundTable() {
    for (const std::string& sql : {std::string("SELECT ID, Name, Grp, Note FROM t ORDER BY ID"),
                                   std::string("SELECT Name, ID FROM t WHERE Name >= 'n10' AND Name < 'n20' ORDER BY Name, ID"),
                                   std::string("SELECT ID FROM t WHERE Grp IS NULL ORDER BY ID")})
      EXPECT_EQ(Query(sql), Lite.Rows(sql)) << sql;
    TDataCursor check(*Directory);
    check.SetTableName("t");
    check.Options().Exclusive = true;
    EXPECT_TRUE(check.Maintenance().VerifyTable(true, false, false, false, false));
  }

  static constexpr int kRows = 1200;
  TSqliteOracle Lite;
};

TEST_F(TRangeDeleteTest, DeletedKeyRangesAndTheRowsAndMemosThatTakeTheirPlaceAreLeftAsSqliteLeavesThem) {
  struct TRound {
    const char* Name;
    std::string Delete;
    int RefillFirst, RefillLast;  // rows put back afterwards with new memos
  };
  const TRound rounds[] = {
      {"primary key range", "DELETE FROM t WHERE ID >= 200 AND ID < 700", 200, 699},
      // The same range again: its records and blocks came off the free lists.
      {"the same range again", "DELETE FROM t WHERE ID >= 200 AND ID < 700", 200, 699},
      {"duplicates of a locale-ordered index", "DELETE FROM t WHERE Name >= 'n05' AND Name < 'n12'", 0, -1},
      {"rows with NULL keys", "DELETE FROM t WHERE Grp IS NULL", 0, -1},
      {"a range over the rows put back", "DELETE FROM t WHERE ID > 450 AND ID <= 1100", 1201, 1700},
      {"everything", "DELETE FROM t", 1, 300},
  };
  for (const TRound& round : rounds) {
    SCOPED_TRACE(round.Name);
    Both(round.Delete);
    ExpectSameRowsAndSoundTable();
    if (round.RefillFirst > round.RefillLast) continue;
    Insert(round.RefillFirst, round.RefillLast, round.Name);
    ExpectSameRowsAndSoundTable();
    // New values written over memos stored in reused blocks.
    Both("UPDATE t SET Note = 'over ' || Name WHERE Grp = 3");
    ExpectSameRowsAndSoundTable();
  }
}

}  // namespace
}  // namespace ldb::sqltest
