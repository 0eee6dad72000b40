/*
 * Checks data sessions on their own, then the start and stop of the whole engine. The session
 * tests cover defaults, settings, passwords and the directories a session shares between databases
 * by path and use count. The engine tests work on process-wide state reached through
 * GetEngineSession, so a test that starts the engine also stops it before it ends. The longest of
 * them stops the engine with a table open and locked, and looks for leftovers in locks,
 * descriptors and files.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/expressions/exp_token.h"
#include "engine/services/records_bitmap.h"
#include "engine/services/shared_files.h"
#include "engine/tables/engine_start.h"
#include "engine/tables/library_globals.h"
#include "tables_test_support.h"

namespace ldb::tablestest {
namespace {
namespace session_test_local {  // apart from the names of the other sources of a unity batch

TEST(DataSession, StartsWithTheDocumentedDefaults) {
  TDataSession session;
  EXPECT_EQ(session.ProgressSteps(), 20);
  EXPECT_EQ(session.LockRetryCount(), 15);
  EXPECT_EQ(session.LockWaitTime(), 100);
  EXPECT_EQ(session.LockProtocol(), 0);
  EXPECT_FALSE(session.StrictChangeDetection());
  EXPECT_FALSE(session.ForceBufferFlush());
  EXPECT_EQ(session.RemoteAddress, "127.0.0.1");
  EXPECT_EQ(session.RemotePort, 12005);
  EXPECT_TRUE(session.UncompressedTransport());
  EXPECT_EQ(session.DataBufferBytes, 16384);
  EXPECT_EQ(session.DataBufferRecords, 8192);
  EXPECT_EQ(session.IndexBufferBytes, 16384);
  EXPECT_EQ(session.BlobBufferBytes, 32768);
  EXPECT_EQ(session.BlobBufferBlocks, 8192);
  EXPECT_TRUE(session.DefaultDir().back() == '\\' || session.DefaultDir().back() == '/');
}

TEST(DataSession, ProgressPercentStep) {
  TDataSession session;
  // The percentage is 100 divided by the steps, rounded down: 3 gives 33 and 200 gives 0. Zero
  // steps count as one step of 100 instead of dividing by zero.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {{20, 5}, {3, 33}, {0, 100}, {1, 100}, {200, 0}};
  for (const auto& [steps, percent] : cases) {
    session.SetProgressSteps(steps);
    EXPECT_EQ(session.GetProgressPercentStep(), percent) << steps;
  }
}

TEST(DataSession, PrivateDirFallsBackToTheDefaultDirectory) {
  TDataSession session;
  // The blanks around the path are trimmed and the missing trailing backslash is added.
  session.SetPrivateDir("  C:\\Temp  ");
  EXPECT_EQ(session.GetPrivateDir(), "C:\\Temp\\");
  session.SetPrivateDir("");
  EXPECT_EQ(session.GetPrivateDir(), session.DefaultDir());
}

TEST(DataSession, PasswordsCompareByteForByte) {
  TDataSession session;
  session.AddPassword("Secret");
  session.AddPassword("Secret");
  // Neither the repeated password nor the empty one adds an entry, so the count stays at 1.
  session.AddPassword("");
  EXPECT_EQ(session.PasswordCount(), 1u);
  session.AddPassword("SECRET");  // differs in case: a second entry
  EXPECT_EQ(session.PasswordCount(), 2u);
  EXPECT_TRUE(session.HasPassword("Secret"));
  EXPECT_FALSE(session.HasPassword("secret"));
  // Letters a locale would fold together are still different passwords.
  session.AddPassword("\xC4rger");  // "Ärger" in Windows-1252
  // The bytes C4 and E4 are the capital and small form of one letter in Windows-1252, so a
  // comparison that folds case would find a match here.
  EXPECT_FALSE(session.HasPassword("\xE4rger"));
  EXPECT_FALSE(session.HasPassword("Secret "));
  session.RemovePassword("nothing");
  session.RemovePassword("Secret");
  EXPECT_FALSE(session.HasPassword("Secret"));
  session.RemoveAllPasswords();
  EXPECT_EQ(session.PasswordCount(), 0u);
}

TEST(DataSession, DatabasesAreSharedByPath) {
  lumora_test::TempDir dir;
  TDataSession session;
  TDataDirectory& a = session.OpenDatabase("one", dir.Path());
  // The blanks and the trailing slash are dropped before paths are compared, so a second name
  // leads to the same object and only raises its use count.
  TDataDirectory& b = session.OpenDatabase("two", " " + dir.Path() + "/ ");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.UseCount(), 2);
  EXPECT_EQ(a.GetLocation(), a.Path());
  // Each close takes back one open: the directory stays listed after the first and leaves the
  // session with the second.
  session.CloseDatabase(&a);
  EXPECT_EQ(session.DatabaseCount(), 1u);
  session.CloseDatabase(&a);
  EXPECT_EQ(session.DatabaseCount(), 0u);
  session.CloseDatabase(&a);  // unknown now: ignored
}

TEST(DataSession, PathsDifferingOnlyInCaseShareOneDirectory) {
  TDataSession session;
  TDataDirectory& a = session.OpenDatabase("x", "C:\\Data\\Cat");
  TDataDirectory& b = session.OpenDatabase("y", "c:\\DATA\\cat\\");
  EXPECT_EQ(&a, &b);
}

TEST(DataSession, MemoryDatabaseWithoutDirectoryHasNoPath) {
  TDataSession session;
  // The name MEMORY is what keeps the path empty; the database named db, opened with the same
  // empty directory, gets the default one.
  TDataDirectory& memory = session.OpenDatabase("MEMORY", "");
  EXPECT_EQ(memory.Path(), "");
  TDataDirectory& plain = session.OpenDatabase("db", "");
  EXPECT_EQ(plain.Path(), session.DefaultDir());
  EXPECT_NE(&memory, &plain);
}

TEST(DataSession, RemoteSessionsRefuseCleanly) {
  // A loopback port that is bound but not listening refuses every connect.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one at bind and getsockname reads it back. The
  // socket stays open until after the attempt, which keeps the port from being taken by a
  // listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  TDataSession session;
  session.SetRemote(true);
  session.RemoteAddress = "127.0.0.1";
  // The socket address holds the port in network byte order, while RemotePort is an ordinary
  // number.
  session.RemotePort = ntohs(address.sin_port);
  // Stays LDB_NONE if nothing is thrown, so a connect that succeeds fails the comparison below.
  TErrorCode code = LDB_NONE;
  try {
    session.OpenDatabase("db", "");
  } catch (const ELDBEngineError& e) {
    code = e.ErrorCode;
    EXPECT_EQ(e.ErrorRemoteServer, "127.0.0.1");
  }
  ::close(blocker);
  EXPECT_EQ(code, LDB_REMOTECONNECT);
  EXPECT_EQ(session.DatabaseCount(), 0u);
}

// ---- engine start and stop ------------------------------------------------------

int OpenDescriptorCount() {
  // The count includes the two dot entries and the descriptor of this listing itself. That surplus
  // is the same in each call, so only differences between two counts mean something.
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST(EngineStart, StartTwiceStopOnce) {
  // Brings the engine to a known state whatever ran before; stopping it once more must raise
  // nothing.
  StopEngine();
  EXPECT_EQ(CodeOf([] { StopEngine(); }), LDB_NONE);
  EXPECT_EQ(CodeOf([] { GetEngineSession(); }), LDB_NOTINITIALIZED);
  StartEngine();
  TDataSession* first = &GetEngineSession();
  StartEngine();
  EXPECT_EQ(&GetEngineSession(), first);
  // Starts are not counted: one stop ends the engine after two starts.
  StopEngine();
  EXPECT_FALSE(EngineStarted());
  EXPECT_EQ(CodeOf([] { GetEngineSession(); }), LDB_NOTINITIALIZED);
}

TEST(EngineStart, SessionsSwitchAndFreeSafely) {
  StartEngine();
  TDataSession* engineSession = &GetEngineSession();
  std::unique_ptr<TDataSession> own = CreateDataSession(0);
  SetEngineSession(own.get());
  EXPECT_EQ(&GetEngineSession(), own.get());
  // Freeing the current session also puts the engine's own one back; otherwise GetEngineSession
  // would refer to a destroyed object.
  FreeDataSession(own);
  EXPECT_EQ(own, nullptr);
  EXPECT_EQ(&GetEngineSession(), engineSession);
  std::unique_ptr<TDataSession> none;
  FreeDataSession(none);
  StopEngine();
}

TEST(EngineStart, TheTokenPoolLivesFromStartToStop) {
  // Repeated so that a pool which could be built only once per process would show.
  for (int cycle = 0; cycle < 3; ++cycle) {
    StartEngine();
    EXPECT_TRUE(ExpTokenPoolExists());
    StopEngine();
    EXPECT_FALSE(ExpTokenPoolExists());
  }
}

TEST(EngineStart, CyclesLeaveNothingOpenOrBehind) {
  lumora_test::TempDir dir;
  const int descriptorsBefore = OpenDescriptorCount();
  for (int cycle = 0; cycle < 4; ++cycle) {
    StartEngine();
    EXPECT_TRUE(RecordsBitmapPoolExists());
    EXPECT_EQ(FileList().Count(), 0u);
    TDataSession& session = GetEngineSession();
    // The private directory is the table's folder, so temporary files left there would appear in
    // the listing at the end.
    session.SetPrivateDir(dir.Path());
    TDataDirectory& database = session.OpenDatabase("db", dir.Path());
    TDataTable* table = nullptr;
    // Only the first cycle creates the table; the later ones must be able to open what a stop with
    // the table open left on disk.
    if (cycle == 0) {
      ASSERT_EQ(database.CreateTable("T", false, false, SmallDefinition(true), table), 0);
      ASSERT_EQ(database.CloseTable(table, false, false, false), 0);
    }
    ASSERT_EQ(database.OpenTable("T", false, false, false, false, false, false, table), 0);
    AppendRecord(*table, "c" + std::to_string(cycle));
    table->LockRecord(1);
    // Gives back the read lock that LockRecord keeps, so that the record lock and the held read
    // lock are what the stop has to release.
    table->ReadUnlock();
    table->HoldReadLock();
    EXPECT_FALSE(lumora_test::OfdLockRanges(dir.File("T.DAT")).empty());
    // The engine stops with the table still open: stopping closes it.
    StopEngine();
    EXPECT_FALSE(RecordsBitmapPoolExists());
    EXPECT_TRUE(lumora_test::OfdLockRanges(dir.File("T.DAT")).empty());
    EXPECT_TRUE(lumora_test::OfdLockRanges(dir.File("T.IDX")).empty());
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"T.BLB", "T.DAT", "T.IDX"}));
}

TEST(LibraryGlobals, FreeMemAndNil) {
  int* block = new int(5);
  FreeMemAndNil(block);
  EXPECT_EQ(block, nullptr);
  // The first call set the pointer to null, so this one checks that null is accepted.
  FreeMemAndNil(block);
  EXPECT_EQ(block, nullptr);
}

}  // namespace session_test_local
}  // namespace
}  // namespace ldb::tablestest
