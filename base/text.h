// Byte-string text helpers that every layer shares: ASCII case folding,
// trimming, replacing, and the parts of a file name in Windows path text.
//
// Contract:
// - Texts are byte strings (Windows-1252); case folding touches a-z and A-Z
//   only, so every other byte (the letters above 127 included) stays as it
//   is and positions in a folded copy hold for the original.
// - Paths are Windows path text: '\' separates folders, ':' follows a drive;
//   nothing here touches the file system.
// - Pure functions: no I/O, no locale, no exceptions beyond allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// ---- ASCII case --------------------------------------------------------------

constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiUpperCase(std::string_view text);
std::string AsciiLowerCase(std::string_view text);
bool SameTextIgnoringCase(std::string_view a, std::string_view b);  // a-z = A-Z

// ---- Texts -------------------------------------------------------------------

// Without leading and trailing blanks and control characters (bytes up to ' ').
std::string_view TrimSpaceAndControls(std::string_view text);
// Every non-overlapping occurrence replaced, left to right; replaced text is
// never scanned again. An empty sub gives the text unchanged. With
// ignore_ascii_case, a-z and A-Z match each other (nothing else folds).
std::string ReplaceAllOccurrences(std::string_view sub, std::string_view replacement,
                                  std::string_view text, bool ignore_ascii_case = false);

// ---- File names in Windows path text -------------------------------------------

// ".DAT" and "DAT" name the same extension: the extension with its dot.
std::string ExtensionWithDot(std::string_view extension);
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
