// The statement model's elements (TSourceTable, TDataQuery and the element
// classes): their set-up and release, the name and column look-ups the parser,
// the binder and the planner share, sub-select values, and a query's
// execution by kind.
#include "engine/sql/sql_statement_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/services/locales.h"
#include "engine/services/numbers.h"
#include "engine/services/os_layer.h"
#include "engine/sql/sql_changes.h"
#include "engine/sql/sql_group_folder.h"
#include "engine/sql/sql_internal.h"
#include "engine/sql/sql_parser.h"
#include "engine/sql/sql_select_binder.h"
#include "engine/sql/sql_select_run.h"
#include "engine/sql/statement_queries.h"

namespace ldb {

namespace {

const char* const kKindNames[] = {"UNKNOWN",      "SELECT",      "INSERT",     "UPDATE",
                                  "DELETE",       "CREATE TABLE", "ALTER TABLE", "DROP TABLE",
                                  "CREATE INDEX", "DROP INDEX",  "START TRANSACTION", "ROLLBACK",
                                  "COMMIT"};

std::uint8_t ConstantByte(const TExpToken* token) {
  if (token == nullptr || token->TokenClass != tcConstant || token->IsNull) return 0;
  std::int64_t value = 0;
  if (token->DataType == kFieldInteger) value = token->GetInt32();
  else if (token->DataType == kFieldLargeint) value = token->GetInt64();
  else return 0;
  return value < 0 ? 0 : value > 255 ? 255 : static_cast<std::uint8_t>(value);
}

}  // namespace

const char* StatementKindName(std::uint8_t kind) { return kind <= skCommit ? kKindNames[kind] : kKindNames[0]; }

std::string ShortName(std::string_view text) { return std::string(text.substr(0, kMaxShortName)); }

// ---- Elements ------------------------------------------------------------------

TSourceTable::~TSourceTable() {
  Joins.clear();
  if (CursorObject) {
    try {
      CursorObject->Close();
    } catch (...) {
      // Closing must not fail a destructor; the table is released anyway.
    }
    CursorObject.reset();
  }
  if (Database != nullptr) Database->Session().CloseDatabase(Database);
}

void TSourceTable::ResolveTableName(const std::string& name) {
  if (CursorObject && CursorObject->IsActive()) return;
  if (name == TableName) return;
  ResolveTableText(name, InMemory, Query->Statement()->ParseDatabase(), DatabaseName, TableName);
  if (Alias.empty()) Alias = TableName;
}

std::int32_t TSourceTable::LastRecordID() {
  return CursorObject && CursorObject->IsActive()
             ? (CursorObject->GetTable() ? CursorObject->GetTable()->DataFile().GetLastRecordID() : 0)
             : 0;
}

void TSourceTable::AllocateRecordBuffer() {
  RecordSize = CursorObject ? CursorObject->Layout().RecordSize : 0;
  RecordBuffer.assign(RecordSize, 0);
}

void TResultField::SetColumnName(const std::string& name) {
  columnName_ = ShortName(name);
  if (Name.empty() && columnName_ != "*") Name = columnName_;
}

void TCreateField::FillDescriptor(std::int16_t fieldNumber) {
  FieldNumber = fieldNumber;
  if (!Definition) return;
  // A renaming REDEFINE chains the new name's token through Left; its type
  // is the one that counts.
  const TExpToken* typed = Definition.get();
  Name = ShortName(Definition->Name);
  if (Definition->Left != nullptr) {
    typed = Definition->Left;
    NewName = ShortName(typed->Name);
  }
  Type = typed->DataType;
  Subtype = typed->SubType;
  Length = ConstantByte(typed->GetArgument(1));
  Scale = ConstantByte(typed->GetArgument(2));
}

TCreateIndex::~TCreateIndex() {
  while (ColumnTokens != nullptr) {
    TExpToken* next = ColumnTokens->Left;
    ColumnTokens->Left = nullptr;
    FreeExpressionTree(ColumnTokens);
    ColumnTokens = next;
  }
}

void TCreateIndex::AppendColumnToken(TExpTree token) {
  TExpToken** slot = &ColumnTokens;
  while (*slot != nullptr) slot = &(*slot)->Left;
  *slot = token.release();
}

void TCreateIndex::CollectColumnNames() {
  ColumnNames.clear();
  for (const TExpToken* token = ColumnTokens; token != nullptr; token = token->Left)
    ColumnNames.push_back(token->TokenClass == tcConstant ? std::string(token->ValueText()) : token->Name);
}

std::uint8_t AggregateOfFunction(std::uint8_t functionCode) {
  switch (functionCode) {
    case fnSum: return agSum;
    case fnRunSum: return agRunSum;
    case fnMin: return agMin;
    case fnMax: return agMax;
    case fnAvg: return agAvg;
    case fnCount: return agCount;
    default: return agNone;
  }
}

TQueryRun::TEdge& TQueryRun::Edge(const TJoin& join) {
  if (join.RunEdgeHint < Edges.size() && Edges[join.RunEdgeHint]->Join == &join) return *Edges[join.RunEdgeHint];
  // The place kept for the edge holds it unless the edges were dropped.
  std::size_t& at = EdgeOf[&join];
  if (at >= Edges.size() || Edges[at]->Join != &join) {
    for (at = 0; at < Edges.size() && Edges[at]->Join != &join; ++at) {
    }
    if (at == Edges.size()) {
      Edges.push_back(std::make_unique<TEdge>());
      Edges.back()->Join = &join;
    }
  }
  join.RunEdgeHint = at;
  return *Edges[at];
}

// ---- TDataQuery ----------------------------------------------------------------

TDataQuery::TDataQuery(TStatementQueries& statement) : statement_(&statement) { SetDefaults(); }

void TDefinitionClauses::ResetOptions() {
  Encrypted = false;
  Password.clear();
  BlobBlockSize = 512;
  Description.clear();
  UserMajorVersion = 1;
  UserMinorVersion = 0;
  LastAutoInc = -1;
  NoBackup = false;
  EncryptedGiven = BlobBlockSizeGiven = false;
  DescriptionGiven = UserMajorGiven = UserMinorGiven = false;
  IfExists = IfNotExists = false;
  StopWords.clear();
  StopWordsGiven = false;
  SpaceChars = TCharSet{};
  IncludeChars = TCharSet{};
}

void TDataQuery::SetDefaults() {
  outcome_.Executed = false;
  outcome_.ExecutionTime = 0;
  outcome_.RowCount = 0;
  kind_ = skUnknown;
  maxRowCount_ = -1;
  distinct_ = grouped_ = chainedJoins_ = selectStar_ = inMemory_ = false;
  hasAverage_ = hasComputedColumns_ = hasJoins_ = hasHaving_ = hasOrderBy_ = orderByNoCase_ = havingGiven_ = false;
  // Whether there is a WHERE or a joined-row condition is whether its tree is.
  where_.reset();
  joinRowCondition_.reset();
  tableName_.clear();
  indexName_.clear();
  place_ = TQueryPlace{};
  options_ = TQueryOptions{};
  std::vector<TFieldDescriptor> resultFields = std::move(road_.ResultFields);
  road_ = TSelectRoad{};
  road_.ResultFields = std::move(resultFields);
  definition_.ResetOptions();
}

// Live is left alone: whoever creates a sub-select, UNION branch or INSERT
// source sets it before the parse, which begins with this reset.
void TDataQuery::Reset() { SetDefaults(); }

void TDataQuery::AddToWhere(TExpTree conjunct) { AndInto(where_, std::move(conjunct)); }

void TDataQuery::AddJoinRowCondition(TExpTree condition) { AndInto(joinRowCondition_, std::move(condition)); }

void TDataQuery::SortSourcesByLevel() {
  std::stable_sort(sources_.begin(), sources_.end(),
                   [](const std::unique_ptr<TSourceTable>& a, const std::unique_ptr<TSourceTable>& b) {
                     return a->Level < b->Level;
                   });
  for (std::size_t i = 0; i < sources_.size(); ++i) sources_[i]->Level = static_cast<std::int16_t>(i + 1);
}

void TDataQuery::MoveSource(std::size_t from, std::size_t to, bool swap) {
  if (swap) {
    std::swap(sources_[from], sources_[to]);
  } else {
    std::unique_ptr<TSourceTable> taken = std::move(sources_[from]);
    sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(from));
    sources_.insert(sources_.begin() + static_cast<std::ptrdiff_t>(to), std::move(taken));
  }
  for (std::size_t i = 0; i < sources_.size(); ++i) sources_[i]->Level = static_cast<std::int16_t>(i + 1);
}

TDataQuery::~TDataQuery() {
  definition_.StopWords.clear();
  sources_.clear();
  autoIncTables_.clear();
  joinExpressions_.clear();
  outcome_.ResultCursorObject = nullptr;
  if (outcome_.OwnedResultCursor) {
    try {
      // A temporary result is deleted as it closes: its buffers are not written first.
      outcome_.OwnedResultCursor->Close(!outcome_.TempTableClaim.empty());
    } catch (...) {
      // A result table that fails to close is still freed.
    }
    outcome_.OwnedResultCursor.reset();
  }
  if (outcome_.ResultDatabase != nullptr) outcome_.ResultDatabase->Session().CloseDatabase(outcome_.ResultDatabase);
  columns_.clear();
  updateFields_.clear();
  updateValues_.clear();
  definition_.CreateFields.clear();
  definition_.CreateIndexes.clear();
  definition_.TextIndex.reset();
  orderBy_.clear();
  groupBy_.clear();
  where_.reset();
  having_.reset();
  joinRowCondition_.reset();
  run_ = TQueryRun{};
}

void TDataQuery::ParseSubQuery(TExpressionParser& parser) {
  // The sub-select continues the statement's own token stream.
  if (&parser != &statement_->Parser) RaiseSqlError("Sub-select query parsed outside its statement");
  ParseStatement(true, false, nullptr);
  place_.InOperand = true;
}

// A sub-select used as a value reads its first result column: from the
// source table when its result is live, else from the result table.
bool TDataQuery::BindColumn(TExpToken& token) {
  if (columns_.empty()) return false;
  const TResultField& column = *columns_.front();
  if (LiveResult()) {
    if (column.Table == nullptr || column.FieldNumber <= 0) return false;
    token.FieldNumber = static_cast<std::uint16_t>(column.FieldNumber);
    token.SourceTable = column.Table;
    token.Cursor = column.Table->Cursor();
  } else {
    token.FieldNumber = static_cast<std::uint16_t>(column.ResultFieldNumber);
  }
  token.TableName = column.TableName;
  token.DataType = column.SourceType;
  token.SubType = column.SourceSubtype;
  token.Size = column.SourceSize;
  token.Scale = column.SourceScale;
  return true;
}

std::int32_t TDataQuery::ResultRecordCount() {
  return outcome_.ResultCursorObject != nullptr ? outcome_.ResultCursorObject->Navigator().RecordCount() : 0;
}

ISourceTable& TDataQuery::CreateFunctionTable() {
  autoIncTables_.push_back(std::make_unique<TSourceTable>(*this));
  return *autoIncTables_.back();
}

void TDataQuery::ParseStatement(bool subQuery, bool branch, TDataQuery* holder) {
  if (outcome_.Executed) return;
  TSqlParser(*this).ParseStatement(subQuery, branch, holder);
}

// ---- Source tables ----------------------------------------------------------------

void TSourceTable::Open(bool readOnly, bool describeOnly) {
  TStatementQueries& statement = *Query->Statement();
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
  for (const auto& source : sources_) {
    source->Level = ++level;
    source->Open(!live_, road_.DescribedSources);
    if (level == 1) {
      if (!LanguageGiven()) options_.LanguageId = source->CursorObject->Layout().LocaleID;
      if (!SortGiven()) options_.SortId = static_cast<std::int16_t>(GetSortID(*source->CursorObject));
    }
  }
}

TSourceTable* TDataQuery::FindSourceTable(const std::string& correlationName) const {
  if (correlationName.empty()) return FirstSource();
  for (const auto& source : sources_)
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
  for (const auto& source : sources_) {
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
  const TFieldDescriptor field = table->Cursor()->Fields().GetTableFieldDescriptor(number);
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
      table->RecordBuffer.size() < table->Cursor()->Layout().RecordSize) {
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
  for (const auto& column : columns_) {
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
  check(where_);
  check(joinRowCondition_);
  for (const auto& source : sources_)
    for (const auto& join : source->Joins) check(join->Condition);
}

TDataQuery::TResultTableLocation TDataQuery::ResultTableLocation() const {
  TResultTableLocation location;
  location.InMemory = InMemory();
  if (TableName().empty()) {
    if (InMemory()) location.DatabaseName = kMemoryDatabaseName;
    else if (Statement()->Database != nullptr) location.DatabaseName = Statement()->Database->Session().GetPrivateDir();
    return location;
  }
  ResolveTableText(TableName(), InMemory(), Statement()->StatementDatabase(), location.DatabaseName, location.TableName);
  return location;
}

// ---- Edges ----------------------------------------------------------------------

TJoin* TSourceTable::FindJoinTo(const TSourceTable& inner) const {
  for (const auto& join : Joins)
    if (join->Inner == &inner) return join.get();
  return nullptr;
}

void TSourceTable::AddJoin(std::uint8_t joinType, TExpTree condition, TSourceTable& inner, std::size_t clauseOrder) {
  for (const auto& join : Joins) {
    if (join->Inner != &inner || (join->JoinType != jtNone && join->JoinType != joinType)) continue;
    AndInto(join->Condition, std::move(condition));
    // A join keeps its place when more conditions join it.
    if (join->JoinType == jtNone) join->ClauseOrder = clauseOrder;
    join->JoinType = joinType;
    return;
  }
  auto join = std::make_unique<TJoin>();
  join->Outer = this;
  join->JoinType = joinType;
  join->Inner = &inner;
  join->Condition = std::move(condition);
  join->ClauseOrder = clauseOrder;
  Joins.push_back(std::move(join));
}

// ---- binding by kind ------------------------------------------------------------------

void TDataQuery::Prepare() {
  switch (Kind()) {
    case skSelect: {
      // The tables the statement describes without reading share one read
      // of the name changes (TDataTable::Describe).
      TDiskNameRound names;
      TSelectBinder binder(*this);
      binder.PrepareSelect();
      if (!LiveResult()) {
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

TDataCursor& TDataQuery::CreateResultCursor(const TTableDefinition* reusable, bool* parked) {
  const TResultTableLocation location = ResultTableLocation();
  TDataSession& session = Statement()->Database->Session();
  if (outcome_.ResultDatabase == nullptr) {
    outcome_.ResultDatabase = location.InMemory ? &session.OpenDatabase(kMemoryDatabaseName, {})
                                                : &session.OpenDatabase(location.DatabaseName, location.DatabaseName);
  }
  std::string name = location.TableName;
  if (name.empty() && reusable != nullptr && !outcome_.ResultDatabase->ServerTables()) {
    if (const TDataTable* table = outcome_.ResultDatabase->TakeParkedTable(*reusable)) {
      name = table->Name();
      outcome_.TempTableClaim = name + ".DAT";
      outcome_.TempTableInMemory = location.InMemory;
      *parked = true;
    }
  }
  if (name.empty()) {
    // The claim is created exclusively under a fresh name, so a leftover of
    // an earlier process is never taken over.
    outcome_.TempTableClaim = outcome_.ResultDatabase->MakeTempTableName(location.InMemory);
    outcome_.TempTableInMemory = location.InMemory;
    name = StripFileExtension(outcome_.TempTableClaim, ".DAT");
  }
  outcome_.OwnedResultCursor = std::make_unique<TDataCursor>(*outcome_.ResultDatabase);
  outcome_.OwnedResultCursor->SetTableName(name, location.InMemory);
  outcome_.OwnedResultCursor->Options().InMemory = location.InMemory;
  outcome_.OwnedResultCursor->Options().Exclusive = true;
  return *outcome_.OwnedResultCursor;
}

// ---- execution ---------------------------------------------------------------------------

void TDataQuery::ReportProgress(int percent, bool& abort) {
  if (Statement()->ProgressCallback) Statement()->ProgressCallback(percent, abort);
}

int TDataQuery::ProgressStep() const {
  return Statement()->Database != nullptr ? Statement()->Database->Session().GetProgressPercentStep() : 100;
}

std::int64_t TDataQuery::OutputLimit(std::int64_t* onlyCounted) const {
  std::int64_t limit = Top() >= 0 ? Top() : -1;
  if (maxRowCount_ >= 0 && (limit < 0 || maxRowCount_ < limit)) limit = maxRowCount_;
  if (onlyCounted) *onlyCounted = std::max<std::int64_t>(0, options_.RowsOnlyCounted);
  return limit;
}

void TDataQuery::FetchResultColumn(const std::uint8_t* record, TExpToken& token) {
  TResultRowSource source(*outcome_.ResultCursorObject);
  static_cast<IColumnValueSource&>(source).FetchColumnValue(record, token);
}

void TDataQuery::Execute() {
  const auto start = std::chrono::steady_clock::now();
  outcome_.RowsBeforeLimit = -1;
  switch (Kind()) {
    case skSelect: TSelectRun(*this).Execute(); break;
    case skInsert:
      if (InsertSelect()) TStatementChange(*this).ExecChangeRows();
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
  if (Kind() == skSelect) outcome_.RowCount = outcome_.ResultCursorObject->Navigator().RecordCount();
  outcome_.Executed = true;
  outcome_.ExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// x IN (SELECT ...): the sub-select ran once, before the statement that
// tests it, into a result of its own (or a view of its table). The filter road puts the condition
// "column = outer value" on that result for every outer row and counts what
// is left, a walk of the whole result per row. Where the result's column
// compares as its stored form does (integers, dates, times, booleans,
// floats, texts of the standard language), its values are gathered once
// into a set instead (numbers in a TIntegerSet) and each outer value,
// converted to the column's type as the filter road converts it, is looked
// up. A canned sub-select that nothing else reads gathers them as it walks
// its rows and writes none. Comparisons are two-valued: a NULL outer value
// finds a NULL in the result.

namespace {

// The result's column as a comparison reads it from the result cursor.
TExpToken* ResultColumnToken(const TExpToken& subSelect, TDataCursor* result) {
  TExpToken* column = NewExpToken();
  column->AssignNode(subSelect);
  column->TokenClass = tcColumn;
  column->Query = nullptr;
  column->SourceTable = nullptr;
  column->Cursor = result;
  return column;
}

bool GathersType(std::uint8_t type) {
  switch (type) {
    case kFieldSmallint:
    case kFieldWord:
    case kFieldInteger:
    case kFieldLargeint:
    case kFieldDate:
    case kFieldTime:
    case kFieldBoolean:
    case kFieldFloat:
    case kFieldTimestamp:
    case kFieldString: return true;
    default: return false;
  }
}

// The key of a value that is not NULL, equal for exactly the values "="
// finds equal; false for a value equal to nothing (a float that is not a
// number).
bool NumberKey(std::uint8_t type, const TExpToken& value, std::int64_t& key) {
  switch (type) {
    case kFieldSmallint: key = value.GetInt16(); return true;
    case kFieldWord: key = value.GetWord(); return true;
    case kFieldInteger:
    case kFieldDate:
    case kFieldTime: key = value.GetInt32(); return true;
    case kFieldLargeint: key = value.GetInt64(); return true;
    case kFieldBoolean: key = value.GetWord() != 0; return true;
    default: {
      double d = value.GetDouble();
      if (std::isnan(d)) return false;
      if (d == 0) d = 0;  // -0 equals 0
      std::memcpy(&key, &d, sizeof key);
      return true;
    }
  }
}

std::string TextKey(const TExpToken& value) {
  const auto* text = reinterpret_cast<const char*>(value.Value());
  if (text == nullptr || value.ValueCapacity <= 0) return {};
  return std::string(text, strnlen(text, std::size_t(value.ValueCapacity)));
}

}  // namespace

// The outer value becomes a constant of the sub-select column's type; the
// comparison filters the sub-select's result cursor, added the first time
// and replaced for every further outer row.
void TDataQuery::ApplySubQueryFilter(TExpToken& condition) {
  if (outcome_.ResultCursorObject == nullptr || condition.Left == nullptr || condition.Right == nullptr)
    RaiseSqlError("Sub-select query has no result to filter");
  TExpToken* column = condition.Right;
  TExpToken* value = condition.Left;
  bool swapped = false;
  if (column->Query != this) {
    std::swap(column, value);
    swapped = true;
  }
  TExpTree tree(NewExpToken());
  tree->AssignNode(condition);
  tree->TokenClass = tcBinary;
  tree->Code = condition.Code;
  tree->DataType = kFieldBoolean;
  tree->Size = 2;
  TExpToken* left = ResultColumnToken(*column, outcome_.ResultCursorObject);
  left->Parent = tree.get();
  tree->Left = left;
  TExpTokenPtr constant =
      EvalConstantForColumn(*left, *value, nullptr, LanguageId(), static_cast<std::uint16_t>(SortId()));
  constant->TokenClass = tcConstant;
  constant->Parent = tree.get();
  tree->Right = constant.release();
  if (swapped) MirrorComparison(*tree);
  if (run_.SubQueryFilter == 0) {
    const TFilterHandle filter =
        outcome_.ResultCursorObject->Filters().AddFilter({.Tree = tree.get(), .OwnsTree = true, .Late = true});
    tree.release();
    outcome_.ResultCursorObject->Filters().ActivateFilter(filter);
    run_.SubQueryFilter = filter;
  } else {
    outcome_.ResultCursorObject->Filters().ReplaceFilterExpression(tree.get(), run_.SubQueryFilter);
    tree.release();
  }
}

namespace {

// The value of the result column in `record`, added to the set.
void AddRecordValue(TQueryRun::TValueSet& set, TDataCursor& result, const std::uint8_t* record, TExpToken& read) {
  const std::uint8_t type = set.Column->DataType;
  static_cast<IColumnValueSource&>(result).FetchColumnValue(record, read);
  std::int64_t key = 0;
  if (read.IsNull) set.HasNull = true;
  else if (type == kFieldString) set.Texts.insert(TextKey(read));
  else if (NumberKey(type, read, key)) set.Numbers.Add(key);
}

// Whether the result's field holds values the set keys as equality finds them.
bool GathersField(TDataCursor& result, int field, std::uint8_t type) {
  return field >= 1 && field <= result.Layout().FieldCount && result.Fields().GetFieldDescriptor(field).Type() == type &&
         GathersType(type) && (type != kFieldString || result.Layout().LocaleID == kAnsiStandardLanguage) &&
         !result.IsRemote();
}

}  // namespace

const TQueryRun::TValueSet* TDataQuery::GatheredValues(const TExpToken& column) {
  TQueryRun::TValueSet& set = run_.Values;
  TDataCursor* result = outcome_.ResultCursorObject;
  if (result == nullptr) return nullptr;
  if (!set.Decided) {
    set.Decided = true;
    // A result of its own stays as it was for the whole outer run. A live
    // one is its source table's cursor through the sub-select's filters,
    // which only a SELECT leaves alone, and it must show the table's whole
    // records. Only a filter road not yet taken may be left.
    const TDataQuery* master = Statement() != nullptr ? Statement()->MasterQuery : nullptr;
    const bool steady = !LiveResult() || (master != nullptr && master->Kind() == skSelect && !LiveView() &&
                                          road_.ViewFields.empty() && OutputLimit() < 0);
    if (steady && run_.SubQueryFilter == 0 && GathersField(*result, column.FieldNumber, column.DataType)) {
      set.Column.reset(ResultColumnToken(column, result));
      std::vector<std::uint8_t> record(std::size_t(result->Layout().RecordSize), 0);
      TExpTokenPtr read = MakeExpToken();
      read->AssignNode(*set.Column);
      result->SetToBegin();
      for (;;) {
        const TErrorCode code = result->GetNextRecord(record.data());
        if (code == LDB_EOF) break;
        CheckCursorResult(*result, code);
        AddRecordValue(set, *result, record.data(), *read);
      }
      result->SetToBegin();
      set.Numbers.Seal();
      set.Usable = true;
    }
  } else if (set.Usable && set.FromRun) {
    // Gathered by the run itself: outer values are converted as the outer
    // query's token for the column says.
    set.Column.reset(ResultColumnToken(column, result));
    set.FromRun = false;
  }
  return set.Usable ? &set : nullptr;
}

bool TDataQuery::GathersValuesOnly() const {
  // Nothing but x IN (SELECT ...) reads a sub-select's result; a set needs
  // neither its order nor its duplicates, but a row limit picks rows.
  const TDataCursor* result = outcome_.ResultCursorObject;
  if (!InOperand() || Kind() != skSelect || LiveResult() || result == nullptr || columns_.size() != 1 || grouped_ ||
      HasUnion() || UnionBranch() || road_.HasBlobColumns || road_.HasComputedBlob || OutputLimit() >= 0 ||
      columns_.front()->Aggregate != agNone)
    return false;
  const int field = columns_.front()->ResultFieldNumber;
  auto& cursor = const_cast<TDataCursor&>(*result);
  return GathersField(cursor, field, cursor.Fields().GetFieldDescriptor(field).Type());
}

void TQueryRun::TValueSet::BeginGathering(TDataCursor& result, int field) {
  *this = {};
  TExpTokenPtr column = MakeExpToken();
  const TFieldDescriptor& d = result.Fields().GetFieldDescriptor(field);
  column->TokenClass = tcColumn;
  column->FieldNumber = static_cast<std::uint16_t>(field);
  column->DataType = d.Type();
  column->SubType = d.Subtype();
  column->Size = d.StoredSize();
  column->Scale = d.StoredDecimals();
  column->Cursor = &result;
  Column = std::move(column);
  Read = MakeExpToken();
  Read->AssignNode(*Column);
  Decided = true;
  FromRun = true;
}

void TQueryRun::TValueSet::Gather(TDataCursor& result, const std::uint8_t* record) {
  AddRecordValue(*this, result, record, *Read);
}

void TQueryRun::TValueSet::EndGathering() {
  Numbers.Seal();
  Read.reset();
  Usable = true;
}

bool TDataQuery::SubSelectHolds(TExpToken& condition) {
  TDataCursor* result = outcome_.ResultCursorObject;
  if (result == nullptr || condition.Left == nullptr || condition.Right == nullptr)
    RaiseSqlError("Sub-select query has no result to filter");
  TExpToken* column = condition.Right;
  TExpToken* value = condition.Left;
  if (column->Query != this) std::swap(column, value);
  // A set the run gathered is the only form of the result there is.
  const bool gathered = run_.Values.Decided && run_.Values.Usable;
  const TQueryRun::TValueSet* set = condition.Code == opEqual || gathered ? GatheredValues(*column) : nullptr;
  if (set == nullptr) {
    if (!run_.Values.Decided) run_.Values.Decided = true;
    ApplySubQueryFilter(condition);
    return ResultRecordCount() != 0;
  }
  const std::uint8_t type = set->Column->DataType;
  std::int64_t key = 0;
  // A number of the column's own type needs no conversion.
  if (value->DataType == type && type != kFieldString && !value->IsNull && value->Value() != nullptr &&
      value->ValueCapacity >= 8)
    return NumberKey(type, *value, key) && set->Numbers.Contains(key);
  TExpTokenPtr constant =
      EvalConstantForColumn(*set->Column, *value, nullptr, LanguageId(), static_cast<std::uint16_t>(SortId()));
  if (constant->IsNull) return set->HasNull;
  if (type == kFieldString) return set->Texts.contains(TextKey(*constant));
  // A value the column's type cannot hold exactly (4294967298 against an
  // INTEGER, 2.5 against a SMALLINT) equals none of its values: its bytes
  // are never read as the column's, which would cut it to the column's
  // width. Only a BCD against floats may still meet one, a float that
  // rounds to its currency value: the nearest is looked up.
  if (constant->DataType != type) {
    if (type != kFieldFloat || constant->DataType != kFieldBcd) return false;
    double nearest = 0;
    try {
      nearest = static_cast<double>(BcdToCurrency(BcdFromBytes(constant->Value()))) / kCurrencyScale;
    } catch (const EConvertError&) {
      return false;
    }
    TExpTokenPtr probe = MakeExpToken();
    probe->SetDouble(nearest);
    return NumberKey(type, *probe, key) && set->Numbers.Contains(key);
  }
  return NumberKey(type, *constant, key) && set->Numbers.Contains(key);
}

}  // namespace ldb
