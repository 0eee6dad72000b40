// A unique or primary index added over rows that already hold a duplicated
// key is refused with the key-violation error and changes nothing: every row
// stays, no index is left behind, and the same index can be added once the
// duplicate is gone. SQLite says which rows count as duplicates; NULLs are
// the one difference: here a NULL key equals another NULL key (an INSERT of
// a second NULL key is refused too), where SQLite lets NULLs repeat.
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class SqlUniqueIndex : public TSqlFixture {
 protected:
  // The engine's code for a statement, LDB_NONE when it ran.
  TErrorCode CodeOf(const std::string& sql) {
    try {
      Run(sql);
    } catch (const ELDBEngineError& e) {
      return e.ErrorCode;
    }
    return LDB_NONE;
  }
};

// Whether SQLite takes `sql` after the statements of `setup`.
bool SqliteAccepts(const std::vector<std::string>& setup, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  for (const std::string& s : setup) EXPECT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// `sql` with every "%T" replaced by the table name.
std::string On(std::string sql, const std::string& table) {
  for (std::size_t at; (at = sql.find("%T")) != std::string::npos;) sql.replace(at, 2, table);
  return sql;
}

struct TUniqueCase {
  const char* Name;
  std::vector<std::string> Rows;  // values of (ID, NA, S)
  const char* Create;             // the statement that adds the index
  const char* OracleCreate;       // the same index in SQLite's words
  bool Duplicated;                // whether the rows break it
  bool NullsOnly;                 // duplicated only through NULL keys
};

TEST_F(SqlUniqueIndex, DuplicatedKeysRefuseTheIndexAndKeepEveryRow) {
  const std::vector<TUniqueCase> cases = {
      {"two columns, one pair twice", {"(1, 1, 'a')", "(1, 1, 'b')", "(2, 5, 'c')"},
       "CREATE UNIQUE INDEX k ON %T (ID, NA)", "CREATE UNIQUE INDEX k ON %T (ID, NA)", true, false},
      {"one column, three in a group and two in another",
       {"(7, 1, 'a')", "(7, 2, 'b')", "(7, 3, 'c')", "(8, 4, 'd')", "(8, 5, 'e')", "(9, 6, 'f')"},
       "CREATE UNIQUE INDEX k ON %T (ID)", "CREATE UNIQUE INDEX k ON %T (ID)", true, false},
      {"descending", {"(3, 1, 'a')", "(1, 2, 'b')", "(3, 3, 'c')"}, "CREATE UNIQUE DESC INDEX k ON %T (ID)",
       "CREATE UNIQUE INDEX k ON %T (ID DESC)", true, false},
      {"text differing only in case under NOCASE", {"(1, 1, 'Pear')", "(2, 2, 'pear')"},
       "CREATE UNIQUE NOCASE INDEX k ON %T (S)", "CREATE UNIQUE INDEX k ON %T (S COLLATE NOCASE)", true, false},
      {"text differing only in case, case kept", {"(1, 1, 'Pear')", "(2, 2, 'pear')"},
       "CREATE UNIQUE INDEX k ON %T (S)", "CREATE UNIQUE INDEX k ON %T (S)", false, false},
      {"a duplicated NULL", {"(NULL, 1, 'a')", "(NULL, 2, 'b')", "(3, 3, 'c')", "(4, 4, 'd')", "(5, 5, 'e')"},
       "CREATE UNIQUE INDEX k ON %T (ID)", "CREATE UNIQUE INDEX k ON %T (ID)", true, true},
      {"the last row repeats the first", {"(1, 1, 'a')", "(2, 2, 'b')", "(3, 3, 'c')", "(1, 1, 'z')"},
       "CREATE UNIQUE INDEX k ON %T (ID, NA)", "CREATE UNIQUE INDEX k ON %T (ID, NA)", true, false},
      {"no duplicate", {"(1, 1, 'a')", "(1, 2, 'b')", "(2, 1, 'c')"}, "CREATE UNIQUE INDEX k ON %T (ID, NA)",
       "CREATE UNIQUE INDEX k ON %T (ID, NA)", false, false},
  };
  int n = 0;
  for (const TUniqueCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string t = "t" + std::to_string(++n);
    std::vector<std::string> setup = {On("CREATE TABLE %T (ID INTEGER, NA INTEGER, S VARCHAR(8))", t)};
    for (const std::string& row : c.Rows) setup.push_back(On("INSERT INTO %T VALUES ", t) + row);
    for (const std::string& sql : setup) Run(sql);
    EXPECT_EQ(SqliteAccepts(setup, On(c.OracleCreate, t)), !c.Duplicated || c.NullsOnly);

    const TRows before = Query(On("SELECT * FROM %T ORDER BY NA", t));
    ASSERT_EQ(before.size(), c.Rows.size());
    EXPECT_EQ(CodeOf(On(c.Create, t)), c.Duplicated ? LDB_KEYVIOL : LDB_NONE);
    EXPECT_EQ(Query(On("SELECT COUNT(*) FROM %T", t)), (TRows{std::to_string(c.Rows.size())}));
    EXPECT_EQ(Query(On("SELECT * FROM %T ORDER BY NA", t)), before);
    if (!c.Duplicated) continue;
    // No index of that name is left behind, and once the duplicates are
    // gone the same index goes in and holds.
    EXPECT_NE(CodeOf(On("DROP INDEX %T.k", t)), LDB_NONE);
    EXPECT_EQ(Query(On("SELECT * FROM %T ORDER BY NA", t)), before);
    Run(On("DELETE FROM %T", t));
    Run(On("INSERT INTO %T VALUES (1, 1, 'a')", t));
    EXPECT_EQ(CodeOf(On(c.Create, t)), LDB_NONE);
    EXPECT_EQ(CodeOf(On("INSERT INTO %T VALUES (1, 1, 'a')", t)), LDB_KEYVIOL);
  }
}

// The repro as filed, and a primary key over a duplicated NULL.
TEST_F(SqlUniqueIndex, TheFiledCasesLoseNoRow) {
  Run("CREATE TABLE u1 (id INTEGER, na INTEGER)");
  Run("INSERT INTO u1 VALUES (1, 1)");
  Run("INSERT INTO u1 VALUES (1, 1)");
  Run("INSERT INTO u1 VALUES (2, 5)");
  EXPECT_EQ(CodeOf("CREATE UNIQUE INDEX u1k ON u1 (id, na)"), LDB_KEYVIOL);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM u1"), (TRows{"3"}));

  Run("CREATE TABLE p (id INTEGER, v INTEGER)");
  for (const char* row : {"(NULL, 1)", "(NULL, 2)", "(3, 3)", "(4, 4)", "(5, 5)"})
    Run(std::string("INSERT INTO p VALUES ") + row);
  EXPECT_NE(CodeOf("ALTER TABLE p ADD PRIMARY KEY (id)"), LDB_NONE);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM p"), (TRows{"5"}));
}

}  // namespace
}  // namespace ldb::sqltest
