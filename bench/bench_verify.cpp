// Verifying and repairing a table of 1,000,000 records with two secondary
// indexes (an integer and a string key) against SQLite's
// `PRAGMA integrity_check` and `REINDEX` over the same rows and indexes.
// Verify reads every record and looks up each of its keys; the repair with
// rebuild does the same checks, empties the index file and builds every
// index again from its sorted keys. LUMORA_INDEX_BUILD_MEMORY=0 makes the
// rebuild insert the keys record by record instead, for a comparison.
// bench/compare_verify.sh prints the ratios.
#include <benchmark/benchmark.h>

#include "bench/bench_cursor_tables.h"
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace {

const int kRows = benchtables::RowsFromEnv("LUMORA_VERIFY_ROWS", 1000000);
constexpr int kI = 2, kS = 3;

using benchtables::Field;

using benchtables::SecondaryIndex;

struct TWorld : benchtables::TBenchSession {
  TWorld() {
    using namespace ldb;
    TTableDefinition def;
    def.Fields = {Field(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), Field(kI, "I", kFieldInteger, 0),
                  Field(kS, "S", kFieldString, 12)};
    benchtables::PrimaryOnID(def);
    SecondaryIndex(def.Indexes[1], "ByI", kI, 5);
    SecondaryIndex(def.Indexes[2], "ByS", kS, 14);
    def.SecondaryIndexCount = 2;
    CreateTable("T", def);

    sqlite3_open((Scratch.Dir + "/ref.db").c_str(), &Db);
    TDataCursor c(*Directory);
    c.SetTableName("T");
    c.Options().Exclusive = true;
    c.Open();
    benchtables::AppendIntTextRows(c, kI, kS, kRows, 2026, Db);
    sqlite3_exec(Db, "CREATE INDEX ti ON t(i); CREATE INDEX ts ON t(s)", nullptr, nullptr, nullptr);
    benchtables::WriteHeadersAndClose(c);
    // The keys of every index, record IDs included, as a rebuild files them.
    Repair(true);
  }
  ~TWorld() { sqlite3_close(Db); }
  // cacheBytes > 0: index pages cached per index up to that many bytes
  // (SQLite's default page cache is about 2 MB); 0 keeps the session default.
  bool Repair(bool rebuild, std::int32_t cacheBytes = 0) {
    Session->IndexBufferBytes = cacheBytes > 0 ? cacheBytes : 16384;
    ldb::TDataCursor c(*Directory);
    c.SetTableName("T");
    c.Options().Exclusive = true;
    benchtables::ApplyIndexBuildMemory(c);
    return c.Maintenance().VerifyTable(!rebuild, false, false, false, rebuild);
  }
  sqlite3* Db = nullptr;
};

TWorld& World() {
  static TWorld world;
  return world;
}

void OurVerify(benchmark::State& state) {
  TWorld& w = World();
  for (auto _ : state)
    if (!w.Repair(false, std::int32_t(state.range(0)))) state.SkipWithError("table not sound");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void OurRepairRebuild(benchmark::State& state) {
  TWorld& w = World();
  for (auto _ : state)
    if (!w.Repair(true, std::int32_t(state.range(0)))) state.SkipWithError("repair found faults");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SqliteExec(benchmark::State& state, const char* sql) {
  TWorld& w = World();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.Db, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SqliteIntegrityCheck(benchmark::State& s) { SqliteExec(s, "PRAGMA integrity_check"); }
void SqliteReindex(benchmark::State& s) { SqliteExec(s, "REINDEX"); }

// A repair that gives every record a new record ID (each stored ID zeroed
// behind the table's back), against a repair with rebuild of the same
// sound table: the difference is the cost of rewriting the IDs.
const int kRenumberRows = benchtables::RowsFromEnv("LUMORA_RENUMBER_ROWS", 100000);

struct TRenumberWorld : benchtables::TBenchSession {
  TRenumberWorld() {
    using namespace ldb;
    TTableDefinition def;
    def.Fields = {Field(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), Field(kI, "I", kFieldInteger, 0),
                  Field(kS, "S", kFieldString, 12)};
    benchtables::PrimaryOnID(def);
    SecondaryIndex(def.Indexes[1], "ByI", kI, 5);
    def.SecondaryIndexCount = 1;
    CreateTable("R", def);
    TDataCursor c(*Directory);
    c.SetTableName("R");
    c.Options().Exclusive = true;
    c.Open();
    std::mt19937 rng(7);
    for (int k = 0; k < kRenumberRows; ++k) {
      benchtables::AppendRecord(c, [&](std::uint8_t* buffer) {
        std::uint8_t value[16] = {};
        StoreLE32(value, rng());
        c.Fields().SetField(kI, buffer, false, false, value);
      });
    }
    benchtables::WriteHeadersAndClose(c);
    Repair(true);
  }
  bool Repair(bool rebuild) {
    ldb::TDataCursor c(*Directory);
    c.SetTableName("R");
    c.Options().Exclusive = true;
    return c.Maintenance().VerifyTable(false, false, false, false, rebuild);
  }
  // Zeroes the stored record ID of every record.
  void ZeroIds() {
    const std::string path = Scratch.Dir + "/R.DAT";
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return;
    std::vector<std::uint8_t> bytes;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(std::size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    if (bytes.size() < 127) return;
    const std::size_t fields = base::LoadLE16(bytes.data() + 23), size = base::LoadLE16(bytes.data() + 21);
    for (std::size_t at = 127 + 768 * fields; at + size <= bytes.size(); at += size) base::StoreLE32(bytes.data() + at + 5, 0);
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

TRenumberWorld& RenumberWorld() {
  static TRenumberWorld world;
  return world;
}

void OurRepairRenumberAll(benchmark::State& state) {
  TRenumberWorld& w = RenumberWorld();
  for (auto _ : state) {
    state.PauseTiming();
    w.ZeroIds();
    state.ResumeTiming();
    if (w.Repair(false)) state.SkipWithError("the zeroed IDs were not found");
  }
  state.SetItemsProcessed(state.iterations() * kRenumberRows);
}

void OurRepairRebuildSameTable(benchmark::State& state) {
  TRenumberWorld& w = RenumberWorld();
  for (auto _ : state)
    if (!w.Repair(true)) state.SkipWithError("repair found faults");
  state.SetItemsProcessed(state.iterations() * kRenumberRows);
}

BENCHMARK(OurRepairRenumberAll)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(OurRepairRebuildSameTable)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK(OurVerify)->Arg(0)->Arg(2 << 20)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(SqliteIntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(OurRepairRebuild)->Arg(0)->Arg(2 << 20)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(SqliteReindex)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
