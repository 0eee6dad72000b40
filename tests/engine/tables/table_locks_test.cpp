#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <thread>

#include "engine/services/shared_files.h"
#include "engine/tables/table_locks.h"
#include "platform/os/fault_injection.h"
#include "platform/os/system.h"
#include "tables_test_support.h"
#include "tests/support/number_runs.h"

namespace ldb::tablestest {
namespace {
namespace table_locks_test_local {  // apart from the names of the other sources of a unity batch

// Records enough for a transaction to lock them past the point where the
// table range takes their place.
constexpr int kRecords = 600;

class TableLocks : public TTablesFixture {
 protected:
  TDataTable* TableOfRecords(const std::string& name) {
    CreateTable(name);
    TDataTable* table = Open(name);
    for (int i = 0; i < kRecords; ++i) AppendRecord(*table, "r");
    return table;
  }
};

// A second opener of the table in its own process, driven step by step.
class TOtherProcess {
 public:
  // The child opens `name` in `folder` and runs `body` with its table.
  TOtherProcess(const std::string& folder, const std::string& name,
                const std::function<int(TDataTable&, TSignalPipe& toParent, TSignalPipe& toChild)>& body) {
    pid_ = Fork([&] {
      TDataSession session;
      session.SetLockRetryCount(0);
      session.SetLockWaitTime(0);
      TDataTable* table = nullptr;
      session.OpenDatabase("db", folder).OpenTable(name, false, false, false, false, false, false, table);
      return body(*table, toParent_, toChild_);
    });
  }
  ~TOtherProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_);
    }
  }
  char Receive() { return toParent_.Wait(); }
  void Send(char c = 'x') { toChild_.Send(c); }
  int Finish() {
    const int code = WaitExit(pid_);
    pid_ = -1;
    return code;
  }
  pid_t Pid() const { return pid_; }

 private:
  TSignalPipe toParent_;
  TSignalPipe toChild_;
  pid_t pid_ = -1;
};

TEST_F(TableLocks, ExclusiveTableNeverLocks) {
  CreateTable("T");
  TDataTable* table = Open("T", true);
  EXPECT_FALSE(table->LockRecord(1));
  EXPECT_FALSE(table->LockTable());
  EXPECT_FALSE(table->ReadLock());
  EXPECT_FALSE(table->HoldReadLock());
  EXPECT_FALSE(table->WriteLock());
  table->TransactionLock();
  table->TransactionUnlock();
  EXPECT_TRUE(lumora_test::OfdLockRanges(File("T.DAT")).empty());
  EXPECT_TRUE(lumora_test::OfdLockRanges(File("T.IDX")).empty());
}

TEST_F(TableLocks, RecordLockBookkeeping) {
  CreateTable("T");
  TDataTable* table = Open("T");
  AppendRecord(*table, "a");
  EXPECT_EQ(CodeOf([&] { table->LockRecord(0); }), LDB_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { table->LockRecord(INT32_MAX); }), LDB_RECLOCKFAILED);
  EXPECT_FALSE(table->IsRecordLocked(INT32_MAX));
  EXPECT_EQ(CodeOf([&] { table->UnlockRecord(1); }), LDB_UNLOCKFAILED);  // not held
  table->LockRecord(1);
  EXPECT_TRUE(table->IsRecordLocked(1));
  EXPECT_TRUE(table->HasReadLock());  // kept for the cursor's operation
  table->ReadUnlock();
  table->UnlockRecord(1);
  EXPECT_FALSE(table->IsRecordLocked(1));
  EXPECT_EQ(CodeOf([&] { table->UnlockRecord(1); }), LDB_UNLOCKFAILED);
  EXPECT_TRUE(lumora_test::OfdLockRanges(File("T.DAT")).empty());
}

TEST_F(TableLocks, RecordUnlocksWaitForTheEndOfTheTransaction) {
  CreateTable("T");
  TDataTable* table = Open("T");
  for (int i = 0; i < 5; ++i) AppendRecord(*table, "r");
  Directory->StartTransaction();
  table->LockRecord(5);
  table->ReadUnlock();
  table->UnlockRecord(5);
  EXPECT_TRUE(table->IsRecordLocked(5));
  EXPECT_TRUE(table->IsUnlockDeferred(5));
  // Locked again: nothing touches the file, the deferral is dropped.
  EXPECT_FALSE(table->LockRecord(5));
  table->UnlockRecord(5);
  const auto ranges = lumora_test::OfdLockRanges(File("T.DAT"));
  EXPECT_EQ(ranges.size(), 2u);  // record 5 and the semaphore byte
  Directory->CommitTransaction(true, false);
  EXPECT_FALSE(table->IsRecordLocked(5));
  EXPECT_TRUE(lumora_test::OfdLockRanges(File("T.DAT")).empty());
}

TEST_F(TableLocks, TableUnlockWaitsForRecordsInUse) {
  CreateTable("T");
  TDataTable* table = Open("T");
  AppendRecord(*table, "a");
  table->LockTable();
  EXPECT_TRUE(table->TableLocked());
  table->MarkRecordInUse(1);
  table->UnlockTable();
  EXPECT_TRUE(table->TableLocked());
  EXPECT_TRUE(table->TableUnlockDeferred());
  table->UnmarkRecordInUse(1);
  table->UnlockRecord(1);
  EXPECT_FALSE(table->TableLocked());
  EXPECT_TRUE(lumora_test::OfdLockRanges(File("T.DAT")).empty());
}

TEST_F(TableLocks, RetriesFollowTheSessionSettings) {
  CreateTable("T");
  TDataTable* table = Open("T");
  AppendRecord(*table, "a");
  TDataSession other;
  TDataTable* holder = nullptr;
  other.SetLockRetryCount(0);
  other.OpenDatabase("db", Dir.Path()).OpenTable("T", false, false, false, false, false, false, holder);
  holder->LockTable();  // covers every record byte
  struct TCase {
    std::uint8_t retries;
    std::uint16_t wait;
  };
  for (const TCase c : {TCase{0, 0}, TCase{2, 50}, TCase{15, 100}}) {
    Sleeps.clear();
    Session->SetLockRetryCount(c.retries);
    Session->SetLockWaitTime(c.wait);
    EXPECT_EQ(CodeOf([&] { table->LockRecord(1); }), LDB_RECLOCKFAILED);
    EXPECT_EQ(Sleeps, std::vector<std::uint16_t>(c.retries, c.wait));
    EXPECT_FALSE(table->HasReadLock());  // no read lock held at the raise
    Sleeps.clear();
    EXPECT_EQ(CodeOf([&] { table->LockTable(); }), LDB_LOCKED);
    EXPECT_EQ(Sleeps, std::vector<std::uint16_t>(c.retries, c.wait));
  }
}

TEST_F(TableLocks, RealPauseBetweenRetries) {
  CreateTable("T");
  TDataTable* table = Open("T");
  AppendRecord(*table, "a");
  TDataSession other;
  TDataTable* holder = nullptr;
  other.OpenDatabase("db", Dir.Path()).OpenTable("T", false, false, false, false, false, false, holder);
  holder->LockRecord(1);
  TDataSession session;  // the real sleep
  session.SetLockRetryCount(2);
  session.SetLockWaitTime(50);
  TDataTable* waiting = nullptr;
  session.OpenDatabase("db", Dir.Path()).OpenTable("T", false, false, false, false, false, false, waiting);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { waiting->LockRecord(1); }), LDB_RECLOCKFAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(TableLocks, ReadLockPartsAreReleasedWhenALaterPartFails) {
  CreateTable("T", SmallDefinition(true));
  TDataTable* table = Open("T");
  TDataSession other;
  TDataTable* writer = nullptr;
  other.OpenDatabase("db", Dir.Path()).OpenTable("T", false, false, false, false, false, false, writer);
  // Only the .BLB's write range is busy: the .IDX slot must not stay behind.
  ASSERT_TRUE(writer->BlobFile().WriteLock());
  plat::ScopedRetryPolicy quick({2, std::chrono::milliseconds(0)});
  EXPECT_EQ(CodeOf([&] { table->ReadLock(); }), LDB_LOCKTIMEOUT);
  EXPECT_FALSE(table->HasReadLock());
  EXPECT_EQ(CodeOf([&] { table->WriteLock(); }), LDB_LOCKTIMEOUT);
  EXPECT_FALSE(table->HasWriteLock());
  writer->BlobFile().WriteUnlock();
  // Only the writer's own locks are left.
  EXPECT_TRUE(lumora_test::OfdLockRanges(File("T.IDX")).empty());
  EXPECT_TRUE(lumora_test::OfdLockRanges(File("T.DAT")).empty());
  table->WriteLock();
  EXPECT_TRUE(table->HasWriteLock());
  table->WriteUnlock();
}

// ---- two processes ------------------------------------------------------------------

TEST_F(TableLocks, TwoProcessesSeeEachOthersChanges) {
  CreateTable("T");
  TDataTable* table = Open("T");
  AppendRecord(*table, "parent");
  EXPECT_FALSE(table->ReadLock());
  table->ReadUnlock();
  EXPECT_EQ(RecordName(*table, 1), "parent");
  TOtherProcess child(Dir.Path(), "T", [](TDataTable& t, TSignalPipe& up, TSignalPipe& down) {
    if (RecordName(t, 1) != "parent") return 1;
    AppendRecord(t, "child");
    up.Send();
    down.Wait();
    const bool changed = t.RefreshIfChanged();
    return changed && RecordName(t, 3) == "third" && !t.RefreshIfChanged() ? 0 : 2;
  });
  child.Receive();
  EXPECT_TRUE(table->ReadLock());  // the change test found the child's record
  EXPECT_EQ(table->DataFile().CachedRecordCount(), 0u);
  EXPECT_EQ(table->DataFile().GetPhysicalRecordCount(), 2);
  EXPECT_EQ(RecordName(*table, 2), "child");
  table->ReadUnlock();
  AppendRecord(*table, "third");
  child.Send();
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(TableLocks, RecordLockOfAnotherProcessIsRefusedAtOnce) {
  CreateTable("T");
  TDataTable* table = Open("T");
  AppendRecord(*table, "a");
  TOtherProcess child(Dir.Path(), "T", [](TDataTable& t, TSignalPipe& up, TSignalPipe& down) {
    t.LockRecord(1);
    t.ReadUnlock();
    up.Send();
    down.Wait();
    t.UnlockRecord(1);
    up.Send();
    down.Wait();
    return 0;
  });
  child.Receive();
  TErrorCode code = LDB_NONE;
  try {
    table->LockRecord(1);
  } catch (const ELDBEngineError& e) {
    code = e.ErrorCode;
    EXPECT_EQ(e.ErrorTable, "T");
    EXPECT_EQ(e.ErrorDatabase, Directory->GetLocation());
  }
  EXPECT_EQ(code, LDB_RECLOCKFAILED);
  EXPECT_TRUE(Sleeps.empty());  // refused without a pause between tries
  child.Send();
  child.Receive();
  table->LockRecord(1);
  EXPECT_TRUE(table->IsRecordLocked(1));
  table->ReadUnlock();
  table->UnlockRecord(1);
  child.Send();
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(TableLocks, DeferredUnlockHoldsTheRecordUntilCommit) {
  CreateTable("T");
  TDataTable* table = Open("T");
  AppendRecord(*table, "a");
  Directory->StartTransaction();
  table->LockRecord(1);
  table->UnlockRecord(1);  // deferred: the byte stays locked
  TOtherProcess child(Dir.Path(), "T", [](TDataTable& t, TSignalPipe& up, TSignalPipe& down) {
    char refused = 'n';
    try {
      t.LockRecord(1);
    } catch (const ELDBEngineError& e) {
      if (e.ErrorCode == LDB_RECLOCKFAILED) refused = 'y';
    }
    up.Send(refused);
    down.Wait();
    t.LockRecord(1);
    return t.IsRecordLocked(1) ? 0 : 1;
  });
  EXPECT_EQ(child.Receive(), 'y');
  Directory->CommitTransaction(true, false);
  EXPECT_FALSE(table->IsRecordLocked(1));
  child.Send();
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(TableLocks, WriteLockExcludesReaders) {
  CreateTable("T", SmallDefinition(true));
  TDataTable* table = Open("T");
  TOtherProcess child(Dir.Path(), "T", [](TDataTable& t, TSignalPipe& up, TSignalPipe& down) {
    plat::ScopedRetryPolicy quick({3, std::chrono::milliseconds(1)});
    t.WriteLock();
    up.Send(t.HasWriteLock() ? 'w' : '?');
    down.Wait();
    t.WriteUnlock();
    up.Send();
    down.Wait();
    // Now the parent reads: the write lock must wait for it.
    try {
      t.WriteLock();
      return 1;
    } catch (const ELDBEngineError& e) {
      return e.ErrorCode == LDB_LOCKTIMEOUT ? 0 : 2;
    }
  });
  EXPECT_EQ(child.Receive(), 'w');
  {
    plat::ScopedRetryPolicy quick({3, std::chrono::milliseconds(1)});
    EXPECT_EQ(CodeOf([&] { table->ReadLock(); }), LDB_LOCKTIMEOUT);
    EXPECT_EQ(CodeOf([&] { table->HoldReadLock(); }), LDB_LOCKTIMEOUT);
    EXPECT_EQ(CodeOf([&] { table->WriteLock(); }), LDB_LOCKTIMEOUT);
    child.Send();
    child.Receive();
    table->HoldReadLock();
    EXPECT_TRUE(table->HasHeldReadLock());
    child.Send();
    EXPECT_EQ(child.Finish(), 0);
  }
  table->ReleaseHeldReadLock();
}

TEST_F(TableLocks, NothingStaysLockedAfterClose) {
  CreateTable("T", SmallDefinition(true));
  TDataTable* table = Open("T");
  for (int i = 0; i < 3; ++i) AppendRecord(*table, "r");
  table->LockRecord(2);
  table->LockRecord(3);
  table->ReadUnlock();
  // A record that came after the first locks, past the bookkeeping's first
  // size, must be let go as well.
  for (int i = 0; i < 70; ++i) AppendRecord(*table, "r");
  table->LockRecord(73);
  table->MarkRecordInUse(3);
  table->HoldReadLock();
  EXPECT_FALSE(lumora_test::OfdLockRanges(File("T.DAT")).empty());
  EXPECT_FALSE(lumora_test::OfdLockRanges(File("T.IDX")).empty());
  EXPECT_FALSE(lumora_test::OfdLockRanges(File("T.BLB")).empty());
  Directory->CloseTable(table, false, false, false);
  for (const char* name : {"T.DAT", "T.IDX", "T.BLB"})
    EXPECT_TRUE(lumora_test::OfdLockRanges(File(name)).empty()) << name;
  // A child sees every byte free.
  TOtherProcess child(Dir.Path(), "T", [](TDataTable& t, TSignalPipe&, TSignalPipe&) {
    t.LockTable();
    t.WriteLock();
    return t.TableLocked() && t.HasWriteLock() ? 0 : 1;
  });
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(TableLocks, TransactionsOfTwoProcessesAreSerialised) {
  CreateTable("T");
  TDataTable* table = Open("T");
  Directory->StartTransaction();
  TOtherProcess child(Dir.Path(), "T", [](TDataTable& t, TSignalPipe& up, TSignalPipe&) {
    plat::ScopedRetryPolicy quick({3, std::chrono::milliseconds(1)});
    try {
      t.TransactionLock();
      return 1;
    } catch (const ELDBEngineError& e) {
      up.Send();
      return e.ErrorCode == LDB_LOCKTIMEOUT ? 0 : 2;
    }
  });
  EXPECT_EQ(child.Finish(), 0);
  Directory->CommitTransaction(true, false);
  EXPECT_FALSE(table->HasTransactionLock());
}

TEST_F(TableLocks, KilledWriterLeavesTheTablesAsBeforeItsTransaction) {
  CreateTable("A");
  CreateTable("B");
  {
    TDataTable* a = Open("A");
    AppendRecord(*a, "before");
    Directory->CloseTable(a, false, false, false);
  }
  const auto sizeA = std::filesystem::file_size(File("A.DAT"));
  const auto sizeB = std::filesystem::file_size(File("B.DAT"));
  TSignalPipe ready;
  const pid_t child = Fork([&] {
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    TDataTable* a = nullptr;
    TDataTable* b = nullptr;
    directory.OpenTable("A", false, false, false, false, false, false, a);
    directory.OpenTable("B", false, false, false, false, false, false, b);
    directory.StartTransaction();
    for (int i = 0; i < 50; ++i) {
      AppendRecord(*a, "lost");
      AppendRecord(*b, "lost");
    }
    ready.Send();
    ::pause();
    return 0;
  });
  ready.Wait();
  ::kill(child, SIGKILL);
  EXPECT_EQ(WaitExit(child), 1000 + SIGKILL);
  EXPECT_EQ(std::filesystem::file_size(File("A.DAT")), sizeA);
  EXPECT_EQ(std::filesystem::file_size(File("B.DAT")), sizeB);
  // The semaphore went with the process: a new transaction starts and commits.
  TDataTable* a = Open("A");
  TDataTable* b = Open("B");
  EXPECT_NO_THROW(a->CheckHeaders());
  EXPECT_EQ(a->DataFile().GetPhysicalRecordCount(), 1);
  EXPECT_EQ(a->IndexFile().GetRecordCount(), 1);
  EXPECT_EQ(RecordName(*a, 1), "before");
  EXPECT_EQ(b->DataFile().GetPhysicalRecordCount(), 0);
  Directory->StartTransaction();
  AppendRecord(*b, "after");
  Directory->CommitTransaction(true, true);
  EXPECT_EQ(b->DataFile().GetPhysicalRecordCount(), 1);
}

// Whether a record lock of `table` is refused; a lock taken is given back.
bool RecordLockRefused(TDataTable& table, std::int32_t n) {
  try {
    table.LockRecord(n);
  } catch (const ELDBEngineError& e) {
    return e.ErrorCode == LDB_RECLOCKFAILED;
  }
  table.ReadUnlock();
  table.UnlockRecord(n);
  return false;
}

TEST_F(TableLocks, ManyRecordLocksOfATransactionBecomeOneRangeThatKeepsAPeerOutUntilItEnds) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::string name = commit ? "C" : "R";
    TDataTable* table = TableOfRecords(name);
    Directory->StartTransaction();
    // Every other record changed, as a long UPDATE leaves them; record 1 is
    // still being edited when the transaction ends.
    for (int n = 2; n <= kRecords; n += 2) {
      table->LockRecord(n);
      table->UnlockRecord(n);
    }
    table->LockRecord(1);
    // One range and the semaphore byte, not a lock per record.
    EXPECT_EQ(lumora_test::OfdLockRanges(File(name + ".DAT")).size(), 2u);
    TOtherProcess child(Dir.Path(), name, [](TDataTable& t, TSignalPipe& up, TSignalPipe& down) {
      up.Send(RecordLockRefused(t, 2) && RecordLockRefused(t, kRecords) && RecordLockRefused(t, 1) ? 'y' : 'n');
      down.Wait();
      up.Send(!RecordLockRefused(t, 2) && !RecordLockRefused(t, 3) && !RecordLockRefused(t, kRecords) &&
                      RecordLockRefused(t, 1)
                  ? 'y'
                  : 'n');
      down.Wait();
      return RecordLockRefused(t, 1) ? 1 : 0;
    });
    EXPECT_EQ(child.Receive(), 'y');
    if (commit)
      Directory->CommitTransaction(true, false);
    else
      Directory->RollbackTransaction();
    // The record in edit alone stays locked, on its own byte.
    EXPECT_EQ(lumora_test::OfdLockRanges(File(name + ".DAT")).size(), 1u);
    EXPECT_TRUE(table->IsRecordLocked(1));
    EXPECT_FALSE(table->IsRecordLocked(2));
    child.Send();
    EXPECT_EQ(child.Receive(), 'y');
    table->UnlockRecord(1);
    child.Send();
    EXPECT_EQ(child.Finish(), 0);
    EXPECT_TRUE(lumora_test::OfdLockRanges(File(name + ".DAT")).empty());
  }
}

TEST_F(TableLocks, ARecordHeldElsewhereKeepsTheTransactionsRecordLocksOneByOne) {
  for (const bool otherProcess : {true, false}) {
    SCOPED_TRACE(otherProcess ? "another process" : "another session of this process");
    const std::string name = otherProcess ? "P" : "S";
    TDataTable* table = TableOfRecords(name);
    // Record 3 is held by the other one throughout the transaction.
    TDataSession session;
    session.SetLockRetryCount(0);
    session.SetLockWaitTime(0);
    TDataTable* second = nullptr;
    std::unique_ptr<TOtherProcess> child;
    if (otherProcess) {
      child = std::make_unique<TOtherProcess>(Dir.Path(), name, [](TDataTable& t, TSignalPipe& up, TSignalPipe& down) {
        t.LockRecord(3);
        t.ReadUnlock();
        up.Send();
        down.Wait();
        const bool keptOut = RecordLockRefused(t, 4);
        up.Send();
        down.Wait();
        t.UnlockRecord(3);
        return keptOut && !RecordLockRefused(t, 4) ? 0 : 1;
      });
      child->Receive();
    } else {
      session.OpenDatabase("db", Dir.Path()).OpenTable(name, false, false, false, false, false, false, second);
      second->LockRecord(3);
      second->ReadUnlock();
    }
    Directory->StartTransaction();
    for (int n = 4; n <= kRecords; n += 2) {
      table->LockRecord(n);
      table->UnlockRecord(n);
    }
    // The range would have taken record 3 from its holder: still a lock per record.
    EXPECT_GT(lumora_test::OfdLockRanges(File(name + ".DAT")).size(), std::size_t(kRecords / 4));
    if (otherProcess) {
      child->Send();
      child->Receive();
    } else {
      EXPECT_TRUE(RecordLockRefused(*second, 4));
    }
    Directory->CommitTransaction(true, false);
    if (otherProcess) {
      child->Send();
      EXPECT_EQ(child->Finish(), 0);
    } else {
      second->UnlockRecord(3);
      EXPECT_FALSE(RecordLockRefused(*second, 4));
    }
    EXPECT_TRUE(lumora_test::OfdLockRanges(File(name + ".DAT")).empty());
  }
}

// A run of record locks in a transaction, long enough to end under the
// table range, takes that range before its records instead of a lock call
// per record first; with a record of the run's table held elsewhere the
// range is refused and the run locks record by record as before. Either
// way every record of the run is kept from a peer until the commit.
TEST_F(TableLocks, ALongRunOfRecordLocksTakesTheTableRangeAtOnce) {
  // Who holds record 1 throughout: nobody, another process or another
  // session of this one.
  enum class THolder { None, Process, Session };
  struct TCase {
    const char* Name;
    THolder Holder;
  };
  for (const TCase& c : {TCase{"Q", THolder::None}, TCase{"H", THolder::Process}, TCase{"S", THolder::Session}}) {
    SCOPED_TRACE(c.Name);
    const bool heldElsewhere = c.Holder != THolder::None;
    TDataTable* table = TableOfRecords(c.Name);
    std::unique_ptr<TOtherProcess> holder;
    TDataSession session;
    session.SetLockRetryCount(0);
    session.SetLockWaitTime(0);
    TDataTable* second = nullptr;
    if (c.Holder == THolder::Session) {
      session.OpenDatabase("db", Dir.Path()).OpenTable(c.Name, false, false, false, false, false, false, second);
      second->LockRecord(1);
      second->ReadUnlock();
    } else if (c.Holder == THolder::Process) {
      holder = std::make_unique<TOtherProcess>(Dir.Path(), c.Name, [](TDataTable& t, TSignalPipe& up, TSignalPipe& down) {
        t.LockRecord(1);
        t.ReadUnlock();
        up.Send();
        down.Wait();
        // The run's records are the transaction's until it ends.
        up.Send(RecordLockRefused(t, 2) && RecordLockRefused(t, kRecords) ? 'y' : 'n');
        down.Wait();
        t.UnlockRecord(1);
        return RecordLockRefused(t, 2) ? 1 : 0;
      });
      holder->Receive();
    }
    std::vector<std::int32_t> run;
    for (int n = 2; n <= kRecords; ++n) run.push_back(n);
    Directory->StartTransaction();
    plat::ResetFaultChecks();
    std::size_t locked = 0;
    table->LockRecordRun(run, locked);
    const long calls = plat::FaultChecks(plat::FaultKind::LockBusy);
    EXPECT_EQ(locked, run.size());
    if (heldElsewhere) {
      // Refused at once, then one lock a record.
      EXPECT_GE(calls, long(run.size()));
      if (holder) {
        // The holder's lock stands beside the run's and the semaphore's.
        EXPECT_GT(lumora_test::OfdLockRanges(File(std::string(c.Name) + ".DAT")).size(), 2u);
        holder->Send();
        EXPECT_EQ(holder->Receive(), 'y');
      } else {
        EXPECT_TRUE(RecordLockRefused(*second, 2));
        EXPECT_TRUE(RecordLockRefused(*second, kRecords));
      }
    } else {
      EXPECT_LT(calls, 8);
      // The range and the semaphore byte.
      EXPECT_EQ(lumora_test::OfdLockRanges(File(std::string(c.Name) + ".DAT")).size(), 2u);
      TOtherProcess peer(Dir.Path(), c.Name, [](TDataTable& t, TSignalPipe& up, TSignalPipe&) {
        up.Send(RecordLockRefused(t, 2) && RecordLockRefused(t, kRecords) && RecordLockRefused(t, 1) ? 'y' : 'n');
        return 0;
      });
      EXPECT_EQ(peer.Receive(), 'y');
      EXPECT_EQ(peer.Finish(), 0);
    }
    table->UnlockRecordRun(run);
    Directory->CommitTransaction(true, false);
    if (holder) {
      holder->Send();
      EXPECT_EQ(holder->Finish(), 0);
    } else if (second) {
      second->UnlockRecord(1);
      EXPECT_FALSE(RecordLockRefused(*second, 2));
    }
    EXPECT_TRUE(lumora_test::OfdLockRanges(File(std::string(c.Name) + ".DAT")).empty());
  }
}

// What a run's bookkeeping leaves, record by record, over the table and a
// little past it.
struct TLockMarks {
  std::vector<int> Locked, InUse, Deferred;
  bool operator==(const TLockMarks&) const = default;
};

TLockMarks MarksOf(TDataTable& table) {
  TLockMarks marks;
  for (std::int32_t n = 1; n <= kRecords + 70; ++n) {
    if (table.IsRecordLocked(n)) marks.Locked.push_back(n);
    if (table.RecordInUse(n)) marks.InUse.push_back(n);
    if (table.IsUnlockDeferred(n)) marks.Deferred.push_back(n);
  }
  return marks;
}

using lumora_test::Joined;
using lumora_test::Numbers;

// What LockRecordRun stands for: LockRecord and MarkRecordInUse one record
// after another, up to one in use already.
void LockOneByOne(TDataTable& table, std::span<const std::int32_t> numbers, std::size_t& locked) {
  locked = 0;
  for (const std::int32_t n : numbers) {
    if (n > 0 && table.RecordInUse(n)) break;
    table.LockRecord(n);
    table.MarkRecordInUse(n);
    ++locked;
  }
}

void UnlockOneByOne(TDataTable& table, std::span<const std::int32_t> numbers) {
  for (const std::int32_t n : numbers) {
    table.UnmarkRecordInUse(n);
    table.UnlockRecord(n);
  }
}

// The ranges records' bytes make, each at kRecordLockBase - n: neighbours
// lie in one.
std::vector<std::string> ByteRangesOf(const std::vector<std::int32_t>& records) {
  std::vector<std::string> ranges;
  for (std::size_t i = 0; i < records.size();) {
    std::size_t j = i + 1;
    while (j < records.size() && records[j] == records[j - 1] + 1) ++j;
    ranges.push_back(std::to_string(kRecordLockBase - records[j - 1]) + "-" +
                     std::to_string(kRecordLockBase - records[i]));
    i = j;
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Runs of record locks that need no system lock of their own (under the
// table range of a transaction, or under the table lock) mark the records a
// word of the bitmaps at a time: table A takes each run in one call, table
// B record by record, and both must end with the same marks, the same lock
// calls, the same errors and, after the commit, the same bytes locked.
TEST_F(TableLocks, ARunWithoutRecordLocksOfItsOwnMarksWhatRecordByRecordLockingMarks) {
  struct TCase {
    const char* Name;
    bool TableLock;
    bool Transaction;
  };
  for (const TCase& c : {TCase{"E", false, true}, TCase{"L", true, false}, TCase{"M", true, true}}) {
    SCOPED_TRACE(c.Name);
    const bool lockless = c.TableLock;
    TDataTable* a = TableOfRecords(std::string(c.Name) + "A");
    TDataTable* b = TableOfRecords(std::string(c.Name) + "B");
    const std::vector<TDataTable*> both = {a, b};
    for (TDataTable* t : both)
      if (c.TableLock) t->LockTable();
    if (c.Transaction) Directory->StartTransaction();
    for (TDataTable* t : both) {
      // Records held before the runs (past the escalation in a
      // transaction), some of them already let go until the commit, and
      // one in use by another cursor.
      for (std::int32_t n = 1; n <= 300; ++n) t->LockRecord(n);
      t->ReadUnlock();
      for (std::int32_t n = 40; n <= 80; ++n) t->UnlockRecord(n);
      t->MarkRecordInUse(500);
    }
    ASSERT_EQ(MarksOf(*a), MarksOf(*b));
    const auto compare = [&](const char* step) {
      SCOPED_TRACE(step);
      EXPECT_EQ(MarksOf(*a), MarksOf(*b));
      EXPECT_EQ(a->TableLocked(), b->TableLocked());
      EXPECT_EQ(a->TableUnlockDeferred(), b->TableUnlockDeferred());
    };
    struct TRun {
      const char* Name;
      std::vector<std::int32_t> Numbers;
    };
    const std::vector<TRun> runs = {
        // Across word edges, over records held (and deferred) already,
        // falling, and up to a number given twice.
        {"rising, falling, twice", Joined({Numbers(20, 130), Numbers(450, 400), {131, 131}, Numbers(132, 140)})},
        // Records past the table's last, then a word whose seventh is in use.
        {"past the table, up to one in use", Joined({Numbers(141, 150), {600, 610}, Numbers(495, 505)})},
        {"a number no record can have", Joined({Numbers(520, 530), {std::int32_t(kMaxRecordCount + 1)}, Numbers(540, 545)})},
        {"a number that is no record's", {0, 560, 561}},
    };
    std::vector<std::vector<std::int32_t>> taken(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const TRun& run = runs[r];
      SCOPED_TRACE(run.Name);
      std::size_t lockedA = 0, lockedB = 0;
      plat::ResetFaultChecks();
      const TErrorCode codeA = CodeOf([&] { a->LockRecordRun(run.Numbers, lockedA); });
      const long callsA = plat::FaultChecks(plat::FaultKind::LockBusy);
      plat::ResetFaultChecks();
      const TErrorCode codeB = CodeOf([&] { LockOneByOne(*b, run.Numbers, lockedB); });
      const long callsB = plat::FaultChecks(plat::FaultKind::LockBusy);
      EXPECT_EQ(codeA, codeB);
      // Only a lock to take names the record: without one nothing is refused.
      EXPECT_EQ(codeA, !lockless && r >= 2 ? LDB_RECLOCKFAILED : LDB_NONE);
      EXPECT_EQ(lockedA, lockedB);
      EXPECT_EQ(callsA, callsB);
      taken[r].assign(run.Numbers.begin(), run.Numbers.begin() + std::ptrdiff_t(lockedA));
      compare("locked");
    }
    EXPECT_EQ(taken[0].size(), 163u);  // up to the second 131
    EXPECT_EQ(taken[1].size(), 17u);   // up to record 500
    // Given back: each run's records, and one with a number that is no
    // record's in the middle.
    for (const auto& numbers : {taken[0], taken[1], Joined({taken[2], {0}, {600}})}) {
      const TErrorCode codeA = CodeOf([&] { a->UnlockRecordRun(numbers); });
      const TErrorCode codeB = CodeOf([&] { UnlockOneByOne(*b, numbers); });
      EXPECT_EQ(codeA, codeB);
      compare("unlocked");
    }
    for (TDataTable* t : both)
      if (c.TableLock) t->UnlockTable();
    compare("table unlocked");
    if (!c.Transaction) continue;
    // The commit keeps the records held and not let go, each on its byte.
    std::vector<std::int32_t> kept;
    for (std::int32_t n = 1; n <= kRecords + 70; ++n)
      if (b->IsRecordLocked(n) && !b->IsUnlockDeferred(n)) kept.push_back(n);
    Directory->CommitTransaction(true, false);
    compare("committed");
    if (!c.TableLock) {
      EXPECT_EQ(MarksOf(*a).Locked, kept);
      EXPECT_TRUE(MarksOf(*a).Deferred.empty());
      EXPECT_EQ(lumora_test::OfdLockRanges(File(std::string(c.Name) + "A.DAT")), ByteRangesOf(kept));
      EXPECT_EQ(lumora_test::OfdLockRanges(File(std::string(c.Name) + "B.DAT")), ByteRangesOf(kept));
    }
  }
}

// Tables A and B, each with a record, opened A then B (with a later table
// first, a commit that went by the opening order would lock B first).
class TwoTables : public TableLocks {
 protected:
  void SetUp() override {
    TableLocks::SetUp();
    for (const char* name : {"A", "B"}) {
      CreateTable(name);
      TDataTable* table = Open(name);
      AppendRecord(*table, "r");
      tables_.push_back(table);
    }
  }
  TDataTable& A() { return *tables_[0]; }
  TDataTable& B() { return *tables_[1]; }
  // Another process with both tables open, running body; its exit status.
  pid_t Other(const std::function<int(TDataTable& a, TDataTable& b)>& body) {
    return Fork([this, body] {
      plat::ScopedRetryPolicy patience(kPatience);
      TDataSession session;
      TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
      TDataTable* a = nullptr;
      TDataTable* b = nullptr;
      directory.OpenTable("A", false, false, false, false, false, false, a);
      directory.OpenTable("B", false, false, false, false, false, false, b);
      return body(*a, *b);
    });
  }
  // About three seconds of the file layer's waiting.
  static constexpr plat::RetryPolicy kPatience{1000, std::chrono::milliseconds(3)};
  std::vector<TDataTable*> tables_;
  TSignalPipe ready_;
};

// A reader holds A and then wants B (as a search holds the files and then
// the links) while a transaction over both commits: the commit waits for A
// before it takes B, so the reader gets B, finishes and lets the commit go.
TEST_F(TwoTables, ACommitNeverHoldsATableAReaderOfAnotherWaitsFor) {
  const pid_t reader = Other([this](TDataTable& a, TDataTable& b) {
    a.HoldReadLock();
    ready_.Send();
    // Time for the commit to begin waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b.HoldReadLock();
    const bool both = a.HasHeldReadLock() && b.HasHeldReadLock();
    b.ReleaseHeldReadLock();
    a.ReleaseHeldReadLock();
    return both ? 0 : 1;
  });
  ready_.Wait();
  plat::ScopedRetryPolicy patience(kPatience);
  Directory->StartTransaction();
  AppendRecord(A(), "t");
  AppendRecord(B(), "t");
  EXPECT_EQ(CodeOf([&] { Directory->CommitTransaction(true, true); }), LDB_NONE);
  EXPECT_EQ(WaitExit(reader), 0);
  EXPECT_EQ(B().DataFile().GetPhysicalRecordCount(), 2);
}

// A process that takes them the other way round (B's write lock, then A's)
// while this one takes A's and B's read locks in order: the one waiting
// while holding gives back what it holds, and both get their locks.
TEST_F(TwoTables, LocksTakenInOrderGoBackWhileAnotherProcessWaitsForThem) {
  const pid_t writer = Other([this](TDataTable& a, TDataTable& b) {
    b.WriteLock();
    ready_.Send();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.WriteLock();
    const bool both = a.HasWriteLock() && b.HasWriteLock();
    a.WriteUnlock();
    b.WriteUnlock();
    return both ? 0 : 1;
  });
  ready_.Wait();
  plat::ScopedRetryPolicy patience(kPatience);
  const std::vector<TDataTable*> tables = {&A(), &B()};
  const auto holdBoth = [&] {
    return LockEachInOrder(
        2, [&](std::size_t i) { return tables[i]->TryHoldReadLock(); },
        [&](std::size_t i) { tables[i]->ReleaseHeldReadLock(); });
  };
  EXPECT_EQ(holdBoth(), 2u);
  EXPECT_TRUE(A().HasHeldReadLock() && B().HasHeldReadLock());
  EXPECT_EQ(WaitExit(writer), 0);
  // Busy past the whole patience: the index of the busy lock, nothing held.
  B().ReleaseHeldReadLock();
  const pid_t holder = Other([this](TDataTable&, TDataTable& b) {
    b.WriteLock();
    ready_.Send();
    ::pause();
    return 0;
  });
  ready_.Wait();
  {
    plat::ScopedRetryPolicy brief({20, std::chrono::milliseconds(1)});
    A().ReleaseHeldReadLock();
    EXPECT_EQ(holdBoth(), 1u);
  }
  EXPECT_FALSE(A().HasHeldReadLock() || B().HasHeldReadLock());
  ::kill(holder, SIGKILL);
  WaitExit(holder);
}

}  // namespace table_locks_test_local
}  // namespace
}  // namespace ldb::tablestest
