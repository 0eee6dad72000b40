// What the data file (.DAT) and the BLOB file (.BLB) call in the layers that
// use them.
//
// The files never include the table or the cursor. The table that owns the
// files implements TDataFileHost (names for error context, session settings,
// table state); the cursor implements TFileCursor (change detection on a
// cache miss, read-ahead counts, verification log) and TBlobCursor (the block
// operations through which BLOB buffers reach the BLOB file). Any of the
// cursor pointers the files take may be null: then no change check runs and
// read-ahead falls back to the file's own count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/services/engine_errors.h"

namespace ldb {

class TBlock;
struct TFreedBlock;

class TDataFileHost {
 public:
  virtual ~TDataFileHost() = default;

  // Error context: table name and database location.
  virtual std::string TableName() const = 0;
  virtual std::string DatabaseLocation() const = 0;

  // Session settings.
  virtual std::int32_t RecordBufferBytes() const = 0;
  virtual std::int32_t RecordBufferCount() const = 0;
  virtual std::int32_t BlobBufferBytes() const = 0;
  virtual std::int32_t BlobBufferCount() const = 0;
  virtual bool ForceBufferFlush() const = 0;
  virtual bool StrictChangeDetection() const = 0;

  // Table state. The written flag is the table's "modified since open".
  virtual bool InTransaction() const = 0;
  virtual bool WrittenFlag() const = 0;
  virtual void SetWrittenFlag() = 0;
  // The index file's internal-primary flag: such tables always append.
  virtual bool InternalPrimaryIndex() const = 0;
  // Encryption is a data file header flag; the BLOB file asks the table.
  virtual bool IsEncrypted() const = 0;
  // Called before a file of the table writes dirty units early to make room
  // in its cache: a record must not reach the disk before the BLOB blocks
  // it names.
  virtual void BeforeEarlyWrite(const void* /*file*/) {}
  // True when a live record names a BLOB value that starts at block n: the
  // block is no free block, whatever its header says. A host that cannot
  // tell says true.
  virtual bool BlobValueStartsAt(std::int32_t /*n*/) { return true; }
};

class TFileCursor {
 public:
  virtual ~TFileCursor() = default;
  // Called before records or blocks are read from disk when change detection
  // is not strict: true when another process had changed the table and the
  // caches were dropped; the caller then starts its operation again.
  virtual bool SyncWithTable() = 0;
  // Records (the current one included) that follow (direction 1) or precede
  // the current one in the current order with physical numbers that run on
  // without a gap, at most limit.
  virtual std::int32_t CountConsecutiveRecords(std::int32_t limit, int direction) = 0;
  // One line of a verify or repair run.
  virtual void DoVerifyLog(const std::string& text) = 0;
};

// The block operations of a cursor, as BLOB buffers use them. Each passes to
// the BLOB file of the cursor's table.
class TBlobCursor {
 public:
  virtual ~TBlobCursor() = default;
  // Block n with one use; false when the table changed and the caller must
  // start its walk again (no block then).
  virtual bool GetBlobBlock(std::int32_t n, bool readAhead, TBlock*& block,
                            std::int32_t countHint) = 0;
  // A free or appended block with one use, cleared.
  virtual void NewBlobBlock(TBlock*& block) = 0;
  // Drops one use and sets block to null.
  virtual void ReleaseBlobBlock(TBlock*& block) = 0;
  virtual std::int32_t GetBlobBlockDataSize() = 0;
  // Blocks in the file (next block number - 1): the range of valid links.
  virtual std::int32_t GetBlobBlockCount() = 0;
  // Frees `block` (held by the caller, released here) and the blocks after it.
  virtual bool FreeBlobChain(TBlock*& block, std::int32_t count, bool tolerant,
                             std::int32_t recordNumber, std::int32_t stamp) = 0;
  // Frees the chain that starts at firstBlock and sets it to 0.
  virtual bool DeleteBlobData(std::int32_t& firstBlock, std::int32_t stamp, bool tolerant,
                              std::int32_t recordNumber) = 0;
  // The chain from firstBlock checked for a store from its blocks' headers
  // alone (TBlobFile::WalkChainHeaders); false with error 0 when the walk
  // must go through the blocks.
  virtual bool WalkBlobChain(std::int32_t, std::int32_t, std::vector<TFreedBlock>&, TErrorCode& error) {
    error = 0;
    return false;
  }
  // Gives back a chain WalkBlobChain walked.
  virtual void FreeWalkedBlobChain(const std::vector<TFreedBlock>&) {}
  // Raises `code` with the table's name and database as context.
  [[noreturn]] virtual void RaiseBlobError(TErrorCode code) = 0;
};

}  // namespace ldb
