// Index keys of NULL values: after the null byte comes the key image of the
// zero-filled stored value, for every indexable type (checked against images
// written out by hand from the key layout); keys written the older way,
// with zeros after the null byte, still verify, are found, counted by
// ranges, and can be changed and deleted.
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/exp_token.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/verify_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::changetest {
namespace {

struct TTypeCase {
  const char* Name;
  std::uint8_t Type;
  std::uint8_t Size;
  std::vector<std::uint8_t> ZeroImage;  // the value bytes after a NULL's null byte
};

// The image of a zero value of each type, from the key layout: integers
// big-endian with the sign bit flipped, unsigned words as they are, a zero
// double with the sign bit set, currency as a flipped 64-bit integer, texts
// and bytes as their bytes.
const std::vector<TTypeCase>& TypeCases() {
  static const std::vector<TTypeCase> cases = {
      {"Int", kFieldInteger, 0, {0x80, 0, 0, 0}},
      {"Dat", kFieldDate, 0, {0x80, 0, 0, 0}},
      {"Tim", kFieldTime, 0, {0x80, 0, 0, 0}},
      {"Sml", kFieldSmallint, 0, {0x80, 0}},
      {"Wrd", kFieldWord, 0, {0, 0}},
      {"Boo", kFieldBoolean, 0, {0, 0}},
      {"Flo", kFieldFloat, 0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"Stm", kFieldTimestamp, 0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"Lrg", kFieldLargeint, 0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"Bcd", kFieldBcd, 0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"Str", kFieldString, 6, {0, 0, 0, 0, 0, 0, 0}},
      {"Byt", kFieldBytes, 3, {0, 0, 0}},
  };
  return cases;
}

// ID, then one field of each type, each with a non-unique index of its own.
TTableDefinition NullDefinition() {
  TTableDefinition def;
  def.Fields.push_back(MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc));
  const auto& cases = TypeCases();
  for (std::size_t k = 0; k < cases.size(); ++k)
    def.Fields.push_back(MakeField(std::uint16_t(k + 2), cases[k].Name, cases[k].Type, cases[k].Size));
  TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(5);
  primary.SetUnique(true);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    TIndexDescriptor& d = def.Indexes[k + 1];
    d.SetName(std::string("By") + cases[k].Name);
    d.SetFieldCount(1);
    d.SetFieldNumber(0, std::uint16_t(k + 2));
    d.SetKeySize(std::uint16_t(cases[k].ZeroImage.size() + 1 + 4));
  }
  def.SecondaryIndexCount = int(cases.size());
  return def;
}

class TNullKeysTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("N", NullDefinition());
    Cursor = OpenCursor("N");
    std::vector<std::uint8_t> image(Cursor->Layout().RecordSize);
    // Rows 1-5 and 11-15 hold NULL everywhere, rows 6-10 a value of 7.
    for (int k = 0; k < 15; ++k) {
      Cursor->Changes().InitRecordDefaults(image.data());
      for (std::size_t f = 0; f < TypeCases().size(); ++f) {
        std::uint8_t value[64] = {};
        value[0] = 7;
        Cursor->Fields().SetField(int(f + 2), image.data(), false, false, k >= 5 && k < 10 ? value : nullptr);
      }
      Cursor->Changes().AppendRecord(image.data(), false);
      (k >= 5 && k < 10 ? Valued : Nulls).push_back(GetRecordIDOf(image.data()));
    }
  }
  void TearDown() override {
    Cursor.reset();
    TCursorFixture::TearDown();
  }

  bool Verify() {
    Cursor->Close();
    TDataCursor c(*Directory);
    c.SetTableName("N");
    c.Options().Exclusive = true;
    cursortest::TRunLines lines;
    lines.Attach(c);
    const bool result = c.Maintenance().VerifyTable(true, false, false, false, false);
    Lines = lines.Findings();
    Cursor = OpenCursor("N");
    return result;
  }

  // Rewrites the NULL rows' keys in every secondary index the older way.
  void WriteOldNullKeys() {
    std::vector<std::uint8_t> image(Cursor->Layout().RecordSize);
    for (int slot = 1; slot <= int(TypeCases().size()); ++slot) {
      Cursor->SetIndexNumber(slot);
      const std::size_t size = TypeCases()[std::size_t(slot - 1)].ZeroImage.size();
      for (std::int32_t id : Nulls) {
        ASSERT_TRUE(FindById(*Cursor, id));
        ASSERT_EQ(Cursor->GetCurrentRecord(image.data()), LDB_NONE);
        const std::int32_t n = Cursor->Navigator().PhysicalRecordNumber();
        Cursor->SetIndexNumber(slot);
        TKeyBuffer key{};
        ASSERT_TRUE(TCursorTestAccess::BuildKey(*Cursor, image.data(), key.data()));
        Cursor->Maintenance().RemoveKey(key.data());
        std::fill(key.begin() + 1, key.begin() + 1 + std::ptrdiff_t(size), std::uint8_t(0));
        Cursor->Maintenance().InsertKey(key.data(), n);
      }
    }
    Cursor->GetTable()->MarkHeadersModified(true, true, false);
    Cursor->GetTable()->FlushBuffers(false, false, false, false, false);
  }

  std::unique_ptr<TDataCursor> Cursor;
  std::vector<std::int32_t> Nulls, Valued;
  std::vector<std::string> Lines;
};

TEST_F(TNullKeysTest, ANullIsKeyedAsTheImageOfTheZeroValue) {
  std::vector<std::uint8_t> image(Cursor->Layout().RecordSize);
  ASSERT_TRUE(FindById(*Cursor, Nulls[0]));
  ASSERT_EQ(Cursor->GetCurrentRecord(image.data()), LDB_NONE);
  for (std::size_t k = 0; k < TypeCases().size(); ++k) {
    const TTypeCase& type = TypeCases()[k];
    SCOPED_TRACE(type.Name);
    Cursor->SetIndexNumber(int(k + 1));
    TKeyBuffer key{};
    ASSERT_TRUE(TCursorTestAccess::BuildKey(*Cursor, image.data(), key.data()));
    EXPECT_EQ(key[0], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin() + 1, key.begin() + 1 + std::ptrdiff_t(type.ZeroImage.size())),
              type.ZeroImage);
    // The stored key is the built one.
    Cursor->SetToBegin();
    ASSERT_EQ(Cursor->GetNextRecord(image.data()), LDB_NONE);
    ASSERT_NE(TCursorTestAccess::CurrentKey(*Cursor), nullptr);
    EXPECT_EQ(std::memcmp(TCursorTestAccess::CurrentKey(*Cursor), key.data(), 1 + type.ZeroImage.size()), 0);
  }
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(Lines);
}

// A key comes out the same whatever the buffer held before: every byte the
// fields and the record ID do not write is zero.
TEST_F(TNullKeysTest, KeysDoNotDependOnWhatTheBufferHeld) {
  std::vector<std::uint8_t> image(Cursor->Layout().RecordSize);
  for (const std::int32_t id : {Nulls[0], Valued[0]}) {
    ASSERT_TRUE(FindById(*Cursor, id));
    ASSERT_EQ(Cursor->GetCurrentRecord(image.data()), LDB_NONE);
    for (int slot = 0; slot <= int(TypeCases().size()); ++slot) {
      SCOPED_TRACE(::testing::Message() << "row " << id << " index " << slot);
      Cursor->SetIndexNumber(slot);
      TKeyBuffer clean{};
      TKeyBuffer used;
      used.fill(0xA5);
      ASSERT_TRUE(TCursorTestAccess::BuildKey(*Cursor, image.data(), clean.data()));
      ASSERT_TRUE(TCursorTestAccess::BuildKey(*Cursor, image.data(), used.data()));
      EXPECT_EQ(used, clean);
      const int keySize = TableIndexDescriptor(*Cursor, slot).KeySize();
      EXPECT_TRUE(std::all_of(clean.begin() + keySize, clean.end(), [](std::uint8_t b) { return b == 0; }));
    }
  }
}

TEST_F(TNullKeysTest, OlderNullKeysVerifyAndAreFoundCountedChangedAndDeleted) {
  WriteOldNullKeys();
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(Lines);
  std::vector<std::uint8_t> image(Cursor->Layout().RecordSize);
  for (std::size_t k = 0; k < TypeCases().size(); ++k) {
    SCOPED_TRACE(TypeCases()[k].Name);
    const int slot = int(k + 1);
    // Every row once, NULLs first in record-ID order.
    std::vector<std::int32_t> walked = WalkIds(*Cursor, slot);
    std::vector<std::int32_t> expected = Nulls;
    expected.insert(expected.end(), Valued.begin(), Valued.end());
    EXPECT_EQ(walked, expected);
    // A NULL search key (built the new way) finds the older keys.
    Cursor->SetIndexNumber(slot);
    std::vector<std::uint8_t> probe(Cursor->Layout().RecordSize, 0);
    Cursor->Changes().InitRecordDefaults(probe.data());
    Cursor->Fields().SetField(int(k + 2), probe.data(), false, false, nullptr);
    EXPECT_TRUE(Cursor->FindKey(probe.data(), false, 1, 0, false, nullptr));
    // = NULL selects exactly the NULL rows.
    EXPECT_TRUE(TCursorTestAccess::SetComparisonRange(*Cursor, opEqual, nullptr));
    EXPECT_EQ(Cursor->Navigator().RecordCount(), std::int32_t(Nulls.size()));
    TCursorTestAccess::ClearRange(*Cursor);
  }
  // Changing and deleting rows keyed the older way finds their keys.
  ASSERT_TRUE(FindById(*Cursor, Nulls[1]));
  ASSERT_EQ(Cursor->GetCurrentRecord(image.data()), LDB_NONE);
  ASSERT_EQ(Cursor->GetCurrentRecord(image.data(), true), LDB_NONE);
  std::uint8_t value[64] = {};
  value[0] = 9;
  Cursor->Fields().SetField(2, image.data(), false, false, value);
  Cursor->Changes().ModifyRecord(image.data(), true, false);
  ASSERT_TRUE(FindById(*Cursor, Nulls[2]));
  ASSERT_EQ(Cursor->GetCurrentRecord(image.data()), LDB_NONE);
  Cursor->Changes().DeleteRecord(image.data(), false);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(Lines);
  EXPECT_EQ(WalkIds(*Cursor, 2).size(), Nulls.size() + Valued.size() - 1);
}

}  // namespace
}  // namespace ldb::changetest
