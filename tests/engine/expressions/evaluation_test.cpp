// Evaluation: operator and function edge cases, a differential test against
// SQLite with the engine's own NULL rules encoded in the translation, and
// dates and text functions against Python.
#include "tests/engine/expressions/expression_fixture.h"

#include <sqlite3.h>

#include <random>
#include <sstream>

#include "engine/expressions/operators.h"
#include "engine/expressions/value_conversion.h"
#include "tests/support/python_oracle.h"

namespace lumora_test {
namespace {

// The NULL flag is tested before the type, so a NULL string prints as NULL here, while
// ConstantDump would print its quoted text. A boolean word other than 0 or 1 prints as BAD, which
// makes a result that was not normalised fail the comparison instead of passing as TRUE.
std::string ValueDump(const TExpToken& t) {
  if (t.IsNull) return "NULL";
  if (t.DataType == kFieldBoolean) return t.GetWord() == 1 ? "TRUE" : t.GetWord() == 0 ? "FALSE" : "BAD";
  return ConstantDump(t);
}

// One row of edge values: Qty and Price are NULL, the empty Text is flagged NULL by SetText, Small
// is the lowest 16-bit number, and Day is a Sunday that ISO counts in week 53 of the year before.
// AddRow's first row is already the current one, so no SelectRow is needed.
FakeTable ValueTable() {
  FakeTable table({{"Qty", kFieldInteger, 4},
                   {"Small", kFieldSmallint, 2},
                   {"Text", kFieldString, 21},
                   {"Day", kFieldDate, 4},
                   {"Price", kFieldFloat, 8}});
  const std::size_t row = table.AddRow();
  table.SetNull(row, "Qty");
  table.Set<std::int16_t>(row, "Small", -32768);
  table.SetText(row, "Text", "");
  // A stored date is the civil day number plus kDateDelta; leapDay in the test below is built the
  // same way, so both sides of a comparison share one base.
  table.Set<std::int32_t>(row, "Day", DayNumberFromCivil(2021, 1, 3) + kDateDelta);
  table.SetNull(row, "Price");
  return table;
}

// Parses, type checks and evaluates in one go over the table's current row. Engine errors leave as
// exceptions for the caller to catch. When `size` is given, it receives the Size of the result
// token, which the dumped text does not show.
std::string EvaluateText(FakeTable& table, const std::string& text, std::int32_t* size = nullptr) {
  TExpTree tree = ParseText(text);
  TTypeCheckContext context = FilterContext(&table);
  context.WrapBooleans = false;
  CheckExpressionTypes(context, *tree, nullptr, true);
  TExpTokenPtr value = EvaluateExpression(*tree, nullptr, &table, 0, 0);
  if (size) *size = value->Size;
  return ValueDump(*value);
}

TEST(Evaluation, FunctionAndOperatorEdgeCases) {
  // The day after 2004-02-28, expected from the case that adds 1 to that date; an engine that
  // missed the leap year would land on 1 March.
  const std::int32_t leapDay = DayNumberFromCivil(2004, 2, 29) + kDateDelta;
  // The prefix in an expected text names the result type, so promotion is checked too: 32767 + 1
  // over SMALLINT must be i:32768. CAST('70000' AS SMALLINT) keeps the low 16 bits, 70000 - 65536
  // = 4464. CAST to INTEGER takes halves to the even number (2.5 to 2, 3.5 to 4), while ROUND
  // takes them away from zero. Times count milliseconds and do not wrap at midnight: 82800000 +
  // 86400000 = 169200000.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SUBSTRING('abcdef' FROM 0 FOR 2)", "'ab'"},
      {"SUBSTRING('abc' FROM 3)", "'c'"},
      {"SUBSTRING('abc' FROM 4)", "NULL"},
      {"SUBSTRING('abc' FROM 2 FOR 0)", "NULL"},
      {"SUBSTRING('abc' FROM 2 FOR -3)", "NULL"},
      {"TRIM(BOTH ' ' FROM '   ')", "NULL"},
      {"TRIM(LEADING 'x' FROM 'xxaxx')", "'axx'"},
      {"TRIM(TRAILING 'x' FROM 'xxaxx')", "'xxa'"},
      {"REPLACE('a' WITH '' IN 'a')", "NULL"},
      {"REPLACE('ab' WITH 'x' IN 'abcab')", "'xcx'"},
      {"OCCURS('aa' IN 'aaaa')", "i:2"},
      {"OCCURS('A' IN 'aaa')", "i:0"},
      {"POS('c' IN 'abcabc')", "i:3"},
      {"POS('x' IN Text)", "i:0"},
      {"LENGTH(Text)", "NULL"},
      {"LENGTH('abc')", "i:3"},
      {"EXTRACT(WEEK FROM Day)", "i:53"},
      {"EXTRACT(DAYOFWEEK FROM Day)", "i:7"},
      {"EXTRACT(HOUR FROM Day)", "i:0"},
      {"EXTRACT(YEAR FROM CAST('13:45:10' AS TIME))", "i:0"},
      {"EXTRACT(SECOND FROM CAST('2004-02-29 13:45:10' AS TIMESTAMP))", "i:10"},
      {"COALESCE(Text, Text)", "NULL"},
      {"COALESCE('abcd', 'x', 'y')", "'abcd'"},
      {"IFNULL(Qty, 'none', 'some')", "'none'"},
      {"IF(Small < 0 THEN 'neg' ELSE 'pos')", "'neg'"},
      {"Qty IN (1, NULL)", "TRUE"},
      {"Qty NOT IN (1, NULL)", "FALSE"},
      {"Text NOT LIKE 'a%'", "TRUE"},
      {"Text LIKE 'a%'", "FALSE"},
      {"'abc' LIKE 'a_c'", "TRUE"},
      {"ABS(Small)", "s:-32768"},
      {"ABS(-7)", "i:7"},
      {"ROUND(2.5)", "f:3"},
      {"ROUND(-2.5)", "f:-3"},
      {"ROUND(2.345 TO 2)", "f:2.3500000000000001"},
      {"CAST('abc' AS INTEGER)", "NULL"},
      {"CAST('70000' AS SMALLINT)", "s:4464"},
      {"CAST(2.5 AS INTEGER)", "i:2"},
      {"CAST(3.5 AS INTEGER)", "i:4"},
      {"CAST(2 AS BOOLEAN)", "TRUE"},
      {"CAST(4294967296 AS BOOLEAN)", "TRUE"},
      {"CAST(0 AS BOOLEAN)", "FALSE"},
      {"CAST(CAST(2 AS SMALLINT) AS BOOLEAN)", "TRUE"},
      {"CAST('abcdefghijkl' AS CHAR(5))", "'abcde'"},
      {"CAST(CAST(12.3456 AS DECIMAL(10, 4)) AS INTEGER)", "i:12"},
      {"CAST('2004-02-30' AS DATE)", "NULL"},
      {"7 / 2", "f:3.5"},
      {"7 / 0", "NULL"},
      {"CAST(1 AS DECIMAL(10, 2)) / CAST(0 AS DECIMAL(10, 2))", "NULL"},
      {"CAST(32767 AS SMALLINT) + CAST(1 AS SMALLINT)", "i:32768"},
      {"CAST(65535 AS WORD) = CAST(-1 AS SMALLINT)", "FALSE"},
      {"CAST(65535 AS WORD) > CAST(-1 AS SMALLINT)", "TRUE"},
      {"CAST(1.5 AS DECIMAL(10, 2)) = 1.5", "TRUE"},
      {"CAST(1.5 AS DECIMAL(10, 2)) > 1", "TRUE"},
      {"CAST('2004-02-28' AS DATE) + 1", "d:" + std::to_string(leapDay)},
      {"CAST('2004-02-29' AS DATE) - CAST('2004-02-28' AS DATE)", "i:1"},
      {"CAST('2004-02-28 10:00' AS TIMESTAMP) + 1 = CAST('2004-02-29 10:00' AS TIMESTAMP)", "TRUE"},
      {"CAST('2004-02-28 10:00' AS TIMESTAMP) - CAST('2004-02-28 09:00' AS TIMESTAMP)", "f:3600000"},
      {"CAST('23:00' AS TIME) + 86400000", "t:169200000"},
      {"'abc' || Text", "'abc'"},
      {"1 + Qty", "NULL"},
      {"66 + +NULL", "NULL"},
      {"CAST(NULL AS INTEGER) + 1", "NULL"},
      {"TRUE = TRUE", "TRUE"},
      {"Qty = Qty", "TRUE"},
      {"Qty <> Qty", "FALSE"},
      {"5 = Qty", "FALSE"},
      {"5 <> Qty", "TRUE"},
      {"5 > Qty", "FALSE"},
      {"Price < Price", "FALSE"},
      {"Price <= Price", "TRUE"},
      {"Text < 'a'", "TRUE"},
      {"UPPER('abc\xe9')", "'ABC\xc9'"},
      {"LOWER('ABC')", "'abc'"},
      {"CAST(Day AS CHAR(10))", "'2021-01-03'"},
      {"-CAST(1.25 AS DECIMAL(10, 2))", "bcd:-12500"},
  };
  for (const auto& [text, expected] : cases) {
    FakeTable table = ValueTable();
    std::string got;
    // An engine error becomes a text starting with "!", which no expected value does, so the case
    // fails with the message shown and the remaining cases still run.
    const CaughtError error = CatchEngineError([&] { got = EvaluateText(table, text); });
    if (error.code != 0) got = "!" + error.text;
    EXPECT_EQ(got, expected) << text;
  }
  FakeTable table = ValueTable();
  std::int32_t size = 0;
  EvaluateText(table, "COALESCE('abcd', 'x', 'y')", &size);
  // Size must fit the chosen argument: four characters of 'abcd' plus the terminator. Taking it
  // from 'x' would give 2.
  EXPECT_EQ(size, 5);
}

// The column comparison stands on the left and a constant one on the right, so the fetch count
// shows whether the left side was evaluated. A false right side settles AND and a true one settles
// OR, both without reading Qty.
TEST(Evaluation, AndOrDecideOnTheRightOperandFirst) {
  FakeTable table = ValueTable();
  TExpTree tree = CheckedFilter("Qty = 1 AND 1 = 2", table);
  // Counting starts here and is not reset again: the total stays 0 through the first two
  // conditions and reaches 1 with the third, where the right side leaves OR undecided. Reordering
  // the three checks changes the expected totals.
  table.fetchCalls = 0;
  EXPECT_FALSE(ConditionHolds(*tree, table));
  EXPECT_EQ(table.fetchCalls, 0);
  TExpTree either = CheckedFilter("Qty = 1 OR 1 = 1", table);
  EXPECT_TRUE(ConditionHolds(*either, table));
  EXPECT_EQ(table.fetchCalls, 0);
  TExpTree both = CheckedFilter("Qty = 1 OR 1 = 2", table);
  EXPECT_FALSE(ConditionHolds(*both, table));
  EXPECT_EQ(table.fetchCalls, 1);
}

// The tree is bound against a real table and then evaluated with a null source. The error carries
// the SQL parse code, not the LDB_INVALIDFILTER that CheckedFilter hands to the parser and type
// checker.
TEST(Evaluation, ColumnWithoutSourceIsAnInternalError) {
  FakeTable table = ValueTable();
  TExpTree tree = CheckedFilter("Qty = 1", table);
  const CaughtError error = CatchEngineError([&] { EvaluateExpression(*tree, nullptr, nullptr, 0, 0); });
  EXPECT_EQ(error.code, LDB_SQLPARSE);
  EXPECT_EQ(error.text, "Internal error: Column 'Qty' specified illegally");
}

// Calls the operators directly on hand-built tokens, so word values can be set that comparisons in
// parsed text need not produce. The result token's type is set by the test before the calls.
TEST(Operators, BooleansAreNormalisedAndBytesCompareOverTheLeftSize) {
  TExpToken left, right, result;
  for (TExpToken* t : {&left, &right, &result}) t->Clear();
  left.DataType = right.DataType = result.DataType = kFieldBoolean;
  left.SetWord(1);
  // 0xFFFF is as true as 1, so the two must compare equal although their words differ.
  right.SetWord(0xFFFF);
  EvalBinaryOperator(opEqual, left, right, result, 0, 0);
  EXPECT_EQ(result.GetWord(), 1);
  // Two different nonzero words are both true. AND must yield exactly 1, where a bitwise AND of 5
  // and 7 would yield 5; and less-than must yield 0, where comparing the raw words would find 5 <
  // 7.
  left.SetWord(5);
  right.SetWord(7);
  EvalBinaryOperator(opAnd, left, right, result, 0, 0);
  EXPECT_EQ(result.GetWord(), 1);
  EvalBinaryOperator(opLess, left, right, result, 0, 0);
  EXPECT_EQ(result.GetWord(), 0);
  left.DataType = right.DataType = kFieldBytes;
  // Only the left operand's three bytes take part, so 'abc' equals 'abcde'. The right buffer must
  // hold at least as many bytes as the left Size.
  left.Size = 3;
  right.Size = 5;
  std::memcpy(left.Value(), "abc", 3);
  std::memcpy(right.Value(), "abcde", 5);
  EvalBinaryOperator(opEqual, left, right, result, 0, 0);
  EXPECT_EQ(result.GetWord(), 1);
}

TEST(Operators, PartialMatchNeverReadsPastTheShorterText) {
  // A value buffer full to its last byte gets a terminator before the compare.
  TExpToken left, right, result;
  for (TExpToken* t : {&left, &right, &result}) t->Clear();
  left.DataType = right.DataType = kFieldString;
  result.DataType = kFieldBoolean;
  // Fills the whole buffer with 'a' and leaves no zero byte inside it, so a scan for the end of
  // the text has nothing to stop at unless the operator puts a terminator there.
  std::memset(left.Value(), 'a', left.ValueCapacity);
  left.Size = left.ValueCapacity;
  right.SetText("aaa");
  EvalPartialMatch(opEqual, 3, false, left, right, result, 0, 0);
  EXPECT_EQ(result.GetWord(), 1);
  // A length of 1000 is far beyond the three characters on the right. The longer left text must
  // then count as different, and the compare must end with the text.
  EvalPartialMatch(opEqual, 1000, false, left, right, result, 0, 0);
  EXPECT_EQ(result.GetWord(), 0);
  // Ignoring case, the first three characters agree and the fourth is 'a' against 'B'. So equality
  // holds at length 3 and inequality at length 4.
  right.SetText("AAAB");
  EvalPartialMatch(opEqual, 3, true, left, right, result, 0, 0);
  EXPECT_EQ(result.GetWord(), 1);
  EvalPartialMatch(opNotEqual, 4, true, left, right, result, 0, 0);
  EXPECT_EQ(result.GetWord(), 1);
}

// ---- Differential against SQLite ----------------------------------------------

struct Generated {
  // The same condition or operand in both dialects. An empty `sqlite` means that the engine text
  // serves for both; Fill must copy it across before the SQLite part is built into a larger text.
  std::string engine;
  std::string sqlite;
};

// Draws random conditions and writes each in engine syntax and as SQLite text. Every leaf's SQLite
// form yields 0 or 1 and never NULL, because the engine's NULL rules are spelled out there. That
// is what lets AND, OR and NOT be carried over unchanged; a new leaf has to keep to it.
class ConditionGenerator {
 public:
  explicit ConditionGenerator(unsigned seed) : random_(seed) {}

  // `depth` bounds the nesting: AND, OR and NOT recurse with one less, and at 0 only the five leaf
  // choices remain. Above 0, nine choices are drawn, of which 7 and 8 both fall to NOT.
  Generated Condition(int depth) {
    const int choice = Pick(depth > 0 ? 9 : 5);
    switch (choice) {
      case 0:
      case 1:
        return NumericComparison();
      case 2:
        return StringComparison();
      case 3:
        return depth > 0 && Pick(2) ? Between() : InList();
      case 4:
        return Like();
      case 5: {
        // Two declarators in one declaration are initialised left to right, so the draws come in a
        // fixed order. As arguments of a single call they could be drawn in either order, and the
        // same seed could give other conditions.
        Generated a = Condition(depth - 1), b = Condition(depth - 1);
        return {"(" + a.engine + " AND " + b.engine + ")", "(" + a.sqlite + " AND " + b.sqlite + ")"};
      }
      case 6: {
        Generated a = Condition(depth - 1), b = Condition(depth - 1);
        return {"(" + a.engine + " OR " + b.engine + ")", "(" + a.sqlite + " OR " + b.sqlite + ")"};
      }
      default: {
        Generated a = Condition(depth - 1);
        // The engine text of a leaf may be bare, such as I1 = I2, and needs the parentheses. The
        // SQLite text of every condition already carries its own.
        return {"NOT (" + a.engine + ")", "(NOT " + a.sqlite + ")"};
      }
    }
  }

 private:
  // Uniform over 0 to n - 1; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // At depth 0 this gives a column, a whole number or a quarter; above that, half the draws
  // combine two smaller operands. A column comes back with an empty `sqlite`, so callers run Fill
  // on the result.
  Generated Numeric(int depth) {
    static const char* const columns[] = {"I1", "I2", "F1"};
    const int choice = Pick(depth > 0 ? 6 : 3);
    if (choice == 0) return {columns[Pick(3)], ""};
    if (choice == 1) {
      // Whole numbers from -5 to 5, which include the zero that makes divisions yield NULL. The
      // parentheses keep a negative value one operand when it follows an operator.
      const std::string value = std::to_string(Pick(11) - 5);
      return {"(" + value + ")", "(" + value + ")"};
    }
    if (choice == 2) {
      // Quarters from -3 to 3 are exact in binary, so both sides start from identical values. Five
      // characters keep both decimals even with a sign: -2.750000 becomes -2.75 and 2.750000
      // becomes 2.750.
      const std::string value = std::to_string((Pick(25) - 12) / 4.0).substr(0, 5);
      return {"(" + value + ")", "(" + value + ")"};
    }
    Generated a = Numeric(depth - 1), b = Numeric(depth - 1);
    Fill(a);
    Fill(b);
    static const char* const ops[] = {"+", "-", "*", "/"};
    const std::string op = ops[Pick(4)];
    // SQLite truncates when both operands are integers, so 7 / 2 would be 3 there and 3.5 in the
    // engine; the cast forces a real division. A zero divisor gives NULL on both sides.
    if (op == "/") return {"(" + a.engine + " / " + b.engine + ")", "(CAST(" + a.sqlite + " AS REAL) / " + b.sqlite + ")"};
    return {"(" + a.engine + " " + op + " " + b.engine + ")", "(" + a.sqlite + " " + op + " " + b.sqlite + ")"};
  }
  static void Fill(Generated& g) {
    if (g.sqlite.empty()) g.sqlite = g.engine;
  }

  Generated Text() {
    static const char* const texts[] = {"S1", "S2", "'a'", "'ab'", "'B'", "UPPER(S1)", "S1 || S2"};
    const std::string t = texts[Pick(7)];
    // SQLite's || gives NULL when one side is NULL, but the engine treats that side as empty:
    // 'abc' || NULL is 'abc'. COALESCE reproduces this, and NULLIF turns an empty result back into
    // NULL, since the engine has no empty text apart from NULL.
    if (t == "S1 || S2") return {"(S1 || S2)", "NULLIF(COALESCE(S1, '') || COALESCE(S2, ''), '')"};
    if (t == "UPPER(S1)") return {t, "upper(S1)"};
    return {t, t};
  }

  // Ordering with the engine's NULL rules: one NULL is FALSE, two NULL
  // numbers compare their zeroed buffers.
  static std::string SqliteOrdering(const std::string& a, const std::string& op, const std::string& b) {
    // With two NULLs, <= becomes 0 <= 0 and yields 1, while < yields 0. With NULL on one side
    // only, the second branch gives 0 for every ordering operator.
    return "(CASE WHEN " + a + " IS NULL AND " + b + " IS NULL THEN (0 " + op + " 0) WHEN " + a + " IS NULL OR " + b +
           " IS NULL THEN 0 ELSE (" + a + " " + op + " " + b + ") END)";
  }
  // IS and IS NOT treat two NULLs as equal and never yield NULL themselves, which matches the
  // engine: Qty = Qty is TRUE and 5 <> Qty is TRUE for a NULL Qty.
  static std::string SqliteCompare(const std::string& a, const std::string& op, const std::string& b) {
    if (op == "=") return "(" + a + " IS " + b + ")";
    if (op == "<>") return "(" + a + " IS NOT " + b + ")";
    return SqliteOrdering(a, op, b);
  }

  Generated NumericComparison() {
    static const char* const ops[] = {"=", "<>", "<", ">", "<=", ">="};
    Generated a = Numeric(2), b = Numeric(2);
    Fill(a);
    Fill(b);
    const std::string op = ops[Pick(6)];
    return {a.engine + " " + op + " " + b.engine, SqliteCompare(a.sqlite, op, b.sqlite)};
  }

  Generated StringComparison() {
    static const char* const ops[] = {"=", "<>", "<", ">", "<=", ">="};
    Generated a = Text(), b = Text();
    const std::string op = ops[Pick(6)];
    // Equality can rely on IS because no operand is an empty string on the SQLite side: the rows
    // store NULL for it and the concatenation passes through NULLIF.
    if (op == "=" || op == "<>") return {a.engine + " " + op + " " + b.engine, SqliteCompare(a.sqlite, op, b.sqlite)};
    // Strings order by their texts whatever their NULL flags: NULL is ''.
    return {a.engine + " " + op + " " + b.engine,
            "(COALESCE(" + a.sqlite + ", '') " + op + " COALESCE(" + b.sqlite + ", ''))"};
  }

  Generated InList() {
    Generated x = Numeric(1);
    Fill(x);
    std::string engine = x.engine + (Pick(2) ? " NOT IN (" : " IN (");
    // Whether the list is negated is read back from the text just built. This works because a
    // numeric operand cannot contain NOT IN itself.
    const bool negated = engine.find("NOT IN") != std::string::npos;
    std::string sqlite = "(";
    const int n = 1 + Pick(3);
    for (int i = 0; i < n; ++i) {
      Generated item = Numeric(0);
      Fill(item);
      engine += (i ? ", " : "") + item.engine;
      // Membership is written out as a chain of IS tests, so a NULL operand matches a NULL item.
      // SQLite's own IN would yield NULL there.
      sqlite += (i ? " OR " : "") + std::string("(") + x.sqlite + " IS " + item.sqlite + ")";
    }
    sqlite += ")";
    return {engine + ")", negated ? "(NOT " + sqlite + ")" : sqlite};
  }

  Generated Between() {
    Generated x = Numeric(1), low = Numeric(0), high = Numeric(0);
    Fill(x);
    Fill(low);
    Fill(high);
    const bool negated = Pick(2);
    // Both bounds are inclusive and each follows the NULL rules of SqliteOrdering. For a NULL
    // operand, a NULL low bound gives 1 and a high bound of 3 gives 0, so BETWEEN is false and NOT
    // BETWEEN true.
    const std::string both = "(" + SqliteOrdering(x.sqlite, ">=", low.sqlite) + " AND " +
                             SqliteOrdering(x.sqlite, "<=", high.sqlite) + ")";
    return {x.engine + (negated ? " NOT BETWEEN " : " BETWEEN ") + low.engine + " AND " + high.engine,
            negated ? "(NOT " + both + ")" : both};
  }

  Generated Like() {
    static const char* const patterns[] = {"'a%'", "'%b'", "'_b%'", "'a_'", "'%'", "'ab'", "'%a%b'"};
    Generated s = Text();
    const std::string p = patterns[Pick(7)];
    const bool negated = Pick(3) == 0;
    // LIKE on NULL is NULL in SQLite but FALSE in the engine, even for the pattern '%'. COALESCE
    // to 0 also makes NOT LIKE come out true for a NULL text.
    const std::string like = "COALESCE(" + s.sqlite + " LIKE " + p + ", 0)";
    return {s.engine + (negated ? " NOT LIKE " : " LIKE ") + p, negated ? "(NOT " + like + ")" : "(" + like + ")"};
  }

  std::mt19937 random_;
};

TEST(Evaluation, MatchesSqliteWithTheEngineRulesEncoded) {
  FakeTable table({{"I1", kFieldInteger, 4}, {"I2", kFieldInteger, 4}, {"F1", kFieldFloat, 8},
                   {"S1", kFieldString, 11}, {"S2", kFieldString, 11}});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA case_sensitive_like = ON; CREATE TABLE t(I1 INTEGER, I2 INTEGER, F1 REAL, S1 TEXT, S2 TEXT);",
               nullptr, nullptr, nullptr);
  // The rows and the conditions draw from separate generators, seeded 1234 and 99, so adding a
  // column here does not alter which conditions are generated.
  std::mt19937 random(1234);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  static const char* const texts[] = {"", "a", "b", "ab", "ba", "abc", "B", "aB", "bb"};
  const int rows = 150;
  for (int r = 0; r < rows; ++r) {
    const std::size_t row = table.AddRow();
    std::string values;
    for (const char* name : {"I1", "I2"}) {
      if (pick(7) == 0) {
        table.SetNull(row, name);
        values += "NULL,";
      } else {
        const int v = pick(11) - 5;
        table.Set<std::int32_t>(row, name, v);
        values += std::to_string(v) + ",";
      }
    }
    if (pick(7) == 0) {
      table.SetNull(row, "F1");
      values += "NULL,";
    } else {
      // Quarters again, so the six decimals of std::to_string carry the exact value into the
      // INSERT.
      const double v = (pick(25) - 12) / 4.0;
      table.Set<double>(row, "F1", v);
      values += std::to_string(v) + ",";
    }
    for (const char* name : {"S1", "S2"}) {
      const std::string text = texts[pick(9)];
      table.SetText(row, name, text);
      // An empty text goes in as NULL, just as SetText flags it in the fake table. The comma is
      // left out after S2, the last value.
      values += (text.empty() ? "NULL" : "'" + text + "'") + std::string(name == std::string("S1") ? "," : "");
    }
    // The rowid is set to the loop index, which is also the fake table's row index, so both row
    // lists can be compared directly.
    const std::string insert = "INSERT INTO t(rowid, I1, I2, F1, S1, S2) VALUES (" + std::to_string(r) + "," + values + ")";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << insert;
  }
  ConditionGenerator generator(99);
  for (int n = 0; n < 400; ++n) {
    const Generated condition = generator.Condition(2);
    std::vector<int> expected, got;
    sqlite3_stmt* statement = nullptr;
    // The engine loop collects rows in ascending order, so the query has to return them in that
    // order too.
    const std::string query = "SELECT rowid FROM t WHERE " + condition.sqlite + " ORDER BY rowid";
    ASSERT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK) << query;
    while (sqlite3_step(statement) == SQLITE_ROW) expected.push_back(sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    TExpTree tree = CheckedFilter(condition.engine, table);
    for (int r = 0; r < rows; ++r) {
      table.SelectRow(r);
      if (ConditionHolds(*tree, table)) got.push_back(r);
    }
    ASSERT_EQ(got, expected) << condition.engine << "\n" << condition.sqlite;
  }
  sqlite3_close(db);
}

// ---- Dates and texts against Python --------------------------------------------

TEST(Evaluation, ExtractAndDateTextsMatchPythonForEveryDay) {
  // Prints one line per day: six numbers, then the ISO text. Week and weekday come from
  // isocalendar, so weeks follow ISO numbering and Sunday is 7.
  const std::string script =
      "import datetime\n"
      "d = datetime.date(1900, 1, 1)\n"
      "out = []\n"
      "while d.year <= 2100:\n"
      "    y, w, wd = d.isocalendar()[:3]\n"
      "    out.append('%d %d %d %d %d %d %s' % (d.year, d.month, d.day, w, wd, d.timetuple().tm_yday, d.isoformat()))\n"
      "    d += datetime.timedelta(days=1)\n"
      "print('\\n'.join(out))\n";
  const std::vector<std::string> lines = SplitLines(RunPython(script));
  // The 201 years from 1900 to 2100 hold 201 * 365 = 73365 days plus 49 leap days; 1900 and 2100
  // have none, 2000 has one.
  ASSERT_EQ(lines.size(), 73414u);
  FakeTable table({{"D", kFieldDate, 4}});
  table.AddRow();
  std::vector<TExpTree> parts;
  // The order must be that of the numbers in the script's output, since the loop below reads them
  // off the line by position.
  for (const char* part : {"YEAR", "MONTH", "DAY", "WEEK", "DAYOFWEEK", "DAYOFYEAR"}) {
    TExpTree tree = ParseText(std::string("EXTRACT(") + part + " FROM D)");
    CheckExpressionTypes(FilterContext(&table), *tree, nullptr, true);
    parts.push_back(std::move(tree));
  }
  TExpTree text = ParseText("CAST(D AS CHAR(10))");
  CheckExpressionTypes(FilterContext(&table), *text, nullptr, true);
  const std::int32_t first = DayNumberFromCivil(1900, 1, 1) + kDateDelta;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The single row is overwritten with consecutive day numbers, so the trees are parsed and
    // bound once and evaluated for every day.
    table.Set<std::int32_t>(0, "D", first + static_cast<std::int32_t>(i));
    std::istringstream line(lines[i]);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      int expected = 0;
      line >> expected;
      ASSERT_EQ(EvaluateExpression(*parts[p], nullptr, &table, 0, 0)->GetInt32(), expected) << lines[i] << " part " << p;
    }
    // The text form on a weekly sample and on every month's first day.
    std::string iso;
    line >> iso;
    if (i % 7 == 0 || iso.compare(8, 2, "01") == 0) {
      ASSERT_STREQ(EvaluateExpression(*text, nullptr, &table, 0, 0)->ValueText(), iso.c_str());
    }
  }
}

TEST(Evaluation, TextFunctionsMatchPython) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  // Gives words of 0 to maxLength letters. A letter repeated in the alphabet is drawn more often,
  // so "aab" yields 'a' twice as often as 'b'.
  auto word = [&](int maxLength, const char* alphabet) {
    std::string s;
    const int n = pick(maxLength + 1);
    for (int i = 0; i < n; ++i) s += alphabet[pick(static_cast<int>(std::strlen(alphabet)))];
    return s;
  };
  FakeTable table({{"T", kFieldString, 64}, {"S", kFieldString, 8}, {"R", kFieldString, 8},
                   {"P", kFieldInteger, 4}, {"C", kFieldInteger, 4}});
  std::string input;
  const int rows = 400;
  for (int r = 0; r < rows; ++r) {
    const std::size_t row = table.AddRow();
    // S shares its letters with T, so matches, repeats and overlaps are common. R uses other
    // letters, which keeps replaced text distinguishable from kept text.
    const std::string t = word(12, "aab"), s = word(3, "ab"), rep = word(3, "xy");
    // Both run from -2 to 9, which covers starts before the text and beyond its end as well as
    // zero and negative lengths.
    const int p = pick(12) - 2, c = pick(12) - 2;
    table.SetText(row, "T", t);
    table.SetText(row, "S", s);
    table.SetText(row, "R", rep);
    table.Set<std::int32_t>(row, "P", p);
    table.Set<std::int32_t>(row, "C", c);
    input += t + "\t" + s + "\t" + rep + "\t" + std::to_string(p) + "\t" + std::to_string(c) + "\n";
  }
  // The script spells out the engine's rules. An empty S occurs 0 times, is at position 0 and
  // replaces nothing; a start below 1 counts as 1 without shortening the length, so FROM 0 FOR 2
  // gives two characters; an empty result prints as NULL. str.count skips overlaps, so 'aa' occurs
  // twice in 'aaaa'.
  const std::string script =
      "import sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    t, s, r, p, c = line.split('\\t')\n"
      "    p, c = int(p), int(c)\n"
      "    occurs = t.count(s) if s else 0\n"
      "    pos = t.find(s) + 1 if s else 0\n"
      "    rep = t.replace(s, r) if s else t\n"
      "    start = max(p, 1)\n"
      "    sub = t[start - 1:start - 1 + max(c, 0)]\n"
      "    print('%d|%d|%s|%s' % (occurs, pos, rep or 'NULL', sub or 'NULL'))\n";
  const std::vector<std::string> expected = SplitLines(RunPython(script, input));
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(rows));
  std::vector<TExpTree> trees;
  for (const char* text : {"OCCURS(S IN T)", "POS(S IN T)", "REPLACE(S WITH R IN T)", "SUBSTRING(T FROM P FOR C)"}) {
    TExpTree tree = ParseText(text);
    CheckExpressionTypes(FilterContext(&table), *tree, nullptr, true);
    trees.push_back(std::move(tree));
  }
  for (int r = 0; r < rows; ++r) {
    table.SelectRow(r);
    std::string got;
    for (std::size_t i = 0; i < trees.size(); ++i) {
      TExpTokenPtr value = EvaluateExpression(*trees[i], nullptr, &table, 0, 0);
      // The first two trees yield integers and the last two texts. Their order and the separators
      // must reproduce the script's print format exactly.
      if (i < 2) got += std::to_string(value->GetInt32()) + "|";
      else got += (value->IsNull ? std::string("NULL") : std::string(value->ValueText())) + (i == 2 ? "|" : "");
    }
    EXPECT_EQ(got, expected[r]) << "row " << r;
  }
}

}  // namespace
}  // namespace lumora_test
