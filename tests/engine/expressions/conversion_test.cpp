// Value conversion in place, date texts, value-text checks and the unary
// operators.
#include "tests/engine/expressions/expression_fixture.h"

#include "engine/expressions/value_conversion.h"
#include "engine/services/engine_exception.h"
#include "engine/services/value_texts.h"

namespace lumora_test {
namespace {

// Checks how values change type inside one buffer, how date and default texts are read, and how
// the unary operators treat NULL and limits. ConvertFieldValue reads the source value from the
// buffer and writes its result over it, so a test fills a Buffer, converts its bytes and reads
// them back as the target type. Values go in and out through memcpy, which needs no alignment and
// lets the same bytes be read as different types. A buffer has to be filled again before its next
// use as a source.
struct Buffer {
  std::uint8_t bytes[kConversionBufferSize] = {};
  // Overwrites only the first sizeof value bytes and leaves the rest as they were. T decides that
  // width, so it has to match the size passed to the conversion.
  template <typename T>
  Buffer& Put(T value) {
    std::memcpy(bytes, &value, sizeof value);
    return *this;
  }
  // Copies the terminator too, so a shorter text hides the rest of a longer one before it. The
  // text and its terminator have to fit in kConversionBufferSize.
  Buffer& Text(const std::string& text) {
    std::memcpy(bytes, text.c_str(), text.size() + 1);
    return *this;
  }
  template <typename T>
  T Get() const {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  std::string AsText() const { return reinterpret_cast<const char*>(bytes); }
};

TEST(ValueConversion, ConvertsInPlace) {
  Buffer b;
  // The source size of 11 is ten characters and the terminator. February 30 doesn't exist, so the
  // conversion is refused and the target is set to 0 rather than left holding text.
  EXPECT_FALSE(ConvertFieldValue(kFieldString, 11, 0, kFieldDate, 4, 0, b.Text("2004-02-30").bytes));
  EXPECT_EQ(b.Get<std::int32_t>(), 0);
  EXPECT_FALSE(ConvertFieldValue(kFieldString, 4, 0, kFieldInteger, 4, 0, b.Text("abc").bytes));
  EXPECT_EQ(b.Get<std::int32_t>(), 0);
  EXPECT_TRUE(ConvertFieldValue(kFieldString, 6, 0, kFieldSmallint, 2, 0, b.Text("70000").bytes));
  // Text too large for a smallint is wrapped, not refused: 70000 - 65536 = 4464, and the call
  // still returns true.
  EXPECT_EQ(b.Get<std::int16_t>(), 4464);
  EXPECT_TRUE(ConvertFieldValue(kFieldFloat, 8, 0, kFieldInteger, 4, 0, Buffer().Put(2.5).bytes));
  Buffer f;
  // Halves round to the even neighbour, so 2.5 gives 2 while 3.5, further down, gives 4.
  EXPECT_TRUE(ConvertFieldValue(kFieldFloat, 8, 0, kFieldInteger, 4, 0, f.Put(2.5).bytes));
  EXPECT_EQ(f.Get<std::int32_t>(), 2);
  EXPECT_TRUE(ConvertFieldValue(kFieldFloat, 8, 0, kFieldInteger, 4, 0, f.Put(3.5).bytes));
  EXPECT_EQ(f.Get<std::int32_t>(), 4);
  // 1e300 is far beyond the range of a 64-bit integer, so the conversion is refused.
  EXPECT_FALSE(ConvertFieldValue(kFieldFloat, 8, 0, kFieldLargeint, 8, 0, f.Put(1e300).bytes));

  Buffer bcd;
  TBcd record;
  // Currency counts in ten-thousandths, so 123456 stands for 12.3456.
  CurrencyToBcd(4, record, 123456);
  BcdToBytes(record, bcd.bytes);
  // The first conversion overwrites its source, so the second one needs a copy made beforehand.
  Buffer bcdText = bcd;
  EXPECT_TRUE(ConvertFieldValue(kFieldBcd, 34, 4, kFieldInteger, 4, 0, bcd.bytes));
  EXPECT_EQ(bcd.Get<std::int32_t>(), 12);
  EXPECT_TRUE(ConvertFieldValue(kFieldBcd, 34, 4, kFieldString, 20, 0, bcdText.bytes));
  EXPECT_EQ(bcdText.AsText(), "12.3456");

  Buffer time;
  // A time has no date of its own, so the timestamp gets the day kDateDelta, with 13 hours as
  // 46800000 milliseconds.
  EXPECT_TRUE(ConvertFieldValue(kFieldTime, 4, 0, kFieldTimestamp, 8, 0, time.Put<std::int32_t>(13 * 3600000).bytes));
  EXPECT_EQ(time.Get<double>(), JoinTimestamp(kDateDelta, 13 * 3600000));
  Buffer stamp;
  EXPECT_TRUE(ConvertFieldValue(kFieldTimestamp, 8, 0, kFieldTime, 4, 0, stamp.Put(JoinTimestamp(730000, 4321)).bytes));
  EXPECT_EQ(stamp.Get<std::int32_t>(), 4321);

  // A text cut short keeps size - 1 characters and its terminator.
  Buffer text;
  text.Text("abcdefghij");
  EXPECT_TRUE(ConvertFieldValue(kFieldString, 11, 0, kFieldString, 5, 0, text.bytes));
  EXPECT_EQ(text.AsText(), "abcd");
  Buffer bytes;
  bytes.Text("\x01\x02\x03\x04\x05\x06\x07\x08");
  // The first four bytes are taken as a little-endian integer and the other four are ignored.
  EXPECT_TRUE(ConvertFieldValue(kFieldBytes, 8, 0, kFieldInteger, 4, 0, bytes.bytes));
  EXPECT_EQ(bytes.Get<std::int32_t>(), 0x04030201);
  for (std::uint8_t source : {kFieldInteger, kFieldLargeint}) {
    Buffer value;
    // The value isn't zero although its low half is, so a conversion that looked at 32 bits only
    // would wrongly give false.
    value.Put<std::int64_t>(0x100000000LL | 0);  // low 32 bits zero for a largeint
    if (source == kFieldInteger) value.Put<std::int32_t>(-7);
    EXPECT_TRUE(ConvertFieldValue(source, source == kFieldInteger ? 4 : 8, 0, kFieldBoolean, 2, 0, value.bytes));
    EXPECT_EQ(value.Get<std::uint16_t>(), 1) << int(source);
  }
  Buffer blob;
  // A BLOB can't be converted. Unlike the refused texts above, which leave 0, this refusal leaves
  // the buffer untouched.
  EXPECT_FALSE(ConvertFieldValue(kFieldBlob, 8, 0, kFieldString, 8, 0, blob.Text("memo").bytes));
  EXPECT_EQ(blob.AsText(), "memo");
}

// Integer text is decimal for every integer target: the hexadecimal forms
// of the run time's integer parser are refused.
TEST(ValueConversion, IntegerTextIsDecimal) {
  struct TCase {
    const char* Text;
    bool Ok;
    std::int64_t Value;
  } const cases[] = {
      {"x9", false, 0},   {"X9", false, 0},   {"$1F", false, 0}, {"0x1F", false, 0}, {"0X1F", false, 0},
      {"-x10", false, 0}, {"+$10", false, 0}, {"1F", false, 0},  {"12 ", false, 0},  {"1e3", false, 0},
      {"", false, 0},     {"-", false, 0},    {"9", true, 9},    {"  12", true, 12}, {"+7", true, 7},
      {"-16", true, -16}, {"0010", true, 10}, {"31", true, 31},
  };
  for (const TCase& c : cases) {
    for (std::uint8_t target : {kFieldSmallint, kFieldWord, kFieldInteger, kFieldLargeint}) {
      SCOPED_TRACE(std::string(c.Text) + " to type " + std::to_string(target));
      Buffer b;
      b.Text(c.Text);
      const std::uint8_t size = target == kFieldLargeint ? 8 : target == kFieldInteger ? 4 : 2;
      // The size counts the terminator, so even the empty text is passed with size 1.
      EXPECT_EQ(ConvertFieldValue(kFieldString, std::uint8_t(std::strlen(c.Text) + 1), 0, target, size, 0, b.bytes),
                c.Ok);
      const std::int64_t got = target == kFieldLargeint  ? b.Get<std::int64_t>()
                               : target == kFieldInteger ? b.Get<std::int32_t>()
                               : target == kFieldWord    ? std::int64_t(b.Get<std::uint16_t>())
                                                         : std::int64_t(b.Get<std::int16_t>());
      // A negative text is accepted for a word and wraps: -16 is stored as 65520.
      const std::int64_t want = target == kFieldWord ? std::int64_t(std::uint16_t(c.Value)) : c.Value;
      EXPECT_EQ(got, c.Ok ? want : 0);
    }
  }
}

TEST(ValueConversion, DateTextsAndValueTexts) {
  std::uint8_t buffer[256] = {};
  std::strcpy(reinterpret_cast<char*>(buffer), "2004-01-31");
  ASSERT_TRUE(AnsiStrToDateTimeValue(buffer, kFieldDate));
  std::int32_t day;
  std::memcpy(&day, buffer, 4);
  EXPECT_EQ(day, DayNumberFromCivil(2004, 1, 31) + kDateDelta);
  std::strcpy(reinterpret_cast<char*>(buffer), "soon");
  EXPECT_FALSE(AnsiStrToDateTimeValue(buffer, kFieldDate));
  std::memcpy(&day, buffer, 4);
  // A refused date text leaves kDateDelta here, whereas ConvertFieldValue leaves 0 for one.
  EXPECT_EQ(day, kDateDelta);
  std::strcpy(reinterpret_cast<char*>(buffer), "12:30:15.500");
  ASSERT_TRUE(AnsiStrToDateTimeValue(buffer, kFieldTime));
  std::memcpy(&day, buffer, 4);
  // 45015 seconds and 500 milliseconds, which is 45015500.
  EXPECT_EQ(day, (12 * 3600 + 30 * 60 + 15) * 1000 + 500);

  EXPECT_TRUE(IsValidValueText("current_date", kFieldDate));
  EXPECT_FALSE(IsValidValueText("1.5", kFieldSmallint));
  // An empty text passes this check, although converting an empty text to an integer is refused.
  EXPECT_TRUE(IsValidValueText("", kFieldInteger));
  // The check is stricter than the conversion, which accepts the same text and wraps it to 4464.
  EXPECT_FALSE(IsValidValueText("70000", kFieldSmallint));
  EXPECT_TRUE(IsValidValueText("65535", kFieldWord));
  EXPECT_EQ(UpgradeDefaultValueText("now", kFieldTimestamp), "CURRENT_TIMESTAMP");
  EXPECT_EQ(UpgradeDefaultValueText("Date", kFieldDate), "CURRENT_DATE");
  EXPECT_EQ(UpgradeDefaultValueText("abc", kFieldString), "abc");
  EXPECT_EQ(NormalizeBoolean(0), 0);
  EXPECT_EQ(NormalizeBoolean(0xFFFF), 1);
}

TEST(ValueConversion, UnaryOperators) {
  TExpToken operand, result;
  operand.Clear();
  result.Clear();
  operand.DataType = result.DataType = kFieldInteger;
  operand.Size = result.Size = 4;
  operand.IsNull = true;
  EvalUnaryOperator(opNegate, operand, result);
  EXPECT_TRUE(result.IsNull);
  // Negating NULL gives NULL, with the value itself set to 0.
  EXPECT_EQ(result.GetInt32(), 0);
  // NOT takes no account of NULL.
  operand.DataType = result.DataType = kFieldBoolean;
  // The operand is still marked NULL from the step before. Clearing the flag of the result first
  // lets the check below show that NOT doesn't pass the NULL on.
  result.IsNull = false;
  operand.SetWord(0);
  EvalUnaryOperator(opNot, operand, result);
  EXPECT_EQ(result.GetWord(), 1);
  EXPECT_FALSE(result.IsNull);
  operand.IsNull = false;
  operand.DataType = result.DataType = kFieldInteger;
  // -2147483647 is the lowest value with a counterpart in the type, and its negation is exactly
  // INT32_MAX.
  operand.SetInt32(INT32_MIN + 1);
  EvalUnaryOperator(opNegate, operand, result);
  EXPECT_EQ(result.GetInt32(), INT32_MAX);
  // The most negative value has no negation in its type: refused, never wrapped.
  operand.SetInt32(INT32_MIN);
  EXPECT_THROW(EvalUnaryOperator(opNegate, operand, result), ldb::ELDBEngineError);
}

}  // namespace
}  // namespace lumora_test
