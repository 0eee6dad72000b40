/*
 * Implements the state machine of a dataset over a cursor that subclasses supply through GetRecord
 * and the Internal calls. The dataset holds one active record; moves read into a fresh buffer and
 * replace the active one only when the read succeeds. CheckBrowseMode ends an open edit before a
 * move, a refresh or a new edit, by Post or Cancel. Changes go out through DataEvent to the
 * registered data sources, which pass them to their links, and a master link turns them into
 * callbacks for a detail.
 */
#include "engine/components/dataset.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "engine/components/component_errors.h"

namespace ldb {

TDataSet::TDataSet() = default;

TDataSet::~TDataSet() {
  // Walks a copy, because SetDataSet calls back into UnregisterDataSource, which shortens
  // sources_.
  for (TDataSource* s : std::vector<TDataSource*>(sources_)) s->SetDataSet(nullptr);
}

// ---- life -------------------------------------------------------------------------------------

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset");
}

void TDataSet::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  // A new state starts with no changes of its own; CheckBrowseMode later uses this flag to choose
  // between Post and Cancel.
  modified_ = false;
  DataEvent(deUpdateState);
}

void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    if (BeforeOpen) BeforeOpen(*this);
    // Set directly and not through SetState, so that deUpdateState goes out only once the open has
    // succeeded.
    state_ = dsOpening;
    try {
      OpenCursor();
      CreateFields();
      // Needs the fields that CreateFields has just made, and fixes the size of the calculated
      // area, which every buffer allocated from here on relies on.
      BindFields();
      AfterFieldsBound();
      lookupCache_.clear();
      // Must precede First: its handlers read fields through ActiveRecordBuffer, which gives the
      // active record in dsBrowse and nothing in dsOpening.
      state_ = dsBrowse;
      First();
    } catch (...) {
      state_ = dsInactive;
      try {
        // An error while closing is dropped so that the caller gets the one that made the open
        // fail.
        CloseCursor();
      } catch (...) {
      }
      hasRecord_ = false;
      throw;
    }
    DataEvent(deUpdateState);
    DataEvent(deDataSetChange);
    if (AfterOpen) AfterOpen(*this);
  } else {
    if (BeforeClose) BeforeClose(*this);
    DoBeforeClose();
    // Closing throws away an unposted edit; a caller that wants it kept must post first.
    if (state_ == dsEdit || state_ == dsInsert || state_ == dsSetKey) Cancel();
    state_ = dsInactive;
    hasRecord_ = false;
    bof_ = eof_ = true;
    try {
      CloseCursor();
    } catch (...) {
      // Default fields go even when the close fails. Left in the list, they would pass for
      // persistent ones in CreateFields, and the next open would not rebuild them from the
      // definitions.
      fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [](const auto& f) { return f->DefaultField; }),
                    fields_.end());
      DataEvent(deUpdateState);
      throw;
    }
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [](const auto& f) { return f->DefaultField; }),
                  fields_.end());
    lookupCache_.clear();
    DataEvent(deUpdateState);
    if (AfterClose) AfterClose(*this);
  }
}

// Default field objects for every definition when the dataset has no
// persistent data fields.
void TDataSet::CreateFields() {
  // Only data fields count as persistent, so a dataset given nothing but lookup or calculated
  // fields still gets its default data fields, placed after them.
  const bool persistent = std::any_of(fields_.begin(), fields_.end(), [](const auto& f) { return f->FieldKind() == fkData; });
  if (persistent) return;
  for (const TFieldDef& def : FieldDefs) {
    auto field = CreateField(*this, def.Name, def.DataType, def.Size, fkData);
    field->DefaultField = true;
    field->Required = def.Required;
    fields_.push_back(std::move(field));
  }
}

void TDataSet::BindFields() {
  std::size_t offset = 0;
  int index = 0;
  for (auto& f : fields_) {
    f->Index = index++;
    if (f->FieldKind() == fkData) {
      const auto def = std::find_if(FieldDefs.begin(), FieldDefs.end(), [&](const TFieldDef& d) {
        return SameFieldName(d.Name, f->FieldName());
      });
      // A persistent field whose definition has gone stops the open; SetActive then closes the
      // cursor again.
      if (def == FieldDefs.end()) DatabaseErrorFmt("Field '%s' not found", f->FieldName());
      f->FieldNo = def->FieldNo;
    } else {
      // Fields that are not data live behind the record image, each with one flag byte before its
      // value. Sizes 4 and 10 get offsets 0 and 5, and the area is 16 bytes long.
      f->Offset = int(offset);
      offset += 1 + std::size_t(std::max(f->DataSize(), 0));
    }
  }
  calcFieldsSize_ = offset;
}

void TDataSet::NewBuffer(TRecordBuffer& buffer) const {
  // The record image comes first, then the calculated area; zero flag bytes make the calculated
  // values null.
  buffer.Data.assign(RecordImageSize() + calcFieldsSize_, 0);
  buffer.RecNo = -1;
  buffer.BookmarkFlag = bfCurrent;
  buffer.Bookmark.clear();
}

void TDataSet::ClearCalcFields(TRecordBuffer& buffer) const {
  const std::size_t image = RecordImageSize();
  if (buffer.Data.size() < image + calcFieldsSize_) buffer.Data.resize(image + calcFieldsSize_, 0);
  // Clears the calculated area alone; the record image before it stays as read.
  std::fill(buffer.Data.begin() + std::ptrdiff_t(image), buffer.Data.end(), 0);
}

// ---- navigation -------------------------------------------------------------------------------

std::int32_t TDataSet::RecNo() const {
  const TRecordBuffer* b = ActiveRecordBuffer();
  return b ? b->RecNo : -1;
}

void TDataSet::SetNoRecord() {
  hasRecord_ = false;
  NewBuffer(active_);
}

bool TDataSet::LoadActive() {
  TRecordBuffer buffer;
  NewBuffer(buffer);
  // Reads where the cursor stands. On failure active_ and hasRecord_ keep their values, and the
  // caller decides what to do about the lost record.
  const TGetResult r = GetRecord(buffer, gmCurrent, false);
  if (r != grOK) return false;
  active_ = std::move(buffer);
  hasRecord_ = true;
  return true;
}

void TDataSet::First() { MoveToEnd(false); }

void TDataSet::Last() { MoveToEnd(true); }

void TDataSet::MoveToEnd(bool last) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  if (last)
    InternalLast();
  else
    InternalFirst();
  TRecordBuffer buffer;
  NewBuffer(buffer);
  // InternalFirst is followed by a step forward and InternalLast by a step back, so both must
  // leave the cursor just outside the rows.
  const TGetResult r = GetRecord(buffer, last ? gmPrior : gmNext, true);
  if (r == grOK) {
    active_ = std::move(buffer);
    hasRecord_ = true;
    // After Last the end flag is set although a record is active, so a following Next returns 0
    // without a read. First does the same with bof_.
    eof_ = last;
    bof_ = !last;
  } else {
    SetNoRecord();
    bof_ = eof_ = true;
  }
  DataEvent(deDataSetChange);
  if (AfterScroll) AfterScroll(*this);
}

// Returns the rows really moved, negative when going back: MoveBy(-3) with two rows before the
// active one returns -2 and sets bof_.
int TDataSet::MoveBy(int distance) {
  if (state_ == dsBlockRead) {
    if (distance < 0) DatabaseError("A dataset reading in blocks moves only forward.");
    int moved = 0;
    // Stops early at the end, so the result can be smaller than asked.
    for (; moved < distance && !eof_; ++moved) BlockReadNext();
    return moved;
  }
  CheckBrowseMode();
  if (distance == 0 || !hasRecord_) {
    if (!hasRecord_) bof_ = eof_ = true;
    return 0;
  }
  // Already at that end: no read, no handlers and no events.
  if ((distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  if (BeforeScroll) BeforeScroll(*this);
  SyncCursor();
  int moved = 0;
  const TGetMode mode = distance > 0 ? gmNext : gmPrior;
  const int step = distance > 0 ? 1 : -1;
  bof_ = eof_ = false;
  // A long move forward fetches only the row it ends on, unless a handler
  // asks to see each row's calculated fields.
  bool skipped = false;
  if (distance > 1 && !OnCalcFields) {
    // Leaves the final row to the loop below: for a distance of 10 it skips up to 9, and the loop
    // reads the rest.
    const int rows = SkipRows(distance - 1);
    if (rows > 0) {
      moved = rows;
      skipped = true;
    }
  }
  while (moved != distance) {
    TRecordBuffer buffer;
    NewBuffer(buffer);
    const TGetResult r = GetRecord(buffer, mode, true);
    if (r != grOK) {
      if (step > 0)
        eof_ = true;
      else
        bof_ = true;
      // The cursor stands beyond the end: the next move starts from the
      // active record, the last row stepped over when rows were.
      if (skipped) {
        // The read that found the end left the cursor past the last row.
        NewBuffer(buffer);
        // From row 1 of 5, MoveBy(10) skips 4 rows, and the next read finds the end. This step
        // back fetches row 5, and 4 is returned.
        skipped = GetRecord(buffer, gmPrior, true) == grOK;
        if (skipped) active_ = std::move(buffer);
      }
      if (!skipped) InternalSetToRecord(active_);
      break;
    }
    active_ = std::move(buffer);
    moved += step;
  }
  // Sent even when no row was gained: Next on the last row sets eof_ here for the first time, and
  // controls must hear of it.
  DataEvent(deDataSetScroll);
  if (AfterScroll) AfterScroll(*this);
  return moved;
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

void TDataSet::Refresh() {
  CheckBrowseMode();
  if (BeforeRefresh) BeforeRefresh(*this);
  InternalRefresh();
  // Values from lookup datasets may have changed too, so they are fetched anew.
  lookupCache_.clear();
  Resync();
  if (AfterRefresh) AfterRefresh(*this);
}

void TDataSet::Resync() {
  if (hasRecord_) InternalSetToRecord(active_);
  // When the record is found again, bof_ and eof_ stay as they were; only the fallback below sets
  // them.
  if (!hasRecord_ || !LoadActive()) {
    // The record went: stand on the first one.
    InternalFirst();
    TRecordBuffer buffer;
    NewBuffer(buffer);
    if (GetRecord(buffer, gmNext, false) == grOK) {
      active_ = std::move(buffer);
      hasRecord_ = true;
      bof_ = true;
      eof_ = false;
    } else {
      SetNoRecord();
      bof_ = eof_ = true;
    }
  }
  DataEvent(deDataSetChange);
}

// ---- editing ----------------------------------------------------------------------------------

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      DataEvent(deUpdateRecord);
      // An insert nobody typed into is cancelled, so moving away from it leaves no empty row
      // behind.
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  // An empty dataset has nothing to edit, so Edit starts a new record instead.
  if (!hasRecord_) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
  if (BeforeEdit) BeforeEdit(*this);
  SyncCursor();
  // Runs before the state changes, so an exception here leaves the dataset browsing.
  InternalEdit();
  SetState(dsEdit);
  DataEvent(deRecordChange);
  if (AfterEdit) AfterEdit(*this);
}

void TDataSet::DoOnNewRecord() {
  if (OnNewRecord) OnNewRecord(*this);
}

void TDataSet::Insert() {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
  if (BeforeInsert) BeforeInsert(*this);
  if (BeforeScroll) BeforeScroll(*this);
  TRecordBuffer buffer;
  NewBuffer(buffer);
  InternalInitRecord(buffer);
  buffer.RecNo = -1;
  buffer.BookmarkFlag = bfInserted;
  // Keep the record we stood on to return to it on cancel.
  std::swap(active_, buffer);
  editReturn_ = std::move(buffer);
  // An insert into an empty dataset must return to "no record" on cancel, which the saved buffer
  // alone would not tell.
  hadRecordBeforeInsert_ = hasRecord_;
  SetState(dsInsert);
  DoOnNewRecord();
  // Values set by OnNewRecord are defaults and do not count as changes, so an otherwise untouched
  // insert is still cancelled by CheckBrowseMode.
  modified_ = false;
  DataEvent(deDataSetChange);
  if (AfterInsert) AfterInsert(*this);
  if (AfterScroll) AfterScroll(*this);
}

void TDataSet::Append() { Insert(); }

void TDataSet::Post() {
  DataEvent(deCheckBrowseMode);
  if (state_ != dsEdit && state_ != dsInsert) {
    if (state_ == dsSetKey) EndKeyEditing(true);
    return;
  }
  DataEvent(deUpdateRecord);
  // Comes before the check of required fields, so the handler can still fill them in.
  if (BeforePost) BeforePost(*this);
  // Blobs and auto-increment fields are exempt from the check, as are fields that are not data.
  for (auto& f : fields_)
    if (f->Required && f->FieldKind() == fkData && !f->IsBlob() && f->DataType() != ftAutoInc && f->IsNull())
      DatabaseErrorFmt("Field '%s' must have a value", f->DisplayName());
  // If this throws, the state stays dsEdit or dsInsert and the entered values remain, to be
  // corrected and posted again or cancelled.
  InternalPost();
  SetState(dsBrowse);
  lookupCache_.clear();
  // The cursor stands on the posted record; the old bookmark may name a key
  // the record no longer has.
  if (LoadActive()) {
    bof_ = eof_ = false;
    DataEvent(deDataSetChange);
  } else {
    // Makes Resync skip the return to the old bookmark and go straight to the first record.
    hasRecord_ = false;
    Resync();
  }
  if (AfterPost) AfterPost(*this);
}

void TDataSet::Cancel() {
  if (state_ == dsSetKey) {
    EndKeyEditing(false);
    return;
  }
  if (state_ != dsEdit && state_ != dsInsert) return;
  if (BeforeCancel) BeforeCancel(*this);
  // Remembered now, because SetState overwrites the state that tells an insert from an edit.
  const bool wasInsert = state_ == dsInsert;
  InternalCancel();
  SetState(dsBrowse);
  if (wasInsert) {
    // Puts back the record that was active before the insert, along with whether there was one at
    // all.
    active_ = std::move(editReturn_);
    hasRecord_ = hadRecordBeforeInsert_;
    if (hasRecord_) InternalSetToRecord(active_);
  }
  // Reading the record again discards the edited values; if it has gone meanwhile, Resync finds
  // another.
  if (hasRecord_ && !LoadActive()) Resync();
  DataEvent(deDataSetChange);
  if (AfterCancel) AfterCancel(*this);
}

void TDataSet::Delete() {
  CheckActive();
  // The new record was never stored, so dropping the insert is all there is to delete.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (!hasRecord_) DatabaseError("Cannot perform this operation on an empty dataset");
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
  if (BeforeDelete) BeforeDelete(*this);
  if (BeforeScroll) BeforeScroll(*this);
  SyncCursor();
  InternalDelete();
  lookupCache_.clear();
  // The cursor now stands on the following record, or at the end.
  TRecordBuffer buffer;
  NewBuffer(buffer);
  TGetResult r = GetRecord(buffer, gmCurrent, false);
  // Of rows 1, 2 and 3, deleting 2 lands on 3 by the first read; deleting 3 leaves nothing there,
  // and this read lands on 2.
  if (r != grOK) r = GetRecord(buffer, gmPrior, false);
  if (r == grOK) {
    active_ = std::move(buffer);
    hasRecord_ = true;
    bof_ = eof_ = false;
  } else {
    SetNoRecord();
    bof_ = eof_ = true;
  }
  DataEvent(deDataSetChange);
  if (AfterDelete) AfterDelete(*this);
  if (AfterScroll) AfterScroll(*this);
}

void TDataSet::AppendRecord(const std::vector<TVariant>& values) {
  Append();
  try {
    std::size_t i = 0;
    for (auto& f : fields_) {
      if (f->FieldKind() != fkData) continue;
      if (i >= values.size()) break;
      // Values match the data fields by position. A null value or a read-only field still uses up
      // its place, so later values do not shift; surplus values are ignored.
      if (!values[i].IsNull() && !f->ReadOnly) f->SetValue(values[i]);
      ++i;
    }
    Post();
  } catch (...) {
    // A failed Post leaves the dataset in dsInsert; cancelling returns it to the former record
    // before the error goes on.
    if (state_ == dsInsert) Cancel();
    throw;
  }
}

// Key editing is the subclass's; the framework only ends it.
void TDataSet::EndKeyEditing(bool /*post*/) { SetState(dsBrowse); }

// ---- fields -----------------------------------------------------------------------------------

TField* TDataSet::FindField(const std::string& name) const {
  for (const auto& f : fields_)
    if (SameFieldName(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField& TDataSet::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (!f) DatabaseErrorFmt("Field '%s' not found", name);
  return *f;
}

// Keeps the order of the names, which DoLookup relies on to pair keys with lookup key fields. An
// unknown name raises, and a blank list gives an empty result.
std::vector<TField*> TDataSet::GetFieldList(const std::string& names) const {
  // Most lists name one field (a lookup per row asks for one): no split.
  if (names.find(';') == std::string::npos) {
    const std::string_view name = base::TrimSpaceAndControls(names);
    if (name.empty()) return {};
    return {&FieldByName(std::string(name))};
  }
  std::vector<TField*> out;
  for (const std::string& n : SplitFieldNames(names)) out.push_back(&FieldByName(n));
  return out;
}

TField& TDataSet::AddField(const std::string& name, TFieldType type, int size, TFieldKind kind) {
  // Offsets and buffer sizes are fixed during opening, so a field added later would have no slot.
  CheckInactive();
  fields_.push_back(CreateField(*this, name, type, size, kind));
  return *fields_.back();
}

TField& TDataSet::AddLookupField(const std::string& name, TFieldType type, int size, TDataSet& lookupDataSet,
                                 const std::string& keyFields, const std::string& lookupKeyFields,
                                 const std::string& lookupResultField, bool cache) {
  TField& f = AddField(name, type, size, fkLookup);
  // Only the address is kept, so the lookup dataset must outlive its use by this field.
  f.LookupDataSet = &lookupDataSet;
  f.KeyFields = keyFields;
  f.LookupKeyFields = lookupKeyFields;
  f.LookupResultField = lookupResultField;
  f.LookupCache = cache;
  return f;
}

// Decides which record the calculated field accessors work on. While fields are being calculated
// it is the buffer handed to CalculateFields, which need not be the active one yet; states not
// named here have no record.
TRecordBuffer* TDataSet::ActiveRecordBuffer() {
  switch (state_) {
    case dsBrowse: return hasRecord_ ? &active_ : nullptr;
    case dsEdit: case dsInsert: case dsNewValue: return &active_;
    case dsCalcFields: case dsInternalCalc: return calcBuffer_;
    default: return nullptr;
  }
}

bool TDataSet::GetCalcFieldData(const TField& field, std::vector<std::uint8_t>& out) const {
  const TRecordBuffer* b = ActiveRecordBuffer();
  const std::size_t size = std::size_t(std::max(field.DataSize(), 0));
  out.assign(size, 0);
  if (!b) return false;
  // With a 100-byte image and offset 5, the flag is byte 105 and the value starts at 106. A zero
  // flag means null, and `out` is then all zeros.
  const std::size_t at = RecordImageSize() + std::size_t(field.Offset);
  if (at + 1 + size > b->Data.size()) return false;
  if (b->Data[at] == 0) return false;
  std::memcpy(out.data(), b->Data.data() + at + 1, size);
  return true;
}

// A null pointer stores null and wipes the slot; otherwise `value` must hold at least DataSize
// bytes, since that many are copied.
void TDataSet::SetCalcFieldData(const TField& field, const std::uint8_t* value) {
  TRecordBuffer* b = ActiveRecordBuffer();
  if (!b) DatabaseError("Table is not in edit or insert mode.");
  const std::size_t size = std::size_t(std::max(field.DataSize(), 0));
  const std::size_t at = RecordImageSize() + std::size_t(field.Offset);
  if (at + 1 + size > b->Data.size()) return;
  b->Data[at] = value ? 1 : 0;
  if (value) {
    std::memcpy(b->Data.data() + at + 1, value, size);
    // Texts end inside their slot whatever the source held.
    if (IsStringFieldType(field.DataType()) && size > 0) b->Data[at + size] = 0;
  } else {
    std::memset(b->Data.data() + at + 1, 0, size);
  }
}

void TDataSet::DoLookup(TField& field, TRecordBuffer& /*buffer*/) {
  TDataSet* source = field.LookupDataSet;
  // A closed lookup dataset is no error: the field simply stays null.
  if (!source || !source->Active()) return;
  std::vector<TVariant> keys;
  std::string cacheKey;
  for (TField* k : GetFieldList(field.KeyFields)) {
    keys.push_back(k->Value());
    cacheKey += k->AsString();
    // The separator keeps the keys "ab", "c" apart from "a", "bc", which would otherwise share one
    // cache entry.
    cacheKey += '\x01';
  }
  if (keys.empty()) return;
  for (const TVariant& k : keys)
    if (k.IsNull()) return;
  TVariant value;
  bool cached = false;
  if (field.LookupCache) {
    for (const TCacheEntry& e : lookupCache_)
      if (e.Field == &field && e.Key == cacheKey) {
        value = e.Value;
        cached = true;
        break;
      }
  }
  if (!cached) {
    value = source->Lookup(field.LookupKeyFields, keys, field.LookupResultField);
    // A null result is cached as well, so a key without a match is not searched for again until
    // the cache is emptied by a post, delete, refresh, open or close.
    if (field.LookupCache) lookupCache_.push_back({&field, cacheKey, value});
  }
  if (!value.IsNull()) field.SetValue(value);
}

void TDataSet::CalculateFields(TRecordBuffer& buffer) {
  if (calcFieldsSize_ == 0) return;
  const TDataSetState saved = state_;
  TRecordBuffer* savedBuffer = calcBuffer_;
  const bool savedModified = modified_;
  calcBuffer_ = &buffer;
  // In this state field reads and writes go to calcBuffer_, and deFieldChange does not mark the
  // record as modified.
  state_ = dsCalcFields;
  try {
    ClearCalcFields(buffer);
    // Lookups run before OnCalcFields, so the handler can use their results. They run in list
    // order, so a lookup keyed on another lookup field must come after it.
    for (auto& f : fields_)
      if (f->FieldKind() == fkLookup) DoLookup(*f, buffer);
    if (OnCalcFields) OnCalcFields(*this);
  } catch (...) {
    // Restored on failure too; otherwise the dataset would stay in dsCalcFields with a pointer to
    // the caller's buffer.
    state_ = saved;
    calcBuffer_ = savedBuffer;
    modified_ = savedModified;
    throw;
  }
  state_ = saved;
  calcBuffer_ = savedBuffer;
  modified_ = savedModified;
}

// ---- bookmarks --------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() const {
  // A record being inserted has no place in the table yet, so it gets an empty bookmark, which
  // GotoBookmark ignores.
  if (!Active() || !hasRecord_ || state_ == dsInsert) return {};
  return active_.Bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  InternalGotoBookmark(bookmark);
  if (!LoadActive()) DatabaseError("Record not found");
  // The position relative to the ends is not known after a jump, so both flags are cleared; a
  // later move past an end sets them again.
  bof_ = eof_ = false;
  DataEvent(deDataSetChange);
  if (AfterScroll) AfterScroll(*this);
}

// ---- controls and links -----------------------------------------------------------------------

void TDataSet::DisableControls() { ++disableCount_; }

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  // Calls nest: after two DisableControls only the second EnableControls lets events through.
  if (--disableCount_ > 0) return;
  if (pendingChange_ || Active()) {
    pendingChange_ = false;
    // One full change stands in for whatever was held back, as the single events were not kept.
    DataEvent(deDataSetChange);
  }
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  // Done before the check for disabled controls, so that edits made while they are disabled still
  // lead to a Post.
  if (event == deFieldChange && (state_ == dsEdit || state_ == dsInsert || state_ == dsSetKey)) modified_ = true;
  if (disableCount_ > 0) {
    pendingChange_ = true;
    return;
  }
  // Walks a copy, since a handler may attach or detach a source during the round.
  for (TDataSource* s : std::vector<TDataSource*>(sources_)) s->Notify(event, field);
}

void TDataSet::RegisterDataSource(TDataSource& source) {
  if (std::find(sources_.begin(), sources_.end(), &source) == sources_.end()) sources_.push_back(&source);
}

void TDataSet::UnregisterDataSource(TDataSource& source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), &source), sources_.end());
}

bool TDataSet::IsLinkedTo(const TDataSet* master) const { return master == this; }

// ---- data sources and links -------------------------------------------------------------------

TDataSource::TDataSource(TDataSet* dataset) { SetDataSet(dataset); }

TDataSource::~TDataSource() {
  SetDataSet(nullptr);
  // Clears the back pointers directly, so that a link destroyed later does not call RemoveLink on
  // a source that is gone.
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->source_ = nullptr;
}

void TDataSource::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  if (dataset_) dataset_->UnregisterDataSource(*this);
  dataset_ = dataset;
  if (dataset_) dataset_->RegisterDataSource(*this);
  // Links hear of the change last, when the new dataset is registered and can be read through this
  // source.
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->ActiveChanged();
}

void TDataSource::AddLink(TDataLink& link) {
  if (std::find(links_.begin(), links_.end(), &link) == links_.end()) links_.push_back(&link);
}

void TDataSource::RemoveLink(TDataLink& link) {
  links_.erase(std::remove(links_.begin(), links_.end(), &link), links_.end());
}

void TDataSource::Notify(TDataEvent event, TField* field) {
  if (!Enabled) return;
  for (TDataLink* l : std::vector<TDataLink*>(links_)) {
    switch (event) {
      // Opening, closing and a change between browsing and editing arrive as this one event, so
      // links check both their active and their editing state.
      case deUpdateState:
        l->ActiveChanged();
        l->EditingChanged();
        break;
      case deDataSetChange: l->DataSetChanged(); break;
      case deDataSetScroll: l->DataSetScrolled(0); break;
      case deRecordChange: l->RecordChanged(nullptr); break;
      case deFieldChange: l->RecordChanged(field); break;
      case deLayoutChange: l->LayoutChanged(); break;
      case deCheckBrowseMode: l->CheckBrowseMode(); break;
      default: break;
    }
  }
  if (event == deUpdateState && OnStateChange) OnStateChange(*this);
  // Handlers run after the links have been told. The field is passed for a single field's change
  // only; null means that the record or the whole set changed.
  if ((event == deDataSetChange || event == deDataSetScroll || event == deRecordChange || event == deFieldChange) &&
      OnDataChange)
    OnDataChange(*this, event == deFieldChange ? field : nullptr);
}

TDataLink::~TDataLink() { SetDataSource(nullptr); }

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == source_) return;
  if (source_) source_->RemoveLink(*this);
  source_ = source;
  if (source_) source_->AddLink(*this);
  // Called after the switch, so the link judges its state by the new source, or by none.
  ActiveChanged();
}

std::vector<TField*> TMasterDataLink::Fields() const {
  TDataSet* d = DataSet();
  if (!d || !d->Active()) return {};
  // Looked up at each call, because default fields are new objects after every open and kept
  // pointers would go stale.
  return d->GetFieldList(FieldNames);
}

// An active master makes the detail follow it; losing the master, by closing or detaching, calls
// the disable handler instead.
void TMasterDataLink::ActiveChanged() {
  if (Active()) {
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (!Active() || !OnMasterChange) return;
  // A change to one field matters only if the detail is linked by it; without a field the whole
  // record may have changed, so the detail is always told.
  if (field) {
    const auto fields = Fields();
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) return;
  }
  OnMasterChange();
}

}  // namespace ldb
