// The full-text index of one cursor's table: the keys of each record's
// words, the word parameters (stop words, space and include characters)
// and the look-ups of the records that hold a word or a part of one.
//
// Callers reach it through TDataCursor::TextIndex(). Each entry point passes
// on to the cursor (cursor_text_index.cpp), whose record changes keep the
// keys in step themselves; the calls here are for the filters, the
// restructure and repair runs, and the tests. The class is nested in the
// cursor so that it reaches that code without the cursor naming another
// friend; it holds nothing but the cursor.
//
// Invariants:
//   - The parameters are read from the table (or the server) once, at the
//     first call that needs them, and again only after the table was closed
//     or changed by a restructure.
//   - Parameters set here are written when the cursor closes.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/text_index_words.h"

namespace ldb {

class TDataCursor::TCursorTextIndex {
 public:
  explicit TCursorTextIndex(TDataCursor& cursor) : c_(cursor) {}
  TCursorTextIndex(const TCursorTextIndex&) = delete;
  TCursorTextIndex& operator=(const TCursorTextIndex&) = delete;

  bool IsTextIndexField(int fieldNo) const { return c_.IsTextIndexField(fieldNo); }

  // The keys of one record's words.
  void AddRecordTextKeys(const std::uint8_t* record) { c_.AddRecordTextKeys(record); }
  // Answers whether a key changed.
  bool UpdateRecordTextKeys(const std::uint8_t* newRecord, const std::uint8_t* oldRecord) {
    return c_.UpdateRecordTextKeys(newRecord, oldRecord);
  }
  void DeleteRecordTextKeys(const std::uint8_t* record) { c_.DeleteRecordTextKeys(record); }
  void RebuildRecordTextKeys(const std::uint8_t* record) { c_.RebuildRecordTextKeys(record); }
  bool RecordTextKeysPresent(const std::uint8_t* record) { return c_.RecordTextKeysPresent(record); }

  // The word parameters, loaded when first needed.
  void LoadTextIndexParams() { c_.LoadTextIndexParams(); }
  const TLanguageStringList& GetStopWords() { return c_.GetStopWords(); }
  TTextCharSet GetSpaceChars() { return c_.GetSpaceChars(); }
  TTextCharSet GetIncludeChars() { return c_.GetIncludeChars(); }
  // Installs new parameters (no list: no stop words), written at Close.
  void SetTextIndexParams(const TLanguageStringList* stopWords, const TTextCharSet& spaceChars,
                          const TTextCharSet& includeChars) {
    c_.SetTextIndexParams(stopWords, spaceChars, includeChars);
  }
  // Whether the parameters were read, and whether they changed since.
  bool ParamsLoaded() const { return c_.TextParamsLoaded; }
  bool ParamsModified() const { return c_.TextParamsModified; }

  // The distinct words of a text by this table's parameters (loaded when
  // needed), counts as the items' objects, sorted in the table's locale.
  void ExtractWords(std::string_view text, bool allowWildcard, TLanguageStringList& words) {
    c_.ExtractWords(text, allowWildcard, words);
  }
  // Whether a text holds the words of a search, and how often, by this
  // table's full-text rules (the expression evaluator's word tests).
  bool TextSearch(std::uint16_t fieldNumber, std::string_view search, std::string_view text) {
    return c_.TextSearch(fieldNumber, search, text);
  }
  std::int32_t TextOccurs(std::uint16_t fieldNumber, std::string_view search, std::string_view text) {
    return c_.TextOccurs(fieldNumber, search, text);
  }
  // The physical numbers of the records whose field fieldNo holds word (a
  // trailing "*" looks the rest up as a prefix), set in bitmap (bits beyond
  // its size are skipped). Stop words get no special treatment here; the
  // order and position of the cursor are kept.
  void AddTextWordRecords(int fieldNo, std::string_view word, TRecordsBitmap& bitmap) {
    c_.AddTextWordRecords(fieldNo, word, bitmap);
  }
  // The physical numbers of the records whose field fieldNo holds a word
  // that contains part (bytes as the keys hold them), or a word of the
  // longest length, which may have lost its end; set as above.
  void AddTextPartRecords(int fieldNo, std::string_view part, TRecordsBitmap& bitmap, bool cutWords = true) {
    c_.AddTextPartRecords(fieldNo, part, bitmap, cutWords);
  }
  // Whether every record carries the empty-word mark when its text is
  // irregular for the index.
  bool TextMarksKept() const { return c_.TextMarksKept(); }

 private:
  TDataCursor& c_;
};

using TCursorTextIndex = TDataCursor::TCursorTextIndex;

}  // namespace ldb
