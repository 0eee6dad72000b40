// The statement object: single-SELECT mode, where tables may lie, result
// tables that leave nothing behind, row limits, scripts, transactions and the
// edge cases of the data-changing and definition statements.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "engine/cursor/cursor_fields.h"
#include "tests/engine/sql/sql_exec_support.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/sql/statement_cache.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::sqltest {
namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SqlStatement : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE t (ID INTEGER, G INTEGER, V INTEGER, S VARCHAR(10), D DATE, PRIMARY KEY (ID))");
    std::string script;
    for (int i = 1; i <= 12; ++i)
      script += "INSERT INTO t (ID, G, V, S) VALUES (" + std::to_string(i) + ", " + std::to_string(i % 4) + ", " +
                std::to_string(i * 10) + ", 's" + std::to_string(i) + "');";
    script.pop_back();
    EXPECT_EQ(Run(script), 12);
  }

  std::string Folder() const { return Dir.Path(); }
};

TEST_F(SqlStatement, SingleSelectModeRefusesEverythingElseBeforeRunning) {
  const std::string before = FileBytes(Folder() + "/t.DAT");
  // A value built into a WHERE with a quote, a semicolon and a second statement.
  const std::string hostile = "x'; DELETE FROM t; SELECT * FROM t WHERE S = 'x";
  const char* const texts[] = {"DELETE FROM t", "SELECT * FROM t; DELETE FROM t", "UPDATE t SET V = 0"};
  for (const std::string& text : {std::string(texts[0]), std::string(texts[1]), std::string(texts[2]),
                                  "SELECT * FROM t WHERE S = '" + hostile + "'"}) {
    TQueryStatement& s = NewStatement();
    s.SetSingleSelectOnly(true);
    EXPECT_THROW(s.Prepare(text), ELDBEngineError) << text;
    Statements.pop_back();
  }
  EXPECT_EQ(FileBytes(Folder() + "/t.DAT"), before);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t"), (TRows{"12"}));
  TQueryStatement& s = NewStatement();
  s.SetSingleSelectOnly(true);
  s.Prepare("SELECT ID FROM t WHERE ID = 3");
  EXPECT_EQ(CursorRows(*s.Execute()), (TRows{"3"}));
}

// The statement parses the text once for the check and for itself; what it
// refuses, and the fault it names first, must stay those of the check on the
// whole text, and nothing of a refused text may run afterwards.
TEST_F(SqlStatement, SingleSelectModeNamesTheFirstFaultOfTheWholeText) {
  lumora_test::TempDir other{"lumora_sqlexec_single"};
  const std::string elsewhere = "\"" + other.Path() + "/x.DAT\"";
  const struct {
    std::string text;
    bool allowPaths;
    const char* fault;  // part of the message, null when the text is accepted
  } cases[] = {
      {"SELECT ID FROM t WHERE ID = 3", false, nullptr},
      {"SELECT ID FROM t WHERE ID = 3", true, nullptr},
      {"DELETE FROM t", false, "Only a single SELECT"},
      {"SELECT * FROM t; DELETE FROM t", false, "Only a single SELECT"},
      {"SELECT * FROM t; SELECT * FROM t", false, "Only a single SELECT"},
      {"SELECT * FROM t; DELETE FROM t WHERE", false, "WHERE clause is empty"},
      {"SELECT * FROM t; SELECT * FROM " + elsewhere, true, "lies outside"},
      {"SELECT * FROM t WHERE", false, "WHERE clause is empty"},
      {"SELECT * FROM " + elsewhere, true, "lies outside"},
      {"SELECT * FROM " + elsewhere + "; DELETE FROM t", true, "lies outside"},
      {"UPDATE t SET V = 0 WHERE", false, "WHERE clause is empty"},
  };
  for (const auto& c : cases) {
    std::string expected = "no error";
    try {
      CheckSingleSelect(c.text, Folder());
    } catch (const ELDBEngineError& e) {
      expected = e.ErrorText;
    }
    if (c.fault != nullptr) {
      EXPECT_NE(expected.find(c.fault), std::string::npos) << c.text << ": " << expected;
    }
    TQueryStatement& s = NewStatement();
    s.SetSingleSelectOnly(true);
    s.SetAllowPaths(c.allowPaths);
    std::string got = "no error";
    try {
      s.Prepare(c.text);
    } catch (const ELDBEngineError& e) {
      got = e.ErrorText;
    }
    EXPECT_EQ(got, expected) << c.text;
    if (got != "no error") {
      try {
        s.Execute();
      } catch (const ELDBEngineError&) {
      }
    }
    Statements.pop_back();
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t WHERE V > 0"), (TRows{"12"}));
  EXPECT_TRUE(FolderFiles(other.Path()).empty());
}

TEST_F(SqlStatement, TablesStayInTheirDatabaseUnlessPathsAreAllowed) {
  lumora_test::TempDir other{"lumora_sqlexec_other"};
  const std::string elsewhere = "\"" + other.Path() + "/x.DAT\"";
  EXPECT_NE(ErrorOf("SELECT * FROM " + elsewhere).find("lies outside the database"), std::string::npos);
  EXPECT_NE(ErrorOf("CREATE TABLE " + elsewhere + " (A INTEGER)").find("lies outside"), std::string::npos);
  EXPECT_TRUE(FolderFiles(other.Path()).empty());
  TQueryStatement& s = NewStatement();
  s.SetAllowPaths(true);
  s.Prepare("CREATE TABLE " + elsewhere + " (A INTEGER)");
  s.Execute();
  EXPECT_EQ(FolderFiles(other.Path()).count("x.DAT"), 1u);
  // The in-memory database is always allowed.
  Run("CREATE TABLE MEMORY m (A INTEGER)");
  Run("INSERT INTO MEMORY m VALUES (4)");
  EXPECT_EQ(Query("SELECT A FROM MEMORY m"), (TRows{"4"}));
}

TEST_F(SqlStatement, ACannedResultRunAgainHoldsOnlyTheNewRun) {
  TQueryStatement& s = NewStatement();
  s.Prepare("SELECT G, SUM(V) FROM t GROUP BY G ORDER BY 2 DESC");
  const TRows rows{"0|240", "3|210", "2|180", "1|150"};
  EXPECT_EQ(CursorRows(*s.Execute()), rows);
  EXPECT_EQ(CursorRows(*s.Execute()), rows);
}

// A small result is held in memory and never makes a file; one that goes to
// the disk (here every one, with nothing held) lies in the private folder
// while it is open. Either way nothing is left behind on the disk, nor in the
// registry of files once the database lets go of the emptied tables it
// keeps for the next results.
TEST_F(SqlStatement, ResultTablesLeaveNothingBehind) {
  const std::int64_t held = HeldTemporaryBytes();
  for (const bool onDisk : {true, false}) {
    SCOPED_TRACE(onDisk ? "on disk" : "held");
    SetHeldTemporaryBytes(onDisk ? 0 : held);
    const std::set<std::string> before = FolderFiles(Folder());
    Directory->CloseParkedTables();
    const std::size_t registered = FileList().Count();
    {
      TQueryStatement& s = NewStatement();
      s.Prepare("SELECT G, SUM(V) FROM t GROUP BY G ORDER BY 2 DESC");
      EXPECT_EQ(CursorRows(*s.Execute()), (TRows{"0|240", "3|210", "2|180", "1|150"}));
      EXPECT_EQ(FolderFiles(Folder()) != before, onDisk) << "the result table lies in the private folder while open";
      Statements.pop_back();
    }
    EXPECT_EQ(FolderFiles(Folder()), before);
    EXPECT_LE(Directory->ParkedTableCount(), onDisk ? 0u : 1u);
    Directory->CloseParkedTables();
    EXPECT_EQ(FileList().Count(), registered);
    // A failed statement removes its result table too.
    EXPECT_NE(ErrorOf("SELECT ID FROM t WHERE ID IN (SELECT nothing FROM t)"), "no error");
    EXPECT_EQ(FolderFiles(Folder()), before);
    // Two statements open at once get tables of their own.
    TQueryStatement& a = NewStatement();
    TQueryStatement& b = NewStatement();
    a.Prepare("SELECT DISTINCT G FROM t");
    b.Prepare("SELECT DISTINCT V FROM t WHERE V < 30");
    EXPECT_EQ(CursorRows(*a.Execute()), (TRows{"0", "1", "2", "3"}));
    EXPECT_EQ(CursorRows(*b.Execute()), (TRows{"10", "20"}));
    Statements.clear();
    EXPECT_EQ(FolderFiles(Folder()), before);
    Directory->CloseParkedTables();
    EXPECT_EQ(FileList().Count(), registered);
  }
  SetHeldTemporaryBytes(held);
}

// A statement's own result is made without text-index parameters when they
// are the defaults, a result kept by name with them: both read the defaults,
// word for word as a table given them holds them.
TEST_F(SqlStatement, ResultTablesReadTheDefaultTextIndexParameters) {
  Run("SELECT G, V INTO r FROM t");
  TDataCursor given(*Directory);
  given.SetTableName("t");
  given.Open();
  TDataCursor kept(*Directory);
  kept.SetTableName("r");
  kept.Open();
  TQueryStatement& s = NewStatement();
  s.Prepare("SELECT G, SUM(V) FROM t GROUP BY G");
  TDataCursor* own = s.Execute();
  auto words = [](const TLanguageStringList& list) {
    std::vector<std::string> all;
    for (int i = 0; i < list.Count(); ++i) all.push_back(list[i]);
    return all;
  };
  ASSERT_GT(given.TextIndex().GetStopWords().Count(), 0);
  for (TDataCursor* result : {own, &kept}) {
    EXPECT_EQ(words(result->TextIndex().GetStopWords()), words(given.TextIndex().GetStopWords()));
    EXPECT_EQ(result->TextIndex().GetSpaceChars(), given.TextIndex().GetSpaceChars());
    EXPECT_EQ(result->TextIndex().GetIncludeChars(), given.TextIndex().GetIncludeChars());
  }
}

// A process killed with its result open leaves nothing of a result held in
// memory; what a result on disk leaves, a later process neither trips over
// nor removes.
TEST_F(SqlStatement, AKilledProcessLeavesNothingALaterOneTripsOver) {
  const std::int64_t held = HeldTemporaryBytes();
  for (const bool onDisk : {true, false}) {
    SCOPED_TRACE(onDisk ? "on disk" : "held");
    SetHeldTemporaryBytes(onDisk ? 0 : held);
    const std::set<std::string> before = FolderFiles(Folder());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Dies with its result table open: no destructor runs.
      TQueryStatement& s = NewStatement();
      s.Prepare("SELECT DISTINCT G FROM t ORDER BY G DESC");
      s.Execute();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const std::set<std::string> left = FolderFiles(Folder());
    if (onDisk) {
      EXPECT_GT(left.size(), before.size()) << "the child's result table is left behind";
    } else {
      EXPECT_EQ(left, before);
    }
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Query("SELECT DISTINCT G FROM t ORDER BY G DESC"), (TRows{"3", "2", "1", "0"}));
    EXPECT_EQ(FolderFiles(Folder()), left) << "this process removes what it made and nothing else";
  }
  SetHeldTemporaryBytes(held);
}

TEST_F(SqlStatement, RowLimitCountsOutputRows) {
  // Groups come whole: each of the two groups holds all three of its rows.
  EXPECT_EQ(Query("SELECT G, COUNT(*) FROM t GROUP BY G", 2), (TRows{"0|3", "1|3"}));
  EXPECT_EQ(Query("SELECT G, COUNT(*) FROM t GROUP BY G", 0), TRows{});
  // Sorted output: the first rows in the sort order, not the first rows read.
  EXPECT_EQ(Query("SELECT ID, V FROM t ORDER BY V DESC", 3), (TRows{"12|120", "11|110", "10|100"}));
  EXPECT_EQ(Query("SELECT DISTINCT G FROM t ORDER BY G DESC", 2), (TRows{"3", "2"}));
  EXPECT_EQ(Query("SELECT ID FROM t", 4).size(), 4u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t", 0), TRows{});
  EXPECT_EQ(Query("SELECT ID, V FROM t ORDER BY V TOP 2", 5), (TRows{"1|10", "2|20"}));
}

TEST_F(SqlStatement, LiveResultFiltersItsSourceCursor) {
  TQueryStatement& s = NewStatement();
  s.RequestLive = true;
  s.Prepare("SELECT * FROM t WHERE G = 1 AND NOT (V = 10 OR S = 's9')");
  TDataCursor* cursor = s.Execute();
  EXPECT_TRUE(s.LiveResult);
  EXPECT_TRUE(s.SharesSourceCursor);
  EXPECT_EQ(cursor->Navigator().RecordCount(), 1);
  EXPECT_EQ(CursorRows(*cursor), (TRows{"5|1|50|s5|NULL"}));
  TQueryStatement& canned = NewStatement();
  canned.RequestLive = true;
  canned.Prepare("SELECT ID FROM t WHERE G = 1");
  canned.Execute();
  EXPECT_FALSE(canned.LiveResult) << "a column list of its own gives a result table";
}

TEST_F(SqlStatement, ScriptsKeepEarlierStatementsAndNameTheFailedOne) {
  TQueryStatement& s = NewStatement();
  s.Prepare("INSERT INTO t (ID) VALUES (20); INSERT INTO t (ID) VALUES (21); INSERT INTO t (ID) VALUES (20); "
            "INSERT INTO t (ID) VALUES (22)");
  EXPECT_THROW(s.Execute(), ELDBEngineError);
  EXPECT_EQ(s.FailedStatement, 3);
  EXPECT_EQ(Query("SELECT ID FROM t WHERE ID >= 20"), (TRows{"20", "21"}));
  // Totals: the rows of a rolled-back transaction do not count.
  TQueryStatement& rolled = NewStatement();
  rolled.Prepare("UPDATE t SET V = 1 WHERE ID < 3; START TRANSACTION; UPDATE t SET V = 2; ROLLBACK");
  EXPECT_EQ(rolled.Execute(), nullptr);
  EXPECT_EQ(rolled.RowsAffected, 2);
  EXPECT_EQ(Query("SELECT V FROM t WHERE ID = 5"), (TRows{"50"}));
  TQueryStatement& summed = NewStatement();
  summed.Prepare("UPDATE t SET V = 3 WHERE G = 1; DELETE FROM t WHERE G = 2");
  summed.Execute();
  EXPECT_EQ(summed.RowsAffected, 6);
  // A SELECT before the last statement leaves no cursor.
  TQueryStatement& last = NewStatement();
  last.Prepare("SELECT * FROM t; UPDATE t SET V = 4 WHERE ID = 1");
  EXPECT_EQ(last.Execute(), nullptr);
}

TEST_F(SqlStatement, FailedUpdateInItsOwnTransactionChangesNothing) {
  Run("CREATE UNIQUE INDEX ByV ON t (V)");
  EXPECT_NE(ErrorOf("UPDATE t SET V = 5 WHERE ID > 2"), "no error");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t WHERE V = 5"), (TRows{"0"}));
  EXPECT_EQ(Query("SELECT SUM(V) FROM t"), (TRows{"780"}));
}

TEST_F(SqlStatement, UpdatesThatMoveRowsInTheWalkedIndexChangeEachRowOnce) {
  Run("CREATE INDEX ByV ON t (V)");
  EXPECT_EQ(Run("UPDATE t SET V = V + 1000 WHERE V > 0"), 12);
  EXPECT_EQ(Query("SELECT SUM(V) FROM t"), (TRows{"12780"}));
}

// Under strict change detection, with another cursor of the session holding
// the table open and appending to it just before, a change statement in its
// own transaction reaches every row it counts, and the counts hold on disk.
TEST_F(SqlStatement, ChangeStatementsBesideAnOpenCursorReachEveryRow) {
  Session->SetStrictChangeDetection(true);
  Run("CREATE INDEX ByG ON t (G)");
  struct TCase {
    const char* Text;
    std::int32_t Rows;
    const char* Check;
    TRows Expected;
  };
  // G = 2 holds IDs 2, 6 and 10 and each round's appended row.
  const TCase cases[] = {
      {"UPDATE t SET V = V + 1000 WHERE G = 2", 4, "SELECT ID FROM t WHERE V > 1000 ORDER BY ID",
       {"2", "6", "10", "100"}},
      {"DELETE FROM t WHERE G = 2", 5, "SELECT COUNT(*), SUM(ID) FROM t", {"9|60"}},
  };
  auto table = std::make_unique<TDataCursor>(*Directory);
  TDataCursor& cursor = *table;
  cursor.SetTableName("t");
  cursor.Open();
  std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
  std::int32_t id = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    cursor.Changes().InitRecordDefaults(record.data());
    for (const auto& [field, value] : {std::pair{1, id++}, std::pair{2, 2}, std::pair{3, 1}}) {
      std::uint8_t bytes[4];
      StoreLE32(bytes, static_cast<std::uint32_t>(value));
      cursor.Fields().SetField(field, record.data(), false, false, bytes);
    }
    cursor.Changes().AppendRecord(record.data(), false);
    EXPECT_EQ(Run(c.Text), c.Rows);
    EXPECT_EQ(Query(c.Check), c.Expected);
  }
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(cursor), 9);
  table.reset();
  // What a fresh session reads from the files.
  Statements.clear();
  Session.reset();
  TSqlFixture::SetUp();
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(ID), SUM(V) FROM t"), (TRows{"9|60|600"}));
}

TEST_F(SqlStatement, ProgressAndAbort) {
  Session->SetProgressSteps(4);
  std::vector<int> reports;
  TQueryStatement& s = NewStatement();
  s.SetProgressCallback([&](int percent, bool& abort) {
    reports.push_back(percent);
    if (percent >= 50 && percent < 100) abort = true;
  });
  s.Prepare("SELECT ID FROM t ORDER BY ID DESC");
  const TRows rows = CursorRows(*s.Execute());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 100);
  EXPECT_LT(rows.size(), 12u);
  EXPECT_FALSE(rows.empty());
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) > std::stoi(b);
  })) << "the rows gathered before the abort are still ordered";
}

TEST_F(SqlStatement, DataChangeEdgeCases) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  const TCase cases[] = {
      {"INSERT INTO t VALUES (1, 2)", "The number of values must match the number of table columns"},
      {"UPDATE t SET D = 'tomorrow'",
       "Date, time, or timestamp expression expected, instead found ''tomorrow'' in update values"},
      {"COMMIT", "Transaction not in progress for database '"},
      {"ROLLBACK", "Transaction not in progress for database '"},
      {"START TRANSACTION; START TRANSACTION", "Transaction already in progress for database '"},
  };
  for (const TCase& c : cases) {
    const std::string error = ErrorOf(c.Text);
    EXPECT_NE(error.find(c.Message), std::string::npos) << c.Text << ": " << error;
  }
  Directory->RollbackTransaction();
  EXPECT_EQ(Run("UPDATE t SET D = '2004-01-31' WHERE ID = 1"), 1);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t WHERE D = '2004-01-31'"), (TRows{"1"}));
}

TEST_F(SqlStatement, DefinitionEdgeCases) {
  EXPECT_EQ(Run("CREATE TABLE IF NOT EXISTS t (X INTEGER)"), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t"), (TRows{"12"}));
  EXPECT_EQ(Run("DROP TABLE IF EXISTS nothing"), 0);
  EXPECT_NE(ErrorOf("DROP TABLE nothing"), "no error");
  EXPECT_NE(ErrorOf("CREATE TABLE u (A INTEGER, PRIMARY KEY (B))").find("Invalid field name 'B' specified for index"),
            std::string::npos);
  Run("CREATE INDEX ByG ON t (G)");
  EXPECT_EQ(Run("CREATE INDEX IF NOT EXISTS ByG ON t (V)"), 0);
  EXPECT_NE(ErrorOf("CREATE INDEX ByX ON t (Nope)").find("Invalid field name 'Nope'"), std::string::npos);
  EXPECT_EQ(Query("SELECT ID FROM t WHERE G = 2 ORDER BY ID"), (TRows{"2", "6", "10"}));
  Run("DROP INDEX t.ByG");
  EXPECT_EQ(Run("DROP INDEX IF EXISTS t.ByG"), 0);
  Run("DROP INDEX t.PRIMARY");
  EXPECT_EQ(Run("DROP INDEX IF EXISTS t.PRIMARY"), 0);
  Run("DROP TABLE t");
  EXPECT_EQ(FolderFiles(Folder()).count("t.DAT"), 0u);
}

}  // namespace
}  // namespace ldb::sqltest

namespace ldb::sqltest {
namespace {

class SqlAlterTable : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE t (ID INTEGER, A INTEGER, B VARCHAR(10), C VARCHAR(10), E INTEGER, PRIMARY KEY (ID))");
    Run("INSERT INTO t VALUES (1, 10, 'b1', 'c1', 100); INSERT INTO t VALUES (2, 20, 'b2', 'c2', 200)");
  }
  std::string Names() {
    TQueryStatement& s = NewStatement();
    s.Prepare("SELECT * FROM t");
    TDataCursor& cursor = *s.Execute();
    std::string names;
    for (int n = 1; n <= cursor.Layout().FieldCount; ++n) names += (n > 1 ? "," : "") + cursor.Fields().GetFieldDescriptor(n).Name();
    Statements.pop_back();
    return names;
  }
};

TEST_F(SqlAlterTable, ColumnsMoveAddAndDrop) {
  Run("ALTER TABLE t REDEFINE C VARCHAR(40) AT 99");
  EXPECT_EQ(Names(), "ID,A,B,E,C");
  EXPECT_EQ(Query("SELECT C FROM t WHERE ID = 2"), (TRows{"c2"}));
  Run("ALTER TABLE t ADD X INTEGER, ADD Y INTEGER AT 2");
  EXPECT_EQ(Names(), "ID,Y,A,B,E,C,X");
  Run("ALTER TABLE t ADD Z INTEGER AT 99");
  EXPECT_EQ(Names(), "ID,Y,A,B,E,C,X,Z");
  Run("ALTER TABLE t DROP A, REDEFINE B BB VARCHAR(12)");
  EXPECT_EQ(Names(), "ID,Y,BB,E,C,X,Z");
  EXPECT_EQ(Query("SELECT ID, BB, E FROM t"), (TRows{"1|b1|100", "2|b2|200"}));
  EXPECT_EQ(ErrorOf("ALTER TABLE t DROP Nothing"), "Column Nothing not found");
}

TEST_F(SqlAlterTable, PrimaryKeyChanges) {
  EXPECT_EQ(ErrorOf("ALTER TABLE t ADD PRIMARY KEY (A)"), "Cannot REDEFINE the primary key using the ADD keyword");
  Run("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (A)");
  EXPECT_NE(ErrorOf("INSERT INTO t (ID, A) VALUES (3, 10)"), "no error") << "A is the unique key now";
  EXPECT_EQ(Run("INSERT INTO t (ID, A) VALUES (1, 30)"), 1) << "ID is no key any more";
}

}  // namespace
}  // namespace ldb::sqltest

namespace ldb::sqltest {
namespace {

class SqlBlobs : public TSqlFixture {};

// Each row's BLOB is let go once the row is written, so any number of rows
// with BLOBs can be inserted, copied and selected.
TEST_F(SqlBlobs, ManyRowsWithMemos) {
  Run("CREATE TABLE m (ID INTEGER, N MEMO, PRIMARY KEY (ID))");
  TQueryStatement& insert = NewStatement();
  insert.Prepare("INSERT INTO m VALUES (?, ?)");
  for (int i = 1; i <= 300; ++i) {
    TParamValues p;
    p.Int(i);
    p.Text("note " + std::to_string(i));
    insert.Execute(2, p.Descriptors.data(), p.Data.data());
  }
  Statements.clear();
  Run("CREATE TABLE m2 (ID INTEGER, N MEMO, PRIMARY KEY (ID))");
  EXPECT_EQ(Run("INSERT INTO m2 SELECT ID, N FROM m"), 300);
  EXPECT_EQ(Run("UPDATE m2 SET N = 'changed'"), 300);
  const TRows rows = Query("SELECT ID, N FROM m ORDER BY ID DESC");
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows.front(), "300|note 300");
  EXPECT_EQ(Query("SELECT * FROM m2 WHERE ID = 7", -1, true), (TRows{"7|changed"}));
  EXPECT_EQ(Query("SELECT N FROM m2 WHERE ID = 7"), (TRows{"changed"}));
}

}  // namespace
}  // namespace ldb::sqltest

namespace ldb::sqltest {
namespace {

TEST_F(SqlBlobs, UpdatedMemosOfEveryRowAreKept) {
  Run("CREATE TABLE m (ID INTEGER, N MEMO, PRIMARY KEY (ID))");
  Run("INSERT INTO m VALUES (1, 'one')");
  EXPECT_EQ(Run("UPDATE m SET N = 'changed'"), 1);
  EXPECT_EQ(Query("SELECT * FROM m", -1, true), (TRows{"1|changed"}));
  Run("INSERT INTO m VALUES (2, 'two')");
  EXPECT_EQ(Run("UPDATE m SET N = 'again'"), 2);
  Session = std::make_unique<TDataSession>();
  Session->SetPrivateDir(Dir.Path());
  Directory = &Session->OpenDatabase("db", Dir.Path());
  EXPECT_EQ(Query("SELECT * FROM m", -1, true), (TRows{"1|again", "2|again"}));
}

}  // namespace
}  // namespace ldb::sqltest

namespace ldb::sqltest {
namespace {

// An UPDATE through a join changes each target row once, however many
// joined rows name it, and a single table's UPDATE each row it walks once.
TEST_F(SqlStatement, JoinedUpdatesChangeEachTargetRowOnce) {
  Run("CREATE TABLE a (ID INTEGER, V INTEGER, PRIMARY KEY (ID))");
  Run("CREATE TABLE b (K INTEGER, W INTEGER)");
  for (int id = 1; id <= 4; ++id) Run("INSERT INTO a VALUES (" + std::to_string(id) + ", 0)");
  for (const char* row : {"(1, 10)", "(1, 20)", "(1, 30)", "(3, 40)"}) Run(std::string("INSERT INTO b VALUES ") + row);
  struct TCase {
    const char* Text;
    std::int32_t Rows;
    TRows Expected;
  };
  const TCase cases[] = {
      {"UPDATE a SET V = V + 1 FROM a JOIN b ON (b.K = a.ID)", 2, {"1|1", "2|0", "3|1", "4|0"}},
      {"UPDATE a SET V = V + 5 WHERE ID IN (SELECT K FROM b)", 2, {"1|6", "2|0", "3|6", "4|0"}},
      {"UPDATE a SET V = V * 2 WHERE ID > 1", 3, {"1|6", "2|0", "3|12", "4|0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Run(c.Text), c.Rows);
    EXPECT_EQ(Query("SELECT ID, V FROM a ORDER BY ID"), c.Expected);
  }
}


std::size_t OpenDescriptorCount() {
  std::size_t count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(folder))
      if (entry->d_name[0] != '.') ++count;
    closedir(folder);
  }
  return count;
}

// Statements run inside a transaction release their result tables at their
// end as they do outside one: a long transaction of statement texts holds
// no more tables or descriptors, makes no file for them, and its end, commit
// or rollback, leaves the user table as it should.
TEST_F(SqlStatement, StatementsInATransactionHoldNoResultTablesPastTheirEnd) {
  constexpr int kStatements = 300;
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    SCOPED_TRACE(end);
    const std::set<std::string> files = FolderFiles(Folder());
    const std::size_t descriptors = OpenDescriptorCount();
    // The kept statements and parked results a run outside fills in.
    for (int k = 0; k < 40; ++k) Query("SELECT V + " + std::to_string(k) + " FROM t WHERE ID = 1");
    const std::size_t tables = Directory->TableCount();
    Run("START TRANSACTION");
    for (int k = 0; k < kStatements; ++k) {
      const int id = 1 + (k / 4) % 12;
      // Each text its own, as a program building them sends them.
      const std::string text = std::to_string(k);
      switch (k % 4) {
        case 0:
        case 1:
          ASSERT_EQ(Query("SELECT V FROM t WHERE ID = " + std::to_string(id) + " AND V > -" + text),
                    (TRows{std::to_string(id * 10)}));
          break;
        case 2: Run("UPDATE t SET G = G + 100 + " + text + " - " + text + " WHERE ID = " + std::to_string(id)); break;
        case 3:
          Run("INSERT INTO t (ID, V) VALUES (" + std::to_string(1000 + k) + ", " + text + ")");
          Run("DELETE FROM t WHERE ID = " + std::to_string(1000 + k) + " AND V = " + text);
          break;
      }
      ASSERT_LE(Directory->TableCount(), tables + 2) << "after statement " << k;
      ASSERT_LE(OpenDescriptorCount(), descriptors + 8) << "after statement " << k;
    }
    EXPECT_EQ(FolderFiles(Folder()), files);
    Run(end);
    const bool committed = std::string(end) == "COMMIT";
    EXPECT_EQ(Query("SELECT COUNT(*) FROM t WHERE G >= 100"), (TRows{committed ? "12" : "0"}));
    EXPECT_EQ(Query("SELECT COUNT(*), SUM(V) FROM t"), (TRows{"12|780"}));
    if (committed) Run("UPDATE t SET G = G - 100 * (G / 100)");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM t WHERE G = ID - 4 * (ID / 4)"), (TRows{"12"}));
    Statements.clear();
    Directory->CloseParkedTables();
    EXPECT_EQ(FolderFiles(Folder()), files);
    EXPECT_LE(OpenDescriptorCount(), descriptors + 2);
  }
}

// A result the caller still holds stays its run's rows, readable across the
// statements that follow in the transaction and past its end, rolled back
// or committed.
TEST_F(SqlStatement, AResultHeldAcrossATransactionStaysReadable) {
  const std::string ordered = "SELECT ID, V FROM t WHERE G = 1 ORDER BY V DESC";
  const TRows before{"9|90", "5|50", "1|10"};
  for (const char* end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    Run("START TRANSACTION");
    TQueryStatement& held = NewStatement();
    held.Prepare(ordered);
    TDataCursor* rows = held.Execute();
    ASSERT_EQ(CursorRows(*rows), before);
    for (int k = 0; k < 50; ++k) {
      EXPECT_EQ(Query("SELECT V FROM t WHERE ID = 6 AND V > -" + std::to_string(k)), (TRows{"60"}));
      Run("UPDATE t SET V = V + 1 WHERE G = 1 AND ID > " + std::to_string(k % 3));
    }
    const TRows changed{"9|140", "5|100", "1|27"};
    EXPECT_EQ(Query(ordered), changed);
    EXPECT_EQ(CursorRows(*rows), before);
    Run(end);
    EXPECT_EQ(CursorRows(*rows), before);
    EXPECT_EQ(Query(ordered), std::string(end) == "COMMIT" ? changed : before);
    Statements.clear();
  }
}

// The cost of a SELECT text inside a transaction does not grow with the
// statements before it in the transaction.
TEST_F(SqlStatement, ASelectTextInALongTransactionCostsAsInAShortOne) {
  const auto perStatement = [&](int count) {
    Run("START TRANSACTION");
    const double start = CpuSeconds();
    for (int k = 0; k < count; ++k) {
      TQueryStatement s(*Directory);
      s.Prepare("SELECT V FROM t WHERE ID = " + std::to_string(1 + k % 12) + " AND V > -" + std::to_string(k));
      if (s.Execute() == nullptr) ADD_FAILURE() << "no result for statement " << k;
    }
    const double seconds = CpuSeconds() - start;
    Run("COMMIT");
    return seconds / count;
  };
  perStatement(50);
  const double shortRun = perStatement(200);
  const double longRun = perStatement(2000);
  EXPECT_LT(longRun, shortRun * 2.5) << shortRun * 1e6 << " us against " << longRun * 1e6 << " us a statement";
}

}  // namespace
}  // namespace ldb::sqltest
