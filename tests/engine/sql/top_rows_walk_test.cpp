// A limited ORDER BY over one table keeps its first rows while it walks, and
// passes over the records it would not keep where they lie. Over random
// tables larger than a file kept whole, with equal keys, NULLs, deleted
// records whose places new rows took (so the walk's order is not the key's),
// indexed and unindexed conditions, and both a small and a large record
// cache: the limited run gives the first rows of the unlimited run (equal
// keys in the walk's order) and counts the rows before the limit; with the
// ID last in the order, SQLite gives the same rows.
#include <random>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class TopRowsWalk : public TSqlFixture, public ::testing::WithParamInterface<std::int32_t> {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    // The record cache sets how far a walk reads ahead.
    Session->DataBufferBytes = GetParam();
    const char* table =
        "CREATE TABLE t (ID INTEGER, X INTEGER, Y INTEGER, K INTEGER, F FLOAT, T VARCHAR(8), P VARCHAR(250), "
        "PRIMARY KEY (ID))";
    Run(table);
    Oracle.Exec(table);
    Run("CREATE INDEX ByK ON t (K)");
    std::mt19937 random(52);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto row = [&](int id) {
      static const char* const words[] = {"apple", "Apple", "pear", "fig", "kiwi", "lime"};
      const std::string y = pick(7) == 0 ? "NULL" : std::to_string(pick(10) - 2);
      const std::string f = pick(9) == 0 ? "NULL" : std::to_string(pick(30)) + ".5";
      const std::string t = pick(6) == 0 ? "NULL" : "'" + std::string(words[pick(6)]) + "'";
      return "INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(pick(10)) + ", " + y + ", " +
             std::to_string(1 + pick(5)) + ", " + f + ", " + t + ", '" + std::string(200, char('a' + pick(26))) + "')";
    };
    std::vector<std::string> statements;
    for (int id = 1; id <= 2600; ++id) statements.push_back(row(id));
    // New rows take the places of deleted ones: the walk meets them early.
    statements.push_back("DELETE FROM t WHERE X = 3 AND ID < 2000");
    for (int id = 2601; id <= 2800; ++id) statements.push_back(row(id));
    for (const std::string& sql : statements) {
      Run(sql);
      Oracle.Exec(sql);
    }
  }

  using TRun = TLimitedRun;
  TRun Select(const std::string& sql, std::int32_t maxRows) { return SelectLimited(sql, maxRows); }

  TSqliteOracle Oracle;
};

TEST_P(TopRowsWalk, FirstRowsOfTheWholeOrderAndTheirCount) {
  const char* const queries[] = {
      "SELECT ID, X, T FROM t ORDER BY X",
      "SELECT ID, F FROM t ORDER BY F DESC",
      "SELECT ID, T, X FROM t ORDER BY T, X DESC",
      "SELECT ID, X, F FROM t WHERE K = 2 ORDER BY F",
      "SELECT ID, X FROM t WHERE Y > 3 ORDER BY X",
      "SELECT ID, X, Y FROM t WHERE K = 2 AND Y < 5 ORDER BY X DESC",
      "SELECT ID AS A, X, ID, F FROM t WHERE K <> 4 ORDER BY X, F",
      "SELECT X, ID FROM t ORDER BY X NOCASE",
      "SELECT T, ID, X FROM t WHERE UPPER(T) = 'APPLE' ORDER BY X",
      "SELECT ID, P FROM t WHERE K = 5 ORDER BY P DESC",
  };
  for (const char* sql : queries) {
    const TRun whole = Select(sql, -1);
    const std::int64_t all = std::ssize(whole.Rows);
    ASSERT_GT(all, 60) << sql;
    for (const std::int32_t maxRows : {0, 1, 3, 50, 400, 100000}) {
      const TRun limited = Select(sql, maxRows);
      const TRows first(whole.Rows.begin(), whole.Rows.begin() + std::min<std::int64_t>(all, maxRows));
      EXPECT_EQ(limited.Rows, first) << sql << " (at most " << maxRows << " rows)";
      EXPECT_EQ(limited.Before, all) << sql << " (at most " << maxRows << " rows)";
    }
  }
}

TEST_P(TopRowsWalk, SameRowsAsSqlite) {
  const char* const queries[] = {
      "SELECT ID, X, T FROM t ORDER BY X, ID",
      "SELECT ID, X FROM t WHERE K = 2 ORDER BY X DESC, ID",
      "SELECT ID, T FROM t WHERE Y > 3 ORDER BY T, ID DESC",
      "SELECT ID, Y FROM t WHERE K = 1 AND X >= 5 ORDER BY Y DESC, ID",
  };
  for (const char* sql : queries) {
    for (const int top : {1, 7, 120}) {
      const std::string limit = " LIMIT " + std::to_string(top);
      EXPECT_EQ(Select(std::string(sql) + " TOP " + std::to_string(top), -1).Rows, Oracle.Rows(sql + limit))
          << sql << limit;
      EXPECT_EQ(Select(sql, top).Rows, Oracle.Rows(sql + limit)) << sql << limit;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RecordCache, TopRowsWalk, ::testing::Values(16384, 256 << 10));

}  // namespace
}  // namespace ldb::sqltest
