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

struct TDatabase {
  TDatabase() {
    char pattern[] = "/tmp/lumora_bench_sql_XXXXXX";
    if (::mkdtemp(pattern)) Dir = pattern;
    Session = std::make_unique<ldb::TDataSession>();
    Session->SetPrivateDir(Dir);
    Directory = &Session->OpenDatabase("db", Dir);
    Run("CREATE TABLE Customers (CustID AUTOINC, Name VARCHAR(40), City INTEGER, PRIMARY KEY (CustID))");
    Run("CREATE TABLE Orders (OrderID AUTOINC, CustID INTEGER, Status INTEGER, Amount INTEGER, "
        "PRIMARY KEY (OrderID))");
    sqlite3_open(":memory:", &Lite);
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
  ~TDatabase() {
    sqlite3_close(Lite);
    Session.reset();
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  void Run(const std::string& sql) {
    ldb::TQueryStatement s(*Directory);
    s.Prepare(sql);
    s.Execute();
  }
  void Lite_(const char* sql) { sqlite3_exec(Lite, sql, nullptr, nullptr, nullptr); }

  std::string Dir;
  std::unique_ptr<ldb::TDataSession> Session;
  ldb::TDataDirectory* Directory = nullptr;
  sqlite3* Lite = nullptr;
};

TDatabase& Database() {
  static TDatabase database;
  return database;
}

void RunLumora(benchmark::State& state, const std::string& sql) {
  TDatabase& d = Database();
  std::int64_t rows = 0;
  for (auto _ : state) {
    ldb::TQueryStatement s(*d.Directory);
    s.RequestLive = true;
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

void RunSqlite(benchmark::State& state, const std::string& sql) {
  TDatabase& d = Database();
  std::int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d.Lite, sql.c_str(), -1, &st, nullptr);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int col = 0; col < sqlite3_column_count(st); ++col) benchmark::DoNotOptimize(sqlite3_column_text(st, col));
      ++rows;
    }
    sqlite3_finalize(st);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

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
