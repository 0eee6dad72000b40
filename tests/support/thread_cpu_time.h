// CPU time of the calling thread, for tests that bound the work a routine
// does: unlike the wall clock it does not grow while a loaded machine keeps
// the test waiting for a core.
#pragma once

#include <time.h>

#include <chrono>

namespace lumora_test {

inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace lumora_test
