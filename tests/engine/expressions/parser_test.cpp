// The tokenizer and the grammar: texts to canonical tree dumps or to the
// exact error texts, including the search engine's WHERE texts.
#include "tests/engine/expressions/expression_fixture.h"

namespace lumora_test {
namespace {

// One text with the tokens it must give in order. The closing tkEnd is not listed, so an empty or
// blank text expects an empty vector.
struct TokenCase {
  std::string text;
  // A symbol's kind is its own character code, so '=' stands for itself and the byte 0xFF must
  // come out as 255, not as a negative number from a signed char.
  std::vector<std::pair<int, std::string>> tokens;  // kind, text
};

// The tokenizer cuts but does not judge: "1.2.3" and "5.e" each stay one number token, and it is
// the grammar that later refuses "1.2.3". Doubled quotes fold into one, so 'it''s' gives it's,
// while a bracketed name ends at its first right bracket, which leaves b and ] of "[a]b]" as
// tokens of their own.
TEST(ExpressionTokenizer, CutsTextsIntoTokens) {
  const std::vector<TokenCase> cases = {
      {"a /* note */ = 1", {{1, "a"}, {'=', "="}, {6, "1"}}},
      {"'it''s'", {{3, "it's"}}},
      {"[First Name]", {{2, "First Name"}}},
      {"[a]b]", {{2, "a"}, {1, "b"}, {']', "]"}}},
      {".5", {{7, ".5"}}},
      {"5.", {{7, "5."}}},
      {"5.e", {{7, "5.e"}}},
      {"5a", {{6, "5"}, {1, "a"}}},
      {"12-3", {{6, "12"}, {'-', "-"}, {6, "3"}}},
      {"1e", {{7, "1e"}}},
      {"1.5e-3+2", {{7, "1.5e-3"}, {'+', "+"}, {6, "2"}}},
      {"1.2.3", {{7, "1.2.3"}}},
      {"#", {{5, "#"}}},
      {"#65", {{5, "#65"}}},
      {"x$1 CURRENT_DATE a@b!c", {{1, "x$1"}, {1, "CURRENT_DATE"}, {1, "a@b!c"}}},
      {"\"say \"\"hi\"\"\"", {{4, "say \"hi\""}}},
      {"<>||", {{'<', "<"}, {'>', ">"}, {'|', "|"}, {'|', "|"}}},
      {"\xff", {{255, "\xff"}}},
      {"\xe9t\xe9", {{1, "\xe9t\xe9"}}},
      {"", {}},
      {"  \t\r\n ", {}},
  };
  for (const TokenCase& c : cases) {
    // A new parser for each text keeps the position and token of one case out of the next.
    TExpressionParser parser;
    parser.SetText(c.text);
    std::vector<std::pair<int, std::string>> tokens;
    while (parser.NextToken() != tkEnd) tokens.emplace_back(parser.TokenKind(), parser.TokenText());
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
}

// The message quotes only the start of the open token. Six characters after the quote, as in
// 'abcdef, give 'abcd', and a single character, as in 'a, gives an empty quote.
TEST(ExpressionTokenizer, UnterminatedTokensAndComments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a /* open", "Missing ending comment slash and asterisk in filter expression"},
      {"'abcdef", "Missing single quote after 'abcd' in filter expression"},
      {"\"abcdef", "Missing double quote after 'abcd' in filter expression"},
      {"[abcdef", "Missing right bracket after 'abcd' in filter expression"},
      // One- and two-character texts: nothing between the delimiters.
      {"'", "Missing single quote after '' in filter expression"},
      {"'a", "Missing single quote after '' in filter expression"},
      {"x = 'a", "Missing single quote after '' in filter expression"},
      {"[", "Missing right bracket after '' in filter expression"},
  };
  for (const auto& [text, message] : cases) {
    TExpressionParser parser;
    // The parser is driven directly here, so the error code and the closing words of the message
    // have to be set before the first token is read.
    parser.ErrorCode = LDB_INVALIDFILTER;
    parser.ContextText = "filter expression";
    parser.SetText(text);
    const CaughtError error = CatchEngineError([&] {
      while (parser.NextToken() != tkEnd) {
      }
    });
    EXPECT_EQ(error.code, LDB_INVALIDFILTER) << text;
    EXPECT_EQ(error.text, message) << text;
  }
}

// The capture runs from the token current at MarkStart to the end of the token before the current
// one. With AS current, neither AS nor the two blanks before it belong to the text, and the line
// break and blank after Name come out as one blank.
TEST(ExpressionTokenizer, CapturedTextEndsAtThePreviousToken) {
  TExpressionParser parser;
  parser.SetText("UPPER( Name\r\n )  AS X");
  // MarkStart marks the current token, so the first token has to be read before it is called.
  parser.NextToken();
  parser.MarkStart();
  while (!parser.IsKeyword("AS")) parser.NextToken();
  EXPECT_EQ(parser.CapturedText(), "UPPER( Name )");
}

// One row of a grammar table. Dump and error share one string, so a parse that fails where a tree
// was expected shows its message in the test output.
struct ParseCase {
  std::string text;
  // The pf flags open parts of the grammar. The same text can parse or be refused by them alone,
  // as "?" does with and without pfParameters.
  std::uint8_t flags;
  std::string expected;  // dump, or "!" + error text
};

// Parses each text and compares what came out, tree or error, as one string. Nothing is thrown
// past CatchEngineError, so a failing row does not stop the rows after it.
void RunParseTable(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    std::string got;
    const CaughtError error = CatchEngineError([&] {
      // The tree lives inside the lambda, so it has to be dumped before the lambda ends.
      TExpTree tree = ParseText(c.text, c.flags);
      got = Dump(tree);
    });
    // A code of 0 means that nothing was caught. The "!" keeps an error text from ever being taken
    // for a dump.
    if (error.code != 0) got = "!" + error.text;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// The short road for a lone column name gives what the full descent gives:
// the same tree, the parser left on the same token, the same error; where
// an operator follows, it leaves the text to the descent untouched.
TEST(ExpressionGrammar, LoneColumnIsTheDescentsTree) {
  // What a caller can observe after a parse: the dumped tree with its root's texts, the token the
  // parser stands on with the captured text, or the error.
  struct Outcome {
    std::string tree, text, after, error;
    bool operator==(const Outcome&) const = default;
  };
  // Runs one text down either road. After an error, tree and after stay empty and only error is
  // filled, so two failing runs compare by their message alone.
  const auto parse = [](const std::string& text, bool shortRoad, bool& taken) {
    Outcome out;
    taken = false;
    TExpressionParser parser;
    parser.ContextText = "select list";
    parser.SetText(text);
    parser.NextToken();
    // Marked before either road starts, so that the captured text in the outcome shows how far
    // each of them read.
    parser.MarkStart();
    const CaughtError error = CatchEngineError([&] {
      TExpTree tree;
      if (shortRoad) {
        // A null result means that the text is not a lone column. The flags are those of the full
        // parse below, since "o.*" is accepted only with pfAllColumns.
        tree = parser.ParseLoneColumn(pfAggregates | pfAllColumns | pfExtended);
        taken = tree != nullptr;
      }
      // After a refusal the descent starts from wherever the short road left the parser. Had that
      // moved past a token, "a + 1" would give another tree here than in the run without the short
      // road.
      if (!tree) tree = parser.ParseExpression(pfAggregates | pfAllColumns | pfExtended);
      out.tree = Dump(tree) + " [" + tree->Text + "|" + tree->Name + "|" + tree->TableName + "]";
      // The root's Text, Name and TableName are added because they are compared too, not just the
      // canonical dump, which could look the same for different source texts.
      out.after = std::to_string(parser.TokenKind()) + ":" + parser.TokenText() + " <" + parser.CapturedText() + ">";
    });
    if (error.code != 0) out.error = error.text;
    return out;
  };
  // A comma, a semicolon, FROM, AS, an alias or the end may follow a column that the short road
  // takes. An operator, a left parenthesis or a word such as AND, IS or NOT sends the text to the
  // descent, and so does a text that starts with a quoted or bracketed name.
  const std::vector<std::pair<std::string, bool>> cases = {
      // text, whether the short road takes it
      {"CustID", true},
      {"CustID, Amount FROM Orders", true},
      {"CustID FROM Orders", true},
      {"CustID AS c FROM t", true},
      {"CustID c", true},
      {"o.CustID, x", true},
      {"o.*", true},
      {"\"Orders.DAT\".Amount)", false},
      {"o.Amount * 2", false},
      {"a;", true},
      {"CustID\n,\tAmount", true},
      {"a /* note */ FROM t", true},
      {"a(1)", false},
      {"o.", false},
      {"a + 1", false},
      {"a - b", false},
      {"a * 2", false},
      {"a / 2", false},
      {"a || b", false},
      {"a = 1", false},
      {"a <> 1", false},
      {"a > 1", false},
      {"a AND b", false},
      {"a or b", false},
      {"a IS NULL", false},
      {"a not like 'x'", false},
      {"a BETWEEN 1 AND 2", false},
      {"a IN (1)", false},
      // The column read before the operator is the descent's first primary.
      {"o.Amount = c.Amount AND o.Status > 1", false},
      {"o.Amount * c.Rate + 1 FROM t", false},
      {"t.Name NOT LIKE 'x%'", false},
      {"t.a IS NOT NULL", false},
      {"o.x OR", false},
      {"NOT a", false},
      {"Count(*)", false},
      {"NULL", false},
      {"upper(a)", false},
      {"[First Name]", false},
      {"'a'", false},
      {"*", false},
      {"1", false},
  };
  for (const auto& [text, takes] : cases) {
    // The descent run never sets its flag; the variable is there only because the lambda needs
    // somewhere to write.
    bool taken = false, descended = false;
    const Outcome shortRoad = parse(text, true, taken);
    const Outcome descent = parse(text, false, descended);
    EXPECT_EQ(shortRoad.tree, descent.tree) << text;
    EXPECT_EQ(shortRoad.after, descent.after) << text;
    EXPECT_EQ(shortRoad.error, descent.error) << text;
    // The three comparisons above would also hold for a short road that refused every text, as
    // both runs would then be the same descent. This check shows that it is really taken where it
    // should be.
    EXPECT_EQ(taken, takes) << text;
  }
}

// Dumps show the tree's meaning, not the spelling: "a < > b" and "a <> b" agree, "x IS NULL"
// becomes a comparison with NULL, and || dumps as +. In "1 + 2 * 3 - 4 / 2" the product and the
// quotient are built first, then the sum, and the subtraction is the root.
TEST(ExpressionGrammar, ParseTable) {
  // Rows with plain E allow LIKE, BETWEEN, IN and IS NULL but no aggregates, parameters,
  // sub-selects or all-columns symbol. Rows that need one of those, or that test its refusal, name
  // their flags themselves.
  constexpr std::uint8_t E = pfExtended;
  // Some results hang on the tokenizer. In "cust.5" the characters .5 are read as a number, so the
  // error names '.5' and not the separator. Whole numbers widen as needed: 2147483647 is an
  // integer, one more is a large integer, and twenty nines become a float. An IF condition takes
  // LIKE even with flags 0, although a bare LIKE is refused there.
  RunParseTable({
      {"a < > b", E, "(<> col:a col:b)"},
      {"a <> b", E, "(<> col:a col:b)"},
      {"a > = b", E, "(>= col:a col:b)"},
      {"a <= b", E, "(<= col:a col:b)"},
      {"a = b = c", E, "!Unexpected '=' in filter expression"},
      {"NOT a = b", E, "(NOT (= col:a col:b))"},
      {"a NOT LIKE 'x%'", E, "(NOT-LIKE col:a 'x%')"},
      {"a NOT LIKE 'x%'", 0, "!Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression"},
      {"x LIKE 'A%'", 0, "!Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression"},
      {"x IS NULL", E, "(= col:x NULL)"},
      {"x IS NOT NULL", E, "(<> col:x NULL)"},
      {"x IS 5", E, "!Unknown or unexpected symbol '5' found in filter expression"},
      {"x IN (1, 2, 3)", E, "(IN col:x i:1 i:2 i:3)"},
      {"x NOT IN (1)", E, "(NOT-IN col:x i:1)"},
      {"x IN ()", E, "!Unknown or unexpected symbol ')' found in filter expression"},
      {"x IN 1", E, "!Expected left parentheses for IN operator, instead found '1' in filter expression"},
      {"x IN (1 2", E, "!Expected right parentheses after IN operator, instead found '2' in filter expression"},
      {"x IN (SELECT a FROM t)", E, "!Sub-select queries are not allowed in filter expression"},
      {"x BETWEEN 1 AND 3 + 1", E, "(BETWEEN col:x i:1 (+ i:3 i:1))"},
      {"x BETWEEN 1 OR 3", E, "!Expected AND operator in BETWEEN operator, instead found 'OR' in filter expression"},
      {"x NOT BETWEEN 1 OR 3", E, "!Expected AND operator in NOT BETWEEN operator, instead found 'OR' in filter expression"},
      {"x NOT IS NULL", E, "!Unknown or unexpected symbol 'IS' in filter expression"},
      {"a | b", E, "!Second concatenation symbol '|' expected after first concatentation symbol, instead found 'b' in filter expression"},
      {"a || b", E, "(+ col:a col:b)"},
      {"-5", E, "(NEG i:5)"},
      {"- -5", E, "!Unknown or unexpected symbol '-' found in filter expression"},
      {"1 + 2 * 3 - 4 / 2", E, "(- (+ i:1 (* i:2 i:3)) (/ i:4 i:2))"},
      {"a AND b OR c AND NOT d", E, "(OR (AND col:a col:b) (AND col:c (NOT col:d)))"},
      {"", E, "!Unknown or unexpected symbol '' found in filter expression"},
      {"''", E, "''"},
      {"#65", E, "'A'"},
      {"#256", E, "!Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"#0065", E, "'A'"},
      {"#99999999999999999999", E, "!Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"#", E, "!Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"2147483647", E, "i:2147483647"},
      {"2147483648", E, "L:2147483648"},
      {"99999999999999999999", E, "f:1e+20"},
      {"1.2.3", E, "!Constant '1.2.3' is not a valid number  in filter expression"},
      {"2.5", E, "f:2.5"},
      {"Sum(x)", pfAggregates, "(SUM col:x)"},
      {"Sum(x)", E, "!Aggregate functions are not allowed in filter expression"},
      {"SUM x", pfAggregates, "!Left parentheses expected after aggregate function 'SUM', instead found 'x' in filter expression"},
      {"COUNT(*)", pfAggregates, "!* (all columns) symbol is not allowed in filter expression"},
      {"COUNT(*)", pfAggregates | pfAllColumns, "(COUNT col:*)"},
      {"[SUM]", E, "col:SUM"},
      {"cust.Name", E, "col:cust.Name"},
      {"'c:\\data\\cust.dat'.Name", E, "col:cust.Name"},
      {"cust.*", E, "!* (all columns) symbol is not allowed in filter expression"},
      {"cust.*", pfAllColumns, "col:cust.*"},
      {"cust.+", E, "!Symbol or string expression expected after table correlation name separator '.', instead found '+' in filter expression"},
      {"cust.5", E, "!Unexpected '.5' in filter expression"},
      {"MyFunc(1)", E, "!Unknown or unexpected function 'MyFunc' found in filter expression"},
      {"[MyFunc](1)", E, "!Unexpected '(' in filter expression"},
      {"TRIM(BOTH ' ' FROM x)", E, "(TRIM-BOTH ' ' col:x)"},
      {"TRIM(' ' FROM x)", E, "!LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found ' ' in filter expression"},
      {"IF(a > 1, 'x', 'y')", 0, "(IF (> col:a i:1) 'x' 'y')"},
      {"IF(a > 1 THEN 'x' ELSE 'y')", 0, "(IF (> col:a i:1) 'x' 'y')"},
      {"IF(a LIKE 'x' THEN 1 ELSE 2)", 0, "(IF (LIKE col:a 'x') i:1 i:2)"},
      {"IF(a, 1; 2)", 0, "!ELSE keyword or comma expected after second IF function argument, instead found ';' in filter expression"},
      {"LOWER(a = b)", E, "!Right parentheses expected after LOWER function argument, instead found '=' in filter expression"},
      {"LOWER((a = b))", E, "(LOWER (= col:a col:b))"},
      {"CURRENT_DATE(1)", E, "!Right parentheses expected after first CURRENT_DATE function parentheses, instead found '1' in filter expression"},
      {"SUBSTRING(a FROM 2 FOR 3)", E, "(SUBSTRING col:a i:2 i:3)"},
      {"SUBSTRING(a, 2)", E, "!FROM keyword expected after first SUBSTRING function argument, instead found ',' in filter expression"},
      {"REPLACE('a' WITH 'b' IN c)", E, "(REPLACE 'a' 'b' col:c)"},
      {"REPLACE('a' WITH 'b' c)", E, "!IN keyword expected after second REPLACE function argument, instead found 'c' in filter expression"},
      {"POS('a' IN c)", E, "(POS 'a' col:c)"},
      {"OCCURS('a' c)", E, "!IN keyword expected after first OCCURS function argument, instead found 'c' in filter expression"},
      {"CAST(a AS CHAR(10))", E, "(CAST col:a i:10)"},
      {"CAST(a CHAR(10))", E, "!AS keyword expected after first CAST function argument, instead found 'CHAR' in filter expression"},
      {"CAST(a AS CHAR)", E, "!Left parentheses expected after CHAR data type, instead found ')' in filter expression"},
      {"CAST(a AS DECIMAL(10, 2))", E, "(CAST col:a i:10 i:2)"},
      {"CAST(a AS DECIMAL(10 2))", E, "!Comma expected after first DECIMAL argument, instead found '2' in filter expression"},
      {"CAST(a AS WIDGET)", E, "!SQL data type keyword expected, instead found 'WIDGET' in filter expression"},
      {"EXTRACT(WEEK FROM d)", E, "(WEEK col:d)"},
      {"EXTRACT(CENTURY FROM d)", E, "!YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected after EXTRACT keyword, instead found 'CENTURY' in filter expression"},
      {"COALESCE(a, b, 'c')", E, "(COALESCE col:a col:b 'c')"},
      {"COALESCE(a, b", E, "!Expected right parentheses after COALESCE expression arguments, instead found '' in filter expression"},
      {"ROUND(a TO 2)", E, "(ROUND col:a i:2)"},
      {"ROUND(a, 2)", E, "!Right parentheses expected after ROUND function arguments, instead found ',' in filter expression"},
      {"TEXTSEARCH('w' IN Body)", E, "(TEXTSEARCH 'w' col:Body)"},
      {"?", E, "!Parameters are not allowed in filter expression"},
      {"?", pfParameters, "?"},
      {"(a", E, "!Right parentheses expected, instead found '' in filter expression"},
      {"UPPER x", E, "!Left parentheses expected after UPPER keyword, instead found 'x' in filter expression"},
  });
}

// Texts in the shape the search engine builds them: outer parentheses leave no node in the tree, a
// double-quoted text is a string constant, and a trailing blank after the last parenthesis is not
// an error.
TEST(ExpressionGrammar, SearchEngineWhereTexts) {
  // Aggregates are left out of the common flags, so the row with Count adds pfAggregates for
  // itself.
  constexpr std::uint8_t where = pfExtended | pfParameters | pfSubSelects;
  RunParseTable({
      {"(KeywordID IN (12,7,9))", where, "(IN col:KeywordID i:12 i:7 i:9)"},
      {"(OCCURS(\"SUN\" IN UPPER(Description)) > 0)", where, "(> (OCCURS 'SUN' (UPPER col:Description)) i:0)"},
      {"(OCCURS(\"Sun\" IN Description) > 0)", where, "(> (OCCURS 'Sun' col:Description) i:0)"},
      {"(OCCURS(\"SUN\" IN UPPER(Description)) > 0) and (D.KRVFileType=2) ", where,
       "(AND (> (OCCURS 'SUN' (UPPER col:Description)) i:0) (= col:D.KRVFileType i:2))"},
      {"(d1.FileID = D.FileID)", where, "(= col:d1.FileID col:D.FileID)"},
      {"Count(KeywordID)>=3", where | pfAggregates, "(>= (COUNT col:KeywordID) i:3)"},
  });
}

// A node's Text keeps the words as typed, with their case, and joins the parts of a split operator
// by one blank. "NOT  like" with two blanks therefore becomes "NOT like".
TEST(ExpressionGrammar, NodeTextsJoinOperatorWords) {
  TExpTree tree = ParseText("a < > b OR x is not null OR y NOT  like 'z' OR p || q = ''");
  // (((a <> b) OR (x IS NOT NULL)) OR (y NOT LIKE 'z')) OR (p || q = '')
  EXPECT_EQ(tree->Left->Left->Left->Text, "< >");
  EXPECT_EQ(tree->Left->Left->Right->Text, "is not null");
  EXPECT_EQ(tree->Left->Right->Text, "NOT like");
  // The dump shows this node as +, but its Text still holds the operator that was written.
  EXPECT_EQ(tree->Right->Left->Text, "||");
}

// The parser puts the date into the node itself: type and value are there before any type check
// has run. The 40000 days added to the base below already reach into 2009, so a zero or a bare
// base day would fail.
TEST(ExpressionGrammar, CurrentDateWithAndWithoutParenthesesIsToday) {
  TExpTree a = ParseText("CURRENT_DATE");
  TExpTree b = ParseText("CURRENT_DATE()");
  EXPECT_EQ(a->DataType, kFieldDate);
  EXPECT_EQ(a->GetInt32(), b->GetInt32());
  // Day 693594 is 1899-12-30; today is far beyond it.
  EXPECT_GT(a->GetInt32(), 693594 + 40000);
}

// A failing parse leaves half-built operands, argument lists and targets behind. The four texts
// break off in different places, inside parentheses, a function, an IF and a data type, and the
// idle count must be the same after each.
TEST(ExpressionGrammar, ErrorsReturnEveryTokenToThePool) {
  ASSERT_TRUE(ExpTokenPoolExists());
  // Warm the pool so that every token a failing parse takes comes back.
  { TExpTree warm = ParseText("a + b + c + d + e + f + g + h + i + j + k"); }
  // Counted only after the warm tree is gone. Its 11 names and 10 plus signs put 21 tokens into
  // the pool; with an empty pool, a failing parse would create new tokens and raise the count when
  // giving them back.
  const std::size_t idle = PooledExpTokenCount();
  for (const char* text : {"a + (b * c", "x IN (1, 2, SUBSTRING(y FROM 1 FOR))", "IF(a > 1, 2 ELSE", "CAST(a AS CHAR(1 x"}) {
    const CaughtError error = CatchEngineError([&] { ParseText(text); });
    // Without a failure the equal count below would prove nothing about the error path.
    EXPECT_NE(error.code, 0) << text;
    EXPECT_EQ(PooledExpTokenCount(), idle) << text;
  }
}

// The depth limit must answer with an error before the call stack runs out, both for nesting in
// the text and for depth that exists only in the tree.
TEST(ExpressionGrammar, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_EQ(CatchEngineError([&] { ParseText(deep); }).text, "Expression nested too deeply in filter expression");
  // No parentheses here, but each +1 puts the tree so far under a new root, so 5000 of them make a
  // tree 5000 levels deep on its left side.
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  EXPECT_EQ(CatchEngineError([&] { ParseText(chain); }).text, "Expression nested too deeply in filter expression");
  std::string fine = "1";
  for (int i = 0; i < 300; ++i) fine += "+1";
  // 300 additions stay under the limit: 301 constants and 300 operators make 601 nodes.
  EXPECT_EQ(CountTreeNodes(ParseText(fine).get()), 601u);
}

// ParseDataType writes type, subtype and arguments into a token given by the caller. Keywords
// match in any case, as "word" shows, and a missing length is accepted for the types listed
// without one.
TEST(ExpressionGrammar, DataTypesForColumnDefinitions) {
  struct Case {
    std::string text;
    std::uint8_t type, subType;
  };
  // BLOB alone gets subtype 23, but BLOB(10, 1) stays at 0: with arguments the parser only stores
  // them and leaves the subtype to a later step.
  for (const Case& c : std::vector<Case>{{"SMALLINT", 5, 0},    {"word", 12, 0},      {"INT", 6, 0},
                                         {"AUTOINC", 6, 29},    {"MONEY", 7, 21},     {"VARCHAR(20)", 1, 0},
                                         {"VARBINARY(8)", 9, 0}, {"BLOB", 3, 23},     {"BLOB(10, 1)", 3, 0},
                                         {"MEMO", 3, 22},       {"GRAPHIC", 3, 26},   {"TIMESTAMP", 11, 0},
                                         {"BIT", 4, 0},         {"LARGEINT", 18, 0},  {"NUMERIC", 8, 0}}) {
    TExpressionParser parser;
    parser.SetText(c.text);
    // ParseDataType starts at the current token, so the keyword has to be read first.
    parser.NextToken();
    TExpToken target;
    target.Clear();
    EXPECT_TRUE(parser.ParseDataType(target, 0, false)) << c.text;
    EXPECT_EQ(target.DataType, c.type) << c.text;
    EXPECT_EQ(target.SubType, c.subType) << c.text;
    // The closing parenthesis belongs to the type and must have been consumed as well.
    EXPECT_TRUE(parser.IsTokenKind(tkEnd)) << c.text;
    // The target is a local token that no TExpTree owns, so the argument trees hung on it are
    // freed by hand.
    for (TExpToken*& argument : target.Arguments) FreeExpressionTree(argument);
  }
  TExpressionParser parser;
  parser.SetText("NOT_A_TYPE");
  parser.NextToken();
  TExpToken target;
  // With true as the last argument an unknown word is no error but a false result.
  EXPECT_FALSE(parser.ParseDataType(target, 0, true));
  // After that refusal the word is still the current token, so a caller can go on and read it as
  // something else.
  EXPECT_TRUE(parser.IsKeyword("NOT_A_TYPE"));
}

}  // namespace
}  // namespace lumora_test
