// A join edge whose equalities fix every column of a unique index of
// several columns (a links table's (FileID, KeywordID) key) finds its
// partner by that index, from the index alone when the key is the whole
// row. Its rows, their order and their count before the row limit are those
// of the general road (NOJOINOPTIMIZE) and of SQLite, with dangling links,
// NULL outer values, LEFT joins and conditions the key does not cover.
#include <ctime>
#include <random>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class CompositeKeyProbe : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    const char* tables[] = {
        "CREATE TABLE f (FileID INTEGER, T INTEGER, N VARCHAR(8), PRIMARY KEY (FileID))",
        "CREATE TABLE l (FileID INTEGER, KeywordID INTEGER, PRIMARY KEY (FileID, KeywordID))",
        // The key is not the whole row: the record is read.
        "CREATE TABLE w (KeywordID INTEGER, FileID INTEGER, Weight INTEGER, PRIMARY KEY (FileID, KeywordID))",
    };
    for (const char* sql : tables) {
      Run(sql);
      Oracle.Exec(sql);
    }
    Run("CREATE INDEX ByKeywordID ON l (KeywordID)");
    Run("CREATE INDEX ByFileID ON l (FileID)");
  }

  // Random files (some IDs missing, some T NULL), each linked to a random
  // set of keywords, and links to files that are not there.
  void Fill(std::uint32_t seed, int files) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<std::string> inserts;
    for (int id = 1; id <= files + files / 10; ++id) {
      if (id <= files && pick(6) != 0) {
        const std::string t = pick(8) == 0 ? "NULL" : std::to_string(pick(files) + 1);
        inserts.push_back("INSERT INTO f VALUES (" + std::to_string(id) + ", " + t + ", 'n" +
                          std::to_string(pick(4)) + "')");
      }
      for (int keyword = 1; keyword <= 6; ++keyword) {
        if (pick(3) == 0)
          inserts.push_back("INSERT INTO l VALUES (" + std::to_string(id) + ", " + std::to_string(keyword) + ")");
        if (pick(5) == 0) {
          const std::string weight = pick(4) == 0 ? "NULL" : std::to_string(pick(9));
          inserts.push_back("INSERT INTO w VALUES (" + std::to_string(keyword) + ", " + std::to_string(id) + ", " +
                            weight + ")");
        }
      }
    }
    Run("START TRANSACTION");
    for (const std::string& sql : inserts) {
      Run(sql);
      Oracle.Exec(sql);
    }
    Run("COMMIT");
  }

  using TRun = TLimitedRun;
  TRun Select(const std::string& sql, std::int32_t maxRows) { return SelectLimited(sql, maxRows, true); }

  TSqliteOracle Oracle;
};

// Each statement orders its rows completely, so that both engines give one
// order.
const std::vector<std::string>& ProbedStatements() {
  static const std::vector<std::string> statements = {
      // The keyword chain: each further keyword's link asked by its key.
      "SELECT D.FileID, D.T, D.N FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID AND k1.KeywordID = 3) "
      "INNER JOIN l k2 ON (k2.FileID = k0.FileID AND k2.KeywordID = 5) INNER JOIN f D ON (D.FileID = k0.FileID) "
      "WHERE (k0.KeywordID = 2) ORDER BY D.T, D.FileID",
      "SELECT D.FileID FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID AND k1.KeywordID = 1) "
      "INNER JOIN f D ON (D.FileID = k0.FileID) WHERE (k0.KeywordID = 4) and (D.T > 5) ORDER BY D.FileID",
      // The equalities written the other way round, the key's columns in
      // the other order, and the inner table's constant in WHERE.
      "SELECT k0.FileID FROM l k0 INNER JOIN l k1 ON (3 = k1.KeywordID AND k0.FileID = k1.FileID) "
      "WHERE k0.KeywordID = 6 ORDER BY k0.FileID",
      "SELECT k0.FileID, k1.KeywordID FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID) "
      "WHERE k0.KeywordID = 2 AND k1.KeywordID = 4 ORDER BY k0.FileID",
      // A value worked out from the outer row.
      "SELECT a.FileID, a.KeywordID FROM l a INNER JOIN l b ON (b.FileID = a.FileID AND b.KeywordID = a.KeywordID + 1) "
      "ORDER BY a.FileID, a.KeywordID",
      // A LEFT join gives its missing partner as NULLs.
      "SELECT k0.FileID, k0.KeywordID, k1.KeywordID FROM l k0 LEFT JOIN l k1 ON (k1.FileID = k0.FileID AND "
      "k1.KeywordID = 3) WHERE k0.KeywordID IN (1, 2) ORDER BY k0.FileID, k0.KeywordID",
      // Conditions of the inner table beyond its key are still tested; a
      // column asked two values at once matches nothing.
      "SELECT k0.FileID FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID AND k1.KeywordID = 3 AND k1.FileID > 40) "
      "WHERE k0.KeywordID = 2 ORDER BY k0.FileID",
      "SELECT k0.FileID FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID AND k1.KeywordID = 3 AND k1.KeywordID = 4) "
      "WHERE k0.KeywordID = 2 ORDER BY k0.FileID",
      "SELECT k0.FileID FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID AND k1.KeywordID = 3) "
      "WHERE k0.KeywordID = 2 AND k1.KeywordID = 5 ORDER BY k0.FileID",
      // The record read where the key is not the whole row.
      "SELECT k0.FileID, k0.KeywordID, w.Weight FROM l k0 INNER JOIN w ON (w.FileID = k0.FileID AND "
      "w.KeywordID = k0.KeywordID) ORDER BY k0.FileID, k0.KeywordID",
      "SELECT k0.FileID, w.Weight FROM l k0 LEFT JOIN w ON (w.FileID = k0.FileID AND w.KeywordID = 2) "
      "WHERE k0.KeywordID = 1 ORDER BY k0.FileID",
      // An outer value that is NULL for some rows.
      "SELECT f.FileID, l.KeywordID FROM f INNER JOIN l ON (l.FileID = f.T AND l.KeywordID = 2) ORDER BY f.FileID",
      "SELECT f.FileID, l.FileID FROM f LEFT JOIN l ON (l.FileID = f.T AND l.KeywordID = 2) ORDER BY f.FileID",
      // Only part of the key fixed: every link of the file.
      "SELECT k0.FileID, k1.KeywordID FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID) WHERE k0.KeywordID = 5 "
      "ORDER BY k0.FileID, k1.KeywordID",
      "SELECT COUNT(*) FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID AND k1.KeywordID = 2) "
      "WHERE k0.KeywordID = 1",
  };
  return statements;
}

TEST_F(CompositeKeyProbe, RowsAreTheGeneralRoadsAndSQLites) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    for (const char* table : {"f", "l", "w"}) {
      Run(std::string("DELETE FROM ") + table);
      Oracle.Exec(std::string("DELETE FROM ") + table);
    }
    // Enough rows for several index leaves in the larger runs.
    Fill(seed, seed == 1 ? 60 : 900);
    if (seed == 3) {
      // Deleted links leave holes in the leaves the probes walk along, and
      // whole leaves go.
      for (const char* sql : {"DELETE FROM l WHERE KeywordID = 3 AND FileID < 200",
                              "DELETE FROM l WHERE KeywordID IN (2, 5) AND FileID BETWEEN 600 AND 700",
                              "DELETE FROM l WHERE FileID > 300 AND FileID < 520"}) {
        Run(sql);
        Oracle.Exec(sql);
      }
    }
    for (const std::string& sql : ProbedStatements()) {
      const TRows all = Query(sql);
      EXPECT_EQ(all, Oracle.Rows(sql)) << seed << ": " << sql;
      for (const std::int32_t limit : {-1, 0, 1, 7}) {
        const TRun fast = Select(sql, limit);
        const TRun plain = Select(sql + " NOJOINOPTIMIZE", limit);
        EXPECT_EQ(fast.Rows, plain.Rows) << seed << " " << limit << ": " << sql;
        EXPECT_EQ(fast.Before, plain.Before) << seed << " " << limit << ": " << sql;
      }
    }
  }
}

// A change between two runs of one prepared statement shows in the second.
TEST_F(CompositeKeyProbe, ASecondRunSeesTheLinksChangedSince) {
  Fill(3, 200);
  const std::string sql =
      "SELECT k0.FileID FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID AND k1.KeywordID = 3) "
      "WHERE k0.KeywordID = 2 ORDER BY k0.FileID";
  TQueryStatement& s = NewStatement();
  s.Prepare(sql);
  TDataCursor* cursor = s.Execute();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(CursorRows(*cursor), Oracle.Rows(sql));
  // The files' links go up to 220: the new ones are no copies.
  for (const char* change : {"DELETE FROM l WHERE KeywordID = 3 AND FileID < 100", "INSERT INTO l VALUES (5000, 2)",
                             "INSERT INTO l VALUES (5000, 3)"}) {
    Run(change);
    Oracle.Exec(change);
    cursor = s.Execute();
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(CursorRows(*cursor), Oracle.Rows(sql)) << change;
  }
}

// The chain asks each link by its key instead of re-filtering the links
// table for every outer row: a fraction of the cost of the same statement
// with the keyword's equality written so that no key serves it (about a
// half with sanitizers, where the filters' one-off work weighs more).
TEST_F(CompositeKeyProbe, TheChainCostsAFractionOfTheFilterRoad) {
  Fill(5, 4000);
  const auto cpuOf = [&](const std::string& keyword) {
    const std::string sql = "SELECT k0.FileID FROM l k0 INNER JOIN l k1 ON (k1.FileID = k0.FileID AND " + keyword +
                            ") WHERE k0.KeywordID = 2";
    double best = 1e9;
    std::size_t rows = 0;
    for (int i = 0; i < 3; ++i) {
      const double start = CpuSeconds();
      rows = Query(sql).size();
      best = std::min(best, CpuSeconds() - start);
    }
    EXPECT_GT(rows, 100u);
    return best;
  };
  const double fast = cpuOf("k1.KeywordID = 3");
  const double plain = cpuOf("k1.KeywordID + 0 = 3");
  std::printf("cpu %f %f\n", fast, plain);
  EXPECT_LT(fast * 1.25, plain);
}

}  // namespace
}  // namespace ldb::sqltest
