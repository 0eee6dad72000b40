// Open BLOBs of the cursor and the block operations through which BLOB
// buffers reach the table's BLOB file.
//
// A handle is the negated id of one buffer of openBlobs_: ids count up from
// 1 and are never reused while the cursor lives, so a handle names at most
// one buffer and is never 0 or positive (those are block numbers).
#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "base/byte_order.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/text_index_words.h"
#include "engine/expressions/exp_token.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// A field whose words the full-text index holds: its old value is kept
// while it changes, for the index to take its words out.
bool TextIndexed(const TDataCursor& cursor, int fieldNo) {
  return cursor.GetTable() && TextIndexHoldsField(cursor.GetTable()->IndexFile(), fieldNo);
}

constexpr int kBlockHeaderBytes = 18;

}  // namespace

TFieldDescriptor TCursorBlobs::BlobFieldDescriptor(int field, bool tableNumbering) const {
  return tableNumbering ? c_.Fields().GetTableFieldDescriptor(field) : c_.Fields().GetFieldDescriptor(field);
}

// The first i32 of a BLOB field, whatever its null byte says: an empty open
// BLOB is NULL and still holds its handle.
std::int32_t TCursorBlobs::BlobReference(const TFieldDescriptor& d, const std::uint8_t* record) const {
  if (std::size_t(d.Offset()) + 9 > c_.Layout().RecordSize) Raise(LDB_FILECORRUPT);
  return std::int32_t(LoadLE32(record + d.Offset() + 1));
}

TBlobBuffer* TCursorBlobs::FindBlob(std::int32_t handle) {
  if (handle >= 0) return nullptr;
  const std::int64_t id = -std::int64_t(handle);
  for (TOpenBlob& open : openBlobs_)
    if (open.Id == id) return open.Buffer.get();
  return nullptr;
}

void TCursorBlobs::DropBlob(std::int32_t id) {
  openBlobs_.erase(std::remove_if(openBlobs_.begin(), openBlobs_.end(), [&](const TOpenBlob& o) { return o.Id == id; }),
                   openBlobs_.end());
}

void TCursorBlobs::WriteBlobReference(const TFieldDescriptor& d, std::uint8_t* record, std::int32_t value,
                                     bool empty) const {
  std::uint8_t bytes[4];
  StoreLE32(bytes, std::uint32_t(value));
  c_.Fields().WriteFieldValue(d, record, empty, false, bytes);
}

TErrorCode TCursorBlobs::OpenedBlob(int field, std::uint8_t* record, bool tableNumbering, TFieldDescriptor& d,
                                   TBlobBuffer*& buffer) {
  d = BlobFieldDescriptor(field, tableNumbering);
  if (d.Type() != kFieldBlob) return LDB_NOTABLOB;
  buffer = FindBlob(BlobReference(d, record));
  return buffer ? LDB_NONE : LDB_INVALIDBLOBHANDLE;
}

TErrorCode TCursorBlobs::OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost,
                                 bool tableNumbering, int mode) {
  RequireOpen();
  size = 0;
  return road_->OpenBlob(field, record, size, freeOnPost, tableNumbering, mode);
}

TErrorCode TCursorBlobs::BufferedOpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost,
                                         bool tableNumbering, int mode) {
  // A remote table has no files to synchronise with.
  std::optional<TOperationScope> scope;
  if (road_->ReadsTableFiles()) scope.emplace(c_.Locks());
  const TFieldDescriptor d = BlobFieldDescriptor(field, tableNumbering);
  if (d.Type() != kFieldBlob) return LDB_NOTABLOB;
  const std::size_t at = d.Offset();
  if (at + 9 > c_.Layout().RecordSize) Raise(LDB_FILECORRUPT);
  const std::int32_t value = std::int32_t(LoadLE32(record + at + 1));
  const std::int32_t stamp = std::int32_t(LoadLE32(record + at + 5));
  if (TBlobBuffer* open = FindBlob(value)) {
    if (mode != 2 || open->FreeOnPost == freeOnPost) {
      open->AddReference();
    } else {
      open->FreeOnPost = freeOnPost;
      if (freeOnPost) open->AddReference();
    }
    size = open->GetSize();
    return LDB_NONE;
  }
  // A remote record may carry the server's handle, which the server checks.
  if (value < 0 && road_->ReadsTableFiles()) return LDB_INVALIDBLOBOFFSET;
  TOpenBlob open;
  if (const TErrorCode code = NewBuffer(field, record, value, std::uint32_t(stamp), freeOnPost, open)) return code;
  TBlobBuffer& buffer = *open.Buffer;
  if (const TErrorCode code = road_->LoadBlob(field, record, mode, tableNumbering, freeOnPost, buffer)) return code;
  // The full-text index removes the old words with the value as loaded.
  if (TextIndexed(c_, d.Number())) buffer.KeepOriginal();
  buffer.AddReference();
  size = buffer.GetSize();
  const std::int32_t handle = -open.Id;
  openBlobs_.push_back(std::move(open));
  WriteBlobReference(d, record, handle, size == 0);
  return LDB_NONE;
}

TErrorCode TCursorBlobs::NewBuffer(int field, const std::uint8_t* record, std::int32_t value, std::uint32_t stamp,
                                   bool freeOnPost, TOpenBlob& open) {
  if (openBlobs_.size() >= kMaxOpenBlobs) return LDB_OPENBLOBLIMIT;
  if (nextBlobId_ == INT32_MAX) return LDB_OPENBLOBLIMIT;
  open.Id = nextBlobId_++;
  open.Buffer = std::make_unique<TBlobBuffer>(*this);
  TBlobBuffer& buffer = *open.Buffer;
  buffer.FieldNumber = std::uint16_t(field);
  buffer.FirstBlock = std::uint32_t(value);
  buffer.FreeOnPost = freeOnPost;
  buffer.SetStoredStamp(stamp);
  buffer.RecordNumber = LoadLE32(record + 1);
  return LDB_NONE;
}

bool TCursorBlobs::ReadStoredBlob(int field, std::uint8_t* record, std::size_t recordBytes,
                                 std::vector<std::uint8_t>& out) {
  RequireOpen();
  return ReadStoredBlob(c_.Fields().GetFieldDescriptor(field), record, recordBytes, out);
}

bool TCursorBlobs::ReadStoredBlob(const TFieldDescriptor& d, std::uint8_t* record, std::size_t recordBytes,
                                 std::vector<std::uint8_t>& out) {
  RequireOpen();
  if (!road_->ReadsTableFiles()) return false;
  const int field = d.Number();
  if (d.Type() != kFieldBlob) return false;
  const std::size_t at = d.Offset();
  if (at + 9 > c_.Layout().RecordSize || at + 9 > recordBytes) return false;
  // An open value (a handle) lives in its buffer; an empty one reads as
  // OpenBlob leaves it. Only a chain on file is read here.
  const std::int32_t value = std::int32_t(LoadLE32(record + at + 1));
  if (value <= 0) return false;
  TBlobBuffer buffer(*this);
  buffer.FieldNumber = std::uint16_t(field);
  buffer.FirstBlock = std::uint32_t(value);
  buffer.SetStoredStamp(LoadLE32(record + at + 5));
  buffer.RecordNumber = LoadLE32(record + 1);
  try {
    TOperationScope scope(c_.Locks());
    buffer.Load();
  } catch (const ELDBEngineError&) {
    // OpenBlob knows the ways back from a failed load (reading a changed
    // record again) and how each failure is reported.
    return false;
  }
  out = buffer.TakeData();
  // The field reads afterwards as it does once an opened value is given
  // back: not null, naming its chain.
  if (!d.NotStored()) record[at] = 1;
  return true;
}

TErrorCode TCursorBlobs::FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) {
  RequireOpen();
  return road_->FreeBlob(field, record, serverFlag, tableNumbering);
}

TErrorCode TCursorBlobs::BufferedFreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) {
  TFieldDescriptor d;
  TBlobBuffer* buffer = nullptr;
  if (const TErrorCode code = OpenedBlob(field, record, tableNumbering, d, buffer)) return code;
  buffer->ReleaseReference();
  if (buffer->ReferenceCount > 0) return LDB_NONE;
  const std::int32_t id = -BlobReference(d, record);
  const TErrorCode code = road_->ReleaseBlob(field, record, tableNumbering, serverFlag, d, *buffer);
  DropBlob(id);
  return code;
}

TErrorCode TCursorBlobs::GetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                                std::int64_t offset, std::uint8_t* destination, std::int64_t length) {
  RequireOpen();
  count = 0;
  return road_->GetBlob(field, record, tableNumbering, count, offset, destination, length);
}

TErrorCode TCursorBlobs::BufferedGetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                                        std::int64_t offset, std::uint8_t* destination, std::int64_t length) {
  if (offset < 0) return LDB_INVALIDBLOBOFFSET;
  if (length < 0) return LDB_INVALIDBLOBLEN;
  TFieldDescriptor d;
  TBlobBuffer* buffer = nullptr;
  if (const TErrorCode code = OpenedBlob(field, record, tableNumbering, d, buffer)) return code;
  const std::int64_t size = buffer->GetSize();
  if (offset + length <= size) {
    if (length > 0) std::memcpy(destination, buffer->GetData() + offset, std::size_t(length));
    count = length;
    return LDB_NONE;
  }
  if (offset < size) {
    count = size - offset;
    std::memcpy(destination, buffer->GetData() + offset, std::size_t(count));
  }
  return LDB_ENDOFBLOB;
}

TErrorCode TCursorBlobs::PutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                                const std::uint8_t* source, std::int64_t length) {
  RequireOpen();
  return road_->PutBlob(field, record, tableNumbering, offset, source, length);
}

TErrorCode TCursorBlobs::BufferedPutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                                        const std::uint8_t* source, std::int64_t length) {
  if (offset < 0) return LDB_INVALIDBLOBOFFSET;
  if (length < 0) return LDB_INVALIDBLOBLEN;
  // One BLOB holds at most what a 32-bit length can say.
  if (offset > INT32_MAX || length > INT32_MAX - offset) return LDB_BLOBLIMIT;
  TFieldDescriptor d;
  TBlobBuffer* buffer = nullptr;
  if (const TErrorCode code = OpenedBlob(field, record, tableNumbering, d, buffer)) return code;
  if (offset + length > buffer->GetSize()) buffer->SetSize(std::int32_t(offset + length));
  if (length > 0) {
    std::memcpy(buffer->GetData() + offset, source, std::size_t(length));
    buffer->Modified = true;
  }
  WriteBlobReference(d, record, BlobReference(d, record), buffer->GetSize() == 0);
  return LDB_NONE;
}

TErrorCode TCursorBlobs::TruncateBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t newLength) {
  RequireOpen();
  return road_->TruncateBlob(field, record, tableNumbering, newLength);
}

TErrorCode TCursorBlobs::BufferedTruncateBlob(int field, std::uint8_t* record, bool tableNumbering,
                                             std::int64_t newLength) {
  if (newLength < 0) return LDB_INVALIDBLOBLEN;
  if (newLength > INT32_MAX) return LDB_BLOBLIMIT;
  TFieldDescriptor d;
  TBlobBuffer* buffer = nullptr;
  if (const TErrorCode code = OpenedBlob(field, record, tableNumbering, d, buffer)) return code;
  buffer->SetSize(std::int32_t(newLength));
  WriteBlobReference(d, record, BlobReference(d, record), newLength == 0);
  return LDB_NONE;
}

TErrorCode TCursorBlobs::ReplaceBlob(int field, std::uint8_t* record, bool tableNumbering, const std::uint8_t* source,
                                     std::int64_t length) {
  RequireOpen();
  if (length < 0) return LDB_INVALIDBLOBLEN;
  if (length > INT32_MAX) return LDB_BLOBLIMIT;
  const TFieldDescriptor d = BlobFieldDescriptor(field, tableNumbering);
  if (d.Type() != kFieldBlob) return LDB_NOTABLOB;
  const std::size_t at = d.Offset();
  if (at + 9 > c_.Layout().RecordSize) Raise(LDB_FILECORRUPT);
  const std::int32_t value = std::int32_t(LoadLE32(record + at + 1));
  // An open value, a server's value and one whose words the full-text
  // index must take out take the ordinary road.
  if (!road_->ReadsTableFiles() || value < 0 || TextIndexed(c_, d.Number())) {
    std::int64_t size = 0;
    if (const TErrorCode code = OpenBlob(field, record, size, true, tableNumbering, 2)) return code;
    if (const TErrorCode code = TruncateBlob(field, record, tableNumbering, 0)) return code;
    return length > 0 ? PutBlob(field, record, tableNumbering, 0, source, length) : LDB_NONE;
  }
  TOpenBlob open;
  if (const TErrorCode code = NewBuffer(field, record, value, LoadLE32(record + at + 5), true, open)) return code;
  TBlobBuffer& buffer = *open.Buffer;
  buffer.SetSize(std::int32_t(length));
  if (length > 0) std::memcpy(buffer.GetData(), source, std::size_t(length));
  // Stored even when the old value was the same (it is not known here);
  // an empty value over none changes nothing.
  buffer.Modified = length > 0 || value != 0;
  buffer.AddReference();
  const std::int32_t handle = -open.Id;
  openBlobs_.push_back(std::move(open));
  WriteBlobReference(d, record, handle, length == 0);
  return LDB_NONE;
}

TErrorCode TCursorBlobs::GetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) {
  RequireOpen();
  size = 0;
  return road_->GetBlobSize(field, record, tableNumbering, size);
}

TErrorCode TCursorBlobs::BufferedGetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) {
  TFieldDescriptor d;
  TBlobBuffer* buffer = nullptr;
  if (const TErrorCode code = OpenedBlob(field, record, tableNumbering, d, buffer)) return code;
  size = buffer->GetSize();
  return LDB_NONE;
}

bool TCursorBlobs::IsOpenBlob(const std::uint8_t* record) const {
  for (const TFieldDescriptor& d : c_.Layout().Fields) {
    if (d.Type() != kFieldBlob || std::size_t(d.Offset()) + 5 > c_.Layout().RecordSize) continue;
    const std::int32_t value = std::int32_t(LoadLE32(record + d.Offset() + 1));
    if (value < 0 && const_cast<TCursorBlobs*>(this)->FindBlob(value)) return true;
  }
  return false;
}

// ---- posting ------------------------------------------------------------------------------

void TCursorBlobs::AssignBlobStamps(std::uint8_t* record, bool tableNumbering) {
  for (TOpenBlob& open : openBlobs_) {
    TBlobBuffer& buffer = *open.Buffer;
    if (!buffer.Modified) continue;
    const std::int32_t stamp = c_.GetTable()->DataFile().NextChangeStamp();
    buffer.AssignStamp(std::uint32_t(stamp));
    SetBlobStamp(buffer.FieldNumber, record, tableNumbering, stamp);
  }
}

bool TCursorBlobs::SaveModifiedBlobs() {
  bool stored = false;
  std::uint32_t recordNumber = 0;
  bool first = true;
  for (TOpenBlob& open : openBlobs_) {
    TBlobBuffer& buffer = *open.Buffer;
    if (!buffer.Modified) continue;
    if (first) recordNumber = buffer.RecordNumber;
    if (buffer.RecordNumber != recordNumber) Raise(LDB_MEMOCORRUPT);
    first = false;
  }
  // Old chains are given back only once the record naming the new ones is
  // written; when one value of the record fails to store, the record stays
  // as it was, so the chains it names must stay too.
  TBlobFile* file = (road_->ReadsTableFiles() && c_.GetTable() && c_.GetTable()->HasBlobFile())
                        ? &c_.GetTable()->BlobFile()
                        : nullptr;
  const std::size_t mark = file ? file->PendingMark() : 0;
  try {
    for (TOpenBlob& open : openBlobs_) {
      TBlobBuffer& buffer = *open.Buffer;
      if (!buffer.Modified) continue;
      if (buffer.GetSize() == 0)
        buffer.SaveEmpty();
      else
        buffer.Save();
      stored = true;
    }
  } catch (...) {
    if (file) file->DropPendingSince(mark);
    throw;
  }
  return stored;
}

std::size_t TCursorBlobs::BlobFreeMark() const {
  return (road_->ReadsTableFiles() && c_.GetTable() && c_.GetTable()->HasBlobFile())
             ? c_.GetTable()->BlobFile().PendingMark()
             : 0;
}

void TCursorBlobs::TakeBackBlobFrees(std::size_t mark) {
  if (road_->ReadsTableFiles() && c_.GetTable() && c_.GetTable()->HasBlobFile())
    c_.GetTable()->BlobFile().DropPendingSince(mark);
}

void TCursorBlobs::StoreBlobHandles(std::uint8_t* record, bool tableNumbering) {
  for (TOpenBlob& open : openBlobs_) {
    const TFieldDescriptor d = BlobFieldDescriptor(open.Buffer->FieldNumber, tableNumbering);
    WriteBlobReference(d, record, std::int32_t(open.Buffer->FirstBlock), false);
  }
}

std::vector<TCursorBlobs::TDroppedChain> TCursorBlobs::DroppedChains(const std::uint8_t* before,
                                                                     const std::uint8_t* after) const {
  std::vector<TDroppedChain> dropped;
  if (!road_->ReadsTableFiles()) return dropped;
  for (int field = 1; field <= int(c_.Layout().Fields.size()); ++field) {
    const TFieldDescriptor& d = c_.Layout().Fields[std::size_t(field - 1)];
    if (d.Type() != kFieldBlob || d.NotStored() || std::size_t(d.Offset()) + 9 > c_.Layout().RecordSize) continue;
    const std::int32_t old = std::int32_t(LoadLE32(before + d.Offset() + 1));
    if (old <= 0 || std::int32_t(LoadLE32(after + d.Offset() + 1)) != 0) continue;
    // An open value still holding the chain decides its fate when it is
    // stored; the chain is not freed twice.
    const bool held = std::any_of(openBlobs_.begin(), openBlobs_.end(), [&](const TOpenBlob& open) {
      return open.Buffer->FirstBlock == std::uint32_t(old);
    });
    if (!held) dropped.push_back({field, old, std::int32_t(LoadLE32(before + d.Offset() + 5))});
  }
  return dropped;
}

void TCursorBlobs::FreeDroppedChains(const std::vector<TDroppedChain>& dropped, const std::uint8_t* stored,
                                     std::int32_t recordNumber) {
  for (const TDroppedChain& chain : dropped) {
    const TFieldDescriptor& d = c_.Layout().Fields[std::size_t(chain.Field - 1)];
    // Only a field the record really writes empty lets its chain go.
    if (std::int32_t(LoadLE32(stored + d.Offset() + 1)) != 0) continue;
    std::int32_t first = chain.First;
    try {
      DeleteBlobData(first, chain.Stamp, false, recordNumber);
    } catch (const ELDBEngineError&) {
      // A chain that does not carry the record's stamp or is broken is left
      // as it is: freeing it could give away blocks another value uses; a
      // repair takes back what no value names.
    }
  }
}

void TCursorBlobs::FreeAllBlobs(bool all) {
  if (c_.IsActive()) road_->FreeAllBlobs(all);
  for (std::size_t i = openBlobs_.size(); i-- > 0;)
    if (all || openBlobs_[i].Buffer->FreeOnPost) openBlobs_.erase(openBlobs_.begin() + std::ptrdiff_t(i));
}

bool TCursorBlobs::EmptyRecordBlobs(std::uint8_t* record) {
  bool freed = false;
  for (int field = 1; field <= c_.Layout().FieldCount; ++field) {
    const TFieldDescriptor& d = c_.Fields().GetTableFieldDescriptor(field);
    if (d.Type() != kFieldBlob) continue;
    // A stored chain that nothing else needs goes back by its block headers
    // alone: loading the value only to drop it would read every byte. The
    // full-text index still needs a memo's words, and an open value decides
    // its own chain's fate, so those take the open buffer's way.
    if (road_->ReadsTableFiles() && !d.NotStored() && std::size_t(d.Offset()) + 9 <= c_.Layout().RecordSize &&
        !TextIndexed(c_, d.Number())) {
      const std::int32_t first = BlobReference(d, record);
      const bool held = std::any_of(openBlobs_.begin(), openBlobs_.end(), [&](const TOpenBlob& open) {
        return open.Buffer->FirstBlock == std::uint32_t(first);
      });
      if (first >= 0 && !held) {
        if (first > 0) {
          std::int32_t chain = first;
          DeleteBlobData(chain, std::int32_t(LoadLE32(record + d.Offset() + 5)), false,
                         std::int32_t(LoadLE32(record + 1)));
          freed = true;
        }
        // As a stored empty value leaves it: no chain, not NULL.
        WriteBlobReference(d, record, 0, false);
        continue;
      }
    }
    std::int64_t size = 0;
    CheckCursorResult(c_, OpenBlob(field, record, size, true, true, 2));
    CheckCursorResult(c_, TruncateBlob(field, record, true, 0));
  }
  return freed;
}

void TCursorBlobs::FreeRecordBlobs(std::uint8_t* record) {
  for (int field = 1; field <= int(c_.Layout().Fields.size()); ++field) {
    const TFieldDescriptor& d = c_.Layout().Fields[std::size_t(field - 1)];
    if (d.Type() != kFieldBlob || std::size_t(d.Offset()) + 5 > c_.Layout().RecordSize) continue;
    const std::int32_t value = std::int32_t(LoadLE32(record + d.Offset() + 1));
    if (value < 0 && FindBlob(value)) CheckCursorResult(c_, FreeBlob(field, record, true, false));
  }
}

std::int32_t TCursorBlobs::GetBlobStamp(int field, const std::uint8_t* record, bool tableNumbering) const {
  const TFieldDescriptor d = BlobFieldDescriptor(field, tableNumbering);
  if (std::size_t(d.Offset()) + 9 > c_.Layout().RecordSize) Raise(LDB_FILECORRUPT);
  return std::int32_t(LoadLE32(record + d.Offset() + 5));
}

void TCursorBlobs::SetBlobStamp(int field, std::uint8_t* record, bool tableNumbering, std::int32_t value) const {
  const TFieldDescriptor d = BlobFieldDescriptor(field, tableNumbering);
  if (std::size_t(d.Offset()) + 9 > c_.Layout().RecordSize) Raise(LDB_FILECORRUPT);
  StoreLE32(record + d.Offset() + 5, std::uint32_t(value));
}



// ---- block operations --------------------------------------------------------------------

std::uint32_t TCursorBlobs::GetBlobBlockSize() const {
  const std::uint32_t size = c_.GetTable() ? c_.GetTable()->DataFile().GetBlobBlockSize() : 0;
  return size == 0 ? 512 : size;
}

std::int64_t TCursorBlobs::BlobBlocksNeeded(std::int64_t length) {
  if (length <= 0) return 0;
  const std::int64_t data = std::max<std::int64_t>(1, std::int64_t(GetBlobBlockSize()) - kBlockHeaderBytes);
  return (length + data - 1) / data;
}

bool TCursorBlobs::GetBlobBlock(std::int32_t n, bool readAhead, TBlock*& block, std::int32_t countHint) {
  return c_.GetTable()->GetBlobBlock(&c_, n, countHint, readAhead, block);
}

void TCursorBlobs::NewBlobBlock(TBlock*& block) { block = c_.GetTable()->NewBlobBlock(&c_); }

void TCursorBlobs::ReleaseBlobBlock(TBlock*& block) { c_.GetTable()->ReleaseBlobBlock(block); }

std::int32_t TCursorBlobs::GetBlobBlockDataSize() { return std::int32_t(GetBlobBlockSize()) - kBlockHeaderBytes; }

std::int32_t TCursorBlobs::GetBlobBlockCount() { return c_.GetTable()->GetBlobBlockCount(); }

bool TCursorBlobs::FreeBlobChain(TBlock*& block, std::int32_t count, bool tolerant, std::int32_t recordNumber,
                                std::int32_t stamp) {
  return c_.GetTable()->FreeBlobChain(&c_, block, tolerant, recordNumber, stamp, count);
}

bool TCursorBlobs::DeleteBlobData(std::int32_t& firstBlock, std::int32_t stamp, bool tolerant,
                                 std::int32_t recordNumber) {
  return c_.GetTable()->FreeBlob(&c_, firstBlock, tolerant, recordNumber, stamp);
}

bool TCursorBlobs::WalkBlobChain(std::int32_t firstBlock, std::int32_t stamp, std::vector<TFreedBlock>& chain,
                                 TErrorCode& error) {
  error = 0;
  TDataTable* table = c_.GetTable();
  return table->HasBlobFile() && table->BlobFile().WalkChainHeaders(&c_, firstBlock, stamp, chain, error);
}

void TCursorBlobs::FreeWalkedBlobChain(const std::vector<TFreedBlock>& chain) {
  c_.GetTable()->BlobFile().FreeWalkedChain(chain);
}

bool TCursorBlobs::VerifyBlob(bool verifyOnly, std::int32_t& firstBlock, bool tolerant, std::int32_t recordNumber,
                             std::int32_t stamp) {
  return c_.GetTable()->VerifyBlob(c_, verifyOnly, tolerant, recordNumber, stamp, firstBlock);
}

void TCursorBlobs::RaiseBlobError(TErrorCode code) { Raise(code); }

void TCursorBlobs::Raise(TErrorCode code) const { RaiseTableError(code, c_.GetDatabase().GetLocation(), c_.Layout().TableName); }

void TCursorBlobs::RequireOpen() const {
  if (!c_.IsActive()) Raise(LDB_NOTINITIALIZED);
}

}  // namespace ldb
