// Statements over tables kept open between them: the same rows as SQLite's
// however the table changed in between (this session, another session of
// the process, another process, a restructure).
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlIdleTables : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Both("CREATE TABLE o (OrderID INTEGER, CustID INTEGER, Amount INTEGER, PRIMARY KEY (OrderID))");
    Run("CREATE INDEX ByCust ON o (CustID)");
    for (int id = 1; id <= 30; ++id)
      Both("INSERT INTO o VALUES (" + std::to_string(id) + ", " + std::to_string((id * 17) % 31) + ", " +
           std::to_string(id * 10) + ")");
  }

  void Both(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }

  // Another session of this process runs the statement.
  void OtherSession(const std::string& sql) {
    TDataSession session;
    session.SetLockRetryCount(0);
    session.SetPrivateDir(Dir.Path());
    RunStatement(session.OpenDatabase("db", Dir.Path()), sql);
  }

  // Another process runs the statement; the exit status says how it went.
  int OtherProcess(const std::string& sql) {
    return WaitForPeer(StartPeer(Dir.Path(), [&](TDataDirectory& directory) {
      directory.Session().SetLockRetryCount(0);
      RunStatement(directory, sql);
      return 0;
    }));
  }

  void Check() {
    for (const char* sql : {"SELECT OrderID, CustID, Amount FROM o ORDER BY CustID", "SELECT * FROM o"}) {
      // Twice: the second run finds the table idle after the first.
      for (int run = 0; run < 2; ++run) {
        TRows mine = Query(sql);
        TRows theirs = Oracle.Rows(sql);
        if (std::string(sql).find("ORDER BY") == std::string::npos) {
          std::sort(mine.begin(), mine.end());
          std::sort(theirs.begin(), theirs.end());
        }
        EXPECT_EQ(mine, theirs) << sql;
      }
    }
    EXPECT_EQ(Query("SELECT OrderID, CustID FROM o ORDER BY CustID TOP 3"),
              Oracle.Rows("SELECT OrderID, CustID FROM o ORDER BY CustID LIMIT 3"));
    EXPECT_EQ(Query("SELECT OrderID, CustID, Amount FROM o WHERE Amount > 50 ORDER BY CustID TOP 40"),
              Oracle.Rows("SELECT OrderID, CustID, Amount FROM o WHERE Amount > 50 ORDER BY CustID, OrderID LIMIT 40"));
    EXPECT_EQ(Query("SELECT CustID, OrderID FROM o ORDER BY CustID DESC TOP 4"),
              Oracle.Rows("SELECT CustID, OrderID FROM o ORDER BY CustID DESC, OrderID LIMIT 4"));
  }

  TSqliteOracle Oracle;
};

TEST_F(SqlIdleTables, RepeatedStatementsSeeEveryChange) {
  Check();
  Both("UPDATE o SET Amount = Amount + 1 WHERE CustID < 10");
  Check();

  const std::string update = "UPDATE o SET CustID = CustID + 100 WHERE OrderID IN (3, 7, 11)";
  OtherSession(update);
  Oracle.Exec(update);
  Check();

  for (const std::string& sql :
       {std::string("DELETE FROM o WHERE OrderID > 25"), std::string("INSERT INTO o VALUES (40, 2, 7)"),
        std::string("UPDATE o SET Amount = 0 WHERE OrderID = 1")}) {
    ASSERT_EQ(OtherProcess(sql), 0) << sql;
    Oracle.Exec(sql);
    Check();
  }

  // A restructure swaps new files in under the table's names.
  const std::string alter = "ALTER TABLE o ADD COLUMN Extra INTEGER";
  ASSERT_EQ(OtherProcess(alter), 0);
  Oracle.Exec(alter);
  Check();
  const std::string fill = "UPDATE o SET Extra = OrderID * 2 WHERE OrderID < 5";
  OtherSession(fill);
  Oracle.Exec(fill);
  Check();
}

// Live statements of an index order's first rows, prepared once and run
// again after each change by another session or process, give SQLite's rows:
// without a condition (cut by the index's counts) and with one (by a walk).
TEST_F(SqlIdleTables, RepeatedLiveFirstRowsSeeEveryChange) {
  struct TCase {
    const char* Ours;
    const char* Theirs;
  };
  const TCase cases[] = {
      {"SELECT OrderID, CustID AS C FROM o ORDER BY CustID TOP 6",
       "SELECT OrderID, CustID AS C FROM o ORDER BY CustID, OrderID LIMIT 6"},
      {"SELECT Amount, OrderID, CustID FROM o WHERE Amount > 60 ORDER BY CustID TOP 5",
       "SELECT Amount, OrderID, CustID FROM o WHERE Amount > 60 ORDER BY CustID, OrderID LIMIT 5"},
  };
  std::vector<TQueryStatement*> statements;
  for (const TCase& c : cases) {
    TQueryStatement& s = NewStatement();
    s.RequestLive = true;
    s.Prepare(c.Ours);
    statements.push_back(&s);
  }
  auto check = [&] {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      TDataCursor* cursor = statements[i]->Execute();
      EXPECT_TRUE(statements[i]->LiveResult) << cases[i].Ours;
      EXPECT_EQ(CursorRows(*cursor), Oracle.Rows(cases[i].Theirs)) << cases[i].Ours;
    }
  };
  check();
  const std::string update = "UPDATE o SET CustID = CustID - 40 WHERE OrderID IN (4, 9, 20)";
  OtherSession(update);
  Oracle.Exec(update);
  check();
  for (const std::string& sql : {std::string("DELETE FROM o WHERE CustID < 0 OR OrderID = 2"),
                                 std::string("INSERT INTO o VALUES (41, 0, 700)"),
                                 std::string("UPDATE o SET Amount = 5 WHERE CustID < 4")}) {
    ASSERT_EQ(OtherProcess(sql), 0) << sql;
    Oracle.Exec(sql);
    check();
  }
}

// Tables over a megabyte: a repeated walk takes the file's copy, kept
// between statements, and the join's probes the index pages kept from the
// run before. Every change, by this session or another process, shows.
TEST_F(SqlIdleTables, RepeatedWalksAndProbesOfLargeTablesSeeEveryChange) {
  Both("CREATE TABLE bigc (CustID INTEGER, Name VARCHAR(40), Status INTEGER, Pad VARCHAR(250), PRIMARY KEY (CustID))");
  Both("CREATE TABLE bigo (OrderID INTEGER, CustID INTEGER, Status INTEGER, PRIMARY KEY (OrderID))");
  const char* const names[] = {"anna", "boris", "carla", "dieter", "emil", "hans", "gustav", "hilde",
                               "ingo", "jonas", "karl", "lotte", "marta", "stefan", "otto", "paula"};
  for (int id = 1; id <= 16; ++id)
    Both("INSERT INTO bigc VALUES (" + std::to_string(id) + ", '" + names[id - 1] + "', " + std::to_string(id % 8) +
         ", '" + std::string(200, char('a' + id)) + "')");
  for (int rows = 16; rows < 4096; rows *= 2)
    Both("INSERT INTO bigc SELECT CustID + " + std::to_string(rows) + ", Name, Status, Pad FROM bigc");
  Both("INSERT INTO bigo SELECT CustID, 4097 - CustID, Status FROM bigc");
  const auto check = [&] {
    for (const char* sql :
         {"SELECT CustID, Name FROM bigc WHERE Name LIKE '%an%'",
          "SELECT o.OrderID, c.Name FROM bigo o JOIN bigc c ON (c.CustID = o.CustID) WHERE (o.Status = 3) "
          "ORDER BY c.Name, o.OrderID"}) {
      const TRows theirs = Oracle.Rows(sql);
      // The second run reads the walked file whole, the third takes that copy.
      for (int run = 0; run < 3; ++run) {
        TRows mine = Query(sql);
        if (std::string(sql).find("ORDER BY") == std::string::npos) {
          std::sort(mine.begin(), mine.end());
          TRows sorted = theirs;
          std::sort(sorted.begin(), sorted.end());
          EXPECT_EQ(mine, sorted) << sql << " run " << run;
        } else {
          EXPECT_EQ(mine, theirs) << sql << " run " << run;
        }
      }
    }
  };
  check();
  for (const std::string& sql :
       {std::string("UPDATE bigc SET Name = 'zzan' WHERE CustID IN (5, 2000, 4000)"),
        std::string("DELETE FROM bigc WHERE CustID > 4050 OR CustID = 77"),
        std::string("INSERT INTO bigc VALUES (5000, 'anton', 3, 'p')"),
        std::string("UPDATE bigo SET Status = 3, CustID = 5000 WHERE OrderID < 40")}) {
    ASSERT_EQ(OtherProcess(sql), 0) << sql;
    Oracle.Exec(sql);
    check();
  }
  Both("UPDATE bigc SET Name = 'fran' WHERE CustID < 30");
  check();
}

// The table a statement left idle is deleted, renamed and made anew by
// other sessions and processes as if it had been closed.
TEST_F(SqlIdleTables, IdleTableStandsInNoOnesWay) {
  Check();
  ASSERT_EQ(OtherProcess("DROP TABLE o"), 0);
  EXPECT_THROW(Query("SELECT * FROM o"), ELDBEngineError);
  OtherSession("CREATE TABLE o (OrderID INTEGER, CustID INTEGER, Amount INTEGER, PRIMARY KEY (OrderID))");
  Oracle.Exec("DELETE FROM o");
  Check();
  Both("INSERT INTO o VALUES (1, 5, 50)");
  Check();
  OtherSession("DROP TABLE o");
  EXPECT_THROW(Query("SELECT * FROM o"), ELDBEngineError);
}

}  // namespace
}  // namespace ldb::sqltest
