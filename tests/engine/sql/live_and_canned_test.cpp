// A statement gives the same rows in the same order whether its result is
// read where it lies (live) or copied into a result table (canned); and a
// join that writes each outer row's values into a filter prepared once finds
// the rows SQLite finds, whatever the values are: NULL, longer than the inner
// column, zero, or fine for the inner index, in any mix from row to row.
#include <algorithm>
#include <cstring>
#include <random>

#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_navigator.h"
#include "tests/engine/sql/sql_exec_support.h"
#include "engine/cursor/cursor_changes.h"

namespace ldb::sqltest {
namespace {

class LiveAndCanned : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Both("CREATE TABLE t (ID INTEGER, X INTEGER, S VARCHAR(8), F FLOAT, PRIMARY KEY (ID))");
    Both("CREATE INDEX ByX ON t (X)");
    Both("CREATE INDEX ByS ON t (S)");
    Run("CREATE DESC INDEX ByFDown ON t (F)");
    std::mt19937 random(1214);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const char* const words[] = {"NULL", "'apple'", "'Apple'", "'fig'", "'kiwi'", "'lime'"};
    auto insert = [&](int id) {
      Both("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(pick(6)) + ", " + words[pick(6)] +
          ", " + std::to_string(pick(5)) + ".5)");
    };
    for (int id = 1; id <= 60; ++id) insert(id);
    // Later rows take the places of deleted ones: physical order is no
    // longer the order of insertion.
    Both("DELETE FROM t WHERE ID IN (3, 10, 11, 25, 40)");
    for (int id = 61; id <= 70; ++id) insert(id);
  }
  void Both(const std::string& sql) {
    Run(sql);
    Oracle.Exec(sql);
  }
  TSqliteOracle Oracle;

  struct TResult {
    TRows Rows;
    bool Live = false;
    // Each field as "name type subtype size decimals", and the record count.
    std::vector<std::string> Fields;
    std::int32_t Count = -1;
  };
  TResult Select(const std::string& sql, bool live, std::int32_t maxRows = -1) {
    TQueryStatement& s = NewStatement();
    s.SetMaxRowCount(maxRows);
    s.RequestLive = live;
    s.Prepare(sql);
    TDataCursor* cursor = s.Execute();
    TResult result;
    result.Live = s.LiveResult;
    if (cursor != nullptr) {
      result.Rows = CursorRows(*cursor);
      for (int n = 1; n <= cursor->Layout().FieldCount; ++n) {
        const TFieldDescriptor& d = cursor->Fields().GetFieldDescriptor(n);
        result.Fields.push_back(d.Name() + " " + std::to_string(d.Type()) + " " + std::to_string(d.Subtype()) + " " +
                                std::to_string(d.StoredSize()) + " " + std::to_string(d.StoredDecimals()));
      }
      result.Count = cursor->Navigator().RecordCount();
    }
    Statements.pop_back();
    return result;
  }
};

TEST_F(LiveAndCanned, SameRowsInTheSameOrder) {
  struct TCase {
    const char* Sql;
    bool CanBeLive;
    // With a row limit: an index order of plain columns is read where it
    // lies, the rest is canned.
    bool LiveWhenLimited;
  };
  const TCase cases[] = {
      {"SELECT * FROM t", true, false},
      {"SELECT * FROM t WHERE X = 3", true, false},
      {"SELECT * FROM t WHERE X > 2 AND S = 'fig'", true, false},
      {"SELECT * FROM t WHERE S LIKE 'A%' OR X IS NULL", true, false},
      {"SELECT * FROM t WHERE F > 2", true, false},
      {"SELECT * FROM t ORDER BY X", true, true},
      {"SELECT * FROM t WHERE X < 4 ORDER BY S", true, true},
      {"SELECT * FROM t ORDER BY ID", true, true},
      {"SELECT * FROM t ORDER BY F", false, false},
      {"SELECT * FROM t ORDER BY X DESC", false, false},
      {"SELECT * FROM t ORDER BY F DESC", true, true},
      {"SELECT ID, S FROM t WHERE X = 3", false, false},
      {"SELECT S, ID FROM t ORDER BY S", false, true},
      {"SELECT F AS Down, S, F, ID AS Num FROM t WHERE X <> 2 ORDER BY F DESC", false, true},
      {"SELECT t.X, X AS Again FROM t ORDER BY X", false, true},
      {"SELECT DISTINCT X FROM t", false, false},
      {"SELECT * FROM t TOP 5", false, false},
      {"SELECT X, COUNT(*) FROM t GROUP BY X", false, false},
      {"SELECT X, ID + 1 FROM t ORDER BY X", false, false},
      // Sorted without an index: many equal keys, NULLs, descending keys.
      {"SELECT ID, S, F FROM t ORDER BY F", false, false},
      {"SELECT * FROM t ORDER BY S DESC", false, false},
      {"SELECT * FROM t ORDER BY F DESC, S", false, false},
      {"SELECT S, X FROM t WHERE X > 1 ORDER BY X DESC", false, false},
      {"SELECT ID, F * 2 FROM t ORDER BY 2 DESC", false, false},
      {"SELECT * FROM t ORDER BY F TOP 9", false, false},
      {"SELECT a.ID, b.ID, a.F FROM t a INNER JOIN t b ON b.X = a.X ORDER BY a.F DESC", false, false},
      // Keys from the inner table, NULL where a row has no partner.
      {"SELECT a.ID, b.F, a.S FROM t a LEFT OUTER JOIN t b ON b.ID = a.X ORDER BY b.F DESC, a.S", false, false},
  };
  for (const TCase& c : cases) {
    const TResult canned = Select(c.Sql, false);
    const TResult live = Select(c.Sql, true);
    EXPECT_FALSE(canned.Live) << c.Sql;
    EXPECT_EQ(live.Live, c.CanBeLive) << c.Sql;
    EXPECT_EQ(live.Rows, canned.Rows) << c.Sql;
    EXPECT_EQ(live.Count, canned.Count) << c.Sql;
    EXPECT_EQ(live.Fields, canned.Fields) << c.Sql;
    // A row limit shows the first rows of the whole result, live or canned:
    // the same fields and count.
    for (const std::int32_t maxRows : {0, 1, 7, 64, 1000}) {
      const std::string top = std::string(c.Sql) + " TOP " + std::to_string(maxRows);
      const TResult limited = Select(c.Sql, true, maxRows);
      const TResult cannedLimited = Select(c.Sql, false, maxRows);
      EXPECT_EQ(limited.Live, c.LiveWhenLimited) << c.Sql;
      EXPECT_FALSE(cannedLimited.Live) << c.Sql;
      const TRows first(canned.Rows.begin(),
                        canned.Rows.begin() + std::min<std::ptrdiff_t>(maxRows, std::ssize(canned.Rows)));
      EXPECT_EQ(limited.Rows, first) << c.Sql << " (at most " << maxRows << " rows)";
      EXPECT_EQ(cannedLimited.Rows, first) << c.Sql << " (at most " << maxRows << " rows)";
      EXPECT_EQ(limited.Count, static_cast<std::int32_t>(first.size())) << c.Sql << " (at most " << maxRows << ")";
      EXPECT_EQ(cannedLimited.Count, limited.Count) << c.Sql;
      EXPECT_EQ(limited.Fields, canned.Fields) << c.Sql;
      if (std::string(c.Sql).find("TOP") != std::string::npos) continue;
      const TResult topped = Select(top, true);
      EXPECT_EQ(topped.Live, c.LiveWhenLimited) << top;
      EXPECT_EQ(topped.Rows, first) << top;
      EXPECT_EQ(topped.Count, limited.Count) << top;
    }
  }
}

// A limited ORDER BY with a defined order gives SQLite's first rows.
TEST_F(LiveAndCanned, LimitedOrderByMatchesSqlite) {
  const char* const orders[] = {"F, ID", "F DESC, ID DESC", "X DESC, F, ID", "S, ID", "S DESC, ID", "S DESC, F DESC, ID"};
  for (const char* order : orders) {
    for (const int limit : {0, 1, 5, 30, 100}) {
      const std::string engineSql = std::string("SELECT ID, X, S, F FROM t ORDER BY ") + order;
      const TRows theirs = Oracle.Rows(engineSql + " LIMIT " + std::to_string(limit));
      EXPECT_EQ(Select(engineSql, false, limit).Rows, theirs) << engineSql << " (" << limit << " rows)";
      EXPECT_EQ(Select(engineSql + " TOP " + std::to_string(limit), false).Rows, theirs) << engineSql << " TOP";
    }
  }
}

// The first rows of an order, whether an index gives it (rows of equal keys
// then come as they were inserted) or a sort does: SQLite's rows for any
// limit, none for TOP 0, the whole table for a limit beyond it, by either road.
TEST_F(LiveAndCanned, TopRowsOfAnOrderMatchSqlite) {
  struct TCase {
    const char* Ours;
    const char* Theirs;
  };
  const TCase cases[] = {
      {"SELECT ID, X, F FROM t ORDER BY X", "SELECT ID, X, F FROM t ORDER BY X, ID"},
      {"SELECT ID, S, X FROM t WHERE X > 1 AND F < 4 ORDER BY X", "SELECT ID, S, X FROM t WHERE X > 1 AND F < 4 ORDER BY X, ID"},
      {"SELECT X, ID FROM t ORDER BY ID", "SELECT X, ID FROM t ORDER BY ID"},
      {"SELECT ID, F FROM t ORDER BY F, ID", "SELECT ID, F FROM t ORDER BY F, ID"},
      {"SELECT ID, X FROM t ORDER BY X DESC, ID", "SELECT ID, X FROM t ORDER BY X DESC, ID"},
      {"SELECT ID, X FROM t WHERE S IS NULL ORDER BY ID DESC", "SELECT ID, X FROM t WHERE S IS NULL ORDER BY ID DESC"},
      // An index gives each of these (a descending one the last), live when
      // asked: equal keys, NULL keys first, aliases and repeated columns.
      {"SELECT X AS K1, ID, X FROM t ORDER BY X", "SELECT X AS K1, ID, X FROM t ORDER BY X, ID"},
      {"SELECT ID, S FROM t WHERE S <> 'Apple' OR S IS NULL ORDER BY S",
       "SELECT ID, S FROM t WHERE S <> 'Apple' OR S IS NULL ORDER BY S, ID"},
      {"SELECT F, ID FROM t WHERE X >= 2 ORDER BY ID", "SELECT F, ID FROM t WHERE X >= 2 ORDER BY ID"},
      {"SELECT ID, F FROM t ORDER BY F DESC", "SELECT ID, F FROM t ORDER BY F DESC, ID DESC"},
  };
  for (const TCase& c : cases) {
    for (const int limit : {0, 1, 7, 65, 500}) {
      const TRows theirs = Oracle.Rows(std::string(c.Theirs) + " LIMIT " + std::to_string(limit));
      const std::string top = std::string(c.Ours) + " TOP " + std::to_string(limit);
      EXPECT_EQ(Select(top, false).Rows, theirs) << top;
      EXPECT_EQ(Select(top, true).Rows, theirs) << top << " (live asked)";
      EXPECT_EQ(Select(c.Ours, true, limit).Rows, theirs) << c.Ours << " (at most " << limit << " rows)";
    }
  }
}

// A live result of an index order's first rows ends at the key of its last
// row: rows that other statements add or remove up to that key show as on
// the live road, later ones stay out; the statement run again cuts afresh.
// The view of some columns takes no changes.
TEST_F(LiveAndCanned, FirstRowsReadWhereTheyLieFollowTheTable) {
  const std::string sql = "SELECT ID, X FROM t ORDER BY X";
  TQueryStatement& s = NewStatement();
  s.RequestLive = true;
  s.Prepare(sql + " TOP 8");
  // A reader may go on from where the run leaves the cursor.
  const auto readOn = [](TDataCursor& c) {
    std::vector<std::uint8_t> record(c.Layout().RecordSize);
    int rows = 0;
    while (c.GetNextRecord(record.data()) == 0) ++rows;
    return rows;
  };
  TDataCursor* cursor = s.Execute();
  ASSERT_TRUE(s.LiveResult);
  EXPECT_EQ(readOn(*cursor), 8);
  const TRows before = CursorRows(*cursor);
  ASSERT_EQ(before.size(), 8u);
  EXPECT_EQ(before, Select(sql + " TOP 8", false).Rows);
  Run("INSERT INTO t VALUES (100, -1, 'new', 1.5)");
  Run("DELETE FROM t WHERE ID = " + before[2].substr(0, before[2].find('|')));
  const TRows whole = Select(sql, false).Rows;
  const auto last = std::find(whole.begin(), whole.end(), before.back());
  ASSERT_NE(last, whole.end());
  EXPECT_EQ(CursorRows(*cursor), TRows(whole.begin(), last + 1));
  EXPECT_EQ(cursor->Navigator().RecordCount(), 8);
  cursor = s.Execute();
  EXPECT_EQ(readOn(*cursor), 8);
  EXPECT_EQ(CursorRows(*cursor), TRows(whole.begin(), whole.begin() + 8));
  std::vector<std::uint8_t> record(cursor->Layout().RecordSize);
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  EXPECT_THROW(cursor->Changes().ModifyRecord(record.data(), true, false), ELDBEngineError);
  EXPECT_THROW(cursor->Changes().DeleteRecord(record.data(), false), ELDBEngineError);
  Statements.pop_back();
  EXPECT_EQ(Select(sql + " TOP 8", false).Rows, TRows(whole.begin(), whole.begin() + 8));
}

TEST_F(LiveAndCanned, TextsUpToTheLongestComeOverWhole) {
  Run("CREATE TABLE w (ID INTEGER, T VARCHAR(250), PRIMARY KEY (ID))");
  TRows expected;
  for (const int length : {1, 248, 249, 250}) {
    const std::string text(static_cast<std::size_t>(length), 'x');
    Run("INSERT INTO w VALUES (" + std::to_string(length) + ", '" + text + "')");
    expected.push_back(text + "|" + std::to_string(length));
  }
  for (const char* sql : {"SELECT T, ID FROM w", "SELECT T, ID FROM w ORDER BY T", "SELECT T, ID FROM w WHERE ID > 0"})
    EXPECT_EQ(Select(sql, false).Rows, expected) << sql;
}

// A joined row's plain columns reach the result as the table holds them, of
// every stored kind, NULL and empty included, and as NULL where a LEFT join
// found no partner.
TEST_F(LiveAndCanned, JoinedColumnsOfEveryKindComeOverAsStored) {
  Run("CREATE TABLE k (ID AUTOINC, I INTEGER, H SMALLINT, W WORD, L LARGEINT, D DECIMAL(9,2), F FLOAT, "
      "M MONEY, S VARCHAR(6), B BOOLEAN, DT DATE, TM TIME, TS TIMESTAMP, PRIMARY KEY (ID))");
  const char* const rows[] = {
      "(1, -2, 3, 123456789012, 12.5, 0.25, 3.75, 'abcde', TRUE, '2026-01-02', '10:11:12', '2026-01-02 10:11:12')",
      "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
      "(0, 0, 0, 0, 0, 0, 0, '', FALSE, NULL, NULL, NULL)",
      "(-7, -32768, 65535, -1, -0.01, -1.5, 0.01, 'a b', TRUE, '1999-12-31', '00:00:00', '1999-12-31 23:59:59')",
  };
  for (const char* values : rows)
    Run(std::string("INSERT INTO k (I, H, W, L, D, F, M, S, B, DT, TM, TS) VALUES ") + values);
  const TRows stored = Select("SELECT * FROM k", true).Rows;
  ASSERT_EQ(stored.size(), 4u);
  const std::string columns = "k.ID, k.I, k.H, k.W, k.L, k.D, k.F, k.M, k.S, k.B, k.DT, k.TM, k.TS";
  for (const char* join : {"INNER JOIN k j ON j.ID = k.ID", "LEFT OUTER JOIN t ON t.ID = k.I + 100"}) {
    const std::string sql = "SELECT " + columns + " FROM k " + join;
    EXPECT_EQ(Select(sql, false).Rows, stored) << sql;
  }
  // The partner that is missing gives NULL in every column.
  EXPECT_EQ(Select("SELECT t.ID, j.* FROM t LEFT OUTER JOIN k j ON j.I = t.ID + 1000 WHERE t.ID < 3", false).Rows,
            (TRows{"1|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
                   "2|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL"}));
}

// A LIKE of a lone table's text column with a constant pattern finds the
// rows the live result's filter finds, and for texts of one case SQLite's:
// wildcards at either end, inside and alone, '_', an empty pattern, NOT LIKE
// (which a NULL text passes), texts of the column's whole width.
TEST_F(LiveAndCanned, LikeOnALoneTableFindsTheFiltersRows) {
  Run("CREATE TABLE n (ID INTEGER, T VARCHAR(6), PRIMARY KEY (ID))");
  Oracle.Exec("CREATE TABLE n (ID INTEGER, T TEXT)");
  const char* const texts[] = {"NULL", "'anna'", "'an'", "'a'", "'hans'", "'banana'", "'x_y'", "'x%y'", "'a b'",
                               "'nanana'", "'ANNA'", "'Hans'"};
  for (int id = 1; id <= 36; ++id) {
    const std::string sql = "INSERT INTO n VALUES (" + std::to_string(id) + ", " + texts[id % 12] + ")";
    Run(sql);
    if (id % 12 != 10 && id % 12 != 11) Oracle.Exec(sql);
  }
  const char* const patterns[] = {"%an%", "an%", "%na", "a_n%", "_", "%", "", "anna", "%a%n%a%", "x_y", "x%y",
                                  "%_%", "a b", "%b", "ANNA", "%AN%"};
  for (const char* pattern : patterns) {
    for (const char* op : {"LIKE", "NOT LIKE"}) {
      for (const char* head : {"SELECT ID, T FROM n WHERE ", "SELECT ID, T FROM n WHERE ID > 3 AND "}) {
        const std::string sql = std::string(head) + "T " + op + " '" + pattern + "'";
        const TResult canned = Select(sql, false);
        EXPECT_FALSE(canned.Live) << sql;
        EXPECT_EQ(canned.Rows, Select(sql, true).Rows) << sql;
        const bool oneCase = std::none_of(pattern, pattern + std::strlen(pattern), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (!oneCase) continue;
        const std::string theirs =
            std::string(head) + (std::string(op) == "LIKE" ? "T LIKE '" : "(T NOT LIKE '") + pattern + "'" +
            (std::string(op) == "LIKE" ? "" : " OR T IS NULL)") + " AND ID % 12 NOT IN (10, 11)";
        TRows mine;
        for (const std::string& row : canned.Rows)
          if (const int id = std::stoi(row); id % 12 != 10 && id % 12 != 11) mine.push_back(row);
        EXPECT_EQ(mine, Oracle.Rows(theirs)) << sql;
      }
    }
  }
}

// Grouped aggregates of plain columns, NULLs among them, give SQLite's
// values: COUNT of each kind (an AUTOINC is never NULL), and SUM, MIN and MAX
// of integers and floats; with and without GROUP BY.
TEST_F(LiveAndCanned, AggregatesOfStoredColumnsMatchSqlite) {
  Run("CREATE TABLE g (ID AUTOINC, G INTEGER, I INTEGER, H SMALLINT, L LARGEINT, S VARCHAR(5), F FLOAT, "
      "PRIMARY KEY (ID))");
  Oracle.Exec("CREATE TABLE g (ID INTEGER PRIMARY KEY, G INTEGER, I INTEGER, H INTEGER, L INTEGER, S TEXT, F REAL)");
  const char* const rows[] = {
      "(1, 5, -2, 123456789012, 'kiwi', 1.5)", "(1, NULL, NULL, NULL, NULL, NULL)", "(2, 7, 300, -1, 'fig', 2.5)",
      "(2, -7, NULL, 4, 'apple', NULL)",       "(2, 0, 0, 0, 'lime', 0.5)",         "(3, NULL, NULL, NULL, NULL, NULL)",
      "(NULL, 9, 9, 9, 'zz', 9.0)",
  };
  for (const char* values : rows) {
    const std::string sql = std::string("INSERT INTO g (G, I, H, L, S, F) VALUES ") + values;
    Run(sql);
    Oracle.Exec(sql);
  }
  const std::string columns =
      "COUNT(ID), COUNT(I), COUNT(S), COUNT(F), SUM(I), MIN(I), MAX(I), MIN(H), MAX(L), SUM(L), MAX(F)";
  for (const std::string& sql : {"SELECT G, " + columns + " FROM g GROUP BY G", "SELECT " + columns + " FROM g",
                                 "SELECT G, " + columns + " FROM g WHERE I > -5 GROUP BY G"}) {
    TRows mine = Select(sql, false).Rows, theirs = Oracle.Rows(sql);
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << sql;
  }
}

class PreparedJoinFilter : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    // The outer key column is wider than the inner one: some outer values
    // have no key of the inner index.
    const char* p = "CREATE TABLE p (ID INTEGER, K VARCHAR(12), F FLOAT, N INTEGER, PRIMARY KEY (ID))";
    const char* q = "CREATE TABLE q (ID INTEGER, K VARCHAR(4), F FLOAT, N INTEGER, PRIMARY KEY (ID))";
    for (const char* sql : {p, q}) {
      Run(sql);
      Oracle.Exec(sql);
    }
    Run("CREATE INDEX ByK ON q (K)");
    Run("CREATE INDEX ByF ON q (F)");
    Run("CREATE INDEX ByN ON q (N)");
    std::mt19937 random(1215);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const char* const keys[] = {"NULL", "'ab'", "'abcd'", "'AB'", "'zz'", "'abcdef'"};
    static const char* const floats[] = {"NULL", "0.0", "1.5", "2.0", "-3.25"};
    auto number = [&] { return pick(5) == 0 ? std::string("NULL") : std::to_string(pick(4)); };
    auto row = [&](const char* table, int id, bool shortKeys) {
      const char* key = keys[pick(shortKeys ? 5 : 6)];
      return std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(id) + ", " + key + ", " +
             floats[pick(5)] + ", " + number() + ")";
    };
    std::vector<std::string> inserts;
    for (int id = 1; id <= 40; ++id) inserts.push_back(row("p", id, false));
    for (int id = 1; id <= 25; ++id) inserts.push_back(row("q", id, true));
    for (const std::string& sql : inserts) {
      EXPECT_EQ(Run(sql), 1) << sql;
      Oracle.Exec(sql);
    }
  }
  void Compare(const std::string& engineSql, const std::string& oracleSql) {
    TRows theirs = Oracle.Rows(oracleSql);
    std::sort(theirs.begin(), theirs.end());
    for (const std::string& sql : {engineSql, engineSql + " NOJOINOPTIMIZE"}) {
      TRows mine = Query(sql);
      std::sort(mine.begin(), mine.end());
      EXPECT_EQ(mine, theirs) << sql;
    }
  }
  TSqliteOracle Oracle;
};

TEST_F(PreparedJoinFilter, OuterValuesOfEveryKindFindTheirRows) {
  // The engine's comparisons are two-valued: NULL = NULL holds (IS on
  // SQLite's side), an order comparison with a NULL fails.
  struct TCase {
    const char* Engine;
    const char* Oracle;
  };
  const TCase cases[] = {
      {"SELECT p.ID, q.ID FROM p INNER JOIN q ON q.K = p.K", "SELECT p.ID, q.ID FROM p INNER JOIN q ON q.K IS p.K"},
      {"SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.K = p.K",
       "SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.K IS p.K"},
      {"SELECT p.ID, q.ID FROM p INNER JOIN q ON q.F = p.F", "SELECT p.ID, q.ID FROM p INNER JOIN q ON q.F IS p.F"},
      {"SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON p.N = q.N",
       "SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON p.N IS q.N"},
      {"SELECT p.ID, q.ID FROM p INNER JOIN q ON q.N > p.N", "SELECT p.ID, q.ID FROM p INNER JOIN q ON q.N > p.N"},
      {"SELECT p.ID, q.ID FROM p INNER JOIN q ON q.N = p.N AND q.K = p.K",
       "SELECT p.ID, q.ID FROM p INNER JOIN q ON q.N IS p.N AND q.K IS p.K"},
      {"SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.N = p.N + 1 AND q.F < p.F",
       "SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.N IS p.N + 1 AND q.F < p.F"},
      {"SELECT p.ID, q.ID, r.ID FROM p LEFT OUTER JOIN q ON q.N = p.N LEFT OUTER JOIN q r ON r.K = q.K",
       "SELECT p.ID, q.ID, r.ID FROM p LEFT OUTER JOIN q ON q.N IS p.N "
       "LEFT OUTER JOIN q r ON r.K IS q.K AND q.ID IS NOT NULL"},
      {"SELECT p.ID, q.ID, r.ID FROM p INNER JOIN q ON q.K = p.K INNER JOIN q r ON r.F = q.F",
       "SELECT p.ID, q.ID, r.ID FROM p INNER JOIN q ON q.K IS p.K INNER JOIN q r ON r.F IS q.F"},
  };
  for (const TCase& c : cases) Compare(c.Engine, c.Oracle);
}

// An equality with a unique index of the inner column alone looks each
// partner up by key. The rows are those of the filter that a condition no
// index serves gives (the plans may drive from different tables: the key
// makes the table that has it cheap to reach); SQLite finds the same rows.
// The outer values mix hits, misses, NULL (which ends the look-ups for the
// run) and values that only turn into keys of the column.
TEST_F(PreparedJoinFilter, KeyLookupsGiveTheFiltersRows) {
  struct TCase {
    const char* Keyed;
    const char* Filtered;
    const char* Oracle;
  };
  const TCase cases[] = {
      {"SELECT p.ID, q.ID, q.K FROM p INNER JOIN q ON q.ID = p.N",
       "SELECT p.ID, q.ID, q.K FROM p INNER JOIN q ON q.ID + 0 = p.N", nullptr},
      {"SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.ID = p.N",
       "SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.ID + 0 = p.N", nullptr},
      {"SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON p.ID * 2 = q.ID",
       "SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON p.ID * 2 = q.ID + 0", nullptr},
      {"SELECT q.ID, p.ID, p.K FROM q INNER JOIN p ON p.ID = q.ID + 20",
       "SELECT q.ID, p.ID, p.K FROM q INNER JOIN p ON p.ID + 0 = q.ID + 20", nullptr},
      {"SELECT p.ID, q.ID, r.ID FROM p LEFT OUTER JOIN q ON q.ID = p.N LEFT OUTER JOIN q r ON r.ID = q.N + 10",
       "SELECT p.ID, q.ID, r.ID FROM p LEFT OUTER JOIN q ON q.ID + 0 = p.N LEFT OUTER JOIN q r ON r.ID + 0 = q.N + 10",
       "SELECT p.ID, q.ID, r.ID FROM p LEFT OUTER JOIN q ON q.ID = p.N LEFT OUTER JOIN q r ON r.ID = q.N + 10"},
      {"SELECT p.ID, q.ID, r.ID FROM p LEFT OUTER JOIN q ON q.ID = p.ID LEFT OUTER JOIN q r ON r.ID = q.N",
       "SELECT p.ID, q.ID, r.ID FROM p LEFT OUTER JOIN q ON q.ID + 0 = p.ID LEFT OUTER JOIN q r ON r.ID + 0 = q.N",
       "SELECT p.ID, q.ID, r.ID FROM p LEFT OUTER JOIN q ON q.ID = p.ID LEFT OUTER JOIN q r ON r.ID = q.N"},
      {"SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.ID = p.ID WHERE q.K = 'ab' OR q.K IS NULL",
       "SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.ID + 0 = p.ID WHERE q.K = 'ab' OR q.K IS NULL",
       "SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.ID = p.ID WHERE q.K = 'ab' OR q.K IS NULL"},
      {"SELECT p.ID, q.ID, COUNT(*) FROM p INNER JOIN q ON q.ID = p.N + 1 GROUP BY p.ID, q.ID",
       "SELECT p.ID, q.ID, COUNT(*) FROM p INNER JOIN q ON q.ID + 0 = p.N + 1 GROUP BY p.ID, q.ID", nullptr},
  };
  for (const TCase& c : cases) {
    const TRows keyed = Query(c.Keyed);
    TRows sorted = keyed;
    std::sort(sorted.begin(), sorted.end());
    TRows filtered = Query(c.Filtered);
    std::sort(filtered.begin(), filtered.end());
    EXPECT_EQ(sorted, filtered) << c.Keyed;
    TRows theirs = Oracle.Rows(c.Oracle != nullptr ? c.Oracle : c.Keyed);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(sorted, theirs) << c.Keyed;
  }
  // Float values become keys of the integer column as the filter's constant
  // does; the key road ends at the first value without a key.
  for (const char* sql : {"SELECT p.ID, q.ID FROM p INNER JOIN q ON q.ID = p.F",
                          "SELECT p.ID, q.ID FROM p LEFT OUTER JOIN q ON q.ID = p.F + 1"}) {
    TRows keyed = Query(sql), filtered = Query(std::string(sql) + " NOJOINOPTIMIZE");
    std::sort(keyed.begin(), keyed.end());
    std::sort(filtered.begin(), filtered.end());
    EXPECT_EQ(keyed, filtered) << sql;
  }
  // NULL keys join NULL keys: a NULL outer value leaves the look-ups for
  // the filter, which finds the inner row whose key is NULL.
  Run("CREATE TABLE u (ID INTEGER, U INTEGER, PRIMARY KEY (ID))");
  Oracle.Exec("CREATE TABLE u (ID INTEGER, U INTEGER, PRIMARY KEY (ID))");
  Run("CREATE UNIQUE INDEX ByU ON u (U)");
  for (const char* values : {"(1, 2)", "(2, NULL)", "(3, 0)", "(4, 3)"}) {
    Run(std::string("INSERT INTO u VALUES ") + values);
    Oracle.Exec(std::string("INSERT INTO u VALUES ") + values);
  }
  for (const char* join : {"INNER", "LEFT OUTER"}) {
    TRows mine = Query(std::string("SELECT p.ID, u.ID FROM p ") + join + " JOIN u ON u.U = p.N");
    TRows theirs = Oracle.Rows(std::string("SELECT p.ID, u.ID FROM p ") + join + " JOIN u ON u.U IS p.N");
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << join;
  }
  // The inner cursor goes back to its own order after the run: when the
  // table drives the next run of the same statement, it is walked as a
  // fresh statement walks it.
  TQueryStatement& s = NewStatement();
  const char* sql = "SELECT p.ID, q.ID FROM q INNER JOIN p ON p.ID = q.ID + 25";
  s.Prepare(sql);
  EXPECT_EQ(CursorRows(*s.Execute()), Query(sql));
  Run("DELETE FROM p WHERE ID > 3 AND ID < 35");
  Run("INSERT INTO p (ID, N) VALUES (50, 1)");
  Run("INSERT INTO p (ID, N) VALUES (45, 1)");
  EXPECT_EQ(CursorRows(*s.Execute()), Query(sql));
}

// WHERE comparisons of an integer column with a constant, which no index
// answers, give SQLite's rows on a joined table and on a lone one: every
// operator, the constant (positive or negative) on either side, each integer
// kind, NULL and the ends of each range (a NULL differs from every constant
// and orders against none).
TEST_F(PreparedJoinFilter, IntegerConditionsOnJoinedAndLoneTables) {
  // SQLite numbers A as AUTOINC does: 1, 2, ... in the order of insertion.
  Run("CREATE TABLE w (ID INTEGER, H SMALLINT, U WORD, L LARGEINT, A AUTOINC, PRIMARY KEY (ID))");
  Oracle.Exec("CREATE TABLE w (ID INTEGER, H SMALLINT, U WORD, L LARGEINT, A INTEGER, PRIMARY KEY (ID))");
  const char* const rows[] = {"1, -32768, 0, -9223372036854775807", "2, NULL, NULL, NULL", "3, 2, 2, 2",
                              "4, 32767, 65535, 9223372036854775807", "5, -2, 1, 3", "6, 3, 3, -2"};
  for (const char* values : rows) {
    Run(std::string("INSERT INTO w (ID, H, U, L) VALUES (") + values + ")");
    Oracle.Exec(std::string("INSERT INTO w VALUES (") + values + ", " + values[0] + ")");
  }
  for (const char* column : {"p.N", "w.H", "w.U", "w.L", "w.A"}) {
    for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
      for (const auto& [turned, constant] : {std::pair{false, "2"}, {true, "2"}, {false, "-2"}, {true, "-2"}}) {
        const std::string test = turned ? std::string(constant) + " " + op + " " + column
                                        : std::string(column) + " " + op + " " + constant;
        const std::string theirTest =
            std::string(op) == "<>" ? "(" + test + " OR " + column + " IS NULL)" : "(" + test + ")";
        const std::string lone = column[0] == 'p' ? "SELECT ID FROM p WHERE " : "SELECT ID FROM w WHERE ";
        for (const std::string& head : {std::string("SELECT p.ID, w.ID FROM p INNER JOIN w ON w.ID = p.ID WHERE "),
                                        lone, lone + "ID > 1 AND "}) {
          const std::string engine = head + test;
          TRows mine = Query(engine), theirs = Oracle.Rows(head + theirTest);
          std::sort(mine.begin(), mine.end());
          std::sort(theirs.begin(), theirs.end());
          EXPECT_EQ(mine, theirs) << engine;
        }
      }
    }
  }
}

// A HAVING comparison of an aggregate with a constant gives SQLite's groups:
// every operator, the constant on either side, a NULL sum.
TEST_F(PreparedJoinFilter, HavingComparesAggregatesWithConstants) {
  for (const char* aggregate : {"COUNT(ID)", "SUM(N)", "MIN(N)"}) {
    for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
      for (const bool turned : {false, true}) {
        const std::string test =
            turned ? std::string("2 ") + op + " " + aggregate : std::string(aggregate) + " " + op + " 2";
        const std::string theirTest =
            std::string(op) == "<>" ? test + " OR " + aggregate + " IS NULL" : test;
        const std::string head = std::string("SELECT N, ") + aggregate + " AS A FROM p GROUP BY N HAVING ";
        TRows mine = Query(head + test), theirs = Oracle.Rows(head + theirTest);
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(mine, theirs) << head + test;
      }
    }
  }
}

// The first rows of an index order that pass a WHERE, on a table large enough
// that an indexed equality's records come as a bitmap alone: the rows and the
// count before the limit are SQLite's, for conditions an index answers with
// many records, with few, with none, and conditions read from the records;
// the cut result follows later changes to the table as an uncut one does.
TEST(LiveFirstRows, FilteredIndexOrderMatchesSqlite) {
  lumora_test::TempDir dir("lumora_livecut");
  TDataSession session;
  session.SetPrivateDir(dir.Path());
  TDataDirectory& database = session.OpenDatabase("db", dir.Path());
  TSqliteOracle oracle;
  auto run = [&](const std::string& sql, bool both) {
    TQueryStatement s(database);
    s.Prepare(sql);
    s.Execute();
    if (both) oracle.Exec(sql);
  };
  run("CREATE TABLE big (ID INTEGER, X INTEGER, Y INTEGER, F FLOAT, PRIMARY KEY (ID))", true);
  run("CREATE INDEX ByX ON big (X)", true);
  run("CREATE INDEX ByY ON big (Y)", true);
  run("CREATE INDEX ByF ON big (F, ID)", true);
  std::mt19937 random(5151);
  auto insert = [&](int id) {
    const std::string f = random() % 9 == 0 ? "NULL" : std::to_string(random() % 40) + ".25";
    run("INSERT INTO big VALUES (" + std::to_string(id) + ", " + std::to_string(random() % 4) + ", " +
            std::to_string(random() % 60) + ", " + f + ")",
        true);
  };
  for (int id = 1; id <= 2400; ++id) insert(id);
  // Later rows take deleted rows' places.
  run("DELETE FROM big WHERE Y = 13 OR ID < 40", true);
  for (int id = 2401; id <= 2500; ++id) insert(id);
  const char* const conditions[] = {"X = 1",         "Y = 7",        "X = 2 AND Y < 20", "X IN (0, 3)",
                                    "Y = 999",       "F * 2 > 51",   "X = 3 AND F > 30", "Y IS NULL OR X <> 2"};
  for (const char* condition : conditions) {
    const std::string sql = std::string("SELECT ID, X, Y, F FROM big WHERE ") + condition + " ORDER BY F";
    const std::string theirs = std::string("SELECT ID, X, Y, F FROM big WHERE ") + condition + " ORDER BY F, ID";
    const std::string count = oracle.Rows("SELECT COUNT(*) FROM big WHERE " + std::string(condition)).front();
    for (const int limit : {0, 1, 40, 333, 5000}) {
      SCOPED_TRACE(testing::Message() << condition << ", at most " << limit);
      TQueryStatement s(database);
      s.SetMaxRowCount(limit);
      s.RequestLive = true;
      s.Prepare(sql);
      TDataCursor* cursor = s.Execute();
      ASSERT_NE(cursor, nullptr);
      EXPECT_TRUE(s.LiveResult);
      const TRows expected = oracle.Rows(theirs + " LIMIT " + std::to_string(limit));
      EXPECT_EQ(CursorRows(*cursor), expected);
      EXPECT_EQ(cursor->Navigator().RecordCount(), std::int32_t(expected.size()));
      if (s.RowsBeforeLimit >= 0) {
        EXPECT_EQ(std::to_string(s.RowsBeforeLimit), count);
      }
    }
  }
  // Rows another statement adds or removes up to the cut show; the cut stays.
  TQueryStatement s(database);
  s.SetMaxRowCount(30);
  s.RequestLive = true;
  s.Prepare("SELECT ID, X, Y, F FROM big WHERE X = 1 ORDER BY F");
  TDataCursor* cursor = s.Execute();
  ASSERT_NE(cursor, nullptr);
  const TRows before = CursorRows(*cursor);
  ASSERT_EQ(before.size(), 30u);
  const std::string last = before.back().substr(0, before.back().find('|'));
  run("INSERT INTO big VALUES (9001, 1, 5, NULL)", true);
  run("INSERT INTO big VALUES (9002, 2, 5, NULL)", true);
  run("DELETE FROM big WHERE ID = " + before[3].substr(0, before[3].find('|')), true);
  const TRows whole = oracle.Rows("SELECT ID, X, Y, F FROM big WHERE X = 1 ORDER BY F, ID");
  const auto end = std::find_if(whole.begin(), whole.end(),
                                [&](const std::string& row) { return row.substr(0, row.find('|')) == last; });
  ASSERT_NE(end, whole.end());
  EXPECT_EQ(CursorRows(*cursor), TRows(whole.begin(), end + 1));
}

}  // namespace
}  // namespace ldb::sqltest
