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
#include "engine/tables/data_table.h"
#include "platform/os/system.h"

namespace ldb {

bool TTableMaintenance::GatherVerifyKeys(std::vector<TGatheredKeys>& lists, std::int32_t physical) {
  const int first = cursor_.table_->IndexFile().GetInternalPrimaryIndex() ? 1 : 0;
  std::vector<int> slots;
  for (int slot = first; slot <= cursor_.GetSecondaryIndexCount(); ++slot) slots.push_back(slot);
  slots.push_back(kDeletedIndexSlot);
  verifyPending_ = TPendingImages{};
  verifyPending_.ImageSize = cursor_.RecordSize;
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
  cursor_.BuildRecordIDKey(image, key.data(), image);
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
    TPageRef page(cursor_.Index());
    if (!cursor_.FetchRoot(page)) return keys.Links.empty();
    for (int level = 1; !page->IsLeaf(); ++level) {
      if (level >= kMaxIndexLevels) return false;
      cursor_.FetchPage(page, page->GetEntryLink(1));
    }
    const std::int64_t pageLimit = cursor_.Index().NextPageNumber(keys.Slot);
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
          const int step = cursor_.CompareKeys(previous.data(), key, int(size));
          if (step == 0) return false;
          rising = rising && step < 0;
        }
        if (rising) order.push_back(keys.Bytes.data() + std::size_t(at) * size);
        std::memcpy(previous.data(), key, size);
        ++matched;
      }
      const std::uint32_t next = page->NextPage;
      if (next == 0) break;
      cursor_.FetchPage(page, std::int32_t(next));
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

}  // namespace ldb
