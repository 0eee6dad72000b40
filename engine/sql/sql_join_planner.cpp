// The join tree of a statement and the placing of its conditions.
//
// Every source table holds edges (TJoin) to the tables joined below it; the
// first source is the root and drives the nested loops. Binding chains the
// sources, hangs each JOIN clause from the table its condition names, turns
// RIGHT joins into LEFT ones by moving their inner table up, and splits the
// WHERE condition into join conditions, per-row conditions and what stays as
// a table filter.
#include "engine/sql/sql_join_planner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>

#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/sql/sql_group_folder.h"
#include "engine/sql/sql_internal.h"

namespace ldb {

namespace {

bool IsComparison(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcBinary && node->Code >= opEqual && node->Code <= opLessEqual;
}


// Takes the tree apart at its AND nodes, operands in order.
void CollectConjuncts(TExpTree node, std::vector<TExpTree>& conjuncts) {
  if (!node) return;
  if (IsAndCondition(node.get()) && node->Left != nullptr && node->Right != nullptr) {
    TExpTree left(node->Left);
    TExpTree right(node->Right);
    node->Left = node->Right = nullptr;
    node.reset();
    CollectConjuncts(std::move(left), conjuncts);
    CollectConjuncts(std::move(right), conjuncts);
    return;
  }
  node->Parent = nullptr;
  conjuncts.push_back(std::move(node));
}

// The operands of an AND chain, in order, the tree left as it is.
std::vector<const TExpToken*> AndOperands(const TExpToken* condition) {
  std::vector<const TExpToken*> operands;
  std::vector<const TExpToken*> pending{condition};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (IsAndCondition(node) && node->Left != nullptr && node->Right != nullptr) {
      pending.push_back(node->Right);
      pending.push_back(node->Left);
      continue;
    }
    operands.push_back(node);
  }
  return operands;
}

// Every comparison of an AND chain gets its operands exchanged.
void SwapComparisons(TExpToken* node) {
  if (node == nullptr) return;
  if (IsComparison(node)) {
    SwapComparisonOperands(*node);
    return;
  }
  if (IsAndCondition(node)) {
    SwapComparisons(node->Left);
    SwapComparisons(node->Right);
  }
}

std::string Quoted(const std::string& alias) { return "\"" + alias + "\""; }

// The table and every table hanging below it.
void CollectSubtree(const TSourceTable& table, std::vector<const TSourceTable*>& out, std::size_t limit) {
  if (out.size() > limit) return;
  out.push_back(&table);
  for (const auto& join : table.Joins) CollectSubtree(*join->Inner, out, limit);
}

// Whether `table` lies in the subtree of `root` (along edges of any type).
bool InSubtree(const TSourceTable& root, const TSourceTable& table) {
  std::vector<const TSourceTable*> below;
  CollectSubtree(root, below, 4 * kMaxJoinTables);
  return std::find(below.begin(), below.end(), &table) != below.end();
}

bool NamesAnyOf(const TExpToken* node, const std::vector<const TSourceTable*>& tables, int depth = 0) {
  if (node == nullptr || depth > kMaxExpressionDepth) return false;
  if (node->TokenClass == tcColumn && node->SourceTable != nullptr &&
      std::any_of(tables.begin(), tables.end(),
                  [&](const TSourceTable* t) { return static_cast<const ISourceTable*>(t) == node->SourceTable; }))
    return true;
  if (NamesAnyOf(node->Left, tables, depth + 1) || NamesAnyOf(node->Right, tables, depth + 1) ||
      NamesAnyOf(node->Third, tables, depth + 1))
    return true;
  for (const TExpToken* argument : node->Arguments)
    if (NamesAnyOf(argument, tables, depth + 1)) return true;
  return false;
}

// Functions and predicates that can turn a missing value into a present one.
bool MayAbsorbNull(const TExpToken* node, int depth = 0) {
  if (node == nullptr || depth > kMaxExpressionDepth) return false;
  if (node->TokenClass == tcFunction && (node->Code == fnIf || node->Code == fnIfNull || node->Code == fnCoalesce))
    return true;
  if (node->TokenClass == tcPredicate || node->TokenClass == tcSubSelect) return true;
  if (MayAbsorbNull(node->Left, depth + 1) || MayAbsorbNull(node->Right, depth + 1) ||
      MayAbsorbNull(node->Third, depth + 1))
    return true;
  for (const TExpToken* argument : node->Arguments)
    if (MayAbsorbNull(argument, depth + 1)) return true;
  return false;
}

// Whether the condition surely fails on a row where the given tables have
// no row: an AND with such a part, an OR of such parts, or a comparison
// (other than "<>") of a value of those tables. Anything else may hold.
bool FailsWithoutTables(const TExpToken* node, const std::vector<const TSourceTable*>& tables, int depth = 0) {
  if (node == nullptr || depth > kMaxExpressionDepth) return false;
  if (IsAndCondition(node))
    return FailsWithoutTables(node->Left, tables, depth + 1) || FailsWithoutTables(node->Right, tables, depth + 1);
  if (IsOrCondition(node))
    return FailsWithoutTables(node->Left, tables, depth + 1) && FailsWithoutTables(node->Right, tables, depth + 1);
  if (!IsComparison(node) || node->Code == opNotEqual) return false;
  for (const TExpToken* side : {node->Left, node->Right})
    if (NamesAnyOf(side, tables) && !MayAbsorbNull(side)) return true;
  return false;
}

}  // namespace

TSourceTable* TJoinPlanner::ParentOf(const TSourceTable& table, TJoin** edge) const {
  TSourceTable* untyped = nullptr;
  TJoin* untypedEdge = nullptr;
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) {
      if (join->Inner != &table) continue;
      if (join->JoinType != jtNone) {
        if (edge != nullptr) *edge = join.get();
        return source.get();
      }
      if (untyped == nullptr) {
        untyped = source.get();
        untypedEdge = join.get();
      }
    }
  if (edge != nullptr) *edge = untypedEdge;
  return untyped;
}

bool TJoinPlanner::Reachable(const TSourceTable& from, const TSourceTable& to) const {
  std::vector<const TSourceTable*> pending{&from};
  std::size_t steps = 0;
  while (!pending.empty() && steps++ <= Query.Sources().size() * Query.Sources().size()) {
    const TSourceTable* table = pending.back();
    pending.pop_back();
    for (const auto& join : table->Joins) {
      if (join->JoinType == jtNone) continue;
      if (join->Inner == &to) return true;
      pending.push_back(join->Inner);
    }
  }
  return false;
}

// ---- Building the tree ------------------------------------------------------------

void TJoinPlanner::BindJoins() {
  if (Query.Sources().size() > kMaxJoinTables)
    RaiseSqlError("Too many tables in FROM clause: at most " + std::to_string(kMaxJoinTables) + " can be joined");
  AllocateRecordBuffers();
  if (Query.Sources().size() > 1 && (Query.JoinExpressions().empty() || InnerJoinClausesOnly())) {
    MoveJoinClausesToWhere();
    BuildJoinChain();
    CheckJoinTree();
    return;
  }
  ChainSources();
  AttachJoinExpressions();
  TurnRightJoins();
  if (Query.HasWhere()) SplitWhere();
  RenumberByLevel();
  CheckJoinTargets();
  ApplyJoinsInWrittenOrder();
  CheckJoinTree();
}

namespace {

// The position of each source in `order`, by the source's address.
std::size_t PositionIn(const std::vector<TSourceTable*>& order, const TSourceTable* table) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), table) - order.begin());
}

}  // namespace

// The two tables a comparison of columns joins; false when both sides name
// one table (the comparison then filters it).
bool TJoinPlanner::ComparisonTables(TExpToken& node, TSourceTable*& a, TSourceTable*& b) {
  std::string leftAlias, rightAlias;
  const bool leftSeveral = Query.ExpressionTable(node.Left, leftAlias);
  const bool rightSeveral = Query.ExpressionTable(node.Right, rightAlias);
  if (leftSeveral || rightSeveral)
    RaiseSqlError(
        "The join condition cannot contain multiple table correlation names in either the left or right operand in "
        "WHERE or JOIN clause");
  if (SameTextIgnoringCase(leftAlias, rightAlias)) return false;
  a = Query.FindSourceTable(leftAlias);
  b = Query.FindSourceTable(rightAlias);
  if (a == nullptr || b == nullptr || leftAlias.empty() || rightAlias.empty())
    RaiseSqlError("Internal join error attempting to validate table correlation names involved in join");
  return true;
}

void TJoinPlanner::BuildJoinChain() {
  Query.MarkChainedJoins();
  std::vector<TExpTree> comparisons;
  // The two tables of each comparison, for the order below.
  std::vector<std::pair<TSourceTable*, TSourceTable*>> linked;
  if (Query.HasWhere()) {
    std::vector<TExpTree> conjuncts;
    CollectConjuncts(Query.TakeWhere(), conjuncts);
    std::vector<TExpTree> keep;
    for (TExpTree& conjunct : conjuncts) {
      TExpToken& node = *conjunct;
      if (!IsComparison(&node) || !ContainsColumn(node.Left) || !ContainsColumn(node.Right)) {
        SplitConjunct(std::move(conjunct), keep);
        continue;
      }
      TSourceTable* a = nullptr;
      TSourceTable* b = nullptr;
      if (!ComparisonTables(node, a, b)) {
        keep.push_back(std::move(conjunct));
        continue;
      }
      linked.emplace_back(a, b);
      comparisons.push_back(std::move(conjunct));
    }
    for (TExpTree& kept : keep) Query.AddToWhere(std::move(kept));
  }
  // The first source drives; each next table is the first in the FROM list
  // that a comparison ties to the tables before it, so that no table joins
  // as a cross product while one with a condition waits.
  std::vector<TSourceTable*> order{Query.FirstSource()};
  std::vector<bool> placed(Query.Sources().size(), false);
  placed[0] = true;
  while (order.size() < Query.Sources().size()) {
    std::size_t next = Query.Sources().size();
    for (std::size_t i = 0; i < Query.Sources().size() && next == Query.Sources().size(); ++i) {
      if (placed[i]) continue;
      const TSourceTable* candidate = Query.Sources()[i].get();
      for (const auto& [a, b] : linked) {
        const TSourceTable* other = a == candidate ? b : b == candidate ? a : nullptr;
        if (other != nullptr && PositionIn(order, other) < order.size()) {
          next = i;
          break;
        }
      }
    }
    if (next == Query.Sources().size())
      next = static_cast<std::size_t>(std::find(placed.begin(), placed.end(), false) - placed.begin());
    placed[next] = true;
    order.push_back(Query.Sources()[next].get());
  }
  LinkJoinChain(order, std::move(comparisons));
}

void TJoinPlanner::LinkJoinChain(const std::vector<TSourceTable*>& order, std::vector<TExpTree> comparisons) {
  for (const auto& source : Query.Sources()) source->Joins.clear();
  for (std::size_t i = 0; i + 1 < order.size(); ++i) order[i]->AddJoin(jtNone, nullptr, *order[i + 1]);
  for (TExpTree& comparison : comparisons) {
    // The comparison joins the later of its tables, whose edge opens with
    // the rows of all the tables before it current.
    std::string leftAlias, rightAlias;
    Query.ExpressionTable(comparison->Left, leftAlias);
    Query.ExpressionTable(comparison->Right, rightAlias);
    const std::size_t left = PositionIn(order, Query.FindSourceTable(leftAlias));
    const std::size_t right = PositionIn(order, Query.FindSourceTable(rightAlias));
    const std::size_t later = std::max(left, right);
    if (later == 0 || later >= order.size() || left >= order.size() || right >= order.size())
      RaiseSqlError("Internal join optimization error");
    // The earlier table's column on the left, as every join comparison reads.
    if (left > right) SwapComparisonOperands(*comparison);
    TJoin& edge = *order[later - 1]->Joins.front();
    AndInto(edge.Condition, std::move(comparison));
    edge.JoinType = jtInner;
  }
  for (std::size_t i = 0; i < order.size(); ++i) order[i]->Level = static_cast<std::int16_t>(i + 1);
  RenumberByLevel();
}

void TJoinPlanner::CheckJoinTree() const {
  // Walked without recursion: a damaged tree must not run the stack out.
  std::vector<int> reached(Query.Sources().size(), 0);
  auto indexOf = [&](const TSourceTable* table) {
    for (std::size_t i = 0; i < Query.Sources().size(); ++i)
      if (Query.Sources()[i].get() == table) return i;
    return Query.Sources().size();
  };
  if (Query.Sources().empty()) return;
  std::vector<const TSourceTable*> pending{Query.FirstSource()};
  reached[0] = 1;
  while (!pending.empty()) {
    const TSourceTable* table = pending.back();
    pending.pop_back();
    for (const auto& join : table->Joins) {
      const std::size_t i = indexOf(join->Inner);
      if (i >= Query.Sources().size() || join->Outer != table || reached[i]++ != 0)
        RaiseSqlError("Internal join optimization error");
      pending.push_back(join->Inner);
    }
  }
  if (std::find(reached.begin(), reached.end(), 0) != reached.end()) RaiseSqlError("Internal join optimization error");
}

void TJoinPlanner::AllocateRecordBuffers() {
  for (const auto& source : Query.Sources()) source->AllocateRecordBuffer();
}

// A FROM list neighbour joins after the JOIN clauses of the tables before it.
void TJoinPlanner::ChainSources() {
  std::size_t clausesBefore = 0;
  for (std::size_t i = 0; i + 1 < Query.Sources().size(); ++i) {
    for (const auto& expression : Query.JoinExpressions())
      if (expression->Table == Query.Sources()[i].get()) ++clausesBefore;
    Query.Sources()[i]->AddJoin(jtNone, nullptr, *Query.Sources()[i + 1], 2 * clausesBefore + 1);
  }
}

namespace {

struct TOuterSearch {
  TDataQuery& Query;
  const TSourceTable& Joined;

  TSourceTable* TableOf(TExpToken* side) {
    std::string alias;
    Query.ExpressionTable(side, alias);
    return alias.empty() ? nullptr : Query.FindSourceTable(alias);
  }

  // The deeper of the operand tables under AND and OR; the non-joined side
  // of a comparison between columns, which is turned to have the joined
  // table's column on the right.
  TSourceTable* Find(TExpToken* node) {
    if (node == nullptr) return nullptr;
    if (IsAndCondition(node) || IsOrCondition(node)) {
      TSourceTable* left = Find(node->Left);
      TSourceTable* right = Find(node->Right);
      if (left == nullptr) return right;
      if (right == nullptr) return left;
      return left->Level > right->Level ? left : right;
    }
    if (!IsComparison(node) || !ContainsColumn(node->Left) || !ContainsColumn(node->Right)) return nullptr;
    TSourceTable* left = TableOf(node->Left);
    TSourceTable* right = TableOf(node->Right);
    if (left == &Joined) {
      SwapComparisonOperands(*node);
      return right;
    }
    return left;
  }
};

}  // namespace

// Inner joins give the same rows whichever way their conditions are split
// between ON and WHERE: a SELECT of INNER JOIN clauses (and FROM list
// neighbours) joins as a FROM list does, so that every equality may reach
// its table by key and the order is planned over all of them.
// Only conditions made of comparisons move: any other part keeps the
// clause's tree, where it is checked and tested as it always was.
bool TJoinPlanner::InnerJoinClausesOnly() const {
  return Query.Kind() == skSelect &&
         std::all_of(Query.JoinExpressions().begin(), Query.JoinExpressions().end(), [](const auto& expression) {
           const std::vector<const TExpToken*> operands = AndOperands(expression->Condition.get());
           return expression->JoinType == jtInner &&
                  std::all_of(operands.begin(), operands.end(), [](const TExpToken* node) { return IsComparison(node); });
         });
}

void TJoinPlanner::MoveJoinClausesToWhere() {
  if (Query.JoinExpressions().empty()) return;
  TExpTree conditions;
  for (const auto& expression : Query.JoinExpressions()) {
    // The clause must name a table written before its own, as it must
    // where the clauses keep their tree.
    TOuterSearch search{Query, *expression->Table};
    const TSourceTable* outer = search.Find(expression->Condition.get());
    if (outer == nullptr)
      RaiseSqlError("Internal join error - JOIN clause expression for table " + Quoted(expression->Table->Alias) +
                    " is invalid");
    if (outer->Level >= expression->Table->Level)
      RaiseSqlError("Internal join error - table correlation name " + Quoted(outer->Alias) +
                    " in JOIN clause expression is invalid");
    AndInto(conditions, std::move(expression->Condition));
  }
  if (Query.HasWhere()) AndInto(conditions, Query.TakeWhere());
  Query.AddToWhere(std::move(conditions));
}

void TJoinPlanner::AttachJoinExpressions() {
  std::size_t clauseOrder = 0;
  for (const auto& expression : Query.JoinExpressions()) {
    clauseOrder += 2;
    TSourceTable& joined = *expression->Table;
    TOuterSearch search{Query, joined};
    TSourceTable* outer = search.Find(expression->Condition.get());
    if (outer == nullptr)
      RaiseSqlError("Internal join error - JOIN clause expression for table " + Quoted(joined.Alias) + " is invalid");
    if (outer->Level >= joined.Level)
      RaiseSqlError("Internal join error - table correlation name " + Quoted(outer->Alias) +
                    " in JOIN clause expression is invalid");
    outer->AddJoin(expression->JoinType, std::move(expression->Condition), joined, clauseOrder);
  }
}

void TJoinPlanner::MoveUp(TSourceTable& table, std::size_t depth) {
  TJoin* edge = nullptr;
  TSourceTable* parent = ParentOf(table, &edge);
  if (parent == nullptr) return;
  // A tree is no deeper than its tables; a longer way up is a cycle.
  if (depth > Query.Sources().size()) RaiseSqlError("Internal join optimization error");
  if (ParentOf(*parent) != nullptr) {
    MoveUp(*parent, depth + 1);
    parent = ParentOf(table, &edge);
    if (parent == nullptr) return;
  }
  const std::size_t parentEdges = parent->Joins.size();
  auto found = std::find_if(parent->Joins.begin(), parent->Joins.end(),
                            [&](const std::unique_ptr<TJoin>& join) { return join.get() == edge; });
  if (found == parent->Joins.end()) RaiseSqlError("Internal join optimization error");
  std::unique_ptr<TJoin> moved = std::move(*found);
  parent->Joins.erase(found);
  SwapComparisons(moved->Condition.get());
  if (moved->JoinType == jtRightOuter) moved->JoinType = jtLeftOuter;
  moved->Outer = &table;
  moved->Inner = parent;
  // After the last edge of the table whose inner table the condition names.
  std::size_t insertAt = 0;
  for (std::size_t i = 0; i < table.Joins.size(); ++i) {
    std::string alias;
    std::vector<TExpToken*> pending{moved->Condition.get()};
    bool refers = false;
    while (!pending.empty() && !refers) {
      TExpToken* node = pending.back();
      pending.pop_back();
      if (node == nullptr) continue;
      if (node->TokenClass == tcColumn && node->SourceTable == table.Joins[i]->Inner) refers = true;
      pending.push_back(node->Left);
      pending.push_back(node->Right);
      for (TExpToken* argument : node->Arguments) pending.push_back(argument);
    }
    if (refers) insertAt = i + 1;
  }
  table.Joins.insert(table.Joins.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(moved));
  auto position = [&](const TSourceTable* t) {
    return static_cast<std::size_t>(std::find_if(Query.Sources().begin(), Query.Sources().end(),
                                                 [&](const std::unique_ptr<TSourceTable>& s) { return s.get() == t; }) -
                                    Query.Sources().begin());
  };
  const std::size_t tablePosition = position(&table);
  const std::size_t parentPosition = position(parent);
  Query.MoveSource(tablePosition, parentPosition, parentEdges <= 1);
}

void TJoinPlanner::TurnRightJoins() {
  for (std::size_t guard = 0; guard <= Query.Sources().size() * Query.Sources().size(); ++guard) {
    // Moving a table up turns the edges above it round, which a LEFT edge
    // cannot survive: the join written later must have tightened it first.
    TightenLeftJoinsAboveLaterJoins();
    TJoin* right = nullptr;
    for (const auto& source : Query.Sources())
      for (const auto& join : source->Joins)
        if (right == nullptr && join->JoinType == jtRightOuter) right = join.get();
    if (right == nullptr) return;
    if (Query.Kind() != skSelect && right->Outer == Query.FirstSource())
      RaiseSqlError("Internal join error - table correlation name " + Quoted(right->Inner->Alias) +
                    " cannot be the target of a RIGHT OUTER JOIN");
    MoveUp(*right->Inner);
  }
  RaiseSqlError("Internal join optimization error");
}

// ---- WHERE ---------------------------------------------------------------------------

void TJoinPlanner::AddJoinRowCondition(TExpTree condition) { Query.AddJoinRowCondition(std::move(condition)); }

void TJoinPlanner::HangBelow(TSourceTable& a, TSourceTable& b, TExpTree comparison) {
  if (Query.Kind() != skSelect && &a == Query.FirstSource()) {
    MoveUp(b);
    a.AddJoin(jtInner, std::move(comparison), b);
    return;
  }
  SwapComparisonOperands(*comparison);
  b.AddJoin(jtInner, std::move(comparison), a);
  a.Level = static_cast<std::int16_t>(b.Level + 1);
  std::vector<std::pair<TSourceTable*, int>> pending{{&a, 0}};
  while (!pending.empty()) {
    auto [table, depth] = pending.back();
    pending.pop_back();
    if (depth > static_cast<int>(Query.Sources().size())) break;
    for (const auto& join : table->Joins) {
      join->Inner->Level = static_cast<std::int16_t>(table->Level + 1);
      pending.emplace_back(join->Inner, depth + 1);
    }
  }
}

void TJoinPlanner::SplitConjunct(TExpTree conjunct, std::vector<TExpTree>& keep) {
  TExpToken& node = *conjunct;
  std::string alias;
  if (IsComparison(&node) && ContainsColumn(node.Left) && ContainsColumn(node.Right) && Query.HasJoins()) {
    TSourceTable* a = nullptr;
    TSourceTable* b = nullptr;
    if (!ComparisonTables(node, a, b)) {
      keep.push_back(std::move(conjunct));
      return;
    }
    if (a->Level > b->Level) {
      std::swap(a, b);
      SwapComparisonOperands(node);
    }
    TJoin* forward = a->FindJoinTo(*b);
    TJoin* backward = b->FindJoinTo(*a);
    if (forward != nullptr && forward->JoinType == jtInner) {
      AndInto(forward->Condition, std::move(conjunct));
    } else if ((forward != nullptr && forward->JoinType == jtLeftOuter) ||
               (backward != nullptr && backward->JoinType == jtLeftOuter)) {
      AddJoinRowCondition(std::move(conjunct));
    } else if (backward != nullptr && backward->JoinType == jtInner) {
      SwapComparisonOperands(node);
      AndInto(backward->Condition, std::move(conjunct));
    } else {
      TJoin* innerEdge = nullptr;
      TSourceTable* other = ParentOf(*b, &innerEdge);
      if (other != nullptr && innerEdge != nullptr && innerEdge->JoinType == jtInner) {
        TJoin* aEdge = nullptr;
        TSourceTable* aParent = ParentOf(*a, &aEdge);
        if (Reachable(*a, *b)) {
          AndInto(innerEdge->Condition, std::move(conjunct));
        } else if ((aParent != nullptr && aEdge != nullptr && aEdge->JoinType == jtInner) || InSubtree(*a, *b)) {
          // Hanging A below B would close a cycle when B already hangs
          // below A: the comparison is tested on the joined row instead.
          AddJoinRowCondition(std::move(conjunct));
        } else {
          HangBelow(*a, *b, std::move(conjunct));
        }
      } else if (InSubtree(*b, *a)) {
        AddJoinRowCondition(std::move(conjunct));
      } else {
        a->AddJoin(jtInner, std::move(conjunct), *b);
      }
    }
    return;
  }
  if (IsComparison(&node) && ContainsColumn(node.Left) && ContainsColumn(node.Right)) {
    keep.push_back(std::move(conjunct));
    return;
  }
  if (IsComparison(&node) && !ContainsColumn(node.Left) && ContainsColumn(node.Right)) SwapComparisonOperands(node);
  const bool several = Query.ExpressionTable(&node, alias);
  const bool testable = IsComparison(&node) || node.TokenClass == tcFunction || node.TokenClass == tcPredicate ||
                        IsOrCondition(&node) || IsNegatedCondition(&node) || node.TokenClass == tcUnary;
  if (testable && several) AddJoinRowCondition(std::move(conjunct));
  else keep.push_back(std::move(conjunct));
}

void TJoinPlanner::SplitWhere() {
  std::vector<TExpTree> conjuncts;
  CollectConjuncts(Query.TakeWhere(), conjuncts);
  std::vector<TExpTree> keep;
  for (TExpTree& conjunct : conjuncts) SplitConjunct(std::move(conjunct), keep);
  for (TExpTree& kept : keep) Query.AddToWhere(std::move(kept));
}

void TJoinPlanner::SplitJoinConditions() {
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) {
      if (join->JoinType == jtNone || !join->Condition) continue;
      std::vector<TExpTree> conjuncts;
      CollectConjuncts(std::move(join->Condition), conjuncts);
      for (TExpTree& conjunct : conjuncts) {
        TExpToken& node = *conjunct;
        const bool bothSides = IsComparison(&node) && ContainsColumn(node.Left) && ContainsColumn(node.Right);
        const bool single = node.TokenClass == tcColumn || node.TokenClass == tcConstant;
        if (bothSides || single) {
          AndInto(join->Condition, std::move(conjunct));
          continue;
        }
        if (IsComparison(&node) && !ContainsColumn(node.Left) && ContainsColumn(node.Right))
          SwapComparisonOperands(node);
        std::string alias;
        if (Query.ExpressionTable(&node, alias) && join->Lifted) {
          AndInto(join->Condition, std::move(conjunct));
        } else if (Query.ExpressionTable(&node, alias)) {
          AndInto(join->Inner->TableCondition, std::move(conjunct));
        } else if (join->JoinType == jtInner) {
          Query.AddToWhere(std::move(conjunct));
        } else {
          AndInto(join->Condition, std::move(conjunct));
        }
      }
    }
}

void TJoinPlanner::RenumberByLevel() { Query.SortSourcesByLevel(); }

void TJoinPlanner::CheckJoinTargets() {
  auto typedEdgesInto = [&](const TSourceTable* inner, const TJoin* except) {
    int count = 0;
    for (const auto& source : Query.Sources())
      for (const auto& join : source->Joins)
        if (join.get() != except && join->Inner == inner && join->JoinType != jtNone) ++count;
    return count;
  };
  for (const auto& source : Query.Sources()) {
    for (std::size_t i = source->Joins.size(); i-- > 0;) {
      TJoin& join = *source->Joins[i];
      const bool drivingTarget = join.Inner == Query.FirstSource();
      if (typedEdgesInto(join.Inner, &join) > 0) {
        if (join.JoinType != jtNone)
          RaiseSqlError("Internal join error - table correlation name " + Quoted(join.Inner->Alias) +
                        " is target of multiple " + "join conditions in WHERE or JOIN clause");
        source->Joins.erase(source->Joins.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (drivingTarget && join.JoinType == jtNone) {
        source->Joins.erase(source->Joins.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

std::vector<TJoin*> TJoinPlanner::LeftJoinsAbove(const TSourceTable& table, std::size_t writtenBefore) const {
  std::vector<TJoin*> found;
  const TSourceTable* above = &table;
  TJoin* edge = nullptr;
  for (std::size_t guard = 0; above != nullptr && guard <= Query.Sources().size(); ++guard) {
    above = ParentOf(*above, &edge);
    if (above != nullptr && edge != nullptr && edge->JoinType == jtLeftOuter && edge->ClauseOrder < writtenBefore)
      found.push_back(edge);
  }
  return found;
}

bool TJoinPlanner::BelowLeftJoin(const TSourceTable& table) const {
  return !LeftJoinsAbove(table, TJoin::kJoinAfterClauses).empty();
}

// The walk joins an edge's subtree before the table above it sees it: an
// INNER join that hangs below a LEFT join's inner table drops that table's
// rows without a partner, and the LEFT join then keeps its outer row with
// NULLs. Where the INNER join was written after the LEFT one it applies to
// the LEFT join's result instead, and a missing row joins nothing, so every
// joined row has the LEFT join's inner row: the LEFT join is an INNER one.
// A RIGHT join written later keeps only the rows that match it, with the
// same effect. A join written before (turned below a RIGHT join) stays
// nested.
void TJoinPlanner::TightenLeftJoinsAboveLaterJoins() {
  LiftJoinsThatHoldWithoutLeftRows();
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) {
      if (join->JoinType != jtInner && join->JoinType != jtRightOuter) continue;
      for (TJoin* left : LeftJoinsAbove(*source, join->ClauseOrder)) left->JoinType = jtInner;
    }
}

// An INNER join written after a LEFT join hangs below the LEFT join's inner
// table when its condition names that table, and the LEFT join is then
// tightened. That is sound only when the condition fails on the missing
// row; one that can hold without it (c.B = b.V OR c.W = a.X) would lose the
// outer rows that have no partner. Such a join hangs from the LEFT join's
// outer table instead, after the LEFT edge, so that it joins each outer row
// with its partner or with the missing row.
void TJoinPlanner::LiftJoinsThatHoldWithoutLeftRows() {
  for (std::size_t guard = 0; guard <= Query.Sources().size() * Query.Sources().size(); ++guard) {
    TSourceTable* from = nullptr;
    std::size_t at = 0;
    TJoin* above = nullptr;
    for (const auto& source : Query.Sources()) {
      for (std::size_t i = 0; i < source->Joins.size() && above == nullptr; ++i) {
        const TJoin& join = *source->Joins[i];
        if (join.JoinType != jtInner) continue;
        for (TJoin* left : LeftJoinsAbove(*source, join.ClauseOrder)) {
          // The tables that lose their row with the LEFT join's partner,
          // but for the joined table's own subtree.
          std::vector<const TSourceTable*> missing, own;
          CollectSubtree(*left->Inner, missing, Query.Sources().size());
          CollectSubtree(*join.Inner, own, Query.Sources().size());
          missing.erase(
              std::remove_if(missing.begin(), missing.end(),
                             [&](const TSourceTable* t) { return std::find(own.begin(), own.end(), t) != own.end(); }),
              missing.end());
          if (!FailsWithoutTables(join.Condition.get(), missing)) {
            from = source.get();
            at = i;
            above = left;
          }
          break;  // the nearest LEFT join decides; the walk repeats from the new
                  // place
        }
      }
      if (above != nullptr) break;
    }
    if (above == nullptr) return;
    std::unique_ptr<TJoin> moved = std::move(from->Joins[at]);
    from->Joins.erase(from->Joins.begin() + static_cast<std::ptrdiff_t>(at));
    moved->Outer = above->Outer;
    moved->Lifted = true;
    above->Outer->Joins.push_back(std::move(moved));
  }
  RaiseSqlError("Internal join optimization error");
}

// A FROM list neighbour hanging below a LEFT join written before it would
// be dropped with that join's missing row: it hangs from the driving table
// instead, which joins it to every row, missing or not.
void TJoinPlanner::HangCrossJoinsFromRoot() {
  TSourceTable* root = Query.FirstSource();
  if (root == nullptr) return;
  for (const auto& source : Query.Sources()) {
    if (source.get() == root) continue;
    for (std::size_t i = 0; i < source->Joins.size();) {
      TJoin& join = *source->Joins[i];
      if (join.JoinType != jtNone || LeftJoinsAbove(*source, join.ClauseOrder).empty()) {
        ++i;
        continue;
      }
      std::unique_ptr<TJoin> moved = std::move(source->Joins[i]);
      source->Joins.erase(source->Joins.begin() + static_cast<std::ptrdiff_t>(i));
      moved->Outer = root;
      root->Joins.push_back(std::move(moved));
    }
  }
}

void TJoinPlanner::ApplyJoinsInWrittenOrder() {
  TightenLeftJoinsAboveLaterJoins();
  HangCrossJoinsFromRoot();
}

// ---- Join order by cost --------------------------------------------------------------

namespace {

// A plan's cost counts the records read and tested. A key looked up in a
// unique index of one integer column (the walk's key road) costs a few
// records' tests, and the run of a key's entries in another index that
// leads with the column (the key walk) a few more; making an edge's filter
// again for an outer row costs tens of them, and then either finds its rows
// by key (an index of the inner table leads with the column an equality
// names), by the lists of an integer column's records by value (one read of
// every record, once), or tests every record of the inner table.
constexpr double kProbeCost = 6;

constexpr double kWalkCost = 12;

// A key the run's memo of a key road already holds costs a hash look-up and
// a row's copy. The memo keeps at most this many keys.
constexpr double kMemoHitCost = 1.5;

constexpr double kMemoKeys = double(1 << 20);

constexpr double kEdgeOpenCost = 32;

// A plan by cost replaces the one by record counts only where it costs
// clearly less (below 0.6 of it): the two mostly agree, and where they do
// the rows come in the order they always came in.
constexpr double kCheaperBy = 0.6;

constexpr double kMaxCost = 1e300;

// Every order of up to this many tables is weighed; more tables, up to the
// second bound, are placed greedily by cost from each possible driver.
constexpr std::size_t kWeighEveryOrder = 12;

constexpr std::size_t kWeighFromEveryDriver = 64;

// How an equality with a value from outside finds the rows of a table's
// column: not by key, by the lists of an integer column's records by value
// (read once per run, in one pass over the table), by a key range of an
// index that leads with the column (the edge's filter, or with an integer
// column the key walk along the range), or by a unique key of the column
// alone (the key road).
enum TKeyAccess : std::uint8_t { kaNone = 0, kaListed = 1, kaRange = 2, kaWalk = 3, kaUnique = 4 };

// One comparison between a column of each of two sources.
struct TCostLink {
  std::size_t A = 0, B = 0;
  bool Equal = false;
  // Reached from the other side, how the side's table finds its rows.
  TKeyAccess KeyA = kaNone, KeyB = kaNone;
  // The side's column holds each value once (a unique index of it alone).
  bool UniqueA = false, UniqueB = false;
  // The values the side's column holds, as a sample of its rows suggests.
  double DistinctA = 0, DistinctB = 0;
};

// The distinct values of a column among the rows the table gives, guessed
// from a sample spread over them: a column where a few values fill most
// rows (a status, a skewed key) matches far more rows per value than its
// row count suggests, and a plan that takes it for a key is quadratic.
double DistinctValuesOf(TSourceTable& table, const TExpToken* column, double rows) {
  constexpr std::int32_t kSample = 128;
  if (rows <= 1 || column == nullptr || column->TokenClass != tcColumn || column->SourceTable != &table) return rows;
  TDataCursor* cursor = table.Cursor();
  if (cursor == nullptr || cursor->IsRemote() || column->FieldNumber < 1 ||
      column->FieldNumber > cursor->Layout().FieldCount)
    return rows;
  try {
    const std::int32_t count = cursor->Navigator().RecordCount();
    if (count <= 1) return rows;
    const std::int32_t taken = std::min(count, kSample);
    std::vector<std::uint8_t> record(cursor->Layout().RecordSize, 0);
    std::vector<std::string> values;
    values.reserve(std::size_t(taken));
    for (std::int32_t i = 0; i < taken; ++i) {
      const std::int32_t n = 1 + std::int32_t(std::int64_t(i) * count / taken);
      if (!cursor->SetToRecordNumber(n) || cursor->GetCurrentRecord(record.data()) != 0) return rows;
      std::uint8_t value[256] = {};
      bool isNull = true;
      cursor->Fields().GetField(column->FieldNumber, record.data(), isNull, value);
      values.emplace_back(isNull ? std::string() : std::string(reinterpret_cast<const char*>(value), sizeof value));
    }
    cursor->SetToBegin();
    std::sort(values.begin(), values.end());
    const double seen = double(std::unique(values.begin(), values.end()) - values.begin());
    // Every value seen once: the column may be a key. Otherwise the count
    // of values of which a sample of this size sees this many, taking
    // them as equally common.
    if (seen >= taken || taken >= count) return seen >= taken ? rows : std::min(rows, seen);
    double low = seen, high = std::max(seen, rows);
    for (int step = 0; step < 40; ++step) {
      const double middle = (low + high) / 2;
      (middle * (1 - std::exp(-double(taken) / middle)) < seen ? low : high) = middle;
    }
    return std::max(1.0, std::min(rows, high));
  } catch (...) {
    return rows;
  }
}

bool IsPlainInteger(std::uint8_t type) {
  return type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint;
}

TKeyAccess KeyAccessOf(TSourceTable& table, const TExpToken* column, bool& unique) {
  unique = false;
  if (column == nullptr || column->TokenClass != tcColumn || column->SourceTable != &table) return kaNone;
  TDataCursor* cursor = table.Cursor();
  if (cursor == nullptr || cursor->IsRemote() || cursor->GetTable() == nullptr) return kaNone;
  // The key road looks up integers; WHERE's filters on the table keep
  // their records from it as from a walk.
  const bool probes = IsPlainInteger(column->DataType) &&
                      column->FieldNumber >= 1 && column->FieldNumber <= cursor->Layout().FieldCount &&
                      cursor->Fields().GetFieldDescriptor(column->FieldNumber).Type() == column->DataType;
  TKeyAccess access = kaNone;
  const int secondary = SecondaryIndexCount(*cursor);
  for (int slot = InternalPrimaryIndex(*cursor) ? 1 : 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = TableIndexDescriptor(*cursor, slot);
    if (d.FieldCount() == 0 || d.FieldNumber(0) != column->FieldNumber || d.RebuildMark() || d.DropMark()) continue;
    // A text compares with regard to case; an index without it does not serve.
    if (column->DataType == kFieldString && d.NoCase()) continue;
    const bool alone = d.FieldCount() == 1 && d.Unique() && !d.Temporary();
    const bool walks = !d.Temporary() && !d.Descending() && !d.FieldDescending(0);
    unique = unique || alone;
    access = std::max(access, probes && alone ? kaUnique : probes && walks ? kaWalk : kaRange);
  }
  // Without an index, the edge's filter lists the records of each integer
  // value in one pass and then reads only those of the value asked.
  return access == kaNone && probes ? kaListed : access;
}

class TJoinCosts {
 public:
  explicit TJoinCosts(TDataQuery& query) : Query(query) {
    for (const auto& source : Query.Sources()) {
      TDataCursor* cursor = source->Cursor();
      Rows.push_back(cursor != nullptr ? std::max<double>(cursor->Navigator().RecordCount(), 0) : 0);
      TDataTable* table = cursor != nullptr ? cursor->GetTable() : nullptr;
      const bool local = table != nullptr && !table->IsRemote() && table->DataFile().Opened;
      Stored.push_back(std::max(Rows.back(), local ? double(table->DataFile().GetPhysicalRecordCount()) : 0.0));
    }
  }

  std::size_t IndexOf(const TSourceTable* table) const {
    for (std::size_t i = 0; i < Query.Sources().size(); ++i)
      if (Query.Sources()[i].get() == table) return i;
    return Query.Sources().size();
  }

  // The comparisons of a condition's AND chain between two sources.
  void AddLinks(const TExpToken* condition) {
    for (const TExpToken* node : AndOperands(condition)) {
      if (!IsComparison(node)) continue;
      std::vector<const TSourceTable*> left, right;
      CollectSubtreeTables(node->Left, left);
      CollectSubtreeTables(node->Right, right);
      if (left.size() != 1 || right.size() != 1 || left.front() == right.front()) continue;
      TCostLink link{.A = IndexOf(left.front()), .B = IndexOf(right.front()), .Equal = node->Code == opEqual};
      if (link.A >= Rows.size() || link.B >= Rows.size()) continue;
      if (link.Equal) {
        link.KeyA = KeyAccessOf(*Query.Sources()[link.A], node->Left, link.UniqueA);
        link.KeyB = KeyAccessOf(*Query.Sources()[link.B], node->Right, link.UniqueB);
        link.DistinctA = link.UniqueA ? Stored[link.A] : Distinct(link.A, node->Left);
        link.DistinctB = link.UniqueB ? Stored[link.B] : Distinct(link.B, node->Right);
      }
      LinksOf.resize(Rows.size());
      LinksOf[link.A].push_back(Links.size());
      if (link.B != link.A) LinksOf[link.B].push_back(Links.size());
      Links.push_back(link);
    }
  }

  // Joins table `t` to the rows so far (`rows` of them, over the `placed`
  // tables): the cost, and `rows` after it. An outer join keeps every row.
  double Step(std::size_t t, const std::vector<char>& placed, double& rows, bool keepsOuter = false) const {
    double access = 0, matches = 0, asked = 0, once = 0;
    StepFactors(t, placed, access, matches, asked, once);
    if (keepsOuter) matches = std::max(matches, 1.0);
    const double cost = std::min(AccessCost(rows, access, asked) + once, kMaxCost);
    rows = std::min(rows * matches, kMaxCost);
    return cost;
  }

  // The cost of `rows` accesses of `access` each, where the run's memo keeps
  // what each of the `asked` keys found (0: no memo serves): only the first
  // ask of a key pays the access, as long as keys come back often enough
  // for the memo to keep them (one ask in four).
  static double AccessCost(double rows, double access, double asked) {
    double cost = rows * access;
    // Fewer rows than half the keys: more than three asks in four miss.
    if (asked > 0 && asked <= kMemoKeys && 2 * rows >= asked) {
      const double misses = -asked * std::expm1(-rows / asked);
      if (4 * misses <= 3 * rows) cost = misses * access + (rows - misses) * kMemoHitCost;
    }
    return std::min(cost, kMaxCost);
  }

  // What Step multiplies the rows so far by: the cost of each row's access
  // to table `t` and the rows each finds there; for a key road whose memo
  // keeps each key's one row, the keys the rows may ask (the outer
  // column's values), else 0; and what the step costs once, whatever the
  // rows (the lists by value read every stored record).
  void StepFactors(std::size_t t, const std::vector<char>& placed, double& access, double& matches,
                   double& asked, double& once) const {
    double selectivity = 1;
    TKeyAccess key = kaNone;
    std::size_t comparisons = 0;
    asked = 0;
    once = 0;
    double outerValues = 0;
    static const std::vector<std::size_t> kNoLinks;
    for (const std::size_t at : t < LinksOf.size() ? LinksOf[t] : kNoLinks) {
      const TCostLink& link = Links[at];
      const bool fromB = link.A == t && placed[link.B];
      const bool fromA = link.B == t && placed[link.A];
      if (!fromA && !fromB) continue;
      ++comparisons;
      selectivity *= link.Equal ? EqualitySelectivity(link) : 1.0 / 3;
      if (link.Equal && (fromB ? link.KeyA : link.KeyB) > key) {
        key = fromB ? link.KeyA : link.KeyB;
        outerValues = fromB ? link.DistinctB : link.DistinctA;
      }
    }
    matches = Rows[t] * selectivity;
    // The key road and the key walk take an edge of one equality; with
    // more, the edge's filter still finds its rows by the key's range.
    if ((key == kaUnique || key == kaWalk) && comparisons > 1) key = kaRange;
    access = key == kaUnique  ? kProbeCost + matches
             : key == kaWalk  ? kWalkCost + matches
             : key == kaRange ? kEdgeOpenCost + std::log2(Rows[t] + 2) + 2 * matches
             : key == kaListed ? kEdgeOpenCost + 2 * matches
                               : kEdgeOpenCost + Rows[t];
    if (key == kaListed) once = Stored[t];
    // The memo keeps a key of one row at most.
    if (key == kaUnique || (key == kaWalk && matches <= 1)) asked = std::max(outerValues, 1.0);
  }

  // The share of pairs an equality keeps: one in the distinct values of the
  // side that has more of them. A unique column has as many as its rows and
  // the other side's values are taken to be among them (a key and the
  // column naming it); without one, the side with more distinct values in
  // a sample of its rows decides.
  // A unique side's values are those of all its records, of which WHERE's
  // filters keep only some.
  double EqualitySelectivity(const TCostLink& link) const {
    if (link.UniqueA && link.UniqueB) return 1 / std::max({Stored[link.A], Stored[link.B], 1.0});
    if (link.UniqueA || link.UniqueB) return 1 / std::max(Stored[link.UniqueA ? link.A : link.B], 1.0);
    return 1 / std::max({link.DistinctA, link.DistinctB, 1.0});
  }

  // The cost of the sources joined in `order`, each edge's tables those
  // placed before it; `keepsOuter` marks the outer joins' inner tables.
  double OrderCost(const std::vector<std::size_t>& order, const std::vector<char>* keepsOuter = nullptr) const {
    if (order.empty()) return 0;
    std::vector<char> placed(Rows.size(), 0);
    double rows = Rows[order.front()];
    double cost = rows;
    placed[order.front()] = 1;
    for (std::size_t i = 1; i < order.size(); ++i) {
      cost = std::min(cost + Step(order[i], placed, rows, keepsOuter && (*keepsOuter)[order[i]]), kMaxCost);
      placed[order[i]] = 1;
    }
    return cost;
  }

  // The cheapest order: every order of a few tables, weighed by subsets;
  // for more, the greedy order by cost from each driver. Empty past the
  // bounds.
  std::vector<std::size_t> CheapestOrder() const {
    const std::size_t n = Rows.size();
    if (n <= kWeighEveryOrder) return CheapestBySubsets();
    if (n > kWeighFromEveryDriver) return {};
    std::vector<std::size_t> best;
    double bestCost = std::numeric_limits<double>::infinity();
    // A table's step factors change only when a table it is linked to is
    // placed: kept per table, each choice weighs every table in a few
    // operations instead of going over its links again.
    std::vector<double> access(n), matches(n), asked(n), once(n);
    for (std::size_t root = 0; root < n; ++root) {
      std::vector<std::size_t> order{root};
      std::vector<char> placed(n, 0);
      placed[root] = 1;
      for (std::size_t t = 0; t < n; ++t) StepFactors(t, placed, access[t], matches[t], asked[t], once[t]);
      double rows = Rows[root], cost = rows;
      while (order.size() < n) {
        std::size_t next = n;
        double nextCost = 0, nextRows = 0;
        for (std::size_t t = 0; t < n; ++t) {
          if (placed[t]) continue;
          const double step = std::min(AccessCost(rows, access[t], asked[t]) + once[t], kMaxCost);
          const double after = std::min(rows * matches[t], kMaxCost);
          if (next == n || step < nextCost || (step == nextCost && after < nextRows)) {
            next = t;
            nextCost = step;
            nextRows = after;
          }
        }
        order.push_back(next);
        placed[next] = 1;
        if (next < LinksOf.size())
          for (const std::size_t at : LinksOf[next]) {
            const std::size_t other = Links[at].A == next ? Links[at].B : Links[at].A;
            if (!placed[other]) StepFactors(other, placed, access[other], matches[other], asked[other], once[other]);
          }
        cost = std::min(cost + nextCost, kMaxCost);
        rows = nextRows;
      }
      if (cost < bestCost) {
        bestCost = cost;
        best = std::move(order);
      }
    }
    return best;
  }

  // Aliases of one table that give as many rows share a column's sample: a
  // chain of 64 aliases would otherwise read the same records 63 times.
  double Distinct(std::size_t source, const TExpToken* column) {
    TSourceTable& table = *Query.Sources()[source];
    const TDataCursor* cursor = table.Cursor();
    const TDataTable* stored = cursor != nullptr ? cursor->GetTable() : nullptr;
    if (stored == nullptr || column == nullptr || column->TokenClass != tcColumn || column->SourceTable != &table)
      return DistinctValuesOf(table, column, Rows[source]);
    for (const TSample& sample : Samples)
      if (sample.Table == stored && sample.Field == column->FieldNumber && sample.Rows == Rows[source])
        return sample.Distinct;
    const double distinct = DistinctValuesOf(table, column, Rows[source]);
    Samples.push_back({stored, column->FieldNumber, Rows[source], distinct});
    return distinct;
  }

  TDataQuery& Query;
  // The records each source gives through WHERE's filters, and its stored
  // records, kept or not.
  std::vector<double> Rows;
  std::vector<double> Stored;
  std::vector<TCostLink> Links;
  // The links of each source, by their place in Links.
  std::vector<std::vector<std::size_t>> LinksOf;
  struct TSample {
    const TDataTable* Table;
    int Field;
    double Rows;
    double Distinct;
  };
  std::vector<TSample> Samples;

 private:
  static void CollectSubtreeTables(const TExpToken* node, std::vector<const TSourceTable*>& tables, int depth = 0) {
    if (node == nullptr || depth > kMaxExpressionDepth) return;
    if (node->TokenClass == tcColumn) {
      const auto* table = dynamic_cast<const TSourceTable*>(node->SourceTable);
      if (table != nullptr && std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
    }
    CollectSubtreeTables(node->Left, tables, depth + 1);
    CollectSubtreeTables(node->Right, tables, depth + 1);
    CollectSubtreeTables(node->Third, tables, depth + 1);
    for (const TExpToken* argument : node->Arguments) CollectSubtreeTables(argument, tables, depth + 1);
  }

  // Held per set of tables: the cheapest cost of joining them, the table
  // joined last, and the rows they give (the same whatever their order).
  std::vector<std::size_t> CheapestBySubsets() const {
    const std::size_t n = Rows.size();
    const std::size_t sets = std::size_t(1) << n;
    std::vector<double> cost(sets, std::numeric_limits<double>::infinity()), rows(sets, 0);
    std::vector<std::uint8_t> last(sets, 0);
    std::vector<char> placed(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
      cost[std::size_t(1) << t] = Rows[t];
      rows[std::size_t(1) << t] = Rows[t];
      last[std::size_t(1) << t] = static_cast<std::uint8_t>(t);
    }
    for (std::size_t set = 1; set < sets; ++set) {
      if ((set & (set - 1)) == 0) continue;
      for (std::size_t t = 0; t < n; ++t) {
        if ((set & (std::size_t(1) << t)) == 0) continue;
        const std::size_t before = set & ~(std::size_t(1) << t);
        for (std::size_t i = 0; i < n; ++i) placed[i] = (before >> i) & 1;
        double after = rows[before];
        const double total = std::min(cost[before] + Step(t, placed, after), kMaxCost);
        if (total < cost[set]) {
          cost[set] = total;
          last[set] = static_cast<std::uint8_t>(t);
          rows[set] = after;
        }
      }
    }
    std::vector<std::size_t> order;
    for (std::size_t set = sets - 1; set != 0; set &= ~(std::size_t(1) << last[set])) order.push_back(last[set]);
    std::reverse(order.begin(), order.end());
    return order;
  }
};

}  // namespace

std::vector<std::size_t> TJoinPlanner::CheaperChainOrder(std::vector<std::size_t> greedy) {
  TJoinCosts costs(Query);
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) costs.AddLinks(join->Condition.get());
  std::vector<std::size_t> cheapest = costs.CheapestOrder();
  std::vector<std::size_t> chosen =
      cheapest.size() == greedy.size() && costs.OrderCost(cheapest) < kCheaperBy * costs.OrderCost(greedy)
          ? std::move(cheapest)
          : std::move(greedy);
  // The written order stays unless the one chosen costs clearly less: a
  // cost is an estimate, and the written order is the one the writer saw.
  std::vector<std::size_t> written(chosen.size());
  std::iota(written.begin(), written.end(), std::size_t(0));
  return costs.OrderCost(chosen) < kCheaperBy * costs.OrderCost(written) ? chosen : written;
}

TSourceTable* TJoinPlanner::CheaperDriver(TSourceTable* chosen, const std::vector<TSourceTable*>& candidates) {
  TJoinCosts costs(Query);
  const std::size_t n = Query.Sources().size();
  // The tree's edges either way, and the outer joins' inner tables.
  std::vector<std::vector<std::size_t>> next(n);
  std::vector<char> keepsOuter(n, 0);
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) {
      const std::size_t a = costs.IndexOf(source.get()), b = costs.IndexOf(join->Inner);
      if (a >= n || b >= n) return chosen;
      next[a].push_back(b);
      next[b].push_back(a);
      if (join->JoinType == jtLeftOuter) keepsOuter[b] = 1;
      costs.AddLinks(join->Condition.get());
    }
  // Driven from `root`, the tables join in the walk's order: depth first,
  // each edge opened for every row of the edges before it.
  const auto costFrom = [&](const TSourceTable* root) {
    std::vector<std::size_t> order;
    std::vector<char> seen(n, 0);
    std::vector<std::size_t> pending{costs.IndexOf(root)};
    while (!pending.empty() && order.size() <= n) {
      const std::size_t t = pending.back();
      pending.pop_back();
      if (t >= n || seen[t]) continue;
      seen[t] = 1;
      order.push_back(t);
      for (std::size_t i = next[t].size(); i-- > 0;)
        if (!seen[next[t][i]]) pending.push_back(next[t][i]);
    }
    return order.size() == n ? costs.OrderCost(order, &keepsOuter) : kMaxCost;
  };
  const double chosenCost = costFrom(chosen);
  TSourceTable* best = chosen;
  double bestCost = chosenCost;
  for (TSourceTable* candidate : candidates) {
    const double cost = costFrom(candidate);
    if (cost < bestCost) {
      best = candidate;
      bestCost = cost;
    }
  }
  return bestCost < kCheaperBy * chosenCost ? best : chosen;
}

// ---- Join order -------------------------------------------------------------------

// A chain is ordered greedily: the smallest table that a comparison ties to
// another drives when it has fewer records than the first source; then each
// next table is the smallest of those tied to the tables placed, a cross
// product only when none is. Polynomial in the tables, so a join of many
// small tables is planned in no time.
void TJoinPlanner::ReorderJoinChain() {
  const std::size_t n = Query.Sources().size();
  if (Query.NoJoinOptimize() || n < 2) return;
  auto indexOfAlias = [&](TExpToken* side) -> std::size_t {
    std::string alias;
    if (Query.ExpressionTable(side, alias) || alias.empty()) return n;
    const TSourceTable* table = Query.FindSourceTable(alias);
    for (std::size_t i = 0; i < n; ++i)
      if (Query.Sources()[i].get() == table) return i;
    return n;
  };
  // Every edge holds only comparisons between two tables; anything else
  // keeps the order bound.
  std::vector<std::pair<std::size_t, std::size_t>> linked;
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) {
      for (const TExpToken* node : AndOperands(join->Condition.get())) {
        if (!IsComparison(node)) return;
        const std::size_t a = indexOfAlias(node->Left);
        const std::size_t b = indexOfAlias(node->Right);
        if (a >= n || b >= n || a == b) return;
        linked.emplace_back(a, b);
      }
    }
  if (linked.empty()) return;
  std::vector<std::int64_t> counts(n, -1);
  auto count = [&](std::size_t i) {
    if (counts[i] < 0) counts[i] = Query.Sources()[i]->Cursor()->Navigator().RecordCount();
    return counts[i];
  };
  std::vector<bool> isLinked(n, false);
  for (const auto& [a, b] : linked) isLinked[a] = isLinked[b] = true;
  std::size_t root = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (isLinked[i] && count(i) < count(root)) root = i;
  std::vector<std::size_t> order{root};
  std::vector<bool> placed(n, false);
  placed[root] = true;
  while (order.size() < n) {
    std::size_t next = n;
    for (const auto& [a, b] : linked) {
      const std::size_t candidate = placed[a] && !placed[b] ? b : placed[b] && !placed[a] ? a : n;
      if (candidate == n) continue;
      if (next == n || count(candidate) < count(next) || (count(candidate) == count(next) && candidate < next))
        next = candidate;
    }
    if (next == n) next = static_cast<std::size_t>(std::find(placed.begin(), placed.end(), false) - placed.begin());
    placed[next] = true;
    order.push_back(next);
  }
  order = CheaperChainOrder(std::move(order));
  bool same = true;
  for (std::size_t i = 0; i < n; ++i) same = same && order[i] == i;
  if (same) return;
  std::vector<TExpTree> comparisons;
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) CollectConjuncts(std::move(join->Condition), comparisons);
  std::vector<TSourceTable*> tables;
  for (std::size_t i : order) tables.push_back(Query.Sources()[i].get());
  LinkJoinChain(tables, std::move(comparisons));
  CheckJoinTree();
}

// A table joined by an INNER edge that has fewer records (through its WHERE
// filters) than the driving table drives instead, unless the indexes make
// another driver far cheaper (CheaperDriver). Moving it up turns round
// every edge above it, so no LEFT edge may stand there, and no edge may name
// a third table, which could end up below the edge that reads it.
void TJoinPlanner::ReorderJoins() {
  if (!Query.HasJoins() || Query.NoJoinOptimize() || Query.Sources().size() < 2) return;
  if (Query.ChainedJoins()) {
    ReorderJoinChain();
    return;
  }
  for (const auto& source : Query.Sources()) {
    if (source->TableCondition) return;
    for (const auto& join : source->Joins) {
      std::vector<TSourceTable*> tables;
      CollectTables(join->Condition.get(), tables);
      for (const TSourceTable* table : tables)
        if (table != join->Outer && table != join->Inner) return;
    }
  }
  TSourceTable* best = nullptr;
  std::int32_t bestCount = 0;
  std::vector<TSourceTable*> candidates;
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) {
      if (join->JoinType != jtInner || BelowLeftJoin(*source)) continue;
      candidates.push_back(join->Inner);
      const std::int32_t count = join->Inner->Cursor()->Navigator().RecordCount();
      if (best == nullptr || count < bestCount) {
        best = join->Inner;
        bestCount = count;
      }
    }
  if (best == nullptr) return;
  if (bestCount >= Query.FirstSource()->Cursor()->Navigator().RecordCount()) best = Query.FirstSource();
  // The written driver may be the cheap one where the counts chose another.
  candidates.push_back(Query.FirstSource());
  // The indexes that exist may make another driver far cheaper.
  best = CheaperDriver(best, candidates);
  if (best == Query.FirstSource()) return;
  for (std::size_t guard = 0; ParentOf(*best) != nullptr && guard <= Query.Sources().size(); ++guard) MoveUp(*best);
  RenumberByLevel();
  CheckJoinTree();
}

void TJoinPlanner::DriveFrom(TSourceTable& table) {
  if (&table == Query.FirstSource()) return;
  if (Query.ChainedJoins()) {
    std::vector<TExpTree> comparisons;
    for (const auto& source : Query.Sources())
      for (const auto& join : source->Joins) CollectConjuncts(std::move(join->Condition), comparisons);
    std::vector<TSourceTable*> order{&table};
    for (const auto& source : Query.Sources())
      if (source.get() != &table) order.push_back(source.get());
    LinkJoinChain(order, std::move(comparisons));
  } else {
    for (std::size_t guard = 0; ParentOf(table) != nullptr && guard <= Query.Sources().size(); ++guard) MoveUp(table);
    RenumberByLevel();
  }
  CheckJoinTree();
}

namespace {

// A conjunct whose value depends on nothing but its table's columns and
// constants: its test on the missing row holds for every execution.
bool SteadyConjunct(const TExpToken* node) {
  if (node == nullptr) return true;
  if (node->IsParameter || node->TokenClass == tcSubSelect) return false;
  if (node->TokenClass == tcPredicate && (node->Code == prInSelect || node->Code == prNotInSelect)) return false;
  if (node->TokenClass == tcFunction && (node->Code == fnLastAutoInc || node->Code == fnIdentCurrent)) return false;
  if (!SteadyConjunct(node->Left) || !SteadyConjunct(node->Right) || !SteadyConjunct(node->Third)) return false;
  for (const TExpToken* argument : node->Arguments)
    if (!SteadyConjunct(argument)) return false;
  return true;
}

}  // namespace

// Whether the rows and their order come out the same whichever table drives:
// the result is sorted on every column (DISTINCT), or grouped on every plain
// column with aggregates that do not depend on the order of the rows folded.
bool TJoinPlanner::ResultIgnoresJoinOrder() const {
  if (Query.Distinct()) return true;
  if (!Query.Grouped()) return false;
  for (std::size_t i = 0; i < Query.Columns().size(); ++i) {
    const TResultField& column = *Query.Columns()[i];
    switch (column.Aggregate) {
      case agCount: continue;
      case agMin:
      case agMax:
      case agSum:
        if (IsIntegerType(column.ResultType)) continue;
        return false;
      case agNone: {
        const auto number = static_cast<std::int16_t>(i + 1);
        if (Query.AggregateOnly() || std::none_of(Query.GroupBy().begin(), Query.GroupBy().end(),
                                                  [&](const auto& item) { return item->ColumnNumber == number; }))
          return false;
        continue;
      }
      default: return false;
    }
  }
  return true;
}

// A LEFT edge gives the same rows as an INNER one when a WHERE conjunct on
// its inner table alone fails on the missing row. WHERE applies after every
// join, so the LEFT edges above it need their rows too and are tightened
// with it. As INNER its table may drive the join, so this is done only where
// the driving order cannot show in the result.
void TJoinPlanner::TightenLeftJoins() {
  if (!Query.HasJoins() || Query.NoJoinOptimize() || !Query.HasWhere() || !Query.Where() || Query.Kind() != skSelect ||
      !ResultIgnoresJoinOrder())
    return;
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Query.Where().get(), conjuncts);
  bool tightened = false;
  for (const auto& source : Query.Sources())
    for (const auto& join : source->Joins) {
      if (join->JoinType != jtLeftOuter) continue;
      TSourceTable& inner = *join->Inner;
      for (const TExpToken* conjunct : conjuncts) {
        std::vector<TSourceTable*> tables;
        CollectTables(conjunct, tables);
        if (tables.size() != 1 || tables.front() != &inner || !SteadyConjunct(conjunct)) continue;
        if (!FailsWithoutRow(*conjunct, inner)) continue;
        join->JoinType = jtInner;
        join->ClauseOrder = TJoin::kJoinAfterClauses;
        tightened = true;
        break;
      }
    }
  if (tightened) TightenLeftJoinsAboveLaterJoins();
}

bool TJoinPlanner::FailsWithoutRow(const TExpToken& condition, TSourceTable& table) {
  const bool atEnd = table.AtEnd;
  table.AtEnd = true;
  bool holds = true;
  try {
    holds = EvaluateCondition(condition, nullptr, &Query, Query.LanguageId(), static_cast<std::uint16_t>(Query.SortId()));
  } catch (...) {
    holds = true;
  }
  table.AtEnd = atEnd;
  return !holds;
}

}  // namespace ldb
