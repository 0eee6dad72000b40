// The remote road: each operation is one request to the server
// (cursor_remote.cpp builds and reads them); BLOBs of newer servers live in
// the cursor's own buffers.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/cursor/table_access.h"
#include "engine/tables/data_directory.h"

namespace ldb {

TErrorCode TRemoteTableAccess::OpenBlob(int field, std::uint8_t* record, std::int64_t& size, bool freeOnPost,
                                        bool tableNumbering, int mode) {
  if (c_.RemoteBlobsOnServer()) return c_.RemoteOpenBlob(field, record, mode, tableNumbering, freeOnPost);
  return c_.BufferedOpenBlob(field, record, size, freeOnPost, tableNumbering, mode);
}

TErrorCode TRemoteTableAccess::FreeBlob(int field, std::uint8_t* record, bool serverFlag, bool tableNumbering) {
  if (c_.RemoteBlobsOnServer()) return c_.RemoteFreeBlob(field, record, tableNumbering, serverFlag);
  return c_.BufferedFreeBlob(field, record, serverFlag, tableNumbering);
}

TErrorCode TRemoteTableAccess::GetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                                       std::int64_t offset, std::uint8_t* destination, std::int64_t length) {
  if (c_.RemoteBlobsOnServer())
    return c_.RemoteGetBlob(field, record, tableNumbering, count, offset, destination, length);
  return c_.BufferedGetBlob(field, record, tableNumbering, count, offset, destination, length);
}

TErrorCode TRemoteTableAccess::PutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                                       const std::uint8_t* source, std::int64_t length) {
  if (c_.RemoteBlobsOnServer()) return c_.RemotePutBlob(field, record, tableNumbering, offset, source, length);
  return c_.BufferedPutBlob(field, record, tableNumbering, offset, source, length);
}

TErrorCode TRemoteTableAccess::TruncateBlob(int field, std::uint8_t* record, bool tableNumbering,
                                            std::int64_t newLength) {
  if (c_.RemoteBlobsOnServer()) return c_.RemoteTruncateBlob(field, record, tableNumbering, newLength);
  return c_.BufferedTruncateBlob(field, record, tableNumbering, newLength);
}

TErrorCode TRemoteTableAccess::GetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size) {
  if (c_.RemoteBlobsOnServer()) return c_.RemoteGetBlobSize(field, record, tableNumbering, size);
  return c_.BufferedGetBlobSize(field, record, tableNumbering, size);
}

TErrorCode TRemoteTableAccess::CloneCurrentRecord(std::uint8_t* buffer) { return c_.RemoteCloneCurrentRecord(buffer); }

TErrorCode TRemoteTableAccess::GetCurrentRecord(std::uint8_t* buffer, bool forEdit) {
  return c_.RemoteGetCurrentRecord(buffer, forEdit);
}

void TRemoteTableAccess::CancelRecord() { return c_.RemoteCancelRecord(); }

void TRemoteTableAccess::FlushBuffers(bool force, bool toDisk, bool dataChanged, bool indexChanged, bool blobsChanged) {
  return c_.RemoteFlushBuffers(force, toDisk, dataChanged, indexChanged, blobsChanged);
}

void TRemoteTableAccess::AppendRecord(std::uint8_t* image, bool reposition) {
  return c_.RemoteAppendRecord(image, reposition);
}

void TRemoteTableAccess::ModifyRecord(std::uint8_t* image, bool releaseLock, bool reposition) {
  return c_.RemoteModifyRecord(image, releaseLock, reposition);
}

void TRemoteTableAccess::DeleteRecord(const std::uint8_t* image, bool reposition) {
  return c_.RemoteDeleteRecord(image, reposition);
}

bool TRemoteTableAccess::SetToBookmark(const std::uint8_t* bookmark, bool keepCrack, bool skipBegin) {
  return c_.RemoteSetToBookmark(bookmark, keepCrack, skipBegin);
}

void TRemoteTableAccess::SetIndexName(const std::string& name) { return c_.RemoteSetIndexName(name); }

void TRemoteTableAccess::AddIndex(TIndexDescriptor descriptor) { return c_.RemoteAddIndex(descriptor, false); }

void TRemoteTableAccess::DeleteIndex(const std::string& name, bool removeSlot) {
  return c_.RemoteDeleteIndex(name, removeSlot);
}

void TRemoteTableAccess::ResetRange() { return c_.RemoteResetRange(); }

void TRemoteTableAccess::WriteLockTable() { return c_.RemoteWriteLockTable(); }

void TRemoteTableAccess::WriteUnlockTable() { return c_.RemoteWriteUnlockTable(); }

TErrorCode TRemoteTableAccess::SetToCursor(TDataCursor& other) { return c_.RemoteSetToCursor(other); }

std::int32_t TRemoteTableAccess::TableRecordCount() { return c_.RemoteCounters.ActiveRecordCount; }

std::int32_t TRemoteTableAccess::PhysicalRecordCount() { return c_.RemoteCounters.PhysicalRecordCount; }

std::int32_t TRemoteTableAccess::RecordCount() { return c_.RemoteRecordCount; }

std::int32_t TRemoteTableAccess::RecordNumber() { return c_.RecordNo; }

std::int32_t TRemoteTableAccess::PhysicalRecordNumber() { return c_.PhysicalRecord; }

void TRemoteTableAccess::SetToBegin() { return c_.RemoteSetToBegin(); }

void TRemoteTableAccess::SetToEnd() { return c_.RemoteSetToEnd(); }

bool TRemoteTableAccess::SetToRecordNumber(std::int32_t n) { return c_.RemoteSetToRecordNumber(n); }

TErrorCode TRemoteTableAccess::GetNextRecord(std::uint8_t* buffer) { return c_.RemoteGetNextRecord(buffer); }

TErrorCode TRemoteTableAccess::GetPriorRecord(std::uint8_t* buffer) { return c_.RemoteGetPriorRecord(buffer); }

TErrorCode TRemoteTableAccess::ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) {
  return c_.RemoteReadRecordBlock(count, buffer);
}

TErrorCode TRemoteTableAccess::GetCurrentRecord(std::uint8_t* buffer) { return c_.RemoteGetCurrentRecord(buffer); }

void TRemoteTableAccess::RestructureTable(TDataCursor::TCreateDefinition definition, std::int32_t lastRecordID,
                                          bool noBackup, bool serverFlag1, bool serverFlag2) {
  return c_.RemoteRestructureTable(definition, lastRecordID, noBackup, serverFlag1, serverFlag2);
}

void TRemoteTableAccess::ReadTableHeader(std::uint8_t* header) { return c_.RemoteReadTableHeader(header); }

void TRemoteTableAccess::CreateTable(TDataCursor::TCreateDefinition definition) {
  return c_.RemoteCreateTable(definition);
}

void TRemoteTableAccess::DeleteTable() { return c_.RemoteDeleteTable(); }

void TRemoteTableAccess::RenameTable(const std::string& newName) { return c_.RemoteRenameTable(newName); }

void TRemoteTableAccess::EmptyTable() { return c_.RemoteEmptyTable(); }

void TRemoteTableAccess::UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned) {
  return c_.RemoteUpgradeTable(progressCallbackAssigned, logCallbackAssigned);
}

bool TRemoteTableAccess::VerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2,
                                     bool rebuildIndexes) {
  return c_.RemoteRepairTable(verifyOnly, tolerantStamps, serverFlag1, serverFlag2, rebuildIndexes);
}

std::unique_ptr<TDataCursor> TRemoteTableAccess::Clone() { return c_.RemoteClone(); }

void TRemoteTableAccess::Refresh() { return c_.RemoteRefresh(); }

bool TRemoteTableAccess::ReadsTableFiles() const { return false; }

void TRemoteTableAccess::Create() { c_.RemoteCreate(); }

void TRemoteTableAccess::Free() {
  if (!c_.Internal && c_.RemoteHandle != 0) c_.RemoteFree();
}

void TRemoteTableAccess::Open(bool serverAlreadyOpen) { c_.RemoteOpen(serverAlreadyOpen); }

void TRemoteTableAccess::Close() { c_.RemoteClose(); }

void TRemoteTableAccess::SuppressAutoInc(bool value) { c_.RemoteSuppressAutoInc(value); }

void TRemoteTableAccess::UnlockCurrentRecord(std::int32_t number, bool localOnly) {
  if (!localOnly) c_.RemoteUnlockRecord(number != 0 ? number : c_.LockedRecord);
  c_.LockedRecord = 0;
}

std::uint16_t TRemoteTableAccess::OrderKeyLength() const { return c_.RemoteSearchKeyLength(); }

std::span<const std::uint8_t> TRemoteTableAccess::PositionKey() const { return c_.RemoteKey; }

bool TRemoteTableAccess::FindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength,
                                 bool nearest, std::uint8_t* recordBuffer) {
  // The server builds no key: a record image needs the index's fields here.
  TKeyBuffer key{};
  if (sourceIsKey)
    std::memcpy(key.data(), source, c_.RemoteSearchKeyLength());
  else if (c_.IndexFieldCount == 0 || !c_.BuildKey(source, key.data()))
    c_.RaiseCursorError(LDB_INVALIDKEY);
  return c_.RemoteFindKey(key.data(), keyFields, partialLength, nearest, recordBuffer);
}

void TRemoteTableAccess::SetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields,
                                  const std::uint8_t* end, int endFields) {
  TKeyBuffer startKey{}, endKey{};
  for (auto [source, key] : {std::pair{start, startKey.data()}, std::pair{end, endKey.data()}}) {
    if (source == nullptr) continue;
    if (sourcesAreKeys)
      std::memcpy(key, source, c_.RemoteSearchKeyLength());
    else if (c_.IndexFieldCount == 0 || !c_.BuildKey(source, key))
      c_.RaiseCursorError(LDB_INVALIDKEY);
  }
  c_.RemoteSetRange(start ? startKey.data() : nullptr, startFields, end ? endKey.data() : nullptr, endFields);
}

void TRemoteTableAccess::FilterAdded(TFilter& added) {
  // The server keeps and evaluates the filter; a callback filter is asked
  // about each record through the server's callback.
  if (added.IsCallback) {
    added.RemoteHandle = c_.RemoteAddCallbackFilter(added.Late, added.CostCheck, added.EstimateCounts);
    TFilter* filter = &added;
    c_.RemoteFilterCallback = [filter](TDataCursor& cursor, const std::uint8_t* record, std::int32_t n) {
      return filter->Callback(filter->CallbackData, cursor, record, n);
    };
  } else {
    int level = 0;
    added.RemoteHandle =
        c_.RemoteAddExpressionFilter(added.Tree, false, added.Late, added.CostCheck, added.EstimateCounts, level);
    added.Level = std::uint8_t(level);
  }
}

// The server moves its cursor for each filter request; its state comes back
// with the reply, so nothing is evaluated here.
std::int32_t TRemoteTableAccess::ServerFilterHandle(TDataCursor::TFilterHandle filter) const {
  return filter != TDataCursor::kAllFilters ? c_.Filters[c_.FindFilterIndex(filter)]->RemoteHandle : 0;
}

void TRemoteTableAccess::DropFilter(TDataCursor::TFilterHandle filter) {
  c_.RemoteDropFilter(ServerFilterHandle(filter));
  if (filter == TDataCursor::kAllFilters)
    c_.Filters.clear();
  else
    c_.Filters.erase(c_.Filters.begin() + std::ptrdiff_t(c_.FindFilterIndex(filter)));
}

void TRemoteTableAccess::ActivateFilter(TDataCursor::TFilterHandle filter) {
  c_.RemoteActivateFilter(ServerFilterHandle(filter));
  if (filter == TDataCursor::kAllFilters) {
    for (TDataCursor::TFilterPtr& f : c_.Filters) f->Activate();
  } else {
    c_.Filters[c_.FindFilterIndex(filter)]->Activate();
  }
}

void TRemoteTableAccess::DeactivateFilter(TDataCursor::TFilterHandle filter) {
  c_.RemoteDeactivateFilter(ServerFilterHandle(filter));
  if (filter == TDataCursor::kAllFilters) {
    for (TDataCursor::TFilterPtr& f : c_.Filters) f->Deactivate();
  } else {
    c_.Filters[c_.FindFilterIndex(filter)]->Deactivate();
  }
}

void TRemoteTableAccess::ReplaceFilterExpression() { c_.RemoteFilterRequest(REQUEST_ADDEXPRFILTER); }

void TRemoteTableAccess::ReevaluateFilter() { c_.RemoteFilterRequest(REQUEST_ADDEXPRFILTER); }

TErrorCode TRemoteTableAccess::LoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost,
                                        TBlobBuffer& buffer) {
  return c_.RemoteLoadBlob(field, record, mode, tableNumbering, freeOnPost, buffer);
}

TErrorCode TRemoteTableAccess::ReleaseBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag,
                                           const TFieldDescriptor& d, TBlobBuffer& buffer) {
  // The server frees its copy of the value under its own handle.
  c_.WriteBlobReference(d, record, std::int32_t(buffer.RemoteHandle), false);
  return c_.RemoteFreeBlob(field, record, tableNumbering, serverFlag);
}

void TRemoteTableAccess::FreeAllBlobs(bool all) {
  if (c_.RemoteBlobsOnServer()) c_.RemoteFreeAllBlobs(all);
}

void TRemoteTableAccess::LoadTextIndexParams() { c_.RemoteLoadTextIndexParams(); }

// The request touches only the session's buffers (its code leaves the
// cursor's read-ahead alone), so a const cursor's information may send it.
void TRemoteTableAccess::ReadClosedTableHeader(std::uint8_t* header) {
  const std::vector<std::uint8_t> image = c_.RemoteReadTableHeader();
  std::copy(image.begin(), image.begin() + std::ptrdiff_t(std::min<std::size_t>(image.size(), kDataHeaderSize)),
            header);
}

std::string TRemoteTableAccess::OriginDatabase() const { return c_.database_.Name(); }

}  // namespace ldb
