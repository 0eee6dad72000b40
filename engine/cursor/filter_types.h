// The types a cursor's filters are made of and named by: the record test
// of a callback filter, the handle, and the options of a new filter. They
// live outside TDataCursor so that callers name them without the cursor
// (TCursorFilters, cursor_filters.h, is the road to the filters themselves).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/byte_order.h"
#include "engine/expressions/exp_token.h"
#include "engine/services/field_types.h"

namespace ldb {

class TDataCursor;
class TFilter;

// A record test of a callback filter: user data, cursor, record image and
// physical record number; true when the record passes.
using TFilterCallback = std::function<bool(void*, TDataCursor&, const std::uint8_t*, std::int32_t)>;
// The record test of a stored integer field compared with a constant, the
// column on the left. Held as a callback it is still this plain type, so a
// scan recognises it and tests each record by a direct call. A NULL field
// equals no constant, differs from every one and orders against none.
struct TStoredIntegerTest {
  std::size_t At = 0;      // the field's offset in the record
  bool Nullable = true;    // a null byte comes first (AUTOINC has none)
  std::uint8_t Code = 0;   // opEqual .. opLessEqual
  std::uint8_t Type = 0;   // kFieldSmallint, kFieldWord, kFieldInteger or kFieldLargeint
  std::uint8_t Width = 0;  // the stored value's bytes, 1..8
  std::int64_t Value = 0;
  bool operator()(void*, TDataCursor&, const std::uint8_t* record, std::int32_t) const { return Passes(record); }
  bool Passes(const std::uint8_t* record) const {
    if (Nullable && record[At] == 0) return Code == opNotEqual;
    const std::uint8_t* p = record + At + (Nullable ? 1 : 0);
    std::int64_t v = 0;
    if (Type == kFieldInteger && Width == 4) {
      v = std::int32_t(base::LoadLE32(p));
    } else {
      // Any other width is read as the evaluator reads it, through a
      // cleared value buffer.
      std::uint8_t bytes[8] = {};
      std::memcpy(bytes, p, std::min<std::size_t>(Width, 8));
      if (Type == kFieldSmallint) v = std::int16_t(base::LoadLE16(bytes));
      else if (Type == kFieldWord) v = base::LoadLE16(bytes);
      else if (Type == kFieldLargeint) v = std::int64_t(base::LoadLE64(bytes));
      else v = std::int32_t(base::LoadLE32(bytes));
    }
    switch (Code) {
      case opEqual: return v == Value;
      case opNotEqual: return v != Value;
      case opGreater: return v > Value;
      case opLess: return v < Value;
      case opGreaterEqual: return v >= Value;
      default: return v <= Value;
    }
  }
};
struct TFilterDeleter {
  void operator()(TFilter* filter) const;
};
using TFilterPtr = std::unique_ptr<TFilter, TFilterDeleter>;
inline constexpr std::size_t kMaxFilters = 64;
// A filter's handle: an id this cursor never gives out twice, so a handle
// kept past its DropFilter names no other filter. 0 names none.
using TFilterHandle = std::uint64_t;
inline constexpr TFilterHandle kAllFilters = 0;

// What a filter tests and how. Text wins over Tree, Tree over Callback; a
// filter with none of them is refused.
struct TFilterOptions {
  void* UserData = nullptr;  // handed to Callback
  std::string Text{};        // parsed, type-checked and optimised
  TExpToken* Tree = nullptr;
  bool OwnsTree = false;  // the filter deletes Tree
  TFilterCallback Callback{};
  // The callback reads nothing but the deleted flag and the stored fields
  // of the record it is given, and nothing of the cursor: a scan may hand
  // it the record where it lies in the file's buffers, copying none.
  bool ReadsFieldsOnly = false;
  bool Late = false;  // evaluated after the others
  // Made again and again with other constants (a join edge's condition per
  // outer row): its first evaluation may already list the records by value.
  bool Repeated = false;
  bool EstimateCounts = false;
  bool CostCheck = false;
  bool CaseInsensitive = false;   // text comparisons of Text
  bool NoPartialCompare = false;  // Text's "*" is no prefix mark
};

}  // namespace ldb
