// A run of records a filtered cursor deletes in one call leaves its bitmaps
// and its count as a cursor opened afterwards builds them: runs across word
// edges, rising, falling and in no order, with records outside the range
// and the filters among them.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/filter.h"
#include "tests/engine/cursor/cursor_test_support.h"

namespace ldb::cursortest {
namespace {
namespace deleted_run_filters_test_local {

class TDeletedRunFilters : public TCursorFixture {
 protected:
  // Rows of I from -18 to 18 and S from 'a' to 'z', in that order of
  // records; their record numbers.
  std::vector<std::int32_t> FillTable(const std::string& name, int rows) {
    CreateTable(name);
    auto writer = OpenCursor(name);
    std::vector<std::uint8_t> image(writer->Layout().RecordSize);
    for (int k = 0; k < rows; ++k) {
      writer->Changes().InitRecordDefaults(image.data());
      FillRecord(*writer, image.data(), TRow{0, k % 37 - 18, std::string(1, char('a' + k % 26))});
      writer->Changes().AppendRecord(image.data(), false);
    }
    std::vector<std::int32_t> numbers;
    writer->SetToBegin();
    while (writer->GetNextRecord(image.data()) == LDB_NONE) numbers.push_back(GetRecordLinkOf(image.data()));
    std::sort(numbers.begin(), numbers.end());
    writer->Close();
    return numbers;
  }

  // The records the cursor shows, stepped through; its count must agree.
  static std::vector<std::int32_t> Visible(TDataCursor& c) {
    std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
    std::vector<std::int32_t> numbers;
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == LDB_NONE && numbers.size() < 100000)
      numbers.push_back(GetRecordLinkOf(buffer.data()));
    EXPECT_EQ(c.Navigator().RecordCount(), std::int32_t(numbers.size()));
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
};

TEST_F(TDeletedRunFilters, ARunDeletedInOneCallLeavesTheBitmapsAFreshCursorBuilds) {
  struct TFilterText {
    const char* Text;
    bool Late;
    bool Repeated;
  };
  struct TSetup {
    const char* Name;
    int Order;  // kPhysicalOrderSlot or an index
    bool Range;
    std::vector<TFilterText> Filters;
  };
  const std::vector<TSetup> setups = {
      {"a range and a filter", 1, true, {{"S < 'm'", false, false}}},
      {"a filter in physical order", kPhysicalOrderSlot, false, {{"I > 0", false, false}}},
      {"two filters, one listing its records", kPhysicalOrderSlot, false,
       {{"S > 'c'", false, false}, {"I = 7", true, true}}},
  };
  for (std::size_t s = 0; s < setups.size(); ++s) {
    const TSetup& setup = setups[s];
    SCOPED_TRACE(setup.Name);
    const std::string name = "T" + std::to_string(s);
    const std::vector<std::int32_t> records = FillTable(name, 400);
    ASSERT_EQ(records.size(), 400u);
    std::vector<TFilterHandle> handles;
    const auto open = [&](std::vector<TFilterHandle>* made) {
      auto c = OpenCursor(name, setup.Order == kPhysicalOrderSlot);
      if (setup.Order != kPhysicalOrderSlot) c->SetIndexNumber(setup.Order);
      if (setup.Range) {
        std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
        low[0] = high[0] = 1;
        EncodeIntegerKey(-10, low.data() + 1);
        EncodeIntegerKey(10, high.data() + 1);
        c->SetRange(true, low.data(), 1, high.data(), 1);
      }
      for (const TFilterText& f : setup.Filters) {
        const TFilterHandle h = c->Filters().AddFilter({.Text = f.Text, .Late = f.Late, .Repeated = f.Repeated});
        c->Filters().ActivateFilter(h);
        if (made) made->push_back(h);
      }
      return c;
    };
    auto c = open(&handles);
    EXPECT_EQ(Visible(*c), Visible(*open(nullptr)));
    const auto at = [&](std::size_t i) { return records[i]; };
    const std::vector<std::vector<std::int32_t>> runs = {
        // Rising over several words of the bitmaps, from inside one.
        [&] {
          std::vector<std::int32_t> run;
          for (std::size_t i = 29; i < 101; ++i) run.push_back(at(i));
          return run;
        }(),
        // Falling across a word edge.
        [&] {
          std::vector<std::int32_t> run;
          for (std::size_t i = 200; i > 150; --i) run.push_back(at(i));
          return run;
        }(),
        // No order, neighbours and strangers mixed.
        {at(390), at(4), at(333), at(5), at(6), at(250), at(3), at(391)},
    };
    std::vector<std::int32_t> gone;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      EXPECT_EQ(c->Changes().DeleteRecords(runs[r]), std::int64_t(runs[r].size()));
      gone.insert(gone.end(), runs[r].begin(), runs[r].end());
      EXPECT_EQ(Visible(*c), Visible(*open(nullptr)));
      for (const std::int32_t n : gone) {
        EXPECT_FALSE(c->Filters().VisibleBitmap().IsSet(n)) << n;
        for (const TFilterHandle h : handles) {
          const TFilter* f = c->Filters().FindFilter(h);
          if (f->Bitmap) EXPECT_FALSE(f->Bitmap->IsSet(n)) << n;
        }
      }
    }
    // A filter switched off while a run goes, and on again.
    c->Filters().DeactivateFilter(handles.front());
    const std::vector<std::int32_t> whileOff = {at(120), at(121), at(122), at(300)};
    EXPECT_EQ(c->Changes().DeleteRecords(whileOff), std::int64_t(whileOff.size()));
    c->Filters().ActivateFilter(handles.front());
    EXPECT_EQ(Visible(*c), Visible(*open(nullptr)));
    // A filter added now starts from the range and valid bitmaps kept
    // beside the combined one: the deleted records must be gone from them.
    const TFilterOptions everyRow{.Text = "I > -100"};
    c->Filters().ActivateFilter(c->Filters().AddFilter(everyRow));
    auto fresh = open(nullptr);
    fresh->Filters().ActivateFilter(fresh->Filters().AddFilter(everyRow));
    EXPECT_EQ(Visible(*c), Visible(*fresh));
  }
}

}  // namespace deleted_run_filters_test_local
}  // namespace
}  // namespace ldb::cursortest
