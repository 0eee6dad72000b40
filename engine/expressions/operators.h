// Comparison, logical and arithmetic operators on evaluated value tokens.
//
// The type checker decided which type pairs are legal and sized the result
// token; these routines only fill the result's value and NULL flag. They
// never allocate tokens and never raise: a division by zero or an overflow
// of a scaled currency value gives NULL, small integers wrap in 32 bits and
// largeints in 64. Every boolean result leaves as 0 or 1.
//
// NULL rules: "=" is TRUE for two NULLs and FALSE for one; "<>" is its exact
// negation; ordering comparisons are FALSE with one NULL; strings compare
// their texts whatever the flags say; arithmetic with a NULL is NULL except
// string concatenation.
#pragma once

#include <cstdint>

#include "engine/expressions/exp_token.h"

namespace ldb {

void EvalBinaryOperator(std::uint8_t op, TExpToken& left, TExpToken& right, TExpToken& result,
                        std::uint16_t languageId, std::uint16_t sortId);
// The comparison ("=" to "<=") of two values: what EvalBinaryOperator's
// boolean result says, without a result token.
bool EvalComparison(std::uint8_t op, TExpToken& left, TExpToken& right, std::uint16_t languageId,
                    std::uint16_t sortId);
void EvalPartialMatch(std::uint8_t op, std::int32_t length, bool ignoreCase, TExpToken& left, TExpToken& right,
                      TExpToken& result, std::uint16_t languageId, std::uint16_t sortId);

// The value text of a string or memo token, terminated inside its buffer
// (a buffer that holds no terminator is grown by one zero byte).
const char* TokenText(TExpToken& token);

}  // namespace ldb
