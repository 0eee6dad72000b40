// Value texts: fixed-form texts of dates, times, Booleans and numbers, and
// the date-time numbers behind them.
#include "engine/services/value_texts.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/text.h"
#include "engine/services/field_types.h"
#include "engine/services/locales.h"
#include "engine/services/text_routines.h"

namespace ldb {

// Converts dates, times, Booleans, floats and currency amounts to text and back, in a fixed ANSI
// form and in a local form laid out by the locale settings. Reading goes through Try functions
// that report bad input by returning false; the AnsiTextTo functions turn that into EConvertError,
// and the IsValid functions keep only the yes or no. Date and time parts from both forms meet in
// TryEncodeDate and TryEncodeTime, which check the ranges, and are joined by CombineDateTime.
// Writing runs the other way, from TryDecodeDateTime to the formatters. The shared state is the
// current format settings, read under LibraryLock.
const char* const kInvalidDateMessage = "'%s' is not a valid date";
const char* const kInvalidTimeMessage = "'%s' is not a valid time";
const char* const kInvalidDateTimeMessage = "'%s' is not a valid date and time";
const char* const kInvalidBooleanMessage = "'%s' is not a valid boolean";

namespace {

// Day number of 1970-01-01 among the date-time numbers.
constexpr int64_t kUnixEpochSerial = 25569;
// Wider than the 9999 that TryEncodeDate accepts: a larger date number still decodes, and
// PadNumber then writes its year with five or more digits.
constexpr int kMaxDecodedYear = 9999999;

// Width is a minimum, so a longer number is kept whole: 7 at width 2 gives "07", 12345 at width 4
// stays "12345". The zeros go in front of the whole text, sign included, so callers pass
// non-negative values.
std::string PadNumber(int64_t value, size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// The output is written only on success, so a caller's default survives a failed read.
bool ReadInteger(const std::string& text, int& value) {
  int32_t result = 0;
  if (!TryTextToInt(text, result)) return false;
  value = result;
  return true;
}

// Splits at the first two '-' characters into year, month and day. The parts need no leading
// zeros, and the calendar check is left to TryEncodeDate, which refuses 2023-02-29.
bool TryAnsiTextToDate(const std::string& text, TDateTime& date) {
  size_t first = text.find('-');
  if (first == std::string::npos) return false;
  size_t second = text.find('-', first + 1);
  if (second == std::string::npos) return false;
  int year = 0, month = 0, day = 0;
  if (!ReadInteger(text.substr(0, first), year)) return false;
  if (!ReadInteger(text.substr(first + 1, second - first - 1), month)) return false;
  if (!ReadInteger(text.substr(second + 1), day)) return false;
  return TryEncodeDate(year, month, day, date);
}

// Accepts hour:minute, optionally followed by :second and .millisecond, with an AM or PM marker
// for 12-hour texts. At least one colon is required, so "3 PM" fails here although the local
// reader takes it.
bool TryAnsiTextToTime(const std::string& text, TDateTime& time) {
  std::string work = text;
  std::string upper = AsciiUpperCase(work);
  int twelveHourOffset = -1;  // -1: 24-hour text
  size_t marker = upper.find("AM");
  if (marker != std::string::npos) {
    twelveHourOffset = 0;
  } else {
    marker = upper.find("PM");
    if (marker != std::string::npos) twelveHourOffset = 12;
  }
  // The marker must go before the split, or its letters would stay in the last number; trimming
  // then removes the blank that stood before it.
  if (marker != std::string::npos) work.erase(marker, 2);
  work = base::TrimBlanks(work);
  size_t colon = work.find(':');
  if (colon == std::string::npos) return false;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  if (!ReadInteger(work.substr(0, colon), hour)) return false;
  std::string rest = work.substr(colon + 1);
  size_t secondColon = rest.find(':');
  if (secondColon != std::string::npos) {
    if (!ReadInteger(rest.substr(0, secondColon), minute)) return false;
    std::string seconds = rest.substr(secondColon + 1);
    size_t point = seconds.find('.');
    if (point != std::string::npos) {
      if (!ReadInteger(seconds.substr(0, point), second)) return false;
      // The digits after the point are a count of milliseconds, not a decimal fraction, which
      // matches how FormatTime writes them: "10:20:30.5" is 30 seconds and 5 milliseconds.
      if (!ReadInteger(seconds.substr(point + 1), millisecond)) return false;
    } else if (!ReadInteger(seconds, second)) {
      return false;
    }
  } else if (!ReadInteger(rest, minute)) {
    return false;
  }
  // 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13. An hour such as 13 PM becomes 25
  // and is refused by TryEncodeTime.
  if (twelveHourOffset == 0 && hour == 12) hour = 0;
  if (twelveHourOffset == 12 && hour != 12) hour += 12;
  return TryEncodeTime(hour, minute, second, millisecond, time);
}

bool TryAnsiTextToTimestamp(const std::string& text, TDateTime& value) {
  // The split is at the first blank only, so in "2024-01-02 3:30 PM" the blank before PM stays
  // with the time. The text is not trimmed first, so a leading blank leaves an empty date part and
  // the read fails.
  size_t blank = text.find(' ');
  if (blank != std::string::npos) {
    TDateTime date = 0, time = 0;
    if (!TryAnsiTextToDate(text.substr(0, blank), date)) return false;
    if (!TryAnsiTextToTime(text.substr(blank + 1), time)) return false;
    value = CombineDateTime(date, time);
    return true;
  }
  // Without a blank the text is one half only, and a colon tells a time from a date. A lone time
  // has date part 0.
  if (text.find(':') != std::string::npos) return TryAnsiTextToTime(text, value);
  return TryAnsiTextToDate(text, value);
}

bool TryAnsiTextToBoolean(const std::string& text, bool& value) {
  std::string upper = AsciiUpperCase(text);
  if (upper == "TRUE") {
    value = true;
    return true;
  }
  if (upper == "FALSE") {
    value = false;
    return true;
  }
  return false;
}

// Replaces every "." by the current decimal separator, as texts written
// with "." are read through the run time's parsers.
char CurrentDecimalSeparator() {
  // The lock covers only the copy of one character. It is a recursive mutex, so a caller that
  // already holds it can still come through here.
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  return CurrentFormatSettings().DecimalSeparator;
}

std::string WithCurrentDecimalSeparator(const std::string& text) {
  char separator = CurrentDecimalSeparator();
  std::string result = text;
  for (char& c : result) {
    if (c == '.') c = separator;
  }
  return result;
}

// The way back for written numbers: with ',' as the separator, "1,5" becomes "1.5".
std::string WithAnsiDecimalPoint(const std::string& text) {
  char separator = CurrentDecimalSeparator();
  std::string result = text;
  for (char& c : result) {
    if (c == separator) c = '.';
  }
  return result;
}

bool TryAnsiTextToFloat(const std::string& text, double& value) {
  long double result = 0;
  if (!TryTextToFloat(WithCurrentDecimalSeparator(text), CurrentDecimalSeparator(), result)) {
    return false;
  }
  // A long double can hold values beyond the range of double, and converting such a value is
  // undefined, so it is refused before the cast.
  if (std::fabs(result) > std::numeric_limits<double>::max()) return false;
  value = static_cast<double>(result);
  return true;
}

bool TryAnsiTextToCurrency(const std::string& text, TCurrency& value) {
  return TryTextToCurrency(WithCurrentDecimalSeparator(text), CurrentDecimalSeparator(), value);
}

int CurrentYear() {
  auto now = std::chrono::system_clock::now();
  // Whole days since 1970 by the system clock, which counts in UTC, so around New Year the result
  // can differ from the local year. CivilFromDays counts from 1899-12-30, hence the added epoch
  // serial.
  int64_t days = std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count() / 24;
  int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(days + kUnixEpochSerial, year, month, day);
  return static_cast<int>(year);
}

// A one- or two-digit year in the window of 50 years either side of now.
int ExpandShortYear(int year) {
  int now = CurrentYear();
  // The year is first placed in the current century, then moved by 100 if it falls outside the
  // window. With now = 2024, 70 gives 2070 and stays, while 80 gives 2080, past 2074, and becomes
  // 1980.
  int expanded = now / 100 * 100 + year;
  if (expanded < now - 50) expanded += 100;
  if (expanded > now + 50) expanded -= 100;
  return expanded;
}

// Guards the std::stoi calls below, which throw on text without digits. Callers also limit the
// length, so the number cannot overflow. Signs and inner blanks are refused.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Order of day, month and year in a short date format: a string of the
// letters 'd', 'm' and 'y' in the order they first appear.
std::string DateOrder(const std::string& format) {
  std::string order;
  for (char c : format) {
    char lower = base::AsciiLower(c);
    if ((lower == 'd' || lower == 'm' || lower == 'y') && order.find(lower) == std::string::npos) order.push_back(lower);
  }
  // A format that lacks one of the three letters falls back to month, day, year. The result
  // therefore has three distinct letters, which lets callers index it and search for 'y' without
  // further checks. "dd.MM.yyyy" gives "dmy".
  if (order.size() != 3) order = "mdy";
  return order;
}

// Returns at least one part, and a separator at the end adds an empty one: "1.2." gives "1", "2"
// and "". Callers reject the empty part through AllDigits.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t next = text.find(separator, start);
    parts.emplace_back(base::TrimBlanks(text.substr(start, next == std::string::npos ? std::string::npos : next - start)));
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return parts;
}

// Removes the first AM/PM marker (the settings' own texts or "AM"/"PM")
// found at either end; -1 when there is none, else the hour offset.
int TakeAmPmMarker(std::string& text, const LocaleFormatSettings& settings) {
  const std::pair<std::string, int> markers[] = {
      {settings.TimeAMString, 0}, {settings.TimePMString, 12}, {"AM", 0}, {"PM", 12}};
  // Made once for all markers; the text itself changes only just before a return, so positions in
  // both copies agree.
  std::string upper = AsciiUpperCase(text);
  for (const auto& [marker, offset] : markers) {
    // An empty marker would match any text and make it a morning time, and one longer than the
    // text would make the start position below wrap around.
    if (marker.empty() || marker.size() > text.size()) continue;
    std::string upperMarker = AsciiUpperCase(marker);
    if (upper.compare(upper.size() - upperMarker.size(), upperMarker.size(), upperMarker) == 0) {
      text = base::TrimBlanks(text.substr(0, text.size() - marker.size()));
      return offset;
    }
    if (upper.compare(0, upperMarker.size(), upperMarker) == 0) {
      text = base::TrimBlanks(text.substr(marker.size()));
      return offset;
    }
  }
  return -1;
}

}  // namespace

// ---- Date-time numbers ---------------------------------------------------------

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Returns 0 for a month outside 1 to 12, which also keeps the table index in range.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Years are counted from 1 March, so the leap day is the last day of a year and month lengths
// follow one formula. DaysFromCivil is the inverse.
void CivilFromDays(int64_t serial, int64_t& year, int& month, int& day) {
  // Days since 0000-03-01 in 400-year eras of 146097 days.
  int64_t z = serial - kUnixEpochSerial + 719468;
  // Rounds down for negative values too: z = -1 must fall in era -1, where plain division would
  // give 0 and a negative day of the era.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  // The corrections take out the leap days before dividing by 365: one per 4 years, put back once
  // per century, and taken out again for the last day of the 400-year era.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, each five months in a row have 153 days (31, 30, 31, 30, 31), so this division
  // finds the month without a table.
  int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March = 0
  day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // January and February close the year that began in March, so they belong to the next calendar
  // year.
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// Does not check its arguments; TryEncodeDate does so first. For 1970-01-01 the shifted year is
// 1969, era 4, year 369 of the era, day 306 of the year: 4 * 146097 + 135080 is 719468, and the
// result is 25569.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468 + kUnixEpochSerial;
}

// The year limits are those of a four-digit year. The date is left untouched on failure.
bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  date = static_cast<TDateTime>(DaysFromCivil(year, month, day));
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime date = 0;
  if (!TryEncodeDate(year, month, day, date)) throw EConvertError("Invalid argument to date encode");
  return date;
}

// Hour 24 and second 60 are refused, so the result is at least 0 and below 1. 18:00 is 64800000 of
// 86400000 milliseconds, or 0.75.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& time) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || millisecond < 0 ||
      millisecond >= 1000) {
    return false;
  }
  int64_t total = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  time = static_cast<TDateTime>(total) / static_cast<TDateTime>(kMillisecondsPerDay);
  return true;
}

// The fraction is the time of day counted away from zero, so before 1899-12-30 the time is
// subtracted: date -2 with 06:00 is -2.25. Adding would give -1.75, which decodes as 18:00 on the
// next day. The date must be a whole number.
TDateTime CombineDateTime(TDateTime date, TDateTime time) { return date < 0 ? date - time : date + time; }

bool TryDecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                       int& millisecond) {
  // Refuses NaN and infinity and keeps the cast to an integer in range. The bound lies beyond the
  // last day of kMaxDecodedYear, so the year check below sets the real limit.
  if (!std::isfinite(value) || std::fabs(value) > 4.0e9) return false;
  // Truncation, not rounding down, matches CombineDateTime: -1.25 splits into day -1 and 0.25,
  // which is 06:00.
  int64_t serial = static_cast<int64_t>(std::trunc(value));
  long double fraction = std::fabs(static_cast<long double>(value) - static_cast<long double>(serial));
  int64_t ms = static_cast<int64_t>(std::llround(fraction * kMillisecondsPerDay));
  // Without the carry the hour would come out as 24. Adding 1 is right for negative days too, as a
  // larger serial is always the later day.
  if (ms >= kMillisecondsPerDay) {  // rounded up to midnight: the next calendar day
    ms -= kMillisecondsPerDay;
    serial += 1;
  }
  int64_t fullYear = 0;
  CivilFromDays(serial, fullYear, month, day);
  if (fullYear < 1 || fullYear > kMaxDecodedYear) return false;
  year = static_cast<int>(fullYear);
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  millisecond = static_cast<int>(ms % 1000);
  return true;
}

// ---- Writing ------------------------------------------------------------------

namespace {

struct DecodedValue {
  int year, month, day, hour, minute, second, millisecond;
};

// The value cannot be shown as a date here, so the message carries the plain number.
DecodedValue DecodeOrRaise(TDateTime value, const char* message) {
  DecodedValue d{};
  if (!TryDecodeDateTime(value, d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond)) {
    RaiseConvertError(message, FloatToGeneralText(value, '.'));
  }
  return d;
}

std::string FormatDate(const DecodedValue& d) {
  return PadNumber(d.year, 4) + "-" + PadNumber(d.month, 2) + "-" + PadNumber(d.day, 2);
}

std::string FormatTime(bool use24Hour, const DecodedValue& d) {
  int hour = d.hour;
  if (!use24Hour) {
    // Only the local copy changes, as the marker below still needs the 24-hour value: 0:05 becomes
    // "12:05 AM" and 13:05 becomes "01:05 PM".
    if (hour >= 12) hour -= 12;
    if (hour == 0) hour = 12;
  }
  std::string text = PadNumber(hour, 2) + ":" + PadNumber(d.minute, 2);
  if (d.second != 0) {
    text += ":" + PadNumber(d.second, 2);
    if (d.millisecond != 0) text += "." + std::to_string(d.millisecond);
  }
  if (!use24Hour) text += d.hour >= 12 ? " PM" : " AM";
  return text;
}

}  // namespace

std::string DateToAnsiText(TDateTime date) { return FormatDate(DecodeOrRaise(date, kInvalidDateMessage)); }

std::string TimeToAnsiText(bool use24Hour, TDateTime time) {
  return FormatTime(use24Hour, DecodeOrRaise(time, kInvalidTimeMessage));
}

std::string TimestampToAnsiText(bool use24Hour, TDateTime value) {
  DecodedValue d = DecodeOrRaise(value, kInvalidDateTimeMessage);
  return FormatDate(d) + " " + FormatTime(use24Hour, d);
}

std::string BooleanToAnsiText(bool value) { return value ? "True" : "False"; }

std::string FloatToAnsiText(double value) {
  return WithAnsiDecimalPoint(FloatToGeneralText(value, CurrentDecimalSeparator()));
}

std::string CurrencyToAnsiText(TCurrency value) {
  return WithAnsiDecimalPoint(CurrencyToGeneralText(value, CurrentDecimalSeparator()));
}

std::string VersionIndexToText(uint8_t tableVersion) {
  static const char* const kVersions[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00"};
  // An index past the table gives an empty text instead of an error.
  return tableVersion < 6 ? kVersions[tableVersion] : std::string();
}

// ---- Reading ------------------------------------------------------------------

void RaiseConvertError(const std::string& messagePattern, const std::string& text) {
  std::string message = messagePattern;
  size_t placeholder = message.find("%s");
  // Plain replacement, not printf formatting, so a '%' in the user's text has no effect. A pattern
  // without a placeholder is thrown as it is.
  if (placeholder != std::string::npos) message.replace(placeholder, 2, text);
  throw EConvertError(message);
}

TDateTime AnsiTextToDate(const std::string& text) {
  TDateTime value = 0;
  if (!TryAnsiTextToDate(text, value)) RaiseConvertError(kInvalidDateMessage, text);
  return value;
}

TDateTime AnsiTextToTime(const std::string& text) {
  TDateTime value = 0;
  if (!TryAnsiTextToTime(text, value)) RaiseConvertError(kInvalidTimeMessage, text);
  return value;
}

TDateTime AnsiTextToTimestamp(const std::string& text) {
  TDateTime value = 0;
  if (!TryAnsiTextToTimestamp(text, value)) RaiseConvertError(kInvalidDateTimeMessage, text);
  return value;
}

bool AnsiTextToBoolean(const std::string& text) {
  bool value = false;
  if (!TryAnsiTextToBoolean(text, value)) RaiseConvertError(kInvalidBooleanMessage, text);
  return value;
}

double AnsiTextToFloat(const std::string& text) {
  double value = 0;
  if (!TryAnsiTextToFloat(text, value)) throw EConvertError("'" + text + "' is not a valid floating point value");
  return value;
}

TCurrency AnsiTextToCurrency(const std::string& text) {
  TCurrency value = 0;
  if (!TryAnsiTextToCurrency(text, value)) throw EConvertError("'" + text + "' is not a valid currency value");
  return value;
}

// ---- Validators ------------------------------------------------------------------

bool IsValidWordText(const std::string& text) {
  int32_t value = 0;
  // The text is read as a 32-bit integer first, so a number too large for that fails in the parser
  // and the range test handles the rest.
  return TryTextToInt(text, value) && value >= 0 && value <= 65535;
}

bool IsValidSmallintText(const std::string& text) {
  int32_t value = 0;
  return TryTextToInt(text, value) && value >= -32768 && value <= 32767;
}

bool IsValidIntegerText(const std::string& text) {
  int32_t value = 0;
  return TryTextToInt(text, value);
}

bool IsValidLargeintText(const std::string& text) {
  int64_t value = 0;
  return TryTextToInt64(text, value);
}

bool IsValidBooleanText(const std::string& text) {
  bool value = false;
  return TryAnsiTextToBoolean(text, value);
}

bool IsValidFloatText(const std::string& text) {
  double value = 0;
  return TryAnsiTextToFloat(text, value);
}

bool IsValidCurrencyText(const std::string& text) {
  TCurrency value = 0;
  return TryAnsiTextToCurrency(text, value);
}

bool IsValidAnsiDateText(const std::string& text) {
  TDateTime value = 0;
  return TryAnsiTextToDate(text, value);
}

bool IsValidAnsiTimeText(const std::string& text) {
  TDateTime value = 0;
  return TryAnsiTextToTime(text, value);
}

bool IsValidAnsiTimestampText(const std::string& text) {
  TDateTime value = 0;
  return TryAnsiTextToTimestamp(text, value);
}

bool IsValidLocalDateText(const std::string& text) {
  TDateTime value = 0;
  return TryLocalTextToDate(text, value);
}

bool IsValidLocalTimeText(const std::string& text) {
  TDateTime value = 0;
  return TryLocalTextToTime(text, value);
}

bool IsValidLocalDateTimeText(const std::string& text) {
  TDateTime value = 0;
  return TryLocalTextToDateTime(text, value);
}

// ---- Local texts -------------------------------------------------------------------

bool TryLocalTextToDate(const std::string& text, TDateTime& date) {
  // Held until the parse returns, so the current settings stay under the lock while the overload
  // reads them.
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  return TryLocalTextToDate(text, CurrentFormatSettings(), date);
}

bool TryLocalTextToDate(const std::string& text, const LocaleFormatSettings& settings, TDateTime& date) {
  std::vector<std::string> parts = SplitAt(std::string(base::TrimBlanks(text)), settings.DateSeparator);
  for (const auto& part : parts) {
    // At most four digits per part keeps std::stoi in range and rules out years above 9999.
    if (!AllDigits(part) || part.size() > 4) return false;
  }
  std::string order = DateOrder(settings.ShortDateFormat);
  int values[3] = {0, 0, 0};  // day, month, year
  bool yearGiven = true;
  if (parts.size() == 3) {
    for (size_t i = 0; i < 3; ++i) {
      int v = std::stoi(parts[i]);
      // Sorts the parts into fixed slots by the format's letters: with "mdy", "12/31/2024" fills
      // day 31, month 12, year 2024.
      values[order[i] == 'd' ? 0 : (order[i] == 'm' ? 1 : 2)] = v;
    }
  } else if (parts.size() == 2) {
    // With two parts the year is taken as missing, and the remaining letters still give the order:
    // "dmy" leaves "dm", so "31.12" is 31 December of the current year.
    std::string withoutYear;
    for (char c : order) {
      if (c != 'y') withoutYear.push_back(c);
    }
    for (size_t i = 0; i < 2; ++i) values[withoutYear[i] == 'd' ? 0 : 1] = std::stoi(parts[i]);
    values[2] = CurrentYear();
    yearGiven = false;
  } else {
    return false;
  }
  if (yearGiven) {
    size_t yearPart = order.find('y');
    // The number of digits decides, not the value: "24" is expanded, while "0024" means the year
    // 24. This is done only for three parts, since the position of 'y' would not fit a two-part
    // list.
    if (parts[yearPart].size() <= 2) values[2] = ExpandShortYear(values[2]);
  }
  return TryEncodeDate(values[2], values[1], values[0], date);
}

bool TryLocalTextToTime(const std::string& text, TDateTime& time) {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  return TryLocalTextToTime(text, CurrentFormatSettings(), time);
}

bool TryLocalTextToTime(const std::string& text, const LocaleFormatSettings& settings, TDateTime& time) {
  std::string work(base::TrimBlanks(text));
  int offset = TakeAmPmMarker(work, settings);
  std::string seconds;
  std::vector<std::string> parts = SplitAt(work, settings.TimeSeparator);
  // A bare number counts as an hour only with a marker, so "3 PM" is 15:00 and "3" is refused. The
  // limit of three parts also keeps the loop below inside the targets array.
  if (parts.size() > 3 || (parts.size() == 1 && offset < 0)) return false;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  if (parts.size() == 3) {
    size_t point = parts[2].find(settings.DecimalSeparator);
    // The settings' decimal separator is tried first, and "." is accepted as well.
    if (point == std::string::npos) point = parts[2].find('.');
    if (point != std::string::npos) {
      std::string ms = parts[2].substr(point + 1);
      parts[2] = parts[2].substr(0, point);
      if (!AllDigits(ms) || ms.size() > 3) return false;
      millisecond = std::stoi(ms);
    }
  }
  int* targets[3] = {&hour, &minute, &second};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!AllDigits(parts[i]) || parts[i].size() > 2) return false;
    *targets[i] = std::stoi(parts[i]);
  }
  if (offset >= 0) {
    // Stricter than the ANSI reader: with a marker, hour 0 and hours above 12 are refused, so
    // "13:00 AM" fails here.
    if (hour < 1 || hour > 12) return false;
    if (hour == 12) hour = 0;
    hour += offset;
  }
  return TryEncodeTime(hour, minute, second, millisecond, time);
}

bool TryLocalTextToDateTime(const std::string& text, TDateTime& value) {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  return TryLocalTextToDateTime(text, CurrentFormatSettings(), value);
}

bool TryLocalTextToDateTime(const std::string& text, const LocaleFormatSettings& settings, TDateTime& value) {
  std::string work(base::TrimBlanks(text));
  size_t blank = work.find(' ');
  TDateTime date = 0;
  if (blank == std::string::npos) {
    // Date first, then time; what the settings' separators make of the text decides which one
    // fits.
    if (TryLocalTextToDate(work, settings, value)) return true;
    return TryLocalTextToTime(work, settings, value);
  }
  // The blank may belong to a time such as "3:30 PM", so when the first word is no date the whole
  // text is tried as a time.
  if (!TryLocalTextToDate(work.substr(0, blank), settings, date)) return TryLocalTextToTime(work, settings, value);
  TDateTime time = 0;
  // Once the first word is a date, the rest must be a valid time; there is no falling back to the
  // date alone.
  if (!TryLocalTextToTime(work.substr(blank + 1), settings, time)) return false;
  value = CombineDateTime(date, time);
  return true;
}

// Passes on the full long double; the limit to the range of double applies only in
// TryAnsiTextToFloat.
bool TryLocalTextToFloat(const std::string& text, long double& value) {
  return TryTextToFloat(text, CurrentDecimalSeparator(), value);
}

bool TryLocalTextToCurrency(const std::string& text, TCurrency& value) {
  return TryTextToCurrency(text, CurrentDecimalSeparator(), value);
}

bool TryLocalTextToFloat(const std::string& text, const LocaleFormatSettings& settings, long double& value) {
  return TryTextToFloat(text, settings.DecimalSeparator, value);
}

bool TryLocalTextToCurrency(const std::string& text, const LocaleFormatSettings& settings, TCurrency& value) {
  return TryTextToCurrency(text, settings.DecimalSeparator, value);
}

bool IsValidValueText(const std::string& text, std::uint8_t type) {
  // An empty text passes for every type, even where the type's own reader would refuse it.
  if (text.empty()) return true;
  switch (type) {
    case kFieldDate:
      // The keyword passes here although AnsiTextToDate refuses it, so code that converts an
      // accepted text has to handle the keywords itself.
      return base::SameTextIgnoringCase(text, "CURRENT_DATE") || IsValidAnsiDateText(text);
    case kFieldBoolean:
      return base::SameTextIgnoringCase(text, "TRUE") || base::SameTextIgnoringCase(text, "FALSE");
    case kFieldSmallint:
      return IsValidSmallintText(text);
    case kFieldInteger:
      return IsValidIntegerText(text);
    case kFieldFloat:
      return IsValidFloatText(text);
    case kFieldBcd:
      return IsValidCurrencyText(text);
    case kFieldTime:
      return base::SameTextIgnoringCase(text, "CURRENT_TIME") || IsValidAnsiTimeText(text);
    case kFieldTimestamp:
      // The separate time check matters for "3:30 PM": the timestamp reader splits it at the
      // blank, finds no date and refuses it.
      return base::SameTextIgnoringCase(text, "CURRENT_TIMESTAMP") || base::SameTextIgnoringCase(text, "CURRENT_DATE") ||
             base::SameTextIgnoringCase(text, "CURRENT_TIME") || IsValidAnsiDateText(text) ||
             IsValidAnsiTimestampText(text) || IsValidAnsiTimeText(text);
    case kFieldWord:
      return IsValidWordText(text);
    case kFieldLargeint:
      return IsValidLargeintText(text);
    default:
      // Types not listed above have no text check here and accept any text.
      return true;
  }
}

}  // namespace ldb
