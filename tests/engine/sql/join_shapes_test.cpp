// Joins of many shapes over FROM lists, compared with SQLite: conditions in
// any order, tables reached from several others, cycles of conditions,
// cross products, constant conditions and aggregates over nothing. The
// tables hold no NULLs, so the engine's two-valued comparisons agree with
// SQLite's three-valued ones.
#include <time.h>

#include <cstdlib>
#include <numeric>
#include <random>

#include "engine/sql/sql_join_planner.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {
namespace join_shapes_test_local {  // apart from the names of the other sources of a unity batch

class JoinShapes : public TSqlFixture {
 protected:
  void RunBoth(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }
  void RunBoth(std::initializer_list<const char*> statements) {
    for (const char* sql : statements) RunBoth(std::string(sql));
  }

  // The statement canned and live, with and without NOJOINOPTIMIZE, against
  // SQLite; as multisets unless ordered.
  void Compare(const std::string& sql, bool ordered = false) {
    TRows theirs = Oracle.Rows(sql);
    if (!ordered) std::sort(theirs.begin(), theirs.end());
    for (const char* tail : {"", " NOJOINOPTIMIZE"})
      for (const bool live : {false, true}) {
        const std::string mine = sql + tail;
        TRows rows;
        try {
          rows = Query(mine, -1, live);
        } catch (const ELDBEngineError& e) {
          ADD_FAILURE() << mine << (live ? " (live)" : "") << ": " << e.ErrorText;
          continue;
        }
        if (!ordered) std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, theirs) << mine << (live ? " (live)" : "");
      }
  }

  TSqliteOracle Oracle;
};

// ---- the faults as first seen --------------------------------------------------------------

TEST_F(JoinShapes, TableReachedFromTwoOthersJoinsOnce) {
  RunBoth({"CREATE TABLE p (a INTEGER, b INTEGER)", "CREATE TABLE q (c INTEGER, d INTEGER)",
           "CREATE TABLE r (e INTEGER, f INTEGER)", "INSERT INTO p VALUES (1, 1)", "INSERT INTO q VALUES (1, 1)",
           "INSERT INTO r VALUES (1, 1)"});
  Compare("SELECT a, c, e FROM p, q, r WHERE e = d AND a = f");
  Compare("SELECT a, c, e FROM p, q, r WHERE a = f AND e = d");
  RunBoth({"CREATE TABLE f1a (x INTEGER)", "CREATE TABLE f1b (y INTEGER)", "CREATE TABLE f1c (z INTEGER)",
           "CREATE TABLE f1d (w INTEGER, v INTEGER)", "INSERT INTO f1a VALUES (1)"});
  Compare("SELECT x FROM f1a, f1b, f1c, f1d WHERE y = w AND x = v");
  RunBoth({"INSERT INTO f1b VALUES (2)", "INSERT INTO f1c VALUES (3)", "INSERT INTO f1d VALUES (2, 1)"});
  Compare("SELECT x, y, z, w FROM f1a, f1b, f1c, f1d WHERE y = w AND x = v");
  Compare("SELECT x, y, z, w FROM f1a, f1b, f1c, f1d WHERE x = v AND y = w");
}

TEST_F(JoinShapes, InnerEdgeWithoutPartnerEndsItsBranch) {
  RunBoth({"CREATE TABLE a (x INTEGER)", "CREATE TABLE b (y INTEGER)", "CREATE TABLE c (z INTEGER)",
           "CREATE TABLE d (w INTEGER)", "INSERT INTO a VALUES (1)", "INSERT INTO b VALUES (2)",
           "INSERT INTO c VALUES (5)", "INSERT INTO d VALUES (2)"});
  Compare("SELECT x, y, z, w FROM a, b, c, d WHERE w = z AND y = w");
  Compare("SELECT x, y, z, w FROM a, b, c, d WHERE y = w AND w = z");
  EXPECT_TRUE(Query("SELECT x, y, z, w FROM a, b, c, d WHERE w = z AND y = w").empty());
}

TEST_F(JoinShapes, RowsOfSixTablesAreNotLost) {
  for (int i = 1; i <= 6; ++i)
    RunBoth("CREATE TABLE t" + std::to_string(i) + " (a" + std::to_string(i) + " INTEGER, b" + std::to_string(i) +
            " INTEGER)");
  RunBoth({"INSERT INTO t1 VALUES (10, 8)", "INSERT INTO t2 VALUES (10, 6)", "INSERT INTO t3 VALUES (8, 8)",
           "INSERT INTO t4 VALUES (8, 10)", "INSERT INTO t5 VALUES (10, 3)", "INSERT INTO t6 VALUES (3, 10)"});
  const std::string sql =
      "SELECT a1, a2, a3, a4, a5, a6 FROM t1, t2, t3, t4, t5, t6 WHERE a1 = b6 AND a2 = b4 AND a6 = b5 AND a4 = b1";
  EXPECT_EQ(Query(sql), TRows{"10|10|8|8|10|3"});
  Compare(sql);
  // With primary keys the inner tables are looked up by key.
  for (int i = 1; i <= 6; ++i) Run("CREATE INDEX ByB" + std::to_string(i) + " ON t" + std::to_string(i) + " (b" +
                                   std::to_string(i) + ")");
  Compare(sql);
}

TEST_F(JoinShapes, ConditionsClosingACycleFilterTheLaterTable) {
  RunBoth({"CREATE TABLE a (x INTEGER, y INTEGER)", "CREATE TABLE b (x INTEGER, y INTEGER)",
           "CREATE TABLE c (x INTEGER, y INTEGER)"});
  for (int i = 0; i < 4; ++i)
    for (const char* table : {"a", "b", "c"})
      RunBoth("INSERT INTO " + std::string(table) + " VALUES (" + std::to_string(i % 3) + ", " +
              std::to_string((i * 7 + table[0]) % 3) + ")");
  for (const char* where : {"a.x = b.x AND b.y = c.y AND c.x = a.y", "c.x = a.y AND b.y = c.y AND a.x = b.x",
                            "b.y = c.y AND c.x = a.y AND a.x = b.x AND a.y = b.y", "a.x = c.x AND b.x = c.x",
                            "c.x = a.x AND c.x = b.x AND a.x = b.x", "a.x < b.y AND b.x = c.y AND c.x >= a.x"})
    for (const char* from : {"a, b, c", "c, a, b", "b, c, a", "c, b, a"})
      Compare(std::string("SELECT a.x, a.y, b.x, b.y, c.x, c.y FROM ") + from + " WHERE " + where);
}

// JOIN clauses keep their own tree; comparisons in WHERE that would close a
// cycle in it are tested on the joined row.
TEST_F(JoinShapes, JoinClausesWithCyclingWhereConditions) {
  RunBoth({"CREATE TABLE p (a INTEGER, b INTEGER)", "CREATE TABLE q (c INTEGER, d INTEGER)",
           "CREATE TABLE r (e INTEGER, f INTEGER)", "CREATE TABLE s (g INTEGER, h INTEGER)"});
  for (int i = 0; i < 5; ++i) {
    const std::string x = std::to_string(i % 3), y = std::to_string((i * 2) % 3);
    RunBoth("INSERT INTO p VALUES (" + x + ", " + y + ")");
    RunBoth("INSERT INTO q VALUES (" + y + ", " + x + ")");
    RunBoth("INSERT INTO r VALUES (" + x + ", " + x + ")");
    RunBoth("INSERT INTO s VALUES (" + y + ", " + y + ")");
  }
  for (const char* sql : {
           "SELECT a, c, e FROM p JOIN q ON c = a, r WHERE e = d AND a = f",
           "SELECT a, c, e FROM p JOIN q ON c = a, r WHERE a = f AND e = d",
           "SELECT a, c, e, g FROM p, q JOIN r ON e = d, s WHERE g = f AND a = h AND b = c",
           "SELECT a, c, e, g FROM p, q, r JOIN s ON g = f WHERE e = d AND a = h",
           "SELECT a, c, e, g FROM p, q, r JOIN s ON g = f WHERE a = h AND e = d AND c = b",
           "SELECT a, c, e FROM p LEFT JOIN q ON c = a, r WHERE e = b AND f = a",
       })
    Compare(sql);
}

// ---- aggregates over nothing ------------------------------------------------------------------

TEST_F(JoinShapes, CountOfNothingIsZeroOnEveryRoad) {
  RunBoth({"CREATE TABLE t (x INTEGER, y INTEGER)", "CREATE TABLE u (z INTEGER)", "INSERT INTO t VALUES (1, 2)",
           "INSERT INTO t VALUES (3, 4)", "INSERT INTO u VALUES (7)"});
  struct TCase {
    const char* Sql;
    const char* Expected;
  };
  const TCase cases[] = {
      {"SELECT COUNT(*) FROM t WHERE 1 = 2", "0"},
      {"SELECT COUNT(*) FROM t WHERE -28 IS NULL", "0"},
      {"SELECT COUNT(*) FROM t WHERE x = 5", "0"},
      {"SELECT COUNT(x) FROM t WHERE 1 = 2", "0"},
      {"SELECT COUNT(*), COUNT(y), SUM(x), MIN(x), MAX(y), AVG(x) FROM t WHERE 1 = 2", "0|0|NULL|NULL|NULL|NULL"},
      {"SELECT COUNT(*), SUM(z) FROM t, u WHERE x = z", "0|NULL"},
      {"SELECT COUNT(*), COUNT(z) FROM t, u WHERE 1 = 2", "0|0"},
      {"SELECT COUNT(*), MAX(x) FROM t, u WHERE x = z AND y > 0", "0|NULL"},
      {"SELECT COUNT(*) FROM t WHERE x = 1 OR y = 3 AND 2 = 3", "1"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Query(c.Sql), TRows{c.Expected}) << c.Sql;
    Compare(c.Sql);
  }
  // GROUP BY over no rows has no group, so no row, also with HAVING.
  Compare("SELECT x, COUNT(*) FROM t WHERE 1 = 2 GROUP BY x");
  Compare("SELECT x, COUNT(x) FROM t WHERE 1 = 2 GROUP BY x HAVING COUNT(x) >= 0");
  Compare("SELECT x, COUNT(z) FROM t, u WHERE x = z GROUP BY x HAVING COUNT(z) = 0");
}

// A condition that names no table decides for every row, live or canned.
TEST_F(JoinShapes, ConstantConditionsOnOneTable) {
  RunBoth({"CREATE TABLE t (x INTEGER, y INTEGER)", "INSERT INTO t VALUES (1, 2)", "INSERT INTO t VALUES (3, 4)"});
  for (const char* where : {"1 = 2", "-28 IS NULL", "1 = 1", "x = 3 AND 2 > 1", "2 < 1 AND x = 3", "3 > 2"}) {
    Compare(std::string("SELECT x, y FROM t WHERE ") + where);
    Compare(std::string("SELECT COUNT(*) FROM t WHERE ") + where);
  }
}

// ---- many tables ----------------------------------------------------------------------------

TEST_F(JoinShapes, LongChainOfOneRowTablesAnswersAtOnce) {
  constexpr int kTables = 64;
  std::string from, where;
  std::vector<std::string> conditions, tables;
  std::mt19937 random(64);
  for (int i = 1; i <= kTables; ++i) {
    const std::string n = std::to_string(i);
    RunBoth("CREATE TABLE c" + n + " (k" + n + " INTEGER, v" + n + " INTEGER)");
    RunBoth("INSERT INTO c" + n + " VALUES (" + std::to_string(i % 5) + ", " + std::to_string((i + 1) % 5) + ")");
    tables.push_back("c" + n);
    const std::string before = "v" + std::to_string(i - 1), after = "k" + n;
    if (i > 1) conditions.push_back(random() % 2 == 0 ? before + " = " + after : after + " = " + before);
  }
  // Tables and conditions written in scrambled orders, which the tree must
  // not mind.
  std::shuffle(tables.begin(), tables.end(), random);
  std::shuffle(conditions.begin(), conditions.end(), random);
  for (const std::string& table : tables) from += (from.empty() ? "" : ", ") + table;
  for (const std::string& condition : conditions) where += (where.empty() ? "" : " AND ") + condition;
  const std::string sql = "SELECT k1, v64, COUNT(*) FROM " + from + " WHERE " + where + " GROUP BY k1, v64";
  Compare(sql);
  // CPU time, with wide room for a sanitizer build on a slow core: a release
  // build takes a few milliseconds, a plan that tried the orders of 64 tables
  // would not end at all.
  for (const char* tail : {"", " NOJOINOPTIMIZE"}) {
    const double start = CpuSeconds();
    EXPECT_EQ(Query(sql + tail), TRows{"1|0|1"});
    const double seconds = CpuSeconds() - start;
    EXPECT_LT(seconds, 30.0) << tail;
    RecordProperty(*tail != 0 ? "CpuMillisecondsWritten" : "CpuMilliseconds", static_cast<int>(seconds * 1000));
  }
}

TEST_F(JoinShapes, JoinOfTooManyTablesIsRefused) {
  Run("CREATE TABLE one (x INTEGER)");
  std::string from = "one";
  for (std::size_t i = 1; i <= kMaxJoinTables; ++i) from += ", one o" + std::to_string(i);
  EXPECT_NE(ErrorOf("SELECT COUNT(*) FROM " + from).find("Too many tables"), std::string::npos);
}

// ---- rows kept by key -----------------------------------------------------------------------------

// Small tables joined by key from a large one are asked the same keys again
// and again: what an alias found is kept for the run. A kept row answers
// only an alias that would have read the same row: not one whose WHERE
// filter differs, not one that needs columns another alias never read.
class KeptRows : public JoinShapes {
 protected:
  void SetUp() override {
    JoinShapes::SetUp();
    RunBoth({"CREATE TABLE s (id INTEGER, v INTEGER, w INTEGER, PRIMARY KEY (id))",
             "CREATE TABLE m (a INTEGER, b INTEGER, val INTEGER, PRIMARY KEY (a, b))",
             "CREATE TABLE big (id INTEGER, k INTEGER, k2 INTEGER, PRIMARY KEY (id))"});
    std::vector<std::string> rows;
    // s is no smaller than big, so big drives and s is asked by key: big
    // asks 0..12 (and NULL), and 0, 11 and 12 are missing.
    for (int id = 1; id <= 4600; ++id)
      if (id != 11 && id != 12)
        rows.push_back("INSERT INTO s VALUES (" + std::to_string(id) + ", " + std::to_string(id * 3 % 7) + ", " +
                     std::to_string(id * 5) + ")");
    for (int a = 1; a <= 5; ++a)
      for (int b = 0; b <= 6; b += 1 + a % 2)
        rows.push_back("INSERT INTO m VALUES (" + std::to_string(a) + ", " + std::to_string(b) + ", " +
                       std::to_string(a * 10 + b) + ")");
    // More rows than the memo's trial asks, so that one whose keys never
    // come back gives up halfway through a run.
    for (int id = 1; id <= 4500; ++id) {
      const std::string k = id % 97 == 0 ? "NULL" : std::to_string(id * 7 % 13);
      rows.push_back("INSERT INTO big VALUES (" + std::to_string(id) + ", " + k + ", " + std::to_string(id * 5 % 13) +
                     ")");
    }
    Run("START TRANSACTION");
    for (const std::string& sql : rows) RunBoth(sql);
    Run("COMMIT");
  }
};

TEST_F(KeptRows, AnswerOnlyWhatTheirAliasWouldRead) {
  for (const char* sql : {
           "SELECT COUNT(*), SUM(s.v), SUM(s.w) FROM big, s WHERE s.id = big.k",
           // s1 filtered by WHERE, s2 not: s2 must find what s1 may not.
           "SELECT COUNT(*), SUM(s1.v), SUM(s2.w) FROM big, s s1, s s2 WHERE s1.id = big.k AND s2.id = big.k2 "
           "AND s1.v > 2",
           "SELECT COUNT(*), SUM(s1.w), SUM(s2.w) FROM big, s s1, s s2 WHERE s2.id = big.k2 AND s1.id = big.k "
           "AND s2.w < 30",
           // One alias reads the key alone, the other the whole row, in
           // either order of asking.
           "SELECT COUNT(*), SUM(s2.v) FROM big, s s1, s s2 WHERE s1.id = big.k AND s2.id = big.k",
           "SELECT COUNT(*), SUM(s1.v) FROM big, s s1, s s2 WHERE s1.id = big.k AND s2.id = big.k",
           "SELECT COUNT(*), SUM(s1.w) FROM big, s s1, s s2 WHERE s1.id = big.k2 AND s2.id = big.k",
           // A key of two columns, and one worked out from the outer row.
           "SELECT COUNT(*), SUM(m.val) FROM big, m WHERE m.a = big.k AND m.b = big.k2",
           "SELECT COUNT(*), SUM(m.val) FROM big, m WHERE m.a = big.k2 AND m.b = big.k - 1",
           "SELECT COUNT(*), SUM(s.w) FROM big, s WHERE s.id = big.k + 1",
           // A chain through the same table, each link its own alias.
           "SELECT COUNT(*), SUM(s3.w) FROM big, s s1, s s2, s s3 WHERE s1.id = big.k AND s2.id = s1.v "
           "AND s3.id = s2.v",
           // A condition across tables, tested on every joined row.
           "SELECT COUNT(*), SUM(s.v) FROM big, s WHERE s.id = big.k AND s.w > big.k2 * 4",
           // Every key asked once: the memo gives up and the index answers.
           "SELECT COUNT(*), SUM(b2.k2) FROM big b1, big b2 WHERE b2.id = b1.id + 1",
       })
    Compare(sql);
}

// The rows kept last run are not this run's.
TEST_F(KeptRows, ASecondRunSeesTheRowsChangedSince) {
  const std::string sql = "SELECT COUNT(*), SUM(s.v), SUM(m.val) FROM big, s, m WHERE s.id = big.k AND m.a = "
                          "big.k2 AND m.b = s.v";
  TQueryStatement& statement = NewStatement();
  statement.Prepare(sql);
  TDataCursor* cursor = statement.Execute();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(CursorRows(*cursor), Oracle.Rows(sql));
  for (const char* change : {"UPDATE s SET v = v + 1 WHERE id = 3", "DELETE FROM s WHERE id = 4",
                             "INSERT INTO s VALUES (11, 2, 5)", "UPDATE m SET val = 0 WHERE a = 2"}) {
    RunBoth(change);
    cursor = statement.Execute();
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(CursorRows(*cursor), Oracle.Rows(sql)) << change;
  }
}

// The index pages a run looked keys up in stay cached for the next run;
// changes made since through other cursors, which split, merge and free
// those pages and move keys between them, are what the next run finds,
// whether its keys come in order (each from the leaf before) or not.
TEST_F(KeptRows, ASecondRunFindsKeysWherePagesChangedSince) {
  const std::vector<std::string> sqls = {
      "SELECT COUNT(*), SUM(s.v), SUM(s.w) FROM big, s WHERE s.id = big.id",
      "SELECT COUNT(*), SUM(s.v), SUM(s.w) FROM big, s WHERE s.id = 4601 - big.id",
      "SELECT COUNT(*), SUM(s.w) FROM big, s WHERE s.id = big.id * 3 - 2 * big.k"};
  std::vector<TQueryStatement*> statements;
  for (const std::string& sql : sqls) {
    statements.push_back(&NewStatement());
    statements.back()->Prepare(sql);
  }
  const auto compareAll = [&](const std::string& change) {
    for (std::size_t i = 0; i < sqls.size(); ++i) {
      TDataCursor* cursor = statements[i]->Execute();
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(CursorRows(*cursor), Oracle.Rows(sqls[i])) << change << ": " << sqls[i];
    }
  };
  compareAll("first run");
  std::vector<std::vector<std::string>> changes = {
      {"DELETE FROM s WHERE id BETWEEN 700 AND 3100"},
      {"UPDATE s SET id = id + 5000 WHERE id > 3100 AND id < 3900", "UPDATE s SET w = w + 1 WHERE id < 300"},
      {}};
  // Keys put back into the emptied middle, every third first: the leaves
  // there split again.
  for (int round = 0; round < 3; ++round)
    for (int id = 700 + round; id <= 3100; id += 3)
      changes.back().push_back("INSERT INTO s VALUES (" + std::to_string(id) + ", " + std::to_string(id % 5) + ", " +
                               std::to_string(id * 2) + ")");
  for (const auto& change : changes) {
    Run("START TRANSACTION");
    for (const std::string& sql : change) RunBoth(sql);
    Run("COMMIT");
    compareAll(change.front());
  }
}

// ---- random shapes ------------------------------------------------------------------------------

// A pool of tables t1..t64 (columns a, b, a the key of some) with 0 to 10
// rows of small values,
// and statements over random subsets: equality chains along a random
// forest, extra comparisons closing cycles, constant conditions, cross
// products between the trees, all in a random order, with plain columns or
// aggregates. Shapes whose answer SQLite finds too large are passed over.
class RandomJoinShapes : public JoinShapes {
 protected:
  void MakeTables(std::mt19937& random) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int i = 1; i <= 64; ++i) {
      const std::string t = "t" + std::to_string(i);
      // Some tables are keyed by a, so that joins look their rows up by key.
      const bool keyed = pick(4) == 0;
      RunBoth("CREATE TABLE " + t + (keyed ? " (a INTEGER, b INTEGER, PRIMARY KEY (a))" : " (a INTEGER, b INTEGER)"));
      std::vector<int> keys(10);
      std::iota(keys.begin(), keys.end(), 0);
      std::shuffle(keys.begin(), keys.end(), random);
      const int rows = pick(11);
      for (int r = 0; r < rows; ++r)
        RunBoth("INSERT INTO " + t + " VALUES (" + std::to_string(keyed ? keys[std::size_t(r)] : pick(6)) + ", " +
                std::to_string(pick(6)) + ")");
      if (!keyed && pick(3) == 0) Run("CREATE INDEX " + t + "a ON " + t + " (a)");
    }
  }

  // One statement; empty when the shape would give too many rows.
  std::string MakeShape(std::mt19937& random, int maxTables) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const int count = 1 + (pick(4) == 0 ? pick(maxTables) : pick(std::min(maxTables, 8)));
    std::vector<int> tables(64);
    std::iota(tables.begin(), tables.end(), 1);
    std::shuffle(tables.begin(), tables.end(), random);
    tables.resize(static_cast<std::size_t>(count));
    auto column = [&](int position) {
      return "t" + std::to_string(tables[static_cast<std::size_t>(position)]) + (pick(2) == 0 ? ".a" : ".b");
    };
    std::vector<std::string> conditions;
    // A forest: each table but the first joins one before it, unless it
    // starts a cross product (at most two of them).
    int crosses = 0;
    for (int i = 1; i < count; ++i) {
      if (crosses < 2 && pick(count + 2) == 0) {
        ++crosses;
        continue;
      }
      const int other = pick(i);
      conditions.push_back(pick(2) == 0 ? column(i) + " = " + column(other) : column(other) + " = " + column(i));
    }
    for (int extra = pick(3); extra > 0 && count > 1; --extra) {
      const int x = pick(count), y = pick(count);
      static const char* const ops[] = {" = ", " = ", " <> ", " < ", " >= "};
      conditions.push_back(column(x) + ops[pick(5)] + column(y));
    }
    for (int constants = pick(3); constants > 0; --constants) {
      static const char* const shapes[] = {"1 = 2", "1 = 1", "-28 IS NULL", "3 > 2"};
      if (pick(2) == 0) conditions.push_back(shapes[pick(4)]);
      else conditions.push_back(column(pick(count)) + (pick(2) == 0 ? " = " : " < ") + std::to_string(pick(6)));
    }
    std::shuffle(conditions.begin(), conditions.end(), random);
    std::string from, where;
    for (int i = 0; i < count; ++i) from += (i > 0 ? ", t" : "t") + std::to_string(tables[static_cast<std::size_t>(i)]);
    for (const std::string& c : conditions) where += (where.empty() ? " WHERE " : " AND ") + c;
    const TRows size = Oracle.Rows("SELECT COUNT(*) FROM " + from + where);
    if (size.size() != 1 || std::stoll(size.front()) > 2000) return {};
    std::string select;
    switch (pick(4)) {
      case 0: select = "COUNT(*), MIN(" + column(pick(count)) + "), SUM(" + column(pick(count)) + ")"; break;
      case 1:
        select = column(0) + ", COUNT(" + column(pick(count)) + "), MAX(" + column(pick(count)) + ")";
        return "SELECT " + select + " FROM " + from + where + " GROUP BY " + select.substr(0, select.find(','));
      default:
        for (int i = 0, n = 1 + pick(4); i < n; ++i) select += (i > 0 ? ", " : "") + column(pick(count));
    }
    return "SELECT " + select + " FROM " + from + where;
  }

  void RunShapes(std::uint32_t seed, int pools, int shapesPerPool, int maxTables) {
    std::mt19937 random(seed);
    int run = 0;
    for (int pool = 0; pool < pools; ++pool) {
      if (pool > 0) {
        for (int i = 1; i <= 64; ++i) RunBoth("DROP TABLE t" + std::to_string(i));
      }
      MakeTables(random);
      for (int shape = 0; shape < shapesPerPool; ++shape) {
        const std::string sql = MakeShape(random, maxTables);
        if (sql.empty()) continue;
        Compare(sql);
        ++run;
        if (HasFailure()) return;
      }
    }
    // Most shapes are small enough to run.
    EXPECT_GT(run, pools * shapesPerPool / 2);
  }
};

TEST_F(RandomJoinShapes, AgreeWithSqlite) { RunShapes(20261215, 2, 120, 64); }

// The long run (bench/run_join_shapes.sh): LUMORA_JOIN_SHAPES shapes, 500 to
// a pool of tables, from the seed in LUMORA_JOIN_SEED.
TEST_F(RandomJoinShapes, DISABLED_LongRun) {
  const char* shapes = std::getenv("LUMORA_JOIN_SHAPES");
  const char* seed = std::getenv("LUMORA_JOIN_SEED");
  const int total = shapes != nullptr ? std::max(1, std::atoi(shapes)) : 100000;
  RunShapes(seed != nullptr ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) : 1, (total + 499) / 500,
            std::min(total, 500), 64);
}

}  // namespace join_shapes_test_local
}  // namespace
}  // namespace ldb::sqltest
