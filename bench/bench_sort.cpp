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

#include "engine/files/data_file.h"
#include "engine/files/record_sort.h"

namespace {

using namespace ldb;

constexpr std::int32_t kRows = 100000;

class TBenchHost : public TDataFileHost {
 public:
  explicit TBenchHost(std::int32_t buffers) : Buffers(buffers) {}
  std::string TableName() const override { return "SORT"; }
  std::string DatabaseLocation() const override { return "bench"; }
  std::int32_t RecordBufferBytes() const override { return Buffers * 256; }
  std::int32_t RecordBufferCount() const override { return Buffers; }
  std::int32_t BlobBufferBytes() const override { return 32768; }
  std::int32_t BlobBufferCount() const override { return 8192; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  bool InTransaction() const override { return false; }
  bool WrittenFlag() const override { return Written; }
  void SetWrittenFlag() override { Written = true; }
  bool InternalPrimaryIndex() const override { return true; }
  bool IsEncrypted() const override { return false; }
  std::int32_t Buffers;
  bool Written = false;
};

class TSortHost : public TRecordSortHost {
 public:
  std::string PrivateDirectory() const override { return Dir; }
  void SetTableRecordCount(std::int32_t) override {}
  std::string Dir;
};

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/lumora_bench_sort_XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return folder;
}

// Row i of the input, in a shuffled order so that the key is unsorted.
std::vector<std::int32_t> InputOrder() {
  std::vector<std::int32_t> order(kRows);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

struct TRow {
  char Name[64];
  char Path[80];
  std::int32_t Size;
  double Date;
  std::int16_t Flags;
  double Score;
  char Kind[12];
};

void MakeRow(std::int32_t i, TRow& row) {
  std::snprintf(row.Name, sizeof row.Name, "IMG_%07d_holiday_beach_sunset.jpg", i);
  std::snprintf(row.Path, sizeof row.Path, "%%\\Pictures\\%04d\\Album %03d\\Originals\\", 1990 + i % 35, i % 997);
  row.Size = 100000 + i * 37 % 5000000;
  row.Date = 36526.0 + i / 1440.0;
  row.Flags = std::int16_t(i % 7);
  row.Score = i * 0.25;
  std::snprintf(row.Kind, sizeof row.Kind, "jpeg");
}

std::vector<TFieldDescriptor> Fields() {
  const auto field = [](std::uint16_t n, const char* name, std::uint8_t type, std::uint8_t size,
                        std::uint8_t subtype = 0) {
    TFieldDescriptor d;
    d.SetNumber(n);
    d.SetName(name);
    d.SetType(type);
    d.SetDeclaredSize(size);
    d.SetSubtype(subtype);
    return d;
  };
  std::vector<TFieldDescriptor> fields = {
      field(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), field(2, "Name", kFieldString, 100),
      field(3, "Path", kFieldString, 80),                field(4, "Size", kFieldInteger, 0),
      field(5, "Date", kFieldTimestamp, 0),              field(6, "Flags", kFieldSmallint, 0),
      field(7, "Score", kFieldFloat, 0),                 field(8, "Kind", kFieldString, 10)};
  LayoutFields(fields);
  return fields;
}

template <class T>
void PutValue(std::uint8_t* record, std::uint16_t offset, const T& value) {
  record[offset] = 1;
  std::memcpy(record + offset + 1, &value, sizeof value);
}

void PutText(std::uint8_t* record, std::uint16_t offset, const char* text) {
  record[offset] = 1;
  std::memcpy(record + offset + 1, text, std::strlen(text) + 1);
}

std::string InputPath() { return Folder() + "/INPUT.DAT"; }
std::string WorkPath() { return Folder() + "/SORT.DAT"; }

void BuildInput() {
  static bool built = false;
  if (built) return;
  built = true;
  TBenchHost host(8192);
  TDataFile file(host);
  file.FileName = InputPath();
  const auto fields = Fields();
  file.InitHeader(0, 0, fields, 512, "sort", "", false, 0, 0);
  TRow row{};
  for (std::int32_t i : InputOrder()) {
    MakeRow(i, row);
    TRecord* record = nullptr;
    file.GetRecord(nullptr, file.GetNextRecordNumber(), false, false, true, record);
    record->Initialize(true);
    std::uint8_t* bytes = record->GetBuffer();
    PutText(bytes, fields[1].Offset(), row.Name);
    PutText(bytes, fields[2].Offset(), row.Path);
    PutValue(bytes, fields[3].Offset(), row.Size);
    PutValue(bytes, fields[4].Offset(), row.Date);
    PutValue(bytes, fields[5].Offset(), row.Flags);
    PutValue(bytes, fields[6].Offset(), row.Score);
    PutText(bytes, fields[7].Offset(), row.Kind);
    record->SetDirty();
    file.ReleaseRecord(record);
  }
  file.WriteDirtyRecords();
  file.WriteHeader(false);
  file.WriteFieldDescriptors();
  file.Close();
}

std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// inMemory: a cache that holds every record, filled before the clock starts;
// otherwise the session's usual 8192 buffers, and the sort spills to runs.
void SortDataFile(benchmark::State& state, bool inMemory, const char* key) {
  BuildInput();
  const auto fields = Fields();
  double total = 0;
  for (auto _ : state) {
    std::filesystem::copy_file(InputPath(), WorkPath(), std::filesystem::copy_options::overwrite_existing);
    TBenchHost host(inMemory ? kRows + 16 : 8192);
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
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    total += elapsed;
    if (count != kRows) state.SkipWithError("wrong row count");
  }
  Seconds()[key] = total / double(state.iterations());
}

void BM_SortInMemory(benchmark::State& state) { SortDataFile(state, true, "memory"); }
void BM_SortThroughRuns(benchmark::State& state) { SortDataFile(state, false, "runs"); }

// ---- SQLite ---------------------------------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", message ? message : "?");
    sqlite3_free(message);
  }
}

std::string SqlitePath() { return Folder() + "/sort.sqlite"; }

void BuildSqliteInput() {
  static bool built = false;
  if (built) return;
  built = true;
  sqlite3* db = nullptr;
  sqlite3_open(SqlitePath().c_str(), &db);
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db,
       "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, path TEXT, size INTEGER, date REAL, flags INTEGER, "
       "score REAL, kind TEXT)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
  TRow row{};
  std::int32_t id = 0;
  for (std::int32_t i : InputOrder()) {
    MakeRow(i, row);
    sqlite3_bind_int(insert, 1, ++id);
    sqlite3_bind_text(insert, 2, row.Name, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, row.Path, -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 4, row.Size);
    sqlite3_bind_double(insert, 5, row.Date);
    sqlite3_bind_int(insert, 6, row.Flags);
    sqlite3_bind_double(insert, 7, row.Score);
    sqlite3_bind_text(insert, 8, row.Kind, -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  sqlite3_close(db);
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
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
