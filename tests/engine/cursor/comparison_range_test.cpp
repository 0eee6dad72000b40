// Key ranges of single comparisons on the first field of an index, checked
// against the same WHERE clause in SQLite, the boundary values of the
// integer type included.
#include "engine/expressions/exp_token.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

// Selects key ranges on T's indexes through SetComparisonRange and holds each result against
// SQLite. SetUp writes the same 600 rows to the table and to SQLite, so a query with the same
// WHERE and ORDER BY gives the expected ids. Check sets a range, then compares the return value,
// the record count and the ids that Walk reads in order.
class TComparisonRangeTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
    auto writer = OpenCursor("T");
    Rows = MakeRows(600, 11);
    InsertRows(*writer, Rows);
    for (const TRow& row : Rows) Sql.Insert(row);
    writer->Close();
  }

  std::vector<std::int32_t> Walk(TDataCursor& c) {
    std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
    std::vector<std::int32_t> ids;
    c.SetToBegin();
    // The size test stops a cursor that never reports its end: one id more than there are rows
    // already makes the comparison fail.
    while (c.GetNextRecord(buffer.data()) == LDB_NONE && ids.size() <= Rows.size())
      ids.push_back(GetRecordIDOf(buffer.data()));
    return ids;
  }

  void Check(TDataCursor& c, int code, const std::uint8_t* value, const std::string& where, const std::string& order) {
    SCOPED_TRACE(where);
    const bool found = TCursorTestAccess::SetComparisonRange(c, code, value);
    const auto expected = Sql.Ids("SELECT id FROM t WHERE " + where + " ORDER BY " + order);
    // The return value must be false exactly when no row matches.
    EXPECT_EQ(found, !expected.empty());
    EXPECT_EQ(c.Navigator().RecordCount(), std::int32_t(expected.size()));
    EXPECT_EQ(Walk(c), expected);
  }

  std::vector<TRow> Rows;
  TSqlite Sql;
};

struct TOp {
  int Code;
  const char* Sql;
};
const TOp kOps[] = {{opGreater, ">"}, {opGreaterEqual, ">="}, {opLess, "<"},
                    {opLessEqual, "<="}, {opEqual, "="}};

TEST_F(TComparisonRangeTest, IntegerComparisonsAgreeWithSqliteAtEveryBoundary) {
  auto c = OpenCursor("T");
  c->SetIndexName("ByI");
  // The extremes and their neighbours matter because "i > 2147483647" has no next value to start
  // from, while "i > 2147483646" may still match one.
  const std::int32_t values[] = {INT32_MIN, INT32_MIN + 1, -26, -1, 0, 1, 24, INT32_MAX - 1, INT32_MAX};
  for (const TOp& op : kOps)
    for (std::int32_t v : values) {
      std::uint8_t value[4];
      StoreLE32(value, std::uint32_t(v));
      Check(*c, op.Code, value, std::string("i ") + op.Sql + " " + std::to_string(v), "i, id");
    }
}

TEST_F(TComparisonRangeTest, StepsPastEitherEndSelectNothing) {
  auto c = OpenCursor("T");
  c->SetIndexName("ByI");
  std::uint8_t value[4];
  StoreLE32(value, std::uint32_t(INT32_MAX));
  EXPECT_FALSE(TCursorTestAccess::SetComparisonRange(*c, opGreater, value));
  EXPECT_EQ(c->Navigator().RecordCount(), 0);
  StoreLE32(value, std::uint32_t(INT32_MIN));
  EXPECT_FALSE(TCursorTestAccess::SetComparisonRange(*c, opLess, value));
  EXPECT_EQ(c->Navigator().RecordCount(), 0);

  TKeyBuffer key{};
  // Five bytes of 0xFF leave no byte to take the carry, and five zeros none to borrow from, so
  // both steps report failure.
  key.fill(0xFF);
  EXPECT_FALSE(TCursorTestAccess::IncrementKey(*c, key.data(), 5));
  key.fill(0);
  EXPECT_FALSE(TCursorTestAccess::DecrementKey(*c, key.data(), 5));
  // 00 00 00 00 FF plus one carries into the byte before it and gives 00 00 00 01 00.
  key[4] = 0xFF;
  ASSERT_TRUE(TCursorTestAccess::IncrementKey(*c, key.data(), 5));
  EXPECT_EQ(key[3], 1);
  EXPECT_EQ(key[4], 0);
}

TEST_F(TComparisonRangeTest, StringComparisonsInAscendingAndDescendingIndexes) {
  auto c = OpenCursor("T");
  const std::pair<const char*, const char*> orders[] = {{"ByS", "s, id"}, {"BySDesc", "s DESC, id DESC"}, {"BySIDesc", "s, i DESC, id"}};
  const char* texts[] = {"a", "aA", "b", "zzzzzzzzzzzz", "A"};
  for (const auto& [index, order] : orders) {
    c->SetIndexName(index);
    for (const TOp& op : kOps)
      for (const char* text : texts) {
        // Only the letters are copied; the zeroed buffer supplies the terminator.
        std::uint8_t value[kStringSize + 1] = {};
        std::memcpy(value, text, std::strlen(text));
        Check(*c, op.Code, value, std::string("s ") + op.Sql + " '" + text + "'", order);
      }
    // A null value pointer stands for NULL, so the SQL side needs IS NULL: "s = NULL" would match
    // no row.
    Check(*c, opEqual, nullptr, "s IS NULL", order);
    Check(*c, opNotEqual, nullptr, "s IS NOT NULL", order);
  }
}

}  // namespace
}  // namespace ldb::cursortest
