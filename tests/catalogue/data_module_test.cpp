// The catalogue data module on catalogues made by the catalogue writer:
// opening and refusing, the read-only password, keyword and folder lookups,
// the upgrade question, and the writer's tables against SQLite.
#include "catalogue/data_module.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "catalogue/catalogue_schema.h"
#include "catalogue/routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/tables/data_directory.h"
#include "platform/os/paths.h"
#include "tests/catalogue/data_module_test_support.h"
#include "tests/support/temp_dir.h"
#include "catalogue/catalogue_writer.h"
#include "engine/cursor/cursor_text_index.h"

namespace catalogue {
namespace {

// FolderIndex and Keywords are zero-based positions in the lists set here, while the ids in the
// tables start at 1. The first file's Keywords {0, 1} are therefore found as keyword ids 1 and 2,
// and the two files make three links in all, a count the link tests rely on.
CatalogueRows SmallRows() {
  CatalogueRows rows;
  rows.Name = "Test";
  // The first path ends in a backslash and the second does not. The path lookup test needs the
  // first in that form, since it asks for the folder without the separator.
  rows.Folders = {"C:\\Photos\\Beach\\", "C:\\Photos\\Snow"};
  rows.Keywords = {"Sunset", "Beach", "Family"};
  CatalogueFileRow a;
  a.FolderIndex = 0;
  a.Filename = "sunset on the beach.jpg";
  a.Extension = "jpg";
  a.FileType = kFileImage;
  a.FileDate = 40000.5;
  a.FileSize = 1234;
  a.Description = "sunset on the beach";
  a.Keywords = {0, 1};
  // Copying carries over the date, size, description and every other field that is not set again
  // below.
  CatalogueFileRow b = a;
  b.FolderIndex = 1;
  b.Filename = "snow.png";
  b.Keywords = {2};
  rows.Files = {a, b};
  return rows;
}

// Each test gets a fresh directory, prompt recorder and host. The modules are locals of the test
// bodies, so they are gone before the members they were given are destroyed.
class DataModuleTest : public ::testing::Test {
 protected:
  void Write(const CatalogueRows& rows) { WriteCatalogue(rows, Dir.Path()); }
  std::unique_ptr<TdmVekData> Module() {
    // The counter runs on across the tests of one process, giving DataModuleTest1, DataModuleTest2
    // and so on, so no two modules built here share a name.
    static int counter = 0;
    return std::make_unique<TdmVekData>(Prompts, Host, "DataModuleTest" + std::to_string(++counter));
  }
  // Rewrites one table through the engine, stamped with another version.
  void RecreateFilesTable(std::uint16_t version) {
    // Session, database and table are declared in order of dependence, so they are destroyed in
    // reverse: table first, session last. Callers run this only while no module of theirs is
    // alive.
    ldb::TLDBSession session;
    session.SetSessionName("Recreate" + std::to_string(version));
    session.SetPrivateDir(Dir.Path());
    session.SetActive(true);
    ldb::TLDBDatabase db;
    db.SetSessionName(session.SessionName());
    db.SetDatabaseName("RecreateDB");
    db.SetDirectory(Dir.Path());
    db.Open();
    ldb::TLDBTable t;
    t.SetSessionName(session.SessionName());
    t.SetDatabaseName("RecreateDB");
    t.SetTableName("KRV_File.DAT");
    // Deleting drops the rows too, so the files table is empty afterwards, whatever the writer had
    // put in it.
    t.DeleteTable();
    const TableSchema& s = *FindTableSchema("tblfiles");
    t.FieldDefs = s.Fields;
    t.IndexDefs = s.Indexes;
    // The version has to be set before CreateTable, which makes the new table from the properties
    // assigned up to then.
    t.UserMajorVersion = version;
    t.CreateTable();
  }
  // The value is stored through a module of its own, which ends with this method, so the next
  // module reads it from disk. A failed ASSERT_TRUE leaves only this helper; the calling test goes
  // on.
  void SetDBRecord(const std::string& value) {
    auto m = Module();
    ASSERT_TRUE(m->loaddatabase(Dir.Path()));
    m->tblDBInfo.First();
    m->tblDBInfo.Edit();
    m->tblDBInfo.FieldByName("DBRecord").SetAsString(value);
    m->tblDBInfo.Post();
  }

  // Declared first, so destroyed last of the three members.
  lumora_test::TempDir Dir{"lumora_catalogue"};
  // One recorder serves all modules of a test, so its texts add up across modules until the test
  // clears them.
  RecordingPrompts Prompts;
  CountingHost Host;
};

// Every table's and query's definition, its lookups named by the position of
// their source, so that two modules can be compared.
std::string ComponentsText(TdmVekData& dm) {
  // Lookup sources are pointers and differ between modules, so a source is written as its place in
  // this list, tables first and then queries. A lookup into the third table gives "->2:" followed
  // by its key fields and result field.
  std::vector<ldb::TDataSet*> sets;
  for (ldb::TLDBTable* t : dm.Tables()) sets.push_back(t);
  for (ldb::TLDBQuery* q : dm.Queries()) sets.push_back(q);
  std::string out;
  auto fields = [&](ldb::TDataSet& set) {
    for (std::size_t i = 0; i < set.FieldCount(); ++i) {
      const ldb::TField& f = set.Fields(i);
      out += " " + f.FieldName() + ":" + std::to_string(int(f.DataType())) + ":" + std::to_string(f.Size()) + ":" +
             std::to_string(int(f.FieldKind()));
      if (f.LookupDataSet != nullptr) {
        out += "->" + std::to_string(std::find(sets.begin(), sets.end(), f.LookupDataSet) - sets.begin()) + ":" +
               f.KeyFields + ":" + f.LookupKeyFields + ":" + f.LookupResultField;
      }
    }
  };
  for (ldb::TLDBTable* t : dm.Tables()) {
    out += t->TableName() + "@" + t->DatabaseName() + " order " + t->IndexFieldNames() + " master " +
           t->MasterFields() + " fields " + std::to_string(t->FieldDefs.size()) + " indexes " +
           std::to_string(t->IndexDefs.size());
    fields(*t);
    out += "\n";
  }
  for (ldb::TLDBQuery* q : dm.Queries()) {
    out += q->SQLText() + "@" + q->DatabaseName() + (q->RequestLive ? " live" : "") +
           (q->AutoCalcFields ? " calc" : "");
    fields(*q);
    out += "\n";
  }
  return out;
}

// A module that defines its components on first use ends with the same
// definitions as one that defines them at once, however the steps are taken.
TEST_F(DataModuleTest, ComponentsDefinedOnFirstUseMatchThoseDefinedAtOnce) {
  // The temporary module ends with this statement; only its text is kept for the comparisons.
  const std::string atOnce = ComponentsText(*Module());
  TdmVekData files(Prompts, Host, "DataModuleTestLaterA", TdmVekData::ComponentSetup::kOnFirstUse);
  // No fields yet shows that construction alone defined nothing.
  EXPECT_EQ(files.tblKeywords.FieldCount(), 0u);
  files.DefineFilesTable();
  EXPECT_EQ(files.tblfiles.TableName(), "KRV_File.DAT");
  // Defining the files table must leave the other tables alone, so the folders table still has no
  // fields.
  EXPECT_EQ(files.tblPath.FieldCount(), 0u);
  // Repeated calls must add nothing: a field defined twice would show up as an extra entry in the
  // compared text.
  files.DefineFilesTable();
  files.DefineComponents();
  files.DefineComponents();
  EXPECT_EQ(ComponentsText(files), atOnce);
  // The opposite order: everything first, then the files table, which by then is already defined.
  TdmVekData all(Prompts, Host, "DataModuleTestLaterB", TdmVekData::ComponentSetup::kOnFirstUse);
  all.DefineComponents();
  all.DefineFilesTable();
  EXPECT_EQ(ComponentsText(all), atOnce);
}

TEST_F(DataModuleTest, CurrentVersionOpensAndShowsItsRows) {
  Write(SmallRows());
  auto m = Module();
  ASSERT_TRUE(m->loaddatabase(Dir.Path()));
  EXPECT_TRUE(m->TablesOpen);
  EXPECT_EQ(m->CurrentDB.DBName, "Test");
  EXPECT_FALSE(m->CurrentDB.DBReadOnly);
  EXPECT_EQ(m->CurrentDB.DBReadOnlyPassword, "");
  EXPECT_EQ(m->tblfiles.RecordCount(), 2);
  m->tblfiles.First();
  EXPECT_EQ(m->tblfilesfullname(), "C:\\Photos\\Beach\\sunset on the beach.jpg");
  std::string keywords;
  // File id 1 is the first row of SmallRows, whose Keywords {0, 1} are "Sunset" and "Beach".
  m->GetKeywordsForFileID(1, ", ", keywords, true);
  EXPECT_EQ(keywords, "Sunset, Beach");
  EXPECT_FALSE(Prompts.Busy);
  EXPECT_TRUE(Prompts.Texts.empty());
  EXPECT_TRUE(m->CloseAll());
  EXPECT_FALSE(m->TablesOpen);
}

TEST_F(DataModuleTest, FolderWithoutFilesTableIsRefusedQuietly) {
  auto m = Module();
  // The directory exists but is empty. Neither it nor an empty path may raise a prompt.
  EXPECT_FALSE(m->loaddatabase(Dir.Path()));
  EXPECT_FALSE(m->loaddatabase(""));
  EXPECT_TRUE(Prompts.Texts.empty());
}

TEST_F(DataModuleTest, PreviousVersionIsRefusedWithoutMessage) {
  Write(SmallRows());
  // Only the files table gets the other version; the remaining tables stay as the writer made
  // them, so this one stamp is enough for the refusal.
  RecreateFilesTable(7);
  {
    auto m = Module();
    EXPECT_FALSE(m->loaddatabase(Dir.Path()));
    EXPECT_FALSE(m->TablesOpen);
    // The data sources and the cursor come back whatever the answer.
    EXPECT_FALSE(Prompts.Busy);
    EXPECT_FALSE(m->tblfiles.ControlsDisabled());
  }
  EXPECT_TRUE(Prompts.Texts.empty());
  // The same rewrite with the current version opens again, which shows that the stamp caused the
  // refusal and not the rewriting or the missing rows.
  RecreateFilesTable(kCatalogueUserMajorVersion);
  auto m = Module();
  EXPECT_TRUE(m->loaddatabase(Dir.Path()));
}

TEST_F(DataModuleTest, MissingThumbnailTableLeavesTablesClosed) {
  Write(SmallRows());
  // Comparing the stem removes every file of that name whatever its extension. The files table
  // stays, unlike in the test with an empty folder.
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    if (entry.path().stem() == "KRV_Thmb") std::filesystem::remove(entry.path());
  auto m = Module();
  EXPECT_FALSE(m->loaddatabase(Dir.Path()));
  EXPECT_FALSE(m->TablesOpen);
  EXPECT_FALSE(Prompts.Busy);
  EXPECT_FALSE(m->tblfiles.ControlsDisabled());
}

TEST_F(DataModuleTest, ReadOnlyPasswordAndItsSentinel) {
  Write(SmallRows());
  {
    auto m = Module();
    ASSERT_TRUE(m->loaddatabase(Dir.Path()));
    EXPECT_FALSE(m->tblfiles.ReadOnly());
    m->SaveDBSettings();  // an empty password is stored as the sentinel
  }
  {
    auto m = Module();
    ASSERT_TRUE(m->loaddatabase(Dir.Path()));
    // On loading, the stored sentinel turns back into an empty password and leaves the catalogue
    // writable; the raw field read below still holds the sentinel itself.
    EXPECT_EQ(m->CurrentDB.DBReadOnlyPassword, "");
    EXPECT_FALSE(m->CurrentDB.DBReadOnly);
    m->tblDBInfo.First();
    EXPECT_EQ(m->tblDBInfo.FieldByName("DBRecord").AsString(), kNoReadOnlyPassword);
  }
  // Any real text in the record counts as a password, so the next load must come up read-only.
  SetDBRecord("hush");
  auto m = Module();
  ASSERT_TRUE(m->loaddatabase(Dir.Path()));
  EXPECT_TRUE(m->CurrentDB.DBReadOnly);
  EXPECT_EQ(m->CurrentDB.DBReadOnlyPassword, "hush");
  for (ldb::TLDBTable* t : {&m->tblKeywords, &m->tblfiles, &m->tblPath, &m->tblLinks, &m->tblGroups,
                            &m->tblDefaultKeywords, &m->tblThumbs}) {
    EXPECT_TRUE(t->ReadOnly()) << t->TableName();
    EXPECT_TRUE(t->Active()) << t->TableName();
  }
  // The table holding the password record stays writable even when the others are read-only.
  EXPECT_FALSE(m->tblDBInfo.ReadOnly());
  // Neither the password nor the sentinel may appear in a message shown to the user.
  for (const std::string& text : Prompts.Texts) {
    EXPECT_EQ(text.find("hush"), std::string::npos);
    EXPECT_EQ(text.find(kNoReadOnlyPassword), std::string::npos);
  }
}

TEST_F(DataModuleTest, KeywordLookupIgnoresCaseAndKeepsThePosition) {
  Write(SmallRows());
  auto m = Module();
  ASSERT_TRUE(m->loaddatabase(Dir.Path()));
  // Three of the lookups below ask for something other than the current row, so a search that
  // moved the cursor without restoring it would be noticed.
  m->tblKeywords.Last();  // "Sunset" in name order
  const std::int32_t recNo = m->tblKeywords.RecNo();
  const struct {
    const char* Name;
    std::int32_t Id;
  } cases[] = {{"beach", 2}, {"FAMILY", 3}, {"SuNsEt", 1}, {"nothing", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(m->keywordToKeywordID(c.Name), c.Id) << c.Name;
    EXPECT_EQ(m->tblKeywords.RecNo(), recNo) << c.Name;
    EXPECT_EQ(m->tblKeywords.FieldByName("KeywordName").AsString(), "Sunset");
  }
}

TEST_F(DataModuleTest, PathLookupCachesAlsoAMissAndTriesTheTrailingSeparator) {
  Write(SmallRows());
  auto m = Module();
  ASSERT_TRUE(m->loaddatabase(Dir.Path()));
  // Stored with a trailing '\', asked without.
  EXPECT_EQ(m->PathToPathID("c:\\photos\\beach", "", true, false), 1);
  // The host counts its fixpath calls, which stand in for searches: an unchanged count means the
  // answer came from the cache.
  const int calls = Host.Calls;
  EXPECT_EQ(m->PathToPathID("c:\\photos\\beach", "", true, false), 1);
  EXPECT_EQ(Host.Calls, calls);
  EXPECT_EQ(m->PathToPathID("C:\\Photos\\Snow", "", true, false), 2);
  EXPECT_EQ(m->PathToPathID("D:\\Nowhere", "", true, false), -1);
  const int afterMiss = Host.Calls;
  // A miss is remembered like a hit, so asking again gives -1 without another call to the host.
  EXPECT_EQ(m->PathToPathID("D:\\Nowhere", "", true, false), -1);
  EXPECT_EQ(Host.Calls, afterMiss);
  // Without the cache flag it searches again.
  EXPECT_EQ(m->PathToPathID("D:\\Nowhere", "", false, false), -1);
  EXPECT_EQ(Host.Calls, afterMiss + 1);
}

TEST_F(DataModuleTest, KeywordLinksAndDeletes) {
  Write(SmallRows());
  {
    auto m = Module();
    ASSERT_TRUE(m->loaddatabase(Dir.Path()));
    m->DeleteFileIDFromLinks(2);
    // File 2 has a single link, so one row goes and two of the three links remain.
    EXPECT_EQ(m->SQLAction.RowsAffected(), 1);
    EXPECT_FALSE(m->SQLAction.Active());
    EXPECT_FALSE(m->FileIDHasKeyword(2));
    EXPECT_TRUE(m->FileIDHasKeyword(1));
    EXPECT_EQ(m->tblLinks.RecordCount(), 2);
  }
  // A second module opens the same catalogue and starts from what the first one left on disk.
  auto m = Module();
  ASSERT_TRUE(m->loaddatabase(Dir.Path()));
  // Twice the same link: both succeed, one link stays.
  EXPECT_TRUE(m->AssignKeywordIDToFileID(2, 1));
  // The first argument is the file id. Keyword 1 is new to file 2, so the count rises from 2 to 3,
  // while file 1 keeps its two keywords.
  EXPECT_TRUE(m->AssignKeywordIDToFileID(2, 1));
  // The first module took file 2's link away.
  EXPECT_EQ(m->tblLinks.RecordCount(), 3);
  std::string text;
  m->GetKeywordsForFileID(1, ", ", text, true);
  EXPECT_EQ(text, "Sunset, Beach");
  // The string still holds the previous result, so this also checks that an unknown file empties
  // it.
  m->GetKeywordsForFileID(-1, ", ", text, true);
  EXPECT_EQ(text, "");
  EXPECT_EQ(m->GetFileCountofPathID(1), 1);
  EXPECT_EQ(m->GetFileCountofPathID(99), 0);
  // Only a list of numbers reaches the statement.
  EXPECT_FALSE(m->RemoveMultipleEmptySourceDirectories("1) or (1=1"));
  // The refused call must leave both folders in place.
  EXPECT_EQ(m->tblPath.RecordCount(), 2);
}

TEST_F(DataModuleTest, OldTableVersionAsksBeforeUpgrading) {
  Write(SmallRows());
  {
    // Mark the files table as written by the older file version.
    std::fstream f(Dir.File("KRV_File.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both input and output keeps the existing contents, so only the byte at offset 8
    // is overwritten.
    f.seekp(8);
    const char oldVersion = 4;
    f.write(&oldVersion, 1);
  }
  {
    auto m = Module();
    // The module holds on to the recorder itself, so an answer set after construction still
    // counts.
    Prompts.Answer = plat::MsgAnswer::kNo;
    EXPECT_FALSE(m->loaddatabase(Dir.Path()));
    ASSERT_EQ(Prompts.Texts.size(), 1u);
    EXPECT_NE(Prompts.Texts[0].find("needs to upgraded"), std::string::npos);
  }
  // Without clearing, the text from the refused load would be counted again. The one new text
  // below shows that the question returns after a No.
  Prompts.Texts.clear();
  Prompts.Answer = plat::MsgAnswer::kYes;
  auto m = Module();
  // Yes: the tables go through the table upgrade and the catalogue opens.
  EXPECT_TRUE(m->loaddatabase(Dir.Path()));
  ASSERT_EQ(Prompts.Texts.size(), 1u);
  EXPECT_EQ(m->tblfiles.GetTableVersion(), "3.00");
  // Both rows must survive the upgrade.
  EXPECT_EQ(m->tblfiles.RecordCount(), 2);
  EXPECT_FALSE(Prompts.Busy);
}

// ---- the writer ----------------------------------------------------------------------------

std::string Tool() { return std::string(LUMORA_TOOLS_DIR) + "/catalogue-writer"; }

TEST_F(DataModuleTest, WrittenCatalogueVerifiesCleanAndAgreesWithSqlite) {
  const std::string out = Dir.Path() + "/cat";
  const std::string db = Dir.Path() + "/cat.sqlite";
  const std::string cmd = Tool() + " --generate 300 --seed 7 --sqlite " + db + " " + out + " > /dev/null";
  // Everything below reads what the tool wrote, so a failed run ends the test here. The fixed seed
  // asks for the same kind of catalogue each time.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    // The block closes this session, its database and its cursors before the data module opens the
    // same tables.
    ldb::TLDBSession session;
    session.SetSessionName("VerifyWritten");
    session.SetPrivateDir(Dir.Path());
    session.SetActive(true);
    ldb::TLDBDatabase database;
    database.SetSessionName("VerifyWritten");
    database.SetDatabaseName("VerifyWrittenDB");
    database.SetDirectory(out);
    database.Open();
    for (const TableSchema& s : CatalogueTables()) {
      // Tables held in memory have no file to verify.
      if (s.InMemory) continue;
      ldb::TDataCursor cursor(database.Handle());
      // The cursor takes the name without its four-character extension: "KRV_File.DAT" becomes
      // "KRV_File".
      cursor.SetTableName(s.File.substr(0, s.File.size() - 4));
      cursor.Options().Exclusive = true;
      EXPECT_TRUE(cursor.Maintenance().VerifyTable(true, false, false, false, false)) << s.File;
    }
    // The files table's descriptions carry the full-text index, and only they.
    ldb::TDataCursor files(database.Handle());
    files.SetTableName("KRV_File");
    files.Open();
    for (const ldb::TFieldDef& f : FindTableSchema("tblfiles")->Fields)
      EXPECT_EQ(files.TextIndex().IsTextIndexField(files.GetTable()->DataFile().FieldNumberByName(f.Name)),
                f.Name == "Description")
          << f.Name;
  }
  auto m = Module();
  ASSERT_TRUE(m->loaddatabase(out));
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Every file row with its folder and keywords, as SQLite has them.
  std::map<std::int32_t, std::string> expected;
  sqlite3_stmt* st = nullptr;
  // Column 0 is the key and columns 1 to 6 form the compared text. The inner query sorts by
  // KeywordID before the names are joined, and a file without keywords gives NULL there.
  ASSERT_EQ(sqlite3_prepare_v2(lite,
                               "SELECT f.FileID, f.Filename, p.Path, f.FileSize, f.KRVFileType, "
                               "IFNULL(f.Description,''), (SELECT group_concat(KeywordName, ',') FROM "
                               "(SELECT k.KeywordName FROM KRV_Link l JOIN KRV_Keyw k ON k.KeywordID = l.KeywordID "
                               "WHERE l.FileID = f.FileID ORDER BY k.KeywordID)) FROM KRV_File f "
                               "JOIN KRV_Path p ON p.PathID = f.PathID",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 1; c < 7; ++c) {
      // The pointer is null for an SQL NULL, which counts as empty text. It is valid only until
      // the next step, so the text is copied at once.
      const unsigned char* t = sqlite3_column_text(st, c);
      row += std::string(t ? reinterpret_cast<const char*>(t) : "") + "|";
    }
    expected[sqlite3_column_int(st, 0)] = row;
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // statements open.
  sqlite3_finalize(st);
  sqlite3_close(lite);
  // The join drops a file whose folder is missing and the map merges equal ids, so either would
  // bring the count below 300.
  ASSERT_EQ(expected.size(), 300u);
  // Keywords through the links table's lookup field, in link order.
  std::map<std::int32_t, std::string> keywords;
  for (m->tblLinks.First(); !m->tblLinks.Eof(); m->tblLinks.Next()) {
    std::string& k = keywords[m->tblLinks.FieldByName("FileID").AsInteger()];
    // Names are joined as the links come. SQLite sorted them by keyword id, so the final
    // comparison also requires each file's links to be in that order.
    k += (k.empty() ? "" : ",") + m->tblLinks.FieldByName("Keyword").AsString();
  }
  std::map<std::int32_t, std::string> actual;
  for (m->tblfiles.First(); !m->tblfiles.Eof(); m->tblfiles.Next()) {
    const std::int32_t id = m->tblfiles.FieldByName("FileID").AsInteger();
    // The parts and the closing bar must match the SQLite text exactly. For a file without links,
    // keywords[id] adds an empty entry, the counterpart of the NULL above.
    actual[id] = m->tblfiles.FieldByName("Filename").AsString() + "|" + m->tblfiles.FieldByName("Path").AsString() +
                 "|" + m->tblfiles.FieldByName("FileSize").AsString() + "|" +
                 m->tblfiles.FieldByName("KRVFileType").AsString() + "|" +
                 m->tblfiles.FieldByName("Description").AsString() + "|" + keywords[id] + "|";
  }
  // A few through the keyword query as the programs ask for them.
  for (std::int32_t id : {1, 150, 300}) {
    std::string text;
    m->GetKeywordsForFileID(id, ",", text, true);
    std::vector<std::string> mine, theirs;
    SplitToList(mine, text, ",", false, false);
    SplitToList(theirs, keywords[id], ",", false, false);
    // Sorting both lists leaves the order of the keyword query out of the comparison; only the
    // names count.
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << id;
  }
  // Comparing whole maps also catches ids that exist on one side only.
  EXPECT_EQ(actual, expected);
}

TEST_F(DataModuleTest, WriterWalksAFolder) {
  const std::string source = Dir.Path() + "/src/Holiday 2020";
  std::filesystem::create_directories(source);
  // Each file contains its own name, so "beach sunset.jpg" is 16 bytes long, the size checked at
  // the end.
  for (const char* name : {"beach sunset.jpg", "Snow_Day 12.png", "notes.txt"}) std::ofstream(source + "/" + name) << name;
  const std::string out = Dir.Path() + "/cat";
  const std::string cmd = Tool() + " --folder " + Dir.Path() + "/src " + out + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto m = Module();
  ASSERT_TRUE(m->loaddatabase(out));
  EXPECT_EQ(m->tblfiles.RecordCount(), 3);
  // Only the inner folder holds files, so its parent gets no row.
  EXPECT_EQ(m->tblPath.RecordCount(), 1);
  EXPECT_GE(m->keywordToKeywordID("SUNSET"), 1);
  // Finding "snow" from "Snow_Day 12.png" shows that the underscore separates words.
  EXPECT_GE(m->keywordToKeywordID("snow"), 1);
  // A successful search leaves the found file as the current record, which the two field checks
  // below read.
  EXPECT_TRUE(m->LocateByFilenamePathID("BEACH SUNSET.JPG", 1));
  EXPECT_EQ(m->tblfiles.FieldByName("KRVFileType").AsInteger(), kFileImage);
  EXPECT_EQ(m->tblfiles.FieldByName("FileSize").AsInteger(), 16);
}

}  // namespace
}  // namespace catalogue

namespace catalogue {
namespace {

// A real folder whose names are UTF-8 on disk (é, ü, Ø, ß, €, an apostrophe,
// a blank, '#', '%', '+'): the writer stores Windows-1252 text, the data
// module reads it back, and every stored full name leads to its file again.
TEST_F(DataModuleTest, WriterCataloguesAFolderWithUtf8Names) {
  namespace fs = std::filesystem;
  // The source has its own directory, so the tables written to Dir stay out of the scan.
  lumora_test::TempDir source("lumora_utf8");
  // The literal is split after \x9C because a hex escape takes in all hex digits that follow, and
  // "be" would be read as part of it. The names below are split for the same reason.
  const std::string folder = "Caf\xC3\xA9 \xC3\x9C" "ber #1 100% a+b";  // "Café Über #1 100% a+b"
  fs::create_directories(source.File(folder));
  // Each key is the name on disk in UTF-8 and each value the same name in Windows-1252: the three
  // bytes E2 82 AC of the euro sign become the single byte 80.
  const std::map<std::string, std::string> names = {
      {"\xC3\xA9lan 2055.jpg", "\xE9lan 2055.jpg"},
      {"M\xC3\xBCller's \xC3\x98re.jpg", "M\xFCller's \xD8re.jpg"},
      {"Stra\xC3\x9F" "e \xE2\x82\xAC" "5.txt", "Stra\xDF" "e \x80" "5.txt"},
  };
  // The content is the UTF-8 name on disk, which lets the loop at the end tell which file a stored
  // name really opened.
  for (const auto& [disk, stored] : names) std::ofstream(source.File(folder + "/" + disk)) << disk;
  const CatalogueRows rows = ScanFolderRows(source.Path());
  ASSERT_EQ(rows.Files.size(), names.size());
  std::set<std::string> stored;
  for (const CatalogueFileRow& f : rows.Files) stored.insert(f.Filename);
  for (const auto& [disk, name] : names) EXPECT_EQ(stored.count(name), 1u) << name;
  // Words of the names, letters beyond ASCII kept in them.
  const std::string keywords = [&] {
    std::string all;
    // The comma after each keyword marks its end, so finding "Müller," in "Müller's" shows that
    // the word stops at the apostrophe and not at the ü.
    for (const std::string& k : rows.Keywords) all += k + ",";
    return all;
  }();
  EXPECT_NE(keywords.find("M\xFCller,"), std::string::npos) << keywords;
  EXPECT_NE(keywords.find("\xE9lan,"), std::string::npos) << keywords;

  Write(rows);
  auto m = Module();
  ASSERT_TRUE(m->loaddatabase(Dir.Path()));
  ASSERT_EQ(m->tblfiles.RecordCount(), std::int64_t(names.size()));
  int found = 0;
  for (m->tblfiles.First(); !m->tblfiles.Eof(); m->tblfiles.Next()) {
    const std::string full = m->tblfilesfullname();
    EXPECT_EQ(full.find("\xC3"), std::string::npos) << full;  // no UTF-8 in the tables
    std::ifstream file(plat::ToNativePath(full));
    std::string content;
    std::getline(file, content);
    // The content has no line break, so getline stops at the end of the file and sets eof. A file
    // that could not be opened has neither state and fails here.
    EXPECT_TRUE(file.good() || file.eof()) << full;
    // The content converted to Windows-1252 must equal the part after the last backslash, so a
    // path leading to another of the files would fail.
    EXPECT_EQ(plat::NativeNameToStored(content), full.substr(full.find_last_of('\\') + 1)) << full;
    ++found;
  }
  EXPECT_EQ(found, int(names.size()));
  EXPECT_TRUE(m->CloseAll());
}

}  // namespace
}  // namespace catalogue
