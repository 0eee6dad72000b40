// The local BLOB road: the cursor's own buffers and the table's BLOB file.
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/table_access.h"

namespace ldb {

// Picks the BLOB road for a cursor and carries out the local one. Operations on an open value go
// straight to the cursor's buffered BLOB calls, so this road holds no state beyond its cursor
// reference, and the cursor must outlive it. Loading and releasing work on one buffer through its
// FirstBlock, which ties the buffer to the value stored in the table.
std::unique_ptr<TTableAccess> MakeTableAccess(TDataCursor& cursor) {
  // Remote() is asked for only once IsRemote() holds, because a local cursor has no remote
  // requests to refer to.
  if (cursor.IsRemote()) return std::make_unique<TRemoteTableAccess>(cursor, cursor.Remote());
  return std::make_unique<TLocalTableAccess>(cursor);
}

TErrorCode TLocalTableAccess::OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost,
                                       bool tableNumbering, int mode) {
  return c_.Blobs().BufferedOpenBlob(field, record, size, freeOnPost, tableNumbering, mode);
}

TErrorCode TLocalTableAccess::FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) {
  return c_.Blobs().BufferedFreeBlob(field, record, serverFlag, tableNumbering);
}

TErrorCode TLocalTableAccess::GetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                                      std::int64_t offset, std::uint8_t* destination, std::int64_t length) {
  return c_.Blobs().BufferedGetBlob(field, record, tableNumbering, count, offset, destination, length);
}

TErrorCode TLocalTableAccess::PutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                                      const std::uint8_t* source, std::int64_t length) {
  return c_.Blobs().BufferedPutBlob(field, record, tableNumbering, offset, source, length);
}

TErrorCode TLocalTableAccess::TruncateBlob(int field, std::uint8_t* record, bool tableNumbering,
                                           std::int64_t newLength) {
  return c_.Blobs().BufferedTruncateBlob(field, record, tableNumbering, newLength);
}

TErrorCode TLocalTableAccess::GetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) {
  return c_.Blobs().BufferedGetBlobSize(field, record, tableNumbering, size);
}

bool TLocalTableAccess::ReadsTableFiles() const { return true; }

TErrorCode TLocalTableAccess::LoadBlob(int, std::uint8_t*, int, bool, bool, TBlobBuffer& buffer) {
  // A FirstBlock of 0 means no stored value to read: the buffer stays as it was made and the call
  // still succeeds.
  if (buffer.FirstBlock != 0) buffer.Load();
  return LDB_NONE;
}

TErrorCode TLocalTableAccess::ReleaseBlob(int, std::uint8_t* record, bool, bool, const TFieldDescriptor& d,
                                          TBlobBuffer& buffer) {
  // Puts the stored value's first block back into the record's field; with FirstBlock 7 the field
  // refers to block 7 again.
  c_.Blobs().WriteBlobReference(d, record, std::int32_t(buffer.FirstBlock), false);
  return LDB_NONE;
}

// Nothing to do here, as no server holds buffers for a local cursor.
void TLocalTableAccess::FreeAllBlobs(bool) {}

}  // namespace ldb
