// A join whose only condition is the links' keyword among a few constants,
// grouped on (or ordered by) the files' key, is answered from the key ranges
// of the links' index on keyword and file: the keys counted (in a byte per
// key of their span, merged run by run, or sorted when the runs are many),
// the files held told apart from the links that dangle, the page's keys
// picked in order and only their records read. Its rows, their order and
// its count before the row limit are the general road's (NOJOINOPTIMIZE)
// and SQLite's, for every list of keywords and every order.
#include <algorithm>
#include <set>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {
namespace keyset_road_test_local {  // apart from the names of the other sources of a unity batch

class KeySetRoad : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Both("CREATE TABLE f (FileID INTEGER, D INTEGER, N VARCHAR(8), T INTEGER, PRIMARY KEY (FileID))");
    Both("CREATE TABLE l (ID INTEGER, FileID INTEGER, KeywordID INTEGER, PRIMARY KEY (ID))");
    Run("CREATE INDEX ByKeywordID ON l (KeywordID)");
    Run("CREATE INDEX ByFileID ON l (FileID)");
    Run("CREATE INDEX ByKeywordFile ON l (KeywordID, FileID)");
    Run("CREATE INDEX ByT ON f (T)");
    // The files in order of D (many ties), then of key.
    Run("CREATE INDEX ByDFile ON f (D, FileID)");
    Run("START TRANSACTION");
    // Files 1 to 600 with every seventh missing, and a few far apart: the
    // keys of the far ones span a million, more than a byte each allows.
    std::vector<int> files;
    for (int id = 1; id <= 600; ++id)
      if (id % 7 != 0) files.push_back(id);
    for (const int id : {20000, 150000, 400000, 999999}) files.push_back(id);
    for (const int id : files) {
      Run(FileRow(id, false));
      Oracle.Exec(FileRow(id, true));
    }
    int link = 0;
    const auto add = [&](int file, int keyword) {
      Both("INSERT INTO l VALUES (" + std::to_string(++link) + ", " + std::to_string(file) + ", " +
           std::to_string(keyword) + ")");
    };
    // Keywords 1 to 10 on files 1 to 610 (past the last file, and on the
    // missing ones: links that dangle), keyword k on about one file in k.
    for (int keyword = 1; keyword <= 10; ++keyword)
      for (int file = 1; file <= 610; ++file)
        if ((file * 31 + keyword * 17) % (keyword + 1) == 0) add(file, keyword);
    // Keyword 12 only on the far files and one past them; keyword 13 on
    // them and a near one.
    for (const int file : {20000, 150000, 400000, 999999, 1000001}) add(file, 12);
    for (const int file : {5, 150000, 999999}) add(file, 13);
    // File 3 linked to keyword 2 three hundred times, to keyword 3 twice:
    // more rows for one key than a byte counts, more counts than a pass per
    // count is worth.
    for (int i = 0; i < 300; ++i) add(3, 2);
    add(3, 3);
    add(3, 3);
    // Links of no file: first in their keyword's range of the index, where
    // a leaf's keys are read in one sweep; they join nothing.
    for (const int keyword : {4, 12, 13})
      for (int i = 0; i < 2; ++i)
        Both("INSERT INTO l VALUES (" + std::to_string(++link) + ", NULL, " + std::to_string(keyword) + ")");
    Run("COMMIT");
    // Deleted links, and a keyword (11) with none left.
    Both("DELETE FROM l WHERE (ID > 400 AND ID < 520) OR KeywordID = 11");
  }

  void Both(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }

  // Names that differ in case only, equal ones, a byte between the capitals
  // and the small letters, empty and none: a text sorts by its bytes, not as
  // an index that ignores case orders it.
  static std::string FileRow(int id, bool oracle) {
    static const std::vector<std::string> names = {"'n0'", "'N0'", "'n1'", "'_a'", "'a_'", "'A'", "'b'",
                                                   "'B'",  "NULL", "''",   "'n0'", "'ab'", "'aB'"};
    const std::string& name = names[std::size_t(id % 13)];
    // An empty text is stored as none.
    return "INSERT INTO f VALUES (" + std::to_string(id) + ", " + std::to_string(id * 37 % 11) + ", " +
           (oracle && name == "''" ? "NULL" : name) + ", " + std::to_string(id % 3) + ")";
  }

  // An index of the name and the key, case-sensitive: the rows by name are
  // read in its order, a page's worth.
  void IndexNames() { Run("CREATE INDEX ByNFile ON f (N, FileID)"); }
  // The same with its leaves packed (shared starts and trailing zeros left
  // out), as a catalogue keeps its names: read from their images one entry
  // at a time.
  void IndexNamesPacked() { Run("CREATE INDEX ByNFile ON f (N, FileID) COMPRESS FULL"); }
  // An index of the type and the key: a condition on the files' type is
  // answered from its keys, and the road stays the keyset's.
  void IndexTypes() {
    Run("CREATE INDEX ByTFile ON f (T, FileID)");
    typesIndexed_ = true;
  }

  void RowsOrderAndCountMatch();
  void PagesMatch(bool namesIndexed);

  TSqliteOracle Oracle;
  bool typesIndexed_ = false;
};

void KeySetRoad::RowsOrderAndCountMatch() {
  // The lists: one keyword, several, one named twice, a missing one, one
  // with no links, many (counted in their span, or sorted as one when it is
  // wide), two whose keys lie far apart, the one linked three hundred
  // times to a file beside another, and one of three files (whose records
  // are read to test a condition on the files, not the condition's range).
  const std::vector<std::string> lists = {"4",      "2, 3, 5", "5, 3, 3", "99",   "11",  "11, 4", "99, 6, 8",
                                          "1, 2, 3, 4, 5, 6, 7, 8, 9, 10", "1, 2, 3, 4, 5, 6, 7, 8, 9, 12",
                                          "12, 13", "12",      "2, 3",  "13"};
  struct TTail {
    std::string Engine;
    // SQLite's tie order, the grouped key's, written out.
    std::string Oracle;
  };
  const std::vector<TTail> tails = {
      {"ORDER BY Score DESC", "ORDER BY Score DESC, f.FileID"},
      {"ORDER BY Score", "ORDER BY Score, f.FileID"},
      {"", "ORDER BY f.FileID"},
      {"ORDER BY FileID DESC", "ORDER BY f.FileID DESC"},
      {"ORDER BY Score, FileID DESC", "ORDER BY Score, f.FileID DESC"},
      {"ORDER BY Links DESC, Score", "ORDER BY Links DESC, Score, f.FileID"},
      {"HAVING Count(KeywordID)>=2 ORDER BY Score DESC", "HAVING Count(KeywordID)>=2 ORDER BY Score DESC, f.FileID"},
      {"HAVING Count(KeywordID)>=3", "HAVING Count(KeywordID)>=3 ORDER BY f.FileID"},
      {"HAVING Count(KeywordID)>=2 AND f.FileID > 300 ORDER BY Score DESC",
       "HAVING Count(KeywordID)>=2 AND f.FileID > 300 ORDER BY Score DESC, f.FileID"},
      // Ordered by the files' columns: the kept groups' records are read,
      // and only the rows the limit keeps are written.
      {"ORDER BY D", "ORDER BY f.D, f.FileID"},
      {"ORDER BY N DESC, D", "ORDER BY f.N DESC, f.D, f.FileID"},
      {"HAVING Count(KeywordID)>=2 ORDER BY D DESC", "HAVING Count(KeywordID)>=2 ORDER BY f.D DESC, f.FileID"},
      // By the files' name, which no index of the name and key orders: the
      // kept groups' names are read where their records lie.
      {"ORDER BY N", "ORDER BY f.N, f.FileID"},
      {"HAVING Count(KeywordID)>=2 ORDER BY N", "HAVING Count(KeywordID)>=2 ORDER BY f.N, f.FileID"},
  };
  const std::string select = "SELECT DISTINCT f.FileID, f.N, f.D, Count(KeywordID) AS Score, COUNT(*) AS Links";
  const std::string from = " FROM f INNER JOIN l ON (l.FileID = f.FileID) ";
  struct TCase {
    std::string Engine, Oracle;
    // Rows of one key are alike: SQLite orders them its own way.
    bool Sorted = false;
  };
  std::vector<TCase> cases;
  for (const std::string& list : lists) {
    const std::string where = "WHERE (l.KeywordID IN (" + list + ")) ";
    for (const TTail& tail : tails)
      cases.push_back({select + from + where + "GROUP BY f.FileID " + tail.Engine,
                       select + from + where + "GROUP BY f.FileID " + tail.Oracle});
    // A condition on the files too (the file type): answered from an
    // index of the type and the key where there is one, written either
    // side of the keywords' condition, one type or several.
    cases.push_back({select + from + where + "and (f.T=1) GROUP BY f.FileID ORDER BY Score DESC",
                     select + from + where + "and (f.T=1) GROUP BY f.FileID ORDER BY Score DESC, f.FileID"});
    const std::string typeFirst = "WHERE (f.T IN (0, 2)) and (l.KeywordID IN (" + list + ")) ";
    cases.push_back({select + from + typeFirst + "GROUP BY f.FileID HAVING Count(KeywordID)>=2 ORDER BY D",
                     select + from + typeFirst + "GROUP BY f.FileID HAVING Count(KeywordID)>=2 ORDER BY f.D, f.FileID"});
    cases.push_back({select + from + where + "and (f.T=2) GROUP BY f.FileID ORDER BY N",
                     select + from + where + "and (f.T=2) GROUP BY f.FileID ORDER BY f.N, f.FileID"});
    // Equal to a date, which the index of D and the key answers; beyond a
    // date, which no key range of it answers.
    for (const char* test : {"(f.D=3)", "(f.D>3)"})
      cases.push_back({select + from + where + "and " + test + " GROUP BY f.FileID ORDER BY Score DESC",
                       select + from + where + "and " + test + " GROUP BY f.FileID ORDER BY Score DESC, f.FileID"});
    // Ungrouped, ordered by the files' key (after a column of theirs): a
    // row for each link.
    for (const char* order : {"ORDER BY f.FileID", "ORDER BY f.FileID DESC", "ORDER BY f.D, f.FileID",
                              "ORDER BY f.N, f.FileID", "ORDER BY f.N, f.FileID DESC"}) {
      const std::string rows = "SELECT f.FileID, f.D, f.N FROM l INNER JOIN f ON (f.FileID = l.FileID) " + where;
      cases.push_back({rows + order, rows + order, true});
      cases.push_back({rows + "and (f.T = 1) " + order, rows + "and (f.T = 1) " + order, true});
    }
  }
  for (const TCase& c : cases) {
    const TRows all = Query(c.Engine);
    TRows ours = all, theirs = Oracle.Rows(c.Oracle);
    if (c.Sorted) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(ours, theirs) << c.Engine;
    const std::int32_t n = std::int32_t(all.size());
    for (const std::int32_t limit : std::set<std::int32_t>{-1, 0, 1, 2, 7, std::max(n - 1, 0), n, n + 1}) {
      const TLimitedRun fast = SelectLimited(c.Engine, limit, true);
      const TLimitedRun plain = SelectLimited(c.Engine + " NOJOINOPTIMIZE", limit, true);
      EXPECT_EQ(fast.Rows, plain.Rows) << limit << ": " << c.Engine;
      EXPECT_EQ(fast.Before, plain.Before) << limit << ": " << c.Engine;
      const TRows first(all.begin(), all.begin() + (limit < 0 ? n : std::min(limit, n)));
      EXPECT_EQ(fast.Rows, first) << limit << ": " << c.Engine;
    }
  }
}

TEST_F(KeySetRoad, RowsOrderAndCountAreTheGeneralRoadsAndSQLites) {
  // An index of the name and key that ignores case orders otherwise: it is
  // never walked for the rows by name.
  Run("CREATE NOCASE INDEX ByNFileNoCase ON f (N, FileID)");
  RowsOrderAndCountMatch();
}

TEST_F(KeySetRoad, RowsByAnIndexOfNameAndKeyAreTheGeneralRoadsAndSQLites) {
  IndexNames();
  RowsOrderAndCountMatch();
}

TEST_F(KeySetRoad, RowsByAPackedIndexOfNameAndKeyAreTheGeneralRoadsAndSQLites) {
  IndexNamesPacked();
  RowsOrderAndCountMatch();
}

TEST_F(KeySetRoad, RowsOfATypeByAnIndexOfTypeAndKeyAreTheGeneralRoadsAndSQLites) {
  IndexTypes();
  RowsOrderAndCountMatch();
  IndexNames();
  RowsOrderAndCountMatch();
}

// The rows above a page, asked to be only counted (SetMaxRowCount's
// onlyCounted): the rows from the offset on are SQLite's LIMIT ... OFFSET,
// the number of rows and the count before the limit are those of a run
// without it, and on the keyset road the row just above the offset is left
// unread (not the full row). The general road (NOJOINOPTIMIZE, and a
// statement of one table) reads them all.
void KeySetRoad::PagesMatch(bool namesIndexed) {
  struct TCase {
    std::string Engine, Oracle;
    // The page picked from the keys alone: the row above the offset stays
    // unread. Ordered by a files' column, every kept group's record is read.
    bool Keyset;
    // So it is by name where the names are indexed with the key.
    bool KeysetByIndex = Keyset;
    // A condition on the files' type as well: the keyset road's only where
    // the type is indexed with the key.
    bool ByType = false;
  };
  const std::string select = "SELECT DISTINCT f.FileID, f.N, f.D, Count(KeywordID) AS Score";
  const std::string from = " FROM f INNER JOIN l ON (l.FileID = f.FileID) WHERE (l.KeywordID IN ";
  const std::string rows = "SELECT f.FileID, f.D, f.N FROM l INNER JOIN f ON (f.FileID = l.FileID) WHERE ";
  const std::vector<TCase> cases = {
      {select + from + "(2, 3, 5)) GROUP BY f.FileID ORDER BY Score DESC",
       select + from + "(2, 3, 5)) GROUP BY f.FileID ORDER BY Score DESC, f.FileID", true},
      {select + from + "(4)) GROUP BY f.FileID ORDER BY Score", select + from + "(4)) GROUP BY f.FileID ORDER BY Score, f.FileID",
       true},
      {select + from + "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)) GROUP BY f.FileID HAVING Count(KeywordID)>=3",
       select + from + "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)) GROUP BY f.FileID HAVING Count(KeywordID)>=3 ORDER BY f.FileID",
       true},
      {select + from + "(2, 3)) GROUP BY f.FileID ORDER BY D DESC",
       select + from + "(2, 3)) GROUP BY f.FileID ORDER BY f.D DESC, f.FileID", false},
      // Ordered by D ascending, which the index of D and the key walks in
      // the page's order: the groups met are tested against the counted
      // keys (links dangling past the files and on the missing ones, links
      // deleted), only the page's records read.
      {select + from + "(2, 3, 5)) GROUP BY f.FileID ORDER BY D",
       select + from + "(2, 3, 5)) GROUP BY f.FileID ORDER BY f.D, f.FileID", true},
      {select + from + "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)) GROUP BY f.FileID HAVING Count(KeywordID)>=3 ORDER BY D",
       select + from + "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)) GROUP BY f.FileID HAVING Count(KeywordID)>=3 ORDER BY f.D, f.FileID",
       true},
      {select + from + "(11, 4, 12)) GROUP BY f.FileID ORDER BY D",
       select + from + "(11, 4, 12)) GROUP BY f.FileID ORDER BY f.D, f.FileID", true},
      {select + from + "(1, 10)) GROUP BY f.FileID HAVING Count(KeywordID)>=2 ORDER BY D",
       select + from + "(1, 10)) GROUP BY f.FileID HAVING Count(KeywordID)>=2 ORDER BY f.D, f.FileID", true},
      // By name: the kept groups' names are read, the rows above the page
      // are not.
      {select + from + "(2, 3, 5)) GROUP BY f.FileID ORDER BY N",
       select + from + "(2, 3, 5)) GROUP BY f.FileID ORDER BY f.N, f.FileID", true},
      {select + from + "(11, 4, 12)) GROUP BY f.FileID ORDER BY N",
       select + from + "(11, 4, 12)) GROUP BY f.FileID ORDER BY f.N, f.FileID", true},
      // Ungrouped, a row per link: file 3's three hundred rows of keyword 2
      // straddle the offsets.
      {rows + "(l.KeywordID IN (2)) ORDER BY f.FileID", rows + "(l.KeywordID IN (2)) ORDER BY f.FileID", true},
      // Ungrouped by a files' column and the key: in the index's order (by
      // date; by name where names are indexed), else, by name, the kept
      // files' names read where they lie while each file is one row.
      {rows + "(l.KeywordID = 4) ORDER BY f.D, f.FileID", rows + "(l.KeywordID = 4) ORDER BY f.D, f.FileID", true},
      {rows + "(l.KeywordID = 2) ORDER BY f.D, f.FileID", rows + "(l.KeywordID = 2) ORDER BY f.D, f.FileID", true},
      {rows + "(l.KeywordID = 4) ORDER BY f.N, f.FileID", rows + "(l.KeywordID = 4) ORDER BY f.N, f.FileID", true},
      // Four files: read each through the key rather than the whole table.
      {rows + "(l.KeywordID = 12) ORDER BY f.N, f.FileID", rows + "(l.KeywordID = 12) ORDER BY f.N, f.FileID", false,
       true},
      {rows + "(l.KeywordID = 2) ORDER BY f.N, f.FileID", rows + "(l.KeywordID = 2) ORDER BY f.N, f.FileID", false, true},
      {rows + "(l.KeywordID IN (2, 3, 5)) ORDER BY f.N, f.FileID",
       rows + "(l.KeywordID IN (2, 3, 5)) ORDER BY f.N, f.FileID", false, true},
      {select + from + "(2, 3, 5)) GROUP BY f.FileID ORDER BY Score DESC NOJOINOPTIMIZE",
       select + from + "(2, 3, 5)) GROUP BY f.FileID ORDER BY Score DESC, f.FileID", false},
      // Of one type, or of two.
      {select + from + "(2, 3, 5)) and (f.T=1) GROUP BY f.FileID ORDER BY Score DESC",
       select + from + "(2, 3, 5)) and (f.T=1) GROUP BY f.FileID ORDER BY Score DESC, f.FileID", true, true, true},
      {select + " FROM f INNER JOIN l ON (l.FileID = f.FileID) WHERE (f.T IN (2, 0)) and (l.KeywordID IN "
                "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)) GROUP BY f.FileID HAVING Count(KeywordID)>=3 ORDER BY D",
       select + " FROM f INNER JOIN l ON (l.FileID = f.FileID) WHERE (f.T IN (2, 0)) and (l.KeywordID IN "
                "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)) GROUP BY f.FileID HAVING Count(KeywordID)>=3 ORDER BY f.D, f.FileID",
       true, true, true},
      {rows + "(l.KeywordID = 4) and (f.T = 1) ORDER BY f.D, f.FileID",
       rows + "(l.KeywordID = 4) and (f.T = 1) ORDER BY f.D, f.FileID", true, true, true},
      {rows + "(l.KeywordID = 2) and (f.T = 2) ORDER BY f.FileID",
       rows + "(l.KeywordID = 2) and (f.T = 2) ORDER BY f.FileID", true, true, true},
      {"SELECT DISTINCT D, N FROM f ORDER BY N DESC, D", "SELECT DISTINCT D, N FROM f ORDER BY N DESC, D", false},
      {"SELECT T, COUNT(*) FROM f GROUP BY T", "SELECT T, COUNT(*) FROM f GROUP BY T ORDER BY T", false},
  };
  for (const TCase& c : cases) {
    const TLimitedRun all = SelectLimited(c.Engine, -1, true);
    const std::int32_t n = std::int32_t(all.Rows.size());
    ASSERT_GT(n, 2) << c.Engine;
    for (const std::int32_t offset : std::set<std::int32_t>{0, 1, n / 2, n - 1, n, n + 5}) {
      for (const std::int32_t limit : {1, 7, n}) {
        const std::string tag = std::to_string(offset) + "+" + std::to_string(limit) + ": " + c.Engine;
        TQueryStatement& s = NewStatement();
        s.SetMaxRowCount(offset + limit, offset);
        s.RequestLive = true;
        s.Prepare(c.Engine);
        TDataCursor* cursor = s.Execute();
        const TRows got = cursor != nullptr ? CursorRows(*cursor) : TRows{};
        const std::int64_t before = s.RowsBeforeLimit;
        Statements.pop_back();
        const TLimitedRun plain = SelectLimited(c.Engine, offset + limit, true);
        EXPECT_EQ(got.size(), plain.Rows.size()) << tag;
        EXPECT_EQ(before, plain.Before) << tag;
        const TRows page(got.begin() + std::min<std::size_t>(got.size(), std::size_t(offset)), got.end());
        EXPECT_EQ(page, Oracle.Rows(c.Oracle + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset)))
            << tag;
        if (offset > 0 && offset <= n && std::size_t(offset) <= got.size()) {
          const bool unread = got[offset - 1] != all.Rows[offset - 1];
          const bool keyset = (namesIndexed ? c.KeysetByIndex : c.Keyset) && (!c.ByType || typesIndexed_);
          EXPECT_EQ(unread, keyset) << tag;
        }
      }
    }
  }
}

TEST_F(KeySetRoad, RowsAboveTheOffsetAreCountedNotRead) { PagesMatch(false); }

TEST_F(KeySetRoad, RowsAboveTheOffsetByAnIndexOfNameAndKeyAreCountedNotRead) {
  IndexNames();
  PagesMatch(true);
}

TEST_F(KeySetRoad, RowsAboveTheOffsetByAPackedIndexOfNameAndKeyAreCountedNotRead) {
  IndexNamesPacked();
  PagesMatch(true);
}

TEST_F(KeySetRoad, RowsOfATypeAboveTheOffsetAreCountedNotRead) {
  IndexTypes();
  PagesMatch(false);
}

// Most files of type 1, a tenth of no type, the rest of 0 to 2: the keys of
// type 1 are told by those of every other type (a file of no type among
// them, first in the index) being read instead, and the rare types' own
// keys as ever. A file of no type is of none.
TEST_F(KeySetRoad, RowsOfTheCommonTypeAreTheGeneralRoadsAndSQLites) {
  std::string ones = "20000, 150000", none = "400000";
  for (int id = 1; id <= 600; ++id) {
    if (id % 10 == 5) none += ", " + std::to_string(id);
    else if (id % 5 != 0 && id % 5 != 4) ones += ", " + std::to_string(id);
  }
  Both("UPDATE f SET T = 1 WHERE FileID IN (" + ones + ")");
  Both("UPDATE f SET T = NULL WHERE FileID IN (" + none + ")");
  IndexTypes();
  RowsOrderAndCountMatch();
  PagesMatch(false);
}

}  // namespace keyset_road_test_local
}  // namespace
}  // namespace ldb::sqltest
