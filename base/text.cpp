/*
 * Works on texts byte by byte and keeps nothing between calls. The case functions fold a copy or
 * compare folded bytes, the trimming functions return views into the caller's text, which must
 * outlive them, and both code page conversions share one table. The file name functions build on
 * each other: FileNameWithoutExtension cuts off the folder, then StripFileExtension finds the dot
 * and compares the extension.
 */
#include "base/text.h"

#include <iterator>

namespace base {

std::string AsciiUpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

std::string AsciiLowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length can't match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

std::string AnsiUpperCase(std::string_view text) {
  std::string result(text);
  // 0xE4 becomes 0xC4 by subtracting 32, while 0xFF becomes 0x9F through the switch in
  // AnsiUpperChar.
  for (char& c : result) c = static_cast<char>(AnsiUpperChar(static_cast<std::uint8_t>(c)));
  return result;
}

bool SameTextAnsiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AnsiUpperChar(static_cast<std::uint8_t>(a[i])) != AnsiUpperChar(static_cast<std::uint8_t>(b[i]))) return false;
  }
  return true;
}

namespace {

// Code points of the bytes 0x80-0x9F; the rest of the code page is Latin-1.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The empty tests guard front() and back(), which are undefined on an empty view; a text of blanks
// alone is used up by the first loop.
template <typename Blank>
std::string_view TrimWhile(std::string_view text, Blank blank) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

char16_t Windows1252ToUnicode(std::uint8_t byte) {
  if (byte >= 0x80 && byte < 0xA0) return kWindows1252High[byte - 0x80];
  return byte;
}

bool UnicodeToWindows1252(char32_t codePoint, std::uint8_t& byte) {
  // Code points 0x80 to 0x9F are left to the table: 0x81 is found there and accepted, 0x80 is not
  // and fails.
  if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
    byte = static_cast<std::uint8_t>(codePoint);
    return true;
  }
  for (std::size_t i = 0; i < std::size(kWindows1252High); ++i) {
    if (kWindows1252High[i] == codePoint) {
      // The index gives the byte back: 0x2019 is entry 18, so the byte is 0x92.
      byte = static_cast<std::uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

std::string_view TrimSpaceAndControls(std::string_view text) {
  // Without the cast, a signed char would make bytes from 0x80 up negative, and accented letters
  // would be trimmed as controls.
  return TrimWhile(text, [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

std::string_view TrimSpaces(std::string_view text) {
  return TrimWhile(text, [](char c) { return c == ' '; });
}

std::string_view TrimBlanks(std::string_view text) {
  return TrimWhile(text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string ReplaceAllOccurrences(std::string_view sub, std::string_view replacement,
                                  std::string_view text, bool ignore_ascii_case) {
  // An empty sub would match at `from` forever. Equal texts may be skipped only when case counts:
  // ignoring it, replacing "Abc" by "Abc" still turns "ABC" into "Abc".
  if (sub.empty() || (sub == replacement && !ignore_ascii_case)) return std::string(text);
  // Upper-casing a-z keeps every byte in its place, so positions found in
  // the folded copies hold for the text itself.
  const std::string folded_text = ignore_ascii_case ? AsciiUpperCase(text) : std::string();
  const std::string folded_sub = ignore_ascii_case ? AsciiUpperCase(sub) : std::string();
  // The folded copies serve the search only; the pieces kept come from text, so their case
  // survives.
  const std::string_view haystack = ignore_ascii_case ? std::string_view(folded_text) : text;
  const std::string_view needle = ignore_ascii_case ? std::string_view(folded_sub) : sub;
  std::string result;
  result.reserve(text.size());
  std::size_t from = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, from)) {
    result.append(text.substr(from, at - from));
    result.append(replacement);
    // With "aa" replaced by "b", "aaa" matches at 0, the search resumes at 2, and the result is
    // "ba".
    from = at + sub.size();
  }
  result.append(text.substr(from));
  return result;
}

std::string ExtensionWithDot(std::string_view extension) {
  if (extension.empty() || extension.front() == '.') return std::string(extension);
  return "." + std::string(extension);
}

std::size_t FileNameStart(std::string_view path) {
  // A plain loop: find_last_of would look each byte up in the set through a
  // library call, and a hits page asks this several times a hit.
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    // i is already one past the separator: "C:\a\b.txt" gives 5, and a path ending in a separator
    // gives its own length.
    if (c == '\\' || c == '/' || c == ':') return i;
  }
  return 0;
}

std::size_t FileExtensionDot(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  const auto slash = name.rfind('\\');
  // In "dir.old\name" the dot at 3 lies before the separator at 7, so it belongs to the folder.
  if (slash != std::string_view::npos && slash > dot) return std::string_view::npos;
  return dot;
}

std::string StripFileExtension(std::string_view name, std::string_view extension) {
  const auto dot = FileExtensionDot(name);
  if (dot == std::string_view::npos) return std::string(name);
  // substr(dot) keeps the dot, so the given extension gets one too; "DAT" and ".dat" both strip
  // "x.Dat".
  if (!extension.empty() && !SameTextIgnoringCase(name.substr(dot), ExtensionWithDot(extension))) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

std::string FileNameWithoutExtension(std::string_view path, std::string_view extension) {
  // Cutting the folder first matters for '/', which FileExtensionDot doesn't look for: "a.b/c"
  // becomes "c".
  return StripFileExtension(path.substr(FileNameStart(path)), extension);
}

std::string AddTrailingSeparator(std::string_view path, char separator) {
  // Trimming comes first so that a separator followed by blanks is still seen as the last
  // character. A ':' doesn't count as one, so "C:" becomes "C:\".
  const std::string_view trimmed = TrimSpaceAndControls(path);
  if (trimmed.empty()) return {};
  if (trimmed.back() == '\\' || trimmed.back() == '/') return std::string(trimmed);
  return std::string(trimmed) + separator;
}

}  // namespace base
