// One index of 1,000,000 random integer keys: building it with one insert per
// key, then 100,000 point lookups, against SQLite with an index on the same
// column (one transaction, default journal) in the same process. Both sides
// get the same page memory: the argument is the cache in MB (2 MB is
// SQLite's default cache; 64 MB holds either index whole).
// bench/compare_index.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/files/btree.h"
#include "engine/files/index_file.h"

namespace {

constexpr int kKeys = 1000000;
constexpr int kLookups = 100000;

// The full 32-bit range is used, so about half the values are negative. Among 1,000,000 draws some
// 116 pairs are expected to be equal, so a value alone does not identify a key.
std::vector<std::int32_t> RandomValues(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> v(std::size_t(n), 0);
  for (auto& x : v) x = std::int32_t(rng());
  return v;
}

const std::vector<std::int32_t>& Values() {
  static const std::vector<std::int32_t> values = RandomValues(kKeys, 2026);
  return values;
}

// Existing values, picked at random.
const std::vector<std::int32_t>& Probes() {
  // Each probe is taken from Values, so each lookup must succeed; the lookup benchmarks check
  // their totals against this.
  static const std::vector<std::int32_t> probes = [] {
    std::mt19937 rng(99);
    std::vector<std::int32_t> p(kLookups);
    for (auto& x : p) x = Values()[rng() % kKeys];
    return p;
  }();
  return probes;
}

// Files of both sides live in one temporary folder, removed at exit.
struct TScratch {
  // If mkdtemp fails, Dir stays empty and the destructor removes nothing.
  TScratch() {
    char pattern[] = "/tmp/lumora_bench_index_XXXXXX";
    if (::mkdtemp(pattern)) Dir = pattern;
  }
  ~TScratch() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
  }
  std::string Dir;
};

// OurInsert calls this before it first touches OurIndex(), so the folder's static is created
// earlier and destroyed later than the index kept there.
std::string ScratchDir() {
  static const TScratch scratch;
  return scratch.Dir;
}

// ---- our index ----------------------------------------------------------------

class TBenchTable : public ldb::TIndexFileHost {
 public:
  std::string TableName() const override { return "bench"; }
  std::string DatabaseLocation() const override { return ScratchDir(); }
  bool IsEncrypted() const override { return false; }
  // IsEncrypted answers false, so both block transforms are left empty.
  void ScrambleBlock(std::uint8_t*, std::size_t) override {}
  void UnscrambleBlock(std::uint8_t*, std::size_t) override {}
  std::int32_t IndexBufferSize() const override { return BufferSize; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  bool InTransaction() const override { return false; }
  bool WrittenFlag() const override { return true; }
  void SetWrittenFlag() override {}
  bool IsBlobField(std::uint16_t, std::string&) const override { return false; }
  std::string MakeTemporaryIndexFileName() override { return ScratchDir() + "/temp.IDX"; }
  // OurInsert sets this before it constructs the TIndexFile that is given this host.
  std::int32_t BufferSize = 0;
};

class TBenchCursor : public ldb::TIndexCursor {
 public:
  // Reduces memcmp's result to -1, 0 or 1. It must agree with KeysCompareAsBytes, and both rely on
  // EncodeKey writing keys whose byte order is their numeric order.
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, int n) override {
    const int c = std::memcmp(a, b, std::size_t(n));
    return (c > 0) - (c < 0);
  }
  // Ascending integer keys of language 0: the images order as bytes.
  bool KeysCompareAsBytes() const override { return true; }
  int IndexSlot() const override { return 1; }
  ldb::TDescentPath& DescentPath() override { return Path; }
  bool SyncWithTable() override { return false; }
  std::int32_t CountConsecutiveRecords(std::int32_t, int) override { return 1; }
  void DoVerifyLog(const std::string&) override {}
  ldb::TDescentPath Path;
};

// Presence byte, the value as an order-preserving integer, the record ID.
constexpr int kKeySize = 9;
// Flipping the sign bit and storing the high byte first makes memcmp order signed numbers
// correctly: -1 becomes 7F FF FF FF, 0 becomes 80 00 00 00 and 1 becomes 80 00 00 01. Bytes 1 to 4
// hold the value and 5 to 8 the record ID, so equal values are ordered by record.
void EncodeKey(std::int32_t value, std::int32_t recordId, std::uint8_t* key) {
  key[0] = 1;
  const std::uint32_t v = std::uint32_t(value) ^ 0x80000000u;
  const std::uint32_t r = std::uint32_t(recordId) ^ 0x80000000u;
  for (int i = 0; i < 4; ++i) {
    key[1 + i] = std::uint8_t(v >> (24 - 8 * i));
    key[5 + i] = std::uint8_t(r >> (24 - 8 * i));
  }
}

// File is declared last and so destroyed first, while the Table it was constructed with still
// exists. The struct lives on the heap, so moving its unique_ptr does not move Table.
struct TOurIndex {
  TBenchTable Table;
  TBenchCursor Cursor;
  std::unique_ptr<ldb::TIndexFile> File;
};

// Hands the index built by OurInsert to OurLookups. It holds the latest one only and is null until
// an insert run has finished.
std::unique_ptr<TOurIndex>& OurIndex() {
  static std::unique_ptr<TOurIndex> index;
  return index;
}

// Times creating the file, inserting the keys one by one and writing everything out. Allocating
// the objects and removing an old file happen while the clock is paused.
void OurInsert(benchmark::State& state) {
  const int cacheMB = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<TOurIndex>();
    // An argument of 2 gives 512 * 8192 = 4,194,304, and 64 gives 134,217,728. The product fits a
    // 32-bit int only for arguments below 1024.
    index->Table.BufferSize = cacheMB * 256 * 8192;  // cacheMB of 4 KB pages per index
    index->File = std::make_unique<ldb::TIndexFile>(index->Table);
    index->File->FileName = ScratchDir() + "/OURS" + std::to_string(cacheMB) + ".IDX";
    std::filesystem::remove(index->File->FileName);
    state.ResumeTiming();
    ldb::TIndexFile& file = *index->File;
    file.CreateFile();
    ldb::TIndexDescriptor d;
    d.SetName("ByValue");
    d.SetKeySize(kKeySize);
    d.SetFieldCount(1);
    d.SetFieldNumber(0, 1);
    file.AddIndexDescriptor(d);
    std::uint8_t key[kKeySize];
    const auto& values = Values();
    for (int i = 0; i < kKeys; ++i) {
      // Record IDs start at 1, which leaves 0 free as OurLookup's "not found".
      EncodeKey(values[std::size_t(i)], i + 1, key);
      ldb::InsertIndexKey(file, index->Cursor, key, i + 1);
    }
    // Writing the pages and the header counts as part of the build, as SQLite's COMMIT does on the
    // other side.
    file.WriteDirtyPages(false);
    file.WriteHeader(false);
    file.Flush();
    state.counters["pages"] = file.GetPageCount();
    OurIndex() = std::move(index);
  }
  // The inverted rate is seconds per key: 1,000,000 keys in 0.5 s are 2,000,000 per second, shown
  // as 500n.
  state.counters["ns_per_key"] = benchmark::Counter(double(kKeys), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}

// The first record whose key starts with the value, as a key search with the
// record-ID tail padded low finds it.
std::int32_t OurLookup(TOurIndex& index, std::int32_t value) {
  ldb::TIndexFile& file = *index.File;
  std::uint8_t key[kKeySize];
  // The lowest record ID encodes to four zero bytes, so the probe sorts ahead of the stored keys
  // with the same value and the search arrives at the first of them.
  EncodeKey(value, std::numeric_limits<std::int32_t>::min(), key);
  ldb::TPageRef page(file);
  bool retry;
  // Without a root page there are no keys, and the answer is 0.
  if (!file.GetRootPage(index.Cursor, page.Out(), retry)) return 0;
  for (;;) {
    int p;
    std::int64_t count = 0;
    page->FindKeyCounted(index.Cursor, key, true, p, count);
    if (page->IsLeaf()) {
      // Only the presence byte and the value are compared, not the record ID. If the entry at p is
      // still below the value, the first candidate is entry 1 of the next leaf; a NextPage of 0
      // means there is none.
      if (std::memcmp(page->GetEntryKey(p), key, 5) < 0) {
        const std::uint32_t next = page->NextPage;
        if (next == 0) return 0;
        // The next page number was copied out first, because the page may not be read after its
        // release. The step down to a child works the same way, so the descent holds one page at a
        // time.
        page.Release();
        file.GetPage(index.Cursor, std::int32_t(next), page.Out());
        p = 1;
      }
      return std::memcmp(page->GetEntryKey(p), key, 5) == 0 ? page->GetEntryLink(p) : 0;
    }
    const std::int32_t child = page->GetEntryLink(p);
    page.Release();
    file.GetPage(index.Cursor, child, page.Out());
  }
}

void OurLookups(benchmark::State& state) {
  if (!OurIndex()) {
    state.SkipWithError("run OurInsert first");
    return;
  }
  TOurIndex& index = *OurIndex();
  std::int64_t found = 0;
  for (auto _ : state) {
    for (std::int32_t v : Probes()) found += OurLookup(index, v) != 0;
  }
  // Five iterations must find 5 * 100,000 = 500,000 keys. One miss fails the run, so a broken
  // index cannot show up as a fast one.
  if (found != std::int64_t(state.iterations()) * kLookups) state.SkipWithError("a key was not found");
  state.counters["ns_per_lookup"] = benchmark::Counter(double(kLookups), benchmark::Counter::kIsIterationInvariantRate |
                                                                           benchmark::Counter::kInvert);
}

// ---- SQLite -------------------------------------------------------------------

sqlite3*& SqliteDb() {
  // Returned by reference so that SqliteInsert can store the connection it opens, which
  // SqliteLookups then uses.
  static sqlite3* db = nullptr;
  return db;
}

void SqliteInsert(benchmark::State& state) {
  const int cacheMB = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // The connection of the earlier cache size is closed before the new one takes its place.
    if (SqliteDb()) sqlite3_close(SqliteDb());
    const std::string path = ScratchDir() + "/sqlite" + std::to_string(cacheMB) + ".db";
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    SqliteDb() = db;
    // A negative cache_size is a size in KiB rather than a page count: 2 MB gives -2048.
    const std::string pragma = "PRAGMA cache_size=-" + std::to_string(cacheMB * 1024);
    sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // The index exists before the first row, so each insert updates it, as on our side.
    sqlite3_exec(db, "CREATE TABLE t(v INTEGER); CREATE INDEX tv ON t(v); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &st, nullptr);
    for (std::int32_t v : Values()) {
      sqlite3_bind_int(st, 1, v);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
  }
  state.counters["ns_per_key"] = benchmark::Counter(double(kKeys), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}

void SqliteLookups(benchmark::State& state) {
  sqlite3* db = SqliteDb();
  if (!db) {
    state.SkipWithError("run SqliteInsert first");
    return;
  }
  sqlite3_stmt* st = nullptr;
  // SQLite's index entries carry the rowid, so this query is answered from the index without
  // reading the table.
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE v = ? LIMIT 1", -1, &st, nullptr);
  std::int64_t found = 0;
  for (auto _ : state) {
    // One read transaction, so the file lock is not taken per lookup.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int32_t v : Probes()) {
      sqlite3_bind_int(st, 1, v);
      found += sqlite3_step(st) == SQLITE_ROW;
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  if (found != std::int64_t(state.iterations()) * kLookups) state.SkipWithError("a key was not found");
  state.counters["ns_per_lookup"] = benchmark::Counter(double(kLookups), benchmark::Counter::kIsIterationInvariantRate |
                                                                           benchmark::Counter::kInvert);
}

}  // namespace

// Each insert run is followed by the lookups on the index it built.
BENCHMARK(OurInsert)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Benchmarks run in the order they are registered, and this one takes whatever index the insert
// before it left. Reordering these lines would pair lookups with the wrong cache size or with no
// index. Real time is used so that waiting for the disk counts.
BENCHMARK(OurLookups)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SqliteInsert)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SqliteLookups)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// Replaces the 2 MB index, so the lookups that follow measure the 64 MB one.
BENCHMARK(OurInsert)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OurLookups)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SqliteInsert)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SqliteLookups)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
