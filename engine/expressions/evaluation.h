// Evaluation of a typed expression tree for one record.
//
// Column values come from the caller's IColumnValueSource (the cursor for a
// filter, the SQL layer's source object); the evaluator knows nothing of
// records. EvaluateExpression returns a fresh value token that the caller
// owns; intermediate tokens are given back on every path, exceptions
// included. Evaluation raises only for a column evaluated without a source;
// division by zero and impossible conversions give NULL.
#pragma once

#include <cstdint>

#include "engine/expressions/exp_token.h"
#include "engine/services/sql_callbacks.h"

namespace ldb {

TExpTokenPtr EvaluateExpression(const TExpToken& node, const std::uint8_t* record, IColumnValueSource* columns,
                                std::uint16_t languageId, std::uint16_t sortId);

// Whether a boolean condition holds for the record (value word non-zero).
// The condition's own value and the intermediate ones live in tokens the
// thread reuses: a condition tested record by record takes nothing from the
// pool.
bool EvaluateCondition(const TExpToken& node, const std::uint8_t* record, IColumnValueSource* columns,
                       std::uint16_t languageId, std::uint16_t sortId);
// As EvaluateCondition, and a NULL value fails: the test of a filter.
bool EvaluateFilterCondition(const TExpToken& node, const std::uint8_t* record, IColumnValueSource* columns,
                             std::uint16_t languageId, std::uint16_t sortId);

// Converts source's value into target, whose type, size and scale are set.
void EvalCast(TExpToken& target, const TExpToken& source);

}  // namespace ldb
