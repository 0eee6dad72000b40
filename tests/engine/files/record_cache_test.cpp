// Record cache and free list: records survive a reopen, eviction writes runs
// of dirty records, transactions keep them, the free list is reused safely.
#include <set>

#include "engine/services/compression.h"
#include "tests/engine/files/data_test_support.h"
#include "tests/support/process_io.h"

namespace ldb::datatest {
namespace {

class RecordCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateDataFile(Host, Path(), SmallTableFields()); }
  std::string Path() const { return Folder.File("T.DAT"); }

  std::unique_ptr<TDataFile> OpenFile(bool exclusive = false) {
    auto file = std::make_unique<TDataFile>(Host);
    file->FileName = Path();
    file->Exclusive = exclusive;
    file->Open();
    return file;
  }

  void Flush(TDataFile& file) {
    file.WriteDirtyRecords();
    file.WriteHeader(false);
  }

  std::string ReadName(TDataFile& file, std::int32_t n, bool readAhead = false) {
    TRecordRef r(file);
    EXPECT_TRUE(file.GetRecord(nullptr, n, readAhead, false, true, r.Out()));
    return NameOf(*r.Get());
  }

  void Delete(TDataFile& file, std::int32_t n) {
    TRecordRef r(file);
    ASSERT_TRUE(file.GetRecord(nullptr, n, false, false, true, r.Out()));
    file.FreeRecord(*r.Get());
  }

  std::int32_t NewRecordNumber(TDataFile& file) {
    TRecordRef r(file);
    r.Reset(file.NewRecord(nullptr));
    r->Initialize(true);
    r->SetDirty();
    return r->Number;
  }

  // 5,000 padded records: more than a file read whole at its first asks.
  static constexpr std::int32_t kLargeFileRecords = 5000;
  void CreateLargeFile(bool encrypted) {
    auto fields = SmallTableFields();
    fields.push_back(MakeField(3, "Pad", kFieldString, 250));
    CreateDataFile(Host, Path(), fields, encrypted);
    auto file = OpenFile();
    AppendNamedRecords(*file, kLargeFileRecords);
    Flush(*file);
    ASSERT_GT(std::int64_t(file->GetRecordSize()) * kLargeFileRecords, kWholeFileBytes);
  }

  // Copies records 1..last as a walk does; the names of those that are not
  // the record asked for, or "-" when the cursor is told to repeat.
  static std::string WalkedNames(TDataFile& file, TCursor& cursor, std::int32_t last) {
    std::string names;
    std::vector<std::uint8_t> image(file.GetRecordSize());
    for (std::int32_t n = 1; n <= last; ++n) {
      std::size_t copied = 0;
      if (!file.CopyRecord(&cursor, n, true, true, image.data(), image.size(), copied)) return "-";
      const std::string name(reinterpret_cast<const char*>(&image[10]));
      if (GetI32(image, 1) != n || name != "r" + std::to_string(n)) names += name + " ";
    }
    return names;
  }

  // Names record 7 "x7" on the disk, out of the cache.
  void WriteRecordSevenAsX7(TDataFile& file) {
    {
      TRecordRef r(file);
      ASSERT_TRUE(file.GetRecord(nullptr, 7, false, false, true, r.Out()));
      r->GetBuffer()[10] = 'x';
      r->SetDirty();
    }
    file.WriteDirtyRecords();
    Host.RecordCount = 0;
    file.TrimRecordCache();
    Host.RecordCount = 8192;
    ASSERT_EQ(file.RecordCache().Find(7), nullptr);
  }

  // Cuts the file after record 100, as this process's own write would.
  static void CutAfterRecord100(TDataFile& file) {
    {
      TFileAccess access(file);
      file.Seek(0, file.RecordOffset(101));
      file.Write(nullptr, 0);
    }
    file.SetNextRecordNumber(101);
  }

  THost Host;
  TTempFolder Folder;
};

TEST_F(RecordCacheTest, AppendedRecordsSurviveAReopen) {
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 100);
    Flush(*file);
  }
  const auto bytes = ReadAll(Path());
  ASSERT_EQ(bytes.size(), 127u + 2 * 768 + 100 * 21);
  const std::size_t r7 = 127 + 2 * 768 + 6 * 21;
  EXPECT_EQ(bytes[r7], 0);            // live
  EXPECT_EQ(GetI32(bytes, r7 + 1), 7);  // own number
  EXPECT_EQ(GetI32(bytes, r7 + 5), 7);  // record ID
  EXPECT_EQ(bytes[r7 + 9], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[r7 + 10])), "r7");

  auto file = OpenFile();
  EXPECT_EQ(file->GetPhysicalRecordCount(), 100);
  for (std::int32_t n = 1; n <= 100; ++n) EXPECT_EQ(ReadName(*file, n, true), "r" + std::to_string(n));
  // One read of 8192 bytes brings 390 records of 21 bytes; the cache keeps
  // the 16384 / 21 most recent ones.
  EXPECT_EQ(file->RecordsPerRead(), 390);
  EXPECT_EQ(file->CachedRecordCount(), 100u);
}

TEST_F(RecordCacheTest, DirtyRecordsAreWrittenInRunsOfConsecutiveRecords) {
  Host.RecordCount = 16;
  auto file = OpenFile();
  AppendNamedRecords(*file, 160);
  // Every 16 appends fill the cache with dirty records, which go out as one
  // write when the next record needs a slot.
  EXPECT_LE(file->RecordWrites(), 10);
  EXPECT_EQ(file->CachedRecordCount(), 16u);
  Flush(*file);
  file.reset();
  file = OpenFile();
  for (std::int32_t n = 1; n <= 160; n += 13) EXPECT_EQ(ReadName(*file, n, true), "r" + std::to_string(n));
}

TEST_F(RecordCacheTest, FullDirtyCacheOutsideATransactionWritesAndReuses) {
  Host.RecordCount = 4;
  auto file = OpenFile();
  AppendNamedRecords(*file, 4);
  Flush(*file);
  file->DiscardRecords();
  for (std::int32_t n = 1; n <= 4; ++n) {
    TRecordRef r(*file);
    ASSERT_TRUE(file->GetRecord(nullptr, n, false, false, true, r.Out()));
    r->GetBuffer()[10] = 'x';
    r->SetDirty();
  }
  const std::int64_t writes = file->RecordWrites();
  AppendNamedRecords(*file, 1);
  EXPECT_EQ(file->RecordWrites(), writes + 1);  // records 1-4 as one run
  EXPECT_EQ(file->CachedRecordCount(), 4u);
  EXPECT_EQ(file->RecordCacheCapacity(), 4u);
  EXPECT_EQ(file->RecordCache().Find(1), nullptr);  // the least recently used went
  const auto bytes = ReadAll(Path());
  EXPECT_EQ(bytes[127 + 2 * 768 + 3 * 21 + 10], 'x');
}

TEST_F(RecordCacheTest, FullDirtyCacheInsideATransactionGrows) {
  Host.RecordCount = 4;
  auto file = OpenFile();
  Host.Transaction = true;
  AppendNamedRecords(*file, 5);
  EXPECT_EQ(file->RecordWrites(), 0);
  EXPECT_EQ(file->CachedRecordCount(), 5u);
  EXPECT_EQ(file->RecordCacheCapacity(), 4u + 64u);
  for (const auto& entry : file->RecordCache().Entries()) EXPECT_TRUE(entry->Dirty);
  Host.Transaction = false;
  Flush(*file);
  file->TrimRecordCache();
  EXPECT_EQ(file->CachedRecordCount(), 4u);
  EXPECT_EQ(file->RecordCacheCapacity(), 4u);
}

// Each growth follows a look that walked every dirty entry; growing by one
// step at a time made a long transaction's appends quadratic.
TEST_F(RecordCacheTest, LongTransactionGrowsTheCacheInFewSteps) {
  Host.RecordCount = 4;
  auto file = OpenFile();
  Host.Transaction = true;
  int growths = 0;
  std::size_t capacity = file->RecordCacheCapacity();
  for (int i = 0; i < 4000; ++i) {
    AppendNamedRecords(*file, 1);
    if (file->RecordCacheCapacity() != capacity) ++growths;
    capacity = file->RecordCacheCapacity();
  }
  EXPECT_EQ(file->RecordWrites(), 0);
  EXPECT_EQ(file->CachedRecordCount(), 4000u);
  EXPECT_LE(growths, 12);
  EXPECT_LE(capacity, 2u * 4000u);
  Host.Transaction = false;
  Flush(*file);
  file->TrimRecordCache();
  EXPECT_EQ(file->RecordCacheCapacity(), 4u);
}

// A trim after a long transaction drops most of the cache at once: the most
// recently used records stay, each found under its own number with its own
// bytes, and the rest are gone. Whether few or many stay, and whether use
// order follows record order, must not matter.
TEST_F(RecordCacheTest, TrimOfMostOfTheCacheKeepsTheMostRecentlyUsed) {
  struct TCase {
    int Records;
    int Target;
    bool Shuffled;  // read in a scrambled order before the trim
  };
  for (const TCase c : {TCase{4000, 4, false}, TCase{4000, 4, true}, TCase{3000, 600, true}, TCase{1000, 600, true},
                        TCase{300, 10, true}, TCase{2000, 700, false}}) {
    SCOPED_TRACE(std::to_string(c.Records) + " records, " + std::to_string(c.Target) + " kept" +
                 (c.Shuffled ? ", scrambled" : ""));
    CreateDataFile(Host, Path(), SmallTableFields());
    Host.RecordCount = c.Target;
    auto file = OpenFile();
    Host.Transaction = true;
    AppendNamedRecords(*file, c.Records);
    Host.Transaction = false;
    Flush(*file);
    std::vector<std::int32_t> used;
    for (std::int32_t n = 1; n <= c.Records; ++n) used.push_back(n);
    if (c.Shuffled) {
      for (std::size_t i = used.size(); i > 1; --i) std::swap(used[i - 1], used[(i * 7919) % i]);
      for (const std::int32_t n : used) ASSERT_EQ(ReadName(*file, n), "r" + std::to_string(n));
    }
    const std::set<std::int32_t> kept(used.end() - c.Target, used.end());
    ASSERT_EQ(file->CachedRecordCount(), std::size_t(c.Records));
    file->TrimRecordCache();
    EXPECT_EQ(file->CachedRecordCount(), std::size_t(c.Target));
    for (std::int32_t n = 1; n <= c.Records; ++n) {
      const TCacheEntry* entry = file->RecordCache().Find(n);
      ASSERT_EQ(entry != nullptr, kept.count(n) == 1) << n;
      if (entry) ASSERT_EQ(entry->Number, n);
    }
    for (std::int32_t n = 1; n <= c.Records; ++n) ASSERT_EQ(ReadName(*file, n), "r" + std::to_string(n));
    Host.RecordCount = 0;
  }
}

TEST_F(RecordCacheTest, FreeListIsReusedLastFreedFirst) {
  auto file = OpenFile();
  AppendNamedRecords(*file, 8);
  Delete(*file, 3);
  Delete(*file, 7);
  EXPECT_EQ(file->GetFreeListHead(), 7);
  {
    TRecordRef r(*file);
    ASSERT_TRUE(file->GetRecord(nullptr, 7, false, false, true, r.Out()));
    EXPECT_TRUE(r->GetDeleted());
    EXPECT_EQ(r->GetNextFree(), 3);
  }
  Flush(*file);
  file.reset();
  file = OpenFile();
  EXPECT_EQ(NewRecordNumber(*file), 7);
  EXPECT_EQ(NewRecordNumber(*file), 3);
  EXPECT_EQ(file->GetFreeListHead(), 0);
  EXPECT_EQ(NewRecordNumber(*file), 9);
  EXPECT_EQ(file->GetPhysicalRecordCount(), 9);
}

TEST_F(RecordCacheTest, InternalPrimaryIndexAlwaysAppends) {
  Host.InternalPrimary = true;
  auto file = OpenFile();
  AppendNamedRecords(*file, 5);
  Delete(*file, 2);
  Delete(*file, 4);
  EXPECT_EQ(file->GetFreeListHead(), 4);
  EXPECT_EQ(NewRecordNumber(*file), 6);
  EXPECT_EQ(file->GetFreeListHead(), 0);
}

TEST_F(RecordCacheTest, FreeingTwiceIsRefused) {
  auto file = OpenFile();
  AppendNamedRecords(*file, 3);
  Delete(*file, 2);
  TRecordRef r(*file);
  ASSERT_TRUE(file->GetRecord(nullptr, 2, false, false, true, r.Out()));
  EXPECT_EQ(CodeOf([&] { file->FreeRecord(*r.Get()); }), LDB_FILECORRUPT);
  EXPECT_EQ(r->GetNextFree(), 0);
}

TEST_F(RecordCacheTest, AppendLimits) {
  TRecord* record = nullptr;
  {
    // Records of 12 bytes reach the count limit before the byte limit.
    const std::string small = Folder.File("S.DAT");
    CreateDataFile(Host, small, {MakeField(1, "A", kFieldSmallint)});
    TDataFile file(Host);
    file.FileName = small;
    file.Open();
    ASSERT_EQ(file.GetRecordSize(), 12);
    file.SetNextRecordNumber(200000001);
    EXPECT_EQ(CodeOf([&] { file.GetRecord(nullptr, 200000001, false, false, true, record); }), LDB_TABLEFULL);
    file.SetNextRecordNumber(200000000);
    EXPECT_EQ(CodeOf([&] { file.GetRecord(nullptr, 200000000, false, false, true, record); }), LDB_NONE);
    file.ReleaseRecord(record);
    file.DiscardRecords();
  }
  auto file = OpenFile();
  // Record size 21: record n ends at 1663 + 21 n, beyond 4,000,000,000 from
  // n = 190,476,112.
  file->SetNextRecordNumber(190476112);
  EXPECT_EQ(CodeOf([&] { file->GetRecord(nullptr, 190476112, false, false, true, record); }), LDB_TABLEFULL);
  file->SetNextRecordNumber(190476111);
  EXPECT_EQ(CodeOf([&] { file->GetRecord(nullptr, 190476111, false, false, true, record); }), LDB_NONE);
  file->ReleaseRecord(record);
  file->DiscardRecords();
}

// Records 4 and 5 exist only in the cache; a read-ahead from record 1 reaches
// past the end of the file.
TEST_F(RecordCacheTest, ShortReadsAreAcceptedOnlyWhereRecordsMayLiveInTheCache) {
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    SetUp();
    Host.Written = false;
    auto file = OpenFile(exclusive);
    AppendNamedRecords(*file, 3);
    Flush(*file);
    file->DiscardRecords();
    AppendNamedRecords(*file, 2);
    const TErrorCode code = CodeOf([&] { ReadName(*file, 1, true); });
    EXPECT_EQ(code, exclusive ? LDB_NONE : LDB_READERR);
    if (exclusive) {
      EXPECT_EQ(ReadName(*file, 4), "r4");
      EXPECT_EQ(ReadName(*file, 2), "r2");
    }
    file.reset();
  }
}

TEST_F(RecordCacheTest, ReadAheadStaysInsideTheFile) {
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 10);
    Flush(*file);
  }
  auto file = OpenFile();
  TRecordRef r(*file);
  // Backward from record 3: records 1 to 3, nothing before record 1.
  ASSERT_TRUE(file->GetRecord(nullptr, 3, true, false, false, r.Out()));
  EXPECT_EQ(NameOf(*r.Get()), "r3");
  EXPECT_EQ(file->CachedRecordCount(), 3u);
  EXPECT_NE(file->RecordCache().Find(1), nullptr);
  EXPECT_EQ(file->RecordCache().MostRecentNumber(), 3);
  r.Reset(nullptr);
  // Forward from record 8: records 8 to 10.
  ASSERT_TRUE(file->GetRecord(nullptr, 8, true, false, true, r.Out()));
  EXPECT_EQ(file->CachedRecordCount(), 6u);
  EXPECT_EQ(file->RecordCache().MostRecentNumber(), 8);
  r.Reset(nullptr);
  // The cursor's count of consecutive records limits the read.
  TCursor cursor;
  cursor.Consecutive = 2;
  ASSERT_TRUE(file->GetRecord(&cursor, 5, true, true, true, r.Out()));
  EXPECT_EQ(file->CachedRecordCount(), 8u);
  EXPECT_EQ(file->RecordCache().Find(7), nullptr);
}

// Walks that outgrow a small cache, forward, backward and in jumps: each
// answer is the record asked for and the cache keeps to its size.
TEST_F(RecordCacheTest, WalksThroughASmallCacheFindTheRecordAskedFor) {
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 1000);
    Flush(*file);
  }
  Host.RecordCount = 100;
  auto file = OpenFile();
  std::vector<std::int32_t> order;
  for (std::int32_t n = 1; n <= 1000; ++n) order.push_back(n);
  for (std::int32_t n = 1000; n >= 1; --n) order.push_back(n);
  for (std::int32_t k = 0; k < 600; ++k) order.push_back(k % 3 == 2 ? 1 + (k * 389) % 1000 : 400 + k / 3 + k % 3);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::int32_t n = order[i];
    const bool forward = i == 0 || n >= order[i - 1];
    TRecordRef r(*file);
    ASSERT_TRUE(file->GetRecord(nullptr, n, true, false, forward, r.Out()));
    ASSERT_EQ(r->Number, n);
    ASSERT_EQ(NameOf(*r.Get()), "r" + std::to_string(n)) << "step " << i;
    ASSERT_LE(file->CachedRecordCount(), 100u);
  }
}

// An index that skips a few records at a time gets a run per read, at most
// half the cache long; a jump back or far ahead reads one record.
TEST_F(RecordCacheTest, ForwardStridesReadRunsOfHalfTheCache) {
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 600);
    Flush(*file);
  }
  Host.RecordBytes = 21 * 40;  // forty records
  auto file = OpenFile();
  TCursor cursor;  // no two index entries name consecutive records
  struct Case {
    std::int32_t n;
    std::int32_t cachedFrom, cachedTo;  // cached after the read
    std::int32_t notCached;             // the record just past what was read
  };
  const Case cases[] = {
      {1, 1, 1, 2},        // nothing before it: one record
      {4, 4, 23, 24},      // close behind the last read: twenty records
      {7, 4, 23, 24},      // already cached
      {30, 30, 49, 50},    // close behind 23: the next run
      {500, 500, 500, 501},  // far ahead: one record
      {60, 60, 60, 61},    // backwards: one record
      {62, 62, 81, 82},    // close behind 60 again
  };
  for (const Case& c : cases) {
    TRecordRef r(*file);
    ASSERT_TRUE(file->GetRecord(&cursor, c.n, true, true, true, r.Out())) << c.n;
    EXPECT_EQ(NameOf(*r.Get()), "r" + std::to_string(c.n));
    for (std::int32_t n = c.cachedFrom; n <= c.cachedTo; ++n)
      EXPECT_NE(file->RecordCache().Find(n), nullptr) << c.n << ": " << n;
    EXPECT_EQ(file->RecordCache().Find(c.notCached), nullptr) << c.n;
    EXPECT_LE(file->CachedRecordCount(), 40u);
  }
  // Each cached record holds its own image.
  for (std::int32_t n : {62, 70, 81}) EXPECT_EQ(ReadName(*file, n), "r" + std::to_string(n));
}

TEST_F(RecordCacheTest, ChangesByOthersMakeTheCallerRepeat) {
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 3);
    Flush(*file);
  }
  Host.Strict = false;
  auto file = OpenFile();
  TCursor cursor;
  cursor.ChangedByOthers = true;
  TRecordRef r(*file);
  EXPECT_FALSE(file->GetRecord(&cursor, 2, false, false, true, r.Out()));
  EXPECT_EQ(r.Get(), nullptr);
  cursor.ChangedByOthers = false;
  EXPECT_TRUE(file->GetRecord(&cursor, 2, false, false, true, r.Out()));
  EXPECT_EQ(cursor.SyncCalls, 2);
  r.Reset(nullptr);
  // A hit needs no check.
  EXPECT_TRUE(file->GetRecord(&cursor, 2, false, false, true, r.Out()));
  EXPECT_EQ(cursor.SyncCalls, 2);
  // A copy that meets a change copies nothing.
  cursor.ChangedByOthers = true;
  std::vector<std::uint8_t> image(file->GetRecordSize(), 0xAA);
  std::size_t copied = 7;
  EXPECT_FALSE(file->CopyRecord(&cursor, 3, true, true, image.data(), image.size(), copied));
  EXPECT_EQ(copied, 0u);
  cursor.ChangedByOthers = false;
  EXPECT_TRUE(file->CopyRecord(&cursor, 3, true, true, image.data(), image.size(), copied));
  EXPECT_EQ(GetI32(image, 1), 3);
  EXPECT_EQ(cursor.SyncCalls, 4);
}

TEST_F(RecordCacheTest, HeldRecordsOutliveADroppedCache) {
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 3);
    Flush(*file);
  }
  auto file = OpenFile();
  TRecord* held = nullptr;
  ASSERT_TRUE(file->GetRecord(nullptr, 2, false, false, true, held));
  file->DiscardRecords();
  EXPECT_EQ(file->CachedRecordCount(), 0u);
  EXPECT_EQ(NameOf(*held), "r2");  // still valid memory
  EXPECT_EQ(file->RecordCache().DetachedCount(), 1u);
  file->ReleaseRecord(held);
  EXPECT_EQ(file->RecordCache().DetachedCount(), 0u);
  EXPECT_EQ(ReadName(*file, 2), "r2");
}

// A transaction's run of freed records gets its cache entries made in one
// allocation. Each entry must stay sound until its own last use, whatever
// becomes of the others: a rollback drops the cache while one is held, the
// spares are given back, the file closes, and only then the held one goes.
TEST_F(RecordCacheTest, RecordsFreedAsARunLiveUntilTheirOwnLastUse) {
  constexpr std::int32_t kRecords = 300;
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, kRecords);
    Flush(*file);
  }
  auto file = OpenFile();
  const std::size_t size = file->GetRecordSize();
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 2; n <= kRecords; n += 2) numbers.push_back(n);
  std::vector<std::uint8_t> images(numbers.size() * size);
  ASSERT_TRUE(file->CopyRecordSet(nullptr, numbers, images.data(), size, size));
  // One of them cached and held before the run: it keeps its own entry.
  TRecord* before = nullptr;
  ASSERT_TRUE(file->GetRecord(nullptr, 100, false, false, true, before));
  Host.Transaction = true;
  std::size_t freed = 0;
  file->FreeCopiedRecords(numbers, images.data(), size, freed);
  ASSERT_EQ(freed, numbers.size());
  EXPECT_TRUE(before->GetDeleted());
  // Last freed first, each naming the one freed before it.
  EXPECT_EQ(file->GetFreeListHead(), kRecords);
  TRecord* held = nullptr;
  for (std::size_t i = numbers.size(); i-- > 0;) {
    TRecord* record = nullptr;
    ASSERT_TRUE(file->GetRecord(nullptr, numbers[i], false, false, true, record));
    EXPECT_TRUE(record->GetDeleted()) << numbers[i];
    EXPECT_EQ(record->GetNextFree(), i == 0 ? 0 : numbers[i - 1]) << numbers[i];
    if (numbers[i] == 150) held = record;
    else file->ReleaseRecord(record);
  }
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(file->RecordWrites(), 0);
  // The rollback: the held entries outlive the dropped cache.
  Host.Transaction = false;
  file->DiscardRecords();
  EXPECT_EQ(file->RecordCache().DetachedCount(), 2u);
  EXPECT_EQ(ReadName(*file, 150), "r150");
  EXPECT_EQ(ReadName(*file, 151), "r151");
  file->Close();
  EXPECT_TRUE(held->GetDeleted());
  EXPECT_EQ(held->GetNextFree(), 148);
  file->ReleaseRecord(before);
  file->ReleaseRecord(held);
  file.reset();
  // Nothing reached the file.
  file = OpenFile();
  EXPECT_EQ(file->GetFreeListHead(), 0);
  for (std::int32_t n : {2, 150, kRecords}) EXPECT_EQ(ReadName(*file, n), "r" + std::to_string(n));
}

// A run freed in one call leaves the file, once flushed, byte for byte as
// FreeRecord leaves it freeing the run's records one by one in the same
// order: the records with their new field bytes, each linked to the one
// freed before it (the first to the head the list had), the head on the
// last. In a transaction the records go into spare entries, outside it
// into entries made one by one (with a small cache, written early to make
// room); some records are cached or held before; the images are wider than
// the records; a table with an internal primary index links none; an
// encrypted one; and a run that meets a record freed already stops there,
// with those before it freed.
TEST_F(RecordCacheTest, AFreedRunLeavesTheFileAsFreeingItsRecordsOneByOne) {
  enum TOrder { kRising, kFalling, kMixed };
  struct TCase {
    const char* Name;
    bool Transaction;
    TOrder Order;
    bool CachedBefore;
    std::size_t Extra;  // image bytes past the record
    bool Internal;
    bool Encrypted;
    std::int32_t SmallCache;  // records the cache holds, 0 for the default
    bool MeetsAFreedRecord;
  };
  const std::vector<TCase> cases = {
      {"in a transaction, in file order", true, kRising, false, 0, false, false, 0, false},
      {"in a transaction, against file order", true, kFalling, false, 0, false, false, 0, false},
      {"in a transaction, mixed, some cached", true, kMixed, true, 3, false, false, 0, false},
      {"outside a transaction, some cached", false, kMixed, true, 0, false, false, 0, false},
      {"outside a transaction, a small cache", false, kRising, true, 0, false, false, 16, false},
      {"internal primary index", true, kFalling, true, 0, true, false, 0, false},
      {"encrypted", true, kMixed, true, 0, false, true, 0, false},
      {"meets a freed record, in a transaction", true, kMixed, true, 0, false, false, 0, true},
      {"meets a freed record, outside one", false, kRising, false, 0, false, false, 0, true},
  };
  constexpr std::int32_t kRecords = 120;
  // Up to the record's last byte, with no terminator: a record cut short,
  // or with bytes after it, reads another name.
  const auto NewName = [](std::int32_t n) {
    std::string name = "x" + std::to_string(n * 7);
    name.resize(11, 'y');
    return name;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::int32_t> run;
    for (std::int32_t n = 10; n <= 100; n += (n % 4 == 0 ? 1 : 2)) run.push_back(n);
    if (c.Order == kFalling) std::reverse(run.begin(), run.end());
    if (c.Order == kMixed)
      for (std::size_t i = 0; i + 3 < run.size(); i += 4) std::swap(run[i], run[i + 3]);
    std::vector<std::uint8_t> files[2];
    TErrorCode codes[2] = {LDB_NONE, LDB_NONE};
    std::size_t freed = 0;
    for (const bool asRun : {true, false}) {
      const std::string path = Folder.File(std::string(asRun ? "A" : "B") + ".DAT");
      CreateDataFile(Host, path, SmallTableFields(), c.Encrypted);
      Host.Transaction = false;
      Host.InternalPrimary = c.Internal;
      Host.RecordCount = c.SmallCache > 0 ? c.SmallCache : 8192;
      Host.RecordBytes = c.SmallCache > 0 ? c.SmallCache * 21 : 16384;
      auto file = std::make_unique<TDataFile>(Host);
      file->FileName = path;
      file->Open();
      AppendNamedRecords(*file, kRecords);
      // The list has a head before the run; the run may meet one freed.
      Delete(*file, 3);
      if (c.MeetsAFreedRecord) Delete(*file, run[run.size() / 2]);
      Flush(*file);
      file = std::make_unique<TDataFile>(Host);
      file->FileName = path;
      file->Open();
      const std::size_t size = file->GetRecordSize();
      const std::size_t stride = size + c.Extra;
      TRecord* held = nullptr;
      if (c.CachedBefore) {
        // (The record freed already not among them: the run takes the
        // field bytes of a cached one before it finds it freed.)
        for (std::size_t i = 0; i < run.size(); i += 3)
          if (!c.MeetsAFreedRecord || i != run.size() / 2) ReadName(*file, run[i]);
        ASSERT_TRUE(file->GetRecord(nullptr, run[1], false, false, true, held));
      }
      // The images as a delete copies them, each given a new name.
      std::vector<std::int32_t> sorted = run;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::uint8_t> copies(sorted.size() * stride);
      ASSERT_TRUE(file->CopyRecordSet(nullptr, sorted, copies.data(), stride, stride));
      std::vector<std::uint8_t> images(run.size() * stride, 0xEE);
      for (std::size_t i = 0; i < run.size(); ++i) {
        const std::size_t at = std::size_t(std::lower_bound(sorted.begin(), sorted.end(), run[i]) - sorted.begin());
        std::uint8_t* image = images.data() + i * stride;
        std::memcpy(image, copies.data() + at * stride, size);
        std::memcpy(image + 10, NewName(run[i]).data(), 11);
      }
      Host.Transaction = c.Transaction;
      const TErrorCode code = CodeOf([&] {
        if (asRun) return file->FreeCopiedRecords(run, images.data(), stride, freed);
        for (std::size_t i = 0; i < run.size(); ++i) {
          TRecordRef r(*file);
          ASSERT_TRUE(file->GetRecord(nullptr, run[i], false, false, true, r.Out()));
          if (!r->GetDeleted()) r->PutFieldData(images.data() + i * stride);
          file->FreeRecord(*r);
        }
      });
      codes[asRun ? 0 : 1] = code;
      if (held) file->ReleaseRecord(held);
      Host.Transaction = false;
      Flush(*file);
      file->Close();
      files[asRun ? 0 : 1] = ReadAll(path);
    }
    EXPECT_EQ(codes[0], c.MeetsAFreedRecord ? LDB_FILECORRUPT : LDB_NONE);
    EXPECT_EQ(codes[1], codes[0]);
    EXPECT_EQ(freed, c.MeetsAFreedRecord ? run.size() / 2 : run.size());
    ASSERT_EQ(files[0].size(), files[1].size());
    // The header's time of the last change aside.
    std::copy_n(files[0].begin() + dathdr::kLastUpdate, 8, files[1].begin() + dathdr::kLastUpdate);
    EXPECT_TRUE(files[0] == files[1]);
    // The head is on the last record freed, in the bytes both wrote.
    const std::int32_t last = run[freed - 1];
    TDataFile check(Host);
    check.FileName = Folder.File("A.DAT");
    check.Open();
    EXPECT_EQ(check.GetFreeListHead(), last);
    TRecordRef r(check);
    ASSERT_TRUE(check.GetRecord(nullptr, last, false, false, true, r.Out()));
    EXPECT_TRUE(r->GetDeleted());
    EXPECT_EQ(r->GetNextFree(), c.Internal ? 0 : (freed > 1 ? run[freed - 2] : 3));
    EXPECT_EQ(NameOf(*r.Get()), NewName(last));
  }
  Host.RecordCount = 8192;
  Host.RecordBytes = 16384;
  Host.InternalPrimary = false;
}

// Records freed in a transaction go out at its flush as one write of
// consecutive records, whether freed in file order or against it.
TEST_F(RecordCacheTest, ARunFreedEitherWayGoesOutAsOneWrite) {
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 100);
    Flush(*file);
  }
  for (const bool falling : {false, true}) {
    SCOPED_TRACE(falling);
    auto file = OpenFile();
    const std::size_t size = file->GetRecordSize();
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = falling ? 60 : 20; n < (falling ? 100 : 60); ++n) numbers.push_back(n);
    std::vector<std::uint8_t> images(numbers.size() * size);
    ASSERT_TRUE(file->CopyRecordSet(nullptr, numbers, images.data(), size, size));
    if (falling) std::reverse(numbers.begin(), numbers.end());
    if (falling) {
      for (std::size_t i = 0; i < numbers.size() / 2; ++i)
        std::swap_ranges(images.begin() + std::ptrdiff_t(i * size), images.begin() + std::ptrdiff_t((i + 1) * size),
                         images.begin() + std::ptrdiff_t((numbers.size() - 1 - i) * size));
    }
    Host.Transaction = true;
    std::size_t freed = 0;
    file->FreeCopiedRecords(numbers, images.data(), size, freed);
    Host.Transaction = false;
    const std::int64_t writes = file->RecordWrites();
    Flush(*file);
    EXPECT_EQ(file->RecordWrites(), writes + 1);
    EXPECT_EQ(file->GetFreeListHead(), numbers.back());
  }
}

TEST_F(RecordCacheTest, EncryptedRecordsAreScrambledOneByOne) {
  CreateDataFile(Host, Path(), SmallTableFields(), true);
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 2);
    Flush(*file);
  }
  const auto bytes = ReadAll(Path());
  std::vector<std::uint8_t> second(bytes.begin() + 127 + 2 * 768 + 21, bytes.begin() + 127 + 2 * 768 + 42);
  EXPECT_NE(second[10], 'r');
  UnscrambleBuffer(second.data(), 21, kDataScrambleSeed);
  EXPECT_EQ(second[10], 'r');
  EXPECT_EQ(second[11], '2');
  auto file = OpenFile();
  EXPECT_EQ(ReadName(*file, 2, true), "r2");
}

// Copies of records go through the kept runs. Each case copies `copies`
// in turn from a file too large to be kept whole (records of 271 bytes, 30
// to a read, 60 to the cache) and counts the disk reads (with change
// detection on demand each read asks the cursor first): read ahead fills a
// run that later copies take from, a probe far from the last copy reads its
// record alone, and a run larger than the cache may hold serves no later
// copy (its records would not have stayed cached, so a later copy must look
// for changes again).
TEST_F(RecordCacheTest, CopiesReadAheadOnlyWhereTheCacheWouldHaveKeptTheRecords) {
  constexpr std::int32_t kRecords = kLargeFileRecords;
  ASSERT_NO_FATAL_FAILURE(CreateLargeFile(false));
  ASSERT_EQ(OpenFile()->RecordsPerRead(), 30);
  struct TCase {
    const char* name;
    std::int32_t cacheRecords;
    std::vector<std::int32_t> copies;
    int reads;
  };
  const TCase cases[] = {
      {"forward walk", 8192, {1, 2, 3, 20, 30}, 1},
      {"next run", 8192, {1, 30, 31, 32}, 2},
      {"backward from the end", 8192, {5000, 4999, 4971, 4970}, 2},
      {"far probe", 8192, {1, 1500, 1501, 1502}, 3},
      {"far probe asked again", 8192, {1, 1500, 3000, 1500}, 3},
      {"run outlives far probes", 8192, {1, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 2}, 10},
      {"runs past the cache", 4, {1, 2, 3, 4}, 4},
  };
  Host.Strict = false;
  for (const TCase& c : cases) {
    Host.RecordCount = c.cacheRecords;
    auto file = OpenFile();
    TCursor cursor;
    cursor.Consecutive = 1000;
    const bool backward = c.copies.front() > c.copies.back();
    for (std::int32_t n : c.copies) {
      std::vector<std::uint8_t> image(file->GetRecordSize());
      std::size_t copied = 0;
      ASSERT_TRUE(file->CopyRecord(&cursor, n, true, !backward, image.data(), image.size(), copied)) << c.name;
      ASSERT_EQ(copied, image.size()) << c.name;
      EXPECT_EQ(GetI32(image, 1), n) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[10])), "r" + std::to_string(n)) << c.name;
    }
    EXPECT_EQ(cursor.SyncCalls, c.reads) << c.name;
  }
}

// A small file is kept whole as its blocks are read: a block read once is
// not read again (bytes changed on disk behind the cache's back stay unseen
// there, while a block not read yet shows them), and since that holds more
// records than the cache may, every copy first asks whether others changed
// the table.
TEST_F(RecordCacheTest, SmallFilesAreKeptWholeAndEveryCopyLooksForChanges) {
  {
    auto file = OpenFile();
    AppendNamedRecords(*file, 2000);
    Flush(*file);
  }
  Host.Strict = false;
  auto file = OpenFile();
  ASSERT_EQ(file->RecordsPerRead(), 390);
  TCursor cursor;
  const auto copyName = [&](std::int32_t n) {
    std::vector<std::uint8_t> image(file->GetRecordSize());
    std::size_t copied = 0;
    if (!file->CopyRecord(&cursor, n, true, true, image.data(), image.size(), copied)) return std::string("-");
    return std::string(reinterpret_cast<const char*>(&image[10]));
  };
  EXPECT_EQ(copyName(1500), "r1500");  // block 1171-1560
  EXPECT_EQ(copyName(1), "r1");        // block 1-390
  for (std::int32_t n : {2, 1600}) {
    std::fstream raw(Path(), std::ios::in | std::ios::out | std::ios::binary);
    raw.seekp(std::streamoff(file->RecordOffset(n) + 10));
    raw.write("zz", 2);
  }
  EXPECT_EQ(copyName(2), "r2");
  EXPECT_EQ(copyName(1600), "zz600");
  EXPECT_EQ(cursor.SyncCalls, 4);
  cursor.ChangedByOthers = true;
  EXPECT_EQ(copyName(2), "-");
}

// The record where it lies, just after its copy: its deleted flag and
// fields are the copy's, and the copy made from it is the same copy.
void ExpectPeekGives(TDataFile& file, std::int32_t n, const std::vector<std::uint8_t>& copy) {
  const std::uint8_t* image = nullptr;
  ASSERT_TRUE(file.PeekRecord(nullptr, n, false, true, image));
  const std::size_t size = file.GetRecordSize();
  ASSERT_LE(size, copy.size());
  EXPECT_EQ(image[0], copy[0]);
  EXPECT_TRUE(std::equal(image + kRecordPrefixSize, image + size, copy.begin() + kRecordPrefixSize)) << n;
  std::vector<std::uint8_t> again(copy.size(), 0);
  std::size_t copied = 0;
  file.CopyPeeked(n, image, again.data(), again.size(), copied);
  EXPECT_EQ(copied, size);
  EXPECT_EQ(again, copy) << n;
}

// Neither a kept run nor a file kept whole ever shows bytes older than the
// file's or the cache's: this process's change is copied from the cache
// while it is dirty and from the file once written and given up by the
// cache. Encrypted records come out unscrambled each time they are copied.
TEST_F(RecordCacheTest, CopiesShowThisProcesssChangesOverAKeptRun) {
  for (const bool encrypted : {false, true})
  for (const bool whole : {false, true}) {
    auto fields = SmallTableFields();
    if (!whole) fields.push_back(MakeField(3, "Pad", kFieldString, 250));
    CreateDataFile(Host, Path(), fields, encrypted);
    {
      auto file = OpenFile();
      AppendNamedRecords(*file, whole ? 2000 : 5000);
      Flush(*file);
      ASSERT_EQ(std::int64_t(file->GetRecordSize()) * file->GetPhysicalRecordCount() <= kWholeFileBytes, whole);
    }
    auto file = OpenFile();
    const auto copyName = [&](std::int32_t n) {
      std::vector<std::uint8_t> image(file->GetRecordSize() + 3, 0);
      std::size_t copied = 0;
      EXPECT_TRUE(file->CopyRecord(nullptr, n, true, true, image.data(), image.size(), copied));
      EXPECT_EQ(copied, std::size_t(file->GetRecordSize()));
      ExpectPeekGives(*file, n, image);
      return std::string(reinterpret_cast<const char*>(&image[10]));
    };
    EXPECT_EQ(copyName(5), "r5");  // keeps the records from 5 on
    EXPECT_EQ(copyName(7), "r7");
    EXPECT_EQ(copyName(7), "r7");
    {
      TRecordRef r(*file);
      ASSERT_TRUE(file->GetRecord(nullptr, 7, false, false, true, r.Out()));
      r->GetBuffer()[10] = 'x';
      r->SetDirty();
    }
    EXPECT_EQ(copyName(7), "x7");
    file->WriteDirtyRecords();
    // Reads elsewhere push record 7 out of the cache.
    for (std::int32_t n : {800, 1200, 1600}) ReadName(*file, n, true);
    ASSERT_EQ(file->RecordCache().Find(7), nullptr);
    EXPECT_EQ(copyName(7), "x7") << encrypted;
    EXPECT_EQ(copyName(8), "r8") << encrypted;
    // A copy shorter than the record is its start.
    std::uint8_t head[12] = {};
    std::size_t copied = 0;
    ASSERT_TRUE(file->CopyRecord(nullptr, 9, true, true, head, sizeof head, copied));
    EXPECT_EQ(copied, sizeof head);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head + 10), 2), "r9");
    if (whole) continue;
    // So does a record read alone, far from the copy before it.
    EXPECT_EQ(copyName(1900), "r1900");
    {
      TRecordRef r(*file);
      ASSERT_TRUE(file->GetRecord(nullptr, 1900, false, false, true, r.Out()));
      r->GetBuffer()[10] = 'y';
      r->SetDirty();
    }
    file->WriteDirtyRecords();
    for (std::int32_t n = 100; n <= 4900; n += 400) ReadName(*file, n, true);
    ASSERT_EQ(file->RecordCache().Find(1900), nullptr);
    EXPECT_EQ(copyName(1900), "y1900") << encrypted;
  }
}

// Probes scattered over a large file end up served from a mapping of the
// file: every copy is the record asked for (unscrambled when encrypted), a
// far copy still asks first whether others changed the table, the cache's
// dirty record wins over the file, bytes another writer put in the file
// show once its caches go, records appended after the file was mapped are read from
// the file, and cutting the file drops the mapping (a read past the new end
// would fault).
TEST_F(RecordCacheTest, ScatteredCopiesOfALargeFileStayExact) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    constexpr std::int32_t kRecords = kLargeFileRecords;
    ASSERT_NO_FATAL_FAILURE(CreateLargeFile(encrypted));
    Host.Strict = false;
    auto file = OpenFile();
    TCursor cursor;
    cursor.Consecutive = 1000;
    const auto copyName = [&](std::int32_t n) {
      std::vector<std::uint8_t> image(file->GetRecordSize());
      std::size_t copied = 0;
      if (!file->CopyRecord(&cursor, n, true, true, image.data(), image.size(), copied)) return std::string("-");
      EXPECT_EQ(copied, image.size());
      EXPECT_EQ(GetI32(image, 1), n);
      ExpectPeekGives(*file, n, image);
      return std::string(reinterpret_cast<const char*>(&image[10]));
    };
    // Far apart, so that each reads its record alone.
    const auto scattered = [](int i) { return std::int32_t(std::int64_t(i) * 2477 % kRecords + 1); };
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(copyName(scattered(i)), "r" + std::to_string(scattered(i))) << i;
    // The first copy read ahead from record 1, and records read alone never
    // push that run out: the later copies that land in it ask nothing.
    int inFirstRun = 0;
    for (int i = 1; i < 1000; ++i) inFirstRun += scattered(i) <= file->RecordsPerRead() ? 1 : 0;
    EXPECT_EQ(cursor.SyncCalls, 1000 - inFirstRun);
    cursor.ChangedByOthers = true;
    EXPECT_EQ(copyName(scattered(3)), "-");
    cursor.ChangedByOthers = false;

    {
      TRecordRef r(*file);
      ASSERT_TRUE(file->GetRecord(nullptr, scattered(4), false, false, true, r.Out()));
      r->GetBuffer()[10] = 'x';
      r->SetDirty();
    }
    EXPECT_EQ(copyName(scattered(4)), "x" + std::to_string(scattered(4)));
    if (!encrypted) {
      std::fstream raw(Path(), std::ios::in | std::ios::out | std::ios::binary);
      raw.seekp(std::streamoff(file->RecordOffset(scattered(5)) + 10));
      raw.write("zz", 2);
      raw.close();
      // The file is served from a copy read whole: bytes put behind the
      // change counters' back show once its caches go, as a changed header
      // drops them.
      EXPECT_EQ(copyName(scattered(5)), "r" + std::to_string(scattered(5)));
      file->DiscardRecords();
      EXPECT_EQ(copyName(scattered(5)), "zz" + std::to_string(scattered(5)).substr(1));
      // Copied whole again.
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(copyName(scattered(i)).substr(2), std::to_string(scattered(i)).substr(1));
    }

    // Appended after the mapping was made, written, and given up by the cache.
    AppendNamedRecords(*file, 10);
    Flush(*file);
    Host.RecordCount = 0;
    file->TrimRecordCache();
    Host.RecordCount = 8192;
    for (std::int32_t n : {kRecords + 10, 17, kRecords + 1}) EXPECT_EQ(copyName(n), "r" + std::to_string(n));

    // Cut to 100 records: nothing past them is read from the old mapping.
    CutAfterRecord100(*file);
    for (std::int32_t n : {100, 1, 55}) EXPECT_EQ(copyName(n), "r" + std::to_string(n));
    Host.Strict = true;
  }
}

// A file read whole by a walk's runs is copied whole at the next walk, which
// then takes its records from the copy: each record the one asked for
// (unscrambled when encrypted), one change check per run the walk would have
// read, bytes put behind the change counters' back unseen until the caches
// go, this process's written change shown, and the copy gone when the file
// is cut.
TEST_F(RecordCacheTest, WalksOfAFileReadWholeBeforeTakeItsCopy) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    constexpr std::int32_t kRecords = kLargeFileRecords;
    ASSERT_NO_FATAL_FAILURE(CreateLargeFile(encrypted));
    Host.Strict = false;
    auto file = OpenFile();
    TCursor cursor;
    cursor.Consecutive = 1000;
    const auto walk = [&](std::int32_t last) { return WalkedNames(*file, cursor, last); };
    const auto patch = [&](std::int32_t n) {
      std::fstream raw(Path(), std::ios::in | std::ios::out | std::ios::binary);
      raw.seekp(std::streamoff(file->RecordOffset(n) + 10));
      raw.write("zz", 2);
    };
    EXPECT_EQ(walk(kRecords), "");  // in runs
    const int runChecks = cursor.SyncCalls;
    if (!encrypted) patch(3000);
    EXPECT_EQ(walk(kRecords), encrypted ? "" : "zz000 ");  // copied whole after the check
    cursor.SyncCalls = 0;
    if (!encrypted) patch(4000);
    EXPECT_EQ(walk(kRecords), encrypted ? "" : "zz000 ");  // from the copy
    EXPECT_LE(cursor.SyncCalls, runChecks);
    EXPECT_GT(cursor.SyncCalls, 1);
    cursor.ChangedByOthers = true;
    EXPECT_EQ(walk(kRecords), "-");
    cursor.ChangedByOthers = false;
    file->DiscardRecords();
    EXPECT_EQ(walk(kRecords), encrypted ? "" : "zz000 zz000 ");

    EXPECT_EQ(walk(kRecords), encrypted ? "" : "zz000 zz000 ");  // copied again
    ASSERT_NO_FATAL_FAILURE(WriteRecordSevenAsX7(*file));
    EXPECT_EQ(walk(kRecords), encrypted ? "x7 " : "x7 zz000 zz000 ");

    walk(kRecords);
    CutAfterRecord100(*file);
    EXPECT_EQ(walk(100), "x7 ");
    Host.Strict = true;
  }
}

// A file too large to copy whole (over 16 MB) that a walk read whole in
// runs is mapped at the next walk: the walks after it make no read call,
// each record is the one asked for (unscrambled when encrypted), there is
// still a change check per run the walk would have read, this process's
// written change is shown, and a walk after the file is cut stays inside it.
TEST_F(RecordCacheTest, WalksOfAFileTooLargeToCopyTakeItsMapping) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    auto fields = SmallTableFields();
    fields.push_back(MakeField(3, "Pad", kFieldString, 250));
    CreateDataFile(Host, Path(), fields, encrypted);
    auto file = OpenFile();
    const std::int32_t records = std::int32_t((std::int64_t(17) << 20) / file->GetRecordSize());
    AppendNamedRecords(*file, records);
    Flush(*file);
    Host.Strict = false;
    TCursor cursor;
    cursor.Consecutive = 1000;
    const auto walk = [&](std::int32_t last) { return WalkedNames(*file, cursor, last); };
    EXPECT_EQ(walk(records), "");  // in runs
    const int runChecks = cursor.SyncCalls;
    EXPECT_EQ(walk(records), "");  // mapped
    cursor.SyncCalls = 0;
    ASSERT_GE(lumora_test::ReadSystemCallsSoFar(), 0) << "no read count in /proc/self/io";
    const long before = lumora_test::ReadSystemCallsSoFar();
    EXPECT_EQ(walk(records), "");
    EXPECT_LE(lumora_test::ReadSystemCallsSoFar() - before, 2);  // the count's own read
    EXPECT_LE(cursor.SyncCalls, runChecks);
    EXPECT_GT(cursor.SyncCalls, 1);
    ASSERT_NO_FATAL_FAILURE(WriteRecordSevenAsX7(*file));
    EXPECT_EQ(walk(records), "x7 ");
    CutAfterRecord100(*file);
    EXPECT_EQ(walk(100), "x7 ");
    Host.Strict = true;
  }
}

}  // namespace
}  // namespace ldb::datatest
