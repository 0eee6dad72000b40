// The links of an index read from its leaves alone: in every index of the
// test table, the records SQLite lists in that order, and the cursor's own
// walk; orders that do not show every entry are refused, and the cursor's
// position is kept.
#include <set>

#include "engine/cursor/cursor_index_walk.h"
#include "engine/expressions/exp_token.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

class TIndexLinksTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
    auto writer = OpenCursor("T");
    // Enough rows for several leaves in every index; deleted rows leave
    // record numbers without an entry.
    Rows = MakeRows(900, 23);
    const std::vector<std::int32_t> numbers = InsertRows(*writer, Rows);
    std::vector<std::int32_t> deleted;
    for (std::size_t i = 0; i < Rows.size(); ++i) {
      if (i % 4 == 0) {
        deleted.push_back(numbers[i]);
      } else {
        kept_.insert(Rows[i].Id);
        Sql.Insert(Rows[i]);
      }
    }
    DeleteRecords(*writer, deleted);
    writer->Close();
  }

  std::vector<TRow> Rows;
  std::set<std::int32_t> kept_;
  TSqlite Sql;
};

TEST_F(TIndexLinksTest, EveryIndexGivesItsOrderWithoutMovingTheCursor) {
  auto c = OpenCursor("T");
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  for (std::size_t slot = 0; slot < IndexPlans().size(); ++slot) {
    const TIndexPlan& plan = IndexPlans()[slot];
    SCOPED_TRACE(plan.Name);
    c->SetIndexNumber(int(slot));
    // The walk gives each entry's record number and record ID.
    std::vector<std::int32_t> numbers, ids;
    c->SetToBegin();
    while (c->GetNextRecord(buffer.data()) == LDB_NONE) {
      numbers.push_back(c->Navigator().PhysicalRecordNumber());
      ids.push_back(GetRecordIDOf(buffer.data()));
    }
    EXPECT_EQ(ids, Sql.Ids(std::string("SELECT id FROM t ORDER BY ") + plan.SqlOrder));
    c->SetToBegin();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(c->GetNextRecord(buffer.data()), LDB_NONE);

    std::vector<std::int32_t> links{-1};
    ASSERT_TRUE(c->IndexWalk().IndexLinks(links));
    EXPECT_EQ(links, numbers);
    // Still on the fifth row.
    ASSERT_EQ(c->GetNextRecord(buffer.data()), LDB_NONE);
    EXPECT_EQ(GetRecordIDOf(buffer.data()), ids[5]);
  }
}

TEST_F(TIndexLinksTest, OrdersThatHideEntriesAreRefused) {
  auto c = OpenCursor("T");
  std::vector<std::int32_t> links{-1};
  c->SetIndexNumber(kPhysicalOrderSlot);
  EXPECT_FALSE(c->IndexWalk().IndexLinks(links));
  EXPECT_TRUE(links.empty());

  c->SetIndexName("ByI");
  std::uint8_t value[4];
  StoreLE32(value, 0);
  ASSERT_TRUE(TCursorTestAccess::SetComparisonRange(*c, opGreater, value));
  links = {-1};
  EXPECT_FALSE(c->IndexWalk().IndexLinks(links));
  EXPECT_TRUE(links.empty());
  c->ResetRange();
  EXPECT_TRUE(c->IndexWalk().IndexLinks(links));
  EXPECT_EQ(links.size(), kept_.size());
}

}  // namespace
}  // namespace ldb::cursortest
