// Filters of the dataset: the Filter text in the expression language, its
// options, OnFilterRecord, and the find operations.
#include "tests/engine/components/components_test_support.h"

namespace ldb::componenttest {
namespace {

class TFilterTest : public TComponentFixture {
 protected:
  void SetUp() override {
    TComponentFixture::SetUp();
    std::vector<std::vector<TValue>> rows;
    const std::vector<std::pair<const char*, int>> keywords = {
        {"Sky", 1}, {"sea", 2}, {"Sunset", 1}, {"Beach", 3}, {"sunny", 2}, {"SKY", 3}};
    for (const auto& [name, group] : keywords) rows.push_back({Text(kKeywordName, name), Int(kGroupID, group)});
    InsertRows(Directory(), "KRV_Keyw", rows);
    Keywords = MakeTable("KRV_Keyw");
    Keywords->SetIndexFieldNames("KeywordID");
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (Keywords->First(); !Keywords->Eof(); Keywords->Next())
      names.push_back(Keywords->FieldByName("KeywordName").AsString());
    return names;
  }
  std::unique_ptr<TLDBTable> Keywords;
};

TEST_F(TFilterTest, FilterTextAndOptions) {
  Keywords->SetFilter("KeywordGroupID = 1");
  Keywords->SetFiltered(true);
  Keywords->Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"Sky", "Sunset"}));
  EXPECT_EQ(Keywords->RecordCount(), 2);
  Keywords->SetFilter("KeywordName = 'sky'");
  EXPECT_TRUE(Names().empty());
  Keywords->SetFilterOptions(foCaseInsensitive);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Sky", "SKY"}));
  Keywords->SetFiltered(false);
  EXPECT_EQ(Names().size(), 6u);
  EXPECT_THROW(Keywords->SetFilter("KeywordGroupID +"), ELDBEngineError);
  EXPECT_EQ(Keywords->Filter(), "KeywordName = 'sky'");
}

TEST_F(TFilterTest, OnFilterRecordAndFindOperations) {
  Keywords->Open();
  Keywords->SetOnFilterRecord([](TDataSet& d, bool& accept) {
    const std::string name = d.FieldByName("KeywordName").AsString();
    accept = !name.empty() && (name[0] == 's' || name[0] == 'S');
  });
  // Unfiltered, the find operations still use the filters.
  EXPECT_TRUE(Keywords->FindFirst());
  EXPECT_EQ(Keywords->FieldByName("KeywordName").AsString(), "Sky");
  EXPECT_TRUE(Keywords->FindNext());
  EXPECT_EQ(Keywords->FieldByName("KeywordName").AsString(), "sea");
  EXPECT_TRUE(Keywords->FindLast());
  EXPECT_EQ(Keywords->FieldByName("KeywordName").AsString(), "SKY");
  EXPECT_FALSE(Keywords->FindNext());
  Keywords->Next();  // the unfiltered walk goes on from where find left it
  EXPECT_TRUE(Keywords->Eof());
  Keywords->SetFiltered(true);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Sky", "sea", "Sunset", "sunny", "SKY"}));
  Keywords->SetFilter("KeywordGroupID = 2");
  EXPECT_EQ(Names(), (std::vector<std::string>{"sea", "sunny"}));
  Keywords->SetOnFilterRecord(nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"sea", "sunny"}));
  Keywords->Close();
  // Set while closed, the filters are made when the table opens.
  Keywords->Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"sea", "sunny"}));
}

}  // namespace
}  // namespace ldb::componenttest
