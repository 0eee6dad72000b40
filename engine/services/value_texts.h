// Value texts: the fixed ("ANSI") text forms in which values pass between
// the engine and its users, independent of regional settings: dates as
// yyyy-mm-dd, times as hh:mm[:ss[.ms]] with optional AM/PM, "." as decimal
// point, TRUE/FALSE. Also the date-time numbers themselves and the
// validators of texts in the current (local) format settings.
//
// A date-time number is a double: the integer part counts days from
// 30 December 1899 (negative before it), the fraction is the time of day.
// For a negative value the time is the absolute value of the fraction, so
// -1.25 is 29 December 1899 06:00.
//
// Parse failures throw EConvertError (numbers.h) with the messages
// "'%s' is not a valid date" / "time" / "date and time" / "boolean", the
// text as passed filling the placeholder. Validators never throw.
#pragma once

#include <cstdint>
#include <string>

#include "engine/services/numbers.h"

namespace ldb {

struct LocaleFormatSettings;

using TDateTime = double;

// Day 0 of the date-time numbers is 1899-12-30; days are proleptic
// Gregorian. Years 1 to 9999 are valid for encoding.
constexpr int64_t kMillisecondsPerDay = 86400000;

bool TryEncodeDate(int year, int month, int day, TDateTime& date);
TDateTime EncodeDate(int year, int month, int day);  // throws EConvertError
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& time);
// Calendar parts of a date-time number (time rounded to the millisecond,
// a rounding up to midnight carried into the next day). False for values
// that are not finite or lie beyond year 9,999,999.
bool TryDecodeDateTime(TDateTime value, int& year, int& month, int& day,
                       int& hour, int& minute, int& second, int& millisecond);
// The serial day number of a calendar day (no range check; any int year),
// and back: the proleptic Gregorian calendar in 400-year eras.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t serial, int64_t& year, int& month, int& day);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// A date-time number from a date and a time of day. Adds them for dates on
// or after 1899-12-30; for earlier dates the time is subtracted, because the
// fraction of a negative number counts forward from its day.
TDateTime CombineDateTime(TDateTime date, TDateTime time);

// ---- Writing ------------------------------------------------------------------

std::string DateToAnsiText(TDateTime date);
// use24Hour true: "13:30"; false: "1:30 PM" style with hours 1 to 12.
std::string TimeToAnsiText(bool use24Hour, TDateTime time);
std::string TimestampToAnsiText(bool use24Hour, TDateTime value);
std::string BooleanToAnsiText(bool value);
std::string FloatToAnsiText(double value);
std::string CurrencyToAnsiText(TCurrency value);
std::string VersionIndexToText(uint8_t tableVersion);

// ---- Reading (throw EConvertError) -------------------------------------------

TDateTime AnsiTextToDate(const std::string& text);
TDateTime AnsiTextToTime(const std::string& text);
TDateTime AnsiTextToTimestamp(const std::string& text);
bool AnsiTextToBoolean(const std::string& text);
double AnsiTextToFloat(const std::string& text);
TCurrency AnsiTextToCurrency(const std::string& text);

// Throws EConvertError with the message pattern and the text filled in.
[[noreturn]] void RaiseConvertError(const std::string& messagePattern,
                                    const std::string& text);
extern const char* const kInvalidDateMessage;      // "'%s' is not a valid date"
extern const char* const kInvalidTimeMessage;      // "'%s' is not a valid time"
extern const char* const kInvalidDateTimeMessage;  // "'%s' is not a valid date and time"
extern const char* const kInvalidBooleanMessage;   // "'%s' is not a valid boolean"

// ---- Validators (never throw) ----------------------------------------------------

bool IsValidWordText(const std::string& text);
bool IsValidSmallintText(const std::string& text);
bool IsValidIntegerText(const std::string& text);
bool IsValidLargeintText(const std::string& text);
bool IsValidBooleanText(const std::string& text);
bool IsValidFloatText(const std::string& text);
bool IsValidCurrencyText(const std::string& text);
bool IsValidAnsiDateText(const std::string& text);
bool IsValidAnsiTimeText(const std::string& text);
bool IsValidAnsiTimestampText(const std::string& text);
bool IsValidLocalDateText(const std::string& text);
bool IsValidLocalTimeText(const std::string& text);
bool IsValidLocalDateTimeText(const std::string& text);
// A default, minimum or maximum text a field of the type can take; empty
// text always can.
bool IsValidValueText(const std::string& text, std::uint8_t type);

// ---- Local texts (current format settings) -----------------------------------------

// Date in the order of the current short date format (day, month, year in
// whatever order it gives), parts separated by the date separator; a year
// of one or two digits is taken in the window of the 50 years around now;
// a missing year is the current year.
bool TryLocalTextToDate(const std::string& text, TDateTime& date);
// h[:m[:s[.z]]] with the time separator and an optional AM/PM text of the
// current settings (or "AM"/"PM") before or after the numbers.
bool TryLocalTextToTime(const std::string& text, TDateTime& time);
// A date, optionally followed by blanks and a time; or a time alone.
bool TryLocalTextToDateTime(const std::string& text, TDateTime& value);
// Float and currency texts in the current decimal separator.
bool TryLocalTextToFloat(const std::string& text, long double& value);
bool TryLocalTextToCurrency(const std::string& text, TCurrency& value);
// The same in the notation given (for a table's own locale), without
// touching the process's current settings.
bool TryLocalTextToDate(const std::string& text, const LocaleFormatSettings& settings, TDateTime& date);
bool TryLocalTextToTime(const std::string& text, const LocaleFormatSettings& settings, TDateTime& time);
bool TryLocalTextToDateTime(const std::string& text, const LocaleFormatSettings& settings, TDateTime& value);
bool TryLocalTextToFloat(const std::string& text, const LocaleFormatSettings& settings, long double& value);
bool TryLocalTextToCurrency(const std::string& text, const LocaleFormatSettings& settings, TCurrency& value);

}  // namespace ldb
