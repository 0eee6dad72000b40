#include "engine/files/cached_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "engine/services/compression.h"
#include "engine/services/os_layer.h"
#include "engine/services/text_routines.h"
#include "platform/os/system.h"

namespace ldb {

namespace {

// Kept runs at most: few enough that looking through them costs less than
// a cache look-up.
constexpr std::size_t kMaxKeptRuns = 8;
// Units read alone that are kept.
constexpr std::size_t kKeptSingles = 8;

// Single units asked for before any file is mapped, however small.
constexpr std::int64_t kAsksBeforeMapping = 256;
constexpr std::int64_t kMappedPageBytes = 4096;
// A file of up to this many pages is copied whole rather than mapped.
constexpr std::int64_t kCopiedPages = 4096;
// Bytes between two dirty units that are written with them rather than
// cost a call of their own.
constexpr std::int64_t kJoinedGapBytes = 16384;

}  // namespace

TCachedTableFile::TCachedTableFile(TDataFileHost& host, std::size_t headerSize, int modifiedFlagAt,
                                   bool scrambledHeader, std::size_t growStep, std::size_t poolCapacity)
    : Host(host),
      Header(headerSize, 0),
      Cache(*this, growStep, poolCapacity),
      ModifiedFlagAt(std::int16_t(modifiedFlagAt)),
      ScrambledHeader(scrambledHeader) {}

void TCachedTableFile::RaiseError(TErrorCode code) const {
  RaiseEngineError(code, {}, {}, Host.DatabaseLocation(), Host.TableName());
}

void TCachedTableFile::SetI32(int at, std::int32_t v) { StoreLE32(Header.data() + at, v); }
void TCachedTableFile::SetU16(int at, std::uint16_t v) { StoreLE16(Header.data() + at, v); }

// ---- header ---------------------------------------------------------------------------

void TCachedTableFile::ReadHeaderImage(std::vector<std::uint8_t>& image) {
  const std::int64_t size = std::int64_t(Header.size());
  image.resize(Header.size());
  std::int64_t got = 0;
  {
    TFileAccess access(*this);
    Seek(0, 0);
    got = Read(image.data(), size, true);
  }
  if (got != size) RaiseError(LDB_READERR);
  if (ScrambledHeader && Host.IsEncrypted()) UnscrambleBuffer(image.data(), std::uint32_t(size), kDataScrambleSeed);
}

void TCachedTableFile::ReadHeader() {
  TOverwriteBuffer image;
  ReadHeader(0, image);
}

std::int64_t TCachedTableFile::ReadHeader(std::int64_t followBytes, TOverwriteBuffer& image) {
  const std::int64_t size = std::int64_t(Header.size());
  const std::int64_t got = FillBuffer(size + followBytes, 4096, image, [&](std::uint8_t* data, std::int64_t room) {
    TFileAccess access(*this);
    return ReadAt(data, room, 0, true);
  });
  if (got < size) RaiseError(LDB_READERR);
  ForgetRuns();
  std::copy(image.data(), image.data() + size, Header.data());
  if (ScrambledHeader && Host.IsEncrypted()) UnscrambleBuffer(Header.data(), std::uint32_t(size), kDataScrambleSeed);
  Header[ModifiedFlagAt] = 0;
  TookHeader();
  return got - size;
}

bool TCachedTableFile::WriteHeader(bool force) {
  if (!force && !HeaderModified()) return false;
  SetI32(kChangeCounterAt, NextChangeCounter(GetChangeCount()));
  StampHeader();
  const std::int64_t size = std::int64_t(Header.size());
  std::vector<std::uint8_t> scrambled;
  const std::uint8_t* image = Header.data();
  if (ScrambledHeader && Host.IsEncrypted()) {
    scrambled = Header;
    ScrambleBuffer(scrambled.data(), std::uint32_t(size), kDataScrambleSeed);
    image = scrambled.data();
  }
  {
    TFileAccess access(*this);
    Seek(0, 0);
    Write(image, size);
  }
  Host.SetWrittenFlag();
  Header[ModifiedFlagAt] = 0;
  return true;
}

void TCachedTableFile::SetHeaderModified() {
  Header[ModifiedFlagAt] = 1;
  Host.SetWrittenFlag();
}

void TCachedTableFile::MarkHeaderModified() {
  SetI32(kChangeCounterAt, NextChangeCounter(GetChangeCount()));
  SetHeaderModified();
}

bool TCachedTableFile::HeaderChanged() {
  std::vector<std::uint8_t> image;
  ReadHeaderImage(image);
  if (LoadLE32(image.data() + kChangeCounterAt) == GetChangeCount()) return false;
  CheckChangedHeader(image);
  ForgetRuns();
  Header = std::move(image);
  Header[ModifiedFlagAt] = 0;
  TookHeader();
  return true;
}

// ---- units ----------------------------------------------------------------------------

bool TCachedTableFile::MayWriteEarly() {
  if (Host.InTransaction()) return false;
  Host.BeforeEarlyWrite(this);
  return true;
}

std::size_t TCachedTableFile::CacheTarget(std::int32_t bufferCount, std::int32_t bufferBytes) const {
  const std::int64_t count = std::max<std::int64_t>(bufferCount, 0);
  const std::int64_t size = UnitSize();
  if (size <= 0) return std::size_t(count);
  const std::int64_t bytes = std::max<std::int64_t>(bufferBytes, 0);
  return std::size_t(std::min(bytes / size, count));
}

std::int32_t TCachedTableFile::UnitsPerRead(std::int64_t readAheadBytes) const {
  const std::int64_t size = UnitSize();
  return size > 0 ? std::int32_t(std::max<std::int64_t>(readAheadBytes / size, 1)) : 1;
}

TCacheEntry* TCachedTableFile::AppendedUnit(std::int32_t n) {
  TCacheEntry* entry = Cache.Find(n);
  if (entry && entry->InUse()) RaiseCacheCorrupt();
  if (!entry) return Cache.Insert(n);
  Cache.Touch(entry);
  return entry;
}

TCachedTableFile::TKeptRun& TCachedTableFile::ReadRunImages(std::int32_t first, std::int32_t count,
                                                            std::int32_t required) {
  DropWindow();
  // Room for the run: the least recently used runs go until the kept units
  // and this run fit the cache's capacity, or none is left but a free one.
  const std::int64_t capacity = std::int64_t(Cache.Capacity());
  std::int64_t kept = 0;
  std::size_t live = 0;
  for (const TKeptRun& run : Runs) {
    kept += run.Count;
    live += run.Count > 0 ? 1 : 0;
  }
  Runs.reserve(kMaxKeptRuns);  // a run stays where it is while it is installed
  TKeptRun* target = nullptr;
  for (;;) {
    TKeptRun* oldest = nullptr;
    for (TKeptRun& run : Runs) {
      if (run.Count == 0) target = &run;
      else if (!oldest || run.Used < oldest->Used) oldest = &run;
    }
    if (!oldest || (kept + count <= capacity && live < kMaxKeptRuns)) break;
    kept -= oldest->Count;
    --live;
    oldest->Count = 0;
  }
  if (!target) target = &Runs.emplace_back();
  target->First = first;
  target->Count = ReadUnits(first, count, required, target->Bytes);
  target->Used = ++RunClock;
  RunUnitsRead += target->Count;
  return *target;
}

std::int32_t TCachedTableFile::ReadUnits(std::int32_t first, std::int32_t count, std::int32_t required,
                                         TOverwriteBuffer& into) {
  DropWindow();
  const std::int64_t size = UnitSize();
  const std::int64_t bytes = std::int64_t(count) * size;
  const std::int64_t got = FillBuffer(bytes, 4096, into, [&](std::uint8_t* data, std::int64_t room) {
    TFileAccess access(*this);
    return ReadAt(data, room, UnitOffset(first), true);
  });
  if (got < std::int64_t(required) * size) {
    const bool writesLate = Exclusive || Host.InTransaction();
    if (!(Host.WrittenFlag() && writesLate)) RaiseError(LDB_READERR);
  }
  return std::int32_t(std::max<std::int64_t>(got, 0) / size);
}

std::uint8_t* TCachedTableFile::WholeImage(std::int32_t n, std::int32_t blockUnits) {
  if (blockUnits != WholeBlockUnits || n < 1) return nullptr;
  const std::size_t block = std::size_t((n - 1) / blockUnits);
  const std::int32_t at = (n - 1) % blockUnits;
  if (block >= WholeCounts.size() || at >= WholeCounts[block]) return nullptr;
  return WholeBlocks[block].data() + std::int64_t(at) * UnitSize();
}

std::uint8_t* TCachedTableFile::ReadWholeBlock(std::int32_t n, std::int32_t blockUnits, std::int32_t last) {
  if (blockUnits != WholeBlockUnits) {
    ForgetRuns();
    WholeBlockUnits = blockUnits;
  }
  const std::size_t block = std::size_t((n - 1) / blockUnits);
  const std::int32_t first = std::int32_t(block) * blockUnits + 1;
  const std::int32_t count = std::min(blockUnits, last - first + 1);
  if (block >= WholeCounts.size()) {
    WholeCounts.resize(block + 1, 0);
    WholeBlocks.resize(block + 1);
  }
  WholeCounts[block] = 0;
  WholeCounts[block] = ReadUnits(first, count, count, WholeBlocks[block]);
  return WholeImage(n, blockUnits);
}

std::uint8_t* TCachedTableFile::FindKeptImage(std::int32_t n) {
  LastRun = 0;
  while (LastRun < Runs.size() && !Holds(Runs[LastRun], n)) ++LastRun;
  if (LastRun == Runs.size()) {
    for (TKeptRun& single : Singles) {
      if (!Holds(single, n)) continue;
      single.Used = ++RunClock;
      return single.Bytes.data();
    }
    return nullptr;
  }
  TKeptRun& run = Runs[LastRun];
  run.Used = ++RunClock;
  return run.Bytes.data() + (std::int64_t(n) - run.First) * UnitSize();
}

std::uint8_t* TCachedTableFile::ReadSingleUnit(std::int32_t n) {
  if (Singles.empty()) Singles.resize(kKeptSingles);
  // An empty slot first, else the least recently used.
  const auto age = [](const TKeptRun& single) { return single.Count > 0 ? single.Used : 0; };
  TKeptRun* target = &Singles.front();
  for (TKeptRun& single : Singles)
    if (age(single) < age(*target)) target = &single;
  target->Count = 0;
  target->First = n;
  target->Count = ReadUnits(n, 1, 1, target->Bytes);
  target->Used = ++RunClock;
  return target->Count > 0 ? target->Bytes.data() : nullptr;
}

void TCachedTableFile::ForgetRuns() {
  DropWindow();
  for (TKeptRun& run : Runs) run.Count = 0;
  for (TKeptRun& single : Singles) single.Count = 0;
  std::fill(WholeCounts.begin(), WholeCounts.end(), 0);
  Mapped.reset();
  RunUnitsRead = 0;
}

void TCachedTableFile::TMapped::TFree::operator()(std::uint8_t* bytes) const { std::free(bytes); }

bool TCachedTableFile::CopyWholeFile(std::int64_t bytes) {
  DropWindow();
  // Huge pages where the system gives them on request: a few faults and
  // few TLB entries for the whole copy.
  constexpr std::int64_t kHuge = 2 << 20;
  const std::int64_t room = (bytes + kHuge - 1) / kHuge * kHuge;
  auto* block = static_cast<std::uint8_t*>(std::aligned_alloc(std::size_t(kHuge), std::size_t(room)));
  if (!block) return false;
  Mapped->Copy.reset(block);
  plat::AdviseHugePages(block, std::size_t(room));
  std::int64_t got = 0;
  {
    TFileAccess access(*this);
    got = ReadAt(block, bytes, 0, true);
  }
  if (got <= 0) {
    Mapped->Copy.reset();
    return false;
  }
  Mapped->CopyBytes = got;
  Mapped->CopyRoom = room;
  return true;
}

const std::uint8_t* TCachedTableFile::MappedImage(std::int32_t n, std::int32_t units) {
  if (!Mapped) Mapped = std::make_unique<TMapped>();
  if (!Mapped->Data()) {
    if (Mapped->Failed) return nullptr;
    const std::int64_t bytes = UnitOffset(units) + UnitSize();
    const std::int64_t pages = bytes / kMappedPageBytes;
    // As many asks as the file has pages, copied or mapped: a search asks a
    // catalogue file a few hundred times and must not pay for the whole file.
    if (++Mapped->Asks < std::max(kAsksBeforeMapping, pages)) return nullptr;
    if (!HoldWholeFile(bytes, false)) return nullptr;
  }
  return HeldImage(n);
}

const std::uint8_t* TCachedTableFile::WalkedImage(std::int32_t n, std::int32_t units, bool make) {
  if (!Mapped || !Mapped->Data()) {
    if (!make || RunUnitsRead < units || (Mapped && Mapped->Failed)) return nullptr;
    if (!Mapped) Mapped = std::make_unique<TMapped>();
    // A larger file's pages are mapped all at once: the next walks read it
    // with no call, and its pages stay the kernel's.
    if (!HoldWholeFile(UnitOffset(units) + UnitSize(), true)) return nullptr;
  }
  return HeldImage(n);
}

bool TCachedTableFile::HoldWholeFile(std::int64_t bytes, bool populate) {
  // A file held in memory has no descriptor to map.
  const auto* file = Opened && FileObject && !FileObject->IsInMemory() ? static_cast<TPhysicalFile*>(FileObject)
                                                                        : nullptr;
  const bool made = bytes / kMappedPageBytes <= kCopiedPages
                        ? file && CopyWholeFile(bytes)
                        : file && file->OSHandle() != kInvalidOSHandle && Mapped->View.Map(file->OSHandle(), populate);
  if (!made) Mapped->Failed = true;
  return made;
}

const std::uint8_t* TCachedTableFile::HeldImage(std::int32_t n) const {
  const std::int64_t offset = UnitOffset(n);
  if (n < 1 || offset + UnitSize() > Mapped->Size()) return nullptr;
  return Mapped->Data() + offset;
}

void TCachedTableFile::SetCopyWindow(std::int32_t first, std::int32_t last) {
  DropWindow();
  if (!Mapped || !Mapped->Data() || first < 1 || last < first) return;
  const std::int64_t size = UnitSize();
  if (UnitOffset(last) + size > Mapped->Size()) return;
  Window = TWindow{Mapped->Data() + UnitOffset(first), size, first, last, SIZE_MAX};
}

void TCachedTableFile::SetRunWindow(std::int32_t n) {
  DropWindow();
  if (LastRun >= Runs.size() || !Holds(Runs[LastRun], n)) {
    LastRun = 0;
    while (LastRun < Runs.size() && !Holds(Runs[LastRun], n)) ++LastRun;
    if (LastRun == Runs.size()) return;
  }
  const TKeptRun& run = Runs[LastRun];
  Window = TWindow{run.Bytes.data(), UnitSize(), run.First, run.First + run.Count - 1, LastRun};
}

std::int64_t TCachedTableFile::Write(const void* buffer, std::int64_t count) {
  if (count == 0) {
    DropWindow();
    Mapped.reset();
  }
  return TFileHandler::Write(buffer, count);
}

void TCachedTableFile::ForgetRunsOver(std::int64_t first, std::int64_t last) {
  // A copy of the file is older than what is written over it.
  DropWindow();
  if (Mapped && Mapped->Copy) Mapped.reset();
  RunUnitsRead = 0;
  for (std::vector<TKeptRun>* runs : {&Runs, &Singles})
    for (TKeptRun& run : *runs)
      if (run.Count > 0 && first < std::int64_t(run.First) + run.Count && last >= run.First) run.Count = 0;
  if (WholeBlockUnits <= 0 || first < 1) return;
  for (std::int64_t block = (first - 1) / WholeBlockUnits;
       block <= (last - 1) / WholeBlockUnits && block < std::int64_t(WholeCounts.size()); ++block)
    WholeCounts[std::size_t(block)] = 0;
}

TCacheEntry* TCachedTableFile::InstallUnit(std::int32_t n, std::uint8_t* image) {
  if (TCacheEntry* cached = Cache.Find(n)) {
    if (!cached->Dirty && !cached->InUse()) cached->LoadFromBuffer(image);
    Cache.Touch(cached);
    return cached;
  }
  TCacheEntry* entry = Cache.Insert(n);
  entry->LoadFromBuffer(image);
  return entry;
}

bool TCachedTableFile::WriteDirtyEntries() {
  const std::vector<TCacheEntry*> dirty = Cache.CollectDirty(ReadingFirst, ReadingLast);
  if (dirty.empty()) return false;
  const std::int64_t size = UnitSize();
  // The copy of a small file holds the file's bytes between dirty units
  // (this process's writes drop it, another's changes too): dirty units a
  // few apart go out as one run with those bytes between them, one call
  // for what would be one a unit. Written over, the copy goes after.
  const std::unique_ptr<TMapped> copy = Mapped && Mapped->Copy ? std::move(Mapped) : nullptr;
  const auto inCopy = [&](std::int64_t n) { return copy && n >= 1 && UnitOffset(std::int32_t(n)) + size <= copy->Size(); };
  const std::int64_t joinedGap = std::max<std::int64_t>(1, kJoinedGapBytes / size);
  std::size_t start = 0;
  // A commit of many rows makes one long run: it goes in pieces of about
  // 256 KB, so the buffer stays small and is not cleared anew for each.
  const std::size_t perWrite = std::size_t(std::max<std::int64_t>(1, (std::int64_t(256) << 10) / size));
  while (start < dirty.size()) {
    std::size_t end = start + 1;
    bool gaps = false;
    for (; end < dirty.size(); ++end) {
      if (std::int64_t(dirty[end]->Number) - dirty[start]->Number >= std::int64_t(perWrite)) break;
      const std::int64_t gap = std::int64_t(dirty[end]->Number) - dirty[end - 1]->Number - 1;
      if (gap == 0) continue;
      if (gap > joinedGap || !inCopy(dirty[end]->Number - 1)) break;
      gaps = true;
    }
    const std::int32_t first = dirty[start]->Number;
    const std::int64_t bytes = (std::int64_t(dirty[end - 1]->Number) - first + 1) * size;
    // A kept run must not show older bytes than the file holds.
    ForgetRunsOver(first, dirty[end - 1]->Number);
    GrowBuffer(bytes, 4096, WriteBuffer);
    if (gaps) std::memcpy(WriteBuffer.data(), copy->Data() + UnitOffset(first), std::size_t(bytes));
    for (std::size_t i = start; i < end; ++i)
      dirty[i]->SaveToBuffer(WriteBuffer.data() + (std::int64_t(dirty[i]->Number) - first) * size);
    WriteAt(WriteBuffer.data(), bytes, UnitOffset(first));
    ++WriteCount;
    Host.SetWrittenFlag();
    start = end;
  }
  return true;
}

void TCachedTableFile::WriteUnitPart(std::int32_t n, std::int64_t offset, const std::uint8_t* bytes,
                                     std::int64_t count) {
  ForgetRunsOver(n, n);
  WriteAt(bytes, count, UnitOffset(n) + offset);
  ++WriteCount;
  Host.SetWrittenFlag();
}

void TCachedTableFile::TruncateUnits() {
  {
    TFileAccess access(*this);
    Seek(0, UnitOffset(1));
    Write(nullptr, 0);
  }
  if (Host.ForceBufferFlush()) Flush();
  Cache.DiscardAll();
  ForgetRuns();
}

}  // namespace ldb
