// The statement object through which SQL runs on one database: prepared
// with a text, given parameter values, executed, and asked for its result
// cursor, row count and time. A text may hold a script of statements
// separated by ";"; the first is parsed and bound by Prepare, the others one
// after the other by Execute.
//
// On a database of a remote session every operation is a request to the
// server instead; a SELECT's rows are then read through a cursor on the
// server's result table, opened again after each execution.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/statement_cache.h"
#include "engine/sql/statement_queries.h"
#include "engine/tables/remote_frames.h"

namespace ldb {

class TQueryStatement {
 public:
  explicit TQueryStatement(TDataDirectory& database);
  ~TQueryStatement();
  TQueryStatement(const TQueryStatement&) = delete;
  TQueryStatement& operator=(const TQueryStatement&) = delete;

  // onlyCounted: the first rows whose number alone is wanted; a road that
  // can leaves them blank instead of reading them.
  void SetMaxRowCount(std::int32_t n, std::int32_t onlyCounted = 0);
  void SetPasswordCallback(std::function<bool()> callback) { queries_->PasswordCallback = std::move(callback); }
  void SetProgressCallback(std::function<void(int percent, bool& abort)> callback) {
    queries_->ProgressCallback = std::move(callback);
  }
  // Told the kind and result flags once a statement is bound (on the server
  // too, for each statement of a script).
  using TInfoCallback = std::function<void(TQueryStatement& statement, std::uint8_t kind, bool selectStar,
                                           bool sharesSourceCursor, bool liveResult)>;
  void SetInfoCallback(TInfoCallback callback) { infoCallback_ = std::move(callback); }
  // Remote sessions only: an integer the server sends while a statement runs.
  void SetNotifyCallback(std::function<void(std::int32_t value)> callback) { notifyCallback_ = std::move(callback); }
  // Tables outside the statement's database and "Memory" are refused unless
  // paths are allowed.
  void SetAllowPaths(bool allow) { queries_->AllowPaths = allow; }
  // With single-select mode the text must be exactly one SELECT; anything
  // else is refused before any table is touched.
  void SetSingleSelectOnly(bool value) { singleSelectOnly_ = value; }

  void Prepare(std::string_view text);
  // Runs the prepared statement and the rest of the script; the cursor of
  // the last statement when it was a SELECT, else null. The cursor belongs
  // to the statement.
  // progressWanted only travels to a server; locally the progress callback,
  // when set, is always called.
  TDataCursor* Execute(std::int32_t paramCount = 0, const TFieldDescriptor* params = nullptr,
                       const std::uint8_t* paramData = nullptr, bool progressWanted = true);
  // Parameter values: per descriptor, at its offset, one presence byte and
  // the value (a BLOB: a 32-bit length and the address of the bytes).
  void SetParams(std::int32_t count, const TFieldDescriptor* descriptors, const std::uint8_t* data);

  TStatementQueries& Queries() { return *queries_; }
  std::uint8_t Kind = skUnknown;
  bool RequestLive = false;
  std::int32_t MaxRowCount = -1;
  std::int32_t RowsOnlyCounted = 0;
  std::int32_t RowsAffected = 0;
  // A local SELECT's rows before TOP or MaxRowCount cut them, -1 unknown.
  std::int64_t RowsBeforeLimit = -1;
  double ExecutionTime = 0;
  std::int32_t ParamCount = 0;
  bool LiveResult = false;
  bool SharesSourceCursor = false;
  bool SelectStar = false;
  bool InScript = false;
  // 1-based number of the statement of the script that failed last, 0 none.
  std::int32_t FailedStatement = 0;

  // ---- remote sessions ----
  // The server's handle of the statement.
  std::uint32_t RemoteHandle = 0;
  // The server's result table of the last SELECT.
  std::string RemoteTableName = kDefaultRemoteResultName;
  static constexpr const char* kDefaultRemoteResultName = "Remote_Query";
  bool IsRemote() const;

 private:
  void ParseSingleSelect();
  void BindQueries();
  TDataCursor* ExecuteQuery();
  void CallInfoCallback();

  // Remote path (query_statement_remote.cpp).
  void RemoteCreate();
  void RemoteFree() noexcept;
  void RemotePrepare();
  void RemoteSetParams(std::int32_t count, const TFieldDescriptor* descriptors, const std::uint8_t* data);
  TDataCursor* RemoteExecute(std::int32_t count, const TFieldDescriptor* descriptors, const std::uint8_t* data,
                             bool progressWanted);
  void AddParamItems(std::int32_t count, const TFieldDescriptor* descriptors, const std::uint8_t* data);
  void BeginStatementRequest(TRequestCode code);
  void CallServer();
  void AnswerCallback();
  void CloseRemoteCursor() noexcept;

  // Hands a statement the cache may keep to it, with a fresh parse side in
  // its place when `replace` (else none: the object is going).
  void KeepPrepared(bool replace) noexcept;
  bool PrepareKept();

  TDataDirectory& database_;
  std::unique_ptr<TStatementQueries> queries_;
  // The text's shape for the statement cache, and whether the bound
  // statement may go there when this object is done with it.
  TStatementShape shape_;
  bool keepable_ = false;
  std::string text_;
  bool singleSelectOnly_ = false;
  TInfoCallback infoCallback_;
  std::function<void(std::int32_t)> notifyCallback_;
  // Remote path: the cursor on the server's result table, opened on the
  // statement's own database.
  std::unique_ptr<TDataCursor> remoteCursor_;
};

}  // namespace ldb
