// The walk of a cursor: where it stands and how it moves, in physical order
// (through the filters' bitmap of visible records) and in an index order
// (through a private copy of the current leaf page), with the position's
// upkeep after changes and the bookmarks.
//
// Made with the cursor (TDataCursor::Navigator()), it holds the cursor and
// is handed the parts it works on: the layout to read, the current index
// (whose record-ID tail it works out), the range to read and the position
// it moves. The cursor's public navigation (SetToBegin, GetNextRecord,
// FindKey, ...) hands its moves over to it, and callers ask it the counts
// and MoveBy themselves; the record changes and
// the filters call its position upkeep (MarkPosition, ReturnToMark,
// ResyncPosition, FollowOwnChange, ResyncAfterLock).
//
// Invariants:
//   - Bof and Eof both set: no current record. One of them: the position
//     still names the first (Bof) or last (Eof) visible record.
//   - A page fetch that reports a change of the table throws
//     TCursorRestartTag; the moves repeat from their start, a bounded number
//     of times.
//   - A record read through an index entry is served only when it is the
//     record the entry names (HoldsIndexedRecord); otherwise it is looked
//     up again once (RecheckIndexedRecord) or the index is reported damaged.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_parts.h"
#include "engine/cursor/data_cursor.h"

namespace ldb {

class TCursorFilters;
class TRemoteRequests;

class TCursorNavigator final : public TChangeFollower {
 public:
  // bounds: the range's calls (above the walk), asked for the range's first
  // and last records after the cursor's own change; remote: the requests of
  // a cursor of a remote session (null for one on this process's table
  // files), whose counts and keys the server keeps.
  TCursorNavigator(TDataCursor& cursor, const TCursorLayout& layout, TCursorIndex& index, const TCursorRange& range,
                   TCursorPosition& position, TCursorFilters& filters, TRangeBoundsUpkeep& bounds,
                   TRemoteRequests* remote);
  TCursorNavigator(const TCursorNavigator&) = delete;
  TCursorNavigator& operator=(const TCursorNavigator&) = delete;

  // ---- counts ----
  // Visible records of the order, range and filters; the position's number
  // among them (1 the first) and its physical record number.
  std::int32_t RecordCount();
  std::int32_t RecordNumber() const;
  std::int32_t PhysicalRecordNumber() const;
  // Records of the current order (the index's entries) without the range.
  std::int32_t OrderRecordCount() const;
  // The current key (index order), record-ID tail included; null without
  // one.
  const std::uint8_t* CurrentKey() const;
  // The key of the target-th entry of the current index (1 the first),
  // found through the subtree counts; false when the index is empty.
  bool KeyAtSequence(std::int64_t target, std::uint8_t* key);

  // ---- moves ----
  void PositionFirst();
  void PositionLast();
  // Record n of the order (1 the first); before the first or after the last
  // leaves the crack there.
  void PositionByNumber(std::int32_t n);
  // Physical record n, or the nearest visible one (physical order).
  void PositionByPhysicalNumber(std::int32_t n);
  void MoveBy(std::int32_t n);
  // GetNextRecord's step to the next row; with load false the record is
  // read only when the walk test asks for it. False at the end.
  bool StepToNextRow(bool load);
  // A cursor that stood in the crack before the first (after the last)
  // record goes back there when that record is still the first (last).
  void ReturnToCrack(bool wasBof, bool wasEof);

  // ---- search ----
  // The key (an image of the current index's keys) or, with nearest, the
  // first one after it; keepCrack puts a cursor back in the crack it stood
  // in. True on an exact hit.
  bool KeySearch(const std::uint8_t* key, bool nearest, bool keepCrack);
  // A search key from a record image or a key: fields given (0 every one),
  // a partial last string field, padded low or high past the compared part.
  void MakeSearchKey(const std::uint8_t* source, bool sourceIsKey, int fields, int partialLength, bool high,
                     std::uint8_t* key, int& compareLength) const;
  // The sequence number of the first entry at or after key (first) or the
  // last at or before it, inside the range; 0 for none.
  std::int32_t LocateBound(const std::uint8_t* key, bool first);
  bool RepositionOnCurrent(const TPositionMark& mark);

  // ---- the current record ----
  // Loads the current record into the cursor's record buffer (direction 2:
  // read ahead backwards), computed fields worked out.
  void LoadCurrentRecord(int direction);
  // Whether a record image read through the current index entry is what
  // the entry says: a live record whose key is the entry's key (for the
  // full-text index, whose record ID is the key's). True where nothing can
  // be told: physical order, no entry, a leaf copy this cursor's own change
  // left stale, an image too short to hold the prefix. Every row of a walk
  // through an index asks this: keys that end in the record ID are checked
  // in place, others by the key.
  bool HoldsIndexedRecord(const std::uint8_t* image, std::size_t size) {
    if (index_.RecordIdTail >= 0 && index_.Slot != kPhysicalOrderSlot && !pos_.LeafStale &&
        size >= std::size_t(kRecordPrefixSize) && unsigned(pos_.Entry - 1) < pos_.Page->EntryCount)
      return image[0] == 0 && base::LoadBE32(pos_.Page->GetEntryKey(pos_.Entry) + index_.RecordIdTail) ==
                                  (std::uint32_t(GetRecordIDOf(image)) ^ 0x80000000u);
    return HoldsIndexedRecordByKey(image, size);
  }

  // ---- position upkeep: the record changes and the filters call these ----
  TPositionMark MarkPosition() const;
  void ReturnToMark(const TPositionMark& mark);
  // Back onto the current record after the visible set changed.
  void ResyncPosition();
  // The cursor follows a change it made itself: an appended record becomes
  // the current physical record; its counts and visible set take in the
  // records changed (the record buffer holding the last) or deleted, and
  // its position moves only when reposition asks, the leaf copy otherwise
  // marked stale when anything moved. The cursor's own change moves no
  // change counter.
  void FollowOwnChange(TOwnChange change, std::span<const std::int32_t> records, bool reposition, bool moved);
  // A record lock that found the table changed (or others' changes seen
  // since) takes them in and goes back to mark.
  void ResyncAfterLock(bool changed, const TPositionMark& mark);

  // ---- bookmarks ----
  // 4 bytes in physical order, else KeySize: a bookmark's length.
  std::uint16_t KeyLength() const;
  // 4 bytes (the physical record number) in physical order, else the current
  // key (record-ID tail included).
  std::vector<std::uint8_t> GetBookmark() const;
  // The same bookmark written into `out`, which keeps its storage: for a
  // caller that takes one for every row it walks.
  void CopyBookmark(std::vector<std::uint8_t>& out) const;
  // skipBegin: the caller already runs the operation's bracket.
  bool SetToBookmark(const std::uint8_t* bookmark, bool keepCrack = false, bool skipBegin = false);
  int CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b);
  // A copy of the current record whose BLOBs are fresh copies, open in the
  // buffer (posting stores them).
  TErrorCode CloneCurrentRecord(std::uint8_t* buffer);

 private:
  // The locks found others' changes (they call it as TChangeFollower):
  // taken in, back onto the position.
  void TakeInOthersChanges() override { ResyncAfterLock(true, MarkPosition()); }
  [[noreturn]] void Raise(TErrorCode code) const;
  void RequireOpen() const;
  // The cursor as the files' call-back cursor (their cache-miss call-back).
  TFileCursor& Files() const { return c_; }
  // IsPhysicalOrder as the walk asks it several times a row: the slot alone
  // answers but for the primary slot (physical when the table's primary
  // index is its own).
  bool PhysicalOrder() const {
    return index_.Slot == kPhysicalOrderSlot || (index_.Slot == kPrimarySlot && c_.IsPhysicalOrder());
  }

  // Index-order helpers on a leaf copy and an entry in it.
  void StorePosition(const TPage& leaf, int entry, std::int64_t recordNo);
  bool Visible(const TPage& leaf, int entry) const;
  bool AboveEnd(const TPage& leaf, int entry);
  bool BelowStart(const TPage& leaf, int entry);
  // One step in the current mode (range, bitmap); moved tells whether the
  // position changed at all.
  bool StepForward(TPage& leaf, int& entry, std::int64_t& recordNo, bool& moved);
  bool StepBackward(TPage& leaf, int& entry, std::int64_t& recordNo, bool& moved);
  bool StepPlainNext(TPage& leaf, int& entry, std::int64_t& recordNo);
  bool StepPlainPrior(TPage& leaf, int& entry, std::int64_t& recordNo);
  bool IndexPositionEdge(bool last);
  bool IndexPositionEdgeRestarting(bool last);
  void IndexMoveBy(std::int32_t n);
  void IndexPositionByNumber(std::int32_t n);
  bool KeySearchOnce(const std::uint8_t* key, bool nearest);
  // One visible record on from physical record p (0 before the first),
  // towards the end or the start, with the counter moved by one; false when
  // there is none.
  bool StepVisible(std::int32_t& p, std::int32_t& counter, bool forward) const;
  // MoveBy(1) in its common case, a walk in physical order stepping to the
  // next visible record; false, with nothing moved, in any other.
  bool StepPhysicalForward();
  // LoadCurrentRecord(1) for the record StepPhysicalForward stepped to.
  void LoadSteppedRecord();
  // Loads the current record forward when it passes the walk test; false,
  // with nothing loaded, when it fails.
  bool LoadCurrentRecordIfPasses();
  bool HoldsIndexedRecordByKey(const std::uint8_t* image, std::size_t size);
  bool RecordFitsKey(const std::uint8_t* image, const std::uint8_t* key);
  // Where the current index's keys end in the record ID (an index that
  // repeats values): -1 when they do not; worked out once per index loaded.
  int RecordIdTailAt();
  // A record that is not what its entry says: the position may be older
  // than the table, so the headers are looked at again under the read lock
  // and, when they changed, the key found again and its record loaded;
  // otherwise the index is damaged (LDB_INDEXCORRUPT).
  void RecheckIndexedRecord();

  TDataCursor& c_;
  const TCursorLayout& layout_;
  TCursorIndex& index_;
  const TCursorRange& range_;
  TCursorPosition& pos_;
  TCursorFilters& filters_;
  TRangeBoundsUpkeep& bounds_;
  TRemoteRequests* const remote_;
  bool recheckingIndexedRecord_ = false;
};

}  // namespace ldb
