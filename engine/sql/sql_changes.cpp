// INSERT, UPDATE and DELETE, the definition statements and the transaction
// statements.
#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_blobs.h"
#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"
#include "engine/sql/statement_queries.h"

namespace ldb {

namespace {

// Closes a cursor on every way out of a statement; a close that fails there
// has nothing left to report to.
struct TCursorCloser {
  TDataCursor& c;
  ~TCursorCloser() {
    try {
      c.Close();
    } catch (...) {
    }
  }
};

constexpr std::size_t kValueBytes = 256;

class TNoColumns : public IColumnBinder {
 public:
  bool BindColumnToken(TExpToken&) override { return false; }
};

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
  TResultRowValues(TDataQuery& query, const std::uint8_t* record) : query_(query), record_(record) {}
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

void TDataQuery::MatchTargetColumns(bool allowStar) {
  TSourceTable& target = *FirstSource();
  TDataCursor& cursor = *target.Cursor();
  std::vector<std::unique_ptr<TUpdateField>> expanded;
  for (auto& field : UpdateFields) {
    if (field->ColumnName == "*") {
      if (!allowStar)
        RaiseSqlError("Invalid column name '*' or table correlation name '" + field->TableName +
                      "' specified in table columns");
      for (int n = 1; n <= cursor.GetFieldCount(); ++n) {
        const TFieldDescriptor d = cursor.GetTableFieldDescriptor(n);
        auto column = std::make_unique<TUpdateField>(*this);
        column->ColumnName = d.Name();
        column->ColumnText = d.Name();
        expanded.push_back(std::move(column));
      }
    } else {
      expanded.push_back(std::move(field));
    }
  }
  UpdateFields = std::move(expanded);
  for (auto& field : UpdateFields) {
    TSourceTable* table = nullptr;
    std::int16_t number = 0;
    if (!FindSourceColumn(field->TableName, field->ColumnName, table, number) || table != &target)
      RaiseSqlError("Invalid column name '" + field->ColumnName + "'" + " or table correlation name " + "'" +
                    field->TableName + "'" + " specified in table columns");
    const TFieldDescriptor d = cursor.GetTableFieldDescriptor(number);
    field->Table = table;
    field->FieldNumber = number;
    field->ColumnName = d.Name();
    field->TableName = table->Alias;
    field->Type = d.Type();
    field->Subtype = d.Subtype();
    field->Size = d.StoredSize();
    field->Scale = d.StoredDecimals();
    if (d.Type() == kFieldBlob) HasBlobColumns = true;
  }
  if (UpdateFields.size() != UpdateValues.size())
    RaiseSqlError("The number of values must match the number of table columns");
}

void TDataQuery::CheckUpdateValues() {
  TSourceBinder sources(*this);
  TNoColumns none;
  TTypeCheckContext context;
  context.ErrorCode = LDB_SQLPARSE;
  context.Owner = this;
  for (std::size_t i = 0; i < UpdateValues.size(); ++i) {
    TUpdateValue& value = *UpdateValues[i];
    const TUpdateField& field = *UpdateFields[i];
    if (!InsertSelect) {
      context.ContextText = Kind == skUpdate ? "update values" : "insert values";
      context.Binder = Kind == skUpdate ? static_cast<IColumnBinder*>(&sources) : &none;
      // UPDATE values name columns by quoted texts too; INSERT values are
      // texts.
      CheckExpressionTypes(context, *value.Value, nullptr, Kind == skUpdate);
    }
    const TExpToken& v = *value.Value;
    if (v.TokenClass != tcConstant || v.IsNull || v.IsParameter || v.DataType == field.Type) continue;
    if (v.DataType == kFieldString && IsDateTimeType(field.Type)) {
      std::uint8_t buffer[kValueBytes] = {};
      std::memcpy(buffer, v.Value(), std::min<std::size_t>(std::max(v.Size, 0), 250));
      if (!AnsiStrToDateTimeValue(buffer, field.Type))
        RaiseSqlError("Date, time, or timestamp expression expected, instead found '" + value.ValueText + "'" +
                      " in update values");
      continue;
    }
    if (!OperandTypesCompatible(opEqual, field.Type, field.Subtype, v.DataType, v.SubType))
      RaiseSqlError("Type mismatch between column '" + field.ColumnText + "' and constant '" + value.ValueText +
                    "' in update values");
  }
}

void TDataQuery::PrepareChange() {
  if (Kind == skInsert) {
    FirstSource()->Level = 1;
    FirstSource()->Open(false);
    AllocateRecordBuffers();
    if (InsertSelect && InsertQuery != nullptr) {
      UpdateValues.clear();
      for (const auto& column : InsertQuery->Columns) {
        auto value = std::make_unique<TUpdateValue>(*this);
        value->ValueText = column->ExpressionText;
        TExpTree reference(NewExpToken());
        reference->TokenClass = tcColumn;
        reference->Name = column->Name;
        reference->Text = column->Name;
        reference->TableName = column->TableName;
        reference->FieldNumber = static_cast<std::uint16_t>(column->ResultFieldNumber);
        reference->DataType = column->ResultType;
        reference->SubType = column->ResultSubtype;
        reference->Size = column->ResultSize;
        reference->Scale = column->ResultScale;
        value->Value = std::move(reference);
        UpdateValues.push_back(std::move(value));
      }
    }
    MatchTargetColumns(true);
    CheckUpdateValues();
    for (const auto& table : AutoIncTables)
      if (!table->Cursor()) table->Open(true);
    return;
  }
  OpenSourceTables();
  for (const auto& table : AutoIncTables)
    if (!table->Cursor()) table->Open(true);
  BindJoins();
  if (Kind == skUpdate) {
    MatchTargetColumns(false);
    CheckUpdateValues();
  }
}

// ---- writing values ------------------------------------------------------------------------------

void TDataQuery::WriteTargetValue(TDataCursor& cursor, std::uint8_t* record, const TUpdateField& field,
                                  const TExpToken& value, const char* statementName) {
  const int number = field.FieldNumber;
  if (value.IsNull) {
    cursor.SetField(number, record, false, false, nullptr);
    return;
  }
  if (field.Type == kFieldBlob) {
    std::int64_t size = 0;
    cursor.CheckResult(cursor.Blobs().OpenBlob(number, record, size, true, false, 2), TableName);
    cursor.CheckResult(cursor.Blobs().TruncateBlob(number, record, false, 0), TableName);
    std::int64_t length = std::max<std::int32_t>(value.Size, 0);
    if ((value.DataType == kFieldString || value.SubType == kSubtypeMemo) && length > 0 &&
        value.Value()[length - 1] == 0)
      --length;
    if (length > 0) cursor.CheckResult(cursor.Blobs().PutBlob(number, record, false, 0, value.Value(), length), TableName);
    return;
  }
  std::uint8_t buffer[kValueBytes] = {};
  const std::int32_t have = std::clamp<std::int32_t>(value.Size, 0, std::min(251, value.ValueCapacity));
  std::memcpy(buffer, value.Value(), static_cast<std::size_t>(have));
  if (value.DataType != field.Type) {
    bool converted;
    if (value.DataType == kFieldString && IsDateTimeType(field.Type)) converted = AnsiStrToDateTimeValue(buffer, field.Type);
    else
      converted = ConvertFieldValue(value.DataType, static_cast<std::uint8_t>(have), value.Scale, field.Type, field.Size,
                                    field.Scale, buffer);
    if (!converted)
      RaiseSqlError(std::string("Type mismatch between column ") + field.ColumnName + " and constant value " +
                    std::string(value.TokenClass == tcConstant ? value.ValueText() : "") + " in " + statementName +
                    " statement");
  }
  cursor.SetField(number, record, false, false, buffer);
}

// ---- INSERT, UPDATE, DELETE ------------------------------------------------------------------------

void TDataQuery::ExecInsertValues() {
  TSourceTable& target = *FirstSource();
  TDataCursor& cursor = *target.Cursor();
  cursor.SuppressAutoInc(NoAutoInc);
  std::vector<std::uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecordDefaults(record.data());
  const auto sort = static_cast<std::uint16_t>(SortId);
  try {
    for (std::size_t i = 0; i < UpdateValues.size(); ++i) {
      TExpTokenPtr value = EvaluateExpression(*UpdateValues[i]->Value, nullptr, nullptr, LanguageId, sort);
      WriteTargetValue(cursor, record.data(), *UpdateFields[i], *value, "INSERT");
    }
    cursor.AppendRecord(record.data(), false);
  } catch (...) {
    cursor.Blobs().FreeAllBlobs(true);
    throw;
  }
  // The BLOBs written for the record are in the table now; kept open they
  // would pile up over repeated runs.
  cursor.Blobs().FreeAllBlobs(true);
  RowCount = 1;
}

// INSERT ... SELECT, UPDATE and DELETE. The qualifying rows are gathered
// first and changed afterwards, so a change never moves a row into the part
// of the walk that is still to come (an UPDATE of an indexed column would
// otherwise meet its own rows again).
void TDataQuery::ExecChangeRows() {
  TSourceTable& target = *FirstSource();
  TDataCursor& cursor = *target.Cursor();
  const auto sort = static_cast<std::uint16_t>(SortId);
  if (Kind != skDelete) cursor.SuppressAutoInc(NoAutoInc);
  TDataDirectory& database = cursor.GetDatabase();
  const bool ownTransaction = !database.InTransaction();
  std::int64_t interval = CommitInterval;
  if (!CommitIntervalGiven || interval <= 0) {
    const TDataSession& session = database.Session();
    interval = std::min<std::int64_t>(2LL * session.DataBufferBytes / std::max<int>(cursor.GetRecordSize(), 1),
                                      session.DataBufferRecords);
    interval = std::max<std::int64_t>(interval, 1);
  }
  bool abort = false;
  int reported = 0;
  const int step = ProgressStep();
  RowCount = 0;

  struct TChange {
    std::vector<std::uint8_t> Bookmark;
    std::vector<TExpTokenPtr> Values;
  };
  std::vector<TChange> changes;
  std::vector<std::vector<std::uint8_t>> inserts;

  if (ownTransaction) database.StartTransaction();
  try {
  if (Kind == skInsert) {
    TDataCursor& source = *InsertQuery->ResultCursorObject;
    std::vector<std::uint8_t> row(source.GetRecordSize(), 0);
    source.SetToBegin();
    while (true) {
      const TErrorCode code = source.GetNextRecord(row.data());
      if (code == LDB_EOF) break;
      source.CheckResult(code);
      inserts.push_back(row);
    }
  } else {
    ResetFilters();
    CheckConditionTypes();
    SplitJoinConditions();
    for (const auto& s : Sources) s->Cursor()->Refresh();
    PushWhere();
    const std::int32_t total = std::max<std::int32_t>(cursor.RecordCount(), 1);
    std::int32_t counter = 0;
    std::vector<std::uint8_t> last;
    if (FirstJoinedRow()) {
      do {
        if (abort) break;
        std::vector<std::uint8_t> bookmark = cursor.GetBookmark();
        if (bookmark != last) {
          ++counter;
          const int percent = static_cast<int>(100.0 * counter / total + 0.5);
          if (percent >= reported + step) {
            ReportProgress(percent, abort);
            reported = percent;
          }
        }
        if (!RowConditionsHold()) continue;
        TChange change;
        change.Bookmark = bookmark;
        if (Kind == skUpdate)
          for (const auto& value : UpdateValues)
            change.Values.push_back(EvaluateExpression(*value->Value, nullptr, this, LanguageId, sort));
        // A record that consecutive joined rows change again counts once.
        if (!changes.empty() && changes.back().Bookmark == change.Bookmark) changes.back() = std::move(change);
        else changes.push_back(std::move(change));
        last = std::move(bookmark);
      } while (NextJoinedRow());
    }
    // The changes go to the records themselves, whatever the filters say.
    cursor.DropFilter(TDataCursor::kAllFilters);
    run_.Edges.clear();
  }

    std::vector<std::uint8_t> record(cursor.GetRecordSize(), 0);
    std::int64_t done = 0;
    auto changed = [&] {
      ++done;
      RowCount = static_cast<std::int32_t>(done);
      if ((ownTransaction || CommitIntervalGiven) && done % interval == 0) {
        database.CommitTransaction(false, true);
        cursor.SaveChangeCounters();
      }
    };
    if (Kind == skInsert) {
      for (const auto& row : inserts) {
        cursor.InitRecordDefaults(record.data());
        TResultRowValues values(*InsertQuery, row.data());
        for (std::size_t i = 0; i < UpdateValues.size(); ++i) {
          TExpTokenPtr value = EvaluateExpression(*UpdateValues[i]->Value, row.data(), &values, LanguageId, sort);
          WriteTargetValue(cursor, record.data(), *UpdateFields[i], *value, "INSERT");
        }
        cursor.AppendRecord(record.data(), false);
        cursor.Blobs().FreeAllBlobs(true);
        changed();
      }
    } else {
      for (TChange& change : changes) {
        if (!cursor.SetToBookmark(change.Bookmark.data())) continue;
        cursor.ClearRecordBuffer(record.data());
        cursor.CheckResult(cursor.GetCurrentRecord(record.data()));
        if (Kind == skUpdate) cursor.CheckResult(cursor.GetCurrentRecord(record.data(), true));
        if (Kind == skDelete) {
          cursor.DeleteRecord(record.data(), false);
        } else {
          try {
            for (std::size_t i = 0; i < change.Values.size(); ++i)
              WriteTargetValue(cursor, record.data(), *UpdateFields[i], *change.Values[i], "UPDATE");
            cursor.ModifyRecord(record.data(), true, false);
          } catch (...) {
            cursor.CancelRecord();
            cursor.Blobs().FreeAllBlobs(true);
            throw;
          }
        }
        changed();
      }
    }
    if (ownTransaction) database.CommitTransaction(true, true);
  } catch (...) {
    if (ownTransaction) database.RollbackTransaction();
    throw;
  }
  if (reported != 100) ReportProgress(100, abort);
}

// ---- definition statements ----------------------------------------------------------------------

namespace {

int FindDefinedField(const std::vector<TFieldDescriptor>& fields, const std::string& name) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (SameTextIgnoringCase(fields[i].Name(), name)) return static_cast<int>(i);
  return -1;
}

TIndexDescriptor BuildIndex(const TCreateIndex& index, const std::vector<TFieldDescriptor>& fields, bool text) {
  TIndexDescriptor d;
  d.SetName(text ? "Sys Text" : index.Name);
  d.SetUnique(index.Unique);
  d.SetDescending(index.Descending);
  d.SetNoCase(index.NoCase);
  d.SetCompression(text ? static_cast<decltype(index.Compression)>(icFull) : index.Compression);
  if (index.ColumnNames.size() > kMaxIndexFields) RaiseSqlError("Too many columns specified for index '" + index.Name + "'");
  d.SetFieldCount(static_cast<std::uint8_t>(index.ColumnNames.size()));
  for (std::size_t i = 0; i < index.ColumnNames.size(); ++i) {
    const int at = FindDefinedField(fields, index.ColumnNames[i]);
    if (at < 0)
      RaiseSqlError(text ? "Invalid field name '" + index.ColumnNames[i] + "'" + " specified for text index"
                         : InvalidIndexField(index.ColumnNames[i], index.Name));
    d.SetFieldNumber(static_cast<int>(i), fields[static_cast<std::size_t>(at)].Number());
    d.SetFieldDescending(static_cast<int>(i), index.Descending);
  }
  return d;
}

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

void TDataQuery::ExecCreateTable() {
  RowCount = 0;
  TDataCursor& cursor = OwnedResultCursor ? *OwnedResultCursor : CreateResultCursor();
  if (IfNotExists && ResultDatabase->TableExists(cursor.GetTableName(), InMemory)) return;
  TDataCursor::TCreateDefinition definition;
  definition.AllowFieldlessPrimary = CreateIndexes.empty();
  TTableDefinition& table = definition.Table;
  for (std::size_t i = 0; i < CreateFields.size(); ++i)
    table.Fields.push_back(FieldOf(*CreateFields[i], static_cast<std::uint16_t>(i + 1)));
  for (const auto& index : CreateIndexes) {
    index->CollectColumnNames();
    table.Indexes[0] = BuildIndex(*index, table.Fields, false);
    table.Indexes[0].SetUnique(true);
  }
  if (TextIndex) {
    TextIndex->CollectColumnNames();
    table.Indexes[kIndexSlotCount - 1] = BuildIndex(*TextIndex, table.Fields, true);
  }
  table.LanguageId = LanguageId;
  table.SortId = static_cast<std::uint16_t>(SortId);
  table.BlobBlockSize = static_cast<std::uint32_t>(BlobBlockSize);
  table.Description = Description;
  table.Encrypted = Encrypted;
  table.Password = Password;
  table.UserMajorVersion = static_cast<std::uint16_t>(UserMajorVersion);
  table.UserMinorVersion = static_cast<std::uint16_t>(UserMinorVersion);
  definition.SpaceChars = SpaceChars;
  definition.IncludeChars = IncludeChars;
  if (StopWordsGiven) definition.StopWords = StopWords;
  cursor.SetExclusive(true);
  cursor.CreateTable(definition);
}

void TDataQuery::ExecCreateIndex() {
  RowCount = 0;
  TDataCursor& cursor = OwnedResultCursor ? *OwnedResultCursor : CreateResultCursor();
  cursor.SetExclusive(true);
  cursor.Open();
  TCursorCloser closer{cursor};
  const TCreateIndex& index = *CreateIndexes.front();
  if (IfNotExists && cursor.IndexNameExists(index.Name)) return;
  std::vector<TFieldDescriptor> fields;
  for (int n = 1; n <= cursor.GetFieldCount(); ++n) fields.push_back(cursor.GetTableFieldDescriptor(n));
  CreateIndexes.front()->CollectColumnNames();
  cursor.AddIndex(BuildIndex(*CreateIndexes.front(), fields, false));
}

void TDataQuery::ExecAlterTable() {
  RowCount = 0;
  TDataCursor& cursor = OwnedResultCursor ? *OwnedResultCursor : CreateResultCursor();
  cursor.SetExclusive(true);
  TStatementQueries& statement = *Statement;
  cursor.SetPasswordCallback([&statement](TDataCursor&) { return statement.AskPassword(); });
  cursor.Open();
  cursor.SetPasswordCallback(nullptr);
  TCursorCloser closer{cursor};
  TDataCursor::TCreateDefinition definition;
  TTableDefinition& table = definition.Table;
  table.Encrypted = EncryptedGiven ? Encrypted : cursor.IsEncrypted();
  table.Password = EncryptedGiven ? Password : cursor.GetPassword();
  table.LanguageId = LanguageGiven ? LanguageId : cursor.GetLocaleID();
  table.SortId = SortGiven ? static_cast<std::uint16_t>(SortId) : cursor.GetSortID();
  table.BlobBlockSize = BlobBlockSizeGiven ? static_cast<std::uint32_t>(BlobBlockSize) : cursor.Blobs().GetBlobBlockSize();
  table.Description = DescriptionGiven ? Description : cursor.GetDescription();
  table.UserMajorVersion =
      UserMajorGiven ? static_cast<std::uint16_t>(UserMajorVersion) : cursor.GetUserMajorVersion();
  table.UserMinorVersion =
      UserMinorGiven ? static_cast<std::uint16_t>(UserMinorVersion) : cursor.GetUserMinorVersion();

  std::vector<TFieldDescriptor>& fields = table.Fields;
  std::uint16_t highest = 0;
  for (int n = 1; n <= cursor.GetFieldCount(); ++n) {
    fields.push_back(cursor.GetTableFieldDescriptor(n));
    highest = std::max(highest, fields.back().Number());
  }
  auto find = [&](const std::string& name) {
    const int at = FindDefinedField(fields, name);
    if (at < 0) RaiseSqlError("Column " + name + " not found");
    return static_cast<std::size_t>(at);
  };
  for (const auto& item : CreateFields) {
    if (item->AddItem) {
      TFieldDescriptor d = FieldOf(*item, ++highest);
      // AT 0, or a place past the end, appends.
      const std::size_t at = item->Position >= 1 && static_cast<std::size_t>(item->Position) <= fields.size()
                                 ? static_cast<std::size_t>(item->Position - 1)
                                 : fields.size();
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(at), d);
    } else if (item->DropItem) {
      fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(find(item->Name)));
    } else if (item->RedefineItem) {
      const std::size_t at = find(item->Name);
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
      if (item->Position > 0) place = std::min<std::size_t>(static_cast<std::size_t>(item->Position - 1), fields.size());
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(place), d);
    }
  }

  const int secondary = cursor.GetSecondaryIndexCount();
  bool ownPrimary = !cursor.GetInternalPrimaryIndex();
  if (ownPrimary) table.Indexes[0] = cursor.GetIndexDescriptor(0);
  for (int slot = 1; slot <= secondary; ++slot) table.Indexes[static_cast<std::size_t>(slot)] = cursor.GetIndexDescriptor(slot);
  table.SecondaryIndexCount = secondary;
  table.Indexes[kIndexSlotCount - 1] = cursor.GetIndexDescriptor(kIndexSlotCount - 1);
  for (const auto& index : CreateIndexes) {
    if (index->DropItem) {
      table.Indexes[0] = TIndexDescriptor{};
      ownPrimary = false;
      continue;
    }
    if (index->AddItem && ownPrimary) RaiseSqlError("Cannot REDEFINE the primary key using the ADD keyword");
    index->CollectColumnNames();
    table.Indexes[0] = BuildIndex(*index, fields, false);
    table.Indexes[0].SetUnique(true);
    ownPrimary = true;
  }
  if (TextIndex) {
    TextIndex->CollectColumnNames();
    table.Indexes[kIndexSlotCount - 1] = BuildIndex(*TextIndex, fields, true);
  }
  definition.AllowFieldlessPrimary = !ownPrimary;
  // Without STOP WORDS the table keeps its text-index parameters.
  if (StopWordsGiven) {
    definition.StopWords = StopWords;
    definition.SpaceChars = SpaceChars;
    definition.IncludeChars = IncludeChars;
  }
  // The restructure opens the table itself.
  cursor.Close();
  cursor.RestructureTable(std::move(definition), LastAutoInc, NoBackup);
}

void TDataQuery::ExecDropTable() {
  RowCount = 0;
  TDataCursor& cursor = OwnedResultCursor ? *OwnedResultCursor : CreateResultCursor();
  if (IfExists && !ResultDatabase->TableExists(cursor.GetTableName(), InMemory)) return;
  cursor.SetExclusive(true);
  cursor.DeleteTable();
}

void TDataQuery::ExecDropIndex() {
  RowCount = 0;
  TDataCursor& cursor = OwnedResultCursor ? *OwnedResultCursor : CreateResultCursor();
  cursor.SetExclusive(true);
  cursor.Open();
  TCursorCloser closer{cursor};
  if (SameTextIgnoringCase(IndexName, "PRIMARY")) {
    if (IfExists && cursor.GetInternalPrimaryIndex()) return;
    cursor.DeleteIndex("");
    return;
  }
  if (IfExists && !cursor.IndexNameExists(IndexName)) return;
  cursor.DeleteIndex(IndexName);
}

void TDataQuery::ExecTransaction() {
  RowCount = 0;
  TDataDirectory& database = *Statement->Database;
  const std::string location = database.GetLocation();
  if (Kind == skStartTransaction) {
    if (database.InTransaction())
      RaiseEngineError(LDB_SQLPARSE, {}, {}, location, {}, {}, {},
                       "Transaction already in progress for database '" + location + "'");
    database.StartTransaction();
    return;
  }
  if (!database.InTransaction())
    RaiseEngineError(LDB_SQLPARSE, {}, {}, location, {}, {}, {},
                     "Transaction not in progress for database '" + location + "'");
  if (Kind == skRollback) database.RollbackTransaction();
  else database.CommitTransaction(true, true);
}

}  // namespace ldb
