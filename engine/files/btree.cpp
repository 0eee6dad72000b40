#include "engine/files/btree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/files/cached_file.h"

namespace ldb {

namespace {

std::int32_t ClampCount(std::int64_t n) {
  return std::int32_t(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::int32_t>::max()));
}

// Fetches a page for maintenance: the table holds its write lock, so a fetch
// that reports a change means the structures cannot be trusted.
void FetchPage(TIndexFile& file, TIndexCursor& cursor, std::int64_t n, TPageRef& ref) {
  if (!file.ValidPageLink(cursor.IndexSlot(), n)) file.RaiseError(LDB_INDEXCORRUPT);
  if (!file.GetPage(cursor, std::int32_t(n), ref.Out())) file.RaiseError(LDB_INDEXCORRUPT);
  if (ref->Freed) file.RaiseError(LDB_INDEXCORRUPT);
}

// A page met at a level of a descent must be a B-tree page of the right kind.
void CheckTreePage(TIndexFile& file, const TPage& page, int level) {
  if (page.Kind > pkRootLeaf) file.RaiseError(LDB_INDEXCORRUPT);
  if (page.IsRoot() != (level == 1)) file.RaiseError(LDB_INDEXCORRUPT);
  if (page.EntryCount == 0) file.RaiseError(LDB_INDEXCORRUPT);
}

// A child met under entry p of parent: a non-root B-tree page whose records
// add up to the parent's count for it. A page whose kind was damaged reads
// its entries in the wrong layout and fails the count.
void CheckChildPage(TIndexFile& file, const TPage& parent, int p, const TPage& child) {
  if (child.Kind > pkRootLeaf || child.IsRoot() || child.EntryCount == 0) file.RaiseError(LDB_INDEXCORRUPT);
  if (parent.KeepsSubtreeCounts() && child.SubtreeTotal() != parent.GetSubtreeCount(p))
    file.RaiseError(LDB_INDEXCORRUPT);
}

// Page number of the page at a level of the recorded path.
std::int32_t PathPageAt(TIndexFile& file, TIndexCursor& cursor, int level) {
  const TDescentPath& path = cursor.DescentPath();
  return level == 1 ? file.RootPageNumber(cursor.IndexSlot()) : path.PageAt(level + 1);
}

// Adds delta to the subtree count of every internal entry on the recorded
// path above the leaf at leafLevel.
void AdjustPathCounts(TIndexFile& file, TIndexCursor& cursor, int leafLevel, int delta) {
  TDescentPath& path = cursor.DescentPath();
  for (int level = 1; level < leafLevel; ++level) {
    TPageRef page(file);
    FetchPage(file, cursor, PathPageAt(file, cursor, level), page);
    const int entry = std::max<int>(path.EntryAt(level), 1);
    if (entry > page->EntryCount) file.RaiseError(LDB_INDEXCORRUPT);
    page->SetSubtreeCount(entry, page->GetSubtreeCount(entry) + delta);
  }
}

enum class TDescent { Insert, Delete };

// Descends from the root to the leaf for key, recording the path. Returns
// the leaf level; the leaf stays fetched in leaf. With `resynced` given, a
// fetch that made the cursor resynchronise returns 0 with *resynced set
// instead of raising, and nothing has changed.
int DescendToLeaf(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key, TDescent mode,
                  TPageRef& leaf, bool* resynced = nullptr) {
  TDescentPath& path = cursor.DescentPath();
  path.SetLevel(1);
  path.ClearPathPages();
  path.ClearPathEntries();
  std::int64_t n = file.RootPageNumber(cursor.IndexSlot());
  TPageRef parent(file);
  int parentEntry = 0;
  for (;;) {
    TPageRef page(file);
    if (resynced) {
      if (!file.ValidPageLink(cursor.IndexSlot(), n)) file.RaiseError(LDB_INDEXCORRUPT);
      if (!file.GetPage(cursor, std::int32_t(n), page.Out())) {
        *resynced = true;
        return 0;
      }
      if (page->Freed) file.RaiseError(LDB_INDEXCORRUPT);
    } else {
      FetchPage(file, cursor, n, page);
    }
    CheckTreePage(file, *page, path.Level());
    if (parent.Get()) CheckChildPage(file, *parent, parentEntry, *page);
    int p;
    if (mode == TDescent::Insert)
      page->FindInsertPosition(cursor, key, p);
    else
      page->FindKeyPosition(cursor, key, p);
    path.SetPathEntry(p);
    if (page->IsLeaf()) {
      leaf.Out() = page.Get();
      page.Out() = nullptr;  // ownership of the pin moves to leaf
      return path.Level();
    }
    parentEntry = std::max(p, 1);
    const std::int32_t child = page->GetEntryLink(parentEntry);
    if (path.Level() >= kMaxIndexLevels) file.RaiseError(LDB_INDEXCORRUPT);
    path.PushPathLevel();
    path.SetPathPage(std::int32_t(n));
    n = child;
    parent.Release();
    parent.Out() = page.Get();
    page.Out() = nullptr;  // the pin moves to parent
  }
}

}  // namespace

// ---- page-level maintenance ---------------------------------------------------

void TPage::UpdateParentKeys(TIndexCursor& cursor, const std::uint8_t* key) {
  TDescentPath& path = cursor.DescentPath();
  std::uint8_t copy[kMaxKeySize];
  std::memcpy(copy, key, KeySize);
  int level = path.Level();
  int position = path.EntryAt(level);
  while (position == 1 && level > 1) {
    TPageRef parent(*File);
    FetchPage(*File, cursor, path.PageAt(level), parent);
    int entry = path.EntryAt(level - 1);
    if (entry == 0) {
      entry = 1;
      path.SetEntryAt(level - 1, 1);
    }
    if (entry > parent->EntryCount) RaiseCorrupt();
    parent->SetEntryKey(entry, copy);
    --level;
    position = entry;
  }
}

void TPage::InsertEntry(TIndexCursor& cursor, const std::uint8_t* key, std::int32_t subtreeCount,
                        std::int32_t link) {
  TDescentPath& path = cursor.DescentPath();
  int p = path.PathEntry();
  InsertEntryAt(key, p);
  path.SetPathEntry(p);
  SetEntryLink(p, link);
  SetSubtreeCount(p, subtreeCount);
  ComputePackedSize();
  UpdateParentKeys(cursor, GetEntryKey(p));
  if (!IsOverfull()) return;

  const bool wasRoot = IsRoot();
  // A key above every other (the next number of a counter, a time stamp)
  // is followed by more of its kind: this page keeps all but its last two
  // entries, so pages filled by appends stay full instead of half empty.
  // Two, not one: a page below the root must never be left with no entry
  // or, as a parent, with no sibling under it for a child to borrow from.
  const bool appended = NextPage == 0 && p == EntryCount;
  TPageRef sibling(*File);
  File->NewPage(cursor, sibling.Out());
  Split(cursor, *sibling, appended);

  if (wasRoot) {
    if (path.Level() != 1) File->RaiseError(LDB_TABLEFULL);
    TPageRef root(*File);
    File->NewPage(cursor, root.Out());
    root->SetKind(pkRootInternal);
    int q = 0;
    root->InsertEntryAt(GetEntryKey(1), q);
    root->SetEntryLink(q, std::int32_t(PageNumber));
    root->SetSubtreeCount(q, ClampCount(SubtreeTotal()));
    root->InsertEntryAt(sibling->GetEntryKey(1), q);
    root->SetEntryLink(q, std::int32_t(sibling->PageNumber));
    root->SetSubtreeCount(q, ClampCount(sibling->SubtreeTotal()));
    root->ComputePackedSize();
    File->SetRootPage(cursor.IndexSlot(), std::int32_t(root->PageNumber));
    path.SetEntryAt(1, 2);
    return;
  }

  const std::int32_t parentNumber = path.PathPage();
  if (parentNumber == 0) RaiseCorrupt();
  TPageRef parent(*File);
  FetchPage(*File, cursor, parentNumber, parent);
  const int level = path.Level();
  path.PopPathLevel();
  int entry = path.PathEntry();
  if (entry == 0) {
    entry = 1;
    path.SetPathEntry(1);
  }
  if (entry > parent->EntryCount || parent->GetEntryLink(entry) != std::int32_t(PageNumber))
    RaiseCorrupt();
  parent->SetSubtreeCount(entry, ClampCount(SubtreeTotal()));
  parent->InsertEntry(cursor, sibling->GetEntryKey(1), ClampCount(sibling->SubtreeTotal()),
                      std::int32_t(sibling->PageNumber));
  path.SetLevel(level);
}

void TPage::Split(TIndexCursor& cursor, TPage& newPage, bool lastTwo) {
  const int n = EntryCount;
  const int moved = lastTwo ? std::min(2, n / 2) : n / 2;
  const int kept = n - moved;
  const std::uint8_t kind = IsInternal() ? pkInternal : pkLeaf;
  SetKind(kind);
  newPage.SetKind(kind);
  newPage.SetEntryCount(moved);
  std::memcpy(newPage.EntryArea(), Slot(kept + 1), std::size_t(moved) * EntrySize());
  SetEntryCount(kept);

  const std::uint32_t oldNext = NextPage;
  if (oldNext != 0) {
    TPageRef next(*File);
    FetchPage(*File, cursor, oldNext, next);
    next->SetPrevPage(newPage.PageNumber);
  }
  newPage.SetNextPage(oldNext);
  newPage.SetPrevPage(PageNumber);
  SetNextPage(newPage.PageNumber);
  Dirty = true;
  newPage.Dirty = true;
  ComputePackedSize();
  newPage.ComputePackedSize();

  if (!IsCompressedLeaf()) return;
  // Packed sizes depend on the neighbours, so halving the count may leave
  // one side too big: move entries across until both fit.
  while (newPage.UsedBytes > kEntryAreaSize && newPage.EntryCount > 1) {
    int p = EntryCount;
    InsertEntryAt(newPage.GetEntryKey(1), p);
    std::memcpy(Slot(p) + KeySize, newPage.Slot(1) + KeySize, std::size_t(EntrySize() - KeySize));
    int first = 1;
    newPage.RemoveEntryAt(first);
    ComputePackedSize();
    newPage.ComputePackedSize();
  }
  while (UsedBytes > kEntryAreaSize && EntryCount > 1) {
    int p = 0;
    newPage.InsertEntryAt(GetEntryKey(EntryCount), p);
    std::memcpy(newPage.Slot(1) + KeySize, Slot(EntryCount) + KeySize, std::size_t(EntrySize() - KeySize));
    int last = EntryCount;
    RemoveEntryAt(last);
    ComputePackedSize();
    newPage.ComputePackedSize();
  }
  if (UsedBytes > kEntryAreaSize || newPage.UsedBytes > kEntryAreaSize) RaiseCorrupt();
}

void TPage::MergeIntoLeft(TIndexCursor& cursor, TPage& left) {
  const int start = left.EntryCount;
  left.SetEntryCount(start + EntryCount);
  std::memcpy(left.Slot(start + 1), Slot(1), std::size_t(EntryCount) * EntrySize());
  left.Dirty = true;
  left.SetNextPage(NextPage);
  if (NextPage != 0) {
    TPageRef next(*File);
    FetchPage(*File, cursor, NextPage, next);
    next->SetPrevPage(left.PageNumber);
  }
  left.ComputePackedSize();
}

void TPage::MergeIntoRight(TIndexCursor& cursor, TPage& right) {
  const int count = EntryCount;
  const int old = right.EntryCount;
  right.SetEntryCount(old + count);
  std::memmove(right.Slot(count + 1), right.Slot(1), std::size_t(old) * EntrySize());
  std::memcpy(right.Slot(1), Slot(1), std::size_t(count) * EntrySize());
  right.Dirty = true;
  right.SetPrevPage(PrevPage);
  if (PrevPage != 0) {
    TPageRef prev(*File);
    FetchPage(*File, cursor, PrevPage, prev);
    prev->SetNextPage(right.PageNumber);
  }
  right.ComputePackedSize();
}

void TPage::BorrowFromLeft(TPage& left) {
  const int total = left.EntryCount + EntryCount;
  const int leftKeeps = (total + 1) / 2;
  const int moved = left.EntryCount - leftKeeps;
  if (moved <= 0) return;
  const int old = EntryCount;
  SetEntryCount(old + moved);
  std::memmove(Slot(moved + 1), Slot(1), std::size_t(old) * EntrySize());
  std::memcpy(Slot(1), left.Slot(leftKeeps + 1), std::size_t(moved) * EntrySize());
  left.SetEntryCount(leftKeeps);
  Dirty = left.Dirty = true;
  ComputePackedSize();
  left.ComputePackedSize();
}

void TPage::BorrowFromRight(TPage& right) {
  const int total = right.EntryCount + EntryCount;
  const int keeps = total / 2;
  const int moved = keeps - EntryCount;
  if (moved <= 0) return;
  const int old = EntryCount;
  SetEntryCount(keeps);
  std::memcpy(Slot(old + 1), right.Slot(1), std::size_t(moved) * EntrySize());
  const int rest = right.EntryCount - moved;
  std::memmove(right.Slot(1), right.Slot(moved + 1), std::size_t(rest) * EntrySize());
  right.SetEntryCount(rest);
  Dirty = right.Dirty = true;
  ComputePackedSize();
  right.ComputePackedSize();
}

void TPage::DeleteEntry(TIndexCursor& cursor, int count) {
  TDescentPath& path = cursor.DescentPath();
  int p = path.PathEntry();
  RemoveEntriesAt(p, count);
  path.SetPathEntry(p);
  ComputePackedSize();
  if (EntryCount > 0) UpdateParentKeys(cursor, GetEntryKey(p));

  if (IsCompressedLeaf()) {
    // A compressed leaf has no fixed capacity: it only goes once empty.
    if (EntryCount == 0) LeaveEmptiedCompressedLeaf(cursor);
    return;
  }
  if (EntryCount >= MaxEntries() / 2) return;
  if (path.PathPage() == 0)
    CollapseRoot(cursor);
  else
    MergeOrBorrow(cursor);
}

void TPage::FreeUnlinked(TIndexCursor& cursor) {
  SetPrevPage(0);
  SetNextPage(0);
  File->FreePage(cursor, *this);
}

// Fetches the parent on the recorded path and steps the path up to it,
// checking that the parent's entry names this page. Returns the entry.
int TPage::EnterParent(TIndexCursor& cursor, TPageRef& parent) {
  TDescentPath& path = cursor.DescentPath();
  FetchPage(*File, cursor, path.PathPage(), parent);
  path.PopPathLevel();
  const int q = path.PathEntry();
  if (q < 1 || q > parent->EntryCount || parent->GetEntryLink(q) != std::int32_t(PageNumber)) RaiseCorrupt();
  return q;
}

void TPage::LeaveEmptiedCompressedLeaf(TIndexCursor& cursor) {
  TDescentPath& path = cursor.DescentPath();
  if (path.PathPage() == 0) {
    FreeUnlinked(cursor);
    File->SetRootPage(cursor.IndexSlot(), 0);
    return;
  }
  if (PrevPage != 0) {
    TPageRef prev(*File);
    FetchPage(*File, cursor, PrevPage, prev);
    prev->SetNextPage(NextPage);
  }
  if (NextPage != 0) {
    TPageRef next(*File);
    FetchPage(*File, cursor, NextPage, next);
    next->SetPrevPage(PrevPage);
  }
  FreeUnlinked(cursor);
  const int level = path.Level();
  TPageRef parent(*File);
  EnterParent(cursor, parent);
  parent->DeleteEntry(cursor);
  path.SetLevel(level);
}

// An underfull root: an emptied root leaf empties the index; an internal
// root left with one child hands the root over to it, one level less.
void TPage::CollapseRoot(TIndexCursor& cursor) {
  const int slot = cursor.IndexSlot();
  if (Kind == pkRootLeaf && EntryCount == 0) {
    FreeUnlinked(cursor);
    File->SetRootPage(slot, 0);
  } else if (IsInternal() && EntryCount == 1) {
    const std::int32_t child = GetEntryLink(1);
    TPageRef newRoot(*File);
    FetchPage(*File, cursor, child, newRoot);
    File->SetRootPage(slot, child);
    FreeUnlinked(cursor);
    newRoot->SetKind(newRoot->IsLeaf() ? pkRootLeaf : pkRootInternal);
    newRoot->SetPrevPage(0);
    newRoot->SetNextPage(0);
  }
}

// An underfull page below the root takes entries from, or merges into, its
// left sibling under the same parent; the first child of a parent with more
// than one child works with its right sibling instead.
void TPage::MergeOrBorrow(TIndexCursor& cursor) {
  TDescentPath& path = cursor.DescentPath();
  const int level = path.Level();
  TPageRef parent(*File);
  const int q = EnterParent(cursor, parent);
  if (q == parent->EntryCount || q != 1)
    MergeOrBorrowLeft(cursor, *parent, q);
  else
    MergeOrBorrowRight(cursor, *parent, q);
  path.SetLevel(level);
}

void TPage::MergeOrBorrowLeft(TIndexCursor& cursor, TPage& parent, int q) {
  // The left neighbour must be the sibling under the same parent.
  if (q < 2 || PrevPage == 0 || parent.GetEntryLink(q - 1) != std::int32_t(PrevPage)) RaiseCorrupt();
  TPageRef left(*File);
  FetchPage(*File, cursor, PrevPage, left);
  if (left->NextPage != PageNumber) RaiseCorrupt();
  if (EntryCount + left->EntryCount < MaxEntries()) {
    MergeIntoLeft(cursor, *left);
    FreeUnlinked(cursor);
    parent.SetSubtreeCount(q - 1, ClampCount(left->SubtreeTotal()));
    parent.DeleteEntry(cursor);
  } else {
    BorrowFromLeft(*left);
    parent.SetEntryKey(q, GetEntryKey(1));
    parent.SetSubtreeCount(q, ClampCount(SubtreeTotal()));
    parent.SetSubtreeCount(q - 1, ClampCount(left->SubtreeTotal()));
  }
}

void TPage::MergeOrBorrowRight(TIndexCursor& cursor, TPage& parent, int q) {
  if (NextPage == 0 || parent.GetEntryLink(q + 1) != std::int32_t(NextPage)) RaiseCorrupt();
  TPageRef right(*File);
  FetchPage(*File, cursor, NextPage, right);
  if (right->PrevPage != PageNumber) RaiseCorrupt();
  if (EntryCount + right->EntryCount < MaxEntries()) {
    MergeIntoRight(cursor, *right);
    FreeUnlinked(cursor);
    parent.SetEntryKey(q + 1, right->GetEntryKey(1));
    parent.SetSubtreeCount(q + 1, ClampCount(right->SubtreeTotal()));
    parent.DeleteEntry(cursor);
  } else {
    BorrowFromRight(*right);
    parent.SetSubtreeCount(q, ClampCount(SubtreeTotal()));
    parent.SetEntryKey(q + 1, right->GetEntryKey(1));
    parent.SetSubtreeCount(q + 1, ClampCount(right->SubtreeTotal()));
  }
}

// ---- index-level operations ---------------------------------------------------

bool IndexKeyExists(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key) {
  // A fetch that fails has resynchronised with the table: start again, but
  // not for ever, as the record cache does.
  for (int attempt = 0; attempt < kMaxCursorSyncRetries; ++attempt) {
    bool retry = false;
    TPageRef page(file);
    if (!file.GetRootPage(cursor, page.Out(), retry)) {
      if (retry) continue;
      return false;
    }
    int level = 1;
    bool restart = false;
    for (;;) {
      CheckTreePage(file, *page, level);
      int p;
      const bool found = page->FindKey(cursor, key, p);
      if (page->IsLeaf()) return found;
      const std::int32_t child = page->GetEntryLink(p);
      if (++level > kMaxIndexLevels || !file.ValidPageLink(cursor.IndexSlot(), child))
        file.RaiseError(LDB_INDEXCORRUPT);
      TPageRef next(file);
      if (!file.GetPage(cursor, child, next.Out())) {
        restart = true;
        break;
      }
      if (next->Freed) file.RaiseError(LDB_INDEXCORRUPT);
      CheckChildPage(file, *page, p, *next);
      page.Release();
      page.Out() = next.Get();
      next.Out() = nullptr;
    }
    if (!restart) return false;
  }
  file.RaiseError(LDB_INDEXCORRUPT);
}

void InsertIndexKey(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key,
                    std::int32_t link) {
  const int slot = cursor.IndexSlot();
  if (file.RootPageNumber(slot) == 0) {
    TPageRef page(file);
    file.NewPage(cursor, page.Out());
    page->SetKind(pkRootLeaf);
    int p = 0;
    page->InsertEntryAt(key, p);
    page->SetEntryLink(p, link);
    page->ComputePackedSize();
    file.SetRootPage(slot, std::int32_t(page->PageNumber));
    return;
  }
  TPageRef leaf(file);
  const int leafLevel = DescendToLeaf(file, cursor, key, TDescent::Insert, leaf);
  AdjustPathCounts(file, cursor, leafLevel, +1);
  cursor.DescentPath().SetLevel(leafLevel);
  leaf->InsertEntry(cursor, key, 0, link);
}

namespace {

// One descent finds the key and removes it; an absent key changes nothing.
// With `resynced` given, a fetch that made the cursor resynchronise stops
// the descent before anything changed.
TKeyRemoval RemoveFoundKey(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key, bool* resynced) {
  if (file.RootPageNumber(cursor.IndexSlot()) == 0) return TKeyRemoval::Absent;
  TPageRef leaf(file);
  const int leafLevel = DescendToLeaf(file, cursor, key, TDescent::Delete, leaf, resynced);
  if (leafLevel == 0) return TKeyRemoval::Resynced;
  TDescentPath& path = cursor.DescentPath();
  const int p = path.EntryAt(leafLevel);
  if (p < 1 || p > leaf->EntryCount || cursor.CompareKeys(leaf->GetEntryKey(p), key, leaf->KeySize) != 0)
    return TKeyRemoval::Absent;
  AdjustPathCounts(file, cursor, leafLevel, -1);
  path.SetLevel(leafLevel);
  leaf->DeleteEntry(cursor);
  return TKeyRemoval::Removed;
}

}  // namespace

void DeleteIndexKey(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key) {
  if (RemoveFoundKey(file, cursor, key, nullptr) != TKeyRemoval::Removed) file.RaiseError(LDB_INDEXCORRUPT);
}

TKeyRemoval RemoveIndexKeyIfPresent(TIndexFile& file, TIndexCursor& cursor, const std::uint8_t* key) {
  bool resynced = false;
  return RemoveFoundKey(file, cursor, key, &resynced);
}

std::size_t InsertIndexKeysInLeaf(TIndexFile& file, TIndexCursor& cursor, std::span<const std::uint8_t* const> keys,
                                  std::span<const std::int32_t> links) {
  if (keys.empty() || keys.size() != links.size() || file.RootPageNumber(cursor.IndexSlot()) == 0) return 0;
  TPageRef leaf(file);
  const int leafLevel = DescendToLeaf(file, cursor, keys[0], TDescent::Insert, leaf);
  // A compressed leaf's room depends on the keys; a full one splits.
  if (leaf->IsCompressedLeaf()) return 0;
  const int room = leaf->MaxEntries() - leaf->EntryCount;
  if (room <= 0) return 0;
  // The keys after the first belong here while they lie below the next
  // leaf's first key.
  TPageRef next(file);
  if (leaf->NextPage != 0) FetchPage(file, cursor, leaf->NextPage, next);
  const int size = leaf->KeySize;
  std::uint8_t first[kMaxKeySize];
  std::memcpy(first, leaf->GetEntryKey(1), std::size_t(size));
  std::size_t run = 1;
  while (run < keys.size() && int(run) < room &&
         !(next.Get() && cursor.CompareKeys(keys[run], next->GetEntryKey(1), size) >= 0))
    ++run;
  AdjustPathCounts(file, cursor, leafLevel, int(run));
  // Once a key goes after the leaf's last entry, so do the ones after it
  // (keys past the end of an index: the deleted forms of record IDs).
  bool atEnd = false;
  for (std::size_t i = 0; i < run; ++i) {
    int p = leaf->EntryCount;
    if (!atEnd) leaf->FindInsertPosition(cursor, keys[i], p);
    atEnd = p == leaf->EntryCount;
    leaf->InsertEntryAt(keys[i], p);
    leaf->SetEntryLink(p, links[i]);
  }
  leaf->ComputePackedSize();
  TDescentPath& path = cursor.DescentPath();
  path.SetLevel(leafLevel);
  if (std::memcmp(first, leaf->GetEntryKey(1), std::size_t(size)) != 0) {
    path.SetPathEntry(1);
    leaf->UpdateParentKeys(cursor, leaf->GetEntryKey(1));
  }
  return run;
}

std::size_t RemoveIndexKeysInLeaf(TIndexFile& file, TIndexCursor& cursor, std::span<const std::uint8_t* const> keys) {
  if (keys.empty() || file.RootPageNumber(cursor.IndexSlot()) == 0) return 0;
  TPageRef leaf(file);
  bool resynced = false;
  const int leafLevel = DescendToLeaf(file, cursor, keys[0], TDescent::Delete, leaf, &resynced);
  if (leafLevel == 0) return 0;
  TDescentPath& path = cursor.DescentPath();
  const int p = path.EntryAt(leafLevel);
  if (p < 1 || p > leaf->EntryCount || cursor.CompareKeys(leaf->GetEntryKey(p), keys[0], leaf->KeySize) != 0)
    return 0;
  // The run ends where the leaf ends or holds something other than the
  // next key asked for.
  std::size_t run = 1;
  while (run < keys.size() && p + int(run) <= leaf->EntryCount &&
         cursor.CompareKeys(leaf->GetEntryKey(p + int(run)), keys[run], leaf->KeySize) == 0)
    ++run;
  // A leaf below the root keeps one entry: its parent's entry then names
  // its first key while it borrows or merges, as after a single delete.
  if (!leaf->IsRoot() && !leaf->IsCompressedLeaf() && int(run) == leaf->EntryCount) --run;
  if (run == 0) return 0;
  AdjustPathCounts(file, cursor, leafLevel, -int(run));
  path.SetLevel(leafLevel);
  leaf->DeleteEntry(cursor, int(run));
  return run;
}

// ---- bulk load ----------------------------------------------------------------------

namespace {

// A page made by the bulk load, as its parent level sees it.
struct TBuiltChild {
  const std::uint8_t* FirstKey;
  std::int32_t Page;
  std::int64_t Count;
};

// Entry counts of the pages of one level: as few pages as the capacity
// allows, sharing the entries evenly.
std::vector<std::size_t> EvenPageSizes(std::size_t entries, std::size_t capacity) {
  const std::size_t pages = (entries + capacity - 1) / capacity;
  std::vector<std::size_t> sizes(pages, entries / pages);
  for (std::size_t i = 0; i < entries % pages; ++i) ++sizes[i];
  return sizes;
}

// Entry counts of compressed leaves: each takes entries while its packed
// size fits the entry area.
std::vector<std::size_t> PackedPageSizes(const TPageIndexInfo& info, TBulkKeys& keys) {
  std::vector<std::size_t> sizes;
  std::size_t inPage = 0;
  int used = 0;
  const std::uint8_t* previous = nullptr;
  for (std::size_t i = 0; i < keys.Count(); ++i) {
    const std::uint8_t* key = keys.Key(i);
    int p = 0;
    int t = 0;
    int bytes = PackedLeafEntry(info.Compression, info.KeySize, info.Unique, inPage ? previous : nullptr, key, p, t);
    if (inPage > 0 && used + bytes > kEntryAreaSize) {
      sizes.push_back(inPage);
      inPage = 0;
      bytes = PackedLeafEntry(info.Compression, info.KeySize, info.Unique, nullptr, key, p, t);
    }
    used = (inPage ? used : 0) + bytes;
    ++inPage;
    previous = key;
  }
  if (inPage > 0) sizes.push_back(inPage);
  return sizes;
}

// Writes one level of pages; the entries of page i are the next sizes[i]
// items, each giving key, link and count through entry(j, page). A leaf
// level's first keys are copied to firstKeys (the keys may be made on
// request), which the levels above point into.
template <class EntryFn>
std::vector<TBuiltChild> WriteLevel(TIndexFile& file, TIndexCursor& cursor, bool leaf,
                                    const std::vector<std::size_t>& sizes, std::vector<std::uint8_t>& firstKeys,
                                    EntryFn&& entry) {
  const bool root = sizes.size() == 1;
  const std::uint8_t kind = leaf ? (root ? pkRootLeaf : pkLeaf) : (root ? pkRootInternal : pkInternal);
  const std::size_t keySize = std::size_t(file.SlotInfo(cursor.IndexSlot()).KeySize);
  if (leaf) firstKeys.assign(sizes.size() * keySize, 0);
  std::vector<TBuiltChild> built;
  built.reserve(sizes.size());
  TPageRef previous(file);
  std::size_t next = 0;
  for (std::size_t size : sizes) {
    TPageRef page(file);
    file.NewPage(cursor, page.Out());
    page->SetKind(kind);
    page->SetEntryCount(int(size));
    const std::uint8_t* first = nullptr;
    for (int n = 1; n <= int(size); ++n, ++next) {
      const TBuiltChild item = entry(next);
      if (n == 1) {
        first = item.FirstKey;
        if (leaf) {
          std::uint8_t* kept = firstKeys.data() + built.size() * keySize;
          std::memcpy(kept, first, keySize);
          first = kept;
        }
      }
      page->SetEntryKey(n, item.FirstKey);
      page->SetEntryLink(n, item.Page);
      page->SetSubtreeCount(n, ClampCount(item.Count));
    }
    page->ComputePackedSize();
    if (page->IsOverfull()) file.RaiseError(LDB_INDEXCORRUPT);
    if (previous.Get()) {
      previous->SetNextPage(page->PageNumber);
      page->SetPrevPage(previous->PageNumber);
    }
    built.push_back({first, std::int32_t(page->PageNumber), page->SubtreeTotal()});
    previous.Release();
    previous.Out() = page.Get();
    page.Out() = nullptr;  // the pin moves to previous
  }
  return built;
}

// Keys and links given whole.
class TGivenKeys final : public TBulkKeys {
 public:
  TGivenKeys(std::span<const std::uint8_t* const> keys, std::span<const std::int32_t> links)
      : keys_(keys), links_(links) {}
  std::size_t Count() const override { return keys_.size(); }
  const std::uint8_t* Key(std::size_t i) override { return keys_[i]; }
  std::int32_t Link(std::size_t i) const override { return links_[i]; }

 private:
  std::span<const std::uint8_t* const> keys_;
  std::span<const std::int32_t> links_;
};

}  // namespace

void BulkLoadIndex(TIndexFile& file, TIndexCursor& cursor, TBulkKeys& keys) {
  const int slot = cursor.IndexSlot();
  if (file.RootPageNumber(slot) != 0) file.RaiseError(LDB_INDEXCORRUPT);
  const std::size_t count = keys.Count();
  if (count == 0) return;
  const TPageIndexInfo info = file.SlotInfo(slot);
  TPage probe(nullptr);
  probe.SetupForIndex(info);
  probe.SetKind(pkLeaf);
  const std::vector<std::size_t> leafSizes =
      probe.IsCompressedLeaf() ? PackedPageSizes(info, keys) : EvenPageSizes(count, std::size_t(probe.MaxEntries()));
  std::vector<std::uint8_t> firstKeys;
  std::vector<TBuiltChild> level = WriteLevel(file, cursor, true, leafSizes, firstKeys, [&](std::size_t i) {
    return TBuiltChild{keys.Key(i), keys.Link(i), 1};
  });
  probe.SetKind(pkInternal);
  const std::size_t fanout = std::size_t(probe.MaxEntries());
  for (int depth = 1; level.size() > 1; ++depth) {
    if (depth >= kMaxIndexLevels) file.RaiseError(LDB_TABLEFULL);
    const std::vector<TBuiltChild> children = std::move(level);
    level = WriteLevel(file, cursor, false, EvenPageSizes(children.size(), fanout), firstKeys,
                       [&](std::size_t i) { return children[i]; });
  }
  file.SetRootPage(slot, level.front().Page);
}

void BulkLoadIndex(TIndexFile& file, TIndexCursor& cursor, std::span<const std::uint8_t* const> keys,
                   std::span<const std::int32_t> links) {
  if (keys.size() != links.size()) file.RaiseError(LDB_INDEXCORRUPT);
  TGivenKeys given(keys, links);
  BulkLoadIndex(file, cursor, given);
}

}  // namespace ldb
