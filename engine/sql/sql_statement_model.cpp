#include "engine/sql/sql_statement_model.h"

#include "engine/sql/statement_queries.h"
#include "engine/cursor/cursor_filters.h"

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
  ResolveTableText(name, InMemory, Query->Statement->ParseDatabase(), DatabaseName, TableName);
  if (Alias.empty()) Alias = TableName;
}

std::int32_t TSourceTable::LastRecordID() {
  return CursorObject && CursorObject->IsActive()
             ? (CursorObject->GetTable() ? CursorObject->GetTable()->DataFile().GetLastRecordID() : 0)
             : 0;
}

void TSourceTable::AllocateRecordBuffer() {
  RecordSize = CursorObject ? CursorObject->GetRecordSize() : 0;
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

TDataQuery::TDataQuery(TStatementQueries& statement) : Statement(&statement) { SetDefaults(); }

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
  Outcome.Executed = false;
  SubQuery = false;
  InOperand = false;
  Kind = skUnknown;
  Parenthesized = false;
  Outcome.ExecutionTime = 0;
  Outcome.RowCount = 0;
  MaxRowCount = -1;
  Distinct = HasAverage = false;
  HiddenColumnCount = 0;
  HasComputedColumns = HasComputedBlob = HasJoinRowCondition = false;
  HasJoins = NoJoinOptimize = HasWhere = HasHaving = HasOrderBy = false;
  ChainedJoins = false;
  OrderByIndexMatched = false;
  OrderByIndex = kNoOrderByIndex;
  OrderByComputed = OrderByNoCase = false;
  Grouped = OrderBySatisfied = AggregateOnly = CountStarShortcut = HavingGiven = false;
  LiveResult = SharesSourceCursor = InMemory = InsertSelect = false;
  LiveView = false;
  DescribedSources = false;
  ViewFields.clear();
  InsertQuery = nullptr;
  UnionBranch = HasUnion = false;
  UnionAll = true;
  NextUnion = UnionHolder = nullptr;
  TableName.clear();
  IndexName.clear();
  HasBlobColumns = WithLocks = false;
  LanguageId = 0;
  SortId = 0;
  NoAutoInc = false;
  CommitInterval = 0;
  CommitFlush = false;
  LanguageGiven = SortGiven = false;
  CommitIntervalGiven = false;
  Top = -1;
  SelectStar = false;
  Definition.ResetOptions();
}

// Live is left alone: whoever creates a sub-select, UNION branch or INSERT
// source sets it before the parse, which begins with this reset.
void TDataQuery::Reset() { SetDefaults(); }

TDataQuery::~TDataQuery() {
  Definition.StopWords.clear();
  Sources.clear();
  AutoIncTables.clear();
  JoinExpressions.clear();
  Outcome.ResultCursorObject = nullptr;
  if (Outcome.OwnedResultCursor) {
    try {
      // A temporary result is deleted as it closes: its buffers are not written first.
      Outcome.OwnedResultCursor->Close(!Outcome.TempTableClaim.empty());
    } catch (...) {
      // A result table that fails to close is still freed.
    }
    Outcome.OwnedResultCursor.reset();
  }
  if (Outcome.ResultDatabase != nullptr) Outcome.ResultDatabase->Session().CloseDatabase(Outcome.ResultDatabase);
  Columns.clear();
  UpdateFields.clear();
  UpdateValues.clear();
  Definition.CreateFields.clear();
  Definition.CreateIndexes.clear();
  Definition.TextIndex.reset();
  OrderBy.clear();
  GroupBy.clear();
  Where.reset();
  Having.reset();
  JoinRowCondition.reset();
  Run = TQueryRun{};
}

void TDataQuery::ParseSubQuery(TExpressionParser& parser) {
  // The sub-select continues the statement's own token stream.
  if (&parser != &Statement->Parser) RaiseSqlError("Sub-select query parsed outside its statement");
  ParseStatement(true, false, nullptr);
  InOperand = true;
}

// A sub-select used as a value reads its first result column: from the
// source table when its result is live, else from the result table.
bool TDataQuery::BindColumn(TExpToken& token) {
  if (Columns.empty()) return false;
  const TResultField& column = *Columns.front();
  if (LiveResult) {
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
  return Outcome.ResultCursorObject != nullptr ? Outcome.ResultCursorObject->RecordCount() : 0;
}

ISourceTable& TDataQuery::CreateFunctionTable() {
  AutoIncTables.push_back(std::make_unique<TSourceTable>(*this));
  return *AutoIncTables.back();
}

}  // namespace ldb
