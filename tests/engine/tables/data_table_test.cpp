/*
 * Opens small tables through a directory and checks that their data, index and BLOB files behave
 * as one unit when opened, locked, changed, emptied and closed. A test creates the files on disk,
 * opens them as a TDataTable and compares what that object reports with what the file system
 * holds: sizes, names, or whether a file exists. Tables come from the directory and go back
 * through CloseTable, after which their files may stay open until CloseIdleTables. Changes can
 * wait in memory until a flush or the close, so the moment at which a file size is taken matters.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/services/shared_files.h"
#include "tables_test_support.h"

namespace ldb::tablestest {
namespace {

using DataTable = TTablesFixture;

// The definition has to come back from the files: three fields, one of them a BLOB, which is why a
// BLOB file is open too. An index file found in place must not be reported as recreated.
TEST_F(DataTable, CreatedTableOpensWithItsDefinition) {
  CreateTable("T", SmallDefinition(true));
  TDataTable* table = Open("T");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->DataFile().GetFieldCount(), 3);
  EXPECT_EQ(table->DataFile().GetBlobFieldCount(), 1);
  EXPECT_EQ(table->DataFile().GetDescription(), "A table");
  EXPECT_EQ(table->IndexFile().GetIndexDescriptor(kPrimarySlot).FieldNumber(0), 1);
  EXPECT_EQ(table->IndexFile().GetIndexDescriptor(kTextIndexSlot).Name(), "Sys Text");
  EXPECT_TRUE(table->BlobFile().Opened);
  EXPECT_FALSE(table->IndexFileRecreated());
  EXPECT_FALSE(table->ReadOnly());
  EXPECT_NO_THROW(table->CheckHeaders());
}

// BLOB calls on such a table succeed as no-ops instead of failing, so callers need not ask first
// whether a BLOB file exists.
TEST_F(DataTable, TableWithoutBlobFieldsHasNoBlobFile) {
  CreateTable("T");
  EXPECT_FALSE(std::filesystem::exists(File("T.BLB")));
  TDataTable* table = Open("T");
  EXPECT_EQ(table->GetBlobChangeCount(), 0);
  std::int32_t first = 5;
  TFakeCursor cursor;
  EXPECT_TRUE(table->FreeBlob(nullptr, first, false, 1, 1));
  EXPECT_TRUE(table->VerifyBlob(cursor, true, false, 1, 1, first));
  // All three flags start false, so a true `blob` afterwards was set by VerifyHeaders: a table
  // that needs no BLOB file passes that part of the check.
  bool data = false, index = false, blob = false;
  table->VerifyHeaders(cursor, cursor, false, data, index, blob);
  EXPECT_TRUE(blob);
}

// OpenTable is called directly because its last argument decides the outcome: left out, a missing
// index file is an error; true, the file is built anew and the open succeeds.
TEST_F(DataTable, MissingIndexFileIsAnErrorUnlessRepairing) {
  CreateTable("T");
  std::filesystem::remove(File("T.IDX"));
  TDataTable* table = nullptr;
  TErrorCode code = LDB_NONE;
  try {
    Directory->OpenTable("T", false, false, false, false, false, false, table);
  } catch (const ELDBEngineError& e) {
    code = e.ErrorCode;
  }
  EXPECT_EQ(code, LDB_OSENOENT);
  EXPECT_EQ(Directory->TableCount(), 0u);
  EXPECT_EQ(FileList().Count(), 0u);  // nothing of the table stays open
  // A failed open must not leave a new index file behind, or the next open would no longer see
  // that the index was lost.
  EXPECT_FALSE(std::filesystem::exists(File("T.IDX")));

  ASSERT_EQ(Directory->OpenTable("T", false, false, false, false, false, false, table, true), 0);
  EXPECT_TRUE(table->IndexFileRecreated());
  EXPECT_EQ(std::filesystem::file_size(File("T.IDX")), 4096u);
  EXPECT_NO_THROW(table->CheckHeaders());
  Directory->CloseTable(table, false, false, false);
}

// Names are matched without regard to case. The last check shows that no second index file was
// created beside t.idx; it relies on a file system that tells the two names apart.
TEST_F(DataTable, IndexFileNamedInAnotherCaseIsNotMissing) {
  CreateTable("T");
  std::filesystem::rename(File("T.IDX"), File("t.idx"));
  std::filesystem::rename(File("T.DAT"), File("t.Dat"));
  TDataTable* table = Open("T");
  ASSERT_NE(table, nullptr);
  EXPECT_FALSE(table->IndexFileRecreated());
  EXPECT_FALSE(std::filesystem::exists(File("T.IDX")));
}

TEST_F(DataTable, MissingDataFileFailsAndLeavesNothingOpen) {
  CreateTable("T");
  std::filesystem::remove(File("T.DAT"));
  TDataTable* table = nullptr;
  EXPECT_EQ(CodeOf([&] { Directory->OpenTable("T", false, false, false, false, false, false, table); }),
            LDB_OSENOENT);
  EXPECT_EQ(FileList().Count(), 0u);
}

TEST_F(DataTable, ReadOnlyCatalogueOpensAndReads) {
  {
    CreateTable("T", SmallDefinition(true));
    TDataTable* table = Open("T");
    AppendRecord(*table, "one");
    Directory->CloseTable(table, false, false, false);
  }
  // The record is written and the table closed before write permission is taken away, so the
  // reopened table has something to read.
  for (const char* name : {"T.DAT", "T.IDX", "T.BLB"}) ::chmod(File(name).c_str(), 0444);
  TDataTable* table = Open("T");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->ReadOnlyFiles());
  EXPECT_TRUE(table->ReadOnly());
  EXPECT_FALSE(table->ReadLock());  // no lock needed on files nobody may change
  // Locks on read-only files are refused by returning false, not by throwing.
  EXPECT_FALSE(table->LockRecord(1));
  EXPECT_FALSE(table->WriteLock());
  EXPECT_EQ(RecordName(*table, 1), "one");
  table->FlushBuffers(true, true, true, true, true);  // writes nothing
  // The directory can still run a transaction, but the read-only table does not join it.
  Directory->StartTransaction();
  EXPECT_FALSE(table->InTransaction());
  Directory->CommitTransaction(true, false);
  Directory->CloseTable(table, false, false, false);
  // Kept idle with its files until the directory lets it go.
  EXPECT_EQ(Directory->IdleTableCount(), 1u);
  Directory->CloseIdleTables();
  EXPECT_EQ(FileList().Count(), 0u);
}

TEST_F(DataTable, ReadOnlyDescriptorTakesItsReadSlots) {
  CreateTable("T");
  TDataTable* table = Open("T");
  // An .IDX the process may only read (as on read-only media): a write lock
  // is impossible on such a descriptor, so the read slot is a shared lock.
  TIndexFile file(*table);
  // A second TIndexFile on a copy leaves the table's own T.IDX writable and keeps that file's
  // locks out of the count below.
  file.FileName = File("COPY.IDX");
  std::filesystem::copy_file(File("T.IDX"), file.FileName);
  ::chmod(file.FileName.c_str(), 0444);
  file.Open();
  EXPECT_TRUE(file.ReadOnly);
  // ReadLock reports through `slot` which slot it took, and ReadUnlock needs the same value to
  // release it.
  std::int32_t slot = 0;
  EXPECT_TRUE(file.ReadLock(slot));
  EXPECT_EQ(lumora_test::OfdLockRanges(file.FileName).size(), 1u);
  EXPECT_TRUE(file.ReadUnlock(slot));
  file.Close();
}

TEST_F(DataTable, ChangesOfAnotherOpenerAreNoticed) {
  CreateTable("T", SmallDefinition(true));
  TDataTable* mine = Open("T");
  AppendRecord(*mine, "first");
  EXPECT_EQ(RecordName(*mine, 1), "first");
  EXPECT_GT(mine->DataFile().CachedRecordCount(), 0u);
  // A second session in this process stands in for another process: its
  // file handles are refused like another process's would be.
  TDataSession other;
  TDataTable* theirs = nullptr;
  other.OpenDatabase("db", Dir.Path()).OpenTable("T", false, false, false, false, false, false, theirs);
  ASSERT_NE(theirs, nullptr);
  AppendRecord(*theirs, "second");
  // The first refresh sees the other opener's change and drops the cached records; the second,
  // with nothing new, returns false.
  EXPECT_TRUE(mine->RefreshIfChanged());
  EXPECT_EQ(mine->DataFile().CachedRecordCount(), 0u);
  EXPECT_EQ(mine->DataFile().GetPhysicalRecordCount(), 2);
  EXPECT_EQ(RecordName(*mine, 2), "second");
  EXPECT_FALSE(mine->RefreshIfChanged());
  // A change to the BLOB file alone keeps the cached records.
  EXPECT_EQ(RecordName(*mine, 1), "first");
  theirs->MarkHeadersModified(false, false, true);
  theirs->FlushBuffers(false, false, false, false, false);
  // Records 1 and 2 were read just before, so the cache has something to lose. The refresh still
  // returns true, since the BLOB change itself is noticed.
  const std::size_t cached = mine->DataFile().CachedRecordCount();
  EXPECT_TRUE(mine->RefreshIfChanged());
  EXPECT_EQ(mine->DataFile().CachedRecordCount(), cached);
}

// Inside a transaction a flush leaves the data file's size alone but moves the change count in
// memory; the rollback must bring back the count taken before the start.
TEST_F(DataTable, FlushInsideATransactionOnlyMarks) {
  CreateTable("T");
  TDataTable* table = Open("T");
  const auto before = std::filesystem::file_size(File("T.DAT"));
  const std::int32_t counter = table->DataFile().GetChangeCount();
  Directory->StartTransaction();
  AppendRecord(*table, "x");
  table->FlushBuffers(true, true, true, true, true);
  EXPECT_EQ(std::filesystem::file_size(File("T.DAT")), before);
  EXPECT_NE(table->DataFile().GetChangeCount(), counter);
  Directory->RollbackTransaction();
  EXPECT_EQ(table->DataFile().GetChangeCount(), counter);
}

// On an exclusively opened table a released dirty record stays in memory. The size is taken after
// the release and still lacks it; the close then adds the record's 21 bytes.
TEST_F(DataTable, ExclusiveTableWritesAtClose) {
  CreateTable("T");
  TDataTable* table = Open("T", true);
  TRecord* record = table->DataFile().NewRecord(nullptr);
  record->Initialize(true);
  record->SetDirty();
  table->DataFile().ReleaseRecord(record);
  const auto before = std::filesystem::file_size(File("T.DAT"));
  Directory->CloseTable(table, false, false, false);
  EXPECT_EQ(std::filesystem::file_size(File("T.DAT")), before + 21);
}

TEST_F(DataTable, TemporaryIndexFileLivesWhileTheTableIsOpen) {
  CreateTable("T");
  TDataTable* table = Open("T");
  // The descriptor describes a one-field index on field 2. Marking it temporary is what gives it a
  // page file of its own, the third file counted below.
  TIndexDescriptor temporary;
  temporary.SetName("Scratch");
  temporary.SetFieldCount(1);
  temporary.SetFieldNumber(0, 2);
  temporary.SetKeySize(12);
  temporary.SetTemporary(true);
  table->IndexFile().AddIndexDescriptor(temporary);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 3);  // T.DAT, T.IDX and the page file of the temporary index
  Directory->CloseTable(table, false, false, false);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"T.DAT", "T.IDX"}));
}

// The backup is a separate file, T.IBK, that the restore uses up. In between, the index file is
// emptied, so the primary index can only come back from that backup.
TEST_F(DataTable, BackupAndRestoreOfTheIndexFile) {
  CreateTable("T");
  TDataTable* table = Open("T", true);
  table->BackupIndexFile();
  ASSERT_TRUE(std::filesystem::exists(File("T.IBK")));
  table->EmptyIndexFile();
  table->FlushBuffers(false, false, true, false, false);
  table->RestoreIndexFile(false, true);
  EXPECT_FALSE(std::filesystem::exists(File("T.IBK")));
  // Buffers are dropped so that the descriptor is read from the restored file and not answered
  // from memory.
  table->DiscardBuffers(true, true);
  EXPECT_EQ(table->IndexFile().GetIndexDescriptor(kPrimarySlot).FieldNumber(0), 1);
}

// Emptying has to clear the cache as well as the count, or records that no longer exist could
// still be served.
TEST_F(DataTable, EmptyTableDropsEveryRecord) {
  CreateTable("T", SmallDefinition(true));
  TDataTable* table = Open("T", true);
  AppendRecord(*table, "a");
  AppendRecord(*table, "b");
  table->EmptyTable();
  EXPECT_EQ(table->DataFile().GetPhysicalRecordCount(), 0);
  EXPECT_EQ(table->DataFile().CachedRecordCount(), 0u);
  Directory->CloseTable(table, false, false, false);
  // With both records gone, 127 + 3 * 768 = 2431 bytes remain: the file is cut back, not just
  // marked empty.
  EXPECT_EQ(std::filesystem::file_size(File("T.DAT")), 127u + 3 * 768u);
}

}  // namespace
}  // namespace ldb::tablestest
