// Changes of many rows inside one transaction: the rows left agree with
// SQLite's, and once the transaction ends another process may change every
// row it changed (no record lock of the transaction is left behind, whether
// the transaction locked its records one by one or took the table range).
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class TTransactionWritesTest : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE t (ID AUTOINC, Part INTEGER, Val INTEGER, Note MEMO, PRIMARY KEY (ID))");
    Run("CREATE INDEX ByPart ON t (Part)");
    Lite.Exec("CREATE TABLE t (ID INTEGER PRIMARY KEY, Part INTEGER, Val INTEGER, Note TEXT)");
    Run("START TRANSACTION");
    for (int id = 1; id <= kRows; ++id) {
      const std::string values = std::to_string(id) + ", " + std::to_string(id % 10) + ", " + std::to_string(id * 7 % 1000) +
                                 ", 'note " + std::to_string(id) + "')";
      Run("INSERT INTO t (ID, Part, Val, Note) VALUES (" + values + " NOAUTOINC");
      Lite.Exec("INSERT INTO t VALUES (" + values);
    }
    Run("COMMIT");
  }

  // SQLite keeps a given ID without being told.
  void Both(const std::string& sql) {
    Run(sql);
    const std::size_t own = sql.find(" NOAUTOINC");
    Lite.Exec(own == std::string::npos ? sql : sql.substr(0, own));
  }

  void ExpectSameRows() {
    const std::string all = "SELECT ID, Part, Val, Note FROM t ORDER BY ID";
    EXPECT_EQ(Query(all), Lite.Rows(all));
  }

  // A peer process that updates every row of `part` with no lock retry:
  // any record lock still held here makes it fail.
  int PeerUpdates(int part) {
    const int rows = std::stoi(Lite.Rows("SELECT COUNT(*) FROM t WHERE Part = " + std::to_string(part)).at(0));
    const pid_t peer = StartPeer(Dir.Path(), [part, rows](TDataDirectory& db) {
      db.Session().SetLockRetryCount(0);
      const std::string sql = "UPDATE t SET Val = Val + 1000 WHERE Part = " + std::to_string(part);
      return RunStatement(db, sql) == rows ? 0 : 1;
    });
    return WaitForPeer(peer);
  }

  static constexpr int kRows = 2000;
  TSqliteOracle Lite;
};

TEST_F(TTransactionWritesTest, ScatteredRowsChangedInOneTransactionAreLeftAsSqliteLeavesThem) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Statements;
  };
  // A tenth of the rows, scattered (far more than a transaction locks one
  // by one), then a few; memo values written over; a key range deleted.
  const TCase cases[] = {
      {"update a tenth", {"UPDATE t SET Val = Val + 1 WHERE Part = 3"}},
      {"update few", {"UPDATE t SET Val = Val + 2 WHERE ID < 6"}},
      {"update memos", {"UPDATE t SET Note = 'changed memo' WHERE Part = 4"}},
      {"delete range", {"DELETE FROM t WHERE ID >= 500 AND ID < 900"}},
      // The same IDs given again: nothing of the deleted rows is left in the
      // indexes.
      {"put back", {"INSERT INTO t (ID, Part, Val, Note) VALUES (500, 0, 5, 'back') NOAUTOINC",
                    "INSERT INTO t (ID, Part, Val, Note) VALUES (899, 0, 9, 'back') NOAUTOINC"}},
      {"several", {"UPDATE t SET Val = 0 WHERE Part = 5", "DELETE FROM t WHERE Part = 6", "UPDATE t SET Part = 9 WHERE Part = 7"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    for (const std::string& sql : c.Statements) Both(sql);
    Run("COMMIT");
    Lite.Exec("COMMIT");
    ExpectSameRows();
    // Every record lock went with the transaction, and the index keeps the
    // rows a peer finds.
    EXPECT_EQ(PeerUpdates(1), 0);
    Lite.Exec("UPDATE t SET Val = Val + 1000 WHERE Part = 1");
    ExpectSameRows();
  }
}

TEST_F(TTransactionWritesTest, ARolledBackTransactionOfManyRowsLeavesNoLockAndNoChange) {
  Run("START TRANSACTION");
  Run("UPDATE t SET Val = -1 WHERE Part = 1");
  Run("ROLLBACK");
  ExpectSameRows();
  EXPECT_EQ(PeerUpdates(1), 0);
}

// Memo values rewritten round after round, in transactions, with few BLOB
// blocks cached: each round takes the blocks the one before gave back
// (neighbours and scattered ones, chains of one to three blocks), a rolled
// back round gives nothing away, memos emptied give their chains back and
// empty ones written over take new ones, and every memo stays whole: the
// rows are SQLite's and the table verifies clean (no block is lost).
TEST_F(TTransactionWritesTest, MemosRewrittenRoundAfterRoundStayWholeThroughReusedBlocks) {
  Session->BlobBufferBytes = 1024;
  const auto memo = [](int round, std::size_t size) {
    if (size == 0) return std::string();
    std::string s = "round " + std::to_string(round) + " ";
    while (s.size() < size) s += char('a' + (s.size() * 7 + std::size_t(round)) % 26);
    return s;
  };
  struct TRound {
    const char* Where;
    std::size_t Size;
    bool RolledBack;
  };
  const TRound rounds[] = {
      {"Part = 4", 600, false},        {"Part = 4", 60, false},           {"Part IN (2, 4)", 1100, false},
      {"ID < 300", 40, false},         {"Part = 2", 900, true},           {"Part = 2 OR ID < 100", 300, false},
      {"Part IN (2, 4, 6)", 1400, false}, {"Part = 6", 20, true},         {"Part = 6", 700, false},
      {"Part = 8", 0, false},          {"Part IN (6, 8)", 0, false},      {"Part = 8", 0, true},
      {"Part IN (1, 8)", 500, false},
  };
  for (std::size_t r = 0; r < std::size(rounds); ++r) {
    const TRound& round = rounds[r];
    SCOPED_TRACE(std::string(round.Where) + ", round " + std::to_string(r));
    const std::string sql = "UPDATE t SET Note = '" + memo(int(r), round.Size) + "' WHERE " + round.Where;
    // An empty memo reads as NULL here.
    const std::string lite = round.Size == 0 ? "UPDATE t SET Note = NULL WHERE " + std::string(round.Where) : sql;
    Run("START TRANSACTION");
    Run(sql);
    if (round.RolledBack) {
      Run("ROLLBACK");
    } else {
      Run("COMMIT");
      Lite.Exec(lite);
    }
    ExpectSameRows();
  }
  TDataCursor check(*Directory);
  check.SetTableName("t");
  check.Options().Exclusive = true;
  std::vector<std::string> findings;
  check.Callbacks().SetVerifyLogCallback([&](TDataCursor&, const std::string& line) { findings.push_back(line); });
  EXPECT_TRUE(check.Maintenance().VerifyTable(true, false, false, false, false)) << ::testing::PrintToString(findings);
}

// A prepared INSERT filling an empty table inside a transaction: what the
// transaction reads of its own rows (by an index, in its order, a range, a
// unique key refused), and what the commit leaves, is what SQLite answers.
TEST_F(TTransactionWritesTest, RowsInsertedIntoAnEmptyTableReadAlikeInsideAndAfterTheTransaction) {
  Both("CREATE TABLE f (ID AUTOINC, Grp INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
  Both("CREATE INDEX ByGrp ON f (Grp)");
  Both("CREATE UNIQUE INDEX ByName ON f (Name)");
  const std::vector<std::string> reads = {
      "SELECT ID, Grp, Name FROM f WHERE Grp = 7 ORDER BY ID",
      "SELECT Grp, ID FROM f ORDER BY Grp, ID",
      "SELECT Name, ID FROM f WHERE Name >= 'n12' AND Name < 'n13' ORDER BY Name",
      "SELECT COUNT(*) FROM f WHERE Grp BETWEEN 3 AND 5",
  };
  const auto expectSameReads = [&] {
    for (const std::string& sql : reads) EXPECT_EQ(Query(sql), Lite.Rows(sql)) << sql;
  };
  Run("START TRANSACTION");
  Lite.Exec("BEGIN");
  {
    TQueryStatement insert(*Directory);
    insert.Prepare("INSERT INTO f (Grp, Name) VALUES (?, ?)");
    for (int r = 1; r <= 1500; ++r) {
      // Names repeat now and then: the unique index refuses those rows.
      const std::string name = "n" + std::to_string(r % 700 == 0 ? 7 : r);
      TParamValues p;
      p.Int(r * 7919 % 41);
      p.Text(name);
      bool refused = false;
      try {
        insert.Execute(static_cast<std::int32_t>(p.Descriptors.size()), p.Descriptors.data(), p.Data.data());
      } catch (const ELDBEngineError&) {
        refused = true;
      }
      EXPECT_EQ(refused, r % 700 == 0) << r;
      if (!refused)
        Lite.Exec("INSERT INTO f VALUES (" + std::to_string(r - r / 700) + ", " + std::to_string(r * 7919 % 41) +
                  ", '" + name + "')");
    }
    expectSameReads();
    // Rows added after the reads go into the trees one by one.
    Run("INSERT INTO f (Grp, Name) VALUES (7, 'late')");
    Lite.Exec("INSERT INTO f VALUES (1499, 7, 'late')");
  }
  Run("COMMIT");
  Lite.Exec("COMMIT");
  expectSameReads();
  TDataCursor check(*Directory);
  check.SetTableName("f");
  check.Options().Exclusive = true;
  EXPECT_TRUE(check.Maintenance().VerifyTable(true, false, false, false, false));
}

// A table past the size whose data file is kept whole: its walks keep a
// copy of the file, and a commit of rows a few apart writes the rows between
// them from that copy in the same call. What another process then reads
// from the file is what SQLite holds.
TEST_F(TSqlFixture, ScatteredChangesOfAWalkedTableReachTheFileWithTheRowsBetweenThem) {
  constexpr int kWideRows = 4200;
  TSqliteOracle lite;
  Run("CREATE TABLE w (ID AUTOINC, Part INTEGER, Val INTEGER, Pad VARCHAR(250), PRIMARY KEY (ID))");
  lite.Exec("CREATE TABLE w (ID INTEGER PRIMARY KEY, Part INTEGER, Val INTEGER, Pad TEXT)");
  Run("START TRANSACTION");
  lite.Exec("BEGIN");
  for (int id = 1; id <= kWideRows; ++id) {
    const std::string values = std::to_string(id) + ", " + std::to_string(id % 7) + ", " + std::to_string(id) +
                               ", 'pad " + std::to_string(id * 31 % 997) + "')";
    Run("INSERT INTO w (ID, Part, Val, Pad) VALUES (" + values + " NOAUTOINC");
    lite.Exec("INSERT INTO w VALUES (" + values);
  }
  Run("COMMIT");
  lite.Exec("COMMIT");
  const std::string all = "SELECT ID, Part, Val, Pad FROM w ORDER BY ID";
  // Two whole walks: the second reads the file's copy.
  for (int walk = 0; walk < 2; ++walk) EXPECT_EQ(Query("SELECT COUNT(*) FROM w WHERE Val < 0"), TRows{"0"});
  for (const std::string& sql : {std::string("START TRANSACTION"), std::string("UPDATE w SET Val = Val + 1 WHERE Part = 3"),
                                 std::string("UPDATE w SET Pad = 'changed' WHERE Part = 5 AND ID > 2000"),
                                 std::string("COMMIT")}) {
    Run(sql);
    lite.Exec(sql == "START TRANSACTION" ? "BEGIN" : sql);
  }
  const TRows expected = lite.Rows(all);
  EXPECT_EQ(Query(all), expected);
  const pid_t peer = StartPeer(Dir.Path(), [&](TDataDirectory& db) {
    TQueryStatement statement(db);
    statement.Prepare(all);
    return CursorRows(*statement.Execute()) == expected ? 0 : 1;
  });
  EXPECT_EQ(WaitForPeer(peer), 0);
}

}  // namespace
}  // namespace ldb::sqltest
