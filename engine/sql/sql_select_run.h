// One execution of a bound SELECT, step by step: the sources opened at
// their start, a live result given its filters and view, or a canned one
// filled by walking the joined rows (the join planned, WHERE pushed to the
// cursors, each qualifying row written), then grouped, ordered and cut to
// its row limit. Made afresh for each execution; the parsed query is left as
// it was apart from its result and the run's TQueryRun.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/sql/sql_join_walk.h"
#include "engine/sql/sql_keyset_road.h"
#include "engine/sql/sql_result_builder.h"

namespace ldb {

class TSelectRun {
 public:
  explicit TSelectRun(TDataQuery& query)
      : Query(query), Run(query.Run()), Walk(query, query.Run()), Builder(query, query.Run()) {}

  void Execute();

  // A live result read through a view of the table's cursor: back on the
  // table's own fields before the run, the limit and the columns after it.
  void EndLiveView();
  void ShowLiveView();

 private:
  // ---- the steps ----
  // Conditions typed and split, every source at its start.
  void OpenSources();
  // A live result: the WHERE filters on its cursor and its view.
  void RunLive();
  // Tightened and reordered joins, WHERE on the cursors, the probed run
  // begun; whether an index walk gives the ORDER BY.
  void PlanJoins();
  // Walks the joined rows into the result (or its kept first rows).
  void WalkRows();
  // A lone fold of every row for an aggregate-only select.
  void RunAggregate();
  // DISTINCT and GROUP BY sort the walked rows, folding groups.
  void GroupRows();
  // The rows counted before the limit, then ORDER BY and the limit.
  void OrderAndLimit();
  // A join on its inner table's unique key, grouped on that key with counts
  // of the outer rows or ordered by the key alone, answered from the outer
  // rows and the inner index, reading only the kept rows' inner records
  // (sql_select_run.cpp); false, with nothing done, for any other shape.
  bool RunByInnerKey();
  // RunByInnerKey's outer rows' keys, ascending, read from the keys of an
  // index on the filtered column and the key column, when the rows' only
  // condition is that column equal to one of a few constants and nothing
  // else of them is read (so each row has a value in every counted column);
  // false, with nothing gathered, otherwise.
  // The keys come as one ascending run per constant, runEnds[i] the end of
  // the i-th.
  bool GatherKeysFromIndex(TSourceTable& outer, int keyField, std::uint8_t keyType,
                           const std::vector<std::size_t>& counts, std::vector<std::int32_t>& keys,
                           std::vector<std::size_t>& runEnds);
  // Before PlanJoins: for a join RunByInnerKey can answer from one
  // table's index alone, that table drives and WHERE is held back (true);
  // false, with nothing done, otherwise.
  bool DriveFromGatheredKeys();
  // One choice of the driving table's conjunct (test) and the other
  // table's, if any (innerTest, then held in heldInner_).
  bool DriveFromGatheredKeys(const TExpToken* test, const TExpToken* innerTest);
  // The keys the held condition of the inner table holds for kept: read
  // from an index of its column and the key, or, for few keys, tested on
  // each key's record; false when no index answers.
  bool KeepHeldInnerKeys(TSourceTable& inner, int keyField, std::uint8_t keyType, TKeyRows& keyed);
  void GroupOuterRows(TSourceTable& outer, int outerKeyField, std::uint8_t keyType,
                      const std::vector<std::size_t>& counts, std::vector<std::int64_t>& groups);

  // Whether the result table holds the one row of the last run of this
  // aggregate-only query, and this run writes one row again.
  bool KeepsAggregateRow(TDataCursor& result);

  // The result's progress, told to the statement's callback.
  void Progress(int percent);

  TDataQuery& Query;
  TQueryRun& Run;
  TJoinWalk Walk;
  TResultBuilder Builder;

  // What the row walk leaves for the steps after it.
  std::unique_ptr<TTopRecords> top_;
  // The walk stopped at the row limit itself (-1: no limit in the walk).
  std::int64_t loopLimit_ = -1;
  std::int64_t rows_ = 0;
  // The rows a limited order's walk counted (-1: it could not count them).
  std::int64_t keptRowsCounted_ = 0;
  bool abort_ = false;
  // WHERE was not pushed to the cursors (DriveFromGatheredKeys).
  bool whereHeld_ = false;
  // The conjunct of WHERE on the inner table alone that RunByInnerKey
  // answers from that table's index (null: none).
  const TExpToken* heldInner_ = nullptr;
  // The walk folded the groups itself (TGroupFolder).
  bool groupsFolded_ = false;
  // The one row of an aggregate-only result goes over the row the last run
  // left (KeepsAggregateRow) instead of into an emptied table.
  bool rewriteRow_ = false;
  // That row as KeepsAggregateRow read it.
  std::vector<std::uint8_t> keptRow_;
  int reported_ = 0;
};

}  // namespace ldb
