// Whole-table operations: create with its definition checks, delete, rename,
// backups, empty, header values and the guards, each leaving files that
// verify clean.
#include <functional>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "engine/services/engine_errors.h"
#include "tests/engine/cursor/tableops_test_support.h"
#include "engine/cursor/cursor_text_index.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

using TDef = TCreateDefinition;

// Each test works in the fixture's own folder through cursors made by name. A refused operation is
// judged by its error code and by which files the folder then holds.
class TableOpsTest : public TTableOpsFixture {
 protected:
  // Returns a fresh definition by value, so a test can change its copy without touching what the
  // next call gives.
  TDef Definition() const { return CreateDefinitionOf(TestDefinition()); }

  // Runs one create through a cursor of its own and gives back the code, LDB_NONE when the create
  // goes through. The cursor goes out of scope on return, so it holds nothing when the caller
  // looks at the files.
  TErrorCode CreateCode(const std::string& name, const TDef& def) {
    auto cursor = Closed(name);
    return CodeOf([&] { cursor->Maintenance().CreateTable(def); });
  }
};

TEST_F(TableOpsTest, CreateMakesATableThatOpensAndVerifiesClean) {
  auto cursor = Closed("T");
  TDef def = Definition();
  def.Table.Description = "People";
  def.Table.UserMajorVersion = 7;
  def.Table.UserMinorVersion = 3;
  cursor->Maintenance().CreateTable(def);
  // Without KeepOpen the creating cursor ends closed, yet the header getters below still answer
  // through it.
  EXPECT_FALSE(cursor->IsActive());
  // The definition has no BLOB field, so no T.BLB appears. The whole list is compared, so a stray
  // temporary file would fail here too.
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.IDX"}));
  EXPECT_EQ(cursor->Maintenance().GetTableVersionText(), "3.00");
  EXPECT_EQ(cursor->Maintenance().GetUserMajorVersion(), 7);
  EXPECT_EQ(cursor->Maintenance().GetUserMinorVersion(), 3);
  EXPECT_EQ(cursor->Maintenance().GetDescription(), "People");
  EXPECT_TRUE(VerifyLog("T").empty());

  std::vector<TRow> rows = MakeRows(200, 7);
  AddRows("T", rows);
  EXPECT_TRUE(VerifyLog("T").empty());
  auto open = OpenCursor("T");
  EXPECT_EQ(open->Navigator().RecordCount(), 200);
  // The index is named ByS in the definition; finding it as "bys" shows that the lookup ignores
  // case.
  EXPECT_TRUE(open->Maintenance().IndexNameExists("bys"));
  EXPECT_FALSE(open->Maintenance().IndexNameExists("Nothing"));
}

// A table its creator keeps open stands as one opened after its creation:
// the same layout and index, and files that verify clean and take rows.
TEST_F(TableOpsTest, CreateKeptOpenStandsAsAnOpenAfterTheCreate) {
  auto kept = Closed("K");
  TDef def = Definition();
  def.KeepOpen = true;
  kept->Maintenance().CreateTable(def);
  ASSERT_TRUE(kept->IsActive());
  // K and T come from the same definition and differ only in KeepOpen, so a difference found below
  // comes from the path that keeps the table open.
  Closed("T")->Maintenance().CreateTable(Definition());
  auto opened = OpenExclusive("T");
  EXPECT_EQ(kept->Layout().FieldCount, opened->Layout().FieldCount);
  EXPECT_EQ(kept->Layout().RecordSize, opened->Layout().RecordSize);
  // Field numbers start at 1 here, unlike the vector of fields in a definition, which starts at 0.
  for (int i = 1; i <= kept->Layout().FieldCount; ++i) {
    EXPECT_EQ(kept->Fields().GetFieldDescriptor(i).Name(), opened->Fields().GetFieldDescriptor(i).Name());
    EXPECT_EQ(kept->Fields().GetFieldDescriptor(i).Type(), opened->Fields().GetFieldDescriptor(i).Type());
    EXPECT_EQ(kept->Fields().GetFieldDescriptor(i).Offset(), opened->Fields().GetFieldDescriptor(i).Offset());
  }
  EXPECT_EQ(kept->Navigator().RecordCount(), 0);
  EXPECT_TRUE(kept->Maintenance().IndexNameExists("bys"));
  // The definition sets no stop words, so the kept cursor must already hold the default list, as a
  // later open would read it.
  EXPECT_EQ(kept->TextIndex().GetStopWords().Count(), kDefaultStopWordCount);
  // Both cursors let go of their tables before the folder is listed and the files are verified.
  kept->Close();
  opened->Close();
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"K.DAT", "K.IDX", "T.DAT", "T.IDX"}));
  EXPECT_TRUE(VerifyLog("K").empty());
  std::vector<TRow> rows = MakeRows(50, 3);
  AddRows("K", rows);
  EXPECT_TRUE(VerifyLog("K").empty());
  EXPECT_EQ(OpenCursor("K")->Navigator().RecordCount(), 50);
}

TEST_F(TableOpsTest, CreateNeedsExclusiveAndWritableBeforeAnyFile) {
  // The second argument makes this cursor non-exclusive. The default is exclusive, which leaves
  // ReadOnly as the only obstacle for the next cursor.
  auto shared = Closed("T", false);
  EXPECT_EQ(CodeOf([&] { shared->Maintenance().CreateTable(Definition()); }), LDB_NEEDEXCLACCESS);
  auto readOnly = Closed("T");
  readOnly->Options().ReadOnly = true;
  EXPECT_EQ(CodeOf([&] { readOnly->Maintenance().CreateTable(Definition()); }), LDB_OSEACCES);
  // One check covers both refusals: neither may leave even a partly made file behind.
  EXPECT_TRUE(FileNames(Dir.Path()).empty());
}

// One row of the create table test: Change edits a definition that is good as given, and Expected
// is the code the create must return. LDB_NONE means the table has to be made.
struct TCreateCase {
  const char* Name;
  std::function<void(TDef&)> Change;
  TErrorCode Expected;
};

// The size is narrowed to one byte, so callers must stay at 255 or below; a larger number would
// wrap around silently.
TFieldDescriptor StringField(std::uint16_t number, const std::string& name, int size) {
  return MakeField(number, name, kFieldString, std::uint8_t(size));
}

// Three string fields whose index over all of them takes keyBytes key bytes
// (each string field takes its size + 2).
void KeyOfSize(TDef& def, int keyBytes, bool unique) {
  // A and B take 250 + 2 bytes each, 504 together, and C takes the rest with its own 2. For 522
  // key bytes C is 522 - 504 - 2 = 16 long, for 523 it is 17. keyBytes must be above 506 to leave
  // C a length.
  def.Table.Fields = {StringField(1, "A", 250), StringField(2, "B", 250), StringField(3, "C", keyBytes - 504 - 2)};
  def.Table.Indexes = {};
  def.Table.SecondaryIndexCount = 1;
  TIndexDescriptor& d = def.Table.Indexes[1];
  d.SetName("Wide");
  d.SetUnique(unique);
  for (int i = 0; i < 3; ++i) d.SetFieldNumber(i, std::uint16_t(i + 1));
  // Clearing the indexes left slot 0, the primary index, without fields. The create has to be told
  // to accept that, or the key size would not be what decides the case.
  def.AllowFieldlessPrimary = true;
}

// Builds a table of one integer field with a primary index on it and count secondary indexes on
// the same field, named Ix1, Ix2 and so on. Slot 0 is the primary index, so the secondary ones
// begin at slot 1.
void Secondaries(TDef& def, int count) {
  def.Table.Fields = {MakeField(1, "ID", kFieldInteger)};
  def.Table.Indexes = {};
  def.Table.Indexes[0].SetFieldNumber(0, 1);
  for (int i = 1; i <= count; ++i) {
    // The slot is capped at 31: a count of 33 would write Ix31, Ix32 and Ix33 to slot 31 in turn
    // instead of indexing past it. The present cases pass 30 and 31, so the cap never changes a
    // slot for them.
    def.Table.Indexes[std::size_t(std::min(i, 31))].SetName("Ix" + std::to_string(i));
    def.Table.Indexes[std::size_t(std::min(i, 31))].SetFieldNumber(0, 1);
  }
  def.Table.SecondaryIndexCount = count;
}

// Replaces the fields with count small integers F1, F2 and so on, numbered from 1. Their small
// size keeps the record short, so that the number of fields is what a limit case meets.
void ManyFields(TDef& def, int count) {
  def.Table.Fields.clear();
  for (int i = 1; i <= count; ++i) def.Table.Fields.push_back(MakeField(std::uint16_t(i), "F" + std::to_string(i), kFieldSmallint));
  // The given indexes may name fields that are now gone, as with a count of 1, so they are dropped
  // and only a primary index on field 1 is set.
  def.Table.Indexes = {};
  def.Table.Indexes[0].SetFieldNumber(0, 1);
  def.Table.SecondaryIndexCount = 0;
}

// The list is a function-local static, built once at the first call. The test below relies on
// that: it takes a case's position from its address within this one vector.
const std::vector<TCreateCase>& CreateCases() {
  static const std::vector<TCreateCase> cases = {
      {"accepted as given", [](TDef&) {}, LDB_NONE},
      {"password of 15", [](TDef& d) { d.Table.Encrypted = true; d.Table.Password = std::string(15, 'p'); }, LDB_NONE},
      {"password of 16", [](TDef& d) { d.Table.Encrypted = true; d.Table.Password = std::string(16, 'p'); },
       LDB_INVALIDPASSWORD},
      {"blank password", [](TDef& d) { d.Table.Encrypted = true; d.Table.Password = "   "; }, LDB_INVALIDPASSWORD},
      {"1024 fields", [](TDef& d) { ManyFields(d, 1024); }, LDB_NONE},
      {"1025 fields", [](TDef& d) { ManyFields(d, 1025); }, LDB_FLDLIMIT},
      {"30 secondary indexes", [](TDef& d) { Secondaries(d, 30); }, LDB_NONE},
      {"31 secondary indexes", [](TDef& d) { Secondaries(d, 31); }, LDB_INDEXLIMIT},
      {"33 secondary indexes", [](TDef& d) { Secondaries(d, 31); d.Table.SecondaryIndexCount = 33; },
       LDB_INDEXLIMIT},
      {"names differing in case", [](TDef& d) { d.Table.Fields[2].SetName("i"); }, LDB_INVALIDFIELDNAME},
      {"name starting with a digit", [](TDef& d) { d.Table.Fields[2].SetName("9S"); }, LDB_INVALIDFIELDNAME},
      {"blank name", [](TDef& d) { d.Table.Fields[2].SetName("  "); }, LDB_INVALIDFIELDNAME},
      {"string of 251", [](TDef& d) { d.Table.Fields[2].SetDeclaredSize(251); }, LDB_INVALIDFLDTYPE},
      {"string of 0", [](TDef& d) { d.Table.Fields[2].SetDeclaredSize(0); }, LDB_INVALIDFLDTYPE},
      {"string of 250", [](TDef& d) { d.Table.Fields[2].SetDeclaredSize(250); }, LDB_NONE},
      {"type 0", [](TDef& d) { d.Table.Fields[1].SetType(0); }, LDB_INVALIDFLDTYPE},
      {"unknown type", [](TDef& d) { d.Table.Fields[1].SetType(77); }, LDB_INVALIDFLDTYPE},
      {"same field number twice", [](TDef& d) { d.Table.Fields[2].SetNumber(2); }, LDB_INVALIDFLDTYPE},
      {"bad default", [](TDef& d) { d.Table.Fields[1].SetDefault("12x"); }, LDB_INVALIDVCHKSTRUCT},
      {"bad maximum", [](TDef& d) { d.Table.Fields[1].SetMaximum("1.5"); }, LDB_INVALIDVCHKSTRUCT},
      {"computed field", [](TDef& d) { d.Table.Fields[1].SetNotStored(true); }, LDB_INVALIDFLDTYPE},
      {"index fields with a gap",
       [](TDef& d) {
         // The field slots read 2, 0, 3. A zero marks an unused slot, so a field number behind it
         // leaves a hole in the list, which is refused.
         d.Table.Indexes[1].SetFieldNumber(0, 2);
         d.Table.Indexes[1].SetFieldNumber(1, 0);
         d.Table.Indexes[1].SetFieldNumber(2, 3);
       },
       LDB_INVALIDIDXDESC},
      {"index on a missing field", [](TDef& d) { d.Table.Indexes[1].SetFieldNumber(0, 9); }, LDB_INVALIDIDXDESC},
      {"index without fields", [](TDef& d) { d.Table.Indexes[1].SetFieldNumber(0, 0); }, LDB_INVALIDKEY},
      {"index name with a digit first", [](TDef& d) { d.Table.Indexes[1].SetName("1st"); }, LDB_INVALIDINDEXNAME},
      {"two indexes of one name", [](TDef& d) { d.Table.Indexes[2].SetName("byi"); }, LDB_INDEXEXISTS},
      {"key of 522", [](TDef& d) { KeyOfSize(d, 522, true); }, LDB_NONE},
      {"non-unique key of 522 (526 with the ID)", [](TDef& d) { KeyOfSize(d, 522, false); }, LDB_NONE},
      {"key of 523", [](TDef& d) { KeyOfSize(d, 523, false); }, LDB_INVALIDKEY},
      {"BLOB in an index",
       [](TDef& d) {
         // The given definition has three fields, so an added one takes number 4. The field itself
         // is allowed; what is refused is using a BLOB as an ordinary index key.
         d.Table.Fields.push_back(MakeField(4, "Notes", kFieldBlob, 0, kSubtypeMemo));
         d.Table.Indexes[1].SetFieldNumber(0, 4);
       },
       LDB_SEARCHCOLREQD},
      {"full text over an integer", [](TDef& d) { d.Table.Indexes[kTextIndexSlot].SetFieldNumber(0, kI); },
       LDB_SEARCHCOLREQD},
      {"full text over a string and a memo",
       [](TDef& d) {
         // Memo BLOBs are allowed in the text index, although an ordinary index refuses them, and
         // may stand beside a string field there.
         d.Table.Fields.push_back(MakeField(4, "Notes", kFieldBlob, 0, kSubtypeMemo));
         d.Table.Indexes[kTextIndexSlot].SetFieldNumber(0, kS);
         d.Table.Indexes[kTextIndexSlot].SetFieldNumber(1, 4);
       },
       LDB_NONE},
      {"full text over a graphic BLOB",
       [](TDef& d) {
         // The subtype decides: a graphic BLOB holds no text to index, so the same slot that takes
         // a memo refuses this one.
         d.Table.Fields.push_back(MakeField(4, "Pic", kFieldBlob, 0, kSubtypeGraphic));
         d.Table.Indexes[kTextIndexSlot].SetFieldNumber(0, 4);
       },
       LDB_SEARCHCOLREQD},
      {"full text over a missing field", [](TDef& d) { d.Table.Indexes[kTextIndexSlot].SetFieldNumber(0, 9); },
       LDB_INVALIDIDXDESC},
      {"BLOB block of 63", [](TDef& d) { d.Table.BlobBlockSize = 63; }, LDB_BLOBLIMIT},
      {"BLOB block of 64", [](TDef& d) { d.Table.BlobBlockSize = 64; }, LDB_NONE},
      {"BLOB block beyond 16 bits", [](TDef& d) { d.Table.BlobBlockSize = 70000; }, LDB_BLOBLIMIT},
      {"language not installed", [](TDef& d) { d.Table.LanguageId = 0x7E7E; }, LDB_CANNOTLOADLDDRV},
      {"record beyond 65535 bytes",
       [](TDef& d) {
         // Only one small field is kept, then 299 strings of 250 are added. That makes at least
         // 299 * 250 = 74750 bytes, past 65535, while the 300 fields stay well under the 1024
         // allowed.
         ManyFields(d, 1);
         for (int i = 2; i <= 300; ++i) d.Table.Fields.push_back(StringField(std::uint16_t(i), "S" + std::to_string(i), 250));
       },
       LDB_RECTOOBIG},
  };
  return cases;
}

TEST_F(TableOpsTest, DefinitionChecksRefuseBeforeAnyFileIsMade) {
  for (const TCreateCase& c : CreateCases()) {
    SCOPED_TRACE(c.Name);
    TDef def = Definition();
    c.Change(def);
    // The case's position makes the table name, T0 for the first, T1 for the next. Each case thus
    // has its own files and can't meet those of an earlier one.
    const std::string name = "T" + std::to_string(&c - CreateCases().data());
    // An encrypted table can't be opened without its password in the session, and VerifyLog needs
    // to open it. The password is cut to 15 characters, the longest a create accepts; the case of
    // 16 expects a refusal anyway.
    if (def.Table.Encrypted) Session->AddPassword(def.Table.Password.substr(0, 15));
    EXPECT_EQ(CreateCode(name, def), c.Expected);
    const bool made = RegisteredFileExists(Dir.Path() + "/" + name + ".DAT", false);
    // The data file must exist exactly when the case expects success, so a refusal that comes
    // after the file was made fails here even if its code is right.
    EXPECT_EQ(made, c.Expected == LDB_NONE);
    if (made) {
      EXPECT_TRUE(VerifyLog(name).empty());
    }
  }
}

TEST_F(TableOpsTest, LongestKeysFitTheirIndexAndVerifyClean) {
  TDef def = Definition();
  KeyOfSize(def, 522, false);
  Closed("W")->Maintenance().CreateTable(def);
  auto cursor = OpenCursor("W");
  // A non-unique index over 522 bytes of fields is the widest the create accepts, so its key must
  // come out at the maximum itself.
  EXPECT_EQ(cursor->GetTable()->IndexFile().GetIndexDescriptor(1).KeySize(), kMaxKeySize);
  // Rows whose strings fill every byte of the three fields.
  TDataTable& table = *cursor->GetTable();
  // The rows are written straight to the data and index files, below the cursor's own insert. The
  // loop therefore has to do each part itself: the record, the record count and the keys.
  for (int k = 0; k < 40; ++k) {
    TRecord* record = table.DataFile().NewRecord(nullptr);
    record->Initialize(true);
    for (int f = 1; f <= 3; ++f) {
      // One byte more than the longest string, all zeros, so 250 letters still leave an ending
      // zero.
      std::uint8_t text[251] = {};
      // Row 0 gets the letters b, c and d in its three fields, row 1 gets i, j and k. As 7 and 26
      // share no factor, the letters repeat after 26 rows: rows 26 to 39 have the same strings as
      // rows 0 to 13, which puts equal full-length values into the non-unique index. Field 3 is 16
      // long, as KeyOfSize made it for 522.
      std::memset(text, 'a' + (k * 7 + f) % 26, f == 3 ? 16 : 250);
      cursor->Fields().SetField(f, record->GetBuffer(), false, false, text);
    }
    const std::int32_t n = GetRecordLinkOf(record->GetBuffer());
    // The link and the bytes are copied while the record is still held, because the keys are built
    // after ReleaseRecord, when the buffer may no longer be used.
    std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + cursor->Layout().RecordSize);
    record->SetDirty();
    table.DataFile().ReleaseRecord(record);
    table.IndexFile().IncRecordCount();
    // The end of the loop body leaves the cursor on another index slot, so the wide index must be
    // chosen again in each pass.
    cursor->SetIndexNumber(1);
    TKeyBuffer key{};
    ASSERT_TRUE(TCursorTestAccess::BuildKey(*cursor, image.data(), key.data()));
    cursor->Maintenance().InsertKey(key.data(), n);
    // Each row needs a second key, built from its record ID, in this slot. Without it the two
    // indexes would hold different numbers of rows.
    TCursorTestAccess::SetIndexSlot(*cursor, kDeletedIndexSlot);
    TCursorTestAccess::BuildRecordIDKey(*cursor, image.data(), key.data(), image.data());
    cursor->Maintenance().InsertKey(key.data(), n);
  }
  // The changes are flushed and the cursor is gone before VerifyLog looks at the files.
  Flush(table);
  cursor.reset();
  EXPECT_TRUE(VerifyLog("W").empty());
}

TEST_F(TableOpsTest, TableNamesWithPathPartsAreRefused) {
  // The names cover a parent folder, a subfolder, a drive, the bare parent, no name at all and a
  // control character. In the last one the hex escape ends at the n, as n is no hex digit.
  for (const char* name : {"../Escape", "sub/T", "C:T", "..", "", "bad\x01name"}) {
    SCOPED_TRACE(name);
    auto cursor = Closed("T");
    // The name is put into the cursor directly, so that it is the create itself which has to
    // refuse it.
    TCursorTestAccess::TableName(*cursor) = name;
    EXPECT_EQ(CodeOf([&] { cursor->Maintenance().CreateTable(Definition()); }), LDB_FILENOACCESS);
  }
  EXPECT_TRUE(FileNames(Dir.Path()).empty());
  Closed("T")->Maintenance().CreateTable(Definition());
  auto cursor = Closed("T");
  // A rename checks its new name in the same way, and both kinds of slash count as a path.
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().RenameTable("../T2"); }), LDB_FILENOACCESS);
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().RenameTable("sub\\T2"); }), LDB_FILENOACCESS);
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.IDX"}));
}

TEST_F(TableOpsTest, CreateOverAnExistingTableNeedsOverwrite) {
  Closed("T")->Maintenance().CreateTable(Definition());
  std::vector<TRow> rows = MakeRows(30, 3);
  AddRows("T", rows);
  // The image is taken with rows in the table, so the comparison after the refused create would
  // also show lost or changed records.
  const TFolderImage before = SnapshotFolder(Dir.Path());
  EXPECT_EQ(CreateCode("T", Definition()), LDB_TABLEEXISTS);
  EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
  {
    // Overwrite doesn't override another user: while this cursor has the table open, the create is
    // refused. The block ends that use before the create that has to succeed.
    auto open = OpenCursor("T");
    TDef def = Definition();
    def.Overwrite = true;
    EXPECT_EQ(CreateCode("T", def), LDB_OSEACCES);  // in use
  }
  TDef def = Definition();
  def.Overwrite = true;
  EXPECT_EQ(CreateCode("T", def), LDB_NONE);
  EXPECT_EQ(OpenCursor("T")->Navigator().RecordCount(), 0);
  EXPECT_TRUE(VerifyLog("T").empty());
}

TEST_F(TableOpsTest, DeleteRenameAndBackupMoveAllFiles) {
  TDef def = Definition();
  // The memo field gives the table a third file, T.BLB, which rename and backup then have to carry
  // along.
  def.Table.Fields.push_back(MakeField(4, "Notes", kFieldBlob, 0, kSubtypeMemo));
  Closed("T")->Maintenance().CreateTable(def);
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.BLB", "T.DAT", "T.IDX"}));

  auto cursor = Closed("T");
  cursor->Maintenance().RenameTable("U");
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"U.BLB", "U.DAT", "U.IDX"}));
  // The cursor still names T after its rename, so a second rename through it looks for files that
  // are no longer there.
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().RenameTable("V"); }), LDB_OSENOENT);  // T is gone

  Closed("T")->Maintenance().CreateTable(Definition());
  EXPECT_EQ(CodeOf([&] { Closed("U")->Maintenance().RenameTable("T"); }), LDB_TABLEEXISTS);

  {
    auto open = OpenCursor("U");
    EXPECT_EQ(CodeOf([&] { Closed("U")->Maintenance().DeleteTable(); }), LDB_OSEACCES);
    EXPECT_EQ(CodeOf([&] { Closed("U")->Maintenance().RenameTable("W"); }), LDB_OSEACCES);
    // The code tells the two situations apart: LDB_OSEACCES when another cursor has the table
    // open, LDB_TABLEOPEN when the cursor asked to delete has it open itself.
    EXPECT_EQ(CodeOf([&] { open->Maintenance().DeleteTable(); }), LDB_TABLEOPEN);
  }
  // A backup moves the files rather than copying them: U.DAT, U.IDX and U.BLB are gone from the
  // list, and U.DBK, U.IBK and U.BBK stand in their place.
  Closed("U")->Maintenance().BackupTable();
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.IDX", "U.BBK", "U.DBK", "U.IBK"}));
  Closed("T")->Maintenance().DeleteTable();
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"U.BBK", "U.DBK", "U.IBK"}));
}

TEST_F(TableOpsTest, AnEncryptedTableAsksForItsPasswordBeforeDelete) {
  TDef def = Definition();
  def.Table.Encrypted = true;
  def.Table.Password = "secret";
  Session->AddPassword("secret");
  Closed("T")->Maintenance().CreateTable(def);
  // Creating the table needed the password in the session. It is taken out again so that the calls
  // below meet a table they have no rights to.
  Session->RemovePassword("secret");
  auto cursor = Closed("T");
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().DeleteTable(); }), LDB_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().GetUserMajorVersion(); }), LDB_NOTSUFFTABLERIGHTS);
  int asked = 0;
  // The callback adds the password before it returns true, so the delete can go on with it. Being
  // asked once shows that one answer is enough for the whole delete.
  cursor->Callbacks().SetPasswordCallback([&](TDataCursor&) {
    ++asked;
    Session->AddPassword("secret");
    return true;
  });
  cursor->Maintenance().DeleteTable();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(FileNames(Dir.Path()).empty());
}

TEST_F(TableOpsTest, EmptyTableKeepsTheDefinitionAndVerifiesClean) {
  Closed("T")->Maintenance().CreateTable(Definition());
  std::vector<TRow> rows = MakeRows(300, 11);
  AddRows("T", rows);
  {
    // The block closes the shared cursor before the exclusive open below, which could not succeed
    // beside it.
    auto shared = OpenCursor("T");
    EXPECT_EQ(CodeOf([&] { shared->Maintenance().EmptyTable(); }), LDB_NEEDEXCLACCESS);
  }
  auto cursor = OpenExclusive("T");
  cursor->Maintenance().EmptyTable();
  EXPECT_EQ(cursor->Navigator().RecordCount(), 0);
  // An empty table has no record to stand on; either end is accepted as the position.
  EXPECT_TRUE(cursor->Position().Bof || cursor->Position().Eof);
  EXPECT_EQ(cursor->GetTable()->IndexFile().GetSecondaryIndexCount(), 5);
  cursor.reset();
  EXPECT_TRUE(VerifyLog("T").empty());
  // Rows added after emptying show that the indexes still take keys and that none of the 300 old
  // rows come back.
  std::vector<TRow> more = MakeRows(20, 12);
  AddRows("T", more);
  EXPECT_EQ(ReadRows("T").size(), 20u);
  EXPECT_TRUE(VerifyLog("T").empty());
}

TEST_F(TableOpsTest, VersionTextFollowsTheHeaderByte) {
  Closed("T")->Maintenance().CreateTable(Definition());
  const std::string path = Dir.Path() + "/T.DAT";
  std::vector<std::uint8_t> bytes = lumora_test::ReadFileBytes(path);
  const struct {
    std::uint8_t Byte;
    const char* Text;
  } cases[] = {{0, "1.00"}, {1, "1.02"}, {2, "1.04"}, {3, "1.08"}, {4, "2.00"}, {5, "3.00"}, {6, ""}, {200, ""}};
  // Only the version byte changes between passes. Byte 5 gives the "3.00" of a newly created
  // table, and bytes outside the known range, such as 6 and 200, give an empty text instead of an
  // error.
  for (const auto& c : cases) {
    bytes[dathdr::kVersion] = c.Byte;
    lumora_test::WriteFileBytes(path, bytes);
    EXPECT_EQ(Closed("T")->Maintenance().GetTableVersionText(), c.Text) << int(c.Byte);
  }
  // Another version's header reads as zeros but for its version byte.
  bytes[dathdr::kVersion] = 4;
  lumora_test::WriteFileBytes(path, bytes);
  std::uint8_t header[kDataHeaderSize];
  Closed("T")->Maintenance().ReadTableHeader(header);
  EXPECT_EQ(header[dathdr::kVersion], 4);
  // With version byte 4, that byte is the only one that isn't zero, so the zeros number one less
  // than the header size.
  EXPECT_EQ(std::count(header, header + kDataHeaderSize, 0), kDataHeaderSize - 1);
}

TEST_F(TableOpsTest, SortWithSecondaryIndexesDoesNothing) {
  Closed("T")->Maintenance().CreateTable(Definition());
  std::vector<TRow> rows = MakeRows(50, 5);
  AddRows("T", rows);
  const TFolderImage before = SnapshotFolder(Dir.Path());
  {
    auto cursor = OpenExclusive("T");
    TSortRequest request;
    request.KeyFields = {cursor->Fields().GetFieldDescriptor(kI)};
    // The request is not an error: it returns LDB_NONE and leaves the files byte for byte as they
    // were. The cursor is closed by the block before the second image is taken.
    EXPECT_EQ(CodeOf([&] { cursor->Maintenance().SortRecords(request); }), LDB_NONE);
  }
  EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
}

TEST_F(TableOpsTest, SortOfAPlainTableOrdersItsRecords) {
  TDef def = Definition();
  // Only a table without secondary indexes is really sorted, so they are dropped here. The primary
  // index also loses its fields, which the create must be told to allow.
  def.Table.SecondaryIndexCount = 0;
  def.Table.Indexes = {};
  def.AllowFieldlessPrimary = true;
  Closed("T")->Maintenance().CreateTable(def);
  std::vector<TRow> rows = MakeRows(80, 9);
  AddRows("T", rows);
  auto cursor = OpenExclusive("T");
  TSortRequest request;
  request.KeyFields = {cursor->Fields().GetFieldDescriptor(kI)};
  cursor->Maintenance().SortRecords(request);
  cursor.reset();
  std::vector<TRow> sorted = ReadRows("T");
  ASSERT_EQ(sorted.size(), rows.size());
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const TRow& a, const TRow& b) { return a.I < b.I; }));
}

TEST_F(TableOpsTest, AssignedFieldListsPutComputedFieldsBehindTheRecord) {
  Closed("T")->Maintenance().CreateTable(Definition());
  auto cursor = OpenCursor("T");
  // The record size before the change is kept, since the computed field must begin right behind
  // the stored bytes.
  const std::uint16_t stored = cursor->Layout().RecordSize;
  std::vector<TFieldDescriptor> list = TCursorTestAccess::Fields(*cursor);
  TFieldDescriptor computed = MakeField(4, "Twice", kFieldInteger);
  computed.SetNotStored(true);
  list.push_back(computed);
  cursor->Maintenance().AssignFieldDescriptors(int(list.size()), list.data());
  EXPECT_EQ(cursor->Layout().FieldCount, 4);
  EXPECT_TRUE(TCursorTestAccess::HasComputedFields(*cursor));
  EXPECT_EQ(cursor->Fields().GetFieldDescriptor(4).Offset(), stored);
  // The integer adds five bytes to the record in memory.
  EXPECT_EQ(cursor->Layout().RecordSize, stored + 5);
  // This name differs from "Twice" only in case, which counts as the same name, so the whole list
  // is refused.
  list.push_back(MakeField(5, "twice", kFieldInteger));
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().AssignFieldDescriptors(int(list.size()), list.data()); }),
            LDB_INVALIDFIELDNAME);
  // Computed fields that would carry the record past its largest size are
  // refused before anything of the cursor's list changes.
  list.pop_back();
  // The numbers go on from 5 after the four fields kept. 300 strings of 250 need at least 75000
  // bytes, past the 65535 a record may have.
  for (std::uint16_t n = 5; n < 5 + 300; ++n) {
    TFieldDescriptor wide = MakeField(n, "C" + std::to_string(n), kFieldString, 250);
    wide.SetNotStored(true);
    list.push_back(wide);
  }
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().AssignFieldDescriptors(int(list.size()), list.data()); }),
            LDB_RECTOOBIG);
  // The count, the list and the record size must all still describe the four fields of the last
  // list that was accepted.
  EXPECT_EQ(cursor->Layout().FieldCount, 4);
  EXPECT_EQ(cursor->Layout().Fields.size(), 4u);
  EXPECT_EQ(cursor->Layout().RecordSize, stored + 5);
}

TEST_F(TableOpsTest, AnIndexCopyComesBackOverTheIndexFile) {
  Closed("T")->Maintenance().CreateTable(Definition());
  std::vector<TRow> rows = MakeRows(60, 8);
  AddRows("T", rows);
  const std::vector<std::uint8_t> saved = lumora_test::ReadFileBytes(Dir.Path() + "/T.IDX");
  {
    auto shared = OpenCursor("T");
    EXPECT_EQ(CodeOf([&] { shared->Maintenance().BackupIndexFile(); }), LDB_NEEDEXCLACCESS);
  }
  OpenExclusive("T")->Maintenance().BackupIndexFile();
  EXPECT_EQ(lumora_test::ReadFileBytes(Dir.Path() + "/T.IBK"), saved);
  {
    auto cursor = OpenExclusive("T");
    // Dropping an index makes the live index file differ from the copy, so the five indexes
    // counted after the restore can only come from the copy.
    cursor->Maintenance().DeleteIndex("ByS");
    cursor->Maintenance().RestoreIndexFile(false, true);
    EXPECT_EQ(cursor->GetTable()->IndexFile().GetSecondaryIndexCount(), 5);
    EXPECT_EQ(cursor->Navigator().RecordCount(), 60);
  }
  // T.IBK is no longer in the folder: this restore uses the copy up.
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.IDX"}));
  EXPECT_TRUE(VerifyLog("T").empty());
  EXPECT_EQ(ReadRows("T", 2).size(), 60u);
}

std::vector<std::string> WordsOf(const TLanguageStringList& list) {
  std::vector<std::string> words;
  for (int i = 0; i < list.Count(); ++i) words.push_back(list[i]);
  return words;
}

TEST_F(TableOpsTest, CreateStoresTheFullTextParametersAndEmptyKeepsThem) {
  Closed("D")->Maintenance().CreateTable(Definition());
  TDef def = Definition();
  // "Apple" and "apple" count as one word. The check below expects the first spelling kept and the
  // words sorted, so Apple stands before zebra.
  def.StopWords = std::vector<std::string>{"zebra", "Apple", "apple"};
  def.SpaceChars = TextToCharSet(" ,");
  def.Table.Indexes[kTextIndexSlot].SetFieldNumber(0, kS);
  Closed("T")->Maintenance().CreateTable(def);
  {
    // Table D was created without text settings and must show the defaults, which proves that the
    // values read from T are its own.
    auto cursor = OpenCursor("D");
    EXPECT_EQ(cursor->TextIndex().GetStopWords().Count(), kDefaultStopWordCount);
    EXPECT_EQ(cursor->TextIndex().GetSpaceChars(), GetDefaultSpaceChars());
    EXPECT_EQ(cursor->TextIndex().GetIncludeChars(), GetDefaultIncludeChars());
  }
  // Opens a new cursor at each call, so the settings come from the files and not from the cursor
  // that wrote them. It runs after the create and again after the table is emptied, with the same
  // expectations.
  auto check = [&] {
    auto cursor = OpenCursor("T");
    EXPECT_EQ(WordsOf(cursor->TextIndex().GetStopWords()), (std::vector<std::string>{"Apple", "zebra"}));
    EXPECT_EQ(CharSetToText(cursor->TextIndex().GetSpaceChars()), " ,");
    EXPECT_EQ(cursor->TextIndex().GetIncludeChars(), GetDefaultIncludeChars());
  };
  check();
  std::vector<TRow> rows = MakeRows(40, 2);
  AddRows("T", rows);
  OpenExclusive("T")->Maintenance().EmptyTable();
  check();
  EXPECT_TRUE(VerifyLog("T").empty());
}

}  // namespace
}  // namespace ldb::cursortest
