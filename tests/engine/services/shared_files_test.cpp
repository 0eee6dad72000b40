#include "engine/services/shared_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/services/engine_exception.h"
#include "engine/services/text_routines.h"
#include "platform/os/fault_injection.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/process_io.h"
#include "tests/platform/os/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/python_oracle.h"

namespace {

using lumora_test::RunInChild;
using namespace ldb;

// A forked child starts with a copy of our registry and our descriptors; it
// drops both so that it meets the file as another process would.
void ForgetInheritedFiles() { FreeFileList(); }

// The code of the engine error `action` raises; 0 when it raises none.
template <typename Action>
TErrorCode RaisedCode(Action action, std::string* table = nullptr) {
  try {
    action();
  } catch (const ELDBEngineError& error) {
    if (table) *table = error.ErrorTable;
    return error.ErrorCode;
  }
  return 0;
}

class SharedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = dir_ + "\\ITEMS.DAT";
    std::ofstream(dir_ + "/ITEMS.DAT") << "0123456789";
  }
  void TearDown() override { plat::DisarmAllFaults(); }
  void Prepare(TFileHandler& handler, const std::string& name, bool inMemory = false) {
    handler.FileName = name;
    handler.InMemory = inMemory;
  }
  lumora_test::TempDir temp_{"lumora_shared"};
  const std::string dir_ = temp_.Path();
  std::string name_;
};

TEST_F(SharedFilesTest, HandlersOfOneProcessShareOneFileObject) {
  const std::size_t before = FileList().Count();
  TFileHandler first, second;
  Prepare(first, name_);
  Prepare(second, dir_ + "\\items.dat ");  // trimmed, without regard to case
  first.Open();
  second.Open();
  ASSERT_EQ(first.FileObject, second.FileObject);
  EXPECT_EQ(first.HandleId, 1);
  EXPECT_EQ(second.HandleId, 2);
  EXPECT_EQ(FileList().Count(), before + 1);
  auto* disk = dynamic_cast<TPhysicalFile*>(first.FileObject);
  ASSERT_NE(disk, nullptr);
  const TOSHandle os = disk->OSHandle();

  first.Close();
  EXPECT_EQ(disk->OSHandle(), os);
  char buffer[4] = {};
  second.Seek(0, 6);
  EXPECT_EQ(second.Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  second.Close();
  EXPECT_EQ(FileList().Count(), before);
}

TEST_F(SharedFilesTest, ExclusiveConflictsInsideTheProcessAndAcrossProcesses) {
  TFileHandler shared, exclusive;
  Prepare(shared, name_);
  Prepare(exclusive, name_);
  exclusive.Exclusive = true;
  shared.Open();
  std::string table;
  EXPECT_EQ(RaisedCode([&] { exclusive.Open(); }, &table), LDB_OSEACCES);
  EXPECT_EQ(table, name_);
  shared.Close();

  exclusive.Open();
  EXPECT_EQ(RaisedCode([&] { shared.Open(); }), LDB_OSEACCES);
  const int child = RunInChild([&] {
    ForgetInheritedFiles();
    TFileHandler other;
    other.FileName = name_;
    return static_cast<int>(RaisedCode([&] { other.Open(); }) - 11000);
  });
  EXPECT_EQ(child, LDB_OSEACCES - 11000);
  exclusive.Close();
}

TEST_F(SharedFilesTest, ReadOnlyFilesOpenForReading) {
  TFileHandler handler;
  Prepare(handler, name_);
  {
    // Media that refuse writing: the open falls back to reading.
    plat::ScopedFault readOnlyMedia(plat::FaultKind::ReadOnlyMedia, 1);
    handler.Open();
  }
  EXPECT_TRUE(handler.ReadOnly);
  EXPECT_FALSE(handler.ReadOnlyAttribute);
  handler.Close();

  ASSERT_EQ(chmod((dir_ + "/ITEMS.DAT").c_str(), 0444), 0);
  handler.Open();
  EXPECT_TRUE(handler.ReadOnly);
  EXPECT_TRUE(handler.ReadOnlyAttribute);
  // A read-only descriptor still takes range locks.
  EXPECT_TRUE(handler.LockRange(true, 100, 1));
  EXPECT_EQ(RaisedCode([&] { handler.Write("x", 1); }), LDB_WRITEERR);
  handler.Close();
}

// Seeks to where the descriptor already is are answered without the system;
// transfers, seeks from the end and positioned transfers beside them must
// leave every answer as the system would give it.
TEST_F(SharedFilesTest, SeeksAndTransfersKeepTheirPositions) {
  TFileHandler handler;
  Prepare(handler, name_);
  handler.Open();
  char got[11] = {};
  EXPECT_EQ(handler.Seek(0, 3), 3);
  EXPECT_EQ(handler.Read(got, 2), 2);
  EXPECT_EQ(handler.Seek(0, 5), 5);
  EXPECT_EQ(handler.Read(got + 2, 2), 2);
  EXPECT_EQ(std::string(got, 4), "3456");
  EXPECT_EQ(handler.Seek(1, 0), 7);
  EXPECT_EQ(handler.Seek(2, -1), 9);
  EXPECT_EQ(handler.Write("x", 1), 1);
  EXPECT_EQ(handler.Seek(1, 0), 10);
  auto* disk = dynamic_cast<TPhysicalFile*>(handler.FileObject);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(plat::WriteFileAt(disk->OSHandle(), "AB", 2, 0), 2);  // moves no position
  EXPECT_EQ(handler.Seek(1, 0), 10);
  EXPECT_EQ(handler.Seek(0, 0), 0);
  EXPECT_EQ(handler.Read(got, 10, true), 10);
  EXPECT_EQ(std::string(got, 10), "AB2345678x");
  EXPECT_EQ(handler.Read(got, 1, true), 0);  // at the end: the position stays
  EXPECT_EQ(handler.Seek(1, 0), 10);
  handler.Close();
  handler.Open();  // a new descriptor starts at 0
  EXPECT_EQ(handler.Seek(1, 0), 0);
  EXPECT_EQ(handler.Read(got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "AB");
  handler.Close();
}

TEST_F(SharedFilesTest, MissingFilesAndFoldersAreRefusedOnOpen) {
  TFileHandler missing;
  Prepare(missing, dir_ + "\\NOWHERE.DAT");
  EXPECT_EQ(RaisedCode([&] { missing.Open(); }), LDB_OSENOENT);
  EXPECT_FALSE(missing.Opened);
  std::filesystem::create_directory(dir_ + "/folder.dat");
  TFileHandler folder;
  Prepare(folder, dir_ + "\\FOLDER.DAT");
  EXPECT_NE(RaisedCode([&] { folder.Open(); }), TErrorCode(0));
  EXPECT_FALSE(folder.Opened);
}

TEST_F(SharedFilesTest, RangeLocksRefuseSecondHandleAndOtherProcess) {
  TFileHandler first, second;
  Prepare(first, name_);
  Prepare(second, name_);
  first.Open();
  second.Open();
  ASSERT_TRUE(first.LockRange(true, 1000, 10));
  EXPECT_FALSE(second.LockRange(true, 1005, 1));
  EXPECT_TRUE(second.LockRange(true, 1010, 5));
  auto childLocks = [&](std::int64_t offset) {
    return RunInChild([&] {
      ForgetInheritedFiles();
      TFileHandler other;
      other.FileName = name_;
      other.Open();
      return other.LockRange(true, offset, 1) ? 0 : 1;
    });
  };
  EXPECT_EQ(childLocks(1005), 1);
  EXPECT_EQ(childLocks(1012), 1);
  EXPECT_FALSE(second.LockRange(false, 1000, 5));  // only the exact range
  EXPECT_TRUE(second.LockRange(false, 1000, 10));  // any handle may release it
  EXPECT_EQ(childLocks(1005), 0);
  {
    plat::ScopedFault busy(plat::FaultKind::LockBusy);
    EXPECT_FALSE(first.LockRange(true, 2000, 1));
  }
  EXPECT_TRUE(first.LockRange(true, 2000, 1));
  first.Close();
  second.Close();
}

TEST_F(SharedFilesTest, MemoryFileKeepsItsContentsBetweenOpens) {
  TFileHandler handler;
  Prepare(handler, "t.dat", true);
  handler.CreateFile();
  handler.Write("0123456789", 10);
  handler.Close();
  EXPECT_TRUE(handler.FileExists());
  handler.Open();
  char buffer[10] = {};
  EXPECT_EQ(handler.Read(buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  handler.Close();
  handler.DeleteFile();
  TAbstractFile* file = nullptr;
  bool readOnly = false, readOnlyAttribute = false;
  EXPECT_EQ(FileList().OpenFile("t.dat", true, false, false, readOnly, readOnlyAttribute, file),
            -LDB_OSENOENT);
  EXPECT_EQ(RaisedCode([&] { handler.Open(); }), LDB_OSENOENT);
}

TEST_F(SharedFilesTest, MemoryFilePositionsReadsAndTruncation) {
  TFileHandler a, b;
  Prepare(a, "m.dat", true);
  Prepare(b, "m.dat", true);
  a.CreateFile();
  std::vector<char> bytes(100);
  for (int i = 0; i < 100; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>('A' + i % 26);
  a.Write(bytes.data(), 100);
  a.Close();  // a created file is held exclusively until closed
  a.Open();
  b.Open();  // its own position, at 0

  char buffer[100] = {};
  EXPECT_EQ(b.Seek(0, 95), 95);
  EXPECT_EQ(b.Read(buffer, 100, true), 5);
  EXPECT_EQ(b.Seek(1, 0), 100);
  EXPECT_EQ(b.Seek(0, 101), 101);
  EXPECT_EQ(b.Read(buffer, 100, true), 0);
  EXPECT_EQ(RaisedCode([&] { b.Read(buffer, 1); }), LDB_READERR);

  EXPECT_EQ(a.Seek(2, -20), 80);
  a.Write(nullptr, 0);
  EXPECT_EQ(a.GetSize(), 80);
  // Growing again shows zeros, not the cut-off bytes.
  a.Seek(0, 90);
  a.Write("z", 1);
  b.Seek(0, 80);
  EXPECT_EQ(b.Read(buffer, 11), 11);
  EXPECT_EQ(std::string(buffer, 11), std::string(10, '\0') + "z");

  // A write before the start of the file is refused, not done out of bounds.
  a.Seek(0, -5);
  EXPECT_EQ(RaisedCode([&] { a.Write("x", 1); }), LDB_WRITEERR);
  a.Close();
  b.Close();
  a.DeleteFile();
}

TEST_F(SharedFilesTest, MemoryFileRangeLocks) {
  TFileHandler handler;
  Prepare(handler, "locks.dat", true);
  handler.CreateFile();
  EXPECT_TRUE(handler.LockRange(true, 100, 10));
  EXPECT_FALSE(handler.LockRange(true, 105, 1));
  EXPECT_FALSE(handler.LockRange(true, 95, 6));
  EXPECT_TRUE(handler.LockRange(true, 110, 5));
  EXPECT_FALSE(handler.LockRange(false, 100, 5));
  EXPECT_TRUE(handler.LockRange(false, 100, 10));
  handler.Close();
  handler.DeleteFile();
}

// A transaction holds one lock per record it changed until it ends: taking
// and releasing each costs about the same however many are held (CPU time,
// with a wide margin; a list walked per lock takes minutes here).
TEST_F(SharedFilesTest, ManyRecordLocksCostTheSameEachAndKeepTheirRanges) {
  TFileHandler handler;
  Prepare(handler, "many_locks.dat", true);
  handler.CreateFile();
  constexpr std::int64_t kBase = 0xFFFFFFFE;
  constexpr std::int32_t kLocks = 200000;
  const double start = plat::ThreadCpuSeconds();
  // Every other record, from the last byte down, as records are locked.
  for (std::int32_t n = 1; n <= kLocks; ++n) ASSERT_TRUE(handler.LockRange(true, kBase - 2 * n, 1)) << n;
  struct TProbe {
    std::int64_t Offset, Length;
    bool Granted;
  };
  const TProbe probes[] = {
      {kBase - 2, 1, false},           // held
      {kBase - 1, 1, true},            // the gap beside it
      {kBase - 3, 2, false},           // reaches into a held byte
      {kBase - 2 * kLocks - 5, 5, true},  // below them all
      {kBase - 2 * kLocks - 5, 6, false},  // its end touches the lowest
  };
  for (const TProbe& p : probes) {
    EXPECT_EQ(handler.LockRange(true, p.Offset, p.Length), p.Granted) << p.Offset << "+" << p.Length;
    if (p.Granted) EXPECT_TRUE(handler.LockRange(false, p.Offset, p.Length));
  }
  EXPECT_FALSE(handler.LockRange(false, kBase - 4, 2));  // only the exact range
  for (std::int32_t n = 1; n <= kLocks; ++n) ASSERT_TRUE(handler.LockRange(false, kBase - 2 * n, 1)) << n;
  EXPECT_LT(plat::ThreadCpuSeconds() - start, 20.0);
  EXPECT_TRUE(handler.LockRange(true, kBase - 3, 2));
  EXPECT_TRUE(handler.LockRange(false, kBase - 3, 2));
  handler.Close();
  handler.DeleteFile();
}

TEST_F(SharedFilesTest, DeleteAndRenameNeedTheFileClosed) {
  TFileHandler open, other;
  Prepare(open, name_);
  Prepare(other, name_);
  open.Open();
  EXPECT_EQ(RaisedCode([&] { other.DeleteFile(); }), LDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { other.RenameFile(dir_ + "\\MOVED.DAT"); }), LDB_OSEACCES);
  open.Close();
  other.RenameFile(dir_ + "\\MOVED.DAT");
  EXPECT_EQ(other.FileName, dir_ + "\\MOVED.DAT");
  EXPECT_TRUE(plat::FileExists(dir_ + "/MOVED.DAT"));
  other.DeleteFile();
  EXPECT_EQ(RaisedCode([&] { other.DeleteFile(); }), LDB_OSENOENT);
}

TEST_F(SharedFilesTest, OverlongNamesAreRefused) {
  TFileHandler handler;
  Prepare(handler, dir_ + "\\" + std::string(260, 'n') + ".DAT");
  EXPECT_EQ(RaisedCode([&] { handler.CreateFile(); }), LDB_OSUNKNOWN);
  EXPECT_EQ(RaisedCode([&] { handler.Open(); }), LDB_OSUNKNOWN);
  EXPECT_FALSE(handler.Opened);
  EXPECT_EQ(std::system(("test $(ls '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(SharedFilesTest, FailedWritesFlushesAndCreatesRaise) {
  TFileHandler handler;
  Prepare(handler, name_);
  handler.Open();
  {
    plat::ScopedFault full(plat::FaultKind::NoSpace);
    std::string table;
    EXPECT_EQ(RaisedCode([&] { handler.Write("x", 1); }, &table), LDB_WRITEERR);
    EXPECT_EQ(table, name_);
    EXPECT_EQ(RaisedCode([&] { handler.Flush(); }), LDB_WRITEERR);
    EXPECT_EQ(RaisedCode([&] { handler.Write(nullptr, 0); }), LDB_WRITEERR);
  }
  handler.Close();
  TFileHandler created;
  Prepare(created, dir_ + "\\NEW.DAT");
  {
    plat::ScopedFault readOnly(plat::FaultKind::ReadOnlyMedia);
    EXPECT_EQ(RaisedCode([&] { created.CreateFile(); }), LDB_OSEACCES);
  }
  EXPECT_FALSE(created.FileExists());  // nothing left registered
}

TEST_F(SharedFilesTest, AccessKeepsSeekAndReadTogetherAcrossThreads) {
  // Two handles share one file pointer; each positioned read must still see
  // its own offset while another thread seeks elsewhere.
  TFileHandler writer;
  Prepare(writer, dir_ + "\\PAGES.DAT");
  writer.CreateFile();
  std::vector<std::uint8_t> pages(64 * 256);
  for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<std::uint8_t>(i / 256);
  writer.Write(pages.data(), static_cast<std::int64_t>(pages.size()));
  writer.Close();

  auto reader = [&](int first, bool& ok) {
    TFileHandler handler;
    handler.FileName = dir_ + "\\PAGES.DAT";
    handler.Open();
    std::uint8_t page[256];
    for (int round = 0; round < 200; ++round) {
      const int n = (first + round) % 64;
      {
        TFileAccess access(handler);
        handler.Seek(0, static_cast<std::int64_t>(n) * 256);
        handler.Read(page, 256);
      }
      for (std::uint8_t byte : page)
        if (byte != n) ok = false;
    }
    handler.Close();
  };
  bool ok1 = true, ok2 = true;
  std::thread t1(reader, 0, std::ref(ok1));
  std::thread t2(reader, 31, std::ref(ok2));
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

struct CopyCase {
  std::int64_t size;
  std::uint16_t step;
  std::vector<std::uint16_t> reported;
};

TEST_F(SharedFilesTest, CopyReportsProgressByStep) {
  const CopyCase cases[] = {
      {200000, 10, {32, 65, 98}},
      {200000, 0, {32, 65, 98, 100}},
      {0, 0, {}},
  };
  for (const CopyCase& c : cases) {
    for (bool inMemory : {true, false}) {
      TFileHandler source;
      Prepare(source, inMemory ? "copy-source.dat" : dir_ + "\\SOURCE.DAT", inMemory);
      source.CreateFile();
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.size));
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
      if (c.size > 0) source.Write(bytes.data(), c.size);

      std::vector<std::uint16_t> reported;
      const std::string target = inMemory ? "copy-target.dat" : dir_ + "\\TARGET.DAT";
      source.CopyTo(target, false, [&](std::uint16_t p) { reported.push_back(p); }, c.step);
      EXPECT_EQ(reported, c.reported) << c.size << " step " << c.step;
      source.Close();

      TFileHandler copy;
      Prepare(copy, target, inMemory);
      copy.Open();
      ASSERT_EQ(copy.GetSize(), c.size);
      std::vector<std::uint8_t> back(bytes.size());
      copy.Seek(0, 0);
      if (c.size > 0) copy.Read(back.data(), c.size);
      EXPECT_EQ(back, bytes);
      copy.Close();
      copy.DeleteFile();
      source.DeleteFile();
    }
  }
}

TEST_F(SharedFilesTest, CopyFromCutsTheTargetToTheCopiedLength) {
  for (bool inMemory : {true, false}) {
    const std::string sourceName = inMemory ? "short.dat" : dir_ + "\\SHORT.DAT";
    const std::string targetName = inMemory ? "long.dat" : dir_ + "\\LONG.DAT";
    TFileHandler source, target;
    Prepare(source, sourceName, inMemory);
    Prepare(target, targetName, inMemory);
    source.CreateFile();
    source.Write("short", 5);
    source.Close();
    target.CreateFile();
    target.Write("a much longer old content", 25);

    target.CopyFrom(sourceName, false);
    EXPECT_EQ(target.GetSize(), 5);
    char buffer[5] = {};
    target.Seek(0, 0);
    target.Read(buffer, 5);
    EXPECT_EQ(std::string(buffer, 5), "short");

    // The source is opened exclusively for the copy and released afterwards.
    source.Open();
    EXPECT_EQ(RaisedCode([&] { target.CopyFrom(sourceName, false); }), LDB_OSEACCES);
    source.Close();
    target.Close();
    source.DeleteFile();
    target.DeleteFile();
  }
}

TEST_F(SharedFilesTest, CopyFromReportsAFailedTruncation) {
  TFileHandler source, target;
  Prepare(source, dir_ + "\\EMPTY.DAT");
  Prepare(target, name_);
  source.CreateFile();
  source.Close();
  target.Open();
  {
    // An empty source writes nothing, so the truncation is the first write.
    plat::ScopedFault full(plat::FaultKind::NoSpace, 1);
    EXPECT_EQ(RaisedCode([&] { target.CopyFrom(dir_ + "\\EMPTY.DAT", false); }), LDB_WRITEERR);
  }
  EXPECT_EQ(target.GetSize(), 10);
  target.CopyFrom(dir_ + "\\EMPTY.DAT", false);
  EXPECT_EQ(target.GetSize(), 0);
  target.Close();
}

TEST_F(SharedFilesTest, CompressedCopyWritesZlibChunks) {
  TFileHandler source;
  Prepare(source, dir_ + "\\ZSOURCE.DAT");
  source.CreateFile();
  const std::string text(1000, 'q');
  source.Write(text.data(), static_cast<std::int64_t>(text.size()));
  source.CopyTo(dir_ + "\\Z.BIN", true);
  source.Close();
  // zlib itself must read the copy back.
  int status = -1;
  lumora_test::RunPython("import zlib, sys\n"
                         "d = zlib.decompress(open(sys.argv[1], 'rb').read())\n"
                         "sys.exit(0 if d == b'q' * 1000 else 1)\n",
                         {}, {dir_ + "/Z.BIN"}, &status);
  EXPECT_EQ(status, 0);
}

// Positioned reads on disk and in memory: the bytes at the offset, a short
// read at the end only when allowed, and a refused read past it.
TEST_F(SharedFilesTest, ReadAtReadsAtTheOffsetOnDiskAndInMemory) {
  TFileHandler disk, memory;
  Prepare(disk, name_);
  disk.Open();
  Prepare(memory, "r.dat", true);
  memory.CreateFile();
  memory.Write("0123456789", 10);
  for (TFileHandler* handler : {&disk, &memory}) {
    char buffer[4] = {};
    EXPECT_EQ(handler->ReadAt(buffer, 4, 3), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(handler->ReadAt(buffer, 4, 8, true), 2);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(RaisedCode([&] { handler->ReadAt(buffer, 4, 8); }), LDB_READERR);
    EXPECT_EQ(handler->ReadAt(buffer, 4, 12, true), 0);
  }
  disk.Close();
  memory.Close();
  memory.DeleteFile();
}

// A temporary file is held in memory until it grows past its limit,
// then goes on in a file of its name. Either way it answers every seek,
// transfer, cut and positioned read as a disk file does: the same random
// operations on both agree step by step, across the spill, through a close
// that parks it and a reopen, and the last close of the reopened file
// removes it.
TEST_F(SharedFilesTest, TemporaryFileAnswersAsADiskFileAcrossItsSpill) {
  const std::size_t registered = FileList().Count();
  // Low enough that the random steps grow the file past it.
  const std::int64_t limit = HeldTemporaryBytes();
  SetHeldTemporaryBytes(256 * 1024);
  TFileHandler held, disk;
  Prepare(held, dir_ + "\\HELD.DAT");
  held.Temporary = held.Exclusive = true;
  held.CreateFile();
  Prepare(disk, dir_ + "\\DISK.DAT");
  disk.CreateFile();
  const std::string heldPath = dir_ + "/HELD.DAT";
  std::mt19937 rng(17);
  std::vector<std::uint8_t> a, b, data;
  bool spilled = false;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const std::int64_t size = disk.GetSize();
    const std::int64_t at = std::int64_t(rng() % std::uint32_t(size + 40000));
    const std::int64_t count = std::int64_t(rng() % 20000);
    switch (rng() % 5) {
      case 0:
      case 1:
        data.resize(std::size_t(count));
        for (auto& byte : data) byte = std::uint8_t(rng());
        ASSERT_EQ(held.Seek(0, at), disk.Seek(0, at));
        ASSERT_EQ(held.Write(data.data(), count), disk.Write(data.data(), count));
        break;
      case 2:
        a.assign(std::size_t(count), 0);
        b.assign(std::size_t(count), 0);
        ASSERT_EQ(held.Seek(1, at - held.Seek(1, 0)), disk.Seek(1, at - disk.Seek(1, 0)));
        ASSERT_EQ(held.Read(a.data(), count, true), disk.Read(b.data(), count, true));
        ASSERT_EQ(a, b);
        break;
      case 3:
        a.assign(std::size_t(count), 0);
        b.assign(std::size_t(count), 0);
        ASSERT_EQ(held.ReadAt(a.data(), count, at, true), disk.ReadAt(b.data(), count, at, true));
        ASSERT_EQ(a, b);
        break;
      default:
        if (rng() % 4 == 0) {
          const std::int64_t cut = std::min<std::int64_t>(at % 5000, size);
          ASSERT_EQ(held.Seek(2, -cut), disk.Seek(2, -cut));
          held.Write(nullptr, 0);
          disk.Write(nullptr, 0);
        }
        ASSERT_EQ(held.GetSize(), disk.GetSize());
    }
    // No file is made until the contents outgrow memory.
    if (!spilled) spilled = std::filesystem::exists(heldPath);
    if (!spilled) {
      ASSERT_LE(held.GetSize(), HeldTemporaryBytes());
    }
  }
  EXPECT_TRUE(spilled);
  held.Close();
  EXPECT_TRUE(held.FileExists());
  held.Open();
  const std::int64_t size = disk.GetSize();
  ASSERT_EQ(held.GetSize(), size);
  a.assign(std::size_t(size), 0);
  b.assign(std::size_t(size), 0);
  held.ReadAt(a.data(), size, 0);
  disk.ReadAt(b.data(), size, 0);
  EXPECT_EQ(a, b);
  held.Close();
  EXPECT_FALSE(std::filesystem::exists(heldPath));
  EXPECT_FALSE(held.FileExists());
  disk.Close();
  disk.DeleteFile();
  EXPECT_EQ(FileList().Count(), registered);
  SetHeldTemporaryBytes(limit);
}

// Held contents go to the disk only through an exclusive create: a file or
// a link already at the name refuses the write that would spill, keeps its
// bytes, and the held contents stay readable.
TEST_F(SharedFilesTest, HeldFileSpillTakesNoLeftoverOver) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "not ours";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link);
    const std::string path = dir_ + "/LEFT.DAT";
    if (link)
      std::filesystem::create_symlink(target, path);
    else
      std::ofstream(path) << "not ours";
    TFileHandler held;
    Prepare(held, dir_ + "\\LEFT.DAT");
    held.Temporary = held.Exclusive = true;
    held.CreateFile();
    const std::vector<std::uint8_t> small(1000, 7), large(std::size_t(HeldTemporaryBytes()), 9);
    held.Write(small.data(), std::int64_t(small.size()));
    EXPECT_EQ(RaisedCode([&] { held.Write(large.data(), std::int64_t(large.size())); }), LDB_WRITEERR);
    std::vector<std::uint8_t> back(small.size());
    EXPECT_EQ(held.ReadAt(back.data(), std::int64_t(back.size()), 0), std::int64_t(back.size()));
    EXPECT_EQ(back, small);
    held.Close();
    held.DeleteFile();
    std::ifstream kept(path);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not ours");
    std::filesystem::remove(path);
  }
}

// Each held file may take HeldTemporaryBytes, the process's held files twice
// that together: a file growing past what is left goes to the disk, and what
// a held file gives up by its delete or its spill is room for others again.
TEST_F(SharedFilesTest, HeldFilesShareOneRoomInTheProcess) {
  const std::int64_t limit = HeldTemporaryBytes();
  const std::vector<std::uint8_t> full(std::size_t(limit), 3);
  std::vector<std::unique_ptr<TFileHandler>> files;
  const auto make = [&](const std::string& name) -> TFileHandler& {
    files.push_back(std::make_unique<TFileHandler>());
    TFileHandler& f = *files.back();
    Prepare(f, dir_ + "\\" + name);
    f.Temporary = f.Exclusive = true;
    f.CreateFile();
    return f;
  };
  const auto onDisk = [&](const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); };
  TFileHandler& a = make("A.DAT");
  TFileHandler& b = make("B.DAT");
  a.Write(full.data(), limit);
  b.Write(full.data(), limit);
  EXPECT_FALSE(onDisk("A.DAT"));
  EXPECT_FALSE(onDisk("B.DAT"));
  TFileHandler& c = make("C.DAT");
  c.Write("x", 1);
  EXPECT_TRUE(onDisk("C.DAT")) << "past the process's room";
  // A grown past its own limit spills and gives its room back.
  a.Write("y", 1);
  EXPECT_TRUE(onDisk("A.DAT"));
  TFileHandler& d = make("D.DAT");
  d.Write(full.data(), limit);
  EXPECT_FALSE(onDisk("D.DAT"));
  // The contents read back whole wherever they went.
  std::vector<std::uint8_t> back(full.size());
  for (TFileHandler* f : {&a, &b, &d}) {
    ASSERT_EQ(f->ReadAt(back.data(), limit, 0), limit);
    EXPECT_EQ(back, full);
  }
  b.Close();
  b.DeleteFile();
  TFileHandler& e = make("E.DAT");
  e.Write(full.data(), limit);
  EXPECT_FALSE(onDisk("E.DAT")) << "the deleted file's room is free again";
  for (auto& f : files) {
    if (!f->Opened) continue;
    f->Close();
    f->DeleteFile();
  }
  for (const char* name : {"A.DAT", "B.DAT", "C.DAT", "D.DAT", "E.DAT"}) EXPECT_FALSE(onDisk(name)) << name;
}

// What another hand may put at a reserved name before the create over it:
// the reservation's file swapped for a link to an outside file, a second
// name of that file, or a folder.
enum class TSwapped { kLink, kHardLink, kFolder };

void Swap(TSwapped kind, const std::string& path, const std::string& outside) {
  std::filesystem::remove(path);
  if (kind == TSwapped::kLink) std::filesystem::create_symlink(outside, path);
  if (kind == TSwapped::kHardLink) std::filesystem::create_hard_link(outside, path);
  if (kind == TSwapped::kFolder) std::filesystem::create_directory(path);
}

std::string TextOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A work file's name is reserved by an empty file of ours; the create over
// it makes the name anew instead of opening what is there, so nothing swapped
// in is written through, and a folder refuses the create.
TEST_F(SharedFilesTest, AReservedWorkFileIsMadeAnewAtItsCreate) {
  const std::string outside = dir_ + "/outside";
  for (const TSwapped kind : {TSwapped::kLink, TSwapped::kHardLink, TSwapped::kFolder}) {
    SCOPED_TRACE(int(kind));
    std::ofstream(outside) << "not ours";
    const std::string name = MakeUniqueFileName(dir_, ".TMP", false);
    const std::string path = plat::ToNativePath(name);
    Swap(kind, path, outside);
    TFileHandler work;
    Prepare(work, name);
    work.Exclusive = true;
    if (kind == TSwapped::kFolder) {
      EXPECT_EQ(RaisedCode([&] { work.CreateFile(); }), LDB_OSEACCES);
      EXPECT_TRUE(std::filesystem::is_directory(path));
      std::filesystem::remove(path);
    } else {
      work.CreateFile();
      work.Write("work", 4);
      work.Close();
      EXPECT_FALSE(std::filesystem::is_symlink(path));
      EXPECT_EQ(TextOf(path), "work");
      work.DeleteFile();
    }
    EXPECT_EQ(TextOf(outside), "not ours");
  }
}

// The other files of a table whose name was claimed are made only where
// nothing has their names; a table on a name of the user's is created as
// ever, emptying the file it finds.
TEST_F(SharedFilesTest, FilesBesideAClaimedTableAreMadeOnlyWhereNothingIs) {
  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "not ours";
  const std::string claimed = ClaimUniqueFileName(dir_, ".DAT");
  const std::string stem = claimed.substr(0, claimed.size() - 4);
  TFileHandler data, blob;
  Prepare(data, claimed);
  data.Exclusive = true;
  data.CreateFile();
  for (const TSwapped kind : {TSwapped::kLink, TSwapped::kHardLink, TSwapped::kFolder}) {
    SCOPED_TRACE(int(kind));
    const std::string path = plat::ToNativePath(stem) + ".IDX";
    std::ofstream(path) << "left";
    Swap(kind, path, outside);
    TFileHandler index;
    Prepare(index, stem + ".IDX");
    index.Exclusive = true;
    EXPECT_EQ(RaisedCode([&] { index.CreateFile(); }), LDB_OSEACCES);
    EXPECT_FALSE(FileList().IsRegistered(stem + ".IDX", false));
    std::filesystem::remove(path);
    EXPECT_EQ(TextOf(outside), "not ours");
  }
  Prepare(blob, stem + ".BLB");
  blob.Exclusive = true;
  blob.CreateFile();
  blob.Write("blob", 4);
  blob.Close();
  EXPECT_EQ(TextOf(plat::ToNativePath(stem) + ".BLB"), "blob");
  blob.DeleteFile();
  data.Close();
  data.DeleteFile();

  TFileHandler user;
  Prepare(user, name_);
  user.Exclusive = true;
  user.CreateFile();
  EXPECT_EQ(user.GetSize(), 0);
  user.Close();
  EXPECT_EQ(TextOf(dir_ + "/ITEMS.DAT"), "");
}

}  // namespace
