// The remote road: each operation is one request to the server
// (cursor_remote.cpp builds and reads them); BLOBs of newer servers live in
// the cursor's own buffers.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_access.h"
#include "engine/tables/data_directory.h"

namespace ldb {

TErrorCode TRemoteTableAccess::OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost,
                                        bool tableNumbering, int mode) {
  if (r_.RemoteBlobsOnServer()) return r_.RemoteOpenBlob(field, record, mode, tableNumbering, freeOnPost);
  return c_.Blobs().BufferedOpenBlob(field, record, size, freeOnPost, tableNumbering, mode);
}

TErrorCode TRemoteTableAccess::FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) {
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

TErrorCode TRemoteTableAccess::CloneCurrentRecord(std::uint8_t* buffer) { return r_.RemoteCloneCurrentRecord(buffer); }

TErrorCode TRemoteTableAccess::GetCurrentRecord(std::uint8_t* buffer, bool forEdit) {
  return r_.RemoteGetCurrentRecord(buffer, forEdit);
}

void TRemoteTableAccess::CancelRecord() { return r_.RemoteCancelRecord(); }

void TRemoteTableAccess::FlushBuffers(bool force, bool toDisk, bool dataChanged, bool indexChanged, bool blobsChanged) {
  return r_.RemoteFlushBuffers(force, toDisk, dataChanged, indexChanged, blobsChanged);
}

void TRemoteTableAccess::AppendRecord(std::uint8_t* image, bool reposition) {
  return r_.RemoteAppendRecord(image, reposition);
}

void TRemoteTableAccess::ModifyRecord(std::uint8_t* image, bool releaseLock, bool reposition) {
  return r_.RemoteModifyRecord(image, releaseLock, reposition);
}

void TRemoteTableAccess::DeleteRecord(const std::uint8_t* image, bool reposition) {
  return r_.RemoteDeleteRecord(image, reposition);
}

bool TRemoteTableAccess::SetToBookmark(const std::uint8_t* bookmark, bool keepCrack, bool skipBegin) {
  return r_.RemoteSetToBookmark(bookmark, keepCrack, skipBegin);
}

void TRemoteTableAccess::SetIndexName(const std::string& name) { return r_.RemoteSetIndexName(name); }

void TRemoteTableAccess::AddIndex(TIndexDescriptor descriptor) { return r_.RemoteAddIndex(descriptor, false); }

void TRemoteTableAccess::DeleteIndex(const std::string& name, bool removeSlot) {
  return r_.RemoteDeleteIndex(name, removeSlot);
}

void TRemoteTableAccess::ResetRange() { return r_.RemoteResetRange(); }

void TRemoteTableAccess::WriteLockTable() { return r_.RemoteWriteLockTable(); }

void TRemoteTableAccess::WriteUnlockTable() { return r_.RemoteWriteUnlockTable(); }

TErrorCode TRemoteTableAccess::SetToCursor(TDataCursor& other) { return r_.RemoteSetToCursor(other); }

std::int32_t TRemoteTableAccess::TableRecordCount() { return r_.RemoteCounters.ActiveRecordCount; }

std::int32_t TRemoteTableAccess::PhysicalRecordCount() { return r_.RemoteCounters.PhysicalRecordCount; }

std::int32_t TRemoteTableAccess::RecordCount() { return r_.RemoteRecordCount; }

std::int32_t TRemoteTableAccess::RecordNumber() { return c_.RecordNo; }

std::int32_t TRemoteTableAccess::PhysicalRecordNumber() { return c_.PhysicalRecord; }

void TRemoteTableAccess::SetToBegin() { return r_.RemoteSetToBegin(); }

void TRemoteTableAccess::SetToEnd() { return r_.RemoteSetToEnd(); }

bool TRemoteTableAccess::SetToRecordNumber(std::int32_t n) { return r_.RemoteSetToRecordNumber(n); }

TErrorCode TRemoteTableAccess::GetNextRecord(std::uint8_t* buffer) { return r_.RemoteGetNextRecord(buffer); }

TErrorCode TRemoteTableAccess::GetPriorRecord(std::uint8_t* buffer) { return r_.RemoteGetPriorRecord(buffer); }

TErrorCode TRemoteTableAccess::ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) {
  return r_.RemoteReadRecordBlock(count, buffer);
}

TErrorCode TRemoteTableAccess::GetCurrentRecord(std::uint8_t* buffer) { return r_.RemoteGetCurrentRecord(buffer); }

void TRemoteTableAccess::RestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup,
                                          bool serverFlag1, bool serverFlag2) {
  return r_.RemoteRestructureTable(definition, lastRecordID, noBackup, serverFlag1, serverFlag2);
}

void TRemoteTableAccess::ReadTableHeader(std::uint8_t* header) { return r_.RemoteReadTableHeader(header); }

void TRemoteTableAccess::CreateTable(TCreateDefinition definition) { return r_.RemoteCreateTable(definition); }

void TRemoteTableAccess::DeleteTable() { return r_.RemoteDeleteTable(); }

void TRemoteTableAccess::RenameTable(const std::string& newName) { return r_.RemoteRenameTable(newName); }

void TRemoteTableAccess::EmptyTable() { return r_.RemoteEmptyTable(); }

void TRemoteTableAccess::UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned) {
  return r_.RemoteUpgradeTable(progressCallbackAssigned, logCallbackAssigned);
}

bool TRemoteTableAccess::VerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2,
                                     bool rebuildIndexes) {
  return r_.RemoteRepairTable(verifyOnly, tolerantStamps, serverFlag1, serverFlag2, rebuildIndexes);
}

std::unique_ptr<TDataCursor> TRemoteTableAccess::Clone() { return r_.RemoteClone(); }

void TRemoteTableAccess::Refresh() { return r_.RemoteRefresh(); }

bool TRemoteTableAccess::ReadsTableFiles() const { return false; }

void TRemoteTableAccess::Create() { r_.RemoteCreate(); }

void TRemoteTableAccess::Free() {
  if (!c_.options_.Internal && r_.RemoteHandle != 0) r_.RemoteFree();
}

void TRemoteTableAccess::Open(bool serverAlreadyOpen) { r_.RemoteOpen(serverAlreadyOpen); }

void TRemoteTableAccess::Close() { r_.RemoteClose(); }

void TRemoteTableAccess::SuppressAutoInc(bool value) { r_.RemoteSuppressAutoInc(value); }

void TRemoteTableAccess::UnlockCurrentRecord(std::int32_t number, bool localOnly) {
  if (!localOnly) r_.RemoteUnlockRecord(number != 0 ? number : c_.LockedRecord);
  c_.LockedRecord = 0;
}

std::uint16_t TRemoteTableAccess::OrderKeyLength() const { return r_.RemoteSearchKeyLength(); }

std::span<const std::uint8_t> TRemoteTableAccess::PositionKey() const { return r_.RemoteKey; }

bool TRemoteTableAccess::FindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength,
                                 bool nearest, std::uint8_t* recordBuffer) {
  // The server builds no key: a record image needs the index's fields here.
  TKeyBuffer key{};
  if (sourceIsKey)
    std::memcpy(key.data(), source, r_.RemoteSearchKeyLength());
  else if (!c_.Remote().CurrentIndexHasFields() || !c_.BuildKey(source, key.data()))
    c_.Remote().RaiseCursorError(LDB_INVALIDKEY);
  return r_.RemoteFindKey(key.data(), keyFields, partialLength, nearest, recordBuffer);
}

void TRemoteTableAccess::SetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields,
                                  const std::uint8_t* end, int endFields) {
  TKeyBuffer startKey{}, endKey{};
  for (auto [source, key] : {std::pair{start, startKey.data()}, std::pair{end, endKey.data()}}) {
    if (source == nullptr) continue;
    if (sourcesAreKeys)
      std::memcpy(key, source, r_.RemoteSearchKeyLength());
    else if (!c_.Remote().CurrentIndexHasFields() || !c_.BuildKey(source, key))
      c_.Remote().RaiseCursorError(LDB_INVALIDKEY);
  }
  r_.RemoteSetRange(start ? startKey.data() : nullptr, startFields, end ? endKey.data() : nullptr, endFields);
}

void TRemoteTableAccess::FilterAdded(TFilter& added) {
  // The server keeps and evaluates the filter; a callback filter is asked
  // about each record through the server's callback.
  if (added.IsCallback) {
    added.RemoteHandle = r_.RemoteAddCallbackFilter(added.Late, added.CostCheck, added.EstimateCounts);
    TFilter* filter = &added;
    c_.Callbacks().RemoteFilterCallback = [filter](TDataCursor& cursor, const std::uint8_t* record, std::int32_t n) {
      return filter->Callback(filter->CallbackData, cursor, record, n);
    };
  } else {
    int level = 0;
    added.RemoteHandle =
        r_.RemoteAddExpressionFilter(added.Tree, false, added.Late, added.CostCheck, added.EstimateCounts, level);
    added.Level = std::uint8_t(level);
  }
}

// The server moves its cursor for each filter request; its state comes back
// with the reply, so nothing is evaluated here.
std::int32_t TRemoteTableAccess::ServerFilterHandle(TFilterHandle filter) const {
  return filter != kAllFilters ? c_.Filters().List()[c_.Remote().FilterIndex(filter)]->RemoteHandle : 0;
}

void TRemoteTableAccess::DropFilter(TFilterHandle filter) {
  r_.RemoteDropFilter(ServerFilterHandle(filter));
  if (filter == kAllFilters)
    c_.Filters().List().clear();
  else
    c_.Filters().List().erase(c_.Filters().List().begin() + std::ptrdiff_t(c_.Remote().FilterIndex(filter)));
}

void TRemoteTableAccess::ActivateFilter(TFilterHandle filter) {
  r_.RemoteActivateFilter(ServerFilterHandle(filter));
  if (filter == kAllFilters) {
    for (TFilterPtr& f : c_.Filters().List()) f->Activate();
  } else {
    c_.Filters().List()[c_.Remote().FilterIndex(filter)]->Activate();
  }
}

void TRemoteTableAccess::DeactivateFilter(TFilterHandle filter) {
  r_.RemoteDeactivateFilter(ServerFilterHandle(filter));
  if (filter == kAllFilters) {
    for (TFilterPtr& f : c_.Filters().List()) f->Deactivate();
  } else {
    c_.Filters().List()[c_.Remote().FilterIndex(filter)]->Deactivate();
  }
}

void TRemoteTableAccess::ReplaceFilterExpression() { r_.RemoteFilterRequest(REQUEST_ADDEXPRFILTER); }

void TRemoteTableAccess::ReevaluateFilter() { r_.RemoteFilterRequest(REQUEST_ADDEXPRFILTER); }

TErrorCode TRemoteTableAccess::LoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost,
                                        TBlobBuffer& buffer) {
  return r_.RemoteLoadBlob(field, record, mode, tableNumbering, freeOnPost, buffer);
}

TErrorCode TRemoteTableAccess::ReleaseBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag,
                                           const TFieldDescriptor& d, TBlobBuffer& buffer) {
  // The server frees its copy of the value under its own handle.
  c_.Blobs().WriteBlobReference(d, record, std::int32_t(buffer.RemoteHandle), false);
  return r_.RemoteFreeBlob(field, record, tableNumbering, serverFlag);
}

void TRemoteTableAccess::FreeAllBlobs(bool all) {
  if (r_.RemoteBlobsOnServer()) r_.RemoteFreeAllBlobs(all);
}

void TRemoteTableAccess::LoadTextIndexParams() { r_.RemoteLoadTextIndexParams(); }

// The request touches only the session's buffers (its code leaves the
// cursor's read-ahead alone), so a const cursor's information may send it.
void TRemoteTableAccess::ReadClosedTableHeader(std::uint8_t* header) {
  const std::vector<std::uint8_t> image = r_.RemoteReadTableHeader();
  std::copy(image.begin(), image.begin() + std::ptrdiff_t(std::min<std::size_t>(image.size(), kDataHeaderSize)),
            header);
}

std::string TRemoteTableAccess::OriginDatabase() const { return c_.GetDatabase().Name(); }

}  // namespace ldb
