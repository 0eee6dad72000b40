// One page of an index in memory, and the pool of spare page objects.
//
// A TPage holds the page header values and the entries in fixed-size slots,
// whatever the compression of the index, so searches and moves use plain
// offsets and only loading and saving of compressed leaves pay for
// compression. A slot holds the full key and the link; internal pages that
// keep subtree counts add the count, compressed leaves add the entry's
// leading-duplicate and trailing-zero counts. Every other page therefore
// holds its entries exactly as they stand on disk: the page buffer keeps 13
// bytes of room for the page header in front of the entry area, a page is
// read straight into it and written straight from it, and loading or saving
// costs no per-entry work. Entries are 1-based and in ascending order as the
// cursor's CompareKeys defines it.
//
// Everything read from a page image is checked before use: kind, entry
// count, packed lengths and offsets must fit the 4083-byte entry area, and
// the index's key size must lie within the format's limits, and a
// compressed leaf's entries must pack into exactly the used bytes its header
// gives. A bad value raises the index corruption error; nothing is read or
// written outside a buffer. Record counts are summed in 64 bits so damaged
// subtree counts cannot overflow. What a page shows against its neighbours
// (key order, a child against its parent, a leaf against the next) is
// checked by the index file when it reads a page and by the cursor as it
// descends and steps, through the checks below.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/byte_order.h"

#include "engine/files/cursor_callbacks.h"

namespace ldb {

class TPageRef;

class TIndexFile;

inline constexpr int kIndexPageSize = 4096;
inline constexpr int kPageHeaderSize = 13;
inline constexpr int kEntryAreaSize = kIndexPageSize - kPageHeaderSize;  // 4083
inline constexpr int kMaxKeyFieldBytes = 522;
inline constexpr int kRecordIdTailSize = 4;
// Key fields plus the record-ID tail of an index that is not unique.
inline constexpr int kMaxKeySize = kMaxKeyFieldBytes + kRecordIdTailSize;  // 526
inline constexpr int kMaxCompressionCount = 254;

inline constexpr int kTextIndexSlot = 32;

enum TPageKind : std::uint8_t {
  pkRootInternal = 0,
  pkInternal = 1,
  pkLeaf = 2,
  pkRootLeaf = 3,
  pkRawData = 4,
};

enum TKeyCompression : std::uint8_t {
  kcNone = 0,
  kcLeading = 1,
  kcTrailing = 2,
  kcBoth = 3,
};

// The descriptor values a page object copies when it is set up for an index.
struct TPageIndexInfo {
  std::uint16_t KeySize = 0;
  std::uint8_t IndexSlot = 0;
  bool Descending = false;
  bool Unique = false;
  bool NoSubtreeCounts = false;
  std::uint8_t Compression = 0;
};

// One entry of a compressed leaf: its leading-duplicate count p (against
// previous, the key before it in its page, or null for a page's first entry),
// its trailing-zero count t, and the bytes it packs into.
int PackedLeafEntry(std::uint8_t compression, int keySize, bool unique, const std::uint8_t* previous,
                    const std::uint8_t* key, int& p, int& t);

class TPage {
 public:
  explicit TPage(TIndexFile* file = nullptr);
  TPage(const TPage&) = delete;
  TPage& operator=(const TPage&) = delete;

  // Copies every field that describes the page, not the cache links or pins.
  void Assign(const TPage& other);
  void Clear();
  // Clear without zeroing the entry buffer: only for a page whose next step
  // is a full LoadFromBuffer, which rewrites every byte of the buffer.
  void ResetFields();
  void ZeroBuffer() {
    if (!Buffer.empty()) std::fill_n(EntryArea(), std::min(HighWater, EntryCapacity()), std::uint8_t(0));
    HighWater = 0;
  }

  // Takes the index values; a key size outside 1..526 is a damaged header.
  void SetupForIndex(const TPageIndexInfo& info);

  void SetEntryCount(int n);
  void SetPrevPage(std::uint32_t n);
  void SetNextPage(std::uint32_t n);
  void SetKind(std::uint8_t kind);

  // image: kIndexPageSize bytes. LoadFromBuffer unscrambles a copy when the
  // table is encrypted; SaveToBuffer scrambles the written image.
  // image may be the page's own ReadTarget(): the page is then loaded in
  // place.
  void LoadFromBuffer(const std::uint8_t* image, bool startEmpty);
  void SaveToBuffer(std::uint8_t* image);
  // The page's own buffer as a place to read its 4096-byte image into.
  std::uint8_t* ReadTarget();
  // The page's disk image: in its own buffer when the entries already stand
  // in disk form and nothing is scrambled, otherwise built in scratch
  // (kIndexPageSize bytes). Clears the dirty flag as SaveToBuffer does.
  const std::uint8_t* SaveImage(std::uint8_t* scratch);
  void PackEntries(std::uint8_t* area);
  void UnpackEntries(const std::uint8_t* area);
  void AllocateBuffer();
  // A compressed leaf's used bytes and each slot's counts, as the page packs
  // now. A page loaded from disk holds its image's until it changes.
  void ComputePackedSize();

  int MaxEntries() const;
  bool IsOverfull() const;
  bool IsLeaf() const { return Kind == pkLeaf || Kind == pkRootLeaf; }
  bool IsInternal() const { return Kind == pkRootInternal || Kind == pkInternal; }
  bool IsRoot() const { return Kind == pkRootInternal || Kind == pkRootLeaf; }
  bool IsCompressedLeaf() const;
  bool KeepsSubtreeCounts() const { return !NoSubtreeCounts && IndexSlot != kTextIndexSlot; }
  // Bytes per entry slot in memory.
  int EntrySize() const { return SlotSize; }

  // Entry access, n 1-based and within 1..EntryCount. The ones the descents
  // call on every page are defined below the class so they inline.
  std::uint8_t* GetEntryKey(int n);
  const std::uint8_t* GetEntryKey(int n) const;
  void SetEntryKey(int n, const std::uint8_t* key);
  std::int32_t GetEntryLink(int n) const;
  void SetEntryLink(int n, std::int32_t value);
  std::int32_t GetSubtreeCount(int n) const;
  void SetSubtreeCount(int n, std::int32_t value);
  // The entry of an internal page whose subtree holds the target-th key,
  // `before` keys lying ahead of the page; adds the passed subtrees' keys to
  // `before`. The last entry when the counts fall short.
  int ChildHoldingSequence(std::int64_t target, std::int64_t& before) const;
  std::uint8_t GetEntryPrefix(int n) const;
  std::uint8_t GetEntryTrailing(int n) const;
  std::uint8_t* GetData();

  void InsertEntryAt(const std::uint8_t* key, int& p);
  void RemoveEntryAt(int& p) { RemoveEntriesAt(p, 1); }
  // Entries p..p+count-1 (within the page); p then names the entry that
  // followed them, or the last one.
  void RemoveEntriesAt(int& p, int count);
  std::int64_t SubtreeTotal() const;
  std::int64_t CountBefore(int p) const;

  void Pin() { ++PinCount; }
  void Unpin() {
    if (PinCount > 0) --PinCount;
  }
  void ClearPins() { PinCount = 0; }

  // Page searches; positions are 1-based.
  bool FindKey(TIndexCursor& cursor, const std::uint8_t* key, int& position) const;
  // Where key lies against the page's keys: -1 below its first, 1 above its
  // last, 0 from the first to the last.
  int PlaceOfKey(TIndexCursor& cursor, const std::uint8_t* key) const;
  void FindInsertPosition(TIndexCursor& cursor, const std::uint8_t* key, int& position) const;
  void FindKeyPosition(TIndexCursor& cursor, const std::uint8_t* key, int& position) const;
  bool FindKeyCounted(TIndexCursor& cursor, const std::uint8_t* key, bool nearest,
                      int& position, std::int64_t& recordCount) const;
  void LocateRangeFirst(TIndexCursor& cursor, const std::uint8_t* key,
                        std::int64_t& recordCount, int& position) const;
  void LocateRangeLast(TIndexCursor& cursor, const std::uint8_t* key,
                       std::int64_t& recordCount, int& position) const;
  bool ScanToKey(TIndexCursor& cursor, const std::uint8_t* key, bool nearest, int& position,
                 std::int64_t& recordCount, const std::uint8_t* endKey) const;
  void PositionAtFirst(int& position, std::int64_t& recordCount) const;
  void PositionAtLast(std::int64_t& recordCount, int& position) const;
  int CountConsecutiveRecords(int maximum, int direction, int startPosition) const;

  // Calls setBit(link) for each entry from position on that is not above the
  // end key. True when the whole rest of the page was taken (the range goes
  // on in the next page); position then stands after the last entry.
  template <class SetBitFn>
  bool AddRangeToBitmap(TIndexCursor& cursor, const std::uint8_t* endKey, int& position,
                        SetBitFn&& setBit) const;

  // B-tree maintenance (btree.cpp).
  void InsertEntry(TIndexCursor& cursor, const std::uint8_t* key, std::int32_t subtreeCount,
                   std::int32_t link);
  // Removes `count` entries from the path's entry on; an underfull page then
  // borrows or merges once, however many went.
  void DeleteEntry(TIndexCursor& cursor, int count = 1);
  void UpdateParentKeys(TIndexCursor& cursor, const std::uint8_t* key);
  // lastTwo: the new page takes only the last two entries.
  void Split(TIndexCursor& cursor, TPage& newPage, bool lastTwo);
  void MergeIntoLeft(TIndexCursor& cursor, TPage& left);
  void MergeIntoRight(TIndexCursor& cursor, TPage& right);
  void BorrowFromLeft(TPage& left);
  void BorrowFromRight(TPage& right);
  // The three ways a delete can leave a page (btree.cpp).
  void LeaveEmptiedCompressedLeaf(TIndexCursor& cursor);
  void CollapseRoot(TIndexCursor& cursor);
  void MergeOrBorrow(TIndexCursor& cursor);
  void MergeOrBorrowLeft(TIndexCursor& cursor, TPage& parent, int q);
  void MergeOrBorrowRight(TIndexCursor& cursor, TPage& parent, int q);
  void FreeUnlinked(TIndexCursor& cursor);
  int EnterParent(TIndexCursor& cursor, TPageRef& parent);

  [[noreturn]] void RaiseCorrupt() const;

  // What a page can tell about itself and its neighbours. None of these
  // holds for a damaged page, and each holds for every page a writer that
  // keeps the tree's invariants leaves behind (equal keys may stand side by
  // side, so order means "not above").
  //   KeysInOrder: every key is not above the one after it. Asked once
  //   per page read from disk, never of a cached page.
  //   HoldsChild: child, fetched through entry `position` of this internal
  //   page, is a non-root B-tree page whose first key is that entry's key,
  //   whose last key is not above the next entry's key, and whose keys are
  //   the entry's subtree count.
  //   Precedes: next, the page this leaf's next link names, links back to
  //   it and starts at or above this leaf's last key.
  bool KeysInOrder(TIndexCursor& cursor) const;
  bool HoldsChild(TIndexCursor& cursor, int position, const TPage& child) const;
  bool Precedes(TIndexCursor& cursor, const TPage& next) const;

  // Fields. What the cache and the searches touch on every fetch comes
  // first, so it shares one cache line.
  TIndexFile* File = nullptr;
  bool Dirty = false;
  std::int16_t PinCount = 0;
  std::uint32_t PageNumber = 0;
  TPage* LessRecent = nullptr;  // the owning slot's most-recently-used chain
  TPage* MoreRecent = nullptr;
  std::uint16_t EntryCount = 0;
  std::uint16_t KeySize = 0;
  std::uint8_t Kind = 0;
  std::uint8_t IndexSlot = 0;
  bool Descending = false;
  bool Unique = false;
  bool NoSubtreeCounts = false;
  std::uint8_t Compression = 0;
  std::uint16_t UsedBytes = 0;

 private:
  std::uint16_t SlotSize = 4;  // bytes per entry slot, from the kind and index

 public:
  // Header room, then the entry area; empty or a multiple of 4096 bytes.
  std::vector<std::uint8_t> Buffer;
  // Every byte of the entry area from here on is zero (saves clearing whole
  // buffers).
  std::size_t HighWater = 0;
  std::uint32_t PrevPage = 0;
  std::uint32_t NextPage = 0;
  bool Freed = false;
  std::uint8_t DiskHeader[kPageHeaderSize] = {};

 private:
  std::uint8_t* EntryArea() { return Buffer.data() + kPageHeaderSize; }
  const std::uint8_t* EntryArea() const { return Buffer.data() + kPageHeaderSize; }
  std::size_t EntryCapacity() const { return Buffer.empty() ? 0 : Buffer.size() - kPageHeaderSize; }
  void EnsureCapacity(std::size_t bytes);
  void FreeBuffer();
  void CheckPosition(int n) const {
    if (n < 1 || n > EntryCount) RaiseCorrupt();
  }
  std::uint8_t* Slot(int n) { return EntryArea() + std::size_t(n - 1) * SlotSize; }
  const std::uint8_t* Slot(int n) const { return EntryArea() + std::size_t(n - 1) * SlotSize; }
  // Slot size for the page's kind and index; entries already held are moved
  // to the new size when it changes.
  int LayoutSlotSize() const;
  void UpdateLayout();
  bool HoldsDiskForm() const;
  // Offsets inside a slot of a compressed leaf.
  int PrefixOffset() const { return KeySize + 4; }
  int TrailingOffset() const { return KeySize + 5; }
  int CompareEntry(TIndexCursor& cursor, int n, const std::uint8_t* key) const {
    return cursor.CompareKeys(GetEntryKey(n), key, KeySize);
  }
  // Binary search: an equal entry, else the last entry below the key (0 when
  // none is below).
  int SearchEqualOrBelow(TIndexCursor& cursor, const std::uint8_t* key, bool& equal) const;
  template <class CompareFn>
  int Bisect(CompareFn&& compare, bool& equal) const;
  std::int64_t SumCounts(int last) const;
  void CheckNotEmpty() const;
  void UnpackLeafCompressed(const std::uint8_t* area, int count);
  void WriteDiskHeader(std::uint8_t* image, bool withEntries) const;
};

// The bytes a packed entry stores of its key after the counts, from its key
// size k, the leading count p, the trailing count t and the record-ID tail;
// withTail tells whether the tail is stored after them (a key whose values
// repeat keeps its record ID whole). Negative for counts that do not fit k.
inline int PackedBodySize(int mode, bool unique, int k, int p, int t, int tail, bool& withTail) {
  withTail = false;
  if (mode == kcLeading) return k - p;
  if (mode == kcTrailing) {
    withTail = tail > 0;
    return k - tail - t;
  }
  if (unique || k - p < 5) return k - p - t;
  withTail = true;
  return k - tail - p - t;
}

// The entries of a compressed leaf read straight from its plain disk image,
// one at a time, without a page object: a look-up that only walks a leaf
// pays for the keys it reads, not for unpacking every slot and measuring
// the page again. Every count and length is checked before use as a load
// checks it, and each link must name a record 1..maxLink; damage raises the
// index corruption error, never a read outside the image. The packed
// entries must end at the header's used bytes: checked when the last entry
// has been read. Key order is the caller's to check (it knows the order).
class TPackedLeafReader {
 public:
  TPackedLeafReader(const std::uint8_t* image, const TPageIndexInfo& info, std::int64_t maxLink);
  int Count() const { return count_; }
  std::uint32_t NextPage() const { return next_; }
  // The next entry's key (good until the next call) and link; false after
  // the last entry.
  bool Next(const std::uint8_t*& key, std::int32_t& link);
  // The leading bytes the entry just read shares with the key before it,
  // as its packed form says: a caller that checks the order compares only
  // from there.
  int Shared() const { return shared_; }
  // Next, telling also whether the entry is not below the key before it as
  // unsigned bytes compare (for an index whose keys order so): its unpacked
  // bytes are compared with the old ones as they replace them, from the
  // shared ones on, so the order costs no second pass over the key. The
  // first entry is compared with the key Follow gave (all zero bytes when
  // none was given).
  bool NextInByteOrder(const std::uint8_t*& key, std::int32_t& link, bool& ascending);
  // key (the index's key size): the last key of the leaf before, for the
  // first entry's order.
  void Follow(const std::uint8_t* key);
  // The same image, now at `image` (a copy of the one read so far).
  void Rebase(const std::uint8_t* image) { area_ = image + kPageHeaderSize; }
  // The entries after the current one to the leaf's end, for a walk that
  // needs of each key only `width` bytes from `from` on: fn(bytes) sees
  // them (good during the call only) and returns false to stop there. The
  // order is checked as NextInByteOrder checks it, but a key is unpacked
  // only as far as the next one shares it or the bytes asked reach, and
  // the steps make no call. Afterwards the entry stopped at, or the leaf's
  // last, is the current one, its key whole and its link in `link`.
  enum class TScan { kStopped, kEnd, kOutOfOrder };
  template <class Fn>
  TScan ScanInByteOrder(int from, int width, const std::uint8_t*& key, std::int32_t& link, Fn&& fn);

 private:
  [[noreturn]] static void RaiseCorrupt();
  // One entry's counts read at offset (which moves past them) and checked
  // against the key size and the entry area, as a load checks them: the
  // leading count p, the trailing count t, the body bytes of key stored,
  // whether the record-ID tail follows them, and the bytes packed from the
  // body on (the tail and the link included).
  [[gnu::always_inline]] static void ReadEntryHead(const std::uint8_t* area, int& offset, int read,
                                                   std::uint8_t mode, bool unique, int k, int tail, int& p, int& t,
                                                   int& body, bool& withTail, int& packed) {
    // The counts take at most two bytes; the area has room for them.
    if (offset + 2 > kEntryAreaSize) RaiseCorrupt();
    p = mode != kcTrailing ? area[offset++] : 0;  // kcLeading or kcBoth
    t = mode != kcLeading ? area[offset++] : 0;
    if (p > kMaxCompressionCount || t > kMaxCompressionCount || p > k) RaiseCorrupt();
    // The first entry has no key before it to share with.
    if (p > 0 && read == 0) RaiseCorrupt();
    body = PackedBodySize(mode, unique, k, p, t, tail, withTail);
    if (body < 0) RaiseCorrupt();
    packed = body + (withTail ? tail : 0) + 4;
    if (offset + packed > kEntryAreaSize) RaiseCorrupt();
  }
  template <bool kCompare>
  bool Step(const std::uint8_t*& key, std::int32_t& link, bool& ascending);
  // A key part unpacked: its first Valid bytes in key_, then its body
  // from At to BodyEnd, zeros to ZerosEnd, the record-ID tail to its end.
  struct TKeyParts {
    int Valid, At, BodyEnd, ZerosEnd;
    const std::uint8_t* Body;
    const std::uint8_t* Tail;
  };
  static void CopyKeyBytes(std::uint8_t* to, const std::uint8_t* from, int n) {
    if (n <= 16) {
      for (int i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, std::size_t(n));
    }
  }
  // Writes the key's bytes from parts.Valid up to n into out.
  static void Unpack(std::uint8_t* out, TKeyParts parts, int n);
  TScan Leave(TScan how, TKeyParts parts, int offset, int read, std::int32_t value, const std::uint8_t*& key,
              std::int32_t& link);
  // ScanInByteOrder for one packing, which the steps then need not ask.
  template <std::uint8_t kMode, bool kUnique, class Fn>
  TScan Scan(int from, int width, const std::uint8_t*& key, std::int32_t& link, Fn& fn);
  const std::uint8_t* area_;
  std::int64_t maxLink_;
  int count_ = 0;
  int read_ = 0;
  int offset_ = 0;
  int used_ = 0;
  int keySize_ = 0;
  int tail_ = 0;
  int shared_ = 0;
  std::uint8_t compression_ = 0;
  bool unique_ = false;
  std::uint32_t next_ = 0;
  std::uint8_t key_[kMaxKeySize] = {};
};

template <class Fn>
TPackedLeafReader::TScan TPackedLeafReader::ScanInByteOrder(int from, int width, const std::uint8_t*& key,
                                                            std::int32_t& link, Fn&& fn) {
  if (from < 0 || width < 1 || from + width > keySize_) RaiseCorrupt();
  switch (compression_) {
    case kcLeading:
      return unique_ ? Scan<kcLeading, true>(from, width, key, link, fn) : Scan<kcLeading, false>(from, width, key, link, fn);
    case kcTrailing:
      return unique_ ? Scan<kcTrailing, true>(from, width, key, link, fn)
                     : Scan<kcTrailing, false>(from, width, key, link, fn);
    default:
      return unique_ ? Scan<kcBoth, true>(from, width, key, link, fn) : Scan<kcBoth, false>(from, width, key, link, fn);
  }
}

template <std::uint8_t kMode, bool kUnique, class Fn>
TPackedLeafReader::TScan TPackedLeafReader::Scan(int from, int width, const std::uint8_t*& key, std::int32_t& link,
                                                 Fn& fn) {
  const std::uint8_t* const area = area_;
  std::uint8_t* const out = key_;
  const int k = keySize_, count = count_;
  constexpr int tail = kUnique ? 0 : kRecordIdTailSize;
  constexpr bool leading = kMode != kcTrailing;
  const std::int64_t maxLink = maxLink_;
  int offset = offset_, read = read_;
  // The current key stands whole in key_ up to parts.Valid, the rest in
  // the image (the key the scan starts from is whole).
  TKeyParts parts{k, k, k, k, nullptr, nullptr};
  std::int32_t value = link;
  while (read < count) {
    int p, t, body, packed;
    bool withTail;
    ReadEntryHead(area, offset, read, kMode, kUnique, k, tail, p, t, body, withTail, packed);
    const std::uint8_t* const in = area + offset;
    // The new key's bytes from p on against the old ones: sorted neighbours
    // nearly always differ at the body's first byte, which the old key
    // holds unpacked or in its own body.
    int old = -1;
    if (body > 0) {
      if (p < parts.Valid)
        old = out[p];
      else if (p < parts.BodyEnd)
        old = parts.Body[p - parts.At];
    }
    if (old >= 0 && in[0] != old) {
      if (in[0] < old) return TScan::kOutOfOrder;
      // The old key's first p bytes are the new one's.
      if (leading && p > parts.Valid) CopyKeyBytes(out + parts.Valid, parts.Body + (parts.Valid - parts.At), p - parts.Valid);
    } else {
      Unpack(out, parts, k);
      int order = 0;
      for (int i = 0; i < body; ++i) {
        if (in[i] != out[p + i]) {
          order = in[i] > out[p + i] ? 1 : -1;
          break;
        }
      }
      for (int i = 0; order == 0 && i < t; ++i)
        if (out[p + body + i] != 0) order = -1;
      if (order == 0 && withTail) order = std::memcmp(in + body, out + k - tail, std::size_t(tail));
      if (order < 0) return TScan::kOutOfOrder;
    }
    const std::int32_t v = std::int32_t(LoadLE32(in + packed - 4));
    if (v < 1 || v > maxLink) RaiseCorrupt();
    parts = TKeyParts{p, p, p + body, p + body + t, in, withTail ? in + body : nullptr};
    offset += packed;
    ++read;
    value = v;
    const std::uint8_t* bytes = out + from;
    if (from >= p && from + width <= parts.BodyEnd) {
      bytes = in + (from - p);
    } else {
      Unpack(out, parts, from + width);
      parts.Valid = std::max(parts.Valid, from + width);
    }
    if (!fn(bytes)) return Leave(TScan::kStopped, parts, offset, read, value, key, link);
  }
  return Leave(TScan::kEnd, parts, offset, read, value, key, link);
}

inline std::uint8_t* TPage::GetEntryKey(int n) {
  CheckPosition(n);
  return Slot(n);
}
inline const std::uint8_t* TPage::GetEntryKey(int n) const {
  CheckPosition(n);
  return Slot(n);
}
inline std::int32_t TPage::GetEntryLink(int n) const {
  if (EntryCount == 0) return 0;
  CheckPosition(n);
  return LoadLE32(Slot(n) + KeySize);
}
inline std::int32_t TPage::GetSubtreeCount(int n) const {
  if (EntryCount == 0) return 0;
  if (IsLeaf()) return 1;
  CheckPosition(n);
  if (SlotSize < KeySize + 8) return 0;  // an index without counts
  return LoadLE32(Slot(n) + KeySize + 4);
}
inline int TPage::ChildHoldingSequence(std::int64_t target, std::int64_t& before) const {
  for (int i = 1; i < EntryCount; ++i) {
    const std::int64_t count = GetSubtreeCount(i);
    if (before + count >= target) return i;
    before += count;
  }
  return EntryCount;
}
inline void TPage::SetSubtreeCount(int n, std::int32_t value) {
  if (IsLeaf() || !KeepsSubtreeCounts() || EntryCount == 0 || SlotSize < KeySize + 8) return;
  CheckPosition(n);
  StoreLE32(Slot(n) + KeySize + 4, value);
  Dirty = true;
}

template <class SetBitFn>
bool TPage::AddRangeToBitmap(TIndexCursor& cursor, const std::uint8_t* endKey, int& position,
                             SetBitFn&& setBit) const {
  if (EntryCount == 0) return true;
  if (position < 1) position = 1;
  const bool lastAboveEnd = cursor.CompareKeys(GetEntryKey(EntryCount), endKey, KeySize) > 0;
  if (lastAboveEnd) {
    while (position <= EntryCount && cursor.CompareKeys(GetEntryKey(position), endKey, KeySize) <= 0) {
      setBit(GetEntryLink(position));
      ++position;
    }
    return false;
  }
  for (; position <= EntryCount; ++position) setBit(GetEntryLink(position));
  return true;
}

// Spare page objects of one index file, at most four.
class TPageStack {
 public:
  explicit TPageStack(TIndexFile* file) : File(file) {}
  std::unique_ptr<TPage> Get();
  void Put(std::unique_ptr<TPage>& page);
  std::size_t SpareCount() const { return Spares.size(); }

 private:
  static constexpr std::size_t kCapacity = 4;
  TIndexFile* File;
  std::vector<std::unique_ptr<TPage>> Spares;
};

}  // namespace ldb
