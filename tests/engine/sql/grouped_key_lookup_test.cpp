// A join grouped on the unique key of its inner table, with counts of the
// outer table's rows (the keyword search's shape), is answered from the
// outer rows and the inner index, and reads the inner records of the kept
// rows alone. Its rows, their order, their count before the row limit and
// the rows links without a partner drop are those of the general road
// (NOJOINOPTIMIZE) and of SQLite.
#include <functional>
#include <random>

#include <ctime>
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {
namespace grouped_key_lookup_test_local {  // apart from the names of the other sources of a unity batch

class GroupedKeyLookup : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    const char* f = "CREATE TABLE f (FileID INTEGER, D INTEGER, N VARCHAR(8), T INTEGER, PRIMARY KEY (FileID))";
    const char* l = "CREATE TABLE l (ID INTEGER, FileID INTEGER, KeywordID INTEGER, PRIMARY KEY (ID))";
    for (const char* sql : {f, l}) {
      Run(sql);
      Oracle.Exec(sql);
    }
    Run("CREATE INDEX ByKeywordID ON l (KeywordID)");
    Run("CREATE INDEX ByFileID ON l (FileID)");
    Run("CREATE INDEX ByT ON f (T)");
  }

  // Random files (some IDs missing, so some links dangle) and links (some
  // repeated, some with no keyword, a few with no file); `byFile` writes
  // the links in the order of their files, as a catalogue does.
  void Fill(std::uint32_t seed, int files, int links, bool byFile = false) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const char* const names[] = {"'apple'", "'Apple'", "'fig'", "'kiwi'", "NULL"};
    std::vector<std::string> inserts;
    for (int id = 1; id <= files; ++id) {
      if (pick(7) == 0) continue;
      inserts.push_back("INSERT INTO f VALUES (" + std::to_string(id) + ", " + std::to_string(pick(9)) + ", " +
                        names[pick(5)] + ", " + std::to_string(pick(3)) + ")");
    }
    std::vector<std::pair<int, std::string>> linked;
    for (int id = 1; id <= links; ++id) {
      const int number = pick(25) == 0 ? 0 : pick(files + 3) + 1;
      const std::string file = number == 0 ? "NULL" : std::to_string(number);
      const std::string keyword = pick(12) == 0 ? "NULL" : std::to_string(pick(6) + 1);
      linked.emplace_back(number, "INSERT INTO l VALUES (" + std::to_string(id) + ", " + file + ", " + keyword + ")");
    }
    if (byFile)
      std::stable_sort(linked.begin(), linked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [number, sql] : linked) inserts.push_back(std::move(sql));
    Run("START TRANSACTION");
    for (const std::string& sql : inserts) {
      Run(sql);
      Oracle.Exec(sql);
    }
    Run("COMMIT");
  }

  using TRun = TLimitedRun;
  TRun Select(const std::string& sql, std::int32_t maxRows) { return SelectLimited(sql, maxRows, true); }

  TSqliteOracle Oracle;
};

// The statements of the shape, with SQLite's text (the tie order the
// engine's sort gives, by the grouped key, written out).
struct TShape {
  std::string Engine;
  std::string Oracle;
  // SQLite's order among rows the engine orders by their arrival is its own.
  bool Ordered = true;
};

std::vector<TShape> Shapes() {
  const std::string join = " FROM f INNER JOIN l ON (l.FileID = f.FileID) WHERE (l.KeywordID IN (2, 3, 5)) ";
  const std::string joinAll = " FROM f INNER JOIN l ON (l.FileID = f.FileID) ";
  const std::string select = "SELECT DISTINCT f.FileID, f.D, f.N, Count(KeywordID) AS Score";
  std::vector<TShape> shapes = {
      {select + join + "GROUP BY f.FileID ORDER BY Score DESC",
       select + join + "GROUP BY f.FileID ORDER BY Score DESC, f.FileID"},
      {select + join + "GROUP BY f.FileID", select + join + "GROUP BY f.FileID ORDER BY f.FileID"},
      {select + join + "GROUP BY f.FileID ORDER BY FileID", select + join + "GROUP BY f.FileID ORDER BY f.FileID"},
      {select + join + "GROUP BY f.FileID ORDER BY FileID DESC",
       select + join + "GROUP BY f.FileID ORDER BY f.FileID DESC"},
      {select + join + "GROUP BY f.FileID HAVING Count(KeywordID)>=2 ORDER BY Score DESC",
       select + join + "GROUP BY f.FileID HAVING Count(KeywordID)>=2 ORDER BY Score DESC, f.FileID"},
      {select + join + "GROUP BY f.FileID HAVING Count(KeywordID)>=2",
       select + join + "GROUP BY f.FileID HAVING Count(KeywordID)>=2 ORDER BY f.FileID"},
      // Ordered by a column of the files: every kept group's row is filled
      // and sorted, HAVING first (of the count alone, answered once per
      // count; or reading the key too).
      {select + join + "GROUP BY f.FileID ORDER BY D", select + join + "GROUP BY f.FileID ORDER BY f.D, f.FileID"},
      {select + join + "GROUP BY f.FileID HAVING Count(KeywordID)>=3 ORDER BY D",
       select + join + "GROUP BY f.FileID HAVING Count(KeywordID)>=3 ORDER BY f.D, f.FileID"},
      {select + join + "GROUP BY f.FileID HAVING Count(KeywordID)=2 ORDER BY D DESC, Score",
       select + join + "GROUP BY f.FileID HAVING Count(KeywordID)=2 ORDER BY f.D DESC, Score, f.FileID"},
      {select + join + "GROUP BY f.FileID HAVING Count(KeywordID)>=2 AND f.FileID > 20 ORDER BY D",
       select + join + "GROUP BY f.FileID HAVING Count(KeywordID)>=2 AND f.FileID > 20 ORDER BY f.D, f.FileID"},
      // Not the shape (the condition reads other columns of the files): the
      // general road, kept as it was.
      {select + join + "and (f.T=1) GROUP BY f.FileID ORDER BY Score DESC",
       select + join + "and (f.T=1) GROUP BY f.FileID ORDER BY Score DESC, f.FileID"},
      // COUNT(*) beside COUNT of a column with NULLs, every link.
      {"SELECT f.FileID, COUNT(*) AS Links, COUNT(l.KeywordID) AS Keywords, f.N" + joinAll +
           "GROUP BY f.FileID ORDER BY Keywords, Links DESC",
       "SELECT f.FileID, COUNT(*) AS Links, COUNT(l.KeywordID) AS Keywords, f.N" + joinAll +
           "GROUP BY f.FileID ORDER BY Keywords, Links DESC, f.FileID"},
      // The links table written first drives all the same.
      {"SELECT f.FileID, f.N, COUNT(l.ID) AS C FROM l INNER JOIN f ON (f.FileID = l.FileID) "
       "WHERE l.KeywordID = 4 GROUP BY f.FileID ORDER BY C DESC",
       "SELECT f.FileID, f.N, COUNT(l.ID) AS C FROM l INNER JOIN f ON (f.FileID = l.FileID) "
       "WHERE l.KeywordID = 4 GROUP BY f.FileID ORDER BY C DESC, f.FileID"},
      // Ungrouped, ordered by the key: a row for each link (files linked
      // twice come twice), none for a link without its file.
      {"SELECT f.FileID, f.D, f.N FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID IN (2, 3, 5)) "
       "ORDER BY f.FileID",
       "SELECT f.FileID, f.D, f.N FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID IN (2, 3, 5))",
       false},
      {"SELECT f.D, f.FileID FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID = 3) "
       "ORDER BY f.FileID DESC",
       "SELECT f.D, f.FileID FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID = 3)", false},
  };
  return shapes;
}

TEST_F(GroupedKeyLookup, RowsOrderAndCountAreTheGeneralRoadsAndSQLites) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    Run("DELETE FROM f");
    Run("DELETE FROM l");
    Oracle.Exec("DELETE FROM f");
    Oracle.Exec("DELETE FROM l");
    // Fewer of the keywords' links than files: the links drive, as in a
    // catalogue. The last run's links come in their files' order.
    Fill(seed, 60 * static_cast<int>(seed), 80 * static_cast<int>(seed), seed == 4);
    for (const TShape& shape : Shapes()) {
      const TRows all = Query(shape.Engine);
      TRows sorted = all, theirs = Oracle.Rows(shape.Oracle);
      if (!shape.Ordered) {
        std::sort(sorted.begin(), sorted.end());
        std::sort(theirs.begin(), theirs.end());
      }
      EXPECT_EQ(sorted, theirs) << seed << ": " << shape.Engine;
      for (const std::int32_t limit : {-1, 0, 1, 3, 7, 1000}) {
        const TRun fast = Select(shape.Engine, limit);
        const TRun plain = Select(shape.Engine + " NOJOINOPTIMIZE", limit);
        EXPECT_EQ(fast.Rows, plain.Rows) << seed << " " << limit << ": " << shape.Engine;
        EXPECT_EQ(fast.Before, plain.Before) << seed << " " << limit << ": " << shape.Engine;
        const TRows first(all.begin(), all.begin() + std::min<std::ptrdiff_t>(
                                                         limit < 0 ? 1 << 30 : limit, std::ptrdiff_t(all.size())));
        EXPECT_EQ(fast.Rows, first) << seed << " " << limit << ": " << shape.Engine;
      }
    }
  }
}

// Files enough for many leaves of their index, linked densely or sparsely
// (keys several leaves apart, keys past the last file): the keys asked in
// one walk along the leaves give the general road's rows and SQLite's.
TEST_F(GroupedKeyLookup, KeysAcrossManyIndexLeavesAreTheGeneralRoadsAndSQLites) {
  for (const auto& [files, links] : {std::pair{3000, 300}, std::pair{3000, 5000}, std::pair{4000, 12}}) {
    Run("DELETE FROM f");
    Run("DELETE FROM l");
    Oracle.Exec("DELETE FROM f");
    Oracle.Exec("DELETE FROM l");
    Fill(std::uint32_t(files + links), files, links);
    for (const TShape& shape : Shapes()) {
      TRows all = Query(shape.Engine), theirs = Oracle.Rows(shape.Oracle);
      const TRun plain = Select(shape.Engine + " NOJOINOPTIMIZE", -1);
      EXPECT_EQ(all, plain.Rows) << files << " " << links << ": " << shape.Engine;
      if (!shape.Ordered) {
        std::sort(all.begin(), all.end());
        std::sort(theirs.begin(), theirs.end());
      }
      EXPECT_EQ(all, theirs) << files << " " << links << ": " << shape.Engine;
    }
  }
}

// An index on the links' keyword and file gives the keywords' files from its
// keys alone: deleted links, links without a keyword or a file, dangling
// files, lists that name a keyword twice or a missing one give the rows
// the same links without that index give, the general road's and SQLite's.
TEST_F(GroupedKeyLookup, KeywordFileIndexGivesTheRowsOfTheRecords) {
  Fill(21, 400, 900);
  const std::string deleted = "DELETE FROM l WHERE (ID > 100 AND ID < 250) OR FileID < 40 OR KeywordID = 6";
  Run(deleted);
  Oracle.Exec(deleted);
  const std::string from = " FROM f INNER JOIN l ON (l.FileID = f.FileID) ";
  struct TCase {
    std::string Where;
    std::string Tail;
  };
  const std::vector<TCase> cases = {
      {"WHERE (l.KeywordID IN (2, 3, 5)) ", "ORDER BY Score DESC"},
      {"WHERE (l.KeywordID IN (5, 3, 3, 9, 2, 5)) ", "ORDER BY Score DESC"},
      {"WHERE (l.KeywordID IN (9, 10)) ", "ORDER BY Score DESC"},
      {"WHERE (l.KeywordID = 4) ", "ORDER BY Score DESC"},
      {"WHERE (l.KeywordID IN (1, 2, 3, 4, 5, 6)) ", "ORDER BY Score DESC"},
      {"WHERE (l.KeywordID IN (2, 3, 5)) ", ""},
      {"WHERE (l.KeywordID IN (6, 1, 2)) ", "HAVING COUNT(l.FileID)>=2 ORDER BY Score DESC"},
      {"WHERE (l.KeywordID IN (2, 3, 5)) ", "HAVING Count(KeywordID)>=3 ORDER BY Score DESC"},
      // All of several keywords, ordered by a column of the files; a list
      // that names one twice, one missing, or one alone.
      {"WHERE (l.KeywordID IN (2, 3, 5)) ", "HAVING Count(KeywordID)>=3 ORDER BY D"},
      {"WHERE (l.KeywordID IN (2, 3)) ", "HAVING Count(KeywordID)>=2 ORDER BY D DESC"},
      {"WHERE (l.KeywordID IN (3, 2, 3)) ", "HAVING Count(KeywordID)>=3 ORDER BY D"},
      {"WHERE (l.KeywordID IN (2, 9)) ", "HAVING Count(KeywordID)>=2 ORDER BY D"},
      {"WHERE (l.KeywordID IN (6, 2)) ", "HAVING Count(KeywordID)>=2 ORDER BY D"},
      {"WHERE (l.KeywordID = 4) ", "HAVING Count(KeywordID)>=1 ORDER BY D"},
      {"WHERE (l.KeywordID IN (1, 2, 3, 4)) ", "HAVING Count(KeywordID)=2 ORDER BY Score DESC"},
  };
  const auto engineText = [&](const TCase& c) {
    return "SELECT f.FileID, f.N, f.D, Count(KeywordID) AS Score, COUNT(*) AS Links, COUNT(l.FileID) AS Files" + from +
           c.Where + "GROUP BY f.FileID " + c.Tail;
  };
  const auto oracleText = [&](const TCase& c) {
    return "SELECT f.FileID, f.N, f.D, Count(KeywordID) AS Score, COUNT(*) AS Links, COUNT(l.FileID) AS Files" + from +
           c.Where + "GROUP BY f.FileID " + c.Tail + (c.Tail.find("ORDER BY") == std::string::npos ? "ORDER BY " : ", ") +
           "f.FileID";
  };
  const std::vector<std::int32_t> limits = {-1, 0, 1, 5, 40, 1000};
  std::vector<std::vector<TRun>> withIndex(cases.size());
  Run("CREATE INDEX ByKeywordFile ON l (KeywordID, FileID)");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Query(engineText(cases[i])), Oracle.Rows(oracleText(cases[i]))) << engineText(cases[i]);
    for (const std::int32_t limit : limits) {
      withIndex[i].push_back(Select(engineText(cases[i]), limit));
      const TRun plain = Select(engineText(cases[i]) + " NOJOINOPTIMIZE", limit);
      EXPECT_EQ(withIndex[i].back().Rows, plain.Rows) << limit << ": " << engineText(cases[i]);
      EXPECT_EQ(withIndex[i].back().Before, plain.Before) << limit << ": " << engineText(cases[i]);
    }
  }
  // Ungrouped, ordered by the file's key: a row for each link, its keys
  // taken from the index too.
  const std::vector<std::string> linkRows = {
      "SELECT f.FileID, f.D, f.N FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID IN (2, 3, 5)) "
      "ORDER BY f.FileID",
      "SELECT f.FileID, f.D FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID IN (5, 3, 3, 9)) "
      "ORDER BY f.FileID DESC",
      "SELECT f.N, f.FileID FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID = 4) ORDER BY f.FileID",
      "SELECT f.FileID FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID = 6) ORDER BY f.FileID",
  };
  std::vector<std::vector<TRun>> linksWithIndex(linkRows.size());
  for (std::size_t i = 0; i < linkRows.size(); ++i) {
    const std::string& sql = linkRows[i];
    TRows ours = Query(sql), theirs = Oracle.Rows(sql.substr(0, sql.find(" ORDER BY")));
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << sql;
    for (const std::int32_t limit : limits) {
      linksWithIndex[i].push_back(Select(sql, limit));
      const TRun plain = Select(sql + " NOJOINOPTIMIZE", limit);
      EXPECT_EQ(linksWithIndex[i].back().Rows, plain.Rows) << limit << ": " << sql;
      EXPECT_EQ(linksWithIndex[i].back().Before, plain.Before) << limit << ": " << sql;
    }
  }
  Run("DROP INDEX l.ByKeywordFile");
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (std::size_t k = 0; k < limits.size(); ++k) {
      const TRun records = Select(engineText(cases[i]), limits[k]);
      EXPECT_EQ(withIndex[i][k].Rows, records.Rows) << limits[k] << ": " << engineText(cases[i]);
      EXPECT_EQ(withIndex[i][k].Before, records.Before) << limits[k] << ": " << engineText(cases[i]);
    }
  for (std::size_t i = 0; i < linkRows.size(); ++i)
    for (std::size_t k = 0; k < limits.size(); ++k) {
      const TRun records = Select(linkRows[i], limits[k]);
      EXPECT_EQ(linksWithIndex[i][k].Rows, records.Rows) << limits[k] << ": " << linkRows[i];
      EXPECT_EQ(linksWithIndex[i][k].Before, records.Before) << limits[k] << ": " << linkRows[i];
    }
}

// The best CPU seconds of each of two runs over alternating rounds: a busy
// machine slows both alike.
std::pair<double, double> BestCpuOfAlternating(const std::function<void()>& first,
                                               const std::function<void()>& second) {
  double a = 1e9, b = 1e9;
  for (int i = 0; i < 3; ++i) {
    double start = CpuSeconds();
    first();
    a = std::min(a, CpuSeconds() - start);
    start = CpuSeconds();
    second();
    b = std::min(b, CpuSeconds() - start);
  }
  return {a, b};
}

// The page of a large grouping reads only its own rows' records and sorts
// only the groups' counts: it costs a fraction of the general road, which
// stores every joined row and sorts them twice (a half in a Release
// build, where the statement's own start weighs more; a fifth with
// sanitizers).
TEST_F(GroupedKeyLookup, AGroupedPageCostsAFractionOfTheGeneralRoad) {
  Fill(11, 5000, 5000);
  const std::string select =
      "SELECT f.FileID, f.N, f.D, Count(KeywordID) AS Score FROM f INNER JOIN l ON (l.FileID = f.FileID) "
      "WHERE (l.KeywordID IN (2, 3, 5)) GROUP BY f.FileID ";
  const auto [fast, plain] =
      BestCpuOfAlternating([&] { EXPECT_EQ(Select(select + "ORDER BY Score DESC", 10).Rows.size(), 10u); },
                           [&] { Select(select + "ORDER BY Score DESC NOJOINOPTIMIZE", 10); });
  std::printf("cpu %f %f\n", fast, plain);
  EXPECT_LT(fast * 1.25, plain);
}

// All of several keywords ordered by a column of the files: the keywords'
// files are counted from the index's keys, and only the few that have them
// all read their record; the general road joins and groups every link.
TEST_F(GroupedKeyLookup, AnAllOfPageCostsAFractionOfTheGeneralRoad) {
  Fill(12, 6000, 9000);
  Run("CREATE INDEX ByKeywordFile ON l (KeywordID, FileID)");
  const std::string select =
      "SELECT f.FileID, f.N, f.D, Count(KeywordID) AS Score FROM f INNER JOIN l ON (l.FileID = f.FileID) "
      "WHERE (l.KeywordID IN (2, 3)) GROUP BY f.FileID HAVING Count(KeywordID)>=2 ORDER BY D";
  const TRun expected = Select(select + " NOJOINOPTIMIZE", 10);
  const auto [fast, plain] = BestCpuOfAlternating(
      [&] {
        const TRun run = Select(select, 10);
        EXPECT_EQ(run.Rows, expected.Rows);
        EXPECT_EQ(run.Before, expected.Before);
      },
      [&] { Select(select + " NOJOINOPTIMIZE", 10); });
  std::printf("cpu %f %f\n", fast, plain);
  EXPECT_LT(fast * 3, plain);
}

// Files numbered without a gap hold every key between their first and
// last: links to a file past either end, or to one removed since, still
// join nothing, as on the general road and in SQLite.
TEST_F(GroupedKeyLookup, FilesWithoutGapsHoldTheKeysBetweenTheirEnds) {
  Run("START TRANSACTION");
  for (int id = 5; id <= 400; ++id) {
    const std::string sql = "INSERT INTO f VALUES (" + std::to_string(id) + ", " + std::to_string(id % 9) + ", 'n', 0)";
    Run(sql);
    Oracle.Exec(sql);
  }
  for (int id = 1; id <= 900; ++id) {
    // Files 1 to 410: some links before the first file and past the last.
    const std::string sql = "INSERT INTO l VALUES (" + std::to_string(id) + ", " + std::to_string(1 + id * 37 % 410) +
                            ", " + std::to_string(1 + id % 5) + ")";
    Run(sql);
    Oracle.Exec(sql);
  }
  Run("COMMIT");
  Run("CREATE INDEX ByKeywordFile ON l (KeywordID, FileID)");
  const std::string select = "SELECT f.FileID, f.D, Count(KeywordID) AS Score FROM f INNER JOIN l ON (l.FileID = f.FileID) "
                             "WHERE (l.KeywordID IN (1, 2, 4)) GROUP BY f.FileID ";
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {select + "ORDER BY Score DESC", select + "ORDER BY Score DESC, f.FileID"},
      {select + "HAVING Count(KeywordID)>=2 ORDER BY Score DESC", select + "HAVING Count(KeywordID)>=2 ORDER BY Score DESC, f.FileID"},
      {"SELECT f.FileID, f.D FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID = 3) ORDER BY f.FileID",
       "SELECT f.FileID, f.D FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE (l.KeywordID = 3) ORDER BY f.FileID"},
  };
  for (const char* removed : {"", "DELETE FROM f WHERE FileID = 200", "DELETE FROM f WHERE FileID = 5"}) {
    if (*removed) {
      Run(removed);
      Oracle.Exec(removed);
    }
    for (const auto& [ours, theirs] : shapes) {
      EXPECT_EQ(Query(ours), Oracle.Rows(theirs)) << removed << ": " << ours;
      for (const std::int32_t limit : {-1, 1, 7}) {
        const TRun fast = Select(ours, limit);
        const TRun plain = Select(ours + " NOJOINOPTIMIZE", limit);
        EXPECT_EQ(fast.Rows, plain.Rows) << removed << " " << limit << ": " << ours;
        EXPECT_EQ(fast.Before, plain.Before) << removed << " " << limit << ": " << ours;
      }
    }
  }
}

}  // namespace grouped_key_lookup_test_local
}  // namespace
}  // namespace ldb::sqltest
