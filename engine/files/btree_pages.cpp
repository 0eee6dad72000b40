#include "engine/files/btree_pages.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "engine/services/engine_errors.h"
#include "engine/services/key_images.h"
#include "engine/files/index_file.h"

namespace ldb {

namespace {

constexpr std::size_t kBufferStep = 4096;

// The first eight bytes as one number in which the first byte weighs most:
// two such numbers order as memcmp orders the bytes.
std::uint64_t LoadBE64(const std::uint8_t* p) {
  return std::uint64_t(base::LoadBE32(p)) << 32 | base::LoadBE32(p + 4);
}

}  // namespace

TPage::TPage(TIndexFile* file) : File(file) {}

void TPage::RaiseCorrupt() const {
  if (File) File->RaiseError(LDB_INDEXCORRUPT);
  RaiseEngineError(LDB_INDEXCORRUPT);
}

void TPage::Assign(const TPage& other) {
  PageNumber = other.PageNumber;
  Kind = other.Kind;
  UsedBytes = other.UsedBytes;
  KeySize = other.KeySize;
  IndexSlot = other.IndexSlot;
  Descending = other.Descending;
  Unique = other.Unique;
  NoSubtreeCounts = other.NoSubtreeCounts;
  Compression = other.Compression;
  std::memcpy(DiskHeader, other.DiskHeader, sizeof DiskHeader);
  PrevPage = other.PrevPage;
  NextPage = other.NextPage;
  Freed = other.Freed;
  Dirty = other.Dirty;
  // The copy gets room for all entries, so every entry stays addressable.
  EntryCount = other.EntryCount;
  SlotSize = other.SlotSize;
  Buffer.assign(other.Buffer.begin(), other.Buffer.end());
  HighWater = other.HighWater;
}

void TPage::Clear() {
  ZeroBuffer();
  ResetFields();
}

void TPage::ResetFields() {
  Kind = 0;
  UsedBytes = 0;
  EntryCount = 0;
  PrevPage = 0;
  NextPage = 0;
  Freed = false;
  Dirty = false;
  SlotSize = std::uint16_t(LayoutSlotSize());
}

void TPage::SetupForIndex(const TPageIndexInfo& info) {
  if (info.KeySize < 1 || info.KeySize > kMaxKeySize) RaiseCorrupt();
  // A non-unique key carries its 4-byte record-ID tail.
  if (!info.Unique && info.KeySize < kRecordIdTailSize) RaiseCorrupt();
  KeySize = info.KeySize;
  IndexSlot = info.IndexSlot;
  Descending = info.Descending;
  Unique = info.Unique;
  NoSubtreeCounts = info.NoSubtreeCounts;
  Compression = info.Compression;
  // Entries held for another index have no meaning here.
  if (LayoutSlotSize() != SlotSize) {
    ZeroBuffer();
    EntryCount = 0;
    SlotSize = std::uint16_t(LayoutSlotSize());
  }
}

int TPage::LayoutSlotSize() const {
  if (IsCompressedLeaf()) return KeySize + 6;
  if (IsInternal() && KeepsSubtreeCounts()) return KeySize + 8;
  return KeySize + 4;
}

// Moves held entries to the slot size of the page's current kind; only a
// page whose kind changes between leaf and internal while it holds entries
// needs it.
void TPage::UpdateLayout() {
  const int size = LayoutSlotSize();
  if (size == SlotSize) return;
  if (EntryCount == 0) {
    SlotSize = std::uint16_t(size);
    return;
  }
  const int count = EntryCount;
  const int keep = std::min<int>(size, SlotSize);
  std::vector<std::uint8_t> moved(std::size_t(count) * std::size_t(size), 0);
  for (int n = 1; n <= count; ++n)
    std::memcpy(moved.data() + std::size_t(n - 1) * std::size_t(size), Slot(n), std::size_t(keep));
  ZeroBuffer();
  SlotSize = std::uint16_t(size);
  EnsureCapacity(moved.size());
  std::memcpy(EntryArea(), moved.data(), moved.size());
  HighWater = moved.size();
  // Counts of a compressed leaf are recomputed from the keys.
  if (IsCompressedLeaf()) ComputePackedSize();
}

// The buffer holds 13 bytes of header room and the entry area; its size is a
// multiple of 4096 so that any page with entries can take a whole image.
void TPage::EnsureCapacity(std::size_t bytes) {
  if (EntryCapacity() >= bytes) return;
  const std::size_t total = bytes + kPageHeaderSize;
  const std::size_t rounded = (total + kBufferStep - 1) / kBufferStep * kBufferStep;
  Buffer.resize(rounded, 0);
}

void TPage::FreeBuffer() {
  Buffer.clear();
  Buffer.shrink_to_fit();
  HighWater = 0;
}

void TPage::SetEntryCount(int n) {
  if (n < 0) n = 0;
  if (n == EntryCount) return;
  Dirty = true;
  if (n == 0) {
    FreeBuffer();
    EntryCount = 0;
    return;
  }
  // Bytes past the last entry are zero already; a shrink zeroes what it drops.
  const std::size_t used = std::size_t(n) * EntrySize();
  EnsureCapacity(used);
  if (used < HighWater) std::fill(EntryArea() + used, EntryArea() + HighWater, std::uint8_t(0));
  HighWater = used;
  EntryCount = std::uint16_t(n);
}

void TPage::SetPrevPage(std::uint32_t n) {
  if (PrevPage != n) {
    PrevPage = n;
    Dirty = true;
  }
}
void TPage::SetNextPage(std::uint32_t n) {
  if (NextPage != n) {
    NextPage = n;
    Dirty = true;
  }
}
void TPage::SetKind(std::uint8_t kind) {
  if (Kind != kind) {
    Kind = kind;
    Dirty = true;
    UpdateLayout();
  }
}

bool TPage::IsCompressedLeaf() const {
  return IsLeaf() && Compression >= kcLeading && Compression <= kcBoth;
}


int TPage::MaxEntries() const {
  if (KeySize == 0) return 0;
  if (IsInternal() && KeepsSubtreeCounts()) return kEntryAreaSize / (KeySize + 8);
  if (IsInternal() || Compression == kcNone) return kEntryAreaSize / (KeySize + 4);
  // Compressed leaves are limited by their packed size only; this bounds
  // the entry count of the worst packing (one byte of key per entry).
  return kEntryAreaSize / 6;
}

bool TPage::IsOverfull() const {
  if (IsCompressedLeaf()) return UsedBytes > kEntryAreaSize;
  return EntryCount > MaxEntries();
}


void TPage::SetEntryKey(int n, const std::uint8_t* key) {
  CheckPosition(n);
  std::memmove(Slot(n), key, KeySize);
  Dirty = true;
}
void TPage::SetEntryLink(int n, std::int32_t value) {
  if (EntryCount == 0) return;
  CheckPosition(n);
  StoreLE32(Slot(n) + KeySize, value);
  Dirty = true;
}
std::uint8_t TPage::GetEntryPrefix(int n) const {
  CheckPosition(n);
  return IsCompressedLeaf() ? Slot(n)[PrefixOffset()] : 0;
}
std::uint8_t TPage::GetEntryTrailing(int n) const {
  CheckPosition(n);
  return IsCompressedLeaf() ? Slot(n)[TrailingOffset()] : 0;
}
std::uint8_t* TPage::GetData() {
  AllocateBuffer();
  HighWater = EntryCapacity();  // the owner may write anywhere in it
  return EntryArea();
}

void TPage::AllocateBuffer() { EnsureCapacity(kIndexPageSize); }

void TPage::InsertEntryAt(const std::uint8_t* key, int& p) {
  if (p < 0 || p > EntryCount) RaiseCorrupt();
  // Keep the key: it may point into this page's own buffer.
  std::uint8_t copy[kMaxKeySize];
  std::memcpy(copy, key, KeySize);
  const int oldCount = EntryCount;
  SetEntryCount(oldCount + 1);
  Dirty = true;
  const std::size_t size = EntrySize();
  std::uint8_t* at = EntryArea() + std::size_t(p) * size;
  std::memmove(at + size, at, std::size_t(oldCount - p) * size);
  std::memset(at, 0, size);
  std::memcpy(at, copy, KeySize);
  ++p;
}

void TPage::RemoveEntriesAt(int& p, int count) {
  CheckPosition(p);
  if (count < 1 || count > EntryCount - p + 1) RaiseCorrupt();
  Dirty = true;
  const std::size_t size = EntrySize();
  std::uint8_t* at = EntryArea() + std::size_t(p - 1) * size;
  std::memmove(at, at + std::size_t(count) * size, std::size_t(EntryCount - p - count + 1) * size);
  SetEntryCount(EntryCount - count);
  if (p > EntryCount) p = EntryCount;
}

// Sum of the subtree counts of entries 1..last (within the entry count).
std::int64_t TPage::SumCounts(int last) const {
  last = std::min(last, int(EntryCount));
  std::int64_t total = 0;
  if (last <= 0 || SlotSize < KeySize + 8) return 0;
  const std::uint8_t* count = EntryArea() + KeySize + 4;
  const std::size_t step = std::size_t(EntrySize());
  // Four sums side by side: a search adds up to a few hundred counts of each
  // internal page it passes, and one chain of additions would make it wait
  // on each.
  std::int64_t second = 0, third = 0, fourth = 0;
  int i = 0;
  for (; i + 4 <= last; i += 4, count += 4 * step) {
    total += LoadLE32(count);
    second += LoadLE32(count + step);
    third += LoadLE32(count + 2 * step);
    fourth += LoadLE32(count + 3 * step);
  }
  for (; i < last; ++i, count += step) total += LoadLE32(count);
  return total + second + third + fourth;
}

std::int64_t TPage::SubtreeTotal() const {
  if (!IsInternal()) return EntryCount;
  return SumCounts(EntryCount);
}

std::int64_t TPage::CountBefore(int p) const {
  if (!IsInternal()) return std::max(p - 1, 0);
  return SumCounts(p - 1);
}

// ---- packing ----------------------------------------------------------------

int PackedLeafEntry(std::uint8_t compression, int keySize, bool unique, const std::uint8_t* previous,
                    const std::uint8_t* key, int& p, int& t) {
  const int k = keySize;
  const int tail = unique ? 0 : kRecordIdTailSize;
  p = 0;
  t = 0;
  if (previous && (compression == kcLeading || compression == kcBoth))
    p = std::min(int(CommonPrefixLength(previous, key, std::uint16_t(k))), std::min(k, int(kMaxCompressionCount)));
  if (compression == kcTrailing) {
    t = TrailingZeroCount(key + (k - tail) - 1, std::uint16_t(k - tail));
  } else if (compression == kcBoth && k - p >= 5) {
    t = TrailingZeroCount(key + (k - tail) - 1, std::uint16_t(k - tail - p));
  }
  switch (compression) {
    case kcLeading: return k - p + 5;
    case kcTrailing: return k - t + 5;
    case kcBoth: return k - p - t + 6;
    default: return k + 4;
  }
}

void TPage::ComputePackedSize() {
  if (!IsCompressedLeaf() || EntryCount == 0) {
    UsedBytes = 0;
    return;
  }
  int total = 0;
  for (int n = 1; n <= EntryCount; ++n) {
    std::uint8_t* slot = Slot(n);
    int p = 0;
    int t = 0;
    total += PackedLeafEntry(Compression, KeySize, Unique, n > 1 ? Slot(n - 1) : nullptr, slot, p, t);
    slot[PrefixOffset()] = std::uint8_t(p);
    slot[TrailingOffset()] = std::uint8_t(t);
  }
  // Saturate: an oversized total only has to compare above the area size.
  UsedBytes = std::uint16_t(std::min(total, 0xFFFF));
}

// True when the slots hold the entries exactly as the disk does: every page
// but a compressed leaf.
bool TPage::HoldsDiskForm() const { return Kind <= pkRootLeaf && !IsCompressedLeaf(); }

// The area must be zero on entry.
void TPage::PackEntries(std::uint8_t* area) {
  if (Kind == pkRawData) {
    if (!Buffer.empty()) std::memcpy(area, EntryArea(), std::min<std::size_t>(kEntryAreaSize, EntryCapacity()));
    return;
  }
  if (HoldsDiskForm()) {
    if (IsLeaf() && Compression > kcBoth) return;  // unknown modes pack nothing
    const std::size_t bytes = std::size_t(EntryCount) * SlotSize;
    if (bytes > std::size_t(kEntryAreaSize)) RaiseCorrupt();
    if (bytes > 0) std::memcpy(area, EntryArea(), bytes);
    return;
  }
  ComputePackedSize();
  if (UsedBytes > kEntryAreaSize) RaiseCorrupt();
  const int k = KeySize;
  const bool uniqueKey = Unique;
  std::uint8_t* out = area;
  for (int n = 1; n <= EntryCount; ++n) {
    const std::uint8_t* slot = Slot(n);
    const int p = slot[PrefixOffset()];
    const int t = slot[TrailingOffset()];
    const int tail = uniqueKey ? 0 : kRecordIdTailSize;
    switch (Compression) {
      case kcLeading:
        *out++ = std::uint8_t(p);
        std::memcpy(out, slot + p, std::size_t(k - p));
        out += k - p;
        break;
      case kcTrailing: {
        *out++ = std::uint8_t(t);
        const int body = k - tail - t;
        std::memcpy(out, slot, std::size_t(body));
        out += body;
        std::memcpy(out, slot + k - tail, std::size_t(tail));
        out += tail;
        break;
      }
      case kcBoth: {
        *out++ = std::uint8_t(p);
        *out++ = std::uint8_t(t);
        if (uniqueKey || k - p < 5) {
          std::memcpy(out, slot + p, std::size_t(k - t - p));
          out += k - t - p;
        } else {
          const int body = k - tail - t - p;
          std::memcpy(out, slot + p, std::size_t(body));
          out += body;
          std::memcpy(out, slot + k - tail, std::size_t(tail));
          out += tail;
        }
        break;
      }
    }
    std::memcpy(out, slot + k, 4);
    out += 4;
  }
}

void TPage::UnpackLeafCompressed(const std::uint8_t* area, int count) {
  const int k = KeySize;
  const int tail = Unique ? 0 : kRecordIdTailSize;
  int offset = 0;
  auto need = [&](int bytes) {
    if (bytes < 0 || offset + bytes > kEntryAreaSize) RaiseCorrupt();
  };
  for (int n = 1; n <= count; ++n) {
    std::uint8_t* slot = Slot(n);
    const std::uint8_t* prev = n > 1 ? Slot(n - 1) : nullptr;
    int p = 0;
    int t = 0;
    if (Compression == kcLeading || Compression == kcBoth) {
      need(1);
      p = area[offset++];
    }
    if (Compression == kcTrailing || Compression == kcBoth) {
      need(1);
      t = area[offset++];
    }
    if (p > kMaxCompressionCount || t > kMaxCompressionCount || p > k) RaiseCorrupt();
    if (p > 0 && !prev) RaiseCorrupt();
    if (p > 0) std::memcpy(slot, prev, std::size_t(p));
    bool withTail = false;
    const int body = PackedBodySize(Compression, Unique, k, p, t, tail, withTail);
    if (body < 0) RaiseCorrupt();
    need(body);
    std::memcpy(slot + p, area + offset, std::size_t(body));
    offset += body;
    // t zero bytes follow; with them every byte of the slot is written.
    std::memset(slot + p + body, 0, std::size_t(t));
    if (withTail) {
      need(tail);
      std::memcpy(slot + k - tail, area + offset, std::size_t(tail));
      offset += tail;
    }
    need(4);
    std::memcpy(slot + k, area + offset, 4);
    offset += 4;
    slot[PrefixOffset()] = std::uint8_t(p);
    slot[TrailingOffset()] = std::uint8_t(t);
  }
  // The header's used bytes are what the entries pack into: a count cut
  // short or grown shows here.
  if (offset != UsedBytes) RaiseCorrupt();
}

// area may be the page's own entry area (a page read in place): entries in
// disk form then stay where they are.
void TPage::UnpackEntries(const std::uint8_t* area) {
  const int count = EntryCount;
  const bool diskForm = HoldsDiskForm();
  const std::size_t used = std::size_t(count) * SlotSize;
  const bool unknownMode = IsLeaf() && Compression > kcBoth;
  // No packed entry is shorter than its counts and link, so a count that
  // cannot fit the area is damage, found before the slots are sized by it.
  const int shortestPacked = Compression == kcBoth ? 6 : 5;
  const bool countTooLarge = diskForm ? used > std::size_t(kEntryAreaSize)
                                      : std::int64_t(count) * shortestPacked > kEntryAreaSize;
  if (unknownMode || countTooLarge) {
    EntryCount = 0;
    ZeroBuffer();
    RaiseCorrupt();
  }
  if (diskForm) {
    // Unused bytes are zero, and no entry is: its link names a record or a
    // page. An entry after the last shows a count cut short.
    const std::size_t next = std::min<std::size_t>(used + SlotSize, kEntryAreaSize);
    if (count > 0 && std::any_of(area + used, area + next, [](std::uint8_t b) { return b != 0; })) {
      EntryCount = 0;
      ZeroBuffer();
      RaiseCorrupt();
    }
    EnsureCapacity(used);
    if (used > 0 && area != EntryArea()) std::memmove(EntryArea(), area, used);
    // What lies after the last entry must be zero.
    if (HighWater > used) std::fill(EntryArea() + used, EntryArea() + HighWater, std::uint8_t(0));
    HighWater = used;
    return;
  }
  // Compressed slots are rebuilt over the area, so unpack from a copy when
  // the area is the page's own.
  std::uint8_t copy[kEntryAreaSize];
  if (!Buffer.empty() && area == EntryArea()) {
    std::memcpy(copy, area, kEntryAreaSize);
    area = copy;
  }
  EnsureCapacity(used);
  if (HighWater > used) std::fill(EntryArea() + used, EntryArea() + HighWater, std::uint8_t(0));
  HighWater = used;
  if (count == 0) return;
  // The slots are written whole (UnpackLeafCompressed), so they are not
  // cleared first.
  UnpackLeafCompressed(area, count);
}

std::uint8_t* TPage::ReadTarget() {
  EnsureCapacity(kEntryAreaSize);
  // The read may put anything in the whole entry area.
  HighWater = std::max<std::size_t>(HighWater, kEntryAreaSize);
  return Buffer.data();
}

void TPage::LoadFromBuffer(const std::uint8_t* source, bool startEmpty) {
  const bool inPlace = !Buffer.empty() && source == Buffer.data();
  std::uint8_t plain[kIndexPageSize];
  const std::uint8_t* image = source;
  if (File && File->Table().IsEncrypted()) {
    if (inPlace) {
      File->UnscramblePage(Buffer.data());
    } else {
      std::memcpy(plain, source, kIndexPageSize);
      File->UnscramblePage(plain);
      image = plain;
    }
  }
  std::memcpy(DiskHeader, image, kPageHeaderSize);
  Freed = false;
  Kind = image[0];
  PrevPage = std::uint32_t(LoadLE32(image + 3));
  NextPage = std::uint32_t(LoadLE32(image + 7));
  UsedBytes = LoadLE16(image + 11);
  const int count = LoadLE16(image + 1);
  if (startEmpty) {
    const std::uint8_t kind = image[0];
    Clear();
    Kind = kind;
    SlotSize = std::uint16_t(LayoutSlotSize());
    PrevPage = std::uint32_t(LoadLE32(DiskHeader + 3));
    NextPage = std::uint32_t(LoadLE32(DiskHeader + 7));
    Dirty = false;
    return;
  }
  if (Kind > pkRawData) RaiseCorrupt();
  if (Kind == pkRawData) {
    std::uint8_t data[kEntryAreaSize];
    std::memcpy(data, image + kPageHeaderSize, kEntryAreaSize);
    Clear();
    Kind = pkRawData;
    // Raw data pages chain through their next link: keep it.
    PrevPage = std::uint32_t(LoadLE32(DiskHeader + 3));
    NextPage = std::uint32_t(LoadLE32(DiskHeader + 7));
    SlotSize = std::uint16_t(LayoutSlotSize());
    AllocateBuffer();
    std::memcpy(EntryArea(), data, kEntryAreaSize);
    HighWater = kEntryAreaSize;
    Dirty = false;
    return;
  }
  if (UsedBytes > kEntryAreaSize) RaiseCorrupt();
  if (KeySize == 0) RaiseCorrupt();
  // The slots take the size of the kind just read; what they held before is
  // rewritten whole.
  EntryCount = 0;
  SlotSize = std::uint16_t(LayoutSlotSize());
  EntryCount = std::uint16_t(count);
  // A compressed leaf keeps the counts and used bytes its disk image packed
  // into (the unpacking checked they add up): a page only read is never
  // measured, and every change re-measures before its size is asked.
  UnpackEntries(image + kPageHeaderSize);
  Dirty = false;
}

void TPage::WriteDiskHeader(std::uint8_t* image, bool withEntries) const {
  image[0] = Kind;
  StoreLE16(image + 1, withEntries ? EntryCount : 0);
  StoreLE32(image + 3, std::int32_t(PrevPage));
  StoreLE32(image + 7, std::int32_t(NextPage));
  StoreLE16(image + 11, withEntries && IsCompressedLeaf() ? UsedBytes : 0);
}

void TPage::SaveToBuffer(std::uint8_t* image) {
  const bool writesEntries = !Freed && Kind != pkRawData;
  const std::size_t used = std::size_t(EntryCount) * SlotSize;
  if (writesEntries && HoldsDiskForm() && !(IsLeaf() && Compression > kcBoth) &&
      used <= std::size_t(kEntryAreaSize)) {
    // Entries already in disk form: one copy, zeros only after them.
    if (used > 0) std::memcpy(image + kPageHeaderSize, EntryArea(), used);
    std::memset(image + kPageHeaderSize + used, 0, kEntryAreaSize - used);
    WriteDiskHeader(image, true);
    std::memcpy(DiskHeader, image, kPageHeaderSize);
    if (File) File->ScramblePage(image);
    Dirty = false;
    return;
  }
  std::memset(image, 0, kIndexPageSize);
  if (Kind == pkRawData) {
    if (!Buffer.empty())
      std::memcpy(image + kPageHeaderSize, EntryArea(), std::min<std::size_t>(kEntryAreaSize, EntryCapacity()));
  } else if (!Freed) {
    PackEntries(image + kPageHeaderSize);
  }
  WriteDiskHeader(image, writesEntries);
  std::memcpy(DiskHeader, image, kPageHeaderSize);
  if (File) File->ScramblePage(image);
  Dirty = false;
}

const std::uint8_t* TPage::SaveImage(std::uint8_t* scratch) {
  const bool scrambled = File && File->Table().IsEncrypted();
  const std::size_t used = std::size_t(EntryCount) * SlotSize;
  const bool inPlace = !scrambled && !Freed && HoldsDiskForm() && !(IsLeaf() && Compression > kcBoth) &&
                       EntryCount > 0 && used <= std::size_t(kEntryAreaSize) &&
                       Buffer.size() >= std::size_t(kIndexPageSize);
  if (!inPlace) {
    SaveToBuffer(scratch);
    return scratch;
  }
  // Unused bytes of the area go to disk as zeros.
  if (HighWater > used) std::fill(EntryArea() + used, EntryArea() + HighWater, std::uint8_t(0));
  HighWater = used;
  WriteDiskHeader(Buffer.data(), true);
  std::memcpy(DiskHeader, Buffer.data(), kPageHeaderSize);
  Dirty = false;
  return Buffer.data();
}

// ---- searches ---------------------------------------------------------------

void TPage::CheckNotEmpty() const {
  if (EntryCount == 0) RaiseCorrupt();
}

// The bisection the page searches share: the entry at (low + high) div 2 is
// compared until the bounds cross or an entry equals the key. The bounds move
// without a branch on the comparison, which is unpredictable by nature.
template <class CompareFn>
int TPage::Bisect(CompareFn&& compare, bool& equal) const {
  int low = 1;
  int high = EntryCount;
  equal = false;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int c = compare(Slot(mid));
    if (c == 0) {
      equal = true;
      return mid;
    }
    const bool below = c < 0;
    low = below ? mid + 1 : low;
    high = below ? high : mid - 1;
  }
  return high;  // last entry below the key, 0 when none
}

namespace {

// How many of the `count` ascending values value(1..count) are not above
// `wanted` (the low `unused` bits of each are zero). Integer keys mostly
// spread evenly over a page, so the search starts where the key would lie
// if they did, from the first and the last entry, and widens its steps from
// there: a few cache lines of the page touched instead of a bisection's
// nine or ten, each waiting on the one before. Keys that do not spread
// evenly only take more steps; the answer is the same.
template <class ValueFn>
int CountNotAbove(ValueFn&& value, int count, std::uint64_t wanted, int unused) {
  if (count == 0) return 0;
  const std::uint64_t first = value(1), last = value(count);
  if (wanted < first) return 0;
  if (wanted >= last) return count;
  // value(1) <= wanted < value(count): the answer lies in 1..count-1. The
  // guess's product stays within 64 bits: a page holds fewer than 2^12
  // entries, and the span is cut to below 2^51.
  std::uint64_t offset = (wanted - first) >> unused, span = (last - first) >> unused;
  while (span >> 51) {
    offset >>= 1;
    span >>= 1;
  }
  int guess = 1 + int(offset * std::uint64_t(count - 1) / (span + 1));
  guess = std::clamp(guess, 1, count - 1);
  // low: known not above; high: known above.
  int low, high;
  if (value(guess) <= wanted) {
    low = guess;
    for (int step = 1;; step *= 2) {
      high = low + step;
      if (high >= count) {
        high = count;
        break;
      }
      if (value(high) > wanted) break;
      low = high;
    }
  } else {
    high = guess;
    for (int step = 1;; step *= 2) {
      low = high - step;
      if (low <= 1) {
        low = 1;
        break;
      }
      if (value(low) <= wanted) break;
      high = low;
    }
  }
  while (high - low > 1) {
    const int mid = low + (high - low) / 2;
    if (value(mid) <= wanted)
      low = mid;
    else
      high = mid;
  }
  return low;
}

}  // namespace

int TPage::SearchEqualOrBelow(TIndexCursor& cursor, const std::uint8_t* key, bool& equal) const {
  const int k = KeySize;
  if (cursor.KeysCompareAsBytes() && k > 0 && k <= 8 && SlotSize >= 8) {
    // A short key (an integer with its presence byte) compares as one
    // number: every slot holds at least eight bytes, the key's and its
    // link's, and the bytes past the key are masked off.
    std::uint8_t padded[8] = {};
    std::memcpy(padded, key, std::size_t(k));
    const std::uint64_t mask = ~std::uint64_t(0) << (8 * (8 - k));
    const std::uint64_t wanted = LoadBE64(padded);
    const auto value = [&](int n) { return LoadBE64(Slot(n)) & mask; };
    const int below = CountNotAbove(value, EntryCount, wanted, 8 * (8 - k));
    equal = below > 0 && value(below) == wanted;
    // Equal keys side by side: the bisection below picks among them as
    // every other search of the page does.
    if (!equal || below == 1 || value(below - 1) != wanted) return below;
    return Bisect(
        [&](const std::uint8_t* entry) {
          const std::uint64_t v = LoadBE64(entry) & mask;
          return int(v > wanted) - int(v < wanted);
        },
        equal);
  }
  if (cursor.KeysCompareAsBytes())
    return Bisect([&](const std::uint8_t* entry) { return CompareKeyBytes(entry, key, std::uint16_t(k), false); }, equal);
  return Bisect([&](const std::uint8_t* entry) { return cursor.CompareKeys(entry, key, k); }, equal);
}

bool TPage::FindKey(TIndexCursor& cursor, const std::uint8_t* key, int& position) const {
  CheckNotEmpty();
  bool equal;
  position = SearchEqualOrBelow(cursor, key, equal);
  if (position == 0) position = 1;
  return equal && IsLeaf();
}

int TPage::PlaceOfKey(TIndexCursor& cursor, const std::uint8_t* key) const {
  CheckNotEmpty();
  const int k = KeySize;
  if (k > 0 && k <= 8 && SlotSize >= 8 && cursor.KeysCompareAsBytes()) {
    // As SearchEqualOrBelow compares short keys: as numbers.
    std::uint8_t padded[8] = {};
    std::memcpy(padded, key, std::size_t(k));
    const std::uint64_t mask = ~std::uint64_t(0) << (8 * (8 - k));
    const std::uint64_t wanted = LoadBE64(padded);
    if (wanted < (LoadBE64(Slot(1)) & mask)) return -1;
    return wanted > (LoadBE64(Slot(EntryCount)) & mask) ? 1 : 0;
  }
  if (cursor.CompareKeys(key, Slot(1), k) < 0) return -1;
  return cursor.CompareKeys(key, Slot(EntryCount), k) > 0 ? 1 : 0;
}

void TPage::FindInsertPosition(TIndexCursor& cursor, const std::uint8_t* key, int& position) const {
  CheckNotEmpty();
  bool equal;
  position = SearchEqualOrBelow(cursor, key, equal);
}

void TPage::FindKeyPosition(TIndexCursor& cursor, const std::uint8_t* key, int& position) const {
  FindKey(cursor, key, position);
}

bool TPage::FindKeyCounted(TIndexCursor& cursor, const std::uint8_t* key, bool nearest,
                           int& position, std::int64_t& recordCount) const {
  CheckNotEmpty();
  bool equal;
  position = SearchEqualOrBelow(cursor, key, equal);
  if (!equal) {
    if (IsLeaf() && nearest)
      position = std::min(position + 1, int(EntryCount));
    else if (position == 0)
      position = 1;
  }
  recordCount += CountBefore(position);
  return equal;
}

void TPage::LocateRangeFirst(TIndexCursor& cursor, const std::uint8_t* key,
                             std::int64_t& recordCount, int& position) const {
  FindKeyCounted(cursor, key, true, position, recordCount);
}

void TPage::LocateRangeLast(TIndexCursor& cursor, const std::uint8_t* key,
                            std::int64_t& recordCount, int& position) const {
  FindKeyCounted(cursor, key, false, position, recordCount);
}

bool TPage::ScanToKey(TIndexCursor& cursor, const std::uint8_t* key, bool nearest, int& position,
                      std::int64_t& recordCount, const std::uint8_t* endKey) const {
  CheckNotEmpty();
  bool stoppedAbove = false;
  for (int i = 1; i <= EntryCount; ++i) {
    position = i;
    const std::uint8_t* entry = GetEntryKey(i);
    if (endKey && cursor.CompareKeys(entry, endKey, KeySize) > 0) {
      stoppedAbove = true;
      break;
    }
    const int c = cursor.CompareKeys(entry, key, KeySize);
    if (c == 0) {
      if (IsLeaf()) return true;
      break;
    }
    if (c > 0) {
      if (IsLeaf() && nearest) return false;
      stoppedAbove = true;
      break;
    }
    if (i == EntryCount) break;  // stay on the last entry, its count not added
    recordCount += GetSubtreeCount(i);
  }
  if (stoppedAbove && position > 1) {
    --position;
    recordCount -= GetSubtreeCount(position);
  }
  return false;
}

void TPage::PositionAtFirst(int& position, std::int64_t& recordCount) const {
  position = 1;
  recordCount = 1;
}

void TPage::PositionAtLast(std::int64_t& recordCount, int& position) const {
  position = EntryCount;
  recordCount += CountBefore(position);
}

int TPage::CountConsecutiveRecords(int maximum, int direction, int startPosition) const {
  CheckNotEmpty();
  CheckPosition(startPosition);
  const std::int64_t first = GetEntryLink(startPosition);
  const int step = direction == 1 ? 1 : -1;
  int count = 1;
  for (int n = startPosition + step; count < maximum && n >= 1 && n <= EntryCount; n += step) {
    if (GetEntryLink(n) != first + std::int64_t(step) * count) break;
    ++count;
  }
  return std::min(count, std::max(maximum, 1));
}

// ---- soundness ---------------------------------------------------------------

namespace {

// a not above b in the cursor's order; byte keys without a call through it.
bool NotAbove(TIndexCursor& cursor, const std::uint8_t* a, const std::uint8_t* b, int size) {
  if (cursor.KeysCompareAsBytes()) return std::memcmp(a, b, std::size_t(size)) <= 0;
  return cursor.CompareKeys(a, b, size) <= 0;
}

}  // namespace

bool TPage::KeysInOrder(TIndexCursor& cursor) const {
  const int n = EntryCount;
  if (n < 2) return true;
  if (!cursor.KeysCompareAsBytes()) {
    for (int i = 1; i < n; ++i)
      if (cursor.CompareKeys(Slot(i), Slot(i + 1), KeySize) > 0) return false;
    return true;
  }
  const std::size_t size = KeySize;
  if (size <= 8 && SlotSize >= 8) {
    // Short keys as numbers, one load each: a whole page costs about what
    // reading it from the cache did.
    const std::uint64_t mask = ~std::uint64_t(0) << (8 * (8 - size));
    std::uint64_t before = LoadBE64(Slot(1)) & mask;
    for (int i = 2; i <= n; ++i) {
      const std::uint64_t v = LoadBE64(Slot(i)) & mask;
      if (v < before) return false;
      before = v;
    }
    return true;
  }
  if (size <= 8 || SlotSize < 8) {
    for (int i = 1; i < n; ++i)
      if (std::memcmp(Slot(i), Slot(i + 1), size) > 0) return false;
    return true;
  }
  // Longer keys: their first eight bytes as a number settle nearly every
  // pair. A tie (common along a run of one type or date) compares the next
  // eight as a number too, and only keys past sixteen bytes that tie again
  // compare the rest. Under sixteen bytes the second number starts inside the
  // first: the bytes they share already tie, so it orders the remaining ones.
  const std::size_t stride = SlotSize;
  const std::size_t second = size < 16 ? size - 8 : 8;
  if (size <= 16) {
    // Two keys a turn while their first eight bytes rise; from the first tie
    // on (a keyword's or a type's keys tie there more often than not) both
    // numbers as one 128-bit value, a compare and a borrow a key with no
    // branch on ties.
    const std::uint8_t* p = Slot(1);
    std::uint64_t before = LoadBE64(p);
    int left = n - 1;
    for (; left >= 2; left -= 2) {
      const std::uint64_t vb = LoadBE64(p + stride), vc = LoadBE64(p + 2 * stride);
      if (vb <= before || vc <= vb) break;
      before = vc;
      p += 2 * stride;
    }
    const auto value = [&](const std::uint8_t* key) {
      return static_cast<unsigned __int128>(LoadBE64(key)) << 64 | LoadBE64(key + second);
    };
    const std::uint8_t* const end = p + std::size_t(left) * stride;
    unsigned __int128 last = value(p);
    while (p != end) {
      p += stride;
      const unsigned __int128 v = value(p);
      if (v < last) return false;
      last = v;
    }
    return true;
  }
  const std::size_t rest = size > 16 ? size - 16 : 0;
  const auto tieInOrder = [&](const std::uint8_t* a, const std::uint8_t* b) {
    const std::uint64_t la = LoadBE64(a + second), lb = LoadBE64(b + second);
    return la < lb || (la == lb && (rest == 0 || std::memcmp(a + 16, b + 16, rest) <= 0));
  };
  const auto inOrder = [&](const std::uint8_t* a, const std::uint64_t va, const std::uint8_t* b, std::uint64_t vb) {
    return va < vb || (va == vb && tieInOrder(a, b));
  };
  const std::uint8_t* slot = Slot(1);
  std::uint64_t before = LoadBE64(slot);
  int left = n - 1;
  // Two keys a turn: one test of both in the common case.
  for (; left >= 2; left -= 2) {
    const std::uint8_t* b = slot + stride;
    const std::uint8_t* c = b + stride;
    const std::uint64_t vb = LoadBE64(b), vc = LoadBE64(c);
    if ((vb <= before || vc <= vb) && !(inOrder(slot, before, b, vb) && inOrder(b, vb, c, vc))) return false;
    before = vc;
    slot = c;
  }
  return left == 0 || inOrder(slot, before, slot + stride, LoadBE64(slot + stride));
}

bool TPage::HoldsChild(TIndexCursor& cursor, int position, const TPage& child) const {
  const int n = child.EntryCount;
  if (n == 0 || child.IsRoot() || child.Kind > pkRootLeaf || child.KeySize != KeySize) return false;
  CheckPosition(position);
  if (KeySize <= 8 && SlotSize >= 8 && child.SlotSize >= 8 && cursor.KeysCompareAsBytes()) {
    // Short keys as numbers, as the searches compare them (every descent
    // passes here).
    const std::uint64_t mask = ~std::uint64_t(0) << (8 * (8 - KeySize));
    const auto value = [&](const std::uint8_t* slot) { return LoadBE64(slot) & mask; };
    if (value(child.Slot(1)) != value(Slot(position))) return false;
    if (position < EntryCount && value(child.Slot(n)) > value(Slot(position + 1))) return false;
  } else {
    if (std::memcmp(child.Slot(1), Slot(position), KeySize) != 0) return false;
    if (position < EntryCount && !NotAbove(cursor, child.Slot(n), Slot(position + 1), KeySize)) return false;
  }
  return SlotSize < KeySize + 8 || child.SubtreeTotal() == GetSubtreeCount(position);
}

bool TPage::Precedes(TIndexCursor& cursor, const TPage& next) const {
  if (NextPage != next.PageNumber || next.PrevPage != PageNumber || EntryCount == 0 || next.EntryCount == 0)
    return false;
  return NotAbove(cursor, Slot(EntryCount), next.Slot(1), KeySize);
}

// ---- packed leaf reader -------------------------------------------------------

void TPackedLeafReader::RaiseCorrupt() { RaiseEngineError(LDB_INDEXCORRUPT); }

TPackedLeafReader::TPackedLeafReader(const std::uint8_t* image, const TPageIndexInfo& info, std::int64_t maxLink)
    : area_(image + kPageHeaderSize), maxLink_(maxLink) {
  const std::uint8_t kind = image[0];
  count_ = LoadLE16(image + 1);
  next_ = std::uint32_t(LoadLE32(image + 7));
  used_ = LoadLE16(image + 11);
  keySize_ = info.KeySize;
  unique_ = info.Unique;
  compression_ = info.Compression;
  tail_ = unique_ ? 0 : kRecordIdTailSize;
  if (kind != pkLeaf && kind != pkRootLeaf) RaiseCorrupt();
  if (compression_ < kcLeading || compression_ > kcBoth) RaiseCorrupt();
  if (keySize_ < 1 || keySize_ > kMaxKeySize || (!unique_ && keySize_ < kRecordIdTailSize)) RaiseCorrupt();
  if (used_ > kEntryAreaSize) RaiseCorrupt();
  // No packed entry is shorter than its counts and link.
  const int shortestPacked = compression_ == kcBoth ? 6 : 5;
  if (std::int64_t(count_) * shortestPacked > kEntryAreaSize) RaiseCorrupt();
}

bool TPackedLeafReader::Next(const std::uint8_t*& key, std::int32_t& link) {
  bool ascending = true;
  return Step<false>(key, link, ascending);
}

bool TPackedLeafReader::NextInByteOrder(const std::uint8_t*& key, std::int32_t& link, bool& ascending) {
  return Step<true>(key, link, ascending);
}

void TPackedLeafReader::Follow(const std::uint8_t* key) { std::memcpy(key_, key, std::size_t(keySize_)); }

template <bool kCompare>
bool TPackedLeafReader::Step(const std::uint8_t*& key, std::int32_t& link, bool& ascending) {
  // Members are read into locals once: the key bytes written below could
  // alias them, which would reload each after every byte.
  int offset = offset_;
  if (read_ >= count_) {
    if (offset != used_) RaiseCorrupt();
    return false;
  }
  const std::uint8_t* const area = area_;
  const int k = keySize_;
  // (The packing is kcLeading, kcTrailing or kcBoth: checked when made.)
  int p, t, body, packed;
  bool withTail;
  ReadEntryHead(area, offset, read_, compression_, unique_, k, tail_, p, t, body, withTail, packed);
  // The first p bytes are the key before's, still in key_. Neighbours in a
  // leaf mostly differ in a few last bytes: those go without a call.
  const std::uint8_t* in = area + offset;
  std::uint8_t* const out = key_ + p;
  if constexpr (kCompare) {
    // The new key's bytes from p on stand in key order as the old ones do:
    // the body, t zeros, then the tail. The first that differs decides;
    // sorted neighbours nearly always differ at the body's first byte.
    int order = 0;
    for (int i = 0; i < body; ++i) {
      if (in[i] != out[i]) {
        order = in[i] > out[i] ? 1 : -1;
        break;
      }
    }
    for (int i = 0; order == 0 && i < t; ++i)
      if (out[body + i] != 0) order = -1;
    if (order == 0 && withTail)
      order = std::memcmp(in + body, key_ + k - kRecordIdTailSize, std::size_t(kRecordIdTailSize));
    ascending = order >= 0;
  }
  if (body <= 8) {
    for (int i = 0; i < body; ++i) out[i] = in[i];
  } else {
    std::memcpy(out, in, std::size_t(body));
  }
  if (t > 0) std::memset(out + body, 0, std::size_t(t));
  in += body;
  if (withTail) {
    std::memcpy(key_ + k - kRecordIdTailSize, in, std::size_t(kRecordIdTailSize));
    in += kRecordIdTailSize;
  }
  const std::int32_t value = std::int32_t(LoadLE32(in));
  if (value < 1 || value > maxLink_) RaiseCorrupt();
  offset_ = offset + packed;
  ++read_;
  shared_ = p;
  link = value;
  key = key_;
  return true;
}

void TPackedLeafReader::Unpack(std::uint8_t* out, TKeyParts parts, int n) {
  int j = parts.Valid;
  if (j >= n) return;
  if (j < parts.BodyEnd) {
    const int end = std::min(n, parts.BodyEnd);
    CopyKeyBytes(out + j, parts.Body + (j - parts.At), end - j);
    j = end;
  }
  if (j < n && j < parts.ZerosEnd) {
    const int end = std::min(n, parts.ZerosEnd);
    std::memset(out + j, 0, std::size_t(end - j));
    j = end;
  }
  if (j < n) std::memcpy(out + j, parts.Tail + (j - parts.ZerosEnd), std::size_t(n - j));
}

TPackedLeafReader::TScan TPackedLeafReader::Leave(TScan how, TKeyParts parts, int offset, int read, std::int32_t value,
                                                  const std::uint8_t*& key, std::int32_t& link) {
  Unpack(key_, parts, keySize_);
  offset_ = offset;
  read_ = read;
  // What the last entry shared; nothing read leaves it as it was.
  if (parts.Body != nullptr) shared_ = parts.At;
  key = key_;
  link = value;
  return how;
}

// ---- pool -------------------------------------------------------------------

std::unique_ptr<TPage> TPageStack::Get() {
  if (Spares.empty()) return std::make_unique<TPage>(File);
  std::unique_ptr<TPage> page = std::move(Spares.back());
  Spares.pop_back();
  page->Clear();
  page->ClearPins();
  page->LessRecent = nullptr;
  page->MoreRecent = nullptr;
  return page;
}

void TPageStack::Put(std::unique_ptr<TPage>& page) {
  if (!page) return;
  if (Spares.size() < kCapacity) Spares.push_back(std::move(page));
  page.reset();
}

}  // namespace ldb
