// A cursor opened in physical order on a table with deleted records, some of
// them taken again by new rows, shows exactly the live records whatever its
// first move: the open leaves the visible set to be worked out by the move
// that needs it.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "tests/engine/cursor/cursor_test_support.h"

namespace ldb::cursortest {
namespace {
namespace deleted_gaps_navigation_test_local {

// A record's physical number and its value of I, which is unique per row.
struct TSeen {
  std::int32_t Link;
  std::int32_t I;
  bool operator==(const TSeen&) const = default;
};

TSeen SeenOf(const TDataCursor& c, const std::uint8_t* image) {
  bool isNull = false;
  std::uint8_t value[8] = {};
  c.Fields().GetField(kI, image, isNull, value);
  return {GetRecordLinkOf(image), std::int32_t(LoadLE32(value))};
}

class TDeletedGapsNavigation : public TCursorFixture {};

TEST_F(TDeletedGapsNavigation, EveryFirstMoveOfAFreshCursorSeesTheLiveRecords) {
  constexpr int kRows = 700;
  CreateTable("t");
  std::set<std::int32_t> live;  // values of I
  {
    auto writer = OpenCursor("t", true);
    std::vector<std::uint8_t> image(writer->Layout().RecordSize);
    for (int k = 1; k <= kRows; ++k) {
      writer->Changes().InitRecordDefaults(image.data());
      FillRecord(*writer, image.data(), TRow{0, k, std::string(1, char('a' + k % 26))});
      writer->Changes().AppendRecord(image.data(), false);
    }
    std::vector<TSeen> rows;
    writer->SetToBegin();
    while (writer->GetNextRecord(image.data()) == LDB_NONE) rows.push_back(SeenOf(*writer, image.data()));
    ASSERT_EQ(rows.size(), std::size_t(kRows));
    // The first records, a run across word edges in the middle, and the last.
    std::vector<std::int32_t> gone;
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (k < 45 || (k >= 300 && k < 420) || k + 1 == rows.size())
        gone.push_back(rows[k].Link);
      else
        live.insert(rows[k].I);
    writer->Changes().DeleteRecords(gone);
    writer->Close();
  }
  // New rows take some of the deleted records again, through a cursor that
  // was itself opened over the gaps.
  {
    auto writer = OpenCursor("t", true);
    std::vector<std::uint8_t> image(writer->Layout().RecordSize);
    for (int k = 0; k < 30; ++k) {
      writer->Changes().InitRecordDefaults(image.data());
      FillRecord(*writer, image.data(), TRow{0, 100000 + k, std::string("new")});
      writer->Changes().AppendRecord(image.data(), false);
      live.insert(100000 + k);
    }
    writer->Close();
  }
  const std::int32_t count = std::int32_t(live.size());

  // The walk forward of a fresh cursor: physical numbers rise, and the rows
  // are the live ones.
  std::vector<TSeen> forward;
  {
    auto c = OpenCursor("t", true);
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    EXPECT_EQ(c->Navigator().RecordCount(), count);
    while (c->GetNextRecord(buffer.data()) == LDB_NONE && forward.size() <= live.size())
      forward.push_back(SeenOf(*c, buffer.data()));
  }
  ASSERT_EQ(forward.size(), live.size());
  std::set<std::int32_t> walkedValues;
  for (std::size_t k = 0; k < forward.size(); ++k) {
    walkedValues.insert(forward[k].I);
    if (k > 0) EXPECT_LT(forward[k - 1].Link, forward[k].Link);
  }
  EXPECT_EQ(walkedValues, live);

  // Each way of a fresh cursor's first move, against that walk.
  struct TMove {
    const char* Name;
    std::function<std::vector<TSeen>(TDataCursor&, std::uint8_t*)> Run;
    std::function<std::vector<TSeen>()> Expected;
  };
  const auto walk = [](TDataCursor& c, std::uint8_t* b, bool next) {
    std::vector<TSeen> seen;
    while ((next ? c.GetNextRecord(b) : c.GetPriorRecord(b)) == LDB_NONE && seen.size() < 100000)
      seen.push_back(SeenOf(c, b));
    return seen;
  };
  const std::vector<TMove> moves = {
      {"prior from the end", [&](TDataCursor& c, std::uint8_t* b) {
         c.SetToEnd();
         return walk(c, b, false);
       },
       [&] { return std::vector<TSeen>(forward.rbegin(), forward.rend()); }},
      {"begin, then next", [&](TDataCursor& c, std::uint8_t* b) {
         c.SetToBegin();
         return walk(c, b, true);
       },
       [&] { return forward; }},
      {"prior at the start", [&](TDataCursor& c, std::uint8_t* b) {
         EXPECT_EQ(c.GetPriorRecord(b), LDB_BOF);
         return walk(c, b, true);
       },
       [&] { return forward; }},
      {"by number, then on", [&](TDataCursor& c, std::uint8_t* b) {
         std::vector<TSeen> seen;
         for (const std::int32_t n : {count / 2, 1, count, 46}) {
           EXPECT_TRUE(c.SetToRecordNumber(n));
           EXPECT_EQ(c.GetCurrentRecord(b), LDB_NONE);
           EXPECT_EQ(c.Navigator().RecordNumber(), n);
           seen.push_back(SeenOf(c, b));
         }
         EXPECT_EQ(c.GetPriorRecord(b), LDB_NONE);
         seen.push_back(SeenOf(c, b));
         return seen;
       },
       [&] {
         return std::vector<TSeen>{forward[std::size_t(count / 2 - 1)], forward[0], forward[std::size_t(count - 1)],
                                   forward[45], forward[44]};
       }},
      {"a filter", [&](TDataCursor& c, std::uint8_t* b) {
         c.Filters().ActivateFilter(c.Filters().AddFilter({.Text = "I > 500"}));
         EXPECT_EQ(c.Navigator().RecordCount(), std::int32_t(std::count_if(forward.begin(), forward.end(), [](const TSeen& s) {
                     return s.I > 500;
                   })));
         return walk(c, b, true);
       },
       [&] {
         std::vector<TSeen> kept;
         for (const TSeen& s : forward)
           if (s.I > 500) kept.push_back(s);
         return kept;
       }},
      {"an index order", [&](TDataCursor& c, std::uint8_t* b) {
         c.SetIndexNumber(1, true);
         EXPECT_EQ(c.Navigator().RecordCount(), count);
         std::vector<TSeen> seen = walk(c, b, true);
         std::sort(seen.begin(), seen.end(), [](const TSeen& x, const TSeen& y) { return x.Link < y.Link; });
         return seen;
       },
       [&] { return forward; }},
  };
  for (const TMove& move : moves) {
    SCOPED_TRACE(move.Name);
    auto c = OpenCursor("t", true);
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    EXPECT_EQ(move.Run(*c, buffer.data()), move.Expected());
  }
}

}  // namespace deleted_gaps_navigation_test_local
}  // namespace
}  // namespace ldb::cursortest
