#include "platform/os/system.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
// glibc's header declares its tests with C's _Bool, which g++ takes as an
// extension and clang's C++ does not (the fuzzing build is clang's).
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace plat {
namespace {
std::atomic<int> retryAttempts{32767};
std::atomic<long long> retryPauseMs{3};
}  // namespace

// The ids are asked of the kernel once (a statement asks several times);
// a fork's child forgets them, so it asks for its own.
namespace {
std::atomic<std::uint32_t> cachedProcessId{0};
thread_local std::uint32_t cachedThreadId = 0;

void ForgetIdsInChild() {
  cachedProcessId.store(0, std::memory_order_relaxed);
  cachedThreadId = 0;
}

void WatchForks() {
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetIdsInChild) == 0;
  (void)registered;
}
}  // namespace

std::uint32_t ProcessId() {
  std::uint32_t id = cachedProcessId.load(std::memory_order_relaxed);
  if (id == 0) {
    WatchForks();
    id = static_cast<std::uint32_t>(getpid());
    cachedProcessId.store(id, std::memory_order_relaxed);
  }
  return id;
}

std::uint32_t ThreadId() {
  if (cachedThreadId == 0) {
    WatchForks();
    cachedThreadId = static_cast<std::uint32_t>(gettid());
  }
  return cachedThreadId;
}

std::uint32_t TickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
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

void* LoadSharedLibrary(const char* fileName) { return dlopen(fileName, RTLD_NOW | RTLD_LOCAL); }

void* SharedLibrarySymbol(void* library, const char* name) {
  return library == nullptr ? nullptr : dlsym(library, name);
}

LocalDateTime LocalNow() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // A request logs dozens of lines within the same second: the local time of
  // that second is worked out once (the time zone is read once a process
  // anyway), each thread keeping its own.
  thread_local time_t lastSeconds = -1;
  thread_local LocalDateTime last;
  const time_t seconds = now.tv_sec;
  if (seconds != lastSeconds) {
    tm local{};
    localtime_r(&seconds, &local);
    last.year = local.tm_year + 1900;
    last.month = local.tm_mon + 1;
    last.day = local.tm_mday;
    last.hour = local.tm_hour;
    last.minute = local.tm_min;
    last.second = local.tm_sec;
    last.weekday = local.tm_wday;
    lastSeconds = seconds;
  }
  LocalDateTime result = last;
  result.millisecond = static_cast<int>(now.tv_usec / 1000);
  return result;
}

std::int64_t AvailablePhysicalMemory() {
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize);
}

void AdviseHugePages(void* block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  // The advice takes whole pages: a block from malloc starts past a header.
  const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), std::size_t(end - start), MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

namespace {
std::atomic<std::size_t> keptBlockBytes{0};
}  // namespace

void KeepLargeBlocksInHeap(std::size_t bytes) {
  // A smaller request would trim the heap that a larger one laid out.
  std::size_t kept = keptBlockBytes.load();
  do {
    if (bytes <= kept) return;
  } while (!keptBlockBytes.compare_exchange_weak(kept, bytes));
  // By default the allocator maps a block above 128 KB on its own and unmaps
  // it when freed, and gives the top of the heap back once 128 KB is free
  // there: a large buffer freed and taken again comes back as fresh pages,
  // each faulted in anew. (Setting the thresholds also stops the allocator
  // from moving them by itself.)
  mallopt(M_MMAP_THRESHOLD, int(std::min<std::size_t>(2 * bytes, std::size_t(32) << 20)));
  mallopt(M_TRIM_THRESHOLD, int(std::min<std::size_t>(4 * bytes, std::size_t(64) << 20)));
  // The heap grows in steps of that size, not of 128 KB: fewer calls, and
  // pages not used are never touched.
  mallopt(M_TOP_PAD, int(std::min<std::size_t>(bytes, std::size_t(16) << 20)));
}

bool LayOutHeapOnHugePages(std::size_t bytes) {
  KeepLargeBlocksInHeap(bytes);
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  // The allocator maps blocks of 32 MB and more apart from the heap at most.
  if (bytes < 2 * kHugePage || bytes > (std::size_t(30) << 20)) return false;
  // One block that lies wholly in the heap grows it; freed, it stays there
  // (the thresholds above), and the span from its first huge page to the
  // heap's end is marked.
  void* block = std::malloc(bytes);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);
  if (block == nullptr || at >= end || end - at < bytes || end - at >= 2 * bytes) return false;
  const std::uintptr_t from = (at + kHugePage - 1) & ~(kHugePage - 1);
  return from < end && madvise(reinterpret_cast<void*>(from), std::size_t(end - from), MADV_HUGEPAGE) == 0;
#else
  return false;
#endif
}

bool ProcessorHasByteShuffles() {
#if defined(__x86_64__)
  // glibc has read the processor's features already; libgcc's own probe
  // would run CPUID again in every process at start-up, a trap in a guest.
  return CPU_FEATURE_ACTIVE(SSSE3);
#else
  return false;
#endif
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/tmp";
}

OsVersion GetOsVersion() {
  // The running kernel does not change under a process: asked once.
  static const OsVersion version = [] {
    OsVersion v;
    utsname info{};
    if (uname(&info) != 0) return v;
    char* end = nullptr;
    v.major = static_cast<int>(std::strtol(info.release, &end, 10));
    if (end && *end == '.') v.minor = static_cast<int>(std::strtol(end + 1, nullptr, 10));
    return v;
  }();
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

namespace {
// From here on a block is mapped on its own, where huge pages can pay: a
// first touch of a fresh 4 KB page costs far more than clearing it, and a
// 2 MB page needs one fault where 4 KB pages need 512. Below it calloc keeps
// reusing heap memory that is already in place (clearing only that), which
// is cheaper for the small images decoded again and again.
constexpr std::size_t kMappedBlockSize = std::size_t(4) << 20;
}  // namespace

bool ZeroedMemory::Allocate(std::size_t size) {
  Release();
  if (size == 0) return false;
  if (size >= kMappedBlockSize) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return false;
    // Where the system offers huge pages on request, a large block takes
    // them: one fault per 2 MB instead of one per 4 KB page. Only a hint.
    madvise(block, size, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(block);
    mapped_ = true;
  } else {
    data_ = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (data_ == nullptr) return false;
    mapped_ = false;
  }
  size_ = size;
  return true;
}

void ZeroedMemory::Release() {
  if (data_ != nullptr) {
    if (mapped_)
      munmap(data_, size_);
    else
      std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace plat
