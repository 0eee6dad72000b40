// Index changes beyond add and delete: progress while filling, deleting by
// slot, descriptor updates, and the rebuild after a lost index file.
#include <filesystem>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

class TIndexChangesTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
  }

  std::unique_ptr<TDataCursor> OpenExclusive() {
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName("T");
    c->Options().Exclusive = true;
    c->Open();
    return c;
  }
};

TEST_F(TIndexChangesTest, AddIndexReportsRisingProgressEndingAtOneHundred) {
  Session->SetProgressSteps(4);
  auto c = OpenExclusive();
  auto rows = MakeRows(200, 5);
  InsertRows(*c, rows);
  std::vector<int> percents;
  c->Callbacks().SetIndexProgressCallback([&](TDataCursor&, int p) { percents.push_back(p); });
  TIndexDescriptor d;
  d.SetName("ByI2");
  d.SetFieldNumber(0, kI);
  c->Maintenance().AddIndex(d);
  EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100}));
}

TEST_F(TIndexChangesTest, DeleteIndexSlotMovesTheLaterSlotsDown) {
  auto c = OpenExclusive();
  auto rows = MakeRows(80, 9);
  InsertRows(*c, rows);
  const int before = c->GetTable()->IndexFile().GetSecondaryIndexCount();
  const std::string next = TableIndexDescriptor(*c, 2).Name();
  c->SetIndexNumber(2);
  c->Maintenance().DeleteIndexSlot(1);
  EXPECT_EQ(c->GetTable()->IndexFile().GetSecondaryIndexCount(), before - 1);
  EXPECT_EQ(TableIndexDescriptor(*c, 1).Name(), next);
  EXPECT_EQ(c->Index().Slot, kPrimarySlot);
  c->SetIndexNumber(1);
  EXPECT_EQ(c->Navigator().RecordCount(), 80);
}

TEST_F(TIndexChangesTest, UpdateIndexDescriptorRenamesTheCurrentIndex) {
  auto c = OpenExclusive();
  c->SetIndexName("ByS");
  std::array<std::uint16_t, kMaxIndexFields> fields{};
  fields[0] = kS;
  c->Maintenance().UpdateIndexDescriptor(c->Index().Slot, "ByText", fields);
  EXPECT_EQ(TCursorTestAccess::IndexName(*c), "ByText");
  c->SetIndexName("ByI");
  c->SetIndexName("ByText");
  EXPECT_EQ(TCursorTestAccess::IndexName(*c), "ByText");
}

TEST_F(TIndexChangesTest, ALostIndexFileIsRebuiltFromTheRecords) {
  std::vector<std::int32_t> live;
  {
    auto c = OpenCursor("T");
    auto rows = MakeRows(150, 13);
    const auto numbers = InsertRows(*c, rows);
    std::vector<std::int32_t> gone;
    for (std::size_t k = 0; k < numbers.size(); ++k)
      if (k % 5 == 2) gone.push_back(numbers[k]);
      else live.push_back(rows[k].Id);
    DeleteRecords(*c, gone);
  }
  std::filesystem::path idx;
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    if (entry.path().extension() == ".IDX" || entry.path().extension() == ".idx") idx = entry.path();
  ASSERT_FALSE(idx.empty());
  std::filesystem::remove(idx);

  auto plain = std::make_unique<TDataCursor>(*Directory);
  plain->SetTableName("T");
  EXPECT_NE(CodeOf([&] { plain->Open(); }), LDB_NONE);

  for (bool repair : {true, false}) {
    SCOPED_TRACE(repair);
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName("T");
    c->Options().RepairIndex = repair;
    c->Open();
    EXPECT_TRUE(c->GetTable()->IndexFile().GetInternalPrimaryIndex());
    EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(live.size()));
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    std::vector<std::int32_t> ids;
    c->SetToBegin();
    while (c->GetNextRecord(buffer.data()) == LDB_NONE && ids.size() <= live.size())
      ids.push_back(GetRecordIDOf(buffer.data()));
    EXPECT_EQ(ids, live);
  }
}

}  // namespace
}  // namespace ldb::cursortest
