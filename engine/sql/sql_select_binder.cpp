// Binding of a SELECT: source tables, column references, result columns and
// their names, the live-or-canned decision and the clauses bound against the
// result columns (TSelectBinder), and the name and column look-ups the
// parser and the planner share (TDataQuery).
#include <algorithm>

#include "engine/sql/sql_join_planner.h"
#include "engine/sql/sql_select_binder.h"
#include "engine/sql/statement_queries.h"

namespace ldb {

namespace {

constexpr std::size_t kMaxResultColumns = 1024;
constexpr std::size_t kMaxColumnNameLength = 30;
constexpr std::uint8_t kMaxStringResultSize = 251;
constexpr std::uint8_t kMaxBytesResultSize = 250;

// Binds column references of a query's clauses to its source tables.
class TSourceColumnBinder : public IColumnBinder {
 public:
  explicit TSourceColumnBinder(TDataQuery& query) : query_(query) {}
  bool BindColumnToken(TExpToken& token) override { return query_.BindSourceColumn(token); }

 private:
  TDataQuery& query_;
};

std::string LastCharacters(const std::string& text, std::size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

std::string InvalidColumnMessage(const std::string& column, const std::string& table, const std::string& clause) {
  return "Invalid column name '" + column + "'" + " or table correlation name " + "'" + table + "'" + " specified in " +
         clause;
}

bool IsBytesType(std::uint8_t type) { return type == kFieldBytes || type == kFieldVarBytes; }

// The result column an ORDER BY or GROUP BY name stands for, or null. With
// a table name: the plain column of that table and name. Without one, GROUP
// BY groups the rows read, so a plain column of that name is looked for
// first and an item's own name second; ORDER BY orders the rows given, so
// an item's own name (AS) comes first. Two different columns that fit
// equally well are refused, never one of them picked: in "SELECT b AS a,
// a AS b ... GROUP BY a, b" the first-fitting item would take both names.
// HAVING (anyColumn) may name an aggregate's column too.
const TResultField* NamedResultColumn(const TDataQuery& query, const std::string& name, const std::string& table,
                                      bool sourceFirst, const std::string& clause, bool anyColumn = false) {
  const auto bySource = [&](const TResultField& column) {
    return (anyColumn || column.Aggregate == agNone) && SameTextIgnoringCase(column.ColumnName(), name) &&
           (table.empty() || SameTextIgnoringCase(column.TableName, table));
  };
  const auto byName = [&](const TResultField& column) {
    return table.empty() && SameTextIgnoringCase(column.Name, name);
  };
  for (int tier = 0; tier < 2; ++tier) {
    const bool source = (tier == 0) == sourceFirst;
    const TResultField* found = nullptr;
    for (const auto& column : query.Columns) {
      if (!(source ? bySource(*column) : byName(*column))) continue;
      if (found == nullptr) {
        found = column.get();
      } else if (!SameTextIgnoringCase(found->TableName, column->TableName) ||
                 !SameTextIgnoringCase(found->ColumnName(), column->ColumnName())) {
        // The same source column twice gives the same values; two do not.
        RaiseSqlError("Ambiguous column name '" + name + "'" + " specified in " + clause);
      }
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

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

// ---- Source tables ----------------------------------------------------------------

void TSourceTable::Open(bool readOnly, bool describeOnly) {
  TStatementQueries& statement = *Query->Statement;
  if (statement.Database == nullptr) RaiseSqlError("The statement has no database to open tables in");
  TDataSession& session = statement.Database->Session();
  if (Database == nullptr)
    Database = InMemory ? &session.OpenDatabase(kMemoryDatabaseName, {}) : &session.OpenDatabase(DatabaseName, DatabaseName);
  CursorObject = std::make_unique<TDataCursor>(*Database);
  CursorObject->SetTableName(TableName, InMemory);
  CursorObject->Options().InMemory = InMemory;
  CursorObject->Options().ReadOnly = readOnly;
  CursorObject->Options().Exclusive = false;
  CursorObject->Options().QuerySource = true;
  CursorObject->Options().DescribeOnly = describeOnly;
  CursorObject->Callbacks().SetPasswordCallback([&statement](TDataCursor&) { return statement.AskPassword(); });
  try {
    CursorObject->Open();
  } catch (...) {
    CursorObject->Callbacks().SetPasswordCallback(nullptr);
    throw;
  }
  CursorObject->Callbacks().SetPasswordCallback(nullptr);
  RecordSize = 0;
  RecordBuffer.clear();
}

void TDataQuery::OpenSourceTables() {
  std::int16_t level = 0;
  for (const auto& source : Sources) {
    source->Level = ++level;
    source->Open(!Live, DescribedSources);
    if (level == 1) {
      if (!LanguageGiven) LanguageId = source->CursorObject->GetLocaleID();
      if (!SortGiven) SortId = static_cast<std::int16_t>(GetSortID(*source->CursorObject));
    }
  }
}

TSourceTable* TDataQuery::FindSourceTable(const std::string& correlationName) const {
  if (correlationName.empty()) return FirstSource();
  for (const auto& source : Sources)
    if (SameTextIgnoringCase(source->Alias, correlationName)) return source.get();
  return nullptr;
}

bool TDataQuery::FindSourceColumn(const std::string& correlationName, const std::string& columnName,
                                  TSourceTable*& table, std::int16_t& fieldNumber) const {
  table = nullptr;
  fieldNumber = 0;
  const bool anyColumn = columnName.empty() || columnName == "*";
  if (!correlationName.empty() || anyColumn) {
    table = FindSourceTable(correlationName);
    if (table == nullptr) return false;
    if (anyColumn) return true;
    if (table->Cursor() == nullptr) return false;
    fieldNumber = static_cast<std::int16_t>(TableFieldNumberByName(*table->Cursor(), columnName));
    if (fieldNumber == 0) table = nullptr;
    return fieldNumber != 0;
  }
  for (const auto& source : Sources) {
    if (source->Cursor() == nullptr) continue;
    const int number = TableFieldNumberByName(*source->Cursor(), columnName);
    if (number != 0) {
      table = source.get();
      fieldNumber = static_cast<std::int16_t>(number);
      return true;
    }
  }
  return false;
}

bool TDataQuery::BindSourceColumn(TExpToken& token) {
  TSourceTable* table = nullptr;
  std::int16_t number = 0;
  if (!FindSourceColumn(token.TableName, token.Name, table, number) || number == 0) return false;
  const TFieldDescriptor field = table->Cursor()->GetTableFieldDescriptor(number);
  token.FieldNumber = static_cast<std::uint16_t>(number);
  token.TableName = table->Alias;
  token.DataType = field.Type();
  token.SubType = field.Subtype();
  token.Size = field.StoredSize();
  token.Scale = field.StoredDecimals();
  token.SourceTable = table;
  token.Cursor = table->Cursor();
  return true;
}

void TDataQuery::FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) {
  (void)record;  // source columns read their own table's current record
  auto* table = dynamic_cast<TSourceTable*>(valueToken.SourceTable);
  if (table == nullptr || table->AtEnd || table->Cursor() == nullptr ||
      table->RecordBuffer.size() < table->Cursor()->GetRecordSize()) {
    valueToken.IsNull = true;
    return;
  }
  static_cast<IColumnValueSource&>(*table->Cursor()).FetchColumnValue(table->RecordBuffer.data(), valueToken);
}

bool TDataQuery::ExpressionTable(TExpToken* tree, std::string& correlationName) {
  correlationName.clear();
  bool several = false;
  std::vector<TExpToken*> pending{tree};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->TokenClass == tcColumn ||
        (node->TokenClass == tcConstant && node->FromStringConstant && !node->Name.empty())) {
      if (node->SourceTable == nullptr) BindSourceColumn(*node);
      auto* table = dynamic_cast<TSourceTable*>(node->SourceTable);
      const std::string alias = table != nullptr ? table->Alias : node->TableName;
      if (!alias.empty()) {
        if (correlationName.empty()) correlationName = alias;
        else if (!SameTextIgnoringCase(correlationName, alias)) several = true;
      }
    }
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    for (TExpToken* argument : node->Arguments) pending.push_back(argument);
  }
  return several;
}

TResultField* TDataQuery::FindResultColumn(bool anyColumn, const std::string& columnName,
                                           const std::string& correlationName, std::int16_t& fieldNumber) const {
  fieldNumber = 0;
  for (const auto& column : Columns) {
    const bool allowed = anyColumn || column->Aggregate == agNone;
    bool match;
    if (!correlationName.empty())
      match = allowed && SameTextIgnoringCase(column->TableName, correlationName) &&
              SameTextIgnoringCase(column->ColumnName(), columnName);
    else
      match = (allowed && SameTextIgnoringCase(column->ColumnName(), columnName)) ||
              SameTextIgnoringCase(column->Name, columnName);
    if (match) {
      fieldNumber = column->ResultFieldNumber;
      return column.get();
    }
  }
  return nullptr;
}

bool TDataQuery::BindHavingColumn(TExpToken& token) const {
  // As GROUP BY: the rows' column first, then an item's own name.
  const TResultField* column = NamedResultColumn(*this, token.Name, token.TableName, true, "HAVING clause", true);
  if (column == nullptr) return false;
  token.FieldNumber = static_cast<std::uint16_t>(column->ResultFieldNumber);
  token.TableName = column->TableName;
  token.DataType = column->ResultType;
  token.SubType = column->ResultSubtype;
  token.Size = column->ResultSize;
  token.Scale = column->ResultScale;
  return true;
}

// ---- Result columns -----------------------------------------------------------------

// Each "*" item becomes one plain column per field of every source table (in
// the order the statement named them), or of the table named before it.
void TSelectBinder::ExpandStarColumns() {
  for (std::size_t i = 0; i < Query.Columns.size();) {
    TResultField& item = *Query.Columns[i];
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
      for (const auto& source : Query.Sources) tables.push_back(source.get());
      std::stable_sort(tables.begin(), tables.end(),
                       [](const TSourceTable* a, const TSourceTable* b) { return a->Number < b->Number; });
    }
    std::vector<std::unique_ptr<TResultField>> expanded;
    for (TSourceTable* table : tables) {
      TDataCursor& cursor = *table->Cursor();
      for (int n = 1; n <= cursor.GetFieldCount(); ++n) {
        const TFieldDescriptor field = cursor.GetTableFieldDescriptor(n);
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
    Query.Columns.erase(Query.Columns.begin() + static_cast<std::ptrdiff_t>(i));
    Query.Columns.insert(Query.Columns.begin() + static_cast<std::ptrdiff_t>(i),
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
    Query.HasBlobColumns = true;
    if (column.Computed) Query.HasComputedBlob = true;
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
    for (std::size_t i = 0; i < position && i < Query.Columns.size(); ++i)
      if (SameTextIgnoringCase(Query.Columns[i]->Name, candidate)) return true;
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
  if (!Query.GroupBy.empty() || Query.SubQuery) return;
  const TDataQuery* master = Query.Statement->MasterQuery;
  if (&Query != master && master != nullptr && master->Grouped) return;
  bool aggregate = false;
  bool columnItem = false;
  for (const auto& column : Query.Columns) {
    if (column->Aggregate != agNone) aggregate = true;
    else if (ContainsColumn(column->Expression.get())) columnItem = true;
  }
  if (aggregate && columnItem)
    RaiseSqlError("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
}

void TSelectBinder::CheckUnionColumns() const {
  if (!Query.HasUnion || Query.NextUnion == nullptr) return;
  const std::string kind = Query.UnionAll ? "UNION ALL" : "UNION";
  if (Query.NextUnion->Columns.size() != Query.Columns.size())
    RaiseSqlError("The number of columns  in the " + kind + " query must match the " +
                  " number of columns in the master query");
  for (std::size_t i = 0; i < Query.Columns.size(); ++i)
    if (Query.NextUnion->Columns[i]->ResultType != Query.Columns[i]->ResultType)
      RaiseSqlError("Type mismatch between column expression '" + Query.NextUnion->Columns[i]->ExpressionText + "'" +
                    " in the " + kind + " query and " + "column expression " + "'" + Query.Columns[i]->ExpressionText +
                    "'" + " in the master query");
  // Duplicate removal sorts on every column, and BLOBs are no sort keys.
  if (!Query.UnionAll)
    for (const auto& column : Query.Columns)
      if (column->ResultType == kFieldBlob)
        RaiseSqlError("Invalid BLOB column '" + column->ColumnName() + "'" + " specified in UNION query");
}

void TSelectBinder::BindSelectColumns() {
  ExpandStarColumns();
  if (Query.Columns.size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") in result set exceeded");
  for (const auto& column : Query.Columns) TypeSelectColumn(*column);
  for (std::size_t i = 0; i < Query.Columns.size(); ++i) AttachSelectColumn(*Query.Columns[i], i);
  CheckAggregateMix();
  CheckUnionColumns();
}

// ---- Live or canned ------------------------------------------------------------------

bool TSelectBinder::CanBeLive() const {
  // A live result is read through its source's cursor, which a rowless
  // answer only described (AnswersWithoutRows keeps such a SELECT canned).
  if (Query.DescribedSources) return false;
  if (!Query.Live || !Query.TableName.empty() || Query.Distinct || Query.HasJoins || Query.Sources.size() != 1)
    return false;
  if (Query.Grouped || Query.HasHaving || (Query.HasOrderBy && !Query.OrderByIndexMatched) || Query.HasComputedBlob)
    return false;
  const bool master = &Query == Query.Statement->MasterQuery;
  if (!(master && Query.Statement->Queries.size() == 1) && !(!master && !Query.HasUnion)) return false;
  if (Query.SubQuery && Query.HasComputedColumns) return false;
  if (Query.Sources.front()->CursorObject == nullptr) return false;
  // The table as it lies, all of it: every row, the table's own fields.
  if (Query.Top < 0 && Query.MaxRowCount < 0 && ShowsTableFields()) return true;
  return FitsLiveView();
}

// A live result shows the table's own fields: the cursor's filters and its
// readers keep the table's field numbers.
bool TSelectBinder::ShowsTableFields() const {
  const TDataCursor* cursor = Query.Sources.front()->CursorObject.get();
  if (Query.Columns.size() != cursor->GetFieldCount()) return false;
  for (std::size_t i = 0; i < Query.Columns.size(); ++i) {
    const TResultField& column = *Query.Columns[i];
    if (column.Computed || column.Aggregate != agNone || column.FieldNumber != static_cast<std::int16_t>(i + 1) ||
        !SameTextIgnoringCase(column.Name, cursor->GetTableFieldDescriptor(static_cast<int>(i + 1)).Name()))
      return false;
  }
  return true;
}

// The first rows of an index order, of plain columns, are read where they
// lie: the index walk gives them in order, its range stops at the last one,
// and the cursor shows the selected columns alone. Anything else (no index
// order, a limit-free select of some columns, a query of several) is canned.
bool TSelectBinder::FitsLiveView() const {
  if (&Query != Query.Statement->MasterQuery || Query.Statement->Queries.size() != 1) return false;
  if (!Query.HasOrderBy || !Query.OrderByIndexMatched || Query.OrderByComputed || Query.OrderByIndex == kNoOrderByIndex)
    return false;
  if (Query.Top < 0 && Query.MaxRowCount < 0) return false;
  const TDataCursor* cursor = Query.Sources.front()->CursorObject.get();
  if (cursor->IsRemote() || HasComputedFields(*cursor) || Query.Columns.empty()) return false;
  for (const auto& column : Query.Columns)
    if (column->Computed || column->Aggregate != agNone || column->Table != Query.Sources.front().get() ||
        column->FieldNumber < 1 || column->FieldNumber > cursor->GetFieldCount())
      return false;
  return true;
}

// The view's descriptors: each column's table field where it lies in the
// record, named and numbered as the canned result's field would be, without
// the table's constraints (as there). An AUTOINC column keeps its kind: its
// stored form has no null byte to read.
void TSelectBinder::BuildViewFields() {
  Query.ViewFields.clear();
  if (ShowsTableFields()) return;
  const TDataCursor& cursor = *Query.FirstSource()->Cursor();
  Query.ViewFields.reserve(Query.Columns.size());
  for (std::size_t i = 0; i < Query.Columns.size(); ++i) {
    const TResultField& column = *Query.Columns[i];
    TFieldDescriptor& field = Query.ViewFields.emplace_back(cursor.GetFieldDescriptor(column.FieldNumber));
    field.SetRequired(false);
    field.SetCharCase(0);
    field.SetMinimum("");
    field.SetMaximum("");
    field.SetName(column.Name);
    field.SetNumber(static_cast<std::uint16_t>(i + 1));
  }
}

void TSelectBinder::MatchOrderByIndex() {
  if (!Query.HasOrderBy) return;
  TSourceTable* first = Query.FirstSource();
  std::vector<std::pair<std::uint16_t, bool>> fields;
  bool allDescending = true;
  bool hasString = false;
  for (const auto& item : Query.OrderBy) {
    const TResultField* column = nullptr;
    if (item->ColumnNumber != 0) {
      if (item->ColumnNumber < 1 || static_cast<std::size_t>(item->ColumnNumber) > Query.Columns.size())
        RaiseSqlError("Invalid column number '" + std::to_string(item->ColumnNumber) + "'" +
                      " specified in ORDER BY clause");
      column = Query.Columns[static_cast<std::size_t>(item->ColumnNumber - 1)].get();
    } else {
      column = NamedResultColumn(Query, item->ColumnName, item->TableName, false, "ORDER BY clause");
      if (column == nullptr) RaiseSqlError(InvalidColumnMessage(item->ColumnName, item->TableName, "ORDER BY clause"));
    }
    if (column->Computed || column->Aggregate != agNone) {
      Query.OrderByComputed = true;
      return;
    }
    fields.emplace_back(static_cast<std::uint16_t>(column->FieldNumber), item->Descending);
    allDescending = allDescending && item->Descending;
    if (column->SourceType == kFieldString) hasString = true;
  }
  if (Query.Distinct || Query.HasJoins || Query.Grouped || Query.HasHaving || !Query.TableName.empty() ||
      first == nullptr || first->Cursor() == nullptr)
    return;
  TDataCursor& cursor = *first->Cursor();
  for (int slot = 0; slot <= SecondaryIndexCount(cursor); ++slot) {
    const TIndexDescriptor index = cursor.GetIndexDescriptor(slot);
    if (index.FieldCount() < fields.size()) continue;
    bool match = index.Descending() == allDescending && (!hasString || index.NoCase() == Query.OrderByNoCase);
    for (std::size_t f = 0; match && f < fields.size(); ++f)
      match = index.FieldNumber(static_cast<int>(f)) == fields[f].first &&
              index.FieldDescending(static_cast<int>(f)) == fields[f].second;
    if (match) {
      Query.OrderByIndexMatched = true;
      Query.OrderByIndex = static_cast<std::uint8_t>(slot);
      return;
    }
  }
}

// ---- Clauses bound against the result ------------------------------------------------------

void TSelectBinder::BindOrderBy() {
  if (Query.OrderBy.size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") in ORDER BY clause " +
                  "exceeded");
  for (const auto& item : Query.OrderBy) {
    if (item->ColumnNumber != 0) {
      if (item->ColumnNumber < 1 || static_cast<std::size_t>(item->ColumnNumber) > Query.Columns.size() ||
          Query.Columns[static_cast<std::size_t>(item->ColumnNumber - 1)]->ResultType == kFieldBlob)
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
  if (Query.GroupBy.size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") in GROUP BY clause " +
                  "exceeded");
  for (const auto& item : Query.GroupBy) {
    const TResultField* column = nullptr;
    if (item->ColumnNumber != 0) {
      if (item->ColumnNumber < 1 || static_cast<std::size_t>(item->ColumnNumber) > Query.Columns.size())
        RaiseSqlError("Invalid column number '" + std::to_string(item->ColumnNumber) + "'" +
                      " specified in GROUP BY clause");
      column = Query.Columns[static_cast<std::size_t>(item->ColumnNumber - 1)].get();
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
  if (Query.Columns.size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") in DISTINCT clause " +
                  "exceeded");
  for (const auto& column : Query.Columns)
    if (column->ResultType == kFieldBlob)
      RaiseSqlError("Invalid BLOB column '" + column->ColumnName() + "'" + " specified in DISTINCT clause");
}

// The canned result's fields: plain columns as their source field, others
// from their result type; then one hidden count per AVG column.
void TSelectBinder::BuildResultFields() {
  Query.ResultFields.clear();
  // A field per column, and at most as many hidden counts of AVG columns.
  Query.ResultFields.reserve(Query.Columns.size() * (Query.HasAverage ? 2 : 1));
  Query.HiddenColumnCount = 0;
  for (const auto& column : Query.Columns) {
    TFieldDescriptor field;
    const bool plain = !column->Computed && column->Aggregate == agNone && column->Table != nullptr &&
                       column->Table->Cursor() != nullptr && column->FieldNumber > 0;
    if (plain) {
      field = column->Table->Cursor()->GetTableFieldDescriptor(column->FieldNumber);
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
    Query.ResultFields.push_back(field);
  }
  for (const auto& column : Query.Columns) {
    if (column->Aggregate != agAvg) continue;
    TFieldDescriptor count;
    const std::uint16_t number = static_cast<std::uint16_t>(Query.ResultFields.size() + 1);
    count.SetType(kFieldInteger);
    count.SetNumber(number);
    count.SetName("Sys__Avg__Count" + std::to_string(number));
    count.SetHidden(true);
    column->CountFieldNumber = static_cast<std::int16_t>(number);
    ++Query.HiddenColumnCount;
    Query.ResultFields.push_back(count);
  }
}

void TDataQuery::CheckConditionTypes() {
  TSourceColumnBinder binder(*this);
  TTypeCheckContext context;
  context.ErrorCode = LDB_SQLPARSE;
  context.ContextText = "WHERE or JOIN clause";
  context.Owner = this;
  context.Binder = &binder;
  auto check = [&](TExpTree& tree) {
    if (!tree) return;
    // A quoted name in a condition may name a column, as it may in a
    // column list.
    CheckExpressionTypes(context, *tree, nullptr, true);
    if (tree->DataType != kFieldBoolean) RaiseSqlError("WHERE or JOIN clause must be a boolean expression");
  };
  check(Where);
  check(JoinRowCondition);
  for (const auto& source : Sources)
    for (const auto& join : source->Joins) check(join->Condition);
}

TDataQuery::TResultTableLocation TDataQuery::ResultTableLocation() const {
  TResultTableLocation location;
  location.InMemory = InMemory;
  if (TableName.empty()) {
    if (InMemory) location.DatabaseName = kMemoryDatabaseName;
    else if (Statement->Database != nullptr) location.DatabaseName = Statement->Database->Session().GetPrivateDir();
    return location;
  }
  ResolveTableText(TableName, InMemory, Statement->StatementDatabase(), location.DatabaseName, location.TableName);
  return location;
}

// A canned SELECT whose rows are known without reading any: its TOP is 0,
// or a WHERE conjunct of numbers alone fails (1 = 2). Alone in its
// statement, so that no sub-select or UNION branch reads either, and canned
// whatever the binding finds, since a live result is the table itself.
bool TSelectBinder::AnswersWithoutRows() const {
  const TStatementQueries& statement = *Query.Statement;
  if (&Query != statement.MasterQuery || statement.Queries.size() != 1 || Query.HasUnion || Query.UnionBranch ||
      Query.WithLocks || !Query.TableName.empty() || !Query.AutoIncTables.empty())
    return false;
  const bool canned = !Query.Live || Query.Sources.size() != 1 || Query.HasJoins || Query.Distinct ||
                      !Query.GroupBy.empty() || Query.HasHaving ||
                      std::any_of(Query.Columns.begin(), Query.Columns.end(),
                                  [](const auto& column) { return column->Aggregate != agNone; });
  if (!canned) return false;
  if (Query.Top == 0) return true;
  if (!Query.HasWhere || !Query.Where) return false;
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Query.Where.get(), conjuncts);
  return std::any_of(conjuncts.begin(), conjuncts.end(),
                     [](const TExpToken* conjunct) { return FalseConstantConjunct(*conjunct); });
}

void TSelectBinder::PrepareSelect() {
  if (Query.Distinct && !Query.GroupBy.empty()) Query.Distinct = false;
  // Such a SELECT needs only its tables' descriptions: a table kept idle
  // lends its own without being opened again (TDataTable::Describe).
  Query.DescribedSources = AnswersWithoutRows();
  Query.OpenSourceTables();
  BindSelectColumns();
  for (const auto& table : Query.AutoIncTables)
    if (!table->Cursor()) table->Open(true);
  if (Query.GroupBy.empty()) {
    if (Query.HasHaving) RaiseSqlError("A GROUP BY clause must exist in order to use the HAVING clause");
    bool aggregate = false;
    bool others = true;
    for (const auto& column : Query.Columns) {
      if (column->Aggregate != agNone) aggregate = true;
      else if (!column->Computed || ContainsColumn(column->Expression.get())) others = false;
    }
    if (aggregate && others) Query.AggregateOnly = Query.Grouped = true;
    Query.CountStarShortcut =
        Query.Sources.size() == 1 && Query.Columns.size() == 1 && Query.Columns.front()->CountStar;
  }
  // A canned result walks a matching index too: its rows then come in
  // order, ties as the live road gives them.
  MatchOrderByIndex();
  if (CanBeLive()) {
    Query.LiveResult = Query.SharesSourceCursor = true;
    // An index order may be cut by a row limit given after the prepare.
    Query.LiveView = Query.OrderByIndexMatched && Query.OrderByIndex != kNoOrderByIndex &&
                     &Query == Query.Statement->MasterQuery && Query.Statement->Queries.size() == 1 &&
                     !Query.FirstSource()->Cursor()->IsRemote();
    if (Query.LiveView) BuildViewFields();
    if (Query.HasWhere) TJoinPlanner(Query).SplitWhere();
    TJoinPlanner(Query).RenumberByLevel();
    Query.Outcome.ResultCursorObject = Query.FirstSource()->Cursor();
    Query.Outcome.ResultCursorObject->SetIndexNumber(Query.OrderByIndex, true);
    return;
  }
  Query.LiveResult = Query.SharesSourceCursor = false;
  TJoinPlanner(Query).BindJoins();
  if (Query.HasOrderBy) BindOrderBy();
  if (Query.Grouped && !Query.AggregateOnly) BindGroupBy();
  else if (Query.Distinct) VetDistinct();
  BuildResultFields();
}

}  // namespace ldb
