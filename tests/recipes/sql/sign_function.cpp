/*
 * Implements SIGN in two stages: the type rule rejects a non-numeric argument and fixes the result
 * as a 4-byte integer, then the evaluator computes the value for that type. The evaluator does not
 * check the argument again and relies on the rule having passed.
 */
#include "tests/recipes/sql/sign_function.h"

#include "engine/expressions/type_rules.h"
#include "engine/services/field_types.h"
#include "engine/services/numbers.h"

namespace ldb {

namespace {

template <typename T>
std::int32_t SignOf(T value) {
  // A floating-point NaN fails both comparisons and gives 0.
  return value < T(0) ? -1 : value > T(0) ? 1 : 0;
}

}  // namespace

std::string SignTypeRule(TExpToken& node) {
  const TExpToken* value = node.GetArgument(0);
  if (value == nullptr || !IsNumericType(value->DataType))
    return "Expression argument of SIGN function must be a number";
  node.DataType = kFieldInteger;
  node.Size = 4;
  // An empty string means the node is accepted; any other text is the error.
  return {};
}

void SignValue(const TExpToken&, TExpToken& result, const std::vector<TExpToken*>& arguments) {
  const TExpToken& value = *arguments[0];
  if (value.IsNull) {
    result.IsNull = true;
    return;
  }
  std::int32_t sign = 0;
  switch (value.DataType) {
    case kFieldSmallint: sign = SignOf(value.GetInt16()); break;
    case kFieldInteger: sign = SignOf(value.GetInt32()); break;
    case kFieldLargeint: sign = SignOf(value.GetInt64()); break;
    case kFieldWord: sign = SignOf(value.GetWord()); break;
    case kFieldBcd: sign = SignOf(BcdToCurrency(BcdFromBytes(value.Value()))); break;
    default: sign = SignOf(value.GetDouble()); break;
  }
  result.SetInt32(sign);
  // Set on this path as on the NULL path, so the answer does not depend on what the token held
  // before.
  result.IsNull = false;
}

}  // namespace ldb
