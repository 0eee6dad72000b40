
#include "engine/sql/sql_top_walk.h"

#include <climits>
#include <utility>

#include "base/byte_order.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/files/record_sort.h"
#include "engine/sql/sql_column_copy.h"
#include "engine/sql/sql_result_builder.h"

namespace ldb {

TTopRowWalk::TTopRowWalk(TDataCursor& cursor, TTopRecords& top, std::vector<TQueryRun::TColumnCopy> keys,
                         std::size_t resultRecordSize)
    : Cursor(cursor), Top(top), Before(cursor.Filters().WalkTest()), Keys(std::move(keys)), Image(resultRecordSize, 0) {
  // A record offered after every kept row has the highest record ID there
  // is: it is kept only when its ORDER BY columns come strictly before the
  // worst row's, as with the ID the run gives it.
  if (Image.size() >= 9) StoreLE32(Image.data() + 5, INT32_MAX);
  Cursor.Filters().SetWalkTest([this](void* data, TDataCursor& c, const std::uint8_t* record, std::int32_t n) {
    return Test(data, c, record, n);
  });
}

TTopRowWalk::~TTopRowWalk() { Cursor.Filters().SetWalkTest(std::move(Before)); }

bool TTopRowWalk::Test(void* data, TDataCursor& cursor, const std::uint8_t* record, std::int32_t n) {
  const bool passes = !Before || Before(data, cursor, record, n);
  // A record is asked again at once when its read is repeated (another
  // process changed the table): it counts once, as it last answered.
  if (n <= 0) Uncounted = true;
  else if (n == LastNumber && LastPassed) --Counted;
  LastNumber = n;
  LastPassed = passes;
  if (!passes) return false;
  ++Counted;
  if (!Top.Full()) return true;
  const std::size_t size = cursor.Layout().RecordSize;
  for (const TQueryRun::TColumnCopy& key : Keys)
    if (!CopyStoredColumn(key, record, size, Image.data())) return true;  // the row's own road decides
  return Top.Admits(Image.data());
}

}  // namespace ldb
