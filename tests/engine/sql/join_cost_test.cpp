// The join order and the IN sets, seen from what a run chose: the table
// that drives a join (the first source after the run), whether a
// sub-select wrote its rows or gathered them straight into the set the
// outer rows look up, and the set itself against a reference. Results are
// compared with SQLite.
#include <limits>
#include <random>
#include <set>

#include "engine/cursor/cursor_navigator.h"
#include "engine/sql/sql_integer_set.h"
#include "engine/sql/statement_queries.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class JoinCosts : public TSqlFixture {
 protected:
  void RunBoth(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }
  // The rows of a statement and the alias of the table that drove it.
  std::pair<TRows, std::string> RowsAndDriver(const std::string& sql) {
    TQueryStatement& s = NewStatement();
    s.Prepare(sql);
    TRows rows = CursorRows(*s.Execute());
    const TSourceTable* driver = s.Queries().MasterQuery->FirstSource();
    return {rows, driver != nullptr ? driver->Alias : std::string()};
  }
  void ExpectSameRows(TRows mine, const std::string& sql, const std::string& theirs = {}) {
    TRows expected = Oracle.Rows(theirs.empty() ? sql : theirs);
    std::sort(mine.begin(), mine.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(mine, expected) << sql;
  }
  // SQLite's rows, with the join planned and as written (NOJOINOPTIMIZE).
  void ExpectSqlitesRowsEitherWay(const std::string& sql) {
    ExpectSameRows(Query(sql), sql);
    ExpectSameRows(Query(sql + " NOJOINOPTIMIZE"), sql);
  }
  // Orders, their customers (by unique key) and the customers' cities (by
  // unique key): orders is written first and drives, each step a look-up.
  // By record counts alone the small cities table drove, and every city
  // walked every customer.
  void OrdersCustomersCities() {
    RunBoth("CREATE TABLE o (id INTEGER, cid INTEGER, amount INTEGER, PRIMARY KEY (id))");
    RunBoth("CREATE TABLE c (id INTEGER, city INTEGER, PRIMARY KEY (id))");
    RunBoth("CREATE TABLE t (id INTEGER, name VARCHAR(10), PRIMARY KEY (id))");
    std::mt19937 random(63);
    const auto pick = [&](int n) { return std::to_string(1 + static_cast<int>(random() % unsigned(n))); };
    Run("START TRANSACTION");
    Oracle.Exec("BEGIN");
    for (int i = 1; i <= 20; ++i) RunBoth("INSERT INTO t VALUES (" + std::to_string(i) + ", 'c" + pick(7) + "')");
    for (int i = 1; i <= 600; ++i) RunBoth("INSERT INTO c VALUES (" + std::to_string(i) + ", " + pick(20) + ")");
    for (int i = 1; i <= 500; ++i)
      RunBoth("INSERT INTO o VALUES (" + std::to_string(i) + ", " + pick(600) + ", " + pick(100) + ")");
    Run("COMMIT");
    Oracle.Exec("COMMIT");
    RunBoth("CREATE INDEX ByCid ON o (cid)");
  }

  TSqliteOracle Oracle;
};

TEST_F(JoinCosts, WrittenDriverStaysWhereItIsTheCheapest) {
  OrdersCustomersCities();
  const char* const shapes[] = {
      "SELECT t.name, COUNT(o.id), SUM(o.amount) FROM o JOIN c ON (c.id = o.cid) JOIN t ON (t.id = c.city) "
      "GROUP BY t.name",
      "SELECT o.id, t.name FROM o INNER JOIN c ON c.id = o.cid INNER JOIN t ON t.id = c.city",
  };
  for (const char* sql : shapes) {
    const auto [rows, driver] = RowsAndDriver(sql);
    EXPECT_EQ(driver, "o") << sql;
    ExpectSameRows(rows, sql);
  }
  // The same as a FROM list, written with the cities first.
  const std::string chain = "SELECT o.id, t.name FROM t, c, o WHERE c.city = t.id AND o.cid = c.id";
  const auto [rows, driver] = RowsAndDriver(chain);
  EXPECT_EQ(driver, "o");
  ExpectSameRows(rows, chain);
}

// Tables reached by a unique key, by an index's range and by a walk, in
// any FROM order, give SQLite's rows whichever table the costs make drive.
TEST_F(JoinCosts, EveryDriverGivesSqlitesRows) {
  OrdersCustomersCities();
  RunBoth("CREATE TABLE l (oid INTEGER, tag INTEGER)");
  for (int i = 1; i <= 300; ++i)
    RunBoth("INSERT INTO l VALUES (" + std::to_string(1 + i % 450) + ", " + std::to_string(i % 4) + ")");
  const char* const orders[] = {"o, c, t, l", "l, t, c, o", "t, l, o, c", "c, o, l, t"};
  for (const char* from : orders) {
    const std::string sql = std::string("SELECT o.id, c.id, t.name, l.tag FROM ") + from +
                            " WHERE c.id = o.cid AND t.id = c.city AND l.oid = o.id AND l.tag > 0";
    ExpectSqlitesRowsEitherWay(sql);
  }
}

// The keyword search of a catalogue written before the links had their
// FileID index: the links still hold their (FileID, KeywordID) key, so the
// few links of the keywords drive and find their files by key, as with
// NOJOINOPTIMIZE, instead of every file walking the links.
TEST_F(JoinCosts, KeywordSearchWithoutTheLinksFileIndexIsDrivenByTheLinks) {
  RunBoth("CREATE TABLE KRV_File (FileID INTEGER, FileName VARCHAR(40), FileDate INTEGER, PRIMARY KEY (FileID))");
  RunBoth("CREATE TABLE KRV_Link (FileID INTEGER, KeywordID INTEGER, PRIMARY KEY (FileID, KeywordID))");
  RunBoth("CREATE INDEX ByKeywordID ON KRV_Link (KeywordID)");
  std::mt19937 random(7);
  Run("START TRANSACTION");
  Oracle.Exec("BEGIN");
  for (int f = 1; f <= 3000; ++f) {
    RunBoth("INSERT INTO KRV_File VALUES (" + std::to_string(f) + ", 'f" + std::to_string(f % 97) + "', " +
            std::to_string(f % 13) + ")");
    std::set<int> keywords;
    for (int k = 0; k < 3; ++k) keywords.insert(1 + static_cast<int>(random() % 400));
    for (const int k : keywords)
      RunBoth("INSERT INTO KRV_Link VALUES (" + std::to_string(f) + ", " + std::to_string(k) + ")");
  }
  Run("COMMIT");
  Oracle.Exec("COMMIT");
  const std::string searches[] = {
      "SELECT DISTINCT D.FileID, D.FileName, D.FileDate, Count(KeywordID) AS Score FROM KRV_File D INNER JOIN "
      "KRV_Link d1 ON (d1.FileID = D.FileID) WHERE (KeywordID IN (3, 17, 250)) Group BY D.FileID, D.FileName, "
      "D.FileDate",
      "SELECT DISTINCT D.FileID, D.FileName, D.FileDate, Count(KeywordID) AS Score FROM KRV_File D INNER JOIN "
      "KRV_Link d1 ON (d1.FileID = D.FileID) WHERE (KeywordID IN (3, 17)) Group BY D.FileID, D.FileName, "
      "D.FileDate HAVING Count(KeywordID) >= 2",
      "SELECT D.FileID, D.FileName FROM KRV_File D INNER JOIN KRV_Link d1 ON (d1.FileID = D.FileID) "
      "WHERE (d1.KeywordID = 17)",
  };
  for (const std::string& sql : searches) {
    const auto [rows, driver] = RowsAndDriver(sql);
    EXPECT_EQ(driver, "d1") << sql;
    ExpectSameRows(rows, sql);
    TRows unplanned = Query(sql + " NOJOINOPTIMIZE");
    TRows sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    std::sort(unplanned.begin(), unplanned.end());
    EXPECT_EQ(sorted, unplanned) << sql;
  }
}

// A table reached by its unique key and read for nothing else is asked of
// its index alone; read for another column anywhere in the statement, its
// record is read. Deleted rows are found by neither.
TEST_F(JoinCosts, TablesJoinedOnlyByTheirKeyGiveSqlitesRows) {
  OrdersCustomersCities();
  RunBoth("DELETE FROM t WHERE id IN (3, 7, 11)");
  RunBoth("DELETE FROM c WHERE id > 550");
  const char* const statements[] = {
      "SELECT o.id, c.id FROM o, c WHERE c.id = o.cid",
      "SELECT COUNT(*), SUM(o.amount) FROM o, c, t WHERE c.id = o.cid AND t.id = c.city",
      "SELECT o.id, c.city FROM o, c WHERE c.id = o.cid",
      "SELECT o.id FROM o, c WHERE c.id = o.cid AND c.city > 10",
      "SELECT o.id, t.name FROM o, c, t WHERE c.id = o.cid AND t.id = c.city",
      "SELECT o.id, c.id FROM o INNER JOIN c ON c.id = o.cid WHERE c.id + c.city > 30",
      "SELECT c.id, COUNT(o.id) FROM o INNER JOIN c ON c.id = o.cid GROUP BY c.id",
      "SELECT o.id, c.id FROM o LEFT OUTER JOIN c ON c.id = o.cid",
  };
  for (const char* sql : statements) {
    ExpectSqlitesRowsEitherWay(sql);
  }
}

// A table that WHERE filters is still found by its unique key: the look-up
// passes only the records the filter keeps. So the customers drive, each
// looking its city up, and only the few in the chosen region find their
// orders by index, instead of every state walking all orders and each
// order's city being filtered again. Rows as SQLite's in any FROM order,
// through a LEFT join too, and with NOJOINOPTIMIZE.
TEST_F(JoinCosts, FilteredTableIsStillFoundByItsKey) {
  RunBoth("CREATE TABLE s (id INTEGER, label VARCHAR(10), PRIMARY KEY (id))");
  RunBoth("CREATE TABLE t (id INTEGER, region INTEGER, PRIMARY KEY (id))");
  RunBoth("CREATE TABLE c (id INTEGER, city INTEGER, PRIMARY KEY (id))");
  RunBoth("CREATE TABLE o (id INTEGER, cid INTEGER, status INTEGER, PRIMARY KEY (id))");
  std::mt19937 random(19);
  const auto pick = [&](int n) { return std::to_string(static_cast<int>(random() % unsigned(n))); };
  Run("START TRANSACTION");
  Oracle.Exec("BEGIN");
  for (int i = 0; i < 8; ++i) RunBoth("INSERT INTO s VALUES (" + std::to_string(i) + ", 's" + pick(3) + "')");
  for (int i = 0; i < 240; ++i)
    RunBoth("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i % 12) + ")");
  for (int i = 1; i <= 2000; ++i) RunBoth("INSERT INTO c VALUES (" + std::to_string(i) + ", " + pick(242) + ")");
  for (int i = 1; i <= 2000; ++i)
    RunBoth("INSERT INTO o VALUES (" + std::to_string(i) + ", " + std::to_string(1 + std::stoi(pick(2000))) + ", " +
            pick(9) + ")");
  Run("COMMIT");
  Oracle.Exec("COMMIT");
  RunBoth("CREATE INDEX ByCid ON o (cid)");
  const std::string where = " WHERE o.status = s.id AND c.city = t.id AND o.cid = c.id AND t.region = 3";
  // The 20 regions' tables drive: the cities of each are listed once
  // (c.city has no index) and the orders found by ByCid.
  const auto [rows, driver] = RowsAndDriver("SELECT o.id, c.id, t.id, s.label FROM s, t, c, o" + where);
  EXPECT_EQ(driver, "t");
  ExpectSameRows(rows, "SELECT o.id, c.id, t.id, s.label FROM s, t, c, o" + where);
  const char* const orders[] = {"s, t, c, o", "o, c, t, s", "t, s, o, c", "c, o, s, t"};
  for (const char* from : orders) {
    const std::string sql = std::string("SELECT o.id, c.id, t.id, s.label FROM ") + from + where;
    ExpectSqlitesRowsEitherWay(sql);
    const std::string count = std::string("SELECT COUNT(*) FROM ") + from + where + " AND t.id > 100";
    ExpectSameRows(Query(count), count);
  }
  const char* const others[] = {
      "SELECT c.id, t.region FROM c LEFT OUTER JOIN t ON t.id = c.city WHERE t.region = 3",
      "SELECT c.id, t.region FROM c LEFT OUTER JOIN t ON t.id = c.city WHERE t.region = 3 OR t.region IS NULL",
      "SELECT c.id, t.id FROM c INNER JOIN t ON t.id = c.city WHERE t.region > 9 AND t.id < 150",
      "SELECT c.id FROM c, t WHERE t.id = c.city AND t.id > 100",
  };
  for (const char* sql : others) {
    ExpectSqlitesRowsEitherWay(sql);
  }
}

// A key looked up for each outer row is worked out from the outer record as
// stored: every integer kind, an AUTOINC key (stored without a NULL flag)
// on either side, a column plus or minus a constant (sums the key's type
// does not hold too), NULL outer values and keys no row has give SQLite's
// rows.
TEST_F(JoinCosts, KeysOfEveryIntegerKindAreLookedUp) {
  const char* const kinds[] = {"SMALLINT", "WORD", "INTEGER", "LARGEINT"};
  std::mt19937 random(23);
  const auto maybe = [&](std::int64_t value) { return random() % 5 == 0 ? std::string("NULL") : std::to_string(value); };
  Run("CREATE TABLE n (ID AUTOINC, S SMALLINT, W WORD, I INTEGER, L LARGEINT, PRIMARY KEY (ID))");
  Oracle.Exec("CREATE TABLE n (ID INTEGER, S SMALLINT, W WORD, I INTEGER, L LARGEINT, PRIMARY KEY (ID))");
  Run("CREATE TABLE a (ID AUTOINC, Tag INTEGER, PRIMARY KEY (ID))");
  Oracle.Exec("CREATE TABLE a (ID INTEGER, Tag INTEGER, PRIMARY KEY (ID))");
  for (int k = 0; k < 4; ++k) {
    const std::string name = std::string("k") + kinds[k][0];
    RunBoth("CREATE TABLE " + name + " (K " + kinds[k] + ", Tag INTEGER, PRIMARY KEY (K))");
    for (int v = 0; v < 120; v += 1 + static_cast<int>(random() % 3)) {
      const std::int64_t key = k == 3 ? (v - 60) * 100000000LL : k == 1 ? v : v - 60;
      RunBoth("INSERT INTO " + name + " VALUES (" + std::to_string(key) + ", " + std::to_string(v % 7) + ")");
    }
  }
  for (int id = 1; id <= 200; ++id) {
    const int v = static_cast<int>(random() % 130);
    const std::string values = maybe(v - 60) + ", " + maybe(v) + ", " + maybe(v - 60) + ", " +
                               maybe((v - 60) * 100000000LL);
    Run("INSERT INTO n (S, W, I, L) VALUES (" + values + ")");
    // The engine numbers AUTOINC from 1 in insertion order.
    Oracle.Exec("INSERT INTO n VALUES (" + std::to_string(id) + ", " + values + ")");
    if (id % 3 == 0) continue;
    Run("INSERT INTO a (Tag) VALUES (" + std::to_string(id % 5) + ")");
    Oracle.Exec("INSERT INTO a VALUES (" + std::to_string((id + 2) / 3 * 2 - (id % 3 == 1 ? 1 : 0)) + ", " +
                std::to_string(id % 5) + ")");
  }
  const char* const statements[] = {
      "SELECT n.ID, kS.Tag FROM n, kS WHERE kS.K = n.S",
      "SELECT n.ID, kW.Tag FROM n, kW WHERE kW.K = n.W",
      "SELECT n.ID, kI.Tag FROM n, kI WHERE kI.K = n.I",
      "SELECT n.ID, kL.Tag FROM n, kL WHERE kL.K = n.L",
      "SELECT n.ID, kI.K FROM n LEFT OUTER JOIN kI ON kI.K = n.I",
      "SELECT n.ID, a.Tag FROM n INNER JOIN a ON a.ID = n.I",
      "SELECT kI.K, n.S FROM kI INNER JOIN n ON n.ID = kI.K",
      "SELECT COUNT(*), SUM(kS.Tag) FROM n, kS, kI WHERE kS.K = n.S AND kI.K = n.I",
      "SELECT n.ID, kI.Tag FROM n, kI WHERE kI.K = n.I + 1",
      "SELECT n.ID, kI.Tag FROM n, kI WHERE kI.K = n.I - 3",
      "SELECT n.ID, kI.Tag FROM n, kI WHERE kI.K = 2 + n.I",
      "SELECT n.ID, kS.Tag FROM n, kS WHERE kS.K = n.S + 100",
      "SELECT n.ID, kW.Tag FROM n, kW WHERE kW.K = n.W - 5",
      "SELECT n.ID, kL.Tag FROM n, kL WHERE kL.K = n.L - 100000000",
      "SELECT n.ID, a.Tag FROM n, a WHERE a.ID = n.W + 1",
  };
  for (const char* sql : statements) {
    ExpectSqlitesRowsEitherWay(sql);
  }
  // Sums past the column's type: the key road gives what the filter road
  // does, rows or (past the sum's own type) the overflow refusal.
  const auto outcome = [&](const std::string& sql) {
    try {
      TRows rows = Query(sql);
      std::sort(rows.begin(), rows.end());
      return rows;
    } catch (const ELDBEngineError& e) {
      return TRows{e.ErrorText.find("overflow") != std::string::npos ? "overflow" : e.ErrorText};
    }
  };
  for (const char* sql : {"SELECT n.ID, kI.Tag FROM n, kI WHERE kI.K = n.I + 2147483600",
                          "SELECT n.ID, kS.Tag FROM n, kS WHERE kS.K = n.S - 32700"})
    EXPECT_EQ(outcome(sql), outcome(std::string(sql) + " NOJOINOPTIMIZE")) << sql;
  EXPECT_EQ(outcome("SELECT n.ID, kI.Tag FROM n, kI WHERE kI.K = n.I + 2147483600"), TRows{"overflow"});
}

// A select of nothing but COUNTs and integer SUMs over joined rows adds
// them up as the rows come: NULLs, rows a LEFT join could not match, every
// integer kind, AUTOINC, no rows at all and a row condition left to the
// joined rows give SQLite's totals.
TEST_F(JoinCosts, CountsAndSumsOfJoinedRowsGiveSqlitesTotals) {
  Run("CREATE TABLE v (ID AUTOINC, S SMALLINT, W WORD, I INTEGER, L LARGEINT, R INTEGER, PRIMARY KEY (ID))");
  Oracle.Exec("CREATE TABLE v (ID INTEGER, S SMALLINT, W WORD, I INTEGER, L LARGEINT, R INTEGER, PRIMARY KEY (ID))");
  RunBoth("CREATE TABLE r (ID INTEGER, Weight INTEGER, Big LARGEINT, PRIMARY KEY (ID))");
  std::mt19937 random(31);
  const auto maybe = [&](std::int64_t value) { return random() % 4 == 0 ? std::string("NULL") : std::to_string(value); };
  for (int id = 1; id <= 150; ++id) {
    const std::string values = maybe(int(random() % 200) - 100) + ", " + maybe(random() % 60000) + ", " +
                               maybe(int(random() % 2000000) - 1000000) + ", " +
                               maybe((std::int64_t(random() % 9) - 4) * 3000000000LL) + ", " +
                               maybe(1 + random() % 40);
    Run("INSERT INTO v (S, W, I, L, R) VALUES (" + values + ")");
    // The engine numbers AUTOINC from 1 in insertion order.
    Oracle.Exec("INSERT INTO v VALUES (" + std::to_string(id) + ", " + values + ")");
  }
  for (int id = 1; id <= 30; id += 1 + static_cast<int>(random() % 2))
    RunBoth("INSERT INTO r VALUES (" + std::to_string(id) + ", " + maybe(random() % 100) + ", " +
            maybe((std::int64_t(random() % 5) - 2) * 4000000000LL) + ")");
  const char* const statements[] = {
      "SELECT COUNT(*), SUM(v.S), SUM(v.W), SUM(v.I), SUM(v.L), SUM(v.ID), SUM(r.Weight) FROM v, r WHERE r.ID = v.R",
      "SELECT COUNT(v.S), COUNT(r.Big), SUM(r.Big), COUNT(*) FROM v LEFT OUTER JOIN r ON r.ID = v.R",
      "SELECT SUM(r.Weight), COUNT(r.Weight) FROM v LEFT OUTER JOIN r ON r.ID = v.R WHERE v.I > 0",
      "SELECT COUNT(*), SUM(v.I) FROM v, r WHERE r.ID = v.R AND v.S + r.Weight > 20",
      "SELECT COUNT(*), SUM(v.I), COUNT(v.L) FROM v, r WHERE r.ID = v.R AND r.Weight > 1000",
      "SELECT COUNT(v.ID), SUM(v.ID) FROM v, r WHERE r.ID = v.R AND v.W < 30000",
  };
  for (const char* sql : statements) {
    ExpectSqlitesRowsEitherWay(sql);
  }
}

// Grouped joins fold their groups as the rows come where the keys allow:
// integer, text and NULL keys, averages, HAVING, a row limit and an order
// on an aggregate give SQLite's rows; float keys take the sort.
TEST_F(JoinCosts, GroupedJoinsGiveSqlitesGroups) {
  OrdersCustomersCities();
  RunBoth("CREATE TABLE g (id INTEGER, oid INTEGER, k INTEGER, s VARCHAR(6), f FLOAT, PRIMARY KEY (id))");
  std::mt19937 random(12);
  const auto pick = [&](int n) { return static_cast<int>(random() % unsigned(n)); };
  for (int i = 1; i <= 400; ++i) {
    const std::string k = pick(6) == 0 ? "NULL" : std::to_string(pick(9) - 3);
    const std::string text = pick(5) == 0 ? "NULL" : "'s" + std::to_string(pick(4)) + "'";
    RunBoth("INSERT INTO g VALUES (" + std::to_string(i) + ", " + std::to_string(1 + pick(500)) + ", " + k + ", " +
            text + ", " + std::to_string(pick(3)) + ".5)");
  }
  struct TCase {
    const char* Ours;
    const char* Theirs;
    bool Ordered;
  };
  const TCase cases[] = {
      {"SELECT g.k, COUNT(*), SUM(o.amount), MIN(o.id), MAX(c.city) FROM g JOIN o ON (o.id = g.oid) "
       "JOIN c ON (c.id = o.cid) GROUP BY g.k",
       nullptr, true},
      {"SELECT g.s, g.k, COUNT(g.id), AVG(o.amount) FROM g JOIN o ON (o.id = g.oid) GROUP BY g.s, g.k", nullptr,
       true},
      {"SELECT t.name, COUNT(o.id) AS n FROM o JOIN c ON (c.id = o.cid) JOIN t ON (t.id = c.city) GROUP BY t.name "
       "HAVING COUNT(o.id) > 60 ORDER BY 2 DESC, 1",
       nullptr, true},
      {"SELECT g.k, SUM(o.amount) FROM g, o WHERE o.id = g.oid GROUP BY g.k TOP 3",
       "SELECT g.k, SUM(o.amount) FROM g, o WHERE o.id = g.oid GROUP BY g.k LIMIT 3", true},
      {"SELECT g.f, COUNT(*) FROM g JOIN o ON (o.id = g.oid) GROUP BY g.f", nullptr, true},
      {"SELECT c.city, COUNT(g.s) FROM g JOIN o ON (o.id = g.oid) JOIN c ON (c.id = o.cid) WHERE g.k IS NOT NULL "
       "GROUP BY c.city ORDER BY 2, 1",
       nullptr, true},
  };
  for (const TCase& c : cases) {
    const std::string theirs = c.Theirs != nullptr ? c.Theirs : c.Ours;
    TRows mine = Query(c.Ours);
    TRows expected = Oracle.Rows(theirs);
    // An average (the last column) is compared as a number: the texts of
    // its digits differ.
    if (std::string(c.Ours).find("AVG") != std::string::npos) {
      ASSERT_EQ(mine.size(), expected.size()) << c.Ours;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        const std::size_t a = mine[i].rfind('|'), b = expected[i].rfind('|');
        EXPECT_EQ(mine[i].substr(0, a), expected[i].substr(0, b)) << c.Ours;
        EXPECT_NEAR(std::stod(mine[i].substr(a + 1)), std::stod(expected[i].substr(b + 1)), 1e-9) << c.Ours;
      }
      continue;
    }
    EXPECT_EQ(mine, expected) << c.Ours;
  }
}

// Thousands of groups, so the folder's table grows several times while
// the rows come: keys of one and of two columns, texts longer than a word
// that share their first letters, and NULLs, each in its own group.
TEST_F(JoinCosts, ManyFoldedGroupsGiveSqlitesGroups) {
  RunBoth("CREATE TABLE h (id INTEGER, k INTEGER, big LARGEINT, s VARCHAR(40), v INTEGER, PRIMARY KEY (id))");
  RunBoth("CREATE TABLE p (id INTEGER, w INTEGER, PRIMARY KEY (id))");
  for (int i = 1; i <= 50; ++i) RunBoth("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(i * 3) + ")");
  std::mt19937 random(31);
  const auto pick = [&](int n) { return static_cast<int>(random() % unsigned(n)); };
  Run("START TRANSACTION");
  Oracle.Exec("BEGIN");
  for (int i = 1; i <= 2500; ++i) {
    const std::string k = pick(40) == 0 ? "NULL" : std::to_string(pick(1400) - 300);
    const std::string big = pick(30) == 0 ? "NULL" : std::to_string((std::int64_t(pick(7)) - 3) * 5000000000LL);
    const std::string text = pick(25) == 0 ? "NULL" : "'a shared beginning of text " + std::to_string(pick(1100)) + "'";
    RunBoth("INSERT INTO h VALUES (" + std::to_string(i) + ", " + k + ", " + big + ", " + text + ", " +
            std::to_string(1 + pick(50)) + ")");
  }
  Run("COMMIT");
  Oracle.Exec("COMMIT");
  for (const char* sql : {
           "SELECT h.k, COUNT(h.id), SUM(p.w) FROM h JOIN p ON (p.id = h.v) GROUP BY h.k HAVING COUNT(h.id) >= 2",
           "SELECT h.s, COUNT(h.id), MIN(p.w) FROM h JOIN p ON (p.id = h.v) GROUP BY h.s ORDER BY 2 DESC, 1",
           "SELECT h.k, h.big, SUM(p.w) FROM h JOIN p ON (p.id = h.v) GROUP BY h.k, h.big",
           "SELECT h.s, h.k, COUNT(*) FROM h JOIN p ON (p.id = h.v) WHERE p.w > 30 GROUP BY h.s, h.k",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Query(sql), Oracle.Rows(sql));
  }
}

// ---- x IN (SELECT ...) --------------------------------------------------------------------

// A sub-select that only an IN reads puts its values straight into the
// set: its result table stays empty. One with a row limit writes its rows,
// which the limit picks.
TEST_F(JoinCosts, InSubSelectGathersItsValuesWithoutWritingThem) {
  RunBoth("CREATE TABLE a (id INTEGER, x INTEGER, s VARCHAR(8), PRIMARY KEY (id))");
  RunBoth("CREATE TABLE b (id INTEGER, y INTEGER, t VARCHAR(8), PRIMARY KEY (id))");
  for (int i = 1; i <= 60; ++i) {
    const std::string text = i % 7 == 0 ? "NULL" : "'w" + std::to_string(i % 5) + "'";
    RunBoth("INSERT INTO a VALUES (" + std::to_string(i) + ", " + std::to_string(i % 11) + ", " + text + ")");
    RunBoth("INSERT INTO b VALUES (" + std::to_string(i) + ", " + (i % 9 == 0 ? std::string("NULL") : std::to_string(i % 8)) +
            ", " + text + ")");
  }
  struct TCase {
    const char* Ours;
    const char* Theirs;
    bool Written;
  };
  const TCase cases[] = {
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b WHERE id > 20)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE id > 20 AND y IS a.x)", false},
      {"SELECT id FROM a WHERE x NOT IN (SELECT DISTINCT y FROM b WHERE id > 50)",
       "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE id > 50 AND y IS a.x)", false},
      {"SELECT id FROM a WHERE s IN (SELECT t FROM b WHERE y > 2 ORDER BY t)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE y > 2 AND t IS a.s)", false},
      {"SELECT COUNT(*) FROM a WHERE id <= 40 AND x IN (SELECT y + 1 FROM b)",
       "SELECT COUNT(*) FROM a WHERE id <= 40 AND EXISTS (SELECT 1 FROM b WHERE y + 1 IS a.x)", false},
      {"SELECT a.id, b.id FROM a, b WHERE a.id = b.id AND a.x IN (SELECT y FROM b WHERE id < 30)",
       "SELECT a.id, b.id FROM a, b WHERE a.id = b.id AND EXISTS (SELECT 1 FROM b c WHERE c.id < 30 AND c.y IS a.x)",
       false},
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b ORDER BY y DESC TOP 5)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM (SELECT y FROM b ORDER BY y DESC LIMIT 5) WHERE y IS a.x)", true},
  };
  for (const TCase& c : cases) {
    TQueryStatement& s = NewStatement();
    s.Prepare(c.Ours);
    TRows rows = CursorRows(*s.Execute());
    ExpectSameRows(rows, c.Ours, c.Theirs);
    const TDataQuery& sub = *s.Queries().Queries.back();
    ASSERT_NE(&sub, s.Queries().MasterQuery) << c.Ours;
    ASSERT_NE(sub.Outcome().ResultCursorObject, nullptr) << c.Ours;
    EXPECT_EQ(sub.Outcome().ResultCursorObject->Navigator().RecordCount() != 0, c.Written) << c.Ours;
    // Run again, the set is gathered again.
    rows = CursorRows(*s.Execute());
    ExpectSameRows(rows, c.Ours, c.Theirs);
  }
}

// The set against std::set over values close together (a bitmap), spread
// wide (a hash table), at the ends of the range, and none.
TEST(IntegerSet, AnswersAsAnOrderedSetDoes) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
  std::mt19937_64 random(5);
  const std::vector<std::vector<std::int64_t>> sets = {
      {},
      {42},
      {-3, -1, 0, 2, 2, 7, 1000},
      {kLow, 0, kHigh},
      {kLow, kLow + 1},
      {kHigh - 1, kHigh},
      [&] {
        std::vector<std::int64_t> v;
        for (int i = 0; i < 5000; ++i) v.push_back(std::int64_t(random() % 20000) - 500);
        return v;
      }(),
      [&] {
        std::vector<std::int64_t> v;
        for (int i = 0; i < 5000; ++i) v.push_back(std::int64_t(random()));
        return v;
      }(),
      [&] {
        std::vector<std::int64_t> v;
        for (int i = 0; i < 3000; ++i) v.push_back(std::int64_t(i) << 32);
        return v;
      }(),
  };
  for (const auto& values : sets) {
    TIntegerSet set;
    for (const std::int64_t v : values) set.Add(v);
    set.Seal();
    const std::set<std::int64_t> reference(values.begin(), values.end());
    std::vector<std::int64_t> asked = values;
    for (const std::int64_t v : values) {
      asked.push_back(std::int64_t(std::uint64_t(v) + 1));
      asked.push_back(std::int64_t(std::uint64_t(v) - 1));
    }
    for (const std::int64_t v : {kLow, kLow + 1, std::int64_t(-1), std::int64_t(0), std::int64_t(1), kHigh})
      asked.push_back(v);
    for (int i = 0; i < 2000; ++i) asked.push_back(std::int64_t(random()));
    for (const std::int64_t v : asked)
      ASSERT_EQ(set.Contains(v), reference.contains(v)) << v << " of a set of " << values.size();
  }
}

}  // namespace
}  // namespace ldb::sqltest
