#include "platform/os/system.h"

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace plat {
namespace {
std::atomic<int> retryAttempts{32767};
std::atomic<long long> retryPauseMs{3};
}  // namespace

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t ThreadId() { return static_cast<std::uint32_t>(gettid()); }

std::uint32_t TickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

LocalDateTime LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  LocalDateTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.microsecond = int(now.tv_nsec / 1000);
  t.weekday = local.tm_wday;
  return t;
}

void SleepMilliseconds(std::int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string ComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string result(name);
  if (result.size() > 15) result.resize(15);
  return result;
}

OsVersion GetOsVersion() {
  OsVersion version;
  utsname info{};
  if (uname(&info) != 0) return version;
  char* end = nullptr;
  version.major = static_cast<int>(std::strtol(info.release, &end, 10));
  if (end && *end == '.') version.minor = static_cast<int>(std::strtol(end + 1, nullptr, 10));
  return version;
}

RetryPolicy LockRetryPolicy() {
  RetryPolicy policy;
  policy.attempts = retryAttempts.load();
  policy.pause = std::chrono::milliseconds(retryPauseMs.load());
  return policy;
}

void SetLockRetryPolicy(const RetryPolicy& policy) {
  retryAttempts.store(policy.attempts);
  retryPauseMs.store(policy.pause.count());
}

}  // namespace plat
