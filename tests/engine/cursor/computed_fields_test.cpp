// Computed fields of a cursor (not stored, evaluated into every loaded
// record image) and the callback operations.
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/type_check.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::changetest {
namespace {

// Grafts computed fields onto an open cursor and checks their values after loads and changes, then
// checks that callbacks run only once they are set. AddComputed extends the cursor's field list
// and record size and attaches a parsed, type-checked expression; Append then stores records
// through the same cursor. Fields have to be added before a record buffer is allocated, because
// each one makes the image longer.
enum : int { kCA = 1, kCB = 2, kCMemo = 3 };

TTableDefinition ComputedDefinition() {
  TTableDefinition def;
  def.Fields = {MakeField(kCA, "A", kFieldInteger), MakeField(kCB, "B", kFieldInteger),
                MakeField(kCMemo, "Memo", kFieldBlob, 0, kSubtypeMemo)};
  return def;
}

class TComputedFieldTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("F", ComputedDefinition());
    Cursor = OpenCursor("F");
  }
  void TearDown() override {
    // The member would otherwise live until the fixture object is destroyed, which is after the
    // base TearDown has run.
    Cursor.reset();
    TCursorFixture::TearDown();
  }

  // Adds a computed field behind the stored record, as a query result's
  // cursor carries one; returns its field number.
  int AddComputed(const std::string& name, std::uint8_t type, std::uint8_t storedSize, const std::string& text) {
    TDataCursor& c = *Cursor;
    // Field numbers start at 1, so the new field takes the count plus one.
    const int fieldNo = TCursorTestAccess::FieldCount(c) + 1;
    TFieldDescriptor d = MakeField(std::uint16_t(fieldNo), name, type);
    d.SetStoredSize(storedSize);
    d.SetNotStored(true);
    // The offset is taken before RecordSize grows below, which places the field directly behind
    // the present image.
    d.SetOffset(TCursorTestAccess::RecordSize(c));
    TCursorTestAccess::Fields(c).push_back(d);
    TCursorTestAccess::FieldCount(c) = std::uint16_t(fieldNo);
    // A field takes one byte more than its stored size: 5 for the integer and 3 for the Boolean
    // used below.
    TCursorTestAccess::RecordSize(c) = std::uint16_t(TCursorTestAccess::RecordSize(c) + storedSize + 1);
    TCursorTestAccess::HasComputedFields(c) = true;
    TExpressionParser parser;
    parser.SetText(text);
    // Reads the first token, which ParseExpression starts from.
    parser.NextToken();
    TExpTree tree = parser.ParseExpression(0);
    TTypeCheckContext context;
    // Names such as A and Memo in the expression are resolved against this cursor's fields.
    context.Binder = &c;
    context.WrapBooleans = false;
    CheckExpressionTypes(context, *tree, nullptr, false);
    // The cursor takes over the tree, so it has to be type-checked before this call.
    TCursorTestAccess::SetFieldExpression(c, fieldNo, std::move(tree));
    return fieldNo;
  }

  // Stores one record. A missing a or b is passed to SetField as a null pointer and becomes NULL;
  // an empty memo is never opened and keeps its default. A failed ASSERT leaves only this helper,
  // so the record is then not appended and the calling test runs on.
  void Append(std::optional<std::int32_t> a, std::optional<std::int32_t> b, const std::string& memo) {
    std::vector<std::uint8_t> image(Cursor->Layout().RecordSize);
    Cursor->Changes().InitRecordDefaults(image.data());
    std::uint8_t v[4];
    if (a) StoreLE32(v, std::uint32_t(*a));
    Cursor->Fields().SetField(kCA, image.data(), false, false, a ? v : nullptr);
    if (b) StoreLE32(v, std::uint32_t(*b));
    Cursor->Fields().SetField(kCB, image.data(), false, false, b ? v : nullptr);
    if (!memo.empty()) {
      std::int64_t size = 0;
      ASSERT_EQ(Cursor->Blobs().OpenBlob(kCMemo, image.data(), size, true, false), LDB_NONE);
      ASSERT_EQ(Cursor->Blobs().PutBlob(kCMemo, image.data(), false, 0, reinterpret_cast<const std::uint8_t*>(memo.data()),
                                std::int64_t(memo.size())),
                LDB_NONE);
    }
    Cursor->Changes().AppendRecord(image.data(), true);
  }

  std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(TComputedFieldTest, ComputedFieldsFollowEveryLoadAndChange) {
  // The product binds tighter than the sum, so A = 1 and B = 2 give 21, not 30.
  const int sum = AddComputed("Total", kFieldInteger, 4, "A + B * 10");
  const int isHello = AddComputed("IsHello", kFieldBoolean, 2, "Memo = 'hello'");
  Append(1, 2, "hello");
  Append(3, std::nullopt, "hello world");
  Append(5, 6, "");
  // The two fields add 5 and 3 bytes to the cursor's image, while the record size of the data file
  // stays as it was.
  EXPECT_EQ(Cursor->Layout().RecordSize, Cursor->GetTable()->DataFile().GetRecordSize() + 5 + 3);

  std::vector<std::uint8_t> buffer(Cursor->Layout().RecordSize);
  // Physical order returns the records as they were appended, which the list of expected values
  // relies on.
  Cursor->SetIndexNumber(kPhysicalOrderSlot);
  Cursor->SetToBegin();
  struct TExpected {
    std::optional<std::int32_t> Total;
    bool Hello;
  };
  // 1 + 2 * 10 = 21; a NULL in B makes the whole sum NULL; 5 + 6 * 10 = 65.
  const std::vector<TExpected> expected = {{21, true}, {std::nullopt, false}, {65, false}};
  for (const TExpected& e : expected) {
    ASSERT_EQ(Cursor->GetNextRecord(buffer.data()), LDB_NONE);
    bool isNull = false;
    std::uint8_t v[8] = {};
    Cursor->Fields().GetField(sum, buffer.data(), isNull, v);
    EXPECT_EQ(isNull, !e.Total);
    if (e.Total) {
      EXPECT_EQ(std::int32_t(LoadLE32(v)), *e.Total);
    }
    // The comparison yields false rather than NULL even for the third record, whose memo is NULL.
    Cursor->Fields().GetField(isHello, buffer.data(), isNull, v);
    EXPECT_FALSE(isNull);
    // The memo's text is seen with its terminating zero: "hello world" is
    // not equal to 'hello', and an empty memo is NULL.
    EXPECT_EQ(LoadLE16(v), e.Hello ? 1 : 0);
  }

  // A change recomputes the current record's fields.
  ASSERT_EQ(Cursor->GetCurrentRecord(buffer.data(), true), LDB_NONE);
  // The loop stopped on the third record, where B is 6, so A = 100 makes the total 100 + 6 * 10 =
  // 160.
  std::uint8_t v[4];
  StoreLE32(v, 100);
  Cursor->Fields().SetField(kCA, buffer.data(), false, false, v);
  Cursor->Changes().ModifyRecord(buffer.data(), true, true);
  // Setting a stored field already recomputes the image's computed fields.
  bool isNull = true;
  std::uint8_t out[4] = {};
  Cursor->Fields().GetField(sum, buffer.data(), isNull, out);
  EXPECT_EQ(std::int32_t(LoadLE32(out)), 160);
  // Cleared so that the 160 from the first read cannot satisfy the second check.
  std::memset(out, 0, 4);
  // This reads the cursor's own image of the record, not the caller's buffer.
  Cursor->Fields().GetField(sum, TCursorTestAccess::CurrentRecordImage(*Cursor), isNull, out);
  EXPECT_EQ(std::int32_t(LoadLE32(out)), 160);
  // The stored records know nothing of the computed fields.
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
}

TEST_F(TComputedFieldTest, ACursorWithoutComputedFieldsLoadsPlainImages) {
  Append(1, 2, "");
  std::vector<std::uint8_t> buffer(Cursor->Layout().RecordSize);
  Cursor->SetToBegin();
  ASSERT_EQ(Cursor->GetNextRecord(buffer.data()), LDB_NONE);
  EXPECT_FALSE(TCursorTestAccess::HasComputedFields(*Cursor));
  EXPECT_EQ(Cursor->Layout().RecordSize, Cursor->GetTable()->DataFile().GetRecordSize());
  // An expression on a stored field is ignored: only fields marked not
  // stored are computed.
  TExpressionParser parser;
  parser.SetText("B + 1");
  parser.NextToken();
  TExpTree tree = parser.ParseExpression(0);
  TTypeCheckContext context;
  context.Binder = Cursor.get();
  CheckExpressionTypes(context, *tree, nullptr, false);
  TCursorTestAccess::SetFieldExpression(*Cursor, kCA, std::move(tree));
  // The flag is raised by hand so that an unchanged image cannot be put down to the flag being
  // off.
  TCursorTestAccess::HasComputedFields(*Cursor) = true;
  std::vector<std::uint8_t> image = buffer;
  TCursorTestAccess::ComputeFields(*Cursor, image.data());
  // Had the expression been evaluated, A would have changed from 1 to B + 1 = 3.
  EXPECT_EQ(image, buffer);
  // The table has three fields, so number 99 is refused.
  EXPECT_EQ(CodeOf([&] { TCursorTestAccess::SetFieldExpression(*Cursor, 99, nullptr); }), LDB_OUTOFRANGE);
}

TEST_F(TComputedFieldTest, CallbacksRunOnlyWhenSet) {
  TDataCursor& c = *Cursor;
  // Unset: nothing happens.
  c.Callbacks().DoIndexProgress(10);
  c.Callbacks().DoFurtherProgress(2, 10);
  c.Callbacks().DoFurtherProgress(7, 10);
  c.Callbacks().DoRestructureProgress(10);
  // Both start with known values, because a call without a callback must leave the caller's
  // answers alone.
  std::uint8_t answer = 1, all = 0;
  c.Callbacks().DoRestructureDataLoss(3, "loss", answer, all);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(all, 0);

  std::vector<std::string> seen;
  c.Callbacks().IndexProgressCallback = [&](TDataCursor& s, int p) {
    // A question mark is added if the callback receives any cursor but the one that reported,
    // which would break the comparison below.
    seen.push_back("index " + std::to_string(p) + (&s == &c ? "" : "?"));
  };
  c.Callbacks().FurtherProgressCallbacks[2] = [&](TDataCursor&, int p) {
    seen.push_back("kind15 " + std::to_string(p));
  };
  c.Callbacks().RestructureProgressCallback = [&](TDataCursor&, int p) {
    seen.push_back("restructure " + std::to_string(p));
  };
  c.Callbacks().RestructureDataLossCallback = [&](TDataCursor&, std::int32_t kind, const std::string& text,
                                                  std::uint8_t& a, std::uint8_t& b) {
    seen.push_back("loss " + std::to_string(kind) + " " + text);
    // Both answers are references: turning 1 into 0 and 0 into 1 shows that the callback's
    // decision reaches the caller.
    a = 0;
    b = 1;
  };
  c.Callbacks().DoIndexProgress(40);
  c.Callbacks().DoFurtherProgress(2, 50);
  c.Callbacks().DoRestructureProgress(60);
  c.Callbacks().DoRestructureDataLoss(3, "cut", answer, all);
  EXPECT_EQ(seen, (std::vector<std::string>{"index 40", "kind15 50", "restructure 60", "loss 3 cut"}));
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(all, 1);

  // The forwarders hand a verifying cursor's reports to the upgrading one.
  auto verifying = OpenCursor("F");
  seen.clear();
  // Without an upgrade callback the forwarder still returns true, and the list compared at the end
  // shows that this call recorded nothing.
  EXPECT_TRUE(TCursorCallbacks::ForwardVerifyProgress(c, *verifying, "step", 5));
  // The callback is set on c, yet the cursor it is given is the verifying one.
  c.Callbacks().SetUpgradeProgressCallback([&](TDataCursor& s, const std::string& t, int p) {
    seen.push_back(t + std::to_string(p) + (&s == verifying.get() ? " from verifier" : ""));
  });
  c.Callbacks().SetUpgradeLogCallback([&](TDataCursor&, const std::string& t) { seen.push_back("log " + t); });
  EXPECT_TRUE(TCursorCallbacks::ForwardVerifyProgress(c, *verifying, "step", 5));
  EXPECT_TRUE(TCursorCallbacks::ForwardVerifyLog(c, *verifying, "line"));
  EXPECT_EQ(seen, (std::vector<std::string>{"step5 from verifier", "log line"}));
}

}  // namespace
}  // namespace ldb::changetest
