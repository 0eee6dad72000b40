// The data module's keyword inserts, file record updates, text BLOBs,
// temporary copies, window lists and table emptying, on catalogues the
// catalogue writer made; the generated one is checked against its SQLite twin.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "catalogue/catalogue_schema.h"
#include "catalogue/data_module.h"
#include "catalogue/routines.h"
#include "platform/os/paths.h"
#include "engine/components/ldb_blob_stream.h"
#include "catalogue/catalogue_writer.h"
#include "tests/catalogue/data_module_test_support.h"
#include "tests/support/temp_dir.h"

namespace catalogue {
namespace {

// The rows behind the fixture's catalogue. Indices here count from 0, the IDs the tests use from
// 1: sunset.jpg is FileID 1 in PathID 1 with keywords 1 and 2, snow.png is FileID 2 with keyword
// 3, notes.txt is FileID 3. Changing the order or number of entries shifts the IDs and counts
// expected below.
CatalogueRows ThreeFiles() {
  CatalogueRows rows;
  rows.Name = "Ops";
  // The second folder has no trailing backslash on purpose: full names such as
  // C:\Photos\Snow\dusk.jpg must still lead to PathID 2.
  rows.Folders = {"C:\\Photos\\Beach\\", "C:\\Photos\\Snow", "D:\\Archive\\"};
  rows.Keywords = {"Sunset", "Beach", "Family"};
  CatalogueFileRow a;
  a.FolderIndex = 0;
  a.Filename = "sunset.jpg";
  a.Extension = "jpg";
  a.FileType = kFileImage;
  a.FileDate = 40000.5;
  a.FileSize = 1234;
  a.Keywords = {0, 1};
  // The copies keep a's extension, type, date and size; folder, filename and keywords are what
  // tell the three rows apart.
  CatalogueFileRow b = a;
  b.FolderIndex = 1;
  b.Filename = "snow.png";
  b.Keywords = {2};
  CatalogueFileRow c = a;
  c.FolderIndex = 2;
  c.Filename = "notes.txt";
  // File 3 starts without links, so a link to it seen in a test was added by that test.
  c.Keywords = {};
  rows.Files = {a, b, c};
  return rows;
}

// Reads the bytes unchanged, zero bytes and line ends included. A file that cannot be opened gives
// an empty string, so a comparison with real content fails.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test works on a freshly written catalogue in its own folder. Modules are locals of the test
// bodies and so are gone before the prompts and host they were built with. A test that wants to
// see what reached the disk destroys its module and opens a second one.
class DataModuleOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteCatalogue(ThreeFiles(), Dir.Path()); }
  // An empty argument means the fixture's own catalogue. The counter gives each module a name of
  // its own, also when one test opens several. A failed load is reported, but the module is still
  // returned.
  std::unique_ptr<TdmVekData> Open(const std::string& folder = {}) {
    static int counter = 0;
    auto m = std::make_unique<TdmVekData>(Prompts, Host, "OperationsTest" + std::to_string(++counter));
    EXPECT_TRUE(m->loaddatabase(folder.empty() ? Dir.Path() : folder));
    return m;
  }
  // The new group's ID is not set here; tests ask for it afterwards with GroupToGroupID.
  static void AddGroup(TdmVekData& m, const std::string& name) {
    m.tblGroups.Append();
    m.tblGroups.FieldByName("GroupName").SetAsString(name);
    m.tblGroups.Post();
  }
  // Walks the table itself, so its cursor ends behind the last record. Equal names would fall
  // together in the map, which is why tests check RecordCount as well.
  static std::map<std::string, std::int32_t> KeywordGroups(TdmVekData& m) {
    std::map<std::string, std::int32_t> out;
    for (m.tblKeywords.First(); !m.tblKeywords.Eof(); m.tblKeywords.Next())
      out[m.tblKeywords.FieldByName("KeywordName").AsString()] = m.tblKeywords.FieldByName("KeywordGroupID").AsInteger();
    return out;
  }
  static std::set<std::pair<std::int32_t, std::int32_t>> Links(TdmVekData& m) {
    std::set<std::pair<std::int32_t, std::int32_t>> out;
    for (m.tblLinks.First(); !m.tblLinks.Eof(); m.tblLinks.Next())
      out.emplace(m.tblLinks.FieldByName("FileID").AsInteger(), m.tblLinks.FieldByName("KeywordID").AsInteger());
    return out;
  }
  // Filename and PathID of a file, read from its row.
  static std::pair<std::string, std::int32_t> FileRow(TdmVekData& m, std::int32_t fileID) {
    EXPECT_TRUE(m.PositionDBAtFileID(fileID));
    return {m.tblfiles.FieldByName("Filename").AsString(), m.tblfiles.FieldByName("PathID").AsInteger()};
  }
  // Bytes and storage method go into one edit of the row, so both are posted together. The
  // reference cast throws if the field is no BLOB. The ASSERT leaves only this helper, not the
  // test that called it.
  static void StoreBlob(TdmVekData& m, std::int32_t fileID, const std::string& bytes, std::int32_t method) {
    ASSERT_TRUE(m.PositionDBAtFileID(fileID));
    m.tblfiles.Edit();
    auto& blob = dynamic_cast<ldb::TBlobField&>(m.tblfiles.FieldByName("Blob"));
    blob.SetAsBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    m.tblfiles.FieldByName("StorageMethod").SetAsInteger(method);
    m.tblfiles.Post();
  }

  lumora_test::TempDir Dir{"lumora_catalogue_ops"};
  RecordingPrompts Prompts;
  CountingHost Host;
};

// Runs the cases in order on one module, so the expected IDs build on each other.
TEST_F(DataModuleOperationsTest, KeywordInsertAddsOneRowInItsGroupAndAnswersTheID) {
  auto m = Open();
  AddGroup(*m, "People");
  const std::int32_t people = m->GroupToGroupID("people");
  ASSERT_GE(people, 1);
  const struct {
    const char* Keyword;
    const char* Group;
    // Besides 0, -1 stands for an insert that must be refused; GroupID is not looked at then.
    std::int32_t Id;  // 0: a new ID
    std::int32_t GroupID;
  } cases[] = {
      {"Holiday", "PEOPLE", 0, people},  // group found whatever its case
      {"Misc", "", 0, -1},               // no group
      {"Stray", "Nowhere", 0, -1},       // unknown group
      {"", "People", -1, 0},             // nothing to add
  };
  // The catalogue starts with keywords 1 to 3, so the three accepted inserts get 4, 5 and 6. The
  // refused one does not advance the count.
  std::int32_t last = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Keyword);
    const std::int32_t id = m->insertnewKeyword_ID(c.Keyword, c.Group, false);
    if (c.Id == -1) {
      EXPECT_EQ(id, -1);
      continue;
    }
    EXPECT_EQ(id, ++last);
    EXPECT_EQ(m->keywordToKeywordID(c.Keyword), id);
    // A keyword missing from the table would read as 0 from the map. That cannot pass for a right
    // answer, because the expected groups are -1 or an ID of at least 1.
    EXPECT_EQ(KeywordGroups(*m)[c.Keyword], c.GroupID);
  }
  // Three keywords from the start and three inserted; the empty one left no row.
  EXPECT_EQ(m->tblKeywords.RecordCount(), 6);
  // A known keyword is found, an unknown one made; either way one row each.
  EXPECT_EQ(m->keywordToKeywordID_CanCreate("BEACH", ""), 2);
  EXPECT_EQ(m->tblKeywords.RecordCount(), 6);
  // One call makes both the keyword, as number 7, and its link to file 3. The second call below
  // differs in case and names no group, and must find number 7 instead of making an eighth row.
  EXPECT_TRUE(m->AddKeywordToFileID(3, "Receipts", "People"));
  const std::int32_t receipts = m->keywordToKeywordID("receipts");
  EXPECT_EQ(receipts, 7);
  EXPECT_TRUE(Links(*m).count({3, receipts}));
  EXPECT_TRUE(m->AddKeywordToFileID(3, "receipts", ""));
  EXPECT_EQ(m->tblKeywords.RecordCount(), 7);
}

TEST_F(DataModuleOperationsTest, ReadOnlyCatalogueAddsNoKeywordAndEmptiesNoTable) {
  {
    // The first module lives only in this block: it must be gone before the catalogue is opened
    // again, because the changed DBRecord is judged while loading.
    auto m = Open();
    m->tblDBInfo.First();
    m->tblDBInfo.Edit();
    m->tblDBInfo.FieldByName("DBRecord").SetAsString("secret");
    m->tblDBInfo.Post();
  }
  auto m = Open();
  ASSERT_TRUE(m->CurrentDB.DBReadOnly);
  EXPECT_EQ(m->insertnewKeyword_ID("Holiday", "", false), -1);
  EXPECT_EQ(m->tblKeywords.RecordCount(), 3);
  // On a read-only catalogue this returns with the three links still there and the table still
  // open.
  m->emptythetable(m->tblLinks);
  EXPECT_EQ(m->tblLinks.RecordCount(), 3);
  EXPECT_TRUE(m->tblLinks.Active());
  // Exactly one message in the whole test: the refused keyword insert above answers -1 without a
  // prompt.
  ASSERT_EQ(Prompts.Texts.size(), 1u);
  EXPECT_EQ(Prompts.Texts[0], "Table could not be cleared.  The database may be in use on another system.");
}

TEST_F(DataModuleOperationsTest, TableKeywordsGoToAFileOnlyWhenTheTableHasAny) {
  auto m = Open();
  // The table of current keywords is still empty, so there is nothing to add and the answer is
  // false.
  EXPECT_FALSE(m->_AddAllTableKeywordsToFileID(3, m->tblCurrentKeywords, "KeywordID"));
  // Values are given in field order; the second one is the KeywordID that the calls below read by
  // field name.
  for (std::int32_t k : {1, 3}) m->tblCurrentKeywords.AppendRecord({ldb::TVariant(0), ldb::TVariant(k)});
  EXPECT_TRUE(m->_AddAllTableKeywordsToFileID(3, m->tblCurrentKeywords, "KeywordID"));
  // Again: the links exist already and stay single.
  EXPECT_TRUE(m->AssignCurrentKeywordsToFileID(3));
  // File 3 gains keywords 1 and 3, while the links of files 1 and 2 stay as written.
  EXPECT_EQ(Links(*m), (std::set<std::pair<std::int32_t, std::int32_t>>{{1, 1}, {1, 2}, {2, 3}, {3, 1}, {3, 3}}));
}

TEST_F(DataModuleOperationsTest, StopWords) {
  for (const char* word : {"with", "And", "FROM", "the"}) EXPECT_TRUE(TdmVekData::IsStopWord(word)) << word;
  // Only the whole word counts: a beginning (th), a longer word (them, andy) or a trailing blank
  // is no match.
  for (const char* word : {"", "th", "them", "andy", "with "}) EXPECT_FALSE(TdmVekData::IsStopWord(word)) << word;
}

TEST_F(DataModuleOperationsTest, GroupListAndKeywordTree) {
  auto m = Open();
  // The left-over entry shows that the list is cleared before it is filled.
  std::vector<std::string> items = {"left over"};
  m->AddGroupsToCombobox(items);
  EXPECT_EQ(items, std::vector<std::string>{"Other"});
  AddGroup(*m, "Zoo");
  AddGroup(*m, "Art");
  m->AddGroupsToCombobox(items);
  // Groups come in name order although Zoo was added first. Other is not sorted in with them but
  // put at the end.
  EXPECT_EQ(items, (std::vector<std::string>{"Art", "Zoo", "Other"}));
  EXPECT_TRUE(m->dscGroups.Enabled);

  const std::int32_t zoo = m->GroupToGroupID("Zoo");
  // With three keywords present, Lion, Tiger and Paint become 4, 5 and 6, the numbers expected in
  // the flat list.
  m->insertnewKeyword_ID("Lion", "Zoo", false);
  m->insertnewKeyword_ID("Tiger", "Zoo", false);
  m->insertnewKeyword_ID("Paint", "Art", false);
  std::vector<TKeywordTreeNode> tree;
  // The same vector is passed on each call, so every rebuild has to drop the nodes of the one
  // before.
  const auto tableTree = [&] {
    m->AddTableKeywordsToTreeList(tree, m->tblKeywords, "KeywordGroupID", "KeywordGroup", "KeywordName", "KeywordID");
  };
  // Without groups the tree is flat: one childless node per keyword, its name in the first column
  // and its ID in the second.
  m->CurrentDB.DBUseGroups = false;
  tableTree();
  std::vector<std::string> flat;
  for (const auto& node : tree) {
    EXPECT_TRUE(node.Children.empty());
    flat.push_back(node.Column0 + "=" + node.Column1);
  }
  // Keyword-name order, the table's order.
  EXPECT_EQ(flat, (std::vector<std::string>{"Beach=2", "Family=3", "Lion=4", "Paint=6", "Sunset=1", "Tiger=5"}));

  m->CurrentDB.DBUseGroups = true;
  tableTree();
  std::map<std::string, std::vector<std::string>> grouped;
  // Only nodes with children reach the map; the check of the tree's size below catches an extra
  // node without any.
  for (const auto& node : tree)
    for (const auto& child : node.Children) grouped[node.Column0 + "=" + node.Column1].push_back(child.Column0);
  EXPECT_EQ(tree.size(), 3u);
  // Keywords whose group is -1 are gathered under Other, which carries that same -1 as its ID.
  EXPECT_EQ(grouped["Other=-1"], (std::vector<std::string>{"Beach", "Family", "Sunset"}));
  EXPECT_EQ(grouped["Zoo=" + std::to_string(zoo)], (std::vector<std::string>{"Lion", "Tiger"}));
  EXPECT_EQ(grouped["Art=" + std::to_string(m->GroupToGroupID("Art"))], std::vector<std::string>{"Paint"});

  m->emptythetable(m->tblKeywords);
  tableTree();
  EXPECT_TRUE(tree.empty());
}

TEST_F(DataModuleOperationsTest, SearchChangeMovesTheFilesTableOnlyForTheWholeRecord) {
  auto m = Open();
  m->sqlSearch.Open();
  // The search stands on its last record, file 3, and the files table on file 1, so a move can be
  // told from staying put.
  m->sqlSearch.Last();
  m->tblfiles.First();
  // A change of a single field is reported with that field and must not move the files table; a
  // null pointer means the whole record changed.
  m->dscSearch_SSDataChange(&m->sqlSearch.FieldByName("Filename"));
  EXPECT_EQ(m->tblfiles.FieldByName("FileID").AsInteger(), 1);
  m->dscSearch_SSDataChange(nullptr);
  EXPECT_EQ(m->tblfiles.FieldByName("FileID").AsInteger(), m->sqlSearch.FieldByName("FileID").AsInteger());
  // The fixed 3 is needed beside the comparison, which would also hold if the search had been
  // moved to the table's record.
  EXPECT_EQ(m->tblfiles.FieldByName("FileID").AsInteger(), 3);
}

TEST_F(DataModuleOperationsTest, StorageMethodChangeKeepsTheControlsAsTheyWere) {
  auto m = Open();
  m->sqlSearch.Open();
  ASSERT_TRUE(m->PositionDBAtFileID(2));
  EXPECT_TRUE(m->_UpdateCurrentStorageMethod(kStoredInBlob));
  EXPECT_FALSE(m->tblfiles.ControlsDisabled());
  EXPECT_EQ(m->LookUpStorageMethod(2), kStoredInBlob);
  // The caller's own disable has to survive the update: the method may undo only what it disabled
  // itself. Controls are checked in both states for that reason.
  m->tblfiles.DisableControls();
  EXPECT_TRUE(m->_UpdateCurrentStorageMethod(kStoredOnDisk));
  EXPECT_TRUE(m->tblfiles.ControlsDisabled());
  m->tblfiles.EnableControls();
  m.reset();
  auto again = Open();
  EXPECT_EQ(again->LookUpStorageMethod(2), kStoredOnDisk);
}

// The cases form a chain on file 1: each OldName is the full name the case before left behind, so
// they cannot be reordered. The last two are refused and must leave both filename and folder
// alone.
TEST_F(DataModuleOperationsTest, RenamingAFileRecord) {
  const struct {
    const char* NewName;
    const char* OldName;
    bool Answer;
    const char* Filename;
    std::int32_t PathID;
  } cases[] = {
      {"C:\\Photos\\Beach\\sunset.jpg", "C:\\Photos\\Beach\\sunset.jpg", true, "sunset.jpg", 1},  // nothing differs
      {"C:\\Photos\\Beach\\dusk.jpg", "C:\\Photos\\Beach\\sunset.jpg", true, "dusk.jpg", 1},      // name only
      {"C:\\Photos\\Snow\\dusk.jpg", "C:\\Photos\\Beach\\dusk.jpg", true, "dusk.jpg", 2},         // folder only
      {"D:\\Archive\\old dusk.jpg", "C:\\Photos\\Snow\\dusk.jpg", true, "old dusk.jpg", 3},      // both
      {"E:\\Unknown\\x.jpg", "D:\\Archive\\old dusk.jpg", false, "old dusk.jpg", 3},             // no such folder
      {"D:\\Archive\\", "D:\\Archive\\old dusk.jpg", false, "old dusk.jpg", 3},                  // no name
  };
  auto m = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.NewName);
    EXPECT_EQ(m->UpdateDBFileName(1, c.NewName, c.OldName), c.Answer);
    EXPECT_EQ(FileRow(*m, 1), std::make_pair(std::string(c.Filename), c.PathID));
  }
  // The folder is known and the new name is complete; the missing file 99 alone makes this fail.
  EXPECT_FALSE(m->UpdateDBFileName(99, "C:\\Photos\\Snow\\a.jpg", "C:\\Photos\\Snow\\b.jpg"));
  // The other files keep their rows; the change is on disk.
  m.reset();
  auto again = Open();
  EXPECT_EQ(again->FullNameToFileID("D:\\Archive\\old dusk.jpg", ""), 1);
  EXPECT_EQ(FileRow(*again, 2), std::make_pair(std::string("snow.png"), 2));
}

TEST_F(DataModuleOperationsTest, TextBlobLinesRoundTrip) {
  auto m = Open();
  // No lines, one line, an empty line in the middle with doubled blanks behind it, and one line of
  // 20000 characters.
  const std::vector<std::vector<std::string>> texts = {
      {}, {"one line"}, {"first", "", "third with  blanks"}, {std::string(20000, 'x'), "tail"}};
  for (const auto& lines : texts) {
    ASSERT_TRUE(m->PositionDBAtFileID(1));
    // The BLOB is a field of the current record, so the save has to stand between Edit and Post.
    m->tblfiles.Edit();
    EXPECT_TRUE(m->_SaveRichEditToBlob(lines, m->tblfiles.FieldByName("Blob")));
    m->tblfiles.Post();
    std::string expected;
    // Every line is closed by a carriage return and line feed, the last one too. Two lines "a" and
    // "b" give six bytes, and no lines give an empty BLOB.
    for (const auto& line : lines) expected += line + "\r\n";
    auto& blob = dynamic_cast<ldb::TBlobField&>(m->tblfiles.FieldByName("Blob"));
    const std::vector<std::uint8_t> bytes = blob.AsBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    // The stale entry must vanish, also when the BLOB holds no lines at all.
    std::vector<std::string> back = {"stale"};
    EXPECT_TRUE(m->LoadBlobToRichEdit(1, back));
    EXPECT_EQ(back, lines);
  }
  // Any line break the text brings, and a last line without one.
  StoreBlob(*m, 2, "a\nb\rc\r\n\r\nd", kStoredOnDisk);
  std::vector<std::string> lines;
  EXPECT_TRUE(m->LoadBlobToRichEdit(2, lines));
  // A carriage return with its line feed is one break, so the doubled pair after c yields one
  // empty line, not three.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
  // An unknown file also clears the five lines left from the call before.
  EXPECT_FALSE(m->LoadBlobToRichEdit(99, lines));
  EXPECT_TRUE(lines.empty());
}

TEST_F(DataModuleOperationsTest, StoredFilesGoToATemporaryCopyOthersKeepTheirName) {
  auto m = Open();
  // The length is given because the literal holds a zero byte, at which a plain C string would end
  // after eight bytes.
  const std::string content("\x89PNG\r\n\x1a\n\0binary", 14);
  StoreBlob(*m, 2, content, kStoredInBlob);
  TFileRecord stored;
  stored.FileID = 2;
  stored.FileName = "snow.png";
  stored.FullName = "C:\\Photos\\Snow\\snow.png";
  stored.StorageMethod = kStoredInBlob;
  std::string name;
  ASSERT_TRUE(m->ExtractTemporaryBlob_Record(stored, false, name));
  EXPECT_NE(name, stored.FullName);
  EXPECT_EQ(std::filesystem::path(name).extension(), ".png");
  // Searching backwards from position 0 can match only at the start, so this tests that the name
  // begins with snow_.
  EXPECT_EQ(std::filesystem::path(name).filename().string().rfind("snow_", 0), 0u);
  EXPECT_EQ(ReadAll(name), content);
  // Each extraction is a new file: nothing written before is overwritten.
  std::string second;
  ASSERT_TRUE(m->ExtractTemporaryBlob_Record(stored, false, second));
  EXPECT_NE(second, name);
  std::filesystem::remove(second);
  std::filesystem::remove(name);

  // A hostile stored name stays one name inside the temporary folder.
  TFileRecord hostile = stored;
  // Both kinds of separator and steps to the parent are mixed in; only the last part, escape.png,
  // may shape the temporary file's name.
  hostile.FileName = "..\\../../escape.png";
  ASSERT_TRUE(m->ExtractTemporaryBlob_Record(hostile, false, name));
  EXPECT_EQ(std::filesystem::path(name).filename().string().rfind("escape_", 0), 0u);
  // Compares the folders themselves, not their spelling, so a symbolic link or a trailing
  // separator in the path makes no difference.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(name).parent_path(), plat::TempFolder()));
  EXPECT_EQ(ReadAll(name), content);
  std::filesystem::remove(name);

  // Marked as stored but with nothing stored: no name.
  TFileRecord empty = stored;
  // File 1 was written without a BLOB, so the record claims content that the row does not have.
  // The name still set from the extraction above must come back empty.
  empty.FileID = 1;
  EXPECT_FALSE(m->ExtractTemporaryBlob_Record(empty, false, name));
  EXPECT_EQ(name, "");

  // The method in the record passed in decides, not the one in the table, where file 2 is still
  // marked as stored. Both methods answer with the full name and extract nothing.
  for (std::int16_t method : {kStoredOnDisk, kStoredInBlobCompressed}) {
    TFileRecord onDisk = stored;
    onDisk.StorageMethod = method;
    EXPECT_TRUE(m->ExtractTemporaryBlob_Record(onDisk, false, name));
    EXPECT_EQ(name, stored.FullName);
  }
}

TEST_F(DataModuleOperationsTest, InsertsWithoutABodyChangeNothing) {
  auto m = Open();
  // The answer is false and neither the new folder nor the file gets a row.
  EXPECT_FALSE(m->InsertFilesWithCurrentKeywords("C:\\New\\", "a.jpg", "", false));
  EXPECT_EQ(m->tblPath.RecordCount(), 3);
  EXPECT_EQ(m->tblfiles.RecordCount(), 3);
  TFileRecord known;
  known.FileID = 1;
  known.FileIDKnown = true;
  TFileRecord unknown;
  unknown.FullName = "C:\\New\\a.jpg";
  // A record with a known file ID is answered with true, one with only a full name with false;
  // neither call adds a row or shows a prompt.
  EXPECT_TRUE(m->AssignFieldsToFileRecord(known));
  EXPECT_TRUE(m->AssignRatingToFileRecord(known));
  EXPECT_FALSE(m->AssignFieldsToFileRecord(unknown));
  EXPECT_FALSE(m->AssignRatingToFileRecord(unknown));
  EXPECT_EQ(m->tblfiles.RecordCount(), 3);
  EXPECT_TRUE(Prompts.Texts.empty());
}

TEST_F(DataModuleOperationsTest, EmptyingTablesRemovesEveryRecordBehindRangesToo) {
  auto m = Open();
  // Two folders with two default keywords each make four records, of which the master range shows
  // two at a time.
  for (std::int32_t path : {1, 2})
    for (std::int32_t k : {1, 2}) m->tblDefaultKeywords.AppendRecord({ldb::TVariant(path), ldb::TVariant(k)});
  m->tblCurrentKeywords.AppendRecord({ldb::TVariant(0), ldb::TVariant(1)});
  ASSERT_TRUE(m->PositionDBAtPathID(1));
  // The master range shows one folder's defaults only.
  EXPECT_EQ(m->tblDefaultKeywords.RecordCount(), 2);
  for (ldb::TLDBTable* t : {&m->tblDefaultKeywords, &m->tblLinks, &m->tblCurrentKeywords}) {
    SCOPED_TRACE(t->TableName());
    m->emptythetable(*t);
    EXPECT_TRUE(t->Active());
    EXPECT_TRUE(t->IsEmpty());
  }
  EXPECT_TRUE(Prompts.Texts.empty());
  EXPECT_EQ(m->tblfiles.RecordCount(), 3);
  // Moving to the other folder brings its range into view: its two records must be gone as well,
  // though they were hidden while the table was emptied.
  ASSERT_TRUE(m->PositionDBAtPathID(2));
  EXPECT_TRUE(m->tblDefaultKeywords.IsEmpty());
  m.reset();
  auto again = Open();
  EXPECT_EQ(again->tblLinks.RecordCount(), 0);
  EXPECT_EQ(again->tblKeywords.RecordCount(), 3);
}

TEST_F(DataModuleOperationsTest, OpenByFolderAndRename) {
  // Built directly and not through Open, since the loading call itself is under test here. The
  // failed attempt must leave the module fit for the next one.
  auto m = std::make_unique<TdmVekData>(Prompts, Host, "OperationsOpen");
  EXPECT_FALSE(m->OpenDatabase(Dir.Path() + "/missing"));
  ASSERT_TRUE(m->OpenDatabase(Dir.Path()));
  m->SetDatabaseName("", false);
  // An empty name is replaced by a placeholder instead of being kept empty.
  EXPECT_EQ(m->CurrentDB.DBName, "<unnamed>");
  m->SetDatabaseName("Renamed", false);
  m.reset();
  EXPECT_EQ(Open()->CurrentDB.DBName, "Renamed");
}

// ---- a generated catalogue against its SQLite twin -----------------------------------------

TEST_F(DataModuleOperationsTest, GeneratedCatalogueAgainstSqlite) {
  // A second catalogue inside the test's folder, so it is removed together with the first.
  const std::string out = Dir.Path() + "/gen";
  const std::string db = Dir.Path() + "/gen.sqlite";
  const std::string cmd = std::string(LUMORA_TOOLS_DIR) + "/catalogue-writer --generate 200 --seed 11 --sqlite " +
                          db + " " + out + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Each query must give a number first and a text second; a count is read as text too. A null
  // text becomes an empty string. If preparing fails, the statement stays null, the loop is
  // skipped and the result is empty.
  const auto rows = [&](const char* sql) {
    std::vector<std::pair<std::int32_t, std::string>> result;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 1);
      result.emplace_back(sqlite3_column_int(st, 0), t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return result;
  };
  const auto keywords = rows("SELECT KeywordID, KeywordName FROM KRV_Keyw");
  const auto files = rows("SELECT f.FileID, p.Path || '|' || f.Filename FROM KRV_File f JOIN KRV_Path p USING (PathID)");
  const auto links = rows("SELECT FileID, COUNT(*) FROM KRV_Link GROUP BY FileID");
  sqlite3_close(lite);
  // Without this, an empty result would let the keyword loop below pass without checking anything.
  ASSERT_FALSE(keywords.empty());

  auto m = Open(out);
  // Every known keyword is found whatever its case, and none is made again.
  for (const auto& [id, name] : keywords) EXPECT_EQ(m->keywordToKeywordID_CanCreate(name, ""), id) << name;
  EXPECT_EQ(m->tblKeywords.RecordCount(), std::int64_t(keywords.size()));
  // The flat tree lists the same keywords.
  std::vector<TKeywordTreeNode> tree;
  m->CurrentDB.DBUseGroups = false;
  m->AddTableKeywordsToTreeList(tree, m->tblKeywords, "KeywordGroupID", "KeywordGroup", "KeywordName", "KeywordID");
  std::set<std::pair<std::int32_t, std::string>> listed, expectedKeywords(keywords.begin(), keywords.end());
  // The tree carries the ID as text in its second column, so it is turned back into a number to
  // compare whole pairs.
  for (const auto& node : tree) listed.emplace(std::stoi(node.Column1), node.Column0);
  EXPECT_EQ(listed, expectedKeywords);
  // A file on disk gives its stored full name.
  for (const auto& [id, pathAndName] : files) {
    // The bar joins folder and filename in the query. Windows names cannot contain one, so the
    // first bar is the joint.
    const std::size_t bar = pathAndName.find('|');
    TFileRecord file;
    file.FileID = id;
    // The folder may be stored with or without its closing backslash; AddSlash makes both give the
    // same full name.
    file.FullName = AddSlash(pathAndName.substr(0, bar)) + pathAndName.substr(bar + 1);
    std::string name;
    EXPECT_TRUE(m->ExtractTemporaryBlob_Record(file, false, name));
    EXPECT_EQ(name, file.FullName);
    EXPECT_EQ(m->FullNameToFileID(file.FullName, ""), id);
  }
  // Emptying the links leaves the files.
  std::int64_t linkCount = 0;
  // Files without links are absent from the grouped query and would add nothing to the sum.
  for (const auto& [id, count] : links) linkCount += std::stoi(count);
  EXPECT_EQ(m->tblLinks.RecordCount(), linkCount);
  m->emptythetable(m->tblLinks);
  EXPECT_EQ(m->tblLinks.RecordCount(), 0);
  EXPECT_EQ(m->tblfiles.RecordCount(), std::int64_t(files.size()));
}

}  // namespace
}  // namespace catalogue
