// Binding of a SELECT: source tables, column references, result columns and
// their names, the live-or-canned decision and the clauses bound against the
// result columns (TSelectBinder), and the name and column look-ups the
// parser and the planner share (TDataQuery).
#include "engine/sql/sql_select_binder.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/sql/sql_group_folder.h"
#include "engine/sql/sql_internal.h"
#include "engine/sql/sql_join_planner.h"
#include "engine/sql/statement_queries.h"

namespace ldb {

namespace {

constexpr std::size_t kMaxResultColumns = 1024;

constexpr std::size_t kMaxColumnNameLength = 30;

constexpr std::uint8_t kMaxStringResultSize = 251;

constexpr std::uint8_t kMaxBytesResultSize = 250;


std::string LastCharacters(const std::string& text, std::size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

std::string InvalidColumnMessage(const std::string& column, const std::string& table, const std::string& clause) {
  return "Invalid column name '" + column + "'" + " or table correlation name " + "'" + table + "'" + " specified in " +
         clause;
}

bool IsBytesType(std::uint8_t type) { return type == kFieldBytes || type == kFieldVarBytes; }


// Constants and operators alone: no column, parameter, function or
// sub-select, and no text, whose comparisons the tables' language would
// decide. Its value is the same for every row of every execution.
bool NumbersAlone(const TExpToken* node) {
  if (node == nullptr) return true;
  if (!node->Arguments.empty()) return false;
  if (node->TokenClass == tcConstant) {
    const std::uint8_t type = node->DataType;
    return !node->IsParameter &&
           (type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint ||
            type == kFieldFloat || type == kFieldBcd || type == kFieldBoolean);
  }
  if (node->TokenClass != tcUnary && node->TokenClass != tcBinary) return false;
  return NumbersAlone(node->Left) && NumbersAlone(node->Right);
}

// An integer constant's value; false for any other node, and for a value
// that a double would not hold exactly, whose comparisons are left to the
// evaluator's own rules.
bool IntegerConstant(const TExpToken* node, std::int64_t& value) {
  constexpr std::int64_t kExactInDouble = std::int64_t(1) << 53;
  if (node == nullptr || node->TokenClass != tcConstant || node->IsNull || node->IsParameter ||
      !node->Arguments.empty())
    return false;
  switch (node->DataType) {
    case kFieldSmallint: value = node->GetInt16(); return true;
    case kFieldWord: value = node->GetWord(); return true;
    case kFieldInteger: value = node->GetInt32(); return true;
    case kFieldLargeint:
      value = node->GetInt64();
      return value >= -kExactInDouble && value <= kExactInDouble;
    default: return false;
  }
}

// The verdict of a comparison of two integer constants (1 = 2), the form
// such conjuncts nearly always take, worked out on the tree as it stands:
// 1 true, 0 false, -1 for any other form.
int IntegerComparison(const TExpToken& node) {
  std::int64_t left = 0, right = 0;
  if (node.TokenClass != tcBinary || !node.Arguments.empty() || !IntegerConstant(node.Left, left) ||
      !IntegerConstant(node.Right, right))
    return -1;
  switch (node.Code) {
    case opEqual: return left == right;
    case opNotEqual: return left != right;
    case opGreater: return left > right;
    case opLess: return left < right;
    case opGreaterEqual: return left >= right;
    case opLessEqual: return left <= right;
    default: return -1;
  }
}

// A WHERE conjunct of numbers alone that is false (1 = 2): no row of any
// execution passes it. Anything that cannot be typed or evaluated here is
// left to the run, which reports it.
bool FalseConstantConjunct(const TExpToken& conjunct) {
  if (const int verdict = IntegerComparison(conjunct); verdict >= 0) return verdict == 0;
  if (!NumbersAlone(&conjunct)) return false;
  // Typing and evaluating change a tree: they work on a copy.
  try {
    TExpTree copy(CopyExpressionTree(&conjunct));
    copy->Parent = nullptr;
    TTypeCheckContext context;
    context.ErrorCode = LDB_SQLPARSE;
    context.ContextText = "WHERE or JOIN clause";
    CheckExpressionTypes(context, *copy, nullptr, true);
    return copy->DataType == kFieldBoolean && !EvaluateCondition(*copy, nullptr, nullptr, 0, 0);
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- Result columns -----------------------------------------------------------------

// Each "*" item becomes one plain column per field of every source table (in
// the order the statement named them), or of the table named before it.
void TSelectBinder::ExpandStarColumns() {
  for (std::size_t i = 0; i < Query.Columns().size();) {
    TResultField& item = *Query.Columns()[i];
    if (item.ColumnName() != "*" || item.Aggregate != agNone) {
      ++i;
      continue;
    }
    if (!item.NameDefaulted)
      RaiseSqlError("Invalid use of column correlation name '" + item.Name + "'" + " for " + "'" + "*" + "'" +
                    " specified in source columns");
    std::vector<TSourceTable*> tables;
    if (!item.TableName.empty()) {
      TSourceTable* table = Query.FindSourceTable(item.TableName);
      if (table == nullptr) RaiseSqlError(InvalidColumnMessage("*", item.TableName, "source columns"));
      tables.push_back(table);
    } else {
      for (const auto& source : Query.Sources()) tables.push_back(source.get());
      std::stable_sort(tables.begin(), tables.end(),
                       [](const TSourceTable* a, const TSourceTable* b) { return a->Number < b->Number; });
    }
    std::vector<std::unique_ptr<TResultField>> expanded;
    for (TSourceTable* table : tables) {
      TDataCursor& cursor = *table->Cursor();
      for (int n = 1; n <= cursor.Layout().FieldCount; ++n) {
        const TFieldDescriptor field = cursor.Fields().GetTableFieldDescriptor(n);
        if (field.Hidden()) continue;
        auto column = std::make_unique<TResultField>(Query);
        TExpTree token(NewExpToken());
        token->TokenClass = tcColumn;
        token->Name = field.Name();
        token->TableName = table->Alias;
        token->Text = table->Alias + "." + field.Name();
        column->Expression = std::move(token);
        column->ExpressionText = column->Expression->Text;
        column->SetColumnName(field.Name());
        column->TableName = table->Alias;
        expanded.push_back(std::move(column));
      }
    }
    const std::size_t count = expanded.size();
    Query.columns_.erase(Query.columns_.begin() + static_cast<std::ptrdiff_t>(i));
    Query.columns_.insert(Query.columns_.begin() + static_cast<std::ptrdiff_t>(i),
                          std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
    i += count;
  }
}

void TSelectBinder::TypeSelectColumn(TResultField& column) {
  TSourceColumnBinder binder(Query);
  TTypeCheckContext context;
  context.ErrorCode = LDB_SQLPARSE;
  context.ContextText = "source columns";
  context.Owner = &Query;
  context.Binder = &binder;
  // A quoted text that names a column is that column, as in WHERE.
  CheckExpressionTypes(context, *column.Expression, nullptr, true);
  const TExpToken& tree = *column.Expression;
  const TExpToken* source = &tree;
  if (column.Aggregate != agNone && tree.GetArgument(0) != nullptr) source = tree.GetArgument(0);
  // An expression that turned out to be a plain column (or an aggregate of
  // one) is read straight from its table.
  if (column.Computed && source->TokenClass == tcColumn && source->Name != "*") {
    column.Computed = false;
    column.SetColumnName(source->Name);
    column.TableName = source->TableName;
  }
  if (tree.TokenClass == tcConstant && tree.IsNull && !tree.IsParameter)
    RaiseSqlError("Column expression cannot be a NULL constant, use the CAST() function to specify a data type");
  column.SourceType = source->DataType;
  column.SourceSubtype = source->SubType;
  column.SourceSize = static_cast<std::uint8_t>(std::clamp<std::int32_t>(source->Size, 0, kMaxStringResultSize));
  column.SourceScale = source->Scale;
  std::int32_t size = tree.Size;
  if (tree.DataType == kFieldString) {
    if (size > kMaxStringResultSize)
      RaiseSqlError("Column expression '" + column.ExpressionText + "'" + " exceeds the maximum allowable field size");
    if (size <= 1) size = kMaxStringResultSize;
  } else if (IsBytesType(tree.DataType)) {
    if (size > kMaxBytesResultSize)
      RaiseSqlError("Column expression '" + column.ExpressionText + "'" + " exceeds the maximum allowable field size");
    if (size <= 0) size = kMaxBytesResultSize;
  }
  column.ResultType = tree.DataType;
  column.ResultSubtype = tree.SubType == kSubtypeAutoInc ? 0 : tree.SubType;
  column.ResultSize = static_cast<std::uint8_t>(std::clamp<std::int32_t>(size, 0, 255));
  column.ResultScale = tree.Scale;
  if (tree.DataType == kFieldBlob) {
    Query.road_.HasBlobColumns = true;
    if (column.Computed) Query.road_.HasComputedBlob = true;
  }
}

void TSelectBinder::AttachSelectColumn(TResultField& column, std::size_t position) {
  TSourceTable* table = nullptr;
  std::int16_t number = 0;
  if (column.Computed) {
    table = Query.FirstSource();
  } else if (!Query.FindSourceColumn(column.TableName, column.ColumnName(), table, number)) {
    RaiseSqlError(InvalidColumnMessage(column.ColumnName(), column.TableName, "source columns"));
  }
  column.Table = table;
  column.FieldNumber = number;
  if (table != nullptr) column.TableName = table->Alias;
  column.ResultFieldNumber = static_cast<std::int16_t>(position + 1);
  if (column.Aggregate == agCount && column.ColumnName() == "*") {
    column.CountStar = true;
    column.FieldNumber = 1;
  }
  column.Name = UniqueColumnName(DefaultColumnName(column), position);
}

std::string TSelectBinder::DefaultColumnName(const TResultField& column) const {
  if (!column.Name.empty()) return LastCharacters(column.Name, kMaxColumnNameLength);
  static const char* const kPrefixes[] = {"", "Sum Of ", "Running Sum Of ", "Min Of ", "Max Of ", "Average Of ",
                                          "Count Of "};
  const char* prefix = column.Aggregate <= agCount ? kPrefixes[column.Aggregate] : "";
  std::string name;
  if (column.ColumnName().empty()) name = column.Aggregate == agNone ? "Expression" : std::string(prefix) + "Expr";
  else name = prefix + column.ColumnName();
  return LastCharacters(name, kMaxColumnNameLength);
}

std::string TSelectBinder::UniqueColumnName(const std::string& name, std::size_t position) const {
  auto taken = [&](const std::string& candidate) {
    for (std::size_t i = 0; i < position && i < Query.Columns().size(); ++i)
      if (SameTextIgnoringCase(Query.Columns()[i]->Name, candidate)) return true;
    return false;
  };
  std::string candidate = name;
  for (int n = 1; taken(candidate); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    candidate = LastCharacters(name, kMaxColumnNameLength - suffix.size()) + suffix;
  }
  return candidate;
}

void TSelectBinder::CheckAggregateMix() const {
  if (!Query.GroupBy().empty() || Query.SubQuery()) return;
  const TDataQuery* master = Query.Statement()->MasterQuery;
  if (&Query != master && master != nullptr && master->Grouped()) return;
  bool aggregate = false;
  bool columnItem = false;
  for (const auto& column : Query.Columns()) {
    if (column->Aggregate != agNone) aggregate = true;
    else if (ContainsColumn(column->Expression.get())) columnItem = true;
  }
  if (aggregate && columnItem)
    RaiseSqlError("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
}

void TSelectBinder::CheckUnionColumns() const {
  if (!Query.HasUnion() || Query.NextUnion() == nullptr) return;
  const std::string kind = Query.UnionAll() ? "UNION ALL" : "UNION";
  if (Query.NextUnion()->Columns().size() != Query.Columns().size())
    RaiseSqlError("The number of columns  in the " + kind + " query must match the " +
                  " number of columns in the master query");
  for (std::size_t i = 0; i < Query.Columns().size(); ++i)
    if (Query.NextUnion()->Columns()[i]->ResultType != Query.Columns()[i]->ResultType)
      RaiseSqlError("Type mismatch between column expression '" + Query.NextUnion()->Columns()[i]->ExpressionText +
                    "'" + " in the " + kind + " query and " + "column expression " + "'" +
                    Query.Columns()[i]->ExpressionText + "'" + " in the master query");
  // Duplicate removal sorts on every column, and BLOBs are no sort keys.
  if (!Query.UnionAll())
    for (const auto& column : Query.Columns())
      if (column->ResultType == kFieldBlob)
        RaiseSqlError("Invalid BLOB column '" + column->ColumnName() + "'" + " specified in UNION query");
}

void TSelectBinder::BindSelectColumns() {
  ExpandStarColumns();
  if (Query.Columns().size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") in result set exceeded");
  for (const auto& column : Query.Columns()) TypeSelectColumn(*column);
  for (std::size_t i = 0; i < Query.Columns().size(); ++i) AttachSelectColumn(*Query.Columns()[i], i);
  CheckAggregateMix();
  CheckUnionColumns();
}

// ---- Live or canned ------------------------------------------------------------------

bool TSelectBinder::CanBeLive() const {
  // A live result is read through its source's cursor, which a rowless
  // answer only described (AnswersWithoutRows keeps such a SELECT canned).
  if (Query.Road().DescribedSources) return false;
  if (!Query.Live() || !Query.TableName().empty() || Query.Distinct() || Query.HasJoins() ||
      Query.Sources().size() != 1)
    return false;
  if (Query.Grouped() || Query.HasHaving() || (Query.HasOrderBy() && !Query.Road().OrderByIndexMatched) ||
      Query.Road().HasComputedBlob)
    return false;
  const bool master = &Query == Query.Statement()->MasterQuery;
  if (!(master && Query.Statement()->Queries.size() == 1) && !(!master && !Query.HasUnion())) return false;
  if (Query.SubQuery() && Query.HasComputedColumns()) return false;
  if (Query.Sources().front()->CursorObject == nullptr) return false;
  // The table as it lies, all of it: every row, the table's own fields.
  if (Query.Top() < 0 && Query.MaxRowCount() < 0 && ShowsTableFields()) return true;
  return FitsLiveView();
}

// A live result shows the table's own fields: the cursor's filters and its
// readers keep the table's field numbers.
bool TSelectBinder::ShowsTableFields() const {
  const TDataCursor* cursor = Query.Sources().front()->CursorObject.get();
  if (Query.Columns().size() != cursor->Layout().FieldCount) return false;
  for (std::size_t i = 0; i < Query.Columns().size(); ++i) {
    const TResultField& column = *Query.Columns()[i];
    if (column.Computed || column.Aggregate != agNone || column.FieldNumber != static_cast<std::int16_t>(i + 1) ||
        !SameTextIgnoringCase(column.Name, cursor->Fields().GetTableFieldDescriptor(static_cast<int>(i + 1)).Name()))
      return false;
  }
  return true;
}

// The first rows of an index order, of plain columns, are read where they
// lie: the index walk gives them in order, its range stops at the last one,
// and the cursor shows the selected columns alone. Anything else (no index
// order, a limit-free select of some columns, a query of several) is canned.
bool TSelectBinder::FitsLiveView() const {
  if (&Query != Query.Statement()->MasterQuery || Query.Statement()->Queries.size() != 1) return false;
  if (!Query.HasOrderBy() || !Query.Road().OrderByIndexMatched || Query.Road().OrderByComputed ||
      Query.Road().OrderByIndex == kNoOrderByIndex)
    return false;
  if (Query.Top() < 0 && Query.MaxRowCount() < 0) return false;
  const TDataCursor* cursor = Query.Sources().front()->CursorObject.get();
  if (cursor->IsRemote() || HasComputedFields(*cursor) || Query.Columns().empty()) return false;
  for (const auto& column : Query.Columns())
    if (column->Computed || column->Aggregate != agNone || column->Table != Query.Sources().front().get() ||
        column->FieldNumber < 1 || column->FieldNumber > cursor->Layout().FieldCount)
      return false;
  return true;
}

// The view's descriptors: each column's table field where it lies in the
// record, named and numbered as the canned result's field would be, without
// the table's constraints (as there). An AUTOINC column keeps its kind: its
// stored form has no null byte to read.
void TSelectBinder::BuildViewFields() {
  Query.road_.ViewFields.clear();
  if (ShowsTableFields()) return;
  const TDataCursor& cursor = *Query.FirstSource()->Cursor();
  Query.road_.ViewFields.reserve(Query.Columns().size());
  for (std::size_t i = 0; i < Query.Columns().size(); ++i) {
    const TResultField& column = *Query.Columns()[i];
    TFieldDescriptor& field = Query.road_.ViewFields.emplace_back(cursor.Fields().GetFieldDescriptor(column.FieldNumber));
    field.SetRequired(false);
    field.SetCharCase(0);
    field.SetMinimum("");
    field.SetMaximum("");
    field.SetName(column.Name);
    field.SetNumber(static_cast<std::uint16_t>(i + 1));
  }
}

void TSelectBinder::MatchOrderByIndex() {
  if (!Query.HasOrderBy()) return;
  TSourceTable* first = Query.FirstSource();
  std::vector<std::pair<std::uint16_t, bool>> fields;
  bool allDescending = true;
  bool hasString = false;
  for (const auto& item : Query.OrderBy()) {
    const TResultField* column = nullptr;
    if (item->ColumnNumber != 0) {
      if (item->ColumnNumber < 1 || static_cast<std::size_t>(item->ColumnNumber) > Query.Columns().size())
        RaiseSqlError("Invalid column number '" + std::to_string(item->ColumnNumber) + "'" +
                      " specified in ORDER BY clause");
      column = Query.Columns()[static_cast<std::size_t>(item->ColumnNumber - 1)].get();
    } else {
      column = NamedResultColumn(Query, item->ColumnName, item->TableName, false, "ORDER BY clause");
      if (column == nullptr) RaiseSqlError(InvalidColumnMessage(item->ColumnName, item->TableName, "ORDER BY clause"));
    }
    if (column->Computed || column->Aggregate != agNone) {
      Query.road_.OrderByComputed = true;
      return;
    }
    fields.emplace_back(static_cast<std::uint16_t>(column->FieldNumber), item->Descending);
    allDescending = allDescending && item->Descending;
    if (column->SourceType == kFieldString) hasString = true;
  }
  if (Query.Distinct() || Query.HasJoins() || Query.Grouped() || Query.HasHaving() || !Query.TableName().empty() ||
      first == nullptr || first->Cursor() == nullptr)
    return;
  TDataCursor& cursor = *first->Cursor();
  for (int slot = 0; slot <= SecondaryIndexCount(cursor); ++slot) {
    const TIndexDescriptor index = TableIndexDescriptor(cursor, slot);
    if (index.FieldCount() < fields.size()) continue;
    bool match = index.Descending() == allDescending && (!hasString || index.NoCase() == Query.OrderByNoCase());
    for (std::size_t f = 0; match && f < fields.size(); ++f)
      match = index.FieldNumber(static_cast<int>(f)) == fields[f].first &&
              index.FieldDescending(static_cast<int>(f)) == fields[f].second;
    if (match) {
      Query.road_.OrderByIndexMatched = true;
      Query.road_.OrderByIndex = static_cast<std::uint8_t>(slot);
      return;
    }
  }
}

// ---- Clauses bound against the result ------------------------------------------------------

void TSelectBinder::BindOrderBy() {
  if (Query.OrderBy().size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") in ORDER BY clause " +
                  "exceeded");
  for (const auto& item : Query.OrderBy()) {
    if (item->ColumnNumber != 0) {
      if (item->ColumnNumber < 1 || static_cast<std::size_t>(item->ColumnNumber) > Query.Columns().size() ||
          Query.Columns()[static_cast<std::size_t>(item->ColumnNumber - 1)]->ResultType == kFieldBlob)
        RaiseSqlError("Invalid column number '" + std::to_string(item->ColumnNumber) + "'" +
                      " specified in ORDER BY clause");
      continue;
    }
    const TResultField* column = NamedResultColumn(Query, item->ColumnName, item->TableName, false, "ORDER BY clause");
    if (column == nullptr) RaiseSqlError(InvalidColumnMessage(item->ColumnName, item->TableName, "ORDER BY clause"));
    item->ColumnNumber = column->ResultFieldNumber;
  }
}

void TSelectBinder::BindGroupBy() {
  if (Query.GroupBy().size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") in GROUP BY clause " +
                  "exceeded");
  for (const auto& item : Query.GroupBy()) {
    const TResultField* column = nullptr;
    if (item->ColumnNumber != 0) {
      if (item->ColumnNumber < 1 || static_cast<std::size_t>(item->ColumnNumber) > Query.Columns().size())
        RaiseSqlError("Invalid column number '" + std::to_string(item->ColumnNumber) + "'" +
                      " specified in GROUP BY clause");
      column = Query.Columns()[static_cast<std::size_t>(item->ColumnNumber - 1)].get();
    } else {
      column = NamedResultColumn(Query, item->ColumnName, item->TableName, true, "GROUP BY clause");
      if (column == nullptr) RaiseSqlError(InvalidColumnMessage(item->ColumnName, item->TableName, "GROUP BY clause"));
      item->ColumnNumber = column->ResultFieldNumber;
    }
    if (column->ResultType == kFieldBlob)
      RaiseSqlError("Invalid BLOB column '" + column->ColumnName() + "'" + " specified in GROUP BY clause");
  }
}

void TSelectBinder::VetDistinct() const {
  if (Query.Columns().size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") in DISTINCT clause " +
                  "exceeded");
  for (const auto& column : Query.Columns())
    if (column->ResultType == kFieldBlob)
      RaiseSqlError("Invalid BLOB column '" + column->ColumnName() + "'" + " specified in DISTINCT clause");
}

// The canned result's fields: plain columns as their source field, others
// from their result type; then one hidden count per AVG column.
void TSelectBinder::BuildResultFields() {
  Query.road_.ResultFields.clear();
  // A field per column, and at most as many hidden counts of AVG columns.
  Query.road_.ResultFields.reserve(Query.Columns().size() * (Query.HasAverage() ? 2 : 1));
  Query.road_.HiddenColumnCount = 0;
  for (const auto& column : Query.Columns()) {
    TFieldDescriptor field;
    const bool plain = !column->Computed && column->Aggregate == agNone && column->Table != nullptr &&
                       column->Table->Cursor() != nullptr && column->FieldNumber > 0;
    if (plain) {
      field = column->Table->Cursor()->Fields().GetTableFieldDescriptor(column->FieldNumber);
      field.SetRequired(false);
      field.SetCharCase(0);
      field.SetMinimum("");
      field.SetMaximum("");
    } else {
      field.SetType(column->ResultType);
      field.SetSubtype(column->ResultSubtype == kSubtypeAutoInc ? 0 : column->ResultSubtype);
      const std::uint8_t size = column->ResultSize;
      field.SetDeclaredSize(column->ResultType == kFieldString ? static_cast<std::uint8_t>(size > 0 ? size - 1 : 0)
                            : IsBytesType(column->ResultType) ? size
                                                              : 0);
      field.SetDeclaredDecimals(column->ResultScale);
    }
    field.SetSubtype(field.Subtype() == kSubtypeAutoInc ? 0 : field.Subtype());
    field.SetName(column->Name);
    field.SetNumber(static_cast<std::uint16_t>(column->ResultFieldNumber));
    Query.road_.ResultFields.push_back(field);
  }
  for (const auto& column : Query.Columns()) {
    if (column->Aggregate != agAvg) continue;
    TFieldDescriptor count;
    const std::uint16_t number = static_cast<std::uint16_t>(Query.Road().ResultFields.size() + 1);
    count.SetType(kFieldInteger);
    count.SetNumber(number);
    count.SetName("Sys__Avg__Count" + std::to_string(number));
    count.SetHidden(true);
    column->CountFieldNumber = static_cast<std::int16_t>(number);
    ++Query.road_.HiddenColumnCount;
    Query.road_.ResultFields.push_back(count);
  }
}

// A canned SELECT whose rows are known without reading any: its TOP is 0,
// or a WHERE conjunct of numbers alone fails (1 = 2). Alone in its
// statement, so that no sub-select or UNION branch reads either, and canned
// whatever the binding finds, since a live result is the table itself.
bool TSelectBinder::AnswersWithoutRows() const {
  const TStatementQueries& statement = *Query.Statement();
  if (&Query != statement.MasterQuery || statement.Queries.size() != 1 || Query.HasUnion() || Query.UnionBranch() ||
      Query.WithLocks() || !Query.TableName().empty() || !Query.AutoIncTables().empty())
    return false;
  const bool canned = !Query.Live() || Query.Sources().size() != 1 || Query.HasJoins() || Query.Distinct() ||
                      !Query.GroupBy().empty() || Query.HasHaving() ||
                      std::any_of(Query.Columns().begin(), Query.Columns().end(),
                                  [](const auto& column) { return column->Aggregate != agNone; });
  if (!canned) return false;
  if (Query.Top() == 0) return true;
  if (!Query.HasWhere() || !Query.Where()) return false;
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Query.Where().get(), conjuncts);
  return std::any_of(conjuncts.begin(), conjuncts.end(),
                     [](const TExpToken* conjunct) { return FalseConstantConjunct(*conjunct); });
}

void TSelectBinder::PrepareSelect() {
  if (Query.Distinct() && !Query.GroupBy().empty()) Query.distinct_ = false;
  // Such a SELECT needs only its tables' descriptions: a table kept idle
  // lends its own without being opened again (TDataTable::Describe).
  Query.road_.DescribedSources = AnswersWithoutRows();
  Query.OpenSourceTables();
  BindSelectColumns();
  for (const auto& table : Query.AutoIncTables())
    if (!table->Cursor()) table->Open(true);
  if (Query.GroupBy().empty()) {
    if (Query.HasHaving()) RaiseSqlError("A GROUP BY clause must exist in order to use the HAVING clause");
    bool aggregate = false;
    bool others = true;
    for (const auto& column : Query.Columns()) {
      if (column->Aggregate != agNone) aggregate = true;
      else if (!column->Computed || ContainsColumn(column->Expression.get())) others = false;
    }
    if (aggregate && others) {
      Query.road_.AggregateOnly = true;
      Query.grouped_ = true;
    }
    Query.road_.CountStarShortcut =
        Query.Sources().size() == 1 && Query.Columns().size() == 1 && Query.Columns().front()->CountStar;
  }
  // A canned result walks a matching index too: its rows then come in
  // order, ties as the live road gives them.
  MatchOrderByIndex();
  if (CanBeLive()) {
    Query.road_.LiveResult = true;
    Query.road_.SharesSourceCursor = true;
    // An index order may be cut by a row limit given after the prepare.
    Query.road_.LiveView = Query.Road().OrderByIndexMatched && Query.Road().OrderByIndex != kNoOrderByIndex &&
                           &Query == Query.Statement()->MasterQuery && Query.Statement()->Queries.size() == 1 &&
                           !Query.FirstSource()->Cursor()->IsRemote();
    if (Query.LiveView()) BuildViewFields();
    if (Query.HasWhere()) TJoinPlanner(Query).SplitWhere();
    TJoinPlanner(Query).RenumberByLevel();
    Query.Outcome().ResultCursorObject = Query.FirstSource()->Cursor();
    Query.Outcome().ResultCursorObject->SetIndexNumber(Query.Road().OrderByIndex, true);
    return;
  }
  Query.road_.LiveResult = false;
  Query.road_.SharesSourceCursor = false;
  TJoinPlanner(Query).BindJoins();
  if (Query.HasOrderBy()) BindOrderBy();
  if (Query.Grouped() && !Query.AggregateOnly()) BindGroupBy();
  else if (Query.Distinct()) VetDistinct();
  BuildResultFields();
}

namespace {

// Binds HAVING columns to result columns.
class THavingBinder : public IColumnBinder {
 public:
  explicit THavingBinder(TDataQuery& query) : query_(query) {}
  bool BindColumnToken(TExpToken& token) override { return query_.BindHavingColumn(token); }

 private:
  TDataQuery& query_;
};

// The source table a column token reads: its own once bound, else the one
// its correlation name (or, without one, its field name) finds.
const TSourceTable* ColumnSource(const TDataQuery& query, const TExpToken& column) {
  if (const auto* table = dynamic_cast<const TSourceTable*>(column.SourceTable)) return table;
  TSourceTable* table = nullptr;
  std::int16_t field = 0;
  return query.FindSourceColumn(column.TableName, column.Name, table, field) ? table : nullptr;
}

// Whether two argument trees are the same expression: a column by its name
// and its table, so that SUM(b.v) is not taken for SUM(a.v).
bool SameArgument(const TDataQuery& query, const TExpToken* a, const TExpToken* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->TokenClass != b->TokenClass || a->Code != b->Code) return false;
  if (a->TokenClass == tcColumn) {
    if (!SameTextIgnoringCase(a->Name, b->Name)) return false;
    const TSourceTable* x = ColumnSource(query, *a);
    const TSourceTable* y = ColumnSource(query, *b);
    if (x != y || (x == nullptr && !SameTextIgnoringCase(a->TableName, b->TableName))) return false;
  } else if (a->TokenClass == tcConstant) {
    if (a->Text != b->Text) return false;
  }
  if (!SameArgument(query, a->Left, b->Left) || !SameArgument(query, a->Right, b->Right)) return false;
  if (a->Arguments.size() != b->Arguments.size()) return false;
  for (std::size_t i = 0; i < a->Arguments.size(); ++i)
    if (!SameArgument(query, a->Arguments[i], b->Arguments[i])) return false;
  return true;
}

}  // namespace

// HAVING reads result columns: every aggregate call in it stands for the
// first aggregate column with the same expression.
void TSelectBinder::BindHaving() {
  if (!Query.HasHaving() || !Query.Having()) return;
  THavingBinder binder(Query);
  TTypeCheckContext context;
  context.ErrorCode = LDB_SQLPARSE;
  context.ContextText = "HAVING clause";
  context.Owner = &Query;
  context.Binder = &binder;
  std::function<void(TExpToken*&)> replace = [&](TExpToken*& node) {
    if (node == nullptr) return;
    if (node->TokenClass == tcFunction && AggregateOfFunction(node->Code) != agNone) {
      const TResultField* found = nullptr;
      for (const auto& column : Query.Columns()) {
        const TExpToken* expression = column->Expression.get();
        if (column->Aggregate == AggregateOfFunction(node->Code) && expression != nullptr &&
            expression->TokenClass == tcFunction && expression->Code == node->Code &&
            SameArgument(Query, expression->GetArgument(0), node->GetArgument(0))) {
          found = column.get();
          break;
        }
      }
      if (found == nullptr) RaiseSqlError("Expression in HAVING clause not found in source columns");
      TExpTokenPtr reference = MakeExpToken();
      reference->TokenClass = tcColumn;
      reference->Name = found->Name;
      reference->Text = found->Name;
      reference->FieldNumber = static_cast<std::uint16_t>(found->ResultFieldNumber);
      reference->DataType = found->ResultType;
      reference->SubType = found->ResultSubtype;
      reference->Size = found->ResultSize;
      reference->Scale = found->ResultScale;
      TExpToken* parent = node->Parent;
      LinkChild(parent, node, std::move(reference));
      return;
    }
    replace(node->Left);
    replace(node->Right);
    for (TExpToken*& argument : node->Arguments) replace(argument);
  };
  TExpToken* root = Query.having_.release();
  try {
    replace(root);
  } catch (...) {
    Query.having_.reset(root);
    throw;
  }
  Query.having_.reset(root);
  CheckExpressionTypes(context, *Query.Having(), nullptr, true);
  if (Query.Having()->DataType != kFieldBoolean) RaiseSqlError("HAVING clause must be a boolean expression");
}

void TSelectBinder::CreateResultTable() {
  // ORDER BY already met by the grouping or DISTINCT sort.
  Query.road_.OrderBySatisfied = false;
  if (!Query.HasUnion() && !Query.UnionBranch() && Query.HasOrderBy() && !Query.OrderByNoCase()) {
    bool descending = false;
    for (const auto& item : Query.OrderBy()) descending = descending || item->Descending;
    if (!descending && Query.Grouped() && !Query.AggregateOnly() && Query.OrderBy().size() == Query.GroupBy().size()) {
      bool same = true;
      for (std::size_t i = 0; i < Query.OrderBy().size(); ++i)
        same = same && Query.OrderBy()[i]->ColumnNumber == Query.GroupBy()[i]->ColumnNumber;
      Query.road_.OrderBySatisfied = same;
    } else if (!descending && Query.Distinct() && Query.OrderBy().size() == Query.Columns().size()) {
      bool same = true;
      for (std::size_t i = 0; i < Query.OrderBy().size(); ++i)
        same = same && Query.OrderBy()[i]->ColumnNumber == static_cast<std::int16_t>(i + 1);
      Query.road_.OrderBySatisfied = same;
    }
  }
  TCreateDefinition definition;
  definition.AllowFieldlessPrimary = true;
  definition.KeepOpen = true;
  TTableDefinition& table = definition.Table;
  table.Fields = Query.Road().ResultFields;
  for (TFieldDescriptor& field : table.Fields) {
    field.SetOffset(0);
    field.SetDefault("");
  }
  table.LanguageId = Query.LanguageId();
  table.SortId = static_cast<std::uint16_t>(Query.SortId());
  table.UserMajorVersion = static_cast<std::uint16_t>(Query.Definition().UserMajorVersion);
  table.UserMinorVersion = static_cast<std::uint16_t>(Query.Definition().UserMinorVersion);
  table.Description = Query.Definition().Description;
  table.Reusable = true;
  // A temporary result in memory takes the table an earlier result of the
  // same shape left emptied, when there is one: opened, it stands as a new
  // one would.
  bool parked = false;
  TDataCursor& cursor = Query.CreateResultCursor(&table, &parked);
  const bool temporary = !Query.Outcome().TempTableClaim.empty();
  cursor.Options().Temporary = temporary;
  cursor.Options().Internal = true;
  definition.Overwrite = temporary;
  definition.Scratch = temporary;
  try {
    if (parked) cursor.Open();
    else cursor.Maintenance().CreateTable(definition);
    Query.Outcome().ResultTableUntouched = true;
  } catch (...) {
    // A parked table's files are its own: it closes them when it goes.
    if (temporary && !parked)
      Query.Outcome().ResultDatabase->DeleteTempTableClaim(Query.Outcome().TempTableClaim,
                                                           Query.Outcome().TempTableInMemory);
    Query.Outcome().TempTableClaim.clear();
    throw;
  }
  Query.Outcome().ResultCursorObject = &cursor;
}

}  // namespace ldb
