// The BLOB file (.BLB) of a table with BLOB fields: a 512-byte header, then
// blocks of one fixed size numbered from 1, each an 18-byte block header
// (previous, next, used bytes, stamp, total length) and a data area.
//
// Block n starts at 512 + (n - 1) * block size (64-bit arithmetic). The block
// size comes from the data file header; sizes of 18 bytes or less, or too big
// for the 16-bit used-bytes count, are refused as a damaged header before any
// buffer is sized. Links read from blocks are checked against the block count
// before they are fetched, and chain walks (blob_chains.cpp) are bounded.
//
// Blocks are reached through GetBlock/NewBlock, which give one use, and
// ReleaseBlock; the cache is the data file's (record_cache.h, with its disk
// side in cached_file.h): eviction, late writes inside transactions, runs of
// consecutive dirty blocks written with one write each.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/cached_file.h"
#include "engine/files/data_callbacks.h"
#include "engine/services/engine_errors.h"
#include "engine/files/record_cache.h"

namespace ldb {

class TBlobFile;

inline constexpr std::int64_t kBlobHeaderSize = 512;
inline constexpr std::int32_t kBlockHeaderSize = 18;
inline constexpr std::uint8_t kBlobFileVersion = 5;
inline constexpr std::int64_t kMaxBlockCount = 2000000000;
inline constexpr std::int64_t kMaxBlobFileBytes = 4000000000;
inline constexpr std::int64_t kBlockReadAheadBytes = 16384;
// Ordinary read-ahead runs a sequential scan reads with one call at most.
inline constexpr std::int32_t kSequentialReadRuns = 4;
// The used-bytes count of a block is 16 bits wide.
inline constexpr std::int64_t kMaxBlobBlockSize = 65535 + kBlockHeaderSize;
inline constexpr std::size_t kBlockPoolCapacity = 32;
inline constexpr std::size_t kBlockCacheGrowStep = 32;

// Lock bytes.
inline constexpr std::int64_t kBlobReadLockBase = 0xFFFFFFFF;  // slot r at base - r
inline constexpr std::int64_t kBlobWriteLockOffset = 0xFFFEFFFF;
inline constexpr std::int64_t kBlobWriteLockLength = 65536;

namespace blbhdr {
inline constexpr int kChangeCounter = 0;
inline constexpr int kVersion = 8;
inline constexpr int kFreeListHead = 9;
inline constexpr int kNextBlock = 13;
inline constexpr int kModifiedFlag = 17;
}  // namespace blbhdr

namespace blkhdr {
inline constexpr int kPrevious = 0;
inline constexpr int kNext = 4;
inline constexpr int kUsed = 8;
inline constexpr int kStamp = 10;
inline constexpr int kTotalLength = 14;
}  // namespace blkhdr

// Blocks needed for a value of `length` bytes with `dataSize` bytes a block.
std::int64_t BlobBlocksNeeded(std::int64_t length, std::int64_t dataSize);

class TBlock : public TCacheEntry {
 public:
  explicit TBlock(TBlobFile* owner);

  void LoadFromBuffer(std::uint8_t* bytes) override;
  void SaveToBuffer(std::uint8_t* bytes) override;
  void Clear();
  // Copies min(n, used bytes - offset) bytes from the offset; n above the
  // data area raises the BLOB length error.
  std::int32_t ReadData(std::int32_t offset, std::int32_t n, std::uint8_t* out) const;
  std::int32_t WriteData(std::int32_t offset, std::int32_t n, const std::uint8_t* bytes);

  void SetStamp(std::int32_t v);
  void SetTotalLength(std::int32_t v);
  void SetPrevious(std::int32_t v);
  void SetNext(std::int32_t v);
  void Release() { ReleaseUse(); }

  std::uint16_t GetUsed() const { return Used; }
  std::int32_t GetStamp() const { return Stamp; }
  std::int32_t GetTotalLength() const { return TotalLength; }
  std::int32_t GetPrevious() const { return Previous; }
  std::int32_t GetNext() const { return Next; }
  std::int32_t DataSize() const { return std::int32_t(Data.size()); }
  const std::uint8_t* GetData() const { return Data.data(); }
  void SetDataSize(std::size_t size);

  TBlobFile* Owner;

 private:
  // Stores a block-header value; the block turns dirty only when it changes.
  void SetHeaderValue(std::int32_t& value, std::int32_t v);

  std::array<std::uint8_t, kBlockHeaderSize> HeaderImage{};
  std::vector<std::uint8_t> Data;
  std::uint16_t Used = 0;
  std::int32_t Stamp = 0;
  std::int32_t TotalLength = 0;
  std::int32_t Previous = 0;
  std::int32_t Next = 0;
};

class TBlobFile : public TCachedTableFile {
 public:
  explicit TBlobFile(TDataFileHost& table);
  ~TBlobFile() override;

  // Given by the table before opening or creating (0 means 512).
  void SetBlockSize(std::uint32_t size);
  std::uint32_t GetBlockSize() const { return BlockSize; }

  void Open() override;
  void Close() override;
  void CreateFile() override;

  // ---- header (read, write and change detection: TCachedTableFile) ------------
  void Empty();
  void CheckHeader();

  // Negative for a damaged header; saturates instead of wrapping.
  std::int32_t GetBlockCount() const {
    return std::int32_t(std::max<std::int64_t>(std::int64_t(I32(blbhdr::kNextBlock)) - 1, INT32_MIN));
  }
  std::int32_t GetNextBlockNumber() const { return I32(blbhdr::kNextBlock); }
  std::int32_t GetFreeListHead() const { return I32(blbhdr::kFreeListHead); }
  std::int32_t GetDataSize() const { return std::int32_t(BlockSize) - kBlockHeaderSize; }
  bool IsEncrypted() const { return Host.IsEncrypted(); }

  // ---- blocks ------------------------------------------------------------------
  bool GetBlock(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead,
                TBlock*& block);
  void ReleaseBlock(TBlock*& block);
  std::int32_t GetFreeBlockNumber() const;
  TBlock* NewBlock(TFileCursor* cursor);
  void FreeBlock(TBlock& block);
  void SetFreeListHead(std::int32_t n);
  bool WriteDirtyBlocks();
  void DiscardBlocks();
  void TrimBlockCache();
  std::size_t CachedBlockCount() const { return Cache.Count(); }
  std::size_t BlockCacheCapacity() const { return Cache.Capacity(); }
  std::size_t BlocksInUse() const { return Cache.InUseCount(); }
  std::int64_t BlockOffset(std::int32_t n) const;
  std::int64_t BlockWrites() const { return UnitWrites(); }

  // ---- chains (blob_chains.cpp) -------------------------------------------------
  bool FreeBlob(TFileCursor* cursor, std::int32_t& firstBlock, bool tolerant, std::int32_t recordNumber,
                std::int32_t stamp);
  bool FreeChain(TFileCursor* cursor, TBlock*& block, bool tolerant, std::int32_t recordNumber,
                 std::int32_t stamp, std::int32_t count);
  bool VerifyFile(TFileCursor& cursor, bool verifyOnly);
  bool VerifyBlob(TFileCursor& cursor, bool verifyOnly, bool tolerant, std::int32_t recordNumber,
                  std::int32_t stamp, std::int32_t& firstBlock);
  // True when n may be followed as a link: 1 up to the block count.
  bool ValidLink(std::int64_t n) const { return n >= 1 && n <= GetBlockCount(); }

  // ---- locks -------------------------------------------------------------------
  bool WriteLock();
  bool WriteUnlock();
  bool ReadLock(std::int32_t& slot);
  bool ReadUnlock(std::int32_t slot);

 private:
  // TCacheClient
  std::unique_ptr<TCacheEntry> CreateEntry() override;
  void ResetEntry(TCacheEntry& entry) override;
  [[noreturn]] void RaiseCacheCorrupt() override { RaiseError(LDB_MEMOCORRUPT); }
  // TCachedTableFile
  std::int64_t UnitOffset(std::int32_t n) const override { return BlockOffset(n); }
  std::int64_t UnitSize() const override { return BlockSize; }

  void SetCacheSize();
  std::size_t CacheTarget() const;
  void RequireBlockLayout() const;
  // Reads `count` blocks from n; only the first `required` must be in the file.
  void ReadBlockRun(std::int32_t n, std::int32_t count, std::int32_t required);
  // Blocks a sequential scan reads at once.
  std::int32_t SequentialRunLength() const;
  // Fetches a block that a chain operation needs; a change found by the
  // cursor on the way is refused, since the chain may no longer be ours.
  TBlock* FetchForChain(TFileCursor* cursor, std::int32_t n, std::int32_t countHint);
  bool IsFreeBlock(TFileCursor* cursor, const TBlock& block);
  bool FreeListSound(TFileCursor& cursor);

  std::uint32_t BlockSize = 512;
  std::int32_t BlocksPerRead = 1;
  // The block just past the last run read: a miss there is a sequential scan.
  std::int32_t SequentialNext = 0;
};

}  // namespace ldb
