// The condition optimiser: prepared copies for index use, and the property
// that an optimised copy answers exactly as its source on every row.
#include "tests/engine/expressions/expression_fixture.h"

#include <random>

#include "engine/expressions/optimizer.h"
#include "engine/expressions/value_conversion.h"

namespace lumora_test {
namespace {

// Has a column for each type whose constants the optimiser treats differently. The tests rely on
// these names and types, since the expected dumps and the random conditions spell them out.
FakeTable ColumnsTable() {
  return FakeTable({{"IntCol", kFieldInteger, 4},
                    {"SmallCol", kFieldSmallint, 2},
                    {"WordCol", kFieldWord, 2},
                    {"BigCol", kFieldLargeint, 8},
                    {"FltCol", kFieldFloat, 8},
                    {"BcdCol", kFieldBcd, 34, 0, 2},
                    {"DateCol", kFieldDate, 4},
                    {"TsCol", kFieldTimestamp, 8},
                    {"Name", kFieldString, 21}});
}

// Checks the text against a fresh table, optimises it and returns only the dump, so nothing refers
// to the local table or trees afterwards.
std::string Optimized(const std::string& text, bool caseInsensitive = false, bool noPartialCompare = false) {
  FakeTable table = ColumnsTable();
  TExpTree source = CheckedFilter(text, table);
  TExpTree copy = OptimizeConditionTree(*source, &table, 0, 0, caseInsensitive, noPartialCompare);
  return Dump(copy);
}

TEST(ConditionOptimizer, PreparesComparisonsForIndexUse) {
  // Expected date constants are built in the same day numbering the column uses. A DATE stands for
  // midnight, so being before 10:00 on 2 January means being before 3 January, which is why that
  // case expects day + 1.
  const std::int32_t day = DayNumberFromCivil(2004, 1, 2) + kDateDelta;
  struct Case {
    std::string text;
    // The first flag marks an equality on text with "i". The second makes a trailing '*' an
    // ordinary character, but LIKE 'ab%' still becomes a prefix compare under it.
    bool caseInsensitive, noPartialCompare;
    std::string expected;
  };
  // The number after the slash is how many leading characters count: 'abc*' loses its star and
  // gives 3, 'ab**' gives 2. Rounding follows the operator so that no row changes sides. IntCol <
  // 2.9 becomes < 3, because 2 must stay in and 3 out, whereas <= 2.9 becomes <= 2 and > -2.9
  // becomes > -3. No integer equals 2.9, so that equality folds to FALSE. A constant that does not
  // fit, such as 70000 for SmallCol in a < test, keeps its own type.
  const std::vector<Case> cases = {
      {"Name = 'abc'", true, false, "(~=i/0 col:Name 'abc')"},
      {"Name = 'abc*'", false, false, "(~=/3 col:Name 'abc')"},
      {"Name = 'abc*'", false, true, "(~=/0 col:Name 'abc*')"},
      {"Name = '*abc'", false, false, "(= col:Name '*abc')"},
      {"Name = 'a*bc'", false, false, "(= col:Name 'a*bc')"},
      {"Name = 'ab**'", false, false, "(~=/2 col:Name 'ab')"},
      {"Name <> 'ab*'", false, false, "(~<>/2 col:Name 'ab')"},
      {"Name < 'ab*'", false, false, "(< col:Name 'ab*')"},
      {"Name LIKE 'ab%'", false, false, "(~=/2 col:Name 'ab')"},
      {"Name LIKE 'a_b%'", false, false, "(LIKE col:Name 'a_b%')"},
      {"Name LIKE '%ab'", false, false, "(LIKE col:Name '%ab')"},
      {"Name NOT LIKE 'ab%'", false, false, "(~<>/2 col:Name 'ab')"},
      {"Name LIKE 'ab%'", true, true, "(~=/2 col:Name 'ab')"},
      // Constants fold into the column's type only when exact.
      {"SmallCol = 70000", false, false, "FALSE"},
      {"SmallCol <> 70000", false, false, "TRUE"},
      {"SmallCol < 70000", false, false, "(< col:SmallCol i:70000)"},
      {"SmallCol = 700", false, false, "(= col:SmallCol s:700)"},
      {"IntCol = 2.9", false, false, "FALSE"},
      {"IntCol < 2.9", false, false, "(< col:IntCol i:3)"},
      {"IntCol <= 2.9", false, false, "(<= col:IntCol i:2)"},
      {"IntCol > -2.9", false, false, "(> col:IntCol i:-3)"},
      {"IntCol >= -2.9", false, false, "(>= col:IntCol i:-2)"},
      {"IntCol = 2.0", false, false, "(= col:IntCol i:2)"},
      {"IntCol = 4294967297", false, false, "FALSE"},
      {"IntCol > 4294967297", false, false, "(> col:IntCol L:4294967297)"},
      {"WordCol = -1", false, false, "FALSE"},
      {"BigCol = 3", false, false, "(= col:BigCol L:3)"},
      {"FltCol = 3", false, false, "(= col:FltCol f:3)"},
      {"FltCol = 9007199254740993", false, false, "(= col:FltCol L:9007199254740993)"},
      // A float becomes the nearest ten-thousandth for a BCD column,
      // whatever the comparison (19.99 lies a shade below 199,900 / 10,000).
      {"BcdCol = 1.00005", false, false, "(= col:BcdCol bcd:10001)"},
      {"BcdCol = 1.5", false, false, "(= col:BcdCol bcd:15000)"},
      {"BcdCol < 1.00005", false, false, "(< col:BcdCol bcd:10001)"},
      {"BcdCol = 19.99", false, false, "(= col:BcdCol bcd:199900)"},
      {"BcdCol <= 19.99", false, false, "(<= col:BcdCol bcd:199900)"},
      {"BcdCol > 3.15", false, false, "(> col:BcdCol bcd:31500)"},
      {"BcdCol = 0.00004", false, false, "(= col:BcdCol bcd:0)"},
      {"DateCol = CAST('2004-01-02 10:00' AS TIMESTAMP)", false, false, "FALSE"},
      {"DateCol < CAST('2004-01-02 10:00' AS TIMESTAMP)", false, false,
       "(< col:DateCol d:" + std::to_string(day + 1) + ")"},
      {"DateCol >= CAST('2004-01-02' AS TIMESTAMP)", false, false, "(>= col:DateCol d:" + std::to_string(day) + ")"},
      {"IntCol BETWEEN 1.5 AND 2.5", false, false, "(BETWEEN col:IntCol i:2 i:2)"},
      {"IntCol IN (1, 2.5, 70000)", false, false, "(IN col:IntCol i:1 f:2.5 i:70000)"},
      {"IntCol + 1 = 2 * 3", false, false, "(= (+ col:IntCol i:1) i:6)"},
      {"NOT (IntCol = 2.9) OR Name = 'x'", false, false, "(OR (NOT FALSE) (= col:Name 'x'))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Optimized(c.text, c.caseInsensitive, c.noPartialCompare), c.expected) << c.text;
}

TEST(ConditionOptimizer, MarksUpperComparisonsCaseInsensitive) {
  FakeTable table = ColumnsTable();
  TExpTree upper = CheckedFilter("UPPER(Name) = UPPER('x')", table);
  // The flag is passed as false, so the mark can only come from UPPER standing on both sides.
  EXPECT_TRUE(OptimizeConditionTree(*upper, &table, 0, 0, false, false)->CaseInsensitive);
  TExpTree lower = CheckedFilter("LOWER(Name) = UPPER('x')", table);
  // LOWER against UPPER compares 'x' with 'X' and fails even for equal letters, so treating it as
  // case-insensitive would change the answer.
  EXPECT_FALSE(OptimizeConditionTree(*lower, &table, 0, 0, false, false)->CaseInsensitive);
}

TEST(ConditionOptimizer, LeavesTheSourceUnchanged) {
  FakeTable table = ColumnsTable();
  TExpTree source = CheckedFilter("Name LIKE 'ab%' AND IntCol < 2.9 OR Name = 'x*'", table);
  // A separate deep copy serves as the snapshot, because comparing the source with itself could
  // not reveal a change.
  TExpTree before(CopyExpressionTree(source.get()));
  {
    TExpTree copy = OptimizeConditionTree(*source, &table, 0, 0, true, false);
    // Makes sure the optimiser did rewrite something; otherwise the unchanged source would prove
    // nothing. The copy is freed at the end of this block, so the checks below also cover its
    // destruction.
    EXPECT_FALSE(ExpressionTreesEqual(copy.get(), source.get()));
  }
  EXPECT_TRUE(ExpressionTreesEqual(before.get(), source.get()));
  EXPECT_EQ(Dump(source), Dump(before));
}

// ---- The property: an optimised copy answers as its source -----------------------

class RandomConditions {
 public:
  // A fixed seed makes a failing condition come up again on the next run of the same build.
  explicit RandomConditions(unsigned seed) : random_(seed) {}

  // Choices 0 to 3 are leaves, 4 is AND, 5 is OR, and 6 and 7 are NOT. At depth 0 only the leaves
  // can be drawn, and each nesting passes depth - 1, so the recursion ends. Depth 2 gives at most
  // four leaves. The parentheses keep the drawn structure independent of operator precedence.
  std::string Condition(int depth) {
    const int choice = Pick(depth > 0 ? 8 : 4);
    if (choice <= 1) return Comparison();
    if (choice == 2) return Pick(2) ? Between() : InList();
    if (choice == 3) return Like();
    if (choice <= 5) return "(" + Condition(depth - 1) + (choice == 4 ? " AND " : " OR ") + Condition(depth - 1) + ")";
    return "NOT (" + Condition(depth - 1) + ")";
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1. Used as a condition, Pick(2) is true half the time
  // and Pick(3) two times in three.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <std::size_t N>
  std::string From(const char* const (&items)[N]) {
    return items[Pick(static_cast<int>(N))];
  }

  static constexpr const char* kNumericColumns[] = {"IntCol", "SmallCol", "WordCol", "BigCol", "FltCol", "BcdCol"};
  // Values sit at the edges of the column types: 32767, (-32768) and 65535 bound the 16-bit ones
  // and 70000 lies beyond both. 4294967297 is 2^32 + 1, which would turn into 1 if cut to 32 bits.
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold.
  static constexpr const char* kNumbers[] = {"-1", "0", "2", "3", "70000", "(-70000)", "4294967297", "65535",
                                             "32767", "2.9", "(-2.9)", "2.0", "1.00005", "1.5", "0.1", "1e30",
                                             "2.5", "CAST(1.00005 AS DECIMAL(10, 4))", "CAST(2.5 AS DECIMAL(10, 1))",
                                             "9007199254740993", "(-32768)", "(-0.5)"};
  static constexpr const char* kTemporalColumns[] = {"DateCol", "TsCol"};
  // Includes midnight, a time within the day and the last millisecond before midnight, where
  // rounding a timestamp to a date could move a row across the boundary.
  static constexpr const char* kTemporals[] = {"CAST('2004-01-02' AS DATE)", "CAST('2004-01-02 10:00' AS TIMESTAMP)",
                                               "CAST('2004-01-02' AS TIMESTAMP)", "CURRENT_TIMESTAMP", "CURRENT_DATE",
                                               "CAST('2004-01-01 23:59:59.999' AS TIMESTAMP)"};
  static constexpr const char* kTexts[] = {"'ab*'", "'ab'", "'a'", "'*b'", "'b**'", "''", "'abc'"};
  static constexpr const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};

  // Column and constant come from the same family, so the condition passes the type check. The
  // text family also wraps either side in UPPER at times, which reaches the case-insensitive
  // rewriting.
  std::pair<std::string, std::string> Operands() {
    switch (Pick(3)) {
      case 0:
        return {From(kNumericColumns), From(kNumbers)};
      case 1:
        return {From(kTemporalColumns), From(kTemporals)};
      default:
        return {Pick(3) ? "Name" : "UPPER(Name)", Pick(3) ? From(kTexts) : std::string("UPPER(") + From(kTexts) + ")"};
    }
  }
  std::string Comparison() {
    auto [column, constant] = Operands();
    // One time in five the constant stands first, as in "3 < IntCol", so that comparisons written
    // the other way round are covered too.
    if (Pick(5) == 0) return constant + " " + From(kOps) + " " + column;
    return column + " " + From(kOps) + " " + constant;
  }
  std::string Between() {
    auto [column, low] = Operands();
    // Starts with both bounds equal. Up to four further draws replace the high bound whenever they
    // hit the same column, and the last hit wins. The bounds are not sorted, so empty ranges such
    // as BETWEEN 3 AND 2 occur as well.
    std::string high = low;
    for (int i = 0; i < 4; ++i) {
      auto [other, constant] = Operands();
      if (other == column) high = constant;
    }
    return column + (Pick(2) ? " BETWEEN " : " NOT BETWEEN ") + low + " AND " + high;
  }
  std::string InList() {
    auto [column, item] = Operands();
    std::string list = item;
    for (int i = 0; i < 3; ++i) {
      auto [other, constant] = Operands();
      // Only draws for the same column add an item, so the list holds one to four constants of a
      // fitting family, possibly repeated.
      if (other == column) list += ", " + constant;
    }
    return column + (Pick(2) ? " IN (" : " NOT IN (") + list + ")";
  }
  std::string Like() {
    // Mixes patterns that are a plain prefix with ones that are not: '_' in 'a_%' and the leading
    // '%' in '%b' rule out a simple prefix compare.
    static constexpr const char* patterns[] = {"'ab%'", "'a%%'", "'a_%'", "'%b'", "'abc%'"};
    return std::string(Pick(2) ? "Name" : "UPPER(Name)") + (Pick(3) ? " LIKE " : " NOT LIKE ") + From(patterns);
  }

  std::mt19937 random_;
};

void FillRandomRows(FakeTable& table, unsigned seed, int rows) {
  std::mt19937 random(seed);
  // The bounds passed for the arrays below are written out by hand: 13, 9, 7 and 10 must equal
  // their lengths. A larger bound reads past the end, and a smaller one leaves the last values
  // undrawn.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const std::int64_t integers[] = {-3, -2, -1, 0, 1, 2, 3, 4, 32767, -32768, 65535, 70000, 4294967297LL};
  const double floats[] = {2.9, 2.0, 3.0, 0.1, 1.5, -2.9, 9007199254740992.0, 1e30, -0.5};
  // Amounts are in ten-thousandths, so 15000 is 1.5 and 10001 is 1.0001.
  const TCurrency currencies[] = {10000, 15000, 29000, 30000, 10001, -5000, 25000};
  const char* const texts[] = {"", "a", "ab", "abc", "ab*", "AB", "b", "*b", "abd", "Ab"};
  const std::int32_t base = DayNumberFromCivil(2004, 1, 1) + kDateDelta;
  std::int32_t today = 0, now = 0;
  {
    // The current date and time come from the language itself, so rows can land on or beside what
    // CURRENT_DATE and CURRENT_TIMESTAMP give in the conditions. Both parse to tokens that already
    // hold their value.
    TExpTree current = ParseText("CURRENT_DATE");
    today = current->GetInt32();
    TExpTree time = ParseText("CURRENT_TIME");
    now = time->GetInt32();
  }
  for (int r = 0; r < rows; ++r) {
    const std::size_t row = table.AddRow();
    // Makes the column NULL one time in eight and returns true, which tells the caller to store no
    // value over it.
    auto maybeNull = [&](const char* name) {
      if (pick(8) != 0) return false;
      table.SetNull(row, name);
      return true;
    };
    // One number feeds all the integer columns and wraps in the narrow ones: 70000 becomes 4464 in
    // SmallCol and WordCol, and 4294967297 becomes 1 in IntCol. Only BigCol holds each of them
    // unchanged.
    const std::int64_t v = integers[pick(13)];
    if (!maybeNull("IntCol")) table.Set<std::int32_t>(row, "IntCol", static_cast<std::int32_t>(v));
    if (!maybeNull("SmallCol")) table.Set<std::int16_t>(row, "SmallCol", static_cast<std::int16_t>(v));
    if (!maybeNull("WordCol")) table.Set<std::uint16_t>(row, "WordCol", static_cast<std::uint16_t>(v));
    if (!maybeNull("BigCol")) table.Set<std::int64_t>(row, "BigCol", v);
    if (!maybeNull("FltCol")) table.Set<double>(row, "FltCol", pick(2) ? floats[pick(9)] : static_cast<double>(v));
    if (!maybeNull("BcdCol")) table.SetBcd(row, "BcdCol", currencies[pick(7)], 2);
    // Three rows in four fall between 31 December 2003 and 3 January 2004, around the constants in
    // the conditions; the rest fall on yesterday, today or tomorrow.
    const std::int32_t day = pick(4) ? base + pick(4) - 1 : today + pick(3) - 1;
    if (!maybeNull("DateCol")) table.Set<std::int32_t>(row, "DateCol", day);
    // A third of the times are midnight, a third the current time and a third any millisecond of
    // the day. Midnight matters because only then can a timestamp equal a date exactly.
    const std::int32_t ms = pick(3) == 0 ? 0 : pick(2) ? now : pick(86400000);
    if (!maybeNull("TsCol")) table.Set<double>(row, "TsCol", JoinTimestamp(day, ms));
    table.SetText(row, "Name", texts[pick(10)]);
  }
}

TEST(ConditionOptimizer, OptimisedCopyAnswersAsItsSource) {
  FakeTable table = ColumnsTable();
  const int rows = 100;
  FillRandomRows(table, 5, rows);
  RandomConditions conditions(17);
  int folded = 0;
  for (int n = 0; n < 320; ++n) {
    const std::string text = conditions.Condition(2);
    TExpTree source;
    const CaughtError error = CatchEngineError([&] { source = CheckedFilter(text, table); });
    // A rejected text means the generator broke the grammar or mixed types, so the test stops
    // instead of comparing an empty tree.
    ASSERT_EQ(error.code, 0) << text << ": " << error.text;
    // SQL's option: a "*" in a text is a character, so answers must agree.
    TExpTree copy = OptimizeConditionTree(*source, &table, 0, 0, false, true);
    if (!ExpressionTreesEqual(copy.get(), source.get())) ++folded;
    for (int r = 0; r < rows; ++r) {
      // Both evaluations read the table's selected row, so it must be chosen before either runs.
      table.SelectRow(r);
      ASSERT_EQ(ConditionHolds(*copy, table), ConditionHolds(*source, table))
          << text << "\nrow " << r << "\nsource " << Dump(source) << "\ncopy   " << Dump(copy);
    }
  }
  // Guards against an empty success: if the optimiser returned plain copies, every comparison
  // above would still pass. More than 150 of the 320 conditions must differ from their source.
  EXPECT_GT(folded, 150);
}

TEST(ConditionOptimizer, ConversionToColumnTypes) {
  FakeTable table = ColumnsTable();
  TExpTree column = CheckedFilter("IntCol = 1", table);
  // A reference into the tree above, which must therefore stay alive to the end of the test.
  const TExpToken& intColumn = *column->Left;
  // Evaluates the parsed text, since "-2.9" or "1 + 2" may be an operation and not yet a value,
  // and hands the result to an owning tree. No table is needed because the texts name no columns.
  auto constant = [](const std::string& text) {
    TExpTree tree = ParseText(text);
    return TExpTree(EvaluateExpression(*tree, nullptr, nullptr, 0, 0).release());
  };
  TExpToken out;
  EXPECT_EQ(ConvertNumberToColumnType(*constant("2.9"), intColumn, out, 0), TColumnFit::NoEqual);
  // The last argument picks the rounding: 0 allows none, so 2.9 has no equal, and -1 rounds down.
  // The -2.9 case shows that down means towards the smaller number, giving -3 and not -2.
  EXPECT_EQ(ConvertNumberToColumnType(*constant("2.9"), intColumn, out, -1), TColumnFit::Exact);
  EXPECT_EQ(out.GetInt32(), 2);
  EXPECT_EQ(ConvertNumberToColumnType(*constant("-2.9"), intColumn, out, -1), TColumnFit::Exact);
  EXPECT_EQ(out.GetInt32(), -3);
  // Rounding cannot help here: the number is beyond the 32-bit range, so even a direction of 1
  // yields no fit.
  EXPECT_EQ(ConvertNumberToColumnType(*constant("4294967297"), intColumn, out, 1), TColumnFit::NoEqual);
  TExpTokenPtr value = EvalConstantForColumn(intColumn, *constant("1 + 2"), &table, 0, 0);
  EXPECT_EQ(value->DataType, kFieldInteger);
  EXPECT_EQ(value->GetInt32(), 3);
  // 5.5 has no exact integer, so the value keeps its float type instead of being rounded.
  value = EvalConstantForColumn(intColumn, *constant("5.5"), &table, 0, 0);
  EXPECT_EQ(value->DataType, kFieldFloat);
}

TEST(ConditionOptimizer, WildcardAndRewritingRoutines) {
  EXPECT_FALSE(HasTrailingWildcardOnly("", '*'));
  EXPECT_FALSE(HasTrailingWildcardOnly("*ab", '*'));
  EXPECT_TRUE(HasTrailingWildcardOnly("ab*", '*'));
  EXPECT_TRUE(HasTrailingWildcardOnly("ab**", '*'));
  EXPECT_FALSE(HasTrailingWildcardOnly("a*b*", '*'));
  EXPECT_FALSE(HasTrailingWildcardOnly("a**b", '*'));
  EXPECT_FALSE(HasTrailingWildcardOnly("ab", '*'));

  TExpTree tree = ParseText("5 < col");
  // Exchanges the operands and turns the operator round together, so the meaning stays: 5 < col
  // becomes col > 5.
  SwapComparisonOperands(*tree);
  EXPECT_EQ(Dump(tree), "(> col:col i:5)");
  // Turns only the operator round and leaves the operands in place, so used alone it changes the
  // meaning.
  MirrorComparison(*tree);
  EXPECT_EQ(tree->Code, opLess);

  TExpToken* joined = nullptr;
  TExpTree first = ParseText("a = 1");
  // A null root simply becomes the first condition; later calls put a new joining node above the
  // old root. The released trees pass to joined, which is why it is freed by hand at the end.
  AndCondition(joined, first.release());
  EXPECT_EQ(Dump(joined), "(= col:a i:1)");
  AndCondition(joined, ParseText("b = 2").release());
  EXPECT_EQ(Dump(joined), "(AND (= col:a i:1) (= col:b i:2))");
  // A condition cut from an OR stays joined by OR.
  TExpTree either = ParseText("c = 3 OR d = 4");
  TExpToken* cut = either->Right;
  // AndCondition can learn of the OR only through Parent, so the link is set here and either must
  // still be alive during the call. Clearing Right keeps either from freeing the part that joined
  // now owns.
  cut->Parent = either.get();
  either->Right = nullptr;
  AndCondition(joined, cut);
  EXPECT_EQ(Dump(joined), "(OR (AND (= col:a i:1) (= col:b i:2)) (= col:d i:4))");
  FreeExpressionTree(joined);

  TExpTree both = ParseText("(a = 1) AND (b = 2)");
  // The exchange works on the nodes' places in their parent, so both Parent links are set before
  // the call.
  both->Left->Parent = both->Right->Parent = both.get();
  ExchangeSubtrees(*both->Left, *both->Right);
  EXPECT_EQ(Dump(both), "(AND (= col:b i:2) (= col:a i:1))");
}

}  // namespace
}  // namespace lumora_test
