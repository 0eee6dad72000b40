// Filters of the dataset: the Filter text in the expression language, its
// options, OnFilterRecord, and the find operations.
#include "engine/components/ldb_query.h"
#include "tests/engine/components/components_test_support.h"

namespace ldb::componenttest {
namespace {

// Six keywords whose names differ in case sit in groups 1, 2, 1, 3, 2 and 3. The table is handed
// to the test still closed, so a filter can be set before or after Open. Filters are then judged
// by the names a full walk returns.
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
    // The rows get their KeywordID in insertion order, so the expected lists below follow the
    // order of the array above.
    Keywords->SetIndexFieldNames("KeywordID");
  }
  // Needs an open table. It moves the table's own position and leaves it at the end, so a test
  // that cares where it stands must reposition afterwards.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (Keywords->First(); !Keywords->Eof(); Keywords->Next())
      names.push_back(Keywords->FieldByName("KeywordName").AsString());
    return names;
  }
  std::unique_ptr<TLDBTable> Keywords;
};

TEST_F(TFilterTest, FilterTextAndOptions) {
  // Set before Open, the filter already holds for the first walk. Group 1 has Sky and Sunset, and
  // RecordCount counts the filtered rows, not all six.
  Keywords->SetFilter("KeywordGroupID = 1");
  Keywords->SetFiltered(true);
  Keywords->Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"Sky", "Sunset"}));
  EXPECT_EQ(Keywords->RecordCount(), 2);
  // A new text takes effect on the open table. Comparison minds case by default, so 'sky' matches
  // neither Sky nor SKY.
  Keywords->SetFilter("KeywordName = 'sky'");
  EXPECT_TRUE(Names().empty());
  // Changing the options alone is enough to re-evaluate the unchanged text.
  Keywords->SetFilterOptions(foCaseInsensitive);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Sky", "SKY"}));
  Keywords->SetFiltered(false);
  EXPECT_EQ(Names().size(), 6u);
  // The expression lacks its right operand. The error comes from SetFilter itself, and the
  // previous text stays in place.
  EXPECT_THROW(Keywords->SetFilter("KeywordGroupID +"), ELDBEngineError);
  EXPECT_EQ(Keywords->Filter(), "KeywordName = 'sky'");
}

TEST_F(TFilterTest, OnFilterRecordAndFindOperations) {
  Keywords->Open();
  // Accepts five of the six rows, all but Beach. Filtered is still off here, so plain moves see
  // every row while the find operations skip Beach.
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
  // SKY is the sixth and last row, so there is no further match. The failed find must leave the
  // position there, or the Next below would not reach the end.
  EXPECT_FALSE(Keywords->FindNext());
  Keywords->Next();  // the unfiltered walk goes on from where find left it
  EXPECT_TRUE(Keywords->Eof());
  Keywords->SetFiltered(true);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Sky", "sea", "Sunset", "sunny", "SKY"}));
  // Text and call-back must both accept a row. Group 2 holds sea and sunny, and both begin with s.
  Keywords->SetFilter("KeywordGroupID = 2");
  EXPECT_EQ(Names(), (std::vector<std::string>{"sea", "sunny"}));
  // Without the call-back the text filter goes on working alone.
  Keywords->SetOnFilterRecord(nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"sea", "sunny"}));
  Keywords->Close();
  // Set while closed, the filters are made when the table opens.
  Keywords->Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"sea", "sunny"}));
}

// A long move forward steps over rows without fetching them: it must land
// where as many single steps land, say how far it went, stop at the end on
// the last row, and leave the walk going on from there.
class TLongMoveTest : public TComponentFixture {};

// There is no table of expected rows. For each case one dataset makes a single long MoveBy while a
// second, made the same way, takes single steps, and the two must agree on everything visible
// afterwards.
TEST_F(TLongMoveTest, LandsWhereSingleStepsLand) {
  std::vector<std::vector<TValue>> rows;
  // 7 and 26 share no factor, so the first letters are scattered and name order differs from ID
  // order. The number keeps names unique: rows 0 and 26 both start with a, giving a0 and a26.
  // Groups 0, 1 and 2 get 14, 14 and 13 rows.
  for (int i = 0; i < 41; ++i)
    rows.push_back({Text(kKeywordName, std::string(1, char('a' + (i * 7) % 26)) + std::to_string(i)), Int(kGroupID, i % 3)});
  InsertRows(Directory(), "KRV_Keyw", rows);
  using TMaker = std::function<std::unique_ptr<TDataSet>()>;
  const auto table = [&](const char* order, const char* filter, bool callback, bool range) -> TMaker {
    // The arguments are captured by value because this lambda runs after the outer call has
    // returned. References to them would dangle.
    return [this, order, filter, callback, range] {
      auto t = MakeTable("KRV_Keyw");
      t->SetIndexFieldNames(order);
      if (*filter) t->SetFilter(filter);
      // A call-back filter has its records read.
      if (callback)
        t->SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("KeywordGroupID").AsInteger() != 1; });
      t->SetFiltered(*filter || callback);
      t->Open();
      // The bounds apply to the current order, so the range cases use KeywordID. SetRangeValues
      // alone does not narrow the table; ApplyRange does.
      if (range) {
        t->SetRangeValues({TVariant(std::int64_t(5))}, {TVariant(std::int64_t(30))});
        t->ApplyRange();
      }
      return std::unique_ptr<TDataSet>(std::move(t));
    };
  };
  // A negative maxRows sets no limit. The limit case caps the 28 rows outside group 2 at 9.
  const auto query = [&](const char* sql, std::int32_t maxRows = -1) -> TMaker {
    return [this, sql, maxRows] {
      auto q = std::make_unique<TLDBQuery>();
      q->SetSessionName(Session->SessionName());
      q->SetDatabaseName("Korvia Database");
      q->RequestLive = true;
      q->SetSQLText(sql);
      // A cut a live result takes by walking its filtered order.
      if (maxRows >= 0) q->SetMaxRowCount(maxRows);
      q->Open();
      return std::unique_ptr<TDataSet>(std::move(q));
    };
  };
  const std::vector<std::pair<std::string, TMaker>> cases = {
      {"primary", table("KeywordID", "", false, false)},
      {"by name", table("KeywordName", "", false, false)},
      {"filtered by name", table("KeywordName", "KeywordGroupID = 2", false, false)},
      {"call-back", table("KeywordName", "", true, false)},
      {"both filters", table("KeywordID", "KeywordGroupID <> 0", true, false)},
      {"range", table("KeywordID", "", false, true)},
      {"range and filter", table("KeywordID", "KeywordGroupID = 0", false, true)},
      {"live query", query("SELECT * FROM KRV_Keyw WHERE KeywordGroupID <> 1 ORDER BY KeywordName")},
      {"live query, limit", query("SELECT * FROM KRV_Keyw WHERE KeywordGroupID <> 2 ORDER BY KeywordName", 9)},
      {"canned query", query("SELECT KeywordName, KeywordGroupID FROM KRV_Keyw WHERE KeywordGroupID < 2 ORDER BY 1 DESC")},
  };
  const auto name = [](TDataSet& d) { return d.FieldByName("KeywordName").AsString(); };
  for (const auto& [label, make] : cases) {
    SCOPED_TRACE(label);
    // Counts the rows by plain walking, so the distances below can be aimed at the real end of
    // this case.
    auto probe = make();
    int count = 0;
    for (probe->First(); !probe->Eof(); probe->Next()) ++count;
    ASSERT_GT(count, 3);
    for (int start = 0; start < count; start += 3) {
      // Short hops, then exactly onto the last row, one past it and well past it. With 13 rows and
      // start 3 the last three are 9, 10 and 14.
      for (int distance : {2, 3, 5, count - start - 1, count - start, count - start + 4}) {
        // Near the end the computed distances shrink: start 12 of 13 gives 0 and 1, which are no
        // long moves.
        if (distance < 2) continue;
        SCOPED_TRACE("from row " + std::to_string(start) + " by " + std::to_string(distance));
        auto jump = make();
        auto walk = make();
        jump->First();
        walk->First();
        // Both reach the start by the same single steps, so the move under test is the one
        // difference between them.
        for (int i = 0; i < start; ++i) {
          jump->Next();
          walk->Next();
        }
        int walked = 0;
        // MoveBy returns the rows really moved, so the sum falls short of distance when the end
        // comes first.
        for (int i = 0; i < distance; ++i) walked += walk->MoveBy(1);
        EXPECT_EQ(jump->MoveBy(distance), walked);
        EXPECT_EQ(jump->Eof(), walk->Eof());
        EXPECT_EQ(name(*jump), name(*walk));
        EXPECT_EQ(jump->RecNo(), walk->RecNo());
        // Stepping back and then on twice shows that the long move left the underlying position
        // right, not just the row on display.
        jump->Prior();
        walk->Prior();
        EXPECT_EQ(name(*jump), name(*walk));
        jump->Next();
        walk->Next();
        jump->Next();
        walk->Next();
        EXPECT_EQ(jump->Eof(), walk->Eof());
        EXPECT_EQ(name(*jump), name(*walk));
      }
    }
  }
}

}  // namespace
}  // namespace ldb::componenttest
