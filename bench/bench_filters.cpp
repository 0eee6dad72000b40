// Filters on catalogue-shaped tables.
//
// Occurs: a 100,000-row files table whose Description memos hold 5 to 30
// words; the filter OCCURS('SUNSET' IN UPPER(Description)) > 0 read record by
// record, against SQLite's count of instr(upper(Description), 'SUNSET') > 0
// over the same rows. Items are rows tested.
//
// Join: a link table (five links per file) with an index on FileID, as the
// keyword search's join uses it: for each outer row the late filter's
// condition becomes FileID = v (ReplaceFilterExpression) and the matching
// links are walked. Run at 10,000, 100,000 and 1,000,000 links; the time per
// outer row must not grow with the table. bench/compare_filters.sh prints
// the ratios.
#include <benchmark/benchmark.h>

#include "bench/bench_cursor_tables.h"
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expressions/exp_tree.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/engine_start.h"

namespace {

using namespace ldb;

constexpr int kFileRows = 100000;

using benchtables::Field;

using benchtables::PrimaryOnID;

// As the search engine runs: without strict change detection.
struct TSession : benchtables::TBenchSession {
  TSession() : TBenchSession(false) {}
};

// ---- OCCURS over memo descriptions --------------------------------------------------------------

struct TFilesWorld : TSession {
  // Fills the engine's table and SQLite's in one loop from the same strings, so that the "matches"
  // counters of the two OCCURS runs can be compared.
  TFilesWorld() {
    TTableDefinition def;
    def.Fields = {Field(1, "FileID", kFieldInteger, 0, kSubtypeAutoInc), Field(2, "FileName", kFieldString, 60),
                  Field(3, "Description", kFieldBlob, 0, kSubtypeMemo)};
    PrimaryOnID(def);
    CreateTable("KRV_File", def);

    sqlite3_open((Scratch.Dir + "/ref.db").c_str(), &Db);
    // The BEGIN stays open until the COMMIT after the loop. Otherwise SQLite would run a
    // transaction of its own for each of the 100,000 inserts.
    sqlite3_exec(Db, "CREATE TABLE f(id INTEGER PRIMARY KEY, name TEXT, description TEXT); BEGIN", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO f VALUES(?,?,?)", -1, &insert, nullptr);
    // The draw below uses rng() % 16, so the list must keep 16 entries. "Sunset" is in mixed case,
    // so the search finds it only through UPPER.
    static const char* kWords[] = {"beach", "Sunset", "mountain", "river", "family", "holiday", "portrait", "city",
                                   "night", "snow",   "garden",   "dog",   "cat",    "harbour", "bridge",   "forest"};
    TDataCursor c(*Directory);
    c.SetTableName("KRV_File");
    c.Options().Exclusive = true;
    c.Open();
    // A fixed seed gives the same rows in every run, which keeps the match count and the timings
    // comparable.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> image(c.Layout().RecordSize);
    for (int k = 0; k < kFileRows; ++k) {
      c.Changes().InitRecordDefaults(image.data());
      const std::string name = "IMG_" + std::to_string(10000 + k) + ".JPG";
      // Sixty characters and a terminator. The longest name, IMG_109999.JPG, has 14 characters,
      // and the zeroed rest ends the string.
      std::uint8_t text[61] = {};
      std::memcpy(text, name.data(), name.size());
      c.Fields().SetField(2, image.data(), false, false, text);
      std::string description;
      // Draws 5 + (0 to 25) words, each followed by a space. With one word in sixteen being
      // "Sunset", about 28% of the five-word texts contain it and about 86% of the thirty-word
      // ones.
      for (int w = 5 + int(rng() % 26); w > 0; --w) description += std::string(kWords[rng() % 16]) + " ";
      std::int64_t size = 0;
      // The memo is opened and written against the record image before AppendRecord takes that
      // image, so the row goes in with its description already attached.
      c.Blobs().OpenBlob(3, image.data(), size, true, false);
      c.Blobs().PutBlob(3, image.data(), false, 0, reinterpret_cast<const std::uint8_t*>(description.data()),
                std::int64_t(description.size()));
      c.Changes().AppendRecord(image.data(), false);
      // FileID is an auto-increment field, so it is read from the image after the append; SQLite's
      // row then carries the same ID.
      sqlite3_bind_int(insert, 1, GetRecordIDOf(image.data()));
      // SQLITE_TRANSIENT makes SQLite copy the text. The bindings survive sqlite3_reset, while
      // name and description end with this iteration.
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, description.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    c.Close();
  }
  // A derived destructor runs before the base's members are destroyed, so the database is closed
  // while Scratch still exists.
  ~TFilesWorld() { sqlite3_close(Db); }
  sqlite3* Db = nullptr;
};

// Built by whichever OCCURS benchmark runs first, ahead of its timed loop, and then shared by
// both.
TFilesWorld& Files() {
  static TFilesWorld world;
  return world;
}

// The filter is added, counted through and dropped in each iteration, so parsing the condition is
// part of the time, just as SqliteOccurs prepares and finalizes its statement inside the loop.
void OurOccurs(benchmark::State& state) {
  TFilesWorld& w = Files();
  TDataCursor c(*w.Directory);
  c.SetTableName("KRV_File");
  c.Options().QuerySource = true;
  c.Open();
  std::int64_t found = 0;
  for (auto _ : state) {
    const TFilterHandle f = c.Filters().AddFilter(
        {.Text = "OCCURS('SUNSET' IN UPPER(Description)) > 0", .EstimateCounts = true, .CostCheck = true});
    c.Filters().ActivateFilter(f);
    found = c.Navigator().RecordCount();
    c.Filters().DropFilter(f);
  }
  state.counters["matches"] = double(found);
  state.SetItemsProcessed(state.iterations() * kFileRows);
}

void SqliteOccurs(benchmark::State& state) {
  TFilesWorld& w = Files();
  std::int64_t found = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.Db, "SELECT count(*) FROM f WHERE instr(upper(description), 'SUNSET') > 0", -1, &st,
                       nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) found = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  state.counters["matches"] = double(found);
  state.SetItemsProcessed(state.iterations() * kFileRows);
}

// ---- the keyword join's per-row filter ----------------------------------------------------------

struct TLinksWorld : TSession {
  // Both stores get the same links. FileID is drawn at random from 0 to links / 5 - 1, so five
  // links per file is an average and not an exact count: 10,000 links are spread over 2,000 files.
  explicit TLinksWorld(int links) : Links(links) {
    TTableDefinition def;
    def.Fields = {Field(1, "LinkID", kFieldInteger, 0, kSubtypeAutoInc), Field(2, "FileID", kFieldInteger, 0),
                  Field(3, "KeywordID", kFieldInteger, 0)};
    PrimaryOnID(def);
    benchtables::SecondaryIndex(def.Indexes[1], "ByFile", 2, 5);
    def.SecondaryIndexCount = 1;
    CreateTable("KRV_Link", def);
    TDataCursor c(*Directory);
    c.SetTableName("KRV_Link");
    c.Options().Exclusive = true;
    c.Open();
    sqlite3_open((Scratch.Dir + "/ref.db").c_str(), &Db);
    sqlite3_exec(Db, "CREATE TABLE l(id INTEGER PRIMARY KEY, file INTEGER, keyword INTEGER); BEGIN", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO l VALUES(?,?,?)", -1, &insert, nullptr);
    std::mt19937 rng(11);
    std::vector<std::int32_t> numbers;
    numbers.reserve(std::size_t(links));
    const int files = links / 5;
    for (int k = 0; k < links; ++k) {
      // The callback fills one record and inserts its twin into SQLite. The returned record
      // numbers are collected because FileKeys needs them once all rows are in.
      numbers.push_back(benchtables::AppendRecord(c, [&](std::uint8_t* buffer) {
        std::uint8_t value[4];
        StoreLE32(value, std::uint32_t(rng() % std::uint32_t(files)));
        c.Fields().SetField(2, buffer, false, false, value);
        StoreLE32(value, std::uint32_t(rng() % 500));
        c.Fields().SetField(3, buffer, false, false, value);
        sqlite3_bind_int(insert, 1, GetRecordIDOf(buffer));
        // The values are read back from the record rather than kept from the generator, so SQLite
        // receives what the engine's fields hold.
        sqlite3_bind_int(insert, 2, FieldValue(c, buffer, 2));
        sqlite3_bind_int(insert, 3, FieldValue(c, buffer, 3));
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }));
    }
    // The ByFile keys are entered in one pass after the rows, and SQLite's index is likewise
    // created after its COMMIT. Neither is timed.
    benchtables::FileKeys(c, numbers, 1);
    benchtables::WriteHeadersAndClose(c);
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT; CREATE INDEX lf ON l(file)", nullptr, nullptr, nullptr);
  }
  ~TLinksWorld() { sqlite3_close(Db); }
  // Reads a four-byte integer field out of a record image; LoadLE32 reverses the StoreLE32 used
  // when the field was set.
  static std::int32_t FieldValue(TDataCursor& c, const std::uint8_t* buffer, int field) {
    bool isNull = true;
    std::uint8_t value[4] = {};
    c.Fields().GetField(field, buffer, isNull, value);
    return std::int32_t(LoadLE32(value));
  }
  int Links;
  sqlite3* Db = nullptr;
};

// Keeps one world per table size until the program ends, so our join and SQLite's run on the same
// data and each size is built once. A new map entry starts as a null pointer, which triggers the
// building.
TLinksWorld& LinksWorld(int links) {
  static std::map<int, std::unique_ptr<TLinksWorld>> worlds;
  auto& w = worlds[links];
  if (!w) w = std::make_unique<TLinksWorld>(links);
  return *w;
}

// The filter is added and activated once with the placeholder constant 0. Each iteration stands
// for one outer row of the join: it puts in a new constant, goes back to the start and walks the
// matches.
void OurJoinRow(benchmark::State& state) {
  const int links = int(state.range(0));
  TLinksWorld& w = LinksWorld(links);
  TDataCursor c(*w.Directory);
  c.SetTableName("KRV_Link");
  c.Options().QuerySource = true;
  c.Open();
  const TFilterHandle f = c.Filters().AddFilter({.Text = "FileID = 0", .Late = true});
  c.Filters().ActivateFilter(f);
  // A private copy, because ReplaceFilterExpression puts another tree in the filter's place and
  // the pattern must outlast that.
  TExpTree pattern(CopyExpressionTree(c.Filters().FindFilter(f)->Tree));
  std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
  std::mt19937 rng(3);
  std::int64_t walked = 0;
  for (auto _ : state) {
    // A fresh copy for each row. It is handed to ReplaceFilterExpression as a raw pointer and not
    // freed here, so it must not be used afterwards.
    TExpToken* tree = CopyExpressionTree(pattern.get());
    // In FileID = 0 the right operand is the constant. The new value comes from the range used
    // when building, 0 to 1,999 at 10,000 links.
    tree->Right->SetInt32(std::int32_t(rng() % std::uint32_t(links / 5)));
    c.Filters().ReplaceFilterExpression(tree, f);
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == LDB_NONE) ++walked;
  }
  state.counters["links_per_row"] = double(walked) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// Seed 3 is also OurJoinRow's, so both sides ask for the same sequence of files. The statement is
// prepared once, as our filter is added once.
void SqliteJoinRow(benchmark::State& state) {
  const int links = int(state.range(0));
  TLinksWorld& w = LinksWorld(links);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(w.Db, "SELECT * FROM l WHERE file = ?", -1, &st, nullptr);
  std::mt19937 rng(3);
  std::int64_t walked = 0;
  for (auto _ : state) {
    sqlite3_bind_int(st, 1, std::int32_t(rng() % std::uint32_t(links / 5)));
    while (sqlite3_step(st) == SQLITE_ROW) walked += sqlite3_column_int(st, 0) != 0;
    // A statement that has been stepped must be reset before sqlite3_bind_int accepts the next
    // value.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["links_per_row"] = double(walked) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(OurOccurs)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteOccurs)->Unit(benchmark::kMillisecond);
// The argument is the number of links. Files grow along with links, so a row still finds about
// five matches at every size, and a rise in time comes from the table's size and not from more
// matches.
BENCHMARK(OurJoinRow)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SqliteJoinRow)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Written out instead of BENCHMARK_MAIN because the engine has to be started before the first
// benchmark opens a session.
int main(int argc, char** argv) {
  ldb::StartEngine();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ldb::StopEngine();
  return 0;
}
