// Operations on one table as a whole: create, delete, rename, empty, index
// upkeep, and verification, repair, upgrade and restructure.
//
// Callers reach them through TDataCursor::Maintenance(); the entry points
// pass on to the cursor, which checks its state and takes the road of the
// table's files or of the server. The local road of VerifyTable, UpgradeTable
// and RestructureTable comes back here: this unit keeps the runs' state and
// works on the cursor's table files through the cursor (cursor_verify.cpp,
// cursor_upgrade.cpp, cursor_restructure.cpp). The table information of a
// closed cursor (cursor_information.cpp) and the bulk appends of a private
// table with their gathered keys (cursor_canned.cpp) live here whole. The
// cursor owns one, made at the first call.
//
// Invariants:
//   - Every run starts on a closed cursor and leaves it closed.
//   - repairReport_ describes the last verify or repair run only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"

namespace ldb {

class TTableMaintenance {
 public:
  explicit TTableMaintenance(TDataCursor& cursor) : cursor_(cursor) {}
  TTableMaintenance(const TTableMaintenance&) = delete;
  TTableMaintenance& operator=(const TTableMaintenance&) = delete;

  // The cursor's entry points for the table as a whole; each passes on to
  // the cursor, which checks its state and takes the local or remote road.
  // Table operations: header values of the open table or of the named
  // closed one; create, delete, rename, back up, empty, sort.
  std::uint16_t GetSortID() { return cursor_.GetSortID(); }
  std::uint16_t GetUserMajorVersion() { return cursor_.GetUserMajorVersion(); }
  std::uint16_t GetUserMinorVersion() { return cursor_.GetUserMinorVersion(); }
  std::string GetTableVersionText() { return cursor_.GetTableVersionText(); }
  void ReadTableHeader(std::uint8_t* header) { cursor_.ReadTableHeader(header); }
  void CreateTable(TCreateDefinition definition) { cursor_.CreateTable(std::move(definition)); }
  void ValidateTableDefinition(TCreateDefinition& definition, bool allowComputed = false) const {
    cursor_.ValidateTableDefinition(definition, allowComputed);
  }
  void DeleteTable() { cursor_.DeleteTable(); }
  void RenameTable(const std::string& newName) { cursor_.RenameTable(newName); }
  void BackupTable() { cursor_.BackupTable(); }
  void BackupIndexFile() { cursor_.BackupIndexFile(); }
  void RestoreIndexFile(bool keepCurrent, bool deleteBackup) { cursor_.RestoreIndexFile(keepCurrent, deleteBackup); }
  void EmptyTable() { cursor_.EmptyTable(); }
  void EmptyIndexFile() { cursor_.EmptyIndexFile(); }
  void AssignFieldDescriptors(int count, const TFieldDescriptor* descriptors) {
    cursor_.AssignFieldDescriptors(count, descriptors);
  }
  void SortRecords(const TSortRequest& request) { cursor_.SortRecords(request); }
  bool IndexNameExists(const std::string& name) const { return cursor_.IndexNameExists(name); }
  // Table information; a closed cursor reads it from the data file header
  // (cursor_information.cpp).
  std::string GetDescription() const;
  bool IsEncrypted() const;
  // Empty when the table is not encrypted.
  std::string GetPassword() const;

  // Verify, repair, upgrade and restructure runs.
  void SetVerifyMode(bool value) { cursor_.VerifyMode = value; }
  bool VerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2, bool rebuildIndexes) {
    return cursor_.VerifyTable(verifyOnly, tolerantStamps, serverFlag1, serverFlag2, rebuildIndexes);
  }
  void UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned) {
    cursor_.UpgradeTable(progressCallbackAssigned, logCallbackAssigned);
  }
  void RestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup,
                        bool serverFlag1 = false, bool serverFlag2 = false) {
    cursor_.RestructureTable(std::move(definition), lastRecordID, noBackup, serverFlag1, serverFlag2);
  }

  // Index upkeep: add and drop indexes, key runs of a writer, the keys of
  // the current index on its descent path.
  void AddIndex(TIndexDescriptor descriptor) { cursor_.AddIndex(std::move(descriptor)); }
  void DeleteIndex(const std::string& name, bool removeSlot = true) { cursor_.DeleteIndex(name, removeSlot); }
  void DeleteIndexSlot(int slot, bool removeSlot = true) { cursor_.DeleteIndexSlot(slot, removeSlot); }
  void UpdateIndexDescriptor(int slot, const std::string& name,
                             const std::array<std::uint16_t, kMaxIndexFields>& fieldNumbers) {
    cursor_.UpdateIndexDescriptor(slot, name, fieldNumbers);
  }
  bool BeginAppendRun(std::int64_t records) { return cursor_.BeginAppendRun(records); }
  void EndAppendRun() { cursor_.EndAppendRun(); }
  // The key of the current index for a record image (the record-ID tail of
  // a non-unique index from idSource); false when a key field cannot be
  // indexed.
  bool BuildKey(const std::uint8_t* image, std::uint8_t* key, const std::uint8_t* idSource = nullptr) const {
    return cursor_.BuildKey(image, key, idSource);
  }
  bool KeyExists(const std::uint8_t* key) { return cursor_.KeyExists(key); }
  bool DuplicateKey(const std::uint8_t* key) { return cursor_.DuplicateKey(key); }
  [[noreturn]] void RaiseKeyViolation() const { cursor_.RaiseKeyViolation(); }
  void InsertKey(const std::uint8_t* key, std::int32_t link) { cursor_.InsertKey(key, link); }
  void DeleteKey(const std::uint8_t* key) { cursor_.DeleteKey(key); }
  void RemoveKey(const std::uint8_t* key) { cursor_.RemoveKey(key); }
  void ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::int32_t link) {
    cursor_.ReplaceKey(oldKey, newKey, link);
  }
  bool VerifyKey(const std::uint8_t* key, std::int32_t physicalRecord) {
    return cursor_.VerifyKey(key, physicalRecord);
  }
  bool VerifySubtree(std::int32_t pageNumber, const std::uint8_t* expectedFirstKey) {
    return cursor_.VerifySubtree(pageNumber, expectedFirstKey);
  }
  void SetSecondaryIndexCount(int n) { cursor_.SetSecondaryIndexCount(n); }
  void SetInternalPrimaryIndex(bool flag) { cursor_.SetInternalPrimaryIndex(flag); }
  void SetIndexDescriptor(int slot, const TIndexDescriptor& d) { cursor_.SetIndexDescriptor(slot, d); }

  // Whole images appended to a private table in one go (cursor_canned.cpp):
  // for a table only this cursor sees, with no key but the record ID.
  // Into an empty table the record-ID keys wait until FinishBulkAppend.
  bool CanAppendInBulk() const;
  void AppendInBulk(std::uint8_t* images, std::size_t count);
  void FinishBulkAppend();

  // The local roads of the cursor's entry points of the same names.
  bool LocalVerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2, bool rebuildIndexes);
  void LocalUpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned);
  void LocalRestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup, bool serverFlag1,
                             bool serverFlag2);
  const TRepairReport& LastRepairReport() const { return repairReport_; }

  // Key bytes (with their sort and link overhead) an index rebuild may hold
  // in memory: within it the keys of each index are gathered, sorted and
  // built into their tree in one pass; beyond it, and when a record fails or
  // breaks a unique index, keys go in record by record. Read when a run
  // starts, so it may change between runs of an open cursor.
  std::int64_t IndexBuildMemory = std::int64_t(512) << 20;
  // The same for the record-ID keys that bulk appends gather.
  std::int64_t BulkKeyMemory = std::int64_t(2) << 20;

 private:
  using TOperationScope = TDataCursor::TOperationScope;
  using TRestartTag = TCursorRestartTag;
  using TGatheredKeys = TDataCursor::TGatheredKeys;

  // ---- verification and repair (cursor_verify.cpp) ----
  struct TVerifyRun;
  // Search by halving of RepairList; when absent, position is where the ID
  // would go.
  bool FindRepairRecord(std::int32_t recordID, std::int32_t& position) const;
  void VerifyHeaders(bool verifyOnly, bool& dataOk, bool& indexOk, bool& blobOk);
  void VerifyRecordPass(TVerifyRun& run);
  void VerifyOneRecord(TVerifyRun& run, std::int32_t n);
  void VerifyRecordID(TVerifyRun& run, std::int32_t n, std::uint8_t* image, bool& write);
  void VerifyDeletedRecord(TVerifyRun& run, std::int32_t n, std::uint8_t* image, bool& write);
  void VerifyActiveRecord(TVerifyRun& run, std::int32_t n, std::uint8_t* image, bool& write);
  bool RecordKeysPresent(std::int32_t n, const std::uint8_t* image, bool deleted);
  // The record's keys gathered for the walk of the indexes (and a rebuild),
  // or looked up; a missing key marks the indexes wrong.
  void CheckRecordKeys(TVerifyRun& run, std::int32_t n, const std::uint8_t* image, bool deleted);
  // Every record's keys looked up one by one: the verdict when the walk of
  // the indexes against the gathered keys found a difference.
  bool KeysFoundByLookUps(std::int32_t physical);
  void VerifyRecordBlobs(TVerifyRun& run, std::int32_t n, std::uint8_t* image, bool deleted, bool& write);
  // BLOB side of a run: references a repair would empty (counted before
  // anything changes), and the free list checked against the live chains.
  void CountUnservableBlobs(const TVerifyRun& run, std::int64_t& lost, std::int64_t& total);
  void RefuseBlobLosingRepair(const TVerifyRun& run);
  void VerifyBlobFreeList(TVerifyRun& run);
  void VerifyIndexTrees(TVerifyRun& run);
  bool VerifyOpenFindings(TVerifyRun& run);
  void RefreshVerifyLayout();
  void VerifyFreeList(TVerifyRun& run);
  void RebuildIndexesFromRecords(TVerifyRun& run);
  bool RebuildIndexesSorted(TVerifyRun& run, const std::string& text, std::int32_t& active);
  std::int32_t RebuildIndexesByRecord(TVerifyRun& run, const std::string& text);
  bool InsertRecordKeys(std::int32_t n, const std::uint8_t* image);
  void DropViolatingRecord(TVerifyRun& run, std::int32_t n);
  void ReportVerifyProgress(TVerifyRun& run, const std::string& text, std::int64_t done, std::int64_t total);
  bool IndexFileWhole();
  void ReserveVerifyCaches();

  // ---- upgrade (cursor_upgrade.cpp) ----
  struct TUpgradeRun;
  void UpgradeCheckpoint(const char* step);
  void UpgradeProgress(TUpgradeRun& run, const std::string& text, std::int64_t done, std::int64_t total);
  void DropTemporaries(TUpgradeRun& run);
  bool UpgradeFiles(TUpgradeRun& run);
  void ReadOldHeader(TUpgradeRun& run, TFileHandler& oldData);
  std::string MakeUpgradeTemporary(TUpgradeRun& run, const char* extension, TFileHandler& file);
  void ReadOldDescriptors(TUpgradeRun& run, TFileHandler& oldData);
  static std::int64_t OldFieldBytes(const TUpgradeRun& run, const TFieldDescriptor& d);
  std::string WriteNewDataFile(TUpgradeRun& run, TFileHandler& oldData);
  static void ConvertRecord(const TUpgradeRun& run, std::int32_t r, const std::uint8_t* in, std::uint8_t* out);
  std::string WriteNewIndexFile(TUpgradeRun& run);
  static void ClearIndexPages(std::uint8_t* page);
  void ConvertOldIndexHeader(TUpgradeRun& run, const std::uint8_t* old, std::uint8_t* page);
  std::string WriteNewBlobFile(TUpgradeRun& run);
  void SwapInFiles(TUpgradeRun& run, const std::string& data, const std::string& index, const std::string& blob);

  // ---- restructure (cursor_restructure.cpp) ----
  struct TRestructureWork;
  bool FieldDescriptorChanged(const TFieldDescriptor& tableField, const TFieldDescriptor& newField) const;
  bool IndexDescriptorChanged(const TIndexDescriptor& tableIndex, const TIndexDescriptor& newIndex,
                              const std::vector<TFieldDescriptor>& newFields) const;
  void RenumberDefinitions();
  void SetTableInfo(const std::string& password, const std::string& description, std::uint16_t userMinor,
                    std::uint16_t userMajor, std::int32_t lastRecordID);
  void RestructureCopyRoad(TRestructureWork& work);
  void CopyRecordsInto(TRestructureWork& work, TDataCursor& target);
  bool CopyOneRecord(TRestructureWork& work, TDataCursor& target, const std::uint8_t* oldImage);
  void CopyBlobValue(TDataCursor& target, int oldField, const std::uint8_t* oldImage, int newField,
                     std::uint8_t* image);
  std::vector<std::string> CopyDataFiles();
  void ReturnDataFiles(const std::vector<std::string>& copies, bool restore);
  void WriteNewDescriptors(TRestructureWork& work);
  std::array<std::vector<std::uint8_t>, 2> SnapshotHeads();
  void RestoreHeads(const std::array<std::vector<std::uint8_t>, 2>& heads);
  void ChooseTextParams(TRestructureWork& work);
  void ForgetTextParams();
  void SwapRestructuredTable(TRestructureWork& work);
  void RestructureIndexRoad(TRestructureWork& work);
  bool RebuildMarkedIndexes(TRestructureWork& work, const std::vector<int>& marked, bool textMarked,
                            std::vector<std::pair<std::int32_t, int>>& violators);
  bool RebuildMarkedSorted(TRestructureWork& work, const std::vector<int>& marked, bool textMarked,
                           std::vector<std::pair<std::int32_t, int>>& violators, bool& completed);
  void RestructureDescriptorRoad(TRestructureWork& work);
  // False when the callback answered to stop. Without a callback, a problem
  // that loses rows raises (the error in flight); other problems pass.
  bool AskDataLoss(TRestructureWork& work, std::int32_t kind, const std::string& text);
  void RestructureStep(int step);

  TDataCursor& cursor_;
  // Record IDs met so far in a verify run, ascending.
  std::vector<std::int32_t> RepairList;
  TRepairReport repairReport_;
  // Record-ID keys of bulk appends (records bulkFirst_ on), not yet in the index.
  std::vector<std::uint8_t> bulkKeys_;
  std::int32_t bulkFirst_ = 0;
};

}  // namespace ldb
