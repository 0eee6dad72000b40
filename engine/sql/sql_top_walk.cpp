#include "engine/sql/sql_top_walk.h"

#include <climits>
#include <utility>

#include "base/byte_order.h"
#include "engine/files/record_sort.h"
#include "engine/sql/sql_column_copy.h"
#include "engine/sql/sql_result_builder.h"
#include "engine/sql/statement_queries.h"
#include "engine/cursor/cursor_filters.h"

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
  const std::size_t size = cursor.GetRecordSize();
  for (const TQueryRun::TColumnCopy& key : Keys)
    if (!CopyStoredColumn(key, record, size, Image.data())) return true;  // the row's own road decides
  return Top.Admits(Image.data());
}

std::unique_ptr<TTopRowWalk> TResultBuilder::TopRowWalk(TTopRecords& top, const std::vector<std::size_t>& keyColumns) {
  if (keyColumns.empty() || Query.Sources.size() != 1 || Query.HasJoins || !Run.RowTests.empty() || Run.RowCondition ||
      (Query.HasJoinRowCondition && Query.JoinRowCondition) || Query.Statement->ProgressCallback)
    return nullptr;
  TSourceTable& driving = *Query.FirstSource();
  TDataCursor* cursor = driving.Cursor();
  if (!driving.Joins.empty() || driving.TableCondition || cursor == nullptr || cursor->IsRemote() ||
      cursor->GetTable() == nullptr)
    return nullptr;
  if (Run.ColumnCopies.size() != Query.Columns.size()) PlanColumnCopies();
  std::vector<TQueryRun::TColumnCopy> keys;
  for (const std::size_t column : keyColumns) {
    if (column >= Query.Columns.size() || Query.Columns[column]->Table != &driving || Query.Columns[column]->Computed)
      return nullptr;
    // A computed field has its value only in a record the cursor loaded.
    if (cursor->GetTableFieldDescriptor(Query.Columns[column]->FieldNumber).NotStored()) return nullptr;
    const TQueryRun::TColumnCopy& copy = Run.ColumnCopies[column];
    if (copy.Size == 0 || copy.Count) return nullptr;
    keys.push_back(copy);
  }
  return std::make_unique<TTopRowWalk>(*cursor, top, std::move(keys), Run.ResultRecord.size());
}

}  // namespace ldb
