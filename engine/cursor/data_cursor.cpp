// Life, options, open and close, change detection, record access, callbacks
// and fields of the cursor.
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/data_cursor.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/byte_order.h"
#include "base/text.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/files/text_key_run.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// A verify or repair run opens the table through its cursor: the open then
// leaves damage for the run.
bool VerifyRunOpens(const std::unique_ptr<TTableMaintenance>& maintenance) {
  return maintenance && maintenance->Verifying();
}

// Scanned by hand: find_last_of asks memchr once per character.
std::string FileNamePart(const std::string& name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] != '\\' && name[start - 1] != ':' && name[start - 1] != '/') --start;
  return start == 0 ? name : name.substr(start);
}

bool EndsWithDat(const std::string& name) {
  if (name.size() < 4) return false;
  return base::SameTextIgnoringCase(std::string_view(name).substr(name.size() - 4), ".DAT");
}

// A name that walks out of the folder: an absolute path, a drive, or a ".."
// part. Scanned by hand, as FileNamePart is.
bool LeavesFolder(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  std::size_t partLength = 0;
  bool dots = true;
  for (const char c : name) {
    if (c == ':') return true;
    if (c == '/' || c == '\\') {
      if (dots && partLength == 2) return true;
      partLength = 0;
      dots = true;
      continue;
    }
    ++partLength;
    dots = dots && c == '.';
  }
  return dots && partLength == 2;
}

}  // namespace

TDataCursor::TDataCursor(TDataDirectory& database, bool noRemoteCreate)
    : database_(database) {
  if (IsRemote()) remote_ = std::make_unique<TRemoteRequests>(*this, index_, range_, pos_, options_);
  blobs_ = std::make_unique<TCursorBlobs>(*this);
  filtersPart_ = std::make_unique<TCursorFilters>(*this, remote_.get());
  nav_ = std::make_unique<TCursorNavigator>(*this, layout_, index_, range_, pos_, *filtersPart_, remote_.get());
  textIndexPart_ = std::make_unique<TCursorTextIndex>(*this, remote_.get());
  fields_ = std::make_unique<TCursorFields>(*this, layout_, options_);
  changes_.reset(NewCursorChanges(*this));
  access_ = MakeTableAccess(*this);
  blobs_->SetRoad(*access_);
  // A server cursor for this one.
  if (remote_ && !noRemoteCreate) remote_->RemoteCreate();
  database_.AddUse();
}

TDataCursor::~TDataCursor() {
  try {
    Close(true);
  } catch (...) {
    // A destructor cannot report; the table has been released either way.
  }
  try {
    if (remote_ && !options_.Internal) remote_->RemoteFree();
  } catch (...) {
    // The server frees what a lost session held.
  }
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
  RaiseTableError(code, GetDatabaseLocation(), layout_.TableName);
}

TCursorOptions& TDataCursor::Options() {
  RequireClosed();
  return options_;
}

void TDataCursor::SetTableName(const std::string& name, bool allowPath) {
  RequireClosed();
  if (!allowPath && LeavesFolder(name)) RaiseTableError(LDB_FILENOACCESS, GetDatabaseLocation(), name);
  std::string part = FileNamePart(name);
  if (EndsWithDat(part)) part.resize(part.size() - 4);
  if (part.size() > 255) part.resize(255);
  layout_.TableName = part;
}

bool TDataCursor::IsRemote() const { return database_.Session().Remote(); }

bool TDataCursor::ReadsTableFiles() const { return !remote_; }

TRemoteRequests& TDataCursor::Remote() {
  // Only a cursor of a remote session has them, made with the cursor: the
  // table files' road never builds a request.
  if (!remote_) RaiseCursorError(LDB_NOTINITIALIZED);
  return *remote_;
}

TTableMaintenance& TDataCursor::Maintenance() {
  if (!maintenance_) maintenance_ = std::make_unique<TTableMaintenance>(*this, remote_.get());
  return *maintenance_;
}

// ---- information ----------------------------------------------------------------------------

bool TDataCursor::IsPhysicalOrder() const {
  if (index_.Slot == kPhysicalOrderSlot) return true;
  return index_.Slot == kPrimarySlot && table_ && table_->IndexFile().GetInternalPrimaryIndex();
}

std::string TDataCursor::GetDatabaseLocation() const { return database_.GetLocation(); }

// ---- open and close -----------------------------------------------------------------------

void TDataCursor::OpenTableLocally() {
  TDataTable* table = nullptr;
  const std::int32_t result =
      database_.OpenTable(layout_.TableName, options_.Exclusive, options_.ShareExclusive, options_.InMemory, options_.Temporary,
                          options_.Internal, options_.QuerySource, table, options_.RepairIndex,
                          VerifyRunOpens(maintenance_), options_.DescribeOnly);
  if (result < 0) RaiseCursorError(TErrorCode(-result));
  table_ = table;
}

void TDataCursor::CheckPassword() {
  if (!table_->DataFile().IsEncrypted()) return;
  for (;;) {
    if (database_.Session().HasPassword(table_->DataFile().GetPassword())) return;
    if (!callbacks_.CallPasswordCallback()) RaiseCursorError(LDB_NOTSUFFTABLERIGHTS);
  }
}

void TDataCursor::Open(bool serverAlreadyOpen) {
  if (Active) return;
  layout_.Fields.clear();
  OpenTableLocally();
  if (MendStoppedCommit()) OpenTableLocally();
  Active = true;
  try {
    if (remote_)
      remote_->RemoteOpen(serverAlreadyOpen);
    else
      StartOnTable(true);
  } catch (...) {
    try {
      Close(true);
    } catch (...) {
    }
    throw;
  }
}

void TDataCursor::StartOnTable(bool headersRead) {
  if (table_->ReadOnly()) options_.ReadOnly = true;
  options_.ReadOnlyFiles = table_->ReadOnlyFiles();
  if (options_.ReadOnlyFiles) options_.ReadOnly = true;
  // Mapped first, the heads spare the check below reading the headers again
  // under the lock when the counters on disk are those just read.
  Locks().MapFileHeads();
  // A table just taken back from idle kept its headers while no counter
  // moved: they were checked when it was opened.
  const bool reused = table_->TakeReused();
  if (headersRead && !reused && !VerifyRunOpens(maintenance_) && !options_.RestructureMode &&
      table_->OpenCount() == 1 &&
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
  layout_.LocaleID = table_->DataFile().GetLocaleId();
  layout_.SortID = table_->DataFile().GetSortOrderId();
  GetLanguageCharMap(layout_.LocaleID, layout_.SortID, layout_.CollationMap.data());
  layout_.FieldCount = table_->DataFile().GetFieldCount();
  layout_.RecordSize = table_->DataFile().GetRecordSize();
  Locks().SaveChangeCounters();
  fields_->ReadTableFields();
  Records().RecordBuffer().assign(layout_.RecordSize, 0);
  pos_.Page->Clear();
  pos_.Entry = 1;
  pos_.RecordNo = 1;
  range_.First = 1;
  range_.Last = table_->IndexFile().GetRecordCount();
  range_.Active = false;
  range_.StartKey.fill(0);
  range_.EndKey.fill(0xFF);
  filtersPart_->ForgetVisible(false);
  pos_.Bof = pos_.Eof = false;
  if (table_->IndexFileRecreated()) Maintenance().RebuildRecordIDIndex();
  if (VerifyRunOpens(maintenance_)) return;
  // Only the description is asked of such a cursor: it is never positioned
  // nor read (its table may not even have taken its files back), so no
  // order, range or filter is set up. It stands in physical order over the
  // whole table, as its record count says.
  if (options_.DescribeOnly) return;
  SetIndexSlot(options_.QuerySource ? kPhysicalOrderSlot : kPrimarySlot);
  bounds_.ClearRange();
  if (!filtersPart_->DeferFilters()) filtersPart_->RefreshFilters();
  // Before the first record, with no record loaded: every read from there
  // positions and loads the record itself.
  TOperationScope scope(Locks());
  nav_->PositionFirst();
  MoveBy(-1);
}

void TCursorFields::ReadTableFields() {
  layout_.HasChecks = layout_.HasDefaults = layout_.HasComputedFields = layout_.HasAutoInc = false;
  // Copied straight in: a descriptor is 768 bytes, not worth zeroing first.
  layout_.Fields.clear();
  layout_.Fields.reserve(layout_.FieldCount);
  // Texts are told empty by their length byte, and every origin is built in
  // one string: a cursor opens without a string made per field.
  std::string origin;
  if (!options_.Internal) origin = layout_.TableName + ".";
  const std::size_t prefix = origin.size();
  for (int i = 1; i <= layout_.FieldCount; ++i) {
    const TFieldDescriptor* held = c_.GetTable()->DataFile().FieldDescriptorAt(i);
    if (held == nullptr) Raise(LDB_FILECORRUPT);
    TFieldDescriptor& d = layout_.Fields.emplace_back(*held);
    const auto& bytes = d.Bytes;
    if (d.IsAutoInc()) layout_.HasAutoInc = true;
    if (d.Required() || bytes[TFieldDescriptor::kMinimum] != 0 || bytes[TFieldDescriptor::kMaximum] != 0)
      layout_.HasChecks = true;
    if (bytes[TFieldDescriptor::kDefault] != 0) layout_.HasDefaults = true;
    if (!options_.Internal) {
      const std::size_t nameLength =
          std::min<std::size_t>(bytes[TFieldDescriptor::kName], std::size_t(TFieldDescriptor::kNameLength));
      origin.resize(prefix);
      origin.append(reinterpret_cast<const char*>(bytes.data() + TFieldDescriptor::kName + 1), nameLength);
      // SetOrigin keeps the first 100 characters.
      d.SetOrigin(origin);
    }
  }
}

void TDataCursor::FreeFieldInfo() {
  layout_.Fields.clear();
  layout_.FieldCount = layout_.RecordSize = 0;
  layout_.HasChecks = layout_.HasDefaults = layout_.HasComputedFields = layout_.HasAutoInc = false;
  index_.FieldCount = 0;
}

// ---- a statement's live view -----------------------------------------------------------

void TCursorFields::ShowFields(const std::vector<TFieldDescriptor>& fields) {
  if (fields.empty()) {
    // The table's own fields again.
    if (!viewShown_) return;
    ForgetView();
    if (!c_.IsActive() || !c_.GetTable()) return;
    layout_.FieldCount = c_.GetTable()->DataFile().GetFieldCount();
    ReadTableFields();
    return;
  }
  if (!c_.IsActive()) Raise(LDB_NOTINITIALIZED);
  if (fields.size() > std::size_t(kMaxCursorFields)) Raise(LDB_FLDLIMIT);
  if (!viewShown_) {
    viewSavedReadOnly_ = options_.ReadOnly;
    viewShown_ = true;
  }
  layout_.Fields = fields;
  layout_.FieldCount = std::uint16_t(fields.size());
  // A view shows stored values only and takes no changes: nothing of the
  // table's checks, defaults or counters applies to it.
  layout_.HasChecks = layout_.HasDefaults = layout_.HasComputedFields = layout_.HasAutoInc = false;
  options_.ReadOnly = true;
}

void TCursorFields::ForgetView() {
  if (!viewShown_) return;
  viewShown_ = false;
  options_.ReadOnly = viewSavedReadOnly_;
}

void TDataCursor::Close(bool discardTemporary) {
  if (!Active) return;
  // The text-index parameters are written while the cursor still stands
  // where it stood; a failed write still lets the table go.
  std::exception_ptr textParamsFailure;
  if (textIndexPart_->ParamsModified()) {
    try {
      textIndexPart_->WriteTextIndexParams();
    } catch (...) {
      textParamsFailure = std::current_exception();
    }
  }
  textIndexPart_->ForgetParams();
  // Keys this cursor held back for its run of appends go into the trees
  // now; a failure marks the transaction for rollback.
  if (table_ && table_->IndexFile().HeldKeysOwner() == this) {
    try {
      table_->IndexFile().FinishHeldKeys();
    } catch (...) {
      if (!textParamsFailure) textParamsFailure = std::current_exception();
    }
  }
  if (remote_) remote_->RemoteClose();
  // Modified or not, open BLOBs go: unposted changes are dropped.
  blobs_->DropBuffers();
  filtersPart_->ForgetVisible(true);
  range_.Active = false;
  // No entry shows any more; the bytes are zeroed when an open takes the
  // page again, not on the way out of every statement.
  pos_.Page->ResetFields();
  pos_.Entry = pos_.RecordNo = range_.First = range_.Last = 0;
  pos_.Bof = pos_.Eof = false;
  Locks().EndOperation();
  std::int32_t result = 0;
  if (table_) {
    TDataTable* table = table_;
    table_ = nullptr;
    result = database_.CloseTable(table, discardTemporary, options_.QuerySource, options_.Internal);
  }
  layout_.LocaleID = layout_.SortID = 0;
  Locks().ForgetFileHeads();
  FreeFieldInfo();
  fields_->ForgetView();
  index_.Slot = kPhysicalOrderSlot;
  callbacks_.PasswordCallback = nullptr;
  callbacks_.VerifyProgressCallback = nullptr;
  callbacks_.VerifyLogCallback = nullptr;
  Active = false;
  if (textParamsFailure) std::rethrow_exception(textParamsFailure);
  if (result < 0) RaiseCursorError(TErrorCode(-result));
}

// A clone opens the same table the same way; an exclusive table is shared
// with its clones.
void TDataCursor::CopyOpenOptions(TDataCursor& copy) const {
  copy.layout_.TableName = layout_.TableName;
  copy.options_.Exclusive = options_.Exclusive;
  copy.options_.ShareExclusive = options_.Exclusive;
  copy.options_.ReadOnly = options_.ReadOnly;
  copy.options_.InMemory = options_.InMemory;
  copy.options_.Internal = options_.Internal;
  copy.options_.QuerySource = options_.QuerySource;
}

std::unique_ptr<TDataCursor> TDataCursor::Clone() {
  if (remote_) return remote_->RemoteClone();
  RequireOpen();
  TOperationScope scope(Locks());
  auto copy = std::make_unique<TDataCursor>(database_, true);
  CopyOpenOptions(*copy);
  copy->Open();
  copy->layout_.Fields = layout_.Fields;
  copy->SetIndexNumber(index_.Slot);
  if (range_.Active) {
    copy->Bounds().SetRangeStartKey(range_.StartKey.data());
    copy->Bounds().SetRangeEndKey(range_.EndKey.data());
    copy->Bounds().ActivateRange();
    copy->Bounds().ComputeRangeBounds();
  }
  filtersPart_->CopyFiltersTo(*copy);
  copy->SetToCursor(*this);
  return copy;
}

void TDataCursor::Refresh(bool atBegin) {
  if (remote_) {
    remote_->RemoteRefresh();
    if (atBegin) SetToBegin();
    return;
  }
  RefreshThen(atBegin);
}

void TDataCursor::RefreshThen(bool atBegin) {
  RequireOpen();
  // Changed headers are re-read even without strict change detection: under
  // the operation lock, unless the mapped heads show the counters on disk
  // unchanged (another process writes its headers before it lets go of its
  // write lock, so there is nothing to wait for or re-read).
  const bool changed = Locks().HeadsMapped() && !table_->CountersMovedOnDisk() ? Locks().ResyncIfChanged() : Locks().SyncUnderLock();
  try {
    if (atBegin) {
      if (!changed) filtersPart_->RefreshFilters();
      // Before the first record with none loaded, as an open leaves it.
      nav_->PositionFirst();
      MoveBy(-1);
    } else if (!changed) {
      const TPositionMark mark = nav_->MarkPosition();
      filtersPart_->RefreshFilters();
      nav_->ReturnToMark(mark);
    }
  } catch (...) {
    Locks().EndOperation();
    throw;
  }
  Locks().EndOperation();
}

// ---- record access ----------------------------------------------------------------------

std::int32_t TDataCursor::GetLastRecordID() { return table_ ? table_->DataFile().GetLastRecordID() : 0; }

// ---- callbacks ----------------------------------------------------------------------------

void TDataCursor::DoVerifyLog(const std::string& text) { callbacks_.DoVerifyLog(text); }

bool WritesPlainRecords(const TDataCursor& cursor) {
  const TCursorOptions& o = cursor.GetOptions();
  return !cursor.Layout().HasChecks && !cursor.Layout().HasComputedFields && !o.KeepRecordIDs && !o.ShareExclusive;
}

}  // namespace ldb
