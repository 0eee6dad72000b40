/*
 * Converts single field values between types in place, inside a fixed-size byte buffer, and
 * applies the unary operators to tokens. ConvertFieldValue copies the source bytes aside, decodes
 * them by source type and sends the result through TResult, which cuts texts and bytes to the
 * target size. Dates are day numbers, times are milliseconds of a day, and timestamps are doubles
 * counting milliseconds; the run time's date-time number is the bridge to and from text. Failed
 * conversions return false, while unreadable default numbers and overflowing integer negations
 * raise. The shared format settings are read under LibraryLock.
 */
#include "engine/expressions/value_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/expressions/type_rules.h"
#include "engine/services/locales.h"
#include "engine/services/numbers.h"
#include "engine/services/text_routines.h"
#include "engine/services/value_texts.h"

namespace ldb {

// Booleans are stored as 16-bit words, and any non-zero pattern counts as True; reducing it to 1
// makes equal truth values equal as bytes.
std::uint16_t NormalizeBoolean(std::uint16_t value) { return value == 0 ? 0 : 1; }

void SplitTimestamp(double timestamp, std::int64_t& dayNumber, std::int32_t& milliseconds) {
  // Out-of-range doubles (NaN, beyond any calendar) count as 0.
  const double rounded = std::nearbyint(timestamp);
  // The range test comes before the cast because converting a NaN or an oversized double to an
  // integer is undefined in C++. 9.0e18 lies just below the 64-bit limit.
  const std::int64_t ms = std::isfinite(rounded) && std::fabs(rounded) < 9.0e18 ? static_cast<std::int64_t>(rounded) : 0;
  dayNumber = ms / kMsPerDay;
  milliseconds = static_cast<std::int32_t>(ms % kMsPerDay);
}

// Inverse of SplitTimestamp. The product is formed in double, which is exact for whole
// milliseconds up to 2 to the power of 53.
double JoinTimestamp(std::int64_t dayNumber, std::int64_t milliseconds) {
  return static_cast<double>(dayNumber) * static_cast<double>(kMsPerDay) + static_cast<double>(milliseconds);
}

// kDateDelta is the day number of the run time's day 0, so that day number becomes 0.0 here.
double DayNumberToDateTime(std::int64_t dayNumber) { return static_cast<double>(dayNumber - kDateDelta); }

std::int32_t DateTimeToDayNumber(double dateTime) {
  // Truncates toward zero instead of rounding down, so -1.25 belongs to day -1 and not to day -2.
  // SplitDateTime depends on this when it takes the fraction.
  return static_cast<std::int32_t>(std::trunc(dateTime)) + kDateDelta;
}

namespace {

struct TTextDateParts {
  std::int32_t day = 0;
  std::int32_t milliseconds = 0;
};

std::int32_t FractionToMilliseconds(double fraction) {
  // The sign is dropped because the fraction is a time of day even when the whole number is
  // negative. Rounding can yield a full day, which callers have to handle.
  return static_cast<std::int32_t>(std::llround(std::fabs(fraction) * static_cast<double>(kMsPerDay)));
}

// The run time's date-time number to day number and time of day.
TTextDateParts SplitDateTime(double value) {
  // Worked example: -1.25 gives day kDateDelta - 1 and a fraction of 0.25, which is 6:00 or
  // 21600000 ms.
  TTextDateParts parts;
  parts.day = DateTimeToDayNumber(value);
  parts.milliseconds = FractionToMilliseconds(value - std::trunc(value));
  // A fraction such as 0.9999999999 rounds to a full day. It is carried into the day so the time
  // stays below kMsPerDay; for negative values the carry moves away from zero, since -1.9999999999
  // is nearly -2.
  if (parts.milliseconds >= kMsPerDay) {
    parts.milliseconds -= static_cast<std::int32_t>(kMsPerDay);
    parts.day += value < 0 ? -1 : 1;
  }
  return parts;
}

double TimestampToDateTime(double timestamp) {
  std::int64_t day;
  std::int32_t ms;
  SplitTimestamp(timestamp, day, ms);
  // The cast to double matters: an integer division would give 0 for every time of day.
  return CombineDateTime(DayNumberToDateTime(day), static_cast<double>(ms) / kMsPerDay);
}

// Leaves the output untouched when the text is not a valid date, as the two parsers below do with
// theirs.
bool ParseDateText(const std::string& text, std::int32_t& day) {
  if (!IsValidAnsiDateText(text)) return false;
  day = DateTimeToDayNumber(AnsiTextToDate(text));
  return true;
}

bool ParseTimeText(const std::string& text, std::int32_t& ms) {
  if (!IsValidAnsiTimeText(text)) return false;
  ms = FractionToMilliseconds(AnsiTextToTime(text));
  // A time just before midnight can round up to a full day. There is no day to carry into here, so
  // it is held at the last millisecond, 86399999.
  if (ms >= kMsPerDay) ms = static_cast<std::int32_t>(kMsPerDay) - 1;
  return true;
}

// A timestamp text, or a date alone, or a time alone.
bool ParseTimestampText(const std::string& text, double& timestamp) {
  std::int32_t day = 0, ms = 0;
  // The full form is tried first and the shorter ones only after it fails. A date alone means
  // midnight of that day; a time alone is placed on day kDateDelta, as ConvertFieldValue does for
  // a time value.
  if (IsValidAnsiTimestampText(text)) {
    const TTextDateParts parts = SplitDateTime(AnsiTextToTimestamp(text));
    timestamp = JoinTimestamp(parts.day, parts.milliseconds);
    return true;
  }
  if (ParseDateText(text, day)) {
    timestamp = JoinTimestamp(day, 0);
    return true;
  }
  if (ParseTimeText(text, ms)) {
    timestamp = JoinTimestamp(kDateDelta, ms);
    return true;
  }
  return false;
}

// The result side of a conversion: a zeroed work buffer of which at most
// `limit` bytes are written.
class TResult {
 public:
  // A target size of 0 means that no size is given and the whole buffer may be used. The limit is
  // therefore at least 1, which Text needs for its terminator. The object borrows the buffer and
  // relies on the caller having zeroed it.
  TResult(std::uint8_t* buffer, std::uint8_t targetSize)
      : buffer_(buffer), limit_(targetSize > 0 ? std::min<int>(targetSize, kConversionBufferSize) : kConversionBufferSize) {}

  bool Text(const std::string& text) {
    // A text that is too long is cut and still counts as success: a target size of 11 takes the
    // first 10 characters and the terminator.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(limit_ - 1));
    std::memcpy(buffer_, text.data(), n);
    buffer_[n] = 0;
    return true;
  }
  bool Bytes(const void* bytes, std::size_t count) {
    // Cut to the limit like a text but without a terminator; the rest of the buffer keeps its
    // zeros.
    std::memcpy(buffer_, bytes, std::min<std::size_t>(count, static_cast<std::size_t>(limit_)));
    return true;
  }
  template <typename T>
  bool Store(T value) {
    if (sizeof(T) > static_cast<std::size_t>(kConversionBufferSize)) return false;
    // Copies bytes instead of assigning through a pointer, so the buffer needs no particular
    // alignment.
    std::memcpy(buffer_, &value, sizeof(T));
    return true;
  }
  bool Bcd(std::uint8_t scale, TCurrency value) {
    TBcd bcd;
    CurrencyToBcd(scale, bcd, value);
    BcdToBytes(bcd, buffer_);
    return true;
  }
  // Integer results by target type (5 and 12 low 16 bits, 6 low 32 bits).
  bool Integer(std::uint8_t type, std::int64_t value) {
    switch (type) {
      case kFieldSmallint:
        return Store(static_cast<std::int16_t>(static_cast<std::uint16_t>(value)));
      case kFieldWord:
        return Store(static_cast<std::uint16_t>(value));
      case kFieldInteger:
        return Store(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
      case kFieldLargeint:
        return Store(value);
      case kFieldFloat:
        return Store(static_cast<double>(value));
      case kFieldBoolean:
        return Store(static_cast<std::uint16_t>(value != 0 ? 1 : 0));
      default:
        return false;
    }
  }

 private:
  std::uint8_t* buffer_;
  int limit_;
};

// Halves go to the even neighbour in the default rounding mode: 2.5 becomes 2 and 3.5 becomes 4.
// NaN, infinities and values at or beyond the 64-bit limits are refused, which keeps the cast
// below defined.
bool RoundToInt64(long double value, std::int64_t& result) {
  const long double rounded = std::nearbyint(value);
  if (!std::isfinite(rounded) || rounded >= 9223372036854775807.0L || rounded < -9223372036854775807.0L) return false;
  result = static_cast<std::int64_t>(rounded);
  return true;
}

bool CurrencyOfInteger(std::int64_t value, TCurrency& currency) {
  // A currency is an integer counted in units of 1 / kCurrencyScale. The limits are divided
  // beforehand so that the multiplication after this test cannot overflow.
  if (value > INT64_MAX / kCurrencyScale || value < INT64_MIN / kCurrencyScale) return false;
  currency = value * kCurrencyScale;
  return true;
}

char DecimalSeparator() {
  // The format settings are shared by the library, so they are read under its lock. The mutex is
  // recursive, so a thread that already holds it can call this.
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  return CurrentFormatSettings().DecimalSeparator;
}

// Integer text here is decimal: blanks, a sign and digits. The run time's
// integer parser also reads hexadecimal ("$1F", "0x1F", "x1F"), which a
// value written as text must not become.
bool IsDecimalIntegerText(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // At least one digit is required, so an empty text, blanks alone and a lone sign all fail. " -7"
  // passes, while "7 " does not, because blanks are skipped only in front. Size is not judged
  // here; the parser called next does that.
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Each case stores only after its parse succeeded, thanks to the order of the && operands. The
// source size matters for the byte targets alone.
bool FromString(const std::string& text, std::uint8_t sourceSize, std::uint8_t target, std::uint8_t targetScale,
                TResult& out) {
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  switch (target) {
    case kFieldDate:
      return ParseDateText(text, i32) && out.Store(i32);
    case kFieldBoolean:
      return IsValidBooleanText(text) && out.Store(static_cast<std::uint16_t>(AnsiTextToBoolean(text) ? 1 : 0));
    case kFieldSmallint:
    case kFieldWord:
    case kFieldInteger:
      return IsDecimalIntegerText(text) && TryTextToInt(text, i32) && out.Integer(target, i32);
    case kFieldLargeint:
      return IsDecimalIntegerText(text) && TryTextToInt64(text, i64) && out.Store(i64);
    case kFieldFloat:
      return IsValidFloatText(text) && out.Store(AnsiTextToFloat(text));
    case kFieldBcd: {
      TCurrency c = 0;
      // Reads with the current decimal separator, the same one ConvertFieldValue uses when it
      // writes a BCD value as text, so the two directions agree.
      return TryTextToCurrency(text, DecimalSeparator(), c) && out.Bcd(targetScale, c);
    }
    case kFieldTime:
      return ParseTimeText(text, i32) && out.Store(i32);
    case kFieldTimestamp: {
      double ts = 0;
      return ParseTimestampText(text, ts) && out.Store(ts);
    }
    case kFieldBytes:
    case kFieldVarBytes:
      // Takes the terminator along when the source size leaves room: "ab" from a field of size 11
      // copies 3 bytes.
      return out.Bytes(text.data(), std::min<std::size_t>(text.size() + 1, sourceSize));
    default:
      return false;
  }
}

// The caller has already widened the value by its own type, with sign for a smallint and without
// for a word. Date, time and timestamp targets are refused.
bool FromInteger(std::int64_t value, std::uint8_t source, std::uint8_t target, std::uint8_t targetScale, TResult& out) {
  switch (target) {
    case kFieldString:
      return out.Text(std::to_string(value));
    // The 64-bit test matters for the wider types: 65536 is True, although its low 16 bits are all
    // 0.
    case kFieldBoolean:
      // A word or smallint keeps the bit pattern test; integers and
      // largeints give True for any non-zero value.
      return out.Integer(kFieldBoolean, source == kFieldSmallint || source == kFieldWord
                                            ? NormalizeBoolean(static_cast<std::uint16_t>(value))
                                            : value != 0);
    case kFieldSmallint:
    case kFieldWord:
    case kFieldInteger:
    case kFieldLargeint:
    case kFieldFloat:
      return out.Integer(target, value);
    case kFieldBcd: {
      TCurrency c = 0;
      // A large integer that does not fit once scaled to currency fails here instead of wrapping.
      return CurrencyOfInteger(value, c) && out.Bcd(targetScale, c);
    }
    default:
      return false;
  }
}

}  // namespace

// Source and result share the buffer, which must hold kConversionBufferSize bytes whatever the
// field sizes are, because all of them are copied and cleared. The result is true only when a
// value was stored.
bool ConvertFieldValue(std::uint8_t sourceType, std::uint8_t sourceSize, std::uint8_t sourceScale,
                       std::uint8_t targetType, std::uint8_t targetSize, std::uint8_t targetScale,
                       std::uint8_t* buffer) {
  (void)sourceScale;
  if (sourceType == targetType) {
    if (sourceType == kFieldString || sourceType == kFieldBytes || sourceType == kFieldVarBytes) {
      // Bytes past the shorter of the two sizes are cleared, so nothing of a longer source stays
      // behind. Other types with equal source and target are left as they are.
      const int keep = std::min<int>({sourceSize, targetSize, kConversionBufferSize});
      std::memset(buffer + keep, 0, kConversionBufferSize - keep);
      // A text cut short is still terminated.
      if (sourceType == kFieldString && targetSize < sourceSize && keep > 0) buffer[keep - 1] = 0;
    }
    return true;
  }
  // Refused before the buffer is touched, so the source bytes are still there after this failure.
  // Failures further down leave zeros.
  if (sourceType == kFieldBlob || sourceType == 0 || sourceType == 13 || sourceType == 14 || sourceType > 18)
    return false;
  std::uint8_t source[kConversionBufferSize];
  // The copy is needed because the result is written over the source, and clearing the buffer
  // first gives TResult the zeroed bytes it counts on.
  std::memcpy(source, buffer, kConversionBufferSize);
  std::memset(buffer, 0, kConversionBufferSize);
  TResult out(buffer, targetSize);
  // Hands the stored form over unchanged for byte targets: at most n bytes, fewer when the source
  // size is smaller, with a source size of 0 meaning no limit.
  auto raw = [&](std::size_t n) { return out.Bytes(source, std::min<std::size_t>(n, sourceSize ? sourceSize : n)); };
  const bool toBytes = targetType == kFieldBytes || targetType == kFieldVarBytes;
  std::int16_t i16;
  std::uint16_t u16;
  std::int32_t i32;
  std::int64_t i64;
  double f;
  // Views the same leading bytes as each possible type up front; only the variable that matches
  // the source type is meaningful in the switch.
  std::memcpy(&i16, source, 2);
  std::memcpy(&u16, source, 2);
  std::memcpy(&i32, source, 4);
  std::memcpy(&i64, source, 8);
  std::memcpy(&f, source, 8);
  bool ok = false;
  try {
    switch (sourceType) {
      case kFieldString: {
        // The text need not be terminated: the scan stops at the source size or the end of the
        // buffer, whichever comes first.
        const std::size_t limit = std::min<std::size_t>(sourceSize ? sourceSize : kConversionBufferSize, kConversionBufferSize);
        const char* text = reinterpret_cast<const char*>(source);
        const std::string value(text, strnlen(text, limit));
        ok = FromString(value, sourceSize, targetType, targetScale, out);
        break;
      }
      case kFieldDate:
        if (toBytes) ok = raw(4);
        else if (targetType == kFieldString) ok = out.Text(DateToAnsiText(DayNumberToDateTime(i32)));
        else if (targetType == kFieldTimestamp) ok = out.Store(JoinTimestamp(i32, 0));
        break;
      case kFieldBoolean:
        if (toBytes) ok = raw(2);
        else if (targetType == kFieldString) ok = out.Text(BooleanToAnsiText(u16 != 0));
        else if (targetType == kFieldBcd) ok = out.Bcd(targetScale, u16 != 0 ? kCurrencyScale : 0);
        else if (IsIntegralType(targetType)) ok = out.Integer(targetType, u16 != 0 ? 1 : 0);
        break;
      case kFieldSmallint:
        // Which view is passed decides the sign: the 16 bits FFFF are -1 as a smallint here and
        // 65535 as a word below.
        ok = toBytes ? raw(2) : FromInteger(i16, sourceType, targetType, targetScale, out);
        break;
      case kFieldWord:
        ok = toBytes ? raw(2) : FromInteger(u16, sourceType, targetType, targetScale, out);
        break;
      case kFieldInteger:
        ok = toBytes ? raw(4) : FromInteger(i32, sourceType, targetType, targetScale, out);
        break;
      case kFieldLargeint:
        ok = toBytes ? raw(8) : FromInteger(i64, sourceType, targetType, targetScale, out);
        break;
      // Integer targets get the rounded value, not the truncated one, so 3.7 gives 4. For BCD the
      // value is scaled to currency units first and rounded there, which keeps the decimals a
      // currency can hold.
      case kFieldFloat: {
        std::int64_t rounded = 0;
        TCurrency c = 0;
        if (toBytes) ok = raw(8);
        else if (targetType == kFieldString) ok = out.Text(FloatToAnsiText(f));
        else if (IsIntegralType(targetType)) ok = RoundToInt64(f, rounded) && out.Integer(targetType, rounded);
        else if (targetType == kFieldBcd)
          ok = RoundToInt64(static_cast<long double>(f) * kCurrencyScale, c) && out.Bcd(targetScale, c);
        break;
      }
      case kFieldBcd: {
        // Every BCD conversion except the one to bytes works from this currency value, so all of
        // them see the same number of decimals.
        const TCurrency c = BcdToCurrency(BcdFromBytes(source));
        std::int64_t rounded = 0;
        if (toBytes) ok = raw(sizeof(TBcd));
        else if (targetType == kFieldString) ok = out.Text(CurrencyToGeneralText(c, DecimalSeparator()));
        else if (targetType == kFieldFloat) ok = out.Store(static_cast<double>(static_cast<long double>(c) / kCurrencyScale));
        else if (IsIntegralType(targetType))
          ok = RoundToInt64(static_cast<long double>(c) / kCurrencyScale, rounded) && out.Integer(targetType, rounded);
        break;
      }
      case kFieldBytes:
      case kFieldVarBytes:
        // Bytes are copied as they are, even into a numeric target, where they become that type's
        // stored form; digits are not parsed.
        ok = targetType != kFieldBlob && out.Bytes(source, std::min<std::size_t>(sourceSize, kConversionBufferSize));
        break;
      case kFieldTime:
        if (toBytes) ok = raw(4);
        else if (targetType == kFieldString) ok = out.Text(TimeToAnsiText(true, static_cast<double>(i32) / kMsPerDay));
        else if (targetType == kFieldTimestamp) ok = out.Store(JoinTimestamp(kDateDelta, i32));
        break;
      // A date target keeps only the day part and a time target only the milliseconds. The text
      // form goes through the run time's date-time number.
      case kFieldTimestamp: {
        std::int64_t day;
        std::int32_t ms;
        SplitTimestamp(f, day, ms);
        if (toBytes) ok = raw(8);
        else if (targetType == kFieldString) ok = out.Text(TimestampToAnsiText(true, TimestampToDateTime(f)));
        else if (targetType == kFieldDate) ok = out.Store(static_cast<std::int32_t>(day));
        else if (targetType == kFieldTime) ok = out.Store(ms);
        break;
      }
      default:
        break;
    }
  } catch (const EConvertError&) {
    // Text and BCD routines may raise on a value they cannot convert; here that counts as an
    // ordinary failed conversion.
    ok = false;
  }
  // Wipes whatever was written before the failure, so the caller sees zeros and not half a result.
  if (!ok) std::memset(buffer, 0, kConversionBufferSize);
  return ok;
}

// Replaces a date, time or timestamp text by its stored value in the same buffer. Other types
// return true with the buffer unchanged, since nothing needs converting.
bool AnsiStrToDateTimeValue(std::uint8_t* buffer, std::uint8_t type) {
  if (type != kFieldDate && type != kFieldTime && type != kFieldTimestamp) return true;
  const char* text = reinterpret_cast<const char*>(buffer);
  const std::size_t length = strnlen(text, 255);
  const std::string value(text, length);
  // Clears the whole text with its terminator, and at least the 8 bytes of a timestamp, so no
  // characters remain behind a shorter result. The text was copied out above because this destroys
  // it.
  std::memset(buffer, 0, std::max<std::size_t>(length + 1, 8));
  std::int32_t i32 = 0;
  double ts = 0;
  bool ok = false;
  try {
    if (type == kFieldDate) ok = ParseDateText(value, i32);
    else if (type == kFieldTime) ok = ParseTimeText(value, i32);
    else ok = ParseTimestampText(value, ts);
  } catch (const EConvertError&) {
    ok = false;
  }
  if (!ok) {
    // An unreadable text still leaves a usable value next to the false result: day kDateDelta for
    // a date, midnight for a time, and midnight of that same day for a timestamp.
    i32 = type == kFieldDate ? kDateDelta : 0;
    ts = JoinTimestamp(kDateDelta, 0);
  }
  if (type == kFieldTimestamp) std::memcpy(buffer, &ts, 8);
  else std::memcpy(buffer, &i32, 4);
  return ok;
}

// Takes a copy of the settings under the lock and releases it before any parsing, so the other
// overload works on values that cannot change meanwhile.
std::string UpgradeDefaultValueText(const std::string& text, std::uint8_t type) {
  LocaleFormatSettings settings;
  {
    std::lock_guard<std::recursive_mutex> guard(LibraryLock());
    settings = CurrentFormatSettings();
  }
  return UpgradeDefaultValueText(text, type, settings);
}

// Rewrites a default value written in local formats into the ANSI form. Date and time texts that
// cannot be read are returned unchanged, whereas unreadable numbers raise EConvertError, so
// callers must expect both. Types without a case pass through.
std::string UpgradeDefaultValueText(const std::string& text, std::uint8_t type, const LocaleFormatSettings& settings) {
  if (text.empty()) return text;
  TDateTime value = 0;
  long double number = 0;
  TCurrency currency = 0;
  switch (type) {
    case kFieldDate:
      // The whole text must match the word, in any letter case: "date" becomes CURRENT_DATE.
      if (SameTextIgnoringCase(text, "DATE")) return "CURRENT_DATE";
      if (TryLocalTextToDate(text, settings, value)) return DateToAnsiText(value);
      return text;
    case kFieldFloat:
      if (!TryLocalTextToFloat(text, settings, number)) throw EConvertError("'" + text + "' is not a valid floating point value");
      return FloatToAnsiText(static_cast<double>(number));
    case kFieldBcd:
      if (!TryLocalTextToCurrency(text, settings, currency)) throw EConvertError("'" + text + "' is not a valid currency value");
      return CurrencyToAnsiText(currency);
    case kFieldTime:
      if (SameTextIgnoringCase(text, "TIME")) return "CURRENT_TIME";
      if (TryLocalTextToTime(text, settings, value)) return TimeToAnsiText(true, value);
      return text;
    case kFieldTimestamp:
      // The words are tested before any parsing. Among the formats the combined one comes first,
      // then date alone, then time alone, and the result keeps the form that matched.
      if (SameTextIgnoringCase(text, "NOW")) return "CURRENT_TIMESTAMP";
      if (SameTextIgnoringCase(text, "DATE")) return "CURRENT_DATE";
      if (SameTextIgnoringCase(text, "TIME")) return "CURRENT_TIME";
      if (TryLocalTextToDateTime(text, settings, value)) return TimestampToAnsiText(true, value);
      if (TryLocalTextToDate(text, settings, value)) return DateToAnsiText(value);
      if (TryLocalTextToTime(text, settings, value)) return TimeToAnsiText(true, value);
      return text;
    default:
      return text;
  }
}

// Expects the result token to be typed already, because the normalising step looks at its type and
// the value is written in the operand's stored form. Codes other than NOT and the two signs store
// nothing.
void EvalUnaryOperator(std::uint8_t code, const TExpToken& operand, TExpToken& result) {
  struct TNormalize {
    TExpToken& token;
    // Runs on each way out of the function, early returns included, so a boolean result ends up as
    // 0 or 1.
    ~TNormalize() {
      if (token.DataType == kFieldBoolean) token.SetWord(NormalizeBoolean(token.GetWord()));
    }
  } normalize{result};
  if (code == opNot) {
    result.SetWord(operand.GetWord() == 0 ? 1 : 0);
    return;
  }
  if (code != opNegate && code != opPlusSign) return;
  if (operand.IsNull) {
    result.IsNull = true;
    // NULL stays NULL under either sign. The value bytes are cleared too, with the size held
    // between 0 and the token's capacity so the write stays inside its storage.
    std::memset(result.Value(), 0, std::clamp(result.Size, 0, result.ValueCapacity));
    return;
  }
  const bool negate = code == opNegate;
  switch (operand.DataType) {
    case kFieldDate:
    case kFieldInteger:
    case kFieldTime:
      // The most negative integer has no negation in its type.
      if (negate && operand.DataType == kFieldInteger && operand.GetInt32() == INT32_MIN)
        RaiseNumericOverflow("-(" + std::to_string(INT32_MIN) + ")", kFieldInteger);
      // Negates in unsigned arithmetic, where wrapping is defined. Dates and times share this line
      // without the overflow test above, and signed negation of their lowest value would be
      // undefined.
      result.SetInt32(negate ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(operand.GetInt32()))
                             : operand.GetInt32());
      break;
    case kFieldSmallint:
      if (negate && operand.GetInt16() == INT16_MIN)
        RaiseNumericOverflow("-(" + std::to_string(INT16_MIN) + ")", kFieldSmallint);
      // The operand is promoted to int before the minus, so only the cast back could lose bits,
      // and the one value for which it would has been refused above.
      result.SetInt16(negate ? static_cast<std::int16_t>(-operand.GetInt16()) : operand.GetInt16());
      break;
    case kFieldWord:
      if (!negate) result.SetWord(operand.GetWord());
      break;
    case kFieldFloat:
    case kFieldTimestamp:
      result.SetDouble(negate ? -operand.GetDouble() : operand.GetDouble());
      break;
    case kFieldLargeint:
      if (negate && operand.GetInt64() == INT64_MIN)
        RaiseNumericOverflow("-(" + std::to_string(INT64_MIN) + ")", kFieldLargeint);
      result.SetInt64(negate ? static_cast<std::int64_t>(0ull - static_cast<std::uint64_t>(operand.GetInt64()))
                             : operand.GetInt64());
      break;
    case kFieldBcd: {
      // Goes through currency and back with the operand's scale. A value that cannot be converted
      // makes the result NULL, unlike the integer types, which raise on overflow.
      try {
        const TCurrency c = BcdToCurrency(BcdFromBytes(operand.Value()));
        TBcd bcd;
        CurrencyToBcd(operand.Scale, bcd, negate ? -c : c);
        BcdToBytes(bcd, result.Value());
      } catch (const EConvertError&) {
        result.IsNull = true;
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace ldb
