/*
 * Decides which operand types the operators and CAST accept, and which type, subtype, size and
 * scale come out. The lookups are pure functions of operator and type codes.
 * OperandTypesCompatible says whether a pair is accepted, while BinaryResultType answers 0 for a
 * pair it has no rule for, so acceptance has to be tested before the result type is used.
 * TypeBinaryNode combines the result rules and writes them into a node. CheckDataTypeArgs sets the
 * size and scale of a declared data type from its arguments, and broken rules leave through the
 * raising functions, which do not return.
 */
#include "engine/expressions/type_rules.h"

#include <algorithm>
#include <initializer_list>

#include "engine/services/engine_exception.h"

namespace ldb {

namespace {

// The lists are braced constants, so a type code that does not fit in 8 bits fails to compile
// instead of being cut.
bool OneOf(std::uint8_t value, std::initializer_list<std::uint8_t> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Large integers are left out because they widen by their own rules in LargeintWith.
bool IsSmallIntegral(std::uint8_t t) { return OneOf(t, {kFieldSmallint, kFieldInteger, kFieldWord}); }
bool IsMemo(std::uint8_t type, std::uint8_t subType) { return type == kFieldBlob && subType == kSubtypeMemo; }

// The error text in CheckDataTypeArgs spells out 250, so the two must change together. A string of
// 250 gets Size 251 with its terminator, which still fits the 8-bit sizes that ConvertFieldValue
// takes.
constexpr int kMaxStringArgument = 250;

// Untyped on the right is accepted wherever the left type has a row.
bool LeftTypeHasRow(std::uint8_t code, std::uint8_t lt) {
  // Reached only with a typed left side: OperandTypesCompatible refuses an untyped left operand
  // first, so NULL may stand on the right of an operator but not on the left.
  const bool numeric = OneOf(lt, {5, 6, 7, 8, 12, 18});
  switch (code) {
    case opEqual:
    case opNotEqual:
      // Types 4 and 9 can be tested for equality but are missing from the ordering operators
      // below.
      return numeric || OneOf(lt, {1, 2, 3, 4, 9, 10, 11});
    case opGreater:
    case opLess:
    case opGreaterEqual:
    case opLessEqual:
      return numeric || OneOf(lt, {1, 2, 3, 10, 11});
    case opAnd:
    case opOr:
      return lt == kFieldBoolean;
    case opAdd:
      return numeric || OneOf(lt, {1, 2, 3, 10, 11});
    case opSubtract:
      return numeric || OneOf(lt, {2, 10, 11});
    case opMultiply:
    case opDivide:
      return numeric;
    default:
      return false;
  }
}

// The result of arithmetic between a BCD value and `r`: BCD with integers
// and BCD, float with a float.
std::uint8_t BcdWith(std::uint8_t r) {
  if (OneOf(r, {5, 6, 8, 12, 18})) return kFieldBcd;
  if (r == kFieldFloat) return kFieldFloat;
  // 0 stands for "no rule" here and in the two functions below, and BinaryResultType passes it on
  // as the result type.
  return 0;
}

// A small integer less or times `r`: integer with small integers, the other
// side's type with a float, BCD or large integer.
std::uint8_t SmallIntegralWith(std::uint8_t r) {
  // Widening keeps products of small values: 300 times 300 is 90000, which 16 bits cannot hold but
  // an integer can.
  if (IsSmallIntegral(r)) return kFieldInteger;
  if (OneOf(r, {7, 8, 18})) return r;
  return 0;
}

// A large integer less or times `r`: large integer with integers, the other
// side's type with a float or BCD.
std::uint8_t LargeintWith(std::uint8_t r) {
  if (IsIntegralType(r)) return kFieldLargeint;
  if (r == kFieldFloat || r == kFieldBcd) return r;
  return 0;
}

}  // namespace

bool IsNumericType(std::uint8_t t) {
  return OneOf(t, {kFieldSmallint, kFieldInteger, kFieldFloat, kFieldBcd, kFieldWord, kFieldLargeint});
}
bool IsIntegralType(std::uint8_t t) { return OneOf(t, {kFieldSmallint, kFieldInteger, kFieldWord, kFieldLargeint}); }
bool IsStringLike(std::uint8_t type, std::uint8_t subType) { return type == kFieldString || IsMemo(type, subType); }
bool IsStringOrBlob(std::uint8_t type) { return type == kFieldString || type == kFieldBlob; }

// Both signs accept untyped operands, but NOT insists on a boolean, so NOT applied to an untyped
// NULL is refused.
bool UnaryAllowed(std::uint8_t code, std::uint8_t t) {
  switch (code) {
    case opNot:
      return t == kFieldBoolean;
    case opNegate:
      // Differs from the list for the plus sign only in lacking 12: the word is unsigned and has
      // no negative values. EvalUnaryOperator therefore stores nothing for a negated word.
      return OneOf(t, {0, 2, 5, 6, 7, 8, 10, 11, 18});
    case opPlusSign:
      return OneOf(t, {0, 2, 5, 6, 7, 8, 10, 11, 12, 18});
    default:
      return false;
  }
}

// A sign keeps the operand's type, so negation can overflow it; EvalUnaryOperator raises when the
// most negative integer is negated.
std::uint8_t UnaryResultType(std::uint8_t code, std::uint8_t t) { return code == opNot ? static_cast<std::uint8_t>(kFieldBoolean) : t; }

std::uint8_t UnaryResultSubtype(std::uint8_t code, std::uint8_t, std::uint8_t subType) {
  return code == opNot ? 0 : subType;
}

// The rules are not symmetrical: left and right are looked up in different roles, so swapping the
// operands can change the answer.
bool OperandTypesCompatible(std::uint8_t code, std::uint8_t lt, std::uint8_t ls, std::uint8_t rt, std::uint8_t rs) {
  // Drops the top bit, so a code that carries it follows the same rules as the plain operator. The
  // two result functions and TypeBinaryNode mask the code in the same way.
  code &= 0x7F;
  if (lt == 0) return false;
  // Must come before the tests by right type, since none of their lists contains 0 and an untyped
  // right side would otherwise be refused.
  if (rt == 0) return LeftTypeHasRow(code, lt);
  const bool leftText = IsStringLike(lt, ls);
  const bool rightText = IsStringLike(rt, rs);
  // A BLOB that is not a memo takes part in no comparison or arithmetic with a typed right side.
  const bool leftOtherBlob = lt == kFieldBlob && !leftText;
  switch (code) {
    case opEqual:
    case opNotEqual:
      if (leftText) return rightText;
      if (leftOtherBlob) return false;
      if (lt == kFieldDate || lt == kFieldTimestamp) return OneOf(rt, {2, 11});
      if (lt == kFieldBoolean) return rt == kFieldBoolean;
      if (IsNumericType(lt)) return IsNumericType(rt);
      if (lt == kFieldBytes) return rt == kFieldBytes;
      if (lt == kFieldTime) return rt == kFieldTime;
      return false;
    case opGreater:
    case opLess:
    case opGreaterEqual:
    case opLessEqual:
      if (leftText) return rightText;
      if (leftOtherBlob) return false;
      if (lt == kFieldDate || lt == kFieldTimestamp) return OneOf(rt, {2, 11});
      if (IsNumericType(lt)) return IsNumericType(rt);
      if (lt == kFieldTime) return rt == kFieldTime;
      return false;
    case opAnd:
    case opOr:
      return lt == kFieldBoolean && rt == kFieldBoolean;
    case opAdd:
      // Integers may stand on either side of types 2, 10 and 11 in a sum: this line covers them on
      // the right, the integral line below covers them on the left. Floats and BCD values are
      // accepted on neither side.
      if (OneOf(lt, {2, 10, 11})) return OneOf(rt, {5, 6, 12, 18});
      if (leftText) return rightText;
      if (leftOtherBlob) return false;
      if (IsIntegralType(lt)) return OneOf(rt, {2, 5, 6, 7, 8, 10, 11, 12, 18});
      if (lt == kFieldFloat || lt == kFieldBcd) return IsNumericType(rt);
      return false;
    case opSubtract:
      if (lt == kFieldDate) return OneOf(rt, {2, 5, 6, 12, 18});
      // A number on the left needs a number on the right, so a date minus 1 is accepted while 1
      // minus a date is not.
      if (IsNumericType(lt)) return IsNumericType(rt);
      if (lt == kFieldTime) return OneOf(rt, {5, 6, 10, 12, 18});
      if (lt == kFieldTimestamp) return OneOf(rt, {2, 5, 6, 10, 11, 12, 18});
      return false;
    case opMultiply:
    case opDivide:
      return IsNumericType(lt) && IsNumericType(rt);
    default:
      return false;
  }
}

// Gives a meaningful type only for pairs that OperandTypesCompatible accepts; 0 means that no rule
// matched.
std::uint8_t BinaryResultType(std::uint8_t code, std::uint8_t l, std::uint8_t r) {
  code &= 0x7F;
  // Relies on the comparison codes lying between opEqual and opLessEqual with no arithmetic code
  // among them; a new operator placed inside that range would be typed boolean.
  if ((code >= opEqual && code <= opLessEqual) || code == opAnd || code == opOr) return kFieldBoolean;
  const bool lSmall = IsSmallIntegral(l), rSmall = IsSmallIntegral(r);
  const bool rInt = IsIntegralType(r);
  switch (code) {
    case opAdd:
      // One memo operand is enough to make the whole concatenation a BLOB; only two strings stay a
      // string.
      if (IsStringOrBlob(l) && IsStringOrBlob(r)) return l == kFieldString && r == kFieldString ? kFieldString : kFieldBlob;
      if (l == kFieldDate && rInt) return kFieldDate;
      if (lSmall) {
        if (r == kFieldDate) return kFieldDate;
        if (rSmall) return kFieldInteger;
        if (OneOf(r, {7, 8, 10, 11, 18})) return r;
        return 0;
      }
      if (l == kFieldLargeint) {
        if (rInt) return kFieldLargeint;
        if (OneOf(r, {2, 7, 8, 10, 11})) return r;
        return 0;
      }
      if (l == kFieldFloat && IsNumericType(r)) return kFieldFloat;
      if (l == kFieldBcd) return BcdWith(r);
      if ((l == kFieldTime || l == kFieldTimestamp) && rInt) return l;
      return 0;
    case opSubtract:
      if (l == kFieldDate) return r == kFieldDate ? kFieldInteger : rInt ? kFieldDate : 0;
      if (lSmall) return SmallIntegralWith(r);
      if (l == kFieldFloat && IsNumericType(r)) return kFieldFloat;
      if (l == kFieldBcd) return BcdWith(r);
      if (l == kFieldTime) return r == kFieldTime ? kFieldInteger : rInt ? kFieldTime : 0;
      if (l == kFieldTimestamp) {
        if (r == kFieldDate || r == kFieldTime) return kFieldInteger;
        if (r == kFieldTimestamp) return kFieldFloat;
        return rInt ? kFieldTimestamp : 0;
      }
      if (l == kFieldLargeint) return LargeintWith(r);
      return 0;
    case opMultiply:
      if (lSmall) return SmallIntegralWith(r);
      if (l == kFieldFloat && IsNumericType(r)) return kFieldFloat;
      if (l == kFieldBcd) return BcdWith(r);
      if (l == kFieldLargeint) return LargeintWith(r);
      return 0;
    case opDivide:
      // Dividing two integers gives a float, so 7 / 2 has a type that can hold 3.5. Only a BCD
      // divisor leads to BCD.
      if (IsIntegralType(l)) {
        if (OneOf(r, {5, 6, 7, 12, 18})) return kFieldFloat;
        if (r == kFieldBcd) return kFieldBcd;
        return 0;
      }
      if (l == kFieldFloat && IsNumericType(r)) return kFieldFloat;
      if (l == kFieldBcd) return BcdWith(r);
      return 0;
    default:
      return 0;
  }
}

std::uint8_t BinaryResultSubtype(std::uint8_t code, std::uint8_t lt, std::uint8_t ls, std::uint8_t rt,
                                 std::uint8_t rs) {
  code &= 0x7F;
  // Concatenation is settled before the money rules: the subtype is memo whenever either side is a
  // BLOB, matching the BLOB type chosen by BinaryResultType.
  if (code == opAdd && lt == kFieldString) return rt == kFieldBlob ? kSubtypeMemo : 0;
  if (code == opAdd && lt == kFieldBlob) return kSubtypeMemo;
  if (code == opAdd || code == opMultiply) {
    // In sums and products money may come from either side: a plain number times money is money. A
    // left subtype other than money gives 0 whatever the right side is.
    if (ls == 0) return rs == kSubtypeMoney ? kSubtypeMoney : 0;
    return ls == kSubtypeMoney && IsNumericType(rt) ? kSubtypeMoney : 0;
  }
  // Here only the left side counts: money divided by a plain number stays money, while a plain
  // number divided by money does not become money.
  if (code == opSubtract || code == opDivide) return ls == kSubtypeMoney && IsNumericType(rt) ? kSubtypeMoney : 0;
  return 0;
}

// Overwrites type and subtype in every case, but leaves Size and Scale as they were when the
// result type has no entry in the switch, such as 0.
void TypeBinaryNode(TExpToken& node, const TExpToken& left, const TExpToken& right) {
  node.DataType = BinaryResultType(node.Code, left.DataType, right.DataType);
  node.SubType = BinaryResultSubtype(node.Code, left.DataType, left.SubType, right.DataType, right.SubType);
  if ((node.Code & 0x7F) == opAdd && IsStringOrBlob(left.DataType) && IsStringOrBlob(right.DataType)) {
    // String sizes include the terminator, and the joined text needs only one of the two: sizes 11
    // and 6 hold 10 and 5 characters, and the result of 16 holds 15. The lower bound of 1 keeps
    // room for the terminator when both sizes are 0.
    node.Size = std::max(1, left.Size + right.Size - 1);
    node.Scale = 0;
    return;
  }
  switch (node.DataType) {
    case kFieldDate:
    case kFieldInteger:
    case kFieldTime:
      node.Size = 4;
      break;
    case kFieldBlob:
    case kFieldFloat:
    case kFieldTimestamp:
    case kFieldLargeint:
      node.Size = 8;
      break;
    case kFieldBoolean:
    case kFieldSmallint:
    case kFieldWord:
      node.Size = 2;
      break;
    case kFieldBcd:
      // BCD alone keeps a scale, the larger of the two: scales 2 and 4 give 4, for products as
      // well as sums. The early return skips the reset to 0 below.
      node.Size = 34;
      node.Scale = std::max(left.Scale, right.Scale);
      return;
    default:
      return;
  }
  node.Scale = 0;
}

// Judges by type alone, so a text is accepted for a date target whatever it contains. Source 0 is
// accepted for each target listed, which lets NULL be cast to any of them.
bool CastAllowed(std::uint8_t target, std::uint8_t source) {
  switch (target) {
    case kFieldString:
    case kFieldBlob:
    case kFieldBytes:
    case kFieldVarBytes:
      return true;
    case kFieldDate:
      return OneOf(source, {0, 1, 2, 9, 11, 15});
    case kFieldBoolean:
      return OneOf(source, {0, 1, 4, 5, 6, 8, 9, 12, 15, 18});
    case kFieldSmallint:
    case kFieldWord:
      return OneOf(source, {0, 1, 4, 5, 6, 7, 8, 9, 12, 15, 18});
    case kFieldInteger:
    case kFieldFloat:
    case kFieldBcd:
    case kFieldLargeint:
      return OneOf(source, {0, 1, 5, 6, 7, 8, 9, 12, 15, 18});
    case kFieldTime:
      return OneOf(source, {0, 1, 9, 10, 11, 15});
    case kFieldTimestamp:
      return OneOf(source, {0, 1, 2, 9, 10, 11, 15});
    default:
      return false;
  }
}

void RaiseExpressionError(TErrorCode errorCode, std::string_view databaseName, std::string_view tableName,
                          const std::string& message) {
  // The cut keeps the start of the message. Callers append their context text at the end, so a
  // long context loses its tail and the reason for the error survives.
  RaiseEngineError(errorCode, {}, {}, databaseName, tableName, {}, {}, message.substr(0, 255));
}

void CheckDataTypeArgs(TErrorCode errorCode, std::string_view databaseName, std::string_view tableName,
                       std::string_view contextText, TExpToken& token) {
  // Does not return, because RaiseExpressionError never does. The code after each check depends on
  // that, for instance when it reads the BLOB arguments it has just tested for null.
  auto fail = [&](const std::string& message) {
    RaiseExpressionError(errorCode, databaseName, tableName, message + std::string(contextText));
  };
  const TExpToken* operand = token.GetArgument(0);
  const TExpToken* first = token.GetArgument(1);
  const TExpToken* second = token.GetArgument(2);
  switch (token.DataType) {
    case kFieldString:
    case kFieldBytes:
    case kFieldVarBytes: {
      // Without a length argument a CAST takes over its operand's size; a token with no operand
      // either gets 10.
      std::int32_t size = operand ? operand->Size : 10;
      if (first != nullptr) {
        if (first->DataType != kFieldInteger) fail("Length argument must be an integer in ");
        const std::int32_t length = first->GetInt32();
        if (length < 1 || length > kMaxStringArgument)
          fail("Length argument must be an integer greater than 0 and less than or equal to 250 in ");
        // Strings count their terminator and byte types do not: a length of 20 gives Size 21 for a
        // string and 20 for bytes.
        size = token.DataType == kFieldString ? length + 1 : length;
      }
      token.Size = size;
      token.Scale = 0;
      break;
    }
    case kFieldDate:
    case kFieldInteger:
    case kFieldTime:
      token.Size = 4;
      token.Scale = 0;
      break;
    case kFieldBoolean:
    case kFieldSmallint:
    case kFieldWord:
      token.Size = 2;
      token.Scale = 0;
      break;
    case kFieldFloat:
    case kFieldTimestamp:
    case kFieldLargeint:
      token.Size = 8;
      token.Scale = 0;
      break;
    case kFieldBcd:
      token.Size = 34;
      token.Scale = 0;
      // A scale is read only when both arguments are present; with a precision alone the scale
      // stays 0.
      if (first != nullptr && second != nullptr) {
        if (second->DataType != kFieldInteger) fail("Scale argument must be an integer in ");
        const std::uint8_t scale = static_cast<std::uint8_t>(second->GetInt32());
        if (scale > 4)
          fail("Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD "
               "data type ");
        token.Scale = scale;
      }
      break;
    case kFieldBlob:
      if (operand != nullptr) token.Size = operand->Size;
      token.Scale = 0;
      // A subtype that is already set wins, and the arguments are then not looked at. Without one,
      // both arguments become mandatory.
      if (token.SubType != 0) break;
      if (first == nullptr || first->DataType != kFieldInteger) fail("First BLOB type argument must be an integer in ");
      if (second == nullptr || second->DataType != kFieldInteger) fail("BLOB type argument must be an integer in ");
      {
        const std::int32_t kind = second->GetInt32();
        // The list is searched with the value cut to 8 bits, so the range tests are needed too:
        // 257 would be cut to 1 and found in the list, but is refused for being above 7.
        if (!OneOf(static_cast<std::uint8_t>(kind), {1, 2, 3, 5, 7}) || kind < 0 || kind > 7)
          fail("BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in ");
        // Maps kind 1 to subtype 22 and kind 7 to 28. The first argument only has to be an
        // integer; its value is not used.
        token.SubType = static_cast<std::uint8_t>(21 + kind);
      }
      break;
    default:
      break;
  }
}

}  // namespace ldb

namespace ldb {

// Any type other than the three tested is reported as LARGEINT, so callers should pass one of the
// four integer types.
void RaiseNumericOverflow(std::string_view what, std::uint8_t type) {
  const char* name = type == kFieldSmallint  ? "SMALLINT"
                     : type == kFieldWord    ? "WORD"
                     : type == kFieldInteger ? "INTEGER"
                                             : "LARGEINT";
  // Uses a fixed error code and no database or table name, since the caller supplies only the
  // operation and the type. For "SUM" and an integer the text ends in "the result of SUM does not
  // fit in INTEGER".
  RaiseEngineError(LDB_SQLPARSE, {}, {}, {}, {}, {}, {},
                   "Numeric overflow: the result of " + std::string(what) + " does not fit in " + name);
}

}  // namespace ldb
