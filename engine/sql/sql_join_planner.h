// The join tree of one query and where its conditions go: built when the
// query binds, tightened and reordered before a run. It works on the query's
// source tables and conditions and keeps no state of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/sql/sql_statement_model.h"

namespace ldb {

// The most tables one statement joins: each is a level of the walk.
inline constexpr std::size_t kMaxJoinTables = 256;

class TJoinPlanner {
 public:
  explicit TJoinPlanner(TDataQuery& query) : Query(query) {}

  // ---- binding ----
  // Record buffers, the join tree, the WHERE split and the join order: the
  // steps from open source tables to joined rows, the same for every kind.
  void BindJoins();
  void AllocateRecordBuffers();
  void ChainSources();
  void AttachJoinExpressions();
  void TurnRightJoins();
  void SplitWhere();
  void RenumberByLevel();
  // Raises an error unless every source hangs from exactly one edge below
  // the driving table, with no cycle.
  void CheckJoinTree() const;
  // Execution's first look at the edges: conjuncts of an edge condition
  // that are no join comparison move to the inner table's TableCondition
  // (several tables) or to WHERE (INNER edges); outer edges keep them.
  void SplitJoinConditions();
  // The parent of `table` in the join tree and the edge into it.
  TSourceTable* ParentOf(const TSourceTable& table, TJoin** edge = nullptr) const;
  // Moves `table` above its parent (recursively first the parent above its
  // own parent).
  void MoveUp(TSourceTable& table, std::size_t depth = 0);
  // Whether any LEFT edge stands above the table.
  bool BelowLeftJoin(const TSourceTable& table) const;

  // ---- before a run ----
  // A table joined by an INNER edge with fewer records than the driving
  // table drives instead, or one whose plan by cost is far cheaper.
  void ReorderJoins();
  // LEFT edges whose missing row a WHERE conjunct rejects become INNER,
  // where the driving order cannot show in the result.
  void TightenLeftJoins();
  // Whether `condition` fails on the table's missing row (a LEFT join's
  // unmatched outer row).
  bool FailsWithoutRow(const TExpToken& condition, TSourceTable& table);
  // Makes `table` the driving one (its INNER edges turned round).
  void DriveFrom(TSourceTable& table);
  // Whether the rows and their order come out the same whichever table
  // drives.
  bool ResultIgnoresJoinOrder() const;

 private:
  // A FROM list without JOIN clauses joins as one chain of tables: each
  // comparison between two tables goes to the edge into the later one, so
  // every table it names stands above it whatever order it was written in.
  void BuildJoinChain();
  // Whether the JOIN clauses are all INNER ones of a SELECT, whose
  // conditions then join with WHERE's (MoveJoinClausesToWhere).
  bool InnerJoinClausesOnly() const;
  void MoveJoinClausesToWhere();
  // Links the sources as a chain in the given order and hangs each join
  // comparison on the edge into the last table it names.
  void LinkJoinChain(const std::vector<TSourceTable*>& order, std::vector<TExpTree> comparisons);
  bool ComparisonTables(TExpToken& node, TSourceTable*& a, TSourceTable*& b);
  void CheckJoinTargets();
  // After binding: joins written later apply to the result of the ones
  // before them.
  void ApplyJoinsInWrittenOrder();
  void TightenLeftJoinsAboveLaterJoins();
  void LiftJoinsThatHoldWithoutLeftRows();
  void HangCrossJoinsFromRoot();
  // The LEFT edges on the way up from the table that were written before
  // the given place.
  std::vector<TJoin*> LeftJoinsAbove(const TSourceTable& table, std::size_t writtenBefore) const;
  void ReorderJoinChain();
  // The chain order whose planned cost is well below that of `greedy`
  // (sources by index), or `greedy` itself; either only where it costs
  // well below the written order, which stays otherwise.
  std::vector<std::size_t> CheaperChainOrder(std::vector<std::size_t> greedy);

 public:
  // Of the tables that may drive the join tree, the one whose planned cost
  // is well below that of `chosen` (the driver by record counts alone), or
  // `chosen` itself.
  TSourceTable* CheaperDriver(TSourceTable* chosen, const std::vector<TSourceTable*>& candidates);

 private:
  void SplitConjunct(TExpTree conjunct, std::vector<TExpTree>& keep);
  void AddJoinRowCondition(TExpTree condition);
  void HangBelow(TSourceTable& a, TSourceTable& b, TExpTree comparison);
  bool Reachable(const TSourceTable& from, const TSourceTable& to) const;

  TDataQuery& Query;
};

}  // namespace ldb
