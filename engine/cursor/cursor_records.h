// The cursor's record reads and its record buffer (TCursorRecords): records
// of the open table read through the cursor's read-ahead, steadily (the last
// try under the table's read lock when other processes keep changing the
// table), the current record's image as last read or written, and the flush
// after a change.
//
// The part holds its cursor, owns the record buffer, and reaches the cursor
// through its public calls alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter_types.h"

namespace ldb {

class TDataCursor;
class TRecord;

class TCursorRecords {
 public:
  explicit TCursorRecords(TDataCursor& cursor) : cursor_(cursor) {}
  TCursorRecords(const TCursorRecords&) = delete;
  TCursorRecords& operator=(const TCursorRecords&) = delete;

  // ---- the record buffer ----
  // The current record as last read or written; a change writes its new
  // image here.
  std::vector<std::uint8_t>& RecordBuffer() { return currentImage_; }
  const std::uint8_t* CurrentRecordImage() const { return currentImage_.data(); }
  // A caller's buffer of RecordSize bytes emptied (no current record).
  void ClearRecordBuffer(std::uint8_t* buffer) const;
  // The computed fields' values worked out in a record image.
  void ComputeFields(std::uint8_t* image);

  // ---- records of the open table ----
  // Record n, read through the cursor's read-ahead.
  bool GetRecord(std::int32_t n, TRecord*& record, bool readAhead, bool forward);
  // GetRecord that does not give up when other processes keep changing the
  // table: the last try runs under the table's read lock.
  bool GetRecordSteadily(std::int32_t n, TRecord*& record, bool readAhead, bool forward);
  void ReleaseRecord(TRecord*& record);
  // A free or appended record with one use, its buffer sized to RecordSize.
  void NewRecord(TRecord*& record);
  // A copy of record n into out (RecordSize bytes at most) under the same
  // change checks as a walk's, read ahead when asked; copied gives its size.
  bool CopyRecordSteadily(std::int32_t n, bool readAhead, bool forward, std::uint8_t* out, std::size_t& copied);
  // As CopyRecordSteadily forward, testing the record where it lies first:
  // copied only when it passes.
  bool CopyPassingRecordSteadily(std::int32_t n, const TFilterCallback& test, std::uint8_t* out,
                                 std::size_t& copied, bool& passes);

  // ---- writes ----
  // A flush after a change; an exclusive table's changes stay cached until
  // forced or closed.
  void FlushBuffers(bool force, bool toDisk, bool dataChanged, bool indexChanged, bool blobsChanged);

 private:
  // A read retried while others' changes make it miss, the last tries
  // under the table's read lock.
  template <class Fetch>
  bool FetchSteadily(Fetch&& fetch);

  TDataCursor& cursor_;
  std::vector<std::uint8_t> currentImage_;
};

// Empties a caller's record buffer: per row of a walk with no record left.
inline void TCursorRecords::ClearRecordBuffer(std::uint8_t* buffer) const {
  std::memset(buffer, 0, cursor_.Layout().RecordSize);
}

}  // namespace ldb
