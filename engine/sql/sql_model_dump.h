// A compact, stable text form of parsed statements, for tests and traces:
// one line per query, clauses in statement order, only what was written.
#pragma once

#include <string>

#include "engine/sql/statement_queries.h"

namespace ldb {

std::string DumpExpression(const TExpToken* node, const TStatementQueries& statement);
std::string DumpQuery(const TDataQuery& query);
// Every query of the statement, "Q0: ..." first, joined by newlines.
std::string DumpStatement(const TStatementQueries& statement);

}  // namespace ldb
