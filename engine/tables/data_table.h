// One open table of a database directory, shared by every cursor of that
// directory that has it open. It owns the table's data, index and BLOB file
// objects, counts its users, opens, creates, renames, deletes and empties the
// files, holds the table's locks for every cursor of the process, notices
// other processes' changes through the header change counters, writes back
// or drops its buffers, and carries the directory's transaction for its files.
//
// Invariants:
//   - Files are named path + table name + ".DAT"/".IDX"/".BLB"; they learn
//     their names only when the table opens, creates, renames or deletes them.
//   - After a failed open no file of the table stays open.
//   - A missing .IDX is an error (the index definitions would be lost), unless
//     the opener is a repair that rebuilds the indexes; the name lookup below
//     is case-blind, so a name differing in case never counts as missing.
//   - Every lock is taken at most once per process and released exactly once;
//     a lock taken in several parts releases the parts it took when a later
//     part fails. A failed record lock holds no read lock when it raises.
//   - While the table is in a transaction its buffers are only marked, never
//     written, until the commit; a rollback re-reads the headers.
//   - Exclusive tables and tables with read-only files take no locks and never
//     run the change test. Buffers of a read-only table are never written.
//   - Called from one thread at a time (the session serialises its work).
//
// A table of a remote session keeps no files and takes no locks: it is open
// on the server, and holds only what the server sent when a cursor opened it
// (the data header with its field descriptors, the index and BLOB change
// counters); every file operation does nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/files/record_sort.h"
#include "engine/files/blob_file.h"
#include "engine/files/data_file.h"
#include "engine/files/index_file.h"
#include "engine/services/records_bitmap.h"
#include "platform/os/files.h"

namespace ldb {

class TDataDirectory;
class TDataSession;

// What a new table is made of.
struct TTableDefinition {
  std::vector<TFieldDescriptor> Fields;
  // Entry 0 the primary index, 1..SecondaryIndexCount the secondary indexes,
  // entry 32 the text index.
  std::array<TIndexDescriptor, kIndexSlotCount> Indexes{};
  int SecondaryIndexCount = 0;
  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  std::string Description;
  bool Encrypted = false;
  std::string Password;
  std::uint32_t BlobBlockSize = kDefaultBlobBlockSize;
  // A temporary table made for a statement's result: its last
  // close keeps it, emptied, for the next result of the same definition
  // (TDataDirectory::TakeParkedTable).
  bool Reusable = false;
};

class TDataTable final : public TDataFileHost, public TIndexFileHost, private TRecordSortHost {
 public:
  explicit TDataTable(TDataDirectory& directory);
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ---- life and sharing ---------------------------------------------------------
  TDataDirectory& Directory() const { return directory_; }
  TDataSession& Session() const;
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) {
    if (name != name_) name_ = name;
  }
  void SetExclusive(bool value) { exclusive_ = value; }
  void SetInMemory(bool value) { inMemory_ = value; }
  void SetTemporary(bool value) { temporary_ = value; }
  bool Exclusive() const { return exclusive_; }
  bool InMemory() const { return inMemory_; }
  bool Temporary() const { return temporary_; }
  bool IsOpen() const { return open_; }
  bool ReadOnly() const { return readOnly_; }
  bool ReadOnlyFiles() const { return readOnlyFiles_; }
  bool IndexFileRecreated() const { return indexFileRecreated_; }
  // A writer was stopped between the records and the indexes of a flush:
  // the indexes are to be built again from the records.
  bool CommitStoppedUnderWay() const { return index_.Opened && index_.CommitStoppedUnderWay(); }
  std::uint16_t OpenCount() const { return openCount_; }
  std::uint16_t UserCursorCount() const { return userCursorCount_; }
  bool IsRemote() const;
  // From the reply of a cursor's open request: the read-only flag (servers
  // from 30800 on), the read-only-files flag, the data header, its field
  // descriptors and the index and BLOB change counters. Everything is read
  // and checked before anything is taken.
  void ReadRemoteTableInfo();

  void Open(bool repairIndex = false, bool verifyOpen = false);
  void Close(bool discardTemporary);
  void CreateFiles(const TTableDefinition& definition);
  // After CreateFiles, for a creator that goes on using the table: its files
  // are written as a close writes them, and it stands as an open leaves it,
  // with nothing read back.
  void KeepCreatedOpen();
  // Checks that every file can go before the first is deleted.
  void DeleteFiles();
  void RenameFiles(const std::string& newName, bool backup);
  void SetFileNames();
  // ---- kept open between uses (idle; see TDataDirectory) ---------------------------
  // Whether the last user's close may keep the table open, idle: a shared
  // open of a local disk table that is not temporary, not opened for a
  // verify or repair, and holds no transaction.
  bool CanGoIdle() const;
  // Instead of the last user's close: every lock goes and the files'
  // handles go idle (the share modes with them where no other handle of
  // the process uses the file); the files, mapped heads, headers and caches
  // stay. False, with only the locks gone, when a handle cannot go idle.
  bool GoIdle();
  bool Idle() const { return idle_; }
  // A plain open of an idle table: the share modes are taken back, each
  // name must still name the file held, and no change counter may have
  // moved. False when any of that fails: the caller closes the table fully
  // and opens it anew, as if it had never been kept.
  bool Reuse();
  // A statement that reads no row (its condition fails for every row, or
  // its TOP is 0) needs only the description of an idle table: it is lent
  // as it lies, its handles left idle, no share mode taken back and no
  // counter checked, once each name is known to name the file held still
  // (the name watch answers that without a stat while no event concerned
  // the names). Rows another process changed meanwhile are no concern of a
  // rowless answer. False when the table was not kept idle by this process
  // or a name no longer names its file (restructured, renamed, deleted).
  bool Describe();
  // A described table opened to be read or written: its files are taken
  // back as Reuse takes them; false when they are no longer the table's.
  bool Activate();
  // True once after a Reuse: the headers held are those on disk (no
  // counter moved), so the first cursor need not check them again, as no
  // cursor of a table in use does.
  bool TakeReused() {
    const bool reused = reused_;
    reused_ = false;
    return reused;
  }
  // Whether one of the table's open files is that registry object.
  bool UsesFile(const TAbstractFile* file) const;
  // ---- kept emptied for the next result of its shape (see TDataDirectory) -----------
  // Whether the last user's close may keep the table, emptied, for the next
  // create of the same definition: a reusable temporary table, exclusive, in no transaction, whose fields, header values and index
  // definitions are still those it was made with.
  bool CanPark() const;
  // Instead of the last user's close: the rows and keys go, and the files
  // stay open, as a create leaves them, for no user.
  void Park();
  // A parked table taken for a new user; false when it was parked by
  // another process (the parent of this forked one).
  bool Unpark();
  // The definition a reusable table's creator gave, before the create
  // completed it, and whether a later creator gives one equal to it.
  void KeepDefinitionGiven(TTableDefinition given);
  bool MadeAs(const TTableDefinition& definition) const;

  void AddUse() { ++userCursorCount_; }
  void ReleaseUse() {
    if (userCursorCount_ > 0) --userCursorCount_;
  }

  // ---- whole-file operations ------------------------------------------------------
  void EmptyTable();
  void EmptyIndexFile();
  void BackupIndexFile();
  void RestoreIndexFile(bool skipCopy, bool deleteBackup);
  void VerifyHeaders(TFileCursor& dataCursor, TIndexCursor& indexCursor, bool repair, bool& dataOk,
                     bool& indexOk, bool& blobOk);
  bool VerifyBlobHeader(TFileCursor& cursor, bool repair);
  void CheckHeaders();

  // ---- change detection and buffers -------------------------------------------------
  // Re-reads headers another process changed and drops the stale caches.
  // Never for an exclusive table, nor while the table holds its transaction:
  // no one else can write then, and the headers and buffers in memory carry
  // unwritten changes, which the older headers on disk would throw away.
  bool RefreshIfChanged();
  // Maps the change counters at the head of each open file from the table's
  // own descriptors, once for every cursor of the table; the mappings go
  // when the files close. False when they cannot be mapped (a table in
  // memory or on a server, a file too short).
  bool MapFileHeads();
  // Whether a counter on disk differs from the header in memory, read with
  // no system call; true while the heads are not mapped.
  bool CountersMovedOnDisk() const;
  void FlushBuffers(bool trim, bool forceData, bool forceIndex, bool forceBlob, bool flushToDisk);
  void MarkHeadersModified(bool data, bool index, bool blob);
  void DiscardBuffers(bool trim, bool reread, bool indexPages = true);

  // ---- transactions ---------------------------------------------------------------
  void BeginTransaction();
  // The commit's write lock in one try: false, with nothing taken, when
  // another process has a part of it; true when taken or not needed (a
  // read-only or remote table).
  bool TryLockForCommit();
  void CommitTransaction(bool end, bool flush);
  void EndTransaction(bool end);
  void RollbackTransaction();
  bool InTransaction() const override { return inTransaction_; }
  // Whether the table's files were written since it opened.
  bool WrittenFlag() const override { return modifiedSinceOpen_; }

  // ---- locks (table_locks.cpp) -----------------------------------------------------
  bool LockRecord(std::int32_t n);
  // LockRecord and MarkRecordInUse for each of `numbers` in turn, one call
  // for a run of records, up to the first that a cursor of the process
  // holds in use already (left untouched); `locked` counts those taken from
  // the front, also when a lock fails and raises. True when a lock saw the
  // table changed.
  bool LockRecordRun(std::span<const std::int32_t> numbers, std::size_t& locked);
  // UnmarkRecordInUse and UnlockRecord for each, as a run's locks go back.
  void UnlockRecordRun(std::span<const std::int32_t> numbers);
  void UnlockRecord(std::int32_t n);
  void UnlockRecords(bool deferredOnly);
  bool LockTable();
  void UnlockTable();
  bool ReadLock();
  void ReadUnlock();
  bool HoldReadLock();
  // The held read lock in one try: false, with nothing taken, when a writer
  // has the table; true when held (or not needed).
  bool TryHoldReadLock();
  void ReleaseHeldReadLock();
  bool WriteLock();
  // The write lock a record change takes: none inside a transaction, which
  // writes only at its commit.
  bool ChangeLock();
  void WriteUnlock();
  void TransactionLock();
  // RefreshIfChanged without the transaction guard, for the transaction's start.
  bool RereadChangedHeaders();
  void TransactionUnlock();
  void MarkRecordLocked(std::int32_t n);
  void UnmarkRecordLocked(std::int32_t n);
  bool IsRecordLocked(std::int32_t n);
  void MarkRecordInUse(std::int32_t n);
  void UnmarkRecordInUse(std::int32_t n);
  bool RecordInUse(std::int32_t n);
  bool TableLocked() const { return tableLocked_; }
  bool HasReadLock() const { return readLock_; }
  bool HasHeldReadLock() const { return heldReadLock_; }
  bool HasWriteLock() const { return writeLock_; }
  bool HasTransactionLock() const { return transactionLock_; }
  bool TableUnlockDeferred() const { return tableUnlockDeferred_; }
  bool IsUnlockDeferred(std::int32_t n);

  // ---- the files ---------------------------------------------------------------
  // Each file keeps its own header state: the data file the field
  // descriptors, record size, record IDs, stamps and records; the index file
  // the record count, index descriptors and pages. Callers ask the file.
  TDataFile& DataFile() { return data_; }
  TIndexFile& IndexFile() { return index_; }
  TBlobFile& BlobFile() { return blob_; }

  // Rewrites the records in the request's key order (run files in the
  // session's private folder); the number of rows kept.
  std::int32_t SortRecords(const TSortRequest& request) { return ldb::SortRecords(data_, *this, request); }

  // Forwarding to the BLOB file; without BLOB fields (or an open .BLB) the
  // BLOB routines answer as if all were well.
  // The .BLB is opened when the header counts BLOB fields, or when a field
  // descriptor is a BLOB field and the file is there: one damaged count
  // does not hide the values.
  bool HasBlobFile() const { return blob_.Opened; }
  std::int32_t GetBlobChangeCount() const { return HasBlobFile() ? blob_.GetChangeCount() : 0; }
  std::int32_t GetBlobBlockCount() const { return HasBlobFile() ? blob_.GetBlockCount() : 0; }
  TBlock* NewBlobBlock(TFileCursor* cursor) { return blob_.NewBlock(cursor); }
  bool GetBlobBlock(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead,
                    TBlock*& block) {
    return blob_.GetBlock(cursor, n, countHint, readAhead, block);
  }
  void ReleaseBlobBlock(TBlock*& block) { blob_.ReleaseBlock(block); }
  bool FreeBlob(TFileCursor* cursor, std::int32_t& firstBlock, bool tolerant, std::int32_t recordNumber,
                std::int32_t stamp) {
    return !HasBlobFile() || blob_.FreeBlob(cursor, firstBlock, tolerant, recordNumber, stamp);
  }
  bool FreeBlobChain(TFileCursor* cursor, TBlock*& block, bool tolerant, std::int32_t recordNumber,
                     std::int32_t stamp, std::int32_t count) {
    return !HasBlobFile() || blob_.FreeChain(cursor, block, tolerant, recordNumber, stamp, count);
  }
  bool VerifyBlob(TFileCursor& cursor, bool verifyOnly, bool tolerant, std::int32_t recordNumber,
                  std::int32_t stamp, std::int32_t& firstBlock) {
    return !HasBlobFile() || blob_.VerifyBlob(cursor, verifyOnly, tolerant, recordNumber, stamp, firstBlock);
  }

 private:
  std::string FileNameWith(const char* extension) const;
  void SetFileFlags(TFileHandler& file, const std::string& name);
  void OpenIndexFile(bool repairIndex);
  void OpenBlobFile();
  bool DescriptorsHaveBlob() const;
  void CloseFiles();
  void UnmapFileHeads();
  bool HasTemporaryIndex() const;
  // An idle or described table's handles active again, each name still
  // naming its file, the heads mapped; false when any fails.
  bool TakeBackFiles();
  // Whether every open file's name still names the file held, with the
  // attributes last seen (the events queued meanwhile read first).
  bool NamesStillNameFiles();
  [[noreturn]] void RaiseLockError(TErrorCode code) const;
  void SizeBitmap(TRecordsBitmap& bitmap, std::int32_t n);
  // The parts of one read lock (operation or held) and their slots.
  // Once: a single try, false (nothing held) when busy, instead of the file
  // layer's wait and a raise.
  bool TakeReadSlots(std::int32_t& indexSlot, std::int32_t& blobSlot, bool once = false);
  bool HoldReadLockSkipped() const;
  // The write lock's parts (the semaphore unless the transaction lock holds
  // it, the write ranges); false with none held when one is busy.
  bool TakeWriteParts(bool once);
  void ReleaseReadSlots(std::int32_t& indexSlot, std::int32_t& blobSlot);
  void ReleaseAllLocks();
  void SleepBeforeRetry();
  // A transaction that has locked many records trades their bytes for the
  // table range (one system lock instead of one per record, each of which
  // the system would otherwise walk past for every new one); the held-locks
  // bitmap still tells which records are this process's. Narrowing goes
  // back to one byte per record still held, letting go of the deferred ones
  // (or of all of them).
  void EscalateRecordLocks();
  void NarrowRecordLocks(bool deferredOnly);

  TDataDirectory& directory_;
  std::uint16_t openCount_ = 0;
  std::uint16_t userCursorCount_ = 0;
  std::string name_;
  bool open_ = false;
  bool idle_ = false;
  bool reused_ = false;
  // Taken from the parked list and not yet opened: the headers held are
  // those its own park wrote (and CanPark checked), so the first cursor
  // need not check them again.
  bool unparked_ = false;
  bool describedOnly_ = false;
  // The process that kept the table idle (a forked child inherits it).
  std::uint32_t idleProcess_ = 0;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyFiles_ = false;
  bool inMemory_ = false;
  bool temporary_ = false;
  // Made for a statement's result and gone with its last close: it takes
  // no part in the directory's transactions (BeginTransaction).
  bool statementResult_ = false;
  TDataFile data_;
  TIndexFile index_;
  TBlobFile blob_;
  // The first 4 bytes (change counter) of the .DAT, .IDX and .BLB.
  std::array<plat::MappedFileHead, 3> heads_;
  bool headsMapped_ = false;
  bool indexFileRecreated_ = false;
  bool blobBlockSizeMismatch_ = false;
  TRecordsBitmap heldLocks_;
  TRecordsBitmap recordsInUse_;
  TRecordsBitmap deferredUnlocks_;
  bool heldReadLock_ = false;
  bool tableLocked_ = false;
  bool tableLockedAtTransaction_ = false;
  bool tableUnlockDeferred_ = false;
  bool readLock_ = false;
  bool writeLock_ = false;
  bool transactionLock_ = false;
  // The table range stands for the record locks (EscalateRecordLocks).
  bool recordLocksEscalated_ = false;
  // Record locks of a transaction past which the table range is tried.
  static constexpr std::int32_t kRecordLocksBeforeEscalation = 256;
  // Record bytes locked in the transaction, and the count at which the
  // table range is tried (again) in their place.
  std::int32_t transactionRecordLocks_ = 0;
  std::int32_t nextEscalation_ = kRecordLocksBeforeEscalation;
  std::int32_t readIndexSlot_ = 0;
  std::int32_t readBlobSlot_ = 0;
  std::int32_t heldIndexSlot_ = 0;
  std::int32_t heldBlobSlot_ = 0;
  bool inTransaction_ = false;
  bool modifiedSinceOpen_ = false;
  std::int32_t remoteIndexChangeCount_ = 0;
  std::int32_t remoteBlobChangeCount_ = 0;
  // What a reusable table was made of, and the parts of its description a
  // user could change since (CanPark); null for every other table.
  struct TMadeShape {
    std::unique_ptr<TTableDefinition> Given;
    std::vector<std::uint8_t> DataHeader;
    std::vector<TFieldDescriptor> Fields;
    TIndexDescriptor Primary;
    TIndexDescriptor Text;
    bool InternalPrimary = false;
  };
  std::unique_ptr<TMadeShape> madeShape_;
 private:
  // ---- what the files call back (TDataFileHost, TIndexFileHost, TRecordSortHost) ----
  std::string TableName() const override { return name_; }
  std::string DatabaseLocation() const override;
  std::int32_t RecordBufferBytes() const override;
  std::int32_t RecordBufferCount() const override;
  std::int32_t BlobBufferBytes() const override;
  std::int32_t BlobBufferCount() const override;
  std::int32_t IndexBufferSize() const override;
  bool ForceBufferFlush() const override;
  bool StrictChangeDetection() const override;
  void SetWrittenFlag() override { modifiedSinceOpen_ = true; }
  bool InternalPrimaryIndex() const override { return index_.Opened && index_.GetInternalPrimaryIndex(); }
  void ScrambleBlock(std::uint8_t* data, std::size_t count) override;
  void UnscrambleBlock(std::uint8_t* data, std::size_t count) override;
  bool IsBlobField(std::uint16_t fieldNumber, std::string& fieldName) const override;
  std::string MakeTemporaryIndexFileName() override;

  bool IsEncrypted() const override { return data_.IsEncrypted(); }
  void BeforeEarlyWrite(const void* file) override;
  bool BlobValueStartsAt(std::int32_t n) override;
  // Marks the BLOB header before a flush's first write of blocks or records
  // that take or give back blocks (and lists again what a stopped writer
  // left); FlushBuffers clears the mark with the last header write.
  void StartBlobListing();
  bool MarkLiveBlobChains(std::vector<std::uint8_t>& live);
  // visit(first block, stamp) for each BLOB value a live record names, in
  // record order, until it answers false; false then, and when a record
  // cannot be read or the descriptors cannot place a BLOB field.
  bool VisitLiveBlobValues(bool readAhead, const std::function<bool(std::int32_t, std::int32_t)>& visit);
  bool blobListing_ = false;
  // Marks the index header as a commit under way before a flush writes
  // records while index pages or the index header wait to be written;
  // FlushBuffers clears the mark with its index header write.
  void StartIndexedCommit();
  bool commitMarked_ = false;
  std::string PrivateDirectory() const override;
  void SetTableRecordCount(std::int32_t count) override { index_.SetRecordCount(count); }
};

}  // namespace ldb
