// CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP TABLE and DROP INDEX.
#include "engine/sql/sql_parser.h"

namespace ldb {

namespace {

// Words that end the column list of CREATE TABLE where a definition would
// begin: the start of a primary key, or of a table option.
constexpr TKeyword kPrimaryKeyStart[] = {"CONSTRAINT", "PRIMARY", "UNIQUE", "ASC", "ASCENDING", "DESC",
                                         "DESCENDING", "NOCASE"};
// Unquoted, these words end the column list even where a column name was meant: "(User INTEGER)"
// stops the loop in ParseCreateTable, and ParseTableOptions then fails because INTEGER is neither
// MAJOR nor MINOR. A column with such a name has to be quoted. Each word here needs its clause in
// ParseTableOptions.
constexpr TKeyword kTableOptionStart[] = {"TEXT", "DESCRIPTION", "BLOB", "LANGUAGE", "ENCRYPTED", "USER", "LAST"};
// After a REDEFINE's name and type: the words that do not begin a new name.
constexpr TKeyword kColumnAttributeStart[] = {"AT",  "DESCRIPTION", "NOT",     "DEFAULT", "MIN",
                                              "MINIMUM", "MAX",     "MAXIMUM", "CHARCASE"};
// DESCRIPTION is missing because kColumnAttributeStart holds it and ParseRedefineNames tests both
// lists. NOBACKUP is here because ParseTableOptions accepts it for ALTER TABLE.
constexpr TKeyword kAlterOptionStart[] = {"TEXT", "BLOB", "LANGUAGE", "ENCRYPTED", "USER", "LAST", "NOBACKUP"};

}  // namespace

// Without IF nothing is read and the flag stays as it was. Once an unquoted IF is seen, both
// following words are required, so a table named IF has to be quoted.
void TSqlParser::ParseIfNotExists() {
  if (!Is("IF")) return;
  Next();
  ExpectWord("NOT", "NOT keyword expected after IF keyword, instead found '");
  ExpectWord("EXISTS", "EXISTS keyword expected after NOT keyword, instead found '");
  q_.definition_.IfNotExists = true;
}

void TSqlParser::ParseIfExists() {
  if (!Is("IF")) return;
  Next();
  ExpectWord("EXISTS", "EXISTS keyword expected after IF keyword, instead found '");
  q_.definition_.IfExists = true;
}

// ---- CREATE TABLE ----------------------------------------------------------------

void TSqlParser::ParseCreateTable() {
  // The caller leaves the current token on TABLE, which the Next below skips.
  q_.kind_ = skCreateTable;
  Next();
  ParseIfNotExists();
  ParseDefinitionTable("Table name expected after CREATE TABLE keywords, instead found '", "CREATE TABLE");
  ExpectChar('(', "Left parentheses expected before list of table columns, instead found '");
  // The list can end in two ways: at a definition that no comma follows, or at a word that starts
  // a primary key or table option. So the comma before PRIMARY KEY or a table option may be left
  // out.
  while (!IsChar(')') && !IsAnyOf(kPrimaryKeyStart) && !IsAnyOf(kTableOptionStart)) {
    // The field joins the query's list before it is parsed, so an error part way leaves it owned
    // by the query. The reference stays valid when the list grows, because the list holds
    // pointers.
    TCreateField& field = Append(q_.definition_.CreateFields, q_);
    ParseColumnDefinition(field, true);
    ParseColumnAttributes(field, false);
    // The field is already in the list, so the size is its number counted from 1: the first column
    // gets 1. It comes last because name, type and attributes must be filled in first.
    field.FillDescriptor(static_cast<std::int16_t>(q_.definition_.CreateFields.size()));
    if (!IsChar(',')) break;
    Next();
  }
  if (IsAnyOf(kPrimaryKeyStart)) ParsePrimaryKey(true);
  // The table options stand inside the parentheses, after the columns and the primary key, so the
  // closing one is checked only afterwards.
  ParseTableOptions(false);
  ExpectChar(')', "Right parentheses expected after CREATE TABLE statement, instead found '");
}

// A column name and its data type, read by the expression parser into the
// definition token.
void TSqlParser::ParseColumnDefinition(TCreateField& field, bool typeRequired) {
  // Marks where the definition's text begins. ParseRedefineNames takes the captured text again
  // without a new mark, so for a renamed column the text runs from the old name through the new
  // name and its type.
  p_.MarkStart();
  field.Definition = ParseTableColumn("table column", TLevel::Primary, "Table column name is empty", nullptr);
  field.Name = ShortName(field.Definition->Name);
  {
    TContextScope scope(p_, "table column");
    // The last argument makes the type optional, as REDEFINE needs; CREATE TABLE and ADD pass
    // typeRequired as true. TypeGiven keeps whether a type was read.
    field.TypeGiven = p_.ParseDataType(*field.Definition, 0, !typeRequired);
  }
  field.DefinitionText = ShortName(p_.CapturedText());
}

// Reads one literal, not an expression, and returns it as text; MIN and MAX use it too. A sign
// must be followed by a number: "- 5" gives "-5", while "+ 5" gives "5" because the plus is
// dropped. NULL is not accepted.
std::string TSqlParser::ParseDefaultValue(std::string_view missingMessage) {
  if (IsAny({"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "TRUE", "FALSE"}) ||
      p_.IsTokenKind(tkSingleQuoted) || p_.IsTokenKind(tkDoubleQuoted) || p_.IsTokenKind(tkInteger) ||
      p_.IsTokenKind(tkFloat)) {
    // The text is copied before Next, which moves the parser on to another token.
    std::string text = p_.TokenText();
    Next();
    return ShortName(text);
  }
  if (IsChar('-') || IsChar('+')) {
    const std::string sign = p_.TokenText();
    Next();
    Expect(p_.IsTokenKind(tkInteger) || p_.IsTokenKind(tkFloat), missingMessage);
    std::string text = sign == "-" ? "-" + p_.TokenText() : p_.TokenText();
    Next();
    return ShortName(text);
  }
  Fail(missingMessage);
}

// Every attribute is optional, but they are tested once and in this order. In CREATE TABLE, "MAX
// 10 MIN 1" reads MAX, leaves MIN unread and then fails at the check for the right parenthesis. A
// new attribute word must also go into kColumnAttributeStart, or REDEFINE would take it for a new
// column name.
void TSqlParser::ParseColumnAttributes(TCreateField& field, bool allowPosition) {
  if (allowPosition && Is("AT")) {
    Next();
    // Kept for the error message, since ExpectInteger moves past the number.
    const std::string text = p_.TokenText();
    const std::int32_t position = ExpectInteger("Integer value expected after AT keyword, instead found '");
    // The range is checked on the 32-bit value before the cast to 16 bits, so 40000 raises an
    // error and does not wrap to a negative position.
    if (position < 1 || position > INT16_MAX) RaiseSqlError("Invalid column position '" + text + "'" + " after AT keyword");
    field.Position = static_cast<std::int16_t>(position);
  }
  if (Is("DESCRIPTION")) {
    Next();
    field.Description = ShortName(ExpectString("Description string expected after DESCRIPTION keyword, instead found '"));
    field.DescriptionGiven = true;
  }
  if (Is("NOT")) {
    Next();
    ExpectWord("NULL", "NULL keyword expected after NOT keyword, instead found '");
    field.Required = field.RequiredGiven = true;
  }
  if (Is("DEFAULT")) {
    Next();
    field.DefaultValue = ParseDefaultValue("Default expression expected after DEFAULT keyword, instead found '");
    field.DefaultGiven = true;
  }
  if (Is("MIN") || Is("MINIMUM")) {
    Next();
    field.MinValue = ParseDefaultValue("Minimum expression expected after MIN or MINIMUM keyword, instead found '");
    field.MinGiven = true;
  }
  if (Is("MAX") || Is("MAXIMUM")) {
    Next();
    field.MaxValue = ParseDefaultValue("Maximum expression expected after MAX or MAXIMUM keyword, instead found '");
    field.MaxGiven = true;
  }
  if (Is("CHARCASE")) {
    Next();
    if (Is("NOCHANGE")) field.CharCase = 0;
    else if (Is("LOWER")) field.CharCase = 1;
    else if (Is("UPPER")) field.CharCase = 2;
    else Fail("UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found '");
    // NOCHANGE stores 0, a real choice, so this flag is what shows that the clause was present.
    field.CharCaseGiven = true;
    Next();
  }
}

// Reads the words before INDEX or PRIMARY KEY, all optional but in this fixed order. With "DESC
// UNIQUE" the UNIQUE stays unread and the caller's next ExpectWord fails. ASC sets no field; it is
// only skipped.
void TSqlParser::ParseIndexWords(TCreateIndex& index) {
  if (Is("UNIQUE")) {
    index.Unique = true;
    Next();
  }
  if (IsAny({"ASC", "ASCENDING"})) {
    Next();
  } else if (IsAny({"DESC", "DESCENDING"})) {
    index.Descending = true;
    Next();
  }
  if (Is("NOCASE")) {
    index.NoCase = true;
    Next();
  }
}

void TSqlParser::ParseIndexColumns(TCreateIndex& index) {
  ExpectChar('(', "Left parentheses expected, instead found '");
  // Set after the left parenthesis, so that ColumnText starts at the first column name.
  p_.MarkStart();
  for (;;) {
    TExpTree column = ParseTableColumn("index column", TLevel::Primary, "Index column name is empty", nullptr);
    // A qualified name such as t.a is refused, because the table is already fixed by the
    // statement. This test comes first so that such a name gets its own message.
    if (column->TokenClass == tcColumn && !column->TableName.empty())
      RaiseSqlError("Invalid use of table correlation name '" + column->TableName + "'" +
                    " specified in indexed columns");
    if (column->TokenClass != tcColumn) RaiseSqlError("Index column name is empty");
    // The index takes over the token, and column is empty from here on, so the checks above have
    // to come before this.
    index.AppendColumnToken(std::move(column));
    if (!IsChar(',')) break;
    Next();
  }
  // Taken while the right parenthesis is still the current token, before ExpectChar moves past it.
  index.ColumnText = ShortName(p_.CapturedText());
  ExpectChar(')', "Right parentheses expected, instead found '");
  index.CollectColumnNames();
}

// Without COMPRESS the index keeps the compression it was created with; NONE sets icNone
// explicitly.
void TSqlParser::ParseCompression(TCreateIndex& index) {
  if (!Is("COMPRESS")) return;
  Next();
  if (Is("NONE")) index.Compression = icNone;
  else if (Is("DUPBYTE")) index.Compression = icDupByte;
  else if (Is("TRAILBYTE")) index.Compression = icTrailByte;
  else if (Is("FULL")) index.Compression = icFull;
  else Fail("FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found '");
  Next();
}

// [CONSTRAINT name] [UNIQUE] [ASC|DESC] [NOCASE] PRIMARY KEY (columns)
// [COMPRESS ...]; with requirePrimary false the words stop after PRIMARY KEY
// (DROP [CONSTRAINT name] PRIMARY KEY).
TCreateIndex& TSqlParser::ParsePrimaryKey(bool requirePrimary) {
  // The entry goes into CreateIndexes even for DROP. ALTER TABLE marks the returned index with
  // AddItem, RedefineItem or DropItem to tell the cases apart.
  TCreateIndex& index = Append(q_.definition_.CreateIndexes, q_);
  if (Is("CONSTRAINT")) {
    Next();
    index.Name = ExpectName("Constraint name expected after CONSTRAINT keyword, instead found '");
  }
  if (requirePrimary) ParseIndexWords(index);
  ExpectWord("PRIMARY", "PRIMARY keyword expected, instead found '");
  ExpectWord("KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
  // Dropping needs no column list or compression, so the index goes back with at most a name.
  if (!requirePrimary) return index;
  ParseIndexColumns(index);
  ParseCompression(index);
  return index;
}

// Each clause is optional, but the order is fixed: TEXT INDEX, DESCRIPTION, BLOB, LANGUAGE,
// ENCRYPTED, USER, LAST, NOBACKUP. A clause out of order stays unread, and in CREATE TABLE the
// check for the right parenthesis then fails on it.
void TSqlParser::ParseTableOptions(bool alter) {
  if (Is("TEXT")) {
    Next();
    ExpectWord("INDEX", "INDEX keyword expected after TEXT keyword, instead found '");
    // The text index has its own place in the definition and is not added to CreateIndexes.
    q_.definition_.TextIndex = std::make_unique<TCreateIndex>(q_);
    Expect(IsChar('('), "Left parentheses expected after TEXTINDEX keyword, instead found '");
    Next();
    p_.MarkStart();
    for (;;) {
      TExpTree column = ParseTableColumn("index column", TLevel::Primary, "Index column name is empty", nullptr);
      if (column->TokenClass == tcColumn && !column->TableName.empty())
        RaiseSqlError("Invalid use of table correlation name '" + column->TableName + "'" +
                      " specified in indexed columns");
      q_.definition_.TextIndex->AppendColumnToken(std::move(column));
      if (!IsChar(',')) break;
      Next();
    }
    q_.definition_.TextIndex->ColumnText = ShortName(p_.CapturedText());
    ExpectChar(')', "Right parentheses expected after TEXT INDEX clause, instead found '");
    q_.definition_.TextIndex->CollectColumnNames();
    // STOP WORDS, SPACE CHARS and INCLUDE CHARS belong to the text index: they are read only
    // inside this branch, in this order.
    if (Is("STOP")) {
      Next();
      ExpectWord("WORDS", "WORDS keyword expected after STOP keyword, instead found '");
      q_.definition_.StopWords = SplitAtBlanks(EvaluateText("stop words", "Stop words are empty"));
      q_.definition_.StopWordsGiven = true;
    }
    if (Is("SPACE")) {
      Next();
      ExpectWord("CHARS", "CHARS keyword expected after SPACE keyword, instead found '");
      q_.definition_.SpaceChars = TextToCharSet(EvaluateText("character set", "Character set is empty"));
    }
    if (Is("INCLUDE")) {
      Next();
      ExpectWord("CHARS", "CHARS keyword expected after INCLUDE keyword, instead found '");
      q_.definition_.IncludeChars = TextToCharSet(EvaluateText("character set", "Character set is empty"));
    }
  }
  if (Is("DESCRIPTION")) {
    Next();
    q_.definition_.Description =
        ShortName(ExpectString("Description string expected after DESCRIPTION keyword, instead found '"));
    q_.definition_.DescriptionGiven = true;
  }
  if (Is("BLOB")) {
    Next();
    ExpectWord("BLOCK", "BLOCK keyword expected after BLOB keyword, instead found '");
    ExpectWord("SIZE", "SIZE keyword expected after BLOCK keyword, instead found '");
    const std::int32_t size = ExpectInteger("Integer value expected after SIZE keyword, instead found '");
    // Both ends fit the 16-bit field, so the cast below loses nothing.
    if (size < 0 || size > 32767) RaiseSqlError("BLOB block size " + std::to_string(size) + " is out of range");
    q_.definition_.BlobBlockSize = static_cast<std::int16_t>(size);
    q_.definition_.BlobBlockSizeGiven = true;
  }
  if (Is("LANGUAGE")) ParseLanguage();
  if (Is("ENCRYPTED")) ParseEncryption();
  // Two rounds allow MAJOR and MINOR in either order, or just one of them. If the same word comes
  // twice, the later value replaces the earlier.
  for (int i = 0; i < 2 && Is("USER"); ++i) {
    Next();
    // Remembered before Next, because the message and the field to fill both depend on it.
    const bool major = Is("MAJOR");
    Expect(major || Is("MINOR"), "MAJOR or MINOR keyword expected after USER keyword, instead found '");
    Next();
    ExpectWord("VERSION", major ? "VERSION keyword expected after MAJOR keyword, instead found '"
                                : "VERSION keyword expected after MINOR keyword, instead found '");
    const std::int32_t version = ExpectInteger("Integer value expected after VERSION keyword, instead found '");
    if (version < -32768 || version > 32767)
      RaiseSqlError("User version " + std::to_string(version) + " is out of range");
    if (major) {
      q_.definition_.UserMajorVersion = static_cast<std::int16_t>(version);
      q_.definition_.UserMajorGiven = true;
    } else {
      q_.definition_.UserMinorVersion = static_cast<std::int16_t>(version);
      q_.definition_.UserMinorGiven = true;
    }
  }
  if (Is("LAST")) {
    Next();
    ExpectWord("AUTOINC", "AUTOINC keyword expected after LAST keyword, instead found '");
    // Parsed at unary level so that a sign can come before the number.
    TExpTree value = ParseClause("next auto-increment number", 0, TLevel::Unary, "Next auto-increment number is empty");
    const TExpToken* constant = value.get();
    bool negative = false;
    // Steps through one sign to the number below it: "-5" is a negate node whose Left is the
    // constant 5. A unary node with another code leaves the value positive.
    if (constant->TokenClass == tcUnary) {
      negative = constant->Code == opNegate;
      constant = constant->Left;
    }
    // Left may be null, so that test comes first. Parameters are refused as well, so the number
    // has to be written in the statement.
    if (constant == nullptr || constant->TokenClass != tcConstant || constant->DataType != kFieldInteger ||
        constant->IsParameter)
      RaiseSqlError("Integer constant expected after AUTOINC keyword, instead found '" + value->Text + "'");
    const std::int64_t number = negative ? -static_cast<std::int64_t>(constant->GetInt32()) : constant->GetInt32();
    q_.definition_.LastAutoInc = static_cast<std::int32_t>(number < INT32_MIN ? INT32_MIN : number);
  }
  // In CREATE TABLE, NOBACKUP stays unread and fails at the right parenthesis.
  if (alter && Is("NOBACKUP")) {
    q_.definition_.NoBackup = true;
    Next();
  }
}

// ---- CREATE INDEX ------------------------------------------------------------------

void TSqlParser::ParseCreateIndex() {
  // Unlike ParseCreateTable, nothing is skipped here: the current token must already be the first
  // index word or INDEX itself.
  q_.kind_ = skCreateIndex;
  TCreateIndex& index = Append(q_.definition_.CreateIndexes, q_);
  ParseIndexWords(index);
  ExpectWord("INDEX", "INDEX keyword expected, instead found '");
  ParseIfNotExists();
  index.Name = ExpectName("Index name expected after INDEX keyword, instead found '");
  ExpectWord("ON", "ON keyword expected after index name, instead found '");
  ParseDefinitionTable("Table name expected after ON keyword, instead found '", "CREATE INDEX");
  ParseIndexColumns(index);
  ParseCompression(index);
}

// ---- ALTER TABLE ------------------------------------------------------------------

// After a REDEFINE's column name and optional type, any other token begins a
// new name: the column is renamed, and the type after the new name counts.
void TSqlParser::ParseRedefineNames(TCreateField& field) {
  // Table options end the action list too, so "REDEFINE a NOBACKUP" keeps
  // the column's name.
  if (AtClauseEnd() || IsAnyOf(kColumnAttributeStart) || IsAnyOf(kAlterOptionStart)) return;
  // For "REDEFINE a b", ParseColumnDefinition has read a and found no type, so b arrives here as
  // the new name.
  TExpTree newName = ParseTableColumn("table column", TLevel::Primary, "Table column name is empty", nullptr);
  {
    TContextScope scope(p_, "table column");
    // Replaces the value set for the old name, so a type given only before the new name no longer
    // counts as given.
    field.TypeGiven = p_.ParseDataType(*newName, 0, true);
  }
  field.NewName = ShortName(newName->Name);
  newName->Parent = field.Definition.get();
  // Hands the new name's token to the old name's token as its left child. NewName and Parent are
  // set first because newName is empty after the release.
  field.Definition->Left = newName.release();
  field.DefinitionText = ShortName(p_.CapturedText());
}

void TSqlParser::ParseAlterTable() {
  q_.kind_ = skAlterTable;
  Next();
  ParseDefinitionTable("Table name expected after ALTER TABLE keywords, instead found '", "ALTER TABLE");
  for (;;) {
    if (Is("ADD") || Is("REDEFINE")) {
      const bool add = Is("ADD");
      Next();
      // Tested before COLUMN is skipped, so after ADD COLUMN the next word is read as a column
      // name even if it is in kPrimaryKeyStart.
      if (IsAnyOf(kPrimaryKeyStart)) {
        TCreateIndex& index = ParsePrimaryKey(true);
        index.AddItem = add;
        index.RedefineItem = !add;
      } else {
        if (Is("COLUMN")) Next();
        TCreateField& field = Append(q_.definition_.CreateFields, q_);
        field.AddItem = add;
        field.RedefineItem = !add;
        ParseColumnDefinition(field, add);
        if (!add) ParseRedefineNames(field);
        // AT is accepted here but not in CREATE TABLE, where the order of the list gives the
        // position.
        ParseColumnAttributes(field, true);
        // The number counts all column actions so far, drops included: in "DROP a, ADD b" the
        // field for b gets 2.
        field.FillDescriptor(static_cast<std::int16_t>(q_.definition_.CreateFields.size()));
      }
    } else if (Is("DROP")) {
      Next();
      // Only these two words can begin the key form, as ParsePrimaryKey(false) reads no index
      // words. Anything else is taken as a column name.
      if (Is("CONSTRAINT") || Is("PRIMARY")) {
        ParsePrimaryKey(false).DropItem = true;
      } else {
        if (Is("COLUMN")) Next();
        TCreateField& field = Append(q_.definition_.CreateFields, q_);
        field.DropItem = true;
        // A dropped column has a name only; its text is captured by the call itself, without the
        // MarkStart used for a full definition.
        field.Definition = ParseTableColumn("table column", TLevel::Primary, "Table column name is empty",
                                            &field.DefinitionText);
        field.Name = ShortName(field.Definition->Name);
      }
    } else {
      Fail("ADD, DROP, or REDEFINE keyword expected, instead found '");
    }
    // After a comma the loop demands another ADD, DROP or REDEFINE, so table options follow the
    // last action without a comma.
    if (!IsChar(',')) break;
    Next();
  }
  ParseTableOptions(true);
}

// ---- DROP ---------------------------------------------------------------------------

void TSqlParser::ParseDropTable() {
  q_.kind_ = skDropTable;
  Next();
  ParseIfExists();
  ParseDefinitionTable("Table name expected after DROP TABLE keywords, instead found '", "DROP TABLE");
}

// DROP INDEX [IF EXISTS] [MEMORY] [database \] table.index
void TSqlParser::ParseDropIndex() {
  q_.kind_ = skDropIndex;
  Next();
  ParseIfExists();
  if (Is("MEMORY")) {
    q_.inMemory_ = true;
    Next();
  }
  const std::string missing = "Table name expected after DROP INDEX keywords, instead found '";
  Expect(!AtClauseEnd(), missing);
  TExpTree name = ParseTableColumn("index name expression", TLevel::Primary, "Index name expression is empty", nullptr);
  std::string database;
  if (IsChar('\\')) {
    Expect(name->TokenClass == tcColumn && name->TableName.empty(), missing);
    // Copied before name is assigned again below, which frees the first token.
    database = name->Name;
    Next();
    Expect(!AtClauseEnd(), missing);
    name = ParseTableColumn("index name expression", TLevel::Primary, "Index name expression is empty", nullptr);
  }
  // The index must be qualified by its table, so a name without a dot fails here.
  if (name->TokenClass != tcColumn || name->TableName.empty())
    RaiseSqlError("Table name expected after DROP INDEX keywords, instead found '" + name->Text + "'");
  q_.tableName_ = ShortName(database.empty() ? name->TableName : database + "\\" + name->TableName);
  q_.indexName_ = ShortName(name->Name);
  // Comes last because it reads the table name and memory flag set above.
  s_.AddTableReference("DROP INDEX", q_.TableName(), q_.InMemory());
}

}  // namespace ldb
