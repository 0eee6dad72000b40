#include "engine/components/ldb_dataset.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "engine/components/component_errors.h"
#include "engine/components/field_mapping.h"
#include "engine/components/ldb_blob_stream.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_session.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/services/locales.h"

namespace ldb {

TLDBDataSet::TLDBDataSet() = default;

TLDBDataSet::~TLDBDataSet() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the cursor is freed below either way.
  }
}

TDataCursor& TLDBDataSet::Cursor() const {
  if (!cursor_) DatabaseError("Cannot perform this operation on a closed dataset");
  return *cursor_;
}

// ---- open and close ---------------------------------------------------------------------------

void TLDBDataSet::OpenCursor() {
  cursor_ = CreateCursor();
  if (!cursor_) DatabaseError("Error creating table handle.");
  TDataCursor& c = *cursor_;
  recordSize_ = c.Layout().RecordSize;
  canModify_ = !c.GetOptions().ReadOnly;
  InitFieldDefs();
  GetIndexInfo();
  editCopy_.assign(recordSize_, 0);
  for (TKeyBuffer& k : keys_) ClearKeyBuffer(k);
  c.SetToBegin();
  cursorMoved_ = false;
  lookupFields_.Valid = false;
  AfterCursorOpen();
  CreateFilters();
}

void TLDBDataSet::CloseCursor() {
  ForgetFilters();
  FreeCursor();
  cursor_.reset();
  ClearIndexInfo();
  editCopy_.clear();
  block_.clear();
  blockReadSize_ = blockCapacity_ = blockCount_ = blockPos_ = 0;
  recordSize_ = 0;
  lookupFields_.Valid = false;
}

void TLDBDataSet::FreeCursor() {
  if (!cursor_) return;
  if (cursor_->GetOptions().Internal) {
    // An SQL statement owns it.
    (void)cursor_.release();
    return;
  }
  cursor_->Close();
}

void TLDBDataSet::InitFieldDefs() {
  FieldDefs.clear();
  TDataCursor& c = *cursor_;
  FieldDefs.reserve(c.Layout().FieldCount);
  for (int n = 1; n <= c.Layout().FieldCount; ++n) {
    const TFieldDescriptor& d = c.Fields().GetFieldDescriptor(n);
    if (d.Hidden()) continue;
    TFieldDef def;
    def.DataType = FieldTypeOfEngine(d.Type(), d.Subtype());
    if (def.DataType == ftUnknown) continue;
    std::string name = d.Name();
    const auto taken = [&](const std::string& candidate) {
      return std::any_of(FieldDefs.begin(), FieldDefs.end(),
                         [&](const TFieldDef& f) { return SameFieldName(f.Name, candidate); });
    };
    for (int counter = 1; taken(name); ++counter) name = d.Name() + "_" + std::to_string(counter);
    def.Name = name;
    if (IsStringFieldType(def.DataType) || def.DataType == ftBytes || def.DataType == ftVarBytes)
      def.Size = d.DeclaredSize();
    else if (def.DataType == ftBCD)
      def.Size = d.StoredDecimals();  // a BCD field's size is its places
    def.Required = d.Required();
    def.FieldNo = n;
    FieldDefs.push_back(def);
  }
}

void TLDBDataSet::ClearIndexInfo() {
  indexNoCase_ = false;
  keyFieldCount_ = 0;
  keyFieldNumbers_.fill(0);
}

void TLDBDataSet::GetIndexInfo() {
  ClearIndexInfo();
  TDataCursor& c = *cursor_;
  if (c.GetOptions().Internal || c.Index().Slot == kPhysicalOrderSlot) return;
  const TIndexDescriptor d = TableIndexDescriptor(c, c.Index().Slot);
  indexNoCase_ = d.NoCase();
  keyFieldCount_ = std::min<int>(d.FieldCount(), kMaxKeyFields);
  for (int i = 0; i < keyFieldCount_; ++i) keyFieldNumbers_[std::size_t(i)] = d.FieldNumber(i);
}

void TLDBDataSet::SwitchToIndex(const std::string& indexName) {
  ResetRange();
  SyncCursor();
  if (hasRecord_) InternalSetToRecord(active_);
  try {
    cursor_->SetIndexName(indexName);
  } catch (...) {
    Close();
    throw;
  }
  GetIndexInfo();
  FreeLookupCursor();
  // Bookmarks change with the order.
  if (hasRecord_ && !LoadActive()) SetNoRecord();
}

void TLDBDataSet::AfterFieldsBound() {
  ApplyDisplayLabels();
  ApplyFieldOrigins();
}

void TLDBDataSet::ApplyDisplayLabels() {
  if (!AutoDisplayLabels) return;
  for (const auto& f : FieldList()) {
    if (f->FieldKind() != fkData || f->FieldNo < 1) continue;
    const std::string description = Cursor().Fields().GetFieldDescriptor(f->FieldNo).Description();
    if (!description.empty()) f->DisplayLabel = description;
  }
}

void TLDBDataSet::ApplyFieldOrigins() {
  for (const auto& f : FieldList())
    if (f->FieldKind() == fkData && f->FieldNo >= 1) f->Origin = Cursor().Fields().GetFieldDescriptor(f->FieldNo).Origin();
}

// ---- records ----------------------------------------------------------------------------------

TGetResult TLDBDataSet::GetRecord(TRecordBuffer& buffer, TGetMode mode, bool check) {
  if (!cursor_) return grError;
  TDataCursor& c = *cursor_;
  if (buffer.Data.size() < recordSize_) NewBuffer(buffer);
  TErrorCode code = LDB_NONE;
  std::string message;
  try {
    if (mode == gmCurrent)
      code = c.GetCurrentRecord(buffer.Data.data());
    else if (mode == gmNext)
      code = c.GetNextRecord(buffer.Data.data());
    else
      code = c.GetPriorRecord(buffer.Data.data());
  } catch (const ELDBEngineError& e) {
    code = e.ErrorCode;
    message = e.Message;
    if (check && code != LDB_BOF && code != LDB_EOF) throw;
  }
  switch (code) {
    case LDB_NONE:
      cursorMoved_ = false;
      buffer.BookmarkFlag = bfCurrent;
      buffer.RecNo = c.Navigator().RecordNumber();
      buffer.Bookmark = c.Navigator().GetBookmark();
      CalculateFields(buffer);
      return grOK;
    case LDB_BOF: return grBOF;
    case LDB_EOF: return grEOF;
    default:
      if (check) CheckCursorResult(c, code, message);
      return grError;
  }
}

void TLDBDataSet::InternalFirst() {
  Cursor().SetToBegin();
  cursorMoved_ = false;
}

void TLDBDataSet::InternalLast() {
  Cursor().SetToEnd();
  cursorMoved_ = false;
}

void TLDBDataSet::InternalSetToRecord(const TRecordBuffer& buffer) {
  if (buffer.BookmarkFlag != bfCurrent || buffer.Bookmark.empty()) return;
  Cursor().Navigator().SetToBookmark(buffer.Bookmark.data());
  cursorMoved_ = false;
}

void TLDBDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  if (bookmark.size() != Cursor().Navigator().GetBookmark().size()) DatabaseError("Record not found");
  if (!Cursor().Navigator().SetToBookmark(bookmark.data())) DatabaseError("Record not found");
  cursorMoved_ = false;
}

void TLDBDataSet::SyncCursor() {
  if (cursorMoved_ && hasRecord_) InternalSetToRecord(active_);
}

int TLDBDataSet::SkipRows(int count) {
  if (!cursor_) return -1;
  cursorMoved_ = false;
  return cursor_->SkipRecords(count);
}

void TLDBDataSet::InternalInitRecord(TRecordBuffer& buffer) {
  TDataCursor& c = Cursor();
  if (CopyOnAppend && hasRecord_) {
    SyncCursor();
    InternalSetToRecord(active_);
    CheckCursorResult(c, c.Navigator().CloneCurrentRecord(buffer.Data.data()));
    std::memcpy(editCopy_.data(), buffer.Data.data(), recordSize_);
  } else {
    c.Changes().InitRecordDefaults(buffer.Data.data());
    std::fill(editCopy_.begin(), editCopy_.end(), 0);
    std::memset(editCopy_.data(), 0, c.Layout().RecordSize);
  }
}

void TLDBDataSet::InternalEdit() {
  TDataCursor& c = Cursor();
  InternalSetToRecord(active_);
  TErrorCode code = LDB_NONE;
  std::string message;
  try {
    code = c.GetCurrentRecord(active_.Data.data(), true);
    std::memcpy(editCopy_.data(), active_.Data.data(), recordSize_);
  } catch (const ELDBEngineError& e) {
    code = e.ErrorCode;
    message = e.Message;
  }
  CheckCursorResult(c, code, message);
}

void TLDBDataSet::InternalPost() {
  TDataCursor& c = Cursor();
  if (!canModify_) DatabaseError("Cannot modify a read-only dataset");
  if (state_ == dsEdit)
    c.Changes().ModifyRecord(active_.Data.data(), true, true);
  else
    c.Changes().AppendRecord(active_.Data.data(), true);
  for (auto& f : FieldList())
    if (f->IsBlob()) static_cast<TBlobField&>(*f).Modified = false;
}

void TLDBDataSet::InternalCancel() {
  TDataCursor& c = Cursor();
  if (state_ == dsEdit) c.Changes().CancelRecord();
  c.Blobs().FreeRecordBlobs(active_.Data.data());
  for (auto& f : FieldList())
    if (f->IsBlob()) static_cast<TBlobField&>(*f).Modified = false;
}

void TLDBDataSet::InternalDelete() {
  if (!canModify_) DatabaseError("Cannot modify a read-only dataset");
  InternalSetToRecord(active_);
  Cursor().Changes().DeleteRecord(active_.Data.data(), true);
}

void TLDBDataSet::InternalRefresh() {
  Cursor().Refresh();
  cursorMoved_ = true;
}

std::int32_t TLDBDataSet::RecordCount() {
  CheckActive();
  return cursor_ ? cursor_->Navigator().RecordCount() : 0;
}

void TLDBDataSet::SetRecNo(std::int32_t value) {
  CheckBrowseMode();
  if (value == RecNo()) return;
  if (BeforeScroll) BeforeScroll(*this);
  Cursor().SetToRecordNumber(value);
  if (!LoadActive()) Resync();
  bof_ = eof_ = false;
  DataEvent(deDataSetChange);
  if (AfterScroll) AfterScroll(*this);
}

// ---- fields -----------------------------------------------------------------------------------

TRecordBuffer* TLDBDataSet::ActiveRecordBuffer() {
  switch (state_) {
    case dsFilter: return filterBuffer_;
    case dsSetKey: return &keyEditBuffer_;
    case dsBlockRead: return &blockRecord_;
    default: return TDataSet::ActiveRecordBuffer();
  }
}

bool TLDBDataSet::GetFieldData(const TField& field, std::vector<std::uint8_t>& out) {
  TRecordBuffer* b = ActiveRecordBuffer();
  const TFieldDescriptor& d = Cursor().Fields().GetFieldDescriptor(field.FieldNo);
  const std::size_t stored = d.IsBlob() ? 4 : d.StoredSize();
  out.assign(std::max<std::size_t>(stored + 1, std::size_t(std::max(field.DataSize(), 0))), 0);
  if (!b || b->Data.size() < recordSize_) return false;
  bool isNull = true;
  Cursor().Fields().GetField(field.FieldNo, b->Data.data(), isNull, out.data());
  return !isNull;
}

void TLDBDataSet::SetFieldData(TField& field, const std::uint8_t* value) {
  switch (state_) {
    case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      DatabaseError("Table is not in edit or insert mode.");
  }
  if (state_ == dsSetKey) {
    const bool isKey = std::find(keyFieldNumbers_.begin(), keyFieldNumbers_.begin() + keyFieldCount_,
                                 field.FieldNo) != keyFieldNumbers_.begin() + keyFieldCount_;
    if (field.FieldKind() != fkData || (keyFieldCount_ > 0 && !isKey))
      DatabaseErrorFmt("Field %s is not in the current index.", field.DisplayName());
  }
  if (field.FieldKind() != fkData) {
    SetCalcFieldData(field, value);
  } else {
    if (state_ == dsCalcFields) DatabaseError("Table is not in edit or insert mode.");
    if (field.ReadOnly && state_ != dsSetKey && state_ != dsFilter)
      DatabaseErrorFmt("Field %s cannot be modified.", field.DisplayName());
    TRecordBuffer* b = ActiveRecordBuffer();
    if (!b) DatabaseError("Table is not in edit or insert mode.");
    const TFieldDescriptor& d = Cursor().Fields().GetFieldDescriptor(field.FieldNo);
    if (value && d.Type() == kFieldString) {
      // The cursor reads a text up to its zero byte within the stored size.
      std::vector<std::uint8_t> text(std::size_t(d.StoredSize()) + 1, 0);
      const std::size_t length = strnlen(reinterpret_cast<const char*>(value), std::size_t(field.DataSize()));
      std::memcpy(text.data(), value, std::min(length, text.size() - 1));
      Cursor().Fields().SetField(field.FieldNo, b->Data.data(), false, false, text.data());
    } else {
      Cursor().Fields().SetField(field.FieldNo, b->Data.data(), false, false, value);
    }
  }
  if (state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue) DataEvent(deFieldChange, &field);
}

std::unique_ptr<TLDBBlobStream> TLDBDataSet::CreateBlobStream(TField& field, int mode) {
  return std::make_unique<TLDBBlobStream>(field, mode);
}

std::vector<std::uint8_t> TLDBDataSet::ReadBlob(TField& field) {
  // A stored value read whole goes from its chain straight into the bytes,
  // with no stream and no open BLOB to register and give back; anything else
  // (an edited value, an open one, a failure to report) takes the stream.
  TRecordBuffer* b = field.IsBlob() && cursor_ && &field.DataSet() == this ? ActiveRecordBuffer() : nullptr;
  if (b && (state_ == dsFilter || state_ == dsOldValue || !static_cast<TBlobField&>(field).Modified)) {
    std::vector<std::uint8_t> bytes;
    if (cursor_->Blobs().ReadStoredBlob(field.FieldNo, b->Data.data(), b->Data.size(), bytes)) return bytes;
  }
  auto stream = CreateBlobStream(field, 0);
  std::vector<std::uint8_t> bytes(std::size_t(std::max<std::int64_t>(stream->Size(), 0)));
  if (!bytes.empty()) bytes.resize(std::size_t(stream->Read(bytes.data(), std::int64_t(bytes.size()))));
  return bytes;
}

void TLDBDataSet::WriteBlob(TField& field, const std::vector<std::uint8_t>& bytes) {
  auto stream = CreateBlobStream(field, 1);
  stream->Write(bytes.data(), std::int64_t(bytes.size()));
}

void TLDBDataSet::CloseBlob(TField& field) {
  TRecordBuffer* b = ActiveRecordBuffer();
  if (b && cursor_) cursor_->Blobs().FreeBlob(field.FieldNo, b->Data.data(), false, false);
}

// ---- bookmarks --------------------------------------------------------------------------------

bool TLDBDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (!cursor_ || bookmark.size() != cursor_->Navigator().GetBookmark().size()) return false;
  cursorMoved_ = true;
  return cursor_->Navigator().SetToBookmark(bookmark.data());
}

int TLDBDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  if (!cursor_ || a.size() != b.size()) return 0;
  const int r = cursor_->Navigator().CompareBookmarks(a.data(), b.data());
  return r == 2 ? 0 : r;
}

// ---- key buffers and ranges -------------------------------------------------------------------

void TLDBDataSet::ClearKeyBuffer(TKeyBuffer& key) const {
  key.Modified = false;
  key.FieldCount = 0;
  key.Image.assign(recordSize_, 0);
  if (cursor_ && recordSize_ > 0) std::memset(key.Image.data(), 0, cursor_->Layout().RecordSize);
}

void TLDBDataSet::SetRangeValues(const std::vector<TVariant>& start, const std::vector<TVariant>& end) {
  CheckBrowseMode();
  const auto fill = [&](TKeyBuffer& key, const std::vector<TVariant>& values) {
    ClearKeyBuffer(key);
    const int count = std::min<int>(int(values.size()), keyFieldCount_);
    if (count < int(values.size())) DatabaseError("Field index out of range.");
    NewBuffer(keyEditBuffer_);
    keyEditBuffer_.Data = key.Image;
    keyEditBuffer_.Data.resize(recordSize_ + CalcFieldsSize(), 0);
    const TDataSetState saved = state_;
    state_ = dsSetKey;
    try {
      for (int i = 0; i < count; ++i) {
        // A field object of the key field's own type: the dataset's fields
        // may not exist yet while the cursor opens.
        const TFieldDescriptor& d = Cursor().Fields().GetFieldDescriptor(keyFieldNumbers_[std::size_t(i)]);
        const TFieldType type = FieldTypeOfEngine(d.Type(), d.Subtype());
        if (type == ftUnknown) DatabaseErrorFmt("Cannot access index field %s.", d.Name());
        auto field = CreateField(*this, d.Name(), type, d.DeclaredSize());
        field->FieldNo = keyFieldNumbers_[std::size_t(i)];
        field->SetValue(values[std::size_t(i)]);
      }
    } catch (...) {
      state_ = saved;
      throw;
    }
    state_ = saved;
    key.Image.assign(keyEditBuffer_.Data.begin(), keyEditBuffer_.Data.begin() + std::ptrdiff_t(recordSize_));
    key.FieldCount = count;
    key.Modified = true;
  };
  fill(keys_[kRangeStart], start);
  fill(keys_[kRangeEnd], end);
}

bool TLDBDataSet::ApplyRange() {
  if (keys_[kRangeStart] == keys_[kAppliedStart] && keys_[kRangeEnd] == keys_[kAppliedEnd]) return false;
  const TKeyBuffer& s = keys_[kRangeStart];
  const TKeyBuffer& e = keys_[kRangeEnd];
  Cursor().SetRange(false, s.Modified ? s.Image.data() : nullptr, s.FieldCount, e.Modified ? e.Image.data() : nullptr,
                    e.FieldCount);
  keys_[kAppliedStart] = s;
  keys_[kAppliedEnd] = e;
  FreeLookupCursor();
  cursorMoved_ = true;
  return true;
}

bool TLDBDataSet::ResetRange() {
  if (!keys_[kAppliedStart].Modified && !keys_[kAppliedEnd].Modified) return false;
  Cursor().ResetRange();
  ClearKeyBuffer(keys_[kAppliedStart]);
  ClearKeyBuffer(keys_[kAppliedEnd]);
  ClearKeyBuffer(keys_[kRangeStart]);
  ClearKeyBuffer(keys_[kRangeEnd]);
  FreeLookupCursor();
  cursorMoved_ = true;
  return true;
}

void TLDBDataSet::CancelRange() {
  CheckBrowseMode();
  if (ResetRange()) First();
}

// ---- Locate and Lookup ------------------------------------------------------------------------

void TLDBDataSet::AssignValues(TRecordBuffer& buffer, const std::vector<TField*>& fields,
                               const std::vector<TVariant>& values) {
  const TDataSetState saved = state_;
  TRecordBuffer* savedFilter = filterBuffer_;
  state_ = dsFilter;
  filterBuffer_ = &buffer;
  try {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (values[i].IsNull())
        fields[i]->Clear();
      else
        fields[i]->SetValue(values[i]);
    }
  } catch (...) {
    state_ = saved;
    filterBuffer_ = savedFilter;
    throw;
  }
  state_ = saved;
  filterBuffer_ = savedFilter;
}

namespace {

bool ValueMatches(const TField& field, const TVariant& actual, const TVariant& wanted, unsigned options, bool last) {
  if (wanted.IsNull() || (wanted.IsString() && wanted.AsString().empty() && IsStringFieldType(field.DataType())))
    return actual.IsNull();
  if (actual.IsNull()) return false;
  if (IsStringFieldType(field.DataType()) || field.IsBlob()) {
    std::string a = actual.AsString();
    std::string w = wanted.AsString();
    if (options & loCaseInsensitive) {
      a = base::AnsiUpperCase(a);
      w = base::AnsiUpperCase(w);
    }
    if ((options & loPartialKey) && last) {
      if (!w.empty() && w.back() == '*') w.pop_back();
      return a.compare(0, w.size(), w) == 0;
    }
    return a == w;
  }
  if (field.DataType() == ftBoolean) return actual.AsBoolean() == wanted.AsBoolean();
  return actual.AsFloat() == wanted.AsFloat();
}

}  // namespace

bool TLDBDataSet::ScanRecords(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                              unsigned options, TRecordBuffer& found) {
  TDataCursor& c = Cursor();
  cursorMoved_ = true;
  c.SetToBegin();
  const TDataSetState saved = state_;
  TRecordBuffer* savedFilter = filterBuffer_;
  NewBuffer(found);
  for (;;) {
    const TErrorCode code = c.GetNextRecord(found.Data.data());
    if (code == LDB_EOF) break;
    CheckCursorResult(c, code);
    state_ = dsFilter;
    filterBuffer_ = &found;
    bool match = true;
    try {
      for (std::size_t i = 0; i < fields.size() && match; ++i)
        match = ValueMatches(*fields[i], fields[i]->Value(), values[i], options, i + 1 == fields.size());
    } catch (...) {
      state_ = saved;
      filterBuffer_ = savedFilter;
      throw;
    }
    state_ = saved;
    filterBuffer_ = savedFilter;
    if (match) return true;
  }
  return false;
}

bool TLDBDataSet::SearchRecord(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                               unsigned options, TRecordBuffer& found, bool& onOwnCursor,
                               TDataCursor*& searchCursor) {
  if (values.size() != fields.size()) DatabaseError("Field index out of range.");
  for (TField* f : fields)
    if (f->FieldKind() != fkData) DatabaseErrorFmt("Field '%s' not found", f->FieldName());
  const bool caseInsensitive = (options & loCaseInsensitive) != 0;
  bool hasString = false;
  bool leadsIndex = int(fields.size()) <= keyFieldCount_;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    hasString = hasString || IsStringFieldType(fields[i]->DataType());
    if (leadsIndex && fields[i]->FieldNo != keyFieldNumbers_[i]) leadsIndex = false;
  }
  // A NULL value or a text the index cannot compare as given goes to the scan.
  bool keyable = true;
  for (const TVariant& v : values) keyable = keyable && !v.IsNull();
  searchCursor = nullptr;
  onOwnCursor = false;
  if (keyable && leadsIndex && (!hasString || caseInsensitive == indexNoCase_)) {
    searchCursor = cursor_.get();
    onOwnCursor = true;
  } else if (keyable) {
    std::string names;
    for (TField* f : fields) names += (names.empty() ? "" : ";") + f->FieldName();
    searchCursor = GetLookupCursor(names, caseInsensitive);
  }
  if (!searchCursor) {
    onOwnCursor = true;
    return ScanRecords(fields, values, options, found);
  }
  NewBuffer(found);
  std::memset(found.Data.data(), 0, Cursor().Layout().RecordSize);
  // The values as given, unless a partial last text loses its star.
  std::vector<TVariant> partialValues;
  const std::vector<TVariant>* keyValues = &values;
  int partialLength = 0;
  if ((options & loPartialKey) && IsStringFieldType(fields.back()->DataType())) {
    std::string last = values.back().AsString();
    if (!last.empty() && last.back() == '*') last.pop_back();
    if (last.empty()) {
      onOwnCursor = true;
      searchCursor = nullptr;
      return ScanRecords(fields, values, options, found);
    }
    partialValues = values;
    partialValues.back() = TVariant(last);
    keyValues = &partialValues;
    partialLength = int(last.size());
  }
  AssignValues(found, fields, *keyValues);
  if (onOwnCursor) cursorMoved_ = true;
  // With a partial last field, only the fields before it count as whole.
  const int wholeFields = int(fields.size()) - (partialLength > 0 ? 1 : 0);
  return searchCursor->FindKey(found.Data.data(), false, wholeFields, partialLength, false, found.Data.data());
}

bool TLDBDataSet::Locate(const std::string& keyFields, const std::vector<TVariant>& values, unsigned options) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  const std::vector<TField*> fields = GetFieldList(keyFields);
  TRecordBuffer found;
  bool own = false;
  TDataCursor* searchCursor = nullptr;
  if (!SearchRecord(fields, values, options, found, own, searchCursor)) return false;
  if (!own) {
    const TErrorCode code = Cursor().SetToCursor(*searchCursor);
    CheckCursorResult(Cursor(), code);
  }
  if (!LoadActive()) return false;
  bof_ = eof_ = false;
  DataEvent(deDataSetChange);
  if (AfterScroll) AfterScroll(*this);
  return true;
}

const TLDBDataSet::TLookupFields& TLDBDataSet::LookupFields(const std::string& keyNames,
                                                          const std::string& resultName) {
  TLookupFields& l = lookupFields_;
  if (l.Valid && l.KeyNames == keyNames && l.ResultName == resultName) return l;
  l.Valid = false;
  l.Keys = GetFieldList(keyNames);
  l.Results = GetFieldList(resultName);
  l.KeyNames = keyNames;
  l.ResultName = resultName;
  l.Valid = true;
  return l;
}

TVariant TLDBDataSet::Lookup(const std::string& keyFields, const std::vector<TVariant>& values,
                             const std::string& resultField) {
  CheckBrowseMode();
  // A lookup made while one runs (from a calculated field) resolves its own
  // lists and reads into its own buffer: the kept ones stay as the outer
  // lookup uses them.
  TLookupFields nested;
  const bool outermost = !lookupRunning_;
  const TLookupFields& lookup = outermost ? LookupFields(keyFields, resultField) : nested;
  if (!outermost) {
    nested.Keys = GetFieldList(keyFields);
    nested.Results = GetFieldList(resultField);
  }
  struct TRunning {
    bool& Flag;
    bool Was;
    ~TRunning() { Flag = Was; }
  } running{lookupRunning_, lookupRunning_};
  lookupRunning_ = true;
  const std::vector<TField*>& fields = lookup.Keys;
  const std::vector<TField*>& results = lookup.Results;
  TRecordBuffer nestedFound;
  TRecordBuffer& found = outermost ? lookupFound_ : nestedFound;
  bool own = false;
  TDataCursor* searchCursor = nullptr;
  if (!SearchRecord(fields, values, 0u, found, own, searchCursor)) return {};
  CalculateFields(found);
  const TDataSetState saved = state_;
  TRecordBuffer* savedCalc = calcBuffer_;
  state_ = dsCalcFields;
  calcBuffer_ = &found;
  TRecordBuffer* savedFilter = filterBuffer_;
  TVariant value;
  try {
    // Data fields read through the filter buffer, calculated ones from the calculated part.
    filterBuffer_ = &found;
    if (results.size() == 1) {
      TField& r = *results[0];
      if (r.FieldKind() == fkData) {
        state_ = dsFilter;
        value = r.Value();
      } else {
        value = r.Value();
      }
    }
  } catch (...) {
    state_ = saved;
    calcBuffer_ = savedCalc;
    filterBuffer_ = savedFilter;
    throw;
  }
  state_ = saved;
  calcBuffer_ = savedCalc;
  filterBuffer_ = savedFilter;
  return value;
}

// ---- TLDBDBDataSet ----------------------------------------------------------------------------

// A dataset added beside an auto-named session uses that session.
TLDBDBDataSet::TLDBDBDataSet(const void* owner) : owner_(owner) {
  if (!owner) return;
  TLDBSessionList& list = TLDBSessionList::Instance();
  if (TLDBSession* session = list.FindAutoSession(owner)) sessionName_ = session->SessionName();
  list.AddOwned(*this);
}

TLDBDBDataSet::~TLDBDBDataSet() {
  if (owner_) TLDBSessionList::Raw().RemoveOwned(*this);
  try {
    Close();
  } catch (...) {
  }
  usage_ = 0;
  if (database_) {
    database_->RemoveDataSet(*this);
    try {
      DBSession().CloseDatabase(*database_);
    } catch (...) {
    }
    database_ = nullptr;
  }
}

TLDBSession& TLDBDBDataSet::DBSession() const { return TLDBSessionList::Instance().GetSession(sessionName_); }

TLDBDatabase& TLDBDBDataSet::Database() const {
  if (!database_) DatabaseError("Cannot perform this operation on a closed database.");
  return *database_;
}

void TLDBDBDataSet::SetDatabaseName(const std::string& name) {
  CheckEngineTextLength(name, "The database name");
  std::string value = name;
  std::replace(value.begin(), value.end(), '/', '\\');
  if (value == databaseName_) return;
  Close();
  if (database_) DatabaseError("Cannot perform this operation on an open database.");
  databaseName_ = value;
}

void TLDBDBDataSet::SetSessionName(const std::string& name) {
  if (name == sessionName_) return;
  Close();
  sessionName_ = name;
}

void TLDBDBDataSet::SetUsageBit(int bit, bool on) {
  if (bit < 0 || bit > 15) return;
  const std::uint16_t mask = std::uint16_t(1u << bit);
  if (on) {
    if (usage_ & mask) return;
    if (usage_ == 0) {
      TLDBSession& session = DBSession();
      TLDBDatabase& db = session.OpenDatabase(databaseName_, owner_);
      database_ = &db;
      db.AddDataSet(*this);
    }
    usage_ = std::uint16_t(usage_ | mask);
  } else {
    if (!(usage_ & mask)) return;
    usage_ = std::uint16_t(usage_ & ~mask);
    if (usage_ == 0 && database_) {
      TLDBDatabase* db = database_;
      database_ = nullptr;
      db->RemoveDataSet(*this);
      DBSession().CloseDatabase(*db);
    }
  }
}

void TLDBDBDataSet::OpenCursor() {
  SetUsageBit(0, true);
  try {
    TLDBDataSet::OpenCursor();
  } catch (...) {
    try {
      TLDBDataSet::CloseCursor();
    } catch (...) {
    }
    SetUsageBit(0, false);
    throw;
  }
}

void TLDBDBDataSet::CloseCursor() {
  try {
    TLDBDataSet::CloseCursor();
  } catch (...) {
    SetUsageBit(0, false);
    throw;
  }
  SetUsageBit(0, false);
}

}  // namespace ldb
