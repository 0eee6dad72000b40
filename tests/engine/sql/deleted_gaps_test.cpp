// INSERT texts into a table whose deleted records are many: each statement
// opens the table without walking those records, and every statement opened
// afterwards still sees exactly the live rows, in physical and key order,
// filtered, counted and summed.
#include <map>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlDeletedGaps : public TSqlFixture {
 protected:
  static std::string Row(int id) {
    return "(" + std::to_string(id) + ", " + std::to_string(id % 7) + ", 'n" + std::to_string(id % 13) + "')";
  }
  void Fill(const std::string& table, int rows) {
    Run("CREATE TABLE " + table + " (ID INTEGER, Grp INTEGER, Name VARCHAR(12), PRIMARY KEY (ID))");
    Run("CREATE INDEX ByGrp ON " + table + " (Grp)");
    Run("START TRANSACTION");
    for (int id = 1; id <= rows; ++id) Run("INSERT INTO " + table + " VALUES " + Row(id));
    Run("COMMIT");
  }
};

TEST_F(SqlDeletedGaps, FreshStatementsSeeTheLiveRows) {
  constexpr int kRows = 600;
  struct TCase {
    const char* Name;
    int DeleteFirst, DeleteLast;       // IDs deleted in one statement
    int RefillFirst, RefillLast, Step;  // IDs inserted again afterwards
  };
  const TCase cases[] = {
      {"a middle run, half filled again", 200, 450, 200, 450, 2},
      {"the first records, a few filled again", 1, 300, 290, 300, 1},
      {"all but the last, a few filled again", 1, 599, 17, 400, 97},
      {"the last records, none filled again", 401, 600, 1, 0, 1},
  };
  int t = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = "g" + std::to_string(t++);
    Fill(table, kRows);
    std::map<int, int> live;  // ID -> Grp
    for (int id = 1; id <= kRows; ++id) live[id] = id % 7;
    Run("DELETE FROM " + table + " WHERE ID >= " + std::to_string(c.DeleteFirst) +
        " AND ID <= " + std::to_string(c.DeleteLast));
    for (int id = c.DeleteFirst; id <= c.DeleteLast; ++id) live.erase(id);
    // Each check runs again after every INSERT of the first few, and after
    // the last: each statement is a fresh open of the table.
    const auto check = [&] {
      TRows byKey, physical, grouped;
      long long sum = 0;
      for (const auto& [id, grp] : live) {
        byKey.push_back(std::to_string(id) + "|" + std::to_string(grp));
        physical.push_back(std::to_string(id));
        if (grp == 3) grouped.push_back(std::to_string(id));
        sum += id;
      }
      ASSERT_EQ(Query("SELECT COUNT(*) FROM " + table), TRows{std::to_string(live.size())});
      EXPECT_EQ(Query("SELECT ID, Grp FROM " + table + " ORDER BY ID"), byKey);
      // No ORDER BY: the table's physical order, which must hold each live
      // row once and no deleted one.
      for (const bool liveCursor : {false, true}) {
        TRows walked = Query("SELECT ID FROM " + table, -1, liveCursor);
        std::sort(walked.begin(), walked.end(), [](const std::string& a, const std::string& b) {
          return std::stoi(a) < std::stoi(b);
        });
        EXPECT_EQ(walked, physical) << "live " << liveCursor;
      }
      EXPECT_EQ(Query("SELECT ID FROM " + table + " WHERE Grp = 3 ORDER BY ID"), grouped);
      EXPECT_EQ(Query("SELECT SUM(ID) FROM " + table + " WHERE Name <> 'zz'"),
                TRows{live.empty() ? "NULL" : std::to_string(sum)});
    };
    check();
    int inserted = 0;
    for (int id = c.RefillFirst; id <= c.RefillLast; id += c.Step) {
      Run("INSERT INTO " + table + " VALUES " + Row(id));
      live[id] = id % 7;
      if (++inserted <= 3) check();
    }
    check();
  }
}

// The CPU time of INSERT texts into the gaps does not grow with the number
// of deleted records: 20,000 deleted against 200, in tables of one size.
TEST_F(SqlDeletedGaps, InsertCostDoesNotFollowTheDeletedRecords) {
  constexpr int kRows = 20400;
  constexpr int kInserts = 150;
  constexpr int kRounds = 3;
  struct TSide {
    std::string Table;
    int DeleteFirst, DeleteLast;
    double Best = 1e9;
  };
  TSide sides[] = {{"few", 10001, 10200}, {"many", 201, 20200}};
  for (TSide& side : sides) {
    Fill(side.Table, kRows);
    Run("DELETE FROM " + side.Table + " WHERE ID >= " + std::to_string(side.DeleteFirst) +
        " AND ID <= " + std::to_string(side.DeleteLast));
  }
  // Rounds alternate, and each side's best round counts: a busy machine
  // slows a round of either side, never speeds one up.
  for (int round = 0; round < kRounds; ++round)
    for (TSide& side : sides) {
      const double start = CpuSeconds();
      Run("START TRANSACTION");
      for (int id = side.DeleteFirst; id < side.DeleteFirst + kInserts; ++id)
        Run("INSERT INTO " + side.Table + " VALUES " + Row(id));
      Run("COMMIT");
      side.Best = std::min(side.Best, CpuSeconds() - start);
      Run("DELETE FROM " + side.Table + " WHERE ID >= " + std::to_string(side.DeleteFirst) +
          " AND ID < " + std::to_string(side.DeleteFirst + kInserts));
    }
  for (const TSide& side : sides)
    EXPECT_EQ(Query("SELECT COUNT(*) FROM " + side.Table),
              TRows{std::to_string(kRows - (side.DeleteLast - side.DeleteFirst + 1))});
  EXPECT_LT(sides[1].Best, 3 * sides[0].Best) << "many " << sides[1].Best << " s, few " << sides[0].Best << " s";
}

}  // namespace
}  // namespace ldb::sqltest
