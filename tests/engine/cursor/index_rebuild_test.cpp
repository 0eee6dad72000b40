// Whole-index rebuilds (repair with rebuild, a lost index file, restructure
// of indexes) by the sorted build against the record-by-record road: every
// order, position by number, key search and range must read the same, and
// the rebuilt tables must verify clean and take further changes.
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/locales.h"
#include "tests/engine/cursor/file_modes_test_support.h"
#include "tests/engine/cursor/tableops_test_support.h"
#include "tests/engine/cursor/verify_test_support.h"

namespace ldb::cursortest {
namespace {

// A budget that takes every table here: the sorted build.
constexpr std::int64_t kSorted = std::int64_t(1) << 30;

struct TRebuildCase {
  const char* Name;
  std::uint16_t Language;
  bool Compressed;
  int Rows;
};

TTableDefinition RebuildDefinition(const TRebuildCase& c) {
  TTableDefinition def = TestDefinition();
  def.LanguageId = c.Language;
  if (c.Compressed) {
    def.Indexes[1].SetCompression(kcLeading);
    def.Indexes[2].SetCompression(kcBoth);
    def.Indexes[3].SetCompression(kcTrailing);
    def.Indexes[4].SetCompression(kcBoth);
  }
  return def;
}

// What every index of the table answers: orders both ways, the record at
// some positions, key searches and a range on the first key field.
struct TIndexAnswers {
  std::vector<std::vector<std::int32_t>> Forward, Backward, AtNumbers, Found, InRange;
  std::vector<std::int32_t> Counts;
  bool operator==(const TIndexAnswers&) const = default;
};

class IndexRebuild : public TCursorFixture, public testing::WithParamInterface<TRebuildCase> {
 protected:
  // Rows appended and every seventh deleted again through record changes,
  // whose keys go into the trees one at a time.
  void Fill(const std::string& name, int most = INT_MAX) {
    CreateTable(name, RebuildDefinition(GetParam()));
    auto c = OpenCursor(name);
    std::vector<TRow> rows = MakeRows(std::min(GetParam().Rows, most), 11);
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    for (const TRow& row : rows) {
      c->Changes().InitRecordDefaults(image.data());
      FillRecord(*c, image.data(), row);
      c->Changes().AppendRecord(image.data(), false);
    }
    c->SetToBegin();
    for (int k = 0; c->GetNextRecord(image.data()) == LDB_NONE; ++k)
      if (k % 7 == 3) c->Changes().DeleteRecord(image.data(), false);
  }

  static std::int32_t IdOf(const std::vector<std::uint8_t>& image) { return GetRecordIDOf(image.data()); }

  TIndexAnswers Answers(const std::string& name) {
    auto c = OpenCursor(name);
    TIndexAnswers a;
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    std::vector<std::vector<std::uint8_t>> probes;
    for (const TRow& row : MakeRows(12, 5)) {
      probes.emplace_back(c->Layout().RecordSize);
      c->Changes().InitRecordDefaults(probes.back().data());
      FillRecord(*c, probes.back().data(), row);
    }
    for (int slot = 0; slot <= c->GetTable()->IndexFile().GetSecondaryIndexCount(); ++slot) {
      c->SetIndexNumber(slot);
      a.Counts.push_back(c->Navigator().RecordCount());
      auto& forward = a.Forward.emplace_back();
      for (c->SetToBegin(); c->GetNextRecord(image.data()) == LDB_NONE;) forward.push_back(IdOf(image));
      auto& backward = a.Backward.emplace_back();
      for (c->SetToEnd(); c->GetPriorRecord(image.data()) == LDB_NONE;) backward.push_back(IdOf(image));
      auto& at = a.AtNumbers.emplace_back();
      for (std::int32_t n : {1, 2, 50, 211, c->Navigator().RecordCount()}) {
        const bool there = c->SetToRecordNumber(n) && c->GetCurrentRecord(image.data()) == LDB_NONE;
        at.push_back(there ? IdOf(image) : -1);
      }
      auto& found = a.Found.emplace_back();
      for (const auto& probe : probes) {
        const bool hit = c->FindKey(probe.data(), false, 1, 0, true, image.data());
        found.push_back(hit ? IdOf(image) : -IdOf(image));
      }
      auto& inRange = a.InRange.emplace_back();
      c->SetRange(false, probes[0].data(), 1, probes[1].data(), 1);
      inRange.push_back(c->Navigator().RecordCount());
      for (c->SetToBegin(); c->GetNextRecord(image.data()) == LDB_NONE;) inRange.push_back(IdOf(image));
      c->ResetRange();
    }
    return a;
  }

  bool Repair(const std::string& name, std::int64_t memory) {
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName(name);
    c->Options().Exclusive = true;
    c->Maintenance().IndexBuildMemory = memory;
    TRunLines lines;
    lines.Attach(*c);
    const bool result = c->Maintenance().VerifyTable(false, false, false, false, true);
    EXPECT_TRUE(lines.Findings().empty()) << testing::PrintToString(lines.Log);
    return result;
  }

  // Tables A and B, filled by two roads that met the same rows breaking a
  // unique index (seen by each in `seen`), answer alike and verify clean.
  template <typename T>
  void ExpectSameTables(const std::vector<T>& seenA, const std::vector<T>& seenB) {
    EXPECT_EQ(seenA, seenB);
    if (GetParam().Rows > 100) {
      EXPECT_FALSE(seenA.empty());
    }
    EXPECT_TRUE(Answers("A") == Answers("B"));
    EXPECT_TRUE(VerifyClean("A"));
    EXPECT_TRUE(VerifyClean("B"));
  }

  bool VerifyClean(const std::string& name) {
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName(name);
    c->Options().Exclusive = true;
    return c->Maintenance().VerifyTable(true, false, false, false, false);
  }
};

TEST_P(IndexRebuild, RepairBuildsTheIndexesThatRecordChangesBuilt) {
  Fill("T");
  const TIndexAnswers before = Answers("T");
  ASSERT_TRUE(VerifyClean("T"));
  for (std::int64_t memory : {kSorted, std::int64_t(0)}) {
    SCOPED_TRACE(memory);
    EXPECT_TRUE(Repair("T", memory));
    EXPECT_TRUE(VerifyClean("T"));
    EXPECT_TRUE(Answers("T") == before);
  }
  // The sorted trees take appends and deletes and stay sound.
  EXPECT_TRUE(Repair("T", kSorted));
  {
    auto c = OpenCursor("T");
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    for (const TRow& row : MakeRows(150, 3)) {
      c->Changes().InitRecordDefaults(image.data());
      FillRecord(*c, image.data(), row);
      c->Changes().AppendRecord(image.data(), false);
    }
    c->SetIndexNumber(2);
    c->SetToBegin();
    for (int k = 0; c->GetNextRecord(image.data()) == LDB_NONE; ++k)
      if (k % 3 == 1) c->Changes().DeleteRecord(image.data(), false);
  }
  EXPECT_TRUE(VerifyClean("T"));
  const TIndexAnswers changed = Answers("T");
  EXPECT_TRUE(Repair("T", 0));
  EXPECT_TRUE(Answers("T") == changed);
}

TEST_P(IndexRebuild, LostIndexFileGivesTheRecordIDIndexBack) {
  Fill("T");
  std::vector<std::int32_t> expected;
  {
    auto c = OpenCursor("T");
    c->SetIndexNumber(0);
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    for (c->SetToBegin(); c->GetNextRecord(image.data()) == LDB_NONE;) expected.push_back(IdOf(image));
  }
  for (std::int64_t memory : {kSorted, std::int64_t(0)}) {
    SCOPED_TRACE(memory);
    ASSERT_EQ(::unlink((Dir.Path() + "/T.IDX").c_str()), 0);
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName("T");
    c->Maintenance().IndexBuildMemory = memory;
    c->Options().RepairIndex = true;
    c->Open();
    EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(expected.size()));
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    for (c->SetToBegin(); c->GetNextRecord(image.data()) == LDB_NONE;) ids.push_back(IdOf(image));
    EXPECT_EQ(ids, expected);
    c.reset();
    EXPECT_TRUE(VerifyClean("T"));
  }
}

// The index file made again takes the data file's permissions, owner and
// group: its keys are the data's.
TEST_P(IndexRebuild, ALostIndexFileComesBackWithTheDataFilesPermissions) {
  Fill("T");
  const TOwnership ownership;
  for (mode_t mode : {0644, 0640, 0600}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    ownership.Give(Dir.Path() + "/T.DAT", mode);
    ASSERT_EQ(::unlink((Dir.Path() + "/T.IDX").c_str()), 0);
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName("T");
    c->Options().RepairIndex = true;
    c->Open();
    c.reset();
    EXPECT_EQ(ModesOf(Dir.Path() + "/T.IDX"), ownership.Expected(mode));
  }
  EXPECT_TRUE(VerifyClean("T"));
}

// Changing indexes restructures them in place: the sorted build and the
// record-by-record road leave equal tables.
TEST_P(IndexRebuild, RestructuredIndexesMatchTheRecordByRecordRoad) {
  Fill("A");
  Fill("B");
  TCreateDefinition def = CreateDefinitionOf(RebuildDefinition(GetParam()));
  // One index changes direction, one case folding; a new one comes last.
  def.Table.Indexes[1].SetDescending(true);
  def.Table.Indexes[2].SetNoCase(true);
  def.Table.Indexes[6] = def.Table.Indexes[5];
  def.Table.Indexes[6].SetName("BySIAgain");
  def.Table.Indexes[6].SetCompression(kcBoth);
  def.Table.SecondaryIndexCount = 6;
  for (const char* name : {"A", "B"}) {
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName(name);
    c->Options().Exclusive = true;
    if (std::string(name) == "B") c->Maintenance().IndexBuildMemory = 0;
    c->Maintenance().RestructureTable(def, -1, true);
  }
  EXPECT_TRUE(Answers("A") == Answers("B"));
  EXPECT_TRUE(VerifyClean("A"));
  EXPECT_TRUE(VerifyClean("B"));
}

// A new field copies every record into a new table whose trees are built
// after the copy; a unique index that the rows break asks about each
// breaking row in record order either way.
TEST_P(IndexRebuild, CopiedTablesMatchTheRecordByRecordRoad) {
  // Copying is the slow road: fewer rows do.
  Fill("A", 200);
  Fill("B", 200);
  TCreateDefinition def = CreateDefinitionOf(RebuildDefinition(GetParam()));
  def.Table.Fields.push_back(MakeField(4, "N", kFieldInteger));
  def.Table.Indexes[1].SetUnique(true);
  def.Table.Indexes[1].SetKeySize(std::uint16_t(def.Table.Indexes[1].KeySize() - 4));
  std::vector<std::vector<std::string>> questions(2);
  for (int k = 0; k < 2; ++k) {
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName(k == 0 ? "A" : "B");
    c->Options().Exclusive = true;
    if (k == 1) c->Maintenance().IndexBuildMemory = 0;
    c->Callbacks().RestructureDataLossCallback = [&questions, k](TDataCursor&, std::int32_t kind,
                                                                 const std::string& text, std::uint8_t& noMore,
                                                                 std::uint8_t& goOn) {
      questions[std::size_t(k)].push_back(std::to_string(kind) + " " + text);
      noMore = 0;
      goOn = 1;
    };
    c->Maintenance().RestructureTable(def, -1, true);
  }
  ExpectSameTables(questions[0], questions[1]);
}

// A run of appends into an empty table gathers the keys and builds the trees
// at its end: the same rows refused for a unique index, the same answers as
// appends that file each key at once.
TEST_P(IndexRebuild, AppendRunMatchesKeyByKeyAppends) {
  TTableDefinition def = RebuildDefinition(GetParam());
  def.Indexes[1].SetUnique(true);
  def.Indexes[1].SetKeySize(std::uint16_t(def.Indexes[1].KeySize() - 4));
  std::vector<TRow> rows = MakeRows(GetParam().Rows, 11);
  // As made, and in rising order of the unique field: its keys first rise,
  // and the first that does not is a repeat.
  for (bool rising : {false, true}) {
    SCOPED_TRACE(rising);
    if (rising) {
      std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.I < b.I; });
      for (const char* name : {"A", "B"}) ASSERT_EQ(Directory->DeleteTable(name, false), 0);
    }
    std::vector<std::vector<std::size_t>> refused(2);
    for (int k = 0; k < 2; ++k) {
      const std::string name = k == 0 ? "A" : "B";
      CreateTable(name, def);
      auto c = std::make_unique<TDataCursor>(*Directory);
      c->SetTableName(name);
      c->Options().Exclusive = true;
      c->Open();
      if (k == 1) EXPECT_TRUE(c->Maintenance().BeginAppendRun(std::int64_t(rows.size())));
      std::vector<std::uint8_t> image(c->Layout().RecordSize);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        c->Changes().InitRecordDefaults(image.data());
        FillRecord(*c, image.data(), rows[r]);
        const TErrorCode code = CodeOf([&] { c->Changes().AppendRecord(image.data(), false); });
        if (code != LDB_NONE) {
          EXPECT_EQ(code, LDB_KEYVIOL);
          refused[std::size_t(k)].push_back(r);
        }
      }
      c->Maintenance().EndAppendRun();
    }
    ExpectSameTables(refused[0], refused[1]);
  }
  // A table that holds records runs no append run.
  if (GetParam().Rows > 0) {
    TDataCursor c(*Directory);
    c.SetTableName("B");
    c.Options().Exclusive = true;
    c.Open();
    EXPECT_FALSE(c.Maintenance().BeginAppendRun(10));
  }
}

// Records taken back by a rollback cannot go into the trees: the end of the
// run says so instead of building trees that point at nothing.
TEST_P(IndexRebuild, AppendRunRefusesRecordsARollbackTookBack) {
  if (GetParam().Rows < 10) return;  // the rows of the run are its own
  CreateTable("T", RebuildDefinition(GetParam()));
  auto c = std::make_unique<TDataCursor>(*Directory);
  c->SetTableName("T");
  c->Options().Exclusive = true;
  c->Open();
  ASSERT_TRUE(c->Maintenance().BeginAppendRun(10));
  std::vector<std::uint8_t> image(c->Layout().RecordSize);
  const std::vector<TRow> rows = MakeRows(10, 3);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r == 5) Directory->StartTransaction();
    c->Changes().InitRecordDefaults(image.data());
    FillRecord(*c, image.data(), rows[r]);
    c->Changes().AppendRecord(image.data(), false);
  }
  Directory->RollbackTransaction();
  EXPECT_EQ(CodeOf([&] { c->Maintenance().EndAppendRun(); }), LDB_INDEXCORRUPT);
}

// A shared table filled inside a transaction holds its run's keys back until
// something reads a tree or the transaction commits: whichever comes first,
// every order, search and range answers as after appends that filed each key
// at once, the same rows are refused for the unique index, and the table
// verifies clean. A rollback forgets the keys with the rows.
TEST_P(IndexRebuild, RunHeldForATransactionMatchesKeyByKeyAppends) {
  TTableDefinition def = RebuildDefinition(GetParam());
  def.Indexes[1].SetUnique(true);
  def.Indexes[1].SetKeySize(std::uint16_t(def.Indexes[1].KeySize() - 4));
  const std::vector<TRow> rows = MakeRows(GetParam().Rows, 11);
  // Appends of every row through a shared cursor; the rows refused.
  const auto append = [&](TDataCursor& c) {
    std::vector<std::size_t> refused;
    std::vector<std::uint8_t> image(c.Layout().RecordSize);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      c.Changes().InitRecordDefaults(image.data());
      FillRecord(c, image.data(), rows[r]);
      const TErrorCode code = CodeOf([&] { c.Changes().AppendRecord(image.data(), false); });
      if (code != LDB_NONE) {
        EXPECT_EQ(code, LDB_KEYVIOL);
        refused.push_back(r);
      }
    }
    return refused;
  };
  CreateTable("A", def);
  std::vector<std::size_t> refusedA;
  {
    auto a = OpenCursor("A");
    // Outside a transaction a shared cursor runs no run.
    EXPECT_FALSE(a->Maintenance().BeginAppendRun(std::int64_t(rows.size())));
    refusedA = append(*a);
  }
  const TIndexAnswers expected = Answers("A");
  ASSERT_TRUE(VerifyClean("A"));

  // Read inside the transaction (another cursor), read by nobody before the
  // commit, and taken back by a rollback before a second try.
  for (const char* how : {"read inside", "commit only", "rolled back"}) {
    SCOPED_TRACE(how);
    const std::string mode = how;
    CreateTable("B", def);
    {
      auto b = OpenCursor("B");
      Directory->StartTransaction();
      EXPECT_TRUE(b->Maintenance().BeginAppendRun(std::int64_t(rows.size())));
      EXPECT_EQ(append(*b), refusedA);
      if (mode == "read inside") EXPECT_TRUE(Answers("B") == expected);
      if (mode == "rolled back") {
        Directory->RollbackTransaction();
        b.reset();
        EXPECT_EQ(OpenCursor("B")->Navigator().RecordCount(), 0);
        EXPECT_TRUE(VerifyClean("B"));
        b = OpenCursor("B");
        Directory->StartTransaction();
        EXPECT_TRUE(b->Maintenance().BeginAppendRun(std::int64_t(rows.size())));
        EXPECT_EQ(append(*b), refusedA);
      }
      Directory->CommitTransaction(true, true);
    }
    EXPECT_TRUE(Answers("B") == expected);
    EXPECT_TRUE(VerifyClean("B"));
    ASSERT_EQ(Directory->DeleteTable("B", false), 0);
  }
}

// A cursor closed inside its transaction builds the keys it held back; the
// next cursor, and the commit, find them in the trees.
TEST_P(IndexRebuild, RunHeldForATransactionEndsWithItsCursor) {
  CreateTable("A", RebuildDefinition(GetParam()));
  const std::vector<TRow> rows = MakeRows(GetParam().Rows, 11);
  Directory->StartTransaction();
  {
    auto c = OpenCursor("A");
    EXPECT_TRUE(c->Maintenance().BeginAppendRun(std::int64_t(rows.size())));
    std::vector<std::uint8_t> image(c->Layout().RecordSize);
    for (const TRow& row : rows) {
      c->Changes().InitRecordDefaults(image.data());
      FillRecord(*c, image.data(), row);
      c->Changes().AppendRecord(image.data(), false);
    }
  }
  auto c = OpenCursor("A");
  c->SetIndexNumber(1);
  std::vector<std::uint8_t> image(c->Layout().RecordSize);
  int seen = 0;
  for (c->SetToBegin(); c->GetNextRecord(image.data()) == LDB_NONE;) ++seen;
  EXPECT_EQ(seen, int(rows.size()));
  c.reset();
  Directory->CommitTransaction(true, true);
  EXPECT_TRUE(VerifyClean("A"));
}

INSTANTIATE_TEST_SUITE_P(Tables, IndexRebuild,
                         testing::Values(TRebuildCase{"Empty", 0, false, 0}, TRebuildCase{"OneRow", 0, false, 1},
                                         TRebuildCase{"Plain", 0, false, 600},
                                         TRebuildCase{"Compressed", 0, true, 600},
                                         TRebuildCase{"Locale", std::uint16_t(kEnglishUsaLocale), false, 400},
                                         TRebuildCase{"LocaleCompressed", std::uint16_t(kEnglishUsaLocale), true, 400}),
                         [](const testing::TestParamInfo<TRebuildCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ldb::cursortest
