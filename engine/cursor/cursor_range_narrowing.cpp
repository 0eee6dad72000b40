// Cuts of the range: an order cut to its first rows, and a range cut inside
// the one the filters were answered for.
#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/data_cursor.h"

namespace ldb {

// The range now holds only records the old one held, and every filter's
// bitmap answers for all of those: the range's own bitmap is built again
// and combined with them, instead of every filter being evaluated anew over
// the whole table. Bitmaps that do not cover the table as it stands, or a
// table that changes while the range is scanned, take the full refresh.
void TCursorFilters::NarrowFilteredRange() {
  c_.Bounds().ComputeRangeBounds();
  const std::int32_t count = std::max(0, PhysicalRecordCount(c_));
  if (!BitmapsCover(count) || !c_.GetTable() || remote_ || c_.Range().ComputingBounds || c_.IsPhysicalOrder())
    return RefreshFilters();
  if (GuardedBitmapPass([&] { BuildRangeBitmap(); })) return RefreshFilters();
  CombineFilterBitmaps();
}

}  // namespace ldb
