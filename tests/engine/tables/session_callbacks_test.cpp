// The four callbacks of a session made for a database server: they reach
// their owner only in such a session, and only while installed.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tables/data_session.h"

namespace ldb {
namespace {

// The callbacks get this object back as a void pointer, so it must outlive every call made through
// the session. Both maps know only Photos, so at() throws for another name.
struct TServerOwner {
  std::string MemoryDirectory = "/srv/memory/";
  std::map<std::string, std::string> Directories = {{"Photos", "/srv/photos/"}};
  std::map<std::string, bool> Flags = {{"Photos", true}};
  std::vector<TStatementClass> Statements;
};

// None of the lambdas captures anything, so state travels only through the pointer registered
// beside each one, which has to be a TServerOwner for the cast to hold.
void InstallAll(TDataSession& session, TServerOwner& owner) {
  session.SetDirectoryCallback(&owner, [](void* o, std::string& directory) {
    directory = static_cast<TServerOwner*>(o)->MemoryDirectory;
  });
  session.SetDatabaseDirectoryCallback(&owner, [](void* o, const std::string& database, std::string& directory) {
    directory = static_cast<TServerOwner*>(o)->Directories.at(database);
  });
  session.SetDatabaseFlagCallback(&owner, [](void* o, const std::string& database, bool& flag) {
    flag = static_cast<TServerOwner*>(o)->Flags.at(database);
  });
  session.SetStatementCheckCallback(&owner, [](void* o, TStatementClass operation) {
    static_cast<TServerOwner*>(o)->Statements.push_back(operation);
  });
}

TEST(TSessionServerCallbacks, ReachTheOwnerInAServerSession) {
  // The argument 1 makes this a server session. With the default constructor, as in the next test,
  // the same installed callbacks are not called.
  TDataSession session(1);
  TServerOwner owner;
  InstallAll(session, owner);
  std::string directory;
  EXPECT_TRUE(session.DoDirectoryCallback(directory));
  EXPECT_EQ(directory, "/srv/memory/");
  EXPECT_TRUE(session.DoDatabaseDirectoryCallback("Photos", directory));
  EXPECT_EQ(directory, "/srv/photos/");
  bool flag = false;
  EXPECT_TRUE(session.DoDatabaseFlagCallback("Photos", flag));
  EXPECT_TRUE(flag);
  for (TStatementClass c : {TStatementClass::Select, TStatementClass::Insert, TStatementClass::Update,
                            TStatementClass::Delete, TStatementClass::Create, TStatementClass::Alter,
                            TStatementClass::Drop})
    EXPECT_TRUE(session.DoStatementCheck(c));
  ASSERT_EQ(owner.Statements.size(), 7u);
  // Checks the order of the calls and the numbers of the enumerators together: Select, pushed
  // first, must be 0, Insert 1, and so on up to Drop at 6.
  for (std::size_t i = 0; i < owner.Statements.size(); ++i) EXPECT_EQ(int(owner.Statements[i]), int(i));
  // What the owner raises reaches the caller.
  EXPECT_THROW(session.DoDatabaseDirectoryCallback("Unknown", directory), std::out_of_range);
}

TEST(TSessionServerCallbacks, DoNothingWithoutTheServerFlagOrACallback) {
  TServerOwner owner;
  {
    // Every session of the system: the callbacks are never asked.
    TDataSession session;
    InstallAll(session, owner);
    // A value the callback would overwrite: a false result must also leave the caller's argument
    // as it was.
    std::string directory = "kept";
    bool flag = false;
    EXPECT_FALSE(session.DoDirectoryCallback(directory));
    EXPECT_FALSE(session.DoDatabaseDirectoryCallback("Photos", directory));
    EXPECT_FALSE(session.DoDatabaseFlagCallback("Photos", flag));
    EXPECT_FALSE(session.DoStatementCheck(TStatementClass::Drop));
    EXPECT_EQ(directory, "kept");
    EXPECT_FALSE(flag);
  }
  // The other half: the flag is set but no callback is installed yet, and the answer is false
  // again.
  TDataSession server(1);
  std::string directory = "kept";
  bool flag = false;
  EXPECT_FALSE(server.DoDirectoryCallback(directory));
  EXPECT_FALSE(server.DoDatabaseDirectoryCallback("Photos", directory));
  EXPECT_FALSE(server.DoDatabaseFlagCallback("Photos", flag));
  EXPECT_FALSE(server.DoStatementCheck(TStatementClass::Select));
  // Installed, then removed again.
  InstallAll(server, owner);
  // A null function removes the callback even though an owner is still passed with it.
  server.SetDirectoryCallback(&owner, nullptr);
  server.SetStatementCheckCallback(&owner, nullptr);
  EXPECT_FALSE(server.DoDirectoryCallback(directory));
  EXPECT_FALSE(server.DoStatementCheck(TStatementClass::Select));
  EXPECT_EQ(directory, "kept");
  EXPECT_TRUE(owner.Statements.empty());
  // Removal is per callback: the flag callback was not taken away with the other two and still
  // answers.
  EXPECT_TRUE(server.DoDatabaseFlagCallback("Photos", flag));
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace ldb
