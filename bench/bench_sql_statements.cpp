// Statement shapes on tables of about 100,000 rows (LUMORA_SQL_ROWS changes
// the count), through the statement object against SQLite running the same
// statements over the same rows in the same process.
//
// Reads: a join with ORDER BY, GROUP BY ... HAVING, a LIKE with a leading
// wildcard, a plain walk of two columns, the first 50 rows in the order of an
// indexed column and of an unindexed one, a 3-table join grouped and ordered
// by an aggregate, an uncorrelated IN (SELECT ...), a constant-false cross
// join, an ordered join with TOP 0 and a 4-table join written in its worst
// FROM order. Each iteration
// prepares, executes and reads every result row; the row counts of both
// sides are reported (and must agree).
//
// Writes, each in one transaction (START TRANSACTION ... COMMIT timed with
// the statement): an UPDATE of 10% of the rows on an unindexed condition,
// 100,000 single-row INSERTs of a prepared statement and the same rows as
// 100,000 texts, a DELETE of a key
// range of 12,288 rows with a memo column, and an UPDATE of about 2,500
// memo values. What an iteration changed is put back untimed, so every
// iteration meets the same table; "check" is a sum over the table after the
// first iteration, the same on both sides when both left the same data.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "bench/bench_sql_pair.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"

namespace {

const int kRows = [] {
  const char* rows = std::getenv("LUMORA_SQL_ROWS");
  const int n = rows ? std::atoi(rows) : 0;
  return n > 0 ? n : 102400;
}();

// Lower case only: the engine's LIKE and SQLite's differ in case folding.
const char* const kNames[] = {"anna",  "boris", "carla", "dieter", "emil",  "hans", "gustav", "hilde",
                              "ingo",  "jonas", "karl",  "lotte",  "marta", "stefan",  "otto",   "paula"};

using benchsql::TParams;

struct TDatabase : benchsql::TSqlPair {
  TDatabase() {
    Run("CREATE TABLE Customers (CustID AUTOINC, Name VARCHAR(40), City INTEGER, PRIMARY KEY (CustID))");
    Run("CREATE TABLE Orders (OrderID AUTOINC, CustID INTEGER, Status INTEGER, Amount INTEGER, "
        "PRIMARY KEY (OrderID))");
    Lite_("CREATE TABLE Customers (CustID INTEGER PRIMARY KEY, Name TEXT, City INTEGER)");
    Lite_("CREATE TABLE Orders (OrderID INTEGER PRIMARY KEY, CustID INTEGER, Status INTEGER, Amount INTEGER)");
    Lite_("BEGIN");
    sqlite3_stmt* liteCustomer = nullptr;
    sqlite3_stmt* liteOrder = nullptr;
    sqlite3_prepare_v2(Lite, "INSERT INTO Customers VALUES (?,?,?)", -1, &liteCustomer, nullptr);
    sqlite3_prepare_v2(Lite, "INSERT INTO Orders VALUES (?,?,?,?)", -1, &liteOrder, nullptr);
    {
      ldb::TQueryStatement customers(*Directory);
      customers.Prepare("INSERT INTO Customers (Name, City) VALUES (?, ?)");
      ldb::TQueryStatement orders(*Directory);
      orders.Prepare("INSERT INTO Orders (CustID, Status, Amount) VALUES (?, ?, ?)");
      std::mt19937 random(11);
      for (int r = 1; r <= kRows; ++r) {
        const std::string name = std::string(kNames[random() % 16]) + "_" + std::to_string(random() % 100000);
        const int city = static_cast<int>(random() % 300);
        TParams c;
        c.Text(name);
        c.Int(city);
        customers.Execute(static_cast<std::int32_t>(c.Descriptors.size()), c.Descriptors.data(), c.Data.data());
        sqlite3_bind_int(liteCustomer, 1, r);
        sqlite3_bind_text(liteCustomer, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(liteCustomer, 3, city);
        sqlite3_step(liteCustomer);
        sqlite3_reset(liteCustomer);

        const int customer = 1 + static_cast<int>(random() % static_cast<unsigned>(kRows));
        const int status = static_cast<int>(random() % 8);
        const int amount = static_cast<int>(random() % 1000);
        TParams o;
        o.Int(customer);
        o.Int(status);
        o.Int(amount);
        orders.Execute(static_cast<std::int32_t>(o.Descriptors.size()), o.Descriptors.data(), o.Data.data());
        sqlite3_bind_int(liteOrder, 1, r);
        sqlite3_bind_int(liteOrder, 2, customer);
        sqlite3_bind_int(liteOrder, 3, status);
        sqlite3_bind_int(liteOrder, 4, amount);
        sqlite3_step(liteOrder);
        sqlite3_reset(liteOrder);
      }
    }
    sqlite3_finalize(liteCustomer);
    sqlite3_finalize(liteOrder);
    Lite_("COMMIT");
    Run("CREATE INDEX ByCustID ON Orders (CustID)");
    Lite_("CREATE INDEX ByCustID ON Orders (CustID)");

    // Two small tables for the longer joins: cities in regions, order states.
    Run("CREATE TABLE Cities (CityID INTEGER, Region INTEGER, CityName VARCHAR(20), PRIMARY KEY (CityID))");
    Run("CREATE TABLE Statuses (StatusID INTEGER, Label VARCHAR(20), PRIMARY KEY (StatusID))");
    Lite_("CREATE TABLE Cities (CityID INTEGER PRIMARY KEY, Region INTEGER, CityName TEXT)");
    Lite_("CREATE TABLE Statuses (StatusID INTEGER PRIMARY KEY, Label TEXT)");
    Lite_("BEGIN");
    for (int city = 0; city < 300; ++city) {
      const std::string values = std::to_string(city) + ", " + std::to_string(city % 12) + ", 'city_" +
                                 std::to_string(city) + "')";
      Run("INSERT INTO Cities (CityID, Region, CityName) VALUES (" + values);
      Lite_(("INSERT INTO Cities VALUES (" + values).c_str());
    }
    for (int status = 0; status < 8; ++status) {
      const std::string values = std::to_string(status) + ", 'state_" + std::to_string(status) + "')";
      Run("INSERT INTO Statuses (StatusID, Label) VALUES (" + values);
      Lite_(("INSERT INTO Statuses VALUES (" + values).c_str());
    }
    Lite_("COMMIT");

    // The table the writes change: a group of 41 values (indexed), a tenth
    // part (not indexed), a value and a memo.
    Run("CREATE TABLE Items (ItemID AUTOINC, Grp INTEGER, Part INTEGER, Val INTEGER, Note MEMO, "
        "PRIMARY KEY (ItemID))");
    Run("CREATE INDEX ByGrp ON Items (Grp)");
    Lite_("CREATE TABLE Items (ItemID INTEGER PRIMARY KEY, Grp INTEGER, Part INTEGER, Val INTEGER, Note TEXT)");
    Lite_("CREATE INDEX ByGrp ON Items (Grp)");
    std::mt19937 random(29);
    for (int r = 1; r <= kRows; ++r) {
      TItem item;
      item.Grp = static_cast<int>(random() % 41);
      item.Part = static_cast<int>(random() % 10);
      item.Val = static_cast<int>(random() % 1000);
      item.Note = "note " + std::to_string(r) + " ";
      const std::size_t length = 40 + random() % 200;
      while (item.Note.size() < length) item.Note += kNames[random() % 16];
      item.Note.resize(length);
      Items.push_back(item);
    }
    InsertItems(1, kRows);
  }

  struct TItem {
    int Grp = 0, Part = 0, Val = 0;
    std::string Note;
  };
  std::vector<TItem> Items;

  // Items first..last (1-based IDs, kept as given) inserted on our side, on
  // SQLite's or both, in one transaction each.
  void InsertItems(int first, int last, bool ours = true, bool lite = true) {
    if (ours) Run("START TRANSACTION");
    if (lite) Lite_("BEGIN");
    ldb::TQueryStatement insert(*Directory);
    insert.Prepare("INSERT INTO Items (ItemID, Grp, Part, Val, Note) VALUES (?, ?, ?, ?, ?) NOAUTOINC");
    sqlite3_stmt* liteInsert = nullptr;
    sqlite3_prepare_v2(Lite, "INSERT INTO Items VALUES (?,?,?,?,?)", -1, &liteInsert, nullptr);
    for (int id = first; id <= last; ++id) {
      const TItem& item = Items[static_cast<std::size_t>(id - 1)];
      TParams p;
      p.Int(id);
      p.Int(item.Grp);
      p.Int(item.Part);
      p.Int(item.Val);
      p.Text(item.Note);
      if (ours) insert.Execute(static_cast<std::int32_t>(p.Descriptors.size()), p.Descriptors.data(), p.Data.data());
      if (!lite) continue;
      sqlite3_bind_int(liteInsert, 1, id);
      sqlite3_bind_int(liteInsert, 2, item.Grp);
      sqlite3_bind_int(liteInsert, 3, item.Part);
      sqlite3_bind_int(liteInsert, 4, item.Val);
      sqlite3_bind_text(liteInsert, 5, item.Note.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(liteInsert);
      sqlite3_reset(liteInsert);
    }
    sqlite3_finalize(liteInsert);
    if (ours) Run("COMMIT");
    if (lite) Lite_("COMMIT");
  }
};

TDatabase& Database() {
  static TDatabase database;
  return database;
}

void RunLumora(benchmark::State& state, const std::string& sql) { benchsql::RunLumora(state, Database(), sql, true); }

void RunSqlite(benchmark::State& state, const std::string& sql) { benchsql::RunSqlite(state, Database(), sql); }

const std::string kJoin =
    "SELECT o.OrderID, o.Amount, c.Name FROM Orders o JOIN Customers c ON (c.CustID = o.CustID) "
    "WHERE (o.Status = 3) ORDER BY c.Name, o.OrderID";
const std::string kGroup =
    "SELECT CustID, COUNT(OrderID) AS Orders, SUM(Amount) AS Total FROM Orders GROUP BY CustID "
    "HAVING COUNT(OrderID) >= 3";
const std::string kLike = "SELECT CustID, Name FROM Customers WHERE Name LIKE '%an%'";
const std::string kWalk = "SELECT OrderID, Status FROM Orders";
const std::string kTopLumora = "SELECT OrderID, CustID, Amount FROM Orders ORDER BY CustID TOP 50";
const std::string kTopSqlite = "SELECT OrderID, CustID, Amount FROM Orders ORDER BY CustID LIMIT 50";
// No index serves this order: the whole table is read to find the first rows.
const std::string kTopUnindexedLumora = "SELECT OrderID, CustID, Amount FROM Orders ORDER BY Amount TOP 50";
const std::string kTopUnindexedSqlite = "SELECT OrderID, CustID, Amount FROM Orders ORDER BY Amount, OrderID LIMIT 50";
const std::string kGroupJoin =
    "SELECT ci.CityName, COUNT(o.OrderID) AS N, SUM(o.Amount) AS Total FROM Orders o "
    "JOIN Customers c ON (c.CustID = o.CustID) JOIN Cities ci ON (ci.CityID = c.City) "
    "GROUP BY ci.CityName ORDER BY Total DESC";
const std::string kInSelect =
    "SELECT COUNT(*) FROM Orders WHERE CustID IN (SELECT CustID FROM Customers WHERE City < 30)";
const std::string kFalseCross = "SELECT COUNT(*) FROM Customers, Orders o WHERE 1 = 2";
// A join ordered by a column no index gives, of which no row is wanted.
const std::string kTopZeroLumora =
    "SELECT o.OrderID, c.Name FROM Orders o, Customers c WHERE c.CustID = o.CustID ORDER BY 2 TOP 0";
const std::string kTopZeroSqlite =
    "SELECT o.OrderID, c.Name FROM Orders o, Customers c WHERE c.CustID = o.CustID ORDER BY 2 LIMIT 0";
// The first table has no index the next one could be found by, and the
// conditions are written against the order that would serve.
const std::string kWorstOrder =
    "SELECT COUNT(*) FROM Statuses s, Cities ci, Customers c, Orders o "
    "WHERE o.Status = s.StatusID AND c.City = ci.CityID AND o.CustID = c.CustID AND ci.Region = 3";

void BM_Lumora_JoinOrderBy(benchmark::State& s) { RunLumora(s, kJoin); }
void BM_Sqlite_JoinOrderBy(benchmark::State& s) { RunSqlite(s, kJoin); }
void BM_Lumora_GroupHaving(benchmark::State& s) { RunLumora(s, kGroup); }
void BM_Sqlite_GroupHaving(benchmark::State& s) { RunSqlite(s, kGroup); }
void BM_Lumora_Like(benchmark::State& s) { RunLumora(s, kLike); }
void BM_Sqlite_Like(benchmark::State& s) { RunSqlite(s, kLike); }
void BM_Lumora_Walk(benchmark::State& s) { RunLumora(s, kWalk); }
void BM_Sqlite_Walk(benchmark::State& s) { RunSqlite(s, kWalk); }
void BM_Lumora_TopOrderBy(benchmark::State& s) { RunLumora(s, kTopLumora); }
void BM_Sqlite_TopOrderBy(benchmark::State& s) { RunSqlite(s, kTopSqlite); }
void BM_Lumora_TopUnindexed(benchmark::State& s) { RunLumora(s, kTopUnindexedLumora); }
void BM_Sqlite_TopUnindexed(benchmark::State& s) { RunSqlite(s, kTopUnindexedSqlite); }
void BM_Lumora_GroupJoin(benchmark::State& s) { RunLumora(s, kGroupJoin); }
void BM_Sqlite_GroupJoin(benchmark::State& s) { RunSqlite(s, kGroupJoin); }
void BM_Lumora_InSelect(benchmark::State& s) { RunLumora(s, kInSelect); }
void BM_Sqlite_InSelect(benchmark::State& s) { RunSqlite(s, kInSelect); }
void BM_Lumora_FalseCross(benchmark::State& s) { RunLumora(s, kFalseCross); }
void BM_Sqlite_FalseCross(benchmark::State& s) { RunSqlite(s, kFalseCross); }
void BM_Lumora_TopZero(benchmark::State& s) { RunLumora(s, kTopZeroLumora); }
void BM_Sqlite_TopZero(benchmark::State& s) { RunSqlite(s, kTopZeroSqlite); }
void BM_Lumora_WorstOrder(benchmark::State& s) { RunLumora(s, kWorstOrder); }
void BM_Sqlite_WorstOrder(benchmark::State& s) { RunSqlite(s, kWorstOrder); }

// ---- writes ----------------------------------------------------------------------------------

// The statement's result on each side as one number: the first column of
// the first row.
double LumoraNumber(const std::string& sql) {
  ldb::TQueryStatement s(*Database().Directory);
  s.Prepare(sql);
  ldb::TDataCursor* cursor = s.Execute();
  std::vector<std::uint8_t> record(cursor->Layout().RecordSize);
  cursor->SetToBegin();
  if (cursor->GetNextRecord(record.data()) != 0) return -1;
  std::uint8_t value[256] = {};
  bool isNull = true;
  cursor->Fields().GetField(1, record.data(), isNull, value);
  if (isNull) return -1;
  switch (cursor->Fields().GetFieldDescriptor(1).Type()) {
    case ldb::kFieldFloat: {
      double d;
      std::memcpy(&d, value, sizeof d);
      return d;
    }
    case ldb::kFieldLargeint: return static_cast<double>(static_cast<std::int64_t>(base::LoadLE64(value)));
    default: return static_cast<std::int32_t>(base::LoadLE32(value));
  }
}

double SqliteNumber(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(Database().Lite, sql.c_str(), -1, &st, nullptr);
  const double value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_double(st, 0) : -1;
  sqlite3_finalize(st);
  return value;
}

// The timed part of a change, kept out of line so that a profiler can collect
// it alone (callgrind --toggle-collect='*TimedChange*').
template <class Run>
[[gnu::noinline]] void TimedChange(Run& run) {
  run();
}

// Runs one change per iteration, each in its own transaction; `undo` (untimed)
// puts back what the change did, `check` (after the first) sums the table.
template <class Run, class Undo, class Number>
void RunChange(benchmark::State& state, Run&& run, Undo&& undo, Number&& number, const std::string& check) {
  double checked = 0;
  bool first = true;
  for (auto _ : state) {
    TimedChange(run);
    state.PauseTiming();
    if (first) checked = number(check);
    first = false;
    undo();
    state.ResumeTiming();
  }
  state.counters["check"] = checked;
}

const std::string kItemsCheck = "SELECT SUM(Val + Grp * 1000 + Part * 100000) FROM Items";
const std::string kNotesCheck = "SELECT COUNT(*) FROM Items WHERE Note LIKE 'changed%'";

// Integer arithmetic on every row folded into one SUM: the evaluator's
// sums and products and the total, each checked against its type.
void BM_Lumora_SumOfArithmetic(benchmark::State& s) { RunLumora(s, kItemsCheck); }
void BM_Sqlite_SumOfArithmetic(benchmark::State& s) { RunSqlite(s, kItemsCheck); }

// UPDATE of a tenth of the rows, found by an unindexed column.
void UpdateTenth(const std::string& step, bool lumora) {
  const std::string sql = "UPDATE Items SET Val = Val " + step + " WHERE Part = 0";
  if (lumora) {
    Database().Run("START TRANSACTION");
    Database().Run(sql);
    Database().Run("COMMIT");
  } else {
    Database().Lite_("BEGIN");
    Database().Lite_(sql.c_str());
    Database().Lite_("COMMIT");
  }
}
void BM_Lumora_UpdateTenth(benchmark::State& s) {
  RunChange(s, [] { UpdateTenth("+ 1", true); }, [] { UpdateTenth("- 1", true); }, LumoraNumber, kItemsCheck);
}
void BM_Sqlite_UpdateTenth(benchmark::State& s) {
  RunChange(s, [] { UpdateTenth("+ 1", false); }, [] { UpdateTenth("- 1", false); }, SqliteNumber, kItemsCheck);
}

// 100,000 single-row INSERTs of one prepared statement into an empty table
// with a secondary index, in one transaction.
constexpr int kInserts = 100000;
const std::string kFreshCheck = "SELECT SUM(Val + Grp * 1000) FROM Fresh";

// Runs `fill` timed, in a transaction, on an empty table Fresh with a
// secondary index, made again (untimed) after each iteration.
template <class Fill>
void LumoraFresh(benchmark::State& state, Fill&& fill) {
  TDatabase& db = Database();
  const auto create = [&] {
    db.Run("CREATE TABLE Fresh (FreshID AUTOINC, Grp INTEGER, Val INTEGER, Name VARCHAR(20), PRIMARY KEY (FreshID))");
    db.Run("CREATE INDEX ByGrp ON Fresh (Grp)");
  };
  create();
  RunChange(
      state,
      [&] {
        db.Run("START TRANSACTION");
        fill();
        db.Run("COMMIT");
      },
      [&] {
        db.Run("DROP TABLE Fresh");
        create();
      },
      LumoraNumber, kFreshCheck);
  db.Run("DROP TABLE Fresh");
}

// The same on the given SQLite connection.
template <class Fill>
void SqliteFresh(benchmark::State& state, sqlite3* lite, Fill&& fill) {
  const auto run = [lite](const char* sql) { sqlite3_exec(lite, sql, nullptr, nullptr, nullptr); };
  const auto create = [&] {
    run("CREATE TABLE Fresh (FreshID INTEGER PRIMARY KEY, Grp INTEGER, Val INTEGER, Name TEXT)");
    run("CREATE INDEX FreshByGrp ON Fresh (Grp)");
  };
  const auto number = [lite](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr);
    const double value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_double(st, 0) : -1;
    sqlite3_finalize(st);
    return value;
  };
  create();
  RunChange(
      state,
      [&] {
        run("BEGIN");
        fill();
        run("COMMIT");
      },
      [&] {
        run("DROP TABLE Fresh");
        create();
      },
      number, kFreshCheck);
  run("DROP TABLE Fresh");
}

void BM_Lumora_Insert(benchmark::State& state) {
  LumoraFresh(state, [] {
    ldb::TQueryStatement insert(*Database().Directory);
    insert.Prepare("INSERT INTO Fresh (Grp, Val, Name) VALUES (?, ?, ?)");
    // One parameter list, filled again for each row as SQLite's binds are.
    TParams p;
    for (int r = 0; r < kInserts; ++r) {
      p.Descriptors.clear();
      p.Data.clear();
      p.Int(r * 7919 % 1000);
      p.Int(r);
      p.Text(kNames[r % 16]);
      insert.Execute(static_cast<std::int32_t>(p.Descriptors.size()), p.Descriptors.data(), p.Data.data());
    }
  });
}

// SQLite's side of the inserts, into the given connection.
void SqliteInserts(benchmark::State& state, sqlite3* lite) {
  SqliteFresh(state, lite, [lite] {
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO Fresh (Grp, Val, Name) VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (int r = 0; r < kInserts; ++r) {
      sqlite3_bind_int(insert, 1, r * 7919 % 1000);
      sqlite3_bind_int(insert, 2, r);
      sqlite3_bind_text(insert, 3, kNames[r % 16], -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  });
}

void BM_Sqlite_Insert(benchmark::State& state) { SqliteInserts(state, Database().Lite); }

// The same 100,000 rows, each INSERT its own text with its values written
// in (as a program that pastes values into SQL sends them): every text
// goes through a new statement object, and through sqlite3_prepare on
// SQLite's side.
std::string InsertText(int r) {
  return "INSERT INTO Fresh (Grp, Val, Name) VALUES (" + std::to_string(r * 7919 % 1000) + ", " + std::to_string(r) +
         ", '" + kNames[r % 16] + "')";
}

void BM_Lumora_InsertTexts(benchmark::State& state) {
  LumoraFresh(state, [] {
    for (int r = 0; r < kInserts; ++r) Database().Run(InsertText(r));
  });
}

void SqliteInsertTexts(benchmark::State& state, sqlite3* lite) {
  SqliteFresh(state, lite, [lite] {
    for (int r = 0; r < kInserts; ++r) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(lite, InsertText(r).c_str(), -1, &st, nullptr);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
  });
}

void BM_Sqlite_InsertTexts(benchmark::State& state) { SqliteInsertTexts(state, Database().Lite); }

// DELETE of a key range of 12,288 rows, each with a memo; the rows go back
// with their IDs afterwards.
constexpr int kDeleteFirst = 40001, kDeleteCount = 12288;
const std::string kDeleteRange = "DELETE FROM Items WHERE ItemID >= " + std::to_string(kDeleteFirst) +
                                 " AND ItemID < " + std::to_string(kDeleteFirst + kDeleteCount);
void BM_Lumora_DeleteRange(benchmark::State& s) {
  RunChange(
      s,
      [] {
        Database().Run("START TRANSACTION");
        Database().Run(kDeleteRange);
        Database().Run("COMMIT");
      },
      [] { Database().InsertItems(kDeleteFirst, kDeleteFirst + kDeleteCount - 1, true, false); }, LumoraNumber,
      kItemsCheck);
}
void BM_Sqlite_DeleteRange(benchmark::State& s) {
  RunChange(
      s,
      [] {
        Database().Lite_("BEGIN");
        Database().Lite_(kDeleteRange.c_str());
        Database().Lite_("COMMIT");
      },
      [] { Database().InsertItems(kDeleteFirst, kDeleteFirst + kDeleteCount - 1, false, true); }, SqliteNumber,
      kItemsCheck);
}

// The deleted range put back one INSERT text a row, as a program that
// pastes values into SQL would: every statement opens the table while
// thousands of its records are still deleted.
std::string ItemText(int id, bool lumora) {
  const auto& item = Database().Items[static_cast<std::size_t>(id - 1)];
  return "INSERT INTO Items VALUES (" + std::to_string(id) + ", " + std::to_string(item.Grp) + ", " +
         std::to_string(item.Part) + ", " + std::to_string(item.Val) + ", '" + item.Note + "')" +
         (lumora ? " NOAUTOINC" : "");
}
void InsertTextsIntoGaps(benchmark::State& s, bool lumora) {
  const auto run = [lumora](const std::string& sql) {
    if (lumora)
      Database().Run(sql);
    else
      Database().Lite_(sql.c_str());
  };
  run(lumora ? "START TRANSACTION" : "BEGIN");
  run(kDeleteRange);
  run("COMMIT");
  RunChange(
      s,
      [&] {
        run(lumora ? "START TRANSACTION" : "BEGIN");
        for (int id = kDeleteFirst; id < kDeleteFirst + kDeleteCount; ++id) run(ItemText(id, lumora));
        run("COMMIT");
      },
      [&] {
        run(lumora ? "START TRANSACTION" : "BEGIN");
        run(kDeleteRange);
        run("COMMIT");
      },
      lumora ? LumoraNumber : SqliteNumber, kItemsCheck);
  if (lumora)
    Database().InsertItems(kDeleteFirst, kDeleteFirst + kDeleteCount - 1, true, false);
  else
    Database().InsertItems(kDeleteFirst, kDeleteFirst + kDeleteCount - 1, false, true);
}
// Single-row reads and changes by key, each its own text, with the deleted
// range's records still deleted (gaps) or inside one transaction: neither
// should make a statement pay for the deleted records or for the
// statements before it.
void KeyedTexts(benchmark::State& s, bool lumora, bool update, bool gaps, bool transaction) {
  const auto run = [lumora](const std::string& sql) {
    if (lumora)
      Database().Run(sql);
    else
      Database().Lite_(sql.c_str());
  };
  if (gaps) {
    run(lumora ? "START TRANSACTION" : "BEGIN");
    run(kDeleteRange);
    run("COMMIT");
  }
  for (auto _ : s) {
    if (transaction) run(lumora ? "START TRANSACTION" : "BEGIN");
    for (int k = 0; k < 2000; ++k) {
      const int id = 1 + (k * 7919) % (kDeleteFirst - 1);
      run(update ? "UPDATE Items SET Val = Val + 0 WHERE ItemID = " + std::to_string(id)
                 : "SELECT Val FROM Items WHERE ItemID = " + std::to_string(id));
    }
    if (transaction) run("COMMIT");
  }
  if (gaps) Database().InsertItems(kDeleteFirst, kDeleteFirst + kDeleteCount - 1, lumora, !lumora);
}
void BM_Lumora_SelectTexts(benchmark::State& s) { KeyedTexts(s, true, false, false, false); }
void BM_Sqlite_SelectTexts(benchmark::State& s) { KeyedTexts(s, false, false, false, false); }
void BM_Lumora_SelectTextsInTransaction(benchmark::State& s) { KeyedTexts(s, true, false, false, true); }
void BM_Sqlite_SelectTextsInTransaction(benchmark::State& s) { KeyedTexts(s, false, false, false, true); }
void BM_Lumora_SelectTextsBesideGaps(benchmark::State& s) { KeyedTexts(s, true, false, true, false); }
void BM_Sqlite_SelectTextsBesideGaps(benchmark::State& s) { KeyedTexts(s, false, false, true, false); }
void BM_Lumora_UpdateTextsBesideGaps(benchmark::State& s) { KeyedTexts(s, true, true, true, true); }
void BM_Sqlite_UpdateTextsBesideGaps(benchmark::State& s) { KeyedTexts(s, false, true, true, true); }

void BM_Lumora_InsertTextsIntoGaps(benchmark::State& s) { InsertTextsIntoGaps(s, true); }
void BM_Sqlite_InsertTextsIntoGaps(benchmark::State& s) { InsertTextsIntoGaps(s, false); }

// UPDATE of the memos of one group (about 2,500 rows); the next iteration
// meets the group's own memos again.
const std::string kMemoUpdate =
    "UPDATE Items SET Note = 'changed: a memo value written over the one each row of the group had' WHERE Grp = 7";
void RestoreGroupNotes(bool lumora) {
  TDatabase& db = Database();
  ldb::TQueryStatement ours(*db.Directory);
  sqlite3_stmt* lite = nullptr;
  if (lumora) {
    db.Run("START TRANSACTION");
    ours.Prepare("UPDATE Items SET Note = ? WHERE ItemID = ?");
  } else {
    db.Lite_("BEGIN");
    sqlite3_prepare_v2(db.Lite, "UPDATE Items SET Note = ? WHERE ItemID = ?", -1, &lite, nullptr);
  }
  for (std::size_t i = 0; i < db.Items.size(); ++i) {
    if (db.Items[i].Grp != 7) continue;
    if (lumora) {
      TParams p;
      p.Text(db.Items[i].Note);
      p.Int(static_cast<int>(i + 1));
      ours.Execute(static_cast<std::int32_t>(p.Descriptors.size()), p.Descriptors.data(), p.Data.data());
    } else {
      sqlite3_bind_text(lite, 1, db.Items[i].Note.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(lite, 2, static_cast<int>(i + 1));
      sqlite3_step(lite);
      sqlite3_reset(lite);
    }
  }
  if (lumora) {
    db.Run("COMMIT");
  } else {
    sqlite3_finalize(lite);
    db.Lite_("COMMIT");
  }
}
void BM_Lumora_MemoUpdate(benchmark::State& s) {
  RunChange(
      s,
      [] {
        Database().Run("START TRANSACTION");
        Database().Run(kMemoUpdate);
        Database().Run("COMMIT");
      },
      [] { RestoreGroupNotes(true); }, LumoraNumber, kNotesCheck);
}
void BM_Sqlite_MemoUpdate(benchmark::State& s) {
  RunChange(
      s,
      [] {
        Database().Lite_("BEGIN");
        Database().Lite_(kMemoUpdate.c_str());
        Database().Lite_("COMMIT");
      },
      [] { RestoreGroupNotes(false); }, SqliteNumber, kNotesCheck);
}

#define SQL_PAIR(shape)                                                  \
  BENCHMARK(BM_Lumora_##shape)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_Sqlite_##shape)->Unit(benchmark::kMillisecond)

SQL_PAIR(JoinOrderBy);
SQL_PAIR(GroupHaving);
SQL_PAIR(Like);
SQL_PAIR(Walk);
SQL_PAIR(TopOrderBy);
SQL_PAIR(TopUnindexed);
SQL_PAIR(GroupJoin);
SQL_PAIR(InSelect);
SQL_PAIR(FalseCross);
SQL_PAIR(TopZero);
SQL_PAIR(WorstOrder);
SQL_PAIR(UpdateTenth);
SQL_PAIR(Insert);
SQL_PAIR(InsertTexts);
SQL_PAIR(DeleteRange);
SQL_PAIR(InsertTextsIntoGaps);
SQL_PAIR(SelectTexts);
SQL_PAIR(SelectTextsInTransaction);
SQL_PAIR(SelectTextsBesideGaps);
SQL_PAIR(UpdateTextsBesideGaps);
SQL_PAIR(MemoUpdate);
SQL_PAIR(SumOfArithmetic);

// The statements that read no row again, a fixed count of times, for
// callgrind (--toggle-collect on the benchmark's function): the count per
// statement is the total over the count, texts met again weighing as they
// do in a program that sends one text many times.
constexpr int kRepeats = 2000;
BENCHMARK(BM_Lumora_FalseCross)->Iterations(kRepeats);
BENCHMARK(BM_Sqlite_FalseCross)->Iterations(kRepeats);
BENCHMARK(BM_Lumora_TopZero)->Iterations(kRepeats);
BENCHMARK(BM_Sqlite_TopZero)->Iterations(kRepeats);

// The writes again on SQLite's side with its database on a file beside our
// tables, as durable as our COMMIT.
#define SQL_ON_FILE(shape)                                     \
  void BM_SqliteFile_##shape(benchmark::State& s) {            \
    benchsql::TLiteOnFile onFile(Database());                  \
    BM_Sqlite_##shape(s);                                      \
  }                                                            \
  BENCHMARK(BM_SqliteFile_##shape)->Unit(benchmark::kMillisecond)

// The statements that read no row also against SQLite on a file: like ours,
// it then asks the file system whether another process changed the tables.
SQL_ON_FILE(FalseCross);
SQL_ON_FILE(TopZero);
SQL_ON_FILE(UpdateTenth);
SQL_ON_FILE(Insert);
SQL_ON_FILE(InsertTexts);
SQL_ON_FILE(DeleteRange);
SQL_ON_FILE(MemoUpdate);

}  // namespace

// The tables are made before the first benchmark, which would otherwise be
// charged with them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Database();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
