#include "engine/files/blob_chains.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "base/byte_order.h"
#include "engine/services/compression.h"

namespace ldb {

namespace {

// How often a load starts again after the cursor resynchronised.
constexpr int kMaxLoadRestarts = 16;

// One block held through what gave it (a cursor, or the BLOB file for its
// own walks), released on every way out.
template <class TSource, void (TSource::*ReleaseFrom)(TBlock*&)>
class THeldBlockOf {
 public:
  explicit THeldBlockOf(TSource& source) : Source(source) {}
  ~THeldBlockOf() { Release(); }
  THeldBlockOf(const THeldBlockOf&) = delete;
  THeldBlockOf& operator=(const THeldBlockOf&) = delete;
  TBlock* operator->() const { return Block; }
  TBlock*& Out() { return Block; }
  TBlock* Get() const { return Block; }
  void Release() {
    if (Block) (Source.*ReleaseFrom)(Block);
    Block = nullptr;
  }
  // Takes over other's block, releasing the one held.
  void Take(THeldBlockOf& other) {
    Release();
    Block = other.Block;
    other.Block = nullptr;
  }

 private:
  TSource& Source;
  TBlock* Block = nullptr;
};

using THeldBlock = THeldBlockOf<TBlobCursor, &TBlobCursor::ReleaseBlobBlock>;
using TFileHeldBlock = THeldBlockOf<TBlobFile, &TBlobFile::ReleaseBlock>;

// The blocks a walk has met, in order; most values take a block or two, so
// a short walk keeps them in place and searches them, and only a long one
// takes heap memory and a hash.
class TWalkedBlocks {
 public:
  bool Holds(std::int32_t n) const {
    if (!Hashed.empty()) return Hashed.count(n) != 0;
    const std::span<const std::int32_t> met = Blocks();
    return std::find(met.begin(), met.end(), n) != met.end();
  }
  // False when n was met already.
  bool Add(std::int32_t n) {
    if (Holds(n)) return false;
    if (Count < kInPlace) {
      InPlace[Count] = n;
    } else {
      if (Count == kInPlace) Order.assign(InPlace.begin(), InPlace.end());
      Order.push_back(n);
    }
    ++Count;
    if (!Hashed.empty()) {
      Hashed.insert(n);
    } else if (Count > kSearched) {
      Hashed.insert(Order.begin(), Order.end());
    }
    return true;
  }
  std::span<const std::int32_t> Blocks() const {
    return Count <= kInPlace ? std::span<const std::int32_t>(InPlace.data(), Count)
                             : std::span<const std::int32_t>(Order);
  }
  std::size_t Size() const { return Count; }
  bool Empty() const { return Count == 0; }

 private:
  static constexpr std::size_t kInPlace = 8;
  static constexpr std::size_t kSearched = 16;
  std::array<std::int32_t, kInPlace> InPlace{};
  std::size_t Count = 0;
  std::vector<std::int32_t> Order;
  std::unordered_set<std::int32_t> Hashed;
};

std::int32_t HintFor(std::int64_t length, std::int64_t dataSize) {
  return std::int32_t(std::clamp<std::int64_t>(BlobBlocksNeeded(length, dataSize), 1, 0x7FFFFFFF));
}

}  // namespace

// ---- buffer -------------------------------------------------------------------------------

void TBlobBuffer::SetSize(std::int32_t n) {
  if (n < 0) Raise(LDB_INVALIDBLOBLEN);
  if (std::size_t(n) == Data.size()) return;
  Data.resize(std::size_t(n), 0);
  Modified = true;
}

void TBlobBuffer::Load() {
  for (int attempt = 0; attempt < kMaxLoadRestarts; ++attempt)
    if (TryLoad()) return;
  Raise(LDB_KEYORRECDELETED);
}

bool TBlobBuffer::TryLoad() {
  const std::int64_t dataSize = Cursor.GetBlobBlockDataSize();
  const std::int64_t blockCount = Cursor.GetBlobBlockCount();
  if (dataSize <= 0) Raise(LDB_MEMOCORRUPT);
  if (FirstBlock < 1 || FirstBlock > blockCount) Raise(LDB_MEMOCORRUPT);
  THeldBlock current(Cursor);
  if (!Cursor.GetBlobBlock(std::int32_t(FirstBlock), false, current.Out(), 1)) return false;
  if (current->GetStamp() != std::int32_t(Stamp)) Raise(LDB_KEYORRECDELETED);
  const std::int64_t total = current->GetTotalLength();
  // A length that more blocks than the file holds could not carry is damage,
  // not a reason to allocate it.
  if (total < 0 || BlobBlocksNeeded(total, dataSize) > blockCount) Raise(LDB_MEMOCORRUPT);
  // The buffer grows with the blocks actually read: the block count comes
  // from the header, which may promise far more blocks than the file holds.
  Data.clear();
  std::int64_t read = 0;
  for (;;) {
    if (current->GetStamp() != std::int32_t(Stamp)) Raise(LDB_KEYORRECDELETED);
    const std::int32_t want = std::int32_t(std::min<std::int64_t>(dataSize, total - read));
    Data.resize(std::size_t(read + want));
    const std::int32_t got = want > 0 ? current->ReadData(0, want, Data.data() + read) : 0;
    read += got;
    if (got < want || read >= total) break;
    const std::int32_t next = current->GetNext();
    if (next == 0) break;
    if (next < 1 || next > blockCount) Raise(LDB_MEMOCORRUPT);
    THeldBlock following(Cursor);
    if (!Cursor.GetBlobBlock(next, true, following.Out(), HintFor(total - read, dataSize))) return false;
    // Each block names the one before it; a link into the middle of this or
    // another chain shows up here even when the stamps agree.
    if (following->UseCount > 1 || following->GetPrevious() != current->Number) Raise(LDB_MEMOCORRUPT);
    current.Take(following);
  }
  Modified = false;
  if (read != total) Raise(LDB_ENDOFBLOB);
  return true;
}

// A new value always goes into new blocks, and the old chain is given back
// after them: until the record that names the new chain is written, the
// file still holds the old chain under the old record, so a stop at any
// point leaves the row old with its old value or new with its new one.
void TBlobBuffer::Save() {
  const std::int64_t size = GetSize();
  if (size <= 0) {
    SaveEmpty();
    return;
  }
  const std::int64_t dataSize = Cursor.GetBlobBlockDataSize();
  const std::int64_t blockCount = Cursor.GetBlobBlockCount();
  if (dataSize <= 0) Raise(LDB_MEMOCORRUPT);

  // The old chain is walked and checked completely before anything is
  // written: its blocks must carry the stored value's stamp, lie in the file,
  // appear once, and number exactly what its length needs.
  // When frees wait for the commit and no old block is cached, the headers
  // alone serve the walk: the old blocks then take no cache entries.
  TWalkedBlocks oldBlocks;
  TErrorCode walkError = 0;
  bool oldByHeaders = false;
  if (FirstBlock != 0) {
    if (FirstBlock > std::uint32_t(blockCount)) Raise(LDB_MEMOCORRUPT);
    oldByHeaders = Cursor.WalkBlobChain(std::int32_t(FirstBlock), std::int32_t(StoredStamp), OldChain, walkError);
    if (walkError != 0) Raise(walkError);
    if (oldByHeaders)
      for (const TFreedBlock& old : OldChain) oldBlocks.Add(old.Block);
  }
  if (FirstBlock != 0 && !oldByHeaders) {
    THeldBlock block(Cursor);
    if (!Cursor.GetBlobBlock(std::int32_t(FirstBlock), false, block.Out(), 1)) Raise(LDB_KEYORRECDELETED);
    if (block->GetStamp() != std::int32_t(StoredStamp)) Raise(LDB_KEYORRECDELETED);
    const std::int64_t oldLength = block->GetTotalLength();
    const std::int64_t oldCount = BlobBlocksNeeded(oldLength, dataSize);
    if (oldLength <= 0 || oldCount > blockCount) Raise(LDB_MEMOCORRUPT);
    for (;;) {
      oldBlocks.Add(block->Number);
      const std::int32_t next = block->GetNext();
      if (next == 0) break;
      if (std::int64_t(oldBlocks.Size()) >= oldCount || next < 1 || next > blockCount || oldBlocks.Holds(next))
        Raise(LDB_MEMOCORRUPT);
      THeldBlock following(Cursor);
      if (!Cursor.GetBlobBlock(next, true, following.Out(), HintFor(oldLength, dataSize)))
        Raise(LDB_KEYORRECDELETED);
      if (following->GetStamp() != std::int32_t(StoredStamp) || following->GetPrevious() != block->Number)
        Raise(LDB_MEMOCORRUPT);
      block.Take(following);
    }
  }

  const std::int64_t needed = BlobBlocksNeeded(size, dataSize);
  THeldBlock current(Cursor);
  TWalkedBlocks taken;
  std::int64_t written = 0;
  std::uint32_t first = 0;
  try {
    for (std::int64_t i = 0; i < needed; ++i) {
      THeldBlock block(Cursor);
      Cursor.NewBlobBlock(block.Out());
      // A free list that leads into the old chain or back into the new one is
      // damaged: nothing is stored through it.
      if (oldBlocks.Holds(block->Number) || !taken.Add(block->Number)) Raise(LDB_MEMOCORRUPT);
      if (i == 0) {
        first = std::uint32_t(block->Number);
        block->SetPrevious(0);
        block->SetTotalLength(std::int32_t(size));
      } else {
        current->SetNext(block->Number);
        block->SetPrevious(current->Number);
        block->SetTotalLength(0);
      }
      block->SetNext(0);
      block->SetStamp(std::int32_t(Stamp));
      const std::int32_t n = std::int32_t(std::min<std::int64_t>(dataSize, size - written));
      written += block->WriteData(0, n, Data.data() + written);
      current.Take(block);
    }
    if (written != size) Raise(LDB_ENDOFBLOB);
  } catch (...) {
    // The blocks taken so far go back: the file keeps no half value.
    current.Release();
    for (std::int32_t n : taken.Blocks()) {
      try {
        THeldBlock block(Cursor);
        if (!Cursor.GetBlobBlock(n, false, block.Out(), 1)) continue;
        block->SetNext(0);
        Cursor.FreeBlobChain(block.Out(), 1, true, std::int32_t(RecordNumber), std::int32_t(Stamp));
      } catch (...) {
        // Left unlisted: a repair takes it back.
      }
    }
    throw;
  }
  current.Release();

  // The old chain goes back; the BLOB file keeps its blocks out of the
  // free list until the record naming the new chain is written.
  if (oldByHeaders) {
    Cursor.FreeWalkedBlobChain(OldChain);
  } else if (!oldBlocks.Empty()) {
    THeldBlock old(Cursor);
    if (!Cursor.GetBlobBlock(oldBlocks.Blocks().front(), true, old.Out(), HintFor(std::int64_t(oldBlocks.Size()), 1)))
      Raise(LDB_KEYORRECDELETED);
    Cursor.FreeBlobChain(old.Out(), std::int32_t(oldBlocks.Size()), false, std::int32_t(RecordNumber),
                         std::int32_t(StoredStamp));
  }
  FirstBlock = first;
  StoredStamp = Stamp;
  Modified = false;
}

void TBlobBuffer::SaveEmpty() {
  if (FirstBlock != 0) {
    std::int32_t first = std::int32_t(FirstBlock);
    // The chain still carries the stamp it was stored with.
    Cursor.DeleteBlobData(first, std::int32_t(StoredStamp), false, std::int32_t(RecordNumber));
    FirstBlock = std::uint32_t(first);
  }
  Data.clear();
  StoredStamp = Stamp;
  Modified = false;
}

// ---- freeing chains ---------------------------------------------------------------------------

TBlock* TBlobFile::FetchForChain(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead) {
  if (!ValidLink(n)) RaiseError(LDB_MEMOCORRUPT);
  TBlock* block = nullptr;
  if (!GetBlock(cursor, n, countHint, readAhead, block)) RaiseError(LDB_KEYORRECDELETED);
  return block;
}

bool TBlobFile::FreeBlob(TFileCursor* cursor, std::int32_t& firstBlock, bool tolerant,
                         std::int32_t recordNumber, std::int32_t stamp) {
  if (firstBlock == 0) return true;
  // A chain that only goes to the pending list needs its headers alone;
  // giving each block a cache entry cost more than reading it.
  if (!tolerant && DeferFrees) {
    THeaderFields head;
    // Fetched as a scan would: values freed one after another (a deleted key
    // range) lie one after another, and the file reads them in runs.
    const TPeek peek = PeekRunHeader(firstBlock, head) ? TPeek::Read : PeekHeader(cursor, firstBlock, 1, false, head);
    if (peek == TPeek::Changed) RaiseError(LDB_KEYORRECDELETED);
    if (peek == TPeek::Read && head.Next == 0) {
      // A value of one block (most memos): the walk would meet this header
      // alone, and makes the same checks of it.
      if (head.Stamp != stamp) RaiseError(LDB_MEMOCORRUPT);
      RequireFreeListHead();
      Pending.Add({firstBlock, head.Previous, head.TotalLength, head.Used});
      firstBlock = 0;
      return true;
    }
    if (peek == TPeek::Read && FreeChainByHeaders(cursor, firstBlock, head, stamp)) {
      firstBlock = 0;
      return true;
    }
  }
  FreeBlobThroughCache(cursor, firstBlock, tolerant, recordNumber, stamp);
  firstBlock = 0;
  return true;
}

void TBlobFile::FreeBlobThroughCache(TFileCursor* cursor, std::int32_t firstBlock, bool tolerant,
                                     std::int32_t recordNumber, std::int32_t stamp) {
  TFileHeldBlock first(*this);
  // Fetched as a scan would, as above.
  first.Out() = FetchForChain(cursor, firstBlock, 1, false);
  if (first->GetStamp() != stamp) {
    if (!tolerant) RaiseError(LDB_MEMOCORRUPT);
    first->SetStamp(stamp);
  }
  const std::int64_t count = BlobBlocksNeeded(first->GetTotalLength(), GetDataSize());
  FreeChain(cursor, first.Out(), tolerant, recordNumber, stamp,
            std::int32_t(std::clamp<std::int64_t>(count, 0, 0x7FFFFFFF)));
}

// The same walk and checks as FreeBlob's through the cache: the first block
// carries the stamp, each link lies in the file, is met once and leads to a
// block with the stamp, and the chain takes no more blocks than the first
// block's length needs. Only then is anything freed.
bool TBlobFile::FreeChainByHeaders(TFileCursor* cursor, std::int32_t first, const THeaderFields& head,
                                   std::int32_t stamp) {
  TErrorCode error = 0;
  if (WalkHeaders(cursor, first, head, stamp, false, ChainScratch, error) == TPeek::Cached) return false;
  if (error != 0) RaiseError(error);
  FreeWalkedChain(ChainScratch);
  return true;
}

bool TBlobFile::WalkChainHeaders(TFileCursor* cursor, std::int32_t first, std::int32_t stamp,
                                 std::vector<TFreedBlock>& chain, TErrorCode& error) {
  chain.clear();
  error = 0;
  if (!DeferFrees) return false;
  if (!ValidLink(first)) {
    error = LDB_MEMOCORRUPT;
    return false;
  }
  THeaderFields head;
  // Fetched as a scan would: values rewritten one after another lie one
  // after another, and the file reads them in runs.
  const TPeek peek = PeekHeader(cursor, first, 1, false, head);
  if (peek == TPeek::Changed) error = LDB_KEYORRECDELETED;
  if (peek != TPeek::Read) return false;
  return WalkHeaders(cursor, first, head, stamp, true, chain, error) == TPeek::Read && error == 0;
}

void TBlobFile::FreeWalkedChain(const std::vector<TFreedBlock>& chain) {
  RequireFreeListHead();
  for (const TFreedBlock& freed : chain) Pending.Add(freed);
}

TBlobFile::TPeek TBlobFile::WalkHeaders(TFileCursor* cursor, std::int32_t first, const THeaderFields& head,
                                        std::int32_t stamp, bool linksBack, std::vector<TFreedBlock>& chain,
                                        TErrorCode& error) {
  chain.clear();
  error = 0;
  const auto fail = [&](TErrorCode code) {
    error = code;
    chain.clear();
    return TPeek::Read;
  };
  THeaderFields fields = head;
  // A store meets a first block of another stamp when the row was changed
  // meanwhile; a free, when the chain is damaged.
  if (fields.Stamp != stamp) return fail(linksBack ? LDB_KEYORRECDELETED : LDB_MEMOCORRUPT);
  const std::int64_t count = BlobBlocksNeeded(fields.TotalLength, GetDataSize());
  if (linksBack && (fields.TotalLength <= 0 || count > GetBlockCount())) return fail(LDB_MEMOCORRUPT);
  const std::int64_t limit = count > 0 ? std::min<std::int64_t>(count, 0x7FFFFFFF) : GetBlockCount();
  const std::int32_t hint = count > 1 ? std::int32_t(std::min<std::int64_t>(count - 1, 0x7FFFFFFF)) : 1;
  // Most chains are a few blocks long: the chain itself is searched for a
  // block met again, and only a long one builds the set of blocks walked.
  constexpr std::size_t kSearchedChain = 16;
  std::optional<TWalkedBlocks> walked;
  const auto met = [&](std::int32_t n) {
    if (!walked && chain.size() <= kSearchedChain)
      return std::any_of(chain.begin(), chain.end(), [n](const TFreedBlock& b) { return b.Block == n; });
    if (!walked) {
      walked.emplace();
      for (const TFreedBlock& b : chain) walked->Add(b.Block);
    }
    return walked->Holds(n);
  };
  chain.push_back({first, fields.Previous, fields.TotalLength, fields.Used});
  for (std::int32_t next = fields.Next; next != 0; next = fields.Next) {
    if (std::int64_t(chain.size()) >= limit || !ValidLink(next) || met(next)) return fail(LDB_MEMOCORRUPT);
    const std::int32_t before = chain.back().Block;
    const TPeek peek = PeekHeader(cursor, next, hint, true, fields);
    if (peek == TPeek::Changed) return fail(LDB_KEYORRECDELETED);
    if (peek == TPeek::Cached) {
      chain.clear();
      return TPeek::Cached;
    }
    if (fields.Stamp != stamp || (linksBack && fields.Previous != before)) return fail(LDB_MEMOCORRUPT);
    if (walked) walked->Add(next);
    chain.push_back({next, fields.Previous, fields.TotalLength, fields.Used});
  }
  return TPeek::Read;
}

bool TBlobFile::FreeChain(TFileCursor* cursor, TBlock*& block, bool tolerant, std::int32_t,
                          std::int32_t stamp, std::int32_t count) {
  TFileHeldBlock head(*this);
  head.Out() = block;
  block = nullptr;
  if (!head.Get()) return true;
  // Walk first, free after: a chain that loops, crosses another value or is
  // longer than expected is refused before a single block is freed, so no
  // block ever reaches the free list twice.
  const std::int64_t limit = count > 0 ? count : GetBlockCount();
  TWalkedBlocks chain;
  chain.Add(head->Number);
  if (head->GetStamp() != stamp) {
    if (!tolerant) RaiseError(LDB_MEMOCORRUPT);
    head->SetStamp(stamp);
  }
  const std::int32_t hint = count > 1 ? count - 1 : 1;
  {
    TFileHeldBlock current(*this);
    std::int32_t next = head->GetNext();
    while (next != 0) {
      if (std::int64_t(chain.Size()) >= limit || !ValidLink(next) || chain.Holds(next))
        RaiseError(LDB_MEMOCORRUPT);
      TFileHeldBlock following(*this);
      following.Out() = FetchForChain(cursor, next, hint);
      if (following->GetStamp() != stamp) {
        if (!tolerant) RaiseError(LDB_MEMOCORRUPT);
        following->SetStamp(stamp);
      }
      chain.Add(next);
      next = following->GetNext();
      current.Take(following);
    }
  }
  for (std::size_t i = 0; i < chain.Size(); ++i) {
    if (i == 0) {
      FreeBlock(*head.Get());
      head.Release();
      continue;
    }
    TFileHeldBlock freed(*this);
    freed.Out() = FetchForChain(cursor, chain.Blocks()[i], hint);
    FreeBlock(*freed.Get());
  }
  return true;
}

// ---- verification -----------------------------------------------------------------------------

std::int64_t TBlobFile::BlocksOnDisk() {
  const std::int64_t size = GetSize();
  return size > kBlobHeaderSize ? (size - kBlobHeaderSize) / std::int64_t(BlockSize) : 0;
}

bool TBlobFile::LayoutFits(std::uint32_t blockSize) {
  if (blockSize <= std::uint32_t(kBlockHeaderSize) || blockSize > kMaxBlobBlockSize) return false;
  const std::int64_t size = GetSize();
  const std::int64_t body = size > kBlobHeaderSize ? size - kBlobHeaderSize : 0;
  return body % blockSize == 0 && body / blockSize + 1 == std::int64_t(GetNextBlockNumber());
}

std::uint32_t TBlobFile::LayoutBlockSize() {
  const std::int64_t size = GetSize();
  const std::int64_t blocks = std::int64_t(GetNextBlockNumber()) - 1;
  if (size <= kBlobHeaderSize || blocks < 1) return 0;
  const std::int64_t body = size - kBlobHeaderSize;
  if (body % blocks != 0) return 0;
  const std::int64_t blockSize = body / blocks;
  if (blockSize <= kBlockHeaderSize || blockSize > kMaxBlobBlockSize) return 0;
  return std::uint32_t(blockSize);
}

bool TBlobFile::PlausibleLayout(std::uint32_t blockSize) {
  if (blockSize <= std::uint32_t(kBlockHeaderSize) || blockSize > kMaxBlobBlockSize) return false;
  const std::int64_t size = GetSize();
  const std::int64_t body = size > kBlobHeaderSize ? size - kBlobHeaderSize : 0;
  if (body % blockSize != 0) return false;
  const std::int64_t count = body / blockSize;
  constexpr std::int64_t kSampled = 16;
  std::array<std::uint8_t, kBlockHeaderSize> image{};
  for (std::int64_t n = 1; n <= std::min(count, kSampled); ++n) {
    {
      TFileAccess access(*this);
      Seek(0, kBlobHeaderSize + (n - 1) * std::int64_t(blockSize));
      if (Read(image.data(), kBlockHeaderSize, true) != kBlockHeaderSize) return false;
    }
    if (IsEncrypted()) UnscrambleBuffer(image.data(), kBlockHeaderSize, kDataScrambleSeed);
    const std::int64_t previous = std::int32_t(LoadLE32(image.data() + blkhdr::kPrevious));
    const std::int64_t next = std::int32_t(LoadLE32(image.data() + blkhdr::kNext));
    const std::int64_t used = LoadLE16(image.data() + blkhdr::kUsed);
    if (previous < 0 || previous > count || next < 0 || next > count || used > std::int64_t(blockSize) - kBlockHeaderSize)
      return false;
  }
  return true;
}

bool TBlobFile::PeekBlockHeader(std::int32_t n, std::int32_t& stamp, std::int32_t& totalLength) {
  if (n < 1 || n > BlocksOnDisk()) return false;
  std::array<std::uint8_t, kBlockHeaderSize> image{};
  {
    TFileAccess access(*this);
    Seek(0, BlockOffset(n));
    if (Read(image.data(), kBlockHeaderSize, true) != kBlockHeaderSize) return false;
  }
  if (IsEncrypted()) UnscrambleBuffer(image.data(), kBlockHeaderSize, kDataScrambleSeed);
  stamp = std::int32_t(LoadLE32(image.data() + blkhdr::kStamp));
  totalLength = std::int32_t(LoadLE32(image.data() + blkhdr::kTotalLength));
  return true;
}

bool TBlobFile::VerifyFile(TFileCursor& cursor, bool verifyOnly) {
  const std::string fixed = verifyOnly ? "" : ", error fixed";
  bool sound = true;
  if (Header[blbhdr::kVersion] != kBlobFileVersion) {
    sound = false;
    cursor.DoVerifyLog("Invalid BLOB file version in header" + fixed);
  }
  const std::int64_t blockSize = BlockSize;
  std::int64_t size = GetSize();
  const std::int64_t blocks = size > kBlobHeaderSize ? (size - kBlobHeaderSize) / blockSize : 0;
  if (size > kBlobHeaderSize && (size - kBlobHeaderSize) % blockSize != 0) {
    sound = false;
    cursor.DoVerifyLog("BLOB blocks not aligned on even block size boundaries" + fixed);
    if (!verifyOnly) {
      {
        TFileAccess access(*this);
        Seek(0, kBlobHeaderSize + blocks * blockSize);
        Write(nullptr, 0);
      }
      if (Host.ForceBufferFlush()) Flush();
    }
  }
  // A writer stopped after the header that counts its new blocks and before
  // them leaves the count ahead of the file; the next listing takes it back.
  const bool stopped = verifyOnly && ListingUnderWay() && std::int64_t(GetNextBlockNumber()) > blocks + 1;
  if (stopped) cursor.DoVerifyLog("BLOB blocks counted by a stopped writer and not written: " +
                                  std::to_string(std::int64_t(GetNextBlockNumber()) - blocks - 1));
  if (std::int64_t(GetNextBlockNumber()) != blocks + 1 && !stopped) {
    sound = false;
    cursor.DoVerifyLog("Physical BLOB block count not correct" + fixed);
    if (!verifyOnly) {
      SetI32(blbhdr::kNextBlock, std::int32_t(std::min<std::int64_t>(blocks, kMaxBlockCount) + 1));
      // Blocks cached past the new end are not in the file.
      DiscardBlocks();
    }
  }
  // The list is walked here as far as the blocks tell; against the live
  // chains it is walked again after the records (VerifyFreeList).
  const std::int32_t head = GetFreeListHead();
  const std::int32_t next = GetNextBlockNumber();
  const auto listSound = [&] {
    try {
      return FreeListSound(cursor, nullptr);
    } catch (const std::exception&) {
      return false;
    }
  };
  if (head != 0 && (next <= 1 || head < 1 || head > next - 1 || !listSound())) {
    sound = false;
    cursor.DoVerifyLog("Invalid free BLOB block pointer in header" + fixed);
    if (!verifyOnly) SetI32(blbhdr::kFreeListHead, 0);
  }
  if (!verifyOnly) {
    Header[blbhdr::kVersion] = kBlobFileVersion;
    // The repair lists every block again.
    Header[blbhdr::kListingUnderWay] = 0;
    SetHeaderModified();
  }
  return sound;
}

// Every block on the free list lies in the file, is met once, belongs to
// no live chain (when the live chains are known) and is a block a new block
// may be taken from.
bool TBlobFile::FreeListSound(TFileCursor& cursor, const std::vector<std::uint8_t>* live) {
  // Before the records are read nothing is known live: a first block passes
  // here and meets the live chains in the walk after the records.
  static const std::vector<std::uint8_t> noneKnown;
  const std::vector<std::uint8_t>* marks = live != nullptr ? live : &noneKnown;
  std::unordered_set<std::int32_t> seen;
  for (std::int32_t n = GetFreeListHead(); n != 0;) {
    if (!ValidLink(n) || !seen.insert(n).second) return false;
    if (live && std::size_t(n) < live->size() && (*live)[std::size_t(n)]) return false;
    TBlock* block = nullptr;
    if (!GetBlock(&cursor, n, 1, false, block) || !block) return false;
    const bool free = block->UseCount == 1 && IsFreeBlock(&cursor, *block, marks);
    n = block->GetNext();
    ReleaseBlock(block);
    if (!free) return false;
  }
  return true;
}

bool TBlobFile::VerifyFreeList(TFileCursor& cursor, bool verifyOnly, const std::vector<std::uint8_t>& live) {
  bool sound = true;
  try {
    sound = FreeListSound(cursor, &live);
  } catch (const std::exception&) {
    sound = false;
  }
  const std::string fixed = verifyOnly ? "" : ", error fixed";
  if (!sound) cursor.DoVerifyLog("Invalid free BLOB block list" + fixed);
  // Blocks that no value uses and the list does not reach are lost to the
  // file (a stop between writes leaves such blocks); repair takes them back.
  if (sound) {
    std::vector<std::uint8_t> listed(live.size(), 0);
    for (std::int32_t n = GetFreeListHead(); n != 0;) {
      if (std::size_t(n) < listed.size()) listed[std::size_t(n)] = 1;
      TBlock* block = nullptr;
      if (!GetBlock(&cursor, n, 1, false, block) || !block) break;
      n = block->GetNext();
      ReleaseBlock(block);
    }
    std::int64_t lost = 0;
    for (std::int32_t n = 1; n <= GetBlockCount() && std::size_t(n) < live.size(); ++n)
      if (!live[std::size_t(n)] && !listed[std::size_t(n)]) ++lost;
    if (lost > 0 && verifyOnly && ListingUnderWay()) {
      // Left by a writer stopped while it listed blocks: the next writer
      // that takes or gives back blocks lists them again.
      cursor.DoVerifyLog("BLOB blocks a stopped writer left off the free list: " + std::to_string(lost));
    } else if (lost > 0) {
      sound = false;
      cursor.DoVerifyLog("BLOB blocks used by no value and missing from the free list: " + std::to_string(lost) + fixed);
    }
  }
  if (!verifyOnly) RebuildFreeList(cursor, live);
  return sound;
}

// Every block of the file that no live chain uses goes on the list, lowest
// number first, each marked free. Blocks lost to a stop between writes come
// back this way too.
void TBlobFile::RebuildFreeList(TFileCursor& cursor, const std::vector<std::uint8_t>& live) {
  const std::int32_t count = GetBlockCount();
  std::int32_t head = 0;
  for (std::int32_t n = count; n >= 1; --n) {
    if (std::size_t(n) < live.size() && live[std::size_t(n)]) continue;
    TBlock* block = nullptr;
    if (!GetBlock(&cursor, n, 1, false, block) || !block) RaiseError(LDB_MEMOCORRUPT);
    block->SetStamp(0);
    block->SetNext(head);
    ReleaseBlock(block);
    head = n;
  }
  Pending.Clear();
  FreshBlocks.Clear();
  SetFreeListHead(head);
}

// One chain checked against its record and against the chains already kept.
// The walk takes at most the blocks the length needs (the file's block count
// when the length is damaged), never a block twice, never a block another
// chain kept; a broken link ends it. Repair keeps what the walk reached:
// blocks of a whole chain get their used counts back, a cut chain keeps its
// full blocks, and a damaged length is counted again from the blocks.
bool TBlobFile::VerifyBlob(TFileCursor& cursor, bool verifyOnly, bool tolerant, std::int32_t recordNumber,
                           std::int32_t stamp, std::int32_t& firstBlock) {
  if (firstBlock == 0) return true;
  const std::string fixed = verifyOnly ? "" : ", error fixed";
  const auto report = [&](const char* text) {
    cursor.DoVerifyLog(std::string(text) + std::to_string(recordNumber) + fixed);
  };
  const auto isLive = [&](std::int32_t n) {
    return LiveBlocks && std::size_t(n) < LiveBlocks->size() && (*LiveBlocks)[std::size_t(n)];
  };
  if (!ValidLink(firstBlock) || isLive(firstBlock)) {
    report("Invalid BLOB offset in BLOB file for physical record # ");
    if (!verifyOnly) firstBlock = 0;
    return false;
  }
  const std::int64_t dataSize = GetDataSize();
  const std::int64_t blockCount = GetBlockCount();
  std::vector<std::int32_t> chain;
  std::vector<std::int64_t> used;
  std::int64_t total = 0;
  bool sound = true;
  // How the walk ended: at a last block (next 0), or at a broken link.
  bool naturalEnd = true;
  {
    TFileHeldBlock current(*this);
    current.Out() = FetchForChain(&cursor, firstBlock, 1);
    if (current->GetStamp() != stamp) {
      if (!tolerant) {
        report("Invalid BLOB offset in BLOB file for physical record # ");
        if (!verifyOnly) firstBlock = 0;
        return false;
      }
      current->SetStamp(stamp);
    }
    if (current->GetPrevious() != 0) {
      if (!verifyOnly) current->SetPrevious(0);
    }
    total = current->GetTotalLength();
    const bool lengthSound = total > 0 && BlobBlocksNeeded(total, dataSize) <= blockCount;
    const std::int64_t limit = lengthSound ? BlobBlocksNeeded(total, dataSize) : blockCount;
    if (!lengthSound) {
      report("BLOB size mismatch in BLOB file for physical record # ");
      sound = false;
    }
    std::unordered_set<std::int32_t> visited{current->Number};
    for (;;) {
      chain.push_back(current->Number);
      used.push_back(current->GetUsed());
      const std::int32_t next = current->GetNext();
      if (next == 0) break;
      if (std::int64_t(chain.size()) >= limit) {
        // More blocks than the length needs: the chain ends here.
        report("Invalid block size in BLOB file for physical record # ");
        if (!verifyOnly) current->SetNext(0);
        sound = false;
        break;
      }
      if (!ValidLink(next) || isLive(next)) {
        report("Invalid intra-block pointer in BLOB file for physical record # ");
        if (!verifyOnly) current->SetNext(0);
        sound = naturalEnd = false;
        break;
      }
      if (!visited.insert(next).second) {
        report("Recursive intra-block pointer in BLOB file for physical record # ");
        if (!verifyOnly) current->SetNext(0);
        sound = naturalEnd = false;
        break;
      }
      TFileHeldBlock following(*this);
      following.Out() = FetchForChain(&cursor, next, HintFor(limit - std::int64_t(chain.size()), 1));
      if (following->UseCount > 1) {
        report("Recursive intra-block pointer in BLOB file for physical record # ");
        if (!verifyOnly) current->SetNext(0);
        sound = naturalEnd = false;
        break;
      }
      if (following->GetStamp() != stamp) {
        if (!tolerant) {
          report("Invalid intra-block pointer in BLOB file for physical record # ");
          if (!verifyOnly) current->SetNext(0);
          sound = naturalEnd = false;
          break;
        }
        following->SetStamp(stamp);
      }
      // The loader refuses a block that does not name the one before it.
      if (following->GetPrevious() != current->Number) {
        report("Invalid intra-block pointer in BLOB file for physical record # ");
        sound = false;
        if (!verifyOnly) following->SetPrevious(current->Number);
      }
      current.Take(following);
    }
  }

  // What the blocks reached can serve. Every block but the last is full;
  // the last of a whole chain holds the rest of the length.
  const std::int64_t k = std::int64_t(chain.size());
  std::int64_t served = 0;
  std::vector<std::int64_t> expected(chain.size(), dataSize);
  const std::int64_t lastUsed = used.back();
  if (total > 0 && BlobBlocksNeeded(total, dataSize) == k) {
    expected.back() = total - (k - 1) * dataSize;
    served = total;
  } else if (naturalEnd && lastUsed >= 1 && lastUsed <= dataSize) {
    // The chain ends where its last block says: its used count is the rest.
    expected.back() = lastUsed;
    served = (k - 1) * dataSize + lastUsed;
  } else {
    served = k * dataSize;
  }
  bool usedSound = true;
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (used[i] != expected[i]) usedSound = false;
  if (!usedSound) {
    report("Invalid block size in BLOB file for physical record # ");
    sound = false;
  }
  if (served != total) {
    if (sound) report("BLOB size mismatch in BLOB file for physical record # ");
    sound = false;
  }
  if (!verifyOnly && !sound) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (used[i] == expected[i] && !(i == 0 && served != total)) continue;
      TFileHeldBlock block(*this);
      block.Out() = FetchForChain(&cursor, chain[i], 1);
      block->SetUsed(std::uint16_t(expected[i]));
      if (i == 0) block->SetTotalLength(std::int32_t(served));
    }
  }
  if (LiveBlocks && (verifyOnly || firstBlock != 0)) {
    for (std::int32_t n : chain) {
      if (std::size_t(n) >= LiveBlocks->size()) LiveBlocks->resize(std::size_t(n) + 1, 0);
      (*LiveBlocks)[std::size_t(n)] = 1;
    }
  }
  return sound;
}

}  // namespace ldb
