// Options, open and close, fields, bookmarks, index selection and changes,
// and index maintenance of the cursor.
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

// Drives a cursor through its life on table T: naming and opening, reading fields, moving by
// bookmark and index, and changing or verifying indexes. Each test starts with an empty T, and
// those that need data call Fill, which writes generated rows through a cursor of its own.
// Refusals are checked by their error code, often followed by a check that the cursor or table is
// unchanged. Options can be set only while a cursor is closed, so tests needing exclusive access
// set them before Open.
class TCursorTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
  }

  // The writer is gone when this returns, so it does not stand in the way of a test that then
  // opens the table exclusively.
  void Fill(int count, std::uint32_t seed = 3) {
    auto writer = OpenCursor("T");
    Rows = MakeRows(count, seed);
    Numbers = InsertRows(*writer, Rows);
  }

  std::vector<TRow> Rows;
  std::vector<std::int32_t> Numbers;
};

TEST_F(TCursorTest, TableNamesKeepTheFilePartWithoutTheExtension) {
  TDataCursor c(*Directory);
  // One ".dat" is dropped in any letter case, as are a drive prefix and a directory, but ".DATA"
  // is a different ending and stays.
  struct TCase {
    const char* Given;
    const char* Kept;
  } cases[] = {{"T.DAT", "T"}, {"t.dat", "t"}, {"Files.Dat", "Files"}, {"C:T.dat", "T"}, {"sub\\Files", "Files"},
               {"T.DATA", "T.DATA"}};
  for (const TCase& k : cases) {
    c.SetTableName(k.Given, true);
    EXPECT_EQ(c.Layout().TableName, k.Kept) << k.Given;
  }
  // Rooted names and names that climb out of the directory are refused. "a/../../b" goes down one
  // level and up two, so it ends outside as well.
  for (const char* outside : {"../x", "..\\x", "/etc/passwd", "\\\\server\\x", "C:\\x", "a/../../b"})
    EXPECT_EQ(CodeOf([&] { c.SetTableName(outside); }), LDB_FILENOACCESS) << outside;
  // The refusals above leave the cursor able to take a valid name.
  c.SetTableName("T.DAT");
  EXPECT_EQ(c.Layout().TableName, "T");
}

TEST_F(TCursorTest, OptionsAreFixedWhileOpen) {
  auto c = OpenCursor("T");
  EXPECT_EQ(CodeOf([&] { c->Options().Exclusive = true; }), LDB_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { c->Options().ReadOnly = true; }), LDB_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { c->Options().Temporary = true; }), LDB_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { c->Options().Internal = true; }), LDB_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { c->SetTableName("U"); }), LDB_TABLEOPEN);
  // GetOptions can be read while the table is open, and shows that the refused assignments changed
  // nothing.
  EXPECT_FALSE(c->GetOptions().Exclusive);
  EXPECT_FALSE(c->GetOptions().Internal);
  c->Close();
  c->Close();  // closing a closed cursor does nothing
  // Once the cursor is closed, the same assignment is accepted.
  c->Options().Exclusive = true;
  EXPECT_TRUE(c->GetOptions().Exclusive);
}

// A cursor on this process's table files has no remote requests: asking
// for them is refused, and the cursor goes on reading its files.
TEST_F(TCursorTest, ACursorOnTheTableFilesHasNoRemoteRequests) {
  Fill(5);
  auto c = OpenCursor("T");
  EXPECT_EQ(CodeOf([&] { c->Remote(); }), LDB_NOTINITIALIZED);
  EXPECT_FALSE(c->IsRemote());
  EXPECT_EQ(c->Navigator().RecordCount(), 5);
  c->SetToBegin();
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  EXPECT_EQ(c->GetNextRecord(buffer.data()), LDB_NONE);
}

TEST_F(TCursorTest, AnExclusiveTableRefusesOthersButItsClone) {
  Fill(20);
  // Built by hand, since Exclusive has to be set before Open.
  auto owner = std::make_unique<TDataCursor>(*Directory);
  owner->SetTableName("T");
  owner->Options().Exclusive = true;
  owner->Open();
  TDataCursor other(*Directory);
  other.SetTableName("T");
  EXPECT_EQ(CodeOf([&] { other.Open(); }), LDB_OSEACCES);
  EXPECT_FALSE(other.IsActive());
  // Moved off the start so that the comparison of record numbers shows the clone taking over the
  // position.
  ASSERT_TRUE(owner->SetToRecordNumber(5));
  auto clone = owner->Clone();
  EXPECT_TRUE(clone->IsActive());
  EXPECT_EQ(clone->Navigator().PhysicalRecordNumber(), owner->Navigator().PhysicalRecordNumber());
}

// A clone opens the very table its cursor has open, also one whose own name
// ends in ".dat" (the name the cursor keeps once the extension is off), and
// takes its open settings.
TEST_F(TCursorTest, ACloneOpensItsCursorsTableWhateverItsName) {
  // Both names exist, so a clone that stripped ".dat" a second time would open N, which is empty,
  // and count 0 records instead of 3.
  CreateTable("N");
  CreateTable("N.dat");
  {
    // The block ends the writer's life before the owner asks for exclusive access.
    auto writer = std::make_unique<TDataCursor>(*Directory);
    writer->SetTableName("N.dat.DAT");
    writer->Open();
    std::vector<TRow> rows = MakeRows(3, 5);
    InsertRows(*writer, rows);
  }
  auto owner = std::make_unique<TDataCursor>(*Directory);
  // Only the last extension is removed, which leaves "N.dat".
  owner->SetTableName("N.dat.DAT");
  owner->Options().Exclusive = true;
  owner->Options().ReadOnly = true;
  owner->Open();
  ASSERT_EQ(owner->Layout().TableName, "N.dat");
  auto clone = owner->Clone();
  EXPECT_EQ(clone->Layout().TableName, "N.dat");
  EXPECT_EQ(clone->Navigator().RecordCount(), 3);
  EXPECT_TRUE(clone->GetOptions().Exclusive);
  // ShareExclusive was not set on the owner here; the clone has it in addition to the copied
  // settings.
  EXPECT_TRUE(clone->GetOptions().ShareExclusive);
  EXPECT_TRUE(clone->GetOptions().ReadOnly);
}

TEST_F(TCursorTest, AnEncryptedTableAsksForItsPassword) {
  TTableDefinition def = TestDefinition();
  def.Encrypted = true;
  def.Password = "Secret";
  CreateTable("X", def);
  TDataCursor c(*Directory);
  c.SetTableName("X");
  // With neither a password in the session nor a callback to ask, the open fails at once.
  EXPECT_EQ(CodeOf([&] { c.Open(); }), LDB_NOTSUFFTABLERIGHTS);
  int asked = 0;
  // Returning true asks for another attempt. The first call adds nothing, the second adds a
  // password in the wrong case, and the third returns false, which ends the open with the error
  // after three calls.
  c.Callbacks().SetPasswordCallback([&](TDataCursor&) {
    ++asked;
    if (asked == 2) Session->AddPassword("secret");  // the wrong case is not the password
    return asked < 3;
  });
  EXPECT_EQ(CodeOf([&] { c.Open(); }), LDB_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(c.IsActive());
  Session->AddPassword("Secret");
  // With the callback removed, the open can succeed only through the password held by the session.
  c.Callbacks().SetPasswordCallback(nullptr);
  c.Open();
  EXPECT_TRUE(c.IsActive());
}

TEST_F(TCursorTest, QuerySourceOpensInPhysicalOrder) {
  Fill(10);
  // The second argument opens the cursor as a query source, which starts in physical order instead
  // of on the primary index.
  auto source = OpenCursor("T", true);
  EXPECT_TRUE(TCursorTestAccess::IsPhysicalOrder(*source));
  auto plain = OpenCursor("T");
  EXPECT_FALSE(TCursorTestAccess::IsPhysicalOrder(*plain));
  EXPECT_EQ(plain->Index().Slot, kPrimarySlot);
  EXPECT_TRUE(plain->Position().Bof);
}

TEST_F(TCursorTest, FieldValuesFollowTheStorageRules) {
  auto c = OpenCursor("T");
  std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
  std::uint8_t value[256] = {};
  bool isNull = false;
  const auto setText = [&](const char* text) {
    std::uint8_t buffer[kStringSize + 1] = {};
    std::memcpy(buffer, text, std::strlen(text));
    c->Fields().SetField(kS, image.data(), false, false, buffer);
    // The filler makes stale output visible: GetField has to write the terminator itself, even for
    // a NULL string.
    std::memset(value, 0x55, sizeof value);
    c->Fields().GetField(kS, image.data(), isNull, value);
    return std::string(reinterpret_cast<char*>(value));
  };
  // Trailing blanks are not kept.
  EXPECT_EQ(setText("abc  "), "abc");
  EXPECT_FALSE(isNull);
  EXPECT_EQ(setText(""), "");
  // An empty string is stored as NULL and reads back as an empty text with the null flag set.
  EXPECT_TRUE(isNull);
  SetRecordIDOf(77, image.data());
  c->Fields().GetField(kId, image.data(), isNull, value);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(LoadLE32(value), 77u);
  // Field numbers start at 1, so 0 is out of range, and so is 4, one past the last field.
  EXPECT_EQ(CodeOf([&] { c->Fields().GetField(0, image.data(), isNull, value); }), LDB_OUTOFRANGE);
  EXPECT_EQ(CodeOf([&] { c->Fields().GetField(4, image.data(), isNull, value); }), LDB_OUTOFRANGE);
  EXPECT_EQ(TCursorTestAccess::FindCursorFieldByName(*c, "s").Number(), kS);
  // The cursor's lookup raises an error for an unknown name, whereas the data file's lookup
  // returns 0, which is no valid field number.
  EXPECT_EQ(CodeOf([&] { TCursorTestAccess::FindCursorFieldByName(*c, "nope"); }), LDB_OUTOFRANGE);
  EXPECT_EQ(c->GetTable()->DataFile().FieldNumberByName("I"), kI);
  EXPECT_EQ(c->GetTable()->DataFile().FieldNumberByName("nope"), 0);
}

TEST_F(TCursorTest, BookmarksNameOneRecordAmongEqualKeys) {
  Fill(300);
  auto c = OpenCursor("T");
  c->SetIndexName("ByS");
  ASSERT_TRUE(c->SetToRecordNumber(150));
  const auto mark = c->Navigator().GetBookmark();
  const std::int32_t physical = c->Navigator().PhysicalRecordNumber();
  // Moving away first makes sure that the bookmark, not the old position, brings the cursor back.
  c->SetToBegin();
  EXPECT_TRUE(c->Navigator().SetToBookmark(mark.data()));
  EXPECT_EQ(c->Navigator().PhysicalRecordNumber(), physical);
  EXPECT_EQ(c->Navigator().RecordNumber(), 150);
  // Delete the record: the bookmark then lands on the next key.
  ASSERT_TRUE(c->SetToRecordNumber(151));
  const std::int32_t next = c->Navigator().PhysicalRecordNumber();
  DeleteRecords(*c, {physical});
  // The bookmark is a copy of its own and outlives the cursor, so it is tried on a freshly opened
  // one.
  c->Close();
  c = OpenCursor("T");
  c->SetIndexName("ByS");
  // False says that the exact record was not found, although the cursor has still been positioned.
  EXPECT_FALSE(c->Navigator().SetToBookmark(mark.data()));
  EXPECT_EQ(c->Navigator().PhysicalRecordNumber(), next);

  // In physical order a bookmark is just a four-byte record number, so 7 sorts before 9 and the
  // result is -1.
  c->SetIndexNumber(kPhysicalOrderSlot);
  std::uint8_t a[4], b[4];
  StoreLE32(a, 7);
  StoreLE32(b, 9);
  EXPECT_EQ(c->Navigator().CompareBookmarks(a, b), -1);
  EXPECT_EQ(TCursorTestAccess::KeyLength(*c), 4);
}

TEST_F(TCursorTest, SwitchingOrderKeepsTheCurrentRecord) {
  Fill(200);
  auto c = OpenCursor("T");
  c->SetIndexName("BySIDesc");
  ASSERT_TRUE(c->SetToRecordNumber(77));
  const std::int32_t physical = c->Navigator().PhysicalRecordNumber();
  // The slots are visited out of sequence, and the record has to survive each switch, not just the
  // first.
  for (int slot : {int(kPhysicalOrderSlot), 1, 3, 0, 4}) {
    c->SetIndexNumber(slot);
    EXPECT_EQ(c->Navigator().PhysicalRecordNumber(), physical) << slot;
  }
  // Index names match without regard to case, and the cursor reports the name as it was defined.
  c->SetIndexName("bysdesc");
  EXPECT_EQ(TCursorTestAccess::CurrentIndexName(*c), "BySDesc");
  EXPECT_EQ(CodeOf([&] { c->SetIndexName("Nope"); }), LDB_INVALIDINDEXNAME);
  // The failed switch to an unknown index has not moved the cursor.
  EXPECT_EQ(c->Navigator().PhysicalRecordNumber(), physical);
  auto other = OpenCursor("T");
  other->SetIndexName("ByI");
  // The two cursors stand on different indexes, so the position has to be found again in the other
  // order.
  EXPECT_EQ(other->SetToCursor(*c), LDB_NONE);
  EXPECT_EQ(other->Navigator().PhysicalRecordNumber(), physical);
}

// A unique index over rows that share a key is refused and leaves no trace;
// once the duplicate is gone it is filled with every row.
TEST_F(TCursorTest, AddIndexRefusesDuplicatesOfAUniqueIndexAndFillsItOtherwise) {
  // I values 1, 2, 2, 3 in physical order.
  auto c = std::make_unique<TDataCursor>(*Directory);
  c->SetTableName("T");
  c->Options().Exclusive = true;
  c->Open();
  std::vector<TRow> rows(4);
  const std::int32_t values[] = {1, 2, 2, 3};
  for (int k = 0; k < 4; ++k) rows[std::size_t(k)].I = values[k], rows[std::size_t(k)].S = "x";
  const auto numbers = InsertRows(*c, rows);
  // Index count and free record number are kept to show that the refused index leaves neither a
  // definition nor a changed free record behind.
  const int indexes = c->GetTable()->IndexFile().GetSecondaryIndexCount();
  const std::int32_t freeRecord = c->GetTable()->DataFile().GetFreeRecordNumber();
  TIndexDescriptor d;
  d.SetName("UniqueI");
  d.SetUnique(true);
  d.SetFieldNumber(0, kI);
  // The second and third rows both have I = 2, which breaks uniqueness while the index is being
  // filled.
  EXPECT_EQ(CodeOf([&] { c->Maintenance().AddIndex(d); }), LDB_KEYVIOL);
  EXPECT_EQ(c->GetTable()->IndexFile().GetSecondaryIndexCount(), indexes);
  EXPECT_EQ(CodeOf([&] { c->SetIndexName("UniqueI"); }), LDB_INVALIDINDEXNAME);
  EXPECT_EQ(c->Navigator().RecordCount(), 4);
  EXPECT_EQ(c->GetTable()->DataFile().GetFreeRecordNumber(), freeRecord);

  // Removes the second row with I = 2, so the remaining values 1, 2 and 3 are distinct.
  DeleteRecords(*c, {numbers[2]});
  c->Maintenance().AddIndex(d);
  c->SetIndexName("UniqueI");
  // A unique key here is one leading byte and a four-byte integer, 5 bytes in all.
  EXPECT_EQ(TCursorTestAccess::CurrentKeySize(*c), 5);
  EXPECT_EQ(c->Navigator().RecordCount(), 3);
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  std::vector<std::int32_t> seen;
  c->SetToBegin();
  while (c->GetNextRecord(buffer.data()) == LDB_NONE) seen.push_back(GetRecordLinkOf(buffer.data()));
  // Ordered by I, the rows left are the first, second and fourth inserted.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{numbers[0], numbers[1], numbers[3]}));
}

TEST_F(TCursorTest, IndexChangesNeedExclusiveAccessAndValidKeys) {
  auto c = OpenCursor("T");
  TIndexDescriptor d;
  d.SetName("ByI2");
  d.SetFieldNumber(0, kI);
  EXPECT_EQ(CodeOf([&] { c->Maintenance().AddIndex(d); }), LDB_NEEDEXCLACCESS);
  // Exclusive cannot be set on an open cursor, so it is closed and opened again.
  c->Close();
  c->Options().Exclusive = true;
  c->Open();
  TIndexDescriptor empty;
  empty.SetName("Empty");
  // A descriptor that names no field has no key to build and is refused even with exclusive
  // access.
  EXPECT_EQ(CodeOf([&] { c->Maintenance().AddIndex(empty); }), LDB_INVALIDKEY);
  c->Maintenance().AddIndex(d);
  c->SetIndexName("ByI2");
  // This index is not unique, and its key is four bytes longer than the 5 of a unique index on the
  // same field.
  EXPECT_EQ(TCursorTestAccess::CurrentKeySize(*c), 9);
  c->Maintenance().DeleteIndex("ByI2");
  // Deleting the index in use puts the cursor back on the primary index, before the first record.
  EXPECT_EQ(c->Index().Slot, kPrimarySlot);
  EXPECT_TRUE(c->Position().Bof);
  EXPECT_EQ(CodeOf([&] { c->SetIndexName("ByI2"); }), LDB_INVALIDINDEXNAME);
}

TEST_F(TCursorTest, IndexMaintenanceRefusesWhatIsNotThere) {
  Fill(50);
  auto c = OpenCursor("T");
  c->SetIndexName("ByI");
  TKeyBuffer key{};
  // The key is laid out as the index expects: a leading byte of 1, then the encoded integer.
  key[0] = 1;
  EncodeIntegerKey(123456789, key.data() + 1);
  EXPECT_FALSE(c->Maintenance().KeyExists(key.data()));
  EXPECT_FALSE(c->Maintenance().DuplicateKey(key.data()));  // not unique: never a duplicate
  // Removing or replacing a key that should be there but is not counts as a damaged index, not as
  // a harmless miss.
  EXPECT_EQ(CodeOf([&] { c->Maintenance().RemoveKey(key.data()); }), LDB_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { c->Maintenance().ReplaceKey(key.data(), key.data(), 1); }), LDB_INDEXCORRUPT);
  EXPECT_EQ(c->Navigator().RecordCount(), 50);
  ASSERT_TRUE(c->SetToRecordNumber(10));
  TKeyBuffer current{};
  // The key is copied out of the cursor and then checked with its own record number and with the
  // next one; only the true pair may pass.
  std::memcpy(current.data(), TCursorTestAccess::CurrentKey(*c), TCursorTestAccess::CurrentKeySize(*c));
  EXPECT_TRUE(c->Maintenance().VerifyKey(current.data(), c->Navigator().PhysicalRecordNumber()));
  EXPECT_FALSE(c->Maintenance().VerifyKey(current.data(), c->Navigator().PhysicalRecordNumber() + 1));
  const std::int32_t root = c->GetTable()->IndexFile().RootPageNumber(c->Index().Slot);
  EXPECT_TRUE(c->Maintenance().VerifySubtree(root, nullptr));
  // The primary index is unique, so an Id already stored does count as a duplicate here.
  c->SetIndexNumber(kPrimarySlot);
  TKeyBuffer existing{};
  existing[0] = 1;
  EncodeIntegerKey(Rows[3].Id, existing.data() + 1);
  EXPECT_TRUE(c->Maintenance().DuplicateKey(existing.data()));
  EXPECT_EQ(CodeOf([&] { c->Maintenance().RaiseKeyViolation(); }), LDB_KEYVIOL);
  TDescentPath& path = static_cast<TIndexCursor&>(*c).DescentPath();
  // Level 1 is the lowest level, so popping there must not go below it.
  path.SetLevel(1);
  path.PopPathLevel();
  EXPECT_EQ(path.Level(), 1);
}

TEST_F(TCursorTest, VerifySubtreeReportsALeafLinkOutsideTheTable) {
  Fill(600);
  auto c = OpenCursor("T");
  c->SetIndexName("ByS");
  TDataTable& table = *c->GetTable();
  const std::int32_t root = table.IndexFile().RootPageNumber(c->Index().Slot);
  // The intact tree has to pass first, or a failure further down would prove nothing.
  ASSERT_TRUE(c->Maintenance().VerifySubtree(root, nullptr));
  // Point a leaf entry at a record beyond the file.
  ASSERT_TRUE(c->SetToRecordNumber(5));
  TPage* page = nullptr;
  ASSERT_TRUE(table.IndexFile().GetPage(*c, std::int32_t(TCursorTestAccess::CurrentPageNumber(*c)), page));
  // The link is kept so that this damage can be undone before the next kind is tried.
  const std::int32_t saved = page->GetEntryLink(1);
  // One more than the number of physical records is the first number with no record behind it.
  page->SetEntryLink(1, table.DataFile().GetPhysicalRecordCount() + 1);
  table.IndexFile().ReleasePage(page);
  EXPECT_FALSE(c->Maintenance().VerifySubtree(root, nullptr));
  // The cursor has not been moved, so its current page is still the one that was changed.
  ASSERT_TRUE(table.IndexFile().GetPage(*c, std::int32_t(TCursorTestAccess::CurrentPageNumber(*c)), page));
  page->SetEntryLink(1, saved);
  table.IndexFile().ReleasePage(page);
  // Passing again shows that the changed link alone caused the failure.
  ASSERT_TRUE(c->Maintenance().VerifySubtree(root, nullptr));
  // A child link back to the root is a cycle: refused, not followed.
  ASSERT_TRUE(table.IndexFile().GetPage(*c, root, page));
  // A root that is itself a leaf has no child links; the 600 rows are there to make the tree
  // deeper than one page.
  ASSERT_TRUE(page->IsInternal());
  // This damage is not undone, so it has to remain the last step of the test.
  page->SetEntryLink(page->EntryCount, root);
  table.IndexFile().ReleasePage(page);
  EXPECT_FALSE(c->Maintenance().VerifySubtree(root, nullptr));
}

}  // namespace
}  // namespace ldb::cursortest
