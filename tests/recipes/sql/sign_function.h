// SIGN(x): -1, 0 or 1 as x is negative, zero or positive (NULL for NULL),
// an integer for any numeric argument. Added as the SQL function recipe of
// docs/ARCHITECTURE.md says: its type rule and evaluator here, its row in
// the function table (tests/recipes/recipes.cmake).
#pragma once

#include <string>
#include <vector>

#include "engine/expressions/exp_token.h"

namespace ldb {

std::string SignTypeRule(TExpToken& node);
void SignValue(const TExpToken& node, TExpToken& result, const std::vector<TExpToken*>& arguments);

}  // namespace ldb
