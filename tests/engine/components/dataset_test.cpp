// Catalogue-shaped tables through the table component: orders by index
// field names, lookup fields, Locate and Lookup, master-detail ranges.
#include <algorithm>

#include "tests/engine/components/components_test_support.h"

namespace ldb::componenttest {
namespace {

// Fills the catalogue with four paths, five files, five keywords and seven links between paths and
// keywords. The tests count on this order, since IDs and expected results are worked out from
// positions in these lists. The fourth path has no volume, no file and no link, which makes it the
// empty case.
class TDatasetTest : public TComponentFixture {
 protected:
  void SetUp() override {
    TComponentFixture::SetUp();
    TDataDirectory& d = Directory();
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"C:\\Pics", "VOL1"}, {"c:\\music", "VOL1"}, {"D:\\Archive\\", "BACKUP"}, {"b:\\zeta", ""}};
    std::vector<std::vector<TValue>> pathRows;
    for (const auto& [path, volume] : paths) {
      std::vector<TValue> row = {Text(kPath, path)};
      // A path without a volume leaves the field out of its row altogether instead of storing an
      // empty text.
      if (!volume.empty()) row.push_back(Text(kVolume, volume));
      pathRows.push_back(row);
    }
    PathIDs = InsertRows(d, "KRV_Path", pathRows);
    // As long as the Filename field allows, to show that no character is lost at the limit.
    const std::string longName(100, 'n');
    // The number beside a name is the position of its path counted from 1, hence the subtraction
    // when PathIDs is read.
    Files = {{"sunset.jpg", 1}, {"beach.JPG", 1}, {"song.mp3", 2}, {longName, 3}, {"Sunrise.png", 1}};
    std::vector<std::vector<TValue>> fileRows;
    for (const auto& [name, path] : Files)
      fileRows.push_back({Text(kFilename, name), Int(kFilePathID, PathIDs[std::size_t(path - 1)])});
    FileIDs = InsertRows(d, "KRV_File", fileRows);
    std::vector<std::vector<TValue>> keywordRows;
    // The tests below use the automatic IDs these get in order: Sky 1, sea 2, Sunset 3, Beach 4,
    // sunny 5.
    for (const char* k : {"Sky", "sea", "Sunset", "Beach", "sunny"}) keywordRows.push_back({Text(kKeywordName, k), Int(kGroupID, 7)});
    InsertRows(d, "KRV_Keyw", keywordRows);
    std::vector<std::vector<TValue>> linkRows;
    // Pairs of path position and keyword ID. The last one belongs to the first path but is stored
    // at the end, so a range has to gather records that do not lie together.
    for (auto [p, k] : std::vector<std::pair<int, int>>{{1, 1}, {1, 3}, {2, 2}, {3, 1}, {3, 4}, {3, 5}, {1, 5}})
      linkRows.push_back({Int(kLinkFileID, PathIDs[std::size_t(p - 1)]), Int(kLinkKeywordID, k)});
    InsertRows(d, "KRV_DfKw", linkRows);
  }

  std::vector<std::int32_t> PathIDs;
  std::vector<std::pair<std::string, int>> Files;
  std::vector<std::int32_t> FileIDs;
};

TEST_F(TDatasetTest, TablesOpenByIndexFieldNamesAndWalkWithLookupFields) {
  // The table name is taken with its file extension as well as without it, as other tests give it.
  auto paths = MakeTable("KRV_Path.DAT");
  paths->SetIndexFieldNames("Path");
  paths->Open();
  std::vector<std::string> walked;
  for (paths->First(); !paths->Eof(); paths->Next()) walked.push_back(paths->FieldByName("Path").AsString());
  // The case-insensitive index orders without regard to case.
  EXPECT_EQ(walked, (std::vector<std::string>{"b:\\zeta", "c:\\music", "C:\\Pics", "D:\\Archive\\"}));
  EXPECT_EQ(paths->RecordCount(), 4);

  auto files = MakeTable("KRV_File.DAT");
  files->SetIndexFieldNames("FileID");
  // Fields added before Open replace the automatic ones, so the dataset shows just these five.
  files->AddField("FileID", ftAutoInc);
  TField& name = files->AddField("Filename", ftString, 200);
  files->AddField("PathID", ftInteger);
  // A lookup field takes the PathID of the file, finds the record of paths with the same PathID
  // and shows its Path. That table therefore has to be open already, and the next field reads
  // VolumeName in the same way.
  files->AddLookupField("Path", ftString, 250, *paths, "PathID", "PathID", "Path", true);
  files->AddLookupField("VolumeName", ftString, 30, *paths, "PathID", "PathID", "VolumeName", true);
  files->Open();
  std::size_t row = 0;
  for (files->First(); !files->Eof(); files->Next(), ++row) {
    // Stops a walk that yields too many records before Files is read past its end.
    ASSERT_LT(row, Files.size());
    EXPECT_EQ(files->FieldByName("FileID").AsInteger(), FileIDs[row]);
    // A 100-character name shows whole through the 200-character field.
    EXPECT_EQ(name.AsString(), Files[row].first);
    // Back from a position counted from 1 to an index. No file lies in the fourth path, so the
    // last entry of both lists is not reached.
    const std::size_t p = std::size_t(Files[row].second - 1);
    EXPECT_EQ(files->FieldByName("Path").AsString(), (std::vector<std::string>{"C:\\Pics", "c:\\music", "D:\\Archive\\", "b:\\zeta"})[p]);
    EXPECT_EQ(files->FieldByName("VolumeName").AsString(), (std::vector<std::string>{"VOL1", "VOL1", "BACKUP", ""})[p]);
    EXPECT_EQ(files->RecNo(), std::int32_t(row + 1));
  }
  // The check inside the loop catches surplus records; this one catches missing ones.
  EXPECT_EQ(row, Files.size());
  // The lookup left the path table where its own walk ended.
  EXPECT_TRUE(paths->Eof());
  files->Last();
  EXPECT_EQ(name.AsString(), "Sunrise.png");
  files->Prior();
  EXPECT_EQ(name.AsString(), std::string(100, 'n'));
  // The order can be changed while the table is open. Choosing it by field names leaves the index
  // name empty.
  files->SetIndexFieldNames("PathID");
  EXPECT_EQ(files->IndexName(), "");
  files->First();
  EXPECT_EQ(files->FieldByName("PathID").AsInteger(), PathIDs[0]);
  // No index of KRV_File starts with Blob, so there is no order to give.
  EXPECT_THROW(files->SetIndexFieldNames("Blob"), EDatabaseError);
}

TEST_F(TDatasetTest, EmptyTableAndFetchPastTheEnd) {
  // The fixture stored seven links, so the table is not empty; the missing table further down is
  // the failing case.
  auto links = MakeTable("KRV_DfKw");
  links->SetIndexName("ByPathID");
  links->Open();
  links->Last();
  // Last already reports the end, without a Next after it.
  EXPECT_TRUE(links->Eof());
  links->Next();  // past the last record: no exception
  EXPECT_TRUE(links->Eof());
  EXPECT_FALSE(links->IsEmpty());
  auto none = MakeTable("KRV_DfKw");
  none->SetTableName("KRV_Missing");
  EXPECT_THROW(none->Open(), ELDBEngineError);
  // After a failed Open the component must count as closed.
  EXPECT_FALSE(none->Active());
}

TEST_F(TDatasetTest, LocateAndLookupWithCaseAndPartialOptions) {
  auto keywords = MakeTable("KRV_Keyw");
  keywords->SetIndexFieldNames("KeywordName");
  keywords->Open();
  TField& name = keywords->FieldByName("KeywordName");
  // Found is the spelling stored in the record that should become active; no value means that
  // Locate must answer false.
  struct TCase {
    std::string Value;
    unsigned Options;
    std::optional<std::string> Found;
  };
  const std::vector<TCase> cases = {
      {"sky", loCaseInsensitive, "Sky"},      // by the case-insensitive index
      {"SEA", loCaseInsensitive, "sea"},
      {"sky", 0, std::nullopt},               // exact: no record spelled so
      {"Sky", 0, "Sky"},
      {"sun", loCaseInsensitive | loPartialKey, "sunny"},  // the first in the index order ("sunny" < "SUNSET")
      {"Bea", loPartialKey, "Beach"},
      {"bea", loPartialKey, std::nullopt},
      {"Moon", loCaseInsensitive, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Value + " " + std::to_string(c.Options));
    // Each case starts from the same record, so a hit left by the case before cannot pass for a
    // result.
    keywords->First();
    const bool found = keywords->Locate("KeywordName", {TVariant(c.Value)}, c.Options);
    EXPECT_EQ(found, c.Found.has_value());
    // Found is read when it holds a value and the search hit; a disagreement of the two was
    // already reported above.
    if (c.Found && found) {
      EXPECT_EQ(name.AsString(), *c.Found);
    }
  }
  // A non-indexed field is searched record by record.
  EXPECT_TRUE(keywords->Locate("KeywordGroupID", {TVariant(7)}, 0));
  // The keywords inserted by the fixture are all in group 7, so this search has to go through them
  // all before it fails.
  EXPECT_FALSE(keywords->Locate("KeywordGroupID", {TVariant(8)}, 0));

  // Lookup answers without moving the dataset.
  keywords->First();
  const std::string first = name.AsString();
  EXPECT_EQ(keywords->Lookup("KeywordID", {TVariant(3)}, "KeywordName").AsString(), "Sunset");
  // A missing key gives a NULL value, not an exception.
  EXPECT_TRUE(keywords->Lookup("KeywordID", {TVariant(99)}, "KeywordName").IsNull());
  EXPECT_EQ(name.AsString(), first);
  // The name alone could be right while the cursor behind it had moved. Next leading to record 2
  // shows that the position was kept too.
  keywords->Next();
  EXPECT_NE(name.AsString(), first);
  EXPECT_EQ(keywords->RecNo(), 2);

  auto links = MakeTable("KRV_DfKw");
  links->Open();
  // Both parts must match in the same record: the third path has keywords 1, 4 and 5. The second
  // path has just 2, so the search for 4 below fails although 4 exists elsewhere.
  EXPECT_TRUE(links->Locate("PathID;KeywordID", {TVariant(PathIDs[2]), TVariant(4)}, 0));
  EXPECT_EQ(links->FieldByName("KeywordID").AsInteger(), 4);
  EXPECT_FALSE(links->Locate("PathID;KeywordID", {TVariant(PathIDs[1]), TVariant(4)}, 0));
  // By a secondary index through the lookup cursor.
  EXPECT_TRUE(links->Locate("KeywordID", {TVariant(5)}, 0));
  // Two links carry keyword 5, so the check is on the field searched for and not on which path was
  // found.
  EXPECT_EQ(links->FieldByName("KeywordID").AsInteger(), 5);
  // An unknown field name is an error, unlike a value that is not found, which answers false.
  EXPECT_THROW(links->Locate("NoSuchField", {TVariant(1)}, 0), EDatabaseError);

  auto files = MakeTable("KRV_File");
  files->Open();
  // Ignoring case applies to the text part; the number beside it still has to be equal.
  EXPECT_TRUE(files->Locate("Filename;PathID", {TVariant("BEACH.jpg"), TVariant(PathIDs[0])}, loCaseInsensitive));
  EXPECT_EQ(files->FieldByName("FileID").AsInteger(), FileIDs[1]);
  EXPECT_TRUE(files->Locate("Filename", {TVariant("SUNRISE.PNG")}, loCaseInsensitive));
  EXPECT_EQ(files->FieldByName("FileID").AsInteger(), FileIDs[4]);
}

// A lookup keeps the fields it names from one call to the next; each
// opening has fields of its own, and a lookup made while one runs (from a
// calculated field of the same table) names others.
TEST_F(TDatasetTest, RepeatedLookupsFollowTheFieldsOfEachOpening) {
  // These get the next automatic IDs: Moon 6 and Star 7.
  InsertRows(Directory(), "KRV_Keyw", {{Text(kKeywordName, "Moon"), Int(kGroupID, 6)},
                                       {Text(kKeywordName, "Star"), Int(kGroupID, 6)}});
  auto keywords = MakeTable("KRV_Keyw");
  keywords->Open();
  // The lookups change the result field, then the key field, and the second round starts over, so
  // fields kept from the call before must be given up whenever the names differ.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(keywords->Lookup("KeywordID", {TVariant(3)}, "KeywordName").AsString(), "Sunset");
    EXPECT_EQ(keywords->Lookup("KeywordID", {TVariant(3)}, "KeywordGroupID").AsInteger(), 7);
    EXPECT_EQ(keywords->Lookup("KeywordName", {TVariant("Beach")}, "KeywordID").AsInteger(), 4);
  }
  keywords->Close();
  // Opened again with fields of its own, and a calculated one that looks up
  // in the same table by other fields.
  keywords->AddField("KeywordID", ftAutoInc);
  keywords->AddField("KeywordName", ftString, 100);
  keywords->AddField("KeywordGroupID", ftInteger);
  // Calculated: its value is not stored in the table but set by OnCalcFields.
  keywords->AddField("MoonID", ftInteger, 0, fkCalculated);
  bool calculating = false;
  // Runs while the outer lookup is under way and makes one of its own on the same table, by other
  // key and result fields. That inner lookup triggers the handler again, and the flag ends the
  // recursion there.
  keywords->OnCalcFields = [&](TDataSet& d) {
    if (calculating) return;  // its own lookup calculates too
    calculating = true;
    const TVariant moon = d.Lookup("KeywordName", {TVariant("Moon")}, "KeywordID");
    // Cleared as soon as the inner lookup is done, so that the next record is calculated again.
    calculating = false;
    d.FieldByName("MoonID").SetValue(moon);
  };
  keywords->Open();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(keywords->Lookup("KeywordID", {TVariant(3)}, "KeywordGroupID").AsInteger(), 7);
    // Record 7 is Star, yet MoonID is 6, the ID the inner lookup found for Moon. The outer lookup
    // must still answer from its own record.
    EXPECT_EQ(keywords->Lookup("KeywordID", {TVariant(7)}, "MoonID").AsInteger(), 6);
  }
  keywords->Close();
  // Opened with automatic fields first and with two chosen ones afterwards, so the same component
  // loses a field between its openings.
  auto plain = MakeTable("KRV_Keyw");
  plain->Open();
  EXPECT_EQ(plain->Lookup("KeywordID", {TVariant(3)}, "KeywordGroupID").AsInteger(), 7);
  plain->Close();
  plain->AddField("KeywordID", ftAutoInc);
  plain->AddField("KeywordName", ftString, 100);
  plain->Open();
  EXPECT_EQ(plain->Lookup("KeywordID", {TVariant(3)}, "KeywordName").AsString(), "Sunset");
  // The group was found by this very lookup in the first opening. It is no longer among the
  // fields, so the call must fail instead of using what was kept from then.
  EXPECT_THROW(plain->Lookup("KeywordID", {TVariant(3)}, "KeywordGroupID"), EDatabaseError);
}

// Field lists as Locate, Lookup and lookup fields name them: one name or
// several, with blanks and empty items around them.
TEST_F(TDatasetTest, FieldListsNameFieldsWithoutRegardToCaseOrBlanks) {
  auto links = MakeTable("KRV_DfKw");
  links->Open();
  // Pointers, because the lists must hold the table's own field objects, not others of the same
  // name.
  TField* path = &links->FieldByName("PathID");
  TField* keyword = &links->FieldByName("KeywordID");
  // The result follows the order of the list, not that of the table. Empty items between or after
  // semicolons are skipped, so ";;" gives no fields rather than an error.
  const struct {
    const char* names;
    std::vector<TField*> fields;
  } cases[] = {
      {"PathID", {path}},
      {" keywordid\t", {keyword}},
      {"", {}},
      {" \r\n", {}},
      {"PathID;KeywordID", {path, keyword}},
      {"keywordID ; pathid;", {keyword, path}},
      {";;", {}},
      {"; PathID", {path}},
  };
  for (const auto& c : cases) EXPECT_EQ(links->GetFieldList(c.names), c.fields) << c.names;
  // The blanks around the name are gone from the message, and a good first name does not hide a
  // bad one after it.
  for (const char* names : {" Nope ", "PathID; Nope"}) {
    try {
      links->GetFieldList(names);
      ADD_FAILURE() << names;
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Field 'Nope' not found") << names;
    }
  }
}

TEST_F(TDatasetTest, MasterDetailRangeFollowsItsMaster) {
  auto paths = MakeTable("KRV_Path");
  paths->Open();
  TDataSource pathSource(paths.get());
  auto defaults = MakeTable("KRV_DfKw");
  // The index starts with the detail's PathID; the master field named below supplies the value it
  // is limited to.
  defaults->SetIndexName("ByPathID");
  defaults->SetMasterSource(&pathSource);
  defaults->SetMasterFields("PathID");
  defaults->Open();
  // Keyword IDs for each path in turn. The first path has 1 and 3, and 5 from the link stored
  // last; the fourth has none, so its range is empty.
  const std::vector<std::vector<int>> expected = {{1, 3, 5}, {2}, {1, 4, 5}, {}};
  std::size_t p = 0;
  for (paths->First(); !paths->Eof(); paths->Next(), ++p) {
    SCOPED_TRACE(p);
    std::vector<int> keywords;
    // The detail is not told about the master's move: First already finds the range of the new
    // path.
    for (defaults->First(); !defaults->Eof(); defaults->Next()) {
      EXPECT_EQ(defaults->FieldByName("PathID").AsInteger(), paths->FieldByName("PathID").AsInteger());
      keywords.push_back(defaults->FieldByName("KeywordID").AsInteger());
    }
    EXPECT_EQ(keywords, expected[p]);
    // The count is that of the range, not of the seven records in the table.
    EXPECT_EQ(defaults->RecordCount(), std::int32_t(expected[p].size()));
    EXPECT_EQ(defaults->IsEmpty(), expected[p].empty());
  }
  // A new detail record starts with its master's key.
  paths->First();
  defaults->Append();
  // The path ID is there before any field has been set, taken from the master's current record.
  EXPECT_EQ(defaults->FieldByName("PathID").AsInteger(), PathIDs[0]);
  defaults->FieldByName("KeywordID").SetAsInteger(9);
  defaults->Post();
  // Three links plus the new one, which the range takes in at once.
  EXPECT_EQ(defaults->RecordCount(), 4);
  // The master's move takes the detail along; a disabled master frees it.
  paths->Next();
  // The second path has a single link, and no call on the detail was needed to get there.
  EXPECT_EQ(defaults->RecordCount(), 1);
  pathSource.SetDataSet(nullptr);
  // Without a master the whole table shows: the seven links of the fixture and the one added
  // above.
  EXPECT_EQ(defaults->RecordCount(), 8);
  // Joined again, so that the refusal below meets a detail that really has a master.
  pathSource.SetDataSet(paths.get());
  // A detail cannot become the master of its master.
  TDataSource detailSource(defaults.get());
  // Paths would follow defaults while defaults follows paths, a circle without an end.
  EXPECT_THROW(paths->SetMasterSource(&detailSource), EDatabaseError);
}

}  // namespace
}  // namespace ldb::componenttest
