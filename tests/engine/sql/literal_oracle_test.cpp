// Literals of select items against SQLite: the texts both accept must give
// the same values, and the malformed numbers SQLite refuses are refused too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <memory>

#include "sql_parse_support.h"

namespace ldb {
namespace {

// What SQLite made of one literal: Ok turns true only once a row has been read, and until then the
// other fields keep their defaults. Integer, Real and Text are all filled whatever the type, so
// Type tells which of them to compare.
struct TSqliteValue {
  bool Ok = false;
  int Type = 0;
  std::int64_t Integer = 0;
  double Real = 0;
  std::string Text;
};

TSqliteValue SqliteEvaluate(const std::string& literal) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> hold(db, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  TSqliteValue value;
  if (sqlite3_prepare_v2(db, ("SELECT " + literal).c_str(), -1, &statement, nullptr) != SQLITE_OK) return value;
  // Declared after hold, so it is destroyed first: sqlite3_close refuses to close a connection
  // that still has an unfinalized statement.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> holdStatement(statement, sqlite3_finalize);
  if (sqlite3_step(statement) != SQLITE_ROW) return value;
  value.Ok = true;
  // The type is read before the values, because SQLite leaves it undefined once a column read has
  // converted the value.
  value.Type = sqlite3_column_type(statement, 0);
  value.Integer = sqlite3_column_int64(statement, 0);
  value.Real = sqlite3_column_double(statement, 0);
  const unsigned char* text = sqlite3_column_text(statement, 0);
  value.Text = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  return value;
}

// Parses "SELECT <literal> FROM t" and returns the item's tree, or nullptr
// when the parse raised.
struct TParsed {
  // Kept beside Item, a bare pointer reached through it; on the heap, the object keeps its address
  // when a TParsed is moved.
  std::unique_ptr<TStatementQueries> Statement = std::make_unique<TStatementQueries>();
  const TExpToken* Item = nullptr;
};

TParsed ParseLiteral(const std::string& literal) {
  TParsed parsed;
  parsed.Statement->LoadText("SELECT " + literal + " FROM t");
  try {
    parsed.Item = parsed.Statement->ParseNextStatement().Columns().at(0)->Expression.get();
  } catch (const ELDBEngineError&) {
    // Only the engine's own error counts as a refusal; any other exception escapes and fails the
    // test.
    parsed.Item = nullptr;
  }
  return parsed;
}

TEST(SqlLiterals, ValuesAgreeWithSqlite) {
  const char* literals[] = {"0",    "42",      "2147483647", "2147483648", "9223372036854775807", "007",
                            "1.5",  ".5",      "5.",         "1e3",        "1E3",                 "1.5e-2",
                            "2E+2", "'text'",  "'it''s'",    "'a\"b'",     "'  spaced  '",        "1.0"};
  for (const char* literal : literals) {
    const TSqliteValue expected = SqliteEvaluate(literal);
    ASSERT_TRUE(expected.Ok) << literal;
    TParsed parsed = ParseLiteral(literal);
    ASSERT_NE(parsed.Item, nullptr) << literal;
    const TExpToken& token = *parsed.Item;
    ASSERT_EQ(token.TokenClass, tcConstant) << literal;
    switch (expected.Type) {
      case SQLITE_INTEGER:
        // SQLite has one integer type and the engine two, so either passes if the value agrees:
        // 2147483647 is the last to fit 32 bits, 2147483648 the first beyond.
        if (token.DataType == kFieldInteger) EXPECT_EQ(token.GetInt32(), expected.Integer) << literal;
        else if (token.DataType == kFieldLargeint) EXPECT_EQ(token.GetInt64(), expected.Integer) << literal;
        else ADD_FAILURE() << literal << " type " << int(token.DataType);
        break;
      case SQLITE_FLOAT:
        ASSERT_EQ(token.DataType, kFieldFloat) << literal;
        // Compared without tolerance: 1.5e-2 must give the very double SQLite gives.
        EXPECT_EQ(token.GetDouble(), expected.Real) << literal;
        break;
      case SQLITE_TEXT:
        ASSERT_EQ(token.DataType, kFieldString) << literal;
        // The value is the text without its quotes, doubled ones made single: 'it''s' gives it's.
        EXPECT_EQ(std::string(token.ValueText()), expected.Text) << literal;
        break;
      default:
        ADD_FAILURE() << literal;
    }
  }
}

TEST(SqlLiterals, MalformedNumbersAreRefusedAsSqliteRefusesThem) {
  const char* literals[] = {"1.2.3", "1e", "1e+", "3..4"};
  for (const char* literal : literals) {
    // SQLite's refusal is checked as well, so the list itself is proved malformed.
    EXPECT_FALSE(SqliteEvaluate(literal).Ok) << literal;
    EXPECT_EQ(ParseLiteral(literal).Item, nullptr) << literal;
  }
}

}  // namespace
}  // namespace ldb
