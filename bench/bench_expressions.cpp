// The search engine's text condition, OCCURS("SUN" IN UPPER(Description)) > 0,
// evaluated over 100,000 in-memory rows of 200-byte texts, against a plain
// loop that upper-cases each text and counts "SUN" with memmem (and, as a
// lower bound, one that stops at the first occurrence). The
// evaluator takes its tokens from the engine's pool, so once warm it must not
// touch the heap per row: every allocation of the program is counted, and
// the evaluator's run reports allocations per row (expected 0).
#include <benchmark/benchmark.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/type_check.h"
#include "engine/services/locales.h"

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ldb;

constexpr int kRows = 100000;
constexpr int kTextLength = 200;

const std::vector<std::string>& Rows() {
  static const std::vector<std::string> rows = [] {
    std::mt19937 random(2026);
    const char* const words[] = {"sunset", "beach", "harbour", "Sunday", "mountain", "lake", "forest",
                                 "city",   "night", "portrait", "SUN",    "clouds",   "river", "snow"};
    std::vector<std::string> texts;
    texts.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      std::string text;
      while (text.size() < kTextLength) text += std::string(words[random() % 14]) + " ";
      texts.push_back(text.substr(0, kTextLength));
    }
    return texts;
  }();
  return rows;
}

// The one column, Description; the record pointer is the row's text.
class TRowSource : public IColumnBinder, public IColumnValueSource {
 public:
  bool BindColumnToken(TExpToken& token) override {
    token.FieldNumber = 1;
    token.DataType = kFieldString;
    token.Size = kTextLength + 1;
    return true;
  }
  void FetchColumnValue(const std::uint8_t* record, TExpToken& token) override {
    token.SetValueBuffer(kTextLength + 1);
    std::memcpy(token.Value(), record, kTextLength);
    token.Value()[kTextLength] = 0;
    token.Size = kTextLength + 1;
    token.IsNull = false;
  }
};

TExpTree SearchCondition(TRowSource& source) {
  TExpressionParser parser;
  parser.SetText("OCCURS(\"SUN\" IN UPPER(Description)) > 0");
  parser.NextToken();
  TExpTree tree = parser.ParseExpression(pfExtended);
  TTypeCheckContext context;
  context.Binder = &source;
  context.ContextText = "WHERE clause";
  CheckExpressionTypes(context, *tree, nullptr, true);
  return tree;
}

void BM_EngineOccurs(benchmark::State& state) {
  CreateExpTokenPool();
  TRowSource source;
  TExpTree tree = SearchCondition(source);
  const std::vector<std::string>& rows = Rows();
  int hits = 0;
  for (const std::string& row : rows)  // warm-up: pool and caches
    hits += EvaluateCondition(*tree, reinterpret_cast<const std::uint8_t*>(row.data()), &source, 0, 0);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = gAllocations.load();
    hits = 0;
    for (const std::string& row : rows)
      hits += EvaluateCondition(*tree, reinterpret_cast<const std::uint8_t*>(row.data()), &source, 0, 0);
    allocations += gAllocations.load() - before;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = hits;
  state.counters["allocs_per_row"] =
      static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kRows);
  state.SetItemsProcessed(state.iterations() * kRows);
  FreeExpTokenPool();
}
BENCHMARK(BM_EngineOccurs)->Unit(benchmark::kMillisecond);

// The references copy each row out, upper-case it with the same table and
// count the rows that `test` finds "SUN" in.
template <class Test>
void RunUpperCaseReference(benchmark::State& state, Test test) {
  const std::vector<std::string>& rows = Rows();
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string& row : rows) {
      char buffer[kTextLength + 1];
      std::memcpy(buffer, row.data(), kTextLength);
      buffer[kTextLength] = 0;
      UpperCaseLocale(0, 0, buffer);
      hits += test(buffer);
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = hits;
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The like-for-like reference: a memmem loop that counts the occurrences, as
// OCCURS does.
void BM_UpperMemmemCount(benchmark::State& state) {
  RunUpperCaseReference(state, [](const char* buffer) {
    int count = 0;
    const char* at = buffer;
    std::size_t left = kTextLength;
    while (const void* hit = ::memmem(at, left, "SUN", 3)) {
      ++count;
      const std::size_t advance = static_cast<std::size_t>(static_cast<const char*>(hit) - at) + 3;
      at += advance;
      left -= advance;
    }
    return count > 0;
  });
}
BENCHMARK(BM_UpperMemmemCount)->Unit(benchmark::kMillisecond);

// The lower bound: a loop that stops at the first occurrence.
void BM_UpperMemmem(benchmark::State& state) {
  RunUpperCaseReference(state, [](const char* buffer) { return ::memmem(buffer, kTextLength, "SUN", 3) != nullptr; });
}
BENCHMARK(BM_UpperMemmem)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
