// Key ranges of one comparison on the first field of the current index: the
// keys an optimised filter condition selects, and the steps of a key to its
// successor or predecessor. They belong to the filters, whose analysis and
// scans build their key ranges from them.
//
// A strict comparison steps the constant's value bytes only. When the step
// runs past the highest (or lowest) value the comparison selects nothing;
// carrying into the null byte would instead wrap to the other end of the
// present values and select every row.

#include <cstring>

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expressions/exp_token.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"

namespace ldb {

namespace {

bool IsStrict(int code) { return code == opGreater || code == opLess; }

}  // namespace

bool TCursorFilters::CollatedStringByte(int position) const {
  if (c_.Layout().LocaleID == 0 || c_.IsPhysicalOrder() || c_.Index().Slot == kTextIndexSlot || c_.Index().Slot == kDeletedIndexSlot)
    return false;
  int at = 0;
  for (int i = 0; i < c_.Index().FieldCount; ++i) {
    const TFieldDescriptor& f = c_.Index().Fields[std::size_t(i)];
    const int size = FieldKeySize(f.Type(), f.StoredSize()) + 1;
    if (position < at + size) return position > at && f.Type() == kFieldString;
    at += size;
  }
  return false;
}

// Next (or previous) character of the collation that the locale does not
// treat as equal to c; false at the end of the collation.
bool TCursorFilters::StepChar(std::uint8_t& c, bool up) const {
  int index = 0;
  while (index < 256 && c_.Layout().CollationMap[std::size_t(index)] != c) ++index;
  if (index == 256) index = 0;
  for (int k = up ? index + 1 : index - 1; k >= 0 && k < 256; k += up ? 1 : -1) {
    const std::uint8_t next = c_.Layout().CollationMap[std::size_t(k)];
    if (CompareLocaleChars(c_.Layout().LocaleID, c_.Layout().SortID, char(c), char(next)) != 0) {
      c = next;
      return true;
    }
  }
  return false;
}

bool TCursorFilters::StepKeyBytes(std::uint8_t* key, int from, int n, bool up) const {
  for (int k = n - 1; k >= from; --k) {
    if (CollatedStringByte(k)) {
      if (StepChar(key[k], up)) return true;
      key[k] = up ? c_.Layout().CollationMap[0] : c_.Layout().CollationMap[255];
    } else {
      if (up ? key[k] != 0xFF : key[k] != 0x00) {
        key[k] = std::uint8_t(up ? key[k] + 1 : key[k] - 1);
        return true;
      }
      key[k] = up ? 0x00 : 0xFF;
    }
  }
  return false;
}

bool TCursorFilters::IncrementKey(std::uint8_t* key, int n) const {
  if (StepKeyBytes(key, 0, std::min<int>(n, c_.Index().KeySize), true)) return true;
  c_.Index().PadKey(key, 0, !c_.Index().Descending, c_.Layout());
  return false;
}

bool TCursorFilters::DecrementKey(std::uint8_t* key, int n) const {
  if (StepKeyBytes(key, 0, std::min<int>(n, c_.Index().KeySize), false)) return true;
  c_.Index().PadKey(key, 0, c_.Index().Descending, c_.Layout());
  return false;
}

bool TCursorFilters::ComparisonKeyRange(int code, const std::uint8_t* value, int partialLength, std::uint8_t* low,
                                     std::uint8_t* high) const {
  std::memset(low, 0, kKeyBufferSize);
  std::memset(high, 0, kKeyBufferSize);
  // An empty range: the lowest key above the highest in the index order.
  auto empty = [&] {
    c_.Index().PadKey(low, 0, true, c_.Layout());
    c_.Index().PadKey(high, 0, false, c_.Layout());
    return false;
  };
  if (c_.IsPhysicalOrder() || c_.Index().FieldCount == 0 || c_.Index().Slot == kTextIndexSlot ||
      c_.Index().Slot == kDeletedIndexSlot)
    return empty();
  const TFieldDescriptor& f = c_.Index().Fields[0];
  const int size = FieldKeySize(f.Type(), f.StoredSize());
  if (value == nullptr) {
    // A missing or NULL constant: = and LIKE ask for NULL, the others for a value.
    const bool isNull = code == opEqual || code == prLike;
    if (!isNull && code != opNotEqual && code != prNotLike) return empty();
    low[0] = high[0] = isNull ? 0 : 1;
    return MapComparisonRange(low, 1, high, 1);
  }
  low[0] = 1;
  if (!BuildFieldKey(f.Type(), f.IsAutoInc() ? 4 : f.StoredSize(), value, low, c_.Layout().LocaleID, c_.Layout().SortID, false,
                     c_.Index().NoCase))
    RaiseError(LDB_INVALIDKEY);
  // Value bytes the comparison looks at: the whole value, a string's text
  // without its terminator, or the given prefix of it.
  const int valueEnd = f.Type() == kFieldString ? size : size + 1;
  int prefix = size + 1;
  if (partialLength > 0 && f.Type() == kFieldString) prefix = std::min(partialLength, size) + 1;
  if (IsStrict(code) && !StepKeyBytes(low, 1, valueEnd, code == opGreater)) return empty();
  std::memcpy(high, low, std::size_t(size) + 1);
  switch (code) {
    case opGreater:
    case opGreaterEqual:
    case prBetween:
      return MapComparisonRange(low, prefix, high, 1);
    case opLess:
    case opLessEqual:
      return MapComparisonRange(low, 1, high, prefix);
    default:
      return MapComparisonRange(low, prefix, high, prefix);
  }
}

// low and high hold value-order bounds over the first field (their first
// lowPrefix and highPrefix bytes count); turn them into the index's key
// order and fill the rest of each key to the edge of its side.
bool TCursorFilters::MapComparisonRange(std::uint8_t* low, int lowPrefix, std::uint8_t* high, int highPrefix) const {
  const TFieldDescriptor& f = c_.Index().Fields[0];
  const int size = FieldKeySize(f.Type(), f.StoredSize());
  const bool inverted = c_.Layout().LocaleID == 0 && c_.Index().FieldDescending[0] && !c_.Index().Descending;
  const bool reversed = c_.Index().Descending || c_.Index().FieldDescending[0];
  if (inverted) {
    const auto n = std::uint16_t(f.Type() == kFieldString ? size : size + 1);
    InvertKeyBytes(low, n);
    InvertKeyBytes(high, n);
  }
  if (reversed) {
    TKeyBuffer swap{};
    std::memcpy(swap.data(), low, kKeyBufferSize);
    std::memcpy(low, high, kKeyBufferSize);
    std::memcpy(high, swap.data(), kKeyBufferSize);
    std::swap(lowPrefix, highPrefix);
  }
  // The open side of a one-sided comparison is bounded by the present
  // values (prefix 1): fill its value bytes to their far end, then the rest.
  PadFieldBytes(low, lowPrefix, false);
  PadFieldBytes(high, highPrefix, true);
  c_.Index().PadKey(low, size + 1, false, c_.Layout());
  c_.Index().PadKey(high, size + 1, true, c_.Layout());
  return c_.CompareKeys(low, high, c_.Index().KeySize) <= 0;
}

// Fills the first field's bytes from `from` with the lowest (highest) value
// in the key order, keeping the null byte.
void TCursorFilters::PadFieldBytes(std::uint8_t* key, int from, bool high) const {
  const TFieldDescriptor& f = c_.Index().Fields[0];
  const int end = FieldKeySize(f.Type(), f.StoredSize()) + 1;
  const std::uint8_t nullByte = key[0];
  TKeyBuffer padded{};
  std::memcpy(padded.data(), key, kKeyBufferSize);
  c_.Index().PadKey(padded.data(), std::max(from, 1), high, c_.Layout());
  std::memcpy(key + std::max(from, 1), padded.data() + std::max(from, 1), std::size_t(std::max(0, end - std::max(from, 1))));
  key[0] = nullByte;
}

bool TCursorFilters::SetComparisonRange(int code, const std::uint8_t* value, int partialLength) {
  RequireOpen();
  if (c_.IsPhysicalOrder()) return false;
  TKeyBuffer low{}, high{};
  const bool found = ComparisonKeyRange(code, value, partialLength, low.data(), high.data());
  TOperationScope scope(c_.Locks());
  c_.Bounds().SetKeyRange(low.data(), high.data());
  return found && c_.Range().First > 0;
}

}  // namespace ldb
