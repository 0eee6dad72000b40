// The configuration tool's thumbnail build on its own: every picture of a
// folder through the build's workers (look-ahead of two per thread, results
// claimed in order), with 1 and with 8 threads. Time per image.
//
// Pictures: $LUMORA_BUILD_PICS (made by bench/compare_thumbnail_build.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/img_functions.h"
#include "config-tool/thumbnail_workers.h"
#include "imaging/codecs/register_formats.h"

namespace {

// Times one pass that turns the sorted .jpg files of a folder into 120 x 90 thumbnails, with the
// results going to a temporary folder that is emptied before the pass and removed after it. An
// unset variable or a folder without matches gives an empty list, which ends the benchmark with an
// error.
std::vector<std::string> Pictures() {
  const char* dir = std::getenv("LUMORA_BUILD_PICS");
  std::vector<std::string> files;
  if (!dir) return files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".jpg") files.push_back(e.path().string());
  // Directory iteration has no fixed order; sorting ties each picture to the same output number in
  // every run.
  std::sort(files.begin(), files.end());
  return files;
}

void Build(benchmark::State& state) {
  img::RegisterBuiltInFormats();
  const std::vector<std::string> files = Pictures();
  if (files.empty()) {
    state.SkipWithError("set LUMORA_BUILD_PICS");
    return;
  }
  const auto threads = static_cast<unsigned>(state.range(0));
  const std::string out = std::filesystem::temp_directory_path() / "lumora_bench_build_out";
  for (auto _ : state) {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    cfg::ThumbnailWorkers workers(
        [](const std::string& source, const std::string& destination, std::string& why) {
          return cfg::MakeJpegThumbnail(source, destination, 120, 90, 75, &why);
        },
        threads);
    std::deque<int> pending;
    std::size_t next = 0, failures = 0;
    while (next < files.size() || !pending.empty()) {
      // Tops the queue up before each claim: with 8 threads 16 jobs wait at most, and claiming the
      // front one makes room for one more.
      while (next < files.size() && pending.size() < 2 * threads) {
        pending.push_back(workers.Submit(files[next], out + "/" + std::to_string(next) + "_thb.jpg"));
        ++next;
      }
      if (!workers.Claim(pending.front())) ++failures;
      pending.pop_front();
    }
    if (failures) state.SkipWithError("a thumbnail failed");
  }
  std::filesystem::remove_all(out);
  // The rate is files / 1000 per second, then inverted: 200 files in 4 s give 0.2 / 4 = 0.05, so
  // 20 ms.
  state.counters["ms_per_image"] =
      benchmark::Counter(double(files.size()) / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

// Wall time counts here, because the work runs on the workers' threads and the main thread's CPU
// time would miss it.
BENCHMARK(Build)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
