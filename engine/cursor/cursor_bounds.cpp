// The range's keys, its first and last records, and the cut of an order to
// its first rows.
#include "engine/cursor/cursor_bounds.h"

#include <cstring>

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/tables/data_directory.h"

namespace ldb {

// The whole buffer is zeroed first, so no tail of an earlier, longer key stays behind the KeySize
// bytes copied. The caller's key must hold at least that many bytes. First and Last keep their old
// values here.
void TCursorBounds::SetRangeStartKey(const std::uint8_t* key) {
  if (c_.IsPhysicalOrder()) return;
  range_.StartKey.fill(0);
  std::memcpy(range_.StartKey.data(), key, index_.KeySize);
}

void TCursorBounds::SetRangeEndKey(const std::uint8_t* key) {
  if (c_.IsPhysicalOrder()) return;
  range_.EndKey.fill(0);
  std::memcpy(range_.EndKey.data(), key, index_.KeySize);
}

void TCursorBounds::ActivateRange() {
  if (!c_.IsPhysicalOrder()) range_.Active = true;
}

void TCursorBounds::ClearRange() {
  range_.StartKey.fill(0);
  range_.EndKey.fill(0xFF);
  range_.First = 1;
  range_.Last = c_.Navigator().OrderRecordCount();
  range_.Active = false;
}

void TCursorBounds::ComputeRangeBounds() {
  // The descents below can lead back here; the flag turns such a nested call into a no-op.
  if (range_.ComputingBounds || !c_.GetTable()) return;
  if (const bool physical = c_.IsPhysicalOrder(); physical || !range_.Active) {
    // The order's records (OrderRecordCount), worked out here: every change
    // a cursor makes asks for it.
    range_.First = 1;
    range_.Last = physical ? c_.Filters().FilteredCount() : c_.GetTable()->IndexFile().GetRecordCount();
    return;
  }
  // A start above the end holds no record. First and Last of 0 mark the empty range, and no
  // descent is made.
  if (c_.CompareKeys(range_.StartKey.data(), range_.EndKey.data(), index_.KeySize) > 0) {
    range_.First = range_.Last = 0;
    return;
  }
  range_.ComputingBounds = true;
  try {
    // Restarts on attempts 0 to 999 are swallowed; the one on attempt 1000 goes to the caller.
    for (int attempt = 0;; ++attempt) {
      try {
        range_.First = c_.Navigator().LocateBound(range_.StartKey.data(), true);
        range_.Last = c_.Navigator().LocateBound(range_.EndKey.data(), false);
        // With no entry between the keys the two bounds can cross, say First 5 and Last 4; both
        // then become 0.
        if (range_.First == 0 || range_.Last == 0 || range_.Last < range_.First) range_.First = range_.Last = 0;
        break;
      } catch (const TCursorRestartTag&) {
        // The table changed under the descents: both bounds again.
        if (attempt >= 1000) throw;
      }
    }
  } catch (...) {
    // Left set, the flag would make every later call return at once and the bounds go stale.
    range_.ComputingBounds = false;
    throw;
  }
  range_.ComputingBounds = false;
}

void TCursorBounds::SetKeyRange(const std::uint8_t* start, const std::uint8_t* end) {
  // The mark is taken while the old range still holds and used only once the filters know the new
  // one.
  const TPositionMark mark = c_.Navigator().MarkPosition();
  SetRangeStartKey(start);
  SetRangeEndKey(end);
  ActivateRange();
  c_.Filters().RefreshFilters();
  c_.Navigator().ReturnToMark(mark);
}

void TCursorBounds::LimitToFirstRows(std::int32_t rows) {
  if (rows < 0) return ClearRange();
  if (!c_.IsActive()) RaiseTableError(LDB_NOTINITIALIZED, c_.GetDatabase().GetLocation(), layout_.TableName);
  if (c_.IsPhysicalOrder() || !c_.GetTable()) return;
  TKeyBuffer start{};
  TKeyBuffer end{};
  TCursorFilters& filters = c_.Filters();
  if (rows > 0 && !filters.UseBitmap() && !filters.WalkTest() && !index_.NoSubtreeCounts) {
    // Every entry of the range shows: its bounds count them, and the
    // subtree counts find the last row kept without reading those before.
    TOperationScope scope(c_.Locks());
    if (c_.Navigator().RecordCount() <= rows) return;
    const std::int64_t first = range_.Active ? range_.First : 1;
    // With First 11 and 5 rows the last is 11 + 5 - 1 = 15. The sum is 64-bit, so a large count
    // cannot overflow it.
    const std::int64_t last = first + rows - 1;
    if (!c_.Navigator().KeyAtSequence(last, end.data())) return;
    if (range_.Active) start = range_.StartKey;
    else index_.PadKey(start.data(), 0, false, layout_);
    SetRangeStartKey(start.data());
    SetRangeEndKey(end.data());
    ActivateRange();
    // Both numbers are already known, so no descent for the bounds is needed.
    range_.First = std::int32_t(first);
    range_.Last = std::int32_t(last);
    return;
  }
  if (rows <= 0) {
    // Every key lies below the start or above the end.
    index_.PadKey(start.data(), 0, true, layout_);
    // Start is now above end, which ComputeRangeBounds turns into 0 and 0.
    index_.PadKey(end.data(), 0, false, layout_);
  } else {
    c_.SetToBegin();
    const std::int32_t seen = c_.SkipRecords(rows);
    // Fewer records than asked for, say 2 of 3, means nothing to cut: the range stays as it was,
    // though the position has moved.
    const std::uint8_t* key = seen == rows ? c_.Navigator().CurrentKey() : nullptr;
    if (key == nullptr) return;
    std::memcpy(end.data(), key, index_.KeySize);
    if (range_.Active) start = range_.StartKey;
    else index_.PadKey(start.data(), 0, false, layout_);
  }
  TOperationScope scope(c_.Locks());
  SetRangeStartKey(start.data());
  SetRangeEndKey(end.data());
  ActivateRange();
  filters.NarrowFilteredRange();
}

}  // namespace ldb
