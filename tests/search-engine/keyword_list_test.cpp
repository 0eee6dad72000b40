// The keyword form's list, read by the catalogue road, against the keyword
// table walked row by row through its dataset: the same names in the same
// order, on a table larger than the record cache, with names that only case
// tells apart, names whose upper-case order differs from their own, empty
// names, and deleted and reused records.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/data_module.h"
#include "engine/components/fields.h"
#include "engine/components/ldb_table.h"
#include "platform/ui/user_prompts.h"
#include "search-engine/catalogue_access.h"
#include "tests/engine/components/components_test_support.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

class TPlainHost : public catalogue::CatalogueHost {
 public:
  std::string fixpath(const std::string& path, bool) override { return path; }
  std::string PathToWildcardPath(const std::string& path) override { return path; }
};

class KeywordList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumora_test::TempDir("lumora_kwlist");
    ASSERT_EQ(WriteGeneratedCatalogue(*dir_, 40, 5), 0);
    plat::SilentPrompts prompts;
    TPlainHost host;
    catalogue::TdmVekData dm(prompts, host, "KeywordListWriter");
    ASSERT_TRUE(dm.loaddatabase(dir_->File("db")));
    ldb::TLDBTable& t = dm.tblKeywords;
    auto add = [&t](const std::string& name) {
      t.Append();
      if (!name.empty()) t.FieldByName("KeywordName").SetAsString(name);
      t.Post();
    };
    // More rows than the record cache holds, in an order unlike the names'.
    for (int i = 0; i < 700; ++i) add((i % 2 ? "Kw" : "kW") + std::to_string((i * 7919) % 1000));
    // Equal without case: the index keeps them in the order they came.
    for (const char* name : {"apple", "APPLE", "Apple"}) add(name);
    // '_' lies between the upper- and lower-case letters.
    for (const char* name : {"a_b", "aZ", "AY", "a[", "caf\xe9", "CAF\xc9 noir", "zo\xeb", ""}) add(name);
    // Holes in the record numbers, then records taken from the free list.
    t.First();
    for (int i = 0; !t.Eof(); ++i) {
      const std::string name = t.FieldByName("KeywordName").AsString();
      if (i % 5 == 0 && (name.rfind("Kw", 0) == 0 || name.rfind("kW", 0) == 0))
        t.Delete();
      else
        t.Next();
    }
    for (int i = 0; i < 60; ++i) add("reused" + std::to_string(59 - i));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::unique_ptr<TSearchCatalogue> Open(const std::string& db = "db") {
    TCatalogueOpenArgs args;
    args.Folder = dir_->File(db) + "/";
    args.PrivateFolder = dir_->File("tmp");
    return OpenEngineCatalogue(args, {});
  }

  static lumora_test::TempDir* dir_;
};
lumora_test::TempDir* KeywordList::dir_ = nullptr;

// What the dataset shows, row by row in the table's order.
std::vector<std::string> DatasetWalk(ldb::TLDBTable& t) {
  std::vector<std::string> names;
  for (t.First(); !t.Eof(); t.Next()) names.push_back(t.FieldByName("KeywordName").AsString());
  return names;
}

TEST_F(KeywordList, SameNamesInTheSameOrderAsTheDatasetWalk) {
  plat::SilentPrompts prompts;
  TPlainHost host;
  catalogue::TdmVekData dm(prompts, host, "KeywordListReader");
  ASSERT_TRUE(dm.loaddatabase(dir_->File("db")));
  ldb::TLDBTable& t = dm.tblKeywords;
  const std::vector<std::string> expected = DatasetWalk(t);
  ASSERT_GT(expected.size(), 600u);

  // The dataset stands on its fourth row; the read leaves it there.
  t.First();
  for (int i = 0; i < 3; ++i) t.Next();
  web::TTextList list;
  ASSERT_TRUE(ReadTextInIndexOrder(t, t.FieldByName("KeywordName"), list));
  std::vector<std::string> names = list.strings();
  EXPECT_EQ(names, expected);
  EXPECT_EQ(t.FieldByName("KeywordName").AsString(), expected[3]);
  t.Next();
  EXPECT_EQ(t.FieldByName("KeywordName").AsString(), expected[4]);
  EXPECT_EQ(Open()->KeywordNames(), expected);

  // The order itself: upper-case bytes, ties in the order the rows came.
  auto at = [&names](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_EQ(at("APPLE"), at("apple") + 1);
  EXPECT_EQ(at("Apple"), at("apple") + 2);
  EXPECT_LT(at("AY"), at("aZ"));
  EXPECT_LT(at("aZ"), at("a["));
  EXPECT_LT(at("a["), at("a_b"));
  EXPECT_EQ(at(""), 0);

  // A filtered dataset shows fewer rows than the index holds: left to the walk.
  t.SetFilter("KeywordName = 'apple'");
  t.SetFiltered(true);
  list = web::TTextList();
  EXPECT_FALSE(ReadTextInIndexOrder(t, t.FieldByName("KeywordName"), list));
  EXPECT_TRUE(list.empty());
}

// The list leaves the keyword table where it was: a search's name lookups on
// the same catalogue find what they find on a fresh one.
TEST_F(KeywordList, LookupsAfterTheListAnswerAsBefore) {
  auto fresh = Open();
  auto listed = Open();
  ASSERT_FALSE(listed->KeywordNames().empty());
  for (const char* name : {"apple", "AY", "zo\xeb", "reused7", "kW0", "absent"}) {
    EXPECT_EQ(listed->KeywordToKeywordID(name), fresh->KeywordToKeywordID(name)) << name;
  }
  EXPECT_EQ(listed->KeywordNames(), fresh->KeywordNames());
}

// Every keyword deleted: the index has no entry and the list no name.
TEST_F(KeywordList, EmptyTableGivesAnEmptyList) {
  std::filesystem::copy(dir_->File("db"), dir_->File("emptied"));
  {
    plat::SilentPrompts prompts;
    TPlainHost host;
    catalogue::TdmVekData dm(prompts, host, "KeywordListEmptier");
    ASSERT_TRUE(dm.loaddatabase(dir_->File("emptied")));
    ldb::TLDBTable& t = dm.tblKeywords;
    for (t.First(); !t.Eof();) t.Delete();
    web::TTextList names{"left over"};
    ASSERT_TRUE(ReadTextInIndexOrder(t, t.FieldByName("KeywordName"), names));
    EXPECT_TRUE(names.empty());
  }
  EXPECT_TRUE(Open("emptied")->KeywordNames().empty());
}

// A keyword table read by no writer of this process is read from its file
// as it lies, unless its records are stored encrypted: the list then comes
// through the engine's decoding, and both give the names the dataset shows.
class KeywordListStorage : public ldb::componenttest::TComponentFixture {};

TEST_F(KeywordListStorage, PlainAndEncryptedTablesListAsTheDatasetWalk) {
  using namespace ldb::componenttest;
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string name = encrypted ? "Secret" : "Plain";
    ldb::TTableDefinition def = Definition({MakeField(kKeywordID, "KeywordID", ldb::kFieldInteger),
                                       MakeField(kKeywordName, "KeywordName", ldb::kFieldString, 100)},
                                      {{"ByID", {kKeywordID}, true}, {"ByKeywordName", {kKeywordName}, false, true}});
    def.Encrypted = encrypted;
    def.Password = "s3cret";
    if (encrypted) Session->AddPassword("s3cret");
    ldb::TDataTable* created = nullptr;
    ASSERT_EQ(Database->Handle().CreateTable(name, false, false, def, created), 0);
    ASSERT_EQ(Database->Handle().CloseTable(created, false, false, false), 0);
    std::vector<std::vector<TValue>> rows;
    // More records than one read of the file takes, in an order unlike the names'.
    for (int i = 0; i < 700; ++i)
      rows.push_back({Int(kKeywordID, i + 1), Text(kKeywordName, "kw" + std::to_string((i * 7919) % 1000))});
    rows.push_back({Int(kKeywordID, 701)});
    InsertRows(Database->Handle(), name, rows);

    auto table = MakeTable(name);
    table->SetReadOnly(true);
    table->SetIndexName("ByKeywordName");
    table->Open();
    web::TTextList list;
    ASSERT_TRUE(ReadTextInIndexOrder(*table, table->FieldByName("KeywordName"), list));
    const std::vector<std::string> expected = DatasetWalk(*table);
    ASSERT_EQ(expected.size(), 701u);
    EXPECT_EQ(expected.front(), "");
    EXPECT_EQ(list.strings(), expected);
  }
}

}  // namespace
}  // namespace search::test
