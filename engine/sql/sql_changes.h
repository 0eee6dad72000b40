// What the statements that change tables do once bound: INSERT (of values
// or of a SELECT's rows), UPDATE and DELETE over the joined rows, the
// definition statements and the transaction statements. It works on the
// query's target and source tables.
#pragma once

#include <cstdint>

#include "engine/sql/sql_statement_model.h"

namespace ldb {

class TStatementChange {
 public:
  explicit TStatementChange(TDataQuery& query) : Query(query) {}

  // Binds the target table, its columns and the values for them.
  void PrepareChange();
  void ExecInsertValues();
  // INSERT ... SELECT, UPDATE and DELETE: the rows the walk gives.
  void ExecChangeRows();
  void ExecCreateTable();
  void ExecCreateIndex();
  void ExecAlterTable();
  void ExecDropTable();
  void ExecDropIndex();
  void ExecTransaction();

 private:
  void MatchTargetColumns(bool allowStar);
  void CheckUpdateValues();
  void WriteTargetValue(TDataCursor& cursor, std::uint8_t* record, const TUpdateField& field, const TExpToken& value,
                        const char* statementName);

  TDataQuery& Query;
};

}  // namespace ldb
