#include "engine/services/text_routines.h"

#include <string.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "engine/services/engine_errors.h"
#include "engine/services/locales.h"
#include "engine/services/os_layer.h"
#include "engine/services/shared_files.h"
#include "engine/services/value_texts.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"

namespace ldb {
namespace {

// Day numbers of 0001-01-01 and 9999-12-31: the run time's date range.
constexpr std::int32_t kFirstDayNumber = -693593;
constexpr std::int32_t kLastDayNumber = 2958465;

// The whole day of a date-time number, counted towards zero as the run time
// does, and kept inside the run time's date range so that no cast overflows.
std::int32_t WholeDay(double date) {
  if (std::isnan(date)) return 0;
  const double day = std::trunc(date);
  if (day < kFirstDayNumber) return kFirstDayNumber;
  if (day > kLastDayNumber) return kLastDayNumber;
  return static_cast<std::int32_t>(day);
}

int YearOf(std::int32_t day_number) {
  int year = 0, month = 0, day = 0;
  CivilFromDayNumber(day_number, year, month, day);
  return year;
}

bool RestIsOnlyPercent(std::string_view rest) {
  return !rest.empty() && rest.find_first_not_of('%') == std::string_view::npos;
}

}  // namespace

// ---- Dates -------------------------------------------------------------------

std::int32_t DayNumberFromCivil(int year, int month, int day) {
  return static_cast<std::int32_t>(DaysFromCivil(year, month, day));
}

void CivilFromDayNumber(std::int32_t day_number, int& year, int& month, int& day) {
  std::int64_t full_year = 0;
  CivilFromDays(day_number, full_year, month, day);
  year = static_cast<int>(full_year);  // an int32 day number lies within +-6 million years
}

int IsoDayOfWeek(double date) {
  // Day 0, 1899-12-30, was a Saturday (6).
  const std::int64_t day = WholeDay(date);
  return static_cast<int>(((day + 5) % 7 + 7) % 7) + 1;
}

int DayOfYear(double date) {
  const std::int32_t day = WholeDay(date);
  return day - DayNumberFromCivil(YearOf(day), 1, 1) + 1;
}

double StartOfIsoYear(int year) {
  const std::int32_t january1 = DayNumberFromCivil(year, 1, 1);
  std::int32_t monday = january1 + (8 - IsoDayOfWeek(january1)) % 7;
  if (monday - january1 + 1 > 4) monday -= 7;  // week 1 holds 4 January
  return monday;
}

int IsoWeekOfYear(double date) {
  const std::int32_t day = WholeDay(date);
  const int year = YearOf(day);
  const auto next_start = static_cast<std::int32_t>(StartOfIsoYear(year + 1));
  const auto this_start = static_cast<std::int32_t>(StartOfIsoYear(year));
  std::int32_t day_in_year;
  if (day >= next_start) {
    day_in_year = day - next_start + 1;
  } else if (day >= this_start) {
    day_in_year = day - this_start + 1;
  } else {
    day_in_year = day - static_cast<std::int32_t>(StartOfIsoYear(year - 1)) + 1;
  }
  return (day_in_year + 6) / 7;
}

// ---- Texts -------------------------------------------------------------------

namespace {
// The next occurrence of sub in text at or after `from` (glibc's memmem
// searches in linear time, which filters over long texts rely on).
std::size_t FindText(std::string_view sub, std::string_view text, std::size_t from) {
  if (sub.empty() || from >= text.size() || text.size() - from < sub.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, sub.data(), sub.size());
  return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}
}  // namespace

int TextPosition(std::string_view sub, std::string_view text) {
  if (sub.empty() || text.empty()) return 0;
  const auto at = FindText(sub, text, 0);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

int CountOccurrences(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  int count = 0;
  for (auto at = FindText(sub, text, 0); at != std::string_view::npos; at = FindText(sub, text, at + sub.size())) {
    ++count;
  }
  return count;
}

std::size_t ReplacedTextLength(std::string_view sub, std::string_view replacement,
                               std::string_view text) {
  const auto count = static_cast<std::size_t>(CountOccurrences(sub, text));
  return text.size() - count * sub.size() + count * replacement.size();
}

bool MatchLikePattern(std::uint16_t language_id, std::uint16_t sort_id, std::string_view value,
                      std::string_view pattern) {
  auto same_char = [&](char a, char b) {
    return language_id == kAnsiStandardLanguage ? a == b
                                                : CompareLocaleChars(language_id, sort_id, a, b) == 0;
  };
  std::size_t v = 0;
  std::size_t p = 0;
  bool have_restart = false;
  std::size_t restart_p = 0;
  std::size_t restart_v = 0;
  for (;;) {
    // A rest of nothing but '%' matches whatever is left ('ABC' LIKE 'ABC%%').
    if (RestIsOnlyPercent(pattern.substr(p))) return true;
    bool mismatch = false;
    if (v == value.size()) {
      if (p == pattern.size()) return true;
      mismatch = true;
    } else if (p == pattern.size()) {
      mismatch = true;
    } else if (pattern[p] == '%') {
      have_restart = true;
      restart_p = p;
      restart_v = v;
      ++p;
    } else if (pattern[p] == '_' || same_char(pattern[p], value[v])) {
      ++p;
      ++v;
    } else {
      mismatch = true;
    }
    if (!mismatch) continue;
    // Let the last '%' take one more character, if there is one to take.
    if (!have_restart || restart_v >= value.size()) return false;
    have_restart = false;
    p = restart_p;
    v = restart_v + 1;
  }
}

void TrimLeadingChar(std::string& text, char c) {
  const auto first = text.find_first_not_of(c);
  text.erase(0, first == std::string::npos ? text.size() : first);
}

void TrimTrailingChar(std::string& text, char c) {
  const auto last = text.find_last_not_of(c);
  text.erase(last == std::string::npos ? 0 : last + 1);
}

void TrimChar(std::string& text, char c) {
  TrimTrailingChar(text, c);
  TrimLeadingChar(text, c);
}

std::string StripLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') result.push_back(c);
  }
  return result;
}

std::string UndoubleQuotes(char quote, std::string_view text) {
  const bool one_kind = quote == '"' || quote == '\'';
  auto is_quote = [&](char c) { return one_kind ? c == quote : (c == '"' || c == '\''); };
  std::string result(text);
  // From the end: a pair at [i-2, i-1] becomes one character and the scan
  // moves past the whole pair, so four quotes become two.
  std::size_t i = result.size();
  while (i >= 2) {
    if (is_quote(result[i - 1]) && result[i - 2] == result[i - 1]) {
      result.erase(i - 1, 1);
      i -= 2;
    } else {
      --i;
    }
  }
  return result;
}

void SplitAtSeparator(std::string& text, std::string_view separator, std::string& head) {
  const auto at = separator.empty() ? std::string::npos : text.find(separator);
  if (at == std::string::npos) {
    head = std::move(text);
    text.clear();
    return;
  }
  head = text.substr(0, at);
  text.erase(0, at + separator.size());
}

std::string LeftPad(std::string_view text, std::size_t width, char fill) {
  if (text.size() >= width) return std::string(text);
  return std::string(width - text.size(), fill) + std::string(text);
}

std::string LeftCopy(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

std::string RightCopy(std::string_view text, std::size_t n) {
  return n >= text.size() ? std::string(text) : std::string(text.substr(text.size() - n));
}

int LastPosition(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  const auto at = text.rfind(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

// ---- Paths -------------------------------------------------------------------

std::string NormalizePathSeparators(std::string_view path) {
  std::string result(path);
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  return result;
}

std::string StripTrailingSeparator(std::string_view path) {
  std::string_view trimmed = TrimSpaceAndControls(path);
  if (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string StripLeadingSeparator(std::string_view path) {
  std::string_view trimmed = TrimSpaceAndControls(path);
  if (!trimmed.empty() && trimmed.front() == '\\') trimmed.remove_prefix(1);
  return std::string(trimmed);
}

std::string StripTrailingSeparators(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

std::string StripLeadingSeparators(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  return std::string(path);
}

std::string TrimPathSeparators(std::string_view path) {
  return StripLeadingSeparators(StripTrailingSeparators(path));
}

bool HasPathCharacters(std::string_view name) {
  return name.empty() || name.find_first_of(":\\") != std::string_view::npos;
}

std::string ReplaceFileExtension(std::string_view name, std::string_view old_extension,
                                 std::string_view new_extension) {
  const std::string_view trimmed = TrimSpaceAndControls(name);
  const auto dot = base::FileExtensionDot(trimmed);
  if (dot != std::string_view::npos &&
      SameTextIgnoringCase(trimmed.substr(dot), base::ExtensionWithDot(old_extension))) {
    return std::string(trimmed.substr(0, dot)) + base::ExtensionWithDot(new_extension);
  }
  return std::string(trimmed) + base::ExtensionWithDot(new_extension);
}

namespace {

// A new, uniquely named file in `folder` (path text with its separator):
// made on the exact spelling first; the folder is looked up without regard
// to case only when that spelling is missing.
bool CreateUniqueIn(const std::string& folder, std::string_view suffix, plat::UniqueFile& created) {
  if (folder.empty()) return plat::CreateUniqueFile(".", "", suffix, created);
  const std::string exact = plat::WindowsPathToPosix(folder);
  if (plat::CreateUniqueFile(exact, "", suffix, created)) return true;
  if (plat::GetLastOSError() != ENOENT) return false;
  const std::string resolved = plat::ToNativePath(folder);
  return resolved != exact && plat::CreateUniqueFile(resolved, "", suffix, created);
}

std::string NameIn(const std::string& folder, const plat::UniqueFile& created) {
  const auto slash = created.path.rfind('/');
  return folder + (slash == std::string::npos ? created.path : created.path.substr(slash + 1));
}

}  // namespace

std::string MakeUniqueFileName(std::string_view directory, std::string_view suffix, bool in_memory) {
  const std::string folder = AddTrailingSeparator(directory);
  if (in_memory) {
    // Memory files live in the registry only; the process and thread ids keep
    // names of different threads apart, the counter those of one thread.
    const std::string prefix =
        std::to_string(plat::ProcessId()) + "_" + std::to_string(plat::ThreadId()) + "_";
    for (std::uint32_t n = 0;; ++n) {
      std::string candidate = folder + prefix + std::to_string(n) + std::string(suffix);
      if (!RegisteredFileExists(candidate, true)) return candidate;
      if (n == 0xFFFFFFFFu) break;
    }
    RaiseEngineError(LDB_OSEACCES, {}, {}, directory);
  }
  // On disk the name is claimed by creating the file exclusively: a registered
  // disk file exists on disk, so O_EXCL refuses its name as well. The create
  // over it makes the name anew, exclusively, rather than open what is there.
  plat::UniqueFile created;
  if (!CreateUniqueIn(folder, suffix, created)) RaiseEngineError(MapOSError(), {}, {}, directory);
  std::string name = NameIn(folder, created);
  FileList().AddReservedName(name);
  return name;
}

std::string ClaimUniqueFileName(std::string_view directory, std::string_view suffix) {
  const std::string folder = AddTrailingSeparator(directory);
  // Unique among the registered files here; a file of the name on disk (the
  // leftover of an earlier process) refuses the exclusive create that takes
  // the contents to the disk, should they grow that far.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = plat::UniqueFileName(folder, suffix);
    const std::int32_t result = FileList().AddHeldClaim(name);
    if (result == 0) return name;
    if (result != -LDB_OSEACCES) RaiseEngineError(TErrorCode(-result), {}, {}, directory);
  }
  RaiseEngineError(LDB_OSEACCES, {}, {}, directory);
}

// ---- Counters and character classes ---------------------------------------------

std::int32_t NextIdentity(std::int32_t value, std::string_view database, std::string_view table) {
  // Wrapping to 1 would hand out IDs that records already carry.
  if (value < 0 || value >= kMaxIdentity) RaiseEngineError(LDB_TABLEFULL, {}, {}, database, table);
  return value + 1;
}

std::int32_t NextChangeCounter(std::int32_t value) {
  return (value < 0 || value >= kMaxIdentity) ? 1 : value + 1;
}

bool IsIdentStartChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

bool IsDigitChar(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(unsigned char c) { return IsIdentStartChar(c) || IsDigitChar(c); }

bool IsIdentExtraChar(unsigned char c) { return c == '!' || c == '$' || c == '@'; }

bool IsWordSeparatorChar(unsigned char c) {
  return (c >= 42 && c <= 47) || (c >= 58 && c <= 62) || c == 92 || c == 96;
}

bool IsUpperFunctionToken(int token_class, int code) {
  return token_class == kFunctionTokenClass && code == kUpperFunctionCode;
}

bool IsCaseFunctionOfColumn(int token_class, int code, int argument_count, int first_argument_class) {
  return token_class == kFunctionTokenClass &&
         (code == kUpperFunctionCode || code == kLowerFunctionCode) && argument_count == 1 &&
         first_argument_class == kColumnTokenClass;
}

bool IsTextSearchToken(int token_class, int code) {
  return token_class == kFunctionTokenClass && code == kTextSearchFunctionCode;
}

}  // namespace ldb
