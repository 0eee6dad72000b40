// The storage, expression and cursor services the SQL layer uses, under the
// names the SQL layer's code speaks of them.
//
// Most services keep one name on both sides; the few that the lower layers
// named differently, or that they do not offer in the form the statements
// need, are adapted here and nowhere else, so that the SQL layer never grows
// a second copy of a lower layer's helper.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_token.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/optimizer.h"
#include "engine/expressions/type_check.h"
#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/services/locales.h"
#include "engine/services/sql_callbacks.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"

namespace ldb {

// A 32-byte character set (SPACE CHARS, INCLUDE CHARS of a text index): bit
// (c mod 8) of byte (c div 8) is set for character c.
using TCharSet = std::array<std::uint8_t, 32>;

inline bool CharSetIsEmpty(const TCharSet& set) {
  for (std::uint8_t byte : set)
    if (byte != 0) return false;
  return true;
}

inline bool CharSetHas(const TCharSet& set, unsigned char c) { return (set[c >> 3] >> (c & 7)) & 1; }

// The characters of a text as a set.
inline TCharSet TextToCharSet(std::string_view text) {
  TCharSet set{};
  for (unsigned char c : text) set[c >> 3] = static_cast<std::uint8_t>(set[c >> 3] | (1u << (c & 7)));
  return set;
}

// A text split at blanks; runs of blanks give no empty items.
inline std::vector<std::string> SplitAtBlanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The cursor's locale sort: the cursor keeps it as a field.
inline std::uint16_t GetSortID(const TDataCursor& cursor) { return cursor.Layout().SortID; }

// Facts of the cursor's open table; none for a cursor on a server's table.
inline int SecondaryIndexCount(const TDataCursor& cursor) {
  return cursor.GetTable() ? cursor.GetTable()->IndexFile().GetSecondaryIndexCount() : 0;
}
inline bool InternalPrimaryIndex(const TDataCursor& cursor) {
  return cursor.GetTable() && cursor.GetTable()->IndexFile().GetInternalPrimaryIndex();
}
inline int TableFieldNumberByName(const TDataCursor& cursor, const std::string& name) {
  return cursor.GetTable() ? cursor.GetTable()->DataFile().FieldNumberByName(name) : 0;
}
// Whether some field of the cursor is computed (not stored).
inline bool HasComputedFields(const TDataCursor& cursor) {
  for (int n = 1; n <= cursor.Layout().FieldCount; ++n)
    if (cursor.Fields().GetFieldDescriptor(n).NotStored()) return true;
  return false;
}

// The SQL layer's raise: code 11949 with `message` as the extra text, so the
// engine message reads "SQL error - " + message.
[[noreturn]] inline void RaiseSqlError(const std::string& message) {
  RaiseEngineError(LDB_SQLPARSE, {}, {}, {}, {}, {}, {}, message);
}

}  // namespace ldb
