// What the expression language asks of the layers above it.
//
// The language sits below the cursor and the SQL layer; where it needs a
// cursor's services it calls these interfaces, which the cursor implements.
// The SQL layer's side (statements, sub-queries, source tables, column
// binding and column values) is declared in engine/services/sql_callbacks.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/services/sql_callbacks.h"

namespace ldb {

// The cursor behind a bound column (TEXTSEARCH, TEXTOCCURS) or a function
// table (LASTAUTOINC, IDENT_CURRENT).
class IExpressionCursor {
 public:
  virtual ~IExpressionCursor() = default;
  // Whether the column's text holds the search words, by the table's
  // full-text rules.
  virtual bool TextSearch(std::uint16_t fieldNumber, std::string_view search, std::string_view text) = 0;
  virtual std::int32_t TextOccurs(std::uint16_t fieldNumber, std::string_view search, std::string_view text) = 0;
  // The record ID the last append gave.
  virtual std::int32_t GetLastRecordID() = 0;
};

}  // namespace ldb
