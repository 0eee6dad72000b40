// A verification checks the keys of the records against each index in key
// order, and falls back to one look-up per record when it finds a
// difference. Both roads must give the same verdict: each damage of a table
// with several index levels (ascending, descending, case-insensitive and
// two-field indexes, repeated values, NULLs) is verified once with the keys
// gathered and once with no memory for them (the look-ups alone).
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/cursor/verify_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

constexpr int kRows = 3000;

class TVerifyKeyOrderTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
    auto cursor = OpenCursor("T");
    Rows = MakeRows(kRows, 11);
    Numbers = InsertFullRows(*cursor, Rows);
  }

  bool Verify(std::int64_t buildMemory, bool repair = false) {
    TDataCursor cursor(*Directory);
    cursor.SetTableName("T");
    cursor.Options().Exclusive = true;
    cursor.Maintenance().IndexBuildMemory = buildMemory;
    return cursor.Maintenance().VerifyTable(!repair, false, false, false, repair);
  }

  // The record IDs in every index's order.
  std::vector<std::vector<std::int32_t>> Orders() {
    auto c = OpenCursor("T");
    std::vector<std::vector<std::int32_t>> orders;
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    for (int slot = 0; slot <= c->GetTable()->IndexFile().GetSecondaryIndexCount(); ++slot) {
      c->SetIndexNumber(slot);
      auto& order = orders.emplace_back();
      for (c->SetToBegin(); c->GetNextRecord(image.data()) == LDB_NONE;)
        order.push_back(GetRecordIDOf(image.data()));
    }
    return orders;
  }

  // Key of record n in the cursor's current slot.
  static TKeyBuffer KeyOf(TDataCursor& cursor, std::int32_t n, bool recordId = false) {
    TRecord* record = nullptr;
    EXPECT_TRUE(TCursorTestAccess::GetRecord(cursor, n, record, false, true));
    TKeyBuffer key{};
    if (recordId)
      TCursorTestAccess::BuildRecordIDKey(cursor, record->GetBuffer(), key.data(), record->GetBuffer());
    else
      EXPECT_TRUE(TCursorTestAccess::BuildKey(cursor, record->GetBuffer(), key.data()));
    TCursorTestAccess::ReleaseRecord(cursor, record);
    return key;
  }

  std::vector<TRow> Rows;
  std::vector<std::int32_t> Numbers;
};

TEST_F(TVerifyKeyOrderTest, BothRoadsGiveTheSameVerdict) {
  struct TCase {
    const char* Name;
    bool Sound;
    std::function<void(TDataCursor&, std::vector<std::int32_t>&)> Damage;
  };
  const auto slotOf = [](const char* name) {
    for (std::size_t s = 0; s < IndexPlans().size(); ++s)
      if (std::string(IndexPlans()[s].Name) == name) return int(s);
    return -1;
  };
  const std::vector<TCase> cases = {
      {"sound", true, [](TDataCursor&, std::vector<std::int32_t>&) {}},
      {"secondary key missing (first)", false,
       [&](TDataCursor& c, std::vector<std::int32_t>& n) {
         TCursorTestAccess::SetIndexSlot(c, std::uint8_t(slotOf("ByI")));
         c.Maintenance().DeleteKey(KeyOf(c, n.front()).data());
       }},
      {"descending key missing (last)", false,
       [&](TDataCursor& c, std::vector<std::int32_t>& n) {
         TCursorTestAccess::SetIndexSlot(c, std::uint8_t(slotOf("BySDesc")));
         c.Maintenance().DeleteKey(KeyOf(c, n.back()).data());
       }},
      {"case-insensitive key points at another record", false,
       [&](TDataCursor& c, std::vector<std::int32_t>& n) {
         TCursorTestAccess::SetIndexSlot(c, std::uint8_t(slotOf("BySNoCase")));
         const TKeyBuffer key = KeyOf(c, n[100]);
         c.Maintenance().DeleteKey(key.data());
         c.Maintenance().InsertKey(key.data(), n[101]);
       }},
      {"two-field key filed again under another value", false,
       [&](TDataCursor& c, std::vector<std::int32_t>& n) {
         TCursorTestAccess::SetIndexSlot(c, std::uint8_t(slotOf("BySIDesc")));
         TKeyBuffer key = KeyOf(c, n[1500]);
         c.Maintenance().DeleteKey(key.data());
         key[1] ^= 0x01;
         c.Maintenance().InsertKey(key.data(), n[1500]);
       }},
      {"record-ID key missing", false,
       [&](TDataCursor& c, std::vector<std::int32_t>& n) {
         TCursorTestAccess::SetIndexSlot(c, kDeletedIndexSlot);
         c.Maintenance().DeleteKey(KeyOf(c, n[2000], true).data());
       }},
      {"record-ID keys of two records swapped", false,
       [&](TDataCursor& c, std::vector<std::int32_t>& n) {
         TCursorTestAccess::SetIndexSlot(c, kDeletedIndexSlot);
         const TKeyBuffer a = KeyOf(c, n[10], true), b = KeyOf(c, n[11], true);
         c.Maintenance().DeleteKey(a.data());
         c.Maintenance().DeleteKey(b.data());
         c.Maintenance().InsertKey(a.data(), n[11]);
         c.Maintenance().InsertKey(b.data(), n[10]);
       }},
  };
  std::vector<std::vector<std::int32_t>> sound;
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // A repair with rebuild builds the trees from the keys its check
    // gathered, or, without memory for them, record by record: both find
    // the same faults and leave the same sound table.
    std::vector<std::vector<std::int32_t>> repaired;
    for (std::int64_t memory : {std::int64_t(512) << 20, std::int64_t(0)}) {
      SCOPED_TRACE(memory);
      TearDown();
      SetUp();
      if (sound.empty()) sound = Orders();
      {
        auto cursor = OpenCursor("T");
        // Deleted records among the live ones: their keys leave the trees.
        std::vector<std::uint8_t> image(cursor->Layout().RecordSize);
        cursor->SetIndexNumber(kPhysicalOrderSlot);
        cursor->SetToBegin();
        for (int k = 0; cursor->GetNextRecord(image.data()) == LDB_NONE; ++k)
          if (k % 9 == 5) cursor->Changes().DeleteRecord(image.data(), false);
        t.Damage(*cursor, Numbers);
        Flush(*cursor->GetTable());
      }
      if (repaired.empty()) {
        const bool gathered = Verify(std::int64_t(512) << 20);
        const bool lookedUp = Verify(0);
        EXPECT_EQ(gathered, lookedUp);
        EXPECT_EQ(gathered, t.Sound);
      }
      EXPECT_EQ(Verify(memory, true), t.Sound);
      EXPECT_TRUE(Verify(memory));
      if (repaired.empty())
        repaired = Orders();
      else
        EXPECT_EQ(Orders(), repaired);
    }
    ASSERT_EQ(repaired.size(), sound.size());
    EXPECT_LT(repaired[1].size(), sound[1].size());
  }
}

TEST_F(TVerifyKeyOrderTest, EmptyAndOneRecordTablesVerify) {
  for (int rows : {0, 1}) {
    SCOPED_TRACE(rows);
    TearDown();
    TCursorFixture::SetUp();
    CreateTable("T");
    {
      auto cursor = OpenCursor("T");
      Rows = MakeRows(rows, 3);
      Numbers = InsertFullRows(*cursor, Rows);
    }
    EXPECT_TRUE(Verify(std::int64_t(512) << 20));
    EXPECT_TRUE(Verify(0));
  }
}

}  // namespace
}  // namespace ldb::cursortest
