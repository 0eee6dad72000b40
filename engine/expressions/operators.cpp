/*
 * Computes comparisons, AND/OR, arithmetic and length-bounded text matches on pairs of value
 * tokens. EvalBinaryOperator picks the branch: comparisons go through EvalComparison to
 * CompareValues, while + - * / go through EvalArithmetic, which tries text, then NULL, then dates
 * and times, then numbers. Numeric operands are first read into a TNumber, so that later code
 * chooses by kind and not by column type. Operands are passed as non-const because fetching their
 * text through TokenText may grow their buffer.
 */
#include "engine/expressions/operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/services/numbers.h"

namespace ldb {

// Looks first at the byte where Size puts the terminator: for "abc" with Size 4 that is byte 3.
// Only when that byte is not zero is the whole buffer searched, and grown if it holds no zero at
// all. The pointer leads into the token's own buffer, so resizing that buffer afterwards can
// invalidate it.
const char* TokenText(TExpToken& token) {
  // Size is checked against the capacity before it is used as an index, so a Size beyond the
  // buffer is never read through.
  if (token.Size > 0 && token.Size <= token.ValueCapacity && token.Value()[token.Size - 1] == 0)
    return token.ValueText();  // a text with its terminator where its size says
  if (token.ValueCapacity <= 0) token.SetValueBuffer(1);
  if (std::memchr(token.Value(), 0, token.ValueCapacity) == nullptr) token.SetValueBuffer(token.ValueCapacity + 1);
  return token.ValueText();
}

namespace {

// The kind decides the arithmetic: two nkSmall operands must give a 32-bit result, one nkLarge
// operand widens that to 64 bits, and BCD takes precedence over float.
enum TNumberKind { nkNone, nkSmall, nkLarge, nkFloat, nkBcd };

// Only the field belonging to the kind carries the value; the others stay 0, so kind must be
// tested before any of them is read.
struct TNumber {
  TNumberKind kind = nkNone;
  std::int64_t integer = 0;  // small and large integers
  long double real = 0;      // floats
  TCurrency currency = 0;    // BCD
  bool valid = true;         // false for a damaged BCD record
};

// A type without a case leaves the kind at nkNone, which CompareNumbers refuses to order. The NULL
// flag is not looked at here.
TNumber ReadNumber(const TExpToken& t) {
  TNumber n;
  switch (t.DataType) {
    case kFieldSmallint:
      n.kind = nkSmall;
      n.integer = t.GetInt16();
      break;
    case kFieldWord:
      n.kind = nkSmall;
      n.integer = t.GetWord();
      break;
    case kFieldInteger:
      n.kind = nkSmall;
      n.integer = t.GetInt32();
      break;
    case kFieldLargeint:
      n.kind = nkLarge;
      n.integer = t.GetInt64();
      break;
    case kFieldFloat:
      n.kind = nkFloat;
      n.real = t.GetDouble();
      break;
    case kFieldBcd:
      n.kind = nkBcd;
      try {
        n.currency = BcdToCurrency(BcdFromBytes(t.Value()));
      } catch (const EConvertError&) {
        // A damaged record is marked instead of thrown onwards: a comparison then finds no
        // ordering and arithmetic gives NULL.
        n.valid = false;
      }
      break;
    default:
      break;
  }
  return n;
}

bool IsInteger(const TNumber& n) { return n.kind == nkSmall || n.kind == nkLarge; }

int Sign(long double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Three-way compare of two numbers; false when they cannot be ordered.
bool CompareNumbers(const TNumber& a, const TNumber& b, int& order) {
  if (!a.valid || !b.valid || a.kind == nkNone || b.kind == nkNone) return false;
  long double x, y;
  if (IsInteger(a) && IsInteger(b)) {
    // Two integers are compared as 64-bit values, so no digit is lost to a floating-point
    // conversion.
    order = a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
    return true;
  }
  if (a.kind == nkBcd && b.kind == nkBcd) {
    order = a.currency < b.currency ? -1 : a.currency > b.currency ? 1 : 0;
    return true;
  }
  if (a.kind == nkBcd || b.kind == nkBcd) {
    // The BCD's currency against the other value x 10,000; a float becomes
    // a currency value first (nearest, ties to even), as it does when it is
    // stored in a BCD column, so that 19.99 equals the BCD 19.99.
    auto scaled = [](const TNumber& n) {
      if (n.kind == nkBcd) return static_cast<long double>(n.currency);
      // An integer is scaled exactly as the currency is: 20 becomes 200,000 and so ranks above the
      // BCD 19.99, held as 199,900.
      if (n.kind != nkFloat) return static_cast<long double>(n.integer) * kCurrencyScale;
      const long double x = n.real * kCurrencyScale;
      const long double rounded = std::nearbyint(x);
      // A product outside the 64-bit range, or not finite, could not be a currency value, so it is
      // compared unrounded.
      return std::isfinite(x) && std::fabs(rounded) <= 9223372036854775807.0L ? rounded : x;
    };
    x = scaled(a);
    y = scaled(b);
  } else {
    x = a.kind == nkFloat ? a.real : static_cast<long double>(a.integer);
    y = b.kind == nkFloat ? b.real : static_cast<long double>(b.integer);
  }
  // NaN answers false to both "<" and ">" and would fall through to "equal" below, so it is
  // refused first.
  if (std::isnan(x) || std::isnan(y)) return false;
  order = Sign(x - y);
  // The direct comparisons settle the order, also for two equal infinities, whose difference is
  // NaN.
  if (x < y) order = -1;
  else if (x > y) order = 1;
  else order = 0;
  return true;
}

bool IsTemporal(std::uint8_t t) { return t == kFieldDate || t == kFieldTimestamp; }

// Brings a date to the milliseconds of a timestamp: day 2 becomes 172,800,000, the midnight that
// starts it.
long double TemporalValue(const TExpToken& t) {
  return t.DataType == kFieldDate ? static_cast<long double>(t.GetInt32()) * kMsPerDay : t.GetDouble();
}

// Result of comparing the values: -1, 0, 1, or kUnordered when the pair has
// no ordering (the comparison is then FALSE, "<>" TRUE).
constexpr int kUnordered = 2;
constexpr int kEqualOnly = 3;  // booleans and bytes: equal or not, never ordered

// The parameter equality is written only when kEqualOnly is returned; with any other result the
// caller must use the order itself. NULL flags are not examined here, so callers settle them first
// where they matter.
int CompareValues(TExpToken& left, TExpToken& right, std::uint16_t languageId, std::uint16_t sortId, int& equality) {
  const std::uint8_t lt = left.DataType, rt = right.DataType;
  if (IsStringOrBlob(lt) && IsStringOrBlob(rt)) {
    const int c = CompareLocaleStrings(languageId, sortId, TokenText(left), false, 0, TokenText(right));
    return c < -1 ? -1 : c;
  }
  if (lt == 0 || rt == 0) return kUnordered;
  if (IsNumericType(lt) && IsNumericType(rt)) {
    int order = 0;
    return CompareNumbers(ReadNumber(left), ReadNumber(right), order) ? order : kUnordered;
  }
  if (IsTemporal(lt) && IsTemporal(rt)) {
    // Two dates are compared as whole days; only a pair with a timestamp in it needs the common
    // millisecond scale.
    if (lt == kFieldDate && rt == kFieldDate) {
      const std::int32_t a = left.GetInt32(), b = right.GetInt32();
      return a < b ? -1 : a > b ? 1 : 0;
    }
    const long double a = TemporalValue(left), b = TemporalValue(right);
    if (std::isnan(a) || std::isnan(b)) return kUnordered;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (lt == kFieldTime && rt == kFieldTime) {
    const std::int32_t a = left.GetInt32(), b = right.GetInt32();
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (lt == kFieldBoolean && rt == kFieldBoolean) {
    // Any nonzero word counts as TRUE, so 1 and 0xFFFF are equal.
    equality = (left.GetWord() != 0) == (right.GetWord() != 0);
    return kEqualOnly;
  }
  if (lt == kFieldBytes && rt == kFieldBytes) {
    // The count comes from the left side's Size, held within both buffers and within 65535, so
    // that the cast to 16 bits loses nothing.
    const std::int32_t n = std::clamp(left.Size, 0, std::min({right.ValueCapacity, left.ValueCapacity, 65535}));
    equality = CompareKeyBytes(left.Value(), right.Value(), static_cast<std::uint16_t>(n), false) == 0;
    return kEqualOnly;
  }
  return kUnordered;
}

}  // namespace

// "=" and "<>" are settled first because they have an answer for every pair, even one without an
// ordering. The four ordering operators need a real order and are FALSE without one.
bool EvalComparison(std::uint8_t op, TExpToken& left, TExpToken& right, std::uint16_t languageId,
                    std::uint16_t sortId) {
  const bool textual = IsStringOrBlob(left.DataType) && IsStringOrBlob(right.DataType);
  if (op == opEqual || op == opNotEqual) {
    bool equal;
    if (left.IsNull || right.IsNull) {
      equal = left.IsNull && right.IsNull;
    } else {
      int equality = 0;
      const int order = CompareValues(left, right, languageId, sortId, equality);
      equal = order == kEqualOnly ? equality != 0 : order == 0;
    }
    return op == opEqual ? equal : !equal;
  }
  // Only a single NULL ends here. With two, the stored values are compared, so two numeric NULLs
  // whose bytes are zeroed give TRUE for "<=" and ">=". Text pairs skip the test because their
  // texts count whatever the flags say.
  if (!textual && left.IsNull != right.IsNull) return false;
  int equality = 0;
  const int order = CompareValues(left, right, languageId, sortId, equality);
  // The two special results are 2 and 3, which the tests below would otherwise take for "greater".
  if (order == kUnordered || order == kEqualOnly) return false;
  switch (op) {
    case opGreater:
      return order > 0;
    case opLess:
      return order < 0;
    case opGreaterEqual:
      return order >= 0;
    case opLessEqual:
      return order <= 0;
    default:
      return false;
  }
}

namespace {

// ---- Arithmetic ------------------------------------------------------------------

void SetNull(TExpToken& result) {
  result.IsNull = true;
  // The value bytes are cleared as well as the flag, because AND, OR and the ordering of two NULLs
  // read the value without asking for the flag.
  std::memset(result.Value(), 0, std::clamp(result.Size, 0, result.ValueCapacity));
}

// Expects a value already multiplied by 10,000: 1.5 arrives as 15,000.
void StoreBcd(TExpToken& result, std::uint8_t scale, long double currency) {
  // The scaled value is rounded to the nearest ten-thousandth, ties to even.
  const long double rounded = std::nearbyint(currency);
  // The limit lies just inside the 64-bit range, so the cast below is always defined; infinities
  // and NaN also end as NULL.
  if (!std::isfinite(rounded) || rounded >= 9.2e18L || rounded <= -9.2e18L) {
    SetNull(result);
    return;
  }
  TBcd bcd;
  CurrencyToBcd(scale, bcd, static_cast<TCurrency>(rounded));
  result.SetValueBuffer(sizeof(TBcd));
  BcdToBytes(bcd, result.Value());
}

void StoreFloat(TExpToken& result, long double value) { result.SetDouble(static_cast<double>(value)); }

// Joins the texts up to their terminators: "ab" and "c" need 2 + 1 + 1 = 4 bytes. Operand NULL
// flags are ignored, so a NULL side adds whatever text its buffer holds, and an empty joined text
// is itself NULL.
void Concatenate(TExpToken& left, TExpToken& right, TExpToken& result) {
  const std::size_t a = std::strlen(TokenText(left));
  const std::size_t b = std::strlen(TokenText(right));
  result.SetValueBuffer(static_cast<std::int32_t>(a + b + 1));
  std::memmove(result.Value(), left.Value(), a);
  std::memmove(result.Value() + a, right.Value(), b);
  result.Value()[a + b] = 0;
  result.IsNull = a + b == 0;
}

// The exact sum, difference or product of two integers; false when it
// does not fit in 64 bits.
bool IntegerResult(std::int64_t a, std::int64_t b, int op, std::int64_t& value) {
  // The builtins return true on overflow, hence the negation. The default case is multiplication,
  // since a division has already been answered as a float.
  switch (op) {
    case opAdd:
      return !__builtin_add_overflow(a, b, &value);
    case opSubtract:
      return !__builtin_sub_overflow(a, b, &value);
    default:
      return !__builtin_mul_overflow(a, b, &value);
  }
}

// Puts the failed calculation into the message, for example "2147483647 + 1", together with the
// type that could not hold it.
[[noreturn]] void RaiseIntegerOverflow(std::int64_t a, std::int64_t b, int op, std::uint8_t type) {
  const char* sign = op == opAdd ? " + " : op == opSubtract ? " - " : " * ";
  RaiseNumericOverflow(std::to_string(a) + sign + std::to_string(b), type);
}

// Not meant for a BCD number, whose integer field stays 0; callers test for nkBcd first.
long double FloatOf(const TNumber& n) { return n.kind == nkFloat ? n.real : static_cast<long double>(n.integer); }

// The order of the branches matters: damaged records and zero divisors give NULL before any
// calculation, then BCD is handled, then floats and every remaining division, and only integer
// sums, differences and products reach the end.
void NumericArithmetic(std::uint8_t op, const TNumber& a, const TNumber& b, TExpToken& left, TExpToken& right,
                       TExpToken& result) {
  if (!a.valid || !b.valid) return SetNull(result);
  if (op == opDivide) {
    const bool zero = b.kind == nkBcd ? b.currency == 0 : b.kind == nkFloat ? b.real == 0 : b.integer == 0;
    if (zero) return SetNull(result);
  }
  // BCD in the pair: scaled currency arithmetic.
  if (a.kind == nkBcd || b.kind == nkBcd) {
    const bool withFloat = a.kind == nkFloat || b.kind == nkFloat;
    // Both sides are brought to ten-thousandths, so sums and differences need no further scaling.
    const long double ca = a.kind == nkBcd ? a.currency : FloatOf(a) * kCurrencyScale;
    const long double cb = b.kind == nkBcd ? b.currency : FloatOf(b) * kCurrencyScale;
    const std::uint8_t scale = a.kind == nkBcd ? left.Scale : right.Scale;
    long double value = 0;
    switch (op) {
      case opAdd:
        value = ca + cb;
        break;
      case opSubtract:
        value = ca - cb;
        break;
      case opMultiply:
        // The product must carry the factor 10,000 exactly once. For 1.5 x 2, a float or integer
        // factor stays unscaled, 15,000 x 2 = 30,000; two BCDs carry it twice, so 15,000 x 20,000
        // is divided by 10,000.
        value = withFloat ? (a.kind == nkBcd ? a.currency * b.real : a.real * b.currency)
                          : (a.kind == nkBcd && b.kind == nkBcd ? ca * cb / kCurrencyScale
                                                                : (a.kind == nkBcd ? ca * b.integer : a.integer * cb));
        break;
      case opDivide:
        // Each form restores one factor of 10,000 to the quotient. BCD 1.5 / 2.0 is 15,000 / 2 =
        // 7,500, or 0.75. With the BCD as divisor the factor has to be put back twice: 3 / 1.5 is
        // 3 / 15,000 x 100,000,000 = 20,000, or 2.
        if (a.kind == nkBcd && b.kind == nkFloat) value = a.currency / b.real;
        else if (a.kind == nkFloat && b.kind == nkBcd) value = a.real / b.currency * kCurrencyScale * kCurrencyScale;
        else if (a.kind == nkBcd && b.kind == nkBcd) value = ca / cb * kCurrencyScale;
        else if (a.kind == nkBcd) value = ca / b.integer;
        else value = static_cast<long double>(a.integer) / cb * 100000000.0L;
        break;
      default:
        return;
    }
    // A float in the pair makes the result a float, so the scale is taken out again. Otherwise the
    // result stays BCD with the left side's places if that side is BCD, else the right side's.
    if (withFloat) return StoreFloat(result, value / kCurrencyScale);
    return StoreBcd(result, op == opDivide && a.kind != nkBcd ? right.Scale : (a.kind == nkBcd ? left.Scale : scale),
                    value);
  }
  // Division of two integers lands here too: 7 / 2 gives 3.5, not 3.
  if (a.kind == nkFloat || b.kind == nkFloat || op == opDivide) {
    const long double x = FloatOf(a), y = FloatOf(b);
    switch (op) {
      case opAdd:
        return StoreFloat(result, x + y);
      case opSubtract:
        return StoreFloat(result, x - y);
      case opMultiply:
        return StoreFloat(result, x * y);
      default:
        return StoreFloat(result, x / y);
    }
  }
  // An integer result its type cannot hold is refused, never wrapped: the
  // type is fixed before any row is read, so a wider one cannot be given.
  std::int64_t value;
  const bool large = a.kind == nkLarge || b.kind == nkLarge;
  // The 64-bit result is checked first, then the 32-bit range if neither side is large: 2147483647
  // + 1 fits in 64 bits but is still refused as an Integer.
  if (!IntegerResult(a.integer, b.integer, op, value) ||
      (!large && (value < INT32_MIN || value > INT32_MAX)))
    RaiseIntegerOverflow(a.integer, b.integer, op, large ? kFieldLargeint : kFieldInteger);
  if (large) result.SetInt64(value);
  else result.SetInt32(static_cast<std::int32_t>(value));
}

// Keeps the low 32 bits of a largeint, so 4294967297 counts as 1.
std::int32_t LowInteger(const TExpToken& t) {
  switch (t.DataType) {
    case kFieldSmallint:
      return t.GetInt16();
    case kFieldWord:
      return t.GetWord();
    case kFieldInteger:
      return t.GetInt32();
    case kFieldLargeint:
      return static_cast<std::int32_t>(static_cast<std::uint64_t>(t.GetInt64()));
    default:
      return 0;
  }
}

// Calculates unsigned because signed overflow is undefined in C++; the result wraps in 32 bits.
std::int32_t Add32(std::int32_t a, std::int32_t b, bool subtract) {
  const std::uint32_t ua = static_cast<std::uint32_t>(a), ub = static_cast<std::uint32_t>(b);
  return static_cast<std::int32_t>(subtract ? ua - ub : ua + ub);
}

// Dates, times and timestamps with whole days or milliseconds.
bool TemporalArithmetic(std::uint8_t op, TExpToken& left, TExpToken& right, TExpToken& result) {
  // Returns false without touching the result when the pair is not a supported date or time pair,
  // and EvalArithmetic then tries numbers.
  const std::uint8_t lt = left.DataType, rt = right.DataType;
  const bool subtract = op == opSubtract;
  if (op != opAdd && op != opSubtract) return false;
  const TExpToken* temporal = &left;
  const TExpToken* integer = &right;
  // Addition accepts the integer on either side; a subtraction needs the date or time on the left.
  if (!subtract && IsIntegralType(lt) && (rt == kFieldDate || rt == kFieldTime || rt == kFieldTimestamp)) {
    temporal = &right;
    integer = &left;
  }
  const std::uint8_t tt = temporal->DataType;
  if (IsIntegralType(integer->DataType) && (tt == kFieldDate || tt == kFieldTime)) {
    // The integer counts days for a date and milliseconds for a time; a time is not brought back
    // into one day.
    result.SetInt32(Add32(temporal->GetInt32(), LowInteger(*integer), subtract));
    return true;
  }
  if (IsIntegralType(integer->DataType) && tt == kFieldTimestamp) {
    std::int64_t day;
    std::int32_t ms;
    // Splitting the timestamp lets the integer move the day while the time of day stays as it was.
    SplitTimestamp(temporal->GetDouble(), day, ms);
    day += subtract ? -static_cast<std::int64_t>(LowInteger(*integer)) : LowInteger(*integer);
    result.SetDouble(JoinTimestamp(day, ms));
    return true;
  }
  if (!subtract) return false;
  if ((lt == kFieldDate && rt == kFieldDate) || (lt == kFieldTime && rt == kFieldTime)) {
    result.SetInt32(Add32(left.GetInt32(), right.GetInt32(), true));
    return true;
  }
  if (lt == kFieldTimestamp) {
    std::int64_t day;
    std::int32_t ms;
    SplitTimestamp(left.GetDouble(), day, ms);
    if (rt == kFieldTimestamp) {
      result.SetDouble(left.GetDouble() - right.GetDouble());
      return true;
    }
    if (rt == kFieldDate) {
      // The time of day is dropped: day 10 at 06:00 minus day 7 gives 3.
      result.SetInt32(static_cast<std::int32_t>(day - right.GetInt32()));
      return true;
    }
    if (rt == kFieldTime) {
      result.SetInt32(Add32(ms, right.GetInt32(), true));
      return true;
    }
  }
  return false;
}

void EvalArithmetic(std::uint8_t op, TExpToken& left, TExpToken& right, TExpToken& result) {
  const bool textual = IsStringOrBlob(left.DataType) || IsStringOrBlob(right.DataType);
  // Text is handled before the NULL test so that a NULL text can still be joined. With text on one
  // side only, the result is left as it was.
  if (op == opAdd && textual) {
    if (IsStringOrBlob(left.DataType) && IsStringOrBlob(right.DataType)) Concatenate(left, right, result);
    return;
  }
  if (left.IsNull || right.IsNull) return SetNull(result);
  // The flag is cleared before calculating because the branches below may set it again, as for a
  // zero divisor.
  result.IsNull = false;
  if (TemporalArithmetic(op, left, right, result)) return;
  if (IsNumericType(left.DataType) && IsNumericType(right.DataType))
    NumericArithmetic(op, ReadNumber(left), ReadNumber(right), left, right, result);
}

}  // namespace

void EvalBinaryOperator(std::uint8_t op, TExpToken& left, TExpToken& right, TExpToken& result,
                        std::uint16_t languageId, std::uint16_t sortId) {
  // Only the low seven bits select the operator.
  op &= 0x7F;
  // Runs its destructor on every way out of the function, so each branch may store 0xFFFF for TRUE
  // and a boolean result still leaves normalized.
  struct TNormalize {
    TExpToken& token;
    ~TNormalize() {
      if (token.DataType == kFieldBoolean) token.SetWord(NormalizeBoolean(token.GetWord()));
    }
  } normalize{result};
  switch (op) {
    case opEqual:
    case opNotEqual:
    case opGreater:
    case opLess:
    case opGreaterEqual:
    case opLessEqual:
      result.SetWord(EvalComparison(op, left, right, languageId, sortId) ? 0xFFFF : 0);
      result.IsNull = false;
      break;
    case opAnd:
      // Works on the value words alone, so a NULL operand whose value is zeroed counts as FALSE.
      result.SetWord(left.GetWord() != 0 && right.GetWord() != 0 ? 0xFFFF : 0);
      result.IsNull = false;
      break;
    case opOr:
      result.SetWord(left.GetWord() != 0 || right.GetWord() != 0 ? 0xFFFF : 0);
      result.IsNull = false;
      break;
    case opAdd:
    case opSubtract:
    case opMultiply:
    case opDivide:
      EvalArithmetic(op, left, right, result);
      break;
    default:
      break;
  }
}

// Compares at most length characters, for patterns already cut to their fixed prefix. A length of
// 0 is what CompareValues passes for whole texts. Every operator other than "<>" is treated as
// "=".
void EvalPartialMatch(std::uint8_t op, std::int32_t length, bool ignoreCase, TExpToken& left, TExpToken& right,
                      TExpToken& result, std::uint16_t languageId, std::uint16_t sortId) {
  bool equal;
  if (left.IsNull || right.IsNull) {
    equal = left.IsNull && right.IsNull;
  } else if (left.DataType == 0 || right.DataType == 0) {
    equal = false;
  } else {
    // Bounded compare: both texts stop at their terminators, so the shorter
    // one is never read past its end.
    const std::uint16_t n = static_cast<std::uint16_t>(std::clamp(length, 0, 65535));
    equal = CompareLocaleStrings(languageId, sortId, TokenText(left), ignoreCase, n, TokenText(right)) == 0;
  }
  result.SetWord(NormalizeBoolean((op == opNotEqual ? !equal : equal) ? 1 : 0));
  result.IsNull = false;
}

}  // namespace ldb
