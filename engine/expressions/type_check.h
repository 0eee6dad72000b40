// Type checking: one walk over a parsed tree, before it is first evaluated
// or optimised, that binds column references through the caller's binder,
// gives every node its type, subtype, size and scale, and rewrites the few
// nodes the later stages rely on (string constants that name columns, date
// texts compared with dates, boolean columns standing as conditions).
//
// The first error raises at once with the caller's code, database and table
// names and a message ending in the caller's context text; the tree is then
// left partly checked and is freed by its owner as usual.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expressions/exp_token.h"
#include "engine/services/engine_errors.h"
#include "engine/services/sql_callbacks.h"

namespace ldb {

struct TTypeCheckContext {
  TErrorCode ErrorCode = LDB_SQLPARSE;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextText;
  // The SQL query being checked (LASTAUTOINC, IDENT_CURRENT); nullptr for
  // filters.
  IDataQuery* Owner = nullptr;
  // Binds column tokens; nullptr leaves columns unbound.
  IColumnBinder* Binder = nullptr;
  // Boolean columns, CASTs and TEXTSEARCH standing as conditions become
  // comparisons with TRUE.
  bool WrapBooleans = true;
};

void CheckExpressionTypes(const TTypeCheckContext& context, TExpToken& token, TExpToken* parent,
                          bool stringConstantsAsColumns);

// Types IF, IFNULL and COALESCE from their value arguments (from
// `firstValueArgument` on).
void TypeValueArguments(const TTypeCheckContext& context, const std::string& functionName, bool expandBoolean,
                        TExpToken& node, std::size_t firstValueArgument);

// Turns a boolean-valued node into the comparison of the node with TRUE.
void ExpandBooleanCondition(TExpToken& node);

}  // namespace ldb
