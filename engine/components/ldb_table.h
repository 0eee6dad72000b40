// The table component: a dataset on one table of a database, ordered by an
// index name or a list of index field names, following a master dataset
// through a key range, with the table-level operations the programs use.
//
// Invariants:
//   - A table name longer than 255 characters is refused, never cut.
//   - With ReadOnly set the cursor opens read-only and the dataset cannot
//     modify: nothing is written to the table's files.
//   - The lookup cursor is a clone of the table's cursor in another order;
//     it is freed whenever the order, the range or the table changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/ldb_dataset.h"

namespace ldb {

class TLDBTable : public TLDBDBDataSet {
 public:
  explicit TLDBTable(const void* owner = nullptr);
  ~TLDBTable() override;

  std::string EngineVersion() const { return "3.30"; }

  const std::string& TableName() const { return tableName_; }
  // A name with a folder moves the folder into DatabaseName.
  void SetTableName(const std::string& name);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool InMemory() const;

  std::string IndexName() const { return fieldsOrder_ ? std::string() : order_; }
  void SetIndexName(const std::string& name);
  std::string IndexFieldNames() const { return fieldsOrder_ ? order_ : std::string(); }
  void SetIndexFieldNames(const std::string& names);

  TDataSource* MasterSource() const { return masterLink_.DataSource(); }
  void SetMasterSource(TDataSource* source);
  const std::string& MasterFields() const { return masterLink_.FieldNames; }
  void SetMasterFields(const std::string& names) { masterLink_.FieldNames = names; }
  bool IsLinkedTo(const TDataSet* master) const override;

  std::vector<TIndexDef> IndexDefs;
  // The fields of the table's full-text index (names separated by ';');
  // CreateTable gives the table none when empty.
  std::string TextIndexFields;
  bool StoreDefs = false;
  // The application's version number CreateTable stamps on a new table.
  std::uint16_t UserMajorVersion = 0;
  // The BLOB block size CreateTable gives a new table (at least 64).
  std::uint32_t BlobBlockSize = 512;
  // Brings IndexDefs up to date from the table.
  void UpdateIndexDefs();

  bool CanModify() const override { return TLDBDataSet::CanModify() && !readOnly_; }

  // ---- table-level operations ----------------------------------------------------------------
  bool TableExists();
  // From FieldDefs (or the persistent data fields) and IndexDefs.
  void CreateTable();
  void DeleteTable();
  void UpgradeTable();
  // Format version text of the table's files ("3.00" style); the table need not be open.
  std::string GetTableVersion();
  std::uint16_t GetUserMajorVersion();
  void WriteLockTable();
  void WriteUnlockTable();

  std::function<void(TLDBTable&, const std::string&, int)> OnUpgradeProgress;
  std::function<void(TLDBTable&, const std::string&)> OnUpgradeLog;

 protected:
  std::unique_ptr<TDataCursor> CreateCursor() override;
  void FreeCursor() override;
  void AfterCursorOpen() override;
  TDataCursor* GetLookupCursor(const std::string& fieldNames, bool caseInsensitive) override;
  void FreeLookupCursor() override;
  void DoOnNewRecord() override;

 private:
  std::unique_ptr<TDataCursor> NewCursor(bool exclusive) const;
  std::unique_ptr<TDataCursor> OpenTableCursor();
  std::string ResolveOrder();
  void ApplyMasterRange(bool moveFirst);
  void MasterChanged();
  void MasterDisabled();
  void RequireClosed() const;

  std::string tableName_;
  bool readOnly_ = false;
  bool exclusive_ = false;
  std::string order_;
  bool fieldsOrder_ = false;
  bool indexDefsCurrent_ = false;
  TMasterDataLink masterLink_;
  std::unique_ptr<TDataCursor> lookupCursor_;
  std::string lookupFields_;
  bool lookupCaseInsensitive_ = false;
  bool lookupTried_ = false;
};

}  // namespace ldb
