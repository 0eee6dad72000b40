// The cursor's record reads and its record buffer.
#include "engine/cursor/cursor_records.h"

#include <cstring>

#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/tables/data_table.h"

namespace ldb {

void TCursorRecords::ComputeFields(std::uint8_t* image) {
  if (cursor_.Layout().HasComputedFields) cursor_.Fields().Compute(image);
}

bool TCursorRecords::GetRecord(std::int32_t n, TRecord*& record, bool readAhead, bool forward) {
  return cursor_.GetTable()->DataFile().GetRecord(&cursor_, n, readAhead, true, forward, record);
}

void TCursorRecords::ReleaseRecord(TRecord*& record) { cursor_.GetTable()->DataFile().ReleaseRecord(record); }

void TCursorRecords::NewRecord(TRecord*& record) {
  record = cursor_.GetTable()->DataFile().NewRecord(&cursor_);
  if (record) record->SetBufferSize(cursor_.Layout().RecordSize);
}

template <class Fetch>
bool TCursorRecords::FetchSteadily(Fetch&& fetch) {
  // A cache miss that sees another process's change drops the caches and
  // reports it; with writers busy that can happen on every try.
  for (int attempt = 0; attempt < 2; ++attempt)
    if (fetch()) return true;
  TDataTable* table = cursor_.GetTable();
  if (!table || WritersShutOut(cursor_)) return false;
  // Under the read lock no writer runs, so the read sees no change. The lock
  // is taken for this read only; the cursor resynchronises at its next
  // operation, when it finds the table's counters moved.
  const bool hadLock = table->HasReadLock();
  table->ReadLock();
  const bool tookLock = !hadLock && table->HasReadLock();
  bool read = false;
  try {
    for (int attempt = 0; attempt < 2 && !read; ++attempt) read = fetch();
  } catch (...) {
    if (tookLock) table->ReadUnlock();
    throw;
  }
  if (tookLock) table->ReadUnlock();
  return read;
}

bool TCursorRecords::GetRecordSteadily(std::int32_t n, TRecord*& record, bool readAhead, bool forward) {
  return FetchSteadily([&] { return GetRecord(n, record, readAhead, forward); });
}

bool TCursorRecords::CopyRecordSteadily(std::int32_t n, bool readAhead, bool forward, std::uint8_t* out,
                                        std::size_t& copied) {
  TDataFile& file = cursor_.GetTable()->DataFile();
  const std::uint16_t size = cursor_.Layout().RecordSize;
  return FetchSteadily([&] { return file.CopyRecord(&cursor_, n, readAhead, forward, out, size, copied); });
}

bool TCursorRecords::CopyPassingRecordSteadily(std::int32_t n, const TFilterCallback& test, std::uint8_t* out,
                                               std::size_t& copied, bool& passes) {
  TDataFile& file = cursor_.GetTable()->DataFile();
  const std::uint16_t size = cursor_.Layout().RecordSize;
  return FetchSteadily([&] {
    const std::uint8_t* image = nullptr;
    if (!file.PeekRecord(&cursor_, n, true, true, image)) return false;
    passes = test(nullptr, cursor_, image, n);
    if (passes) file.CopyPeeked(n, image, out, size, copied);
    return true;
  });
}

}  // namespace ldb
