// The cursor's side of the table's locks: brackets around operations,
// writes, statements and whole-table locks, each resynchronising the cursor
// when the table found its headers changed by another process.
#include "engine/cursor/cursor_locks.h"

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// Whether the table's change counters moved from those the cursor last took
// as its own. Every operation's bracket asks it, so it is written in line
// there rather than called.
inline bool CountersMoved(TDataCursor& cursor, const TCursorCounters& counters) {
  TDataTable* table = cursor.GetTable();
  if (!table || WritersShutOut(cursor)) return false;
  return counters.Data != table->DataFile().GetChangeCount() ||
         counters.Index != table->IndexFile().GetChangeCount() || counters.Blob != table->GetBlobChangeCount();
}

}  // namespace

bool TCursorLocks::LockAndResync(bool (TDataTable::*lock)()) {
  TDataTable* table = cursor_.GetTable();
  if (!table || WritersShutOut(cursor_)) return false;
  const bool reread = (table->*lock)();
  if (!reread && !ChangedByOthers()) return false;
  follower_.TakeInOthersChanges();
  return true;
}

bool TCursorLocks::SyncUnderLock() {
  TDataTable* table = cursor_.GetTable();
  if (!table || operationLock_) return false;
  if (WritersShutOut(cursor_)) return false;
  // Inside another bracket of this process the operation lock is not taken
  // again; the headers are still checked.
  if (table->HasReadLock() || table->TableLocked() || table->HasWriteLock() || table->HasTransactionLock() ||
      table->HasHeldReadLock())
    return LockAndResync(&TDataTable::RefreshIfChanged);
  const bool changed = LockAndResync(&TDataTable::ReadLock);
  operationLock_ = table->HasReadLock();
  return changed;
}

void TCursorLocks::MapFileHeads() {
  // The table maps its files' heads once for all its cursors and keeps them
  // while its files are open.
  TDataTable* table = cursor_.GetTable();
  counters_.HeadsMapped = table && !cursor_.GetOptions().InMemory && !WritersShutOut(cursor_) && table->MapFileHeads();
}

bool TCursorLocks::OthersMayHaveChanged() const {
  return !counters_.HeadsMapped || cursor_.GetTable()->CountersMovedOnDisk();
}

void TCursorLocks::BeginOperation() {
  if (!cursor_.GetTable()) return;
  // Another process writes its headers before it lets go of its write lock,
  // so unchanged counters on disk mean there is nothing to wait for or
  // re-read: the operation then runs without the lock.
  if (cursor_.GetDatabase().Session().StrictChangeDetection() && OthersMayHaveChanged())
    SyncUnderLock();
  else
    ResyncIfChanged();
}

void TCursorLocks::EndOperation() {
  if (!operationLock_) return;
  operationLock_ = false;
  if (TDataTable* table = cursor_.GetTable()) table->ReadUnlock();
}

bool TCursorLocks::SyncWithFiles() {
  // The files ask on a cache miss: re-read changed headers and drop stale
  // caches; the cursor repositions at its next operation, when it sees the
  // counters differ.
  TDataTable* table = cursor_.GetTable();
  if (!table || WritersShutOut(cursor_)) return false;
  if (const auto& hook = cursor_.GetDatabase().Session().BeforeChangeCheck) hook();
  // A held read lock looked at the headers when it was taken, and no other
  // process writes while it lasts.
  if (table->HasHeldReadLock()) return false;
  // Unchanged counters on disk: no header needs reading again.
  if (!OthersMayHaveChanged()) return false;
  return table->RefreshIfChanged();
}

void TCursorLocks::SaveChangeCounters() {
  TDataTable* table = cursor_.GetTable();
  if (!table) return;
  counters_.Data = table->DataFile().GetChangeCount();
  counters_.Index = table->IndexFile().GetChangeCount();
  counters_.Blob = table->GetBlobChangeCount();
}

bool TCursorLocks::ChangedByOthers() const { return CountersMoved(cursor_, counters_); }

bool TCursorLocks::ResyncIfChanged() {
  if (!CountersMoved(cursor_, counters_)) return false;
  follower_.TakeInOthersChanges();
  return true;
}

bool TCursorLocks::KeepReadLockForOperation() {
  if (operationLock_) return false;
  operationLock_ = true;
  return true;
}

void TCursorLocks::BeginWrite() { LockAndResync(&TDataTable::ChangeLock); }

void TCursorLocks::EndWrite() {
  if (TDataTable* table = cursor_.GetTable(); table && !WritersShutOut(cursor_)) table->WriteUnlock();
}

void TCursorLocks::HoldReadLock() { LockAndResync(&TDataTable::HoldReadLock); }

bool TCursorLocks::TryHoldReadLock() {
  TDataTable* table = cursor_.GetTable();
  if (!table || WritersShutOut(cursor_)) return true;
  if (!table->TryHoldReadLock()) return false;
  // The lock's own look at the headers dropped what changed; the cursor
  // finds the counters moved.
  LockAndResync(&TDataTable::RefreshIfChanged);
  return true;
}

void TCursorLocks::ReleaseHeldReadLock() {
  if (TDataTable* table = cursor_.GetTable(); table && !WritersShutOut(cursor_)) table->ReleaseHeldReadLock();
}

void TCursorLocks::WriteLockTable() {
  if (cursor_.IsRemote()) return cursor_.Remote().RemoteWriteLockTable();
  LockAndResync(&TDataTable::LockTable);
}

void TCursorLocks::WriteUnlockTable() {
  if (cursor_.IsRemote()) return cursor_.Remote().RemoteWriteUnlockTable();
  if (TDataTable* table = cursor_.GetTable(); table && !WritersShutOut(cursor_)) table->UnlockTable();
}

// ---- the cursor's calls served by its locks ----

bool TDataCursor::SyncWithTable() { return locks_->SyncWithFiles(); }

}  // namespace ldb
