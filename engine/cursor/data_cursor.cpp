// Life, options, open and close, change detection, record access, callbacks
// and fields of the cursor.
#include "engine/cursor/data_cursor.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

std::string FileNamePart(const std::string& name) {
  const std::size_t cut = name.find_last_of("\\:/");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool EndsWithDat(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = char(std::toupper(static_cast<unsigned char>(c)));
  return tail == ".DAT";
}

// A name that walks out of the folder: an absolute path, a drive, or a ".."
// part.
bool LeavesFolder(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

TDataCursor::TDataCursor(TDataDirectory& database, bool /*noRemoteCreate*/)
    : database_(database), currentPage_(std::make_unique<TPage>()) {
  FilterBitmap = AcquireRecordsBitmap();
  FilterWorkBitmap1 = AcquireRecordsBitmap();
  FilterWorkBitmap2 = AcquireRecordsBitmap();
  database_.AddUse();
}

TDataCursor::~TDataCursor() {
  try {
    Close(true);
  } catch (...) {
    // A destructor cannot report; the table has been released either way.
  }
  ReleaseRecordsBitmap(FilterBitmap);
  ReleaseRecordsBitmap(FilterWorkBitmap1);
  ReleaseRecordsBitmap(FilterWorkBitmap2);
  database_.ReleaseUse();
}

// ---- options ----------------------------------------------------------------------------

void TDataCursor::RequireClosed() const {
  if (Active) RaiseCursorError(LDB_TABLEOPEN);
}

void TDataCursor::RequireOpen() const {
  if (!Active) RaiseCursorError(LDB_NOTINITIALIZED);
}

void TDataCursor::RaiseCursorError(TErrorCode code) const {
  RaiseTableError(code, GetDatabaseLocation(), TableName);
}

void TDataCursor::SetExclusive(bool value) {
  RequireClosed();
  Exclusive = value;
}
void TDataCursor::SetShareExclusive(bool value) {
  RequireClosed();
  ShareExclusive = value;
}
void TDataCursor::SetReadOnly(bool value) {
  RequireClosed();
  ReadOnly = value;
}
void TDataCursor::SetInMemory(bool value) {
  RequireClosed();
  InMemory = value;
}
void TDataCursor::SetQuerySource(bool value) {
  RequireClosed();
  QuerySource = value;
}
void TDataCursor::SetTemporary(bool value) {
  RequireClosed();
  Temporary = value;
}

void TDataCursor::SetTableName(const std::string& name, bool allowPath) {
  RequireClosed();
  if (!allowPath && LeavesFolder(name)) RaiseTableError(LDB_FILENOACCESS, GetDatabaseLocation(), name);
  std::string part = FileNamePart(name);
  if (EndsWithDat(part)) part.resize(part.size() - 4);
  if (part.size() > 255) part.resize(255);
  TableName = part;
}

void TDataCursor::SuppressAutoInc(bool value) {
  if (HasAutoInc && value != AutoIncSuppressed) AutoIncSuppressed = value;
}

// ---- information ----------------------------------------------------------------------------

bool TDataCursor::IsPhysicalOrder() const {
  if (IndexSlot_ == kPhysicalOrderSlot) return true;
  return IndexSlot_ == kPrimarySlot && table_ && table_->GetInternalPrimaryIndex();
}

std::string TDataCursor::GetDatabaseLocation() const { return database_.GetLocation(); }

int TDataCursor::GetProgressPercentStep() const {
  const int steps = database_.Session().ProgressSteps();
  return steps == 0 ? 100 : 100 / steps;
}

// ---- open and close -----------------------------------------------------------------------

void TDataCursor::OpenTableLocally() {
  TDataTable* table = nullptr;
  const std::int32_t result = database_.OpenTable(TableName, Exclusive, ShareExclusive, InMemory, Temporary,
                                                  Internal, QuerySource, table);
  if (result < 0) RaiseCursorError(TErrorCode(-result));
  table_ = table;
}

void TDataCursor::CheckPassword() {
  if (!table_->IsEncrypted()) return;
  for (;;) {
    if (database_.Session().HasPassword(table_->GetPassword())) return;
    if (!PasswordCallback || !PasswordCallback(*this)) RaiseCursorError(LDB_NOTSUFFTABLERIGHTS);
  }
}

void TDataCursor::Open(bool /*serverAlreadyOpen*/) {
  if (Active) return;
  Fields.clear();
  OpenTableLocally();
  Active = true;
  try {
    if (table_->ReadOnly()) ReadOnly = true;
    ReadOnlyFiles = table_->ReadOnlyFiles();
    if (ReadOnlyFiles) ReadOnly = true;
    if (!VerifyMode && !RestructureMode && table_->OpenCount() == 1 &&
        (!table_->InTransaction() || !table_->WrittenFlag())) {
      const bool locked = table_->ReadLock();
      try {
        table_->CheckHeaders();
      } catch (...) {
        if (locked || table_->HasReadLock()) table_->ReadUnlock();
        throw;
      }
      table_->ReadUnlock();
    }
    CheckPassword();
    LocaleID = table_->GetLocaleId();
    SortID = table_->GetSortOrderId();
    GetLanguageCharMap(LocaleID, SortID, CollationMap.data());
    FieldCount = table_->GetFieldCount();
    RecordSize = table_->GetRecordSize();
    SaveChangeCounters();
    ReadFieldInfo();
    currentImage_.assign(RecordSize, 0);
    currentPage_->Clear();
    CurrentEntry = 1;
    RecordNo = 1;
    RangeFirst = 1;
    RangeLast = table_->GetRecordCount();
    RangeActive = false;
    RangeStartKey.fill(0);
    RangeEndKey.fill(0xFF);
    UseBitmap = false;
    FilteredCount = 0;
    Bof = Eof = false;
    if (VerifyMode) return;
    SetIndexBySlot(QuerySource ? kPhysicalOrderSlot : kPrimarySlot);
    SetToBegin();
  } catch (...) {
    try {
      Close(true);
    } catch (...) {
    }
    throw;
  }
}

void TDataCursor::ReadFieldInfo() {
  HasChecks = HasDefaults = HasComputedFields = HasAutoInc = false;
  Fields.resize(FieldCount);
  for (int i = 1; i <= FieldCount; ++i) {
    TFieldDescriptor& d = Fields[std::size_t(i - 1)];
    if (!table_->GetFieldDescriptor(i, d)) RaiseCursorError(LDB_FILECORRUPT);
    if (d.IsAutoInc()) HasAutoInc = true;
    if (d.Required() || !d.Minimum().empty() || !d.Maximum().empty()) HasChecks = true;
    if (!d.Default().empty()) HasDefaults = true;
    if (!Internal) {
      std::string origin = TableName + "." + d.Name();
      if (origin.size() > 100) origin.resize(100);
      d.SetOrigin(origin);
    }
  }
}

void TDataCursor::FreeFieldInfo() {
  Fields.clear();
  FieldCount = RecordSize = 0;
  HasChecks = HasDefaults = HasComputedFields = HasAutoInc = false;
  IndexFieldCount = 0;
}

void TDataCursor::Close(bool discardTemporary) {
  if (!Active) return;
  UseBitmap = false;
  FilterBitmap->SetSize(0);
  FilterWorkBitmap1->SetSize(0);
  FilterWorkBitmap2->SetSize(0);
  RangeActive = false;
  currentPage_->Clear();
  CurrentEntry = RecordNo = RangeFirst = RangeLast = FilteredCount = 0;
  Bof = Eof = false;
  EndOperation();
  std::int32_t result = 0;
  if (table_) {
    TDataTable* table = table_;
    table_ = nullptr;
    result = database_.CloseTable(table, discardTemporary, QuerySource, Internal);
  }
  LocaleID = SortID = 0;
  FreeFieldInfo();
  IndexSlot_ = kPhysicalOrderSlot;
  PasswordCallback = nullptr;
  VerifyProgressCallback = nullptr;
  VerifyLogCallback = nullptr;
  Active = false;
  if (result < 0) RaiseCursorError(TErrorCode(-result));
}

std::unique_ptr<TDataCursor> TDataCursor::Clone() {
  RequireOpen();
  TOperationScope scope(*this);
  auto copy = std::make_unique<TDataCursor>(database_, true);
  copy->TableName = TableName;
  copy->Exclusive = Exclusive;
  copy->ShareExclusive = Exclusive;
  copy->ReadOnly = ReadOnly;
  copy->InMemory = InMemory;
  copy->Internal = Internal;
  copy->QuerySource = QuerySource;
  copy->Open();
  copy->Fields = Fields;
  copy->SetIndexBySlot(IndexSlot_);
  if (RangeActive) {
    copy->SetRangeStartKey(RangeStartKey.data());
    copy->SetRangeEndKey(RangeEndKey.data());
    copy->ActivateRange();
    copy->ComputeRangeBounds();
  }
  copy->SetToCursor(*this);
  return copy;
}

void TDataCursor::SetToCursor(TDataCursor& other) {
  TCursorBookmark mark = other.GetBookmark();
  if (mark.IndexSlot != IndexSlot_) {
    // A bookmark of another order: go by the record itself.
    mark.IndexSlot = IndexSlot_;
    if (!IsPhysicalOrder() && mark.PhysicalRecord > 0 && !(mark.Bof && mark.Eof)) {
      TRecord* record = nullptr;
      if (GetRecord(mark.PhysicalRecord, record, false, true) && record) {
        BuildKey(record->GetBuffer(), mark.Key.data());
        ReleaseRecord(record);
      }
    }
  }
  SetToBookmark(mark);
}

void TDataCursor::Refresh() {
  RequireOpen();
  const TCursorBookmark mark = GetBookmark();
  {
    TOperationScope scope(*this);
    SaveChangeCounters();
    if (IsPhysicalOrder()) RebuildFilterBitmap();
    ComputeRangeBounds();
    SetToBookmark(mark);
  }
}

// ---- change detection -------------------------------------------------------------------

void TDataCursor::SaveChangeCounters() {
  if (!table_) return;
  DataChangeCount = table_->GetDataChangeCount();
  IndexChangeCount = table_->GetIndexChangeCount();
  BlobChangeCount = table_->GetBlobChangeCount();
}

bool TDataCursor::ChangedByOthers() const {
  if (!table_) return false;
  if ((Exclusive && !ShareExclusive) || ReadOnlyFiles) return false;
  return DataChangeCount != table_->GetDataChangeCount() || IndexChangeCount != table_->GetIndexChangeCount() ||
         BlobChangeCount != table_->GetBlobChangeCount();
}

bool TDataCursor::ResyncIfChanged() {
  if (!ChangedByOthers()) return false;
  const TCursorBookmark mark = GetBookmark();
  SaveChangeCounters();
  if (IsPhysicalOrder()) RebuildFilterBitmap();
  ComputeRangeBounds();
  SetToBookmark(mark);
  return true;
}

bool TDataCursor::SyncUnderLock() {
  if (!table_ || operationLock_) return false;
  if ((Exclusive && !ShareExclusive) || ReadOnlyFiles) return false;
  if (!table_->HasReadLock() && !table_->TableLocked() && !table_->HasWriteLock() &&
      !table_->HasTransactionLock() && !table_->HasHeldReadLock()) {
    table_->ReadLock();
    operationLock_ = table_->HasReadLock();
  } else {
    table_->RefreshIfChanged();
  }
  return ResyncIfChanged();
}

void TDataCursor::BeginOperation() {
  if (!table_) return;
  if (database_.Session().StrictChangeDetection())
    SyncUnderLock();
  else
    ResyncIfChanged();
}

void TDataCursor::EndOperation() {
  if (!operationLock_) return;
  operationLock_ = false;
  if (table_) table_->ReadUnlock();
}

bool TDataCursor::SyncWithTable() {
  // The files call this on a cache miss: another process may have written.
  if (!table_ || (Exclusive && !ShareExclusive) || ReadOnlyFiles) return false;
  if (!table_->RefreshIfChanged()) return false;
  return true;
}

// ---- record access ----------------------------------------------------------------------

std::int32_t TDataCursor::GetLastRecordID() { return table_ ? table_->GetLastRecordID() : 0; }
std::int32_t TDataCursor::NextRecordID() { return table_->NextRecordID(); }
void TDataCursor::SetLastRecordID(std::int32_t n) { table_->SetLastRecordID(n); }
std::int32_t TDataCursor::NextChangeStamp() { return table_->NextChangeStamp(); }
std::int32_t TDataCursor::GetFreeRecordNumber() { return table_->GetFreeRecordNumber(); }

bool TDataCursor::GetRecord(std::int32_t n, TRecord*& record, bool readAhead, bool forward) {
  return table_->GetRecord(this, n, readAhead, true, forward, record);
}

void TDataCursor::ReleaseRecord(TRecord*& record) { table_->ReleaseRecord(record); }

std::int32_t TDataCursor::GetRecordIDOf(const std::uint8_t* image) { return LoadLE32(image + 5); }
void TDataCursor::SetRecordIDOf(std::int32_t value, std::uint8_t* image) { StoreLE32(image + 5, value); }
std::int32_t TDataCursor::GetRecordLinkOf(const std::uint8_t* image) { return LoadLE32(image + 1); }

void TDataCursor::LoadCurrentRecord(int direction) {
  const std::int32_t n = PhysicalRecordNumber();
  currentImage_.assign(RecordSize, 0);
  if (n <= 0 || !table_) return;
  for (int attempt = 0; attempt < 2; ++attempt) {
    TRecord* record = nullptr;
    if (GetRecord(n, record, true, direction != 2)) {
      if (record) {
        const std::size_t size = std::min<std::size_t>(record->Size(), RecordSize);
        std::memcpy(currentImage_.data(), record->GetBuffer(), size);
        ReleaseRecord(record);
      }
      return;
    }
  }
}

// ---- callbacks ----------------------------------------------------------------------------

void TDataCursor::DoVerifyProgress(const std::string& text, int percent) {
  if (VerifyProgressCallback) VerifyProgressCallback(*this, text, percent);
}
void TDataCursor::DoVerifyLog(const std::string& text) {
  if (VerifyLogCallback) VerifyLogCallback(*this, text);
}
void TDataCursor::DoUpgradeProgress(const std::string& text, int percent) {
  if (UpgradeProgressCallback) UpgradeProgressCallback(*this, text, percent);
}
void TDataCursor::DoUpgradeLog(const std::string& text) {
  if (UpgradeLogCallback) UpgradeLogCallback(*this, text);
}

// ---- fields -------------------------------------------------------------------------------

const TFieldDescriptor* TDataCursor::FieldDescriptor(int fieldNumber) const {
  if (fieldNumber < 1 || fieldNumber > int(Fields.size())) return nullptr;
  return &Fields[std::size_t(fieldNumber - 1)];
}

int TDataCursor::FieldNumberByName(const std::string& name) const {
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    const std::string n = Fields[i].Name();
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        }))
      return int(i + 1);
  }
  return 0;
}

bool TDataCursor::GetField(int fieldNumber, const std::uint8_t* record, std::uint8_t* value, bool& isBlank) const {
  isBlank = true;
  const TFieldDescriptor* d = FieldDescriptor(fieldNumber);
  if (!d) RaiseCursorError(LDB_INVALIDFIELDNAME);
  const std::size_t size = d->StoredSize();
  if (d->IsAutoInc()) {
    if (std::size_t(9) > RecordSize) return false;
    std::memcpy(value, record + 5, 4);
    isBlank = false;
    return true;
  }
  const std::size_t at = d->Offset();
  if (at + 1 + size > RecordSize) RaiseCursorError(LDB_FILECORRUPT);
  if (record[at] == 0) return false;
  std::memcpy(value, record + at + 1, size);
  isBlank = false;
  return true;
}

void TDataCursor::SetField(int fieldNumber, std::uint8_t* record, const std::uint8_t* value) const {
  const TFieldDescriptor* d = FieldDescriptor(fieldNumber);
  if (!d) RaiseCursorError(LDB_INVALIDFIELDNAME);
  const std::size_t size = d->StoredSize();
  if (d->IsAutoInc()) {
    if (value) std::memcpy(record + 5, value, 4);
    return;
  }
  const std::size_t at = d->Offset();
  if (at + 1 + size > RecordSize) RaiseCursorError(LDB_FILECORRUPT);
  if (!value) {
    std::memset(record + at, 0, size + 1);
    return;
  }
  record[at] = 1;
  std::memcpy(record + at + 1, value, size);
}

// ---- index selection -------------------------------------------------------------------

void TDataCursor::SetIndexFields(const TIndexDescriptor& d) {
  IndexName = d.Name();
  KeySize = d.KeySize();
  IndexFieldCount = std::min<std::uint8_t>(d.FieldCount(), kMaxIndexFields);
  IndexCompression = d.Compression();
  IndexDescending = d.Descending();
  IndexUnique = d.Unique();
  IndexNoCase = d.NoCase();
  IndexNoSubtreeCounts = d.NoSubtreeCounts();
  IndexTemporary = d.Bytes[TIndexDescriptor::kTemporary] != 0;
  if (KeySize > kMaxKeySize) RaiseCursorError(LDB_INDEXCORRUPT);
  for (int i = 0; i < IndexFieldCount; ++i) {
    IndexFieldDescending[std::size_t(i)] = d.FieldDescending(i);
    const TFieldDescriptor* f = FieldDescriptor(d.FieldNumber(i));
    if (!f) RaiseCursorError(LDB_INDEXCORRUPT);
    IndexFields[std::size_t(i)] = *f;
  }
}

void TDataCursor::SetIndexBySlot(int slot) {
  RequireOpen();
  if (slot != kPhysicalOrderSlot && (slot < 0 || slot >= kIndexSlotCount)) RaiseCursorError(LDB_INVALIDINDEXNAME);
  const TCursorBookmark mark = GetBookmark();
  IndexSlot_ = std::uint8_t(slot);
  IndexFieldCount = 0;
  KeySize = 0;
  IndexName.clear();
  if (!IsPhysicalOrder()) {
    const TIndexDescriptor d = table_->GetIndexDescriptor(slot);
    if (slot != kPrimarySlot && slot < kDeletedIndexSlot && d.FieldCount() == 0) {
      IndexSlot_ = kPhysicalOrderSlot;
      RaiseCursorError(LDB_INVALIDINDEXNAME);
    }
    SetIndexFields(d);
  }
  currentPage_->Clear();
  UseBitmap = IsPhysicalOrder();
  if (UseBitmap) RebuildFilterBitmap();
  ClearRange();
  ComputeRangeBounds();
  if (mark.Bof && mark.Eof) {
    ClearPosition();
    return;
  }
  TCursorBookmark next = mark;
  next.IndexSlot = IndexSlot_;
  if (!IsPhysicalOrder() && mark.PhysicalRecord > 0) {
    TRecord* record = nullptr;
    if (GetRecord(mark.PhysicalRecord, record, false, true) && record) {
      if (!BuildKey(record->GetBuffer(), next.Key.data())) next.Key.fill(0);
      ReleaseRecord(record);
    }
  }
  SetToBookmark(next);
}

void TDataCursor::SetIndexByName(const std::string& name) {
  RequireOpen();
  if (name.empty()) {
    SetIndexBySlot(kPrimarySlot);
    return;
  }
  const int secondary = table_->GetSecondaryIndexCount();
  for (int slot = 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = table_->GetIndexDescriptor(slot);
    const std::string n = d.Name();
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        })) {
      SetIndexBySlot(slot);
      return;
    }
  }
  RaiseTableError(LDB_INVALIDINDEXNAME, GetDatabaseLocation(), TableName);
}

bool TDataCursor::BuildKey(const std::uint8_t* record, std::uint8_t* key) const {
  // A descending field is stored inverted (language 0) so that the bytes
  // order it; a descending index is instead compared the other way round.
  std::memset(key, 0, kKeyBufferSize);
  int at = 0;
  for (int i = 0; i < IndexFieldCount; ++i) {
    const TFieldDescriptor& f = IndexFields[std::size_t(i)];
    const int size = FieldKeySize(f.Type(), f.StoredSize());
    if (at + 1 + size > kMaxKeyFieldBytes) return false;
    std::uint8_t value[256] = {};
    bool blank = true;
    GetField(FieldNumberByName(f.Name()), record, value, blank);
    const bool descending = IndexFieldDescending[std::size_t(i)];
    if (!blank) {
      key[at] = 1;
      if (!BuildFieldKey(f.Type(), f.IsAutoInc() ? 4 : f.StoredSize(), value, key + at, LocaleID, SortID,
                         descending, IndexNoCase))
        return false;
    }
    // A NULL descending part is inverted the way BuildFieldKey inverts a value.
    if (blank && descending && LocaleID == 0)
      InvertKeyBytes(key + at, std::uint16_t(f.Type() == kFieldString ? size : size + 1));
    at += size + 1;
  }
  if (!IndexUnique && at + 4 <= kMaxKeySize) EncodeIntegerKey(GetRecordIDOf(record), key + at);
  return true;
}

// ---- bookmarks ---------------------------------------------------------------------------

TCursorBookmark TDataCursor::GetBookmark() const {
  TCursorBookmark mark;
  mark.IndexSlot = IndexSlot_;
  mark.Bof = Bof;
  mark.Eof = Eof;
  mark.RecordNo = RecordNo;
  if (!table_) return mark;
  mark.PhysicalRecord = (Bof && Eof) ? 0 : PhysicalRecordNumber();
  if (!IsPhysicalOrder() && currentPage_->EntryCount > 0 && CurrentEntry >= 1 &&
      CurrentEntry <= currentPage_->EntryCount && KeySize <= kKeyBufferSize)
    std::memcpy(mark.Key.data(), currentPage_->GetEntryKey(CurrentEntry), KeySize);
  return mark;
}

void TDataCursor::SetToBookmark(const TCursorBookmark& mark) {
  if (mark.Bof && mark.Eof) {
    PositionFirst();
    if (!(Bof && Eof)) MoveBy(-1);
    LoadCurrentRecord(1);
    return;
  }
  if (IsPhysicalOrder()) {
    if (mark.PhysicalRecord <= 0) {
      PositionFirst();
    } else {
      PositionByPhysicalNumber(mark.PhysicalRecord);
    }
    if (!(Bof && Eof)) {
      if (mark.Bof) {
        Bof = false;
        MoveBy(-1);
        if (!Bof) MoveBy(1);
      } else if (mark.Eof) {
        MoveBy(1);
        if (!Eof) MoveBy(-1);
      }
    }
  } else {
    RepositionOnCurrent(mark);
  }
  LoadCurrentRecord(1);
}

}  // namespace ldb
