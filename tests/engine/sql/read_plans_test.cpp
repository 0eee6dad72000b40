// Read statements whose plan must not depend on how they are written: a
// FROM list joins in the order its indexes and sizes make cheapest, whatever
// order the tables are listed in or whichever indexes exist; x IN (SELECT
// ...) reads the sub-select's result once; a condition false for every row,
// and TOP 0, read no table. Results are compared with SQLite. The engine's
// comparisons are two-valued (NULL = NULL holds), so its IN (SELECT y ...)
// is SQLite's EXISTS (... WHERE y IS x).
#include <time.h>

#include <numeric>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class ReadPlans : public TSqlFixture {
 protected:
  void RunBoth(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }
  // The engine's statement canned and live, with and without
  // NOJOINOPTIMIZE (or only canned and planned), against SQLite's; as
  // multisets unless ordered.
  void Compare(const std::string& ours, std::string theirs = {}, bool ordered = false, bool everyRoad = true) {
    TRows expected = Oracle.Rows(theirs.empty() ? ours : theirs);
    if (!ordered) std::sort(expected.begin(), expected.end());
    for (const char* tail : {"", " NOJOINOPTIMIZE"})
      for (const bool live : {false, true}) {
        if (!everyRoad && (live || *tail != 0)) continue;
        TRows rows;
        try {
          rows = Query(ours + tail, -1, live);
        } catch (const ELDBEngineError& e) {
          ADD_FAILURE() << ours << tail << ": " << e.ErrorText;
          continue;
        }
        if (!ordered) std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, expected) << ours << tail << (live ? " (live)" : "");
      }
  }
  // n rows 1..n of one integer column, made by doubling.
  void Numbers(const std::string& table, int doublings) {
    Run("CREATE TABLE " + table + " (x INTEGER)");
    Run("INSERT INTO " + table + " VALUES (1)");
    for (int i = 0, n = 1; i < doublings; ++i, n *= 2)
      Run("INSERT INTO " + table + " SELECT x + " + std::to_string(n) + " FROM " + table);
  }
  // The first column of each row.
  static std::vector<int> FirstColumn(const TRows& rows) {
    std::vector<int> values;
    for (const std::string& row : rows) values.push_back(std::stoi(row.substr(0, row.find('|'))));
    return values;
  }

  TSqliteOracle Oracle;
};

// ---- join order -------------------------------------------------------------------------

// Four tables joined along a path and a star, every FROM order, with the
// indexes the joins could use, then with none of them, then with some.
TEST_F(ReadPlans, FromListsInEveryOrderAgreeWithSqlite) {
  for (const char* sql : {"CREATE TABLE p (id INTEGER, k INTEGER, v INTEGER, PRIMARY KEY (id))",
                          "CREATE TABLE q (id INTEGER, pk INTEGER, w INTEGER, PRIMARY KEY (id))",
                          "CREATE TABLE r (id INTEGER, qk INTEGER, pv INTEGER)",
                          "CREATE TABLE s (sk INTEGER, t INTEGER)"})
    RunBoth(sql);
  std::mt19937 random(63);
  const auto pick = [&](int n) { return std::to_string(static_cast<int>(random() % static_cast<unsigned>(n))); };
  for (int i = 1; i <= 24; ++i) RunBoth("INSERT INTO p VALUES (" + std::to_string(i) + ", " + pick(9) + ", " + pick(5) + ")");
  for (int i = 1; i <= 40; ++i) RunBoth("INSERT INTO q VALUES (" + std::to_string(i) + ", " + pick(30) + ", " + pick(4) + ")");
  for (int i = 1; i <= 30; ++i) RunBoth("INSERT INTO r VALUES (" + std::to_string(i) + ", " + pick(45) + ", " + pick(6) + ")");
  for (int i = 1; i <= 6; ++i) RunBoth("INSERT INTO s VALUES (" + pick(9) + ", " + pick(3) + ")");
  const char* const shapes[] = {
      "SELECT p.id, q.id, r.id, s.t FROM {} WHERE q.pk = p.id AND r.qk = q.id AND s.sk = p.k",
      "SELECT p.id, q.id, r.id FROM {} WHERE r.qk = q.id AND q.pk = p.id AND r.pv = p.v AND s.t = 1",
      "SELECT COUNT(*), SUM(q.w) FROM {} WHERE p.k = s.sk AND q.w = s.t AND r.pv = p.v AND q.id > 20",
      "SELECT p.id, s.t, COUNT(r.id) FROM {} WHERE q.pk = p.id AND r.qk = q.id AND s.sk = p.k GROUP BY p.id, s.t",
  };
  std::vector<std::string> tables{"p", "q", "r", "s"};
  const auto everyOrder = [&] {
    for (const char* shape : shapes) {
      std::vector<std::string> order = tables;
      do {
        std::string from;
        for (const std::string& t : order) from += (from.empty() ? "" : ", ") + t;
        std::string sql = shape;
        sql.replace(sql.find("{}"), 2, from);
        Compare(sql, {}, false, false);
      } while (std::next_permutation(order.begin(), order.end()) && !HasFailure());
    }
  };
  everyOrder();
  Run("CREATE INDEX ByPk ON q (pk)");
  Run("CREATE INDEX ByQk ON r (qk)");
  Run("CREATE INDEX BySk ON s (sk)");
  everyOrder();
  Run("DROP INDEX q.ByPk");
  everyOrder();
}

// The table an index finds by key is probed from the other, whichever is
// written first: the rows come in the order of the unindexed one.
TEST_F(ReadPlans, IndexedTableIsProbedWhateverTheWrittenOrder) {
  RunBoth("CREATE TABLE p (id INTEGER, a INTEGER, PRIMARY KEY (id))");
  RunBoth("CREATE TABLE q (k INTEGER, b INTEGER)");
  std::vector<int> keys(300);
  std::iota(keys.begin(), keys.end(), 1);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  for (int i = 1; i <= 300; ++i) RunBoth("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(i % 7) + ")");
  for (const int k : keys) RunBoth("INSERT INTO q VALUES (" + std::to_string(k) + ", " + std::to_string(k % 5) + ")");
  for (const char* sql : {"SELECT q.k, p.a FROM p, q WHERE q.k = p.id", "SELECT q.k, p.a FROM q, p WHERE q.k = p.id",
                          "SELECT q.k, p.a FROM p, q WHERE p.id = q.k"}) {
    EXPECT_EQ(FirstColumn(Query(sql)), keys) << sql;
    Compare(sql);
  }
  // Written as a JOIN clause, the driver is chosen the same way.
  const std::string join = "SELECT q.k, p.a FROM p INNER JOIN q ON q.k = p.id";
  EXPECT_EQ(FirstColumn(Query(join)), keys) << join;
  Compare(join);
}

// ---- IN (SELECT ...) ------------------------------------------------------------------------

TEST_F(ReadPlans, InSubSelectAgreesWithSqlite) {
  RunBoth("CREATE TABLE a (id INTEGER, x INTEGER, s VARCHAR(8), f FLOAT, d DATE, PRIMARY KEY (id))");
  RunBoth("CREATE TABLE b (id INTEGER, y INTEGER, t VARCHAR(8), g FLOAT, e DATE, PRIMARY KEY (id))");
  RunBoth("CREATE TABLE e (z INTEGER)");
  std::mt19937 random(34);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto maybe = [&](const std::string& value) { return pick(5) == 0 ? std::string("NULL") : value; };
  const char* const words[] = {"apple", "Apple", "pear", "fig"};
  for (const char* table : {"a", "b"})
    for (int i = 1; i <= 30; ++i)
      RunBoth(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(i) + ", " +
              maybe(std::to_string(pick(8) - 2)) + ", " + maybe("'" + std::string(words[pick(4)]) + "'") + ", " +
              maybe(std::to_string(pick(6)) + ".5") + ", " + maybe("'2026-01-0" + std::to_string(1 + pick(5)) + "'") +
              ")");
  struct TCase {
    const char* Ours;
    const char* Theirs;
  };
  const TCase cases[] = {
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b)", "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE y IS a.x)"},
      {"SELECT id FROM a WHERE x NOT IN (SELECT y FROM b WHERE id < 10)",
       "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE id < 10 AND y IS a.x)"},
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b WHERE y IS NOT NULL)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE y IS NOT NULL AND y IS a.x)"},
      {"SELECT id FROM a WHERE x IN (SELECT z FROM e)", "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM e WHERE z IS a.x)"},
      {"SELECT id FROM a WHERE x NOT IN (SELECT z FROM e)", "SELECT id FROM a"},
      {"SELECT id FROM a WHERE s IN (SELECT t FROM b)", "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE t IS a.s)"},
      {"SELECT id FROM a WHERE s NOT IN (SELECT t FROM b WHERE id > 20)",
       "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE id > 20 AND t IS a.s)"},
      {"SELECT id FROM a WHERE f IN (SELECT g FROM b)", "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE g IS a.f)"},
      {"SELECT id FROM a WHERE d IN (SELECT e FROM b)", "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE e IS a.d)"},
      // Duplicates in the sub-select give each outer row once.
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b, e)", "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b, e WHERE y IS a.x)"},
      {"SELECT id FROM a WHERE x + 1 IN (SELECT y FROM b WHERE t = 'pear')",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE t = 'pear' AND y IS a.x + 1)"},
      {"SELECT id FROM a WHERE id <= 12 AND x IN (SELECT y FROM b WHERE id > 3)",
       "SELECT id FROM a WHERE id <= 12 AND EXISTS (SELECT 1 FROM b WHERE id > 3 AND y IS a.x)"},
      {"SELECT COUNT(*) FROM a WHERE x IN (SELECT y FROM b WHERE y > 1)",
       "SELECT COUNT(*) FROM a WHERE EXISTS (SELECT 1 FROM b WHERE y > 1 AND y IS a.x)"},
      {"SELECT a.id, b.id FROM a, b WHERE a.id = b.id AND a.x IN (SELECT y FROM b WHERE id > 15)",
       "SELECT a.id, b.id FROM a, b WHERE a.id = b.id AND EXISTS (SELECT 1 FROM b c WHERE c.id > 15 AND c.y IS a.x)"},
      // Sub-selects inside sub-selects, and one whose result is grouped.
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b WHERE id IN (SELECT x FROM a WHERE s = 'fig'))",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE y IS a.x AND EXISTS (SELECT 1 FROM a c WHERE c.s = 'fig' "
       "AND c.x IS b.id))"},
      {"SELECT id FROM a WHERE x IN (SELECT MAX(y) FROM b)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM (SELECT MAX(y) AS m FROM b) WHERE m IS a.x)"},
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b ORDER BY y DESC TOP 3)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM (SELECT y FROM b ORDER BY y DESC LIMIT 3) WHERE y IS a.x)"},
      // A table of one column is read live by the sub-select.
      {"SELECT id FROM a WHERE x IN (SELECT z FROM e WHERE z > 0)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM e WHERE z > 0 AND z IS a.x)"},
      // Its token names e, no table of the outer query.
      {"SELECT COUNT(*) FROM a WHERE 5 IN (SELECT z FROM e WHERE z > 10)", "SELECT 0"},
      // A sub-select that names no column of the outer row decides for all.
      {"SELECT id FROM a WHERE 3 IN (SELECT y FROM b)", "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE y IS 3)"},
      {"SELECT id FROM a WHERE 99 IN (SELECT y FROM b)", "SELECT id FROM a WHERE 0"},
  };
  for (const TCase& c : cases) Compare(c.Ours, c.Theirs);
  // The sub-select reads the table as it is at each run.
  RunBoth("INSERT INTO e VALUES (4)");
  RunBoth("INSERT INTO e VALUES (NULL)");
  TQueryStatement& s = NewStatement();
  s.Prepare("SELECT id FROM a WHERE x IN (SELECT z FROM e)");
  TRows before = CursorRows(*s.Execute());
  RunBoth("DELETE FROM e WHERE z = 4");
  TRows after = CursorRows(*s.Execute());
  for (TRows* rows : {&before, &after}) std::sort(rows->begin(), rows->end());
  TRows theirs = Oracle.Rows("SELECT id FROM a WHERE EXISTS (SELECT 1 FROM e WHERE z IS a.x)");
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(after, theirs);
  EXPECT_NE(before, after);
}

// A DELETE or UPDATE whose IN (SELECT ...) reads the table it changes
// reads the rows as they were when it started.
TEST_F(ReadPlans, ChangesTestTheirSubSelectAsItWas) {
  RunBoth("CREATE TABLE t (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  for (int i = 1; i <= 20; ++i) RunBoth("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i % 6) + ")");
  RunBoth("UPDATE t SET x = x + 1 WHERE x IN (SELECT id FROM t WHERE id < 4)");
  RunBoth("DELETE FROM t WHERE x IN (SELECT id FROM t WHERE id > 3 AND id < 6)");
  Compare("SELECT id, x FROM t");
}

// Each outer row looks its value up in the sub-select's rows: CPU time
// grows with the rows of both sides, not with their product. Wide margin
// for a sanitizer build; a release build takes a few milliseconds.
TEST_F(ReadPlans, InSubSelectReadsItsResultOnce) {
  Numbers("big", 12);    // 4096 rows
  Numbers("other", 12);  // 4096 rows, read live by the sub-select
  Run("CREATE TABLE pairs (x INTEGER, y INTEGER)");
  Run("INSERT INTO pairs SELECT x, x + 2048 FROM other");
  const double start = CpuSeconds();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM big WHERE x IN (SELECT y FROM pairs WHERE x > 0)"), TRows{"2048"});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM big WHERE x NOT IN (SELECT x FROM other WHERE x > 100)"), TRows{"100"});
  EXPECT_LT(CpuSeconds() - start, 1.5);
}

// ---- nothing to read ----------------------------------------------------------------------

TEST_F(ReadPlans, ConstantFalseAndTopZeroReadNoTable) {
  Numbers("big", 11);  // 2048 rows: 4 million pairs
  Oracle.Exec("CREATE TABLE big (x INTEGER)");
  Oracle.Exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2048) "
              "INSERT INTO big SELECT x FROM n");
  struct TCase {
    const char* Ours;
    const char* Theirs;
  };
  const TCase cases[] = {
      {"SELECT COUNT(*) FROM big, big AS b WHERE 1 = 2", nullptr},
      {"SELECT COUNT(*), MAX(b.x) FROM big, big AS b WHERE big.x > b.x AND 2 < 1", nullptr},
      {"SELECT big.x, b.x FROM big, big AS b WHERE big.x = b.x + 1 AND 1 = 2 ORDER BY 1", nullptr},
      {"SELECT big.x, COUNT(*) FROM big, big AS b WHERE -1 IS NULL GROUP BY big.x", nullptr},
      {"SELECT big.x FROM big, big AS b WHERE 5 IN (SELECT x FROM big WHERE x > 10)", nullptr},
      {"SELECT big.x, b.x FROM big, big AS b ORDER BY 2, 1 TOP 0",
       "SELECT big.x, b.x FROM big, big AS b ORDER BY 2, 1 LIMIT 0"},
      {"SELECT DISTINCT big.x FROM big, big AS b TOP 0", "SELECT DISTINCT big.x FROM big, big AS b LIMIT 0"},
      {"SELECT big.x, COUNT(*) FROM big, big AS b GROUP BY big.x TOP 0",
       "SELECT big.x, COUNT(*) FROM big, big AS b GROUP BY big.x LIMIT 0"},
      {"SELECT COUNT(*) FROM big, big AS b TOP 0", "SELECT COUNT(*) FROM big, big AS b LIMIT 0"},
  };
  const double start = CpuSeconds();
  for (const TCase& c : cases) {
    const std::string theirs = c.Theirs != nullptr ? c.Theirs : c.Ours;
    for (const bool live : {false, true}) EXPECT_EQ(Query(c.Ours, -1, live), Oracle.Rows(theirs)) << c.Ours;
    if (c.Theirs == nullptr) {
      const TLimitedRun none = SelectLimited(c.Ours, 0);
      EXPECT_EQ(none.Rows, TRows{}) << c.Ours << " (no row wanted)";
      // No row before the limit either, where the run says.
      EXPECT_LE(none.Before, 0) << c.Ours;
    }
  }
  // Walking the pairs takes seconds in a sanitizer build.
  EXPECT_LT(CpuSeconds() - start, 1.0);
  // A constant condition that holds leaves every row.
  Compare("SELECT COUNT(*) FROM big, big AS b WHERE 2 > 1 AND big.x = b.x AND big.x < 40");
  // The changes test it on every row, as before.
  Run("DELETE FROM big WHERE 1 = 2");
  Run("UPDATE big SET x = 0 WHERE 1 = 2 AND x > 1");
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(x) FROM big"), TRows{"2048|2098176"});
}

}  // namespace
}  // namespace ldb::sqltest
