// What the storage, expression and cursor layers call in the SQL and dataset
// layer above them.
//
// The lower layers never include the SQL layer; they hold these small
// interfaces instead, and the SQL and dataset components implement them. The
// expression and cursor types named here are declared by the cursor layer.
// Record images are the table's own record layout, one record each; their
// size is known to both sides from the cursor or table they belong to.
#pragma once

#include <cstdint>
#include <string>

namespace ldb {

class TDataCursor;
class TExpToken;
class TExpressionParser;

class ISourceTable;

// One statement or sub-query object of the SQL layer (a TDataQuery).
class IDataQuery {
 public:
  virtual ~IDataQuery() = default;

  // Set for every sub-query the expression parser creates; the SQL layer
  // decides from it and its own rules whether a result is live.
  virtual void SetLiveResultRequested(bool requested) = 0;

  // Called with the parser standing on the SELECT of a sub-select; parses that
  // SELECT from the same parser and returns with the parser on the first token
  // after it. Syntax errors raise LDB_SQLPARSE.
  virtual void ParseSubQuery(TExpressionParser& parser) = 0;

  // Binds a sub-select token to the query's first result column (field
  // number, table name, type, subtype, size, scale, and the source link when
  // the column is read straight from a source). False when that source cannot
  // be found.
  virtual bool BindColumn(TExpToken& token) = 0;

  // The column-binding callback for the query's own clauses: looks the
  // token's qualifier and name up among the source tables and fills the token
  // from the field found; false when no source has the column.
  virtual bool BindSourceColumn(TExpToken& token) = 0;

  // The cursor whose rows the query produces.
  virtual TDataCursor* ResultCursor() = 0;
  // Records visible through the result cursor (its RecordCount), and the
  // number of columns the query's select list produces.
  virtual std::int32_t ResultRecordCount() = 0;
  virtual std::int32_t ResultColumnCount() = 0;

  // Filters the result cursor by `condition` (left operand the outer value,
  // right operand the sub-select node) so that its record count answers
  // IN (SELECT ...). Cursor filter errors pass through.
  virtual void ApplySubQueryFilter(TExpToken& condition) = 0;
  // Whether IN (SELECT ...) holds for `condition` (as ApplySubQueryFilter
  // takes it): by default the filtered result's record count answers; a
  // query may answer from the result's values gathered once instead.
  virtual bool SubSelectHolds(TExpToken& condition) {
    ApplySubQueryFilter(condition);
    return ResultRecordCount() != 0;
  }

  // A source table for LASTAUTOINC and IDENT_CURRENT, owned by the query,
  // opened with its other sources and freed with it.
  virtual ISourceTable& CreateFunctionTable() = 0;
};

// One source table of an SQL statement (a TSourceTable).
class ISourceTable {
 public:
  virtual ~ISourceTable() = default;
  // "/" becomes "\", ".DAT" is dropped, MEMORY names the in-memory database,
  // a path part names its own directory; the correlation name defaults to the
  // table name.
  virtual void ResolveTableName(const std::string& name) = 0;
  virtual TDataCursor* Cursor() = 0;
  // The record ID the last append to the table gave (its cursor's
  // GetLastRecordID); 0 while the table is not open.
  virtual std::int32_t LastRecordID() = 0;
};

// The statement object that owns an expression parser (a TQueryStatement).
// A parser whose owner does not implement this has no "?" parameters and no
// sub-selects.
class IQueryStatement {
 public:
  virtual ~IQueryStatement() = default;
  // Appends a "?" token, in the order of the statement text. The statement
  // fills the values before it runs.
  virtual void AddParameter(TExpToken& token) = 0;
  // Creates an empty sub-query object and registers it; the statement owns it
  // from then on.
  virtual IDataQuery& CreateQuery() = 0;
};

// The binding callback that type checking takes for column references (the
// SQL layer's BindSourceColumn, the cursor's filter-column lookup).
class IColumnBinder {
 public:
  virtual ~IColumnBinder() = default;
  virtual bool BindColumnToken(TExpToken& token) = 0;
};

// Column values during evaluation: fills the value token's value, size and
// NULL flag from the current row of the source its column token links to (a
// BLOB with its whole contents, a memo with a terminating zero byte, a string
// with its length + 1 as size); a token without a source is NULL.
class IColumnValueSource {
 public:
  virtual ~IColumnValueSource() = default;
  virtual void FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) = 0;
};

// The callbacks of the record sort for GROUP BY, AVG and HAVING. The sort
// passes record images and uses each callback only when told it is given.
class IGroupRowCallbacks {
 public:
  virtual ~IGroupRowCallbacks() = default;
  // With `start` set prepares `target` as the first row of a new group;
  // otherwise folds `source` into `target` (source and target may be the same
  // row). Returns true.
  virtual bool FoldGroupRow(bool start, const std::uint8_t* source, std::uint8_t* target) = 0;
  // Completes the AVG columns of an output row whose group has ended.
  virtual bool FinishGroupRow(std::uint8_t* record) = 0;
  // The HAVING condition; false drops the row from the output.
  virtual bool HavingFilter(const std::uint8_t* record) = 0;
};

// An application's record filter (a dataset's OnFilterRecord). It must not
// throw into the cursor: the implementation deals with its handler's
// exceptions itself and answers with the accept value it has.
class IRecordFilter {
 public:
  virtual ~IRecordFilter() = default;
  virtual bool FilterRecord(TDataCursor& cursor, const std::uint8_t* record,
                            std::int32_t physicalRecordNumber) noexcept = 0;
};

}  // namespace ldb
