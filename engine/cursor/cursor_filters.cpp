// Filter upkeep of a cursor: the bitmap of visible records and the position
// on it after the visible set changed.
#include <algorithm>
#include <cstring>

#include "engine/cursor/data_cursor.h"

namespace ldb {

void TDataCursor::RefreshFilters() {
  ComputeRangeBounds();
  if (IsPhysicalOrder()) RebuildFilterBitmap();
}

void TDataCursor::FilterRecordChanged(std::int32_t n, const std::uint8_t* image) {
  if (!IsPhysicalOrder() || n <= 0) return;
  if (FilterBitmap->Size() < n) FilterBitmap->SetSize(n);
  if (!FilterBitmap->IsSet(n) && !(image && image[0] != 0)) {
    FilterBitmap->SetBit(n);
    ++FilteredCount;
  }
}

void TDataCursor::FilterRecordDeleted(std::int32_t n) {
  if (!IsPhysicalOrder() || n <= 0 || n > FilterBitmap->Size() || !FilterBitmap->IsSet(n)) return;
  FilterBitmap->ClearBit(n);
  --FilteredCount;
}

void TDataCursor::ResyncPosition() {
  if (IsPhysicalOrder()) {
    const std::int32_t n = PhysicalRecord;
    PositionByPhysicalNumber(n > 0 ? n : 1);
  } else {
    TKeyBuffer key{};
    if (currentImage_.size() >= RecordSize && BuildKey(currentImage_.data(), key.data()))
      KeySearch(key.data(), true, true);
    else
      ClearPosition();
  }
  LoadCurrentRecord(1);
}

void TDataCursor::UpdateUseBitmap() { UseBitmap = IsPhysicalOrder(); }

}  // namespace ldb
