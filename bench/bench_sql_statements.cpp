// Four query shapes on tables of about 100,000 rows (LUMORA_SQL_ROWS changes
// the count), through the statement object against SQLite running the same
// statements over the same rows in the same process: a join with ORDER BY,
// GROUP BY ... HAVING, a LIKE with a leading wildcard, a plain walk of two
// columns, and the first 50 rows in the order of an indexed column. Each iteration prepares, executes and reads every result row; the
// row counts of both sides are reported (and must agree).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "bench/bench_sql_pair.h"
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

BENCHMARK(BM_Lumora_JoinOrderBy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_JoinOrderBy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lumora_GroupHaving)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_GroupHaving)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lumora_Like)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Like)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lumora_Walk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Walk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lumora_TopOrderBy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_TopOrderBy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lumora_TopUnindexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_TopUnindexed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
