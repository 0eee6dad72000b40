// What the engine benchmarks share: a private scratch folder, row counts
// from the environment, field descriptors in one line and short texts.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/files/data_file.h"

namespace benchtables {

// A fresh folder under /tmp, removed with everything in it.
struct TScratch {
  // LUMORA_BENCH_SCRATCH picks the folder the tables go in (e.g. a RAM file
  // system, to set our tables beside SQLite in memory).
  TScratch() {
    const char* base = std::getenv("LUMORA_BENCH_SCRATCH");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumora_bench_XXXXXX";
    if (::mkdtemp(pattern.data())) Dir = pattern;
  }
  ~TScratch() {
    std::error_code ec;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
  }
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  std::string Dir;
};

// The environment variable's positive value, else the default (smaller
// tables for runs under strace or on slow machines).
inline int RowsFromEnv(const char* variable, int fallback) {
  const char* rows = std::getenv(variable);
  const int n = rows ? std::atoi(rows) : 0;
  return n > 0 ? n : fallback;
}

// LUMORA_INDEX_BUILD_MEMORY, when set, is the cursors' IndexBuildMemory: 0
// makes index rebuilds go record by record, for a comparison.
template <class Cursor>
void ApplyIndexBuildMemory(Cursor& cursor) {
  if (const char* bytes = std::getenv("LUMORA_INDEX_BUILD_MEMORY"))
    cursor.Maintenance().IndexBuildMemory = std::atoll(bytes);
}

// Eight lower-case letters from a number.
inline std::string Text(std::uint32_t x) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int k = 0; k < 8; ++k, x /= 26) s += letters[x % 26];
  return s;
}

inline ldb::TFieldDescriptor Field(std::uint16_t number, const char* name, std::uint8_t type, std::uint8_t size,
                                   std::uint8_t subtype = 0) {
  ldb::TFieldDescriptor d;
  d.SetNumber(number);
  d.SetName(name);
  d.SetType(type);
  d.SetSubtype(subtype);
  d.SetDeclaredSize(size);
  return d;
}

}  // namespace benchtables
