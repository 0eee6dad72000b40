// Walking 1,000,000 records through the cursor, reading two fields of each,
// in physical order and in the order of a string index, against SQLite's
// `SELECT i, s FROM t` and `SELECT i, s FROM t ORDER BY s` (indexed) over the
// same rows in the same process. The strict variants walk with strict change
// detection on. bench/compare_cursor.sh prints the ratios and the system
// calls per 1,000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "bench/bench_cursor_tables.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace {

// LUMORA_CURSOR_ROWS makes a smaller table (the system-call count runs under
// strace, where building a million rows takes minutes).
const int kRows = benchtables::RowsFromEnv("LUMORA_CURSOR_ROWS", 1000000);
constexpr int kI = 2, kS = 3;

using benchtables::Field;

struct TWorld : benchtables::TBenchSession {
  TWorld() {
    using namespace ldb;
    TTableDefinition def;
    def.Fields = {Field(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), Field(kI, "I", kFieldInteger, 0),
                  Field(kS, "S", kFieldString, 12)};
    benchtables::PrimaryOnID(def);
    benchtables::SecondaryIndex(def.Indexes[1], "ByS", kS, 14);
    def.SecondaryIndexCount = 1;
    CreateTable("T", def);

    sqlite3_open((Scratch.Dir + "/ref.db").c_str(), &Db);
    TDataCursor c(*Directory);
    c.SetTableName("T");
    c.Options().Exclusive = true;
    c.Open();
    const std::vector<std::int32_t> numbers = benchtables::AppendIntTextRows(c, kI, kS, kRows, 2026, Db);
    sqlite3_exec(Db, "CREATE INDEX ts ON t(s)", nullptr, nullptr, nullptr);
    benchtables::FileKeys(c, numbers, 1);
    benchtables::WriteHeadersAndClose(c);
  }
  ~TWorld() { sqlite3_close(Db); }
  sqlite3* Db = nullptr;
};

TWorld& World() {
  static TWorld world;
  return world;
}

void OurWalk(benchmark::State& state, bool indexOrder, bool strict) {
  TWorld& w = World();
  w.Session->SetStrictChangeDetection(strict);
  ldb::TDataCursor c(*w.Directory);
  c.SetTableName("T");
  c.Options().QuerySource = !indexOrder;
  c.Open();
  if (indexOrder) c.SetIndexName("ByS");
  std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
  std::int64_t checksum = 0;
  for (auto _ : state) {
    c.SetToBegin();
    std::int64_t rows = 0;
    while (c.GetNextRecord(buffer.data()) == ldb::LDB_NONE) {
      std::uint8_t i[4], s[16];
      bool isNull = false;
      c.Fields().GetField(kI, buffer.data(), isNull, i);
      c.Fields().GetField(kS, buffer.data(), isNull, s);
      checksum += std::int32_t(ldb::LoadLE32(i)) + s[0];
      ++rows;
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SqliteWalk(benchmark::State& state, const char* sql) {
  TWorld& w = World();
  std::int64_t checksum = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.Db, sql, -1, &st, nullptr);
    std::int64_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      checksum += sqlite3_column_int(st, 0);
      const unsigned char* s = sqlite3_column_text(st, 1);
      checksum += s ? s[0] : 0;
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Builds the table only: the baseline of the system-call counts.
void BuildOnly(benchmark::State& state) {
  World();
  for (auto _ : state) benchmark::DoNotOptimize(kRows);
}

void OurPhysicalWalk(benchmark::State& s) { OurWalk(s, false, false); }
void OurIndexWalk(benchmark::State& s) { OurWalk(s, true, false); }
void OurPhysicalWalkStrict(benchmark::State& s) { OurWalk(s, false, true); }
void OurIndexWalkStrict(benchmark::State& s) { OurWalk(s, true, true); }
void SqlitePhysicalWalk(benchmark::State& s) { SqliteWalk(s, "SELECT i, s FROM t"); }
void SqliteIndexWalk(benchmark::State& s) { SqliteWalk(s, "SELECT i, s FROM t ORDER BY s"); }

BENCHMARK(BuildOnly)->Iterations(1);
BENCHMARK(OurPhysicalWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(SqlitePhysicalWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(OurIndexWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteIndexWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(OurPhysicalWalkStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(OurIndexWalkStrict)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
