#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/os/system.h"

#include "engine/services/shared_files.h"
#include "tables_test_support.h"

namespace ldb::tablestest {
namespace {

using DataDirectory = TTablesFixture;

TEST_F(DataDirectory, OneTableObjectPerNameWhateverTheCase) {
  CreateTable("customer");
  TDataTable* a = Open("customer");
  TDataTable* b = Open("CUSTOMER ");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->OpenCount(), 2);
  EXPECT_EQ(a->UserCursorCount(), 2);
  EXPECT_EQ(Directory->TableCount(), 1u);
  ASSERT_EQ(Directory->CloseTable(a, false, false, false), 0);
  EXPECT_TRUE(a->IsOpen());
  EXPECT_TRUE(a->DataFile().Opened);
  ASSERT_EQ(Directory->CloseTable(b, false, false, false), 0);
  EXPECT_EQ(Directory->TableCount(), 0u);
  // Kept idle with its files until the directory lets it go.
  EXPECT_EQ(Directory->IdleTableCount(), 1u);
  Directory->CloseIdleTables();
  EXPECT_EQ(FileList().Count(), 0u);
  EXPECT_EQ(Directory->CloseTable(a, false, false, false), -LDB_OSENOENT);
}

TEST_F(DataDirectory, MemoryAndDiskTablesOfOneNameAreDifferent) {
  CreateTable("T");
  TDataTable* memory = nullptr;
  ASSERT_EQ(Directory->CreateTable("T", false, true, SmallDefinition(), memory), 0);
  TDataTable* disk = Open("T");
  EXPECT_NE(memory, disk);
  EXPECT_TRUE(memory->InMemory());
  EXPECT_EQ(Directory->TableCount(), 2u);
  EXPECT_TRUE(Directory->TableExists("T", true));
  EXPECT_TRUE(Directory->TableExists("t.dat", false));
  EXPECT_FALSE(Directory->TableExists("U", false));
}

TEST_F(DataDirectory, ExclusiveOpensMeetUsers) {
  CreateTable("T");
  TDataTable* shared = Open("T");
  TDataTable* table = nullptr;
  EXPECT_EQ(Directory->OpenTable("T", true, false, false, false, false, false, table), -LDB_OSEACCES);
  Directory->CloseTable(shared, false, false, false);
  TDataTable* exclusive = Open("T", true);
  ASSERT_NE(exclusive, nullptr);
  EXPECT_EQ(Directory->OpenTable("T", false, false, false, false, false, false, table), -LDB_OSEACCES);
  // A clone of the exclusive cursor is let in.
  EXPECT_EQ(Directory->OpenTable("T", false, true, false, false, false, false, table), 0);
  EXPECT_EQ(table, exclusive);
  // Internal cursors that are not query sources do not count as users.
  EXPECT_EQ(Directory->OpenTable("T", false, true, false, false, true, false, table), 0);
  EXPECT_EQ(exclusive->UserCursorCount(), 2);
}

TEST_F(DataDirectory, OpenTablesAreNeitherRenamedNorDeleted) {
  CreateTable("T");
  TDataTable* table = Open("T");
  EXPECT_EQ(Directory->DeleteTable("T", false), -LDB_OSEACCES);
  EXPECT_EQ(Directory->RenameTable("T", "U", false, false), -LDB_OSEACCES);
  EXPECT_TRUE(std::filesystem::exists(File("T.DAT")));
  Directory->CloseTable(table, false, false, false);
  EXPECT_EQ(Directory->RenameTable("T", "U", false, false), 0);
  EXPECT_TRUE(std::filesystem::exists(File("U.DAT")));
  EXPECT_TRUE(std::filesystem::exists(File("U.IDX")));
  EXPECT_FALSE(std::filesystem::exists(File("U.BLB")));
  EXPECT_EQ(Directory->DeleteTable("U", false), 0);
  EXPECT_FALSE(std::filesystem::exists(File("U.DAT")));
  EXPECT_FALSE(std::filesystem::exists(File("U.IDX")));
}

TEST_F(DataDirectory, DeleteChecksEveryFileBeforeRemovingAny) {
  CreateTable("T", SmallDefinition(true));
  std::filesystem::remove(File("T.IDX"));
  TErrorCode code = LDB_NONE;
  try {
    Directory->DeleteTable("T", false);
  } catch (const ELDBEngineError& e) {
    code = e.ErrorCode;
    EXPECT_NE(e.ErrorTable.find("T.IDX"), std::string::npos);
  }
  EXPECT_EQ(code, LDB_OSENOENT);
  EXPECT_TRUE(std::filesystem::exists(File("T.DAT")));
  EXPECT_TRUE(std::filesystem::exists(File("T.BLB")));
}

TEST_F(DataDirectory, DeleteRefusesATableAnotherProcessHolds) {
  CreateTable("T");
  TSignalPipe opened, done;
  const pid_t child = Fork([&] {
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    TDataTable* table = nullptr;
    directory.OpenTable("T", false, false, false, false, false, false, table);
    opened.Send();
    done.Wait();
    return 0;
  });
  opened.Wait();
  EXPECT_EQ(CodeOf([&] { Directory->DeleteTable("T", false); }), LDB_OSEACCES);
  done.Send();
  EXPECT_EQ(WaitExit(child), 0);
  EXPECT_TRUE(std::filesystem::exists(File("T.DAT")));
  EXPECT_TRUE(std::filesystem::exists(File("T.IDX")));
  EXPECT_EQ(Directory->DeleteTable("T", false), 0);
}

TEST_F(DataDirectory, RenameWithBackupReplacesOlderBackups) {
  CreateTable("T");
  { std::ofstream(File("T.DBK")) << "old"; }
  EXPECT_EQ(Directory->RenameTable("T", "T", true, false), 0);
  EXPECT_TRUE(std::filesystem::exists(File("T.DBK")));
  EXPECT_TRUE(std::filesystem::exists(File("T.IBK")));
  EXPECT_FALSE(std::filesystem::exists(File("T.BBK")));
  EXPECT_FALSE(std::filesystem::exists(File("T.DAT")));
  EXPECT_GT(std::filesystem::file_size(File("T.DBK")), 100u);
}

TEST_F(DataDirectory, TemporaryNamesAreClaimedAndReleased) {
  const std::string a = Directory->MakeTempTableName(false);
  const std::string b = Directory->MakeTempTableName(false);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(a.size() - 4), ".DAT");
  EXPECT_EQ(a.find('/'), std::string::npos);
  EXPECT_TRUE(Directory->TableExists(a, false));
  // The creator makes the table over its claim; a temporary table that
  // cannot be made leaves nothing behind.
  TTableDefinition broken = SmallDefinition();
  broken.Fields.assign(kMaxFieldCount + 1, MakeField(1, "F", kFieldInteger));
  TDataTable* table = nullptr;
  EXPECT_EQ(CodeOf([&] { Directory->CreateTable(b, true, false, broken, table); }), LDB_FLDLIMIT);
  EXPECT_FALSE(Directory->TableExists(b, false));
  EXPECT_EQ(Directory->TableCount(), 0u);
  ASSERT_EQ(Directory->CreateTable(a, true, false, SmallDefinition(), table), 0);
  Directory->CloseTable(table, true, false, false);
  EXPECT_EQ(Directory->DeleteTable(a, false), 0);
  Directory->DeleteTempTableClaim(Directory->MakeTempTableName(false), false);
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path()));
  const std::string memoryName = Directory->MakeTempTableName(true);
  EXPECT_FALSE(Directory->TableExists(memoryName, true));
}

// A small temporary table lives in memory under its claimed name: created
// over the claim, reopened and gone with its last close, it never makes a
// file, and leaves no registered object.
TEST_F(DataDirectory, SmallTemporaryTableNeverReachesTheDisk) {
  const std::size_t registered = FileList().Count();
  const std::string claim = Directory->MakeTempTableName(false);
  EXPECT_TRUE(Directory->TableExists(claim, false));
  const std::string unused = Directory->MakeTempTableName(false);
  EXPECT_NE(claim, unused);
  TDataTable* table = nullptr;
  ASSERT_EQ(Directory->CreateTable(claim, true, false, SmallDefinition(true), table), 0);
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  ASSERT_EQ(Directory->OpenTable(claim, true, false, false, true, false, false, table), 0);
  EXPECT_EQ(table->DataFile().GetFieldCount(), SmallDefinition(true).Fields.size());
  ASSERT_EQ(Directory->CloseTable(table, true, false, false), 0);
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path()));
  EXPECT_FALSE(Directory->TableExists(claim, false));

  // Made but never reopened (its open failed, say): the claim's removal
  // takes every file of the table, as it takes a claim never used.
  const std::string second = Directory->MakeTempTableName(false);
  ASSERT_EQ(Directory->CreateTable(second, true, false, SmallDefinition(true), table), 0);
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  Directory->DeleteTempTableClaim(second, false);
  Directory->DeleteTempTableClaim(unused, false);
  EXPECT_EQ(FileList().Count(), registered);
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path()));
}

// A table made to be kept under a claimed name (a restructure's new table)
// goes to the disk as it is created, and stays there when it closes.
TEST_F(DataDirectory, KeptTableOverAClaimIsMadeOnDisk) {
  const std::string claim = Directory->MakeTempTableName(false);
  TDataTable* table = nullptr;
  ASSERT_EQ(Directory->CreateTable(claim, false, false, SmallDefinition(), table), 0);
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  const std::string base = File(claim.substr(0, claim.size() - 4));
  EXPECT_TRUE(std::filesystem::is_regular_file(base + ".DAT"));
  EXPECT_TRUE(std::filesystem::is_regular_file(base + ".IDX"));
  TDataTable* reopened = Open(claim);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->DataFile().GetFieldCount(), SmallDefinition().Fields.size());
  Directory->CloseTable(reopened, false, false, false);
  EXPECT_EQ(Directory->DeleteTable(claim, false), 0);
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path()));
}

// A file already at the claimed name on disk, a leftover or a link, is
// never taken over when the table goes to the disk: the create fails, the
// file and what a link points at stay as they were, and the claim goes.
TEST_F(DataDirectory, TableOverAClaimTakesNoLeftoverOver) {
  lumora_test::TempDir elsewhere{"lumora_tables_target"};
  const std::string target = elsewhere.File("target");
  std::ofstream(target) << "not ours";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link);
    const std::string claim = Directory->MakeTempTableName(false);
    const std::string path = File(claim);
    if (link)
      std::filesystem::create_symlink(target, path);
    else
      std::ofstream(path) << "not ours";
    TDataTable* table = nullptr;
    EXPECT_NE(CodeOf([&] { Directory->CreateTable(claim, false, false, SmallDefinition(), table); }), LDB_NONE);
    Directory->DeleteTempTableClaim(claim, false);
    EXPECT_EQ(Directory->TableCount(), 0u);
    std::ifstream kept(path);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not ours");
    std::filesystem::remove(path);
    EXPECT_TRUE(std::filesystem::is_empty(Dir.Path()));
  }
}

TEST_F(DataDirectory, FailedCreateLeavesNoHalfTable) {
  TTableDefinition def = SmallDefinition(true);
  // An index on the BLOB field is refused after the .DAT and .IDX exist.
  def.Indexes[1].SetName("ByNotes");
  def.Indexes[1].SetFieldCount(1);
  def.Indexes[1].SetFieldNumber(0, 3);
  def.Indexes[1].SetKeySize(10);
  def.SecondaryIndexCount = 1;
  TDataTable* table = nullptr;
  EXPECT_EQ(CodeOf([&] { Directory->CreateTable("T", false, false, def, table); }), LDB_SEARCHCOLREQD);
  EXPECT_EQ(Directory->TableCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path()));
  // A definition refused before any file is made leaves an existing table alone.
  CreateTable("U");
  TTableDefinition tooMany = SmallDefinition();
  tooMany.Fields.assign(kMaxFieldCount + 1, MakeField(1, "F", kFieldInteger));
  EXPECT_EQ(CodeOf([&] { Directory->CreateTable("U", false, false, tooMany, table); }), LDB_FLDLIMIT);
  EXPECT_TRUE(std::filesystem::exists(File("U.DAT")));
  EXPECT_TRUE(std::filesystem::exists(File("U.IDX")));
}

TEST_F(DataDirectory, TransactionsSpanTablesAndCommit) {
  CreateTable("A");
  CreateTable("B");
  TDataTable* a = Open("A");
  TDataTable* b = Open("B");
  Directory->StartTransaction();
  Directory->StartTransaction();  // ignored: transactions do not nest
  EXPECT_TRUE(a->InTransaction() && b->InTransaction());
  EXPECT_TRUE(a->HasTransactionLock());
  AppendRecord(*a, "a1");
  AppendRecord(*b, "b1");
  // Nothing reaches the files before the commit.
  EXPECT_EQ(std::filesystem::file_size(File("A.DAT")), 127u + 2 * 768u);
  Directory->CommitTransaction(true, true);
  EXPECT_FALSE(a->InTransaction());
  EXPECT_FALSE(a->HasWriteLock());
  EXPECT_FALSE(a->HasTransactionLock());
  EXPECT_EQ(std::filesystem::file_size(File("A.DAT")), 127u + 2 * 768u + 21u);
  EXPECT_EQ(std::filesystem::file_size(File("B.DAT")), 127u + 2 * 768u + 21u);
  EXPECT_TRUE(lumora_test::OfdLockRanges(File("A.DAT")).empty());
}

TEST_F(DataDirectory, RollbackLeavesTheFilesAsTheyWere) {
  CreateTable("A");
  TDataTable* a = Open("A");
  AppendRecord(*a, "kept");
  const auto before = std::filesystem::file_size(File("A.DAT"));
  Directory->StartTransaction();
  AppendRecord(*a, "dropped");
  EXPECT_EQ(a->DataFile().GetPhysicalRecordCount(), 2);
  Directory->RollbackTransaction();
  EXPECT_EQ(a->DataFile().GetPhysicalRecordCount(), 1);
  EXPECT_EQ(RecordName(*a, 1), "kept");
  EXPECT_EQ(std::filesystem::file_size(File("A.DAT")), before);
  EXPECT_FALSE(a->HasTransactionLock());
}

TEST_F(DataDirectory, TablesJoinAndOutliveTheTransaction) {
  CreateTable("A");
  CreateTable("B");
  TDataTable* a = Open("A");
  Directory->StartTransaction();
  TDataTable* b = Open("B");
  EXPECT_TRUE(b->InTransaction());
  AppendRecord(*b, "b1");
  Directory->CloseTable(b, false, false, false);
  EXPECT_EQ(Directory->TableCount(), 2u);  // kept until the transaction ends
  EXPECT_TRUE(b->DataFile().Opened);
  Directory->CommitTransaction(true, false);
  EXPECT_EQ(Directory->TableCount(), 1u);
  EXPECT_EQ(Directory->FindTable("A", false), a);
  TDataTable* again = Open("B");
  EXPECT_EQ(again->DataFile().GetPhysicalRecordCount(), 1);
  EXPECT_EQ(RecordName(*again, 1), "b1");
}

TEST_F(DataDirectory, FailedCommitLockReleasesWhatItTook) {
  CreateTable("A");
  CreateTable("B");
  TDataTable* a = Open("A");
  TDataTable* b = Open("B");
  Directory->StartTransaction();
  AppendRecord(*a, "a1");
  // Another process reads B: its read slot keeps B's write range busy.
  TSignalPipe reading, done;
  const pid_t child = Fork([&] {
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    TDataTable* table = nullptr;
    directory.OpenTable("B", false, false, false, false, false, false, table);
    table->HoldReadLock();
    reading.Send();
    done.Wait();
    return 0;
  });
  reading.Wait();
  {
    plat::ScopedRetryPolicy quick({2, std::chrono::milliseconds(0)});
    EXPECT_EQ(CodeOf([&] { Directory->CommitTransaction(true, false); }), LDB_LOCKTIMEOUT);
  }
  // Commit goes last to first: B failed first, so nothing was locked, and A
  // was never written.
  EXPECT_FALSE(a->HasWriteLock());
  EXPECT_FALSE(b->HasWriteLock());
  EXPECT_TRUE(Directory->InTransaction());
  EXPECT_EQ(std::filesystem::file_size(File("A.DAT")), 127u + 2 * 768u);
  done.Send();
  EXPECT_EQ(WaitExit(child), 0);
  Directory->CommitTransaction(true, false);
  EXPECT_EQ(std::filesystem::file_size(File("A.DAT")), 127u + 2 * 768u + 21u);
}

}  // namespace
}  // namespace ldb::tablestest
