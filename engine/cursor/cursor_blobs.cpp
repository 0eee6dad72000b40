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
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_access.h"
#include "engine/expressions/exp_token.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

constexpr int kBlockHeaderBytes = 18;

}  // namespace

TFieldDescriptor TDataCursor::BlobFieldDescriptor(int field, bool tableNumbering) const {
  return tableNumbering ? GetTableFieldDescriptor(field) : GetFieldDescriptor(field);
}

// The first i32 of a BLOB field, whatever its null byte says: an empty open
// BLOB is NULL and still holds its handle.
std::int32_t TDataCursor::BlobReference(const TFieldDescriptor& d, const std::uint8_t* record) const {
  if (std::size_t(d.Offset()) + 9 > RecordSize) RaiseCursorError(LDB_FILECORRUPT);
  return std::int32_t(LoadLE32(record + d.Offset() + 1));
}

TBlobBuffer* TDataCursor::FindBlob(std::int32_t handle) {
  if (handle >= 0) return nullptr;
  const std::int64_t id = -std::int64_t(handle);
  for (TOpenBlob& open : openBlobs_)
    if (open.Id == id) return open.Buffer.get();
  return nullptr;
}

void TDataCursor::DropBlob(std::int32_t id) {
  openBlobs_.erase(std::remove_if(openBlobs_.begin(), openBlobs_.end(), [&](const TOpenBlob& o) { return o.Id == id; }),
                   openBlobs_.end());
}

void TDataCursor::WriteBlobReference(const TFieldDescriptor& d, std::uint8_t* record, std::int32_t value,
                                     bool empty) const {
  std::uint8_t bytes[4];
  StoreLE32(bytes, std::uint32_t(value));
  WriteFieldValue(d, record, empty, false, bytes);
}

TErrorCode TDataCursor::OpenedBlob(int field, std::uint8_t* record, bool tableNumbering, TFieldDescriptor& d,
                                   TBlobBuffer*& buffer) {
  d = BlobFieldDescriptor(field, tableNumbering);
  if (d.Type() != kFieldBlob) return LDB_NOTABLOB;
  buffer = FindBlob(BlobReference(d, record));
  return buffer ? LDB_NONE : LDB_INVALIDBLOBHANDLE;
}

TErrorCode TDataCursor::OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost,
                                 bool tableNumbering, int mode) {
  RequireOpen();
  size = 0;
  return access_->OpenBlob(field, record, size, freeOnPost, tableNumbering, mode);
}

TErrorCode TDataCursor::BufferedOpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost,
                                         bool tableNumbering, int mode) {
  // A remote table has no files to synchronise with.
  std::optional<TOperationScope> scope;
  if (access_->ReadsTableFiles()) scope.emplace(*this);
  const TFieldDescriptor d = BlobFieldDescriptor(field, tableNumbering);
  if (d.Type() != kFieldBlob) return LDB_NOTABLOB;
  const std::size_t at = d.Offset();
  if (at + 9 > RecordSize) RaiseCursorError(LDB_FILECORRUPT);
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
  if (value < 0 && access_->ReadsTableFiles()) return LDB_INVALIDBLOBOFFSET;
  if (openBlobs_.size() >= kMaxOpenBlobs) return LDB_OPENBLOBLIMIT;
  if (nextBlobId_ == INT32_MAX) return LDB_OPENBLOBLIMIT;
  TOpenBlob open;
  open.Id = nextBlobId_++;
  open.Buffer = std::make_unique<TBlobBuffer>(*this);
  TBlobBuffer& buffer = *open.Buffer;
  buffer.FieldNumber = std::uint16_t(field);
  buffer.FirstBlock = std::uint32_t(value);
  buffer.FreeOnPost = freeOnPost;
  buffer.SetStoredStamp(std::uint32_t(stamp));
  buffer.RecordNumber = LoadLE32(record + 1);
  if (const TErrorCode code = access_->LoadBlob(field, record, mode, tableNumbering, freeOnPost, buffer)) return code;
  // The full-text index removes the old words with the value as loaded.
  if (IsTextIndexField(d.Number())) buffer.KeepOriginal();
  buffer.AddReference();
  size = buffer.GetSize();
  const std::int32_t handle = -open.Id;
  openBlobs_.push_back(std::move(open));
  WriteBlobReference(d, record, handle, size == 0);
  return LDB_NONE;
}

bool TDataCursor::ReadStoredBlob(int field, std::uint8_t* record, std::size_t recordBytes,
                                 std::vector<std::uint8_t>& out) {
  RequireOpen();
  if (!access_->ReadsTableFiles()) return false;
  const TFieldDescriptor& d = GetFieldDescriptor(field);
  if (d.Type() != kFieldBlob) return false;
  const std::size_t at = d.Offset();
  if (at + 9 > RecordSize || at + 9 > recordBytes) return false;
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
    TOperationScope scope(*this);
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

TErrorCode TDataCursor::FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) {
  RequireOpen();
  return access_->FreeBlob(field, record, serverFlag, tableNumbering);
}

TErrorCode TDataCursor::BufferedFreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) {
  TFieldDescriptor d;
  TBlobBuffer* buffer = nullptr;
  if (const TErrorCode code = OpenedBlob(field, record, tableNumbering, d, buffer)) return code;
  buffer->ReleaseReference();
  if (buffer->ReferenceCount > 0) return LDB_NONE;
  const std::int32_t id = -BlobReference(d, record);
  const TErrorCode code = access_->ReleaseBlob(field, record, tableNumbering, serverFlag, d, *buffer);
  DropBlob(id);
  return code;
}

TErrorCode TDataCursor::GetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                                std::int64_t offset, std::uint8_t* destination, std::int64_t length) {
  RequireOpen();
  count = 0;
  return access_->GetBlob(field, record, tableNumbering, count, offset, destination, length);
}

TErrorCode TDataCursor::BufferedGetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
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

TErrorCode TDataCursor::PutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                                const std::uint8_t* source, std::int64_t length) {
  RequireOpen();
  return access_->PutBlob(field, record, tableNumbering, offset, source, length);
}

TErrorCode TDataCursor::BufferedPutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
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

TErrorCode TDataCursor::TruncateBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t newLength) {
  RequireOpen();
  return access_->TruncateBlob(field, record, tableNumbering, newLength);
}

TErrorCode TDataCursor::BufferedTruncateBlob(int field, std::uint8_t* record, bool tableNumbering,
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

TErrorCode TDataCursor::GetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) {
  RequireOpen();
  size = 0;
  return access_->GetBlobSize(field, record, tableNumbering, size);
}

TErrorCode TDataCursor::BufferedGetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) {
  TFieldDescriptor d;
  TBlobBuffer* buffer = nullptr;
  if (const TErrorCode code = OpenedBlob(field, record, tableNumbering, d, buffer)) return code;
  size = buffer->GetSize();
  return LDB_NONE;
}

bool TDataCursor::IsOpenBlob(const std::uint8_t* record) const {
  for (const TFieldDescriptor& d : Fields) {
    if (d.Type() != kFieldBlob || std::size_t(d.Offset()) + 5 > RecordSize) continue;
    const std::int32_t value = std::int32_t(LoadLE32(record + d.Offset() + 1));
    if (value < 0 && const_cast<TDataCursor*>(this)->FindBlob(value)) return true;
  }
  return false;
}

// ---- posting ------------------------------------------------------------------------------

void TDataCursor::AssignBlobStamps(std::uint8_t* record, bool tableNumbering) {
  for (TOpenBlob& open : openBlobs_) {
    TBlobBuffer& buffer = *open.Buffer;
    if (!buffer.Modified) continue;
    const std::int32_t stamp = table_->NextChangeStamp();
    buffer.AssignStamp(std::uint32_t(stamp));
    SetBlobStamp(buffer.FieldNumber, record, tableNumbering, stamp);
  }
}

bool TDataCursor::SaveModifiedBlobs() {
  bool stored = false;
  std::uint32_t recordNumber = 0;
  bool first = true;
  for (TOpenBlob& open : openBlobs_) {
    TBlobBuffer& buffer = *open.Buffer;
    if (!buffer.Modified) continue;
    if (first) recordNumber = buffer.RecordNumber;
    if (buffer.RecordNumber != recordNumber) RaiseCursorError(LDB_MEMOCORRUPT);
    first = false;
  }
  // Old chains are given back only once the record naming the new ones is
  // written; when one value of the record fails to store, the record stays
  // as it was, so the chains it names must stay too.
  TBlobFile* file = (access_->ReadsTableFiles() && table_ && table_->HasBlobFile()) ? &table_->BlobFile() : nullptr;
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

std::size_t TDataCursor::BlobFreeMark() const {
  return (access_->ReadsTableFiles() && table_ && table_->HasBlobFile()) ? table_->BlobFile().PendingMark() : 0;
}

void TDataCursor::TakeBackBlobFrees(std::size_t mark) {
  if (access_->ReadsTableFiles() && table_ && table_->HasBlobFile()) table_->BlobFile().DropPendingSince(mark);
}

void TDataCursor::StoreBlobHandles(std::uint8_t* record, bool tableNumbering) {
  for (TOpenBlob& open : openBlobs_) {
    const TFieldDescriptor d = BlobFieldDescriptor(open.Buffer->FieldNumber, tableNumbering);
    WriteBlobReference(d, record, std::int32_t(open.Buffer->FirstBlock), false);
  }
}

void TDataCursor::FreeAllBlobs(bool all) {
  if (Active) access_->FreeAllBlobs(all);
  for (std::size_t i = openBlobs_.size(); i-- > 0;)
    if (all || openBlobs_[i].Buffer->FreeOnPost) openBlobs_.erase(openBlobs_.begin() + std::ptrdiff_t(i));
}

void TDataCursor::EmptyRecordBlobs(std::uint8_t* record) {
  for (int field = 1; field <= FieldCount; ++field) {
    const TFieldDescriptor d = GetTableFieldDescriptor(field);
    if (d.Type() != kFieldBlob) continue;
    std::int64_t size = 0;
    CheckResult(OpenBlob(field, record, size, true, true, 2));
    CheckResult(TruncateBlob(field, record, true, 0));
  }
}

void TDataCursor::FreeRecordBlobs(std::uint8_t* record) {
  for (int field = 1; field <= int(Fields.size()); ++field) {
    const TFieldDescriptor& d = Fields[std::size_t(field - 1)];
    if (d.Type() != kFieldBlob || std::size_t(d.Offset()) + 5 > RecordSize) continue;
    const std::int32_t value = std::int32_t(LoadLE32(record + d.Offset() + 1));
    if (value < 0 && FindBlob(value)) CheckResult(FreeBlob(field, record, true, false));
  }
}

std::int32_t TDataCursor::GetBlobStamp(int field, const std::uint8_t* record, bool tableNumbering) const {
  const TFieldDescriptor d = BlobFieldDescriptor(field, tableNumbering);
  if (std::size_t(d.Offset()) + 9 > RecordSize) RaiseCursorError(LDB_FILECORRUPT);
  return std::int32_t(LoadLE32(record + d.Offset() + 5));
}

void TDataCursor::SetBlobStamp(int field, std::uint8_t* record, bool tableNumbering, std::int32_t value) const {
  const TFieldDescriptor d = BlobFieldDescriptor(field, tableNumbering);
  if (std::size_t(d.Offset()) + 9 > RecordSize) RaiseCursorError(LDB_FILECORRUPT);
  StoreLE32(record + d.Offset() + 5, std::uint32_t(value));
}

TErrorCode TDataCursor::CloneCurrentRecord(std::uint8_t* buffer) {
  RequireOpen();
  return access_->CloneCurrentRecord(buffer);
}

TErrorCode TDataCursor::LocalCloneCurrentRecord(std::uint8_t* buffer) {
  if (Bof && Eof) return LDB_NOCURRREC;
  TOperationScope scope(*this);
  LoadCurrentRecord(1);
  std::vector<std::uint8_t> source = currentImage_;
  ClearRecordBuffer(buffer);
  for (int field = 1; field <= int(Fields.size()); ++field) {
    const TFieldDescriptor& d = Fields[std::size_t(field - 1)];
    if (d.IsAutoInc()) continue;
    bool isNull = true;
    std::uint8_t value[256] = {};
    ReadFieldValue(d, source.data(), isNull, value);
    if (isNull) continue;
    if (d.Type() != kFieldBlob) {
      WriteFieldValue(d, buffer, false, false, value);
      continue;
    }
    std::int64_t size = 0;
    if (const TErrorCode code = OpenBlob(field, source.data(), size, false, false)) CheckResult(code, d.Name());
    try {
      std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
      std::int64_t count = 0, ignored = 0;
      CheckResult(GetBlob(field, source.data(), false, count, 0, data.data(), size), d.Name());
      CheckResult(OpenBlob(field, buffer, ignored, false, false), d.Name());
      CheckResult(PutBlob(field, buffer, false, 0, data.data(), size), d.Name());
    } catch (...) {
      FreeBlob(field, source.data(), false, false);
      throw;
    }
    FreeBlob(field, source.data(), false, false);
  }
  if (AutoIncSuppressed) SetRecordIDOf(GetRecordIDOf(source.data()), buffer);
  return LDB_NONE;
}

// ---- block operations --------------------------------------------------------------------

std::uint32_t TDataCursor::GetBlobBlockSize() const {
  const std::uint32_t size = table_ ? table_->GetBlobBlockSize() : 0;
  return size == 0 ? 512 : size;
}

std::int64_t TDataCursor::BlobBlocksNeeded(std::int64_t length) {
  if (length <= 0) return 0;
  const std::int64_t data = std::max<std::int64_t>(1, std::int64_t(GetBlobBlockSize()) - kBlockHeaderBytes);
  return (length + data - 1) / data;
}

bool TDataCursor::GetBlobBlock(std::int32_t n, bool readAhead, TBlock*& block, std::int32_t countHint) {
  return table_->GetBlobBlock(this, n, countHint, readAhead, block);
}

void TDataCursor::NewBlobBlock(TBlock*& block) { block = table_->NewBlobBlock(this); }

void TDataCursor::ReleaseBlobBlock(TBlock*& block) { table_->ReleaseBlobBlock(block); }

std::int32_t TDataCursor::GetBlobBlockDataSize() { return std::int32_t(GetBlobBlockSize()) - kBlockHeaderBytes; }

std::int32_t TDataCursor::GetBlobBlockCount() { return table_->GetBlobBlockCount(); }

bool TDataCursor::FreeBlobChain(TBlock*& block, std::int32_t count, bool tolerant, std::int32_t recordNumber,
                                std::int32_t stamp) {
  return table_->FreeBlobChain(this, block, tolerant, recordNumber, stamp, count);
}

bool TDataCursor::DeleteBlobData(std::int32_t& firstBlock, std::int32_t stamp, bool tolerant,
                                 std::int32_t recordNumber) {
  return table_->FreeBlob(this, firstBlock, tolerant, recordNumber, stamp);
}

bool TDataCursor::VerifyBlob(bool verifyOnly, std::int32_t& firstBlock, bool tolerant, std::int32_t recordNumber,
                             std::int32_t stamp) {
  return table_->VerifyBlob(*this, verifyOnly, tolerant, recordNumber, stamp, firstBlock);
}

void TDataCursor::RaiseBlobError(TErrorCode code) { RaiseCursorError(code); }

// ---- column values for expressions ----------------------------------------------------------

bool TDataCursor::BindColumnToken(TExpToken& token) {
  const int n = CursorFieldNumberByName(token.Name);
  if (n == 0) return false;
  const TFieldDescriptor& d = Fields[std::size_t(n - 1)];
  token.FieldNumber = std::uint16_t(n);
  token.DataType = d.Type();
  token.SubType = d.Subtype();
  token.Size = d.StoredSize();
  token.Scale = d.StoredDecimals();
  token.Cursor = this;
  return true;
}

void TDataCursor::FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) {
  const TFieldDescriptor& d = GetFieldDescriptor(valueToken.FieldNumber);
  bool isNull = true;
  ReadFieldValue(d, record, isNull, nullptr);
  valueToken.IsNull = isNull;
  if (isNull) return;
  if (d.Type() == kFieldBlob) {
    // Opening writes a handle into the record: work on a copy.
    std::vector<std::uint8_t> image(record, record + RecordSize);
    const bool memo = d.Subtype() == kSubtypeMemo;
    // A value stored on file is read from its chain at once, without an open
    // BLOB to register, copy out of and give back (a text search reads every
    // memo of the table this way); the other cases go through OpenBlob.
    std::vector<std::uint8_t> stored;
    if (ReadStoredBlob(valueToken.FieldNumber, image.data(), image.size(), stored)) {
      // The token holds the value and a terminator.
      if (stored.size() >= std::size_t(INT32_MAX)) RaiseCursorError(LDB_BLOBLIMIT);
      const auto bytes = std::int32_t(stored.size());
      valueToken.SetValueBuffer(bytes + 1);
      if (bytes > 0) std::memcpy(valueToken.Value(), stored.data(), std::size_t(bytes));
      valueToken.Value()[bytes] = 0;
      valueToken.SetValueSize(bytes + (memo ? 1 : 0));
      return;
    }
    std::int64_t size = 0;
    if (const TErrorCode code = OpenBlob(valueToken.FieldNumber, image.data(), size, false, false))
      CheckResult(code, d.Name());
    try {
      if (size + (memo ? 1 : 0) > INT32_MAX) RaiseCursorError(LDB_BLOBLIMIT);
      valueToken.SetValueBuffer(std::int32_t(size + 1));
      std::int64_t count = 0;
      if (const TErrorCode code = GetBlob(valueToken.FieldNumber, image.data(), false, count, 0, valueToken.Value(), size))
        CheckResult(code, d.Name());
      valueToken.Value()[size] = 0;
      valueToken.SetValueSize(std::int32_t(size + (memo ? 1 : 0)));
    } catch (...) {
      FreeBlob(valueToken.FieldNumber, image.data(), false, false);
      throw;
    }
    FreeBlob(valueToken.FieldNumber, image.data(), false, false);
    return;
  }
  // Read straight into the token, which holds the value and a terminator.
  const std::int32_t size = d.IsAutoInc() ? 4 : d.StoredSize();
  valueToken.SetValueBuffer(std::max<std::int32_t>(size + 1, kTokenDefaultValueSize));
  ReadFieldValue(d, record, isNull, valueToken.Value());
  if (d.Type() == kFieldString) {
    valueToken.Value()[size] = 0;
    valueToken.SetValueSize(std::int32_t(strnlen(valueToken.ValueText(), std::size_t(size))) + 1);
  } else {
    valueToken.SetValueSize(size);
  }
}

}  // namespace ldb
