// The cursor's life: making its collaborators, open and close, clone and
// refresh. It stands above every collaborator it makes and tells, so that
// the cursor's own header and data_cursor.cpp include none of them.
#include <exception>
#include <memory>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_probes.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_maintenance.h"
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

}  // namespace

TDataCursor::TDataCursor(TDataDirectory& database, bool noRemoteCreate)
    : database_(database) {
  callbacks_ = std::make_unique<TCursorCallbacks>(*this);
  walk_ = std::make_unique<TIndexWalk>(*this);
  records_ = std::make_unique<TCursorRecords>(*this);
  probes_ = std::make_unique<TCursorProbes>(*this, layout_, index_, range_, pos_);
  bounds_ = std::make_unique<TCursorBounds>(*this, layout_, index_, range_);
  if (database_.Session().Remote()) remote_ = std::make_unique<TRemoteRequests>(*this, index_, range_, pos_, options_);
  blobs_ = std::make_unique<TCursorBlobs>(*this);
  // The parts below the range's calls and the walk are handed what they
  // ask of them: the filters and the walk the range's bounds, the locks the
  // walk's take-in of others' changes.
  filtersPart_ = std::make_unique<TCursorFilters>(*this, remote_.get(), *bounds_);
  nav_ = std::make_unique<TCursorNavigator>(*this, layout_, index_, range_, pos_, *filtersPart_, *bounds_,
                                            remote_.get());
  locks_ = std::make_unique<TCursorLocks>(*this, *nav_);
  textIndexPart_ = std::make_unique<TCursorTextIndex>(*this, remote_.get());
  fields_ = std::make_unique<TCursorFields>(*this, layout_, options_);
  changes_ = std::make_unique<TCursorChanges>(*this);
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

// ---- collaborators made on demand ------------------------------------------------------

TTableMaintenance& TDataCursor::Maintenance() {
  if (!maintenance_) maintenance_ = std::make_unique<TTableMaintenance>(*this, remote_.get(), options_);
  return *maintenance_;
}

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
    if (!callbacks_->CallPasswordCallback()) RaiseCursorError(LDB_NOTSUFFTABLERIGHTS);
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
  bounds_->ClearRange();
  if (!filtersPart_->DeferFilters()) filtersPart_->RefreshFilters();
  // Before the first record, with no record loaded: every read from there
  // positions and loads the record itself.
  if (filtersPart_->PendingOverGaps() && nav_->RecordCount() > 0) {
    // Finding the first visible record would build the bitmaps, a walk of
    // every deleted record: the crack before record 1 is the same place.
    pos_.Bof = true;
    pos_.Eof = pos_.CrackBefore = false;
    pos_.PhysicalRecord = pos_.RecordNo = 1;
    return;
  }
  TOperationScope scope(Locks());
  nav_->PositionFirst();
  nav_->MoveBy(-1);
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
  callbacks_->PasswordCallback = nullptr;
  callbacks_->VerifyProgressCallback = nullptr;
  callbacks_->VerifyLogCallback = nullptr;
  Active = false;
  if (textParamsFailure) std::rethrow_exception(textParamsFailure);
  if (result < 0) RaiseCursorError(TErrorCode(-result));
}

std::unique_ptr<TDataCursor> TDataCursor::Clone() {
  if (remote_) return remote_->RemoteClone();
  RequireOpen();
  TOperationScope scope(Locks());
  auto copy = std::make_unique<TDataCursor>(database_, true);
  CopyOpenOptions(*this, *copy);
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
      nav_->MoveBy(-1);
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

}  // namespace ldb
