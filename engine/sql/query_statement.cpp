#include "engine/sql/query_statement.h"

#include "engine/sql/sql_result_builder.h"

#include <cstring>
#include <utility>

#include "engine/cursor/cursor_navigator.h"
#include "engine/sql/sql_params.h"

namespace ldb {

TQueryStatement::TQueryStatement(TDataDirectory& database)
    : database_(database), queries_(MakeStatementQueries(database)) {
  // A database of a remote session that the server does not know has no
  // place to run a statement.
  if (database_.Session().Remote() && database_.RemoteHandle == 0)
    RaiseEngineError(LDB_REMOTEINVREQUEST, {}, {}, database_.GetLocation());
  if (IsRemote()) RemoteCreate();
  database_.AddUse();
}

TQueryStatement::~TQueryStatement() {
  if (IsRemote()) RemoteFree();
  KeepPrepared(false);
  if (queries_) queries_->FreeQueries();
  database_.ReleaseUse();
}

bool TQueryStatement::IsRemote() const { return database_.ServerTables(); }

void TQueryStatement::SetMaxRowCount(std::int32_t n, std::int32_t onlyCounted) {
  MaxRowCount = n;
  RowsOnlyCounted = onlyCounted;
  if (queries_->MasterQuery != nullptr && queries_->MasterQuery->Kind() == skSelect)
    queries_->MasterQuery->SetMaxRowCount(n, onlyCounted);
}

void TQueryStatement::Prepare(std::string_view text) {
  text_ = std::string(text);
  if (IsRemote()) {
    if (singleSelectOnly_) CheckSingleSelect(text_, queries_->StatementDatabase());
    RemotePrepare();
    return;
  }
  KeepPrepared(true);
  keepable_ = false;
  const bool shaped = !singleSelectOnly_ && ShapeOfStatement(text_, shape_);
  if (!shaped) shape_.Key.clear();
  if (shaped) {
    // A SELECT binds as a live result or a canned one by the request, and
    // cut to its row count: both are part of what is kept.
    shape_.Key += RequestLive ? 'L' : 'C';
    shape_.Key.append(reinterpret_cast<const char*>(&MaxRowCount), sizeof MaxRowCount);
    if (PrepareKept()) return;
  }
  queries_->LoadText(text_);
  if (singleSelectOnly_) ParseSingleSelect();
  else queries_->ParseNextStatement();
  BindQueries();
  keepable_ = !singleSelectOnly_ && !shape_.Key.empty() && StatementCanBeKept(*queries_, shape_);
}

void TQueryStatement::KeepPrepared(bool replace) noexcept {
  if (!keepable_) return;
  keepable_ = false;
  try {
    std::unique_ptr<TStatementQueries> fresh;
    if (replace) {
      fresh = MakeStatementQueries(database_);
      fresh->AllowPaths = queries_->AllowPaths;
      fresh->PasswordCallback = queries_->PasswordCallback;
      fresh->ProgressCallback = queries_->ProgressCallback;
    }
    std::unique_ptr<TStatementQueries> done = std::move(queries_);
    queries_ = std::move(fresh);
    KeepStatement(database_, shape_, done);
  } catch (...) {
    // Not kept: the statement is freed as it would have been.
  }
}

// The statement kept for the text's shape, run again with the text's
// values: what BindQueries tells of a bound statement is told of it too.
bool TQueryStatement::PrepareKept() {
  std::unique_ptr<TStatementQueries> kept = TakeKeptStatement(database_, shape_, *queries_);
  if (!kept) return false;
  // The parse side this object started with serves the next one.
  KeepBlankQueries(database_, std::exchange(queries_, std::move(kept)));
  TDataQuery& master = *queries_->MasterQuery;
  Kind = master.Kind();
  if (Kind == skSelect) {
    master.SetLiveResultRequested(RequestLive);
    master.SetMaxRowCount(MaxRowCount, RowsOnlyCounted);
  }
  LiveResult = master.LiveResult();
  SharesSourceCursor = master.Road().SharesSourceCursor;
  SelectStar = master.SelectStar();
  ParamCount = static_cast<std::int32_t>(queries_->Params.size());
  CallInfoCallback();
  keepable_ = true;
  return true;
}

// One parse serves the check and the statement. The check's verdict and its
// order of faults stay those of a parse of the whole text with paths refused:
// the first statement's syntax, then its tables, then anything after it.
void TQueryStatement::ParseSingleSelect() {
  try {
    const TDataQuery& master = queries_->ParseNextStatement();
    CheckTableReferences(*queries_, false);
    if (master.Kind() != skSelect || queries_->MoreStatements()) {
      // Not a SELECT, or more text follows it, whose own faults come first.
      CheckSingleSelect(text_, queries_->StatementDatabase());
      // Both parses read the same text the same way; refused all the same.
      RaiseSqlError("Only a single SELECT statement is allowed here");
    }
  } catch (...) {
    // Nothing of a refused text stays behind to be run.
    queries_->FreeQueries();
    queries_->TableReferences.clear();
    queries_->Parser.Reset();
    queries_->NewQuery();
    throw;
  }
}

void TQueryStatement::BindQueries() {
  TDataQuery& master = *queries_->MasterQuery;
  Kind = master.Kind();
  if (Kind == skSelect) {
    master.SetLiveResultRequested(RequestLive);
    master.SetMaxRowCount(MaxRowCount, RowsOnlyCounted);
  } else {
    master.SetLiveResultRequested(true);
    master.SetMaxRowCount(-1);
  }
  // The rows of an INSERT ... SELECT are read from a result of their own.
  for (const auto& query : queries_->Queries)
    if (query->InsertQuery() != nullptr) query->InsertQuery()->SetLiveResultRequested(false);
  for (std::size_t i = queries_->Queries.size(); i-- > 0;) queries_->Queries[i]->Prepare();
  LiveResult = master.LiveResult();
  SharesSourceCursor = master.Road().SharesSourceCursor;
  SelectStar = master.SelectStar();
  ParamCount = static_cast<std::int32_t>(queries_->Params.size());
  CallInfoCallback();
}

void TQueryStatement::CallInfoCallback() {
  if (infoCallback_) infoCallback_(*this, Kind, SelectStar, SharesSourceCursor, LiveResult);
}

void TQueryStatement::SetParams(std::int32_t count, const TFieldDescriptor* descriptors, const std::uint8_t* data) {
  if (IsRemote()) {
    RemoteSetParams(count, descriptors, data);
    return;
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), queries_->Params.size());
  for (std::size_t i = 0; i < n; ++i) {
    TExpToken& token = *queries_->Params[i];
    const TFieldDescriptor& d = descriptors[i];
    const std::uint8_t* at = data + d.Offset();
    token.DataType = d.Type();
    token.SubType = d.Subtype();
    token.IsNull = at[0] == 0;
    if (d.Type() != kFieldBlob) {
      token.SetValueSize(d.StoredSize());
      token.Scale = d.StoredDecimals();
      std::memcpy(token.Value(), at + 1, d.StoredSize());
      continue;
    }
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    ReadBlobReference(at + 1, length, bytes);
    const bool memo = d.Subtype() == kSubtypeMemo;
    token.SetValueSize(static_cast<std::int32_t>(length + (memo ? 1 : 0)));
    token.Scale = 0;
    if (length > 0 && bytes != nullptr) std::memcpy(token.Value(), bytes, length);
    if (memo) token.Value()[length] = 0;
  }
}

// The queries from the last to the second run into results of their own,
// then the master; UNION holders gather their branches.
TDataCursor* TQueryStatement::ExecuteQuery() {
  std::int32_t rows = 0;
  double time = 0;
  bool unions = false;
  for (const auto& query : queries_->Queries) unions = unions || query->HasUnion() || query->UnionBranch();
  for (std::size_t i = queries_->Queries.size(); i-- > 1;) {
    TDataQuery& query = *queries_->Queries[i];
    query.Execute();
    time += query.Outcome().ExecutionTime;
    if (unions && query.HasUnion() && !query.UnionBranch()) {
      TResultBuilder branches(query, query.Run());
      branches.AppendUnionBranches();
      branches.ApplyOrderBy(query.OutputLimit());
      query.Outcome().RowCount = query.Outcome().ResultCursorObject->Navigator().RecordCount();
    }
    if (unions) rows += query.Outcome().RowCount;
  }
  TDataQuery& master = *queries_->MasterQuery;
  master.Execute();
  time += master.Outcome().ExecutionTime;
  if (master.Kind() == skSelect && master.HasUnion() && !master.UnionBranch()) {
    TResultBuilder branches(master, master.Run());
    branches.AppendUnionBranches();
    branches.ApplyOrderBy(master.OutputLimit());
    master.Outcome().RowCount = master.Outcome().ResultCursorObject->Navigator().RecordCount();
  }
  rows = master.Outcome().RowCount;
  RowsAffected = rows;
  RowsBeforeLimit = master.Kind() == skSelect && !unions ? master.Outcome().RowsBeforeLimit : -1;
  ExecutionTime = time;
  return master.Kind() == skSelect ? master.Outcome().ResultCursorObject : nullptr;
}

TDataCursor* TQueryStatement::Execute(std::int32_t paramCount, const TFieldDescriptor* params,
                                      const std::uint8_t* paramData, bool progressWanted) {
  if (IsRemote()) return RemoteExecute(paramCount, params, paramData, progressWanted);
  InScript = false;
  FailedStatement = 0;
  if (paramCount != 0) SetParams(paramCount, params, paramData);
  std::int32_t statementNumber = 1;
  TDataCursor* cursor = nullptr;
  try {
    cursor = ExecuteQuery();
    std::int32_t total = RowsAffected;
    std::int32_t saved = total;
    double time = ExecutionTime;
    while (queries_->MoreStatements()) {
      InScript = true;
      ++statementNumber;
      TDataQuery& master = queries_->ParseNextStatement();
      (void)master;
      BindQueries();
      cursor = ExecuteQuery();
      if (Kind == skStartTransaction) saved = total;
      else if (Kind == skRollback) total = saved;
      else total += RowsAffected;
      time += ExecutionTime;
      RowsAffected = total;
      ExecutionTime = time;
    }
  } catch (...) {
    FailedStatement = statementNumber;
    keepable_ = false;
    throw;
  }
  return cursor;
}

}  // namespace ldb
