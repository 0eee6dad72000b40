#include "engine/files/record_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "engine/services/compression.h"
#include "engine/files/data_file.h"
#include "engine/services/os_layer.h"

namespace ldb {

// ---- the shared cache ---------------------------------------------------------------

TEntryCache::TEntryCache(TCacheClient& client, std::size_t growStep, std::size_t poolCapacity)
    : Client(client), GrowStep(growStep), PoolCapacity(poolCapacity) {}

TEntryCache::~TEntryCache() {
  for (TSlot& slot : Slots) {
    delete slot.Entry;
    slot.Entry = nullptr;
  }
}

namespace {

// Dirty entries an eviction passes before they are written to make room.
constexpr std::size_t kDirtyRunToWrite = 64;
// Fewer entries than this leave a trim one by one.
constexpr std::size_t kBulkTrimEntries = 256;

}  // namespace

std::size_t TEntryCache::SlotOf(std::int32_t n) const {
  const std::size_t mask = Slots.size() - 1;
  std::size_t at = HomeSlot(n, mask);
  while (Slots[at].Entry && Slots[at].Number != n) at = (at + 1) & mask;
  return at;
}

void TEntryCache::Grow() {
  std::vector<TSlot> old(std::max<std::size_t>(Slots.size() * 2, 64));
  old.swap(Slots);
  for (const TSlot& slot : old)
    if (slot.Entry) Slots[SlotOf(slot.Number)] = slot;
}

void TEntryCache::Reserve(std::size_t more, bool raiseCapacity) {
  const std::size_t wanted = Count_ + more;
  if (raiseCapacity) {
    Capacity_ = std::max(Capacity_, wanted);
    if (more > Pool.size()) Client.CreateEntries(more - Pool.size(), Pool);
  }
  std::size_t size = std::max<std::size_t>(Slots.size(), 64);
  while (wanted * 2 > size) size *= 2;
  if (size == Slots.size()) return;
  std::vector<TSlot> old(size);
  old.swap(Slots);
  for (const TSlot& slot : old)
    if (slot.Entry) Slots[SlotOf(slot.Number)] = slot;
}

// Backward-shift deletion: the entries after the hole that may move into it
// do, so probing never needs tombstones.
void TEntryCache::EraseSlot(std::size_t hole) {
  const std::size_t mask = Slots.size() - 1;
  for (std::size_t at = (hole + 1) & mask; Slots[at].Entry; at = (at + 1) & mask) {
    const std::size_t home = HomeSlot(Slots[at].Number, mask);
    // The entry stays when its home lies cyclically in (hole, at].
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    Slots[hole] = Slots[at];
    hole = at;
  }
  Slots[hole] = TSlot{};
  --Count_;
}

template <class Visit>
void TEntryCache::ForEachEntry(Visit&& visit) const {
  for (const TSlot& slot : Slots)
    if (slot.Entry) visit(slot.Entry);
}

TCacheEntry* TEntryCache::Find(std::int32_t n) const {
  if (Count_ == 0) return nullptr;
  return Slots[SlotOf(n)].Entry;
}

TCacheEntry* TEntryCache::Lookup(std::int32_t n) {
  TCacheEntry* entry = Find(n);
  if (entry) Touch(entry);
  return entry;
}

void TEntryCache::PushHead(TCacheEntry* entry) {
  entry->Newer = nullptr;
  entry->Older = Head;
  if (Head) Head->Newer = entry;
  Head = entry;
  if (!Tail) Tail = entry;
}

void TEntryCache::ClearPassed(TCacheEntry* entry) {
  if (entry->PassedDirty) --DirtyPassed;
  entry->Passed = entry->PassedDirty = false;
}

void TEntryCache::Unlink(TCacheEntry* entry) {
  if (entry->Passed) {
    // The passed entries stay the old end of the chain without it.
    if (entry == Frontier) Frontier = entry->Older;
    ClearPassed(entry);
  }
  if (entry->Newer) entry->Newer->Older = entry->Older;
  else Head = entry->Older;
  if (entry->Older) entry->Older->Newer = entry->Newer;
  else Tail = entry->Newer;
  entry->Older = entry->Newer = nullptr;
}

void TEntryCache::Touch(TCacheEntry* entry) {
  if (Head == entry) return;
  Unlink(entry);
  PushHead(entry);
}

void TEntryCache::Rewind(TCacheEntry* from) {
  if (!from || !from->Passed) return;
  for (TCacheEntry* entry = from;; entry = entry->Newer) {
    const bool last = entry == Frontier;
    ClearPassed(entry);
    if (last) break;
  }
  Frontier = from->Older;
}

TCacheEntry* TEntryCache::ScanForFree() {
  for (TCacheEntry* entry = Frontier ? Frontier->Newer : Tail; entry; entry = entry->Newer) {
    if (!entry->Dirty && !entry->InUse()) return entry;
    entry->Passed = true;
    if (entry->Dirty && !entry->InUse()) {
      entry->PassedDirty = true;
      ++DirtyPassed;
    }
    Frontier = entry;
  }
  return nullptr;
}

TCacheEntry* TEntryCache::LeastRecentFree() {
  // Most often nothing was passed and the least recent entry may go.
  if (!Frontier && Tail && !Tail->Dirty && !Tail->InUse()) return Tail;
  TCacheEntry* victim = ScanForFree();
  // Dirty entries piled up at the old end (a read after many changes) are
  // written once they are many: written, they can go like any other.
  // Without a free entry the caller writes them itself, and may not.
  if (victim && DirtyPassed >= kDirtyRunToWrite && Client.MayWriteEarly()) {
    Client.WriteDirtyEntries();
    Rewind(Tail);
    victim = ScanForFree();
  }
  return victim;
}

TCacheEntry* TEntryCache::FindVictim() {
  TCacheEntry* victim = LeastRecentFree();
  if (!victim && Client.MayWriteEarly()) {
    Client.WriteDirtyEntries();
    victim = LeastRecentFree();
  }
  // An entry freed behind the frontier unnoticed must still be found before
  // the cache grows or gives up: a failed search looks at every entry once
  // more.
  if (!victim && Tail && Tail->Passed) {
    Rewind(Tail);
    victim = LeastRecentFree();
  }
  return victim;
}

std::unique_ptr<TCacheEntry> TEntryCache::Remove(TCacheEntry* entry) {
  if (Count_ == 0) Client.RaiseCacheCorrupt();
  const std::size_t at = SlotOf(entry->Number);
  if (Slots[at].Entry != entry) Client.RaiseCacheCorrupt();
  EraseSlot(at);
  Unlink(entry);
  return std::unique_ptr<TCacheEntry>(entry);
}

std::unique_ptr<TCacheEntry> TEntryCache::TakeFromPool() {
  std::unique_ptr<TCacheEntry> entry;
  // Entries made one at a time for a long run of appends came back as as
  // many blocks to free at the close, which the allocator then sorted one
  // by one: a few made together share one.
  if (Pool.empty() && PoolCapacity >= kEntriesMadeTogether) Client.CreateEntries(kEntriesMadeTogether, Pool);
  if (Pool.empty()) {
    entry = Client.CreateEntry();
  } else {
    entry = std::move(Pool.back());
    Pool.pop_back();
  }
  Client.ResetEntry(*entry);
  entry->UseCount = 0;
  entry->Detached = false;
  entry->Passed = entry->PassedDirty = false;
  entry->Older = entry->Newer = nullptr;
  return entry;
}

void TEntryCache::SetPoolCapacity(std::size_t capacity) {
  PoolCapacity = capacity;
  if (Pool.size() > capacity) Pool.resize(capacity);
}

void TEntryCache::ReturnToPool(std::unique_ptr<TCacheEntry> entry) {
  if (!entry || Pool.size() >= PoolCapacity) return;
  entry->UseCount = 0;
  Pool.push_back(std::move(entry));
}

TCacheEntry* TEntryCache::Insert(std::int32_t n) {
  // A number cached twice could never be found again for one of its entries.
  if (Find(n)) Client.RaiseCacheCorrupt();
  std::unique_ptr<TCacheEntry> entry;
  if (Count_ < Capacity_) {
    entry = TakeFromPool();
  } else {
    TCacheEntry* victim = FindVictim();
    if (victim) {
      entry = Remove(victim);
      Client.ResetEntry(*entry);
    } else {
      // Each failed look walked every entry once more: growing by a part of
      // the cache keeps those walks to a few per doubling of a long
      // transaction.
      Capacity_ += std::max(GrowStep, Capacity_ / 2);
      entry = TakeFromPool();
    }
  }
  entry->Number = n;
  if ((Count_ + 1) * 2 > Slots.size()) Grow();
  TCacheEntry* raw = entry.release();
  Slots[SlotOf(n)] = TSlot{raw, n};
  ++Count_;
  PushHead(raw);
  return raw;
}

TCacheEntry* TEntryCache::LookupOrTakeSpare(std::int32_t n, bool& spare) {
  spare = false;
  if (Slots.empty()) return nullptr;
  const std::size_t at = SlotOf(n);
  if (TCacheEntry* entry = Slots[at].Entry) {
    Touch(entry);
    return entry;
  }
  // As Insert takes a spare from the pool, the slot found above kept.
  if (Count_ >= Capacity_ || Pool.empty() || (Count_ + 1) * 2 > Slots.size()) return nullptr;
  TCacheEntry* entry = Pool.back().release();
  Pool.pop_back();
  entry->UseCount = 0;
  entry->Detached = false;
  entry->Passed = entry->PassedDirty = false;
  entry->Number = n;
  Slots[at] = TSlot{entry, n};
  ++Count_;
  PushHead(entry);
  spare = true;
  return entry;
}

namespace {

void SortByNumber(std::vector<TCacheEntry*>& entries) {
  const auto byNumber = [](const TCacheEntry* a, const TCacheEntry* b) { return a->Number < b->Number; };
  if (std::is_sorted(entries.begin(), entries.end(), byNumber)) return;
  // Records freed last first (a run given against the file's order) lie
  // the other way round; numbers are never cached twice.
  if (std::is_sorted(entries.rbegin(), entries.rend(), byNumber)) {
    std::reverse(entries.begin(), entries.end());
    return;
  }
  std::sort(entries.begin(), entries.end(), byNumber);
}

}  // namespace

std::vector<TCacheEntry*> TEntryCache::CollectDirty(std::int64_t skipFirst, std::int64_t skipLast) {
  Rewind(Tail);
  std::vector<TCacheEntry*> dirty;
  // Oldest first: appended records come out in number order already.
  for (TCacheEntry* entry = Tail; entry; entry = entry->Newer) {
    if (!entry->Dirty || entry->InUse()) continue;
    if (entry->Number >= skipFirst && entry->Number <= skipLast) continue;
    dirty.push_back(entry);
  }
  SortByNumber(dirty);
  return dirty;
}

std::vector<const TCacheEntry*> TEntryCache::Entries() const {
  std::vector<TCacheEntry*> all;
  all.reserve(Count_);
  ForEachEntry([&](TCacheEntry* entry) { all.push_back(entry); });
  SortByNumber(all);
  return std::vector<const TCacheEntry*>(all.begin(), all.end());
}

void TEntryCache::DiscardAll() {
  // Along the recency chain, which holds every entry: a long transaction's
  // entries were made in the order it met them, so the walk goes through
  // memory in order where the table's slots would scatter it.
  for (TCacheEntry* next = Tail; next;) {
    std::unique_ptr<TCacheEntry> entry(next);
    next = entry->Newer;
    entry->Passed = entry->PassedDirty = false;
    if (entry->InUse()) {
      entry->Detached = true;
      entry->Older = entry->Newer = nullptr;
      Detached.push_back(std::move(entry));
    } else {
      ReturnToPool(std::move(entry));
    }
  }
  std::fill(Slots.begin(), Slots.end(), TSlot{});
  Count_ = 0;
  Head = Tail = Frontier = nullptr;
  DirtyPassed = 0;
}

void TEntryCache::Release(TCacheEntry* entry) {
  if (!entry) return;
  entry->ReleaseUse();
  if (entry->Passed && !entry->InUse()) {
    // Released clean, it may be the victim the search passed by.
    if (!entry->Dirty) {
      Rewind(entry);
    } else if (!entry->PassedDirty) {
      entry->PassedDirty = true;
      ++DirtyPassed;
    }
  }
  if (!entry->Detached || entry->InUse()) return;
  const auto it = std::find_if(Detached.begin(), Detached.end(),
                               [&](const std::unique_ptr<TCacheEntry>& e) { return e.get() == entry; });
  if (it == Detached.end()) return;
  std::unique_ptr<TCacheEntry> owned = std::move(*it);
  Detached.erase(it);
  owned->Detached = false;
  ReturnToPool(std::move(owned));
}

std::size_t TEntryCache::InUseCount() const {
  std::size_t held = Detached.size();
  ForEachEntry([&](TCacheEntry* entry) {
    if (entry->InUse()) ++held;
  });
  return held;
}

void TEntryCache::Trim(std::size_t target) {
  // Most of the cache to go at once (a commit after a long run of changes):
  // the oldest entries that are clean and unheld leave the chain together,
  // as the loop below would take them one by one, and the slot table is
  // filled again from what stays, where each leaving entry would close its
  // own hole: when at least as many go as stay, and the table (which keeps
  // its size) is not many times their number. Nothing passed means no search
  // is half-way along the chain.
  if (!Frontier && Count_ > target && Count_ - target >= kBulkTrimEntries) {
    std::size_t going = 0;
    TCacheEntry* stays = Tail;
    while (stays && going < Count_ - target && !stays->Dirty && !stays->InUse()) {
      stays = stays->Newer;
      ++going;
    }
    if (going >= kBulkTrimEntries && Count_ - going <= going && Slots.size() <= going * 16) {
      TCacheEntry* leaving = Tail;
      if (stays) {
        stays->Older->Newer = nullptr;
        stays->Older = nullptr;
        Tail = stays;
      } else {
        Head = Tail = nullptr;
      }
      std::fill(Slots.begin(), Slots.end(), TSlot{});
      for (TCacheEntry* entry = stays; entry; entry = entry->Newer) Slots[SlotOf(entry->Number)] = TSlot{entry, entry->Number};
      Count_ -= going;
      // As ReturnToPool takes each: kept while the pool has room, else freed.
      Pool.reserve(std::min(PoolCapacity, Pool.size() + going));
      while (leaving) {
        TCacheEntry* newer = leaving->Newer;
        leaving->Older = leaving->Newer = nullptr;
        leaving->UseCount = 0;
        if (Pool.size() < PoolCapacity)
          Pool.emplace_back(leaving);
        else
          delete leaving;
        leaving = newer;
      }
    }
  }
  while (Count_ > target) {
    TCacheEntry* victim = FindVictim();
    if (!victim) break;
    ReturnToPool(Remove(victim));
  }
  Capacity_ = std::max(Count_, target);
}

// ---- records --------------------------------------------------------------------------

TRecord::TRecord(TDataFile* owner) : Owner(owner) { SetBufferSize(owner ? owner->GetRecordSize() : 0); }

TRecord::TRecord(TDataFile* owner, std::uint8_t* room, std::size_t roomSize, bool clear)
    : Owner(owner), Bytes(room), Room(std::uint32_t(roomSize)) {
  if (clear) std::memset(Bytes, 0, roomSize);
  SetBufferSize(owner ? owner->GetRecordSize() : 0);
}

namespace {

// The word before each record: the run it was made in, or null.
constexpr std::size_t kRecordPrefix = 16;
// A run's allocation: this count, then its records, each with its prefix.
struct TRecordRun {
  std::size_t Live;
};
constexpr std::size_t kRunHead = (sizeof(TRecordRun) + 15) / 16 * 16;
constexpr std::size_t kRecordHead = (sizeof(TRecord) + 15) / 16 * 16;

std::size_t RecordRoom(const TDataFile* owner) {
  const std::size_t size = owner ? owner->GetRecordSize() : 0;
  return std::max<std::size_t>(16, (size + 15) / 16 * 16);
}

}  // namespace

void* TRecord::operator new(std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(::operator new(kRecordPrefix + size));
  std::memset(block, 0, kRecordPrefix);
  return block + kRecordPrefix;
}

void TRecord::operator delete(void* p) {
  if (!p) return;
  std::uint8_t* block = static_cast<std::uint8_t*>(p) - kRecordPrefix;
  TRecordRun* run = nullptr;
  std::memcpy(&run, block, sizeof(run));
  if (!run) return ::operator delete(block);
  if (--run->Live == 0) ::operator delete(run);
}

std::unique_ptr<TRecord> TRecord::Make(TDataFile* owner) {
  const std::size_t room = RecordRoom(owner);
  void* block = operator new(kRecordHead + room);
  return std::unique_ptr<TRecord>(new (block) TRecord(owner, static_cast<std::uint8_t*>(block) + kRecordHead, room, true));
}

void TRecord::MakeRun(TDataFile* owner, std::size_t count, std::vector<std::unique_ptr<TCacheEntry>>& out) {
  if (count == 0) return;
  const std::size_t room = RecordRoom(owner);
  const std::size_t stride = kRecordPrefix + kRecordHead + room;
  auto* base = static_cast<std::uint8_t*>(::operator new(kRunHead + count * stride));
  auto* run = new (base) TRecordRun{count};
  out.reserve(out.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* block = base + kRunHead + i * stride;
    std::memcpy(block, &run, sizeof(run));
    std::uint8_t* object = block + kRecordPrefix;
    out.push_back(std::unique_ptr<TCacheEntry>(new (object) TRecord(owner, object + kRecordHead, room, false)));
  }
}

void TRecord::SetBufferSize(std::size_t size) {
  if (size > Room) {
    const std::size_t room = (size + 63) / 64 * 64;
    auto grown = std::make_unique<std::uint8_t[]>(room);  // zeroed
    if (Bytes) std::memcpy(grown.get(), Bytes, Room);
    Grown = std::move(grown);
    Bytes = Grown.get();
    Room = std::uint32_t(room);
  }
  Size_ = std::uint32_t(size);
}

void TRecord::Initialize(bool newId) {
  std::fill(Bytes, Bytes + Room, std::uint8_t(0));
  if (newId && Owner && Size_ >= std::size_t(kRecordPrefixSize)) StoreLE32(Bytes + 5, Owner->NextRecordID());
  if (Size_ >= 5) StoreLE32(Bytes + 1, Number);
  Dirty = 0;
}

void TRecord::InitializeFrom(const std::uint8_t* image, std::size_t size) {
  const std::size_t copied = std::min<std::size_t>(size, Size_);
  // The own number lies in bytes 1-4, which a copy this short leaves.
  if (copied < 5) {
    Initialize(false);
    std::memcpy(Bytes, image, copied);
    return;
  }
  // Past the copy lie fewer than 16 bytes of the room when the sizes agree:
  // the room's last 16 are cleared in one store, the copy then goes over
  // their front.
  if (Room >= 16 && Room - copied <= 16)
    std::memset(Bytes + Room - 16, 0, 16);
  else
    std::memset(Bytes + copied, 0, Room - copied);
  std::memcpy(Bytes, image, copied);
  Dirty = 0;
}

void DecodeRecordImage(std::uint8_t* bytes, std::size_t size, std::int32_t n, bool encrypted) {
  if (encrypted) UnscrambleBuffer(bytes, std::uint32_t(size), kDataScrambleSeed);
  if (size >= 5 && bytes[0] == 0) StoreLE32(bytes + 1, n);
}

void TRecord::LoadFromBuffer(std::uint8_t* bytes) {
  std::memcpy(Bytes, bytes, Size_);
  DecodeRecordImage(Bytes, Size_, Number, Owner && Owner->IsEncrypted());
  Dirty = 0;
}

void TRecord::SaveToBuffer(std::uint8_t* bytes) {
  std::memcpy(bytes, Bytes, Size_);
  if (Owner && Owner->IsEncrypted()) ScrambleBuffer(bytes, std::uint32_t(Size_), kDataScrambleSeed);
  Dirty = 0;
}

void TRecord::SetDeleted(bool deleted) {
  Bytes[0] = deleted ? 1 : 0;
  Dirty = 1;
  if (Owner) Owner->LiveRecords().Forget();
}

std::int32_t TRecord::GetNextFree() const { return GetDeleted() ? LoadLE32(Bytes + 1) : 0; }

void TRecord::SetNextFree(std::int32_t n) {
  StoreLE32(Bytes + 1, n);
  Dirty = 1;
}

std::int32_t TRecord::GetRecordID() const { return LoadLE32(Bytes + 5); }

void TRecord::SetRecordID(std::int32_t id) {
  StoreLE32(Bytes + 5, id);
  Dirty = 1;
}

void TRecord::SetRecordNumber(std::int32_t n) {
  if (n == Number) return;
  Number = n;
  if (!GetDeleted()) StoreLE32(Bytes + 1, n);
}

void TRecord::Assign(const TRecord& other) {
  Owner = other.Owner;
  Dirty = other.Dirty;
  Number = other.Number;
  std::memcpy(Bytes, other.Bytes, std::min(Size_, other.Size_));
}

bool TRecord::SameData(const std::uint8_t* bytes) const { return std::memcmp(Bytes, bytes, Size_) == 0; }

void TRecord::PutFieldData(const std::uint8_t* bytes) {
  if (Size_ > std::size_t(kRecordPrefixSize))
    std::memcpy(Bytes + kRecordPrefixSize, bytes + kRecordPrefixSize, Size_ - kRecordPrefixSize);
  Dirty = 1;
}

// ---- the data file's cache --------------------------------------------------------------

std::unique_ptr<TCacheEntry> TDataFile::CreateEntry() { return TRecord::Make(this); }

void TDataFile::CreateEntries(std::size_t count, std::vector<std::unique_ptr<TCacheEntry>>& out) {
  TRecord::MakeRun(this, count, out);
}

void TDataFile::ResetEntry(TCacheEntry& entry) {
  auto& record = static_cast<TRecord&>(entry);
  record.SetBufferSize(GetRecordSize());
  record.Initialize(false);
}

std::int64_t TDataFile::FirstRecordOffset() const {
  return kDataHeaderSize + std::int64_t(GetFieldCount()) * kFieldDescriptorSize;
}

std::int64_t TDataFile::RecordOffset(std::int32_t n) const {
  return FirstRecordOffset() + (std::int64_t(n) - 1) * std::int64_t(GetRecordSize());
}

// A record shorter than its own prefix, or a negative record count, would
// make every later computation meaningless.
void TDataFile::RequireRecordLayout() const {
  if (GetRecordSize() < kRecordPrefixSize || GetNextRecordNumber() < 1) RaiseError(LDB_HEADERCORRUPT);
}

std::int32_t TDataFile::ReadAheadCount(TFileCursor* cursor, std::int32_t n, bool countByCursor, bool forward,
                                       bool& strided) {
  strided = false;
  std::int32_t count = RecordsPerRead_;
  if (countByCursor && cursor) count = std::min(cursor->CountConsecutiveRecords(RecordsPerRead_, forward ? 1 : -1), count);
  if (forward && count < RecordsPerRead_ && LastRunEnd_ > 0 && n > LastRunEnd_ && n - LastRunEnd_ < RecordsPerRead_) {
    // Half the cache at most, so the rest of the previous run survives.
    const std::int64_t run = std::min<std::int64_t>(RecordsPerRead_, std::int64_t(Cache.Capacity() / 2));
    if (run > count) {
      count = std::int32_t(run);
      strided = true;
    }
  }
  // Never past the last record, and never before record 1.
  count = std::min<std::int32_t>(count, forward ? GetNextRecordNumber() - n : n);
  return std::max(count, 1);
}

bool TDataFile::GetRecord(TFileCursor* cursor, std::int32_t n, bool readAhead, bool countByCursor,
                          bool forward, TRecord*& record) {
  record = nullptr;
  RequireRecordLayout();
  const std::int32_t next = GetNextRecordNumber();
  if (n < 1 || n > next) RaiseError(LDB_FILECORRUPT);
  if (n == next) {
    if (std::int64_t(next) > kMaxRecordCount ||
        FirstRecordOffset() + std::int64_t(n) * GetRecordSize() > kMaxDataFileBytes)
      RaiseError(LDB_TABLEFULL);
    auto* fresh = static_cast<TRecord*>(AppendedUnit(n));
    fresh->Initialize(false);
    fresh->SetDirty();  // the header counts it, so the file must get it
    fresh->AddUse();
    SetNextRecordNumber(next + 1);
    record = fresh;
    return true;
  }
  auto* cached = static_cast<TRecord*>(Cache.Lookup(n));
  // A kept run stands for the cache entries it would have filled.
  if (!cached) {
    if (std::uint8_t* image = KeptImage(n)) cached = static_cast<TRecord*>(InstallUnit(n, image));
  }
  // So does the copy a walk made of a small file (the record a statement
  // found on its walk and changes); a record is loaded from a copy of the
  // image, never in place.
  if (!cached) {
    if (const std::uint8_t* image = WalkedImage(n, next - 1, false))
      cached = static_cast<TRecord*>(InstallUnit(n, const_cast<std::uint8_t*>(image)));
  }
  if (!cached) {
    if (cursor && !Host.StrictChangeDetection() && cursor->SyncWithTable()) return false;
    bool strided = false;
    const std::int32_t count = readAhead ? ReadAheadCount(cursor, n, countByCursor, forward, strided) : 1;
    ReadRecordBlock(n, count, forward, strided);
    LastRunEnd_ = forward ? n + count - 1 : n;
    cached = static_cast<TRecord*>(Cache.Lookup(n));
    if (!cached) RaiseError(LDB_FILECORRUPT);
  }
  cached->AddUse();
  record = cached;
  return true;
}

bool TDataFile::CopyRecordFully(TFileCursor* cursor, std::int32_t n, bool readAhead, bool forward,
                                std::uint8_t* out, std::size_t size, std::size_t& copied) {
  copied = 0;
  const std::uint8_t* image = nullptr;
  if (!PeekRecordFully(cursor, n, readAhead, forward, image)) return false;
  CopyPeeked(n, image, out, size, copied);
  return true;
}

namespace {
// How many read-aheads a walk's run takes once it goes on from the last.
constexpr std::int64_t kWideRunFactor = 8;
}  // namespace

bool TDataFile::PeekRecordFully(TFileCursor* cursor, std::int32_t n, bool readAhead, bool forward,
                                const std::uint8_t*& image) {
  image = nullptr;
  PeekedRaw_ = false;
  const std::int32_t next = GetNextRecordNumber();
  const std::size_t unit = GetRecordSize();
  if (unit < std::size_t(kRecordPrefixSize) || next < 1) RaiseError(LDB_HEADERCORRUPT);
  // A cached record, or one made for the peek, is given through the scratch
  // when it is shorter than the file's records, zero past its end.
  const auto cachedImage = [&](const TRecord& record) {
    if (record.Size() >= unit) return record.GetBuffer();
    ImageScratch.assign(unit, 0);
    std::memcpy(ImageScratch.data(), record.GetBuffer(), record.Size());
    return static_cast<const std::uint8_t*>(ImageScratch.data());
  };
  if (n < 1 || n >= next) {
    // An append or a bad number: as GetRecord has it.
    TRecordRef record(*this);
    if (!GetRecord(cursor, n, readAhead, true, forward, record.Out())) return false;
    ImageScratch.assign(unit, 0);
    std::memcpy(ImageScratch.data(), record->GetBuffer(), std::min(unit, record->Size()));
    image = ImageScratch.data();
    return true;
  }
  const std::int32_t previous = LastCopied_;
  LastCopied_ = n;
  if (const auto* cached = static_cast<const TRecord*>(Cache.Lookup(n))) {
    image = cachedImage(*cached);
    return true;
  }
  // An image read from the disk: an encrypted one is decoded into the
  // scratch, a plain one is given as it lies, numbered by CopyPeeked.
  const auto fromDisk = [&](const std::uint8_t* source) {
    if (IsEncrypted()) {
      ImageScratch.resize(unit);
      std::memcpy(ImageScratch.data(), source, unit);
      DecodeRecordImage(ImageScratch.data(), unit, n, true);
      image = ImageScratch.data();
    } else {
      image = source;
      PeekedRaw_ = true;
    }
    return true;
  };
  if (std::int64_t(next - 1) * std::int64_t(unit) <= kWholeFileBytes) {
    // Kept whole, the file holds more records than the cache may: each copy
    // looks for changes as a miss would.
    const bool othersMayWrite = cursor && !Host.StrictChangeDetection() && !InMemory && !Exclusive;
    std::uint8_t* whole = WholeImage(n, RecordsPerRead_);
    if (othersMayWrite && cursor->SyncWithTable()) return false;
    if (!whole) whole = ReadWholeBlock(n, RecordsPerRead_, GetNextRecordNumber() - 1);
    if (!whole) RaiseError(LDB_FILECORRUPT);
    return fromDisk(whole);
  }
  // A walk served by the file's copy takes a window of it at a time, as it
  // would a kept run: the change check comes at each new window.
  // The walk's next records are taken from the same place with no call
  // (WalkedRecord) until the window or the run ends.
  const bool plain = !IsEncrypted();
  if (readAhead && n >= WalkWindowFirst_ && n <= WalkWindowLast_) {
    if (const std::uint8_t* copied = WalkedImage(n, next - 1, false)) {
      if (plain) SetCopyWindow(WalkWindowFirst_, WalkWindowLast_);
      return fromDisk(copied);
    }
  }
  if (const std::uint8_t* kept = KeptImage(n)) {
    if (readAhead && plain) SetRunWindow(n);
    return fromDisk(kept);
  }
  if (cursor && !Host.StrictChangeDetection() && cursor->SyncWithTable()) return false;
  // A probe far from the record copied before reads that record alone: the
  // records after it would only push others out of the kept runs.
  const bool near = previous == 0 || std::abs(std::int64_t(n) - previous) <= RecordsPerRead_;
  bool strided = false;
  std::int32_t count = readAhead && near ? ReadAheadCount(cursor, n, true, forward, strided) : 1;
  if (forward && count > 1 && LastRunEnd_ > 0 &&
      ((!strided && count == RecordsPerRead_ && n == LastRunEnd_ + 1) || (strided && count == RecordsPerRead_))) {
    // A walk that goes on from the run read before reads further ahead:
    // fewer, larger reads, half the cache at most. One that steps over a
    // few records at a time (a filter's) reads the records between as it
    // did, in as few calls.
    std::int64_t wider = std::min<std::int64_t>(std::int64_t(count) * kWideRunFactor, Cache.Capacity() / 2);
    if (cursor && !strided) wider = std::min<std::int64_t>(wider, cursor->CountConsecutiveRecords(std::int32_t(wider), 1));
    count = std::int32_t(std::max<std::int64_t>(count, std::min<std::int64_t>(wider, next - n)));
  }
  if (count > 1) {
    if (const std::uint8_t* copied = WalkedImage(n, next - 1, true)) {
      WalkWindowFirst_ = forward ? n : n - count + 1;
      WalkWindowLast_ = forward ? n + count - 1 : n;
      LastRunEnd_ = forward ? n + count - 1 : n;
      if (plain) SetCopyWindow(WalkWindowFirst_, WalkWindowLast_);
      return fromDisk(copied);
    }
  }
  const std::uint8_t* read = count == 1 ? MappedImage(n, next - 1) : nullptr;
  if (!read) {
    const std::int32_t first = forward ? n : n - count + 1;
    // What is read stays kept, so its image of n outlives the read.
    if (count == 1) {
      read = ReadSingleUnit(n);
      if (!read) RaiseError(LDB_FILECORRUPT);
    } else {
      ReadUnitRun(
          first, count,
          [&](std::int32_t complete, auto images) {
            if (n - first >= complete) RaiseError(LDB_FILECORRUPT);
            read = images(n - first);
          },
          -1, true);
      if (readAhead && plain) SetRunWindow(n);
    }
    LastRunEnd_ = forward ? n + count - 1 : n;
  }
  return fromDisk(read);
}

bool TDataFile::CopyRecordSet(TFileCursor* cursor, std::span<const std::int32_t> numbers, std::uint8_t* out,
                              std::size_t stride, std::size_t size) {
  RequireRecordLayout();
  const std::int32_t next = GetNextRecordNumber();
  const std::size_t unit = GetRecordSize();
  const std::size_t copied = std::min(size, unit);
  // Record i as the cache holds it, cut or zero-filled to `size`.
  const auto put = [&](std::size_t i, const std::uint8_t* image) {
    std::memcpy(out + i * stride, image, copied);
    if (size > copied) std::memset(out + i * stride + copied, 0, size - copied);
  };
  const auto putCached = [&](std::size_t i, const TRecord& record) {
    if (record.Size() >= unit) return put(i, record.GetBuffer());
    ImageScratch.assign(unit, 0);
    std::memcpy(ImageScratch.data(), record.GetBuffer(), record.Size());
    put(i, ImageScratch.data());
  };
  const bool encrypted = IsEncrypted();
  const auto putFromDisk = [&](std::size_t i, std::int32_t n, const std::uint8_t* image) {
    // Room for the whole image: decoded where it goes.
    if (copied == unit) {
      std::memcpy(out + i * stride, image, unit);
      DecodeRecordImage(out + i * stride, unit, n, encrypted);
      if (size > unit) std::memset(out + i * stride + unit, 0, size - unit);
      return;
    }
    ImageScratch.resize(unit);
    std::memcpy(ImageScratch.data(), image, unit);
    DecodeRecordImage(ImageScratch.data(), unit, n, encrypted);
    put(i, ImageScratch.data());
  };
  // Numbers this close share a read: the records between cost less than a
  // call of their own.
  const std::int64_t gap = std::max<std::int32_t>(RecordsPerRead_, 1);
  const std::int64_t most = std::max<std::int64_t>(gap, (std::int64_t(256) << 10) / std::int64_t(unit));
  TOverwriteBuffer run;
  bool checked = false;
  for (std::size_t i = 0; i < numbers.size();) {
    const std::int32_t n = numbers[i];
    if (n < 1 || n >= next || (i > 0 && n <= numbers[i - 1])) RaiseError(LDB_FILECORRUPT);
    if (const auto* cached = static_cast<const TRecord*>(Cache.Find(n))) {
      putCached(i++, *cached);
      continue;
    }
    if (const std::uint8_t* kept = KeptImage(n)) {
      putFromDisk(i++, n, kept);
      continue;
    }
    // Other processes' changes are looked for once, before the first read.
    if (!checked && cursor && !Host.StrictChangeDetection() && cursor->SyncWithTable()) return false;
    checked = true;
    std::size_t end = i + 1;
    while (end < numbers.size() && numbers[end] > numbers[end - 1] && numbers[end] < next &&
           std::int64_t(numbers[end]) - numbers[end - 1] <= gap && std::int64_t(numbers[end]) - n < most)
      ++end;
    // A short read leaves out records appended since the file was last
    // written: the cache holds those.
    const std::int32_t got = ReadUnitsApart(n, numbers[end - 1] - n + 1, run);
    for (; i < end; ++i) {
      const std::int32_t m = numbers[i];
      if (const auto* cached = static_cast<const TRecord*>(Cache.Find(m)))
        putCached(i, *cached);
      else if (m - n < got)
        putFromDisk(i, m, run.data() + std::size_t(m - n) * unit);
      else
        RaiseError(LDB_READERR);
    }
  }
  return true;
}

TRecord* TDataFile::HoldCopiedRecord(std::int32_t n, const std::uint8_t* image, std::size_t size) {
  RequireRecordLayout();
  if (n < 1 || n >= GetNextRecordNumber()) RaiseError(LDB_FILECORRUPT);
  auto* record = static_cast<TRecord*>(Cache.Lookup(n));
  if (!record) {
    record = static_cast<TRecord*>(Cache.Insert(n));
    // The entry is zeroed and sized for the file's records.
    std::memcpy(record->GetBuffer(), image, std::min(size, record->Size()));
  }
  record->AddUse();
  return record;
}

void TDataFile::FreeCopiedRecords(std::span<const std::int32_t> numbers, const std::uint8_t* images,
                                  std::size_t stride, std::size_t& freed) {
  freed = 0;
  RequireRecordLayout();
  const std::int32_t next = GetNextRecordNumber();
  // A transaction keeps every freed record cached until its commit.
  Cache.Reserve(numbers.size(), Host.InTransaction());
  // Each record is linked as FreeRecord links it, to the head before it (or
  // to none, as GetFreeRecordNumber has it); the header takes the last head
  // once, also when a record fails.
  const bool linked = !Host.InternalPrimaryIndex();
  std::int32_t head = GetFreeListHead();
  try {
    for (const std::int32_t n : numbers) {
      if (n < 1 || n >= next) RaiseError(LDB_FILECORRUPT);
      const std::uint8_t* image = images + freed * stride;
      bool spare = false;
      auto* record = static_cast<TRecord*>(Cache.LookupOrTakeSpare(n, spare));
      if (spare) {
        // As ResetEntry leaves it, then the copy.
        record->SetBufferSize(GetRecordSize());
        record->InitializeFrom(image, stride);
      } else if (record) {
        record->PutFieldData(image);
      } else {
        record = static_cast<TRecord*>(Cache.Insert(n));
        // The entry is zeroed and sized for the file's records.
        std::memcpy(record->GetBuffer(), image, std::min(stride, record->Size()));
      }
      // Freeing a record twice would make it its own successor in the list.
      if (record->GetDeleted()) RaiseError(LDB_FILECORRUPT);
      const std::int32_t link = linked && head != next ? head : 0;
      record->SetDeleted(true);
      record->SetNextFree(link);
      head = n;
      ++freed;
    }
  } catch (...) {
    SetFreeListHead(head);
    throw;
  }
  SetFreeListHead(head);
}

void TDataFile::ReleaseRecord(TRecord*& record) {
  Cache.Release(record);
  record = nullptr;
}

void TDataFile::ReadRecordBlock(std::int32_t n, std::int32_t count, bool forward, bool strided) {
  const std::int32_t first = forward ? n : n - count + 1;
  ReadUnitRun(first, count, [&](std::int32_t complete, auto image) {
    if (strided) {
      // The rest of the run in file order, oldest first, so the cache gives
      // up its lowest numbers, at the front of its list, first; `first` goes
      // in last, so a cache full of held or dirty records cannot drop it.
      for (std::int32_t i = 1; i < complete; ++i) InstallUnit(first + i, image(i));
      if (complete > 0) InstallUnit(first, image(0));
    } else if (forward) {
      InstallForwardRun(first, complete, image);
    } else {
      for (std::int32_t i = 0; i < complete; ++i) InstallUnit(first + i, image(i));
    }
  });
}

bool TDataFile::WriteDirtyRecords() { return WriteDirtyEntries(); }

void TDataFile::DiscardRecords() {
  Cache.DiscardAll();
  ForgetRuns();
  // Records this process freed or took, not yet written, go with the cache.
  LiveRecords_.Forget();
}

void TDataFile::TrimRecordCache() { Cache.Trim(CacheTarget()); }

std::unique_ptr<TRecord> TDataFile::AllocRecordObject() {
  std::unique_ptr<TCacheEntry> entry = Cache.TakeFromPool();
  return std::unique_ptr<TRecord>(static_cast<TRecord*>(entry.release()));
}

void TDataFile::FreeRecordObject(std::unique_ptr<TRecord> record) { Cache.ReturnToPool(std::move(record)); }

// ---- free list ----------------------------------------------------------------------------

std::int32_t TDataFile::GetFreeRecordNumber() const {
  const std::int32_t head = GetFreeListHead();
  if (head == 0 || Host.InternalPrimaryIndex()) return GetNextRecordNumber();
  return head;
}

void TDataFile::SetFreeListHead(std::int32_t n) {
  // Also for the same head: a repair relinks the records behind it.
  LiveRecords_.Forget();
  if (n == GetFreeListHead()) return;
  SetI32(dathdr::kFreeListHead, n);
  SetHeaderModified();
}

TRecord* TDataFile::NewRecord(TFileCursor* cursor) {
  RequireRecordLayout();
  for (int attempt = 0; attempt < kMaxCursorSyncRetries; ++attempt) {
    const std::int32_t n = GetFreeRecordNumber();
    const bool reused = n != GetNextRecordNumber();
    // A free-list head must name an existing record; anything else would
    // hand out a live record or one outside the file.
    if (reused && (n < 1 || n >= GetNextRecordNumber())) RaiseError(LDB_FILECORRUPT);
    TRecord* record = nullptr;
    if (!GetRecord(cursor, n, false, false, true, record)) continue;
    if (reused && !record->GetDeleted()) {
      ReleaseRecord(record);
      RaiseError(LDB_FILECORRUPT);
    }
    const std::int32_t following = record->GetNextFree();
    SetFreeListHead(following);
    // A run deleted in one go lists its records from the last down: the
    // ones before this are read in one call, not one call a new row.
    if (reused && following > 0 && following == n - 1) {
      TRecord* ahead = nullptr;
      if (GetRecord(cursor, following, true, false, false, ahead)) ReleaseRecord(ahead);
    }
    return record;
  }
  RaiseError(LDB_FILECORRUPT);
}

void TDataFile::FreeRecord(TRecord& record) {
  // Freeing a record twice would make it its own successor in the list.
  if (record.GetDeleted()) RaiseError(LDB_FILECORRUPT);
  std::int32_t link = GetFreeRecordNumber();
  if (link == GetNextRecordNumber()) link = 0;
  record.SetDeleted(true);
  record.SetNextFree(link);
  SetFreeListHead(record.Number);
}

}  // namespace ldb
