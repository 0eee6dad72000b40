// The parts' own calls (cursor_parts.h).
#include "engine/cursor/cursor_parts.h"

#include <algorithm>

#include "engine/services/key_images.h"

namespace ldb {

// Field by field in the index's order: a descending field (or index) pads
// the other way, and the value bytes of a text take the collation's lowest
// or highest character.
void TCursorIndex::PadKey(std::uint8_t* key, int from, bool high, const TCursorLayout& layout) const {
  const int end = KeySize;
  int at = 0;
  for (int i = 0; i < FieldCount && at < end; ++i) {
    const TFieldDescriptor& f = Fields[std::size_t(i)];
    const int size = FieldKeySize(f.Type(), f.StoredSize()) + 1;
    const bool reversed = layout.LocaleID == 0 ? Descending : (Descending || FieldDescending[std::size_t(i)]);
    const bool wantHigh = high != reversed;
    for (int k = std::max(at, from); k < at + size && k < end; ++k) {
      const bool valueByte = k > at;
      std::uint8_t b = wantHigh ? 0xFF : 0x00;
      if (valueByte && layout.LocaleID != 0 && f.Type() == kFieldString)
        b = wantHigh ? layout.CollationMap[255] : layout.CollationMap[0];
      key[k] = b;
    }
    at += size;
  }
  const bool tailHigh = high != Descending;
  for (int k = std::max(at, from); k < end; ++k) key[k] = tailHigh ? 0xFF : 0x00;
}

}  // namespace ldb
