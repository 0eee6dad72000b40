// Pieces shared by the data-file benchmarks and their SQLite references: a
// host for the data file, the picture-catalogue row both sides store, its
// field definitions, a private folder, SQLite statements and the per-side
// seconds that main() prints as ratios.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/data_file.h"

namespace bench {

using namespace ldb;

class TBenchHost : public TDataFileHost {
 public:
  TBenchHost(std::string tableName, std::int32_t recordBuffers, std::int32_t recordBufferBytes)
      : tableName_(std::move(tableName)), recordBuffers_(recordBuffers), recordBufferBytes_(recordBufferBytes) {}
  std::string TableName() const override { return tableName_; }
  std::string DatabaseLocation() const override { return "bench"; }
  std::int32_t RecordBufferBytes() const override { return recordBufferBytes_; }
  std::int32_t RecordBufferCount() const override { return recordBuffers_; }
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

 private:
  std::string tableName_;
  std::int32_t recordBuffers_;
  std::int32_t recordBufferBytes_;
};

// One row of about 230 bytes, as a picture catalogue stores it.
struct TRow {
  char Name[64];
  char Path[80];
  std::int32_t Size;
  double Date;
  std::int16_t Flags;
  double Score;
  char Kind[12];
};

inline void MakeRow(std::int32_t i, TRow& row) {
  std::snprintf(row.Name, sizeof row.Name, "IMG_%07d_holiday_beach_sunset.jpg", i);
  std::snprintf(row.Path, sizeof row.Path, "%%\\Pictures\\%04d\\Album %03d\\Originals\\", 1990 + i % 35,
                i % 997);
  row.Size = 100000 + i * 37 % 5000000;
  row.Date = 36526.0 + i / 1440.0;
  row.Flags = std::int16_t(i % 7);
  row.Score = i * 0.25;
  std::snprintf(row.Kind, sizeof row.Kind, "jpeg");
}

// The row's fields (ID first, auto-increment), not yet laid out.
inline std::vector<TFieldDescriptor> BenchFields() {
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

// Where each of the row's values starts in a record.
struct TRowOffsets {
  std::uint16_t Name, Path, Size, Date, Flags, Score, Kind;
};

inline TRowOffsets RowOffsets(const std::vector<TFieldDescriptor>& laidOut) {
  return {laidOut[1].Offset(), laidOut[2].Offset(), laidOut[3].Offset(), laidOut[4].Offset(),
          laidOut[5].Offset(), laidOut[6].Offset(), laidOut[7].Offset()};
}

template <class T>
void PutValue(std::uint8_t* record, std::uint16_t offset, const T& value) {
  record[offset] = 1;
  std::memcpy(record + offset + 1, &value, sizeof value);
}

inline void PutText(std::uint8_t* record, std::uint16_t offset, const char* text) {
  record[offset] = 1;
  std::memcpy(record + offset + 1, text, std::strlen(text) + 1);
}

inline void PutRow(std::uint8_t* record, const TRowOffsets& at, const TRow& row) {
  PutText(record, at.Name, row.Name);
  PutText(record, at.Path, row.Path);
  PutValue(record, at.Size, row.Size);
  PutValue(record, at.Date, row.Date);
  PutValue(record, at.Flags, row.Flags);
  PutValue(record, at.Score, row.Score);
  PutText(record, at.Kind, row.Kind);
}

// Appends `row` as a new record of `file`.
inline void AppendRow(TDataFile& file, const TRowOffsets& at, const TRow& row) {
  TRecord* record = nullptr;
  file.GetRecord(nullptr, file.GetNextRecordNumber(), false, false, true, record);
  record->Initialize(true);
  PutRow(record->GetBuffer(), at, row);
  record->SetDirty();
  file.ReleaseRecord(record);
}

// A private folder under /tmp named after `prefix`, made on first use.
inline std::string MakeBenchFolder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
  return std::string(::mkdtemp(pattern.data()));
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per iteration of each side, printed by main() as ratios.
inline std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// ---- SQLite ---------------------------------------------------------------------------

inline void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", message ? message : "?");
    sqlite3_free(message);
  }
}

// Binds `row` with its id to a prepared eight-column INSERT and runs it.
inline void InsertRow(sqlite3_stmt* insert, std::int32_t id, const TRow& row) {
  sqlite3_bind_int(insert, 1, id);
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

// Opens `path` without syncing, creates the row table `table` in it and
// begins a transaction; the prepared INSERT goes to `insert`.
inline sqlite3* BeginRowTable(const std::string& path, const std::string& table, sqlite3_stmt*& insert) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, ("CREATE TABLE " + table +
            "(id INTEGER PRIMARY KEY, name TEXT, path TEXT, size INTEGER, date REAL, flags INTEGER, score REAL, "
            "kind TEXT)")
               .c_str());
  Exec(db, "BEGIN");
  insert = nullptr;
  sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES(?,?,?,?,?,?,?,?)").c_str(), -1, &insert, nullptr);
  return db;
}

// Commits and closes what BeginRowTable opened.
inline void CommitRowTable(sqlite3* db, sqlite3_stmt* insert) {
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

}  // namespace bench
