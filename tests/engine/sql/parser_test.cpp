/*
 * Parses one SELECT with a WHERE clause and compares the returned dump with expected text.
 */
#include <gtest/gtest.h>

#include "sql_parse_support.h"

namespace ldb {
namespace {

using sqltest::ParseAndDump;

struct TParseCase {
  const char* Text;
  const char* Dump;
};

TEST(SqlParser, Smoke) {
  EXPECT_EQ(ParseAndDump("SELECT a, b FROM t WHERE a = 1"), "");
}

}  // namespace
}  // namespace ldb
