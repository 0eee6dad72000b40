// Helpers for the cursor tests: a session and database in a private folder,
// a table with integer and string fields under several index orders, a
// SQLite mirror of the same rows, and record changes made the way the
// record-change code makes them (record first, then one key per index).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/services/shared_files.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {

using enginetest::CodeOf;
using enginetest::MakeField;

// Field numbers of the test table.
enum : int { kId = 1, kI = 2, kS = 3 };
// Sets up an engine table and an SQLite table with the same rows, so tests can compare what each
// returns in a given order. The index plans drive both sides: TestDefinition turns them into
// engine indexes, and their SqlOrder text sorts the mirror. MakeRows produces rows without IDs,
// InsertRows stores them and fills in the IDs, and only then can TSqlite::Insert copy them. Keys
// are derived from stored records, so records are written before their keys and freed after them.
// TCursorFixture supplies the folder, session and database underneath.
inline constexpr int kStringSize = 12;
inline constexpr int kStringKey = kStringSize + 1 + 1;  // presence byte, text, terminator

// FieldNumbers and FieldDescending run in parallel and need equal lengths. Descending reverses the
// whole key, FieldDescending a single field, and SqlOrder must show the difference: BySDesc also
// ends in "id DESC", while BySIDesc reverses only i and keeps id ascending.
struct TIndexPlan {
  const char* Name;
  std::vector<int> FieldNumbers;
  std::vector<bool> FieldDescending;
  bool Unique = false;
  bool Descending = false;
  bool NoCase = false;
  const char* SqlOrder;  // the same order in SQLite
};

// Slot 0 is the primary index on ID; the others are secondary slots 1..n.
inline const std::vector<TIndexPlan>& IndexPlans() {
  // The position in this list is the slot number, so inserting a plan in the middle renumbers the
  // ones after it.
  static const std::vector<TIndexPlan> plans = {
      {"", {kId}, {false}, true, false, false, "id"},
      {"ByI", {kI}, {false}, false, false, false, "i, id"},
      {"ByS", {kS}, {false}, false, false, false, "s, id"},
      {"BySDesc", {kS}, {false}, false, true, false, "s DESC, id DESC"},
      {"BySNoCase", {kS}, {false}, false, false, true, "upper(s), id"},
      {"BySIDesc", {kS, kI}, {false, true}, false, false, false, "s, i DESC, id"},
  };
  return plans;
}

// A string part takes 12 + 1 + 1 = 14 bytes; an integer part takes 5, its four value bytes and one
// more.
inline int KeyPartSize(int field) { return field == kS ? kStringKey : 5; }

inline TTableDefinition TestDefinition() {
  TTableDefinition def;
  def.Fields = {MakeField(kId, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(kI, "I", kFieldInteger),
                MakeField(kS, "S", kFieldString, kStringSize)};
  const auto& plans = IndexPlans();
  for (std::size_t slot = 0; slot < plans.size(); ++slot) {
    const TIndexPlan& plan = plans[slot];
    TIndexDescriptor& d = def.Indexes[slot];
    d.SetName(plan.Name);
    d.SetFieldCount(std::uint8_t(plan.FieldNumbers.size()));
    int keySize = 0;
    for (std::size_t f = 0; f < plan.FieldNumbers.size(); ++f) {
      d.SetFieldNumber(int(f), std::uint16_t(plan.FieldNumbers[f]));
      d.SetFieldDescending(int(f), plan.FieldDescending[f]);
      keySize += KeyPartSize(plan.FieldNumbers[f]);
    }
    // Non-unique keys get four extra bytes. The primary key stays at 5, ByI has 5 + 4 = 9, ByS 14
    // + 4 = 18 and BySIDesc 14 + 5 + 4 = 23.
    if (!plan.Unique) keySize += 4;
    d.SetKeySize(std::uint16_t(keySize));
    d.SetUnique(plan.Unique);
    d.SetDescending(plan.Descending);
    d.SetNoCase(plan.NoCase);
  }
  def.SecondaryIndexCount = int(plans.size()) - 1;
  return def;
}

// Id stays 0 until AppendRecords fills it in; an empty S stands for NULL.
struct TRow {
  std::int32_t Id = 0;
  std::int32_t I = 0;
  std::optional<std::string> S;
};

// The record image of a row for a cursor on the test table.
inline void FillRecord(const TDataCursor& cursor, std::uint8_t* record, const TRow& row) {
  std::uint8_t value[4];
  StoreLE32(value, std::uint32_t(row.I));
  cursor.Fields().SetField(kI, record, false, false, value);
  if (row.S) {
    std::uint8_t text[kStringSize + 1] = {};
    // At most 12 bytes go into a zeroed buffer of 13, so longer text is cut and a terminator
    // always remains.
    std::memcpy(text, row.S->data(), std::min<std::size_t>(row.S->size(), kStringSize));
    cursor.Fields().SetField(kS, record, false, false, text);
  } else {
    cursor.Fields().SetField(kS, record, false, false, nullptr);
  }
}

// Appends the rows' records (not their keys); returns their physical numbers.
inline std::vector<std::int32_t> AppendRecords(TDataCursor& cursor, std::vector<TRow>& rows) {
  TDataTable& table = *cursor.GetTable();
  std::vector<std::int32_t> numbers;
  for (TRow& row : rows) {
    TRecord* record = table.DataFile().NewRecord(nullptr);
    record->Initialize(true);
    FillRecord(cursor, record->GetBuffer(), row);
    // The ID comes from the initialized record, not from the caller, and is written back so that
    // the mirror can use the same number.
    row.Id = GetRecordIDOf(record->GetBuffer());
    numbers.push_back(GetRecordLinkOf(record->GetBuffer()));
    record->SetDirty();
    table.DataFile().ReleaseRecord(record);
    // The row count is kept by the index file, so appending to the data file has to be matched
    // here, and freeing by DecRecordCount.
    table.IndexFile().IncRecordCount();
  }
  return numbers;
}

// Runs change(key, n) for the key of every record n in every index.
inline void ForEachKey(TDataCursor& cursor, const std::vector<std::int32_t>& numbers,
                       const std::function<void(const std::uint8_t*, std::int32_t)>& change) {
  const std::uint8_t order = cursor.Index().Slot;
  // The bound is inclusive because slot 0 is the primary index: five secondary indexes mean slots
  // 0 to 5.
  for (int slot = 0; slot <= cursor.GetTable()->IndexFile().GetSecondaryIndexCount(); ++slot) {
    cursor.SetIndexNumber(slot);
    for (std::int32_t n : numbers) {
      TRecord* record = nullptr;
      ASSERT_TRUE(TCursorTestAccess::GetRecord(cursor, n, record, false, true));
      TKeyBuffer key{};
      ASSERT_TRUE(TCursorTestAccess::BuildKey(cursor, record->GetBuffer(), key.data()));
      // The key is already in a local buffer, so the record can be given back before the index is
      // changed.
      TCursorTestAccess::ReleaseRecord(cursor, record);
      change(key.data(), n);
    }
  }
  cursor.SetIndexNumber(order);
}

inline void Flush(TDataTable& table) {
  // The headers are marked before the flush because the batch has just changed the counts.
  table.MarkHeadersModified(true, true, false);
  table.FlushBuffers(false, false, false, false, false);
}

inline std::vector<std::int32_t> InsertRows(TDataCursor& cursor, std::vector<TRow>& rows) {
  const std::vector<std::int32_t> numbers = AppendRecords(cursor, rows);
  // Each key is built by reading its record back by physical number, which is why AppendRecords
  // has to come first.
  ForEachKey(cursor, numbers, [&](const std::uint8_t* key, std::int32_t n) { cursor.Maintenance().InsertKey(key, n); });
  Flush(*cursor.GetTable());
  return numbers;
}

inline void DeleteRecords(TDataCursor& cursor, const std::vector<std::int32_t>& numbers) {
  // Keys go first, while the records still hold the values they were built from. Once a record is
  // freed, its keys could no longer be rebuilt for removal.
  ForEachKey(cursor, numbers, [&](const std::uint8_t* key, std::int32_t) { cursor.Maintenance().RemoveKey(key); });
  TDataTable& table = *cursor.GetTable();
  for (std::int32_t n : numbers) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.DataFile().GetRecord(nullptr, n, false, false, true, record));
    table.DataFile().FreeRecord(*record);
    table.DataFile().ReleaseRecord(record);
    table.IndexFile().DecRecordCount();
  }
  Flush(table);
}

class TSqlite {
 public:
  TSqlite() {
    sqlite3_open(":memory:", &db_);
    // The id column takes the engine's IDs, and s allows NULL, which SQLite sorts before any text
    // in ascending order.
    Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER NOT NULL, s TEXT)");
  }
  ~TSqlite() { sqlite3_close(db_); }
  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // Call this after the rows went through AppendRecords or InsertRows. Before that every Id is 0,
  // and the second insert would break the primary key.
  void Insert(const TRow& row) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?,?,?)", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, row.Id);
    sqlite3_bind_int(st, 2, row.I);
    if (row.S)
      sqlite3_bind_text(st, 3, row.S->c_str(), int(row.S->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, 3);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // The first column of every row, as integers.
  std::vector<std::int32_t> Ids(const std::string& sql) {
    std::vector<std::int32_t> ids;
    sqlite3_stmt* st = nullptr;
    // If the statement does not compile, st stays null, the step below returns an error instead of
    // a row, and the result is empty.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    return ids;
  }
  std::int32_t Count(const std::string& where) {
    const auto r = Ids("SELECT count(*) FROM t WHERE " + where);
    // A count cannot be negative, so -1 marks a query that returned nothing.
    return r.empty() ? -1 : r[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// Rows with every integer boundary, repeated values, NULL and mixed-case
// strings, from a fixed generator.
inline std::vector<TRow> MakeRows(int count, std::uint32_t seed) {
  static const std::int32_t kSpecial[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  // Six letters, matching the modulus below, with both cases of a and b so that the case-blind
  // index meets texts such as "aB" and "Ab".
  static const char kLetters[] = "aAbBcz";
  std::vector<TRow> rows;
  std::uint32_t x = seed;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so the lowest eight are dropped.
    // The same seed gives the same rows.
    return x >> 8;
  };
  for (int k = 0; k < count; ++k) {
    TRow row;
    // Values 0 to 2 choose a boundary integer, 3 to 5 a small one from -25 to 24 that is likely to
    // repeat, and 6 to 9 one spread over the full range.
    const std::uint32_t pick = next() % 10;
    if (pick < 3)
      row.I = kSpecial[next() % 7];
    else if (pick < 6)
      row.I = std::int32_t(next() % 50) - 25;
    else
      row.I = std::int32_t(next() * 2654435761u);
    if (next() % 11 != 0) {
      std::string s;
      const int length = int(next() % (kStringSize + 1));
      for (int c = 0; c < length; ++c) s += kLetters[next() % 6];
      // The engine stores an empty text as NULL.
      if (!s.empty()) row.S = s;
    }
    rows.push_back(row);
  }
  return rows;
}

// One session with one database in a fresh folder; lock retries fail at once.
class TCursorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Session = std::make_unique<TDataSession>();
    Session->SetLockRetryCount(0);
    Session->SetLockWaitTime(0);
    Session->SetPrivateDir(Dir.Path());
    Directory = &Session->OpenDatabase("db", Dir.Path());
  }
  // Cursors refer to the directory obtained from this session, so a test must let them go before
  // this runs.
  void TearDown() override { Session.reset(); }

  void CreateTable(const std::string& name, const TTableDefinition& def = TestDefinition()) {
    TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable(name, false, false, def, table), 0);
    // The table is closed again at once; OpenCursor later opens it by name.
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool querySource = false) {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName(name);
    // Set before Open, as it is an open-time setting.
    cursor->Options().QuerySource = querySource;
    cursor->Open();
    return cursor;
  }

  // Declared before Session, so it is destroyed after it and the folder outlives the files the
  // session uses.
  lumora_test::TempDir Dir{"lumora_cursor"};
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
};

}  // namespace ldb::cursortest
