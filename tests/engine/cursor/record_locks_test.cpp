// The record lock protocols: pessimistic edits hold the record lock from the
// edit start to the post, optimistic edits lock only while posting and fail
// when the record changed since it was read; between two cursors of one
// process and between two processes.
#include <fcntl.h>

#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "engine/cursor/cursor_changes.h"

namespace ldb::changetest {
namespace {

class TRecordLockTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("L", ChangeDefinition(false));
    auto writer = OpenCursor("L");
    std::vector<std::uint8_t> image(writer->Layout().RecordSize);
    for (int k = 0; k < 5; ++k) {
      writer->Changes().InitRecordDefaults(image.data());
      FillImage(*writer, image.data(), {k, "row" + std::to_string(k), ""}, false);
      writer->Changes().AppendRecord(image.data(), false);
      Ids.push_back(GetRecordIDOf(image.data()));
    }
    A = OpenCursor("L");
    B = OpenCursor("L");
    BufA.assign(A->Layout().RecordSize, 0);
    BufB.assign(B->Layout().RecordSize, 0);
  }
  void TearDown() override {
    A.reset();
    B.reset();
    TCursorFixture::TearDown();
  }

  // Positions on the record and reads it.
  static void Read(TDataCursor& c, std::int32_t id, std::vector<std::uint8_t>& buffer) {
    ASSERT_TRUE(FindById(c, id));
    ASSERT_EQ(c.GetCurrentRecord(buffer.data()), LDB_NONE);
  }

  std::vector<std::int32_t> Ids;
  std::unique_ptr<TDataCursor> A, B;
  std::vector<std::uint8_t> BufA, BufB;
};

TEST_F(TRecordLockTest, PessimisticEditHoldsTheRecordAgainstAnotherCursor) {
  const std::int32_t id = Ids[2];
  Read(*A, id, BufA);
  ASSERT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*A), A->Navigator().PhysicalRecordNumber());
  // A second edit start of the same cursor keeps its lock.
  EXPECT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);

  Read(*B, id, BufB);
  EXPECT_EQ(CodeOf([&] { B->GetCurrentRecord(BufB.data(), true); }), LDB_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { B->Changes().DeleteRecord(BufB.data(), false); }), LDB_RECLOCKFAILED);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*B), 0);
  // Another record is free to edit meanwhile.
  Read(*B, Ids[3], BufB);
  ASSERT_EQ(B->GetCurrentRecord(BufB.data(), true), LDB_NONE);
  B->Changes().CancelRecord();
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*B), 0);

  // A posts and lets go; B's copy is now stale.
  SetInt(*A, BufA.data(), kFK, 100);
  A->Changes().ModifyRecord(BufA.data(), true, false);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*A), 0);
  Read(*B, id, BufB);
  std::vector<std::uint8_t> stale = BufB;
  SetInt(*B, stale.data(), kFK, 2);
  EXPECT_EQ(CodeOf([&] { B->GetCurrentRecord(stale.data(), true); }), LDB_KEYORRECDELETED);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*B), 0);
  // The failed start let its lock go: A can edit again.
  Read(*A, id, BufA);
  ASSERT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);
  // A deletes the record it holds.
  A->Changes().DeleteRecord(BufA.data(), true);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*A), 0);
  EXPECT_FALSE(FindById(*B, id));
  EXPECT_EQ(VerifyTable(*A), std::vector<std::string>{});
}

TEST_F(TRecordLockTest, OptimisticPostFailsUntilCancelledWhenTheRecordChanged) {
  Session->SetLockProtocol(1);
  const std::int32_t id = Ids[1];
  Read(*A, id, BufA);
  ASSERT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*A), 0);
  // B changes the record in between.
  Read(*B, id, BufB);
  ASSERT_EQ(B->GetCurrentRecord(BufB.data(), true), LDB_NONE);
  SetText(*B, BufB.data(), kFS, "by B");
  B->Changes().ModifyRecord(BufB.data(), true, false);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*B), 0);

  SetText(*A, BufA.data(), kFS, "by A");
  EXPECT_EQ(CodeOf([&] { A->Changes().ModifyRecord(BufA.data(), true, false); }), LDB_KEYORRECDELETED);
  EXPECT_TRUE(TCursorTestAccess::ChangedByOther(*A));
  EXPECT_EQ(CodeOf([&] { A->Changes().ModifyRecord(BufA.data(), true, false); }), LDB_KEYORRECDELETED);
  A->Changes().CancelRecord();
  EXPECT_FALSE(TCursorTestAccess::ChangedByOther(*A));
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*A), 0);

  Read(*A, id, BufA);
  EXPECT_EQ(GetText(*A, BufA.data(), kFS), "by B");
  ASSERT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);
  SetText(*A, BufA.data(), kFS, "by A");
  A->Changes().ModifyRecord(BufA.data(), true, false);
  Read(*B, id, BufB);
  EXPECT_EQ(GetText(*B, BufB.data(), kFS), "by A");
  // An edit start with a copy that is no longer current fails at once.
  SetText(*A, BufA.data(), kFS, "stale");
  EXPECT_EQ(CodeOf([&] { A->GetCurrentRecord(BufA.data(), true); }), LDB_KEYORRECDELETED);
  EXPECT_EQ(VerifyTable(*A), std::vector<std::string>{});
}

TEST_F(TRecordLockTest, ACursorHoldsOneEditLockAtATime) {
  // A cancel with no edit started gives back nothing and raises nothing.
  A->Changes().CancelRecord();
  Read(*A, Ids[0], BufA);
  ASSERT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);
  const std::int32_t first = TCursorTestAccess::LockedRecord(*A);
  // An edit started on another record without post or cancel lets the first go.
  Read(*A, Ids[1], BufA);
  ASSERT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);
  EXPECT_NE(TCursorTestAccess::LockedRecord(*A), first);
  Read(*B, Ids[0], BufB);
  ASSERT_EQ(B->GetCurrentRecord(BufB.data(), true), LDB_NONE);
  // An append or a delete of another record keeps the edit lock.
  const std::int32_t held = TCursorTestAccess::LockedRecord(*A);
  std::vector<std::uint8_t> image(A->Layout().RecordSize);
  A->Changes().InitRecordDefaults(image.data());
  FillImage(*A, image.data(), {50, "new", ""}, false);
  A->Changes().AppendRecord(image.data(), false);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*A), held);
  Read(*A, Ids[4], BufA);
  A->Changes().DeleteRecord(BufA.data(), false);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*A), held);
  Read(*B, Ids[1], BufB);
  EXPECT_EQ(CodeOf([&] { B->GetCurrentRecord(BufB.data(), true); }), LDB_RECLOCKFAILED);
  A->Changes().CancelRecord();
  B->Changes().CancelRecord();
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*A), 0);
  EXPECT_EQ(TCursorTestAccess::LockedRecord(*B), 0);
  EXPECT_EQ(VerifyTable(*A), std::vector<std::string>{});
}

TEST_F(TRecordLockTest, APostWithoutEditStartNeverLandsOnAnotherRecord) {
  // A reads a record and posts without starting an edit; B deletes the
  // record in between.
  Read(*A, Ids[2], BufA);
  Read(*B, Ids[2], BufB);
  B->Changes().DeleteRecord(BufB.data(), false);
  SetInt(*A, BufA.data(), kFK, 77);
  EXPECT_EQ(CodeOf([&] { A->Changes().ModifyRecord(BufA.data(), true, false); }), LDB_KEYORRECDELETED);
  // The neighbour is untouched.
  Read(*B, Ids[3], BufB);
  EXPECT_EQ(GetInt(*B, BufB.data(), kFK), 3);
  EXPECT_EQ(VerifyTable(*A), std::vector<std::string>{});
}

// ---- between processes ------------------------------------------------------------------------

class TPipe {
 public:
  TPipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~TPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Signal() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
  bool Wait() {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

class TRecordLockProcessTest : public TRecordLockTest {
 protected:
  // In a child: its own session on the table, positioned on the record.
  template <class F>
  int InChild(std::int32_t id, std::uint8_t protocol, F&& body) {
    TDataSession session;
    session.SetLockRetryCount(0);
    session.SetLockWaitTime(0);
    session.SetLockProtocol(protocol);
    session.SetPrivateDir(Dir.Path());
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    TDataCursor c(directory);
    c.SetTableName("L");
    c.Open();
    std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
    if (!FindById(c, id) || c.GetCurrentRecord(buffer.data()) != LDB_NONE) return 90;
    return body(c, buffer);
  }
};

TEST_F(TRecordLockProcessTest, AnotherProcessCannotStartAnEditOfALockedRecord) {
  const std::int32_t id = Ids[0];
  Read(*A, id, BufA);
  ASSERT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);
  auto tryEdit = [&] {
    return InChild(id, 0, [](TDataCursor& c, std::vector<std::uint8_t>& buffer) {
      const TErrorCode code = CodeOf([&] { c.GetCurrentRecord(buffer.data(), true); });
      if (code == LDB_RECLOCKFAILED) return 10;
      if (code != LDB_NONE) return 20;
      SetInt(c, buffer.data(), kFK, 500);
      c.Changes().ModifyRecord(buffer.data(), true, false);
      return 0;
    });
  };
  EXPECT_EQ(WaitChild(ForkChild(tryEdit)), 10);
  A->Changes().CancelRecord();
  EXPECT_EQ(WaitChild(ForkChild(tryEdit)), 0);
  // The other process's post is seen here, at the latest after a refresh
  // (without strict change detection only locks look at the files).
  A->Refresh();
  Read(*A, id, BufA);
  EXPECT_EQ(GetInt(*A, BufA.data(), kFK), 500);
  EXPECT_EQ(VerifyTable(*A), std::vector<std::string>{});
}

TEST_F(TRecordLockProcessTest, AnOptimisticPostWaitsForNoOneAndFailsOnAHeldRecord) {
  Session->SetLockProtocol(1);
  const std::int32_t id = Ids[4];
  TPipe locked, release;
  const pid_t child = ForkChild([&] {
    return InChild(id, 0, [&](TDataCursor& c, std::vector<std::uint8_t>& buffer) {
      if (c.GetCurrentRecord(buffer.data(), true) != LDB_NONE) return 30;
      locked.Signal();
      if (!release.Wait()) return 31;
      c.Changes().CancelRecord();
      return 0;
    });
  });
  ASSERT_TRUE(locked.Wait());
  Read(*A, id, BufA);
  ASSERT_EQ(A->GetCurrentRecord(BufA.data(), true), LDB_NONE);
  SetInt(*A, BufA.data(), kFK, 44);
  EXPECT_EQ(CodeOf([&] { A->Changes().ModifyRecord(BufA.data(), true, false); }), LDB_RECLOCKFAILED);
  // A pessimistic edit start fails the same way.
  Session->SetLockProtocol(0);
  Read(*B, id, BufB);
  EXPECT_EQ(CodeOf([&] { B->GetCurrentRecord(BufB.data(), true); }), LDB_RECLOCKFAILED);
  release.Signal();
  EXPECT_EQ(WaitChild(child), 0);
  // With the other process gone the post goes through.
  Session->SetLockProtocol(1);
  A->Changes().ModifyRecord(BufA.data(), true, false);
  Read(*B, id, BufB);
  EXPECT_EQ(GetInt(*B, BufB.data(), kFK), 44);
  EXPECT_EQ(VerifyTable(*A), std::vector<std::string>{});
}

}  // namespace
}  // namespace ldb::changetest
