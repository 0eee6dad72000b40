// A writer killed at every write of a commit in turn: a child process makes
// its changes (BLOBs grown, shrunk, emptied and given, a key changed, a row
// deleted, rows added) and is killed just before its k-th file write, for
// every k. Afterwards every row is its old or its new version, each with its
// own BLOB, nothing committed before is lost, and a repair leaves a table
// that verifies clean with the same rows. Blocks a killed writer left off
// the free list go back with the next change, and indexes it left behind
// its records are built again by the next open, so no kill leaves a table
// that needs a repair. Each sweep prints how many of its kills did.
#include <map>
#include <tuple>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/table_maintenance.h"
#include "platform/os/fault_injection.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/verify_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::changetest {
namespace {

using cursortest::ReadWholeFile;
using cursortest::WriteWholeFile;

// K, S and memo of a row.
using TRowValue = std::tuple<std::int32_t, std::string, std::string>;
using TRows = std::map<std::int32_t, TRowValue>;

std::string Memo(int row, int version, std::size_t size) {
  std::string s = "row" + std::to_string(row) + "v" + std::to_string(version) + ":";
  while (s.size() < size) s += char('a' + (s.size() * 5 + std::size_t(row + version)) % 26);
  s.resize(size);
  return s;
}

class TCommitCrashTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("C", ChangeDefinition());
    auto c = OpenCursor("C");
    std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
    const std::size_t sizes[] = {100, 1500, 700, 0, 2600, 494, 988, 30, 1200, 3000};
    for (int row = 0; row < 10; ++row) {
      c->Changes().InitRecordDefaults(image.data());
      const TModelRow value{row, "s" + std::to_string(row), Memo(row, 0, sizes[row])};
      FillImage(*c, image.data(), value);
      c->Changes().AppendRecord(image.data(), false);
      Before[GetRecordIDOf(image.data())] = {value.K, value.S, value.Memo};
    }
    for (int row = 10; row < 10 + ExtraRows; ++row) {
      c->Changes().InitRecordDefaults(image.data());
      const TModelRow value{1000 + row, "s" + std::to_string(row), Memo(row, 0, 300)};
      FillImage(*c, image.data(), value);
      c->Changes().AppendRecord(image.data(), false);
      Before[GetRecordIDOf(image.data())] = {value.K, value.S, value.Memo};
    }
    c.reset();
    Session.reset();
    TCursorFixture::SetUp();
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) Saved[ext] = ReadWholeFile(FileOf(ext));
  }

  std::string FileOf(const char* ext) const { return Dir.Path() + "/C" + ext; }

  bool CommitMarkShows() const {
    const std::vector<char> index = ReadWholeFile(FileOf(".IDX"));
    return index.size() > std::size_t(idxhdr::kCommitUnderWay) && index[idxhdr::kCommitUnderWay] != 0;
  }

  void Restore() {
    Session.reset();
    for (const auto& [ext, bytes] : Saved) WriteWholeFile(FileOf(ext.c_str()), bytes);
    TCursorFixture::SetUp();
  }

  // The changes of one commit, made on the cursor; After gets the rows as
  // they are once the commit is through.
  void Change(TDataCursor& c, TRows& after) {
    after = Before;
    std::vector<std::uint8_t> image(c.Layout().RecordSize, 0);
    auto ids = std::vector<std::int32_t>();
    for (const auto& [id, row] : Before) ids.push_back(id);
    const auto modify = [&](std::int32_t id, const TModelRow& value) {
      if (!FindById(c, id)) throw std::runtime_error("row missing");
      c.GetCurrentRecord(image.data());
      c.GetCurrentRecord(image.data(), true);
      FillImage(c, image.data(), value);
      c.Changes().ModifyRecord(image.data(), true, false);
      after[id] = {value.K, value.S, value.Memo};
    };
    modify(ids[0], {0, "s0", Memo(0, 1, 2400)});        // grows
    modify(ids[1], {1, "s1", Memo(1, 1, 200)});         // shrinks
    modify(ids[2], {2, "s2", ""});                      // emptied
    modify(ids[3], {3, "s3", Memo(3, 1, 900)});         // given one
    modify(ids[4], {44, "t4", Memo(4, 1, 2600)});       // keys and value change
    if (!FindById(c, ids[5])) throw std::runtime_error("row missing");
    c.GetCurrentRecord(image.data());
    c.Changes().DeleteRecord(image.data(), false);
    after.erase(ids[5]);
    // In a transaction three more go as one run, as an SQL DELETE hands
    // them over (outside one a run deletes record by record, as above).
    if (c.GetDatabase().InTransaction()) {
      std::vector<std::int32_t> run;
      for (const std::size_t k : {6, 8, 7}) {
        if (!FindById(c, ids[k])) throw std::runtime_error("row missing");
        run.push_back(c.Navigator().PhysicalRecordNumber());
        after.erase(ids[k]);
      }
      if (c.Changes().DeleteRecords(run) != 3) throw std::runtime_error("run not deleted");
      // The last rows as one run more: their memos lie side by side.
      run.clear();
      for (std::size_t k = ids.size() - std::size_t(DeletedRun); k < ids.size(); ++k) {
        if (!FindById(c, ids[k])) throw std::runtime_error("row missing");
        run.push_back(c.Navigator().PhysicalRecordNumber());
        after.erase(ids[k]);
      }
      if (!run.empty() && c.Changes().DeleteRecords(run) != std::int64_t(run.size())) throw std::runtime_error("run not deleted");
    }
    for (int k = 0; k < 2; ++k) {
      c.Changes().InitRecordDefaults(image.data());
      const TModelRow value{100 + k, "n" + std::to_string(k), Memo(100 + k, 1, 600 + 900 * std::size_t(k))};
      FillImage(c, image.data(), value);
      c.Changes().AppendRecord(image.data(), false);
      after[GetRecordIDOf(image.data())] = {value.K, value.S, value.Memo};
    }
    // Every eighth one: the blocks they leave lie apart, in a file far
    // larger than the cache.
    const std::size_t deletedFrom = c.GetDatabase().InTransaction() ? ids.size() - std::size_t(DeletedRun) : ids.size();
    for (std::size_t k = 10; k < deletedFrom; k += 8) {
      const int row = int(k);
      modify(ids[k], {1000 + row, "s" + std::to_string(row), Memo(row, 1, 300)});
    }
  }

  // A child that makes the changes, in one transaction or one change at a
  // time, killed before write number `crashAt` (never when negative). Its
  // exit code is 0; it sends the writes it made and the rows it committed.
  pid_t StartWriter(bool transaction, long crashAt, int pipeOut, bool fewBlocks) {
    return ForkChild([=, this] {
      TDataSession session;
      session.SetLockRetryCount(50);
      session.SetLockWaitTime(1);
      if (fewBlocks) session.BlobBufferBytes = 1024;
      session.SetPrivateDir(Dir.Path());
      TDataDirectory& db = session.OpenDatabase("db", Dir.Path());
      TDataCursor c(db);
      c.SetTableName("C");
      c.Open();
      TRows after;
      plat::ResetWriteCount();
      if (crashAt >= 0) plat::ArmCrashAfterWrites(crashAt);
      if (transaction) db.StartTransaction();
      Change(c, after);
      if (transaction) db.CommitTransaction(true, true);
      const long writes = plat::CountedWrites();
      plat::ArmCrashAfterWrites(-1);
      if (::write(pipeOut, &writes, sizeof writes) != sizeof writes) return 3;
      const std::int32_t count = std::int32_t(after.size());
      if (::write(pipeOut, &count, sizeof count) != sizeof count) return 3;
      for (const auto& [id, row] : after)
        if (::write(pipeOut, &id, sizeof id) != sizeof id) return 3;
      return 0;
    });
  }

  // Live rows read record by record, without any index.
  TRows PhysicalRows(TDataCursor& c) {
    TRows rows;
    for (std::int32_t n = 1; n <= TCursorTestAccess::PhysicalRecordCount(c); ++n) {
      TRecord* record = nullptr;
      if (!TCursorTestAccess::GetRecord(c, n, record, false, true) || !record) continue;
      std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + c.Layout().RecordSize);
      const bool deleted = record->GetDeleted();
      TCursorTestAccess::ReleaseRecord(c, record);
      if (deleted) continue;
      rows[GetRecordIDOf(image.data())] = {GetInt(c, image.data(), kFK), GetText(c, image.data(), kFS),
                                                        ReadMemo(c, image.data())};
    }
    return rows;
  }

  // Every row is old or new, whole; every row the commit kept is there.
  void ExpectOldOrNew(const TRows& rows, const TRows& after, const std::string& when) {
    for (const auto& [id, row] : rows) {
      const auto old = Before.find(id);
      const auto now = after.find(id);
      const bool isOld = old != Before.end() && old->second == row;
      const bool isNew = now != after.end() && now->second == row;
      EXPECT_TRUE(isOld || isNew) << when << ": row " << id << " is " << ::testing::PrintToString(row);
    }
    for (const auto& [id, row] : Before) {
      if (!after.count(id)) continue;
      EXPECT_TRUE(rows.count(id)) << when << ": row " << id << " lost";
    }
  }

  void Sweep(bool transaction, bool fewBlocks = false) {
    // A run without a crash counts the writes and gives the rows after.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t dry = StartWriter(transaction, -1, fds[1], fewBlocks);
    ::close(fds[1]);
    long writes = 0;
    std::int32_t count = 0;
    ASSERT_EQ(::read(fds[0], &writes, sizeof writes), ssize_t(sizeof writes));
    ASSERT_EQ(::read(fds[0], &count, sizeof count), ssize_t(sizeof count));
    std::vector<std::int32_t> ids(static_cast<std::size_t>(count), 0);
    for (std::int32_t& id : ids) ASSERT_EQ(::read(fds[0], &id, sizeof id), ssize_t(sizeof id));
    ::close(fds[0]);
    ASSERT_EQ(WaitChild(dry), 0);
    ASSERT_GT(writes, 5);
    // The rows after the commit, as this process computes them (IDs from the run).
    TRows after;
    {
      auto c = OpenCursor("C");
      after = PhysicalRows(*c);
    }
    ASSERT_EQ(after.size(), ids.size());
    TTally tally;
    for (long k = 0; k <= writes; ++k) {
      SCOPED_TRACE("killed before write " + std::to_string(k) + " of " + std::to_string(writes));
      Restore();
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t child = StartWriter(transaction, k, fds[1], fewBlocks);
      ::close(fds[1]);
      ::close(fds[0]);
      ASSERT_EQ(WaitChild(child), k < writes ? 1000 + SIGKILL : 0);
      Session.reset();
      TCursorFixture::SetUp();
      if (CommitMarkShows()) {
        // A commit carried through leaves no mark, else every open would
        // repair the table.
        EXPECT_LT(k, writes);
        ++tally.MendedAtOpen;
      }
      // A stop between an appended record and the data header that counts
      // it leaves a file the open-time checks refuse (8961) until a repair,
      // and a stop between the index pages and header of one change leaves
      // an index whose pages disagree with each other or with the header,
      // which a read refuses (8965); any other table is read as it was left.
      bool opened = false;
      try {
        auto c = OpenCursor("C");
        const TRows left = PhysicalRows(*c);
        opened = true;
        ExpectOldOrNew(left, after, "as left");
        // Through the primary index as well: a commit stopped between its
        // records and its keys had its indexes built again at the open.
        std::vector<std::int32_t> physical;
        for (const auto& [id, row] : left) physical.push_back(id);
        EXPECT_EQ(WalkIds(*c, kSlotId), physical);
        if (transaction && k < writes && left != Before && left != after) ++tally.PartlyApplied;
      } catch (const ELDBEngineError& e) {
        EXPECT_TRUE(e.ErrorCode == LDB_HEADERCORRUPT || e.ErrorCode == LDB_INDEXCORRUPT) << e.what();
      }
      auto repair = std::make_unique<TDataCursor>(*Directory);
      repair->SetTableName("C");
      repair->Options().Exclusive = true;
      std::vector<std::string> findings;
      const auto logFindings = [&] {
        repair->Callbacks().SetVerifyLogCallback(
            [&](TDataCursor&, const std::string& line) { findings.push_back(line); });
      };
      logFindings();
      bool sound = false;
      ASSERT_NO_THROW(sound = repair->Maintenance().VerifyTable(true, false, false, false, false));
      if (k < writes) tally.Count(k, opened, sound, findings);
      // Blocks a stopped writer left off the free list go back with the
      // next change that takes blocks: a row stored and deleted again.
      const auto stopped = [&] {
        return std::any_of(findings.begin(), findings.end(),
                           [](const std::string& line) { return line.find("stopped writer") != std::string::npos; });
      };
      if (sound && stopped()) {
        ++tally.Relisted;
        {
          auto c = OpenCursor("C");
          std::vector<std::uint8_t> image(c->Layout().RecordSize, 0);
          c->Changes().InitRecordDefaults(image.data());
          FillImage(*c, image.data(), {7777, "z", Memo(7777, 0, 1700)});
          c->Changes().AppendRecord(image.data(), false);
          ASSERT_TRUE(FindById(*c, GetRecordIDOf(image.data())));
          ASSERT_EQ(c->GetCurrentRecord(image.data()), LDB_NONE);
          c->Changes().DeleteRecord(image.data(), false);
        }
        findings.clear();
        logFindings();
        EXPECT_TRUE(repair->Maintenance().VerifyTable(true, false, false, false, false))
            << ::testing::PrintToString(findings);
        EXPECT_FALSE(stopped()) << ::testing::PrintToString(findings);
      }
      findings.clear();
      ASSERT_NO_THROW(repair->Maintenance().VerifyTable(false, false, false, false, false));
      findings.clear();
      logFindings();
      EXPECT_TRUE(repair->Maintenance().VerifyTable(true, false, false, false, false))
          << ::testing::PrintToString(findings);
      repair.reset();
      auto c = OpenCursor("C");
      const TRows repaired = PhysicalRows(*c);
      ExpectOldOrNew(repaired, after, "after repair");
      // Through the primary index too: the rebuilt keys name the same rows.
      std::vector<std::int32_t> indexed = WalkIds(*c, kSlotId);
      std::vector<std::int32_t> physical;
      for (const auto& [id, row] : repaired) physical.push_back(id);
      EXPECT_EQ(indexed, physical);
    }
    tally.Report(writes);
    // Blocks a kill left off the free list are the next change's to list,
    // and indexes a kill left behind the records the next open's to build:
    // neither is a reason to repair.
    EXPECT_EQ(tally.Leaked, 0);
    EXPECT_EQ(tally.Repair, 0) << "kills before write " << tally.Kills;
  }

  // The first kill of a transaction that leaves the index header marked as
  // a commit under way leaves a table that another program, holding it
  // read-only, keeps from being mended: this process opens and reads it as
  // it stands. Once that program lets go, the next open mends it.
  void OpenWhileHeldElsewhere() {
    for (long k = 0;; ++k) {
      ASSERT_LT(k, 50) << "no kill left the mark";
      Restore();
      const pid_t child = StartWriter(true, k, -1, false);
      ASSERT_EQ(WaitChild(child), 1000 + SIGKILL) << "the commit went through before a kill left the mark";
      if (CommitMarkShows()) break;
    }
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ForkChild([&] {
      ::close(ready[0]);
      ::close(release[1]);
      TDataSession session;
      session.SetPrivateDir(Dir.Path());
      TDataDirectory& db = session.OpenDatabase("db", Dir.Path());
      TDataCursor c(db);
      c.SetTableName("C");
      c.Options().ReadOnly = true;
      c.Open();
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) return 3;
      return ::read(release[0], &byte, 1) == 0 ? 0 : 4;
    });
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    Session.reset();
    TCursorFixture::SetUp();
    {
      auto c = OpenCursor("C");
      ExpectOldOrNew(PhysicalRows(*c), Before, "held elsewhere");
      EXPECT_TRUE(CommitMarkShows());
    }
    ::close(release[1]);
    ASSERT_EQ(WaitChild(holder), 0);
    Session.reset();
    TCursorFixture::SetUp();
    {
      auto c = OpenCursor("C");
      ExpectOldOrNew(PhysicalRows(*c), Before, "let go");
    }
    EXPECT_FALSE(CommitMarkShows());
    auto verify = std::make_unique<TDataCursor>(*Directory);
    verify->SetTableName("C");
    verify->Options().Exclusive = true;
    EXPECT_TRUE(verify->Maintenance().VerifyTable(true, false, false, false, false));
  }

  // How the kills left the table before any repair.
  struct TTally {
    long Repair = 0, Refused = 0, Leaked = 0, Indexes = 0, PartlyApplied = 0, Relisted = 0, MendedAtOpen = 0;
    std::string Kills;  // the kill points that needed repair, as ranges
    long RunStart = -1, RunEnd = -2;
    void Count(long k, bool opened, bool sound, const std::vector<std::string>& findings) {
      if (!opened) ++Refused;
      if (sound) return;
      ++Repair;
      if (k != RunEnd + 1) {
        Close();
        RunStart = k;
      }
      RunEnd = k;
      const auto found = [&](const char* text) {
        return std::any_of(findings.begin(), findings.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
      };
      if (found("missing from the free list")) ++Leaked;
      if (found("Indexes do not match")) ++Indexes;
    }
    void Close() {
      if (RunStart < 0) return;
      Kills += (Kills.empty() ? "" : ",") + std::to_string(RunStart);
      if (RunEnd > RunStart) Kills += "-" + std::to_string(RunEnd);
      RunStart = -1;
    }
    void Report(long kills) {
      Close();
      std::printf("[ crash    ] %ld kills: %ld tables needed repair (%ld refused to open, %ld with leaked BLOB "
                  "blocks, %ld with indexes not matching), %ld transactions partly applied, %ld left blocks the "
                  "next change listed, %ld left a commit under way that the open mended; kills before write %s\n",
                  kills, Repair, Refused, Leaked, Indexes, PartlyApplied, Relisted, MendedAtOpen, Kills.c_str());
      ::testing::Test::RecordProperty("kills", std::to_string(kills));
      ::testing::Test::RecordProperty("needed_repair", std::to_string(Repair));
      ::testing::Test::RecordProperty("mended_at_open", std::to_string(MendedAtOpen));
    }
  };

  TRows Before;
  std::map<std::string, std::vector<char>> Saved;
  // Rows with a one-block memo beside the ten; a commit rewrites every
  // eighth one.
  int ExtraRows = 0;
  // The last of them a transaction deletes as one run.
  int DeletedRun = 0;
};

// Many memos rewritten in one transaction: with few blocks cached, the
// blocks the old values leave are gone from the cache when the commit lists
// them free, and their headers are written alone.
class TCommitCrashManyMemosTest : public TCommitCrashTest {
 public:
  TCommitCrashManyMemosTest() { ExtraRows = 96; }
};

// A run of neighbouring rows deleted besides: the commit lists their
// blocks free through spans read and written whole.
class TCommitCrashDeletedRunTest : public TCommitCrashTest {
 public:
  TCommitCrashDeletedRunTest() {
    ExtraRows = 96;
    DeletedRun = 40;
  }
};

TEST_F(TCommitCrashTest, AKillAtEveryWriteOfATransactionLeavesEachRowOldOrNew) { Sweep(true); }

TEST_F(TCommitCrashTest, AKillAtEveryWriteOfSingleChangesLeavesEachRowOldOrNew) { Sweep(false); }

TEST_F(TCommitCrashTest, AStoppedCommitIsMendedByTheFirstOpenThatHasTheTableAlone) { OpenWhileHeldElsewhere(); }

TEST_F(TCommitCrashManyMemosTest, AKillAtEveryWriteOfATransactionWithFewBlocksCachedLeavesEachRowOldOrNew) {
  Sweep(true, true);
}

TEST_F(TCommitCrashDeletedRunTest, AKillAtEveryWriteOfATransactionDeletingARunLeavesEachRowOldOrNew) {
  Sweep(true, true);
}

TEST_F(TCommitCrashDeletedRunTest, AKillAtEveryWriteWithTheBlocksCachedLeavesEachRowOldOrNew) { Sweep(true); }

}  // namespace
}  // namespace ldb::changetest
