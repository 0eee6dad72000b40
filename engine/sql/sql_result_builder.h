// The rows of a SELECT's canned result: each joined row's columns written
// into the result record (plain columns copied as stored, the rest
// evaluated), grouped rows folded, averages finished, HAVING tested, the
// result sorted for DISTINCT, GROUP BY and ORDER BY, and the rows of later
// UNION branches appended. It works on the query's result cursor and the
// run's TQueryRun.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/sql/sql_statement_model.h"

namespace ldb {

class TTopRowWalk;

class TResultBuilder {
 public:
  TResultBuilder(TDataQuery& query, TQueryRun& run) : Query(query), Run(run) {}

  // Writes the current joined row's columns into `record` (computed ones
  // apart).
  void FillResultRow(std::uint8_t* record);
  void FillResultColumn(std::size_t index, std::uint8_t* record);
  void EvaluateComputedColumns(std::uint8_t* record);
  // Grouping callbacks of the sort: folds `incoming` into `kept` (the first
  // row of a group starts it), turns sums into averages, tests HAVING.
  bool FoldGroupRow(bool first, const std::uint8_t* incoming, std::uint8_t* kept);
  void FinishAverages(std::uint8_t* kept);
  // An aggregate-only select whose columns are COUNT(*), COUNTs of stored
  // columns and SUMs of stored integer columns into an integer result adds
  // each row up in place (AddUpRow) and writes the totals once
  // (WriteAddedUp), where the fold writes and folds a record per row. False,
  // nothing planned, for any other select list.
  bool BeginAddingUp();
  void AddUpRow();
  void WriteAddedUp(std::uint8_t* total);
  bool HavingHolds(const std::uint8_t* kept);
  // Sorts the result on the given (field, descending) keys.
  void SortResult(const std::vector<std::pair<std::int16_t, bool>>& keys, bool caseInsensitive, bool distinct,
                  bool grouping, std::int64_t limit);
  // The keeper of the first rows of a limited ORDER BY, or null when the
  // whole result is to be sorted.
  // groupsMade: the rows offered are whole groups already, made apart.
  std::unique_ptr<TTopRecords> TopRowsKeeper(bool groupsMade = false);
  // The kept rows' test of each record where it lies, when the run allows
  // it (sql_top_walk.cpp); null otherwise.
  std::unique_ptr<TTopRowWalk> TopRowWalk(TTopRecords& top, const std::vector<std::size_t>& keyColumns);
  // Sorts by ORDER BY unless the rows came in its order, keeping `limit`.
  void ApplyOrderBy(std::int64_t limit);
  // Appends the rows of every later UNION branch, then drops duplicates
  // unless UNION ALL.
  void AppendUnionBranches();

 private:
  // What a row's value gives a result column; no bytes at all for COUNT(*).
  struct TContribution {
    const std::uint8_t* Bytes = nullptr;
    std::int32_t Capacity = 0;
    bool IsNull = true;
    std::uint8_t DataType = 0;
    std::int32_t Size = 0;
    std::uint8_t Scale = 0;
  };
  static TContribution ContributionOf(const TExpToken& value);
  void WriteContribution(const TResultField& column, std::uint8_t* record, const TContribution& value);
  void PlanColumnCopies();
  bool FoldStoredInteger(const TResultField& column, const TFieldDescriptor& descriptor, bool first,
                         const std::uint8_t* incoming, std::uint8_t* kept);
  void RemoveUnionDuplicates();

  TDataQuery& Query;
  TQueryRun& Run;
};

}  // namespace ldb
