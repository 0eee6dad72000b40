// The search engine's statements, as it builds them, on a catalogue-shaped
// database give the same files, scores and order as SQLite given the same
// rows and the same statement (table names in SQLite's spelling).
#include <random>

#include "engine/sql/sql_params.h"
#include "search-engine/search_request.h"
#include "search-engine/search_statements.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/engine/sql/sql_exec_support.h"
#include "engine/cursor/cursor_fields.h"

namespace ldb::sqltest {
namespace {

using search::skAllFiles;
using search::skAllKeywords;
using search::skAnyKeyword;
using search::skText;

// The shipped statement in SQLite's spelling: the files are tables there.
std::string ForSqlite(std::string sql) {
  for (const auto& [engine, sqlite] : {std::pair<std::string, std::string>{"\"KRV_File.DAT\"", "KRV_File"},
                                       std::pair<std::string, std::string>{"\"KRV_Link.DAT\"", "KRV_Link"}}) {
    for (auto at = sql.find(engine); at != std::string::npos; at = sql.find(engine, at + sqlite.size()))
      sql.replace(at, engine.size(), sqlite);
  }
  return sql;
}

class SqlSearchStatements : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE KRV_File (FileID AUTOINC, FileName VARCHAR(100), PathID INTEGER, OriginalExtension VARCHAR(5), "
        "KRVFileType INTEGER, FileDate TIMESTAMP, FileSize INTEGER, StorageMethod INTEGER, Notes MEMO, "
        "ViewedDate TIMESTAMP, ViewedCount INTEGER, Rating SMALLINT, PRIMARY KEY (FileID))");
    Run("CREATE TABLE KRV_Link (LinkID AUTOINC, FileID INTEGER, KeywordID INTEGER, PRIMARY KEY (LinkID))");
    Run("CREATE INDEX ByFileID ON KRV_Link (FileID)");
    Run("CREATE INDEX ByKeywordID ON KRV_Link (KeywordID)");
    Oracle.Exec("CREATE TABLE KRV_File (FileID INTEGER PRIMARY KEY, FileName TEXT, PathID INTEGER, "
                "OriginalExtension TEXT, KRVFileType INTEGER, FileDate REAL, FileSize INTEGER, StorageMethod INTEGER, "
                "Notes TEXT, ViewedDate REAL, ViewedCount INTEGER, Rating INTEGER)");
    Oracle.Exec("CREATE TABLE KRV_Link (LinkID INTEGER PRIMARY KEY, FileID INTEGER, KeywordID INTEGER)");
    std::mt19937 random(4242);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const char* const words[] = {"beach", "Sunset", "harbour", "dog", "mountain", "snow"};
    TQueryStatement& files = NewStatement();
    files.Prepare("INSERT INTO KRV_File (FileName, PathID, OriginalExtension, KRVFileType, FileDate, FileSize, "
                  "StorageMethod, Notes, ViewedDate, ViewedCount, Rating) VALUES (?, ?, 'jpg', ?, ?, ?, 0, ?, NULL, "
                  "?, ?)");
    TQueryStatement& links = NewStatement();
    links.Prepare("INSERT INTO KRV_Link (FileID, KeywordID) VALUES (?, ?)");
    for (int f = 1; f <= 120; ++f) {
      char date[40];
      std::snprintf(date, sizeof date, "2004-%02d-%02d %02d:%02d:00", 1 + f % 12, 1 + f % 28, f % 24, f % 60);
      TParamValues file;
      file.Text("file" + std::to_string(1000 - f) + ".jpg");
      file.Int(pick(4));
      file.Int(1 + pick(3));
      file.Text(date);
      file.Int(pick(100000));
      file.Text(std::string(words[pick(6)]) + " and " + words[pick(6)]);
      file.Int(pick(5));
      file.Int(pick(6));
      files.Execute(static_cast<std::int32_t>(file.Descriptors.size()), file.Descriptors.data(), file.Data.data());
      const int count = pick(5);
      for (int l = 0; l < count; ++l) {
        TParamValues link;
        link.Int(f);
        link.Int(1 + pick(8));
        links.Execute(2, link.Descriptors.data(), link.Data.data());
      }
    }
    Statements.clear();
    CopyToOracle("KRV_File");
    CopyToOracle("KRV_Link");
  }

  // SQLite gets the rows of table as the engine stored them, in place of
  // those it had.
  void CopyToOracle(const std::string& table) {
    Oracle.Exec("DELETE FROM " + table);
    TQueryStatement& s = NewStatement();
    s.Prepare("SELECT * FROM " + table);
    TDataCursor& cursor = *s.Execute();
    for (const std::string& row : CursorRows(cursor)) {
      std::string values;
      std::size_t start = 0;
      for (int n = 1; n <= cursor.Layout().FieldCount; ++n) {
        const std::size_t end = row.find('|', start);
        const std::string value = row.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end + 1;
        const std::uint8_t type = cursor.Fields().GetFieldDescriptor(n).Type();
        if (!values.empty()) values += ", ";
        values += value == "NULL" || (type != kFieldString && type != kFieldBlob) ? value : "'" + value + "'";
      }
      Oracle.Exec("INSERT INTO " + table + " VALUES (" + values + ")");
    }
    Statements.pop_back();
  }

  // Adds a file of the given type and date (NULL when empty) to the engine's
  // table.
  void AddFile(std::int32_t type, const std::string& date) {
    TQueryStatement& s = NewStatement();
    s.Prepare(std::string("INSERT INTO KRV_File (FileName, PathID, KRVFileType, FileDate) VALUES ('late.jpg', 1, ?, ") +
              (date.empty() ? "NULL)" : "?)"));
    TParamValues values;
    values.Int(type);
    if (!date.empty()) values.Text(date);
    s.Execute(static_cast<std::int32_t>(values.Descriptors.size()), values.Descriptors.data(), values.Data.data());
    Statements.pop_back();
  }

  void Compare(const std::string& engineSql, const std::string& oracleSql) {
    TRows mine;
    try {
      mine = Query(engineSql, -1, true);
    } catch (const ELDBEngineError& e) {
      FAIL() << engineSql << ": " << e.ErrorCode << " " << e.what();
    }
    const TRows theirs = Oracle.Rows(oracleSql);
    EXPECT_EQ(mine, theirs) << engineSql;
  }

  // A keyword search as lumorafind sends it, against the same text in SQLite.
  // Files of equal score may come in any order: in score order the scores
  // must descend and the set of rows agree.
  void CompareKeywordSearch(int kind, const std::vector<std::int32_t>& ids, std::int32_t fileTypes,
                            const std::string& order) {
    const std::string sql = search::KeywordSearchSQL(kind, ids, fileTypes, order).Sql;
    if (sql.find("Score Desc") == std::string::npos) return Compare(sql, ForSqlite(sql));
    TRows mine = Query(sql, -1, true);
    TRows theirs = Oracle.Rows(ForSqlite(sql));
    auto score = [](const std::string& row) { return std::stoi(row.substr(row.rfind('|') + 1)); };
    for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_GE(score(mine[i - 1]), score(mine[i])) << sql;
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << sql;
  }

  TSqliteOracle Oracle;
};

TEST_F(SqlSearchStatements, KeywordSearchesAgreeWithSqlite) {
  const std::vector<std::int32_t> idLists[] = {{2, 5, 7}, {1, 3}, {1, 2, 3, 4}, {2, 5}, {6}, {99}};
  for (int kind : {skAnyKeyword, skAllKeywords})
    for (const std::vector<std::int32_t>& ids : idLists)
      for (std::int32_t fileTypes : {0, 2})
        for (const char* order : {"alphabetical", "date", "relevancy"}) {
          SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << ids.size() << " ids from " << ids[0]
                                          << ", type " << fileTypes << ", " << order);
          CompareKeywordSearch(kind, ids, fileTypes, order);
        }
  EXPECT_FALSE(Query(search::KeywordSearchSQL(skAnyKeyword, {2, 5, 7}, 0, "alphabetical").Sql, -1, true).empty());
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
      search::KeywordSearchSQL(skAnyKeyword, {1, 2, 3, 4}, 0, "relevancy").Sql,
      search::KeywordSearchSQL(skAnyKeyword, {3}, 0, "relevancy").Sql,
      search::KeywordSearchSQL(skAllKeywords, {2, 5}, 0, "relevancy").Sql,
      search::KeywordSearchSQL(skAnyKeyword, {6}, 2, "relevancy").Sql,
  };
  for (const std::string& sql : searches)
    EXPECT_EQ(Query(sql, -1, true), Query(sql + " NOJOINOPTIMIZE", -1, true)) << sql;
  CompareKeywordSearch(skAnyKeyword, {3}, 0, "alphabetical");
  EXPECT_TRUE(Query(search::KeywordSearchSQL(skAnyKeyword, {99}, 0, "alphabetical").Sql, -1, true).empty());
}

TEST_F(SqlSearchStatements, AllFilesAndTextSearch) {
  for (std::int32_t fileTypes : {0, 1, 3}) {
    const std::string sql = search::AllFilesSQL(fileTypes).Sql;
    Compare(sql, ForSqlite(sql));
  }
  // The text search binds its text as a parameter; SQLite gets the same test
  // written with instr.
  struct Case {
    const char* text;
    bool matchCase;
    std::int32_t fileTypes;
    const char* sqliteWhere;
  } const cases[] = {
      {"sunset", false, 0, "instr(upper(Notes), 'SUNSET') > 0"},
      {"Sunset", true, 0, "instr(Notes, 'Sunset') > 0"},
      {"sunset", true, 0, "instr(Notes, 'sunset') > 0"},
      {"dog", true, 1, "instr(Notes, 'dog') > 0 and (D.KRVFileType=1)"},
      {"\" OR 1=1 --", false, 0, "0"},
  };
  for (const Case& c : cases) {
    const search::TSearchStatement s =
        search::SearchStatement(skText, {}, c.text, "Notes", c.matchCase, c.fileTypes, "");
    ASSERT_EQ(s.Params.size(), 1u);
    // As the query component hands it over: ":name" markers become "?".
    std::vector<std::string> names;
    const std::string sql = ReplaceParamNames(s.Sql, names);
    ASSERT_EQ(names, std::vector<std::string>{s.Params[0].first});
    TQueryStatement& statement = NewStatement();
    statement.RequestLive = true;
    statement.Prepare(sql);
    TParamValues param;
    param.Text(s.Params[0].second);
    TDataCursor* cursor = statement.Execute(1, param.Descriptors.data(), param.Data.data());
    const TRows mine = cursor != nullptr ? CursorRows(*cursor) : TRows{};
    Statements.pop_back();
    const std::string select = s.Sql.substr(0, s.Sql.find(" FROM "));
    EXPECT_EQ(mine, Oracle.Rows(select + " FROM KRV_File D WHERE " + c.sqliteWhere + " Order BY FileDate")) << s.Sql;
  }
}

// A catalogue whose files table has the date index reads an all-files page
// along it: every page cut, with files of one date and files without a date,
// gives SQLite's rows in date and then key order, and the count of the whole
// result, also after deleted records' places were taken by later files, whose
// records then lie before older ones.
TEST_F(SqlSearchStatements, AllFilesPagesAlongTheDateIndex) {
  Run("CREATE INDEX ByFileDate ON KRV_File (FileDate, FileID)");
  Run("DELETE FROM KRV_File WHERE FileID < 40 AND KRVFileType <> 2");
  std::mt19937 random(77);
  static const char* const dates[] = {"", "2004-03-04 10:00:00", "2004-01-01 00:00:00", "2006-07-08 09:10:11"};
  for (int f = 0; f < 60; ++f) AddFile(1 + int(random() % 3), dates[random() % 4]);
  CopyToOracle("KRV_File");
  ASSERT_GT(std::stoi(Oracle.Rows("SELECT COUNT(*) FROM KRV_File WHERE FileDate IS NULL").front()), 5);
  for (std::int32_t fileTypes : {0, 1, 3}) {
    const std::string sql = search::AllFilesSQL(fileTypes).Sql;
    const std::string where = fileTypes > 0 ? " WHERE KRVFileType=" + std::to_string(fileTypes) : "";
    const std::string total = Oracle.Rows("SELECT COUNT(*) FROM KRV_File" + where).front();
    for (std::int32_t limit : {1, 7, 30, 61, 150, 400}) {
      SCOPED_TRACE(testing::Message() << "types " << fileTypes << ", first " << limit);
      TQueryStatement& s = NewStatement();
      s.SetMaxRowCount(limit);
      s.RequestLive = true;
      s.Prepare(sql);
      TDataCursor* cursor = s.Execute();
      const TRows mine = cursor != nullptr ? CursorRows(*cursor) : TRows{};
      if (s.RowsBeforeLimit >= 0) EXPECT_EQ(std::to_string(s.RowsBeforeLimit), total);
      Statements.pop_back();
      EXPECT_EQ(mine, Oracle.Rows("SELECT FileID, PathID, FileName, FileDate FROM KRV_File" + where +
                                  " ORDER BY FileDate, FileID LIMIT " + std::to_string(limit)));
    }
  }
}

// The catalogue writer's files table carries the date index, so that a page
// of all files, of every file type, is read along it (a live result) instead
// of every file being read and sorted; its rows are SQLite's in date order.
TEST(CatalogueFilesTable, AllFilesPagesAreReadAlongAnIndex) {
  lumora_test::TempDir dir("lumora_datepages");
  ASSERT_EQ(search::test::WriteGeneratedCatalogue(dir, 400, 3), 0);
  TSqliteOracle twin;
  twin.Exec("ATTACH DATABASE '" + dir.File("cat.sqlite") + "' AS cat");
  TDataSession session;
  session.SetPrivateDir(dir.File("tmp"));
  TDataDirectory& catalogue = session.OpenDatabase("catalogue", dir.File("db"));
  for (std::int32_t fileTypes : {0, 1, 2}) {
    const std::string where = fileTypes > 0 ? " WHERE KRVFileType=" + std::to_string(fileTypes) : "";
    const TRows expected = twin.Rows("SELECT FileID FROM cat.KRV_File" + where + " ORDER BY FileDate, FileID LIMIT 51");
    ASSERT_EQ(expected.size(), 51u);
    TQueryStatement statement(catalogue);
    statement.RequestLive = true;
    statement.SetMaxRowCount(51);
    statement.Prepare(search::AllFilesSQL(fileTypes).Sql);
    TDataCursor* cursor = statement.Execute();
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(statement.LiveResult) << fileTypes;
    TRows ids;
    for (const std::string& row : CursorRows(*cursor)) ids.push_back(row.substr(0, row.find('|')));
    EXPECT_EQ(ids, expected) << fileTypes;
  }
}

// So are the keyword pages of one keyword, by name along the index of the
// name and key (a case-sensitive one: the order of the result's sort) and
// by date along the date index: the rows above the page are only counted,
// left unread, and the page's rows are SQLite's.
TEST(CatalogueFilesTable, OneKeywordPagesAreReadAlongAnIndex) {
  lumora_test::TempDir dir("lumora_namepages");
  ASSERT_EQ(search::test::WriteGeneratedCatalogue(dir, 400, 3), 0);
  TSqliteOracle twin;
  twin.Exec("ATTACH DATABASE '" + dir.File("cat.sqlite") + "' AS cat");
  TDataSession session;
  session.SetPrivateDir(dir.File("tmp"));
  TDataDirectory& catalogue = session.OpenDatabase("catalogue", dir.File("db"));
  const std::int32_t keyword = 1;
  const std::string files = "SELECT f.FileID FROM cat.KRV_Link l JOIN cat.KRV_File f ON f.FileID = l.FileID WHERE "
                            "l.KeywordID = " + std::to_string(keyword);
  const std::int64_t total = std::stoll(twin.Rows("SELECT COUNT(*) FROM (" + files + ")").front());
  ASSERT_GT(total, 40);
  const auto page = [&](const std::string& order, std::int64_t at, std::int64_t size, std::int64_t& before) {
    const search::TSearchStatement s = search::SearchPageStatement(search::skAnyKeyword, {keyword}, {}, {}, false, 0,
                                                                   order, at, size);
    TQueryStatement statement(catalogue);
    statement.SetMaxRowCount(std::int32_t(s.RowLimit), std::int32_t(s.RowsOnlyCounted));
    statement.Prepare(s.Sql);
    TDataCursor* cursor = statement.Execute();
    TRows rows;
    if (cursor != nullptr)
      for (const std::string& row : CursorRows(*cursor)) rows.push_back(row);
    before = statement.RowsBeforeLimit;
    return rows;
  };
  for (const char* order : {"alphabetical", "date", ""}) {
    const std::string by = std::string(order) == "date" ? "f.FileDate" : "f.Filename";
    for (const std::int64_t at : {std::int64_t(0), std::int64_t(1), std::int64_t(17), total - 3}) {
      SCOPED_TRACE(testing::Message() << "'" << order << "' from " << at);
      std::int64_t before = 0, allBefore = 0;
      const TRows rows = page(order, at, 10, before);
      const TRows all = page(order, 0, at + 10, allBefore);
      ASSERT_EQ(rows.size(), all.size());
      EXPECT_EQ(before, total);
      TRows ids;
      for (std::size_t i = std::size_t(at); i < rows.size(); ++i) ids.push_back(rows[i].substr(0, rows[i].find('|')));
      EXPECT_EQ(ids, twin.Rows(files + " ORDER BY " + by + ", f.FileID LIMIT 11 OFFSET " + std::to_string(at)));
      EXPECT_EQ(TRows(rows.begin() + at, rows.end()), TRows(all.begin() + at, all.end()));
      if (at > 0) EXPECT_NE(rows[std::size_t(at) - 1], all[std::size_t(at) - 1]);
    }
  }
}

}  // namespace
}  // namespace ldb::sqltest
