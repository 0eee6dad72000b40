// Record changes through the cursor: default values, constraint failures,
// the write order of append, modify and delete, and changes that fail
// half-way leaving the table as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/engine_exception.h"
#include "engine/services/numbers.h"
#include "engine/services/value_texts.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "tests/support/files_and_tools.h"

namespace ldb::changetest {
namespace {

// The stored day number of a calendar day.
std::int32_t Day(int year, int month, int day) { return std::int32_t(DaysFromCivil(year, month, day)) + kDateDelta; }

// Gives each test a fresh table C, one cursor on it and a record buffer that fits its records. A
// test that turns to a table with another definition has to size Image again, because the helpers
// hand the bare pointer to the engine and pass no length with it.
class TRecordChangeTest : public TCursorFixture {
 protected:
  // The base set-up runs first, since creating and opening a table needs the session it makes.
  // Image is sized last because the record size is known only from the open cursor's layout.
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("C", ChangeDefinition());
    Cursor = OpenCursor("C");
    Image.assign(Cursor->Layout().RecordSize, 0);
  }
  // The cursor is released by hand before the base tears down the objects it was opened on. Left
  // to the destructor it would outlive them, since the fixture's members are destroyed only after
  // TearDown has returned.
  void TearDown() override {
    Cursor.reset();
    TCursorFixture::TearDown();
  }

  // Appends one row through Cursor without repositioning and returns the record ID, which the
  // append itself writes into Image. The defaults come first because they fill the whole record
  // and would wipe out the row's values if set afterwards. Image holds the appended record on
  // return, so whatever it held before is lost.
  std::int32_t Append(const TModelRow& row) {
    Cursor->Changes().InitRecordDefaults(Image.data());
    FillImage(*Cursor, Image.data(), row);
    Cursor->Changes().AppendRecord(Image.data(), false);
    return GetRecordIDOf(Image.data());
  }

  // Reads the current record into Image and starts its edit.
  void Edit() {
    // The plain read fills Image, and the second read, with true, also takes the edit lock that
    // LockedRecord reports. The lock lasts until a successful ModifyRecord or a CancelRecord. A
    // failed ASSERT here returns from Edit alone, and the calling test runs on with its failure
    // recorded.
    ASSERT_EQ(Cursor->GetCurrentRecord(Image.data()), LDB_NONE);
    ASSERT_EQ(Cursor->GetCurrentRecord(Image.data(), true), LDB_NONE);
  }

  std::unique_ptr<TDataCursor> Cursor;
  // The one record buffer that Append, Edit and most tests share. A test that needs a record to
  // survive a further append or read must copy it out first.
  std::vector<std::uint8_t> Image;
};

// ---- defaults ----------------------------------------------------------------------------

TEST_F(TRecordChangeTest, DefaultsAreStoredInEachTypesStoredForm) {
  struct TCase {
    const char* Name;
    std::uint8_t Type;
    std::uint8_t Size;
    std::uint8_t Decimals;
    const char* Default;
  };
  // The declared defaults are texts, and the expectations below check what each type makes of
  // them. The CURRENT_ names are spelled in differing case on purpose of the cases, so the match
  // has to ignore case, and CSD puts a date name on a timestamp field.
  const std::vector<TCase> cases = {
      {"Str", kFieldString, 10, 0, "abc"},        {"Dt", kFieldDate, 0, 0, "2024-02-29"},
      {"Bo", kFieldBoolean, 0, 0, "TRUE"},        {"Sm", kFieldSmallint, 0, 0, "-5"},
      {"In", kFieldInteger, 0, 0, "123456"},      {"Wo", kFieldWord, 0, 0, "65535"},
      {"Fl", kFieldFloat, 0, 0, "2.5"},           {"Bc", kFieldBcd, 0, 2, "12.34"},
      {"Tm", kFieldTime, 0, 0, "13:45:10"},       {"Ts", kFieldTimestamp, 0, 0, "2024-01-02 03:04:05"},
      {"Lg", kFieldLargeint, 0, 0, "9000000000"}, {"By", kFieldBytes, 4, 0, "x"},
      {"Bl", kFieldBlob, 0, 0, "ignored"},        {"Nd", kFieldInteger, 0, 0, ""},
      {"CD", kFieldDate, 0, 0, "current_date"},   {"CT", kFieldTime, 0, 0, "CURRENT_TIME"},
      {"CS", kFieldTimestamp, 0, 0, "Current_Timestamp"}, {"CSD", kFieldTimestamp, 0, 0, "CURRENT_DATE"},
  };
  TTableDefinition def;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // Field numbers count from 1 while the case list counts from 0, so the case at index 0 becomes
    // field 1.
    TFieldDescriptor d = MakeField(std::uint16_t(k + 1), cases[k].Name, cases[k].Type, cases[k].Size);
    d.SetDeclaredDecimals(cases[k].Decimals);
    d.SetDefault(cases[k].Default);
    def.Fields.push_back(d);
  }
  def.Indexes[0].SetKeySize(0);
  CreateTable("D", def);
  auto c = OpenCursor("D");
  ASSERT_TRUE(TCursorTestAccess::HasDefaults(*c));
  // The buffer starts as 0xAB rather than zero, so any byte that InitRecordDefaults leaves alone
  // shows up. The check of the zero record prefix at the end of the test depends on this.
  std::vector<std::uint8_t> image(c->Layout().RecordSize, 0xAB);
  // The two clock readings bracket the call. If midnight passes during it, the stored date may be
  // either day, and the range check from before to after accepts both.
  const double before = CurrentDateTime();
  c->Changes().InitRecordDefaults(image.data());
  const double after = CurrentDateTime();
  // Reads a field by name into one static buffer and returns that buffer. Each call clears and
  // overwrites it, so a result must be compared or copied before the next call, as the memcpy
  // lines below do. The NULL state comes back through isNull.
  auto field = [&](const char* name, bool& isNull) {
    static std::uint8_t v[256];
    std::memset(v, 0, sizeof v);
    c->Fields().GetField(TCursorTestAccess::CursorFieldNumberByName(*c, name), image.data(), isNull, v);
    return v;
  };
  bool isNull = true;
  EXPECT_STREQ(reinterpret_cast<const char*>(field("Str", isNull)), "abc");
  EXPECT_EQ(std::int32_t(LoadLE32(field("Dt", isNull))), Day(2024, 2, 29));
  EXPECT_EQ(LoadLE16(field("Bo", isNull)), 1);
  EXPECT_EQ(std::int16_t(LoadLE16(field("Sm", isNull))), -5);
  EXPECT_EQ(std::int32_t(LoadLE32(field("In", isNull))), 123456);
  EXPECT_EQ(LoadLE16(field("Wo", isNull)), 65535);
  double f = 0;
  std::memcpy(&f, field("Fl", isNull), 8);
  EXPECT_EQ(f, 2.5);
  // Currency values carry four implied decimals, so 12.34 is compared as 12.34 * 10000 = 123400,
  // although the field itself declares two decimals.
  EXPECT_EQ(BcdToCurrency(BcdFromBytes(field("Bc", isNull))), 123400);
  // Times are stored as milliseconds since midnight: 13:45:10 is 49510 seconds, so 49510000.
  EXPECT_EQ(std::int32_t(LoadLE32(field("Tm", isNull))), (13 * 3600 + 45 * 60 + 10) * 1000);
  double ts = 0;
  std::memcpy(&ts, field("Ts", isNull), 8);
  EXPECT_EQ(ts, JoinTimestamp(Day(2024, 1, 2), (3 * 3600 + 4 * 60 + 5) * 1000));
  std::int64_t large = 0;
  std::memcpy(&large, field("Lg", isNull), 8);
  EXPECT_EQ(large, 9000000000LL);
  // A bytes field does not take the text of its default: it comes out present but zero-filled,
  // neither NULL nor holding an 'x'.
  const std::uint8_t* bytes = field("By", isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(LoadLE32(bytes), 0u);
  // A BLOB field stays NULL whatever default its descriptor carries.
  field("Bl", isNull);
  EXPECT_TRUE(isNull);
  field("Nd", isNull);
  EXPECT_TRUE(isNull);
  // The CURRENT_ names give now, within the call.
  const std::int32_t today = DateTimeToDayNumber(before);
  EXPECT_GE(std::int32_t(LoadLE32(field("CD", isNull))), today);
  EXPECT_LE(std::int32_t(LoadLE32(field("CD", isNull))), DateTimeToDayNumber(after));
  // The time can only be checked for its range, 0 to 86399999 milliseconds, because a comparison
  // with the clock readings would go wrong if midnight fell between them.
  const std::int32_t ms = std::int32_t(LoadLE32(field("CT", isNull)));
  EXPECT_TRUE(ms >= 0 && ms < 86400000);
  std::memcpy(&ts, field("CS", isNull), 8);
  EXPECT_GE(ts, JoinTimestamp(today, 0));
  // A timestamp made from CURRENT_DATE has no time part. Timestamps count milliseconds, so a whole
  // day leaves no remainder when divided by 86400000.
  std::memcpy(&ts, field("CSD", isNull), 8);
  EXPECT_EQ(std::fmod(ts, 86400000.0), 0.0);
  // The record prefix is zero: a new record has no number or ID yet.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(image[std::size_t(i)], 0) << i;
}

// ---- constraints ---------------------------------------------------------------------------

TEST_F(TRecordChangeTest, ConstraintFailuresNameTheFieldAndChangeNothing) {
  TTableDefinition def;
  // Limits are handed over as text whatever the field's type, so the engine has to convert them to
  // the stored form before it can compare. The BCD field also gets two decimals, matching the bcd
  // values built further down.
  auto add = [&](std::uint16_t n, const char* name, std::uint8_t type, std::uint8_t size, bool required,
                 const char* minimum, const char* maximum) {
    TFieldDescriptor d = MakeField(n, name, type, size);
    d.SetRequired(required);
    d.SetMinimum(minimum);
    d.SetMaximum(maximum);
    if (type == kFieldBcd) d.SetDeclaredDecimals(2);
    def.Fields.push_back(d);
  };
  add(1, "S", kFieldString, 10, false, "b", "m");
  add(2, "I", kFieldInteger, 0, true, "-10", "10");
  add(3, "D", kFieldDate, 0, false, "2000-01-01", "2030-12-31");
  add(4, "F", kFieldFloat, 0, false, "0.5", "");
  add(5, "C", kFieldBcd, 0, false, "", "99.99");
  add(6, "T", kFieldTime, 0, false, "08:00", "18:00");
  add(7, "TS", kFieldTimestamp, 0, false, "2000-01-01 00:00:00", "");
  add(8, "W", kFieldWord, 0, false, "", "100");
  add(9, "L", kFieldLargeint, 0, false, "-5000000000", "");
  add(10, "B", kFieldBoolean, 0, false, "TRUE", "TRUE");
  add(11, "M", kFieldBlob, 0, true, "", "");
  // The add helper has no parameter for the subtype, so the memo subtype is set on the descriptor
  // just added. This must stay directly after the add of field 11.
  def.Fields.back().SetSubtype(kSubtypeMemo);
  def.Indexes[0].SetKeySize(0);
  CreateTable("K", def);
  auto c = OpenCursor("K");
  ASSERT_TRUE(TCursorTestAccess::HasChecks(*c));

  // A valid image, and one field changed per case.
  auto valid = [&] {
    // Builds an image that passes every check, so that a case changing one field can fail for that
    // field alone. Some values sit right on a limit: the word is 100 with a maximum of 100, and
    // the largeint is -5000000000, its minimum. The valid case therefore also proves that limits
    // are inclusive.
    std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
    std::uint8_t v[256] = {};
    std::memcpy(v, "f", 2);
    c->Fields().SetField(1, image.data(), false, false, v);
    SetInt(*c, image.data(), 2, 0);
    StoreLE32(v, std::uint32_t(Day(2020, 6, 1)));
    c->Fields().SetField(3, image.data(), false, false, v);
    double one = 1.0;
    std::memcpy(v, &one, 8);
    c->Fields().SetField(4, image.data(), false, false, v);
    TBcd bcd;
    // 500000 is 50.00 in currency form, which lies under the maximum of 99.99.
    CurrencyToBcd(2, bcd, 500000);
    BcdToBytes(bcd, v);
    c->Fields().SetField(5, image.data(), false, false, v);
    StoreLE32(v, 12 * 3600000);
    c->Fields().SetField(6, image.data(), false, false, v);
    double ts = JoinTimestamp(Day(2010, 1, 1), 0);
    std::memcpy(v, &ts, 8);
    c->Fields().SetField(7, image.data(), false, false, v);
    StoreLE16(v, 100);
    c->Fields().SetField(8, image.data(), false, false, v);
    std::int64_t large = -5000000000LL;
    std::memcpy(v, &large, 8);
    c->Fields().SetField(9, image.data(), false, false, v);
    StoreLE16(v, 0);
    c->Fields().SetField(10, image.data(), false, false, v);
    // A BLOB reference counts as present.
    StoreLE32(v, 7);
    StoreLE32(v + 4, 1);
    c->Fields().SetField(11, image.data(), false, false, v);
    return image;
  };
  struct TCase {
    const char* What;
    // The number of the changed field, whose name the error must report. The valid case uses 0,
    // which is no field number; that works because the field is looked up only when an error is
    // expected.
    int Field;
    std::function<void(std::vector<std::uint8_t>&)> Change;
    TErrorCode Expected;
  };
  // Returns a change that stores the given bytes in one field. The bytes are padded with zeros to
  // 256, so SetField can read the full width of the field, and a short text such as {'n'} is
  // terminated. The closure owns a copy of the bytes, but refers to the cursor, which outlives the
  // case list.
  auto setBytes = [&](int field, std::vector<std::uint8_t> bytes) {
    bytes.resize(256, 0);
    return [=, &c](std::vector<std::uint8_t>& image) { c->Fields().SetField(field, image.data(), false, false, bytes.data()); };
  };
  auto le32 = [](std::int32_t v) {
    std::vector<std::uint8_t> b(4);
    StoreLE32(b.data(), std::uint32_t(v));
    return b;
  };
  auto f64 = [](double v) {
    std::vector<std::uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  // A null data pointer is how SetField is told to store NULL.
  auto nullOf = [&](int field) { return [=, &c](std::vector<std::uint8_t>& image) { c->Fields().SetField(field, image.data(), false, false, nullptr); }; };
  // Takes the value with four implied decimals: 1000000 is 100.00, just above the maximum of
  // 99.99, and 999900 is exactly 99.99.
  auto bcd = [](TCurrency v) {
    std::vector<std::uint8_t> b(34);
    TBcd x;
    CurrencyToBcd(2, x, v);
    BcdToBytes(x, b.data());
    return b;
  };
  // The failing values lie close to their limits: "az" sorts before "b", 8 * 3600000 - 1 is one
  // millisecond before 08:00, and the timestamp is the last millisecond of 1999. NULL does not
  // escape a minimum: a NULL string fails against "b", and a NULL float counts as 0, below 0.5. On
  // a required field, NULL gives the required error.
  const std::vector<TCase> cases = {
      {"valid image", 0, [](std::vector<std::uint8_t>&) {}, LDB_NONE},
      {"string below minimum", 1, setBytes(1, {'a', 'z'}), LDB_MINVALERR},
      {"string above maximum", 1, setBytes(1, {'n'}), LDB_MAXVALERR},
      {"string at maximum", 1, setBytes(1, {'m'}), LDB_NONE},
      {"NULL string against a minimum", 1, nullOf(1), LDB_MINVALERR},
      {"required integer NULL", 2, nullOf(2), LDB_REQDERR},
      {"integer below minimum", 2, setBytes(2, le32(-11)), LDB_MINVALERR},
      {"integer above maximum", 2, setBytes(2, le32(11)), LDB_MAXVALERR},
      {"integer at minimum", 2, setBytes(2, le32(-10)), LDB_NONE},
      {"date below minimum", 3, setBytes(3, le32(Day(1999, 12, 31))), LDB_MINVALERR},
      {"date above maximum", 3, setBytes(3, le32(Day(2031, 1, 1))), LDB_MAXVALERR},
      {"float below minimum", 4, setBytes(4, f64(0.25)), LDB_MINVALERR},
      {"NULL float reads as zero", 4, nullOf(4), LDB_MINVALERR},
      {"bcd above maximum", 5, setBytes(5, bcd(1000000)), LDB_MAXVALERR},
      {"bcd at maximum", 5, setBytes(5, bcd(999900)), LDB_NONE},
      {"time below minimum", 6, setBytes(6, le32(8 * 3600000 - 1)), LDB_MINVALERR},
      {"time above maximum", 6, setBytes(6, le32(18 * 3600000 + 1)), LDB_MAXVALERR},
      {"timestamp below minimum", 7, setBytes(7, f64(JoinTimestamp(Day(1999, 12, 31), 86399999))), LDB_MINVALERR},
      {"word above maximum", 8, setBytes(8, {101, 0}), LDB_MAXVALERR},
      {"largeint below minimum", 9, [&](std::vector<std::uint8_t>& image) {
         // The value is one below the minimum and needs more than 32 bits, so a check that cut it
         // down to 32 bits would compare the wrong number.
         std::uint8_t v[8];
         std::int64_t x = -5000000001LL;
         std::memcpy(v, &x, 8);
         c->Fields().SetField(9, image.data(), false, false, v);
       }, LDB_MINVALERR},
      {"boolean passes any limit", 10, setBytes(10, {0, 0}), LDB_NONE},
      {"required BLOB NULL", 11, nullOf(11), LDB_REQDERR},
  };
  // Only images that must be refused are passed to AppendRecord below, so the count taken here has
  // to be the same after the whole loop.
  const std::int32_t count = TCursorTestAccess::TableRecordCount(*c);
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    std::vector<std::uint8_t> image = valid();
    test.Change(image);
    std::string field;
    TErrorCode code = LDB_NONE;
    // The check reports a failure by exception, with the code and the field name in it. If nothing
    // is thrown, code stays LDB_NONE, which is what the passing cases expect.
    try {
      TCursorTestAccess::CheckRecordConstraints(*c, image.data());
    } catch (const ELDBEngineError& e) {
      code = e.ErrorCode;
      field = e.ErrorField;
    }
    EXPECT_EQ(code, test.Expected);
    if (test.Expected != LDB_NONE) {
      EXPECT_EQ(field, c->Fields().GetFieldDescriptor(test.Field).Name());
      // The append refuses the same image before it takes any lock.
      EXPECT_EQ(CodeOf([&] { c->Changes().AppendRecord(image.data(), true); }), test.Expected);
    }
  }
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*c), count);
}

// ---- append, modify, delete ----------------------------------------------------------------

TEST_F(TRecordChangeTest, AppendModifyDeleteKeepEveryIndexAndTheCounts) {
  const std::int32_t a = Append({5, "pear", "first memo"});
  const std::int32_t b = Append({3, "apple", ""});
  const std::int32_t d = Append({9, "apple", std::string(3000, 'x')});
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), 3);
  // By K the order is 3, 5, 9, so b, a, d. By S the two "apple" rows come first, b before d as
  // they were appended, and "pear" follows.
  EXPECT_EQ(WalkIds(*Cursor, kSlotK), (std::vector<std::int32_t>{b, a, d}));
  EXPECT_EQ(WalkIds(*Cursor, kSlotS), (std::vector<std::int32_t>{b, d, a}));

  // Modify a: new K and S; its memo stays.
  ASSERT_TRUE(FindById(*Cursor, a));
  Edit();
  SetInt(*Cursor, Image.data(), kFK, 1);
  // Only K and S are set in the image. The memo reference read by Edit is still in it, and so the
  // modify must leave the stored memo alone.
  SetText(*Cursor, Image.data(), kFS, "banana");
  Cursor->Changes().ModifyRecord(Image.data(), true, true);
  // A successful modify gives up the edit lock taken by Edit.
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*Cursor), 0);
  EXPECT_EQ(GetRecordIDOf(TCursorTestAccess::CurrentRecordImage(*Cursor)), a);
  EXPECT_EQ(ReadMemo(*Cursor, TCursorTestAccess::CurrentRecordImage(*Cursor)), "first memo");
  // With K now 1, record a moves from second to first place. In the S index its key changes from
  // "pear" to "banana", yet it still sorts after both apples, so that order stays the same.
  EXPECT_EQ(WalkIds(*Cursor, kSlotK), (std::vector<std::int32_t>{a, b, d}));
  EXPECT_EQ(WalkIds(*Cursor, kSlotS), (std::vector<std::int32_t>{b, d, a}));

  // Delete d: the count drops and its number heads the free list.
  ASSERT_TRUE(FindById(*Cursor, d));
  // The physical number has to be read while the cursor still stands on d, because the delete
  // moves the cursor away. It is compared with the free list head now and with the place of the
  // next append later.
  const std::int32_t physicalD = Cursor->Navigator().PhysicalRecordNumber();
  ASSERT_EQ(Cursor->GetCurrentRecord(Image.data()), LDB_NONE);
  Cursor->Changes().DeleteRecord(Image.data(), true);
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), 2);
  EXPECT_EQ(Cursor->GetTable()->DataFile().GetFreeListHead(), physicalD);
  EXPECT_EQ(WalkIds(*Cursor, kSlotS), (std::vector<std::int32_t>{b, a}));
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});

  // The next append reuses the freed record; its record-ID entry is replaced.
  const std::int32_t physicalCount = TCursorTestAccess::PhysicalRecordCount(*Cursor);
  const std::int32_t e = Append({7, "cherry", "again"});
  // The slot in the file is used again but the record ID is not: e gets the ID after d's, although
  // d is gone.
  EXPECT_EQ(e, d + 1);
  EXPECT_EQ(TCursorTestAccess::PhysicalRecordCount(*Cursor), physicalCount);
  ASSERT_TRUE(FindById(*Cursor, e));
  EXPECT_EQ(Cursor->Navigator().PhysicalRecordNumber(), physicalD);
  EXPECT_EQ(ReadMemo(*Cursor, TCursorTestAccess::CurrentRecordImage(*Cursor)), "again");
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});

  // The changes are on disk for another cursor of a fresh session.
  Cursor.reset();
  Session.reset();
  // The base SetUp is called by its qualified name to get a new session. This class's own SetUp
  // would also run CreateTable for C and so not leave the table whose stored changes are to be
  // read.
  TCursorFixture::SetUp();
  auto other = OpenCursor("C");
  EXPECT_EQ(WalkIds(*other, kSlotK), (std::vector<std::int32_t>{a, b, e}));
  EXPECT_EQ(VerifyTable(*other), std::vector<std::string>{});
}

// K must be unique. A second row with K 5 is refused and must leave no trace: the row count, the
// physical record count and the last record ID all stay as they were, and the S index gets no
// entry for "fig".
TEST_F(TRecordChangeTest, DuplicateUniqueKeyChangesNothing) {
  Append({5, "pear", ""});
  const std::int32_t b = Append({6, "plum", ""});
  const std::int32_t count = TCursorTestAccess::TableRecordCount(*Cursor);
  const std::int32_t physical = TCursorTestAccess::PhysicalRecordCount(*Cursor);
  const std::int32_t lastId = TCursorTestAccess::GetLastRecordID(*Cursor);
  Cursor->Changes().InitRecordDefaults(Image.data());
  FillImage(*Cursor, Image.data(), {5, "fig", "memo"});
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().AppendRecord(Image.data(), true); }), LDB_KEYVIOL);
  // The refused append did not take over the memo value that FillImage opened in the image, so the
  // test has to release it itself before the image is reused.
  DropOpenMemo(*Cursor, Image.data());
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), count);
  EXPECT_EQ(TCursorTestAccess::PhysicalRecordCount(*Cursor), physical);
  EXPECT_EQ(TCursorTestAccess::GetLastRecordID(*Cursor), lastId);
  EXPECT_EQ(WalkIds(*Cursor, kSlotS).size(), 2u);
  // A modify onto the other record's key is refused the same way.
  ASSERT_TRUE(FindById(*Cursor, b));
  Edit();
  SetInt(*Cursor, Image.data(), kFK, 5);
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().ModifyRecord(Image.data(), true, true); }), LDB_KEYVIOL);
  // A refused modify leaves the edit open, and CancelRecord ends it. Without this the record would
  // stay locked.
  Cursor->Changes().CancelRecord();
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*Cursor), 0);
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
}

// While automatic numbering is suppressed, AppendRecord keeps the ID found in the image. An ID
// already in use is refused as a key violation, and a free one is stored even when it leaves a
// gap. The counter follows the highest ID given, so the next automatic one after 1000 is 1001.
TEST_F(TRecordChangeTest, SuppressedAutoIncKeepsGivenIdsAndMovesTheCounterOn) {
  Append({1, "a", ""});
  const std::int32_t second = Append({2, "b", ""});
  Cursor->Changes().SuppressAutoInc(true);
  Cursor->Changes().InitRecordDefaults(Image.data());
  FillImage(*Cursor, Image.data(), {3, "c", ""}, false);
  // K is 3, which no row has, so the violation expected next can come only from the record ID.
  SetRecordIDOf(second, Image.data());
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().AppendRecord(Image.data(), false); }), LDB_KEYVIOL);
  SetRecordIDOf(1000, Image.data());
  Cursor->Changes().AppendRecord(Image.data(), false);
  EXPECT_EQ(TCursorTestAccess::GetLastRecordID(*Cursor), 1000);
  Cursor->Changes().SuppressAutoInc(false);
  EXPECT_EQ(Append({4, "d", ""}), 1001);
  EXPECT_TRUE(FindById(*Cursor, 1000));
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
}

TEST_F(TRecordChangeTest, ReadOnlyCursorRefusesEveryChange) {
  Append({1, "a", ""});
  Cursor->Close();
  Cursor->Options().ReadOnly = true;
  Cursor->Open();
  // Reading a record first puts the cursor on a real row and fills Image with it. The refusals
  // below then come from the read-only option and not from the lack of a current record.
  ASSERT_EQ(Cursor->GetNextRecord(Image.data()), LDB_NONE);
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().AppendRecord(Image.data(), false); }), LDB_OSEACCES);
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().ModifyRecord(Image.data(), true, false); }), LDB_OSEACCES);
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().DeleteRecord(Image.data(), false); }), LDB_OSEACCES);
}

// With the last argument true, a change leaves the cursor on the changed record at its new place
// in the active index. After a delete it stands on the record that followed.
TEST_F(TRecordChangeTest, RepositionPutsTheCursorOnTheChangedRecord) {
  for (int k = 0; k < 5; ++k) Append({k * 10, "s" + std::to_string(k), ""});
  Cursor->SetIndexNumber(kSlotK);
  Cursor->Changes().InitRecordDefaults(Image.data());
  FillImage(*Cursor, Image.data(), {25, "new", ""}, false);
  Cursor->Changes().AppendRecord(Image.data(), true);
  const std::int32_t id = GetRecordIDOf(Image.data());
  EXPECT_EQ(GetRecordIDOf(TCursorTestAccess::CurrentRecordImage(*Cursor)), id);
  // Positions count from 1. The keys are 0, 10, 20, 25, 30, 40, so the new row is the fourth.
  EXPECT_EQ(Cursor->Navigator().RecordNumber(), 4);
  Edit();
  SetInt(*Cursor, Image.data(), kFK, -1);
  Cursor->Changes().ModifyRecord(Image.data(), true, true);
  EXPECT_EQ(GetRecordIDOf(TCursorTestAccess::CurrentRecordImage(*Cursor)), id);
  // K -1 sorts before every other key, so the same record is now the first.
  EXPECT_EQ(Cursor->Navigator().RecordNumber(), 1);
  ASSERT_EQ(Cursor->GetCurrentRecord(Image.data()), LDB_NONE);
  Cursor->Changes().DeleteRecord(Image.data(), true);
  EXPECT_EQ(Cursor->Navigator().RecordCount(), 5);
  // Deleting the row with K -1 leaves five rows, and the cursor stands on the one that followed
  // it, with K 0.
  EXPECT_EQ(GetInt(*Cursor, TCursorTestAccess::CurrentRecordImage(*Cursor), kFK), 0);
}

// An exclusive cursor keeps its changes in memory, so the data file keeps its size during the
// appends and grows by three whole records at the close. The shared reopening then reads the rows
// from the files.
TEST_F(TRecordChangeTest, ExclusiveChangesReachTheFilesAtClose) {
  Cursor->Close();
  Cursor->Options().Exclusive = true;
  Cursor->Open();
  const std::string path = Dir.Path() + "/C.DAT";
  // The size is asked of the file system and not of the engine, because the engine already counts
  // the rows it has not written yet.
  const auto sizeOf = [&] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? std::int64_t(info.st_size) : -1;
  };
  const std::int64_t before = sizeOf();
  for (int k = 0; k < 3; ++k) Append({k, "x", ""});
  EXPECT_EQ(sizeOf(), before);
  Cursor->Close();
  EXPECT_EQ(sizeOf(), before + 3 * std::int64_t(Image.size()));
  Cursor->Options().Exclusive = false;
  Cursor->Open();
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), 3);
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
}

// A clone of an exclusive cursor shares the table and its unwritten changes:
// more rows than the small caches hold make it read from the files, where the
// headers are still the old ones, and it must keep to the table's own.
TEST_F(TRecordChangeTest, AClonedExclusiveCursorKeepsTheBufferedChanges) {
  constexpr int kRows = 200;
  Session->DataBufferBytes = 2048;
  Session->IndexBufferBytes = 8192;
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict change detection" : "plain change detection");
    Session->SetStrictChangeDetection(strict);
    CreateTable(strict ? "X2" : "X1", ChangeDefinition(false));
    // The table name and the exclusive option are changed while the cursor is closed, and take
    // effect with the next Open. Each pass has a table of its own, X1 or X2, so the second pass
    // does not meet rows from the first.
    Cursor->Close();
    Cursor->SetTableName(strict ? "X2" : "X1");
    Cursor->Options().Exclusive = true;
    Cursor->Open();
    Image.assign(Cursor->Layout().RecordSize, 0);
    std::vector<std::int32_t> ids;
    // K rises with each append, so a walk by K must give exactly the list of IDs. S repeats every
    // seven rows, which is why that walk is checked below by its length alone.
    for (int k = 0; k < kRows; ++k) ids.push_back(Append({k, "s" + std::to_string(k % 7), ""}));
    auto clone = Cursor->Clone();
    EXPECT_EQ(WalkIds(*clone, kSlotK), ids);
    EXPECT_EQ(WalkIds(*clone, kSlotS).size(), std::size_t(kRows));
    // A change through the clone lands beside the original's.
    ASSERT_TRUE(FindById(*clone, ids[1]));
    std::vector<std::uint8_t> image(clone->Layout().RecordSize, 0);
    ASSERT_EQ(clone->GetCurrentRecord(image.data()), LDB_NONE);
    clone->Changes().DeleteRecord(image.data(), false);
    ids.erase(ids.begin() + 1);
    EXPECT_EQ(WalkIds(*Cursor, kSlotK), ids);
    // The clone shares the table, so it has to go before the original closes. Otherwise the table
    // would still be in exclusive use when the cursor opens it again as shared.
    clone.reset();
    Cursor->Close();
    Cursor->Options().Exclusive = false;
    Cursor->Open();
    EXPECT_EQ(WalkIds(*Cursor, kSlotK), ids);
    EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
  }
}

// The second cursor is opened before any change is made and must see them all. The counts follow
// from the two loops: 20 rows are appended, 7 get a new K, and 4 are deleted, which leaves 16.
TEST_F(TRecordChangeTest, ChangesUnderStrictChangeDetectionAreSeenByAnotherCursor) {
  Session->SetStrictChangeDetection(true);
  // The cursor is closed and opened again so that its table is opened under the setting just made.
  Cursor->Close();
  Cursor->Open();
  auto other = OpenCursor("C");
  std::vector<std::int32_t> ids;
  for (int k = 0; k < 20; ++k) ids.push_back(Append({k, "s" + std::to_string(k % 3), k % 4 ? "m" : ""}));
  EXPECT_EQ(WalkIds(*other, kSlotK), ids);
  for (int k = 0; k < 20; k += 3) {
    ASSERT_TRUE(FindById(*Cursor, ids[std::size_t(k)]));
    Edit();
    // The new keys run from 100 down to 82, clear of the old range 0 to 19, so no modify can meet
    // a duplicate. Rows are looked up by ID, so row 6 is still found for its delete after its key
    // has changed to 94.
    SetInt(*Cursor, Image.data(), kFK, 100 - k);
    Cursor->Changes().ModifyRecord(Image.data(), true, false);
  }
  for (int k = 1; k < 20; k += 5) {
    ASSERT_TRUE(FindById(*Cursor, ids[std::size_t(k)]));
    ASSERT_EQ(Cursor->GetCurrentRecord(Image.data()), LDB_NONE);
    Cursor->Changes().DeleteRecord(Image.data(), false);
  }
  EXPECT_EQ(WalkIds(*other, kSlotK).size(), 16u);
  EXPECT_EQ(other->Navigator().RecordCount(), 16);
  EXPECT_EQ(VerifyTable(*other), std::vector<std::string>{});
  // No read lock may be left on the table once the changes are done, or it would hold up other
  // users of the table.
  EXPECT_FALSE(Cursor->GetTable()->HasReadLock());
}

// A statement's cursor gathers the rows to change by bookmark and changes
// them in one transaction while another cursor of the session has the table
// open and has just appended to it: under strict change detection every
// gathered row is changed, and the table verifies clean after the commit.
TEST_F(TRecordChangeTest, ChangesByGatheredBookmarksInATransactionReachEveryRow) {
  Session->SetStrictChangeDetection(true);
  struct TCase {
    bool Remove;
    int Base;  // K of the round's rows; the marked ones are Base and Base + 2
    const char* Mark;
  };
  // Both rounds work on the same table C, so the second still contains the first round's "other"
  // row with K 2. The bases 1 and 11 keep the keys apart: the update round uses 11 to 13 and turns
  // 11 and 13 into 111 and 113.
  for (const TCase& c : {TCase{true, 1, "del"}, TCase{false, 11, "upd"}}) {
    SCOPED_TRACE(c.Mark);
    Cursor.reset();
    Cursor = OpenCursor("C");
    const std::int32_t first = Append({c.Base, c.Mark, ""});
    const std::int32_t kept = Append({c.Base + 1, "other", ""});
    const std::int32_t last = Append({c.Base + 2, c.Mark, ""});
    auto writer = OpenCursor("C", true);
    writer->SetIndexNumber(kSlotS);
    // All bookmarks are gathered before the first change, because deleting or changing rows during
    // the walk would alter the index being walked. Each bookmark must then still lead to its row
    // after the earlier ones have been worked off.
    std::vector<std::vector<std::uint8_t>> bookmarks;
    std::vector<std::uint8_t> image(writer->Layout().RecordSize, 0);
    writer->SetToBegin();
    while (writer->GetNextRecord(image.data()) == LDB_NONE)
      if (GetText(*writer, image.data(), kFS) == c.Mark) bookmarks.push_back(writer->Navigator().GetBookmark());
    ASSERT_EQ(bookmarks.size(), 2u);
    const std::int32_t count = TCursorTestAccess::TableRecordCount(*writer);
    Directory->StartTransaction();
    for (const auto& bookmark : bookmarks) {
      ASSERT_TRUE(writer->Navigator().SetToBookmark(bookmark.data()));
      // The image is cleared before each read, so nothing left over from the row before can pass
      // for this row's data.
      std::memset(image.data(), 0, writer->Layout().RecordSize);
      ASSERT_EQ(writer->GetCurrentRecord(image.data()), LDB_NONE);
      if (c.Remove) {
        writer->Changes().DeleteRecord(image.data(), false);
        continue;
      }
      // A modify needs the edit lock, so the row is read once more with true. The delete branch
      // above works from the plain read.
      ASSERT_EQ(writer->GetCurrentRecord(image.data(), true), LDB_NONE);
      SetInt(*writer, image.data(), kFK, GetInt(*writer, image.data(), kFK) + 100);
      writer->Changes().ModifyRecord(image.data(), true, false);
    }
    Directory->CommitTransaction(true, true);
    EXPECT_EQ(TCursorTestAccess::TableRecordCount(*writer), c.Remove ? count - 2 : count);
    for (const auto& [id, k] : {std::pair{first, c.Base}, std::pair{last, c.Base + 2}}) {
      if (c.Remove) {
        EXPECT_FALSE(FindById(*writer, id)) << "record " << id;
        continue;
      }
      ASSERT_TRUE(FindById(*writer, id)) << "record " << id;
      EXPECT_EQ(GetInt(*writer, TCursorTestAccess::CurrentRecordImage(*writer), kFK), k + 100) << "record " << id;
    }
    // The row between the two marked ones must come through both rounds with its key unchanged.
    ASSERT_TRUE(FindById(*writer, kept));
    EXPECT_EQ(GetInt(*writer, TCursorTestAccess::CurrentRecordImage(*writer), kFK), c.Base + 1);
    EXPECT_EQ(VerifyTable(*writer), std::vector<std::string>{});
    writer.reset();
    // The other cursor was open during the whole transaction and must see the committed count too.
    EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), c.Remove ? count - 2 : count);
    EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
  }
}

// ---- failures half-way ---------------------------------------------------------------------

// Two modified BLOBs of different records cannot be stored by one post: the
// post fails after the keys, the record and the count were written.
// Every way a change gives up a record's memo hands the old chain to the free
// list once: a verify run finds each BLOB block either used or free, and the
// same changes made again and again reuse the freed blocks.
TEST_F(TRecordChangeTest, MemoChangesGiveTheOldChainBackOnce) {
  const std::string shortMemo = "abc", longMemo(3000, 'l');
  auto edit = [&](std::int32_t id) {
    ASSERT_TRUE(FindById(*Cursor, id));
    Edit();
  };
  // Replaces the memo through a value that FillImage opens in the image, while K is kept. Setting
  // the field with SetText, as the first kind below does, takes another way through the modify, so
  // both are covered.
  auto rewrite = [&](std::int32_t id, const std::string& memo) {
    edit(id);
    FillImage(*Cursor, Image.data(), {GetInt(*Cursor, Image.data(), kFK), "kept", memo});
    Cursor->Changes().ModifyRecord(Image.data(), true, true);
  };
  struct TKind {
    const char* Name;
    std::function<void(std::int32_t)> Change;
  };
  const TKind kinds[] = {
      {"field set to NULL in the record",
       [&](std::int32_t id) {
         edit(id);
         SetText(*Cursor, Image.data(), kFMemo, "");
         Cursor->Changes().ModifyRecord(Image.data(), true, true);
       }},
      {"open value emptied", [&](std::int32_t id) { rewrite(id, ""); }},
      {"shorter text", [&](std::int32_t id) { rewrite(id, "x"); }},
      {"longer text", [&](std::int32_t id) { rewrite(id, std::string(5000, 'y')); }},
      {"other field only",
       [&](std::int32_t id) {
         edit(id);
         SetText(*Cursor, Image.data(), kFS, "other");
         Cursor->Changes().ModifyRecord(Image.data(), true, true);
       }},
      {"delete",
       [&](std::int32_t id) {
         ASSERT_TRUE(FindById(*Cursor, id));
         ASSERT_EQ(Cursor->GetCurrentRecord(Image.data()), LDB_NONE);
         Cursor->Changes().DeleteRecord(Image.data(), true);
       }},
  };
  // The full verify, BLOB free list included, wants the table to itself.
  auto verify = [&] {
    // The fixture's cursor has to let go of the table before another one can open it exclusively.
    // Verification reports through the log callback: lines starting with "Verification of table"
    // are headings, and every other line counts as a finding.
    Cursor.reset();
    std::vector<std::string> findings;
    {
      // The inner block ends the exclusive cursor's life before the shared one is opened. The new
      // Cursor has no position, so the caller must look its record up again.
      TDataCursor check(*Directory);
      check.SetTableName("C");
      check.Options().Exclusive = true;
      check.Callbacks().SetVerifyLogCallback([&](TDataCursor&, const std::string& line) {
        if (line.rfind("Verification of table", 0) != 0) findings.push_back(line);
      });
      if (!check.Maintenance().VerifyTable(true, false, false, false, false)) findings.push_back("unsound");
    }
    Cursor = OpenCursor("C");
    return findings;
  };
  std::int32_t k = 0;
  std::int32_t blocksAfterFirstRound = 0;
  // A round runs six kinds of change from two memo lengths, and removes both rows of each pair
  // afterwards. The table is empty after every round, so the BLOB file must not grow after the
  // first: a chain lost in any later round would raise the block count compared at the end.
  for (int round = 1; round <= 12; ++round) {
    for (const TKind& kind : kinds) {
      for (const std::string& from : {shortMemo, longMemo}) {
        SCOPED_TRACE(std::string(kind.Name) + " from " + std::to_string(from.size()) + " bytes, round " +
                     std::to_string(round));
        // K is unique, so the counter runs on over all rounds and does not start again in each.
        const std::int32_t id = Append({++k, "s", from});
        // A neighbour whose memo must come through every change untouched.
        const std::int32_t other = Append({++k, "n", longMemo});
        kind.Change(id);
        if (round == 1) EXPECT_EQ(verify(), std::vector<std::string>{});
        ASSERT_TRUE(FindById(*Cursor, other));
        EXPECT_EQ(ReadMemo(*Cursor, TCursorTestAccess::CurrentRecordImage(*Cursor)), longMemo);
        for (std::int32_t gone : {id, other}) {
          // The delete kind has already removed the row under test, so failing to find it is
          // expected here and simply skipped.
          if (!FindById(*Cursor, gone)) continue;
          ASSERT_EQ(Cursor->GetCurrentRecord(Image.data()), LDB_NONE);
          Cursor->Changes().DeleteRecord(Image.data(), true);
        }
      }
    }
    if (round == 1) blocksAfterFirstRound = Cursor->GetTable()->GetBlobBlockCount();
  }
  EXPECT_EQ(Cursor->GetTable()->GetBlobBlockCount(), blocksAfterFirstRound);
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

// Makes an append fail late, after its keys and its record have been written, and checks that all
// of it is taken back. The failure comes from a second open, modified memo that belongs to another
// record: a post cannot store both, and reports LDB_MEMOCORRUPT.
TEST_F(TRecordChangeTest, AFailedAppendTakesBackItsKeysAndRecordSlot) {
  const std::int32_t a = Append({1, "a", "memo a"});
  Append({2, "b", ""});
  ASSERT_TRUE(FindById(*Cursor, a));
  const std::vector<std::int32_t> byK = WalkIds(*Cursor, kSlotK), byS = WalkIds(*Cursor, kSlotS);
  const std::int32_t count = TCursorTestAccess::TableRecordCount(*Cursor);
  // Both passes do the same work, and the flag only selects what is expected. The first pass finds
  // no free record and extends the file; the slot it leaves behind is the free record the second
  // pass uses. The order of the passes therefore matters.
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "free record" : "record at the end");
    const std::int32_t physical = TCursorTestAccess::PhysicalRecordCount(*Cursor);
    const std::int32_t freeHead = Cursor->GetTable()->DataFile().GetFreeListHead();
    ASSERT_TRUE(FindById(*Cursor, a));
    // This copy of record a's image carries the second memo. It is opened and written with "zz"
    // but not posted, so it is still pending when the append posts its own.
    std::vector<std::uint8_t> other(TCursorTestAccess::CurrentRecordImage(*Cursor),
                                    TCursorTestAccess::CurrentRecordImage(*Cursor) + Image.size());
    std::int64_t size = 0;
    ASSERT_EQ(Cursor->Blobs().OpenBlob(kFMemo, other.data(), size, true, false), LDB_NONE);
    ASSERT_EQ(Cursor->Blobs().PutBlob(kFMemo, other.data(), false, 0, reinterpret_cast<const std::uint8_t*>("zz"), 2), LDB_NONE);
    Cursor->Changes().InitRecordDefaults(Image.data());
    FillImage(*Cursor, Image.data(), {77, "new", "new memo"});
    EXPECT_EQ(CodeOf([&] { Cursor->Changes().AppendRecord(Image.data(), true); }), LDB_MEMOCORRUPT);
    // Both open memos are released, the new row's and the one in the copy. If either stayed open,
    // the second pass and the final append would meet it.
    DropOpenMemo(*Cursor, Image.data());
    DropOpenMemo(*Cursor, other.data());
    EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), count);
    EXPECT_EQ(WalkIds(*Cursor, kSlotK), byK);
    EXPECT_EQ(WalkIds(*Cursor, kSlotS), byS);
    EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
    if (reuse) {
      // The free record is back at the head of the list.
      EXPECT_EQ(TCursorTestAccess::PhysicalRecordCount(*Cursor), physical);
      EXPECT_EQ(Cursor->GetTable()->DataFile().GetFreeListHead(), freeHead);
    } else {
      // The slot taken at the end stays as a free record.
      EXPECT_EQ(TCursorTestAccess::PhysicalRecordCount(*Cursor), physical + 1);
      // Record numbers count from 1, so the slot added at the end has the number physical + 1.
      // With two rows in the table this is record 3, which becomes the head of the free list.
      EXPECT_EQ(Cursor->GetTable()->DataFile().GetFreeListHead(), physical + 1);
    }
    ASSERT_TRUE(FindById(*Cursor, a));
    EXPECT_EQ(ReadMemo(*Cursor, TCursorTestAccess::CurrentRecordImage(*Cursor)), "memo a");
  }
  // The table takes appends as before, into the freed slot.
  const std::int32_t id = Append({77, "new", "new memo"});
  ASSERT_TRUE(FindById(*Cursor, id));
  EXPECT_EQ(ReadMemo(*Cursor, TCursorTestAccess::CurrentRecordImage(*Cursor)), "new memo");
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
}

// The same clash of two modified memos, this time in a modify. K -5 would put record b in front of
// a, so the walk by K shows whether the new key was really taken out and the old one put back.
TEST_F(TRecordChangeTest, AFailedModifyTakesBackItsKeys) {
  const std::int32_t a = Append({1, "a", "memo a"});
  const std::int32_t b = Append({2, "b", "memo b"});
  const std::vector<std::int32_t> byK = WalkIds(*Cursor, kSlotK), byS = WalkIds(*Cursor, kSlotS);
  ASSERT_TRUE(FindById(*Cursor, a));
  // The pending memo belongs to record a, while the edit below is on b. The image is copied
  // because the current record changes when the cursor moves to b.
  std::vector<std::uint8_t> other(TCursorTestAccess::CurrentRecordImage(*Cursor),
                                  TCursorTestAccess::CurrentRecordImage(*Cursor) + Image.size());
  std::int64_t size = 0;
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kFMemo, other.data(), size, true, false), LDB_NONE);
  ASSERT_EQ(Cursor->Blobs().PutBlob(kFMemo, other.data(), false, 0, reinterpret_cast<const std::uint8_t*>("zz"), 2), LDB_NONE);
  ASSERT_TRUE(FindById(*Cursor, b));
  Edit();
  FillImage(*Cursor, Image.data(), {-5, "zzz", "changed"});
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().ModifyRecord(Image.data(), true, true); }), LDB_MEMOCORRUPT);
  DropOpenMemo(*Cursor, Image.data());
  DropOpenMemo(*Cursor, other.data());
  // The edit lock is still held: the edit can be cancelled.
  EXPECT_NE(TCursorTestAccess::LockedRecord(*Cursor), 0);
  Cursor->Changes().CancelRecord();
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*Cursor), 0);
  EXPECT_EQ(WalkIds(*Cursor, kSlotK), byK);
  EXPECT_EQ(WalkIds(*Cursor, kSlotS), byS);
  ASSERT_TRUE(FindById(*Cursor, b));
  EXPECT_EQ(GetInt(*Cursor, TCursorTestAccess::CurrentRecordImage(*Cursor), kFK), 2);
  EXPECT_EQ(ReadMemo(*Cursor, TCursorTestAccess::CurrentRecordImage(*Cursor)), "memo b");
  EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
}

// Deletes a record that has no entry in the string index. The delete must find this out and still
// leave the record in place, with its K entry and the row count unchanged.
TEST_F(TRecordChangeTest, AMissingKeyFailsTheDeleteWithoutRemovingTheOthers) {
  const std::int32_t a = Append({1, "a", ""});
  Append({2, "b", ""});
  // Damage: record a's key is missing from the string index.
  ASSERT_TRUE(FindById(*Cursor, a));
  std::vector<std::uint8_t> stored(TCursorTestAccess::CurrentRecordImage(*Cursor),
                                   TCursorTestAccess::CurrentRecordImage(*Cursor) + Image.size());
  // BuildKey and RemoveKey work on the active index, so the string index has to be selected before
  // them. Only its entry for record a is taken out.
  Cursor->SetIndexNumber(kSlotS);
  TKeyBuffer key{};
  ASSERT_TRUE(TCursorTestAccess::BuildKey(*Cursor, stored.data(), key.data()));
  Cursor->Maintenance().RemoveKey(key.data());
  const std::vector<std::int32_t> byK = WalkIds(*Cursor, kSlotK);
  ASSERT_TRUE(FindById(*Cursor, a));
  // The image saved before the damage is passed in, so the delete looks for the keys that were
  // stored for the record.
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().DeleteRecord(stored.data(), false); }), LDB_INDEXCORRUPT);
  EXPECT_EQ(WalkIds(*Cursor, kSlotK), byK);
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), 2);
  ASSERT_TRUE(FindById(*Cursor, a));
}

// A walk that deletes most of the records it passes empties whole leaves,
// which merge with their neighbours under the cursor. It still meets every
// record once, in key order: a repositioned delete leaves the cursor on the
// following record, one left in place steps on to it. The walks after it
// give the rows that are left, both ways.
TEST_F(TRecordChangeTest, AWalkThatDeletesAsItGoesMeetsEveryRecordOnce) {
  constexpr int kRows = 2000;
  struct TCase {
    bool Reposition;
    bool Forward;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  int tableNo = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(k.Reposition ? "repositioned" : "left in place") + (k.Forward ? ", forward" : ", backward"));
    const std::string name = "W" + std::to_string(tableNo++);
    CreateTable(name, ChangeDefinition(false));
    Cursor = OpenCursor(name);
    Image.assign(Cursor->Layout().RecordSize, 0);
    // K equals the row's place, 0 to 1999, so the keys met can be compared directly with a counted
    // list.
    for (int i = 0; i < kRows; ++i) Append({i, "s" + std::to_string(i % 97), ""});
    Cursor->SetIndexNumber(kSlotK);
    auto step = [&] { return k.Forward ? Cursor->GetNextRecord(Image.data()) : Cursor->GetPriorRecord(Image.data()); };
    if (k.Forward)
      Cursor->SetToBegin();
    else
      Cursor->SetToEnd();
    std::vector<std::int32_t> met, kept;
    TErrorCode code = step();
    // The limit on the length stops a walk that keeps coming back to the same records. It would
    // then end with 2001 keys, and the comparison with all 2000 would fail instead of the test
    // hanging.
    while (code == LDB_NONE && met.size() <= std::size_t(kRows)) {
      const std::int32_t key = GetInt(*Cursor, Image.data(), kFK);
      met.push_back(key);
      // Runs of eight deleted keys between kept ones drain whole leaves.
      if (key % 9 == 0) {
        kept.push_back(key);
        code = step();
        continue;
      }
      Cursor->Changes().DeleteRecord(Image.data(), k.Reposition);
      // A repositioned delete has already moved the cursor to the following record. Going forward,
      // that record must be read as the current one, as a step would skip it: after deleting 5 the
      // cursor is on 6. Going backward, the step from 6 gives 4, which is right. A delete left in
      // place needs the step in both directions.
      code = k.Reposition && k.Forward ? Cursor->GetCurrentRecord(Image.data()) : step();
    }
    // A backward walk collects the keys from high to low, so both lists are turned round before
    // they are compared with ascending ones.
    if (!k.Forward) {
      std::reverse(met.begin(), met.end());
      std::reverse(kept.begin(), kept.end());
    }
    std::vector<std::int32_t> all(kRows);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(met, all);
    std::vector<std::int32_t> forward, backward;
    Cursor->SetToBegin();
    while (Cursor->GetNextRecord(Image.data()) == LDB_NONE) forward.push_back(GetInt(*Cursor, Image.data(), kFK));
    Cursor->SetToEnd();
    while (Cursor->GetPriorRecord(Image.data()) == LDB_NONE) backward.push_back(GetInt(*Cursor, Image.data(), kFK));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, kept);
    EXPECT_EQ(backward, kept);
    EXPECT_EQ(VerifyTable(*Cursor), std::vector<std::string>{});
  }
}

// A run of deletes in a transaction leaves each record as DeleteRecord
// leaves it: freed in the same order, its memo's chain given back and the
// field NULL, its other bytes as they were. A twin table whose records go
// one by one through DeleteRecord, in the run's order, ends with the same
// data file, byte for byte (the header's change count and time aside).
// Memos NULL, of one block and of several; the run against file order.
TEST_F(TRecordChangeTest, ARunOfDeletesFreesEachRecordAsDeleteRecordDoes) {
  const std::string names[2] = {"C", "D"};
  CreateTable(names[1], ChangeDefinition());
  std::unique_ptr<TDataCursor> cursors[2];
  // The fixture's cursor moves into the array, which leaves Cursor empty. The reset in TearDown is
  // harmless on an empty pointer.
  cursors[0] = std::move(Cursor);
  cursors[1] = OpenCursor(names[1]);
  std::vector<std::int32_t> ids;
  for (int k = 0; k < 150; ++k) {
    // The memo length depends on k: for k = 41 it is 20 + 1517 % 1500 = 37 bytes. Lengths from 20
    // up to 1519 are possible, so short and long chains are mixed.
    const TModelRow row{k * 3 - 50, k % 7 ? "s" + std::to_string(k % 13) : "",
                        k % 5 == 0 ? "" : std::string(std::size_t(20 + k * 37 % 1500), char('a' + k % 26))};
    // Both tables get the same rows in the same order, so they give out the same record IDs and
    // physical numbers. The byte comparison at the end relies on this, and so does the single list
    // of IDs, which is taken after the second append.
    for (auto& c : cursors) {
      c->Changes().InitRecordDefaults(Image.data());
      FillImage(*c, Image.data(), row);
      c->Changes().AppendRecord(Image.data(), false);
    }
    ids.push_back(GetRecordIDOf(Image.data()));
  }
  std::vector<std::int32_t> run, doomedIds;
  // Counting down makes the run go against file order. Leaving out each k with k % 4 == 1 keeps
  // some rows standing between the deleted ones: of the 121 values from 130 to 10, 91 are deleted.
  for (int k = 130; k >= 10; --k) {
    if (k % 4 == 1) continue;
    ASSERT_TRUE(FindById(*cursors[0], ids[std::size_t(k)]));
    // DeleteRecords takes physical record numbers, while the twin's rows are found by ID, so two
    // lists are kept in the same order.
    run.push_back(cursors[0]->Navigator().PhysicalRecordNumber());
    doomedIds.push_back(ids[std::size_t(k)]);
  }
  Directory->StartTransaction();
  EXPECT_EQ(cursors[0]->Changes().DeleteRecords(run), std::int64_t(run.size()));
  Directory->CommitTransaction(true, true);
  for (const std::int32_t id : doomedIds) {
    ASSERT_TRUE(FindById(*cursors[1], id));
    ASSERT_EQ(cursors[1]->GetCurrentRecord(Image.data()), LDB_NONE);
    cursors[1]->Changes().DeleteRecord(Image.data(), false);
  }
  for (auto& c : cursors) {
    // Each freed record goes to the head of the free list, so the last one deleted is the head in
    // both tables.
    EXPECT_EQ(c->GetTable()->DataFile().GetFreeListHead(), run.back());
    EXPECT_EQ(VerifyTable(*c), std::vector<std::string>{});
    // The cursors are released before the files are read from disk.
    c.reset();
  }
  std::vector<std::uint8_t> files[2];
  for (int t = 0; t < 2; ++t) files[t] = DataFileBytesApartFromStamps(Dir.Path(), names[t]);
  // Two empty results would compare as equal, so it is checked first that there is something to
  // compare.
  ASSERT_FALSE(files[0].empty());
  ASSERT_EQ(files[0].size(), files[1].size());
  EXPECT_TRUE(files[0] == files[1]);
}

// A run of deletes whose records name memo chains, on a table whose BLOB
// free list names no block, is refused before any key changes, as
// DeleteRecord refuses each such record: every row stays in every index,
// those without a memo at the run's front too.
TEST_F(TRecordChangeTest, ARunMeetingADamagedBlobFreeListIsRefusedWhole) {
  std::vector<std::int32_t> ids;
  for (int k = 0; k < 40; ++k) ids.push_back(Append({k, "s" + std::to_string(k), k < 5 ? "" : "memo " + std::to_string(k)}));
  std::vector<std::int32_t> run;
  // The run takes the first 20 of the 40 rows: the first five, then fifteen that carry a "memo"
  // text. A run that deleted as it went would already have removed rows before it met the first
  // memo chain.
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(FindById(*Cursor, ids[std::size_t(k)]));
    run.push_back(Cursor->Navigator().PhysicalRecordNumber());
  }
  Cursor.reset();
  // The table must be fully closed before its file is changed, so that the next open reads the
  // altered header and no cached copy is used or written over it.
  Directory->CloseIdleTables();
  std::string blb;
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    if (entry.path().stem() == "C" && (entry.path().extension() == ".BLB" || entry.path().extension() == ".blb"))
      blb = entry.path().string();
  ASSERT_FALSE(blb.empty());
  std::vector<std::uint8_t> bytes = lumora_test::ReadFileBytes(blb);
  // Forty short rows use far fewer than 1000000 BLOB blocks, so the free list head now points at a
  // block that does not exist.
  StoreLE32(bytes.data() + blbhdr::kFreeListHead, 1000000);
  lumora_test::WriteFileBytes(blb, bytes);
  Cursor = OpenCursor("C");
  Directory->StartTransaction();
  EXPECT_EQ(CodeOf([&] { Cursor->Changes().DeleteRecords(run); }), LDB_MEMOCORRUPT);
  // The transaction is committed and not rolled back, so any key or record the refused run had
  // changed would be kept and show in the checks below.
  Directory->CommitTransaction(true, true);
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(*Cursor), 40);
  for (const int slot : {kSlotId, kSlotK, kSlotS}) {
    std::vector<std::int32_t> walked = WalkIds(*Cursor, slot);
    // The walks follow different orders; by S, for example, "s10" comes before "s2". Sorting the
    // IDs lets all three indexes be compared with the one ascending list.
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, ids) << slot;
  }
}

}  // namespace
}  // namespace ldb::changetest
