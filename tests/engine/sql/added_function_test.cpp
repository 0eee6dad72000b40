// A scalar function added as one descriptor and its evaluator: SQL and
// filters both take it, and a column named like it keeps working.
#include <algorithm>

#include "engine/expressions/function_table.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

// Checks the argument and sets the type of the node. An empty return text means success, any other
// text is the error the user sees. Reversing keeps the length, so the argument's size is taken
// over.
std::string ReverseRule(TExpToken& node) {
  const TExpToken* text = node.GetArgument(0);
  if (text == nullptr || text->DataType != kFieldString)
    return "Expression argument of REVERSE function must be a string";
  node.DataType = kFieldString;
  node.Size = text->Size;
  return {};
}

void ReverseValue(const TExpToken&, TExpToken& result, const std::vector<TExpToken*>& arguments) {
  const TExpToken& text = *arguments[0];
  // NULL in gives NULL out, and no text is set.
  if (text.IsNull) {
    result.IsNull = true;
    return;
  }
  // A copy, so that reversing does not touch the argument's own text.
  std::string value(text.ValueText());
  std::reverse(value.begin(), value.end());
  // The buffer is one byte longer than the text and is set up before the text goes in.
  result.SetValueBuffer(std::int32_t(value.size()) + 1);
  result.SetText(value);
  result.IsNull = false;
}

// Added once per process: the table keeps its functions.
std::uint8_t ReverseCode() {
  // A static local is initialised once, even with several threads. A second attempt would find the
  // name taken and return 0.
  static const std::uint8_t code = [] {
    TFunctionDescriptor reverse;
    reverse.Name = "Reverse";
    reverse.Form = TArgumentForm::one;
    reverse.TypeRule = ReverseRule;
    reverse.Evaluate = ReverseValue;
    return AddFunction(reverse);
  }();
  return code;
}

class SqlAddedFunction : public TSqlFixture {
 protected:
  void SetUp() override {
    // The base class goes first, as the statements below run through it.
    TSqlFixture::SetUp();
    // Adds the function before any SQL uses it; a refusal gives code 0 and stops the test here.
    ASSERT_GE(ReverseCode(), kFirstAddedCode);
    Run("CREATE TABLE v (ID INTEGER, Reverse VARCHAR(10), PRIMARY KEY (ID))");
    Run("INSERT INTO v VALUES (1, 'abc')");
    Run("INSERT INTO v VALUES (2, 'xyz')");
    // Leaves Reverse unset, which provides the NULL row.
    Run("INSERT INTO v (ID) VALUES (3)");
  }
};

TEST_F(SqlAddedFunction, ColumnNamedLikeTheFunctionStaysAColumn) {
  EXPECT_EQ(Query("SELECT ID, Reverse FROM v ORDER BY ID"), (TRows{"1|abc", "2|xyz", "3|NULL"}));
  EXPECT_EQ(Query("SELECT ID, reverse FROM v WHERE Reverse = 'xyz'"), (TRows{"2|xyz"}));
  EXPECT_EQ(Query("SELECT ID FROM v WHERE Reverse IS NULL"), (TRows{"3"}));
}

TEST_F(SqlAddedFunction, FunctionWorksInSelectListAndWhere) {
  // The parenthesis decides: REVERSE( is the function, while the name inside it is the column.
  EXPECT_EQ(Query("SELECT ID, REVERSE(Reverse) FROM v ORDER BY ID"), (TRows{"1|cba", "2|zyx", "3|NULL"}));
  EXPECT_EQ(Query("SELECT ID FROM v WHERE reverse(Reverse) = 'zyx'"), (TRows{"2"}));
  // 'abc' with 'q' appended is 'abcq', reversed 'qcba', then upper case.
  EXPECT_EQ(Query("SELECT UPPER(REVERSE(Reverse || 'q')) FROM v WHERE ID = 1"), (TRows{"QCBA"}));
}

TEST_F(SqlAddedFunction, ErrorsNameTheFunction) {
  EXPECT_NE(ErrorOf("SELECT REVERSE(ID) FROM v").find("REVERSE function must be a string"), std::string::npos);
  EXPECT_NE(ErrorOf("SELECT NOSUCH(ID) FROM v").find("NOSUCH"), std::string::npos);
  // Reserved names of the built-in functions stay functions.
  EXPECT_NE(ErrorOf("SELECT UPPER FROM v").find("UPPER"), std::string::npos);
}

TEST_F(SqlAddedFunction, TableRefusesSecondNameAndBadRows) {
  // AddFunction answers 0 for a refused row. The first name differs from the added one in case
  // only, so names are compared without case.
  TFunctionDescriptor again;
  again.Name = "REVERSE";
  again.Form = TArgumentForm::one;
  again.TypeRule = ReverseRule;
  again.Evaluate = ReverseValue;
  EXPECT_EQ(AddFunction(again), 0);
  again.Name = "UPPER";
  EXPECT_EQ(AddFunction(again), 0);
  again.Name = "MIRROR";
  again.Evaluate = nullptr;
  EXPECT_EQ(AddFunction(again), 0);
  again.Evaluate = ReverseValue;
  again.Form = TArgumentForm::substring;
  EXPECT_EQ(AddFunction(again), 0);
  // A refused row leaves nothing behind in the table.
  EXPECT_EQ(FunctionByName("mirror"), nullptr);
  EXPECT_EQ(FunctionByName("reverse")->Code, ReverseCode());
  EXPECT_EQ(FunctionByCode(fnUpper)->Name, "UPPER");
  EXPECT_EQ(FunctionByCode(fnExtractMinute)->Name, "EXTRACT");
}

// A row whose code another row has would answer as that one (a HEX given
// SIGN's code ran as SIGN): the table's rows are checked when it is first used.
TEST(FunctionRows, EachCodeAndNameHasOneRow) {
  std::vector<TFunctionDescriptor> rows;
  // One row can answer for a range of codes. Comparing d->Code with code takes it only at its
  // first code, so it is collected once.
  for (std::uint8_t code = 1; code < kFirstAddedCode; ++code)
    if (const TFunctionDescriptor* d = FunctionByCode(code); d != nullptr && d->Code == code) rows.push_back(*d);
  ASSERT_GT(rows.size(), 20u);
  EXPECT_EQ(FunctionRowsFault(rows), "");

  // Works on a copy, so each check sees the real rows plus one.
  auto with = [&rows](const char* name, std::uint8_t code, std::uint8_t lastCode = 0) {
    std::vector<TFunctionDescriptor> changed = rows;
    TFunctionDescriptor row;
    row.Name = name;
    row.Code = code;
    row.LastCode = lastCode;
    changed.push_back(row);
    return FunctionRowsFault(changed);
  };
  // The code after every row's, whichever function came last.
  int next = 0;
  // The additions are done in int, so they cannot wrap around at 255.
  for (const TFunctionDescriptor& row : rows) next = std::max({next, row.Code + 1, row.LastCode + 1});
  // A free code is accepted, which shows that the faults below come from the clash and not from
  // the sparse row itself.
  EXPECT_EQ(with("HEX", static_cast<std::uint8_t>(next)), "");
  EXPECT_EQ(with("HEX", fnIdentCurrent), "HEX has code 72, which IDENT_CURRENT has");
  EXPECT_EQ(with("HEX", fnExtractMinute), "HEX has code 62, which EXTRACT has");  // inside a row's range
  EXPECT_EQ(with("ABS", 100), "two rows are named ABS");
  EXPECT_EQ(with("HEX", kFirstAddedCode), "HEX has code 128, outside 1 to 127");
  EXPECT_EQ(with("HEX", 0), "HEX has code 0, outside 1 to 127");
  // The first code is in range but the last one, 130, is not. The whole range must fit, and the
  // message names its first code.
  EXPECT_EQ(with("HEX", 120, 130), "HEX has code 120, outside 1 to 127");
}

}  // namespace
}  // namespace ldb::sqltest
