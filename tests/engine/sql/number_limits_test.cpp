// Numbers at and past each integer type's limits, against SQLite: a value
// the engine gives must be SQLite's; where the result's type (fixed before
// any row is read) cannot hold SQLite's value, or SQLite refuses too, the
// engine must refuse with an overflow error, never wrap. Names in GROUP BY,
// ORDER BY and HAVING bind to the column they name, or are refused.
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlNumberLimits : public TSqlFixture {
 protected:
  void Both(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }

  // The engine's rows, or nothing when it refused; the refusal's text.
  std::optional<TRows> Ours(const std::string& sql, std::string& error) {
    try {
      return Query(sql);
    } catch (const ELDBEngineError& e) {
      error = e.ErrorText;
      return std::nullopt;
    }
  }

  // Our answer against SQLite's. When SQLite gives one row, [low, high] is
  // our range for its last column's type: a refusal is right only outside it.
  // Without a range (low > high) a refusal is right where SQLite refuses,
  // or where mayRefuse allows it (an overflow on the way to the answer).
  void Compare(const std::string& sql, std::int64_t low, std::int64_t high, bool sorted = false,
               bool mayRefuse = false) {
    SCOPED_TRACE(sql);
    TRows theirs;
    const bool answered = Oracle.TryRows(sql, theirs);
    std::string error;
    std::optional<TRows> ours = Ours(sql, error);
    bool fits = answered && !mayRefuse;
    if (answered && low <= high && theirs.size() == 1) {
      // The row's last column is the value in question.
      const std::string value = theirs[0].substr(theirs[0].rfind('|') + 1);
      errno = 0;
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      fits = *end == 0 && errno == 0 && n >= low && n <= high;
    }
    if (!ours) {
      EXPECT_FALSE(fits) << "refused a value that fits: " << error;
      EXPECT_NE(error.find("overflow"), std::string::npos) << error;
      return;
    }
    ASSERT_TRUE(answered) << "SQLite refuses what we answered";
    if (sorted) {
      std::sort(ours->begin(), ours->end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(*ours, theirs);
  }

  TSqliteOracle Oracle;
};

constexpr std::int64_t kInt32Min = INT32_MIN, kInt32Max = INT32_MAX;
constexpr std::int64_t kInt64Min = INT64_MIN, kInt64Max = INT64_MAX;

// Every integer type pair under "+", "-" and "*", with operands at and next
// to the limits; each result type's range decides what must be refused.
TEST_F(SqlNumberLimits, ArithmeticGivesTheValueOrRefuses) {
  Both("CREATE TABLE n (k INTEGER, s SMALLINT, i INTEGER, l LARGEINT, PRIMARY KEY (k))");
  const char* rows[] = {"1, 32767, 2147483647, 9223372036854775807",
                        "2, -32768, -2147483648, -9223372036854775807 - 1",
                        "3, 1, 1, 1",
                        "4, -1, -1, -1",
                        "5, 2, 2, 2"};
  for (const char* row : rows) Both(std::string("INSERT INTO n VALUES (") + row + ")");
  const char* columns[] = {"s", "i", "l"};
  for (const char* op : {"+", "-", "*"})
    for (const char* left : columns)
      for (const char* right : columns)
        for (int a : {1, 2})
          for (int b : {1, 2, 3, 4, 5}) {
            const bool large = left[0] == 'l' || right[0] == 'l';
            Compare(std::string("SELECT x.") + left + " " + op + " y." + right + " FROM n x, n y WHERE x.k = " +
                        std::to_string(a) + " AND y.k = " + std::to_string(b),
                    large ? kInt64Min : kInt32Min, large ? kInt64Max : kInt32Max);
          }
  // Negation keeps the operand's type.
  const std::pair<const char*, std::int64_t> negated[] = {{"s", 32767}, {"i", kInt32Max}, {"l", kInt64Max}};
  for (const auto& [column, max] : negated)
    for (int k : {1, 2, 4}) Compare(std::string("SELECT -") + column + " FROM n WHERE k = " + std::to_string(k), -max - 1, max);
  // Constants and a join on a sum: the largest id meets no id past it.
  Compare("SELECT 2147483647 + 1 FROM n WHERE k = 3", kInt32Min, kInt32Max);
  Compare("SELECT 2147483647 + 0 FROM n WHERE k = 3", kInt32Min, kInt32Max);
  Both("CREATE TABLE ids (id INTEGER, PRIMARY KEY (id))");
  for (const char* id : {"-2147483648", "0", "2147483647"}) Both(std::string("INSERT INTO ids VALUES (") + id + ")");
  Compare("SELECT a.id, b.id FROM ids a, ids b WHERE b.id = a.id + 1", 1, 0, true, true);
  Compare("SELECT a.id, b.id FROM ids a, ids b WHERE b.id = a.id + 0", 1, 0, true);
}

// SUM on each road: one table, joined rows added up, grouped by the folder
// and by the sort, over a computed argument; totals at the limit are given.
TEST_F(SqlNumberLimits, SumGivesTheTotalOrRefuses) {
  Both("CREATE TABLE big (k INTEGER, g INTEGER, v LARGEINT, PRIMARY KEY (k))");
  Both("INSERT INTO big VALUES (1, 1, 4611686018427387904)");
  Both("INSERT INTO big VALUES (2, 1, 4611686018427387903)");
  Both("CREATE TABLE one (k INTEGER, PRIMARY KEY (k))");
  Both("INSERT INTO one VALUES (1)");
  const char* large[] = {
      "SELECT SUM(v) FROM big",
      "SELECT SUM(x.v) FROM big x, one y",
      "SELECT g, SUM(v) FROM big GROUP BY g",
      "SELECT g, SUM(v + 0) FROM big GROUP BY g",
      "SELECT g, SUM(v) FROM big GROUP BY g HAVING SUM(v) > 0",
      "SELECT SUM(v) FROM big WHERE v > 0",
  };
  for (const char* sql : large) Compare(sql, kInt64Min, kInt64Max);  // INT64_MAX exactly
  Both("INSERT INTO big VALUES (3, 1, 1)");
  for (const char* sql : large) Compare(sql, kInt64Min, kInt64Max);  // one past it
  Both("UPDATE big SET v = -v - 1");
  for (const char* sql : large) Compare(sql, kInt64Min, kInt64Max);  // one below INT64_MIN

  // SMALLINT sums are INTEGERs: 256 x 256 rows of 32767 fit, 260 x 260 do not.
  Both("CREATE TABLE s16 (k INTEGER, g INTEGER, v SMALLINT, PRIMARY KEY (k))");
  for (int k = 1; k <= 260; ++k) Both("INSERT INTO s16 VALUES (" + std::to_string(k) + ", 1, 32767)");
  for (const char* where : {" WHERE a.k <= 256 AND b.k <= 256", ""}) {
    const std::string w = where;
    Compare("SELECT SUM(a.v) FROM s16 a, s16 b" + w, kInt32Min, kInt32Max);
    Compare("SELECT a.g, SUM(a.v) FROM s16 a, s16 b" + w + " GROUP BY a.g", kInt32Min, kInt32Max);
    Compare("SELECT a.g, SUM(a.v * 1) FROM s16 a, s16 b" + w + " GROUP BY a.g", kInt32Min, kInt32Max);
  }
}

// x IN (SELECT y ...), x IN (list), a join and a key look-up, with x of a
// wider type than y or a fraction: compared by value, never cut to y's width.
TEST_F(SqlNumberLimits, WiderValuesAreComparedByValue) {
  Both("CREATE TABLE o (k INTEGER, ii INTEGER, li LARGEINT, f FLOAT, PRIMARY KEY (k))");
  Both("INSERT INTO o VALUES (1, 65538, 4294967298, 2.5)");
  Both("INSERT INTO o VALUES (2, 2, 2, 2.0)");
  Both("INSERT INTO o VALUES (3, -65534, -4294967294, -2.5)");
  Both("CREATE TABLE s (si SMALLINT, i INTEGER, PRIMARY KEY (si))");
  Both("CREATE INDEX ByI ON s (i)");
  Both("INSERT INTO s VALUES (2, 2)");
  const char* queries[] = {
      "SELECT k FROM o WHERE ii IN (SELECT si FROM s)",
      "SELECT k FROM o WHERE li IN (SELECT i FROM s)",
      "SELECT k FROM o WHERE li IN (SELECT si FROM s)",
      "SELECT k FROM o WHERE f IN (SELECT i FROM s)",
      "SELECT k FROM o WHERE f IN (SELECT si FROM s)",
      "SELECT k FROM o WHERE ii NOT IN (SELECT si FROM s)",
      "SELECT k FROM o WHERE li IN (2)",
      "SELECT si FROM s WHERE si IN (65538, 4294967298, 2.5)",
      "SELECT si FROM s WHERE si = 65538",
      "SELECT i FROM s WHERE i = 4294967298",
      "SELECT o.k FROM o, s WHERE o.ii = s.si",
      "SELECT o.k FROM o, s WHERE s.si = o.ii",
      "SELECT o.k FROM o, s WHERE s.i = o.li",
      "SELECT o.k FROM o, s WHERE s.i = o.f",
      "SELECT o.k FROM o JOIN s ON s.si = o.ii",
  };
  for (const char* sql : queries) Compare(sql, 1, 0, true);
  // The statement that deleted three rows where one was meant.
  ASSERT_EQ(Run("DELETE FROM o WHERE ii IN (SELECT si FROM s)"), 1);
  Oracle.Exec("DELETE FROM o WHERE ii IN (SELECT si FROM s)");
  Compare("SELECT k FROM o", 1, 0, true);
}

// An aggregate in HAVING is the select list's aggregate of the same table's
// column, or refused; a GROUP BY or ORDER BY name binds to the column it
// names (GROUP BY: the rows' column first; ORDER BY: the item's own name
// first), and two different columns it fits equally are refused.
TEST_F(SqlNumberLimits, NamesBindToTheirOwnColumn) {
  Both("CREATE TABLE fb (id INTEGER, v INTEGER, PRIMARY KEY (id))");
  Both("INSERT INTO fb VALUES (1, 1)");
  Both("INSERT INTO fb VALUES (2, 10)");
  Both("CREATE TABLE fc (k INTEGER, a INTEGER, b INTEGER, PRIMARY KEY (k))");
  Both("INSERT INTO fc VALUES (1, 1, 2)");
  Both("INSERT INTO fc VALUES (2, 1, 3)");
  Both("INSERT INTO fc VALUES (3, 2, 2)");
  Both("INSERT INTO fc VALUES (4, 1, 2)");
  // Unique values, each column indexed: a live result may take an index's order.
  Both("CREATE TABLE fd (k INTEGER, a INTEGER, b INTEGER, PRIMARY KEY (k))");
  Both("CREATE INDEX ByA ON fd (a)");
  Both("CREATE INDEX ByB ON fd (b)");
  for (const char* row : {"1, 1, 3", "2, 2, 1", "3, 3, 2"}) Both(std::string("INSERT INTO fd VALUES (") + row + ")");
  struct TCase {
    const char* Sql;
    bool Sorted;
    bool MayRefuse;
  };
  const TCase cases[] = {
      {"SELECT a.id, SUM(a.v) FROM fb a, fb b GROUP BY a.id HAVING SUM(a.v) > 13", true, false},
      {"SELECT a.id, SUM(a.v) FROM fb a, fb b GROUP BY a.id HAVING SUM(b.v) > 13", true, true},
      {"SELECT a.id, SUM(a.v), SUM(b.v) FROM fb a, fb b GROUP BY a.id HAVING SUM(b.v) > 13", true, false},
      {"SELECT a.id, SUM(b.v), SUM(a.v) FROM fb a, fb b GROUP BY a.id HAVING SUM(a.v) > 13", true, false},
      {"SELECT b AS a, a AS b FROM fc GROUP BY a, b", true, false},
      {"SELECT b AS a, a AS b, COUNT(*) FROM fc GROUP BY b, a", true, false},
      {"SELECT b AS a, a AS b, k FROM fc ORDER BY b, k", false, false},
      {"SELECT b AS a, a AS b, k FROM fc ORDER BY a, k", false, false},
      {"SELECT b AS a, a AS b, k FROM fc ORDER BY fc.b, k", false, false},
      {"SELECT b AS a, a AS b FROM fd ORDER BY b", false, false},
      {"SELECT b AS a, a AS b FROM fd ORDER BY a", false, false},
      {"SELECT b AS a, a AS b FROM fd ORDER BY fd.a", false, false},
      {"SELECT x.id, y.id FROM fb x, fb y GROUP BY id", true, true},
      {"SELECT x.id, y.id FROM fb x, fb y GROUP BY x.id, y.id HAVING id > 1", true, true},
      {"SELECT x.id, y.id FROM fb x, fb y GROUP BY x.id, y.id HAVING y.id > 1", true, false},
      {"SELECT b AS a, a AS b FROM fc GROUP BY a, b HAVING b > 2", true, false},
      {"SELECT x.id, y.id FROM fb x, fb y GROUP BY x.id, y.id", true, false},
  };
  for (const TCase& c : cases)
    for (const bool live : {false, true}) {
    SCOPED_TRACE(c.Sql + std::string(live ? " (live)" : ""));
    TRows theirs;
    const bool answered = Oracle.TryRows(c.Sql, theirs);
    std::string error;
    std::optional<TRows> ours;
    try {
      ours = Query(c.Sql, -1, live);
    } catch (const ELDBEngineError& e) {
      error = e.ErrorText;
    }
    if (!ours) {
      EXPECT_TRUE(c.MayRefuse || !answered) << error;
      continue;
    }
    ASSERT_TRUE(answered);
    if (c.Sorted) {
      std::sort(ours->begin(), ours->end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(*ours, theirs);
    }
}

}  // namespace
}  // namespace ldb::sqltest
