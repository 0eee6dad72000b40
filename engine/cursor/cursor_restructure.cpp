// Restructure of a table: the new definition is reached by one of three
// roads. Changed fields (or locale, encryption, BLOB block size) copy every
// record into a new table; changed indexes only rebuild those indexes in
// place; anything else only rewrites descriptors and header values.
//
// Invariants:
//   - Until the last step the old table stays readable under its own name:
//     the copy road builds the new table under a temporary name, brings it
//     into the database folder (copying, flushing and unlinking across file
//     systems), moves the old files to their backup names and only then
//     gives the new table the old name. A failed step puts back what the
//     steps before it moved.
//   - The index road works on a copy of the index file taken first; a stop
//     or a failure copies it back. Rows that violate a new unique index are
//     removed only after the whole pass, and only once the data and BLOB
//     files are copied, so stopping or failing never leaves a data file that
//     the restored index does not describe. Descriptor writes are undone
//     from snapshots of the files' heads.
//   - A problem that would lose rows stops the restructure with its error
//     when no data-loss callback is set: rows are never dropped silently.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <span>

#include "base/byte_order.h"
#include "base/text.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/engine_exception.h"
#include "engine/services/locales.h"
#include "engine/services/os_layer.h"
#include "engine/services/shared_files.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/first_failure.h"
#include "engine/tables/table_names.h"

namespace ldb {

namespace {

// The conversion routine works on a buffer of at least 251 bytes.
constexpr std::size_t kConvertBufferSize = 256;

const TFieldDescriptor* FieldByNumber(std::span<const TFieldDescriptor> fields, std::uint16_t number) {
  for (const TFieldDescriptor& f : fields)
    if (f.Number() == number) return &f;
  return nullptr;
}

// The full-text slot keeps its own name, key size and flags; a definition
// gives only its fields.
TIndexDescriptor WithTextFields(const TIndexDescriptor& table, const TIndexDescriptor& given) {
  TIndexDescriptor d = table;
  d.SetKeySize(kTextKeySize);
  d.SetFieldCount(given.FieldCount());
  for (int i = 0; i < kMaxIndexFields; ++i) {
    d.SetFieldNumber(i, given.FieldNumber(i));
    d.SetFieldDescending(i, false);
  }
  return d;
}

std::uint8_t StoredBytes(const TFieldDescriptor& f) { return f.IsAutoInc() ? 4 : f.StoredSize(); }

// A narrowing conversion succeeds on its own terms (an integer keeps its low
// 16 bits as a smallint, a string its first characters): only the way back
// shows whether the value survived.
bool ConvertsBack(const TFieldDescriptor& from, const TFieldDescriptor& to, const std::uint8_t* original,
                  const std::uint8_t* converted) {
  std::uint8_t back[kConvertBufferSize] = {};
  std::memcpy(back, converted, StoredBytes(to));
  if (!ConvertFieldValue(to.Type(), StoredBytes(to), to.StoredDecimals(), from.Type(), StoredBytes(from),
                         from.StoredDecimals(), back))
    return false;
  return std::memcmp(back, original, StoredBytes(from)) == 0;
}

// Keys of an index that is not unique cannot collide (each ends in its
// record's ID), so they go into the tree in sorted runs: a run walks the
// pages once from left to right instead of jumping about them.
constexpr std::size_t kPendingKeyLimit = 4096;

struct TPendingKeys {
  int Slot = 0;
  std::vector<TKeyBuffer> Keys;
  std::vector<std::int32_t> Links;
};

struct TFileTriple {
  const char* Live;
  const char* Backup;
};
constexpr TFileTriple kTableFiles[] = {{".DAT", ".DBK"}, {".IDX", ".IBK"}, {".BLB", ".BBK"}};

}  // namespace

struct TTableMaintenance::TRestructureWork {
  TCreateDefinition Definition;
  std::int32_t LastRecordID = -1;
  bool NoBackup = false;
  bool AskNoMore = false;
  bool LastContinue = true;
  bool Stopped = false;
  bool TextChanged = false;
  // The full-text parameters the table ends with.
  TLanguageStringList StopWords;
  TTextCharSet SpaceChars{};
  TTextCharSet IncludeChars{};
  TDataDirectory* WorkDatabase = nullptr;
  // Name of the new table in the work database (copy road).
  std::string TempName;
  // Copy road: per field of the old table its field in the new one (none
  // when dropped), and the image each record is made in.
  std::vector<const TFieldDescriptor*> NewFields;
  std::vector<std::uint8_t> NewImage;
  int Reported = -1;
};

// ---- comparisons -------------------------------------------------------------------------------

bool TTableMaintenance::FieldDescriptorChanged(const TFieldDescriptor& a, const TFieldDescriptor& b) const {
  return a.Number() != b.Number() || a.Type() != b.Type() || a.Subtype() != b.Subtype() ||
         a.StoredSize() != b.StoredSize() || a.StoredDecimals() != b.StoredDecimals() ||
         a.Required() != b.Required() || a.CharCase() != b.CharCase() ||
         !base::SameTextAnsiCase(a.Default(), b.Default()) || !base::SameTextAnsiCase(a.Minimum(), b.Minimum()) ||
         !base::SameTextAnsiCase(a.Maximum(), b.Maximum());
}

bool TTableMaintenance::IndexDescriptorChanged(const TIndexDescriptor& a, const TIndexDescriptor& b,
                                               const std::vector<TFieldDescriptor>& newFields) const {
  if (a.KeySize() != b.KeySize() || a.FieldCount() != b.FieldCount() || a.Descending() != b.Descending() ||
      a.NoCase() != b.NoCase() || a.Unique() != b.Unique() || a.Compression() != b.Compression())
    return true;
  const int count = std::min<int>(b.FieldCount(), kMaxIndexFields);
  for (int i = 0; i < count; ++i) {
    const TFieldDescriptor* next = FieldByNumber(newFields, b.FieldNumber(i));
    if (!next)
      RaiseEngineError(LDB_OUTOFRANGE, {}, {}, Location(), cursor_.Layout().TableName,
                       std::to_string(b.FieldNumber(i)));
    // A field's own sort direction orders the keys as much as the index's.
    if (a.FieldNumber(i) != b.FieldNumber(i) || a.FieldDescending(i) != b.FieldDescending(i)) return true;
    TFieldDescriptor old;
    if (!cursor_.GetTable() || !cursor_.GetTable()->DataFile().FindFieldDescriptor(a.FieldNumber(i), old) ||
        FieldDescriptorChanged(old, *next))
      return true;
  }
  return false;
}

// ---- small steps ---------------------------------------------------------------------------------

void TTableMaintenance::RestructureStep(int step) {
  if (cursor_.Callbacks().RestructureStepHook) cursor_.Callbacks().RestructureStepHook(step);
}

void TTableMaintenance::SetTableInfo(const std::string& password, const std::string& description,
                                     std::uint16_t userMinor, std::uint16_t userMajor, std::int32_t lastRecordID) {
  RequireOpen();
  cursor_.GetTable()->DataFile().SetTableInfo(password, description, userMajor, userMinor, lastRecordID);
  cursor_.GetTable()->MarkHeadersModified(true, false, false);
}

void TTableMaintenance::RenumberDefinitions() {
  RequireOpen();
  const int fieldCount = cursor_.GetTable()->DataFile().GetFieldCount();
  auto position = [&](std::uint16_t number) -> std::uint16_t {
    for (int p = 1; p <= fieldCount; ++p) {
      TFieldDescriptor f;
      if (cursor_.GetTable()->DataFile().GetFieldDescriptor(p, f) && f.Number() == number) return std::uint16_t(p);
    }
    return 0;
  };
  std::vector<int> slots;
  if (!cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex()) slots.push_back(kPrimarySlot);
  for (int slot = 1; slot <= cursor_.GetTable()->IndexFile().GetSecondaryIndexCount(); ++slot) slots.push_back(slot);
  if (cursor_.GetTable()->IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0) slots.push_back(kTextIndexSlot);
  for (int slot : slots) {
    const TIndexDescriptor d = cursor_.GetTable()->IndexFile().GetIndexDescriptor(slot);
    std::array<std::uint16_t, kMaxIndexFields> numbers{};
    for (int i = 0; i < std::min<int>(d.FieldCount(), kMaxIndexFields); ++i)
      numbers[std::size_t(i)] = position(d.FieldNumber(i));
    cursor_.GetTable()->IndexFile().UpdateIndexDescriptor(slot, d.Name(), numbers);
  }
  for (int p = 1; p <= fieldCount; ++p) {
    TFieldDescriptor f;
    if (!cursor_.GetTable()->DataFile().GetFieldDescriptor(p, f)) continue;
    f.SetNumber(std::uint16_t(p));
    cursor_.GetTable()->DataFile().UpdateFieldDescriptor(p, f);
  }
  cursor_.GetTable()->MarkHeadersModified(true, true, false);
}

bool TTableMaintenance::AskDataLoss(TRestructureWork& work, std::int32_t kind, const std::string& text) {
  if (!cursor_.Callbacks().RestructureDataLossCallback) {
    // Rows would be lost without anyone having agreed: stop with the error.
    if (kind <= dlConstraint) {
      if (std::current_exception()) std::rethrow_exception(std::current_exception());
      RaiseError(LDB_KEYVIOL);
    }
    return true;
  }
  if (work.AskNoMore) {
    if (!work.LastContinue) work.Stopped = true;
    return work.LastContinue;
  }
  std::uint8_t askNoMore = 0;
  std::uint8_t goOn = 1;
  cursor_.Callbacks().RestructureDataLossCallback(cursor_, kind, text, askNoMore, goOn);
  work.AskNoMore = askNoMore != 0;
  work.LastContinue = goOn != 0;
  if (!work.LastContinue) work.Stopped = true;
  return work.LastContinue;
}

// ---- entry -----------------------------------------------------------------------------------------

void TTableMaintenance::RestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup,
                                         bool serverFlag1, bool serverFlag2) {
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  if (lastRecordID < -1) RaiseError(LDB_FLDLIMIT);
  ValidateTableDefinition(definition);
  if (remote_)
    return remote_->RemoteRestructureTable(definition, lastRecordID, noBackup, serverFlag1, serverFlag2);
  TRestructureWork work;
  work.Definition = std::move(definition);
  work.LastRecordID = lastRecordID;
  work.NoBackup = noBackup;
  cursor_.Open();
  TDataSession& session = cursor_.GetDatabase().Session();
  try {
    // Files that could only be opened for reading make the cursor read-only.
    RequireWritable();
    work.WorkDatabase = cursor_.GetOptions().InMemory ? &session.OpenDatabase(kMemoryDatabaseName, "")
                                         : &session.OpenDatabase("Restructure", session.GetPrivateDir());
  } catch (...) {
    cursor_.Close();
    throw;
  }
  TFirstFailure failure;
  failure.Run([&] {
    if (work.LastRecordID == -1) work.LastRecordID = cursor_.GetTable()->DataFile().GetLastRecordID();
    ChooseTextParams(work);
    const TTableDefinition& def = work.Definition.Table;
    bool copy = def.Encrypted != cursor_.GetTable()->DataFile().IsEncrypted() ||
                def.BlobBlockSize != cursor_.GetTable()->DataFile().GetBlobBlockSize() ||
                def.LanguageId != cursor_.GetTable()->DataFile().GetLocaleId() ||
                def.SortId != cursor_.GetTable()->DataFile().GetSortOrderId() ||
                def.Fields.size() != cursor_.GetTable()->DataFile().GetFieldCount();
    for (std::size_t i = 0; !copy && i < def.Fields.size(); ++i) {
      TFieldDescriptor old;
      copy =
          !cursor_.GetTable()->DataFile().GetFieldDescriptor(int(i + 1), old) || FieldDescriptorChanged(old, def.Fields[i]);
    }
    if (copy) return RestructureCopyRoad(work);
    const bool internal = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex();
    const int oldCount = cursor_.GetTable()->IndexFile().GetSecondaryIndexCount();
    const TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
    bool indexes = def.SecondaryIndexCount != oldCount || work.TextChanged || (internal && primary.FieldCount() > 0) ||
                   (!internal && primary.FieldCount() == 0) ||
                   (!internal && IndexDescriptorChanged(cursor_.GetTable()->IndexFile().GetIndexDescriptor(kPrimarySlot),
                                                        primary, def.Fields));
    for (int slot = 1; !indexes && slot <= oldCount; ++slot)
      indexes = IndexDescriptorChanged(cursor_.GetTable()->IndexFile().GetIndexDescriptor(slot),
                                       def.Indexes[std::size_t(slot)], def.Fields);
    if (!indexes) {
      const TIndexDescriptor oldText = cursor_.GetTable()->IndexFile().GetIndexDescriptor(kTextIndexSlot);
      indexes = IndexDescriptorChanged(oldText, WithTextFields(oldText, def.Indexes[kTextIndexSlot]), def.Fields);
    }
    if (indexes) return RestructureIndexRoad(work);
    RestructureDescriptorRoad(work);
  });
  failure.Run([&] { session.CloseDatabase(work.WorkDatabase); });
  failure.Run([&] { cursor_.Close(); });
  failure.Rethrow();
}

// ---- descriptor road -------------------------------------------------------------------------------

// The heads of the files hold everything this road writes: snapshots of
// them put a failed write back.
void TTableMaintenance::RestructureDescriptorRoad(TRestructureWork& work) {
  RestructureStep(30);
  const std::array<std::vector<std::uint8_t>, 2> heads = SnapshotHeads();
  try {
    WriteNewDescriptors(work);
    RestructureStep(31);
  } catch (...) {
    try {
      RestoreHeads(heads);
    } catch (...) {
    }
    throw;
  }
}

std::array<std::vector<std::uint8_t>, 2> TTableMaintenance::SnapshotHeads() {
  std::array<std::vector<std::uint8_t>, 2> heads;
  TFileHandler* files[] = {&cursor_.GetTable()->DataFile(), &cursor_.GetTable()->IndexFile()};
  const std::int64_t sizes[] = {cursor_.GetTable()->DataFile().FirstRecordOffset(), kIndexPageSize};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const std::int64_t size = std::min(sizes[i], files[i]->GetSize());
    heads[i].resize(std::size_t(std::max<std::int64_t>(size, 0)));
    if (size > 0) files[i]->ReadAt(heads[i].data(), size, 0);
  }
  return heads;
}

void TTableMaintenance::RestoreHeads(const std::array<std::vector<std::uint8_t>, 2>& heads) {
  cursor_.GetTable()->DiscardBuffers(true, false);
  TFileHandler* files[] = {&cursor_.GetTable()->DataFile(), &cursor_.GetTable()->IndexFile()};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (heads[i].empty()) continue;
    files[i]->Seek(0, 0);
    files[i]->Write(heads[i].data(), std::int64_t(heads[i].size()));
  }
  cursor_.GetTable()->DiscardBuffers(true, true);
  cursor_.GetTable()->DataFile().ReadFieldDescriptors();
}

void TTableMaintenance::WriteNewDescriptors(TRestructureWork& work) {
  const TTableDefinition& def = work.Definition.Table;
  for (std::size_t i = 0; i < def.Fields.size(); ++i) {
    TFieldDescriptor f = def.Fields[i];
    f.SetNumber(std::uint16_t(i + 1));
    cursor_.GetTable()->DataFile().UpdateFieldDescriptor(int(i + 1), f);
  }
  for (int slot = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex() ? 1 : 0; slot <= def.SecondaryIndexCount;
       ++slot) {
    const TIndexDescriptor& d = def.Indexes[std::size_t(slot)];
    std::array<std::uint16_t, kMaxIndexFields> numbers{};
    for (int i = 0; i < kMaxIndexFields; ++i) numbers[std::size_t(i)] = d.FieldNumber(i);
    UpdateIndexDescriptor(slot, d.Name(), numbers);
  }
  SetTableInfo(def.Password, def.Description, def.UserMinorVersion, def.UserMajorVersion, work.LastRecordID);
  cursor_.GetTable()->MarkHeadersModified(true, true, true);
  cursor_.GetTable()->FlushBuffers(false, true, true, true, false);
}

void TTableMaintenance::ChooseTextParams(TRestructureWork& work) {
  TCursorTextIndex& text = cursor_.TextIndex();
  const TLanguageStringList& stopWords = text.GetStopWords();
  const TTextCharSet spaceChars = text.GetSpaceChars(), includeChars = text.GetIncludeChars();
  const TCreateDefinition& d = work.Definition;
  work.StopWords = TLanguageStringList(d.Table.LanguageId, d.Table.SortId);
  if (d.StopWords) {
    for (const std::string& word : *d.StopWords) work.StopWords.Add(word);
  } else {
    for (int i = 0; i < stopWords.Count(); ++i) work.StopWords.Add(stopWords[i]);
  }
  work.SpaceChars = IsEmptyCharSet(d.SpaceChars) ? spaceChars : d.SpaceChars;
  work.IncludeChars = IsEmptyCharSet(d.IncludeChars) ? includeChars : d.IncludeChars;
  work.TextChanged = !SameWordLists(cursor_.Layout().LocaleID, cursor_.Layout().SortID, &stopWords, &work.StopWords) ||
                     work.SpaceChars != spaceChars || work.IncludeChars != includeChars;
}

// Parameters installed for a rebuild that did not hold must not be written
// into the restored index file at Close.
void TTableMaintenance::ForgetTextParams() { cursor_.TextIndex().ForgetParams(); }

// ---- index road ----------------------------------------------------------------------------------

void TTableMaintenance::RestructureIndexRoad(TRestructureWork& work) {
  const TTableDefinition& def = work.Definition.Table;
  RestructureStep(20);
  // An earlier index backup steps aside: it comes back when this road does
  // not finish, and when no new backup is kept.
  const std::string backup =
      cursor_.GetTable()->IndexFile().FileName.substr(0, cursor_.GetTable()->IndexFile().FileName.size() - 4) + ".IBK";
  std::string earlier;
  if (!cursor_.GetOptions().InMemory && DiskFileExists(backup)) {
    const std::string claim = cursor_.GetDatabase().MakeTempTableName(false);
    earlier = claim.substr(0, claim.size() - 4) + ".IBK";
    cursor_.GetDatabase().DeleteTempTableClaim(claim, false);
    earlier = cursor_.GetDatabase().Path() + earlier;
    if (!RenameDiskFile(backup, earlier))
      RaiseEngineError(LDB_FILENOACCESS, {}, {}, Location(), cursor_.Layout().TableName, backup);
  }
  auto putBack = [&] {
    if (!earlier.empty() && !DiskFileExists(backup)) RenameDiskFile(earlier, backup);
    if (!earlier.empty() && DiskFileExists(earlier)) DeleteDiskFile(earlier);
  };
  std::array<std::vector<std::uint8_t>, 2> heads;
  try {
    BackupIndexFile();
    heads = SnapshotHeads();
  } catch (...) {
    putBack();
    throw;
  }
  std::vector<int> marked;
  bool textMarked = false;
  std::vector<std::string> dataCopies;
  try {
    const int oldCount = cursor_.GetTable()->IndexFile().GetSecondaryIndexCount();
    const int newCount = def.SecondaryIndexCount;
    for (int slot = oldCount; slot > newCount; --slot) DeleteIndexSlot(slot, true);
    for (int slot = newCount; slot > oldCount; --slot) {
      SetIndexDescriptor(slot, def.Indexes[std::size_t(slot)]);
      marked.push_back(slot);
    }
    const bool internal = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex();
    const TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
    if (internal != (primary.FieldCount() == 0) ||
        (!internal &&
         IndexDescriptorChanged(cursor_.GetTable()->IndexFile().GetIndexDescriptor(kPrimarySlot), primary, def.Fields))) {
      if (!internal) DeleteIndexSlot(kPrimarySlot, false);
      cursor_.GetTable()->IndexFile().SetInternalPrimaryIndex(primary.FieldCount() == 0);
      if (primary.FieldCount() > 0) {
        SetIndexDescriptor(kPrimarySlot, primary);
        marked.push_back(kPrimarySlot);
      }
    }
    for (int slot = 1; slot <= std::min(oldCount, newCount); ++slot) {
      const TIndexDescriptor& d = def.Indexes[std::size_t(slot)];
      if (!IndexDescriptorChanged(cursor_.GetTable()->IndexFile().GetIndexDescriptor(slot), d, def.Fields)) continue;
      DeleteIndexSlot(slot, false);
      SetIndexDescriptor(slot, d);
      marked.push_back(slot);
    }
    const TIndexDescriptor oldText = cursor_.GetTable()->IndexFile().GetIndexDescriptor(kTextIndexSlot);
    const TIndexDescriptor newText = WithTextFields(oldText, def.Indexes[kTextIndexSlot]);
    if (work.TextChanged || IndexDescriptorChanged(oldText, newText, def.Fields)) {
      textMarked = true;
      const std::int32_t root = cursor_.GetTable()->IndexFile().RootPageNumber(kTextIndexSlot);
      if (root != 0) {
        cursor_.SetIndexSlot(kTextIndexSlot);
        FreeIndexPages(root, 1);
        cursor_.GetTable()->IndexFile().SetRootPage(kTextIndexSlot, 0);
      }
      cursor_.GetTable()->IndexFile().SetIndexDescriptor(kTextIndexSlot, newText);
      cursor_.TextIndex().SetTextIndexParams(&work.StopWords, work.SpaceChars, work.IncludeChars);
    }
    cursor_.GetTable()->IndexFile().SetSecondaryIndexCount(newCount);
    cursor_.SetIndexSlot(kPrimarySlot);
    std::sort(marked.begin(), marked.end());
    std::vector<std::pair<std::int32_t, int>> violators;
    RestructureStep(21);
    const bool completed = RebuildMarkedIndexes(work, marked, textMarked, violators);
    if (!completed) {
      ForgetTextParams();
      RestoreIndexFile(false, true);
      putBack();
      return;
    }
    RestructureStep(22);
    // Dropping rows writes the data and BLOB files: copies of them come
    // back if anything fails from here on.
    if (!violators.empty()) dataCopies = CopyDataFiles();
    for (const auto& [n, slot] : violators) DropUnindexedRecord(n, marked);
    WriteNewDescriptors(work);
    RestructureStep(23);
  } catch (...) {
    // The copy taken first puts the index file back as it was.
    try {
      cursor_.SetIndexSlot(kPrimarySlot);
    } catch (...) {
    }
    ForgetTextParams();
    try {
      RestoreIndexFile(false, true);
    } catch (...) {
    }
    try {
      if (dataCopies.empty())
        RestoreHeads(heads);
      else
        ReturnDataFiles(dataCopies, true);
    } catch (...) {
    }
    putBack();
    throw;
  }
  ReturnDataFiles(dataCopies, false);
  RestoreIndexFile(true, work.NoBackup);
  putBack();
}

std::vector<std::string> TTableMaintenance::CopyDataFiles() {
  std::vector<std::string> copies;
  try {
    for (TFileHandler* file : {static_cast<TFileHandler*>(&cursor_.GetTable()->DataFile()),
                               static_cast<TFileHandler*>(&cursor_.GetTable()->BlobFile())}) {
      copies.emplace_back();
      if (!file->Opened) continue;
      copies.back() = MakeUniqueFileName(cursor_.GetDatabase().Path(), ".TMP", cursor_.GetOptions().InMemory);
      file->CopyTo(copies.back(), false);
    }
  } catch (...) {
    // The caller never sees these names: the copies made so far go here.
    ReturnDataFiles(copies, false);
    throw;
  }
  return copies;
}

// Copies back (restore) or only removes the copies of CopyDataFiles.
void TTableMaintenance::ReturnDataFiles(const std::vector<std::string>& copies, bool restore) {
  if (copies.empty()) return;
  if (restore) cursor_.GetTable()->DiscardBuffers(true, false);
  TFileHandler* files[] = {&cursor_.GetTable()->DataFile(), &cursor_.GetTable()->BlobFile()};
  for (std::size_t i = 0; i < copies.size() && i < std::size(files); ++i) {
    if (copies[i].empty()) continue;
    if (restore) files[i]->CopyFrom(copies[i], false);
    FileList().DeleteFile(copies[i], cursor_.GetOptions().InMemory);
  }
  if (restore) cursor_.GetTable()->DiscardBuffers(true, true);
}

// Gathers the marked indexes' keys, then sorts and builds each tree; the
// full-text keys follow record by record. False, with nothing written, when
// a record cannot be read or keyed, when a unique index would get a key
// twice, or when the keys would not fit the memory allowed: the record by
// record pass then asks about each case in record order.
bool TTableMaintenance::RebuildMarkedSorted(TRestructureWork& work, const std::vector<int>& marked, bool textMarked,
                                            std::vector<std::pair<std::int32_t, int>>& violators, bool& completed) {
  const std::int32_t physical = PhysicalRecordCount(cursor_);
  std::vector<TGatheredKeys> lists;
  if (marked.empty() || !PrepareGatheredKeys(marked, physical, lists)) return false;
  const int step = std::max(1, ProgressPercentStep());
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  std::vector<TKeyBuffer> keys(marked.size());
  std::vector<std::int32_t> live;
  for (std::int32_t n = 1; n <= physical; ++n) {
    try {
      bool deleted = false;
      if (!TryReadPhysicalRecord(cursor_, n, true, image.data(), deleted)) return false;
      if (deleted) continue;
      for (std::size_t k = 0; k < marked.size(); ++k) {
        cursor_.SetIndexSlot(marked[k]);
        if (!BuildIndexKey(cursor_, image.data(), keys[k].data())) return false;
      }
    } catch (const std::exception&) {
      return false;
    }
    for (std::size_t k = 0; k < marked.size(); ++k) lists[k].Add(keys[k].data(), n);
    if (textMarked) live.push_back(n);
    const int percent = int(std::int64_t(n) * 100 / physical);
    if (cursor_.Callbacks().RestructureProgressCallback && percent - work.Reported >= step) {
      work.Reported = percent;
      cursor_.Callbacks().RestructureProgressCallback(cursor_, percent);
    }
  }
  std::vector<std::vector<const std::uint8_t*>> sorted;
  for (const TGatheredKeys& list : lists) {
    sorted.push_back(SortGatheredKeys(list));
    if (CurrentIndex().Unique() && HasRepeatedKey(sorted.back())) return false;
  }
  for (std::size_t k = 0; k < lists.size(); ++k) BuildGatheredIndex(lists[k], sorted[k]);
  completed = true;
  for (std::int32_t n : live) {
    try {
      ReadPhysicalRecord(n, true, image.data());
      cursor_.TextIndex().RebuildRecordTextKeys(image.data());
    } catch (const ELDBEngineError& e) {
      const bool violation = e.ErrorCode == LDB_KEYVIOL;
      if (!AskDataLoss(work, violation ? dlKeyViolation : dlOtherError, violation ? e.ErrorIndex : std::string())) {
        completed = false;
        break;
      }
      if (violation) violators.emplace_back(n, marked.back());
    }
  }
  if (cursor_.Callbacks().RestructureProgressCallback && work.Reported < 100)
    cursor_.Callbacks().RestructureProgressCallback(cursor_, 100);
  work.Reported = 100;
  return true;
}

bool TTableMaintenance::RebuildMarkedIndexes(TRestructureWork& work, const std::vector<int>& marked, bool textMarked,
                                             std::vector<std::pair<std::int32_t, int>>& violators) {
  bool completed = false;
  if (RebuildMarkedSorted(work, marked, textMarked, violators, completed)) return completed;
  const std::int32_t physical = PhysicalRecordCount(cursor_);
  const int step = std::max(1, ProgressPercentStep());
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  // Pending keys go in sorted, as a sorted run fills the leaves densely.
  auto insertPending = [](TDataCursor& cursor, TPendingKeys& pending) {
    if (pending.Keys.empty()) return;
    cursor.SetIndexSlot(pending.Slot);
    const int size = TableIndexDescriptor(cursor, cursor.Index().Slot).KeySize();
    std::vector<std::size_t> order(pending.Keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return static_cast<TIndexCursor&>(cursor).CompareKeys(pending.Keys[a].data(), pending.Keys[b].data(), size) < 0;
    });
    for (std::size_t i : order) cursor.Maintenance().InsertKey(pending.Keys[i].data(), pending.Links[i]);
    pending.Keys.clear();
    pending.Links.clear();
  };
  std::vector<TPendingKeys> pending(marked.size());
  for (std::size_t k = 0; k < marked.size(); ++k) pending[k].Slot = marked[k];
  for (std::int32_t n = 1; n <= physical && (!marked.empty() || textMarked); ++n) {
    const bool deleted = ReadPhysicalRecord(n, true, image.data());
    if (deleted) continue;
    int reporting = -1;
    try {
      std::vector<TKeyBuffer> keys(marked.size());
      for (std::size_t k = 0; k < marked.size(); ++k) {
        reporting = marked[k];
        cursor_.SetIndexSlot(marked[k]);
        if (!BuildIndexKey(cursor_, image.data(), keys[k].data())) RaiseError(LDB_INVALIDKEY);
        if (CurrentIndex().Unique() && DuplicateKey(keys[k].data())) RaiseKeyViolation();
      }
      for (std::size_t k = 0; k < marked.size(); ++k) {
        cursor_.SetIndexSlot(marked[k]);
        if (CurrentIndex().Unique()) {
          // Later records are tested against this key: it goes in now.
          InsertKey(keys[k].data(), n);
        } else {
          pending[k].Keys.push_back(keys[k]);
          pending[k].Links.push_back(n);
          if (pending[k].Keys.size() >= kPendingKeyLimit) insertPending(cursor_, pending[k]);
        }
      }
      if (textMarked) cursor_.TextIndex().RebuildRecordTextKeys(image.data());
    } catch (const ELDBEngineError& e) {
      const bool violation = e.ErrorCode == LDB_KEYVIOL;
      if (!AskDataLoss(work, violation ? dlKeyViolation : dlOtherError, violation ? e.ErrorIndex : std::string()))
        return false;
      if (violation) violators.emplace_back(n, reporting);
    }
    const int percent = int(std::int64_t(n) * 100 / physical);
    if (cursor_.Callbacks().RestructureProgressCallback && percent - work.Reported >= step) {
      work.Reported = percent;
      cursor_.Callbacks().RestructureProgressCallback(cursor_, percent);
    }
  }
  for (TPendingKeys& keys : pending) insertPending(cursor_, keys);
  if (cursor_.Callbacks().RestructureProgressCallback && work.Reported < 100)
    cursor_.Callbacks().RestructureProgressCallback(cursor_, 100);
  work.Reported = 100;
  return true;
}

// A record whose keys went into no rebuilt index: out of every other index,
// its BLOBs and words gone, onto the free list.
void TTableMaintenance::DropUnindexedRecord(std::int32_t n, const std::vector<int>& marked) {
  TRecord* record = nullptr;
  if (!cursor_.GetTable()->DataFile().GetRecord(&cursor_, n, false, false, true, record) || !record)
    RaiseError(LDB_READERR);
  std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + cursor_.Layout().RecordSize);
  cursor_.GetTable()->DataFile().ReleaseRecord(record);
  for (int slot = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex() ? 1 : 0;
       slot <= cursor_.GetTable()->IndexFile().GetSecondaryIndexCount(); ++slot) {
    if (std::find(marked.begin(), marked.end(), slot) != marked.end()) continue;
    cursor_.SetIndexSlot(slot);
    TKeyBuffer key{};
    if (!BuildIndexKey(cursor_, image.data(), key.data())) RaiseError(LDB_INVALIDKEY);
    RemoveKey(key.data());
  }
  cursor_.SetIndexSlot(kDeletedIndexSlot);
  TKeyBuffer live{};
  cursor_.Index().BuildRecordIDKey(image.data(), live.data(), image.data());
  TKeyBuffer gone = live;
  gone[0] = 1;
  if (KeyExists(live.data())) ReplaceKey(live.data(), gone.data(), n);
  cursor_.SetIndexSlot(kPrimarySlot);
  if (cursor_.GetTable()->DataFile().GetBlobFieldCount() > 0) {
    cursor_.Blobs().EmptyRecordBlobs(image.data());
    // The memos' words are read from the emptied values' originals, which
    // go with the open values.
    cursor_.TextIndex().DeleteRecordTextKeys(image.data());
    cursor_.Blobs().SaveModifiedBlobs();
    cursor_.Blobs().FreeAllBlobs(true);
  } else {
    cursor_.TextIndex().DeleteRecordTextKeys(image.data());
  }
  if (!cursor_.GetTable()->DataFile().GetRecord(&cursor_, n, false, false, true, record) || !record)
    RaiseError(LDB_READERR);
  cursor_.GetTable()->DataFile().FreeRecord(*record);
  record->SetDirty();
  cursor_.GetTable()->DataFile().ReleaseRecord(record);
  cursor_.GetTable()->IndexFile().DecRecordCount();
}

// ---- copy road -------------------------------------------------------------------------------------

void TTableMaintenance::RestructureCopyRoad(TRestructureWork& work) {
  const TTableDefinition& def = work.Definition.Table;
  // A dropped field is one question for the whole table, asked before any
  // file is made.
  for (const TFieldDescriptor& old : cursor_.Layout().Fields)
    if (!FieldByNumber(def.Fields, old.Number()) && !AskDataLoss(work, dlFieldDropped, old.Name())) return;

  TDataSession& session = cursor_.GetDatabase().Session();
  TDataDirectory& workDatabase = *work.WorkDatabase;
  auto target = std::make_unique<TDataCursor>(workDatabase, true);
  const std::string claimed = workDatabase.MakeTempTableName(cursor_.GetOptions().InMemory);
  target->SetTableName(claimed, true);
  target->Options().Exclusive = true;
  target->Options().InMemory = cursor_.GetOptions().InMemory;
  work.TempName = target->Layout().TableName;
  bool addedPassword = false;
  if (def.Encrypted && !session.HasPassword(def.Password)) {
    session.AddPassword(def.Password);
    addedPassword = true;
  }
  bool created = false;
  try {
    RestructureStep(10);
    TCreateDefinition next = work.Definition;
    next.Overwrite = true;
    next.StopWords.emplace();
    for (int i = 0; i < work.StopWords.Count(); ++i) next.StopWords->push_back(work.StopWords[i]);
    next.SpaceChars = work.SpaceChars;
    next.IncludeChars = work.IncludeChars;
    target->Maintenance().CreateTable(next);
    created = true;
    target->Options().RestructureMode = true;
    target->Open();
    // Records keep their IDs, whether or not the table has an
    // auto-increment field.
    target->Maintenance().RunOptions().KeepRecordIDs = true;
    // The new table's trees are built in one sorted pass after the copy.
    target->Maintenance().IndexBuildMemory = IndexBuildMemory;
    target->Maintenance().DeferAppendedKeys(PhysicalRecordCount(cursor_));
    CopyRecordsInto(work, *target);
    if (!work.Stopped) {
      target->Maintenance().BuildDeferredKeys();
      RestructureStep(11);
      target->Maintenance().RenumberDefinitions();
      TDataTable& made = *target->GetTable();
      if (made.DataFile().GetLastRecordID() < work.LastRecordID) made.DataFile().SetLastRecordID(work.LastRecordID);
      made.MarkHeadersModified(true, true, true);
    }
    target->Maintenance().RunOptions().RestructureMode = false;
    target->Maintenance().RunOptions().KeepRecordIDs = false;
    target->Close(false);
    cursor_.Close();
    if (work.Stopped) {
      const std::int32_t result = workDatabase.DeleteTable(work.TempName, cursor_.GetOptions().InMemory);
      if (result < 0) RaiseError(TErrorCode(-result));
    } else {
      SwapRestructuredTable(work);
    }
  } catch (...) {
    try {
      target->Close(true);
    } catch (...) {
    }
    try {
      if (created)
        workDatabase.DeleteTable(work.TempName, cursor_.GetOptions().InMemory);
      else
        workDatabase.DeleteTempTableClaim(claimed, cursor_.GetOptions().InMemory);
    } catch (...) {
    }
    if (addedPassword) session.RemovePassword(def.Password);
    throw;
  }
  if (addedPassword) session.RemovePassword(def.Password);
}

void TTableMaintenance::CopyRecordsInto(TRestructureWork& work, TDataCursor& target) {
  const std::int32_t physical = PhysicalRecordCount(cursor_);
  const int step = std::max(1, ProgressPercentStep());
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  work.NewFields.clear();
  for (const TFieldDescriptor& old : cursor_.Layout().Fields)
    work.NewFields.push_back(FieldByNumber(target.Layout().Fields, old.Number()));
  work.NewImage.assign(target.Layout().RecordSize, 0);
  // A plain data file is read in blocks straight from the file (its cached
  // changes written first): each record is read once, so caching it only costs.
  TDataFile& file = cursor_.GetTable()->DataFile();
  const std::size_t size = cursor_.Layout().RecordSize;
  const bool direct = !file.IsEncrypted() && file.GetRecordSize() == size && size > 0;
  constexpr std::int32_t kBlock = 256;
  std::vector<std::uint8_t> block;
  if (direct) {
    file.WriteDirtyRecords();
    block.resize(std::size_t(kBlock) * size);
  }
  for (std::int32_t n = 1; n <= physical; ++n) {
    const std::uint8_t* record = image.data();
    if (direct) {
      const std::int32_t at = (n - 1) % kBlock;
      if (at == 0) {
        const std::int64_t bytes = std::int64_t(std::min(kBlock, physical - n + 1)) * std::int64_t(size);
        if (file.ReadAt(block.data(), bytes, file.RecordOffset(n), true) != bytes)
          RaiseError(LDB_READERR);
      }
      record = block.data() + std::size_t(at) * size;
      if (record[0] != 0) continue;
    } else if (ReadPhysicalRecord(n, true, image.data())) {
      continue;
    }
    bool goOn = true;
    try {
      goOn = CopyOneRecord(work, target, record);
    } catch (...) {
      cursor_.Blobs().FreeAllBlobs(true);
      target.Blobs().FreeAllBlobs(true);
      throw;
    }
    cursor_.Blobs().FreeAllBlobs(true);
    target.Blobs().FreeAllBlobs(true);
    if (!goOn) return;
    const int percent = int(std::int64_t(n) * 100 / physical);
    if (cursor_.Callbacks().RestructureProgressCallback && percent - work.Reported >= step) {
      work.Reported = percent;
      cursor_.Callbacks().RestructureProgressCallback(cursor_, percent);
    }
  }
  if (cursor_.Callbacks().RestructureProgressCallback && work.Reported < 100)
    cursor_.Callbacks().RestructureProgressCallback(cursor_, 100);
  work.Reported = 100;
}

bool TTableMaintenance::CopyOneRecord(TRestructureWork& work, TDataCursor& target, const std::uint8_t* oldImage) {
  std::vector<std::uint8_t>& image = work.NewImage;
  target.Changes().InitRecordDefaults(image.data());
  bool idFromField = false;
  for (int p = 1; p <= cursor_.Layout().FieldCount; ++p) {
    const TFieldDescriptor& old = cursor_.Layout().Fields[std::size_t(p - 1)];
    const TFieldDescriptor* next = work.NewFields[std::size_t(p - 1)];
    if (!next) continue;
    bool isNull = true;
    std::uint8_t value[kConvertBufferSize] = {};
    cursor_.Fields().GetField(p, oldImage, isNull, old.IsBlob() ? nullptr : value);
    if (isNull) continue;
    if (old.IsBlob() && next->IsBlob()) {
      CopyBlobValue(target, p, oldImage, next->Number(), image.data());
      continue;
    }
    if (old.IsBlob() || next->IsBlob()) {
      // A value that is no BLOB reference is never stored in a BLOB field.
      if (!AskDataLoss(work, dlConversion, old.Name())) return false;
      continue;
    }
    // A value kept in its type and in as many bytes or more loses nothing.
    const bool kept = old.Type() == next->Type() && StoredBytes(*next) >= StoredBytes(old);
    std::uint8_t original[kConvertBufferSize];
    if (!kept) std::memcpy(original, value, sizeof original);
    const bool converted = ConvertFieldValue(old.Type(), StoredBytes(old), old.StoredDecimals(), next->Type(),
                                             StoredBytes(*next), next->StoredDecimals(), value) &&
                           (kept || ConvertsBack(old, *next, original, value));
    if (!converted && !AskDataLoss(work, dlConversion, old.Name())) return false;
    target.Fields().SetField(next->Number(), image.data(), false, false, value);
    if (next->IsAutoInc()) idFromField = true;
  }
  if (!idFromField) SetRecordIDOf(GetRecordIDOf(oldImage), image.data());
  try {
    target.Changes().AppendRecord(image.data(), false);
  } catch (const ELDBEngineError& e) {
    if (e.ErrorCode == LDB_KEYVIOL) return AskDataLoss(work, dlKeyViolation, e.ErrorIndex);
    if (e.ErrorCode == LDB_MINVALERR || e.ErrorCode == LDB_MAXVALERR || e.ErrorCode == LDB_REQDERR)
      return AskDataLoss(work, dlConstraint, e.ErrorField);
    return AskDataLoss(work, dlOtherError, {});
  }
  return true;
}

// The whole old value into a new BLOB of the image, open until the append
// stores it.
void TTableMaintenance::CopyBlobValue(TDataCursor& target, int oldField, const std::uint8_t* oldImage, int newField,
                                      std::uint8_t* image) {
  std::vector<std::uint8_t> scratch(oldImage, oldImage + cursor_.Layout().RecordSize);
  std::int64_t size = 0;
  CheckCursorResult(cursor_, cursor_.Blobs().OpenBlob(oldField, scratch.data(), size, true, false));
  std::vector<std::uint8_t> data(std::size_t(std::max<std::int64_t>(size, 0)));
  std::int64_t count = 0;
  if (size > 0)
    CheckCursorResult(cursor_, cursor_.Blobs().GetBlob(oldField, scratch.data(), false, count, 0, data.data(), size));
  std::int64_t newSize = 0;
  CheckCursorResult(target, target.Blobs().OpenBlob(newField, image, newSize, true, false));
  if (count > 0) CheckCursorResult(target, target.Blobs().PutBlob(newField, image, false, 0, data.data(), count));
}

// ---- the swap ------------------------------------------------------------------------------------

// The new table comes into the database folder under a temporary name, the
// old one goes to its backup names (or a second temporary name when no
// backup is kept), and the new one takes the old name. Each move undoes the
// moves before it when it fails, so the old table stays readable.
void TTableMaintenance::SwapRestructuredTable(TRestructureWork& work) {
  TDataDirectory& workDatabase = *work.WorkDatabase;
  if (cursor_.GetOptions().InMemory) {
    RestructureStep(12);
    const std::int32_t deleted = cursor_.GetDatabase().DeleteTable(cursor_.Layout().TableName, true);
    if (deleted < 0) RaiseError(TErrorCode(-deleted));
    const std::int32_t renamed =
        workDatabase.RenameTable(work.TempName, cursor_.GetDatabase().Path() + cursor_.Layout().TableName, false, true);
    if (renamed < 0) RaiseError(TErrorCode(-renamed));
    return;
  }
  const std::string folder = cursor_.GetDatabase().Path();
  const std::string from = workDatabase.Path() + work.TempName;
  struct TMove {
    std::string From, To;
  };
  std::vector<TMove> done;
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) RenameDiskFile(it->To, it->From);
    done.clear();
  };
  auto move = [&](const std::string& a, const std::string& b) {
    if (!RenameDiskFile(a, b))
      RaiseEngineError(LDB_FILENOACCESS, {}, {}, Location(), cursor_.Layout().TableName, b);
    done.push_back({a, b});
  };
  const bool sameFolder = SameNameIgnoringCase(NormalizePathSeparators(workDatabase.Path()),
                                               NormalizePathSeparators(folder));
  std::string staged = work.TempName;
  std::string parked;
  try {
    RestructureStep(12);
    if (!sameFolder) {
      // A fresh name in the database folder; the claim file goes so the
      // move may take its name.
      const std::string claim = cursor_.GetDatabase().MakeTempTableName(false);
      staged = claim.substr(0, claim.size() - 4);
      cursor_.GetDatabase().DeleteTempTableClaim(claim, false);
      for (const TFileTriple& f : kTableFiles)
        if (DiskFileExists(from + f.Live)) move(from + f.Live, folder + staged + f.Live);
    }
    // Made for this process alone, the new files are now readable by whoever
    // read the ones they replace.
    const std::string live = folder + cursor_.Layout().TableName;
    for (const TFileTriple& f : kTableFiles) {
      const std::string name = folder + staged + f.Live;
      if (DiskFileExists(name) && !TakeDiskFilePermissions(name, live + f.Live, live + ".DAT"))
        RaiseEngineError(LDB_FILENOACCESS, {}, {}, Location(), cursor_.Layout().TableName, name);
    }
    RestructureStep(13);
    std::vector<TMove> old;
    if (work.NoBackup) {
      const std::string claim = cursor_.GetDatabase().MakeTempTableName(false);
      parked = claim.substr(0, claim.size() - 4);
      cursor_.GetDatabase().DeleteTempTableClaim(claim, false);
      for (const TFileTriple& f : kTableFiles)
        old.push_back({folder + cursor_.Layout().TableName + f.Live, folder + parked + f.Live});
    } else {
      // Earlier backups step aside first; they go only once the swap holds.
      const std::string claim = cursor_.GetDatabase().MakeTempTableName(false);
      parked = claim.substr(0, claim.size() - 4);
      cursor_.GetDatabase().DeleteTempTableClaim(claim, false);
      for (const TFileTriple& f : kTableFiles) {
        const std::string backup = folder + cursor_.Layout().TableName + f.Backup;
        if (DiskFileExists(backup)) move(backup, folder + parked + f.Live);
        old.push_back({folder + cursor_.Layout().TableName + f.Live, backup});
      }
    }
    for (const TMove& m : old)
      if (DiskFileExists(m.From)) move(m.From, m.To);
    RestructureStep(14);
    for (const TFileTriple& f : kTableFiles)
      if (DiskFileExists(folder + staged + f.Live)) move(folder + staged + f.Live, folder + cursor_.Layout().TableName + f.Live);
    RestructureStep(15);
  } catch (...) {
    undo();
    throw;
  }
  if (!parked.empty())
    for (const TFileTriple& f : kTableFiles)
      if (DiskFileExists(folder + parked + f.Live)) DeleteDiskFile(folder + parked + f.Live);
  SyncDiskFolder(folder);
}

}  // namespace ldb
