// Numeric routines of the storage engine: currency and BCD values, the
// rounding used by ROUND, typed maximum/minimum helpers and the small
// ordering routines of the caches.
//
// A currency value is a 64-bit integer scaled by 10,000 (1.5 is 15000).
// A BCD value is the 34-byte packed record stored in BCD fields: precision
// (digit count, 0 = empty), sign and places (bit 7 sign, low 6 bits the
// decimal places) and 32 bytes holding up to 64 digits, two per byte, high
// nibble first; the last `places` digits of the `precision` digits are the
// fraction. Rounding computes in long double ("extended").
//
// Conversion failures (a malformed BCD record, a value out of range) throw
// EConvertError; nothing here reads outside the records it is given.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ldb {

// The run time's conversion error (texts to values and back).
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

using TCurrency = int64_t;  // value x 10,000
constexpr TCurrency kCurrencyScale = 10000;

#pragma pack(push, 1)
struct TBcd {
  uint8_t Precision = 0;          // number of digits; 0 = empty value
  uint8_t SignSpecialPlaces = 0;  // bit 7: negative; low 6 bits: places
  uint8_t Fraction[32] = {};      // digits, two per byte, high nibble first
};
#pragma pack(pop)
static_assert(sizeof(TBcd) == 34, "BCD record is 34 bytes");

// ---- BCD and currency ----------------------------------------------------------

// Precision 32 with the given decimal places (the currency value is rounded
// half away from zero when places < 4).
void CurrencyToBcd(uint8_t decimals, TBcd& destination, TCurrency value);
// 0 for precision 0; EConvertError for bad digits or a value beyond the
// currency range. Digits beyond four places are rounded half away from zero.
TCurrency BcdToCurrency(const TBcd& bcd);
// From / to the 34 stored bytes.
TBcd BcdFromBytes(const uint8_t* bytes);
void BcdToBytes(const TBcd& bcd, uint8_t* bytes);

// ---- Rounding and powers ---------------------------------------------------------

long double RoundToDecimals(uint8_t decimals, long double x);
TCurrency RoundCurrency(uint8_t decimals, TCurrency c);
long double FloatIntPower(uint32_t n, long double x);
TCurrency CurrencyPower(uint32_t n, TCurrency a);
TCurrency TruncCurrency(TCurrency c);
long double IntPart(long double x);

// Currency arithmetic on the scaled integers, each result taken to the
// nearest ten-thousandth (halves to even, as the FPU rounds). Overflow and
// division by zero throw EConvertError.
TCurrency CurrencyMultiply(TCurrency a, TCurrency b);
TCurrency CurrencyDivide(TCurrency a, TCurrency b);
TCurrency CurrencyFromDouble(long double value);  // nearest 1/10,000, halves to even
long double CurrencyToDouble(TCurrency c);

// Decimal value of an older table (the last digit is the number of
// decimal places): 12342 gives 12.34, 1503 gives 0.150.
TCurrency PackedDecimalToCurrency(int64_t value);

// Negation of a 32-bit integer; INT32_MIN stays INT32_MIN (no overflow).
int32_t NegateInteger(int32_t value);

// The target becomes an exact copy of the source: same capacity, same items.
void CopyPointerList(const std::vector<void*>& source, std::vector<void*>& target);

// ---- Typed maximum and minimum --------------------------------------------------

int32_t MaxInteger(int32_t a, int32_t b);
int32_t MinInteger(int32_t a, int32_t b);
int64_t MaxInt64(int64_t a, int64_t b);
int64_t MinInt64(int64_t a, int64_t b);
uint16_t MaxWord(uint16_t a, uint16_t b);
uint16_t MinWord(uint16_t a, uint16_t b);
int16_t MaxSmallint(int16_t a, int16_t b);
int16_t MinSmallint(int16_t a, int16_t b);
uint8_t MaxByte(uint8_t a, uint8_t b);
TCurrency MaxCurrency(TCurrency a, TCurrency b);
TCurrency MinCurrency(TCurrency a, TCurrency b);
long double MaxFloat(long double a, long double b);
long double MinFloat(long double a, long double b);

// ---- Ordering routines (-1, 0 or 1) ----------------------------------------------

int CompareIntegers(int32_t a, int32_t b);
// Caches pass the number of the cached item first.
int CompareRecordNumber(int32_t cachedRecordNumber, int32_t number);
int ComparePageNumber(int32_t cachedPageNumber, int32_t number);
int CompareBlockNumber(int32_t cachedBlockNumber, int32_t number);
int CompareCachedNumbers(int32_t pageNumberA, int32_t pageNumberB);
// Two records of the record sort by their sort-key images (record ID tail
// included): unsigned byte order over keySize bytes.
int CompareSortEntries(const uint8_t* keyA, const uint8_t* keyB, uint16_t keySize);

// ---- Run-time number texts ---------------------------------------------------------

// General float text with 15 significant digits and the given decimal
// separator ("1.5", "1E20", "1.5E-10", "0.0001", "INF", "-INF", "NAN").
std::string FloatToGeneralText(long double value, char decimalSeparator);
// Currency text: up to four decimals, trailing zeros dropped ("12", "1.5").
std::string CurrencyToGeneralText(TCurrency value, char decimalSeparator);
// Float text: blanks around, sign, digits with at most one decimal
// separator, optional exponent. Nothing else (no thousands separators).
bool TryTextToFloat(const std::string& text, char decimalSeparator, long double& value);
// Same grammar, rounded to four decimals (halves to even); false when the
// value does not fit the currency range.
bool TryTextToCurrency(const std::string& text, char decimalSeparator, TCurrency& value);
// Integer text: leading blanks, sign, decimal digits or hexadecimal
// ("$1F", "0x1F"); false on anything else or overflow.
bool TryTextToInt(const std::string& text, int32_t& value);
bool TryTextToInt64(const std::string& text, int64_t& value);

}  // namespace ldb
