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
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/files/btree.h"
#include "engine/files/key_sort.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/tables/data_table.h"
#include "platform/os/system.h"

namespace ldb {

void TDataCursor::UpdateIndexDescriptor(int slot, const std::string& name,
                                        const std::array<std::uint16_t, kMaxIndexFields>& fieldNumbers) {
  RequireOpen();
  table_->IndexFile().UpdateIndexDescriptor(slot, name, fieldNumbers);
  if (slot == IndexSlot_) LoadIndexInfo();
}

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

bool TDataCursor::PrepareGatheredKeys(const std::vector<int>& slots, std::int64_t records,
                                      std::vector<TGatheredKeys>& lists) {
  lists.clear();
  std::int64_t bytes = 0;
  for (int slot : slots) {
    const std::int64_t keySize = table_->IndexFile().SlotInfo(slot).KeySize;
    // Key, link and the sort's pointer.
    bytes += records * (keySize + std::int64_t(sizeof(std::int32_t) + sizeof(void*)));
  }
  if (records < 0 || bytes > Maintenance().IndexBuildMemory) return false;
  for (int slot : slots) {
    TGatheredKeys& keys = lists.emplace_back();
    keys.Slot = slot;
    keys.KeySize = table_->IndexFile().SlotInfo(slot).KeySize;
    keys.Bytes.reserve(std::size_t(records) * keys.KeySize);
    keys.Links.reserve(std::size_t(records));
    AdviseLargeBlock(keys.Bytes);
    AdviseLargeBlock(keys.Links);
  }
  return true;
}

std::vector<const std::uint8_t*> TDataCursor::SortGatheredKeys(const TGatheredKeys& keys) {
  SetIndexSlot(keys.Slot);
  std::vector<const std::uint8_t*> sorted(keys.Links.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = keys.Bytes.data() + i * keys.KeySize;
  const int size = int(keys.KeySize);
  // Keys gathered in order (record IDs, a counter) are sorted already.
  bool rising = true;
  for (std::size_t i = 1; rising && i < sorted.size(); ++i) rising = CompareKeys(sorted[i - 1], sorted[i], size) <= 0;
  if (rising) return sorted;
  // Equal keys keep their gathering order, as the addresses follow it.
  if (KeysCompareAsBytes()) {
    SortKeyBytes(sorted, std::size_t(size));
  } else {
    std::sort(sorted.begin(), sorted.end(), [this, size](const std::uint8_t* a, const std::uint8_t* b) {
      const int c = CompareKeys(a, b, size);
      return c != 0 ? c < 0 : a < b;
    });
  }
  return sorted;
}

std::vector<const std::uint8_t*> TDataCursor::SortGatheredKeys(TGatheredKeys& keys) {
  if (keys.IndexOrder.empty() || keys.IndexOrder.size() != keys.Links.size()) {
    keys.IndexOrder = {};
    return SortGatheredKeys(static_cast<const TGatheredKeys&>(keys));
  }
  SetIndexSlot(keys.Slot);
  return std::move(keys.IndexOrder);
}

bool TDataCursor::HasRepeatedKey(const std::vector<const std::uint8_t*>& sorted) {
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (CompareKeys(sorted[i - 1], sorted[i], KeySize) == 0) return true;
  return false;
}

void TDataCursor::BuildGatheredIndex(const TGatheredKeys& keys, const std::vector<const std::uint8_t*>& sorted) {
  SetIndexSlot(keys.Slot);
  if (Index().RootPageNumber(keys.Slot) != 0) {
    // A tree that has keys already (a failed append left one, or a run filed
    // in parts) takes the rest one by one.
    for (const std::uint8_t* key : sorted) InsertKey(key, keys.Links[std::size_t(key - keys.Bytes.data()) / keys.KeySize]);
    return;
  }
  std::vector<std::int32_t> links(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    links[i] = keys.Links[std::size_t(sorted[i] - keys.Bytes.data()) / keys.KeySize];
  BulkLoadIndex(Index(), *this, sorted, links);
}

bool TDataCursor::MakePendingKeys(TPendingImages& pending, const std::vector<TGatheredKeys*>& lists) {
  const std::size_t count = pending.Links.size();
  bool made = true;
  for (std::size_t k = 0; made && count > 0 && k < lists.size(); ++k) {
    SetIndexSlot(lists[k]->Slot);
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

bool TDataCursor::BeginAppendRun(std::int64_t records) {
  RequireOpen();
  if (deferredKeys_) {
    // A run is on. One held for a transaction that outgrows the memory for
    // its keys has its trees built; the rows after it go in one by one.
    if (table_->IndexFile().HeldKeysOwner() == this) {
      std::int64_t bytes = 0;
      for (const TGatheredKeys& keys : deferredKeys_->Lists)
        bytes += std::int64_t(keys.Bytes.size() + keys.Links.size() * (sizeof(std::int32_t) + sizeof(void*)));
      if (const auto& text = deferredKeys_->Text)
        bytes += std::int64_t(text->Bytes.size() + text->Links.size() * (sizeof(std::int32_t) + sizeof(void*)));
      if (bytes > Maintenance().IndexBuildMemory) table_->IndexFile().FinishHeldKeys();
    }
    return deferredKeys_ != nullptr;
  }
  if (options_.ReadOnly || options_.ReadOnlyFiles || remote_) return false;
  if (options_.Exclusive) return DeferAppendedKeys(records);
  // A shared table, in this process's transaction: no other process writes
  // it or sees its rows before the commit, and this process reads no tree
  // before the run's keys are in it (the index file runs the finish first).
  if (!table_->InTransaction() || !table_->HasTransactionLock() || table_->IndexFile().HeldKeysOwner())
    return false;
  if (!DeferAppendedKeys(records)) return false;
  // Every key of the run must wait: one filed at once (a text index whose
  // keys are not gathered) would read a tree and end the run mid-append.
  if (table_->IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0 && !deferredKeys_->Text) {
    const int home = deferredKeys_->Home;
    deferredKeys_.reset();
    SetIndexSlot(home);
    return false;
  }
  table_->IndexFile().HoldKeys(
      this, [this] { BuildDeferredKeys(); },
      [this] { deferredKeys_.reset(); });
  return true;
}

void TDataCursor::EndAppendRun() {
  RequireOpen();
  if (!deferredKeys_) return;
  const std::vector<std::int32_t>& links = deferredKeys_->Lists.back().Links;
  if (deferredKeys_->Broken || (!links.empty() && links.back() > PhysicalRecordCount())) {
    deferredKeys_.reset();
    RaiseCursorError(LDB_INDEXCORRUPT);
  }
  BuildDeferredKeys();
}

std::size_t TDataCursor::TDeferredKeys::TPlaceHash::operator()(std::uint32_t place) const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(Places->At(place)), Places->List->KeySize));
}

bool TDataCursor::TDeferredKeys::TPlaceEqual::operator()(std::uint32_t a, std::uint32_t b) const {
  return std::memcmp(Places->At(a), Places->At(b), Places->List->KeySize) == 0;
}

void TDataCursor::TDeferredKeys::THashedKeys::StopRising() {
  Rising = false;
  const std::size_t count = Places.List->Links.size();
  Set.reserve(std::max(Set.bucket_count(), count));
  for (std::size_t i = 0; i < count; ++i) Set.insert(std::uint32_t(i));
}

bool TDataCursor::TDeferredKeys::THashedKeys::Holds(const std::uint8_t* key) {
  const std::size_t count = Places.List->Links.size();
  if (Rising) {
    if (count == 0 || std::memcmp(key, Places.At(std::uint32_t(count - 1)), Places.List->KeySize) > 0) return false;
    StopRising();
  }
  Places.Probe = key;
  return Set.contains(TKeyPlaces::kProbe);
}

void TDataCursor::TDeferredKeys::THashedKeys::Keep() {
  const std::uint32_t place = std::uint32_t(Places.List->Links.size() - 1);
  if (!Rising) {
    Set.insert(place);
  } else if (place > 0 && std::memcmp(Places.At(place), Places.At(place - 1), Places.List->KeySize) <= 0) {
    StopRising();
  }
}

void TDataCursor::TDeferredKeys::StopOrderedRising(std::size_t k) {
  OrderedRising[k] = 0;
  const TGatheredKeys& list = Lists[k];
  for (std::size_t i = 0; i < list.Links.size(); ++i) {
    const std::uint8_t* key = list.Bytes.data() + i * list.KeySize;
    Unique[k]->emplace(key, key + list.KeySize);
  }
}

bool TDataCursor::TDeferredKeys::Holds(std::size_t k, const std::uint8_t* key) {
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

bool TDataCursor::DeferAppendedKeys(std::int64_t records) {
  deferredKeys_.reset();
  if (PhysicalRecordCount() != 0) return false;
  std::vector<int> slots = ChangedIndexSlots();
  slots.push_back(kDeletedIndexSlot);
  auto deferred = std::make_unique<TDeferredKeys>();
  if (!PrepareGatheredKeys(slots, records, deferred->Lists)) return false;
  // The sets of unique keys count against the memory too.
  std::int64_t setBytes = 0;
  for (int slot : slots) {
    const TPageIndexInfo info = table_->IndexFile().SlotInfo(slot);
    if (info.Unique && slot != kDeletedIndexSlot) setBytes += records * (info.KeySize + 96);
  }
  if (setBytes > Maintenance().IndexBuildMemory) return false;
  deferred->Slots = slots;
  deferred->Ids = std::make_unique<TDeferredKeys::THashedKeys>(deferred->Lists.back());
  deferred->Pending.ImageSize = RecordSize;
  const int home = IndexSlot_;
  // A key that cannot be made fails for every record alike (its index's
  // fields do not fit a key): then the appends go the way that raises it.
  const std::vector<std::uint8_t> blank(RecordSize, 0);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const int slot = slots[k];
    const TPageIndexInfo info = table_->IndexFile().SlotInfo(slot);
    auto& unique = deferred->Unique.emplace_back();
    auto& hashed = deferred->Hashed.emplace_back();
    deferred->OrderedRising.push_back(1);
    if (slot == kDeletedIndexSlot) continue;
    if (!info.Unique) {
      SetIndexSlot(slot);
      TKeyBuffer key;
      if (!BuildKey(blank.data(), key.data())) {
        SetIndexSlot(home);
        return false;
      }
      deferred->Later.push_back(&deferred->Lists[k]);
      continue;
    }
    // Without a language the key order is the order of the bytes.
    if (LocaleID == 0) {
      hashed = std::make_unique<TDeferredKeys::THashedKeys>(deferred->Lists[k]);
    } else {
      unique.emplace(TDeferredKeys::TKeyOrder{this, info.KeySize});
    }
  }
  // The appends stand on the first slot whose keys they make, from record
  // to record; the cursor's own slot comes back when the trees are built.
  deferred->Home = home;
  textIndexPart_->DeferTextKeys(*deferred, records);
  for (std::size_t k = 0; k + 1 < slots.size(); ++k) {
    if (!deferred->MadeAtOnce(k)) continue;
    SetIndexSlot(slots[k]);
    break;
  }
  deferredKeys_ = std::move(deferred);
  return true;
}

void TDataCursor::KeepDeferredKeys(const std::vector<TKeyBuffer>& keys, const std::uint8_t* image, std::int32_t n) {
  TDeferredKeys& d = *deferredKeys_;
  // Records come at rising numbers unless a rollback took some away.
  if (!d.Lists.back().Links.empty() && n <= d.Lists.back().Links.back()) d.Broken = true;
  for (std::size_t k = 0; k + 1 < d.Slots.size(); ++k) {
    if (!d.MadeAtOnce(k)) continue;
    d.Lists[k].Add(keys[k].data(), n);
    if (d.Hashed[k]) {
      d.Hashed[k]->Keep();
    } else if (d.Unique[k]) {
      if (IndexSlot_ != d.Slots[k]) SetIndexSlot(d.Slots[k]);
      const std::size_t size = d.Lists[k].KeySize, count = d.Lists[k].Links.size();
      const std::uint8_t* last = d.Lists[k].Bytes.data() + (count - 1) * size;
      if (!d.OrderedRising[k])
        d.Unique[k]->emplace(last, last + size);
      else if (count > 1 && CompareKeys(last, last - size, int(size)) <= 0)
        d.StopOrderedRising(k);
    }
  }
  // The live record's ID key, made without selecting its slot.
  d.Lists.back().Add(LiveRecordIDKey(image).data(), n);
  d.Ids->Keep();
  if (d.Text) d.TextKept = d.Text->Links.size();
  if (d.Later.empty()) return;
  constexpr std::size_t kBatch = 1024;
  d.Pending.Bytes.insert(d.Pending.Bytes.end(), image, image + d.Pending.ImageSize);
  d.Pending.Links.push_back(n);
  if (d.Pending.Links.size() >= kBatch) MakeDeferredKeys(d);
}

void TDataCursor::MakeDeferredKeys(TDeferredKeys& deferred) {
  if (!MakePendingKeys(deferred.Pending, deferred.Later))
    RaiseEngineError(LDB_INVALIDKEY, {}, {}, GetDatabaseLocation(), TableName, {}, IndexName);
}

TKeyBuffer TDataCursor::LiveRecordIDKey(const std::uint8_t* image) const {
  // Only the key's own bytes are cleared: clearing a whole buffer costs more
  // than the key.
  TKeyBuffer key;
  const std::size_t size = deferredKeys_ ? deferredKeys_->Lists.back().KeySize : key.size();
  std::memset(key.data(), 0, std::min(size, key.size()));
  BuildRecordIDKey(image, key.data(), image);
  key[0] = 0;
  return key;
}

// A text index holds few distinct words, each under many records: the
// words are put in order once, and the keys then by the word's place and
// the record ID, which gives the order of CompareKeys on the whole key.
std::vector<const std::uint8_t*> TDataCursor::SortTextKeys(const TGatheredKeys& keys) {
  SetIndexSlot(keys.Slot);
  const std::size_t count = keys.Links.size();
  constexpr std::size_t kWordEnd = kTextKeyRecordIdOffset;
  std::unordered_map<std::string_view, std::uint32_t> places;
  std::vector<const std::uint8_t*> words;
  std::vector<std::uint32_t> wordOf(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* key = keys.Bytes.data() + i * keys.KeySize;
    const auto [at, fresh] =
        places.try_emplace(std::string_view(reinterpret_cast<const char*>(key), kWordEnd), std::uint32_t(words.size()));
    if (fresh) words.push_back(key);
    wordOf[i] = at->second;
  }
  const auto compareWords = [this](const std::uint8_t* a, const std::uint8_t* b) {
    const int c = CompareKeyBytes(a, b, kTextKeyWordOffset, false);
    if (c != 0) return c;
    return CompareLocaleStrings(LocaleID, SortID, reinterpret_cast<const char*>(a + kTextKeyWordOffset), false,
                                int(kWordEnd - kTextKeyWordOffset), reinterpret_cast<const char*>(b + kTextKeyWordOffset));
  };
  std::vector<std::uint32_t> order(words.size());
  for (std::size_t w = 0; w < order.size(); ++w) order[w] = std::uint32_t(w);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return compareWords(words[a], words[b]) < 0; });
  // Words the language holds equal share a rank.
  std::vector<std::uint32_t> rank(words.size());
  std::uint32_t r = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && compareWords(words[order[k - 1]], words[order[k]]) != 0) ++r;
    rank[order[k]] = r;
  }
  std::vector<const std::uint8_t*> sorted(count);
  for (std::size_t i = 0; i < count; ++i) sorted[i] = keys.Bytes.data() + i * keys.KeySize;
  const std::uint8_t* base = keys.Bytes.data();
  const std::size_t size = keys.KeySize;
  std::sort(sorted.begin(), sorted.end(), [&](const std::uint8_t* a, const std::uint8_t* b) {
    const std::uint32_t ra = rank[wordOf[std::size_t(a - base) / size]];
    const std::uint32_t rb = rank[wordOf[std::size_t(b - base) / size]];
    if (ra != rb) return ra < rb;
    const int c = CompareKeyBytes(a + kWordEnd, b + kWordEnd, std::uint16_t(size - kWordEnd), false);
    return c != 0 ? c < 0 : a < b;
  });
  return sorted;
}

void TDataCursor::BuildDeferredKeys() {
  if (!deferredKeys_) return;
  // Built now, not again when the index file is next read.
  if (table_->IndexFile().HeldKeysOwner() == this) table_->IndexFile().HoldKeys(nullptr, nullptr, nullptr);
  std::unique_ptr<TDeferredKeys> deferred = std::move(deferredKeys_);
  BeginWrite();
  try {
    MakeDeferredKeys(*deferred);
    for (TGatheredKeys& keys : deferred->Lists) {
      const std::vector<const std::uint8_t*> sorted = SortGatheredKeys(keys);
      BuildGatheredIndex(keys, sorted);
      keys = TGatheredKeys{};
    }
    if (deferred->Text) {
      TGatheredKeys& keys = *deferred->Text;
      keys.Bytes.resize(deferred->TextKept * keys.KeySize);
      keys.Links.resize(deferred->TextKept);
      const std::vector<const std::uint8_t*> sorted = SortTextKeys(keys);
      BuildGatheredIndex(keys, sorted);
      deferred->Text.reset();
    }
    FlushBuffers(false, false, false, true, false);
    SetIndexSlot(deferred->Home);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

// ---- the record-ID index ------------------------------------------------------------------------

// A new index file knows no index: the primary order becomes the record
// order, and the record-ID keys and the count of live records come from the
// data file.
void TDataCursor::RebuildRecordIDIndex() {
  RequireOpen();
  BeginWrite();
  const std::uint8_t saved = IndexSlot_;
  try {
    table_->IndexFile().SetInternalPrimaryIndex(true);
    table_->IndexFile().SetRecordCount(0);
    SetIndexSlot(kDeletedIndexSlot);
    const std::int32_t physical = PhysicalRecordCount();
    std::vector<TGatheredKeys> lists;
    if (PrepareGatheredKeys({kDeletedIndexSlot}, physical, lists)) {
      ForEachRecordIDKey([&lists](const std::uint8_t* key, std::int32_t record) { lists[0].Add(key, record); });
      BuildGatheredIndex(lists[0], SortGatheredKeys(lists[0]));
    } else {
      RebuildRecordIDIndexByRecord();
    }
    table_->MarkHeadersModified(true, true, false);
    table_->FlushBuffers(true, false, false, true, false);
  } catch (...) {
    SetIndexSlot(saved);
    EndWrite();
    throw;
  }
  SetIndexSlot(saved);
  EndWrite();
}

bool TDataCursor::TryReadPhysicalRecord(std::int32_t n, bool readAhead, std::uint8_t* image, bool& deleted) {
  TRecord* record = nullptr;
  if (!table_->DataFile().GetRecord(this, n, readAhead, false, true, record) || !record) return false;
  const std::size_t size = std::min<std::size_t>(record->Size(), RecordSize);
  std::memcpy(image, record->GetBuffer(), size);
  std::memset(image + size, 0, RecordSize - size);
  deleted = record->GetDeleted();
  table_->DataFile().ReleaseRecord(record);
  return true;
}

bool TDataCursor::ReadPhysicalRecord(std::int32_t n, bool readAhead, std::uint8_t* image) {
  bool deleted = false;
  if (!TryReadPhysicalRecord(n, readAhead, image, deleted)) RaiseCursorError(LDB_READERR);
  return deleted;
}

void TDataCursor::RebuildRecordIDIndexByRecord() {
  // An insert may leave another slot current; the next key is made in this one.
  SetIndexSlot(kDeletedIndexSlot);
  ForEachRecordIDKey([this](const std::uint8_t* key, std::int32_t record) {
    InsertKey(key, record);
    SetIndexSlot(kDeletedIndexSlot);
  });
}

void TDataCursor::ForEachRecordIDKey(const std::function<void(const std::uint8_t* key, std::int32_t record)>& add) {
  const std::int32_t physical = PhysicalRecordCount();
  std::vector<std::uint8_t> image(RecordSize);
  for (std::int32_t i = 1; i <= physical; ++i) {
    const bool deleted = ReadPhysicalRecord(i, false, image.data());
    if (!deleted) table_->IndexFile().IncRecordCount();
    TKeyBuffer key{};
    BuildRecordIDKey(image.data(), key.data(), image.data());
    add(key.data(), i);
  }
}

}  // namespace ldb
