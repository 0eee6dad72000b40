// The walk over a query's joined rows: the WHERE conjuncts that become
// cursor filters or per-row tests, the nested loops down the join tree with
// an edge's filter re-made (or its key looked up) for each outer row, and
// the conditions tested on each joined row. What a walk changes lives in the
// query's TQueryRun; the parsed query stays as it was.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/sql/sql_statement_model.h"

namespace ldb {

class TJoinWalk {
 public:
  TJoinWalk(TDataQuery& query, TQueryRun& run) : Query(query), Run(run) {}

  // Drops the filters a run left on the source cursors and starts a fresh run.
  void ResetFilters();
  // Conditions on one table become filters on its cursor, where an index
  // can serve them or the result is live; the rest is tested on each
  // joined row.
  void PushWhere();
  // Joins a lower and an upper bound of one indexed column into one
  // conjunct (owned by pairs).
  void PairColumnBounds(std::vector<const TExpToken*>& conjuncts, std::vector<TExpTree>& pairs);
  // A conjunct that names no column and fails: it fails for every row.
  bool FailsForEveryRow(const TExpToken& conjunct);
  // A SELECT's run probes its inner tables once per outer row: their index
  // caches hold the trees for the run, and edges may take the key road
  // (unless NOJOINOPTIMIZE); the end of the run gives the pages back and
  // the cursors their own index.
  void BeginProbedRun();
  void EndProbedRun();
  // Every table on its first (next) joined row; false past the last.
  bool FirstJoinedRow();
  bool NextJoinedRow();
  // The per-row tests and the joined-row condition hold for the current row.
  bool RowConditionsHold();
  // A lone table on its first (next) row, through its cursor's filters.
  bool PositionTable(TSourceTable& table);
  bool AdvanceTable(TSourceTable& table);

 private:
  bool FirstSubtreeRow(TSourceTable& table, bool position);
  bool NextSubtreeRow(TSourceTable& table);
  bool OpenEdgesFrom(TSourceTable& table, std::size_t first);
  bool OpenEdge(TJoin& join);

 public:
  // The key road of an edge (TKeyProbe): whether it applies, switching the
  // inner cursor to the index when it does; one look-up, false when this
  // outer row needs the filter road (the key road then ends for the run);
  // the end of the road, the cursor back on its own index.
  bool StartKeyProbe(TQueryRun::TEdge& edge);

 private:
  bool ProbeByKey(TQueryRun::TEdge& edge);
  // The key road over a unique index of several columns, each fixed by one
  // equality of the edge's condition.
  bool StartCompositeKeyProbe(TQueryRun::TEdge& edge);
  // The outer row's key written into the probe's image for one column
  // (through the evaluator) or several; false when it has no key.
  bool KeyImage(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor);
  bool CompositeKeyImage(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor);
  // The outer side's value of one key column, read from the outer row or
  // computed into `value`; false when it has no key of the column.
  bool KeyPartValue(const TExpToken& column, const TExpToken& outerSide, TSourceTable* outer,
                    std::uint8_t* stored, TExpTokenPtr& value);
  void HoldProbedTable(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor);
  // The direct copy of an outer column's stored key value into the probe's
  // image, planned once when the probe starts and made for each outer row.
  void PlanKeyCopy(TQueryRun::TEdge::TKeyProbe& probe, const TDataCursor& inner);
  bool CopyKeyValue(TQueryRun::TEdge::TKeyProbe& probe);
  // Gives the held lock back now and then, so a writer waits little.
  void KeepProbedTableHeld(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor);
  void ReleaseProbedTable(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor);
  // The probe set up on the index it switched to: it goes live, knowing the
  // outer tables its condition and key parts read.
  void ActivateKeyProbe(TQueryRun::TEdge& edge);
  void EndKeyProbe(TQueryRun::TEdge& edge);
  // The memo of rows found by key the probe keeps, shared where the inner
  // cursor has no filter of its own; the memo while it may answer; a
  // look-up through it.
  void ShareJoinMemo(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor);
  TJoinMemo* MemoInForce(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor);
  bool FindByKey(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor, TSourceTable& inner);
  // The leaf a look-up starts from (0: from the root) and, after it, the
  // leaf it ended in, kept for the next key.
  bool NearLeaf(TQueryRun::TEdge::TKeyProbe& probe, std::int32_t& leaf);
  void KeepLeaf(TQueryRun::TEdge::TKeyProbe& probe, bool near, std::int32_t leaf);
  // Whether a lock or the open mode keeps other writers out of the probed
  // table (its read lock taken for the run where it can be).
  bool ProbedTableSteady(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor);
  // The key walk: the outer row's first row of its key's run (the entries
  // read, or the memo asked), a record of the run, and the next row that
  // passes the table's own condition; false past the last.
  bool FirstRunRow(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor, TSourceTable& inner);
  bool LoadRunRow(TSourceTable& table, std::int32_t n);
  // The run's links from the index's entries read into memory (TKeyRun's
  // Entries), once the run has asked for enough keys; false where the index
  // must be asked.
  bool LinksFromList(TKeyRun& run, TDataCursor& cursor);
  bool NextRunRow(TSourceTable& table);
  void SetSubtreeAtEnd(TSourceTable& table);
  // Records in `edge` (when given) where the values went, for RebindOuterValues.
  TExpTree BindOuterValues(const TExpToken& condition, const TSourceTable& inner, TQueryRun::TEdge* edge = nullptr);
  // Writes the current outer row's values into the edge's bound condition;
  // false, with nothing changed, when the edge must be bound afresh.
  bool RebindOuterValues(TQueryRun::TEdge& edge);

  TDataQuery& Query;
  TQueryRun& Run;
};

}  // namespace ldb
