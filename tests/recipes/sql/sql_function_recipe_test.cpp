// The SQL function recipe of docs/ARCHITECTURE.md, followed as written:
// SIGN's type rule and evaluator (sign_function.*), its code named after the
// last in exp_token.h's list and its row in the function table
// (tests/recipes/recipes.cmake). The parser, the type checker and the
// evaluator find it through the table, in SQL and in filters, and it answers
// as SQLite's sign() does.
#include "engine/cursor/cursor_filters.h"
#include "engine/expressions/function_table.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlFunctionRecipe : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    for (const std::string sql :
         {"CREATE TABLE n (ID INTEGER, I INTEGER, F FLOAT, S SMALLINT, PRIMARY KEY (ID))",
          "INSERT INTO n VALUES (1, -7, -3.5, 4)", "INSERT INTO n VALUES (2, 0, 0.0, -2)",
          "INSERT INTO n VALUES (3, 12, 0.25, 0)", "INSERT INTO n (ID) VALUES (4)"}) {
      Run(sql);
      Oracle.Exec(sql);
    }
  }
  TSqliteOracle Oracle;
};

TEST_F(SqlFunctionRecipe, AnswersAsSqliteDoes) {
  for (const char* sql : {"SELECT ID, SIGN(I), SIGN(F), SIGN(S), SIGN(I - 12) FROM n ORDER BY ID",
                          "SELECT ID FROM n WHERE SIGN(F) = -1 OR sign(S) = 1 ORDER BY ID",
                          "SELECT ID, SIGN(I) * 10 + SIGN(F) FROM n WHERE ID < 4 ORDER BY ID"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Query(sql), Oracle.Rows(sql));
  }
}

TEST_F(SqlFunctionRecipe, TableTypeRuleAndFilterTakeIt) {
  const TFunctionDescriptor* sign = FunctionByName("sign");
  ASSERT_NE(sign, nullptr);
  // A code of the built-in list's own range, which the remote transport
  // carries between builds; the codes from 128 up are the run-time ones.
  EXPECT_EQ(sign->Code, fnSign);
  EXPECT_GT(sign->Code, fnIdentCurrent);
  EXPECT_LT(sign->Code, kFirstAddedCode);
  EXPECT_EQ(FunctionByCode(sign->Code), sign);
  const std::string error = ErrorOf("SELECT SIGN('x') FROM n");
  EXPECT_NE(error.find("SIGN function must be a number"), std::string::npos) << error;
  // Not reserved: a column may bear the name.
  Run("CREATE TABLE t (ID INTEGER, Sign INTEGER, PRIMARY KEY (ID))");
  Run("INSERT INTO t VALUES (1, -4)");
  EXPECT_EQ(Query("SELECT Sign, SIGN(Sign) FROM t"), (TRows{"-4|-1"}));

  // A cursor's filter evaluates it as SQL does.
  TDataCursor cursor(*Directory);
  cursor.SetTableName("n");
  cursor.Open();
  cursor.Filters().ActivateFilter(cursor.Filters().AddFilter({.Text = "SIGN(I) = -1 OR SIGN(S) = -1"}));
  std::vector<std::uint8_t> buffer(cursor.Layout().RecordSize);
  std::vector<std::int32_t> found;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(buffer.data()) == LDB_NONE) found.push_back(GetRecordIDOf(buffer.data()));
  EXPECT_EQ(found, (std::vector<std::int32_t>{1, 2}));
}

}  // namespace
}  // namespace ldb::sqltest
