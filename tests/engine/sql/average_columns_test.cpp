// An average keeps a count beside its sum while the rows are folded; that
// count is a working column of the result, never one of its columns: a
// result has exactly the columns the statement names, grouped or not, with
// other aggregates beside, through sub-selects, INSERT ... SELECT, INTO and
// ORDER BY. Values are compared with SQLite's.
#include "engine/cursor/cursor_fields.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlAverageColumns : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    const std::vector<std::string> setup = {
        "CREATE TABLE t (ID INTEGER, G INTEGER, V INTEGER, W FLOAT)",
        "INSERT INTO t VALUES (1, 1, 10, 1.5)", "INSERT INTO t VALUES (2, 1, 20, 2.5)",
        "INSERT INTO t VALUES (3, 2, 7, NULL)", "INSERT INTO t VALUES (4, 2, NULL, 4)",
        "INSERT INTO t VALUES (5, 3, 5, 8)",    "INSERT INTO t VALUES (6, 2, 9, 0.25)",
        "CREATE TABLE r (A FLOAT)",             "CREATE TABLE r2 (G INTEGER, A FLOAT, N INTEGER)"};
    for (const std::string& sql : setup) {
      Run(sql);
      Oracle.Exec(sql);
    }
  }

  // The result's columns as a client sees them: its descriptors that are
  // not hidden.
  std::vector<std::string> ColumnNames(const std::string& sql) {
    TQueryStatement& s = NewStatement();
    s.Prepare(sql);
    TDataCursor* cursor = s.Execute();
    std::vector<std::string> names;
    for (int n = 1; cursor != nullptr && n <= cursor->Layout().FieldCount; ++n)
      if (!cursor->Fields().GetFieldDescriptor(n).Hidden()) names.push_back(cursor->Fields().GetFieldDescriptor(n).Name());
    Statements.pop_back();
    return names;
  }

  TSqliteOracle Oracle;
};

TEST_F(SqlAverageColumns, AResultHasTheColumnsTheStatementNames) {
  struct TCase {
    const char* Sql;
    std::size_t Columns;
  };
  const std::vector<TCase> cases = {
      {"SELECT AVG(V) FROM t", 1},
      {"SELECT AVG(V), AVG(W) FROM t", 2},
      {"SELECT COUNT(*), AVG(V), SUM(V), MIN(W) FROM t", 4},
      {"SELECT G, AVG(V) FROM t GROUP BY G", 2},
      {"SELECT G, AVG(V), COUNT(V), AVG(W) FROM t GROUP BY G", 4},
      {"SELECT G, AVG(V) FROM t GROUP BY G ORDER BY 2", 2},
      {"SELECT G, AVG(V) FROM t GROUP BY G HAVING AVG(V) > 6", 2},
      {"SELECT ID FROM t WHERE V IN (SELECT AVG(V) FROM t WHERE G = 3)", 1},
      {"SELECT DISTINCT AVG(V) FROM t", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const std::vector<std::string> names = ColumnNames(c.Sql);
    EXPECT_EQ(names.size(), c.Columns) << ::testing::PrintToString(names);
    for (const std::string& name : names) EXPECT_EQ(name.rfind("Sys__", 0), std::string::npos) << name;
  }
}

TEST_F(SqlAverageColumns, AveragesAgreeWithSqlite) {
  for (const char* sql : {
           "SELECT AVG(V) FROM t",
           "SELECT AVG(V), AVG(W), COUNT(*) FROM t",
           "SELECT G, AVG(V), SUM(V) FROM t GROUP BY G ORDER BY G",
           "SELECT G, AVG(W) FROM t GROUP BY G ORDER BY 2",
           "SELECT G, AVG(V) FROM t GROUP BY G ORDER BY 2 DESC",
           "SELECT ID FROM t WHERE W IN (SELECT AVG(W) FROM t WHERE G = 3) ORDER BY ID",
           "SELECT ID FROM t WHERE W IN (SELECT AVG(W) FROM t WHERE G <> 2) ORDER BY ID",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Query(sql), Oracle.Rows(sql));
  }
}

TEST_F(SqlAverageColumns, InsertSelectAndIntoTakeTheAverageAlone) {
  for (const char* sql : {"INSERT INTO r SELECT AVG(V) FROM t",
                          "INSERT INTO r2 SELECT G, AVG(W), COUNT(*) FROM t GROUP BY G"}) {
    SCOPED_TRACE(sql);
    Run(sql);
    Oracle.Exec(sql);
  }
  for (const char* sql : {"SELECT A FROM r", "SELECT * FROM r2 ORDER BY G"}) EXPECT_EQ(Query(sql), Oracle.Rows(sql));
  // A result saved under a name and read back by "*".
  Run("SELECT G, AVG(V) INTO saved FROM t GROUP BY G");
  EXPECT_EQ(ColumnNames("SELECT * FROM saved").size(), 2u);
  EXPECT_EQ(Query("SELECT * FROM saved ORDER BY G"), Oracle.Rows("SELECT G, AVG(V) FROM t GROUP BY G ORDER BY G"));
}

}  // namespace
}  // namespace ldb::sqltest
