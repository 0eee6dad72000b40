// Tables kept open, idle, between their users: reused only while their files
// are the ones named and unchanged, and never in anyone's way meanwhile.
#include <filesystem>
#include <functional>

#include "tables_test_support.h"

namespace ldb::tablestest {
namespace {

class IdleTables : public TTablesFixture {
 protected:
  // Creates T with the named records and leaves it idle.
  void MakeIdleTable(const std::vector<std::string>& names) {
    CreateTable("T");
    TDataTable* table = Open("T");
    ASSERT_NE(table, nullptr);
    for (const std::string& name : names) AppendRecord(*table, name);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
    ASSERT_EQ(Directory->IdleTableCount(), 1u);
    ASSERT_EQ(Directory->TableCount(), 0u);
    Idle = table;
  }

  std::vector<std::string> Names(TDataTable& table) {
    std::vector<std::string> names;
    for (std::int32_t n = 1; n <= table.IndexFile().GetRecordCount(); ++n) names.push_back(RecordName(table, n));
    return names;
  }

  std::string Registered(const std::string& file) const { return Directory->Path() + file; }

  // The idle object, only to compare addresses with.
  const TDataTable* Idle = nullptr;
};

TEST_F(IdleTables, PlainOpenReusesTheIdleTableAndItsFiles) {
  MakeIdleTable({"a", "b"});
  EXPECT_TRUE(FileList().IsRegistered(Registered("T.DAT"), false));
  TDataTable* table = Open("t");
  ASSERT_EQ(table, Idle);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  EXPECT_EQ(table->OpenCount(), 1);
  EXPECT_EQ(table->UserCursorCount(), 1);
  EXPECT_EQ(Names(*table), (std::vector<std::string>{"a", "b"}));
  AppendRecord(*table, "c");
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  EXPECT_EQ(Names(*Open("T")), (std::vector<std::string>{"a", "b", "c"}));
}

// Exclusive, verify and temporary opens find the table closed; an exclusive
// table never goes idle.
TEST_F(IdleTables, OtherOpensCloseTheIdleTableFirst) {
  MakeIdleTable({"a"});
  TDataTable* table = nullptr;
  ASSERT_EQ(Directory->OpenTable("T", true, false, false, false, false, false, table), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  EXPECT_TRUE(table->Exclusive());
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  EXPECT_FALSE(FileList().IsRegistered(Registered("T.DAT"), false));

  ASSERT_EQ(Directory->CloseTable(Open("T"), false, false, false), 0);
  ASSERT_EQ(Directory->IdleTableCount(), 1u);
  ASSERT_EQ(Directory->OpenTable("T", false, false, false, false, false, false, table, false, true), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  EXPECT_TRUE(table->DataFile().OpenForRepair);
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
}

// Delete, rename and create of its name, here or from another directory of
// the process (through the file registry), and a transaction's start.
TEST_F(IdleTables, NameOperationsAndTransactionsFindItClosed) {
  MakeIdleTable({"a"});
  EXPECT_EQ(Directory->RenameTable("T", "U", false, false), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  EXPECT_TRUE(std::filesystem::exists(File("U.DAT")));
  ASSERT_EQ(Directory->CloseTable(Open("U"), false, false, false), 0);
  EXPECT_EQ(Directory->DeleteTable("U", false), 0);
  EXPECT_FALSE(std::filesystem::exists(File("U.DAT")));

  CreateTable("V");
  ASSERT_EQ(Directory->CloseTable(Open("V"), false, false, false), 0);
  TDataTable* made = nullptr;
  ASSERT_EQ(Directory->CreateTable("V", false, false, SmallDefinition(true), made), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  ASSERT_EQ(Directory->CloseTable(made, false, false, false), 0);

  TDataDirectory& other = Session->OpenDatabase("db2", Dir.Path());
  ASSERT_EQ(Directory->CloseTable(Open("V"), false, false, false), 0);
  ASSERT_EQ(Directory->IdleTableCount(), 1u);
  TDataTable* table = nullptr;
  ASSERT_EQ(other.OpenTable("V", true, false, false, false, false, false, table), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  ASSERT_EQ(other.CloseTable(table, false, false, false), 0);
  ASSERT_EQ(Directory->CloseTable(Open("V"), false, false, false), 0);
  EXPECT_EQ(other.RenameTable("V", "W", false, false), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  ASSERT_EQ(Directory->CloseTable(Open("W"), false, false, false), 0);
  EXPECT_EQ(other.DeleteTable("W", false), 0);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(File("W.DAT")));

  CreateTable("X");
  ASSERT_EQ(Directory->CloseTable(Open("X"), false, false, false), 0);
  Directory->StartTransaction();
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  table = Open("X");
  EXPECT_TRUE(table->InTransaction());
  AppendRecord(*table, "gone");
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  Directory->RollbackTransaction();
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  table = Open("X");
  EXPECT_EQ(table->IndexFile().GetRecordCount(), 0);
}

// Another directory of the process writes the table: the idle one is not
// reused with its old headers and records.
TEST_F(IdleTables, ChangesThroughAnotherDirectoryAreSeen) {
  MakeIdleTable({"a"});
  TDataDirectory& other = Session->OpenDatabase("db2", Dir.Path());
  TDataTable* writer = nullptr;
  ASSERT_EQ(other.OpenTable("T", false, false, false, false, false, false, writer), 0);
  AppendRecord(*writer, "b");
  ASSERT_EQ(other.CloseTable(writer, false, false, false), 0);
  EXPECT_EQ(Names(*Open("T")), (std::vector<std::string>{"a", "b"}));
}

TEST_F(IdleTables, AtMostSixteenStayTheLeastRecentlyUsedGoFirst) {
  const int count = int(TDataDirectory::kMaxIdleTables) + 4;
  for (int i = 0; i < count; ++i) {
    const std::string name = "T" + std::to_string(i);
    CreateTable(name);
    ASSERT_EQ(Directory->CloseTable(Open(name), false, false, false), 0);
  }
  EXPECT_EQ(Directory->IdleTableCount(), TDataDirectory::kMaxIdleTables);
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(FileList().IsRegistered(Registered("T" + std::to_string(i) + ".DAT"), false), i >= 4) << i;
  // A reuse makes the table the most recently used.
  ASSERT_EQ(Directory->CloseTable(Open("T4"), false, false, false), 0);
  CreateTable("Extra");
  ASSERT_EQ(Directory->CloseTable(Open("Extra"), false, false, false), 0);
  EXPECT_TRUE(FileList().IsRegistered(Registered("T4.DAT"), false));
  EXPECT_FALSE(FileList().IsRegistered(Registered("T5.DAT"), false));
  Session.reset();
  EXPECT_EQ(FileList().Names(false), std::vector<std::string>{});
}

// ---- another process while this one holds the table idle -------------------------

TEST_F(IdleTables, AnotherProcessesRowsAreSeen) {
  MakeIdleTable({"a"});
  const pid_t child = Fork([&] {
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    TDataTable* table = nullptr;
    if (directory.OpenTable("T", false, false, false, false, false, false, table) != 0) return 1;
    AppendRecord(*table, "child");
    return directory.CloseTable(table, false, false, false) == 0 ? 0 : 2;
  });
  ASSERT_EQ(WaitExit(child), 0);
  EXPECT_EQ(Names(*Open("T")), (std::vector<std::string>{"a", "child"}));
}

// The idle table holds no share mode: another process opens it exclusively;
// meanwhile this process's open is refused as an open of a closed table is.
TEST_F(IdleTables, AnotherProcessOpensItExclusively) {
  MakeIdleTable({"a"});
  TSignalPipe opened, done;
  const pid_t child = Fork([&] {
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    TDataTable* table = nullptr;
    if (directory.OpenTable("T", true, false, false, false, false, false, table) != 0) return 1;
    AppendRecord(*table, "child");
    table->FlushBuffers(false, true, true, false, false);
    opened.Send();
    done.Wait();
    return directory.CloseTable(table, false, false, false) == 0 ? 0 : 2;
  });
  ASSERT_EQ(opened.Wait(), 'x');
  TDataTable* table = nullptr;
  const TErrorCode refused =
      CodeOf([&] { Directory->OpenTable("T", false, false, false, false, false, false, table); });
  TDataSession fresh;
  TDataDirectory& never = fresh.OpenDatabase("db", Dir.Path());
  const TErrorCode ordinary = CodeOf([&] { never.OpenTable("T", false, false, false, false, false, false, table); });
  done.Send();
  ASSERT_EQ(WaitExit(child), 0);
  EXPECT_NE(refused, LDB_NONE);
  EXPECT_EQ(refused, ordinary);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  EXPECT_EQ(Names(*Open("T")), (std::vector<std::string>{"a", "child"}));
}

TEST_F(IdleTables, AnotherProcessDeletesIt) {
  MakeIdleTable({"a"});
  const pid_t child = Fork([&] {
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    return directory.DeleteTable("T", false) == 0 ? 0 : 1;
  });
  ASSERT_EQ(WaitExit(child), 0);
  EXPECT_FALSE(std::filesystem::exists(File("T.DAT")));
  TDataTable* table = nullptr;
  EXPECT_EQ(CodeOf([&] { Directory->OpenTable("T", false, false, false, false, false, false, table); }),
            LDB_OSENOENT);
  EXPECT_EQ(Directory->IdleTableCount(), 0u);
  EXPECT_EQ(Directory->TableCount(), 0u);
}

// The attributes the table was opened under must still be the file's: a
// .DAT made read-only while the table is idle (and writable again) opens
// anew, read-only (and writable), never as the table held it. As root the
// write bits still say it.
TEST_F(IdleTables, AnotherProcessChangesTheReadOnlyAttribute) {
  MakeIdleTable({"a"});
  namespace fs = std::filesystem;
  const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(File("T.DAT"), writable, fs::perm_options::remove);
  TDataTable* table = Open("T");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->ReadOnlyFiles());
  EXPECT_EQ(Names(*table), (std::vector<std::string>{"a"}));
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  ASSERT_EQ(Directory->IdleTableCount(), 1u);
  // Idle again, read-only: taken back so while the attribute stands.
  table = Open("T");
  EXPECT_TRUE(table->ReadOnlyFiles());
  ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  fs::permissions(File("T.DAT"), fs::perms::owner_write, fs::perm_options::add);
  table = Open("T");
  EXPECT_FALSE(table->ReadOnlyFiles());
  AppendRecord(*table, "b");
  EXPECT_EQ(Names(*table), (std::vector<std::string>{"a", "b"}));
}

// A restructure swaps new files in under the names. The new files' change
// counters may well equal the old ones': only their identity tells.
TEST_F(IdleTables, AnotherProcessSwapsTheFiles) {
  MakeIdleTable({"a"});
  const pid_t child = Fork([&] {
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    TDataTable* table = nullptr;
    if (directory.CreateTable("Work", false, false, SmallDefinition(true), table) != 0) return 1;
    if (directory.CloseTable(table, false, false, false) != 0) return 2;
    if (directory.OpenTable("Work", false, false, false, false, false, false, table) != 0) return 3;
    AppendRecord(*table, "new");
    if (directory.CloseTable(table, false, false, false) != 0) return 4;
    session.CloseDatabase(&directory);
    for (const char* extension : {".DAT", ".IDX", ".BLB"})
      std::filesystem::rename(Dir.File(std::string("Work") + extension), Dir.File(std::string("T") + extension));
    return 0;
  });
  ASSERT_EQ(WaitExit(child), 0);
  TDataTable* table = Open("T");
  ASSERT_NE(table, nullptr);
  EXPECT_NE(table->DataFile().GetBlobFieldCount(), 0);
  EXPECT_TRUE(table->HasBlobFile());
  EXPECT_EQ(Names(*table), (std::vector<std::string>{"new"}));
}

// ---- taken back again and again ----------------------------------------------------

// A table taken back once has its names watched rather than looked up at each
// take back: what another process does to them later must still be seen.
class WatchedIdleTables : public IdleTables {
 protected:
  // Takes the idle table back and lets it go again, twice.
  void TakeBackTwice(TDataDirectory& directory, const std::string& name) {
    for (int round = 0; round < 2; ++round) {
      TDataTable* table = nullptr;
      ASSERT_EQ(directory.OpenTable(name, false, false, false, false, false, false, table), 0);
      ASSERT_EQ(directory.CloseTable(table, false, false, false), 0);
      ASSERT_EQ(directory.IdleTableCount(), 1u);
    }
  }

  // Makes `name` in `folder` with the records named, closed.
  static int MakeTableIn(const std::string& folder, const std::string& name, const std::vector<std::string>& rows) {
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("made", folder);
    TDataTable* table = nullptr;
    if (directory.CreateTable(name, false, false, SmallDefinition(true), table) != 0) return 1;
    if (directory.CloseTable(table, false, false, false) != 0) return 2;
    if (directory.OpenTable(name, false, false, false, false, false, false, table) != 0) return 3;
    for (const std::string& row : rows) AppendRecord(*table, row);
    return directory.CloseTable(table, false, false, false) == 0 ? 0 : 4;
  }
};

// What another process does to the table's files, and what this process then
// finds: the files swapped (a restructure), the table deleted, the data file
// made read-only, the index alone replaced.
TEST_F(WatchedIdleTables, AnotherProcessesChangesOfTheNamesAreSeen) {
  namespace fs = std::filesystem;
  struct TCase {
    const char* what;
    std::function<int(const std::string& folder)> change;
    std::function<void(TDataDirectory&)> check;
  };
  const auto names = [this](TDataDirectory& directory) {
    TDataTable* table = nullptr;
    EXPECT_EQ(directory.OpenTable("T", false, false, false, false, false, false, table), 0);
    if (table == nullptr) return std::vector<std::string>{};
    std::vector<std::string> found = Names(*table);
    EXPECT_EQ(directory.CloseTable(table, false, false, false), 0);
    return found;
  };
  const std::vector<TCase> cases = {
      {"swapped",
       [](const std::string& folder) {
         if (const int made = MakeTableIn(folder, "Work", {"new"}); made != 0) return made;
         for (const char* extension : {".DAT", ".IDX", ".BLB"})
           fs::rename(folder + "/Work" + extension, folder + "/T" + extension);
         return 0;
       },
       [&](TDataDirectory& directory) { EXPECT_EQ(names(directory), (std::vector<std::string>{"new"})); }},
      {"deleted",
       [](const std::string& folder) {
         TDataSession session;
         return session.OpenDatabase("db", folder).DeleteTable("T", false) == 0 ? 0 : 1;
       },
       [](TDataDirectory& directory) {
         TDataTable* table = nullptr;
         EXPECT_EQ(CodeOf([&] { directory.OpenTable("T", false, false, false, false, false, false, table); }),
                   LDB_OSENOENT);
       }},
      {"made read-only",
       [](const std::string& folder) {
         const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
         fs::permissions(folder + "/T.DAT", writable, fs::perm_options::remove);
         return 0;
       },
       [&](TDataDirectory& directory) {
         TDataTable* table = nullptr;
         ASSERT_EQ(directory.OpenTable("T", false, false, false, false, false, false, table), 0);
         EXPECT_TRUE(table->ReadOnlyFiles());
       }},
      {"index replaced",
       [](const std::string& folder) {
         if (const int made = MakeTableIn(folder, "Work", {"new", "newer"}); made != 0) return made;
         fs::rename(folder + "/Work.IDX", folder + "/T.IDX");
         return 0;
       },
       [&](TDataDirectory& directory) {
         // The data file's counter never moved: only the index file's
         // identity tells it is another, which counts two records.
         TDataTable* table = nullptr;
         ASSERT_EQ(directory.OpenTable("T", false, false, false, false, false, false, table), 0);
         EXPECT_EQ(table->IndexFile().GetRecordCount(), 2);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    lumora_test::TempDir folder("lumora_watched");
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", folder.Path());
    ASSERT_EQ(MakeTableIn(folder.Path(), "T", {"a"}), 0);
    ASSERT_EQ(names(directory), (std::vector<std::string>{"a"}));
    TakeBackTwice(directory, "T");
    const std::string path = folder.Path();
    ASSERT_EQ(WaitExit(Fork([&] { return c.change(path); })), 0);
    c.check(directory);
  }
}

// A folder on the way to the table is renamed away and another table made
// under the same path: a folder of the path as written, or one on the way of
// a symbolic link the path goes through (as the catalogue's generations are
// reached), which the path as written does not name.
TEST_F(WatchedIdleTables, AnotherProcessReplacesAFolderOnTheWay) {
  struct TCase {
    const char* what;
    std::string tables, opened, replaced;
  };
  for (const TCase& c : {TCase{"on the path", "x/db", "x/db", "x"},
                         TCase{"behind a link", "generations/a", "current", "generations"}}) {
    SCOPED_TRACE(c.what);
    lumora_test::TempDir parent("lumora_watched");
    const auto makeTable = [&](const std::string& row) {
      std::filesystem::create_directories(parent.File(c.tables));
      return MakeTableIn(parent.File(c.tables), "T", {row});
    };
    ASSERT_EQ(makeTable("old"), 0);
    if (c.opened != c.tables) std::filesystem::create_directory_symlink(parent.File(c.tables), parent.File(c.opened));
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", parent.File(c.opened));
    TakeBackTwice(directory, "T");
    ASSERT_EQ(WaitExit(Fork([&] {
                std::filesystem::rename(parent.File(c.replaced), parent.File("gone"));
                return makeTable("new");
              })),
              0);
    TDataTable* table = nullptr;
    ASSERT_EQ(directory.OpenTable("T", false, false, false, false, false, false, table), 0);
    EXPECT_EQ(Names(*table), (std::vector<std::string>{"new"}));
  }
}

}  // namespace
}  // namespace ldb::tablestest
