// The record changes of one cursor: append, modify and delete with their
// write order and record locks, the defaults and constraints of a new
// record image, and the upkeep of the current index's keys that every
// change, the table's maintenance runs and the full-text index write with.
//
// Made with the cursor (TDataCursor::Changes()); it holds the cursor, owns
// the edit lock, the optimistic edit's conflict mark and an append's key
// buffers, and reaches the cursor through its public calls and its parts'
// accessors (cursor_parts.h): the record buffer, the table's write and read
// locks, and FollowOwnChange for the counts, visible set and position after
// a change. The code: the changes and record locks in cursor_changes.cpp,
// the key upkeep on the current index's descent path in cursor_keys.cpp.
//
// Record images are RecordSize bytes. Every change runs under the table's
// write lock (BeginWrite .. EndWrite); keys go in before the record, the
// record-ID key (slot 31) with the record, then counts, full-text keys and
// BLOBs, then one flush. A change that fails after it began touching the
// indexes takes back the keys it wrote (in reverse order) and the record
// slot it took, so the table stays as it was.
//
// Invariants:
//   - The key calls work on the index slot the cursor has selected
//     (TDataCursor::SetIndexSlot) and touch no record.
//   - A key that a fetch saw the table change under is looked up again
//     from the root; a removal that finds no key raises LDB_INDEXCORRUPT.
//   - LockedRecord names the one record lock this cursor holds for an edit;
//     other cursors of the process see it through the table's in-use marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/cursor/cursor_parts.h"
#include "engine/services/engine_errors.h"

namespace ldb {

class TDataCursor;
class TDataTable;
class TFieldDescriptor;

class TCursorChanges {
 public:
  explicit TCursorChanges(TDataCursor& cursor);
  TCursorChanges(const TCursorChanges&) = delete;
  TCursorChanges& operator=(const TCursorChanges&) = delete;

  // ---- record changes (the remote forms are with the remote requests) ----
  // The image's record ID is set (unless auto-increment is suppressed).
  void AppendRecord(std::uint8_t* image, bool reposition);
  // 8708 LDB_KEYORRECDELETED when the record the image was read from is no
  // longer the current one (deleted meanwhile), or, optimistically, changed.
  void ModifyRecord(std::uint8_t* image, bool releaseLock, bool reposition);
  void CancelRecord();
  // image: the caller's copy of the current record as read.
  void DeleteRecord(const std::uint8_t* image, bool reposition);
  // The records of these physical numbers deleted as DeleteRecord (without
  // reposition) deletes each, as they stand now; the position stays. Inside
  // a transaction or on an exclusive table each index loses the keys of all
  // of them in its own order, a leaf's run at a time, and the table is
  // flushed once. Records already deleted, and numbers given again, are
  // passed over. Returns how many were deleted. Local tables only.
  std::int64_t DeleteRecords(std::span<const std::int32_t> numbers);
  // The edit's start for GetCurrentRecord(forEdit): the record lock
  // protocol, 8708 LDB_KEYORRECDELETED when the record is no longer what
  // buffer holds.
  void StartEdit(const std::uint8_t* buffer);

  // Appends keep the record IDs their images carry instead of numbering
  // them (a table with an auto-increment field; a remote table is told).
  // (A restructure's copy keeps them for any table through the open
  // settings, Maintenance().RunOptions().KeepRecordIDs, the server not told.)
  void SuppressAutoInc(bool value);

  // ---- a new record image ----
  // Zero-fills the image (RecordSize bytes) and stores each field's
  // default value.
  void InitRecordDefaults(std::uint8_t* buffer);
  // Required flags, minimums and maximums in field order (LDB_REQDERR,
  // LDB_MINVALERR, LDB_MAXVALERR with the field name); a NULL value counts
  // as zeros.
  void CheckRecordConstraints(const std::uint8_t* image);

  // ---- index upkeep on the current index's descent path ----
  bool KeyExists(const std::uint8_t* key);
  // Whether the key would repeat one of a unique index (its older NULL
  // form included); never for an index that repeats values.
  bool DuplicateKey(const std::uint8_t* key);
  [[noreturn]] void RaiseKeyViolation() const;
  void InsertKey(const std::uint8_t* key, std::int32_t link);
  void DeleteKey(const std::uint8_t* key);
  // DeleteKey that finds the key (or its older NULL form) in one descent.
  void RemoveKey(const std::uint8_t* key);
  // Removes keys ascending in the current index's order, a leaf's run with
  // one descent; `removed` counts those gone from the front, also when a
  // removal raises.
  void RemoveKeysInOrder(std::span<const std::uint8_t* const> keys, std::size_t& removed);
  // Inserts keys ascending in the current index's order, with their links,
  // a leaf's worth at a time; `inserted` counts those in from the front.
  void InsertKeysInOrder(std::span<const std::uint8_t* const> keys, std::span<const std::int32_t> links,
                         std::size_t& inserted);
  void ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::int32_t link);

 private:
  // The tests look at the edit lock and the conflict mark.
  friend struct TCursorTestAccess;
  struct TChangeUndo;
  struct TRunKeys;

  TDataTable& Table() const;
  std::vector<std::uint8_t>& Buffer() const;
  void RequireOpen() const;
  [[noreturn]] void RaiseCursorError(TErrorCode code) const;
  bool RecordLocksOff() const;
  // 1 optimistic, else pessimistic (the session's LockProtocol).
  bool OptimisticLocking() const;
  std::int32_t CurrentRecordNumber() const;
  // Selects the slot and builds the image's key for it.
  // select false: the slot's descriptors are kept when the cursor stands on it.
  void SlotKey(int slot, const std::uint8_t* image, std::uint8_t* key, bool deletedFlag = false, bool select = true);
  bool SkipUniqueTests() const;
  void IncTableRecordCount();
  void DecTableRecordCount();
  // 0 = the current record. A record another cursor of this process holds
  // gives LDB_RECLOCKFAILED at once; another process's lock after the
  // session's retries.
  void LockRecordNumber(std::int32_t number, bool keepReadLock);
  // Record n locked and marked in use (noted in lockedHere, else as the
  // edit lock), the cursor back at mark if the table changed; true when the
  // lock took the read lock, which the caller gives back.
  bool TakeRecordLock(std::int32_t n, const TPositionMark& mark, std::vector<std::int32_t>* lockedHere);
  // 0 = the record this cursor holds locked (nothing when none).
  void UnlockCurrentRecord(std::int32_t number = 0, bool localOnly = false);
  void AppendLocked(std::uint8_t* image, std::int32_t n, bool& blobsChanged, TChangeUndo& undo);
  // deferred: an append run keeps the keys (deferredText: the full-text
  // keys too) to build them at its end.
  void StoreNewRecord(std::uint8_t* image, std::int32_t n, bool& blobsChanged, TChangeUndo& undo, bool deferred,
                      bool deferredText);
  void ModifyLocked(std::uint8_t* image, bool releaseLock, bool optimistic, bool& blobsChanged, TChangeUndo& undo);
  void DeleteLocked(std::int32_t n, bool& blobsChanged, TChangeUndo& undo);
  // The second half of a delete, once the record's keys are gone: its BLOB
  // chains, full-text keys and the record itself (the record buffer holds
  // it, `before` as it was read); copied when `before` is the data file's
  // copy of it, taken under its lock, so that it is not read again.
  void FreeDeletedRecord(std::int32_t n, const std::uint8_t* before, bool& blobsChanged, bool copied = false);
  // DeleteRecords for records that all go under one flush.
  std::int64_t DeleteRecordRun(std::span<const std::int32_t> numbers);
  void WriteCurrentRecord(std::int32_t n);
  // Undoes the key steps of a failed change, last first.
  void TakeBackKeys(const TChangeUndo& undo);
  void StoreDefault(int fieldNo, const TFieldDescriptor& d, std::uint8_t* buffer);
  // Whether the stored value of the field lies on the allowed side of the
  // limit text (at or above a minimum, at or below a maximum).
  bool CheckFieldLimit(const TFieldDescriptor& d, const std::uint8_t* value, const std::string& limit,
                       bool minimum) const;
  // The database's location, for the errors' detail.
  std::string Location() const;

  TDataCursor& cursor_;
  // A cursor of a remote session: every change is a request to the server.
  const bool remote_;
  // The record this cursor holds locked for an edit (0 none).
  std::int32_t lockedRecord_ = 0;
  // An optimistic edit found the record changed by another; kept until the
  // edit is cancelled.
  bool othersChanged_ = false;
  // The keys of the append under way, kept from append to append.
  std::vector<TKeyBuffer> appendKeys_;
};

}  // namespace ldb
