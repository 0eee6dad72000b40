// The cursor's side of the table's locks: brackets around operations,
// writes, statements and whole-table locks, each resynchronising the cursor
// when the table found its headers changed by another process.
#include <vector>

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

bool TDataCursor::LockAndResync(bool (TDataTable::*lock)()) {
  if (!table_ || WritersShutOut()) return false;
  const bool reread = (table_->*lock)();
  if (!reread && !ChangedByOthers()) return false;
  const TPositionMark mark = MarkPosition();
  SaveChangeCounters();
  filtersPart_->RefreshFilters();
  ReturnToMark(mark);
  return true;
}

bool TDataCursor::SyncUnderLock() {
  if (!table_ || operationLock_) return false;
  if (WritersShutOut()) return false;
  // Inside another bracket of this process the operation lock is not taken
  // again; the headers are still checked.
  if (table_->HasReadLock() || table_->TableLocked() || table_->HasWriteLock() || table_->HasTransactionLock() ||
      table_->HasHeldReadLock())
    return LockAndResync(&TDataTable::RefreshIfChanged);
  const bool changed = LockAndResync(&TDataTable::ReadLock);
  operationLock_ = table_->HasReadLock();
  return changed;
}

template <class Fetch>
bool TDataCursor::FetchSteadily(Fetch&& fetch) {
  // A cache miss that sees another process's change drops the caches and
  // reports it; with writers busy that can happen on every try.
  for (int attempt = 0; attempt < 2; ++attempt)
    if (fetch()) return true;
  if (!table_ || WritersShutOut()) return false;
  // Under the read lock no writer runs, so the read sees no change. The lock
  // is taken for this read only; the cursor resynchronises at its next
  // operation, when it finds the table's counters moved.
  const bool hadLock = table_->HasReadLock();
  table_->ReadLock();
  const bool tookLock = !hadLock && table_->HasReadLock();
  bool read = false;
  try {
    for (int attempt = 0; attempt < 2 && !read; ++attempt) read = fetch();
  } catch (...) {
    if (tookLock) table_->ReadUnlock();
    throw;
  }
  if (tookLock) table_->ReadUnlock();
  return read;
}

bool TDataCursor::GetRecordSteadily(std::int32_t n, TRecord*& record, bool readAhead, bool forward) {
  return FetchSteadily([&] { return GetRecord(n, record, readAhead, forward); });
}

bool TDataCursor::CopyRecordSteadily(std::int32_t n, bool readAhead, bool forward, std::uint8_t* out,
                                     std::size_t& copied) {
  return FetchSteadily(
      [&] { return table_->DataFile().CopyRecord(this, n, readAhead, forward, out, layout_.RecordSize, copied); });
}

bool TDataCursor::CopyPassingRecordSteadily(std::int32_t n, const TFilterCallback& test, std::uint8_t* out,
                                            std::size_t& copied, bool& passes) {
  TDataFile& file = table_->DataFile();
  return FetchSteadily([&] {
    const std::uint8_t* image = nullptr;
    if (!file.PeekRecord(this, n, true, true, image)) return false;
    passes = test(nullptr, *this, image, n);
    if (passes) file.CopyPeeked(n, image, out, layout_.RecordSize, copied);
    return true;
  });
}

void TDataCursor::MapFileHeads() {
  // The table maps its files' heads once for all its cursors and keeps them
  // while its files are open.
  counters_.HeadsMapped = table_ && !options_.InMemory && !WritersShutOut() &&
                 table_->MapFileHeads();
}

bool TDataCursor::OthersMayHaveChanged() const { return !counters_.HeadsMapped || table_->CountersMovedOnDisk(); }

void TDataCursor::BeginOperation() {
  if (!table_) return;
  // Another process writes its headers before it lets go of its write lock,
  // so unchanged counters on disk mean there is nothing to wait for or
  // re-read: the operation then runs without the lock.
  if (database_.Session().StrictChangeDetection() && OthersMayHaveChanged())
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
  // The files ask on a cache miss: re-read changed headers and drop stale
  // caches; the cursor repositions at its next operation, when it sees the
  // counters differ.
  if (!table_ || WritersShutOut()) return false;
  if (const auto& hook = database_.Session().BeforeChangeCheck) hook();
  // A held read lock looked at the headers when it was taken, and no other
  // process writes while it lasts.
  if (table_->HasHeldReadLock()) return false;
  // Unchanged counters on disk: no header needs reading again.
  if (!OthersMayHaveChanged()) return false;
  return table_->RefreshIfChanged();
}

void TDataCursor::ResyncAfterLock(bool changed, const TPositionMark& mark) {
  if (!changed && !ChangedByOthers()) return;
  SaveChangeCounters();
  filtersPart_->RefreshFilters();
  ReturnToMark(mark);
}

bool TDataCursor::KeepReadLockForOperation() {
  if (operationLock_) return false;
  operationLock_ = true;
  return true;
}

void TDataCursor::BeginWrite() { LockAndResync(&TDataTable::ChangeLock); }

void TDataCursor::EndWrite() {
  if (table_ && !WritersShutOut()) table_->WriteUnlock();
}

void TDataCursor::HoldReadLock() { LockAndResync(&TDataTable::HoldReadLock); }

bool TDataCursor::TryHoldReadLock() {
  if (!table_ || WritersShutOut()) return true;
  if (!table_->TryHoldReadLock()) return false;
  // The lock's own look at the headers dropped what changed; the cursor
  // finds the counters moved.
  LockAndResync(&TDataTable::RefreshIfChanged);
  return true;
}

void TDataCursor::ReleaseHeldReadLock() {
  if (table_ && !WritersShutOut()) table_->ReleaseHeldReadLock();
}

void TDataCursor::WriteLockTable() {
  if (remote_) return remote_->RemoteWriteLockTable();
  LockAndResync(&TDataTable::LockTable);
}

void TDataCursor::WriteUnlockTable() {
  if (remote_) return remote_->RemoteWriteUnlockTable();
  if (table_ && !WritersShutOut()) table_->UnlockTable();
}

TErrorCode TDataCursor::SetToCursor(TDataCursor& other) {
  RequireOpen();
  if (remote_) return remote_->RemoteSetToCursor(other);
  TOperationScope scope(*this);
  TErrorCode result = LDB_NONE;
  const std::int32_t n = other.PhysicalRecordNumber();
  if (IsPhysicalOrder()) {
    PositionByPhysicalNumber(n);
    if (n <= 0 || PhysicalRecordNumber() != n) result = LDB_RECNOTFOUND;
  } else {
    TKeyBuffer key{};
    bool found = n > 0 && BuildKey(other.CurrentRecordImage(), key.data()) && KeySearch(key.data(), false, false);
    if (!found && n > 0 && !WritersShutOut()) {
      // Another process may have changed the record since `other` read it,
      // moving its key in this index, or have been writing this index while
      // the search read it without a lock. Look again under the table's read
      // lock, for the key of the record as it stands now.
      SyncUnderLock();
      std::vector<std::uint8_t> image(layout_.RecordSize);
      bool deleted = false;
      found = TryReadPhysicalRecord(*this, n, false, image.data(), deleted) && !deleted &&
              BuildKey(image.data(), key.data()) && KeySearch(key.data(), false, false);
    }
    if (!found) result = LDB_RECNOTFOUND;
  }
  LoadCurrentRecord(1);
  return result;
}

bool TDataCursor::ResyncIfChanged() {
  if (!ChangedByOthers()) return false;
  const TPositionMark mark = MarkPosition();
  SaveChangeCounters();
  filtersPart_->RefreshFilters();
  ReturnToMark(mark);
  return true;
}

}  // namespace ldb
