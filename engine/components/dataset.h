// The dataset framework the components and the programs are written
// against: dataset states, one active record buffer, field objects,
// calculated and lookup fields, bookmarks, data sources and data links (a
// Qt table model or a master-detail link sits on a data link).
//
// A dataset shows one record at a time: the active buffer holds the current
// record image, its calculated part, its record number and its bookmark. The
// subclass moves its cursor and fills buffers through the Internal* hooks;
// this class keeps the state machine, the Bof/Eof flags, the events and the
// notifications of the data links.
//
// Invariants:
//   - State is dsInactive exactly while the cursor is closed.
//   - In dsBrowse, hasRecord_ is false exactly when the dataset is empty.
//   - Data links hear of changes only while controls are enabled; enabling
//     them again sends one dataset change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/fields.h"

namespace ldb {

class TDataSource;
class TDataLink;

enum TDataSetState : std::uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOldValue,
  dsCurValue, dsBlockRead, dsInternalCalc, dsOpening
};

enum TGetMode : std::uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : std::uint8_t { grOK, grBOF, grEOF, grError };

enum TDataEvent : std::uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange, deUpdateRecord,
  deUpdateState, deCheckBrowseMode, dePropertyChange
};

// Locate options (bits).
inline constexpr unsigned loCaseInsensitive = 1;
inline constexpr unsigned loPartialKey = 2;

// Bookmark flags of a record buffer.
inline constexpr std::uint8_t bfCurrent = 0;
inline constexpr std::uint8_t bfInserted = 3;

struct TRecordBuffer {
  std::vector<std::uint8_t> Data;  // record image, then the calculated part
  std::int32_t RecNo = -1;
  std::uint8_t BookmarkFlag = bfCurrent;
  std::vector<std::uint8_t> Bookmark;
};

using TBookmark = std::vector<std::uint8_t>;

class TDataSet {
 public:
  using TNotify = std::function<void(TDataSet&)>;

  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  // ---- life -----------------------------------------------------------------------------
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }
  void CheckActive() const;
  void CheckInactive() const;

  // ---- navigation -----------------------------------------------------------------------
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return Active() && !hasRecord_ && state_ != dsInsert; }
  void First();
  void Last();
  void Next();
  void Prior();
  int MoveBy(int distance);
  // Block reading: while the size is above 0 the dataset only moves
  // forward, a block of records at a time; 0 ends it.
  std::int32_t BlockReadSize() const { return blockReadSize_; }
  virtual void SetBlockReadSize(std::int32_t size) { blockReadSize_ = size > 0 ? size : 0; }
  virtual std::int32_t RecordCount() = 0;
  virtual std::int32_t RecNo() const;
  virtual void SetRecNo(std::int32_t value) = 0;
  void Refresh();
  // Re-reads the active record after the cursor moved by itself.
  void Resync();

  // ---- editing --------------------------------------------------------------------------
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  // Append, the values in field order (null entries stay NULL), post.
  void AppendRecord(const std::vector<TVariant>& values);
  // Posts an edit or insert, ends key editing; browse mode afterwards.
  void CheckBrowseMode();
  virtual bool CanModify() const = 0;
  bool Modified() const { return modified_; }

  // ---- fields ---------------------------------------------------------------------------
  std::size_t FieldCount() const { return fields_.size(); }
  TField& Fields(std::size_t i) const { return *fields_.at(i); }
  TField* FindField(const std::string& name) const;
  // Raises "Field '%s' not found".
  TField& FieldByName(const std::string& name) const;
  // Fields named in a ';' list; raises for an unknown name.
  std::vector<TField*> GetFieldList(const std::string& names) const;
  // A persistent field object (made before open, kept over close).
  TField& AddField(const std::string& name, TFieldType type, int size = 0, TFieldKind kind = fkData);
  TField& AddLookupField(const std::string& name, TFieldType type, int size, TDataSet& lookupDataSet,
                         const std::string& keyFields, const std::string& lookupKeyFields,
                         const std::string& lookupResultField, bool cache = false);
  std::vector<TFieldDef> FieldDefs;
  bool AutoCalcFields = true;

  // ---- bookmarks ------------------------------------------------------------------------
  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark) = 0;
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b) = 0;

  // ---- search ---------------------------------------------------------------------------
  // Values: one per key field.
  virtual bool Locate(const std::string& keyFields, const std::vector<TVariant>& values, unsigned options) = 0;
  virtual TVariant Lookup(const std::string& keyFields, const std::vector<TVariant>& values,
                          const std::string& resultField) = 0;

  // ---- controls and links ------------------------------------------------------------------
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ > 0; }
  void DataEvent(TDataEvent event, TField* field = nullptr);
  void RegisterDataSource(TDataSource& source);
  void UnregisterDataSource(TDataSource& source);
  // True when this dataset follows `master` through data links, directly or not.
  virtual bool IsLinkedTo(const TDataSet* master) const;

  // ---- events ---------------------------------------------------------------------------
  TNotify BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit, AfterEdit,
      BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll, AfterScroll,
      BeforeRefresh, AfterRefresh, OnNewRecord, OnCalcFields;

  // ---- field access (used by the field objects) ---------------------------------------------
  // The buffer field access reads in the current state; none when there is none.
  virtual TRecordBuffer* ActiveRecordBuffer();
  const TRecordBuffer* ActiveRecordBuffer() const { return const_cast<TDataSet*>(this)->ActiveRecordBuffer(); }
  // A data field's native value from the buffer; false for NULL.
  virtual bool GetFieldData(const TField& field, std::vector<std::uint8_t>& out) = 0;
  virtual void SetFieldData(TField& field, const std::uint8_t* value) = 0;
  virtual std::vector<std::uint8_t> ReadBlob(TField& field) = 0;
  virtual void WriteBlob(TField& field, const std::vector<std::uint8_t>& bytes) = 0;
  // Calculated part of a buffer.
  bool GetCalcFieldData(const TField& field, std::vector<std::uint8_t>& out) const;
  void SetCalcFieldData(const TField& field, const std::uint8_t* value);
  // Lookup values and OnCalcFields for the buffer.
  void CalculateFields(TRecordBuffer& buffer);
  const std::vector<std::unique_ptr<TField>>& FieldList() const { return fields_; }

 protected:
  // ---- hooks of the cursor side -------------------------------------------------------------
  virtual void OpenCursor() = 0;   // cursor made, field defs read, record size known
  virtual void CloseCursor() = 0;
  virtual std::size_t RecordImageSize() const = 0;
  virtual TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool check) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalSetToRecord(const TRecordBuffer& buffer) = 0;
  virtual void InternalInitRecord(TRecordBuffer& buffer) = 0;
  virtual void InternalEdit() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalClose() {}
  // Before a move: put the cursor back on the active record when something
  // else moved it.
  virtual void SyncCursor() {}
  // One step forward in the block-read state.
  virtual void BlockReadNext() {}
  // Steps the cursor over up to count rows forward without fetching them:
  // the rows stepped over, or -1 when this dataset fetches each row.
  virtual int SkipRows(int /*count*/) { return -1; }
  virtual void DoOnNewRecord();
  virtual void DoBeforeClose() {}
  // After the field objects are bound to the open cursor's columns.
  virtual void AfterFieldsBound() {}
  // Ends the set-key state, keeping (post) or dropping the key values.
  virtual void EndKeyEditing(bool post);

  void SetState(TDataSetState value);
  void CreateFields();
  void BindFields();
  void NewBuffer(TRecordBuffer& buffer) const;
  void ClearCalcFields(TRecordBuffer& buffer) const;
  // Reads the current record into the active buffer; false when there is none.
  bool LoadActive();
  void SetNoRecord();
  // First (last false) or Last: the edge record, Bof or Eof set with it.
  void MoveToEnd(bool last);
  std::size_t CalcFieldsSize() const { return calcFieldsSize_; }

  TRecordBuffer active_;
  TRecordBuffer* calcBuffer_ = nullptr;
  bool hasRecord_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  std::int32_t blockReadSize_ = 0;
  TDataSetState state_ = dsInactive;
  // The record an insert started from, shown again when it is cancelled.
  TRecordBuffer editReturn_;
  bool hadRecordBeforeInsert_ = false;

 private:
  void DoLookup(TField& field, TRecordBuffer& buffer);
  std::vector<std::unique_ptr<TField>> fields_;
  std::vector<TDataSource*> sources_;
  std::size_t calcFieldsSize_ = 0;
  int disableCount_ = 0;
  bool pendingChange_ = false;
  struct TCacheEntry {
    const TField* Field;
    std::string Key;
    TVariant Value;
  };
  std::vector<TCacheEntry> lookupCache_;
};

// Connects data links to a dataset.
class TDataSource {
 public:
  explicit TDataSource(TDataSet* dataset = nullptr);
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);
  bool Enabled = true;
  TDataSetState State() const { return dataset_ ? dataset_->State() : dsInactive; }
  std::function<void(TDataSource&, TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnStateChange;

  void AddLink(TDataLink& link);
  void RemoveLink(TDataLink& link);
  void Notify(TDataEvent event, TField* field);
  const std::vector<TDataLink*>& Links() const { return links_; }

 private:
  TDataSet* dataset_ = nullptr;
  std::vector<TDataLink*> links_;
};

// A listener of one data source: grids, models and master-detail links.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return source_ ? source_->DataSet() : nullptr; }
  bool Active() const { return DataSet() && DataSet()->Active() && source_->Enabled; }

  virtual void ActiveChanged() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void EditingChanged() {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void CheckBrowseMode() {}

 private:
  friend class TDataSource;
  TDataSource* source_ = nullptr;
};

// Follows a master dataset: the named master fields and change and
// disable notifications (master-detail links).
class TMasterDataLink : public TDataLink {
 public:
  std::string FieldNames;
  std::vector<TField*> Fields() const;
  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override {}
};

}  // namespace ldb
