// Byte-string text helpers that every layer shares: ASCII case folding,
// trimming, replacing, and the parts of a file name in Windows path text.
//
// Contract:
// - Texts are byte strings (Windows-1252); the Ascii case helpers touch a-z
//   and A-Z only, the Ansi ones also the Windows-1252 letter pairs; either
//   way a byte maps to one byte, so positions in a folded copy hold for the
//   original.
// - Paths are Windows path text: '\' separates folders, ':' follows a drive;
//   nothing here touches the file system.
// - Pure functions: no I/O, no locale, no exceptions beyond allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// ---- ASCII case --------------------------------------------------------------

constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiUpperCase(std::string_view text);
std::string AsciiLowerCase(std::string_view text);
bool SameTextIgnoringCase(std::string_view a, std::string_view b);  // a-z = A-Z

// ---- Windows-1252 case (the engine's language 0) -------------------------------

// Only pairs whose both halves are in the code page map: 'ß', 'µ' and the
// rest stay as they are.
constexpr std::uint8_t AnsiUpperChar(std::uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<std::uint8_t>(c - 32);
  switch (c) {
    case 0x9A: return 0x8A;  // š
    case 0x9C: return 0x8C;  // œ
    case 0x9E: return 0x8E;  // ž
    case 0xFF: return 0x9F;  // ÿ
    default: return c;
  }
}
constexpr std::uint8_t AnsiLowerChar(std::uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<std::uint8_t>(c + 32);
  switch (c) {
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8E: return 0x9E;
    case 0x9F: return 0xFF;
    default: return c;
  }
}
std::string AnsiUpperCase(std::string_view text);
bool SameTextAnsiCase(std::string_view a, std::string_view b);

// ---- Windows-1252 and Unicode ----------------------------------------------------

// The code point of a Windows-1252 byte; the five bytes the code page leaves
// undefined keep the C1 control of the same value.
char16_t Windows1252ToUnicode(std::uint8_t byte);
// The Windows-1252 byte of a code point; false when the code page has none.
bool UnicodeToWindows1252(char32_t codePoint, std::uint8_t& byte);

// ---- Texts -------------------------------------------------------------------

// Without leading and trailing blanks and control characters (bytes up to ' ').
std::string_view TrimSpaceAndControls(std::string_view text);
// Without leading and trailing ' ' only (names stored padded with spaces).
std::string_view TrimSpaces(std::string_view text);
// Without leading and trailing ' ' and '\t'.
std::string_view TrimBlanks(std::string_view text);
// Every non-overlapping occurrence replaced, left to right; replaced text is
// never scanned again. An empty sub gives the text unchanged. With
// ignore_ascii_case, a-z and A-Z match each other (nothing else folds).
std::string ReplaceAllOccurrences(std::string_view sub, std::string_view replacement,
                                  std::string_view text, bool ignore_ascii_case = false);

// ---- File names in Windows path text -------------------------------------------

// ".DAT" and "DAT" name the same extension: the extension with its dot.
std::string ExtensionWithDot(std::string_view extension);
// Where the file-name part of a path starts: just after its last '\', '/' or
// ':', 0 when it has none.
std::size_t FileNameStart(std::string_view path);
// Position of the extension's '.' when it follows the last '\', else npos.
std::size_t FileExtensionDot(std::string_view name);
// The name without its extension when the last '.' follows the last '\' and,
// if an extension is given, equals it without regard to case.
std::string StripFileExtension(std::string_view name, std::string_view extension);
// The file-name part (after the last '\', '/' or ':'), without the extension
// (any extension when none is given).
std::string FileNameWithoutExtension(std::string_view path, std::string_view extension = {});
// Trimmed of blanks and controls; "" stays ""; `separator` appended unless
// the path already ends with '\' or '/'.
std::string AddTrailingSeparator(std::string_view path, char separator = '\\');

}  // namespace base
