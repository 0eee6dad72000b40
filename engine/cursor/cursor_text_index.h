// The full-text index of one cursor's table: the keys of each record's
// words, the word parameters (stop words, space and include characters)
// and the look-ups of the records that hold a word or a part of one.
//
// Callers reach it through TDataCursor::TextIndex(); the cursor's record
// changes call it to keep the keys in step. It holds the parameters and
// the code (cursor_text_index.cpp); on a remote table the server keeps the
// keys and sends the parameters. It holds the cursor and reaches it only
// through its public calls: the parts' accessors (Layout(), Index()), the
// index walk, the key steps (StepKey) and the BLOB road.
//
// Invariants:
//   - The parameters are read from the table (or the server) once, at the
//     first call that needs them, and again only after the table was closed
//     or changed by a restructure.
//   - Parameters set here are written when the cursor closes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"

namespace ldb {

class TCursorTextIndex {
 public:
  // remote: the cursor's requests when its table lies on a server.
  TCursorTextIndex(TDataCursor& cursor, TRemoteRequests* remote) : c_(cursor), remote_(remote) {}
  TCursorTextIndex(const TCursorTextIndex&) = delete;
  TCursorTextIndex& operator=(const TCursorTextIndex&) = delete;

  bool IsTextIndexField(int fieldNo) const;

  // The keys of one record's words.
  void AddRecordTextKeys(const std::uint8_t* record);
  // Answers whether a key changed.
  bool UpdateRecordTextKeys(const std::uint8_t* newRecord, const std::uint8_t* oldRecord);
  void DeleteRecordTextKeys(const std::uint8_t* record);
  void RebuildRecordTextKeys(const std::uint8_t* record);
  // Whether the index holds every key of the record's words; keys, when
  // given, gets the number of distinct keys the record gives (a verification
  // matches their sum against the entries, so a key no record gives shows).
  bool RecordTextKeysPresent(const std::uint8_t* record, std::int64_t* keys = nullptr);

  // The word parameters, loaded when first needed.
  void LoadTextIndexParams();
  const TLanguageStringList& GetStopWords();
  TTextCharSet GetSpaceChars();
  TTextCharSet GetIncludeChars();
  // Installs new parameters (no list: no stop words), written at Close.
  void SetTextIndexParams(const TLanguageStringList* stopWords, const TTextCharSet& spaceChars,
                          const TTextCharSet& includeChars);
  // Whether the parameters were read, and whether they changed since.
  bool ParamsLoaded() const { return TextParamsLoaded; }
  bool ParamsModified() const { return TextParamsModified; }
  // Writes changed parameters into the slot's raw-data pages (the cursor's
  // Close, a repair); nothing on a remote table.
  void WriteTextIndexParams();
  // The parameters are read again at the next need and not written: the
  // table was closed, or a rebuild that installed them did not hold.
  void ForgetParams() { TextParamsLoaded = TextParamsModified = false; }
  // The loaded parameters are written again at Close (the index file that
  // held them was emptied).
  void RewriteParamsAtClose() { TextParamsModified = true; }

  // The distinct words of a text by this table's parameters (loaded when
  // needed), counts as the items' objects, sorted in the table's locale.
  void ExtractWords(std::string_view text, bool allowWildcard, TLanguageStringList& words);
  // Whether a text holds the words of a search, and how often, by this
  // table's full-text rules (the expression evaluator's word tests).
  bool TextSearch(std::uint16_t fieldNumber, std::string_view search, std::string_view text);
  std::int32_t TextOccurs(std::uint16_t fieldNumber, std::string_view search, std::string_view text);
  // The physical numbers of the records whose field fieldNo holds word (a
  // trailing "*" looks the rest up as a prefix), set in bitmap (bits beyond
  // its size are skipped). Stop words get no special treatment here; the
  // order and position of the cursor are kept.
  void AddTextWordRecords(int fieldNo, std::string_view word, TRecordsBitmap& bitmap);
  // The physical numbers of the records whose field fieldNo holds a word
  // that contains part (bytes as the keys hold them), or a word of the
  // longest length, which may have lost its end; set as above. With
  // unchecked the entries are taken as they stand while no writer can run,
  // their records unread (the caller then tests what it serves from them,
  // or reads every candidate); true when they were.
  bool AddTextPartRecords(int fieldNo, std::string_view part, TRecordsBitmap& bitmap, bool cutWords = true,
                          bool unchecked = false);
  // Whether every record carries the empty-word mark when its text is
  // irregular for the index.
  bool TextMarksKept() const;

  // The appends of a run that defers its keys (cursor_index_rebuild.cpp):
  // the full-text keys are gathered with the others.
  void DeferTextKeys(TTableMaintenance::TDeferredKeys& deferred, std::int64_t records);
  // The full-text keys of a new record, after the run's kept ones.
  void GatherAppendTextKeys(const std::uint8_t* record);

 private:
  // Gives a look-up's cursor its order back (cursor_text_index.cpp).
  class TOrderKeeper;
  [[noreturn]] void RaiseError(TErrorCode code) const;
  // LDB_NOTINITIALIZED unless the cursor is open.
  void RequireOpen() const;
  // ExtractWords of a field's text for its keys: with the mark as the empty
  // word when the index keeps marks and the text has a keyed word.
  void ExtractKeyWords(std::string_view text, TLanguageStringList& words);
  enum class TMemoText { ModifiedData, ModifiedOriginal, Stored };
  struct TFieldText {
    std::uint16_t KeyField = 0;
    std::string Text;
  };
  std::vector<TFieldText> RecordTexts(const std::uint8_t* record, TMemoText memo);
  // The same over the given text fields and their key field numbers.
  std::vector<TFieldText> RecordTexts(std::span<const TFieldDescriptor> fields,
                                      std::span<const std::uint16_t> keyFields, const std::uint8_t* record,
                                      TMemoText memo);
  std::uint16_t TextKeyField(int indexField) const;
  // A string field's text in a record image; false when it is NULL.
  bool StringFieldText(const TFieldDescriptor& d, const std::uint8_t* record, std::string& text) const;
  std::string StoredMemoText(std::uint16_t fieldNumber, const std::uint8_t* record);
  bool IsStopWord(const std::string& word) const;
  // The keys of every text of the record, its memos read as `memo` says.
  void InsertRecordTextKeys(const std::uint8_t* record, TMemoText memo);
  void InsertWordKeys(std::uint16_t keyField, const TLanguageStringList& words, std::int32_t recordId,
                      std::int32_t link);
  void RemoveWordKeys(std::uint16_t keyField, const TLanguageStringList& words, std::int32_t recordId);
  // Runs collect(direct), which fills the links and the record IDs (as key
  // bytes) of the entries it finds (with direct, bits of its own instead:
  // the entries are then taken unchecked), and checks that each record it names (1 up to
  // `last`) is live and has that ID. A record that is not is looked for
  // again under the read lock (another process may have changed the table
  // between the reads); what still disagrees is index damage
  // (LDB_INDEXCORRUPT), never a hit served.
  // With unchecked, while no writer can run, the records are not read:
  // answers whether they were not.
  bool CollectRecordLinks(const std::function<void(bool)>& collect, const std::vector<std::int32_t>& links,
                          const std::vector<std::uint32_t>& ids, std::int32_t last, bool unchecked);
  bool LinkedRecordsFit(const std::vector<std::int32_t>& links, const std::vector<std::uint32_t>& ids,
                        std::int32_t last);
  // The parameters from the slot's raw-data pages (the defaults when it has
  // none); damaged pages raise LDB_INDEXCORRUPT.
  void ReadTextIndexParams();
  void ReadTextParamPages();
  void WriteTextParamPages();

  TDataCursor& c_;
  TRemoteRequests* const remote_;
  TLanguageStringList StopWords;
  TTextCharSet SpaceChars{};
  TTextCharSet IncludeChars{};
  bool TextParamsModified = false;
  bool TextParamsLoaded = false;
};

}  // namespace ldb
