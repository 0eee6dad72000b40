// catalogue-writer: writes a catalogue of the current version through our
// own engine, from a folder of files or generated, and optionally the same
// rows into SQLite (one transaction) for differential tests and benchmarks.
//
//   catalogue-writer [--generate N [--seed S] | --folder DIR] [--sqlite FILE] OUTDIR
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tools/catalogue_sqlite.h"
#include "tools/fixtures/catalogue_writer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: catalogue-writer [--generate N [--seed S] | --folder DIR] [--sqlite FILE] OUTDIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t generate = -1;
  std::uint32_t seed = 1;
  std::string folder, sqliteFile, outDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--generate" && hasValue) generate = std::strtoll(argv[++i], nullptr, 10);
    else if (a == "--seed" && hasValue) seed = std::uint32_t(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--folder" && hasValue) folder = argv[++i];
    else if (a == "--sqlite" && hasValue) sqliteFile = argv[++i];
    else if (!a.empty() && a[0] != '-' && outDir.empty()) outDir = a;
    else return Usage();
  }
  if (outDir.empty() || (generate < 0) == folder.empty() || generate > 50000000) return Usage();
  try {
    const auto start = std::chrono::steady_clock::now();
    const catalogue::CatalogueRows rows =
        folder.empty() ? catalogue::GenerateCatalogueRows(generate, seed) : catalogue::ScanFolderRows(folder);
    std::filesystem::create_directories(outDir);
    const bool showProgress = rows.Files.size() >= 10000;
    catalogue::WriteCatalogue(rows, outDir, [&](std::int64_t done, std::int64_t total) {
      if (showProgress) std::fprintf(stderr, "catalogue-writer: %lld of %lld files\n", (long long)done, (long long)total);
    });
    const double engineSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("catalogue: %zu files, %zu folders, %zu keywords in %.3f s\n", rows.Files.size(), rows.Folders.size(),
                rows.Keywords.size(), engineSeconds);
    if (!sqliteFile.empty()) {
      const auto s = std::chrono::steady_clock::now();
      if (!catalogue::WriteCatalogueSqlite(rows, sqliteFile)) {
        std::fprintf(stderr, "catalogue-writer: writing %s failed\n", sqliteFile.c_str());
        return 1;
      }
      std::printf("sqlite: %.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "catalogue-writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
