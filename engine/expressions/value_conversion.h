// Value conversion of the expression layer: values changing type in place
// (CAST, constants written into columns, restructured fields, date texts in
// comparisons, descriptor default texts), boolean normalisation and the
// unary operators.
//
// Value forms per type: zero-terminated text (1, memo 3), day number counted
// from 1 January of year 1 as day 1 (2, signed 32-bit), word 0/1 (4), signed
// 16-bit (5), signed 32-bit (6), double (7), 34-byte BCD record (8), raw
// bytes (9, 15), milliseconds of the day (10, signed 32-bit), double
// milliseconds = day number x 86,400,000 + milliseconds of the day (11),
// unsigned 16-bit (12), signed 64-bit (18).
//
// Nothing here raises except UpgradeDefaultValueText, which lets the run
// time's conversion error of an unreadable local float or currency text
// pass. Work buffers are kConversionBufferSize bytes; no routine writes
// beyond them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/expressions/exp_token.h"
#include "engine/services/locales.h"

namespace ldb {

inline constexpr std::int32_t kConversionBufferSize = 251;
// Day number of 30 December 1899, day 0 of the run time's date-time numbers.
inline constexpr std::int32_t kDateDelta = 693594;
inline constexpr std::int64_t kMsPerDay = 86400000;

std::uint16_t NormalizeBoolean(std::uint16_t value);

// Timestamps: rounded to whole milliseconds, then day and milliseconds of
// the day by quotient and remainder.
void SplitTimestamp(double timestamp, std::int64_t& dayNumber, std::int32_t& milliseconds);
double JoinTimestamp(std::int64_t dayNumber, std::int64_t milliseconds);
// Day numbers against the run time's date-time numbers.
double DayNumberToDateTime(std::int64_t dayNumber);
std::int32_t DateTimeToDayNumber(double dateTime);

bool ConvertFieldValue(std::uint8_t sourceType, std::uint8_t sourceSize, std::uint8_t sourceScale,
                       std::uint8_t targetType, std::uint8_t targetSize, std::uint8_t targetScale,
                       std::uint8_t* buffer);
// `buffer` holds a zero-terminated ANSI text in at least 256 bytes.
bool AnsiStrToDateTimeValue(std::uint8_t* buffer, std::uint8_t type);
std::string UpgradeDefaultValueText(const std::string& text, std::uint8_t type);
// The same with the texts read in the notation given (a table's own locale);
// the process's current settings are not touched.
std::string UpgradeDefaultValueText(const std::string& text, std::uint8_t type, const LocaleFormatSettings& settings);
void EvalUnaryOperator(std::uint8_t code, const TExpToken& operand, TExpToken& result);

}  // namespace ldb
