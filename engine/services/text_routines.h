// Small text, date and path routines of the storage engine: the work behind
// POS, OCCURS, REPLACE, TRIM, LIKE and EXTRACT(WEEK/DAYOFWEEK/DAYOFYEAR), the
// names of the files of sessions, databases and tables, unique temporary file
// names, the record-ID counter and the character classes of the tokenizer.
//
// Contract:
// - Texts are Windows-1252 byte strings; positions are 1-based, 0 = absent.
// - Paths are the engine's Windows path text ('\' separates, ':' follows a
//   drive). Nothing here touches the file system except MakeUniqueFileName,
//   which maps the folder through platform/os.
// - Dates are date-time numbers: days since 1899-12-30 in the integer part
//   (counted towards zero), the time of day in the fraction.
// - Nothing here throws except NextIdentity (table full) and
//   MakeUniqueFileName (the folder refuses new files); both raise engine
//   errors through RaiseEngineError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace ldb {

// ---- Dates -------------------------------------------------------------------

// Day number (days since 1899-12-30) of a proleptic Gregorian date, and back.
std::int32_t DayNumberFromCivil(int year, int month, int day);
void CivilFromDayNumber(std::int32_t day_number, int& year, int& month, int& day);

int IsoDayOfWeek(double date);      // 1 Monday .. 7 Sunday
int DayOfYear(double date);         // 1 for 1 January
double StartOfIsoYear(int year);    // the Monday that starts ISO week 1
int IsoWeekOfYear(double date);     // 1 .. 53

// ---- Texts -------------------------------------------------------------------

// Position of the first occurrence of sub in text; 0 when absent or when
// either is empty.
int TextPosition(std::string_view sub, std::string_view text);
// Non-overlapping occurrences, scanning on after each; 0 for an empty sub.
int CountOccurrences(std::string_view sub, std::string_view text);
// Length of ReplaceAllOccurrences' result.
std::size_t ReplacedTextLength(std::string_view sub, std::string_view replacement,
                               std::string_view text);
// Every non-overlapping occurrence replaced (base/text.h).
using base::ReplaceAllOccurrences;

// LIKE: '%' any run (also none), '_' exactly one character, no escape
// character. Characters compare with the locale's character compare (plain
// bytes in language 0); case counts. A pattern whose rest is only '%'
// characters matches whatever is left of the value, the empty rest included.
bool MatchLikePattern(std::uint16_t language_id, std::uint16_t sort_id, std::string_view value,
                      std::string_view pattern);

// Trimming and ASCII case folding (base/text.h).
using base::AsciiUpperCase;
using base::SameTextIgnoringCase;
using base::TrimSpaceAndControls;
void TrimLeadingChar(std::string& text, char c);
void TrimTrailingChar(std::string& text, char c);
void TrimChar(std::string& text, char c);
std::string StripLineBreaks(std::string_view text);
// Pairs of equal adjacent quote characters become one. With '"' or '\'' only
// that kind is undoubled; with any other character both kinds are.
std::string UndoubleQuotes(char quote, std::string_view text);
// head := the part before the first separator, text := the part after it;
// without a separator head := the whole text and text := "".
void SplitAtSeparator(std::string& text, std::string_view separator, std::string& head);
std::string LeftPad(std::string_view text, std::size_t width, char fill);
std::string LeftCopy(std::string_view text, std::size_t n);
std::string RightCopy(std::string_view text, std::size_t n);
// Position of the last occurrence (exact bytes), 0 when absent or sub empty.
int LastPosition(std::string_view sub, std::string_view text);

// ---- Paths -------------------------------------------------------------------

// "/" to "\".
std::string NormalizePathSeparators(std::string_view path);
// Trimmed of blanks; "" stays ""; a '\' appended unless the path already
// ends with one ('\', or '/' as in a folder the platform gave).
using base::AddTrailingSeparator;
// Trimmed of blanks, then one '\' removed at the end / at the start.
std::string StripTrailingSeparator(std::string_view path);
std::string StripLeadingSeparator(std::string_view path);
// Every '\' removed at the end / at the start / at both ends.
std::string StripTrailingSeparators(std::string_view path);
std::string StripLeadingSeparators(std::string_view path);
std::string TrimPathSeparators(std::string_view path);
// True when the name is empty or holds ':' or '\' (a path, not a table name).
bool HasPathCharacters(std::string_view name);
// The name without its extension when the last '.' follows the last '\' and,
// if an extension is given, equals it without regard to case.
using base::StripFileExtension;
// A table's name is its file name without the extension.
inline std::string ExtractTableName(std::string_view path, std::string_view extension) {
  return base::FileNameWithoutExtension(path, extension);
}
// Trimmed; an extension equal to old_extension (any case) becomes
// new_extension, otherwise new_extension is appended.
std::string ReplaceFileExtension(std::string_view name, std::string_view old_extension,
                                 std::string_view new_extension);

// A name in `directory` ending in `suffix` that no registered file and no disk
// file has. For a disk file the name is claimed by creating the file (empty,
// mode 0600, O_CREAT|O_EXCL|O_NOFOLLOW) before it is returned, so two
// processes or threads never get the same name and no existing file is ever
// emptied; the caller creates over it (through the registry, which makes
// the name anew, exclusively: TFileList::AddReservedName), fills and deletes
// it. An in-memory name is checked against the registry only. When the
// folder refuses a new file the OS error is raised as its engine code, with
// the directory as database text.
std::string MakeUniqueFileName(std::string_view directory, std::string_view suffix,
                               bool in_memory);
// A name in `directory` ending in `suffix` for a temporary table's file,
// claimed in the registry with its contents held in memory (no disk file
// yet: TFileList::AddHeldClaim). The caller creates the table over it or
// deletes it through the registry.
std::string ClaimUniqueFileName(std::string_view directory, std::string_view suffix);

// ---- Counters and character classes ---------------------------------------------

inline constexpr std::int32_t kMaxIdentity = 2147483647;

// The record ID after `value`. IDs are never reused: when 2147483647 has been
// handed out (or the stored counter is negative) the table is full and
// LDB_TABLEFULL is raised with the given database and table names.
std::int32_t NextIdentity(std::int32_t value, std::string_view database = {},
                          std::string_view table = {});
// Change counters only need to differ from the last value seen, so they wrap:
// 1 after 2147483647 (and after any negative value).
std::int32_t NextChangeCounter(std::int32_t value);

bool IsIdentStartChar(unsigned char c);
bool IsDigitChar(unsigned char c);
bool IsIdentChar(unsigned char c);
bool IsIdentExtraChar(unsigned char c);
bool IsWordSeparatorChar(unsigned char c);

// Token tests of the condition optimiser, on a token's class, function code,
// argument count and first argument's class (the token type itself lives in
// the expression layer above).
inline constexpr int kFunctionTokenClass = 10;
inline constexpr int kColumnTokenClass = 4;
inline constexpr int kUpperFunctionCode = 36;
inline constexpr int kLowerFunctionCode = 37;
inline constexpr int kTextSearchFunctionCode = 69;
bool IsUpperFunctionToken(int token_class, int code);
bool IsCaseFunctionOfColumn(int token_class, int code, int argument_count,
                            int first_argument_class);
bool IsTextSearchToken(int token_class, int code);

}  // namespace ldb
