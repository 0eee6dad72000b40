// What the language asks of the layers above it, through small fakes: the
// statement's parameters and sub-selects, the query's function tables, and
// the cursor's text search.
#include "tests/engine/expressions/expression_fixture.h"

#include <memory>

#include "engine/expressions/expression_hosts.h"

namespace lumora_test {
namespace {

// Records the name it is asked to resolve and answers 41 for every table, so the sum of two
// function calls shows whether each one read a table.
class FakeSourceTable : public ISourceTable {
 public:
  void ResolveTableName(const std::string& name) override { resolved = name; }
  TDataCursor* Cursor() override { return nullptr; }
  std::int32_t LastRecordID() override { return 41; }
  std::string resolved;
};

// A sub-query whose result holds the values 2 and 3 in one integer column.
class FakeQuery : public IDataQuery {
 public:
  void SetLiveResultRequested(bool requested) override { live = requested; }
  // Leaves the closing parenthesis as the current token for the caller to consume. The first ')'
  // ends the skip, so sub-select texts in these tests must not contain nested parentheses. The
  // tkEnd check stops the loop when the text has no ')'.
  void ParseSubQuery(TExpressionParser& parser) override {
    while (!parser.IsTokenKind(')') && !parser.IsTokenKind(tkEnd)) parser.NextToken();
  }
  bool BindColumn(TExpToken& token) override {
    token.DataType = kFieldInteger;
    token.Size = 4;
    return true;
  }
  bool BindSourceColumn(TExpToken&) override { return false; }
  TDataCursor* ResultCursor() override { return nullptr; }
  std::int32_t ResultRecordCount() override { return matches; }
  std::int32_t ResultColumnCount() override { return columns; }
  // Plays the part of running the sub-query with the outer value as a filter. Qty 2 or 3 leaves
  // one matching record, while any other value or a NULL leaves none; ResultRecordCount then
  // reports that number.
  void ApplySubQueryFilter(TExpToken& condition) override {
    const std::int32_t value = condition.Left->GetInt32();
    matches = !condition.Left->IsNull && (value == 2 || value == 3) ? 1 : 0;
    EXPECT_EQ(condition.Right->Query, this);
  }
  // Each table is allocated on its own, so the returned reference stays valid when the vector
  // grows for the next function call.
  ISourceTable& CreateFunctionTable() override {
    tables.push_back(std::make_unique<FakeSourceTable>());
    return *tables.back();
  }
  bool live = false;
  std::int32_t matches = 0;
  std::int32_t columns = 1;
  std::vector<std::unique_ptr<FakeSourceTable>> tables;
};

class FakeStatement : public IQueryStatement {
 public:
  // Keeps pointers into the parsed tree without owning them, so they may be read only while that
  // tree lives.
  void AddParameter(TExpToken& token) override { parameters.push_back(&token); }
  IDataQuery& CreateQuery() override {
    queries.push_back(std::make_unique<FakeQuery>());
    return *queries.back();
  }
  std::vector<TExpToken*> parameters;
  std::vector<std::unique_ptr<FakeQuery>> queries;
};

// The tokenizer must be moved to the first token before ParseExpression, which starts from the
// current one. Ending on tkEnd proves that the whole text was taken. The tree may point to queries
// owned by the statement, so declare the statement before the tree, as the tests do.
TExpTree ParseStatementText(FakeStatement& statement, const std::string& text) {
  TExpressionParser parser(&statement);
  parser.ContextText = "WHERE clause";
  parser.SetText(text);
  parser.NextToken();
  TExpTree tree = parser.ParseExpression(pfExtended | pfParameters | pfSubSelects);
  EXPECT_TRUE(parser.IsTokenKind(tkEnd)) << text;
  return tree;
}

TEST(ExpressionHosts, ParametersAreListedInTextOrder) {
  FakeStatement statement;
  TExpTree tree = ParseStatementText(statement, "a = ? AND b BETWEEN ? AND 5");
  ASSERT_EQ(statement.parameters.size(), 2u);
  // Compares addresses, not contents: the registered token must be the very one in the tree, or a
  // value set through the list would not reach the condition.
  EXPECT_EQ(statement.parameters[0], tree->Left->Right);
  EXPECT_EQ(statement.parameters[1], tree->Right->Arguments[1]);
}

TEST(ExpressionHosts, SubSelectsAskTheirQuery) {
  FakeStatement statement;
  FakeTable table({{"Qty", kFieldInteger, 4}});
  for (int v : {1, 2, 3, 4}) table.Set<std::int32_t>(table.AddRow(), "Qty", v);
  TExpTree tree = ParseStatementText(statement, "Qty NOT IN (SELECT x FROM t WHERE y = 1)");
  ASSERT_EQ(statement.queries.size(), 1u);
  // Checked before CheckExpressionTypes runs, so the request must already come from parsing.
  EXPECT_TRUE(statement.queries[0]->live);
  EXPECT_EQ(Dump(tree), "(NOT-IN-SELECT col:Qty SELECT)");
  CheckExpressionTypes(FilterContext(&table), *tree, nullptr, true);
  std::string answers;
  for (std::size_t r = 0; r < table.RowCount(); ++r) {
    table.SelectRow(r);
    answers += ConditionHolds(*tree, table) ? "1" : "0";
  }
  // Rows 1 and 4 find no match and satisfy NOT IN; rows 2 and 3 each find one and fail.
  EXPECT_EQ(answers, "1001");

  TExpTree again = ParseStatementText(statement, "Qty IN (SELECT x, y FROM t)");
  // The column count changes after parsing and before the type check, so the error shows that the
  // check is what reads it.
  statement.queries[1]->columns = 2;
  EXPECT_EQ(CatchEngineError([&] { CheckExpressionTypes(FilterContext(&table), *again, nullptr, true); }).text,
            "More than 1 column for sub-select  specified in filter expression");
}

TEST(ExpressionHosts, FunctionTablesAndTextSearch) {
  FakeStatement statement;
  FakeQuery query;
  FakeTable table({{"Body", kFieldString, 64}});
  table.SetText(table.AddRow(), "Body", "red green blue green");
  TExpTree tree = ParseStatementText(statement, "LASTAUTOINC('Customers') + IDENT_CURRENT('Orders')");
  TTypeCheckContext context = FilterContext(&table);
  // The owner supplies the function tables: the type check creates one per call through it and
  // resolves the names, here in text order.
  context.Owner = &query;
  CheckExpressionTypes(context, *tree, nullptr, true);
  ASSERT_EQ(query.tables.size(), 2u);
  EXPECT_EQ(query.tables[0]->resolved, "Customers");
  EXPECT_EQ(query.tables[1]->resolved, "Orders");
  // Each of the two fake tables answers 41, hence 82.
  EXPECT_EQ(EvaluateExpression(*tree, nullptr, &table, 0, 0)->GetInt32(), 82);

  class FakeCursor : public IExpressionCursor {
   public:
    bool TextSearch(std::uint16_t, std::string_view search, std::string_view text) override {
      return text.find(search) != std::string_view::npos;
    }
    std::int32_t TextOccurs(std::uint16_t, std::string_view search, std::string_view text) override {
      return CountOccurrences(search, text);
    }
    std::int32_t GetLastRecordID() override { return 0; }
  } cursor;
  TExpTree search = CheckedFilter("TEXTSEARCH('green' IN Body)", table);
  TExpTree occurs = CheckedFilter("TEXTOCCURS('green' IN Body)", table);
  // Without a cursor behind the column: FALSE and 0.
  EXPECT_FALSE(ConditionHolds(*search, table));
  EXPECT_EQ(EvaluateExpression(*occurs, nullptr, &table, 0, 0)->GetInt32(), 0);
  // The filter puts TEXTSEARCH below a root node, so its arguments hang off Left, while TEXTOCCURS
  // is the root itself. In both, argument 1 is the column that carries the cursor.
  search->Left->Arguments[1]->Cursor = &cursor;  // as the cursor's binder would
  occurs->Arguments[1]->Cursor = &cursor;
  EXPECT_TRUE(ConditionHolds(*search, table));
  EXPECT_EQ(EvaluateExpression(*occurs, nullptr, &table, 0, 0)->GetInt32(), 2);
}

}  // namespace
}  // namespace lumora_test
