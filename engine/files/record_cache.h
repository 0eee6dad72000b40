// The caches of the table files: cached records of the data file and the
// machinery they share with the BLOB file's block cache.
//
// A cache keeps its entries in a hash table by number (open addressing) and
// in a recency chain (head = most recent), so that look-up, insertion and
// eviction cost the same wherever the number lies. Entries come from a small
// pool of spare objects and go back to it.
//
// Invariants:
//   - An entry in use (use count > 0) or dirty is never evicted or refreshed
//     from disk; eviction takes the least recently used clean, unused entry.
//     When there is none the owner writes its dirty entries (unless it is in a
//     transaction) and looks again; when there is still none the capacity
//     grows by one step or by half of itself, whichever is more.
//   - Dropping the cache (after another process changed the file) never frees
//     an entry that a caller still holds: such an entry leaves the list, so it
//     can no longer be found, and is freed when its last use is released.
//   - Entry numbers come from callers that have checked them against the
//     file's count; an entry missing from the table where it must be, or a
//     number inserted twice, is the owner's corruption error.
//   - Whatever walks the entries in number order sorts them first (dirty
//     entries are written in runs of consecutive numbers).
//   - The search for a victim resumes where the last one stopped: the entries
//     it passed (dirty or held) form the old end of the chain up to a
//     frontier, and stay passed until touched, released clean or handed over
//     to be written, so a cache full of dirty entries is not walked on every
//     insertion.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ldb {

class TDataFile;

class TCacheEntry {
 public:
  virtual ~TCacheEntry() = default;

  void AddUse() { ++UseCount; }
  void ReleaseUse() {
    if (UseCount > 0) --UseCount;
  }
  bool InUse() const { return UseCount > 0; }

  // The entry from its file image (a block unscrambles the image in place
  // when encrypted, a record leaves it as it is), and back (scrambled when
  // encrypted); both leave the entry clean.
  virtual void LoadFromBuffer(std::uint8_t* bytes) = 0;
  virtual void SaveToBuffer(std::uint8_t* bytes) = 0;

  std::uint8_t Dirty = 0;
  std::int16_t UseCount = 0;
  std::int32_t Number = 0;

 private:
  friend class TEntryCache;
  TCacheEntry* Older = nullptr;
  TCacheEntry* Newer = nullptr;
  bool Detached = false;
  // Passed over by the victim search (and dirty, unused, when it was).
  bool Passed = false;
  bool PassedDirty = false;
};

// What a cache needs of the file that owns it.
class TCacheClient {
 public:
  virtual ~TCacheClient() = default;
  virtual std::unique_ptr<TCacheEntry> CreateEntry() = 0;
  // `count` entries at once, added to `out`.
  virtual void CreateEntries(std::size_t count, std::vector<std::unique_ptr<TCacheEntry>>& out) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(CreateEntry());
  }
  // Clears an entry taken from the pool or reused for another number.
  virtual void ResetEntry(TCacheEntry& entry) = 0;
  // False inside a transaction: dirty entries then stay until commit.
  virtual bool MayWriteEarly() = 0;
  virtual bool WriteDirtyEntries() = 0;
  [[noreturn]] virtual void RaiseCacheCorrupt() = 0;
};

// Spare entries a cache makes at once when it has none.
inline constexpr std::size_t kEntriesMadeTogether = 16;

class TEntryCache {
 public:
  TEntryCache(TCacheClient& client, std::size_t growStep, std::size_t poolCapacity);
  ~TEntryCache();
  TEntryCache(const TEntryCache&) = delete;
  TEntryCache& operator=(const TEntryCache&) = delete;

  // The cached entry n, made most recent; null on a miss.
  TCacheEntry* Lookup(std::int32_t n);
  // The cached entry n without touching the recency chain.
  TCacheEntry* Find(std::int32_t n) const;
  // Starts bringing the slot where n's look-up begins into the processor's
  // caches.
  void PrefetchSlot(std::int32_t n) const {
    if (Count_ != 0) __builtin_prefetch(&Slots[HomeSlot(n, Slots.size() - 1)]);
  }
  // A cleared entry for n (not cached yet), inserted and made most recent.
  TCacheEntry* Insert(std::int32_t n);
  // For a caller that fills a new entry whole: the cached entry n made most
  // recent (`spare` false), else a spare entry numbered n, inserted and
  // made most recent but not cleared (`spare` true); null when n is not
  // cached and no spare goes in without a look for a victim or a larger
  // table (Insert then makes the entry).
  TCacheEntry* LookupOrTakeSpare(std::int32_t n, bool& spare);
  // Room for `more` insertions ahead: the table sized once for them, and,
  // when nothing may be evicted for them (dirty entries of a transaction),
  // the capacity raised so that no insertion looks for a victim and the
  // spare entries made together.
  void Reserve(std::size_t more, bool raiseCapacity);
  void Touch(TCacheEntry* entry);

  // Dirty entries not in use, in number order, leaving out first..last.
  // Those entries may turn clean, so the victim search looks at them again.
  std::vector<TCacheEntry*> CollectDirty(std::int64_t skipFirst, std::int64_t skipLast);
  // Every entry back to the pool unwritten (held ones detached).
  void DiscardAll();
  // Drops one use; frees a detached entry with its last use.
  void Release(TCacheEntry* entry);
  // Shrinks towards target entries, writing dirty ones when nothing is clean.
  void Trim(std::size_t target);

  std::unique_ptr<TCacheEntry> TakeFromPool();
  void ReturnToPool(std::unique_ptr<TCacheEntry> entry);

  std::size_t Count() const { return Count_; }
  std::size_t Capacity() const { return Capacity_; }
  void SetCapacity(std::size_t capacity) { Capacity_ = capacity; }
  std::size_t PoolCount() const { return Pool.size(); }
  // Spare entries kept at most; the pool gives back what it holds beyond.
  void SetPoolCapacity(std::size_t capacity);
  std::size_t DetachedCount() const { return Detached.size(); }
  // Entries some caller still holds, detached ones included.
  std::size_t InUseCount() const;
  // The cached entries in number order (a snapshot).
  std::vector<const TCacheEntry*> Entries() const;
  // Number of the least and most recent entries, 0 when empty.
  std::int32_t MostRecentNumber() const { return Head ? Head->Number : 0; }
  std::int32_t LeastRecentNumber() const { return Tail ? Tail->Number : 0; }

 private:
  // The slot holding n, or the empty slot where it would go.
  std::size_t SlotOf(std::int32_t n) const;
  // Multiplicative hashing spreads runs of consecutive numbers and strides
  // alike over the table.
  static std::size_t HomeSlot(std::int32_t n, std::size_t mask) {
    return std::size_t((std::uint64_t(std::uint32_t(n)) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  void Grow();
  void EraseSlot(std::size_t slot);
  template <class Visit>
  void ForEachEntry(Visit&& visit) const;
  TCacheEntry* LeastRecentFree();
  // The least recent free entry, writing dirty entries for one when none is
  // free and the owner allows it; null when there is still none.
  TCacheEntry* FindVictim();
  // The first clean, unused entry after the frontier, moving the frontier.
  TCacheEntry* ScanForFree();
  // Unpasses from..frontier: the search looks at them again.
  void Rewind(TCacheEntry* from);
  void ClearPassed(TCacheEntry* entry);
  std::unique_ptr<TCacheEntry> Remove(TCacheEntry* entry);
  void PushHead(TCacheEntry* entry);
  void Unlink(TCacheEntry* entry);

  TCacheClient& Client;
  std::size_t GrowStep;
  std::size_t PoolCapacity;
  std::size_t Capacity_ = 0;
  // Open addressing with linear probing; a slot is empty or owns its entry
  // (released into a unique_ptr when it leaves). At most half full. A slot
  // holds its entry's number too, so that a probe reads no entry it passes.
  struct TSlot {
    TCacheEntry* Entry = nullptr;
    std::int32_t Number = 0;
  };
  std::vector<TSlot> Slots;
  std::size_t Count_ = 0;
  std::vector<std::unique_ptr<TCacheEntry>> Pool;
  std::vector<std::unique_ptr<TCacheEntry>> Detached;
  TCacheEntry* Head = nullptr;  // most recent
  TCacheEntry* Tail = nullptr;  // least recent
  TCacheEntry* Frontier = nullptr;  // newest passed entry, null when none
  std::size_t DirtyPassed = 0;
};

// One cached record: the record image of the data file, bytes 0 (deleted
// flag), 1-4 (own number, or next free for a deleted record), 5-8 (record ID).
class TRecord : public TCacheEntry {
 public:
  explicit TRecord(TDataFile* owner);
  // A record with room for the owner's record size in the same allocation:
  // a long transaction caches every record it adds, and one block each
  // instead of two keeps that memory small.
  static std::unique_ptr<TRecord> Make(TDataFile* owner);
  // `count` such records from one allocation, for a run of records about to
  // be cached together; the allocation goes back with the last of them.
  static void MakeRun(TDataFile* owner, std::size_t count, std::vector<std::unique_ptr<TCacheEntry>>& out);
  // Each record's allocation starts with a word naming the run it belongs
  // to (none: a block of its own), which the delete reads.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t, void* where) { return where; }
  static void operator delete(void* p);

  // Zeroes the bytes, optionally takes the table's next record ID, stores the
  // own number, marks clean.
  void Initialize(bool newId);
  // Initialize(false) and then a copy of `size` bytes of the image at most,
  // in one pass.
  void InitializeFrom(const std::uint8_t* image, std::size_t size);
  void LoadFromBuffer(std::uint8_t* bytes) override;
  void SaveToBuffer(std::uint8_t* bytes) override;

  bool GetDeleted() const { return Bytes[0] != 0; }
  void SetDeleted(bool deleted);
  std::int32_t GetNextFree() const;
  void SetNextFree(std::int32_t n);
  std::int32_t GetRecordID() const;
  void SetRecordID(std::int32_t id);
  void SetRecordNumber(std::int32_t n);
  void SetBufferSize(std::size_t size);
  void Assign(const TRecord& other);
  bool SameData(const std::uint8_t* bytes) const;
  // Copies bytes 9 to the end (the field values) from a record image.
  void PutFieldData(const std::uint8_t* bytes);
  std::uint8_t* GetBuffer() { return Bytes; }
  const std::uint8_t* GetBuffer() const { return Bytes; }
  std::size_t Size() const { return Size_; }
  void SetDirty() { Dirty = 1; }

  TDataFile* Owner;

 private:
  // clear: the room zeroed (a run's records are cleared as they are taken).
  TRecord(TDataFile* owner, std::uint8_t* room, std::size_t roomSize, bool clear);
  // The room behind the object (Make) or a block of its own once a larger
  // record size outgrew it.
  std::uint8_t* Bytes = nullptr;
  std::unique_ptr<std::uint8_t[]> Grown;
  std::uint32_t Room = 0;
  std::uint32_t Size_ = 0;
};

// A record's file image made its cached form, in place: unscrambled when
// encrypted, and a live record's bytes 1-4 hold its own number n.
void DecodeRecordImage(std::uint8_t* bytes, std::size_t size, std::int32_t n, bool encrypted);

inline constexpr std::size_t kRecordPoolCapacity = 64;
// Bytes of spare records a data file keeps at most beyond those 64: a
// transaction that changes many records caches each, and the next such
// transaction takes the spares instead of allocating them again.
inline constexpr std::size_t kRecordPoolBytes = std::size_t(2) << 20;
inline constexpr std::size_t kRecordCacheGrowStep = 64;

}  // namespace ldb
