// Words of the full-text index: how a text splits into words, the per-table
// word parameters (stop words, space and include characters) with their
// defaults and their text forms, and the 68-byte key of one word.
//
// A word is a run of include characters ended by a space character; bytes in
// neither set are dropped without ending the word. A word keeps at most 60
// characters and the case of its first occurrence; words that differ only in
// case are one word. Texts are byte strings (a zero byte is an ordinary
// byte); nothing here reads outside the given text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/locales.h"

namespace ldb {

class TIndexFile;

// 256 byte values: bit n of byte n div 8, lowest bit first.
using TTextCharSet = std::array<std::uint8_t, 32>;

inline bool InCharSet(const TTextCharSet& set, std::uint8_t c) { return ((set[c >> 3] >> (c & 7)) & 1) != 0; }
inline void AddToCharSet(TTextCharSet& set, std::uint8_t c) { set[c >> 3] |= std::uint8_t(1u << (c & 7)); }
bool IsEmptyCharSet(const TTextCharSet& set);

// Whether field fieldNo (1 the first) is one of the full-text index's
// fields (slot 32) as the index file describes it.
bool TextIndexHoldsField(const TIndexFile& index, int fieldNo);

inline constexpr int kMaxTextWordLength = 60;
inline constexpr std::intptr_t kMaxTextWordCount = 65535;
inline constexpr int kDefaultStopWordCount = 22;
// Value-present byte, field number, word with at least one zero byte, record ID.
inline constexpr int kTextKeySize = 68;
inline constexpr int kTextKeyWordOffset = 3;
inline constexpr int kTextKeyWordBytes = 61;
inline constexpr int kTextKeyRecordIdOffset = 64;

// Calls fn(word) for each word of text in order, repeats included: the
// splitting that ExtractTextWords sorts and merges.
template <class Fn>
void ForEachTextWord(std::string_view text, bool allowWildcard, const TTextCharSet& includeChars,
                     const TTextCharSet& spaceChars, Fn&& fn) {
  char word[kMaxTextWordLength];
  std::size_t length = 0;
  for (const char ch : text) {
    const std::uint8_t c = std::uint8_t(ch);
    const bool wildcard = allowWildcard && c == '*';
    if (wildcard || !InCharSet(spaceChars, c)) {
      if ((wildcard || InCharSet(includeChars, c)) && length < std::size_t(kMaxTextWordLength)) word[length++] = ch;
    } else if (length > 0) {
      fn(std::string_view(word, length));
      length = 0;
    }
  }
  if (length > 0) fn(std::string_view(word, length));
}

// Fills words (cleared first; sorted by its own locale, duplicates ignored)
// with the distinct words of text, each with its number of occurrences
// (at most 65535) as the item's object. With allowWildcard a "*" belongs to
// the word it stands in (search texts: "cat*" is a prefix search).
void ExtractTextWords(std::string_view text, TLanguageStringList& words, bool allowWildcard,
                      const TTextCharSet& includeChars, const TTextCharSet& spaceChars);

// Whether a text's words hide what a search of its bytes finds: it holds a
// zero byte, a word longer than 60 characters, or bytes dropped between two
// characters of one word. Indexes that keep marks give such a record's field
// one more key, with the empty word (no real word is empty).
bool TextIrregularForIndex(std::string_view text, const TTextCharSet& includeChars, const TTextCharSet& spaceChars);

// Longest stop word a parameter page or a request may carry (a short string).
inline constexpr std::int64_t kMaxStopWordLength = 255;

// Replaces the list's items by the given texts sorted in the list's locale;
// of texts equal without case the first given stays, carrying the sum of
// their objects (counts, at most 65535).
void FillSortedWordList(TLanguageStringList& list, const std::vector<std::pair<std::string, std::intptr_t>>& items);

// Every piece between single blanks, empty pieces included ("a  b" gives
// "a", "" and "b").
void SplitAtBlanks(std::string_view text, std::vector<std::string>& list);

// Adds the 22 default stop words to stopWords and returns the default sets.
void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TTextCharSet& spaceChars, TTextCharSet& includeChars);
TTextCharSet GetDefaultSpaceChars();
TTextCharSet GetDefaultIncludeChars();

// The member bytes 1 to 255 in increasing order (byte 0 has no text form),
// and back: every byte of the text becomes a member.
std::string CharSetToText(const TTextCharSet& set);
TTextCharSet TextToCharSet(std::string_view text);

// Same count and, position by position, equal without case in the locale;
// false when exactly one list is missing, true when both are.
bool SameWordLists(std::uint16_t languageId, std::uint16_t sortId, const TLanguageStringList* a,
                   const TLanguageStringList* b);

// The text key of one word: 1, the field number (big-endian), the word
// upper-cased in the locale and cut to 60 characters, zero padding, and the
// record ID as an integer key.
void BuildTextKey(std::uint16_t languageId, std::uint16_t sortId, std::uint16_t fieldNumber, std::string_view word,
                  std::int32_t recordId, std::uint8_t* key);

}  // namespace ldb
