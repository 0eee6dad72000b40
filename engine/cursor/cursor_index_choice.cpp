// The choice of the cursor's order: the current index's slot and its key
// description loaded from the table's files, and the switch from one order
// to another with the range, the filters' visible set and the position
// taken along. It stands above the parts it tells (the walk, the filters,
// the range's calls), so none of them includes its user.
#include <algorithm>
#include <string>

#include "base/text.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/services/engine_exception.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

bool TCursorIndex::Load(const TIndexFile& index, const TDataFile& data) {
  const TIndexDescriptor d = index.GetIndexDescriptor(Slot);
  Name = d.Name();
  KeySize = d.KeySize();
  FieldCount = std::min<std::uint8_t>(d.FieldCount(), kMaxIndexFields);
  Descending = d.Descending();
  Unique = d.Unique();
  NoCase = d.NoCase();
  NoSubtreeCounts = d.NoSubtreeCounts();
  RecordIdTail = -2;
  if (KeySize > kMaxKeySize) return false;
  if (Fields.size() < FieldCount) Fields.resize(FieldCount);
  for (int i = 0; i < FieldCount; ++i) {
    FieldDescending[std::size_t(i)] = d.FieldDescending(i);
    // Straight into place: slots change once per key in the maintenance loops.
    if (!data.FindFieldDescriptor(d.FieldNumber(i), Fields[std::size_t(i)])) return false;
  }
  return true;
}

void TDataCursor::SetIndexSlot(int slot) {
  if (slot != kPhysicalOrderSlot && (slot < 0 || slot >= kIndexSlotCount))
    RaiseEngineError(LDB_INVALIDINDEXNAME, {}, {}, GetDatabaseLocation(), layout_.TableName, {}, std::to_string(slot));
  index_.Slot = std::uint8_t(slot);
  if (slot != kPhysicalOrderSlot && !index_.Load(table_->IndexFile(), table_->DataFile()))
    RaiseCursorError(LDB_INDEXCORRUPT);
  filtersPart_->SetUseBitmap(IsPhysicalOrder() || filtersPart_->HasActiveFilter());
}

void TDataCursor::CheckIndexNumber(int slot) const {
  if (slot != kPhysicalOrderSlot && slot != kPrimarySlot && slot < kDeletedIndexSlot &&
      (slot < 0 || slot > (table_ ? table_->IndexFile().GetSecondaryIndexCount() : 0)))
    RaiseEngineError(LDB_INVALIDINDEXNAME, {}, {}, GetDatabaseLocation(), layout_.TableName, {}, std::to_string(slot));
}

void TDataCursor::SwitchIndexSlot(int slot) {
  const auto ordinary = [](int s) { return s != kDeletedIndexSlot && s != kTextIndexSlot; };
  // Filter bitmaps hold record numbers, whatever the order: built over no
  // range, on an ordinary order, and current, they hold for the new order.
  const bool keptBitmaps = filtersPart_->UseBitmap() && !range_.Active && ordinary(index_.Slot) && ordinary(slot) &&
                           !range_.ComputingBounds && table_ && !remote_ &&
                           filtersPart_->BitmapsCover(PhysicalRecordCount(*this));
  SetIndexSlot(slot);
  pos_.Page->Clear();
  bounds_->ClearRange();
  if (keptBitmaps && filtersPart_->UseBitmap())
    bounds_->ComputeRangeBounds();
  else
    filtersPart_->RefreshFilters();
}

void TDataCursor::SetIndexNumber(int slot, bool atBegin) {
  RequireOpen();
  if (atBegin) {
    if (slot != index_.Slot) {
      CheckIndexNumber(slot);
      TOperationScope scope(Locks());
      SwitchIndexSlot(slot);
    }
    SetToBegin();
    return;
  }
  if (slot == index_.Slot) return;
  CheckIndexNumber(slot);
  TOperationScope scope(Locks());
  const TPositionMark mark = nav_->MarkPosition();
  SwitchIndexSlot(slot);
  TPositionMark next = mark;
  next.IndexSlot = index_.Slot;
  if (!IsPhysicalOrder() && mark.PhysicalRecord > 0 && !(mark.Bof && mark.Eof)) {
    TRecord* record = nullptr;
    if (Records().GetRecordSteadily(mark.PhysicalRecord, record, false, true) && record) {
      if (!BuildIndexKey(*this, record->GetBuffer(), next.Key.data())) next.Key.fill(0);
      Records().ReleaseRecord(record);
    }
  }
  nav_->ReturnToMark(next);
}

void TDataCursor::SetIndexName(const std::string& name) {
  RequireOpen();
  if (index_.Slot != kPhysicalOrderSlot && base::SameTextAnsiCase(name, index_.Name)) return;
  if (remote_) return remote_->RemoteSetIndexName(name);
  const int secondary = table_->IndexFile().GetSecondaryIndexCount();
  for (int slot = 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    if (base::SameTextAnsiCase(table_->IndexFile().GetIndexDescriptor(slot).Name(), name)) {
      SetIndexNumber(slot);
      return;
    }
  }
  RaiseEngineError(LDB_INVALIDINDEXNAME, {}, {}, GetDatabaseLocation(), layout_.TableName, {}, name);
}

}  // namespace ldb
