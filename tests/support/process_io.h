// What the kernel counts of this process's I/O (/proc/self/io).
#pragma once

#include <fstream>
#include <string>

namespace lumora_test {

// The read system calls (read, pread and their kin) this process made so
// far; -1 when the kernel does not tell.
inline long ReadSystemCallsSoFar() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long value = 0;
  while (io >> name >> value)
    if (name == "syscr:") return value;
  return -1;
}

}  // namespace lumora_test
