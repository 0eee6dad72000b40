// The .IDX header page, index descriptors, lock bytes, page cache and the
// handling of damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/proc_locks.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "platform/os/system.h"
#include "tests/engine/files/index_test_support.h"
#include "tests/support/files_and_tools.h"

namespace ldb::test {
namespace {

using lumora_test::ReadFileBytes;
using lumora_test::WriteFileBytes;

std::int32_t I32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::int32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24);
}
void PutI32At(std::vector<std::uint8_t>& b, std::size_t at, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(std::uint32_t(v) >> (8 * i));
}

constexpr std::size_t Slot(int s) { return 14 + 120 * std::size_t(s); }

class IndexFileTest : public testing::Test {
 protected:
  void SetUp() override {
    table.Dir = dir.Path;
    name = dir.Path + "/CUST.IDX";
  }
  std::unique_ptr<TIndexFile> Create() {
    auto file = std::make_unique<TIndexFile>(table);
    file->FileName = name;
    file->CreateFile();
    return file;
  }
  std::unique_ptr<TIndexFile> Reopen() {
    auto file = std::make_unique<TIndexFile>(table);
    file->FileName = name;
    file->Open();
    return file;
  }
  TTempDir dir;
  TTestTable table;
  TTestCursor cursor;
  std::string name;
};

TEST_F(IndexFileTest, NewFileHoldsOnlyTheHeaderPage) {
  auto file = Create();
  EXPECT_TRUE(file->WriteHeader(false));
  EXPECT_FALSE(file->WriteHeader(false));  // nothing changed since
  file->Close();
  const auto b = ReadFileBytes(name);
  ASSERT_EQ(b.size(), 4096u);
  std::vector<std::uint8_t> expected(4096, 0);
  PutI32At(expected, 0, 1);  // one write so far
  expected[8] = 5;
  PutI32At(expected, 9, 1);
  const std::string deleted = "Sys Deleted", text = "Sys Text";
  expected[Slot(31)] = std::uint8_t(deleted.size());
  std::copy(deleted.begin(), deleted.end(), expected.begin() + std::ptrdiff_t(Slot(31)) + 1);
  expected[Slot(31) + 31] = 5;
  expected[Slot(32)] = std::uint8_t(text.size());
  std::copy(text.begin(), text.end(), expected.begin() + std::ptrdiff_t(Slot(32)) + 1);
  expected[Slot(32) + 31] = 68;
  expected[Slot(32) + 36] = 3;
  expected[Slot(32) + 102] = 1;  // every key of the empty text index is ours: it keeps marks
  expected[3979] = 1;  // written because of a change
  EXPECT_EQ(b, expected);
}

TEST_F(IndexFileTest, DescriptorsAndHeaderFieldsLandAtTheirOffsets) {
  auto file = Create();
  TIndexDescriptor primary = MakeDefinition("", 5, false, kcNone);
  primary.SetFieldNumber(0, 3);
  file->SetPrimaryIndex(primary);
  TIndexDescriptor byName = MakeDefinition("ByName", 0x0123, false, kcBoth, 2);
  byName.SetDescending(true);
  byName.SetNoCase(true);
  byName.SetFieldDescending(1, true);
  byName.SetFieldNumber(0, 0x0201);
  byName.SetFieldNumber(1, 7);
  byName.SetNoSubtreeCounts(true);
  file->AddIndexDescriptor(byName);
  file->SetRecordCount(0x01020304);
  file->SetRootPage(1, 0);
  file->WriteHeader(true);
  file->Close();
  const auto b = ReadFileBytes(name);
  EXPECT_EQ(b[13], 1);
  EXPECT_EQ(I32At(b, 3974), 0x01020304);
  EXPECT_EQ(b[3978], 0);
  // Slot 0: no name, unique forced, one field.
  EXPECT_EQ(b[Slot(0)], 0);
  EXPECT_EQ(b[Slot(0) + 31], 5);
  EXPECT_EQ(b[Slot(0) + 35], 1);
  EXPECT_EQ(b[Slot(0) + 37], 1);
  EXPECT_EQ(b[Slot(0) + 54], 3);
  // Slot 1.
  const std::size_t s = Slot(1);
  EXPECT_EQ(std::string(b.begin() + std::ptrdiff_t(s) + 1, b.begin() + std::ptrdiff_t(s) + 7), "ByName");
  EXPECT_EQ(b[s], 6);
  EXPECT_EQ(b[s + 31], 0x23);
  EXPECT_EQ(b[s + 32], 0x01);
  EXPECT_EQ(b[s + 33], 1);  // descending
  EXPECT_EQ(b[s + 34], 1);  // no case
  EXPECT_EQ(b[s + 35], 0);  // not unique
  EXPECT_EQ(b[s + 36], 3);  // compression
  EXPECT_EQ(b[s + 37], 2);  // fields
  EXPECT_EQ(b[s + 38], 0);
  EXPECT_EQ(b[s + 39], 1);  // field 2 descending
  EXPECT_EQ(b[s + 54], 0x01);
  EXPECT_EQ(b[s + 55], 0x02);
  EXPECT_EQ(b[s + 56], 7);
  EXPECT_EQ(b[s + 100], 1);  // no subtree counts
  for (std::size_t i = s + 102; i < s + 120; ++i) EXPECT_EQ(b[i], 0);
  // A table without a primary index of its own.
  auto again = Reopen();
  again->DeleteIndexDescriptor(0, true);
  EXPECT_TRUE(again->GetInternalPrimaryIndex());
  EXPECT_EQ(again->GetIndexDescriptor(0).KeySize(), 0);
}

TEST_F(IndexFileTest, DescriptorErrors) {
  auto file = Create();
  table.BlobField = 9;
  file->AddIndexDescriptor(MakeDefinition("Name", 10, true, 0));
  struct Case {
    const char* what;
    TIndexDescriptor definition;
    TErrorCode code;
  };
  TIndexDescriptor tooManyFields = MakeDefinition("Many", 10, true, 0, 16);
  tooManyFields.SetFieldCount(17);
  TIndexDescriptor blob = MakeDefinition("Pic", 10, true, 0);
  blob.SetFieldNumber(0, 9);
  TIndexDescriptor tooWide = MakeDefinition("Wide", 527, false, 0);
  const Case cases[] = {
      {"same name but case and blanks", MakeDefinition("nAME  ", 10, true, 0), LDB_INDEXEXISTS},
      {"leading digit", MakeDefinition("1st", 10, true, 0), LDB_INVALIDINDEXNAME},
      {"empty name", MakeDefinition("", 10, true, 0), LDB_INDEXNAMEREQUIRED},
      {"17 fields", tooManyFields, LDB_INDEXLIMIT},
      {"BLOB field", blob, LDB_SEARCHCOLREQD},
      {"key beyond 526 bytes", tooWide, LDB_INDEXLIMIT},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> before(file->HeaderImage(), file->HeaderImage() + 4096);
    EXPECT_EQ(CodeOf([&] { file->AddIndexDescriptor(c.definition); }), c.code) << c.what;
    EXPECT_EQ(before, std::vector<std::uint8_t>(file->HeaderImage(), file->HeaderImage() + 4096)) << c.what;
  }
  for (int i = 2; i <= 30; ++i) file->AddIndexDescriptor(MakeDefinition("I" + std::to_string(i), 10, true, 0));
  EXPECT_EQ(CodeOf([&] { file->AddIndexDescriptor(MakeDefinition("Extra", 10, true, 0)); }), LDB_INDEXLIMIT);
  file->SetPrimaryIndex(MakeDefinition("", 5, true, 0));
  EXPECT_EQ(CodeOf([&] { file->SetPrimaryIndex(MakeDefinition("", 5, true, 0)); }), LDB_PRIMARYKEYREDEFINE);
  try {
    table.BlobField = 1;
    file->AddIndexDescriptor(MakeDefinition("X", 10, true, 0));
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(file->IndexNameExists("i7"));
  EXPECT_FALSE(file->IndexNameExists(" i7"));  // stored names compare untrimmed
}

TEST_F(IndexFileTest, DeletingASecondarySlotMovesTheOthersDown) {
  auto file = Create();
  for (int i = 1; i <= 5; ++i) file->AddIndexDescriptor(MakeDefinition("I" + std::to_string(i), 10, true, 0));
  file->SetFreePageNumber(3, 0);  // page numbers stay with their descriptor
  file->SetNextPageNumber(3, 50);
  file->SetRootPage(3, 33);
  file->DeleteIndexDescriptor(3, true);
  EXPECT_EQ(file->GetSecondaryIndexCount(), 4);
  EXPECT_EQ(file->GetIndexDescriptor(3).Name(), "I4");
  EXPECT_EQ(file->GetIndexDescriptor(4).Name(), "I5");
  EXPECT_EQ(file->GetIndexDescriptor(5).Name(), "I3");
  EXPECT_EQ(file->RootPageNumber(5), 33);
}

TEST_F(IndexFileTest, TemporaryIndexesNeverReachTheIndexFile) {
  auto file = Create();
  file->AddIndexDescriptor(MakeDefinition("Real", 5, true, 0));
  TIndexDescriptor temp = MakeDefinition("Scratch", 5, true, 0);
  temp.SetTemporary(true);
  file->AddIndexDescriptor(temp);
  ASSERT_NE(file->TemporaryFile(), nullptr);
  cursor.Slot = 2;
  for (int i = 0; i < 2000; ++i) {
    std::uint8_t key[5] = {1, std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
    InsertIndexKey(*file, cursor, key, i + 1);
  }
  file->WriteDirtyPages(true);
  file->WriteDirtyPages(false);
  file->WriteHeader(true);
  const std::string tempName = file->TemporaryFile()->FileName;
  EXPECT_GT(ReadFileBytes(tempName).size(), 4096u);
  auto b = ReadFileBytes(name);
  EXPECT_EQ(b.size(), 4096u);
  EXPECT_EQ(b[13], 1);
  for (std::size_t i = Slot(2); i < Slot(3); ++i) ASSERT_EQ(b[i], 0);
  EXPECT_EQ(I32At(b, 9), 1);  // the temporary file numbers its own pages
  TIndexChecker checker(*file, cursor);
  EXPECT_EQ(checker.Walk().Keys.size(), 2000u);
  file->Close();
  EXPECT_FALSE(std::filesystem::exists(tempName));
}

TEST_F(IndexFileTest, EncryptedHeaderIsScrambledOnDisk) {
  table.Encrypted = true;
  auto file = Create();
  file->AddIndexDescriptor(MakeDefinition("Secret", 5, true, 0));
  file->WriteHeader(true);
  const std::vector<std::uint8_t> held(file->HeaderImage(), file->HeaderImage() + 4096);
  file->Close();
  auto b = ReadFileBytes(name);
  EXPECT_NE(b, held);
  table.UnscrambleBlock(b.data(), b.size());
  EXPECT_EQ(b, held);
  auto again = Reopen();
  EXPECT_EQ(again->GetIndexDescriptor(1).Name(), "Secret");
}

TEST_F(IndexFileTest, LockBytesLieBeyondThePages) {
  auto file = Create();
  ASSERT_TRUE(file->WriteLock());
  const std::vector<std::string> ranges = lumora_test::OfdLockRanges(name);
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "4294901759-4294967294"), ranges.end())
      << "write lock over 0xFFFEFFFF..0xFFFFFFFE";
  // Another open of the file (as another process would have) cannot take a read byte.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0xFFFFFFFF - 77;
  fl.l_len = 1;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), -1);
  EXPECT_TRUE(file->WriteUnlock());
  std::int32_t r = 0;
  ASSERT_TRUE(file->ReadLock(r));
  EXPECT_GE(r, 1);
  EXPECT_LE(r, 65535);
  // A reader excludes a writer; readers on other bytes coexist.
  {
    plat::ScopedRetryPolicy quick({3, std::chrono::milliseconds(1)});
    EXPECT_FALSE(file->WriteLock());
  }
  fl.l_start = 0xFFFFFFFF - (r == 77 ? 78 : 77);
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  ::close(fd);
  EXPECT_TRUE(file->ReadUnlock(r));
}

// A transaction that makes many pages dirty grows the slot's list by a part
// of itself: each growth follows a look that walked every page.
TEST_F(IndexFileTest, LongTransactionGrowsThePageListInFewSteps) {
  auto file = Create();
  file->AddIndexDescriptor(MakeDefinition("K", 5, true, 0));
  ASSERT_EQ(file->PageListCapacity(1), 2);
  table.Transaction = true;
  int growths = 0;
  int capacity = file->PageListCapacity(1);
  for (int value = 1; value <= 600; ++value) {
    TPageRef page(*file);
    file->NewPage(cursor, page.Out());
    page->SetKind(pkLeaf);
    std::uint8_t key[5] = {1, 0, 0, std::uint8_t(value >> 8), std::uint8_t(value)};
    int p = 0;
    page->InsertEntryAt(key, p);
    page->SetEntryLink(1, value);
    page.Release();
    if (file->PageListCapacity(1) != capacity) ++growths;
    capacity = file->PageListCapacity(1);
  }
  EXPECT_EQ(file->PageWrites(), 0);
  EXPECT_EQ(file->CachedPageCount(1), 600);
  EXPECT_LE(growths, 14);
  EXPECT_LE(capacity, 2 * 600);
  table.Transaction = false;
  file->WriteDirtyPages(false);
  EXPECT_EQ(file->GetPageCount(), 600);
}

TEST_F(IndexFileTest, PageCacheGivesUpLeastRecentAndWritesRunsTogether) {
  auto file = Create();
  file->AddIndexDescriptor(MakeDefinition("K", 5, true, 0));
  ASSERT_EQ(file->PageListCapacity(1), 2);  // 16 KB of index buffer
  auto makePage = [&](int value) {
    TPageRef page(*file);
    file->NewPage(cursor, page.Out());
    page->SetKind(pkLeaf);
    std::uint8_t key[5] = {1, 0, 0, 0, std::uint8_t(value)};
    int p = 0;
    page->InsertEntryAt(key, p);
    page->SetEntryLink(1, value);
    return std::int32_t(page->PageNumber);
  };
  EXPECT_EQ(makePage(1), 1);
  EXPECT_EQ(makePage(2), 2);
  EXPECT_EQ(file->PageWrites(), 0);
  EXPECT_EQ(makePage(3), 3);  // two dirty pages: both written in one run first
  EXPECT_EQ(file->PageWrites(), 1);
  EXPECT_EQ(file->CachedPageCount(1), 2);
  file->WriteDirtyPages(false);
  EXPECT_EQ(file->GetPageCount(), 3);

  TPageRef page(*file);
  ASSERT_TRUE(file->GetPage(cursor, 1, page.Out()));
  EXPECT_EQ(page->GetEntryLink(1), 1);
  page->SetEntryLink(1, 11);
  page.Release();
  ASSERT_TRUE(file->GetPage(cursor, 2, page.Out()));
  page->SetEntryLink(1, 12);
  page.Release();
  // Inside a transaction nothing is written early: the list grows instead.
  table.Transaction = true;
  const auto writes = file->PageWrites();
  ASSERT_TRUE(file->GetPage(cursor, 3, page.Out()));
  page.Release();
  EXPECT_EQ(file->PageWrites(), writes);
  EXPECT_EQ(file->PageListCapacity(1), 6);
  table.Transaction = false;

  // Fetching the slot's next page number appends without reading.
  const std::int32_t next = file->NextPageNumber(1);
  ASSERT_TRUE(file->GetPage(cursor, next, page.Out()));
  page.Release();
  EXPECT_EQ(file->NextPageNumber(1), next + 1);
  EXPECT_EQ(CodeOf([&] { file->GetPage(cursor, 0, page.Out()); }), LDB_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { file->GetPage(cursor, next + 5, page.Out()); }), LDB_INDEXCORRUPT);

  // Another process changed the table: a miss reports it and pins nothing.
  file->WriteDirtyPages(false);
  file->DiscardPages(false);
  table.Strict = false;
  cursor.ChangedByOthers = true;
  EXPECT_FALSE(file->GetPage(cursor, 2, page.Out()));
  EXPECT_EQ(page.Get(), nullptr);
  cursor.ChangedByOthers = false;
  ASSERT_TRUE(file->GetPage(cursor, 2, page.Out()));
  EXPECT_EQ(page->GetEntryLink(1), 12);
  EXPECT_EQ(page->PinCount, 1);
}

// An exclusive file keeps many more pages a slot, so bulk changes do not
// write pages early only to read them back; write-back still goes in runs,
// cut at 64 pages. Opened shared again, the file keeps the small cache.
TEST_F(IndexFileTest, ExclusiveFilesKeepMorePagesAndWriteThemInBoundedRuns) {
  auto file = std::make_unique<TIndexFile>(table);
  file->FileName = name;
  file->Exclusive = true;
  file->CreateFile();
  file->AddIndexDescriptor(MakeDefinition("K", 5, true, 0));
  EXPECT_EQ(file->PageListCapacity(1), int(kExclusivePageCapacity));
  constexpr int kPages = 70;
  for (int value = 1; value <= kPages; ++value) {
    TPageRef page(*file);
    file->NewPage(cursor, page.Out());
    page->SetKind(pkLeaf);
    std::uint8_t key[5] = {1, 0, 0, 0, std::uint8_t(value)};
    int p = 0;
    page->InsertEntryAt(key, p);
    page->SetEntryLink(1, value);
  }
  EXPECT_EQ(file->PageWrites(), 0);
  EXPECT_EQ(file->CachedPageCount(1), kPages);
  file->WriteDirtyPages(false);
  EXPECT_EQ(file->PageWrites(), 2);  // pages 1-64, then 65-70
  file->WriteHeader(false);
  file->Close();

  file = Reopen();
  EXPECT_EQ(file->PageListCapacity(1), 2);
  for (int n : {1, 64, 65, kPages}) {
    TPageRef page(*file);
    ASSERT_TRUE(file->GetPage(cursor, n, page.Out()));
    EXPECT_EQ(page->GetEntryLink(1), n);
  }
}

// Pages are read into and written from their own buffers: bytes a damaged
// file holds past the last entry (beyond the slot after it, which must be
// empty: an entry there is a count cut short) must not travel back to disk,
// lone pages and runs must give the same images, and a failed read leaves
// nothing cached.
TEST_F(IndexFileTest, PagesKeepTheirImagesThroughInPlaceReadsAndWrites) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    table.Encrypted = encrypted;
    table.Written = false;
    std::vector<std::vector<std::uint8_t>> keys;
    {
      auto file = Create();
      file->AddIndexDescriptor(MakeDefinition("K", 9, false, 0));
      for (int i = 0; i < 600; ++i) {  // a root over a few leaves
        std::vector<std::uint8_t> key = {1, 0, std::uint8_t(i >> 8), std::uint8_t(i), 0, 0, 0, 0, std::uint8_t(i)};
        InsertIndexKey(*file, cursor, key.data(), i + 1);
        keys.push_back(key);
      }
      file->WriteDirtyPages(false);
      file->WriteHeader(false);
    }
    auto bytes = ReadFileBytes(name);
    const std::int32_t leaf = 1;  // the first page is the leftmost leaf
    std::vector<std::uint8_t> image(bytes.begin() + leaf * 4096, bytes.begin() + leaf * 4096 + 4096);
    if (encrypted) table.UnscrambleBlock(image.data(), image.size());
    const int count = image[1] | image[2] << 8;
    ASSERT_GT(count, 10);
    for (std::size_t i = 13 + std::size_t(count + 1) * 13; i < 4096; ++i) image[i] = 0xAB;
    if (encrypted) table.ScrambleBlock(image.data(), image.size());
    std::copy(image.begin(), image.end(), bytes.begin() + leaf * 4096);
    WriteFileBytes(name, bytes);

    auto file = Reopen();
    const std::int32_t pages = file->GetPageCount();
    // First only the damaged leaf and the root change (written one by one),
    // then every leaf (runs of neighbouring pages).
    for (int step : {600, 100}) {
      for (int i = step == 600 ? 0 : 100; i < 600; i += step)
        DeleteIndexKey(*file, cursor, keys[std::size_t(i)].data());
      std::vector<std::vector<std::uint8_t>> expected;
      for (std::int32_t n = 1; n <= pages; ++n) {
        TPageRef page(*file);
        ASSERT_TRUE(file->GetPage(cursor, n, page.Out()));
        TPage copy;
        copy.Assign(*page);
        std::vector<std::uint8_t> want(4096);
        copy.SaveToBuffer(want.data());
        expected.push_back(want);
      }
      file->WriteDirtyPages(false);
      bytes = ReadFileBytes(name);
      for (std::int32_t n = 1; n <= pages; ++n) {
        std::vector<std::uint8_t> got(bytes.begin() + n * 4096, bytes.begin() + n * 4096 + 4096);
        if (encrypted) table.UnscrambleBlock(got.data(), got.size());
        EXPECT_EQ(got, expected[std::size_t(n - 1)]) << "page " << n;
        const std::size_t end = 13 + std::size_t(got[1] | got[2] << 8) * 13;
        if (n == leaf) {
          EXPECT_EQ(std::count(got.begin() + std::ptrdiff_t(end), got.end(), 0), 4096 - std::ptrdiff_t(end));
        }
      }
    }

    // A page beyond the end of the file cannot be read here.
    file->DiscardPages(false);
    file->SetNextPageNumber(1, pages + 3);
    const int cached = file->CachedPageCount(1);
    TPageRef page(*file);
    EXPECT_EQ(CodeOf([&] { file->GetPage(cursor, pages + 1, page.Out()); }), LDB_READERR);
    EXPECT_EQ(file->CachedPageCount(1), cached);
    ASSERT_TRUE(file->GetPage(cursor, 1, page.Out()));
    EXPECT_EQ(page->PageNumber, 1u);
  }
}

// The cache's table by page number against std::map, with runs of
// neighbouring numbers and numbers that collide, through growth and removals.
TEST(PageTable, FindsWhatWasFiledThroughInsertsAndErasures) {
  TPageTable table;
  std::map<std::uint32_t, TPage*> model;
  std::vector<TPage> pages(64);
  std::mt19937 rng(11);
  for (int op = 0; op < 20000; ++op) {
    const std::uint32_t n = op % 3 == 0 ? 1 + rng() % 300 : 1 + (rng() % 40) * 1024;
    TPage* page = &pages[n % pages.size()];
    if (model.count(n)) {
      if (rng() % 2) {
        EXPECT_TRUE(table.Erase(n));
        model.erase(n);
      }
    } else if (model.size() < 200) {
      table.Insert(n, page);
      model[n] = page;
    }
    if (op % 97 == 0) {
      for (std::uint32_t probe = 1; probe <= 300; ++probe) {
        const auto it = model.find(probe);
        ASSERT_EQ(table.Find(probe), it == model.end() ? nullptr : it->second) << probe;
      }
      for (const auto& [number, expected] : model) ASSERT_EQ(table.Find(number), expected) << number;
      std::size_t seen = 0;
      table.ForEach([&](TPage*) { ++seen; });
      ASSERT_EQ(seen, model.size());
      ASSERT_EQ(table.Size(), model.size());
    }
  }
  EXPECT_FALSE(table.Erase(999999));
  table.Clear();
  EXPECT_EQ(table.Find(model.empty() ? 1 : model.begin()->first), nullptr);
}

TEST_F(IndexFileTest, AppendingPastTheFileLimitIsRefused) {
  auto file = Create();
  file->AddIndexDescriptor(MakeDefinition("K", 5, true, 0));
  file->SetNextPageNumber(1, 976562);
  TPage* page = nullptr;
  EXPECT_EQ(CodeOf([&] { file->NewPage(cursor, page); }), LDB_TABLEFULL);
  file->SetNextPageNumber(1, 976561);
  file->NewPage(cursor, page);
  EXPECT_EQ(page->PageNumber, 976561u);
  file->ReleasePage(page);
  file->DiscardPages(false);  // never written: no 4 GB file
}

TEST_F(IndexFileTest, HeaderChangedSeesAnotherWriter) {
  Create()->WriteHeader(true);
  auto file = Reopen();
  auto other = Reopen();
  EXPECT_FALSE(other->HeaderChanged());
  file->SetRecordCount(42);
  file->WriteHeader(false);
  EXPECT_TRUE(other->HeaderChanged());
  EXPECT_EQ(other->GetRecordCount(), 42);
}

// ---- damaged files ------------------------------------------------------------

class DamagedIndexFile : public IndexFileTest {
 protected:
  // A file with one index of 2000 integer keys: a root over a few leaves.
  void SetUp() override {
    IndexFileTest::SetUp();
    table.BufferSize = 1 << 20;
    auto file = Create();
    file->AddIndexDescriptor(MakeDefinition("K", 5, true, 0));
    for (int i = 0; i < 2000; ++i) InsertIndexKey(*file, cursor, Key(i).data(), i + 1);
    file->WriteDirtyPages(false);
    file->WriteHeader(true);
    root = file->RootPageNumber(1);
    file->Close();
    good = ReadFileBytes(name);
  }
  static std::vector<std::uint8_t> Key(int i) {
    return {1, std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
  }
  // Opens the damaged image and looks every key up.
  TErrorCode OpenAndSearch(const std::vector<std::uint8_t>& image) {
    WriteFileBytes(name, image);
    return CodeOf([&] {
      auto file = Reopen();
      for (int i = 0; i < 2000; i += 7) IndexKeyExists(*file, cursor, Key(i).data());
      InsertIndexKey(*file, cursor, Key(5000).data(), 5001);
      DeleteIndexKey(*file, cursor, Key(3).data());
    });
  }
  std::size_t PageAt(std::int64_t n) const { return std::size_t(n) * 4096; }
  std::int32_t root = 0;
  std::vector<std::uint8_t> good;
};

TEST_F(DamagedIndexFile, EachDamageGivesItsError) {
  ASSERT_EQ(OpenAndSearch(good), 0);
  const std::int32_t child = I32At(good, PageAt(root) + 13 + 5);  // first entry's link
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    TErrorCode code;
  };
  const Case cases[] = {
      {"version 4", [](auto& b) { b[8] = 4; }, LDB_OLDVERSION},
      {"33 secondary indexes", [](auto& b) { b[13] = 33; }, LDB_HEADERCORRUPT},
      {"next page number 0", [](auto& b) { PutI32At(b, 9, 0); }, LDB_HEADERCORRUPT},
      {"key size 600", [](auto& b) { b[Slot(1) + 31] = 0x58, b[Slot(1) + 32] = 2; }, LDB_HEADERCORRUPT},
      {"key size 0", [](auto& b) { b[Slot(1) + 31] = 0; }, LDB_INDEXCORRUPT},
      {"root beyond the file", [](auto& b) { PutI32At(b, Slot(1) + 86, 99999); }, LDB_HEADERCORRUPT},
      {"truncated header", [](auto& b) { b.resize(100); }, LDB_READERR},
      {"truncated pages", [](auto& b) { b.resize(4096 * 2); }, LDB_READERR},
      {"root entry count too large",
       [&](auto& b) { b[PageAt(root) + 1] = 0xFF, b[PageAt(root) + 2] = 0x7F; }, LDB_INDEXCORRUPT},
      {"root with no entries", [&](auto& b) { b[PageAt(root) + 1] = 0, b[PageAt(root) + 2] = 0; }, LDB_INDEXCORRUPT},
      {"page kind 9", [&](auto& b) { b[PageAt(root)] = 9; }, LDB_INDEXCORRUPT},
      {"child link 0", [&](auto& b) { PutI32At(b, PageAt(root) + 13 + 5, 0); }, LDB_INDEXCORRUPT},
      {"child link past the end", [&](auto& b) { PutI32At(b, PageAt(root) + 13 + 5, 1 << 30); }, LDB_INDEXCORRUPT},
      {"child pointing back at the root", [&](auto& b) { PutI32At(b, PageAt(root) + 13 + 5, root); }, LDB_INDEXCORRUPT},
      {"internal page pointing at itself",
       [&](auto& b) {
         b[PageAt(child)] = pkInternal;
         PutI32At(b, PageAt(child) + 13 + 5, child);
       },
       LDB_INDEXCORRUPT},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> image = good;
    c.damage(image);
    EXPECT_EQ(OpenAndSearch(image), c.code) << c.what;
  }
}

// ---- key order inside pages read from disk -----------------------------------

// Leaves of keys of several lengths, as string and multi-field indexes have:
// the keys told apart in their first bytes, or all alike there and told
// apart only in their last four (a tie in any first eight bytes).
class LeafKeyOrder : public IndexFileTest {
 protected:
  static constexpr int kKeys = 1000;
  static std::vector<std::uint8_t> KeyOf(int size, bool lateDifference, int i) {
    std::vector<std::uint8_t> key(std::size_t(size), std::uint8_t('k'));
    key[0] = 1;
    const std::size_t at = lateDifference ? std::size_t(size - 4) : 1;
    for (int b = 0; b < 4; ++b) key[at + std::size_t(b)] = std::uint8_t(std::uint32_t(i) >> (24 - 8 * b));
    return key;
  }
  void Build(int size, bool late) {
    table.BufferSize = 1 << 20;
    auto file = Create();
    file->AddIndexDescriptor(MakeDefinition("K", size, true, 0));
    for (int i = 0; i < kKeys; ++i) InsertIndexKey(*file, cursor, KeyOf(size, late, i).data(), i + 1);
    file->WriteDirtyPages(false);
    file->WriteHeader(true);
    root = file->RootPageNumber(1);
    file->Close();
    good = ReadFileBytes(name);
  }
  // The leaves, left to right, from the root's entries.
  std::vector<std::size_t> Leaves(int size) const {
    std::vector<std::size_t> leaves;
    const std::size_t at = std::size_t(root) * 4096;
    EXPECT_EQ(good[at], pkRootInternal);
    for (int e = 0; e < good[at + 1]; ++e)
      leaves.push_back(std::size_t(I32At(good, at + 13 + std::size_t(e) * std::size_t(size + 8) + std::size_t(size))) * 4096);
    return leaves;
  }
  TErrorCode OpenAndLookUp(const std::vector<std::uint8_t>& image, int size, bool late) {
    WriteFileBytes(name, image);
    return CodeOf([&] {
      auto file = Reopen();
      for (int i = 0; i < kKeys; ++i) IndexKeyExists(*file, cursor, KeyOf(size, late, i).data());
    });
  }
  std::int32_t root = 0;
  std::vector<std::uint8_t> good;
};

TEST_F(LeafKeyOrder, AKeyOutOfOrderAnywhereInALeafIsRefusedAndEqualNeighboursAreNot) {
  cursor.BytesOrder = true;
  struct Shape {
    int Size;
    bool Late;
  };
  // Told apart in their first eight bytes, in bytes the second eight overlap
  // (12), in the second eight whole (16), or only past them (20, 30).
  const Shape shapes[] = {{6, false},  {9, false},  {12, true}, {14, false}, {14, true},
                          {16, true},  {20, false}, {20, true}, {30, true}};
  for (const Shape shape : shapes) {
    const int size = shape.Size;
    Build(size, shape.Late);
    ASSERT_EQ(OpenAndLookUp(good, size, shape.Late), 0);
    const std::vector<std::size_t> leaves = Leaves(size);
    ASSERT_GE(leaves.size(), 2u);
    const auto entry = [&](std::size_t leaf, int e) { return leaf + 13 + std::size_t(e - 1) * std::size_t(size + 4); };
    // entry `to` takes entry `from`'s key, and with SwapLinks their links
    // change places too: the order is the keys' alone, whatever the links
    // after them hold.
    struct Case {
      std::string What;
      std::size_t Leaf;
      int To, From;
      TErrorCode Code;
      bool SwapLinks = false;
    };
    std::vector<Case> cases;
    for (std::size_t leaf : leaves) {
      const int n = good[leaf + 1] | good[leaf + 2] << 8;
      ASSERT_GE(n, 4);
      const std::string where = " of the leaf at " + std::to_string(leaf / 4096) + " (" + std::to_string(n) + " keys)";
      cases.push_back({"first key above the second" + where, leaf, 1, 3, LDB_INDEXCORRUPT});
      cases.push_back({"a middle key above the next" + where, leaf, n / 2, n / 2 + 2, LDB_INDEXCORRUPT});
      cases.push_back({"the next middle key above the next" + where, leaf, n / 2 + 1, n / 2 + 3, LDB_INDEXCORRUPT});
      cases.push_back({"last key below the one before" + where, leaf, n, n - 2, LDB_INDEXCORRUPT});
      cases.push_back({"a key equal to the next" + where, leaf, n / 2, n / 2 + 1, LDB_NONE});
      cases.push_back({"a key equal to the next, the links the other way" + where, leaf, n / 2, n / 2 + 1, LDB_NONE,
                       true});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.What + ", keys of " + std::to_string(size) + " bytes" + (shape.Late ? " alike at first" : ""));
      std::vector<std::uint8_t> image = good;
      std::memcpy(image.data() + entry(c.Leaf, c.To), good.data() + entry(c.Leaf, c.From), std::size_t(size));
      if (c.SwapLinks)
        std::swap_ranges(image.begin() + std::ptrdiff_t(entry(c.Leaf, c.To)) + size,
                         image.begin() + std::ptrdiff_t(entry(c.Leaf, c.To)) + size + 4,
                         image.begin() + std::ptrdiff_t(entry(c.Leaf, c.From)) + size);
      EXPECT_EQ(OpenAndLookUp(image, size, shape.Late), c.Code);
    }
  }
}

// A page found in order once is not compared again while its disk image
// cannot have changed; once it may have (this process wrote the page, or its
// caches were let go as after another process's commit), the next read
// checks it again.
TEST_F(LeafKeyOrder, APageReadAgainAfterItMayHaveChangedIsCheckedAgain) {
  cursor.BytesOrder = true;
  constexpr int kSize = 14;
  Build(kSize, false);
  const std::size_t leaf = Leaves(kSize)[1];
  const auto damage = [&](const std::vector<std::uint8_t>& from) {
    std::vector<std::uint8_t> image = from;
    std::memcpy(image.data() + leaf + 13, from.data() + leaf + 13 + 2 * (kSize + 4), kSize);
    // In place, as a bad disk would: the open file keeps its inode.
    WriteFileBytes(name, image);
  };
  const auto lookUpAll = [&](TIndexFile& file) {
    return CodeOf([&] {
      for (int i = 0; i < kKeys; ++i) IndexKeyExists(file, cursor, KeyOf(kSize, false, i).data());
    });
  };
  struct Case {
    const char* What;
    std::function<void(TIndexFile&)> Change;
  };
  const Case cases[] = {
      {"caches let go",
       [&](TIndexFile& file) {
         damage(good);
         file.DiscardPages(false);
       }},
      {"the page written by this process",
       [&](TIndexFile& file) {
         // A key of the leaf taken out, the leaf written back; the damage
         // then lands on the image just written, and the page leaves the
         // cache as the look-ups read the others.
         const std::uint8_t* first = good.data() + leaf + 13;
         const int i = int(std::uint32_t(first[1]) << 24 | first[2] << 16 | first[3] << 8 | first[4]);
         DeleteIndexKey(file, cursor, KeyOf(kSize, false, i + 5).data());
         file.WriteDirtyPages(false);
         file.WriteHeader(true);
         damage(ReadFileBytes(name));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteFileBytes(name, good);
    table.BufferSize = 16384;  // two pages a slot: every look-up reads from the file
    auto file = Reopen();
    ASSERT_EQ(lookUpAll(*file), 0);
    ASSERT_EQ(lookUpAll(*file), 0);
    c.Change(*file);
    EXPECT_EQ(lookUpAll(*file), LDB_INDEXCORRUPT);
  }
}

}  // namespace
}  // namespace ldb::test
