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

#include "base/byte_order.h"
#include "base/text.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_access.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/engine_exception.h"
#include "engine/services/locales.h"
#include "engine/services/os_layer.h"
#include "engine/services/shared_files.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/first_failure.h"
#include "engine/tables/table_names.h"
#include "engine/services/text_routines.h"

namespace ldb {

namespace {

// The conversion routine works on a buffer of at least 251 bytes.
constexpr std::size_t kConvertBufferSize = 256;

const TFieldDescriptor* FieldByNumber(const std::vector<TFieldDescriptor>& fields, std::uint16_t number) {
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

void InsertPending(TDataCursor& cursor, TPendingKeys& pending) {
  if (pending.Keys.empty()) return;
  cursor.SetIndexSlot(pending.Slot);
  const int size = cursor.CurrentKeySize();
  std::vector<std::size_t> order(pending.Keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return cursor.CompareKeys(pending.Keys[a].data(), pending.Keys[b].data(), size) < 0;
  });
  for (std::size_t i : order) cursor.InsertKey(pending.Keys[i].data(), pending.Links[i]);
  pending.Keys.clear();
  pending.Links.clear();
}

struct TFileTriple {
  const char* Live;
  const char* Backup;
};
constexpr TFileTriple kTableFiles[] = {{".DAT", ".DBK"}, {".IDX", ".IBK"}, {".BLB", ".BBK"}};

}  // namespace

struct TDataCursor::TRestructureWork {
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
  int Reported = -1;
};

// ---- comparisons -------------------------------------------------------------------------------

bool TDataCursor::FieldDescriptorChanged(const TFieldDescriptor& a, const TFieldDescriptor& b) const {
  return a.Number() != b.Number() || a.Type() != b.Type() || a.Subtype() != b.Subtype() ||
         a.StoredSize() != b.StoredSize() || a.StoredDecimals() != b.StoredDecimals() ||
         a.Required() != b.Required() || a.CharCase() != b.CharCase() ||
         !base::SameTextAnsiCase(a.Default(), b.Default()) || !base::SameTextAnsiCase(a.Minimum(), b.Minimum()) ||
         !base::SameTextAnsiCase(a.Maximum(), b.Maximum());
}

bool TDataCursor::IndexDescriptorChanged(const TIndexDescriptor& a, const TIndexDescriptor& b,
                                         const std::vector<TFieldDescriptor>& newFields) const {
  if (a.KeySize() != b.KeySize() || a.FieldCount() != b.FieldCount() || a.Descending() != b.Descending() ||
      a.NoCase() != b.NoCase() || a.Unique() != b.Unique() || a.Compression() != b.Compression())
    return true;
  const int count = std::min<int>(b.FieldCount(), kMaxIndexFields);
  for (int i = 0; i < count; ++i) {
    const TFieldDescriptor* next = FieldByNumber(newFields, b.FieldNumber(i));
    if (!next)
      RaiseEngineError(LDB_OUTOFRANGE, {}, {}, GetDatabaseLocation(), TableName, std::to_string(b.FieldNumber(i)));
    // A field's own sort direction orders the keys as much as the index's.
    if (a.FieldNumber(i) != b.FieldNumber(i) || a.FieldDescending(i) != b.FieldDescending(i)) return true;
    TFieldDescriptor old;
    if (!table_ || !table_->FindFieldDescriptor(a.FieldNumber(i), old) || FieldDescriptorChanged(old, *next))
      return true;
  }
  return false;
}

// ---- small steps ---------------------------------------------------------------------------------

void TDataCursor::RestructureStep(int step) {
  if (RestructureStepHook) RestructureStepHook(step);
}

void TDataCursor::SetTableInfo(const std::string& password, const std::string& description, std::uint16_t userMinor,
                               std::uint16_t userMajor, std::int32_t lastRecordID) {
  RequireOpen();
  table_->SetTableInfo(password, description, userMajor, userMinor, lastRecordID);
  table_->MarkHeadersModified(true, false, false);
}

void TDataCursor::RenumberDefinitions() {
  RequireOpen();
  const int fieldCount = table_->GetFieldCount();
  auto position = [&](std::uint16_t number) -> std::uint16_t {
    for (int p = 1; p <= fieldCount; ++p) {
      TFieldDescriptor f;
      if (table_->GetFieldDescriptor(p, f) && f.Number() == number) return std::uint16_t(p);
    }
    return 0;
  };
  std::vector<int> slots;
  if (!table_->GetInternalPrimaryIndex()) slots.push_back(kPrimarySlot);
  for (int slot = 1; slot <= table_->GetSecondaryIndexCount(); ++slot) slots.push_back(slot);
  if (table_->GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0) slots.push_back(kTextIndexSlot);
  for (int slot : slots) {
    const TIndexDescriptor d = table_->GetIndexDescriptor(slot);
    std::array<std::uint16_t, kMaxIndexFields> numbers{};
    for (int i = 0; i < std::min<int>(d.FieldCount(), kMaxIndexFields); ++i)
      numbers[std::size_t(i)] = position(d.FieldNumber(i));
    table_->IndexFile().UpdateIndexDescriptor(slot, d.Name(), numbers);
  }
  for (int p = 1; p <= fieldCount; ++p) {
    TFieldDescriptor f;
    if (!table_->GetFieldDescriptor(p, f)) continue;
    f.SetNumber(std::uint16_t(p));
    table_->UpdateFieldDescriptor(p, f);
  }
  table_->MarkHeadersModified(true, true, false);
}

bool TDataCursor::AskDataLoss(TRestructureWork& work, std::int32_t kind, const std::string& text) {
  if (!RestructureDataLossCallback) {
    // Rows would be lost without anyone having agreed: stop with the error.
    if (kind <= dlConstraint) {
      if (std::current_exception()) std::rethrow_exception(std::current_exception());
      RaiseCursorError(LDB_KEYVIOL);
    }
    return true;
  }
  if (work.AskNoMore) {
    if (!work.LastContinue) work.Stopped = true;
    return work.LastContinue;
  }
  std::uint8_t askNoMore = 0;
  std::uint8_t goOn = 1;
  RestructureDataLossCallback(*this, kind, text, askNoMore, goOn);
  work.AskNoMore = askNoMore != 0;
  work.LastContinue = goOn != 0;
  if (!work.LastContinue) work.Stopped = true;
  return work.LastContinue;
}

// ---- entry -----------------------------------------------------------------------------------------

void TDataCursor::RestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup,
                                   bool serverFlag1, bool serverFlag2) {
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  if (lastRecordID < -1) RaiseCursorError(LDB_FLDLIMIT);
  ValidateTableDefinition(definition);
  return access_->RestructureTable(definition, lastRecordID, noBackup, serverFlag1, serverFlag2);
}

void TDataCursor::LocalRestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup,
                                        bool serverFlag1, bool serverFlag2) {
  TRestructureWork work;
  work.Definition = std::move(definition);
  work.LastRecordID = lastRecordID;
  work.NoBackup = noBackup;
  Open();
  TDataSession& session = database_.Session();
  try {
    // Files that could only be opened for reading make the cursor read-only.
    RequireWritable();
    work.WorkDatabase = InMemory ? &session.OpenDatabase(kMemoryDatabaseName, "")
                                 : &session.OpenDatabase("Restructure", session.GetPrivateDir());
  } catch (...) {
    Close();
    throw;
  }
  TFirstFailure failure;
  failure.Run([&] {
    if (work.LastRecordID == -1) work.LastRecordID = table_->GetLastRecordID();
    ChooseTextParams(work);
    const TTableDefinition& def = work.Definition.Table;
    bool copy = def.Encrypted != table_->IsEncrypted() || def.BlobBlockSize != table_->GetBlobBlockSize() ||
                def.LanguageId != table_->GetLocaleId() || def.SortId != table_->GetSortOrderId() ||
                def.Fields.size() != table_->GetFieldCount();
    for (std::size_t i = 0; !copy && i < def.Fields.size(); ++i) {
      TFieldDescriptor old;
      copy = !table_->GetFieldDescriptor(int(i + 1), old) || FieldDescriptorChanged(old, def.Fields[i]);
    }
    if (copy) return RestructureCopyRoad(work);
    const bool internal = table_->GetInternalPrimaryIndex();
    const int oldCount = table_->GetSecondaryIndexCount();
    const TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
    bool indexes = def.SecondaryIndexCount != oldCount || work.TextChanged ||
                   (internal && primary.FieldCount() > 0) || (!internal && primary.FieldCount() == 0) ||
                   (!internal && IndexDescriptorChanged(table_->GetIndexDescriptor(kPrimarySlot), primary, def.Fields));
    for (int slot = 1; !indexes && slot <= oldCount; ++slot)
      indexes = IndexDescriptorChanged(table_->GetIndexDescriptor(slot), def.Indexes[std::size_t(slot)], def.Fields);
    if (!indexes) {
      const TIndexDescriptor oldText = table_->GetIndexDescriptor(kTextIndexSlot);
      indexes = IndexDescriptorChanged(oldText, WithTextFields(oldText, def.Indexes[kTextIndexSlot]), def.Fields);
    }
    if (indexes) return RestructureIndexRoad(work);
    RestructureDescriptorRoad(work);
  });
  failure.Run([&] { session.CloseDatabase(work.WorkDatabase); });
  failure.Run([&] { Close(); });
  failure.Rethrow();
}

// ---- descriptor road -------------------------------------------------------------------------------

// The heads of the files hold everything this road writes: snapshots of
// them put a failed write back.
void TDataCursor::RestructureDescriptorRoad(TRestructureWork& work) {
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

std::array<std::vector<std::uint8_t>, 2> TDataCursor::SnapshotHeads() {
  std::array<std::vector<std::uint8_t>, 2> heads;
  TFileHandler* files[] = {&table_->DataFile(), &table_->IndexFile()};
  const std::int64_t sizes[] = {table_->DataFile().FirstRecordOffset(), kIndexPageSize};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const std::int64_t size = std::min(sizes[i], files[i]->GetSize());
    heads[i].resize(std::size_t(std::max<std::int64_t>(size, 0)));
    if (size > 0) files[i]->ReadAt(heads[i].data(), size, 0);
  }
  return heads;
}

void TDataCursor::RestoreHeads(const std::array<std::vector<std::uint8_t>, 2>& heads) {
  table_->DiscardBuffers(true, false);
  TFileHandler* files[] = {&table_->DataFile(), &table_->IndexFile()};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (heads[i].empty()) continue;
    files[i]->Seek(0, 0);
    files[i]->Write(heads[i].data(), std::int64_t(heads[i].size()));
  }
  table_->DiscardBuffers(true, true);
  table_->DataFile().ReadFieldDescriptors();
}

void TDataCursor::WriteNewDescriptors(TRestructureWork& work) {
  const TTableDefinition& def = work.Definition.Table;
  for (std::size_t i = 0; i < def.Fields.size(); ++i) {
    TFieldDescriptor f = def.Fields[i];
    f.SetNumber(std::uint16_t(i + 1));
    UpdateTableFieldDescriptor(int(i + 1), f);
  }
  for (int slot = table_->GetInternalPrimaryIndex() ? 1 : 0; slot <= def.SecondaryIndexCount; ++slot) {
    const TIndexDescriptor& d = def.Indexes[std::size_t(slot)];
    std::array<std::uint16_t, kMaxIndexFields> numbers{};
    for (int i = 0; i < kMaxIndexFields; ++i) numbers[std::size_t(i)] = d.FieldNumber(i);
    UpdateIndexDescriptor(slot, d.Name(), numbers);
  }
  SetTableInfo(def.Password, def.Description, def.UserMinorVersion, def.UserMajorVersion, work.LastRecordID);
  table_->MarkHeadersModified(true, true, true);
  table_->FlushBuffers(false, true, true, true, false);
}

void TDataCursor::ChooseTextParams(TRestructureWork& work) {
  LoadTextIndexParams();
  const TCreateDefinition& d = work.Definition;
  work.StopWords = TLanguageStringList(d.Table.LanguageId, d.Table.SortId);
  if (d.StopWords) {
    for (const std::string& word : *d.StopWords) work.StopWords.Add(word);
  } else {
    for (int i = 0; i < StopWords.Count(); ++i) work.StopWords.Add(StopWords[i]);
  }
  work.SpaceChars = IsEmptyCharSet(d.SpaceChars) ? SpaceChars : d.SpaceChars;
  work.IncludeChars = IsEmptyCharSet(d.IncludeChars) ? IncludeChars : d.IncludeChars;
  work.TextChanged = !SameWordLists(LocaleID, SortID, &StopWords, &work.StopWords) ||
                     work.SpaceChars != SpaceChars || work.IncludeChars != IncludeChars;
}

// Parameters installed for a rebuild that did not hold must not be written
// into the restored index file at Close.
void TDataCursor::ForgetTextParams() {
  TextParamsModified = false;
  TextParamsLoaded = false;
}

// ---- index road ----------------------------------------------------------------------------------

void TDataCursor::RestructureIndexRoad(TRestructureWork& work) {
  const TTableDefinition& def = work.Definition.Table;
  RestructureStep(20);
  // An earlier index backup steps aside: it comes back when this road does
  // not finish, and when no new backup is kept.
  const std::string backup = table_->IndexFile().FileName.substr(0, table_->IndexFile().FileName.size() - 4) + ".IBK";
  std::string earlier;
  if (!InMemory && DiskFileExists(backup)) {
    const std::string claim = database_.MakeTempTableName(false);
    earlier = claim.substr(0, claim.size() - 4) + ".IBK";
    database_.DeleteTempTableClaim(claim, false);
    earlier = database_.Path() + earlier;
    if (!RenameDiskFile(backup, earlier)) RaiseEngineError(LDB_FILENOACCESS, {}, {}, GetDatabaseLocation(), TableName, backup);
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
    const int oldCount = table_->GetSecondaryIndexCount();
    const int newCount = def.SecondaryIndexCount;
    for (int slot = oldCount; slot > newCount; --slot) DeleteIndexSlot(slot, true);
    for (int slot = newCount; slot > oldCount; --slot) {
      SetIndexDescriptor(slot, def.Indexes[std::size_t(slot)]);
      marked.push_back(slot);
    }
    const bool internal = table_->GetInternalPrimaryIndex();
    const TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
    if (internal != (primary.FieldCount() == 0) ||
        (!internal && IndexDescriptorChanged(table_->GetIndexDescriptor(kPrimarySlot), primary, def.Fields))) {
      if (!internal) DeleteIndexSlot(kPrimarySlot, false);
      table_->SetInternalPrimaryIndex(primary.FieldCount() == 0);
      if (primary.FieldCount() > 0) {
        SetIndexDescriptor(kPrimarySlot, primary);
        marked.push_back(kPrimarySlot);
      }
    }
    for (int slot = 1; slot <= std::min(oldCount, newCount); ++slot) {
      const TIndexDescriptor& d = def.Indexes[std::size_t(slot)];
      if (!IndexDescriptorChanged(table_->GetIndexDescriptor(slot), d, def.Fields)) continue;
      DeleteIndexSlot(slot, false);
      SetIndexDescriptor(slot, d);
      marked.push_back(slot);
    }
    const TIndexDescriptor oldText = table_->GetIndexDescriptor(kTextIndexSlot);
    const TIndexDescriptor newText = WithTextFields(oldText, def.Indexes[kTextIndexSlot]);
    if (work.TextChanged || IndexDescriptorChanged(oldText, newText, def.Fields)) {
      textMarked = true;
      const std::int32_t root = table_->IndexFile().RootPageNumber(kTextIndexSlot);
      if (root != 0) {
        SetIndexSlot(kTextIndexSlot);
        FreeIndexPages(root, 1);
        table_->SetIndexRootPage(kTextIndexSlot, 0);
      }
      table_->SetIndexDescriptor(kTextIndexSlot, newText);
      SetTextIndexParams(&work.StopWords, work.SpaceChars, work.IncludeChars);
    }
    table_->SetSecondaryIndexCount(newCount);
    SetIndexSlot(kPrimarySlot);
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
    for (const auto& [n, slot] : violators) DropViolatingRecord(n, marked);
    WriteNewDescriptors(work);
    RestructureStep(23);
  } catch (...) {
    // The copy taken first puts the index file back as it was.
    try {
      SetIndexSlot(kPrimarySlot);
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

std::vector<std::string> TDataCursor::CopyDataFiles() {
  std::vector<std::string> copies;
  for (TFileHandler* file : {static_cast<TFileHandler*>(&table_->DataFile()),
                             static_cast<TFileHandler*>(&table_->BlobFile())}) {
    copies.emplace_back();
    if (!file->Opened) continue;
    copies.back() = MakeUniqueFileName(database_.Path(), ".TMP", InMemory);
    file->CopyTo(copies.back(), false);
  }
  return copies;
}

// Copies back (restore) or only removes the copies of CopyDataFiles.
void TDataCursor::ReturnDataFiles(const std::vector<std::string>& copies, bool restore) {
  if (copies.empty()) return;
  if (restore) table_->DiscardBuffers(true, false);
  TFileHandler* files[] = {&table_->DataFile(), &table_->BlobFile()};
  for (std::size_t i = 0; i < copies.size() && i < std::size(files); ++i) {
    if (copies[i].empty()) continue;
    if (restore) files[i]->CopyFrom(copies[i], false);
    FileList().DeleteFile(copies[i], InMemory);
  }
  if (restore) table_->DiscardBuffers(true, true);
}

// Gathers the marked indexes' keys, then sorts and builds each tree; the
// full-text keys follow record by record. False, with nothing written, when
// a record cannot be read or keyed, when a unique index would get a key
// twice, or when the keys would not fit the memory allowed: the record by
// record pass then asks about each case in record order.
bool TDataCursor::RebuildMarkedSorted(TRestructureWork& work, const std::vector<int>& marked, bool textMarked,
                                      std::vector<std::pair<std::int32_t, int>>& violators, bool& completed) {
  const std::int32_t physical = PhysicalRecordCount();
  std::vector<TGatheredKeys> lists;
  if (marked.empty() || !PrepareGatheredKeys(marked, physical, lists)) return false;
  const int step = std::max(1, GetProgressPercentStep());
  std::vector<std::uint8_t> image(RecordSize);
  std::vector<TKeyBuffer> keys(marked.size());
  std::vector<std::int32_t> live;
  for (std::int32_t n = 1; n <= physical; ++n) {
    try {
      bool deleted = false;
      if (!TryReadPhysicalRecord(n, true, image.data(), deleted)) return false;
      if (deleted) continue;
      for (std::size_t k = 0; k < marked.size(); ++k) {
        SetIndexSlot(marked[k]);
        if (!BuildKey(image.data(), keys[k].data())) return false;
      }
    } catch (const std::exception&) {
      return false;
    }
    for (std::size_t k = 0; k < marked.size(); ++k) lists[k].Add(keys[k].data(), n);
    if (textMarked) live.push_back(n);
    const int percent = int(std::int64_t(n) * 100 / physical);
    if (RestructureProgressCallback && percent - work.Reported >= step) {
      work.Reported = percent;
      RestructureProgressCallback(*this, percent);
    }
  }
  std::vector<std::vector<const std::uint8_t*>> sorted;
  for (const TGatheredKeys& list : lists) {
    sorted.push_back(SortGatheredKeys(list));
    if (IndexUnique && HasRepeatedKey(sorted.back())) return false;
  }
  for (std::size_t k = 0; k < lists.size(); ++k) BuildGatheredIndex(lists[k], sorted[k]);
  completed = true;
  for (std::int32_t n : live) {
    try {
      ReadPhysicalRecord(n, true, image.data());
      RebuildRecordTextKeys(image.data());
    } catch (const ELDBEngineError& e) {
      const bool violation = e.ErrorCode == LDB_KEYVIOL;
      if (!AskDataLoss(work, violation ? dlKeyViolation : dlOtherError, violation ? e.ErrorIndex : std::string())) {
        completed = false;
        break;
      }
      if (violation) violators.emplace_back(n, marked.back());
    }
  }
  if (RestructureProgressCallback && work.Reported < 100) RestructureProgressCallback(*this, 100);
  work.Reported = 100;
  return true;
}

bool TDataCursor::RebuildMarkedIndexes(TRestructureWork& work, const std::vector<int>& marked, bool textMarked,
                                       std::vector<std::pair<std::int32_t, int>>& violators) {
  bool completed = false;
  if (RebuildMarkedSorted(work, marked, textMarked, violators, completed)) return completed;
  const std::int32_t physical = PhysicalRecordCount();
  const int step = std::max(1, GetProgressPercentStep());
  std::vector<std::uint8_t> image(RecordSize);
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
        SetIndexSlot(marked[k]);
        if (!BuildKey(image.data(), keys[k].data())) RaiseCursorError(LDB_INVALIDKEY);
        if (IndexUnique && DuplicateKey(keys[k].data())) RaiseKeyViolation();
      }
      for (std::size_t k = 0; k < marked.size(); ++k) {
        SetIndexSlot(marked[k]);
        if (IndexUnique) {
          // Later records are tested against this key: it goes in now.
          InsertKey(keys[k].data(), n);
        } else {
          pending[k].Keys.push_back(keys[k]);
          pending[k].Links.push_back(n);
          if (pending[k].Keys.size() >= kPendingKeyLimit) InsertPending(*this, pending[k]);
        }
      }
      if (textMarked) RebuildRecordTextKeys(image.data());
    } catch (const ELDBEngineError& e) {
      const bool violation = e.ErrorCode == LDB_KEYVIOL;
      if (!AskDataLoss(work, violation ? dlKeyViolation : dlOtherError, violation ? e.ErrorIndex : std::string()))
        return false;
      if (violation) violators.emplace_back(n, reporting);
    }
    const int percent = int(std::int64_t(n) * 100 / physical);
    if (RestructureProgressCallback && percent - work.Reported >= step) {
      work.Reported = percent;
      RestructureProgressCallback(*this, percent);
    }
  }
  for (TPendingKeys& keys : pending) InsertPending(*this, keys);
  if (RestructureProgressCallback && work.Reported < 100) RestructureProgressCallback(*this, 100);
  work.Reported = 100;
  return true;
}

// A record whose keys went into no rebuilt index: out of every other index,
// its BLOBs and words gone, onto the free list.
void TDataCursor::DropViolatingRecord(std::int32_t n, const std::vector<int>& marked) {
  TRecord* record = nullptr;
  if (!table_->GetRecord(this, n, false, false, true, record) || !record) RaiseCursorError(LDB_READERR);
  std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + RecordSize);
  table_->ReleaseRecord(record);
  for (int slot = table_->GetInternalPrimaryIndex() ? 1 : 0; slot <= table_->GetSecondaryIndexCount(); ++slot) {
    if (std::find(marked.begin(), marked.end(), slot) != marked.end()) continue;
    SetIndexSlot(slot);
    TKeyBuffer key{};
    if (!BuildKey(image.data(), key.data())) RaiseCursorError(LDB_INVALIDKEY);
    RemoveKey(key.data());
  }
  SetIndexSlot(kDeletedIndexSlot);
  TKeyBuffer live{};
  BuildRecordIDKey(image.data(), live.data(), image.data());
  TKeyBuffer gone = live;
  gone[0] = 1;
  if (KeyExists(live.data())) ReplaceKey(live.data(), gone.data(), n);
  SetIndexSlot(kPrimarySlot);
  if (table_->GetBlobFieldCount() > 0) {
    EmptyRecordBlobs(image.data());
    SaveModifiedBlobs();
    FreeAllBlobs(true);
  }
  DeleteRecordTextKeys(image.data());
  if (!table_->GetRecord(this, n, false, false, true, record) || !record) RaiseCursorError(LDB_READERR);
  table_->FreeRecord(*record);
  record->SetDirty();
  table_->ReleaseRecord(record);
  table_->DecRecordCount();
}

// ---- copy road -------------------------------------------------------------------------------------

void TDataCursor::RestructureCopyRoad(TRestructureWork& work) {
  const TTableDefinition& def = work.Definition.Table;
  // A dropped field is one question for the whole table, asked before any
  // file is made.
  for (const TFieldDescriptor& old : Fields)
    if (!FieldByNumber(def.Fields, old.Number()) && !AskDataLoss(work, dlFieldDropped, old.Name())) return;

  TDataSession& session = database_.Session();
  TDataDirectory& workDatabase = *work.WorkDatabase;
  auto target = std::make_unique<TDataCursor>(workDatabase, true);
  const std::string claimed = workDatabase.MakeTempTableName(InMemory);
  target->SetTableName(claimed, true);
  target->Exclusive = true;
  target->InMemory = InMemory;
  work.TempName = target->TableName;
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
    target->CreateTable(next);
    created = true;
    target->RestructureMode = true;
    target->Open();
    // Records keep their IDs, whether or not the table has an
    // auto-increment field.
    target->AutoIncSuppressed = true;
    // The new table's trees are built in one sorted pass after the copy.
    target->IndexBuildMemory = IndexBuildMemory;
    target->DeferAppendedKeys(PhysicalRecordCount());
    CopyRecordsInto(work, *target);
    if (!work.Stopped) {
      target->BuildDeferredKeys();
      RestructureStep(11);
      target->RenumberDefinitions();
      if (target->GetLastRecordID() < work.LastRecordID) target->SetLastRecordID(work.LastRecordID);
      target->table_->MarkHeadersModified(true, true, true);
    }
    target->RestructureMode = false;
    target->AutoIncSuppressed = false;
    target->Close(false);
    Close();
    if (work.Stopped) {
      const std::int32_t result = workDatabase.DeleteTable(work.TempName, InMemory);
      if (result < 0) RaiseCursorError(TErrorCode(-result));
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
        workDatabase.DeleteTable(work.TempName, InMemory);
      else
        workDatabase.DeleteTempTableClaim(claimed, InMemory);
    } catch (...) {
    }
    if (addedPassword) session.RemovePassword(def.Password);
    throw;
  }
  if (addedPassword) session.RemovePassword(def.Password);
}

void TDataCursor::CopyRecordsInto(TRestructureWork& work, TDataCursor& target) {
  const std::int32_t physical = PhysicalRecordCount();
  const int step = std::max(1, GetProgressPercentStep());
  std::vector<std::uint8_t> image(RecordSize);
  for (std::int32_t n = 1; n <= physical; ++n) {
    const bool deleted = ReadPhysicalRecord(n, true, image.data());
    if (deleted) continue;
    bool goOn = true;
    try {
      goOn = CopyOneRecord(work, target, image.data());
    } catch (...) {
      FreeAllBlobs(true);
      target.FreeAllBlobs(true);
      throw;
    }
    FreeAllBlobs(true);
    target.FreeAllBlobs(true);
    if (!goOn) return;
    const int percent = int(std::int64_t(n) * 100 / physical);
    if (RestructureProgressCallback && percent - work.Reported >= step) {
      work.Reported = percent;
      RestructureProgressCallback(*this, percent);
    }
  }
  if (RestructureProgressCallback && work.Reported < 100) RestructureProgressCallback(*this, 100);
  work.Reported = 100;
}

bool TDataCursor::CopyOneRecord(TRestructureWork& work, TDataCursor& target, const std::uint8_t* oldImage) {
  std::vector<std::uint8_t> image(target.RecordSize);
  target.InitRecordDefaults(image.data());
  bool idFromField = false;
  for (int p = 1; p <= FieldCount; ++p) {
    const TFieldDescriptor& old = Fields[std::size_t(p - 1)];
    const TFieldDescriptor* next = FieldByNumber(target.Fields, old.Number());
    if (!next) continue;
    bool isNull = true;
    std::uint8_t value[kConvertBufferSize] = {};
    GetField(p, oldImage, isNull, old.IsBlob() ? nullptr : value);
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
    std::uint8_t original[kConvertBufferSize];
    std::memcpy(original, value, sizeof original);
    const bool converted = ConvertFieldValue(old.Type(), StoredBytes(old), old.StoredDecimals(), next->Type(),
                                             StoredBytes(*next), next->StoredDecimals(), value) &&
                           ConvertsBack(old, *next, original, value);
    if (!converted && !AskDataLoss(work, dlConversion, old.Name())) return false;
    target.SetField(next->Number(), image.data(), false, false, value);
    if (next->IsAutoInc()) idFromField = true;
  }
  if (!idFromField) SetRecordIDOf(GetRecordIDOf(oldImage), image.data());
  try {
    target.AppendRecord(image.data(), false);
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
void TDataCursor::CopyBlobValue(TDataCursor& target, int oldField, const std::uint8_t* oldImage, int newField,
                                std::uint8_t* image) {
  std::vector<std::uint8_t> scratch(oldImage, oldImage + RecordSize);
  std::int64_t size = 0;
  CheckResult(OpenBlob(oldField, scratch.data(), size, true, false));
  std::vector<std::uint8_t> data(std::size_t(std::max<std::int64_t>(size, 0)));
  std::int64_t count = 0;
  if (size > 0) CheckResult(GetBlob(oldField, scratch.data(), false, count, 0, data.data(), size));
  std::int64_t newSize = 0;
  target.CheckResult(target.OpenBlob(newField, image, newSize, true, false));
  if (count > 0) target.CheckResult(target.PutBlob(newField, image, false, 0, data.data(), count));
}

// ---- the swap ------------------------------------------------------------------------------------

// The new table comes into the database folder under a temporary name, the
// old one goes to its backup names (or a second temporary name when no
// backup is kept), and the new one takes the old name. Each move undoes the
// moves before it when it fails, so the old table stays readable.
void TDataCursor::SwapRestructuredTable(TRestructureWork& work) {
  TDataDirectory& workDatabase = *work.WorkDatabase;
  if (InMemory) {
    RestructureStep(12);
    const std::int32_t deleted = database_.DeleteTable(TableName, true);
    if (deleted < 0) RaiseCursorError(TErrorCode(-deleted));
    const std::int32_t renamed = workDatabase.RenameTable(work.TempName, database_.Path() + TableName, false, true);
    if (renamed < 0) RaiseCursorError(TErrorCode(-renamed));
    return;
  }
  const std::string folder = database_.Path();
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
    if (!RenameDiskFile(a, b)) RaiseEngineError(LDB_FILENOACCESS, {}, {}, GetDatabaseLocation(), TableName, b);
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
      const std::string claim = database_.MakeTempTableName(false);
      staged = claim.substr(0, claim.size() - 4);
      database_.DeleteTempTableClaim(claim, false);
      for (const TFileTriple& f : kTableFiles)
        if (DiskFileExists(from + f.Live)) move(from + f.Live, folder + staged + f.Live);
    }
    RestructureStep(13);
    std::vector<TMove> old;
    if (work.NoBackup) {
      const std::string claim = database_.MakeTempTableName(false);
      parked = claim.substr(0, claim.size() - 4);
      database_.DeleteTempTableClaim(claim, false);
      for (const TFileTriple& f : kTableFiles) old.push_back({folder + TableName + f.Live, folder + parked + f.Live});
    } else {
      // Earlier backups step aside first; they go only once the swap holds.
      const std::string claim = database_.MakeTempTableName(false);
      parked = claim.substr(0, claim.size() - 4);
      database_.DeleteTempTableClaim(claim, false);
      for (const TFileTriple& f : kTableFiles) {
        const std::string backup = folder + TableName + f.Backup;
        if (DiskFileExists(backup)) move(backup, folder + parked + f.Live);
        old.push_back({folder + TableName + f.Live, backup});
      }
    }
    for (const TMove& m : old)
      if (DiskFileExists(m.From)) move(m.From, m.To);
    RestructureStep(14);
    for (const TFileTriple& f : kTableFiles)
      if (DiskFileExists(folder + staged + f.Live)) move(folder + staged + f.Live, folder + TableName + f.Live);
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
