// OCCURS of a text in a memo or string column answered with the full-text
// index's help gives the rows that the same statement gives on a table
// without the index, and those SQLite's instr gives: random tables, before
// and after rows change, with and without case, with a second condition, an
// order and a row limit, and as a count.
#include <random>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

class TextPartDifferential : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE x (ID INTEGER, D INTEGER, M MEMO, S VARCHAR(24), PRIMARY KEY (ID) TEXT INDEX (M, S))");
    Run("CREATE TABLE y (ID INTEGER, D INTEGER, M MEMO, S VARCHAR(24), PRIMARY KEY (ID))");
    Oracle.Exec("CREATE TABLE x (ID INTEGER, D INTEGER, M TEXT, S TEXT, PRIMARY KEY (ID))");
  }

  std::string Text(int words, int maxLength) {
    static const std::string kWords[] = {"Sunset", "sunset's", "sun-set", "SUNSETS", "don't", "The",   "the",
                                         "then",   "x_y",      "cat",     "e-mail",  "a",     "sun'set",
                                         std::string(62, 'q') + "TailEnd"};
    std::string text;
    for (int w = 0; w < words; ++w) {
      const std::string& word = kWords[Random() % (sizeof kWords / sizeof kWords[0])];
      text += (text.empty() ? "" : (Random() % 3 == 0 ? ", " : " ")) + word;
    }
    if (int(text.size()) > maxLength) text.resize(std::size_t(maxLength));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  std::string Value(int maxWords, int maxLength) {
    const std::string text = Text(1 + int(Random() % unsigned(maxWords)), maxLength);
    return Random() % 6 == 0 || text.empty() ? "NULL" : "'" + Quoted(text) + "'";
  }
  static std::string Quoted(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }
  void Both(const std::string& sql) {
    for (const char* table : {"x", "y"}) {
      std::string mine = sql;
      mine.replace(mine.find("@"), 1, table);
      Run(mine);
    }
    std::string theirs = sql;
    theirs.replace(theirs.find("@"), 1, "x");
    Oracle.Exec(theirs);
  }
  void Fill(int rows) {
    for (int id = 1; id <= rows; ++id)
      Both("INSERT INTO @ VALUES (" + std::to_string(id) + ", " + std::to_string(Random() % 40) + ", " +
           Value(12, 400) + ", " + Value(3, 24) + ")");
  }

  // The statement with @ for the table on both engine tables, and the
  // oracle's form.
  void Compare(const std::string& engine, const std::string& oracle, bool ordered, std::int32_t maxRows = -1) {
    std::string onX = engine, onY = engine;
    onX.replace(onX.find("@"), 1, "x");
    onY.replace(onY.find("@"), 1, "y");
    TRows indexed = Query(onX, maxRows), plain = Query(onY, maxRows);
    TRows theirs = Oracle.Rows(oracle);
    if (maxRows >= 0 && theirs.size() > std::size_t(maxRows)) theirs.resize(std::size_t(maxRows));
    if (!ordered) {
      std::sort(indexed.begin(), indexed.end());
      std::sort(plain.begin(), plain.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(indexed, plain) << onX;
    EXPECT_EQ(indexed, theirs) << onX;
  }

  void CompareAll() {
    const char* const patterns[] = {"sunset", "SUN", "un", "ont", "x_y", "he", "n-s", "n's", "tailend", "qqqqq", "zz"};
    for (const char* p : patterns) {
      for (const char* column : {"M", "S"}) {
        for (bool anyCase : {true, false}) {
          std::string upper = p;
          for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
          const std::string mine = anyCase ? "OCCURS(UPPER('" + Quoted(p) + "') IN UPPER(" + column + ")) > 0"
                                           : "OCCURS('" + Quoted(p) + "' IN " + column + ") > 0";
          // OCCURS of a NULL text is 0, where instr gives NULL.
          const std::string theirs =
              anyCase ? "IFNULL(instr(upper(" + std::string(column) + "), '" + Quoted(upper) + "'), 0) > 0"
                      : "IFNULL(instr(" + std::string(column) + ", '" + Quoted(p) + "'), 0) > 0";
          SCOPED_TRACE(mine);
          Compare("SELECT ID FROM @ WHERE " + mine, "SELECT ID FROM x WHERE " + theirs, false);
          Compare("SELECT ID, D FROM @ WHERE " + mine + " AND D > 20",
                  "SELECT ID, D FROM x WHERE " + theirs + " AND D > 20", false);
          Compare("SELECT ID FROM @ WHERE NOT (" + mine + ")", "SELECT ID FROM x WHERE NOT (" + theirs + ")", false);
          Compare("SELECT COUNT(*) FROM @ WHERE " + mine, "SELECT COUNT(*) FROM x WHERE " + theirs, true);
          Compare("SELECT ID, D FROM @ WHERE " + mine + " ORDER BY D, ID",
                  "SELECT ID, D FROM x WHERE " + theirs + " ORDER BY D, ID", true, 7);
        }
      }
    }
  }

  std::mt19937 Random{20261215};
  TSqliteOracle Oracle;
};

TEST_F(TextPartDifferential, IndexedTablesGiveThePlainRowsBeforeAndAfterChanges) {
  Fill(300);
  CompareAll();
  // Texts change, rows go and come: the index follows, and so do the answers.
  for (int id = 1; id <= 300; id += 7) Both("UPDATE @ SET M = " + Value(12, 400) + " WHERE ID = " + std::to_string(id));
  for (int id = 3; id <= 300; id += 11) Both("DELETE FROM @ WHERE ID = " + std::to_string(id));
  for (int id = 301; id <= 340; ++id)
    Both("INSERT INTO @ VALUES (" + std::to_string(id) + ", " + std::to_string(Random() % 40) + ", " +
         Value(12, 400) + ", " + Value(3, 24) + ")");
  CompareAll();
  // The cases find rows, and not every row.
  const TRows some = Query("SELECT ID FROM x WHERE OCCURS(UPPER('sunset') IN UPPER(M)) > 0");
  EXPECT_FALSE(some.empty());
  EXPECT_LT(some.size(), Query("SELECT ID FROM x").size());
  EXPECT_FALSE(Query("SELECT ID FROM x WHERE OCCURS(UPPER('tailend') IN UPPER(M)) > 0").empty());
}

}  // namespace
}  // namespace ldb::sqltest
