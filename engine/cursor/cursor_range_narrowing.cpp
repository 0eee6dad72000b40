// A range cut inside the one the filters were answered for.
#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_access.h"

namespace ldb {

// The range now holds only records the old one held, and every filter's
// bitmap answers for all of those: the range's own bitmap is built again
// and combined with them, instead of every filter being evaluated anew over
// the whole table. Bitmaps that do not cover the table as it stands, or a
// table that changes while the range is scanned, take the full refresh.
void TDataCursor::NarrowFilteredRange() {
  ComputeRangeBounds();
  const std::int32_t count = std::max(0, PhysicalRecordCount());
  if (!UseBitmap || !table_ || !access_->ReadsTableFiles() || filtersPending_ || BuildingFilters ||
      computingBounds_ || IsPhysicalOrder() || FilterBitmap->Size() == 0 || FilterBitmap->Size() != count ||
      FilterWorkBitmap2->Size() != count)
    return RefreshFilters();
  bool changed = false;
  BuildingFilters = true;
  try {
    BuildRangeBitmap();
  } catch (const TRestartTag&) {
    changed = true;
  } catch (...) {
    BuildingFilters = false;
    // A failed pass leaves the bitmaps to be built again from the start.
    FilterBitmap->SetSize(0);
    throw;
  }
  BuildingFilters = false;
  if (changed) return RefreshFilters();
  CombineFilterBitmaps();
}

}  // namespace ldb
