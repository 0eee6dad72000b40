// Sorting 100,000 records of about 230 bytes by a string key, against SQLite
// writing the same rows in ORDER BY of that column into a new table.
//
// Both sides sort and write the whole result: our sort rewrites the data file
// in key order (in memory when every record is cached, through run files
// otherwise); SQLite runs INSERT INTO ... SELECT ... ORDER BY name inside one
// transaction with synchronous=OFF. Building the input is not timed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include "bench/bench_records.h"
#include "engine/files/data_file.h"
#include "engine/files/record_sort.h"

namespace {

using namespace bench;

constexpr std::int32_t kRows = 100000;

class TSortHost : public TRecordSortHost {
 public:
  std::string PrivateDirectory() const override { return Dir; }
  void SetTableRecordCount(std::int32_t) override {}
  std::string Dir;
};

const std::string& Folder() {
  static const std::string folder = MakeBenchFolder("lumora_bench_sort");
  return folder;
}

// Row i of the input, in a shuffled order so that the key is unsorted.
std::vector<std::int32_t> InputOrder() {
  std::vector<std::int32_t> order(kRows);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

// Laid out, so that the offsets are known.
std::vector<TFieldDescriptor> Fields() {
  std::vector<TFieldDescriptor> fields = BenchFields();
  LayoutFields(fields);
  return fields;
}

std::string InputPath() { return Folder() + "/INPUT.DAT"; }
std::string WorkPath() { return Folder() + "/SORT.DAT"; }

void BuildInput() {
  static bool built = false;
  if (built) return;
  built = true;
  TBenchHost host("SORT", 8192, 8192 * 256);
  TDataFile file(host);
  file.FileName = InputPath();
  const auto fields = Fields();
  const TRowOffsets offsets = RowOffsets(fields);
  file.InitHeader(0, 0, fields, 512, "sort", "", false, 0, 0);
  TRow row{};
  for (std::int32_t i : InputOrder()) {
    MakeRow(i, row);
    AppendRow(file, offsets, row);
  }
  file.WriteDirtyRecords();
  file.WriteHeader(false);
  file.WriteFieldDescriptors();
  file.Close();
}

// inMemory: a cache that holds every record, filled before the clock starts;
// otherwise the session's usual 8192 buffers, and the sort spills to runs.
void SortDataFile(benchmark::State& state, bool inMemory, const char* key) {
  BuildInput();
  const auto fields = Fields();
  double total = 0;
  for (auto _ : state) {
    std::filesystem::copy_file(InputPath(), WorkPath(), std::filesystem::copy_options::overwrite_existing);
    const std::int32_t buffers = inMemory ? kRows + 16 : 8192;
    TBenchHost host("SORT", buffers, buffers * 256);
    TDataFile file(host);
    file.FileName = WorkPath();
    file.Exclusive = true;
    file.Open();
    if (inMemory) {
      for (std::int32_t n = 1; n <= kRows; ++n) {
        TRecord* record = nullptr;
        file.GetRecord(nullptr, n, true, false, true, record);
        file.ReleaseRecord(record);
      }
      if (std::int64_t(file.CachedRecordCount()) != kRows) state.SkipWithError("records not all cached");
    }
    TSortHost sortHost;
    sortHost.Dir = Folder();
    TSortRequest request;
    request.KeyFields = {fields[1]};
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t count = SortRecords(file, sortHost, request);
    file.WriteHeader(false);
    file.Close();
    const double elapsed = SecondsSince(start);
    state.SetIterationTime(elapsed);
    total += elapsed;
    if (count != kRows) state.SkipWithError("wrong row count");
  }
  Seconds()[key] = total / double(state.iterations());
}

void BM_SortInMemory(benchmark::State& state) { SortDataFile(state, true, "memory"); }
void BM_SortThroughRuns(benchmark::State& state) { SortDataFile(state, false, "runs"); }

// ---- SQLite ---------------------------------------------------------------------------------

std::string SqlitePath() { return Folder() + "/sort.sqlite"; }

void BuildSqliteInput() {
  static bool built = false;
  if (built) return;
  built = true;
  sqlite3_stmt* insert = nullptr;
  sqlite3* db = BeginRowTable(SqlitePath(), "t", insert);
  TRow row{};
  std::int32_t id = 0;
  for (std::int32_t i : InputOrder()) {
    MakeRow(i, row);
    InsertRow(insert, ++id, row);
  }
  CommitRowTable(db, insert);
}

void BM_SqliteOrderBy(benchmark::State& state) {
  BuildSqliteInput();
  double total = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(SqlitePath().c_str(), &db);
    Exec(db, "PRAGMA synchronous=OFF");
    Exec(db, "DROP TABLE IF EXISTS s");
    Exec(db,
         "CREATE TABLE s(id INTEGER, name TEXT, path TEXT, size INTEGER, date REAL, flags INTEGER, score REAL, "
         "kind TEXT)");
    const auto start = std::chrono::steady_clock::now();
    Exec(db, "BEGIN");
    Exec(db, "INSERT INTO s SELECT * FROM t ORDER BY name");
    Exec(db, "COMMIT");
    const double elapsed = SecondsSince(start);
    state.SetIterationTime(elapsed);
    total += elapsed;
    sqlite3_close(db);
  }
  Seconds()["sqlite"] = total / double(state.iterations());
}

BENCHMARK(BM_SortInMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_SortThroughRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_SqliteOrderBy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = Seconds();
  for (const char* kind : {"memory", "runs"})
    if (s.count(kind) && s.count("sqlite"))
      std::printf("sort (%s): data file %.3f s, SQLite %.3f s, SQLite time / data file time = %.2f\n", kind,
                  s[kind], s["sqlite"], s["sqlite"] / s[kind]);
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
