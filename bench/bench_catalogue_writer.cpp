// Writing a 100,000-file catalogue (folders, keywords with a skew, 5-30-word
// descriptions, links) through our engine, against writing the same rows
// into SQLite in one transaction. Reports each time and the catalogue's
// size on disk (counters "bytes").
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_tables.h"
#include "tools/catalogue_sqlite.h"
#include "catalogue/catalogue_writer.h"

namespace {

// LUMORA_CATALOGUE_FILES changes the count (1000000 for the full size).
const std::int64_t kFiles = benchtables::RowsFromEnv("LUMORA_CATALOGUE_FILES", 100000);

const catalogue::CatalogueRows& Rows() {
  static const catalogue::CatalogueRows rows = catalogue::GenerateCatalogueRows(kFiles, 42);
  return rows;
}

std::filesystem::path Scratch(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("lumora_bench_catalogue_" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::uintmax_t FolderBytes(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

void BM_CatalogueWriter(benchmark::State& state) {
  const auto& rows = Rows();
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = Scratch("engine");
    state.ResumeTiming();
    catalogue::WriteCatalogue(rows, dir.string());
    state.PauseTiming();
    bytes = FolderBytes(dir);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["bytes"] = double(bytes);
  state.counters["files"] = double(kFiles);
}

void BM_SqliteWriter(benchmark::State& state) {
  const auto& rows = Rows();
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = Scratch("sqlite");
    state.ResumeTiming();
    if (!catalogue::WriteCatalogueSqlite(rows, (dir / "cat.sqlite").string())) state.SkipWithError("sqlite failed");
    state.PauseTiming();
    bytes = FolderBytes(dir);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["bytes"] = double(bytes);
  state.counters["files"] = double(kFiles);
}

}  // namespace

// Both the same number of times: a first write pays the faults of memory
// the process never touched, which the later ones reuse.
BENCHMARK(BM_CatalogueWriter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteWriter)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rows are made before the first benchmark, which would otherwise be
// charged with them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Rows();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
