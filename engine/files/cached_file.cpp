#include "engine/files/cached_file.h"

#include <algorithm>

#include "base/byte_order.h"
#include "engine/services/compression.h"
#include "engine/services/os_layer.h"
#include "engine/services/text_routines.h"

namespace ldb {

TCachedTableFile::TCachedTableFile(TDataFileHost& host, std::size_t headerSize, int modifiedFlagAt,
                                   bool scrambledHeader, std::size_t growStep, std::size_t poolCapacity)
    : Host(host),
      Header(headerSize, 0),
      Cache(*this, growStep, poolCapacity),
      ModifiedFlagAt(modifiedFlagAt),
      ScrambledHeader(scrambledHeader) {}

void TCachedTableFile::RaiseError(TErrorCode code) const {
  RaiseEngineError(code, {}, {}, Host.DatabaseLocation(), Host.TableName());
}

std::int32_t TCachedTableFile::I32(int at) const { return LoadLE32(Header.data() + at); }
void TCachedTableFile::SetI32(int at, std::int32_t v) { StoreLE32(Header.data() + at, v); }
std::uint16_t TCachedTableFile::U16(int at) const { return LoadLE16(Header.data() + at); }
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
  ReadHeaderImage(Header);
  Header[ModifiedFlagAt] = 0;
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
  Header = std::move(image);
  Header[ModifiedFlagAt] = 0;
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

std::int32_t TCachedTableFile::ReadRunImages(std::int32_t first, std::int32_t count, std::int32_t required) {
  const std::int64_t size = UnitSize();
  const std::int64_t bytes = std::int64_t(count) * size;
  GrowBuffer(bytes, 4096, ReadBuffer);
  std::int64_t got = 0;
  {
    TFileAccess access(*this);
    got = ReadAt(ReadBuffer.data(), bytes, UnitOffset(first), true);
  }
  if (got < std::int64_t(required) * size) {
    const bool writesLate = Exclusive || Host.InTransaction();
    if (!(Host.WrittenFlag() && writesLate)) RaiseError(LDB_READERR);
  }
  return std::int32_t(std::max<std::int64_t>(got, 0) / size);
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
  std::size_t start = 0;
  while (start < dirty.size()) {
    std::size_t end = start + 1;
    while (end < dirty.size() && dirty[end]->Number == dirty[end - 1]->Number + 1) ++end;
    const std::int64_t bytes = std::int64_t(end - start) * size;
    GrowBuffer(bytes, 4096, WriteBuffer);
    for (std::size_t i = start; i < end; ++i) dirty[i]->SaveToBuffer(WriteBuffer.data() + std::int64_t(i - start) * size);
    {
      TFileAccess access(*this);
      Seek(0, UnitOffset(dirty[start]->Number));
      Write(WriteBuffer.data(), bytes);
    }
    ++WriteCount;
    Host.SetWrittenFlag();
    start = end;
  }
  return true;
}

void TCachedTableFile::TruncateUnits() {
  {
    TFileAccess access(*this);
    Seek(0, UnitOffset(1));
    Write(nullptr, 0);
  }
  if (Host.ForceBufferFlush()) Flush();
  Cache.DiscardAll();
}

}  // namespace ldb
