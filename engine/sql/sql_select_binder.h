// The binding of a parsed SELECT: its sources opened, its columns bound,
// typed and named, live or canned decided (with a live view where an index
// gives the order), the joins planned, ORDER BY, GROUP BY, DISTINCT and
// HAVING bound, and the canned result's fields and table made. It fills the
// query's bound state; nothing here reads a row.
#pragma once

#include <cstddef>
#include <string>

#include "engine/sql/sql_statement_model.h"

namespace ldb {

class TSelectBinder {
 public:
  explicit TSelectBinder(TDataQuery& query) : Query(query) {}

  // Opens the sources, binds and names the columns, decides live or canned,
  // plans joins and conditions, binds ORDER BY, GROUP BY and DISTINCT, and
  // builds the canned result's field list. Opens no result table.
  void PrepareSelect();
  // HAVING reads result columns: every aggregate call in it stands for the
  // result column computing it (a hidden one where none is selected).
  void BindHaving();
  // Creates (or reuses) the canned result table from the result fields.
  void CreateResultTable();

 private:
  void BindSelectColumns();
  void ExpandStarColumns();
  void TypeSelectColumn(TResultField& column);
  void AttachSelectColumn(TResultField& column, std::size_t position);
  std::string DefaultColumnName(const TResultField& column) const;
  std::string UniqueColumnName(const std::string& name, std::size_t position) const;
  void CheckAggregateMix() const;
  void CheckUnionColumns() const;
  bool AnswersWithoutRows() const;
  bool CanBeLive() const;
  // The columns are the table's own fields, in their order, by their names.
  bool ShowsTableFields() const;
  // A limited, index-ordered select of plain columns of its one table.
  bool FitsLiveView() const;
  void BuildViewFields();
  void MatchOrderByIndex();
  void BindOrderBy();
  void BindGroupBy();
  void VetDistinct() const;
  void BuildResultFields();

  TDataQuery& Query;
};

}  // namespace ldb
