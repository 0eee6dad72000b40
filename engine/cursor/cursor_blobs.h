// The open BLOBs of one cursor and their road to the table's BLOB file.
//
// Every cursor owns one (TDataCursor::Blobs()). It keeps the cursor's BLOB
// buffers: a record's BLOB field holds a handle while its value is open (a
// negative number naming one buffer), and a record change stores the
// modified buffers, frees the chains they replace and writes the new
// references back into the record. As the TBlobCursor of those buffers it
// passes their block operations to the BLOB file of the cursor's table.
// Where the value lives (this process's files or a server) is the cursor's
// road's choice (table_access.h): the public operations go through it, the
// Buffered ones serve a value from this object's buffers.
//
// Invariants:
//   - A handle's id counts up from 1 and is never reused while the cursor
//     lives, so a handle names at most one buffer and is never 0 or positive
//     (those are block numbers).
//   - At most kMaxOpenBlobs buffers are open at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/files/blob_chains.h"
#include "engine/files/data_callbacks.h"

namespace ldb {

class TCursorBlobs final : public TBlobCursor {
 public:
  explicit TCursorBlobs(TDataCursor& cursor) : c_(cursor) {}
  // The cursor's road to its table (table_access.h), handed over once the
  // cursor has chosen it.
  void SetRoad(TTableAccess& road) { road_ = &road; }
  TCursorBlobs(const TCursorBlobs&) = delete;
  TCursorBlobs& operator=(const TCursorBlobs&) = delete;

  // An open BLOB's field holds a handle: a negative number naming one buffer
  // of this cursor. Offsets and lengths are 64-bit; negative ones are refused
  // and values beyond what one BLOB can hold give LDB_BLOBLIMIT. Results are
  // engine codes (0 done).
  TErrorCode OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost, bool tableNumbering,
                      int mode = 0);
  TErrorCode FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering);
  TErrorCode GetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count, std::int64_t offset,
                     std::uint8_t* destination, std::int64_t length);
  TErrorCode PutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                     const std::uint8_t* source, std::int64_t length);
  TErrorCode TruncateBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t newLength);
  // A BLOB field given a whole new value of `length` bytes, as OpenBlob,
  // TruncateBlob to 0 and PutBlob would give it (the value stays open,
  // freed when the record is posted), without reading the value it
  // replaces where nothing needs it: storing the record checks the old
  // chain and gives it back.
  TErrorCode ReplaceBlob(int field, std::uint8_t* record, bool tableNumbering, const std::uint8_t* source,
                         std::int64_t length);
  TErrorCode GetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size);
  // The stored value of a BLOB field of a record image of `recordBytes`
  // bytes read whole into `out`, without opening it as a BLOB of this cursor.
  // False when the value must go through OpenBlob (an open or empty value, a
  // remote table, an engine error): `out` is then to be ignored.
  bool ReadStoredBlob(int field, std::uint8_t* record, std::size_t recordBytes, std::vector<std::uint8_t>& out);
  // The same for the table's field d, shown by the cursor's view or not.
  bool ReadStoredBlob(const TFieldDescriptor& d, std::uint8_t* record, std::size_t recordBytes,
                      std::vector<std::uint8_t>& out);
  bool IsOpenBlob(const std::uint8_t* record) const;
  // Empties every BLOB field of a record image; the chains they named are
  // given back (when the record is written, as for stored values). True
  // when a chain was given back without passing through a buffer.
  bool EmptyRecordBlobs(std::uint8_t* record);
  void AssignBlobStamps(std::uint8_t* record, bool tableNumbering);
  bool SaveModifiedBlobs();
  // The BLOB chains given back so far by this table's changes; a change
  // that fails after storing its values takes back the frees it asked for,
  // since the record on file still names the old chains.
  std::size_t BlobFreeMark() const;
  void TakeBackBlobFrees(std::size_t mark);
  void StoreBlobHandles(std::uint8_t* record, bool tableNumbering);
  // A change that writes a BLOB field as NULL straight into the record (no
  // open value of the field) leaves the old chain named by nothing: the
  // chains `before` names that `after` drops, taken before the values are
  // stored, and given back once they are.
  struct TDroppedChain {
    int Field = 0;
    std::int32_t First = 0;
    std::int32_t Stamp = 0;
  };
  std::vector<TDroppedChain> DroppedChains(const std::uint8_t* before, const std::uint8_t* after) const;
  void FreeDroppedChains(const std::vector<TDroppedChain>& dropped, const std::uint8_t* stored,
                         std::int32_t recordNumber);
  void FreeRecordBlobs(std::uint8_t* record);
  void FreeAllBlobs(bool all);
  std::size_t OpenBlobCount() const { return openBlobs_.size(); }
  // The open buffers, in the order they were opened.
  struct TOpenBlob {
    std::int32_t Id = 0;
    std::unique_ptr<TBlobBuffer> Buffer;
  };
  const std::vector<TOpenBlob>& OpenBuffers() const { return openBlobs_; }
  // Forgets every buffer without storing or freeing anything (the table went).
  void DropBuffers() { openBlobs_.clear(); }
  std::int32_t GetBlobStamp(int field, const std::uint8_t* record, bool tableNumbering) const;
  void SetBlobStamp(int field, std::uint8_t* record, bool tableNumbering, std::int32_t value) const;
  std::uint32_t GetBlobBlockSize() const;
  std::int64_t BlobBlocksNeeded(std::int64_t length);
  bool VerifyBlob(bool verifyOnly, std::int32_t& firstBlock, bool tolerant, std::int32_t recordNumber,
                  std::int32_t stamp);

  // ---- TBlobCursor: the block operations BLOB buffers call ----
  bool GetBlobBlock(std::int32_t n, bool readAhead, TBlock*& block, std::int32_t countHint) override;
  void NewBlobBlock(TBlock*& block) override;
  void ReleaseBlobBlock(TBlock*& block) override;
  std::int32_t GetBlobBlockDataSize() override;
  std::int32_t GetBlobBlockCount() override;
  bool FreeBlobChain(TBlock*& block, std::int32_t count, bool tolerant, std::int32_t recordNumber,
                     std::int32_t stamp) override;
  bool DeleteBlobData(std::int32_t& firstBlock, std::int32_t stamp, bool tolerant,
                      std::int32_t recordNumber) override;
  bool WalkBlobChain(std::int32_t firstBlock, std::int32_t stamp, std::vector<TFreedBlock>& chain,
                     TErrorCode& error) override;
  void FreeWalkedBlobChain(const std::vector<TFreedBlock>& chain) override;
  [[noreturn]] void RaiseBlobError(TErrorCode code) override;

  // ---- the buffers themselves, for the cursor's roads ----
  // The operations of the same names served from this object's buffers.
  TErrorCode BufferedOpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost, bool tableNumbering,
                              int mode);
  TErrorCode BufferedFreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering);
  TErrorCode BufferedGetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                             std::int64_t offset, std::uint8_t* destination, std::int64_t length);
  TErrorCode BufferedPutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                             const std::uint8_t* source, std::int64_t length);
  TErrorCode BufferedTruncateBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t newLength);
  TErrorCode BufferedGetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size);
  TFieldDescriptor BlobFieldDescriptor(int field, bool tableNumbering) const;
  TBlobBuffer* FindBlob(std::int32_t handle);
  std::int32_t BlobReference(const TFieldDescriptor& d, const std::uint8_t* record) const;
  TErrorCode OpenedBlob(int field, std::uint8_t* record, bool tableNumbering, TFieldDescriptor& d,
                        TBlobBuffer*& buffer);
  void WriteBlobReference(const TFieldDescriptor& d, std::uint8_t* record, std::int32_t value, bool empty) const;
  void DropBlob(std::int32_t id);

 private:
  // A buffer for a field's stored value (`value` its first block, `stamp`
  // its stamp), given the next id; not yet among the open ones.
  TErrorCode NewBuffer(int field, const std::uint8_t* record, std::int32_t value, std::uint32_t stamp, bool freeOnPost,
                       TOpenBlob& open);
  // The cursor's error for this table.
  [[noreturn]] void Raise(TErrorCode code) const;
  void RequireOpen() const;

  TDataCursor& c_;
  TTableAccess* road_ = nullptr;
  std::vector<TOpenBlob> openBlobs_;
  std::int32_t nextBlobId_ = 1;
};

}  // namespace ldb
