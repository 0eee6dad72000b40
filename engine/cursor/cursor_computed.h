// The computed fields of one cursor: each one's parsed and typed expression
// and its evaluation into a loaded record image.
//
// A computed field is a cursor field marked not stored. Its expression is
// held here by field number, never in the descriptor, whose bytes stay as
// the file or server gave them. The cursor's field part (cursor_fields.h)
// owns one, made with it and handing it how a value is written into an
// image (its SetField), so that this part needs nothing of the field part's
// own; the cursor's loads call Compute when it has computed fields at all.
// It reads the cursor's layout through the cursor's public calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/cursor/data_cursor.h"

namespace ldb {

class TComputedFields final : public IColumnValueSource {
 public:
  // Writes a value (nullptr for NULL) into field fieldNo of the image.
  using TWriteValue = std::function<void(int fieldNo, std::uint8_t* image, const std::uint8_t* value)>;

  TComputedFields(TDataCursor& cursor, TWriteValue write) : c_(cursor), write_(std::move(write)) {}
  TComputedFields(const TComputedFields&) = delete;
  TComputedFields& operator=(const TComputedFields&) = delete;

  // Installs (or with an empty tree removes) the expression of a field;
  // LDB_OUTOFRANGE for a number outside the cursor's fields.
  void SetExpression(int fieldNo, TExpTree expression);
  // Every field's at once (expressions[0] is field 1; empty for a stored
  // field), as a remote cursor's open hands them over.
  void SetExpressions(std::vector<TExpTree> expressions) { expressions_ = std::move(expressions); }
  const std::vector<TExpTree>& Expressions() const { return expressions_; }
  // Evaluates every computed field of the image and writes it there (NULL
  // when its expression gives NULL).
  void Compute(std::uint8_t* image);
  // The column source of the expressions: the value of the node's field
  // from the image, read by the cursor. A computed field named inside its
  // own evaluation is left as it stands.
  void FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) override;

 private:
  TDataCursor& c_;
  TWriteValue write_;
  std::vector<TExpTree> expressions_;
  // Set while FetchColumnValue runs.
  bool computing_ = false;
};

}  // namespace ldb
