// The calls that set a cursor's range: its start and end keys, its
// activation and clearing, the record numbers of its first and last
// records, and the cut of an order to its first rows.
//
// The cursor makes one with itself and hands it out through Bounds(); the
// range's state is the cursor's TCursorRange part, handed here to write and
// read by everyone through Range(). It reaches the cursor only through its
// public calls. It stands above the walk and the filters, whose calls it
// uses; they reach ComputeRangeBounds through TRangeBoundsUpkeep.
//
// Invariants:
//   - Physical order has no range: setting one there changes nothing.
//   - First and Last are worked out once at a time (ComputingBounds): the
//     walks that find them do not start another working out.
#pragma once

#include <cstdint>

#include "engine/cursor/cursor_parts.h"

namespace ldb {

class TDataCursor;

class TCursorBounds final : public TRangeBoundsUpkeep {
 public:
  TCursorBounds(TDataCursor& cursor, const TCursorLayout& layout, const TCursorIndex& index, TCursorRange& range)
      : c_(cursor), layout_(layout), index_(index), range_(range) {}
  TCursorBounds(const TCursorBounds&) = delete;
  TCursorBounds& operator=(const TCursorBounds&) = delete;

  // Makes start..end (keys of the current index) the range, the position
  // kept; the caller holds the operation's bracket.
  void SetKeyRange(const std::uint8_t* start, const std::uint8_t* end);
  // The range's first and last record numbers worked out again (records
  // came in behind the cursor's back).
  void ComputeRangeBounds() override;
  // No range: the whole order, its first and last records.
  void ClearRange();
  // The range's keys and its activation, each alone; nothing in physical
  // order.
  void SetRangeStartKey(const std::uint8_t* key);
  void SetRangeEndKey(const std::uint8_t* key);
  void ActivateRange();
  // Cuts the current index order, with its range and filters, to its first
  // `rows` records: the range ends at the key of the last of them (record-ID
  // tail included, so equal keys cut exactly there). Others' later changes
  // show as in any range. Nothing is cut when the order holds no more
  // records than that; physical order is never cut. The position is left
  // to the caller's next SetToBegin. A negative count lifts the cut (and any
  // range) again.
  void LimitToFirstRows(std::int32_t rows);

 private:
  TDataCursor& c_;
  const TCursorLayout& layout_;
  const TCursorIndex& index_;
  TCursorRange& range_;
};

}  // namespace ldb
