// The BLOB file (.BLB) of a table with BLOB fields: a 512-byte header, then
// blocks of one fixed size numbered from 1, each an 18-byte block header
// (previous, next, used bytes, stamp, total length) and a data area.
//
// Block n starts at 512 + (n - 1) * block size (64-bit arithmetic). The block
// size comes from the data file header; sizes of 18 bytes or less, or too big
// for the 16-bit used-bytes count, are refused as a damaged header before any
// buffer is sized. Links read from blocks are checked against the block count
// before they are fetched, and chain walks (blob_chains.cpp) are bounded.
//
// Blocks are reached through GetBlock/NewBlock, which give one use, and
// ReleaseBlock; the cache is the data file's (record_cache.h, with its disk
// side in cached_file.h): eviction, late writes inside transactions, runs of
// consecutive dirty blocks written with one write each.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/cached_file.h"
#include "engine/files/data_callbacks.h"
#include "engine/services/engine_errors.h"
#include "engine/files/record_cache.h"

namespace ldb {

class TBlobFile;

inline constexpr std::int64_t kBlobHeaderSize = 512;
inline constexpr std::int32_t kBlockHeaderSize = 18;
inline constexpr std::uint8_t kBlobFileVersion = 5;
inline constexpr std::int64_t kMaxBlockCount = 2000000000;
inline constexpr std::int64_t kMaxBlobFileBytes = 4000000000;
inline constexpr std::int64_t kBlockReadAheadBytes = 16384;
// Blocks given back close together are listed through one read and one
// write of their span: at most this many bytes of other blocks between two
// of them, and this many bytes a span.
inline constexpr std::int64_t kFreeSpanGapBytes = 4096;
inline constexpr std::int64_t kFreeSpanBytes = 262144;
// Ordinary read-ahead runs a sequential scan reads with one call at most.
inline constexpr std::int32_t kSequentialReadRuns = 4;
// The used-bytes count of a block is 16 bits wide.
inline constexpr std::int64_t kMaxBlobBlockSize = 65535 + kBlockHeaderSize;
inline constexpr std::size_t kBlockPoolCapacity = 32;
inline constexpr std::size_t kBlockCacheGrowStep = 32;

// Lock bytes.
inline constexpr std::int64_t kBlobReadLockBase = 0xFFFFFFFF;  // slot r at base - r
inline constexpr std::int64_t kBlobWriteLockOffset = 0xFFFEFFFF;
inline constexpr std::int64_t kBlobWriteLockLength = 65536;

namespace blbhdr {
inline constexpr int kChangeCounter = 0;
inline constexpr int kVersion = 8;
inline constexpr int kFreeListHead = 9;
inline constexpr int kNextBlock = 13;
inline constexpr int kModifiedFlag = 17;
// 1 from the first header write of a flush that takes or gives back blocks
// to its last: a file that shows it was left by a writer stopped between
// them (a kill), with blocks no value uses off the free list.
inline constexpr int kListingUnderWay = 18;
}  // namespace blbhdr

namespace blkhdr {
inline constexpr int kPrevious = 0;
inline constexpr int kNext = 4;
inline constexpr int kUsed = 8;
inline constexpr int kStamp = 10;
inline constexpr int kTotalLength = 14;
}  // namespace blkhdr

// Blocks needed for a value of `length` bytes with `dataSize` bytes a block.
std::int64_t BlobBlocksNeeded(std::int64_t length, std::int64_t dataSize);

// A set of block numbers that costs no allocation per member: a change of
// many values takes and gives back a block each, and a node-based set spent
// more on its nodes than on the blocks. Open addressing, at most half full.
class TBlockNumberSet {
 public:
  // False when n was a member already.
  bool Insert(std::int32_t n);
  // False when n was no member.
  bool Erase(std::int32_t n);
  bool Contains(std::int32_t n) const;
  void Clear();
  // Room for `count` members in all without growing on the way.
  void Reserve(std::size_t count);
  std::size_t Size() const { return Count; }

 private:
  // Slots hold n + 1 (block numbers are not negative), 0 marks a free slot.
  std::size_t Home(std::uint32_t key) const { return std::size_t((key * 0x9E3779B1u) >> Shift); }
  std::size_t Find(std::uint32_t key) const;
  void Grow(std::size_t size = 0);
  std::vector<std::uint32_t> Slots;
  std::size_t Count = 0;
  int Shift = 32;
};

// A block given back while the records on disk may still name it, with
// the header fields a free block keeps: listing it later then writes its
// header alone, without reading the block again.
struct TFreedBlock {
  std::int32_t Block = 0;
  std::int32_t Previous = 0;
  std::int32_t TotalLength = 0;
  std::uint16_t Used = 0;
};

// The blocks given back while the records on disk may still name them, in
// the order given, each once. A deleted key range gives its values back in
// rising block order (or falling, when they were stored from a list that a
// range freed before): while the order holds, the list itself, searched by
// halves, tells a block given back twice, and only a list out of order
// fills the set of block numbers.
class TPendingBlocks {
 public:
  // False (nothing added) when the block is pending already.
  bool Add(const TFreedBlock& freed) {
    // The next block of a run in order, with room for it: no search.
    if (Hashed || List.size() < 2 || List.size() == List.capacity() || freed.Block < 0) return AddApart(freed);
    const std::int32_t last = List.back().Block;
    if (Direction > 0 ? freed.Block <= last : freed.Block >= last) return AddApart(freed);
    List.push_back(freed);
    return true;
  }
  bool Contains(std::int32_t n) const;
  // Takes back the blocks added after the first `mark`.
  void DropSince(std::size_t mark);
  // Room for `more` blocks beyond those held.
  void Reserve(std::size_t more);
  void Clear();
  // The blocks in the order given.
  const std::vector<TFreedBlock>& Blocks() const { return List; }
  std::size_t Size() const { return List.size(); }
  bool Empty() const { return List.empty(); }
  // 1 when the blocks rise in the order given, -1 when they fall, 0 when
  // neither is known (fewer than two blocks, or out of order).
  int Order() const { return Hashed ? 0 : Direction; }

 private:
  bool AddApart(const TFreedBlock& freed);
  bool ListHolds(std::int32_t n) const;
  std::vector<TFreedBlock> List;
  // The members, once the list is out of order.
  TBlockNumberSet Set;
  bool Hashed = false;
  int Direction = 0;
};

class TBlock : public TCacheEntry {
 public:
  explicit TBlock(TBlobFile* owner);

  void LoadFromBuffer(std::uint8_t* bytes) override;
  void SaveToBuffer(std::uint8_t* bytes) override;
  void Clear();
  // Copies min(n, used bytes - offset) bytes from the offset; n above the
  // data area raises the BLOB length error.
  std::int32_t ReadData(std::int32_t offset, std::int32_t n, std::uint8_t* out) const;
  std::int32_t WriteData(std::int32_t offset, std::int32_t n, const std::uint8_t* bytes);

  void SetStamp(std::int32_t v);
  void SetTotalLength(std::int32_t v);
  void SetPrevious(std::int32_t v);
  void SetNext(std::int32_t v);
  // Repair: the used-bytes count of a block whose data area is intact.
  void SetUsed(std::uint16_t v);
  void Release() { ReleaseUse(); }

  std::uint16_t GetUsed() const { return Used; }
  std::int32_t GetStamp() const { return Stamp; }
  std::int32_t GetTotalLength() const { return TotalLength; }
  std::int32_t GetPrevious() const { return Previous; }
  std::int32_t GetNext() const { return Next; }
  std::int32_t DataSize() const { return std::int32_t(Data.size()); }
  const std::uint8_t* GetData() const { return Data.data(); }
  void SetDataSize(std::size_t size);

  TBlobFile* Owner;

 private:
  // Stores a block-header value; the block turns dirty only when it changes.
  void SetHeaderValue(std::int32_t& value, std::int32_t v);

  std::array<std::uint8_t, kBlockHeaderSize> HeaderImage{};
  std::vector<std::uint8_t> Data;
  std::uint16_t Used = 0;
  std::int32_t Stamp = 0;
  std::int32_t TotalLength = 0;
  std::int32_t Previous = 0;
  std::int32_t Next = 0;
};

class TBlobFile : public TCachedTableFile {
 public:
  explicit TBlobFile(TDataFileHost& table);
  ~TBlobFile() override;

  // Given by the table before opening or creating (0 means 512).
  void SetBlockSize(std::uint32_t size);
  std::uint32_t GetBlockSize() const { return BlockSize; }

  void Open() override;
  void Close() override;
  void CreateFile() override;
  // Frees wait for ReleasePendingFrees (the table, which orders its writes,
  // sets this); otherwise a freed block is free at once.
  bool DeferFrees = false;
  // Open takes a header of another version; CheckHeader still refuses it.
  // The table opens so, since verification must see such a file to mend it.
  bool AllowOtherVersion = false;

  // ---- header (read, write and change detection: TCachedTableFile) ------------
  void Empty();
  // Refuses a header that no block can be read through (version, block
  // count). A free-list head that names no block is left to the stores and
  // frees (RequireFreeListHead), so the rows stay readable until a repair.
  void CheckHeader();
  // Raises the BLOB error, naming repair, when the free-list head names
  // no block: taking or giving back a block would follow it.
  void RequireFreeListHead() const;

  // Negative for a damaged header; saturates instead of wrapping.
  std::int32_t GetBlockCount() const {
    return std::int32_t(std::max<std::int64_t>(std::int64_t(I32(blbhdr::kNextBlock)) - 1, INT32_MIN));
  }
  std::int32_t GetNextBlockNumber() const { return I32(blbhdr::kNextBlock); }
  std::int32_t GetFreeListHead() const { return I32(blbhdr::kFreeListHead); }
  std::int32_t GetDataSize() const { return std::int32_t(BlockSize) - kBlockHeaderSize; }
  bool IsEncrypted() const { return Host.IsEncrypted(); }

  // ---- blocks ------------------------------------------------------------------
  bool GetBlock(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead,
                TBlock*& block);
  void ReleaseBlock(TBlock*& block);
  std::int32_t GetFreeBlockNumber() const;
  TBlock* NewBlock(TFileCursor* cursor);
  // Gives a block back. A block that the files on disk may still name (it
  // was not taken since the last flush) stays untouched until the records
  // that named it are written: ReleasePendingFrees then puts it on the list.
  // A block taken since then is free again at once.
  void FreeBlock(TBlock& block);
  void SetFreeListHead(std::int32_t n);
  // The blocks given back since the last flush go on the free list (after
  // the records and keys that no longer name them reached the file), last
  // freed first; they are read in file order.
  bool ReleasePendingFrees(TFileCursor* cursor);
  bool HasPendingFrees() const { return !Pending.Empty(); }
  // A store that fails part-way takes back the frees it asked for: the
  // record that still names those chains is kept as it was.
  std::size_t PendingMark() const { return Pending.Size(); }
  // Room ahead for `blocks` more pending frees (a run of deletes), when
  // frees wait.
  void ReservePendingFrees(std::size_t blocks) {
    if (!Opened || !DeferFrees) return;
    Pending.Reserve(blocks);
  }
  void DropPendingSince(std::size_t mark) { Pending.DropSince(mark); }
  // Blocks written so far, and the records naming them, are on disk: a
  // block taken before now is freed only through the pending list.
  void ForgetFreshBlocks() { FreshBlocks.Clear(); }
  bool WriteDirtyBlocks();
  void DiscardBlocks();
  void TrimBlockCache();
  std::size_t CachedBlockCount() const { return Cache.Count(); }
  // Whether block n is at hand, cached or in a run kept from a read ahead:
  // asking for it reads nothing from the file.
  bool HoldsBlock(std::int32_t n) { return Cache.Lookup(n) != nullptr || KeptImage(n) != nullptr; }
  std::size_t BlockCacheCapacity() const { return Cache.Capacity(); }
  std::size_t BlocksInUse() const { return Cache.InUseCount(); }
  std::int64_t BlockOffset(std::int32_t n) const;
  std::int64_t BlockWrites() const { return UnitWrites(); }

  // ---- chains (blob_chains.cpp) -------------------------------------------------
  bool FreeBlob(TFileCursor* cursor, std::int32_t& firstBlock, bool tolerant, std::int32_t recordNumber,
                std::int32_t stamp);
  bool FreeChain(TFileCursor* cursor, TBlock*& block, bool tolerant, std::int32_t recordNumber,
                 std::int32_t stamp, std::int32_t count);
  // The chain from `first` walked from its blocks' headers alone, without
  // giving a block a cache entry, for a store that gives the chain back
  // once the new value is written (FreeWalkedChain): it must carry the
  // stamp, hold a length, number no more blocks than that length needs,
  // meet each block once, and each block must name the one before it.
  // False with error 0 when the walk needs the cache's road (frees not
  // deferred, or a block the cache holds or that was taken since the last
  // flush), false with an error code for a chain that is not sound.
  bool WalkChainHeaders(TFileCursor* cursor, std::int32_t first, std::int32_t stamp,
                        std::vector<TFreedBlock>& chain, TErrorCode& error);
  // Gives back the blocks WalkChainHeaders met, as FreeChain would with
  // frees deferred.
  void FreeWalkedChain(const std::vector<TFreedBlock>& chain);
  bool VerifyFile(TFileCursor& cursor, bool verifyOnly);
  bool VerifyBlob(TFileCursor& cursor, bool verifyOnly, bool tolerant, std::int32_t recordNumber,
                  std::int32_t stamp, std::int32_t& firstBlock);
  // While set, VerifyBlob marks every block of a chain it keeps (index =
  // block number) and refuses a chain that reaches a block already marked.
  void TrackLiveBlocks(std::vector<std::uint8_t>* marks) { LiveBlocks = marks; }
  // The free list against the live chains: every block on it in range, met
  // once, in no live chain, and free as a new block would require. Repair
  // lays the list again from every block no live chain uses.
  bool VerifyFreeList(TFileCursor& cursor, bool verifyOnly, const std::vector<std::uint8_t>& live);
  // Whole blocks the file holds, from its size.
  std::int64_t BlocksOnDisk();

  // ---- a flush's listing of blocks, and one a stopped writer left ----------------
  bool ListingUnderWay() const { return Header[blbhdr::kListingUnderWay] != 0; }
  void SetListingUnderWay(bool on);
  // Whether this flush takes or gives back blocks (and so marks its listing).
  bool ListsBlocks() const { return HeaderModified() || !Pending.Empty(); }
  // Marks in live (index = block number) the blocks of the chain a live
  // record names through the cache; false when the chain cannot be followed
  // soundly (a bad link, another stamp, a block met twice).
  bool MarkLiveChain(std::int32_t first, std::int32_t stamp, std::vector<std::uint8_t>& live);
  // Lists free every block the header counts that no live chain uses and
  // this process neither still gives back nor has taken since its last
  // flush; blocks a stopped writer counted but never wrote are made anew.
  void RelistStoppedListing(const std::vector<std::uint8_t>& live);
  // Stamp and total length of block n read straight from the file (no
  // cache, nothing changed); false when the block is not wholly in the file.
  bool PeekBlockHeader(std::int32_t n, std::int32_t& stamp, std::int32_t& totalLength);
  // True when the file's size and next block number agree with blocks of
  // that size.
  bool LayoutFits(std::uint32_t blockSize);
  // The block size the file's size and next block number give, 0 when they
  // give none that a block may have.
  std::uint32_t LayoutBlockSize();
  // True when the file is a whole number of blocks of that size and the
  // first blocks' headers read with it hold links and used counts in range.
  bool PlausibleLayout(std::uint32_t blockSize);
  // True when n may be followed as a link: 1 up to the block count.
  bool ValidLink(std::int64_t n) const { return n >= 1 && n <= GetBlockCount(); }

  // ---- locks -------------------------------------------------------------------
  // Once: a single try, no wait.
  bool WriteLock(bool once = false);
  bool WriteUnlock();
  bool ReadLock(std::int32_t& slot, bool once = false);
  bool ReadUnlock(std::int32_t slot);

 private:
  // TCacheClient
  std::unique_ptr<TCacheEntry> CreateEntry() override;
  void ResetEntry(TCacheEntry& entry) override;
  [[noreturn]] void RaiseCacheCorrupt() override { RaiseError(LDB_MEMOCORRUPT); }
  // TCachedTableFile
  std::int64_t UnitOffset(std::int32_t n) const override { return BlockOffset(n); }
  std::int64_t UnitSize() const override { return BlockSize; }

  void SetCacheSize();
  std::size_t CacheTarget() const;
  void RequireBlockLayout() const;
  // Reads `count` blocks from n; only the first `required` must be in the
  // file. Block n, when it arrived whole (the answer), is installed in the
  // cache with `install`, and its header bytes copied to `header` if given.
  bool ReadBlockRun(std::int32_t n, std::int32_t count, std::int32_t required, bool install, std::uint8_t* header);
  // Reads the `count` blocks that end with block n; block n as above.
  bool ReadBlockRunBack(std::int32_t n, std::int32_t count, bool install, std::uint8_t* header);
  void TakeReadBlock(std::int32_t n, std::uint8_t* image, bool install, std::uint8_t* header);
  // Blocks a sequential scan reads at once.
  std::int32_t SequentialRunLength() const;
  // How a miss reads: the block alone (or as a scan's guess goes), or with
  // it up to countHint blocks after it (all needed, or a guess the end of
  // the file may cut) or before it.
  enum class TReadAhead { None, Forward, GuessForward, Backward };
  bool FetchBlock(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, TReadAhead readAhead, TBlock*& block);
  // Reads block n, which neither the cache nor a kept run holds, with the
  // read-ahead FetchBlock would choose; block n as ReadBlockRun hands it.
  bool ReadMissedBlock(std::int32_t n, std::int32_t countHint, TReadAhead readAhead, bool install,
                       std::uint8_t* header);
  // The header fields of a block as the file holds them.
  struct THeaderFields {
    std::int32_t Previous = 0;
    std::int32_t Next = 0;
    std::int32_t Stamp = 0;
    std::int32_t TotalLength = 0;
    std::uint16_t Used = 0;
  };
  // Block n's header read without giving the block a cache entry: Cached
  // when the cache holds the block or it was taken since the last flush
  // (it goes through the cache then), Changed when the cursor found the
  // table changed on the way (nothing read).
  enum class TPeek { Read, Cached, Changed };
  TPeek PeekHeader(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead, THeaderFields& fields);
  // The kept run that served the header walks last, as this file's window
  // holds it (nothing else here sets that window): block First's image at
  // Base, each next one Stride bytes on. It serves while the window stays,
  // which goes whenever the run may go or change.
  struct THeaderRun {
    std::int32_t First = 1;
    std::int32_t Last = 0;
    const std::uint8_t* Base = nullptr;
    std::int64_t Stride = 0;
  };
  THeaderRun HeaderRun;
  const std::uint8_t* HeaderRunImage(std::int32_t n) const {
    std::int64_t stride = 0;
    if (n < HeaderRun.First || n > HeaderRun.Last || WindowLastFrom(n, stride) != HeaderRun.Last) return nullptr;
    return HeaderRun.Base + (std::int64_t(n) - HeaderRun.First) * HeaderRun.Stride;
  }
  // Makes the kept run that holds block n the header walks' run.
  void KeepHeaderRun(std::int32_t n);
  // For a header walk that goes on past the run it read last: the blocks
  // from n read into HeaderSpan, a span's worth in one call, as the header
  // walks' run; false (nothing read) when the walk does not go on so.
  bool ReadHeaderSpan(std::int32_t n);
  TOverwriteBuffer HeaderSpan;
  // PeekHeader's answer where it is plain to see: block n of a plain file,
  // in the header walks' run, while the cache holds nothing and no block
  // was taken since the last flush. False when PeekHeader must be asked.
  bool PeekRunHeader(std::int32_t n, THeaderFields& fields) const {
    if (Cache.Count() != 0 || FreshBlocks.Size() != 0 || !ValidLink(n)) return false;
    const std::uint8_t* image = HeaderRunImage(n);
    if (!image || IsEncrypted()) return false;
    LoadHeaderFields(image, fields);
    return true;
  }
  static void LoadHeaderFields(const std::uint8_t* image, THeaderFields& fields) {
    fields.Previous = std::int32_t(LoadLE32(image + blkhdr::kPrevious));
    fields.Next = std::int32_t(LoadLE32(image + blkhdr::kNext));
    fields.Used = LoadLE16(image + blkhdr::kUsed);
    fields.Stamp = std::int32_t(LoadLE32(image + blkhdr::kStamp));
    fields.TotalLength = std::int32_t(LoadLE32(image + blkhdr::kTotalLength));
  }
  // PeekHeader for a block no kept run holds (kept null) or of an encrypted
  // file: its header copied, read first if need be, and unscrambled.
  TPeek PeekHeaderApart(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead,
                        const std::uint8_t* kept, THeaderFields& fields);
  // FreeBlob for a chain none of whose blocks the cache holds, with frees
  // deferred: its blocks go to the pending list from their headers alone,
  // the first block's (`head`) read already. False, with nothing freed,
  // when a block needs the cache's road.
  bool FreeChainByHeaders(TFileCursor* cursor, std::int32_t first, const THeaderFields& head, std::int32_t stamp);
  // FreeBlob through the cache: the chain's blocks take cache entries.
  __attribute__((noinline)) void FreeBlobThroughCache(TFileCursor* cursor, std::int32_t firstBlock, bool tolerant,
                                                      std::int32_t recordNumber, std::int32_t stamp);
  // Fetches a block that a chain operation needs; a change found by the
  // cursor on the way is refused, since the chain may no longer be ours.
  TBlock* FetchForChain(TFileCursor* cursor, std::int32_t n, std::int32_t countHint, bool readAhead = true);
  // live: the blocks of live chains by number, when a verification knows them.
  bool IsFreeBlock(TFileCursor* cursor, const TBlock& block, const std::vector<std::uint8_t>* live = nullptr);

  // Marks a block free: stamp 0, linked in as the new free-list head.
  void FreeBlockNow(TBlock& block);
  bool FreeListSound(TFileCursor& cursor, const std::vector<std::uint8_t>* live);
  void RebuildFreeList(TFileCursor& cursor, const std::vector<std::uint8_t>& live);

  std::uint32_t BlockSize = 512;
  std::int32_t BlocksPerRead = 1;
  std::vector<std::uint8_t>* LiveBlocks = nullptr;
  // Lists a pending block whose successor on the list is `next`: through
  // the cache when it holds the block, else by writing its header alone.
  void ListPendingBlock(TFileCursor* cursor, const TFreedBlock& freed, std::int32_t next, bool readRun,
                        std::int32_t countHint);
  // A pending block with the block the list leads on to from it, and
  // whether the cache held it when its span was listed.
  struct TFree {
    TFreedBlock Block;
    std::int32_t Next = 0;
    bool Cached = false;
  };
  // The header a listed pending block gets (scrambled as the file keeps it).
  void PendingHeaderImage(const TFreedBlock& freed, std::int32_t next, std::uint8_t* image) const;
  // Lists `count` pending blocks in rising order by reading their span,
  // marking their headers in it and writing it back with one call; false
  // (nothing done) when the file does not hold the whole span. `alone`:
  // how many of them the cache does not hold.
  bool ListPendingSpan(TFileCursor* cursor, const TFree* frees, std::size_t count, std::size_t alone);
  TOverwriteBuffer SpanImage;
  // The walk of WalkChainHeaders and FreeChainByHeaders from the first
  // block's header (`head`); linksBack asks that each block names the one
  // before it.
  TPeek WalkHeaders(TFileCursor* cursor, std::int32_t first, const THeaderFields& head, std::int32_t stamp,
                    bool linksBack, std::vector<TFreedBlock>& chain, TErrorCode& error);
  // The blocks FreeChainByHeaders walked, with their headers.
  std::vector<TFreedBlock> ChainScratch;
  TPendingBlocks Pending;
  // The blocks a listing takes from Pending, with their links: kept
  // between flushes, so that a large change sizes them once.
  std::vector<TFree> ListingFrees;
  // Blocks taken since the last flush: nothing on disk names them yet.
  TBlockNumberSet FreshBlocks;
  // The block just past the last run read: a miss there is a sequential scan.
  std::int32_t SequentialNext = 0;
  // The block just before the last run read: a miss there is a scan walking back.
  std::int32_t SequentialPrevious = 0;
  // The free block NewBlock took last: the list hands out the blocks of a
  // run freed together one after another, so a take just beside it reads
  // the blocks further on that side at once.
  std::int32_t LastFreeTaken = 0;
};

}  // namespace ldb
