// Binding of SELECT statements against real tables, and the join trees and
// condition places the planner derives from FROM, JOIN and WHERE.
#include <gtest/gtest.h>

#include "engine/sql/sql_join_planner.h"
#include "engine/sql/sql_model_dump.h"
#include "engine/sql/sql_select_binder.h"
#include "engine/sql/statement_queries.h"
#include "tests/engine/cursor/cursor_test_support.h"

namespace ldb {
namespace {

// Each test hands a SELECT text to Bind() and reads what parsing and binding left on the
// statement's MasterQuery: Names() flattens the result columns, Tree() the join order and the
// condition places, BindError() the message of a refused text. No SELECT is executed. Where a
// later stage matters, such as splitting join conditions, checking condition types or reading a
// column, the test calls that stage itself on the bound query. The base fixture supplies the
// folder object the statements are built on.
class SqlBinding : public cursortest::TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    for (const char* name : {"a", "b", "c"}) CreateTable(name);
  }

  // Parses the text and binds every query from the last to the first, as
  // a statement object does.
  std::unique_ptr<TStatementQueries> Bind(const std::string& text, bool live = false) {
    // The returned object owns its queries. A test that keeps a reference to a query, source or
    // column must keep this pointer as long.
    auto statement = std::make_unique<TStatementQueries>(Directory);
    statement->LoadText(text);
    statement->ParseNextStatement();
    // The request has to be set before PrepareSelect(), because LiveResult() is settled while
    // binding.
    statement->MasterQuery->SetLiveResultRequested(live);
    // The test runs before the decrement, so the unsigned counter visits 2, 1, 0 for three
    // queries, and an empty list runs no pass.
    for (std::size_t i = statement->Queries.size(); i-- > 0;) TSelectBinder(*statement->Queries[i]).PrepareSelect();
    return statement;
  }

  // Gives failure and success the same form, a string, so one table can hold both outcomes. Only
  // engine errors are turned into text; another exception type leaves the function and fails the
  // test.
  std::string BindError(const std::string& text, bool live = false) {
    try {
      Bind(text, live);
    } catch (const ELDBEngineError& e) {
      return e.ErrorText;
    }
    return "no error";
  }

  // Columns() holds the columns of the select list only. The working counts of averages are not in
  // it; they show up in Road().ResultFields.
  static std::string Names(const TDataQuery& q) {
    std::string out;
    for (const auto& c : q.Columns()) out += (out.empty() ? "" : ",") + c->Name;
    return out;
  }

  // Sources in order with their levels and edges: "a1[->b1 ON cond]".
  static std::string Tree(const TDataQuery& q) {
    // Each source prints as alias and level, followed by its edges as "[->inner tN condition]". In
    // the cases below t0 is an edge without a condition, t1 an inner join on one and t2 an outer
    // join, so "a1[->b t2 (a.I = b.I)] b2" is a LEFT JOIN b.
    std::string out;
    for (const auto& s : q.Sources()) {
      out += (out.empty() ? "" : " ") + s->Alias + std::to_string(s->Level);
      for (const auto& j : s->Joins) {
        out += "[->" + std::string(j->Inner->Alias) + " t" + std::to_string(j->JoinType);
        if (j->Condition) out += " " + DumpExpression(j->Condition.get(), *q.Statement());
        out += "]";
      }
    }
    // " where " shows what is left of the WHERE condition for single tables, " rows " the part
    // that needs values of several tables and did not become an edge.
    if (q.HasWhere()) out += " where " + DumpExpression(q.Where().get(), *q.Statement());
    if (q.HasJoinRowCondition()) out += " rows " + DumpExpression(q.JoinRowCondition().get(), *q.Statement());
    return out;
  }
};

TEST_F(SqlBinding, StarColumnsOfTwoTablesGetUniqueNames) {
  auto s = Bind("SELECT * FROM a, b");
  EXPECT_EQ(Names(*s->MasterQuery), "ID,I,S,ID_1,I_1,S_1");
  // Index 3 is the first column taken from b. Its FieldNumber counts within b and gives 1, its
  // ResultFieldNumber counts across the result and gives 4; both start at 1.
  const TResultField& second = *s->MasterQuery->Columns()[3];
  EXPECT_EQ(second.TableName, "b");
  EXPECT_EQ(second.FieldNumber, 1);
  EXPECT_EQ(second.ResultFieldNumber, 4);
  // The temporary statement lives until the end of the full expression, and Names() returns a
  // string of its own, so nothing refers to the statement afterwards.
  EXPECT_EQ(Names(*Bind("SELECT x.* FROM a, b x")->MasterQuery), "ID,I,S");
}

TEST_F(SqlBinding, ColumnNames) {
  EXPECT_EQ(Names(*Bind("SELECT COUNT(*) FROM a")->MasterQuery), "Count Of *");
  EXPECT_EQ(Names(*Bind("SELECT COUNT(I) AS Score FROM a")->MasterQuery), "Score");
  // The alias has 40 characters and the limit is 30: the last 30 are kept, so the first ten, "a"
  // to "j", fall away.
  EXPECT_EQ(Names(*Bind("SELECT I AS abcdefghijklmnopqrstuvwxyz0123456789ABCD FROM a")->MasterQuery),
            "klmnopqrstuvwxyz0123456789ABCD");
  // Unnamed aggregates are named after their function and column. MIN(I + 1) has no single column
  // to name and becomes "Min Of Expr".
  EXPECT_EQ(Names(*Bind("SELECT S, SUM(I), MIN(I + 1), AVG(I), COUNT(*) FROM a GROUP BY S")->MasterQuery),
            "S,Sum Of I,Min Of Expr,Average Of I,Count Of *");
  EXPECT_EQ(Names(*Bind("SELECT I + 1, I * 2 FROM a")->MasterQuery), "Expression,Expression_1");
  // An alias gets no precedence over a derived name: the third column asks for "I" explicitly and
  // still becomes "I_2".
  EXPECT_EQ(Names(*Bind("SELECT I, I, I AS I FROM a")->MasterQuery), "I,I_1,I_2");
  // A suffix that would pass 30 characters cuts the base from the front.
  EXPECT_EQ(Names(*Bind("SELECT I AS abcdefghijklmnopqrstuvwxyz0123, S AS abcdefghijklmnopqrstuvwxyz0123 FROM a")
                       ->MasterQuery),
            "abcdefghijklmnopqrstuvwxyz0123,cdefghijklmnopqrstuvwxyz0123_1");
}

TEST_F(SqlBinding, ColumnTypesAndSources) {
  auto s = Bind("SELECT ID, I + 1, S || 'x', COUNT(*), UPPER(S) FROM a GROUP BY ID");
  const auto& c = s->MasterQuery->Columns();
  EXPECT_FALSE(c[0]->Computed);
  EXPECT_EQ(c[0]->ResultType, kFieldInteger);
  EXPECT_EQ(c[0]->ResultSubtype, 0) << "the auto-increment subtype is dropped";
  EXPECT_EQ(c[0]->SourceSubtype, kSubtypeAutoInc);
  EXPECT_TRUE(c[1]->Computed);
  // A computed column still records the table its operand comes from.
  EXPECT_EQ(c[1]->Table, s->MasterQuery->FirstSource());
  EXPECT_EQ(c[2]->ResultType, kFieldString);
  EXPECT_TRUE(c[3]->CountStar);
  // COUNT(*) names no column, yet its result column carries field number 1.
  EXPECT_EQ(c[3]->FieldNumber, 1);
  EXPECT_EQ(c[4]->ResultType, kFieldString);
}

TEST_F(SqlBinding, BindingErrors) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  // Messages are compared character by character, including the doubled spaces in the UNION text.
  // A name without a qualifier is reported with an empty correlation name, ''. ORDER BY S and
  // GROUP BY S fail although table a has S, because S is not in the select list.
  const TCase cases[] = {
      {"SELECT zz FROM a", "Invalid column name 'zz' or table correlation name '' specified in source columns"},
      {"SELECT q.I FROM a", "Invalid column name 'I' or table correlation name 'q' specified in source columns"},
      {"SELECT q.* FROM a", "Invalid column name '*' or table correlation name 'q' specified in source columns"},
      {"SELECT * AS x FROM a", "Invalid use of column correlation name 'x' for '*' specified in source columns"},
      {"SELECT I FROM a HAVING COUNT(I) > 1", "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"SELECT I, COUNT(*) FROM a", "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
      {"SELECT NULL FROM a",
       "Column expression cannot be a NULL constant, use the CAST() function to specify a data type"},
      {"SELECT I FROM a ORDER BY 2", "Invalid column number '2' specified in ORDER BY clause"},
      {"SELECT I FROM a ORDER BY S",
       "Invalid column name 'S' or table correlation name '' specified in ORDER BY clause"},
      {"SELECT I FROM a GROUP BY 3", "Invalid column number '3' specified in GROUP BY clause"},
      {"SELECT I FROM a GROUP BY S", "Invalid column name 'S' or table correlation name '' specified in GROUP BY clause"},
      {"SELECT I FROM a UNION SELECT I, S FROM b",
       "The number of columns  in the UNION query must match the  number of columns in the master query"},
      {"SELECT I FROM a UNION ALL SELECT S FROM b",
       "Type mismatch between column expression 'S' in the UNION ALL query and column expression 'I' in the master "
       "query"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BindError(c.Text), c.Message) << c.Text;
  EXPECT_EQ(BindError("SELECT I FROM a UNION SELECT I FROM b"), "no error");
  EXPECT_EQ(BindError("SELECT COUNT(*), 1 + 2 FROM a"), "no error");
}

TEST_F(SqlBinding, ImplicitGroupsAndTheCountShortcut) {
  // There is no GROUP BY in the text; an aggregate alone makes the query count as grouped. The
  // shortcut holds for COUNT(*) over one table and is lost with a second table or with another
  // aggregate.
  auto count = Bind("SELECT COUNT(*) FROM a");
  EXPECT_TRUE(count->MasterQuery->Road().CountStarShortcut);
  EXPECT_TRUE(count->MasterQuery->AggregateOnly());
  EXPECT_TRUE(count->MasterQuery->Grouped());
  EXPECT_FALSE(Bind("SELECT COUNT(*) FROM a, b")->MasterQuery->Road().CountStarShortcut);
  auto sum = Bind("SELECT SUM(I), 'x' FROM a");
  EXPECT_TRUE(sum->MasterQuery->AggregateOnly());
  EXPECT_FALSE(sum->MasterQuery->Road().CountStarShortcut);
}

TEST_F(SqlBinding, LiveOnlyWhereTheSourceCursorCanServe) {
  struct TCase {
    const char* Text;
    bool Live;
    // The expected index slot is compared only for live rows; in the rows with Live false the
    // number is not checked.
    int Index;
  };
  // Live is requested for every case, so false means the binder declined. A sort stays live only
  // when an index of the table has that very order: S, I DESC is served by slot 5 and S NOCASE by
  // slot 4, while I DESC has no match. DISTINCT, GROUP BY, a second table, TOP, INTO, an
  // aggregate, or a column list with WHERE also end it.
  const TCase cases[] = {
      {"SELECT * FROM a", true, 255},
      {"SELECT I, S FROM a WHERE I > 1", false, 255},
      {"SELECT * FROM a WHERE I > 1", true, 255},
      {"SELECT * FROM a ORDER BY I", true, 1},
      {"SELECT * FROM a ORDER BY S DESC", false, 255},
      {"SELECT * FROM a ORDER BY S, I DESC", true, 5},
      {"SELECT * FROM a ORDER BY ID", true, 0},
      {"SELECT * FROM a ORDER BY S NOCASE", true, 4},
      {"SELECT * FROM a ORDER BY I DESC", false, 255},
      {"SELECT DISTINCT I FROM a", false, 255},
      {"SELECT I FROM a GROUP BY I", false, 255},
      {"SELECT * FROM a, b", false, 255},
      {"SELECT * FROM a TOP 3", false, 255},
      {"SELECT * INTO r FROM a", false, 255},
      {"SELECT COUNT(*) FROM a", false, 255},
  };
  for (const TCase& c : cases) {
    auto s = Bind(c.Text, true);
    EXPECT_EQ(s->MasterQuery->LiveResult(), c.Live) << c.Text;
    EXPECT_EQ(s->MasterQuery->Road().SharesSourceCursor, c.Live) << c.Text;
    if (c.Live) {
      EXPECT_EQ(s->MasterQuery->Road().OrderByIndex, c.Index) << c.Text;
      // The same cursor object, not an equal one: a live result reads through the source table's
      // cursor, which binding has already switched to the chosen index.
      EXPECT_EQ(s->MasterQuery->ResultCursor(), s->MasterQuery->FirstSource()->Cursor());
      EXPECT_EQ(s->MasterQuery->ResultCursor()->Index().Slot, c.Index) << c.Text;
    }
  }
  // A text that could be live is not made so unless it was asked for.
  EXPECT_FALSE(Bind("SELECT * FROM a", false)->MasterQuery->LiveResult());
}

TEST_F(SqlBinding, CannedResultFields) {
  auto s = Bind("SELECT S, AVG(I), MAX(I + 1) AS n, AVG(ID) FROM a GROUP BY S");
  const auto& fields = s->MasterQuery->Road().ResultFields;
  // Four selected columns plus one working count for each of the two averages. The counts are
  // appended after the selected columns, so they are fields 5 and 6, found here at indexes 4 and
  // 5. The number in the name, CountFieldNumber and the position must agree.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].Name(), "S");
  EXPECT_EQ(fields[0].Type(), kFieldString);
  EXPECT_EQ(fields[0].DeclaredSize(), cursortest::kStringSize);
  EXPECT_EQ(fields[2].Name(), "n");
  EXPECT_EQ(fields[4].Name(), "Sys__Avg__Count5");
  EXPECT_EQ(fields[5].Name(), "Sys__Avg__Count6");
  EXPECT_EQ(s->MasterQuery->Columns()[1]->CountFieldNumber, 5);
  EXPECT_EQ(s->MasterQuery->Columns()[3]->CountFieldNumber, 6);
  EXPECT_EQ(s->MasterQuery->Road().HiddenColumnCount, 2);
}

TEST_F(SqlBinding, HavingColumnsBindToResultColumns) {
  auto s = Bind("SELECT S, COUNT(*) AS n, MAX(I) FROM a GROUP BY S");
  const TDataQuery& q = *s->MasterQuery;
  // One token serves three lookups; a successful bind overwrites its field number and type. "n"
  // finds the alias in field 2, and "I" finds MAX(I) in field 3.
  TExpTokenPtr token = MakeExpToken();
  token->Name = "n";
  ASSERT_TRUE(q.BindHavingColumn(*token));
  EXPECT_EQ(token->FieldNumber, 2);
  EXPECT_EQ(token->DataType, kFieldInteger);
  token->Name = "I";  // the aggregate's own column, found with aggregates allowed
  ASSERT_TRUE(q.BindHavingColumn(*token));
  EXPECT_EQ(token->FieldNumber, 3);
  token->Name = "ID";
  // ID is a column of table a but not of the result, so the lookup answers false and raises
  // nothing.
  EXPECT_FALSE(q.BindHavingColumn(*token));
}

TEST_F(SqlBinding, OrderAndGroupItemsTakeResultFieldNumbers) {
  // One item is given by name and one by number; both end as result field numbers counted from 1,
  // so n becomes 2.
  auto s = Bind("SELECT S, COUNT(*) AS n FROM a GROUP BY S ORDER BY n DESC, 1");
  const TDataQuery& q = *s->MasterQuery;
  EXPECT_EQ(q.GroupBy()[0]->ColumnNumber, 1);
  EXPECT_EQ(q.OrderBy()[0]->ColumnNumber, 2);
  EXPECT_EQ(q.OrderBy()[1]->ColumnNumber, 1);
}

TEST_F(SqlBinding, JoinTrees) {
  struct TCase {
    const char* Text;
    // A RIGHT JOIN is turned into a left one: its right table takes level 1 and the others hang
    // below it. If the condition ties c to b instead of a, the chain starts at b and the edge
    // between a and b is turned as well, to (b.I = a.I).
    const char* Tree;
  };
  // Comparisons are written with the edge's outer table on the left, so b.I = a.I prints as (a.I =
  // b.I), and a constant goes to the right. A LEFT JOIN drops from t2 to t1 when a later inner
  // join compares a column of its inner table: a missing b row is NULL and could never satisfy c.I
  // = b.ID. With c.I = a.ID the edge stays t2.
  const TCase cases[] = {
      {"SELECT a.I FROM a, b", "a1[->b t0] b2"},
      {"SELECT a.I FROM a, b WHERE a.I = b.I", "a1[->b t1 (a.I = b.I)] b2"},
      {"SELECT a.I FROM a, b WHERE b.I = a.I AND a.I = 5", "a1[->b t1 (a.I = b.I)] b2 where (a.I = 5)"},
      {"SELECT a.I FROM a, b WHERE 5 = a.I", "a1[->b t0] b2 where (a.I = 5)"},
      {"SELECT a.I FROM a, b WHERE a.I = b.I OR a.S = 'x'", "a1[->b t0] b2 rows ((a.I = b.I) OR (a.S = 'x'))"},
      {"SELECT a.I FROM a, b WHERE NOT (a.I = b.I)", "a1[->b t0] b2 rows NOT (a.I = b.I)"},
      {"SELECT a.I FROM a, b WHERE a.I = a.ID", "a1[->b t0] b2 where (a.I = a.ID)"},
      {"SELECT a.I FROM a JOIN b ON b.I = a.I", "a1[->b t1 (a.I = b.I)] b2"},
      {"SELECT a.I FROM a INNER JOIN b ON a.I = b.I AND (b.S = 'x' OR b.ID = 2)",
       "a1[->b t1 ((a.I = b.I) AND ((b.S = 'x') OR (b.ID = 2)))] b2"},
      {"SELECT a.I FROM a LEFT JOIN b ON a.I = b.I WHERE b.S = 'x'", "a1[->b t2 (a.I = b.I)] b2 where (b.S = 'x')"},
      {"SELECT a.I FROM a LEFT JOIN b ON a.I = b.I WHERE a.ID = b.ID",
       "a1[->b t2 (a.I = b.I)] b2 rows (a.ID = b.ID)"},
      {"SELECT a.I FROM a RIGHT JOIN b ON a.I = b.I", "b1[->a t2 (b.I = a.I)] a2"},
      // INNER JOIN clauses of comparisons chain as a FROM list does.
      {"SELECT a.I FROM a JOIN b ON a.I = b.I JOIN c ON c.I = a.I",
       "a1[->b t1 (a.I = b.I)] b2[->c t1 (a.I = c.I)] c3"},
      {"SELECT a.I FROM a, b, c WHERE a.I = c.I AND b.I = c.ID", "a1[->c t1 (a.I = c.I)] c2[->b t1 (c.ID = b.I)] b3"},
      {"SELECT a.I FROM a, b WHERE a.I = b.I AND a.ID = b.ID", "a1[->b t1 ((a.I = b.I) AND (a.ID = b.ID))] b2"},
      {"SELECT a.I FROM a JOIN b ON a.I = b.I RIGHT JOIN c ON c.I = a.I",
       "c1[->a t2 (c.I = a.I)] a2[->b t1 (a.I = b.I)] b3"},
      {"SELECT a.I FROM a JOIN b ON a.I = b.I RIGHT JOIN c ON c.I = b.I",
       "c1[->b t2 (c.I = b.I)] b2[->a t1 (b.I = a.I)] a3"},
      {"SELECT a.I FROM a LEFT JOIN b ON b.I = a.I JOIN c ON c.I = b.ID",
       "a1[->b t1 (a.I = b.I)] b2[->c t1 (b.ID = c.I)] c3"},
      {"SELECT a.I FROM a LEFT JOIN b ON b.I = a.I, c WHERE c.I = b.ID",
       "a1[->b t1 (a.I = b.I)] b2[->c t1 (b.ID = c.I)] c3"},
      {"SELECT a.I FROM a LEFT JOIN b ON b.I = a.I JOIN c ON c.I = a.ID",
       "a1[->b t2 (a.I = b.I)][->c t1 (a.ID = c.I)] b2 c3"},
      {"SELECT a.I FROM a LEFT JOIN b ON b.I = a.I LEFT JOIN c ON c.I = b.ID",
       "a1[->b t2 (a.I = b.I)] b2[->c t2 (b.ID = c.I)] c3"},
      {"SELECT a.I FROM a LEFT JOIN b ON b.I = a.I, c", "a1[->b t2 (a.I = b.I)][->c t0] b2 c3"},
      {"SELECT a.I FROM a LEFT JOIN b ON b.I = a.I RIGHT JOIN c ON c.I = b.ID",
       "c1[->b t2 (c.I = b.ID)] b2[->a t1 (b.I = a.I)] a3"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Tree(*Bind(c.Text)->MasterQuery), c.Tree) << c.Text;
}

// Conditions of an edge that compare no two columns leave it: to WHERE
// under an INNER edge, to the inner table's per-row test when they name
// several tables; an outer edge keeps its own.
TEST_F(SqlBinding, JoinConditionsSplitAtExecution) {
  struct TCase {
    const char* Text;
    const char* Tree;
    // The dump of the inner table's own per-row condition, or empty when it has none.
    const char* InnerCondition;
  };
  const TCase cases[] = {
      {"SELECT a.I FROM a JOIN b ON a.I = b.I AND (b.S = 'x' OR b.ID = 2)",
       "a1[->b t1 (a.I = b.I)] b2 where ((b.S = 'x') OR (b.ID = 2))", ""},
      {"SELECT a.I FROM a JOIN b ON a.I = b.I AND 3 < b.ID", "a1[->b t1 (a.I = b.I)] b2 where (b.ID > 3)", ""},
      {"SELECT a.I FROM a LEFT JOIN b ON a.I = b.I AND b.S = 'x'", "a1[->b t2 ((a.I = b.I) AND (b.S = 'x'))] b2", ""},
      {"SELECT a.I FROM a JOIN b ON a.I = b.I AND (a.S = 'x' OR b.S = 'y')", "a1[->b t1 (a.I = b.I)] b2",
       "((a.S = 'x') OR (b.S = 'y'))"},
  };
  for (const TCase& c : cases) {
    auto s = Bind(c.Text);
    TDataQuery& q = *s->MasterQuery;
    // Binding leaves the whole ON condition on the edge, as the same first text shows in
    // JoinTrees; this separate step moves the parts. Turning 3 < b.ID around also mirrors the
    // operator, giving (b.ID > 3).
    TJoinPlanner(q).SplitJoinConditions();
    EXPECT_EQ(Tree(q), c.Tree) << c.Text;
    // In each of these trees a comes first and b second, so index 1 is the inner table.
    const TSourceTable& b = *q.Sources()[1];
    EXPECT_EQ(b.TableCondition ? DumpExpression(b.TableCondition.get(), *s) : "", c.InnerCondition) << c.Text;
  }
}

// Without INTO the result lies in the session's private folder under a
// temporary name; INTO names the database and table as a source would.
TEST_F(SqlBinding, WhereResultTablesLive) {
  struct TCase {
    const char* Text;
    // A string of its own, since some rows take the folder from the session or the directory at
    // run time.
    std::string Database;
    const char* Table;
  };
  // A quoted path is split into folder and table: slashes become backslashes and the extension is
  // dropped, so 'D:/out/r.DAT' gives "D:\out" and "r".
  const TCase cases[] = {
      {"SELECT I FROM a", Session->GetPrivateDir(), ""},
      {"SELECT I INTO MEMORY FROM a", "Memory", ""},
      {"SELECT I INTO MEMORY r FROM a", "Memory", "r"},
      {"SELECT I INTO 'D:/out/r.DAT' FROM a", "D:\\out", "r"},
      {"SELECT I INTO r FROM a", Directory->GetLocation(), "r"},
  };
  for (const TCase& c : cases) {
    TStatementQueries statement(Directory);
    statement.AllowPaths = true;
    statement.LoadText(c.Text);
    // Parsing alone settles the location; no table is bound or opened by the test for it.
    const TDataQuery::TResultTableLocation where = statement.ParseNextStatement().ResultTableLocation();
    EXPECT_EQ(where.DatabaseName, c.Database) << c.Text;
    EXPECT_EQ(where.TableName, c.Table) << c.Text;
  }
}

TEST_F(SqlBinding, ConditionsMustBeBoolean) {
  struct TCase {
    const char* Text;
    const char* Result;
  };
  const TCase cases[] = {
      {"SELECT I FROM a WHERE I = 1", "no error"},
      {"SELECT I FROM a WHERE I + 1", "WHERE or JOIN clause must be a boolean expression"},
      {"SELECT a.I FROM a JOIN b ON a.I = b.I AND b.S",
       "Type mismatch between expression '=' and column 'b.S' in WHERE or JOIN clause"},
      {"SELECT I FROM a WHERE zz = 1",
       "Invalid column name 'zz' or table correlation name '' specified in WHERE or JOIN clause"},
      {"SELECT I FROM a WHERE I IN (SELECT I FROM b)", "no error"},
      {"SELECT I FROM a WHERE I IN (SELECT I, S FROM b)", "More than 1 column for sub-select  specified in WHERE or JOIN clause"},
      {"SELECT I FROM a WHERE \"S\" = 'x'", "no error"},
  };
  for (const TCase& c : cases) {
    std::string result = "no error";
    // Binding and the type check share one try block, because some of the expected messages
    // concern names and others types, and the table does not say which call raises.
    try {
      auto s = Bind(c.Text);
      s->MasterQuery->CheckConditionTypes();
    } catch (const ELDBEngineError& e) {
      result = e.ErrorText;
    }
    EXPECT_EQ(result, c.Result) << c.Text;
  }
}

TEST_F(SqlBinding, JoinErrors) {
  // a.I + b.I mixes two tables in one operand, so it cannot be placed as one side of an edge.
  EXPECT_EQ(BindError("SELECT a.I FROM a, b WHERE a.I + b.I = b.ID"),
            "The join condition cannot contain multiple table correlation names in either the left or right operand in "
            "WHERE or JOIN clause");
  EXPECT_EQ(BindError("SELECT a.I FROM a JOIN b ON 1 = 1"),
            "Internal join error - JOIN clause expression for table \"b\" is invalid");
  // c appears in the FROM list only after the ON clause that uses it.
  EXPECT_EQ(BindError("SELECT a.I FROM a JOIN b ON b.I = c.I, c"),
            "Internal join error - table correlation name \"c\" in JOIN clause expression is invalid");
  // The three comparisons form a ring, a to b, b to c and a to c; binding must accept it although
  // a chain of three tables needs only two edges.
  EXPECT_EQ(BindError("SELECT a.I FROM a, b, c WHERE a.I = b.I AND c.I = b.ID AND a.ID = c.ID"), "no error");
}

TEST_F(SqlBinding, RightJoinTargetOfADataChange) {
  auto statement = std::make_unique<TStatementQueries>(Directory);
  statement->LoadText("DELETE FROM a RIGHT OUTER JOIN b ON a.I = b.I");
  TDataQuery& q = statement->ParseNextStatement();
  // The planning steps are called one by one, in order, up to the one that must raise. Every call
  // uses a new TJoinPlanner, so what one step leaves for the next has to lie in the query and its
  // sources.
  q.OpenSourceTables();
  TJoinPlanner(q).AllocateRecordBuffers();
  TJoinPlanner(q).ChainSources();
  TJoinPlanner(q).AttachJoinExpressions();
  try {
    TJoinPlanner(q).TurnRightJoins();
    // Reached only if TurnRightJoins() returned normally; without it a missing error would let the
    // test pass.
    FAIL() << "no raise";
  } catch (const ELDBEngineError& e) {
    EXPECT_EQ(e.ErrorText, "Internal join error - table correlation name \"b\" cannot be the target of a RIGHT OUTER JOIN");
  }
}

TEST_F(SqlBinding, LastAutoIncTablesOpenWithTheSources) {
  auto s = Bind("SELECT LASTAUTOINC('b') FROM a");
  // An assertion rather than an expectation, because front() on an empty list is undefined.
  ASSERT_EQ(s->MasterQuery->AutoIncTables().size(), 1u);
  TSourceTable& table = *s->MasterQuery->AutoIncTables().front();
  EXPECT_EQ(table.TableName, "b");
  ASSERT_NE(table.Cursor(), nullptr);
  EXPECT_TRUE(table.Cursor()->IsActive());
  // The test adds no row to b, and the last id reads 0.
  EXPECT_EQ(table.LastRecordID(), 0);
}

TEST_F(SqlBinding, SourceColumnsReadTheCurrentRecord) {
  auto s = Bind("SELECT I FROM a WHERE I = 3");
  TDataQuery& q = *s->MasterQuery;
  TSourceTable& a = *q.FirstSource();
  // The buffer must exist before FillRecord() writes through its pointer. The row is put there by
  // hand, so the value read below comes from the buffer and not from the table.
  a.AllocateRecordBuffer();
  std::vector<cursortest::TRow> rows = {{0, 3, std::string("x")}};
  cursortest::FillRecord(*a.Cursor(), a.RecordBuffer.data(), rows[0]);
  TExpTokenPtr value = MakeExpToken();
  value->Name = "I";
  ASSERT_TRUE(q.BindSourceColumn(*value));
  q.FetchColumnValue(nullptr, *value);
  EXPECT_FALSE(value->IsNull);
  EXPECT_EQ(value->GetInt32(), 3);
  // The buffer still holds 3; the flag alone makes the column read as NULL.
  a.AtEnd = true;  // an outer join's missing row
  q.FetchColumnValue(nullptr, *value);
  EXPECT_TRUE(value->IsNull);
}

// Random SELECTs over the test tables bind or raise an engine error; the
// sanitizers watch the error paths of binding and planning.
TEST_F(SqlBinding, RandomSelectsBindOrRaise) {
  // The three lists have 14, 8 and 11 entries, and the picks below use these numbers as literals.
  // Change both together: a shorter list would be read past its end, and a longer one would leave
  // entries unused.
  static const char* const kItems[] = {"*", "I", "a.I", "b.S", "COUNT(*)", "SUM(I)", "AVG(a.ID)", "I + 1", "S || 'x'",
                                       "UPPER(S)", "x.*", "NULL", "MAX(b.I) AS m", "ID AS k"};
  static const char* const kFroms[] = {"a", "a, b", "a x, b", "a JOIN b ON a.I = b.I", "a LEFT JOIN b ON b.I = a.ID",
                                       "a RIGHT JOIN b ON a.S = b.S", "(a JOIN b ON a.I = b.I) JOIN c ON c.I = b.I",
                                       "a, b, c"};
  static const char* const kTails[] = {"", " WHERE I = 1", " WHERE a.I = b.I", " WHERE a.I = b.I OR a.S = 'x'",
                                       " WHERE NOT (a.I = c.I)", " GROUP BY 1", " ORDER BY 1 DESC", " HAVING COUNT(*) > 1",
                                       " WHERE b.I = c.I AND a.ID = c.ID", " TOP 2", " WHERE a.I IN (SELECT I FROM c)"};
  // A fixed seed, so a failure can be repeated. The unsigned arithmetic wraps by definition.
  std::uint32_t x = 4242;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the remainders are taken.
    return x >> 8;
  };
  int bound = 0;
  for (int i = 0; i < 150; ++i) {
    std::string text = "SELECT ";
    const int items = 1 + static_cast<int>(next() % 3);
    for (int k = 0; k < items; ++k) text += std::string(k ? ", " : "") + kItems[next() % 14];
    text += std::string(" FROM ") + kFroms[next() % 8] + kTails[next() % 11];
    try {
      Bind(text, next() % 2 == 0);
      ++bound;
    } catch (const ELDBEngineError&) {
    }
  }
  // Guards against a run in which nearly every text is refused and successful binding is hardly
  // exercised.
  EXPECT_GT(bound, 10);
}

}  // namespace
}  // namespace ldb
