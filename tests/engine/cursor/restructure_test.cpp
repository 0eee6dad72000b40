// Restructure: the three roads and what each leaves behind, the data-loss
// questions, and failures at every step leaving the old table byte for byte
// as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/engine_errors.h"
#include "engine/services/shared_files.h"
#include "platform/os/fault_injection.h"
#include "platform/os/paths.h"
#include "tests/engine/cursor/file_modes_test_support.h"
#include "tests/engine/cursor/tableops_test_support.h"
#include "engine/cursor/cursor_text_index.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "tests/support/required_tool.h"

namespace ldb::cursortest {
namespace {

using TDef = TCreateDefinition;

// One call of the data-loss callback, as Answer saves it. In the tests here Text is the name of
// the field or index the question is about, not a full message.
struct TQuestion {
  std::int32_t Kind;
  std::string Text;
};

// Keeps the same rows in two places: table "T" on disk and Mirror, a SQLite table that works out
// the expected IDs and orders by query. A test that deletes rows from "T" has to delete them from
// Mirror too, or later comparisons fail. Derived fixtures choose RowCount and Secondaries in their
// constructors.
class RestructureTest : public TTableOpsFixture {
 protected:
  // gtest runs the constructors before SetUp, so the RowCount and Secondaries a derived fixture
  // has set already hold here, when the table is created and filled.
  void SetUp() override {
    TTableOpsFixture::SetUp();
    Closed("T")->Maintenance().CreateTable(Current());
    Rows = MakeRows(RowCount, 21);
    AddRows("T", Rows);
    for (const TRow& row : Rows) Mirror.Insert(row);
  }

  // Builds the definition the table was created with; it does not read the table. A test changes
  // one thing in it and passes it to Restructure. After a successful restructure an unchanged
  // Current() therefore stands for the first layout and takes the change back, as the index and
  // BLOB file tests do.
  TDef Current() const {
    TDef def = CreateDefinitionOf(TestDefinition());
    def.Table.SecondaryIndexCount = Secondaries;
    return def;
  }

  // Runs the restructure on a fresh closed exclusive cursor.
  TErrorCode Restructure(const TDef& def, std::int32_t lastRecordID = -1, bool noBackup = false) {
    // Callback and StepHook are copied into a new cursor on each call, so a test can change them
    // between calls. Progress is appended to and not cleared here, so it runs on over several
    // calls.
    auto cursor = Closed("T");
    cursor->Callbacks().RestructureDataLossCallback = Callback;
    cursor->Callbacks().RestructureStepHook = StepHook;
    cursor->Callbacks().RestructureProgressCallback = [&](TDataCursor&, int percent) { Progress.push_back(percent); };
    // The code alone does not tell a finished restructure from one the callback stopped: both give
    // LDB_NONE. Tests that answer with a stop therefore also compare the folder with an earlier
    // snapshot.
    return CodeOf([&] { cursor->Maintenance().RestructureTable(def, lastRecordID, noBackup); });
  }

  // A callback that records each question and answers as told.
  void Answer(bool goOn, bool askNoMore = false) {
    // goOn and askNoMore are copied into the callback, since it runs long after Answer has
    // returned. The answers go back through the two reference parameters: noMore ends the asking,
    // cont decides whether the restructure goes on.
    Callback = [this, goOn, askNoMore](TDataCursor&, std::int32_t kind, const std::string& text, std::uint8_t& noMore,
                                       std::uint8_t& cont) {
      Questions.push_back({kind, text});
      noMore = askNoMore;
      cont = goOn;
    };
  }

  // Keeps the order of the rows, so comparing the result with Mirror.Ids checks the sort order of
  // an index as well as which rows are there.
  std::vector<std::int32_t> IdsOf(const std::vector<TRow>& rows) {
    std::vector<std::int32_t> ids;
    for (const TRow& row : rows) ids.push_back(row.Id);
    return ids;
  }

  int RowCount = 400;
  int Secondaries = 5;
  std::vector<TRow> Rows;
  TSqlite Mirror;
  // Left empty, nobody is asked: a change that would lose rows then raises its error, while
  // dropping a field simply goes on.
  std::function<void(TDataCursor&, std::int32_t, const std::string&, std::uint8_t&, std::uint8_t&)> Callback;
  // Called with the number of the step reached. An error raised in it stands for a failure at that
  // point. The tests use 10 to 15 on the copy road, 20 to 23 on the index road and 30 and 31 on
  // the descriptor road.
  std::function<void(int)> StepHook;
  std::vector<TQuestion> Questions;
  std::vector<int> Progress;
};

// Backups are allowed in this call, so a folder without .DBK and .IBK afterwards shows that
// neither the data file nor the index file was replaced.
TEST_F(RestructureTest, RenamingAFieldOnlyRewritesDescriptors) {
  const std::vector<TRow> before = ReadRows("T");
  TDef def = Current();
  def.Table.Fields[kS - 1].SetName("Text");
  def.Table.Fields[kS - 1].SetDescription("words");
  def.Table.Indexes[1].SetName("ByNumber");
  def.Table.Description = "renamed";
  def.Table.UserMajorVersion = 2;
  ASSERT_EQ(Restructure(def), LDB_NONE);
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.IDX"}));
  auto cursor = OpenCursor("T");
  EXPECT_EQ(cursor->Fields().GetFieldDescriptor(kS).Name(), "Text");
  EXPECT_EQ(cursor->Fields().GetFieldDescriptor(kS).Description(), "words");
  EXPECT_TRUE(cursor->Maintenance().IndexNameExists("ByNumber"));
  EXPECT_EQ(cursor->Maintenance().GetDescription(), "renamed");
  EXPECT_EQ(cursor->Maintenance().GetUserMajorVersion(), 2);
  cursor.reset();
  EXPECT_EQ(IdsOf(ReadRows("T")), IdsOf(before));
  EXPECT_TRUE(VerifyLog("T").empty());
}

TEST_F(RestructureTest, AddingAnIndexRebuildsOnlyIndexesAndKeepsTheIndexBackup) {
  TDef def = Current();
  // The five secondary indexes of the test table take slots 1 to 5, so slot 6 is the next one. The
  // count has to go up to 6 as well for the slot to be part of the definition.
  TIndexDescriptor& d = def.Table.Indexes[6];
  d.SetName("ByIS");
  d.SetFieldNumber(0, kI);
  d.SetFieldNumber(1, kS);
  def.Table.SecondaryIndexCount = 6;
  const std::vector<std::uint8_t> data = lumora_test::ReadFileBytes(Dir.Path() + "/T.DAT");
  ASSERT_EQ(Restructure(def), LDB_NONE);
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.IBK", "T.IDX"}));
  // Rows with equal keys come in record ID order, so the query needs id as its last sort key.
  // Without it SQLite could return ties in another order.
  EXPECT_EQ(IdsOf(ReadRows("T", 6)), Mirror.Ids("SELECT id FROM t ORDER BY i, s, id"));
  EXPECT_EQ(IdsOf(ReadRows("T", 2)), Mirror.Ids("SELECT id FROM t ORDER BY s, id"));
  EXPECT_TRUE(VerifyLog("T").empty());
  // Records were not touched.
  const std::vector<std::uint8_t> after = lumora_test::ReadFileBytes(Dir.Path() + "/T.DAT");
  // The header and the three field descriptors are left out of the comparison, since a restructure
  // may write to them. From there on the bytes must match, and the form of std::equal with both
  // ends given also fails when the lengths differ.
  const std::size_t records = std::size_t(kDataHeaderSize + 3 * kFieldDescriptorSize);
  EXPECT_TRUE(std::equal(data.begin() + records, data.end(), after.begin() + records, after.end()));
  ASSERT_FALSE(Progress.empty());
  EXPECT_EQ(Progress.back(), 100);

  // Dropping it again without a backup makes no new .IBK: the earlier one
  // stays as it was.
  const std::vector<std::uint8_t> earlier = lumora_test::ReadFileBytes(Dir.Path() + "/T.IBK");
  // Current() has five secondary indexes again, so this drops the one in slot 6.
  ASSERT_EQ(Restructure(Current(), -1, true), LDB_NONE);
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.IBK", "T.IDX"}));
  EXPECT_EQ(lumora_test::ReadFileBytes(Dir.Path() + "/T.IBK"), earlier);
  EXPECT_EQ(OpenCursor("T")->GetTable()->IndexFile().GetSecondaryIndexCount(), 5);
  EXPECT_TRUE(VerifyLog("T").empty());
}

TEST_F(RestructureTest, ChangingAFieldCopiesEveryRecordAndKeepsIds) {
  // Deleted records stay behind: every fifth row goes first.
  {
    auto cursor = OpenCursor("T");
    std::vector<std::uint8_t> image(cursor->Layout().RecordSize);
    cursor->SetToBegin();
    // k counts the rows read, deleted ones included, because ++k also runs after a continue. Rows
    // 2, 7, 12 and so on up to 397 go: 80 of 400, which leaves the 320 checked below. That check
    // would also show a row skipped by the cursor after a delete.
    for (int k = 0; cursor->GetNextRecord(image.data()) == LDB_NONE; ++k) {
      if (k % 5 != 2) continue;
      Mirror.Exec("DELETE FROM t WHERE id = " + std::to_string(GetRecordIDOf(image.data())));
      cursor->Changes().DeleteRecord(image.data(), false);
    }
    // From here on Rows holds the survivors as the table returns them, so the copied table can be
    // compared with it row by row.
    Rows = ReadRows("T");
    ASSERT_EQ(Rows.size(), std::size_t(RowCount - RowCount / 5));
  }
  TDef def = Current();
  // The wider string and the larger integer both change the size of a record, so the records
  // cannot stay in place and have to be converted one at a time.
  def.Table.Fields[kS - 1].SetDeclaredSize(30);
  def.Table.Fields[kI - 1].SetType(kFieldLargeint);
  ASSERT_EQ(Restructure(def), LDB_NONE);
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.DBK", "T.IBK", "T.IDX"}));
  EXPECT_TRUE(VerifyLog("T").empty());
  auto cursor = OpenCursor("T");
  // A string is stored in one byte more than its declared size: 30 gives 31.
  EXPECT_EQ(cursor->Fields().GetFieldDescriptor(kS).StoredSize(), 31);
  EXPECT_EQ(cursor->Fields().GetFieldDescriptor(kI).Type(), kFieldLargeint);
  // The highest ID given out so far is kept, though only 320 records are copied. Counting the
  // copied records instead would give 320, and new records could then get IDs already in use.
  EXPECT_EQ(TCursorTestAccess::GetLastRecordID(*cursor), 400);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(cursor->Fields().GetFieldDescriptor(i).Number(), i);
  cursor.reset();
  const std::vector<TRow> after = ReadRows("T");
  ASSERT_EQ(after.size(), Rows.size());
  for (std::size_t k = 0; k < after.size(); ++k) {
    EXPECT_EQ(after[k].Id, Rows[k].Id);
    EXPECT_EQ(after[k].I, Rows[k].I);
    EXPECT_EQ(after[k].S, Rows[k].S);
  }
  // A descending index turns the record IDs of equal keys round too, hence id DESC as the
  // tie-break.
  EXPECT_EQ(IdsOf(ReadRows("T", 3)), Mirror.Ids("SELECT id FROM t ORDER BY s DESC, id DESC"));
  // The old table stays readable under its backup names.
  EXPECT_GT(lumora_test::ReadFileBytes(Dir.Path() + "/T.DBK").size(), 400u * 20);

  // No backup: the old files go.
  def.Table.Fields[kS - 1].SetDeclaredSize(40);
  ASSERT_EQ(Restructure(def, -1, true), LDB_NONE);
  // The two backups listed are those of the first restructure. The second call makes none and
  // leaves the earlier ones where they are.
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.DBK", "T.IBK", "T.IDX"}));
  EXPECT_EQ(ReadRows("T").size(), Rows.size());
}

// The second argument of Restructure sets the last record ID: 5000 raises it from 400, -1 keeps
// the number the table has, and anything below that, such as -2, is refused with LDB_FLDLIMIT.
TEST_F(RestructureTest, LastRecordIdIsKeptOrRaised) {
  ASSERT_EQ(Restructure(Current(), 5000), LDB_NONE);
  EXPECT_EQ(TCursorTestAccess::GetLastRecordID(*OpenCursor("T")), 5000);
  TDef def = Current();
  def.Table.Fields[kS - 1].SetDeclaredSize(14);
  ASSERT_EQ(Restructure(def, -1), LDB_NONE);
  EXPECT_EQ(TCursorTestAccess::GetLastRecordID(*OpenCursor("T")), 5000);
  EXPECT_EQ(Restructure(def, -2), LDB_FLDLIMIT);
}

TEST_F(RestructureTest, DroppingAFieldAsksAndAStopLeavesTheTableAsItWas) {
  TDef def = Current();
  def.Table.Fields.pop_back();  // S
  def.Table.SecondaryIndexCount = 1;
  const TFolderImage before = SnapshotFolder(Dir.Path());
  Answer(false);
  // A stop is an answer and not an error, so the code is LDB_NONE; that nothing was done shows in
  // the unchanged folder below.
  ASSERT_EQ(Restructure(def), LDB_NONE);
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0].Kind, dlFieldDropped);
  EXPECT_EQ(Questions[0].Text, "S");
  EXPECT_EQ(SnapshotFolder(Dir.Path()), before);

  Callback = nullptr;  // dropping a field loses no row: it goes on unasked
  ASSERT_EQ(Restructure(def), LDB_NONE);
  auto cursor = OpenCursor("T");
  EXPECT_EQ(cursor->Layout().FieldCount, 2);
  EXPECT_EQ(cursor->Navigator().RecordCount(), 400);
  cursor.reset();
  EXPECT_TRUE(VerifyLog("T").empty());
}

// Indexes that would lose rows: a new unique index, an index made unique,
// and a unique index together with a field change (copy road).
struct TUniqueCase {
  // Used in SCOPED_TRACE, so that a failure inside the loop tells which case it came from.
  const char* Name;
  std::function<void(TDef&)> Change;
};

// The order matters: other tests pick the new index as case 0 and the changed one as case 1. The
// list is a function static, so the returned reference stays valid for the whole run.
const std::vector<TUniqueCase>& UniqueCases() {
  static const std::vector<TUniqueCase> cases = {
      {"new unique index",
       [](TDef& d) {
         d.Table.Indexes[6].SetName("UniqueI");
         d.Table.Indexes[6].SetFieldNumber(0, kI);
         d.Table.Indexes[6].SetUnique(true);
         d.Table.SecondaryIndexCount = 6;
       }},
      {"index made unique", [](TDef& d) { d.Table.Indexes[1].SetUnique(true); }},
      {"unique index with a field change",
       [](TDef& d) {
         // Resizing S together with the unique flag forces the copy road. The duplicates then have
         // to be handled while records go into a new table, not on the existing one.
         d.Table.Indexes[1].SetUnique(true);
         d.Table.Fields[kS - 1].SetDeclaredSize(20);
       }},
  };
  return cases;
}

// Each refused case must leave the folder as it was, which is also what lets the loop use one
// table and one snapshot for all cases.
TEST_F(RestructureTest, RowLosingChangesWithoutCallbackRaiseAndChangeNothing) {
  const TFolderImage before = SnapshotFolder(Dir.Path());
  for (const TUniqueCase& c : UniqueCases()) {
    SCOPED_TRACE(c.Name);
    TDef def = Current();
    c.Change(def);
    EXPECT_EQ(Restructure(def), LDB_KEYVIOL);
    EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
  }
}

TEST_F(RestructureTest, ACallbackThatGoesOnDropsTheLaterDuplicates) {
  // The first row of each key is kept, and that is the one with the lowest ID. If IDs 3, 10 and 12
  // shared a value of I, 3 would stay and the other two would each bring one question. That makes
  // 400 minus the number of distinct values in all.
  const std::int32_t distinct = Mirror.Ids("SELECT count(DISTINCT i) FROM t")[0];
  const std::vector<std::int32_t> kept = Mirror.Ids("SELECT min(id) FROM t GROUP BY i ORDER BY i");
  for (const TUniqueCase& c : UniqueCases()) {
    SCOPED_TRACE(c.Name);
    // A case that goes through loses rows, so the next one needs the full table again; the backups
    // are removed with the rest. Mirror can stay, because MakeRows with the same arguments gives
    // the same rows and the new table numbers them afresh.
    for (const std::string& name : FileNames(Dir.Path())) std::filesystem::remove(Dir.Path() + "/" + name);
    Closed("T")->Maintenance().CreateTable(CreateDefinitionOf(TestDefinition()));
    Rows = MakeRows(400, 21);
    AddRows("T", Rows);
    Questions.clear();
    // askNoMore stays false here, so a question comes for each dropped row and the questions can
    // be counted.
    Answer(true);
    TDef def = Current();
    c.Change(def);
    ASSERT_EQ(Restructure(def), LDB_NONE);
    EXPECT_EQ(Questions.size(), std::size_t(400 - distinct));
    for (const TQuestion& q : Questions) {
      EXPECT_EQ(q.Kind, dlKeyViolation);
      EXPECT_TRUE(q.Text == "UniqueI" || q.Text == "ByI") << q.Text;
    }
    auto cursor = OpenCursor("T");
    EXPECT_EQ(cursor->Navigator().RecordCount(), distinct);
    cursor.reset();
    // Read through index 1, which sorts by I, to match the ORDER BY i of the expected list.
    std::vector<std::int32_t> ids = IdsOf(ReadRows("T", 1));
    EXPECT_EQ(ids, kept);
    EXPECT_TRUE(VerifyLog("T").empty());
  }
}

// The index road drops duplicates from the table itself and not from a copy, so a failure after
// that point has to bring the records back. The hooks fail just before and just after the drops,
// and once while the files are being copied.
TEST_F(RestructureTest, AFailureAfterDuplicatesWereDroppedPutsThemBack) {
  const TFolderImage before = SnapshotFolder(Dir.Path());
  struct TFailure {
    const char* Name;
    std::function<void(int)> Hook;
  };
  const std::vector<TFailure> failures = {
      {"before the copies", [](int at) { if (at == 22) RaiseEngineError(LDB_WRITEERR); }},
      {"after the drops", [](int at) { if (at == 23) RaiseEngineError(LDB_WRITEERR); }},
      // The data file's copy finds the disk full: no copy stays behind.
      {"copying", [](int at) { if (at == 22) plat::ArmFault(plat::FaultKind::NoSpace, 1); }},
  };
  for (const TFailure& failure : failures) {
    SCOPED_TRACE(failure.Name);
    TDef def = Current();
    UniqueCases()[1].Change(def);
    // One question is enough here: the callback goes on and asks for no more, so the run reaches
    // the step where the hook makes it fail.
    Answer(true, true);
    StepHook = failure.Hook;
    EXPECT_EQ(Restructure(def), LDB_WRITEERR);
    // A fault armed in a hook is not tied to a scope. Whatever is left of it is cleared before the
    // snapshot, so that it cannot hit the snapshot or the next pass.
    plat::DisarmAllFaults();
    EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
  }
  StepHook = nullptr;
  EXPECT_TRUE(VerifyLog("T").empty());
  EXPECT_EQ(OpenCursor("T")->Navigator().RecordCount(), std::int32_t(Rows.size()));
}

// A unique index over rows that share a key is refused: every row stays,
// appends go on as before and the table verifies clean.
TEST_F(RestructureTest, ANewUniqueIndexOverDuplicatesIsRefusedAndLosesNoRecord) {
  auto cursor = OpenExclusive("T");
  const std::int32_t rows = cursor->Navigator().RecordCount();
  // Makes sure the rows do contain duplicates of I. Without any, adding the index would rightly
  // succeed and the check for LDB_KEYVIOL would mean nothing.
  ASSERT_LT(Mirror.Ids("SELECT count(DISTINCT i) FROM t")[0], rows);
  TIndexDescriptor d;
  d.SetName("UniqueI");
  d.SetFieldNumber(0, kI);
  d.SetUnique(true);
  // AddIndex works on the open table and gets no callback, so duplicates end in an error and no
  // row is dropped to make the index fit.
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().AddIndex(d); }), LDB_KEYVIOL);
  EXPECT_EQ(cursor->Navigator().RecordCount(), rows);
  std::vector<std::uint8_t> image(cursor->Layout().RecordSize);
  // Appending writes to the indexes, so a half-added index left behind by the refusal would show
  // here or in the verification below.
  for (int k = 0; k < 3; ++k) {
    cursor->Changes().InitRecordDefaults(image.data());
    TRow row;
    row.I = 1000000 + k;
    row.S = "new";
    FillRecord(*cursor, image.data(), row);
    cursor->Changes().AppendRecord(image.data(), false);
  }
  EXPECT_EQ(cursor->GetTable()->IndexFile().GetRecordCount(), rows + 3);
  cursor.reset();
  EXPECT_TRUE(VerifyLog("T").empty());
}

// The callback does not set noMore, yet one question is all that comes: a stop ends the
// restructure at the first duplicate.
TEST_F(RestructureTest, AStopAnswerToAViolationUndoesTheIndexes) {
  TDef def = Current();
  UniqueCases()[0].Change(def);
  const TFolderImage before = SnapshotFolder(Dir.Path());
  Answer(false);
  ASSERT_EQ(Restructure(def), LDB_NONE);
  EXPECT_EQ(Questions.size(), 1u);
  EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
}

// A step that fails leaves the old table byte for byte as it was, and no
// new file anywhere.
struct TStepCase {
  // Steps lists hook numbers this road must pass through. A number the road never reached would
  // let the restructure succeed, and the expected LDB_WRITEERR would be missing.
  const char* Road;
  std::function<void(TDef&)> Change;
  std::vector<int> Steps;
};

// More rows than one sorted run of keys holds.
class RestructureLargeTest : public RestructureTest {
 protected:
  // With no secondary indexes the 4500 rows start with the primary index alone, so the one index
  // added later has to be built from all the rows at once.
  RestructureLargeTest() {
    RowCount = 4500;
    Secondaries = 0;
  }
};

TEST_F(RestructureLargeTest, AnIndexOverManyRowsComesOutInOrder) {
  TDef def = Current();
  // Current() lowers only the count; the descriptor from the test definition is still in slot 1.
  // It is blanked first so that none of its settings mix with the new ones.
  def.Table.Indexes[1] = TIndexDescriptor{};
  def.Table.Indexes[1].SetName("ByIS");
  def.Table.Indexes[1].SetFieldNumber(0, kI);
  def.Table.Indexes[1].SetFieldNumber(1, kS);
  def.Table.Indexes[1].SetDescending(true);
  def.Table.SecondaryIndexCount = 1;
  ASSERT_EQ(Restructure(def), LDB_NONE);
  EXPECT_EQ(IdsOf(ReadRows("T", 1)), Mirror.Ids("SELECT id FROM t ORDER BY i DESC, s DESC, id DESC"));
  EXPECT_TRUE(VerifyLog("T").empty());
}

// Forty restructures: a smaller table keeps the test quick.
class RestructureStepTest : public RestructureTest {
 protected:
  RestructureStepTest() { RowCount = 60; }
};

TEST_F(RestructureStepTest, AFailingStepLeavesTheOriginalByteIdentical) {
  lumora_test::TempDir privateDir{"lumora_private"};
  // Backups of an earlier restructure must survive a failed one too.
  lumora_test::WriteFileBytes(Dir.Path() + "/T.DBK", "earlier data", 12);
  lumora_test::WriteFileBytes(Dir.Path() + "/T.IBK", "earlier index", 13);
  const std::vector<TStepCase> cases = {
      {"copy", [](TDef& d) { d.Table.Fields[kS - 1].SetDeclaredSize(20); }, {10, 11, 12, 13, 14, 15}},
      {"index", [](TDef& d) { d.Table.Indexes[1].SetDescending(true); }, {20, 21, 22, 23}},
      {"descriptors", [](TDef& d) { d.Table.Fields[kS - 1].SetName("Text"); }, {30, 31}},
  };
  // The three roads have 6, 4 and 2 steps. Those 12 run with and without a backup and with both
  // work folders, 48 restructures in all. The same table serves them all, so damage left by one
  // failure would also show up in later passes.
  for (bool separateFolder : {false, true}) {
    // In the second round the work files are made in the private folder, and the check that it is
    // empty covers their removal. In the first round the folder is not in use.
    if (separateFolder) Session->SetPrivateDir(privateDir.Path());
    for (const TStepCase& c : cases) {
      for (bool noBackup : {false, true}) {
        for (int step : c.Steps) {
          SCOPED_TRACE(std::string(c.Road) + " step " + std::to_string(step) + (noBackup ? " no backup" : "") +
                       (separateFolder ? " private folder" : ""));
          const TFolderImage before = SnapshotFolder(Dir.Path());
          TDef def = Current();
          c.Change(def);
          StepHook = [step](int at) {
            if (at == step) RaiseEngineError(LDB_WRITEERR);
          };
          EXPECT_EQ(Restructure(def, -1, noBackup), LDB_WRITEERR);
          EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
          EXPECT_TRUE(FileNames(privateDir.Path()).empty());
        }
      }
    }
  }
  StepHook = nullptr;
  // After all the failures the table is also checked for its content, not only for equal bytes
  // from one pass to the next.
  EXPECT_TRUE(VerifyLog("T").empty());
  EXPECT_EQ(IdsOf(ReadRows("T")), Mirror.Ids("SELECT id FROM t ORDER BY id"));
}

TEST_F(RestructureTest, AReadOnlyWorkFolderLeavesTheOriginal) {
  const TFolderImage before = SnapshotFolder(Dir.Path());
  TDef def = Current();
  def.Table.Fields[kS - 1].SetDeclaredSize(20);
  {
    plat::ScopedFault readOnly(plat::FaultKind::ReadOnlyMedia);
    // Any error will do, since which one comes depends on the file operation that meets the
    // read-only medium first. The snapshot afterwards is the real check.
    EXPECT_NE(Restructure(def), LDB_NONE);
  }
  EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
  EXPECT_TRUE(VerifyLog("T").empty());
}

TEST_F(RestructureTest, AReadOnlyPrivateFolderLeavesTheOriginal) {
  lumora_test::TempDir privateDir{"lumora_private"};
  ASSERT_EQ(::chmod(privateDir.Path().c_str(), 0555), 0);
  Session->SetPrivateDir(privateDir.Path());
  const TFolderImage before = SnapshotFolder(Dir.Path());
  TDef def = Current();
  def.Table.Fields[kS - 1].SetDeclaredSize(20);
  // Folder permissions do not bind root: the restructure runs in a child
  // that gave root up, free to write the table's own folder only.
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0777), 0);
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path())) ::chmod(entry.path().c_str(), 0666);
  // Both permissions are tested inside the child before the restructure runs. Otherwise a child
  // that was still root, or one that could not write the table's folder, could give a result that
  // says nothing about the private folder. The exit codes keep these cases apart.
  const int code = enginetest::RunUnprivileged([&] {
    if (::access(privateDir.Path().c_str(), W_OK) == 0) return 10;
    if (::access(Dir.Path().c_str(), W_OK) != 0) return 11;
    return Restructure(def) != LDB_NONE ? 0 : 12;
  });
  ::chmod(privateDir.Path().c_str(), 0755);
  ::chmod(Dir.Path().c_str(), 0700);
  EXPECT_EQ(code, 0) << "10: the private folder was writable, 11: the table's folder was not, 12: it went through";
  EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
}

TEST_F(RestructureTest, AcrossFileSystemsTheNewTableIsCopiedIn) {
  lumora_test::TempDir privateDir{"lumora_private"};
  Session->SetPrivateDir(privateDir.Path());
  TDef def = Current();
  def.Table.Fields[kS - 1].SetDeclaredSize(25);
  {
    // Makes moves between folders fail as they do between file systems, where a rename is not
    // possible, so the finished files have to be copied in and their sources deleted. The empty
    // private folder below covers the deleting.
    plat::ScopedFault crossDevice(plat::FaultKind::CrossDevice);
    ASSERT_EQ(Restructure(def), LDB_NONE);
  }
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.DBK", "T.IBK", "T.IDX"}));
  EXPECT_TRUE(FileNames(privateDir.Path()).empty());
  EXPECT_TRUE(VerifyLog("T").empty());
  EXPECT_EQ(IdsOf(ReadRows("T", 2)), Mirror.Ids("SELECT id FROM t ORDER BY s, id"));
}

TEST_F(RestructureTest, APrivateFolderOnAnotherFileSystemWorksToo) {
  // /dev/shm is a file system of its own here: moves out of it copy.
  LUMORA_REQUIRE(std::filesystem::is_directory("/dev/shm"), "a tmpfs at /dev/shm");
  // The process ID keeps test runs that go on at the same time out of each other's folder.
  const std::string shm = "/dev/shm/lumora_restructure_" + std::to_string(::getpid());
  std::filesystem::create_directory(shm);
  Session->SetPrivateDir(shm);
  TDef def = Current();
  def.Table.Fields[kS - 1].SetDeclaredSize(25);
  // The code is kept and checked only after the folder is removed. A failing ASSERT returns from
  // the test at once and would leave the folder in /dev/shm.
  const TErrorCode code = Restructure(def);
  const std::vector<std::string> left = FileNames(shm);
  std::filesystem::remove_all(shm);
  ASSERT_EQ(code, LDB_NONE);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(VerifyLog("T").empty());
  EXPECT_EQ(IdsOf(ReadRows("T", 4)), Mirror.Ids("SELECT id FROM t ORDER BY upper(s), id"));
}

// Two cursors share the work: make stays closed and exclusive and does the creating and
// restructuring, while a second one in its own block adds the rows. That block ends before the
// restructure, because the table must not be open then.
TEST_F(RestructureTest, AnInMemoryTableIsRestructuredInMemory) {
  auto make = std::make_unique<TDataCursor>(*Directory);
  make->SetTableName("M");
  make->Options().InMemory = true;
  make->Options().Exclusive = true;
  make->Maintenance().CreateTable(Current());
  std::vector<TRow> rows = MakeRows(50, 4);
  {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName("M");
    cursor->Options().InMemory = true;
    cursor->Open();
    AppendRecords(*cursor, rows);
    Flush(*cursor->GetTable());
  }
  TDef def = Current();
  def.Table.Fields[kS - 1].SetDeclaredSize(20);
  make->Maintenance().RestructureTable(def, -1, false);
  auto cursor = std::make_unique<TDataCursor>(*Directory);
  cursor->SetTableName("M");
  cursor->Options().InMemory = true;
  cursor->Open();
  EXPECT_EQ(cursor->Fields().GetFieldDescriptor(kS).StoredSize(), 21);
  EXPECT_EQ(TCursorTestAccess::PhysicalRecordCount(*cursor), 50);
  const std::vector<std::string> disk = FileNames(Dir.Path());
  // Only the files of "T" from the fixture are on disk, so neither "M" nor its work table or
  // backups were written there.
  EXPECT_EQ(disk, (std::vector<std::string>{"T.DAT", "T.IDX"}));
}

// Each call breaks one rule: a cursor that is not exclusive, an exclusive one that is already
// open, and a string field of size 251. The open cursor is released before the third call, so that
// the definition is what gets refused.
TEST_F(RestructureTest, GuardsComeFirst) {
  auto shared = Closed("T", false);
  EXPECT_EQ(CodeOf([&] { shared->Maintenance().RestructureTable(Current(), -1, false); }), LDB_NEEDEXCLACCESS);
  auto open = OpenExclusive("T");
  EXPECT_EQ(CodeOf([&] { open->Maintenance().RestructureTable(Current(), -1, false); }), LDB_TABLEOPEN);
  open.reset();
  TDef bad = Current();
  bad.Table.Fields[kS - 1].SetDeclaredSize(251);
  EXPECT_EQ(Restructure(bad), LDB_INVALIDFLDTYPE);
}

// The value of one integer field of every row in primary order.
std::vector<std::int32_t> IntegersOf(TDataCursor& cursor, int field) {
  // Meant for integer fields of four bytes, since the low 32 bits of the value are what is read. A
  // null comes out as -999, so it still takes a place in the list and the values stay lined up
  // with the rows.
  std::vector<std::int32_t> values;
  std::vector<std::uint8_t> image(cursor.Layout().RecordSize);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image.data()) == LDB_NONE) {
    bool isNull = false;
    std::uint8_t value[8] = {};
    cursor.Fields().GetField(field, image.data(), isNull, value);
    values.push_back(isNull ? -999 : std::int32_t(LoadLE32(value)));
  }
  return values;
}

TEST_F(RestructureTest, ANewFieldGetsItsDefaultInEveryRow) {
  TDef def = Current();
  TFieldDescriptor added = MakeField(4, "N", kFieldInteger);
  added.SetDefault("7");
  def.Table.Fields.push_back(added);
  ASSERT_EQ(Restructure(def), LDB_NONE);
  auto cursor = OpenCursor("T");
  // The expected list has one 7 for each row, so a null or a missing row fails the comparison just
  // as a wrong value does.
  EXPECT_EQ(IntegersOf(*cursor, 4), std::vector<std::int32_t>(Rows.size(), 7));
  EXPECT_EQ(IntegersOf(*cursor, kI), Mirror.Ids("SELECT i FROM t ORDER BY id"));
  cursor.reset();
  EXPECT_TRUE(VerifyLog("T").empty());
}

// The new field is required but has no default, so no existing row can fill it. Without a callback
// that ends in LDB_REQDERR. With one it becomes a question of kind dlConstraint carrying the
// field's name, and the stop answer turns the same case into LDB_NONE with nothing changed.
TEST_F(RestructureTest, ARequiredFieldNoRowCanFillStopsWithItsError) {
  TDef def = Current();
  TFieldDescriptor added = MakeField(4, "N", kFieldInteger);
  added.SetRequired(true);
  def.Table.Fields.push_back(added);
  const TFolderImage before = SnapshotFolder(Dir.Path());
  EXPECT_EQ(Restructure(def), LDB_REQDERR);
  EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
  Answer(false);
  EXPECT_EQ(Restructure(def), LDB_NONE);
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0].Kind, dlConstraint);
  EXPECT_EQ(Questions[0].Text, "N");
  EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
}

TEST_F(RestructureTest, NarrowingAFieldAsksAboutValuesThatDoNotFit) {
  TDef def = Current();
  def.Table.Fields[kI - 1].SetType(kFieldSmallint);
  // Many values may be too large for the new type. The first question is answered with "go on and
  // ask no more", so exactly one is recorded.
  Answer(true, true);
  ASSERT_EQ(Restructure(def), LDB_NONE);
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0].Kind, dlConversion);
  EXPECT_EQ(Questions[0].Text, "I");
  auto cursor = OpenCursor("T");
  // A value that does not fit costs the value, not the record, so the count stays the same.
  EXPECT_EQ(cursor->Navigator().RecordCount(), std::int32_t(Rows.size()));
  std::vector<std::uint8_t> image(cursor->Layout().RecordSize);
  cursor->SetToBegin();
  std::size_t k = 0;
  while (cursor->GetNextRecord(image.data()) == LDB_NONE) {
    bool isNull = false;
    std::uint8_t value[2] = {};
    cursor->Fields().GetField(kI, image.data(), isNull, value);
    // k moves on for each record read, whether or not its value is checked, so that Rows and the
    // cursor stay in step.
    const std::int32_t was = Rows[k++].I;
    // Only values a 16-bit integer can hold must come back unchanged: 12345 is compared, while
    // 40000 is passed over and whatever the conversion stored for it is not looked at.
    if (was >= -32768 && was <= 32767) {
      EXPECT_EQ(std::int16_t(LoadLE16(value)), was);
    }
  }
  cursor.reset();
  EXPECT_TRUE(VerifyLog("T").empty());
}

TEST_F(RestructureTest, FullTextChangesTakeTheIndexRoad) {
  TDef def = Current();
  // Giving the text index a field changes no record, so a backup is made of the index file alone.
  def.Table.Indexes[kTextIndexSlot].SetFieldNumber(0, kS);
  ASSERT_EQ(Restructure(def), LDB_NONE);
  EXPECT_EQ(FileNames(Dir.Path()), (std::vector<std::string>{"T.DAT", "T.IBK", "T.IDX"}));
  auto presentEverywhere = [&] {
    auto cursor = OpenCursor("T");
    std::vector<std::uint8_t> image(cursor->Layout().RecordSize);
    cursor->SetToBegin();
    int records = 0;
    while (cursor->GetNextRecord(image.data()) == LDB_NONE) {
      ++records;
      EXPECT_TRUE(cursor->TextIndex().RecordTextKeysPresent(image.data()));
    }
    // The count shows that the loop went through all the rows. Without it an empty table would
    // pass, since no record would fail the key check.
    EXPECT_EQ(records, int(Rows.size()));
  };
  presentEverywhere();
  EXPECT_TRUE(VerifyLog("T").empty());

  // The definition keeps the text index field from the first restructure, so the stop words are
  // the only difference this time, and they alone must have the text keys rebuilt.
  def.StopWords = std::vector<std::string>{"aa", "b"};
  ASSERT_EQ(Restructure(def, -1, true), LDB_NONE);
  {
    auto cursor = OpenCursor("T");
    const TLanguageStringList& words = cursor->TextIndex().GetStopWords();
    ASSERT_EQ(words.Count(), 2);
    EXPECT_EQ(words[0], "aa");
    EXPECT_EQ(words[1], "b");
  }
  presentEverywhere();
  EXPECT_TRUE(VerifyLog("T").empty());
}

TEST_F(RestructureTest, DroppingTheUserPrimaryIndexLeavesTheInternalOne) {
  TDef def = Current();
  def.Table.Indexes[kPrimarySlot] = TIndexDescriptor{};
  // A primary index without fields is allowed here on purpose; the table then falls back on its
  // internal primary index, which is what the check below looks for.
  def.AllowFieldlessPrimary = true;
  ASSERT_EQ(Restructure(def), LDB_NONE);
  auto cursor = OpenCursor("T");
  EXPECT_TRUE(cursor->GetTable()->IndexFile().GetInternalPrimaryIndex());
  EXPECT_EQ(cursor->Navigator().RecordCount(), std::int32_t(Rows.size()));
  cursor.reset();
  EXPECT_EQ(IdsOf(ReadRows("T", 1)), Mirror.Ids("SELECT id FROM t ORDER BY i, id"));
  EXPECT_TRUE(VerifyLog("T").empty());
}

TEST_F(RestructureTest, EncryptingCopiesIntoATableThatNeedsItsPassword) {
  TDef def = Current();
  def.Table.Encrypted = true;
  def.Table.Password = "pw";
  ASSERT_EQ(Restructure(def), LDB_NONE);
  // Restructuring with a password does not hand it to the session. The next open is therefore
  // refused until AddPassword is called.
  EXPECT_FALSE(Session->HasPassword("pw"));
  EXPECT_EQ(CodeOf([&] { OpenCursor("T"); }), LDB_NOTSUFFTABLERIGHTS);
  Session->AddPassword("pw");
  EXPECT_EQ(IdsOf(ReadRows("T", 2)), Mirror.Ids("SELECT id FROM t ORDER BY s, id"));
  EXPECT_TRUE(VerifyLog("T").empty());
}

// A table with a memo: BLOB values travel with their records.
class RestructureBlobTest : public TTableOpsFixture {
 protected:
  // Field numbers start at 1, while the Fields list starts at 0, hence the kTag - 1 and kNotes - 1
  // in the tests.
  enum : int { kNotes = 2, kTag = 3 };

  static TDef MemoDefinition() {
    TTableDefinition table;
    table.Fields = {MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(2, "Notes", kFieldBlob, 0, kSubtypeMemo),
                    MakeField(3, "Tag", kFieldString, 10)};
    table.Indexes[0].SetFieldNumber(0, 1);
    // Notes are up to 299 bytes long, so with blocks of 64 bytes some take several blocks and
    // others fit in one.
    table.BlobBlockSize = 64;
    return CreateDefinitionOf(table);
  }

  // Gives each row a note that can be worked out again from its number. Row 0 has an empty one,
  // row 8 has 296 times "i" and row 9 has 33 times "j", because 333 % 300 is 33. Among the 40 rows
  // only row 0 comes out empty.
  static std::string NoteOf(int k) { return std::string(std::size_t(k * 37 % 300), char('a' + k % 26)); }

  void SetUp() override {
    TTableOpsFixture::SetUp();
    Closed("M")->Maintenance().CreateTable(MemoDefinition());
    auto cursor = OpenCursor("M");
    for (int k = 0; k < 40; ++k) {
      std::vector<std::uint8_t> image(cursor->Layout().RecordSize);
      cursor->Changes().InitRecordDefaults(image.data());
      const std::string tag = "t" + std::to_string(k);
      std::uint8_t text[11] = {};
      // Ten bytes for the declared size and one for the closing zero. The longest tag, "t39",
      // leaves the rest zero.
      std::memcpy(text, tag.data(), tag.size());
      cursor->Fields().SetField(kTag, image.data(), false, false, text);
      const std::string note = NoteOf(k);
      // Row 0 has an empty note, so its BLOB is never opened and the field keeps what
      // InitRecordDefaults gave it. For the others the BLOB is opened for writing and filled
      // through the same record image that is appended afterwards.
      if (!note.empty()) {
        std::int64_t size = 0;
        ASSERT_EQ(cursor->Blobs().OpenBlob(kNotes, image.data(), size, true, false), LDB_NONE);
        ASSERT_EQ(cursor->Blobs().PutBlob(kNotes, image.data(), false, 0,
                                  reinterpret_cast<const std::uint8_t*>(note.data()), std::int64_t(note.size())),
                  LDB_NONE);
      }
      cursor->Changes().AppendRecord(image.data(), false);
    }
  }

  // Reads the field's BLOB of each record in primary order, which here is the order the rows were
  // added in, so entry k can be compared with NoteOf(k).
  std::vector<std::string> Notes(int field = kNotes) {
    auto cursor = OpenCursor("M");
    std::vector<std::string> notes;
    std::vector<std::uint8_t> image(cursor->Layout().RecordSize);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(image.data()) == LDB_NONE) {
      std::int64_t size = 0;
      EXPECT_EQ(cursor->Blobs().OpenBlob(field, image.data(), size, false, false), LDB_NONE);
      std::string text(std::size_t(size), '\0');
      std::int64_t count = 0;
      // An empty BLOB has nothing to read, but it was opened like the others and is still freed
      // below.
      if (size > 0) {
        EXPECT_EQ(cursor->Blobs().GetBlob(field, image.data(), false, count, 0, reinterpret_cast<std::uint8_t*>(text.data()),
                                  size),
                  LDB_NONE);
      }
      cursor->Blobs().FreeBlob(field, image.data(), false, false);
      notes.push_back(text);
    }
    return notes;
  }
};

TEST_F(RestructureBlobTest, MemosTravelThroughTheCopyRoad) {
  std::vector<std::string> expected;
  for (int k = 0; k < 40; ++k) expected.push_back(NoteOf(k));
  ASSERT_EQ(Notes(), expected);
  TDef def = MemoDefinition();
  def.Table.Fields[kTag - 1].SetDeclaredSize(20);
  // With another block size the notes cannot be taken over block by block: a 296 byte note needs a
  // different number of 128 byte blocks than of 64 byte ones. The texts must come out the same all
  // the same.
  def.Table.BlobBlockSize = 128;
  auto cursor = Closed("M");
  cursor->Maintenance().RestructureTable(def, -1, false);
  EXPECT_EQ(FileNames(Dir.Path()),
            (std::vector<std::string>{"M.BBK", "M.BLB", "M.DAT", "M.DBK", "M.IBK", "M.IDX"}));
  EXPECT_EQ(Notes(), expected);
  EXPECT_EQ(OpenCursor("M")->Blobs().GetBlobBlockSize(), 128u);
  EXPECT_TRUE(VerifyLog("M").empty());
}

// Something already at the name of one of the work table's other files
// (put there after the work table's name was reserved) is never taken over:
// the restructure stops with an error, leaves what it found and the old
// table as they were, and removes what it had made.
TEST_F(RestructureBlobTest, SomethingAtAWorkFileNameStopsTheRestructure) {
  enum class TPlanted { kFile, kLinkOutside, kFolder };
  const std::vector<std::string> expected = Notes();
  const std::vector<std::string> names = FileNames(Dir.Path());
  lumora_test::TempDir outside{"lumora_outside"};
  const std::string outsideFile = outside.Path() + "/victim";
  const std::string victim = "not a table file";
  const std::string leftover = "left over";
  for (const char* companion : {".IDX", ".BLB"}) {
    for (TPlanted kind : {TPlanted::kFile, TPlanted::kLinkOutside, TPlanted::kFolder}) {
      SCOPED_TRACE(std::string(companion) + " " + std::to_string(int(kind)));
      lumora_test::WriteFileBytes(outsideFile, victim.data(), victim.size());
      const TFolderImage before = SnapshotFolder(Dir.Path());
      std::string planted;
      auto cursor = Closed("M");
      // The name of the work table is not known in advance, so the hook finds it while the
      // restructure runs and puts the obstacle there just before the files are made.
      cursor->Callbacks().RestructureStepHook = [&](int step) {
        if (step != 10) return;
        // The work table's name is reserved by now, its files not yet made.
        for (const std::string& name : FileList().Names(false)) {
          const std::string file = name.substr(name.find_last_of("\\/") + 1);
          // Skips the table's own data file and anything that is not a .DAT, which leaves the work
          // table's data file. Names shorter than four characters go first, because size() - 4 is
          // unsigned and would wrap round. From "X1.DAT" the name "X1.IDX" or "X1.BLB" is made.
          if (file.size() < 4 || file == "M.DAT" || file.substr(file.size() - 4) != ".DAT") continue;
          planted = Dir.Path() + "/" + file.substr(0, file.size() - 4) + companion;
        }
        ASSERT_FALSE(planted.empty());
        if (kind == TPlanted::kFile) lumora_test::WriteFileBytes(planted, leftover.data(), leftover.size());
        // If the restructure wrote through the link, it would overwrite a file in a quite
        // different folder; the comparison with victim below would show that.
        if (kind == TPlanted::kLinkOutside) ASSERT_EQ(::symlink(outsideFile.c_str(), planted.c_str()), 0);
        if (kind == TPlanted::kFolder) ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
      };
      TDef def = MemoDefinition();
      def.Table.Fields[kTag - 1].SetDeclaredSize(20);
      EXPECT_EQ(CodeOf([&] { cursor->Maintenance().RestructureTable(def, -1, false); }), LDB_OSEACCES);
      cursor.reset();
      // A failing ASSERT inside the hook only leaves the hook, so the test itself has to check
      // again that something was planted.
      ASSERT_FALSE(planted.empty());
      // symlink_status looks at the link itself. status would follow it and report a plain file.
      const auto status = std::filesystem::symlink_status(planted);
      if (kind == TPlanted::kFile) EXPECT_EQ(lumora_test::ReadFileBytes(planted), std::vector<std::uint8_t>(leftover.begin(), leftover.end()));
      if (kind == TPlanted::kLinkOutside) EXPECT_TRUE(std::filesystem::is_symlink(status));
      if (kind == TPlanted::kFolder) EXPECT_TRUE(std::filesystem::is_directory(status));
      EXPECT_EQ(lumora_test::ReadFileBytes(outsideFile), std::vector<std::uint8_t>(victim.begin(), victim.end()));
      // What was planted is taken away before the folder is compared, so any other name left there
      // comes from the restructure. For the link this removes the link and not the file it points
      // to.
      std::filesystem::remove(planted);
      EXPECT_EQ(FileNames(Dir.Path()), names);
      EXPECT_EQ(SnapshotFolder(Dir.Path()), before);
      EXPECT_EQ(Notes(), expected);
      EXPECT_TRUE(VerifyLog("M").empty());
    }
  }
}

TEST_F(RestructureBlobTest, AMemoTurnedIntoAStringIsAConversionQuestion) {
  TDef def = MemoDefinition();
  def.Table.Fields[kNotes - 1] = MakeField(2, "Notes", kFieldString, 50);
  std::vector<std::int32_t> kinds;
  auto cursor = Closed("M");
  cursor->Callbacks().RestructureDataLossCallback = [&](TDataCursor&, std::int32_t kind, const std::string& text,
                                                        std::uint8_t& noMore, std::uint8_t& goOn) {
    kinds.push_back(kind);
    EXPECT_EQ(text, "Notes");
    // The callback goes on and asks for no more, so kinds holds a single entry although many notes
    // are longer than the 50 characters of the new field.
    noMore = 1;
    goOn = 1;
  };
  cursor->Maintenance().RestructureTable(def, -1, true);
  EXPECT_EQ(kinds, std::vector<std::int32_t>{dlConversion});
  auto open = OpenCursor("M");
  EXPECT_EQ(open->Navigator().RecordCount(), 40);
  // With the memo turned into a string the data file has no BLOB field left.
  EXPECT_EQ(open->GetTable()->DataFile().GetBlobFieldCount(), 0);
  open.reset();
  EXPECT_TRUE(VerifyLog("M").empty());
}


// ---- permissions ---------------------------------------------------------------------------------

// Every road puts each of the table's files back with the permissions,
// owner and group it had: a reader running as another user (the search
// engine under the web server's) opens the table as before, and a file kept
// from others stays so. An index backup is read by those who read the index.
TEST_F(RestructureBlobTest, EveryRoadKeepsEachFilesPermissions) {
  enum class TRoad { kCopy, kCopyFromElsewhere, kCopyAcrossFileSystems, kCopyNoBackup, kIndex, kIndexNoBackup };
  struct TModes {
    mode_t Dat, Idx, Blb;
  };
  // In the last case the three files have three different modes, so permissions given to the wrong
  // file would show. In the other cases they are alike.
  const TModes cases[] = {{0644, 0644, 0644}, {0640, 0640, 0640}, {0600, 0600, 0600}, {0640, 0600, 0644}};
  const std::vector<std::string> expected = Notes();
  const TOwnership ownership;
  lumora_test::TempDir elsewhere{"lumora_private"};
  TDef def = MemoDefinition();
  const std::string base = Dir.Path() + "/M";
  for (TRoad road : {TRoad::kCopy, TRoad::kCopyFromElsewhere, TRoad::kCopyAcrossFileSystems, TRoad::kCopyNoBackup,
                     TRoad::kIndex, TRoad::kIndexNoBackup}) {
    for (const TModes& modes : cases) {
      SCOPED_TRACE(::testing::Message() << "road " << int(road) << " modes " << std::oct << modes.Dat << " "
                                        << modes.Idx << " " << modes.Blb);
      // Earlier backups go, so that each one made here is new.
      for (const char* backup : {".DBK", ".IBK", ".BBK"}) std::filesystem::remove(base + backup);
      ownership.Give(base + ".DAT", modes.Dat);
      ownership.Give(base + ".IDX", modes.Idx);
      ownership.Give(base + ".BLB", modes.Blb);
      const bool copy = road != TRoad::kIndex && road != TRoad::kIndexNoBackup;
      const bool noBackup = road == TRoad::kCopyNoBackup || road == TRoad::kIndexNoBackup;
      if (copy) {
        // def is carried from pass to pass and matches the table as the last one left it.
        // Switching the size between 10 and 20 makes sure each copy pass has something to change;
        // the stop words below switch between "aa" and "bb" for the same reason.
        def.Table.Fields[kTag - 1].SetDeclaredSize(def.Table.Fields[kTag - 1].DeclaredSize() == 10 ? 20 : 10);
      } else {
        // New stop words rebuild the full-text index, and only that.
        def.StopWords = std::vector<std::string>{def.StopWords && def.StopWords->front() == "aa" ? "bb" : "aa"};
      }
      // The plain copy road works in the table's own folder, and the other roads get a separate
      // one. That folder must be empty again after each pass.
      Session->SetPrivateDir(road == TRoad::kCopy ? Dir.Path() : elsewhere.Path());
      {
        // The moves into the table's folder copy across file systems.
        plat::ScopedFault crossDevice(plat::FaultKind::CrossDevice,
                                      road == TRoad::kCopyAcrossFileSystems ? 3 : 0);
        auto cursor = Closed("M");
        int steps = 0;
        cursor->Callbacks().RestructureStepHook = [&](int step) {
          // Step 11 belongs to the copy road and step 21 to the index road, so a pass meets
          // exactly one of them. The count of steps is checked afterwards, because otherwise a
          // hook that never ran would let the permission check go unnoticed.
          if (step != 11 && step != 21) return;
          ++steps;
          // Half made, the work files are this process's alone.
          for (const std::string& name : FileList().Names(false)) {
            const std::string file = name.substr(name.find_last_of("\\/") + 1);
            // rfind with position 0 tests only the start of the name, so files of the table "M"
            // itself are skipped: they may well be readable by others.
            if (file.rfind("M.", 0) == 0) continue;
            struct stat info {};
            const std::string path = plat::ToNativePath(name);
            if (::lstat(path.c_str(), &info) == 0) {
              // The mask 0077 covers the bits of the group and of others: 0600 gives 0, while 0640
              // would give 0040 and fail.
              EXPECT_EQ(info.st_mode & 0077, 0u) << file;
            }
          }
        };
        ASSERT_EQ(CodeOf([&] { cursor->Maintenance().RestructureTable(def, -1, noBackup); }), LDB_NONE);
        EXPECT_EQ(steps, 1);
      }
      EXPECT_EQ(ModesOf(base + ".DAT"), ownership.Expected(modes.Dat));
      EXPECT_EQ(ModesOf(base + ".IDX"), ownership.Expected(modes.Idx));
      EXPECT_EQ(ModesOf(base + ".BLB"), ownership.Expected(modes.Blb));
      // The old files as backups keep theirs; a new index backup takes the
      // index's.
      if (!noBackup) {
        // On the index road this backup is a new file and not the old index moved aside, so the
        // index's mode has to be given to it.
        EXPECT_EQ(ModesOf(base + ".IBK"), ownership.Expected(modes.Idx));
        if (copy) {
          EXPECT_EQ(ModesOf(base + ".DBK"), ownership.Expected(modes.Dat));
          EXPECT_EQ(ModesOf(base + ".BBK"), ownership.Expected(modes.Blb));
        }
      }
      EXPECT_TRUE(FileNames(elsewhere.Path()).empty());
    }
  }
  Session->SetPrivateDir(Dir.Path());
  EXPECT_EQ(Notes(), expected);
  EXPECT_TRUE(VerifyLog("M").empty());
}

// A BLOB file the old table did not have takes the data file's permissions.
TEST_F(RestructureTest, ANewBlobFileTakesTheDataFilesPermissions) {
  const TOwnership ownership;
  const std::string base = Dir.Path() + "/T";
  for (mode_t mode : {0644, 0640, 0600}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    ownership.Give(base + ".DAT", mode);
    // The index file gets a mode that differs from the data file's: 0600 next to 0644 or 0640, and
    // 0644 next to 0600. The mode of the new BLOB file then shows which of the two it was taken
    // from.
    ownership.Give(base + ".IDX", mode == 0600 ? 0644 : 0600);
    TDef def = Current();
    def.Table.Fields.push_back(MakeField(4, "Notes", kFieldBlob, 0, kSubtypeMemo));
    ASSERT_EQ(Restructure(def, -1, true), LDB_NONE);
    EXPECT_EQ(ModesOf(base + ".DAT"), ownership.Expected(mode));
    EXPECT_EQ(ModesOf(base + ".IDX"), ownership.Expected(mode == 0600 ? 0644 : 0600));
    EXPECT_EQ(ModesOf(base + ".BLB"), ownership.Expected(mode));
    // Takes the memo field out again. Without a backup the BLOB file is gone as well, so the next
    // mode also starts with a table that has none.
    ASSERT_EQ(Restructure(Current(), -1, true), LDB_NONE);
    EXPECT_FALSE(std::filesystem::exists(base + ".BLB"));
  }
  EXPECT_EQ(IdsOf(ReadRows("T", 2)), Mirror.Ids("SELECT id FROM t ORDER BY s, id"));
  EXPECT_TRUE(VerifyLog("T").empty());
}

}  // namespace
}  // namespace ldb::cursortest
