// Random token soups: every text either parses or raises the SQL error, and
// nothing else happens (run under the sanitizers, this finds memory faults
// on the error paths).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sql_parse_support.h"

namespace ldb {
namespace {

TEST(SqlParserRobustness, RandomTokenSoupsParseOrRaiseTheSqlError) {
  static const char* const kWords[] = {
      "SELECT", "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE", "FROM", "WHERE", "GROUP", "BY", "ORDER",
      "HAVING", "UNION", "ALL", "DISTINCT", "JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "ON", "AS", "TOP", "MEMORY",
      "CREATE", "TABLE", "INDEX", "ALTER", "ADD", "REDEFINE", "DROP", "PRIMARY", "KEY", "TEXT", "STOP", "WORDS",
      "COMMIT", "INTERVAL", "FLUSH", "START", "TRANSACTION", "ROLLBACK", "IF", "NOT", "EXISTS", "NULL", "DEFAULT",
      "COUNT", "SUM", "AVG", "LASTAUTOINC", "IN", "LIKE", "BETWEEN", "AND", "OR", "INTEGER", "VARCHAR", "(", ")",
      "(", ")", ",", ",", ";", ".", "*", "=", "?", "\\", "+", "-", "a", "b", "t", "u", "'s'", "\"q\"", "[n]", "1",
      "2.5", "LAST", "AUTOINC", "USER", "MAJOR", "VERSION", "COMPRESS", "FULL", "NOCASE", "DESC", "WITH", "LOCKS"};
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::uint32_t x = 12345;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Start with a statement word most of the time, so the parse goes deep.
    static const char* const kStarts[] = {"SELECT", "INSERT INTO", "UPDATE", "DELETE FROM", "CREATE TABLE",
                                          "ALTER TABLE", "DROP INDEX", "CREATE INDEX"};
    if (next() % 4 != 0) text = kStarts[next() % 8];
    const int length = static_cast<int>(next() % 24);
    for (int k = 0; k < length; ++k) text += std::string(" ") + kWords[next() % kWordCount];
    std::string result;
    EXPECT_NO_THROW(result = sqltest::ParseAndDump(text)) << text;
    if (result.rfind("ERR ", 0) == 0) EXPECT_EQ(result.substr(0, 10), "ERR 11949 ") << text;
    else ++parsed;
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace ldb
