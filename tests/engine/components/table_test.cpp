// Table-level operations, bookmarks, and what data links hear.
#include <filesystem>

#include "tests/engine/components/components_test_support.h"
#include "engine/services/value_texts.h"

namespace ldb::componenttest {
namespace {

class TTableTest : public TComponentFixture {};

TEST_F(TTableTest, InMemoryTableIsCreatedFromDefinitionsWithThePrimaryFirst) {
  auto current = std::make_unique<TLDBTable>();
  current->SetSessionName(Session->SessionName());
  // The database name is what makes the table an in-memory one; no folder is given.
  current->SetDatabaseName("Memory");
  current->SetTableName("KRV_TempKW.DAT");
  EXPECT_TRUE(current->InMemory());
  current->FieldDefs = {{"FileID", ftInteger, 0, false, 0}, {"KeywordID", ftInteger, 0, false, 0}};
  // The primary index is deliberately listed second and given a name, so the checks after
  // UpdateIndexDefs can tell that it moved to the front and lost that name.
  current->IndexDefs = {{"ByKeywordID", "KeywordID", 0},
                        {"tblCurrentKeywordsIndex1", "FileID;KeywordID", ixPrimary | ixUnique},
                        {"ByFileID", "FileID", 0}};
  EXPECT_FALSE(current->TableExists());
  current->CreateTable();
  EXPECT_TRUE(current->TableExists());
  // The order is chosen by field, not by index name, which is why IndexName() reads back empty
  // below while IndexFieldNames() returns the field.
  current->SetIndexFieldNames("FileID");
  current->Open();
  current->UpdateIndexDefs();
  ASSERT_EQ(current->IndexDefs.size(), 3u);
  // The engine keeps the primary index without a name.
  EXPECT_EQ(current->IndexDefs[0].Name, "");
  EXPECT_TRUE(current->IndexDefs[0].Has(ixPrimary));
  EXPECT_EQ(current->IndexDefs[0].Fields, "FileID;KeywordID");
  EXPECT_EQ(current->IndexDefs[1].Name, "ByKeywordID");
  EXPECT_EQ(current->IndexName(), "");
  EXPECT_EQ(current->IndexFieldNames(), "FileID");
  EXPECT_TRUE(current->IsEmpty());
  EXPECT_EQ(current->RecordCount(), 0);
  EXPECT_TRUE(current->TableExists());
  EXPECT_THROW(current->CreateTable(), EDatabaseError);  // open
  current->Close();
  current->DeleteTable();
  EXPECT_FALSE(current->TableExists());
  // The directory's own folder holds nothing of it.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("KRV_TempKW.DAT")));
}

TEST_F(TTableTest, VersionsOfAClosedTableAndUnknownIndexFields) {
  TTableDefinition def = Definition({MakeField(1, "ID", kFieldInteger)}, {{"", {1}, true}});
  def.UserMajorVersion = 8;
  TDataTable* created = nullptr;
  // The table is made and closed through the engine directory, so the component has to fetch the
  // versions from a table it does not hold open.
  ASSERT_EQ(Directory().CreateTable("Versioned", false, false, def, created), 0);
  ASSERT_EQ(Directory().CloseTable(created, false, false, false), 0);
  auto table = MakeTable("Versioned.DAT");
  EXPECT_EQ(table->GetUserMajorVersion(), 8);
  EXPECT_EQ(table->GetTableVersion(), VersionIndexToText(kDataTableVersion));
  // Asking for the versions must not leave the table open as a side effect.
  EXPECT_FALSE(table->Active());
  table->Open();
  EXPECT_EQ(table->GetUserMajorVersion(), 8);
  table->Close();
  auto bad = MakeTable("Bad");
  bad->FieldDefs = {{"A", ftInteger, 0, false, 0}};
  // The index refers to field B, but only A is defined. The creation must fail without leaving a
  // table behind.
  bad->IndexDefs = {{"ByB", "B", 0}};
  EXPECT_THROW(bad->CreateTable(), EDatabaseError);
  EXPECT_FALSE(bad->TableExists());
  auto unnamed = MakeTable("");
  // An empty name is merely answered with false here, while opening it is an error.
  EXPECT_FALSE(unnamed->TableExists());
  EXPECT_THROW(unnamed->Open(), EDatabaseError);
}

TEST_F(TTableTest, BookmarksReturnToTheirRecords) {
  std::vector<std::vector<TValue>> rows;
  // The keywords are inserted out of alphabetical order, so the two orders tried below visit the
  // records differently.
  for (const char* k : {"delta", "alpha", "charlie", "bravo"}) rows.push_back({Text(kKeywordName, k)});
  InsertRows(Directory(), "KRV_Keyw", rows);
  for (const char* order : {"", "KeywordName"}) {
    SCOPED_TRACE(order);
    auto keywords = MakeTable("KRV_Keyw");
    keywords->SetIndexFieldNames(order);
    keywords->Open();
    keywords->First();
    keywords->Next();
    const TBookmark second = keywords->GetBookmark();
    const std::string name = keywords->FieldByName("KeywordName").AsString();
    keywords->Last();
    const TBookmark last = keywords->GetBookmark();
    // The result follows the position in the current order: -1 when the first bookmark comes
    // earlier, 1 when it comes later. Two empty bookmarks are equal, and an empty one compares as
    // 1 against a set one.
    EXPECT_EQ(keywords->CompareBookmarks(second, last), -1);
    EXPECT_EQ(keywords->CompareBookmarks(last, second), 1);
    EXPECT_EQ(keywords->CompareBookmarks({}, {}), 0);
    EXPECT_EQ(keywords->CompareBookmarks({}, second), 1);
    EXPECT_TRUE(keywords->BookmarkValid(second));
    keywords->GotoBookmark(second);
    EXPECT_EQ(keywords->FieldByName("KeywordName").AsString(), name);
    EXPECT_EQ(keywords->RecNo(), 2);
    keywords->Next();
    EXPECT_EQ(keywords->RecNo(), 3);
    keywords->SetRecNo(1);
    EXPECT_EQ(keywords->RecNo(), 1);
    // MoveBy returns the distance really moved. From record 1 of 4, a request for 10 stops at
    // record 4 and gives 3; going back 10 from there gives -3.
    EXPECT_EQ(keywords->MoveBy(10), 3);
    EXPECT_TRUE(keywords->Eof());
    EXPECT_EQ(keywords->MoveBy(-10), -3);
    EXPECT_TRUE(keywords->Bof());
  }
}

TEST_F(TTableTest, DisplayLabelsFromTheTableWhenAsked) {
  TFieldDescriptor labelled = MakeField(1, "Dims", kFieldInteger);
  // Only this field gets a description. Plain has none, so it must show its own name even when
  // labels are taken from the table.
  labelled.SetDescription("Dimensions");
  TTableDefinition def = Definition({labelled, MakeField(2, "Plain", kFieldInteger)}, {{"", {1}, true}});
  TDataTable* created = nullptr;
  ASSERT_EQ(Directory().CreateTable("Labels", false, false, def, created), 0);
  ASSERT_EQ(Directory().CloseTable(created, false, false, false), 0);
  for (bool automatic : {false, true}) {
    auto table = MakeTable("Labels");
    table->AutoDisplayLabels = automatic;
    table->Open();
    EXPECT_EQ(table->FieldByName("Dims").DisplayName(), automatic ? "Dimensions" : "Dims");
    EXPECT_EQ(table->FieldByName("Plain").DisplayName(), "Plain");
  }
}

// Counts what a data link hears.
class TCountingLink : public TDataLink {
 public:
  void ActiveChanged() override { ++Active_; }
  void DataSetChanged() override { ++Changed; }
  void DataSetScrolled(int) override { ++Scrolled; }
  // The underscore keeps this counter from hiding the inherited Active(), which the test calls on
  // the link.
  int Active_ = 0, Changed = 0, Scrolled = 0;
};

TEST_F(TTableTest, DataLinksHearScrollsUnlessControlsAreDisabled) {
  InsertRows(Directory(), "KRV_Keyw", {{Text(kKeywordName, "a")}, {Text(kKeywordName, "b")}, {Text(kKeywordName, "c")}});
  auto keywords = MakeTable("KRV_Keyw");
  TDataSource source(keywords.get());
  TCountingLink link;
  link.SetDataSource(&source);
  keywords->Open();
  EXPECT_GT(link.Active_, 0);
  EXPECT_TRUE(link.Active());
  // Opening may already have counted scrolls, so the later checks compare with this starting
  // value.
  const int scrolled = link.Scrolled;
  keywords->Next();
  EXPECT_EQ(link.Scrolled, scrolled + 1);
  keywords->DisableControls();
  keywords->Next();
  keywords->First();
  // Taken after both moves, so that the check below sees only what EnableControls itself reports:
  // one DataSetChanged for the two silent moves together.
  const int changed = link.Changed;
  EXPECT_EQ(link.Scrolled, scrolled + 1);
  keywords->EnableControls();
  EXPECT_EQ(link.Changed, changed + 1);
  int dataChanges = 0;
  // Installed only now, so the opening and the earlier moves are not counted and Last() alone
  // accounts for the one change.
  source.OnDataChange = [&](TDataSource&, TField*) { ++dataChanges; };
  keywords->Last();
  EXPECT_EQ(dataChanges, 1);
  keywords->Close();
  EXPECT_FALSE(link.Active());
}

}  // namespace
}  // namespace ldb::componenttest
