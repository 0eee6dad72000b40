// Transactions of several processes over the same tables: two that reach
// the tables in opposite orders never wait out each other (one is refused
// within its session's wait and rolls back, the other goes on), a writer
// behind a commit still waits it out, and many writers with readers beside
// them lose no committed change.
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/sql/sql_exec_support.h"
#include "platform/os/system.h"
#include "tests/support/thread_waits.h"

namespace ldb::sqltest {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A one-way channel of single bytes between the test and a peer process.
class TSignal {
 public:
  TSignal() { EXPECT_EQ(pipe(fd_), 0); }
  ~TSignal() {
    close(fd_[0]);
    close(fd_[1]);
  }
  TSignal(const TSignal&) = delete;
  TSignal& operator=(const TSignal&) = delete;
  void Send(char c) { (void)!write(fd_[1], &c, 1); }
  char Receive() {
    char c = 0;
    return read(fd_[0], &c, 1) == 1 ? c : '\0';
  }

 private:
  int fd_[2] = {-1, -1};
};

class SqlTransactionOrder : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE KRV_File (FileID INTEGER, Filename VARCHAR(20), PRIMARY KEY (FileID))");
    Run("CREATE TABLE KRV_Link (FileID INTEGER, KeywordID INTEGER)");
    Run("INSERT INTO KRV_File VALUES (860, 'a.jpg')");
    Run("INSERT INTO KRV_Link VALUES (860, 1)");
  }

  // The code of the engine error a statement raises; 0 when it succeeds.
  TErrorCode CodeOf(const std::string& sql) {
    try {
      Run(sql);
    } catch (const ELDBEngineError& e) {
      LastError = e.what();
      return e.ErrorCode;
    }
    return 0;
  }

  std::string LastError;
};

struct TSessionWait {
  std::uint8_t retries;
  std::uint16_t pauseMs;
};

class SqlOppositeOrder : public SqlTransactionOrder, public ::testing::WithParamInterface<TSessionWait> {};

// Each process holds one table and reaches for the other's. The one that
// goes against the common order (KRV_File before KRV_Link) is refused after
// its session's wait; its rollback lets the other finish.
TEST_P(SqlOppositeOrder, OneSideIsRefusedWithinItsWaitAndTheOtherGoesOn) {
  const TSessionWait wait = GetParam();
  Session->SetLockRetryCount(wait.retries);
  Session->SetLockWaitTime(wait.pauseMs);
  TSignal toPeer, fromPeer;
  const pid_t peer = StartPeer(Dir.Path(), [&](TDataDirectory& directory) {
    directory.Session().SetLockRetryCount(0);
    directory.Session().SetLockWaitTime(0);
    if (toPeer.Receive() != 'a') return 1;
    RunStatement(directory, "START TRANSACTION");
    RunStatement(directory, "INSERT INTO KRV_File VALUES (10001, 'x.jpg')");
    fromPeer.Send('b');
    if (toPeer.Receive() != 'c') return 2;
    // In the common order: waits out the other transaction.
    RunStatement(directory, "INSERT INTO KRV_Link VALUES (10001, 1)");
    RunStatement(directory, "COMMIT");
    return 0;
  });
  ASSERT_GT(peer, 0);
  Run("START TRANSACTION");
  EXPECT_EQ(Run("DELETE FROM KRV_Link WHERE FileID = 860"), 1);
  toPeer.Send('a');
  ASSERT_EQ(fromPeer.Receive(), 'b');
  toPeer.Send('c');
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(CodeOf("DELETE FROM KRV_File WHERE FileID = 860"), LDB_LOCKTIMEOUT);
  const double waited = SecondsSince(start);
  EXPECT_NE(LastError.find("KRV_File"), std::string::npos) << LastError;
  EXPECT_GE(waited, wait.retries * wait.pauseMs / 1000.0);
  // The file layer's long retry would wait about 100 s.
  EXPECT_LT(waited, 40.0) << "the file layer's long retry was used against the order";
  Run("ROLLBACK");
  EXPECT_EQ(WaitForPeer(peer), 0);
  EXPECT_EQ(Query("SELECT FileID FROM KRV_File ORDER BY FileID"), (TRows{"860", "10001"}));
  EXPECT_EQ(Query("SELECT FileID, KeywordID FROM KRV_Link ORDER BY FileID"), (TRows{"860|1", "10001|1"}));
}

INSTANTIATE_TEST_SUITE_P(Waits, SqlOppositeOrder,
                         ::testing::Values(TSessionWait{0, 0}, TSessionWait{15, 100}),
                         [](const auto& info) {
                           return "Retries" + std::to_string(info.param.retries) + "Pause" +
                                  std::to_string(info.param.pauseMs);
                         });

// A transaction's tables begin in the common order whatever order this
// process opened them in. Here KRV_Link was opened first; another process
// holds it and then reaches for KRV_File. Taken in the common order,
// KRV_File is already ours, so the other process is refused and rolls back
// and our start goes on; in open order we would wait for KRV_Link holding
// nothing, and the other would take KRV_File.
TEST_F(SqlTransactionOrder, TablesOpenAtTheStartAreLockedInTheCommonOrder) {
  TDataCursor link(*Directory);
  link.SetTableName("KRV_Link");
  link.Open();
  TDataCursor file(*Directory);
  file.SetTableName("KRV_File");
  file.Open();
  TSignal toPeer, fromPeer;
  const pid_t peer = StartPeer(Dir.Path(), [&](TDataDirectory& directory) {
    directory.Session().SetLockRetryCount(0);
    RunStatement(directory, "START TRANSACTION");
    RunStatement(directory, "DELETE FROM KRV_Link WHERE FileID = 860");
    fromPeer.Send('a');
    // 'b' comes once the test's start has taken what it can and waits for the rest.
    if (toPeer.Receive() != 'b') return 1;
    TErrorCode code = 0;
    try {
      RunStatement(directory, "INSERT INTO KRV_File VALUES (10004, 'w.jpg')");
    } catch (const ELDBEngineError& e) {
      code = e.ErrorCode;
    }
    RunStatement(directory, "ROLLBACK");
    return code == LDB_LOCKTIMEOUT ? 0 : 2;
  });
  ASSERT_GT(peer, 0);
  ASSERT_EQ(fromPeer.Receive(), 'a');
  lumora_test::TWhenPausing waiting([&] { toPeer.Send('b'); });
  Run("START TRANSACTION");
  const bool waited = waiting.Finish();
  if (!waited) toPeer.Send('b');
  EXPECT_TRUE(waited) << "the start did not wait for the table the other process holds";
  EXPECT_EQ(CodeOf("INSERT INTO KRV_Link VALUES (1, 1)"), 0) << LastError;
  Run("COMMIT");
  EXPECT_EQ(WaitForPeer(peer), 0) << "the other process took KRV_File while this one started";
  EXPECT_EQ(Query("SELECT FileID FROM KRV_Link ORDER BY FileID"), (TRows{"1", "860"}));
  EXPECT_EQ(Query("SELECT FileID FROM KRV_File ORDER BY FileID"), (TRows{"860"}));
}

// A statement run WITH LOCKS holds the tables it reads for its whole run:
// it takes them in the common order, not in the order it names them, and
// gives back what it holds while one stays busy. A writer that holds
// KRV_File and then wants KRV_Link gets both, and the statement then runs.
TEST_F(SqlTransactionOrder, AStatementWithLocksNeverHoldsATableAWriterWaitsFor) {
  // About three seconds of the file layer's waiting, on both sides.
  const plat::RetryPolicy patience{1000, std::chrono::milliseconds(3)};
  TSignal fromPeer;
  const pid_t peer = StartPeer(Dir.Path(), [&](TDataDirectory& directory) {
    plat::ScopedRetryPolicy waits(patience);
    TDataCursor file(directory), link(directory);
    file.SetTableName("KRV_File");
    file.Open();
    link.SetTableName("KRV_Link");
    link.Open();
    file.GetTable()->WriteLock();
    fromPeer.Send('a');
    // Time for the statement to begin waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    link.GetTable()->WriteLock();
    link.GetTable()->WriteUnlock();
    file.GetTable()->WriteUnlock();
    return 0;
  });
  ASSERT_GT(peer, 0);
  ASSERT_EQ(fromPeer.Receive(), 'a');
  plat::ScopedRetryPolicy waits(patience);
  EXPECT_EQ(Query("SELECT l.KeywordID FROM KRV_Link l JOIN KRV_File f ON f.FileID = l.FileID WITH LOCKS"),
            (TRows{"1"}));
  EXPECT_EQ(WaitForPeer(peer), 0);
}

class SqlBehindACommit : public SqlTransactionOrder, public ::testing::WithParamInterface<bool> {};

// A writer that holds nothing else, alone or as a transaction's first
// table, waits out another process's transaction and writes when it ends.
TEST_P(SqlBehindACommit, AWriterHoldingNothingElseWaitsTheCommitOut) {
  const bool inTransaction = GetParam();
  TSignal toPeer, fromPeer;
  const pid_t peer = StartPeer(Dir.Path(), [&](TDataDirectory& directory) {
    RunStatement(directory, "START TRANSACTION");
    RunStatement(directory, "INSERT INTO KRV_File VALUES (10002, 'y.jpg')");
    fromPeer.Send('a');
    // 'b' comes once the test's write waits.
    if (toPeer.Receive() != 'b') return 1;
    RunStatement(directory, "COMMIT");
    return 0;
  });
  ASSERT_GT(peer, 0);
  ASSERT_EQ(fromPeer.Receive(), 'a');
  lumora_test::TWhenPausing waiting([&] { toPeer.Send('b'); });
  if (inTransaction) Run("START TRANSACTION");
  EXPECT_EQ(CodeOf("INSERT INTO KRV_File VALUES (10003, 'z.jpg')"), 0) << LastError;
  const bool waited = waiting.Finish();
  if (!waited) toPeer.Send('b');
  if (inTransaction) Run("COMMIT");
  EXPECT_TRUE(waited) << "the write did not wait for the commit";
  EXPECT_EQ(WaitForPeer(peer), 0);
  EXPECT_EQ(Query("SELECT FileID FROM KRV_File ORDER BY FileID"), (TRows{"860", "10002", "10003"}));
}

INSTANTIATE_TEST_SUITE_P(Writers, SqlBehindACommit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InATransaction" : "Alone"; });

// Three writers run a fixed number of random transactions each over three
// tables, retrying a transaction the lock order refuses, while a reader keeps
// asking until the last writer is done; every committed change is there
// afterwards and every table verifies clean.
TEST_F(SqlTransactionOrder, ManyWritersAndAReaderLoseNothing) {
  const char* const tables[] = {"T1", "T2", "T3"};
  for (const char* t : tables) Run(std::string("CREATE TABLE ") + t + " (ID INTEGER, V INTEGER, PRIMARY KEY (ID))");
  // The work is counted, not timed: the same transactions on a fast or a
  // slow machine. The deadline only ends a run that no longer moves.
  constexpr int kTransactions = 200;
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  auto expectedFile = [&](int writer) { return Dir.Path() + "/expected" + std::to_string(writer) + ".txt"; };
  // The writers hold the writing end of this pipe; the reader asks on until
  // it reads the end of it, when the last writer has ended.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  std::vector<pid_t> peers;
  for (int writer = 1; writer <= 3; ++writer) {
    peers.push_back(StartPeer(Dir.Path(), [&, writer](TDataDirectory& directory) {
      close(done[0]);
      directory.Session().SetLockRetryCount(2);
      directory.Session().SetLockWaitTime(5);
      std::mt19937 random(static_cast<unsigned>(writer));
      // Committed rows of this writer: table -> id -> value.
      std::map<int, std::map<int, int>> committed;
      int nextId = writer * 1000000;
      int commits = 0;
      for (int attempt = 0; attempt < kTransactions && Clock::now() < deadline; ++attempt) {
        auto pending = committed;
        std::vector<std::string> statements;
        const int steps = 1 + static_cast<int>(random() % 3);
        for (int s = 0; s < steps; ++s) {
          const int t = static_cast<int>(random() % 3);
          auto& rows = pending[t];
          const std::string name = tables[t];
          const int kind = static_cast<int>(random() % 3);
          if (kind == 0 || rows.empty()) {
            const int id = ++nextId;
            const int v = static_cast<int>(random() % 1000);
            rows[id] = v;
            statements.push_back("INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", " + std::to_string(v) + ")");
          } else {
            auto row = rows.begin();
            std::advance(row, static_cast<long>(random() % rows.size()));
            const std::string where = " WHERE ID = " + std::to_string(row->first);
            if (kind == 1) {
              row->second += 1;
              statements.push_back("UPDATE " + name + " SET V = V + 1" + where);
            } else {
              rows.erase(row);
              statements.push_back("DELETE FROM " + name + where);
            }
          }
        }
        const bool commit = random() % 5 != 0;
        try {
          RunStatement(directory, "START TRANSACTION");
          for (const std::string& sql : statements)
            if (RunStatement(directory, sql) != 1) return 3;
          RunStatement(directory, commit ? "COMMIT" : "ROLLBACK");
          if (commit) {
            committed = std::move(pending);
            ++commits;
          }
        } catch (const ELDBEngineError& e) {
          RunStatement(directory, "ROLLBACK");
          // Only the lock order refuses; anything else is a fault.
          if (e.ErrorCode != LDB_LOCKTIMEOUT) return 4;
        }
      }
      {
        std::ofstream out(expectedFile(writer));
        for (const auto& [t, rows] : committed)
          for (const auto& [id, v] : rows) out << tables[t] << "|" << id << "|" << v << "\n";
      }
      return commits > 0 ? 0 : 5;
    }));
  }
  const pid_t reader = StartPeer(Dir.Path(), [&](TDataDirectory& directory) {
    close(done[1]);
    fcntl(done[0], F_SETFL, O_NONBLOCK);
    int answered = 0;
    char byte;
    // At least one round, should the writers be done before it starts.
    for (bool more = true; more;) {
      more = read(done[0], &byte, 1) != 0 && Clock::now() < deadline;
      for (const char* t : tables) {
        TQueryStatement statement(directory);
        statement.Prepare(std::string("SELECT ID, V FROM ") + t + " WHERE V >= 0 ORDER BY ID");
        if (statement.Execute() == nullptr) return 6;
        ++answered;
      }
    }
    return answered > 0 ? 0 : 7;
  });
  close(done[0]);
  close(done[1]);
  for (pid_t peer : peers) EXPECT_EQ(WaitForPeer(peer), 0);
  EXPECT_EQ(WaitForPeer(reader), 0) << "a search beside the writers failed";
  std::vector<std::string> expected;
  for (int writer = 1; writer <= 3; ++writer) {
    std::ifstream in(expectedFile(writer));
    for (std::string line; std::getline(in, line);) expected.push_back(line);
  }
  std::vector<std::string> found;
  for (const char* t : tables) {
    for (const std::string& row : Query(std::string("SELECT ID, V FROM ") + t)) found.push_back(std::string(t) + "|" + row);
    TDataCursor check(*Directory);
    check.SetTableName(t);
    check.Options().Exclusive = true;
    std::vector<std::string> findings;
    check.Callbacks().SetVerifyLogCallback([&](TDataCursor&, const std::string& line) { findings.push_back(line); });
    EXPECT_TRUE(check.Maintenance().VerifyTable(true, false, false, false, false))
        << t << ::testing::PrintToString(findings);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace ldb::sqltest
