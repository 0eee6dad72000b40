// What the cursor benchmarks share: a session on a scratch folder, the index
// descriptors of their tables, and the quick way to fill a table, records
// appended behind the cursor's back and their keys filed afterwards.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "bench/bench_tables.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace benchtables {

// A session whose private folder and database "db" are a scratch folder.
struct TBenchSession {
  // Without strict change detection, as the search engine runs.
  explicit TBenchSession(bool strictChangeDetection = true) {
    Session = std::make_unique<ldb::TDataSession>();
    Session->SetPrivateDir(Scratch.Dir);
    if (!strictChangeDetection) Session->SetStrictChangeDetection(false);
    Directory = &Session->OpenDatabase("db", Scratch.Dir);
  }
  ~TBenchSession() { Session.reset(); }
  TBenchSession(const TBenchSession&) = delete;
  TBenchSession& operator=(const TBenchSession&) = delete;

  // Creates the table, empty and closed.
  void CreateTable(const char* name, ldb::TTableDefinition& def) {
    ldb::TDataTable* table = nullptr;
    Directory->CreateTable(name, false, false, def, table);
    Directory->CloseTable(table, false, false, false);
  }

  TScratch Scratch;
  std::unique_ptr<ldb::TDataSession> Session;
  ldb::TDataDirectory* Directory = nullptr;
};

// The unique primary index on field 1, the AutoInc ID.
inline void PrimaryOnID(ldb::TTableDefinition& def) {
  def.Indexes[0].SetFieldCount(1);
  def.Indexes[0].SetFieldNumber(0, 1);
  def.Indexes[0].SetKeySize(5);
  def.Indexes[0].SetUnique(true);
}

// A secondary index on one field; its keys carry the record number too.
inline void SecondaryIndex(ldb::TIndexDescriptor& d, const char* name, int field, int keySize) {
  d.SetName(name);
  d.SetFieldCount(1);
  d.SetFieldNumber(0, std::uint16_t(field));
  d.SetKeySize(std::uint16_t(keySize + 4));
}

// Appends a record that `fill` sets the fields of (fill(record buffer));
// no key is filed. Returns the record's number for FileKeys.
template <class Fill>
std::int32_t AppendRecord(ldb::TDataCursor& c, Fill fill) {
  ldb::TRecord* record = c.GetTable()->DataFile().NewRecord(nullptr);
  record->Initialize(true);
  fill(record->GetBuffer());
  const std::int32_t number = ldb::GetRecordLinkOf(record->GetBuffer());
  record->SetDirty();
  c.GetTable()->DataFile().ReleaseRecord(record);
  c.GetTable()->IndexFile().IncRecordCount();
  return number;
}

// Appends `rows` records of a random integer (field `fieldI`) and an
// eight-letter text (field `fieldS`) from the seed, and the same rows into
// SQLite's new table t(id, i, s); no key is filed. Returns the records'
// numbers for FileKeys.
inline std::vector<std::int32_t> AppendIntTextRows(ldb::TDataCursor& c, int fieldI, int fieldS, int rows,
                                                   std::uint32_t seed, sqlite3* db) {
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, s TEXT); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr);
  std::mt19937 rng(seed);
  std::vector<std::int32_t> numbers;
  numbers.reserve(std::size_t(rows));
  for (int k = 0; k < rows; ++k) {
    const std::int32_t i = std::int32_t(rng());
    const std::string s = Text(rng());
    numbers.push_back(AppendRecord(c, [&](std::uint8_t* buffer) {
      std::uint8_t value[16] = {};
      base::StoreLE32(value, std::uint32_t(i));
      c.Fields().SetField(fieldI, buffer, false, false, value);
      std::memset(value, 0, sizeof value);
      std::memcpy(value, s.data(), s.size());
      c.Fields().SetField(fieldS, buffer, false, false, value);
      sqlite3_bind_int(insert, 1, ldb::GetRecordIDOf(buffer));
      sqlite3_bind_int(insert, 2, i);
      sqlite3_bind_text(insert, 3, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }));
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return numbers;
}

// Files the keys of the records into the indexes 0 to lastSlot.
inline void FileKeys(ldb::TDataCursor& c, const std::vector<std::int32_t>& numbers, int lastSlot) {
  for (int slot = 0; slot <= lastSlot; ++slot) {
    c.SetIndexNumber(slot);
    for (std::int32_t n : numbers) {
      ldb::TRecord* record = nullptr;
      c.GetTable()->DataFile().GetRecord(&c, n, true, true, true, record);
      ldb::TKeyBuffer key{};
      c.Maintenance().BuildKey(record->GetBuffer(), key.data());
      c.GetTable()->DataFile().ReleaseRecord(record);
      c.Maintenance().InsertKey(key.data(), n);
    }
  }
}

// Writes the headers of the filled table and closes the cursor.
inline void WriteHeadersAndClose(ldb::TDataCursor& c) {
  c.GetTable()->MarkHeadersModified(true, true, false);
  c.GetTable()->FlushBuffers(false, false, false, false, true);
  c.Close();
}

}  // namespace benchtables
