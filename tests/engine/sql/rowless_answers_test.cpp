// SELECTs whose rows are known without reading any (a WHERE conjunct of
// constants that fails, TOP 0): SQLite's rows, the columns an ordinary run
// of the same shape gives, nothing read from the tables, and the tables
// still serving every other statement as before.
#include <fcntl.h>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlRowlessAnswers : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Both("CREATE TABLE t (ID INTEGER, Grp INTEGER, Amount INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
    Both("CREATE TABLE u (ID INTEGER, TID INTEGER, PRIMARY KEY (ID))");
    Run("CREATE INDEX ByTID ON u (TID)");
    for (int id = 1; id <= 12; ++id) {
      Both("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id % 3) + ", " +
           std::to_string(id * 7) + ", 'n" + std::to_string(id % 5) + "')");
      Both("INSERT INTO u VALUES (" + std::to_string(id) + ", " + std::to_string(13 - id) + ")");
    }
  }

  void Both(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }

  struct TAnswer {
    std::vector<std::string> Columns;
    TRows Rows;
  };
  TAnswer Answer(const std::string& sql, bool live) {
    TQueryStatement& s = NewStatement();
    s.RequestLive = live;
    s.Prepare(sql);
    TDataCursor* cursor = s.Execute();
    TAnswer answer{ResultColumns(*cursor), CursorRows(*cursor)};
    Statements.pop_back();
    return answer;
  }

  // Overwrites a table file's bytes where they lie, as damage on the disk
  // would, behind the back of any handle the process holds.
  void Damage(const std::string& file) {
    const std::string path = Dir.Path() + "/" + file;
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    const std::vector<std::uint8_t> junk(4096, 0xEE);
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    ::close(fd);
  }

  // Runs a statement in another process, which finds no lock held.
  static int RunInPeer(const std::string& folder, const std::string& sql) {
    return WaitForPeer(StartPeer(folder, [&](TDataDirectory& directory) {
      directory.Session().SetLockRetryCount(0);
      RunStatement(directory, sql);
      return 0;
    }));
  }

  TSqliteOracle Oracle;
};

struct TRowlessCase {
  const char* Ours;
  const char* Theirs;  // null: the same text
  // The same shape with a condition on a column that no row meets: the
  // ordinary run, which reads the tables.
  const char* Ordinary;
};

const TRowlessCase kRowlessCases[] = {
    {"SELECT COUNT(*) FROM t, u WHERE 1 = 2", nullptr, "SELECT COUNT(*) FROM t, u WHERE t.ID < 0"},
    {"SELECT COUNT(*), SUM(t.Amount), MIN(u.TID), MAX(u.ID), AVG(t.Amount) FROM t, u "
     "WHERE t.ID = u.TID AND 2 < 1",
     nullptr,
     "SELECT COUNT(*), SUM(t.Amount), MIN(u.TID), MAX(u.ID), AVG(t.Amount) FROM t, u "
     "WHERE t.ID = u.TID AND t.ID < 0"},
    {"SELECT SUM(Amount) AS Total, COUNT(Name) FROM t WHERE NOT (1 + 1 = 2)", nullptr,
     "SELECT SUM(Amount) AS Total, COUNT(Name) FROM t WHERE ID < 0"},
    {"SELECT Grp, COUNT(*) FROM t WHERE 1 = 0 GROUP BY Grp", nullptr,
     "SELECT Grp, COUNT(*) FROM t WHERE ID < 0 GROUP BY Grp"},
    {"SELECT DISTINCT Name FROM t WHERE Grp = 1 AND 3 <= 2 ORDER BY Name", nullptr,
     "SELECT DISTINCT Name FROM t WHERE Grp = 1 AND ID < 0 ORDER BY Name"},
    {"SELECT t.Name, u.ID AS UID FROM t, u WHERE u.TID = t.ID ORDER BY 1 TOP 0",
     "SELECT t.Name, u.ID AS UID FROM t, u WHERE u.TID = t.ID ORDER BY 1 LIMIT 0",
     "SELECT t.Name, u.ID AS UID FROM t, u WHERE u.TID = t.ID AND t.ID < 0 ORDER BY 1"},
    {"SELECT Grp, SUM(Amount) FROM t GROUP BY Grp ORDER BY 2 DESC TOP 0",
     "SELECT Grp, SUM(Amount) FROM t GROUP BY Grp ORDER BY 2 DESC LIMIT 0",
     "SELECT Grp, SUM(Amount) FROM t WHERE ID < 0 GROUP BY Grp ORDER BY 2 DESC"},
    {"SELECT COUNT(*) FROM t, u TOP 0", "SELECT COUNT(*) FROM t, u LIMIT 0",
     "SELECT COUNT(*) FROM t, u WHERE t.ID < 0 TOP 0"},
    // A live result is the table itself: it is opened as ever.
    {"SELECT * FROM t WHERE 1 = 2", nullptr, "SELECT * FROM t WHERE ID < 0"},
};

TEST_F(SqlRowlessAnswers, RowsAndColumnsAreThoseOfAnOrdinaryRun) {
  for (const bool live : {false, true}) {
    for (const TRowlessCase& c : kRowlessCases) {
      // Twice: the second finds the tables idle after the first.
      for (int run = 0; run < 2; ++run) {
        const TAnswer ours = Answer(c.Ours, live);
        const TAnswer ordinary = Answer(c.Ordinary, live);
        EXPECT_EQ(ours.Rows, Oracle.Rows(c.Theirs ? c.Theirs : c.Ours)) << c.Ours << " live " << live;
        EXPECT_EQ(ours.Rows, ordinary.Rows) << c.Ours << " live " << live;
        EXPECT_EQ(ours.Columns, ordinary.Columns) << c.Ours << " live " << live;
      }
    }
  }
}

// Constant comparisons of each operator and integer width, true and false:
// the answer is that of SQLite and of a run that tests the same comparison
// on each row (where an OR with a column keeps it from deciding early).
// Integers past 2^53, which a double cannot hold, are compared as the
// evaluator compares them.
TEST_F(SqlRowlessAnswers, ConstantComparisonsDecideAsTheEvaluator) {
  const char* const conditions[] = {
      "1 = 2", "2 = 2", "1 <> 1", "1 <> 2", "3 > 2", "2 > 3", "2 > 2", "1 < 2", "2 < 1", "2 < 2",
      "2 >= 2", "1 >= 2", "2 <= 2", "3 <= 2", "0 = -0", "5000000000 = 5000000000", "5000000000 > 4999999999",
      "4999999999 >= 5000000000", "2147483647 < 2147483648", "1 = 1.0", "1.5 > 2",
  };
  const char* const beyondDoubles[] = {"9007199254740993 = 9007199254740992",
                                       "9007199254740993 > 9007199254740992"};
  for (const bool live : {false, true}) {
    for (const char* condition : conditions) {
      const std::string sql = std::string("SELECT COUNT(*) FROM t, u WHERE ") + condition;
      const std::string ordinary = sql + " OR t.ID < 0";
      EXPECT_EQ(Answer(sql, live).Rows, Oracle.Rows(sql)) << condition << " live " << live;
      EXPECT_EQ(Answer(sql, live).Rows, Answer(ordinary, live).Rows) << condition << " live " << live;
    }
    for (const char* condition : beyondDoubles) {
      const std::string sql = std::string("SELECT COUNT(*) FROM t, u WHERE ") + condition;
      EXPECT_EQ(Answer(sql, live).Rows, Answer(sql + " OR t.ID < 0", live).Rows) << condition << " live " << live;
    }
  }
}

// The answer comes from the tables' descriptions, kept since their last
// use: files damaged since are not read. A statement that reads rows finds
// the damage.
TEST_F(SqlRowlessAnswers, NothingIsReadFromTheTables) {
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t, u WHERE t.ID = u.TID"), TRows{"12"});
  Damage("t.DAT");
  Damage("u.IDX");
  for (const bool live : {false, true}) {
    EXPECT_EQ(Answer("SELECT COUNT(*), SUM(t.Amount) FROM t, u WHERE 1 = 2", live).Rows, TRows{"0|NULL"});
    EXPECT_EQ(Answer("SELECT t.Name, u.ID FROM t, u WHERE u.TID = t.ID ORDER BY 1 TOP 0", live).Rows, TRows{});
  }
  EXPECT_THROW(Query("SELECT COUNT(*) FROM t, u WHERE t.ID = u.TID"), ELDBEngineError);
}

// A table no description is held of is opened as ever: a missing one is
// an error. A column the description lacks is refused as by an ordinary
// run, whether the tables were held idle or not.
TEST_F(SqlRowlessAnswers, AMissingTableOrColumnIsStillAnError) {
  for (int run = 0; run < 2; ++run) {
    for (const char* sql :
         {"SELECT COUNT(*) FROM missing WHERE 1 = 2", "SELECT COUNT(*) FROM t, missing WHERE 1 = 2",
          "SELECT ID FROM missing ORDER BY ID TOP 0", "SELECT COUNT(*) FROM t, u WHERE t.Nothing = 1 AND 1 = 2",
          "SELECT Nothing FROM t ORDER BY 1 TOP 0", "SELECT t.ID FROM t, u WHERE u.TID = t.ID ORDER BY t.Nothing TOP 0",
          "SELECT SUM(u.Name) FROM t, u WHERE 1 = 2"})
      EXPECT_THROW(Query(sql), std::exception) << sql;
    EXPECT_EQ(Query("SELECT COUNT(*) FROM t, u WHERE t.ID = u.TID"), TRows{"12"});
  }
}

// A table changed by another process between two statements is described
// as it is now: the name no longer names the file held, so the table is
// opened anew (the name watch tells it without a stat). A restructure
// shows its new column, a dropped table is missing, a password the session
// no longer holds refuses the table.
TEST_F(SqlRowlessAnswers, ATableChangedBetweenStatementsIsDescribedAnew) {
  const char* const rowless = "SELECT * FROM t WHERE 1 = 2";
  const char* const ordinary = "SELECT * FROM t WHERE ID < 0";
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t, u WHERE t.ID = u.TID"), TRows{"12"});
  const std::vector<std::string> before = Answer(rowless, false).Columns;
  ASSERT_EQ(before.size(), 4u);

  const std::string alter = "ALTER TABLE t ADD COLUMN Extra INTEGER";
  ASSERT_EQ(RunInPeer(Dir.Path(), alter), 0);
  for (int run = 0; run < 2; ++run) {
    const TAnswer answer = Answer(rowless, false);
    EXPECT_EQ(answer.Columns.size(), 5u) << run;
    EXPECT_EQ(answer.Columns, Answer(ordinary, false).Columns) << run;
    EXPECT_EQ(answer.Rows, TRows{}) << run;
    EXPECT_EQ(Answer("SELECT COUNT(Extra) FROM t, u TOP 0", false).Rows, TRows{}) << run;
  }

  EXPECT_EQ(Query("SELECT COUNT(*) FROM u WHERE 1 = 2"), TRows{"0"});
  ASSERT_EQ(RunInPeer(Dir.Path(), "DROP TABLE u"), 0);
  for (int run = 0; run < 2; ++run) {
    EXPECT_THROW(Query("SELECT COUNT(*) FROM t, u WHERE 1 = 2"), ELDBEngineError) << run;
    EXPECT_THROW(Query("SELECT u.ID FROM u ORDER BY 1 TOP 0"), ELDBEngineError) << run;
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t WHERE 1 = 2"), TRows{"0"});
}

// The tables of one statement share one read of the name changes: a change
// another process made to any of them before the statement began is found,
// the first table described or a later one.
TEST_F(SqlRowlessAnswers, EveryTableOfAStatementIsDescribedAsItIsNow) {
  const char* const rowless = "SELECT * FROM t, u WHERE 1 = 2";
  const char* const ordinary = "SELECT * FROM t, u WHERE t.ID < 0";
  ASSERT_EQ(Answer(rowless, false).Columns.size(), 6u);
  std::size_t columns = 6;
  for (const std::string table : {"u", "t", "u"}) {
    SCOPED_TRACE(table);
    const std::string alter = "ALTER TABLE " + table + " ADD COLUMN Extra" + std::to_string(columns) + " INTEGER";
    ASSERT_EQ(RunInPeer(Dir.Path(), alter), 0);
    ++columns;
    const TAnswer answer = Answer(rowless, false);
    EXPECT_EQ(answer.Columns.size(), columns);
    EXPECT_EQ(answer.Columns, Answer(ordinary, false).Columns);
    EXPECT_EQ(Answer(rowless, false).Columns, answer.Columns);
  }
}

// The description is lent only to a session that may read the table.
TEST_F(SqlRowlessAnswers, ATableTheSessionMayNotReadIsRefused) {
  TTableDefinition definition;
  TFieldDescriptor id;
  id.SetNumber(1);
  id.SetName("ID");
  id.SetType(kFieldInteger);
  definition.Fields.push_back(id);
  definition.Encrypted = true;
  definition.Password = "s3cret";
  TDataTable* created = nullptr;
  ASSERT_EQ(Directory->CreateTable("secret", false, false, definition, created), 0);
  ASSERT_EQ(Directory->CloseTable(created, false, false, false), 0);
  Session->AddPassword("s3cret");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM secret"), TRows{"0"});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM secret WHERE 1 = 2"), TRows{"0"});
  Session->RemovePassword("s3cret");
  for (int run = 0; run < 2; ++run) {
    EXPECT_THROW(Query("SELECT COUNT(*) FROM secret WHERE 1 = 2"), ELDBEngineError) << run;
    EXPECT_THROW(Query("SELECT ID FROM secret ORDER BY 1 TOP 0"), ELDBEngineError) << run;
  }
}

// A parameter's test may hold at one execution and fail at the next: it
// never decides the answer before the run.
TEST_F(SqlRowlessAnswers, ParametersAreTestedAtEachRun) {
  TQueryStatement& s = NewStatement();
  s.Prepare("SELECT COUNT(*) FROM t, u WHERE ? = 2 AND t.ID = u.TID");
  for (const std::int32_t value : {2, 1, 2}) {
    TParamValues p;
    p.Int(value);
    TDataCursor* cursor = s.Execute(static_cast<std::int32_t>(p.Descriptors.size()), p.Descriptors.data(), p.Data.data());
    EXPECT_EQ(CursorRows(*cursor), TRows{value == 2 ? "12" : "0"}) << value;
  }
}

// While a rowless statement holds the tables' descriptions, other
// statements read and write them, in and out of a transaction, and see
// another process's changes.
TEST_F(SqlRowlessAnswers, DescribedTablesServeEveryOtherStatement) {
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t, u WHERE t.ID = u.TID"), TRows{"12"});
  TQueryStatement& rowless = NewStatement();
  rowless.Prepare("SELECT COUNT(*) FROM t, u WHERE 1 = 2");
  EXPECT_EQ(CursorRows(*rowless.Execute()), TRows{"0"});

  const pid_t peer = StartPeer(Dir.Path(), [](TDataDirectory& directory) {
    RunStatement(directory, "UPDATE t SET Amount = Amount + 1000 WHERE ID <= 3");
    return 0;
  });
  ASSERT_EQ(WaitForPeer(peer), 0);
  Oracle.Exec("UPDATE t SET Amount = Amount + 1000 WHERE ID <= 3");
  const char* const sum = "SELECT SUM(Amount) FROM t";
  EXPECT_EQ(Query(sum), Oracle.Rows(sum));

  Run("START TRANSACTION");
  Both("UPDATE t SET Amount = Amount - 1 WHERE Grp = 1");
  Run("COMMIT");
  EXPECT_EQ(Query(sum), Oracle.Rows(sum));
  EXPECT_EQ(CursorRows(*rowless.Execute()), TRows{"0"});
  const char* const join = "SELECT t.ID, u.ID FROM t, u WHERE u.TID = t.ID ORDER BY 1";
  EXPECT_EQ(Query(join), Oracle.Rows(join));
}

// A rowless statement holds no share mode: another process may restructure
// or drop the table meanwhile, as if it were closed. What the statement
// holds is then no longer the table: another open of it is refused as busy
// while the statement lives, and the next one after finds the new table.
TEST_F(SqlRowlessAnswers, ARestructureMeanwhileIsFoundOnceTheStatementEnds) {
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t"), TRows{"12"});
  auto rowless = std::make_unique<TQueryStatement>(*Directory);
  rowless->Prepare("SELECT COUNT(*) FROM t WHERE 1 = 2");
  EXPECT_EQ(CursorRows(*rowless->Execute()), TRows{"0"});

  const std::string alter = "ALTER TABLE t ADD COLUMN Extra INTEGER";
  ASSERT_EQ(RunInPeer(Dir.Path(), alter), 0);
  Oracle.Exec(alter);
  EXPECT_THROW(Query("SELECT * FROM t"), ELDBEngineError);
  EXPECT_EQ(CursorRows(*rowless->Execute()), TRows{"0"});
  rowless.reset();
  const char* const all = "SELECT * FROM t ORDER BY ID";
  EXPECT_EQ(Query(all), Oracle.Rows(all));
}

}  // namespace
}  // namespace ldb::sqltest
