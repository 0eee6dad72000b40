// Running a bound SELECT: the result table (TSelectBinder's last step), the
// conditions placed on the source cursors and the walk over the joined rows
// (TJoinWalk), the join tightening and reordering before a run
// (TJoinPlanner), the result rows with grouping, DISTINCT, ORDER BY and
// UNION done by sorting the result table in place (TResultBuilder), and the
// run's steps in order (TSelectRun).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/like_pattern.h"
#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"
#include "engine/files/record_sort.h"
#include "engine/services/numbers.h"
#include "engine/services/os_layer.h"
#include "engine/sql/sql_changes.h"
#include "engine/sql/sql_column_copy.h"
#include "engine/sql/sql_group_folder.h"
#include "engine/sql/sql_join_planner.h"
#include "engine/sql/sql_join_walk.h"
#include "engine/sql/sql_result_builder.h"
#include "engine/sql/sql_select_binder.h"
#include "engine/sql/sql_select_run.h"
#include "engine/sql/sql_top_walk.h"
#include "engine/sql/statement_queries.h"
#include "engine/sql/sql_stored_integers.h"
#include "engine/tables/table_locks.h"
#include "engine/tables/table_names.h"
#include "engine/cursor/cursor_filters.h"

namespace ldb {

namespace {

constexpr std::size_t kValueBytes = 256;
// The most bytes of a value a result column takes over.
constexpr std::size_t kPlainValueBytes = 250;

bool IsIntegerType(std::uint8_t type) {
  return type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint ||
         type == kFieldDate || type == kFieldTime;
}

bool IsNumberType(std::uint8_t type) {
  return IsIntegerType(type) || type == kFieldFloat || type == kFieldTimestamp || type == kFieldBcd;
}

double ReadDouble(std::uint8_t type, const std::uint8_t* bytes) {
  if (type == kFieldFloat || type == kFieldTimestamp) {
    double d;
    std::memcpy(&d, bytes, sizeof d);
    return d;
  }
  if (type == kFieldBcd) return static_cast<double>(BcdToCurrency(BcdFromBytes(bytes))) / kCurrencyScale;
  return static_cast<double>(ReadStoredInteger(type, bytes));
}


void WriteDouble(std::uint8_t type, double value, std::uint8_t scale, std::uint8_t* bytes) {
  if (type == kFieldFloat || type == kFieldTimestamp) {
    std::memcpy(bytes, &value, sizeof value);
  } else if (type == kFieldBcd) {
    TBcd bcd{};
    CurrencyToBcd(scale, bcd, static_cast<TCurrency>(std::nearbyint(value * kCurrencyScale)));
    BcdToBytes(bcd, bytes);
  } else {
    WriteStoredInteger(type, static_cast<std::int64_t>(std::nearbyint(value)), bytes);
  }
}

int CompareValues(std::uint8_t type, const std::uint8_t* a, const std::uint8_t* b) {
  if (type == kFieldString) {
    const int c = std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
    return c < 0 ? -1 : c > 0;
  }
  if (type == kFieldFloat || type == kFieldTimestamp || type == kFieldBcd) {
    const double x = ReadDouble(type, a), y = ReadDouble(type, b);
    return x < y ? -1 : x > y;
  }
  if (IsIntegerType(type)) {
    const std::int64_t x = ReadStoredInteger(type, a), y = ReadStoredInteger(type, b);
    return x < y ? -1 : x > y;
  }
  const int c = std::memcmp(a, b, 8);
  return c < 0 ? -1 : c > 0;
}

// Reads the columns of one record of a result cursor.
class TResultRowSource : public IColumnValueSource {
 public:
  explicit TResultRowSource(TDataCursor& cursor) : cursor_(cursor) {}
  void FetchColumnValue(const std::uint8_t* record, TExpToken& token) override {
    if (record == nullptr || token.FieldNumber == 0 || token.FieldNumber > cursor_.GetFieldCount()) {
      token.IsNull = true;
      return;
    }
    static_cast<IColumnValueSource&>(cursor_).FetchColumnValue(record, token);
  }

 private:
  TDataCursor& cursor_;
};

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

// Every source table a tree refers to. A sub-select's value comes from its
// own query, whose table its token may name: that is no table of this one.
void CollectTables(const TExpToken* node, std::vector<TSourceTable*>& tables) {
  if (node == nullptr || node->TokenClass == tcSubSelect) return;
  if (auto* table = dynamic_cast<TSourceTable*>(node->SourceTable)) {
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
  }
  CollectTables(node->Left, tables);
  CollectTables(node->Right, tables);
  CollectTables(node->Third, tables);
  for (const TExpToken* argument : node->Arguments) CollectTables(argument, tables);
}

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

bool IsComparisonNode(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcBinary && node->Code >= opEqual && node->Code <= opLessEqual;
}

// A value the column's index can look up (not NULL, of the column's type,
// fitting its key): the filter analysis marks such a comparison alike for
// every such value.
bool HasIndexKey(const TExpToken& column, const TExpToken& value) {
  std::vector<std::uint8_t> key;
  bool isNull = false;
  return value.TokenClass == tcConstant && TCursorFilters::ConstantKeyValue(column, &value, key, isNull) && !isNull;
}

void LinkChild(TExpToken* parent, TExpToken*& slot, TExpTokenPtr replacement) {
  TExpToken* old = slot;
  slot = replacement.release();
  slot->Parent = parent;
  FreeExpressionTree(old);
}

}  // namespace

// ---- binding by kind ------------------------------------------------------------------

void TDataQuery::Prepare() {
  switch (Kind) {
    case skSelect: {
      // The tables the statement describes without reading share one read
      // of the name changes (TDataTable::Describe).
      TDiskNameRound names;
      TSelectBinder binder(*this);
      binder.PrepareSelect();
      if (!LiveResult) {
        binder.BindHaving();
        binder.CreateResultTable();
      }
      return;
    }
    case skInsert:
    case skUpdate:
    case skDelete: TStatementChange(*this).PrepareChange(); return;
    case skCreateTable:
    case skAlterTable:
    case skDropTable:
    case skCreateIndex:
    case skDropIndex:
      CreateResultCursor();
      return;
    default:
      return;
  }
}

// HAVING reads result columns: every aggregate call in it stands for the
// first aggregate column with the same expression.
void TSelectBinder::BindHaving() {
  if (!Query.HasHaving || !Query.Having) return;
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
      for (const auto& column : Query.Columns) {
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
  TExpToken* root = Query.Having.release();
  try {
    replace(root);
  } catch (...) {
    Query.Having.reset(root);
    throw;
  }
  Query.Having.reset(root);
  CheckExpressionTypes(context, *Query.Having, nullptr, true);
  if (Query.Having->DataType != kFieldBoolean) RaiseSqlError("HAVING clause must be a boolean expression");
}

TDataCursor& TDataQuery::CreateResultCursor(const TTableDefinition* reusable, bool* parked) {
  const TResultTableLocation location = ResultTableLocation();
  TDataSession& session = Statement->Database->Session();
  if (Outcome.ResultDatabase == nullptr) {
    Outcome.ResultDatabase = location.InMemory ? &session.OpenDatabase(kMemoryDatabaseName, {})
                                               : &session.OpenDatabase(location.DatabaseName, location.DatabaseName);
  }
  std::string name = location.TableName;
  if (name.empty() && reusable != nullptr && !Outcome.ResultDatabase->ServerTables()) {
    if (const TDataTable* table = Outcome.ResultDatabase->TakeParkedTable(*reusable)) {
      name = table->Name();
      Outcome.TempTableClaim = name + ".DAT";
      Outcome.TempTableInMemory = location.InMemory;
      *parked = true;
    }
  }
  if (name.empty()) {
    // The claim is created exclusively under a fresh name, so a leftover of
    // an earlier process is never taken over.
    Outcome.TempTableClaim = Outcome.ResultDatabase->MakeTempTableName(location.InMemory);
    Outcome.TempTableInMemory = location.InMemory;
    name = StripFileExtension(Outcome.TempTableClaim, ".DAT");
  }
  Outcome.OwnedResultCursor = std::make_unique<TDataCursor>(*Outcome.ResultDatabase);
  Outcome.OwnedResultCursor->SetTableName(name, location.InMemory);
  Outcome.OwnedResultCursor->Options().InMemory = location.InMemory;
  Outcome.OwnedResultCursor->Options().Exclusive = true;
  return *Outcome.OwnedResultCursor;
}

void TSelectBinder::CreateResultTable() {
  // ORDER BY already met by the grouping or DISTINCT sort.
  Query.OrderBySatisfied = false;
  if (!Query.HasUnion && !Query.UnionBranch && Query.HasOrderBy && !Query.OrderByNoCase) {
    bool descending = false;
    for (const auto& item : Query.OrderBy) descending = descending || item->Descending;
    if (!descending && Query.Grouped && !Query.AggregateOnly && Query.OrderBy.size() == Query.GroupBy.size()) {
      bool same = true;
      for (std::size_t i = 0; i < Query.OrderBy.size(); ++i)
        same = same && Query.OrderBy[i]->ColumnNumber == Query.GroupBy[i]->ColumnNumber;
      Query.OrderBySatisfied = same;
    } else if (!descending && Query.Distinct && Query.OrderBy.size() == Query.Columns.size()) {
      bool same = true;
      for (std::size_t i = 0; i < Query.OrderBy.size(); ++i)
        same = same && Query.OrderBy[i]->ColumnNumber == static_cast<std::int16_t>(i + 1);
      Query.OrderBySatisfied = same;
    }
  }
  TCreateDefinition definition;
  definition.AllowFieldlessPrimary = true;
  definition.KeepOpen = true;
  TTableDefinition& table = definition.Table;
  table.Fields = Query.ResultFields;
  for (TFieldDescriptor& field : table.Fields) {
    field.SetOffset(0);
    field.SetDefault("");
  }
  table.LanguageId = Query.LanguageId;
  table.SortId = static_cast<std::uint16_t>(Query.SortId);
  table.UserMajorVersion = static_cast<std::uint16_t>(Query.Definition.UserMajorVersion);
  table.UserMinorVersion = static_cast<std::uint16_t>(Query.Definition.UserMinorVersion);
  table.Description = Query.Definition.Description;
  table.Reusable = true;
  // A temporary result in memory takes the table an earlier result of the
  // same shape left emptied, when there is one: opened, it stands as a new
  // one would.
  bool parked = false;
  TDataCursor& cursor = Query.CreateResultCursor(&table, &parked);
  const bool temporary = !Query.Outcome.TempTableClaim.empty();
  cursor.Options().Temporary = temporary;
  cursor.Options().Internal = true;
  definition.Overwrite = temporary;
  definition.Scratch = temporary;
  try {
    if (parked) cursor.Open();
    else cursor.Maintenance().CreateTable(definition);
    Query.Outcome.ResultTableUntouched = true;
  } catch (...) {
    // A parked table's files are its own: it closes them when it goes.
    if (temporary && !parked)
      Query.Outcome.ResultDatabase->DeleteTempTableClaim(Query.Outcome.TempTableClaim, Query.Outcome.TempTableInMemory);
    Query.Outcome.TempTableClaim.clear();
    throw;
  }
  Query.Outcome.ResultCursorObject = &cursor;
}

// ---- execution ---------------------------------------------------------------------------

void TDataQuery::ReportProgress(int percent, bool& abort) {
  if (Statement->ProgressCallback) Statement->ProgressCallback(percent, abort);
}

int TDataQuery::ProgressStep() const {
  return Statement->Database != nullptr ? Statement->Database->Session().GetProgressPercentStep() : 100;
}

std::int64_t TDataQuery::OutputLimit() const {
  std::int64_t limit = Top >= 0 ? Top : -1;
  if (MaxRowCount >= 0 && (limit < 0 || MaxRowCount < limit)) limit = MaxRowCount;
  return limit;
}

void TJoinWalk::ResetFilters() {
  for (const auto& source : Query.Sources) {
    source->AtEnd = false;
    source->FoundByKey = false;
    if (source->Cursor() != nullptr && source->Cursor()->IsActive() &&
        !(Query.LiveResult && source.get() != Query.FirstSource()))
      source->Cursor()->Filters().DropFilter(kAllFilters);
  }
  Run = TQueryRun{};
}

// Conditions on one table become filters on its cursor, where an index can
// serve them or the result is live; the rest is tested on each joined row.
// A table below a LEFT join (at any depth) keeps its WHERE conditions for
// the joined row, so that a missing partner fails them.
namespace {

// Integers compare, and their keys order, like their values, whatever the
// locale.
bool IsPlainIntegerType(std::uint8_t type) {
  return type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint;
}

// A column token whose field the cursor holds as an integer of that kind, in
// at most 8 bytes (a damaged descriptor may claim more).
bool StoredAsInteger(const TDataCursor& cursor, const TExpToken& column) {
  if (column.FieldNumber < 1 || column.FieldNumber > cursor.GetFieldCount()) return false;
  const TFieldDescriptor& field = cursor.GetFieldDescriptor(column.FieldNumber);
  return IsPlainIntegerType(field.Type()) && field.Type() == column.DataType && field.StoredSize() <= 8;
}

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

// A comparison of a local table's integer column with an integer constant
// that no index answers, tested on the stored bytes of each record as the
// evaluator compares the values (a NULL column equals no constant, differs
// from every one and orders against none); empty for any other condition.
TFilterCallback StoredIntegerTest(TDataCursor& cursor, const TExpToken& condition) {
  if (!IsComparisonNode(&condition) || condition.Left == nullptr || condition.Right == nullptr) return {};
  const bool turned = condition.Left->TokenClass == tcConstant;
  const TExpToken& column = turned ? *condition.Right : *condition.Left;
  const TExpToken& constant = turned ? *condition.Left : *condition.Right;
  const TDataTable* table = cursor.GetTable();
  if (table == nullptr || table->IsRemote() || column.TokenClass != tcColumn || constant.TokenClass != tcConstant ||
      constant.IsNull || constant.Value() == nullptr || constant.ValueCapacity < 8 ||
      !IsPlainIntegerType(constant.DataType) || !StoredAsInteger(cursor, column))
    return {};
  // The field's place is read once: a field that does not fit the record
  // is damage, which the evaluator reports.
  const TFieldDescriptor& descriptor = cursor.GetFieldDescriptor(column.FieldNumber);
  const std::size_t at = descriptor.Offset(), size = descriptor.StoredSize();
  const bool autoInc = descriptor.IsAutoInc();
  if (at + (autoInc ? 4 : 1 + size) > cursor.GetRecordSize()) return {};
  const std::uint8_t type = column.DataType;
  const std::int64_t value = ReadStoredInteger(constant.DataType, constant.Value());
  // A constant on the left orders the column the other way.
  std::uint8_t code = condition.Code;
  if (turned && code == opGreater) code = opLess;
  else if (turned && code == opLess) code = opGreater;
  else if (turned && code == opGreaterEqual) code = opLessEqual;
  else if (turned && code == opLessEqual) code = opGreaterEqual;
  // An AUTOINC field has no NULL flag.
  return TStoredIntegerTest{.At = at,
                                         .Nullable = !autoInc,
                                         .Code = code,
                                         .Type = type,
                                         .Width = static_cast<std::uint8_t>(autoInc ? 4 : size),
                                         .Value = value};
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
      column->FieldNumber > cursor.GetFieldCount())
    return {};
  const auto* text = reinterpret_cast<const char*>(pattern->Value());
  const void* end = std::memchr(text, 0, std::size_t(pattern->ValueCapacity));
  if (end == nullptr) return {};
  const TFieldDescriptor& descriptor = cursor.GetFieldDescriptor(column->FieldNumber);
  const std::size_t at = descriptor.Offset(), size = descriptor.StoredSize();
  if (descriptor.Type() != kFieldString || descriptor.IsAutoInc() || at + 1 + size > cursor.GetRecordSize())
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
  const TFieldDescriptor& descriptor = cursor.GetFieldDescriptor(column->FieldNumber);
  const std::size_t at = descriptor.Offset(), size = descriptor.StoredSize();
  const bool autoInc = descriptor.IsAutoInc();
  if (at + (autoInc ? 4 : 1 + size) > cursor.GetRecordSize()) return {};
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
  for (const auto& column : query.Columns) {
    if (column->CountStar) continue;
    if ((column->Table == &table && column->FieldNumber != field) ||
        NamesOtherField(column->Expression.get(), table, field))
      return false;
  }
  if (NamesOtherField(query.Where.get(), table, field) || NamesOtherField(query.JoinRowCondition.get(), table, field))
    return false;
  for (const auto& source : query.Sources) {
    if (NamesOtherField(source->TableCondition.get(), table, field)) return false;
    for (const auto& join : source->Joins)
      if (NamesOtherField(join->Condition.get(), table, field)) return false;
  }
  return true;
}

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
    const bool own = std::any_of(Query.Sources.begin(), Query.Sources.end(),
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
      TExpTree probe = OptimizeConditionTree(*pair, &Query, Query.LanguageId,
                                             static_cast<std::uint16_t>(Query.SortId), false, false);
      if (table->Cursor()->Filters().AnalyzeOptimization(probe.get(), false, false) < 2) break;
      conjuncts[i] = pair;
      conjuncts.erase(conjuncts.begin() + std::ptrdiff_t(j));
      pairs.push_back(std::move(owned));
      break;
    }
  }
}

void TJoinWalk::PushWhere() {
  if (!Query.HasWhere || !Query.Where) return;
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Query.Where.get(), conjuncts);
  std::vector<TExpTree> pairs;
  PairColumnBounds(conjuncts, pairs);
  // A conjunct that names no column holds or fails for every row alike
  // (1 = 2, a parameter's test, an IN over a sub-select's result). One that
  // fails ends a canned SELECT here, before a filter reads any table; the
  // other statements still test it on each row.
  for (const TExpToken* conjunct : conjuncts)
    if (FailsForEveryRow(*conjunct)) Run.NoRows = true;
  if (Run.NoRows && Query.Kind == skSelect && !Query.LiveResult) return;
  // Filters that read the texts of their candidates start last, over the
  // records their table's other filters keep.
  std::vector<std::pair<TDataCursor*, TFilterHandle>> textFilters;
  for (const TExpToken* conjunct : conjuncts) {
    std::vector<TSourceTable*> tables;
    CollectTables(conjunct, tables);
    // A condition that names no table (1 = 2) holds or fails for every row:
    // a live result or a lone COUNT(*) reads only the cursor, so it filters
    // the cursor of the one table there is.
    if (tables.empty() && (Query.LiveResult || Query.CountStarShortcut) && Query.FirstSource() != nullptr)
      tables.push_back(Query.FirstSource());
    bool toCursor = tables.size() == 1 && !TJoinPlanner(Query).BelowLeftJoin(*tables.front());
    TExpTree copy;
    if (toCursor) {
      TDataCursor& cursor = *tables.front()->Cursor();
      copy = OptimizeConditionTree(*conjunct, &Query, Query.LanguageId, static_cast<std::uint16_t>(Query.SortId), false,
                                   false);
      const bool indexed = cursor.Filters().AnalyzeOptimization(copy.get(), false, false) > 0;
      // A lone table's IN over a sub-select is tested on the rows the
      // walk reads, after its indexed filters narrowed them, not as a
      // filter over every record (the COUNT(*) then counts the walk's rows).
      const bool lookUps = Query.Sources.size() == 1 && HasSubSelect(conjunct);
      toCursor = Query.LiveResult || (Query.CountStarShortcut && !lookUps) || indexed || Query.Sources.size() > 1;
      if (toCursor) {
        TFilterCallback test;
        if (!indexed && !Query.LiveResult && !Query.CountStarShortcut) {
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
      if (!test) test = StoredLikeTest(cursor, *copy, Query.LanguageId, static_cast<std::uint16_t>(Query.SortId));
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
      TExpTree filterTree = OptimizeConditionTree(*conjunct, &Query, Query.LanguageId,
                                                  static_cast<std::uint16_t>(Query.SortId), false, false);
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
    return !EvaluateCondition(conjunct, nullptr, &Query, Query.LanguageId, static_cast<std::uint16_t>(Query.SortId));
  } catch (...) {
    // The row's own test reports it, where there is a row.
    return false;
  }
}

// A table joined by an INNER edge that has fewer records (through its WHERE
// filters) than the driving table drives instead, unless the indexes make
// another driver far cheaper (CheaperDriver). Moving it up turns round
// every edge above it, so no LEFT edge may stand there, and no edge may name
// a third table, which could end up below the edge that reads it.
void TJoinPlanner::ReorderJoins() {
  if (!Query.HasJoins || Query.NoJoinOptimize || Query.Sources.size() < 2) return;
  if (Query.ChainedJoins) {
    ReorderJoinChain();
    return;
  }
  for (const auto& source : Query.Sources) {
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
  for (const auto& source : Query.Sources)
    for (const auto& join : source->Joins) {
      if (join->JoinType != jtInner || BelowLeftJoin(*source)) continue;
      candidates.push_back(join->Inner);
      const std::int32_t count = join->Inner->Cursor()->RecordCount();
      if (best == nullptr || count < bestCount) {
        best = join->Inner;
        bestCount = count;
      }
    }
  if (best == nullptr) return;
  if (bestCount >= Query.FirstSource()->Cursor()->RecordCount()) best = Query.FirstSource();
  // The written driver may be the cheap one where the counts chose another.
  candidates.push_back(Query.FirstSource());
  // The indexes that exist may make another driver far cheaper.
  best = CheaperDriver(best, candidates);
  if (best == Query.FirstSource()) return;
  for (std::size_t guard = 0; ParentOf(*best) != nullptr && guard <= Query.Sources.size(); ++guard) MoveUp(*best);
  RenumberByLevel();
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
  if (Query.Distinct) return true;
  if (!Query.Grouped) return false;
  for (std::size_t i = 0; i < Query.Columns.size(); ++i) {
    const TResultField& column = *Query.Columns[i];
    switch (column.Aggregate) {
      case agCount: continue;
      case agMin:
      case agMax:
      case agSum:
        if (IsIntegerType(column.ResultType)) continue;
        return false;
      case agNone: {
        const auto number = static_cast<std::int16_t>(i + 1);
        if (Query.AggregateOnly || std::none_of(Query.GroupBy.begin(), Query.GroupBy.end(),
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
  if (!Query.HasJoins || Query.NoJoinOptimize || !Query.HasWhere || !Query.Where || Query.Kind != skSelect ||
      !ResultIgnoresJoinOrder())
    return;
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Query.Where.get(), conjuncts);
  bool tightened = false;
  for (const auto& source : Query.Sources)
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
    holds = EvaluateCondition(condition, nullptr, &Query, Query.LanguageId, static_cast<std::uint16_t>(Query.SortId));
  } catch (...) {
    holds = true;
  }
  table.AtEnd = atEnd;
  return !holds;
}

bool TJoinWalk::RowConditionsHold() {
  for (const TQueryRun::TRowTest& row : Run.RowTests) {
    TDataCursor& cursor = *row.Table->Cursor();
    if (row.Table->RecordBuffer.size() < cursor.GetRecordSize() ||
        !row.Test(nullptr, cursor, row.Table->RecordBuffer.data(), 0))
      return false;
  }
  const auto sort = static_cast<std::uint16_t>(Query.SortId);
  if (Query.HasJoinRowCondition && Query.JoinRowCondition &&
      !EvaluateCondition(*Query.JoinRowCondition, nullptr, &Query, Query.LanguageId, sort))
    return false;
  if (Run.RowCondition && !EvaluateCondition(*Run.RowCondition, nullptr, &Query, Query.LanguageId, sort)) return false;
  return true;
}

// ---- the row walk ---------------------------------------------------------------------------

bool TJoinWalk::AdvanceTable(TSourceTable& table) {
  // A table found by key has given its one row for this outer row.
  if (table.FoundByKey) {
    table.AtEnd = true;
    std::fill(table.RecordBuffer.begin(), table.RecordBuffer.end(), 0);
    return false;
  }
  TDataCursor& cursor = *table.Cursor();
  if (table.RecordBuffer.size() < cursor.GetRecordSize()) table.RecordBuffer.assign(cursor.GetRecordSize(), 0);
  for (;;) {
    const TErrorCode code = cursor.GetNextRecord(table.RecordBuffer.data());
    if (code == LDB_EOF) {
      table.AtEnd = true;
      std::fill(table.RecordBuffer.begin(), table.RecordBuffer.end(), 0);
      return false;
    }
    if (code != LDB_NONE) CheckCursorResult(cursor, code);
    table.AtEnd = false;
    if (table.TableCondition && !EvaluateCondition(*table.TableCondition, nullptr, &Query, Query.LanguageId,
                                                   static_cast<std::uint16_t>(Query.SortId)))
      continue;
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
  const auto sort = static_cast<std::uint16_t>(Query.SortId);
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
        TExpTokenPtr value = EvalConstantForColumn(*node->Left, *node->Right, &Query, Query.LanguageId, sort);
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
      TExpTokenPtr value = EvaluateExpression(*node, nullptr, &Query, Query.LanguageId, sort);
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
  const auto sort = static_cast<std::uint16_t>(Query.SortId);
  std::vector<TExpTokenPtr> values;
  values.reserve(edge.Slots.size());
  for (const TQueryRun::TEdge::TSlot& slot : edge.Slots) {
    // The filter's analysis may have turned the comparison round.
    if (slot.Comparison->Left != slot.Column || slot.Comparison->Right != slot.Constant) return false;
    TExpTokenPtr value = EvalConstantForColumn(*slot.Column, *slot.Outer, &Query, Query.LanguageId, sort);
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
  Run.KeyProbes = !Query.NoJoinOptimize;
  for (const auto& source : Query.Sources) {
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
  if (table == nullptr || table->IsRemote() || cursor->GetOptions().RestructureMode || cursor->HasRange() ||
      !StoredAsInteger(*cursor, *column))
    return false;
  // A unique index of the column alone holds at most one row per key, so
  // the one row found is all the filter would have given, in any order.
  const int secondary = SecondaryIndexCount(*cursor);
  for (int slot = InternalPrimaryIndex(*cursor) ? 1 : 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = cursor->GetIndexDescriptor(slot);
    if (d.FieldCount() != 1 || d.FieldNumber(0) != column->FieldNumber || !d.Unique() || d.RebuildMark() ||
        d.DropMark() || d.Temporary())
      continue;
    probe.SavedSlot = cursor->CurrentIndexSlot();
    cursor->SetIndexNumber(slot);
    probe.Column = column;
    probe.Outer = outer;
    probe.OuterColumnTable = OuterColumnTable(*column, *outer);
    PlanKeyCopy(probe, *cursor);
    // A table only joined through its key gives nothing the index does not.
    probe.KeyOnly = !HasComputedFields(*cursor) && Query.Kind == skSelect &&
                    ReadsOnlyField(Query, inner, column->FieldNumber);
    // Where WHERE filters the table, most keys asked are missing to it.
    if (cursor->Filters().HasActiveFilter()) HoldProbedTable(probe, *cursor);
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
  if (table == nullptr || table->IsRemote() || cursor->GetOptions().RestructureMode || cursor->HasRange()) return false;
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
  if (edge.Join->JoinType == jtInner && Query.HasWhere) CollectConjuncts(Query.Where.get(), where);
  for (const TExpToken* comparison : where) {
    std::vector<TSourceTable*> tables;
    CollectTables(comparison, tables);
    if (tables.size() != 1 || tables.front() != &inner) continue;
    if (const std::optional<TPart> part = partOf(comparison)) fixing.push_back(*part);
  }
  const int secondary = SecondaryIndexCount(*cursor);
  for (int slot = InternalPrimaryIndex(*cursor) ? 1 : 0; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = cursor->GetIndexDescriptor(slot);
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
    probe.SavedSlot = cursor->CurrentIndexSlot();
    cursor->SetIndexNumber(slot);
    probe.KeyOnly = !HasComputedFields(*cursor) && cursor->GetFieldCount() == parts.size();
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
  cursor.HoldReadLock();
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
  cursor.ReleaseHeldReadLock();
}

bool TJoinWalk::KeyPartValue(const TExpToken& column, const TExpToken& outerSide, TSourceTable* outer,
                             std::uint8_t* stored, TExpTokenPtr& value) {
  bool isNull = true;
  if (outer != nullptr && outer->RecordBuffer.size() >= outer->Cursor()->GetRecordSize())
    outer->Cursor()->GetField(outerSide.FieldNumber, outer->RecordBuffer.data(), isNull, stored);
  if (!isNull) return true;
  value = EvalConstantForColumn(column, outerSide, &Query, Query.LanguageId, static_cast<std::uint16_t>(Query.SortId));
  // NULL, or a value without a key of the column: the filter knows what it
  // matches.
  return HasIndexKey(column, *value);
}

bool TJoinWalk::ProbeByCompositeKey(TQueryRun::TEdge& edge) {
  TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  TSourceTable& inner = *edge.Join->Inner;
  TDataCursor& cursor = *inner.Cursor();
  const auto sort = static_cast<std::uint16_t>(Query.SortId);
  bool found = false;
  if (inner.RecordBuffer.size() < cursor.GetRecordSize()) inner.RecordBuffer.assign(cursor.GetRecordSize(), 0);
  if (std::none_of(probe.OuterTables.begin(), probe.OuterTables.end(),
                   [](const TSourceTable* table) { return table->AtEnd; })) {
    std::fill(probe.Image.begin(), probe.Image.end(), std::uint8_t(0));
    probe.Fixed.resize(probe.Parts.size());
    for (std::size_t i = 0; i < probe.Parts.size(); ++i) {
      const auto& part = probe.Parts[i];
      if (probe.Fixed[i]) {
        cursor.SetTableField(part.Column->FieldNumber, probe.Image.data(), false, probe.Fixed[i]->Value());
        continue;
      }
      std::uint8_t stored[kValueBytes] = {};
      TExpTokenPtr value;
      if (!KeyPartValue(*part.Column, *part.Outer, part.OuterColumnTable, stored, value)) {
        EndKeyProbe(edge);
        return false;
      }
      cursor.SetTableField(part.Column->FieldNumber, probe.Image.data(), false, value ? value->Value() : stored);
      // A literal gives the same key part to every probe.
      if (value && part.OuterColumnTable == nullptr && part.Outer->TokenClass == tcConstant)
        probe.Fixed[i] = std::move(value);
    }
    KeepProbedTableHeld(probe, cursor);
    found = FindByKey(probe, cursor, inner);
    inner.AtEnd = false;
    if (found && inner.TableCondition && !probe.OwnConditionInKey)
      found = EvaluateCondition(*inner.TableCondition, nullptr, &Query, Query.LanguageId, sort);
  }
  if (!found) {
    inner.AtEnd = true;
    std::fill(inner.RecordBuffer.begin(), inner.RecordBuffer.end(), std::uint8_t(0));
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

// Whether an integer type holds the value.
bool TypeHolds(std::uint8_t type, std::int64_t value) {
  switch (type) {
    case kFieldSmallint: return value >= INT16_MIN && value <= INT16_MAX;
    case kFieldWord: return value >= 0 && value <= UINT16_MAX;
    case kFieldInteger: return value >= INT32_MIN && value <= INT32_MAX;
    default: return true;
  }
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
  const TFieldDescriptor& from = outer.GetFieldDescriptor(column->FieldNumber);
  const TFieldDescriptor& to = inner.GetTableFieldDescriptor(probe.Column->FieldNumber);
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
  if (probe.CopyFrom + (probe.FromHasPresence ? 1 : 0) + valueSize(from) > outer.GetRecordSize() ||
      probe.CopyTo + (probe.ToHasPresence ? 1 : 0) + valueSize(to) > inner.GetRecordSize())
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
  if (record.size() < probe.CopyTable->Cursor()->GetRecordSize()) return false;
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

bool TJoinWalk::ProbeByKey(TQueryRun::TEdge& edge) {
  TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  if (!probe.Parts.empty()) return ProbeByCompositeKey(edge);
  TSourceTable& inner = *edge.Join->Inner;
  TDataCursor& cursor = *inner.Cursor();
  const auto sort = static_cast<std::uint16_t>(Query.SortId);
  bool found = false;
  if (inner.RecordBuffer.size() < cursor.GetRecordSize()) inner.RecordBuffer.assign(cursor.GetRecordSize(), 0);
  // A missing outer row joins nothing, as on the filter road.
  if (std::none_of(probe.OuterTables.begin(), probe.OuterTables.end(),
                   [](const TSourceTable* table) { return table->AtEnd; })) {
    // The image holds nothing but the key field, written whole each time.
    if (!CopyKeyValue(probe)) {
      std::uint8_t stored[kValueBytes] = {};
      TExpTokenPtr value;
      if (!KeyPartValue(*probe.Column, *probe.Outer, probe.OuterColumnTable, stored, value)) {
        EndKeyProbe(edge);
        return false;
      }
      std::fill(probe.Image.begin(), probe.Image.end(), std::uint8_t(0));
      cursor.SetTableField(probe.Column->FieldNumber, probe.Image.data(), false, value ? value->Value() : stored);
    }
    KeepProbedTableHeld(probe, cursor);
    found = FindByKey(probe, cursor, inner);
    inner.AtEnd = false;
    if (found && inner.TableCondition)
      found = EvaluateCondition(*inner.TableCondition, nullptr, &Query, Query.LanguageId, sort);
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
  probe.Image.assign(inner.Cursor()->GetRecordSize(), 0);
  probe.Active = true;
  inner.FoundByKey = true;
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
    const TFieldDescriptor& d = cursor.GetTableFieldDescriptor(column->FieldNumber);
    if (d.NotStored()) return;
    from = std::min<std::size_t>(from, d.Offset());
    to = std::max<std::size_t>(to, std::size_t(d.Offset()) + (d.IsAutoInc() ? 4 : 1 + std::size_t(d.StoredSize())));
  }
  const std::size_t recordSize = cursor.GetRecordSize();
  if (from >= to || to > probe.Image.size()) return;
  // WHERE's filters on the cursor decide which keys it finds: such a
  // cursor's findings are its own.
  if (cursor.Filters().HasActiveFilter()) {
    probe.Memo = std::make_shared<TJoinMemo>(from, to - from, recordSize);
  } else {
    const int slot = cursor.CurrentIndexSlot();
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
      std::memcpy(inner.RecordBuffer.data(), memo->Row(entry), cursor.GetRecordSize());
      return true;
    }
  }
  // Keys asked in ascending order (an outer table walked by its key) mostly
  // fall in the leaf the last one did, which is looked at first; random
  // keys seldom do, and after a few misses go from the root for a while.
  constexpr std::uint32_t kNearMisses = 4, kFromRoot = 256;
  const bool near = probe.FromRoot == 0;
  if (!near) --probe.FromRoot;
  std::int32_t leaf = near ? probe.Leaf : -1;
  bool found = false;
  if (probe.KeyOnly) {
    // The image holds the key fields as the record would: all that is read.
    found = cursor.HasUniqueKeyNear(probe.Image.data(), leaf);
    if (found) std::copy(probe.Image.begin(), probe.Image.end(), inner.RecordBuffer.begin());
  } else {
    found = cursor.ProbeUniqueKeyNear(probe.Image.data(), inner.RecordBuffer.data(), leaf);
  }
  if (near) {
    if (leaf != 0 && leaf == probe.Leaf) {
      probe.NearMisses = 0;
    } else if (++probe.NearMisses >= kNearMisses) {
      probe.NearMisses = 0;
      probe.FromRoot = kFromRoot;
    }
  }
  probe.Leaf = std::max(leaf, 0);
  if (memo != nullptr) memo->Remember(probe.Image.data(), found, inner.RecordBuffer.data());
  return found;
}

void TJoinWalk::EndKeyProbe(TQueryRun::TEdge& edge) {
  TQueryRun::TEdge::TKeyProbe& probe = edge.Probe;
  if (!probe.Active) return;
  probe.Active = false;
  probe.Memo.reset();
  TSourceTable& inner = *edge.Join->Inner;
  ReleaseProbedTable(probe, *inner.Cursor());
  inner.FoundByKey = false;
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
            cursor.Filters().AddFilter({.Tree = bound.get(), .OwnsTree = true, .Late = true});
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

// ---- result rows ---------------------------------------------------------------------------------

namespace {

// Copies a BLOB value of a source record into a record of another cursor.
void CopyBlob(TDataCursor& from, int fromField, std::uint8_t* fromRecord, bool fromTableNumbering, TDataCursor& to,
              int toField, std::uint8_t* toRecord) {
  std::int64_t size = 0;
  CheckCursorResult(from, from.Blobs().OpenBlob(fromField, fromRecord, size, false, fromTableNumbering, 1));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  std::int64_t count = 0;
  if (size > 0)
    CheckCursorResult(from,
                      from.Blobs().GetBlob(fromField, fromRecord, fromTableNumbering, count, 0, bytes.data(), size));
  from.Blobs().FreeBlob(fromField, fromRecord, false, fromTableNumbering);
  std::int64_t ignored = 0;
  CheckCursorResult(to, to.Blobs().OpenBlob(toField, toRecord, ignored, false, false, 2));
  if (count > 0) CheckCursorResult(to, to.Blobs().PutBlob(toField, toRecord, false, 0, bytes.data(), count));
}

}  // namespace

// The row's contribution of a column: aggregates turn their value into the
// type they accumulate in; COUNT counts a value that is not NULL.
TResultBuilder::TContribution TResultBuilder::ContributionOf(const TExpToken& value) {
  return {.Bytes = value.Value(), .Capacity = value.ValueCapacity, .IsNull = value.IsNull, .DataType = value.DataType,
          .Size = value.Size, .Scale = value.Scale};
}

void TResultBuilder::WriteContribution(const TResultField& column, std::uint8_t* record, const TContribution& value) {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  const int field = column.ResultFieldNumber;
  const TFieldDescriptor& d = result.GetFieldDescriptor(field);
  std::uint8_t bytes[kValueBytes] = {};
  if (column.CountStar || (column.Aggregate == agCount && value.Bytes != nullptr && !value.IsNull)) {
    WriteStoredInteger(d.Type(), 1, bytes);
    result.SetField(field, record, false, false, bytes);
    return;
  }
  if (value.Bytes == nullptr || value.IsNull) {
    result.SetField(field, record, false, false, nullptr);
    return;
  }
  const std::size_t have = static_cast<std::size_t>(std::clamp<std::int32_t>(value.Size, 0, static_cast<std::int32_t>(kPlainValueBytes)));
  if (value.DataType == d.Type() || !IsNumberType(d.Type()) || !IsNumberType(value.DataType)) {
    std::memcpy(bytes, value.Bytes, std::min<std::size_t>(have, static_cast<std::size_t>(value.Capacity)));
    if (value.DataType != d.Type() && !ConvertFieldValue(value.DataType, static_cast<std::uint8_t>(have), value.Scale,
                                                        d.Type(), d.StoredSize(), d.StoredDecimals(), bytes))
      RaiseSqlError("Type mismatch between column " + column.Name + " and its value");
  } else if (IsIntegerType(d.Type()) && IsIntegerType(value.DataType)) {
    WriteStoredInteger(d.Type(), ReadStoredInteger(value.DataType, value.Bytes), bytes);
  } else {
    WriteDouble(d.Type(), ReadDouble(value.DataType, value.Bytes), d.StoredDecimals(), bytes);
  }
  result.SetField(field, record, false, false, bytes);
}

// The copy gives what reading the value and setting it would: a NULL stays
// NULL with its bytes cleared, a text loses its trailing blanks (and is NULL
// when nothing is left), any other value goes over as stored.
void TResultBuilder::PlanColumnCopies() {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  Run.ColumnCopies.assign(Query.Columns.size(), {});
  if (HasComputedFields(result)) return;
  for (std::size_t i = 0; i < Query.Columns.size(); ++i) {
    const TResultField& column = *Query.Columns[i];
    if (column.Computed || column.CountStar || column.Table == nullptr) continue;
    TDataCursor* cursor = column.Table->Cursor();
    if (cursor == nullptr || cursor->GetOptions().RestructureMode) continue;
    const TFieldDescriptor& from = cursor->GetTableFieldDescriptor(column.FieldNumber);
    const TFieldDescriptor& to = result.GetFieldDescriptor(column.ResultFieldNumber);
    const std::uint8_t type = from.Type();
    if (type == kFieldBlob || to.IsAutoInc() || to.NotStored()) continue;
    const std::size_t fromSize = from.IsAutoInc() ? 4 : from.StoredSize();
    const std::size_t fromEnd = from.Offset() + (from.IsAutoInc() ? 0 : 1) + fromSize;
    const std::size_t size = to.StoredSize();
    if (fromEnd > cursor->GetRecordSize() || to.Offset() + 1 + size > result.GetRecordSize()) continue;
    if (column.Aggregate == agCount) {
      // A value that is there counts one, in the count's own type.
      if (!IsNumberType(to.Type()) || size == 0 || size > sizeof(TQueryRun::TColumnCopy::One)) continue;
      TQueryRun::TColumnCopy copy{.From = from.Offset(),
                                  .To = to.Offset(),
                                  .Size = static_cast<std::uint8_t>(size),
                                  .AutoInc = from.IsAutoInc(),
                                  .Count = true};
      std::uint8_t one[kValueBytes] = {};
      WriteStoredInteger(to.Type(), 1, one);
      std::memcpy(copy.One, one, size);
      Run.ColumnCopies[i] = copy;
      continue;
    }
    // Any other aggregate takes its argument over unchanged when the types
    // agree, as a plain column does.
    if (type != to.Type() || type == kFieldBoolean) continue;
    if (size == 0 || size > kPlainValueBytes || fromSize != size) continue;
    if (type == kFieldString && to.CharCase() != 0) continue;
    Run.ColumnCopies[i] = {.From = from.Offset(),
                           .To = to.Offset(),
                           .Size = static_cast<std::uint8_t>(size),
                           .Text = type == kFieldString,
                           .AutoInc = from.IsAutoInc()};
  }
}

namespace {

// A planned copy of a column from its source record; false where the plan
// has none for it or the source row is not there as planned.
inline bool CopyPlannedColumn(const TQueryRun::TColumnCopy& copy, const TSourceTable* source, std::uint8_t* record) {
  return copy.Size != 0 && !source->AtEnd &&
         CopyStoredColumn(copy, source->RecordBuffer.data(), source->RecordBuffer.size(), record);
}

}  // namespace

void TResultBuilder::FillResultRow(std::uint8_t* record) {
  if (Run.ColumnCopies.size() != Query.Columns.size()) PlanColumnCopies();
  for (std::size_t i = 0; i < Query.Columns.size(); ++i) {
    const TResultField& column = *Query.Columns[i];
    if (!column.Computed && !CopyPlannedColumn(Run.ColumnCopies[i], column.Table, record)) FillResultColumn(i, record);
  }
}

void TResultBuilder::FillResultColumn(std::size_t index, std::uint8_t* record) {
  const TResultField& column = *Query.Columns[index];
  if (Run.ColumnCopies.size() != Query.Columns.size()) PlanColumnCopies();
  if (CopyPlannedColumn(Run.ColumnCopies[index], column.Table, record)) return;
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  if (column.CountStar) {
    WriteContribution(column, record, {});
    return;
  }
  TSourceTable* table = column.Table;
  if (table == nullptr || table->AtEnd || table->Cursor() == nullptr) {
    result.SetField(column.ResultFieldNumber, record, false, false, nullptr);
    return;
  }
  TDataCursor& cursor = *table->Cursor();
  const TFieldDescriptor& field = cursor.GetTableFieldDescriptor(column.FieldNumber);
  if (field.Type() == kFieldBlob && column.Aggregate == agNone) {
    bool isNull = true;
    std::uint8_t probe[kValueBytes] = {};
    cursor.GetTableField(column.FieldNumber, table->RecordBuffer.data(), isNull, probe);
    if (isNull) result.SetField(column.ResultFieldNumber, record, false, false, nullptr);
    else CopyBlob(cursor, column.FieldNumber, table->RecordBuffer.data(), true, result, column.ResultFieldNumber, record);
    return;
  }
  const TFieldDescriptor& target = result.GetFieldDescriptor(column.ResultFieldNumber);
  // The source field's bytes, read whole; the result column reads no more
  // than its own stored size of them, so only a wider column's rest is cleared.
  std::uint8_t bytes[kValueBytes];
  bool isNull = true;
  cursor.GetTableField(column.FieldNumber, table->RecordBuffer.data(), isNull, bytes);
  const std::size_t filled = field.IsAutoInc() || field.IsBlob() ? 4 : field.StoredSize();
  if (column.Aggregate == agNone && target.Type() == field.Type()) {
    // A plain column goes over as it is stored: no value token, no
    // conversion.
    if (target.StoredSize() > filled) std::memset(bytes + filled, 0, target.StoredSize() - filled);
    result.SetField(column.ResultFieldNumber, record, false, false, isNull ? nullptr : bytes);
    return;
  }
  // An aggregate's argument: the field's bytes as a value token would
  // carry them, without making one for every row.
  std::memset(bytes + filled, 0, kValueBytes - filled);
  WriteContribution(column, record,
                    {.Bytes = bytes, .Capacity = std::int32_t(kValueBytes), .IsNull = isNull, .DataType = field.Type(),
                     .Size = field.StoredSize(), .Scale = field.StoredDecimals()});
}

void TResultBuilder::EvaluateComputedColumns(std::uint8_t* record) {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  for (const auto& column : Query.Columns) {
    if (!column->Computed) continue;
    const TExpToken* expression = column->Expression.get();
    if (column->Aggregate != agNone && expression->GetArgument(0) != nullptr) expression = expression->GetArgument(0);
    TExpTokenPtr value =
        EvaluateExpression(*expression, nullptr, &Query, Query.LanguageId, static_cast<std::uint16_t>(Query.SortId));
    if (column->ResultType == kFieldBlob && !value->IsNull) {
      std::int64_t ignored = 0;
      CheckCursorResult(result, result.Blobs().OpenBlob(column->ResultFieldNumber, record, ignored, false, false, 2));
      std::int64_t length = std::max<std::int32_t>(value->Size, 0);
      if ((value->DataType == kFieldString || value->SubType == kSubtypeMemo) && length > 0 &&
          value->Value()[length - 1] == 0)
        --length;
      if (length > 0)
        CheckCursorResult(result,
                          result.Blobs().PutBlob(column->ResultFieldNumber, record, false, 0, value->Value(), length));
      continue;
    }
    WriteContribution(*column, record, ContributionOf(*value));
  }
}

// ---- grouping callbacks -----------------------------------------------------------------------

namespace {

// A running SUM (or COUNT) of integers in its result type: a total the type
// cannot hold is refused, never wrapped.
std::int64_t AddToTotal(const TResultField& column, std::uint8_t type, std::int64_t a, std::int64_t b) {
  std::int64_t total;
  if (__builtin_add_overflow(a, b, &total) || !TypeHolds(type, total))
    RaiseNumericOverflow(column.Aggregate == agCount    ? "COUNT"
                         : column.Aggregate == agRunSum ? "RUNSUM"
                         : column.Aggregate == agAvg    ? "AVG"
                                                        : "SUM",
                         type);
  return total;
}

}  // namespace

// A COUNT or an integer SUM folded on the records' stored bytes, as the
// fold below would through the fields; false where it does not serve.
bool TResultBuilder::FoldStoredInteger(const TResultField& column, const TFieldDescriptor& descriptor, bool first,
                                       const std::uint8_t* incoming, std::uint8_t* kept) {
  const std::uint8_t type = descriptor.Type();
  const std::size_t at = descriptor.Offset(), size = descriptor.StoredSize();
  if ((column.Aggregate != agSum && column.Aggregate != agCount) || !IsPlainIntegerType(type) ||
      descriptor.IsAutoInc() || descriptor.NotStored() || size == 0 || size > 8 ||
      at + 1 + size > Query.Outcome.ResultCursorObject->GetRecordSize())
    return false;
  const bool outPresent = kept[at] != 0;
  std::int64_t total = 0;
  if (first) {
    // The group's first row stands as written; a count of nothing is 0.
    if (column.Aggregate != agCount || outPresent) return true;
  } else {
    if (incoming[at] == 0) return true;
    total = ReadStoredInteger(type, incoming + at + 1);
    if (outPresent) total = AddToTotal(column, type, total, ReadStoredInteger(type, kept + at + 1));
  }
  std::uint8_t bytes[8] = {};
  WriteStoredInteger(type, total, bytes);
  std::memcpy(kept + at + 1, bytes, size);
  kept[at] = 1;
  return true;
}

bool TResultBuilder::FoldGroupRow(bool first, const std::uint8_t* incoming, std::uint8_t* kept) {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  // A computed column follows the stored values it reads as each is set.
  const bool storedOnly = !HasComputedFields(result);
  for (const auto& column : Query.Columns) {
    if (column->Aggregate == agNone) continue;
    const int field = column->ResultFieldNumber;
    const TFieldDescriptor& descriptor = result.GetFieldDescriptor(field);
    const std::uint8_t type = descriptor.Type();
    const std::uint8_t scale = descriptor.StoredDecimals();
    // A value fills its stored size; past it only a few bytes are read (a
    // compare of 8 bytes, a text's terminator), so only those are cleared:
    // clearing both whole buffers took a good part of each fold.
    const std::size_t size = descriptor.StoredSize();
    if (storedOnly && FoldStoredInteger(*column, descriptor, first, incoming, kept)) continue;
    const std::size_t tail = std::min<std::size_t>(8, kValueBytes - size);
    std::uint8_t in[kValueBytes], out[kValueBytes];
    bool inNull = true, outNull = true;
    result.GetField(field, incoming, inNull, in);
    result.GetField(field, kept, outNull, out);
    std::memset(in + size, 0, tail);
    std::memset(out + size, 0, tail);
    const bool combine = !first || (column->Aggregate == agRunSum && !Run.FirstFold);
    bool considered = false;
    if (combine) {
      considered = !inNull;
      if (!inNull) {
        switch (column->Aggregate) {
          case agSum:
          case agRunSum:
          case agAvg:
            if (outNull) std::memcpy(out, in, kValueBytes);
            else if (IsIntegerType(type))
              WriteStoredInteger(type, AddToTotal(*column, type, ReadStoredInteger(type, out), ReadStoredInteger(type, in)), out);
            else WriteDouble(type, ReadDouble(type, out) + ReadDouble(type, in), scale, out);
            break;
          case agMin:
          case agMax: {
            const int c = outNull ? 0 : CompareValues(type, in, out);
            if (outNull || (column->Aggregate == agMin ? c < 0 : c > 0)) std::memcpy(out, in, kValueBytes);
            break;
          }
          case agCount:
            WriteStoredInteger(type, (outNull ? 0 : ReadStoredInteger(type, out)) + ReadStoredInteger(type, in), out);
            break;
          default: break;
        }
        result.SetField(field, kept, false, false, out);
      }
    } else {
      considered = !outNull;
      if (column->Aggregate == agCount && outNull) {
        WriteStoredInteger(type, 0, out);
        result.SetField(field, kept, false, false, out);
      }
    }
    if (column->Aggregate == agAvg && column->CountFieldNumber > 0) {
      std::uint8_t count[kValueBytes] = {};
      bool countNull = true;
      result.GetField(column->CountFieldNumber, kept, countNull, count);
      std::int64_t k = countNull || first ? 0 : ReadStoredInteger(kFieldInteger, count);
      if (considered) ++k;
      WriteStoredInteger(kFieldInteger, k, count);
      result.SetField(column->CountFieldNumber, kept, false, false, count);
    }
  }
  Run.FirstFold = false;
  return true;
}

namespace {

// Every value of integer type `from` is one of integer type `to`.
bool HoldsEveryValueOf(std::uint8_t to, std::uint8_t from) {
  return to == from || to == kFieldLargeint ||
         (to == kFieldInteger && (from == kFieldSmallint || from == kFieldWord));
}

}  // namespace

bool TResultBuilder::BeginAddingUp() {
  Run.AddedUp.clear();
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  if (HasComputedFields(result)) return false;
  std::vector<TQueryRun::TAddedUp> plan;
  for (const auto& column : Query.Columns) {
    TQueryRun::TAddedUp item;
    const TFieldDescriptor& to = result.GetFieldDescriptor(column->ResultFieldNumber);
    if (!IsPlainIntegerType(to.Type()) || to.NotStored() || to.IsAutoInc()) return false;
    item.Type = to.Type();
    if (column->CountStar) {
      item.CountOnly = true;
      plan.push_back(item);
      continue;
    }
    if ((column->Aggregate != agCount && column->Aggregate != agSum) || column->Computed || column->Table == nullptr)
      return false;
    const TSourceTable* table = column->Table;
    const TDataCursor* cursor = table->CursorObject.get();
    if (cursor == nullptr || cursor->GetOptions().RestructureMode) return false;
    const TFieldDescriptor& from = cursor->GetTableFieldDescriptor(column->FieldNumber);
    if (from.IsBlob() || from.NotStored()) return false;
    item.CountOnly = column->Aggregate == agCount;
    if (!item.CountOnly) {
      // A sum reads the value in its own type and totals it in the result's.
      if (!IsPlainIntegerType(from.Type()) || !HoldsEveryValueOf(to.Type(), from.Type())) return false;
      item.Type = from.Type();
    }
    const std::size_t size = from.IsAutoInc() ? 4 : from.StoredSize();
    item.HasPresence = !from.IsAutoInc();
    item.From = from.Offset();
    item.Table = table;
    if (from.Offset() + (item.HasPresence ? 1u : 0u) + size > cursor->GetRecordSize() ||
        table->RecordBuffer.size() < cursor->GetRecordSize())
      return false;
    plan.push_back(item);
  }
  Run.AddedUp = std::move(plan);
  return true;
}

void TResultBuilder::AddUpRow() {
  for (TQueryRun::TAddedUp& item : Run.AddedUp) {
    if (item.Table == nullptr) {
      ++item.Total;
      continue;
    }
    if (item.Table->AtEnd) continue;
    const std::uint8_t* stored = item.Table->RecordBuffer.data() + item.From;
    if (item.HasPresence && *stored++ == 0) continue;
    item.Present = true;
    if (item.CountOnly) ++item.Total;
    else if (__builtin_add_overflow(item.Total, ReadStoredInteger(item.Type, stored), &item.Total))
      RaiseNumericOverflow("SUM", kFieldLargeint);
  }
}

void TResultBuilder::WriteAddedUp(std::uint8_t* total) {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  for (std::size_t i = 0; i < Query.Columns.size() && i < Run.AddedUp.size(); ++i) {
    const TQueryRun::TAddedUp& item = Run.AddedUp[i];
    const int field = Query.Columns[i]->ResultFieldNumber;
    // A sum of no values has none; a count of none is 0.
    if (!item.CountOnly && !item.Present) {
      result.SetField(field, total, false, false, nullptr);
      continue;
    }
    std::uint8_t bytes[kValueBytes] = {};
    const std::uint8_t type = result.GetFieldDescriptor(field).Type();
    if (!TypeHolds(type, item.Total)) RaiseNumericOverflow("SUM", type);
    WriteStoredInteger(type, item.Total, bytes);
    result.SetField(field, total, false, false, bytes);
  }
}

void TResultBuilder::FinishAverages(std::uint8_t* kept) {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  for (const auto& column : Query.Columns) {
    if (column->Aggregate != agAvg || column->CountFieldNumber <= 0) continue;
    const int field = column->ResultFieldNumber;
    const TFieldDescriptor& d = result.GetFieldDescriptor(field);
    std::uint8_t sum[kValueBytes] = {}, count[kValueBytes] = {};
    bool sumNull = true, countNull = true;
    result.GetField(field, kept, sumNull, sum);
    result.GetField(column->CountFieldNumber, kept, countNull, count);
    const std::int64_t k = countNull ? 0 : ReadStoredInteger(kFieldInteger, count);
    const double total = sumNull ? 0 : ReadDouble(d.Type(), sum);
    const double average = k == 0 ? 0 : total / static_cast<double>(k);
    std::uint8_t out[kValueBytes] = {};
    WriteDouble(d.Type(), average, d.StoredDecimals(), out);
    result.SetField(field, kept, false, false, out);
  }
}

bool TResultBuilder::HavingHolds(const std::uint8_t* kept) {
  if (!Query.HasHaving || !Query.Having) return true;
  TResultRowSource source(*Query.Outcome.ResultCursorObject);
  TExpTokenPtr value =
      EvaluateExpression(*Query.Having, kept, &source, Query.LanguageId, static_cast<std::uint16_t>(Query.SortId));
  return !value->IsNull && value->GetWord() != 0;
}

void TDataQuery::FetchResultColumn(const std::uint8_t* record, TExpToken& token) {
  TResultRowSource source(*Outcome.ResultCursorObject);
  static_cast<IColumnValueSource&>(source).FetchColumnValue(record, token);
}

// ---- sorting the result ---------------------------------------------------------------------------

void TResultBuilder::SortResult(const std::vector<std::pair<std::int16_t, bool>>& keys, bool caseInsensitive,
                                bool distinct, bool grouping, std::int64_t limit) {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  // No row: nothing to order, fold or cut.
  if (TDataTable* table = result.GetTable(); table != nullptr && table->IndexFile().GetRecordCount() == 0) return;
  TSortRequest request;
  for (const auto& [field, descending] : keys) {
    TFieldDescriptor d = result.GetFieldDescriptor(field);
    d.SetSortDescending(descending);
    request.KeyFields.push_back(d);
  }
  request.RowLimit = limit;
  request.Distinct = distinct;
  request.Grouping = grouping;
  request.CaseInsensitive = caseInsensitive;
  if (grouping) {
    request.Fold = [this](bool start, const std::uint8_t* source, std::uint8_t* target) {
      FoldGroupRow(start, source, target);
    };
    if (Query.HasAverage || Query.HiddenColumnCount > 0)
      request.Finish = [this](std::uint8_t* row) { FinishAverages(row); };
    if (Query.HasHaving && Query.Having) {
      // A lone comparison of an aggregate with a constant reads the folded
      // row without the evaluator.
      if (TFilterCallback test = StoredIntegerTest(result, *Query.Having))
        request.Filter = [test = std::move(test), &result](std::uint8_t* row) { return test(nullptr, result, row, 0); };
      else
        request.Filter = [this](std::uint8_t* row) { return HavingHolds(row); };
    }
  }
  result.Maintenance().SortRecords(request);
}

// An ORDER BY with a row limit and no index to walk keeps only the first
// rows in memory, so the result stores what it shows; the sort that follows
// then only orders those. Not for results whose rows carry blobs, or whose
// table the sort leaves alone, or when the rows kept would take much memory.
std::unique_ptr<TTopRecords> TResultBuilder::TopRowsKeeper() {
  constexpr std::int64_t kTopRowBytes = 8 << 20;
  const std::int64_t limit = Query.OutputLimit();
  if (!Query.HasOrderBy || Query.OrderBySatisfied || Run.OrderedByWalk || Query.Grouped || Query.Distinct ||
      Query.HasUnion || Query.UnionBranch || Query.HasBlobColumns || Query.HasComputedBlob || limit < 0)
    return nullptr;
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  TDataTable* table = result.GetTable();
  if (result.IsRemote() || table == nullptr || table->IndexFile().GetSecondaryIndexCount() != 0 ||
      !table->IndexFile().GetInternalPrimaryIndex() || limit * std::int64_t(result.GetRecordSize()) > kTopRowBytes)
    return nullptr;
  TSortRequest request;
  for (const auto& item : Query.OrderBy) {
    TFieldDescriptor d = result.GetFieldDescriptor(item->ColumnNumber);
    d.SetSortDescending(item->Descending);
    request.KeyFields.push_back(d);
  }
  request.RowLimit = limit;
  request.CaseInsensitive = Query.OrderByNoCase;
  return std::make_unique<TTopRecords>(table->DataFile(), request);
}

void TResultBuilder::ApplyOrderBy(std::int64_t limit) {
  if (!Query.HasOrderBy || Query.OrderBySatisfied || Run.OrderedByWalk) return;
  std::vector<std::pair<std::int16_t, bool>> keys;
  for (const auto& item : Query.OrderBy) keys.emplace_back(item->ColumnNumber, item->Descending);
  SortResult(keys, Query.OrderByNoCase, false, false, limit);
}

// ---- the SELECT run ----------------------------------------------------------------------------

void TSelectRun::Execute() {
  OpenSources();
  if (Query.LiveResult) {
    RunLive();
    return;
  }
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  struct THeldLocks {
    TDataQuery& query;
    bool held = false;
    ~THeldLocks() {
      if (!held) return;
      for (const auto& source : query.Sources) {
        try {
          source->Cursor()->ReleaseHeldReadLock();
        } catch (...) {
        }
      }
    }
  } locks{Query};
  if (Query.WithLocks) {
    // In the order writers take their locks in, and given back while one
    // stays busy (LockEachInOrder): a writer that holds one of these tables
    // never waits for this statement while it waits for the writer.
    std::vector<TDataCursor*> held;
    for (const auto& source : Query.Sources) held.push_back(source->Cursor());
    const auto orderKey = [](TDataCursor* c) {
      return c->GetTable() ? TransactionOrderKey(c->GetTable()->Name()) : std::string();
    };
    std::stable_sort(held.begin(), held.end(),
                     [&](TDataCursor* a, TDataCursor* b) { return orderKey(a) < orderKey(b); });
    const std::size_t busy = LockEachInOrder(
        held.size(), [&](std::size_t i) { return held[i]->TryHoldReadLock(); },
        [&](std::size_t i) { held[i]->ReleaseHeldReadLock(); });
    if (busy < held.size())
      RaiseEngineError(LDB_LOCKTIMEOUT, {}, {}, held[busy]->GetDatabase().GetLocation(),
                       held[busy]->GetTable()->Name());
    locks.held = true;
  }
  result.Filters().DropFilter(kAllFilters);
  if (!Query.Outcome.ResultTableUntouched || result.RecordCount() != 0) result.Maintenance().EmptyTable();
  Query.Outcome.ResultTableUntouched = false;
  // TOP 0: no table is read (a union's limit applies to the whole). A row
  // count of 0 still walks, for the rows counted before the limit.
  const bool noneWanted = Query.Top == 0 && !Query.HasUnion && !Query.UnionBranch;
  if (noneWanted) loopLimit_ = 0;
  else if (Query.DescribedSources) Run.NoRows = true;  // a WHERE conjunct fails for every row
  else PlanJoins();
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
  if (!Query.DescribedSources) Walk.BeginProbedRun();
  if (Query.Grouped && Query.AggregateOnly) {
    RunAggregate();
  } else if (noneWanted || Run.NoRows) {
    // An empty result, grouped and ordered as any other.
    GroupRows();
    OrderAndLimit();
  } else if (!RunByInnerKey()) {
    WalkRows();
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

void TSelectRun::Progress(int percent) {
  Query.ReportProgress(percent, abort_);
  reported_ = percent;
}

void TSelectRun::OpenSources() {
  // The conditions bind and filter by the table's own fields.
  EndLiveView();
  Walk.ResetFilters();
  Query.CheckConditionTypes();
  if (!Query.LiveResult) TJoinPlanner(Query).SplitJoinConditions();
  // Every walk positions its tables itself; a table read by no walk is
  // left as it was described.
  if (!Query.DescribedSources)
    for (const auto& source : Query.Sources) source->Cursor()->Refresh(true);
  for (const auto& table : Query.AutoIncTables) {
    if (table->Cursor() == nullptr) RaiseSqlError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    table->Cursor()->Refresh();
  }
}

void TSelectRun::RunLive() {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  Walk.PushWhere();
  ShowLiveView();
  // The walk from the start left the cursor before its first record; only
  // filters, or a cut found by walking, moved it since.
  if (!Query.LiveView || Query.HasWhere || result.GetIndexDescriptor(result.CurrentIndexSlot()).NoSubtreeCounts())
    result.SetToBegin();
}

void TSelectRun::PlanJoins() {
  TJoinPlanner(Query).TightenLeftJoins();
  if (Query.HasOrderBy && Query.OrderByIndexMatched && Query.Sources.size() == 1 && !Query.HasJoins && !Query.Grouped &&
      !Query.Distinct && !Query.HasUnion && !Query.UnionBranch) {
    Query.FirstSource()->Cursor()->SetIndexNumber(Query.OrderByIndex, true);
    Run.OrderedByWalk = true;
  }
  Walk.PushWhere();
  if (!Run.NoRows) TJoinPlanner(Query).ReorderJoins();
}

void TSelectRun::WalkRows() {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  Run.ResultRecord.assign(result.GetRecordSize(), 0);
  TSourceTable& driving = *Query.FirstSource();
  const std::int32_t total = std::max<std::int32_t>(driving.Cursor()->RecordCount(), 1);
  const int step = Query.ProgressStep();
  std::int32_t counter = 1;
  std::int32_t lastPhysical = -1;
  const bool sorted = (Query.HasOrderBy && !Run.OrderedByWalk) || Query.Grouped || Query.Distinct || Query.HasUnion ||
                      Query.UnionBranch;
  loopLimit_ = sorted ? -1 : Query.OutputLimit();
  top_ = Builder.TopRowsKeeper();
  TTopRecords* const top = top_.get();
  // Whether a row can enter the kept rows shows in its ORDER BY columns:
  // the rest of the row is filled only for rows that do. Not with computed
  // columns, whose evaluation is owed for every row.
  const bool computed = Query.HasComputedColumns || std::any_of(Query.Columns.begin(), Query.Columns.end(),
                                                                [](const auto& c) { return c->Computed; });
  std::vector<std::size_t> topKeyColumns;
  if (top && !computed)
    for (const auto& item : Query.OrderBy) topKeyColumns.push_back(std::size_t(item->ColumnNumber - 1));
  // Rows go to the result a block at a time. A result to be sorted that
  // fits the record cache is appended row by row, so that the sort finds it
  // all in memory.
  constexpr std::size_t kPendingBytes = 256 * 1024;
  const std::size_t recordSize = Run.ResultRecord.size();
  const bool bulk = !top && !Query.HasBlobColumns && !Query.HasComputedBlob && result.Maintenance().CanAppendInBulk();
  std::vector<std::uint8_t> pending;
  bool spilled = false;
  const auto appendPending = [&](bool last) {
    if (pending.empty()) return;
    const std::size_t count = pending.size() / recordSize;
    if (sorted && last && !spilled && result.GetTable() != nullptr &&
        count <= result.GetTable()->DataFile().RecordCacheCapacity()) {
      for (std::size_t i = 0; i < count; ++i) result.AppendRecord(pending.data() + i * recordSize, false);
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
  const TWalkTests walkTests(Run, Query.Sources.size());
  // The records a limited order would not keep are passed over where they lie.
  const std::unique_ptr<TTopRowWalk> topWalk =
      topKeyColumns.empty() ? nullptr : Builder.TopRowWalk(*top, topKeyColumns);
  const bool rowConditions =
      !Run.RowTests.empty() || (Query.HasJoinRowCondition && Query.JoinRowCondition) || Run.RowCondition;
  // A sub-select that only x IN (SELECT ...) reads gathers its values into
  // the set the outer rows look up, writing no row of its own.
  const bool gather = Query.GathersValuesOnly();
  if (gather) Run.Values.BeginGathering(result, Query.Columns.front()->ResultFieldNumber);
  // Nobody to tell: the walk leaves the progress alone.
  const bool reportsProgress = bool(Query.Statement->ProgressCallback);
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
        const std::int32_t physical = reportsProgress ? driving.Cursor()->PhysicalRecordNumber() : lastPhysical;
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
        result.InitRecordDefaults(record);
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
        result.AppendRecord(record, false);
        if (Query.HasBlobColumns) result.Blobs().FreeAllBlobs(true);
        ++rows;
        if (Query.HasBlobColumns)
          for (const auto& source : Query.Sources) source->Cursor()->Blobs().FreeAllBlobs(true);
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
      result.AppendRecord(record, false);
    }
  }
}

void TSelectRun::GroupRows() {
  const std::int64_t limit = (Query.UnionBranch || Query.HasUnion) ? -1 : Query.OutputLimit();
  const bool limited = !Query.HasOrderBy || Query.OrderBySatisfied;
  std::vector<std::pair<std::int16_t, bool>> keys;
  if (Query.Distinct) {
    for (const auto& column : Query.Columns) keys.emplace_back(column->ResultFieldNumber, false);
    Builder.SortResult(keys, false, true, false, limited ? limit : -1);
  } else if (Query.Grouped && !Query.AggregateOnly) {
    Run.FirstFold = true;
    for (const auto& item : Query.GroupBy) keys.emplace_back(item->ColumnNumber, false);
    // Groups folded by the walk are only put in their order.
    Builder.SortResult(keys, false, false, !groupsFolded_, limited ? limit : -1);
  }
}

void TSelectRun::OrderAndLimit() {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  const bool unions = Query.HasUnion || Query.UnionBranch;
  const std::int64_t limit = unions ? -1 : Query.OutputLimit();
  const bool cutBefore = (loopLimit_ >= 0 && rows_ >= loopLimit_) ||
                         ((Query.Distinct || Query.Grouped) && (!Query.HasOrderBy || Query.OrderBySatisfied) &&
                          limit >= 0 && result.RecordCount() >= limit);
  if (abort_) Query.Outcome.RowsBeforeLimit = -1;
  else if (top_) Query.Outcome.RowsBeforeLimit = keptRowsCounted_;
  else if (!cutBefore && !unions) Query.Outcome.RowsBeforeLimit = result.RecordCount();
  if (!unions) Builder.ApplyOrderBy(limit);
}

void TSelectRun::RunAggregate() {
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  std::vector<std::uint8_t> work(result.GetRecordSize(), 0), total(result.GetRecordSize(), 0);
  std::memset(work.data(), 0, result.GetRecordSize());
  std::memset(total.data(), 0, result.GetRecordSize());
  bool folded = false;
  if (Run.NoRows || Query.OutputLimit() == 0) {
    // Nothing qualifies, or nothing is wanted: no table is read.
  } else if (Query.CountStarShortcut && !Run.RowCondition && Run.RowTests.empty() && !Query.HasJoinRowCondition) {
    folded = true;
    const TResultField& column = *Query.Columns.front();
    std::uint8_t bytes[kValueBytes] = {};
    WriteStoredInteger(result.GetFieldDescriptor(column.ResultFieldNumber).Type(),
                 Query.FirstSource()->Cursor()->RecordCount(), bytes);
    result.SetField(column.ResultFieldNumber, total.data(), false, false, bytes);
  } else if (Builder.BeginAddingUp()) {
    const TWalkTests walkTests(Run, Query.Sources.size());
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
    const TWalkTests walkTests(Run, Query.Sources.size());
    if (Walk.FirstJoinedRow()) {
      do {
        if (abort_) break;
        if (!Walk.RowConditionsHold()) continue;
        std::memset(work.data(), 0, result.GetRecordSize());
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
    for (const auto& column : Query.Columns) {
      if (column->Aggregate != agCount) continue;
      std::uint8_t bytes[kValueBytes] = {};
      WriteStoredInteger(result.GetFieldDescriptor(column->ResultFieldNumber).Type(), 0, bytes);
      result.SetField(column->ResultFieldNumber, total.data(), false, false, bytes);
    }
  }
  if (Query.OutputLimit() != 0) result.AppendRecord(total.data(), false);
}

void TSelectRun::EndLiveView() {
  if (!Query.LiveView) return;
  TDataCursor& cursor = *Query.FirstSource()->Cursor();
  cursor.ShowFields({});
  cursor.LimitToFirstRows(-1);
}

void TSelectRun::ShowLiveView() {
  if (!Query.LiveView) return;
  TDataCursor& cursor = *Query.FirstSource()->Cursor();
  const std::int64_t limit = Query.OutputLimit();
  if (limit >= 0) {
    // The order's bounds or its filter's bitmap count every row it holds.
    Query.Outcome.RowsBeforeLimit = cursor.RecordCount();
    cursor.LimitToFirstRows(static_cast<std::int32_t>(std::min<std::int64_t>(limit, INT32_MAX)));
  }
  if (!Query.ViewFields.empty()) cursor.ShowFields(Query.ViewFields);
}

void TResultBuilder::AppendUnionBranches() {
  if (Query.NextUnion == nullptr) return;
  TResultBuilder(*Query.NextUnion, Query.NextUnion->Run).AppendUnionBranches();
  TDataCursor& result = *Query.Outcome.ResultCursorObject;
  TDataCursor& branch = *Query.NextUnion->Outcome.ResultCursorObject;
  std::vector<std::uint8_t> in(branch.GetRecordSize(), 0), out(result.GetRecordSize(), 0);
  branch.SetToBegin();
  while (true) {
    const TErrorCode code = branch.GetNextRecord(in.data());
    if (code == LDB_EOF) break;
    CheckCursorResult(branch, code);
    std::memset(out.data(), 0, result.GetRecordSize());
    for (std::size_t i = 0; i < Query.Columns.size(); ++i) {
      const int to = static_cast<int>(i + 1);
      const int from = Query.NextUnion->LiveResult ? Query.NextUnion->Columns[i]->FieldNumber : static_cast<int>(i + 1);
      std::uint8_t value[kValueBytes] = {};
      bool isNull = true;
      if (result.GetFieldDescriptor(to).Type() == kFieldBlob) {
        branch.GetField(from, in.data(), isNull, value);
        if (isNull) result.SetField(to, out.data(), false, false, nullptr);
        else CopyBlob(branch, from, in.data(), false, result, to, out.data());
        continue;
      }
      branch.GetField(from, in.data(), isNull, value);
      result.SetField(to, out.data(), false, false, isNull ? nullptr : value);
    }
    result.AppendRecord(out.data(), false);
    result.Blobs().FreeAllBlobs(true);
  }
  RemoveUnionDuplicates();
}

void TResultBuilder::RemoveUnionDuplicates() {
  if (!Query.UnionAll) {
    std::vector<std::pair<std::int16_t, bool>> keys;
    for (const auto& column : Query.Columns) keys.emplace_back(column->ResultFieldNumber, false);
    SortResult(keys, false, true, false, -1);
  }
  Query.Outcome.ResultCursorObject->Refresh();
  Query.Outcome.ResultCursorObject->SetToBegin();
}

void TDataQuery::Execute() {
  const auto start = std::chrono::steady_clock::now();
  Outcome.RowsBeforeLimit = -1;
  switch (Kind) {
    case skSelect: TSelectRun(*this).Execute(); break;
    case skInsert:
      if (InsertSelect) TStatementChange(*this).ExecChangeRows();
      else TStatementChange(*this).ExecInsertValues();
      break;
    case skUpdate:
    case skDelete: TStatementChange(*this).ExecChangeRows(); break;
    case skCreateTable: TStatementChange(*this).ExecCreateTable(); break;
    case skAlterTable: TStatementChange(*this).ExecAlterTable(); break;
    case skDropTable: TStatementChange(*this).ExecDropTable(); break;
    case skCreateIndex: TStatementChange(*this).ExecCreateIndex(); break;
    case skDropIndex: TStatementChange(*this).ExecDropIndex(); break;
    case skStartTransaction:
    case skRollback:
    case skCommit: TStatementChange(*this).ExecTransaction(); break;
    default: RaiseSqlError("Statement kind cannot be run");
  }
  if (Kind == skSelect) Outcome.RowCount = Outcome.ResultCursorObject->RecordCount();
  Outcome.Executed = true;
  Outcome.ExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ldb
