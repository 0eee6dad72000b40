// The cursor's side of its table's locks (TCursorLocks): the operation
// bracket every public operation runs in, the write bracket of a change, the
// held read lock and the whole-table lock, and the change detection that
// resynchronises the cursor when the table's change counters moved under
// it (another process, another cursor of this one).
//
// The part holds its cursor, owns the operation lock flag and the change
// counters the cursor last took as its own, and reaches the cursor through
// its public calls alone. The locks stand below the walk and the filters:
// what a resynchronisation asks of them is handed in (TChangeFollower).
#pragma once

#include "engine/cursor/cursor_parts.h"
#include "engine/services/engine_errors.h"

namespace ldb {

class TDataCursor;
class TDataTable;

// The part above the locks that takes in others' changes once the locks
// found the change counters moved and took the new ones as the cursor's
// own: the visible set worked out again and the position back on its
// record. The walk serves it; the cursor hands it in where it makes both.
class TChangeFollower {
 public:
  virtual ~TChangeFollower() = default;
  virtual void TakeInOthersChanges() = 0;
};

class TCursorLocks {
 public:
  TCursorLocks(TDataCursor& cursor, TChangeFollower& follower) : cursor_(cursor), follower_(follower) {}
  TCursorLocks(const TCursorLocks&) = delete;
  TCursorLocks& operator=(const TCursorLocks&) = delete;

  // ---- locks a caller holds across operations ----
  void HoldReadLock();
  // The held read lock in one try: false, nothing taken, when a writer has
  // the table (LockEachInOrder takes several so).
  bool TryHoldReadLock();
  void ReleaseHeldReadLock();
  void WriteLockTable();
  void WriteUnlockTable();
  // A write bracket: the table's write lock with resynchronisation.
  void BeginWrite();
  void EndWrite();

  // ---- the operation bracket (TOperationScope) ----
  void BeginOperation();
  void EndOperation();
  // Whether the running operation holds the table's read lock.
  bool HoldsOperationLock() const { return operationLock_; }
  // The read lock a record lock took is kept until the running operation
  // ends; false when the operation already holds one (the caller gives
  // back its own).
  bool KeepReadLockForOperation();

  // ---- change detection ----
  // Takes the table's change counters as they stand as the cursor's own:
  // what others changed up to now is no longer a change by others.
  void SaveChangeCounters();
  bool ChangedByOthers() const;
  // Takes in others' changes when the counters moved, back onto the
  // position; true when something changed.
  bool ResyncIfChanged();
  // Takes the operation read lock (which re-reads changed headers) and
  // resynchronises; true when something changed. (The files' cache-miss
  // call-back is the cursor's SyncWithTable, which asks SyncWithFiles.)
  bool SyncUnderLock();
  // The files' cache-miss check: changed headers re-read, stale caches
  // dropped; true when the table changed.
  bool SyncWithFiles();
  // Whether another process may have written since the table last read its
  // headers: always, unless the mapped heads show the counters on disk
  // unmoved.
  bool OthersMayHaveChanged() const;
  // Maps the table's file heads for the cheap test above (at the open), and
  // forgets them (at the close).
  void MapFileHeads();
  void ForgetFileHeads() { counters_.HeadsMapped = false; }
  bool HeadsMapped() const { return counters_.HeadsMapped; }

 private:
  // Takes one table lock with resynchronisation (the four brackets).
  bool LockAndResync(bool (TDataTable::*lock)());

  TDataCursor& cursor_;
  TChangeFollower& follower_;
  TCursorCounters counters_;
  bool operationLock_ = false;
};

// One public operation's bracket (BeginOperation .. EndOperation), also on
// exceptions: the cursor's operations take it, and so do collaborators that
// serve a public operation of their own (the BLOB calls, the full-text
// look-ups).
class TOperationScope {
 public:
  explicit TOperationScope(TCursorLocks& locks) : locks_(locks) { locks_.BeginOperation(); }
  ~TOperationScope() { locks_.EndOperation(); }
  TOperationScope(const TOperationScope&) = delete;
  TOperationScope& operator=(const TOperationScope&) = delete;

 private:
  TCursorLocks& locks_;
};

}  // namespace ldb
