// Keyword tests of the tokenizer: a symbol token is a keyword exactly when
// it spells the word in ASCII letters of either case. Every word the
// statement and expression grammars test is checked against every spelling
// below, with the plain rule (same length, same letters ignoring ASCII case)
// as the oracle.
#include "tests/engine/expressions/expression_fixture.h"

#include <cctype>

namespace lumora_test {
namespace {

struct TWord {
  template <std::size_t N>
  consteval TWord(const char (&word)[N]) : Text(word), Key(word) {}
  const char* Text;
  TKeyword Key;
};

// The words of both grammars, the data type words and EXTRACT's parts.
constexpr TWord kWords[] = {
    "ADD", "ALL", "ALTER", "AND", "AS", "ASC", "ASCENDING", "AT", "AUTOINC", "BETWEEN", "BLOB", "BLOCK", "BOTH",
    "BY", "CHARCASE", "CHARS", "COLUMN", "COMMIT", "COMPRESS", "CONSTRAINT", "CREATE", "CURRENT_DATE",
    "CURRENT_TIME", "CURRENT_TIMESTAMP", "DEFAULT", "DELETE", "DESC", "DESCENDING", "DESCRIPTION", "DISTINCT",
    "DROP", "DUPBYTE", "ELSE", "ENCRYPTED", "EXISTS", "FALSE", "FLUSH", "FOR", "FROM", "FULL", "GROUP", "HAVING",
    "IF", "IN", "INCLUDE", "INDEX", "INNER", "INSERT", "INTERVAL", "INTO", "IS", "JOIN", "KEY", "LANGUAGE", "LAST",
    "LEADING", "LEFT", "LIKE", "LOCKS", "LOWER", "MAJOR", "MAX", "MAXIMUM", "MEMORY", "MIN", "MINIMUM", "MINOR",
    "NOAUTOINC", "NOBACKUP", "NOCASE", "NOCHANGE", "NOJOINOPTIMIZE", "NONE", "NOT", "NULL", "ON", "OR", "ORDER",
    "OUTER", "PRIMARY", "RANGE", "REDEFINE", "RIGHT", "ROLLBACK", "SELECT", "SET", "SIZE", "SORT", "SPACE",
    "START", "STOP", "TABLE", "TEXT", "THEN", "TO", "TOP", "TRAILBYTE", "TRAILING", "TRANSACTION", "TRUE", "UNION",
    "UNIQUE", "UPDATE", "UPPER", "USER", "VALUES", "VERSION", "WHERE", "WITH", "WORDS", "WORK",
    // data types
    "SMALLINT", "WORD", "INTEGER", "INT", "LARGEINT", "DECIMAL", "NUMERIC", "FLOAT", "MONEY", "CHARACTER", "CHAR",
    "VARCHAR", "BYTES", "VARBYTES", "BINARY", "VARBINARY", "DATE", "TIME", "TIMESTAMP", "BOOLEAN", "BOOL", "BIT",
    "LONGVARBINARY", "LONGVARCHAR", "MEMO", "GRAPHIC",
    // EXTRACT parts
    "YEAR", "MONTH", "WEEK", "DAY", "DAYOFWEEK", "DAYOFYEAR", "HOUR", "MINUTE", "SECOND",
    // the longest a keyword may be
    "ABCDEFGHIJKLMNOPQRSTUVWX",
};

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Each word as written, in lower case, in mixed case, and near misses: one
// letter short, one character more (a letter, a digit, '_', '!', a byte
// from 0x80 up), one letter changed to its neighbours around the case
// ranges ('@' '[' '`' '{') and to the letter's value with the high bit set.
std::vector<std::string> Spellings() {
  std::vector<std::string> texts;
  for (const TWord& word : kWords) {
    const std::string w = word.Text;
    std::string lower = w, mixed = w;
    for (std::size_t i = 0; i < w.size(); ++i) {
      lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
      if (i % 2 == 1) mixed[i] = lower[i];
    }
    for (const std::string& form : {w, lower, mixed}) {
      texts.push_back(form);
      texts.push_back(form.substr(0, form.size() - 1));
      for (const char* more : {"S", "s", "1", "_", "!", "\xe9"}) texts.push_back(form + more);
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
      for (const unsigned char c : {'@', '[', '`', '{'}) {
        if (c == '[' && i == 0) continue;  // would open a bracketed name
        std::string changed = w;
        changed[i] = static_cast<char>(c);
        texts.push_back(changed);
      }
      std::string high = w;
      high[i] = static_cast<char>(static_cast<unsigned char>(w[i]) | 0x80);
      texts.push_back(high);
      std::string highLower = lower;
      highLower[i] = static_cast<char>(static_cast<unsigned char>(lower[i]) | 0x80);
      texts.push_back(highLower);
    }
  }
  texts.push_back(std::string(25, 'A'));
  texts.push_back("ABCDEFGHIJKLMNOPQRSTUVWXY");
  return texts;
}

TEST(ExpressionKeywords, SymbolTokensMatchTheirWordsIgnoringAsciiCaseAlone) {
  for (const std::string& text : Spellings()) {
    TExpressionParser parser;
    parser.SetText(text);
    const std::uint8_t kind = parser.NextToken();
    // A near miss may read as two tokens ("@" ends a symbol only where it
    // begins one); its first token is what the keyword test sees.
    const std::string token = parser.TokenText();
    for (const TWord& word : kWords) {
      const bool expected = kind == tkSymbol && SameIgnoringAsciiCase(token, word.Text);
      EXPECT_EQ(parser.IsKeyword(word.Key), expected) << "token '" << token << "' of '" << text << "', word "
                                                       << word.Text;
    }
  }
}

// Quoted and bracketed words name columns; they are never keywords.
TEST(ExpressionKeywords, QuotedWordsAreNoKeywords) {
  for (const char* text : {"\"SELECT\"", "'SELECT'", "[SELECT]"}) {
    TExpressionParser parser;
    parser.SetText(text);
    parser.NextToken();
    EXPECT_EQ(parser.TokenText(), "SELECT") << text;
    EXPECT_FALSE(parser.IsKeyword("SELECT")) << text;
  }
}

// The keyword form goes with the token: after a look past a column name
// and back, and from one token to the next.
TEST(ExpressionKeywords, KeywordTestFollowsTheCurrentToken) {
  TExpressionParser parser;
  parser.SetText("select Name from t where x = 1 and not y");
  std::vector<std::string> keywords;
  for (std::uint8_t kind = parser.NextToken(); kind != tkEnd; kind = parser.NextToken()) {
    for (const TWord& word : kWords)
      if (parser.IsKeyword(word.Key)) keywords.push_back(word.Text);
  }
  EXPECT_EQ(keywords, (std::vector<std::string>{"SELECT", "FROM", "WHERE", "AND", "NOT"}));
}

}  // namespace
}  // namespace lumora_test
