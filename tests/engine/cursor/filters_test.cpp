// Cursor filters: every condition shape gives the same records answered
// from the indexes and answered record by record, and the same as SQLite
// over rows without NULLs; the filter list, its errors and the bitmaps'
// upkeep.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/filter.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "engine/cursor/cursor_filters.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

// The test table with its primary index alone: every condition on I and S
// is answered record by record.
TTableDefinition PlainDefinition() {
  TTableDefinition def = TestDefinition();
  for (std::size_t slot = 1; slot < IndexPlans().size(); ++slot) def.Indexes[slot] = TIndexDescriptor{};
  def.SecondaryIndexCount = 0;
  return def;
}

// Descending orders only: a descending index on S and an index whose one
// field, I, is descending.
TTableDefinition DescendingDefinition() {
  TTableDefinition def = TestDefinition();
  for (std::size_t slot = 1; slot < IndexPlans().size(); ++slot) def.Indexes[slot] = TIndexDescriptor{};
  TIndexDescriptor& s = def.Indexes[1];
  s.SetName("BySDesc");
  s.SetFieldCount(1);
  s.SetFieldNumber(0, kS);
  s.SetKeySize(std::uint16_t(kStringKey + 4));
  s.SetDescending(true);
  TIndexDescriptor& i = def.Indexes[2];
  i.SetName("ByIFieldDesc");
  i.SetFieldCount(1);
  i.SetFieldNumber(0, kI);
  i.SetFieldDescending(0, true);
  i.SetKeySize(5 + 4);
  def.SecondaryIndexCount = 2;
  return def;
}

struct TFilterRun {
  bool CaseInsensitive = false;
  bool NoPartialCompare = false;
  bool EstimateCounts = false;
  bool CostCheck = false;
};

class TFilterTest : public TCursorFixture {
 protected:
  // Fills table "T" (with the test indexes) and "P" (without) with the same
  // rows, deletes the same records from both, and mirrors the rest.
  void Fill(bool withNulls, int count, std::uint32_t seed, bool withDeletes = true, std::uint16_t language = 0) {
    for (auto [name, def] : {std::pair{"T", TestDefinition()}, std::pair{"P", PlainDefinition()},
                             std::pair{"D", DescendingDefinition()}}) {
      def.LanguageId = language;
      CreateTable(name, def);
    }
    Rows = MakeRows(count, seed);
    if (!withNulls)
      for (TRow& row : Rows)
        if (!row.S) row.S = "q";
    for (const char* name : {"T", "P", "D"}) {
      auto writer = OpenCursor(name);
      std::vector<TRow> rows = Rows;
      const std::vector<std::int32_t> numbers = InsertRows(*writer, rows);
      std::vector<std::int32_t> deleted;
      for (std::size_t k = 0; k < numbers.size(); ++k)
        if (withDeletes && k % 9 == 4) deleted.push_back(numbers[k]);
      DeleteRecords(*writer, deleted);
      if (std::string(name) == "T") {
        for (std::size_t k = 0; k < rows.size(); ++k)
          if (!withDeletes || k % 9 != 4) Sql.Insert(rows[k]);
      }
      writer->Close();
    }
  }

  static std::vector<std::int32_t> VisibleIds(TDataCursor& c) {
    std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
    std::vector<std::int32_t> ids;
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == LDB_NONE && ids.size() < 100000)
      ids.push_back(GetRecordIDOf(buffer.data()));
    EXPECT_EQ(c.Navigator().RecordCount(), std::int32_t(ids.size()));
    // The same records backwards, in the reverse order.
    std::vector<std::int32_t> backwards;
    c.SetToEnd();
    while (c.GetPriorRecord(buffer.data()) == LDB_NONE && backwards.size() < 100000)
      backwards.insert(backwards.begin(), GetRecordIDOf(buffer.data()));
    EXPECT_EQ(backwards, ids);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The records a filter lets through, and the level its analysis gave.
  // One cursor per table and order, kept open; each filter is dropped again.
  std::vector<std::int32_t> Filtered(const std::string& table, const std::string& text, const TFilterRun& run,
                                     int order, int* level = nullptr) {
    std::unique_ptr<TDataCursor>& c = Cursors[{table, order}];
    if (!c) {
      c = OpenCursor(table, order == kPhysicalOrderSlot);
      if (order != kPhysicalOrderSlot) c->SetIndexNumber(order);
    }
    const TFilterHandle f = c->Filters().AddFilter({.Text = text,
                                                       .EstimateCounts = run.EstimateCounts,
                                                       .CostCheck = run.CostCheck,
                                                       .CaseInsensitive = run.CaseInsensitive,
                                                       .NoPartialCompare = run.NoPartialCompare});
    c->Filters().ActivateFilter(f);
    if (level) *level = c->Filters().FindFilter(f)->Level;
    std::vector<std::int32_t> ids = VisibleIds(*c);
    c->Filters().DropFilter(f);
    EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(Sql.Count("1 = 1")));
    return ids;
  }

  void TearDown() override {
    Cursors.clear();
    TCursorFixture::TearDown();
  }

  std::vector<TRow> Rows;
  TSqlite Sql;
  std::map<std::pair<std::string, int>, std::unique_ptr<TDataCursor>> Cursors;
};

struct TShape {
  const char* Filter;
  const char* Sqlite;  // the same condition in SQLite; nullptr when there is none
  int Level;           // the analysis' level on the indexed table
};

// Conditions of every shape; SQLite's texts use GLOB where the filter's
// LIKE and prefix forms match case-sensitively.
const std::vector<TShape>& Shapes() {
  static const std::vector<TShape> shapes = {
      {"I = 0", "i = 0", 2},
      {"I <> 0", "i <> 0", 2},
      {"I < 5", "i < 5", 2},
      {"I <= 5", "i <= 5", 2},
      {"I > 5", "i > 5", 2},
      {"I >= -3", "i >= -3", 2},
      {"5 < I", "i > 5", 2},
      {"I = 2147483647", "i = 2147483647", 2},
      {"I > 2147483647", "i > 2147483647", 2},
      {"I < -2147483648", "i < -2147483648", 2},
      {"I IN (1, 2, 3, -1)", "i IN (1, 2, 3, -1)", 2},
      {"I NOT IN (1, 2)", "i NOT IN (1, 2)", 2},
      {"I BETWEEN -10 AND 10", "i BETWEEN -10 AND 10", 2},
      {"I NOT BETWEEN -10 AND 10", "i NOT BETWEEN -10 AND 10", 2},
      {"I BETWEEN 10 AND -10", "i BETWEEN 10 AND -10", 2},
      {"ID >= 100", "id >= 100", 2},
      {"S = 'ab'", "s = 'ab'", 2},
      {"S <> 'a'", "s <> 'a'", 2},
      {"S < 'b'", "s < 'b'", 2},
      {"S <= 'b'", "s <= 'b'", 2},
      {"S > 'b'", "s > 'b'", 2},
      {"S >= 'aA'", "s >= 'aA'", 2},
      {"S LIKE 'a%'", "s GLOB 'a*'", 2},
      {"S NOT LIKE 'a%'", "NOT s GLOB 'a*'", 2},
      {"S = 'ab*'", "s GLOB 'ab*'", 2},
      {"S LIKE '%b%'", "s GLOB '*b*'", 0},
      {"S IS NULL", "s IS NULL", 2},
      {"S IS NOT NULL", "s IS NOT NULL", 2},
      {"S BETWEEN 'a' AND 'b'", "s BETWEEN 'a' AND 'b'", 2},
      {"S IN ('a', 'B', 'zz')", "s IN ('a', 'B', 'zz')", 2},
      {"UPPER(S) = UPPER('ab')", "upper(s) = 'AB'", 2},
      {"I > 0 AND S = 'a'", "i > 0 AND s = 'a'", 2},
      {"I > 0 OR S = 'a'", "i > 0 OR s = 'a'", 2},
      {"NOT (I = 0)", "NOT (i = 0)", 2},
      {"NOT (I > 0 OR S < 'b')", "NOT (i > 0 OR s < 'b')", 2},
      {"I > 0 AND S LIKE '%b%'", "i > 0 AND s GLOB '*b*'", 1},
      {"S LIKE '%b%' AND I > 0", "s GLOB '*b*' AND i > 0", 1},
      {"I > 0 OR S LIKE '%b%'", "i > 0 OR s GLOB '*b*'", 0},
      {"(I = 1 OR I = 2) AND NOT (S = 'a')", "(i = 1 OR i = 2) AND NOT (s = 'a')", 2},
      {"I IN (1, 2) OR S BETWEEN 'a' AND 'b'", "i IN (1, 2) OR s BETWEEN 'a' AND 'b'", 2},
      {"NOT (I BETWEEN 0 AND 100) AND S >= 'b' AND ID < 200",
       "NOT (i BETWEEN 0 AND 100) AND s >= 'b' AND id < 200", 2},
      {"OCCURS('a' IN S) > 0", "instr(s, 'a') > 0", 0},
      {"1 = 1", "1 = 1", 0},
      {"1 = 0", "1 = 0", 0},
      {"I + 1 > 5 AND I < 100000", "i + 1 > 5 AND i < 100000", 1},
      // Both bounds of one column: one key range between them.
      {"I >= -3 AND I < 5", "i >= -3 AND i < 5", 2},
      {"I < 5 AND I > -3", "i < 5 AND i > -3", 2},
      {"I > 5 AND I <= 5", "i > 5 AND i <= 5", 2},
      {"I >= 5 AND I <= 5", "i >= 5 AND i <= 5", 2},
      {"I > 10 AND I < -10", "i > 10 AND i < -10", 2},
      {"I >= -2147483648 AND I <= 2147483647", "i >= -2147483648 AND i <= 2147483647", 2},
      {"I > 2147483647 AND I < 0", "i > 2147483647 AND i < 0", 2},
      {"ID > 20 AND ID <= 180", "id > 20 AND id <= 180", 2},
      {"I > 0 AND ID < 100", "i > 0 AND id < 100", 2},
      {"S >= 'a' AND S < 'b'", "s >= 'a' AND s < 'b'", 2},
      {"S > 'aA' AND S <= 'b'", "s > 'aA' AND s <= 'b'", 2},
  };
  return shapes;
}

// Every shape over rows without NULLs: the indexed table in three orders and
// with the complement scans, the table without indexes, and SQLite agree.
TEST_F(TFilterTest, EveryShapeAgreesByIndexByRecordsAndWithSqlite) {
  Fill(false, 220, 11);
  for (const TShape& shape : Shapes()) {
    SCOPED_TRACE(shape.Filter);
    const auto scanned = Filtered("P", shape.Filter, {}, kPhysicalOrderSlot);
    int level = -1;
    EXPECT_EQ(Filtered("T", shape.Filter, {}, 0, &level), scanned);
    EXPECT_EQ(level, shape.Level);
    EXPECT_EQ(Filtered("T", shape.Filter, {false, false, false, true}, 2), scanned);
    EXPECT_EQ(Filtered("T", shape.Filter, {false, false, true, true}, kPhysicalOrderSlot), scanned);
    EXPECT_EQ(Filtered("T", shape.Filter, {}, 3), scanned);
    EXPECT_EQ(Filtered("D", shape.Filter, {}, 1), scanned);
    EXPECT_EQ(Filtered("D", shape.Filter, {false, false, false, true}, kPhysicalOrderSlot), scanned);
    if (shape.Sqlite) {
      EXPECT_EQ(scanned, Sql.Ids(std::string("SELECT id FROM t WHERE ") + shape.Sqlite + " ORDER BY id"));
    }
  }
}

// With NULL strings the index road still gives what the evaluator gives
// record by record (a NULL string compares as an empty text; "=" and "<>"
// treat NULL as a value).
TEST_F(TFilterTest, EveryShapeAgreesByIndexAndByRecordsWithNulls) {
  Fill(true, 120, 5);
  std::vector<std::string> texts;
  for (const TShape& shape : Shapes()) texts.push_back(shape.Filter);
  for (const char* extra : {"S = NULL", "S <> NULL", "I = NULL", "I <> NULL", "S > NULL", "I >= NULL",
                            "S IN ('a', NULL)", "I NOT IN (1, NULL)", "I BETWEEN NULL AND 5",
                            "I NOT BETWEEN 0 AND NULL", "S BETWEEN NULL AND 'b'"})
    texts.push_back(extra);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (const TFilterRun& run : {TFilterRun{}, TFilterRun{true, false}}) {
      SCOPED_TRACE(run.CaseInsensitive ? (run.NoPartialCompare ? "no case, no partial" : "no case") : "plain");
      const auto scanned = Filtered("P", text, run, kPhysicalOrderSlot);
      EXPECT_EQ(Filtered("T", text, run, 0), scanned);
      TFilterRun costly = run;
      costly.CostCheck = true;
      EXPECT_EQ(Filtered("T", text, costly, kPhysicalOrderSlot), scanned);
      EXPECT_EQ(Filtered("D", text, costly, 2), scanned);
    }
  }
}

// A table with a language compares its strings by the locale: both roads
// still agree, case-insensitive keys included.
TEST_F(TFilterTest, EveryShapeAgreesByIndexAndByRecordsInALocale) {
  Fill(true, 120, 21, true, std::uint16_t(kEnglishUsaLocale));
  for (const TShape& shape : Shapes()) {
    SCOPED_TRACE(shape.Filter);
    for (const TFilterRun& run : {TFilterRun{}, TFilterRun{true, false}}) {
      const auto scanned = Filtered("P", shape.Filter, run, kPhysicalOrderSlot);
      EXPECT_EQ(Filtered("T", shape.Filter, run, 0), scanned);
      EXPECT_EQ(Filtered("D", shape.Filter, run, 1), scanned);
    }
  }
}

TEST_F(TFilterTest, CaseInsensitiveOptionUsesTheNoCaseIndexAndAgreesWithSqlite) {
  Fill(false, 300, 3);
  const TFilterRun noCase{true, false};
  int level = -1;
  const auto ids = Filtered("T", "S = 'ab'", noCase, 0, &level);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(ids, Filtered("P", "S = 'ab'", noCase, kPhysicalOrderSlot));
  EXPECT_EQ(ids, Sql.Ids("SELECT id FROM t WHERE upper(s) = 'AB' ORDER BY id"));
  EXPECT_EQ(Filtered("T", "S = 'a*'", noCase, 1), Sql.Ids("SELECT id FROM t WHERE upper(s) GLOB 'A*' ORDER BY id"));
  // Without partial compares a trailing '*' is an ordinary character.
  const TFilterRun whole{true, true};
  for (const char* text : {"S = 'a*'", "S <> 'ab*'", "S = NULL", "S <> NULL", "S IN ('a', 'Bb')"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Filtered("T", text, whole, 0), Filtered("P", text, whole, kPhysicalOrderSlot));
  }
}

// A BETWEEN with a NULL bound selects nothing on both roads; NOT BETWEEN
// then selects every record.
TEST_F(TFilterTest, BetweenWithANullBoundIsEmpty) {
  Fill(true, 200, 9);
  for (const char* table : {"T", "P"}) {
    EXPECT_TRUE(Filtered(table, "I BETWEEN NULL AND 5", {}, kPhysicalOrderSlot).empty());
    EXPECT_TRUE(Filtered(table, "S BETWEEN 'a' AND NULL", {}, 0).empty());
    EXPECT_EQ(Filtered(table, "I NOT BETWEEN NULL AND 5", {}, kPhysicalOrderSlot),
              Sql.Ids("SELECT id FROM t ORDER BY id"));
  }
}

TEST_F(TFilterTest, AnalysisLevelsAndAndOrdering) {
  Fill(false, 100, 1);
  auto c = OpenCursor("T");
  const std::uint8_t order = c->Index().Slot;
  const TFilterHandle f =
      c->Filters().AddFilter({.Text = "S LIKE '%x%' AND I = 3", .EstimateCounts = true});
  // The optimised condition is moved first.
  ASSERT_NE(c->Filters().FindFilter(f)->Tree, nullptr);
  EXPECT_EQ(c->Filters().FindFilter(f)->Level, 1);
  EXPECT_EQ(c->Filters().FindFilter(f)->Tree->Left->OptimizeLevel, 2);
  EXPECT_EQ(c->Filters().FindFilter(f)->Tree->Right->OptimizeLevel, 0);
  EXPECT_GE(c->Filters().FindFilter(f)->Tree->Left->EstimatedCount, 0);
  EXPECT_EQ(c->Index().Slot, order);
  // A comparison with a constant first is turned around.
  const TFilterHandle g =
      c->Filters().AddFilter({.Text = "5 < I"});
  EXPECT_EQ(c->Filters().FindFilter(g)->Tree->Code, opGreater);
  EXPECT_EQ(c->Filters().FindFilter(g)->Tree->Left->TokenClass, tcColumn);
  EXPECT_EQ(c->Filters().FindFilter(g)->Level, 2);
  // An IN list with a column among its items stays with record reads.
  const TFilterHandle h =
      c->Filters().AddFilter({.Text = "I IN (1, ID)"});
  EXPECT_EQ(c->Filters().FindFilter(h)->Level, 0);
}

// An index is worth reading unless its keys cost more bytes than reading
// the candidate records.
TEST_F(TFilterTest, IndexWorthUsingWeighsKeyBytesAgainstRecordBytes) {
  Fill(false, 10, 3);
  auto c = OpenCursor("T");
  const TFilterHandle f =
      c->Filters().AddFilter({.Text = "I = 1"});
  const std::int32_t record = c->Layout().RecordSize;
  struct TCase {
    int Level;
    std::int32_t Cost, Candidates;
    bool Worth;
  } cases[] = {{0, -1, 100, false}, {2, -1, 0, true},           {1, -1, 5, true},
               {2, record * 10, 10, true}, {2, record * 10 + 1, 10, false}, {2, 0, 0, true}};
  for (const TCase& k : cases)
    EXPECT_EQ(c->Filters().FindFilter(f)->IndexWorthUsing(k.Level, k.Cost, k.Candidates), k.Worth) << k.Cost;
  // Dropping a filter in physical order counts the visible records again.
  auto p = OpenCursor("T", true);
  const TFilterHandle g =
      p->Filters().AddFilter({.Text = "I = 123456789", .EstimateCounts = true, .CostCheck = true});
  p->Filters().ActivateFilter(g);
  EXPECT_EQ(p->Navigator().RecordCount(), 0);
  p->Filters().DropFilter(g);
  EXPECT_EQ(p->Navigator().RecordCount(), Sql.Count("1 = 1"));
  EXPECT_EQ(TCursorTestAccess::GetRangeLast(*p), Sql.Count("1 = 1"));
}

TEST_F(TFilterTest, CostCheckDeclinesAnIndexForMostOfTheTable) {
  Fill(false, 200, 2);
  auto c = OpenCursor("T", true);
  const TFilterHandle wide =
      c->Filters().AddFilter({.Text = "ID > 0", .EstimateCounts = true, .CostCheck = true});
  EXPECT_EQ(c->Filters().FindFilter(wide)->Level, 0);
  EXPECT_TRUE(c->Filters().FindFilter(wide)->Tree->IndexDeclined);
  const TFilterHandle both =
      c->Filters().AddFilter({.Text = "ID > 0 AND I = 3", .EstimateCounts = true, .CostCheck = true});
  EXPECT_EQ(c->Filters().FindFilter(both)->Level, 2);
  c->Filters().ActivateFilter(both);
  EXPECT_EQ(VisibleIds(*c), Sql.Ids("SELECT id FROM t WHERE i = 3 ORDER BY id"));
}

TEST_F(TFilterTest, FilterListLimitsAndErrors) {
  Fill(false, 20, 4);
  auto c = OpenCursor("T");
  auto addText = [&](const std::string& text) {
    return c->Filters().AddFilter({.Text = text, .EstimateCounts = true, .CostCheck = true});
  };
  std::vector<TFilterHandle> added;
  for (std::size_t i = 0; i < kMaxFilters; ++i) added.push_back(addText("I > " + std::to_string(i)));
  EXPECT_EQ(CodeOf([&] { addText("I > 0"); }), LDB_INTERNALLIMIT);
  c->Filters().DropFilter(added.back());
  // The new filter may live where the dropped one did: its handle is still
  // new, and the stale one names nothing.
  const TFilterHandle again = addText("I > 0");
  EXPECT_NE(again, kAllFilters);
  EXPECT_EQ(std::count(added.begin(), added.end(), again), 0);
  EXPECT_EQ(c->Filters().FindFilter(added.back()), nullptr);
  EXPECT_EQ(CodeOf([&] { c->Filters().DropFilter(added.back()); }), LDB_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { c->Filters().ActivateFilter(added.back()); }), LDB_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { c->Filters().DeactivateFilter(added.back()); }), LDB_NOSUCHFILTER);
  EXPECT_EQ(c->Filters().List().size(), kMaxFilters);
  ASSERT_NE(c->Filters().FindFilter(again), nullptr);
  // Drop and add many times over: no handle comes back.
  std::set<TFilterHandle> seen(added.begin(), added.end());
  seen.insert(again);
  TFilterHandle last = again;
  for (int i = 0; i < 200; ++i) {
    c->Filters().DropFilter(last);
    last = addText("I > " + std::to_string(i));
    EXPECT_TRUE(seen.insert(last).second) << i;
  }
  c->Filters().DropFilter(kAllFilters);
  EXPECT_TRUE(c->Filters().List().empty());
  for (const char* bad : {"   ", "S", "I >", "NOSUCH = 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CodeOf([&] { addText(bad); }), LDB_INVALIDFILTER);
  }
  try {
    addText(" ");
    FAIL();
  } catch (const ELDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("filter expression is empty"), std::string::npos) << e.what();
  }
  try {
    addText("S");
    FAIL();
  } catch (const ELDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("must be a boolean expression"), std::string::npos) << e.what();
  }
  EXPECT_EQ(CodeOf([&] { c->Filters().AddFilter({.EstimateCounts = true, .CostCheck = true}); }),
            LDB_INVALIDFILTER);
  EXPECT_TRUE(c->Filters().List().empty());
}

TEST_F(TFilterTest, CallbackSeesOnlyRecordsThatPassedTheTextFilter) {
  Fill(false, 200, 8);
  auto c = OpenCursor("T");
  std::set<std::int32_t> seen;
  const TFilterHandle text =
      c->Filters().AddFilter({.Text = "I > 0", .EstimateCounts = true, .CostCheck = true});
  const TFilterHandle callback = c->Filters().AddFilter(
      {.UserData = &seen,
       .Callback = [](void* data, TDataCursor& cursor, const std::uint8_t* record, std::int32_t) {
         bool isNull = true;
         std::uint8_t value[4] = {};
         cursor.Fields().GetField(kI, record, isNull, value);
         static_cast<std::set<std::int32_t>*>(data)->insert(std::int32_t(LoadLE32(value)));
         return LoadLE32(value) % 2 == 0;
       },
       .Late = true,
       .EstimateCounts = true,
       .CostCheck = true});
  EXPECT_EQ(c->Filters().List().front().get(), c->Filters().FindFilter(text));
  c->Filters().ActivateFilter(kAllFilters);
  EXPECT_TRUE(c->Filters().FindFilter(callback)->Late);
  for (std::int32_t i : seen) EXPECT_GT(i, 0);
  EXPECT_EQ(VisibleIds(*c), Sql.Ids("SELECT id FROM t WHERE i > 0 AND i % 2 = 0 ORDER BY id"));
}

// A scan does not move the cursor: while it tests record n, the records the
// file may read ahead with n are the ones the scan visits next, wherever the
// cursor stands and whichever filter gave the candidates.
TEST_F(TFilterTest, AScanReadsAheadFromTheRecordItTests) {
  Fill(false, 300, 8, false);
  constexpr std::int32_t kLimit = 40;
  for (const int order : {int(kPhysicalOrderSlot), 1})
    for (const bool candidates : {false, true}) {
      SCOPED_TRACE(testing::Message() << "order " << order << (candidates ? " after an index filter" : ""));
      auto c = OpenCursor("T", order == kPhysicalOrderSlot);
      if (order != kPhysicalOrderSlot) c->SetIndexNumber(order);
      TCursorTestAccess::PositionLast(*c);
      std::map<std::int32_t, std::int32_t> runs;  // record tested: consecutive records counted from it
      if (candidates) c->Filters().AddFilter({.Text = "I > 0", .EstimateCounts = true, .CostCheck = true});
      c->Filters().AddFilter({.UserData = &runs,
                    .Callback =
                        [](void* data, TDataCursor& cursor, const std::uint8_t*, std::int32_t n) {
                          (*static_cast<std::map<std::int32_t, std::int32_t>*>(data))[n] =
                              TCursorTestAccess::CountConsecutiveRecords(cursor, kLimit, 1);
                          return true;
                        },
                    .Late = true});
      c->Filters().ActivateFilter(kAllFilters);
      ASSERT_FALSE(runs.empty());
      if (!candidates) EXPECT_EQ(std::int32_t(runs.size()), TCursorTestAccess::PhysicalRecordCount(*c));
      for (const auto& [n, run] : runs) {
        std::int32_t expected = 1;
        while (expected < kLimit && runs.count(n + expected)) ++expected;
        EXPECT_EQ(run, expected) << "record " << n;
      }
    }
}

TEST_F(TFilterTest, DeactivatingTheOnlyFilterGivesTheRangeCountAgain) {
  Fill(false, 300, 6);
  auto c = OpenCursor("T");
  c->SetIndexNumber(1);
  std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
  low[0] = high[0] = 1;
  EncodeIntegerKey(-20, low.data() + 1);
  EncodeIntegerKey(20, high.data() + 1);
  c->SetRange(true, low.data(), 1, high.data(), 1);
  const std::int32_t rangeCount = c->Navigator().RecordCount();
  EXPECT_EQ(rangeCount, Sql.Count("i BETWEEN -20 AND 20"));
  const TFilterHandle f =
      c->Filters().AddFilter({.Text = "S < 'b'", .EstimateCounts = true, .CostCheck = true});
  c->Filters().ActivateFilter(f);
  EXPECT_TRUE(c->Filters().UseBitmap());
  EXPECT_EQ(VisibleIds(*c), Sql.Ids("SELECT id FROM t WHERE i BETWEEN -20 AND 20 AND s < 'b' ORDER BY id"));
  c->Filters().DeactivateFilter(f);
  EXPECT_FALSE(c->Filters().UseBitmap());
  EXPECT_EQ(c->Navigator().RecordCount(), rangeCount);
  // Changing the range with an active filter rebuilds its candidates.
  c->Filters().ActivateFilter(f);
  c->ResetRange();
  EXPECT_EQ(VisibleIds(*c), Sql.Ids("SELECT id FROM t WHERE s < 'b' ORDER BY id"));
}

TEST_F(TFilterTest, ReplacedExpressionIsEvaluatedAtOnce) {
  Fill(false, 300, 12);
  auto c = OpenCursor("T", true);
  const TFilterHandle f =
      c->Filters().AddFilter({.Text = "I = 0", .Late = true});
  EXPECT_EQ(CodeOf([&] {
              TExpTree tree(CopyExpressionTree(c->Filters().FindFilter(f)->Tree));
              c->Filters().ReplaceFilterExpression(tree.get(), f);
              tree.release();
            }),
            LDB_NOSUCHFILTER);
  c->Filters().ActivateFilter(f);
  for (int v : {1, -1, 0, 7, 1000}) {
    const TFilterHandle source =
        c->Filters().AddFilter({.Text = "I = " + std::to_string(v)});
    TExpToken* tree = CopyExpressionTree(c->Filters().FindFilter(source)->Tree);
    c->Filters().DropFilter(source);
    c->Filters().ReplaceFilterExpression(tree, f);
    EXPECT_EQ(c->Filters().FindFilter(f)->Level, 2);
    EXPECT_EQ(VisibleIds(*c), Sql.Ids("SELECT id FROM t WHERE i = " + std::to_string(v) + " ORDER BY id"));
  }
}

// Records written through the cursor are tested at once; deleted ones
// leave every bitmap.
TEST_F(TFilterTest, RecordChangesKeepTheBitmapsCurrent) {
  Fill(false, 100, 13);
  for (int order : {int(kPhysicalOrderSlot), 1}) {
    SCOPED_TRACE(order);
    auto c = OpenCursor("T", order == kPhysicalOrderSlot);
    if (order != kPhysicalOrderSlot) c->SetIndexNumber(order);
    const TFilterHandle f =
        c->Filters().AddFilter({.Text = "I = 4242", .EstimateCounts = true, .CostCheck = true});
    c->Filters().ActivateFilter(f);
    const std::int32_t before = c->Navigator().RecordCount();
    std::vector<TRow> rows = {{0, 4242, std::string("new")}, {0, 17, std::string("other")}};
    const auto numbers = InsertRows(*c, rows);
    for (std::int32_t n : numbers) {
      TRecord* record = nullptr;
      ASSERT_TRUE(TCursorTestAccess::GetRecord(*c, n, record, false, true));
      std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + c->Layout().RecordSize);
      TCursorTestAccess::ReleaseRecord(*c, record);
      c->Filters().FilterRecordChanged(n, image.data());
    }
    EXPECT_EQ(c->Navigator().RecordCount(), before + 1);
    EXPECT_TRUE(c->Filters().VisibleBitmap().IsSet(numbers[0]));
    EXPECT_FALSE(c->Filters().VisibleBitmap().IsSet(numbers[1]));
    DeleteRecords(*c, {numbers[0]});
    c->Filters().FilterRecordDeleted(numbers[0]);
    EXPECT_EQ(c->Navigator().RecordCount(), before);
    EXPECT_FALSE(c->Filters().FindFilter(f)->Bitmap->IsSet(numbers[0]));
    DeleteRecords(*c, {numbers[1]});
    c->Filters().FilterRecordDeleted(numbers[1]);
  }
}

// Appends and deletes through the cursor's own record changes, with a text
// filter and a per-row condition of the kind a join replaces.
TEST_F(TFilterTest, AppendedAndDeletedRecordsFollowTheFilters) {
  // The record changes reuse deleted slots, whose record-ID keys the test
  // helpers do not write: no deletes beforehand.
  Fill(false, 120, 15, false);
  for (int order : {int(kPhysicalOrderSlot), 2}) {
    SCOPED_TRACE(order);
    auto c = OpenCursor("T", order == kPhysicalOrderSlot);
    if (order != kPhysicalOrderSlot) c->SetIndexNumber(order);
    const TFilterHandle text =
        c->Filters().AddFilter({.Text = "S >= 'a'", .EstimateCounts = true, .CostCheck = true});
    const TFilterHandle row =
        c->Filters().AddFilter({.Text = "I = 7", .Late = true});
    c->Filters().ActivateFilter(kAllFilters);
    const std::int32_t before = c->Navigator().RecordCount();
    EXPECT_EQ(before, Sql.Count("s >= 'a' AND i = 7"));
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    for (const TRow& r : {TRow{0, 7, std::string("passes")}, TRow{0, 7, std::string("Fails")},
                          TRow{0, 8, std::string("fails")}}) {
      c->Changes().InitRecordDefaults(image.data());
      FillRecord(*c, image.data(), r);
      c->Changes().AppendRecord(image.data(), true);
    }
    EXPECT_EQ(c->Navigator().RecordCount(), before + 1);
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    c->SetToBegin();
    std::int32_t seen = 0;
    while (c->GetNextRecord(buffer.data()) == LDB_NONE) ++seen;
    EXPECT_EQ(seen, before + 1);
    // The appended record that passes goes again (rows filled by the test
    // helpers have no record-ID keys to take back).
    c->SetToBegin();
    bool found = false;
    while (!found && c->GetNextRecord(buffer.data()) == LDB_NONE) {
      bool isNull = true;
      std::uint8_t value[kStringSize + 1] = {};
      c->Fields().GetField(kS, buffer.data(), isNull, value);
      found = !isNull && std::string(reinterpret_cast<const char*>(value)) == "passes";
    }
    ASSERT_TRUE(found);
    c->Changes().DeleteRecord(buffer.data(), true);
    EXPECT_EQ(c->Navigator().RecordCount(), before);
    EXPECT_FALSE(c->Filters().VisibleBitmap().IsSet(GetRecordLinkOf(buffer.data())));
    EXPECT_FALSE(c->Filters().FindFilter(text)->Bitmap->IsSet(GetRecordLinkOf(buffer.data())));
    // The per-row condition again, now answered from its short list.
    const TFilterHandle source =
        c->Filters().AddFilter({.Text = "I = 8"});
    TExpToken* tree = CopyExpressionTree(c->Filters().FindFilter(source)->Tree);
    c->Filters().DropFilter(source);
    c->Filters().ReplaceFilterExpression(tree, row);
    EXPECT_EQ(c->Navigator().RecordCount(), Sql.Count("s >= 'a' AND i = 8") + 1);
    c->Close();
    auto fresh = OpenCursor("T");
    Sql.Exec("DELETE FROM t");
    fresh->SetToBegin();
    while (fresh->GetNextRecord(buffer.data()) == LDB_NONE) {
      TRow r;
      r.Id = GetRecordIDOf(buffer.data());
      bool isNull = true;
      std::uint8_t value[kStringSize + 1] = {};
      fresh->Fields().GetField(kI, buffer.data(), isNull, value);
      r.I = std::int32_t(LoadLE32(value));
      fresh->Fields().GetField(kS, buffer.data(), isNull, value);
      if (!isNull) r.S = std::string(reinterpret_cast<const char*>(value));
      Sql.Insert(r);
    }
  }
}

// Records another cursor writes are seen at the filtered cursor's next
// operation: its bitmaps are built again.
TEST_F(TFilterTest, ChangesByAnotherCursorRebuildTheBitmaps) {
  Fill(false, 80, 16, false);
  int written78 = 0;
  for (int order : {int(kPhysicalOrderSlot), 1}) {
    SCOPED_TRACE(order);
    written78 += 2;
    auto reader = OpenCursor("T", order == kPhysicalOrderSlot);
    if (order != kPhysicalOrderSlot) reader->SetIndexNumber(order);
    const TFilterHandle f =
        reader->Filters().AddFilter({.Text = "I = 77", .Late = true});
    reader->Filters().ActivateFilter(f);
    const std::int32_t before = int(VisibleIds(*reader).size());
    auto writer = OpenCursor("T");
    std::vector<std::uint8_t> image(writer->Layout().RecordSize);
    for (const TRow& r : {TRow{0, 77, std::string("x")}, TRow{0, 77, std::nullopt}, TRow{0, 78, std::string("y")}}) {
      writer->Changes().InitRecordDefaults(image.data());
      FillRecord(*writer, image.data(), r);
      writer->Changes().AppendRecord(image.data(), false);
    }
    EXPECT_EQ(int(VisibleIds(*reader).size()), before + 2);
    // The per-row condition is evaluated over the grown table too.
    const TFilterHandle source =
        reader->Filters().AddFilter({.Text = "I = 78"});
    TExpToken* tree = CopyExpressionTree(reader->Filters().FindFilter(source)->Tree);
    reader->Filters().DropFilter(source);
    writer->Changes().InitRecordDefaults(image.data());
    FillRecord(*writer, image.data(), TRow{0, 78, std::string("z")});
    writer->Changes().AppendRecord(image.data(), false);
    reader->Filters().ReplaceFilterExpression(tree, f);
    EXPECT_EQ(int(VisibleIds(*reader).size()), written78 + Sql.Count("i = 78"));
  }
}

// Rows inserted or changed through a filtered cursor are placed at once,
// each by its own record's bit: what the cursor shows and counts is what a
// cursor opened afresh with the same filters and range shows. An inserted
// row that matches is seen and one that does not is not; a changed row
// leaves when it stops matching.
TEST_F(TFilterTest, InsertedAndChangedRowsAreSeenAsAFreshCursorSeesThem) {
  Fill(false, 150, 21, false);
  struct TSetup {
    const char* Name;
    int Order;
    std::vector<std::pair<const char*, bool>> Filters;  // text, late
    bool Range;                                          // I between -50 and 50 (index 1)
    bool (*Matches)(const TRow&);
  };
  const std::vector<TSetup> setups = {
      {"one filter, physical order", kPhysicalOrderSlot, {{"I > 0", false}}, false,
       [](const TRow& r) { return r.I > 0; }},
      {"one filter, index order", 1, {{"I > 0", false}}, false, [](const TRow& r) { return r.I > 0; }},
      {"a filter and a late one", kPhysicalOrderSlot, {{"I > 0", false}, {"S < 'm'", true}}, false,
       [](const TRow& r) { return r.I > 0 && *r.S < "m"; }},
      {"a range and a filter", 1, {{"S < 'm'", false}}, true,
       [](const TRow& r) { return r.I >= -50 && r.I <= 50 && *r.S < "m"; }},
      {"no filter, physical order", kPhysicalOrderSlot, {}, false, [](const TRow&) { return true; }},
  };
  const auto open = [&](const TSetup& setup) {
    auto c = OpenCursor("T", setup.Order == kPhysicalOrderSlot);
    if (setup.Order != kPhysicalOrderSlot) c->SetIndexNumber(setup.Order);
    if (setup.Range) {
      std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
      low[0] = high[0] = 1;
      EncodeIntegerKey(-50, low.data() + 1);
      EncodeIntegerKey(50, high.data() + 1);
      c->SetRange(true, low.data(), 1, high.data(), 1);
    }
    for (const auto& [text, late] : setup.Filters)
      c->Filters().ActivateFilter(c->Filters().AddFilter({.Text = text, .Late = late}));
    return c;
  };
  const auto sees = [](const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const TSetup& setup : setups) {
    SCOPED_TRACE(setup.Name);
    auto c = open(setup);
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    // Rows that match every setup, none, or the first filter alone.
    for (const TRow& r : {TRow{0, 5, std::string("abc")}, TRow{0, -5, std::string("abc")},
                          TRow{0, 7, std::string("zzz")}, TRow{0, 9, std::string("b")}}) {
      SCOPED_TRACE(r.I);
      c->Changes().InitRecordDefaults(image.data());
      FillRecord(*c, image.data(), r);
      c->Changes().AppendRecord(image.data(), true);
      const std::int32_t id = GetRecordIDOf(image.data());
      const std::vector<std::int32_t> ids = VisibleIds(*c);
      EXPECT_EQ(ids, VisibleIds(*open(setup)));
      EXPECT_EQ(sees(ids, id), setup.Matches(r));
    }
    // The first visible row changed so that it no longer matches (or, with
    // no filter, still does).
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(image.data()), LDB_NONE);
    const std::int32_t id = GetRecordIDOf(image.data());
    ASSERT_EQ(c->GetCurrentRecord(image.data(), true), LDB_NONE);
    const TRow changed{0, -70, std::string("zzz")};
    FillRecord(*c, image.data(), changed);
    c->Changes().ModifyRecord(image.data(), true, false);
    const std::vector<std::int32_t> ids = VisibleIds(*c);
    EXPECT_EQ(ids, VisibleIds(*open(setup)));
    EXPECT_EQ(sees(ids, id), setup.Matches(changed));
  }
}

// A filter made again per outer row of a join (Repeated) whose equality
// names a column no index holds lists the records by value at its first
// evaluation, and answers from the lists after: every evaluation, the first
// included, gives SQLite's rows, with values close together and far apart,
// NULLs and deleted records among them, a value no record holds, further
// AND terms on either side of the equality, and records another cursor
// adds, changes and deletes between two evaluations.
TEST_F(TFilterTest, RepeatedEqualityListsByValueFromItsFirstEvaluation) {
  for (const int spread : {1, 100003}) {
    SCOPED_TRACE(spread);
    const std::string name = spread == 1 ? "Near" : "Far";
    CreateTable(name, PlainDefinition());
    TSqlite sql;
    sql.Exec("CREATE TABLE u(id INTEGER PRIMARY KEY, i INTEGER, s TEXT)");
    const auto value = [&](int v) { return std::to_string(std::int64_t(v) * spread); };
    auto writer = OpenCursor(name);
    std::vector<std::uint8_t> image(writer->Layout().RecordSize);
    const auto append = [&](std::optional<int> i, const std::string& s) {
      writer->Changes().InitRecordDefaults(image.data());
      FillRecord(*writer, image.data(), TRow{0, i.value_or(0) * spread, s});
      if (!i) writer->Fields().SetField(kI, image.data(), false, false, nullptr);
      writer->Changes().AppendRecord(image.data(), false);
    };
    for (int k = 0; k < 600; ++k)
      append(k % 10 == 3 ? std::nullopt : std::optional<int>((k * 7) % 23 - 5), std::string(1, char('a' + k % 26)));
    std::vector<std::int32_t> gone;
    writer->SetToBegin();
    for (int k = 0; writer->GetNextRecord(image.data()) == LDB_NONE; ++k)
      if (k % 9 == 4) gone.push_back(GetRecordLinkOf(image.data()));
    writer->Changes().DeleteRecords(gone);
    // The oracle holds what a fresh cursor reads.
    const auto mirror = [&] {
      sql.Exec("DELETE FROM u");
      auto fresh = OpenCursor(name);
      std::vector<std::uint8_t> buffer(fresh->Layout().RecordSize);
      fresh->SetToBegin();
      while (fresh->GetNextRecord(buffer.data()) == LDB_NONE) {
        bool isNull = true;
        std::uint8_t field[kStringSize + 1] = {};
        fresh->Fields().GetField(kI, buffer.data(), isNull, field);
        const std::string i = isNull ? "NULL" : std::to_string(std::int32_t(LoadLE32(field)));
        fresh->Fields().GetField(kS, buffer.data(), isNull, field);
        const std::string s = isNull ? "NULL" : "'" + std::string(reinterpret_cast<const char*>(field)) + "'";
        sql.Exec("INSERT INTO u VALUES (" + std::to_string(GetRecordIDOf(buffer.data())) + ", " + i + ", " + s + ")");
      }
    };
    // The first record of value `from` (NULL: a NULL one) gets `to`.
    const auto change = [&](std::optional<int> from, std::optional<int> to) {
      writer->SetToBegin();
      while (writer->GetNextRecord(image.data()) == LDB_NONE) {
        bool isNull = true;
        std::uint8_t field[4] = {};
        writer->Fields().GetField(kI, image.data(), isNull, field);
        if (isNull != !from || (from && std::int32_t(LoadLE32(field)) != *from * spread)) continue;
        ASSERT_EQ(writer->GetCurrentRecord(image.data(), true), LDB_NONE);
        StoreLE32(field, std::uint32_t(to.value_or(0) * spread));
        writer->Fields().SetField(kI, image.data(), false, false, to ? field : nullptr);
        writer->Changes().ModifyRecord(image.data(), true, false);
        return;
      }
      ADD_FAILURE() << "no record to change";
    };
    const auto removeAll = [&](int v) {
      std::vector<std::int32_t> numbers;
      writer->SetToBegin();
      while (writer->GetNextRecord(image.data()) == LDB_NONE) {
        bool isNull = true;
        std::uint8_t field[4] = {};
        writer->Fields().GetField(kI, image.data(), isNull, field);
        if (!isNull && std::int32_t(LoadLE32(field)) == v * spread) numbers.push_back(GetRecordLinkOf(image.data()));
      }
      writer->Changes().DeleteRecords(numbers);
    };
    mirror();
    auto reader = OpenCursor(name, true);
    const TFilterHandle f = reader->Filters().AddFilter({.Text = "I = " + value(3), .Late = true, .Repeated = true});
    reader->Filters().ActivateFilter(f);
    // Answered from the lists: a short known list of records.
    EXPECT_TRUE(reader->Filters().FindFilter(f)->SparseKnown);
    EXPECT_EQ(VisibleIds(*reader), sql.Ids("SELECT id FROM u WHERE i = " + value(3) + " ORDER BY id"));
    struct TStep {
      const char* Change;
      std::function<void()> Make;
      std::string Condition;
    };
    const std::vector<TStep> steps = {
        {"none", [] {}, "I = " + value(-5)},
        {"none, a value no record holds", [] {}, "I = " + value(40)},
        {"none, the value NULLs would read as", [] {}, "I = 0"},
        {"none, an AND term after", [] {}, "I = " + value(4) + " AND S >= 'm'"},
        {"none, an AND term before", [] {}, "S < 'k' AND I = " + value(6)},
        {"another cursor appends", [&] { append(6, "q"); }, "I = " + value(6)},
        {"another cursor appends a NULL", [&] { append(std::nullopt, "n"); }, "I = " + value(6) + " AND S < 'z'"},
        {"another cursor changes one away", [&] { change(6, 11); }, "I = " + value(6)},
        {"another cursor changes one to it", [&] { change(-2, 6); }, "I = " + value(6)},
        {"another cursor makes a NULL its value", [&] { change(std::nullopt, 17); }, "I = " + value(17)},
        {"another cursor makes one NULL", [&] { change(17, std::nullopt); }, "I = " + value(17)},
        {"another cursor deletes all of it", [&] { removeAll(9); }, "I = " + value(9)},
        {"none, the deleted value again", [] {}, "I = " + value(9) + " AND S > 'a'"},
    };
    for (const TStep& step : steps) {
      SCOPED_TRACE(step.Change + std::string(": ") + step.Condition);
      step.Make();
      mirror();
      const TFilterHandle source = reader->Filters().AddFilter({.Text = step.Condition});
      TExpToken* tree = CopyExpressionTree(reader->Filters().FindFilter(source)->Tree);
      reader->Filters().DropFilter(source);
      reader->Filters().ReplaceFilterExpression(tree, f);
      std::string where = step.Condition;
      EXPECT_EQ(VisibleIds(*reader), sql.Ids("SELECT id FROM u WHERE " + where + " ORDER BY id"));
    }
  }
}

TEST_F(TFilterTest, CloneCarriesTheFilters) {
  Fill(false, 200, 14);
  auto c = OpenCursor("T");
  const TFilterHandle f =
      c->Filters().AddFilter({.Text = "I < 0", .EstimateCounts = true, .CostCheck = true});
  c->Filters().ActivateFilter(f);
  auto copy = c->Clone();
  ASSERT_EQ(copy->Filters().List().size(), 1u);
  EXPECT_TRUE(copy->Filters().List()[0]->Active);
  EXPECT_EQ(VisibleIds(*copy), Sql.Ids("SELECT id FROM t WHERE i < 0 ORDER BY id"));
}

}  // namespace
}  // namespace ldb::cursortest

// ---- TEXTSEARCH through the full-text index -----------------------------------------------------

namespace ldb::cursortest {
namespace {

enum : int { kTitleField = 2, kNotesField = 3, kNumField = 4 };
constexpr int kTitleChars = 30;

TTableDefinition TextTableDefinition(bool textIndex) {
  TTableDefinition def;
  def.Fields = {MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc),
                MakeField(kTitleField, "Title", kFieldString, kTitleChars),
                MakeField(kNotesField, "Notes", kFieldBlob, 0, kSubtypeMemo), MakeField(kNumField, "Num", kFieldInteger)};
  TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(5);
  primary.SetUnique(true);
  if (textIndex) {
    TIndexDescriptor& text = def.Indexes[kTextIndexSlot];
    text.SetName("Sys Text");
    text.SetKeySize(68);
    text.SetCompression(kcBoth);
    text.SetFieldCount(2);
    text.SetFieldNumber(0, kTitleField);
    text.SetFieldNumber(1, kNotesField);
  }
  return def;
}

class TTextFilterTest : public TCursorFixture {
 protected:
  // The same records in "X" (with the full-text index) and "Y" (without);
  // a few are deleted again.
  void Fill(int count) {
    Fill(count, {"cat", "Dog", "category", "the", "of", "data", "DATABASE", "bird", "in", "x-ray"});
  }
  void Fill(int count, const std::vector<std::string>& kWords) {
    const std::uint32_t words = std::uint32_t(kWords.size());
    for (const char* name : {"X", "Y"}) {
      CreateTable(name, TextTableDefinition(std::string(name) == "X"));
      auto c = OpenCursor(name);
      std::uint32_t seed = 99;
      auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
      };
      std::vector<std::uint8_t> image(c->Layout().RecordSize);
      for (int k = 0; k < count; ++k) {
        c->Changes().InitRecordDefaults(image.data());
        std::string title, notes;
        for (std::uint32_t w = next() % 3; w > 0; --w) title += std::string(kWords[next() % words]) + " ";
        for (std::uint32_t w = next() % 9; w > 0; --w) notes += std::string(kWords[next() % words]) + (next() % 2 ? ", " : " ");
        title.resize(std::min<std::size_t>(title.size(), kTitleChars));
        std::uint8_t text[kTitleChars + 1] = {};
        std::memcpy(text, title.data(), title.size());
        c->Fields().SetField(kTitleField, image.data(), false, false, title.empty() ? nullptr : text);
        std::uint8_t num[4];
        StoreLE32(num, next() % 10);
        c->Fields().SetField(kNumField, image.data(), false, false, num);
        std::int64_t size = 0;
        ASSERT_EQ(c->Blobs().OpenBlob(kNotesField, image.data(), size, true, false), LDB_NONE);
        if (!notes.empty()) {
          ASSERT_EQ(c->Blobs().PutBlob(kNotesField, image.data(), false, 0, reinterpret_cast<const std::uint8_t*>(notes.data()),
                               std::int64_t(notes.size())),
                    LDB_NONE);
        }
        c->Changes().AppendRecord(image.data(), false);
      }
      // Every seventh record goes again.
      std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
      c->SetToBegin();
      for (int k = 0; c->GetNextRecord(buffer.data()) == LDB_NONE; ++k)
        if (k % 7 == 3) c->Changes().DeleteRecord(buffer.data(), false);
    }
  }

  std::vector<std::int32_t> Filtered(const std::string& table, const std::string& text, int* level = nullptr) {
    auto c = OpenCursor(table);
    const TFilterHandle f =
        c->Filters().AddFilter({.Text = text, .EstimateCounts = true, .CostCheck = true});
    if (level) *level = c->Filters().FindFilter(f)->Level;
    c->Filters().ActivateFilter(f);
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    std::vector<std::int32_t> ids;
    c->SetToBegin();
    while (c->GetNextRecord(buffer.data()) == LDB_NONE) ids.push_back(GetRecordIDOf(buffer.data()));
    EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(ids.size()));
    return ids;
  }
};

TEST_F(TTextFilterTest, TextSearchByTheIndexAgreesWithTheRecordTest) {
  Fill(150);
  struct TCase {
    const char* Filter;
    int Level;
  };
  const TCase cases[] = {
      {"TEXTSEARCH('cat' IN Notes)", 2},
      {"TEXTSEARCH('CAT dog' IN Notes)", 2},
      {"TEXTSEARCH('cat*' IN Notes)", 2},
      {"TEXTSEARCH('data*' IN Title)", 2},
      {"TEXTSEARCH('x-ray' IN Notes)", 2},
      {"TEXTSEARCH('the' IN Notes)", 2},
      {"TEXTSEARCH('the of IN' IN Title)", 2},
      {"TEXTSEARCH('' IN Notes)", 2},
      {"TEXTSEARCH('nothing' IN Notes)", 2},
      {"TEXTSEARCH('cat' IN Notes) = FALSE", 2},
      {"TEXTSEARCH('cat' IN Notes) <> TRUE", 2},
      {"TEXTSEARCH('cat' IN Notes) <> FALSE", 2},
      {"NOT TEXTSEARCH('bird' IN Notes)", 2},
      {"TEXTSEARCH('dog' IN Notes) AND Num > 4", 1},
      {"TEXTSEARCH('dog' IN Notes) OR TEXTSEARCH('bird' IN Title)", 2},
      {"TEXTSEARCH('the' IN Notes) = FALSE", 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Filter);
    int level = -1;
    const auto indexed = Filtered("X", c.Filter, &level);
    EXPECT_EQ(level, c.Level);
    EXPECT_EQ(indexed, Filtered("Y", c.Filter));
  }
  // A search of stop words alone keeps every record, as the record test does.
  EXPECT_EQ(Filtered("X", "TEXTSEARCH('the of' IN Notes)"), Filtered("X", "1 = 1"));
  EXPECT_TRUE(Filtered("X", "TEXTSEARCH('the' IN Notes) = FALSE").empty());
}

// OCCURS of a text in an indexed field, with or without case: the words of
// the index name the records that may hold it and those records answer, so
// both tables give the same records; where a word's key could miss a record
// (a stop word, a character dropped from words or ending them, a lower-case
// form that is dropped) the records alone answer.
TEST_F(TTextFilterTest, OccursByTheIndexAgreesWithTheRecordTest) {
  const std::string longWord = std::string(58, 'q') + "xxTailEnd";  // cut at 60 in the index
  Fill(300, {"Sunset", "sunSET", "don't", "sun'set", "sun-set", "the", "Then", "\xFF" "es", "\x9F" "es", "\xFC" "ber",
             "\xDC" "BER", "x_y", "cat", "Dog", longWord, "e-mail", "a"});
  struct TCase {
    const char* Filter;
    int Level;
  };
  const TCase cases[] = {
      {"OCCURS(UPPER('sunset') IN UPPER(Notes)) > 0", 2},
      {"OCCURS(UPPER('sunset') IN UPPER(Title)) > 0", 2},
      {"OCCURS('Sunset' IN Notes) > 0", 2},
      {"OCCURS('sunSET' IN Title) > 0", 2},
      {"OCCURS('un' IN Notes) > 0", 2},
      {"OCCURS(UPPER('dont') IN UPPER(Notes)) > 0", 2},
      {"OCCURS(UPPER('ont') IN UPPER(Notes)) > 0", 2},
      {"OCCURS(UPPER('es') IN UPPER(Notes)) > 0", 2},
      {"OCCURS(UPPER('\xFC') IN UPPER(Notes)) > 0", 2},
      {"OCCURS('\xFC' IN Notes) > 0", 2},
      {"OCCURS(UPPER('x_y') IN UPPER(Notes)) > 0", 2},
      {"OCCURS(UPPER('tailend') IN UPPER(Notes)) > 0", 2},
      {"OCCURS(UPPER('qqqq') IN UPPER(Notes)) > 0", 2},
      {"OCCURS(UPPER('nothing') IN UPPER(Notes)) > 0", 2},
      {"NOT (OCCURS(UPPER('cat') IN UPPER(Notes)) > 0)", 2},
      {"OCCURS(UPPER('cat') IN UPPER(Notes)) > 0 OR OCCURS(UPPER('dog') IN UPPER(Title)) > 0", 2},
      {"OCCURS(UPPER('cat') IN UPPER(Notes)) > 0 AND Num > 4", 1},
      // The records answer alone.
      {"OCCURS(UPPER('he') IN UPPER(Notes)) > 0", 0},
      {"OCCURS(UPPER('n-s') IN UPPER(Notes)) > 0", 0},
      {"OCCURS(UPPER('n''s') IN UPPER(Notes)) > 0", 0},
      {"OCCURS(UPPER('\x9F') IN UPPER(Notes)) > 0", 0},
      {"OCCURS('' IN Notes) > 0", 0},
      {"OCCURS(UPPER('sunset') IN UPPER(Notes)) > 1", 0},
      {"OCCURS(UPPER('sunset') IN LOWER(Notes)) > 0", 0},
      {"OCCURS(UPPER('sunset') IN UPPER(Notes)) > 0 OR Num > 4", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Filter);
    int level = -1;
    const auto indexed = Filtered("X", c.Filter, &level);
    EXPECT_EQ(level, c.Level);
    EXPECT_EQ(indexed, Filtered("Y", c.Filter));
  }
  // The search finds records, and only some: the cases test something.
  const auto some = Filtered("X", "OCCURS(UPPER('sunset') IN UPPER(Notes)) > 0");
  EXPECT_FALSE(some.empty());
  EXPECT_LT(some.size(), Filtered("X", "1 = 1").size());
  EXPECT_FALSE(Filtered("X", "OCCURS(UPPER('tailend') IN UPPER(Notes)) > 0").empty());
}

}  // namespace
}  // namespace ldb::cursortest

