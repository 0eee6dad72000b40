// INSERT texts into a table whose deleted records are many: each statement
// opens the table without walking those records, and every statement opened
// afterwards still sees exactly the live rows, in physical and key order,
// filtered, counted and summed. Single-row statements by key beside the
// deleted records copy the live records' bitmap one statement worked out:
// whatever changes which rows are live (here, in a transaction rolled back,
// in another session or process) the next statement answers for the rows
// as they are, and none pays for the deleted records.
#include <array>
#include <map>

#include "engine/cursor/cursor_changes.h"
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

  // Tables of one size, "few" with 200 records deleted and "many" with
  // 20,000, and the best CPU seconds of three rounds of `round` on each
  // (`after` follows each round, untimed). Rounds alternate, and each
  // side's best round counts: a busy machine slows a round of either side,
  // never speeds one up.
  struct TSide {
    std::string Table;
    int DeleteFirst, DeleteLast;
    double Best = 1e9;
  };
  static constexpr int kCostRows = 20400;
  template <class Round, class After = void (*)(const TSide&)>
  std::array<TSide, 2> BestBesideFewAndMany(Round&& round, After&& after = [](const TSide&) {}) {
    std::array<TSide, 2> sides{TSide{"few", 10001, 10200}, TSide{"many", 201, 20200}};
    for (TSide& side : sides) {
      Fill(side.Table, kCostRows);
      Run("DELETE FROM " + side.Table + " WHERE ID >= " + std::to_string(side.DeleteFirst) +
          " AND ID <= " + std::to_string(side.DeleteLast));
    }
    for (int k = 0; k < 3; ++k)
      for (TSide& side : sides) {
        const double start = CpuSeconds();
        round(side);
        side.Best = std::min(side.Best, CpuSeconds() - start);
        after(side);
      }
    return sides;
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
  constexpr int kInserts = 150;
  const auto sides = BestBesideFewAndMany([&](const TSide& side) {
    Run("START TRANSACTION");
    for (int id = side.DeleteFirst; id < side.DeleteFirst + kInserts; ++id)
      Run("INSERT INTO " + side.Table + " VALUES " + Row(id));
    Run("COMMIT");
  }, [&](const TSide& side) {
    Run("DELETE FROM " + side.Table + " WHERE ID >= " + std::to_string(side.DeleteFirst) +
        " AND ID < " + std::to_string(side.DeleteFirst + kInserts));
  });
  for (const TSide& side : sides)
    EXPECT_EQ(Query("SELECT COUNT(*) FROM " + side.Table),
              TRows{std::to_string(kCostRows - (side.DeleteLast - side.DeleteFirst + 1))});
  EXPECT_LT(sides[1].Best, 3 * sides[0].Best) << "many " << sides[1].Best << " s, few " << sides[0].Best << " s";
}

// Each step changes which rows are live (or, an UPDATE, only values), and
// then every key of the table and a few past it is read by its own SELECT
// text, changed by its own UPDATE text, and the whole table is walked,
// filtered and counted: each answer is the model's. The statements before
// each step have worked out the live records; most steps fill a gap and
// delete a live row, which leaves the counts of records and of live ones as
// they were, so a change that left that bitmap standing shows as a deleted
// row served or a live one missing.
TEST_F(SqlDeletedGaps, SingleRowStatementsFollowEveryChangeOfTheLiveRows) {
  constexpr int kRows = 240;
  constexpr int kProbeLast = kRows + 40;  // appended rows take IDs up to here
  struct TLive {
    int Grp;
    std::string Name;
  };
  Fill("m", kRows);
  std::map<int, TLive> model;  // the live rows by ID
  const auto rowOf = [](int id) { return TLive{id % 7, "n" + std::to_string(id % 13)}; };
  for (int id = 1; id <= kRows; ++id) model[id] = rowOf(id);
  int round = 0;
  const auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ++round;
    for (int id = 1; id <= kProbeLast; ++id) {
      const auto at = model.find(id);
      const TRows expected = at == model.end() ? TRows{} : TRows{std::to_string(at->second.Grp)};
      ASSERT_EQ(Query("SELECT Grp FROM m WHERE ID = " + std::to_string(id)), expected) << "ID " << id;
    }
    // Every seventh key of the round changed by its own text.
    for (int id = round % 7 + 1; id <= kProbeLast; id += 7) {
      const auto at = model.find(id);
      ASSERT_EQ(Run("UPDATE m SET Grp = Grp + 1 WHERE ID = " + std::to_string(id)), at == model.end() ? 0 : 1)
          << "ID " << id;
      if (at != model.end()) ++at->second.Grp;
    }
    // The whole table, and a condition no index answers (every record the
    // live set names is read).
    TRows all, filtered;
    for (const auto& [id, row] : model) {
      all.push_back(std::to_string(id) + "|" + std::to_string(row.Grp) + "|" + row.Name);
      if (row.Name < "n5") filtered.push_back(std::to_string(id));
    }
    const auto byId = [](TRows rows) {
      std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a) < std::stoi(b);
      });
      return rows;
    };
    EXPECT_EQ(byId(Query("SELECT ID, Grp, Name FROM m")), all);
    EXPECT_EQ(byId(Query("SELECT ID FROM m WHERE Name < 'n5'")), filtered);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM m WHERE Name <> 'zz'"), TRows{std::to_string(model.size())});
  };
  const auto remove = [&](int first, int last) {
    for (int id = first; id <= last; ++id) model.erase(id);
    return "DELETE FROM m WHERE ID >= " + std::to_string(first) + " AND ID <= " + std::to_string(last);
  };
  const auto add = [&](int id) {
    model[id] = rowOf(id);
    return "INSERT INTO m (ID, Grp, Name) VALUES " + Row(id);
  };
  // A gap filled, then a live row deleted: the new row takes the record the
  // free list offers, which the deleted one does not give back.
  const auto swap = [&](int gap, int live) { return std::vector<std::string>{add(gap), remove(live, live)}; };
  const auto runAll = [&](const std::vector<std::string>& texts) {
    for (const std::string& sql : texts) Run(sql);
  };
  // A cursor of the table open beside the statements keeps the table open
  // (and what they worked out with it) across each step, and swaps rows
  // itself, in key order with no filter: it works out no live set of its
  // own, so the statements' bitmap is all there is to go stale.
  std::unique_ptr<TDataCursor> writer;
  const auto openWriter = [&] {
    writer = std::make_unique<TDataCursor>(*Directory);
    writer->SetTableName("m");
    writer->Open();
    writer->SetIndexNumber(0);
  };
  const auto cursorSwap = [&](int gap, int live) {
    std::vector<std::uint8_t> image(writer->Layout().RecordSize), found(writer->Layout().RecordSize);
    const auto put = [&](int id) {
      writer->Changes().InitRecordDefaults(image.data());
      std::uint8_t value[4];
      StoreLE32(value, std::uint32_t(id));
      writer->Fields().SetField(1, image.data(), false, false, value);
      StoreLE32(value, std::uint32_t(rowOf(id).Grp));
      writer->Fields().SetField(2, image.data(), false, false, value);
      std::uint8_t text[13] = {};
      std::memcpy(text, rowOf(id).Name.data(), rowOf(id).Name.size());
      writer->Fields().SetField(3, image.data(), false, false, text);
    };
    put(gap);
    writer->Changes().AppendRecord(image.data(), false);
    model[gap] = rowOf(gap);
    put(live);
    ASSERT_TRUE(writer->FindKey(image.data(), false, 1, 0, false, found.data())) << "ID " << live;
    writer->Changes().DeleteRecord(found.data(), false);
    model.erase(live);
  };
  // Another session of this process, and another process: each with files
  // and caches of its own, as a second program on the table.
  const auto otherSession = [&](const std::vector<std::string>& texts) {
    TDataSession session;
    session.SetLockRetryCount(0);
    session.SetPrivateDir(Dir.Path());
    TDataDirectory& directory = session.OpenDatabase("db", Dir.Path());
    for (const std::string& sql : texts) RunStatement(directory, sql);
  };
  const auto otherProcess = [&](const std::vector<std::string>& texts) {
    return WaitForPeer(StartPeer(Dir.Path(), [&](TDataDirectory& directory) {
      directory.Session().SetLockRetryCount(0);
      for (const std::string& sql : texts) RunStatement(directory, sql);
      return 0;
    }));
  };

  openWriter();
  check("filled");
  Run(remove(40, 180));
  check("a run deleted");
  runAll(swap(100, 7));
  check("swapped by texts");
  cursorSwap(101, 8);
  check("swapped by a cursor");
  Run("UPDATE m SET Name = 'u' WHERE ID >= 190 AND ID <= 200");
  for (int id = 190; id <= 200; ++id) model[id].Name = "u";
  check("values changed, none deleted");

  // The rollback takes back the rows and the check's UPDATE texts too.
  const std::map<int, TLive> beforeTransaction = model;
  Run("START TRANSACTION");
  cursorSwap(41, 9);
  check("swapped inside a transaction");
  Run("ROLLBACK");
  model = beforeTransaction;
  check("rolled back");
  Run("START TRANSACTION");
  cursorSwap(42, 10);
  Run("COMMIT");
  check("committed");

  otherSession(swap(43, 11));
  check("swapped by another session");
  ASSERT_EQ(otherProcess(swap(44, 12)), 0);
  check("swapped by another process");

  // Every gap filled, then rows appended past the last record.
  std::vector<int> gaps;
  for (int id = 1; id <= kRows; ++id)
    if (!model.count(id)) gaps.push_back(id);
  Run("START TRANSACTION");
  for (const int id : gaps) Run(add(id));
  for (int id = kRows + 1; id <= kRows + 30; ++id) Run(add(id));
  Run("COMMIT");
  check("gaps filled, rows appended");
  Run(remove(kRows + 5, kRows + 25));
  Run(remove(12, 14));
  check("appended rows deleted");
  cursorSwap(kRows + 6, 15);
  check("an appended row's record taken again");

  writer.reset();
  Run("ALTER TABLE m ADD COLUMN Extra INTEGER");
  openWriter();
  check("restructured");
  Run(remove(30, 90));
  check("deleted after the restructure");
  cursorSwap(31, 95);
  check("swapped after the restructure");
  Run("DELETE FROM m");
  model.clear();
  for (const int id : {3, 4, 5, 6}) Run(add(id));
  Run(remove(4, 5));
  check("emptied, refilled, deleted again");
}

// The CPU time of single-row SELECT texts by key does not grow with the
// number of deleted records: 20,000 deleted against 200, in tables of one
// size.
TEST_F(SqlDeletedGaps, SelectCostDoesNotFollowTheDeletedRecords) {
  constexpr int kSelects = 300;
  // Live keys on both sides, below the deleted run of either.
  const auto sides = BestBesideFewAndMany([&](const TSide& side) {
    for (int k = 0; k < kSelects; ++k) {
      const int id = 1 + (k * 37) % 200;
      ASSERT_EQ(Query("SELECT Grp FROM " + side.Table + " WHERE ID = " + std::to_string(id)),
                TRows{std::to_string(id % 7)});
    }
  });
  EXPECT_LT(sides[1].Best, 2 * sides[0].Best) << "many " << sides[1].Best << " s, few " << sides[0].Best << " s";
}

}  // namespace
}  // namespace ldb::sqltest
