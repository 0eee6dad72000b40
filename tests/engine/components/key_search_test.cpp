// Key search through the set-key state: SetKey, EditKey, GotoKey and
// GotoNearest on the current index, and what post and cancel keep.
#include "tests/engine/components/components_test_support.h"

namespace ldb::componenttest {
namespace {

// The five names are opened on ByKeywordName, which ignores case, so the order is Beach, sea, Sky,
// sunny, Sunset. The searches and neighbours expected below rest on that order. The link rows
// serve the compound-key test.
class TKeySearchTest : public TComponentFixture {
 protected:
  void SetUp() override {
    TComponentFixture::SetUp();
    std::vector<std::vector<TValue>> rows;
    for (const char* k : {"Sky", "sea", "Sunset", "Beach", "sunny"})
      rows.push_back({Text(kKeywordName, k), Int(kGroupID, 7)});
    InsertRows(Directory(), "KRV_Keyw", rows);
    std::vector<std::vector<TValue>> links;
    // PathID 3 has two rows and PathID 4 has none, for the partial-key match and the miss.
    for (auto [p, k] : std::vector<std::pair<int, int>>{{1, 1}, {1, 3}, {2, 2}, {3, 1}, {3, 4}, {5, 5}})
      links.push_back({Int(kLinkFileID, p), Int(kLinkKeywordID, k)});
    InsertRows(Directory(), "KRV_DfKw", links);
    Keywords = MakeTable("KRV_Keyw");
    Keywords->SetIndexName("ByKeywordName");
    Keywords->Open();
  }
  std::string Name() { return Keywords->FieldByName("KeywordName").AsString(); }
  std::unique_ptr<TLDBTable> Keywords;
};

TEST_F(TKeySearchTest, GotoKeyFindsTheRecordAndAMissLeavesThePosition) {
  Keywords->First();
  Keywords->SetKey();
  EXPECT_EQ(Keywords->State(), dsSetKey);
  // The key buffer shows in the fields while it is edited.
  EXPECT_TRUE(Keywords->FieldByName("KeywordName").IsNull());
  Keywords->FieldByName("KeywordName").SetAsString("SUNSET");
  EXPECT_TRUE(Keywords->GotoKey());
  EXPECT_EQ(Keywords->State(), dsBrowse);
  EXPECT_EQ(Name(), "Sunset");
  Keywords->SetKey();
  Keywords->FieldByName("KeywordName").SetAsString("nowhere");
  EXPECT_FALSE(Keywords->GotoKey());
  EXPECT_EQ(Name(), "Sunset");
  // The next move starts from the record still shown.
  Keywords->Prior();
  // sunny comes directly before Sunset in the index, so the missed search did not shift the
  // position.
  EXPECT_EQ(Name(), "sunny");
}

TEST_F(TKeySearchTest, GotoNearestStandsOnTheNextKeyOrTheLast) {
  // sb falls between Beach and sea, Sun comes just before sunny, and a precedes everything.
  // Nothing follows zzz, so the last record is taken, while sky equals Sky exactly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sb", "sea"}, {"Sun", "sunny"}, {"a", "Beach"}, {"zzz", "Sunset"}, {"sky", "Sky"}};
  for (const auto& [key, expected] : cases) {
    Keywords->SetKey();
    Keywords->FieldByName("KeywordName").SetAsString(key);
    Keywords->GotoNearest();
    EXPECT_EQ(Name(), expected) << key;
  }
}

TEST_F(TKeySearchTest, OnlyKeyFieldsMayBeSetAndCancelRestoresTheKey) {
  Keywords->SetKey();
  // KeywordGroupID is not part of the current index, so the assignment itself throws.
  EXPECT_THROW(Keywords->FieldByName("KeywordGroupID").SetAsInteger(7), EDatabaseError);
  Keywords->FieldByName("KeywordName").SetAsString("Beach");
  // Post here keeps the key and searches nothing. EditKey then reopens that key, where SetKey
  // would start from an empty one.
  Keywords->Post();
  Keywords->EditKey();
  EXPECT_EQ(Keywords->FieldByName("KeywordName").AsString(), "Beach");
  Keywords->FieldByName("KeywordName").SetAsString("sea");
  Keywords->Cancel();
  EXPECT_EQ(Keywords->State(), dsBrowse);
  // Moves off Beach first, so that GotoKey must find it again from the key that Cancel restored.
  Keywords->Last();
  EXPECT_TRUE(Keywords->GotoKey());
  EXPECT_EQ(Name(), "Beach");
  // The set-key state writes nothing to the table.
  EXPECT_EQ(Keywords->RecordCount(), 5);
}

TEST_F(TKeySearchTest, LeadingFieldsOfACompoundKeySearch) {
  auto links = MakeTable("KRV_DfKw");
  links->Open();  // the primary index: PathID, KeywordID
  links->SetKey();
  links->FieldByName("PathID").SetAsInteger(3);
  // With the second field unset, PathID alone is matched, and the first of (3,1) and (3,4) in
  // index order is taken.
  EXPECT_TRUE(links->GotoKey());
  EXPECT_EQ(links->FieldByName("KeywordID").AsInteger(), 1);
  links->SetKey();
  links->FieldByName("PathID").SetAsInteger(3);
  links->FieldByName("KeywordID").SetAsInteger(4);
  EXPECT_TRUE(links->GotoKey());
  EXPECT_EQ(links->FieldByName("KeywordID").AsInteger(), 4);
  links->SetKey();
  links->FieldByName("PathID").SetAsInteger(4);
  EXPECT_FALSE(links->GotoKey());
  // Searches again with the key the failed GotoKey left behind. The next key after PathID 4 is
  // (5,5).
  links->GotoNearest();
  EXPECT_EQ(links->FieldByName("PathID").AsInteger(), 5);
}

}  // namespace
}  // namespace ldb::componenttest
