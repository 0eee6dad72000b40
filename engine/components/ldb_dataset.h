// The engine's dataset: one TDataCursor shown through the dataset framework
// (TLDBDataSet), and its binding to a database component by name
// (TLDBDBDataSet). Tables and queries differ only in how they make the cursor.
//
// Invariants:
//   - cursor_ is set exactly while the dataset is open (or opening).
//   - A read-only cursor (asked for, or files that cannot be written) makes
//     CanModify false: no edit, insert, delete or BLOB write starts.
//   - cursorMoved_ is set whenever a search moved the cursor away from the
//     active record; the next move puts it back first.
//   - The database component is held exactly while a usage bit is set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/dataset.h"

namespace ldb {

class TDataCursor;
class TFilter;
class TLDBDatabase;
class TLDBSession;
class TLDBBlobStream;

inline constexpr int kMaxKeyFields = 16;

// Filter options (bits).
inline constexpr unsigned foCaseInsensitive = 1;
inline constexpr unsigned foNoPartialCompare = 2;

class TLDBDataSet : public TDataSet {
 public:
  TLDBDataSet();
  ~TLDBDataSet() override;

  bool AutoDisplayLabels = false;
  bool CopyOnAppend = false;

  // The open cursor; raises when closed.
  TDataCursor& Cursor() const;
  bool HasCursor() const { return cursor_ != nullptr; }

  std::int32_t RecordCount() override;
  void SetRecNo(std::int32_t value) override;
  // Nothing is changed through a dataset that reads in blocks.
  bool CanModify() const override { return canModify_ && state_ != dsBlockRead; }
  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;
  bool Locate(const std::string& keyFields, const std::vector<TVariant>& values, unsigned options) override;
  TVariant Lookup(const std::string& keyFields, const std::vector<TVariant>& values,
                  const std::string& resultField) override;

  TRecordBuffer* ActiveRecordBuffer() override;
  using TDataSet::ActiveRecordBuffer;
  bool GetFieldData(const TField& field, std::vector<std::uint8_t>& out) override;
  void SetFieldData(TField& field, const std::uint8_t* value) override;
  std::vector<std::uint8_t> ReadBlob(TField& field) override;
  void WriteBlob(TField& field, const std::vector<std::uint8_t>& bytes) override;
  // Read mode 0, write 1 (emptied first), read and write 2.
  std::unique_ptr<TLDBBlobStream> CreateBlobStream(TField& field, int mode);
  // Frees the field's open BLOB of the active record.
  void CloseBlob(TField& field);
  // Marks the cursor as standing elsewhere than on the active record.
  void CursorPosChanged() { cursorMoved_ = true; }
  // Reads the current record into a buffer, raising engine errors with
  // their context (check on) or answering grError (check off).
  TGetResult FetchCurrent(TRecordBuffer& buffer, bool check) { return GetRecord(buffer, gmCurrent, check); }

  // ---- filters ---------------------------------------------------------------------------
  // A condition in the engine's expression language; a record shows when
  // it holds (and OnFilterRecord accepts it) while Filtered is set.
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& text);
  unsigned FilterOptions() const { return filterOptions_; }
  void SetFilterOptions(unsigned options);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool value);
  using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  void SetOnFilterRecord(TFilterRecordEvent handler);
  // The first (last, next, prior) record that passes the filters, also
  // while Filtered is off; false when there is none.
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }

  // ---- key buffers and ranges --------------------------------------------------------------
  // Index information of the current order.
  int KeyFieldCount() const { return keyFieldCount_; }
  // The engine field number of key field i (0-based) of the current index.
  int KeyFieldNumber(int i) const { return i >= 0 && i < keyFieldCount_ ? keyFieldNumbers_[std::size_t(i)] : 0; }
  bool IndexCaseInsensitive() const { return indexNoCase_; }
  // The range start/end take the values (key fields in order) and apply.
  void SetRangeValues(const std::vector<TVariant>& start, const std::vector<TVariant>& end);
  bool ApplyRange();
  bool ResetRange();
  void CancelRange();
  // Key search (ldb_dataset_keys.cpp): SetKey clears the search key and
  // enters the set-key state, EditKey keeps its values; the key fields are
  // then assigned, and GotoKey moves to the record with that key (false
  // and no move when there is none), GotoNearest to the first record at or
  // after it. The search uses the leading key fields that hold a value.
  void SetKey() { EditKeyBuffer(kKeyLookup, true); }
  void EditKey() { EditKeyBuffer(kKeyLookup, false); }
  bool GotoKey() { return SeekKey(false); }
  void GotoNearest() { SeekKey(true); }

  // Block reading (ldb_dataset_block.cpp): starts from the active record,
  // which is the first one shown; ends on the record last shown.
  void SetBlockReadSize(std::int32_t size) override;

 protected:
  // New cursor, open; the subclass decides which.
  virtual std::unique_ptr<TDataCursor> CreateCursor() = 0;
  virtual void FreeCursor();
  virtual void AfterCursorOpen() {}
  // A clone ordered by an index on the fields; none here.
  virtual TDataCursor* GetLookupCursor(const std::string& /*fieldNames*/, bool /*caseInsensitive*/) {
    return nullptr;
  }
  virtual void FreeLookupCursor() {}

  void OpenCursor() override;
  void CloseCursor() override;
  std::size_t RecordImageSize() const override { return recordSize_; }
  TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool check) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(const TRecordBuffer& buffer) override;
  void InternalInitRecord(TRecordBuffer& buffer) override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void SyncCursor() override;
  int SkipRows(int count) override;
  void EndKeyEditing(bool post) override;
  void AfterFieldsBound() override;
  // Display labels from the descriptors' descriptions (AutoDisplayLabels),
  // origins from their origin texts.
  virtual void ApplyDisplayLabels();
  virtual void ApplyFieldOrigins();

  void InitFieldDefs();
  void GetIndexInfo();
  void ClearIndexInfo();
  // Switches the cursor's order keeping the position.
  void SwitchToIndex(const std::string& indexName);
  // Filters made at open from Filter and OnFilterRecord.
  void CreateFilters();
  void ForgetFilters();

  struct TKeyBuffer {
    bool Modified = false;
    int FieldCount = 0;
    std::vector<std::uint8_t> Image;
    bool operator==(const TKeyBuffer& o) const {
      return Modified == o.Modified && FieldCount == o.FieldCount && Image == o.Image;
    }
  };
  enum { kKeyLookup = 0, kRangeStart = 1, kRangeEnd = 2, kAppliedStart = 3, kAppliedEnd = 4, kKeySaved = 5 };
  void ClearKeyBuffer(TKeyBuffer& key) const;
  void EditKeyBuffer(int which, bool clear);
  bool SeekKey(bool nearest);
  int AssignedKeyFields(const std::vector<std::uint8_t>& image) const;
  std::array<TKeyBuffer, 6> keys_;
  int editedKey_ = -1;

  void BlockReadNext() override;
  void LeaveBlockRead();
  void ShowBlockRecord();
  std::vector<std::uint8_t> block_;
  std::int32_t blockCapacity_ = 0;
  std::int32_t blockCount_ = 0;
  std::int32_t blockPos_ = 0;
  std::int64_t blockTotal_ = 0;
  bool blockHitEnd_ = false;
  TRecordBuffer blockRecord_;

  std::unique_ptr<TDataCursor> cursor_;
  std::size_t recordSize_ = 0;
  bool canModify_ = false;
  bool cursorMoved_ = false;
  std::vector<std::uint8_t> editCopy_;
  TRecordBuffer* filterBuffer_ = nullptr;
  TRecordBuffer keyEditBuffer_;

 private:
  // The fields a Lookup names, resolved once for the same names while the
  // dataset stays open (its fields change only while it is closed).
  struct TLookupFields {
    bool Valid = false;
    std::string KeyNames, ResultName;
    std::vector<TField*> Keys, Results;
  };
  const TLookupFields& LookupFields(const std::string& keyNames, const std::string& resultName);
  TLookupFields lookupFields_;
  bool lookupRunning_ = false;
  TRecordBuffer lookupFound_;  // the found record, its memory kept from lookup to lookup

  bool SearchRecord(const std::vector<TField*>& fields, const std::vector<TVariant>& values, unsigned options,
                    TRecordBuffer& found, bool& onOwnCursor, TDataCursor*& searchCursor);
  bool ScanRecords(const std::vector<TField*>& fields, const std::vector<TVariant>& values, unsigned options,
                   TRecordBuffer& found);
  void AssignValues(TRecordBuffer& buffer, const std::vector<TField*>& fields, const std::vector<TVariant>& values);

  bool FindRecord(bool restart, bool forward);
  std::uint64_t MakeExpressionFilter(const std::string& text, unsigned options);
  std::uint64_t MakeCallbackFilter();
  void ReplaceFilter(std::uint64_t& handle, std::uint64_t replacement);
  bool FilterCallback(const std::uint8_t* image);

  std::string filterText_;
  unsigned filterOptions_ = 0;
  bool filtered_ = false;
  TFilterRecordEvent onFilterRecord_;
  // Cursor filter handles; 0 none.
  std::uint64_t exprFilter_ = 0;
  std::uint64_t callbackFilter_ = 0;

  bool indexNoCase_ = false;
  int keyFieldCount_ = 0;
  std::array<int, kMaxKeyFields> keyFieldNumbers_{};
};

// A dataset bound to a database component by DatabaseName.
class TLDBDBDataSet : public TLDBDataSet {
 public:
  explicit TLDBDBDataSet(const void* owner = nullptr);
  ~TLDBDBDataSet() override;

  const void* Owner() const { return owner_; }
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);

  TLDBSession& DBSession() const;
  // The database in use (raises when none is held).
  TLDBDatabase& Database() const;
  // Closes the dataset; its database is going.
  virtual void CloseForDatabase() { Close(); }
  // Bits: 0 cursor open, 3 table operation, 4 field definitions, 5 index definitions.
  virtual void SetUsageBit(int bit, bool on);
  bool UsageBit(int bit) const { return (usage_ >> bit) & 1u; }

 protected:
  void OpenCursor() override;
  void CloseCursor() override;
  // Holds a usage bit for one operation.
  class TUsage {
   public:
    TUsage(TLDBDBDataSet& d, int bit) : d_(d), bit_(bit), was_(d.UsageBit(bit)) { d_.SetUsageBit(bit_, true); }
    ~TUsage() {
      if (!was_) {
        try {
          d_.SetUsageBit(bit_, false);
        } catch (...) {
        }
      }
    }
    TUsage(const TUsage&) = delete;
    TUsage& operator=(const TUsage&) = delete;

   private:
    TLDBDBDataSet& d_;
    int bit_;
    bool was_;
  };

 private:
  const void* owner_;
  std::string databaseName_;
  std::string sessionName_;
  std::uint16_t usage_ = 0;
  TLDBDatabase* database_ = nullptr;
};

}  // namespace ldb
