// SELECTs over random tables run by the engine and by SQLite give the same
// rows. The engine's deliberate differences are written into SQLite's side:
// comparisons are two-valued (NULL = NULL holds, NULL <> 1 holds, an order
// comparison with one NULL fails, so NOT of a comparison with a NULL holds),
// LIKE regards case, AVG over only NULLs is 0, and an empty string is NULL.
#include <random>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlDifferential : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    const char* a = "CREATE TABLE a (ID INTEGER, X INTEGER, Y INTEGER, S VARCHAR(8), PRIMARY KEY (ID))";
    const char* b = "CREATE TABLE b (ID INTEGER, AID INTEGER, V INTEGER, T VARCHAR(8), PRIMARY KEY (ID))";
    const char* c = "CREATE TABLE c (ID INTEGER, BV INTEGER, W INTEGER, PRIMARY KEY (ID))";
    Oracle.Exec("PRAGMA case_sensitive_like = ON");
    for (const char* sql : {a, b, c}) {
      Run(sql);
      Oracle.Exec(sql);
    }
    Run("CREATE INDEX ByX ON a (X)");
    Run("CREATE INDEX ByAID ON b (AID)");
    Run("CREATE INDEX ByS ON a (S)");
    std::mt19937 random(20261213);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto text = [&]() -> std::string {
      static const char* const words[] = {"apple", "Apple", "pear", "fig", "kiwi", "lime"};
      return pick(5) == 0 ? "NULL" : "'" + std::string(words[pick(6)]) + "'";
    };
    auto maybe = [&](int n) { return pick(6) == 0 ? std::string("NULL") : std::to_string(pick(n) - 2); };
    std::vector<std::string> inserts;
    for (int id = 1; id <= 40; ++id)
      inserts.push_back("INSERT INTO a VALUES (" + std::to_string(id) + ", " + std::to_string(pick(8)) + ", " +
                        maybe(10) + ", " + text() + ")");
    for (int id = 1; id <= 60; ++id)
      inserts.push_back("INSERT INTO b VALUES (" + std::to_string(id) + ", " + std::to_string(pick(50)) + ", " +
                        maybe(6) + ", " + text() + ")");
    for (int id = 1; id <= 15; ++id)
      inserts.push_back("INSERT INTO c VALUES (" + std::to_string(id) + ", " + maybe(6) + ", " +
                        std::to_string(pick(4)) + ")");
    for (const std::string& sql : inserts) {
      EXPECT_EQ(Run(sql), 1) << sql;
      Oracle.Exec(sql);
    }
  }

  // Cursors holding the tables open between statements, as a long-lived
  // client does.
  std::vector<std::unique_ptr<TDataCursor>> KeepOpen(std::initializer_list<const char*> names) {
    std::vector<std::unique_ptr<TDataCursor>> kept;
    for (const char* name : names) {
      kept.push_back(std::make_unique<TDataCursor>(*Directory));
      kept.back()->SetTableName(name);
      kept.back()->Open();
    }
    return kept;
  }
  // Runs the statements in another process, then on the oracle.
  void RunInAnotherProcess(const std::vector<std::string>& statements) {
    const pid_t child = StartPeer(Dir.Path(), [&](TDataDirectory& directory) {
      for (const std::string& sql : statements) RunStatement(directory, sql);
      return 0;
    });
    ASSERT_GE(child, 0);
    ASSERT_EQ(WaitForPeer(child), 0);
    for (const std::string& sql : statements) Oracle.Exec(sql);
  }
  // Runs each statement on both sides.
  template <class Statements>
  void RunBoth(const Statements& statements) {
    for (const auto& sql : statements) {
      Run(sql);
      Oracle.Exec(sql);
    }
  }

  void Compare(const std::string& engineSql, const char* oracleSql, bool ordered = false) {
    Compare(engineSql, std::string(oracleSql != nullptr ? oracleSql : ""), ordered);
  }
  void Compare(const std::string& engineSql, std::string oracleSql = {}, bool ordered = false) {
    if (oracleSql.empty()) oracleSql = engineSql;
    TRows mine;
    try {
      mine = Query(engineSql);
    } catch (const ELDBEngineError& e) {
      ADD_FAILURE() << engineSql << ": " << e.ErrorText << " " << e.ErrorCode << " " << e.what();
      return;
    }
    TRows theirs = Oracle.Rows(oracleSql);
    if (!ordered) {
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(mine, theirs) << engineSql;
  }

  TSqliteOracle Oracle;
};

TEST_F(SqlDifferential, JoinsAndConditions) {
  struct TCase {
    const char* Engine;
    const char* Oracle;  // null: the same text
  };
  const TCase queries[] = {
      {"SELECT a.ID, b.ID FROM a, b WHERE a.ID = b.AID", nullptr},
      {"SELECT a.ID, b.ID FROM a INNER JOIN b ON a.ID = b.AID", nullptr},
      {"SELECT a.ID, b.ID FROM a LEFT OUTER JOIN b ON a.ID = b.AID", nullptr},
      {"SELECT a.ID, b.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE a.X > 3", nullptr},
      {"SELECT a.ID, b.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V IN (1, 2)", nullptr},
      {"SELECT a.ID, b.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.ID IS NULL", nullptr},
      {"SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.T <> 'fig' GROUP BY a.ID",
       "SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.T IS NOT 'fig' GROUP BY a.ID"},
      {"SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON a.ID = b.AID INNER JOIN c ON c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON a.ID = b.AID INNER JOIN c ON c.BV IS b.V"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON a.ID = b.AID LEFT OUTER JOIN c ON c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON a.ID = b.AID LEFT OUTER JOIN c ON c.BV IS b.V AND b.ID IS NOT NULL"},
      {"SELECT a.ID, c.ID FROM a, c WHERE a.X = c.W AND c.ID < 5", nullptr},
      {"SELECT a.ID, c.ID FROM a, c WHERE c.ID < 3 AND a.ID < 4", nullptr},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.ID = b.AID AND (b.V = 1 OR a.Y = 2)", nullptr},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.ID = b.AID OR a.X = 1 AND b.ID < 3", nullptr},
      {"SELECT a.ID, b.ID FROM a INNER JOIN b ON a.ID = b.AID AND (b.V = 1 OR b.T = 'fig')", nullptr},
      {"SELECT a.ID FROM a WHERE X IN (1, 3, 5)", nullptr},
      {"SELECT a.ID FROM a WHERE X NOT IN (1, 3, 5) AND Y IS NOT NULL", nullptr},
      {"SELECT ID FROM a WHERE Y BETWEEN 0 AND 4", nullptr},
      {"SELECT ID FROM a WHERE Y NOT BETWEEN 0 AND 4", "SELECT ID FROM a WHERE IFNULL(Y NOT BETWEEN 0 AND 4, 1)"},
      {"SELECT ID, S FROM a WHERE S LIKE 'ap%'", nullptr},
      {"SELECT ID, S FROM a WHERE S LIKE 'Ap%'", nullptr},
      {"SELECT ID FROM a WHERE S IS NULL", nullptr},
      {"SELECT ID FROM a WHERE Y = NULL", "SELECT ID FROM a WHERE Y IS NULL"},
      {"SELECT ID FROM a WHERE NOT (X = 1 OR Y = 2)", "SELECT ID FROM a WHERE NOT (X = 1 OR Y IS 2)"},
      {"SELECT ID FROM a WHERE X >= 2 AND X < 5 AND (Y <> 3 OR S = 'kiwi')",
       "SELECT ID FROM a WHERE X >= 2 AND X < 5 AND (Y IS NOT 3 OR S IS 'kiwi')"},
      {"SELECT ID FROM a WHERE Y < 2", nullptr},
      {"SELECT ID FROM a WHERE ID IN (SELECT AID FROM b WHERE V = 1)", nullptr},
      {"SELECT ID FROM a WHERE ID NOT IN (SELECT AID FROM b WHERE V > 0) AND X > 2", nullptr},
      {"SELECT ID FROM a WHERE X IN (SELECT W FROM c)", nullptr},
      {"SELECT DISTINCT X FROM a", nullptr},
      {"SELECT DISTINCT X, S FROM a WHERE ID > 10", nullptr},
      {"SELECT ID, X + Y FROM a WHERE Y > 0", nullptr},
      {"SELECT ID, UPPER(S) FROM a", nullptr},
  };
  for (const TCase& c : queries) Compare(c.Engine, c.Oracle);
}

TEST_F(SqlDifferential, RightJoinIsTheMirroredLeftJoin) {
  Compare("SELECT a.ID, b.ID FROM b RIGHT OUTER JOIN a ON a.ID = b.AID",
          "SELECT a.ID, b.ID FROM a LEFT OUTER JOIN b ON a.ID = b.AID");
}

TEST_F(SqlDifferential, SmallerInnerTableDrivesUnlessTold) {
  // c (15 rows) is joined INNER to a (40 rows): c drives, so its IDs come in
  // order; with NOJOINOPTIMIZE the written order drives.
  const std::string join = "SELECT c.ID, a.ID FROM a INNER JOIN c ON a.X = c.W";
  Compare(join);
  Compare(join + " NOJOINOPTIMIZE", join);
  auto column = [](const TRows& rows, int which) {
    std::vector<int> ids;
    for (const std::string& row : rows) {
      const std::size_t bar = row.find('|');
      ids.push_back(std::stoi(which == 0 ? row.substr(0, bar) : row.substr(bar + 1)));
    }
    return ids;
  };
  const std::vector<int> driven = column(Query(join), 0);
  EXPECT_TRUE(std::is_sorted(driven.begin(), driven.end()));
  const std::vector<int> written = column(Query(join + " NOJOINOPTIMIZE"), 1);
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
}

TEST_F(SqlDifferential, LeftJoinThatNeedsItsInnerRow) {
  // A WHERE condition that fails on a missing inner row lets the inner table
  // drive a grouped or distinct result: the rows and their order must be
  // those of the written order (NOJOINOPTIMIZE). NULL keys join NULL keys
  // in the engine, hence IS on SQLite's side (a missing row joins nothing).
  struct TCase {
    const char* Engine;
    const char* Oracle;
  };
  const TCase queries[] = {
      {"SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V IN (1, 2) GROUP BY a.ID",
       nullptr},
      {"SELECT a.ID, a.S, COUNT(b.V) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V IN (1, 2) "
       "GROUP BY a.ID, a.S ORDER BY 3 DESC",
       nullptr},
      {"SELECT DISTINCT a.X, b.V FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V = 1", nullptr},
      {"SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V IN (1, 2) AND a.X > 3 "
       "GROUP BY a.ID",
       nullptr},
      {"SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V IN (77, 78) GROUP BY a.ID",
       nullptr},
      {"SELECT b.ID, COUNT(c.ID) FROM b LEFT OUTER JOIN c ON c.BV = b.V WHERE c.W = 2 GROUP BY b.ID",
       "SELECT b.ID, COUNT(c.ID) FROM b LEFT OUTER JOIN c ON c.BV IS b.V WHERE c.W = 2 GROUP BY b.ID"},
      {"SELECT a.ID, COUNT(b.ID), COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c "
       "ON c.BV = b.V WHERE b.T = 'fig' GROUP BY a.ID",
       "SELECT a.ID, COUNT(b.ID), COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c "
       "ON c.BV IS b.V WHERE b.T = 'fig' GROUP BY a.ID"},
      {"SELECT a.ID, COUNT(b.ID), COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c "
       "ON c.BV = b.V WHERE c.W = 1 GROUP BY a.ID",
       "SELECT a.ID, COUNT(b.ID), COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c "
       "ON c.BV IS b.V AND b.ID IS NOT NULL WHERE c.W = 1 GROUP BY a.ID"},
      {"SELECT a.ID, COUNT(b.ID), COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c "
       "ON c.BV = b.V WHERE b.T = 'fig' AND c.W = 1 GROUP BY a.ID",
       "SELECT a.ID, COUNT(b.ID), COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c "
       "ON c.BV IS b.V WHERE b.T = 'fig' AND c.W = 1 GROUP BY a.ID"},
      // NULL <> 1 holds here: the missing row passes and the join stays LEFT.
      {"SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V <> 1 GROUP BY a.ID",
       "SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE IFNULL(b.V <> 1, 1) GROUP BY a.ID"},
      {"SELECT COUNT(b.ID), MAX(a.X), MIN(b.V) FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V IN (0, 2)",
       nullptr},
      {"SELECT a.ID, b.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID WHERE b.V IN (1, 2)", nullptr},
      {"SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID > a.ID WHERE b.V = 3 GROUP BY a.ID", nullptr},
      {"SELECT a.X, SUM(b.V) FROM b RIGHT OUTER JOIN a ON b.AID = a.ID WHERE b.V >= 1 GROUP BY a.X", nullptr},
      {"SELECT a.ID, COUNT(d.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV = b.V "
       "LEFT OUTER JOIN a d ON d.X = c.W WHERE d.Y = 1 GROUP BY a.ID",
       "SELECT a.ID, COUNT(d.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL LEFT OUTER JOIN a d ON d.X = c.W WHERE d.Y = 1 GROUP BY a.ID"},
      {"SELECT c.ID, COUNT(b.ID) FROM a INNER JOIN b ON b.AID = a.ID RIGHT OUTER JOIN c ON c.BV = b.V "
       "WHERE b.T = 'fig' GROUP BY c.ID",
       "SELECT c.ID, COUNT(b.ID) FROM c LEFT OUTER JOIN (a INNER JOIN b ON b.AID = a.ID) ON c.BV IS b.V "
       "WHERE b.T = 'fig' GROUP BY c.ID"},
  };
  for (const TCase& c : queries) {
    Compare(c.Engine, c.Oracle);
    EXPECT_EQ(Query(c.Engine), Query(std::string(c.Engine) + " NOJOINOPTIMIZE")) << c.Engine;
  }
}

TEST_F(SqlDifferential, JoinChainsApplyInWrittenOrder) {
  // ((a J1 b) J2 c): a join written later applies to the result so far,
  // a FROM list neighbour too. A missing row joins nothing (so "b.ID IS NOT
  // NULL" on SQLite's side); a join written before a RIGHT join stays nested
  // inside it.
  struct TCase {
    const char* Engine;
    const char* Oracle;  // null: the same text
  };
  const TCase queries[] = {
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV = b.V WHERE c.W = 1",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL WHERE c.W = 1"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.V = a.Y INNER JOIN c ON c.BV = b.V WHERE a.X < 4",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.V IS a.Y INNER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL WHERE a.X < 4"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.W = a.X", nullptr},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID, c WHERE c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID, c WHERE c.BV IS b.V AND b.ID IS NOT NULL"},
      {"SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV IS b.V"},
      {"SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV = b.V WHERE c.W = 1",
       "SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV IS b.V WHERE c.W = 1"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV = b.V "
       "WHERE c.W = 1",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL WHERE c.W = 1"},
      {"SELECT a.ID, b.ID, c.ID, d.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV = b.V "
       "INNER JOIN a d ON d.X = c.W",
       "SELECT a.ID, b.ID, c.ID, d.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL INNER JOIN a d ON d.X = c.W"},
      {"SELECT a.ID, b.ID, c.ID FROM b RIGHT OUTER JOIN a ON b.AID = a.ID INNER JOIN c ON c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL"},
      {"SELECT a.ID, b.ID, c.ID FROM b RIGHT OUTER JOIN a ON b.AID = a.ID INNER JOIN c ON c.BV = b.V WHERE c.W = 1",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL WHERE c.W = 1"},
      {"SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID RIGHT OUTER JOIN c ON c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM c LEFT OUTER JOIN (a INNER JOIN b ON b.AID = a.ID) ON c.BV IS b.V"},
      {"SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID RIGHT OUTER JOIN c ON c.BV = b.V WHERE c.W = 1",
       "SELECT a.ID, b.ID, c.ID FROM c LEFT OUTER JOIN (a INNER JOIN b ON b.AID = a.ID) ON c.BV IS b.V "
       "WHERE c.W = 1"},
      {"SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID RIGHT OUTER JOIN c ON c.BV = b.V WHERE a.X = 1",
       "SELECT a.ID, b.ID, c.ID FROM c LEFT OUTER JOIN (a INNER JOIN b ON b.AID = a.ID) ON c.BV IS b.V "
       "WHERE a.X = 1"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID RIGHT OUTER JOIN c ON c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM c LEFT OUTER JOIN (a LEFT OUTER JOIN b ON b.AID = a.ID) ON c.BV IS b.V "
       "AND b.ID IS NOT NULL"},
      {"SELECT a.ID, b.ID, c.ID FROM a RIGHT OUTER JOIN b ON b.AID = a.ID RIGHT OUTER JOIN c ON c.BV = a.Y",
       "SELECT a.ID, b.ID, c.ID FROM c LEFT OUTER JOIN (b LEFT OUTER JOIN a ON b.AID = a.ID) ON c.BV IS a.Y "
       "AND a.ID IS NOT NULL"},
      {"SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID INNER JOIN c ON c.W = a.X AND c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a INNER JOIN b ON b.AID = a.ID INNER JOIN c ON c.W = a.X AND c.BV IS b.V"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.W = a.X AND c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.W = a.X AND c.BV IS b.V "
       "AND b.ID IS NOT NULL"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID, c", nullptr},
      {"SELECT a.ID, b.ID, c.ID, d.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV = b.V, a d "
       "WHERE d.ID < 3",
       "SELECT a.ID, b.ID, c.ID, d.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID LEFT OUTER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL, a d WHERE d.ID < 3"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID, c WHERE c.W = a.X", nullptr},
      {"SELECT a.ID, b.ID, c.ID FROM c, a LEFT OUTER JOIN b ON b.AID = a.ID WHERE a.X = c.W", nullptr},
      {"SELECT a.ID, COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV = b.V GROUP BY a.ID",
       "SELECT a.ID, COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL GROUP BY a.ID"},
  };
  for (const TCase& c : queries) {
    Compare(c.Engine, c.Oracle);
    Compare(std::string(c.Engine) + " NOJOINOPTIMIZE", c.Oracle != nullptr ? c.Oracle : c.Engine);
  }
}

TEST_F(SqlDifferential, JoinsAfterALeftJoinThatHoldWithoutItsRow) {
  // An INNER join whose ON condition can hold on the LEFT join's missing row
  // (an OR with a table above it) joins the LEFT join's result: the outer
  // rows without a partner stay when the other branch matches. A
  // comparison with the missing row's value fails, hence "b.ID IS NOT NULL"
  // on SQLite's side.
  struct TCase {
    const char* Engine;
    const char* Oracle;
  };
  const TCase queries[] = {
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON c.BV = b.V OR c.W = a.X",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON (c.BV IS b.V AND b.ID IS "
       "NOT NULL) OR c.W = a.X"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON c.W = a.X OR c.BV = b.V",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON c.W = a.X OR (c.BV IS b.V "
       "AND b.ID IS NOT NULL)"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON (c.BV = b.V OR c.W = a.X) "
       "AND c.ID < 9",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON ((c.BV IS b.V AND b.ID IS "
       "NOT NULL) OR c.W = a.X) AND c.ID < 9"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON c.BV = b.V OR c.W = a.X "
       "WHERE c.W = 1",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON (c.BV IS b.V AND b.ID IS "
       "NOT NULL) OR c.W = a.X WHERE c.W = 1"},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON c.BV = b.V OR c.W = a.X "
       "WHERE b.ID IS NULL",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON (c.BV IS b.V AND b.ID IS "
       "NOT NULL) OR c.W = a.X WHERE b.ID IS NULL"},
      {"SELECT a.ID, COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID "
       "INNER JOIN c ON c.BV = b.V OR c.W = a.X "
       "GROUP BY a.ID",
       "SELECT a.ID, COUNT(c.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID "
       "INNER JOIN c ON (c.BV IS b.V AND b.ID IS "
       "NOT NULL) OR c.W = a.X GROUP BY a.ID"},
      // Both branches name b: the missing row fails them, the LEFT join
      // acts as an INNER one.
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON c.BV = b.V OR c.W = b.AID",
       "SELECT a.ID, b.ID, c.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER "
       "JOIN c ON (c.BV IS b.V OR c.W = "
       "b.AID) AND b.ID IS NOT NULL"},
      // Two LEFT joins deep, the OR reaching the driving table.
      {"SELECT a.ID, b.ID, c.ID, d.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID "
       "LEFT OUTER JOIN c ON c.BV = b.V "
       "INNER JOIN a d ON d.X = c.W OR d.ID = a.X",
       "SELECT a.ID, b.ID, c.ID, d.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID "
       "LEFT OUTER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL INNER JOIN a d ON (d.X = c.W AND c.ID IS NOT "
       "NULL) OR d.ID = a.X"},
      // The OR reaches only the first LEFT join's inner table.
      {"SELECT a.ID, b.ID, c.ID, d.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID "
       "LEFT OUTER JOIN c ON c.BV = b.V "
       "INNER JOIN a d ON d.X = c.W OR d.ID = b.V",
       "SELECT a.ID, b.ID, c.ID, d.ID FROM a LEFT OUTER JOIN b ON b.AID = a.ID "
       "LEFT OUTER JOIN c ON c.BV IS b.V "
       "AND b.ID IS NOT NULL INNER JOIN a d ON ((d.X = c.W AND c.ID IS NOT "
       "NULL) OR d.ID = b.V) AND b.ID IS NOT "
       "NULL"},
  };
  for (const TCase& c : queries) {
    Compare(c.Engine, c.Oracle);
    Compare(std::string(c.Engine) + " NOJOINOPTIMIZE", c.Oracle);
  }
}

TEST_F(SqlDifferential, QuotedNamesNameColumns) {
  // A text in quotes where a column is expected names that column when one
  // has its name; INSERT values stay texts.
  struct TCase {
    const char* Engine;
    const char* Oracle;
  };
  const TCase queries[] = {
      {"SELECT \"ID\", 'S' FROM a", "SELECT ID, S FROM a"},
      {"SELECT 'ID', \"X\" + 1, 'nosuch' FROM a WHERE ID < 5", "SELECT ID, X + 1, 'nosuch' FROM a WHERE ID < 5"},
      {"SELECT \"X\", COUNT(*) FROM a GROUP BY X HAVING 'X' > 3", "SELECT X, COUNT(*) FROM a GROUP BY X HAVING X > 3"},
      {"SELECT a.ID, 'T' FROM a INNER JOIN b ON b.AID = a.ID", "SELECT a.ID, T FROM a INNER JOIN b ON b.AID = a.ID"},
  };
  for (const TCase& c : queries) Compare(c.Engine, c.Oracle);
  const TCase changes[] = {
      {"UPDATE a SET Y = 'X' WHERE ID < 6", "UPDATE a SET Y = X WHERE ID < 6"},
      {"UPDATE a SET S = \"S\" || 'x' WHERE ID BETWEEN 6 AND 9 AND S IS NOT "
       "NULL",
       "UPDATE a SET S = S || 'x' WHERE ID BETWEEN 6 AND 9 AND S IS NOT NULL"},
      {"INSERT INTO c SELECT \"ID\" + 200, 'V', 'AID' FROM b WHERE V = 2",
       "INSERT INTO c SELECT ID + 200, V, AID FROM b WHERE V = 2"},
      {"INSERT INTO a VALUES (300, 1, 1, 'X')", nullptr},
  };
  for (const TCase& c : changes) {
    const std::int32_t mine = Run(c.Engine);
    Oracle.Exec(c.Oracle != nullptr ? c.Oracle : c.Engine);
    EXPECT_EQ(mine, Oracle.Changes()) << c.Engine;
    Compare("SELECT * FROM a");
    Compare("SELECT * FROM c");
  }
}

// A float constant meets a BCD column as its value x 10,000 rounded to the
// nearest: 19.99 is the BCD 19.99 although its double lies below. Each
// comparison runs over an index, over a table without one, against a float
// column (record by record) and as a join value.
TEST_F(SqlDifferential, FloatConstantsAgainstBcdColumns) {
  for (const char* sql : {"CREATE TABLE p (ID INTEGER, Price DECIMAL(10,2), Fine DECIMAL(12,4), "
                          "F FLOAT, "
                          "PRIMARY KEY (ID))",
                          "CREATE TABLE q (ID INTEGER, Price DECIMAL(10,2), Fine DECIMAL(12,4), "
                          "F FLOAT, "
                          "PRIMARY KEY (ID))",
                          "CREATE TABLE k (ID INTEGER, F FLOAT, PRIMARY KEY (ID))"}) {
    Run(sql);
    Oracle.Exec(sql);
  }
  Run("CREATE INDEX ByPrice ON p (Price)");
  Run("CREATE INDEX ByFine ON p (Fine)");
  const char* const prices[] = {"19.99", "3.15", "0.1", "0.7",   "1.1", "2.2",    "100.01", "-0.3",
                                "0",     "8.95", "0.3", "19.98", "20",  "-19.99", "1.15",   "0.29"};
  const char* const fines[] = {"19.99", "3.1415", "0.0001", "0.7",     "1.0005", "2.2",    "100.0099", "-0.3",
                               "0",     "8.9501", "0.3",    "19.9899", "20",     "-19.99", "1.15",     "0.2999"};
  int id = 0;
  for (std::size_t i = 0; i < std::size(prices); ++i)
    for (int copy = 0; copy < 2; ++copy) {
      ++id;
      for (const char* table : {"p", "q"}) {
        const std::string sql = std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(id) + ", " +
                                prices[i] + ", " + fines[i] + ", " + prices[i] + ")";
        EXPECT_EQ(Run(sql), 1) << sql;
        Oracle.Exec(sql);
      }
    }
  for (std::size_t i = 0; i < std::size(prices); ++i) {
    const std::string sql = "INSERT INTO k VALUES (" + std::to_string(i + 1) + ", " + prices[i] + ")";
    Run(sql);
    Oracle.Exec(sql);
  }
  const char* const constants[] = {"19.99", "3.15",   "0.1",    "0.7",    "1.1",     "2.2",    "100.01",
                                   "-0.3",  "0",      "8.95",   "0.3",    "19.991",  "19.989", "1.15",
                                   "0.29",  "3.1415", "0.0001", "1.0005", "19.9899", "0.2999", "8.9501"};
  for (const char* table : {"p", "q"}) {
    for (const char* column : {"Price", "Fine"}) {
      for (const char* value : constants) {
        for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
          Compare(std::string("SELECT ID FROM ") + table + " WHERE " + column + " " + op + " " + value);
          Compare(std::string("SELECT ID FROM ") + table + " WHERE " + value + " " + op + " " + column);
        }
        Compare(std::string("SELECT ID FROM ") + table + " WHERE " + column + " BETWEEN " + value + " AND " + value);
        Compare(std::string("SELECT ID FROM ") + table + " WHERE " + column + " BETWEEN -1 AND " + value);
      }
      Compare(std::string("SELECT ID FROM ") + table + " WHERE " + column + " IN (19.99, 3.15)");
      Compare(std::string("SELECT ID FROM ") + table + " WHERE " + column + " IN (0.1, 0.7, 1.15, 0.29, 8.9501)");
      Compare(std::string("SELECT ID FROM ") + table + " WHERE " + column + " NOT IN (19.99, 3.15, 0.3)");
      // Two columns: the evaluator's own comparison of a BCD with a float.
      for (const char* op : {"=", "<>", "<", "<=", ">", ">="})
        Compare(std::string("SELECT ID FROM ") + table + " WHERE " + column + " " + op + " F");
      Compare(std::string("SELECT ") + table + ".ID, k.ID FROM " + table + ", k WHERE " + table + "." + column +
              " = k.F");
      Compare(std::string("SELECT ") + table + ".ID, k.ID FROM k, " + table + " WHERE k.F = " + table + "." + column);
      Compare(std::string("SELECT ") + table + ".ID, k.ID FROM k INNER JOIN " + table + " ON " + table + "." + column +
              " <= k.F");
    }
  }
}

TEST_F(SqlDifferential, DeleteOverJoinChainTakesOnlyJoinedRows) {
  const std::int32_t mine = Run("DELETE FROM a LEFT OUTER JOIN b ON b.AID = a.ID INNER JOIN c ON c.BV = b.V");
  Oracle.Exec("DELETE FROM a WHERE ID IN (SELECT b.AID FROM b INNER JOIN c ON c.BV IS b.V)");
  EXPECT_EQ(mine, Oracle.Changes());
  Compare("SELECT * FROM a");
}

TEST_F(SqlDifferential, GroupingAndAggregates) {
  const char* const queries[] = {
      "SELECT X, COUNT(*), SUM(Y), MIN(Y), MAX(Y) FROM a GROUP BY X",
      "SELECT X, COUNT(Y), MIN(ID), MAX(ID) FROM a GROUP BY X",
      "SELECT S, COUNT(S), SUM(Y), MIN(Y) FROM a GROUP BY S",
      "SELECT S, COUNT(*) FROM a WHERE S IS NOT NULL GROUP BY S",
      "SELECT X, AVG(ID) FROM a GROUP BY X",
      "SELECT X, COUNT(ID) FROM a GROUP BY X HAVING COUNT(ID) >= 5",
      "SELECT X, SUM(Y) FROM a GROUP BY X HAVING SUM(Y) > 3",
      "SELECT a.ID, COUNT(b.ID) FROM a LEFT OUTER JOIN b ON b.AID = a.ID GROUP BY a.ID",
      "SELECT a.X, COUNT(b.ID), MAX(b.V) FROM a INNER JOIN b ON b.AID = a.ID GROUP BY a.X",
      "SELECT COUNT(*), SUM(X), MIN(X), MAX(X) FROM a",
      "SELECT COUNT(*) FROM a WHERE X = 3",
      "SELECT COUNT(*) FROM a WHERE Y > 1",
      "SELECT COUNT(Y), AVG(X) FROM a WHERE ID > 5",
  };
  for (const char* sql : queries) Compare(sql);
}

TEST_F(SqlDifferential, OrderAndTop) {
  // NULLs sort first ascending, as in SQLite; descending order puts them last.
  Compare("SELECT ID, Y FROM a ORDER BY Y, ID", {}, true);
  Compare("SELECT ID, Y FROM a ORDER BY Y DESC, ID DESC", {}, true);
  Compare("SELECT ID, S FROM a ORDER BY S, ID", {}, true);
  Compare("SELECT X, COUNT(*) FROM a GROUP BY X ORDER BY 2 DESC, 1", {}, true);
  Compare("SELECT ID, X FROM a ORDER BY X, ID TOP 5", "SELECT ID, X FROM a ORDER BY X, ID LIMIT 5", true);
  Compare("SELECT ID, X FROM a ORDER BY X DESC, ID TOP 7", "SELECT ID, X FROM a ORDER BY X DESC, ID LIMIT 7", true);
  Compare("SELECT X, COUNT(*) FROM a GROUP BY X ORDER BY X TOP 3",
          "SELECT X, COUNT(*) FROM a GROUP BY X ORDER BY X LIMIT 3", true);
  Compare("SELECT X, COUNT(*) FROM a GROUP BY X ORDER BY 2 DESC, 1 TOP 2",
          "SELECT X, COUNT(*) FROM a GROUP BY X ORDER BY 2 DESC, 1 LIMIT 2", true);
  Compare("SELECT DISTINCT X FROM a ORDER BY X DESC", {}, true);
  Compare("SELECT a.ID, b.ID FROM a INNER JOIN b ON a.ID = b.AID ORDER BY b.ID", {}, true);
}

TEST_F(SqlDifferential, Unions) {
  Compare("SELECT X FROM a WHERE ID < 10 UNION SELECT V FROM b WHERE V IS NOT NULL");
  Compare("SELECT X FROM a WHERE ID < 10 UNION ALL SELECT V FROM b WHERE V IS NOT NULL");
  Compare("SELECT X FROM a UNION SELECT W FROM c ORDER BY 1", {}, true);
}

TEST_F(SqlDifferential, DeliberateDifferences) {
  // COUNT over no rows reads 0, as SQLite's does; AVG over NULLs alone reads 0.
  EXPECT_EQ(Query("SELECT COUNT(Y), MAX(Y) FROM a WHERE ID < 0"), (TRows{"0|NULL"}));
  EXPECT_EQ(Oracle.Rows("SELECT COUNT(Y), MAX(Y) FROM a WHERE ID < 0"), (TRows{"0|NULL"}));
  Run("INSERT INTO a VALUES (100, 99, NULL, '')");
  EXPECT_EQ(Query("SELECT X, AVG(Y) FROM a WHERE X = 99 GROUP BY X"), (TRows{"99|0"}));
  EXPECT_EQ(Query("SELECT ID FROM a WHERE S IS NULL AND X = 99"), (TRows{"100"}));
}

// A lower and an upper bound of one column, in every form and order, on an
// indexed column, the primary key, a column with no index and an indexed
// string: the rows SQLite gives, also beside another condition and over a
// join, and the rows an UPDATE and a DELETE change.
TEST_F(SqlDifferential, BothBoundsOfOneColumn) {
  const std::pair<const char*, const char*> bounds[] = {{"2", "5"}, {"3", "3"}, {"5", "2"}, {"-3", "2"},
                                                        {"0", "100"}, {"2.5", "6"}, {"1", "6.5"}};
  for (const char* column : {"X", "ID", "Y"})
    for (const char* low : {">", ">="})
      for (const char* high : {"<", "<="})
        for (const auto& [from, to] : bounds) {
          const std::string lower = std::string(column) + " " + low + " " + from;
          const std::string upper = std::string(column) + " " + high + " " + to;
          Compare("SELECT ID FROM a WHERE " + lower + " AND " + upper);
          Compare("SELECT ID FROM a WHERE " + upper + " AND " + lower);
          Compare("SELECT COUNT(*) FROM a WHERE " + lower + " AND Y > 0 AND " + upper);
        }
  Compare("SELECT ID FROM a WHERE S > 'apple' AND S <= 'lime'");
  Compare("SELECT ID FROM a WHERE S < 'pear' AND S >= 'Apple'");
  Compare("SELECT a.ID, b.ID FROM a, b WHERE a.ID = b.AID AND b.AID >= 10 AND b.AID < 20");
  Compare("SELECT a.ID, b.ID FROM a, b WHERE a.ID = b.AID AND a.X > 1 AND a.X <= 4 AND b.AID < 30");
  for (const char* sql : {"UPDATE a SET Y = 9 WHERE X > 2 AND X <= 5", "DELETE FROM b WHERE AID >= 10 AND AID < 40",
                          "UPDATE a SET X = X + 1 WHERE ID < 30 AND ID >= 12", "DELETE FROM a WHERE ID >= 7 AND ID < 7"}) {
    EXPECT_EQ(Run(sql), [&] {
      Oracle.Exec(sql);
      return Oracle.Changes();
    }()) << sql;
    Compare("SELECT * FROM a");
    Compare("SELECT * FROM b");
  }
}

TEST_F(SqlDifferential, ChangedRowCountsAgree) {
  const char* const changes[] = {
      "UPDATE a SET Y = 7 WHERE X = 3",
      "UPDATE a SET Y = Y + 1, S = 'lime' WHERE ID BETWEEN 5 AND 12",
      "DELETE FROM b WHERE V IS NULL",
      "DELETE FROM b WHERE AID > 30 AND T LIKE 'p%'",
      "UPDATE a SET X = X + 10 WHERE X >= 0",
      "INSERT INTO c SELECT ID + 100, V, AID FROM b WHERE V = 1",
      "DELETE FROM a",
  };
  for (const char* sql : changes) {
    const std::int32_t mine = Run(sql);
    Oracle.Exec(sql);
    EXPECT_EQ(mine, Oracle.Changes()) << sql;
    Compare("SELECT * FROM a");
    Compare("SELECT * FROM b");
    Compare("SELECT * FROM c");
  }
}

// A join whose inner table is too large to be kept whole, probed at random
// often enough that its file ends up mapped: the rows, their order and the
// written order's rows stay SQLite's. The result (some 4,000 rows of 80
// bytes) is held in memory through its sort, or goes to the disk when
// nothing is held: the same rows either way.
TEST_F(SqlDifferential, ManyProbesOfALargeInnerTable) {
  RunBoth(std::vector<std::string>{"CREATE TABLE big (ID INTEGER, Name VARCHAR(60), PRIMARY KEY (ID))",
                                   "CREATE TABLE o (ID INTEGER, BID INTEGER, Status INTEGER, PRIMARY KEY (ID))"});
  std::mt19937 random(7);
  std::vector<std::string> inserts;
  for (int id = 1; id <= 100; ++id)
    inserts.push_back("INSERT INTO big VALUES (" + std::to_string(id) + ", 'name" + std::to_string(random() % 1000) + "')");
  // 25,600 rows of 75 bytes: well past what is kept whole.
  for (int step = 100; step < 25600; step *= 2)
    inserts.push_back("INSERT INTO big SELECT ID + " + std::to_string(step) + ", Name FROM big");
  for (int id = 1; id <= 2000; ++id)
    inserts.push_back("INSERT INTO o VALUES (" + std::to_string(id) + ", " + std::to_string(1 + random() % 25600) +
                      ", " + std::to_string(random() % 2) + ")");
  // Each outer row twice more: ties in the name that the ID orders.
  inserts.push_back("INSERT INTO o SELECT ID + 2000, BID, Status FROM o");
  inserts.push_back("INSERT INTO o SELECT ID + 4000, BID, 1 - Status FROM o");
  RunBoth(inserts);
  const std::string join = "SELECT o.ID, big.ID, big.Name FROM o JOIN big ON (big.ID = o.BID) WHERE (o.Status = 1)";
  const std::int64_t held = HeldTemporaryBytes();
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "on disk" : "held");
    SetHeldTemporaryBytes(onDisk ? 0 : held);
    for (const char* order : {" ORDER BY big.Name, o.ID", " ORDER BY big.Name DESC, o.ID DESC"}) {
      for (int pass = 0; pass < 2; ++pass) Compare(join + order, {}, true);
      Compare(join + order + " NOJOINOPTIMIZE", join + order, true);
    }
  }
  SetHeldTemporaryBytes(held);
}

// A stored integer comparison or LIKE reads each record where the scan finds
// it (kept whole for a small table, in read-ahead runs for a larger one) and
// copies only the rows that pass: every operator, NULLs, both sides of a
// join and a lone table give SQLite's rows.
TEST_F(SqlDifferential, StoredTestsOnRecordsWhereTheyLie) {
  RunBoth(std::vector<std::string>{"CREATE TABLE w (ID INTEGER, V INTEGER, S VARCHAR(24), PRIMARY KEY (ID))",
                                   "CREATE TABLE sw (ID INTEGER, V INTEGER, S VARCHAR(24), PRIMARY KEY (ID))"});
  std::mt19937 random(31);
  static const char* const names[] = {"anna", "hans", "Ingo", "lotte", "jan"};
  std::vector<std::string> inserts;
  for (int id = 1; id <= 100; ++id) {
    const std::string v = random() % 7 == 0 ? "NULL" : std::to_string(int(random() % 9) - 2);
    const std::string name = random() % 6 == 0 ? "NULL" : "'" + std::string(names[random() % 5]) + "_" +
                                                             std::to_string(random() % 100) + "'";
    inserts.push_back("INSERT INTO w VALUES (" + std::to_string(id) + ", " + v + ", " + name + ")");
  }
  inserts.push_back("INSERT INTO sw SELECT ID, V, S FROM w");
  // 25,600 records of 44 bytes: past what is kept whole, read in runs.
  for (int step = 100; step < 25600; step *= 2)
    inserts.push_back("INSERT INTO w SELECT ID + " + std::to_string(step) + ", V, S FROM w");
  RunBoth(inserts);
  for (const std::string table : {"w", "sw"}) {
    SCOPED_TRACE(table);
    for (const char* op : {"=", "<>", "<", ">", "<=", ">="}) {
      const std::string condition = table + ".V " + op + " 2";
      // The engine's <> holds for NULL.
      const std::string oracle = std::string(op) == "<>" ? "(" + table + ".V <> 2 OR " + table + ".V IS NULL)"
                                                          : condition;
      Compare("SELECT ID, V FROM " + table + " WHERE " + condition,
              "SELECT ID, V FROM " + table + " WHERE " + oracle);
      // The smaller table drives unless told not to: the filtered table is
      // probed by key, or scanned to drive.
      const std::string join = "SELECT " + table + ".ID, a.ID FROM " + table + " JOIN a ON (a.ID = " + table + ".ID) WHERE ";
      Compare(join + condition, join + oracle);
      Compare(join + condition + " NOJOINOPTIMIZE", join + oracle);
      Compare("SELECT COUNT(*) FROM " + table + " WHERE 1 " + op + " " + table + ".V",
              "SELECT COUNT(*) FROM " + table + " WHERE 1 " + op + " " + table + ".V" +
                  (std::string(op) == "<>" ? " OR " + table + ".V IS NULL" : ""));
    }
    Compare("SELECT ID, S FROM " + table + " WHERE S LIKE '%an%'");
    Compare("SELECT ID, S FROM " + table + " WHERE S NOT LIKE '%an%'",
            "SELECT ID, S FROM " + table + " WHERE S NOT LIKE '%an%' OR S IS NULL");
    Compare("SELECT ID FROM " + table + " WHERE S LIKE 'I%' AND V >= 0");
    Compare("SELECT ID, S FROM " + table + " WHERE S LIKE '%a%' ORDER BY S, ID", {}, true);
  }
}

// Rows another process changes between two runs of the same scans (the
// tables kept open, their buffers with them) pass or fail the in-place
// tests as they now are; plain walks, run often enough to take their
// records from a copy of the file, show every row another process and this
// one updated, inserted or deleted.
TEST_F(SqlDifferential, InPlaceTestsSeeAnotherProcessesChanges) {
  RunBoth(std::vector<std::string>{"CREATE TABLE w (ID INTEGER, V INTEGER, S VARCHAR(24), PRIMARY KEY (ID))",
                                   "CREATE TABLE sw (ID INTEGER, V INTEGER, S VARCHAR(24), PRIMARY KEY (ID))"});
  std::vector<std::string> inserts;
  for (int id = 1; id <= 100; ++id)
    inserts.push_back("INSERT INTO w VALUES (" + std::to_string(id) + ", " + std::to_string(id % 5) + ", 'x" +
                      std::to_string(id) + "')");
  inserts.push_back("INSERT INTO sw SELECT ID, V, S FROM w");
  for (int step = 100; step < 25600; step *= 2)
    inserts.push_back("INSERT INTO w SELECT ID + " + std::to_string(step) + ", V, S FROM w");
  RunBoth(inserts);
  const std::vector<std::unique_ptr<TDataCursor>> kept = KeepOpen({"w", "sw"});
  const std::vector<std::string> scans = {
      "SELECT ID, S FROM w WHERE V = 7",
      "SELECT ID, S FROM sw WHERE V = 7",
      "SELECT ID FROM w WHERE S LIKE '%changed%'",
      "SELECT ID FROM sw WHERE S LIKE '%changed%'",
      "SELECT w.ID, a.ID FROM w JOIN a ON (a.ID = w.ID) WHERE w.V = 7 NOJOINOPTIMIZE",
      "SELECT sw.ID, a.ID FROM sw JOIN a ON (a.ID = sw.ID) WHERE sw.V <> 1 NOJOINOPTIMIZE",
      "SELECT ID, V, S FROM w",
      "SELECT ID, S FROM sw",
  };
  const auto compareAll = [&] {
    for (const std::string& sql : scans) {
      const std::size_t at = sql.find(" NOJOINOPTIMIZE");
      Compare(sql, at == std::string::npos ? sql : sql.substr(0, at));
    }
  };
  compareAll();
  compareAll();
  const std::vector<std::string> updates = {
      "UPDATE w SET V = 7, S = 'changed' WHERE ID < 30 OR ID > 25590 OR ID = 12800",
      "UPDATE sw SET V = 7, S = 'changed' WHERE ID > 90 OR ID = 3",
      "UPDATE sw SET V = 1 WHERE ID = 4",
      "DELETE FROM w WHERE ID BETWEEN 9000 AND 9100 OR ID = 2",
      "INSERT INTO w VALUES (30000, 7, 'changed new')",
  };
  RunInAnotherProcess(updates);
  compareAll();
  compareAll();
  RunBoth(std::vector<std::string>{"UPDATE w SET V = 7, S = 'changed here' WHERE ID = 12000 OR ID > 25000",
                                   "DELETE FROM w WHERE ID BETWEEN 100 AND 200",
                                   "INSERT INTO w VALUES (30001, 7, 'changed here')",
                                   "UPDATE sw SET S = 'changed here' WHERE ID = 50"});
  compareAll();
  compareAll();
}

// Every integer kind a stored comparison reads (SMALLINT, WORD, LARGEINT past
// 32 bits, AUTOINC without a NULL flag), each operator, NULLs: the scan of a
// joined table and the walk of a lone one give SQLite's rows.
TEST_F(SqlDifferential, StoredIntegerTestsOfEveryWidth) {
  Run("CREATE TABLE n (ID INTEGER, S SMALLINT, W WORD, L LARGEINT, A AUTOINC, K INTEGER, PRIMARY KEY (ID))");
  Oracle.Exec("CREATE TABLE n (ID INTEGER, S SMALLINT, W WORD, L LARGEINT, A INTEGER, K INTEGER, PRIMARY KEY (ID))");
  std::mt19937 random(41);
  const auto maybe = [&](const std::string& value) { return random() % 6 == 0 ? std::string("NULL") : value; };
  for (int id = 1; id <= 300; ++id) {
    const std::string values = std::to_string(id) + ", " + maybe(std::to_string(int(random() % 9) - 4)) + ", " +
                               maybe(std::to_string(39998 + random() % 5)) + ", " +
                               maybe(std::to_string((std::int64_t(random() % 5) - 2) * 3000000000LL)) + ", " +
                               std::to_string(1 + random() % 40);
    Run("INSERT INTO n (ID, S, W, L, K) VALUES (" + values + ")");
    // The engine numbers AUTOINC from 1 in insertion order.
    Oracle.Exec("INSERT INTO n (ID, S, W, L, K, A) VALUES (" + values + ", " + std::to_string(id) + ")");
  }
  Compare("SELECT ID, S, W, L, A, K FROM n");
  for (const char* column : {"S", "W", "L", "A"}) {
    const std::string constant = std::string(column) == "S"   ? "-1"
                                 : std::string(column) == "W" ? "40000"
                                 : std::string(column) == "L" ? "3000000000"
                                                              : "150";
    for (const char* op : {"=", "<>", "<", ">", "<=", ">="}) {
      const std::string condition = std::string("n.") + column + " " + op + " " + constant;
      SCOPED_TRACE(condition);
      const std::string oracle = std::string(op) == "<>" ? "(" + condition + " OR n." + column + " IS NULL)" : condition;
      Compare("SELECT ID FROM n WHERE " + condition, "SELECT ID FROM n WHERE " + oracle);
      const std::string join = "SELECT n.ID, a.ID FROM n JOIN a ON (a.ID = n.K) WHERE ";
      Compare(join + condition, join + oracle);
      Compare(join + condition + " NOJOINOPTIMIZE", join + oracle);
    }
  }
}

// Look-ups by a unique integer key over the whole range of its values:
// negative, zero, the ends of the type, NULL on the outer side, through an
// ascending primary key and a descending unique index, the outer keys
// asked in random order and ascending.
TEST_F(SqlDifferential, UniqueIntegerKeyLookUpsOverTheWholeRange) {
  RunBoth(std::vector<std::string>{"CREATE TABLE k (ID INTEGER, D INTEGER, Name VARCHAR(12), PRIMARY KEY (ID))",
                                   "CREATE TABLE r (ID INTEGER, KID INTEGER, PRIMARY KEY (ID))"});
  Run("CREATE UNIQUE DESC INDEX ByD ON k (D)");
  const std::vector<std::int64_t> keys = {-2147483647, -65536, -257, -256, -255, -2, -1, 0,
                                          1,           2,      255,  256,  65535, 65536, 2147483646, 2147483647};
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < keys.size(); ++i)
    rows.push_back("INSERT INTO k VALUES (" + std::to_string(keys[i]) + ", " + std::to_string(-keys[i]) + ", 'k" +
                   std::to_string(i) + "')");
  std::mt19937 random(63);
  for (int id = 1; id <= 400; ++id) {
    const std::size_t pick = random() % (keys.size() + 3);
    // Some outer keys name no row, some are NULL.
    const std::string kid = pick < keys.size()       ? std::to_string(keys[pick])
                            : pick == keys.size()     ? std::string("NULL")
                                                      : std::to_string(int(random() % 1000) - 500);
    rows.push_back("INSERT INTO r VALUES (" + std::to_string(id) + ", " + kid + ")");
  }
  RunBoth(rows);
  for (const std::string& sql : {
           std::string("SELECT r.ID, k.ID, k.Name FROM r JOIN k ON (k.ID = r.KID)"),
           std::string("SELECT r.ID, k.ID, k.Name FROM r LEFT OUTER JOIN k ON (k.ID = r.KID)"),
           std::string("SELECT r.ID, k.D, k.Name FROM r JOIN k ON (k.D = r.KID)"),
           std::string("SELECT r.ID, k.D, k.Name FROM r LEFT OUTER JOIN k ON (k.D = r.KID)"),
           std::string("SELECT a.ID, k.ID FROM k a JOIN k ON (k.ID = a.ID)"),
           std::string("SELECT a.ID, k.D FROM k a JOIN k ON (k.D = a.D)"),
       }) {
    Compare(sql);
    Compare(sql + " NOJOINOPTIMIZE", sql);
  }
}

// A scan that tests stored integers where the records lie in the file's
// copy (a file too large to be kept whole) meets rows a transaction
// changed, deleted and added but has not written yet: those it reads as the
// transaction left them, among the unchanged ones around them. Then the
// same after the commit.
TEST_F(SqlDifferential, StoredIntegerScanSeesUncommittedChanges) {
  RunBoth(std::vector<std::string>{
      "CREATE TABLE m (ID INTEGER, K INTEGER, V INTEGER, Pad VARCHAR(250), PRIMARY KEY (ID))"});
  std::vector<std::string> inserts;
  for (int id = 1; id <= 6000; ++id)
    inserts.push_back("INSERT INTO m (ID, K, V) VALUES (" + std::to_string(id) + ", " + std::to_string(1 + id % 40) +
                      ", " + std::to_string(id % 7) + ")");
  Run("START TRANSACTION");
  for (const std::string& sql : inserts) Run(sql);
  Run("COMMIT");
  for (const std::string& sql : inserts) Oracle.Exec(sql);
  const std::vector<std::string> queries = {
      "SELECT ID FROM m WHERE V = 3",
      "SELECT m.ID, a.ID FROM m JOIN a ON (a.ID = m.K) WHERE m.V = 3",
      "SELECT m.ID, a.ID FROM m JOIN a ON (a.ID = m.K) WHERE m.V > 5",
  };
  const auto compareAll = [&] {
    for (const std::string& sql : queries) {
      Compare(sql);
      Compare(sql + " NOJOINOPTIMIZE", sql);
    }
  };
  compareAll();
  const std::vector<std::string> changes = {
      "UPDATE m SET V = 3 WHERE ID = 500 OR ID = 3001 OR ID = 5999",
      "UPDATE m SET V = 6 WHERE ID = 10 OR ID = 1000 OR ID = 4000",
      "UPDATE m SET V = 0 WHERE ID = 3 OR ID = 3002 OR ID = 4803",
      "DELETE FROM m WHERE ID = 17 OR ID = 3003 OR ID = 5000",
      "INSERT INTO m (ID, K, V) VALUES (6001, 5, 3)",
  };
  Run("START TRANSACTION");
  for (const std::string& sql : changes) Run(sql);
  for (const std::string& sql : changes) Oracle.Exec(sql);
  compareAll();
  Run("COMMIT");
  compareAll();
}

// A join that looks its inner rows up by key sees what another process
// changed in the inner table between two runs (the tables kept open): keys
// deleted, added and moved, and changed columns of rows it finds again.
TEST_F(SqlDifferential, KeyProbesSeeAnotherProcessesChanges) {
  RunBoth(std::vector<std::string>{"CREATE TABLE p (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))",
                                   "CREATE TABLE q (ID INTEGER, PID INTEGER, V INTEGER, PRIMARY KEY (ID))"});
  std::vector<std::string> inserts;
  for (int id = 1; id <= 400; ++id)
    inserts.push_back("INSERT INTO p VALUES (" + std::to_string(id) + ", 'p" + std::to_string(id % 37) + "')");
  for (int id = 1; id <= 3000; ++id)
    inserts.push_back("INSERT INTO q VALUES (" + std::to_string(id) + ", " + std::to_string(1 + (id * 7919) % 450) +
                      ", " + std::to_string(id % 3) + ")");
  RunBoth(inserts);
  const std::vector<std::unique_ptr<TDataCursor>> kept = KeepOpen({"p", "q"});
  const std::vector<std::string> joins = {
      "SELECT q.ID, p.ID, p.Name FROM q JOIN p ON (p.ID = q.PID) WHERE (q.V = 1) ORDER BY p.Name, q.ID",
      "SELECT q.ID, p.ID, p.Name FROM q LEFT OUTER JOIN p ON (p.ID = q.PID) WHERE (q.V <> 1) ORDER BY q.ID",
  };
  const auto compareAll = [&] {
    for (const std::string& sql : joins) {
      Compare(sql, {}, true);
      Compare(sql + " NOJOINOPTIMIZE", sql, true);
    }
  };
  compareAll();
  const std::vector<std::string> updates = {
      "DELETE FROM p WHERE ID BETWEEN 100 AND 140 OR ID = 1",
      "INSERT INTO p VALUES (420, 'new 420')",
      "INSERT INTO p VALUES (445, 'new 445')",
      "UPDATE p SET ID = 430 WHERE ID = 300",
      "UPDATE p SET Name = 'changed' WHERE ID > 350",
  };
  RunInAnotherProcess(updates);
  compareAll();
  compareAll();
}

}  // namespace
}  // namespace ldb::sqltest
