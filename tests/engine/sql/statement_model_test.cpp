// The statement model: defaults, reset, ownership of parse results, table
// references and the checks a statement object makes in one call.
#include <gtest/gtest.h>

#include "sql_parse_support.h"
#include "engine/expressions/exp_token.h"

namespace ldb {
namespace {

using sqltest::kTestDatabase;

// Runs f and turns its outcome into text a test can compare: the error code, a space and the error
// text, as in "11949 FROM keyword expected, instead found 't'", or "no error" when f returns. An
// exception of another type is not caught and fails the calling test.
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ELDBEngineError& e) {
    return std::to_string(e.ErrorCode) + " " + e.ErrorText;
  }
  return "no error";
}

// Shared by the fresh and the reset query, so both are held to the same values. A default that
// changes in the model has to change here too.
void ExpectDefaults(const TDataQuery& q) {
  EXPECT_EQ(q.Kind(), skUnknown);
  EXPECT_EQ(q.MaxRowCount(), -1);
  EXPECT_EQ(q.Top(), -1);
  EXPECT_EQ(q.Road().OrderByIndex, 255);
  EXPECT_TRUE(q.UnionAll());
  EXPECT_EQ(q.Definition().BlobBlockSize, 512);
  EXPECT_EQ(q.Definition().UserMajorVersion, 1);
  EXPECT_EQ(q.Definition().UserMinorVersion, 0);
  EXPECT_EQ(q.Definition().LastAutoInc, -1);
  EXPECT_EQ(q.CommitInterval(), 0);
  EXPECT_FALSE(q.HasWhere());
  EXPECT_TRUE(q.Definition().StopWords.empty());
  EXPECT_TRUE(CharSetIsEmpty(q.Definition().SpaceChars));
}

TEST(SqlModel, FreshAndResetQueriesHoldTheDefaults) {
  TStatementQueries statement;
  ExpectDefaults(*statement.MasterQuery);

  statement.DatabaseLocation = kTestDatabase;
  // Moves several of the checked values off their defaults (stop words, block size 64, major
  // version 7, last autoinc 5), so that the reset further down has something to undo.
  statement.LoadText(
      "CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP WORDS 'x y' BLOB BLOCK SIZE 64 USER MAJOR VERSION 7 "
      "LAST AUTOINC 5)");
  TDataQuery& q = statement.ParseNextStatement();
  // Without these two checks the comparison after Reset would also pass if the parse had stored
  // nothing.
  EXPECT_EQ(q.Definition().BlobBlockSize, 64);
  ASSERT_EQ(q.Definition().StopWords.size(), 2u);
  q.Reset();
  ExpectDefaults(q);
  EXPECT_EQ(q.Definition().CreateFields.size(), 1u) << "lists keep their items";
}

// SetColumnName only supplies a fallback: a Name already given wins, "*" leaves the Name empty,
// and a long column name is cut to 255 characters.
TEST(SqlModel, NamesOfResultColumns) {
  TStatementQueries statement;
  TResultField star(*statement.MasterQuery);
  star.SetColumnName("*");
  EXPECT_EQ(star.Name, "");
  TResultField plain(*statement.MasterQuery);
  plain.Name = "given";
  plain.SetColumnName("col");
  EXPECT_EQ(plain.Name, "given");
  TResultField unnamed(*statement.MasterQuery);
  unnamed.SetColumnName(std::string(300, 'c'));
  EXPECT_EQ(unnamed.Name.size(), 255u);
}

TEST(SqlModel, KindNames) {
  EXPECT_STREQ(StatementKindName(skUnknown), "UNKNOWN");
  EXPECT_STREQ(StatementKindName(skCreateIndex), "CREATE INDEX");
  EXPECT_STREQ(StatementKindName(skCommit), "COMMIT");
  // A number without a name of its own yields the same text as skUnknown, so a caller may pass any
  // of these values and still get a printable string.
  EXPECT_STREQ(StatementKindName(200), "UNKNOWN");
}

TEST(SqlModel, TableNamesResolveAgainstTheStatementDatabase) {
  struct TCase {
    const char* Text;
    bool InMemory;
    const char* Database;
    const char* Table;
  };
  // The part before the last separator becomes the database and the .DAT ending is dropped in
  // either case. A drive colon separates as well but stays with the database: "D:t" gives "D:" and
  // "t". For an in-memory table the path is thrown away, so "x\t.DAT" gives "Memory" and "t".
  const TCase cases[] = {
      {"t", false, kTestDatabase, "t"},
      {"t.DAT", false, kTestDatabase, "t"},
      {"t.dat", false, kTestDatabase, "t"},
      {"other/t.DAT", false, "other", "t"},
      {"D:\\x\\y\\t", false, "D:\\x\\y", "t"},
      {"D:t", false, "D:", "t"},
      {"t", true, "Memory", "t"},
      {"x\\t.DAT", true, "Memory", "t"},
  };
  for (const TCase& c : cases) {
    std::string database, table;
    // The statement database passed here is used only by the bare names that are not in memory; a
    // path in the text replaces it.
    ResolveTableText(c.Text, c.InMemory, kTestDatabase, database, table);
    EXPECT_EQ(database, c.Database) << c.Text;
    EXPECT_EQ(table, c.Table) << c.Text;
  }
}

TEST(SqlModel, EveryTableReferenceIsRecorded) {
  TStatementQueries statement;
  statement.DatabaseLocation = kTestDatabase;
  // Has to be set before the parse, which by default refuses the paths in this text.
  statement.AllowPaths = true;
  statement.LoadText(
      "SELECT a, LASTAUTOINC('x\\auto') INTO 'into\\r' FROM t JOIN u ON u.a = t.a "
      "WHERE a IN (SELECT b FROM 'sub\\v')");
  statement.ParseNextStatement();
  std::vector<std::string> seen;
  for (const TTableReference& r : statement.TableReferences) seen.push_back(r.Clause + ":" + r.DatabaseName + "|" + r.TableName);
  // The order is not that of the text: LASTAUTOINC stands in the select list yet is recorded last,
  // behind the subquery's FROM. Bare names carry the statement's database exactly as it was given,
  // with its trailing backslash.
  const std::vector<std::string> expected = {"INTO:into|r", "FROM:C:\\data\\|t", "JOIN:C:\\data\\|u", "FROM:sub|v",
                                             "LASTAUTOINC:x|auto"};
  EXPECT_EQ(seen, expected);
}

// Tables stay inside the statement's database and "Memory" unless the
// session allows paths; every clause that names a table is covered.
TEST(SqlModel, TableReferencesOutsideTheDatabaseAreRefused) {
  struct TCase {
    const char* Text;
    bool Allowed;
  };
  // The allowed paths show that the comparison ignores case and the kind of slash. A path with
  // ".." is refused even where it begins with the database's own folder, as in
  // C:\data\..\secret\t. In DROP INDEX the table is the part before the dot, so D\t.ix names table
  // t in folder D.
  const TCase cases[] = {
      {"SELECT a FROM t", true},
      {"SELECT a FROM 'C:/data/t'", true},
      {"SELECT a FROM 'c:\\DATA\\t.dat'", true},
      {"SELECT a FROM MEMORY t", true},
      {"SELECT a FROM 'Memory\\t'", true},
      {"SELECT a INTO MEMORY r FROM t", true},
      {"SELECT a FROM '..\\t'", false},
      {"SELECT a FROM 'C:\\data\\..\\secret\\t'", false},
      {"SELECT a FROM '\\t'", false},
      {"SELECT a FROM other\\t", false},
      {"SELECT a FROM t JOIN 'D:/x/u' ON u.a = t.a", false},
      {"SELECT a INTO 'D:\\x\\r' FROM t", false},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM 'D:\\x\\u')", false},
      {"SELECT LASTAUTOINC('D:\\x\\u') FROM t", false},
      {"SELECT a FROM t WHERE IDENT_CURRENT('D:\\x\\u') > 1", false},
      {"INSERT INTO 'D:\\x\\t' VALUES (1)", false},
      {"INSERT INTO t SELECT * FROM 'D:\\x\\u'", false},
      {"UPDATE 'D:\\x\\t' SET a = 1", false},
      {"DELETE FROM t, 'D:\\x\\u'", false},
      {"CREATE TABLE 'D:\\x\\t' (a INTEGER)", false},
      {"CREATE INDEX ix ON 'D:\\x\\t' (a)", false},
      {"ALTER TABLE 'D:\\x\\t' DROP a", false},
      {"DROP TABLE 'D:\\x\\t'", false},
      {"DROP INDEX D\\t.ix", false},
      {"DROP INDEX t.ix", true},
  };
  for (const TCase& c : cases) {
    TStatementQueries statement;
    statement.DatabaseLocation = kTestDatabase;
    statement.LoadText(c.Text);
    // Refused by default right after the parse.
    EXPECT_EQ(RaisedText([&] { statement.ParseNextStatement(); }) == "no error", c.Allowed) << c.Text;
    // With paths allowed the same text must parse in the refused cases too, which leaves its
    // references in place for CheckTableReferences to judge on its own. This parse is not wrapped,
    // so an error in it fails the test.
    statement.AllowPaths = true;
    statement.LoadText(c.Text);
    statement.ParseNextStatement();
    const std::string result = RaisedText([&] { CheckTableReferences(statement, false); });
    if (c.Allowed) {
      EXPECT_EQ(result, "no error") << c.Text;
    } else {
      // Twelve characters cover the code, a space and the word "Table" with its space; the table's
      // name after them differs from case to case.
      EXPECT_EQ(result.substr(0, 12), "11949 Table ") << c.Text;
      EXPECT_NE(result.find("lies outside the database of the statement"), std::string::npos) << c.Text;
    }
    // The second argument lifts the restriction for the very references that were just judged with
    // false.
    EXPECT_EQ(RaisedText([&] { CheckTableReferences(statement, true); }), "no error") << c.Text;
  }
}

TEST(SqlModel, ScriptsParseOneStatementAtATime) {
  TStatementQueries statement;
  // The only parameter belongs to the second statement, and the closing semicolon must not count
  // as the start of a fourth one.
  statement.LoadText("SELECT a FROM t; DELETE FROM t WHERE b = ?;UPDATE t SET a = 1;");
  EXPECT_EQ(statement.ParseNextStatement().Kind(), skSelect);
  ASSERT_TRUE(statement.MoreStatements());
  // Each parse replaces the queries of the one before, so a reference returned here should not be
  // used after the next call.
  TDataQuery& second = statement.ParseNextStatement();
  EXPECT_EQ(second.Kind(), skDelete);
  EXPECT_EQ(statement.Params.size(), 1u);
  EXPECT_EQ(statement.Queries.size(), 1u) << "the first statement's queries are gone";
  EXPECT_EQ(statement.ParseNextStatement().Kind(), skUpdate);
  EXPECT_TRUE(statement.Params.empty());
  EXPECT_FALSE(statement.MoreStatements());
}

TEST(SqlModel, StatementKindsAndTheSingleSelectCheck) {
  EXPECT_EQ(StatementKinds("SELECT a FROM t"), std::vector<std::uint8_t>{skSelect});
  // The extra parentheses keep the macro from splitting the initializer at its commas.
  EXPECT_EQ(StatementKinds("START TRANSACTION; UPDATE t SET a = 1; ROLLBACK"),
            (std::vector<std::uint8_t>{skStartTransaction, skUpdate, skRollback}));
  EXPECT_EQ(RaisedText([] { CheckSingleSelect("SELECT a FROM t;"); }), "no error");
  // A union counts as one SELECT, also when its first part stands in parentheses.
  EXPECT_EQ(RaisedText([] { CheckSingleSelect("(SELECT a FROM t) UNION SELECT b FROM u"); }), "no error");
  const char* refused[] = {"SELECT a FROM t; DELETE FROM t", "DELETE FROM t", "SELECT a FROM t; SELECT b FROM u",
                           "DROP TABLE t"};
  for (const char* text : refused)
    EXPECT_EQ(RaisedText([&] { CheckSingleSelect(text); }), "11949 Only a single SELECT statement is allowed here")
        << text;
  // The second statement lacks FROM. Its own syntax error comes out instead of the single-SELECT
  // message, so the text behind the first statement is parsed before the script is refused.
  EXPECT_EQ(RaisedText([] { CheckSingleSelect("SELECT a FROM t; DELETE t"); }),
            "11949 FROM keyword expected, instead found 't'");
}

TEST(SqlModel, ParametersAreListedInTextOrder) {
  TStatementQueries statement;
  statement.LoadText("UPDATE t SET a = ?, b = ? + 1 WHERE c IN (SELECT d FROM u WHERE e = ?) AND f = ?");
  TDataQuery& q = statement.ParseNextStatement();
  ASSERT_EQ(statement.Params.size(), 4u);
  // Params holds plain pointers to tokens that the expression trees own. The value of a is the
  // parameter itself, while for "? + 1" the parameter is the left operand below the plus.
  EXPECT_EQ(statement.Params[0], q.UpdateValues()[0]->Value.get());
  EXPECT_EQ(statement.Params[1], q.UpdateValues()[1]->Value->Left);
  for (TExpToken* token : statement.Params) EXPECT_TRUE(token->IsParameter);
}

TEST(SqlModel, AFailedParseLeavesNoDanglingParameters) {
  TStatementQueries statement;
  // Both parameters are read before GARBAGE stops the parse, and the same statement object must
  // then take a new text.
  statement.LoadText("SELECT a FROM t WHERE b = ? AND c = ? GARBAGE");
  EXPECT_EQ(RaisedText([&] { statement.ParseNextStatement(); }),
            "11949 End of SELECT statement expected, instead found 'GARBAGE'");
  statement.LoadText("INSERT INTO t VALUES (?, ?");
  EXPECT_NE(RaisedText([&] { statement.ParseNextStatement(); }), "no error");
  // The failed parse had already met two parameters. Pointers left in the list could outlive their
  // tokens, so it has to be empty.
  EXPECT_TRUE(statement.Params.empty());
}

TEST(SqlModel, ExecutedQueriesAreNotParsedAgain) {
  TStatementQueries statement;
  statement.LoadText("SELECT a FROM t");
  TDataQuery& q = *statement.MasterQuery;
  // With this flag set ParseStatement returns without touching the query: the kind stays unknown
  // and no source is added, although a valid text is loaded.
  q.Outcome().Executed = true;
  q.ParseStatement(false, false, nullptr);
  EXPECT_EQ(q.Kind(), skUnknown);
  EXPECT_TRUE(q.Sources().empty());
}

TEST(SqlModel, DeepNestingIsRefusedNotOverflowed) {
  // 5000 open parentheses must end in an ordinary error; a recursive parser without a depth limit
  // could exhaust the stack here.
  std::string text = "SELECT a FROM t WHERE ";
  for (int i = 0; i < 5000; ++i) text += "(";
  text += "1";
  for (int i = 0; i < 5000; ++i) text += ")";
  EXPECT_EQ(sqltest::ParseAndDump(text), "ERR 11949 Expression nested too deeply in WHERE clause");

  std::string nested = "SELECT a FROM t";
  // Each round opens one more subquery and one parenthesis, hence the 3000 closing ones.
  for (int i = 0; i < 3000; ++i) nested += " WHERE a IN (SELECT a FROM t";
  nested += std::string(3000, ')');
  // The first 38 characters end with "deeply", which leaves open the clause the message goes on to
  // name.
  EXPECT_EQ(sqltest::ParseAndDump(nested).substr(0, 38), "ERR 11949 Expression nested too deeply");
}

}  // namespace
}  // namespace ldb
