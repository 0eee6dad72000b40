// A bound SELECT's run in order (TSelectRun): the sources opened, the joins
// planned, the rows walked, grouped, ordered and cut to the limit, and the
// live view shown in place of a result table where it can be.
#include "engine/sql/sql_select_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_tree.h"
#include "engine/files/index_file.h"
#include "engine/files/record_sort.h"
#include "engine/sql/sql_group_folder.h"
#include "engine/sql/sql_internal.h"
#include "engine/sql/sql_join_planner.h"
#include "engine/sql/sql_join_walk.h"
#include "engine/sql/sql_keyset_road.h"
#include "engine/sql/sql_result_builder.h"
#include "engine/services/stored_integers.h"
#include "engine/sql/sql_top_walk.h"
#include "engine/tables/data_table.h"
#include "engine/tables/table_locks.h"
#include "engine/tables/table_names.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_probes.h"
#include "engine/cursor/cursor_bounds.h"

namespace ldb {

namespace {

// The stored tests of a lone table go to its cursor for the walk, which
// passes over the records that fail them where they lie, copying only the
// rows that pass; they come back when the walk ends, however it ends.
class TWalkTests {
 public:
  TWalkTests(TQueryRun& run, std::size_t sources) : Run(run) {
    if (sources != 1 || Run.RowTests.empty()) return;
    TSourceTable* table = Run.RowTests.front().Table;
    for (const TQueryRun::TRowTest& row : Run.RowTests)
      if (row.Table != table) return;
    TDataCursor* cursor = table ? table->Cursor() : nullptr;
    if (cursor == nullptr || cursor->IsRemote() || cursor->GetTable() == nullptr) return;
    Moved = std::move(Run.RowTests);
    Run.RowTests.clear();
    Cursor = cursor;
    if (Moved.size() == 1) {
      Cursor->Filters().SetWalkTest(Moved.front().Test);
      return;
    }
    Cursor->Filters().SetWalkTest([this](void* data, TDataCursor& c, const std::uint8_t* record, std::int32_t n) {
      for (const TQueryRun::TRowTest& row : Moved)
        if (!row.Test(data, c, record, n)) return false;
      return true;
    });
  }
  ~TWalkTests() {
    if (Cursor == nullptr) return;
    Cursor->Filters().SetWalkTest({});
    Run.RowTests = std::move(Moved);
  }
  TWalkTests(const TWalkTests&) = delete;
  TWalkTests& operator=(const TWalkTests&) = delete;

 private:
  TQueryRun& Run;
  TDataCursor* Cursor = nullptr;
  std::vector<TQueryRun::TRowTest> Moved;
};

}  // namespace

// ---- the SELECT run ----------------------------------------------------------------------------

void TSelectRun::Execute() {
  OpenSources();
  if (Query.LiveResult()) {
    RunLive();
    return;
  }
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  struct THeldLocks {
    TDataQuery& query;
    bool held = false;
    ~THeldLocks() {
      if (!held) return;
      for (const auto& source : query.Sources()) {
        try {
          source->Cursor()->Locks().ReleaseHeldReadLock();
        } catch (...) {
        }
      }
    }
  } locks{Query};
  if (Query.WithLocks()) {
    // In the order writers take their locks in, and given back while one
    // stays busy (LockEachInOrder): a writer that holds one of these tables
    // never waits for this statement while it waits for the writer.
    std::vector<TDataCursor*> held;
    for (const auto& source : Query.Sources()) held.push_back(source->Cursor());
    const auto orderKey = [](TDataCursor* c) {
      return c->GetTable() ? TransactionOrderKey(c->GetTable()->Name()) : std::string();
    };
    std::stable_sort(held.begin(), held.end(),
                     [&](TDataCursor* a, TDataCursor* b) { return orderKey(a) < orderKey(b); });
    const std::size_t busy = LockEachInOrder(
        held.size(), [&](std::size_t i) { return held[i]->Locks().TryHoldReadLock(); },
        [&](std::size_t i) { held[i]->Locks().ReleaseHeldReadLock(); });
    if (busy < held.size())
      RaiseEngineError(LDB_LOCKTIMEOUT, {}, {}, held[busy]->GetDatabase().GetLocation(),
                       held[busy]->GetTable()->Name());
    locks.held = true;
  }
  result.Filters().DropFilter(kAllFilters);
  // Emptying writes every file's header; a one-row result is written over.
  rewriteRow_ = KeepsAggregateRow(result);
  if (!rewriteRow_ && (!Query.Outcome().ResultTableUntouched || result.Navigator().RecordCount() != 0))
    result.Maintenance().EmptyTable();
  Query.Outcome().ResultTableUntouched = false;
  // TOP 0: no table is read (a union's limit applies to the whole). A row
  // count of 0 still walks, for the rows counted before the limit.
  const bool noneWanted = Query.Top() == 0 && !Query.HasUnion() && !Query.UnionBranch();
  if (noneWanted) loopLimit_ = 0;
  else if (Query.Road().DescribedSources) Run.NoRows = true;  // a WHERE conjunct fails for every row
  else if (!(whereHeld_ = DriveFromGatheredKeys())) PlanJoins();
  struct TProbedRun {
    TJoinWalk& walk;
    ~TProbedRun() {
      try {
        walk.EndProbedRun();
      } catch (...) {
      }
    }
  } probed{Walk};
  // Described tables are read by no walk: no page list is made ready.
  if (!Query.Road().DescribedSources) Walk.BeginProbedRun();
  if (Query.Grouped() && Query.AggregateOnly()) {
    RunAggregate();
  } else if (noneWanted || Run.NoRows) {
    // An empty result, grouped and ordered as any other.
    GroupRows();
    OrderAndLimit();
  } else if (!RunByInnerKey()) {
    if (whereHeld_) {
      // The index's keys could not answer after all: WHERE filters the
      // tables as for any walk. The order the rows come in does not show.
      whereHeld_ = false;
      Walk.PushWhere();
    }
    if (!Run.NoRows) WalkRows();
    GroupRows();
    OrderAndLimit();
  }
  if (reported_ != 100) Progress(100);
  // The filters are made again over the rows written, from the first row:
  // the position the writes left is not worth finding again (a server's
  // cursor goes to its first row with its refresh as it is).
  result.Refresh(!result.IsRemote());
  result.SetToBegin();
}

bool TSelectRun::KeepsAggregateRow(TDataCursor& result) {
  if (!Query.Grouped() || !Query.AggregateOnly() || Query.HasUnion() || Query.UnionBranch()) return false;
  if (Query.OutputLimit() == 0 || result.IsRemote() || result.GetTable() == nullptr) return false;
  // A change inside a transaction would be taken back with it, leaving the
  // row of the run before.
  if (result.GetTable()->InTransaction()) return false;
  // A BLOB value would have its chain given back and stored anew: only plain
  // values are written over.
  const TDataFile& data = result.GetTable()->DataFile();
  if (data.GetBlobFieldCount() != 0) return false;
  // Exactly the one record slot, live: the row then stands where a first
  // append into the emptied table would put it.
  if (result.Navigator().RecordCount() != 1 || data.GetNextRecordNumber() != 2 || data.GetFreeListHead() != 0) return false;
  // A row a transaction took back from under the table cannot be read: that
  // table is emptied as any other.
  keptRow_.assign(result.Layout().RecordSize, 0);
  try {
    result.SetToBegin();
    return result.GetNextRecord(keptRow_.data()) == 0;
  } catch (const ELDBEngineError&) {
    return false;
  }
}

void TSelectRun::Progress(int percent) {
  Query.ReportProgress(percent, abort_);
  reported_ = percent;
}

void TSelectRun::OpenSources() {
  // The conditions bind and filter by the table's own fields.
  EndLiveView();
  Walk.ResetFilters();
  Query.CheckConditionTypes();
  if (!Query.LiveResult()) TJoinPlanner(Query).SplitJoinConditions();
  // Every walk positions its tables itself; a table read by no walk is
  // left as it was described.
  if (!Query.Road().DescribedSources)
    for (const auto& source : Query.Sources()) source->Cursor()->Refresh(true);
  for (const auto& table : Query.AutoIncTables()) {
    if (table->Cursor() == nullptr) RaiseSqlError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    table->Cursor()->Refresh();
  }
}

void TSelectRun::RunLive() {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  Walk.PushWhere();
  ShowLiveView();
  // The walk from the start left the cursor before its first record; only
  // filters, or a cut found by walking, moved it since.
  if (!Query.LiveView() || Query.HasWhere() || TableIndexDescriptor(result, result.Index().Slot).NoSubtreeCounts())
    result.SetToBegin();
}

void TSelectRun::PlanJoins() {
  TJoinPlanner(Query).TightenLeftJoins();
  if (Query.HasOrderBy() && Query.Road().OrderByIndexMatched && Query.Sources().size() == 1 && !Query.HasJoins() &&
      !Query.Grouped() && !Query.Distinct() && !Query.HasUnion() && !Query.UnionBranch()) {
    Query.FirstSource()->Cursor()->SetIndexNumber(Query.Road().OrderByIndex, true);
    Run.OrderedByWalk = true;
  }
  Walk.PushWhere();
  if (!Run.NoRows) TJoinPlanner(Query).ReorderJoins();
}

void TSelectRun::WalkRows() {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  Run.ResultRecord.assign(result.Layout().RecordSize, 0);
  TSourceTable& driving = *Query.FirstSource();
  const std::int32_t total = std::max<std::int32_t>(driving.Cursor()->Navigator().RecordCount(), 1);
  const int step = Query.ProgressStep();
  std::int32_t counter = 1;
  std::int32_t lastPhysical = -1;
  const bool sorted = (Query.HasOrderBy() && !Run.OrderedByWalk) || Query.Grouped() || Query.Distinct() ||
                      Query.HasUnion() || Query.UnionBranch();
  loopLimit_ = sorted ? -1 : Query.OutputLimit();
  top_ = Builder.TopRowsKeeper();
  TTopRecords* const top = top_.get();
  // Whether a row can enter the kept rows shows in its ORDER BY columns:
  // the rest of the row is filled only for rows that do. Not with computed
  // columns, whose evaluation is owed for every row.
  const bool computed = Query.HasComputedColumns() || std::any_of(Query.Columns().begin(), Query.Columns().end(),
                                                                  [](const auto& c) { return c->Computed; });
  std::vector<std::size_t> topKeyColumns;
  if (top && !computed)
    for (const auto& item : Query.OrderBy()) topKeyColumns.push_back(std::size_t(item->ColumnNumber - 1));
  // Rows go to the result a block at a time. A result to be sorted that
  // fits the record cache is appended row by row, so that the sort finds it
  // all in memory.
  constexpr std::size_t kPendingBytes = 256 * 1024;
  const std::size_t recordSize = Run.ResultRecord.size();
  const bool bulk =
      !top && !Query.Road().HasBlobColumns && !Query.Road().HasComputedBlob && result.Maintenance().CanAppendInBulk();
  std::vector<std::uint8_t> pending;
  bool spilled = false;
  const auto appendPending = [&](bool last) {
    if (pending.empty()) return;
    const std::size_t count = pending.size() / recordSize;
    if (sorted && last && !spilled && result.GetTable() != nullptr &&
        count <= result.GetTable()->DataFile().RecordCacheCapacity()) {
      for (std::size_t i = 0; i < count; ++i) result.Changes().AppendRecord(pending.data() + i * recordSize, false);
    } else {
      result.Maintenance().AppendInBulk(pending.data(), count);
      spilled = true;
    }
    pending.clear();
  };
  // The keys gathered by the bulk appends go into the result's index on
  // every way out, so that what the result counts it can also find.
  struct TBulkKeys {
    TDataCursor& result;
    ~TBulkKeys() {
      try {
        result.Maintenance().FinishBulkAppend();
      } catch (...) {
      }
    }
  } bulkKeys{result};
  const TWalkTests walkTests(Run, Query.Sources().size());
  // The records a limited order would not keep are passed over where they lie.
  const std::unique_ptr<TTopRowWalk> topWalk =
      topKeyColumns.empty() ? nullptr : Builder.TopRowWalk(*top, topKeyColumns);
  const bool rowConditions =
      !Run.RowTests.empty() || (Query.HasJoinRowCondition() && Query.JoinRowCondition()) || Run.RowCondition;
  // A sub-select that only x IN (SELECT ...) reads gathers its values into
  // the set the outer rows look up, writing no row of its own.
  const bool gather = Query.GathersValuesOnly();
  if (gather) Run.Values.BeginGathering(result, Query.Columns().front()->ResultFieldNumber);
  // Nobody to tell: the walk leaves the progress alone.
  const bool reportsProgress = bool(Query.Statement()->ProgressCallback);
  std::int64_t rows = 0;
  std::uint8_t* const record = Run.ResultRecord.data();
  // Grouped rows fold into their groups as they come where the keys allow.
  std::unique_ptr<TGroupFolder> groups = top || gather ? nullptr : TGroupFolder::For(Query, Builder);
  bool restart = false;
  do {
    restart = false;
    rows = 0;
    if (loopLimit_ != 0 && Walk.FirstJoinedRow()) {
      do {
        if (abort_) break;
        const std::int32_t physical = reportsProgress ? driving.Cursor()->Navigator().PhysicalRecordNumber() : lastPhysical;
        if (physical != lastPhysical) {
          lastPhysical = physical;
          const int percent = static_cast<int>(std::nearbyint(100.0 * counter / total));
          if (percent >= reported_ + step) Progress(percent);
          ++counter;
        }
        if (rowConditions && !Walk.RowConditionsHold()) continue;
        if (!topKeyColumns.empty()) {
          StoreLE32(record + 5, std::int32_t(rows + 1));
          for (const std::size_t column : topKeyColumns) Builder.FillResultColumn(column, record);
          if (!top->Admits(record)) {
            ++rows;
            continue;
          }
        }
        result.Changes().InitRecordDefaults(record);
        Builder.FillResultRow(record);
        if (computed) Builder.EvaluateComputedColumns(record);
        if (gather) {
          Run.Values.Gather(result, record);
          ++rows;
          continue;
        }
        if (groups) {
          if (groups->Fold(record)) {
            ++rows;
            continue;
          }
          // Too many groups to keep: the walk starts again and writes its
          // rows for the sort to group.
          groups.reset();
          restart = true;
          break;
        }
        if (top) {
          // The row's place among equal keys: the record ID it would get as
          // the next row of the result.
          StoreLE32(record + 5, std::int32_t(rows + 1));
          top->Offer(record);
          ++rows;
          continue;
        }
        if (bulk) {
          pending.insert(pending.end(), Run.ResultRecord.begin(), Run.ResultRecord.end());
          if (pending.size() >= kPendingBytes) appendPending(false);
          ++rows;
          if (loopLimit_ >= 0 && rows >= loopLimit_) break;
          continue;
        }
        result.Changes().AppendRecord(record, false);
        if (Query.Road().HasBlobColumns) result.Blobs().FreeAllBlobs(true);
        ++rows;
        if (Query.Road().HasBlobColumns)
          for (const auto& source : Query.Sources()) source->Cursor()->Blobs().FreeAllBlobs(true);
        if (loopLimit_ >= 0 && rows >= loopLimit_) break;
      } while (Walk.NextJoinedRow());
    }
  } while (restart);
  if (groups) {
    groups->WriteGroups();
    groupsFolded_ = true;
  }
  if (gather) Run.Values.EndGathering();
  rows_ = rows;
  keptRowsCounted_ = topWalk ? topWalk->Rows() : rows;
  appendPending(true);
  result.Maintenance().FinishBulkAppend();
  if (top) {
    for (const std::uint8_t* row : top->Rows()) {
      std::memcpy(record, row, Run.ResultRecord.size());
      result.Changes().AppendRecord(record, false);
    }
  }
}

void TSelectRun::GroupRows() {
  const std::int64_t limit = (Query.UnionBranch() || Query.HasUnion()) ? -1 : Query.OutputLimit();
  const bool limited = !Query.HasOrderBy() || Query.Road().OrderBySatisfied;
  std::vector<std::pair<std::int16_t, bool>> keys;
  if (Query.Distinct()) {
    for (const auto& column : Query.Columns()) keys.emplace_back(column->ResultFieldNumber, false);
    Builder.SortResult(keys, false, true, false, limited ? limit : -1);
  } else if (Query.Grouped() && !Query.AggregateOnly()) {
    Run.FirstFold = true;
    for (const auto& item : Query.GroupBy()) keys.emplace_back(item->ColumnNumber, false);
    // Groups folded by the walk are only put in their order.
    Builder.SortResult(keys, false, false, !groupsFolded_, limited ? limit : -1);
  }
}

void TSelectRun::OrderAndLimit() {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  const bool unions = Query.HasUnion() || Query.UnionBranch();
  const std::int64_t limit = unions ? -1 : Query.OutputLimit();
  const bool cutBefore =
      (loopLimit_ >= 0 && rows_ >= loopLimit_) ||
      ((Query.Distinct() || Query.Grouped()) && (!Query.HasOrderBy() || Query.Road().OrderBySatisfied) && limit >= 0 &&
       result.Navigator().RecordCount() >= limit);
  if (abort_) Query.Outcome().RowsBeforeLimit = -1;
  else if (top_) Query.Outcome().RowsBeforeLimit = keptRowsCounted_;
  else if (!cutBefore && !unions) Query.Outcome().RowsBeforeLimit = result.Navigator().RecordCount();
  if (!unions) Builder.ApplyOrderBy(limit);
}

void TSelectRun::RunAggregate() {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  std::vector<std::uint8_t> work(result.Layout().RecordSize, 0), total(result.Layout().RecordSize, 0);
  std::memset(work.data(), 0, result.Layout().RecordSize);
  std::memset(total.data(), 0, result.Layout().RecordSize);
  bool folded = false;
  if (Run.NoRows || Query.OutputLimit() == 0) {
    // Nothing qualifies, or nothing is wanted: no table is read.
  } else if (Query.Road().CountStarShortcut && !Run.RowCondition && Run.RowTests.empty() &&
             !Query.HasJoinRowCondition()) {
    folded = true;
    const TResultField& column = *Query.Columns().front();
    std::uint8_t bytes[kValueBytes] = {};
    WriteStoredInteger(result.Fields().GetFieldDescriptor(column.ResultFieldNumber).Type(),
                 Query.FirstSource()->Cursor()->Navigator().RecordCount(), bytes);
    result.Fields().SetField(column.ResultFieldNumber, total.data(), false, false, bytes);
  } else if (Builder.BeginAddingUp()) {
    const TWalkTests walkTests(Run, Query.Sources().size());
    bool any = false;
    if (Walk.FirstJoinedRow()) {
      do {
        if (abort_) break;
        if (!Walk.RowConditionsHold()) continue;
        Builder.AddUpRow();
        any = true;
      } while (Walk.NextJoinedRow());
    }
    if (any) Builder.WriteAddedUp(total.data());
    Run.FirstFold = false;
    folded = any;
  } else {
    Run.FirstFold = true;
    bool first = true;
    const TWalkTests walkTests(Run, Query.Sources().size());
    if (Walk.FirstJoinedRow()) {
      do {
        if (abort_) break;
        if (!Walk.RowConditionsHold()) continue;
        std::memset(work.data(), 0, result.Layout().RecordSize);
        Builder.FillResultRow(work.data());
        Builder.EvaluateComputedColumns(work.data());
        if (first) {
          Builder.FoldGroupRow(true, work.data(), work.data());
          total = work;
          first = false;
        } else {
          Builder.FoldGroupRow(false, work.data(), total.data());
        }
      } while (Walk.NextJoinedRow());
    }
    folded = !first;
  }
  if (folded) {
    Builder.FinishAverages(total.data());
  } else {
    // No row qualified, whichever road the conditions took: a count of
    // nothing is 0; every other aggregate (AVG too) has no value.
    for (const auto& column : Query.Columns()) {
      if (column->Aggregate != agCount) continue;
      std::uint8_t bytes[kValueBytes] = {};
      WriteStoredInteger(result.Fields().GetFieldDescriptor(column->ResultFieldNumber).Type(), 0, bytes);
      result.Fields().SetField(column->ResultFieldNumber, total.data(), false, false, bytes);
    }
  }
  if (Query.OutputLimit() == 0) return;
  if (!rewriteRow_) {
    result.Changes().AppendRecord(total.data(), false);
    return;
  }
  // The row's own number and ID stay as the last run's append made them. A
  // row that already holds these values (a statement run again over tables
  // that did not change, a rowless answer) is left as it lies.
  if (keptRow_.size() == total.size()) {
    std::memcpy(total.data(), keptRow_.data(), std::size_t(kRecordPrefixSize));
    if (std::memcmp(total.data(), keptRow_.data(), total.size()) == 0) return;
  }
  std::vector<std::uint8_t> old(result.Layout().RecordSize, 0);
  result.SetToBegin();
  CheckCursorResult(result, result.GetNextRecord(old.data()));
  std::memcpy(total.data(), old.data(), std::size_t(kRecordPrefixSize));
  result.Changes().ModifyRecord(total.data(), true, false);
}

void TSelectRun::EndLiveView() {
  if (!Query.LiveView()) return;
  TDataCursor& cursor = *Query.FirstSource()->Cursor();
  cursor.Fields().ShowFields({});
  cursor.Bounds().LimitToFirstRows(-1);
}

void TSelectRun::ShowLiveView() {
  if (!Query.LiveView()) return;
  TDataCursor& cursor = *Query.FirstSource()->Cursor();
  const std::int64_t limit = Query.OutputLimit();
  if (limit >= 0) {
    // The order's bounds or its filter's bitmap count every row it holds.
    Query.Outcome().RowsBeforeLimit = cursor.Navigator().RecordCount();
    cursor.Bounds().LimitToFirstRows(static_cast<std::int32_t>(std::min<std::int64_t>(limit, INT32_MAX)));
  }
  if (!Query.Road().ViewFields.empty()) cursor.Fields().ShowFields(Query.Road().ViewFields);
}

// Grouping a two-table join on the unique key of its inner table, with
// counts of the outer table's rows: the groups and their counts come from the
// outer table's rows and the inner table's index alone, and only the rows the
// result keeps read their inner record.
//
// The shape: the driving table finds its partner by a unique integer key
// (the key road of a join edge), the query groups on that key column, every
// other plain column is the inner table's, the aggregates are COUNTs of the
// driving table's columns or COUNT(*), and ORDER BY and HAVING read only the
// counts and the key. Every group of the general road is one key with a
// partner, so its rows are: the outer rows' keys gathered and counted, each
// key kept when the index holds it (a row whose partner is missing joins
// nothing), HAVING on the counts, ordered as the sort of the grouped rows
// orders them (the group's key breaking ties, the order the grouping sort
// leaves them in), cut to the row limit, and then each kept row filled from
// its inner record, looked up by key.

namespace {

bool IsPlainInteger(std::uint8_t type) {
  return type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint;
}



bool NamesSubSelect(const TExpToken* node) {
  if (node == nullptr) return false;
  if (node->TokenClass == tcSubSelect) return true;
  if (node->TokenClass == tcPredicate && (node->Code == prInSelect || node->Code == prNotInSelect)) return true;
  if (NamesSubSelect(node->Left) || NamesSubSelect(node->Right) || NamesSubSelect(node->Third)) return true;
  for (const TExpToken* argument : node->Arguments)
    if (NamesSubSelect(argument)) return true;
  return false;
}

// Every column the tree reads is one of the given result fields.
bool ReadsOnlyFields(const TExpToken* node, const std::vector<std::int16_t>& fields) {
  if (node == nullptr) return true;
  if (node->TokenClass == tcColumn &&
      std::find(fields.begin(), fields.end(), static_cast<std::int16_t>(node->FieldNumber)) == fields.end())
    return false;
  if (!ReadsOnlyFields(node->Left, fields) || !ReadsOnlyFields(node->Right, fields) ||
      !ReadsOnlyFields(node->Third, fields))
    return false;
  for (const TExpToken* argument : node->Arguments)
    if (!ReadsOnlyFields(argument, fields)) return false;
  return true;
}

// The tables a condition's columns are of, each once.
void TablesOf(const TExpToken* node, std::vector<const ISourceTable*>& tables) {
  if (node == nullptr) return;
  if (node->SourceTable != nullptr && std::find(tables.begin(), tables.end(), node->SourceTable) == tables.end())
    tables.push_back(node->SourceTable);
  TablesOf(node->Left, tables);
  TablesOf(node->Right, tables);
  TablesOf(node->Third, tables);
  for (const TExpToken* argument : node->Arguments) TablesOf(argument, tables);
}

// The slot of an index of the table whose keys start with the filtered
// column and then the key column, ascending (-1 none).
int KeyRangeIndex(TDataCursor& cursor, int filtered, int keyField) {
  const int secondary = SecondaryIndexCount(cursor);
  for (int slot = InternalPrimaryIndex(cursor) ? 1 : 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = TableIndexDescriptor(cursor, slot);
    if (d.FieldCount() < 2 || d.RebuildMark() || d.DropMark() || d.Temporary() || d.Descending() ||
        d.FieldDescending(1) || d.FieldNumber(0) != filtered || d.FieldNumber(1) != keyField)
      continue;
    return slot;
  }
  return -1;
}

// The column of a test of one column against constants: equal to one, or
// in a list of them (given in constants); null for any other test.
const TExpToken* ConstantTestColumn(const TExpToken* test, std::vector<const TExpToken*>* constants = nullptr) {
  if (test == nullptr) return nullptr;
  const TExpToken* column = nullptr;
  std::vector<const TExpToken*> given;
  if (test->TokenClass == tcPredicate && test->Code == prIn && test->Arguments.size() >= 2) {
    column = test->Arguments[0];
    given.assign(test->Arguments.begin() + 1, test->Arguments.end());
  } else if (test->TokenClass == tcBinary && test->Code == opEqual) {
    column = test->Left;
    given.push_back(test->Right);
  }
  if (column == nullptr || column->TokenClass != tcColumn) return nullptr;
  for (const TExpToken* constant : given)
    if (constant == nullptr || constant->TokenClass != tcConstant) return nullptr;
  if (constants) *constants = std::move(given);
  return column;
}

// The key column's values of the table's rows that a constant test of its
// column holds for, read from the keys of an index on that column and the
// key: one ascending run per distinct constant, runEnds[i] the end of the
// i-th. False, with nothing gathered, when no such index or value serves.
bool KeysOfConstantTest(TSourceTable& table, const TExpToken* test, int keyField, std::vector<std::int32_t>& keys,
                        std::vector<std::size_t>& runEnds, std::int64_t least = 0,
                        std::vector<std::uint8_t>* marks = nullptr, bool* othersMarked = nullptr) {
  TDataCursor& cursor = *table.Cursor();
  std::vector<const TExpToken*> constants;
  const TExpToken* column = ConstantTestColumn(test, &constants);
  if (column == nullptr || column->SourceTable != &table || column->FieldNumber < 1 ||
      column->FieldNumber > cursor.Layout().FieldCount || column->FieldNumber == keyField)
    return false;
  // Each distinct value once: a list that names one twice keeps each row
  // once. A NULL in the list is left to the filter, which has its own
  // answer for it.
  std::vector<std::vector<std::uint8_t>> values;
  for (const TExpToken* constant : constants) {
    std::vector<std::uint8_t> value;
    bool isNull = false;
    if (!TCursorFilters::ConstantKeyValue(*column, constant, value, isNull)) return false;
    if (isNull) return false;
    if (std::find(values.begin(), values.end(), value) != values.end()) continue;
    values.push_back(std::move(value));
  }
  const int chosen = KeyRangeIndex(cursor, column->FieldNumber, keyField);
  if (chosen < 0) return false;
  // One state of the table for every range, as the record walk sees one.
  const TReadLockedOrder locked(cursor, chosen);
  if (marks != nullptr) return cursor.Probes().MarkSecondIntegersOfKeys(values, least, *marks, *othersMarked);
  return cursor.Probes().SecondIntegersOfKeys(values, keys, runEnds);
}

}  // namespace

bool TSelectRun::GatherKeysFromIndex(TSourceTable& outer, int keyField, std::uint8_t keyType,
                                     const std::vector<std::size_t>& counts, std::vector<std::int32_t>& keys,
                                     std::vector<std::size_t>& runEnds) {
  if (keyType != kFieldInteger || outer.TableCondition || !Query.HasWhere() || !Query.Where()) return false;
  // The one condition on the driving table: its column equal to a constant,
  // or in a list of them. A condition on the inner table alone is the held
  // one (heldInner_), answered from that table's own index.
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Query.Where().get(), conjuncts);
  const TExpToken* test = nullptr;
  for (const TExpToken* conjunct : conjuncts) {
    std::vector<const ISourceTable*> tables;
    TablesOf(conjunct, tables);
    if (tables.empty()) return false;
    if (std::find(tables.begin(), tables.end(), &outer) == tables.end()) {
      if (conjunct != heldInner_) return false;
      continue;
    }
    if (tables.size() != 1 || test != nullptr) return false;
    test = conjunct;
  }
  const TExpToken* column = ConstantTestColumn(test);
  if (column == nullptr) return false;
  // Only the filtered column and the key are read: both are in every
  // gathered row.
  for (const std::size_t i : counts) {
    const TResultField& counted = *Query.Columns()[i];
    if (!counted.CountStar && counted.FieldNumber != column->FieldNumber && counted.FieldNumber != keyField)
      return false;
  }
  return KeysOfConstantTest(outer, test, keyField, keys, runEnds);
}

bool TSelectRun::KeepHeldInnerKeys(TSourceTable& inner, int keyField, std::uint8_t keyType, TKeyRows& keyed) {
  if (heldInner_ == nullptr) return true;
  TDataCursor& cursor = *inner.Cursor();
  // Few keys against a large table: a record read and tested costs about
  // what a hundred keys of the condition's range do, so for a rare keyword
  // among the files of a common type the records are read instead.
  constexpr std::uint64_t kRecordsPerTestedKey = 128;
  const std::uint64_t records = std::uint64_t(std::max<std::int32_t>(cursor.Navigator().RecordCount(), 0));
  if (keyed.Keys.size() * kRecordsPerTestedKey < records) {
    const std::size_t recordSize = cursor.Layout().RecordSize;
    if (inner.RecordBuffer.size() < recordSize) inner.RecordBuffer.assign(recordSize, 0);
    std::vector<std::uint8_t> image(recordSize, 0);
    std::int32_t leaf = 0;
    keyed.KeepIf([&](std::int32_t key, std::uint32_t) {
      std::fill(image.begin(), image.end(), std::uint8_t(0));
      std::uint8_t bytes[8] = {};
      WriteStoredInteger(keyType, key, bytes);
      cursor.Fields().SetTableField(keyField, image.data(), false, bytes);
      // A key the table does not hold goes; the finishing roads drop it too.
      if (!cursor.Probes().ProbeUniqueKeyNear(image.data(), inner.RecordBuffer.data(), leaf)) return false;
      inner.AtEnd = false;
      return EvaluateCondition(*heldInner_, nullptr, &Query, Query.LanguageId(),
                               static_cast<std::uint16_t>(Query.SortId()));
    });
    return true;
  }
  std::vector<std::int32_t> held;
  std::vector<std::size_t> runEnds;
  // The held keys as a byte each of the kept keys' span, when that is not
  // much wider than they are many: a key kept is a byte asked, and the held
  // ones are never listed or merged.
  constexpr std::int64_t kSpanBytesPerKey = 32;
  if (!keyed.Keys.empty()) {
    const std::int64_t least = keyed.Keys.front(), span = std::int64_t(keyed.Keys.back()) - least + 1;
    if (span <= std::int64_t(keyed.Keys.size()) * kSpanBytesPerKey) {
      std::vector<std::uint8_t> marks(std::size_t(span), 0);
      bool othersMarked = false;
      if (!KeysOfConstantTest(inner, heldInner_, keyField, held, runEnds, least, &marks, &othersMarked)) return false;
      // The other values' keys marked (the condition's are most of the
      // table): a key of none of them is kept, and one the table does not
      // hold is dropped by the roads that finish, as every such key is.
      const std::uint8_t wanted = othersMarked ? 0 : 1;
      keyed.KeepIf([&](std::int32_t key, std::uint32_t) { return marks[std::size_t(key - least)] == wanted; });
      return true;
    }
  }
  if (!KeysOfConstantTest(inner, heldInner_, keyField, held, runEnds)) return false;
  // Several constants' runs merged into one ascending list of keys.
  if (runEnds.size() > 1) {
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
  }
  // Both ascend: one pass keeps the keys the inner condition holds for.
  std::size_t at = 0;
  keyed.KeepIf([&](std::int32_t key, std::uint32_t) {
    while (at < held.size() && held[at] < key) ++at;
    return at < held.size() && held[at] == key;
  });
  return true;
}

// RunByInnerKey's groups from the outer rows read one by one: each row's
// key with the counted columns it has a value in, ordered by key (equal keys
// in their order of arrival), then summed per key; ungrouped, each row
// stays, as a key.
void TSelectRun::GroupOuterRows(TSourceTable& outer, int outerKeyField, std::uint8_t keyType,
                                const std::vector<std::size_t>& counts, std::vector<std::int64_t>& groups) {
  const bool grouped = Query.Grouped();
  TDataCursor& outerCursor = *outer.Cursor();
  const std::size_t stride = counts.size() + 1;
  std::vector<std::int64_t> rows;
  rows.reserve(std::size_t(std::max<std::int32_t>(outerCursor.Navigator().RecordCount(), 0)) * stride);
  // A counted column may be any field of the outer table: its bare value
  // fits in a record's size.
  std::vector<std::uint8_t> stored(std::max<std::size_t>(outerCursor.Layout().RecordSize, 16), 0);
  if (Walk.PositionTable(outer)) {
    do {
      bool isNull = true;
      outerCursor.Fields().GetField(outerKeyField, outer.RecordBuffer.data(), isNull, stored.data());
      // NULL equals nothing: the row joins no partner.
      if (isNull) continue;
      rows.push_back(ReadStoredInteger(keyType, stored.data()));
      for (const std::size_t i : counts) {
        const TResultField& column = *Query.Columns()[i];
        bool valueNull = false;
        if (!column.CountStar) outerCursor.Fields().GetField(column.FieldNumber, outer.RecordBuffer.data(), valueNull, stored.data());
        rows.push_back(valueNull ? 0 : 1);
      }
    } while (Walk.AdvanceTable(outer));
  }
  const std::size_t rowCount = rows.size() / stride;
  // The rows by key, equal keys in their order of arrival. Rows that came
  // in key order (a table written in it) stay where they are.
  bool arrivedInOrder = true;
  for (std::size_t row = 1; row < rowCount && arrivedInOrder; ++row)
    arrivedInOrder = rows[(row - 1) * stride] <= rows[row * stride];
  std::vector<std::uint32_t> byKey;
  if (!arrivedInOrder) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> sorted(rowCount);
    for (std::size_t row = 0; row < rowCount; ++row) sorted[row] = {rows[row * stride], std::uint32_t(row)};
    std::sort(sorted.begin(), sorted.end());
    byKey.resize(rowCount);
    for (std::size_t at = 0; at < rowCount; ++at) byKey[at] = sorted[at].second;
  }
  const auto rowAt = [&](std::size_t at) { return arrivedInOrder ? at : std::size_t(byKey[at]); };
  const auto keyOf = [&](std::size_t row) { return rows[row * stride]; };

  // At most a group per row (ungrouped: a row's key and, for each further
  // row of it, the key again).
  groups.assign(rowCount * stride, 0);
  std::size_t filled = 0;
  for (std::size_t at = 0; at < rowCount;) {
    const std::int64_t key = keyOf(rowAt(at));
    const std::size_t first = filled;
    groups[first] = key;
    filled += stride;
    std::size_t equal = 0;
    for (; at < rowCount && keyOf(rowAt(at)) == key; ++at, ++equal)
      for (std::size_t c = 1; c < stride; ++c) groups[first + c] += rows[rowAt(at) * stride + c];
    if (!grouped)
      for (std::size_t k = 1; k < equal; ++k) groups[filled++] = key;
  }
  groups.resize(filled);
}

// A join of two tables whose only WHERE condition is one table's column
// equal to one of a few constants, answered by RunByInnerKey from that
// table's index of the column and its join key: the condition is never made
// a filter over the table (which would read those key ranges as well), and
// the record counts are not asked to choose the driving table. Only where the
// result is the same whichever table drives, so that a run that falls back to
// the general walk gives the same rows.
bool TSelectRun::DriveFromGatheredKeys() {
  heldInner_ = nullptr;
  if (Query.Kind() != skSelect || Query.LiveResult() || Query.Sources().size() != 2 || !Query.HasJoins() ||
      Query.NoJoinOptimize() || !Query.HasWhere() || !Query.Where() || Query.HasJoinRowCondition() ||
      Query.HasUnion() || Query.UnionBranch() || Query.Statement()->ProgressCallback)
    return false;
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Query.Where().get(), conjuncts);
  if (conjuncts.empty() || conjuncts.size() > 2) return false;
  // Either conjunct may be the driving table's; the other, if any, must be
  // a constant test of the other table that its own index answers.
  for (std::size_t pick = 0; pick < conjuncts.size(); ++pick)
    if (DriveFromGatheredKeys(conjuncts[pick], conjuncts.size() == 2 ? conjuncts[1 - pick] : nullptr)) return true;
  heldInner_ = nullptr;
  return false;
}

bool TSelectRun::DriveFromGatheredKeys(const TExpToken* test, const TExpToken* innerTest) {
  std::vector<const ISourceTable*> tables;
  TablesOf(test, tables);
  if (tables.size() != 1) return false;
  const TExpToken* column = ConstantTestColumn(test);
  if (column == nullptr || column->SourceTable != tables.front()) return false;
  TSourceTable* keyed = nullptr;
  TSourceTable* other = nullptr;
  for (const auto& source : Query.Sources()) (source.get() == tables.front() ? keyed : other) = source.get();
  if (keyed == nullptr || other == nullptr || keyed->TableCondition || other->TableCondition) return false;
  const TExpToken* innerColumn = nullptr;
  if (innerTest != nullptr) {
    std::vector<const ISourceTable*> innerTables;
    TablesOf(innerTest, innerTables);
    innerColumn = ConstantTestColumn(innerTest);
    if (innerTables.size() != 1 || innerTables.front() != other || innerColumn == nullptr ||
        innerColumn->SourceTable != other)
      return false;
  }
  // One INNER edge between the two, of an equality of a column of each.
  TJoin* join = nullptr;
  for (const auto& source : Query.Sources())
    for (const auto& edge : source->Joins) {
      if (join != nullptr) return false;
      join = edge.get();
    }
  if (join == nullptr || join->JoinType != jtInner || join->Lifted || !join->Condition) return false;
  const TExpToken* condition = join->Condition.get();
  if (condition->TokenClass != tcBinary || condition->Code != opEqual || condition->Left == nullptr ||
      condition->Right == nullptr || condition->Left->TokenClass != tcColumn || condition->Right->TokenClass != tcColumn)
    return false;
  const TExpToken* otherKey = condition->Left->SourceTable == other ? condition->Left : condition->Right;
  const TExpToken* keyedKey = otherKey == condition->Left ? condition->Right : condition->Left;
  if (otherKey->SourceTable != other || keyedKey->SourceTable != keyed || keyed->Cursor() == nullptr ||
      keyedKey->DataType != kFieldInteger || otherKey->DataType != kFieldInteger ||
      KeyRangeIndex(*keyed->Cursor(), column->FieldNumber, keyedKey->FieldNumber) < 0)
    return false;
  if (innerColumn != nullptr &&
      (other->Cursor() == nullptr || KeyRangeIndex(*other->Cursor(), innerColumn->FieldNumber, otherKey->FieldNumber) < 0))
    return false;
  // The other table's key is unique: rows of one key are one record's.
  if (other->Cursor() == nullptr) return false;
  TDataCursor& cursor = *other->Cursor();
  bool unique = false;
  const int secondary = SecondaryIndexCount(cursor);
  for (int slot = 0; slot <= secondary && slot < kDeletedIndexSlot && !unique; ++slot) {
    const TIndexDescriptor d = TableIndexDescriptor(cursor, slot);
    unique = d.Unique() && d.FieldCount() == 1 && d.FieldNumber(0) == otherKey->FieldNumber && !d.RebuildMark() &&
             !d.DropMark() && !d.Temporary();
  }
  std::int16_t keyColumn = 0;
  bool plainOther = true;
  for (const auto& c : Query.Columns()) {
    if (c->Computed || (c->Aggregate != agNone && c->Aggregate != agCount)) plainOther = false;
    if (c->Aggregate != agNone) continue;
    if (c->Table != other) plainOther = false;
    if (c->FieldNumber == otherKey->FieldNumber) keyColumn = c->ResultFieldNumber;
  }
  TJoinPlanner planner(Query);
  bool steady = false;
  if (Query.Grouped()) {
    // Grouped on that key, every plain column the other table's and the
    // rest counts: a group is one record's, whatever rows it counts, and
    // the grouped rows are sorted by ORDER BY, then by the key.
    steady = planner.ResultIgnoresJoinOrder() ||
             (unique && plainOther && keyColumn != 0 && Query.GroupBy().size() == 1 &&
              Query.GroupBy().front()->ColumnNumber == keyColumn);
  } else {
    // Ungrouped, every column the other table's and ordered by its key
    // among others: rows of one key are alike.
    steady = unique && plainOther && keyColumn != 0 && Query.HasOrderBy() &&
             std::any_of(Query.OrderBy().begin(), Query.OrderBy().end(),
                         [&](const auto& item) { return item->ColumnNumber == keyColumn; });
    for (const auto& c : Query.Columns()) steady = steady && c->Aggregate == agNone;
  }
  if (!steady) return false;
  heldInner_ = innerTest;
  planner.DriveFrom(*keyed);
  return true;
}

bool TSelectRun::RunByInnerKey() {
  // Ungrouped, the rows are ordered by the key, alone or after one inner
  // column (TKeysetRoad walks that column's order).
  const bool grouped = Query.Grouped();
  if (Query.Kind() != skSelect || Query.LiveResult() || Query.AggregateOnly() || Query.Distinct() || Query.HasUnion() ||
      Query.UnionBranch() || Query.Road().HasBlobColumns || Query.Road().HasComputedBlob ||
      Query.HasComputedColumns() || Query.HasAverage() || Query.Road().HiddenColumnCount > 0 ||
      Query.HasJoinRowCondition() || Run.RowCondition || !Run.RowTests.empty() || !Run.KeyProbes ||
      Query.Statement()->ProgressCallback || Query.Sources().size() != 2 ||
      (grouped ? Query.GroupBy().size() != 1 : !Query.HasOrderBy() || Query.HasHaving()))
    return false;
  TSourceTable& outer = *Query.FirstSource();
  if (outer.Joins.size() != 1 || outer.Cursor() == nullptr) return false;
  TJoin& join = *outer.Joins.front();
  TSourceTable& inner = *join.Inner;
  if (join.JoinType != jtInner || !join.Condition || join.Lifted || !inner.Joins.empty() || inner.TableCondition ||
      inner.Cursor() == nullptr)
    return false;
  TQueryRun::TEdge& edge = Run.Edge(join);
  if (!edge.Probe.Decided) Walk.StartKeyProbe(edge);
  const TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  if (!probe.Active || probe.Walks || probe.OuterColumnTable != &outer || probe.OuterTables.size() != 1 || probe.Column == nullptr ||
      probe.Outer == nullptr)
    return false;
  TDataCursor& outerCursor = *outer.Cursor();
  TDataCursor& innerCursor = *inner.Cursor();
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  const std::uint8_t keyType = probe.Column->DataType;
  const int keyField = probe.Column->FieldNumber;
  const int outerKeyField = probe.Outer->FieldNumber;

  // The columns: the inner table's plain columns, and counts of the outer
  // table's columns (or of rows) in a plain integer field.
  std::int16_t keyResultField = 0;
  std::vector<std::size_t> counts;
  std::vector<std::int16_t> countFields;
  for (std::size_t i = 0; i < Query.Columns().size(); ++i) {
    const TResultField& column = *Query.Columns()[i];
    if (column.Computed) return false;
    if (column.Aggregate == agNone) {
      if (column.Table != &inner) return false;
      if (column.FieldNumber == keyField) keyResultField = column.ResultFieldNumber;
      continue;
    }
    if (!grouped || column.Aggregate != agCount || (!column.CountStar && (column.Table != &outer || column.FieldNumber < 1 ||
                                                              column.FieldNumber > outerCursor.Layout().FieldCount)))
      return false;
    if (!IsPlainInteger(result.Fields().GetFieldDescriptor(column.ResultFieldNumber).Type())) return false;
    counts.push_back(i);
    countFields.push_back(column.ResultFieldNumber);
  }
  if (keyResultField == 0 || (grouped && Query.GroupBy().front()->ColumnNumber != keyResultField)) return false;
  std::vector<std::int16_t> readable = countFields;
  readable.push_back(keyResultField);
  // An order that reads the inner table's columns as well is the result
  // sort's: each kept group is filled from its inner record first.
  bool innerOrder = false;
  if (Query.HasOrderBy() && !Query.Road().OrderBySatisfied) {
    if (Query.OrderByNoCase()) return false;
    for (const auto& item : Query.OrderBy())
      if (std::find(readable.begin(), readable.end(), item->ColumnNumber) == readable.end()) innerOrder = true;
  }
  if (Query.HasHaving() && Query.Having() &&
      (NamesSubSelect(Query.Having().get()) || !ReadsOnlyFields(Query.Having().get(), readable)))
    return false;

  // The groups whose key the inner table holds, with their counts; ungrouped,
  // each row whose key it holds, in the order of their arrival among equal
  // keys.
  const std::size_t stride = counts.size() + 1;
  std::vector<std::int64_t> groups;
  std::vector<std::int32_t> gathered;
  std::vector<std::uint8_t> record(result.Layout().RecordSize, 0);
  const auto writeInteger = [&](std::int16_t field, std::int64_t value) {
    std::uint8_t bytes[256] = {};
    WriteStoredInteger(result.Fields().GetFieldDescriptor(field).Type(), value, bytes);
    result.Fields().SetField(field, record.data(), false, false, bytes);
  };
  const auto fillKnown = [&](const std::int64_t* group) {
    writeInteger(keyResultField, group[0]);
    for (std::size_t c = 0; c < counts.size(); ++c) writeInteger(countFields[c], group[c + 1]);
  };
  const bool having = Query.HasHaving() && Query.Having();
  const auto havingHolds = [&](const std::int64_t* group) {
    result.Changes().InitRecordDefaults(record.data());
    fillKnown(group);
    return Builder.HavingHolds(record.data());
  };
  // HAVING tested while the groups are made, before any partner is looked
  // up: a group it drops is never stored (all of several keywords keeps a
  // few of a million files).
  bool havingTested = false;
  std::vector<std::size_t> runEnds;
  const bool fromIndex = GatherKeysFromIndex(outer, outerKeyField, keyType, counts, gathered, runEnds);
  // WHERE was left for the index's keys to answer: the outer rows are not
  // filtered.
  if (!fromIndex && whereHeld_) return false;
  // Ungrouped rows ordered by an inner column go by the roads below alone.
  if (innerOrder && !grouped && !fromIndex) return false;
  if (fromIndex) {
    // Each key once with its number of rows, ascending; a value in every
    // counted column of every row, so a group's counts are its rows.
    TKeyRows keyed;
    // A HAVING of the counts alone has one answer per number of rows,
    // asked once for each while the keys are counted; one that reads the
    // key as well is asked of each group.
    const bool byRows = having && ReadsOnlyFields(Query.Having().get(), countFields);
    std::vector<std::int64_t> probe(stride, 0);
    const auto holdsFor = [&](std::int32_t key, std::uint32_t rows) {
      probe[0] = key;
      for (std::size_t c = 1; c < stride; ++c) probe[c] = std::int64_t(rows);
      return havingHolds(probe.data());
    };
    std::function<bool(std::uint32_t)> keepRows;
    if (byRows) keepRows = [&](std::uint32_t rows) { return holdsFor(0, rows); };
    CountKeysOfRuns(gathered, runEnds, keyed, keepRows);
    std::vector<std::int32_t>().swap(gathered);
    if (!KeepHeldInnerKeys(inner, keyField, keyType, keyed)) return false;
    keyed.Trim();
    if (having && !byRows) keyed.KeepIf(holdsFor);
    TKeysetRoad road(Query, Builder, inner, keyType, keyField, keyResultField, record, fillKnown);
    if (!innerOrder) return road.FinishFromKeys(keyed, countFields);
    if ((counts.size() == 1 || !grouped) && road.FinishInIndexOrder(keyed)) return true;
    if (road.FinishByColumnScan(keyed, counts.size())) return true;
    // Ungrouped, the rows of a key that is one row each are its group's: the
    // kept records read and sorted as groups are (the key decides ties).
    if (!grouped && keyed.TotalRows() != keyed.Keys.size()) return false;
    groups.resize(keyed.Keys.size() * stride);
    for (std::size_t i = 0; i < keyed.Keys.size(); ++i) {
      std::int64_t* group = groups.data() + i * stride;
      group[0] = keyed.Keys[i];
      for (std::size_t c = 1; c < stride; ++c) group[c] = std::int64_t(keyed.RowsOf(i));
    }
    havingTested = true;
  } else {
    GroupOuterRows(outer, outerKeyField, keyType, counts, groups);
  }
  if (having && !havingTested) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < groups.size() / stride; ++i) {
      const std::int64_t* group = groups.data() + i * stride;
      if (!havingHolds(group)) continue;
      if (kept != i) std::copy(group, group + stride, groups.begin() + std::ptrdiff_t(kept * stride));
      ++kept;
    }
    groups.resize(kept * stride);
  }
  std::vector<std::uint8_t> image(innerCursor.Layout().RecordSize, 0);
  const auto keyImage = [&](std::int64_t key) {
    std::fill(image.begin(), image.end(), std::uint8_t(0));
    std::uint8_t bytes[8] = {};
    WriteStoredInteger(keyType, key, bytes);
    innerCursor.Fields().SetTableField(keyField, image.data(), false, bytes);
  };
  if (inner.RecordBuffer.size() < innerCursor.Layout().RecordSize) inner.RecordBuffer.assign(innerCursor.Layout().RecordSize, 0);
  const std::int64_t limit = Query.OutputLimit();
  if (innerOrder) {
    // Every kept group's row, in key order as the grouping sort leaves
    // them, then the result's own sort: the look-up of each partner is
    // also the test that it exists.
    // With a row limit only the rows the sort would keep are written: the
    // others are passed over in memory, equal ones by their place in key
    // order, as the sort of the written rows orders them.
    const std::unique_ptr<TTopRecords> top = Builder.TopRowsKeeper(true);
    std::int64_t written = 0;
    std::int32_t leaf = 0;
    for (std::size_t i = 0; i < groups.size() / stride; ++i) {
      const std::int64_t* group = groups.data() + i * stride;
      keyImage(group[0]);
      if (!innerCursor.Probes().ProbeUniqueKeyNear(image.data(), inner.RecordBuffer.data(), leaf)) continue;
      inner.AtEnd = false;
      result.Changes().InitRecordDefaults(record.data());
      Builder.FillResultRow(record.data());
      fillKnown(group);
      ++written;
      if (top) {
        StoreLE32(record.data() + 5, std::int32_t(written));
        top->Offer(record.data());
        continue;
      }
      result.Changes().AppendRecord(record.data(), false);
    }
    if (top) {
      for (const std::uint8_t* row : top->Rows()) {
        std::memcpy(record.data(), row, record.size());
        result.Changes().AppendRecord(record.data(), false);
      }
    }
    Query.Outcome().RowsBeforeLimit = written;
    Builder.ApplyOrderBy(limit);
    return true;
  }
  // The keys go to the index in ascending order, all in one walk. A field
  // takes an integer as its little-endian image in the field's width: on a
  // little-endian host the groups' own 64-bit keys are those images.
  std::vector<std::uint8_t> values, held;
  const std::uint8_t* keyImages = reinterpret_cast<const std::uint8_t*>(groups.data());
  std::size_t imageStride = stride * sizeof(std::int64_t);
  if constexpr (std::endian::native != std::endian::little) {
    values.assign(groups.size() / stride * 8, 0);
    for (std::size_t i = 0; i < groups.size() / stride; ++i) WriteStoredInteger(keyType, groups[i * stride], &values[i * 8]);
    keyImages = values.data();
    imageStride = 8;
  }
  // A unique index of the key alone whose every entry shows and which
  // holds as many keys as there are integers from its first to its last
  // holds each of them: the groups' keys are then held when they lie in
  // between, which two records tell instead of a walk along every leaf
  // (a catalogue whose files were never removed).
  std::int64_t denseFirst = 0, denseLast = -1;
  const std::size_t groupCount = groups.size() / stride;
  if (groupCount > 0) DenseKeyRange(inner, keyField, keyType, denseFirst, denseLast);
  if (denseLast >= denseFirst) {
    // The keys outside are asked as before: a miss has its own road.
    held.resize(groupCount);
    std::vector<std::size_t> outside;
    for (std::size_t i = 0; i < groupCount; ++i) {
      const std::int64_t key = groups[i * stride];
      held[i] = key >= denseFirst && key <= denseLast ? 1 : 0;
      if (held[i] == 0) outside.push_back(i);
    }
    if (!outside.empty()) {
      std::vector<std::uint8_t> images(outside.size() * 8, 0), found;
      for (std::size_t k = 0; k < outside.size(); ++k) WriteStoredInteger(keyType, groups[outside[k] * stride], &images[k * 8]);
      innerCursor.Probes().HasUniqueKeysInOrder(keyField, images.data(), 8, outside.size(), found);
      for (std::size_t k = 0; k < outside.size(); ++k) held[outside[k]] = found[k];
    }
  } else {
    innerCursor.Probes().HasUniqueKeysInOrder(keyField, keyImages, imageStride, groupCount, held);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const std::int64_t* group = groups.data() + i * stride;
    if (held[i] == 0) continue;
    if (kept != i) std::copy(group, group + stride, groups.begin() + std::ptrdiff_t(kept * stride));
    ++kept;
  }
  groups.resize(kept * stride);

  // The order of the grouped rows: by ORDER BY, equal ones by key.
  const std::size_t keptCount = groups.size() / stride;
  const std::size_t shown = limit < 0 ? keptCount : std::min<std::size_t>(keptCount, std::size_t(limit));
  std::vector<std::uint32_t> order(keptCount);
  std::iota(order.begin(), order.end(), 0u);
  if (Query.HasOrderBy() && !Query.Road().OrderBySatisfied) {
    std::vector<std::pair<std::size_t, bool>> keys;
    for (const auto& item : Query.OrderBy()) {
      const auto at = std::find(readable.begin(), readable.end(), item->ColumnNumber) - readable.begin();
      // readable lists the counts first, then the key.
      keys.emplace_back(std::size_t(at) < counts.size() ? std::size_t(at) + 1 : 0, item->Descending);
    }
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
      const std::int64_t* x = groups.data() + std::size_t(a) * stride;
      const std::int64_t* y = groups.data() + std::size_t(b) * stride;
      for (const auto& [slot, descending] : keys) {
        if (x[slot] != y[slot]) return descending ? x[slot] > y[slot] : x[slot] < y[slot];
      }
      return x[0] < y[0];
    };
    if (!grouped) {
      // Equal keys stay in their order of arrival; rows ordered by the key
      // alone came in that order.
      const auto earlier = [&](std::uint32_t a, std::uint32_t b) {
        return before(a, b) && groups[std::size_t(a) * stride] != groups[std::size_t(b) * stride];
      };
      if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    } else if (shown < keptCount) {
      std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(shown), order.end(), before);
    } else {
      std::sort(order.begin(), order.end(), before);
    }
  }
  // As the grouping sort tells it: a run cut at the limit before ORDER BY
  // did not count every row.
  const bool cutBefore =
      grouped && (!Query.HasOrderBy() || Query.Road().OrderBySatisfied) && limit >= 0 && std::int64_t(keptCount) >= limit;
  Query.Outcome().RowsBeforeLimit = cutBefore ? -1 : std::int64_t(keptCount);

  // The kept rows, each from its inner record.
  for (std::size_t i = 0; i < shown; ++i) {
    const std::int64_t* group = groups.data() + std::size_t(order[i]) * stride;
    keyImage(group[0]);
    // A partner another process removed since the count gives no row.
    if (!innerCursor.Probes().ProbeUniqueKey(image.data(), inner.RecordBuffer.data())) continue;
    inner.AtEnd = false;
    result.Changes().InitRecordDefaults(record.data());
    Builder.FillResultRow(record.data());
    fillKnown(group);
    result.Changes().AppendRecord(record.data(), false);
  }
  return true;
}

}  // namespace ldb
