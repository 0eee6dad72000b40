// Verification and repair of whole tables: sound tables, damaged records,
// stale and damaged indexes, unique violations found by the rebuild, BLOB
// chains that loop, and what a repair leaves behind (checked by a second
// verification and against SQLite).
#include <sys/stat.h>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/cursor/verify_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {
namespace verify_test_local {  // apart from the names of the other sources of a unity batch

// Damages small tables on purpose and checks what VerifyTable reports and mends. Most tests follow
// one path: store rows through a cursor, spoil a record, header or file, run a verification that
// must report it, run a repair, then verify again and expect no findings. Run drives each step on
// a fresh cursor and keeps the log, progress and repair report of the latest run only. Cursors
// opened by a test have to be closed before Run, because VerifyTable refuses a table that is open.
constexpr int kRows = 60;

class TVerifyTest : public TCursorFixture {
 protected:
  // InsertFullRows files the record-ID keys as well as the ordinary ones, so the indexes agree
  // with the records before a test does its damage. The cursor is local, which leaves T closed
  // when the test body starts.
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
    auto cursor = OpenCursor("T");
    Rows = MakeRows(kRows, 7);
    Numbers = InsertFullRows(*cursor, Rows);
  }

  // Configured but not opened, since maintenance works on a closed table. Exclusive is required:
  // without it VerifyTable and UpgradeTable raise LDB_NEEDEXCLACCESS.
  std::unique_ptr<TDataCursor> ClosedCursor(const std::string& name = "T") {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName(name);
    cursor->Options().Exclusive = true;
    return cursor;
  }

  // The result tells whether the run was free of findings, not whether the table is usable
  // afterwards. A repair that mends everything it found therefore still returns false, and only
  // the next verification returns true.
  bool Run(bool verifyOnly, bool rebuild = false, const std::string& name = "T") {
    auto cursor = ClosedCursor(name);
    // Cleared before each run so that lines of an earlier run can't satisfy a check on this one.
    // The callbacks attached next hold a pointer to this member, which has to outlive the cursor.
    Lines = TRunLines{};
    Lines.Attach(*cursor);
    const bool result = cursor->Maintenance().VerifyTable(verifyOnly, false, false, false, rebuild);
    // Copied out here because the cursor that holds the report is gone once Run returns.
    Report = cursor->Maintenance().LastRepairReport();
    return result;
  }

  // Every row the table shows in primary order, read back through a cursor.
  std::vector<std::int32_t> VisibleIds(const std::string& name = "T") {
    // The loop ends on any code other than LDB_NONE, so a read error shortens the list just as the
    // end of the table does. Callers compare the size or the content with what they expect to tell
    // the two apart.
    auto cursor = OpenCursor(name);
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> buffer(cursor->Layout().RecordSize);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(buffer.data()) == LDB_NONE) ids.push_back(GetRecordIDOf(buffer.data()));
    return ids;
  }

  std::vector<TRow> Rows;
  // Physical record numbers, parallel to Rows: Numbers[k] is where Rows[k] was stored. Log lines
  // and the repair report name records by these numbers, not by their logical IDs.
  std::vector<std::int32_t> Numbers;
  TRunLines Lines;
  TRepairReport Report;
};

TEST_F(TVerifyTest, SoundTableLogsOnlyStartAndEnd) {
  EXPECT_TRUE(Run(true));
  ASSERT_EQ(Lines.Log.size(), 2u);
  // rfind with start position 0 returns 0 only when the line begins with the text, which leaves
  // the time at its end out of the comparison.
  EXPECT_EQ(Lines.Log[0].rfind("Verification of table T started at ", 0), 0u) << Lines.Log[0];
  EXPECT_EQ(Lines.Log[1].rfind("Verification of table T completed at ", 0), 0u) << Lines.Log[1];
  // Headers 0 and 100, records up to 100, index trees up to 100, in order.
  ASSERT_GE(Lines.Progress.size(), 4u);
  EXPECT_EQ(Lines.Progress[0], std::make_pair(std::string("Verifying headers"), 0));
  EXPECT_EQ(Lines.Progress[1], std::make_pair(std::string("Verifying headers"), 100));
  EXPECT_TRUE(Lines.HasProgress("Verifying record, index, and BLOB data"));
  EXPECT_EQ(Lines.Progress.back(), std::make_pair(std::string("Verifying index data"), 100));
  // Starting at -1 lets a first report of 0 percent pass. Each later value has to be strictly
  // higher, so a percentage sent twice fails the test too.
  int last = -1;
  for (const auto& [text, percent] : Lines.Progress)
    if (text == "Verifying record, index, and BLOB data") {
      EXPECT_GT(percent, last);
      last = percent;
    }
  EXPECT_EQ(last, 100);

  // A repair of a sound table has nothing to report, so it returns true like the verification, and
  // the indexes are not rebuilt unless asked for.
  EXPECT_TRUE(Run(false));
  EXPECT_EQ(Lines.Log.size(), 2u);
  EXPECT_EQ(Lines.Log[0].rfind("Repair of table T started at ", 0), 0u);
  EXPECT_TRUE(Lines.HasProgress("Repairing headers"));
  EXPECT_TRUE(Report.RenumberedRecords.empty());
  EXPECT_TRUE(Report.DroppedRecords.empty());
  EXPECT_FALSE(Report.IndexesRebuilt);
}

TEST_F(TVerifyTest, GuardsComeBeforeAnyFileIsTouched) {
  // Taken while the table is closed, as the reference for the comparison at the end: none of the
  // refused calls may have changed the data file.
  const std::vector<char> before = ReadWholeFile(Dir.File("T.DAT"));
  auto shared = std::make_unique<TDataCursor>(*Directory);
  shared->SetTableName("T");
  // This cursor has a table name but not Exclusive, so the refusal comes from the missing option
  // alone.
  EXPECT_EQ(CodeOf([&] { shared->Maintenance().VerifyTable(true, false, false, false, false); }), LDB_NEEDEXCLACCESS);
  EXPECT_EQ(CodeOf([&] { shared->Maintenance().UpgradeTable(false, false); }), LDB_NEEDEXCLACCESS);
  auto open = OpenCursor("T");
  EXPECT_EQ(CodeOf([&] { open->Maintenance().VerifyTable(true, false, false, false, false); }), LDB_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { open->Maintenance().UpgradeTable(false, false); }), LDB_TABLEOPEN);
  // Another cursor of the process has the table open.
  auto other = ClosedCursor();
  // This cursor is itself closed and exclusive. The refusal comes from the cursor above, which
  // still holds the table.
  EXPECT_EQ(CodeOf([&] { other->Maintenance().UpgradeTable(false, false); }), LDB_TABLEOPEN);
  // Released first, so that the next refusal can only be due to ReadOnly and not to an open table.
  open.reset();
  auto readOnly = ClosedCursor();
  readOnly->Options().ReadOnly = true;
  // verifyOnly is false here: it is the repair, which would have to write, that a read-only cursor
  // is refused.
  EXPECT_EQ(CodeOf([&] { readOnly->Maintenance().VerifyTable(false, false, false, false, false); }), LDB_OSEACCES);
  EXPECT_EQ(ReadWholeFile(Dir.File("T.DAT")), before);
}

TEST_F(TVerifyTest, DuplicateRecordIdIsReportedAndRenumberedByRepair) {
  const std::int32_t firstId = Rows[0].Id;
  {
    auto cursor = OpenCursor("T");
    // The second record takes the ID of the first while its keys keep the old one. One patch thus
    // gives two findings: an ID met twice, reported for the later record, and indexes that no
    // longer match.
    PatchRecord(*cursor, Numbers[1], [&](std::uint8_t* image) { SetRecordIDOf(firstId, image); });
  }
  EXPECT_FALSE(Run(true));
  EXPECT_EQ(Lines.Findings().front(),
            "Logical record ID for physical record # " + std::to_string(Numbers[1]) + " is invalid");
  EXPECT_TRUE(Lines.Has("Indexes do not match record data and are invalid"));
  // Verification changed nothing.
  EXPECT_FALSE(Run(true));

  EXPECT_FALSE(Run(false));
  EXPECT_TRUE(Lines.Has("Logical record ID for physical record # " + std::to_string(Numbers[1]) +
                        " is invalid, error fixed"));
  EXPECT_TRUE(Lines.Has("Indexes do not match record data and are invalid, starting to fix indexes"));
  EXPECT_TRUE(Lines.Has("Invalid indexes fixed"));
  EXPECT_EQ(Report.RenumberedRecords, std::vector<std::int32_t>{Numbers[1]});
  EXPECT_TRUE(Report.DroppedRecords.empty());
  EXPECT_TRUE(Run(true)) << ::testing::PrintToString(Lines.Log);
  // The renumbered row is still there, under a new ID above every old one.
  const std::vector<std::int32_t> ids = VisibleIds();
  ASSERT_EQ(ids.size(), std::size_t(kRows));
  // The stored IDs run from 1 to 60, so the renumbered record gets 61 and comes last in primary
  // order. Its former ID, 2, is not given back.
  EXPECT_EQ(ids.back(), kRows + 1);
}

TEST_F(TVerifyTest, StaleKeyOfDeletedRecordMakesRepairRebuildEveryIndex) {
  {
    auto cursor = OpenCursor("T");
    // Delete record 5 but leave its keys behind.
    TDataTable& table = *cursor->GetTable();
    TRecord* record = nullptr;
    ASSERT_TRUE(table.DataFile().GetRecord(nullptr, Numbers[4], false, false, true, record));
    // Freed directly in the data file, which bypasses the cursor's own delete and so leaves the
    // keys in the indexes.
    table.DataFile().FreeRecord(*record);
    table.DataFile().ReleaseRecord(record);
    // The record count is lowered by hand to agree with the freed record. The stale keys are then
    // the only thing wrong, which the single expected finding below relies on.
    table.IndexFile().DecRecordCount();
    Flush(table);
  }
  EXPECT_FALSE(Run(true));
  EXPECT_EQ(Lines.Findings(), std::vector<std::string>{"Indexes do not match record data and are invalid"});
  EXPECT_FALSE(Run(false));
  EXPECT_EQ(Lines.Findings(), (std::vector<std::string>{
                                  "Indexes do not match record data and are invalid, starting to fix indexes",
                                  "Invalid indexes fixed"}));
  EXPECT_TRUE(Lines.HasProgress("Repairing indexes"));
  EXPECT_TRUE(Run(true));

  // Every order the repaired indexes give matches SQLite over the same rows.
  TSqlite sql;
  // SQLite gets the same rows except the one at position 4, the record freed above, so both sides
  // hold 59 rows.
  for (std::size_t k = 0; k < Rows.size(); ++k)
    if (k != 4) sql.Insert(Rows[k]);
  auto cursor = OpenCursor("T");
  EXPECT_EQ(cursor->Navigator().RecordCount(), kRows - 1);
  // Each index is walked from its start to its end, so a key that is missing, surplus or out of
  // place changes the list of IDs.
  for (std::size_t slot = 0; slot < IndexPlans().size(); ++slot) {
    cursor->SetIndexNumber(int(slot));
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> buffer(cursor->Layout().RecordSize);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(buffer.data()) == LDB_NONE) ids.push_back(GetRecordIDOf(buffer.data()));
    if (IndexPlans()[slot].NoCase) continue;  // SQLite's upper() is not the engine's case folding
    EXPECT_EQ(ids, sql.Ids(std::string("SELECT id FROM t ORDER BY ") + IndexPlans()[slot].SqlOrder)) << slot;
  }
}

TEST_F(TVerifyTest, RebuildOnRequestKeepsQuietAboutIndexes) {
  // A rebuild that was asked for is no finding: the run returns true and logs nothing between its
  // start and end lines. Only the progress text and IndexesRebuilt show that it took place.
  EXPECT_TRUE(Run(false, true));
  EXPECT_TRUE(Lines.Findings().empty()) << ::testing::PrintToString(Lines.Log);
  EXPECT_TRUE(Lines.HasProgress("Rebuilding indexes"));
  EXPECT_FALSE(Lines.HasProgress("Repairing indexes"));
  EXPECT_TRUE(Report.IndexesRebuilt);
  EXPECT_TRUE(Run(true));
  EXPECT_EQ(VisibleIds().size(), std::size_t(kRows));
}

TEST_F(TVerifyTest, NextRecordIdBelowHighestIsMended) {
  {
    auto cursor = OpenCursor("T");
    // Record IDs up to 60 are in use, so a last ID of 3 would make the next insert hand out 4 a
    // second time. No record or key is changed, hence the single finding.
    cursor->GetTable()->DataFile().SetLastRecordID(3);
    Flush(*cursor->GetTable());
  }
  EXPECT_FALSE(Run(true));
  EXPECT_EQ(Lines.Findings(), std::vector<std::string>{"Invalid next available record ID (auto-increment)"});
  EXPECT_FALSE(Run(false));
  EXPECT_EQ(Lines.Findings(),
            std::vector<std::string>{"Invalid next available record ID (auto-increment), error fixed"});
  EXPECT_TRUE(Run(true));
  auto cursor = OpenCursor("T");
  // The repair sets the value back to the highest ID in use, 60, so the next record gets 61.
  EXPECT_EQ(TCursorTestAccess::GetLastRecordID(*cursor), kRows);
}

// A table with a unique secondary index on I.
TTableDefinition UniqueDefinition() {
  TTableDefinition def = TestDefinition();
  def.Indexes[1].SetUnique(true);
  // The unique form of this index has a key 4 bytes shorter than the other form, so the flag and
  // the size are changed together.
  def.Indexes[1].SetKeySize(std::uint16_t(def.Indexes[1].KeySize() - 4));
  return def;
}

TEST_F(TVerifyTest, UniqueViolationsAreDroppedListedAndCounted) {
  CreateTable("U", UniqueDefinition());
  std::vector<TRow> rows;
  for (int k = 0; k < 20; ++k) rows.push_back({0, k, "r" + std::to_string(k)});
  std::vector<std::int32_t> numbers;
  {
    auto cursor = OpenCursor("U");
    numbers = InsertFullRows(*cursor, rows);
    // Records 8 and 15 take the I of record 3 behind the indexes' back.
    for (int k : {8, 15})
      PatchRecord(*cursor, numbers[std::size_t(k)], [&](std::uint8_t* image) {
        std::uint8_t value[4];
        StoreLE32(value, 3);
        cursor->Fields().SetField(kI, image, false, false, value);
      });
  }
  // Verification finds the mismatch but removes nothing, so its report has to stay empty. Only a
  // repair may drop records.
  EXPECT_FALSE(Run(true, false, "U"));
  EXPECT_TRUE(Report.DroppedRecords.empty());
  // No callback at all: the report still lists what the repair removed.
  {
    auto cursor = ClosedCursor("U");
    EXPECT_FALSE(cursor->Maintenance().VerifyTable(false, false, false, false, false));
    // Three records now hold I = 3. Record 3 keeps its place, while 8 and 15 violate the unique
    // index during the rebuild and are dropped, listed in that order.
    EXPECT_EQ(cursor->Maintenance().LastRepairReport().DroppedRecords,
              (std::vector<std::int32_t>{numbers[8], numbers[15]}));
  }
  EXPECT_TRUE(Run(true, false, "U")) << ::testing::PrintToString(Lines.Log);
  auto cursor = OpenCursor("U");
  // 20 rows less the 2 dropped ones. The stored count and the rows a cursor can reach are checked
  // separately, as a repair could get one right and the other wrong.
  EXPECT_EQ(cursor->Navigator().RecordCount(), 18);
  const std::vector<std::int32_t> ids = VisibleIds("U");
  EXPECT_EQ(ids.size(), 18u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), rows[8].Id), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), rows[3].Id), 1);
}

TEST_F(TVerifyTest, UniqueViolationLinesNameEachDroppedRecord) {
  CreateTable("U", UniqueDefinition());
  std::vector<TRow> rows;
  for (int k = 0; k < 6; ++k) rows.push_back({0, k * 10, std::nullopt});
  auto cursor = OpenCursor("U");
  const std::vector<std::int32_t> numbers = InsertFullRows(*cursor, rows);
  PatchRecord(*cursor, numbers[4], [&](std::uint8_t* image) {
    std::uint8_t value[4];
    StoreLE32(value, 10);
    cursor->Fields().SetField(kI, image, false, false, value);
  });
  // Closed before the repair, which would otherwise be refused with LDB_TABLEOPEN.
  cursor.reset();
  EXPECT_FALSE(Run(false, false, "U"));
  EXPECT_EQ(Lines.Findings(),
            (std::vector<std::string>{
                "Indexes do not match record data and are invalid, starting to fix indexes",
                "Error rebuilding index keys for physical record # " + std::to_string(numbers[4]) +
                    ", error fixed but physical record deleted",
                "Invalid indexes fixed"}));
  EXPECT_EQ(Report.DroppedRecords, std::vector<std::int32_t>{numbers[4]});
  // The dropped record is on the free list: the next new record reuses it.
  auto again = OpenCursor("U");
  EXPECT_EQ(again->GetTable()->DataFile().GetFreeRecordNumber(), numbers[4]);
}

// Damage made to the index file: each is found, and a repair leaves a table
// that verifies clean with every row.
struct TIndexDamage {
  const char* Name;
  // Changes a copy of the file held in memory. The test writes the result back, and can later
  // compare it with the file to show that verification left it alone.
  std::function<void(std::vector<char>&)> Apply;
};

TEST_F(TVerifyTest, DamagedIndexFilesAreFoundAndRebuilt) {
  const std::vector<TIndexDamage> cases = {
      {"truncated to the header", [](std::vector<char>& f) { f.resize(4096); }},
      {"truncated mid-page", [](std::vector<char>& f) { f.resize(f.size() - 2048); }},
      {"page bytes flipped", [](std::vector<char>& f) {
         // Starts 16 bytes into the page after the 4096-byte header and inverts 64 bytes in each
         // page. In the first of these that is bytes 4112 to 4175, so the start of the page stays
         // as it was.
         for (std::size_t at = 4096 + 16; at < f.size(); at += 4096)
           for (std::size_t k = 0; k < 64; ++k) f[at + k] = char(~f[at + k]);
       }},
      {"every page links to itself", [](std::vector<char>& f) {
         // Page 1's bytes copied over every later page: links repeat and
         // the trees run into pages already met.
         for (std::size_t at = 2 * 4096; at + 4096 <= f.size(); at += 4096)
           std::copy(f.begin() + 4096, f.begin() + 2 * 4096, f.begin() + std::ptrdiff_t(at));
       }},
  };
  // Numbers the tables D0, D1 and so on, so that each kind of damage meets a newly built table and
  // not the result of an earlier repair.
  int k = 0;
  for (const TIndexDamage& damage : cases) {
    SCOPED_TRACE(damage.Name);
    const std::string name = "D" + std::to_string(k++);
    CreateTable(name);
    {
      auto cursor = OpenCursor(name);
      std::vector<TRow> rows = MakeRows(kRows, 11);
      InsertFullRows(*cursor, rows);
    }
    std::vector<char> bytes = ReadWholeFile(Dir.File(name + ".IDX"));
    // More than 12288 bytes means the header, page 1 and at least one page after it. With fewer
    // pages the case that copies page 1 over the later ones would change nothing.
    ASSERT_GT(bytes.size(), std::size_t(3 * 4096));
    damage.Apply(bytes);
    WriteWholeFile(Dir.File(name + ".IDX"), bytes);
    const std::vector<char> damagedDat = ReadWholeFile(Dir.File(name + ".DAT"));
    EXPECT_FALSE(Run(true, false, name));
    EXPECT_TRUE(Lines.Has("Indexes do not match record data and are invalid")) << ::testing::PrintToString(Lines.Log);
    // Verification alone writes nothing.
    EXPECT_EQ(ReadWholeFile(Dir.File(name + ".IDX")), bytes);
    EXPECT_EQ(ReadWholeFile(Dir.File(name + ".DAT")), damagedDat);
    EXPECT_FALSE(Run(false, false, name)) << ::testing::PrintToString(Lines.Log);
    EXPECT_TRUE(Lines.Has("Invalid indexes fixed"));
    // Only the index file was damaged. The rebuild works from intact records without duplicates,
    // so it has no reason to drop one.
    EXPECT_TRUE(Report.DroppedRecords.empty());
    EXPECT_TRUE(Run(true, false, name)) << ::testing::PrintToString(Lines.Log);
    EXPECT_EQ(VisibleIds(name).size(), std::size_t(kRows));
  }
}

TEST_F(TVerifyTest, DamagedRecordsAreReportedAndTheRunGoesOn) {
  {
    auto cursor = OpenCursor("T");
    // Here the ID is 0 rather than a duplicate. Both count as invalid, give the same log line and
    // are mended by renumbering, so no row is lost.
    PatchRecord(*cursor, Numbers[9], [](std::uint8_t* image) { SetRecordIDOf(0, image); });
  }
  EXPECT_FALSE(Run(true));
  EXPECT_TRUE(Lines.Has("Logical record ID for physical record # " + std::to_string(Numbers[9]) + " is invalid"));
  EXPECT_FALSE(Run(false));
  EXPECT_EQ(Report.RenumberedRecords, std::vector<std::int32_t>{Numbers[9]});
  EXPECT_TRUE(Run(true));
  EXPECT_EQ(VisibleIds().size(), std::size_t(kRows));
}

TEST_F(TVerifyTest, UnreadableRecordIsReportedAndTheRunGoesOn) {
  // The last record loses its second half.
  std::vector<char> dat = ReadWholeFile(Dir.File("T.DAT"));
  // Read through a cursor before the file is cut, and the cursor is closed again so that the file
  // can be rewritten and verified.
  std::int32_t recordSize = 0;
  {
    auto cursor = OpenCursor("T");
    recordSize = cursor->Layout().RecordSize;
  }
  // Half a record is left at the end of the file, so reading it in full fails with LDB_READERR.
  // The records before it remain whole.
  dat.resize(dat.size() - std::size_t(recordSize / 2));
  WriteWholeFile(Dir.File("T.DAT"), dat);
  EXPECT_FALSE(Run(true));
  EXPECT_TRUE(Lines.Has("Unexpected error " + std::to_string(LDB_READERR) +
                        " during verification for physical record # " + std::to_string(Numbers.back()) +
                        ", continuing with verification"))
      << ::testing::PrintToString(Lines.Log);
  // Every record before it was checked.
  EXPECT_EQ(Lines.Log.back().rfind("Verification of table T completed at ", 0), 0u);
}

// ---- BLOB chains -------------------------------------------------------------------------

constexpr int kNotes = 2;

// Field numbers start at 1 and follow the order of Fields, so kNotes has to stay equal to the
// position of the Notes field. The unique primary index on ID is the only one set up here.
TTableDefinition BlobDefinition() {
  TTableDefinition def;
  def.Fields = {MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(kNotes, "Notes", kFieldBlob, 0, kSubtypeMemo)};
  TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(5);
  primary.SetUnique(true);
  return def;
}

// Stores `count` records, each with a BLOB of a few blocks; returns their numbers.
std::vector<std::int32_t> StoreBlobRecords(TDataCursor& cursor, int count) {
  TDataTable& table = *cursor.GetTable();
  std::vector<std::int32_t> numbers;
  for (int k = 0; k < count; ++k) {
    TRecord* record = table.DataFile().NewRecord(nullptr);
    record->Initialize(true);
    // The BLOB calls below work on this copy, because the record itself is released before they
    // run. The finished image is put back into the record at the end.
    std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + cursor.Layout().RecordSize);
    record->SetDirty();
    table.DataFile().ReleaseRecord(record);
    // Records are created directly in the data file here, so the count has to be raised by hand.
    // Otherwise it would not agree with the records.
    table.IndexFile().IncRecordCount();
    std::int64_t size = 0;
    EXPECT_EQ(cursor.Blobs().OpenBlob(kNotes, image.data(), size, true, false), LDB_NONE);
    // Three full blocks and 17 bytes make a chain of four blocks. The loop test needs at least
    // two, as it bends the link of the second.
    std::vector<std::uint8_t> data(std::size_t(cursor.Blobs().GetBlobBlockDataSize() * 3 + 17), std::uint8_t('a' + k));
    EXPECT_EQ(cursor.Blobs().PutBlob(kNotes, image.data(), false, 0, data.data(), std::int64_t(data.size())), LDB_NONE);
    cursor.Blobs().AssignBlobStamps(image.data(), false);
    cursor.Blobs().SaveModifiedBlobs();
    // The handles go into the image after the BLOBs are saved and before they are freed. An image
    // written without them would leave the record with no reference to its chain.
    cursor.Blobs().StoreBlobHandles(image.data(), false);
    cursor.Blobs().FreeAllBlobs(false);
    // The image carries its own record number, which is used to fetch the record again and write
    // the image with its handles into it.
    const std::int32_t n = GetRecordLinkOf(image.data());
    EXPECT_TRUE(table.DataFile().GetRecord(nullptr, n, false, false, true, record));
    record->PutFieldData(image.data());
    record->SetDirty();
    table.DataFile().ReleaseRecord(record);
    numbers.push_back(n);
  }
  table.MarkHeadersModified(true, true, true);
  table.FlushBuffers(false, false, false, false, false);
  // The ordinary keys are filed first, then the record-ID keys, whose helper switches the index
  // slot, restores it and flushes the table.
  ForEachKey(cursor, numbers, [&](const std::uint8_t* key, std::int32_t n) { cursor.Maintenance().InsertKey(key, n); });
  InsertRecordIDKeys(cursor, numbers);
  return numbers;
}

TEST_F(TVerifyTest, LoopingAndStrayBlobChainsEndWithFindings) {
  CreateTable("B", BlobDefinition());
  std::vector<std::int32_t> numbers;
  std::int32_t recordSize = 0, offset = 0;
  std::uint32_t blockSize = 0;
  {
    auto cursor = OpenCursor("B");
    numbers = StoreBlobRecords(*cursor, 4);
    recordSize = cursor->Layout().RecordSize;
    offset = cursor->Fields().GetTableFieldDescriptor(kNotes).Offset();
    blockSize = cursor->Blobs().GetBlobBlockSize();
  }
  // Shows that the tables built by StoreBlobRecords are sound, so that the findings below come
  // from the damage alone.
  EXPECT_TRUE(Run(true, false, "B")) << ::testing::PrintToString(Lines.Log);

  // Record 2's chain: its second block's next link points back at its first.
  std::vector<char> dat = ReadWholeFile(Dir.File("B.DAT"));
  // The four records are the last thing in the file, so counting back four record sizes from its
  // end gives the start of the first.
  const std::size_t firstRecord = dat.size() - std::size_t(recordSize) * 4;
  // k counts from 0. The block number is a little-endian 32-bit value that begins one byte after
  // the field's offset in the record.
  auto firstBlockOf = [&](int k) {
    return std::int32_t(LoadLE32(reinterpret_cast<const std::uint8_t*>(dat.data()) + firstRecord +
                                 std::size_t(recordSize) * std::size_t(k) + std::size_t(offset) + 1));
  };
  std::vector<char> blb = ReadWholeFile(Dir.File("B.BLB"));
  const std::int32_t first = firstBlockOf(1);
  // Blocks are numbered from 1 and follow a 512-byte header: block 1 starts at 512 and block 3 at
  // 512 + 2 * blockSize.
  auto blockAt = [&](std::int32_t n) { return 512 + std::size_t(n - 1) * blockSize; };
  const std::int32_t second = std::int32_t(LoadLE32(reinterpret_cast<const std::uint8_t*>(blb.data()) + blockAt(first) + 4));
  // A chain of one block would give no valid second block, and blockAt would then compute a
  // position before the first one.
  ASSERT_GT(second, 0);
  // The chain now runs first, second, first and so on. A walk that only waits for an end marker
  // would never finish, so the run has to notice the repeat.
  StoreLE32(reinterpret_cast<std::uint8_t*>(blb.data()) + blockAt(second) + 4, std::uint32_t(first));
  WriteWholeFile(Dir.File("B.BLB"), blb);
  // Record 4 names a block far past the end of the file.
  StoreLE32(reinterpret_cast<std::uint8_t*>(dat.data()) + firstRecord + std::size_t(recordSize) * 3 +
                std::size_t(offset) + 1,
            100000);
  WriteWholeFile(Dir.File("B.DAT"), dat);

  EXPECT_FALSE(Run(true, false, "B"));
  EXPECT_TRUE(Lines.Has("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(numbers[3])))
      << ::testing::PrintToString(Lines.Log);
  // One finding for each damaged record at the least. The wording for the looping chain is left
  // open here.
  EXPECT_GE(Lines.Findings().size(), 2u) << ::testing::PrintToString(Lines.Log);
  EXPECT_FALSE(Run(false, false, "B"));
  EXPECT_TRUE(Lines.Has("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(numbers[3]) +
                        ", error fixed"));
  EXPECT_TRUE(Run(true, false, "B")) << ::testing::PrintToString(Lines.Log);
  // The repair mends the BLOB references and keeps the records: all four are still there, the two
  // damaged ones included.
  EXPECT_EQ(VisibleIds("B").size(), 4u);
}

}  // namespace verify_test_local
}  // namespace
}  // namespace ldb::cursortest
