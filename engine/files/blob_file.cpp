#include "engine/files/blob_file.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byte_order.h"
#include "engine/services/compression.h"
#include "engine/services/os_layer.h"
#include "engine/services/text_routines.h"
#include "platform/os/system.h"

namespace ldb {

std::int64_t BlobBlocksNeeded(std::int64_t length, std::int64_t dataSize) {
  if (length <= 0 || dataSize <= 0) return 0;
  return (length + dataSize - 1) / dataSize;
}

// ---- block number sets ---------------------------------------------------------------------

std::size_t TBlockNumberSet::Find(std::uint32_t key) const {
  const std::size_t mask = Slots.size() - 1;
  std::size_t i = Home(key);
  while (Slots[i] != 0 && Slots[i] != key) i = (i + 1) & mask;
  return i;
}

bool TBlockNumberSet::Contains(std::int32_t n) const {
  if (Count == 0 || n < 0) return false;
  return Slots[Find(std::uint32_t(n) + 1)] != 0;
}

bool TBlockNumberSet::Insert(std::int32_t n) {
  if (n < 0) return false;
  if (2 * (Count + 1) > Slots.size()) Grow();
  const std::uint32_t key = std::uint32_t(n) + 1;
  const std::size_t i = Find(key);
  if (Slots[i] != 0) return false;
  Slots[i] = key;
  ++Count;
  return true;
}

bool TBlockNumberSet::Erase(std::int32_t n) {
  if (Count == 0 || n < 0) return false;
  const std::size_t mask = Slots.size() - 1;
  std::size_t i = Find(std::uint32_t(n) + 1);
  if (Slots[i] == 0) return false;
  // The members after it in its probe run move back where their own probe
  // would meet them first, so no search stops early at the freed slot.
  for (std::size_t j = (i + 1) & mask; Slots[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = Home(Slots[j]);
    if (((j - home) & mask) >= ((j - i) & mask)) {
      Slots[i] = Slots[j];
      i = j;
    }
  }
  Slots[i] = 0;
  --Count;
  return true;
}

void TBlockNumberSet::Clear() {
  if (Count == 0) return;
  // A large table is given back rather than swept at every later flush,
  // unless this change filled it well: the next change as big then grows
  // it no more.
  if (Slots.size() > 4096 && Count * 4 < Slots.size()) {
    std::vector<std::uint32_t>().swap(Slots);
    Shift = 32;
  } else {
    std::fill(Slots.begin(), Slots.end(), 0);
  }
  Count = 0;
}

void TBlockNumberSet::Reserve(std::size_t count) {
  if (2 * count <= Slots.size()) return;
  std::size_t size = std::max<std::size_t>(Slots.size(), 64);
  while (2 * count > size) size *= 2;
  Grow(size);
}

void TBlockNumberSet::Grow(std::size_t size) {
  std::vector<std::uint32_t> old = std::move(Slots);
  if (size == 0) size = old.empty() ? 64 : old.size() * 2;
  Slots.assign(size, 0);
  Shift = 32 - std::countr_zero(size);
  Count = 0;
  for (std::uint32_t key : old) {
    if (key == 0) continue;
    Slots[Find(key)] = key;
    ++Count;
  }
}

// ---- pending blocks ---------------------------------------------------------------------

bool TPendingBlocks::ListHolds(std::int32_t n) const {
  if (Direction >= 0) {
    const auto at = std::lower_bound(List.begin(), List.end(), n,
                                     [](const TFreedBlock& b, std::int32_t v) { return b.Block < v; });
    return at != List.end() && at->Block == n;
  }
  const auto at = std::lower_bound(List.begin(), List.end(), n,
                                   [](const TFreedBlock& b, std::int32_t v) { return b.Block > v; });
  return at != List.end() && at->Block == n;
}

bool TPendingBlocks::AddApart(const TFreedBlock& freed) {
  const std::int32_t n = freed.Block;
  if (n < 0) return false;
  if (!Hashed) {
    if (!List.empty()) {
      const std::int32_t last = List.back().Block;
      if (n == last) return false;
      const int direction = n > last ? 1 : -1;
      if (Direction == 0) Direction = direction;
      if (Direction != direction) {
        if (ListHolds(n)) return false;
        // Out of order: the set answers from here on.
        Set.Reserve(std::max(List.capacity(), List.size() + 1));
        for (const TFreedBlock& b : List) Set.Insert(b.Block);
        Hashed = true;
      }
    }
    if (!Hashed) {
      List.push_back(freed);
      return true;
    }
  }
  if (!Set.Insert(n)) return false;
  List.push_back(freed);
  return true;
}

bool TPendingBlocks::Contains(std::int32_t n) const {
  if (Hashed) return Set.Contains(n);
  return !List.empty() && ListHolds(n);
}

void TPendingBlocks::DropSince(std::size_t mark) {
  while (List.size() > mark) {
    if (Hashed) Set.Erase(List.back().Block);
    List.pop_back();
  }
  if (List.size() < 2 && !Hashed) Direction = 0;
  if (List.empty()) Clear();
}

void TPendingBlocks::Reserve(std::size_t more) {
  const std::size_t wanted = List.size() + more;
  // Runs of deletes ask one after another: the room grows as a vector's would.
  if (wanted > List.capacity()) List.reserve(std::max(wanted, 2 * List.capacity()));
  if (Hashed) Set.Reserve(wanted);
}

void TPendingBlocks::Clear() {
  // A large list is given back rather than kept for the next change, unless
  // this one filled it well: one as large then sizes it no more.
  if (List.capacity() > 4096 && List.size() * 4 < List.capacity())
    std::vector<TFreedBlock>().swap(List);
  else
    List.clear();
  Set.Clear();
  Hashed = false;
  Direction = 0;
}


// ---- blocks -----------------------------------------------------------------------------

TBlock::TBlock(TBlobFile* owner) : Owner(owner) {
  if (owner) SetDataSize(std::size_t(std::max(owner->GetDataSize(), 0)));
}

void TBlock::SetDataSize(std::size_t size) {
  if (Data.size() != size) Data.assign(size, 0);
}

void TBlock::LoadFromBuffer(std::uint8_t* bytes) {
  const bool encrypted = Owner && Owner->IsEncrypted();
  if (encrypted) {
    UnscrambleBuffer(bytes, kBlockHeaderSize, kDataScrambleSeed);
    UnscrambleBuffer(bytes + kBlockHeaderSize, std::uint32_t(Data.size()), kDataScrambleSeed);
  }
  std::memcpy(HeaderImage.data(), bytes, kBlockHeaderSize);
  std::memcpy(Data.data(), bytes + kBlockHeaderSize, Data.size());
  Previous = LoadLE32(HeaderImage.data() + blkhdr::kPrevious);
  Next = LoadLE32(HeaderImage.data() + blkhdr::kNext);
  Used = LoadLE16(HeaderImage.data() + blkhdr::kUsed);
  Stamp = LoadLE32(HeaderImage.data() + blkhdr::kStamp);
  TotalLength = LoadLE32(HeaderImage.data() + blkhdr::kTotalLength);
  Dirty = 0;
}

void TBlock::SaveToBuffer(std::uint8_t* bytes) {
  StoreLE32(HeaderImage.data() + blkhdr::kPrevious, Previous);
  StoreLE32(HeaderImage.data() + blkhdr::kNext, Next);
  StoreLE16(HeaderImage.data() + blkhdr::kUsed, Used);
  StoreLE32(HeaderImage.data() + blkhdr::kStamp, Stamp);
  StoreLE32(HeaderImage.data() + blkhdr::kTotalLength, TotalLength);
  std::memcpy(bytes, HeaderImage.data(), kBlockHeaderSize);
  std::memcpy(bytes + kBlockHeaderSize, Data.data(), Data.size());
  if (Owner && Owner->IsEncrypted()) {
    ScrambleBuffer(bytes, kBlockHeaderSize, kDataScrambleSeed);
    ScrambleBuffer(bytes + kBlockHeaderSize, std::uint32_t(Data.size()), kDataScrambleSeed);
  }
  Dirty = 0;
}

void TBlock::Clear() {
  HeaderImage.fill(0);
  std::fill(Data.begin(), Data.end(), 0);
  Used = 0;
  Stamp = TotalLength = Previous = Next = 0;
  Dirty = 0;
}

std::int32_t TBlock::ReadData(std::int32_t offset, std::int32_t n, std::uint8_t* out) const {
  const std::int64_t size = std::int64_t(Data.size());
  if (n < 0 || n > size || offset < 0 || offset > size) Owner->RaiseError(LDB_INVALIDBLOBLEN);
  // A used count from a damaged block never reaches past the data area.
  const std::int64_t available = std::max<std::int64_t>(std::min<std::int64_t>(Used, size) - offset, 0);
  const std::int64_t count = std::min<std::int64_t>(n, available);
  if (count > 0) std::memcpy(out, Data.data() + offset, std::size_t(count));
  return std::int32_t(count);
}

std::int32_t TBlock::WriteData(std::int32_t offset, std::int32_t n, const std::uint8_t* bytes) {
  const std::int64_t size = std::int64_t(Data.size());
  if (n < 0 || offset < 0 || std::int64_t(offset) + n > size) Owner->RaiseError(LDB_INVALIDBLOBLEN);
  if (n > 0) std::memcpy(Data.data() + offset, bytes, std::size_t(n));
  Used = std::uint16_t(offset + n);
  Dirty = 1;
  return n;
}

void TBlock::SetHeaderValue(std::int32_t& value, std::int32_t v) {
  if (value == v) return;
  value = v;
  Dirty = 1;
}

void TBlock::SetStamp(std::int32_t v) { SetHeaderValue(Stamp, v); }
void TBlock::SetTotalLength(std::int32_t v) { SetHeaderValue(TotalLength, v); }
void TBlock::SetPrevious(std::int32_t v) { SetHeaderValue(Previous, v); }
void TBlock::SetNext(std::int32_t v) { SetHeaderValue(Next, v); }

void TBlock::SetUsed(std::uint16_t v) {
  if (Used == v) return;
  Used = v;
  Dirty = 1;
}

// ---- the file -----------------------------------------------------------------------------

TBlobFile::TBlobFile(TDataFileHost& table)
    : TCachedTableFile(table, std::size_t(kBlobHeaderSize), blbhdr::kModifiedFlag, true, kBlockCacheGrowStep,
                       kBlockPoolCapacity) {}

TBlobFile::~TBlobFile() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report.
  }
}

void TBlobFile::SetBlockSize(std::uint32_t size) {
  if (size == 0) size = 512;
  if (size <= std::uint32_t(kBlockHeaderSize) || size > kMaxBlobBlockSize) RaiseError(LDB_HEADERCORRUPT);
  if (size != BlockSize) {
    Cache.DiscardAll();
    BlockSize = size;
    if (Opened) SetCacheSize();
  }
}

std::size_t TBlobFile::CacheTarget() const {
  return TCachedTableFile::CacheTarget(Host.BlobBufferCount(), Host.BlobBufferBytes());
}

void TBlobFile::SetCacheSize() {
  BlocksPerRead = UnitsPerRead(kBlockReadAheadBytes);
  Cache.SetCapacity(std::max(Cache.Count(), CacheTarget()));
}

void TBlobFile::Open() {
  if (Opened) return;
  TFileHandler::Open();
  try {
    ReadHeader();
    if (Header[blbhdr::kVersion] != kBlobFileVersion && !AllowOtherVersion) RaiseError(LDB_OLDVERSION);
    SetCacheSize();
  } catch (...) {
    TFileHandler::Close();
    throw;
  }
}

void TBlobFile::Close() {
  if (!Opened) return;
  DiscardBlocks();
  TFileHandler::Close();
}

void TBlobFile::CreateFile() {
  TFileHandler::CreateFile();
  DiscardBlocks();
  std::fill(Header.begin(), Header.end(), 0);
  Header[blbhdr::kVersion] = kBlobFileVersion;
  SetI32(blbhdr::kFreeListHead, 0);
  SetI32(blbhdr::kNextBlock, 1);
  SetHeaderModified();
  SetCacheSize();
}

// ---- header ---------------------------------------------------------------------------------

void TBlobFile::Empty() {
  TruncateUnits();
  // Block numbers given back or taken before no longer name anything.
  Pending.Clear();
  FreshBlocks.Clear();
  Header[blbhdr::kVersion] = kBlobFileVersion;
  SetI32(blbhdr::kNextBlock, 1);
  SetI32(blbhdr::kFreeListHead, 0);
  SetHeaderModified();
}

void TBlobFile::CheckHeader() {
  if (Header[blbhdr::kVersion] != kBlobFileVersion) RaiseError(LDB_OLDVERSION);
  if (GetNextBlockNumber() < 1) RaiseError(LDB_HEADERCORRUPT);
}

void TBlobFile::RequireFreeListHead() const {
  const std::int32_t head = GetFreeListHead();
  if (head == 0 || ValidLink(head)) return;
  RaiseEngineError(LDB_MEMOCORRUPT, {}, {}, Host.DatabaseLocation(), Host.TableName(), {}, {},
                   "the BLOB file's free block list is damaged: repair the table before storing BLOB values");
}

// ---- cache --------------------------------------------------------------------------------

std::unique_ptr<TCacheEntry> TBlobFile::CreateEntry() { return std::make_unique<TBlock>(this); }

void TBlobFile::ResetEntry(TCacheEntry& entry) {
  auto& block = static_cast<TBlock&>(entry);
  block.SetDataSize(std::size_t(GetDataSize()));
  block.Clear();
}

std::int64_t TBlobFile::BlockOffset(std::int32_t n) const {
  return kBlobHeaderSize + (std::int64_t(n) - 1) * std::int64_t(BlockSize);
}

void TBlobFile::RequireBlockLayout() const {
  if (GetNextBlockNumber() < 1) RaiseError(LDB_HEADERCORRUPT);
}

bool TBlobFile::GetBlock(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead,
                         TBlock*& block) {
  return FetchBlock(cursor, n, countHint, readAhead ? TReadAhead::Forward : TReadAhead::None, block);
}

bool TBlobFile::FetchBlock(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, TReadAhead readAhead,
                           TBlock*& block) {
  block = nullptr;
  RequireBlockLayout();
  const std::int32_t next = GetNextBlockNumber();
  if (n < 1 || n > next) RaiseError(LDB_MEMOCORRUPT);
  if (n == next) {
    if (std::int64_t(next) > kMaxBlockCount || kBlobHeaderSize + std::int64_t(n) * BlockSize > kMaxBlobFileBytes)
      RaiseError(LDB_TABLEFULL);
    auto* fresh = static_cast<TBlock*>(AppendedUnit(n));
    fresh->Clear();
    fresh->Dirty = 1;  // the header counts it, so the file must get it
    fresh->AddUse();
    SetI32(blbhdr::kNextBlock, next + 1);
    SetHeaderModified();
    block = fresh;
    return true;
  }
  auto* cached = static_cast<TBlock*>(Cache.Lookup(n));
  // A kept run stands for the cache entries it would have filled: only the
  // blocks asked for take an entry.
  if (!cached) {
    if (std::uint8_t* image = KeptImage(n)) cached = static_cast<TBlock*>(InstallUnit(n, image));
  }
  if (!cached) {
    if (cursor && !Host.StrictChangeDetection() && cursor->SyncWithTable()) return false;
    ReadMissedBlock(n, countHint, readAhead, true, nullptr);
    cached = static_cast<TBlock*>(Cache.Lookup(n));
    if (!cached) RaiseError(LDB_MEMOCORRUPT);
  }
  cached->AddUse();
  block = cached;
  return true;
}

bool TBlobFile::ReadMissedBlock(std::int32_t n, std::int32_t countHint, TReadAhead readAhead, bool install,
                                std::uint8_t* header) {
  const std::int32_t next = GetNextBlockNumber();
  std::int32_t count = 1;
  std::int32_t required = 1;
  if (readAhead == TReadAhead::Forward) {
    count = required = std::max(std::min({BlocksPerRead, countHint, next - n}), 1);
  } else if (readAhead == TReadAhead::GuessForward) {
    // Only block n must be in the file: the rest are a guess.
    count = std::max(std::min(countHint, next - n), 1);
  } else if (readAhead == TReadAhead::Backward) {
    return ReadBlockRunBack(n, std::max(std::min(countHint, n), 1), install, header);
  } else if (SequentialNext > 0 && n >= SequentialNext && n - SequentialNext < BlocksPerRead) {
    // The first blocks of values stored one after another lie one after
    // another: a scan that asks for a block just past the last run read
    // (or a few blocks on, stepping over the values a filter skips) gets
    // the blocks after it in the same read. They are a guess, so the end
    // of the file may cut them short.
    count = std::max(std::min(SequentialRunLength(), next - n), 1);
  } else if (SequentialPrevious > 0 && n <= SequentialPrevious && SequentialPrevious - n < BlocksPerRead) {
    // A scan walking back (records reused from a free list, which hands
    // out the last freed first, meet their values in falling order) gets
    // the blocks before it in the same read.
    return ReadBlockRunBack(n, std::min(SequentialRunLength(), n), install, header);
  }
  return ReadBlockRun(n, count, required, install, header);
}

TBlobFile::TPeek TBlobFile::PeekHeader(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead,
                                       THeaderFields& fields) {
  if (!ValidLink(n)) RaiseError(LDB_MEMOCORRUPT);
  // The cache holds this process's changes; a block taken since the last
  // flush is freed at once, through it.
  if ((Cache.Count() != 0 && Cache.Find(n) != nullptr) || FreshBlocks.Contains(n)) return TPeek::Cached;
  // A walk over values that lie side by side (a deleted key range) finds
  // block after block in the run read last.
  const std::uint8_t* kept = HeaderRunImage(n);
  if (!kept && (kept = KeptImage(n)) != nullptr) KeepHeaderRun(n);
  if (!kept || IsEncrypted()) return PeekHeaderApart(cursor, n, countHint, readAhead, kept, fields);
  LoadHeaderFields(kept, fields);
  return TPeek::Read;
}

void TBlobFile::KeepHeaderRun(std::int32_t n) {
  HeaderRun = THeaderRun{};
  SetRunWindow(n);
  std::int64_t stride = 0;
  const std::int32_t last = WindowLastFrom(n, stride);
  const std::uint8_t* image = last != 0 ? WindowImage(n) : nullptr;
  if (!image) return;
  // The run's first block: the window answers for the blocks it holds, and
  // holds no more than the cache may.
  std::int32_t low = std::int32_t(std::max<std::int64_t>(std::int64_t(n) - std::int64_t(Cache.Capacity()), 1));
  std::int32_t high = n;
  while (low < high) {
    const std::int32_t middle = low + (high - low) / 2;
    std::int64_t ignored = 0;
    if (WindowLastFrom(middle, ignored) != 0) high = middle;
    else low = middle + 1;
  }
  HeaderRun = THeaderRun{high, last, image - (std::int64_t(n) - high) * stride, stride};
}

TBlobFile::TPeek TBlobFile::PeekHeaderApart(TFileCursor* cursor, std::int32_t n, std::int32_t countHint,
                                            bool readAhead, const std::uint8_t* kept, THeaderFields& fields) {
  std::array<std::uint8_t, kBlockHeaderSize> image{};
  if (kept) {
    std::memcpy(image.data(), kept, kBlockHeaderSize);
  } else {
    if (cursor && !Host.StrictChangeDetection() && cursor->SyncWithTable()) return TPeek::Changed;
    if (const std::uint8_t* span = ReadHeaderSpan(n) ? HeaderRunImage(n) : nullptr) {
      std::memcpy(image.data(), span, kBlockHeaderSize);
    } else {
      if (!ReadMissedBlock(n, countHint, readAhead ? TReadAhead::Forward : TReadAhead::None, false, image.data()))
        RaiseError(LDB_MEMOCORRUPT);
      KeepHeaderRun(n);
    }
  }
  if (IsEncrypted()) UnscrambleBuffer(image.data(), kBlockHeaderSize, kDataScrambleSeed);
  LoadHeaderFields(image.data(), fields);
  return TPeek::Read;
}

// The values of a deleted key range lie one after another: their walk
// would read them a cache's worth at a time, one call each, though it
// takes only their headers. It reads a listing span's worth instead, kept
// apart from the runs that stand for cache entries.
bool TBlobFile::ReadHeaderSpan(std::int32_t n) {
  if (HeaderRun.Last <= 0 || n <= HeaderRun.Last || n - HeaderRun.Last > BlocksPerRead || IsEncrypted()) return false;
  const std::int64_t span = std::max<std::int64_t>(1, kFreeSpanBytes / std::int64_t(BlockSize));
  const std::int32_t count = std::int32_t(std::min<std::int64_t>(span, std::int64_t(GetNextBlockNumber()) - n));
  if (count <= SequentialRunLength()) return false;
  // Block n must lie in the file; the rest are a guess.
  const std::int32_t got = ReadUnitsApart(n, count, 1, HeaderSpan);
  HeaderRun = THeaderRun{};
  if (got <= 0) return false;
  SetBufferWindow(n, n + got - 1, HeaderSpan.data());
  HeaderRun = THeaderRun{n, n + got - 1, HeaderSpan.data(), std::int64_t(BlockSize)};
  return true;
}

std::int32_t TBlobFile::SequentialRunLength() const {
  // A scan may read up to four ordinary runs at once, as far as the cache
  // holds them all, which saves most of the calls; at least one ordinary run.
  const std::size_t room = Cache.Capacity() > 1 ? Cache.Capacity() - 1 : 1;
  const std::size_t wanted = std::size_t(kSequentialReadRuns) * std::size_t(BlocksPerRead);
  return std::max(BlocksPerRead, std::int32_t(std::min(room, wanted)));
}

void TBlobFile::ReleaseBlock(TBlock*& block) {
  Cache.Release(block);
  block = nullptr;
}

bool TBlobFile::ReadBlockRun(std::int32_t n, std::int32_t count, std::int32_t required, bool install,
                             std::uint8_t* header) {
  // Block n is cached; its successors stay in the kept run until asked for,
  // since a scan that skips values would push out cached blocks for nothing.
  bool whole = false;
  ReadUnitRun(
      n, count,
      [&](std::int32_t complete, auto image) {
        whole = complete > 0;
        if (whole) TakeReadBlock(n, image(0), install, header);
        SequentialNext = n + std::max(complete, 1);
        SequentialPrevious = n - 1;
      },
      required, true);
  return whole;
}

bool TBlobFile::ReadBlockRunBack(std::int32_t n, std::int32_t count, bool install, std::uint8_t* header) {
  // Every block below n lies in the file when n does.
  const std::int32_t first = n - count + 1;
  bool whole = false;
  ReadUnitRun(
      first, count,
      [&](std::int32_t complete, auto image) {
        whole = complete == count;
        if (whole) TakeReadBlock(n, image(count - 1), install, header);
        SequentialPrevious = first - 1;
        SequentialNext = n + 1;
      },
      count, true);
  return whole;
}

void TBlobFile::TakeReadBlock(std::int32_t n, std::uint8_t* image, bool install, std::uint8_t* header) {
  if (header) std::memcpy(header, image, kBlockHeaderSize);
  if (install) InstallUnit(n, image);
}

bool TBlobFile::WriteDirtyBlocks() { return WriteDirtyEntries(); }

void TBlobFile::DiscardBlocks() {
  Cache.DiscardAll();
  // What was given back or taken lived in the dropped cache only; blocks
  // it leaves unlisted are found again by a repair.
  Pending.Clear();
  FreshBlocks.Clear();
  LastFreeTaken = 0;
}

void TBlobFile::TrimBlockCache() { Cache.Trim(CacheTarget()); }

// ---- free list ------------------------------------------------------------------------------

std::int32_t TBlobFile::GetFreeBlockNumber() const {
  const std::int32_t head = GetFreeListHead();
  return head == 0 ? GetNextBlockNumber() : head;
}

void TBlobFile::SetFreeListHead(std::int32_t n) {
  if (n == GetFreeListHead()) return;
  SetI32(blbhdr::kFreeListHead, n);
  SetHeaderModified();
}

TBlock* TBlobFile::NewBlock(TFileCursor* cursor) {
  RequireBlockLayout();
  RequireFreeListHead();
  for (int attempt = 0; attempt < kMaxCursorSyncRetries; ++attempt) {
    const std::int32_t n = GetFreeBlockNumber();
    const bool reused = n != GetNextBlockNumber();
    // The free list must name an existing block; following a bad head would
    // hand out a block of another value or one outside the file.
    if (reused && !ValidLink(n)) RaiseError(LDB_MEMOCORRUPT);
    // Blocks freed in file order come back in falling order, and those
    // freed in falling order in file order: a take just below the last one
    // reads the blocks before it with the same call, one just above it the
    // blocks after it.
    TReadAhead direction = TReadAhead::None;
    if (reused && LastFreeTaken > n && LastFreeTaken - n <= BlocksPerRead) direction = TReadAhead::Backward;
    if (reused && LastFreeTaken > 0 && n > LastFreeTaken && n - LastFreeTaken <= BlocksPerRead)
      direction = TReadAhead::GuessForward;
    // A run larger than the cache would serve no later take.
    const std::int32_t run = std::int32_t(std::clamp<std::size_t>(Cache.Capacity(), 1, std::size_t(BlocksPerRead)));
    TBlock* block = nullptr;
    if (!FetchBlock(cursor, n, run, direction, block)) continue;
    // A block taken or given back since the last flush is no free block:
    // the list that names it is damaged (a loop, or a link into a chain).
    if (block->UseCount > 1 ||
        (reused && (FreshBlocks.Contains(n) || Pending.Contains(n) || !IsFreeBlock(cursor, *block)))) {
      ReleaseBlock(block);
      RaiseError(LDB_MEMOCORRUPT);
    }
    const std::int32_t link = reused ? block->GetNext() : 0;
    if (link != 0 && (link == n || !ValidLink(link))) {
      ReleaseBlock(block);
      RaiseError(LDB_MEMOCORRUPT);
    }
    SetFreeListHead(link);
    block->Clear();
    block->Dirty = 1;
    if (DeferFrees) FreshBlocks.Insert(n);
    if (reused) LastFreeTaken = n;
    return block;
  }
  RaiseError(LDB_MEMOCORRUPT);
}

// A free-list head must be a free block, or a store would overwrite the
// value it belongs to. Blocks freed here carry stamp 0, which no value is
// given. Freeing changes only a block's next-link, so a block freed by
// another writer keeps its stamp, previous link and length. One inside a
// chain is refused when the block it names as previous still links to it,
// as inside a live chain. A first block (no previous, a length) looks the
// same freed or live: it is free when no live record names it, which the
// live chains' marks tell when known, else the records themselves.
bool TBlobFile::IsFreeBlock(TFileCursor* cursor, const TBlock& block, const std::vector<std::uint8_t>* live) {
  if (block.GetStamp() == 0) return true;
  if (block.GetPrevious() == 0 && block.GetTotalLength() > 0) {
    if (live != nullptr) return std::size_t(block.Number) >= live->size() || !(*live)[std::size_t(block.Number)];
    return !Host.BlobValueStartsAt(block.Number);
  }
  const std::int32_t previous = block.GetPrevious();
  if (previous == 0 || previous == block.Number || !ValidLink(previous)) return true;
  TBlock* before = nullptr;
  if (!GetBlock(cursor, previous, 1, false, before)) return false;
  const bool linked = before->GetNext() == block.Number && before->GetStamp() == block.GetStamp();
  ReleaseBlock(before);
  return !linked;
}

void TBlobFile::FreeBlock(TBlock& block) {
  RequireFreeListHead();
  const std::int32_t n = block.Number;
  if (FreshBlocks.Erase(n) || !DeferFrees) {
    FreeBlockNow(block);
    return;
  }
  Pending.Add({n, block.GetPrevious(), block.GetTotalLength(), block.GetUsed()});
}

void TBlobFile::FreeBlockNow(TBlock& block) {
  block.SetStamp(0);  // the free mark; a stale field value no longer matches it
  block.SetNext(GetFreeListHead());
  SetFreeListHead(block.Number);
}

bool TBlobFile::ReleasePendingFrees(TFileCursor* cursor) {
  if (Pending.Empty()) return false;
  RequireFreeListHead();
  // Later frees head the list, as if each had been freed when asked: a
  // chain's blocks are listed in the reverse of the chain's order, so no
  // free block's link looks like the chain it left. The links are known
  // before any block is touched, and the blocks are changed in file order;
  // the head names them only once all carry their links, so a failure
  // part-way leaves the list as it was. Blocks the file no longer counts
  // are left out.
  std::vector<TFree>& frees = ListingFrees;
  frees.clear();
  frees.reserve(Pending.Size());
  std::int32_t link = GetFreeListHead();
  for (const TFreedBlock& p : Pending.Blocks()) {
    if (!ValidLink(p.Block)) continue;
    frees.push_back({p, link});
    link = p.Block;
  }
  const int order = Pending.Order();
  // Nothing is pending any more, whatever the listing meets.
  Pending.Clear();
  if (frees.empty()) return true;
  // Chains freed in file order, or against it, need no sort; the pending
  // list knows which it was given.
  const auto below = [](const TFree& a, const TFree& b) { return a.Block.Block < b.Block.Block; };
  if (order < 0 || (order == 0 && std::is_sorted(frees.rbegin(), frees.rend(), below)))
    std::reverse(frees.begin(), frees.end());
  else if (order == 0 && !std::is_sorted(frees.begin(), frees.end(), below))
    std::sort(frees.begin(), frees.end(), below);
  // Pending blocks that lie close together (the chains of a deleted key
  // range) are listed by reading their span once, marking their headers in
  // it and writing it back whole: two calls for the span, where writing each
  // header alone costs one call a block. Blocks far apart get their header
  // written alone. Only blocks wholly in the file go either way; a shorter
  // file (damage) reads them as before and fails as before.
  const std::int64_t onDisk = BlocksOnDisk();
  const std::int32_t gapBlocks = std::int32_t(std::max<std::int64_t>(1, kFreeSpanGapBytes / std::int64_t(BlockSize)));
  const std::int32_t spanBlocks = std::int32_t(std::max<std::int64_t>(1, kFreeSpanBytes / std::int64_t(BlockSize)));
  for (std::size_t first = 0; first < frees.size();) {
    const std::int32_t start = frees[first].Block.Block;
    std::size_t end = first + 1;
    while (end < frees.size() && frees[end].Block.Block - frees[end - 1].Block.Block <= gapBlocks &&
           frees[end].Block.Block - start < spanBlocks)
      ++end;
    const std::int32_t last = frees[end - 1].Block.Block;
    std::size_t alone = end - first;  // blocks the cache does not hold
    if (Cache.Count() != 0) {
      for (std::size_t k = first; k < end; ++k) {
        frees[k].Cached = Cache.Find(frees[k].Block.Block) != nullptr;
        alone -= frees[k].Cached ? 1 : 0;
      }
    }
    if (std::int64_t(last) > onDisk || alone < 3 || !ListPendingSpan(cursor, frees.data() + first, end - first, alone)) {
      for (std::size_t k = first; k < end; ++k) {
        const std::int32_t n = frees[k].Block.Block;
        ListPendingBlock(cursor, frees[k].Block, frees[k].Next, std::int64_t(n) > onDisk, last - n + 1);
      }
    }
    first = end;
  }
  SetFreeListHead(link);
  // The room stays for the next change as large, unless this one used
  // little of it.
  if (frees.capacity() > 4096 && frees.size() * 4 < frees.capacity()) std::vector<TFree>().swap(frees);
  return true;
}

void TBlobFile::ListPendingBlock(TFileCursor* cursor, const TFreedBlock& freed, std::int32_t next, bool readRun,
                                 std::int32_t countHint) {
  const std::int32_t n = freed.Block;
  if (readRun || Cache.Find(n) != nullptr || KeptImage(n) != nullptr) {
    TBlock* block = nullptr;
    if (!GetBlock(cursor, n, countHint, countHint > 1, block) || !block) RaiseError(LDB_KEYORRECDELETED);
    block->SetStamp(0);  // the free mark; a stale field value no longer matches it
    block->SetNext(next);
    ReleaseBlock(block);
    return;
  }
  // The header as the block would be written: the fields a freed block
  // keeps, the free mark and the link; the data area stays as it is.
  std::array<std::uint8_t, kBlockHeaderSize> image{};
  PendingHeaderImage(freed, next, image.data());
  WriteUnitPart(n, 0, image.data(), kBlockHeaderSize);
}

namespace {

// Little-endian stores that a span's many headers take as single moves.
template <class T>
inline void PutLE(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else if constexpr (sizeof v == 2) {
    StoreLE16(p, v);
  } else {
    StoreLE32(p, v);
  }
}

// The header a listed pending block gets, plain: the fields a freed block
// keeps, the free mark (stamp 0) and the link.
inline void StoreHeaderImage(const TFreedBlock& freed, std::int32_t next, std::uint8_t* image) {
  PutLE(image + blkhdr::kPrevious, std::uint32_t(freed.Previous));
  PutLE(image + blkhdr::kNext, std::uint32_t(next));
  PutLE(image + blkhdr::kUsed, std::uint16_t(freed.Used));
  PutLE(image + blkhdr::kStamp, std::uint32_t(0));
  PutLE(image + blkhdr::kTotalLength, std::uint32_t(freed.TotalLength));
}

// A span of pending blocks alone as it is written: blank data areas, which
// stay blank, and headers that every such span writes anew, laid out for
// one block size. The BLOB files of a thread share it, so that it is
// cleared once, not for every file opened.
std::uint8_t* BlankSpanBytes(std::uint32_t blockSize, std::size_t bytes) {
  struct TBlankSpan {
    std::vector<std::uint8_t> Bytes;
    std::uint32_t BlockSize = 0;
  };
  thread_local TBlankSpan blank;
  if (blank.BlockSize != blockSize) {
    blank.Bytes.clear();
    blank.BlockSize = blockSize;
  }
  if (blank.Bytes.size() < bytes) blank.Bytes.resize(bytes, 0);
  return blank.Bytes.data();
}

}  // namespace

void TBlobFile::PendingHeaderImage(const TFreedBlock& freed, std::int32_t next, std::uint8_t* image) const {
  StoreHeaderImage(freed, next, image);
  if (IsEncrypted()) ScrambleBuffer(image, kBlockHeaderSize, kDataScrambleSeed);
}

bool TBlobFile::ListPendingSpan(TFileCursor* cursor, const TFree* frees, std::size_t count, std::size_t alone) {
  const std::int32_t first = frees[0].Block.Block;
  const std::int32_t units = frees[count - 1].Block.Block - first + 1;
  // A span of pending blocks alone, none of them cached (a deleted key
  // range's values), holds nothing worth keeping: a free block's data area
  // is never read again, and its header is known. It is written without
  // being read, its data areas blank.
  const bool allPending = std::int64_t(count) == std::int64_t(units) && alone == count;
  std::uint8_t* image = nullptr;
  if (allPending) {
    image = BlankSpanBytes(BlockSize, std::size_t(units) * BlockSize);
  } else {
    if (ReadUnitsApart(first, units, SpanImage) != units) return false;
    image = SpanImage.data();
  }
  const bool scrambled = IsEncrypted();
  // A block the cache holds is listed through it and written with the
  // cache's blocks after the span; the span writes back the file's own bytes
  // for it, as for the blocks between the pending ones.
  for (std::size_t k = 0; k < count; ++k) {
    const TFree& freed = frees[k];
    if (freed.Cached) {
      ListPendingBlock(cursor, freed.Block, freed.Next, false, 1);
      continue;
    }
    std::uint8_t* const header = image + (std::int64_t(freed.Block.Block) - first) * std::int64_t(BlockSize);
    StoreHeaderImage(freed.Block, freed.Next, header);
    if (scrambled) ScrambleBuffer(header, kBlockHeaderSize, kDataScrambleSeed);
  }
  // Kept runs over the span would show the headers as they were.
  ForgetRuns();
  WriteUnitPart(first, 0, image, std::int64_t(units) * std::int64_t(BlockSize));
  return true;
}

// ---- a stopped writer's listing ----------------------------------------------------------------

void TBlobFile::SetListingUnderWay(bool on) {
  if (ListingUnderWay() == on) return;
  Header[blbhdr::kListingUnderWay] = on ? 1 : 0;
  SetHeaderModified();
}

bool TBlobFile::MarkLiveChain(std::int32_t first, std::int32_t stamp, std::vector<std::uint8_t>& live) {
  std::int64_t left = -1;  // blocks the value still needs, once its length is read
  for (std::int32_t n = first; n != 0;) {
    if (!ValidLink(n) || std::size_t(n) >= live.size() || live[std::size_t(n)] || left == 0) return false;
    TBlock* block = nullptr;
    if (!GetBlock(nullptr, n, 1, false, block) || !block) return false;
    const bool sound = block->GetStamp() == stamp && (n == first) == (block->GetPrevious() == 0);
    if (left < 0) left = BlobBlocksNeeded(block->GetTotalLength(), GetDataSize());
    const std::int32_t next = block->GetNext();
    ReleaseBlock(block);
    if (!sound) return false;
    live[std::size_t(n)] = 1;
    --left;
    n = left > 0 ? next : 0;
  }
  return true;
}

void TBlobFile::RelistStoppedListing(const std::vector<std::uint8_t>& live) {
  const std::int64_t onDisk = BlocksOnDisk();
  std::int32_t head = 0;
  for (std::int32_t n = GetBlockCount(); n >= 1; --n) {
    if ((std::size_t(n) < live.size() && live[std::size_t(n)]) || Pending.Contains(n) || FreshBlocks.Contains(n))
      continue;
    TBlock* block = nullptr;
    if (n > onDisk && Cache.Find(n) == nullptr) {
      // Counted by a header written before the block, which never came:
      // nothing names it, and it is written now as a free block.
      block = static_cast<TBlock*>(AppendedUnit(n));
      block->Clear();
      block->AddUse();
    } else if (!GetBlock(nullptr, n, 1, false, block) || !block) {
      RaiseError(LDB_MEMOCORRUPT);
    }
    block->Dirty = 1;
    block->SetStamp(0);
    block->SetNext(head);
    ReleaseBlock(block);
    head = n;
  }
  SetI32(blbhdr::kFreeListHead, head);
  SetHeaderModified();
}

// ---- locks ------------------------------------------------------------------------------------

bool TBlobFile::WriteLock(bool once) {
  return plat::RetryWithPause([&] { return LockRange(true, kBlobWriteLockOffset, kBlobWriteLockLength); },
                              once ? plat::RetryPolicy{1, {}} : plat::LockRetryPolicy());
}

bool TBlobFile::WriteUnlock() { return LockRange(false, kBlobWriteLockOffset, kBlobWriteLockLength); }

bool TBlobFile::ReadLock(std::int32_t& slot, bool once) {
  return plat::RetryWithPause(
      [&] {
        const std::int32_t r = std::max<std::int32_t>(DrawReadSlot(), 1);
        if (!LockRange(true, kBlobReadLockBase - r, 1)) return false;
        slot = r;
        return true;
      },
      once ? plat::RetryPolicy{1, {}} : plat::LockRetryPolicy());
}

bool TBlobFile::ReadUnlock(std::int32_t slot) {
  if (slot < 1 || slot > 65535) return false;
  return LockRange(false, kBlobReadLockBase - slot, 1);
}

}  // namespace ldb
