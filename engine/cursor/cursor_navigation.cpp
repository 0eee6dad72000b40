// Position, counts and moves of the cursor in physical and index order.
//
// Physical order always steps through FilterBitmap, whose set bits are the
// live (visible) records; index order steps through leaf entries (see
// cursor_keys.cpp).
#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/text_index_words.h"
#include "engine/services/key_images.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// Set records of the bitmap from `from` on, up or down, at most `limit`
// (all inside the bitmap's size): whole words of ones at a time, since a
// walk asks this for every run it reads.
std::int32_t CountSetRun(const TRecordsBitmap& bitmap, std::int32_t from, std::int32_t limit, bool up) {
  const std::uint32_t* bits = bitmap.Bits();
  std::int32_t count = 0;
  std::int64_t n = from;
  while (count < limit) {
    const std::int64_t bit = n - 1;
    const std::uint32_t word = bits[std::size_t(bit >> 5)];
    const bool wordEdge = up ? (bit & 31) == 0 : (bit & 31) == 31;
    if (wordEdge && word == 0xFFFFFFFFu && limit - count >= 32) {
      count += 32;
      n += up ? 32 : -32;
      continue;
    }
    if (!(word & (std::uint32_t(1) << (bit & 31)))) break;
    ++count;
    n += up ? 1 : -1;
  }
  return count;
}

}  // namespace

// ---- counts ---------------------------------------------------------------------------

std::int32_t TDataCursor::TableRecordCount() const {
  if (remote_) return remote_->ServerCounters().ActiveRecordCount;
  return table_ ? table_->IndexFile().GetRecordCount() : 0;
}

std::int32_t TDataCursor::PhysicalRecordCount() const {
  if (remote_) return remote_->ServerCounters().PhysicalRecordCount;
  return table_ ? table_->DataFile().GetPhysicalRecordCount() : 0;
}

std::int32_t TDataCursor::RecordCount() {
  if (remote_) return remote_->ServerRecordCount();
  if (!table_) return 0;
  if (filtersPart_->UseBitmap()) return filtersPart_->FilteredCount();
  if (IsPhysicalOrder()) return TableRecordCount();
  if (range_.First <= 0 || range_.Last <= 0) return 0;
  return std::max(0, range_.Last - range_.First + 1);
}

std::int32_t TDataCursor::RecordNumber() const {
  if (remote_) return pos_.RecordNo;
  if (IsPhysicalOrder()) return pos_.RecordNo;
  if (pos_.RecordNo <= 0) return 0;
  return pos_.RecordNo - (range_.Active ? range_.First : 1) + 1;
}

std::int32_t TDataCursor::PhysicalRecordNumber() const {
  if (remote_) return pos_.PhysicalRecord;
  if (!table_) return 0;
  if (IsPhysicalOrder()) return pos_.PhysicalRecord;
  if (pos_.Bof && pos_.Eof) return 0;
  if (pos_.Page->EntryCount == 0 || pos_.Entry < 1 || pos_.Entry > pos_.Page->EntryCount) return 0;
  return pos_.Page->GetEntryLink(pos_.Entry);
}

const std::uint8_t* TDataCursor::CurrentKey() const {
  if (pos_.Page->EntryCount == 0 || pos_.Entry < 1 || pos_.Entry > pos_.Page->EntryCount) return nullptr;
  return pos_.Page->GetEntryKey(pos_.Entry);
}

// ---- internal moves -------------------------------------------------------------------------

void TDataCursor::PositionFirst() {
  pos_.CrackBefore = false;
  if (IsPhysicalOrder()) {
    if (RecordCount() == 0) {
      pos_.Clear();
      return;
    }
    pos_.Bof = pos_.Eof = false;
    if (filtersPart_->SparseEdge(pos_, false)) return;
    pos_.RecordNo = 0;
    pos_.PhysicalRecord = 0;
    if (!StepVisible(pos_.PhysicalRecord, pos_.RecordNo, true)) pos_.Clear();
    return;
  }
  if (!IndexPositionEdgeRestarting(false))
    pos_.Clear();
  else
    pos_.WalkedVisible = filtersPart_->UseBitmap() && index_.Slot <= kMaxSecondaryIndexes ? 1 : -1;
}

// A change of the table seen during the descent starts it again.
bool TDataCursor::IndexPositionEdgeRestarting(bool last) {
  for (int attempt = 0;; ++attempt) {
    try {
      return IndexPositionEdge(last);
    } catch (const TRestartTag&) {
      if (attempt > 1000) throw;
    }
  }
}

void TDataCursor::PositionLast() {
  pos_.CrackBefore = false;
  if (IsPhysicalOrder()) {
    if (RecordCount() == 0) {
      pos_.Clear();
      return;
    }
    pos_.Bof = pos_.Eof = false;
    if (filtersPart_->SparseEdge(pos_, true)) return;
    pos_.RecordNo = RecordCount() + 1;
    pos_.PhysicalRecord =
        (filtersPart_->FiltersPending() ? filtersPart_->FilteredCount() : filtersPart_->VisibleBitmap().Size()) + 1;
    if (!StepVisible(pos_.PhysicalRecord, pos_.RecordNo, false)) pos_.Clear();
    return;
  }
  pos_.WalkedVisible = -1;
  if (!IndexPositionEdgeRestarting(true)) pos_.Clear();
}

bool TDataCursor::StepVisible(std::int32_t& p, std::int32_t& counter, bool forward) const {
  if (!filtersPart_->FiltersPending())
    return forward ? filtersPart_->VisibleBitmap().StepForward(p, 1, counter)
                   : filtersPart_->VisibleBitmap().StepBackward(p, 1, counter);
  // Records 1..FilteredCount are all visible.
  const std::int32_t next = forward ? std::max(p, 0) + 1 : std::min(p, filtersPart_->FilteredCount() + 1) - 1;
  if (next < 1 || next > filtersPart_->FilteredCount()) return false;
  p = next;
  counter += forward ? 1 : -1;
  return true;
}

bool TDataCursor::StepPhysicalForward() {
  // A crack, the end or a sparse list take MoveBy's way.
  if (pos_.CrackBefore || pos_.Eof || !table_ || (filtersPart_->VisibleListKnown() && filtersPart_->UseBitmap()) ||
      !IsPhysicalOrder())
    return false;
  std::int32_t p = pos_.PhysicalRecord, r = pos_.RecordNo;
  const TRecordsBitmap* visible = filtersPart_->FiltersPending() ? nullptr : &filtersPart_->VisibleBitmap();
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

void TDataCursor::LoadSteppedRecord() {
  if (currentImage_.size() != layout_.RecordSize) currentImage_.resize(layout_.RecordSize);
  std::size_t loaded = 0;
  if (!table_->DataFile().CopyWalkedRecord(pos_.PhysicalRecord, currentImage_.data(), layout_.RecordSize, loaded) &&
      !CopyRecordSteadily(pos_.PhysicalRecord, true, true, currentImage_.data(), loaded))
    RaiseCursorError(LDB_READERR);
  if (loaded < currentImage_.size()) std::fill(currentImage_.begin() + std::ptrdiff_t(loaded), currentImage_.end(), 0);
  // Computed fields are always those of the record as loaded.
  if (layout_.HasComputedFields) Fields().Compute(currentImage_.data());
  if (!filtersPart_->ServedRowPasses(currentImage_.data(), pos_.PhysicalRecord)) RaiseCursorError(LDB_INDEXCORRUPT);
}

void TDataCursor::MoveBy(std::int32_t n) {
  if (n == 0) return;
  if (pos_.CrackBefore) {
    pos_.CrackBefore = false;
    if (n > 0 && !pos_.Bof && !pos_.Eof && --n == 0) return;
  }
  if (RecordCount() == 0) {
    pos_.Clear();
    return;
  }
  if (IsPhysicalOrder()) {
    if (filtersPart_->SparseMove(pos_, n)) return;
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
      if (n > 0 && !pos_.Bof && !pos_.Eof && CurrentKey() && CompareKeys(CurrentKey(), mark.Key.data(), index_.KeySize) > 0 &&
          --n == 0)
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
    } catch (const TRestartTag&) {
      if (attempt > 1000) throw;
      pos_.WalkedVisible = -1;
      // The leaf copy may be stale: find the current key again first.
      const TPositionMark mark = MarkPosition();
      RepositionOnCurrent(mark);
    }
  }
}

// ---- public moves ---------------------------------------------------------------------------

void TDataCursor::SetToBegin() {
  if (remote_) return remote_->RemoteSetToBegin();
  RequireOpen();
  TOperationScope scope(*this);
  PositionFirst();
  MoveBy(-1);
  LoadCurrentRecord(1);
}

void TDataCursor::SetToEnd() {
  if (remote_) return remote_->RemoteSetToEnd();
  RequireOpen();
  TOperationScope scope(*this);
  PositionLast();
  MoveBy(1);
  LoadCurrentRecord(2);
}

bool TDataCursor::SetToRecordNumber(std::int32_t n) {
  if (remote_) return remote_->RemoteSetToRecordNumber(n);
  RequireOpen();
  TOperationScope scope(*this);
  PositionByNumber(n);
  LoadCurrentRecord(1);
  return RecordNumber() == n && !(pos_.Bof && pos_.Eof);
}

TErrorCode TDataCursor::GetNextRecord(std::uint8_t* buffer) {
  if (remote_) return remote_->RemoteGetNextRecord(buffer);
  RequireOpen();
  TOperationScope scope(*this);
  if (!StepToNextRow(true)) {
    if (buffer) ClearRecordBuffer(buffer);
    return LDB_EOF;
  }
  if (buffer) std::memcpy(buffer, currentImage_.data(), layout_.RecordSize);
  return LDB_NONE;
}

bool TDataCursor::StepToNextRow(bool load) {
  for (;;) {
    bool stepped = false;
    if (pos_.Bof)
      PositionFirst();
    else if (!(stepped = StepPhysicalForward()))
      MoveBy(1);
    if (pos_.Eof) return false;
    if (!filtersPart_->WalkTest()) {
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

std::int32_t TDataCursor::SkipRecords(std::int32_t n) {
  std::int32_t skipped = 0;
  if (!ReadsTableFiles()) {
    // The server sends each step's record anyway.
    while (skipped < n && GetNextRecord(nullptr) == LDB_NONE) ++skipped;
    return skipped;
  }
  RequireOpen();
  TOperationScope scope(*this);
  // Keys and the filters' bitmap say which rows show: a page far down a
  // result reads none of the records above it.
  while (skipped < n && StepToNextRow(false)) ++skipped;
  return skipped;
}

bool TDataCursor::LoadCurrentRecordIfPasses() {
  const std::int32_t n = table_ ? PhysicalRecordNumber() : 0;
  if (n <= 0 || table_->DataFile().GetRecordSize() < layout_.RecordSize) {
    LoadCurrentRecord(1);
    return filtersPart_->WalkTest()(nullptr, *this, currentImage_.data(), n);
  }
  if (currentImage_.size() != layout_.RecordSize) currentImage_.resize(layout_.RecordSize);
  bool passes = false;
  std::size_t loaded = 0;
  bool stray = false;
  if (!IsPhysicalOrder()) {
    // A record its entry names wrongly neither passes nor fails quietly: the
    // full load rechecks it (and raises when the index is damaged).
    const auto test = [this, &stray](void* data, TDataCursor& c, const std::uint8_t* image, std::int32_t m) {
      if (!HoldsIndexedRecord(image, std::size_t(table_->DataFile().GetRecordSize()))) {
        stray = true;
        return false;
      }
      return filtersPart_->WalkTest()(data, c, image, m);
    };
    if (!CopyPassingRecordSteadily(n, test, currentImage_.data(), loaded, passes)) RaiseCursorError(LDB_READERR);
    if (stray) {
      LoadCurrentRecord(1);
      return filtersPart_->WalkTest()(nullptr, *this, currentImage_.data(), PhysicalRecordNumber());
    }
  } else if (!CopyPassingRecordSteadily(n, filtersPart_->WalkTest(), currentImage_.data(), loaded, passes)) {
    RaiseCursorError(LDB_READERR);
  }
  if (!passes) return false;
  if (loaded < currentImage_.size()) std::fill(currentImage_.begin() + std::ptrdiff_t(loaded), currentImage_.end(), 0);
  // Computed fields are always those of the record as loaded.
  if (layout_.HasComputedFields) Fields().Compute(currentImage_.data());
  if (!filtersPart_->ServedRowPasses(currentImage_.data(), n)) RaiseCursorError(LDB_INDEXCORRUPT);
  return true;
}

TErrorCode TDataCursor::GetPriorRecord(std::uint8_t* buffer) {
  if (remote_) return remote_->RemoteGetPriorRecord(buffer);
  RequireOpen();
  TOperationScope scope(*this);
  if (pos_.Eof)
    PositionLast();
  else
    MoveBy(-1);
  if (pos_.Bof) {
    if (buffer) ClearRecordBuffer(buffer);
    return LDB_BOF;
  }
  LoadCurrentRecord(2);
  if (buffer) std::memcpy(buffer, currentImage_.data(), layout_.RecordSize);
  return LDB_NONE;
}

TErrorCode TDataCursor::ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) {
  if (remote_) return remote_->RemoteReadRecordBlock(count, buffer);
  RequireOpen();
  TOperationScope scope(*this);
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* slot = buffer ? buffer + std::size_t(i) * layout_.RecordSize : nullptr;
    TErrorCode code = LDB_NONE;
    if (pos_.Bof && !pos_.Eof)
      PositionFirst();
    else if (!pos_.Eof)
      MoveBy(1);
    if (pos_.Eof) {
      code = LDB_EOF;
      if (slot) ClearRecordBuffer(slot);
    } else {
      LoadCurrentRecord(1);
      if (slot) std::memcpy(slot, currentImage_.data(), layout_.RecordSize);
    }
    if (code != LDB_NONE) {
      count = i;
      return code;
    }
  }
  return LDB_NONE;
}

TErrorCode TDataCursor::GetCurrentRecord(std::uint8_t* buffer, bool forEdit) {
  if (remote_) return remote_->RemoteGetCurrentRecord(buffer, forEdit);
  RequireOpen();
  if (forEdit) {
    // The edit's lock and check run as an operation of their own.
    TOperationScope scope(*this);
    if (!pos_.Bof && !pos_.Eof) changes_->StartEdit(buffer);
  }
  RequireOpen();
  TOperationScope scope(*this);
  TErrorCode code = LDB_NONE;
  if (pos_.Bof && pos_.Eof)
    code = LDB_NOCURRREC;
  else if (pos_.Bof)
    code = LDB_BOF;
  else if (pos_.Eof)
    code = LDB_EOF;
  if (code != LDB_NONE) {
    if (buffer) ClearRecordBuffer(buffer);
    return code;
  }
  LoadCurrentRecord(1);
  if (buffer) std::memcpy(buffer, currentImage_.data(), layout_.RecordSize);
  return LDB_NONE;
}

void TDataCursor::ClearRecordBuffer(std::uint8_t* buffer) const { std::memset(buffer, 0, layout_.RecordSize); }

std::int32_t TDataCursor::CountConsecutiveRecords(std::int32_t limit, int direction) {
  if (limit <= 0 || !table_) return 0;
  if (pos_.PointRead) return 1;
  const TCursorScan& scan_ = filtersPart_->Scan();
  if (scan_.At > 0) {
    if (direction != 1) return 1;
    const std::int64_t room = std::min<std::int64_t>(limit - 1, std::int64_t(scan_.Last) - scan_.At);
    if (room <= 0) return 1;
    return std::int32_t(1 + (scan_.Candidates ? CountSetRun(*scan_.Candidates, scan_.At + 1, std::int32_t(room), true)
                                             : room));
  }
  if (!IsPhysicalOrder()) {
    if (pos_.Page->EntryCount == 0 || pos_.Entry < 1 || pos_.Entry > pos_.Page->EntryCount) return 1;
    return pos_.Page->CountConsecutiveRecords(limit, direction, pos_.Entry);
  }
  const bool up = direction == 1;
  const std::int64_t size =
      filtersPart_->FiltersPending() ? filtersPart_->FilteredCount() : filtersPart_->VisibleBitmap().Size();
  const std::int64_t from = std::int64_t(pos_.PhysicalRecord) + (up ? 1 : -1);
  if (from < 1 || from > size) return 1;
  // The current record and the visible ones next to it, up to the limit.
  const std::int64_t room = std::min<std::int64_t>(limit - 1, up ? size - from + 1 : from);
  if (filtersPart_->FiltersPending()) return std::int32_t(1 + room);
  return std::int32_t(1 + CountSetRun(filtersPart_->VisibleBitmap(), std::int32_t(from), std::int32_t(room), up));
}

// ---- records read through an index -----------------------------------------------------

bool TDataCursor::HoldsIndexedRecordByKey(const std::uint8_t* image, std::size_t size) {
  if (IsPhysicalOrder() || pos_.LeafStale || size < std::size_t(kRecordPrefixSize)) return true;
  const std::uint8_t* key = CurrentKey();
  if (!key) return true;
  // The first row of an index whose keys end in the record ID finds where
  // (the inline test takes the next ones).
  RecordIdTailAt();
  return RecordFitsKey(image, key);
}

int TDataCursor::RecordIdTailAt() {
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

bool TDataCursor::RecordFitsKey(const std::uint8_t* image, const std::uint8_t* key) {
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
  if (!BuildKey(image, built.data())) return true;
  if (CompareKeys(built.data(), key, index_.KeySize) == 0) return true;
  // A NULL keyed before NULLs were keyed as the zero value's image.
  TKeyBuffer older;
  return index_.OlderNullKey(layout_, built.data(), older.data(), index_.KeySize) && CompareKeys(older.data(), key, index_.KeySize) == 0;
}

void TDataCursor::RecheckIndexedRecord() {
  if (recheckingIndexedRecord_) RaiseCursorError(LDB_INDEXCORRUPT);
  recheckingIndexedRecord_ = true;
  try {
    // Under the read lock no other process writes: headers that changed
    // since the position was taken send the cursor back to its key, whose
    // record is loaded (and checked) again.
    // Unchanged headers: the leaf copy may still be older than the tree (a
    // change seen earlier in the operation), so the key is found again from
    // the root; a record that still is not the entry's raises.
    if (!(SyncUnderLock() || ResyncIfChanged())) ReturnToMark(MarkPosition());
    recheckingIndexedRecord_ = false;
  } catch (...) {
    recheckingIndexedRecord_ = false;
    throw;
  }
}

void CheckCursorResult(const TDataCursor& cursor, TErrorCode code, const std::string& text) {
  if (code == LDB_NONE) return;
  RaiseEngineError(code, {}, {}, cursor.GetDatabase().GetLocation(), cursor.Layout().TableName, {}, {}, text);
}

void TDataCursor::FollowOwnChange(TOwnChange change, std::span<const std::int32_t> records, bool reposition,
                                  bool moved) {
  if (change == TOwnChange::Appended && !records.empty()) pos_.PhysicalRecord = records.back();
  ComputeRangeBounds();
  for (std::int32_t n : records)
    if (change == TOwnChange::Deleted)
      filtersPart_->FilterRecordDeleted(n);
    else
      filtersPart_->FilterRecordChanged(n, currentImage_.data());
  if (reposition)
    ResyncPosition();
  else if (moved)
    pos_.LeafStale = !IsPhysicalOrder();
}


void TDataCursor::LoadCurrentRecord(int direction) {
  // Only a cursor on a table of its own reads records (the local road).
  const std::int32_t n = table_ ? PhysicalRecordNumber() : 0;
  if (currentImage_.size() != layout_.RecordSize) currentImage_.resize(layout_.RecordSize);
  std::size_t loaded = 0;
  // An empty image would pass for the record: a read that cannot be made
  // says so.
  if (n > 0 && !CopyRecordSteadily(n, true, direction != 2, currentImage_.data(), loaded))
    RaiseCursorError(LDB_READERR);
  if (loaded < currentImage_.size()) std::fill(currentImage_.begin() + std::ptrdiff_t(loaded), currentImage_.end(), 0);
  // A record the index names wrongly is never served (the recheck loads the
  // record found again, computed fields included).
  if (n > 0 && !HoldsIndexedRecord(currentImage_.data(), loaded)) return RecheckIndexedRecord();
  // Computed fields are always those of the record as loaded.
  if (layout_.HasComputedFields) Fields().Compute(currentImage_.data());
  if (n > 0 && !filtersPart_->ServedRowPasses(currentImage_.data(), n)) RaiseCursorError(LDB_INDEXCORRUPT);
}

}  // namespace ldb
