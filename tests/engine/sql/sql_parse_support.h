// Parses SQL texts the way a statement object does and reports either the
// dump of every query or the error the parse raised.
#pragma once

#include <string>

#include "engine/services/engine_exception.h"
#include "engine/sql/sql_model_dump.h"
#include "engine/sql/statement_queries.h"

namespace ldb::sqltest {

inline constexpr const char* kTestDatabase = "C:\\data\\";

// "ERR <code> <extra text>" for a raise, the statement dump otherwise.
inline std::string ParseAndDump(const std::string& text) {
  TStatementQueries statement;
  statement.DatabaseLocation = kTestDatabase;
  statement.AllowPaths = true;  // the table shows where each table lies
  try {
    statement.LoadText(text);
    statement.ParseNextStatement();
  } catch (const ELDBEngineError& e) {
    return "ERR " + std::to_string(e.ErrorCode) + " " + e.ErrorText;
  }
  return DumpStatement(statement);
}

}  // namespace ldb::sqltest
