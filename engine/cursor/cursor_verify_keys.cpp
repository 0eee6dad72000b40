// The key check of a verification in one walk per index: the record pass
// gathers the keys of every record, and each index's leaves are then walked
// once, each entry matched to its record's key through its link, instead of
// one descent per key (in record order, which is random order for nearly
// every index). A walk that finds any difference leaves the verdict to the
// maintenance's look-ups record by record (KeysFoundByLookUps), so a table is
// judged exactly as before; only a sound one is judged faster.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/key_images.h"
#include "engine/tables/data_table.h"
#include "platform/os/system.h"

namespace ldb {

bool TTableMaintenance::GatherVerifyKeys(std::vector<TGatheredKeys>& lists, std::int32_t physical) {
  const int first = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex() ? 1 : 0;
  std::vector<int> slots;
  for (int slot = first; slot <= cursor_.GetTable()->IndexFile().GetSecondaryIndexCount(); ++slot) slots.push_back(slot);
  slots.push_back(kDeletedIndexSlot);
  verifyPending_ = TPendingImages{};
  verifyPending_.ImageSize = cursor_.Layout().RecordSize;
  // An index the header checks could not make sound is left to the look-ups.
  try {
    return PrepareGatheredKeys(slots, physical, lists);
  } catch (const std::exception&) {
    lists.clear();
    return false;
  }
}

// A deleted record has only its record-ID key; an active record whose key
// cannot be made has a key missing from the index.
bool TTableMaintenance::AddVerifyKeys(std::vector<TGatheredKeys>& lists, std::int32_t n, const std::uint8_t* image,
                                      bool deleted) {
  constexpr std::size_t kBatch = 1024;
  if (!deleted && lists.size() > 1) {
    verifyPending_.Bytes.insert(verifyPending_.Bytes.end(), image, image + verifyPending_.ImageSize);
    verifyPending_.Links.push_back(n);
    if (verifyPending_.Links.size() >= kBatch && !FinishVerifyKeys(lists)) return false;
  }
  // The record-ID key does not depend on the slot the cursor stands on.
  TKeyBuffer key{};
  cursor_.Index().BuildRecordIDKey(image, key.data(), image);
  lists.back().Add(key.data(), n);
  return true;
}

bool TTableMaintenance::FinishVerifyKeys(std::vector<TGatheredKeys>& lists) {
  std::vector<TGatheredKeys*> userLists;
  for (std::size_t k = 0; k + 1 < lists.size(); ++k) userLists.push_back(&lists[k]);
  return MakePendingKeys(verifyPending_, userLists);
}

bool TTableMaintenance::VerifyKeysMatchIndexes(std::vector<TGatheredKeys>& lists, std::int32_t physical,
                                               bool keepOrder) {
  // The index holds exactly the gathered keys, each with its record: every
  // entry is matched to its record's key through its link, without a sort
  // (the page checks have seen the keys rise).
  // Shared by the lists: one block each, touched once, not one per list.
  // Blocks of megabytes read in index order, all over: on huge pages, where
  // the system gives them, they fault in and miss the TLB far less.
  const auto adviseLarge = [](auto& block) {
    const std::size_t bytes = block.capacity() * sizeof(block[0]);
    if (bytes >= (std::size_t(4) << 20)) plat::AdviseHugePages(block.data(), bytes);
  };
  std::vector<std::int32_t> position;
  position.reserve(std::size_t(std::max<std::int32_t>(physical, 0)) + 1);
  adviseLarge(position);
  std::vector<bool> seen;
  const auto matches = [this, physical, keepOrder, &position, &seen, &adviseLarge](TGatheredKeys& keys) {
    cursor_.SetIndexSlot(keys.Slot);
    const std::size_t size = keys.KeySize;
    // Kept only while the walk finds each key above the one before.
    std::vector<const std::uint8_t*>& order = keys.IndexOrder;
    bool rising = keepOrder;
    order.clear();
    if (rising) {
      order.reserve(keys.Links.size());
      adviseLarge(order);
    }
    position.assign(std::size_t(std::max<std::int32_t>(physical, 0)) + 1, -1);
    for (std::size_t i = 0; i < keys.Links.size(); ++i) {
      const std::int32_t link = keys.Links[i];
      if (link < 1 || link > physical || position[std::size_t(link)] >= 0) return false;
      position[std::size_t(link)] = std::int32_t(i);
    }
    seen.assign(keys.Links.size(), false);
    std::size_t matched = 0;
    TKeyBuffer previous{};
    TPageRef page(Index());
    if (!FetchRoot(page)) return keys.Links.empty();
    for (int level = 1; !page->IsLeaf(); ++level) {
      if (level >= kMaxIndexLevels) return false;
      FetchPage(page, page->GetEntryLink(1));
    }
    const std::int64_t pageLimit = Index().NextPageNumber(keys.Slot);
    for (std::int64_t pages = 1;; ++pages) {
      if (pages > pageLimit) return false;
      for (int i = 1; i <= page->EntryCount; ++i) {
        const std::int32_t link = page->GetEntryLink(i);
        if (link < 1 || link > physical) return false;
        const std::int32_t at = position[std::size_t(link)];
        if (at < 0 || seen[std::size_t(at)]) return false;
        seen[std::size_t(at)] = true;
        const std::uint8_t* key = page->GetEntryKey(i);
        if (std::memcmp(key, keys.Bytes.data() + std::size_t(at) * size, size) != 0) return false;
        // Among equal keys a look-up finds only one: the look-ups judge those.
        if (matched > 0) {
          const int step = Keys().CompareKeys(previous.data(), key, int(size));
          if (step == 0) return false;
          rising = rising && step < 0;
        }
        if (rising) order.push_back(keys.Bytes.data() + std::size_t(at) * size);
        std::memcpy(previous.data(), key, size);
        ++matched;
      }
      const std::uint32_t next = page->NextPage;
      if (next == 0) break;
      FetchPage(page, std::int32_t(next));
      if (!page->IsLeaf()) return false;
    }
    return matched == keys.Links.size();
  };
  bool same = true;
  for (TGatheredKeys& keys : lists) {
    try {
      same = matches(keys);
    } catch (const TRestartTag&) {
      same = false;
    } catch (const std::exception&) {
      same = false;
    }
    if (!same) break;
  }
  // An order is taken only from indexes that hold the lists whole and in order.
  for (TGatheredKeys& keys : lists)
    if (!same || keys.IndexOrder.size() != keys.Links.size()) keys.IndexOrder = {};
  return same;
}

// ---- the tree check of one index: descents and the subtree's shape ----

bool TTableMaintenance::VerifyKey(const std::uint8_t* key, std::int32_t physicalRecord) {
  if (VerifyKeyForm(key, physicalRecord)) return true;
  TKeyBuffer older{};
  return cursor_.Index().OlderNullKey(cursor_.Layout(), key, older.data(), CurrentKeySize()) && VerifyKeyForm(older.data(), physicalRecord);
}

bool TTableMaintenance::VerifyKeyForm(const std::uint8_t* key, std::int32_t physicalRecord) {
  const int keySize = CurrentKeySize();
  try {
    TPageRef page(Index());
    if (!FetchRoot(page)) return false;
    for (int level = 1; level <= kMaxIndexLevels; ++level) {
      int position = 0;
      const bool equal = page->FindKey(cursor_, key, position);
      if (page->IsLeaf()) return equal && page->GetEntryLink(position) == physicalRecord;
      if (position < 1) position = 1;
      TKeyBuffer parentKey{};
      std::memcpy(parentKey.data(), page->GetEntryKey(position), keySize);
      FetchPage(page, page->GetEntryLink(position));
      if (CompareKeyBytes(page->GetEntryKey(1), parentKey.data(), keySize, false) != 0) return false;
    }
    return false;
  } catch (const TCursorRestartTag&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool TTableMaintenance::VerifySubtree(std::int32_t pageNumber, const std::uint8_t* expectedFirstKey) {
  // Pages already met: a link back to one of them is a cycle.
  TRecordsBitmap visited;
  visited.SetSize(std::max<std::int32_t>(1, Index().NextPageNumber(cursor_.Index().Slot)));
  std::vector<TLeafLinks> leaves;
  try {
    if (!VerifySubtreeAt(pageNumber, expectedFirstKey, 1, visited, leaves)) return false;
    // The level links of the leaves follow the tree's order, so that a walk
    // along them meets every key once and ends.
    if (expectedFirstKey) return true;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const std::uint32_t prev = i == 0 ? 0 : leaves[i - 1].Page;
      const std::uint32_t next = i + 1 == leaves.size() ? 0 : leaves[i + 1].Page;
      if (leaves[i].Prev != prev || leaves[i].Next != next) return false;
    }
    return true;
  } catch (const TCursorRestartTag&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool TTableMaintenance::VerifySubtreeAt(std::int32_t pageNumber, const std::uint8_t* expectedFirstKey, int depth,
                                  TRecordsBitmap& visited, std::vector<TLeafLinks>& leaves) {
  if (depth > kMaxIndexLevels) return false;
  if (pageNumber <= 0 || pageNumber > visited.Size() || visited.IsSet(pageNumber)) return false;
  const int keySize = CurrentKeySize();
  visited.SetBit(pageNumber);
  TPageRef page(Index());
  if (!cursor_.GetTable()->IndexFile().GetPage(cursor_, pageNumber, page.Out()) || !page.Get()) return false;
  if (page->EntryCount == 0) return !expectedFirstKey;
  if (expectedFirstKey && CompareKeyBytes(page->GetEntryKey(1), expectedFirstKey, keySize, false) != 0)
    return false;
  const std::int32_t physicalCount = PhysicalRecordCount(cursor_);
  if (page->IsLeaf()) {
    leaves.push_back({page->PageNumber, page->PrevPage, page->NextPage});
    for (int i = 1; i <= page->EntryCount; ++i) {
      const std::int32_t link = page->GetEntryLink(i);
      if (link <= 0 || link > physicalCount) return false;
    }
    return true;
  }
  // Copy the entries first: the children's fetches may evict this page.
  std::vector<std::pair<std::int32_t, TKeyBuffer>> children(page->EntryCount);
  for (int i = 1; i <= page->EntryCount; ++i) {
    children[std::size_t(i - 1)].first = page->GetEntryLink(i);
    std::memcpy(children[std::size_t(i - 1)].second.data(), page->GetEntryKey(i), keySize);
  }
  page.Release();
  for (auto& [link, key] : children)
    if (!VerifySubtreeAt(link, key.data(), depth + 1, visited, leaves)) return false;
  return true;
}

std::int64_t TTableMaintenance::CountLeafEntries(std::int32_t root) {
  if (root == 0) return 0;
  TPageRef page(Index());
  if (!FetchRoot(page)) return 0;
  for (int level = 1; !page->IsLeaf(); ++level) {
    if (level >= kMaxIndexLevels) return -1;
    FetchPage(page, page->GetEntryLink(1));
  }
  const std::int64_t pageLimit = Index().NextPageNumber(cursor_.Index().Slot);
  std::int64_t entries = 0;
  for (std::int64_t pages = 1;; ++pages) {
    if (pages > pageLimit) return -1;
    entries += page->EntryCount;
    const std::uint32_t next = page->NextPage;
    if (next == 0) return entries;
    FetchPage(page, std::int32_t(next));
    if (!page->IsLeaf()) return -1;
  }
}

}  // namespace ldb
