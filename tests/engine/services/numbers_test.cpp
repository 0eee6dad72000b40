// Rounding, currency and BCD values, typed limits and number texts.
#include "engine/services/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "tests/support/python_oracle.h"

namespace ldb {
namespace {

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3. The results are compared with a
// small tolerance because decimals such as 1.01 have no exact binary form.
TEST(Numbers, RoundToDecimals) {
  struct Case {
    uint8_t n;
    long double x, expected;
  };
  const Case cases[] = {{0, 2.5L, 3},      {0, -2.5L, -3},       {0, 0, 0},         {0, 2.4999L, 2},
                        {2, 1.006L, 1.01L}, {2, -1.006L, -1.01L}, {1, 0.26L, 0.3L}, {3, 123.4564L, 123.456L}};
  for (const auto& c : cases) {
    EXPECT_NEAR(static_cast<double>(RoundToDecimals(c.n, c.x)), static_cast<double>(c.expected), 1e-12)
        << "n=" << int(c.n) << " x=" << static_cast<double>(c.x);
  }
  EXPECT_NEAR(static_cast<double>(RoundToDecimals(255, 1.0L)), 1.0, 1e-12);  // the largest count stays finite
}

// A TCurrency is a whole number of ten-thousandths, so 25000 is 2.5. Rounding to n places works in
// steps of 10^(4-n): with n = 2 the step is 100, and -1250 lies halfway and goes away from zero to
// -1300. From four places on, the value is unchanged.
TEST(Numbers, RoundCurrency) {
  struct Case {
    uint8_t n;
    TCurrency c, expected;
  };
  const Case cases[] = {{0, 25000, 30000},   {0, -25000, -30000}, {6, 12345, 12345},  {2, -1250, -1300},
                        {2, 1249, 1200},     {3, 5, 10},          {1, 0, 0},          {4, 12345, 12345},
                        {0, 4999, 0},        {1, 14999, 15000}};
  for (const auto& c : cases) EXPECT_EQ(RoundCurrency(c.n, c.c), c.expected) << "n=" << int(c.n) << " c=" << c.c;
  // The largest value ends in 5807, so rounding to whole units goes up and leaves the 64-bit
  // range. That is reported with an exception and does not wrap.
  EXPECT_THROW(RoundCurrency(0, INT64_MAX), EConvertError);
}

// The exponent comes first and the base second. Exponents are unsigned and may exceed the signed
// 32-bit range; the sign of the result still follows whether the exponent is even or odd.
TEST(Numbers, Powers) {
  EXPECT_EQ(FloatIntPower(0, 5.0L), 1.0L);
  EXPECT_EQ(FloatIntPower(1, 5.0L), 5.0L);
  EXPECT_EQ(FloatIntPower(3, 2.0L), 8.0L);
  EXPECT_EQ(FloatIntPower(4000000000u, -1.0L), 1.0L);
  EXPECT_EQ(FloatIntPower(4000000001u, 0.5L), 0.0L);
  // Power 0 gives 10000, which is 1 in currency units and not the bare number 1.
  EXPECT_EQ(CurrencyPower(0, 25000), 10000);
  EXPECT_EQ(CurrencyPower(1, 25000), 25000);
  EXPECT_EQ(CurrencyPower(2, 1000), 100);     // 0.1^2 = 0.01
  EXPECT_EQ(CurrencyPower(4, 1000), 1);       // 0.0001
  EXPECT_EQ(CurrencyPower(5, 1000), 0);       // below a ten-thousandth
  EXPECT_EQ(CurrencyPower(4000000000u, 1000), 0);
  EXPECT_EQ(CurrencyPower(4000000001u, -10000), -10000);
  // 2^60 is about 1.15E18, while the currency range ends near 9.22E14.
  EXPECT_THROW(CurrencyPower(60, 20000), EConvertError);
  // The argument is -24999, or -2.4999. Cutting toward zero gives -2; rounding down would give -3.
  EXPECT_EQ(TruncCurrency(-15000 - 9999), -20000);
  EXPECT_EQ(IntPart(-2.7L), -2.0L);
}

// Converts to BCD with a given number of places and back, so the loss from rounding shows: 12345
// is 1.2345, which becomes 1.23 with two places and returns as 12300. Both 64-bit limits must
// survive, including INT64_MIN, whose magnitude does not fit in a signed 64-bit number.
TEST(Numbers, BcdValues) {
  TBcd empty;
  EXPECT_EQ(BcdToCurrency(empty), 0);
  struct Case {
    TCurrency value;
    uint8_t decimals;
    TCurrency back;
  };
  const Case cases[] = {{15000, 2, 15000},     {-15000, 2, -15000}, {12345, 2, 12300},  {12355, 2, 12400},
                        {-12355, 2, -12400},   {12345, 6, 12345},   {INT64_MAX, 4, INT64_MAX},
                        {INT64_MIN, 4, INT64_MIN}, {99999, 0, 100000}, {7, 20, 7}};
  for (const auto& c : cases) {
    TBcd bcd;
    CurrencyToBcd(c.decimals, bcd, c.value);
    EXPECT_EQ(bcd.Precision, 32);
    EXPECT_EQ(BcdToCurrency(bcd), c.back) << c.value << " with " << int(c.decimals) << " places";
  }
  TBcd bcd;
  CurrencyToBcd(2, bcd, -15000);  // -1.50
  // The top bit of this byte is the sign and the low bits hold the number of places, here 2.
  // Digits are packed two to a byte and end at the right, so 150 fills the last two bytes as 01
  // 50.
  EXPECT_EQ(bcd.SignSpecialPlaces, 0x82);
  EXPECT_EQ(bcd.Fraction[15], 0x50);
  EXPECT_EQ(bcd.Fraction[14], 0x01);
}

// Each value breaks one rule: a half-byte above 9, more places than digits, a number beyond the
// currency range, and a digit count larger than the field can hold. In the last one the count
// alone is wrong.
TEST(Numbers, DamagedBcdIsRefused) {
  TBcd badDigit;
  badDigit.Precision = 4;
  badDigit.Fraction[0] = 0x1A;
  EXPECT_THROW(BcdToCurrency(badDigit), EConvertError);
  TBcd tooManyPlaces;
  tooManyPlaces.Precision = 2;
  tooManyPlaces.SignSpecialPlaces = 3;
  EXPECT_THROW(BcdToCurrency(tooManyPlaces), EConvertError);
  TBcd tooBig;
  tooBig.Precision = 30;
  for (auto& b : tooBig.Fraction) b = 0x99;
  EXPECT_THROW(BcdToCurrency(tooBig), EConvertError);
  TBcd tooLong;
  tooLong.Precision = 200;
  EXPECT_THROW(BcdToCurrency(tooLong), EConvertError);
}

// The last decimal digit is the number of places and the rest is the number itself: 12342 is 1234
// with 2 places, or 12.34, which is 123400 in currency units. Places beyond four are rounded, so
// 0.123456 gives 1235.
TEST(Numbers, PackedDecimalsOfOlderTables) {
  EXPECT_EQ(PackedDecimalToCurrency(12342), 123400);  // 12.34
  EXPECT_EQ(PackedDecimalToCurrency(1503), 1500);     // 0.150
  EXPECT_EQ(PackedDecimalToCurrency(-12342), -123400);
  EXPECT_EQ(PackedDecimalToCurrency(0), 0);
  EXPECT_EQ(PackedDecimalToCurrency(5), 0);
  EXPECT_EQ(PackedDecimalToCurrency(1230), 1230000);  // no places
  EXPECT_EQ(PackedDecimalToCurrency(1234566), 1235);  // 0.123456 to four places
  // Subtracting 7 makes the last digit 0, meaning no places. The remaining 922337203685477580
  // times 10000 does not fit in 64 bits.
  EXPECT_THROW(PackedDecimalToCurrency(INT64_MAX - 7), EConvertError);
}

// The extreme arguments show that each function works in its own type: 65535 must not turn into
// -1, and 200 must not become negative as a byte.
TEST(Numbers, TypedLimitsAndOrdering) {
  EXPECT_EQ(MaxWord(65535, 1), 65535);
  EXPECT_EQ(MinWord(65535, 1), 1);
  EXPECT_EQ(MaxSmallint(-1, 1), 1);
  EXPECT_EQ(MinSmallint(-1, 1), -1);
  EXPECT_EQ(MaxByte(200, 100), 200);
  EXPECT_EQ(MaxInteger(-3, -4), -3);
  EXPECT_EQ(MinInt64(INT64_MIN, 0), INT64_MIN);
  EXPECT_EQ(MaxCurrency(-10000, -20000), -10000);
  EXPECT_EQ(MaxFloat(-0.5L, 0.25L), 0.25L);
  // The difference of these two does not fit in 32 bits, so a result taken from a subtraction
  // would have the wrong sign.
  EXPECT_EQ(CompareIntegers(INT32_MIN, INT32_MAX), -1);
  EXPECT_EQ(CompareRecordNumber(5, 5), 0);
  EXPECT_EQ(ComparePageNumber(6, 5), 1);
  const uint8_t a[] = {1, 0x80}, b[] = {1, 0x7F};
  // The first bytes are equal and the second are compared unsigned, so 0x80 is above 0x7F.
  EXPECT_EQ(CompareSortEntries(a, b, 2), 1);
  EXPECT_EQ(NegateInteger(5), -5);
  // INT32_MIN has no positive counterpart in 32 bits and comes back unchanged.
  EXPECT_EQ(NegateInteger(INT32_MIN), INT32_MIN);
}

// The target loses its old entries and takes over the source's capacity, even when the source is
// empty. The pointers themselves are copied, not what they point to.
TEST(Numbers, CopyPointerListKeepsCapacity) {
  std::vector<void*> source;
  source.reserve(16);
  std::vector<void*> target = {nullptr, nullptr};
  CopyPointerList(source, target);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(target.capacity(), 16u);
  int x = 0;
  source.push_back(&x);
  CopyPointerList(source, target);
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0], &x);
}

// Leading blanks are accepted but trailing ones are refused. Hex texts start with $ or 0x and give
// the bit pattern, so $FFFFFFFF is -1, whereas decimal 2147483648 is out of range. For refused
// texts the value column is not checked.
TEST(Numbers, IntegerTexts) {
  struct Case {
    const char* text;
    bool valid;
    int32_t value;
  };
  const Case cases[] = {{"0", true, 0},          {"-2147483648", true, INT32_MIN}, {"2147483647", true, INT32_MAX},
                        {"2147483648", false, 0}, {"  12", true, 12},              {"12 ", false, 0},
                        {"+7", true, 7},          {"$1F", true, 31},               {"0x10", true, 16},
                        {"$FFFFFFFF", true, -1},  {"", false, 0},                  {"-", false, 0},
                        {"1.0", false, 0},        {"$", false, 0},                 {"1e3", false, 0}};
  for (const auto& c : cases) {
    int32_t value = 0;
    EXPECT_EQ(TryTextToInt(c.text, value), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  int64_t big = 0;
  EXPECT_TRUE(TryTextToInt64("-9223372036854775808", big));
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_FALSE(TryTextToInt64("9223372036854775808", big));
}

TEST(Numbers, FloatTextsAgreeWithPython) {
  // Our 15-digit general text must read back (in Python) as the value
  // rounded to 15 significant digits, and our parser must read Python's
  // shortest text back to the same double.
  std::mt19937_64 random(11);
  std::vector<double> values = {1.5, -1.5, 0.1, 1e15, 999999999999999.0, 1e-5, 9.99999e-6, 123456.789, 1e300,
                                -2.5e-300, 5e-324, 0.30000000000000004, 100, 1e20, 12345678901234567890.0};
  for (int i = 0; i < 300; ++i) {
    uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    // Random bits can also form an infinity or a NaN. Those are dropped, since a NaN equals
    // nothing, not even itself, and would fail the comparison.
    if (std::isfinite(any)) values.push_back(any);
    // Random bits mostly give very large or very small magnitudes, so this adds values below 1000
    // scaled by powers of two from -40 to 39.
    values.push_back(std::ldexp(static_cast<double>(random() % 1000000) / 1000.0, static_cast<int>(random() % 80) - 40));
  }
  std::string input;
  for (double v : values) {
    char hex[64];
    // The %a form is exact, so Python gets the same double and not a value already rounded to
    // decimal digits.
    std::snprintf(hex, sizeof hex, "%a", v);
    std::string ours = FloatToGeneralText(v, '.');
    input += std::string(hex) + " " + ours + "\n";
  }
  const char* script =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    h, ours = line.split()\n"
      "    v = float.fromhex(h)\n"
      "    expected = float('%.15g' % v)\n"
      "    got = float(ours.replace('E', 'e'))\n"
      "    print('ok' if got == expected else 'bad %s %s %r' % (h, ours, expected), repr(v))\n";
  std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(script, input));
  // Results are matched to values by position, so the line counts must agree before the loop
  // indexes both.
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].substr(0, 3), "ok ") << lines[i];
    // After "ok " comes Python's repr, the shortest text that reads back to the same double.
    std::string shortest = lines[i].substr(3);
    long double parsed = 0;
    ASSERT_TRUE(TryTextToFloat(shortest, '.', parsed)) << shortest;
    EXPECT_EQ(static_cast<double>(parsed), values[i]) << shortest;
  }
}

// General text stays plain up to 15 digits and down to 0,00001; beyond that it uses an exponent
// without plus sign or padding, so 1e15 becomes 1E15. In parsing, digits on one side of the
// separator are enough, and only the given separator is accepted.
TEST(Numbers, FloatTextForms) {
  struct Case {
    long double value;
    const char* text;
  };
  const Case cases[] = {{1.5L, "1,5"},   {-1.5L, "-1,5"},  {0, "0"},          {1e20L, "1E20"},
                        {1e-5L, "0,00001"}, {1.5e-6L, "1,5E-6"}, {100, "100"}, {1e15L, "1E15"},
                        {std::numeric_limits<long double>::infinity(), "INF"}};
  for (const auto& c : cases) EXPECT_EQ(FloatToGeneralText(c.value, ','), c.text);
  struct Parse {
    const char* text;
    bool valid;
    long double value;
  };
  // Range errors differ by direction: 1E99999 is refused as too large, while 1E-99999 is accepted
  // and becomes 0.
  const Parse parses[] = {{" 1,5 ", true, 1.5L}, {"-2,5E2", true, -250}, {",5", true, 0.5L}, {"5,", true, 5},
                          {"1.5", false, 0},     {"1,5,0", false, 0},    {"", false, 0},     {"E5", false, 0},
                          {"1E", false, 0},      {"1E99999", false, 0},  {"1E-99999", true, 0}, {"nan", false, 0}};
  for (const auto& p : parses) {
    // Starts at -1 so that an accepted zero must really have been written by the parser.
    long double value = -1;
    EXPECT_EQ(TryTextToFloat(p.text, ',', value), p.valid) << p.text;
    if (p.valid) {
      EXPECT_EQ(value, p.value) << p.text;
    }
  }
}

TEST(Numbers, CurrencyTextsAgreeWithPythonDecimal) {
  std::mt19937_64 random(5);
  std::vector<std::string> texts = {"1.5",  "-0.00005", "0.00015", "0.00025", "922337203685477.5807",
                                    "-922337203685477.5808", "12", "1e3", "1.23456e-2", "  7.77777 "};
  for (int i = 0; i < 200; ++i) {
    std::string t = std::to_string(random() % 1000000000);
    // The point goes in so that at most four digits follow it. The random texts are therefore
    // exact, and rounding is tested by the fixed texts above.
    t.insert(t.size() > 3 ? t.size() - static_cast<size_t>(random() % 4) - 1 : 0, ".");
    if (random() % 2) t = "-" + t;
    texts.push_back(t);
  }
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  const char* script =
      "import sys\n"
      "from decimal import Decimal, ROUND_HALF_EVEN\n"
      "for line in sys.stdin:\n"
      "    d = Decimal(line.strip()).quantize(Decimal('0.0001'), rounding=ROUND_HALF_EVEN)\n"
      "    print(int(d * 10000))\n";
  std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(script, input));
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    TCurrency value = 0;
    ASSERT_TRUE(TryTextToCurrency(texts[i], '.', value)) << texts[i];
    EXPECT_EQ(std::to_string(value), lines[i]) << texts[i];
  }
  TCurrency value = 0;
  // This is one ten-thousandth above the largest value. The same digits with a minus sign are in
  // the list above and are accepted, because the negative range reaches one step further.
  EXPECT_FALSE(TryTextToCurrency("922337203685477.5808", '.', value));
  EXPECT_FALSE(TryTextToCurrency("1e30", '.', value));
  EXPECT_EQ(CurrencyToGeneralText(15000, '.'), "1.5");
  EXPECT_EQ(CurrencyToGeneralText(-1, ','), "-0,0001");
  EXPECT_EQ(CurrencyToGeneralText(120000, '.'), "12");
  EXPECT_EQ(CurrencyToGeneralText(INT64_MIN, '.'), "-922337203685477.5808");
}

// The product of two scaled numbers carries the scale twice, so it is divided by 10000 once: 1.5 *
// 1.5 is 22500, or 2.25. A quotient needs the scale put back, so 1 / 3 is 3333. Division by zero
// and results out of range throw EConvertError.
TEST(Numbers, CurrencyArithmetic) {
  EXPECT_EQ(CurrencyMultiply(15000, 15000), 22500);
  EXPECT_EQ(CurrencyDivide(10000, 30000), 3333);
  EXPECT_EQ(CurrencyDivide(-10000, 30000), -3333);
  EXPECT_THROW(CurrencyDivide(1, 0), EConvertError);
  // 1.23456 is 12345.6 ten-thousandths and goes to the nearest whole one; cutting off would give
  // 12345.
  EXPECT_EQ(CurrencyFromDouble(1.23456L), 12346);
  EXPECT_THROW(CurrencyFromDouble(1e30L), EConvertError);
}

}  // namespace
}  // namespace ldb
