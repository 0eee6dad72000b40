/*
 * Creates a table, fills it and reads it back whole, filtered in descending order and counted: a
 * first check before the finer tests.
 */
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlSelect : public TSqlFixture {};

TEST_F(SqlSelect, SmokeCreateInsertSelect) {
  Run("CREATE TABLE t (ID INTEGER, N VARCHAR(10), PRIMARY KEY (ID))");
  EXPECT_EQ(Run("INSERT INTO t VALUES (1, 'a')"), 1);
  Run("INSERT INTO t VALUES (2, 'b')");
  // The column left out must read back as NULL.
  Run("INSERT INTO t (ID) VALUES (3)");
  EXPECT_EQ(Query("SELECT * FROM t"), (TRows{"1|a", "2|b", "3|NULL"}));
  EXPECT_EQ(Query("SELECT N, ID FROM t WHERE ID > 1 ORDER BY ID DESC"), (TRows{"NULL|3", "b|2"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t"), (TRows{"3"}));
}

}  // namespace
}  // namespace ldb::sqltest
