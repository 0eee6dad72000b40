// The table's locks for every cursor of the process. Other processes are kept
// apart by byte-range locks on the files (positions with the files); cursors
// of this process by the bitmaps and flags here, so that they never lock
// against each other and each lock is released exactly once.
//
// Record and table locks retry LockRetryCount more times, LockWaitTime
// milliseconds apart (the session's sleep, which tests replace); the
// semaphore, read slots and write ranges retry inside the file layer.
#include "engine/tables/table_locks.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "engine/services/engine_errors.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/first_failure.h"
#include "platform/os/system.h"

namespace ldb {

void TDataTable::RaiseLockError(TErrorCode code) const {
  RaiseEngineError(code, {}, {}, directory_.GetLocation(), name_);
}

void TDataTable::SizeBitmap(TRecordsBitmap& bitmap, std::int32_t n) {
  const std::int32_t physical = data_.Opened ? data_.GetPhysicalRecordCount() : 0;
  // A number beyond any possible record must not size the bitmap; bit
  // operations outside the size do nothing.
  if (n > kMaxRecordCount) n = 0;
  const std::int32_t size = std::max({physical + 1, n, bitmap.Size(), 1});
  if (size != bitmap.Size()) bitmap.SetSize(std::min(size, TRecordsBitmap::kMaxSize));
}

void TDataTable::SleepBeforeRetry() {
  TDataSession& session = Session();
  if (session.LockSleep) session.LockSleep(session.LockWaitTime());
}

// ---- bookkeeping --------------------------------------------------------------------

void TDataTable::MarkRecordLocked(std::int32_t n) {
  SizeBitmap(heldLocks_, n);
  SizeBitmap(deferredUnlocks_, n);
  heldLocks_.SetBit(n);
  deferredUnlocks_.ClearBit(n);
}

void TDataTable::UnmarkRecordLocked(std::int32_t n) {
  SizeBitmap(heldLocks_, n);
  heldLocks_.ClearBit(n);
}

bool TDataTable::IsRecordLocked(std::int32_t n) {
  SizeBitmap(heldLocks_, n);
  return heldLocks_.IsSet(n);
}

void TDataTable::MarkRecordInUse(std::int32_t n) {
  SizeBitmap(recordsInUse_, n);
  recordsInUse_.SetBit(n);
}

void TDataTable::UnmarkRecordInUse(std::int32_t n) {
  SizeBitmap(recordsInUse_, n);
  recordsInUse_.ClearBit(n);
}

bool TDataTable::RecordInUse(std::int32_t n) {
  SizeBitmap(recordsInUse_, n);
  return recordsInUse_.IsSet(n);
}

bool TDataTable::IsUnlockDeferred(std::int32_t n) {
  SizeBitmap(deferredUnlocks_, n);
  return deferredUnlocks_.IsSet(n);
}

// ---- record locks ---------------------------------------------------------------------

bool TDataTable::LockRecord(std::int32_t n) {
  if (tableLocked_ || exclusive_ || readOnlyFiles_ || IsRemote()) return false;
  if (n <= 0 || n > kMaxRecordCount) RaiseLockError(LDB_RECLOCKFAILED);
  if (transactionLock_ && IsRecordLocked(n)) return false;
  if (recordLocksEscalated_) {
    // The table range holds every record byte already.
    MarkRecordLocked(n);
    return false;
  }
  const bool ownReadLock = !StrictChangeDetection();
  bool changed = ownReadLock && ReadLock();
  int failures = 0;
  while (!data_.LockRecordByte(n)) {
    // No read lock is held while waiting, so that writers can finish.
    if (ownReadLock) ReadUnlock();
    if (++failures > Session().LockRetryCount()) RaiseLockError(LDB_RECLOCKFAILED);
    SleepBeforeRetry();
    if (ownReadLock && ReadLock()) changed = true;
  }
  MarkRecordLocked(n);
  if (transactionLock_ && ++transactionRecordLocks_ >= nextEscalation_) EscalateRecordLocks();
  return changed;
}

namespace {

// LockRecordRun's bookkeeping when no record needs a system lock of its
// own: the leading numbers marked in use (and held, unless lockless) a word
// at a time, up to the first in use already or outside the bitmaps; how many.
std::size_t MarkRunLocked(std::span<const std::int32_t> numbers, bool lockless, bool transactionLock,
                          TRecordsBitmap& inUse, TRecordsBitmap& held, TRecordsBitmap& deferred) {
  // A group holds only numbers every bitmap covers and a lock may name.
  const std::int32_t last = std::min({inUse.Size(), held.Size(), deferred.Size(),
                                      static_cast<std::int32_t>(kMaxRecordCount)});
  std::size_t marked = 0;
  while (marked < numbers.size()) {
    const TRecordsBitmap::TWordGroup group = TRecordsBitmap::FirstWordGroup(numbers.subspan(marked), last);
    // A stray number, or one in use (where the run stops), is the loop's.
    if (group.Count == 0 || (inUse.WordAt(group.Word) & group.Mask) != 0) break;
    if (!lockless) {
      // Records held since earlier in the transaction keep their deferral.
      const std::uint32_t fresh =
          transactionLock ? group.Mask & ~held.WordAt(group.Word) : group.Mask;
      held.SetInWord(group.Word, group.Mask);
      deferred.ClearInWord(group.Word, fresh);
    }
    inUse.SetInWord(group.Word, group.Mask);
    marked += group.Count;
  }
  return marked;
}

}  // namespace

bool TDataTable::LockRecordRun(std::span<const std::int32_t> numbers, std::size_t& locked) {
  locked = 0;
  if (numbers.empty()) return false;
  // The bitmaps sized once for the run's highest number: each bit step after
  // that is a plain test or set.
  const std::int32_t most = *std::max_element(numbers.begin(), numbers.end());
  SizeBitmap(recordsInUse_, most);
  SizeBitmap(heldLocks_, most);
  SizeBitmap(deferredUnlocks_, most);
  const bool lockless = tableLocked_ || exclusive_ || readOnlyFiles_ || IsRemote();
  // A run in a transaction that would escalate part-way takes the table
  // range first: its record bytes would end up under it anyway, and the
  // locks before the escalation were calls for nothing. Refused (another
  // holder), the run locks record by record as before, and the escalation
  // is tried again when it would have been.
  if (!lockless && transactionLock_ && !recordLocksEscalated_ &&
      std::int64_t(transactionRecordLocks_) + std::int64_t(numbers.size()) >= nextEscalation_) {
    const std::int32_t next = nextEscalation_;
    EscalateRecordLocks();
    if (!recordLocksEscalated_) nextEscalation_ = next;
  }
  // With no system lock to take for a record (none at all, or the table
  // range holding every one) the bitmaps go a word at a time; the loop below
  // goes on from the first number that needs more thought.
  if (lockless || recordLocksEscalated_) locked = MarkRunLocked(numbers, lockless, transactionLock_, recordsInUse_, heldLocks_, deferredUnlocks_);
  bool changed = false;
  for (const std::int32_t n : numbers.subspan(locked)) {
    if (n > 0 && recordsInUse_.IsSet(n)) break;
    if (lockless) {
      // LockRecord takes nothing then.
    } else if (n <= 0 || n > kMaxRecordCount) {
      RaiseLockError(LDB_RECLOCKFAILED);
    } else if (transactionLock_ && heldLocks_.IsSet(n)) {
      // Held since earlier in the transaction.
    } else if (recordLocksEscalated_) {
      heldLocks_.SetBit(n);
      deferredUnlocks_.ClearBit(n);
    } else if (LockRecord(n)) {
      changed = true;
    }
    recordsInUse_.SetBit(n);
    ++locked;
  }
  return changed;
}

void TDataTable::UnlockRecordRun(std::span<const std::int32_t> numbers) {
  if (numbers.empty()) return;
  const std::int32_t most = *std::max_element(numbers.begin(), numbers.end());
  SizeBitmap(recordsInUse_, most);
  SizeBitmap(deferredUnlocks_, most);
  if (transactionLock_ && !tableUnlockDeferred_ && !tableLocked_ && !exclusive_ && !readOnlyFiles_) {
    // Inside a transaction every lock is only noted to go at its end: the
    // bitmaps a word at a time, up to a number that is no record's.
    const bool allRecords = *std::min_element(numbers.begin(), numbers.end()) > 0;
    const auto stray =
        allRecords ? numbers.end() : std::find_if(numbers.begin(), numbers.end(), [](std::int32_t n) { return n <= 0; });
    const std::span<const std::int32_t> noted(numbers.begin(), stray);
    recordsInUse_.ClearRun(noted);
    deferredUnlocks_.SetRun(noted);
    numbers = numbers.subspan(noted.size());
  }
  for (const std::int32_t n : numbers) {
    recordsInUse_.ClearBit(n);
    // Inside a transaction a lock is only noted to go at its end.
    if (transactionLock_ && n > 0 && !tableUnlockDeferred_ && !tableLocked_ && !exclusive_ && !readOnlyFiles_)
      deferredUnlocks_.SetBit(n);
    else
      UnlockRecord(n);
  }
}

void TDataTable::EscalateRecordLocks() {
  // Refused while another process (or another table object of this one)
  // holds a record: tried again only after as many locks again, so that
  // the tries cost no more than the locks themselves.
  nextEscalation_ = std::max(kRecordLocksBeforeEscalation, transactionRecordLocks_ * 2);
  recordLocksEscalated_ = data_.LockRangeOver(kTableLockOffset, kTableLockLength, [&](std::int64_t start) {
    const std::int64_t n = kRecordLockBase - start;
    return n >= 1 && n <= kMaxRecordCount && heldLocks_.IsSet(static_cast<std::int32_t>(n));
  });
}

void TDataTable::NarrowRecordLocks(bool deferredOnly) {
  if (!recordLocksEscalated_) return;
  std::vector<std::int64_t> kept;
  // The records let go, as words of the held-locks bitmap.
  std::vector<std::pair<std::int32_t, std::uint32_t>> released;
  for (std::int32_t w = 0; w < heldLocks_.WordCount(); ++w) {
    const std::uint32_t held = heldLocks_.WordAt(w);
    if (held == 0) continue;
    const std::uint32_t going = deferredOnly ? held & deferredUnlocks_.WordAt(w) : held;
    for (std::uint32_t staying = held & ~going; staying != 0; staying &= staying - 1)
      kept.push_back(kRecordLockBase - (std::int64_t(w) * 32 + std::countr_zero(staying) + 1));
    if (going != 0) released.emplace_back(w, going);
  }
  // Bytes lie in the opposite order of their records.
  std::reverse(kept.begin(), kept.end());
  if (!data_.UnlockRangeBut(kTableLockOffset, kTableLockLength, kept)) RaiseLockError(LDB_UNLOCKFAILED);
  recordLocksEscalated_ = false;
  transactionRecordLocks_ = static_cast<std::int32_t>(kept.size());
  nextEscalation_ = std::max(kRecordLocksBeforeEscalation, transactionRecordLocks_ * 2);
  for (const auto& [w, going] : released) {
    heldLocks_.ClearInWord(w, going);
    deferredUnlocks_.ClearInWord(w, going);
  }
}

void TDataTable::UnlockRecord(std::int32_t n) {
  if (tableUnlockDeferred_) {
    tableUnlockDeferred_ = false;
    UnlockTable();
    return;
  }
  if (tableLocked_ || exclusive_ || readOnlyFiles_) return;
  if (n > 0) {
    if (transactionLock_) {
      SizeBitmap(deferredUnlocks_, n);
      deferredUnlocks_.SetBit(n);
      return;
    }
    if (IsRecordLocked(n) && data_.UnlockRecordByte(n)) {
      heldLocks_.ClearBit(n);
      return;
    }
  }
  RaiseLockError(LDB_UNLOCKFAILED);
}

void TDataTable::UnlockRecords(bool deferredOnly) {
  NarrowRecordLocks(deferredOnly);
  // No bit is set past a bitmap's size, so the walk needs no sizing: growing
  // both to the whole table would clear a bit for every record at each close.
  for (std::int32_t n = heldLocks_.NextSet(0); n != 0; n = heldLocks_.NextSet(n)) {
    if (deferredOnly && !deferredUnlocks_.IsSet(n)) continue;
    UnlockRecord(n);
    deferredUnlocks_.ClearBit(n);
    // A deferred table unlock consumed this call: the record is still held.
    if (heldLocks_.IsSet(n) && !tableLocked_ && !transactionLock_) UnlockRecord(n);
  }
}

// ---- table lock -----------------------------------------------------------------------

bool TDataTable::LockTable() {
  if (tableLocked_ || transactionLock_ || exclusive_ || readOnlyFiles_ || IsRemote()) return false;
  int failures = 0;
  while (!data_.LockTableRange()) {
    if (++failures > Session().LockRetryCount()) RaiseLockError(LDB_LOCKED);
    SleepBeforeRetry();
  }
  tableLocked_ = true;
  tableUnlockDeferred_ = false;
  return RefreshIfChanged();
}

void TDataTable::UnlockTable() {
  if (!tableLocked_) return;
  if (recordsInUse_.CountSet() > 0) {
    tableUnlockDeferred_ = true;
    return;
  }
  if (!data_.UnlockTableRange()) RaiseLockError(LDB_UNLOCKFAILED);
  tableLocked_ = false;
}

// ---- read locks -------------------------------------------------------------------------

bool TDataTable::TakeReadSlots(std::int32_t& indexSlot, std::int32_t& blobSlot, bool once) {
  if (!index_.ReadLock(indexSlot, once)) {
    if (once) return false;
    RaiseLockError(LDB_LOCKTIMEOUT);
  }
  if (HasBlobFile() && !blob_.ReadLock(blobSlot, once)) {
    // Not left behind: nothing would ever release it.
    index_.ReadUnlock(indexSlot);
    indexSlot = 0;
    if (once) return false;
    RaiseLockError(LDB_LOCKTIMEOUT);
  }
  return true;
}

void TDataTable::ReleaseReadSlots(std::int32_t& indexSlot, std::int32_t& blobSlot) {
  bool ok = true;
  if (HasBlobFile()) ok = blob_.ReadUnlock(blobSlot);
  ok = index_.ReadUnlock(indexSlot) && ok;
  indexSlot = blobSlot = 0;
  if (!ok) RaiseLockError(LDB_UNLOCKFAILED);
}

bool TDataTable::ReadLock() {
  if (heldReadLock_ || tableLocked_ || transactionLock_ || writeLock_ || readLock_ || exclusive_ ||
      readOnlyFiles_ || IsRemote())
    return false;
  TakeReadSlots(readIndexSlot_, readBlobSlot_);
  readLock_ = true;
  return RefreshIfChanged();
}

void TDataTable::ReadUnlock() {
  if (!readLock_) return;
  readLock_ = false;
  ReleaseReadSlots(readIndexSlot_, readBlobSlot_);
}

bool TDataTable::HoldReadLockSkipped() const {
  return heldReadLock_ || tableLocked_ || transactionLock_ || writeLock_ || readLock_ || exclusive_ ||
         readOnlyFiles_ || IsRemote();
}

bool TDataTable::HoldReadLock() {
  if (HoldReadLockSkipped()) return false;
  TakeReadSlots(heldIndexSlot_, heldBlobSlot_);
  heldReadLock_ = true;
  return RefreshIfChanged();
}

bool TDataTable::TryHoldReadLock() {
  if (HoldReadLockSkipped()) return true;
  if (!TakeReadSlots(heldIndexSlot_, heldBlobSlot_, true)) return false;
  heldReadLock_ = true;
  RefreshIfChanged();
  return true;
}

void TDataTable::ReleaseHeldReadLock() {
  if (!heldReadLock_) return;
  heldReadLock_ = false;
  ReleaseReadSlots(heldIndexSlot_, heldBlobSlot_);
}

// ---- write lock ---------------------------------------------------------------------------

bool TDataTable::ChangeLock() {
  // Inside a transaction a change is only cached (the commit writes it under
  // the write lock) and no other process writes while the semaphore is held:
  // readers need not be kept out for each record.
  if (inTransaction_ && transactionLock_ && !exclusive_) return false;
  return WriteLock();
}

bool TDataTable::TakeWriteParts(bool once) {
  const bool takeSemaphore = !transactionLock_;
  if (takeSemaphore && !(once ? data_.TryLockSemaphore() : data_.LockSemaphore())) return false;
  if (!index_.WriteLock(once)) {
    if (takeSemaphore) data_.UnlockSemaphore();
    return false;
  }
  if (HasBlobFile() && !blob_.WriteLock(once)) {
    index_.WriteUnlock();
    if (takeSemaphore) data_.UnlockSemaphore();
    return false;
  }
  writeLock_ = true;
  return true;
}

bool TDataTable::WriteLock() {
  if (writeLock_ || exclusive_ || readOnlyFiles_ || IsRemote()) return false;
  if (!TakeWriteParts(false)) RaiseLockError(LDB_LOCKTIMEOUT);
  return transactionLock_ ? false : RefreshIfChanged();
}

bool TDataTable::TryLockForCommit() {
  if (readOnly_ || !inTransaction_ || IsRemote()) return true;
  if (writeLock_ || exclusive_ || readOnlyFiles_) return true;
  // The transaction lock keeps other writers out since the transaction
  // began: nothing to re-read.
  return TakeWriteParts(true);
}

void TDataTable::WriteUnlock() {
  if (!writeLock_) return;
  writeLock_ = false;
  bool ok = true;
  if (HasBlobFile()) ok = blob_.WriteUnlock();
  ok = index_.WriteUnlock() && ok;
  if (!transactionLock_) ok = data_.UnlockSemaphore() && ok;
  if (!ok) RaiseLockError(LDB_LOCKTIMEOUT);
}

// ---- transaction lock -------------------------------------------------------------------

// In the common order (TransactionOrderKey) no deadlock is possible, so the
// file layer's long retry waits out another process's commit. A table that
// joins after a table later in that order is held goes against it: the
// holder of this semaphore may be waiting for one of ours, so the wait is
// the session's (LockRetryCount tries more, LockWaitTime apart) and a
// failure tells the caller to roll back, which lets the other one go on.
void TDataTable::TransactionLock() {
  if (transactionLock_ || readOnlyFiles_ || IsRemote()) return;
  if (!exclusive_) {
    if (!directory_.TransactionLockedAfter(*this)) {
      if (!data_.LockSemaphore()) RaiseLockError(LDB_LOCKTIMEOUT);
    } else {
      int failures = 0;
      while (!data_.TryLockSemaphore()) {
        if (++failures > Session().LockRetryCount())
          RaiseEngineError(LDB_LOCKTIMEOUT, {}, {}, directory_.GetLocation(), name_, {}, {},
                           "another transaction holds the table: roll back and retry the transaction");
        SleepBeforeRetry();
      }
    }
  }
  tableLockedAtTransaction_ = tableLocked_;
  transactionLock_ = true;
  transactionRecordLocks_ = 0;
  nextEscalation_ = kRecordLocksBeforeEscalation;
  // Nothing of the transaction is buffered yet: take what others wrote.
  if (!exclusive_) RereadChangedHeaders();
}

void TDataTable::TransactionUnlock() {
  if (!transactionLock_) return;
  if (!exclusive_ && !data_.UnlockSemaphore()) RaiseLockError(LDB_LOCKTIMEOUT);
  transactionLock_ = false;
  if (exclusive_) return;
  if (!tableLocked_) {
    UnlockRecords(true);
  } else if (!tableLockedAtTransaction_) {
    UnlockTable();
  }
}

// Everything the process holds on the table, as a close lets it go.
void TDataTable::ReleaseAllLocks() {
  TFirstFailure failure;
  recordsInUse_.ClearAll();
  failure.Run([&] { UnlockTable(); });
  tableUnlockDeferred_ = false;
  failure.Run([&] { UnlockRecords(false); });
  failure.Run([&] { ReadUnlock(); });
  failure.Run([&] { ReleaseHeldReadLock(); });
  failure.Run([&] { WriteUnlock(); });
  failure.Run([&] { TransactionUnlock(); });
  deferredUnlocks_.ClearAll();
  heldLocks_.ClearAll();
  recordLocksEscalated_ = false;
  failure.Rethrow();
}

// ---- locks of several tables ---------------------------------------------------------------

std::size_t LockEachInOrder(std::size_t count, const std::function<bool(std::size_t)>& tryOnce,
                            const std::function<void(std::size_t)>& release) {
  const plat::RetryPolicy patience = plat::LockRetryPolicy();
  std::size_t held = 0;
  const auto releaseHeld = [&] {
    while (held > 0) {
      try {
        release(--held);
      } catch (...) {
        // The others still go back; a lock that would not go is the file's.
      }
    }
  };
  std::minstd_rand backOff(
      std::uint32_t(plat::ProcessId() ^ std::chrono::steady_clock::now().time_since_epoch().count()) | 1u);
  int tries = 0, triesHolding = 0;
  try {
    while (held < count) {
      if (tryOnce(held)) {
        ++held;
        triesHolding = 0;
        continue;
      }
      if (++tries >= patience.attempts) {
        const std::size_t busy = held;
        releaseHeld();
        return busy;
      }
      int pauses = 1;
      if (held > 0 && ++triesHolding >= kTriesWhileHolding) {
        // Whoever has this lock may be waiting for one of ours: it gets a
        // while without them, of a length of its own so that two processes
        // doing the same fall out of step.
        releaseHeld();
        triesHolding = 0;
        pauses += kTriesWhileHolding / 8 + int(backOff() % (kTriesWhileHolding / 4));
        tries += pauses - 1;
      }
      if (patience.pause.count() > 0) std::this_thread::sleep_for(patience.pause * pauses);
    }
  } catch (...) {
    releaseHeld();
    throw;
  }
  return count;
}

}  // namespace ldb
