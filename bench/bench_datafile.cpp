// Appending and scanning a million records of about 230 bytes in a data file,
// against SQLite inserting and scanning the same rows in one transaction.
//
// Both write to a file in the same temporary folder and neither syncs to disk
// (our tables flush only when asked; SQLite runs with synchronous=OFF), so
// the comparison is of the write and read paths themselves. The scan opens
// each store afresh, so the record cache starts empty.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_records.h"
#include "engine/files/data_file.h"

namespace {

using namespace bench;

// Rows written by each writer; both scans fail their run when they count a different number.
constexpr std::int32_t kRows = 1000000;

// Made on the first call and the same afterwards, so the scans find the files the writers left;
// main deletes it at the end.
const std::string& Folder() {
  static const std::string folder = MakeBenchFolder("lumora_bench");
  return folder;
}

// Field offsets of the laid-out definition.
struct TLayout : TRowOffsets {
  // Reported as the "record bytes" counter only; the scan reads through the offsets of the base.
  std::int64_t RecordSize;
};

TLayout Layout() {
  auto fields = BenchFields();
  // LayoutFields runs before RowOffsets, which takes the offsets from the laid-out fields.
  const std::int64_t recordSize = LayoutFields(fields);
  return {RowOffsets(fields), recordSize};
}

// Stores the mean seconds of an iteration under key, for main to print, and derives the rate from
// it: 6 s over 3 iterations is 2 s, or 500,000 rows/s. The keys must match those main looks up.
void Remember(benchmark::State& state, const char* key, double total) {
  const double perIteration = total / double(state.iterations());
  Seconds()[key] = perIteration;
  state.counters["rows/s"] = benchmark::Counter(double(kRows) / perIteration);
}

// ---- our data file -------------------------------------------------------------------

std::string DataPath() { return Folder() + "/BENCH.DAT"; }

// Leaves its file in the folder for BM_DataFileScan, which needs it.
void BM_DataFileAppend(benchmark::State& state) {
  const TLayout layout = Layout();
  double total = 0;
  for (auto _ : state) {
    TBenchHost host("BENCH", 8192, 16384);
    TDataFile file(host);
    file.FileName = DataPath();
    file.Exclusive = true;
    // The clock starts once the host and file objects exist, so the summary leaves out their
    // construction, which the benchmark's own time includes.
    const auto start = std::chrono::steady_clock::now();
    file.InitHeader(0, 0, BenchFields(), 512, "bench", "", false, 0, 0);
    TRow row{};
    for (std::int32_t i = 1; i <= kRows; ++i) {
      MakeRow(i, row);
      AppendRow(file, layout, row);
    }
    // Still inside the timed part: records not yet written would otherwise cost the append
    // nothing. The header and field descriptors follow before the file is closed.
    file.WriteDirtyRecords();
    file.WriteHeader(false);
    file.WriteFieldDescriptors();
    file.Close();
    total += SecondsSince(start);
  }
  state.counters["record bytes"] = double(layout.RecordSize);
  Remember(state, "append", total);
}

void BM_DataFileScan(benchmark::State& state) {
  const TLayout layout = Layout();
  double total = 0;
  std::int64_t check = 0;
  for (auto _ : state) {
    TBenchHost host("BENCH", 8192, 16384);
    TDataFile file(host);
    file.FileName = DataPath();
    const auto start = std::chrono::steady_clock::now();
    file.Open();
    const std::int32_t count = file.GetPhysicalRecordCount();
    // Record numbers start at 1, so count itself is the last one.
    for (std::int32_t n = 1; n <= count; ++n) {
      TRecord* record = nullptr;
      file.GetRecord(nullptr, n, true, false, true, record);
      const std::uint8_t* bytes = record->GetBuffer();
      std::int32_t size = 0;
      // Each value is read one byte past its field's offset. The copy avoids reading an integer at
      // an address that may not be aligned for it.
      std::memcpy(&size, bytes + layout.Size + 1, sizeof size);
      check += size + bytes[layout.Name + 1] + bytes[layout.Path + 1];
      // Each record is released before the next is fetched, so the scan holds one at a time.
      file.ReleaseRecord(record);
    }
    file.Close();
    total += SecondsSince(start);
    if (count != kRows) state.SkipWithError("wrong record count");
  }
  // Using the sum keeps the compiler from dropping the reads that went into it.
  benchmark::DoNotOptimize(check);
  Remember(state, "scan", total);
}

// ---- SQLite ----------------------------------------------------------------------------

std::string SqlitePath() { return Folder() + "/bench.sqlite"; }

void BM_SqliteInsert(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    // Removes the previous iteration's database before the clock starts; the last one stays for
    // BM_SqliteScan.
    std::filesystem::remove(SqlitePath());
    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* insert = nullptr;
    sqlite3* db = BeginRowTable(SqlitePath(), "bench", insert);
    TRow row{};
    for (std::int32_t i = 1; i <= kRows; ++i) {
      // The row is made from the same number as in BM_DataFileAppend, so both stores get the same
      // content, and the cost of making it falls on both.
      MakeRow(i, row);
      InsertRow(insert, i, row);
    }
    CommitRowTable(db, insert);
    total += SecondsSince(start);
  }
  Remember(state, "sqlite insert", total);
}

void BM_SqliteScan(benchmark::State& state) {
  double total = 0;
  std::int64_t check = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    sqlite3_open(SqlitePath().c_str(), &db);
    Exec(db, "BEGIN");
    sqlite3_stmt* select = nullptr;
    // Ordering by id matches the data file's walk by record number.
    sqlite3_prepare_v2(db, "SELECT id, name, path, size, date, flags, score, kind FROM bench ORDER BY id", -1,
                       &select, nullptr);
    std::int32_t count = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(select, 1);
      const unsigned char* path = sqlite3_column_text(select, 2);
      // Sums the same three things as the data file scan: the size and the first bytes of name and
      // path. The text pointers last only until the next step, so they are used at once.
      check += sqlite3_column_int(select, 3) + name[0] + path[0];
      ++count;
    }
    sqlite3_finalize(select);
    Exec(db, "COMMIT");
    sqlite3_close(db);
    total += SecondsSince(start);
    if (count != kRows) state.SkipWithError("wrong row count");
  }
  benchmark::DoNotOptimize(check);
  Remember(state, "sqlite scan", total);
}

// Benchmarks run in the order registered here, so both writers must stay ahead of the scans that
// read their files.
BENCHMARK(BM_DataFileAppend)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DataFileScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = Seconds();
  // A filter on the command line may leave one side out; looking up its missing key would insert a
  // zero and spoil the ratio. A ratio above 1 means the data file was faster: 4 s against 2 s
  // prints 2.00.
  if (s.count("append") && s.count("sqlite insert"))
    std::printf("append: data file %.3f s, SQLite %.3f s, SQLite time / data file time = %.2f\n", s["append"],
                s["sqlite insert"], s["sqlite insert"] / s["append"]);
  if (s.count("scan") && s.count("sqlite scan"))
    std::printf("scan:   data file %.3f s, SQLite %.3f s, SQLite time / data file time = %.2f\n", s["scan"],
                s["sqlite scan"], s["sqlite scan"] / s["scan"]);
  std::error_code ec;
  // With the error code, a folder that can't be deleted doesn't throw, and the results already
  // printed still end in exit code 0.
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
