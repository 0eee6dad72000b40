// Verification, repair, upgrade and restructure of one table.
//
// A cursor's maintenance entry points (VerifyTable, UpgradeTable,
// RestructureTable) check their arguments and hand the local road to this
// unit, which keeps the runs' state and works on the cursor's table files
// through the cursor (cursor_verify.cpp, cursor_upgrade.cpp,
// cursor_restructure.cpp). The cursor owns one, made at its first run.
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

  using TCreateDefinition = TDataCursor::TCreateDefinition;
  using TRepairReport = TDataCursor::TRepairReport;

  // The local roads of the cursor's entry points of the same names.
  bool LocalVerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2, bool rebuildIndexes);
  void LocalUpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned);
  void LocalRestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup, bool serverFlag1,
                             bool serverFlag2);
  const TRepairReport& LastRepairReport() const { return repairReport_; }


 private:
  using TOperationScope = TDataCursor::TOperationScope;
  using TRestartTag = TDataCursor::TRestartTag;
  using TGatheredKeys = TDataCursor::TGatheredKeys;
  using TFilterHandle = TDataCursor::TFilterHandle;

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
};

}  // namespace ldb
