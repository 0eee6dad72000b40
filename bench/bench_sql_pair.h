// What the SQL benchmarks share: a database of our engine and an in-memory
// SQLite database side by side, filled with the same rows by the benchmark,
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

  benchtables::TScratch Scratch;
  std::unique_ptr<ldb::TDataSession> Session;
  ldb::TDataDirectory* Directory = nullptr;
  sqlite3* Lite = nullptr;
};

// Each iteration prepares the statement, executes it and reads every row.
inline void RunLumora(benchmark::State& state, TSqlPair& pair, const std::string& sql, bool live) {
  std::int64_t rows = 0;
  for (auto _ : state) {
    ldb::TQueryStatement s(*pair.Directory);
    s.RequestLive = live;
    s.Prepare(sql);
    ldb::TDataCursor* cursor = s.Execute();
    std::vector<std::uint8_t> record(cursor->GetRecordSize());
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
