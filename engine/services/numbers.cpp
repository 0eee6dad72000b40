// Numeric routines: BCD and currency values, rounding, typed limits and
// the run time's number texts.
#include "engine/services/numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ldb {

namespace {

using Wide = __int128;

// The int64 limits are held as Wide so that 128-bit intermediate results can be compared with them
// before they are narrowed.
constexpr Wide kCurrencyMax = std::numeric_limits<int64_t>::max();
constexpr Wide kCurrencyMin = std::numeric_limits<int64_t>::min();

// Narrows a Wide result to the 64-bit currency. A result outside the range throws instead of
// wrapping, so callers may finish their arithmetic in Wide first.
TCurrency CheckedCurrency(Wide value) {
  if (value > kCurrencyMax || value < kCurrencyMin) throw EConvertError("Currency value out of range");
  return static_cast<TCurrency>(value);
}

// An exponent of 0 or less gives 1. Callers stay at 19 or below, well inside the 38 decimal digits
// that a Wide can hold.
Wide PowerOfTen(int exponent) {
  Wide result = 1;
  for (int i = 0; i < exponent; ++i) result *= 10;
  return result;
}

// numerator / denominator, rounded to the nearest integer, halves away
// from zero. denominator > 0.
Wide DivideRoundHalfAway(Wide numerator, Wide denominator) {
  // Integer division truncates toward zero and the remainder takes the numerator's sign. The step
  // away from zero therefore looks at the numerator, because the quotient may already be 0: -5 /
  // 10 has quotient 0 and remainder 5, and becomes -1.
  Wide quotient = numerator / denominator;
  Wide remainder = numerator % denominator;
  if (remainder < 0) remainder = -remainder;
  if (remainder * 2 >= denominator) quotient += numerator < 0 ? -1 : 1;
  return quotient;
}

// Same, halves to even (the FPU's rounding of currency products).
Wide DivideRoundHalfEven(Wide numerator, Wide denominator) {
  Wide quotient = numerator / denominator;
  Wide remainder = numerator % denominator;
  if (remainder < 0) remainder = -remainder;
  Wide twice = remainder * 2;
  // A tie moves only an odd quotient: 25 / 10 stays 2, while 35 / 10 goes from 3 to 4. The test is
  // != 0 because a negative odd quotient has remainder -1.
  if (twice > denominator || (twice == denominator && (quotient % 2) != 0)) quotient += numerator < 0 ? -1 : 1;
  return quotient;
}

int Sign(long double x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); }

// Uses comparisons rather than a subtraction, which could overflow for operands of opposite sign.
template <typename T>
int CompareValues(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A float or currency text split into its parts: sign, digits (without the
// decimal separator) and the power of ten that the digits are scaled by.
struct DecimalText {
  bool negative = false;
  std::string digits;
  // "12.34e1" gives digits "1234" and exponent 1 - 2 = -1, that is 123.4.
  int64_t exponent = 0;  // value = digits x 10^exponent
};

// Expects a freshly constructed target: digits are appended, and the sign is written only when the
// text has one. Blanks are trimmed at both ends. ".5" and "5." are accepted; a text without any
// digit is not.
bool ParseDecimalText(const std::string& text, char decimalSeparator, DecimalText& parsed) {
  size_t i = 0, end = text.size();
  while (i < end && IsBlank(text[i])) ++i;
  while (end > i && IsBlank(text[end - 1])) --end;
  if (i < end && (text[i] == '+' || text[i] == '-')) parsed.negative = text[i++] == '-';
  bool anyDigit = false;
  int64_t fractionDigits = 0;
  bool inFraction = false;
  for (; i < end; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      // At most 400 digits are kept, leading zeros included. Further fraction digits are dropped
      // without being counted, so the exponent still fits the kept digits. A dropped integer digit
      // would change the magnitude, so it fails the parse.
      if (parsed.digits.size() < 400) {
        parsed.digits.push_back(c);
        if (inFraction) ++fractionDigits;
      } else if (!inFraction) {
        return false;  // far beyond any representable value
      }
    } else if (c == decimalSeparator && !inFraction) {
      inFraction = true;
    } else {
      // Leaves i at the first character that is not part of the mantissa. It must start an
      // exponent, or the end check below rejects the text.
      break;
    }
  }
  if (!anyDigit) return false;
  int64_t exponent = 0;
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    // An exponent letter needs at least one digit after it, so "1e" and "1e+" fail.
    if (i >= end) return false;
    for (; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      // The exponent stops growing once it reaches 100000, so it never exceeds 999999 and cannot
      // overflow, while the remaining characters are still checked to be digits.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (i != end) return false;
  parsed.exponent = exponent - fractionDigits;
  return true;
}

// Needs at least one digit from start on, and every character up to the end must be a digit of the
// base. The limit is inclusive. On failure value may hold a partial result, so callers pass a
// local variable.
bool ParseUnsignedDigits(const std::string& text, size_t start, int base, uint64_t limit, uint64_t& value) {
  if (start >= text.size()) return false;
  value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // Tests before multiplying, so the product cannot wrap. With limit 2147483647 and value
    // 214748364, digit 7 gives 2147483640 / 10 = 214748364 and passes; digit 8 gives 214748363 and
    // fails. The limit must be at least as large as a digit.
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return true;
}

// The run time's integer text: leading blanks, sign, decimal or hex digits.
// Hex texts may use the full unsigned width of the type (wrapping).
bool ParseIntegerText(const std::string& text, int64_t minimum, int64_t maximum, uint64_t hexLimit,
                      int64_t& value) {
  // Only leading blanks are skipped. A trailing blank reaches the digit loop and fails, unlike in
  // ParseDecimalText.
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  }
  if (hex) {
    if (!ParseUnsignedDigits(text, i, 16, hexLimit, magnitude)) return false;
    // The hex limit also selects the width. With the 32-bit limit "$FFFFFFFF" is taken as an int32
    // and gives -1; with the 64-bit limit the same text gives 4294967295.
    int64_t wrapped = hexLimit == std::numeric_limits<uint32_t>::max()
                          ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(magnitude)))
                          : static_cast<int64_t>(magnitude);
    // The negation is done unsigned, because negating the smallest int64 as a signed value would
    // overflow.
    value = negative ? static_cast<int64_t>(0ull - static_cast<uint64_t>(wrapped)) : wrapped;
    // Negating can leave the 32-bit range: "-$80000000" gives 2147483648 here, which wraps back to
    // -2147483648.
    if (hexLimit == std::numeric_limits<uint32_t>::max()) value = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
  }
  // The negative side reaches one further than the positive one. Adding 1 before negating avoids
  // the overflow of -minimum: for int32 this is 2147483647 + 1 = 2147483648.
  uint64_t limit = negative ? static_cast<uint64_t>(-(minimum + 1)) + 1 : static_cast<uint64_t>(maximum);
  if (!ParseUnsignedDigits(text, i, 10, limit, magnitude)) return false;
  value = negative ? static_cast<int64_t>(0ull - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

// ---- BCD and currency ----------------------------------------------------------

void CurrencyToBcd(uint8_t decimals, TBcd& destination, TCurrency value) {
  // Clears the whole value first, because the digits are later OR-ed into Fraction.
  destination = TBcd{};
  int places = decimals > 32 ? 32 : decimals;
  // Widened before negating, so the smallest currency value has a magnitude too.
  Wide magnitude = value < 0 ? -static_cast<Wide>(value) : static_cast<Wide>(value);
  // Digits of the magnitude scaled to the wanted places.
  std::string digits;
  if (places < 4) {
    // Drops the surplus decimals while the value is still an integer. For 1.2350 with 2 decimals,
    // 12350 / 100 is a tie and becomes 124, that is 1.24. The sign is already off, so negative
    // values round symmetrically.
    magnitude = DivideRoundHalfAway(magnitude, PowerOfTen(4 - places));
  }
  Wide scaled = magnitude;
  // The loop body runs at least once, so zero yields the digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(scaled % 10)));
    scaled /= 10;
  } while (scaled != 0);
  if (places > 4) {
    // The digits still carry four decimals here, so whatever exceeds four belongs to the integer
    // part. For 1.2345 with 32 decimals there is 1 integer digit, places becomes 31, and 27 zeros
    // follow "12345" to fill all 32 digits.
    size_t integerDigits = digits.size() > 4 ? digits.size() - 4 : 1;
    // Keep the integer digits; the places shrink when they would not fit.
    places = std::min<int>(places, 32 - static_cast<int>(integerDigits));
    places = std::max(places, 4);
    digits.append(static_cast<size_t>(places - 4), '0');
  }
  if (digits.size() > 32) digits.erase(0, digits.size() - 32);  // only leading zeros can go here
  digits.insert(0, 32 - digits.size(), '0');
  destination.Precision = 32;
  // The low bits hold the number of places and 0x80 the sign; BcdToCurrency reads the byte with
  // the same masks.
  destination.SignSpecialPlaces = static_cast<uint8_t>(places | (value < 0 ? 0x80 : 0));
  for (size_t i = 0; i < 32; ++i) {
    uint8_t digit = static_cast<uint8_t>(digits[i] - '0');
    // Two digits share a byte, the earlier one in the high half.
    destination.Fraction[i / 2] |= static_cast<uint8_t>((i % 2 == 0) ? digit << 4 : digit);
  }
}

TCurrency BcdToCurrency(const TBcd& bcd) {
  if (bcd.Precision == 0) return 0;
  int precision = bcd.Precision;
  int places = bcd.SignSpecialPlaces & 0x3F;
  bool negative = (bcd.SignSpecialPlaces & 0x80) != 0;
  // Checked before the loop, so the digit index stays within 64 digits (32 bytes) and the integer
  // digit count cannot be negative.
  if (precision > 64 || places > precision) throw EConvertError("Invalid BCD value");
  Wide value = 0;
  int roundingDigit = 0;
  for (int i = 0; i < precision; ++i) {
    uint8_t byte = bcd.Fraction[i / 2];
    int digit = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
    if (digit > 9) throw EConvertError("Invalid BCD value");
    // Negative for integer digits. With precision 32 and 2 places, digit 30 is the first fraction
    // digit and gets 0.
    int placeOfDigit = i - (precision - places);  // 0 = first fraction digit
    if (placeOfDigit < 4) {
      value = value * 10 + digit;
      // One more than the maximum is let through because the smallest currency value has that
      // magnitude; CheckedCurrency decides once the sign is known. Stopping here also keeps a
      // 64-digit number from overflowing Wide.
      if (value > kCurrencyMax + 1) throw EConvertError("BCD value out of currency range");
    } else if (placeOfDigit == 4) {
      roundingDigit = digit;  // halves away from zero: later digits do not matter
    }
  }
  // With fewer than four places the value is scaled up to ten-thousandths: 1.23 with 2 places goes
  // from 123 to 12300.
  for (int p = places; p < 4; ++p) value *= 10;
  // Rounds the magnitude before the sign is applied, so 1.23455 and -1.23455 become 1.2346 and
  // -1.2346.
  if (roundingDigit >= 5) value += 1;
  return CheckedCurrency(negative ? -value : value);
}

TBcd BcdFromBytes(const uint8_t* bytes) {
  TBcd bcd;
  // A byte copy, so the source needs no alignment, but it must hold sizeof(TBcd) bytes in the
  // struct's own layout.
  std::memcpy(&bcd, bytes, sizeof bcd);
  return bcd;
}

void BcdToBytes(const TBcd& bcd, uint8_t* bytes) { std::memcpy(bytes, &bcd, sizeof bcd); }

// ---- Rounding and powers ---------------------------------------------------------

long double IntPart(long double x) { return std::trunc(x); }

long double FloatIntPower(uint32_t n, long double x) {
  if (n == 0) return 1.0L;
  if (n == 1 || x == 0) return x;
  if (std::fabs(x) == 1.0L) return (x < 0 && (n % 2) == 1) ? -1.0L : 1.0L;
  long double result = 1.0L;
  constexpr uint32_t kRepeatedLimit = 4096;
  // Each product rounds, so multiplying one by one and squaring can differ in the last bits.
  // Moving this limit can change results; RoundToDecimals, with at most 255 decimals, stays on
  // this side.
  if (n <= kRepeatedLimit) {
    for (uint32_t i = 0; i < n; ++i) result *= x;
    return result;
  }
  // Very large counts: squaring instead of billions of products.
  long double base = x;
  // Each set bit of n contributes one power: 5000 = 4096 + 512 + 256 + 128 + 8. The squaring after
  // the highest bit is not used, so an overflow there does no harm.
  for (uint32_t k = n; k != 0; k >>= 1) {
    if (k & 1u) result *= base;
    base *= base;
  }
  return result;
}

long double RoundToDecimals(uint8_t decimals, long double x) {
  if (x == 0) return 0;
  if (decimals == 0) return IntPart(x + 0.5L * Sign(x));
  long double f = FloatIntPower(decimals, 0.1L);
  // Adding half a unit with the sign of x and then truncating rounds halves away from zero. With 2
  // decimals 2.348 becomes 234.8 + 0.5, truncates to 235 and scales back to 2.35.
  return IntPart(x / f + 0.5L * Sign(x)) * f;
}

// Integer division cuts toward zero, so -1.9999 becomes -1.
TCurrency TruncCurrency(TCurrency c) { return c / kCurrencyScale * kCurrencyScale; }

TCurrency CurrencyMultiply(TCurrency a, TCurrency b) {
  // The raw product carries the scale twice, so one factor is divided out: 0.0003 x 0.5 is 3 x
  // 5000 = 15000, and 15000 / 10000 rounds from 1.5 to 2, that is 0.0002.
  return CheckedCurrency(DivideRoundHalfEven(static_cast<Wide>(a) * b, kCurrencyScale));
}

TCurrency CurrencyDivide(TCurrency a, TCurrency b) {
  if (b == 0) throw EConvertError("Division by zero");
  Wide numerator = static_cast<Wide>(a) * kCurrencyScale;
  Wide denominator = b;
  // The rounding helper needs a positive denominator, so the sign moves to the numerator. Both are
  // Wide already, so negating cannot overflow.
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  return CheckedCurrency(DivideRoundHalfEven(numerator, denominator));
}

TCurrency CurrencyFromDouble(long double value) {
  // NaN must be caught here, as it would pass both range comparisons below.
  if (!std::isfinite(value)) throw EConvertError("Invalid currency value");
  // Rounds in the current floating-point mode, which is halves to even by default.
  long double scaled = std::nearbyint(value * kCurrencyScale);
  // The upper bound is 2^63, one past the largest int64, so it is excluded; the lower bound is
  // itself representable and allowed.
  if (scaled >= 9223372036854775808.0L || scaled < -9223372036854775808.0L) {
    throw EConvertError("Currency value out of range");
  }
  return static_cast<TCurrency>(scaled);
}

long double CurrencyToDouble(TCurrency c) { return static_cast<long double>(c) / kCurrencyScale; }

// Rounds to four decimals after every product, so small values die out: 0.01 to the third goes
// 0.01, 0.0001, 0. A power beyond the currency range throws from CurrencyMultiply.
TCurrency CurrencyPower(uint32_t n, TCurrency a) {
  if (n == 0) return kCurrencyScale;
  if (n == 1 || a == 0) return a;
  TCurrency result = kCurrencyScale;
  for (uint32_t i = 0; i < n; ++i) {
    result = CurrencyMultiply(result, a);
    // Zero stays zero and +-1 only alternates: no need to go on.
    if (result == 0) return 0;
    // The running result can match one in size without a being plus or minus one, so a itself is
    // tested before leaving the loop early.
    if (result == kCurrencyScale || result == -kCurrencyScale) {
      if (a == kCurrencyScale) return kCurrencyScale;
      if (a == -kCurrencyScale) return (n % 2 == 1) ? -kCurrencyScale : kCurrencyScale;
    }
  }
  return result;
}

TCurrency RoundCurrency(uint8_t decimals, TCurrency c) {
  if (c == 0) return 0;
  if (decimals > 4) decimals = 4;
  Wide half = c > 0 ? kCurrencyScale / 2 : -kCurrencyScale / 2;
  if (decimals == 0) return TruncCurrency(CheckedCurrency(static_cast<Wide>(c) + half));
  // f is one unit of the last kept decimal. For 1.2350 and 2 decimals f is 0.01; dividing gives
  // 123.5, adding the half gives 124, truncation keeps 124, and multiplying by f gives 1.24.
  TCurrency f = CurrencyPower(decimals, kCurrencyScale / 10);
  Wide t = static_cast<Wide>(CurrencyDivide(c, f)) + half;
  TCurrency truncated = TruncCurrency(CheckedCurrency(t));
  return CurrencyMultiply(f, truncated);
}

TCurrency PackedDecimalToCurrency(int64_t value) {
  // Decimal text of the value; its last digit tells the decimal places.
  bool negative = value < 0;
  uint64_t magnitude = negative ? 0ull - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  // 12342 splits into 1234 and 2 places, that is 12.34. A single-digit value leaves no digits
  // before the place count and gives zero.
  int places = digits.back() - '0';
  digits.pop_back();
  Wide unscaled = 0;
  for (char d : digits) unscaled = unscaled * 10 + (d - '0');
  // More than four places must be rounded: 1234566 means 0.123456, and 123456 / 100 rounds to
  // 1235, that is 0.1235.
  Wide scaled = places <= 4 ? unscaled * PowerOfTen(4 - places) : DivideRoundHalfEven(unscaled, PowerOfTen(places - 4));
  return CheckedCurrency(negative ? -scaled : scaled);
}

int32_t NegateInteger(int32_t value) {
  // Unsigned arithmetic wraps, so the smallest integer comes back unchanged instead of
  // overflowing.
  return static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}

// Copies the pointers, not what they point to, and requests the source's capacity as well. The two
// lists must be different objects, because the target is emptied before the source is read.
void CopyPointerList(const std::vector<void*>& source, std::vector<void*>& target) {
  target.clear();
  target.shrink_to_fit();
  target.reserve(source.capacity());
  target.assign(source.begin(), source.end());
}

// ---- Typed maximum and minimum --------------------------------------------------

int32_t MaxInteger(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t MinInteger(int32_t a, int32_t b) { return a < b ? a : b; }
int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
uint16_t MaxWord(uint16_t a, uint16_t b) { return a > b ? a : b; }
uint16_t MinWord(uint16_t a, uint16_t b) { return a < b ? a : b; }
int16_t MaxSmallint(int16_t a, int16_t b) { return a > b ? a : b; }
int16_t MinSmallint(int16_t a, int16_t b) { return a < b ? a : b; }
uint8_t MaxByte(uint8_t a, uint8_t b) { return a > b ? a : b; }
TCurrency MaxCurrency(TCurrency a, TCurrency b) { return a > b ? a : b; }
TCurrency MinCurrency(TCurrency a, TCurrency b) { return a < b ? a : b; }
// Comparisons with NaN are false, so when either argument is NaN this function and MinFloat return
// b.
long double MaxFloat(long double a, long double b) { return a > b ? a : b; }
long double MinFloat(long double a, long double b) { return a < b ? a : b; }

// ---- Ordering routines ----------------------------------------------------------

int CompareIntegers(int32_t a, int32_t b) { return CompareValues(a, b); }
int CompareRecordNumber(int32_t cachedRecordNumber, int32_t number) { return CompareValues(cachedRecordNumber, number); }
int ComparePageNumber(int32_t cachedPageNumber, int32_t number) { return CompareValues(cachedPageNumber, number); }
int CompareBlockNumber(int32_t cachedBlockNumber, int32_t number) { return CompareValues(cachedBlockNumber, number); }
int CompareCachedNumbers(int32_t pageNumberA, int32_t pageNumberB) { return CompareValues(pageNumberA, pageNumberB); }

int CompareSortEntries(const uint8_t* keyA, const uint8_t* keyB, uint16_t keySize) {
  // memcmp orders by unsigned bytes and promises only the sign of its result, which is why the
  // next line reduces it to -1, 0 or 1. An empty key compares equal without touching the pointers.
  int order = keySize == 0 ? 0 : std::memcmp(keyA, keyB, keySize);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// ---- Run-time number texts ---------------------------------------------------------

std::string FloatToGeneralText(long double value, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Also catches negative zero, which would otherwise print with a sign.
  if (value == 0) return "0";
  // 15 significant digits in scientific form, then laid out.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  std::string text(buffer, result.ptr);
  bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  size_t e = text.find('e');
  // Read from the text after rounding, so a carry such as 999.99... to 1000 is already in the
  // exponent.
  int exponent = std::stoi(text.substr(e + 1));
  std::string digits = text.substr(0, e);
  digits.erase(1, 1);  // the point after the first digit
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // Exponents -5 to 14 are written plainly, others with E: 0.00001 stays "0.00001", while 1e15
  // becomes "1E15".
  if (exponent >= 15 || exponent < -5) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += decimalSeparator + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (exponent < 0) {
    out = "0";
    out += decimalSeparator;
    out += std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    size_t integerDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
      // Restores the zeros stripped above: 1200 has digits "12" and exponent 3, so two zeros are
      // appended.
      out = digits + std::string(integerDigits - digits.size(), '0');
    } else {
      out = digits.substr(0, integerDigits) + decimalSeparator + digits.substr(integerDigits);
    }
  }
  return negative ? "-" + out : out;
}

std::string CurrencyToGeneralText(TCurrency value, char decimalSeparator) {
  bool negative = value < 0;
  uint64_t magnitude = negative ? 0ull - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string text = std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // The fraction needs its leading zeros back: for 12.05 it is 500, which becomes "0500" and
    // then "05".
    digits.insert(0, 4 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += decimalSeparator + digits;
  }
  return negative ? "-" + text : text;
}

bool TryTextToFloat(const std::string& text, char decimalSeparator, long double& value) {
  DecimalText parsed;
  if (!ParseDecimalText(text, decimalSeparator, parsed)) return false;
  // Rebuilds the number without separator or sign, so from_chars does not depend on the caller's
  // decimal separator: "12,5" with a comma becomes "125e-1".
  std::string plain = parsed.digits + "e" + std::to_string(parsed.exponent);
  long double result = 0;
  auto outcome = std::from_chars(plain.data(), plain.data() + plain.size(), result, std::chars_format::scientific);
  if (outcome.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    bool allZero = parsed.digits.find_first_not_of('0') == std::string::npos;
    // The error code does not tell overflow from underflow, so the sign of the exponent decides.
    if (!allZero && parsed.exponent > 0) return false;
    result = 0;
  } else if (outcome.ec != std::errc() || outcome.ptr != plain.data() + plain.size()) {
    return false;
  }
  if (!std::isfinite(result)) return false;
  value = parsed.negative ? -result : result;
  return true;
}

// Works on the digits in integers throughout, so no binary fraction error enters. The target is
// written only on success.
bool TryTextToCurrency(const std::string& text, char decimalSeparator, TCurrency& value) {
  DecimalText parsed;
  if (!ParseDecimalText(text, decimalSeparator, parsed)) return false;
  std::string digits = parsed.digits;
  size_t firstNonZero = digits.find_first_not_of('0');
  // Zero is settled before the size checks, which a text such as "0e99" would fail.
  if (firstNonZero == std::string::npos) {
    value = 0;
    return true;
  }
  digits.erase(0, firstNonZero);
  int64_t shift = parsed.exponent + 4;  // scale to ten-thousandths
  Wide scaled = 0;
  if (shift >= 0) {
    // An int64 has at most 19 digits, so 20 are enough to leave the exact decision to the range
    // check below, while Wide and PowerOfTen stay far from overflow.
    if (static_cast<int64_t>(digits.size()) + shift > 20) return false;
    for (char d : digits) scaled = scaled * 10 + (d - '0');
    scaled *= PowerOfTen(static_cast<int>(shift));
  } else {
    int64_t kept = static_cast<int64_t>(digits.size()) + shift;  // digits before the cut
    if (kept > 20) return false;
    std::string head = kept > 0 ? digits.substr(0, static_cast<size_t>(kept)) : std::string();
    // When the cut lies before the first digit, the missing zeros are put in front. "0.000009" has
    // kept = -1 and tail "09", so the first cut digit is 0 and the value rounds to zero rather
    // than up.
    std::string tail = kept > 0 ? digits.substr(static_cast<size_t>(kept)) : std::string(static_cast<size_t>(-kept), '0') + digits;
    for (char d : head) scaled = scaled * 10 + (d - '0');
    // Halves to even, as the run time rounds currency texts.
    char first = tail.empty() ? '0' : tail[0];
    bool restNonZero = tail.size() > 1 && tail.find_first_not_of('0', 1) != std::string::npos;
    // "1.23445" ties on the even 12344 and stays; "1.23455" ties on 12345 and becomes 12346; any
    // nonzero digit after the 5 breaks the tie upward.
    if (first > '5' || (first == '5' && (restNonZero || (scaled % 2) != 0))) scaled += 1;
  }
  if (parsed.negative) scaled = -scaled;
  // Checked after the sign is applied, because the negative side allows one more.
  if (scaled > kCurrencyMax || scaled < kCurrencyMin) return false;
  value = static_cast<TCurrency>(scaled);
  return true;
}

bool TryTextToInt(const std::string& text, int32_t& value) {
  int64_t result = 0;
  if (!ParseIntegerText(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                        std::numeric_limits<uint32_t>::max(), result)) {
    return false;
  }
  value = static_cast<int32_t>(result);
  return true;
}

bool TryTextToInt64(const std::string& text, int64_t& value) {
  return ParseIntegerText(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<uint64_t>::max(), value);
}

}  // namespace ldb
