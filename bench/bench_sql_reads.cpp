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
// orders, GROUP BY ... HAVING, and a DELETE of a key range of notes with a
// memo each (in a transaction; the rows go back untimed). LUMORA_SQL_DATA=
// skewed fills the same tables from other distributions: a few cities,
// customers, products and states hold most rows, and the names are long
// (wide rows); LUMORA_SQL_DATA=lumpy has wide rows too, one state held by
// nearly a third of the orders, a customer's orders mostly in runs of
// neighbouring order numbers, customers and cities found by indexes that
// are not unique, and memos from empty to several KB. Each
// iteration prepares, executes and reads every result row; the row counts
// of both sides are reported, and "same" says whether both gave the same
// rows (for the DELETE, the same sum over what is left).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "bench/bench_sql_pair.h"
#include "engine/cursor/cursor_fields.h"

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
const std::string kData = [] {
  const char* data = std::getenv("LUMORA_SQL_DATA");
  return std::string(data != nullptr ? data : "");
}();
const bool kLumpy = kData == "lumpy";
// Long names (wide rows) for either distribution other than the even one.
const bool kSkewed = kData == "skewed" || kLumpy;
// 49,152 notes of which 12,288 go, for 102,400 orders.
const int kNotes = kOrders * 12 / 25, kDeleteFirst = kOrders / 5 + 1, kDeleteCount = kOrders * 3 / 25;

const char* const kNames[] = {"anna", "boris", "carla", "dieter", "emil",  "hans",   "gustav", "hilde",
                              "ingo", "jonas", "karl",  "lotte",  "marta", "stefan", "otto",   "paula"};

using benchsql::TParams;

struct TDatabase : benchsql::TSqlPair {
  TDatabase() {
    const std::string customers = std::string("CREATE TABLE Customers (CustID INTEGER, Name VARCHAR(") +
                                  (kSkewed ? "160" : "40") + "), City INTEGER, Rating INTEGER" +
                                  (kLumpy ? ")" : ", PRIMARY KEY (CustID))");
    const std::string cities = std::string("CREATE TABLE Cities (CityID INTEGER, CityName VARCHAR(20)") +
                               (kLumpy ? ")" : ", PRIMARY KEY (CityID))");
    const char* tables[] = {
        customers.c_str(),
        "CREATE TABLE Orders (OrderID INTEGER, CustID INTEGER, ProductID INTEGER, Status INTEGER, Amount INTEGER, "
        "PRIMARY KEY (OrderID))",
        cities.c_str(),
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
      if (!kSkewed || (kLumpy && power > 2)) return static_cast<int>(random() % static_cast<unsigned>(n));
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
      int customer = 1 + spread(kCustomers, 2), status = spread(8, 3);
      if (kLumpy) {
        // Runs of orders of neighbouring customers, one in five anywhere;
        // state 3 for 31% of them.
        customer = random() % 5 == 0 ? 1 + static_cast<int>(random() % static_cast<unsigned>(kCustomers))
                                     : std::min(kCustomers, 1 + id + id / 5 - static_cast<int>(random() % 7));
        const int other = static_cast<int>(random() % 7);
        status = random() % 100 < 31 ? 3 : other + (other >= 3 ? 1 : 0);
      }
      const int values[] = {id, customer, 1 + spread(kProducts, 4), status, static_cast<int>(random() % 1000)};
      for (int i = 0; i < 5; ++i) {
        p.Int(values[i]);
        sqlite3_bind_int(st, i + 1, values[i]);
      }
    });
    for (const char* sql : {"CREATE INDEX ByCustID ON Orders (CustID)"}) {
      Run(sql);
      Lite_(sql);
    }
    // Lumpy data finds customers and cities by indexes that are not unique.
    for (const char* sql : {"CREATE INDEX ByCust ON Customers (CustID)", "CREATE INDEX ByCity ON Cities (CityID)"}) {
      if (!kLumpy) break;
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

    // Notes with a memo each, for the DELETE: 40 to 240 letters, or with
    // lumpy data a quarter of them NULL and one in seven of 1 to 6 KB.
    const char* notes = "CREATE TABLE Notes (NoteID INTEGER, CustID INTEGER, Body MEMO, PRIMARY KEY (NoteID))";
    Run(notes);
    Lite_("CREATE TABLE Notes (NoteID INTEGER, CustID INTEGER, Body TEXT, PRIMARY KEY (NoteID))");
    for (int id = 1; id <= kNotes; ++id) {
      TNote note{1 + spread(kCustomers, 2), ""};
      const unsigned kind = random() % 100;
      std::size_t length = 40 + random() % 200;
      if (kLumpy && kind < 25) length = 0;
      if (kLumpy && kind >= 86) length = 1000 + random() % 5000;
      while (note.Body.size() < length) note.Body += kNames[random() % 16];
      note.Body.resize(length);
      Notes.push_back(note);
    }
    InsertNotes(1, kNotes, true, true);
  }

  struct TNote {
    int CustID = 0;
    std::string Body;  // empty: NULL
  };
  std::vector<TNote> Notes;

  // Notes first..last put in on our side and SQLite's (as asked), one
  // transaction each.
  void InsertNotes(int first, int last, bool ours, bool lite) {
    if (ours) Run("START TRANSACTION");
    if (lite) Lite_("BEGIN");
    for (int id = first; id <= last; ++id) {
      const TNote& note = Notes[static_cast<std::size_t>(id - 1)];
      const std::string sql = "INSERT INTO Notes VALUES (" + std::to_string(id) + ", " + std::to_string(note.CustID) +
                              ", " + (note.Body.empty() ? "NULL" : "'" + note.Body + "'") + ")";
      if (ours) Run(sql);
      if (lite) Lite_(sql.c_str());
    }
    if (ours) Run("COMMIT");
    if (lite) Lite_("COMMIT");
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
    std::vector<std::uint8_t> record(cursor->Layout().RecordSize);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      std::string row;
      for (int f = 1; f <= cursor->Layout().FieldCount; ++f) {
        bool isNull = true;
        std::uint8_t bytes[256] = {};
        cursor->Fields().GetField(f, record.data(), isNull, bytes);
        const std::uint8_t type = cursor->Fields().GetFieldDescriptor(f).Type();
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
// The same written the other way round, the first table without an alias.
const TShape kConstantFalseTurned{"SELECT COUNT(*) FROM Customers, Orders o WHERE 1 = 2"};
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

const TShape kGroupHaving{
    "SELECT CustID, COUNT(OrderID) AS N, SUM(Amount) AS Total FROM Orders GROUP BY CustID HAVING COUNT(OrderID) >= 3",
    "", true};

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

// DELETE of a key range of notes, each with its memo, in a transaction;
// the rows go back untimed, so every iteration meets the same table. Both
// sides must then hold the same notes.
const std::string kDeleteNotes = "DELETE FROM Notes WHERE NoteID >= " + std::to_string(kDeleteFirst) +
                                 " AND NoteID < " + std::to_string(kDeleteFirst + kDeleteCount);
const std::string kNotesCheck = "SELECT COUNT(*), SUM(CustID), COUNT(Body) FROM Notes";

// The timed part of our DELETE, out of line so that a profiler can collect
// it alone (callgrind --toggle-collect='*TimedDelete*'; SQLite's side:
// '*TimedSqliteDelete*').
// With LUMORA_PERF_CTL naming the control and acknowledgement FIFOs of a
// `perf record -D -1 --control=fifo:CTL,ACK` as "CTL,ACK", perf samples
// this alone, kernel side included.
void PerfControl(const char* command) {
  static const std::pair<std::FILE*, std::FILE*> fifos = [] {
    const char* names = std::getenv("LUMORA_PERF_CTL");
    const char* comma = names != nullptr ? std::strchr(names, ',') : nullptr;
    if (comma == nullptr) return std::pair<std::FILE*, std::FILE*>{nullptr, nullptr};
    std::FILE* control = std::fopen(std::string(names, comma).c_str(), "w");
    std::FILE* ack = std::fopen(comma + 1, "r");
    return std::pair{control, ack};
  }();
  if (fifos.first == nullptr || fifos.second == nullptr) return;
  std::fputs(command, fifos.first);
  std::fflush(fifos.first);
  char line[16];
  std::fgets(line, sizeof line, fifos.second);
}
[[gnu::noinline]] void TimedDelete(TDatabase& db) {
  PerfControl("enable\n");
  struct TDisable {
    ~TDisable() { PerfControl("disable\n"); }
  } disable;
  db.Run("START TRANSACTION");
  db.Run(kDeleteNotes);
  db.Run("COMMIT");
}

// The process's user and system CPU seconds so far.
std::pair<double, double> UserSystemSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {seconds(use.ru_utime), seconds(use.ru_stime)};
}

void BM_Lumora_DeleteMemos(benchmark::State& state) {
  TDatabase& db = Database();
  bool same = false, first = true;
  double user = 0, system = 0;
  for (auto _ : state) {
    const auto before = UserSystemSeconds();
    TimedDelete(db);
    const auto after = UserSystemSeconds();
    user += after.first - before.first;
    system += after.second - before.second;
    state.PauseTiming();
    if (first) {
      db.Lite_(kDeleteNotes.c_str());
      same = db.OurRows(kNotesCheck) == db.LiteRows(kNotesCheck);
    }
    db.InsertNotes(kDeleteFirst, kDeleteFirst + kDeleteCount - 1, true, first);
    first = false;
    state.ResumeTiming();
  }
  state.counters["rows"] = kDeleteCount;
  state.counters["same"] = same ? 1 : 0;
  // Where the CPU goes: ms per statement in user and system time.
  const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["user_ms"] = user * 1e3 / n;
  state.counters["sys_ms"] = system * 1e3 / n;
}
// SQLite's side of it, out of line for the same reason.
[[gnu::noinline]] void TimedSqliteDelete(TDatabase& db) {
  db.Lite_("BEGIN");
  db.Lite_(kDeleteNotes.c_str());
  db.Lite_("COMMIT");
}

// SQLite's side deletes and puts back in the same way.
void BM_Sqlite_DeleteMemos(benchmark::State& state) {
  TDatabase& db = Database();
  for (auto _ : state) {
    TimedSqliteDelete(db);
    state.PauseTiming();
    db.InsertNotes(kDeleteFirst, kDeleteFirst + kDeleteCount - 1, false, true);
    state.ResumeTiming();
  }
  state.counters["rows"] = kDeleteCount;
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
READ_PAIR(ConstantFalseTurned, kConstantFalseTurned)
READ_PAIR(Join4Worst, kJoin4Worst)
READ_PAIR(TopZero, kTopZero)
READ_PAIR(Join7, kJoin7)
READ_PAIR(Join8, kJoin8)
READ_PAIR(Chain64, kChain64)
READ_PAIR(JoinClausesByWhereKey, kJoinClausesByWhereKey)
READ_PAIR(GroupHaving, kGroupHaving)
BENCHMARK(BM_Lumora_DeleteMemos)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Sqlite_DeleteMemos)->Unit(benchmark::kMillisecond)->MinTime(0.5);
// SQLite's side again with its database on a file beside our tables, as
// durable as our COMMIT (which syncs the table files): a write costs system
// calls on both sides then.
void BM_SqliteFile_DeleteMemos(benchmark::State& state) {
  benchsql::TLiteOnFile onFile(Database());
  BM_Sqlite_DeleteMemos(state);
}
BENCHMARK(BM_SqliteFile_DeleteMemos)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
