// A SELECT run with a row limit tells how many rows it had before the limit
// cut them, wherever its run saw them all (a sort keeping its first rows, a
// grouping, a walk that ended before the limit), and says it does not know
// when the walk stopped at the limit: the number is never a guess.
#include <random>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class RowsBeforeLimit : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE t (ID INTEGER, X INTEGER, S VARCHAR(8), F FLOAT, PRIMARY KEY (ID))");
    Run("CREATE INDEX ByX ON t (X)");
    std::mt19937 random(77);
    static const char* const words[] = {"NULL", "'apple'", "'Apple'", "'fig'", "'kiwi'", "'lime'"};
    for (int id = 1; id <= 80; ++id)
      Run("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(random() % 6) + ", " +
          words[random() % 6] + ", " + std::to_string(random() % 5) + ".5)");
    Run("DELETE FROM t WHERE ID IN (4, 9, 30)");
  }
  using TRun = TLimitedRun;
  TRun Select(const std::string& sql, std::int32_t maxRows, bool live = false) {
    return SelectLimited(sql, maxRows, live);
  }
};

TEST_F(RowsBeforeLimit, KnownOnlyWhereTheRunSawEveryRow) {
  struct TCase {
    const char* Sql;
    bool AlwaysKnown;  // the run sees every row whatever the limit
  };
  const TCase cases[] = {
      {"SELECT ID, S, F FROM t ORDER BY F", true},
      {"SELECT ID, S FROM t WHERE X > 2 ORDER BY S DESC, ID", true},
      {"SELECT ID, S, F FROM t WHERE UPPER(S) = 'APPLE' ORDER BY F, ID", true},
      {"SELECT X, COUNT(*) AS N FROM t GROUP BY X ORDER BY N DESC", true},
      {"SELECT X, COUNT(ID) AS N FROM t GROUP BY X HAVING COUNT(ID) >= 13 ORDER BY N", true},
      {"SELECT DISTINCT S FROM t ORDER BY S DESC", true},
      {"SELECT a.ID, b.ID, a.F FROM t a INNER JOIN t b ON b.X = a.X WHERE a.ID < 20 ORDER BY a.F DESC, b.ID", true},
      {"SELECT ID, S FROM t", false},
      {"SELECT ID, S FROM t WHERE X = 3", false},
      {"SELECT ID, X FROM t ORDER BY X", false},
      {"SELECT X, S FROM t WHERE F > 1 ORDER BY X", false},
      {"SELECT X, COUNT(*) FROM t GROUP BY X", false},
      {"SELECT DISTINCT X FROM t", false},
  };
  for (const TCase& c : cases) {
    const TRun whole = Select(c.Sql, -1);
    const std::int64_t all = std::ssize(whole.Rows);
    // Asked live, an index order of plain columns is read where it lies.
    for (const bool live : {false, true}) {
      for (const std::int32_t maxRows : {0, 1, 5, 64, 1000}) {
        const TRun limited = Select(c.Sql, maxRows, live);
        EXPECT_EQ(std::ssize(limited.Rows), std::min<std::int64_t>(all, maxRows)) << c.Sql;
        if (c.AlwaysKnown || maxRows > all) {
          EXPECT_EQ(limited.Before, all) << c.Sql << " (at most " << maxRows << " rows" << (live ? ", live)" : ")");
        } else {
          EXPECT_TRUE(limited.Before == -1 || limited.Before == all)
              << c.Sql << " (at most " << maxRows << " rows" << (live ? ", live)" : ")");
        }
      }
    }
  }
}

}  // namespace
}  // namespace ldb::sqltest
