// Insert and delete of keys in one index of the .IDX file.
//
// The cursor selects the index (its IndexSlot) and supplies the key order;
// these routines descend from the root, record the way in the cursor's
// descent path, and keep the tree's invariants:
//   - entries of a page ascend; an internal entry holds the lowest key of its
//     child, so a page's first key equals its entry in the parent;
//   - with subtree counts, each internal entry counts the leaf entries under
//     its child, so the root's counts add up to the keys of the index;
//   - each level is a doubly linked list in key order; the root has no links;
//   - an internal root has kind 0 and at least 2 entries, a leaf root kind 3,
//     all other pages kind 1 (internal) or 2 (leaf).
// Overfull pages split in halves (a root split adds a level), except the
// last page of a level taking a key above all others, which gives only its
// last two entries to the new page so that appends leave full pages behind;
// underfull pages borrow from or merge with a neighbour (a root left with
// one child gives up a level); compressed leaves only go when empty. Freed
// pages go to the index's own free list. Every page, link and position met
// on the way is checked, so a damaged tree raises the index corruption error
// instead of looping or touching memory it should not; a delete of a missing
// key changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/files/btree_pages.h"
#include "engine/files/cursor_callbacks.h"
#include "engine/files/index_file.h"

namespace ldb {

// True when the cursor's current index holds a key equal to key.
bool IndexKeyExists(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key);

// Adds key with its link (the record's physical number).
void InsertIndexKey(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key,
                    std::int32_t link);

// Removes key; a key that is not in the index raises the index corruption
// error and leaves the index unchanged.
void DeleteIndexKey(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key);

// Removes key when the index holds it, with one descent. Absent: the index
// holds no such key and is unchanged. Resynced: a page fetch made the
// cursor take in another writer's changes, so the descent stopped before
// changing anything; the caller looks again (IndexKeyExists starts over).
enum class TKeyRemoval { Removed, Absent, Resynced };
TKeyRemoval RemoveIndexKeyIfPresent(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key);

// Removes keys[0] and the keys after it that its leaf holds right behind it,
// in the order given, with one descent: a run of keys ascending in the
// index's order goes a leaf at a time, the counts above the leaf and its
// place among its neighbours mended once. Returns how many went from the
// front of keys; 0 when keys[0] is not in the index or a page fetch made the
// cursor take in another writer's changes (nothing changed; the caller
// removes that key on its own).
std::size_t RemoveIndexKeysInLeaf(TIndexFile& file, TIndexCursor& cursor, std::span<const std::uint8_t* const> keys);

// Adds keys[0] with links[0], and the keys after it (ascending in the
// index's order, none in the index yet) that belong in the same leaf while
// it has room, with one descent. Returns how many went in; 0 when the leaf
// is full or compressed (the caller inserts that key on its own, which
// splits) or the index is empty.
std::size_t InsertIndexKeysInLeaf(TIndexFile& file, TIndexCursor& cursor, std::span<const std::uint8_t* const> keys,
                                  std::span<const std::int32_t> links);

// The keys of a build, in ascending order, each with its link. A key may be
// made on request: it stays whole until the next request but one (a
// compressed leaf packs each key against the one before it).
class TBulkKeys {
 public:
  virtual ~TBulkKeys() = default;
  virtual std::size_t Count() const = 0;
  virtual const std::uint8_t* Key(std::size_t i) = 0;
  virtual std::int32_t Link(std::size_t i) const = 0;
};

// Builds the cursor's index, which must be empty, from the keys: leaves
// filled in one pass, then each level above them, with the page kinds,
// links, counts and packing that inserts give. The pages of a level share
// their entries evenly, so none is less than half full; compressed leaves
// take entries while their packed size fits.
void BulkLoadIndex(TIndexFile& file, TIndexCursor& cursor, TBulkKeys& keys);
// The same from keys[i] with links[i].
void BulkLoadIndex(TIndexFile& file, TIndexCursor& cursor, std::span<const std::uint8_t* const> keys,
                   std::span<const std::int32_t> links);

}  // namespace ldb
