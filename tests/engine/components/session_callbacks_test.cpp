// A session component's engine session is never a server session: the
// server-flag callbacks installed on it are not asked, also while its
// statements run and its databases open.
#include <vector>

#include "engine/components/ldb_query.h"
#include "engine/tables/data_session.h"
#include "tests/engine/components/components_test_support.h"

namespace ldb::componenttest {
namespace {

class TSessionCallbacksTest : public TComponentFixture {};

TEST_F(TSessionCallbacksTest, ComponentSessionsNeverAskTheServerCallbacks) {
  TDataSession& engine = Session->Engine();
  EXPECT_EQ(engine.ServerFlag(), 0);
  int asked = 0;
  // The callbacks are lambdas without captures, so the counter reaches them through the pointer
  // registered beside them. All four share one counter, and a single zero at the end covers them.
  engine.SetDirectoryCallback(&asked, [](void* o, std::string&) { ++*static_cast<int*>(o); });
  engine.SetDatabaseDirectoryCallback(&asked,
                                      [](void* o, const std::string&, std::string&) { ++*static_cast<int*>(o); });
  engine.SetDatabaseFlagCallback(&asked, [](void* o, const std::string&, bool&) { ++*static_cast<int*>(o); });
  engine.SetStatementCheckCallback(&asked, [](void* o, TStatementClass) { ++*static_cast<int*>(o); });

  // One row is enough to give both statements something to do: the SELECT counts it and the DELETE
  // then removes it.
  InsertRows(Directory(), "KRV_Keyw", {{Text(kKeywordName, "Alpha"), Int(kGroupID, 1)}});
  TLDBQuery q;
  q.SetSessionName(Session->SessionName());
  q.SetDatabaseName("Korvia Database");
  q.SetSQLText("SELECT * FROM \"KRV_Keyw.DAT\"");
  q.Open();
  EXPECT_EQ(q.RecordCount(), 1);
  q.Close();
  q.SetSQLText("DELETE FROM \"KRV_Keyw.DAT\"");
  q.ExecuteStatement();
  EXPECT_EQ(q.RowsAffected(), 1);

  std::string directory;
  bool flag = false;
  // Now the callbacks are requested directly. Each call must return false although a handler is
  // installed, and directory must stay untouched.
  EXPECT_FALSE(engine.DoDirectoryCallback(directory));
  EXPECT_FALSE(engine.DoDatabaseDirectoryCallback("Korvia Database", directory));
  EXPECT_FALSE(engine.DoDatabaseFlagCallback("Korvia Database", flag));
  EXPECT_FALSE(engine.DoStatementCheck(TStatementClass::Delete));
  // Checked last, so it covers the statements as well as the direct calls.
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(directory.empty());
}

}  // namespace
}  // namespace ldb::componenttest
