// The local road: each operation runs on the table files of this process.
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/tables/data_directory.h"

namespace ldb {

bool TDataCursor::ReadsTableFiles() const { return access_->ReadsTableFiles(); }

std::unique_ptr<TTableAccess> MakeTableAccess(TDataCursor& cursor) {
  if (cursor.IsRemote()) return std::make_unique<TRemoteTableAccess>(cursor);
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

TErrorCode TLocalTableAccess::CloneCurrentRecord(std::uint8_t* buffer) { return c_.LocalCloneCurrentRecord(buffer); }

TErrorCode TLocalTableAccess::GetCurrentRecord(std::uint8_t* buffer, bool forEdit) {
  return c_.LocalGetCurrentRecord(buffer, forEdit);
}

void TLocalTableAccess::CancelRecord() { return c_.LocalCancelRecord(); }

void TLocalTableAccess::FlushBuffers(bool force, bool toDisk, bool dataChanged, bool indexChanged, bool blobsChanged) {
  return c_.LocalFlushBuffers(force, toDisk, dataChanged, indexChanged, blobsChanged);
}

void TLocalTableAccess::AppendRecord(std::uint8_t* image, bool reposition) {
  return c_.LocalAppendRecord(image, reposition);
}

void TLocalTableAccess::ModifyRecord(std::uint8_t* image, bool releaseLock, bool reposition) {
  return c_.LocalModifyRecord(image, releaseLock, reposition);
}

void TLocalTableAccess::DeleteRecord(const std::uint8_t* image, bool reposition) {
  return c_.LocalDeleteRecord(image, reposition);
}

bool TLocalTableAccess::SetToBookmark(const std::uint8_t* bookmark, bool keepCrack, bool skipBegin) {
  return c_.LocalSetToBookmark(bookmark, keepCrack, skipBegin);
}

void TLocalTableAccess::SetIndexName(const std::string& name) { return c_.LocalSetIndexName(name); }

void TLocalTableAccess::AddIndex(TIndexDescriptor descriptor) { return c_.LocalAddIndex(descriptor); }

void TLocalTableAccess::DeleteIndex(const std::string& name, bool removeSlot) {
  return c_.LocalDeleteIndex(name, removeSlot);
}

void TLocalTableAccess::ResetRange() { return c_.LocalResetRange(); }

void TLocalTableAccess::WriteLockTable() { return c_.LocalWriteLockTable(); }

void TLocalTableAccess::WriteUnlockTable() { return c_.LocalWriteUnlockTable(); }

TErrorCode TLocalTableAccess::SetToCursor(TDataCursor& other) { return c_.LocalSetToCursor(other); }

std::int32_t TLocalTableAccess::TableRecordCount() { return c_.LocalTableRecordCount(); }

std::int32_t TLocalTableAccess::PhysicalRecordCount() { return c_.LocalPhysicalRecordCount(); }

std::int32_t TLocalTableAccess::RecordCount() { return c_.LocalRecordCount(); }

std::int32_t TLocalTableAccess::RecordNumber() { return c_.LocalRecordNumber(); }

std::int32_t TLocalTableAccess::PhysicalRecordNumber() { return c_.LocalPhysicalRecordNumber(); }

void TLocalTableAccess::SetToBegin() { return c_.LocalSetToBegin(); }

void TLocalTableAccess::SetToEnd() { return c_.LocalSetToEnd(); }

bool TLocalTableAccess::SetToRecordNumber(std::int32_t n) { return c_.LocalSetToRecordNumber(n); }

TErrorCode TLocalTableAccess::GetNextRecord(std::uint8_t* buffer) { return c_.LocalGetNextRecord(buffer); }

TErrorCode TLocalTableAccess::GetPriorRecord(std::uint8_t* buffer) { return c_.LocalGetPriorRecord(buffer); }

TErrorCode TLocalTableAccess::ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) {
  return c_.LocalReadRecordBlock(count, buffer);
}

TErrorCode TLocalTableAccess::GetCurrentRecord(std::uint8_t* buffer) { return c_.LocalGetCurrentRecord(buffer); }

void TLocalTableAccess::RestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup,
                                         bool serverFlag1, bool serverFlag2) {
  return c_.Maintenance().LocalRestructureTable(definition, lastRecordID, noBackup, serverFlag1, serverFlag2);
}

void TLocalTableAccess::ReadTableHeader(std::uint8_t* header) { return c_.LocalReadTableHeader(header); }

void TLocalTableAccess::CreateTable(TCreateDefinition definition) { return c_.LocalCreateTable(definition); }

void TLocalTableAccess::DeleteTable() { return c_.LocalDeleteTable(); }

void TLocalTableAccess::RenameTable(const std::string& newName) { return c_.LocalRenameTable(newName); }

void TLocalTableAccess::EmptyTable() { return c_.LocalEmptyTable(); }

void TLocalTableAccess::UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned) {
  return c_.Maintenance().LocalUpgradeTable(progressCallbackAssigned, logCallbackAssigned);
}

bool TLocalTableAccess::VerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2,
                                    bool rebuildIndexes) {
  return c_.Maintenance().LocalVerifyTable(verifyOnly, tolerantStamps, serverFlag1, serverFlag2, rebuildIndexes);
}

std::unique_ptr<TDataCursor> TLocalTableAccess::Clone() { return c_.LocalClone(); }

void TLocalTableAccess::Refresh() { return c_.LocalRefresh(); }

bool TLocalTableAccess::ReadsTableFiles() const { return true; }

void TLocalTableAccess::Create() {}

void TLocalTableAccess::Free() {}

void TLocalTableAccess::Open(bool) { c_.LocalOpen(); }

void TLocalTableAccess::Close() {}

void TLocalTableAccess::SuppressAutoInc(bool) {}

void TLocalTableAccess::UnlockCurrentRecord(std::int32_t number, bool) { c_.LocalUnlockCurrentRecord(number); }

std::uint16_t TLocalTableAccess::OrderKeyLength() const { return c_.KeySize; }

std::span<const std::uint8_t> TLocalTableAccess::PositionKey() const {
  const std::uint8_t* key = c_.CurrentKey();
  if (!key || (c_.Bof && c_.Eof)) return {};
  return {key, c_.KeySize};
}

bool TLocalTableAccess::FindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength,
                                bool nearest, std::uint8_t* recordBuffer) {
  return c_.LocalFindKey(source, sourceIsKey, keyFields, partialLength, nearest, recordBuffer);
}

void TLocalTableAccess::SetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields,
                                 const std::uint8_t* end, int endFields) {
  c_.LocalSetRange(sourcesAreKeys, start, startFields, end, endFields);
}

void TLocalTableAccess::FilterAdded(TFilter&) {}

void TLocalTableAccess::DropFilter(TFilterHandle filter) { c_.LocalDropFilter(filter); }

void TLocalTableAccess::ActivateFilter(TFilterHandle filter) { c_.LocalActivateFilter(filter); }

void TLocalTableAccess::DeactivateFilter(TFilterHandle filter) { c_.LocalDeactivateFilter(filter); }

void TLocalTableAccess::ReplaceFilterExpression() {}

void TLocalTableAccess::ReevaluateFilter() {}

TErrorCode TLocalTableAccess::LoadBlob(int, std::uint8_t*, int, bool, bool, TBlobBuffer& buffer) {
  if (buffer.FirstBlock != 0) buffer.Load();
  return LDB_NONE;
}

TErrorCode TLocalTableAccess::ReleaseBlob(int, std::uint8_t* record, bool, bool, const TFieldDescriptor& d,
                                          TBlobBuffer& buffer) {
  c_.Blobs().WriteBlobReference(d, record, std::int32_t(buffer.FirstBlock), false);
  return LDB_NONE;
}

void TLocalTableAccess::FreeAllBlobs(bool) {}

void TLocalTableAccess::LoadTextIndexParams() { c_.LocalLoadTextIndexParams(); }

void TLocalTableAccess::ReadClosedTableHeader(std::uint8_t* header) { c_.LocalReadClosedTableHeader(header); }

std::string TLocalTableAccess::OriginDatabase() const { return c_.database_.Path(); }

}  // namespace ldb
