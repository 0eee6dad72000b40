// Memo values rewritten in place of the old ones, alone and together with
// indexed columns, over a table with a locale-ordered primary key and
// indexes holding duplicates and NULLs: after every round the rows (memos
// included) and what each index finds are the ones SQLite gives, and the
// table verifies.
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/sql/sql_exec_support.h"
#include "tests/support/engine_test_support.h"

namespace ldb::sqltest {
namespace {

// Every change goes to the engine under test through Run and to SQLite through Lite, and the two
// are then compared, so no expected rows are written by hand. A statement must therefore mean the
// same in both SQL dialects.
class TMemoUpdateTest : public TSqlFixture {
 protected:
  static constexpr int kRows = 400;

  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE t (ID INTEGER, Name VARCHAR(20), Grp INTEGER, Note MEMO, Extra MEMO, PRIMARY KEY (ID) "
        "LANGUAGE 'English (USA)')");
    Run("CREATE INDEX ByName ON t (Name)");
    Run("CREATE INDEX ByGrp ON t (Grp)");
    Lite.Exec("CREATE TABLE t (ID INTEGER PRIMARY KEY, Name TEXT, Grp INTEGER, Note TEXT, Extra TEXT)");
    Both([&] {
      for (int id = 1; id <= kRows; ++id) {
        char name[16];
        // Thirty names, n00 to n29, over 400 rows give each name 13 or 14 duplicates in ByName.
        std::snprintf(name, sizeof name, "n%02d", id % 30);
        // Multiples of 11 get NULL whatever their remainder by 7: row 77 has a NULL group, row 78
        // has group 1.
        const std::string grp = id % 11 == 0 ? "NULL" : std::to_string(id % 7);
        const std::string values = std::to_string(id) + ", '" + name + "', " + grp + ", '" + Text(id, "first") +
                                   "', '" + Text(id * 3, "extra") + "')";
        Run("INSERT INTO t (ID, Name, Grp, Note, Extra) VALUES (" + values);
        Lite.Exec("INSERT INTO t VALUES (" + values);
      }
    });
  }

  // One block or several, depending on the number.
  static std::string Text(int n, const std::string& round) {
    std::string text = round + " " + std::to_string(n) + ":";
    // The target length runs from 10 to 1309 and wraps: n = 24 gives 1282, n = 25 only 35. Whole
    // words are appended, so the text may overshoot by a few characters. The words depend on their
    // position, so a lost or misplaced stretch changes the value.
    const std::size_t length = 10 + std::size_t(n * 53 % 1300);
    while (text.size() < length) text += " w" + std::to_string(text.size() * 7 % 1000);
    return text;
  }

  // The body must not call Statement or Both again, since SQLite refuses a BEGIN inside an open
  // transaction.
  template <class Body>
  void Both(Body&& body) {
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    body();
    Run("COMMIT");
    Lite.Exec("COMMIT");
  }

  void Statement(const std::string& sql) {
    Both([&] {
      Run(sql);
      Lite.Exec(sql);
    });
  }

  void ExpectSameRowsAndSoundTable() {
    // Name and Grp repeat, so ID breaks ties and makes the row order fully determined for the
    // comparison.
    for (const std::string& sql :
         {std::string("SELECT ID, Name, Grp, Note, Extra FROM t ORDER BY ID"),
          std::string("SELECT Name, ID FROM t WHERE Name >= 'n05' AND Name < 'n20' ORDER BY Name, ID"),
          std::string("SELECT Grp, ID FROM t WHERE Grp >= 2 AND Grp <= 4 ORDER BY Grp, ID"),
          std::string("SELECT ID FROM t WHERE Grp IS NULL ORDER BY ID"), std::string("SELECT ID FROM t WHERE ID = 77")})
      EXPECT_EQ(Query(sql), Lite.Rows(sql)) << sql;
    TDataCursor check(*Directory);
    check.SetTableName("t");
    check.Options().Exclusive = true;
    EXPECT_TRUE(check.Maintenance().VerifyTable(true, false, false, false, false));
  }

  TSqliteOracle Lite;
};

TEST_F(TMemoUpdateTest, MemosRewrittenAloneOrWithKeysLeaveWhatSQLiteLeaves) {
  // The rounds build on each other, so their order matters. Names prefixed with 'm' leave the n05
  // to n20 range. The round back from NULL picks up the rows just set to NULL as well as multiples
  // of 11 above 250. Adding 1000 to IDs 1 to 20 cannot collide with the others, which end at 400.
  const std::vector<std::pair<const char*, std::string>> rounds = {
      {"one memo of a group, one block each", "UPDATE t SET Note = '" + Text(3, "second") + "' WHERE Grp = 3"},
      {"one memo, several blocks", "UPDATE t SET Note = '" + Text(24, "third") + "' WHERE Grp = 5"},
      {"both memos", "UPDATE t SET Note = 'n', Extra = '" + Text(24, "both") + "' WHERE Name = 'n07'"},
      {"a memo and the indexed name", "UPDATE t SET Note = 'moved', Name = 'm' || Name WHERE Grp = 3"},
      {"a memo and the indexed group, to NULL", "UPDATE t SET Extra = 'to null', Grp = NULL WHERE ID > 300 AND Grp = 2"},
      {"a memo and the indexed group, back from NULL",
       "UPDATE t SET Extra = 'from null', Grp = 6 WHERE ID > 250 AND Grp IS NULL"},
      {"a memo and the primary key", "UPDATE t SET Note = 'renumbered', ID = ID + 1000 WHERE ID <= 20"},
      {"memos emptied", "UPDATE t SET Note = NULL, Extra = NULL WHERE Grp = 1"},
      {"memos given again", "UPDATE t SET Note = '" + Text(7, "again") + "', Extra = 'x' WHERE Grp = 1"},
      {"the same memo written twice", "UPDATE t SET Note = 'same' WHERE Grp = 2"},
      {"the same memo written twice, again", "UPDATE t SET Note = 'same' WHERE Grp = 2"},
  };
  for (const auto& [what, sql] : rounds) {
    SCOPED_TRACE(what);
    Statement(sql);
    ExpectSameRowsAndSoundTable();
  }
  // Single rows changed one statement at a time in one transaction.
  Both([&] {
    // Starts at 21 because IDs 1 to 20 have become 1001 to 1020, so each of the 14 updates finds
    // its row. Row 24, for one, grows from 'moved' to about 1282 characters.
    for (int id = 21; id <= 60; id += 3) {
      const std::string sql = "UPDATE t SET Note = '" + Text(id, "single") + "' WHERE ID = " + std::to_string(id);
      Run(sql);
      Lite.Exec(sql);
    }
  });
  ExpectSameRowsAndSoundTable();
}

}  // namespace
}  // namespace ldb::sqltest
