/*
 * Turns SQL lines into a prepared statement, packs parameter values into one buffer per run and
 * gives the result cursor to the dataset. A text change closes and unprepares the query, then
 * rebuilds the processed text. Opening goes from CreateCursor to OpenResultCursor, which prepares
 * if needed, fills unbound parameters from the master record and calls RunStatement.
 * ExecuteStatement runs the statement first and passes a SELECT's cursor to Open through
 * executing_ and executedCursor_. Usage bits tie the statement to the database, and a move of the
 * master record closes and reopens an open query.
 */
#include "engine/components/ldb_query.h"

#include <cstring>

#include "engine/components/component_errors.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/files/data_file.h"
#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "engine/sql/query_statement.h"

namespace ldb {

namespace {

// Upper limit on the parameters of one run, checked before the descriptors are allocated.
constexpr std::size_t kMaxParamDescriptors = 1024;
// Held while a statement is prepared.
constexpr int kPreparedBit = 1;

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

// Accepts CR, LF and CRLF as one break each. A final break adds no empty line: "a\r\nb\n" gives
// "a" and "b". A lone "\n" gives one empty line, while empty text gives no lines at all.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  if (text.empty()) lines.clear();
  return lines;
}

// A string loses its trailing blanks and counts as NULL when nothing is left.
bool ParamHasValue(TParam& param) {
  if (param.IsNull) return false;
  if (param.DataType == ftString || param.DataType == ftFixedChar || param.DataType == ftWideString) {
    // The trimming changes the parameter itself, so "ab  " stays "ab" for later runs. IsNull is
    // left alone even when only blanks were there; the caller learns of the missing value from the
    // result.
    std::size_t end = param.Value.size();
    while (end > 0 && param.Value[end - 1] == ' ') --end;
    param.Value.resize(end);
    return end > 0;
  }
  return true;
}

}  // namespace

// ---- master link ---------------------------------------------------------------------------

void TLDBQueryDataLink::ActiveChanged() {
  if (query_.Active()) query_.RefreshParams();
}

// A null field means the whole record changed. A change to a single field does not re-run the
// query.
void TLDBQueryDataLink::RecordChanged(TField* field) {
  if (field == nullptr && query_.Active()) query_.RefreshParams();
}

void TLDBQueryDataLink::CheckBrowseMode() {
  if (query_.Active()) query_.CheckBrowseMode();
}

// ---- life ------------------------------------------------------------------------------------

TLDBQuery::TLDBQuery(const void* owner) : TLDBDBDataSet(owner) {}

// Close has to run here, while the FreeCursor override is still reachable: it releases the cursor
// that the statement owns. From a base destructor the override would no longer be called.
// Exceptions stop here because a destructor must not let them out.
TLDBQuery::~TLDBQuery() {
  try {
    Close();
  } catch (...) {
  }
  masterLink_.SetDataSource(nullptr);
  statement_.reset();
}

void TLDBQuery::RequireClosed() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset");
}

// The order matters: SetPrepared raises on an open dataset when the prepared state would change.
void TLDBQuery::CloseForDatabase() {
  Close();
  SetPrepared(false);
}

// A prepared statement holds the database through its own bit; clearing the
// last other bit unprepares, which gives the database back.
void TLDBQuery::SetUsageBit(int bit, bool on) {
  // Example: with bits 0 and 1 set, clearing bit 0 finds no other user and drops the statement,
  // which clears bit 1 as well. With bit 2 also set, only bit 0 goes and the statement stays
  // prepared. Clearing the prepared bit itself goes straight to the base class.
  if (!on && bit != kPreparedBit && UsageBit(bit)) {
    bool othersSet = false;
    for (int b = 0; b < 16; ++b) othersSet = othersSet || (b != bit && b != kPreparedBit && UsageBit(b));
    TLDBDBDataSet::SetUsageBit(bit, false);
    if (!othersSet) DropStatement();
    return;
  }
  TLDBDBDataSet::SetUsageBit(bit, on);
}

// ---- text and parameters ---------------------------------------------------------------------

void TLDBQuery::SetSQL(const std::vector<std::string>& lines) {
  // The line count is compared too, because one line holding "a\r\nb" joins to the same text as
  // the two lines "a" and "b".
  if (JoinLines(lines) == JoinLines(sql_) && lines.size() == sql_.size()) return;
  sql_ = lines;
  TextChanged();
}

void TLDBQuery::SetSQLText(const std::string& text) { SetSQL(SplitLines(text)); }

std::string TLDBQuery::SQLText() const { return JoinLines(sql_); }

void TLDBQuery::SetParamCheck(bool value) {
  if (value == paramCheck_) return;
  paramCheck_ = value;
  TextChanged();
}

void TLDBQuery::TextChanged() {
  CloseForDatabase();
  const std::string text = JoinLines(sql_);
  // Without parameter checking the text is passed on unchanged and the existing parameter list is
  // kept as it is.
  if (!paramCheck_) {
    processedText_ = text;
    return;
  }
  std::vector<std::string> names;
  processedText_ = ReplaceParamNames(text, names);
  // Values of parameters that keep their name are carried over.
  std::vector<TParam> fresh;
  // Runs parallel to params_, index by index; both lists are replaced together below.
  std::vector<bool> bound;
  for (const std::string& name : names) {
    TParam param;
    param.Name = name;
    bool wasBound = false;
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].Name == name) {
        param = params_[i];
        wasBound = paramBound_[i];
        break;
      }
    }
    fresh.push_back(std::move(param));
    bound.push_back(wasBound);
  }
  params_ = std::move(fresh);
  paramBound_ = std::move(bound);
}

// Looking a parameter up marks it as bound, even if the caller only reads it. From then on
// SetParamsFromMaster leaves it alone. The comparison is exact, including case.
TParam& TLDBQuery::ParamByName(const std::string& name) {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].Name == name) {
      paramBound_[i] = true;
      return params_[i];
    }
  }
  DatabaseErrorFmt("Parameter '%s' not found", name);
}

void TLDBQuery::SetParamString(const std::string& name, const std::string& value) {
  TParam& p = ParamByName(name);
  p.DataType = ftString;
  p.IsNull = false;
  p.Value = value;
}

void TLDBQuery::SetParamInteger(const std::string& name, std::int32_t value) {
  TParam& p = ParamByName(name);
  p.DataType = ftInteger;
  p.IsNull = false;
  // Numbers are kept as their raw in-memory bytes, here four, not as text.
  p.Value.assign(sizeof value, '\0');
  std::memcpy(p.Value.data(), &value, sizeof value);
}

void TLDBQuery::SetParamFloat(const std::string& name, double value) {
  TParam& p = ParamByName(name);
  p.DataType = ftFloat;
  p.IsNull = false;
  p.Value.assign(sizeof value, '\0');
  std::memcpy(p.Value.data(), &value, sizeof value);
}

void TLDBQuery::SetParamNull(const std::string& name, TFieldType type) {
  TParam& p = ParamByName(name);
  p.DataType = type;
  p.IsNull = true;
  p.Value.clear();
}

// ---- settings ------------------------------------------------------------------------------

void TLDBQuery::SetMaxRowCount(std::int32_t value, std::int32_t onlyCounted) {
  maxRowCount_ = value;
  rowsOnlyCounted_ = onlyCounted;
  // A prepared statement takes the new limit at once, without being prepared again; it applies
  // from its next run.
  if (statement_) statement_->SetMaxRowCount(value, onlyCounted);
}

void TLDBQuery::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  RequireClosed();
  readOnly_ = value;
}

void TLDBQuery::SetSingleSelectOnly(bool value) {
  if (value == singleSelectOnly_) return;
  // The flag reaches a statement only in CreateStatement, so an existing one has to go.
  CloseForDatabase();
  singleSelectOnly_ = value;
}

void TLDBQuery::SetDataSource(TDataSource* source) {
  // Refuses a source that shows this query itself or a dataset that already depends on it,
  // directly or through further masters. Such a loop would make each refresh trigger the next.
  if (source != nullptr && source->DataSet() != nullptr &&
      (source->DataSet() == this || source->DataSet()->IsLinkedTo(this)))
    DatabaseError("Circular data links are not allowed.");
  masterLink_.SetDataSource(source);
}

bool TLDBQuery::IsLinkedTo(const TDataSet* master) const {
  const TDataSet* own = masterLink_.DataSet();
  if (own == nullptr) return false;
  return own == master || own->IsLinkedTo(master);
}

// ---- preparing -------------------------------------------------------------------------------

void TLDBQuery::SetPrepared(bool value) {
  if (value == prepared_) return;
  RequireClosed();
  SetPreparedState(value);
}

// Also used while the dataset is opening on the statement's result.
void TLDBQuery::SetPreparedState(bool value) {
  if (value == prepared_) return;
  if (value) {
    if (processedText_.size() < 2) DatabaseError("No SQL statement available");
    // The bit is set before the statement is created, since creation already uses the database
    // handle. If preparing fails, the bit is taken back and prepared_ stays false.
    TLDBDBDataSet::SetUsageBit(kPreparedBit, true);
    try {
      CreateStatement(processedText_);
    } catch (...) {
      TLDBDBDataSet::SetUsageBit(kPreparedBit, false);
      throw;
    }
    prepared_ = true;
  } else {
    DropStatement();
  }
}

void TLDBQuery::DropStatement() {
  statement_.reset();
  prepared_ = false;
  TLDBDBDataSet::SetUsageBit(kPreparedBit, false);
}

std::uint8_t TLDBQuery::StatementKind() const { return statement_ ? statement_->Kind : std::uint8_t(0); }

// The settings are applied before Prepare. The member is assigned only after Prepare succeeded, so
// a failing text never leaves a half-made statement behind.
void TLDBQuery::CreateStatement(const std::string& text) {
  auto statement = std::make_unique<TQueryStatement>(Database().Handle());
  statement->RequestLive = RequestLive;
  statement->SetMaxRowCount(maxRowCount_, rowsOnlyCounted_);
  statement->SetSingleSelectOnly(singleSelectOnly_);
  TLDBSession* session = &DBSession();
  statement->SetPasswordCallback([session]() { return session->PasswordCallback(); });
  statement->Prepare(text);
  statement_ = std::move(statement);
}

// ---- running -------------------------------------------------------------------------------

void TLDBQuery::SetParamsFromMaster() {
  TDataSet* master = masterLink_.DataSet();
  if (master == nullptr) return;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (paramBound_[i]) continue;
    TField& field = master->FieldByName(params_[i].Name);
    TParam& p = params_[i];
    // An auto-increment value is passed as a plain integer.
    p.DataType = field.DataType() == ftAutoInc ? ftInteger : field.DataType();
    std::vector<std::uint8_t> bytes;
    if (field.IsBlob()) {
      p.IsNull = field.IsNull();
      const std::string text = field.AsString();
      p.Value = text;
    } else {
      p.IsNull = !field.GetData(bytes);
      if (IsStringFieldType(field.DataType())) {
        p.Value = p.IsNull ? std::string() : field.AsString();
      } else {
        p.Value.assign(bytes.begin(), bytes.end());
      }
    }
  }
}

TDataCursor* TLDBQuery::OpenResultCursor() {
  if (sql_.empty()) DatabaseError("No SQL statement available");
  // Does nothing when already prepared, so a statement that is still there is run again with new
  // values.
  SetPreparedState(true);
  SetParamsFromMaster();
  return RunStatement();
}

TDataCursor* TLDBQuery::RunStatement() {
  const std::size_t count = params_.size();
  if (count > kMaxParamDescriptors) DatabaseError("Too many parameters");
  std::vector<TFieldDescriptor> descriptors(count);
  std::int64_t bufferSize = 0;
  // The first pass describes the parameters and lays out the buffer: each takes one flag byte plus
  // its value. With sizes 4 and 8 the offsets are 0 and 5 and the buffer needs 14 bytes. Offsets
  // are 16-bit, hence the limit on the total.
  for (std::size_t i = 0; i < count; ++i) {
    TParam& p = params_[i];
    const std::uint8_t type = ParamFieldType(p);
    if (type == 0) DatabaseErrorFmt("No value for parameter '%s'", p.Name);
    TFieldDescriptor& d = descriptors[i];
    d.SetNumber(std::uint16_t(i + 1));
    d.SetName(p.Name.substr(0, TFieldDescriptor::kNameLength));
    d.SetType(type);
    if (type == kFieldBlob) d.SetSubtype(ParamFieldSubtype(p));
    const std::int32_t size = ParamDataSize(p);
    if (size < 0 || size > 255) DatabaseErrorFmt("No value for parameter '%s'", p.Name);
    d.SetStoredSize(std::uint8_t(size));
    if (p.DataType == ftBCD) d.SetStoredDecimals(4);
    if (bufferSize + size + 1 > 0xFFFF) DatabaseError("Too many parameters");
    d.SetOffset(std::uint16_t(bufferSize));
    bufferSize += size + 1;
  }
  // The extra byte keeps the buffer non-empty when there are no parameters.
  std::vector<std::uint8_t> data(std::size_t(bufferSize) + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    TParam& p = params_[i];
    std::uint8_t* at = data.data() + descriptors[i].Offset();
    const bool has = ParamHasValue(p);
    // The flag byte is 1 for a value and 0 for NULL; the bytes after a 0 stay zero.
    at[0] = has ? 1 : 0;
    if (has) CopyParamValue(p, at + 1);
  }
  if (OnQueryProgress) {
    statement_->SetProgressCallback([this](int percent, bool& abort) { OnQueryProgress(*this, percent, abort); });
  } else {
    // The statement can outlive a run, so a callback from an earlier one is cleared.
    statement_->SetProgressCallback({});
  }
  TDataCursor* cursor = nullptr;
  // Reset before the run, so a failing one does not leave the previous count behind.
  rowsBeforeLimit_ = -1;
  try {
    cursor = statement_->Execute(std::int32_t(count), descriptors.data(), data.data(), bool(OnQueryProgress));
  } catch (const ELDBEngineError& e) {
    if (e.ErrorCode == LDB_SQLPARSE) {
      // After a parse error the statement is dropped, so the next attempt prepares afresh.
      DropStatement();
    }
    throw;
  }
  if (cursor != nullptr && cursor->GetOptions().ReadOnly) readOnly_ = true;
  rowsAffected_ = statement_->RowsAffected;
  rowsBeforeLimit_ = statement_->RowsBeforeLimit;
  executionTime_ = statement_->ExecutionTime;
  return cursor;
}

std::unique_ptr<TDataCursor> TLDBQuery::CreateCursor() {
  // While ExecuteStatement is opening the dataset, the cursor already exists; running the
  // statement again here would execute it twice.
  TDataCursor* cursor = executing_ ? executedCursor_ : OpenResultCursor();
  if (cursor == nullptr) DatabaseError("Error creating cursor handle");
  return std::unique_ptr<TDataCursor>(cursor);
}

void TLDBQuery::FreeCursor() {
  // The statement owns its result cursor; it goes with the statement.
  (void)cursor_.release();
}

void TLDBQuery::ExecuteStatement() {
  RequireClosed();
  // Bit 0 holds the database during the run. A SELECT that opens keeps it; otherwise clearing it
  // through the override also unprepares when nothing else uses the dataset.
  TLDBDBDataSet::SetUsageBit(0, true);
  try {
    TDataCursor* cursor = OpenResultCursor();
    if (statement_->Kind == skSelect && cursor != nullptr) {
      executing_ = true;
      executedCursor_ = cursor;
      try {
        Open();
      } catch (...) {
        executing_ = false;
        executedCursor_ = nullptr;
        throw;
      }
      executing_ = false;
      executedCursor_ = nullptr;
    } else {
      SetUsageBit(0, false);
    }
  } catch (...) {
    // A second failure during this cleanup is swallowed, so the caller sees the original error.
    try {
      SetUsageBit(0, false);
    } catch (...) {
    }
    throw;
  }
}

void TLDBQuery::RefreshParams() {
  TDataSet* master = masterLink_.DataSet();
  DisableControls();
  try {
    // A closed master, or one whose search key is being edited, has no record to take values from,
    // so the query keeps its current result.
    if (master != nullptr && master->Active() && master->State() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

}  // namespace ldb
