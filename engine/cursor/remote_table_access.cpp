// The remote BLOB road: each operation of a server before 31100 is one
// request (cursor_remote.cpp builds and reads them); BLOBs of newer servers
// live in the cursor's own buffers.
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_access.h"
#include "engine/tables/data_directory.h"

namespace ldb {

// Sends a remote cursor's BLOB operations down one of two roads, asking RemoteBlobsOnServer() at
// each call. When the server keeps the buffers, the operation becomes one request and the server's
// code is returned; otherwise it works on the cursor's own buffers, as on the local road. With
// client-side buffers the server is still needed to load a value and to release it, and those two
// calls go to it without asking. The answer must stay the same while a BLOB is open, or later
// calls would look for its buffer on the wrong side.
TErrorCode TRemoteTableAccess::OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost,
                                        bool tableNumbering, int mode) {
  // The request takes mode, tableNumbering and freeOnPost in another order than the buffered call;
  // mixed-up flags would still compile.
  if (r_.RemoteBlobsOnServer()) return r_.RemoteOpenBlob(field, record, mode, tableNumbering, freeOnPost);
  return c_.Blobs().BufferedOpenBlob(field, record, size, freeOnPost, tableNumbering, mode);
}

TErrorCode TRemoteTableAccess::FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) {
  // The two flags change places here: the request wants tableNumbering before serverFlag.
  if (r_.RemoteBlobsOnServer()) return r_.RemoteFreeBlob(field, record, tableNumbering, serverFlag);
  return c_.Blobs().BufferedFreeBlob(field, record, serverFlag, tableNumbering);
}

TErrorCode TRemoteTableAccess::GetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                                       std::int64_t offset, std::uint8_t* destination, std::int64_t length) {
  if (r_.RemoteBlobsOnServer())
    return r_.RemoteGetBlob(field, record, tableNumbering, count, offset, destination, length);
  return c_.Blobs().BufferedGetBlob(field, record, tableNumbering, count, offset, destination, length);
}

TErrorCode TRemoteTableAccess::PutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                                       const std::uint8_t* source, std::int64_t length) {
  if (r_.RemoteBlobsOnServer()) return r_.RemotePutBlob(field, record, tableNumbering, offset, source, length);
  return c_.Blobs().BufferedPutBlob(field, record, tableNumbering, offset, source, length);
}

TErrorCode TRemoteTableAccess::TruncateBlob(int field, std::uint8_t* record, bool tableNumbering,
                                            std::int64_t newLength) {
  if (r_.RemoteBlobsOnServer()) return r_.RemoteTruncateBlob(field, record, tableNumbering, newLength);
  return c_.Blobs().BufferedTruncateBlob(field, record, tableNumbering, newLength);
}

TErrorCode TRemoteTableAccess::GetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) {
  if (r_.RemoteBlobsOnServer()) return r_.RemoteGetBlobSize(field, record, tableNumbering, size);
  return c_.Blobs().BufferedGetBlobSize(field, record, tableNumbering, size);
}

bool TRemoteTableAccess::ReadsTableFiles() const { return false; }


TErrorCode TRemoteTableAccess::LoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost,
                                        TBlobBuffer& buffer) {
  // No test of the server's version: this fills a client-side buffer, which exists only when the
  // server keeps none.
  return r_.RemoteLoadBlob(field, record, mode, tableNumbering, freeOnPost, buffer);
}

TErrorCode TRemoteTableAccess::ReleaseBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag,
                                           const TFieldDescriptor& d, TBlobBuffer& buffer) {
  // The server frees its copy of the value under its own handle.
  c_.Blobs().WriteBlobReference(d, record, std::int32_t(buffer.RemoteHandle), false);
  // Must follow the write above, since the request is given this record and its field has to hold
  // the server's handle by then, not a block number.
  return r_.RemoteFreeBlob(field, record, tableNumbering, serverFlag);
}

void TRemoteTableAccess::FreeAllBlobs(bool all) {
  // With client-side buffers no request is sent and this call leaves those buffers alone.
  if (r_.RemoteBlobsOnServer()) r_.RemoteFreeAllBlobs(all);
}

}  // namespace ldb
