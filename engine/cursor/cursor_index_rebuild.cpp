// Index descriptor updates and the rebuilds of whole indexes: the record-ID
// index after the index file was lost, and the sorted builds that repair and
// restructure use.
//
// A sorted build gathers the keys of each index in record order, sorts them
// by the index's own key order and fills the empty tree bottom-up in one
// pass, which costs a fraction of descending the tree once per key.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/files/text_key_run.h"
#include "engine/files/btree.h"
#include "engine/files/key_sort.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/tables/data_table.h"
#include "platform/os/system.h"

namespace ldb {

// ---- sorted builds ------------------------------------------------------------------------------

namespace {

// Key lists of a large table are tens of megabytes, read back in index
// order, all over: on huge pages they fault in a page per 2 MB rather than
// per 4 KB, and miss the TLB far less. Asked before the first touch (only a
// hint).
template <typename T>
void AdviseLargeBlock(std::vector<T>& block) {
  constexpr std::size_t kLarge = std::size_t(4) << 20;
  const std::size_t bytes = block.capacity() * sizeof(T);
  if (bytes >= kLarge) plat::AdviseHugePages(block.data(), bytes);
}

}  // namespace

bool TTableMaintenance::PrepareGatheredKeys(const std::vector<int>& slots, std::int64_t records,
                                            std::vector<TGatheredKeys>& lists) {
  lists.clear();
  std::int64_t bytes = 0;
  for (int slot : slots) {
    const std::int64_t keySize = cursor_.GetTable()->IndexFile().SlotInfo(slot).KeySize;
    // Key, link and the sort's pointer.
    bytes += records * (keySize + std::int64_t(sizeof(std::int32_t) + sizeof(void*)));
  }
  if (records < 0 || bytes > IndexBuildMemory) return false;
  for (int slot : slots) {
    TGatheredKeys& keys = lists.emplace_back();
    keys.Slot = slot;
    keys.KeySize = cursor_.GetTable()->IndexFile().SlotInfo(slot).KeySize;
    keys.Bytes.reserve(std::size_t(records) * keys.KeySize);
    keys.Links.reserve(std::size_t(records));
    AdviseLargeBlock(keys.Bytes);
    AdviseLargeBlock(keys.Links);
  }
  return true;
}

std::vector<const std::uint8_t*> TTableMaintenance::SortGatheredKeys(const TGatheredKeys& keys) {
  cursor_.SetIndexSlot(keys.Slot);
  std::vector<const std::uint8_t*> sorted(keys.Links.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = keys.Bytes.data() + i * keys.KeySize;
  const int size = int(keys.KeySize);
  // Keys gathered in order (record IDs, a counter) are sorted already.
  bool rising = true;
  for (std::size_t i = 1; rising && i < sorted.size(); ++i)
    rising = Keys().CompareKeys(sorted[i - 1], sorted[i], size) <= 0;
  if (rising) return sorted;
  // Equal keys keep their gathering order, as the addresses follow it.
  if (Keys().KeysCompareAsBytes()) {
    SortKeyBytes(sorted, std::size_t(size));
  } else {
    std::sort(sorted.begin(), sorted.end(), [this, size](const std::uint8_t* a, const std::uint8_t* b) {
      const int c = Keys().CompareKeys(a, b, size);
      return c != 0 ? c < 0 : a < b;
    });
  }
  return sorted;
}

std::vector<const std::uint8_t*> TTableMaintenance::SortGatheredKeys(TGatheredKeys& keys) {
  if (keys.IndexOrder.empty() || keys.IndexOrder.size() != keys.Links.size()) {
    keys.IndexOrder = {};
    return SortGatheredKeys(static_cast<const TGatheredKeys&>(keys));
  }
  cursor_.SetIndexSlot(keys.Slot);
  return std::move(keys.IndexOrder);
}

bool TTableMaintenance::HasRepeatedKey(const std::vector<const std::uint8_t*>& sorted) {
  const int size = CurrentKeySize();
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (Keys().CompareKeys(sorted[i - 1], sorted[i], size) == 0) return true;
  return false;
}

void TTableMaintenance::BuildGatheredIndex(const TGatheredKeys& keys, const std::vector<const std::uint8_t*>& sorted) {
  cursor_.SetIndexSlot(keys.Slot);
  if (Index().RootPageNumber(keys.Slot) != 0) {
    // A tree that has keys already (a failed append left one, or a run filed
    // in parts) takes the rest one by one.
    for (const std::uint8_t* key : sorted) InsertKey(key, keys.Links[std::size_t(key - keys.Bytes.data()) / keys.KeySize]);
    return;
  }
  std::vector<std::int32_t> links(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    links[i] = keys.Links[std::size_t(sorted[i] - keys.Bytes.data()) / keys.KeySize];
  BulkLoadIndex(Index(), cursor_, sorted, links);
}

bool TTableMaintenance::MakePendingKeys(TPendingImages& pending, const std::vector<TGatheredKeys*>& lists) {
  const std::size_t count = pending.Links.size();
  bool made = true;
  for (std::size_t k = 0; made && count > 0 && k < lists.size(); ++k) {
    cursor_.SetIndexSlot(lists[k]->Slot);
    for (std::size_t i = 0; i < count; ++i) {
      TKeyBuffer key;
      if (!BuildKey(pending.Bytes.data() + i * pending.ImageSize, key.data())) {
        made = false;
        break;
      }
      lists[k]->Add(key.data(), pending.Links[i]);
    }
  }
  pending.Bytes.clear();
  pending.Links.clear();
  return made;
}

// ---- appends with deferred keys ------------------------------------------------------------

bool TTableMaintenance::BeginAppendRun(std::int64_t records) {
  RequireOpen();
  if (deferredKeys_) {
    // A run is on. One held for a transaction that outgrows the memory for
    // its keys has its trees built; the rows after it go in one by one.
    if (cursor_.GetTable()->IndexFile().HeldKeysOwner() == &cursor_) {
      std::int64_t bytes = 0;
      for (const TGatheredKeys& keys : deferredKeys_->Lists)
        bytes += std::int64_t(keys.Bytes.size() + keys.Links.size() * (sizeof(std::int32_t) + sizeof(void*)));
      if (const auto& text = deferredKeys_->Text) bytes += text->MemoryBytes();
      if (bytes > IndexBuildMemory) cursor_.GetTable()->IndexFile().FinishHeldKeys();
    }
    return deferredKeys_ != nullptr;
  }
  if (cursor_.GetOptions().ReadOnly || cursor_.GetOptions().ReadOnlyFiles || remote_) return false;
  if (cursor_.GetOptions().Exclusive) return DeferAppendedKeys(records);
  // A shared table, in this process's transaction: no other process writes
  // it or sees its rows before the commit, and this process reads no tree
  // before the run's keys are in it (the index file runs the finish first).
  if (!cursor_.GetTable()->InTransaction() || !cursor_.GetTable()->HasTransactionLock() ||
      cursor_.GetTable()->IndexFile().HeldKeysOwner())
    return false;
  if (!DeferAppendedKeys(records)) return false;
  // Every key of the run must wait: one filed at once (a text index whose
  // keys are not gathered) would read a tree and end the run mid-append.
  if (cursor_.GetTable()->IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0 && !deferredKeys_->Text) {
    const int home = deferredKeys_->Home;
    deferredKeys_.reset();
    cursor_.SetIndexSlot(home);
    return false;
  }
  cursor_.GetTable()->IndexFile().HoldKeys(
      &cursor_, [this] { BuildDeferredKeys(); }, [this] { deferredKeys_.reset(); });
  return true;
}

void TTableMaintenance::EndAppendRun() {
  RequireOpen();
  if (!deferredKeys_) return;
  const std::vector<std::int32_t>& links = deferredKeys_->Lists.back().Links;
  if (deferredKeys_->Broken || (!links.empty() && links.back() > PhysicalRecordCount(cursor_))) {
    deferredKeys_.reset();
    RaiseError(LDB_INDEXCORRUPT);
  }
  BuildDeferredKeys();
}

std::size_t TTableMaintenance::TDeferredKeys::TPlaceHash::operator()(std::uint32_t place) const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(Places->At(place)), Places->List->KeySize));
}

bool TTableMaintenance::TDeferredKeys::TPlaceEqual::operator()(std::uint32_t a, std::uint32_t b) const {
  return std::memcmp(Places->At(a), Places->At(b), Places->List->KeySize) == 0;
}

void TTableMaintenance::TDeferredKeys::THashedKeys::StopRising() {
  Rising = false;
  const std::size_t count = Places.List->Links.size();
  Set.reserve(std::max(Set.bucket_count(), count));
  for (std::size_t i = 0; i < count; ++i) Set.insert(std::uint32_t(i));
}

bool TTableMaintenance::TDeferredKeys::THashedKeys::Holds(const std::uint8_t* key) {
  const std::size_t count = Places.List->Links.size();
  if (Rising) {
    if (count == 0 || std::memcmp(key, Places.At(std::uint32_t(count - 1)), Places.List->KeySize) > 0) return false;
    StopRising();
  }
  Places.Probe = key;
  return Set.contains(TKeyPlaces::kProbe);
}

void TTableMaintenance::TDeferredKeys::THashedKeys::Keep() {
  const std::uint32_t place = std::uint32_t(Places.List->Links.size() - 1);
  if (!Rising) {
    Set.insert(place);
  } else if (place > 0 && std::memcmp(Places.At(place), Places.At(place - 1), Places.List->KeySize) <= 0) {
    StopRising();
  }
}

void TTableMaintenance::TDeferredKeys::StopOrderedRising(std::size_t k) {
  OrderedRising[k] = 0;
  const TGatheredKeys& list = Lists[k];
  for (std::size_t i = 0; i < list.Links.size(); ++i) {
    const std::uint8_t* key = list.Bytes.data() + i * list.KeySize;
    Unique[k]->emplace(key, key + list.KeySize);
  }
}

bool TTableMaintenance::TDeferredKeys::Holds(std::size_t k, const std::uint8_t* key) {
  if (Hashed[k]) return Hashed[k]->Holds(key);
  if (!Unique[k]) return false;
  if (OrderedRising[k]) {
    const TGatheredKeys& list = Lists[k];
    const TKeyOrder order = Unique[k]->key_comp();
    const std::size_t count = list.Links.size();
    if (count == 0 || order.Cursor->CompareKeys(key, list.Bytes.data() + (count - 1) * list.KeySize, order.Size) > 0)
      return false;
    StopOrderedRising(k);
  }
  return Unique[k]->contains(std::vector<std::uint8_t>(key, key + Lists[k].KeySize));
}

bool TTableMaintenance::DeferAppendedKeys(std::int64_t records) {
  deferredKeys_.reset();
  if (PhysicalRecordCount(cursor_) != 0) return false;
  std::vector<int> slots = ChangedIndexSlots(Index());
  slots.push_back(kDeletedIndexSlot);
  auto deferred = std::make_unique<TDeferredKeys>();
  if (!PrepareGatheredKeys(slots, records, deferred->Lists)) return false;
  // The sets of unique keys count against the memory too.
  std::int64_t setBytes = 0;
  for (int slot : slots) {
    const TPageIndexInfo info = cursor_.GetTable()->IndexFile().SlotInfo(slot);
    if (info.Unique && slot != kDeletedIndexSlot) setBytes += records * (info.KeySize + 96);
  }
  if (setBytes > IndexBuildMemory) return false;
  deferred->Slots = slots;
  deferred->Ids = std::make_unique<TDeferredKeys::THashedKeys>(deferred->Lists.back());
  deferred->Pending.ImageSize = cursor_.Layout().RecordSize;
  const int home = cursor_.Index().Slot;
  // A key that cannot be made fails for every record alike (its index's
  // fields do not fit a key): then the appends go the way that raises it.
  const std::vector<std::uint8_t> blank(cursor_.Layout().RecordSize, 0);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const int slot = slots[k];
    const TPageIndexInfo info = cursor_.GetTable()->IndexFile().SlotInfo(slot);
    auto& unique = deferred->Unique.emplace_back();
    auto& hashed = deferred->Hashed.emplace_back();
    deferred->OrderedRising.push_back(1);
    if (slot == kDeletedIndexSlot) continue;
    if (!info.Unique) {
      cursor_.SetIndexSlot(slot);
      TKeyBuffer key;
      if (!BuildKey(blank.data(), key.data())) {
        cursor_.SetIndexSlot(home);
        return false;
      }
      deferred->Later.push_back(&deferred->Lists[k]);
      continue;
    }
    // Without a language the key order is the order of the bytes.
    if (cursor_.Layout().LocaleID == 0) {
      hashed = std::make_unique<TDeferredKeys::THashedKeys>(deferred->Lists[k]);
    } else {
      unique.emplace(TDeferredKeys::TKeyOrder{&cursor_, info.KeySize});
    }
  }
  // The appends stand on the first slot whose keys they make, from record
  // to record; the cursor's own slot comes back when the trees are built.
  deferred->Home = home;
  cursor_.TextIndex().DeferTextKeys(*deferred, records);
  for (std::size_t k = 0; k + 1 < slots.size(); ++k) {
    if (!deferred->MadeAtOnce(k)) continue;
    cursor_.SetIndexSlot(slots[k]);
    break;
  }
  deferredKeys_ = std::move(deferred);
  return true;
}

void TTableMaintenance::KeepDeferredKeys(const std::vector<TKeyBuffer>& keys, const std::uint8_t* image,
                                         std::int32_t n) {
  TDeferredKeys& d = *deferredKeys_;
  // Records come at rising numbers unless a rollback took some away.
  if (!d.Lists.back().Links.empty() && n <= d.Lists.back().Links.back()) d.Broken = true;
  for (std::size_t k = 0; k + 1 < d.Slots.size(); ++k) {
    if (!d.MadeAtOnce(k)) continue;
    d.Lists[k].Add(keys[k].data(), n);
    if (d.Hashed[k]) {
      d.Hashed[k]->Keep();
    } else if (d.Unique[k]) {
      if (cursor_.Index().Slot != d.Slots[k]) cursor_.SetIndexSlot(d.Slots[k]);
      const std::size_t size = d.Lists[k].KeySize, count = d.Lists[k].Links.size();
      const std::uint8_t* last = d.Lists[k].Bytes.data() + (count - 1) * size;
      if (!d.OrderedRising[k])
        d.Unique[k]->emplace(last, last + size);
      else if (count > 1 && Keys().CompareKeys(last, last - size, int(size)) <= 0)
        d.StopOrderedRising(k);
    }
  }
  // The live record's ID key, made without selecting its slot.
  d.Lists.back().Add(LiveRecordIDKey(image).data(), n);
  d.Ids->Keep();
  if (d.Text) d.TextKept = d.Text->Count();
  if (d.Later.empty()) return;
  constexpr std::size_t kBatch = 1024;
  d.Pending.Bytes.insert(d.Pending.Bytes.end(), image, image + d.Pending.ImageSize);
  d.Pending.Links.push_back(n);
  if (d.Pending.Links.size() >= kBatch) MakeDeferredKeys(d);
}

void TTableMaintenance::MakeDeferredKeys(TDeferredKeys& deferred) {
  if (!MakePendingKeys(deferred.Pending, deferred.Later))
    RaiseEngineError(LDB_INVALIDKEY, {}, {}, Location(), cursor_.Layout().TableName, {}, CurrentIndex().Name());
}

TKeyBuffer TTableMaintenance::LiveRecordIDKey(const std::uint8_t* image) const {
  // Only the key's own bytes are cleared: clearing a whole buffer costs more
  // than the key.
  TKeyBuffer key;
  const std::size_t size = deferredKeys_ ? deferredKeys_->Lists.back().KeySize : key.size();
  std::memset(key.data(), 0, std::min(size, key.size()));
  cursor_.Index().BuildRecordIDKey(image, key.data(), image);
  key[0] = 0;
  return key;
}

// A text index holds few distinct words, each under many records: the
// words are put in order once, and the keys then by the word's place and
// the record ID, which gives the order of CompareKeys on the whole key.
void TTableMaintenance::FileTextKeys(TTextKeyRun& keys) {
  cursor_.SetIndexSlot(kTextIndexSlot);
  keys.Sort([this](const std::uint8_t* a, const std::uint8_t* b) {
    const int c = CompareKeyBytes(a, b, kTextKeyWordOffset, false);
    if (c != 0) return c;
    return CompareLocaleStrings(cursor_.Layout().LocaleID, cursor_.Layout().SortID, reinterpret_cast<const char*>(a + kTextKeyWordOffset),
                                false, kTextKeyRecordIdOffset - kTextKeyWordOffset,
                                reinterpret_cast<const char*>(b + kTextKeyWordOffset));
  });
  if (Index().RootPageNumber(kTextIndexSlot) == 0) {
    BulkLoadIndex(Index(), cursor_, keys);
    return;
  }
  // A tree that has keys already (a run filed in parts) takes the rest one
  // by one.
  for (std::size_t i = 0; i < keys.Count(); ++i) InsertKey(keys.Key(i), keys.Link(i));
}

void TTableMaintenance::BuildDeferredKeys() {
  if (!deferredKeys_) return;
  // Built now, not again when the index file is next read.
  if (cursor_.GetTable()->IndexFile().HeldKeysOwner() == &cursor_)
    cursor_.GetTable()->IndexFile().HoldKeys(nullptr, nullptr, nullptr);
  std::unique_ptr<TDeferredKeys> deferred = std::move(deferredKeys_);
  cursor_.Locks().BeginWrite();
  try {
    MakeDeferredKeys(*deferred);
    for (TGatheredKeys& keys : deferred->Lists) {
      const std::vector<const std::uint8_t*> sorted = SortGatheredKeys(keys);
      BuildGatheredIndex(keys, sorted);
      keys = TGatheredKeys{};
    }
    if (deferred->Text) {
      deferred->Text->Truncate(deferred->TextKept);
      FileTextKeys(*deferred->Text);
      deferred->Text.reset();
    }
    cursor_.Records().FlushBuffers(false, false, false, true, false);
    cursor_.SetIndexSlot(deferred->Home);
  } catch (...) {
    cursor_.Locks().EndWrite();
    throw;
  }
  cursor_.Locks().EndWrite();
}

// ---- the record-ID index ------------------------------------------------------------------------

// A new index file knows no index: the primary order becomes the record
// order, and the record-ID keys and the count of live records come from the
// data file.
void TTableMaintenance::RebuildRecordIDIndex() {
  RequireOpen();
  cursor_.Locks().BeginWrite();
  const std::uint8_t saved = cursor_.Index().Slot;
  try {
    cursor_.GetTable()->IndexFile().SetInternalPrimaryIndex(true);
    cursor_.GetTable()->IndexFile().SetRecordCount(0);
    cursor_.SetIndexSlot(kDeletedIndexSlot);
    const std::int32_t physical = PhysicalRecordCount(cursor_);
    std::vector<TGatheredKeys> lists;
    if (PrepareGatheredKeys({kDeletedIndexSlot}, physical, lists)) {
      ForEachRecordIDKey([&lists](const std::uint8_t* key, std::int32_t record) { lists[0].Add(key, record); });
      BuildGatheredIndex(lists[0], SortGatheredKeys(lists[0]));
    } else {
      RebuildRecordIDIndexByRecord();
    }
    cursor_.GetTable()->MarkHeadersModified(true, true, false);
    cursor_.GetTable()->FlushBuffers(true, false, false, true, false);
  } catch (...) {
    cursor_.SetIndexSlot(saved);
    cursor_.Locks().EndWrite();
    throw;
  }
  cursor_.SetIndexSlot(saved);
  cursor_.Locks().EndWrite();
}

bool TTableMaintenance::ReadPhysicalRecord(std::int32_t n, bool readAhead, std::uint8_t* image) {
  bool deleted = false;
  if (!TryReadPhysicalRecord(cursor_, n, readAhead, image, deleted)) RaiseError(LDB_READERR);
  return deleted;
}

void TTableMaintenance::RebuildRecordIDIndexByRecord() {
  // An insert may leave another slot current; the next key is made in this one.
  cursor_.SetIndexSlot(kDeletedIndexSlot);
  ForEachRecordIDKey([this](const std::uint8_t* key, std::int32_t record) {
    InsertKey(key, record);
    cursor_.SetIndexSlot(kDeletedIndexSlot);
  });
}

void TTableMaintenance::ForEachRecordIDKey(
    const std::function<void(const std::uint8_t* key, std::int32_t record)>& add) {
  const std::int32_t physical = PhysicalRecordCount(cursor_);
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  for (std::int32_t i = 1; i <= physical; ++i) {
    const bool deleted = ReadPhysicalRecord(i, false, image.data());
    if (!deleted) cursor_.GetTable()->IndexFile().IncRecordCount();
    TKeyBuffer key{};
    cursor_.Index().BuildRecordIDKey(image.data(), key.data(), image.data());
    add(key.data(), i);
  }
}

}  // namespace ldb
