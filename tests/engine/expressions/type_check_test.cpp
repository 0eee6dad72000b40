// Type checking and type rules: bound trees or the exact error texts, and
// the result types the rules give.
#include "tests/engine/expressions/expression_fixture.h"

#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"

namespace lumora_test {
namespace {

// One column for each type family the rules tell apart. The string sizes are one more than the
// characters they hold, as the result sizes further down bear out. Customers is there because a
// LASTAUTOINC row uses the same word both as a column and as a quoted table name.
FakeTable OrdersTable() {
  return FakeTable({{"Name", kFieldString, 21},
                    {"City", kFieldString, 21},
                    {"Code", kFieldString, 11},
                    {"Customers", kFieldString, 11},
                    {"OrderDate", kFieldDate, 4},
                    {"Stamp", kFieldTimestamp, 8},
                    {"Active", kFieldBoolean, 2},
                    {"Price", kFieldFloat, 8},
                    {"Fee", kFieldFloat, 8, kSubtypeMoney},
                    {"Qty", kFieldInteger, 4},
                    {"Small", kFieldSmallint, 2},
                    {"Amount", kFieldBcd, 34, 0, 2},
                    {"Notes", kFieldBlob, 8, kSubtypeMemo},
                    {"Picture", kFieldBlob, 8, kSubtypeGraphic}});
}

// Gives the engine's day number for a civil date, so the expected dumps need no day numbers worked
// out by hand.
std::int32_t DayNumber(int y, int m, int d) { return DayNumberFromCivil(y, m, d) + kDateDelta; }

// One text with the tree expected after checking, not after parsing: constants converted, names
// bound and booleans rewritten.
struct CheckCase {
  std::string text;
  std::string expected;  // dump, or "!" + error text
  // The default covers nearly the whole table; only the rows with Sum and Min name flags, to let
  // aggregates through the parser.
  std::uint8_t flags = pfExtended;
};

// Parses and checks each text, then compares tree or error as one string, so a parser error shows
// up in the same place as a type error.
void RunCheckTable(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    // A fresh table for each case, so nothing that binding may leave in it reaches the next one.
    FakeTable table = OrdersTable();
    std::string got;
    const CaughtError error = CatchEngineError([&] {
      TExpTree tree = ParseText(c.text, c.flags);
      // The check works on the tree in place, so the dump that follows shows its rewrites.
      CheckExpressionTypes(FilterContext(&table), *tree, nullptr, true);
      got = Dump(tree);
    });
    if (error.code != 0) {
      // The code is compared only when something was caught; a successful case leaves it at 0.
      EXPECT_EQ(error.code, LDB_INVALIDFILTER) << c.text;
      got = "!" + error.text;
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// The table mixes rewrites with refusals because they share one path: a node is rewritten first,
// and later checks see the new form. In "Active AND 1" the message therefore speaks of expression
// '=', as Active has already become a comparison with TRUE.
TEST(TypeChecking, BindsRewritesAndRefuses) {
  const std::string d0131 = "d:" + std::to_string(DayNumber(2004, 1, 31));
  // Sides matter. In 'Name' = 'Smith' the quoted text on the left is bound to the column, but
  // 'City' on the right of a column stays a constant. NULL is refused on the left and accepted on
  // the right. A string compared with a date is converted, or refused if it cannot be. EXTRACT
  // turns '12:30:00' into 45000000, which is 12.5 hours of 3600000 milliseconds.
  RunCheckTable({
      {"Name = 'Smith'", "(= col:Name 'Smith')"},
      {"Name = 'City'", "(= col:Name 'City')"},
      {"'Name' = 'Smith'", "(= col:Name 'Smith')"},
      {"OrderDate > '2004-01-31'", "(> col:OrderDate " + d0131 + ")"},
      {"OrderDate > 'soon'", "!Date, time, or timestamp expression expected, instead found 'soon' in filter expression"},
      {"OrderDate IN ('2004-01-01', '2004-02-01')", "(IN col:OrderDate d:" + std::to_string(DayNumber(2004, 1, 1)) +
                                                        " d:" + std::to_string(DayNumber(2004, 2, 1)) + ")"},
      {"OrderDate BETWEEN '2004-01-01' AND 'later'",
       "!Date, time, or timestamp expression expected, instead found 'later' in filter expression"},
      {"CURRENT_DATE = Code", "!Date, time, or timestamp expression expected, instead found 'Code' in filter expression"},
      {"NULL = Qty", "!Type mismatch between constant 'NULL' and column 'Qty' in filter expression"},
      {"Qty = NULL", "(= col:Qty NULL)"},
      {"Active", "(= col:Active TRUE)"},
      {"NOT Active", "(NOT (= col:Active TRUE))"},
      {"Active AND Qty > 1", "(AND (= col:Active TRUE) (> col:Qty i:1))"},
      {"Active = FALSE", "(= col:Active FALSE)"},
      {"Sum(Name) > 1", "!SUM aggregate function must contain a numeric expression in filter expression",
       pfExtended | pfAggregates},
      {"Min(Name) > 'a'", "!MIN aggregate function must contain a numeric, date, time, or timestamp expression in filter expression",
       pfExtended | pfAggregates},
      {"ROUND(Price TO 33) > 1", "!Decimal places argument of ROUND function must be an integer constant between 0 and 32 in filter expression"},
      {"ROUND(Price TO Qty) > 1", "!Decimal places argument of ROUND function must be an integer constant in filter expression"},
      {"ROUND(Qty) > 1", "!Expression argument of ROUND function must be a floating-point or BCD type in filter expression"},
      {"TRIM(BOTH 'ab' FROM Name) = 'x'", "!Trim character argument of TRIM function must be a single character constant in filter expression"},
      {"TRIM(BOTH #32 FROM Name) = 'x'", "(= (TRIM-BOTH ' ' col:Name) 'x')"},
      {"EXTRACT(HOUR FROM '12:30:00') = 12", "(= (HOUR t:45000000) i:12)"},
      {"EXTRACT(YEAR FROM 'June') = 12", "!FROM argument of EXTRACT function must be a date, time, or timestamp in filter expression"},
      {"LASTAUTOINC(Customers) > 0", "!LASTAUTOINC table name function argument must be a string constant in filter expression"},
      {"LASTAUTOINC(Qty) > 0", "!Type mismatch between LASTAUTOINC function and table name function argument in filter expression"},
      {"LASTAUTOINC('Customers') > 0", "(> (LASTAUTOINC 'Customers') i:0)"},
      {"Name = 5", "!Type mismatch between column 'Name' and constant '5' in filter expression"},
      {"Unknown = 1", "!Invalid column name 'Unknown' or table correlation name '' specified in filter expression"},
      {"-Name = 'x'", "!Type mismatch between '-' operator and 'Name' in filter expression"},
      {"UPPER(Qty) = 'A'", "!Type mismatch between UPPER function and function argument in filter expression"},
      {"Name LIKE 5", "!Type mismatch between LIKE operator and expression '5' in filter expression"},
      {"Qty IN (1, 'a')", "!Type mismatch between IN operator and expression 'a' in filter expression"},
      {"IF(Qty > 1, NULL, NULL) = 1", "!At least one of the IF expression arguments in filter expression must be a non-NULL value"},
      {"IF(Qty > 1, 1, 'x') = 1", "!Type mismatch between IF expression arguments in filter expression"},
      {"IF(Qty > 1, Active, FALSE)", "(= (IF (> col:Qty i:1) col:Active FALSE) TRUE)"},
      {"CAST(Price AS BOOLEAN)", "!Type mismatch between column 'Price' and AS argument in filter expression"},
      {"CAST(Qty AS BOOLEAN)", "(= (CAST col:Qty) TRUE)"},
      {"CAST(Qty AS CHAR(0)) = 'a'",
       "!Length argument must be an integer greater than 0 and less than or equal to 250 in filter expression"},
      {"CAST(Qty AS CHAR(251)) = 'a'",
       "!Length argument must be an integer greater than 0 and less than or equal to 250 in filter expression"},
      {"CAST(Qty AS CHAR('x')) = 'a'", "!Length argument must be an integer in filter expression"},
      {"CAST(Qty AS DECIMAL(10, 5)) = 1",
       "!Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD data type filter expression"},
      {"CAST(Name AS BLOB(1, 4)) = NULL",
       "!BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in filter expression"},
      {"Picture = 'x'", "!Type mismatch between column 'Picture' and constant 'x' in filter expression"},
      {"Notes = 'x'", "(= col:Notes 'x')"},
      {"SUBSTRING(Name FROM 'a') = 'x'", "!FROM argument of SUBSTRING function must be an integer value in filter expression"},
      {"POS(Qty IN Name) > 0", "!Type mismatch between POS function and search string argument in filter expression"},
      {"OCCURS('a' IN Qty) > 0", "!Type mismatch between OCCURS function and IN argument in filter expression"},
      {"REPLACE('a' WITH 1 IN Name) = 'x'", "!Type mismatch between REPLACE function and replacement string argument in filter expression"},
      {"TEXTSEARCH('w' IN Qty)", "!Type mismatch between TEXTSEARCH function and column function argument in filter expression"},
      {"TEXTSEARCH(Name IN Name)", "!TEXTSEARCH search text function argument must be a string constant in filter expression"},
      {"TEXTSEARCH('w' IN Notes)", "(= (TEXTSEARCH 'w' col:Notes) TRUE)"},
      {"Active AND 1", "!Type mismatch between expression '=' and constant '1' in filter expression"},
  });
}

// Checks what type, subtype, size and scale the root gets, which a dump does not show. The same
// operands can differ by operator: Fee + Qty keeps the money subtype, while Qty - Fee loses it.
TEST(TypeChecking, ResultTypesFollowTheRules) {
  struct Case {
    std::string text;  // the checked tree's root
    std::uint8_t type, subType;
    std::int32_t size;
    std::uint8_t scale;
  };
  // Joined sizes add up with one shared end byte: 'abc' has 4 and 'de' 3, which gives 6, and Name
  // || Notes gives 21 + 8 - 1 = 28. CHAR(250) gives 251 for the same reason. COALESCE takes the
  // largest size among its arguments, here the 21 of Name.
  const std::vector<Case> cases = {
      {"'abc' || 'de'", 1, 0, 6, 0},          {"OrderDate - OrderDate", 6, 0, 4, 0},
      {"Stamp - Stamp", 7, 0, 8, 0},          {"Stamp - OrderDate", 6, 0, 4, 0},
      {"Qty / Qty", 7, 0, 8, 0},              {"Fee + Qty", 7, 21, 8, 0},
      {"Qty - Fee", 7, 0, 8, 0},              {"Amount * 2", 8, 0, 34, 2},
      {"Small + Small", 6, 0, 4, 0},          {"OrderDate + 1", 2, 0, 4, 0},
      {"Name || Notes", 3, 22, 28, 0},        {"CAST(Qty AS CHAR(250))", 1, 0, 251, 0},
      {"CAST(Qty AS DECIMAL(10))", 8, 0, 34, 0}, {"CAST(Qty AS DECIMAL(10, 2))", 8, 0, 34, 2},
      {"CAST(Name AS BLOB(0, 1))", 3, 22, 21, 0}, {"UPPER(Notes)", 3, 22, 8, 0},
      {"COALESCE(Code, Name, 'xyz')", 1, 0, 21, 0}, {"ABS(Small)", 5, 0, 2, 0},
  };
  for (const Case& c : cases) {
    FakeTable table = OrdersTable();
    TExpTree tree = ParseText(c.text);
    TTypeCheckContext context = FilterContext(&table);
    // A filter context turns a boolean expression into a comparison with TRUE, as the table above
    // shows. That is switched off so the root stays the expression whose type is being tested.
    context.WrapBooleans = false;
    CheckExpressionTypes(context, *tree, nullptr, true);
    // The checker writes its results into the tree's own nodes, so the root can be read directly
    // after the call.
    EXPECT_EQ(tree->DataType, c.type) << c.text;
    EXPECT_EQ(tree->SubType, c.subType) << c.text;
    EXPECT_EQ(tree->Size, c.size) << c.text;
    EXPECT_EQ(tree->Scale, c.scale) << c.text;
  }
  FakeTable table = OrdersTable();
  TExpTree sum = ParseText("SUM(Qty)", pfAggregates);
  CheckExpressionTypes(FilterContext(&table), *sum, nullptr, true);
  // The sum of a 32-bit integer column is widened to a large integer, while the column itself
  // stays an integer.
  EXPECT_EQ(sum->DataType, kFieldLargeint);
  TExpTree average = ParseText("AVG(OrderDate)", pfAggregates);
  CheckExpressionTypes(FilterContext(&table), *average, nullptr, true);
  // An average keeps the date type of its argument instead of becoming a float.
  EXPECT_EQ(average->DataType, kFieldDate);
}

// Asks the rule functions directly, without a tree, which reaches pairs of types that no column of
// the test table offers, such as two byte fields.
TEST(TypeRules, CompatibilityAndCasts) {
  // The order of the operands counts: type 0 is refused on the left but accepted on the right.
  // This agrees with the checker, which refuses NULL = Qty and accepts Qty = NULL.
  EXPECT_FALSE(OperandTypesCompatible(opEqual, 0, 0, kFieldInteger, 0));  // untyped left
  EXPECT_TRUE(OperandTypesCompatible(opEqual, kFieldInteger, 0, 0, 0));
  EXPECT_TRUE(OperandTypesCompatible(opEqual | 0x80, kFieldInteger, 0, kFieldBcd, 0));  // low seven bits
  // Booleans have no order, so opLess is refused for them, although the checker accepts Active =
  // FALSE.
  EXPECT_FALSE(OperandTypesCompatible(opLess, kFieldBoolean, 0, kFieldBoolean, 0));
  EXPECT_FALSE(OperandTypesCompatible(opLess, kFieldBytes, 0, kFieldBytes, 0));
  EXPECT_FALSE(OperandTypesCompatible(opEqual, kFieldVarBytes, 0, kFieldVarBytes, 0));
  EXPECT_FALSE(OperandTypesCompatible(opSubtract, kFieldString, 0, kFieldString, 0));
  // Only whole numbers of days go with a date: an integer is accepted here, and the float in the
  // next line is not.
  EXPECT_TRUE(OperandTypesCompatible(opAdd, kFieldInteger, 0, kFieldDate, 0));
  EXPECT_FALSE(OperandTypesCompatible(opAdd, kFieldFloat, 0, kFieldDate, 0));
  EXPECT_FALSE(CastAllowed(kFieldBoolean, kFieldFloat));
  EXPECT_TRUE(CastAllowed(kFieldString, kFieldTimestamp));
  // Booleans pair with whole-number types but not with floats, in line with CAST(Qty AS BOOLEAN),
  // which passes the checker, and CAST(Price AS BOOLEAN), which does not.
  EXPECT_TRUE(CastAllowed(kFieldBoolean, kFieldLargeint));
  EXPECT_FALSE(CastAllowed(kFieldDate, kFieldInteger));
}

}  // namespace
}  // namespace lumora_test
