// Restructuring a table of 200,000 rows (ID, integer, 12-character string,
// an index on the string) against SQLite doing the same work on the same
// rows in the same process:
//   - copy road: the string field widened (and narrowed back, alternately);
//     SQLite rebuilds the table the way ALTER of a column type must: a new
//     table, INSERT ... SELECT, the index again, DROP and RENAME, in one
//     transaction;
//   - index road: an index on the integer added (and dropped again);
//     SQLite: CREATE INDEX (and DROP INDEX).
// SQLite runs with synchronous=OFF, as our tables flush without fsync.
// LUMORA_INDEX_BUFFER sets the session's index buffer bytes (16 KB by
// default, two pages per index), which bounds how much of a growing index
// stays cached. LUMORA_INDEX_BUILD_MEMORY=0 makes both roads insert keys
// record by record instead of building each index from its sorted keys.
// bench/compare_restructure.sh prints the ratios.
#include <benchmark/benchmark.h>

#include "bench/bench_tables.h"
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace {

const int kRows = benchtables::RowsFromEnv("LUMORA_RESTRUCTURE_ROWS", 200000);
constexpr int kI = 2, kS = 3;

using benchtables::TScratch;

using benchtables::Text;

using benchtables::Field;

ldb::TCreateDefinition Definition(int stringSize, bool indexOnI) {
  using namespace ldb;
  TCreateDefinition def;
  def.Table.Fields = {Field(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), Field(kI, "I", kFieldInteger, 0),
                      Field(kS, "S", kFieldString, std::uint8_t(stringSize))};
  def.Table.Indexes[0].SetFieldNumber(0, 1);
  def.Table.Indexes[1].SetName("ByS");
  def.Table.Indexes[1].SetFieldNumber(0, kS);
  def.Table.SecondaryIndexCount = 1;
  if (indexOnI) {
    def.Table.Indexes[2].SetName("ByI");
    def.Table.Indexes[2].SetFieldNumber(0, kI);
    def.Table.SecondaryIndexCount = 2;
  }
  return def;
}

struct TWorld {
  TWorld() {
    using namespace ldb;
    Session = std::make_unique<TDataSession>();
    Session->SetPrivateDir(Scratch.Dir);
    if (const char* b = std::getenv("LUMORA_INDEX_BUFFER")) Session->IndexBufferBytes = std::atoi(b);
    Directory = &Session->OpenDatabase("db", Scratch.Dir);
    {
      TDataCursor c(*Directory);
      c.SetTableName("T");
      c.Options().Exclusive = true;
      c.Maintenance().CreateTable(Definition(12, false));
    }
    sqlite3_open((Scratch.Dir + "/ref.db").c_str(), &Db);
    sqlite3_exec(Db, "PRAGMA synchronous=OFF; CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, s TEXT); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr);
    TDataCursor c(*Directory);
    c.SetTableName("T");
    c.Options().Exclusive = true;
    c.Open();
    std::mt19937 rng(2026);
    std::vector<std::uint8_t> image(c.Layout().RecordSize);
    for (int k = 0; k < kRows; ++k) {
      const std::int32_t i = std::int32_t(rng());
      const std::string s = Text(rng());
      c.Changes().InitRecordDefaults(image.data());
      std::uint8_t value[16] = {};
      StoreLE32(value, std::uint32_t(i));
      c.Fields().SetField(kI, image.data(), false, false, value);
      std::memset(value, 0, sizeof value);
      std::memcpy(value, s.data(), s.size());
      c.Fields().SetField(kS, image.data(), false, false, value);
      c.Changes().AppendRecord(image.data(), false);
      sqlite3_bind_int(insert, 1, k + 1);
      sqlite3_bind_int(insert, 2, i);
      sqlite3_bind_text(insert, 3, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT; CREATE INDEX ts ON t(s)", nullptr, nullptr, nullptr);
    c.Close();
  }
  ~TWorld() {
    sqlite3_close(Db);
    Session.reset();
  }
  TScratch Scratch;
  std::unique_ptr<ldb::TDataSession> Session;
  ldb::TDataDirectory* Directory = nullptr;
  sqlite3* Db = nullptr;
};

TWorld& World() {
  static TWorld world;
  return world;
}

void Restructure(TWorld& w, const ldb::TCreateDefinition& def, benchmark::State& state) {
  ldb::TDataCursor c(*w.Directory);
  c.SetTableName("T");
  c.Options().Exclusive = true;
  benchtables::ApplyIndexBuildMemory(c);
  try {
    c.Maintenance().RestructureTable(def, -1, true);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void OurCopyRoad(benchmark::State& state) {
  TWorld& w = World();
  bool wide = false;
  for (auto _ : state) {
    wide = !wide;
    Restructure(w, Definition(wide ? 20 : 12, false), state);
  }
  if (wide) Restructure(w, Definition(12, false), state);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SqliteCopyRoad(benchmark::State& state) {
  TWorld& w = World();
  for (auto _ : state) {
    const int rc = sqlite3_exec(w.Db,
                                "BEGIN;"
                                "CREATE TABLE t2(id INTEGER PRIMARY KEY, i INTEGER, s TEXT);"
                                "INSERT INTO t2 SELECT id, i, s FROM t;"
                                "DROP TABLE t;"
                                "ALTER TABLE t2 RENAME TO t;"
                                "CREATE INDEX ts ON t(s);"
                                "COMMIT",
                                nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(w.Db));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void OurIndexRoad(benchmark::State& state) {
  TWorld& w = World();
  for (auto _ : state) {
    Restructure(w, Definition(12, true), state);
    state.PauseTiming();
    Restructure(w, Definition(12, false), state);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SqliteIndexRoad(benchmark::State& state) {
  TWorld& w = World();
  for (auto _ : state) {
    sqlite3_exec(w.Db, "CREATE INDEX ti ON t(i)", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(w.Db, "DROP INDEX ti", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(OurCopyRoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SqliteCopyRoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OurIndexRoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SqliteIndexRoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
