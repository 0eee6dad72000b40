// Data file: header and descriptor layout, header operations, lock bytes and
// damaged files.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>

#include "engine/services/compression.h"
#include "platform/os/system.h"
#include "tests/engine/files/data_test_support.h"
#include "tests/support/python_oracle.h"

namespace ldb::datatest {
namespace {

// Checks TDataFile from three sides: the raw bytes it leaves on disk, a second handle on the same
// file, and a second process. A test usually lets CreateDataFile write the header and descriptors,
// then opens the file with its own TDataFile and compares getters, bytes or error codes. Appended
// records reach the disk through WriteDirtyRecords and the counters through WriteHeader, so both
// run before another reader looks. The damage test edits a finished file image between those two
// phases. Host and Folder belong to the fixture, so each test starts with fresh host flags and its
// own folder.
class DataFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return Folder.File("T.DAT"); }
  THost Host;
  TTempFolder Folder;
};

TEST_F(DataFileTest, HeaderAndDescriptorsHaveTheDocumentedLayout) {
  CreateDataFile(Host, Path(), SmallTableFields());
  const auto bytes = ReadAll(Path());
  // The header takes 127 bytes and each descriptor 768, so two fields and no records give 127 +
  // 1536 = 1663 bytes.
  ASSERT_EQ(bytes.size(), 127u + 2 * 768u);
  EXPECT_EQ(GetI32(bytes, 0), 1);     // written once
  EXPECT_EQ(GetI32(bytes, 4), 512);   // BLOB block size
  EXPECT_EQ(bytes[8], 5);             // version
  EXPECT_EQ(GetI32(bytes, 9), 0);     // free list
  EXPECT_EQ(GetI32(bytes, 13), 1);    // next record
  EXPECT_EQ(GetI32(bytes, 17), 0);    // last record ID
  EXPECT_EQ(GetU16(bytes, 21), 21);   // 9 + (11 + 1); the auto-increment field takes nothing
  EXPECT_EQ(GetU16(bytes, 23), 2);
  EXPECT_EQ(GetU16(bytes, 25), 0);
  // Texts are stored with a length byte in front: 7 here, then the seven characters at 36 to 42.
  EXPECT_EQ(bytes[35], 7);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 43), "A table");
  EXPECT_EQ(bytes[86], 0);
  EXPECT_EQ(bytes[87], 0);            // no password without encryption
  EXPECT_EQ(GetU16(bytes, 107), 1);   // user major
  EXPECT_EQ(GetU16(bytes, 109), 2);   // user minor
  EXPECT_EQ(GetI32(bytes, 116), 33000);
  EXPECT_EQ(GetI32(bytes, 120), 0);
  // Field 1: auto-increment at record offset 5.
  EXPECT_EQ(GetU16(bytes, 127 + 0), 1);
  EXPECT_EQ(bytes[127 + 2], 2);
  EXPECT_EQ(std::string(bytes.begin() + 127 + 3, bytes.begin() + 127 + 5), "ID");
  // Within a descriptor, byte 84 is the type, 85 the subtype, 86 the declared size, 88 the stored
  // size and 90 the two-byte record offset. The damage cases further down patch these same
  // positions.
  EXPECT_EQ(bytes[127 + 84], 6);
  EXPECT_EQ(bytes[127 + 85], 29);
  EXPECT_EQ(bytes[127 + 88], 4);
  EXPECT_EQ(GetU16(bytes, 127 + 90), 5);
  // Field 2: string of 10 at offset 9, stored size 11.
  const std::size_t d2 = 127 + 768;
  EXPECT_EQ(GetU16(bytes, d2), 2);
  EXPECT_EQ(bytes[d2 + 84], 1);
  EXPECT_EQ(bytes[d2 + 86], 10);
  EXPECT_EQ(bytes[d2 + 88], 11);
  EXPECT_EQ(GetU16(bytes, d2 + 90), 9);

  // Python's struct module reads the same header: change counter, version,
  // record size, field count and a last-update date in this century.
  const std::string script = "import struct,sys\n"
                             "b=open(sys.argv[1],'rb').read(127)\n"
                             "c,bs,v=struct.unpack_from('<iIB',b,0)\n"
                             "rs,fc=struct.unpack_from('<HH',b,21)\n"
                             "lu,=struct.unpack_from('<d',b,27)\n"
                             "print(c,bs,v,rs,fc,int(lu+693594.0)>36526)\n";
  // The '<' formats read little-endian without padding, so 'iIB' covers bytes 0 to 8 and the
  // version comes from offset 8, as in the checks above.
  EXPECT_EQ(lumora_test::RunPython(script, {}, {Path()}), "1 512 5 21 2 True\n");
}

TEST_F(DataFileTest, HeaderValuesAfterReopen) {
  {
    // The inner scope ends the writing object before the file is opened again, so the values below
    // can only come from disk.
    TDataFile file(Host);
    file.FileName = Path();
    auto fields = SmallTableFields(true);
    file.InitHeader(0, 0, fields, 0, "Pictures", "", false, 0, 0);
    file.WriteHeader(true);
    file.WriteFieldDescriptors();
  }
  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  EXPECT_EQ(file.GetBlobBlockSize(), 512u);  // stored as 0
  EXPECT_EQ(file.GetBlobFieldCount(), 1);
  // The BLOB field adds nine bytes to the 21 of the plain table, giving 30.
  EXPECT_EQ(file.GetRecordSize(), 21 + 9);
  EXPECT_EQ(file.GetDescription(), "Pictures");
  EXPECT_EQ(file.FieldNumberByName("notes"), 3);
  TFieldDescriptor d;
  ASSERT_TRUE(file.FindFieldDescriptorByName("NAME", d));
  EXPECT_EQ(d.Offset(), 9);
  // Positions count from 1, so the second descriptor reports 2, in step with its field number
  // here.
  EXPECT_EQ(d.FoundPosition(), 2);
  // A failed look-up must leave the caller's descriptor alone, so it is filled with a recognisable
  // name first.
  TFieldDescriptor untouched = MakeField(9, "keep", kFieldDate);
  EXPECT_FALSE(file.FindFieldDescriptor(7, untouched));
  EXPECT_EQ(untouched.Name(), "keep");
}

// An open reads the header with what follows it in one call: descriptors
// that fit in it, just do not, or need several more, plain and scrambled,
// with records behind them or none.
TEST_F(DataFileTest, ReopenReadsEveryDescriptorWhereverTheFirstReadEnds) {
  struct TCase {
    int fields;
    bool encrypted;
    int records;
  };
  // Descriptors end at 127 + 768 * fields: 895 bytes for one, 3967 for five, 4735 for six and 9343
  // for twelve. The one-field case has to stay at 0 records, because AppendNamedRecords writes
  // into the Name field, which that table lacks.
  for (const TCase& c : {TCase{1, false, 0}, TCase{5, false, 3}, TCase{5, true, 3}, TCase{6, false, 0},
                         TCase{6, true, 2}, TCase{12, false, 40}, TCase{12, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.fields) + (c.encrypted ? " scrambled " : " plain ") + std::to_string(c.records));
    // The path is the same for all cases, so the previous table is removed before the next one is
    // created.
    std::remove(Path().c_str());
    std::vector<TFieldDescriptor> fields{MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc),
                                         MakeField(2, "Name", kFieldString, 10)};
    for (int i = 3; i <= c.fields; ++i) fields.push_back(MakeField(std::uint16_t(i), "F" + std::to_string(i), kFieldDate));
    // Two fields are always built above; for the one-field case this cuts Name off again. For the
    // others the size already fits.
    fields.resize(std::size_t(c.fields));
    CreateDataFile(Host, Path(), fields, c.encrypted);
    {
      TDataFile file(Host);
      file.FileName = Path();
      file.Open();
      AppendNamedRecords(file, c.records);
      file.WriteDirtyRecords();
      file.WriteHeader(false);
    }
    TDataFile file(Host);
    file.FileName = Path();
    file.Open();
    ASSERT_EQ(file.GetFieldCount(), c.fields);
    for (int i = 0; i < c.fields; ++i) EXPECT_EQ(file.Descriptors()[std::size_t(i)].Name(), fields[std::size_t(i)].Name());
    EXPECT_EQ(file.GetDescription(), "A table");
    // The header keeps the number the next record will get, one more than the records present: 40
    // records give 41, an empty table gives 1.
    ASSERT_EQ(file.GetNextRecordNumber(), c.records + 1);
    for (int n = 1; n <= c.records; ++n) {
      TRecord* record = nullptr;
      ASSERT_TRUE(file.GetRecord(nullptr, n, false, false, true, record));
      EXPECT_EQ(NameOf(*record), "r" + std::to_string(n));
      file.ReleaseRecord(record);
    }
  }
}

TEST_F(DataFileTest, FieldNamesMatchWithoutRegardToWindows1252Case) {
  // "Größe", "Œuvre" and "ÿ" in Windows-1252, looked up in other cases.
  CreateDataFile(Host, Path(),
                 {MakeField(1, "Gr\xf6\xdf" "e", kFieldInteger), MakeField(2, "\x8cuvre", kFieldInteger),
                  MakeField(3, "\xff", kFieldInteger)});
  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  // The literal is split before the E because E is a hex digit and would otherwise become part of
  // the \xdf escape.
  EXPECT_EQ(file.FieldNumberByName("GR\xd6\xdf" "E"), 1);  // ß has no single capital and stays
  EXPECT_EQ(file.FieldNumberByName("\x9cUVRE"), 2);
  // Case pairs in this code page have no fixed distance: 0xF6 and 0xD6 differ by 0x20, 0x9C and
  // 0x8C by 0x10, and 0xFF pairs with 0x9F. Subtracting 0x20 throughout would turn 0xFF into 0xDF,
  // the sharp s.
  EXPECT_EQ(file.FieldNumberByName("\x9f"), 3);
  // 0 means no such field; the sharp s is not expanded to two letters for the comparison.
  EXPECT_EQ(file.FieldNumberByName("GROSSE"), 0);
}

TEST_F(DataFileTest, HeaderIsWrittenOnlyWhenModifiedOrForced) {
  CreateDataFile(Host, Path(), SmallTableFields());
  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  const std::int32_t start = file.GetChangeCount();
  file.SetLastRecordID(40);
  // Setting the record ID marked the header modified, so the unforced write goes through once. The
  // next call finds nothing to write and leaves the counter where it is.
  EXPECT_TRUE(file.WriteHeader(false));
  EXPECT_FALSE(file.WriteHeader(false));
  EXPECT_EQ(file.GetChangeCount(), start + 1);
  EXPECT_TRUE(file.WriteHeader(true));
  EXPECT_EQ(file.GetChangeCount(), start + 2);
  EXPECT_EQ(GetI32(ReadAll(Path()), 0), start + 2);
  file.MarkHeaderModified();
  // The counter moves in memory as soon as the header is marked, without a write; the file still
  // holds start + 2 from the forced write.
  EXPECT_EQ(file.GetChangeCount(), start + 3);
}

TEST_F(DataFileTest, AnotherHandleSeesTheChangeCounter) {
  CreateDataFile(Host, Path(), SmallTableFields());
  TDataFile reader(Host);
  reader.FileName = Path();
  reader.Open();
  EXPECT_FALSE(reader.HeaderChanged());
  TDataFile writer(Host);
  writer.FileName = Path();
  writer.Open();
  writer.SetLastRecordID(12);
  writer.WriteHeader(false);
  // HeaderChanged does more than compare: it also takes over the new header, which is why the
  // reader returns 12 on the next line without being reopened.
  EXPECT_TRUE(reader.HeaderChanged());
  EXPECT_EQ(reader.GetLastRecordID(), 12);
}

TEST_F(DataFileTest, EmptyRestartsRecordIdsAndMovesTheChangeCounterOn) {
  CreateDataFile(Host, Path(), SmallTableFields());
  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  AppendNamedRecords(file, 5);
  file.WriteDirtyRecords();
  file.WriteHeader(false);
  // Taken after the header write, so the comparison below covers only what Empty and the write
  // after it do to the counter.
  const std::int32_t before = file.GetChangeCount();
  file.DiscardRecords();
  file.Empty();
  file.WriteHeader(false);
  // A process that saw the small counter of a fresh table must not take the
  // emptied table for unchanged.
  EXPECT_GT(file.GetChangeCount(), before);
  EXPECT_EQ(file.GetPhysicalRecordCount(), 0);
  EXPECT_EQ(file.NextRecordID(), 1);
  // Only header and descriptors remain; the five 21-byte records, 105 bytes, are cut off the file.
  EXPECT_EQ(ReadAll(Path()).size(), 127u + 2 * 768u);
}

TEST_F(DataFileTest, RecordIdsAndStamps) {
  CreateDataFile(Host, Path(), SmallTableFields());
  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  EXPECT_EQ(file.NextRecordID(), 1);
  // Handing out an ID changes the header, which must be written later or the same ID would be
  // given out again after a reopen.
  EXPECT_TRUE(file.HeaderModified());
  // Record IDs are never handed out twice: the counter does not wrap.
  file.SetLastRecordID(2147483647);
  // 2147483647 is the largest signed 32-bit value, so there is no next ID and the call fails with
  // the table-full code.
  EXPECT_EQ(CodeOf([&] { file.NextRecordID(); }), LDB_TABLEFULL);
  // Change stamps have a counter of their own: it starts at 1 although the record ID counter has
  // just reached its end.
  EXPECT_EQ(file.NextChangeStamp(), 1);
  EXPECT_EQ(file.NextChangeStamp(), 2);
}

TEST_F(DataFileTest, EncryptedTableScramblesTextsAndDescriptors) {
  CreateDataFile(Host, Path(), SmallTableFields(), true);
  const auto bytes = ReadAll(Path());
  EXPECT_EQ(bytes[86], 1);
  EXPECT_EQ(bytes[87], 6);
  // The length at byte 87 is stored plain and only the text after it is scrambled, so the six
  // bytes can be cut out before they are unscrambled.
  std::vector<std::uint8_t> password(bytes.begin() + 88, bytes.begin() + 94);
  EXPECT_NE(std::string(password.begin(), password.end()), "secret");
  UnscrambleBuffer(password.data(), 6, kTextScrambleSeed);
  EXPECT_EQ(std::string(password.begin(), password.end()), "secret");
  std::vector<std::uint8_t> area(bytes.begin() + 127, bytes.end());
  // The descriptors are scrambled as one continuous area of 1536 bytes with a seed different from
  // the texts' one. They are therefore unscrambled in a single call over the whole area.
  UnscrambleBuffer(area.data(), std::uint32_t(area.size()), kDataScrambleSeed);
  EXPECT_EQ(area[84], 6);
  EXPECT_EQ(area[768 + 84], 1);

  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  EXPECT_TRUE(file.IsEncrypted());
  EXPECT_EQ(file.GetPassword(), "secret");
  EXPECT_EQ(file.GetDescription(), "A table");
  EXPECT_EQ(file.Descriptors()[1].Name(), "Name");
}

TEST_F(DataFileTest, PasswordOfAPlainTableReadsEmpty) {
  CreateDataFile(Host, Path(), SmallTableFields());
  auto bytes = ReadAll(Path());
  // Puts a three-character password into the header while the encryption flag at byte 86 stays 0.
  // The flag decides, so the getter must ignore the text.
  bytes[87] = 3;
  bytes[88] = 'a';
  bytes[89] = 'b';
  bytes[90] = 'c';
  WriteAll(Path(), bytes);
  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  EXPECT_EQ(file.GetPassword(), "");
}

TEST_F(DataFileTest, CreationLimits) {
  TDataFile file(Host);
  file.FileName = Path();
  std::vector<TFieldDescriptor> blobs;
  for (int i = 1; i <= 129; ++i) blobs.push_back(MakeField(std::uint16_t(i), "B" + std::to_string(i), kFieldBlob));
  EXPECT_EQ(CodeOf([&] { file.InitHeader(0, 0, blobs, 512, "", "", false, 0, 0); }), LDB_BLOBLIMIT);
  std::vector<TFieldDescriptor> wide;
  // Each field needs 251 stored bytes and one flag byte, so 262 of them and the 9-byte prefix make
  // 262 * 252 + 9 = 66033. The header's two-byte record size ends at 65535.
  for (int i = 1; i <= 262; ++i) wide.push_back(MakeField(std::uint16_t(i), "S" + std::to_string(i), kFieldString, 250));
  EXPECT_EQ(CodeOf([&] { file.InitHeader(0, 0, wide, 512, "", "", false, 0, 0); }), LDB_RECTOOBIG);
  // With one field fewer the table has 128 BLOB fields, the highest number allowed. The same
  // object is used again, so a refused InitHeader must not spoil a later one.
  blobs.pop_back();
  EXPECT_EQ(CodeOf([&] { file.InitHeader(0, 0, blobs, 512, "", "", false, 0, 0); }), LDB_NONE);
  EXPECT_EQ(file.GetBlobFieldCount(), 128);
}

// The lock bytes sit where other processes look for them; /proc/locks shows
// the open-file-description locks with their byte ranges.
TEST_F(DataFileTest, LockBytesAppearAtTheirPositions) {
  CreateDataFile(Host, Path(), SmallTableFields());
  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  const auto ranges = [&] { return LockRanges(Path()); };
  ASSERT_TRUE(file.LockRecordByte(5));
  ASSERT_TRUE(file.LockSemaphore());
  // The semaphore is the last byte below 4 GiB, 4294967295, and record 5 lies six bytes under it.
  // Record bytes run downwards as record numbers grow.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"4294967289-4294967289", "4294967295-4294967295"}));
  ASSERT_TRUE(file.UnlockRecordByte(5));
  ASSERT_TRUE(file.LockTableRange());
  // The table range ends two bytes below the semaphore and leaves it out, so both locks show up as
  // separate ranges.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"4094967293-4294967293", "4294967295-4294967295"}));
  EXPECT_TRUE(file.UnlockTableRange());
  EXPECT_TRUE(file.UnlockSemaphore());
  EXPECT_TRUE(ranges().empty());
}

TEST_F(DataFileTest, SecondHandleCannotTakeAHeldRecordByte) {
  CreateDataFile(Host, Path(), SmallTableFields());
  // Both handles live in one process. Open-file-description locks belong to the open file and not
  // to the process, so the two still exclude each other.
  TDataFile first(Host), second(Host);
  first.FileName = second.FileName = Path();
  first.Open();
  second.Open();
  ASSERT_TRUE(first.LockRecordByte(3));
  EXPECT_FALSE(second.LockRecordByte(3));
  EXPECT_TRUE(second.LockRecordByte(4));
  EXPECT_FALSE(second.LockTableRange());  // covers record 3's byte
  // The pause between tries is set to zero so that the refused semaphore request below fails
  // quickly.
  plat::ScopedRetryPolicy quick({3, std::chrono::milliseconds(0)});
  ASSERT_TRUE(first.LockSemaphore());
  EXPECT_FALSE(second.LockSemaphore());
}

// Run in a child process by the test below: opens the table the parent holds,
// finds record 3 locked, appends one record and writes the header. Disabled,
// so that it runs only there (never as a test of its own that skips).
TEST(DISABLED_DataFileChildProcess, AppendsWhileTheParentHoldsARecord) {
  const char* path = std::getenv("LUMORA_DATAFILE_CHILD");
  ASSERT_NE(path, nullptr) << "runs only as the child of another test";
  THost host;
  TDataFile file(host);
  file.FileName = path;
  file.Open();
  // The parent holds this byte. A failed check here makes the child exit with a non-zero status,
  // which is how the parent learns of it.
  EXPECT_FALSE(file.LockRecordByte(3));
  EXPECT_TRUE(file.LockRecordByte(4));
  AppendNamedRecords(file, 1);
  file.WriteDirtyRecords();
  file.WriteHeader(false);
}

TEST_F(DataFileTest, AnotherProcessSeesLocksAndTheParentSeesItsChange) {
  CreateDataFile(Host, Path(), SmallTableFields());
  TDataFile file(Host);
  file.FileName = Path();
  file.Open();
  AppendNamedRecords(file, 3);
  file.WriteDirtyRecords();
  file.WriteHeader(false);
  ASSERT_TRUE(file.LockRecordByte(3));
  // A forked child shares the parent's open files and with them their locks. The child therefore
  // starts the test program afresh and opens the table itself, so that its lock requests compete
  // with the parent's.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // If the program cannot be started, the child leaves at once with 127 and never runs on into the
  // parent's part of the test; the status check below then fails.
  if (child == 0) {
    ::setenv("LUMORA_DATAFILE_CHILD", Path().c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=DISABLED_DataFileChildProcess.*",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // Waiting for the child's end guarantees that its record and header are written before the
  // parent looks.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This call also loads the child's header, so it has to come before the record count, which goes
  // from 3 to 4.
  EXPECT_TRUE(file.HeaderChanged());
  EXPECT_EQ(file.GetPhysicalRecordCount(), 4);
  // Drops the records this handle has buffered, so the reads below cannot be answered from its
  // older state.
  file.DiscardRecords();
  TRecordRef r(file);
  ASSERT_TRUE(file.GetRecord(nullptr, 4, true, false, true, r.Out()));
  EXPECT_EQ(NameOf(*r.Get()), "r4");
  // The child took the last ID, 3, from the header on disk and went on with 4.
  EXPECT_EQ(r->GetRecordID(), 4);
}

// Damaged headers and files: each gives its engine error, never a wild read.
TEST_F(DataFileTest, DamagedFilesGiveTheirErrors) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::function<void(TDataFile&)> use;
    TErrorCode code;
  };
  // Does nothing, for cases where the error must already come from the Open call in the loop
  // below.
  const auto open = [](TDataFile&) {};
  const auto readRecord = [](std::int32_t n) {
    // The record number is captured by value because the returned function outlives this call.
    return [n](TDataFile& f) {
      TRecordRef r(f);
      f.GetRecord(nullptr, n, true, false, true, r.Out());
    };
  };
  const auto newRecord = [](TDataFile& f) {
    TRecordRef r(f);
    r.Reset(f.NewRecord(nullptr));
  };
  // Each case patches a valid table of four records. The bytes 01 04 give a field count of 0x0401
  // = 1025, and 60 EA an offset of 60000 in a 21-byte record. The intact file has 1663 + 4 * 21 =
  // 1747 bytes; cut by 30 it ends at 1717, inside record 3, which starts at 1705.
  const std::vector<Case> cases = {
      {"old version", [](auto& b) { b[8] = 4; }, open, LDB_OLDVERSION},
      {"too many fields", [](auto& b) { b[23] = 0x01; b[24] = 0x04; }, open, LDB_HEADERCORRUPT},
      {"truncated header", [](auto& b) { b.resize(100); }, open, LDB_READERR},
      {"truncated descriptors", [](auto& b) { b.resize(127 + 900); }, open, LDB_READERR},
      {"record size 0", [](auto& b) { b[21] = b[22] = 0; }, readRecord(1), LDB_HEADERCORRUPT},
      {"record size below the prefix", [](auto& b) { b[21] = 8; b[22] = 0; }, readRecord(1), LDB_HEADERCORRUPT},
      {"negative record count", [](auto& b) { PutI32(b, 13, -5); }, readRecord(1), LDB_HEADERCORRUPT},
      {"lowest next record number",  // found by fuzzing: the count must not wrap
       [](auto& b) { PutI32(b, 13, INT32_MIN); },
       [&](TDataFile& f) {
         // The count is normally the next record number less one. At the lowest 32-bit value that
         // would overflow to a large positive count, so the lowest value itself is expected.
         EXPECT_EQ(f.GetPhysicalRecordCount(), INT32_MIN);
         readRecord(1)(f);
       },
       LDB_HEADERCORRUPT},
      {"record beyond the count", [](auto&) {}, readRecord(9), LDB_FILECORRUPT},
      {"record number 0", [](auto&) {}, readRecord(0), LDB_FILECORRUPT},
      {"truncated records", [](auto& b) { b.resize(b.size() - 30); }, readRecord(3), LDB_READERR},
      {"free list head past the records", [](auto& b) { PutI32(b, 9, 40); }, newRecord, LDB_FILECORRUPT},
      {"negative free list head", [](auto& b) { PutI32(b, 9, -2); }, newRecord, LDB_FILECORRUPT},
      {"free list head naming a live record", [](auto& b) { PutI32(b, 9, 2); }, newRecord, LDB_FILECORRUPT},
      // Descriptors: field 2 is the 10-character string at record offset 9.
      {"stored size past the record", [](auto& b) { b[127 + 768 + 88] = 200; b[127 + 768 + 86] = 199; },
       open, LDB_HEADERCORRUPT},
      {"stored size not the type's", [](auto& b) { b[127 + 88] = 2; }, open, LDB_HEADERCORRUPT},
      {"string stored size off its declared size", [](auto& b) { b[127 + 768 + 88] = 5; }, open,
       LDB_HEADERCORRUPT},
      {"offset past the record", [](auto& b) { b[127 + 768 + 90] = 0x60; b[127 + 768 + 91] = 0xEA; }, open,
       LDB_HEADERCORRUPT},
      {"offset inside the record prefix", [](auto& b) { b[127 + 768 + 90] = 3; }, open, LDB_HEADERCORRUPT},
      {"not-stored field", [](auto& b) { b[127 + 768 + 247] = 1; }, open, LDB_HEADERCORRUPT},
      {"unknown type", [](auto& b) { b[127 + 768 + 84] = 77; }, open, LDB_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      CreateDataFile(Host, Path(), SmallTableFields());
      TDataFile file(Host);
      file.FileName = Path();
      file.Open();
      AppendNamedRecords(file, 4);
      file.WriteDirtyRecords();
      file.WriteHeader(false);
    }
    auto bytes = ReadAll(Path());
    c.damage(bytes);
    WriteAll(Path(), bytes);
    // The host is shared by all cases and writing the table may have set this flag, so it is
    // cleared to open each damaged file from the same state.
    Host.Written = false;
    TDataFile file(Host);
    file.FileName = Path();
    // Open and the use run inside one CodeOf call, so the expected error may come from either
    // step.
    const TErrorCode code = CodeOf([&] {
      file.Open();
      c.use(file);
    });
    EXPECT_EQ(code, c.code);
    // Nothing can be read back if the open was refused, and after a read error the file itself is
    // too short.
    if (!file.Opened || code == LDB_READERR) continue;
    // A refused new record leaves the live one as it was.
    TRecordRef r(file);
    // Leaves out the cases whose record size (0 or 8) or next record number (negative) was
    // damaged, since record 2 cannot be reached there. It matters most where the free list names
    // record 2: the refused NewRecord must not have cleared it.
    if (file.GetRecordSize() >= 9 && file.GetNextRecordNumber() > 2) {
      ASSERT_TRUE(file.GetRecord(nullptr, 2, false, false, true, r.Out()));
      EXPECT_EQ(NameOf(*r.Get()), "r2");
    }
  }
}

TEST_F(DataFileTest, DescriptorTextsAreCappedAtTheirFields) {
  TFieldDescriptor d;
  d.Bytes[TFieldDescriptor::kName] = 200;  // damaged length byte
  // The length byte says 200 but the name has room for 30 characters, so reading stops at 30
  // instead of running into the following bytes.
  EXPECT_EQ(d.Name().size(), 30u);
  d.SetName(std::string(40, 'x'));
  EXPECT_EQ(d.Name(), std::string(30, 'x'));
  // Still zero, so the ten characters cut from the 40 did not spill into the description.
  EXPECT_EQ(d.Bytes[TFieldDescriptor::kDescription], 0);
}

}  // namespace
}  // namespace ldb::datatest
