// The search engine's four statements on a catalogue-shaped database of
// 100,000 files (LUMORA_SEARCH_FILES changes the count) and about 2.5 keyword
// links per file, run through the statement object against SQLite running
// the same statements over the same rows in the same process. Each iteration
// prepares, executes and reads every result row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>

#include "bench/bench_sql_pair.h"
#include "bench/bench_tables.h"

namespace {

// Read once during static initialization, so the environment variable must be set before the
// program starts.
const int kFiles = benchtables::RowsFromEnv("LUMORA_SEARCH_FILES", 100000);
// Links draw their keyword evenly from 1 to 200, so the three keywords searched for match about 3
// in 200 links: of some 250,000 links, about 3,750.
constexpr int kKeywords = 200;

// Serves as both the select list and the Group By list, so the two can't drift apart. FileID is in
// it, which makes each group a single file.
constexpr const char* kColumns =
    "D.FileID, D.PathID, D.FileName, D.KRVFileType, D.FileSize, D.FileDate, D.OriginalExtension, D.StorageMethod, "
    "D.ViewedDate, D.ViewedCount, D.Rating";

// Only the spelling of the table names depends on `engine`. `having` must end with a space and
// `order` begin with one, as they are joined directly. The WHERE on KeywordID drops the null rows
// the outer join yields for files without links. Score counts matching link rows: a file linked to
// 3, 42 and 90 scores 2.
std::string KeywordSearch(bool engine, const std::string& having, const std::string& order) {
  const std::string file = engine ? "\"KRV_File.DAT\"" : "KRV_File";
  const std::string link = engine ? "\"KRV_Link.DAT\"" : "KRV_Link";
  return std::string("SELECT DISTINCT ") + kColumns + ", Count(KeywordID) AS Score FROM " + file +
         " D LEFT OUTER JOIN " + link + " d1 ON (d1.FileID = D.FileID) WHERE (KeywordID IN (3,17,42)) Group BY " +
         kColumns + " " + having + order;
}

using benchsql::TParams;

// Generates each row once and inserts it into both databases, so the two sides are measured on
// matching data. The indexes come last, built over the full tables instead of being maintained
// through every insert.
struct TCatalogue : benchsql::TSqlPair {
  TCatalogue() {
    Run("CREATE TABLE KRV_File (FileID AUTOINC, FileName VARCHAR(100), PathID INTEGER, OriginalExtension VARCHAR(5), "
        "KRVFileType INTEGER, FileDate TIMESTAMP, FileSize INTEGER, StorageMethod INTEGER, Notes MEMO, "
        "ViewedDate TIMESTAMP, ViewedCount INTEGER, Rating SMALLINT, PRIMARY KEY (FileID))");
    Run("CREATE TABLE KRV_Link (LinkID AUTOINC, FileID INTEGER, KeywordID INTEGER, PRIMARY KEY (LinkID))");
    Lite_("CREATE TABLE KRV_File (FileID INTEGER PRIMARY KEY, FileName TEXT, PathID INTEGER, OriginalExtension TEXT, "
          "KRVFileType INTEGER, FileDate REAL, FileSize INTEGER, StorageMethod INTEGER, Notes TEXT, ViewedDate REAL, "
          "ViewedCount INTEGER, Rating INTEGER)");
    Lite_("CREATE TABLE KRV_Link (LinkID INTEGER PRIMARY KEY, FileID INTEGER, KeywordID INTEGER)");
    // One transaction around the whole load; otherwise SQLite would commit after each insert.
    Lite_("BEGIN");
    sqlite3_stmt* liteFile = nullptr;
    sqlite3_stmt* liteLink = nullptr;
    // The literals for extension, storage method and viewed date leave nine parameters, numbered
    // without them: size is the seventh column but parameter 6.
    sqlite3_prepare_v2(Lite, "INSERT INTO KRV_File VALUES (?,?,?,'jpg',?,?,?,0,?,NULL,?,?)", -1, &liteFile, nullptr);
    sqlite3_prepare_v2(Lite, "INSERT INTO KRV_Link (FileID, KeywordID) VALUES (?,?)", -1, &liteLink, nullptr);
    {
    ldb::TQueryStatement files(*Directory);
    // FileID is left to AUTOINC, while the links and SQLite's rows use the loop counter. The two
    // agree only as long as the engine numbers the files 1, 2, 3 in insertion order.
    files.Prepare("INSERT INTO KRV_File (FileName, PathID, OriginalExtension, KRVFileType, FileDate, FileSize, "
                  "StorageMethod, Notes, ViewedDate, ViewedCount, Rating) VALUES (?, ?, 'jpg', ?, ?, ?, 0, ?, NULL, "
                  "?, ?)");
    ldb::TQueryStatement links(*Directory);
    links.Prepare("INSERT INTO KRV_Link (FileID, KeywordID) VALUES (?, ?)");
    // The fixed seed repeats the same draws in every run. Adding, removing or moving a draw
    // changes all data after it, and results no longer compare with earlier ones.
    std::mt19937 random(7);
    // Only "Sunset" has a capital, so the text search finds it by folding case. With two draws out
    // of eight words, 15 in 64 files contain it, about 23%.
    static const char* const words[] = {"beach", "Sunset", "harbour", "dog", "mountain", "snow", "bridge", "city"};
    for (int f = 1; f <= kFiles; ++f) {
      char date[40];
      // Days stop at 28, so every month is valid. File 1441 gets 1996-02-14 01:00:01.
      std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", 1995 + f % 20, 1 + f % 12, 1 + f % 28,
                    f % 24, (f / 24) % 60, (f / 1440) % 60);
      // The trailing file number keeps names unique; the random number before it makes name order
      // differ from insertion order.
      const std::string name = "IMG_" + std::to_string(random() % 1000000) + "_" + std::to_string(f) + ".jpg";
      // Types run from 1 to 5, so the search for type 3 returns about a fifth of the files.
      const int path = static_cast<int>(random() % 500), type = 1 + static_cast<int>(random() % 5),
                size = static_cast<int>(random() % 5000000), viewed = static_cast<int>(random() % 10),
                rating = static_cast<int>(random() % 6);
      const std::string notes = std::string(words[random() % 8]) + " " + words[random() % 8];
      TParams p;
      // Parameters are matched by position: these calls must follow the order of the question
      // marks in the prepared INSERT.
      p.Text(name);
      p.Int(path);
      p.Int(type);
      p.Text(date);
      p.Int(size);
      p.Text(notes);
      p.Int(viewed);
      p.Int(rating);
      files.Execute(static_cast<std::int32_t>(p.Descriptors.size()), p.Descriptors.data(), p.Data.data());
      // 0 to 5 links, 2.5 on average; one file in six has none. A keyword may repeat within a
      // file, and each repeat counts towards its score.
      const int count = static_cast<int>(random() % 6);
      for (int l = 0; l < count; ++l) {
        const int keyword = 1 + static_cast<int>(random() % kKeywords);
        TParams q;
        q.Int(f);
        q.Int(keyword);
        links.Execute(2, q.Descriptors.data(), q.Data.data());
        sqlite3_bind_int(liteLink, 1, f);
        sqlite3_bind_int(liteLink, 2, keyword);
        sqlite3_step(liteLink);
        // A stepped statement must be reset before it can be bound again for the next row.
        sqlite3_reset(liteLink);
      }
      sqlite3_bind_int(liteFile, 1, f);
      sqlite3_bind_text(liteFile, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(liteFile, 3, path);
      sqlite3_bind_int(liteFile, 4, type);
      sqlite3_bind_double(liteFile, 5, f);
      sqlite3_bind_int(liteFile, 6, size);
      sqlite3_bind_text(liteFile, 7, notes.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(liteFile, 8, viewed);
      sqlite3_bind_int(liteFile, 9, rating);
      sqlite3_step(liteFile);
      sqlite3_reset(liteFile);
    }
    }
    sqlite3_finalize(liteFile);
    sqlite3_finalize(liteLink);
    Lite_("COMMIT");
    // These indexes cover the join column, the keyword list and the file type filter; SQLite gets
    // the same three below.
    Run("CREATE INDEX ByFileID ON KRV_Link (FileID)");
    Run("CREATE INDEX ByKeywordID ON KRV_Link (KeywordID)");
    Run("CREATE INDEX ByKRVFileType ON KRV_File (KRVFileType)");
    Lite_("CREATE INDEX ByFileID ON KRV_Link (FileID)");
    Lite_("CREATE INDEX ByKeywordID ON KRV_Link (KeywordID)");
    Lite_("CREATE INDEX ByKRVFileType ON KRV_File (KRVFileType)");
  }
};

// Built on first use and then shared by all benchmarks. The callers pass it as an argument, so
// loading finishes before the measuring helper is entered.
TCatalogue& Catalogue() {
  static TCatalogue catalogue;
  return catalogue;
}

void RunLumora(benchmark::State& state, const std::string& sql, bool live) {
  benchsql::RunLumora(state, Catalogue(), sql, live);
}

void RunSqlite(benchmark::State& state, const std::string& sql) { benchsql::RunSqlite(state, Catalogue(), sql); }

const std::string kAnyEngine = KeywordSearch(true, "", " Order By Score Desc ");
const std::string kAnyLite = KeywordSearch(false, "", " Order By Score Desc ");
// At least two matching links are required, not all three keywords. The names are unique, so this
// order has no ties, unlike the order by score above.
const std::string kAllEngine = KeywordSearch(true, "HAVING Count(KeywordID)>=2 ", " Order BY FileName");
const std::string kAllLite = KeywordSearch(false, "HAVING Count(KeywordID)>=2 ", " Order BY FileName");
const std::string kFilesSql = "SELECT * FROM KRV_File WHERE (KRVFileType=3) ";
// The two sides need separate texts because the substring test is written differently: OCCURS for
// the engine, instr for SQLite. Both search the upper-cased notes.
const std::string kTextEngine =
    "SELECT * FROM \"KRV_File.DAT\" D WHERE (OCCURS(\"SUNSET\" IN UPPER(Notes)) > 0) Order BY FileDate";
const std::string kTextLite = "SELECT * FROM KRV_File D WHERE instr(upper(Notes), 'SUNSET') > 0 Order BY FileDate";

void BM_Lumora_AnyKeyword(benchmark::State& s) { RunLumora(s, kAnyEngine, true); }
void BM_Sqlite_AnyKeyword(benchmark::State& s) { RunSqlite(s, kAnyLite); }
void BM_Lumora_AllKeywords(benchmark::State& s) { RunLumora(s, kAllEngine, true); }
void BM_Sqlite_AllKeywords(benchmark::State& s) { RunSqlite(s, kAllLite); }
void BM_Lumora_AllFiles(benchmark::State& s) { RunLumora(s, kFilesSql, true); }
void BM_Sqlite_AllFiles(benchmark::State& s) { RunSqlite(s, kFilesSql); }
void BM_Lumora_TextSearch(benchmark::State& s) { RunLumora(s, kTextEngine, true); }
void BM_Sqlite_TextSearch(benchmark::State& s) { RunSqlite(s, kTextLite); }

// Registration happens before main and runs nothing, so listing the benchmarks doesn't load the
// catalogue.
BENCHMARK(BM_Lumora_AnyKeyword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_AnyKeyword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lumora_AllKeywords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_AllKeywords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lumora_AllFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_AllFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lumora_TextSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_TextSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
