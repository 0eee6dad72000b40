// The BLOB road of a cursor: the buffers and block files of this process
// (TLocalTableAccess) or a server (TRemoteTableAccess). A server before
// 31100 keeps a remote cursor's BLOB buffers, so every BLOB operation is a
// request; newer ones leave them to the client, which loads and releases a
// value with one request each. The cursor picks one when it is made, from
// its session, and hands it to its open BLOBs (cursor_blobs.h). Every other
// operation of the cursor chooses its road itself: the cursor and its
// collaborators hold the remote requests (remote_requests.h) of a cursor of
// a remote session, and none otherwise.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/cursor/data_cursor.h"

namespace ldb {

class TTableAccess {
 public:
  virtual ~TTableAccess() = default;
  virtual TErrorCode OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost, bool tableNumbering,
                              int mode) = 0;
  virtual TErrorCode FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) = 0;
  virtual TErrorCode GetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                             std::int64_t offset, std::uint8_t* destination, std::int64_t length) = 0;
  virtual TErrorCode PutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                             const std::uint8_t* source, std::int64_t length) = 0;
  virtual TErrorCode TruncateBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t newLength) = 0;
  virtual TErrorCode GetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) = 0;
  // True when this process reads the table files itself: the BLOB file's
  // pending frees are then the cursor's own.
  virtual bool ReadsTableFiles() const = 0;
  // A BLOB buffer just made for the record's value takes that value.
  virtual TErrorCode LoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost,
                              TBlobBuffer& buffer) = 0;
  // The last reference of an open BLOB went: the record names the stored
  // value again.
  virtual TErrorCode ReleaseBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag,
                                 const TFieldDescriptor& d, TBlobBuffer& buffer) = 0;
  virtual void FreeAllBlobs(bool all) = 0;
};

// Makes the road the cursor's session asks for.
std::unique_ptr<TTableAccess> MakeTableAccess(TDataCursor& cursor);

// Every operation of TTableAccess, declared once for both roads.
#define LDB_TABLE_ACCESS_OPERATIONS                                                                                  \
  TErrorCode OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost, bool tableNumbering,     \
                      int mode) override;                                                                            \
  TErrorCode FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) override;               \
  TErrorCode GetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count, std::int64_t offset, \
                     std::uint8_t* destination, std::int64_t length) override;                                       \
  TErrorCode PutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,                      \
                     const std::uint8_t* source, std::int64_t length) override;                                      \
  TErrorCode TruncateBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t newLength) override;    \
  TErrorCode GetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) override;         \
  bool ReadsTableFiles() const override;                                                                             \
  TErrorCode LoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost,               \
                      TBlobBuffer& buffer) override;                                                                 \
  TErrorCode ReleaseBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag,                      \
                         const TFieldDescriptor& d, TBlobBuffer& buffer) override;                                   \
  void FreeAllBlobs(bool all) override;

class TLocalTableAccess final : public TTableAccess {
 public:
  explicit TLocalTableAccess(TDataCursor& cursor) : c_(cursor) {}
  LDB_TABLE_ACCESS_OPERATIONS

 private:
  TDataCursor& c_;
};

class TRemoteTableAccess final : public TTableAccess {
 public:
  TRemoteTableAccess(TDataCursor& cursor, TRemoteRequests& remote) : c_(cursor), r_(remote) {}
  LDB_TABLE_ACCESS_OPERATIONS

 private:
  TDataCursor& c_;
  TRemoteRequests& r_;
};

#undef LDB_TABLE_ACCESS_OPERATIONS

}  // namespace ldb
