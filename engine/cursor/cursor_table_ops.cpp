// Whole-table operations of the cursor: create (with the checks of a table
// definition), delete, rename, backups, empty, header values of a closed
// table, field lists of result cursors and the in-place sort.
//
// A definition is checked completely before the first file is touched, so a
// refused create leaves the folder as it was. Table names are file names in
// the database folder: a name with path parts is refused rather than
// allowed to reach another folder.
#include <algorithm>
#include <cstring>
#include <optional>

#include "base/byte_order.h"
#include "base/text.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "engine/services/compression.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/services/shared_files.h"
#include "engine/services/text_routines.h"
#include "engine/services/value_texts.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// Largest declared size accepted for the sized field types; a declared size of 250 passes and 251
// is refused.
constexpr int kMaxStoredTypeSize = 250;
constexpr int kMinBlobBlockSize = 64;
constexpr int kMaxDefinedBlobBlockSize = 65535;

// A name begins with a letter, "_" or a byte from 128 to 254.
bool GoodNameStart(const std::string& name) {
  // Tested before the first byte is read, so an empty name is simply a bad name. Both field names
  // and index names come through here.
  if (name.empty()) return false;
  // Plain char may be signed, in which case a byte such as 200 would compare as negative and miss
  // the 128 to 254 range.
  const auto c = std::uint8_t(name[0]);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// The type byte comes from the caller's descriptor and may hold any value, so the accepted types
// are listed one by one and the rest fall to the default.
bool KnownFieldType(std::uint8_t type) {
  switch (type) {
    case kFieldString: case kFieldDate: case kFieldBlob: case kFieldBoolean: case kFieldSmallint:
    case kFieldInteger: case kFieldFloat: case kFieldBcd: case kFieldBytes: case kFieldTime:
    case kFieldTimestamp: case kFieldWord: case kFieldVarBytes: case kFieldLargeint:
      return true;
    default:
      return false;
  }
}

// These three types take their length from the declared size. For the others the field check
// resets the declared size to 0.
bool SizedType(std::uint8_t type) { return type == kFieldString || type == kFieldBytes || type == kFieldVarBytes; }

// The pointer leads into the caller's vector and stays good only while that vector is not resized.
// A null result means that no field carries the number; the index checks decide whether that is an
// error.
const TFieldDescriptor* FieldByNumber(const std::vector<TFieldDescriptor>& fields, std::uint16_t number) {
  for (const TFieldDescriptor& f : fields)
    if (f.Number() == number) return &f;
  return nullptr;
}

// A table's file name: no path part, no control character, nothing that
// names the folder itself.
bool UsableTableName(const std::string& name) {
  // The test runs on the trimmed name, so code that builds a file name from it has to trim in the
  // same way. "a/b" and "C:x" are refused for their separators, ".." because it names the parent
  // folder. The unsigned cast keeps bytes from 128 up from counting as control characters.
  const std::string trimmed(TrimSpaceAndControls(name));
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.size() > 250) return false;
  return std::none_of(trimmed.begin(), trimmed.end(), [](char c) {
    return c == '/' || c == '\\' || c == ':' || std::uint8_t(c) < 32;
  });
}

}  // namespace

// ---- guards ---------------------------------------------------------------------------------

void TTableMaintenance::RequireExclusive() const {
  if (!cursor_.GetOptions().Exclusive) RaiseError(LDB_NEEDEXCLACCESS);
}

void TTableMaintenance::RequireWritable() const {
  if (cursor_.GetOptions().ReadOnly) RaiseError(LDB_OSEACCES);
}

// ---- header values --------------------------------------------------------------------------

void TTableMaintenance::ReadTableHeader(std::uint8_t* header) {
  // Takes the header from the open table, from the server, or from the file itself, in that order.
  // The caller's buffer must hold kDataHeaderSize bytes.
  if (cursor_.GetTable()) {
    cursor_.GetTable()->DataFile().CopyHeader(header);
    return;
  }
  if (remote_) return remote_->RemoteReadTableHeader(header);
  if (!UsableTableName(cursor_.Layout().TableName)) RaiseError(LDB_FILENOACCESS);
  TFileHandler file;
  file.FileName = cursor_.GetDatabase().Path() + std::string(TrimSpaceAndControls(cursor_.Layout().TableName)) + ".DAT";
  file.InMemory = cursor_.GetOptions().InMemory;
  file.Open();
  // The two nested handlers undo the steps in reverse: access ends first, then the file is closed.
  // Both also run when the read fails, and the exception travels on to the caller.
  try {
    // Whatever the read leaves unfilled is then zero instead of stray stack bytes from the
    // caller's buffer.
    std::fill(header, header + kDataHeaderSize, 0);
    file.BeginAccess();
    try {
      file.ReadAt(header, kDataHeaderSize, 0);
    } catch (...) {
      file.EndAccess();
      throw;
    }
    file.EndAccess();
  } catch (...) {
    file.Close();
    throw;
  }
  file.Close();
  // The other offsets are trusted only for the current version. For a different one everything but
  // the version byte is cleared, so GetSortID gives 0 for such a closed table while
  // GetTableVersionText still has its number. This way out comes before the password check.
  if (header[dathdr::kVersion] != kDataTableVersion) {
    const std::uint8_t version = header[dathdr::kVersion];
    std::fill(header, header + kDataHeaderSize, 0);
    header[dathdr::kVersion] = version;
    return;
  }
  if (header[dathdr::kEncrypted] != 1) return;
  // The password lies scrambled in the header and is restored in this local copy; the caller's
  // header keeps the scrambled bytes.
  std::string password = LoadShortString(header + dathdr::kPassword, kPasswordLength);
  if (!password.empty())
    UnscrambleBuffer(reinterpret_cast<std::uint8_t*>(password.data()), std::uint32_t(password.size()),
                     kTextScrambleSeed);
  // Asks again until the session holds the table's password. The loop ends with an error as soon
  // as the callback returns false, so a closed encrypted table gives up its header values only
  // after this check.
  while (!cursor_.GetDatabase().Session().HasPassword(password))
    if (!cursor_.Callbacks().CallPasswordCallback()) RaiseError(LDB_NOTSUFFTABLERIGHTS);
}

// Cheap on an open table. On a closed local one it opens and reads the data file and, if the table
// is encrypted, may call the password callback; the two user version getters work the same way.
std::uint16_t TTableMaintenance::GetSortID() {
  if (cursor_.GetTable()) return cursor_.Layout().SortID;
  std::uint8_t header[kDataHeaderSize];
  ReadTableHeader(header);
  return LoadLE16(header + dathdr::kSortId);
}

std::uint16_t TTableMaintenance::GetUserMajorVersion() {
  if (cursor_.GetTable()) return cursor_.GetTable()->DataFile().GetUserMajorVersion();
  std::uint8_t header[kDataHeaderSize];
  ReadTableHeader(header);
  return LoadLE16(header + dathdr::kUserMajor);
}

std::uint16_t TTableMaintenance::GetUserMinorVersion() {
  if (cursor_.GetTable()) return cursor_.GetTable()->DataFile().GetUserMinorVersion();
  std::uint8_t header[kDataHeaderSize];
  ReadTableHeader(header);
  return LoadLE16(header + dathdr::kUserMinor);
}

std::string TTableMaintenance::GetTableVersionText() {
  std::uint8_t header[kDataHeaderSize];
  ReadTableHeader(header);
  static const char* const kTexts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00"};
  const std::uint8_t version = header[dathdr::kVersion];
  // The version byte is the index into the list: 2 gives "1.04" and 5 gives "3.00". From 6 on the
  // bound stops the lookup and the text is empty.
  return version < std::size(kTexts) ? kTexts[version] : std::string();
}

// ---- definition checks ----------------------------------------------------------------------

void TTableMaintenance::ValidateFieldDescriptors(std::vector<TFieldDescriptor>& fields, bool allowComputed,
                                                 bool assignOffsets) const {
  const std::string location = Location();
  // Raises with the table and field named. The checks below rely on it not returning: code after a
  // failed check runs on as if the check had held.
  auto fail = [&](TErrorCode code, const std::string& field) {
    RaiseEngineError(code, {}, {}, location, cursor_.Layout().TableName, field);
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TFieldDescriptor& f = fields[i];
    // The descriptors are corrected in place, so the caller gets back trimmed and shortened names,
    // not the ones it passed in.
    std::string name(base::TrimSpaces(f.Name()));
    // Cutting comes before the duplicate check. Two long names that differ only behind kNameLength
    // are therefore found to be the same name and refused.
    if (name.size() > std::size_t(TFieldDescriptor::kNameLength)) name.resize(TFieldDescriptor::kNameLength);
    f.SetName(name);
    if (!GoodNameStart(name)) fail(LDB_INVALIDFIELDNAME, name);
    // Comparing with the earlier fields is enough, since each pair is met once, when its later
    // field is reached. The names before j are already trimmed and cut. Names that differ only in
    // case count as duplicates, and so do equal field numbers.
    for (std::size_t j = 0; j < i; ++j) {
      if (base::SameTextAnsiCase(fields[j].Name(), name)) fail(LDB_INVALIDFIELDNAME, name);
      if (fields[j].Number() == f.Number()) fail(LDB_INVALIDFLDTYPE, name);
    }
    if (!KnownFieldType(f.Type())) fail(LDB_INVALIDFLDTYPE, name);
    if (SizedType(f.Type())) {
      if (f.DeclaredSize() < 1 || f.DeclaredSize() > kMaxStoredTypeSize) fail(LDB_INVALIDFLDTYPE, name);
    } else {
      f.SetDeclaredSize(0);
    }
    // The default, minimum and maximum are kept as texts, so each has to be readable as a value of
    // the field's own type.
    for (const std::string& text : {f.Default(), f.Minimum(), f.Maximum()})
      if (!IsValidValueText(text, f.Type())) fail(LDB_INVALIDVCHKSTRUCT, name);
    if (f.NotStored() && !allowComputed) fail(LDB_INVALIDFLDTYPE, name);
    if (f.Type() != kFieldBcd) f.SetDeclaredDecimals(0);
    // The stored size is derived here from type and declared size, whatever the caller had put
    // there. Record layout and index key sizes are computed from it later, so this has to come
    // first.
    f.SetStoredSize(FieldPhysicalSize(f.Type(), f.DeclaredSize()));
    f.SetStoredDecimals(f.DeclaredDecimals());
  }
  // Without new offsets the stored fields keep those the caller gave; AssignFieldDescriptors uses
  // this for a table whose records are already laid out.
  if (!assignOffsets) return;
  // Computed fields lie behind the stored record; only stored ones take room.
  std::vector<TFieldDescriptor> stored;
  for (const TFieldDescriptor& f : fields)
    if (!f.NotStored()) stored.push_back(f);
  if (LayoutFields(stored) > kMaxRecordSize) RaiseEngineError(LDB_RECTOOBIG, {}, {}, location, cursor_.Layout().TableName);
  // The laid-out copies go back in the order they were taken. With fields A, B, C and B computed,
  // stored holds A and C, so k is 0 for A and 1 for C, while B keeps its descriptor unchanged.
  std::size_t k = 0;
  for (TFieldDescriptor& f : fields)
    if (!f.NotStored()) f = stored[k++];
}

// Needs fields that have passed ValidateFieldDescriptors, since key sizes are built from their
// stored sizes. The descriptors are normalised in place: names trimmed, unused field places
// cleared, counts and key sizes recomputed, page numbers set to 0.
void TTableMaintenance::ValidateIndexDescriptors(TCreateDefinition& definition) const {
  TTableDefinition& def = definition.Table;
  const std::string location = Location();
  auto fail = [&](TErrorCode code, const std::string& index, const std::string& field = {}) {
    RaiseEngineError(code, {}, {}, location, cursor_.Layout().TableName, field, index);
  };
  if (def.SecondaryIndexCount > kMaxSecondaryIndexes) fail(LDB_INDEXLIMIT, {});
  for (int slot = 0; slot <= def.SecondaryIndexCount; ++slot) {
    TIndexDescriptor& d = def.Indexes[std::size_t(slot)];
    const bool primary = slot == kPrimarySlot;
    std::string name(base::TrimSpaces(d.Name()));
    // The primary index carries no name and is unique whatever the definition says. Error messages
    // call it "Primary" instead.
    if (primary) {
      name.clear();
      d.SetUnique(true);
    } else {
      // The upper-case copy serves the test of the first character only; the index keeps its name
      // in the case it was given.
      std::string upper = name;
      UpperCaseLocale(0, 0, upper);
      if (!GoodNameStart(upper)) fail(LDB_INVALIDINDEXNAME, name);
      // Starts at 1 because slot 0 is the nameless primary index.
      for (int other = 1; other < slot; ++other)
        if (base::SameTextAnsiCase(base::TrimSpaces(def.Indexes[std::size_t(other)].Name()), name)) fail(LDB_INDEXEXISTS, name);
    }
    d.SetName(name);
    const std::string context = primary ? "Primary" : name;
    const bool fieldless = primary && definition.AllowFieldlessPrimary;
    int count = 0;
    int keySize = 0;
    bool ended = false;
    for (int i = 0; i < kMaxIndexFields; ++i) {
      const std::uint16_t number = d.FieldNumber(i);
      // A zero ends the field list, and only zeros may follow. Numbers 3, 5, 0, 0 make a two-field
      // index, while 3, 0, 5 is refused at the 5.
      if (number == 0) {
        ended = true;
        continue;
      }
      if (ended) fail(LDB_INVALIDIDXDESC, context, std::to_string(number));
      const TFieldDescriptor* f = FieldByNumber(def.Fields, number);
      if (!f) {
        // Where a primary index without fields is allowed, an unknown number ends the list instead
        // of failing. The clearing loop below then wipes that number and those behind it.
        if (fieldless) break;
        fail(LDB_INVALIDIDXDESC, context, std::to_string(number));
      }
      if (f->IsBlob()) fail(LDB_SEARCHCOLREQD, context, f->Name());
      // Each field takes one byte more in the key than its value does. Two fields with key sizes 4
      // and 20 give 5 + 21 = 26.
      keySize += FieldKeySize(f->Type(), f->StoredSize()) + 1;
      ++count;
    }
    for (int i = count; i < kMaxIndexFields; ++i) d.SetFieldNumber(i, 0);
    // An index without fields has a key size of 0 and is refused, except for the primary index
    // when the definition allows it.
    if (keySize > kMaxKeyFieldBytes || (keySize == 0 && !fieldless)) fail(LDB_INVALIDKEY, context);
    // The record-ID tail of a non-unique index comes on top of the checked
    // part, so no key exceeds kMaxKeySize (526), which every key buffer holds.
    if (!d.Unique() && count > 0) keySize += kRecordIdKeySize;
    d.SetFieldCount(std::uint8_t(count));
    d.SetKeySize(std::uint16_t(keySize));
    // The new index has no pages yet, so page numbers copied along from another table's descriptor
    // must not survive.
    d.SetRootPage(0);
    d.SetFreePage(0);
    d.SetDataRootPage(0);
    // A table's own indexes are never the session-only kind.
    d.SetTemporary(false);
    d.SetRebuildMark(false);
  }
  // The full-text index has its own slot and its own rules: only string and memo fields may take
  // part, and the field sizes do not matter because its key has one fixed size. Without fields the
  // key size is 0.
  TIndexDescriptor& text = def.Indexes[kTextIndexSlot];
  int count = 0;
  bool ended = false;
  for (int i = 0; i < kMaxIndexFields; ++i) {
    const std::uint16_t number = text.FieldNumber(i);
    if (number == 0) {
      ended = true;
      continue;
    }
    if (ended) fail(LDB_INVALIDIDXDESC, "Text", std::to_string(number));
    const TFieldDescriptor* f = FieldByNumber(def.Fields, number);
    if (!f) fail(LDB_INVALIDIDXDESC, "Text", std::to_string(number));
    const bool memo = f->IsBlob() && f->Subtype() == kSubtypeMemo;
    if (f->Type() != kFieldString && !memo) fail(LDB_SEARCHCOLREQD, "Text", f->Name());
    ++count;
  }
  text.SetFieldCount(std::uint8_t(count));
  text.SetKeySize(count > 0 ? std::uint16_t(kTextKeySize) : 0);
  text.SetRootPage(0);
  text.SetFreePage(0);
  text.SetDataRootPage(0);
}

// The order matters. The index count is bounded before the index slots are walked, and the fields
// are checked before the indexes, which look up field numbers, types and stored sizes. Values are
// also normalised, so the definition afterwards may differ from the one given.
void TTableMaintenance::ValidateTableDefinition(TCreateDefinition& definition, bool allowComputed) const {
  TTableDefinition& def = definition.Table;
  const std::string location = Location();
  if (def.Encrypted) {
    // The length limit applies to the trimmed password, and the trimmed form is what the table
    // gets.
    const std::string password(base::TrimSpaces(def.Password));
    if (password.empty() || password.size() > std::size_t(kPasswordLength))
      RaiseEngineError(LDB_INVALIDPASSWORD, {}, {}, location, cursor_.Layout().TableName);
    def.Password = password;
  }
  // Language 0 passes without a lookup; any other language must be installed together with its
  // sort order.
  if (def.LanguageId != 0 && !IsLocaleInstalled(MakeLocaleId(def.LanguageId, def.SortId)))
    RaiseEngineError(LDB_CANNOTLOADLDDRV, {}, {}, location, cursor_.Layout().TableName);
  if (def.Fields.size() > std::size_t(kMaxFieldCount))
    RaiseEngineError(LDB_FLDLIMIT, {}, {}, location, cursor_.Layout().TableName);
  if (def.SecondaryIndexCount < 0 || def.SecondaryIndexCount > kMaxSecondaryIndexes + 2)
    RaiseEngineError(LDB_INDEXLIMIT, {}, {}, location, cursor_.Layout().TableName);
  if (def.BlobBlockSize < std::uint32_t(kMinBlobBlockSize) || def.BlobBlockSize > std::uint32_t(kMaxDefinedBlobBlockSize))
    RaiseEngineError(LDB_BLOBLIMIT, {}, {}, location, cursor_.Layout().TableName);
  ValidateFieldDescriptors(def.Fields, allowComputed, true);
  // Computed blob fields take no room in the table and do not count towards the limit.
  const auto blobFields = std::count_if(def.Fields.begin(), def.Fields.end(), [](const TFieldDescriptor& f) {
    return f.IsBlob() && !f.NotStored();
  });
  if (blobFields > kMaxBlobFieldCount) RaiseEngineError(LDB_FLDLIMIT, {}, {}, location, cursor_.Layout().TableName);
  ValidateIndexDescriptors(definition);
}

// ---- create, delete, rename ------------------------------------------------------------------

void TTableMaintenance::CreateTable(TCreateDefinition definition) {
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  if (!UsableTableName(cursor_.Layout().TableName)) RaiseError(LDB_FILENOACCESS);
  // A reusable table is asked for again by the definition as given.
  std::optional<TTableDefinition> given;
  // Copied before validation, which trims names and recomputes sizes in the definition; a later
  // comparison with the caller's definition would otherwise fail on those changes.
  if (definition.Table.Reusable) given = definition.Table;
  // What makes the table a statement's result, which takes no part in
  // transactions (TDataTable::BeginTransaction).
  const bool statementResult = definition.Table.Reusable && cursor_.GetOptions().Temporary;
  ValidateTableDefinition(definition);
  if (remote_) {
    remote_->RemoteCreateTable(definition);
    if (definition.KeepOpen && !cursor_.IsActive()) cursor_.Open();
    return;
  }
  // This is checked for local tables only; a remote create has already left above with the whole
  // definition passed on.
  if (!definition.Overwrite && cursor_.GetDatabase().TableExists(cursor_.Layout().TableName, cursor_.GetOptions().InMemory))
    RaiseError(LDB_TABLEEXISTS);
  TDataTable* table = nullptr;
  const std::int32_t result = cursor_.GetDatabase().CreateTable(cursor_.Layout().TableName, cursor_.GetOptions().Temporary,
                                                            cursor_.GetOptions().InMemory, definition.Table, table);
  // The database reports failure as a negated error code, so the sign is turned back before
  // raising.
  if (result < 0) RaiseError(TErrorCode(-result));
  if (given) table->KeepDefinitionGiven(std::move(*given));
  // With start false the cursor only holds the table and counts as active. That is enough for
  // setting the text parameters and for Close, without setting up fields and position.
  cursor_.TakeCreatedTable(table, definition.Table.LanguageId, definition.Table.SortId, false);
  try {
    // A scratch table that asks for nothing special skips the text parameters altogether. Any
    // other table gets them set explicitly, even when they equal the defaults.
    const bool defaults = !definition.StopWords && IsEmptyCharSet(definition.SpaceChars) &&
                          IsEmptyCharSet(definition.IncludeChars);
    if (!(definition.Scratch && defaults)) {
      // The defaults, with what the definition gives in their place; Close
      // writes them into the new index file.
      TLanguageStringList words(cursor_.Layout().LocaleID, cursor_.Layout().SortID);
      TTextCharSet space{};
      TTextCharSet include{};
      GetDefaultTextIndexParams(words, space, include);
      // A given list replaces the default stop words and is not added to them. An empty list
      // therefore means no stop words, whereas a missing one keeps the defaults.
      if (definition.StopWords) {
        words.Clear();
        for (const std::string& word : *definition.StopWords) words.Add(word);
      }
      if (!IsEmptyCharSet(definition.SpaceChars)) space = definition.SpaceChars;
      if (!IsEmptyCharSet(definition.IncludeChars)) include = definition.IncludeChars;
      cursor_.TextIndex().SetTextIndexParams(&words, space, include);
    }
    // A table made inside a transaction joins it as an open does: that road
    // goes through the close. A statement's result never joins one, and the
    // close would drop the table that knows it is one: the open after it
    // would make a table of the transaction, held open until its end.
    if (definition.KeepOpen && (!cursor_.GetDatabase().InTransaction() || statementResult)) {
      // Written now; read back at the next need.
      if (cursor_.TextIndex().ParamsModified()) cursor_.TextIndex().WriteTextIndexParams();
      cursor_.TextIndex().ForgetParams();
      cursor_.GetTable()->KeepCreatedOpen();
      if (cursor_.GetOptions().Internal == cursor_.GetOptions().QuerySource) cursor_.GetTable()->AddUse();
      // The second call, with start true, makes the cursor ready for use on the table it already
      // holds, in place of a close and a new open.
      cursor_.TakeCreatedTable(cursor_.GetTable(), cursor_.Layout().LocaleID, cursor_.Layout().SortID, true);
      return;
    }
  } catch (...) {
    // A failure while closing is swallowed so that the caller sees the error that caused it.
    try {
      cursor_.Close(false);
    } catch (...) {
    }
    throw;
  }
  cursor_.Close(false);
  if (definition.KeepOpen) cursor_.Open();
}

// The header values are not used. Reading them makes an encrypted local table of the current
// version ask for its password before it can be deleted.
void TTableMaintenance::DeleteTable() {
  RequireClosed();
  if (remote_) return remote_->RemoteDeleteTable();
  std::uint8_t header[kDataHeaderSize];
  ReadTableHeader(header);
  const std::int32_t result = cursor_.GetDatabase().DeleteTable(cursor_.Layout().TableName, cursor_.GetOptions().InMemory);
  if (result < 0) RaiseError(TErrorCode(-result));
}

void TTableMaintenance::RenameTable(const std::string& newName) {
  RequireClosed();
  if (!UsableTableName(newName)) RaiseEngineError(LDB_FILENOACCESS, {}, {}, Location(), newName);
  if (remote_) return remote_->RemoteRenameTable(newName);
  std::uint8_t header[kDataHeaderSize];
  ReadTableHeader(header);
  // A new name that differs only in case would find the table itself, so the check is left out for
  // it: "Orders" may become "ORDERS".
  if (!base::SameTextAnsiCase(base::TrimSpaces(newName), base::TrimSpaces(cursor_.Layout().TableName)) &&
      cursor_.GetDatabase().TableExists(newName, cursor_.GetOptions().InMemory))
    RaiseEngineError(LDB_TABLEEXISTS, {}, {}, Location(), newName);
  const std::int32_t result = cursor_.GetDatabase().RenameTable(
      cursor_.Layout().TableName, std::string(TrimSpaceAndControls(newName)), false, cursor_.GetOptions().InMemory);
  if (result < 0) RaiseError(TErrorCode(-result));
}

void TTableMaintenance::BackupTable() {
  // Unlike RenameTable, this hands the same name over twice and sets the flag that RenameTable
  // leaves false.
  RequireClosed();
  const std::int32_t result =
      cursor_.GetDatabase().RenameTable(cursor_.Layout().TableName, cursor_.Layout().TableName, true, cursor_.GetOptions().InMemory);
  if (result < 0) RaiseError(TErrorCode(-result));
}

void TTableMaintenance::BackupIndexFile() {
  RequireOpen();
  RequireExclusive();
  RequireWritable();
  cursor_.GetTable()->BackupIndexFile();
}

void TTableMaintenance::RestoreIndexFile(bool keepCurrent, bool deleteBackup) {
  RequireOpen();
  RequireExclusive();
  cursor_.GetTable()->RestoreIndexFile(keepCurrent, deleteBackup);
  // When the current index file is not kept, buffered pages may still show its old content and
  // have to go.
  if (!keepCurrent) cursor_.GetTable()->DiscardBuffers(true, true);
}

// ---- emptying --------------------------------------------------------------------------------

void TTableMaintenance::EmptyTable() {
  RequireOpen();
  RequireExclusive();
  RequireWritable();
  if (remote_) return remote_->RemoteEmptyTable();
  // Emptying cuts the files short, which no rollback can give back: inside
  // a transaction the rows would be lost for good.
  if (cursor_.GetTable()->InTransaction())
    RaiseEngineError(LDB_LOCKED, {}, {}, Location(), cursor_.Layout().TableName, {}, {},
                     "A table cannot be emptied inside a transaction");
  // Must come before the emptying: the parameters are stored in the index file, and after it only
  // the cursor's copy could supply them for Close.
  cursor_.TextIndex().LoadTextIndexParams();
  cursor_.Blobs().DropBuffers();
  cursor_.GetTable()->EmptyTable();
  cursor_.GetTable()->MarkHeadersModified(true, true, true);
  cursor_.GetTable()->FlushBuffers(true, true, true, true, false);
  // The full-text parameters lived in the emptied index file: Close writes
  // them again.
  cursor_.TextIndex().RewriteParamsAtClose();
  cursor_.Locks().SaveChangeCounters();
  cursor_.Filters().RefreshFilters();
  cursor_.SetToBegin();
}

void TTableMaintenance::EmptyIndexFile() {
  RequireOpen();
  cursor_.GetTable()->EmptyIndexFile();
}

// ---- field lists -----------------------------------------------------------------------------

void TTableMaintenance::AssignFieldDescriptors(int count, const TFieldDescriptor* descriptors) {
  // Checked before the pointer arithmetic below, which a negative count would send in front of the
  // array.
  if (count < 0 || count > kMaxCursorFields) RaiseError(LDB_FLDLIMIT);
  std::vector<TFieldDescriptor> list(descriptors, descriptors + count);
  ValidateFieldDescriptors(list, true, false);
  bool computed = false;
  // Computed fields follow the stored record, however often a list is given.
  std::int64_t size = cursor_.GetTable() ? cursor_.GetTable()->DataFile().GetRecordSize() : cursor_.Layout().RecordSize;
  for (TFieldDescriptor& d : list) {
    if (d.NotStored()) {
      computed = true;
      // Computed fields are lined up behind the stored record, each taking its stored size plus
      // one byte. With a record of 100 bytes and computed fields of 8 and 20, the offsets are 100
      // and 109 and the size ends at 130. The limit is tested after each field, so an oversized
      // list fails before TakeFields changes the cursor.
      d.SetOffset(std::uint16_t(std::min<std::int64_t>(size, 0xFFFF)));
      size += std::int64_t(d.StoredSize()) + 1;
      if (size > kMaxRecordSize) RaiseError(LDB_RECTOOBIG);
    }
  }
  cursor_.Fields().TakeFields(std::move(list), std::uint16_t(size), computed);
}

// ---- sort and names --------------------------------------------------------------------------

void TTableMaintenance::SortRecords(const TSortRequest& request) {
  RequireOpen();
  RequireExclusive();
  // Sorting is done only on a table without secondary indexes whose primary index is the internal
  // one. Otherwise the call returns without an error and leaves the order as it was.
  if (cursor_.GetTable()->IndexFile().GetSecondaryIndexCount() != 0 ||
      !cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex())
    return;
  cursor_.GetTable()->SortRecords(request);
  cursor_.Locks().SaveChangeCounters();
  cursor_.Filters().RefreshFilters();
  cursor_.SetToBegin();
}

bool TTableMaintenance::IndexNameExists(const std::string& name) const {
  RequireOpen();
  return cursor_.GetTable()->IndexFile().IndexNameExists(name);
}

}  // namespace ldb

namespace ldb {

// ---- the cursor as the runs see it --------------------------------------------------------------

void TTableMaintenance::RaiseError(TErrorCode code) const { RaiseTableError(code, Location(), cursor_.Layout().TableName); }

void TTableMaintenance::RequireOpen() const {
  if (!cursor_.IsActive()) RaiseError(LDB_NOTINITIALIZED);
}

void TTableMaintenance::RequireClosed() const {
  if (cursor_.IsActive()) RaiseError(LDB_TABLEOPEN);
}

std::string TTableMaintenance::Location() const { return cursor_.GetDatabase().GetLocation(); }

// Percent between two progress reports: 20 steps give 5, and 3 steps give 33 by integer division.
// With 0 steps the answer is 100, which also avoids dividing by zero.
int TTableMaintenance::ProgressPercentStep() const {
  const int steps = cursor_.GetDatabase().Session().ProgressSteps();
  return steps == 0 ? 100 : 100 / steps;
}

// The index pages through the cursor's index walk, which owns the page checks.
TIndexFile& TTableMaintenance::Index() const { return cursor_.IndexWalk().Index(); }

bool TTableMaintenance::FetchRoot(TPageRef& root) { return cursor_.IndexWalk().FetchRoot(root); }

void TTableMaintenance::FetchPage(TPageRef& ref, std::int32_t n) { cursor_.IndexWalk().FetchPage(ref, n); }

// Copies one record into the caller's image, which must hold Layout().RecordSize bytes. Deleted
// records are delivered too and only flagged. On false, neither image nor deleted has been
// written.
bool TryReadPhysicalRecord(TDataCursor& cursor, std::int32_t n, bool readAhead, std::uint8_t* image, bool& deleted) {
  TRecord* record = nullptr;
  TDataFile& data = cursor.GetTable()->DataFile();
  if (!data.GetRecord(&cursor, n, readAhead, false, true, record) || !record) return false;
  const std::size_t recordSize = cursor.Layout().RecordSize;
  // The cursor's record can be longer than the table's, since computed fields lie behind the
  // stored part. With 100 stored bytes and a layout of 130, 100 are copied and the last 30 are
  // zeroed.
  const std::size_t size = std::min<std::size_t>(record->Size(), recordSize);
  std::memcpy(image, record->GetBuffer(), size);
  std::memset(image + size, 0, recordSize - size);
  deleted = record->GetDeleted();
  // The data file lends the record out, so it is given back once its bytes and its deleted flag
  // have been taken.
  data.ReleaseRecord(record);
  return true;
}

// Lists the slots with a real index, primary first and then secondary ones in ascending order. An
// internal primary index is left out.
std::vector<int> ChangedIndexSlots(const TIndexFile& index) {
  std::vector<int> slots;
  if (!index.GetInternalPrimaryIndex()) slots.push_back(kPrimarySlot);
  // The cap keeps the walk below kDeletedIndexSlot whatever count the index file reports.
  const int secondary = std::min(index.GetSecondaryIndexCount(), kDeletedIndexSlot - 1);
  // A slot whose index was dropped without closing the gap has no fields
  // and no keys.
  for (int slot = 1; slot <= secondary; ++slot)
    if (index.GetIndexDescriptor(slot).FieldCount() > 0) slots.push_back(slot);
  return slots;
}

// ---- index upkeep, through the cursor's record changes --------------------------------------

bool TTableMaintenance::KeyExists(const std::uint8_t* key) { return cursor_.Changes().KeyExists(key); }

bool TTableMaintenance::DuplicateKey(const std::uint8_t* key) { return cursor_.Changes().DuplicateKey(key); }

// The index named in the error is the one in the cursor's current slot, so that slot must still be
// the violated index when this is called.
void TTableMaintenance::RaiseKeyViolation() const {
  RaiseEngineError(LDB_KEYVIOL, {}, {}, Location(), cursor_.Layout().TableName, {},
                   TableIndexDescriptor(cursor_, cursor_.Index().Slot).Name());
}

void TTableMaintenance::InsertKey(const std::uint8_t* key, std::int32_t link) { cursor_.Changes().InsertKey(key, link); }

void TTableMaintenance::DeleteKey(const std::uint8_t* key) { cursor_.Changes().DeleteKey(key); }

void TTableMaintenance::RemoveKey(const std::uint8_t* key) { cursor_.Changes().RemoveKey(key); }

void TTableMaintenance::ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::int32_t link) {
  cursor_.Changes().ReplaceKey(oldKey, newKey, link);
}

// ---- the cursor's side of its collaborators' calls ------------------------------------------

void TCursorFields::TakeFields(std::vector<TFieldDescriptor> fields, std::uint16_t recordSize, bool computed,
                             std::vector<TExpTree>* expressions) {
  // The count has to be read before the list is moved away on the next line.
  layout_.FieldCount = std::uint16_t(fields.size());
  layout_.Fields = std::move(fields);
  // Null leaves the present expressions as they are; an empty vector would replace them.
  if (expressions) computedFields_->SetExpressions(std::move(*expressions));
  layout_.RecordSize = recordSize;
  layout_.HasComputedFields = computed;
}

// Language and sort order come first because the character map is built from them, and the record
// size must be known before the record buffer is sized and zeroed at the end.
void TCursorFields::TakeTableLayout() {
  const TDataFile& data = c_.GetTable()->DataFile();
  layout_.LocaleID = data.GetLocaleId();
  layout_.SortID = data.GetSortOrderId();
  GetLanguageCharMap(layout_.LocaleID, layout_.SortID, layout_.CollationMap.data());
  layout_.FieldCount = data.GetFieldCount();
  layout_.RecordSize = data.GetRecordSize();
  ReadTableFields();
  c_.Records().RecordBuffer().assign(layout_.RecordSize, 0);
}

void TDataCursor::TakeCreatedTable(TDataTable* table, std::uint16_t localeID, std::uint16_t sortID, bool start) {
  table_ = table;
  Active = true;
  layout_.LocaleID = localeID;
  layout_.SortID = sortID;
  if (!start) return;
  // Field descriptors from an earlier table must not be taken for those of the new one.
  layout_.Fields.clear();
  StartOnTable(false);
}

}  // namespace ldb
