// Operations on one table as a whole: create, delete, rename, empty, index
// upkeep, append runs with their gathered keys, and verification, repair,
// upgrade and restructure.
//
// Callers reach them through TDataCursor::Maintenance(). Each operation is
// written here once: it checks the cursor's state, takes the server's road
// through the cursor's remote requests on a remote session, and otherwise
// works on the cursor's table files through the cursor's plumbing
// (cursor_table_ops.cpp, cursor_index_upkeep.cpp, cursor_index_rebuild.cpp,
// cursor_verify*.cpp, cursor_upgrade.cpp, cursor_restructure.cpp). The table
// information of a closed cursor (cursor_information.cpp) and the bulk
// appends of a private table (cursor_canned.cpp) live here too. The cursor's
// own appends feed a run under way (DeferredKeys, KeepDeferredKeys), and its
// record changes keep the keys of the current index on the descent path
// (the key calls below hand those to the cursor). The cursor owns one, made
// at the first call.
//
// Invariants:
//   - Every run starts on a closed cursor and leaves it closed.
//   - repairReport_ describes the last verify or repair run only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/files/text_key_run.h"

namespace ldb {

class TTableMaintenance {
 public:
  // remote: the cursor's requests on a remote session, null otherwise;
  // options: the cursor's open settings, which a run changes while the
  // cursor is open.
  TTableMaintenance(TDataCursor& cursor, TRemoteRequests* remote, TCursorOptions& options)
      : cursor_(cursor), remote_(remote), options_(options) {}
  TTableMaintenance(const TTableMaintenance&) = delete;
  TTableMaintenance& operator=(const TTableMaintenance&) = delete;
  // A verify or repair run is opening and reading the table: the open
  // leaves damage for the run to report or mend.
  bool Verifying() const { return verifying_; }

  // Table operations (cursor_table_ops.cpp). Each checks the cursor's state
  // and takes the server's road on a remote session, the table files'
  // otherwise. Header values of the open table, or of the named closed one.
  std::uint16_t GetSortID();
  std::uint16_t GetUserMajorVersion();
  std::uint16_t GetUserMinorVersion();
  // "3.00" for the current format; empty for an unknown version byte.
  std::string GetTableVersionText();
  // The 127-byte .DAT header; of another version only the version byte is
  // kept. An encrypted table asks for its password as Open does.
  void ReadTableHeader(std::uint8_t* header);
  // On a closed cursor with Exclusive set; leaves it closed unless asked to
  // keep it open. Everything is checked before the first file is touched.
  void CreateTable(TCreateDefinition definition);
  // Trims and checks names, sizes and limits; stores sizes, offsets (when
  // asked) and key sizes back into the definition.
  void ValidateTableDefinition(TCreateDefinition& definition, bool allowComputed = false) const;
  void DeleteTable();
  void RenameTable(const std::string& newName);
  // Renames the files to ".DBK", ".IBK" and ".BBK".
  void BackupTable();
  void BackupIndexFile();
  void RestoreIndexFile(bool keepCurrent, bool deleteBackup);
  // Open cursor: every record goes; the full-text parameters stay.
  void EmptyTable();
  void EmptyIndexFile();
  void AssignFieldDescriptors(int count, const TFieldDescriptor* descriptors);
  // Sorts in place only a table without secondary indexes and with the
  // internal primary index; otherwise nothing happens.
  void SortRecords(const TSortRequest& request);
  bool IndexNameExists(const std::string& name) const;
  // Table information; a closed cursor reads it from the data file header
  // (cursor_information.cpp).
  std::string GetDescription() const;
  bool IsEncrypted() const;
  // Empty when the table is not encrypted.
  std::string GetPassword() const;

  // Verify, repair, upgrade and restructure runs.
  void SetVerifyMode(bool value) { verifying_ = value; }
  // Checks (verifyOnly) or checks and repairs the closed table the cursor
  // names; true when nothing was found. Needs the Exclusive option
  // (cursor_verify.cpp).
  bool VerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2, bool rebuildIndexes);
  // Rewrites a table of an older file version into the current one, keeping
  // the old files as backups, then repairs it with all indexes rebuilt
  // (cursor_upgrade.cpp).
  void UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned);
  // Changes the named table to the new definition on a closed, exclusive
  // cursor (cursor_restructure.cpp). Field numbers of the new descriptors
  // name the old fields they come from. lastRecordID -1 keeps the table's. A
  // problem that would lose rows with no data-loss callback set stops the
  // restructure with its error and leaves the table as it was.
  void RestructureTable(TCreateDefinition definition, std::int32_t lastRecordID, bool noBackup,
                        bool serverFlag1 = false, bool serverFlag2 = false);

  // Index upkeep (cursor_index_upkeep.cpp): add and drop indexes, key runs
  // of a writer, the keys of the current index on its descent path. AddIndex
  // fills the new index; duplicates of a unique index lose the record of the
  // higher physical number.
  void AddIndex(TIndexDescriptor descriptor);
  void DeleteIndex(const std::string& name, bool removeSlot = true);
  // DeleteIndex by slot number, without the access checks (restructure).
  void DeleteIndexSlot(int slot, bool removeSlot = true);
  // Passes to the table and re-selects the slot when it is the current one.
  void UpdateIndexDescriptor(int slot, const std::string& name,
                             const std::array<std::uint16_t, kMaxIndexFields>& fieldNumbers);
  void SetIndexDescriptor(int slot, const TIndexDescriptor& d);
  void SetSecondaryIndexCount(int n);
  void SetInternalPrimaryIndex(bool flag);
  // A long run of appends into an empty table of this exclusive cursor (a
  // writer filling a new table): the run's keys are gathered, unique ones
  // checked as they come, and the trees built from them in one sorted pass
  // by EndAppendRun. Until then no index holds the run's records, so
  // positions and searches by index do not see them. False (appends as
  // usual) when the table is not empty or the keys would not fit
  // IndexBuildMemory. EndAppendRun raises when the table lost records of the
  // run (a transaction rolled back). A shared cursor runs one only inside
  // this process's transaction, and its trees are built before anything
  // reads them, at the commit or when the cursor closes (or once its keys
  // outgrow IndexBuildMemory); a rollback drops them. Called again while a
  // run is on, the run goes on.
  bool BeginAppendRun(std::int64_t records);
  void EndAppendRun();
  // The key of the current index for a record image (the record-ID tail of
  // a non-unique index from idSource); false when a key field cannot be
  // indexed.
  bool BuildKey(const std::uint8_t* image, std::uint8_t* key, const std::uint8_t* idSource = nullptr) const {
    return BuildIndexKey(cursor_, image, key, idSource);
  }
  // The index upkeep of the cursor's record changes (cursor_changes.h), on
  // the current index.
  bool KeyExists(const std::uint8_t* key);
  bool DuplicateKey(const std::uint8_t* key);
  [[noreturn]] void RaiseKeyViolation() const;
  void InsertKey(const std::uint8_t* key, std::int32_t link);
  void DeleteKey(const std::uint8_t* key);
  void RemoveKey(const std::uint8_t* key);
  void ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::int32_t link);
  // The tree check of the current index (cursor_verify_keys.cpp): whether
  // a descent for the key ends on physicalRecord's entry (an older NULL key
  // form counts too), and whether the subtree at pageNumber is sound: no
  // cycle, keys in order under their parents' keys, links inside the table
  // and, for a whole tree, leaves linked in key order.
  bool VerifyKey(const std::uint8_t* key, std::int32_t physicalRecord);
  bool VerifySubtree(std::int32_t pageNumber, const std::uint8_t* expectedFirstKey);

  // ---- gathered keys and append runs (cursor_index_rebuild.cpp) ----
  // The keys of one index in record order, kept for a sorted build.
  struct TGatheredKeys {
    int Slot = 0;
    std::size_t KeySize = 0;
    std::vector<std::uint8_t> Bytes;
    std::vector<std::int32_t> Links;
    // The keys in the order of the index that a verification found to hold
    // exactly these, with every key above the one before (empty otherwise):
    // the rebuild that follows takes it instead of sorting again.
    std::vector<const std::uint8_t*> IndexOrder;
    void Add(const std::uint8_t* key, std::int32_t link) {
      Bytes.insert(Bytes.end(), key, key + KeySize);
      Links.push_back(link);
    }
  };
  // Live records whose keys are made later, a slot at a time: selecting a
  // slot costs more than making a key, so a batch pays it once per slot
  // instead of once per record.
  struct TPendingImages {
    std::size_t ImageSize = 0;
    std::vector<std::uint8_t> Bytes;
    std::vector<std::int32_t> Links;
  };
  // Keys of the appends to a table that a restructure fills from nothing:
  // unique keys are checked against these, and the trees are built from
  // them in one sorted pass when the copy ends.
  struct TDeferredKeys {
    // Key order of one index, for the sets of unique keys.
    struct TKeyOrder {
      TIndexCursor* Cursor;
      int Size;
      bool operator()(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
        return Cursor->CompareKeys(a.data(), b.data(), Size) < 0;
      }
    };
    // The unique keys of a slot whose keys are equal only when their bytes
    // are (no language order): a hash set of their places in the slot's
    // list, the place kProbe standing for the key asked about.
    struct TKeyPlaces {
      static constexpr std::uint32_t kProbe = 0xFFFFFFFF;
      const TGatheredKeys* List = nullptr;
      const std::uint8_t* Probe = nullptr;
      const std::uint8_t* At(std::uint32_t place) const {
        return place == kProbe ? Probe : List->Bytes.data() + std::size_t(place) * List->KeySize;
      }
    };
    struct TPlaceHash {
      const TKeyPlaces* Places;
      std::size_t operator()(std::uint32_t place) const;
    };
    struct TPlaceEqual {
      const TKeyPlaces* Places;
      bool operator()(std::uint32_t a, std::uint32_t b) const;
    };
    // While the keys rise (record IDs, a counter) a new key that rises
    // further repeats none: the set is filled only once they stop rising.
    struct THashedKeys {
      explicit THashedKeys(const TGatheredKeys& list)
          : Places{&list}, Set(0, TPlaceHash{&Places}, TPlaceEqual{&Places}) {}
      bool Holds(const std::uint8_t* key);
      // The list's newest key joins the others.
      void Keep();
      void StopRising();
      TKeyPlaces Places;
      std::unordered_set<std::uint32_t, TPlaceHash, TPlaceEqual> Set;
      bool Rising = true;
    };
    std::vector<int> Slots;  // the appends' index slots, then the record-ID slot
    std::vector<TGatheredKeys> Lists;
    std::vector<std::optional<std::set<std::vector<std::uint8_t>, TKeyOrder>>> Unique;
    std::vector<std::unique_ptr<THashedKeys>> Hashed;
    // The record IDs of the live records, by their keys in the last list.
    std::unique_ptr<THashedKeys> Ids;
    // The keys of the indexes no append checks (not unique) are made from
    // the records later, a slot at a time.
    TPendingImages Pending;
    std::vector<TGatheredKeys*> Later;
    int Home = 0;         // the cursor's slot when the deferring began
    bool Broken = false;  // records of the run were taken back
    bool MadeAtOnce(std::size_t k) const { return Hashed[k] || Unique[k]; }
    // Whether slot k's unique keys hold key; the cursor stands on the slot.
    bool Holds(std::size_t k, const std::uint8_t* key);
    // Per slot of an ordered set: its keys rise so far and are not in it yet.
    std::vector<std::uint8_t> OrderedRising;
    void StopOrderedRising(std::size_t k);
    // The full-text index's keys, when the table has one: each append's
    // keys follow the first TextKept, which count once the append stands.
    std::unique_ptr<TTextKeyRun> Text;
    std::size_t TextKept = 0;
    std::vector<TFieldDescriptor> TextFields;
    std::vector<std::uint16_t> TextKeyFields;
  };
  // The run of appends under way (none when the cursor's appends file
  // their keys one by one), which the cursor's appends feed.
  TDeferredKeys* DeferredKeys() const { return deferredKeys_.get(); }
  void KeepDeferredKeys(const std::vector<TKeyBuffer>& keys, const std::uint8_t* image, std::int32_t n);
  // Files the slot's sorted keys: an empty tree is built whole, one that has
  // keys takes them one by one.
  void BuildGatheredIndex(const TGatheredKeys& keys, const std::vector<const std::uint8_t*>& sorted);
  // Sorts the gathered full-text keys into the text index's order and files
  // them: an empty tree is built whole, one that has keys takes them one by one.
  void FileTextKeys(TTextKeyRun& keys);
  // Builds the trees from the deferred keys and stops deferring.
  void BuildDeferredKeys();
  // The record-ID key of a live record, made without selecting its slot.
  TKeyBuffer LiveRecordIDKey(const std::uint8_t* image) const;
  // Rebuilds the record-ID index and the active record count from the data
  // file (after the index file was created anew).
  void RebuildRecordIDIndex();

  // Whole images appended to a private table in one go (cursor_canned.cpp):
  // for a table only this cursor sees, with no key but the record ID.
  // Into an empty table the record-ID keys wait until FinishBulkAppend.
  bool CanAppendInBulk() const;
  void AppendInBulk(std::uint8_t* images, std::size_t count);
  void FinishBulkAppend();

  const TRepairReport& LastRepairReport() const { return repairReport_; }

  // The open settings a run changes on the open cursor (RepairIndex,
  // RestructureMode, KeepRecordIDs), which Options() keeps unchanged while
  // it is open.
  TCursorOptions& RunOptions() { return options_; }

  // Key bytes (with their sort and link overhead) an index rebuild may hold
  // in memory: within it the keys of each index are gathered, sorted and
  // built into their tree in one pass; beyond it, and when a record fails or
  // breaks a unique index, keys go in record by record. Read when a run
  // starts, so it may change between runs of an open cursor.
  std::int64_t IndexBuildMemory = std::int64_t(512) << 20;
  // The same for the record-ID keys that bulk appends gather.
  std::int64_t BulkKeyMemory = std::int64_t(2) << 20;

 private:
  // The leaves a tree check met, in key order, with their level links.
  struct TLeafLinks {
    std::uint32_t Page, Prev, Next;
  };
  bool VerifyKeyForm(const std::uint8_t* key, std::int32_t physicalRecord);
  // Physical record n into image (the cursor's RecordSize bytes); whether it
  // is deleted. Raises LDB_READERR for a record it cannot read.
  bool ReadPhysicalRecord(std::int32_t n, bool readAhead, std::uint8_t* image);
  // leaves: the leaves met, in key order.
  bool VerifySubtreeAt(std::int32_t pageNumber, const std::uint8_t* expectedFirstKey, int depth,
                       TRecordsBitmap& visited, std::vector<TLeafLinks>& leaves);
  // The entries of the current index's leaves, along their level links from
  // the first leaf under root (0: none); -1 when the walk does not end.
  std::int64_t CountLeafEntries(std::int32_t root);
  using TRestartTag = TCursorRestartTag;

  // ---- the cursor as the runs see it ----
  // The cursor's table error for code; the open and closed checks.
  [[noreturn]] void RaiseError(TErrorCode code) const;
  void RequireOpen() const;
  void RequireClosed() const;
  std::string Location() const;
  // Percent steps of the session's progress reports.
  int ProgressPercentStep() const;
  // The key order and the descent path the index files work through.
  TIndexCursor& Keys() const { return cursor_; }
  // The current index's descriptor (empty in physical order) and key size.
  TIndexDescriptor CurrentIndex() const { return TableIndexDescriptor(cursor_, cursor_.Index().Slot); }
  int CurrentKeySize() const { return CurrentIndex().KeySize(); }
  TIndexFile& Index() const;
  // The current index's root and pages; a fetch that saw the table change
  // throws TRestartTag.
  bool FetchRoot(TPageRef& root);
  void FetchPage(TPageRef& ref, std::int32_t n);

  // ---- guards and helpers of the table operations ----
  // LDB_NEEDEXCLACCESS, LDB_OSEACCES.
  void RequireExclusive() const;
  void RequireWritable() const;
  // A closed cursor on a table it may change alone.
  void RequireExclusiveTable() const;
  void ValidateFieldDescriptors(std::vector<TFieldDescriptor>& fields, bool allowComputed, bool assignOffsets) const;
  void ValidateIndexDescriptors(TCreateDefinition& definition) const;
  // The data header of the closed table the cursor names (the server's
  // image on a remote session; bytes it does not send stay zero).
  std::array<std::uint8_t, kDataHeaderSize> ClosedTableHeader() const;
  void FreeIndexPages(std::int32_t page, int depth);

  // ---- gathered keys and append runs (cursor_index_rebuild.cpp) ----
  // One gathering list per slot, sized for `records` records; false when
  // their keys would not fit IndexBuildMemory.
  bool PrepareGatheredKeys(const std::vector<int>& slots, std::int64_t records, std::vector<TGatheredKeys>& lists);
  // The keys in the slot's order (records in gathering order among equal
  // keys); the cursor stays on the slot.
  std::vector<const std::uint8_t*> SortGatheredKeys(const TGatheredKeys& keys);
  // The same, taking the keys' IndexOrder when they have one.
  std::vector<const std::uint8_t*> SortGatheredKeys(TGatheredKeys& keys);
  // True when a key of a sorted list repeats.
  bool HasRepeatedKey(const std::vector<const std::uint8_t*>& sorted);
  // The pending records' keys added to the lists; the batch is emptied.
  // False when a key cannot be made.
  bool MakePendingKeys(TPendingImages& pending, const std::vector<TGatheredKeys*>& lists);
  void RebuildRecordIDIndexByRecord();
  // Reads every physical record in order, counts the live ones into the
  // table's record count and hands each record's record-ID key to add.
  void ForEachRecordIDKey(const std::function<void(const std::uint8_t* key, std::int32_t record)>& add);
  // Starts deferring for about `records` appends; false (nothing deferred)
  // when the table is not empty or the keys would not fit IndexBuildMemory.
  bool DeferAppendedKeys(std::int64_t records);
  // The keys of the pending records of the indexes no append checks.
  void MakeDeferredKeys(TDeferredKeys& deferred);

  std::unique_ptr<TDeferredKeys> deferredKeys_;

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
  void VerifyFreeList(TVerifyRun& run);
  void RebuildIndexesFromRecords(TVerifyRun& run);
  bool RebuildIndexesSorted(TVerifyRun& run, const std::string& text, std::int32_t& active);
  std::int32_t RebuildIndexesByRecord(TVerifyRun& run, const std::string& text);
  bool InsertRecordKeys(std::int32_t n, const std::uint8_t* image);
  void DropViolatingRecord(TVerifyRun& run, std::int32_t n);
  void ReportVerifyProgress(TVerifyRun& run, const std::string& text, std::int64_t done, std::int64_t total);
  bool IndexFileWhole();
  void ReserveVerifyCaches();
  // A verification's keys checked in key order (cursor_verify_keys.cpp).
  bool GatherVerifyKeys(std::vector<TGatheredKeys>& lists, std::int32_t physical);
  bool AddVerifyKeys(std::vector<TGatheredKeys>& lists, std::int32_t n, const std::uint8_t* image, bool deleted);
  // The keys AddVerifyKeys left pending; false when one cannot be made.
  bool FinishVerifyKeys(std::vector<TGatheredKeys>& lists);
  // `keepOrder`: each list that matches keeps its IndexOrder.
  bool VerifyKeysMatchIndexes(std::vector<TGatheredKeys>& lists, std::int32_t physical, bool keepOrder);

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
  // A record whose keys went into no rebuilt index (the slots `marked`)
  // leaves the others, its BLOBs and words go, and its slot is freed.
  void DropUnindexedRecord(std::int32_t n, const std::vector<int>& marked);
  void RestructureStep(int step);

  TDataCursor& cursor_;
  TRemoteRequests* remote_;
  TCursorOptions& options_;
  // Record IDs met so far in a verify run, ascending.
  std::vector<std::int32_t> RepairList;
  // The verified records whose keys are made a slot at a time.
  TPendingImages verifyPending_;
  TRepairReport repairReport_;
  bool verifying_ = false;
  // Record-ID keys of bulk appends (records bulkFirst_ on), not yet in the index.
  std::vector<std::uint8_t> bulkKeys_;
  std::int32_t bulkFirst_ = 0;
};

}  // namespace ldb
