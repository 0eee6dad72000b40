// The routine library both programs share: string and list routines
// (QRoutine) and file, folder and path routines (QFileRoutine).
//
// Contract:
// - Free functions without state. Failures are result values; only
//   EnsureFolder talks to the user, and only through the callbacks it is
//   given.
// - Texts are Windows-1252 byte strings; positions are 1-based; "upper case"
//   is ASCII a-z only. Paths are the catalogue's Windows path text; routines
//   that touch the file system map them with plat::ToNativePath first.
// - The thumbnail-name routines (ExtInList, NameHash1, NameHash2, NameCode)
//   live in catalogue/thumbnail_naming.h.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace catalogue {

// Raised with a short text to leave a block whose handler reports the
// failure in its own words.
class EError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Strings and lists (QRoutine) ------------------------------------------------

// The text without its first `count` characters; count <= 0 leaves it.
std::string CutLeft(std::string_view text, int count);
// The first `count` characters; a count below 0 or of the length or more
// leaves the text unchanged.
std::string KeepLeft(std::string_view text, int count);
std::int32_t IntMax(std::int32_t a, std::int32_t b);
std::int32_t IfThenInt(bool condition, std::int32_t a, std::int32_t b);

// Items of a separated text, each trimmed of blanks and control characters;
// with strip_quotes one leading and then one trailing '"' go too. Empty items
// are kept only with keep_empty. "" and a text equal to the separator give no
// items.
void SplitToList(std::vector<std::string>& list, std::string_view text, std::string_view separator,
                 bool keep_empty, bool strip_quotes);

std::string BoolToText(bool flag);  // "True" / "False"
// "TRUE" / "FALSE" in any case; anything else gives the default.
bool TextToBool(std::string_view text, bool default_value);

// Every occurrence replaced left to right, replaced text never rescanned.
std::string ReplaceAllText(std::string_view text, std::string_view pattern,
                           std::string_view replacement, bool match_case);
// Every occurrence of one character replaced by a string, in one pass (so a
// replacement holding the character itself is harmless).
std::string ReplaceChar(std::string_view text, char c, std::string_view replacement);

// Whether "," + item + "," occurs in "," + list + ","; exact bytes.
bool IsInCommaList(std::string_view item, std::string_view list);

// The run time's integer conversion: optional leading blanks, a sign, decimal
// digits or hexadecimal ones after '$', 'x' or "0x"; nothing after the
// digits; 32-bit range (hexadecimal wraps as the run time's does).
bool TryStrToInt(std::string_view text, std::int32_t& value);
std::int32_t StrToIntDef(std::string_view text, std::int32_t default_value);
// Whether StrToIntDef(text, -12345) differs from -12345 (so "-12345" itself
// reports false).
bool IsIntegerText(std::string_view text);

// ---- Files, folders and paths (QFileRoutine) -----------------------------------

// The temporary folder with its trailing separator (a Linux path).
std::string GetTempDir();
// Whether the file exists (folders do not count). Never asks the user.
bool FileExistsQuiet(std::string_view file);
// The file name without folder and without its extension (from its last '.').
std::string FileNameNoExt(std::string_view path);

// What EnsureFolder may show. Missing callbacks show nothing; a missing
// question counts as Cancel.
struct FolderDialogs {
  std::function<bool(const std::string& message)> AskOkCancel;  // information box
  std::function<void(const std::string& message)> Warn;          // warning box
};
// Creates a folder and every missing parent. A text of 3 characters or fewer
// (a drive root or nothing) gives false at once. With confirm the user is
// asked first; with show_error a failure is reported in a warning box.
bool EnsureFolder(std::string_view folder, bool confirm, bool show_error,
                  const FolderDialogs& dialogs = {});

// Sets a file's modification time from a DOS date-time (local time, date in
// the high word). 0 on success, -1 when the file cannot be opened for
// writing, another non-zero value when the date is invalid or refused.
std::int32_t SetFileDate(std::string_view file, std::int32_t dos_date_time);
// A date-time number of 0 does nothing and reports true; otherwise its DOS
// form goes to SetFileDate, and true means that succeeded.
bool SetFileDateTime(std::string_view file, double date_time);
// The DOS date-time of a date-time number (0 outside 1980-2107).
std::int32_t DateTimeToDosDateTime(double date_time);

// Replaces the root folder at the start of a path by "%". The root loses one
// trailing '\' or '/' (the caller's variable keeps that change); the compare
// ignores ASCII case, and a ':' left leading the rest goes too.
std::string MakeRelative(std::string_view path, std::string& root);
// The trimmed path with '\' appended unless it is empty or already ends in
// '\' or '/'.
std::string AddSlash(std::string_view path);

}  // namespace catalogue
