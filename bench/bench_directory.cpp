// The fixed cost of every search request: open a catalogue directory of nine
// tables and close it again, against SQLite opening a nine-table database
// and reading its schema.
//
// Our side opens a session's database and every table shared (files, headers,
// field and index descriptors), then closes them all. SQLite's side opens the
// database file, prepares one statement per table (which loads and parses
// the whole schema) and closes. Both stores live in the same temporary
// folder and were written before timing starts.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace {

using namespace ldb;

// One shape drives both sides: Definition builds our table from it and SqliteSchema the matching
// SQL, so a change here reaches both stores. The ID field is not counted in strings or numbers,
// because each builder adds it itself.
struct TTableShape {
  const char* name;
  int strings;  // string fields of 64 characters
  int numbers;  // integer fields
  bool blob;    // a memo field
  // Secondary index i covers field number 1 + i, the i-th field after ID.
  int secondaries;
};

// Shaped like the catalogue: files, folders, keywords, links and their kin.
constexpr TTableShape kTables[] = {
    {"KRV_File", 4, 6, true, 4}, {"KRV_Path", 2, 2, false, 2}, {"KRV_Keyword", 1, 2, true, 2},
    {"KRV_Link", 0, 3, false, 2}, {"KRV_Group", 1, 2, false, 1}, {"KRV_GroupLink", 0, 3, false, 2},
    {"KRV_Default", 0, 3, false, 1}, {"KRV_Info", 3, 3, true, 0}, {"KRV_Volume", 2, 2, false, 1},
};

TFieldDescriptor Field(std::uint16_t number, const std::string& name, std::uint8_t type, std::uint8_t size = 0,
                       std::uint8_t subtype = 0) {
  TFieldDescriptor d;
  d.SetNumber(number);
  d.SetName(name);
  d.SetType(type);
  d.SetSubtype(subtype);
  d.SetDeclaredSize(size);
  return d;
}

// Field numbers follow the order of the push_back calls: ID, strings, integers, then the memo.
// KRV_Keyword gets ID 1, S0 2, N0 3, N1 4 and Notes 5; the index descriptors refer to these
// numbers, so a field added in front would shift them.
TTableDefinition Definition(const TTableShape& shape) {
  TTableDefinition def;
  std::uint16_t n = 0;
  def.Fields.push_back(Field(++n, "ID", kFieldInteger, 0, kSubtypeAutoInc));
  for (int i = 0; i < shape.strings; ++i) def.Fields.push_back(Field(++n, "S" + std::to_string(i), kFieldString, 64));
  for (int i = 0; i < shape.numbers; ++i) def.Fields.push_back(Field(++n, "N" + std::to_string(i), kFieldInteger));
  if (shape.blob) def.Fields.push_back(Field(++n, "Notes", kFieldBlob, 0, kSubtypeMemo));
  TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(5);
  // Secondary indexes take the slots from 1 up. With KRV_Keyword, slot 1 points at field 2 (S0)
  // and slot 2 at field 3 (N0).
  for (int i = 1; i <= shape.secondaries; ++i) {
    TIndexDescriptor& d = def.Indexes[std::size_t(i)];
    d.SetName("Ix" + std::to_string(i));
    d.SetFieldCount(1);
    d.SetFieldNumber(0, std::uint16_t(1 + i));
    d.SetKeySize(70);
  }
  def.SecondaryIndexCount = shape.secondaries;
  return def;
}

std::string SqliteSchema(const TTableShape& shape) {
  std::string sql = std::string("CREATE TABLE ") + shape.name + " (ID INTEGER PRIMARY KEY";
  for (int i = 0; i < shape.strings; ++i) sql += ", S" + std::to_string(i) + " VARCHAR(64)";
  for (int i = 0; i < shape.numbers; ++i) sql += ", N" + std::to_string(i) + " INTEGER";
  if (shape.blob) sql += ", Notes TEXT";
  sql += ");";
  const int columns = 1 + shape.strings + shape.numbers;
  for (int i = 1; i <= shape.secondaries; ++i) {
    // Picks the column that Definition's field 1 + i stands for. For KRV_Keyword, with one string,
    // i = 1 gives S0 and i = 2 gives N(2 - 1 - 1) = N0. ID is the fallback when a shape asks for
    // more indexes than it has indexable columns.
    const std::string column = i < columns ? (i <= shape.strings ? "S" + std::to_string(i - 1)
                                                                 : "N" + std::to_string(i - 1 - shape.strings))
                                           : "ID";
    // SQLite keeps index names unique across the whole database, so the table name goes in front
    // of Ix1, Ix2 and so on.
    sql += "CREATE INDEX " + std::string(shape.name) + "_Ix" + std::to_string(i) + " ON " + shape.name + "(" +
           column + ");";
  }
  return sql;
}

class TFolder {
 public:
  // mkdtemp writes the final name over the X characters, which is why the pattern is a writable
  // local array and not a pointer to a literal.
  TFolder() {
    char pattern[] = "/tmp/lumora_bench_dir_XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TFolder() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Builds both stores on the first call and returns the same folder afterwards. Both benchmarks
// call it ahead of their timed loops, so the building is not measured. No rows are added on either
// side, which leaves only descriptors and schema to read.
const TFolder& Folder() {
  static TFolder folder;
  static bool made = [] {
    // This session ends with the lambda, before a benchmark opens the same folder through a
    // session of its own.
    TDataSession session;
    TDataDirectory& directory = session.OpenDatabase("bench", folder.Path());
    for (const TTableShape& shape : kTables) {
      TDataTable* table = nullptr;
      directory.CreateTable(shape.name, false, false, Definition(shape), table);
      directory.CloseTable(table, false, false, false);
    }
    sqlite3* db = nullptr;
    sqlite3_open((folder.Path() + "/catalogue.db").c_str(), &db);
    for (const TTableShape& shape : kTables) sqlite3_exec(db, SqliteSchema(shape).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
  }();
  (void)made;
  return folder;
}

// The session is made once outside the loop, while the database is opened and closed in each
// iteration, so that the next one starts with the directory closed again.
void BM_DirectoryOpenClose(benchmark::State& state) {
  const std::string path = Folder().Path();
  TDataSession session;
  for (auto _ : state) {
    TDataDirectory& directory = session.OpenDatabase("catalogue", path);
    // The tables are closed only after the last one is open, so all nine are held at the same
    // time, as in a search request.
    std::vector<TDataTable*> tables;
    for (const TTableShape& shape : kTables) {
      TDataTable* table = nullptr;
      directory.OpenTable(shape.name, false, false, false, false, false, false, table);
      tables.push_back(table);
    }
    benchmark::DoNotOptimize(tables.front()->DataFile().GetFieldCount());
    for (TDataTable* table : tables) directory.CloseTable(table, false, false, false);
    session.CloseDatabase(&directory);
  }
}
BENCHMARK(BM_DirectoryOpenClose)->Unit(benchmark::kMicrosecond);

void BM_SqliteOpenSchema(benchmark::State& state) {
  const std::string file = Folder().Path() + "/catalogue.db";
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error and not a new, empty database.
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    for (const TTableShape& shape : kTables) {
      sqlite3_stmt* statement = nullptr;
      const std::string sql = std::string("SELECT * FROM ") + shape.name;
      // SQLite reads the schema at the first prepare and keeps it with the connection, so the
      // later statements reuse it; closing drops it, and the next iteration parses it again.
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
      benchmark::DoNotOptimize(sqlite3_column_count(statement));
      // Each statement has to be finalized before sqlite3_close, which otherwise refuses with
      // SQLITE_BUSY and leaves the connection open.
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
  }
}
BENCHMARK(BM_SqliteOpenSchema)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
