// Session and database components: the session list, settings, passwords,
// the session lock and the refusal of texts the engine would have to cut.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/engine/components/components_test_support.h"
#include "engine/tables/data_session.h"
#include "tests/support/thread_waits.h"

namespace ldb::componenttest {
namespace {

TEST(TSessionListTest, DefaultSessionByEmptyNameAndAnyCase) {
  TLDBSession& def = GetDefaultSession();
  EXPECT_EQ(def.SessionName(), "Default");
  EXPECT_TRUE(def.IsDefault());
  EXPECT_EQ(TLDBSessionList::Instance().FindSession(""), &def);
  EXPECT_EQ(TLDBSessionList::Instance().FindSession("default"), &def);
  EXPECT_THROW(TLDBSessionList::Instance().GetSession("nobody"), EDatabaseError);
  try {
    TLDBSessionList::Instance().GetSession("nobody");
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message, "Session name nobody is not valid.");
  }
}

TEST(TSessionListTest, NameIsPath) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true}, {"Korvia Database", false}, {"C:Data", true}, {"Data\\Cat", true}, {"plain name", false}};
  for (const auto& [name, path] : cases) EXPECT_EQ(NameIsPath(name), path) << name;
}

class TSessionTest : public TComponentFixture {};

TEST_F(TSessionTest, SettingsReachTheEngineSession) {
  EXPECT_TRUE(Session->Active());
  EXPECT_EQ(Session->Engine().LockRetryCount(), 0);
  Session->SetProgressSteps(101);
  EXPECT_EQ(Session->ProgressSteps(), 20);
  Session->SetProgressSteps(100);
  EXPECT_EQ(Session->Engine().ProgressSteps(), 100);
  Session->SetStrictChangeDetection(true);
  EXPECT_TRUE(Session->Engine().StrictChangeDetection());
  EXPECT_EQ(Session->Engine().IndexBufferBytes, 16384);
  Session->SetIndexBufferBytes(1 << 20);
  EXPECT_EQ(Session->Engine().IndexBufferBytes, 1 << 20);
  Session->SetIndexBufferBytes(-1);
  EXPECT_EQ(Session->IndexBufferBytes(), 0);
  // Activating a second session activates the default one first.
  EXPECT_TRUE(GetDefaultSession().Active());
  EXPECT_NE(&Session->Engine(), &GetDefaultSession().Engine());
}

TEST_F(TSessionTest, PasswordsReachTheEngineWholeAndLongOnesAreRefused) {
  const std::string longest(255, 'p');
  Session->AddPassword(longest);
  EXPECT_TRUE(Session->Engine().HasPassword(longest));
  EXPECT_FALSE(Session->Engine().HasPassword(longest.substr(0, 254)));
  const std::string tooLong(256, 'q');
  try {
    Session->AddPassword(tooLong);
    ADD_FAILURE() << "a 256-character password was accepted";
  } catch (const EDatabaseError& e) {
    // The refusal never repeats the secret.
    EXPECT_EQ(std::string(e.Message).find("qqq"), std::string::npos);
  }
  EXPECT_FALSE(Session->Engine().HasPassword(tooLong.substr(0, 255)));
  Session->DeletePassword(longest);
  EXPECT_FALSE(Session->Engine().HasPassword(longest));
  Session->AddPassword("a");
  Session->DeleteAllPasswords();
  EXPECT_EQ(Session->Engine().PasswordCount(), 0u);
}

TEST_F(TSessionTest, EncryptedTableWithoutPasswordIsRefusedWithoutADialog) {
  TTableDefinition def = Definition({MakeField(1, "ID", kFieldInteger)}, {{"", {1}, true}});
  def.Encrypted = true;
  def.Password = "s3cret";
  TDataTable* created = nullptr;
  ASSERT_EQ(Directory().CreateTable("Secret", false, false, def, created), 0);
  ASSERT_EQ(Directory().CloseTable(created, false, false, false), 0);

  auto table = MakeTable("Secret");
  EXPECT_FALSE(Session->PasswordCallback());
  EXPECT_EQ(enginetest::CodeOf([&] { table->Open(); }), LDB_NOTSUFFTABLERIGHTS);
  // A handler that does nothing answers "no" as well.
  int asked = 0;
  Session->OnPassword = [&](TLDBSession&, bool&) { ++asked; };
  EXPECT_EQ(enginetest::CodeOf([&] { table->Open(); }), LDB_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 1);
  // A handler that adds the password and goes on opens the table.
  Session->OnPassword = [&](TLDBSession& s, bool& go) {
    s.AddPassword("s3cret");
    go = true;
  };
  table->Open();
  EXPECT_TRUE(table->Active());
}

TEST_F(TSessionTest, TextsLongerThanTheEngineTakesAreRefusedNotCut) {
  const std::string longPath = Dir.Path() + "/" + std::string(300, 'x');
  TLDBDatabase other;
  EXPECT_THROW(other.SetDirectory(longPath), EDatabaseError);
  EXPECT_EQ(other.Directory(), "");
  EXPECT_THROW(Session->SetPrivateDir(longPath), EDatabaseError);
  EXPECT_NE(Session->PrivateDir(), longPath.substr(0, 255));
  auto table = MakeTable("KRV_File");
  EXPECT_THROW(table->SetTableName(std::string(256, 't')), EDatabaseError);
  EXPECT_EQ(table->TableName(), "KRV_File");
}

TEST_F(TSessionTest, SessionLockIsCountedPerThread) {
  std::atomic<bool> entered{false};
  std::atomic<pid_t> otherId{0};
  Session->EnterSession();
  Session->EnterSession();  // the same thread enters again
  std::thread other([&] {
    otherId = lumora_test::CurrentThreadId();
    Session->EnterSession();
    entered = true;
    Session->LeaveSession();
  });
  while (otherId == 0) std::this_thread::yield();
  // Looked at once the other thread waits in the kernel for the lock, however
  // late a loaded machine lets it start.
  EXPECT_TRUE(lumora_test::WaitUntilBlockedIn(otherId, {lumora_test::kFutexCall}));
  EXPECT_FALSE(entered.load()) << "a second thread passed a held session lock";
  Session->LeaveSession();
  EXPECT_TRUE(lumora_test::WaitUntilBlockedIn(otherId, {lumora_test::kFutexCall}));
  EXPECT_FALSE(entered.load()) << "the lock was let go while this thread still held it once";
  Session->LeaveSession();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST_F(TSessionTest, DatabaseNamesAndTransactions) {
  TLDBDatabase declared;
  EXPECT_THROW(declared.SetDatabaseName("C:\\Data"), EDatabaseError);
  declared.SetSessionName(Session->SessionName());
  declared.SetDatabaseName("Korvia Database");
  EXPECT_THROW(declared.Open(), EDatabaseError);  // the name is taken in the session
  // Setting the same folder again on a connected database does nothing.
  Database->SetDirectory(Database->Directory());
  EXPECT_THROW(Database->SetDirectory(Dir.Path() + "/other"), EDatabaseError);
  try {
    Database->Commit();
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message, "Database Korvia Database has no active transaction.");
  }
  Database->StartTransaction();
  EXPECT_THROW(Database->StartTransaction(), EDatabaseError);
  Database->Rollback();
  EXPECT_FALSE(Database->InTransaction());
}

TEST_F(TSessionTest, DatasetOnAFolderGetsATemporaryDatabase) {
  auto table = std::make_unique<TLDBTable>();
  table->SetSessionName(Session->SessionName());
  table->SetTableName(Dir.Path() + "/KRV_Keyw.DAT");
  EXPECT_EQ(table->TableName(), "KRV_Keyw.DAT");
  Session->KeepConnections = false;
  table->Open();
  TLDBDatabase* temporary = Session->FindDatabase(table->DatabaseName());
  ASSERT_NE(temporary, nullptr);
  EXPECT_TRUE(temporary->Temporary());
  table->Close();
  // Nobody uses it and it keeps no connection: it is gone.
  EXPECT_EQ(Session->FindDatabase(table->DatabaseName()), nullptr);
  // Deactivating closes the declared database.
  Session->SetActive(false);
  EXPECT_FALSE(Database->Connected());
}

// The default session is a static object: a process that ends with it
// active stops the engine from a static destructor, after every other
// function-local static of the engine may be gone.
TEST(SessionLifetime, AProcessEndingWithTheDefaultSessionActiveExitsCleanly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GetDefaultSession().SetActive(true);
    std::exit(GetDefaultSession().Active() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SessionNames, NameIsPath) {
  EXPECT_TRUE(NameIsPath(""));
  EXPECT_FALSE(NameIsPath("My Catalogue"));
  EXPECT_TRUE(NameIsPath("C:"));
  EXPECT_TRUE(NameIsPath("data\\pictures"));
  EXPECT_TRUE(NameIsPath("\\\\server\\share"));
  EXPECT_FALSE(NameIsPath("data/pictures")) << "'/' alone does not make a path of a database name";
}

}  // namespace
}  // namespace ldb::componenttest
