// Many keys asked of a unique index at once: in ascending order they are
// answered by one walk along the leaves, each sought from the entry where the
// one before it stopped, instead of a descent from the root for each.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/cursor/cursor_probes.h"

#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/key_images.h"

namespace ldb {

void TCursorProbes::HasUniqueKeysInOrder(int field, const std::uint8_t* values, std::size_t valueSize,
                                       std::size_t count, std::vector<std::uint8_t>& found) {
  RequireOpen();
  found.assign(count, 0);
  if (count == 0) return;
  std::vector<std::uint8_t> image(layout_.RecordSize, 0);
  const auto imageOf = [&](std::size_t i) { c_.Fields().SetTableField(field, image.data(), false, values + i * valueSize); };
  const auto askEach = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      imageOf(i);
      found[i] = HasUniqueKey(image.data()) ? 1 : 0;
    }
  };
  if (!ProbesUniqueKeyInIndex() || index_.FieldCount != 1 || field < 1 || field > layout_.FieldCount ||
      c_.Fields().GetTableFieldDescriptor(field).Offset() != index_.Fields[0].Offset())
    return askEach();
  TOperationScope scope(c_.Locks());
  const std::size_t size = index_.KeySize;
  // Keys that order as bytes need no look at their fields.
  const bool asBytes = static_cast<const TIndexCursor&>(c_).KeysCompareAsBytes();
  const auto bytesOrder = [&](const std::uint8_t* a, const std::uint8_t* b) {
    return asBytes ? std::memcmp(a, b, size) : c_.CompareKeys(a, b, index_.KeySize);
  };
  // A key of four to eight bytes that orders as bytes orders as the
  // big-endian integer of them; read as one word (a leaf's slot holds the
  // entry's link after the key, so eight bytes from its start are there).
  const bool asWord = asBytes && size >= 4 && size <= 8;
  const unsigned shift = unsigned(64 - 8 * size);
  const auto wordOf = [shift](const std::uint8_t* key) {
    std::uint64_t word = 0;
    std::memcpy(&word, key, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word >> shift;
  };
  const auto wordOrder = [&](const std::uint8_t* a, const std::uint8_t* b) {
    const std::uint64_t x = wordOf(a), y = wordOf(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  };
  // The key of a value as BuildKey makes it from a record holding it, with
  // no record in between.
  const TFieldDescriptor& descriptor = index_.Fields[0];
  const std::size_t stored = descriptor.IsAutoInc() ? 4 : descriptor.StoredSize();
  const std::size_t fieldKey = FieldKeySize(descriptor.Type(), descriptor.StoredSize());
  if (fieldKey + 1 != size || stored > sizeof(std::uint8_t[256])) return askEach();
  const bool invert = index_.FieldDescending[0] && !index_.Descending;
  // Room after the last key for a whole word.
  std::vector<std::uint8_t> keys(count * size + 8);
  {
    // A plain integer's key is its big-endian image with the sign bit
    // flipped; made here without the general builder once the builder
    // agrees on a value of each sign.
    bool direct = descriptor.Type() == kFieldInteger && stored == 4 && size == 5 && !invert && valueSize >= 4;
    for (const std::int32_t sample : {-53191, 40000}) {
      if (!direct) break;
      std::uint8_t value[4], built[8] = {}, made[5] = {1};
      StoreLE32(value, std::uint32_t(sample));
      EncodeIntegerKey(sample, made + 1);
      built[0] = 1;
      direct = BuildFieldKey(kFieldInteger, 4, value, built, layout_.LocaleID, layout_.SortID, false, index_.NoCase) &&
               std::memcmp(built, made, 5) == 0;
    }
    std::uint8_t value[256] = {};
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* key = keys.data() + i * size;
      key[0] = 1;
      if (direct) {
        EncodeIntegerKey(std::int32_t(LoadLE32(values + i * valueSize)), key + 1);
      } else {
        std::memcpy(value, values + i * valueSize, std::min(stored, valueSize));
        if (!BuildFieldKey(descriptor.Type(), std::uint8_t(stored), value, key, layout_.LocaleID, layout_.SortID, invert, index_.NoCase))
          return askEach();
      }
      if (i == 0) {
        // The record's road for the first, to be sure both give one key.
        TKeyBuffer built;  // BuildKey writes every byte
        imageOf(0);
        if (!BuildIndexKey(c_, image.data(), built.data()) || std::memcmp(built.data(), key, size) != 0) return askEach();
      }
      // Out of the index's order (a descending index, a caller's other
      // order): each key on its own.
      if (i > 0 && (asWord ? wordOrder(key - size, key) : bytesOrder(key - size, key)) > 0) return askEach();
    }
  }
  const auto keyAt = [&](std::size_t i) { return keys.data() + i * size; };
  const auto walk = [&](const auto& compare) {
    TPage leaf;
    int entry = 0;
    std::int64_t recordNo = 0;
    bool positioned = false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* key = keyAt(i);
      // Past this leaf: the next one often holds the key; else a descent.
      // Keys read as words say how far beyond the key lies: further than
      // this leaf's span, the next leaf likely ends before it and would be
      // read for nothing, so sparse keys cost one leaf each, not two.
      if (positioned && compare(key, leaf.GetEntryKey(leaf.EntryCount)) > 0) {
        bool near = true;
        if (asWord) {
          const std::uint64_t first = wordOf(leaf.GetEntryKey(1)), last = wordOf(leaf.GetEntryKey(leaf.EntryCount));
          const std::uint64_t span = last - first + 1;
          near = wordOf(key) - last <= span;
        }
        positioned = near && c_.IndexWalk().NextLeafPage(leaf, entry) && leaf.EntryCount > 0 &&
                     compare(key, leaf.GetEntryKey(leaf.EntryCount)) <= 0;
      }
      if (!positioned) {
        entry = 0;
        c_.IndexWalk().DescendTo(key, true, leaf, entry, recordNo);
        if (entry == 0 || leaf.EntryCount == 0) break;  // an empty index holds nothing
        positioned = true;
        entry = 1;
      }
      // The first entry at or above the key, from where the last key
      // stopped: steps of growing length, then halving.
      int low = std::max(entry, 1);
      int high = leaf.EntryCount + 1;
      for (int step = 1; low < high; step *= 2) {
        const int probe = std::min<int>(low + step - 1, leaf.EntryCount);
        if (compare(leaf.GetEntryKey(probe), key) >= 0) {
          high = probe;
          break;
        }
        low = probe + 1;
      }
      while (low < high) {
        const int middle = low + (high - low) / 2;
        if (compare(leaf.GetEntryKey(middle), key) < 0) low = middle + 1;
        else high = middle;
      }
      entry = low;
      if (entry > leaf.EntryCount || compare(leaf.GetEntryKey(entry), key) != 0) continue;
      const std::int32_t link = leaf.GetEntryLink(entry);
      if (link <= 0) RaiseError(LDB_INDEXCORRUPT);
      found[i] = !c_.Filters().UseBitmap() || c_.Filters().VisibleBitmap().IsSet(link) ? 1 : 0;
    }
  };
  for (int attempt = 0;; ++attempt) {
    try {
      if (asWord) walk(wordOrder);
      else walk(bytesOrder);
      break;
    } catch (const TCursorRestartTag&) {
      // A page showed another process's change: the walk starts again.
      std::fill(found.begin(), found.end(), std::uint8_t(0));
      if (attempt > 1000) throw;
    }
  }
  // A miss takes HasUniqueKey's whole road (a look under the read lock, an
  // older NULL key).
  for (std::size_t i = 0; i < count; ++i) {
    if (found[i]) continue;
    imageOf(i);
    found[i] = UniqueKeyLink(image.data()) != 0 ? 1 : 0;
  }
}

}  // namespace ldb
