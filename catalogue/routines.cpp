/*
 * Small helpers for text, lists, numbers, paths and file dates. The text helpers work on their
 * arguments alone and answer bad input with a default or false instead of throwing. The file
 * helpers take the catalogue's path text and map it to a native path just before the platform
 * call. Setting a file's date runs in two stages: a day count is packed into a DOS date and time,
 * which is then written to the file.
 */
#include "catalogue/routines.h"

#include <cmath>

#include "base/text.h"
#include "engine/services/text_routines.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace catalogue {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Strings and lists ---------------------------------------------------------------

std::string CutLeft(std::string_view text, int count) {
  if (count <= 0) return std::string(text);
  if (static_cast<std::size_t>(count) >= text.size()) return {};
  return std::string(text.substr(static_cast<std::size_t>(count)));
}

// A negative count keeps the whole text, while 0 gives an empty one. The sign is tested before the
// cast, which would turn -1 into a huge size.
std::string KeepLeft(std::string_view text, int count) {
  if (count < 0 || static_cast<std::size_t>(count) >= text.size()) return std::string(text);
  return std::string(text.substr(0, static_cast<std::size_t>(count)));
}

std::int32_t IntMax(std::int32_t a, std::int32_t b) { return a > b ? a : b; }

std::int32_t IfThenInt(bool condition, std::int32_t a, std::int32_t b) { return condition ? a : b; }

// Replaces the list's old content. An empty text, or one that is just the separator, gives no
// items even with keep_empty. With "," the text "a,,b" gives "a", "" and "b", or "a" and "b"
// without keep_empty.
void SplitToList(std::vector<std::string>& list, std::string_view text, std::string_view separator,
                 bool keep_empty, bool strip_quotes) {
  list.clear();
  if (text.empty() || text == separator) return;
  auto add = [&](std::string_view item) {
    item = base::TrimSpaceAndControls(item);
    // Quotes go after the trimming, so blanks inside them survive. The second emptiness test
    // covers an item that was a single quote mark.
    if (strip_quotes) {
      if (!item.empty() && item.front() == '"') item.remove_prefix(1);
      if (!item.empty() && item.back() == '"') item.remove_suffix(1);
    }
    if (!item.empty() || keep_empty) list.emplace_back(item);
  };
  if (separator.empty()) {  // nothing to split at
    add(text);
    return;
  }
  std::string rest(text);
  // Ends the text with a separator so that the loop also finds the last item. With ",", both "a,b"
  // and "a,b," give two items.
  if (rest.substr(rest.size() - 1) != separator) rest += separator;
  for (;;) {
    const auto at = rest.find(separator);
    if (at == std::string::npos) break;
    add(std::string_view(rest).substr(0, at));
    if (rest == separator || at + 1 == rest.size()) break;
    rest.erase(0, at + separator.size());
  }
}

std::string BoolToText(bool flag) { return flag ? "True" : "False"; }

bool TextToBool(std::string_view text, bool default_value) {
  if (base::SameTextIgnoringCase(text, "TRUE")) return true;
  if (base::SameTextIgnoringCase(text, "FALSE")) return false;
  return default_value;
}

std::string ReplaceAllText(std::string_view text, std::string_view pattern,
                           std::string_view replacement, bool match_case) {
  return base::ReplaceAllOccurrences(pattern, replacement, text, !match_case);
}

// One pass over the source, so a replacement that contains c is not replaced again: doubling the
// quote in "a'b" gives "a''b".
std::string ReplaceChar(std::string_view text, char c, std::string_view replacement) {
  std::string result;
  result.reserve(text.size());
  for (char x : text) {
    if (x == c) {
      result.append(replacement);
    } else {
      result.push_back(x);
    }
  }
  return result;
}

// The added commas make the match cover whole items: "1" is not found in "10,11", because
// ",10,11," holds no ",1,". Blanks count, so "b" is not found in "a, b".
bool IsInCommaList(std::string_view item, std::string_view list) {
  const std::string wrapped_list = "," + std::string(list) + ",";
  return wrapped_list.find("," + std::string(item) + ",") != std::string::npos;
}

// Accepts leading blanks, one sign, then decimal digits or hexadecimal ones after $, x or 0x.
// Trailing blanks fail, and value is written only on success.
bool TryStrToInt(std::string_view text, std::int32_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = hex ? HexDigitValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) return false;
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so the 64-bit product cannot wrap however long the text is.
    if (magnitude > 0xFFFFFFFFull) return false;
  }
  if (hex) {
    // Hexadecimal digits give the 32-bit pattern ($FFFFFFFF is -1).
    auto bits = static_cast<std::uint32_t>(magnitude);
    if (negative) bits = 0u - bits;
    value = static_cast<std::int32_t>(bits);
    return true;
  }
  // The negative side reaches one further: "-2147483648" passes and "2147483648" fails. Negating
  // in 64 bits keeps that lowest value from overflowing.
  if (negative ? magnitude > 2147483648ull : magnitude > 2147483647ull) return false;
  const auto signed_magnitude = static_cast<std::int64_t>(magnitude);
  value = static_cast<std::int32_t>(negative ? -signed_magnitude : signed_magnitude);
  return true;
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t default_value) {
  std::int32_t value = 0;
  return TryStrToInt(text, value) ? value : default_value;
}

bool IsIntegerText(std::string_view text) { return StrToIntDef(text, -12345) != -12345; }

// ---- Files, folders and paths ---------------------------------------------------------

std::string GetTempDir() { return plat::TempFolder(); }

bool FileExistsQuiet(std::string_view file) {
  if (file.empty()) return false;
  return plat::FileExists(plat::ToNativePath(file));
}

std::string FileNameNoExt(std::string_view path) { return base::FileNameWithoutExtension(path); }

// Texts of three characters or fewer, such as "C:\", are refused silently. A declined question, or
// a missing AskOkCancel handler, also returns false without a warning; failures inside the
// creation steps go to Warn if show_error is set.
bool EnsureFolder(std::string_view folder, bool confirm, bool show_error, const FolderDialogs& dialogs) {
  if (folder.size() <= 3) return false;
  const std::string text(folder);
  try {
    if (confirm) {
      const std::string question =
          "The folder, " + text + ", does not exist.  Would you like to create it?";
      if (!dialogs.AskOkCancel || !dialogs.AskOkCancel(question)) return false;
    }
    const std::string native = plat::ToNativePath(text);
    if (!plat::CreateDirectories(native)) throw EError("Cannot force directory creation");
    if (!plat::DirectoryExists(native)) throw EError("Directory not created");
    return true;
  } catch (const std::exception&) {
    if (show_error && dialogs.Warn) {
      dialogs.Warn("An error was encountered whilst trying to create the folder, " + text + ".");
    }
    return false;
  }
}

std::int32_t SetFileDate(std::string_view file, std::int32_t dos_date_time) {
  return plat::SetFileAgeDos(plat::ToNativePath(file), dos_date_time);
}

std::int32_t DateTimeToDosDateTime(double date_time) {
  // Keeps NaN, infinities and huge values away from the integer cast below, where they would be
  // undefined behaviour.
  if (!std::isfinite(date_time) || date_time < -700000.0 || date_time > 3000000.0) return 0;
  const double whole = std::trunc(date_time);
  // The fraction is the time of day and counts forward even for negative dates: 0.75 is 64800000
  // ms, or 18:00:00. A fraction just under 1 can round up to a full day, which would give hour 24,
  // so it is held at 23:59:59.
  auto milliseconds = static_cast<std::int64_t>(std::llround(std::fabs(date_time - whole) * 86400000.0));
  if (milliseconds >= 86400000) milliseconds = 86399999;
  int year = 0, month = 0, day = 0;
  ldb::CivilFromDayNumber(static_cast<std::int32_t>(whole), year, month, day);
  // A DOS date stores the year as seven bits counted from 1980, so 2107 is the last one that fits.
  if (year < 1980 || year > 2107) return 0;
  const auto seconds = static_cast<int>(milliseconds / 1000);
  return plat::PackDosDateTime(year, month, day, seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// A date of 0.0 stands for no date: the file is left alone and the call succeeds.
bool SetFileDateTime(std::string_view file, double date_time) {
  if (date_time == 0.0) return true;
  return SetFileDate(file, DateTimeToDosDateTime(date_time)) == 0;
}

// Swaps the root at the front of the path for "%": with root "C:\Pics\", "c:\pics\a.jpg" becomes
// "%\a.jpg". The caller's root string itself loses one trailing separator. A path that does not
// start with the root comes back unchanged.
std::string MakeRelative(std::string_view path, std::string& root) {
  if (root.empty()) return std::string(path);
  if (root.back() == '\\' || root.back() == '/') root.pop_back();
  if (root.empty()) return std::string(path);  // a bare separator is no root
  if (path.size() < root.size() || !base::SameTextIgnoringCase(path.substr(0, root.size()), root))
    return std::string(path);
  std::string_view rest = path.substr(root.size());
  // Lets a bare drive letter serve as root: "C" turns "C:\a" into "%\a".
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  return "%" + std::string(rest);
}

std::string AddSlash(std::string_view path) { return base::AddTrailingSeparator(path); }

}  // namespace catalogue
