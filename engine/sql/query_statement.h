// The statement object through which SQL runs on one database: prepared
// with a text, given parameter values, executed, and asked for its result
// cursor, row count and time. A text may hold a script of statements
// separated by ";"; the first is parsed and bound by Prepare, the others one
// after the other by Execute.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/sql/statement_queries.h"

namespace ldb {

class TQueryStatement {
 public:
  explicit TQueryStatement(TDataDirectory& database);
  ~TQueryStatement();
  TQueryStatement(const TQueryStatement&) = delete;
  TQueryStatement& operator=(const TQueryStatement&) = delete;

  void SetMaxRowCount(std::int32_t n);
  void SetPasswordCallback(std::function<bool()> callback) { queries_.PasswordCallback = std::move(callback); }
  void SetProgressCallback(std::function<void(int percent, bool& abort)> callback) {
    queries_.ProgressCallback = std::move(callback);
  }
  // Tables outside the statement's database and "Memory" are refused unless
  // paths are allowed.
  void SetAllowPaths(bool allow) { queries_.AllowPaths = allow; }
  // With single-select mode the text must be exactly one SELECT; anything
  // else is refused before any table is touched.
  void SetSingleSelectOnly(bool value) { singleSelectOnly_ = value; }

  void Prepare(std::string_view text);
  // Runs the prepared statement and the rest of the script; the cursor of
  // the last statement when it was a SELECT, else null. The cursor belongs
  // to the statement.
  TDataCursor* Execute(std::int32_t paramCount = 0, const TFieldDescriptor* params = nullptr,
                       const std::uint8_t* paramData = nullptr);
  // Parameter values: per descriptor, at its offset, one presence byte and
  // the value (a BLOB: a 32-bit length and the address of the bytes).
  void SetParams(std::int32_t count, const TFieldDescriptor* descriptors, const std::uint8_t* data);

  TStatementQueries& Queries() { return queries_; }
  std::uint8_t Kind = skUnknown;
  bool RequestLive = false;
  std::int32_t MaxRowCount = -1;
  std::int32_t RowsAffected = 0;
  double ExecutionTime = 0;
  std::int32_t ParamCount = 0;
  bool LiveResult = false;
  bool SharesSourceCursor = false;
  bool SelectStar = false;
  bool InScript = false;
  // 1-based number of the statement of the script that failed last, 0 none.
  std::int32_t FailedStatement = 0;

 private:
  void BindQueries();
  TDataCursor* ExecuteQuery();

  TDataDirectory& database_;
  TStatementQueries queries_;
  std::string text_;
  bool singleSelectOnly_ = false;
};

}  // namespace ldb
