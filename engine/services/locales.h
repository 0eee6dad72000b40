// Locales, collation and case mapping of the storage engine.
//
// A table's locale is a (language id, sort id) pair. Language 0 ("ANSI
// Standard") is plain unsigned byte order with fixed English case mapping
// over Windows-1252, computed from our own tables. Every other language of
// the language list is collated through an ICU collator for the matching
// locale; its texts are single-byte texts in that language's Windows ANSI
// code page (1252 for Western languages, 1250 for Central European, 1251
// for Cyrillic, ...), converted to UTF-16 only for ICU.
//
// Language compares ignore accents (nonspacing marks), as the engine's
// indexes always did; case counts unless the caller asks otherwise.
//
// Invariants: the language list is fixed; the collation-map cache only
// grows and is guarded by its own lock; the process-wide format settings are
// only replaced while the library lock is held. All routines are safe to
// call from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"

namespace ldb {

// Defined only by a program linked whole (libc included), which cannot open
// ICU as a shared library: it is called where ICU would be opened, and may
// hand the whole job over to a program that can, not returning then. When it
// returns, every language but 0 fails as it does where ICU is not installed.
[[gnu::weak]] void IcuUnreachable();

// ---- Locale ids -----------------------------------------------------------

constexpr uint16_t kAnsiStandardLanguage = 0;
constexpr uint16_t kDefaultSortId = 0;
// Sort id of the German phone-book order (as Windows numbers it).
constexpr uint16_t kGermanPhoneBookSortId = 1;
// Locale used for the case mapping of language-0 tables: English (USA).
constexpr uint32_t kEnglishUsaLocale = 1033;

uint32_t MakeLocaleId(uint16_t languageId, uint16_t sortId);
uint16_t MakeLangId(uint16_t primaryLanguage, uint16_t subLanguage);

// True for language 0 and for every language of the list that we can
// collate (with the default sort, or the phone-book sort for German).
bool IsLocaleInstalled(uint32_t localeId);

// ---- Compare and case mapping ----------------------------------------------

// -1, 0 or 1. n = 0 compares the whole null-terminated texts; n > 0 compares
// at most n characters of each (a text may end earlier at its terminator,
// so key parts with zero fill compare as their texts). -2 when the locale
// service fails; callers take that as "less".
int CompareLocaleStrings(uint16_t languageId, uint16_t sortId, const char* a,
                         bool caseInsensitive, uint16_t n, const char* b);
int CompareLocaleStrings(uint16_t languageId, uint16_t sortId,
                         const std::string& a, bool caseInsensitive,
                         const std::string& b);

// Compare of two single characters; case counts.
int CompareLocaleChars(uint16_t languageId, uint16_t sortId, char a, char b);

// In-place case mapping of a null-terminated text. The byte length never
// changes: a character whose mapping is not a single character of the code
// page stays as it is (so 'ß' is not upper-cased).
void UpperCaseLocale(uint16_t languageId, uint16_t sortId, char* text);
void LowerCaseLocale(uint16_t languageId, uint16_t sortId, char* text);
void UpperCaseLocale(uint16_t languageId, uint16_t sortId, std::string& text);
void LowerCaseLocale(uint16_t languageId, uint16_t sortId, std::string& text);
// Single-character forms of the same mapping.
char UpperCaseLocaleChar(uint16_t languageId, uint16_t sortId, char c);
char LowerCaseLocaleChar(uint16_t languageId, uint16_t sortId, char c);
// Language 0's mapping (English over Windows-1252), from base/text.h.
using base::AnsiUpperChar;
using base::AnsiLowerChar;

// ---- Languages and sort orders ---------------------------------------------

// Number of entries of the language list (position 0 is "ANSI Standard").
int LanguageCount();
// Name and id of the list entry at a position (0 .. LanguageCount()-1).
const std::string& LanguageNameAt(int position);
uint16_t LanguageIdAt(int position);

bool IsValidLanguageName(const std::string& name);
// The language id of a name (without regard to case); 0 when unknown.
uint16_t LanguageNameToId(const std::string& name);
// Position in the language list; -1 when absent.
int LanguageIdToIndex(uint16_t languageId);

// Clears the target and fills the sort-order names offered for a position.
void GetSortOrderNames(int position, std::vector<std::string>& target);
bool IsValidSortName(uint16_t languageId, const std::string& sortName);
// "Default Order" gives 0, "German Phone Book Order" gives
// kGermanPhoneBookSortId; unknown names give 0.
uint16_t SortNameToId(uint16_t languageId, const std::string& sortName);

// ---- Collation maps ----------------------------------------------------------

// map[k] = the byte at place k when all 256 byte values are ordered by
// CompareLocaleChars of the locale. Language 0 gives the identity. Built
// once per locale and cached for the life of the process.
void GetLanguageCharMap(uint16_t languageId, uint16_t sortId,
                        uint8_t destination[256]);

// Number of maps built so far (lets callers and tests see the cache work).
size_t LanguageCharMapBuildCount();

// ---- Sorted string list compared by locale -----------------------------------

// A sorted list of texts compared with CompareLocaleStrings of its locale,
// without regard to case. Each item may carry an integer object.
class TLanguageStringList {
 public:
  TLanguageStringList(uint16_t languageId = 0, uint16_t sortId = 0);

  int16_t LanguageId = 0;
  int16_t SortId = 0;
  // When false, Add ignores a text already in the list.
  bool AcceptDuplicates = false;

  // Binary search over the whole list. True when found; index is the match
  // or the place where the text would go.
  bool Find(const std::string& text, int& index) const;
  // As Find, starting at index and comparing only the first n characters.
  bool FindPrefix(const std::string& text, int& index, uint16_t n) const;
  // Sorts the items with the locale compare (stable).
  void Sort();

  // Inserts at the sorted place; returns the index (or the existing index
  // when duplicates are not accepted and the text is present).
  int Add(const std::string& text, intptr_t object = 0);
  void Append(const std::string& text, intptr_t object = 0);  // unsorted
  void Delete(int index);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& operator[](int index) const { return items_.at(index).text; }
  intptr_t ObjectAt(int index) const { return items_.at(index).object; }

 private:
  struct Item {
    std::string text;
    intptr_t object;
  };
  int CompareTexts(const std::string& a, const std::string& b, uint16_t n) const;
  bool Search(const std::string& text, int& index, int low, uint16_t n) const;
  std::vector<Item> items_;
};

// ---- Format settings ---------------------------------------------------------

// The text and number formats of a locale. Format strings use the
// run time's letters: d, m (month), y, h, n or m after h (minutes), s, z, AMPM.
struct LocaleFormatSettings {
  std::string CurrencyString;
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  uint8_t CurrencyDecimals = 2;
  char DateSeparator = '/';
  std::string ShortDateFormat;
  std::string LongDateFormat;
  char TimeSeparator = ':';
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::string ShortMonthNames[12];
  std::string LongMonthNames[12];
  std::string ShortDayNames[7];  // Sunday first
  std::string LongDayNames[7];
};

// Fills the settings of a locale: fixed values for language 0, the locale's
// own (from ICU, in its code page) otherwise, with English defaults for
// anything the locale service does not give.
void GetLocaleFormatSettings(uint16_t languageId, uint16_t sortId,
                             LocaleFormatSettings& settings);

// The process-wide current format settings that the run-time conversions
// (local date and number texts) read. Start as English (USA). Read and
// replace them only under the library lock; the conversions here do.
LocaleFormatSettings& CurrentFormatSettings();
void SaveFormatSettings(LocaleFormatSettings& settings);
void RestoreFormatSettings(const LocaleFormatSettings& settings);

// The storage library's global lock (re-entrant), held while the current
// format settings are replaced.
std::recursive_mutex& LibraryLock();
void EnterLibraryLock();
void LeaveLibraryLock();

// ---- Windows-1252 helpers ----------------------------------------------------

// The Unicode code point of a Windows-1252 byte (undefined bytes map to the
// C1 control of the same value, as the platform's conversion did).
using base::Windows1252ToUnicode;

}  // namespace ldb
