// Read statements of the shapes an embedding program writes, on 122,880
// customers and 102,400 orders (LUMORA_SQL_ROWS changes the order count, the
// customers being 1.2 times as many), with their 300 cities and 2,000
// products, through the statement object against SQLite running the same
// statements over the same rows and indexes in the same process: a join
// with ORDER BY, a walk of two columns, a 3-table join grouped and ordered
// by an aggregate, an uncorrelated IN (SELECT ...), a constant-false
// condition over a cross join, a 4-table join written in the order that
// a plan by record counts alone finds worst, joins of 7 and 8 tables, and a
// chain of 64, and a chain of JOIN clauses whose edge into the customers is
// on a column no index leads with while WHERE ties their key to the
// orders. LUMORA_SQL_DATA=skewed fills the same tables from other
// distributions: a few cities, customers, products and states hold most
// rows, and the names are long (wide rows). Each iteration prepares,
// executes and reads every result row; the row counts of both sides are
// reported, and "same" says whether both gave the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_sql_pair.h"

namespace {

const int kOrders = [] {
  const char* rows = std::getenv("LUMORA_SQL_ROWS");
  const int n = rows ? std::atoi(rows) : 0;
  return n > 0 ? n : 102400;
}();
const int kCustomers = kOrders + kOrders / 5;
constexpr int kCities = 300;
constexpr int kProducts = 2000;
constexpr int kChainRows = 4096;
const bool kSkewed = [] {
  const char* data = std::getenv("LUMORA_SQL_DATA");
  return data != nullptr && std::string(data) == "skewed";
}();

const char* const kNames[] = {"anna", "boris", "carla", "dieter", "emil",  "hans",   "gustav", "hilde",
                              "ingo", "jonas", "karl",  "lotte",  "marta", "stefan", "otto",   "paula"};

using benchsql::TParams;

struct TDatabase : benchsql::TSqlPair {
  TDatabase() {
    const std::string customers = std::string("CREATE TABLE Customers (CustID INTEGER, Name VARCHAR(") +
                                  (kSkewed ? "160" : "40") + "), City INTEGER, Rating INTEGER, PRIMARY KEY (CustID))";
    const char* tables[] = {
        customers.c_str(),
        "CREATE TABLE Orders (OrderID INTEGER, CustID INTEGER, ProductID INTEGER, Status INTEGER, Amount INTEGER, "
        "PRIMARY KEY (OrderID))",
        "CREATE TABLE Cities (CityID INTEGER, CityName VARCHAR(20), PRIMARY KEY (CityID))",
        "CREATE TABLE Products (ProductID INTEGER, Price INTEGER, PRIMARY KEY (ProductID))",
    };
    for (const char* sql : tables) {
      Run(sql);
      Lite_(sql);
    }
    std::mt19937 random(63);
    // A value of 0..n-1: evenly spread, or with skewed data most of them
    // near 0 (the power sets how steeply).
    const auto spread = [&](int n, int power) {
      if (!kSkewed) return static_cast<int>(random() % static_cast<unsigned>(n));
      const double u = std::uniform_real_distribution<double>(0, 1)(random);
      return std::min(n - 1, static_cast<int>(n * std::pow(u, power)));
    };
    Fill("INSERT INTO Cities VALUES (?, ?)", kCities, [&](int id, TParams& p, sqlite3_stmt* st) {
      const std::string name = "city_" + std::to_string(id % 97);
      p.Int(id);
      p.Text(name);
      sqlite3_bind_int(st, 1, id);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    });
    Fill("INSERT INTO Products VALUES (?, ?)", kProducts, [&](int id, TParams& p, sqlite3_stmt* st) {
      const int price = static_cast<int>(random() % 1000);
      p.Int(id);
      p.Int(price);
      sqlite3_bind_int(st, 1, id);
      sqlite3_bind_int(st, 2, price);
    });
    Fill("INSERT INTO Customers VALUES (?, ?, ?, ?)", kCustomers, [&](int id, TParams& p, sqlite3_stmt* st) {
      std::string name = std::string(kNames[random() % 16]) + "_" + std::to_string(random() % 100000);
      if (kSkewed) name += std::string(100 + random() % 40, static_cast<char>('a' + id % 26));
      const int city = 1 + spread(kCities, 3);
      const int rating = spread(6, 2);
      p.Int(id);
      p.Text(name);
      p.Int(city);
      p.Int(rating);
      sqlite3_bind_int(st, 1, id);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 3, city);
      sqlite3_bind_int(st, 4, rating);
    });
    Fill("INSERT INTO Orders VALUES (?, ?, ?, ?, ?)", kOrders, [&](int id, TParams& p, sqlite3_stmt* st) {
      const int values[] = {id, 1 + spread(kCustomers, 2), 1 + spread(kProducts, 4), spread(8, 3),
                            static_cast<int>(random() % 1000)};
      for (int i = 0; i < 5; ++i) {
        p.Int(values[i]);
        sqlite3_bind_int(st, i + 1, values[i]);
      }
    });
    for (const char* sql : {"CREATE INDEX ByCustID ON Orders (CustID)"}) {
      Run(sql);
      Lite_(sql);
    }
    // A table of links, each naming another by key, for long chains.
    const char* chain = "CREATE TABLE Chain (ID INTEGER, Next INTEGER, PRIMARY KEY (ID))";
    Run(chain);
    Lite_(chain);
    Fill("INSERT INTO Chain VALUES (?, ?)", kChainRows, [&](int id, TParams& p, sqlite3_stmt* st) {
      const int next = 1 + static_cast<int>(random() % kChainRows);
      p.Int(id);
      p.Int(next);
      sqlite3_bind_int(st, 1, id);
      sqlite3_bind_int(st, 2, next);
    });
  }

  template <class Row>
  void Fill(const char* sql, int rows, Row row) {
    Lite_("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(Lite, sql, -1, &st, nullptr);
    ldb::TQueryStatement ours(*Directory);
    ours.Prepare(sql);
    for (int id = 1; id <= rows; ++id) {
      TParams p;
      row(id, p, st);
      ours.Execute(static_cast<std::int32_t>(p.Descriptors.size()), p.Descriptors.data(), p.Data.data());
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Lite_("COMMIT");
  }

  // Every row of a result as text, fields joined by "|".
  std::vector<std::string> OurRows(const std::string& sql) {
    ldb::TQueryStatement s(*Directory);
    s.Prepare(sql);
    ldb::TDataCursor* cursor = s.Execute();
    std::vector<std::string> rows;
    std::vector<std::uint8_t> record(cursor->GetRecordSize());
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      std::string row;
      for (int f = 1; f <= cursor->GetFieldCount(); ++f) {
        bool isNull = true;
        std::uint8_t bytes[256] = {};
        cursor->GetField(f, record.data(), isNull, bytes);
        const std::uint8_t type = cursor->GetFieldDescriptor(f).Type();
        if (f > 1) row += "|";
        if (isNull) continue;
        if (type == ldb::kFieldString) row += reinterpret_cast<const char*>(bytes);
        else if (type == ldb::kFieldLargeint) row += std::to_string(static_cast<std::int64_t>(base::LoadLE64(bytes)));
        else row += std::to_string(static_cast<std::int32_t>(base::LoadLE32(bytes)));
      }
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::string> LiteRows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(Lite, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int col = 0; col < sqlite3_column_count(st); ++col) {
        if (col > 0) row += "|";
        if (const unsigned char* text = sqlite3_column_text(st, col)) row += reinterpret_cast<const char*>(text);
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }
};

TDatabase& Database() {
  static TDatabase database;
  return database;
}

struct TShape {
  std::string Ours;
  std::string Theirs;  // empty: the same text
  bool Ordered = false;
};

const TShape kJoinOrderBy{
    "SELECT o.OrderID, o.Amount, c.Name FROM Orders o JOIN Customers c ON (c.CustID = o.CustID) "
    "WHERE (o.Status = 3) ORDER BY c.Name, o.OrderID",
    "", true};
const TShape kWalk{"SELECT OrderID, Status FROM Orders", "", true};
const TShape kGroup3{
    "SELECT t.CityName, COUNT(o.OrderID) AS N, SUM(o.Amount) AS Total FROM Orders o "
    "JOIN Customers c ON (c.CustID = o.CustID) JOIN Cities t ON (t.CityID = c.City) "
    "GROUP BY t.CityName ORDER BY 3 DESC, 1",
    "", true};
const TShape kInSelect{"SELECT COUNT(*) FROM Orders WHERE CustID IN (SELECT CustID FROM Customers WHERE Rating > 3)"};
const TShape kInSelectNarrowed{
    "SELECT COUNT(*) FROM Orders WHERE OrderID <= 1000 AND CustID IN (SELECT CustID FROM Customers WHERE Rating > 3)"};
const TShape kConstantFalse{"SELECT COUNT(*) FROM Orders, Customers AS b WHERE 1 = 2"};
// The smallest table first, tied to the customers by a column no index
// leads with: driven from it, every city walks every customer.
const TShape kJoin4Worst{
    "SELECT COUNT(*), SUM(p.Price) FROM Cities t, Customers c, Orders o, Products p "
    "WHERE c.City = t.CityID AND o.CustID = c.CustID AND p.ProductID = o.ProductID"};
const TShape kTopZero{"SELECT o.OrderID, c.Name FROM Orders o, Customers c WHERE c.CustID = o.CustID ORDER BY 2 TOP 0",
                      "SELECT o.OrderID, c.Name FROM Orders o, Customers c WHERE c.CustID = o.CustID ORDER BY 2 LIMIT 0"};

// Seven and eight tables: two orders (each with its customer, the
// customer's city and, for eight, the product) tied by consecutive order
// numbers, the small tables written first.
const char* const kJoin7Text =
    "SELECT COUNT(*), SUM(p.Price), SUM(c2.Rating) FROM Cities t, Cities t2, Products p, Customers c, "
    "Customers c2, Orders o, Orders o2 WHERE c.City = t.CityID AND o.CustID = c.CustID AND "
    "p.ProductID = o.ProductID AND o2.OrderID = o.OrderID + 1 AND c2.CustID = o2.CustID AND "
    "t2.CityID = c2.City AND o.Status = 3";
const TShape kJoin7{kJoin7Text};
const TShape kJoin8{
    "SELECT COUNT(*), SUM(p.Price), SUM(q.Price), SUM(c2.Rating) FROM Cities t, Cities t2, Products p, "
    "Products q, Customers c, Customers c2, Orders o, Orders o2 WHERE c.City = t.CityID AND "
    "o.CustID = c.CustID AND p.ProductID = o.ProductID AND o2.OrderID = o.OrderID + 1 AND "
    "c2.CustID = o2.CustID AND t2.CityID = c2.City AND q.ProductID = o2.ProductID AND o.Status = 3"};
// 64 links followed from each of the first 500, the FROM list written
// from the last link back.
std::string ChainText() {
  std::string from, where = "k1.ID <= 500";
  for (int i = 64; i >= 1; --i) from += (i == 64 ? "" : ", ") + std::string("Chain k") + std::to_string(i);
  for (int i = 2; i <= 64; ++i)
    where += " AND k" + std::to_string(i) + ".ID = k" + std::to_string(i - 1) + ".Next";
  return "SELECT COUNT(*), SUM(k64.Next) FROM " + from + " WHERE " + where;
}
const TShape kChain64{ChainText()};
// JOIN clauses whose edge into the customers is on their city (no index
// leads with it), while WHERE ties the customers' key to the orders.
const TShape kJoinClausesByWhereKey{
    "SELECT COUNT(*), SUM(o.Amount) FROM Cities t JOIN Products p ON p.Price = t.CityID JOIN Orders o ON "
    "o.ProductID = p.ProductID JOIN Customers c ON c.City = t.CityID WHERE c.CustID = o.CustID AND t.CityID <= 12"};

void RunLumora(benchmark::State& state, const TShape& shape) {
  TDatabase& db = Database();
  benchsql::RunLumora(state, db, shape.Ours, true);
  std::vector<std::string> ours = db.OurRows(shape.Ours);
  std::vector<std::string> theirs = db.LiteRows(shape.Theirs.empty() ? shape.Ours : shape.Theirs);
  if (!shape.Ordered) {
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
  }
  state.counters["same"] = ours == theirs ? 1 : 0;
}
void RunSqlite(benchmark::State& state, const TShape& shape) {
  benchsql::RunSqlite(state, Database(), shape.Theirs.empty() ? shape.Ours : shape.Theirs);
}

#define READ_PAIR(Name, shape)                                                \
  void BM_Lumora_##Name(benchmark::State& s) { RunLumora(s, shape); }         \
  void BM_Sqlite_##Name(benchmark::State& s) { RunSqlite(s, shape); }         \
  BENCHMARK(BM_Lumora_##Name)->Unit(benchmark::kMillisecond)->MinTime(0.5);   \
  BENCHMARK(BM_Sqlite_##Name)->Unit(benchmark::kMillisecond)->MinTime(0.5);

READ_PAIR(JoinOrderBy, kJoinOrderBy)
READ_PAIR(Walk, kWalk)
READ_PAIR(Group3, kGroup3)
READ_PAIR(InSelect, kInSelect)
READ_PAIR(InSelectNarrowed, kInSelectNarrowed)
READ_PAIR(ConstantFalse, kConstantFalse)
READ_PAIR(Join4Worst, kJoin4Worst)
READ_PAIR(TopZero, kTopZero)
READ_PAIR(Join7, kJoin7)
READ_PAIR(Join8, kJoin8)
READ_PAIR(Chain64, kChain64)
READ_PAIR(JoinClausesByWhereKey, kJoinClausesByWhereKey)

}  // namespace

BENCHMARK_MAIN();
