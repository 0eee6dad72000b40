// The cursor's public navigation: counts, moves and record reads, each
// handing its steps over to the navigator (cursor_navigator.h) on the local
// road and sending one request on the remote one.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/cursor_bounds.h"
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

std::int32_t TableRecordCount(const TDataCursor& cursor) {
  if (cursor.IsRemote()) return cursor.Remote().ServerCounters().ActiveRecordCount;
  return cursor.GetTable() ? cursor.GetTable()->IndexFile().GetRecordCount() : 0;
}

std::int32_t PhysicalRecordCount(const TDataCursor& cursor) {
  if (cursor.IsRemote()) return cursor.Remote().ServerCounters().PhysicalRecordCount;
  return cursor.GetTable() ? cursor.GetTable()->DataFile().GetPhysicalRecordCount() : 0;
}

// ---- public moves ---------------------------------------------------------------------------

void TDataCursor::SetToBegin() {
  if (remote_) return remote_->RemoteSetToBegin();
  RequireOpen();
  TOperationScope scope(Locks());
  nav_->PositionFirst();
  nav_->MoveBy(-1);
  nav_->LoadCurrentRecord(1);
}

void TDataCursor::SetToEnd() {
  if (remote_) return remote_->RemoteSetToEnd();
  RequireOpen();
  TOperationScope scope(Locks());
  nav_->PositionLast();
  nav_->MoveBy(1);
  nav_->LoadCurrentRecord(2);
}

bool TDataCursor::SetToRecordNumber(std::int32_t n) {
  if (remote_) return remote_->RemoteSetToRecordNumber(n);
  RequireOpen();
  TOperationScope scope(Locks());
  nav_->PositionByNumber(n);
  nav_->LoadCurrentRecord(1);
  return nav_->RecordNumber() == n && !(pos_.Bof && pos_.Eof);
}

TErrorCode TDataCursor::GetNextRecord(std::uint8_t* buffer) {
  if (remote_) return remote_->RemoteGetNextRecord(buffer);
  RequireOpen();
  TOperationScope scope(Locks());
  if (!nav_->StepToNextRow(true)) {
    if (buffer) Records().ClearRecordBuffer(buffer);
    return LDB_EOF;
  }
  if (buffer) std::memcpy(buffer, Records().RecordBuffer().data(), layout_.RecordSize);
  return LDB_NONE;
}

std::int32_t TDataCursor::SkipRecords(std::int32_t n) {
  std::int32_t skipped = 0;
  if (!ReadsTableFiles()) {
    // The server sends each step's record anyway.
    while (skipped < n && GetNextRecord(nullptr) == LDB_NONE) ++skipped;
    return skipped;
  }
  RequireOpen();
  TOperationScope scope(Locks());
  // Keys and the filters' bitmap say which rows show: a page far down a
  // result reads none of the records above it.
  while (skipped < n && nav_->StepToNextRow(false)) ++skipped;
  return skipped;
}

TErrorCode TDataCursor::GetPriorRecord(std::uint8_t* buffer) {
  if (remote_) return remote_->RemoteGetPriorRecord(buffer);
  RequireOpen();
  TOperationScope scope(Locks());
  if (pos_.Eof)
    nav_->PositionLast();
  else
    nav_->MoveBy(-1);
  if (pos_.Bof) {
    if (buffer) Records().ClearRecordBuffer(buffer);
    return LDB_BOF;
  }
  nav_->LoadCurrentRecord(2);
  if (buffer) std::memcpy(buffer, Records().RecordBuffer().data(), layout_.RecordSize);
  return LDB_NONE;
}

TErrorCode TDataCursor::ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) {
  if (remote_) return remote_->RemoteReadRecordBlock(count, buffer);
  RequireOpen();
  TOperationScope scope(Locks());
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* slot = buffer ? buffer + std::size_t(i) * layout_.RecordSize : nullptr;
    TErrorCode code = LDB_NONE;
    if (pos_.Bof && !pos_.Eof)
      nav_->PositionFirst();
    else if (!pos_.Eof)
      nav_->MoveBy(1);
    if (pos_.Eof) {
      code = LDB_EOF;
      if (slot) Records().ClearRecordBuffer(slot);
    } else {
      nav_->LoadCurrentRecord(1);
      if (slot) std::memcpy(slot, Records().RecordBuffer().data(), layout_.RecordSize);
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
    TOperationScope scope(Locks());
    if (!pos_.Bof && !pos_.Eof) changes_->StartEdit(buffer);
  }
  RequireOpen();
  TOperationScope scope(Locks());
  TErrorCode code = LDB_NONE;
  if (pos_.Bof && pos_.Eof)
    code = LDB_NOCURRREC;
  else if (pos_.Bof)
    code = LDB_BOF;
  else if (pos_.Eof)
    code = LDB_EOF;
  if (code != LDB_NONE) {
    if (buffer) Records().ClearRecordBuffer(buffer);
    return code;
  }
  nav_->LoadCurrentRecord(1);
  if (buffer) std::memcpy(buffer, Records().RecordBuffer().data(), layout_.RecordSize);
  return LDB_NONE;
}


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

void CheckCursorResult(const TDataCursor& cursor, TErrorCode code, const std::string& text) {
  if (code == LDB_NONE) return;
  RaiseEngineError(code, {}, {}, cursor.GetDatabase().GetLocation(), cursor.Layout().TableName, {}, {}, text);
}


// ---- the position another cursor holds ----

TErrorCode TDataCursor::SetToCursor(TDataCursor& other) {
  RequireOpen();
  if (remote_) return remote_->RemoteSetToCursor(other);
  TOperationScope scope(*locks_);
  TErrorCode result = LDB_NONE;
  const std::int32_t n = other.Navigator().PhysicalRecordNumber();
  if (IsPhysicalOrder()) {
    nav_->PositionByPhysicalNumber(n);
    if (n <= 0 || nav_->PhysicalRecordNumber() != n) result = LDB_RECNOTFOUND;
  } else {
    TKeyBuffer key{};
    bool found = n > 0 && BuildIndexKey(*this, other.Records().CurrentRecordImage(), key.data()) && nav_->KeySearch(key.data(), false, false);
    if (!found && n > 0 && !WritersShutOut(*this)) {
      // Another process may have changed the record since `other` read it,
      // moving its key in this index, or have been writing this index while
      // the search read it without a lock. Look again under the table's read
      // lock, for the key of the record as it stands now.
      locks_->SyncUnderLock();
      std::vector<std::uint8_t> image(layout_.RecordSize);
      bool deleted = false;
      found = TryReadPhysicalRecord(*this, n, false, image.data(), deleted) && !deleted &&
              BuildIndexKey(*this, image.data(), key.data()) && nav_->KeySearch(key.data(), false, false);
    }
    if (!found) result = LDB_RECNOTFOUND;
  }
  nav_->LoadCurrentRecord(1);
  return result;
}

}  // namespace ldb
