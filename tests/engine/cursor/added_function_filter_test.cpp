// A scalar function added to the function table serves filters as it serves
// SQL: a filter on MIRROR(S) lets through the records a filter on S names.
#include <algorithm>

#include "engine/expressions/function_table.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "engine/cursor/cursor_filters.h"

namespace ldb::cursortest {
namespace {

// Adds a string-reversing function, MIRROR, to the function table and checks that cursor filters
// can call it. The type rule accepts a call by returning an empty string, after giving the node
// the argument's type and size, or rejects it by returning a message. The evaluator then builds
// the result value, passing a null argument on as a null result. The test compares record IDs
// found through MIRROR with those a plain filter on S finds.
std::string MirrorRule(TExpToken& node) {
  const TExpToken* text = node.GetArgument(0);
  if (text == nullptr || text->DataType != kFieldString) return "MIRROR takes a string";
  node.DataType = kFieldString;
  node.Size = text->Size;
  return {};
}

void MirrorValue(const TExpToken&, TExpToken& result, const std::vector<TExpToken*>& arguments) {
  if (arguments[0]->IsNull) {
    result.IsNull = true;
    return;
  }
  std::string value(arguments[0]->ValueText());
  std::reverse(value.begin(), value.end());
  result.SetValueBuffer(std::int32_t(value.size()) + 1);
  result.SetText(value);
  result.IsNull = false;
}

class AddedFunctionFilter : public TCursorFixture {};

TEST_F(AddedFunctionFilter, FilterTakesTheAddedFunction) {
  // The static runs the registration once per process, so a repeated run of the test does not add
  // the same name twice.
  static const std::uint8_t code = [] {
    TFunctionDescriptor mirror;
    mirror.Name = "MIRROR";
    mirror.Form = TArgumentForm::one;
    mirror.TypeRule = MirrorRule;
    mirror.Evaluate = MirrorValue;
    return AddFunction(mirror);
  }();
  ASSERT_NE(code, 0);
  CreateTable("T");
  std::vector<TRow> rows = MakeRows(60, 7);
  // Row 23 holds the reverse of the other two, so a MIRROR that returned its argument unchanged
  // would find row 23 instead of rows 5 and 17.
  rows[5].S = "abc";
  rows[17].S = "abc";
  rows[23].S = "cba";
  {
    auto writer = OpenCursor("T");
    InsertRows(*writer, rows);
    writer->Close();
  }
  auto ids = [&](const std::string& text) {
    auto c = OpenCursor("T");
    const TFilterHandle f = c->Filters().AddFilter({.Text = text});
    c->Filters().ActivateFilter(f);
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    std::vector<std::int32_t> found;
    c->SetToBegin();
    while (c->GetNextRecord(buffer.data()) == LDB_NONE) found.push_back(GetRecordIDOf(buffer.data()));
    c->Filters().DropFilter(f);
    return found;
  };
  const std::vector<std::int32_t> plain = ids("S = 'abc'");
  EXPECT_GE(plain.size(), 2u);
  EXPECT_EQ(ids("MIRROR(S) = 'cba'"), plain);
  EXPECT_EQ(ids("mirror(mirror(S)) = 'abc'"), plain);
  EXPECT_THROW(ids("MIRROR(I) = 'cba'"), ELDBEngineError);
}

}  // namespace
}  // namespace ldb::cursortest
