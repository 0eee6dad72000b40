// The road of a cursor's operations to its table: the table files of this
// process (TLocalTableAccess) or a server (TRemoteTableAccess, one request per
// operation). The cursor picks one when it is made, from its session, and
// every operation whose roads differ goes through it; the cursor's public
// methods keep what both roads share (argument checks, access checks).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"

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
  virtual TErrorCode CloneCurrentRecord(std::uint8_t* buffer) = 0;
  virtual TErrorCode GetCurrentRecord(std::uint8_t* buffer, bool forEdit) = 0;
  virtual void CancelRecord() = 0;
  virtual void FlushBuffers(bool force, bool toDisk, bool dataChanged, bool indexChanged, bool blobsChanged) = 0;
  virtual void AppendRecord(std::uint8_t* image, bool reposition) = 0;
  virtual void ModifyRecord(std::uint8_t* image, bool releaseLock, bool reposition) = 0;
  virtual void DeleteRecord(const std::uint8_t* image, bool reposition) = 0;
  virtual bool SetToBookmark(const std::uint8_t* bookmark, bool keepCrack, bool skipBegin) = 0;
  virtual void SetIndexName(const std::string& name) = 0;
  virtual void AddIndex(TIndexDescriptor descriptor) = 0;
  virtual void DeleteIndex(const std::string& name, bool removeSlot) = 0;
  virtual void ResetRange() = 0;
  virtual void WriteLockTable() = 0;
  virtual void WriteUnlockTable() = 0;
  virtual TErrorCode SetToCursor(TDataCursor& other) = 0;
  virtual std::int32_t TableRecordCount() = 0;
  virtual std::int32_t PhysicalRecordCount() = 0;
  virtual std::int32_t RecordCount() = 0;
  virtual std::int32_t RecordNumber() = 0;
  virtual std::int32_t PhysicalRecordNumber() = 0;
  virtual void SetToBegin() = 0;
  virtual void SetToEnd() = 0;
  virtual bool SetToRecordNumber(std::int32_t n) = 0;
  virtual TErrorCode GetNextRecord(std::uint8_t* buffer) = 0;
  virtual TErrorCode GetPriorRecord(std::uint8_t* buffer) = 0;
  virtual TErrorCode ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) = 0;
  virtual TErrorCode GetCurrentRecord(std::uint8_t* buffer) = 0;
  virtual void RestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup,
                                bool serverFlag1, bool serverFlag2) = 0;
  virtual void ReadTableHeader(std::uint8_t* header) = 0;
  virtual void CreateTable(TCreateDefinition definition) = 0;
  virtual void DeleteTable() = 0;
  virtual void RenameTable(const std::string& newName) = 0;
  virtual void EmptyTable() = 0;
  virtual void UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned) = 0;
  virtual bool VerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2,
                           bool rebuildIndexes) = 0;
  virtual std::unique_ptr<TDataCursor> Clone() = 0;
  virtual void Refresh() = 0;

  // ---- what only one road does ----
  // True when this process reads the table files itself: filter bitmaps,
  // record locks, the operation locks and the BLOB file's pending frees are
  // then the cursor's own.
  virtual bool ReadsTableFiles() const = 0;
  // A server cursor for this one, and its end.
  virtual void Create() = 0;
  virtual void Free() = 0;
  // The table is open and registered; the rest of Open.
  virtual void Open(bool serverAlreadyOpen) = 0;
  virtual void Close() = 0;
  virtual void SuppressAutoInc(bool value) = 0;
  virtual void UnlockCurrentRecord(std::int32_t number, bool localOnly) = 0;
  // Bytes of a key of the current index order, and the key of the position
  // (empty when there is none).
  virtual std::uint16_t OrderKeyLength() const = 0;
  virtual std::span<const std::uint8_t> PositionKey() const = 0;
  virtual bool FindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength, bool nearest,
                       std::uint8_t* recordBuffer) = 0;
  virtual void SetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields, const std::uint8_t* end,
                        int endFields) = 0;
  // A new filter is in the cursor's list.
  virtual void FilterAdded(TFilter& added) = 0;
  virtual void DropFilter(TFilterHandle filter) = 0;
  virtual void ActivateFilter(TFilterHandle filter) = 0;
  virtual void DeactivateFilter(TFilterHandle filter) = 0;
  // Raises where a filter's condition cannot be replaced or evaluated again.
  virtual void ReplaceFilterExpression() = 0;
  virtual void ReevaluateFilter() = 0;
  // A BLOB buffer just made for the record's value takes that value.
  virtual TErrorCode LoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost,
                              TBlobBuffer& buffer) = 0;
  // The last reference of an open BLOB went: the record names the stored
  // value again.
  virtual TErrorCode ReleaseBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag,
                                 const TFieldDescriptor& d, TBlobBuffer& buffer) = 0;
  virtual void FreeAllBlobs(bool all) = 0;
  virtual void LoadTextIndexParams() = 0;
  // The data header (kDataHeaderSize bytes) of the closed table the cursor
  // names; bytes a server does not send stay as they are.
  virtual void ReadClosedTableHeader(std::uint8_t* header) = 0;
  // The database a field descriptor names as its origin.
  virtual std::string OriginDatabase() const = 0;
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
  TErrorCode CloneCurrentRecord(std::uint8_t* buffer) override;                                                      \
  TErrorCode GetCurrentRecord(std::uint8_t* buffer, bool forEdit) override;                                          \
  void CancelRecord() override;                                                                                      \
  void FlushBuffers(bool force, bool toDisk, bool dataChanged, bool indexChanged, bool blobsChanged) override;       \
  void AppendRecord(std::uint8_t* image, bool reposition) override;                                                  \
  void ModifyRecord(std::uint8_t* image, bool releaseLock, bool reposition) override;                                \
  void DeleteRecord(const std::uint8_t* image, bool reposition) override;                                            \
  bool SetToBookmark(const std::uint8_t* bookmark, bool keepCrack, bool skipBegin) override;                         \
  void SetIndexName(const std::string& name) override;                                                               \
  void AddIndex(TIndexDescriptor descriptor) override;                                                               \
  void DeleteIndex(const std::string& name, bool removeSlot) override;                                               \
  void ResetRange() override;                                                                                        \
  void WriteLockTable() override;                                                                                    \
  void WriteUnlockTable() override;                                                                                  \
  TErrorCode SetToCursor(TDataCursor& other) override;                                                               \
  std::int32_t TableRecordCount() override;                                                                          \
  std::int32_t PhysicalRecordCount() override;                                                                       \
  std::int32_t RecordCount() override;                                                                               \
  std::int32_t RecordNumber() override;                                                                              \
  std::int32_t PhysicalRecordNumber() override;                                                                      \
  void SetToBegin() override;                                                                                        \
  void SetToEnd() override;                                                                                          \
  bool SetToRecordNumber(std::int32_t n) override;                                                                   \
  TErrorCode GetNextRecord(std::uint8_t* buffer) override;                                                           \
  TErrorCode GetPriorRecord(std::uint8_t* buffer) override;                                                          \
  TErrorCode ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) override;                                    \
  TErrorCode GetCurrentRecord(std::uint8_t* buffer) override;                                                        \
  void RestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup, bool serverFlag1,    \
                        bool serverFlag2) override;                                                                  \
  void ReadTableHeader(std::uint8_t* header) override;                                                               \
  void CreateTable(TCreateDefinition definition) override;                                                           \
  void DeleteTable() override;                                                                                       \
  void RenameTable(const std::string& newName) override;                                                             \
  void EmptyTable() override;                                                                                        \
  void UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned) override;                               \
  bool VerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2, bool rebuildIndexes)    \
      override;                                                                                                      \
  std::unique_ptr<TDataCursor> Clone() override;                                                                     \
  void Refresh() override;                                                                                           \
  bool ReadsTableFiles() const override;                                                                             \
  void Create() override;                                                                                            \
  void Free() override;                                                                                              \
  void Open(bool serverAlreadyOpen) override;                                                                        \
  void Close() override;                                                                                             \
  void SuppressAutoInc(bool value) override;                                                                         \
  void UnlockCurrentRecord(std::int32_t number, bool localOnly) override;                                            \
  std::uint16_t OrderKeyLength() const override;                                                                     \
  std::span<const std::uint8_t> PositionKey() const override;                                                        \
  bool FindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength, bool nearest,         \
               std::uint8_t* recordBuffer) override;                                                                 \
  void SetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields, const std::uint8_t* end,            \
                int endFields) override;                                                                             \
  void FilterAdded(TFilter& added) override;                                                                         \
  void DropFilter(TFilterHandle filter) override;                                                                    \
  void ActivateFilter(TFilterHandle filter) override;                                                                \
  void DeactivateFilter(TFilterHandle filter) override;                                                              \
  void ReplaceFilterExpression() override;                                                                           \
  void ReevaluateFilter() override;                                                                                  \
  TErrorCode LoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost,               \
                      TBlobBuffer& buffer) override;                                                                 \
  TErrorCode ReleaseBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag,                      \
                         const TFieldDescriptor& d, TBlobBuffer& buffer) override;                                   \
  void FreeAllBlobs(bool all) override;                                                                              \
  void LoadTextIndexParams() override;                                                                               \
  void ReadClosedTableHeader(std::uint8_t* header) override;                                                         \
  std::string OriginDatabase() const override;

class TLocalTableAccess final : public TTableAccess {
 public:
  explicit TLocalTableAccess(TDataCursor& cursor) : c_(cursor) {}
  LDB_TABLE_ACCESS_OPERATIONS

 private:
  TDataCursor& c_;
};

class TRemoteTableAccess final : public TTableAccess {
 public:
  explicit TRemoteTableAccess(TDataCursor& cursor) : c_(cursor), r_(cursor.Remote()) {}
  LDB_TABLE_ACCESS_OPERATIONS

 private:
  std::int32_t ServerFilterHandle(TFilterHandle filter) const;
  TDataCursor& c_;
  TRemoteRequests& r_;
};

#undef LDB_TABLE_ACCESS_OPERATIONS

}  // namespace ldb
