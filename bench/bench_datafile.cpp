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

#include "engine/files/data_file.h"

namespace {

using namespace ldb;

constexpr std::int32_t kRows = 1000000;

class TBenchHost : public TDataFileHost {
 public:
  std::string TableName() const override { return "BENCH"; }
  std::string DatabaseLocation() const override { return "bench"; }
  std::int32_t RecordBufferBytes() const override { return 16384; }
  std::int32_t RecordBufferCount() const override { return 8192; }
  std::int32_t BlobBufferBytes() const override { return 32768; }
  std::int32_t BlobBufferCount() const override { return 8192; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  bool InTransaction() const override { return false; }
  bool WrittenFlag() const override { return Written; }
  void SetWrittenFlag() override { Written = true; }
  bool InternalPrimaryIndex() const override { return true; }
  bool IsEncrypted() const override { return false; }
  bool Written = false;
};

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
  std::snprintf(row.Path, sizeof row.Path, "%%\\Pictures\\%04d\\Album %03d\\Originals\\", 1990 + i % 35,
                i % 997);
  row.Size = 100000 + i * 37 % 5000000;
  row.Date = 36526.0 + i / 1440.0;
  row.Flags = std::int16_t(i % 7);
  row.Score = i * 0.25;
  std::snprintf(row.Kind, sizeof row.Kind, "jpeg");
}

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/lumora_bench_XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return folder;
}

std::vector<TFieldDescriptor> BenchFields() {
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
  return {field(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), field(2, "Name", kFieldString, 100),
          field(3, "Path", kFieldString, 80),                field(4, "Size", kFieldInteger, 0),
          field(5, "Date", kFieldTimestamp, 0),              field(6, "Flags", kFieldSmallint, 0),
          field(7, "Score", kFieldFloat, 0),                 field(8, "Kind", kFieldString, 10)};
}

// Field offsets of the laid-out definition.
struct TLayout {
  std::uint16_t Name, Path, Size, Date, Flags, Score, Kind;
  std::int64_t RecordSize;
};

TLayout Layout() {
  auto fields = BenchFields();
  TLayout l{};
  l.RecordSize = LayoutFields(fields);
  l.Name = fields[1].Offset();
  l.Path = fields[2].Offset();
  l.Size = fields[3].Offset();
  l.Date = fields[4].Offset();
  l.Flags = fields[5].Offset();
  l.Score = fields[6].Offset();
  l.Kind = fields[7].Offset();
  return l;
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

std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void Remember(benchmark::State& state, const char* key, double total) {
  const double perIteration = total / double(state.iterations());
  Seconds()[key] = perIteration;
  state.counters["rows/s"] = benchmark::Counter(double(kRows) / perIteration);
}

// ---- our data file -------------------------------------------------------------------

std::string DataPath() { return Folder() + "/BENCH.DAT"; }

void BM_DataFileAppend(benchmark::State& state) {
  const TLayout layout = Layout();
  double total = 0;
  for (auto _ : state) {
    TBenchHost host;
    TDataFile file(host);
    file.FileName = DataPath();
    file.Exclusive = true;
    const auto start = std::chrono::steady_clock::now();
    file.InitHeader(0, 0, BenchFields(), 512, "bench", "", false, 0, 0);
    TRow row{};
    for (std::int32_t i = 1; i <= kRows; ++i) {
      MakeRow(i, row);
      TRecord* record = nullptr;
      file.GetRecord(nullptr, file.GetNextRecordNumber(), false, false, true, record);
      record->Initialize(true);
      std::uint8_t* bytes = record->GetBuffer();
      PutText(bytes, layout.Name, row.Name);
      PutText(bytes, layout.Path, row.Path);
      PutValue(bytes, layout.Size, row.Size);
      PutValue(bytes, layout.Date, row.Date);
      PutValue(bytes, layout.Flags, row.Flags);
      PutValue(bytes, layout.Score, row.Score);
      PutText(bytes, layout.Kind, row.Kind);
      record->SetDirty();
      file.ReleaseRecord(record);
    }
    file.WriteDirtyRecords();
    file.WriteHeader(false);
    file.WriteFieldDescriptors();
    file.Close();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["record bytes"] = double(layout.RecordSize);
  Remember(state, "append", total);
}

void BM_DataFileScan(benchmark::State& state) {
  const TLayout layout = Layout();
  double total = 0;
  std::int64_t check = 0;
  for (auto _ : state) {
    TBenchHost host;
    TDataFile file(host);
    file.FileName = DataPath();
    const auto start = std::chrono::steady_clock::now();
    file.Open();
    const std::int32_t count = file.GetPhysicalRecordCount();
    for (std::int32_t n = 1; n <= count; ++n) {
      TRecord* record = nullptr;
      file.GetRecord(nullptr, n, true, false, true, record);
      const std::uint8_t* bytes = record->GetBuffer();
      std::int32_t size = 0;
      std::memcpy(&size, bytes + layout.Size + 1, sizeof size);
      check += size + bytes[layout.Name + 1] + bytes[layout.Path + 1];
      file.ReleaseRecord(record);
    }
    file.Close();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (count != kRows) state.SkipWithError("wrong record count");
  }
  benchmark::DoNotOptimize(check);
  Remember(state, "scan", total);
}

// ---- SQLite ----------------------------------------------------------------------------

std::string SqlitePath() { return Folder() + "/bench.sqlite"; }

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", message ? message : "?");
    sqlite3_free(message);
  }
}

void BM_SqliteInsert(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    std::filesystem::remove(SqlitePath());
    const auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    sqlite3_open(SqlitePath().c_str(), &db);
    Exec(db, "PRAGMA synchronous=OFF");
    Exec(db,
         "CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, path TEXT, size INTEGER, date REAL, "
         "flags INTEGER, score REAL, kind TEXT)");
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO bench VALUES(?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    TRow row{};
    for (std::int32_t i = 1; i <= kRows; ++i) {
      MakeRow(i, row);
      sqlite3_bind_int(insert, 1, i);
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
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    sqlite3_prepare_v2(db, "SELECT id, name, path, size, date, flags, score, kind FROM bench ORDER BY id", -1,
                       &select, nullptr);
    std::int32_t count = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(select, 1);
      const unsigned char* path = sqlite3_column_text(select, 2);
      check += sqlite3_column_int(select, 3) + name[0] + path[0];
      ++count;
    }
    sqlite3_finalize(select);
    Exec(db, "COMMIT");
    sqlite3_close(db);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (count != kRows) state.SkipWithError("wrong row count");
  }
  benchmark::DoNotOptimize(check);
  Remember(state, "sqlite scan", total);
}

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
  if (s.count("append") && s.count("sqlite insert"))
    std::printf("append: data file %.3f s, SQLite %.3f s, SQLite time / data file time = %.2f\n", s["append"],
                s["sqlite insert"], s["sqlite insert"] / s["append"]);
  if (s.count("scan") && s.count("sqlite scan"))
    std::printf("scan:   data file %.3f s, SQLite %.3f s, SQLite time / data file time = %.2f\n", s["scan"],
                s["sqlite scan"], s["sqlite scan"] / s["scan"]);
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
