// Joins of 4 to 8 tables of tens to 6,000 rows, with and without indexes on
// the columns they join on, written as FROM lists and as JOIN clause chains
// in several orders: each gives SQLite's rows and takes a bounded CPU time
// wherever SQLite answers quickly, so that no plan walks a large table once
// per row of the tables above it when a key could find its rows.
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {
namespace join_plan_bounds_test_local {  // apart from the names of the other sources of a unity batch

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowerBuild = 6;
#else
constexpr double kSlowerBuild = 1;
#endif
// A statement SQLite answers in under kQuickForSqlite seconds takes us at
// most kOurBound; a slower one at most kTimesSqlite as long as SQLite.
constexpr double kQuickForSqlite = 0.05;
constexpr double kOurBound = 1.0 * kSlowerBuild;
constexpr double kTimesSqlite = 20 * kSlowerBuild;

struct TColumnRef {
  int Table;  // place in the shape
  const char* Column;
};

// One equality between columns of two tables of a shape.
struct TEdge {
  TColumnRef A, B;
};

class JoinPlanBounds : public TSqlFixture {
 protected:
  static constexpr int kTables = 8;

  // One statement run by us and by SQLite alike.
  void Both(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }

  // Tables g1..g8: id unique (a key or an index of it, or none), a skewed
  // (a few values hold most rows), b and c spread evenly. b is never an
  // index's first column; some tables have an index leading with a, some an
  // index of (c, b).
  void MakeTables(std::mt19937& random) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const int sizes[] = {12, 30, 90, 300, 1000, 3000, 6000};
    for (int t = 1; t <= kTables; ++t) {
      const int rows = t == 1 ? 12 : t == 2 ? 6000 : sizes[pick(7)];
      const std::string name = "g" + std::to_string(t);
      const int keyKind = pick(3);
      const std::string columns = "(id INTEGER, a INTEGER, b INTEGER, c INTEGER" +
                                  std::string(keyKind == 0 ? ", PRIMARY KEY (id))" : ")");
      Run("CREATE TABLE " + name + " " + columns);
      Oracle.Exec("CREATE TABLE " + name + " (id INTEGER, a INTEGER, b INTEGER, c INTEGER)");
      std::vector<int> ids(static_cast<std::size_t>(rows));
      std::iota(ids.begin(), ids.end(), 1);
      std::shuffle(ids.begin(), ids.end(), random);
      Run("START TRANSACTION");
      Oracle.Exec("BEGIN");
      TQueryStatement& insert = NewStatement();
      insert.Prepare("INSERT INTO " + name + " VALUES (?, ?, ?, ?)");
      for (const int id : ids) {
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        const int values[] = {id, 1 + static_cast<int>(40 * u * u * u), 1 + pick(std::min(rows, 6000)),
                              1 + pick(std::min(rows, 50))};
        TParamValues p;
        std::string literal;
        for (const int v : values) {
          p.Int(v);
          literal += (literal.empty() ? "" : ", ") + std::to_string(v);
        }
        insert.Execute(4, p.Descriptors.data(), p.Data.data());
        Oracle.Exec("INSERT INTO " + name + " VALUES (" + literal + ")");
      }
      Statements.pop_back();
      Run("COMMIT");
      Oracle.Exec("COMMIT");
      if (keyKind == 1) Run("CREATE INDEX " + name + "id ON " + name + " (id)");
      if (pick(3) == 0) Run("CREATE INDEX " + name + "a ON " + name + " (a)");
      if (pick(4) == 0) Run("CREATE INDEX " + name + "cb ON " + name + " (c, b)");
    }
  }

  // The tables of a shape (by number) and its equalities: a tree, each
  // table tied to one before it, and now and then one more closing a cycle.
  // The columns favour the shapes that hurt: a key on one side and an
  // unindexed column on the other.
  void MakeShape(std::mt19937& random, std::vector<int>& tables, std::vector<TEdge>& edges) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const char* const columns[] = {"id", "id", "a", "b", "b", "c"};
    const int count = 4 + pick(5);
    tables.resize(kTables);
    std::iota(tables.begin(), tables.end(), 1);
    std::shuffle(tables.begin(), tables.end(), random);
    tables.resize(static_cast<std::size_t>(count));
    edges.clear();
    for (int i = 1; i < count; ++i) edges.push_back({{pick(i), columns[pick(6)]}, {i, columns[pick(6)]}});
    for (int extra = pick(3); extra > 0; --extra) {
      const int x = pick(count), y = pick(count);
      if (x != y) edges.push_back({{x, columns[pick(6)]}, {y, columns[pick(6)]}});
    }
  }

  static std::string Name(const std::vector<int>& tables, int place) {
    return "g" + std::to_string(tables[static_cast<std::size_t>(place)]);
  }
  static std::string Text(const std::vector<int>& tables, const TEdge& e) {
    return Name(tables, e.A.Table) + "." + e.A.Column + " = " + Name(tables, e.B.Table) + "." + e.B.Column;
  }

  // The shape in the given order: as a FROM list, or as JOIN clauses where
  // each table's equalities with the tables before it go to its ON
  // condition (a few to WHERE), a table with none joining by a comma.
  static std::string Statement(const std::vector<int>& tables, const std::vector<TEdge>& edges,
                               const std::vector<int>& order, bool clauses, const std::string& select,
                               std::mt19937& random) {
    std::vector<int> placeOf(tables.size());
    for (std::size_t i = 0; i < order.size(); ++i) placeOf[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
    std::vector<std::string> where, on(order.size());
    for (const TEdge& e : edges) {
      const int later = std::max(placeOf[static_cast<std::size_t>(e.A.Table)], placeOf[static_cast<std::size_t>(e.B.Table)]);
      if (!clauses || random() % 3 == 0) where.push_back(Text(tables, e));
      else on[static_cast<std::size_t>(later)] += (on[static_cast<std::size_t>(later)].empty() ? "" : " AND ") + Text(tables, e);
    }
    std::string from;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::string name = Name(tables, order[i]);
      if (i == 0) from = name;
      else if (!clauses || on[i].empty()) from += ", " + name;
      else from += " JOIN " + name + " ON " + on[i];
    }
    std::string sql = "SELECT " + select + " FROM " + from;
    for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
    return sql;
  }

  // Our rows against SQLite's (for its own text of the statement, when
  // given); our CPU time bounded where SQLite's is short.
  void Check(const std::string& sql, const std::string& oracleSql = {}) {
    const double sqliteStart = CpuSeconds();
    TRows theirs = Oracle.Rows(oracleSql.empty() ? sql : oracleSql);
    const double sqliteTime = CpuSeconds() - sqliteStart;
    const double start = CpuSeconds();
    TRows mine;
    try {
      mine = Query(sql);
    } catch (const ELDBEngineError& e) {
      ADD_FAILURE() << sql << ": " << e.ErrorText;
      return;
    }
    const double ours = CpuSeconds() - start;
    std::sort(theirs.begin(), theirs.end());
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, theirs) << sql;
    EXPECT_LT(ours, sqliteTime < kQuickForSqlite ? kOurBound : kTimesSqlite * sqliteTime)
        << sql << " (SQLite: " << sqliteTime << " s)";
  }

  void RunShapes(std::uint32_t seed, int shapes, int ordersPerShape) {
    std::mt19937 random(seed);
    MakeTables(random);
    int run = 0;
    for (int s = 0; s < shapes && !HasFailure(); ++s) {
      std::vector<int> tables;
      std::vector<TEdge> edges;
      MakeShape(random, tables, edges);
      std::vector<int> order(tables.size());
      std::iota(order.begin(), order.end(), 0);
      // Shapes whose answer is large measure the writing of rows, not the
      // plan; those SQLite takes long over cost the test's time.
      const double start = CpuSeconds();
      const TRows size = Oracle.Rows(Statement(tables, edges, order, false, "COUNT(*)", random));
      if (size.size() != 1 || std::stoll(size.front()) > 3000 || CpuSeconds() - start > 0.25) continue;
      const std::string last = Name(tables, static_cast<int>(tables.size()) - 1);
      const std::string select = random() % 2 == 0
                                     ? "COUNT(*), SUM(" + Name(tables, 0) + ".b), MAX(" + last + ".a)"
                                     : Name(tables, 0) + ".id, " + last + ".id, " + Name(tables, 1) + ".c";
      for (int o = 0; o < ordersPerShape && !HasFailure(); ++o) {
        std::shuffle(order.begin(), order.end(), random);
        for (const bool clauses : {false, true}) Check(Statement(tables, edges, order, clauses, select, random));
      }
      ++run;
    }
    EXPECT_GE(run, shapes / 3);
  }

  TSqliteOracle Oracle;
};

TEST_F(JoinPlanBounds, RandomJoinsOfSmallTablesAnswerQuickly) { RunShapes(20261216, 16, 2); }

// A JOIN clause chain whose ON condition reaches the large table by a column
// no index leads with, while WHERE ties the table's key to a 12-row table.
TEST_F(JoinPlanBounds, WhereEqualityReachesAJoinedTableByKey) {
  std::mt19937 random(5);
  MakeTables(random);
  Run("CREATE INDEX g2key ON g2 (id)");
  // g1: 12 rows; g2: 6,000 rows.
  for (const char* sql : {
           "SELECT g1.id, g2.id FROM g3 JOIN g4 ON g4.c = g3.c JOIN g2 ON g2.b = g4.id JOIN g1 ON g1.c = g3.c "
           "WHERE g2.id = g1.b",
           "SELECT COUNT(*) FROM g1 JOIN g3 ON g3.c = g1.c JOIN g4 ON g4.id = g3.b JOIN g2 ON g2.c = g4.c "
           "WHERE g2.id = g1.b",
       })
    Check(sql);
}

// Many aliases of one table, chained by a column no index leads with: the
// plan's estimates read the table's sample once, not once per alias, so a
// chain that finds few rows costs about what SQLite's does.
TEST_F(JoinPlanBounds, AliasesOfOneTableShareTheirPlansSample) {
  Run("CREATE TABLE k (id INTEGER, nx INTEGER, PRIMARY KEY (id))");
  Oracle.Exec("CREATE TABLE k (id INTEGER PRIMARY KEY, nx INTEGER)");
  std::mt19937 random(64);
  Run("START TRANSACTION");
  Oracle.Exec("BEGIN");
  for (int id = 1; id <= 4096; ++id) {
    const std::string row = "INSERT INTO k VALUES (" + std::to_string(id) + ", " + std::to_string(1 + random() % 4096) + ")";
    Run(row);
    Oracle.Exec(row);
  }
  Run("COMMIT");
  Oracle.Exec("COMMIT");
  std::string from = "k k64", where = "k1.id <= 2";
  for (int i = 63; i >= 1; --i) from += ", k k" + std::to_string(i);
  for (int i = 2; i <= 64; ++i) where += " AND k" + std::to_string(i) + ".id = k" + std::to_string(i - 1) + ".nx";
  const std::string sql = "SELECT COUNT(*), SUM(k64.nx) FROM " + from + " WHERE " + where;
  EXPECT_EQ(Query(sql), Oracle.Rows(sql));
  // The best of three rounds of 20 runs a side.
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    double start = CpuSeconds();
    for (int run = 0; run < 20; ++run) Oracle.Rows(sql);
    theirs = std::min(theirs, CpuSeconds() - start);
    start = CpuSeconds();
    for (int run = 0; run < 20; ++run) Query(sql);
    ours = std::min(ours, CpuSeconds() - start);
  }
  EXPECT_LT(ours, 3 * kSlowerBuild * theirs) << "SQLite: " << theirs << " s";
}

// An edge on a column no index leads with lists the inner table's records
// by value once per run: a prepared statement run again after rows of the
// listed column changed, were added or deleted sees them.
TEST_F(JoinPlanBounds, ListedValuesFollowChanges) {
  for (const char* sql : {"CREATE TABLE p (id INTEGER, v INTEGER)", "CREATE TABLE q (id INTEGER, w INTEGER)"})
    Both(sql);
  Run("START TRANSACTION");
  for (int i = 1; i <= 400; ++i) {
    Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(i % 37) + ")");
    Both("INSERT INTO q VALUES (" + std::to_string(i) + ", " + std::to_string(i % 23) + ")");
  }
  Run("COMMIT");
  const std::string sql = "SELECT p.id, q.id FROM p, q WHERE q.w = p.v AND p.id < 60";
  TQueryStatement& statement = NewStatement();
  statement.Prepare(sql);
  const auto compare = [&](const std::string& step) {
    TRows mine = CursorRows(*statement.Execute());
    TRows theirs = Oracle.Rows(sql);
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << step;
  };
  compare("first run");
  for (const char* change : {"UPDATE q SET w = w + 1 WHERE id < 200", "DELETE FROM q WHERE w = 5",
                             "INSERT INTO q VALUES (900, 7)", "UPDATE q SET w = NULL WHERE id > 300"}) {
    Both(change);
    compare(change);
  }
}

// An edge on an indexed column that is not unique, opened for many more
// outer rows than a thirty-second of the inner records, lists those records
// by value too: the lists give SQLite's rows for an edge that is the
// equality alone, one with a further condition, a LEFT join, and a WHERE
// filter of the inner table, and follow the changes made between runs.
TEST_F(JoinPlanBounds, ListedValuesOfAnIndexedEdgeFollowChanges) {
  for (const char* sql : {"CREATE TABLE p (id INTEGER, v INTEGER)", "CREATE TABLE q (id INTEGER, w INTEGER, x INTEGER)",
                          "CREATE INDEX ByW ON q (w)"})
    Both(sql);
  Run("START TRANSACTION");
  for (int i = 1; i <= 800; ++i) {
    if (i <= 400) Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(i % 97) + ")");
    Both("INSERT INTO q VALUES (" + std::to_string(i) + ", " + (i % 50 == 0 ? std::string("NULL") : std::to_string(i % 113)) +
         ", " + std::to_string(i % 7) + ")");
  }
  Run("COMMIT");
  std::vector<std::pair<std::string, TQueryStatement*>> statements;
  for (const char* sql : {"SELECT p.id, q.id FROM p JOIN q ON q.w = p.v",
                          "SELECT p.id, q.id FROM p JOIN q ON (q.w = p.v AND q.x + p.v > 60)",
                          "SELECT p.id, q.id FROM p LEFT OUTER JOIN q ON q.w = p.v + 20",
                          "SELECT p.id, q.id FROM p JOIN q ON q.w = p.v WHERE q.x = 3"}) {
    TQueryStatement& statement = NewStatement();
    statement.Prepare(sql);
    statements.emplace_back(sql, &statement);
  }
  const auto compare = [&](const std::string& step) {
    for (const auto& [sql, statement] : statements) {
      TRows mine = CursorRows(*statement->Execute());
      TRows theirs = Oracle.Rows(sql);
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs) << step << ": " << sql;
    }
  };
  compare("first run");
  for (const char* change : {"UPDATE q SET w = w + 1 WHERE id < 300", "DELETE FROM q WHERE w = 5",
                             "INSERT INTO q VALUES (2000, 7, 3)", "UPDATE q SET w = NULL WHERE id > 700"}) {
    Both(change);
    compare(change);
  }
}

// An edge on a column no index holds lists the inner records by value at
// its first opening: an outer table of one row (one opening), or a few,
// gives SQLite's rows for an edge that is the equality alone, one with a
// further condition, a value no record holds, a NULL on either side (which
// joins NULL), a LEFT join, and a WHERE term of the inner table. SQLite is
// asked with IS.
TEST_F(JoinPlanBounds, ListedValuesAnswerTheFirstOpening) {
  for (const char* sql : {"CREATE TABLE p (id INTEGER, v INTEGER)", "CREATE TABLE q (id INTEGER, w INTEGER, x INTEGER)"})
    Both(sql);
  Run("START TRANSACTION");
  Oracle.Exec("BEGIN");
  for (const char* row : {"(1, 5)", "(2, 12)", "(3, NULL)", "(4, 40)", "(5, 12)"})
    Both(std::string("INSERT INTO p VALUES ") + row);
  for (int i = 1; i <= 700; ++i)
    Both("INSERT INTO q VALUES (" + std::to_string(i) + ", " + (i % 17 == 0 ? std::string("NULL") : std::to_string(i % 31)) +
         ", " + std::to_string(i % 7) + ")");
  Run("COMMIT");
  Oracle.Exec("COMMIT");
  struct TCase {
    std::string Ours, Theirs;
  };
  const std::vector<TCase> cases = {
      {"SELECT p.id, q.id FROM p JOIN q ON q.w = p.v WHERE p.id = 2",
       "SELECT p.id, q.id FROM p JOIN q ON q.w IS p.v WHERE p.id = 2"},
      {"SELECT p.id, q.id FROM p JOIN q ON (q.w = p.v AND q.x > 3) WHERE p.id = 1",
       "SELECT p.id, q.id FROM p JOIN q ON (q.w IS p.v AND q.x > 3) WHERE p.id = 1"},
      {"SELECT p.id, q.id FROM p JOIN q ON (q.x < 2 AND q.w = p.v) WHERE p.id = 5",
       "SELECT p.id, q.id FROM p JOIN q ON (q.x < 2 AND q.w IS p.v) WHERE p.id = 5"},
      {"SELECT p.id, q.id FROM p LEFT OUTER JOIN q ON q.w = p.v WHERE p.id = 4",
       "SELECT p.id, q.id FROM p LEFT OUTER JOIN q ON q.w IS p.v WHERE p.id = 4"},
      {"SELECT p.id, q.id FROM p JOIN q ON q.w = p.v WHERE p.id = 3",
       "SELECT p.id, q.id FROM p JOIN q ON q.w IS p.v WHERE p.id = 3"},
      {"SELECT p.id, q.id FROM p LEFT OUTER JOIN q ON q.w = p.v + 1", "SELECT p.id, q.id FROM p LEFT OUTER JOIN q ON q.w IS p.v + 1"},
      {"SELECT p.id, q.id FROM p JOIN q ON q.w = p.v WHERE q.x = 2", "SELECT p.id, q.id FROM p JOIN q ON q.w IS p.v WHERE q.x = 2"},
      {"SELECT p.id, q.id FROM p LEFT OUTER JOIN q ON q.w = p.v WHERE q.x < 3 OR q.id IS NULL",
       "SELECT p.id, q.id FROM p LEFT OUTER JOIN q ON q.w IS p.v WHERE q.x < 3 OR q.id IS NULL"},
  };
  for (const TCase& c : cases) Check(c.Ours, c.Theirs);
  // Rows changed between two runs of the statement.
  Both("UPDATE q SET w = 12 WHERE id < 40");
  Both("DELETE FROM q WHERE x = 4");
  for (const TCase& c : cases) Check(c.Ours, c.Theirs);
}

// Customers found from their city by a column no index holds, the orders
// from the customers by an index that is not unique: written in that order,
// the join is driven by the orders instead, each reaching its customer,
// city and product by key. Listing the customers by value reads every one
// of them once more than the walk from the orders does, which the order's
// cost counts. The rows are SQLite's either way.
TEST_F(JoinPlanBounds, AnUnindexedEdgeCountsTheReadOfItsLists) {
  for (const char* sql : {"CREATE TABLE Cities (CityID INTEGER, PRIMARY KEY (CityID))",
                          "CREATE TABLE Customers (CustID INTEGER, City INTEGER, PRIMARY KEY (CustID))",
                          "CREATE TABLE Orders (OrderID INTEGER, CustID INTEGER, ProductID INTEGER, PRIMARY KEY (OrderID))",
                          "CREATE TABLE Products (ProductID INTEGER, Price INTEGER, PRIMARY KEY (ProductID))"})
    Both(sql);
  std::mt19937 random(4242);
  const auto fill = [&](const std::string& table, int rows, int columns, const std::function<int(int, int)>& value) {
    Run("START TRANSACTION");
    Oracle.Exec("BEGIN");
    TQueryStatement& insert = NewStatement();
    std::string marks = "?";
    for (int c = 1; c < columns; ++c) marks += ", ?";
    insert.Prepare("INSERT INTO " + table + " VALUES (" + marks + ")");
    std::string literal;
    for (int id = 1; id <= rows; ++id) {
      TParamValues p;
      literal.clear();
      for (int c = 0; c < columns; ++c) {
        const int v = c == 0 ? id : value(id, c);
        p.Int(v);
        literal += (c == 0 ? "" : ", ") + std::to_string(v);
      }
      insert.Execute(columns, p.Descriptors.data(), p.Data.data());
      Oracle.Exec("INSERT INTO " + table + " VALUES (" + literal + ")");
    }
    Statements.pop_back();
    Run("COMMIT");
    Oracle.Exec("COMMIT");
  };
  constexpr int kCustomers = 12288, kOrders = 10240;
  fill("Cities", 300, 1, nullptr);
  fill("Products", 2000, 2, [&](int, int) { return int(random() % 1000); });
  fill("Customers", kCustomers, 2, [&](int, int) { return 1 + int(random() % 300); });
  fill("Orders", kOrders, 3, [&](int, int c) { return 1 + int(random() % (c == 1 ? kCustomers : 2000)); });
  Run("CREATE INDEX ByCustID ON Orders (CustID)");
  Oracle.Exec("CREATE INDEX ByCustID ON Orders (CustID)");
  const std::string sql =
      "SELECT COUNT(*), SUM(p.Price) FROM Cities t, Customers c, Orders o, Products p "
      "WHERE c.City = t.CityID AND o.CustID = c.CustID AND p.ProductID = o.ProductID";
  TQueryStatement& statement = NewStatement();
  statement.Prepare(sql);
  EXPECT_EQ(CursorRows(*statement.Execute()), Oracle.Rows(sql));
  EXPECT_EQ(statement.Queries().MasterQuery->FirstSource()->Alias, "o");
}

// Joins whose edges reach tables through indexes that are not unique and
// lead with the joined column (alone, or before another column): keys held
// by many rows, by one, by none, and NULL on either side (which joins NULL,
// though a LEFT join's missing row joins nothing: SQLite is asked with IS
// and the row's presence), LEFT joins, and WHERE terms on the tables reached
// so. Tables reached by such an edge for many outer rows read the index's
// entries once; the others look each key up.
// A table reached along a key's run of an index that is not unique still
// answers to its own conditions: a JOIN clause's comparison of it with a
// constant, and WHERE's, plain or computed.
TEST_F(JoinPlanBounds, KeyRunsKeepTheInnerTablesOwnConditions) {
  for (const char* sql : {"CREATE TABLE x (id INTEGER, a INTEGER)", "CREATE TABLE y (id INTEGER, a INTEGER, b INTEGER, c INTEGER)"})
    Both(sql);
  Run("START TRANSACTION");
  Oracle.Exec("BEGIN");
  for (int id = 1; id <= 400; ++id) {
    std::string sql = "INSERT INTO y VALUES (" + std::to_string(id) + ", " + std::to_string(id % 23) + ", " +
                      std::to_string(id % 11) + ", " + std::to_string(id % 7) + ")";
    Run(sql);
    Oracle.Exec(sql);
    if (id > 60) continue;
    sql = "INSERT INTO x VALUES (" + std::to_string(id) + ", " + std::to_string(id % 29) + ")";
    Run(sql);
    Oracle.Exec(sql);
  }
  Run("COMMIT");
  Oracle.Exec("COMMIT");
  Run("CREATE INDEX ya ON y (a)");
  for (const char* sql : {
           "SELECT x.id, y.id FROM x JOIN y ON y.a = x.a WHERE y.b > 5",
           "SELECT x.id, y.id FROM x JOIN y ON y.a = x.a AND y.b > 5",
           "SELECT x.id, y.id FROM x LEFT OUTER JOIN y ON y.a = x.a AND y.c < 4",
           "SELECT x.id, y.id FROM x JOIN y ON y.a = x.a WHERE y.b * 2 + y.c > 17",
           "SELECT x.id, y.id FROM x LEFT OUTER JOIN y ON y.a = x.a WHERE y.b + y.c > 12 OR y.id IS NULL",
           "SELECT COUNT(*), SUM(y.b) FROM x, y WHERE y.a = x.a AND y.c IN (1, 4, 6) AND x.id > 10",
       })
    Check(sql);
}

TEST_F(JoinPlanBounds, KeyRunsOfIndexesThatAreNotUnique) {
  std::mt19937 random(20261217);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  constexpr int kRunTables = 6;
  static const int sizes[] = {30, 200, 900, 2000};
  for (int t = 1; t <= kRunTables; ++t) {
    const std::string name = "k" + std::to_string(t);
    const std::string columns = "(id INTEGER, a INTEGER, b INTEGER, c INTEGER)";
    Run("CREATE TABLE " + name + " " + columns);
    Oracle.Exec("CREATE TABLE " + name + " " + columns);
    const int rows = sizes[pick(4)];
    Run("START TRANSACTION");
    Oracle.Exec("BEGIN");
    for (int id = 1; id <= rows; ++id) {
      // a: runs of equal values (a few values hold many rows), some NULL;
      // b: spread over a's values and past them, some NULL.
      const std::string a = pick(9) == 0 ? "NULL" : std::to_string(pick(16) == 0 ? pick(4) : pick(rows / 3 + 1));
      const std::string b = pick(11) == 0 ? "NULL" : std::to_string(pick(rows / 2 + 2));
      const std::string sql = "INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", " + a + ", " + b + ", " +
                              std::to_string(pick(40)) + ")";
      Run(sql);
      Oracle.Exec(sql);
    }
    Run("COMMIT");
    Oracle.Exec("COMMIT");
    const int kind = pick(4);
    if (kind == 0) Run("CREATE INDEX " + name + "a ON " + name + " (a)");
    if (kind == 1) Run("CREATE INDEX " + name + "ab ON " + name + " (a, b)");
    if (kind == 2) Run("CREATE INDEX " + name + "b ON " + name + " (b)");
    if (kind != 2 && pick(2) == 0) Run("CREATE INDEX " + name + "b ON " + name + " (b)");
  }
  static const char* const columns[] = {"a", "a", "b", "id"};
  int checked = 0;
  for (int shape = 0; shape < 24 && !HasFailure(); ++shape) {
    const int count = 4 + pick(3);
    std::vector<int> tables(kRunTables);
    std::iota(tables.begin(), tables.end(), 1);
    std::shuffle(tables.begin(), tables.end(), random);
    tables.resize(static_cast<std::size_t>(count));
    const auto name = [&](int place) { return "k" + std::to_string(tables[static_cast<std::size_t>(place)]); };
    // Each table joined to one before it; a few by LEFT JOIN; a WHERE term
    // on a table reached by an INNER edge now and then.
    std::string ours = "SELECT COUNT(*), SUM(" + name(0) + ".id), MAX(" + name(count - 1) + ".id), SUM(" +
                       name(count - 1) + ".c) FROM " + name(0);
    std::string theirs = ours;
    std::vector<std::string> where;
    bool left = false;
    for (int i = 1; i < count; ++i) {
      const std::string outerTable = name(pick(i));
      const std::string outer = outerTable + "." + columns[pick(4)];
      const std::string inner = name(i) + "." + (pick(3) == 0 ? "b" : "a");
      const bool outerJoin = pick(4) == 0;
      left = left || outerJoin;
      const std::string join = outerJoin ? " LEFT OUTER JOIN " : " JOIN ";
      ours += join + name(i) + " ON " + inner + " = " + outer;
      // A missing row (of a LEFT join above) joins nothing, not even NULL.
      theirs += join + name(i) + " ON " + inner + " IS " + outer + " AND " + outerTable + ".id IS NOT NULL";
      if (!outerJoin && !left && pick(3) == 0) where.push_back(name(i) + ".c < " + std::to_string(10 + pick(25)));
    }
    for (std::size_t i = 0; i < where.size(); ++i) {
      ours += (i == 0 ? " WHERE " : " AND ") + where[i];
      theirs += (i == 0 ? " WHERE " : " AND ") + where[i];
    }
    // Shapes whose answer is large measure the writing of rows.
    const TRows size = Oracle.Rows(theirs);
    if (size.size() != 1 || size.front().substr(0, size.front().find('|')).size() > 5) continue;
    Check(ours, theirs);
    ++checked;
  }
  EXPECT_GE(checked, 8);
}

// The long run: LUMORA_JOIN_BOUND_SHAPES shapes from LUMORA_JOIN_SEED.
TEST_F(JoinPlanBounds, DISABLED_LongRun) {
  const char* shapes = std::getenv("LUMORA_JOIN_BOUND_SHAPES");
  const char* seed = std::getenv("LUMORA_JOIN_SEED");
  RunShapes(seed != nullptr ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) : 1,
            shapes != nullptr ? std::max(1, std::atoi(shapes)) : 500, 4);
}

}  // namespace join_plan_bounds_test_local
}  // namespace
}  // namespace ldb::sqltest
