// A result column's planned copy (TQueryRun::TColumnCopy) taken from a
// source record image: the row buffer of a joined row, or a record where a
// walk finds it, before anything is copied out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/sql/sql_statement_model.h"

namespace ldb {

// False where the plan has no copy for the column or the image is too short
// for it; the record's field is then left alone.
inline bool CopyStoredColumn(const TQueryRun::TColumnCopy& copy, const std::uint8_t* source, std::size_t sourceSize,
                             std::uint8_t* record) {
  if (copy.Size == 0 || copy.From + 1u + copy.Size > sourceSize) return false;
  const std::uint8_t* stored = source + copy.From;
  const std::uint8_t* value = stored + (copy.AutoInc ? 0 : 1);
  std::uint8_t* target = record + copy.To;
  const bool present = copy.AutoInc || stored[0] != 0;
  if (copy.Count) value = copy.One;
  std::size_t length = present ? copy.Size : 0;
  if (present && copy.Text) {
    length = strnlen(reinterpret_cast<const char*>(value), copy.Size);
    while (length > 0 && value[length - 1] == ' ') --length;
    length = std::min<std::size_t>(length, copy.Size - 1u);
  }
  // The common widths as fixed moves rather than calls.
  switch (length) {
    case 0: break;
    case 2: std::memcpy(target + 1, value, 2); break;
    case 4: std::memcpy(target + 1, value, 4); break;
    case 8: std::memcpy(target + 1, value, 8); break;
    default: std::memcpy(target + 1, value, length);
  }
  if (length < copy.Size) std::memset(target + 1 + length, 0, copy.Size - length);
  target[0] = length > 0 ? 1 : 0;
  return true;
}

}  // namespace ldb
