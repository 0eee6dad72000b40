// The remote forms of CreateTable and RestructureTable, and the full-text
// parameters a remote cursor loads from its server: the whole table
// definition travels to the server, which does the work. Both change the
// server's files, so the transport never sends them a second time after a
// lost connection. The password goes as an item of the request only; the
// trace texts name the request and its size, never its items.
#include <algorithm>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/text_index_words.h"
#include "engine/services/engine_errors.h"
#include "engine/services/locales.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/remote_frames.h"

namespace ldb {

namespace {

// The cursor's table error for code (its database and table named).
[[noreturn]] void RaiseFor(const TDataCursor& c, TErrorCode code) {
  RaiseTableError(code, c.GetDatabase().GetLocation(), c.Layout().TableName);
}

// Servers from this version on take the full-text descriptor and parameters
// and keep the parameters.
constexpr std::int64_t kTextIndexServerVersion = 30400;

std::uint8_t Flag(bool value) { return value ? 1 : 0; }

void AddUInt16(TRemoteRequests& cursor, std::uint16_t value) {
  std::uint8_t bytes[2];
  base::StoreLE16(bytes, value);
  cursor.AddRequestItem(bytes, 2);
}

void AddText(TRemoteRequests& cursor, const std::string& text) {
  cursor.AddRequestItem(text.data(), std::uint32_t(text.size()));
}

// Everything from the language id to the full-text parameters; the same
// for a new table and a restructured one.
void AddDefinition(TRemoteRequests& cursor, const TCreateDefinition& definition, std::int64_t serverVersion) {
  const TTableDefinition& table = definition.Table;
  // The checks before this keep every count and size inside its item.
  if (table.Fields.size() > 0xFFFF || table.SecondaryIndexCount < 0 ||
      table.SecondaryIndexCount >= kTextIndexSlot || table.BlobBlockSize > 0xFFFF)
    RaiseEngineError(LDB_REMOTEINVREQUEST);
  AddUInt16(cursor, table.LanguageId);
  AddUInt16(cursor, table.SortId);
  AddUInt16(cursor, table.UserMajorVersion);
  AddUInt16(cursor, table.UserMinorVersion);
  cursor.AddRequestUInt8(Flag(table.Encrypted));
  AddText(cursor, table.Encrypted ? table.Password : std::string());
  AddText(cursor, table.Description);
  AddUInt16(cursor, std::uint16_t(table.BlobBlockSize));
  AddUInt16(cursor, std::uint16_t(table.Fields.size()));
  for (const TFieldDescriptor& field : table.Fields)
    cursor.AddRequestItem(field.Bytes.data(), std::uint32_t(field.Bytes.size()));
  cursor.AddRequestUInt8(std::uint8_t(table.SecondaryIndexCount));
  for (int slot = 0; slot <= table.SecondaryIndexCount; ++slot)
    cursor.AddRequestItem(table.Indexes[slot].Bytes.data(), std::uint32_t(table.Indexes[slot].Bytes.size()));
  if (serverVersion < kTextIndexServerVersion) return;
  const TIndexDescriptor& text = table.Indexes[kTextIndexSlot];
  cursor.AddRequestItem(text.Bytes.data(), std::uint32_t(text.Bytes.size()));
  if (definition.StopWords) {
    TLanguageStringList words(table.LanguageId, table.SortId);
    for (const std::string& word : *definition.StopWords) words.Add(word);
    cursor.AddRequestTextIndexParams(&words, definition.SpaceChars, definition.IncludeChars);
  } else {
    cursor.AddRequestTextIndexParams(nullptr, definition.SpaceChars, definition.IncludeChars);
  }
}

}  // namespace

void TRemoteRequests::RemoteCreateTable(const TCreateDefinition& definition) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_CREATETABLE);
  Session().AddRequestText(c_.Layout().TableName);
  AddRequestUInt8(Flag(c_.GetOptions().InMemory));
  AddRequestUInt8(Flag(c_.GetOptions().Temporary));
  AddDefinition(*this, definition, Session().ServerVersion());
  AddRequestUInt8(Flag(definition.AllowFieldlessPrimary));
  AddRequestUInt8(Flag(definition.Overwrite));
  CompleteRequest();
}

void TRemoteRequests::RemoteRestructureTable(const TCreateDefinition& definition, std::int32_t lastRecordID,
                                             bool noBackup, bool serverFlag1, bool serverFlag2) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_RESTRUCTURETABLE);
  Session().AddRequestText(c_.Layout().TableName);
  AddRequestUInt8(Flag(c_.GetOptions().InMemory));
  AddDefinition(*this, definition, Session().ServerVersion());
  AddRequestUInt8(Flag(definition.AllowFieldlessPrimary));
  AddRequestInt32(lastRecordID);
  AddRequestUInt8(Flag(noBackup));
  AddRequestUInt8(Flag(serverFlag1));
  AddRequestUInt8(Flag(serverFlag2));
  CompleteRequest();
}

void TRemoteRequests::RemoteReadTableHeader(std::uint8_t* header) {
  const std::vector<std::uint8_t> image = RemoteReadTableHeader();
  if (image.size() < std::size_t(kDataHeaderSize)) RaiseFor(c_, LDB_UNCOMPRESS);
  std::copy(image.begin(), image.begin() + kDataHeaderSize, header);
}

// The full-text parameters: a count (-1 without a list), the words, then the
// two sets as texts.
void TRemoteRequests::AddRequestTextIndexParams(const TLanguageStringList* stopWords, const TTextCharSet& spaceChars,
                                            const TTextCharSet& includeChars) {
  AddRequestInt32(stopWords ? stopWords->Count() : -1);
  if (stopWords)
    for (int i = 0; i < stopWords->Count(); ++i) AddRequestItem((*stopWords)[i].data(), std::uint32_t((*stopWords)[i].size()));
  const std::string space = CharSetToText(spaceChars);
  const std::string include = CharSetToText(includeChars);
  AddRequestItem(space.data(), std::uint32_t(space.size()));
  AddRequestItem(include.data(), std::uint32_t(include.size()));
}

void TRemoteRequests::ReadReplyTextIndexParams(TLanguageStringList& stopWords, TTextCharSet& spaceChars,
                                           TTextCharSet& includeChars) {
  std::uint8_t buffer[kMaxStopWordLength];
  const std::int32_t count = ReadReplyInt32();
  std::vector<std::pair<std::string, std::intptr_t>> words;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint32_t n = ReadReplyItem(buffer, sizeof buffer);
    words.emplace_back(std::string(reinterpret_cast<const char*>(buffer), n), 0);
  }
  FillSortedWordList(stopWords, words);
  std::uint32_t n = ReadReplyItem(buffer, sizeof buffer);
  spaceChars = TextToCharSet(std::string_view(reinterpret_cast<const char*>(buffer), n));
  n = ReadReplyItem(buffer, sizeof buffer);
  includeChars = TextToCharSet(std::string_view(reinterpret_cast<const char*>(buffer), n));
}

void TRemoteRequests::RemoteLoadTextIndexParams(TLanguageStringList& stopWords, TTextCharSet& spaceChars,
                                                TTextCharSet& includeChars) {
  if (Session().ServerVersion() < kTextIndexServerVersion) return;
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_TEXTINDEXPARAMS);
  CompleteRequest();
  ReadReplyTextIndexParams(stopWords, spaceChars, includeChars);
}

}  // namespace ldb
