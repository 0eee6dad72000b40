// What the SQL benchmarks share: a database of our engine and an in-memory
// SQLite database side by side, filled with the same rows by the benchmark
// (and, for the writes, SQLite on a file beside our tables, as durable),
// parameter rows for prepared INSERTs, and the timed loops that prepare,
// execute and read every result row on either side.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "bench/bench_tables.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"

namespace benchsql {

// The values of one execution of a prepared statement with "?" parameters.
struct TParams {
  std::vector<ldb::TFieldDescriptor> Descriptors;
  std::vector<std::uint8_t> Data;
  void Add(std::uint8_t type, const void* bytes, std::size_t size) {
    ldb::TFieldDescriptor d;
    d.SetType(type);
    d.SetStoredSize(static_cast<std::uint8_t>(size));
    d.SetOffset(static_cast<std::uint16_t>(Data.size()));
    Data.push_back(1);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    Data.insert(Data.end(), p, p + size);
    Descriptors.push_back(d);
  }
  void Int(std::int32_t v) {
    std::uint8_t b[4];
    base::StoreLE32(b, static_cast<std::uint32_t>(v));
    Add(ldb::kFieldInteger, b, 4);
  }
  void Text(const std::string& t) { Add(ldb::kFieldString, t.c_str(), t.size() + 1); }
};

// Our database in a scratch folder and SQLite in memory, both empty.
struct TSqlPair {
  TSqlPair() {
    Session = std::make_unique<ldb::TDataSession>();
    Session->SetPrivateDir(Scratch.Dir);
    Directory = &Session->OpenDatabase("db", Scratch.Dir);
    sqlite3_open(":memory:", &Lite);
  }
  ~TSqlPair() {
    if (LiteFile) sqlite3_close(LiteFile);
    sqlite3_close(Lite);
    Session.reset();
  }
  TSqlPair(const TSqlPair&) = delete;
  TSqlPair& operator=(const TSqlPair&) = delete;

  void Run(const std::string& sql) {
    ldb::TQueryStatement s(*Directory);
    s.Prepare(sql);
    s.Execute();
  }
  void Lite_(const char* sql) { sqlite3_exec(Lite, sql, nullptr, nullptr, nullptr); }

  // SQLite on a file in our tables' folder, as durable as our COMMIT, which
  // syncs the table files to the disk: synchronous=FULL with the default
  // rollback journal. Made at the first ask as a copy of the in-memory
  // database as it stands then.
  sqlite3* LiteOnFile() {
    if (!LiteFile) {
      const std::string path = Scratch.Dir + "/sqlite.db";
      sqlite3_open(path.c_str(), &LiteFile);
      sqlite3_exec(LiteFile, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
      sqlite3_exec(LiteFile, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      sqlite3_backup* copy = sqlite3_backup_init(LiteFile, "main", Lite, "main");
      sqlite3_backup_step(copy, -1);
      sqlite3_backup_finish(copy);
    }
    return LiteFile;
  }

  benchtables::TScratch Scratch;
  std::unique_ptr<ldb::TDataSession> Session;
  ldb::TDataDirectory* Directory = nullptr;
  sqlite3* Lite = nullptr;
  sqlite3* LiteFile = nullptr;
};

// While it lives, the pair's SQLite side (Lite) is the database on file:
// a benchmark of the SQLite side run in its scope measures SQLite on file.
class TLiteOnFile {
 public:
  explicit TLiteOnFile(TSqlPair& pair) : pair_(pair), memory_(pair.Lite) { pair.Lite = pair.LiteOnFile(); }
  ~TLiteOnFile() { pair_.Lite = memory_; }
  TLiteOnFile(const TLiteOnFile&) = delete;
  TLiteOnFile& operator=(const TLiteOnFile&) = delete;

 private:
  TSqlPair& pair_;
  sqlite3* memory_;
};

// Each iteration prepares the statement, executes it and reads every row.
inline void RunLumora(benchmark::State& state, TSqlPair& pair, const std::string& sql, bool live) {
  std::int64_t rows = 0;
  for (auto _ : state) {
    ldb::TQueryStatement s(*pair.Directory);
    s.RequestLive = live;
    s.Prepare(sql);
    ldb::TDataCursor* cursor = s.Execute();
    std::vector<std::uint8_t> record(cursor->Layout().RecordSize);
    cursor->SetToBegin();
    rows = 0;
    while (cursor->GetNextRecord(record.data()) == 0) ++rows;
    benchmark::DoNotOptimize(record.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The same for SQLite, every column of every row read as text.
inline void RunSqlite(benchmark::State& state, TSqlPair& pair, const std::string& sql) {
  std::int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(pair.Lite, sql.c_str(), -1, &st, nullptr);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int col = 0; col < sqlite3_column_count(st); ++col) benchmark::DoNotOptimize(sqlite3_column_text(st, col));
      ++rows;
    }
    sqlite3_finalize(st);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace benchsql
