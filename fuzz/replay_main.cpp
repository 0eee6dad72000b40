// Replays saved inputs through the fuzzing harnesses without libFuzzer, as
// libFuzzer's standalone driver does: each file is read and passed once to
// the harness's LLVMFuzzerTestOneInput. The sanitizer build links every
// harness into this one program (each harness's entry point renamed at
// compile time, fuzz/CMakeLists.txt), and CTest runs one harness over its
// seed folder per test. A crash or sanitizer report ends the run non-zero.
//
//   fuzz_replay <harness> [file or folder]...
//
// Folders are walked in name order, so a run is the same on every machine.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define LUMORA_FUZZ_HARNESS(name) extern "C" int LumoraFuzzReplay_##name(const uint8_t* data, size_t size);
#include "fuzz_replay_harnesses.inc"
#undef LUMORA_FUZZ_HARNESS

namespace {

using THarness = int (*)(const uint8_t*, size_t);

struct TNamedHarness {
  const char* Name;
  THarness Run;
};

constexpr TNamedHarness kHarnesses[] = {
#define LUMORA_FUZZ_HARNESS(name) {#name, LumoraFuzzReplay_##name},
#include "fuzz_replay_harnesses.inc"
#undef LUMORA_FUZZ_HARNESS
};

std::vector<std::filesystem::path> InputFiles(const std::filesystem::path& from) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(from)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(from);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <harness> [file or folder]...\n", argv[0]);
    return 2;
  }
  const TNamedHarness* harness = nullptr;
  for (const TNamedHarness& h : kHarnesses) {
    if (std::strcmp(h.Name, argv[1]) == 0) harness = &h;
  }
  if (harness == nullptr) {
    std::fprintf(stderr, "no harness named %s\n", argv[1]);
    return 2;
  }
  // libFuzzer starts every run with the empty input (never a null pointer).
  static const uint8_t kNothing = 0;
  harness->Run(&kNothing, 0);
  std::size_t replayed = 0;
  for (int i = 2; i < argc; ++i) {
    if (!std::filesystem::exists(argv[i])) {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 2;
    }
    for (const std::filesystem::path& file : InputFiles(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
        return 2;
      }
      std::printf("%s: %zu bytes\n", file.c_str(), bytes.size());
      std::fflush(stdout);
      // A copy of exactly the input's size, so that a read past its end is
      // caught as it is under libFuzzer.
      std::vector<uint8_t> data(bytes.begin(), bytes.end());
      harness->Run(data.empty() ? &kNothing : data.data(), data.size());
      ++replayed;
    }
  }
  std::printf("%s: the empty input and %zu more replayed\n", harness->Name, replayed);
  return 0;
}
