// The page road of a cursor's index order: fetching the root, a page, a
// child, descending to a key, an edge or a sequence number, and stepping
// from leaf to leaf, with the checks that tell damage from another
// process's change.
//
// The cursor makes one with itself and hands it out through IndexWalk();
// the filters, the full-text index and the maintenance runs walk the
// current index through it. It owns the descent path the files fill in and
// the counts of leaves passed since the last descent; it reaches the cursor
// only through its public calls and the call-back interface the files
// compare keys through.
//
// Invariants:
//   - A fetch that reports a change of the table throws TCursorRestartTag;
//     the caller's public operation starts again. So does a page that does
//     not fit once another process's commit under way has ended.
//   - A walk never passes more leaves in one direction than the index file
//     has pages (LDB_INDEXCORRUPT otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/files/btree_pages.h"
#include "engine/files/cursor_callbacks.h"
#include "engine/files/index_file.h"

namespace ldb {

class TDataCursor;

class TIndexWalk {
 public:
  explicit TIndexWalk(TDataCursor& cursor) : c_(cursor) {}
  TIndexWalk(const TIndexWalk&) = delete;
  TIndexWalk& operator=(const TIndexWalk&) = delete;

  // The open table's index file.
  TIndexFile& Index() const;
  // The path the files record a descent in.
  TDescentPath& Path() { return path_; }

  // The index file's GetPage for a reader that holds no lock: a page that
  // fails its checks while no change shows gives false (start over) when
  // another process's commit was under way.
  bool GetPage(std::int32_t n, TPage*& page);
  // False for an empty index (no root, or a root without entries).
  bool FetchRoot(TPageRef& root);
  void FetchPage(TPageRef& ref, std::int32_t n);
  // The child of entry `position` of page, in page's place.
  void FetchChild(TPageRef& page, int position);
  // Leaf n, met through a leaf's link, as its disk image in image (the
  // index file's ReadUncachedImage): false when the cache holds it (FetchPage
  // is then the road). A link out of the index is damage; a change of the
  // table restarts.
  bool ReadLeafImage(std::int32_t n, std::uint8_t* image, const std::uint8_t** inRun = nullptr);
  // Raises the index corruption error when sibling, fetched through the
  // forward or backward link of the cursor's copy of a leaf, contradicts it.
  void CheckLeafStep(const TPage& leaf, const TPage& sibling, bool forward);
  // Leaf `number` read as a packed image (ReadLeafImage) after leaf
  // `previous`: reader opened on it when it is a leaf, not a root, with
  // entries, linking back to `previous` and on (not to itself, nor out of
  // the slot's pages); false when it does not fit or its packed form is
  // damaged.
  bool OpenLeafImage(std::optional<TPackedLeafReader>& reader, const std::uint8_t* image, const TPageIndexInfo& info,
                     int slot, std::uint32_t previous, std::uint32_t number) const;
  // A sibling fetched as a page object after a leaf read as an image (page
  // `previous`, last key `last`): a leaf, not a root, linking back, with
  // keys of the size and none below `last`.
  bool FollowsLeafImage(const TPage& sibling, std::uint32_t previous, const std::uint8_t* last, int keySize) const;
  // LDB_INDEXCORRUPT, or a restart when another process changed the table.
  [[noreturn]] void RaiseIndexDamage();
  [[noreturn]] void RaiseCorrupt() const;

  // Descends to the leaf entry for key (FindKeyCounted): the leaf copied to
  // leaf, the entry and its sequence number.
  bool DescendTo(const std::uint8_t* key, bool nearest, TPage& leaf, int& entry, std::int64_t& recordNo);
  // The same with the leaf left fetched in the page cache, not copied (empty
  // when the index is).
  bool DescendTo(const std::uint8_t* key, bool nearest, TPageRef& leaf, int& entry, std::int64_t& recordNo);
  void DescendToEdge(bool last, TPage& leaf, int& entry, std::int64_t& recordNo);
  // Descends through the subtree counts to the leaf holding the key of
  // absolute sequence number `target`, left in `page`; its entry there, or 0
  // for an index without a root.
  int DescendToSequence(std::int64_t target, TPageRef& page);
  // The record number (the link) of key's entry, 0 when the index has none
  // or the filters hide it; a descent that keeps neither the leaf nor a count.
  std::int32_t LinkOfKey(const std::uint8_t* key);
  // LinkOfKey through the leaf `leaf` when the key falls inside it; sets
  // `leaf` to the leaf a descent ends in (0 for a root leaf).
  std::int32_t LinkOfKeyNear(const std::uint8_t* key, std::int32_t& leaf);
  // The links of the entries from key low to key high that the filters let
  // show, in key order, appended to links. Ranges asked in ascending order
  // mostly start in the leaf the last one ended in: `leaf` (0 to start)
  // keeps it, as LinkOfKeyNear's does.
  void AppendRangeLinks(const std::uint8_t* low, const std::uint8_t* high, std::vector<std::int32_t>& links,
                        std::int32_t& leaf);

  // Each entry that the filters let show, as (its key's first field, a
  // four-byte integer in BuildIndexKey's form, read back; its link), in key
  // order, appended to entries; entries whose first field is NULL are left
  // out. One pass along the leaves.
  void AppendFirstIntegers(std::vector<std::pair<std::int32_t, std::int32_t>>& entries);

  bool NextLeafPage(TPage& leaf, int& entry);
  bool PriorLeafPage(TPage& leaf, int& entry);

  // The record numbers of the current index's entries in key order, read
  // from its leaves alone (cursor_index_links.cpp); the position is kept.
  // False, with links empty, when the order is not a whole index whose every
  // entry shows (physical order, a range, a filter, a remote table).
  bool IndexLinks(std::vector<std::int32_t>& links);

  // Leaves passed in one direction since the last descent: a walk never
  // passes more than the index file has pages, whatever its links say.
  void CountLeafStep(bool forward);

 private:
  bool WaitedOutWriter();
  // The entry's link when the filters let it show, else 0.
  std::int32_t VisibleLink(const TPage& leaf, int position) const;
  int Slot() const;

  TDataCursor& c_;
  TDescentPath path_;
  std::int64_t leafStepsForward_ = 0;
  std::int64_t leafStepsBackward_ = 0;
};

}  // namespace ldb
