// The cursor's walk in physical and index order, its searches, the
// position's upkeep and the bookmarks (cursor_navigator.h).
//
// Physical order always steps through the filters' visible bitmap, whose set
// bits are the live (visible) records; index order steps through the entries
// of a private copy of the leaf page that holds the current key, the entry
// in it and the key's sequence number in the whole index (from the subtree
// counts).
#include "engine/cursor/cursor_navigator.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "base/byte_order.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/remote_requests.h"
#include "engine/services/engine_exception.h"
#include "engine/services/key_images.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"

namespace ldb {

TCursorNavigator::TCursorNavigator(TDataCursor& cursor, const TCursorLayout& layout, TCursorIndex& index,
                                   const TCursorRange& range, TCursorPosition& position, TCursorFilters& filters,
                                   TRangeBoundsUpkeep& bounds, TRemoteRequests* remote)
    : c_(cursor),
      layout_(layout),
      index_(index),
      range_(range),
      pos_(position),
      filters_(filters),
      bounds_(bounds),
      remote_(remote) {}

void TCursorNavigator::Raise(TErrorCode code) const {
  RaiseTableError(code, c_.GetDatabase().GetLocation(), layout_.TableName);
}

void TCursorNavigator::RequireOpen() const {
  if (!c_.IsActive()) Raise(LDB_NOTINITIALIZED);
}

// ---- counts and the current key --------------------------------------------------------------

std::int32_t TCursorNavigator::RecordCount() {
  if (remote_) return remote_->ServerRecordCount();
  if (!c_.GetTable()) return 0;
  if (filters_.UseBitmap()) return filters_.FilteredCount();
  if (PhysicalOrder()) return TableRecordCount(c_);
  if (range_.First <= 0 || range_.Last <= 0) return 0;
  return std::max(0, range_.Last - range_.First + 1);
}

std::int32_t TCursorNavigator::RecordNumber() const {
  if (remote_) return pos_.RecordNo;
  if (PhysicalOrder()) return pos_.RecordNo;
  if (pos_.RecordNo <= 0) return 0;
  return pos_.RecordNo - (range_.Active ? range_.First : 1) + 1;
}

std::int32_t TCursorNavigator::PhysicalRecordNumber() const {
  if (remote_) return pos_.PhysicalRecord;
  if (!c_.GetTable()) return 0;
  if (PhysicalOrder()) return pos_.PhysicalRecord;
  if (pos_.Bof && pos_.Eof) return 0;
  if (pos_.Page->EntryCount == 0 || pos_.Entry < 1 || pos_.Entry > pos_.Page->EntryCount) return 0;
  return pos_.Page->GetEntryLink(pos_.Entry);
}

std::int32_t TCursorNavigator::OrderRecordCount() const {
  if (!c_.GetTable()) return 0;
  if (PhysicalOrder()) return filters_.FilteredCount();
  return c_.GetTable()->IndexFile().GetRecordCount();
}

const std::uint8_t* TCursorNavigator::CurrentKey() const {
  if (pos_.Page->EntryCount == 0 || pos_.Entry < 1 || pos_.Entry > pos_.Page->EntryCount) return nullptr;
  return pos_.Page->GetEntryKey(pos_.Entry);
}

bool TCursorNavigator::KeyAtSequence(std::int64_t target, std::uint8_t* key) {
  for (int attempt = 0;; ++attempt) {
    try {
      TPageRef page(c_.IndexWalk().Index());
      const int entry = c_.IndexWalk().DescendToSequence(target, page);
      if (entry == 0) return false;
      std::memcpy(key, page->GetEntryKey(entry), index_.KeySize);
      return true;
    } catch (const TCursorRestartTag&) {
      // The table changed under the descent: once more from the root.
      if (attempt >= 1000) throw;
    }
  }
}

// ---- index pages and steps -------------------------------------------------------------------

bool TCursorNavigator::Visible(const TPage& leaf, int entry) const {
  return filters_.VisibleBitmap().IsSet(leaf.GetEntryLink(entry));
}

bool TCursorNavigator::AboveEnd(const TPage& leaf, int entry) {
  return c_.CompareKeys(leaf.GetEntryKey(entry), range_.EndKey.data(), index_.KeySize) > 0;
}

bool TCursorNavigator::BelowStart(const TPage& leaf, int entry) {
  return c_.CompareKeys(leaf.GetEntryKey(entry), range_.StartKey.data(), index_.KeySize) < 0;
}

bool TCursorNavigator::StepPlainNext(TPage& leaf, int& entry, std::int64_t& recordNo) {
  if (entry < leaf.EntryCount) {
    ++entry;
  } else if (!c_.IndexWalk().NextLeafPage(leaf, entry)) {
    return false;
  }
  ++recordNo;
  return true;
}

bool TCursorNavigator::StepPlainPrior(TPage& leaf, int& entry, std::int64_t& recordNo) {
  if (entry > 1) {
    --entry;
  } else if (!c_.IndexWalk().PriorLeafPage(leaf, entry)) {
    return false;
  }
  --recordNo;
  return true;
}

bool TCursorNavigator::StepForward(TPage& leaf, int& entry, std::int64_t& recordNo, bool& moved) {
  moved = false;
  // Each step passes one key; more steps than keys means a loop in the links.
  // The count is asked only once a step passes a hidden key (a plain walk's
  // steps never do).
  std::int64_t limit = -1;
  for (std::int64_t i = 0;; ++i) {
    if (!StepPlainNext(leaf, entry, recordNo)) return false;
    moved = true;
    if (range_.Active && AboveEnd(leaf, entry)) return false;
    if (!filters_.UseBitmap() || Visible(leaf, entry)) return true;
    if (limit < 0) limit = std::int64_t(TableRecordCount(c_)) + 2;
    if (i >= limit) Raise(LDB_INDEXCORRUPT);
  }
}

bool TCursorNavigator::StepBackward(TPage& leaf, int& entry, std::int64_t& recordNo, bool& moved) {
  moved = false;
  std::int64_t limit = -1;
  for (std::int64_t i = 0;; ++i) {
    if (!StepPlainPrior(leaf, entry, recordNo)) return false;
    moved = true;
    if (range_.Active && BelowStart(leaf, entry)) return false;
    if (!filters_.UseBitmap() || Visible(leaf, entry)) return true;
    if (limit < 0) limit = std::int64_t(TableRecordCount(c_)) + 2;
    if (i >= limit) Raise(LDB_INDEXCORRUPT);
  }
}

void TCursorNavigator::StorePosition(const TPage& leaf, int entry, std::int64_t recordNo) {
  pos_.CrackBefore = pos_.LeafStale = false;
  if (&leaf != pos_.Page.get()) pos_.Page->Assign(leaf);
  pos_.Entry = entry;
  pos_.RecordNo = std::int32_t(std::clamp<std::int64_t>(recordNo, 0, INT32_MAX));
  pos_.Bof = pos_.Eof = false;
}

// ---- first, last, move -----------------------------------------------------------------------

void TCursorNavigator::PositionFirst() {
  pos_.CrackBefore = false;
  if (PhysicalOrder()) {
    if (RecordCount() == 0) {
      pos_.Clear();
      return;
    }
    pos_.Bof = pos_.Eof = false;
    if (filters_.SparseEdge(pos_, false)) return;
    pos_.RecordNo = 0;
    pos_.PhysicalRecord = 0;
    if (!StepVisible(pos_.PhysicalRecord, pos_.RecordNo, true)) pos_.Clear();
    return;
  }
  if (!IndexPositionEdgeRestarting(false))
    pos_.Clear();
  else
    pos_.WalkedVisible = filters_.UseBitmap() && index_.Slot <= kMaxSecondaryIndexes ? 1 : -1;
}

// A change of the table seen during the descent starts it again.
bool TCursorNavigator::IndexPositionEdgeRestarting(bool last) {
  for (int attempt = 0;; ++attempt) {
    try {
      return IndexPositionEdge(last);
    } catch (const TCursorRestartTag&) {
      if (attempt > 1000) throw;
    }
  }
}

void TCursorNavigator::PositionLast() {
  pos_.CrackBefore = false;
  if (PhysicalOrder()) {
    if (RecordCount() == 0) {
      pos_.Clear();
      return;
    }
    pos_.Bof = pos_.Eof = false;
    if (filters_.SparseEdge(pos_, true)) return;
    pos_.RecordNo = RecordCount() + 1;
    pos_.PhysicalRecord = (filters_.FiltersPending() ? filters_.FilteredCount() : filters_.VisibleBitmap().Size()) + 1;
    if (!StepVisible(pos_.PhysicalRecord, pos_.RecordNo, false)) pos_.Clear();
    return;
  }
  pos_.WalkedVisible = -1;
  if (!IndexPositionEdgeRestarting(true)) pos_.Clear();
}

// The first (last) visible entry of the index or of its range: descend to
// the range's start (end) key or the index's edge, step inward when the
// entry found lies outside the range, then skip entries the bitmap hides.
bool TCursorNavigator::IndexPositionEdge(bool last) {
  if (RecordCount() == 0 || (range_.Active && (range_.First <= 0 || range_.Last <= 0))) return false;
  TPage leaf;
  int entry = 0;
  std::int64_t recordNo = 0;
  bool moved = false;
  if (range_.Active) {
    c_.IndexWalk().DescendTo(last ? range_.EndKey.data() : range_.StartKey.data(), !last, leaf, entry, recordNo);
    if (entry == 0) return false;
    if (last ? AboveEnd(leaf, entry) : BelowStart(leaf, entry)) {
      const bool stepped = last ? StepPlainPrior(leaf, entry, recordNo) : StepPlainNext(leaf, entry, recordNo);
      if (!stepped) return false;
    }
    if (BelowStart(leaf, entry) || AboveEnd(leaf, entry)) return false;
  } else {
    c_.IndexWalk().DescendToEdge(last, leaf, entry, recordNo);
    if (entry == 0) return false;
  }
  if (filters_.UseBitmap() && !Visible(leaf, entry)) {
    const bool found = last ? StepBackward(leaf, entry, recordNo, moved) : StepForward(leaf, entry, recordNo, moved);
    if (!found) return false;
  }
  StorePosition(leaf, entry, recordNo);
  return true;
}

bool TCursorNavigator::StepVisible(std::int32_t& p, std::int32_t& counter, bool forward) const {
  if (!filters_.FiltersPending())
    return forward ? filters_.VisibleBitmap().StepForward(p, 1, counter)
                   : filters_.VisibleBitmap().StepBackward(p, 1, counter);
  // Records 1..FilteredCount are all visible.
  const std::int32_t next = forward ? std::max(p, 0) + 1 : std::min(p, filters_.FilteredCount() + 1) - 1;
  if (next < 1 || next > filters_.FilteredCount()) return false;
  p = next;
  counter += forward ? 1 : -1;
  return true;
}

bool TCursorNavigator::StepPhysicalForward() {
  // A crack, the end or a sparse list take MoveBy's way.
  if (pos_.CrackBefore || pos_.Eof || !c_.GetTable() || (filters_.VisibleListKnown() && filters_.UseBitmap()) ||
      !PhysicalOrder())
    return false;
  std::int32_t p = pos_.PhysicalRecord, r = pos_.RecordNo;
  const TRecordsBitmap* visible = filters_.FiltersPending() ? nullptr : &filters_.VisibleBitmap();
  const std::int64_t bit = std::int64_t(p);  // record p + 1
  if (visible && p >= 0 && p < visible->Size() && (visible->Bits()[std::size_t(bit >> 5)] >> (bit & 31) & 1) != 0) {
    // The next record is visible: the usual step of a walk, without a search.
    ++p;
    ++r;
  } else if (!StepVisible(p, r, true)) {
    return false;
  }
  pos_.PhysicalRecord = p;
  pos_.RecordNo = r;
  pos_.Bof = false;
  return true;
}

void TCursorNavigator::LoadSteppedRecord() {
  const std::int32_t n = pos_.PhysicalRecord;
  const std::uint16_t size = layout_.RecordSize;
  std::vector<std::uint8_t>& current = c_.Records().RecordBuffer();
  if (current.size() != size) current.resize(size);
  std::uint8_t* image = current.data();
  std::size_t loaded = 0;
  if (!c_.GetTable()->DataFile().CopyWalkedRecord(n, image, size, loaded) &&
      !c_.Records().CopyRecordSteadily(n, true, true, image, loaded))
    Raise(LDB_READERR);
  if (loaded < size) std::fill(image + loaded, image + size, 0);
  // Computed fields are always those of the record as loaded.
  if (layout_.HasComputedFields) c_.Fields().Compute(image);
  if (!filters_.ServedRowPasses(image, n)) Raise(LDB_INDEXCORRUPT);
}

void TCursorNavigator::MoveBy(std::int32_t n) {
  if (n == 0) return;
  if (pos_.CrackBefore) {
    pos_.CrackBefore = false;
    if (n > 0 && !pos_.Bof && !pos_.Eof && --n == 0) return;
  }
  if (RecordCount() == 0) {
    pos_.Clear();
    return;
  }
  if (PhysicalOrder()) {
    if (filters_.SparseMove(pos_, n)) return;
    const bool forward = n > 0;
    const std::int64_t steps = forward ? std::int64_t(n) : -std::int64_t(n);
    for (std::int64_t i = 0; i < steps; ++i) {
      std::int32_t p = pos_.PhysicalRecord, r = pos_.RecordNo;
      if (!StepVisible(p, r, forward)) {
        pos_.Eof = forward;
        pos_.Bof = !forward;
        return;
      }
      pos_.PhysicalRecord = p;
      pos_.RecordNo = r;
      pos_.Bof = pos_.Eof = false;
    }
    return;
  }
  if (n < 0) pos_.WalkedVisible = -1;
  if (pos_.LeafStale && !(pos_.Bof && pos_.Eof)) {
    pos_.LeafStale = false;
    pos_.WalkedVisible = -1;
    // A record the cursor stood on that its own change took away leaves it
    // on the following one, which a move forward takes first; with none
    // following, a move back takes the last one first.
    const TPositionMark mark = MarkPosition();
    if (!RepositionOnCurrent(mark)) {
      if (n > 0 && !pos_.Bof && !pos_.Eof && CurrentKey() &&
          c_.CompareKeys(CurrentKey(), mark.Key.data(), index_.KeySize) > 0 && --n == 0)
        return;
      if (n < 0 && pos_.Eof) {
        PositionLast();
        if (++n == 0 || pos_.Bof) return;
      }
    }
  }
  for (int attempt = 0;; ++attempt) {
    try {
      IndexMoveBy(n);
      return;
    } catch (const TCursorRestartTag&) {
      if (attempt > 1000) throw;
      pos_.WalkedVisible = -1;
      // The leaf copy may be stale: find the current key again first.
      const TPositionMark mark = MarkPosition();
      RepositionOnCurrent(mark);
    }
  }
}

void TCursorNavigator::IndexMoveBy(std::int32_t n) {
  TPage& leaf = *pos_.Page;
  if (leaf.EntryCount == 0) {
    pos_.Clear();
    return;
  }
  int entry = std::clamp<int>(pos_.Entry, 1, leaf.EntryCount);
  std::int64_t recordNo = pos_.RecordNo;
  const bool forward = n > 0;
  const std::int64_t steps = n > 0 ? std::int64_t(n) : -std::int64_t(n);
  for (std::int64_t i = 0; i < steps; ++i) {
    bool moved = false;
    if (forward ? StepForward(leaf, entry, recordNo, moved) : StepBackward(leaf, entry, recordNo, moved)) {
      StorePosition(leaf, entry, recordNo);
      if (pos_.WalkedVisible >= 0) ++pos_.WalkedVisible;
      continue;
    }
    if (forward && pos_.WalkedVisible >= 0) {
      // The whole walk met fewer (or more) visible entries than the bitmap
      // holds records: an entry names another record than its own, and its
      // own would be left out unseen. A change by another process since the
      // walk began is no judge of that.
      const bool missed = pos_.WalkedVisible != filters_.FilteredCount();
      pos_.WalkedVisible = -1;
      if (missed && !c_.Locks().ChangedByOthers() && !Files().SyncWithTable()) Raise(LDB_INDEXCORRUPT);
    }
    const bool inRange = !range_.Active || (forward ? !AboveEnd(leaf, entry) : !BelowStart(leaf, entry));
    const bool acceptable = !moved && inRange && (!filters_.UseBitmap() || Visible(leaf, entry));
    if (!acceptable) {
      bool back = false;
      if (!(forward ? StepBackward(leaf, entry, recordNo, back) : StepForward(leaf, entry, recordNo, back))) {
        pos_.Clear();
        return;
      }
    }
    StorePosition(leaf, entry, recordNo);
    pos_.Eof = forward;
    pos_.Bof = !forward;
    return;
  }
}

bool TCursorNavigator::StepToNextRow(bool load) {
  for (;;) {
    bool stepped = false;
    if (pos_.Bof)
      PositionFirst();
    else if (!(stepped = StepPhysicalForward()))
      MoveBy(1);
    if (pos_.Eof) return false;
    if (!filters_.WalkTest()) {
      if (!load) return true;
      if (stepped)
        LoadSteppedRecord();
      else
        LoadCurrentRecord(1);
      return true;
    }
    if (LoadCurrentRecordIfPasses()) return true;
  }
}

// ---- by number -------------------------------------------------------------------------------

void TCursorNavigator::IndexPositionByNumber(std::int32_t n) {
  pos_.WalkedVisible = -1;
  if (RecordCount() == 0 || !IndexPositionEdge(false)) {
    pos_.Clear();
    return;
  }
  if (n < RecordNumber()) {
    pos_.Bof = true;
    return;
  }
  if (!IndexPositionEdge(true)) {
    pos_.Clear();
    return;
  }
  if (RecordNumber() < n) {
    pos_.Eof = true;
    return;
  }
  // Absolute sequence number of the wanted key, found through the counts.
  std::int64_t target = std::int64_t(range_.Active ? range_.First : 1) + n - 1;
  TPageRef page(c_.IndexWalk().Index());
  const int entry = c_.IndexWalk().DescendToSequence(target, page);
  if (entry == 0) {
    pos_.Clear();
    return;
  }
  TPage leaf;
  leaf.Assign(*page);
  int e = entry;
  std::int64_t recordNo = target;
  bool moved = false;
  if (filters_.UseBitmap() && !Visible(leaf, e) && !StepForward(leaf, e, recordNo, moved)) {
    if (!StepBackward(leaf, e, recordNo, moved)) {
      pos_.Clear();
      return;
    }
    StorePosition(leaf, e, recordNo);
    pos_.Eof = true;
    return;
  }
  StorePosition(leaf, e, recordNo);
}

void TCursorNavigator::PositionByNumber(std::int32_t n) {
  pos_.CrackBefore = false;
  if (PhysicalOrder()) {
    if (RecordCount() == 0) {
      pos_.Clear();
      return;
    }
    if (n < 1) {
      PositionFirst();
      pos_.Bof = true;
      return;
    }
    pos_.Bof = pos_.Eof = false;
    filters_.BuildPendingFilters();
    std::int32_t p = 0, counter = 0;
    if (filters_.VisibleBitmap().StepForward(p, n, counter)) {
      pos_.PhysicalRecord = p;
      pos_.RecordNo = n;
    } else {
      PositionLast();
      pos_.Eof = true;
    }
    return;
  }
  WithRestarts([&] {
    IndexPositionByNumber(n);
    return 0;
  });
}

void TCursorNavigator::PositionByPhysicalNumber(std::int32_t n) {
  pos_.CrackBefore = false;
  if (!PhysicalOrder() || n == 0) return;
  if (RecordCount() == 0) {
    pos_.Clear();
    return;
  }
  pos_.Bof = pos_.Eof = false;
  n = std::clamp(n, 1, std::max(1, PhysicalRecordCount(c_)));
  if (filters_.FiltersPending()) {
    // Records 1..FilteredCount are all visible; none follows the last.
    if (n > filters_.FilteredCount()) return PositionLast();
    pos_.PhysicalRecord = pos_.RecordNo = n;
    return;
  }
  if (filters_.VisibleBitmap().IsSet(n)) {
    pos_.PhysicalRecord = n;
    pos_.RecordNo = filters_.VisibleBitmap().CountSetBefore(n) + 1;
    return;
  }
  // The nearest visible record: the next one, else the one before.
  std::int32_t p = n, counter = filters_.VisibleBitmap().CountSetBefore(n);
  if (filters_.VisibleBitmap().StepForward(p, 1, counter)) {
    pos_.PhysicalRecord = p;
    pos_.RecordNo = counter;
    return;
  }
  PositionLast();
}

// ---- search ----------------------------------------------------------------------------------

bool TCursorNavigator::KeySearchOnce(const std::uint8_t* key, bool nearest) {
  if (OrderRecordCount() == 0 || RecordCount() == 0) {
    pos_.Clear();
    return false;
  }
  if (range_.Active) {
    if (c_.CompareKeys(key, range_.StartKey.data(), index_.KeySize) < 0) {
      PositionFirst();
      return false;
    }
    if (c_.CompareKeys(key, range_.EndKey.data(), index_.KeySize) > 0) {
      PositionLast();
      return false;
    }
  }
  // The leaf is searched where the page cache keeps it; a hit copies it
  // once, into the position, and a miss of an exact search not at all.
  TPageRef found(c_.IndexWalk().Index());
  int entry = 0;
  std::int64_t recordNo = 0;
  const bool equal = c_.IndexWalk().DescendTo(key, nearest, found, entry, recordNo);
  if (entry == 0) {
    pos_.Clear();
    return false;
  }
  if (equal && (!filters_.UseBitmap() || Visible(*found, entry))) {
    StorePosition(*found, entry, recordNo);
    return true;
  }
  if (!nearest) return false;
  // Steps may move on to other leaves: they work on a copy.
  TPage leaf;
  leaf.Assign(*found);
  found.Release();
  const bool acceptableHere = c_.CompareKeys(leaf.GetEntryKey(entry), key, index_.KeySize) >= 0 &&
                              (!range_.Active || !AboveEnd(leaf, entry)) &&
                              (!filters_.UseBitmap() || Visible(leaf, entry));
  if (acceptableHere) {
    StorePosition(leaf, entry, recordNo);
    return false;
  }
  bool moved = false;
  if (StepForward(leaf, entry, recordNo, moved)) {
    StorePosition(leaf, entry, recordNo);
    return false;
  }
  const bool acceptable = (!range_.Active || !AboveEnd(leaf, entry)) && (!filters_.UseBitmap() || Visible(leaf, entry));
  if (!acceptable && !StepBackward(leaf, entry, recordNo, moved)) {
    pos_.Clear();
    return false;
  }
  StorePosition(leaf, entry, recordNo);
  pos_.Eof = true;
  return false;
}

void TCursorNavigator::ReturnToCrack(bool wasBof, bool wasEof) {
  if (pos_.Bof && pos_.Eof) return;
  if (wasBof) {
    MoveBy(-1);
    if (!pos_.Bof) MoveBy(1);
  } else if (wasEof) {
    MoveBy(1);
    if (!pos_.Eof) MoveBy(-1);
  }
}

bool TCursorNavigator::KeySearch(const std::uint8_t* key, bool nearest, bool keepCrack) {
  const bool wasBof = pos_.Bof;
  const bool wasEof = pos_.Eof;
  pos_.WalkedVisible = -1;
  const bool found = WithRestarts([&] { return KeySearchOnce(key, nearest); });
  if (keepCrack) ReturnToCrack(wasBof, wasEof);
  return found;
}

void TCursorNavigator::MakeSearchKey(const std::uint8_t* source, bool sourceIsKey, int fields, int partialLength,
                                     bool high, std::uint8_t* key, int& compareLength) const {
  std::memset(key, 0, kKeyBufferSize);
  if (sourceIsKey)
    std::memcpy(key, source, index_.KeySize);
  else if (!BuildIndexKey(c_, source, key))
    Raise(LDB_INVALIDKEY);
  compareLength = index_.KeySize;
  const bool partial =
      (fields > 0 && fields < index_.FieldCount) || !index_.Unique || (fields <= 0 && partialLength > 0);
  if (!partial) return;
  compareLength = index_.CompareLength(fields, partialLength);
  index_.PadKey(key, compareLength, high, layout_);
}

std::int32_t TCursorNavigator::LocateBound(const std::uint8_t* key, bool first) {
  TPage leaf;
  int entry = 0;
  std::int64_t recordNo = 0;
  c_.IndexWalk().DescendTo(key, first, leaf, entry, recordNo);
  if (entry == 0) return 0;
  if (first) {
    if (BelowStart(leaf, entry) && !StepPlainNext(leaf, entry, recordNo)) return 0;
    if (BelowStart(leaf, entry)) return 0;
  } else {
    if (AboveEnd(leaf, entry) && !StepPlainPrior(leaf, entry, recordNo)) return 0;
    if (AboveEnd(leaf, entry)) return 0;
  }
  return std::int32_t(std::clamp<std::int64_t>(recordNo, 0, INT32_MAX));
}

bool TCursorNavigator::RepositionOnCurrent(const TPositionMark& mark) {
  pos_.Bof = mark.Bof;
  pos_.Eof = mark.Eof;
  return KeySearch(mark.Key.data(), true, true);
}

// ---- records read through the position -------------------------------------------------------

void TCursorNavigator::LoadCurrentRecord(int direction) {
  // Only a cursor on a table of its own reads records (the local road).
  const std::int32_t n = c_.GetTable() ? PhysicalRecordNumber() : 0;
  const std::uint16_t size = layout_.RecordSize;
  std::vector<std::uint8_t>& current = c_.Records().RecordBuffer();
  if (current.size() != size) current.resize(size);
  std::uint8_t* image = current.data();
  std::size_t loaded = 0;
  // An empty image would pass for the record: a read that cannot be made
  // says so.
  if (n > 0 && !c_.Records().CopyRecordSteadily(n, true, direction != 2, image, loaded)) Raise(LDB_READERR);
  if (loaded < size) std::fill(image + loaded, image + size, 0);
  // A record the index names wrongly is never served (the recheck loads the
  // record found again, computed fields included).
  if (n > 0 && !HoldsIndexedRecord(image, loaded)) return RecheckIndexedRecord();
  // Computed fields are always those of the record as loaded.
  if (layout_.HasComputedFields) c_.Fields().Compute(image);
  if (n > 0 && !filters_.ServedRowPasses(image, n)) Raise(LDB_INDEXCORRUPT);
}

bool TCursorNavigator::LoadCurrentRecordIfPasses() {
  std::vector<std::uint8_t>& current = c_.Records().RecordBuffer();
  const std::int32_t n = c_.GetTable() ? PhysicalRecordNumber() : 0;
  if (n <= 0 || c_.GetTable()->DataFile().GetRecordSize() < layout_.RecordSize) {
    LoadCurrentRecord(1);
    return filters_.WalkTest()(nullptr, c_, current.data(), n);
  }
  if (current.size() != layout_.RecordSize) current.resize(layout_.RecordSize);
  bool passes = false;
  std::size_t loaded = 0;
  bool stray = false;
  if (!PhysicalOrder()) {
    // A record its entry names wrongly neither passes nor fails quietly: the
    // full load rechecks it (and raises when the index is damaged).
    const auto test = [this, &stray](void* data, TDataCursor& c, const std::uint8_t* image, std::int32_t m) {
      if (!HoldsIndexedRecord(image, std::size_t(c_.GetTable()->DataFile().GetRecordSize()))) {
        stray = true;
        return false;
      }
      return filters_.WalkTest()(data, c, image, m);
    };
    if (!c_.Records().CopyPassingRecordSteadily(n, test, current.data(), loaded, passes)) Raise(LDB_READERR);
    if (stray) {
      LoadCurrentRecord(1);
      return filters_.WalkTest()(nullptr, c_, current.data(), PhysicalRecordNumber());
    }
  } else if (!c_.Records().CopyPassingRecordSteadily(n, filters_.WalkTest(), current.data(), loaded, passes)) {
    Raise(LDB_READERR);
  }
  if (!passes) return false;
  if (loaded < current.size()) std::fill(current.begin() + std::ptrdiff_t(loaded), current.end(), 0);
  // Computed fields are always those of the record as loaded.
  if (layout_.HasComputedFields) c_.Fields().Compute(current.data());
  if (!filters_.ServedRowPasses(current.data(), n)) Raise(LDB_INDEXCORRUPT);
  return true;
}

bool TCursorNavigator::HoldsIndexedRecordByKey(const std::uint8_t* image, std::size_t size) {
  if (PhysicalOrder() || pos_.LeafStale || size < std::size_t(kRecordPrefixSize)) return true;
  const std::uint8_t* key = CurrentKey();
  if (!key) return true;
  // The first row of an index whose keys end in the record ID finds where
  // (the inline test takes the next ones).
  RecordIdTailAt();
  return RecordFitsKey(image, key);
}

int TCursorNavigator::RecordIdTailAt() {
  if (index_.RecordIdTail != -2) return index_.RecordIdTail;
  index_.RecordIdTail = -1;
  // Not the primary slot (physical order when the primary index is the
  // table's own), nor the indexes whose keys are not built by BuildKey.
  if (index_.Unique || index_.Slot == kPrimarySlot || index_.Slot == kDeletedIndexSlot || index_.Slot == kTextIndexSlot)
    return -1;
  // The tail lies where BuildKey puts it.
  int at = 0;
  for (int i = 0; i < index_.FieldCount; ++i) {
    const TFieldDescriptor& f = index_.Fields[std::size_t(i)];
    const int size = FieldKeySize(f.Type(), f.StoredSize());
    if (at + 1 + size > kMaxKeyFieldBytes) return -1;
    at += size + 1;
  }
  if (at + kRecordIdKeySize > index_.KeySize) return -1;
  index_.RecordIdTail = std::int16_t(at);
  return at;
}

bool TCursorNavigator::RecordFitsKey(const std::uint8_t* image, const std::uint8_t* key) {
  // The record-ID index names deleted records too, by design.
  if (index_.Slot == kDeletedIndexSlot) return true;
  if (image[0] != 0) return false;  // deleted
  if (index_.Slot == kTextIndexSlot) {
    std::uint8_t id[kRecordIdKeySize];
    EncodeIntegerKey(GetRecordIDOf(image), id);
    return std::memcmp(id, key + kTextKeyRecordIdOffset, kRecordIdKeySize) == 0;
  }
  if (!index_.Unique) {
    // The key ends in the record's ID, which no other record has: a record
    // that gives it is the entry's own (building the whole key would cost
    // a walk a third more). A key too long to hold the tail is not judged.
    const int tail = RecordIdTailAt();
    if (tail < 0) return true;
    std::uint8_t id[kRecordIdKeySize];
    EncodeIntegerKey(GetRecordIDOf(image), id);
    return std::memcmp(id, key + tail, kRecordIdKeySize) == 0;
  }
  TKeyBuffer built;
  // A key the record cannot give was never written from it by this engine;
  // what the entry holds is then not judged.
  if (!BuildIndexKey(c_, image, built.data())) return true;
  if (c_.CompareKeys(built.data(), key, index_.KeySize) == 0) return true;
  // A NULL keyed before NULLs were keyed as the zero value's image.
  TKeyBuffer older;
  return index_.OlderNullKey(layout_, built.data(), older.data(), index_.KeySize) &&
         c_.CompareKeys(older.data(), key, index_.KeySize) == 0;
}

void TCursorNavigator::RecheckIndexedRecord() {
  if (recheckingIndexedRecord_) Raise(LDB_INDEXCORRUPT);
  recheckingIndexedRecord_ = true;
  try {
    // Under the read lock no other process writes: headers that changed
    // since the position was taken send the cursor back to its key, whose
    // record is loaded (and checked) again.
    // Unchanged headers: the leaf copy may still be older than the tree (a
    // change seen earlier in the operation), so the key is found again from
    // the root; a record that still is not the entry's raises.
    if (!(c_.Locks().SyncUnderLock() || c_.Locks().ResyncIfChanged())) ReturnToMark(MarkPosition());
    recheckingIndexedRecord_ = false;
  } catch (...) {
    recheckingIndexedRecord_ = false;
    throw;
  }
}

// ---- position upkeep -------------------------------------------------------------------------

TPositionMark TCursorNavigator::MarkPosition() const {
  TPositionMark mark;
  mark.IndexSlot = index_.Slot;
  mark.Bof = pos_.Bof;
  mark.Eof = pos_.Eof;
  mark.RecordNo = pos_.RecordNo;
  if (!c_.GetTable()) return mark;
  mark.PhysicalRecord = (pos_.Bof && pos_.Eof) ? 0 : PhysicalRecordNumber();
  if (const std::uint8_t* key = CurrentKey(); key && !PhysicalOrder())
    std::memcpy(mark.Key.data(), key, index_.KeySize);
  return mark;
}

void TCursorNavigator::ReturnToMark(const TPositionMark& mark) {
  bool gone = false;
  if (mark.Bof && mark.Eof) {
    PositionFirst();
    if (!(pos_.Bof && pos_.Eof)) MoveBy(-1);
  } else if (PhysicalOrder()) {
    PositionByPhysicalNumber(mark.PhysicalRecord > 0 ? mark.PhysicalRecord : 1);
    gone = mark.PhysicalRecord > 0 && pos_.PhysicalRecord != mark.PhysicalRecord;
    if (!(pos_.Bof && pos_.Eof) && !gone) {
      if (mark.Bof) {
        MoveBy(-1);
        if (!pos_.Bof) MoveBy(1);
      } else if (mark.Eof) {
        MoveBy(1);
        if (!pos_.Eof) MoveBy(-1);
      }
    }
  } else {
    gone = !RepositionOnCurrent(mark);
  }
  LoadCurrentRecord(1);
  // The record the cursor stood on is gone and the position names the one
  // after it: a walk forward must still meet that one.
  if (gone && !mark.Bof && !mark.Eof && !pos_.Bof && !pos_.Eof) {
    const bool after = PhysicalOrder()
                           ? pos_.PhysicalRecord > mark.PhysicalRecord
                           : CurrentKey() && c_.CompareKeys(CurrentKey(), mark.Key.data(), index_.KeySize) > 0;
    pos_.CrackBefore = after;
  }
}

void TCursorNavigator::ResyncPosition() {
  std::vector<std::uint8_t>& current = c_.Records().RecordBuffer();
  if (filters_.ResyncSparse(pos_)) {
    LoadCurrentRecord(1);
    return;
  }
  const bool wasBof = pos_.Bof;
  const bool wasEof = pos_.Eof;
  const bool hadRecord = !(wasBof && wasEof) && PhysicalRecordNumber() > 0;
  TKeyBuffer key{};
  if (hadRecord && PhysicalOrder()) {
    PositionByPhysicalNumber(pos_.PhysicalRecord);
  } else if (hadRecord && current.size() >= layout_.RecordSize && BuildIndexKey(c_, current.data(), key.data())) {
    KeySearch(key.data(), true, false);
  } else {
    PositionFirst();
    MoveBy(-1);
  }
  if (hadRecord) ReturnToCrack(wasBof, wasEof);
  LoadCurrentRecord(1);
}

void TCursorNavigator::FollowOwnChange(TOwnChange change, std::span<const std::int32_t> records, bool reposition,
                                       bool moved) {
  if (change == TOwnChange::Appended && !records.empty()) pos_.PhysicalRecord = records.back();
  bounds_.ComputeRangeBounds();
  if (change == TOwnChange::Deleted)
    filters_.FilterRecordsDeleted(records);
  else
    for (std::int32_t n : records) filters_.FilterRecordChanged(n, c_.Records().RecordBuffer().data());
  if (reposition)
    ResyncPosition();
  else if (moved)
    pos_.LeafStale = !PhysicalOrder();
}

void TCursorNavigator::ResyncAfterLock(bool changed, const TPositionMark& mark) {
  if (!changed && !c_.Locks().ChangedByOthers()) return;
  c_.Locks().SaveChangeCounters();
  filters_.RefreshFilters();
  ReturnToMark(mark);
}

// ---- bookmarks and the current record as a clone ---------------------------------------------

std::uint16_t TCursorNavigator::KeyLength() const {
  if (PhysicalOrder()) return 4;
  return remote_ ? remote_->RemoteSearchKeyLength() : index_.KeySize;
}

std::vector<std::uint8_t> TCursorNavigator::GetBookmark() const {
  std::vector<std::uint8_t> bookmark;
  CopyBookmark(bookmark);
  return bookmark;
}

void TCursorNavigator::CopyBookmark(std::vector<std::uint8_t>& bookmark) const {
  const std::size_t length = KeyLength();
  bookmark.assign(length, 0);
  std::uint8_t* out = bookmark.data();
  if (PhysicalOrder()) {
    StoreLE32(out, std::uint32_t(pos_.PhysicalRecord));
  } else if (remote_) {
    remote_->CopyServerKey(out, length);
  } else if (const std::uint8_t* key = CurrentKey(); key && !(pos_.Bof && pos_.Eof)) {
    std::memcpy(out, key, std::min<std::size_t>(length, index_.KeySize));
  }
}

bool TCursorNavigator::SetToBookmark(const std::uint8_t* bookmark, bool keepCrack, bool skipBegin) {
  RequireOpen();
  if (remote_) return remote_->RemoteSetToBookmark(bookmark, keepCrack, skipBegin);
  {
    std::optional<TOperationScope> scope;
    if (!skipBegin) scope.emplace(c_.Locks());
    if (PhysicalOrder()) {
      PositionByPhysicalNumber(std::int32_t(LoadLE32(bookmark)));
    } else {
      TKeyBuffer key{};
      std::memcpy(key.data(), bookmark, index_.KeySize);
      KeySearch(key.data(), true, keepCrack);
    }
    LoadCurrentRecord(1);
  }
  if (keepCrack) return true;
  const std::vector<std::uint8_t> now = GetBookmark();
  return !(pos_.Bof && pos_.Eof) && CompareBookmarks(now.data(), bookmark) == 0;
}

int TCursorNavigator::CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) {
  if (PhysicalOrder()) {
    const std::int32_t x = std::int32_t(LoadLE32(a)), y = std::int32_t(LoadLE32(b));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return c_.CompareKeys(a, b, index_.KeySize);
}

TErrorCode TCursorNavigator::CloneCurrentRecord(std::uint8_t* buffer) {
  RequireOpen();
  if (remote_) return remote_->RemoteCloneCurrentRecord(buffer);
  if (pos_.Bof && pos_.Eof) return LDB_NOCURRREC;
  TOperationScope scope(c_.Locks());
  LoadCurrentRecord(1);
  std::vector<std::uint8_t> source = c_.Records().RecordBuffer();
  std::memset(buffer, 0, layout_.RecordSize);
  for (int field = 1; field <= int(layout_.Fields.size()); ++field) {
    const TFieldDescriptor& d = layout_.Fields[std::size_t(field - 1)];
    if (d.IsAutoInc()) continue;
    bool isNull = true;
    std::uint8_t value[256] = {};
    c_.Fields().ReadFieldValue(d, source.data(), isNull, value);
    if (isNull) continue;
    if (d.Type() != kFieldBlob) {
      c_.Fields().WriteFieldValue(d, buffer, false, false, value);
      continue;
    }
    std::int64_t size = 0;
    if (const TErrorCode code = c_.Blobs().OpenBlob(field, source.data(), size, false, false))
      CheckCursorResult(c_, code, d.Name());
    try {
      std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
      std::int64_t count = 0, ignored = 0;
      CheckCursorResult(c_, c_.Blobs().GetBlob(field, source.data(), false, count, 0, data.data(), size), d.Name());
      CheckCursorResult(c_, c_.Blobs().OpenBlob(field, buffer, ignored, false, false), d.Name());
      CheckCursorResult(c_, c_.Blobs().PutBlob(field, buffer, false, 0, data.data(), size), d.Name());
    } catch (...) {
      c_.Blobs().FreeBlob(field, source.data(), false, false);
      throw;
    }
    c_.Blobs().FreeBlob(field, source.data(), false, false);
  }
  if (c_.GetOptions().KeepRecordIDs) SetRecordIDOf(GetRecordIDOf(source.data()), buffer);
  return LDB_NONE;
}

}  // namespace ldb
