// Cuts of the range: an order cut to its first rows, and a range cut inside
// the one the filters were answered for.
#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/data_cursor.h"

namespace ldb {

// The range now holds only records the old one held, and every filter's
// bitmap answers for all of those: the range's own bitmap is built again
// and combined with them, instead of every filter being evaluated anew over
// the whole table. Bitmaps that do not cover the table as it stands, or a
// table that changes while the range is scanned, take the full refresh.
void TCursorFilters::NarrowFilteredRange() {
  c_.ComputeRangeBounds();
  const std::int32_t count = std::max(0, c_.PhysicalRecordCount());
  if (!BitmapsCover(count) || !c_.GetTable() || remote_ || c_.Range().ComputingBounds || c_.IsPhysicalOrder())
    return RefreshFilters();
  if (GuardedBitmapPass([&] { BuildRangeBitmap(); })) return RefreshFilters();
  CombineFilterBitmaps();
}

void TDataCursor::LimitToFirstRows(std::int32_t rows) {
  if (rows < 0) return ClearRange();
  RequireOpen();
  if (IsPhysicalOrder() || !table_) return;
  TKeyBuffer start{};
  TKeyBuffer end{};
  if (rows > 0 && !filtersPart_->UseBitmap() && !filtersPart_->WalkTest() && !index_.NoSubtreeCounts) {
    // Every entry of the range shows: its bounds count them, and the
    // subtree counts find the last row kept without reading those before.
    TOperationScope scope(*this);
    if (RecordCount() <= rows) return;
    const std::int64_t first = range_.Active ? range_.First : 1;
    const std::int64_t last = first + rows - 1;
    if (!KeyAtSequence(last, end.data())) return;
    if (range_.Active) start = range_.StartKey;
    else index_.PadKey(start.data(), 0, false, layout_);
    SetRangeStartKey(start.data());
    SetRangeEndKey(end.data());
    ActivateRange();
    range_.First = std::int32_t(first);
    range_.Last = std::int32_t(last);
    return;
  }
  if (rows <= 0) {
    // Every key lies below the start or above the end.
    index_.PadKey(start.data(), 0, true, layout_);
    index_.PadKey(end.data(), 0, false, layout_);
  } else {
    SetToBegin();
    const std::int32_t seen = SkipRecords(rows);
    const std::uint8_t* key = seen == rows ? CurrentKey() : nullptr;
    if (key == nullptr) return;
    std::memcpy(end.data(), key, index_.KeySize);
    if (range_.Active) start = range_.StartKey;
    else index_.PadKey(start.data(), 0, false, layout_);
  }
  TOperationScope scope(*this);
  SetRangeStartKey(start.data());
  SetRangeEndKey(end.data());
  ActivateRange();
  filtersPart_->NarrowFilteredRange();
}

bool TDataCursor::KeyAtSequence(std::int64_t target, std::uint8_t* key) {
  for (int attempt = 0;; ++attempt) {
    try {
      TPageRef page(walk_->Index());
      const int entry = walk_->DescendToSequence(target, page);
      if (entry == 0) return false;
      std::memcpy(key, page->GetEntryKey(entry), index_.KeySize);
      return true;
    } catch (const TRestartTag&) {
      // The table changed under the descent: once more from the root.
      if (attempt >= 1000) throw;
    }
  }
}

}  // namespace ldb
