// The query component: runs the SQL text of its SQL lines on its database
// through a statement object and, for a SELECT, shows the result cursor as a
// dataset (live on the source table when the engine can make it so). The
// same component executes statements that return no rows.
//
// Invariants:
//   - The statement object exists exactly while the query is prepared; the
//     result cursor belongs to it, never to the dataset.
//   - ":name" markers count only outside quoted and bracketed text and
//     comments; the processed text holds "?" in their place.
//   - With SingleSelectOnly set, nothing but one SELECT is prepared: the
//     search engine runs its statements that way.
//   - Once a result came back read-only, ReadOnly stays set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/ldb_dataset.h"
#include "engine/sql/sql_params.h"

namespace ldb {

class TQueryStatement;
class TLDBQuery;

// Re-runs the query when its master data source moves or opens.
class TLDBQueryDataLink : public TDataLink {
 public:
  explicit TLDBQueryDataLink(TLDBQuery& query) : query_(query) {}
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;

 private:
  TLDBQuery& query_;
};

class TLDBQuery : public TLDBDBDataSet {
 public:
  explicit TLDBQuery(const void* owner = nullptr);
  ~TLDBQuery() override;

  std::string EngineVersion() const { return "3.30"; }

  // ---- text and parameters ---------------------------------------------------------------
  const std::vector<std::string>& SQL() const { return sql_; }
  void SetSQL(const std::vector<std::string>& lines);
  // One text; lines split at line breaks.
  void SetSQLText(const std::string& text);
  std::string SQLText() const;
  void ClearSQL() { SetSQL({}); }
  const std::string& ProcessedText() const { return processedText_; }

  bool ParamCheck() const { return paramCheck_; }
  void SetParamCheck(bool value);
  std::vector<TParam>& Params() { return params_; }
  // Raises "Parameter '%s' not found".
  TParam& ParamByName(const std::string& name);
  void SetParamString(const std::string& name, const std::string& value);
  void SetParamInteger(const std::string& name, std::int32_t value);
  void SetParamFloat(const std::string& name, double value);
  void SetParamNull(const std::string& name, TFieldType type);

  // ---- settings --------------------------------------------------------------------------
  bool RequestLive = false;
  std::int32_t MaxRowCount() const { return maxRowCount_; }
  // onlyCounted: the first rows whose number alone is wanted (blank where
  // the engine can leave them unread).
  void SetMaxRowCount(std::int32_t value, std::int32_t onlyCounted = 0);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  // Only one SELECT may be prepared (anything else is refused before a
  // table is touched).
  bool SingleSelectOnly() const { return singleSelectOnly_; }
  void SetSingleSelectOnly(bool value);
  bool CanModify() const override { return TLDBDataSet::CanModify() && !readOnly_; }

  TDataSource* DataSource() const { return masterLink_.DataSource(); }
  void SetDataSource(TDataSource* source);
  bool IsLinkedTo(const TDataSet* master) const override;

  std::function<void(TDataSet&, int percent, bool& abort)> OnQueryProgress;
  std::int32_t Tag = 0;

  // ---- running ---------------------------------------------------------------------------
  bool Prepared() const { return prepared_; }
  void SetPrepared(bool value);
  void Prepare() { SetPrepared(true); }
  void Unprepare() { SetPrepared(false); }
  // Runs any statement; a SELECT leaves the query open on its result,
  // anything else leaves it closed and unprepared.
  void ExecuteStatement();
  void ExecSQL() { ExecuteStatement(); }
  std::int32_t RowsAffected() const { return rowsAffected_; }
  // The open result's rows before MaxRowCount cut them, -1 when unknown
  // (the run stopped at the limit, or the session is remote).
  std::int64_t RowsBeforeLimit() const { return rowsBeforeLimit_; }
  double ExecutionTime() const { return executionTime_; }
  // Kind of the prepared statement (the statement model's codes).
  std::uint8_t StatementKind() const;

  void CloseForDatabase() override;
  void SetUsageBit(int bit, bool on) override;
  // Re-opens on new master values.
  void RefreshParams();

 protected:
  std::unique_ptr<TDataCursor> CreateCursor() override;
  void FreeCursor() override;

 private:
  void TextChanged();
  void CreateStatement(const std::string& text);
  void DropStatement();
  void SetPreparedState(bool value);
  TDataCursor* OpenResultCursor();
  TDataCursor* RunStatement();
  void SetParamsFromMaster();
  void RequireClosed() const;

  std::vector<std::string> sql_;
  std::string processedText_;
  bool paramCheck_ = true;
  std::vector<TParam> params_;
  std::vector<bool> paramBound_;
  std::unique_ptr<TQueryStatement> statement_;
  bool prepared_ = false;
  bool executing_ = false;
  TDataCursor* executedCursor_ = nullptr;
  std::int32_t maxRowCount_ = -1;
  std::int32_t rowsOnlyCounted_ = 0;
  bool readOnly_ = false;
  bool singleSelectOnly_ = false;
  std::int32_t rowsAffected_ = 0;
  std::int64_t rowsBeforeLimit_ = -1;
  double executionTime_ = 0;
  TLDBQueryDataLink masterLink_{*this};
};

}  // namespace ldb
