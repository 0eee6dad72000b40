
/*
 * Parses one SQL statement by recursive descent into the TDataQuery the parser was built for.
 * ParseStatement resets the query and picks a routine by the first keyword; that routine reads its
 * clauses in a fixed order and leaves expressions to the token parser shared by the statement's
 * queries. UNION branches and the SELECT of an INSERT become further queries, parsed by a nested
 * ParseStatement that carries on at the current token. A clause routine leaves the first token it
 * does not take to its caller, until RequireStatementEnd refuses whatever remains after the
 * outermost query.
 */
#include "engine/sql/sql_parser.h"

#include <charconv>


namespace ldb {

namespace {

// Looks at the root of the tree alone: SUM(a) qualifies, SUM(a) + 1 does not. ParseSelectItem
// finds the second kind with ContainsAggregate.
bool IsAggregateNode(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcFunction && AggregateOfFunction(node->Code) != agNone;
}

// A string constant written where a column name belongs names that column.
void StringConstantToColumn(TExpToken& token) {
  // A parameter or a NULL holds no name to take, so both stay as they are, like every token that
  // is not a string constant.
  if (token.TokenClass != tcConstant || token.IsNull || token.IsParameter || token.DataType != kFieldString) return;
  token.TokenClass = tcColumn;
  token.Name = ShortName(token.ValueText());
  token.FromStringConstant = true;
}

// Words that begin a statement never name an alias, so that a missing ";"
// between two statements is reported where the second one begins.
constexpr TKeyword kStatementStart[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE",
                                        "ALTER",  "DROP",   "START",  "ROLLBACK"};

// Words that end a table reference instead of naming its alias. FULL is
// among them so that a FULL JOIN is refused rather than read as an alias.
constexpr TKeyword kSelectFromEnd[] = {"LEFT",  "RIGHT", "INNER", "JOIN",      "FULL",     "WHERE",
                                       "ORDER", "GROUP", "HAVING", "TOP",      "RANGE",    "WITH",
                                       "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION"};

// These words end a source only when the SELECT feeds an INSERT, because they are then options of
// that INSERT. In a plain SELECT they can still be an alias.
constexpr TKeyword kInsertSelectFromEnd[] = {"NOAUTOINC", "COMMIT"};

// Has to hold the words ParseUpdate accepts after its FROM list; one left out would be swallowed
// as the alias of the last table.
constexpr TKeyword kUpdateFromEnd[] = {"LEFT",      "RIGHT",  "INNER",         "JOIN", "FULL",
                                       "WHERE", "NOAUTOINC", "COMMIT", "NOJOINOPTIMIZE"};

// NOAUTOINC is absent because ParseDelete reads no such option.
constexpr TKeyword kDeleteFromEnd[] = {"LEFT", "RIGHT", "INNER", "JOIN", "FULL", "WHERE", "COMMIT", "NOJOINOPTIMIZE"};

constexpr TKeyword kJoinTableEnd[] = {"ON"};

constexpr TKeyword kUpdateTableEnd[] = {"SET"};

constexpr TKeyword kInsertTableEnd[] = {"VALUES", "SELECT"};

}  // namespace

// The query counts as an INSERT source when another query of the statement already points to it,
// so ParseInsert sets InsertQuery before it lets the SELECT parse.
TSqlParser::TSqlParser(TDataQuery& query) : q_(query), s_(*query.Statement()), p_(query.Statement()->Parser) {
  for (const auto& other : s_.Queries)
    if (other->InsertQuery() == &q_) insertSource_ = true;
}

// ---- Tokens ------------------------------------------------------------------------

bool TSqlParser::IsAny(TWords words) const {
  for (const TKeyword word : words)
    if (p_.IsKeyword(word)) return true;
  return false;
}

bool TSqlParser::IsAnyOf(TWordList words) const {
  for (const TKeyword word : words)
    if (p_.IsKeyword(word)) return true;
  return false;
}

// The message start brings the opening quote, and the token and closing quote are added here:
// "FROM keyword expected, instead found '" at the token WHERE ends in 'WHERE'. Call it before
// Next, while the offending token is still current.
void TSqlParser::Fail(std::string_view messageStart) const {
  RaiseSqlError(std::string(messageStart) + p_.TokenText() + "'");
}

void TSqlParser::ExpectWord(TKeyword word, std::string_view messageStart) {
  Expect(Is(word), messageStart);
  Next();
}

void TSqlParser::ExpectChar(char c, std::string_view messageStart) {
  Expect(IsChar(c), messageStart);
  Next();
}

std::string TSqlParser::ExpectName(std::string_view messageStart) {
  Expect(p_.IsNameToken(), messageStart);
  std::string name = p_.TokenText();
  if (name.size() > kMaxShortName) name.resize(kMaxShortName);  // as ShortName, without a second copy
  Next();
  return name;
}

std::int32_t TSqlParser::ExpectInteger(std::string_view messageStart) {
  Expect(p_.IsTokenKind(tkInteger), messageStart);
  std::int32_t value = 0;
  if (!ReadInteger(value)) Fail(messageStart);
  Next();
  return value;
}

// The current token's digits as a 32-bit integer; false when they overflow.
bool TSqlParser::ReadInteger(std::int32_t& value) const {
  const std::string text = p_.TokenText();
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The second test demands that the whole token was used, so digits followed by something else do
  // not pass as their leading part.
  return error == std::errc() && end == text.data() + text.size();
}

// A column number of ORDER BY or GROUP BY. 0 stands for "a name was
// written" and a 16-bit field cannot hold more, so numbers outside 1 to
// 32767 are refused here, with the message binding gives for numbers past
// the last column.
std::int16_t TSqlParser::ExpectColumnNumber(const char* clause) {
  std::int32_t number = 0;
  // The two checks report differently: 40000 fits 32 bits and is refused below as an invalid
  // column number, while 99999999999 overflows ReadInteger and gets the "expected" message here.
  if (!p_.IsTokenKind(tkInteger) || !ReadInteger(number))
    Fail(std::string("Column name or column number expected in ") + clause + ", instead found '");
  if (number < 1 || number > INT16_MAX)
    RaiseSqlError("Invalid column number '" + p_.TokenText() + "'" + " specified in " + clause);
  Next();
  return static_cast<std::int16_t>(number);
}

std::string TSqlParser::ExpectString(std::string_view messageStart) {
  Expect(p_.IsTokenKind(tkSingleQuoted) || p_.IsTokenKind(tkDoubleQuoted), messageStart);
  std::string text = p_.TokenText();
  Next();
  return text;
}

// Where a clause holds nothing: the text, the list or the statement ends.
bool TSqlParser::AtClauseEnd() const {
  return p_.IsTokenKind(tkEnd) || IsChar(',') || IsChar(')') || IsChar(';');
}

// ---- Clause parsers ------------------------------------------------------------------

TExpTree TSqlParser::ParseClause(const char* context, std::uint8_t flags, TLevel level, const char* emptyMessage,
                                 std::string* captured) {
  TContextScope scope(p_, context);
  // Tested before parsing, so that an absent clause gets the caller's message rather than an
  // expression error about the ',' or ')' standing there.
  if (AtClauseEnd()) RaiseSqlError(emptyMessage);
  p_.MarkStart();
  TExpTree tree;
  // The level sets where the expression stops. Narrower levels leave operators such as '=' unread
  // for the caller, which UPDATE needs for its assignments.
  switch (level) {
    case TLevel::Full:
      // Most items of a select list are plain column names.
      tree = p_.ParseLoneColumn(flags);
      if (!tree) tree = p_.ParseExpression(flags);
      break;
    case TLevel::Additive: tree = p_.ParseAdditive(flags); break;
    case TLevel::Unary: tree = p_.ParseUnary(flags); break;
    case TLevel::Primary: tree = p_.ParsePrimary(flags); break;
  }
  if (!tree) RaiseSqlError(emptyMessage);
  if (captured != nullptr) *captured = ShortName(p_.CapturedText());
  return tree;
}

TExpTree TSqlParser::ParseTableColumn(const char* context, TLevel level, const char* emptyMessage,
                                      std::string* captured) {
  TExpTree column = ParseClause(context, 0, level, emptyMessage, captured);
  StringConstantToColumn(*column);
  return column;
}

// STOP WORDS and the character sets: a string expression evaluated at once.
std::string TSqlParser::EvaluateText(const char* context, const char* emptyMessage) {
  TExpTree tree = ParseClause(context, 0, TLevel::Additive, emptyMessage);
  // ParseClause closed its own scope when it returned, so the context is opened again for the type
  // check and the evaluation.
  TContextScope scope(p_, context);
  TTypeCheckContext check;
  check.ContextText = context;
  check.WrapBooleans = false;
  CheckExpressionTypes(check, *tree, nullptr, false);
  TExpTokenPtr value = EvaluateExpression(*tree, nullptr, nullptr, 0, 0);
  // NULL and a missing result both become empty text, which the caller cannot tell from ''.
  if (!value || value->IsNull) return {};
  if (value->DataType != kFieldString && !(value->DataType == kFieldBlob && value->SubType == kSubtypeMemo))
    RaiseSqlError(std::string("String expression expected in ") + context);
  // The Size of a memo can count its closing zero, as AssignParamToken sets it, so the text is cut
  // at the first zero byte within Size.
  return std::string(value->ValueText(), strnlen(value->ValueText(), static_cast<std::size_t>(value->Size)));
}

// ---- Statement dispatch ----------------------------------------------------------------

void TSqlParser::ParseStatement(bool subQuery, bool branch, TDataQuery* holder) {
  // Comes before the place fields are written, because ParseSelect depends on them: UnionBranch
  // holds back ORDER BY, SubQuery and UnionBranch forbid INTO.
  q_.Reset();
  q_.place_.SubQuery = subQuery;
  q_.place_.UnionBranch = branch;
  q_.place_.UnionHolder = holder;
  if (IsChar('(')) {
    Next();
    Expect(Is("SELECT"), "SELECT keyword expected, instead found '");
    // Makes ParseSelect demand the ')' after the query's own options and before any UNION, so that
    // (SELECT ...) UNION (SELECT ...) parses.
    q_.place_.Parenthesized = true;
    ParseSelect();
  } else if (Is("SELECT")) {
    ParseSelect();
  } else if (branch || subQuery) {
    // A nested query can be nothing but a SELECT. Testing this here keeps the statements below for
    // the outermost level.
    Fail("SELECT keyword expected, instead found '");
  } else if (Is("INSERT")) {
    ParseInsert();
  } else if (Is("UPDATE")) {
    ParseUpdate();
  } else if (Is("DELETE")) {
    ParseDelete();
  } else if (Is("CREATE")) {
    Next();
    if (Is("TABLE")) {
      ParseCreateTable();
    } else if (IsAny({"INDEX", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING", "NOCASE"})) {
      ParseCreateIndex();
    } else {
      Fail("TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword expected, instead found '");
    }
  } else if (Is("ALTER")) {
    Next();
    Expect(Is("TABLE"), "TABLE keyword expected, instead found '");
    ParseAlterTable();
  } else if (Is("DROP")) {
    Next();
    if (Is("TABLE")) ParseDropTable();
    else if (Is("INDEX")) ParseDropIndex();
    else Fail("TABLE or INDEX keyword expected, instead found '");
  } else if (Is("START") || Is("ROLLBACK") || Is("COMMIT")) {
    ParseTransaction();
  } else {
    Fail("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found '");
  }
  // Runs once the clauses are complete. Nested queries are covered too, as each passes through its
  // own ParseStatement.
  CollectFunctionTables();
  // A nested query stops at a token its holder still needs, such as ')' or COMMIT, so only the
  // outermost one insists on the end.
  if (!subQuery && !branch) RequireStatementEnd();
}

void TSqlParser::RequireStatementEnd() const {
  if (IsChar(';')) {
    // Taking the ';' leaves the parser on the first token of the next statement.
    p_.NextToken();
    return;
  }
  if (p_.IsTokenKind(tkEnd)) return;
  RaiseSqlError(std::string("End of ") + StatementKindName(q_.Kind()) + " statement expected, " + "instead found " +
                "'" + p_.TokenText() + "'");
}

// ---- SELECT -------------------------------------------------------------------------------

void TSqlParser::ParseSelect() {
  q_.kind_ = skSelect;
  Next();
  if (Is("ALL")) Next();
  if (Is("DISTINCT")) {
    q_.distinct_ = true;
    Next();
  }
  ParseSelectItems();
  if (Is("INTO")) ParseInto();
  ExpectWord("FROM", "FROM keyword expected, instead found '");
  ParseSourceList(kSelectFromEnd, insertSource_ ? TWordList(kInsertSelectFromEnd) : TWordList(), nullptr);
  if (Is("WHERE")) {
    Next();
    q_.where_ =
        ParseClause("WHERE clause", pfExtended | pfParameters | pfSubSelects, TLevel::Full, "WHERE clause is empty");
  }
  if (Is("GROUP")) ParseGroupBy();
  if (Is("HAVING")) {
    Next();
    q_.hasHaving_ = q_.havingGiven_ = true;
    // Unlike WHERE, HAVING asks for aggregates but not for parameters or sub-selects.
    q_.having_ = ParseClause("HAVING clause", pfAggregates, TLevel::Full, "HAVING clause is empty");
  }
  // A branch leaves ORDER BY unread. In A UNION B UNION C ORDER BY 1 the calls for C and B return
  // first, and A, which is no branch, takes the clause further down.
  if (!q_.UnionBranch() && Is("ORDER")) ParseOrderBy();
  ParseSelectOptions();
  if (q_.Parenthesized()) ExpectChar(')', "Right parentheses expected after SELECT statement, instead found '");
  if (Is("UNION")) ParseUnion();
  if (!q_.UnionBranch() && q_.HasUnion()) {
    // ORDER BY and TOP after the last branch apply to the united result.
    if (Is("ORDER")) ParseOrderBy();
    if (Is("TOP")) ParseTop();
  }
}

void TSqlParser::ParseSelectItems() {
  for (;;) {
    ParseSelectItem();
    if (!IsChar(',')) break;
    Next();
  }
  // A list of several items does not count, even when one of them is "*".
  q_.selectStar_ = q_.columns_.size() == 1 && q_.columns_.front()->ColumnName() == "*";
}

void TSqlParser::ParseSelectItem() {
  // FROM and INTO where an item should begin: the item is missing, not a
  // column of that name (which would have to be quoted).
  if (Is("FROM") || Is("INTO")) RaiseSqlError("Source column expression is empty");
  TResultField& field = Append(q_.columns_, q_);
  field.Expression = ParseClause("source column expression", pfAggregates | pfAllColumns | pfExtended, TLevel::Full,
                                 "Source column expression is empty", &field.ExpressionText);
  TExpToken& tree = *field.Expression;
  // Sorts the item by its tree: price is a plain column, SUM(qty) an aggregate over a column,
  // SUM(qty * 2) a computed aggregate and qty * 2 a computed value. SUM(qty) + 1 is refused.
  if (tree.TokenClass == tcColumn) {
    field.SetColumnName(tree.Name);
    field.TableName = ShortName(tree.TableName);
  } else if (IsAggregateNode(&tree)) {
    field.Aggregate = AggregateOfFunction(tree.Code);
    if (field.Aggregate == agAvg) q_.hasAverage_ = true;
    TExpToken* argument = tree.GetArgument(0);
    if (ContainsAggregate(argument)) RaiseSqlError("Aggregate functions cannot be nested");
    if (argument != nullptr && argument->TokenClass == tcColumn) {
      field.SetColumnName(argument->Name);
      field.TableName = ShortName(argument->TableName);
      // The item keeps the column it reads but not that column's name: SUM(qty) has an empty Name
      // unless one is written after it.
      field.Name.clear();
      field.CountStar = field.Aggregate == agCount && argument->Name == "*";
    } else {
      field.Computed = true;
      q_.hasComputedColumns_ = true;
    }
  } else if (ContainsAggregate(&tree)) {
    RaiseSqlError("Aggregate functions cannot be used within expressions");
  } else {
    field.Computed = true;
    q_.hasComputedColumns_ = true;
  }
  // The result column's own name: AS name, or a name written after the item.
  bool named = false;
  if (Is("AS")) {
    Next();
    field.Name = ExpectName("Symbol or string expected after AS keyword, instead found '");
    named = true;
  } else if (p_.IsNameToken() && !Is("INTO") && !Is("FROM")) {
    // Without AS, the words INTO and FROM begin the next clause and are no name; after AS,
    // ExpectName takes any name token.
    field.Name = ShortName(p_.TokenText());
    Next();
    named = true;
  }
  if (!named) return;
  field.NameDefaulted = false;
  // A dot shows that the first name was a table's, and the second replaces it: price AS o.cost
  // gives the name cost.
  if (IsChar('.')) {
    Next();
    field.Name = ExpectName("Symbol or string expected after table correlation name, instead found '");
  }
}

void TSqlParser::ParseInto() {
  if (q_.SubQuery() || q_.UnionBranch()) RaiseSqlError("The INTO clause can only be used with the master query");
  Next();
  q_.live_ = false;
  if (Is("MEMORY")) {
    Next();
    q_.inMemory_ = true;
    // The name after MEMORY is optional. INTO MEMORY FROM t leaves tableName_ empty, and then no
    // table reference is added.
    if (p_.IsNameToken() && !Is("FROM")) {
      q_.tableName_ = ShortName(p_.TokenText());
      Next();
    }
    if (!q_.TableName().empty()) s_.AddTableReference("INTO", q_.TableName(), true);
    return;
  }
  std::string text = ExpectName("Result table name expected in INTO clause, instead found '");
  if (IsChar('\\')) {
    Next();
    text += "\\" + ExpectName("Result table name expected in INTO clause, instead found '");
  }
  q_.tableName_ = ShortName(text);
  s_.AddTableReference("INTO", q_.TableName(), false);
}

void TSqlParser::ParseGroupBy() {
  Next();
  ExpectWord("BY", "BY keyword expected after GROUP keyword, instead found '");
  q_.grouped_ = true;
  for (;;) {
    TGroupByField& item = Append(q_.groupBy_, q_);
    if (p_.IsTokenKind(tkInteger)) {
      item.ColumnNumber = ExpectColumnNumber("GROUP BY clause");
    } else {
      item.ColumnName = ExpectName("Column name or column number expected in GROUP BY clause, instead found '");
      // A dot shows that the name just read was the table: for GROUP BY o.city, o is first stored
      // as the column, then moved to TableName before city is read.
      if (IsChar('.')) {
        Next();
        item.TableName = item.ColumnName;
        item.ColumnName = ExpectName("Column name or column number expected in GROUP BY clause, instead found '");
      }
    }
    if (!IsChar(',')) break;
    Next();
  }
}

void TSqlParser::ParseOrderBy() {
  Next();
  ExpectWord("BY", "BY keyword expected after ORDER keyword, instead found '");
  q_.hasOrderBy_ = true;
  q_.orderBy_.clear();
  for (;;) {
    TOrderByField& item = Append(q_.orderBy_, q_);
    if (p_.IsTokenKind(tkInteger)) {
      item.ColumnNumber = ExpectColumnNumber("ORDER BY clause");
    } else {
      item.ColumnName = ExpectName("Column name or column number expected in ORDER BY clause, instead found '");
      if (IsChar('.')) {
        Next();
        item.TableName = item.ColumnName;
        item.ColumnName = ExpectName("Column name or column number expected in ORDER BY clause, instead found '");
      }
    }
    if (IsAny({"ASC", "ASCENDING"})) {
      Next();
    } else if (IsAny({"DESC", "DESCENDING"})) {
      item.Descending = true;
      Next();
    }
    if (!IsChar(',')) break;
    Next();
  }
  // One NOCASE serves the whole list and follows its last item. In ORDER BY a NOCASE, b the clause
  // ends here and ", b" stays unread.
  if (Is("NOCASE")) {
    q_.orderByNoCase_ = true;
    Next();
  }
}

void TSqlParser::ParseTop() {
  Next();
  q_.options_.Top = ExpectInteger("Integer value expected after TOP keyword, instead found '");
}

void TSqlParser::ParseSelectOptions() {
  // Options are read in this order alone. In a query without UNION, NOJOINOPTIMIZE TOP 5 leaves
  // the TOP unread, and the statement-end check refuses it.
  if (Is("TOP")) ParseTop();
  if (Is("WITH")) {
    Next();
    ExpectWord("LOCKS", "LOCKS keyword expected after WITH keyword, instead found '");
    q_.options_.WithLocks = true;
  }
  if (Is("LANGUAGE")) ParseLanguage();
  if (Is("ENCRYPTED")) ParseEncryption();
  if (Is("NOJOINOPTIMIZE")) {
    q_.options_.NoJoinOptimize = true;
    Next();
  }
}

// ENCRYPTED WITH 'password': an empty password makes the table unencrypted.
void TSqlParser::ParseEncryption() {
  Next();
  ExpectWord("WITH", "WITH keyword expected after ENCRYPTED keyword, instead found '");
  q_.definition_.Password = ShortName(ExpectString("Password string expected after WITH keyword, instead found '"));
  q_.definition_.EncryptedGiven = true;
  q_.definition_.Encrypted = !q_.definition_.Password.empty();
}

void TSqlParser::ParseLanguage() {
  Next();
  const std::string language = p_.IsNameToken() ? p_.TokenText() : std::string();
  // The token test comes first, so the empty text of a token that is no name is never looked up.
  // The message quotes the current token, so Next has to wait until the check has passed.
  if (!p_.IsNameToken() || !IsValidLanguageName(language))
    RaiseSqlError("Invalid language constant '" + p_.TokenText() + "'" + " specified after LANGUAGE keyword");
  q_.options_.LanguageId = LanguageNameToId(language);
  q_.options_.LanguageGiven = true;
  Next();
  if (!Is("SORT")) return;
  Next();
  const std::string sort = p_.IsNameToken() ? p_.TokenText() : std::string();
  // Judged against the language id stored just above, so the language must be settled before its
  // sort.
  if (!p_.IsNameToken() || !IsValidSortName(q_.LanguageId(), sort))
    RaiseSqlError("Invalid sort constant '" + p_.TokenText() + "'" + " specified after SORT keyword");
  q_.options_.SortId = static_cast<std::int16_t>(SortNameToId(q_.LanguageId(), sort));
  q_.options_.SortGiven = true;
  Next();
}

void TSqlParser::ParseUnion() {
  // An ORDER BY read before UNION would sort this query alone; one for the united result has to
  // follow the last branch.
  if (q_.HasOrderBy()) RaiseSqlError("You cannot use an ORDER BY clause within a UNIONed query");
  Next();
  q_.place_.HasUnion = true;
  q_.live_ = true;
  q_.place_.UnionAll = Is("ALL");
  if (q_.UnionAll()) Next();
  TDataQuery& branch = s_.NewQuery();
  branch.live_ = true;
  // Queries are chained one by one: each points to the next, and a branch's holder is the query
  // directly before it. A third SELECT is therefore parsed by the second one's ParseUnion.
  q_.place_.NextUnion = &branch;
  branch.ParseStatement(q_.SubQuery(), true, &q_);
}

// ---- Tables ---------------------------------------------------------------------------------

TSqlParser::TTableText TSqlParser::ParseTableText(std::string_view missingMessage,
                                                  std::string_view afterMemoryMessage) {
  TTableText table;
  if (Is("MEMORY")) {
    table.InMemory = true;
    Next();
    table.Text = ExpectName(afterMemoryMessage);
  } else {
    table.Text = ExpectName(missingMessage);
  }
  if (IsChar('\\')) {
    Next();
    table.Text += "\\" + ExpectName(missingMessage);
    // Two parts of full length together exceed the limit each met alone, so the joined text is cut
    // again.
    table.Text = ShortName(table.Text);
  }
  return table;
}

TSourceTable& TSqlParser::AddSource(const TTableText& table, const char* clause) {
  TSourceTable& source = Append(q_.sources_, q_);
  source.InMemory = table.InMemory;
  // Taken after the append, so the first table gets number 1.
  source.Number = static_cast<std::int16_t>(q_.sources_.size());
  source.ResolveTableName(table.Text);
  // The source resolved the text as the reference would: once serves both.
  if (!source.TableName.empty())
    s_.AddResolvedTableReference(clause, table.Text, table.InMemory, source.DatabaseName, source.TableName);
  else
    s_.AddTableReference(clause, table.Text, table.InMemory);
  return source;
}

void TSqlParser::ParseAlias(TSourceTable& table, TWordList endWords, TWordList moreEndWords) {
  // After AS any name token is taken, even one from the end lists. Without AS those words and the
  // statement starts are left for the caller.
  if (Is("AS")) {
    Next();
    table.Alias = ExpectName("Symbol or string expected after AS keyword, instead found '");
  } else if (p_.IsNameToken() && !IsAnyOf(endWords) && !IsAnyOf(moreEndWords) && !IsAnyOf(kStatementStart)) {
    table.Alias = ShortName(p_.TokenText());
    Next();
  }
  // This default makes a table listed twice without aliases clash: FROM t, T ends in the duplicate
  // error.
  if (table.Alias.empty()) table.Alias = table.TableName;
}

void TSqlParser::CheckDuplicateAlias(const TSourceTable& table) const {
  for (const auto& other : q_.sources_)
    if (other.get() != &table && SameTextIgnoringCase(other->Alias, table.Alias))
      RaiseSqlError("Duplicate table correlation name '" + table.Alias + "'" + " found in source tables");
}

// FROM sources with their JOIN clauses. For UPDATE the first source must be
// the updated table itself, which is not added again.
void TSqlParser::ParseSourceList(TWordList endWords, TWordList moreEndWords, const TSourceTable* updateTarget) {
  // Counts parentheses opened ahead of tables; ParseJoins closes them after an ON condition. FROM
  // (a JOIN b ON a.id = b.id) balances, whereas FROM (a) has no join to close it and ends in the
  // mismatch error.
  int openParentheses = 0;
  bool first = true;
  for (;;) {
    while (IsChar('(')) {
      ++openParentheses;
      Next();
    }
    const TTableText text = ParseTableText("Table name expected after FROM keyword, instead found '",
                                           "Table name expected after FROM keyword, instead found '");
    if (first && updateTarget != nullptr) {
      // The probe resolves name and alias as a real source would but is not put into sources_, so
      // the updated table appears there once.
      TSourceTable probe(q_);
      probe.InMemory = text.InMemory;
      probe.ResolveTableName(text.Text);
      ParseAlias(probe, endWords, moreEndWords);
      // After UPDATE orders o, FROM orders o matches but FROM orders does not, since its alias
      // defaults to the table name. MEMORY written only after FROM is refused; written only after
      // UPDATE it is accepted.
      if (!SameTextIgnoringCase(probe.TableName, updateTarget->TableName) ||
          !SameTextIgnoringCase(probe.Alias, updateTarget->Alias) || (probe.InMemory && !updateTarget->InMemory))
        RaiseSqlError(
            "The first source table specified in FROM clause must match the table being updated in the UPDATE "
            "statement");
    } else {
      TSourceTable& source = AddSource(text, "FROM");
      ParseAlias(source, endWords, moreEndWords);
      CheckDuplicateAlias(source);
    }
    first = false;
    ParseJoins(openParentheses);
    if (Is("FULL")) RaiseSqlError("Full outer joins are currently not supported in SQL SELECT statements");
    if (!IsChar(',')) break;
    // A comma combines tables without a condition, so it sets hasJoins_ just as ParseJoins does.
    q_.hasJoins_ = true;
    Next();
  }
  if (openParentheses > 0) RaiseSqlError("Mismatched join parentheses");
}

void TSqlParser::ParseJoins(int& openParentheses) {
  while (IsAny({"JOIN", "INNER", "LEFT", "RIGHT"})) {
    std::uint8_t type = jtInner;
    if (Is("INNER")) {
      Next();
      Expect(Is("JOIN"), "JOIN keyword expected after INNER keyword, instead found '");
    } else if (Is("LEFT") || Is("RIGHT")) {
      const bool left = Is("LEFT");
      type = left ? jtLeftOuter : jtRightOuter;
      Next();
      if (Is("OUTER")) Next();
      Expect(Is("JOIN"), left ? "JOIN keyword expected after LEFT or OUTER keyword, instead found '"
                              : "JOIN keyword expected after RIGHT or OUTER keyword, instead found '");
    }
    Next();
    const TTableText text = ParseTableText("Table name expected after JOIN keyword, instead found '",
                                           "Table name expected after JOIN keyword, instead found '");
    TSourceTable& table = AddSource(text, "JOIN");
    ParseAlias(table, kJoinTableEnd);
    CheckDuplicateAlias(table);
    ExpectWord("ON", "ON keyword expected in JOIN clause, instead found '");
    TJoinExpression& join = Append(q_.joinExpressions_, q_);
    join.JoinType = type;
    // The pointer stays good while more sources are added, because sources_ holds pointers to the
    // tables and not the tables themselves.
    join.Table = &table;
    join.Condition = ParseClause("JOIN clause", pfExtended | pfParameters, TLevel::Full, "JOIN clause is empty");
    q_.hasJoins_ = true;
    // Closes no more than the FROM list opened; a further ')' belongs to an enclosing query and
    // stays unread.
    while (openParentheses > 0 && IsChar(')')) {
      --openParentheses;
      Next();
    }
  }
}

// The table of a definition statement: MEMORY, a name and an optional second
// name after "\"; kept as written in TableName.
void TSqlParser::ParseDefinitionTable(std::string_view missingMessage, const char* clause) {
  const TTableText text = ParseTableText(missingMessage, missingMessage);
  q_.inMemory_ = text.InMemory;
  q_.tableName_ = text.Text;
  s_.AddTableReference(clause, text.Text, text.InMemory);
}

// ---- INSERT, UPDATE, DELETE -----------------------------------------------------------------

void TSqlParser::ParseInsert() {
  q_.kind_ = skInsert;
  q_.live_ = true;
  Next();
  ExpectWord("INTO", "INTO keyword expected, instead found '");
  const TTableText text = ParseTableText("Table name expected after INTO keyword, instead found '",
                                         "Table name expected after INTO clause, instead found '");
  TSourceTable& target = AddSource(text, "INSERT");
  ParseAlias(target, kInsertTableEnd);
  bool selectInParentheses = false;
  if (IsChar('(')) {
    Next();
    // SELECT right after the parenthesis means that it wraps the source query and no column list
    // was given; anything else opens the list.
    if (Is("SELECT")) {
      selectInParentheses = true;
    } else {
      for (;;) {
        TUpdateField& field = Append(q_.updateFields_, q_);
        field.Column = ParseTableColumn("table column", TLevel::Full, "Table column name is empty", &field.ColumnText);
        field.ColumnName = ShortName(field.Column->Name);
        field.TableName = ShortName(field.Column->TableName);
        if (!IsChar(',')) break;
        Next();
      }
      ExpectChar(')', "Right parentheses expected after list of table columns, instead found '");
    }
  }
  // Without a column list a single entry named "*" stands in its place, so updateFields_ is not
  // empty after an INSERT. Its Column tree stays unset, unlike that of a listed column.
  if (q_.updateFields_.empty()) {
    TUpdateField& all = Append(q_.updateFields_, q_);
    all.ColumnName = "*";
    all.ColumnText = "*";
  }
  if (!selectInParentheses && Is("VALUES")) {
    Next();
    ExpectChar('(', "Left parentheses expected after VALUES keyword, instead found '");
    for (;;) {
      TUpdateValue& value = Append(q_.updateValues_, q_);
      value.Value = ParseClause("value expression", pfParameters, TLevel::Full, "Value expression is empty",
                                &value.ValueText);
      if (!IsChar(',')) break;
      Next();
    }
    ExpectChar(')', "Right parentheses expected after list of values, instead found '");
  } else if (selectInParentheses || Is("SELECT")) {
    q_.place_.InsertSelect = true;
    TDataQuery& select = s_.NewQuery();
    select.live_ = true;
    q_.place_.InsertQuery = &select;
    // Parsed as a sub-query, so INTO is refused and no statement end is demanded; the INSERT
    // carries on at its own ')' or options.
    select.ParseStatement(true, false, nullptr);
    // The parenthesised form closes its parenthesis after the SELECT.
    if (selectInParentheses) ExpectChar(')', "Right parentheses expected after SELECT statement, instead found '");
  } else {
    Fail("VALUES or SELECT  keyword expected, instead found '");
  }
  if (Is("NOAUTOINC")) {
    q_.options_.NoAutoInc = true;
    Next();
  }
  if (Is("COMMIT")) ParseCommitOptions();
}

void TSqlParser::ParseUpdate() {
  q_.kind_ = skUpdate;
  q_.live_ = true;
  Next();
  const TTableText text =
      ParseTableText("Table name expected, instead found '", "Table name expected, instead found '");
  TSourceTable& target = AddSource(text, "UPDATE");
  ParseAlias(target, kUpdateTableEnd);
  ExpectWord("SET", "SET keyword expected, instead found '");
  for (;;) {
    TUpdateField& field = Append(q_.updateFields_, q_);
    // Stops after the column itself. A full expression would read a = 5 as a comparison and leave
    // no '=' for the check below.
    field.Column = ParseTableColumn("table column", TLevel::Primary, "Table column name is empty", &field.ColumnText);
    field.ColumnName = ShortName(field.Column->Name);
    field.TableName = ShortName(field.Column->TableName);
    ExpectChar('=', "Assignment (=) operator expected after column name, instead found '");
    // One value follows each column, so the two lists pair up by position.
    TUpdateValue& value = Append(q_.updateValues_, q_);
    value.Value = ParseClause("value expression", pfParameters, TLevel::Full, "Value expression is empty",
                              &value.ValueText);
    if (!IsChar(',')) break;
    Next();
  }
  if (Is("FROM")) {
    Next();
    ParseSourceList(kUpdateFromEnd, {}, &target);
  }
  if (Is("WHERE")) {
    Next();
    q_.where_ =
        ParseClause("WHERE clause", pfExtended | pfParameters | pfSubSelects, TLevel::Full, "WHERE clause is empty");
  }
  if (Is("NOAUTOINC")) {
    q_.options_.NoAutoInc = true;
    Next();
  }
  if (Is("COMMIT")) ParseCommitOptions();
  if (Is("NOJOINOPTIMIZE")) {
    q_.options_.NoJoinOptimize = true;
    Next();
  }
}

void TSqlParser::ParseDelete() {
  q_.kind_ = skDelete;
  q_.live_ = true;
  Next();
  ExpectWord("FROM", "FROM keyword expected, instead found '");
  // With no update target, each listed table, the first included, is added as a source.
  ParseSourceList(kDeleteFromEnd, {}, nullptr);
  if (Is("WHERE")) {
    Next();
    q_.where_ =
        ParseClause("WHERE clause", pfExtended | pfParameters | pfSubSelects, TLevel::Full, "WHERE clause is empty");
  }
  if (Is("COMMIT")) ParseCommitOptions();
  if (Is("NOJOINOPTIMIZE")) {
    q_.options_.NoJoinOptimize = true;
    Next();
  }
}

void TSqlParser::ParseCommitOptions() {
  Next();
  // At least one is required, and INTERVAL comes first: COMMIT INTERVAL 500 FLUSH sets both,
  // whereas COMMIT FLUSH INTERVAL 500 leaves INTERVAL unread.
  Expect(Is("INTERVAL") || Is("FLUSH"), "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '");
  if (Is("INTERVAL")) {
    Next();
    q_.options_.CommitInterval = ExpectInteger("Integer value expected after INTERVAL keyword, instead found '");
    q_.options_.CommitIntervalGiven = true;
  }
  if (Is("FLUSH")) {
    q_.options_.CommitFlush = true;
    Next();
  }
}

// ---- Transactions ---------------------------------------------------------------------------------

void TSqlParser::ParseTransaction() {
  if (Is("START")) {
    q_.kind_ = skStartTransaction;
    Next();
    ExpectWord("TRANSACTION", "TRANSACTION keyword expected, instead found '");
    return;
  }
  q_.kind_ = Is("ROLLBACK") ? skRollback : skCommit;
  Next();
  if (Is("WORK")) Next();
  // Goes with COMMIT alone; ROLLBACK FLUSH leaves the word for the end check, which refuses it.
  if (q_.Kind() == skCommit && Is("FLUSH")) {
    q_.options_.CommitFlush = true;
    Next();
  }
}

// ---- LASTAUTOINC and IDENT_CURRENT ------------------------------------------------------------------

namespace {

void CollectFunctionTableTexts(const TExpToken* node, std::vector<std::string>& texts, int depth) {
  // Bounds the recursion; calls nested deeper than kMaxExpressionDepth add no table and raise no
  // error.
  if (node == nullptr || depth > kMaxExpressionDepth) return;
  if (node->TokenClass == tcFunction && (node->Code == fnLastAutoInc || node->Code == fnIdentCurrent)) {
    const TExpToken* argument = node->GetArgument(0);
    if (argument != nullptr) {
      // LASTAUTOINC('orders') and LASTAUTOINC(orders) both give orders, and a column qualified as
      // db.orders gives db\orders. A NULL constant or a computed argument names no table here and
      // adds nothing.
      if (argument->TokenClass == tcConstant && argument->DataType == kFieldString && !argument->IsNull)
        texts.emplace_back(argument->ValueText());
      else if (argument->TokenClass == tcColumn)
        texts.push_back(argument->TableName.empty() ? argument->Name : argument->TableName + "\\" + argument->Name);
    }
  }
  CollectFunctionTableTexts(node->Left, texts, depth + 1);
  CollectFunctionTableTexts(node->Right, texts, depth + 1);
  for (const TExpToken* argument : node->Arguments) CollectFunctionTableTexts(argument, texts, depth + 1);
}

}  // namespace

// The tables named by LASTAUTOINC() and IDENT_CURRENT() join the statement's
// table references, so the location check sees them before anything opens.
void TSqlParser::CollectFunctionTables() {
  std::vector<std::string> texts;
  for (const auto& column : q_.columns_) CollectFunctionTableTexts(column->Expression.get(), texts, 0);
  for (const auto& value : q_.updateValues_) CollectFunctionTableTexts(value->Value.get(), texts, 0);
  for (const auto& join : q_.joinExpressions_) CollectFunctionTableTexts(join->Condition.get(), texts, 0);
  CollectFunctionTableTexts(q_.where_.get(), texts, 0);
  CollectFunctionTableTexts(q_.having_.get(), texts, 0);
  // Tables of IDENT_CURRENT carry the LASTAUTOINC label as well, and none is marked as in memory.
  for (const std::string& text : texts) s_.AddTableReference("LASTAUTOINC", ShortName(text), false);
}

}  // namespace ldb
