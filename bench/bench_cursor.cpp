// Walking 1,000,000 records through the cursor, reading two fields of each,
// in physical order and in the order of a string index, against SQLite's
// `SELECT i, s FROM t` and `SELECT i, s FROM t ORDER BY s` (indexed) over the
// same rows in the same process. The strict variants walk with strict change
// detection on. bench/compare_cursor.sh prints the ratios and the system
// calls per 1,000 rows.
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

using benchtables::TScratch;

using benchtables::Text;

using benchtables::Field;

struct TWorld {
  TWorld() {
    using namespace ldb;
    Session = std::make_unique<TDataSession>();
    Session->SetPrivateDir(Scratch.Dir);
    Directory = &Session->OpenDatabase("db", Scratch.Dir);
    TTableDefinition def;
    def.Fields = {Field(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), Field(kI, "I", kFieldInteger, 0),
                  Field(kS, "S", kFieldString, 12)};
    def.Indexes[0].SetFieldCount(1);
    def.Indexes[0].SetFieldNumber(0, 1);
    def.Indexes[0].SetKeySize(5);
    def.Indexes[0].SetUnique(true);
    def.Indexes[1].SetName("ByS");
    def.Indexes[1].SetFieldCount(1);
    def.Indexes[1].SetFieldNumber(0, kS);
    def.Indexes[1].SetKeySize(14 + 4);
    def.SecondaryIndexCount = 1;
    TDataTable* table = nullptr;
    Directory->CreateTable("T", false, false, def, table);
    Directory->CloseTable(table, false, false, false);

    sqlite3_open((Scratch.Dir + "/ref.db").c_str(), &Db);
    sqlite3_exec(Db, "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, s TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr);

    TDataCursor c(*Directory);
    c.SetTableName("T");
    c.SetExclusive(true);
    c.Open();
    std::mt19937 rng(2026);
    std::vector<std::int32_t> numbers;
    numbers.reserve(kRows);
    for (int k = 0; k < kRows; ++k) {
      const std::int32_t i = std::int32_t(rng());
      const std::string s = Text(rng());
      TRecord* record = c.GetTable()->NewRecord(nullptr);
      record->Initialize(true);
      std::uint8_t value[16] = {};
      StoreLE32(value, std::uint32_t(i));
      c.SetField(kI, record->GetBuffer(), false, false, value);
      std::memset(value, 0, sizeof value);
      std::memcpy(value, s.data(), s.size());
      c.SetField(kS, record->GetBuffer(), false, false, value);
      numbers.push_back(TDataCursor::GetRecordLinkOf(record->GetBuffer()));
      sqlite3_bind_int(insert, 1, TDataCursor::GetRecordIDOf(record->GetBuffer()));
      sqlite3_bind_int(insert, 2, i);
      sqlite3_bind_text(insert, 3, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      record->SetDirty();
      c.GetTable()->ReleaseRecord(record);
      c.GetTable()->IncRecordCount();
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT; CREATE INDEX ts ON t(s)", nullptr, nullptr, nullptr);
    for (int slot = 0; slot <= 1; ++slot) {
      c.SetIndexNumber(slot);
      for (std::int32_t n : numbers) {
        TRecord* record = nullptr;
        c.GetRecord(n, record, true, true);
        TKeyBuffer key{};
        c.BuildKey(record->GetBuffer(), key.data());
        c.ReleaseRecord(record);
        c.InsertKey(key.data(), n);
      }
    }
    c.GetTable()->MarkHeadersModified(true, true, false);
    c.GetTable()->FlushBuffers(false, false, false, false, true);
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

void OurWalk(benchmark::State& state, bool indexOrder, bool strict) {
  TWorld& w = World();
  w.Session->SetStrictChangeDetection(strict);
  ldb::TDataCursor c(*w.Directory);
  c.SetTableName("T");
  c.SetQuerySource(!indexOrder);
  c.Open();
  if (indexOrder) c.SetIndexName("ByS");
  std::vector<std::uint8_t> buffer(c.GetRecordSize());
  std::int64_t checksum = 0;
  for (auto _ : state) {
    c.SetToBegin();
    std::int64_t rows = 0;
    while (c.GetNextRecord(buffer.data()) == ldb::LDB_NONE) {
      std::uint8_t i[4], s[16];
      bool isNull = false;
      c.GetField(kI, buffer.data(), isNull, i);
      c.GetField(kS, buffer.data(), isNull, s);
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
