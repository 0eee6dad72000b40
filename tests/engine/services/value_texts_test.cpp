// Value texts and date-time numbers, checked against Python's datetime.
#include "engine/services/value_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/services/locales.h"
#include "tests/support/python_oracle.h"
#include "tests/support/required_tool.h"

namespace ldb {
namespace {

// Builds the expected day fraction from parts on the 24-hour clock: 13:30 is 0.5625. It uses
// EXPECT because ASSERT cannot stand in a function that returns a value.
TDateTime Time(int h, int m, int s, int ms) {
  TDateTime t = 0;
  EXPECT_TRUE(TryEncodeTime(h, m, s, ms, t));
  return t;
}

// Replaces the process-wide format settings for one test and puts them back.
class ScopedFormatSettings {
 public:
  // The lock is taken before the settings are saved and held for the object's whole life, so
  // another thread that takes the same lock cannot change them in between.
  explicit ScopedFormatSettings(const LocaleFormatSettings& settings) {
    EnterLibraryLock();
    SaveFormatSettings(saved_);
    RestoreFormatSettings(settings);
  }
  // Restores first and unlocks last, the reverse of the constructor. This also runs when an ASSERT
  // leaves the test early.
  ~ScopedFormatSettings() {
    RestoreFormatSettings(saved_);
    LeaveLibraryLock();
  }

 private:
  LocaleFormatSettings saved_;
};

// Takes a plain function pointer, so only lambdas without captures fit. A missing exception gives
// the text "no error", which then fails the comparison with the expected message.
std::string ConvertErrorMessage(void (*action)()) {
  try {
    action();
  } catch (const EConvertError& error) {
    return error.what();
  }
  return "no error";
}

TEST(ValueTexts, WritingTexts) {
  struct Case {
    std::string text, expected;
  };
  // Seconds are left out when they are 0, and the milliseconds go with them: 01:02:00 and 250 ms
  // is written "01:02". Milliseconds are a plain number, not a decimal fraction, so 5 ms is ".5"
  // and 250 ms is ".250". The year has at least four digits and grows to five after 9999-12-31.
  // 0.99999999999 of a day is less than a microsecond short of midnight and rounds up, which must
  // carry into the date: February 29 becomes March 1.
  const Case cases[] = {
      {DateToAnsiText(EncodeDate(987, 3, 5)), "0987-03-05"},
      {DateToAnsiText(EncodeDate(9999, 12, 31)), "9999-12-31"},
      {DateToAnsiText(EncodeDate(9999, 12, 31) + 1), "10000-01-01"},
      {TimeToAnsiText(false, Time(0, 5, 0, 0)), "12:05 AM"},
      {TimeToAnsiText(false, Time(12, 0, 7, 0)), "12:00:07 PM"},
      {TimeToAnsiText(false, Time(23, 59, 59, 10)), "11:59:59.10 PM"},
      {TimeToAnsiText(true, Time(13, 30, 0, 0)), "13:30"},
      {TimeToAnsiText(true, Time(1, 2, 3, 5)), "01:02:03.5"},
      {TimeToAnsiText(true, Time(1, 2, 3, 250)), "01:02:03.250"},
      {TimeToAnsiText(true, Time(1, 2, 0, 250)), "01:02"},
      {TimestampToAnsiText(true, EncodeDate(2004, 2, 29) + Time(13, 0, 0, 0)), "2004-02-29 13:00"},
      {TimestampToAnsiText(true, EncodeDate(2004, 2, 29) + 0.99999999999), "2004-03-01 00:00"},
      {BooleanToAnsiText(true), "True"},
      {BooleanToAnsiText(false), "False"},
      {FloatToAnsiText(1.5), "1.5"},
      {FloatToAnsiText(-2.5e-10), "-2.5E-10"},
      {CurrencyToAnsiText(15000), "1.5"},
      {VersionIndexToText(0), "1.00"},
      {VersionIndexToText(3), "1.08"},
      {VersionIndexToText(5), "3.00"},
      {VersionIndexToText(6), ""},
  };
  // A currency value counts ten-thousandths, which is why 15000 reads "1.5". A version index
  // outside the known ones gives an empty text, not an error.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  // Neither value names a calendar day, so the writer throws and returns no text.
  EXPECT_THROW(DateToAnsiText(NAN), EConvertError);
  EXPECT_THROW(DateToAnsiText(1e300), EConvertError);
}

TEST(ValueTexts, ReadingTimes) {
  // The parts are given on the 24-hour clock; in rows that are not valid they are not used.
  struct Case {
    const char* text;
    bool valid;
    int h, m, s, ms;
  };
  // Hour and minute are both required, but one digit is enough for each. The number after the
  // point is milliseconds, as in the writer: ".5" is 5 ms, and ".1000" is refused because it
  // exceeds 999. AM or PM may stand on either side in either case, and blanks around the text are
  // ignored. "12:05 am" is five past midnight and "PM 1:30" is 13:30.
  const Case cases[] = {{"12:05 am", true, 0, 5, 0, 0},    {"1:2", true, 1, 2, 0, 0},
                        {"10:00:00.5", true, 10, 0, 0, 5}, {" 12:00 PM ", true, 12, 0, 0, 0},
                        {"PM 1:30", true, 13, 30, 0, 0},   {"23:59:59.999", true, 23, 59, 59, 999},
                        {"10", false, 0, 0, 0, 0},         {"25:00", false, 0, 0, 0, 0},
                        {"10:60", false, 0, 0, 0, 0},      {"1:2:3.1000", false, 0, 0, 0, 0},
                        {"1:", false, 0, 0, 0, 0},         {"a:b", false, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidAnsiTimeText(c.text), c.valid) << c.text;
    if (!c.valid) {
      // The validator and the reader must agree: what one refuses, the other throws on.
      EXPECT_THROW(AnsiTextToTime(c.text), EConvertError) << c.text;
      continue;
    }
    EXPECT_DOUBLE_EQ(AnsiTextToTime(c.text), Time(c.h, c.m, c.s, c.ms)) << c.text;
  }
  EXPECT_EQ(ConvertErrorMessage([] { AnsiTextToTime("25:00"); }), "'25:00' is not a valid time");
}

TEST(ValueTexts, ReadingDatesTimestampsAndBooleans) {
  EXPECT_DOUBLE_EQ(AnsiTextToTimestamp("2004-02-29 13:00"), EncodeDate(2004, 2, 29) + 13.0 / 24);
  // A time alone gives just the fraction, which places it on the base day; a date alone means
  // midnight.
  EXPECT_DOUBLE_EQ(AnsiTextToTimestamp("13:00"), 13.0 / 24);
  EXPECT_DOUBLE_EQ(AnsiTextToTimestamp("2004-02-29"), EncodeDate(2004, 2, 29));
  // 2003 is not a leap year, so the date is refused and not moved to March 1.
  EXPECT_EQ(ConvertErrorMessage([] { AnsiTextToTimestamp("2003-02-29"); }),
            "'2003-02-29' is not a valid date and time");
  EXPECT_EQ(ConvertErrorMessage([] { AnsiTextToDate("2003/01/01"); }), "'2003/01/01' is not a valid date");
  // Refused in turn: a month above 12, the year 0, and a date without its day.
  EXPECT_FALSE(IsValidAnsiDateText("2003-13-01"));
  EXPECT_FALSE(IsValidAnsiDateText("0-01-01"));
  EXPECT_FALSE(IsValidAnsiDateText("2003-01"));
  EXPECT_TRUE(IsValidAnsiTimestampText("0001-01-01 00:00"));
  EXPECT_TRUE(AnsiTextToBoolean("true"));
  EXPECT_FALSE(AnsiTextToBoolean("False"));
  // Case is ignored but blanks are not, and the message repeats the text with its blank.
  EXPECT_EQ(ConvertErrorMessage([] { AnsiTextToBoolean(" TRUE"); }), "' TRUE' is not a valid boolean");
  EXPECT_FALSE(IsValidBooleanText("1"));
}

TEST(ValueTexts, NumberTextsUseThePointWhateverTheSeparator) {
  // Starts from the current settings and changes one field, so the separator alone can cause a
  // difference.
  LocaleFormatSettings comma = CurrentFormatSettings();
  comma.DecimalSeparator = ',';
  ScopedFormatSettings scoped(comma);
  EXPECT_EQ(FloatToAnsiText(1.5), "1.5");
  EXPECT_EQ(AnsiTextToFloat("1.5"), 1.5);
  EXPECT_EQ(CurrencyToAnsiText(-12345), "-1.2345");
  // The text becomes a whole count of ten-thousandths, so the comparison can be exact.
  EXPECT_EQ(AnsiTextToCurrency("-1.2345"), -12345);
  EXPECT_TRUE(IsValidFloatText("1e3"));
  EXPECT_FALSE(IsValidFloatText("1.5.5"));
  // 1e400 lies beyond the range of a double, which ends near 1.8e308, and is refused instead of
  // becoming infinity.
  EXPECT_FALSE(IsValidFloatText("1e400"));
  EXPECT_FALSE(IsValidCurrencyText("abc"));
}

TEST(ValueTexts, IntegerValidators) {
  // The rows sit at the edges of the types: 0 to 65535 for a word, -32768 to 32767 for a smallint,
  // and the signed 32-bit and 64-bit ranges for the other two. A word is not just a wider
  // smallint: 32768 fits the first only and -1 the second only.
  struct Case {
    const char* text;
    bool word, smallint, integer, largeint;
  };
  const Case cases[] = {{"-1", false, true, true, true},          {"65535", true, false, true, true},
                        {"65536", false, false, true, true},      {"-32768", false, true, true, true},
                        {"32768", true, false, true, true},       {"2147483648", false, false, false, true},
                        {"9223372036854775808", false, false, false, false}, {"x", false, false, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidWordText(c.text), c.word) << c.text;
    EXPECT_EQ(IsValidSmallintText(c.text), c.smallint) << c.text;
    EXPECT_EQ(IsValidIntegerText(c.text), c.integer) << c.text;
    EXPECT_EQ(IsValidLargeintText(c.text), c.largeint) << c.text;
  }
}

TEST(ValueTexts, DateSerialNumbersAgreeWithPython) {
  // Takes every 389th day from 0001-01-01 to 9999-12-31, each day of a stretch around the base
  // day, whose ordinal is 693594, and the last day of February 2000 with the day after it.
  const char* script =
      "import datetime\n"
      "base = datetime.date(1899, 12, 30)\n"
      "days = set(range(1, 3652060, 389))\n"
      "days |= set(range(693200, 693700))\n"  // around the base day
      "days |= {1, 3652059, 730179, 730180}\n"
      "for n in sorted(days):\n"
      "    d = datetime.date.fromordinal(n)\n"
      "    print(d.isoformat(), (d - base).days, d.year, d.month, d.day)\n";
  std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(script));
  // The steps alone give 9389 days. Without this check an empty output would skip the loop and
  // pass.
  ASSERT_GT(lines.size(), 9000u);
  for (const auto& line : lines) {
    char iso[16];
    long long serial = 0;
    int y = 0, m = 0, d = 0;
    // The width of 15 leaves room for the closing zero in iso; an ISO date needs ten characters.
    ASSERT_EQ(std::sscanf(line.c_str(), "%15s %lld %d %d %d", iso, &serial, &y, &m, &d), 5) << line;
    // Three ways are checked: parts to number, number to text and text to number. Whole day
    // numbers are exact in a double, so no tolerance is needed. ASSERT stops at the first bad day.
    ASSERT_EQ(EncodeDate(y, m, d), static_cast<double>(serial)) << line;
    ASSERT_EQ(DateToAnsiText(static_cast<double>(serial)), iso) << line;
    ASSERT_EQ(AnsiTextToDate(iso), static_cast<double>(serial)) << line;
  }
}

TEST(ValueTexts, TimestampsBeforeTheBaseDayKeepTheirDayAndTime) {
  // Python gives the day number and the time of day; the number we store
  // must decode back to the same calendar day and time, also before
  // 1899-12-30 where the fraction counts forward from a negative day.
  const char* script =
      "import datetime, random\n"
      "random.seed(17)\n"
      "base = datetime.datetime(1899, 12, 30)\n"
      "stamps = [datetime.datetime(1899, 12, 29, 6), datetime.datetime(1899, 12, 30, 6),\n"
      "          datetime.datetime(1, 1, 1, 23, 59, 59, 999000), datetime.datetime(1800, 6, 1, 12, 0, 0, 5000)]\n"
      "for i in range(3000):\n"
      "    day = datetime.date.fromordinal(random.randint(1, 3652059))\n"
      "    if i % 2: day = datetime.date.fromordinal(random.randint(690000, 694000))\n"
      "    ms = random.randint(0, 86399999)\n"
      "    stamps.append(datetime.datetime.combine(day, datetime.time()) + datetime.timedelta(milliseconds=ms))\n"
      "for s in stamps:\n"
      "    text = '%04d-%02d-%02d %02d:%02d' % (s.year, s.month, s.day, s.hour, s.minute)\n"
      "    if s.second or s.microsecond:\n"
      "        text += ':%02d' % s.second\n"
      "        if s.microsecond: text += '.%d' % (s.microsecond // 1000)\n"
      "    if s.second == 0 and s.microsecond: continue\n"
      "    day = (s.date() - base.date()).days\n"
      "    frac = (s - datetime.datetime.combine(s.date(), datetime.time())) / datetime.timedelta(days=1)\n"
      "    print(text + '|' + repr(day) + '|' + repr(frac))\n";
  // The script writes milliseconds as the engine does, without leading zeros. It leaves out stamps
  // with milliseconds but zero seconds, since the engine's text drops those milliseconds and could
  // not be read back to the same time.
  std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(script));
  ASSERT_GT(lines.size(), 2000u);
  for (const auto& line : lines) {
    // Each line is text|day|fraction.
    size_t bar = line.find('|');
    size_t bar2 = line.find('|', bar + 1);
    std::string text = line.substr(0, bar);
    long long day = std::stoll(line.substr(bar + 1, bar2 - bar - 1));
    double fraction = std::stod(line.substr(bar2 + 1));
    TDateTime value = AnsiTextToTimestamp(text);
    ASSERT_EQ(TimestampToAnsiText(true, value), text) << line;
    // Truncating toward zero recovers the day on both sides of the base day; rounding down would
    // turn -1.25 into day -2.
    ASSERT_EQ(std::trunc(value), static_cast<double>(day)) << line;
    // 1e-9 of a day is about 86 microseconds, well below a millisecond, yet more than the spacing
    // of doubles at the largest day numbers, about 5e-10.
    ASSERT_NEAR(std::fabs(value - std::trunc(value)), fraction, 1e-9) << line;
  }
  // The plain example: the day before the base day at 06:00 is -1.25.
  EXPECT_DOUBLE_EQ(AnsiTextToTimestamp("1899-12-29 06:00"), -1.25);
  // For a negative day the fraction is subtracted. Plain addition would give -0.75, which reads as
  // 18:00 on the base day.
  EXPECT_DOUBLE_EQ(CombineDateTime(-1, 0.25), -1.25);
  EXPECT_DOUBLE_EQ(CombineDateTime(2, 0.25), 2.25);
}

TEST(ValueTexts, LocalTextsFollowTheCurrentSettings) {
  LocaleFormatSettings us;
  GetLocaleFormatSettings(1033, 0, us);
  {
    // The block ends the scope, so the old settings are back before the next notation is
    // installed.
    ScopedFormatSettings scoped(us);
    TDateTime value = 0;
    ASSERT_TRUE(TryLocalTextToDate("3/5/2004", value));
    EXPECT_EQ(DateToAnsiText(value), "2004-03-05");
    // Month and day are not swapped to make a date fit: 13 as the month is refused.
    EXPECT_FALSE(IsValidLocalDateText("13/5/2004"));
    EXPECT_FALSE(IsValidLocalDateText("2004-03-05"));
    ASSERT_TRUE(TryLocalTextToTime("1:30 PM", value));
    EXPECT_EQ(TimeToAnsiText(true, value), "13:30");
    ASSERT_TRUE(TryLocalTextToDateTime("3/5/2004 1:30:15 PM", value));
    EXPECT_EQ(TimestampToAnsiText(true, value), "2004-03-05 13:30:15");
    // With PM the hour must be on the 12-hour clock.
    EXPECT_FALSE(IsValidLocalTimeText("13:30 PM"));
    EXPECT_FALSE(IsValidLocalDateTimeText("3/5/2004 25:00"));
  }
  LocaleFormatSettings ansi;
  GetLocaleFormatSettings(0, 0, ansi);
  {
    // Language 0 stands for the ISO notation, so the US form that passed above is refused here.
    ScopedFormatSettings scoped(ansi);
    EXPECT_TRUE(IsValidLocalDateText("2004-03-05"));
    EXPECT_TRUE(IsValidLocalDateTimeText("2004-03-05 23:59:59"));
    EXPECT_FALSE(IsValidLocalDateText("3/5/2004"));
  }
  LocaleFormatSettings german;
  GetLocaleFormatSettings(1031, 0, german);
  {
    ScopedFormatSettings scoped(german);
    TDateTime value = 0;
    ASSERT_TRUE(TryLocalTextToDate("05.03.2004", value));
    EXPECT_EQ(DateToAnsiText(value), "2004-03-05");
    long double number = 0;
    ASSERT_TRUE(TryLocalTextToFloat("1,5", number));
    EXPECT_EQ(number, 1.5L);
    TCurrency money = 0;
    ASSERT_TRUE(TryLocalTextToCurrency("-2,25", money));
    // -2.25 in ten-thousandths is -22500.
    EXPECT_EQ(money, -22500);
    ASSERT_TRUE(TryLocalTextToTime("18:05:09", value));
    EXPECT_EQ(TimeToAnsiText(true, value), "18:05:09");
  }
}

// The notation passed in is the one read, whatever the current settings say,
// and the current settings stay as they were.
TEST(LocalTextsInAGivenNotation, ReadWithoutSwitchingTheCurrentSettings) {
  LocaleFormatSettings german;
  GetLocaleFormatSettings(1031, 0, german);
  // The comma comes from the locale data. Without that data the texts below would not be in the
  // notation the test expects.
  LUMORA_REQUIRE_TOOL(german.DecimalSeparator == ',', "libicu72 (ICU's locale data)");
  // Read before the calls and compared at the end, to show that the overloads with a notation do
  // not change the shared settings.
  const char separator = CurrentFormatSettings().DecimalSeparator;
  TDateTime value = 0;
  ASSERT_TRUE(TryLocalTextToDate("05.03.2004", german, value));
  EXPECT_EQ(DateToAnsiText(value), "2004-03-05");
  ASSERT_TRUE(TryLocalTextToDateTime("05.03.2004 18:05:09", german, value));
  EXPECT_EQ(TimestampToAnsiText(true, value), "2004-03-05 18:05:09");
  long double number = 0;
  ASSERT_TRUE(TryLocalTextToFloat("1,5", german, number));
  EXPECT_EQ(number, 1.5L);
  TCurrency money = 0;
  ASSERT_TRUE(TryLocalTextToCurrency("-2,25", german, money));
  EXPECT_EQ(money, -22500);
  EXPECT_EQ(CurrentFormatSettings().DecimalSeparator, separator);
}

}  // namespace
}  // namespace ldb
