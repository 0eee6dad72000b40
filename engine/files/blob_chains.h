// BLOB values as chains of blocks, and the in-memory buffer that holds one
// open BLOB of a cursor.
//
// A value of L > 0 bytes takes ceil(L / D) blocks (D = block size - 18),
// linked both ways, all but the last full, the first carrying L, every block
// carrying the value's stamp. An empty value has no chain.
//
// Invariants of every walk here:
//   - A link is followed only when it lies between 1 and the block count.
//   - A walk never takes more blocks than the value's length needs, and every
//     block must carry the stamp of the value it is walked for (and, when a
//     value is loaded or rewritten, name its predecessor), so a looping
//     or crossed chain ends in an error instead of an endless walk, and a
//     store or free never overwrites or frees the blocks of another value.
//   - Blocks are released on every way out.
// The buffer reaches the blocks through its cursor (TBlobCursor,
// data_callbacks.h); TDirectBlobCursor serves a BLOB file directly.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/files/blob_file.h"
#include "engine/files/data_callbacks.h"

namespace ldb {

class TBlobBuffer {
 public:
  explicit TBlobBuffer(TBlobCursor& cursor) : Cursor(cursor) {}
  TBlobBuffer(const TBlobBuffer&) = delete;
  TBlobBuffer& operator=(const TBlobBuffer&) = delete;

  // Resizes (new bytes zero) and marks modified when n differs from the size.
  void SetSize(std::int32_t n);
  std::int32_t GetSize() const { return std::int32_t(Data.size()); }
  void AddReference() { ++ReferenceCount; }
  void ReleaseReference() {
    if (ReferenceCount > 0) --ReferenceCount;
  }
  std::uint8_t* GetData() { return Data.data(); }
  const std::uint8_t* GetData() const { return Data.data(); }
  void KeepOriginal() { Original = Data; }
  const std::vector<std::uint8_t>& GetOriginalData() const { return Original; }
  // The loaded bytes, leaving the buffer empty.
  std::vector<std::uint8_t> TakeData() { return std::move(Data); }

  // The stamp a stored value gets. The stamp of the chain on file is kept, so
  // that storing can recognise the old blocks it reuses or frees.
  void AssignStamp(std::uint32_t stamp) { Stamp = stamp; }
  // Sets both stamps, as when the buffer is opened on a record's value.
  void SetStoredStamp(std::uint32_t stamp) { Stamp = StoredStamp = stamp; }

  // Loads the chain that starts at FirstBlock (not 0).
  void Load();
  // Stores a value of size > 0 in a new chain; the old chain is given back
  // (the BLOB file lists it free once the record naming the new one is on
  // disk). FirstBlock then names the new chain.
  void Save();
  // Stores the empty value: frees the chain, FirstBlock becomes 0.
  void SaveEmpty();

  bool Modified = false;
  std::uint32_t Stamp = 0;
  std::uint32_t StoredStamp = 0;
  std::uint32_t RecordNumber = 0;
  std::uint16_t FieldNumber = 0;
  std::uint32_t FirstBlock = 0;
  bool FreeOnPost = false;
  std::int16_t ReferenceCount = 0;
  std::uint32_t RemoteHandle = 0;

 private:
  bool TryLoad();
  [[noreturn]] void Raise(TErrorCode code) {
    Cursor.RaiseBlobError(code);
    std::abort();  // the cursor always throws; a virtual call hides that from the compiler
  }

  TBlobCursor& Cursor;
  std::vector<std::uint8_t> Data;
  std::vector<std::uint8_t> Original;
  // The old chain a store walked from its headers.
  std::vector<TFreedBlock> OldChain;
};

// Block operations straight on one BLOB file, for callers that are not a
// cursor (table-level work, tools, tests). The file cursor, when given, is
// asked to resynchronise on cache misses.
class TDirectBlobCursor : public TBlobCursor {
 public:
  explicit TDirectBlobCursor(TBlobFile& file, TFileCursor* cursor = nullptr)
      : File(file), SyncCursor(cursor) {}

  bool GetBlobBlock(std::int32_t n, bool readAhead, TBlock*& block, std::int32_t countHint) override {
    return File.GetBlock(SyncCursor, n, countHint, readAhead, block);
  }
  void NewBlobBlock(TBlock*& block) override { block = File.NewBlock(SyncCursor); }
  void ReleaseBlobBlock(TBlock*& block) override { File.ReleaseBlock(block); }
  std::int32_t GetBlobBlockDataSize() override { return File.GetDataSize(); }
  std::int32_t GetBlobBlockCount() override { return File.GetBlockCount(); }
  bool FreeBlobChain(TBlock*& block, std::int32_t count, bool tolerant, std::int32_t recordNumber,
                     std::int32_t stamp) override {
    return File.FreeChain(SyncCursor, block, tolerant, recordNumber, stamp, count);
  }
  bool DeleteBlobData(std::int32_t& firstBlock, std::int32_t stamp, bool tolerant,
                      std::int32_t recordNumber) override {
    return File.FreeBlob(SyncCursor, firstBlock, tolerant, recordNumber, stamp);
  }
  bool WalkBlobChain(std::int32_t firstBlock, std::int32_t stamp, std::vector<TFreedBlock>& chain,
                     TErrorCode& error) override {
    return File.WalkChainHeaders(SyncCursor, firstBlock, stamp, chain, error);
  }
  void FreeWalkedBlobChain(const std::vector<TFreedBlock>& chain) override { File.FreeWalkedChain(chain); }
  [[noreturn]] void RaiseBlobError(TErrorCode code) override { File.RaiseError(code); }

 private:
  TBlobFile& File;
  TFileCursor* SyncCursor;
};

}  // namespace ldb
