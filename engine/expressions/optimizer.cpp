/*
 * Builds an optimized copy of a condition tree and leaves the source tree as it was. Optimize
 * walks down by node class; constant operands are evaluated once by FoldOperand and, through
 * FoldForComparison and ConvertNumberToColumnType, brought to the type of the side they are
 * compared with. String equality and LIKE with a fixed prefix become partial matches. The
 * functions at the end instead change existing nodes in place: they mirror comparisons, exchange
 * subtrees and join conditions, and must keep child links and Parent pointers in step.
 */
#include "engine/expressions/optimizer.h"

#include <cmath>
#include <cstring>

#include "engine/expressions/evaluation.h"
#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/numbers.h"

namespace ldb {

namespace {

// The settings of one run, handed down unchanged through the whole recursion.
struct TContext {
  IColumnValueSource* columns;
  std::uint16_t languageId;
  std::uint16_t sortId;
  bool caseInsensitive;
  bool noPartialCompare;
};

// Depends on the six comparison codes being consecutive, from opEqual to opLessEqual.
bool IsComparison(std::uint8_t code) { return code >= opEqual && code <= opLessEqual; }

// Range of an integral column type.
void IntegralRange(std::uint8_t type, long double& low, long double& high) {
  switch (type) {
    case kFieldSmallint:
      low = -32768.0L, high = 32767.0L;
      return;
    case kFieldWord:
      low = 0.0L, high = 65535.0L;
      return;
    case kFieldInteger:
      low = -2147483648.0L, high = 2147483647.0L;
      return;
    default:
      low = -9223372036854775808.0L, high = 9223372036854775807.0L;
      return;
  }
}

// The casts cut off silently, so the value must already have been checked against IntegralRange
// for this type.
void StoreIntegral(TExpToken& out, std::uint8_t type, std::int64_t value) {
  switch (type) {
    case kFieldSmallint:
      out.SetInt16(static_cast<std::int16_t>(value));
      out.Size = 2;
      break;
    case kFieldWord:
      out.SetWord(static_cast<std::uint16_t>(value));
      out.Size = 2;
      break;
    case kFieldInteger:
      out.SetInt32(static_cast<std::int32_t>(value));
      out.Size = 4;
      break;
    default:
      out.SetInt64(value);
      out.Size = 8;
      break;
  }
}

// An integer-valued bound of a real value: the value itself when integral,
// else its floor (rounding -1) or ceiling (+1). False when neither applies.
bool IntegralBound(long double value, int rounding, long double& bound, bool& exact) {
  if (!std::isfinite(value)) return false;
  exact = std::floor(value) == value;
  if (exact) {
    bound = value;
    return true;
  }
  if (rounding == 0) return false;
  bound = rounding < 0 ? std::floor(value) : std::ceil(value);
  return true;
}

// Wipes the token, so converters call it only after the source has passed their range checks.
void PrepareOut(TExpToken& out, const TExpToken& column) {
  out.Clear();
  out.TokenClass = tcConstant;
  out.DataType = column.DataType;
  out.SubType = column.SubType;
  out.Scale = 0;
}

// Finds the integral value that can take the constant's place. Integers only need to fit the
// range; floats and BCD values may also be moved to the next integer in the direction of rounding.
TColumnFit ToIntegral(const TExpToken& source, const TExpToken& column, TExpToken& out, int rounding) {
  long double low, high, bound = 0;
  bool exact = false;
  IntegralRange(column.DataType, low, high);
  switch (source.DataType) {
    case kFieldSmallint:
    case kFieldWord:
    case kFieldInteger:
    case kFieldLargeint: {
      const std::int64_t v = source.DataType == kFieldSmallint ? source.GetInt16()
                             : source.DataType == kFieldWord   ? source.GetWord()
                             : source.DataType == kFieldInteger ? source.GetInt32()
                                                                : source.GetInt64();
      // An integer outside the column's range, such as 40,000 for a smallint, equals no value the
      // column can hold, and rounding would not help.
      if (static_cast<long double>(v) < low || static_cast<long double>(v) > high) return TColumnFit::NoEqual;
      PrepareOut(out, column);
      StoreIntegral(out, column.DataType, v);
      return TColumnFit::Exact;
    }
    case kFieldFloat:
      if (!IntegralBound(source.GetDouble(), rounding, bound, exact)) return TColumnFit::NoEqual;
      break;
    case kFieldBcd: {
      TCurrency c = 0;
      try {
        c = BcdToCurrency(BcdFromBytes(source.Value()));
      } catch (const EConvertError&) {
        // A damaged record stays as it is, leaving the outcome to the evaluator.
        return TColumnFit::KeepAsIs;
      }
      const std::int64_t q = c / kCurrencyScale, r = c % kCurrencyScale;
      exact = r == 0;
      if (!exact && rounding == 0) return TColumnFit::NoEqual;
      // Integer division truncates towards zero, so the remainder's sign decides the correction.
      // For -2.5, c is -25,000, q is -2 and r is -5,000: the floor is q - 1 = -3, while the
      // ceiling is q itself, -2. For 2.5 it is the other way round, 2 and 3.
      bound = static_cast<long double>(exact ? q : rounding < 0 ? q - (r < 0) : q + (r > 0));
      break;
    }
    default:
      return TColumnFit::KeepAsIs;
  }
  // Checked after rounding, since it is the rounded bound that gets stored and the cast below
  // needs it in range.
  if (bound < low || bound > high) return TColumnFit::NoEqual;
  if (!exact && rounding == 0) return TColumnFit::NoEqual;
  PrepareOut(out, column);
  StoreIntegral(out, column.DataType, static_cast<std::int64_t>(bound));
  return TColumnFit::Exact;
}

TColumnFit ToFloat(const TExpToken& source, const TExpToken& column, TExpToken& out) {
  long double exactValue;
  switch (source.DataType) {
    case kFieldSmallint:
      exactValue = source.GetInt16();
      break;
    case kFieldWord:
      exactValue = source.GetWord();
      break;
    case kFieldInteger:
      exactValue = source.GetInt32();
      break;
    case kFieldLargeint:
      exactValue = static_cast<long double>(source.GetInt64());
      break;
    case kFieldBcd:
      // A float meets a BCD value as its nearest currency value, which a
      // whole interval of doubles shares: no one double stands for it.
      return TColumnFit::KeepAsIs;
    default:
      return TColumnFit::KeepAsIs;
  }
  const double d = static_cast<double>(exactValue);
  // Only a constant that survives the way to double and back may be replaced. The largeint
  // 9007199254740993 would turn into 9007199254740992 and match the wrong rows, so it keeps its
  // type.
  if (static_cast<long double>(d) != exactValue) return TColumnFit::KeepAsIs;
  PrepareOut(out, column);
  out.SetDouble(d);
  out.Size = 8;
  return TColumnFit::Exact;
}

TColumnFit ToBcd(const TExpToken& source, const TExpToken& column, TExpToken& out, int rounding) {
  long double scaled;
  switch (source.DataType) {
    case kFieldSmallint:
      scaled = static_cast<long double>(source.GetInt16()) * kCurrencyScale;
      break;
    case kFieldWord:
      scaled = static_cast<long double>(source.GetWord()) * kCurrencyScale;
      break;
    case kFieldInteger:
      scaled = static_cast<long double>(source.GetInt32()) * kCurrencyScale;
      break;
    case kFieldLargeint:
      scaled = static_cast<long double>(source.GetInt64()) * kCurrencyScale;
      break;
    case kFieldFloat:
      scaled = static_cast<long double>(source.GetDouble()) * kCurrencyScale;
      break;
    default:
      return TColumnFit::KeepAsIs;
  }
  // A number becomes a BCD value by rounding to the nearest ten-thousandth
  // (ties to even), whatever the comparison: 19.99 is 199,900 even though
  // its double is a shade below. The evaluator compares the same way.
  (void)rounding;
  if (!std::isfinite(scaled)) return TColumnFit::NoEqual;
  const long double bound = std::nearbyint(scaled);
  // Protects the cast to the 64-bit currency: the largeint 1,000,000,000,000,000 scales to 10 to
  // the power 19, which does not fit.
  if (bound < -9223372036854775807.0L || bound > 9223372036854775807.0L) return TColumnFit::NoEqual;
  const TCurrency c = static_cast<TCurrency>(bound);
  PrepareOut(out, column);
  TBcd bcd;
  CurrencyToBcd(column.Scale, bcd, c);
  out.Scale = column.Scale;
  try {
    // Reads the stored form back to see whether the column's places kept the value. With two
    // places, 1.2345 (12,345) would come back as 12,300 and the comparison would change its
    // meaning.
    if (BcdToCurrency(bcd) != c) {
      // The column's places would round the constant: keep all four.
      CurrencyToBcd(4, bcd, c);
      out.Scale = 4;
    }
  } catch (const EConvertError&) {
    return TColumnFit::KeepAsIs;
  }
  out.SetValueBuffer(sizeof(TBcd));
  BcdToBytes(bcd, out.Value());
  out.Size = sizeof(TBcd);
  return TColumnFit::Exact;
}

// Turns a timestamp into a day number for comparison with a date. Only midnight converts exactly;
// any other time of day needs a rounding direction.
TColumnFit ToDate(const TExpToken& source, const TExpToken& column, TExpToken& out, int rounding) {
  if (source.DataType != kFieldTimestamp) return TColumnFit::KeepAsIs;
  const long double ts = source.GetDouble();
  if (!std::isfinite(ts)) return TColumnFit::NoEqual;
  // Floor, not truncation, so that one millisecond before day 0 belongs to day -1.
  long double day = std::floor(ts / kMsPerDay);
  // The division may round: settle day x 86,400,000 <= ts < (day + 1) x 86,400,000.
  while (day * kMsPerDay > ts) day -= 1;
  while ((day + 1) * kMsPerDay <= ts) day += 1;
  const bool exact = day * kMsPerDay == ts;
  if (!exact) {
    if (rounding == 0) return TColumnFit::NoEqual;
    // Rounding up takes the next day: for a date column, "< day 10 06:00" selects the same dates
    // as "< day 11".
    if (rounding > 0) day += 1;
  }
  if (day < -2147483648.0L || day > 2147483647.0L) return TColumnFit::NoEqual;
  PrepareOut(out, column);
  out.SetInt32(static_cast<std::int32_t>(day));
  out.Size = 4;
  return TColumnFit::Exact;
}

// The folded constant of a comparison of `left` with the constant `value`
// under `code`, or a decision: `decided` set means the comparison is always
// `answer` (for every left value, NULL included).
TExpTokenPtr FoldForComparison(const TExpToken& left, std::uint8_t code, TExpTokenPtr value, bool& decided,
                               bool& answer) {
  decided = false;
  // NULLs, strings and constants already of the left side's type need no conversion.
  if (value->IsNull || value->DataType == kFieldString || value->DataType == left.DataType) return value;
  int rounding = 0;
  // The direction keeps the set of matching rows the same. For an integer column, x < 2.5 becomes
  // x < 3 and x >= 2.5 becomes x >= 3, while x > 2.5 becomes x > 2 and x <= 2.5 becomes x <= 2.
  if (code == opLess || code == opGreaterEqual) rounding = 1;
  if (code == opGreater || code == opLessEqual) rounding = -1;
  TExpTokenPtr out = MakeExpToken();
  // The exact conversion is tried first; rounding is only for constants that have none.
  const TColumnFit exactFit = ConvertNumberToColumnType(*value, left, *out, 0);
  if (exactFit == TColumnFit::Exact) return out;
  // An integer column can never equal 2.5, so "=" is always FALSE and "<>" always TRUE. This holds
  // for a NULL column too, because one NULL against a value counts as unequal.
  if (exactFit == TColumnFit::NoEqual && (code == opEqual || code == opNotEqual)) {
    decided = true;
    answer = code == opNotEqual;
    return value;
  }
  // If rounding fails as well, as for a constant beyond the column's range, the original is kept
  // and compared in its own type.
  if (rounding != 0 && ConvertNumberToColumnType(*value, left, *out, rounding) == TColumnFit::Exact) return out;
  return value;
}

TExpTree Optimize(const TExpToken& node, const TContext& context);

TExpTree NewCopy(const TExpToken& node) {
  TExpTree copy(NewExpToken());
  copy->AssignNode(node);
  // The copy must not hold children of the source tree; callers attach optimized copies in their
  // place.
  copy->Left = copy->Right = copy->Third = nullptr;
  return copy;
}

// Moves the child out of its smart pointer into the raw link, so the caller no longer holds it.
// Parent is set first, while the child can still be reached.
void Attach(TExpToken& parent, TExpToken*& link, TExpTree child) {
  if (child) child->Parent = &parent;
  link = child.release();
}

// An empty child is stored as a null entry, so that later arguments keep their positions.
void AddArgument(TExpToken& parent, TExpTree child) {
  if (child) child->Parent = &parent;
  parent.Arguments.push_back(child.release());
}

TExpTree AsTree(TExpTokenPtr token) { return TExpTree(token.release()); }

// A constant side folded against the node it is compared with.
TExpTree FoldOperand(const TExpToken& against, const TExpToken& operand, std::uint8_t code, const TContext& context,
                     bool& decided, bool& answer) {
  decided = false;
  // An operand that mentions a column has no fixed value; it is optimized as a subtree and the
  // comparison stays undecided.
  if (ContainsColumn(&operand)) return Optimize(operand, context);
  TExpTokenPtr value = EvaluateExpression(operand, nullptr, context.columns, context.languageId, context.sortId);
  return AsTree(FoldForComparison(against, code, std::move(value), decided, answer));
}

// Both sides must use the same case function, as in UPPER(column) = UPPER('x'); two different ones
// do not pair.
bool IsCaseInsensitivePair(const TExpToken* left, const TExpToken* right) {
  return IsCaseFunctionOfColumn(left) && IsUpperFunctionToken(right) && right->Code == left->Code;
}

// The length is bounded by the buffer in case no terminator is found. The view points into the
// token and must not outlive a change of its buffer.
std::string_view ConstantText(const TExpToken& token) {
  return std::string_view(token.ValueText(), strnlen(token.ValueText(), token.ValueCapacity));
}

// Strips every trailing wildcard from a string constant; the remaining
// length is returned.
std::int32_t StripTrailing(TExpToken& constant, char wildcard) {
  // Turns "abc**" into "abc", sets Size to 4 and returns 3. Callers have already found at least
  // one trailing wildcard, so the new terminator overwrites a wildcard and stays inside the
  // buffer.
  std::string_view text = ConstantText(constant);
  while (!text.empty() && text.back() == wildcard) text.remove_suffix(1);
  constant.Value()[text.size()] = 0;
  constant.Size = static_cast<std::int32_t>(text.size()) + 1;
  return static_cast<std::int32_t>(text.size());
}

TExpTree BooleanConstant(bool value) {
  TExpTree node(NewExpToken());
  node->TokenClass = tcConstant;
  node->Text = value ? "True" : "False";
  node->DataType = kFieldBoolean;
  node->Size = 2;
  node->SetWord(value ? 1 : 0);
  return node;
}

// Optimizes the left side, folds the right side against it and then decides whether a string
// equality becomes a partial match. A comparison whose answer is already known is replaced as a
// whole by a boolean constant.
TExpTree OptimizeComparison(const TExpToken& node, const TContext& context) {
  TExpTree copy = NewCopy(node);
  // Tested on the source nodes, because folding turns the right side's function call into a plain
  // constant.
  if (IsCaseInsensitivePair(node.Left, node.Right)) copy->CaseInsensitive = true;
  Attach(*copy, copy->Left, Optimize(*node.Left, context));
  bool decided = false, answer = false;
  Attach(*copy, copy->Right, FoldOperand(*node.Left, *node.Right, node.Code, context, decided, answer));
  if (decided) return BooleanConstant(answer);
  TExpToken& right = *copy->Right;
  if (right.TokenClass == tcConstant && right.DataType == kFieldString &&
      (node.Code == opEqual || node.Code == opNotEqual) && !right.IsNull) {
    const bool prefix = HasTrailingWildcardOnly(ConstantText(right), '*');
    if (context.caseInsensitive || prefix) {
      copy->TokenClass = tcPartialMatch;
      copy->CaseInsensitive = context.caseInsensitive;
      // With partial compares switched off, the asterisk stays in the text as an ordinary
      // character. Otherwise "abc*" is cut to "abc" and compared over 3 characters.
      if (context.noPartialCompare) copy->PartialLength = 0;
      else if (prefix) copy->PartialLength = StripTrailing(right, '*');
    }
  } else if (right.TokenClass == tcConstant && right.DataType == kFieldString && context.caseInsensitive &&
             (node.Code == opEqual || node.Code == opNotEqual)) {
    // Only a NULL string constant gets this far, since the branch above took the others; it has no
    // text to look for wildcards in.
    copy->TokenClass = tcPartialMatch;
    copy->CaseInsensitive = true;
  }
  return copy;
}

TExpTree OptimizeLike(const TExpToken& node, const TContext& context) {
  TExpTree copy = NewCopy(node);
  const TExpToken* tested = node.GetArgument(0);
  const TExpToken* pattern = node.GetArgument(1);
  // Without both arguments there is nothing to fold, so the node is copied unchanged.
  if (tested == nullptr || pattern == nullptr) return TExpTree(CopyExpressionTree(&node));
  if (IsCaseInsensitivePair(tested, pattern)) copy->CaseInsensitive = true;
  AddArgument(*copy, Optimize(*tested, context));
  bool decided = false, answer = false;
  // Folded as for "=", which means without rounding. A decision is ignored here: the pattern then
  // simply keeps its own type.
  AddArgument(*copy, FoldOperand(*tested, *pattern, opEqual, context, decided, answer));
  TExpToken& folded = *copy->Arguments[1];
  if (folded.TokenClass == tcConstant && folded.DataType == kFieldString && !folded.IsNull) {
    const std::string_view text = ConstantText(folded);
    // Only a fixed prefix followed by '%' qualifies, such as 'abc%'. 'a_c%', '%abc' and 'a%c' need
    // real pattern matching and stay LIKE.
    if (HasTrailingWildcardOnly(text, '%') && text.find('_') == std::string_view::npos) {
      copy->TokenClass = tcPartialMatch;
      copy->Code = node.Code == prLike ? opEqual : opNotEqual;
      // A partial match has its operands in Left and Right, so the pointers move there, and the
      // list is cleared so that no child is linked twice.
      copy->Left = copy->Arguments[0];
      copy->Right = copy->Arguments[1];
      copy->Arguments.clear();
      copy->PartialLength = StripTrailing(*copy->Right, '%');
    }
  }
  return copy;
}

// Handles IN and BETWEEN with their negations: argument 0 is the tested value, the rest are list
// items or the two bounds, each folded on its own.
TExpTree OptimizeListOrRange(const TExpToken& node, const TContext& context) {
  TExpTree copy = NewCopy(node);
  const TExpToken* tested = node.GetArgument(0);
  if (tested == nullptr) return TExpTree(CopyExpressionTree(&node));
  // The case-insensitive flag needs every item wrapped in the same case function as the column;
  // one plain item rules it out.
  bool allUpper = IsCaseFunctionOfColumn(tested) && node.Arguments.size() > 1;
  for (std::size_t i = 1; i < node.Arguments.size() && allUpper; ++i)
    allUpper = IsUpperFunctionToken(node.Arguments[i]) && node.Arguments[i]->Code == tested->Code;
  if (allUpper) copy->CaseInsensitive = true;
  AddArgument(*copy, Optimize(*tested, context));
  const bool range = node.Code == prBetween || node.Code == prNotBetween;
  for (std::size_t i = 1; i < node.Arguments.size(); ++i) {
    if (node.Arguments[i] == nullptr) {
      // The empty place is kept because the position tells the low bound from the high one.
      copy->Arguments.push_back(nullptr);
      continue;
    }
    // A bound keeps its own meaning: low as ">=", high as "<="; a list item
    // that no column value can equal stays in its own type.
    const std::uint8_t code = !range ? opEqual : i == 1 ? opGreaterEqual : opLessEqual;
    bool decided = false, answer = false;
    TExpTree item = FoldOperand(*tested, *node.Arguments[i], code, context, decided, answer);
    AddArgument(*copy, std::move(item));
  }
  return copy;
}

// Returns a new tree for every node class, so the result can be changed or freed without touching
// the source.
TExpTree Optimize(const TExpToken& node, const TContext& context) {
  switch (node.TokenClass) {
    case tcUnary: {
      TExpTree copy = NewCopy(node);
      if (node.Left) Attach(*copy, copy->Left, Optimize(*node.Left, context));
      return copy;
    }
    case tcBinary:
      // Other binary operators, and comparisons lacking a side, fall through to the general case,
      // which only optimizes the children.
      if (IsComparison(node.Code) && node.Left && node.Right) return OptimizeComparison(node, context);
      [[fallthrough]];
    case tcPartialMatch: {
      TExpTree copy = NewCopy(node);
      if (node.Left) Attach(*copy, copy->Left, Optimize(*node.Left, context));
      if (node.Right) Attach(*copy, copy->Right, Optimize(*node.Right, context));
      return copy;
    }
    case tcPredicate:
      if (node.Code == prLike || node.Code == prNotLike) return OptimizeLike(node, context);
      if (node.Code == prIn || node.Code == prNotIn || node.Code == prBetween || node.Code == prNotBetween)
        return OptimizeListOrRange(node, context);
      {
        TExpTree copy = NewCopy(node);
        // The remaining predicates get plain copies of their arguments, with nothing evaluated
        // ahead.
        for (const TExpToken* argument : node.Arguments)
          AddArgument(*copy, argument ? TExpTree(CopyExpressionTree(argument)) : nullptr);
        return copy;
      }
    case tcFunction: {
      TExpTree copy = NewCopy(node);
      for (const TExpToken* argument : node.Arguments) {
        if (argument == nullptr) {
          copy->Arguments.push_back(nullptr);
        } else if (ContainsColumn(argument) || argument->TokenClass == tcSubSelect) {
          AddArgument(*copy, Optimize(*argument, context));
        } else {
          // Pre-evaluated into a constant of its own type.
          AddArgument(*copy, AsTree(EvaluateExpression(*argument, nullptr, context.columns, context.languageId,
                                                       context.sortId)));
        }
      }
      return copy;
    }
    default:
      return TExpTree(CopyExpressionTree(&node));
  }
}

}  // namespace

TExpTree OptimizeConditionTree(const TExpToken& node, IColumnValueSource* columns, std::uint16_t languageId,
                               std::uint16_t sortId, bool caseInsensitive, bool noPartialCompare) {
  TExpTree root = Optimize(node, TContext{columns, languageId, sortId, caseInsensitive, noPartialCompare});
  // The root stands alone, whatever parent the source node had.
  if (root) root->Parent = nullptr;
  return root;
}

// Exact means that out holds the replacement. NoEqual means that no value of the column's type
// equals the source under this rounding, and KeepAsIs that the source must be used unchanged. Read
// out only after Exact. Rounding is 0 for an exact value, -1 for the next lower and +1 for the
// next higher; the float, BCD and timestamp conversions make no use of it.
TColumnFit ConvertNumberToColumnType(const TExpToken& source, const TExpToken& column, TExpToken& out, int rounding) {
  if (source.IsNull) return TColumnFit::KeepAsIs;
  switch (column.DataType) {
    case kFieldSmallint:
    case kFieldWord:
    case kFieldInteger:
    case kFieldLargeint:
      return ToIntegral(source, column, out, rounding);
    case kFieldFloat:
      return ToFloat(source, column, out);
    case kFieldBcd:
      return ToBcd(source, column, out, rounding);
    case kFieldDate:
      return ToDate(source, column, out, rounding);
    case kFieldTimestamp:
      if (source.DataType != kFieldDate) return TColumnFit::KeepAsIs;
      PrepareOut(out, column);
      // A date equals the timestamp of its midnight, hence 0 milliseconds.
      out.SetDouble(JoinTimestamp(source.GetInt32(), 0));
      out.Size = 8;
      return TColumnFit::Exact;
    default:
      return TColumnFit::KeepAsIs;
  }
}

// Converts without rounding, so 2.5 for an integer column comes back as the float it was. Callers
// must therefore be ready for a result whose type differs from the column's.
TExpTokenPtr EvalConstantForColumn(const TExpToken& column, const TExpToken& expression, IColumnValueSource* columns,
                                   std::uint16_t languageId, std::uint16_t sortId) {
  TExpTokenPtr value = EvaluateExpression(expression, nullptr, columns, languageId, sortId);
  if (value->IsNull || value->DataType == kFieldString || value->DataType == column.DataType) return value;
  TExpTokenPtr out = MakeExpToken();
  if (ConvertNumberToColumnType(*value, column, *out, 0) == TColumnFit::Exact) return out;
  return value;
}

// True for "abc*" and "abc**"; false for "abc", "a*b", "*abc" and a lone "*", so at least one
// fixed character always precedes the wildcards.
bool HasTrailingWildcardOnly(std::string_view text, char wildcard) {
  if (text.empty() || text.front() == wildcard) return false;
  const std::size_t first = text.find(wildcard);
  if (first == std::string_view::npos) return false;
  return text.find_first_not_of(wildcard, first) == std::string_view::npos;
}

// Gives the operator for exchanged sides, not its negation: "<" becomes ">", never ">=". "=" and
// "<>" read the same both ways and are left alone.
void MirrorComparison(TExpToken& node) {
  switch (node.Code) {
    case opLess:
      node.Code = opGreater;
      break;
    case opGreater:
      node.Code = opLess;
      break;
    case opLessEqual:
      node.Code = opGreaterEqual;
      break;
    case opGreaterEqual:
      node.Code = opLessEqual;
      break;
    default:
      break;
  }
}

// Both children keep the same parent, so their Parent pointers need no change.
void SwapOperands(TExpToken& node) { std::swap(node.Left, node.Right); }

// Keeps the meaning while moving the sides: 5 < x becomes x > 5.
void SwapComparisonOperands(TExpToken& node) {
  MirrorComparison(node);
  SwapOperands(node);
}

// Puts each subtree in the other's place, also across different parents. Neither may contain the
// other, or the new Parent pointers would form a loop.
void ExchangeSubtrees(TExpToken& a, TExpToken& b) {
  TExpToken* parentA = a.Parent;
  TExpToken* parentB = b.Parent;
  // Looks only at Left and Right, so a node held in an argument list is not relinked. A root has
  // no parent to update; whoever holds the pointer to it must do that.
  auto relink = [](TExpToken* parent, TExpToken* from, TExpToken* to) {
    if (parent == nullptr) return;
    if (parent->Left == from) parent->Left = to;
    else if (parent->Right == from) parent->Right = to;
  };
  // Under a shared parent the links are swapped in one step. Two relinks in a row could undo each
  // other: with b on the left and a on the right, the first makes both links a and the second
  // turns the left one back into b.
  if (parentA == parentB && parentA != nullptr) {
    if (parentA->Left == &a && parentA->Right == &b) std::swap(parentA->Left, parentA->Right);
    else if (parentA->Left == &b && parentA->Right == &a) std::swap(parentA->Left, parentA->Right);
  } else {
    relink(parentB, &b, &a);
    relink(parentA, &a, &b);
  }
  // Uses the parents saved at the start, since the first assignment overwrites one of them.
  a.Parent = parentB;
  b.Parent = parentA;
}

// Joins a condition to a tree that may still be empty, in which case the condition becomes the
// tree. Otherwise a new node takes both as children and replaces the root through the reference.
void AndCondition(TExpToken*& tree, TExpToken* condition) {
  if (condition == nullptr) return;
  if (tree == nullptr) {
    tree = condition;
    return;
  }
  TExpToken* joined = NewExpToken();
  joined->TokenClass = tcBinary;
  joined->DataType = kFieldBoolean;
  joined->Size = 2;
  // A condition that still points to a parent passes on that parent's operator, so the join is an
  // AND by default only when Parent is null. It has to be read before Parent is overwritten below.
  if (condition->Parent != nullptr) {
    joined->Text = condition->Parent->Text;
    joined->Code = condition->Parent->Code;
  } else {
    joined->Text = "AND";
    joined->Code = opAnd;
  }
  joined->Left = tree;
  joined->Right = condition;
  tree->Parent = joined;
  condition->Parent = joined;
  tree = joined;
}

}  // namespace ldb
