/*
 * Gives each node of a parsed expression tree its result type and stops with an error where
 * operands or arguments do not fit. CheckExpressionTypes builds a TChecker for one call, and the
 * recursive Check links a node to its parent, picks a routine by token class and visits the
 * children before the node's own type is settled. The tree is changed in place along the way:
 * quoted texts may turn into columns, date texts into date values, and a bare boolean used as a
 * condition into a comparison with True. Errors leave through RaiseExpressionError, so a tree that
 * failed may be partly rewritten.
 */
#include "engine/expressions/type_check.h"

#include "engine/expressions/function_table.h"

#include <algorithm>
#include <cstring>

#include "engine/expressions/exp_tree.h"
#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/text_routines.h"

namespace ldb {

namespace {

// Walks one tree for one context. The children are typed first because every parent rule reads
// their DataType, SubType, Size and Scale. Rewrites keep the same token object, so a reference
// taken before a child is checked still points to the right node afterwards.
class TChecker {
 public:
  explicit TChecker(const TTypeCheckContext& context) : context_(context) {}

  void Check(TExpToken& node, TExpToken* parent, bool stringsAsColumns);

 private:
  [[noreturn]] void Fail(const std::string& message) const {
    RaiseExpressionError(context_.ErrorCode, context_.DatabaseName, context_.TableName, message);
  }
  // message + " in " + context
  [[noreturn]] void FailIn(const std::string& message) const { Fail(message + " in " + context_.ContextText); }

  static std::string Kind(const TExpToken& token);
  TExpToken& Argument(TExpToken& node, std::size_t index) const;
  // Returns the argument after its check, so the caller reads its final type. The function node
  // becomes the parent, and since that is no condition parent, a boolean argument is not wrapped
  // into "= True".
  TExpToken& CheckArgument(TExpToken& node, std::size_t index, bool stringsAsColumns) {
    TExpToken& argument = Argument(node, index);
    Check(argument, &node, stringsAsColumns);
    return argument;
  }
  void BindStringConstant(TExpToken& node) const;
  void CheckUnary(TExpToken& node, bool stringsAsColumns);
  void CheckBinary(TExpToken& node, bool stringsAsColumns);
  void CheckColumn(TExpToken& node);
  void CheckSubSelect(TExpToken& node);
  void CheckFunction(TExpToken& node, bool stringsAsColumns);
  void CheckAggregate(TExpToken& node, bool stringsAsColumns);
  void CheckTextFunction(TExpToken& node, bool stringsAsColumns);
  void CheckCastOrExtract(TExpToken& node, bool stringsAsColumns);
  void CheckOtherFunction(TExpToken& node, bool stringsAsColumns);
  void CheckPredicate(TExpToken& node, bool stringsAsColumns);
  void ConvertDateText(TExpToken& target, const TExpToken& like) const;
  void WrapBoolean(TExpToken& node) const;

  // Held by reference: the context must outlive the checker, which holds for the temporary made in
  // CheckExpressionTypes.
  const TTypeCheckContext& context_;
};

// Undoes BindStringConstant on a text that had matched a column name. It relies on the Saved
// fields filled there, so it is meant only for tokens with FromStringConstant set.
void TurnBackToConstant(TExpToken& token) {
  token.TokenClass = tcConstant;
  token.Name.clear();
  token.DataType = token.SavedType;
  token.SubType = token.SavedSubType;
  token.Size = token.SavedSize;
  token.Scale = token.SavedScale;
  token.FromStringConstant = false;
}

bool IsNullConstant(const TExpToken& token) { return token.TokenClass == tcConstant && token.IsNull; }

// Tells whether a boolean below this parent stands as a condition of its own. A null parent is the
// root of a condition; NOT, AND and OR pass conditions through. Below "=" or a function the
// boolean is just a value.
bool IsConditionParent(const TExpToken* parent) {
  return parent == nullptr ||
         (parent->TokenClass == tcUnary && parent->Code == opNot) ||
         (parent->TokenClass == tcBinary && (parent->Code == opAnd || parent->Code == opOr));
}

// SubType and Scale fall back to 0 when the caller leaves them out, so nothing from an earlier
// typing of the node stays behind.
void SetResult(TExpToken& node, std::uint8_t type, std::int32_t size, std::uint8_t subType = 0,
               std::uint8_t scale = 0) {
  node.DataType = type;
  node.Size = size;
  node.SubType = subType;
  node.Scale = scale;
}

void SetResultOf(TExpToken& node, const TExpToken& argument) {
  SetResult(node, argument.DataType, argument.Size, argument.SubType, argument.Scale);
}

std::string TChecker::Kind(const TExpToken& token) {
  switch (token.TokenClass) {
    case tcUnary:
    case tcBinary:
      return "expression";
    case tcColumn:
      return "column";
    case tcConstant:
      return "constant";
    case tcFunction:
      return "function";
    default:
      return "";
  }
}

// FailIn does not return, so the dereference is reached only with an argument present. The
// argument itself is not checked here; CheckArgument does that.
TExpToken& TChecker::Argument(TExpToken& node, std::size_t index) const {
  TExpToken* argument = node.GetArgument(index);
  if (argument == nullptr) FailIn("Missing argument of " + AsciiUpperCase(node.Text) + " function");
  return *argument;
}

// Tries a quoted text as a column name. If the binder knows it, the token becomes a column marked
// FromStringConstant, which lets CheckBinary reverse the choice later; otherwise it stays a
// constant with its former type. An empty text or "*" is not offered to the binder.
void TChecker::BindStringConstant(TExpToken& node) const {
  node.Name = node.Text.substr(0, kMaxTokenNameLength);
  if (node.Name.empty() || node.Name == "*") return;
  // Saved before the binder runs, because binding may replace the type fields. Both the failure
  // branch below and TurnBackToConstant restore from these copies.
  node.SavedType = node.DataType;
  node.SavedSubType = node.SubType;
  node.SavedSize = node.Size;
  node.SavedScale = node.Scale;
  if (context_.Binder != nullptr && context_.Binder->BindColumnToken(node)) {
    node.TokenClass = tcColumn;
    node.FromStringConstant = true;
  } else {
    node.Name.clear();
    node.DataType = node.SavedType;
    node.SubType = node.SavedSubType;
    node.Size = node.SavedSize;
    node.Scale = node.SavedScale;
  }
}

void TChecker::Check(TExpToken& node, TExpToken* parent, bool stringsAsColumns) {
  // Must come before the dispatch: WrapBoolean and TypeValueArguments look at node.Parent to
  // decide whether a boolean is a condition.
  node.Parent = parent;
  // Done before the switch so that a text which binds is dispatched as a column. Parameters are
  // exempt: their text is a value, not a name.
  if (stringsAsColumns && node.TokenClass == tcConstant && node.DataType == kFieldString && !node.IsParameter)
    BindStringConstant(node);
  switch (node.TokenClass) {
    case tcUnary:
      return CheckUnary(node, stringsAsColumns);
    case tcBinary:
      return CheckBinary(node, stringsAsColumns);
    case tcColumn:
      return CheckColumn(node);
    case tcSubSelect:
      return CheckSubSelect(node);
    case tcFunction:
      return CheckFunction(node, stringsAsColumns);
    case tcPredicate:
      return CheckPredicate(node, stringsAsColumns);
    default:
      return;
  }
}

// The operand may have been rewritten by its own check, for example NOT Active into NOT (Active =
// True). It is still the same token and still boolean, so the rules below see the right type.
void TChecker::CheckUnary(TExpToken& node, bool stringsAsColumns) {
  if (node.Left == nullptr) FailIn("Missing operand of '" + node.Text + "' operator");
  TExpToken& operand = *node.Left;
  Check(operand, &node, stringsAsColumns);
  if (!UnaryAllowed(node.Code, operand.DataType))
    FailIn("Type mismatch between '" + node.Text + "'" + " operator and " + "'" + operand.Text + "'");
  node.DataType = UnaryResultType(node.Code, operand.DataType);
  node.SubType = UnaryResultSubtype(node.Code, operand.DataType, operand.SubType);
  node.Size = operand.Size;
  node.Scale = operand.Scale;
}

// A date, time or timestamp text in place of `target`'s value.
void TChecker::ConvertDateText(TExpToken& target, const TExpToken& like) const {
  // The conversion replaces the text with the binary value in the same buffer, so the buffer is
  // grown to at least 256 bytes first. The type fields follow only after success, and the error
  // message uses Text, not the buffer.
  target.SetValueBuffer(std::max(target.ValueCapacity, 256));
  if (!AnsiStrToDateTimeValue(target.Value(), like.DataType))
    FailIn("Date, time, or timestamp expression expected, instead found '" + target.Text + "'");
  target.DataType = like.DataType;
  target.Size = like.Size;
  target.Scale = like.Scale;
  target.IsNull = false;
}

// The order of the steps matters: both sides are checked, a doubtful column is turned back into
// text, date texts are converted, and only then are the types compared and the result type set.
void TChecker::CheckBinary(TExpToken& node, bool stringsAsColumns) {
  if (node.Left == nullptr || node.Right == nullptr) FailIn("Missing operand of '" + node.Text + "' operator");
  TExpToken& left = *node.Left;
  TExpToken& right = *node.Right;
  Check(left, &node, stringsAsColumns);
  Check(right, &node, stringsAsColumns);
  // The range test relies on the comparison codes lying in one run from opEqual to opLessEqual. A
  // new operator code placed inside that run would be treated as a comparison here.
  const bool comparisonOrAdd = (node.Code >= opEqual && node.Code <= opLessEqual) || node.Code == opAdd;
  auto columnLike = [](const TExpToken& t) {
    return (t.TokenClass == tcColumn || t.TokenClass == tcFunction) && ContainsColumn(&t);
  };
  // With columns on both sides, a quoted text that happened to match a column name is taken as
  // text after all. For City = 'Name', where Name is also a column, the right side becomes the
  // constant 'Name' again. If both sides came from texts, only the right one is turned back, so
  // the left stays a column.
  if (comparisonOrAdd && columnLike(left) && columnLike(right)) {
    TExpToken* leftColumn = FindColumnToken(&left);
    TExpToken* rightColumn = FindColumnToken(&right);
    if (rightColumn->FromStringConstant) TurnBackToConstant(*rightColumn);
    else if (leftColumn->FromStringConstant) TurnBackToConstant(*leftColumn);
  }
  // Comes after the turn-back, so a text first taken for a column is also considered here. In
  // OrderDate = '2001-05-03' the right side becomes a date value, and the compatibility test below
  // then compares date with date.
  if (left.TokenClass == tcConstant || right.TokenClass == tcConstant) {
    const auto temporal = [](std::uint8_t t) { return t == kFieldDate || t == kFieldTime || t == kFieldTimestamp; };
    if (temporal(left.DataType) && right.DataType == kFieldString) ConvertDateText(right, left);
    else if (temporal(right.DataType) && left.DataType == kFieldString) ConvertDateText(left, right);
  }
  if (!OperandTypesCompatible(node.Code, left.DataType, left.SubType, right.DataType, right.SubType))
    FailIn("Type mismatch between " + Kind(left) + " " + "'" + left.Text + "'" + " and " + Kind(right) + " " + "'" +
           right.Text + "'");
  TypeBinaryNode(node, left, right);
}

// Makes a bare boolean a full comparison, so Active AND x > 1 becomes (Active = True) AND x > 1.
// In Active = True the parent is "=", so nothing is wrapped twice.
void TChecker::WrapBoolean(TExpToken& node) const {
  if (context_.WrapBooleans && node.DataType == kFieldBoolean && IsConditionParent(node.Parent))
    ExpandBooleanCondition(node);
}

// "*" names no single column and is passed over, as is every column when no binder is given; such
// tokens keep the type they came with. A text bound by BindStringConstant arrives here too and is
// bound again.
void TChecker::CheckColumn(TExpToken& node) {
  if (node.Name == "*" || context_.Binder == nullptr) return;
  if (!context_.Binder->BindColumnToken(node))
    Fail("Invalid column name '" + node.Name + "'" + " or table correlation name " + "'" + node.TableName + "'" +
         " specified in " + context_.ContextText);
  WrapBoolean(node);
}

// Without a query the token keeps its type. Otherwise it takes the place of a single value, so
// more than one result column is refused before binding.
void TChecker::CheckSubSelect(TExpToken& node) {
  if (node.Query == nullptr) return;
  if (node.Query->ResultColumnCount() > 1) Fail("More than 1 column for sub-select  specified in " + context_.ContextText);
  if (!node.Query->BindColumn(node))
    Fail("Invalid column name '" + node.Name + "'" + " or table correlation name " + "'" + node.TableName + "'" +
         " specified in " + context_.ContextText);
}

void TChecker::CheckAggregate(TExpToken& node, bool stringsAsColumns) {
  TExpToken& argument = CheckArgument(node, 0, stringsAsColumns);
  const std::string name = AsciiUpperCase(node.Text);
  const std::uint8_t t = argument.DataType;
  switch (node.Code) {
    case fnSum:
    case fnRunSum:
      if (!IsNumericType(t)) FailIn(name + " aggregate function " + "must contain a numeric expression");
      // Sums get a wider type than their input so that totals have room: 2-byte integers add up in
      // 4 bytes, 4-byte integers in 8. Other numeric types keep the argument's type, size and
      // scale.
      if (t == kFieldSmallint || t == kFieldWord) SetResult(node, kFieldInteger, 4);
      else if (t == kFieldInteger) SetResult(node, kFieldLargeint, 8);
      else SetResultOf(node, argument);
      return;
    case fnCount:
      // COUNT accepts an argument of any type, but CheckArgument above still requires one to be
      // present.
      SetResult(node, kFieldInteger, 4);
      return;
    default:  // MIN, MAX, AVG
      if (!(IsNumericType(t) || t == kFieldDate || t == kFieldTime || t == kFieldTimestamp))
        FailIn(name + " aggregate function " + "must contain a numeric, date, time, or timestamp expression");
      // An average of whole numbers need not be whole: the average of 1 and 2 is 1.5, so integral
      // input gives a float.
      if (node.Code == fnAvg && IsIntegralType(t)) {
        SetResult(node, kFieldFloat, 8);
      } else {
        SetResultOf(node, argument);
        // The smallest or largest value of an auto-increment column is an ordinary number, so the
        // result does not carry the marker on.
        if (node.SubType == kSubtypeAutoInc) node.SubType = 0;
      }
      return;
  }
}

// Functions over texts: UPPER, LOWER, SUBSTRING, REPLACE, POS, OCCURS, TRIM,
// LENGTH.
void TChecker::CheckTextFunction(TExpToken& node, bool stringsAsColumns) {
  auto stringLike = [](const TExpToken& t) { return IsStringLike(t.DataType, t.SubType); };
  // A memo source gives a memo result and a string gives a string, both with the source's size.
  // REPLACE thus reports the size of its IN text, whatever the length of the replacement.
  auto textResult = [&](const TExpToken& source) {
    SetResult(node, stringLike(source) && source.DataType == kFieldBlob ? kFieldBlob : kFieldString, source.Size,
              source.DataType == kFieldBlob ? kSubtypeMemo : 0);
  };
  switch (node.Code) {
    case fnUpper:
    case fnLower: {
      TExpToken& text = CheckArgument(node, 0, stringsAsColumns);
      if (!stringLike(text))
        FailIn(std::string("Type mismatch between ") + (node.Code == fnUpper ? "UPPER" : "LOWER") +
               " function and function argument");
      return textResult(text);
    }
    case fnSubstring: {
      TExpToken& text = CheckArgument(node, 0, stringsAsColumns);
      if (!stringLike(text)) FailIn("Expression argument of SUBSTRING function must be a string or memo");
      // The positions are checked with false, so a quoted text there is not looked up as a column.
      // Only kFieldInteger passes, not the other integral types. FOR may be left out, FROM may
      // not.
      if (CheckArgument(node, 1, false).DataType != kFieldInteger)
        FailIn("FROM argument of SUBSTRING function must be an integer value");
      if (node.GetArgument(2) != nullptr && CheckArgument(node, 2, false).DataType != kFieldInteger)
        FailIn("FOR argument of SUBSTRING function must be an integer value");
      return textResult(text);
    }
    case fnReplace: {
      // The arguments are stored as search text, replacement, IN text. Only the IN text, index 2,
      // may be a quoted column name, and it alone decides the result type.
      TExpToken& text = CheckArgument(node, 2, stringsAsColumns);
      if (!stringLike(text)) FailIn("IN argument of REPLACE function must be a string or memo");
      if (CheckArgument(node, 0, false).DataType != kFieldString)
        FailIn("Type mismatch between REPLACE function and search string argument");
      if (CheckArgument(node, 1, false).DataType != kFieldString)
        FailIn("Type mismatch between REPLACE function and replacement string argument");
      return textResult(text);
    }
    case fnPos:
    case fnOccurs: {
      const std::string name = node.Code == fnPos ? "POS" : "OCCURS";
      // The text searched is argument 1 and the search string argument 0; the search string stays
      // a literal even if it matches a column name.
      if (!stringLike(CheckArgument(node, 1, stringsAsColumns)))
        FailIn("Type mismatch between " + name + " function and IN argument");
      if (CheckArgument(node, 0, false).DataType != kFieldString)
        FailIn("Type mismatch between " + name + " function and search string argument");
      return SetResult(node, kFieldInteger, 4);
    }
    case fnLength:
      if (!stringLike(CheckArgument(node, 0, stringsAsColumns)))
        FailIn("Type mismatch between LENGTH function and function argument");
      return SetResult(node, kFieldInteger, 4);
    default: {  // TRIM
      TExpToken& text = CheckArgument(node, 1, stringsAsColumns);
      if (!stringLike(text)) FailIn("FROM argument of TRIM function must be a string or memo");
      // Fetched with Argument rather than CheckArgument, so the trim character is never tried as a
      // column name. A one-character constant has Size 2 here.
      const TExpToken& character = Argument(node, 0);
      if (character.TokenClass != tcConstant || character.DataType != kFieldString || character.Size != 2)
        FailIn("Trim character argument of TRIM function must be a single character constant");
      return textResult(text);
    }
  }
}

void TChecker::CheckCastOrExtract(TExpToken& node, bool stringsAsColumns) {
  TExpToken& argument = CheckArgument(node, 0, stringsAsColumns);
  if (node.Code == fnCast) {
    // For CAST, node.DataType already holds the target type on entry. A NULL constant may be cast
    // to any type, so it skips the table of allowed casts.
    if (!IsNullConstant(argument) && !CastAllowed(node.DataType, argument.DataType))
      FailIn("Type mismatch between " + Kind(argument) + " " + "'" + argument.Text + "'" + " and AS argument");
    CheckDataTypeArgs(context_.ErrorCode, context_.DatabaseName, context_.TableName, context_.ContextText, node);
    return WrapBoolean(node);
  }
  const std::string message = "FROM argument of EXTRACT function must be a date, time, or timestamp";
  if (argument.DataType == kFieldString) {
    // Each reading is tried on the unchanged text.
    static const std::uint8_t kTypes[] = {kFieldDate, kFieldTime, kFieldTimestamp};
    bool converted = false;
    for (std::uint8_t type : kTypes) {
      std::uint8_t work[256] = {};
      // Copies at most 255 bytes into the zeroed array of 256, so the text always ends in a zero
      // even when the value fills its buffer.
      std::memcpy(work, argument.Value(), std::min(argument.ValueCapacity, 255));
      if (!AnsiStrToDateTimeValue(work, type)) continue;
      argument.SetValueBuffer(256);
      std::memcpy(argument.Value(), work, sizeof work);
      argument.DataType = type;
      argument.Size = type == kFieldTimestamp ? 8 : 4;
      argument.IsNull = false;
      converted = true;
      break;
    }
    if (!converted) FailIn(message);
  }
  if (argument.DataType != kFieldDate && argument.DataType != kFieldTime && argument.DataType != kFieldTimestamp)
    FailIn(message);
  SetResult(node, kFieldInteger, 4);
}

void TChecker::CheckOtherFunction(TExpToken& node, bool stringsAsColumns) {
  switch (node.Code) {
    case fnIf:
      if (CheckArgument(node, 0, stringsAsColumns).DataType != kFieldBoolean)
        FailIn("First expression argument of IF function must be a boolean type");
      // The two results are checked with true whatever the caller passed, so quoted texts there
      // may name columns. The final 1 keeps the condition, argument 0, out of the result type.
      CheckArgument(node, 1, true);
      CheckArgument(node, 2, true);
      return TypeValueArguments(context_, "IF", context_.WrapBooleans, node, 1);
    case fnIfNull:
      CheckArgument(node, 0, stringsAsColumns);
      CheckArgument(node, 1, true);
      CheckArgument(node, 2, true);
      return TypeValueArguments(context_, "IFNULL", context_.WrapBooleans, node, 1);
    case fnCoalesce:
      // All arguments count towards the result type, hence first is 0, and quoted texts stay
      // texts.
      for (std::size_t i = 0; i < node.Arguments.size(); ++i) CheckArgument(node, i, false);
      return TypeValueArguments(context_, "COALESCE", context_.WrapBooleans, node, 0);
    case fnAbs: {
      TExpToken& argument = CheckArgument(node, 0, stringsAsColumns);
      if (!IsNumericType(argument.DataType))
        FailIn("Expression argument of ABS function must be an integer, floating-point, or BCD type");
      return SetResultOf(node, argument);
    }
    case fnRound: {
      TExpToken& argument = CheckArgument(node, 0, stringsAsColumns);
      if (argument.DataType != kFieldFloat && argument.DataType != kFieldBcd)
        FailIn("Expression argument of ROUND function must be a floating-point or BCD type");
      if (const TExpToken* places = node.GetArgument(1)) {
        // The value is read right here during checking, so it has to be a non-NULL constant. Both
        // 0 and 32 are accepted.
        if (places->TokenClass != tcConstant || places->DataType != kFieldInteger || places->IsNull)
          FailIn("Decimal places argument of ROUND function must be an integer constant");
        if (places->GetInt32() < 0 || places->GetInt32() > 32)
          FailIn("Decimal places argument of ROUND function must be an integer constant between 0 and 32");
      }
      SetResult(node, argument.DataType, argument.Size, node.SubType, argument.Scale);
      return;
    }
    case fnTextSearch:
    case fnTextOccurs: {
      const std::string name = node.Code == fnTextSearch ? "TEXTSEARCH" : "TEXTOCCURS";
      TExpToken& words = CheckArgument(node, 0, false);
      if (!IsStringLike(words.DataType, words.SubType))
        FailIn("Type mismatch between " + name + " function and search text function argument");
      // The search words must be known as a constant and the target must be a real column; an
      // expression over a column is refused for either.
      if (words.TokenClass != tcConstant) FailIn(name + " search text function argument must be a string constant");
      TExpToken& column = CheckArgument(node, 1, stringsAsColumns);
      if (column.TokenClass != tcColumn) FailIn(name + " function column argument must be a valid column name");
      if (!IsStringLike(column.DataType, column.SubType))
        FailIn("Type mismatch between " + name + " function and column function argument");
      if (node.Code == fnTextOccurs) return SetResult(node, kFieldInteger, 4);
      SetResult(node, kFieldBoolean, 2);
      return WrapBoolean(node);
    }
    default: {  // LASTAUTOINC, IDENT_CURRENT
      const std::string name = node.Code == fnLastAutoInc ? "LASTAUTOINC" : "IDENT_CURRENT";
      TExpToken& table = CheckArgument(node, 0, false);
      if (table.DataType != kFieldString)
        FailIn("Type mismatch between " + name + " function and " + "table name function argument");
      if (table.TokenClass != tcConstant) FailIn(name + " table name function argument must " + "be a string constant");
      // The named table is attached to the node only when an owner can create it; otherwise just
      // the type is set. The name is read with strnlen so that a value filling its whole buffer is
      // not read past the end.
      if (context_.Owner != nullptr) {
        ISourceTable& source = context_.Owner->CreateFunctionTable();
        node.SourceTable = &source;
        source.ResolveTableName(std::string(table.ValueText(), strnlen(table.ValueText(), table.ValueCapacity)));
      }
      return SetResult(node, kFieldInteger, 4);
    }
  }
}

void TChecker::CheckFunction(TExpToken& node, bool stringsAsColumns) {
  const TFunctionDescriptor* function = FunctionByCode(node.Code);
  // A tree from elsewhere (a remote frame) may carry any code: a function
  // this process does not know is an error, never an unchecked node.
  if (function == nullptr) FailIn("Unknown function '" + node.Text + "'");
  switch (function->Rule) {
    case TTypeRule::aggregate:
      return CheckAggregate(node, stringsAsColumns);
    case TTypeRule::text:
      return CheckTextFunction(node, stringsAsColumns);
    case TTypeRule::castOrExtract:
      return CheckCastOrExtract(node, stringsAsColumns);
    case TTypeRule::other:
      return CheckOtherFunction(node, stringsAsColumns);
    case TTypeRule::own: {
      for (std::size_t i = 0; i < node.Arguments.size(); ++i) CheckArgument(node, i, stringsAsColumns);
      // The function's own rule runs once its arguments are typed, and sets the node's type
      // itself. It returns an empty string to accept, or the reason for refusal, to which FailIn
      // adds the context.
      const std::string refused = function->TypeRule(node);
      if (!refused.empty()) FailIn(refused);
      return;
    }
  }
}

// Argument 0 is the tested expression; the rest are a pattern, a sub-select, two bounds or a list.
// Only argument 0 may be a quoted column name. The boolean result is already a condition and is
// not wrapped.
void TChecker::CheckPredicate(TExpToken& node, bool stringsAsColumns) {
  const std::string name = node.Code == prLike ? "LIKE" : node.Code == prNotLike ? "NOT LIKE"
                           : node.Code == prBetween ? "BETWEEN" : node.Code == prNotBetween ? "NOT BETWEEN"
                           : (node.Code == prIn || node.Code == prInSelect) ? "IN" : "NOT IN";
  auto mismatch = [&](const TExpToken& t) {
    FailIn("Type mismatch between " + name + " operator and expression " + "'" + t.Text + "'");
  };
  TExpToken& tested = CheckArgument(node, 0, stringsAsColumns);
  if (node.Code == prLike || node.Code == prNotLike) {
    if (!IsStringLike(tested.DataType, tested.SubType)) mismatch(tested);
    TExpToken& pattern = CheckArgument(node, 1, false);
    if (pattern.DataType != kFieldString) mismatch(pattern);
  } else if (node.Code == prInSelect || node.Code == prNotInSelect) {
    TExpToken& subSelect = CheckArgument(node, 1, false);
    if (!OperandTypesCompatible(opEqual, tested.DataType, tested.SubType, subSelect.DataType, subSelect.SubType))
      mismatch(subSelect);
  } else {
    const bool temporal =
        tested.DataType == kFieldDate || tested.DataType == kFieldTime || tested.DataType == kFieldTimestamp;
    for (std::size_t i = 1; i < node.Arguments.size(); ++i) {
      TExpToken& item = CheckArgument(node, i, false);
      // Each constant date text takes the type of the tested expression before the compatibility
      // test, so OrderDate BETWEEN '2001-01-01' AND '2001-12-31' compares dates on both bounds.
      if (temporal && item.TokenClass == tcConstant && item.DataType == kFieldString) ConvertDateText(item, tested);
      if (!OperandTypesCompatible(opEqual, tested.DataType, tested.SubType, item.DataType, item.SubType))
        mismatch(item);
    }
  }
  SetResult(node, kFieldBoolean, 2);
}

}  // namespace

// The parent passed in matters: with null, a root that is a bare boolean counts as a condition and
// may be wrapped.
void CheckExpressionTypes(const TTypeCheckContext& context, TExpToken& token, TExpToken* parent,
                          bool stringConstantsAsColumns) {
  TChecker(context).Check(token, parent, stringConstantsAsColumns);
}

// Types a function that returns one of its arguments, counting from index first; missing arguments
// are skipped. At least one must be non-NULL. node.Parent has to be set beforehand, since it
// decides the expansion at the end.
void TypeValueArguments(const TTypeCheckContext& context, const std::string& functionName, bool expandBoolean,
                        TExpToken& node, std::size_t first) {
  auto fail = [&](const std::string& message) {
    RaiseExpressionError(context.ErrorCode, context.DatabaseName, context.TableName, message);
  };
  std::vector<TExpToken*> values;
  for (std::size_t i = first; i < node.Arguments.size(); ++i)
    if (node.Arguments[i] != nullptr) values.push_back(node.Arguments[i]);
  if (values.empty() || std::all_of(values.begin(), values.end(), [](const TExpToken* t) { return t->IsNull; }))
    fail("At least one of the " + functionName + " expression " + "arguments in " + context.ContextText +
         " must be a non-NULL value");
  // Compares neighbours, not each value with the first. With three values, 1 is tested against 2
  // and 2 against 3.
  for (std::size_t i = 1; i < values.size(); ++i)
    if (!OperandTypesCompatible(opEqual, values[i - 1]->DataType, values[i - 1]->SubType, values[i]->DataType,
                                values[i]->SubType))
      fail("Type mismatch between " + functionName + " expression arguments in " + context.ContextText);
  const TExpToken& head = *values.front();
  node.DataType = head.DataType;
  node.SubType = head.SubType;
  node.Size = head.Size;
  node.Scale = head.Scale;
  // The first value sets the type, but any of the strings may be returned, so the result takes the
  // largest size: sizes 11 and 21 give 21. If a blob is among the values, the first value's size
  // stays.
  if (head.DataType == kFieldString &&
      std::none_of(values.begin(), values.end(), [](const TExpToken* t) { return t->DataType == kFieldBlob; })) {
    for (const TExpToken* value : values) {
      node.Size = std::max(node.Size, value->Size);
      node.Scale = std::max(node.Scale, value->Scale);
    }
  }
  if (node.DataType == kFieldBoolean && expandBoolean && IsConditionParent(node.Parent)) ExpandBooleanCondition(node);
}

// Turns node in place into "copy of node = True". Since the token itself stays, the pointer held
// by its parent and references held by callers remain valid. The node keeps its own Parent.
void ExpandBooleanCondition(TExpToken& node) {
  TExpTree copy(NewExpToken());
  TExpTree truth(NewExpToken());
  // Must precede the resets below, which wipe the column name, cursor and source table that the
  // copy needs.
  copy->Assign(node);
  // The arguments move to the copy: the node keeps none, so nothing is shared.
  node.Arguments.clear();
  // The children still name the old node as parent; they now hang one level lower, under the copy.
  for (TExpToken* argument : copy->Arguments)
    if (argument != nullptr) argument->Parent = copy.get();
  if (copy->Left) copy->Left->Parent = copy.get();
  if (copy->Right) copy->Right->Parent = copy.get();
  copy->Parent = &node;
  truth->TokenClass = tcConstant;
  truth->Text = "True";
  truth->DataType = kFieldBoolean;
  truth->Size = 2;
  truth->SetWord(1);
  truth->Parent = &node;
  node.TokenClass = tcBinary;
  node.Code = opEqual;
  node.Text.assign(1, '=');  // (a literal here trips a GCC 12 -Wrestrict false alarm)
  node.DataType = kFieldBoolean;
  node.SubType = 0;
  node.Size = 2;
  node.Scale = 0;
  // What described the old column or function is cleared, so the "=" node is not mistaken for one.
  node.Name.clear();
  node.TableName.clear();
  node.FieldNumber = 0;
  node.FromStringConstant = false;
  node.IsNull = false;
  node.Cursor = nullptr;
  node.SourceTable = nullptr;
  // Up to here the two TExpTree owners hold the new tokens; release hands them to the node, so
  // they are not freed on return.
  node.Left = copy.release();
  node.Right = truth.release();
}

}  // namespace ldb
