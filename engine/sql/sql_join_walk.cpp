// The walk over the joined rows of a SELECT (TJoinWalk): the conditions
// placed on the source cursors, the rest tested on each joined row, and the
// nested loops over the join edges, each inner table found by a key probe,
// an index range or a filtered scan.
#include "engine/sql/sql_join_walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "base/byte_order.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/filter.h"
#include "engine/expressions/like_pattern.h"
#include "engine/sql/sql_group_folder.h"
#include "engine/sql/sql_internal.h"
#include "engine/sql/sql_join_planner.h"
#include "engine/services/stored_integers.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_probes.h"

namespace ldb {

namespace {

bool RefersTo(const TExpToken* node, const TSourceTable& table) {
  std::vector<TSourceTable*> tables;
  CollectTables(node, tables);
  return std::find(tables.begin(), tables.end(), &table) != tables.end();
}

// A column of a table other than `inner` that stands on no row (the missing
// partner of a LEFT join that a later join's condition names).
bool NamesMissingRow(const TExpToken* node, const TSourceTable& inner) {
  std::vector<TSourceTable*> tables;
  CollectTables(node, tables);
  return std::any_of(tables.begin(), tables.end(),
                     [&](const TSourceTable* table) { return table != &inner && table->AtEnd; });
}

TExpTokenPtr FalseConstant() {
  TExpTokenPtr token = MakeExpToken();
  token->TokenClass = tcConstant;
  token->Text = "False";
  token->DataType = kFieldBoolean;
  token->Size = 2;
  token->SetWord(0);
  return token;
}

bool HasSubSelect(const TExpToken* node) {
  if (node == nullptr) return false;
  if (node->TokenClass == tcSubSelect) return true;
  if (HasSubSelect(node->Left) || HasSubSelect(node->Right) || HasSubSelect(node->Third)) return true;
  for (const TExpToken* argument : node->Arguments)
    if (HasSubSelect(argument)) return true;
  return false;
}


// A value the column's index can look up (not NULL, of the column's type,
// fitting its key): the filter analysis marks such a comparison alike for
// every such value.
bool HasIndexKey(const TExpToken& column, const TExpToken& value) {
  std::vector<std::uint8_t> key;
  bool isNull = false;
  return value.TokenClass == tcConstant && TCursorFilters::ConstantKeyValue(column, &value, key, isNull) && !isNull;
}

// The table's own condition (a JOIN clause's comparison of it with a
// constant) holds for the row in its buffer, or it has none.
bool OwnConditionHolds(const TSourceTable& table, TDataQuery& query) {
  return !table.TableCondition || EvaluateCondition(*table.TableCondition, nullptr, &query, query.LanguageId(),
                                                    static_cast<std::uint16_t>(query.SortId()));
}

}  // namespace

void TJoinWalk::ResetFilters() {
  for (const auto& source : Query.Sources()) {
    source->AtEnd = false;
    source->FoundByKey = false;
    source->KeyRun = nullptr;
    if (source->Cursor() != nullptr && source->Cursor()->IsActive() &&
        !(Query.LiveResult() && source.get() != Query.FirstSource()))
      source->Cursor()->Filters().DropFilter(kAllFilters);
  }
  Run = TQueryRun{};
}

// Conditions on one table become filters on its cursor, where an index can
// serve them or the result is live; the rest is tested on each joined row.
// A table below a LEFT join (at any depth) keeps its WHERE conditions for
// the joined row, so that a missing partner fails them.
namespace {

// The table whose record holds the outer side of a key equality when that
// side is a column of the key's type stored as an integer: its value is then
// read from the record's bytes; nullptr when it must be computed.
TSourceTable* OuterColumnTable(const TExpToken& column, const TExpToken& outer) {
  auto* table = outer.TokenClass == tcColumn && outer.DataType == column.DataType
                    ? dynamic_cast<TSourceTable*>(outer.SourceTable)
                    : nullptr;
  return table != nullptr && table->Cursor() != nullptr && StoredAsInteger(*table->Cursor(), outer) ? table
                                                                                                     : nullptr;
}


// A LIKE (or NOT LIKE) of a local table's text column against a constant
// pattern, tested on the stored bytes of each record as the evaluator tests
// the value it would read (the text up to its terminator; a NULL column is
// LIKE nothing and NOT LIKE everything); empty for any other condition.
TFilterCallback StoredLikeTest(TDataCursor& cursor, const TExpToken& condition, std::uint16_t languageId,
                                            std::uint16_t sortId) {
  if (condition.TokenClass != tcPredicate || (condition.Code != prLike && condition.Code != prNotLike)) return {};
  const TExpToken* column = condition.GetArgument(0);
  const TExpToken* pattern = condition.GetArgument(1);
  const TDataTable* table = cursor.GetTable();
  if (table == nullptr || table->IsRemote() || column == nullptr || pattern == nullptr ||
      column->TokenClass != tcColumn || pattern->TokenClass != tcConstant || pattern->IsNull ||
      pattern->Value() == nullptr || pattern->ValueCapacity <= 0 || column->FieldNumber < 1 ||
      column->FieldNumber > cursor.Layout().FieldCount)
    return {};
  const auto* text = reinterpret_cast<const char*>(pattern->Value());
  const void* end = std::memchr(text, 0, std::size_t(pattern->ValueCapacity));
  if (end == nullptr) return {};
  const TFieldDescriptor& descriptor = cursor.Fields().GetFieldDescriptor(column->FieldNumber);
  const std::size_t at = descriptor.Offset(), size = descriptor.StoredSize();
  if (descriptor.Type() != kFieldString || descriptor.IsAutoInc() || at + 1 + size > cursor.Layout().RecordSize)
    return {};
  const bool like = condition.Code == prLike;
  auto prepared = std::make_shared<const TLikePattern>(
      languageId, sortId, std::string_view(text, std::size_t(static_cast<const char*>(end) - text)));
  return [=](void*, TDataCursor&, const std::uint8_t* record, std::int32_t) {
    if (record[at] == 0) return !like;
    const auto* value = reinterpret_cast<const char*>(record + at + 1);
    return prepared->Matches(std::string_view(value, strnlen(value, size))) == like;
  };
}

// x IN (SELECT ...) or NOT IN of a local table's integer column whose
// sub-select's values are gathered into a set of the column's own type:
// each record's stored value is looked up as the evaluator looks up the
// value it would read (a NULL finds a NULL among the values); empty for any
// other condition.
TFilterCallback StoredInSetTest(TDataCursor& cursor, const TExpToken& condition) {
  if (condition.TokenClass != tcPredicate || (condition.Code != prInSelect && condition.Code != prNotInSelect))
    return {};
  const TExpToken* column = condition.GetArgument(0);
  const TExpToken* subSelect = condition.GetArgument(1);
  const TDataTable* table = cursor.GetTable();
  if (table == nullptr || table->IsRemote() || column == nullptr || subSelect == nullptr ||
      column->TokenClass != tcColumn || subSelect->TokenClass != tcSubSelect || !StoredAsInteger(cursor, *column))
    return {};
  auto* query = dynamic_cast<TDataQuery*>(subSelect->Query);
  const TQueryRun::TValueSet* set = query != nullptr ? query->GatheredValues(*subSelect) : nullptr;
  if (set == nullptr || set->Column == nullptr || set->Column->DataType != column->DataType) return {};
  const TFieldDescriptor& descriptor = cursor.Fields().GetFieldDescriptor(column->FieldNumber);
  const std::size_t at = descriptor.Offset(), size = descriptor.StoredSize();
  const bool autoInc = descriptor.IsAutoInc();
  if (at + (autoInc ? 4 : 1 + size) > cursor.Layout().RecordSize) return {};
  const std::uint8_t type = column->DataType;
  const std::size_t width = autoInc ? 4 : std::min<std::size_t>(size, 8);
  const bool in = condition.Code == prInSelect;
  return [=](void*, TDataCursor&, const std::uint8_t* record, std::int32_t) {
    if (!autoInc && record[at] == 0) return set->HasNull == in;
    // The bytes as the evaluator reads them, through a cleared buffer.
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, record + at + (autoInc ? 0 : 1), width);
    return set->Numbers.Contains(ReadStoredInteger(type, bytes)) == in;
  };
}

// Whether a tree names a column of `table` other than its field `field`.
bool NamesOtherField(const TExpToken* node, const TSourceTable& table, int field) {
  if (node == nullptr || node->TokenClass == tcSubSelect) return false;
  if (node->TokenClass == tcColumn && node->SourceTable == &table && node->FieldNumber != field) return true;
  if (NamesOtherField(node->Left, table, field) || NamesOtherField(node->Right, table, field) ||
      NamesOtherField(node->Third, table, field))
    return true;
  for (const TExpToken* argument : node->Arguments)
    if (NamesOtherField(argument, table, field)) return true;
  return false;
}

// Whether the query reads no column of `table` but its field `field`: a
// look-up of that field's key then asks the index alone.
bool ReadsOnlyField(const TDataQuery& query, const TSourceTable& table, int field) {
  for (const auto& column : query.Columns()) {
    if (column->CountStar) continue;
    if ((column->Table == &table && column->FieldNumber != field) ||
        NamesOtherField(column->Expression.get(), table, field))
      return false;
  }
  if (NamesOtherField(query.Where().get(), table, field) ||
      NamesOtherField(query.JoinRowCondition().get(), table, field))
    return false;
  for (const auto& source : query.Sources()) {
    if (NamesOtherField(source->TableCondition.get(), table, field)) return false;
    for (const auto& join : source->Joins)
      if (NamesOtherField(join->Condition.get(), table, field)) return false;
  }
  return true;
}

}  // namespace

namespace {

// A bound of a column of a source table by a constant (ColumnBoundSide);
// 0 for one through a sub-select, which the walk tests row by row.
int BoundSide(const TExpToken* n) {
  const int side = ColumnBoundSide(n);
  return side != 0 && n->Left->SourceTable != nullptr && !HasSubSelect(n->Right) ? side : 0;
}

}  // namespace

// A lower and an upper bound of one indexed column (x >= a AND x < b) go to
// the cursor as one filter, whose index scan reads the key range between
// them once instead of the two one-sided ranges, each of which may hold
// most of the table. A column with no index keeps its bounds apart: each is
// then tested on the rows the walk reads.
void TJoinWalk::PairColumnBounds(std::vector<const TExpToken*>& conjuncts, std::vector<TExpTree>& pairs) {
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    const int side = BoundSide(conjuncts[i]);
    if (side == 0) continue;
    const TExpToken& column = *conjuncts[i]->Left;
    auto* table = dynamic_cast<TSourceTable*>(column.SourceTable);
    const bool own = std::any_of(Query.Sources().begin(), Query.Sources().end(),
                                 [&](const auto& source) { return source.get() == table; });
    if (!own || table->Cursor() == nullptr || TJoinPlanner(Query).BelowLeftJoin(*table)) continue;
    for (std::size_t j = i + 1; j < conjuncts.size(); ++j) {
      if (BoundSide(conjuncts[j]) != -side || conjuncts[j]->Left->SourceTable != table ||
          conjuncts[j]->Left->FieldNumber != column.FieldNumber)
        continue;
      TExpToken* pair = CopyExpressionTree(conjuncts[i]);
      pair->Parent = nullptr;
      AndCondition(pair, CopyExpressionTree(conjuncts[j]));
      pair->Parent = nullptr;
      TExpTree owned(pair);
      TExpTree probe = OptimizeConditionTree(*pair, &Query, Query.LanguageId(),
                                             static_cast<std::uint16_t>(Query.SortId()), false, false);
      if (table->Cursor()->Filters().AnalyzeOptimization(probe.get(), false, false) < 2) break;
      conjuncts[i] = pair;
      conjuncts.erase(conjuncts.begin() + std::ptrdiff_t(j));
      pairs.push_back(std::move(owned));
      break;
    }
  }
}

void TJoinWalk::PushWhere() {
  if (!Query.HasWhere() || !Query.Where()) return;
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Query.Where().get(), conjuncts);
  std::vector<TExpTree> pairs;
  PairColumnBounds(conjuncts, pairs);
  // A conjunct that names no column holds or fails for every row alike
  // (1 = 2, a parameter's test, an IN over a sub-select's result). One that
  // fails ends a canned SELECT here, before a filter reads any table; the
  // other statements still test it on each row.
  for (const TExpToken* conjunct : conjuncts)
    if (FailsForEveryRow(*conjunct)) Run.NoRows = true;
  if (Run.NoRows && Query.Kind() == skSelect && !Query.LiveResult()) return;
  // Filters that read the texts of their candidates start last, over the
  // records their table's other filters keep.
  std::vector<std::pair<TDataCursor*, TFilterHandle>> textFilters;
  for (const TExpToken* conjunct : conjuncts) {
    std::vector<TSourceTable*> tables;
    CollectTables(conjunct, tables);
    // A condition that names no table (1 = 2) holds or fails for every row:
    // a live result or a lone COUNT(*) reads only the cursor, so it filters
    // the cursor of the one table there is.
    if (tables.empty() && (Query.LiveResult() || Query.Road().CountStarShortcut) && Query.FirstSource() != nullptr)
      tables.push_back(Query.FirstSource());
    bool toCursor = tables.size() == 1 && !TJoinPlanner(Query).BelowLeftJoin(*tables.front());
    TExpTree copy;
    if (toCursor) {
      TDataCursor& cursor = *tables.front()->Cursor();
      copy = OptimizeConditionTree(*conjunct, &Query, Query.LanguageId(), static_cast<std::uint16_t>(Query.SortId()), false,
                                   false);
      const bool indexed = cursor.Filters().AnalyzeOptimization(copy.get(), false, false) > 0;
      // A lone table's IN over a sub-select is tested on the rows the
      // walk reads, after its indexed filters narrowed them, not as a
      // filter over every record (the COUNT(*) then counts the walk's rows).
      const bool lookUps = Query.Sources().size() == 1 && HasSubSelect(conjunct);
      toCursor =
          Query.LiveResult() || (Query.Road().CountStarShortcut && !lookUps) || indexed || Query.Sources().size() > 1;
      if (toCursor) {
        TFilterCallback test;
        if (!indexed && !Query.LiveResult() && !Query.Road().CountStarShortcut) {
          test = StoredIntegerTest(cursor, *copy);
          if (!test) test = StoredInSetTest(cursor, *conjunct);
        }
        TFilterHandle filter = 0;
        if (test) {
          filter = cursor.Filters().AddFilter({.Callback = std::move(test), .ReadsFieldsOnly = true});
        } else {
          filter = cursor.Filters().AddFilter({.Tree = copy.get(), .OwnsTree = true});
          copy.release();
        }
        const TFilter* added = cursor.Filters().FindFilter(filter);
        if (added && added->ReadsCandidateTexts())
          textFilters.emplace_back(&cursor, filter);
        else
          cursor.Filters().ActivateFilter(filter);
        continue;
      }
      // A lone table's filter would read every record twice; its integer
      // comparisons test the row the walk has read.
      TFilterCallback test = StoredIntegerTest(cursor, *copy);
      if (!test) test = StoredLikeTest(cursor, *copy, Query.LanguageId(), static_cast<std::uint16_t>(Query.SortId()));
      if (!test) test = StoredInSetTest(cursor, *conjunct);
      if (test) {
        Run.RowTests.push_back({.Table = tables.front(), .Test = std::move(test)});
        continue;
      }
    }
    // The inner table of a LEFT join may still filter its own cursor by a
    // condition that its missing row fails too: a partner that fails it
    // would only give a joined row that the same test drops.
    if (tables.size() == 1 && TJoinPlanner(Query).BelowLeftJoin(*tables.front()) && !HasSubSelect(conjunct) &&
        TJoinPlanner(Query).FailsWithoutRow(*conjunct, *tables.front())) {
      TDataCursor& cursor = *tables.front()->Cursor();
      TExpTree filterTree = OptimizeConditionTree(*conjunct, &Query, Query.LanguageId(),
                                                  static_cast<std::uint16_t>(Query.SortId()), false, false);
      const TFilterHandle filter = cursor.Filters().AddFilter({.Tree = filterTree.get(), .OwnsTree = true});
      filterTree.release();
      cursor.Filters().ActivateFilter(filter);
    }
    TExpToken* raw = Run.RowCondition.release();
    TExpToken* test = CopyExpressionTree(conjunct);
    test->Parent = nullptr;
    AndCondition(raw, test);
    raw->Parent = nullptr;
    Run.RowCondition.reset(raw);
  }
  for (const auto& [cursor, filter] : textFilters) cursor->Filters().ActivateFilter(filter);
}

bool TJoinWalk::FailsForEveryRow(const TExpToken& conjunct) {
  std::vector<TSourceTable*> tables;
  CollectTables(&conjunct, tables);
  if (!tables.empty() || ContainsColumn(&conjunct)) return false;
  try {
    return !EvaluateCondition(conjunct, nullptr, &Query, Query.LanguageId(), static_cast<std::uint16_t>(Query.SortId()));
  } catch (...) {
    // The row's own test reports it, where there is a row.
    return false;
  }
}

bool TJoinWalk::RowConditionsHold() {
  for (const TQueryRun::TRowTest& row : Run.RowTests) {
    TDataCursor& cursor = *row.Table->Cursor();
    if (row.Table->RecordBuffer.size() < cursor.Layout().RecordSize ||
        !row.Test(nullptr, cursor, row.Table->RecordBuffer.data(), 0))
      return false;
  }
  const auto sort = static_cast<std::uint16_t>(Query.SortId());
  if (Query.HasJoinRowCondition() && Query.JoinRowCondition() &&
      !EvaluateCondition(*Query.JoinRowCondition(), nullptr, &Query, Query.LanguageId(), sort))
    return false;
  if (Run.RowCondition && !EvaluateCondition(*Run.RowCondition, nullptr, &Query, Query.LanguageId(), sort)) return false;
  return true;
}

// ---- the row walk ---------------------------------------------------------------------------

bool TJoinWalk::AdvanceTable(TSourceTable& table) {
  // A table found by key has given its one row for this outer row, or goes
  // on along its key's run.
  if (table.FoundByKey) {
    if (table.KeyRun != nullptr && NextRunRow(table)) return true;
    table.AtEnd = true;
    std::fill(table.RecordBuffer.begin(), table.RecordBuffer.end(), 0);
    return false;
  }
  TDataCursor& cursor = *table.Cursor();
  if (table.RecordBuffer.size() < cursor.Layout().RecordSize) table.RecordBuffer.assign(cursor.Layout().RecordSize, 0);
  for (;;) {
    const TErrorCode code = cursor.GetNextRecord(table.RecordBuffer.data());
    if (code == LDB_EOF) {
      table.AtEnd = true;
      std::fill(table.RecordBuffer.begin(), table.RecordBuffer.end(), 0);
      return false;
    }
    if (code != LDB_NONE) CheckCursorResult(cursor, code);
    table.AtEnd = false;
    if (!OwnConditionHolds(table, Query)) continue;
    return true;
  }
}

bool TJoinWalk::PositionTable(TSourceTable& table) {
  table.Cursor()->SetToBegin();
  return AdvanceTable(table);
}

void TJoinWalk::SetSubtreeAtEnd(TSourceTable& table) {
  table.AtEnd = true;
  std::fill(table.RecordBuffer.begin(), table.RecordBuffer.end(), 0);
  for (const auto& join : table.Joins) SetSubtreeAtEnd(*join->Inner);
}

// A copy of an edge condition with every column of the tables above the
// inner one replaced by its current value, the inner column on the left.
TExpTree TJoinWalk::BindOuterValues(const TExpToken& condition, const TSourceTable& inner, TQueryRun::TEdge* edge) {
  TExpTree copy(CopyExpressionTree(&condition));
  const auto sort = static_cast<std::uint16_t>(Query.SortId());
  if (edge != nullptr) {
    edge->Slots.clear();
    edge->Rebindable = true;
    edge->OuterTables.clear();
    CollectTables(&condition, edge->OuterTables);
    std::erase(edge->OuterTables, &inner);
  }
  std::function<void(TExpToken*, TExpToken*&)> bind = [&](TExpToken* parent, TExpToken*& node) {
    if (node == nullptr) return;
    if (IsComparisonNode(node) && NamesMissingRow(node, inner)) {
      // A missing row joins nothing: a comparison with its value fails.
      LinkChild(parent, node, FalseConstant());
      if (edge != nullptr) edge->Rebindable = false;
      return;
    }
    if (IsComparisonNode(node)) {
      if (!RefersTo(node->Left, inner) && RefersTo(node->Right, inner)) SwapComparisonOperands(*node);
      if (node->Left != nullptr && node->Left->TokenClass == tcColumn && node->Left->SourceTable == &inner &&
          !RefersTo(node->Right, inner) && ContainsColumn(node->Right)) {
        TExpTokenPtr value = EvalConstantForColumn(*node->Left, *node->Right, &Query, Query.LanguageId(), sort);
        if (edge == nullptr) {
          LinkChild(node, node->Right, std::move(value));
          return;
        }
        // The outer side is kept to be evaluated again for the next row.
        TQueryRun::TEdge::TSlot slot;
        slot.Comparison = node;
        slot.Column = node->Left;
        slot.Outer.reset(node->Right);
        slot.Outer->Parent = nullptr;
        slot.Constant = value.get();
        node->Right = value.release();
        node->Right->Parent = node;
        if (!HasIndexKey(*slot.Column, *slot.Constant)) edge->Rebindable = false;
        edge->Slots.push_back(std::move(slot));
        return;
      }
    }
    if (node->TokenClass == tcColumn && node->SourceTable != nullptr && node->SourceTable != &inner) {
      TExpTokenPtr value = EvaluateExpression(*node, nullptr, &Query, Query.LanguageId(), sort);
      value->TokenClass = tcConstant;
      LinkChild(parent, node, std::move(value));
      if (edge != nullptr) edge->Rebindable = false;
      return;
    }
    bind(node, node->Left);
    bind(node, node->Right);
    for (TExpToken*& argument : node->Arguments) bind(node, argument);
  };
  TExpToken* root = copy.release();
  try {
    bind(nullptr, root);
  } catch (...) {
    FreeExpressionTree(root);
    if (edge != nullptr) {
      edge->Slots.clear();
      edge->Rebindable = false;
    }
    throw;
  }
  copy.reset(root);
  return copy;
}

bool TJoinWalk::RebindOuterValues(TQueryRun::TEdge& edge) {
  if (!edge.Rebindable || edge.Filter == 0) return false;
  // A missing outer row changes the condition's shape.
  for (const TSourceTable* table : edge.OuterTables)
    if (table->AtEnd) return false;
  // A lone value from an outer integer column of the bound column's own
  // type is written over the bound one as it is stored: no value is
  // worked out and no token made for the row.
  if (edge.Slots.size() == 1) {
    TQueryRun::TEdge::TSlot& slot = edge.Slots.front();
    TExpToken& constant = *slot.Constant;
    TSourceTable* outer = slot.Comparison->Left == slot.Column && slot.Comparison->Right == slot.Constant
                              ? OuterColumnTable(*slot.Column, *slot.Outer)
                              : nullptr;
    const std::uint8_t type = slot.Column->DataType;
    const std::int32_t width = type == kFieldLargeint ? 8 : type == kFieldInteger ? 4 : 2;
    if (outer != nullptr && IsPlainIntegerType(type) && constant.DataType == type && !constant.IsNull &&
        constant.Value() != nullptr && constant.ValueCapacity >= width &&
        outer->RecordBuffer.size() >= outer->Cursor()->Layout().RecordSize) {
      bool isNull = true;
      std::uint8_t stored[kValueBytes] = {};
      outer->Cursor()->Fields().GetField(slot.Outer->FieldNumber, outer->RecordBuffer.data(), isNull, stored);
      if (!isNull) {
        WriteStoredInteger(type, ReadStoredInteger(type, stored), constant.Value());
        return true;
      }
    }
  }
  const auto sort = static_cast<std::uint16_t>(Query.SortId());
  std::vector<TExpTokenPtr> values;
  values.reserve(edge.Slots.size());
  for (const TQueryRun::TEdge::TSlot& slot : edge.Slots) {
    // The filter's analysis may have turned the comparison round.
    if (slot.Comparison->Left != slot.Column || slot.Comparison->Right != slot.Constant) return false;
    TExpTokenPtr value = EvalConstantForColumn(*slot.Column, *slot.Outer, &Query, Query.LanguageId(), sort);
    // The filter was analysed for values with a key of their column; a
    // value without one is bound afresh and analysed again.
    if (!HasIndexKey(*slot.Column, *value)) return false;
    values.push_back(std::move(value));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    TQueryRun::TEdge::TSlot& slot = edge.Slots[i];
    slot.Constant = values[i].get();
    LinkChild(slot.Comparison, slot.Comparison->Right, std::move(values[i]));
  }
  return true;
}

// An inner table is probed at a random key for each outer row: with the two
// pages a slot caches by default, nearly every probe reads the whole path
// from the root again.
void TJoinWalk::BeginProbedRun() {
  constexpr std::int32_t kProbePages = (4 << 20) / kIndexPageSize;
  Run.KeyProbes = !Query.NoJoinOptimize();
  for (const auto& source : Query.Sources()) {
    if (source.get() == Query.FirstSource() || source->Cursor() == nullptr) continue;
    TDataTable* table = source->Cursor()->GetTable();
    if (table == nullptr || table->IsRemote() || !table->IndexFile().Opened) continue;
    TIndexFile& index = table->IndexFile();
    for (int slot = 0; slot <= index.GetSecondaryIndexCount(); ++slot)
      index.ReservePageList(slot, static_cast<std::size_t>(std::min(index.NextPageNumber(slot), kProbePages)));
  }
}

// The probed pages stay cached (4 megabytes a slot at most) while the table
// is open or idle, as its file's copy does: the same join run again finds
// them, and a change by another process drops them as it drops any page.
void TJoinWalk::EndProbedRun() {
  for (const auto& edge : Run.Edges) {
    // The run is over, and the next drops its filters anyway: gone first,
    // they are not rebuilt for the index the cursor goes back to.
    if (edge->Probe.Active) edge->Join->Inner->Cursor()->Filters().DropFilter(kAllFilters);
    EndKeyProbe(*edge);
  }
}

bool TJoinWalk::StartKeyProbe(TQueryRun::TEdge& edge) {
  TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  probe.Decided = true;
  const TExpToken* condition = edge.Join->Condition.get();
  TSourceTable& inner = *edge.Join->Inner;
  if (!Run.KeyProbes || HasSubSelect(condition)) return false;
  if (StartCompositeKeyProbe(edge)) return true;
  if (!IsComparisonNode(condition) || condition->Code != opEqual) return false;
  const TExpToken* column = condition->Left;
  const TExpToken* outer = condition->Right;
  if (column == nullptr || column->TokenClass != tcColumn || column->SourceTable != &inner) std::swap(column, outer);
  if (column == nullptr || outer == nullptr || column->TokenClass != tcColumn || column->SourceTable != &inner ||
      !IsPlainIntegerType(column->DataType) || RefersTo(outer, inner) || !ContainsColumn(outer))
    return false;
  TDataCursor* cursor = inner.Cursor();
  TDataTable* table = cursor != nullptr ? cursor->GetTable() : nullptr;
  // The inner cursor's filters at this point are WHERE's on its table alone
  // (the edge's own comes only when no key serves): a look-up by key passes
  // only records they keep, as a walk of the cursor would.
  if (table == nullptr || table->IsRemote() || cursor->GetOptions().RestructureMode || cursor->Range().Active ||
      !StoredAsInteger(*cursor, *column))
    return false;
  // A unique index of the column alone holds at most one row per key, so
  // the one row found is all the filter would have given, in any order.
  const int secondary = SecondaryIndexCount(*cursor);
  // The probe goes through the index in `slot`.
  const auto take = [&](int slot, bool walks) {
    probe.SavedSlot = cursor->Index().Slot;
    cursor->SetIndexNumber(slot);
    probe.Walks = walks;
    probe.Column = column;
    probe.Outer = outer;
    probe.OuterColumnTable = OuterColumnTable(*column, *outer);
    PlanKeyCopy(probe, *cursor);
    // A table only joined through its key gives nothing the index does not.
    probe.KeyOnly = !HasComputedFields(*cursor) && Query.Kind() == skSelect &&
                    ReadsOnlyField(Query, inner, column->FieldNumber);
  };
  for (int slot = InternalPrimaryIndex(*cursor) ? 1 : 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = TableIndexDescriptor(*cursor, slot);
    if (d.FieldCount() != 1 || d.FieldNumber(0) != column->FieldNumber || !d.Unique() || d.RebuildMark() ||
        d.DropMark() || d.Temporary())
      continue;
    take(slot, false);
    // Where WHERE filters the table, most keys asked are missing to it.
    if (cursor->Filters().HasActiveFilter()) HoldProbedTable(probe, *cursor);
    ActivateKeyProbe(edge);
    return true;
  }
  // Another index that leads with the column: the entries of
  // the key, in the index's order, lead to every row the filter would have
  // given. Their records are read under the table's read lock, held for the
  // run, so that the entries and the records are of one state.
  for (int slot = InternalPrimaryIndex(*cursor) ? 1 : 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = TableIndexDescriptor(*cursor, slot);
    if (d.FieldCount() == 0 || d.FieldNumber(0) != column->FieldNumber || d.Descending() || d.FieldDescending(0) ||
        d.RebuildMark() || d.DropMark() || d.Temporary())
      continue;
    take(slot, true);
    HoldProbedTable(probe, *cursor);
    ActivateKeyProbe(edge);
    return true;
  }
  return false;
}

// Equalities that fix every column of a unique index of several columns
// find the one partner by that index, as a single column's does: the edge's
// condition (each of its conjuncts such an equality) and the inner table's
// own equalities with values from outside it. The links of a many-to-many
// table are such rows: their key is all they hold, so the index alone tells
// whether the row is there and what it holds.
bool TJoinWalk::StartCompositeKeyProbe(TQueryRun::TEdge& edge) {
  using TPart = TQueryRun::TEdge::TKeyProbe::TPart;
  TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  const TExpToken* condition = edge.Join->Condition.get();
  TSourceTable& inner = *edge.Join->Inner;
  TDataCursor* cursor = inner.Cursor();
  TDataTable* table = cursor != nullptr ? cursor->GetTable() : nullptr;
  // The index's look-up honours the filters WHERE put on the cursor.
  if (table == nullptr || table->IsRemote() || cursor->GetOptions().RestructureMode || cursor->Range().Active) return false;
  // The equality of an inner integer column with a side that does not read
  // the inner table; nothing for any other conjunct.
  const auto partOf = [&](const TExpToken* comparison) -> std::optional<TPart> {
    if (!IsComparisonNode(comparison) || comparison->Code != opEqual || HasSubSelect(comparison)) return std::nullopt;
    const TExpToken* column = comparison->Left;
    const TExpToken* outer = comparison->Right;
    if (column == nullptr || column->TokenClass != tcColumn || column->SourceTable != &inner) std::swap(column, outer);
    if (column == nullptr || outer == nullptr || column->TokenClass != tcColumn || column->SourceTable != &inner ||
        !IsPlainIntegerType(column->DataType) || RefersTo(outer, inner) || !StoredAsInteger(*cursor, *column))
      return std::nullopt;
    return TPart{.Column = column, .Outer = outer, .OuterColumnTable = OuterColumnTable(*column, *outer)};
  };
  // The edge's conjuncts must all be key columns: the key road tests no
  // other condition of the edge.
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(condition, conjuncts);
  std::vector<TPart> joined;
  bool joins = false;
  for (const TExpToken* comparison : conjuncts) {
    const std::optional<TPart> part = partOf(comparison);
    if (!part) return false;
    // Without an outer column the edge is a filter of the inner table alone.
    joins = joins || ContainsColumn(part->Outer);
    joined.push_back(*part);
  }
  if (!joins) return false;
  std::vector<const TExpToken*> own;
  CollectConjuncts(inner.TableCondition.get(), own);
  std::vector<TPart> fixing;
  std::size_t fixed = 0;
  for (const TExpToken* comparison : own) {
    const std::optional<TPart> part = partOf(comparison);
    if (part) {
      fixing.push_back(*part);
      ++fixed;
    }
  }
  // WHERE's equalities on the inner table alone hold for every row an INNER
  // edge gives; they stay tested where WHERE put them.
  std::vector<const TExpToken*> where;
  if (edge.Join->JoinType == jtInner && Query.HasWhere()) CollectConjuncts(Query.Where().get(), where);
  for (const TExpToken* comparison : where) {
    std::vector<TSourceTable*> tables;
    CollectTables(comparison, tables);
    if (tables.size() != 1 || tables.front() != &inner) continue;
    if (const std::optional<TPart> part = partOf(comparison)) fixing.push_back(*part);
  }
  const int secondary = SecondaryIndexCount(*cursor);
  for (int slot = InternalPrimaryIndex(*cursor) ? 1 : 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = TableIndexDescriptor(*cursor, slot);
    if (d.FieldCount() < 2 || !d.Unique() || d.RebuildMark() || d.DropMark() || d.Temporary()) continue;
    const auto inIndex = [&](const TPart& part) {
      for (int i = 0; i < d.FieldCount(); ++i)
        if (d.FieldNumber(i) == part.Column->FieldNumber) return true;
      return false;
    };
    // Each index column once, from the edge or else from the table's own
    // equalities; every edge conjunct among them.
    std::vector<TPart> parts;
    bool usable = true;
    for (int i = 0; i < d.FieldCount() && usable; ++i) {
      const auto fixes = [&](const TPart& part) { return part.Column->FieldNumber == d.FieldNumber(i); };
      auto from = std::find_if(joined.begin(), joined.end(), fixes);
      if (from != joined.end()) {
        // A column the edge fixes twice could be asked two values at once.
        usable = std::count_if(joined.begin(), joined.end(), fixes) == 1;
        parts.push_back(*from);
        continue;
      }
      from = std::find_if(fixing.begin(), fixing.end(), fixes);
      usable = from != fixing.end();
      if (usable) parts.push_back(*from);
    }
    if (!usable || !std::all_of(joined.begin(), joined.end(), inIndex)) continue;
    probe.SavedSlot = cursor->Index().Slot;
    cursor->SetIndexNumber(slot);
    probe.KeyOnly = !HasComputedFields(*cursor) && cursor->Layout().FieldCount == parts.size();
    // The table's own condition holds by the key when the key took all of it.
    probe.OwnConditionInKey =
        fixed == own.size() && std::all_of(fixing.begin(), fixing.begin() + std::ptrdiff_t(fixed), [&](const TPart& part) {
          return std::find_if(parts.begin(), parts.end(), [&](const TPart& p) { return p.Outer == part.Outer; }) !=
                 parts.end();
        });
    probe.Parts = std::move(parts);
    probe.Leaf = 0;
    probe.Fixed.clear();
    HoldProbedTable(probe, *cursor);
    ActivateKeyProbe(edge);
    return true;
  }
  return false;
}

// Most links a chain asks for are missing, and each miss without a lock
// would take the table's read lock to look again. Held for the run instead,
// it is given back every few thousand probes, so that a writer waits no
// longer than for one short statement.
void TJoinWalk::HoldProbedTable(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor) {
  TDataTable* table = cursor.GetTable();
  if (probe.HeldLock || table == nullptr || table->HasHeldReadLock()) return;
  cursor.Locks().HoldReadLock();
  probe.HeldLock = table->HasHeldReadLock();
  probe.ProbesUnderLock = 0;
}

void TJoinWalk::KeepProbedTableHeld(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor) {
  constexpr std::uint32_t kProbesPerLock = 4096;
  if (probe.HeldLock && ++probe.ProbesUnderLock >= kProbesPerLock) {
    ReleaseProbedTable(probe, cursor);
    HoldProbedTable(probe, cursor);
  }
}

void TJoinWalk::ReleaseProbedTable(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor) {
  if (!probe.HeldLock) return;
  probe.HeldLock = false;
  cursor.Locks().ReleaseHeldReadLock();
}

bool TJoinWalk::KeyPartValue(const TExpToken& column, const TExpToken& outerSide, TSourceTable* outer,
                             std::uint8_t* stored, TExpTokenPtr& value) {
  bool isNull = true;
  if (outer != nullptr && outer->RecordBuffer.size() >= outer->Cursor()->Layout().RecordSize)
    outer->Cursor()->Fields().GetField(outerSide.FieldNumber, outer->RecordBuffer.data(), isNull, stored);
  if (!isNull) return true;
  value = EvalConstantForColumn(column, outerSide, &Query, Query.LanguageId(), static_cast<std::uint16_t>(Query.SortId()));
  // NULL, or a value without a key of the column: the filter knows what it
  // matches.
  return HasIndexKey(column, *value);
}

// The key's columns written into the probe's image, each from the outer
// row or a literal worked out once; false where an outer value has no key.
bool TJoinWalk::CompositeKeyImage(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor) {
  std::fill(probe.Image.begin(), probe.Image.end(), std::uint8_t(0));
  probe.Fixed.resize(probe.Parts.size());
  for (std::size_t i = 0; i < probe.Parts.size(); ++i) {
    const auto& part = probe.Parts[i];
    if (probe.Fixed[i]) {
      cursor.Fields().SetTableField(part.Column->FieldNumber, probe.Image.data(), false, probe.Fixed[i]->Value());
      continue;
    }
    std::uint8_t stored[kValueBytes] = {};
    TExpTokenPtr value;
    if (!KeyPartValue(*part.Column, *part.Outer, part.OuterColumnTable, stored, value)) return false;
    cursor.Fields().SetTableField(part.Column->FieldNumber, probe.Image.data(), false, value ? value->Value() : stored);
    // A literal gives the same key part to every probe.
    if (value && part.OuterColumnTable == nullptr && part.Outer->TokenClass == tcConstant)
      probe.Fixed[i] = std::move(value);
  }
  return true;
}

namespace {

// The outer side's integer column and what is added to it: the column
// alone, or the column plus or minus an integer constant.
const TExpToken* ShiftedColumn(const TExpToken& outer, std::int64_t& added) {
  added = 0;
  if (outer.TokenClass == tcColumn) return &outer;
  if (outer.TokenClass != tcBinary || (outer.Code != opAdd && outer.Code != opSubtract) || outer.Left == nullptr ||
      outer.Right == nullptr || !IsPlainIntegerType(outer.DataType))
    return nullptr;
  const bool turned = outer.Left->TokenClass == tcConstant && outer.Code == opAdd;
  const TExpToken& column = turned ? *outer.Right : *outer.Left;
  const TExpToken& constant = turned ? *outer.Left : *outer.Right;
  if (column.TokenClass != tcColumn || constant.TokenClass != tcConstant || constant.IsNull ||
      constant.Value() == nullptr || constant.ValueCapacity < 8 || !IsPlainIntegerType(constant.DataType))
    return nullptr;
  const std::int64_t value = ReadStoredInteger(constant.DataType, constant.Value());
  if (outer.Code == opSubtract && value == std::numeric_limits<std::int64_t>::min()) return nullptr;
  added = outer.Code == opAdd ? value : -value;
  return &column;
}

}  // namespace

// The stored forms of two integer columns differ only in their width and
// the presence byte an autoincrement field goes without.
void TJoinWalk::PlanKeyCopy(TQueryRun::TEdge::TKeyProbe& probe, const TDataCursor& inner) {
  probe.CopySize = 0;
  probe.SameForm = false;
  probe.CopyTable = nullptr;
  if (probe.Column == nullptr || probe.Outer == nullptr || !IsPlainIntegerType(probe.Column->DataType)) return;
  std::int64_t added = 0;
  const TExpToken* column = ShiftedColumn(*probe.Outer, added);
  auto* table = column != nullptr ? dynamic_cast<TSourceTable*>(column->SourceTable) : nullptr;
  if (table == nullptr || table == probe.Column->SourceTable || table->Cursor() == nullptr ||
      !StoredAsInteger(*table->Cursor(), *column))
    return;
  const TDataCursor& outer = *table->Cursor();
  const TFieldDescriptor& from = outer.Fields().GetFieldDescriptor(column->FieldNumber);
  const TFieldDescriptor& to = inner.Fields().GetTableFieldDescriptor(probe.Column->FieldNumber);
  const auto valueSize = [](const TFieldDescriptor& d) -> std::size_t { return d.IsAutoInc() ? 4 : d.StoredSize(); };
  if (from.NotStored() || to.NotStored() || !IsPlainIntegerType(to.Type()) || to.Type() != probe.Column->DataType ||
      valueSize(to) == 0 || valueSize(to) > 8)
    return;
  probe.FromHasPresence = !from.IsAutoInc();
  probe.ToHasPresence = !to.IsAutoInc();
  probe.CopyFrom = from.Offset();
  probe.CopyTo = to.Offset();
  probe.FromType = from.Type();
  probe.ToType = to.Type();
  probe.SumType = probe.Outer->DataType;
  probe.Added = added;
  if (probe.CopyFrom + (probe.FromHasPresence ? 1 : 0) + valueSize(from) > outer.Layout().RecordSize ||
      probe.CopyTo + (probe.ToHasPresence ? 1 : 0) + valueSize(to) > inner.Layout().RecordSize)
    return;
  probe.CopyTable = table;
  probe.CopySize = valueSize(to);
  probe.SameForm = added == 0 && from.Type() == to.Type() && probe.SumType == to.Type() &&
                   valueSize(from) == valueSize(to);
}

// The outer row's key value written into the probe's image as the inner
// record stores it; false (nothing written) where that road does not
// serve: no plan for it, a NULL outer value, or a sum the key's type does
// not hold (the evaluator then decides).
bool TJoinWalk::CopyKeyValue(TQueryRun::TEdge::TKeyProbe& probe) {
  if (probe.CopySize == 0) return false;
  const std::vector<std::uint8_t>& record = probe.CopyTable->RecordBuffer;
  if (record.size() < probe.CopyTable->Cursor()->Layout().RecordSize) return false;
  const std::uint8_t* from = record.data() + probe.CopyFrom;
  if (probe.FromHasPresence && *from++ == 0) return false;
  if (probe.SameForm) {
    std::uint8_t* to = probe.Image.data() + probe.CopyTo;
    if (probe.ToHasPresence) *to++ = 1;
    std::memcpy(to, from, probe.CopySize);
    return true;
  }
  // A value the outer side's type or the key's does not hold is the
  // evaluator's to judge (it may overflow, or have no key of the column).
  std::int64_t value = ReadStoredInteger(probe.FromType, from);
  if (__builtin_add_overflow(value, probe.Added, &value) || !TypeHolds(probe.SumType, value) ||
      !TypeHolds(probe.ToType, value))
    return false;
  std::uint8_t* to = probe.Image.data() + probe.CopyTo;
  if (probe.ToHasPresence) *to++ = 1;
  std::uint8_t bytes[8] = {};
  WriteStoredInteger(probe.ToType, value, bytes);
  std::memcpy(to, bytes, probe.CopySize);
  return true;
}

// The outer value of a one-column key through the evaluator, where the
// stored bytes could not be copied; false when it has no key of the column.
bool TJoinWalk::KeyImage(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor) {
  std::uint8_t stored[kValueBytes] = {};
  TExpTokenPtr value;
  if (!KeyPartValue(*probe.Column, *probe.Outer, probe.OuterColumnTable, stored, value)) return false;
  std::fill(probe.Image.begin(), probe.Image.end(), std::uint8_t(0));
  cursor.Fields().SetTableField(probe.Column->FieldNumber, probe.Image.data(), false, value ? value->Value() : stored);
  return true;
}

bool TJoinWalk::ProbeByKey(TQueryRun::TEdge& edge) {
  TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  TSourceTable& inner = *edge.Join->Inner;
  TDataCursor& cursor = *inner.Cursor();
  bool found = false;
  if (inner.RecordBuffer.size() < cursor.Layout().RecordSize) inner.RecordBuffer.assign(cursor.Layout().RecordSize, 0);
  // A missing outer row joins nothing, as on the filter road.
  if (std::none_of(probe.OuterTables.begin(), probe.OuterTables.end(),
                   [](const TSourceTable* table) { return table->AtEnd; })) {
    // The image holds nothing but the key fields, written whole each time.
    const bool keyed =
        probe.Parts.empty() ? CopyKeyValue(probe) || KeyImage(probe, cursor) : CompositeKeyImage(probe, cursor);
    if (keyed) KeepProbedTableHeld(probe, cursor);
    // A key's run is read under a lock that keeps writers out; where none
    // can be held, the filter finds the rows.
    if (!keyed || (probe.Walks && !ProbedTableSteady(probe, cursor))) {
      EndKeyProbe(edge);
      return false;
    }
    if (probe.Walks) {
      found = FirstRunRow(probe, cursor, inner);
    } else {
      found = FindByKey(probe, cursor, inner);
      inner.AtEnd = false;
      if (found && !probe.OwnConditionInKey) found = OwnConditionHolds(inner, Query);
    }
  }
  if (!found) {
    inner.AtEnd = true;
    std::fill(inner.RecordBuffer.begin(), inner.RecordBuffer.end(), std::uint8_t(0));
  }
  return true;
}

void TJoinWalk::ActivateKeyProbe(TQueryRun::TEdge& edge) {
  TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  TSourceTable& inner = *edge.Join->Inner;
  CollectTables(edge.Join->Condition.get(), probe.OuterTables);
  for (const auto& part : probe.Parts) CollectTables(part.Outer, probe.OuterTables);
  std::erase(probe.OuterTables, &inner);
  probe.Image.assign(inner.Cursor()->Layout().RecordSize, 0);
  probe.Active = true;
  inner.FoundByKey = true;
  if (probe.Walks) {
    TKeyRun& run = probe.Rows;
    const TFieldDescriptor& d = inner.Cursor()->Fields().GetTableFieldDescriptor(probe.Column->FieldNumber);
    run = TKeyRun{};
    run.KeyAt = d.Offset();
    run.KeySize = d.IsAutoInc() ? 4 : 1 + std::size_t(d.StoredSize());
    run.Image = probe.Image.data();
    run.KeyOnly = probe.KeyOnly;
    run.Listable = d.Type() == kFieldInteger && !d.IsAutoInc() && d.StoredSize() == 4;
    inner.KeyRun = &run;
  }
  ShareJoinMemo(probe, *inner.Cursor());
}

// The key's bytes in the image: the stored places of its columns, presence
// bytes included (the image is zero elsewhere).
void TJoinWalk::ShareJoinMemo(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor) {
  probe.Memo.reset();
  TDataTable* table = cursor.GetTable();
  if (table == nullptr || table->IsRemote() || table->ReadOnlyFiles()) return;
  std::vector<const TExpToken*> columns;
  if (probe.Parts.empty()) columns.push_back(probe.Column);
  for (const auto& part : probe.Parts) columns.push_back(part.Column);
  std::size_t from = probe.Image.size();
  std::size_t to = 0;
  for (const TExpToken* column : columns) {
    if (column == nullptr) return;
    const TFieldDescriptor& d = cursor.Fields().GetTableFieldDescriptor(column->FieldNumber);
    if (d.NotStored()) return;
    from = std::min<std::size_t>(from, d.Offset());
    to = std::max<std::size_t>(to, std::size_t(d.Offset()) + (d.IsAutoInc() ? 4 : 1 + std::size_t(d.StoredSize())));
  }
  const std::size_t recordSize = cursor.Layout().RecordSize;
  if (from >= to || to > probe.Image.size()) return;
  // WHERE's filters on the cursor decide which keys it finds: such a
  // cursor's findings are its own.
  if (cursor.Filters().HasActiveFilter()) {
    probe.Memo = std::make_shared<TJoinMemo>(from, to - from, recordSize);
  } else {
    const int slot = cursor.Index().Slot;
    auto shared = std::find_if(Run.SharedMemos.begin(), Run.SharedMemos.end(), [&](const auto& m) {
      return m.Table == table && m.Slot == slot && m.KeyOnly == probe.KeyOnly &&
             m.Memo->Matches(from, to - from, recordSize);
    });
    if (shared == Run.SharedMemos.end()) {
      Run.SharedMemos.push_back({.Table = table, .Slot = slot, .KeyOnly = probe.KeyOnly,
                                 .Memo = std::make_shared<TJoinMemo>(from, to - from, recordSize)});
      shared = std::prev(Run.SharedMemos.end());
    }
    probe.Memo = shared->Memo;
  }
  // Kept rows hold while no one else may write the table.
  HoldProbedTable(probe, cursor);
}

// The memo answers only while the table cannot change under it: its read
// lock held for the run (or a lock or transaction of this process that
// keeps other writers out), with the change counts the rows were read under.
bool TJoinWalk::ProbedTableSteady(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor) {
  TDataTable& table = *cursor.GetTable();
  // The edge that held the lock for all may have gone over to its filter.
  if (!table.HasHeldReadLock()) HoldProbedTable(probe, cursor);
  return table.HasHeldReadLock() || table.Exclusive() || table.TableLocked() || table.HasTransactionLock() ||
         table.HasWriteLock() || WritersShutOut(cursor);
}

TJoinMemo* TJoinWalk::MemoInForce(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor) {
  if (!probe.Memo) return nullptr;
  TDataTable& table = *cursor.GetTable();
  // The edge that held the lock for all may have gone over to its filter.
  if (!table.HasHeldReadLock()) HoldProbedTable(probe, cursor);
  if (!(table.HasHeldReadLock() || table.Exclusive() || table.TableLocked() || table.HasTransactionLock() ||
        table.HasWriteLock())) {
    probe.Memo->Clear();
    return nullptr;
  }
  probe.Memo->CheckCounts(table.DataFile().GetChangeCount(), table.IndexFile().GetChangeCount());
  return probe.Memo.get();
}

// The inner row of the probe's key into the table's record buffer: from the
// memo when it has the key, else from the index (and the record).
bool TJoinWalk::FindByKey(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor, TSourceTable& inner) {
  TJoinMemo* memo = MemoInForce(probe, cursor);
  if (memo != nullptr) {
    if (const std::uint8_t* entry = memo->Find(probe.Image.data())) {
      if (!memo->Found(entry)) return false;
      std::memcpy(inner.RecordBuffer.data(), memo->Row(entry), cursor.Layout().RecordSize);
      return true;
    }
  }
  std::int32_t leaf = 0;
  const bool near = NearLeaf(probe, leaf);
  bool found = false;
  if (!near) leaf = -1;
  if (probe.KeyOnly) {
    // The image holds the key fields as the record would: all that is read.
    found = cursor.Probes().HasUniqueKeyNear(probe.Image.data(), leaf);
    if (found) std::copy(probe.Image.begin(), probe.Image.end(), inner.RecordBuffer.begin());
  } else {
    found = cursor.Probes().ProbeUniqueKeyNear(probe.Image.data(), inner.RecordBuffer.data(), leaf);
  }
  KeepLeaf(probe, near, leaf);
  if (memo != nullptr) memo->Remember(probe.Image.data(), found, inner.RecordBuffer.data());
  return found;
}

// Keys asked in ascending order (an outer table walked by its key) mostly
// fall in the leaf the last one did, which is looked at first; random keys
// seldom do, and after a few misses go from the root for a while.
bool TJoinWalk::NearLeaf(TQueryRun::TEdge::TKeyProbe& probe, std::int32_t& leaf) {
  const bool near = probe.FromRoot == 0;
  if (!near) --probe.FromRoot;
  leaf = near ? probe.Leaf : 0;
  return near;
}

void TJoinWalk::KeepLeaf(TQueryRun::TEdge::TKeyProbe& probe, bool near, std::int32_t leaf) {
  constexpr std::uint32_t kNearMisses = 4, kFromRoot = 256;
  if (near) {
    if (leaf != 0 && leaf == probe.Leaf) {
      probe.NearMisses = 0;
    } else if (++probe.NearMisses >= kNearMisses) {
      probe.NearMisses = 0;
      probe.FromRoot = kFromRoot;
    }
  }
  probe.Leaf = std::max(leaf, 0);
}

// The first row of the outer row's key: from the memo when it knows the key
// (a key of one row or none), else from the key's entries in the index.
bool TJoinWalk::FirstRunRow(TQueryRun::TEdge::TKeyProbe& probe, TDataCursor& cursor, TSourceTable& inner) {
  TKeyRun& run = probe.Rows;
  run.Links.clear();
  run.Next = 0;
  TJoinMemo* memo = MemoInForce(probe, cursor);
  if (memo != nullptr) {
    if (const std::uint8_t* entry = memo->Find(probe.Image.data())) {
      if (!memo->Found(entry)) return false;
      std::memcpy(inner.RecordBuffer.data(), memo->Row(entry), cursor.Layout().RecordSize);
      inner.AtEnd = false;
      return OwnConditionHolds(inner, Query);
    }
  }
  TDataTable& table = *cursor.GetTable();
  bool keyed = LinksFromList(run, cursor);
  if (!keyed) {
    std::int32_t leaf = 0;
    const bool near = NearLeaf(probe, leaf);
    keyed = cursor.Probes().LinksOfFirstField(probe.Image.data(), run.Links, leaf);
    KeepLeaf(probe, near, leaf);
  }
  run.DataCount = table.DataFile().GetChangeCount();
  run.IndexCount = table.IndexFile().GetChangeCount();
  if (run.KeyOnly && !run.Links.empty())
    std::copy(probe.Image.begin(), probe.Image.end(), inner.RecordBuffer.begin());
  // A key of one row or none is kept whole: its row as the record holds
  // it, before the table's own condition is tested.
  if (memo != nullptr && keyed && run.Links.size() <= 1) {
    const bool found = run.Links.size() == 1 && LoadRunRow(inner, run.Links.front());
    run.Next = run.Links.size();
    if (run.Links.size() == 1 && !found) return NextRunRow(inner);
    memo->Remember(probe.Image.data(), found, inner.RecordBuffer.data());
    if (!found) return false;
    inner.AtEnd = false;
    return OwnConditionHolds(inner, Query);
  }
  return NextRunRow(inner);
}

bool TJoinWalk::LinksFromList(TKeyRun& run, TDataCursor& cursor) {
  if (!run.Listable) return false;
  TDataTable& table = *cursor.GetTable();
  if (run.Listed &&
      (table.DataFile().GetChangeCount() != run.ListDataCount || table.IndexFile().GetChangeCount() != run.ListIndexCount)) {
    run.Listed = false;
    run.Asked = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>>().swap(run.Entries);
    run.Offsets = {};
  }
  if (!run.Listed) {
    if (++run.Asked <= std::uint64_t(std::max(TableRecordCount(cursor), 0)) / 32 + 64) return false;
    if (!cursor.Probes().FirstIntegersOfKeys(run.Entries)) {
      run.Listable = false;
      return false;
    }
    run.Listed = true;
    run.ListDataCount = table.DataFile().GetChangeCount();
    run.ListIndexCount = table.IndexFile().GetChangeCount();
    // The entries come in key order: where the keys span little more than
    // the entries, each key's first entry is counted out once.
    const auto& entries = run.Entries;
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!entries.empty() && TValueOffsets::Close(entries.front().first, entries.back().first, entries.size()) &&
        std::is_sorted(entries.begin(), entries.end(), byKey)) {
      run.Offsets.Start(entries.front().first, entries.back().first);
      for (const auto& entry : entries) run.Offsets.Add(entry.first);
      run.Offsets.Finish();
    }
  }
  // The image holds the outer row's key: a present four-byte integer.
  const std::uint8_t* stored = run.Image + run.KeyAt;
  if (stored[0] == 0) return true;
  const auto value = std::int32_t(LoadLE32(stored + 1));
  if (!run.Offsets.First.empty()) {
    const auto [from, to] = run.Offsets.Run(value);
    for (std::int32_t at = from; at < to; ++at) run.Links.push_back(run.Entries[std::size_t(at)].second);
    return true;
  }
  const auto [from, to] = std::equal_range(run.Entries.begin(), run.Entries.end(), std::pair{value, std::int32_t(0)},
                                           [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto at = from; at != to; ++at) run.Links.push_back(at->second);
  return true;
}

// Record n of the key's run into the table's buffer: false where another
// writer changed it since the entries were read (the run goes on past it);
// a record that fits no entry of a table nobody changed is damage.
bool TJoinWalk::LoadRunRow(TSourceTable& table, std::int32_t n) {
  const TKeyRun& run = *table.KeyRun;
  if (run.KeyOnly) return true;
  TDataCursor& cursor = *table.Cursor();
  if (cursor.Probes().ReadEntryRecord(n, table.RecordBuffer.data()) &&
      std::memcmp(table.RecordBuffer.data() + run.KeyAt, run.Image + run.KeyAt, run.KeySize) == 0)
    return true;
  TDataTable& data = *cursor.GetTable();
  if (data.DataFile().GetChangeCount() == run.DataCount && data.IndexFile().GetChangeCount() == run.IndexCount)
    CheckCursorResult(cursor, LDB_INDEXCORRUPT);
  return false;
}

bool TJoinWalk::NextRunRow(TSourceTable& table) {
  TKeyRun& run = *table.KeyRun;
  while (run.Next < run.Links.size()) {
    if (!LoadRunRow(table, run.Links[run.Next++])) continue;
    table.AtEnd = false;
    if (!OwnConditionHolds(table, Query)) continue;
    return true;
  }
  return false;
}

void TJoinWalk::EndKeyProbe(TQueryRun::TEdge& edge) {
  TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  if (!probe.Active) return;
  probe.Active = false;
  probe.Memo.reset();
  TSourceTable& inner = *edge.Join->Inner;
  ReleaseProbedTable(probe, *inner.Cursor());
  inner.FoundByKey = false;
  inner.KeyRun = nullptr;
  inner.Cursor()->SetIndexNumber(probe.SavedSlot);
}

bool TJoinWalk::OpenEdge(TJoin& join) {
  TSourceTable& inner = *join.Inner;
  bool position = true;
  if (join.JoinType != jtNone && join.Condition) {
    TDataCursor& cursor = *inner.Cursor();
    TQueryRun::TEdge& edge = Run.Edge(join);
    if (!edge.Probe.Decided) StartKeyProbe(edge);
    if (edge.Probe.Active && ProbeByKey(edge)) {
      position = false;
    } else if (RebindOuterValues(edge)) {
      cursor.Filters().ReevaluateFilter(edge.Filter);
    } else {
      TExpTree bound = BindOuterValues(*join.Condition, inner, &edge);
      // The slots point into the tree the filter takes; only once it holds
      // it may they be written.
      const bool rebindable = edge.Rebindable;
      edge.Rebindable = false;
      if (edge.Filter != 0) {
        cursor.Filters().ReplaceFilterExpression(bound.get(), edge.Filter);
        bound.release();
      } else {
        const TFilterHandle filter =
            cursor.Filters().AddFilter({.Tree = bound.get(), .OwnsTree = true, .Late = true, .Repeated = true});
        bound.release();
        cursor.Filters().ActivateFilter(filter);
        edge.Filter = filter;
      }
      edge.Rebindable = rebindable;
    }
  }
  if (FirstSubtreeRow(inner, position)) return true;
  if (join.JoinType == jtLeftOuter) {
    SetSubtreeAtEnd(inner);
    return true;
  }
  return false;
}

bool TJoinWalk::OpenEdgesFrom(TSourceTable& table, std::size_t first) {
  std::size_t k = first;
  while (k < table.Joins.size()) {
    if (OpenEdge(*table.Joins[k])) {
      ++k;
      continue;
    }
    // A lifted edge's condition reads the rows of the edges before it: the
    // next of their rows may match where this one did not.
    if (!table.Joins[k]->Lifted) return false;
    bool moved = false;
    while (k > first && !moved) {
      TSourceTable& before = *table.Joins[--k]->Inner;
      moved = !before.AtEnd && NextSubtreeRow(before);
    }
    if (!moved) return false;
    ++k;
  }
  return true;
}

bool TJoinWalk::FirstSubtreeRow(TSourceTable& table, bool position) {
  if (position ? !PositionTable(table) : table.AtEnd) return false;
  do {
    if (OpenEdgesFrom(table, 0)) return true;
  } while (AdvanceTable(table));
  return false;
}

// Like an odometer: the last edge's subtree moves first; an exhausted edge
// moves the one before it and is opened again; when all are exhausted the
// table itself moves.
bool TJoinWalk::NextSubtreeRow(TSourceTable& table) {
  // A table without edges has each of its rows as a subtree row.
  if (table.Joins.empty()) return AdvanceTable(table);
  for (std::size_t k = table.Joins.size(); k-- > 0;) {
    TSourceTable& inner = *table.Joins[k]->Inner;
    while (!inner.AtEnd && NextSubtreeRow(inner))
      if (OpenEdgesFrom(table, k + 1)) return true;
  }
  while (AdvanceTable(table))
    if (OpenEdgesFrom(table, 0)) return true;
  return false;
}

bool TJoinWalk::FirstJoinedRow() {
  return Query.FirstSource() != nullptr && FirstSubtreeRow(*Query.FirstSource(), true);
}

bool TJoinWalk::NextJoinedRow() { return NextSubtreeRow(*Query.FirstSource()); }

}  // namespace ldb
