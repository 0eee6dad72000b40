// Block reading: forward passes in blocks of various sizes, starting from the
// active record, and the return to browsing on the record last shown.
#include <limits>

#include "tests/engine/components/components_test_support.h"

namespace ldb::componenttest {
namespace {

// Seven keywords are stored in mixed order and mixed case, and the table is opened by the
// case-insensitive ByKeywordName index. A pass must therefore give them as in Ordered: "sunny"
// comes before "Sunset" because n sorts before s in the fourth letter.
class TBlockReadTest : public TComponentFixture {
 protected:
  void SetUp() override {
    TComponentFixture::SetUp();
    std::vector<std::vector<TValue>> rows;
    for (const char* k : {"Sky", "sea", "Sunset", "Beach", "sunny", "Alpha", "moon"})
      rows.push_back({Text(kKeywordName, k), Int(kGroupID, 7)});
    InsertRows(Directory(), "KRV_Keyw", rows);
    Keywords = MakeTable("KRV_Keyw");
    Keywords->SetIndexName("ByKeywordName");
    Keywords->Open();
  }
  std::string Name() { return Keywords->FieldByName("KeywordName").AsString(); }
  std::unique_ptr<TLDBTable> Keywords;
  const std::vector<std::string> Ordered = {"Alpha", "Beach", "moon", "sea", "Sky", "sunny", "Sunset"};
};

TEST_F(TBlockReadTest, EveryBlockSizeWalksAllRecordsOnce) {
  // For seven records, size 3 gives blocks of 3, 3 and 1, 7 is an exact fit, and 8 and 100 are
  // more than there is. The largest integer would overflow if it were multiplied by a record size.
  for (std::int32_t size : {1, 2, 3, 7, 8, 100, std::numeric_limits<std::int32_t>::max()}) {
    // Reading starts at the active record, and the round before ended on the last one.
    Keywords->First();
    Keywords->SetBlockReadSize(size);
    EXPECT_EQ(Keywords->State(), dsBlockRead) << size;
    std::vector<std::string> seen;
    for (; !Keywords->Eof(); Keywords->Next()) seen.push_back(Name());
    EXPECT_EQ(seen, Ordered) << size;
    Keywords->SetBlockReadSize(0);
    EXPECT_EQ(Keywords->State(), dsBrowse);
    // Back to browsing on the last record.
    EXPECT_EQ(Name(), "Sunset") << size;
  }
}

TEST_F(TBlockReadTest, StartsAtTheActiveRecordAndEndsOnTheOneLastShown) {
  Keywords->First();
  Keywords->Next();
  Keywords->Next();  // moon
  // Blocks of two from moon are moon and sea, then Sky and sunny. Sky is thus shown while its
  // block already reaches sunny, and leaving block reading must return to Sky, not to the end of
  // the block.
  Keywords->SetBlockReadSize(2);
  EXPECT_EQ(Name(), "moon");
  Keywords->Next();
  Keywords->Next();
  EXPECT_EQ(Name(), "Sky");
  // Nothing is written and nothing moves backwards while reading in blocks.
  EXPECT_FALSE(Keywords->CanModify());
  EXPECT_THROW(Keywords->Edit(), EDatabaseError);
  EXPECT_THROW(Keywords->Prior(), EDatabaseError);
  Keywords->SetBlockReadSize(0);
  EXPECT_EQ(Name(), "Sky");
  EXPECT_TRUE(Keywords->CanModify());
  // Moving both ways from Sky shows that the cursor itself is back there, not just the displayed
  // values.
  Keywords->Prior();
  EXPECT_EQ(Name(), "sea");
  Keywords->Next();
  Keywords->Next();
  EXPECT_EQ(Name(), "sunny");
}

TEST_F(TBlockReadTest, NoBlockAtTheEndAndNoneOnAnEmptyTable) {
  Keywords->Last();
  Keywords->Next();
  ASSERT_TRUE(Keywords->Eof());
  // With no record left to read, the request leaves the table browsing instead of entering the
  // block state.
  Keywords->SetBlockReadSize(4);
  EXPECT_EQ(Keywords->State(), dsBrowse);
  // No rows are stored in KRV_DfKw by this fixture, so it is the empty table.
  auto links = MakeTable("KRV_DfKw");
  links->Open();
  links->SetBlockReadSize(4);
  EXPECT_EQ(links->State(), dsBrowse);
  EXPECT_TRUE(links->Eof());
}

}  // namespace
}  // namespace ldb::componenttest
