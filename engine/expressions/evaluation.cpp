/*
 * Works out the value of an expression tree for one record, or just its yes-or-no answer.
 * EvaluateInto switches on a node's class and fills a result token that must start as a copy of
 * the node, because the evaluators below rely on the type, size and scale it brings. Operands are
 * worked out first by recursion, through Evaluate, EvaluateArgument or TOperand, and their tokens
 * come from a per-thread store of idle ones. The two condition entry points go through Answer,
 * which mirrors EvaluateInto for the shapes it can decide without a result token; a change to the
 * rules of one has to be made in the other.
 */
#include "engine/expressions/evaluation.h"

#include "engine/expressions/function_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/expressions/exp_tree.h"
#include "engine/expressions/expression_hosts.h"
#include "engine/expressions/like_pattern.h"
#include "engine/expressions/operators.h"
#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/engine_exception.h"
#include "engine/services/locales.h"
#include "engine/services/numbers.h"
#include "engine/services/text_routines.h"

namespace ldb {

namespace {

// Handed down the whole recursion unchanged, so that each operand is read from the same record and
// compared in the same locale.
struct TContext {
  const std::uint8_t* record;
  // May be null when the expression has no record to read; a column node then raises an error
  // unless it came from a string constant, in which case its copied value stands.
  IColumnValueSource* columns;
  std::uint16_t languageId;
  std::uint16_t sortId;
};

// Set when the thread's value tokens are freed (at thread end): a token
// given back later, from some other object's destructor, is freed at once.
thread_local bool tValueTokensGone = false;

// The tokens that hold intermediate values. A thread keeps its idle ones
// without clearing them: every use starts with ResetTo from its node, which
// gives the token what a cleared copy of the node would hold, so that a
// condition tested row by row neither clears nor allocates a token per node.
class TValueTokens {
 public:
  // Idle tokens beyond this number are deleted when given back, so one very deep expression does
  // not leave its thread holding all its tokens.
  static constexpr std::size_t kCapacity = 64;

  // With the full capacity reserved here, the push_back in Give does not allocate, which matters
  // because Give runs inside a deleter, where an exception could not be handled.
  TValueTokens() { idle_.reserve(kCapacity); }
  ~TValueTokens() {
    for (TExpToken* token : idle_) delete token;
    idle_.clear();
    // A plain bool has no destructor, so the deleter can still read this flag after the store
    // itself is destroyed.
    tValueTokensGone = true;
  }
  // The list owns its raw pointers; a copy would delete the same tokens a second time.
  TValueTokens(const TValueTokens&) = delete;
  TValueTokens& operator=(const TValueTokens&) = delete;

  // Hands out the token given back last, still holding its former content. The caller has to call
  // ResetTo or Clear before reading it.
  TExpToken* Take() {
    if (idle_.empty()) return new TExpToken();
    TExpToken* token = idle_.back();
    idle_.pop_back();
    return token;
  }
  // Takes over ownership of the token: it is kept for the next Take or deleted when the store is
  // full.
  void Give(TExpToken* token) {
    if (idle_.size() < kCapacity) idle_.push_back(token);
    else delete token;
  }

 private:
  std::vector<TExpToken*> idle_;
};

// Each thread builds its own store at its first call, so no lock is needed; a token released on
// another thread simply joins that thread's store.
TValueTokens& ThreadValueTokens() {
  thread_local TValueTokens tokens;
  return tokens;
}

// Lets a unique_ptr return its token to the store on every way out of a function, exceptions
// included.
struct TValueReleaser {
  void operator()(TExpToken* token) const {
    if (tValueTokensGone) delete token;
    else ThreadValueTokens().Give(token);
  }
};
using TValuePtr = std::unique_ptr<TExpToken, TValueReleaser>;

// The flag is tested before ThreadValueTokens is called, since the store must not be touched once
// its destructor has run.
TValuePtr TakeValueToken() { return TValuePtr(tValueTokensGone ? new TExpToken() : ThreadValueTokens().Take()); }

// A value token that starts as a copy of `node`.
TValuePtr NodeValue(const TExpToken& node) {
  TValuePtr token = TakeValueToken();
  token->ResetTo(node);
  return token;
}

// For values that have no node to copy from, such as a missing argument.
TValuePtr ClearedValue() {
  TValuePtr token = TakeValueToken();
  token->Clear();
  return token;
}

// `result` starts as a copy of the node.
void EvaluateInto(const TExpToken& node, TExpToken& result, const TContext& context);

// The caller owns the returned token, and the tree's node stays unchanged because all writing goes
// to the copy.
TValuePtr Evaluate(const TExpToken& node, const TContext& context) {
  TValuePtr result = NodeValue(node);
  EvaluateInto(node, *result, context);
  return result;
}

// An operand's value: a constant of the tree is read in place (it needs no
// copy of its own, which keeps a filter's per-row work small); anything else
// is evaluated into a token of its own.
class TOperand {
 public:
  // The node must outlive the operand, as the token may be the node itself. Callers must not write
  // through it.
  TOperand(const TExpToken& node, const TContext& context) {
    if (ReadableInPlace(node)) {
      // The operators only read a terminated constant; nothing writes to it.
      token_ = const_cast<TExpToken*>(&node);
    } else {
      owned_ = Evaluate(node, context);
      token_ = owned_.get();
    }
  }
  TExpToken& operator*() const { return *token_; }
  TExpToken* operator->() const { return token_; }

 private:
  // A parameter is evaluated into a copy even though its class is constant. A text must have a
  // zero byte inside its buffer, because it is read up to its terminator: "abc" in 4 bytes with a
  // closing zero is read in place, "abc" filling exactly 3 bytes is not.
  static bool ReadableInPlace(const TExpToken& node) {
    if (node.TokenClass != tcConstant || node.IsParameter || node.ValueCapacity <= 0) return false;
    if (node.DataType != kFieldString && node.DataType != kFieldBlob) return true;
    return std::memchr(node.Value(), 0, node.ValueCapacity) != nullptr;
  }
  // Stays empty when the node is read in place; otherwise it keeps alive the token that token_
  // points to.
  TValuePtr owned_;
  TExpToken* token_ = nullptr;
};

// A missing argument becomes a NULL constant, so callers need no null pointer test. An IF without
// its third argument thus gives NULL when the condition fails.
TValuePtr EvaluateArgument(const TExpToken& node, std::size_t index, const TContext& context) {
  const TExpToken* argument = node.GetArgument(index);
  if (argument == nullptr) {
    TValuePtr empty = ClearedValue();
    empty->TokenClass = tcConstant;
    empty->IsNull = true;
    return empty;
  }
  return Evaluate(*argument, context);
}

// The view points into the token's own buffer, so the token must live as long as the view. It ends
// at the first zero byte. A NULL number or date reads as empty text, while a NULL string or blob
// is still read from its buffer.
std::string_view TextView(TExpToken& token) {
  if (token.IsNull && token.DataType != kFieldString && token.DataType != kFieldBlob) return {};
  return std::string_view(TokenText(token));
}

// Clears the value bytes along with setting the flag, so that no bytes copied from the node remain
// under a NULL. The clamp keeps the clearing inside the buffer whatever Size says.
void SetNullValue(TExpToken& result) {
  result.IsNull = true;
  std::memset(result.Value(), 0, std::clamp(result.Size, 0, result.ValueCapacity));
}

// Conditions are stored as a word of 0 or 1; the readers in this code test it for non-zero.
void SetBoolean(TExpToken& result, bool value) {
  result.SetWord(value ? 1 : 0);
  result.IsNull = false;
}

void SetInteger(TExpToken& result, std::int32_t value) {
  result.SetInt32(value);
  result.IsNull = false;
}

// A text result: an empty text is NULL.
void SetTextResult(TExpToken& result, std::string_view text, bool exactSize) {
  // One byte more than the text, for the terminator. "abc" needs 4: a result declared with Size 11
  // keeps 11 unless exactSize is set, which makes it 4, while a declared Size of 2 is raised to 4
  // in either case.
  const std::int32_t needed = static_cast<std::int32_t>(text.size()) + 1;
  result.SetValueBuffer(needed);
  if (!text.empty()) std::memmove(result.Value(), text.data(), text.size());
  std::memset(result.Value() + text.size(), 0, result.ValueCapacity - text.size());
  if (exactSize || result.Size < needed) result.Size = needed;
  result.IsNull = text.empty();
}

// Does not look at the NULL flag. Values too large for 32 bits stop at the limit instead of
// wrapping, so 3000000000 gives 2147483647, and a fraction is cut towards zero, so 2.9 gives 2.
std::int32_t IntegerValue(const TExpToken& t) {
  switch (t.DataType) {
    case kFieldSmallint:
      return t.GetInt16();
    case kFieldWord:
      return t.GetWord();
    case kFieldLargeint:
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(t.GetInt64(), INT32_MIN, INT32_MAX));
    case kFieldFloat:
      return static_cast<std::int32_t>(std::clamp(t.GetDouble(), -2147483648.0, 2147483647.0));
    default:
      return t.GetInt32();
  }
}

// Positions count from 1, and a missing, NULL or smaller start means 1. For "abcdef" from 3 for 2,
// substr(2, min(2, 4)) gives "cd". The arithmetic is in 64 bits so that extreme 32-bit arguments
// cannot overflow it.
void EvalSubstring(const TExpToken& node, TExpToken& result, const TContext& context) {
  TValuePtr text = EvaluateArgument(node, 0, context);
  TValuePtr start = EvaluateArgument(node, 1, context);
  const std::string_view value = TextView(*text);
  const std::int64_t length = static_cast<std::int64_t>(value.size());
  std::int64_t from = start->IsNull ? 1 : IntegerValue(*start);
  if (from < 1) from = 1;
  // Without a third argument the part runs to the end of the text; a NULL third argument gives a
  // count of 0 and so a NULL result.
  std::int64_t count = length - from + 1;
  if (node.GetArgument(2) != nullptr) {
    TValuePtr forValue = EvaluateArgument(node, 2, context);
    count = forValue->IsNull ? 0 : IntegerValue(*forValue);
  }
  if (count < 0) count = 0;
  std::string_view part;
  // A start past the end must not reach substr, which would throw; the part then stays empty and
  // the result is NULL. A count beyond the end is cut: "abcdef" from 5 for 10 gives "ef".
  if (from <= length) part = value.substr(from - 1, std::min(count, length - from + 1));
  SetTextResult(result, part, false);
}

// The arguments come as search text, replacement, then the text to change. The replaced text may
// be longer than the declared size, so the result takes its exact size.
void EvalReplace(const TExpToken& node, TExpToken& result, const TContext& context) {
  TValuePtr search = EvaluateArgument(node, 0, context);
  TValuePtr replacement = EvaluateArgument(node, 1, context);
  TValuePtr text = EvaluateArgument(node, 2, context);
  const std::string replaced = ReplaceAllOccurrences(TextView(*search), TextView(*replacement), TextView(*text));
  SetTextResult(result, replaced, true);
}

void EvalTrim(const TExpToken& node, TExpToken& result, const TContext& context) {
  const TExpToken* character = node.GetArgument(0);
  // Read straight from the argument's node, without evaluating it, and just the first byte counts.
  // A missing argument means a blank.
  const char c = character != nullptr && character->ValueCapacity > 0 ? static_cast<char>(character->Value()[0]) : ' ';
  TValuePtr text = EvaluateArgument(node, 1, context);
  std::string_view value = TextView(*text);
  // Each test excludes the opposite one-sided form, so trimming both sides passes through both
  // loops. Trimming "x" from "xxaxx" gives "axx" leading, "xxa" trailing and "a" for both.
  if (node.Code != fnTrimTrailing)
    while (!value.empty() && value.front() == c) value.remove_prefix(1);
  if (node.Code != fnTrimLeading)
    while (!value.empty() && value.back() == c) value.remove_suffix(1);
  SetTextResult(result, value, false);
}

void EvalExtract(const TExpToken& node, TExpToken& result, const TContext& context) {
  TValuePtr value = EvaluateArgument(node, 0, context);
  if (value->IsNull) return SetNullValue(result);
  std::int64_t day = 0;
  std::int32_t ms = 0;
  bool hasDate = true, hasTime = true;
  switch (value->DataType) {
    case kFieldDate:
      day = value->GetInt32();
      hasTime = false;
      break;
    case kFieldTime:
      // A time has no date of its own; this day makes the serial below 0, so the calendar routines
      // still get a valid day.
      day = kDateDelta;
      ms = value->GetInt32();
      hasDate = false;
      break;
    case kFieldTimestamp:
      SplitTimestamp(value->GetDouble(), day, ms);
      break;
    default:
      // A value that is neither date, time nor timestamp gives 0, whereas a NULL of whatever type
      // gave NULL above.
      return SetInteger(result, 0);
  }
  // Half the 32-bit range bounds the serial before it is narrowed, which leaves the calendar
  // routines room to add to it or subtract from it.
  const std::int32_t serial = static_cast<std::int32_t>(std::clamp<std::int64_t>(day - kDateDelta, INT32_MIN / 2, INT32_MAX / 2));
  int year = 0, month = 0, dayOfMonth = 0;
  CivilFromDayNumber(serial, year, month, dayOfMonth);
  // The time parts are cut from whole seconds: 3723000 ms is 3723 seconds, which gives hour 1,
  // minute 62 % 60 = 2 and second 3.
  const std::int32_t seconds = ms / 1000;
  std::int32_t part = 0;
  switch (node.Code) {
    case fnExtractYear:
      part = hasDate ? year : 0;
      break;
    case fnExtractMonth:
      part = hasDate ? month : 0;
      break;
    case fnExtractDay:
      part = hasDate ? dayOfMonth : 0;
      break;
    case fnExtractWeek:
      part = IsoWeekOfYear(serial);
      break;
    case fnExtractDayOfWeek:
      part = IsoDayOfWeek(serial);
      break;
    case fnExtractDayOfYear:
      part = DayOfYear(serial);
      break;
    case fnExtractHour:
      part = hasTime ? seconds / 3600 : 0;
      break;
    case fnExtractMinute:
      part = hasTime ? seconds / 60 % 60 : 0;
      break;
    case fnExtractSecond:
      part = hasTime ? seconds % 60 : 0;
      break;
    default:
      break;
  }
  SetInteger(result, part);
}

void EvalAbs(const TExpToken& node, TExpToken& result, const TContext& context) {
  TValuePtr value = EvaluateArgument(node, 0, context);
  if (value->IsNull) return SetNullValue(result);
  result.IsNull = false;
  switch (value->DataType) {
    case kFieldSmallint: {
      const std::int16_t v = value->GetInt16();
      // The smallest value has no positive counterpart in its type, so -32768 stays as it is; the
      // two wider integer types follow the same rule.
      result.SetInt16(v < 0 && v != INT16_MIN ? static_cast<std::int16_t>(-v) : v);
      break;
    }
    case kFieldInteger: {
      const std::int32_t v = value->GetInt32();
      result.SetInt32(v < 0 && v != INT32_MIN ? -v : v);
      break;
    }
    case kFieldLargeint: {
      const std::int64_t v = value->GetInt64();
      result.SetInt64(v < 0 && v != INT64_MIN ? -v : v);
      break;
    }
    case kFieldFloat:
      result.SetDouble(std::fabs(value->GetDouble()));
      break;
    case kFieldWord:
      result.SetWord(value->GetWord());
      break;
    case kFieldBcd:
      // The sign is changed by way of TCurrency. A value that cannot be converted makes the result
      // NULL instead of ending the whole evaluation.
      try {
        const TCurrency c = BcdToCurrency(BcdFromBytes(value->Value()));
        TBcd bcd;
        CurrencyToBcd(value->Scale, bcd, c < 0 ? -c : c);
        BcdToBytes(bcd, result.Value());
      } catch (const EConvertError&) {
        SetNullValue(result);
      }
      break;
    default:
      break;
  }
}

void EvalRound(const TExpToken& node, TExpToken& result, const TContext& context) {
  TValuePtr value = EvaluateArgument(node, 0, context);
  if (value->IsNull) return SetNullValue(result);
  std::int32_t places = 0;
  // The number of places is read from the node as it stands, without evaluating it. No argument
  // means 0 places, and values outside 0 to 32 are brought to the nearest limit.
  if (const TExpToken* digits = node.GetArgument(1)) places = std::clamp(IntegerValue(*digits), 0, 32);
  result.IsNull = false;
  if (value->DataType == kFieldFloat) {
    result.SetDouble(static_cast<double>(RoundToDecimals(static_cast<std::uint8_t>(places), value->GetDouble())));
  } else if (value->DataType == kFieldBcd) {
    try {
      // BCD values are rounded as currency, to 4 places at most, so a request for 6 places rounds
      // to 4.
      const TCurrency c = RoundCurrency(static_cast<std::uint8_t>(std::min(places, 4)),
                                        BcdToCurrency(BcdFromBytes(value->Value())));
      TBcd bcd;
      CurrencyToBcd(node.Scale, bcd, c);
      BcdToBytes(bcd, result.Value());
    } catch (const EConvertError&) {
      SetNullValue(result);
    }
  }
}

// TEXTSEARCH and TEXTOCCURS ask the cursor behind the column.
void EvalTextSearch(const TExpToken& node, TExpToken& result, const TContext& context) {
  TValuePtr search = EvaluateArgument(node, 0, context);
  TValuePtr column = EvaluateArgument(node, 1, context);
  // The cursor travels with the evaluated column token. Without one, the search answers false and
  // the count is 0.
  IExpressionCursor* cursor = column->Cursor;
  const std::string_view words = TextView(*search), text = TextView(*column);
  if (node.Code == fnTextSearch) {
    SetBoolean(result, cursor != nullptr && cursor->TextSearch(column->FieldNumber, words, text));
  } else {
    SetInteger(result, cursor != nullptr ? cursor->TextOccurs(column->FieldNumber, words, text) : 0);
  }
}

// POS or OCCURS; with `anyOccurrence` OCCURS gives a number above 0 exactly
// when it would (the first occurrence's position), without counting on.
std::int32_t EvalPosOrOccurs(const TExpToken& node, const TContext& context, bool anyOccurrence) {
  // Argument 0 is the text looked for and argument 1 the text searched; if either is missing, or
  // the searched text is NULL, the answer is 0. For "a" in "banana" OCCURS counts 3, while
  // anyOccurrence stops at the first position; both are above 0.
  if (node.GetArgument(0) == nullptr || node.GetArgument(1) == nullptr) return 0;
  TOperand search(*node.GetArgument(0), context);
  TOperand text(*node.GetArgument(1), context);
  if (text->IsNull) return 0;
  const std::string_view sub = TextView(*search), value = TextView(*text);
  return node.Code == fnPos || anyOccurrence ? TextPosition(sub, value) : CountOccurrences(sub, value);
}

// A function added to the table: its evaluator is given its arguments'
// values. A code no function has leaves the node's value.
void EvalAddedFunction(const TExpToken& node, TExpToken& result, const TContext& context) {
  const TFunctionDescriptor* function = FunctionByCode(node.Code);
  if (function == nullptr || function->Evaluate == nullptr) return;
  // This vector owns the values and the next one lends them out as plain pointers, which stay
  // valid until the evaluator returns. All arguments are evaluated before the call, so an added
  // function cannot skip one.
  std::vector<TValuePtr> values;
  std::vector<TExpToken*> arguments;
  values.reserve(node.Arguments.size());
  arguments.reserve(node.Arguments.size());
  for (std::size_t i = 0; i < node.Arguments.size(); ++i) {
    values.push_back(EvaluateArgument(node, i, context));
    arguments.push_back(values.back().get());
  }
  function->Evaluate(node, result, arguments);
}

void EvalFunction(const TExpToken& node, TExpToken& result, const TContext& context) {
  switch (node.Code) {
    case fnSum:
    case fnRunSum:
    case fnCount:
    case fnMin:
    case fnMax:
    case fnAvg: {
      // For a single record an aggregate is just its argument's value, which replaces the node's
      // copy as a whole; nothing is accumulated here.
      TValuePtr value = EvaluateArgument(node, 0, context);
      result.AssignNode(*value);
      return;
    }
    case fnUpper:
    case fnLower: {
      TValuePtr value = EvaluateArgument(node, 0, context);
      // The value is moved into the result first and its case changed there in place, so the
      // tree's own text is not altered.
      result.TakeValue(*value);
      char* text = const_cast<char*>(TokenText(result));
      if (node.Code == fnUpper) UpperCaseLocale(context.languageId, context.sortId, text);
      else LowerCaseLocale(context.languageId, context.sortId, text);
      return;
    }
    case fnSubstring:
      return EvalSubstring(node, result, context);
    case fnReplace:
      return EvalReplace(node, result, context);
    case fnPos:
    case fnOccurs:
      return SetInteger(result, EvalPosOrOccurs(node, context, false));
    case fnTrimLeading:
    case fnTrimTrailing:
    case fnTrimBoth:
      return EvalTrim(node, result, context);
    case fnLength: {
      TValuePtr text = EvaluateArgument(node, 0, context);
      // A NULL text has a NULL length, not 0. For other texts the bytes before the first zero byte
      // are counted.
      if (text->IsNull) return SetNullValue(result);
      return SetInteger(result, static_cast<std::int32_t>(TextView(*text).size()));
    }
    case fnCast: {
      TValuePtr value = EvaluateArgument(node, 0, context);
      return EvalCast(result, *value);
    }
    case fnIf: {
      TValuePtr condition = EvaluateArgument(node, 0, context);
      // Just the chosen branch is evaluated, so an error the other one would raise does not occur.
      // The value is then cast to the type of the IF node.
      TValuePtr value = EvaluateArgument(node, condition->GetWord() != 0 ? 1 : 2, context);
      return EvalCast(result, *value);
    }
    case fnIfNull: {
      TValuePtr test = EvaluateArgument(node, 0, context);
      // Takes three arguments: the tested value, the result when it is NULL, and the result when
      // it is not.
      TValuePtr value = EvaluateArgument(node, test->IsNull ? 1 : 2, context);
      return EvalCast(result, *value);
    }
    case fnCoalesce:
      for (std::size_t i = 0; i < node.Arguments.size(); ++i) {
        TValuePtr value = EvaluateArgument(node, i, context);
        // Stops at the first argument that is not NULL. If casting that one fails, the result is
        // NULL and later arguments are not tried.
        if (!value->IsNull) return EvalCast(result, *value);
      }
      return SetNullValue(result);
    case fnAbs:
      return EvalAbs(node, result, context);
    case fnRound:
      return EvalRound(node, result, context);
    case fnTextSearch:
    case fnTextOccurs:
      return EvalTextSearch(node, result, context);
    case fnLastAutoInc:
    case fnIdentCurrent:
      return SetInteger(result, node.SourceTable != nullptr ? node.SourceTable->LastRecordID() : 0);
    default:
      // Relies on the extract codes being numbered without a gap from year to second; a code
      // outside that range goes to the function table.
      if (node.Code >= fnExtractYear && node.Code <= fnExtractSecond) return EvalExtract(node, result, context);
      return EvalAddedFunction(node, result, context);
  }
}

// Items are evaluated one by one up to the first equal one, so an early match saves the rest. An
// empty list gives false, which PredicateHolds turns into true for NOT IN.
bool EvalInList(const TExpToken& node, const TContext& context) {
  TValuePtr value = EvaluateArgument(node, 0, context);
  for (std::size_t i = 1; i < node.Arguments.size(); ++i) {
    TValuePtr item = EvaluateArgument(node, i, context);
    if (EvalComparison(opEqual, *value, *item, context.languageId, context.sortId)) return true;
  }
  return false;
}

bool EvalInSelect(const TExpToken& node, const TContext& context) {
  TValuePtr value = EvaluateArgument(node, 0, context);
  TValuePtr subSelect = EvaluateArgument(node, 1, context);
  IDataQuery* query = subSelect->Query;
  // Without a query behind the sub-select nothing can match: IN is false and NOT IN is true.
  if (query == nullptr) return false;
  // Builds the comparison "value = sub-select column" for the query to test. The right side can
  // serve as a column because EvaluateInto turns an evaluated sub-select into a column token.
  TExpTokenPtr condition = MakeExpToken();
  condition->TokenClass = tcBinary;
  condition->Code = opEqual;
  condition->Text.assign(1, '=');
  condition->DataType = kFieldBoolean;
  condition->Size = 2;
  condition->Left = value.get();
  condition->Right = subSelect.get();
  // The operands belong to value and subSelect, and the condition merely borrows them. Being
  // declared after it, this guard runs first and cuts the links before the condition is freed,
  // also when the query throws.
  struct TUnlink {
    TExpToken& token;
    ~TUnlink() { token.Left = token.Right = nullptr; }
  } unlink{*condition};
  return query->SubSelectHolds(*condition);
}

// Both bounds are inclusive. A value below the lower bound settles the answer without evaluating
// the upper one, and the inner block returns the lower bound's token to the store before the next
// is taken.
bool EvalBetween(const TExpToken& node, const TContext& context) {
  TValuePtr value = EvaluateArgument(node, 0, context);
  {
    TValuePtr low = EvaluateArgument(node, 1, context);
    if (!EvalComparison(opGreaterEqual, *value, *low, context.languageId, context.sortId)) return false;
  }
  TValuePtr high = EvaluateArgument(node, 2, context);
  return EvalComparison(opLessEqual, *value, *high, context.languageId, context.sortId);
}

// PredicateHolds treats each code it does not name as a form of BETWEEN, so a new predicate must
// be added there as well as here.
bool IsBooleanPredicate(std::uint8_t code) {
  switch (code) {
    case prLike:
    case prNotLike:
    case prIn:
    case prNotIn:
    case prInSelect:
    case prNotInSelect:
    case prBetween:
    case prNotBetween:
      return true;
    default:
      return false;
  }
}

bool EvalLike(const TExpToken& node, const TContext& context) {
  // A missing operand counts as NULL; a constant pattern is read in place.
  const TExpToken* tested = node.GetArgument(0);
  const TExpToken* patternNode = node.GetArgument(1);
  if (tested == nullptr || patternNode == nullptr) {
    // The answer is already false, but the tested operand is still evaluated, so an error in it is
    // raised as usual.
    if (tested != nullptr) Evaluate(*tested, context);
    return false;
  }
  TOperand value(*tested, context);
  TOperand pattern(*patternNode, context);
  // A NULL on either side gives false here, and PredicateHolds therefore answers true for NOT
  // LIKE.
  if (value->IsNull || pattern->IsNull) return false;
  // A pattern that is the same for every row is prepared once; one read
  // from a column changes from row to row and is walked as it stands.
  if (ContainsColumn(patternNode))
    return MatchLikePattern(context.languageId, context.sortId, TextView(*value), TextView(*pattern));
  return PreparedLikePattern(context.languageId, context.sortId, TextView(*pattern)).Matches(TextView(*value));
}

// The answer of a predicate for which IsBooleanPredicate holds.
bool PredicateHolds(const TExpToken& node, const TContext& context) {
  // Comparing the plain answer with "is this the positive form" handles negation: for NOT IN with
  // no match, false == false gives true.
  switch (node.Code) {
    case prLike:
    case prNotLike:
      return EvalLike(node, context) == (node.Code == prLike);
    case prIn:
    case prNotIn:
      return EvalInList(node, context) == (node.Code == prIn);
    case prInSelect:
    case prNotInSelect:
      return EvalInSelect(node, context) == (node.Code == prInSelect);
    default:
      return EvalBetween(node, context) == (node.Code == prBetween);
  }
}

void EvalPredicate(const TExpToken& node, TExpToken& result, const TContext& context) {
  // A predicate code outside the boolean set leaves the result as the node's copy.
  if (!IsBooleanPredicate(node.Code)) return;
  const bool answer = PredicateHolds(node, context);
  result.DataType = kFieldBoolean;
  SetBoolean(result, answer);
}

void EvalLogical(const TExpToken& node, TExpToken& result, const TContext& context) {
  // The right operand first: it alone may decide.
  TValuePtr right = Evaluate(*node.Right, context);
  // A zero right side settles AND and a non-zero one settles OR; the left operand is then not
  // evaluated at all. The result takes over the right token whole, its NULL flag included.
  const bool decided = node.Code == opAnd ? right->GetWord() == 0 : right->GetWord() != 0;
  if (decided) {
    result.AssignNode(*right);
    return;
  }
  TValuePtr left = Evaluate(*node.Left, context);
  EvalBinaryOperator(node.Code, *left, *right, result, context.languageId, context.sortId);
}

// `result` starts as a copy of the node (AssignNode or ResetTo).
void EvaluateInto(const TExpToken& node, TExpToken& result, const TContext& context) {
  switch (node.TokenClass) {
    case tcUnary: {
      if (node.Left == nullptr) break;
      TValuePtr operand = Evaluate(*node.Left, context);
      EvalUnaryOperator(node.Code, *operand, result);
      break;
    }
    case tcBinary: {
      if (node.Left == nullptr || node.Right == nullptr) break;
      // AND and OR branch off before the operands are read, because the code below evaluates both
      // sides unconditionally.
      if (node.Code == opAnd || node.Code == opOr) {
        EvalLogical(node, result, context);
        break;
      }
      TOperand left(*node.Left, context);
      TOperand right(*node.Right, context);
      // The type and size come from the operands' actual values, not from what the node was given
      // earlier. The buffer has to be sized afterwards and before the operator writes into it.
      TypeBinaryNode(result, *left, *right);
      if (result.Size > 0) result.SetValueBuffer(result.Size);
      EvalBinaryOperator(node.Code, *left, *right, result, context.languageId, context.sortId);
      break;
    }
    case tcPartialMatch: {
      if (node.Left == nullptr || node.Right == nullptr) break;
      TOperand left(*node.Left, context);
      TOperand right(*node.Right, context);
      // A partial length has a meaning just for text; other types are compared in full by the
      // ordinary operator.
      if (IsStringOrBlob(left->DataType))
        EvalPartialMatch(node.Code, node.PartialLength, node.CaseInsensitive, *left, *right, result,
                         context.languageId, context.sortId);
      else
        EvalBinaryOperator(node.Code, *left, *right, result, context.languageId, context.sortId);
      break;
    }
    case tcColumn:
      if (context.columns != nullptr) {
        context.columns->FetchColumnValue(context.record, result);
      } else if (!node.FromStringConstant) {
        RaiseEngineError(LDB_SQLPARSE, {}, {}, {}, {}, {}, {},
                         "Internal error: Column '" + node.Name + "'" + " specified illegally");
      }
      break;
    case tcFunction:
      EvalFunction(node, result, context);
      break;
    case tcPredicate:
      EvalPredicate(node, result, context);
      break;
    default:
      break;
  }
  // The result is now a value that stands alone, so it drops whatever links to operands its copy
  // of the node brought. A sub-select becomes a column token instead of a constant, which
  // EvalInSelect builds on.
  result.TokenClass = node.TokenClass == tcSubSelect ? tcColumn : tcConstant;
  result.Left = result.Right = result.Third = nullptr;
  result.Arguments.clear();
}

// What a condition's value token would say: its word non-zero, its NULL flag.
struct TAnswer {
  // The two are kept apart because EvaluateCondition ignores the NULL flag while
  // EvaluateFilterCondition rejects on it.
  bool holds;
  bool isNull;
};

// OCCURS(...) > 0 (an integer OCCURS against an integer constant 0) asks
// only whether there is an occurrence: the search may stop at the first.
bool IsOccursPresenceTest(const TExpToken& left, const TExpToken& right) {
  // Another constant does not qualify: OCCURS(...) > 1 needs the real count. The capacity test
  // comes before the reads so that GetInt32 stays inside the constant's buffer.
  if (left.TokenClass != tcFunction || left.Code != fnOccurs || left.DataType != kFieldInteger) return false;
  if (right.TokenClass != tcConstant || right.IsParameter || right.IsNull || right.ValueCapacity < 4) return false;
  return (right.DataType == kFieldInteger && right.GetInt32() == 0) ||
         (right.DataType == kFieldSmallint && right.GetInt16() == 0);
}

// A condition answered without a value token of its own where its shape
// allows (AND, OR, NOT, comparisons and the boolean predicates); other
// nodes are evaluated. The order in which operands are read is the
// evaluator's.
TAnswer Answer(const TExpToken& node, const TContext& context) {
  switch (node.TokenClass) {
    case tcUnary:
      // The operand's answer is reversed, while the NULL flag is the one stored in the node
      // itself.
      if (node.Code == opNot && node.Left != nullptr) return {!Answer(*node.Left, context).holds, node.IsNull};
      break;
    case tcBinary: {
      if (node.Left == nullptr || node.Right == nullptr) break;
      if (node.Code == opAnd || node.Code == opOr) {
        // As EvalLogical: a deciding right operand is the answer as it stands.
        const TAnswer right = Answer(*node.Right, context);
        // One test covers both operators: AND is settled when the right side does not hold (false
        // == false), OR when it does (true == true).
        if (right.holds == (node.Code == opOr)) return right;
        // When the right side did not decide, the left one alone is the answer: true AND x is x,
        // and false OR x is x.
        return {Answer(*node.Left, context).holds, false};
      }
      // The top bit is masked off, so codes that differ in that bit alone share this path. The
      // range test relies on the comparison codes being consecutive from opEqual to opLessEqual.
      const std::uint8_t op = node.Code & 0x7F;
      if (op < opEqual || op > opLessEqual) break;
      if (op == opGreater && IsOccursPresenceTest(*node.Left, *node.Right))
        return {EvalPosOrOccurs(*node.Left, context, true) > 0, false};
      TOperand left(*node.Left, context);
      TOperand right(*node.Right, context);
      return {EvalComparison(op, *left, *right, context.languageId, context.sortId), false};
    }
    case tcPredicate:
      if (IsBooleanPredicate(node.Code)) return {PredicateHolds(node, context), false};
      break;
    default:
      break;
  }
  // Arithmetic, columns, constants, functions and whatever else broke out above are evaluated in
  // full, and the word of their value is the answer.
  TValuePtr value = Evaluate(node, context);
  return {value->GetWord() != 0, value->IsNull};
}

}  // namespace

TExpTokenPtr EvaluateExpression(const TExpToken& node, const std::uint8_t* record, IColumnValueSource* columns,
                                std::uint16_t languageId, std::uint16_t sortId) {
  // Made with MakeExpToken rather than taken from the thread's store, so the caller can keep the
  // result for as long as it likes.
  TExpTokenPtr result = MakeExpToken();
  result->AssignNode(node);
  EvaluateInto(node, *result, TContext{record, columns, languageId, sortId});
  return result;
}

bool EvaluateCondition(const TExpToken& node, const std::uint8_t* record, IColumnValueSource* columns,
                       std::uint16_t languageId, std::uint16_t sortId) {
  // Goes by the word alone: a non-zero word counts as true even if the NULL flag is set.
  return Answer(node, TContext{record, columns, languageId, sortId}).holds;
}

bool EvaluateFilterCondition(const TExpToken& node, const std::uint8_t* record, IColumnValueSource* columns,
                             std::uint16_t languageId, std::uint16_t sortId) {
  const TAnswer answer = Answer(node, TContext{record, columns, languageId, sortId});
  // Stricter than EvaluateCondition: a record whose answer is flagged NULL does not pass the
  // filter.
  return answer.holds && !answer.isNull;
}

// The target must arrive with its type, size and scale set, since they say what to convert to. At
// least one byte is reserved so that Value() has room even for a size of 0.
void EvalCast(TExpToken& target, const TExpToken& source) {
  target.SetValueBuffer(std::max(target.Size, 1));
  const std::int32_t targetBytes = std::clamp(target.Size, 0, target.ValueCapacity);
  if (source.IsNull) {
    std::memset(target.Value(), 0, targetBytes);
    target.IsNull = true;
    return;
  }
  target.IsNull = false;
  const std::int32_t sourceBytes = std::clamp(source.Size, 0, source.ValueCapacity);
  // Blobs are copied byte for byte without conversion. A target that is not a string grows or
  // shrinks to the source's size, while a string keeps its declared size and is cut: "abcdef" into
  // 5 bytes gives "abcd" and a zero.
  if (target.DataType == kFieldBlob || source.DataType == kFieldBlob) {
    if (target.DataType != kFieldString) {
      target.SetValueBuffer(std::max(sourceBytes, 1));
      target.Size = sourceBytes;
      std::memcpy(target.Value(), source.Value(), sourceBytes);
    } else if (targetBytes > 0) {
      const std::int32_t n = std::min(targetBytes, sourceBytes);
      std::memset(target.Value(), 0, targetBytes);
      std::memcpy(target.Value(), source.Value(), n);
      target.Value()[targetBytes - 1] = 0;
    }
    return;
  }
  // The conversion works in place: the source bytes go in and the converted ones come out of the
  // same buffer. Source bytes beyond its size are left off.
  std::uint8_t work[kConversionBufferSize] = {};
  std::memcpy(work, source.Value(), std::min<std::int32_t>(sourceBytes, kConversionBufferSize));
  auto size8 = [](std::int32_t size) { return static_cast<std::uint8_t>(std::clamp(size, 0, kConversionBufferSize)); };
  const bool converted = ConvertFieldValue(source.DataType, size8(source.Size), source.Scale, target.DataType,
                                           size8(target.Size), target.Scale, work);
  // Cleared before the outcome is tested, so a failed conversion leaves a NULL with zero bytes and
  // a short value has zeros after it.
  std::memset(target.Value(), 0, targetBytes);
  if (!converted) {
    target.IsNull = true;
    return;
  }
  std::memcpy(target.Value(), work, std::min<std::int32_t>(targetBytes, kConversionBufferSize));
  if (target.DataType == kFieldString && targetBytes > 0) target.Value()[targetBytes - 1] = 0;
  // An empty string counts as NULL, the same rule SetTextResult follows. This must come after the
  // terminator is set, because a one-byte string becomes empty through it.
  if (target.DataType == kFieldString) target.IsNull = target.Value()[0] == 0;
}

}  // namespace ldb
