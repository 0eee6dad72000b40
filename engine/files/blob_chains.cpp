#include "engine/files/blob_chains.h"

#include <algorithm>
#include <string>
#include <unordered_set>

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
  std::vector<std::int32_t> oldBlocks;
  std::unordered_set<std::int32_t> oldSet;
  if (FirstBlock != 0) {
    if (FirstBlock > std::uint32_t(blockCount)) Raise(LDB_MEMOCORRUPT);
    THeldBlock block(Cursor);
    if (!Cursor.GetBlobBlock(std::int32_t(FirstBlock), false, block.Out(), 1)) Raise(LDB_KEYORRECDELETED);
    if (block->GetStamp() != std::int32_t(StoredStamp)) Raise(LDB_KEYORRECDELETED);
    const std::int64_t oldLength = block->GetTotalLength();
    const std::int64_t oldCount = BlobBlocksNeeded(oldLength, dataSize);
    if (oldLength <= 0 || oldCount > blockCount) Raise(LDB_MEMOCORRUPT);
    for (;;) {
      oldBlocks.push_back(block->Number);
      oldSet.insert(block->Number);
      const std::int32_t next = block->GetNext();
      if (next == 0) break;
      if (std::int64_t(oldBlocks.size()) >= oldCount || next < 1 || next > blockCount || oldSet.count(next))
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
  std::int64_t written = 0;
  for (std::int64_t i = 0; i < needed; ++i) {
    THeldBlock block(Cursor);
    if (i < std::int64_t(oldBlocks.size())) {
      if (!Cursor.GetBlobBlock(oldBlocks[std::size_t(i)], i > 0, block.Out(),
                               HintFor(std::int64_t(oldBlocks.size()) - i, 1)))
        Raise(LDB_KEYORRECDELETED);
    } else {
      Cursor.NewBlobBlock(block.Out());
      // A free list that leads into the chain being written is damaged.
      if (oldSet.count(block->Number) || (current.Get() && block->Number == current->Number))
        Raise(LDB_MEMOCORRUPT);
    }
    if (i == 0) {
      FirstBlock = std::uint32_t(block->Number);
      block->SetPrevious(0);
      block->SetTotalLength(std::int32_t(size));
    } else {
      current->SetNext(block->Number);
      block->SetPrevious(current->Number);
      block->SetTotalLength(0);
    }
    block->SetStamp(std::int32_t(Stamp));
    const std::int32_t n = std::int32_t(std::min<std::int64_t>(dataSize, size - written));
    written += block->WriteData(0, n, Data.data() + written);
    current.Take(block);
  }
  if (written != size) Raise(LDB_ENDOFBLOB);

  // The rest of a longer old chain goes to the free list.
  if (needed < std::int64_t(oldBlocks.size())) {
    THeldBlock rest(Cursor);
    if (!Cursor.GetBlobBlock(oldBlocks[std::size_t(needed)], true, rest.Out(),
                             HintFor(std::int64_t(oldBlocks.size()) - needed, 1)))
      Raise(LDB_KEYORRECDELETED);
    Cursor.FreeBlobChain(rest.Out(), std::int32_t(std::int64_t(oldBlocks.size()) - needed), false,
                         std::int32_t(RecordNumber), std::int32_t(StoredStamp));
  }
  current->SetNext(0);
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

TBlock* TBlobFile::FetchForChain(TFileCursor* cursor, std::int32_t n, std::int32_t countHint) {
  if (!ValidLink(n)) RaiseError(LDB_MEMOCORRUPT);
  TBlock* block = nullptr;
  if (!GetBlock(cursor, n, countHint, true, block)) RaiseError(LDB_KEYORRECDELETED);
  return block;
}

bool TBlobFile::FreeBlob(TFileCursor* cursor, std::int32_t& firstBlock, bool tolerant,
                         std::int32_t recordNumber, std::int32_t stamp) {
  if (firstBlock == 0) return true;
  TFileHeldBlock first(*this);
  first.Out() = FetchForChain(cursor, firstBlock, 1);
  if (first->GetStamp() != stamp) {
    if (!tolerant) RaiseError(LDB_MEMOCORRUPT);
    first->SetStamp(stamp);
  }
  const std::int64_t count = BlobBlocksNeeded(first->GetTotalLength(), GetDataSize());
  FreeChain(cursor, first.Out(), tolerant, recordNumber, stamp,
            std::int32_t(std::clamp<std::int64_t>(count, 0, 0x7FFFFFFF)));
  firstBlock = 0;
  return true;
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
  std::vector<std::int32_t> chain{head->Number};
  std::unordered_set<std::int32_t> seen{head->Number};
  if (head->GetStamp() != stamp) {
    if (!tolerant) RaiseError(LDB_MEMOCORRUPT);
    head->SetStamp(stamp);
  }
  const std::int32_t hint = count > 1 ? count - 1 : 1;
  {
    TFileHeldBlock current(*this);
    std::int32_t next = head->GetNext();
    while (next != 0) {
      if (std::int64_t(chain.size()) >= limit || !ValidLink(next) || seen.count(next))
        RaiseError(LDB_MEMOCORRUPT);
      TFileHeldBlock following(*this);
      following.Out() = FetchForChain(cursor, next, hint);
      if (following->GetStamp() != stamp) {
        if (!tolerant) RaiseError(LDB_MEMOCORRUPT);
        following->SetStamp(stamp);
      }
      chain.push_back(next);
      seen.insert(next);
      next = following->GetNext();
      current.Take(following);
    }
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i == 0) {
      FreeBlock(*head.Get());
      head.Release();
      continue;
    }
    TFileHeldBlock freed(*this);
    freed.Out() = FetchForChain(cursor, chain[i], hint);
    FreeBlock(*freed.Get());
  }
  return true;
}

// ---- verification -----------------------------------------------------------------------------

bool TBlobFile::VerifyFile(TFileCursor& cursor, bool verifyOnly) {
  const std::string fixed = verifyOnly ? "" : ", error fixed";
  bool sound = true;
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
  if (std::int64_t(GetNextBlockNumber()) != blocks + 1) {
    sound = false;
    cursor.DoVerifyLog("Physical BLOB block count not correct" + fixed);
    if (!verifyOnly) SetI32(blbhdr::kNextBlock, std::int32_t(blocks + 1));
  }
  const std::int32_t head = GetFreeListHead();
  const std::int32_t next = GetNextBlockNumber();
  if (head != 0 && (next <= 1 || head < 1 || head > next - 1 || !FreeListSound(cursor))) {
    sound = false;
    cursor.DoVerifyLog("Invalid free BLOB block pointer in header" + fixed);
    if (!verifyOnly) SetI32(blbhdr::kFreeListHead, 0);
  }
  if (!verifyOnly) {
    Header[blbhdr::kVersion] = kBlobFileVersion;
    SetHeaderModified();
  }
  return sound;
}

// Every block on the free list is a free block, none twice: what a new
// block would be refused for is found here first.
bool TBlobFile::FreeListSound(TFileCursor& cursor) {
  std::unordered_set<std::int32_t> seen;
  for (std::int32_t n = GetFreeListHead(); n != 0;) {
    if (!ValidLink(n) || !seen.insert(n).second) return false;
    TBlock* block = nullptr;
    if (!GetBlock(&cursor, n, 1, false, block)) return false;
    const bool free = block->UseCount == 1 && IsFreeBlock(&cursor, *block);
    n = block->GetNext();
    ReleaseBlock(block);
    if (!free) return false;
  }
  return true;
}

bool TBlobFile::VerifyBlob(TFileCursor& cursor, bool verifyOnly, bool tolerant, std::int32_t recordNumber,
                           std::int32_t stamp, std::int32_t& firstBlock) {
  if (firstBlock == 0) return true;
  const std::string fixed = verifyOnly ? "" : ", error fixed";
  const auto report = [&](const char* text) {
    cursor.DoVerifyLog(std::string(text) + std::to_string(recordNumber) + fixed);
  };
  if (!ValidLink(firstBlock)) {
    report("Invalid BLOB offset in BLOB file for physical record # ");
    if (!verifyOnly) firstBlock = 0;
    return false;
  }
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
  if (!verifyOnly) current->SetPrevious(0);
  const std::int64_t total = current->GetTotalLength();
  if (total <= 0) {
    report("BLOB size mismatch in BLOB file for physical record # ");
    if (!verifyOnly) firstBlock = 0;
    return false;
  }
  const std::int64_t dataSize = GetDataSize();
  bool sound = true;
  std::int64_t counted = 0;
  std::int64_t steps = 0;
  // Blocks of this chain met so far: a link back to one of them is a loop,
  // cut at the block that makes it, so the repaired chain ends there.
  std::unordered_set<std::int32_t> visited{current->Number};
  while (current->GetNext() != 0) {
    const std::int64_t expected = std::min<std::int64_t>(dataSize, total - counted);
    if (current->GetUsed() != expected) {
      report("Invalid block size in BLOB file for physical record # ");
      if (!verifyOnly) current->SetNext(0);
      sound = false;
      break;
    }
    const std::int32_t next = current->GetNext();
    if (!ValidLink(next)) {
      report("Invalid intra-block pointer in BLOB file for physical record # ");
      if (!verifyOnly) current->SetNext(0);
      sound = false;
      break;
    }
    // No chain has more blocks than the file: a walk that gets this far loops.
    if (++steps > GetBlockCount() || !visited.insert(next).second) {
      report("Recursive intra-block pointer in BLOB file for physical record # ");
      if (!verifyOnly) current->SetNext(0);
      sound = false;
      break;
    }
    TFileHeldBlock following(*this);
    following.Out() = FetchForChain(&cursor, next, HintFor(total - counted, dataSize));
    if (following->UseCount > 1) {
      report("Recursive intra-block pointer in BLOB file for physical record # ");
      if (!verifyOnly) current->SetNext(0);
      sound = false;
      break;
    }
    if (following->GetStamp() != stamp) {
      if (!tolerant) {
        report("Invalid intra-block pointer in BLOB file for physical record # ");
        if (!verifyOnly) current->SetNext(0);
        sound = false;
        break;
      }
      following->SetStamp(stamp);
    }
    // The loader refuses a block that does not name the one before it.
    if (following->GetPrevious() != current->Number) {
      report("Invalid intra-block pointer in BLOB file for physical record # ");
      sound = false;
    }
    if (!verifyOnly) following->SetPrevious(current->Number);
    counted += current->GetUsed();
    current.Take(following);
  }
  counted += current->GetUsed();
  current.Release();
  if (counted != total) {
    report("BLOB size mismatch in BLOB file for physical record # ");
    sound = false;
    if (!verifyOnly) {
      TFileHeldBlock first(*this);
      first.Out() = FetchForChain(&cursor, firstBlock, 1);
      first->SetTotalLength(std::int32_t(counted));
    }
  }
  return sound;
}

}  // namespace ldb
