// The search engine's four statements on a catalogue-shaped database give
// the same files, scores and order as SQLite given the same rows.
#include <random>

#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

// These columns serve both the select list and the GROUP BY, so the two cannot drift apart.
// FileID, the file table's key, is among them, so a group is exactly one file.
constexpr const char* kColumns =
    "D.FileID, D.PathID, D.FileName, D.KRVFileType, D.FileSize, D.FileDate, D.OriginalExtension, D.StorageMethod, "
    "D.ViewedDate, D.ViewedCount, D.Rating";

// Builds one search for either side; engine changes only how the two tables are named. The pieces
// are pasted in as given: a filter must bring its own "and" and end in a space, since "Group BY"
// follows it directly.
std::string KeywordSearch(const std::string& ids, const std::string& filter, const std::string& having,
                          const std::string& order, bool engine) {
  const std::string file = engine ? "\"KRV_File.DAT\"" : "KRV_File";
  const std::string link = engine ? "\"KRV_Link.DAT\"" : "KRV_Link";
  // The WHERE on KeywordID drops files without a matching link, although the join is an outer one.
  // Score counts link rows and is the last column, which AnyKeywordByScore relies on.
  return std::string("SELECT DISTINCT ") + kColumns + ", Count(KeywordID) AS Score FROM " + file +
         " D LEFT OUTER JOIN " + link + " d1 ON (d1.FileID = D.FileID) WHERE (KeywordID IN (" + ids + ")) " + filter +
         "Group BY " + kColumns + " " + having + order;
}

class SqlSearchStatements : public TSqlFixture {
 protected:
  // Rows are generated into the engine only, then read back and copied to SQLite, so both sides
  // hold the same autoincrement keys and the same stored timestamps.
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE KRV_File (FileID AUTOINC, FileName VARCHAR(100), PathID INTEGER, OriginalExtension VARCHAR(5), "
        "KRVFileType INTEGER, FileDate TIMESTAMP, FileSize INTEGER, StorageMethod INTEGER, Notes MEMO, "
        "ViewedDate TIMESTAMP, ViewedCount INTEGER, Rating SMALLINT, PRIMARY KEY (FileID))");
    Run("CREATE TABLE KRV_Link (LinkID AUTOINC, FileID INTEGER, KeywordID INTEGER, PRIMARY KEY (LinkID))");
    Run("CREATE INDEX ByFileID ON KRV_Link (FileID)");
    Run("CREATE INDEX ByKeywordID ON KRV_Link (KeywordID)");
    // The columns must stand in the engine's order, because the copy below inserts the values of
    // SELECT * by position. Dates are REAL as they are copied unquoted, as numbers.
    Oracle.Exec("CREATE TABLE KRV_File (FileID INTEGER PRIMARY KEY, FileName TEXT, PathID INTEGER, "
                "OriginalExtension TEXT, KRVFileType INTEGER, FileDate REAL, FileSize INTEGER, StorageMethod INTEGER, "
                "Notes TEXT, ViewedDate REAL, ViewedCount INTEGER, Rating INTEGER)");
    Oracle.Exec("CREATE TABLE KRV_Link (LinkID INTEGER PRIMARY KEY, FileID INTEGER, KeywordID INTEGER)");
    std::mt19937 random(4242);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const char* const words[] = {"beach", "Sunset", "harbour", "dog", "mountain", "snow"};
    TQueryStatement& files = NewStatement();
    // FileID is left to AUTOINC. The eight question marks must be filled in this order by the loop
    // below; ViewedDate is NULL in every row, so the searches also group on a NULL.
    files.Prepare("INSERT INTO KRV_File (FileName, PathID, OriginalExtension, KRVFileType, FileDate, FileSize, "
                  "StorageMethod, Notes, ViewedDate, ViewedCount, Rating) VALUES (?, ?, 'jpg', ?, ?, ?, 0, ?, NULL, "
                  "?, ?)");
    TQueryStatement& links = NewStatement();
    links.Prepare("INSERT INTO KRV_Link (FileID, KeywordID) VALUES (?, ?)");
    for (int f = 1; f <= 120; ++f) {
      char date[40];
      // The day stays within 1 to 28, valid in any month. File 30 gets 2004-07-03 06:30:00. The
      // four remainders together repeat only after 840 files, so no two of the 120 share a date
      // and ordering by FileDate has no ties.
      std::snprintf(date, sizeof date, "2004-%02d-%02d %02d:%02d:00", 1 + f % 12, 1 + f % 28, f % 24, f % 60);
      TParamValues file;
      // Names run from file999.jpg down to file880.jpg, unique and of equal length, so ordering by
      // name is the reverse of the insertion order and a skipped sort would show.
      file.Text("file" + std::to_string(1000 - f) + ".jpg");
      file.Int(pick(4));
      file.Int(1 + pick(3));
      file.Text(date);
      file.Int(pick(100000));
      file.Text(std::string(words[pick(6)]) + " and " + words[pick(6)]);
      file.Int(pick(5));
      file.Int(pick(6));
      files.Execute(static_cast<std::int32_t>(file.Descriptors.size()), file.Descriptors.data(), file.Data.data());
      // A file gets 0 to 4 links to keywords 1 to 8, and the same keyword may be drawn twice. The
      // links name the file by f, which counts on AUTOINC numbering from 1.
      const int count = pick(5);
      for (int l = 0; l < count; ++l) {
        TParamValues link;
        link.Int(f);
        link.Int(1 + pick(8));
        links.Execute(2, link.Descriptors.data(), link.Data.data());
      }
    }
    Statements.clear();
    // SQLite gets the rows as the engine stored them.
    for (const std::string& table : {std::string("KRV_File"), std::string("KRV_Link")}) {
      TQueryStatement& s = NewStatement();
      s.Prepare("SELECT * FROM " + table);
      TDataCursor& cursor = *s.Execute();
      // A row arrives as one text with fields parted by '|', so no generated value may contain
      // that character.
      for (const std::string& row : CursorRows(cursor)) {
        std::string values;
        std::size_t start = 0;
        for (int n = 1; n <= cursor.GetFieldCount(); ++n) {
          const std::size_t end = row.find('|', start);
          const std::string value = row.substr(start, end == std::string::npos ? std::string::npos : end - start);
          // After the last field end is npos and this wraps to 0, which is harmless because the
          // loop ends there.
          start = end + 1;
          const std::uint8_t type = cursor.GetFieldDescriptor(n).Type();
          if (!values.empty()) values += ", ";
          // Only strings and memos are quoted; a NULL must stay bare or SQLite would store the
          // word.
          values += value == "NULL" || (type != kFieldString && type != kFieldBlob) ? value : "'" + value + "'";
        }
        Oracle.Exec("INSERT INTO " + table + " VALUES (" + values + ")");
      }
      Statements.pop_back();
    }
  }

  // Rows must agree in order as well as content, so callers need an ORDER BY without ties or a
  // shared natural order. An empty result fails, lest two searches that find nothing pass as
  // agreement.
  void Compare(const std::string& engineSql, const std::string& oracleSql) {
    TRows mine;
    try {
      mine = Query(engineSql, -1, true);
    } catch (const ELDBEngineError& e) {
      FAIL() << engineSql << ": " << e.ErrorCode << " " << e.what();
    }
    const TRows theirs = Oracle.Rows(oracleSql);
    EXPECT_FALSE(theirs.empty()) << oracleSql;
    EXPECT_EQ(mine, theirs) << engineSql;
  }

  TSqliteOracle Oracle;
};

TEST_F(SqlSearchStatements, AnyKeywordByName) {
  Compare(KeywordSearch("2,5,7", "", "", "Order BY FileName", true),
          KeywordSearch("2,5,7", "", "", "Order BY FileName", false));
  Compare(KeywordSearch("1,3", "and (D.KRVFileType=2) ", "", "Order BY FileDate", true),
          KeywordSearch("1,3", "and (D.KRVFileType=2) ", "", "Order BY FileDate", false));
}

TEST_F(SqlSearchStatements, AnyKeywordByScore) {
  // Files of equal score may come in any order: the scores and the set of
  // rows must agree, in descending order of score.
  TRows mine = Query(KeywordSearch("1,2,3,4", "", "", " Order By Score Desc ", true), -1, true);
  TRows theirs = Oracle.Rows(KeywordSearch("1,2,3,4", "", "", " Order By Score Desc ", false));
  // Reads the number after the last '|', which is Score.
  auto score = [](const std::string& row) { return std::stoi(row.substr(row.rfind('|') + 1)); };
  // The order must be checked before the sorts below destroy it.
  for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_GE(score(mine[i - 1]), score(mine[i]));
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(mine, theirs);
}

// The HAVING counts links, not distinct keywords: two links to keyword 2 pass just as one link
// each to 2 and 5 do, on both sides.
TEST_F(SqlSearchStatements, AllKeywords) {
  Compare(KeywordSearch("2,5", "", "HAVING Count(KeywordID)>=2 ", " Order BY FileDate", true),
          KeywordSearch("2,5", "", "HAVING Count(KeywordID)>=2 ", " Order BY FileDate", false));
}

TEST_F(SqlSearchStatements, KeywordTableDrivingKeepsTheWrittenOrder) {
  // The link table may drive the search; files of equal score must still
  // come in the order the file table drives them in. A keyword without links
  // finds nothing; a file linked twice to one keyword counts twice.
  Run("INSERT INTO KRV_Link (FileID, KeywordID) VALUES (7, 3)");
  Run("INSERT INTO KRV_Link (FileID, KeywordID) VALUES (7, 3)");
  Oracle.Exec("INSERT INTO KRV_Link (FileID, KeywordID) VALUES (7, 3)");
  Oracle.Exec("INSERT INTO KRV_Link (FileID, KeywordID) VALUES (7, 3)");
  const std::string searches[] = {
      KeywordSearch("1,2,3,4", "", "", " Order By Score Desc ", true),
      KeywordSearch("3", "", "", " Order By Score Desc ", true),
      KeywordSearch("2,5", "", "HAVING Count(KeywordID)>=2 ", " Order By Score Desc ", true),
      KeywordSearch("6", "and (D.KRVFileType=2) ", "", " Order By Score Desc ", true),
  };
  // The engine is compared with itself here, row order included, because SQLite's order among
  // equal scores is no yardstick.
  for (const std::string& sql : searches)
    EXPECT_EQ(Query(sql, -1, true), Query(sql + " NOJOINOPTIMIZE", -1, true)) << sql;
  Compare(KeywordSearch("3", "", "", "Order BY FileName", true), KeywordSearch("3", "", "", "Order BY FileName", false));
  EXPECT_TRUE(Query(KeywordSearch("99", "", "", "Order BY FileName", true), -1, true).empty());
}

// OCCURS(...) > 0 is mirrored by instr(...) > 0. The first search folds case to find the stored
// "Sunset"; the second matches "dog" as written.
TEST_F(SqlSearchStatements, AllFilesAndTextSearch) {
  Compare("SELECT * FROM KRV_File WHERE (KRVFileType=3) ", "SELECT * FROM KRV_File WHERE (KRVFileType=3) ");
  Compare("SELECT * FROM \"KRV_File.DAT\" D WHERE (OCCURS(\"SUNSET\" IN UPPER(Notes)) > 0) Order BY FileDate",
          "SELECT * FROM KRV_File D WHERE instr(upper(Notes), 'SUNSET') > 0 Order BY FileDate");
  Compare("SELECT * FROM \"KRV_File.DAT\" D WHERE (OCCURS(\"dog\" IN Notes) > 0)and (D.KRVFileType=1) "
          " Order BY FileDate",
          "SELECT * FROM KRV_File D WHERE instr(Notes, 'dog') > 0 and (D.KRVFileType=1) Order BY FileDate");
}

}  // namespace
}  // namespace ldb::sqltest
