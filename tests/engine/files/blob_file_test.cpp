// BLOB file and BLOB chains: block layout, storing, growing, shrinking and
// freeing values, the free list, locks, verification and damaged chains.
#include <functional>
#include <numeric>

#include "engine/services/compression.h"
#include "platform/os/system.h"
#include "tests/engine/files/data_test_support.h"

namespace ldb::datatest {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(seed + i * 7 + i / 251);
  return bytes;
}

class BlobFileTest : public ::testing::Test {
 public:
  void SetUp() override { Create(); }

  std::string Path() const { return Folder.File("T.BLB"); }

  void Create(std::uint32_t blockSize = 512) {
    File = std::make_unique<TBlobFile>(Host);
    File->FileName = Path();
    File->SetBlockSize(blockSize);
    File->CreateFile();
    File->WriteHeader(true);
    Cursor = std::make_unique<TDirectBlobCursor>(*File);
  }

  void Reopen() {
    File.reset();
    File = std::make_unique<TBlobFile>(Host);
    File->FileName = Path();
    File->SetBlockSize(512);
    File->Open();
    Cursor = std::make_unique<TDirectBlobCursor>(*File);
  }

  void Flush() {
    File->WriteDirtyBlocks();
    File->WriteHeader(false);
  }

  // Stores `value` over the chain at `first` (stored with `oldStamp`) with
  // a new stamp; returns the first block.
  std::int32_t Store(const std::vector<std::uint8_t>& value, std::int32_t first, std::uint32_t oldStamp,
                     std::uint32_t newStamp) {
    TBlobBuffer buffer(*Cursor);
    buffer.FirstBlock = std::uint32_t(first);
    buffer.SetStoredStamp(oldStamp);
    buffer.SetSize(std::int32_t(value.size()));
    if (!value.empty()) std::memcpy(buffer.GetData(), value.data(), value.size());
    buffer.AssignStamp(newStamp);
    buffer.Save();
    EXPECT_FALSE(buffer.Modified);
    return std::int32_t(buffer.FirstBlock);
  }

  std::vector<std::uint8_t> Load(std::int32_t first, std::uint32_t stamp) {
    TBlobBuffer buffer(*Cursor);
    buffer.FirstBlock = std::uint32_t(first);
    buffer.SetStoredStamp(stamp);
    buffer.Load();
    return std::vector<std::uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetSize());
  }

  // Changes one block header field in the cache (as if read from a damaged file).
  void Damage(std::int32_t n, const std::function<void(TBlock&)>& change) {
    TBlock* block = nullptr;
    ASSERT_TRUE(File->GetBlock(nullptr, n, 1, false, block));
    change(*block);
    File->ReleaseBlock(block);
  }

  THost Host;
  TTempFolder Folder;
  std::unique_ptr<TBlobFile> File;
  std::unique_ptr<TDirectBlobCursor> Cursor;
};

TEST_F(BlobFileTest, AThousandByteValueTakesThreeBlocks) {
  EXPECT_EQ(File->GetDataSize(), 494);
  const auto value = Pattern(1000, 3);
  EXPECT_EQ(Store(value, 0, 0, 7), 1);
  Flush();
  const auto bytes = ReadAll(Path());
  ASSERT_EQ(bytes.size(), 512u + 3 * 512u);
  EXPECT_EQ(bytes[8], 5);
  EXPECT_EQ(GetI32(bytes, 9), 0);
  EXPECT_EQ(GetI32(bytes, 13), 4);
  struct Expected {
    std::size_t offset;
    std::int32_t previous, next, used, total;
  };
  for (const Expected& e : {Expected{512, 0, 2, 494, 1000}, Expected{1024, 1, 3, 494, 0},
                            Expected{1536, 2, 0, 12, 0}}) {
    SCOPED_TRACE(e.offset);
    EXPECT_EQ(GetI32(bytes, e.offset + 0), e.previous);
    EXPECT_EQ(GetI32(bytes, e.offset + 4), e.next);
    EXPECT_EQ(GetU16(bytes, e.offset + 8), e.used);
    EXPECT_EQ(GetI32(bytes, e.offset + 10), 7);
    EXPECT_EQ(GetI32(bytes, e.offset + 14), e.total);
  }
  EXPECT_TRUE(std::equal(value.begin() + 988, value.end(), bytes.begin() + 1536 + 18));
  Reopen();
  EXPECT_EQ(Load(1, 7), value);
}

// A stored value always goes into new blocks and its old chain goes to the
// free list afterwards, so the chain a record names on disk is never
// overwritten before the record names the new one.
TEST_F(BlobFileTest, ShrinkingFreesTheTailAndGrowingReusesIt) {
  const std::int32_t first = Store(Pattern(1000, 1), 0, 0, 7);  // blocks 1-3
  // Rewritten as 200 bytes: a new block 4, blocks 1-3 go to the free list.
  const std::int32_t shrunk = Store(Pattern(200, 2), first, 7, 8);
  EXPECT_EQ(shrunk, 4);
  EXPECT_NE(File->GetFreeListHead(), 0);
  EXPECT_EQ(File->GetBlockCount(), 4);
  EXPECT_EQ(Load(shrunk, 8), Pattern(200, 2));
  EXPECT_EQ(CodeOf([&] { Load(first, 7); }), LDB_KEYORRECDELETED);
  // Growing to 1000 again takes the three free blocks.
  const std::int32_t grown = Store(Pattern(1000, 4), shrunk, 8, 9);
  EXPECT_NE(grown, shrunk);
  EXPECT_EQ(File->GetBlockCount(), 4);
  EXPECT_EQ(File->GetFreeListHead(), 4);
  // And to 1500 takes block 4 back and appends the rest.
  const std::int32_t longer = Store(Pattern(1500, 5), grown, 9, 10);
  EXPECT_EQ(File->GetBlockCount(), 7);
  Flush();
  Reopen();
  EXPECT_EQ(Load(longer, 10), Pattern(1500, 5));
  // Storing the empty value frees the whole chain.
  TBlobBuffer empty(*Cursor);
  empty.FirstBlock = std::uint32_t(longer);
  empty.SetStoredStamp(10);
  empty.SetSize(0);
  empty.AssignStamp(11);
  empty.Save();
  EXPECT_EQ(empty.FirstBlock, 0u);
  EXPECT_NE(File->GetFreeListHead(), 0);
  const std::int32_t other = Store(Pattern(3000, 6), 0, 0, 12);
  EXPECT_EQ(File->GetBlockCount(), 7);  // all seven reused
  EXPECT_EQ(Load(other, 12), Pattern(3000, 6));
}

TEST_F(BlobFileTest, FreedBlocksAreReusedLastFreedFirst) {
  for (int i = 0; i < 10; ++i) {
    TBlock* block = File->NewBlock(nullptr);
    File->ReleaseBlock(block);
  }
  for (const std::int32_t n : {5, 9}) {
    TBlock* block = nullptr;
    ASSERT_TRUE(File->GetBlock(nullptr, n, 1, false, block));
    File->FreeBlock(*block);
    File->ReleaseBlock(block);
  }
  EXPECT_EQ(File->GetFreeListHead(), 9);
  std::vector<std::int32_t> taken;
  for (int i = 0; i < 3; ++i) {
    TBlock* block = File->NewBlock(nullptr);
    taken.push_back(block->Number);
    File->ReleaseBlock(block);
  }
  EXPECT_EQ(taken, (std::vector<std::int32_t>{9, 5, 11}));
}

TEST_F(BlobFileTest, LoadingAReplacedValueIsRefused) {
  const std::int32_t first = Store(Pattern(600, 1), 0, 0, 7);
  EXPECT_EQ(CodeOf([&] { Load(first, 6); }), LDB_KEYORRECDELETED);
  // So is rewriting it: the chain no longer belongs to the value we hold.
  EXPECT_EQ(CodeOf([&] { Store(Pattern(10, 1), first, 6, 8); }), LDB_KEYORRECDELETED);
  EXPECT_EQ(Load(first, 7), Pattern(600, 1));
}

TEST_F(BlobFileTest, EncryptedBlocksScrambleHeaderAndDataSeparately) {
  Host.Encrypted = true;
  Create();
  const auto value = Pattern(100, 9);
  Store(value, 0, 0, 7);
  Flush();
  const auto bytes = ReadAll(Path());
  std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 512);
  UnscrambleBuffer(header.data(), 512, kDataScrambleSeed);
  EXPECT_EQ(header[8], 5);
  EXPECT_EQ(GetI32(header, 13), 2);
  std::vector<std::uint8_t> block(bytes.begin() + 512, bytes.begin() + 1024);
  std::vector<std::uint8_t> asOneRun = block;
  UnscrambleBuffer(block.data(), 18, kDataScrambleSeed);
  UnscrambleBuffer(block.data() + 18, 494, kDataScrambleSeed);
  EXPECT_EQ(GetU16(block, 8), 100);
  EXPECT_EQ(GetI32(block, 14), 100);
  EXPECT_TRUE(std::equal(value.begin(), value.end(), block.begin() + 18));
  UnscrambleBuffer(asOneRun.data(), 512, kDataScrambleSeed);
  EXPECT_FALSE(std::equal(value.begin(), value.end(), asOneRun.begin() + 18));
  Reopen();
  EXPECT_EQ(Load(1, 7), value);
}

TEST_F(BlobFileTest, EmptyingKeepsTheChangeCounter) {
  Store(Pattern(2000, 1), 0, 0, 7);
  Flush();
  const std::int32_t counter = File->GetChangeCount();
  File->DiscardBlocks();
  File->Empty();
  EXPECT_EQ(File->GetChangeCount(), counter);
  EXPECT_EQ(File->GetBlockCount(), 0);
  EXPECT_EQ(ReadAll(Path()).size(), 512u);
  File->WriteHeader(false);
  EXPECT_EQ(File->GetChangeCount(), counter + 1);
}

TEST_F(BlobFileTest, BlockCacheEvictsOrGrowsLikeTheRecordCache) {
  Host.BlobCount = 4;
  Create();
  Host.Transaction = true;
  Store(Pattern(494 * 6, 1), 0, 0, 7);
  EXPECT_EQ(File->BlockWrites(), 0);
  EXPECT_EQ(File->BlockCacheCapacity(), 4u + 32u);
  Host.Transaction = false;
  File->TrimBlockCache();
  EXPECT_EQ(File->BlockWrites(), 1);  // blocks 1-6 in one run
  EXPECT_EQ(File->CachedBlockCount(), 4u);
  EXPECT_EQ(File->BlockCacheCapacity(), 4u);
  Store(Pattern(494 * 6, 2), 0, 0, 8);
  EXPECT_GE(File->BlockWrites(), 2);
  EXPECT_EQ(File->CachedBlockCount(), 4u);
  Flush();
  Reopen();
  EXPECT_EQ(Load(1, 7), Pattern(494 * 6, 1));
  EXPECT_EQ(Load(7, 8), Pattern(494 * 6, 2));
}

TEST_F(BlobFileTest, ReadersShareAndTheWriterWaitsForThem) {
  plat::ScopedRetryPolicy quick({5, std::chrono::milliseconds(0)});
  Flush();
  Reopen();  // created files are held exclusively
  TBlobFile reader(Host), writer(Host);
  reader.FileName = writer.FileName = Path();
  reader.SetBlockSize(512);
  writer.SetBlockSize(512);
  reader.Open();
  writer.Open();
  std::int32_t a = 0, b = 0;
  ASSERT_TRUE(File->ReadLock(a));
  ASSERT_TRUE(reader.ReadLock(b));
  EXPECT_NE(a, b);
  const auto slotByte = [](std::int32_t r) {
    const std::string at = std::to_string(4294967295LL - r);
    return at + "-" + at;
  };
  auto expected = std::vector<std::string>{slotByte(a), slotByte(b)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(LockRanges(Path()), expected);
  EXPECT_FALSE(writer.WriteLock());
  EXPECT_TRUE(File->ReadUnlock(a));
  EXPECT_FALSE(writer.WriteLock());
  EXPECT_TRUE(reader.ReadUnlock(b));
  EXPECT_TRUE(writer.WriteLock());
  EXPECT_EQ(LockRanges(Path()), (std::vector<std::string>{"4294901759-4294967294"}));
  EXPECT_FALSE(reader.ReadLock(b));
  EXPECT_TRUE(writer.WriteUnlock());
}

TEST_F(BlobFileTest, VerifyFileReportsAndRepairsTheHeader) {
  Store(Pattern(1000, 1), 0, 0, 7);
  Flush();
  auto bytes = ReadAll(Path());
  bytes.resize(bytes.size() + 100, 0);
  PutI32(bytes, 9, 77);
  WriteAll(Path(), bytes);
  Reopen();
  // The head is refused by what would follow it, not by the open.
  EXPECT_EQ(CodeOf([&] { File->CheckHeader(); }), LDB_NONE);
  EXPECT_EQ(CodeOf([&] { File->RequireFreeListHead(); }), LDB_MEMOCORRUPT);
  TCursor cursor;
  EXPECT_FALSE(File->VerifyFile(cursor, true));
  EXPECT_EQ(cursor.Log, (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries",
                                                   "Invalid free BLOB block pointer in header"}));
  cursor.Log.clear();
  EXPECT_FALSE(File->VerifyFile(cursor, false));
  EXPECT_EQ(cursor.Log[0], "BLOB blocks not aligned on even block size boundaries, error fixed");
  File->WriteHeader(false);
  EXPECT_EQ(ReadAll(Path()).size(), 2048u);
  cursor.Log.clear();
  EXPECT_TRUE(File->VerifyFile(cursor, true));
  EXPECT_TRUE(cursor.Log.empty());
  EXPECT_EQ(CodeOf([&] { File->CheckHeader(); }), LDB_NONE);
  EXPECT_EQ(CodeOf([&] { File->RequireFreeListHead(); }), LDB_NONE);
}

TEST_F(BlobFileTest, VerifyBlobFindsASelfLinkedBlock) {
  const std::int32_t first = Store(Pattern(1000, 1), 0, 0, 7);
  Damage(2, [](TBlock& b) { b.SetNext(2); });
  EXPECT_EQ(CodeOf([&] { Load(first, 7); }), LDB_MEMOCORRUPT);
  TCursor cursor;
  std::int32_t start = first;
  EXPECT_FALSE(File->VerifyBlob(cursor, true, false, 42, 7, start));
  ASSERT_FALSE(cursor.Log.empty());
  EXPECT_EQ(cursor.Log[0], "Recursive intra-block pointer in BLOB file for physical record # 42");
  cursor.Log.clear();
  EXPECT_FALSE(File->VerifyBlob(cursor, false, false, 42, 7, start));
  EXPECT_EQ(cursor.Log[0], "Recursive intra-block pointer in BLOB file for physical record # 42, error fixed");
  // The repair cut the chain after block 2 and set the length it now holds.
  cursor.Log.clear();
  EXPECT_TRUE(File->VerifyBlob(cursor, true, false, 42, 7, start));
  EXPECT_EQ(Load(first, 7).size(), 988u);
}

TEST_F(BlobFileTest, VerifyBlobOfASoundChainLogsNothing) {
  const std::int32_t first = Store(Pattern(3000, 1), 0, 0, 7);
  TCursor cursor;
  std::int32_t start = first;
  EXPECT_TRUE(File->VerifyBlob(cursor, true, false, 1, 7, start));
  EXPECT_TRUE(File->VerifyBlob(cursor, false, false, 1, 7, start));
  EXPECT_TRUE(cursor.Log.empty());
  start = 0;
  EXPECT_TRUE(File->VerifyBlob(cursor, true, false, 1, 7, start));
}

// Two values: X in blocks 1-3 (stamp 7), Y in blocks 4-6 (stamp 9). Each
// damage must end in an error that frees and overwrites nothing.
TEST_F(BlobFileTest, DamagedChainsNeverTouchOtherBlocks) {
  struct Case {
    const char* what;
    std::function<void(BlobFileTest&)> damage;
    std::function<void(BlobFileTest&)> use;
    TErrorCode code;
  };
  const auto loadX = [](BlobFileTest& t) { t.Load(1, 7); };
  const auto rewriteX = [](BlobFileTest& t) { t.Store(Pattern(2500, 3), 1, 7, 20); };
  const auto shrinkX = [](BlobFileTest& t) { t.Store(Pattern(10, 3), 1, 7, 20); };
  const auto freeX = [](BlobFileTest& t) {
    std::int32_t first = 1;
    t.File->FreeBlob(nullptr, first, false, 1, 7);
  };
  const auto freeXTolerant = [](BlobFileTest& t) {
    std::int32_t first = 1;
    t.File->FreeBlob(nullptr, first, true, 1, 7);
  };
  const auto newBlock = [](BlobFileTest& t) {
    TBlock* block = t.File->NewBlock(nullptr);
    t.File->ReleaseBlock(block);
  };
  const auto link = [](std::int32_t n, std::int32_t next) {
    return [n, next](BlobFileTest& t) { t.Damage(n, [next](TBlock& b) { b.SetNext(next); }); };
  };
  const std::vector<Case> cases = {
      {"loop back to the first block", link(2, 1), loadX, LDB_MEMOCORRUPT},
      {"loop on rewrite", link(3, 2), rewriteX, LDB_MEMOCORRUPT},
      {"loop on shrink", link(3, 2), shrinkX, LDB_MEMOCORRUPT},
      {"loop on free", link(3, 2), freeX, LDB_MEMOCORRUPT},
      {"loop on tolerant free", link(3, 1), freeXTolerant, LDB_MEMOCORRUPT},
      {"crossing into another value", link(2, 5), loadX, LDB_MEMOCORRUPT},
      {"crossing on rewrite", link(2, 5), rewriteX, LDB_MEMOCORRUPT},
      {"crossing on free", link(3, 5), freeX, LDB_MEMOCORRUPT},
      {"link past the file", link(2, 60), loadX, LDB_MEMOCORRUPT},
      {"negative link", link(2, -3), freeX, LDB_MEMOCORRUPT},
      {"huge length", [](BlobFileTest& t) { t.Damage(1, [](TBlock& b) { b.SetTotalLength(0x7FFFFFFF); }); },
       loadX, LDB_MEMOCORRUPT},
      {"negative length", [](BlobFileTest& t) { t.Damage(1, [](TBlock& b) { b.SetTotalLength(-4); }); },
       rewriteX, LDB_MEMOCORRUPT},
      {"length longer than the chain", [](BlobFileTest& t) { t.Damage(1, [](TBlock& b) { b.SetTotalLength(1400); }); },
       loadX, LDB_ENDOFBLOB},
      {"free list past the file", [](BlobFileTest& t) { t.File->SetFreeListHead(99); }, newBlock, LDB_MEMOCORRUPT},
      {"free list naming a live block", [](BlobFileTest& t) { t.File->SetFreeListHead(5); }, newBlock,
       LDB_MEMOCORRUPT},
      {"free list naming the last block of a value", [](BlobFileTest& t) { t.File->SetFreeListHead(3); },
       newBlock, LDB_MEMOCORRUPT},
      {"wrong previous link", [](BlobFileTest& t) { t.Damage(3, [](TBlock& b) { b.SetPrevious(1); }); }, loadX,
       LDB_MEMOCORRUPT},
      {"wrong previous link on rewrite", [](BlobFileTest& t) { t.Damage(3, [](TBlock& b) { b.SetPrevious(1); }); },
       rewriteX, LDB_MEMOCORRUPT},
      {"first block of another value on rewrite", [](BlobFileTest& t) { t.Damage(1, [](TBlock& b) { b.SetStamp(8); }); },
       rewriteX, LDB_KEYORRECDELETED},
      {"block of another value inside the chain on rewrite",
       [](BlobFileTest& t) { t.Damage(2, [](TBlock& b) { b.SetStamp(9); }); }, shrinkX, LDB_MEMOCORRUPT},
      {"chain longer than its length on rewrite",
       [](BlobFileTest& t) { t.Damage(1, [](TBlock& b) { b.SetTotalLength(400); }); }, rewriteX, LDB_MEMOCORRUPT},
      {"empty length on rewrite", [](BlobFileTest& t) { t.Damage(1, [](TBlock& b) { b.SetTotalLength(0); }); },
       shrinkX, LDB_MEMOCORRUPT},
      {"free list into itself", [](BlobFileTest& t) {
         t.File->SetFreeListHead(3);
         t.Damage(3, [](TBlock& b) { b.SetNext(3); });
       }, newBlock, LDB_MEMOCORRUPT},
  };
  // Damage in the cache, and damage on disk met by a file that defers its
  // frees (as a table's does) with nothing cached: a chain then goes to
  // the pending list by its headers alone, after the same checks.
  for (const bool onDisk : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (onDisk ? ", on disk, frees deferred" : ""));
      Create();
      Store(Pattern(1000, 1), 0, 0, 7);
      Store(Pattern(1000, 2), 0, 0, 9);
      c.damage(*this);
      if (onDisk) {
        Flush();
        Reopen();
        File->DeferFrees = true;
      }
      const std::int32_t head = File->GetFreeListHead();
      const std::int32_t count = File->GetBlockCount();
      EXPECT_EQ(CodeOf([&] { c.use(*this); }), c.code);
      EXPECT_EQ(File->GetFreeListHead(), head);
      EXPECT_EQ(File->GetBlockCount(), count);
      EXPECT_FALSE(File->HasPendingFrees());
      EXPECT_EQ(Load(4, 9), Pattern(1000, 2));
      EXPECT_EQ(File->BlocksInUse(), 0u);
    }
  }
}

TEST_F(BlobFileTest, DamagedHeadersGiveTheirErrors) {
  TBlobFile file(Host);
  EXPECT_EQ(CodeOf([&] { file.SetBlockSize(18); }), LDB_HEADERCORRUPT);
  EXPECT_EQ(CodeOf([&] { file.SetBlockSize(70000); }), LDB_HEADERCORRUPT);
  EXPECT_EQ(CodeOf([&] { file.SetBlockSize(0); }), LDB_NONE);
  EXPECT_EQ(file.GetBlockSize(), 512u);
  EXPECT_EQ(CodeOf([&] { file.SetBlockSize(19); }), LDB_NONE);
  EXPECT_EQ(file.GetDataSize(), 1);

  Store(Pattern(1000, 1), 0, 0, 7);
  Flush();
  const auto sound = ReadAll(Path());
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    TErrorCode code;
  };
  const std::vector<Case> cases = {
      {"old version", [](auto& b) { b[8] = 4; }, LDB_OLDVERSION},
      {"short header", [](auto& b) { b.resize(300); }, LDB_READERR},
      {"negative block count", [](auto& b) { PutI32(b, 13, -8); }, LDB_MEMOCORRUPT},
      {"blocks missing from the file", [](auto& b) { b.resize(512 + 512 + 100); }, LDB_READERR},
      // Found by fuzzing: neither may wrap the count or size the buffer.
      {"lowest next block number", [](auto& b) { PutI32(b, 13, INT32_MIN); }, LDB_MEMOCORRUPT},
      {"header promising a billion blocks under a 2 GB length",
       [](auto& b) {
         PutI32(b, 13, 0x43000000);
         PutI32(b, 512 + 14, 0x7FFFFFFF);
       },
       LDB_READERR},  // the blocks the length asks for are not in the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = sound;
    c.damage(bytes);
    File.reset();
    WriteAll(Path(), bytes);
    Host.Written = false;
    EXPECT_EQ(CodeOf([&] {
                Reopen();
                Load(1, 7);
              }),
              c.code);
  }
}

// A free block whose next link names a block of a live value: the block
// is refused when its turn comes, and the value keeps its data.
TEST_F(BlobFileTest, FreeListLeadingIntoALiveValueIsRefused) {
  Store(Pattern(1000, 1), 0, 0, 7);       // blocks 1-3
  Store(Pattern(1000, 2), 0, 0, 9);       // blocks 4-6
  std::int32_t z = Store(Pattern(1000, 3), 0, 0, 11);  // blocks 7-9
  ASSERT_TRUE(File->FreeBlob(nullptr, z, false, 3, 11));
  ASSERT_EQ(File->GetFreeListHead(), 9);
  Damage(9, [](TBlock& b) { b.SetNext(5); });
  TBlock* block = File->NewBlock(nullptr);
  EXPECT_EQ(block->Number, 9);
  File->ReleaseBlock(block);
  EXPECT_EQ(CodeOf([&] { File->ReleaseBlock(block = File->NewBlock(nullptr)); }), LDB_MEMOCORRUPT);
  // Verification finds the list leading into the live value, and repair
  // gives the list up.
  Flush();
  TCursor cursor;
  EXPECT_FALSE(File->VerifyFile(cursor, true));
  EXPECT_EQ(cursor.Log, std::vector<std::string>{"Invalid free BLOB block pointer in header"});
  cursor.Log.clear();
  EXPECT_FALSE(File->VerifyFile(cursor, false));
  EXPECT_EQ(cursor.Log, std::vector<std::string>{"Invalid free BLOB block pointer in header, error fixed"});
  EXPECT_EQ(File->GetFreeListHead(), 0);
  EXPECT_EQ(Load(1, 7), Pattern(1000, 1));
  EXPECT_EQ(Load(4, 9), Pattern(1000, 2));
  EXPECT_EQ(File->BlocksInUse(), 0u);
}

// A freed block carries no value's stamp, so a record that still names it
// reads as replaced rather than as somebody else's data.
TEST_F(BlobFileTest, FreedBlocksLoseTheirStamp) {
  std::int32_t first = Store(Pattern(1000, 1), 0, 0, 7);
  ASSERT_TRUE(File->FreeBlob(nullptr, first, false, 1, 7));
  EXPECT_EQ(CodeOf([&] { Load(1, 7); }), LDB_KEYORRECDELETED);
}

// Verification reports what the loader refuses: here a block that does not
// name the block before it.
TEST_F(BlobFileTest, VerifyBlobReportsAWrongPreviousLink) {
  const std::int32_t first = Store(Pattern(1000, 1), 0, 0, 7);
  Damage(3, [](TBlock& b) { b.SetPrevious(1); });
  EXPECT_EQ(CodeOf([&] { Load(first, 7); }), LDB_MEMOCORRUPT);
  TCursor cursor;
  std::int32_t start = first;
  EXPECT_FALSE(File->VerifyBlob(cursor, true, false, 5, 7, start));
  EXPECT_EQ(cursor.Log, std::vector<std::string>{"Invalid intra-block pointer in BLOB file for physical record # 5"});
  cursor.Log.clear();
  EXPECT_FALSE(File->VerifyBlob(cursor, false, false, 5, 7, start));
  EXPECT_EQ(cursor.Log,
            std::vector<std::string>{"Invalid intra-block pointer in BLOB file for physical record # 5, error fixed"});
  cursor.Log.clear();
  EXPECT_TRUE(File->VerifyBlob(cursor, true, false, 5, 7, start));
  EXPECT_EQ(Load(first, 7), Pattern(1000, 1));
}

// Values stored one after another are loaded with few reads: a scan in file
// order reads the blocks ahead of it. Those extra blocks are a guess, so a
// file shorter than its header says still gives every value it holds, and
// only a value beyond its end is a read error.
TEST_F(BlobFileTest, AScanInFileOrderReadsAheadButNeverPastTheFile) {
  constexpr std::int32_t kValues = 60, kKept = 40;
  for (std::int32_t i = 1; i <= kValues; ++i) ASSERT_EQ(Store(Pattern(100, std::uint8_t(i)), 0, 0, i), i);
  Flush();
  auto bytes = ReadAll(Path());
  ASSERT_EQ(bytes.size(), 512u + kValues * 512u);
  bytes.resize(512 + kKept * 512);
  WriteAll(Path(), bytes);
  Reopen();
  EXPECT_EQ(File->GetBlockCount(), kValues);
  for (std::int32_t i = 1; i <= kKept; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Load(i, std::uint32_t(i)), Pattern(100, std::uint8_t(i)));
    if (i == 2) {
      // The blocks after it came with the same read.
      EXPECT_TRUE(File->HoldsBlock(3));
      EXPECT_TRUE(File->HoldsBlock(kKept));
    }
  }
  EXPECT_EQ(CodeOf([&] { Load(kKept + 1, kKept + 1); }), LDB_READERR);
}

// Records reused from a free list (the last freed first) meet their values
// in falling block order: such a walk reads the blocks before it with one
// call, and every value still reads as stored.
TEST_F(BlobFileTest, AScanWalkingBackReadsTheBlocksBeforeItInOneGo) {
  constexpr std::int32_t kValues = 60;
  for (std::int32_t i = 1; i <= kValues; ++i) ASSERT_EQ(Store(Pattern(100, std::uint8_t(i)), 0, 0, i), i);
  Flush();
  Reopen();
  for (std::int32_t i = kValues; i >= 1; --i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Load(i, std::uint32_t(i)), Pattern(100, std::uint8_t(i)));
    if (i == kValues - 1) {
      EXPECT_TRUE(File->HoldsBlock(kValues - 2));
      EXPECT_TRUE(File->HoldsBlock(kValues - 20));
    }
  }
  // A walk forward again still gets the blocks as stored.
  for (std::int32_t i = 1; i <= kValues; i += 7) EXPECT_EQ(Load(i, std::uint32_t(i)), Pattern(100, std::uint8_t(i)));
}

// Blocks given back while the file may still name them join the free list
// at the flush as if each had been freed when asked (last freed first, so a
// chain is listed against its own order), whichever order the flush reads
// them in; later stores take them in that order, and the values that stayed
// are untouched.
TEST_F(BlobFileTest, BlocksGivenBackBeforeAFlushAreListedLastFreedFirst) {
  File->DeferFrees = true;
  constexpr std::int32_t kValues = 12;
  const auto sizeOf = [](std::int32_t i) { return std::size_t(i % 3 == 0 ? 1000 : 100); };
  std::vector<std::int32_t> first(kValues + 1);
  for (std::int32_t i = 1; i <= kValues; ++i) first[i] = Store(Pattern(sizeOf(i), std::uint8_t(i)), 0, 0, i);
  Flush();
  File->ForgetFreshBlocks();
  // Value 3 (three blocks) goes first and is listed by a flush of its own.
  std::int32_t chain = first[3];
  ASSERT_TRUE(File->FreeBlob(nullptr, chain, false, 0, 3));
  EXPECT_EQ(File->GetFreeListHead(), 0);
  ASSERT_TRUE(File->ReleasePendingFrees(nullptr));
  Flush();
  // Then values 10, 2 and 6 (one, one and three blocks), in that order.
  for (const std::int32_t i : {10, 2, 6}) {
    chain = first[i];
    ASSERT_TRUE(File->FreeBlob(nullptr, chain, false, 0, i));
  }
  EXPECT_EQ(File->GetFreeListHead(), first[3] + 2);  // nothing more listed before the flush
  ASSERT_TRUE(File->ReleasePendingFrees(nullptr));
  Flush();
  Reopen();
  const std::vector<std::int32_t> expected = {first[6] + 2, first[6] + 1, first[6],     first[2],
                                              first[10],    first[3] + 2, first[3] + 1, first[3]};
  std::vector<std::int32_t> taken;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    TBlock* block = File->NewBlock(nullptr);
    taken.push_back(block->Number);
    File->ReleaseBlock(block);
  }
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(File->GetFreeListHead(), 0);
  for (std::int32_t i = 1; i <= kValues; ++i) {
    if (i == 2 || i == 3 || i == 6 || i == 10) continue;
    EXPECT_EQ(Load(first[i], std::uint32_t(i)), Pattern(sizeOf(i), std::uint8_t(i))) << i;
  }
}

// A value rewritten over a chain the cache does not hold, with frees
// deferred as a table defers them, walks the old chain from its headers:
// the old blocks take no cache entry, go to the pending list with the
// fields their headers had, and after the listing come back last freed
// first (a chain in the reverse of its order), every other value intact.
TEST_F(BlobFileTest, ARewriteOverAnUncachedChainGivesItBackFromItsHeaders) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Host.Encrypted = encrypted;
    Create();
    // Values 1-4: blocks 1, 2-4, 5, 6-7.
    const std::vector<std::size_t> sizes = {100, 1400, 200, 900};
    std::vector<std::int32_t> first;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      first.push_back(Store(Pattern(sizes[i], std::uint8_t(i + 1)), 0, 0, std::uint32_t(i + 1)));
    ASSERT_EQ(first, (std::vector<std::int32_t>{1, 2, 5, 6}));
    Flush();
    Reopen();
    File->DeferFrees = true;
    const auto before = ReadAll(Path());
    // Value 2 rewritten (two new blocks, 8-9), then value 4 (one, block 10).
    const std::int32_t second = Store(Pattern(600, 20), first[1], 2, 22);
    const std::int32_t fourth = Store(Pattern(50, 40), first[3], 4, 44);
    EXPECT_EQ(second, 8);
    EXPECT_EQ(fourth, 10);
    EXPECT_EQ(File->CachedBlockCount(), 3u);  // the new blocks alone
    EXPECT_TRUE(File->HasPendingFrees());
    EXPECT_EQ(File->GetFreeListHead(), 0);
    ASSERT_TRUE(File->ReleasePendingFrees(nullptr));
    Flush();
    const auto after = ReadAll(Path());
    const auto header = [&](const std::vector<std::uint8_t>& bytes, std::int32_t n) {
      std::vector<std::uint8_t> h(bytes.begin() + 512 + (n - 1) * 512, bytes.begin() + 512 + (n - 1) * 512 + 18);
      if (encrypted) UnscrambleBuffer(h.data(), 18, kDataScrambleSeed);
      return h;
    };
    // Listed last freed first: 7, 6, 4, 3, 2; each keeps its other fields.
    const std::vector<std::pair<std::int32_t, std::int32_t>> links = {{2, 0}, {3, 2}, {4, 3}, {6, 4}, {7, 6}};
    for (const auto& [n, next] : links) {
      SCOPED_TRACE(n);
      const auto was = header(before, n), now = header(after, n);
      EXPECT_EQ(GetI32(now, 0), GetI32(was, 0));
      EXPECT_EQ(GetI32(now, 4), next);
      EXPECT_EQ(GetU16(now, 8), GetU16(was, 8));
      EXPECT_EQ(GetI32(now, 10), 0);
      EXPECT_EQ(GetI32(now, 14), GetI32(was, 14));
    }
    EXPECT_EQ(File->GetFreeListHead(), 7);
    Reopen();
    std::vector<std::int32_t> taken;
    for (int i = 0; i < 5; ++i) {
      TBlock* block = File->NewBlock(nullptr);
      taken.push_back(block->Number);
      File->ReleaseBlock(block);
    }
    EXPECT_EQ(taken, (std::vector<std::int32_t>{7, 6, 4, 3, 2}));
    Reopen();
    EXPECT_EQ(Load(1, 1), Pattern(100, 1));
    EXPECT_EQ(Load(8, 22), Pattern(600, 20));
    EXPECT_EQ(Load(5, 3), Pattern(200, 3));
    EXPECT_EQ(Load(10, 44), Pattern(50, 40));
    File.reset();
  }
  Host.Encrypted = false;
}

// A block given back while the file still names it, and gone from the
// cache by the time it is listed, gets its header written alone, or, among
// close neighbours, through one read and one write of their span: either
// way the header's free mark and link, its other fields and its data area
// as they were, scrambled as a block header is in an encrypted file. A span
// of freed blocks alone is written without that read, its data areas
// blank (nothing reads a free block's data again). A
// freed block the cache holds again is listed through the cache. Isolated
// blocks and runs of neighbours alike end up on the list last freed first,
// every other block of the file is untouched, and the list hands them out
// again before the file grows, each once, read from the caches as they
// stand after the listing and from the file alike.
TEST_F(BlobFileTest, FreedBlocksTheCacheNoLongerHoldsAreListedAsIfReadAgain) {
  struct TCase {
    const char* Name;
    bool Encrypted;
    std::vector<std::int32_t> Freed;  // values (1-based) given back, in this order
    std::vector<std::int32_t> Held = {12, 13, 1};  // values loaded afterwards
    // Bytes of blocks cached while freeing: a cache of two pushes out what
    // is freed; a larger one keeps what the frees read in runs beside it.
    std::int32_t CacheBytes = 1024;
    // Blocks first..last: a span of freed blocks alone, written blank.
    std::pair<std::int32_t, std::int32_t> Blank = {0, -1};
  };
  // Values 1-30 take one block each (blocks 1-30), value 31 blocks 31-33.
  const std::vector<TCase> cases = {
      {"isolated", false, {4, 9, 27, 15}},
      {"isolated, encrypted", true, {4, 9, 27, 15}},
      {"neighbours and a chain", false, {20, 21, 22, 31, 2, 24}},
      {"neighbours and a chain, encrypted", true, {20, 21, 22, 31, 2, 24}},
      {"a run in file order with gaps", false, {3, 4, 5, 6, 8, 9, 10, 11, 14, 16, 17, 18, 19, 20, 21, 22}},
      {"a run against file order, encrypted", true, {31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21}, {12, 13, 1}, 1024, {21, 33}},
      {"a run with blocks cached again", false, {9, 10, 11, 12, 13, 14, 15, 16}, {15, 1, 12}},
      {"a run with blocks cached again, encrypted", true, {16, 15, 14, 13, 12, 11, 10}, {13, 1}},
      {"runs apart in scattered order", false, {7, 26, 8, 27, 9, 28, 10, 29, 2}, {12, 13, 1}, 1024, {26, 29}},
      {"a run read ahead while freed", false, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {}, 32768, {5, 20}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Host.Encrypted = c.Encrypted;
    Host.BlobBytes = 32768;
    Create();
    std::vector<std::int32_t> first(32);
    for (std::int32_t i = 1; i <= 30; ++i) first[i] = Store(Pattern(100, std::uint8_t(i)), 0, 0, 100 + i);
    first[31] = Store(Pattern(1200, 31), 0, 0, 131);
    ASSERT_EQ(first[31], 31);
    Flush();
    Host.BlobBytes = c.CacheBytes;
    Reopen();
    File->DeferFrees = true;
    const auto before = ReadAll(Path());
    std::vector<std::int32_t> freedBlocks;  // in the order given back
    for (const std::int32_t v : c.Freed) {
      std::int32_t chain = first[v];
      ASSERT_TRUE(File->FreeBlob(nullptr, chain, false, 0, 100 + v));
      for (std::int32_t k = 0; k < (v == 31 ? 3 : 1); ++k) freedBlocks.push_back(first[v] + k);
    }
    // A chain walk holds blocks beyond the cache's size, which it then
    // grows: trimmed, it keeps the blocks loaded last.
    for (const std::int32_t v : c.Held)
      ASSERT_EQ(Load(first[v], std::uint32_t(100 + v)), Pattern(100, std::uint8_t(v)));
    File->TrimBlockCache();
    for (const std::int32_t n : freedBlocks)
      if (c.CacheBytes <= 1024 && std::find(c.Held.begin(), c.Held.end(), n) == c.Held.end())
        ASSERT_FALSE(File->HoldsBlock(n)) << n;
    ASSERT_TRUE(File->ReleasePendingFrees(nullptr));
    Flush();
    EXPECT_EQ(File->GetFreeListHead(), freedBlocks.back());

    const auto after = ReadAll(Path());
    ASSERT_EQ(after.size(), before.size());
    const auto header = [&](const std::vector<std::uint8_t>& bytes, std::int32_t n) {
      std::vector<std::uint8_t> h(bytes.begin() + 512 + (n - 1) * 512, bytes.begin() + 512 + (n - 1) * 512 + 18);
      if (c.Encrypted) UnscrambleBuffer(h.data(), 18, kDataScrambleSeed);
      return h;
    };
    for (std::int32_t n = 1; n <= 33; ++n) {
      SCOPED_TRACE(n);
      const std::size_t at = 512 + std::size_t(n - 1) * 512;
      const auto listed = std::find(freedBlocks.begin(), freedBlocks.end(), n);
      if (listed == freedBlocks.end()) {
        EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + 512, after.begin() + at));
        continue;
      }
      // The data area as it was (or blank); the header with the free mark
      // and the link.
      if (n >= c.Blank.first && n <= c.Blank.second)
        EXPECT_TRUE(std::all_of(after.begin() + at + 18, after.begin() + at + 512, [](std::uint8_t b) { return b == 0; }));
      else
        EXPECT_TRUE(std::equal(before.begin() + at + 18, before.begin() + at + 512, after.begin() + at + 18));
      const auto was = header(before, n), now = header(after, n);
      const std::int32_t next = listed == freedBlocks.begin() ? 0 : *(listed - 1);
      EXPECT_EQ(GetI32(now, 0), GetI32(was, 0));
      EXPECT_EQ(GetI32(now, 4), next);
      EXPECT_EQ(GetU16(now, 8), GetU16(was, 8));
      EXPECT_EQ(GetI32(now, 10), 0);
      EXPECT_EQ(GetI32(now, 14), GetI32(was, 14));
    }

    // Taken first from the file as this object holds it, then from the
    // file as the listing left it, opened anew.
    for (const bool reopened : {false, true}) {
      SCOPED_TRACE(reopened ? "reopened" : "as held");
      if (reopened) {
        File.reset();
        WriteAll(Path(), after);
        Reopen();
      }
      std::vector<std::int32_t> taken;
      for (std::size_t i = 0; i < freedBlocks.size(); ++i) {
        TBlock* block = nullptr;
        ASSERT_NO_THROW(block = File->NewBlock(nullptr));
        taken.push_back(block->Number);
        File->ReleaseBlock(block);
      }
      EXPECT_EQ(taken, std::vector<std::int32_t>(freedBlocks.rbegin(), freedBlocks.rend()));
      EXPECT_EQ(File->GetFreeListHead(), 0);
      TBlock* appended = File->NewBlock(nullptr);
      EXPECT_EQ(appended->Number, 34);
      File->ReleaseBlock(appended);
      for (std::int32_t v = 1; v <= 30; ++v) {
        if (std::find(c.Freed.begin(), c.Freed.end(), v) != c.Freed.end()) continue;
        EXPECT_EQ(Load(first[v], std::uint32_t(100 + v)), Pattern(100, std::uint8_t(v))) << v;
      }
    }
    File.reset();
  }
  Host.Encrypted = false;
}

// A free list of neighbouring blocks is taken again with few reads: the
// blocks beside the one taken come with it, in the direction the list
// walks. A damaged link on the way is still refused as before, and nothing
// is taken through it.
TEST_F(BlobFileTest, AFreeListOfNeighboursIsTakenWithItsChecks) {
  for (const bool falling : {true, false}) {
    SCOPED_TRACE(falling ? "falling" : "rising");
    Host.BlobBytes = 32768;
    Create();
    constexpr std::int32_t kValues = 60;
    for (std::int32_t i = 1; i <= kValues; ++i) ASSERT_EQ(Store(Pattern(100, std::uint8_t(i)), 0, 0, i), i);
    Flush();
    // Values 11-50 freed in file order list their blocks falling, in the
    // other order rising.
    for (std::int32_t k = 0; k < 40; ++k) {
      std::int32_t chain = falling ? 11 + k : 50 - k;
      ASSERT_TRUE(File->FreeBlob(nullptr, chain, false, 0, falling ? 11 + k : 50 - k));
    }
    Flush();
    auto bytes = ReadAll(Path());
    // The link of the 25th block on the list leads into value 5.
    const std::int32_t damaged = falling ? 50 - 24 : 11 + 24;
    StoreLE32(bytes.data() + 512 + (damaged - 1) * 512 + 4, 5);
    WriteAll(Path(), bytes);
    Host.BlobBytes = 4096;
    Reopen();
    std::vector<std::int32_t> taken;
    for (std::int32_t k = 0; k < 25; ++k) {
      TBlock* block = File->NewBlock(nullptr);
      taken.push_back(block->Number);
      File->ReleaseBlock(block);
      if (k == 1) EXPECT_TRUE(File->HoldsBlock(falling ? 47 : 14));
    }
    EXPECT_EQ(taken.back(), damaged);
    for (std::size_t k = 1; k < taken.size(); ++k) EXPECT_EQ(taken[k], taken[k - 1] + (falling ? -1 : 1));
    TBlock* block = nullptr;
    EXPECT_EQ(CodeOf([&] { File->ReleaseBlock(block = File->NewBlock(nullptr)); }), LDB_MEMOCORRUPT);
    EXPECT_EQ(File->BlocksInUse(), 0u);
    for (std::int32_t v : {1, 5, 10, 51, 60}) EXPECT_EQ(Load(v, std::uint32_t(v)), Pattern(100, std::uint8_t(v))) << v;
    File.reset();
  }
}

// A value of one block, given back while frees wait for the flush and
// nothing is cached, goes to the pending list from its header alone; a
// longer chain is walked from its headers. Either way every check of the
// walk through the cache holds: the header must carry the value's stamp, a
// next link must lie in the file and the chain may take no more blocks than
// its length needs, meet no block twice. A damaged value is refused whole,
// nothing pending and the free list as it was, and the cache's road (the
// blocks cached first) refuses it with the same error. A sound value's
// blocks are listed with the fields their headers had.
TEST_F(BlobFileTest, ValuesGivenBackFromTheirHeadersKeepEveryCheck) {
  struct TCase {
    const char* Name;
    std::int32_t Value;  // 3: one block (block 3); 9: three blocks (9-11)
    std::function<void(std::vector<std::uint8_t>&)> Damage;
    TErrorCode Code;
  };
  const auto header = [](std::int32_t n, std::int32_t at, std::int32_t v) {
    return [n, at, v](std::vector<std::uint8_t>& bytes) {
      PutI32(bytes, std::size_t(512 + (n - 1) * 512 + at), v);
    };
  };
  const std::vector<TCase> cases = {
      {"one block, sound", 3, nullptr, LDB_NONE},
      {"one block of another stamp", 3, header(3, 10, 999), LDB_MEMOCORRUPT},
      {"one block freed already", 3, header(3, 10, 0), LDB_MEMOCORRUPT},
      {"one block naming a next block its length does not need", 3, header(3, 4, 4), LDB_MEMOCORRUPT},
      {"one block naming itself", 3, header(3, 4, 3), LDB_MEMOCORRUPT},
      {"one block naming a block past the file", 3, header(3, 4, 60), LDB_MEMOCORRUPT},
      {"one block naming a negative block", 3, header(3, 4, -2), LDB_MEMOCORRUPT},
      {"three blocks, sound", 9, nullptr, LDB_NONE},
      {"three blocks looping back", 9, header(10, 4, 9), LDB_MEMOCORRUPT},
      {"three blocks, the second of another stamp", 9, header(10, 10, 103), LDB_MEMOCORRUPT},
      {"three blocks crossing into another value", 9, header(10, 4, 4), LDB_MEMOCORRUPT},
  };
  for (const bool encrypted : {false, true}) {
    for (const bool cached : {false, true}) {
      for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (encrypted ? ", encrypted" : "") + (cached ? ", cached" : ""));
        Host.Encrypted = encrypted;
        Create();
        // Values 1-8 take a block each, value 9 blocks 9-11, value 10 block 12.
        for (std::int32_t i = 1; i <= 8; ++i) ASSERT_EQ(Store(Pattern(100 + i, std::uint8_t(i)), 0, 0, 100 + i), i);
        ASSERT_EQ(Store(Pattern(1000, 9), 0, 0, 109), 9);
        ASSERT_EQ(Store(Pattern(100, 10), 0, 0, 110), 12);
        Flush();
        auto bytes = ReadAll(Path());
        if (c.Damage) {
          std::vector<std::uint8_t> plain = bytes;
          if (encrypted)
            for (std::int32_t n = 1; n <= 12; ++n) UnscrambleBuffer(plain.data() + 512 + (n - 1) * 512, 18, kDataScrambleSeed);
          c.Damage(plain);
          if (encrypted)
            for (std::int32_t n = 1; n <= 12; ++n) ScrambleBuffer(plain.data() + 512 + (n - 1) * 512, 18, kDataScrambleSeed);
          bytes = plain;
          WriteAll(Path(), bytes);
        }
        Reopen();
        File->DeferFrees = true;
        if (cached) {
          for (std::int32_t n = c.Value; n < c.Value + (c.Value == 9 ? 3 : 1); ++n) {
            TBlock* block = nullptr;
            ASSERT_TRUE(File->GetBlock(nullptr, n, 1, false, block));
            File->ReleaseBlock(block);
          }
        }
        std::int32_t first = c.Value;
        EXPECT_EQ(CodeOf([&] { File->FreeBlob(nullptr, first, false, c.Value, 100 + c.Value); }), c.Code);
        EXPECT_EQ(File->BlocksInUse(), 0u);
        EXPECT_EQ(File->GetFreeListHead(), 0);
        if (c.Code != LDB_NONE) {
          EXPECT_FALSE(File->HasPendingFrees());
          EXPECT_EQ(first, c.Value);
        } else {
          EXPECT_EQ(first, 0);
          ASSERT_TRUE(File->ReleasePendingFrees(nullptr));
          Flush();
          const auto after = ReadAll(Path());
          const std::int32_t last = c.Value == 9 ? 11 : 3;
          for (std::int32_t n = c.Value; n <= last; ++n) {
            SCOPED_TRACE(n);
            const auto fields = [&](const std::vector<std::uint8_t>& image) {
              std::vector<std::uint8_t> h(image.begin() + 512 + (n - 1) * 512, image.begin() + 512 + (n - 1) * 512 + 18);
              if (encrypted) UnscrambleBuffer(h.data(), 18, kDataScrambleSeed);
              return h;
            };
            const auto was = fields(bytes), now = fields(after);
            EXPECT_EQ(GetI32(now, 0), GetI32(was, 0));
            EXPECT_EQ(GetI32(now, 4), n == c.Value ? 0 : n - 1);  // listed last freed first
            EXPECT_EQ(GetU16(now, 8), GetU16(was, 8));
            EXPECT_EQ(GetI32(now, 10), 0);
            EXPECT_EQ(GetI32(now, 14), GetI32(was, 14));
          }
          EXPECT_EQ(File->GetFreeListHead(), last);
          Reopen();
        }
        // The values beside it are untouched.
        EXPECT_EQ(Load(2, 102), Pattern(102, 2));
        EXPECT_EQ(Load(4, 104), Pattern(104, 4));
        EXPECT_EQ(Load(12, 110), Pattern(100, 10));
      }
    }
  }
  Host.Encrypted = false;
}

// Values given back more than once before a flush (a value freed again
// while the first free still waits) are listed once: rising runs, falling
// runs and scattered ones, the repeat right after itself or further back.
// After the listing the list hands out each block once, last freed first,
// and then the file grows.
TEST_F(BlobFileTest, AValueGivenBackTwiceBeforeAFlushIsListedOnce) {
  struct TCase {
    const char* Name;
    std::vector<std::int32_t> Freed;  // values (one block each), in this order
  };
  const std::vector<TCase> cases = {
      {"right after itself", {3, 3, 4}},
      {"inside a rising run", {2, 3, 4, 5, 3, 6, 7}},
      {"first of a rising run", {2, 3, 4, 5, 2}},
      {"inside a falling run", {9, 8, 7, 6, 8, 5}},
      {"last of a falling run, repeated", {9, 8, 7, 7, 7}},
      {"scattered", {5, 2, 9, 2, 7, 5, 3}},
      {"a run broken by a repeat", {2, 3, 4, 3, 5, 6, 4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Create();
    for (std::int32_t i = 1; i <= 10; ++i) ASSERT_EQ(Store(Pattern(100, std::uint8_t(i)), 0, 0, 100 + i), i);
    Flush();
    Reopen();
    File->DeferFrees = true;
    std::vector<std::int32_t> once;
    for (const std::int32_t v : c.Freed) {
      std::int32_t first = v;
      ASSERT_TRUE(File->FreeBlob(nullptr, first, false, v, 100 + v));
      if (std::find(once.begin(), once.end(), v) == once.end()) once.push_back(v);
    }
    ASSERT_TRUE(File->ReleasePendingFrees(nullptr));
    Flush();
    Reopen();
    std::vector<std::int32_t> taken;
    for (std::size_t i = 0; i <= once.size(); ++i) {
      TBlock* block = nullptr;
      ASSERT_NO_THROW(block = File->NewBlock(nullptr));
      taken.push_back(block->Number);
      File->ReleaseBlock(block);
    }
    std::vector<std::int32_t> expected(once.rbegin(), once.rend());
    expected.push_back(11);
    EXPECT_EQ(taken, expected);
  }
}

// Blocks given back wait off the free list until the flush: a free list
// that leads to one of them meanwhile (damage) is refused, whichever order
// they were given back in, though nothing else about the block tells it
// from a free one (no record names the value any more).
TEST_F(BlobFileTest, AFreeListLeadingToABlockGivenBackIsRefused) {
  class TNamesNothing : public THost {
   public:
    bool BlobValueStartsAt(std::int32_t) override { return false; }
  };
  struct TCase {
    const char* Name;
    std::vector<std::int32_t> Freed;
    std::int32_t Head;
  };
  const std::vector<TCase> cases = {
      {"a rising run, inside it", {3, 4, 5, 6, 7}, 5},
      {"a rising run, its first", {3, 4, 5, 6, 7}, 3},
      {"a falling run, inside it", {8, 7, 6, 5, 4}, 6},
      {"a falling run, its last", {8, 7, 6, 5, 4}, 4},
      {"one block", {6}, 6},
      {"scattered", {6, 3, 8, 4}, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TNamesNothing host;
    TTempFolder folder;
    TBlobFile file(host);
    file.FileName = folder.File("P.BLB");
    file.CreateFile();
    TDirectBlobCursor cursor(file);
    for (std::int32_t i = 1; i <= 10; ++i) {
      TBlobBuffer buffer(cursor);
      buffer.SetSize(100);
      buffer.AssignStamp(std::uint32_t(100 + i));
      buffer.Save();
      ASSERT_EQ(buffer.FirstBlock, std::uint32_t(i));
    }
    file.WriteDirtyBlocks();
    file.WriteHeader(false);
    file.DiscardBlocks();
    file.DeferFrees = true;
    for (const std::int32_t v : c.Freed) {
      std::int32_t first = v;
      ASSERT_TRUE(file.FreeBlob(nullptr, first, false, v, 100 + v));
    }
    file.SetFreeListHead(c.Head);
    TBlock* block = nullptr;
    EXPECT_EQ(CodeOf([&] { block = file.NewBlock(nullptr); }), LDB_MEMOCORRUPT);
    EXPECT_EQ(file.BlocksInUse(), 0u);
    // A block not given back passes as free here: the pending list alone
    // refused the one above.
    file.SetFreeListHead(10);
    ASSERT_NO_THROW(block = file.NewBlock(nullptr));
    EXPECT_EQ(block->Number, 10);
    file.ReleaseBlock(block);
  }
}

// Spans of blocks given back together are written blank, with their
// headers marked free: files of other block sizes listed one after another
// in the same thread each get blank data areas and the headers of their
// own layout, never a header left from another file's span.
TEST_F(BlobFileTest, BlankSpansCarryOnlyTheirOwnHeadersWhateverTheBlockSize) {
  for (const std::uint32_t blockSize : {512u, 1024u, 512u, 2048u, 700u}) {
    SCOPED_TRACE(blockSize);
    Create(blockSize);
    const std::size_t size = 100;
    for (std::int32_t i = 1; i <= 40; ++i) ASSERT_EQ(Store(Pattern(size, std::uint8_t(i)), 0, 0, 100 + i), i);
    Flush();
    File.reset();
    File = std::make_unique<TBlobFile>(Host);
    File->FileName = Path();
    File->SetBlockSize(blockSize);
    File->Open();
    Cursor = std::make_unique<TDirectBlobCursor>(*File);
    File->DeferFrees = true;
    for (std::int32_t v = 5; v <= 30; ++v) {
      std::int32_t first = v;
      ASSERT_TRUE(File->FreeBlob(nullptr, first, false, v, 100 + v));
    }
    ASSERT_TRUE(File->ReleasePendingFrees(nullptr));
    Flush();
    const auto bytes = ReadAll(Path());
    for (std::int32_t n = 1; n <= 40; ++n) {
      SCOPED_TRACE(n);
      const std::size_t at = 512 + std::size_t(n - 1) * blockSize;
      const bool freed = n >= 5 && n <= 30;
      EXPECT_EQ(GetI32(bytes, at + 10), freed ? 0 : 100 + n);
      EXPECT_EQ(GetI32(bytes, at + 4), freed && n > 5 ? n - 1 : 0);
      EXPECT_EQ(GetI32(bytes, at + 14), std::int32_t(size));
      if (freed)
        EXPECT_TRUE(std::all_of(bytes.begin() + std::ptrdiff_t(at + 18), bytes.begin() + std::ptrdiff_t(at + blockSize),
                                [](std::uint8_t b) { return b == 0; }));
    }
    for (std::int32_t v : {1, 4, 31, 40}) EXPECT_EQ(Load(v, std::uint32_t(100 + v)), Pattern(size, std::uint8_t(v)));
    File.reset();
  }
}

// Values given back one after another are read from the run their first
// frees read, but a block this process changed since (the cache holds it)
// is met as changed: freeing it follows the cache, which here finds it no
// longer the value's, and the values around it still go.
TEST_F(BlobFileTest, AHeaderWalkMeetsTheCachesChangesFirst) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Host.Encrypted = encrypted;
    Create();
    for (std::int32_t i = 1; i <= 20; ++i) ASSERT_EQ(Store(Pattern(100, std::uint8_t(i)), 0, 0, 100 + i), i);
    Flush();
    Reopen();
    File->DeferFrees = true;
    const auto freeValue = [&](std::int32_t v) {
      std::int32_t first = v;
      return CodeOf([&] { File->FreeBlob(nullptr, first, false, v, 100 + v); });
    };
    EXPECT_EQ(freeValue(2), LDB_NONE);
    EXPECT_EQ(freeValue(3), LDB_NONE);
    EXPECT_TRUE(File->HoldsBlock(6));  // read with the run
    Damage(6, [](TBlock& b) { b.SetStamp(999); });
    EXPECT_EQ(freeValue(4), LDB_NONE);
    EXPECT_EQ(freeValue(6), LDB_MEMOCORRUPT);
    EXPECT_EQ(freeValue(7), LDB_NONE);
    EXPECT_EQ(File->PendingMark(), 4u);
    File.reset();
  }
  Host.Encrypted = false;
}

}  // namespace
}  // namespace ldb::datatest
