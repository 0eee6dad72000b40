// Statement texts met again: an INSERT whose text differs only in its values
// runs the statement prepared for the first, with the same rows and the
// same errors as a text prepared anew, whatever changed the table between
// (this session, another session, another process), and keeps no table open.
#include <algorithm>
#include <sys/resource.h>


#include "engine/cursor/cursor_changes.h"
#include "engine/sql/statement_cache.h"
#include "tests/engine/sql/sql_exec_support.h"
#include "tests/support/process_io.h"

namespace ldb::sqltest {
namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A table's rows in key order, or the error that reading it gave.
std::string TableText(TDataDirectory& directory, const std::string& table) {
  try {
    TQueryStatement s(directory);
    s.Prepare("SELECT * FROM " + table);
    TDataCursor* cursor = s.Execute();
    TRows rows = CursorRows(*cursor);
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const std::string& row : rows) text += row + "\n";
    return text;
  } catch (const ELDBEngineError& e) {
    return "error: " + e.ErrorText;
  }
}

// A step "?N:text" runs the text with the one integer parameter N.
std::string Outcome(TDataDirectory& directory, const std::string& step) {
  std::string sql = step;
  TParamValues params;
  if (!sql.empty() && sql[0] == '?') {
    const std::size_t colon = sql.find(':');
    params.Int(std::stoi(sql.substr(1, colon - 1)));
    sql = sql.substr(colon + 1);
  }
  try {
    TQueryStatement s(directory);
    s.Prepare(sql);
    TDataCursor* cursor = s.Execute(static_cast<std::int32_t>(params.Descriptors.size()), params.Descriptors.data(),
                                    params.Data.data());
    std::string text = "rows " + std::to_string(s.RowsAffected);
    if (cursor != nullptr)
      for (const std::string& row : CursorRows(*cursor)) text += "\n" + row;
    return text;
  } catch (const ELDBEngineError& e) {
    return "error: " + e.ErrorText;
  }
}

class SqlStatementCache : public TSqlFixture {};

// Each step runs in this session, whose statements are kept between texts,
// and in a fresh session on a second folder, which keeps nothing; outcome
// and table must agree after every step. "peer:" steps run in another
// session of the process on both folders, "process:" steps in another
// process.
TEST_F(SqlStatementCache, TextsRunAsWhenPreparedAnew) {
  const char* const steps[] = {
      "CREATE TABLE t (ID INTEGER, Small SMALLINT, Val FLOAT, Name VARCHAR(5), Day DATE, Note MEMO, PRIMARY KEY (ID))",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (1, 2, 1.5, 'ab', '2024-03-01', 'first')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (2, 3, 2.25, 'cdefg', '2024-02-29', 'second note')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (3, 4, 3.0, 'hi', '2024-02-30', 'bad day')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (4, 5, 4.5, 'toolong', '2024-03-01', 'long name')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (5, 70000, 5.5, 'big', '2024-03-01', 'overflow')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (6, 7, 6, 'int', '2024-03-01', 'float from int')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (7, 8, 7.5, 'it''s', '2024-03-01', 'quote')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (8, NULL, NULL, NULL, NULL, NULL)",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (9, -10, -1.5, '', '2024-03-01', '')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (9, 1, 1.0, 'dup', '2024-03-01', 'key twice')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES ('x10', 1, 1.0, 'str', '2024-03-01', 'text for int')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (10, 1, 1.0, 'a', 5, 'int for date')",
      "INSERT INTO t VALUES (11, 12, 13.5, 'all', '2024-03-01', 'no column list')",
      "INSERT INTO t VALUES (12, 13, 14.5, 'all2', '2024-03-01', 'no column list again')",
      "SELECT ID, Name FROM t WHERE ID > 3 ORDER BY ID",
      "UPDATE t SET Name = 'upd' WHERE ID = 2",
      "DELETE FROM t WHERE ID = 1",
      // Reads and changes met again, around changes of the tables they read.
      "CREATE TABLE u (UID INTEGER, TID INTEGER, Amount INTEGER, PRIMARY KEY (UID))",
      "INSERT INTO u (UID, TID, Amount) VALUES (1, 2, 10)",
      "INSERT INTO u (UID, TID, Amount) VALUES (2, 2, 20)",
      "INSERT INTO u (UID, TID, Amount) VALUES (3, 4, 30)",
      "INSERT INTO u (UID, TID, Amount) VALUES (4, 7, 40)",
      "INSERT INTO u (UID, TID, Amount) VALUES (5, 99, 50)",
      "SELECT t.ID, t.Name, u.Amount FROM t JOIN u ON (u.TID = t.ID) ORDER BY u.Amount DESC",
      "SELECT t.Name, COUNT(*) AS N, SUM(u.Amount) AS S FROM t, u WHERE u.TID = t.ID GROUP BY t.Name "
      "HAVING SUM(u.Amount) > 5 ORDER BY S",
      "SELECT COUNT(*) FROM t, u WHERE 1 = 2",
      "SELECT ID FROM t WHERE ID IN (SELECT TID FROM u WHERE Amount >= 20) ORDER BY ID",
      "?2:SELECT ID, Small FROM t WHERE ID = ?",
      "?4:SELECT ID, Small FROM t WHERE ID = ?",
      "UPDATE u SET Amount = Amount + 1 WHERE TID = 2",
      "?7:UPDATE u SET Amount = Amount * 2 WHERE TID = ?",
      "SELECT t.ID, t.Name, u.Amount FROM t JOIN u ON (u.TID = t.ID) ORDER BY u.Amount DESC",
      "SELECT t.Name, COUNT(*) AS N, SUM(u.Amount) AS S FROM t, u WHERE u.TID = t.ID GROUP BY t.Name "
      "HAVING SUM(u.Amount) > 5 ORDER BY S",
      "SELECT COUNT(*) FROM t, u WHERE 1 = 2",
      "DELETE FROM u WHERE Amount > 45",
      "UPDATE u SET Amount = Amount + 1 WHERE TID = 2",
      "?7:UPDATE u SET Amount = Amount * 2 WHERE TID = ?",
      "?4:SELECT ID, Small FROM t WHERE ID = ?",
      "SELECT ID FROM t WHERE ID IN (SELECT TID FROM u WHERE Amount >= 20) ORDER BY ID",
      // An index ORDER BY may be read by, made and dropped under kept reads.
      "CREATE INDEX ByAmount ON u (Amount)",
      "SELECT UID, Amount FROM u ORDER BY Amount",
      "SELECT t.ID, t.Name, u.Amount FROM t JOIN u ON (u.TID = t.ID) ORDER BY u.Amount DESC",
      "DROP INDEX u.ByAmount",
      "SELECT UID, Amount FROM u ORDER BY Amount",
      "peer:ALTER TABLE u ADD Extra INTEGER",
      "SELECT * FROM u ORDER BY UID",
      "SELECT t.ID, t.Name, u.Amount FROM t JOIN u ON (u.TID = t.ID) ORDER BY u.Amount DESC",
      "UPDATE u SET Amount = Amount + 1 WHERE TID = 2",
      "process:ALTER TABLE u REDEFINE Amount Amount FLOAT",
      "SELECT * FROM u ORDER BY UID",
      "UPDATE u SET Amount = Amount + 1 WHERE TID = 2",
      "SELECT t.Name, COUNT(*) AS N, SUM(u.Amount) AS S FROM t, u WHERE u.TID = t.ID GROUP BY t.Name "
      "HAVING SUM(u.Amount) > 5 ORDER BY S",
      "DROP TABLE u",
      "SELECT * FROM u ORDER BY UID",
      "UPDATE u SET Amount = Amount + 1 WHERE TID = 2",
      "CREATE TABLE u (UID INTEGER, TID VARCHAR(8), Amount INTEGER, PRIMARY KEY (UID))",
      "INSERT INTO u (UID, TID, Amount) VALUES (1, '2', 10)",
      "SELECT * FROM u ORDER BY UID",
      "UPDATE u SET Amount = Amount + 1 WHERE TID = '2'",
      "SELECT * FROM u ORDER BY UID",
      // The table changes in this session: a column more, then one fewer.
      "ALTER TABLE t ADD Extra INTEGER",
      "INSERT INTO t VALUES (13, 14, 15.5, 'alt', '2024-03-01', 'after alter')",
      "INSERT INTO t VALUES (14, 15, 16.5, 'alt2', '2024-03-01', 'after alter', 99)",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (15, 16, 17.5, 'col', '2024-03-01', 'named columns')",
      "CREATE INDEX ByName ON t (Name)",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (16, 17, 18.5, 'idx', '2024-03-01', 'with index')",
      "DROP INDEX t.ByName",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (17, 18, 19.5, 'noidx', '2024-03-01', 'index gone')",
      // Another session restructures: Name becomes an integer column.
      "peer:ALTER TABLE t REDEFINE Name Name INTEGER",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (18, 19, 20.5, 'txt', '2024-03-01', 'name is int now')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (19, 20, 21.5, 42, '2024-03-01', 'int name')",
      // Dropped and made again with other columns.
      "DROP TABLE t",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (20, 21, 22.5, 'gone', '2024-03-01', 'no table')",
      "CREATE TABLE t (ID INTEGER, Small VARCHAR(10), Val INTEGER, Name VARCHAR(5), Day DATE, Note MEMO, "
      "PRIMARY KEY (ID))",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (21, 22, 23.5, 'new', '2024-03-01', 'remade')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (22, 'twenty', 24, 'new2', '2024-03-01', 'remade')",
      // Another process adds a column.
      "process:ALTER TABLE t ADD More INTEGER",
      "INSERT INTO t VALUES (23, 'x', 25, 'proc', '2024-03-01', 'after process', 7)",
      "INSERT INTO t VALUES (24, 'y', 26, 'proc2', '2024-03-01', 'after process again', 8)",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (25, 'z', 27, 'proc3', '2024-03-01', 'named')",
      // Texts of other spellings: comments, exponents, quotes in texts, case.
      "INSERT INTO t /* c */ (ID, Small, Val, Name, Day, Note) VALUES (26, 'c', 28, 'cm', '2024-03-01', 'comment')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (27, 'e', 1e2, 'ex', '2024-03-01', 'a /* b */ c')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (28, 'e', 2E1, 'ex2', '2024-03-01', 'it''s -- no')",
      "insert into t (ID,Small,Val,Name,Day,Note) values (29,'l',3,'lc','2024-03-01','lower case')",
      "insert into t (ID,Small,Val,Name,Day,Note) values (30,'l',4,'lc2','2024-03-01','lower case again')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (31, 'p', (5), 'par', '2024-03-01', 'in parentheses')",
      "INSERT INTO t (ID, Small, Val, Name, Day, Note) VALUES (32, 'p', (6), 'par2', '2024-03-01', 'again')",
  };
  lumora_test::TempDir fresh{"lumora_sqlexec_fresh"};
  for (const std::string step : steps) {
    SCOPED_TRACE(step);
    if (step.rfind("peer:", 0) == 0) {
      const std::string sql = step.substr(5);
      for (const std::string& folder : {Dir.Path(), fresh.Path()}) {
        TDataSession session;
        session.SetPrivateDir(folder);
        EXPECT_EQ(Outcome(session.OpenDatabase("db", folder), sql).rfind("rows", 0), 0u);
      }
      continue;
    }
    if (step.rfind("process:", 0) == 0) {
      const std::string sql = step.substr(8);
      for (const std::string& folder : {Dir.Path(), fresh.Path()})
        EXPECT_EQ(WaitForPeer(StartPeer(folder, [&](TDataDirectory& directory) {
                    RunStatement(directory, sql);
                    return 0;
                  })),
                  0);
      continue;
    }
    // INSERT texts of one shape meet the statement the first of them kept.
    const std::string kept = Outcome(*Directory, step);
    std::string anew;
    {
      TDataSession session;
      session.SetPrivateDir(fresh.Path());
      anew = Outcome(session.OpenDatabase("db", fresh.Path()), step);
    }
    EXPECT_EQ(kept, anew);
    EXPECT_EQ(TableText(*Directory, "t"), [&] {
      TDataSession session;
      session.SetPrivateDir(fresh.Path());
      return TableText(session.OpenDatabase("db", fresh.Path()), "t");
    }());
  }
  EXPECT_GT(KeptStatementCount(*Directory), 0u);
}

// Texts that differ only in the values of their VALUES items share one
// kept statement; other literals and other value kinds are keys of their own.
TEST_F(SqlStatementCache, ValuesShareOneStatement) {
  Run("CREATE TABLE k (ID INTEGER, Val FLOAT, Name VARCHAR(20), PRIMARY KEY (ID))");
  for (int i = 1; i <= 20; ++i)
    Run("INSERT INTO k (ID, Val, Name) VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ".5, 'name" +
        std::string(static_cast<std::size_t>(i % 5), 'x') + "')");
  EXPECT_EQ(KeptStatementCount(*Directory), 1u);
  Run("INSERT INTO k (ID, Val, Name) VALUES (21, NULL, 'n')");
  Run("INSERT INTO k (ID, Val, Name) VALUES (22, 3, 'n')");
  EXPECT_EQ(KeptStatementCount(*Directory), 3u);
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(ID), SUM(Val) FROM k"), TRows{"22|253|223"});
  EXPECT_EQ(Query("SELECT ID, Val, Name FROM k WHERE ID IN (4, 5, 21, 22) ORDER BY ID"),
            (TRows{"4|4.500000|namexxxx", "5|5.500000|name", "21|NULL|n", "22|3|n"}));
}

// Reads and changes met again are kept too, one statement per text; a
// statement of several parts (a script) is not.
TEST_F(SqlStatementCache, ReadsAndChangesAreKept) {
  Run("CREATE TABLE r (ID INTEGER, Val INTEGER, PRIMARY KEY (ID))");
  Run("CREATE TABLE s (ID INTEGER, RID INTEGER, PRIMARY KEY (ID))");
  const char* const texts[] = {
      "SELECT r.ID, COUNT(s.ID) FROM r, s WHERE s.RID = r.ID GROUP BY r.ID ORDER BY 2",
      "SELECT COUNT(*) FROM r, s WHERE 1 = 0",
      "UPDATE r SET Val = Val + 1 WHERE ID > 2",
      "DELETE FROM s WHERE RID = 3",
  };
  for (int round = 0; round < 3; ++round) {
    Run("INSERT INTO r (ID, Val) VALUES (" + std::to_string(round + 1) + ", 5)");
    Run("INSERT INTO s (ID, RID) VALUES (" + std::to_string(round + 1) + ", 3)");
    for (const char* text : texts) Run(text);
  }
  EXPECT_EQ(KeptStatementCount(*Directory), 6u);  // the two INSERTs and the four texts
  Run("SELECT COUNT(*) FROM r; SELECT COUNT(*) FROM s");
  Run("SELECT COUNT(*) FROM r; SELECT COUNT(*) FROM s");
  EXPECT_EQ(KeptStatementCount(*Directory), 6u);
  EXPECT_EQ(Query("SELECT ID, Val FROM r ORDER BY ID"), (TRows{"1|5", "2|5", "3|6"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM s"), TRows{"0"});
}

// A kept statement that only describes its tables (a constant-false cross
// join) takes them back with one read of the name changes between them,
// not one each; the answer stays that of a statement prepared anew.
TEST_F(SqlStatementCache, ATakenStatementReadsTheNameChangesOnceForAllItsTables) {
  Run("CREATE TABLE p (ID INTEGER, PRIMARY KEY (ID))");
  Run("CREATE TABLE q (ID INTEGER, PRIMARY KEY (ID))");
  Run("INSERT INTO p (ID) VALUES (1)");
  Run("INSERT INTO q (ID) VALUES (1)");
  const std::string text = "SELECT COUNT(*) FROM p, q, p AS p2 WHERE 1 = 2";
  ASSERT_EQ(Query(text), TRows{"0"});
  ASSERT_GE(lumora_test::ReadSystemCallsSoFar(), 0) << "no read count in /proc/self/io";
  constexpr int kTakes = 20;
  const long before = lumora_test::ReadSystemCallsSoFar();
  for (int i = 0; i < kTakes; ++i) ASSERT_EQ(Query(text), TRows{"0"});
  // One read of the changes a take (a few more at most), not three.
  EXPECT_LT(lumora_test::ReadSystemCallsSoFar() - before, kTakes * 3 / 2);
}

// A statement object that takes a kept statement leaves the parse side it
// was made with to the next statement object: that one starts as a new
// object does, whatever the first was told (paths allowed, progress asked
// for), and a text of its own is bound anew there.
TEST_F(SqlStatementCache, AStatementObjectStartsFreshAfterATakenOne) {
  lumora_test::TempDir other{"lumora_sqlexec_paths"};
  const std::string elsewhere = "\"" + other.Path() + "/x.DAT\"";
  Run("CREATE TABLE h (ID INTEGER, PRIMARY KEY (ID))");
  Run("INSERT INTO h (ID) VALUES (1)");
  const std::string kept = "SELECT COUNT(*) FROM h WHERE 1 = 2";
  int asked = 0;
  std::vector<std::uint16_t> uses;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    {
      // Kept under paths allowed, then taken by an object that allows them
      // and asks for progress.
      TQueryStatement s(*Directory);
      s.SetAllowPaths(true);
      s.SetProgressCallback([&](int, bool&) { ++asked; });
      s.Prepare(kept);
      ASSERT_EQ(CursorRows(*s.Execute()), TRows{"0"});
    }
    const int before = asked;
    TQueryStatement fresh(*Directory);
    std::string fault;
    try {
      fresh.Prepare("SELECT * FROM " + elsewhere);
    } catch (const ELDBEngineError& e) {
      fault = e.ErrorText;
    }
    EXPECT_NE(fault.find("lies outside the database"), std::string::npos) << fault;
    fresh.Prepare("SELECT ID FROM h ORDER BY ID");
    EXPECT_EQ(CursorRows(*fresh.Execute()), TRows{"1"});
    EXPECT_EQ(asked, before);
    uses.push_back(Directory->UseCount());
  }
  // Once both texts are kept, each round takes them and keeps them again:
  // the database is used by no more and no fewer than before, as a take
  // counts a use for each table it opens and the keep lets them go.
  EXPECT_EQ(uses[3], uses[2]);
  EXPECT_GT(asked, 0);
  EXPECT_TRUE(FolderFiles(other.Path()).empty());
}

// A kept statement holds its tables neither open nor locked: another process
// restructures them (an exclusive open) while the statements wait here.
TEST_F(SqlStatementCache, KeptStatementLeavesTableFree) {
  Run("CREATE TABLE f (ID INTEGER, PRIMARY KEY (ID))");
  Run("CREATE TABLE g (ID INTEGER, PRIMARY KEY (ID))");
  Run("INSERT INTO f (ID) VALUES (1)");
  Run("INSERT INTO g (ID) VALUES (1)");
  for (int i = 0; i < 2; ++i) {
    Query("SELECT f.ID FROM f, g WHERE f.ID = g.ID ORDER BY 1");
    Run("UPDATE g SET ID = ID + 0 WHERE ID > 5");
    Run("DELETE FROM g WHERE ID > 5");
  }
  ASSERT_EQ(KeptStatementCount(*Directory), 5u);
  EXPECT_EQ(WaitForPeer(StartPeer(Dir.Path(), [](TDataDirectory& directory) {
              directory.Session().SetLockRetryCount(0);
              RunStatement(directory, "ALTER TABLE f ADD Two INTEGER");
              RunStatement(directory, "ALTER TABLE g ADD Two INTEGER");
              return 0;
            })),
            0);
  Run("INSERT INTO f (ID) VALUES (2)");
  EXPECT_EQ(Query("SELECT ID, Two FROM f ORDER BY ID"), (TRows{"1|NULL", "2|NULL"}));
  EXPECT_EQ(Query("SELECT f.ID FROM f, g WHERE f.ID = g.ID ORDER BY 1"), TRows{"1"});
}

// The one row of an aggregate-only result is written over by the next run
// of the statement (kept between texts, or the same statement run again)
// rather than emptied and written anew; whatever happened to the tables or
// to the result rows between runs, each run answers as SQLite does.
TEST_F(SqlStatementCache, AnAggregateRowWrittenOverAnswersAsAFreshRun) {
  TSqliteOracle oracle;
  for (const char* sql : {"CREATE TABLE a (ID INTEGER, V INTEGER, Name VARCHAR(10), PRIMARY KEY (ID))",
                          "CREATE TABLE b (ID INTEGER, PRIMARY KEY (ID))"}) {
    Run(sql);
    oracle.Exec(sql);
  }
  const auto change = [&](const std::string& sql) {
    Run(sql);
    oracle.Exec(sql);
  };
  const char* const texts[] = {
      "SELECT COUNT(*) FROM a, b WHERE 1 = 2",
      "SELECT COUNT(*), SUM(V), MIN(ID), MAX(V) FROM a",
      "SELECT COUNT(V), SUM(V) FROM a WHERE V > 20",
      "SELECT COUNT(*), SUM(a.V) FROM a, b WHERE b.ID = a.ID",
  };
  // What happens between two runs: to the tables, or to the result rows the
  // first run left (a row added, the row deleted), or a transaction undone.
  struct TBetween {
    const char* Change;
    enum { kNone, kAddRow, kDeleteRow, kRollback } Result;
  };
  const TBetween betweens[] = {
      {"INSERT INTO a VALUES (1, 10, 'kilo')", TBetween::kNone},
      {"INSERT INTO a VALUES (2, 30, 'alpha')", TBetween::kAddRow},
      {"INSERT INTO b VALUES (2)", TBetween::kDeleteRow},
      {"UPDATE a SET V = NULL, Name = NULL WHERE ID = 2", TBetween::kNone},
      {"INSERT INTO a VALUES (3, 40, 'mike')", TBetween::kRollback},
      {"DELETE FROM a", TBetween::kAddRow},
      {"INSERT INTO b VALUES (3)", TBetween::kNone},
  };
  for (const char* text : texts) {
    change("DELETE FROM a");
    change("DELETE FROM b");
    TQueryStatement& again = NewStatement();
    again.Prepare(text);
    for (const TBetween& between : betweens) {
      SCOPED_TRACE(std::string(text) + " / " + between.Change);
      TDataCursor* result = again.Execute();
      ASSERT_NE(result, nullptr);
      ASSERT_EQ(CursorRows(*result), oracle.Rows(text));
      std::vector<std::uint8_t> row(result->Layout().RecordSize);
      result->SetToBegin();
      ASSERT_EQ(result->GetNextRecord(row.data()), 0);
      if (between.Result == TBetween::kAddRow) result->Changes().AppendRecord(row.data(), false);
      if (between.Result == TBetween::kDeleteRow) result->Changes().DeleteRecord(row.data(), false);
      if (between.Result == TBetween::kRollback) {
        Run("START TRANSACTION");
        oracle.Exec("BEGIN");
        change(between.Change);
        const TRows inside = oracle.Rows(text);
        ASSERT_EQ(CursorRows(*again.Execute()), inside);
        EXPECT_EQ(Query(text), inside);
        Run("ROLLBACK");
        oracle.Exec("ROLLBACK");
      } else {
        change(between.Change);
      }
      // The text met again takes the statement kept by the run before.
      EXPECT_EQ(Query(text), oracle.Rows(text));
      EXPECT_EQ(Query(text), oracle.Rows(text));
    }
    EXPECT_EQ(CursorRows(*again.Execute()), oracle.Rows(text));
    Statements.clear();
  }
}

// A statement run again inside a transaction (the same statement object, or
// a new one that took the statement its text left kept) answers with the
// rows of that run after the transaction ends, committed or rolled back,
// its result read before the end or only after; the next run and the table
// then answer as SQLite does.
TEST_F(SqlStatementCache, AResultRunInATransactionKeepsItsRowsPastTheEnd) {
  TSqliteOracle oracle;
  const auto change = [&](const std::string& sql) {
    Run(sql);
    oracle.Exec(sql);
  };
  change("CREATE TABLE a (ID INTEGER, V INTEGER, Name VARCHAR(10), PRIMARY KEY (ID))");
  const char* const texts[] = {
      "SELECT COUNT(*), SUM(V), MAX(ID) FROM a",
      "SELECT ID, V, Name FROM a WHERE V > 5 ORDER BY V DESC",
      "SELECT Name, COUNT(*) FROM a GROUP BY Name",
  };
  const char* const inside[] = {"INSERT INTO a VALUES (9, 90, 'zulu')", "DELETE FROM a WHERE ID = 2",
                                "DELETE FROM a"};
  const std::string table = "SELECT ID, V, Name FROM a ORDER BY ID";
  for (const char* text : texts)
    for (const char* between : inside)
      for (const bool kept : {false, true})
        for (const bool rollback : {true, false})
          for (const bool readBefore : {true, false}) {
            SCOPED_TRACE(std::string(text) + " / " + between + (kept ? " / kept" : " / same statement") +
                         (rollback ? " / rollback" : " / commit") + (readBefore ? " / read inside" : ""));
            change("DELETE FROM a");
            for (const char* row : {"(1, 10, 'kilo')", "(2, 30, 'alpha')", "(3, 4, 'kilo')"})
              change(std::string("INSERT INTO a VALUES ") + row);
            TQueryStatement& before = NewStatement();
            before.Prepare(text);
            ASSERT_EQ(CursorRows(*before.Execute()), oracle.Rows(text));
            if (kept) Statements.pop_back();  // its text's statement is kept
            Run("START TRANSACTION");
            oracle.Exec("BEGIN");
            change(between);
            TQueryStatement& again = kept ? NewStatement() : before;
            if (kept) again.Prepare(text);
            TDataCursor* result = again.Execute();
            ASSERT_NE(result, nullptr);
            const TRows run = oracle.Rows(text);
            if (readBefore) ASSERT_EQ(CursorRows(*result), run);
            Run(rollback ? "ROLLBACK" : "COMMIT");
            oracle.Exec(rollback ? "ROLLBACK" : "COMMIT");
            EXPECT_EQ(CursorRows(*result), run);
            EXPECT_EQ(CursorRows(*again.Execute()), oracle.Rows(text));
            EXPECT_EQ(Query(text), oracle.Rows(text));
            EXPECT_EQ(Query(table), oracle.Rows(table));
            Statements.clear();
          }
}

// INSERT texts of one shape cost clearly less CPU than as many texts that
// each need a parse and bind of their own (a negative value is not lifted,
// so each of those texts is a key of its own); the rows are the same.
TEST_F(SqlStatementCache, InsertTextsCostLessThanParsing) {
  constexpr int kRows = 2000;
  constexpr int kRounds = 3;
  for (const char* name : {"p", "x"}) {
    Run(std::string("CREATE TABLE ") + name + " (ID AUTOINC, Grp INTEGER, Val INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
    Run(std::string("CREATE INDEX ByGrp ON ") + name + " (Grp)");
  }
  const auto insert = [&](const std::string& table, const std::string& sign, int round) {
    const double start = CpuSeconds();
    Run("START TRANSACTION");
    for (int r = round * kRows; r < (round + 1) * kRows; ++r)
      Run("INSERT INTO " + table + " (Grp, Val, Name) VALUES (" + std::to_string(r * 7919 % 1000) + ", " + sign +
          std::to_string(r + 1) + ", 'name" + std::to_string(r % 16) + "')");
    Run("COMMIT");
    return CpuSeconds() - start;
  };
  // Rounds alternate, and each side's best round counts: a busy machine
  // slows a round of either side, never speeds one up.
  double parsed = 1e9, kept = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    parsed = std::min(parsed, insert("p", "-", round));
    kept = std::min(kept, insert("x", "", round));
  }
  EXPECT_EQ(Query("SELECT SUM(Grp), SUM(0 - Val), COUNT(*) FROM p WHERE Name = 'name7'"),
            Query("SELECT SUM(Grp), SUM(Val), COUNT(*) FROM x WHERE Name = 'name7'"));
  EXPECT_LT(kept, 0.8 * parsed) << "kept " << kept << " s, parsed " << parsed << " s";
}

}  // namespace
}  // namespace ldb::sqltest
