#include "engine/components/ldb_table.h"

#include <algorithm>

#include "base/text.h"
#include "engine/components/component_errors.h"
#include "engine/components/field_mapping.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_session.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "engine/services/key_images.h"
#include "engine/services/text_routines.h"
#include "engine/services/value_texts.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

std::string WithoutDat(const std::string& name) {
  if (name.size() > 4 && base::SameTextIgnoringCase(name.substr(name.size() - 4), ".DAT"))
    return name.substr(0, name.size() - 4);
  return name;
}

bool SameFieldList(const std::string& a, const std::string& b) {
  if (a == b) return true;  // the same text again, as each lookup of a row asks
  const auto x = SplitFieldNames(a), y = SplitFieldNames(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!base::SameTextIgnoringCase(x[i], y[i])) return false;
  return true;
}

bool FieldListBegins(const std::string& list, const std::string& head) {
  const auto x = SplitFieldNames(list), y = SplitFieldNames(head);
  if (y.size() > x.size() || y.empty()) return false;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (!base::SameTextIgnoringCase(x[i], y[i])) return false;
  return true;
}

}  // namespace

TLDBTable::TLDBTable(const void* owner) : TLDBDBDataSet(owner) {
  masterLink_.OnMasterChange = [this] { MasterChanged(); };
  masterLink_.OnMasterDisable = [this] { MasterDisabled(); };
}

TLDBTable::~TLDBTable() {
  try {
    Close();
  } catch (...) {
  }
  masterLink_.OnMasterChange = nullptr;
  masterLink_.OnMasterDisable = nullptr;
  masterLink_.SetDataSource(nullptr);
}

void TLDBTable::RequireClosed() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset");
}

bool TLDBTable::InMemory() const { return base::SameTextIgnoringCase(DatabaseName(), "Memory"); }

void TLDBTable::SetTableName(const std::string& name) {
  CheckEngineTextLength(name, "The table name");
  std::string value = NormalizePathSeparators(name);
  if (value == tableName_) return;
  RequireClosed();
  if (HasPathCharacters(value) && !value.empty()) {
    const std::size_t cut = value.find_last_of(":\\");
    if (!InMemory()) SetDatabaseName(value.substr(0, cut + 1));
    value = value.substr(cut + 1);
  }
  tableName_ = value;
  indexDefsCurrent_ = false;
}

void TLDBTable::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  RequireClosed();
  readOnly_ = value;
}

void TLDBTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  RequireClosed();
  exclusive_ = value;
}

// ---- cursor -----------------------------------------------------------------------------------

std::unique_ptr<TDataCursor> TLDBTable::NewCursor(bool exclusive) const {
  auto cursor = std::make_unique<TDataCursor>(Database().Handle());
  cursor->SetTableName(tableName_);
  cursor->Options().Exclusive = exclusive;
  cursor->Options().ReadOnly = readOnly_;
  cursor->Options().InMemory = InMemory();
  TLDBSession* session = &DBSession();
  cursor->Callbacks().SetPasswordCallback([session](TDataCursor&) { return session->PasswordCallback(); });
  return cursor;
}

std::unique_ptr<TDataCursor> TLDBTable::OpenTableCursor() {
  auto cursor = NewCursor(exclusive_);
  cursor->Open();
  // Files that cannot be written open read-only by themselves.
  if (cursor->GetOptions().ReadOnly) readOnly_ = true;
  return cursor;
}

std::unique_ptr<TDataCursor> TLDBTable::CreateCursor() {
  if (tableName_.empty()) DatabaseError("Missing table name.");
  indexDefsCurrent_ = false;
  cursor_ = OpenTableCursor();
  const std::string name = ResolveOrder();
  if (!name.empty()) cursor_->SetIndexName(name);
  return std::move(cursor_);
}

void TLDBTable::FreeCursor() {
  FreeLookupCursor();
  TLDBDBDataSet::FreeCursor();
}

void TLDBTable::AfterCursorOpen() { ApplyMasterRange(false); }

// ---- order ------------------------------------------------------------------------------------

void TLDBTable::UpdateIndexDefs() {
  if (indexDefsCurrent_) return;
  TUsage usage(*this, 5);
  std::unique_ptr<TDataCursor> temporary;
  TDataCursor* c = cursor_.get();
  if (!c) {
    if (tableName_.empty()) DatabaseError("Missing table name.");
    temporary = NewCursor(false);
    temporary->Open();
    c = temporary.get();
  }
  IndexDefs.clear();
  const auto addSlot = [&](int slot) {
    const TIndexDescriptor d = TableIndexDescriptor(*c, slot);
    TIndexDef def;
    def.Name = d.Name();
    for (int i = 0; i < d.FieldCount() && i < kMaxKeyFields; ++i) {
      const int number = d.FieldNumber(i);
      if (number < 1 || number > c->Layout().FieldCount) continue;
      if (!def.Fields.empty()) def.Fields += ';';
      def.Fields += c->Fields().GetFieldDescriptor(number).Name();
    }
    if (slot == 0) def.Options |= ixPrimary;
    if (d.Descending()) def.Options |= ixDescending;
    if (d.NoCase()) def.Options |= ixCaseInsensitive;
    if (d.Unique()) def.Options |= ixUnique;
    def.Compression = d.Compression();
    IndexDefs.push_back(def);
  };
  // A cursor on a server's table has no table here.
  TDataTable* table = c->GetTable();
  if (!(table && table->IndexFile().GetInternalPrimaryIndex())) addSlot(0);
  const int secondary = table ? table->IndexFile().GetSecondaryIndexCount() : 0;
  for (int slot = 1; slot <= secondary; ++slot) addSlot(slot);
  if (temporary) temporary->Close();
  indexDefsCurrent_ = true;
}

// The index name of the order; "" for the primary order.
std::string TLDBTable::ResolveOrder() {
  if (order_.empty()) return {};
  if (!fieldsOrder_) return order_;
  UpdateIndexDefs();
  for (const TIndexDef& def : IndexDefs)
    if (SameFieldList(def.Fields, order_)) return def.Has(ixPrimary) ? std::string() : def.Name;
  DatabaseErrorFmt("No index for fields '%s'", order_);
}

void TLDBTable::SetIndexName(const std::string& name) {
  if (!fieldsOrder_ && name == order_) return;
  const std::string oldOrder = order_;
  const bool oldFlag = fieldsOrder_;
  order_ = name;
  fieldsOrder_ = false;
  if (!Active()) return;
  CheckBrowseMode();
  try {
    SwitchToIndex(ResolveOrder());
  } catch (...) {
    order_ = oldOrder;
    fieldsOrder_ = oldFlag;
    throw;
  }
  ApplyMasterRange(false);
  Resync();
}

void TLDBTable::SetIndexFieldNames(const std::string& names) {
  if (fieldsOrder_ == !names.empty() && names == order_) return;
  const std::string oldOrder = order_;
  const bool oldFlag = fieldsOrder_;
  order_ = names;
  fieldsOrder_ = !names.empty();
  if (!Active()) return;
  CheckBrowseMode();
  try {
    const std::string name = ResolveOrder();
    if (name.empty()) {
      ResetRange();
      SyncCursor();
      cursor_->SetIndexNumber(kPrimarySlot);
      GetIndexInfo();
      FreeLookupCursor();
    } else {
      SwitchToIndex(name);
    }
  } catch (...) {
    order_ = oldOrder;
    fieldsOrder_ = oldFlag;
    throw;
  }
  ApplyMasterRange(false);
  Resync();
}

// ---- lookup cursor ----------------------------------------------------------------------------

void TLDBTable::FreeLookupCursor() {
  if (lookupCursor_) {
    try {
      lookupCursor_->Close();
    } catch (...) {
    }
    lookupCursor_.reset();
  }
  lookupTried_ = false;
  lookupFields_.clear();
}

TDataCursor* TLDBTable::GetLookupCursor(const std::string& fieldNames, bool caseInsensitive) {
  if (lookupTried_ && SameFieldList(lookupFields_, fieldNames) && lookupCaseInsensitive_ == caseInsensitive)
    return lookupCursor_.get();
  FreeLookupCursor();
  if (keys_[kAppliedStart].Modified || keys_[kAppliedEnd].Modified) return nullptr;
  UpdateIndexDefs();
  bool hasString = false;
  for (TField* f : GetFieldList(fieldNames)) hasString = hasString || IsStringFieldType(f->DataType());
  const TIndexDef* chosen = nullptr;
  for (int pass = 0; pass < 2 && !chosen; ++pass) {
    for (const TIndexDef& def : IndexDefs) {
      if (def.Has(ixDescending) || def.Has(ixExpression)) continue;
      const bool fits = pass == 0 ? SameFieldList(def.Fields, fieldNames) : FieldListBegins(def.Fields, fieldNames);
      if (!fits) continue;
      if (hasString && def.Has(ixCaseInsensitive) != caseInsensitive) continue;
      chosen = &def;
      break;
    }
  }
  if (chosen) {
    lookupCursor_ = Cursor().Clone();
    lookupCursor_->ResetRange();
    if (chosen->Has(ixPrimary))
      lookupCursor_->SetIndexNumber(kPrimarySlot);
    else
      lookupCursor_->SetIndexName(chosen->Name);
  }
  lookupFields_ = fieldNames;
  lookupCaseInsensitive_ = caseInsensitive;
  lookupTried_ = true;
  return lookupCursor_.get();
}

// ---- master-detail ----------------------------------------------------------------------------

bool TLDBTable::IsLinkedTo(const TDataSet* master) const {
  if (master == this) return true;
  const TDataSource* source = masterLink_.DataSource();
  return source && source->DataSet() && source->DataSet()->IsLinkedTo(master);
}

void TLDBTable::SetMasterSource(TDataSource* source) {
  if (source && source->DataSet() && source->DataSet()->IsLinkedTo(this))
    DatabaseError("Circular data links are not allowed.");
  masterLink_.SetDataSource(source);
}

void TLDBTable::ApplyMasterRange(bool moveFirst) {
  if (!masterLink_.Active() || masterLink_.FieldNames.empty() || !HasCursor()) return;
  std::vector<TVariant> values;
  for (TField* f : masterLink_.Fields()) values.push_back(f->Value());
  SetRangeValues(values, values);
  if (ApplyRange() && moveFirst) First();
}

// A new detail record starts with its master's values in its key fields.
void TLDBTable::DoOnNewRecord() {
  if (masterLink_.Active() && !masterLink_.FieldNames.empty()) {
    const std::vector<TField*> masters = masterLink_.Fields();
    for (std::size_t i = 0; i < masters.size() && int(i) < KeyFieldCount(); ++i) {
      const int number = KeyFieldNumber(int(i));
      for (const auto& f : FieldList())
        if (f->FieldKind() == fkData && f->FieldNo == number) f->SetValue(masters[i]->Value());
    }
  }
  TLDBDBDataSet::DoOnNewRecord();
}

void TLDBTable::MasterChanged() {
  if (State() != dsBrowse && State() != dsEdit && State() != dsInsert) return;
  CheckBrowseMode();
  ApplyMasterRange(true);
}

void TLDBTable::MasterDisabled() {
  if (State() != dsBrowse && State() != dsEdit && State() != dsInsert) return;
  CheckBrowseMode();
  if (ResetRange()) Resync();
}

// ---- table-level operations -------------------------------------------------------------------

bool TLDBTable::TableExists() {
  if (Active()) return true;
  if (tableName_.empty()) return false;
  TUsage usage(*this, 3);
  return Database().Handle().TableExists(WithoutDat(tableName_), InMemory());
}

void TLDBTable::CreateTable() {
  RequireClosed();
  if (tableName_.empty()) DatabaseError("Missing table name.");
  std::vector<TFieldDef> defs = FieldDefs;
  if (defs.empty())
    for (const auto& f : FieldList())
      if (f->FieldKind() == fkData) defs.push_back({f->FieldName(), f->DataType(), f->Size(), f->Required, 0});
  if (defs.size() > 1024) DatabaseError("Too many fields.");
  TTableDefinition table;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const TEngineFieldType t = EngineTypeOfField(defs[i].DataType);
    TFieldDescriptor d;
    d.SetNumber(std::uint16_t(i + 1));
    d.SetName(defs[i].Name);
    d.SetType(t.Type);
    d.SetSubtype(t.Subtype);
    if (IsStringFieldType(defs[i].DataType) || defs[i].DataType == ftBytes || defs[i].DataType == ftVarBytes)
      d.SetDeclaredSize(std::uint8_t(std::clamp(defs[i].Size, 0, 255)));
    if (defs[i].DataType == ftBCD) d.SetDeclaredDecimals(std::uint8_t(std::clamp(defs[i].Size, 0, 255)));
    d.SetRequired(defs[i].Required);
    table.Fields.push_back(d);
  }
  // The primary index goes first whatever its place in the list.
  std::vector<TIndexDef> indexes = IndexDefs;
  const auto primary = std::find_if(indexes.begin(), indexes.end(), [](const TIndexDef& d) { return d.Has(ixPrimary); });
  if (primary != indexes.end() && primary != indexes.begin()) std::rotate(indexes.begin(), primary, primary + 1);
  const bool hasPrimary = !indexes.empty() && indexes.front().Has(ixPrimary);
  int slot = hasPrimary ? 0 : 1;
  for (const TIndexDef& def : indexes) {
    if (slot >= kIndexSlotCount - 1) DatabaseError("Too many indexes.");
    TIndexDescriptor& d = table.Indexes[std::size_t(slot++)];
    d.SetName(def.Name);
    const auto names = SplitFieldNames(def.Fields);
    if (names.size() > std::size_t(kMaxKeyFields)) DatabaseError("Too many index fields.");
    int keySize = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const auto found = std::find_if(defs.begin(), defs.end(),
                                      [&](const TFieldDef& f) { return SameFieldName(f.Name, names[k]); });
      if (found == defs.end()) DatabaseErrorFmt("Field '%s' not found", names[k]);
      const TFieldDescriptor& field = table.Fields[std::size_t(found - defs.begin())];
      d.SetFieldNumber(int(k), field.Number());
      d.SetFieldDescending(int(k), def.Has(ixDescending));
      // Each key part is a presence byte and the value.
      keySize += 1 + FieldKeySize(field.Type(), FieldPhysicalSize(field.Type(), field.DeclaredSize()));
    }
    d.SetFieldCount(std::uint8_t(names.size()));
    const bool unique = def.Has(ixUnique) || def.Has(ixPrimary);
    if (!unique) keySize += 4;
    d.SetKeySize(std::uint16_t(keySize));
    d.SetUnique(unique);
    d.SetDescending(def.Has(ixDescending));
    d.SetNoCase(def.Has(ixCaseInsensitive));
    if (def.Compression > 3) DatabaseError("Invalid index compression.");
    d.SetCompression(def.Compression);
  }
  table.SecondaryIndexCount = slot - 1;
  TIndexDescriptor& text = table.Indexes[kIndexSlotCount - 1];
  text.SetName("Sys Text");
  text.SetCompression(3);
  const auto textNames = SplitFieldNames(TextIndexFields);
  if (textNames.size() > std::size_t(kMaxKeyFields)) DatabaseError("Too many index fields.");
  for (std::size_t k = 0; k < textNames.size(); ++k) {
    const auto found = std::find_if(defs.begin(), defs.end(),
                                    [&](const TFieldDef& f) { return SameFieldName(f.Name, textNames[k]); });
    if (found == defs.end()) DatabaseErrorFmt("Field '%s' not found", textNames[k]);
    const TFieldDescriptor& field = table.Fields[std::size_t(found - defs.begin())];
    const bool memo = field.IsBlob() && field.Subtype() == kSubtypeMemo;
    if (field.Type() != kFieldString && !memo) DatabaseErrorFmt("Field '%s' cannot be text indexed", textNames[k]);
    text.SetFieldNumber(int(k), field.Number());
  }
  text.SetFieldCount(std::uint8_t(textNames.size()));
  if (!textNames.empty()) text.SetKeySize(std::uint16_t(kTextKeySize));
  table.BlobBlockSize = BlobBlockSize;
  table.UserMajorVersion = UserMajorVersion;
  TUsage usage(*this, 3);
  TDataDirectory& directory = Database().Handle();
  TDataTable* created = nullptr;
  const std::int32_t result = directory.CreateTable(WithoutDat(tableName_), false, InMemory(), table, created);
  if (result < 0) RaiseTableError(TErrorCode(-result), directory.GetLocation(), tableName_);
  directory.CloseTable(created, false, false, false);
  indexDefsCurrent_ = false;
}

void TLDBTable::DeleteTable() {
  RequireClosed();
  TUsage usage(*this, 3);
  TDataDirectory& directory = Database().Handle();
  const std::int32_t result = directory.DeleteTable(WithoutDat(tableName_), InMemory());
  if (result < 0) RaiseTableError(TErrorCode(-result), directory.GetLocation(), tableName_);
}

void TLDBTable::UpgradeTable() {
  RequireClosed();
  TUsage usage(*this, 3);
  auto cursor = NewCursor(true);
  cursor->Callbacks().SetUpgradeProgressCallback([this](TDataCursor&, const std::string& text, int percent) {
    if (OnUpgradeProgress) OnUpgradeProgress(*this, text, percent);
  });
  cursor->Callbacks().SetUpgradeLogCallback([this](TDataCursor&, const std::string& text) {
    if (OnUpgradeLog) OnUpgradeLog(*this, text);
  });
  cursor->Maintenance().UpgradeTable(bool(OnUpgradeProgress), bool(OnUpgradeLog));
}

std::string TLDBTable::GetTableVersion() {
  TUsage usage(*this, 3);
  if (HasCursor()) return VersionIndexToText(Cursor().GetTable()->DataFile().GetTableVersion());
  auto cursor = NewCursor(false);
  return cursor->Maintenance().GetTableVersionText();
}

std::uint16_t TLDBTable::GetUserMajorVersion() {
  TUsage usage(*this, 3);
  if (HasCursor()) return Cursor().GetTable()->DataFile().GetUserMajorVersion();
  auto cursor = NewCursor(false);
  return cursor->Maintenance().GetUserMajorVersion();
}

void TLDBTable::WriteLockTable() {
  CheckActive();
  Cursor().Locks().WriteLockTable();
}

void TLDBTable::WriteUnlockTable() {
  CheckActive();
  Cursor().Locks().WriteUnlockTable();
}

}  // namespace ldb
