// Whole-file reads and writes, and running the tools we did not write that
// the tests compare against. A missing file reads as no bytes; a missing
// tool shows as a non-zero status or an empty output, and the test decides.
#pragma once

#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lumora_test {

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const void* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(static_cast<const char*>(data), std::streamsize(size));
}

inline void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  WriteFileBytes(path, bytes.data(), bytes.size());
}

// Runs a shell command with its output thrown away; its exit status (0 when
// it succeeded, -1 when it did not exit normally).
inline int RunTool(const std::string& command) {
  const int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class TToolErrors { hidden, kept };

// The standard output of a shell command, its error output appended when kept.
inline std::string ToolOutput(const std::string& command, TToolErrors errors = TToolErrors::hidden) {
  std::string text;
  const std::string redirect = errors == TToolErrors::kept ? " 2>&1" : " 2>/dev/null";
  FILE* pipe = ::popen(("(" + command + ")" + redirect).c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

}  // namespace lumora_test
