// Two processes on one table: one changes it while the other walks.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include "engine/cursor/cursor_fields.h"
#include "platform/os/system.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "tests/support/files_and_tools.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_records.h"

namespace ldb::cursortest {
namespace {

pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 255;
    try {
      // The child gets a registry of its own: the inherited one shares the
      // parent's open file descriptions, whose locks would not keep them apart.
      FreeFileList();
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

class TProcessTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
    auto writer = OpenCursor("T");
    Rows = MakeRows(200, 11);
    Numbers = InsertRows(*writer, Rows);
  }

  // In a child: appends `added` and deletes the records `deleted` under the
  // write lock, through a session of its own.
  int ChangeInChild(std::vector<TRow> added, std::vector<std::int32_t> deleted) {
    TDataSession session;
    session.SetLockRetryCount(0);
    session.SetPrivateDir(Dir.Path());
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    TDataCursor c(directory);
    c.SetTableName("T");
    c.Open();
    TCursorTestAccess::BeginWrite(c);
    InsertRows(c, added);
    DeleteRecords(c, deleted);
    TCursorTestAccess::EndWrite(c);
    c.Close();
    return 0;
  }

  // A session of this process's own on the test's database.
  TDataDirectory& OpenShared(TDataSession& s) {
    s.SetLockRetryCount(255);
    s.SetLockWaitTime(1);
    s.SetPrivateDir(Dir.Path());
    return s.OpenDatabase("db", Dir.Path());
  }

  static bool FindById(TDataCursor& c, std::int32_t id, std::vector<std::uint8_t>& image) {
    std::memset(image.data(), 0, c.Layout().RecordSize);
    std::uint8_t value[4];
    StoreLE32(value, std::uint32_t(id));
    c.Fields().SetField(kId, image.data(), false, false, value);
    return c.FindKey(image.data(), false, 1, 0, false, image.data());
  }

  // In a child: finds `rounds` rows by ID, as a dataset's Locate does
  // through its lookup cursor, and puts cursors of another index and of
  // physical order on each; a fourth cursor walks the other index. Returns
  // a bit for each way a row went missing or came back as another or an
  // empty record: 1 lookup, 2 other index, 4 physical order, 8 walk.
  int LocateInChild(TDataSession& s, int rounds) {
    std::vector<std::int32_t> ids;
    for (const TRow& row : Rows) ids.push_back(row.Id);
    TDataDirectory& db = OpenShared(s);
    TDataCursor lookup(db), byI(db), physical(db), walker(db);
    physical.Options().QuerySource = true;
    for (TDataCursor* c : {&lookup, &byI, &physical, &walker}) {
      c->SetTableName("T");
      c->Open();
    }
    byI.SetIndexName("ByI");
    walker.SetIndexName("ByI");
    std::vector<std::uint8_t> image(lookup.Layout().RecordSize), walked(lookup.Layout().RecordSize);
    int faults = 0;
    auto fault = [&](int bit, const char* what, std::int32_t id, std::int32_t got) {
      if ((faults & bit) == 0) std::fprintf(stderr, "%s: row %d gave %d\n", what, id, got);
      faults |= bit;
    };
    std::uint32_t seed = 5;
    for (int k = 0; k < rounds; ++k) {
      seed = seed * 1103515245u + 12345u;
      const std::int32_t id = ids[(seed >> 8) % ids.size()];
      if (!FindById(lookup, id, image) || GetRecordIDOf(image.data()) != id) {
        fault(1, "lookup", id, GetRecordIDOf(image.data()));
        continue;
      }
      // The key in the other index may have moved since the lookup read
      // the row: the row is still found.
      for (auto [c, bit, what] : {std::tuple{&byI, 2, "other index"}, std::tuple{&physical, 4, "physical order"}}) {
        const TErrorCode code = c->SetToCursor(lookup);
        const std::int32_t got = GetRecordIDOf(TCursorTestAccess::CurrentRecordImage(*c));
        if (code != LDB_NONE || got != id) fault(bit, what, id, code != LDB_NONE ? -int(code) : got);
      }
      if (walker.GetNextRecord(walked.data()) != LDB_NONE) {
        walker.SetToBegin();
      } else {
        const std::int32_t got = GetRecordIDOf(walked.data());
        if (std::find(ids.begin(), ids.end(), got) == ids.end()) fault(8, "walk", 0, got);
      }
    }
    return faults;
  }

  std::vector<TRow> Rows;
  std::vector<std::int32_t> Numbers;
};

TEST_F(TProcessTest, AStrictWalkerSeesAnotherProcessAppendAndDelete) {
  Session->SetStrictChangeDetection(true);
  auto c = OpenCursor("T");
  c->SetIndexName("ByI");
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  c->SetToBegin();
  for (int k = 0; k < 10; ++k) ASSERT_EQ(c->GetNextRecord(buffer.data()), LDB_NONE);
  const std::int32_t currentI = std::int32_t(LoadLE32(buffer.data() + c->Fields().GetFieldDescriptor(kI).Offset() + 1));
  const std::int32_t currentId = GetRecordIDOf(buffer.data());
  const std::int32_t currentRecord = c->Navigator().PhysicalRecordNumber();

  // The child deletes the walker's record and three others, and appends five.
  std::vector<TRow> added = MakeRows(5, 99);
  std::vector<std::int32_t> deleted = {currentRecord, Numbers[150], Numbers[160], Numbers[170]};
  if (std::count(deleted.begin(), deleted.end(), currentRecord) > 1) deleted.pop_back();
  const pid_t child = Fork([&] { return ChangeInChild(added, deleted); });
  ASSERT_EQ(WaitExit(child), 0);

  // The expected rest: every live row after the deleted current key.
  std::vector<std::tuple<std::int32_t, std::int32_t>> live;
  for (std::size_t k = 0; k < Rows.size(); ++k)
    if (std::find(deleted.begin(), deleted.end(), Numbers[k]) == deleted.end()) live.emplace_back(Rows[k].I, Rows[k].Id);
  std::int32_t nextId = Rows.back().Id;
  for (const TRow& row : added) live.emplace_back(row.I, ++nextId);
  std::sort(live.begin(), live.end());
  std::vector<std::int32_t> expected;
  for (const auto& [i, id] : live)
    if (std::make_tuple(i, id) > std::make_tuple(currentI, currentId)) expected.push_back(id);

  std::vector<std::int32_t> rest;
  while (c->GetNextRecord(buffer.data()) == LDB_NONE) rest.push_back(GetRecordIDOf(buffer.data()));
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(live.size()));

  // A cursor without strict detection catches up on Refresh.
  Session->SetStrictChangeDetection(false);
  auto physical = OpenCursor("T", true);
  const std::int32_t before = physical->Navigator().RecordCount();
  const pid_t second = Fork([&] { return ChangeInChild(MakeRows(3, 5), {}); });
  ASSERT_EQ(WaitExit(second), 0);
  physical->Refresh();
  EXPECT_EQ(physical->Navigator().RecordCount(), before + 3);
  std::int32_t walked = 0;
  physical->SetToBegin();
  while (physical->GetNextRecord(buffer.data()) == LDB_NONE) ++walked;
  EXPECT_EQ(walked, before + 3);

  // And on a refresh for a walk from the start, which then walks every row.
  const pid_t third = Fork([&] { return ChangeInChild(MakeRows(2, 6), {}); });
  ASSERT_EQ(WaitExit(third), 0);
  physical->Refresh(true);
  EXPECT_EQ(physical->Navigator().RecordCount(), before + 5);
  walked = 0;
  while (physical->GetNextRecord(buffer.data()) == LDB_NONE) ++walked;
  EXPECT_EQ(walked, before + 5);
}

// A table maps its files' change counters once for all its cursors: a
// cursor that opened after another, and stays when that one closes, still
// notices what another process wrote, in index and in physical order.
TEST_F(TProcessTest, AStrictCursorSeesAnotherProcessAfterTheFirstCursorOfItsTableCloses) {
  Session->SetStrictChangeDetection(true);
  for (const bool physicalOrder : {false, true}) {
    SCOPED_TRACE(physicalOrder ? "physical order" : "primary index");
    auto first = OpenCursor("T", physicalOrder);
    auto second = OpenCursor("T", physicalOrder);
    std::vector<std::uint8_t> buffer(second->Layout().RecordSize);
    second->SetToBegin();
    std::int32_t before = 0;
    while (second->GetNextRecord(buffer.data()) == LDB_NONE) ++before;
    first.reset();
    const pid_t child = Fork([&] { return ChangeInChild(MakeRows(4, 7), {}); });
    ASSERT_EQ(WaitExit(child), 0);
    std::int32_t walked = 0;
    second->SetToBegin();
    while (second->GetNextRecord(buffer.data()) == LDB_NONE) ++walked;
    EXPECT_EQ(walked, before + 4);
    EXPECT_EQ(second->Navigator().RecordCount(), before + 4);
  }
  Session->SetStrictChangeDetection(false);
}

// Three processes change indexed values of random rows while a fourth
// locates rows.
TEST_F(TProcessTest, LocatingRowsWhileOthersWriteFindsEveryRow) {
  // Set when the locator is done: the writers stop then.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* done = new (shared) std::atomic<int>(0);
  std::vector<pid_t> writers;
  for (int w = 0; w < 3; ++w) {
    writers.push_back(Fork([&, w] {
      TDataSession s;
      TDataCursor c(OpenShared(s));
      c.SetTableName("T");
      c.Open();
      std::vector<std::uint8_t> image(c.Layout().RecordSize);
      std::uint32_t seed = 17u + std::uint32_t(w);
      // Bounded, so that a locator that dies early leaves nothing running.
      for (int k = 0; k < 20000 && done->load() == 0; ++k) try {
          seed = seed * 1103515245u + 12345u;
          if (!FindById(c, Rows[(seed >> 8) % Rows.size()].Id, image)) return 3;
          if (c.GetCurrentRecord(image.data(), true) != LDB_NONE) return 4;
          std::uint8_t value[4];
          StoreLE32(value, (seed >> 4) % 100000);
          c.Fields().SetField(kI, image.data(), false, false, value);
          c.Changes().ModifyRecord(image.data(), true, false);
        } catch (const std::exception& e) {
          // Another writer changed the record after this one read it: take
          // the next one.
          if (GetExceptionErrorCode(e) == 8708) continue;
          std::fprintf(stderr, "writer %d: %s\n", w, e.what());
          return 5;
        }
      return 0;
    }));
  }
  const pid_t locator = Fork([&] {
    TDataSession s;
    return LocateInChild(s, 1500);
  });
  EXPECT_EQ(WaitExit(locator), 0) << "rows that exist were not found";
  done->store(1);
  for (pid_t writer : writers) EXPECT_EQ(WaitExit(writer), 0);
  ::munmap(shared, sizeof(std::atomic<int>));
  auto c = OpenCursor("T");
  EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(Rows.size()));
}

// The same locator, with another process committing a write at points where
// the locator's cache misses and it asks whether the table changed (by a
// fixed pattern, not by chance), so that a read meets a fresh change again
// and again. A write the locator's own read lock holds off is skipped.
TEST_F(TProcessTest, LocatingRowsWhileReadsMeetChangesInARowFindsEveryRow) {
  int ask[2], answer[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t writer = Fork([&] {
    ::close(ask[1]);
    ::close(answer[0]);
    // One try for each lock: a writer that waited for the locator's read
    // lock would wait for ever.
    plat::ScopedRetryPolicy policy({1, std::chrono::milliseconds(0)});
    TDataSession s;
    TDataDirectory& db = OpenShared(s);
    s.SetLockRetryCount(0);
    TDataCursor c(db);
    c.SetTableName("T");
    c.Open();
    int commits = 0;
    char request = 0;
    while (::read(ask[0], &request, 1) == 1) {
      char done = 'n';
      try {
        TCursorTestAccess::BeginWrite(c);
        c.Records().FlushBuffers(true, false, true, true, false);
        TCursorTestAccess::EndWrite(c);
        done = 'y';
        ++commits;
      } catch (const std::exception& e) {
        if (GetExceptionErrorCode(e) != LDB_LOCKTIMEOUT) return 6;
      }
      if (::write(answer[1], &done, 1) != 1) return 7;
    }
    // The pattern must have made changes at all.
    return commits > 100 ? 0 : 8;
  });
  const pid_t locator = Fork([&] {
    ::close(ask[0]);
    ::close(answer[1]);
    TDataSession s;
    // A few records cached at most, so that reads miss the cache and check.
    s.DataBufferRecords = 4;
    std::uint32_t calls = 0;
    s.BeforeChangeCheck = [&] {
      // Two changes, then three quiet checks: two reads in a row see a
      // change, and a descent of the index still gets through.
      if (++calls % 5 >= 2) return;
      char request = 'c', done = 0;
      if (::write(ask[1], &request, 1) != 1 || ::read(answer[0], &done, 1) != 1) ::_exit(9);
    };
    return LocateInChild(s, 300);
  });
  for (int fd : {ask[0], ask[1], answer[0], answer[1]}) ::close(fd);
  EXPECT_EQ(WaitExit(locator), 0) << "rows that exist were not found";
  EXPECT_EQ(WaitExit(writer), 0);
}

// Rows another process appended are found by ID and then in another index
// and in physical order, though those cursors last looked before the
// append.
TEST_F(TProcessTest, RowsAnotherProcessAppendedAreFoundInEveryOrder) {
  auto lookup = OpenCursor("T");
  auto byI = OpenCursor("T");
  auto physical = OpenCursor("T", true);
  byI->SetIndexName("ByI");
  std::vector<std::uint8_t> image(lookup->Layout().RecordSize);
  for (TDataCursor* c : {lookup.get(), byI.get(), physical.get()}) {
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(image.data()), LDB_NONE);
  }
  const pid_t child = Fork([&] { return ChangeInChild(MakeRows(3, 7), {}); });
  ASSERT_EQ(WaitExit(child), 0);
  for (std::int32_t id = Rows.back().Id + 1; id <= Rows.back().Id + 3; ++id) {
    ASSERT_TRUE(FindById(*lookup, id, image)) << id;
    EXPECT_EQ(GetRecordIDOf(image.data()), id);
    for (TDataCursor* c : {byI.get(), physical.get()}) {
      EXPECT_EQ(c->SetToCursor(*lookup), LDB_NONE) << id;
      EXPECT_EQ(GetRecordIDOf(TCursorTestAccess::CurrentRecordImage(*c)), id);
    }
  }
}

// Leaves that lie in page order are read in runs: whatever a cursor of this
// process or another process writes between two walks, the next walk sees,
// along the key and along a second index.
TEST_F(TProcessTest, WalksOverLeavesReadInRunsSeeEveryChange) {
  auto writer = OpenCursor("T");
  std::vector<TRow> more = MakeRows(20000, 3);
  const std::vector<std::int32_t> moreNumbers = InsertRows(*writer, more);
  std::map<std::int32_t, std::int32_t> live;  // ID -> I
  for (std::size_t k = 0; k < Rows.size(); ++k) live[Rows[k].Id] = Rows[k].I;
  for (const TRow& row : more) live[row.Id] = row.I;
  auto byId = OpenCursor("T");
  auto byI = OpenCursor("T");
  byI->SetIndexName("ByI");
  std::vector<std::uint8_t> buffer(byId->Layout().RecordSize);
  const auto walk = [&](TDataCursor& c) {
    std::vector<std::int32_t> ids;
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == LDB_NONE) ids.push_back(GetRecordIDOf(buffer.data()));
    return ids;
  };
  const auto expectWalks = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::int32_t> ids;
    std::vector<std::pair<std::int32_t, std::int32_t>> byValue;
    for (const auto& [id, i] : live) {
      ids.push_back(id);
      byValue.emplace_back(i, id);
    }
    std::sort(byValue.begin(), byValue.end());
    std::vector<std::int32_t> idsByValue;
    for (const auto& [i, id] : byValue) idsByValue.push_back(id);
    EXPECT_EQ(walk(*byId), ids);
    EXPECT_EQ(walk(*byI), idsByValue);
  };
  expectWalks("written");
  // A cursor of this process deletes every third of the new rows and adds
  // more, splitting and emptying leaves the walkers have read.
  std::vector<std::int32_t> gone;
  for (std::size_t k = 0; k < more.size(); k += 3) {
    gone.push_back(moreNumbers[k]);
    live.erase(more[k].Id);
  }
  DeleteRecords(*writer, gone);
  std::vector<TRow> added = MakeRows(4000, 4);
  InsertRows(*writer, added);
  for (const TRow& row : added) live[row.Id] = row.I;
  expectWalks("changed here");
  writer->Close();
  // Another process deletes rows of the leaves a walk just read ahead, and
  // appends.
  byId->SetToBegin();
  for (int k = 0; k < 3000; ++k) ASSERT_EQ(byId->GetNextRecord(buffer.data()), LDB_NONE);
  std::vector<std::int32_t> theirs;
  for (std::size_t k = 1; k < 3000; k += 3) {
    theirs.push_back(moreNumbers[k]);
    live.erase(more[k].Id);
  }
  std::vector<TRow> appended = MakeRows(3000, 9);
  const pid_t child = Fork([&] { return ChangeInChild(appended, theirs); });
  ASSERT_EQ(WaitExit(child), 0);
  std::int32_t nextId = added.back().Id;
  for (const TRow& row : appended) live[++nextId] = row.I;
  byId->Refresh();
  byI->Refresh();
  expectWalks("changed by another process");
}

// Another process commits by writing its pages first and its headers last,
// under its write lock. A cursor that opens and walks in between, while the
// counters on disk still show the old state, meets pages that do not fit
// the headers it read: it waits for the commit to end and reads the new
// state whole, never calling it damage and never mixing the two.
TEST_F(TProcessTest, ACursorThatMeetsAHalfWrittenCommitReadsTheCommitWhole) {
  Session.reset();
  const std::string dat = Dir.File("T.DAT"), idx = Dir.File("T.IDX");
  const std::vector<std::uint8_t> before[2] = {lumora_test::ReadFileBytes(dat), lumora_test::ReadFileBytes(idx)};
  // The commit: enough rows that the index grows a level and its root moves.
  std::vector<TRow> added = MakeRows(3000, 21);
  const pid_t maker = Fork([&] {
    TDataSession s;
    TDataCursor c(OpenShared(s));
    c.SetTableName("T");
    c.Open();
    InsertRows(c, added);
    c.Close();
    return 0;
  });
  ASSERT_EQ(WaitExit(maker), 0);
  const std::vector<std::uint8_t> after[2] = {lumora_test::ReadFileBytes(dat), lumora_test::ReadFileBytes(idx)};
  ASSERT_GT(after[1].size(), before[1].size() + kIndexPageSize);
  lumora_test::WriteFileBytes(dat, before[0]);
  lumora_test::WriteFileBytes(idx, before[1]);
  std::vector<std::int32_t> ids;
  for (const TRow& row : Rows) ids.push_back(row.Id);
  for (std::size_t k = 0; k < added.size(); ++k) ids.push_back(Rows.back().Id + 1 + std::int32_t(k));
  std::sort(ids.begin(), ids.end());

  int ask[2], answer[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(answer), 0);
  const auto writeAt = [](const std::string& path, const std::vector<std::uint8_t>& bytes, std::size_t from,
                          std::size_t to) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && ::pwrite(fd, bytes.data() + from, to - from, off_t(from)) == ssize_t(to - from);
    if (fd >= 0) ::close(fd);
    return ok;
  };
  const pid_t committer = Fork([&] {
    TDataSession s;
    TDataCursor c(OpenShared(s));
    c.SetTableName("T");
    c.Open();
    char request = 0;
    if (::read(ask[0], &request, 1) != 1) return 2;
    c.GetTable()->WriteLock();
    // The pages, then a pause with the old headers on disk, then the rest.
    if (!writeAt(idx, after[1], kIndexPageSize, after[1].size())) return 3;
    if (::write(answer[1], &request, 1) != 1) return 4;
    ::usleep(300 * 1000);
    if (!writeAt(dat, after[0], 0, after[0].size()) || !writeAt(idx, after[1], 0, kIndexPageSize)) return 5;
    c.GetTable()->WriteUnlock();
    // Kept open until the reader is done.
    return ::read(ask[0], &request, 1) == 1 ? 0 : 6;
  });
  const pid_t reader = Fork([&] {
    TDataSession s;
    TDataDirectory& db = OpenShared(s);
    s.SetLockRetryCount(3000);
    s.SetStrictChangeDetection(false);
    bool asked = false;
    // The commit starts at the reader's first look at the counters, and is
    // half written when it reads on.
    s.BeforeChangeCheck = [&] {
      if (asked) return;
      asked = true;
      char c = 'c';
      if (::write(ask[1], &c, 1) != 1 || ::read(answer[0], &c, 1) != 1) ::_exit(9);
    };
    int faults = 0;
    try {
      TDataCursor byId(db);
      byId.SetTableName("T");
      byId.Open();
      std::vector<std::uint8_t> buffer(byId.Layout().RecordSize);
      std::vector<std::int32_t> walked;
      byId.SetToBegin();
      while (byId.GetNextRecord(buffer.data()) == LDB_NONE) walked.push_back(GetRecordIDOf(buffer.data()));
      if (!asked) faults |= 1;
      if (walked != ids) {
        std::fprintf(stderr, "walked %zu rows, %zu expected\n", walked.size(), ids.size());
        faults |= 2;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      faults |= 4;
    }
    char done = 'd';
    if (::write(ask[1], &done, 1) != 1) faults |= 8;
    return faults;
  });
  EXPECT_EQ(WaitExit(reader), 0) << "1: no half-written commit met; 2: rows of neither state; 4: an error";
  EXPECT_EQ(WaitExit(committer), 0);
  for (int fd : {ask[0], ask[1], answer[0], answer[1]}) ::close(fd);
}

}  // namespace
}  // namespace ldb::cursortest
