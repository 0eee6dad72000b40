// Appending, modifying and deleting 20,000 records through the cursor
// (AppendRecord, ModifyRecord, DeleteRecord on a table with a unique integer
// index and a string index), against SQLite doing the same INSERT, UPDATE and
// DELETE statements on the same rows with the same indexes. The shared
// variants write every change to the files at once, as a shared table does;
// SQLite runs each statement as its own transaction with synchronous=OFF
// (no fsync on either side). The exclusive variant keeps changes cached until
// close; SQLite then runs all statements in one transaction.
// bench/compare_record_changes.sh prints the ratios.
#include <benchmark/benchmark.h>

#include "bench/bench_tables.h"
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace {

// Both sides use the same row numbering: row k, from 0 to kRows - 1, ends up with ID k + 1, and
// the modify and delete runs look records up by that ID.
constexpr int kRows = 20000;
constexpr int kI = 2, kS = 3;

using benchtables::TScratch;

using benchtables::Text;

using benchtables::Field;

// The rows: a unique I (a permutation) and an 8-letter S.
struct TRows {
  TRows() {
    // The fixed seed gives every run the same rows. The shuffle and the strings draw from one
    // generator in turn, so reordering these steps changes the data.
    std::mt19937 rng(2026);
    for (int k = 0; k < kRows; ++k) I.push_back(k);
    std::shuffle(I.begin(), I.end(), rng);
    for (int k = 0; k < kRows; ++k) S.push_back(Text(rng()));
  }
  std::vector<std::int32_t> I;
  std::vector<std::string> S;
};

// Built on the first call and kept until the program ends, so pointers into its strings stay valid
// for the SQLite bindings.
const TRows& Rows() {
  static TRows rows;
  return rows;
}

// One fresh table (ours) in a fresh folder.
struct TOurTable {
  // The table is created through the directory and closed again before the cursor opens it by
  // name. The exclusive option has to be set before Open, which is where it can take effect.
  explicit TOurTable(bool exclusive) {
    using namespace ldb;
    Session = std::make_unique<TDataSession>();
    Session->SetPrivateDir(Scratch.Dir);
    Directory = &Session->OpenDatabase("db", Scratch.Dir);
    TTableDefinition def;
    def.Fields = {Field(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), Field(kI, "I", kFieldInteger, 0),
                  Field(kS, "S", kFieldString, 12)};
    // A non-unique index gets 4 more bytes of key than the size passed in: ByS asks for 14 and is
    // set to 18, while the two unique indexes keep their 5.
    auto index = [&](int slot, const char* name, int field, int keySize, bool unique) {
      TIndexDescriptor& d = def.Indexes[std::size_t(slot)];
      d.SetName(name);
      d.SetFieldCount(1);
      d.SetFieldNumber(0, std::uint16_t(field));
      d.SetKeySize(std::uint16_t(keySize + (unique ? 0 : 4)));
      d.SetUnique(unique);
    };
    index(0, "", 1, 5, true);
    index(1, "ByI", kI, 5, true);
    index(2, "ByS", kS, 14, false);
    // Slot 0 is not counted here: three indexes are defined, of which ByI and ByS are the
    // secondary ones.
    def.SecondaryIndexCount = 2;
    TDataTable* table = nullptr;
    Directory->CreateTable("T", false, false, def, table);
    Directory->CloseTable(table, false, false, false);
    Cursor = std::make_unique<TDataCursor>(*Directory);
    Cursor->SetTableName("T");
    Cursor->Options().Exclusive = exclusive;
    Cursor->Open();
    // The record size comes from the cursor's layout, so the buffer is sized only after Open.
    Image.assign(Cursor->Layout().RecordSize, 0);
  }
  // The cursor works on a directory obtained from the session, so it must go first. Scratch is
  // declared first and therefore destroyed last, after both have let go of the folder.
  ~TOurTable() {
    Cursor.reset();
    Session.reset();
  }
  void Set(std::int32_t i, const std::string& s) {
    std::uint8_t value[16] = {};
    ldb::StoreLE32(value, std::uint32_t(i));
    Cursor->Fields().SetField(kI, Image.data(), false, false, value);
    std::memset(value, 0, sizeof value);
    std::memcpy(value, s.data(), s.size());
    Cursor->Fields().SetField(kS, Image.data(), false, false, value);
  }
  void AppendAll() {
    const TRows& rows = Rows();
    for (int k = 0; k < kRows; ++k) {
      // Image is reused for each row, so it is reset to the defaults before the new values go in.
      // The ID is not set here but left to the auto-increment field.
      Cursor->Changes().InitRecordDefaults(Image.data());
      Set(rows.I[std::size_t(k)], rows.S[std::size_t(k)]);
      Cursor->Changes().AppendRecord(Image.data(), false);
    }
  }
  TScratch Scratch;
  std::unique_ptr<ldb::TDataSession> Session;
  ldb::TDataDirectory* Directory = nullptr;
  std::unique_ptr<ldb::TDataCursor> Cursor;
  std::vector<std::uint8_t> Image;
};

struct TSqliteTable {
  TSqliteTable() {
    sqlite3_open((Scratch.Dir + "/ref.db").c_str(), &Db);
    sqlite3_exec(Db,
                 "PRAGMA synchronous=OFF; CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER UNIQUE, s TEXT);"
                 "CREATE INDEX ts ON t(s)",
                 nullptr, nullptr, nullptr);
  }
  ~TSqliteTable() { sqlite3_close(Db); }
  // Prepares the statement once and runs it for k = 0 to kRows - 1. The reset is needed before the
  // next bind, since SQLite refuses to bind to a statement that is still running. Bindings survive
  // a reset, so the callback must set every parameter each time.
  void Run(const char* sql, const std::function<void(sqlite3_stmt*, int)>& bind) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(Db, sql, -1, &st, nullptr);
    for (int k = 0; k < kRows; ++k) {
      bind(st, k);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  void InsertAll() {
    const TRows& rows = Rows();
    // A NULL id makes SQLite assign the next integer, so in the empty table row k gets id k + 1,
    // as on our side. SQLITE_STATIC copies nothing, which works because the rows outlive the
    // statement.
    Run("INSERT INTO t VALUES(NULL,?,?)", [&](sqlite3_stmt* st, int k) {
      sqlite3_bind_int(st, 1, rows.I[std::size_t(k)]);
      sqlite3_bind_text(st, 2, rows.S[std::size_t(k)].c_str(), -1, SQLITE_STATIC);
    });
  }
  TScratch Scratch;
  sqlite3* Db = nullptr;
};

void OurAppend(benchmark::State& state, bool exclusive) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner block makes the table's destructor run while the timer is paused.
      TOurTable table(exclusive);
      state.ResumeTiming();
      table.AppendAll();
      // Close is timed because the exclusive variant writes its cached changes there; without it
      // that variant would be measured without its file writes.
      table.Cursor->Close();
      state.PauseTiming();
      // The comma operator reopens the cursor first and then reads the record count, all outside
      // the timed part.
      if (table.Cursor->Open(), table.Cursor->GetTable()->IndexFile().GetRecordCount() != kRows) state.SkipWithError("wrong count");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SqliteInsert(benchmark::State& state, bool oneTransaction) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteTable table;
      state.ResumeTiming();
      // With a transaction, COMMIT falls inside the timed part, as Close does for our table.
      // Without one, each INSERT commits by itself.
      if (oneTransaction) sqlite3_exec(table.Db, "BEGIN", nullptr, nullptr, nullptr);
      table.InsertAll();
      if (oneTransaction) sqlite3_exec(table.Db, "COMMIT", nullptr, nullptr, nullptr);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Every record by ID: a new I (moved by half the range) and a new S.
void OurModify(benchmark::State& state) {
  const TRows& rows = Rows();
  for (auto _ : state) {
    state.PauseTiming();
    {
      TOurTable table(false);
      table.AppendAll();
      ldb::TDataCursor& c = *table.Cursor;
      std::vector<std::uint8_t> key(c.Layout().RecordSize, 0);
      state.ResumeTiming();
      for (int k = 0; k < kRows; ++k) {
        ldb::SetRecordIDOf(k + 1, key.data());
        c.FindKey(key.data(), false, 0, 0, false, table.Image.data());
        c.GetCurrentRecord(table.Image.data(), true);
        table.Set(rows.I[std::size_t(k)] + kRows, rows.S[std::size_t(kRows - 1 - k)]);
        c.Changes().ModifyRecord(table.Image.data(), true, false);
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SqliteUpdate(benchmark::State& state) {
  const TRows& rows = Rows();
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteTable table;
      // The fill is committed before timing starts, so each timed UPDATE runs as its own
      // transaction.
      sqlite3_exec(table.Db, "BEGIN", nullptr, nullptr, nullptr);
      table.InsertAll();
      sqlite3_exec(table.Db, "COMMIT", nullptr, nullptr, nullptr);
      state.ResumeTiming();
      table.Run("UPDATE t SET i=?, s=? WHERE id=?", [&](sqlite3_stmt* st, int k) {
        sqlite3_bind_int(st, 1, rows.I[std::size_t(k)] + kRows);
        sqlite3_bind_text(st, 2, rows.S[std::size_t(kRows - 1 - k)].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 3, k + 1);
      });
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void OurDelete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TOurTable table(false);
      table.AppendAll();
      ldb::TDataCursor& c = *table.Cursor;
      std::vector<std::uint8_t> key(c.Layout().RecordSize, 0);
      state.ResumeTiming();
      for (int k = 0; k < kRows; ++k) {
        // IDs start at 1, hence k + 1. The find positions the cursor on the record that
        // DeleteRecord then removes.
        ldb::SetRecordIDOf(k + 1, key.data());
        c.FindKey(key.data(), false, 0, 0, false, table.Image.data());
        c.Changes().DeleteRecord(table.Image.data(), false);
      }
      state.PauseTiming();
      // A count of zero shows that every lookup and delete took effect; it is read with the timer
      // paused.
      if (c.GetTable()->IndexFile().GetRecordCount() != 0) state.SkipWithError("records left");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SqliteDelete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteTable table;
      sqlite3_exec(table.Db, "BEGIN", nullptr, nullptr, nullptr);
      table.InsertAll();
      sqlite3_exec(table.Db, "COMMIT", nullptr, nullptr, nullptr);
      state.ResumeTiming();
      table.Run("DELETE FROM t WHERE id=?", [&](sqlite3_stmt* st, int k) { sqlite3_bind_int(st, 1, k + 1); });
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

// Each of our runs is followed by its SQLite counterpart. The iteration count is fixed because
// every iteration builds a new table untimed; 3 iterations process 60,000 rows.
BENCHMARK_CAPTURE(OurAppend, Shared, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(SqliteInsert, Autocommit, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(OurAppend, Exclusive, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(SqliteInsert, OneTransaction, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OurModify)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OurDelete)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteDelete)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
