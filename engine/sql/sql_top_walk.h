// A limited ORDER BY over a lone local table, whose first rows TTopRecords
// keeps (record_sort.h), tests each record its walk comes to where the
// record lies: the record's ORDER BY columns are compared with the worst row
// kept, and a record that would not be kept is passed over uncopied, never
// read into the row buffer nor filled into the result's image. Only the
// records that enter the kept rows are copied out, and the rows that pass the
// walk's own tests are counted on the way, as the run would have counted
// them.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/sql/sql_statement_model.h"

namespace ldb {

class TTopRecords;

class TTopRowWalk {
 public:
  // keys: the planned copies of the ORDER BY columns from the table's
  // records into a result record of resultRecordSize bytes. The test joins
  // the cursor's walk test, whose tests come first.
  TTopRowWalk(TDataCursor& cursor, TTopRecords& top, std::vector<TQueryRun::TColumnCopy> keys,
              std::size_t resultRecordSize);
  // Gives the cursor its walk test back.
  ~TTopRowWalk();
  TTopRowWalk(const TTopRowWalk&) = delete;
  TTopRowWalk& operator=(const TTopRowWalk&) = delete;

  // The rows that passed the walk's tests so far; -1 when the walk gave no
  // record numbers to count them by.
  std::int64_t Rows() const { return Uncounted ? -1 : Counted; }

 private:
  bool Test(void* data, TDataCursor& cursor, const std::uint8_t* record, std::int32_t n);

  TDataCursor& Cursor;
  TTopRecords& Top;
  TFilterCallback Before;
  std::vector<TQueryRun::TColumnCopy> Keys;
  std::vector<std::uint8_t> Image;
  std::int64_t Counted = 0;
  std::int32_t LastNumber = 0;
  bool LastPassed = false;
  bool Uncounted = false;
};

}  // namespace ldb
