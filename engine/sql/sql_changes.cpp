// INSERT, UPDATE and DELETE, the definition statements and the transaction
// statements.
#include "engine/sql/sql_changes.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"
#include "engine/sql/sql_join_planner.h"
#include "engine/sql/sql_join_walk.h"
#include "engine/sql/statement_queries.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_locks.h"

namespace ldb {

namespace {

// Closes a cursor on every way out of a statement; a close that fails there
// has nothing left to report to.
struct TCursorCloser {
  TDataCursor& c;
  // An exception that leaves a destructor ends the process, so the failure is swallowed here; the
  // error already on its way out, if there is one, stays the one reported.
  ~TCursorCloser() {
    try {
      c.Close();
    } catch (...) {
    }
  }
};

// Size of the local buffers that hold one non-BLOB value. Copies into them are capped at 250 or
// 251 bytes, so the zero-filled rest ends a text.
constexpr std::size_t kValueBytes = 256;

// Binder for the values of a plain INSERT. It turns down column names, because ExecInsertValues
// evaluates those values with no row to read from.
class TNoColumns : public IColumnBinder {
 public:
  bool BindColumnToken(TExpToken&) override { return false; }
};

// Binder for UPDATE values: names resolve against the statement's source tables, so a value may be
// computed from the row being changed or from a joined one.
class TSourceBinder : public IColumnBinder {
 public:
  explicit TSourceBinder(TDataQuery& query) : query_(query) {}
  bool BindColumnToken(TExpToken& token) override { return query_.BindSourceColumn(token); }

 private:
  TDataQuery& query_;
};

// Values of INSERT ... SELECT read the SELECT's current result row.
class TResultRowValues : public IColumnValueSource {
 public:
  // The row is held by pointer and not copied, so it must outlive this object and keep its
  // contents while values are evaluated.
  TResultRowValues(TDataQuery& query, const std::uint8_t* record) : query_(query), record_(record) {}
  // The record passed by the evaluator is ignored; the one given to the constructor is read.
  void FetchColumnValue(const std::uint8_t*, TExpToken& token) override { query_.FetchResultColumn(record_, token); }

 private:
  TDataQuery& query_;
  const std::uint8_t* record_;
};

bool IsDateTimeType(std::uint8_t type) { return type == kFieldDate || type == kFieldTime || type == kFieldTimestamp; }

std::string InvalidIndexField(const std::string& name, const std::string& index) {
  return "Invalid field name '" + name + "'" + " specified for index " + "'" + index + "'";
}

}  // namespace

// ---- binding -------------------------------------------------------------------------------

void TStatementChange::MatchTargetColumns(bool allowStar) {
  // Resolves the written column list to fields of the target table in two passes: '*' is expanded
  // first, then each name is looked up and its type and size are filled in. Entry i of the update
  // fields belongs to entry i of the update values, so both passes keep the written order.
  TSourceTable& target = *Query.FirstSource();
  TDataCursor& cursor = *target.Cursor();
  std::vector<std::unique_ptr<TUpdateField>> written, expanded;
  // Swapping with an empty vector takes the list out of the query; until the swap after the loop
  // the query has no update fields.
  Query.SwapUpdateFields(written);
  for (auto& field : written) {
    if (field->ColumnName == "*") {
      if (!allowStar)
        RaiseSqlError("Invalid column name '*' or table correlation name '" + field->TableName +
                      "' specified in table columns");
      // The star stands for the table's fields in their table order: with columns A, B and C it
      // becomes three entries, which then need three values.
      for (int n = 1; n <= cursor.Layout().FieldCount; ++n) {
        const TFieldDescriptor d = cursor.Fields().GetTableFieldDescriptor(n);
        auto column = std::make_unique<TUpdateField>(Query);
        column->ColumnName = d.Name();
        column->ColumnText = d.Name();
        expanded.push_back(std::move(column));
      }
    } else {
      expanded.push_back(std::move(field));
    }
  }
  Query.SwapUpdateFields(expanded);
  for (auto& field : Query.UpdateFields()) {
    TSourceTable* table = nullptr;
    std::int16_t number = 0;
    // In a joined UPDATE a name may well resolve to another source table. Writing is limited to
    // the first source, so such a match is refused like an unknown name.
    if (!Query.FindSourceColumn(field->TableName, field->ColumnName, table, number) || table != &target)
      RaiseSqlError("Invalid column name '" + field->ColumnName + "'" + " or table correlation name " + "'" +
                    field->TableName + "'" + " specified in table columns");
    const TFieldDescriptor d = cursor.Fields().GetTableFieldDescriptor(number);
    field->Table = table;
    field->FieldNumber = number;
    // The entry takes over the table's own spelling and its stored size and scale, which
    // WriteTargetValue later converts to. ColumnText is left as it was and serves the mismatch
    // message in CheckUpdateValues.
    field->ColumnName = d.Name();
    field->TableName = table->Alias;
    field->Type = d.Type();
    field->Subtype = d.Subtype();
    field->Size = d.StoredSize();
    field->Scale = d.StoredDecimals();
    if (d.Type() == kFieldBlob) Query.MarkBlobColumns();
  }
  // Compared after the expansion, so a star counts as all its columns. Later loops index both
  // lists with one counter and rely on the sizes being equal.
  if (Query.UpdateFields().size() != Query.UpdateValues().size())
    RaiseSqlError("The number of values must match the number of table columns");
}

// Types the value expressions and holds plain constants against their columns before a row is
// touched. Columns, parameters, nulls and computed values pass here, as their content is known at
// run time; WriteTargetValue converts or refuses them row by row. MatchTargetColumns has to run
// first, since the field types come from it.
void TStatementChange::CheckUpdateValues() {
  TSourceBinder sources(Query);
  TNoColumns none;
  TTypeCheckContext context;
  context.ErrorCode = LDB_SQLPARSE;
  context.Owner = &Query;
  for (std::size_t i = 0; i < Query.UpdateValues().size(); ++i) {
    TUpdateValue& value = *Query.UpdateValues()[i];
    const TUpdateField& field = *Query.UpdateFields()[i];
    // The values of INSERT ... SELECT are column references built by PrepareChange with their
    // types already set, so there is nothing to bind or check.
    if (!Query.InsertSelect()) {
      context.ContextText = Query.Kind() == skUpdate ? "update values" : "insert values";
      context.Binder = Query.Kind() == skUpdate ? static_cast<IColumnBinder*>(&sources) : &none;
      // UPDATE values name columns by quoted texts too; INSERT values are
      // texts.
      CheckExpressionTypes(context, *value.Value, nullptr, Query.Kind() == skUpdate);
    }
    const TExpToken& v = *value.Value;
    if (v.TokenClass != tcConstant || v.IsNull || v.IsParameter || v.DataType == field.Type) continue;
    if (v.DataType == kFieldString && IsDateTimeType(field.Type)) {
      std::uint8_t buffer[kValueBytes] = {};
      // At most 250 bytes go into the zeroed buffer, so the text stays zero-terminated. The
      // conversion is a trial whose result is dropped; WriteTargetValue converts again when the
      // row is written.
      std::memcpy(buffer, v.Value(), std::min<std::size_t>(std::max(v.Size, 0), 250));
      if (!AnsiStrToDateTimeValue(buffer, field.Type))
        RaiseSqlError("Date, time, or timestamp expression expected, instead found '" + value.ValueText + "'" +
                      " in update values");
      continue;
    }
    // Assignment is judged by the rule for '=': a constant that may be compared with the column
    // may also be assigned to it.
    if (!OperandTypesCompatible(opEqual, field.Type, field.Subtype, v.DataType, v.SubType))
      RaiseSqlError("Type mismatch between column '" + field.ColumnText + "' and constant '" + value.ValueText +
                    "' in update values");
  }
}

// Opens the tables and binds columns and values ahead of execution. The order is fixed: matching
// columns needs the target's open cursor, and checking values needs the matched fields. A DELETE
// has no values and is done once its joins are bound.
void TStatementChange::PrepareChange() {
  if (Query.Kind() == skInsert) {
    Query.FirstSource()->Level = 1;
    Query.FirstSource()->Open(false);
    TJoinPlanner(Query).AllocateRecordBuffers();
    // A SELECT brings no value expressions, so one column token is made for each of its columns.
    // When the rows are inserted, TResultRowValues fills these tokens from the current result row.
    if (Query.InsertSelect() && Query.InsertQuery() != nullptr) {
      std::vector<std::unique_ptr<TUpdateValue>> values;
      for (const auto& column : Query.InsertQuery()->Columns()) {
        auto value = std::make_unique<TUpdateValue>(Query);
        value->ValueText = column->ExpressionText;
        TExpTree reference(NewExpToken());
        reference->TokenClass = tcColumn;
        reference->Name = column->Name;
        reference->Text = column->Name;
        reference->TableName = column->TableName;
        // This is the column's place in the SELECT's result, not in the target table; the target's
        // field number sits in the update field with the same index.
        reference->FieldNumber = static_cast<std::uint16_t>(column->ResultFieldNumber);
        reference->DataType = column->ResultType;
        reference->SubType = column->ResultSubtype;
        reference->Size = column->ResultSize;
        reference->Scale = column->ResultScale;
        value->Value = std::move(reference);
        values.push_back(std::move(value));
      }
      // Has to come before MatchTargetColumns, which compares the number of values with the number
      // of columns.
      Query.SetUpdateValues(std::move(values));
    }
    MatchTargetColumns(true);
    CheckUpdateValues();
    for (const auto& table : Query.AutoIncTables())
      if (!table->Cursor()) table->Open(true);
    return;
  }
  // UPDATE and DELETE may join further tables, so all sources are opened here, whereas INSERT
  // opens its target alone.
  Query.OpenSourceTables();
  for (const auto& table : Query.AutoIncTables())
    if (!table->Cursor()) table->Open(true);
  TJoinPlanner(Query).BindJoins();
  if (Query.Kind() == skUpdate) {
    MatchTargetColumns(false);
    CheckUpdateValues();
  }
}

// ---- writing values ------------------------------------------------------------------------------

void TStatementChange::WriteTargetValue(TDataCursor& cursor, std::uint8_t* record, const TUpdateField& field,
                                        const TExpToken& value, const char* statementName) {
  // Puts one evaluated value into the record image, by one of three ways: null, BLOB, or a short
  // value converted in a local buffer. Appending or modifying the table's record is left to the
  // caller. The statement name serves the error text.
  const int number = field.FieldNumber;
  // Tested first, so a null of whatever type skips both the BLOB path and the conversion.
  if (value.IsNull) {
    cursor.Fields().SetField(number, record, false, false, nullptr);
    return;
  }
  if (field.Type == kFieldBlob) {
    // A negative size counts as empty. Text may include its closing zero byte in Size, which does
    // not belong in the stored BLOB: "abc" with Size 4 is written as 3 bytes. One such byte is cut
    // at most, and binary values keep theirs.
    std::int64_t length = std::max<std::int32_t>(value.Size, 0);
    if ((value.DataType == kFieldString || value.SubType == kSubtypeMemo) && length > 0 &&
        value.Value()[length - 1] == 0)
      --length;
    // The old value is replaced whole: it is not read.
    CheckCursorResult(cursor, cursor.Blobs().ReplaceBlob(number, record, false, value.Value(), length),
                      Query.TableName());
    return;
  }
  std::uint8_t buffer[kValueBytes] = {};
  // The copy is bounded by the value's size, by the token's capacity and by 251, so a Size of 300
  // with a capacity of 400 copies 251 bytes. The limit leaves zero bytes at the end of the buffer
  // and lets the length fit the single byte passed to ConvertFieldValue.
  const std::int32_t have = std::clamp<std::int32_t>(value.Size, 0, std::min(251, value.ValueCapacity));
  std::memcpy(buffer, value.Value(), static_cast<std::size_t>(have));
  if (value.DataType != field.Type) {
    bool converted;
    // Conversion works in place: the buffer holds the source value going in and the column's form
    // coming out. Text meant for a date, time or timestamp column has a parser of its own.
    if (value.DataType == kFieldString && IsDateTimeType(field.Type)) converted = AnsiStrToDateTimeValue(buffer, field.Type);
    else
      converted = ConvertFieldValue(value.DataType, static_cast<std::uint8_t>(have), value.Scale, field.Type, field.Size,
                                    field.Scale, buffer);
    if (!converted)
      RaiseSqlError(std::string("Type mismatch between column ") + field.ColumnName + " and constant value " +
                    std::string(value.TokenClass == tcConstant ? value.ValueText() : "") + " in " + statementName +
                    " statement");
  }
  cursor.Fields().SetField(number, record, false, false, buffer);
}

// ---- INSERT, UPDATE, DELETE ------------------------------------------------------------------------

namespace {
// Rows an INSERT's run of appends makes room for at first; more only grow it.
constexpr std::int64_t kInsertRunGuess = 4096;
// Bytes of record images a DELETE hands the cursor at once (its keys come
// on top).
constexpr std::int64_t kDeleteRunBytes = 16 << 20;
}  // namespace

// Builds one record in memory and appends it. Defaults go in first, so columns the statement does
// not name keep them while named ones are overwritten. Unlike ExecChangeRows, it starts no
// transaction itself.
void TStatementChange::ExecInsertValues() {
  TSourceTable& target = *Query.FirstSource();
  TDataCursor& cursor = *target.Cursor();
  // Set on each run, whether true or false, so that the choice of an earlier run on the same
  // cursor does not carry over.
  cursor.Changes().SuppressAutoInc(Query.NoAutoInc());
  std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
  cursor.Changes().InitRecordDefaults(record.data());
  const auto sort = static_cast<std::uint16_t>(Query.SortId());
  try {
    for (std::size_t i = 0; i < Query.UpdateValues().size(); ++i) {
      // No row and no column source are passed, which holds because the binder for these values
      // accepts no columns.
      TExpTokenPtr value =
          EvaluateExpression(*Query.UpdateValues()[i]->Value, nullptr, nullptr, Query.LanguageId(), sort);
      WriteTargetValue(cursor, record.data(), *Query.UpdateFields()[i], *value, "INSERT");
    }
    // Rows added to an empty shared table inside a transaction have their
    // keys gathered and built into the trees sorted, before anything reads
    // them. (An exclusive cursor's run would last until it is ended.)
    if (!cursor.GetOptions().Exclusive && cursor.GetDatabase().InTransaction())
      cursor.Maintenance().BeginAppendRun(kInsertRunGuess);
    cursor.Changes().AppendRecord(record.data(), false);
  } catch (...) {
    // Values written before the failure may have opened BLOBs for a record that was not appended;
    // they are released before the error travels on.
    cursor.Blobs().FreeAllBlobs(true);
    throw;
  }
  // The BLOBs written for the record are in the table now; kept open they
  // would pile up over repeated runs.
  cursor.Blobs().FreeAllBlobs(true);
  Query.Outcome().RowCount = 1;
}

// INSERT ... SELECT, UPDATE and DELETE. The qualifying rows are gathered
// first and changed afterwards, so a change never moves a row into the part
// of the walk that is still to come (an UPDATE of an indexed column would
// otherwise meet its own rows again).
void TStatementChange::ExecChangeRows() {
  // Works in two phases within one try block: gathering fills either inserts or the flat arrays
  // below, then the apply phase goes through them in the same order. In a join the first source is
  // the table changed, and the others are just read.
  TSourceTable& target = *Query.FirstSource();
  TDataCursor& cursor = *target.Cursor();
  const auto sort = static_cast<std::uint16_t>(Query.SortId());
  if (Query.Kind() != skDelete) cursor.Changes().SuppressAutoInc(Query.NoAutoInc());
  TDataDirectory& database = cursor.GetDatabase();
  // Noted before StartTransaction, since InTransaction holds true afterwards. The final commit and
  // the rollback are done here just when the transaction was started here; otherwise they stay
  // with the caller.
  const bool ownTransaction = !database.InTransaction();
  std::int64_t interval = Query.CommitInterval();
  if (!Query.CommitIntervalGiven() || interval <= 0) {
    const TDataSession& session = database.Session();
    // Without a usable interval, commits follow the session's buffer sizes. With 1048576 buffer
    // bytes and 1024-byte records, 2 * 1048576 / 1024 gives 2048 rows; a DataBufferRecords of 1000
    // lowers that to 1000.
    interval = std::min<std::int64_t>(2LL * session.DataBufferBytes / std::max<int>(cursor.Layout().RecordSize, 1),
                                      session.DataBufferRecords);
    // Large records can bring the quotient down to 0, and the interval is a divisor below.
    interval = std::max<std::int64_t>(interval, 1);
  }
  // Handed to ReportProgress, which can set it to end the walk.
  bool abort = false;
  int reported = 0;
  const int step = Query.ProgressStep();
  Query.Outcome().RowCount = 0;

  // The rows to change, kept flat: each row's bookmark is a slice of one
  // byte array and its new values a slice of one token array, so gathering
  // allocates nothing per row.
  struct TChange {
    // In delete runs no bookmarks are stored, so this stays 0 and Record names the row; in the
    // other cases Record stays 0 and this offset counts.
    std::size_t Mark = 0;  // offset of the bookmark in marks
    std::int32_t Record = 0;  // physical number
  };
  // A local table deletes its rows in runs (each index loses their keys a
  // leaf at a time); a remote one row by row.
  const bool deleteRuns = Query.Kind() == skDelete && !cursor.IsRemote();
  std::vector<TChange> changes;
  std::vector<std::uint8_t> marks;
  // Row c owns the slots from c * valueCount on: with 3 values per row, row 2 has slots 6, 7 and
  // 8. A DELETE keeps none.
  std::vector<TExpTokenPtr> values;
  const std::size_t valueCount = Query.Kind() == skUpdate ? Query.UpdateValues().size() : 0;
  // Whole copies of the SELECT's result rows, all held in memory until they are inserted.
  std::vector<std::vector<std::uint8_t>> inserts;

  if (ownTransaction) database.StartTransaction();
  try {
    if (Query.Kind() == skInsert) {
      // The SELECT must have been run by now, as its result cursor is read from the beginning
      // here.
      TDataCursor& source = *Query.InsertQuery()->Outcome().ResultCursorObject;
      std::vector<std::uint8_t> row(source.Layout().RecordSize, 0);
      source.SetToBegin();
      while (true) {
        const TErrorCode code = source.GetNextRecord(row.data());
        // The end of the rows is an expected outcome, so it is tested before the code goes to
        // CheckCursorResult.
        if (code == LDB_EOF) break;
        CheckCursorResult(source, code);
        inserts.push_back(row);
      }
    } else {
      TJoinWalk walk(Query, Query.Run());
      walk.ResetFilters();
      Query.CheckConditionTypes();
      TJoinPlanner(Query).SplitJoinConditions();
      for (const auto& s : Query.Sources()) s->Cursor()->Refresh();
      walk.PushWhere();
      // At least 1, so the percentage below can be computed for an empty table.
      const std::int32_t total = std::max<std::int32_t>(cursor.Navigator().RecordCount(), 1);
      std::int32_t counter = 0;
      // The bookmark of the row walked and that of the last row kept; a run
      // of deletes names its records by physical number instead, which
      // tells them apart as a bookmark does. A single table's walk meets
      // each record once: only a join may meet the target's record again,
      // so only a join compares them.
      const bool joined = Query.Sources().size() > 1;
      std::vector<std::uint8_t> bookmark, last;
      std::int32_t record = 0, lastRecord = 0;
      auto name = [&] {
        if (deleteRuns) record = cursor.Navigator().PhysicalRecordNumber();
        else cursor.Navigator().CopyBookmark(bookmark);
      };
      auto sameAsLast = [&] { return deleteRuns ? record == lastRecord : bookmark == last; };
      if (walk.FirstJoinedRow()) {
        do {
          if (abort) break;
          // A join needs the row's name at once to compare it with the last row kept. A single
          // table puts this off until the conditions hold, so rejected rows cost no bookmark copy.
          if (joined) name();
          if (!joined || !sameAsLast()) {
            ++counter;
            // Rounds to the nearest whole percent. With 200 records and a step of 5, the ninth row
            // gives 4.5 + 0.5 = 5 and triggers the first report.
            const int percent = static_cast<int>(100.0 * counter / total + 0.5);
            if (percent >= reported + step) {
              Query.ReportProgress(percent, abort);
              reported = percent;
            }
          }
          // In a do loop, continue goes to the condition, so a rejected row still advances the
          // walk through NextJoinedRow.
          if (!walk.RowConditionsHold()) continue;
          if (!joined) name();
          // A record that consecutive joined rows change again counts once,
          // with the values of the last of them.
          const bool again = joined && !changes.empty() && sameAsLast();
          if (again) {
            // Removes the values of the earlier joined row, as the loop below adds their
            // replacements; the entry in changes stays. With 2 values per row and 6 tokens held, 4
            // remain and 2 are added.
            values.resize(values.size() - valueCount);
          } else {
            // The offset is taken before the bookmark's bytes are added, so it points to their
            // start.
            changes.push_back({marks.size(), record});
            if (!deleteRuns) marks.insert(marks.end(), bookmark.begin(), bookmark.end());
          }
          // Evaluated during the walk because the source cursors stand on this joined row now; the
          // apply phase repositions the target alone.
          for (std::size_t i = 0; i < valueCount; ++i)
            values.push_back(
                EvaluateExpression(*Query.UpdateValues()[i]->Value, nullptr, &Query, Query.LanguageId(), sort));
          // Hands the bookmark over without copying; the buffer received in exchange is
          // overwritten by the next call of name.
          last.swap(bookmark);
          lastRecord = record;
        } while (walk.NextJoinedRow());
      }
      // The changes go to the records themselves, whatever the filters say.
      cursor.Filters().DropFilter(kAllFilters);
      Query.Run().Edges.clear();
    }

    std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
    std::int64_t done = 0;
    // Counts one finished row and commits at multiples of the interval: 2500 rows with an interval
    // of 1000 commit after 1000 and 2000, and the final commit takes the last 500. Inside a
    // caller's transaction this happens just when the statement gave an interval.
    auto changed = [&] {
      ++done;
      Query.Outcome().RowCount = static_cast<std::int32_t>(done);
      if ((ownTransaction || Query.CommitIntervalGiven()) && done % interval == 0) {
        database.CommitTransaction(false, true);
        cursor.Locks().SaveChangeCounters();
      }
    };
    if (Query.Kind() == skInsert) {
      // The number of rows is known by now, so the run is sized by it and needs no guess as in
      // ExecInsertValues.
      if (!cursor.GetOptions().Exclusive) cursor.Maintenance().BeginAppendRun(std::int64_t(inserts.size()));
      for (const auto& row : inserts) {
        // One buffer serves all rows, so it is set back to the defaults each time; otherwise
        // columns the statement does not name could keep content from the row before.
        cursor.Changes().InitRecordDefaults(record.data());
        // This reader hides the token array of the same name, which an INSERT leaves empty.
        TResultRowValues values(*Query.InsertQuery(), row.data());
        for (std::size_t i = 0; i < Query.UpdateValues().size(); ++i) {
          TExpTokenPtr value =
              EvaluateExpression(*Query.UpdateValues()[i]->Value, row.data(), &values, Query.LanguageId(), sort);
          WriteTargetValue(cursor, record.data(), *Query.UpdateFields()[i], *value, "INSERT");
        }
        cursor.Changes().AppendRecord(record.data(), false);
        // Released row by row once the record is appended, so that open BLOBs do not pile up over
        // a long SELECT.
        cursor.Blobs().FreeAllBlobs(true);
        changed();
      }
    } else if (deleteRuns) {
      std::vector<std::int32_t> records;
      records.reserve(changes.size());
      for (const TChange& change : changes) records.push_back(change.Record);
      // Runs end where an interval commit falls and hold a bounded number
      // of record images and keys.
      const std::int64_t most = std::max<std::int64_t>(1, kDeleteRunBytes / std::max<int>(cursor.Layout().RecordSize, 1));
      const bool commits = ownTransaction || Query.CommitIntervalGiven();
      for (std::size_t at = 0; at < records.size();) {
        std::int64_t size = std::min<std::int64_t>(std::int64_t(records.size() - at), most);
        // Shortens the run to end exactly at the next commit: with an interval of 1000 and 700
        // rows done, 300 are left. The result is at least 1, so the loop keeps moving.
        if (commits) size = std::min<std::int64_t>(size, interval - done % interval);
        // The return value may be lower than the run's size. Rows reported as deleted are counted,
        // while the position moves on by the whole run, so no row is handed over twice.
        const std::int64_t deleted = cursor.Changes().DeleteRecords(std::span(records).subspan(at, std::size_t(size)));
        for (std::int64_t i = 0; i < deleted; ++i) changed();
        at += std::size_t(size);
      }
    } else {
      for (std::size_t c = 0; c < changes.size(); ++c) {
        const TChange& change = changes[c];
        // A row whose bookmark can no longer be reached is passed over and not counted.
        if (!cursor.Navigator().SetToBookmark(marks.data() + change.Mark)) continue;
        std::memset(record.data(), 0, cursor.Layout().RecordSize);
        CheckCursorResult(cursor, cursor.GetCurrentRecord(record.data()));
        if (Query.Kind() == skUpdate) CheckCursorResult(cursor, cursor.GetCurrentRecord(record.data(), true));
        // Reached for remote tables, since local deletes took the branch with runs.
        if (Query.Kind() == skDelete) {
          cursor.Changes().DeleteRecord(record.data(), false);
        } else {
          try {
            for (std::size_t i = 0; i < valueCount; ++i)
              WriteTargetValue(cursor, record.data(), *Query.UpdateFields()[i], *values[c * valueCount + i], "UPDATE");
            cursor.Changes().ModifyRecord(record.data(), true, false);
          } catch (...) {
            // The half-changed record is given up and its BLOBs are released before the outer
            // handler rolls back, or leaves the transaction to the caller.
            cursor.Changes().CancelRecord();
            cursor.Blobs().FreeAllBlobs(true);
            throw;
          }
        }
        changed();
      }
    }
    // Commits the rows since the last interval commit, or all of them when no interval was
    // reached.
    if (ownTransaction) database.CommitTransaction(true, true);
  } catch (...) {
    // Takes back what came after the last interval commit; batches committed earlier stay in the
    // table.
    if (ownTransaction) database.RollbackTransaction();
    throw;
  }
  // The count rarely lands on exactly 100, for instance with a large step or an INSERT, so the end
  // is reported here unless the walk already did it.
  if (reported != 100) Query.ReportProgress(100, abort);
}

// ---- definition statements ----------------------------------------------------------------------

namespace {

// Gives the position in the vector, not the field's number, or -1 when no name matches. Case is
// ignored.
int FindDefinedField(const std::vector<TFieldDescriptor>& fields, const std::string& name) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (SameTextIgnoringCase(fields[i].Name(), name)) return static_cast<int>(i);
  return -1;
}

// Turns a parsed index clause into a descriptor, with its columns looked up by name in the given
// fields. CollectColumnNames must have run on the clause before. A text index gets a fixed name
// and full compression whatever the clause says.
TIndexDescriptor BuildIndex(const TCreateIndex& index, const std::vector<TFieldDescriptor>& fields, bool text) {
  TIndexDescriptor d;
  d.SetName(text ? "Sys Text" : index.Name);
  d.SetUnique(index.Unique);
  d.SetDescending(index.Descending);
  d.SetNoCase(index.NoCase);
  d.SetCompression(text ? static_cast<decltype(index.Compression)>(icFull) : index.Compression);
  // Checked before the count is narrowed to one byte and before the field slots are filled.
  if (index.ColumnNames.size() > kMaxIndexFields) RaiseSqlError("Too many columns specified for index '" + index.Name + "'");
  d.SetFieldCount(static_cast<std::uint8_t>(index.ColumnNames.size()));
  for (std::size_t i = 0; i < index.ColumnNames.size(); ++i) {
    const int at = FindDefinedField(fields, index.ColumnNames[i]);
    if (at < 0)
      RaiseSqlError(text ? "Invalid field name '" + index.ColumnNames[i] + "'" + " specified for text index"
                         : InvalidIndexField(index.ColumnNames[i], index.Name));
    // The descriptor stores the field's number, not its position, so it keeps pointing to the same
    // column when ALTER TABLE moves columns about.
    d.SetFieldNumber(static_cast<int>(i), fields[static_cast<std::size_t>(at)].Number());
    d.SetFieldDescending(static_cast<int>(i), index.Descending);
  }
  return d;
}

// Texts longer than the limits are cut without an error: names at 30 bytes, the description,
// minimum, maximum and default at 50.
TFieldDescriptor FieldOf(const TCreateField& field, std::uint16_t number) {
  TFieldDescriptor d;
  d.SetNumber(number);
  d.SetName(field.Name.substr(0, 30));
  d.SetType(field.Type);
  d.SetSubtype(field.Subtype);
  d.SetDeclaredSize(field.Length);
  d.SetDeclaredDecimals(field.Scale);
  d.SetDescription(field.Description.substr(0, 50));
  d.SetRequired(field.Required);
  d.SetCharCase(field.CharCase);
  d.SetMinimum(field.MinValue.substr(0, 50));
  d.SetMaximum(field.MaxValue.substr(0, 50));
  d.SetDefault(field.DefaultValue.substr(0, 50));
  return d;
}

}  // namespace

void TStatementChange::ExecCreateTable() {
  Query.Outcome().RowCount = 0;
  // A result cursor made earlier for the statement is reused, else one is created; the other
  // definition methods begin the same way. It comes before the existence test because the table's
  // name is read from its layout.
  TDataCursor& cursor =
      Query.Outcome().OwnedResultCursor ? *Query.Outcome().OwnedResultCursor : Query.CreateResultCursor();
  if (Query.Definition().IfNotExists &&
      Query.Outcome().ResultDatabase->TableExists(cursor.Layout().TableName, Query.InMemory()))
    return;
  TCreateDefinition definition;
  // With no index clause the table has no primary key columns, which the definition has to permit
  // explicitly.
  definition.AllowFieldlessPrimary = Query.Definition().CreateIndexes.empty();
  TTableDefinition& table = definition.Table;
  // Fields are numbered from 1 in written order and must all be in place before the indexes, whose
  // columns BuildIndex looks up among them.
  for (std::size_t i = 0; i < Query.Definition().CreateFields.size(); ++i)
    table.Fields.push_back(FieldOf(*Query.Definition().CreateFields[i], static_cast<std::uint16_t>(i + 1)));
  for (const auto& index : Query.Definition().CreateIndexes) {
    index->CollectColumnNames();
    // Index clauses of CREATE TABLE describe the primary key, which lives in slot 0 and is made
    // unique whatever the clause says.
    table.Indexes[0] = BuildIndex(*index, table.Fields, false);
    table.Indexes[0].SetUnique(true);
  }
  if (Query.Definition().TextIndex) {
    Query.Definition().TextIndex->CollectColumnNames();
    // The text index has the last slot, apart from the primary index in 0 and the secondary ones
    // that start at 1.
    table.Indexes[kIndexSlotCount - 1] = BuildIndex(*Query.Definition().TextIndex, table.Fields, true);
  }
  table.LanguageId = Query.LanguageId();
  table.SortId = static_cast<std::uint16_t>(Query.SortId());
  table.BlobBlockSize = static_cast<std::uint32_t>(Query.Definition().BlobBlockSize);
  table.Description = Query.Definition().Description;
  table.Encrypted = Query.Definition().Encrypted;
  table.Password = Query.Definition().Password;
  table.UserMajorVersion = static_cast<std::uint16_t>(Query.Definition().UserMajorVersion);
  table.UserMinorVersion = static_cast<std::uint16_t>(Query.Definition().UserMinorVersion);
  definition.SpaceChars = Query.Definition().SpaceChars;
  definition.IncludeChars = Query.Definition().IncludeChars;
  // Left alone when no stop words were given, so the definition keeps its initial list.
  if (Query.Definition().StopWordsGiven) definition.StopWords = Query.Definition().StopWords;
  cursor.Options().Exclusive = true;
  cursor.Maintenance().CreateTable(definition);
}

void TStatementChange::ExecCreateIndex() {
  Query.Outcome().RowCount = 0;
  TDataCursor& cursor =
      Query.Outcome().OwnedResultCursor ? *Query.Outcome().OwnedResultCursor : Query.CreateResultCursor();
  cursor.Options().Exclusive = true;
  cursor.Open();
  // Declared after the open, so the cursor is closed on the early return as well as on an error.
  TCursorCloser closer{cursor};
  const TCreateIndex& index = *Query.Definition().CreateIndexes.front();
  if (Query.Definition().IfNotExists && cursor.Maintenance().IndexNameExists(index.Name)) return;
  std::vector<TFieldDescriptor> fields;
  // The index columns are resolved against the fields of the table as it stands, not against the
  // statement.
  for (int n = 1; n <= cursor.Layout().FieldCount; ++n) fields.push_back(cursor.Fields().GetTableFieldDescriptor(n));
  Query.Definition().CreateIndexes.front()->CollectColumnNames();
  cursor.Maintenance().AddIndex(BuildIndex(*Query.Definition().CreateIndexes.front(), fields, false));
}

// Describes the complete new table and has it rebuilt. The present settings, fields and indexes
// are read from the open cursor first, then the statement's clauses are laid over them, so
// whatever a clause does not mention must be carried over here.
void TStatementChange::ExecAlterTable() {
  Query.Outcome().RowCount = 0;
  TDataCursor& cursor =
      Query.Outcome().OwnedResultCursor ? *Query.Outcome().OwnedResultCursor : Query.CreateResultCursor();
  cursor.Options().Exclusive = true;
  TStatementQueries& statement = *Query.Statement();
  cursor.Callbacks().SetPasswordCallback([&statement](TDataCursor&) { return statement.AskPassword(); });
  cursor.Open();
  // Needed just for the open. The callback refers to the statement, so it is taken off before the
  // cursor can outlive that.
  cursor.Callbacks().SetPasswordCallback(nullptr);
  TCursorCloser closer{cursor};
  TCreateDefinition definition;
  TTableDefinition& table = definition.Table;
  // Encryption and password follow the same flag: a clause replaces both, and without one both are
  // kept.
  table.Encrypted =
      Query.Definition().EncryptedGiven ? Query.Definition().Encrypted : cursor.Maintenance().IsEncrypted();
  table.Password = Query.Definition().EncryptedGiven ? Query.Definition().Password : cursor.Maintenance().GetPassword();
  table.LanguageId = Query.LanguageGiven() ? Query.LanguageId() : cursor.Layout().LocaleID;
  table.SortId = Query.SortGiven() ? static_cast<std::uint16_t>(Query.SortId()) : cursor.Maintenance().GetSortID();
  table.BlobBlockSize = Query.Definition().BlobBlockSizeGiven
                            ? static_cast<std::uint32_t>(Query.Definition().BlobBlockSize)
                            : cursor.Blobs().GetBlobBlockSize();
  table.Description =
      Query.Definition().DescriptionGiven ? Query.Definition().Description : cursor.Maintenance().GetDescription();
  table.UserMajorVersion = Query.Definition().UserMajorGiven
                               ? static_cast<std::uint16_t>(Query.Definition().UserMajorVersion)
                               : cursor.Maintenance().GetUserMajorVersion();
  table.UserMinorVersion = Query.Definition().UserMinorGiven
                               ? static_cast<std::uint16_t>(Query.Definition().UserMinorVersion)
                               : cursor.Maintenance().GetUserMinorVersion();

  std::vector<TFieldDescriptor>& fields = table.Fields;
  // Added columns are numbered above the highest number in use: with 1, 2 and 5 present the next
  // gets 6. Existing columns keep theirs, which the copied index descriptors refer to.
  std::uint16_t highest = 0;
  for (int n = 1; n <= cursor.Layout().FieldCount; ++n) {
    fields.push_back(cursor.Fields().GetTableFieldDescriptor(n));
    highest = std::max(highest, fields.back().Number());
  }
  // The position found holds until the next insert or erase in the list, so it is looked up anew
  // for each item.
  auto find = [&](const std::string& name) {
    const int at = FindDefinedField(fields, name);
    if (at < 0) RaiseSqlError("Column " + name + " not found");
    return static_cast<std::size_t>(at);
  };
  // Items take effect in written order on the list left by the ones before, so a column that was
  // renamed is found by its new name from then on.
  for (const auto& item : Query.Definition().CreateFields) {
    if (item->AddItem) {
      TFieldDescriptor d = FieldOf(*item, ++highest);
      // AT 0, or a place past the end, appends.
      const std::size_t at = item->Position >= 1 && static_cast<std::size_t>(item->Position) <= fields.size()
                                 ? static_cast<std::size_t>(item->Position - 1)
                                 : fields.size();
      // Places count from 1: with four columns, AT 2 inserts at index 1, while AT 5 goes to index
      // 4, the end.
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(at), d);
    } else if (item->DropItem) {
      fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(find(item->Name)));
    } else if (item->RedefineItem) {
      const std::size_t at = find(item->Name);
      // Starting from a copy keeps the column's number and whatever the clauses below do not
      // mention.
      TFieldDescriptor d = fields[at];
      if (item->TypeGiven) {
        d.SetType(item->Type);
        d.SetSubtype(item->Subtype);
        d.SetDeclaredSize(item->Length);
        d.SetDeclaredDecimals(item->Scale);
      }
      if (!item->NewName.empty()) d.SetName(item->NewName.substr(0, 30));
      if (item->DescriptionGiven) d.SetDescription(item->Description.substr(0, 50));
      if (item->RequiredGiven) d.SetRequired(item->Required);
      if (item->CharCaseGiven) d.SetCharCase(item->CharCase);
      if (item->DefaultGiven) d.SetDefault(item->DefaultValue.substr(0, 50));
      if (item->MinGiven) d.SetMinimum(item->MinValue.substr(0, 50));
      if (item->MaxGiven) d.SetMaximum(item->MaxValue.substr(0, 50));
      fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(at));
      std::size_t place = at;
      // The place is worked out after the column was taken out: with four columns three remain, so
      // position 4 becomes index 3, the end, and position 9 is cut to the same. Position 0 leaves
      // the column where it was.
      if (item->Position > 0) place = std::min<std::size_t>(static_cast<std::size_t>(item->Position - 1), fields.size());
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(place), d);
    }
  }

  const int secondary = SecondaryIndexCount(cursor);
  // True while the table has a primary key of its own. An internal primary index is not copied, so
  // slot 0 stays empty and a fieldless primary index is allowed further down.
  bool ownPrimary = !InternalPrimaryIndex(cursor);
  if (ownPrimary) table.Indexes[0] = TableIndexDescriptor(cursor, 0);
  for (int slot = 1; slot <= secondary; ++slot) table.Indexes[static_cast<std::size_t>(slot)] = TableIndexDescriptor(cursor, slot);
  table.SecondaryIndexCount = secondary;
  table.Indexes[kIndexSlotCount - 1] = TableIndexDescriptor(cursor, kIndexSlotCount - 1);
  for (const auto& index : Query.Definition().CreateIndexes) {
    // Dropping empties slot 0 and clears the flag, so a DROP followed by an ADD in one statement
    // passes the test below.
    if (index->DropItem) {
      table.Indexes[0] = TIndexDescriptor{};
      ownPrimary = false;
      continue;
    }
    // ADD is refused while a key exists; a clause marked neither ADD nor DROP replaces it.
    if (index->AddItem && ownPrimary) RaiseSqlError("Cannot REDEFINE the primary key using the ADD keyword");
    index->CollectColumnNames();
    // Looked up in the edited field list, so the key can use columns this statement has just added
    // or renamed.
    table.Indexes[0] = BuildIndex(*index, fields, false);
    table.Indexes[0].SetUnique(true);
    ownPrimary = true;
  }
  if (Query.Definition().TextIndex) {
    Query.Definition().TextIndex->CollectColumnNames();
    table.Indexes[kIndexSlotCount - 1] = BuildIndex(*Query.Definition().TextIndex, fields, true);
  }
  definition.AllowFieldlessPrimary = !ownPrimary;
  // Without STOP WORDS the table keeps its text-index parameters.
  if (Query.Definition().StopWordsGiven) {
    definition.StopWords = Query.Definition().StopWords;
    definition.SpaceChars = Query.Definition().SpaceChars;
    definition.IncludeChars = Query.Definition().IncludeChars;
  }
  // The restructure opens the table itself.
  cursor.Close();
  cursor.Maintenance().RestructureTable(std::move(definition), Query.Definition().LastAutoInc,
                                        Query.Definition().NoBackup);
}

// Deletes the table through a cursor that is not opened here. With IF EXISTS, a missing table ends
// the statement quietly with a row count of 0.
void TStatementChange::ExecDropTable() {
  Query.Outcome().RowCount = 0;
  TDataCursor& cursor =
      Query.Outcome().OwnedResultCursor ? *Query.Outcome().OwnedResultCursor : Query.CreateResultCursor();
  if (Query.Definition().IfExists &&
      !Query.Outcome().ResultDatabase->TableExists(cursor.Layout().TableName, Query.InMemory()))
    return;
  cursor.Options().Exclusive = true;
  cursor.Maintenance().DeleteTable();
}

void TStatementChange::ExecDropIndex() {
  Query.Outcome().RowCount = 0;
  TDataCursor& cursor =
      Query.Outcome().OwnedResultCursor ? *Query.Outcome().OwnedResultCursor : Query.CreateResultCursor();
  cursor.Options().Exclusive = true;
  cursor.Open();
  TCursorCloser closer{cursor};
  // The name PRIMARY, in whatever case, means the primary key, which DeleteIndex knows by the
  // empty name. For IF EXISTS, an internal primary index counts as having no key.
  if (SameTextIgnoringCase(Query.IndexName(), "PRIMARY")) {
    if (Query.Definition().IfExists && InternalPrimaryIndex(cursor)) return;
    cursor.Maintenance().DeleteIndex("");
    return;
  }
  if (Query.Definition().IfExists && !cursor.Maintenance().IndexNameExists(Query.IndexName())) return;
  cursor.Maintenance().DeleteIndex(Query.IndexName());
}

// Starting requires that no transaction is active, and the other two statements require one. Both
// cases are tested before the database is asked, so the error can name its location.
void TStatementChange::ExecTransaction() {
  Query.Outcome().RowCount = 0;
  TDataDirectory& database = *Query.Statement()->Database;
  const std::string location = database.GetLocation();
  if (Query.Kind() == skStartTransaction) {
    if (database.InTransaction())
      RaiseEngineError(LDB_SQLPARSE, {}, {}, location, {}, {}, {},
                       "Transaction already in progress for database '" + location + "'");
    database.StartTransaction();
    return;
  }
  if (!database.InTransaction())
    RaiseEngineError(LDB_SQLPARSE, {}, {}, location, {}, {}, {},
                     "Transaction not in progress for database '" + location + "'");
  // Whatever is neither a start nor a rollback commits.
  if (Query.Kind() == skRollback) database.RollbackTransaction();
  else database.CommitTransaction(true, true);
}

}  // namespace ldb
