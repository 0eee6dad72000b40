/*
 * Prints the parse dump of each line in the file that SQL_DUMP_CASES names; it asserts nothing.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include "sql_parse_support.h"
TEST(ZzDump, Cases) {
  const char* f = std::getenv("SQL_DUMP_CASES");
  if (!f) return;
  std::ifstream in(f);
  std::string line;
  while (std::getline(in, line)) std::cout << line << "\n   => " << ldb::sqltest::ParseAndDump(line) << "\n";
}
