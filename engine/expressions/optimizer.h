// The condition optimiser: an optimised copy of a typed condition, prepared
// for index use, that gives exactly the answers of its source.
//
// Constants compared with a column are evaluated once and converted to the
// column's type only when the conversion is exact. A constant that no value
// of the column's type can equal turns "=" into FALSE and "<>" into TRUE (the
// NULL rules give the same for a NULL column); an ordering comparison moves
// to the nearest representable bound (x < 2.9 becomes x < 3 for an integer
// column); anything else keeps the evaluated constant in its own type, which
// the evaluator compares exactly. Trailing "*" in a compared text (filters
// only) and trailing "%" in a LIKE pattern become prefix matches.
//
// The source tree is never changed; every node of the copy is a new token.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/expressions/exp_token.h"
#include "engine/expressions/exp_tree.h"
#include "engine/services/sql_callbacks.h"

namespace ldb {

TExpTree OptimizeConditionTree(const TExpToken& node, IColumnValueSource* columns, std::uint16_t languageId,
                               std::uint16_t sortId, bool caseInsensitive, bool noPartialCompare);

// How a constant fits a column's type.
enum class TColumnFit {
  Exact,       // converted without loss
  NoEqual,     // no value of the column's type equals it
  KeepAsIs,    // left in its own type (the evaluator compares exactly)
};

// rounding: 0 exact, -1 the largest column value below it, +1 the smallest
// above it. Fills `out` (type, size, scale and value of the column) and
// returns Exact, or NoEqual/KeepAsIs when it cannot.
TColumnFit ConvertNumberToColumnType(const TExpToken& source, const TExpToken& column, TExpToken& out, int rounding);

// The expression's value as a constant, in the column's type when that is
// exact, else in its own type.
TExpTokenPtr EvalConstantForColumn(const TExpToken& column, const TExpToken& expression, IColumnValueSource* columns,
                                   std::uint16_t languageId, std::uint16_t sortId);

bool HasTrailingWildcardOnly(std::string_view text, char wildcard);

void MirrorComparison(TExpToken& node);
void SwapOperands(TExpToken& node);
void SwapComparisonOperands(TExpToken& node);
void ExchangeSubtrees(TExpToken& a, TExpToken& b);
// `tree` takes the condition, or a new node joins both (AND, or the
// condition's parent's operator when it has one).
void AndCondition(TExpToken*& tree, TExpToken* condition);

}  // namespace ldb
