// Process, thread, clock, memory and host facts, and the retry policy of the
// lock loops.
//
// platform/os is the only place in the programs that calls POSIX: every
// other layer reaches files, clocks, processes and memory through these
// headers (files.h, paths.h, system.h, last_error.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace plat {

std::uint32_t ProcessId();
std::uint32_t ThreadId();  // the kernel's thread id (gettid)
// Milliseconds of CLOCK_MONOTONIC, wrapping at 2^32 like GetTickCount.
std::uint32_t TickCount();
void SleepMilliseconds(std::int64_t milliseconds);

// The host name, at most 15 characters (the length a Windows computer name has).
std::string ComputerName();

// A shared library loaded at run time by its file name ("libcurl.so.4") with
// its symbols bound now and kept to itself; it stays loaded for the life of
// the process, as handles from it may be in use anywhere. nullptr when it is
// missing or does not load.
void* LoadSharedLibrary(const char* fileName);
// The address of a symbol of a library LoadSharedLibrary gave; nullptr when
// the library has no such symbol.
void* SharedLibrarySymbol(void* library, const char* name);
// The same for a function, as a pointer of type F; false when it is missing.
template <typename F>
bool FindSharedLibraryCall(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(SharedLibrarySymbol(library, name));
  return call != nullptr;
}

// The wall clock in the local time zone, to the millisecond.
struct LocalDateTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 0;  // 0 Sunday to 6 Saturday
};
LocalDateTime LocalNow();

// Bytes of physical memory not in use now; 0 when the system does not say.
std::int64_t AvailablePhysicalMemory();

// For a short-lived process that takes and frees buffers of up to `bytes`:
// they come from the heap and stay in it when freed, so one taken again
// reuses pages already touched instead of a fresh mapping faulted in page by
// page. Nothing is made present ahead: a page is faulted in when first used,
// and one never used costs nothing.
// A later call with fewer bytes keeps what an earlier one set.
void KeepLargeBlocksInHeap(std::size_t bytes);
// As KeepLargeBlocksInHeap, for a process that answers one request and
// ends: the heap is grown once, `bytes` deep (4 to 30 MB), and that span is
// asked for huge pages. Such a process touches tens of MB of fresh heap
// once, and where each page's first touch is dear (a virtual machine's
// shadow page tables) the faults cost more than its work; a huge page takes
// one fault for 512. False when the heap could not be laid out so (the
// allocator is not glibc's, or the heap would not grow in place); the
// blocks are kept in the heap either way. Call before the heap is in use.
bool LayOutHeapOnHugePages(std::size_t bytes);
// Asks for huge pages over the whole pages of a block of this process's
// memory: a hint, left alone where the system gives none.
void AdviseHugePages(void* block, std::size_t bytes);

// Whether the processor has SSSE3's byte shuffle (PSHUFB).
bool ProcessorHasByteShuffles();

// A block of zero bytes that the caller owns, never cleared by a pass of
// our own: a block that its user overwrites whole (a decoded image) has its
// pages touched once, not twice. Blocks of 4 MB and more are fresh
// anonymous mappings (the kernel hands out zero pages as they are first
// touched, on huge pages where the system offers them on request); smaller
// ones come from calloc. Move-only; freed on destruction.
class ZeroedMemory {
 public:
  ZeroedMemory() = default;
  ~ZeroedMemory() { Release(); }
  ZeroedMemory(ZeroedMemory&& other) noexcept { Take(other); }
  ZeroedMemory& operator=(ZeroedMemory&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  ZeroedMemory(const ZeroedMemory&) = delete;
  ZeroedMemory& operator=(const ZeroedMemory&) = delete;

  // Replaces the block with `size` zero bytes (at least 16-byte aligned).
  // False, with nothing held, when the memory is not there or size is 0.
  bool Allocate(std::size_t size);
  void Release();
  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  void Take(ZeroedMemory& other) {
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = false;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

// The user's home folder: $HOME when it is an absolute path, else the
// password database's entry, else "/tmp".
std::string HomeFolder();

struct OsVersion {
  int major = 0;
  int minor = 0;
  int platformId = 2;  // always the NT family here
};
// The kernel release (uname) as major.minor.
OsVersion GetOsVersion();

// The file layer's lock loops ("up to 32767 tries, 3 ms apart"). Tests shorten
// them; the policy is process-wide.
struct RetryPolicy {
  int attempts = 32767;
  std::chrono::milliseconds pause{3};
};
RetryPolicy LockRetryPolicy();
void SetLockRetryPolicy(const RetryPolicy& policy);

class ScopedRetryPolicy {
 public:
  explicit ScopedRetryPolicy(const RetryPolicy& policy) : saved_(LockRetryPolicy()) {
    SetLockRetryPolicy(policy);
  }
  ~ScopedRetryPolicy() { SetLockRetryPolicy(saved_); }
  ScopedRetryPolicy(const ScopedRetryPolicy&) = delete;
  ScopedRetryPolicy& operator=(const ScopedRetryPolicy&) = delete;

 private:
  RetryPolicy saved_;
};

// Calls attempt() up to policy.attempts times, pausing between tries (not
// after the last); true as soon as one attempt succeeds.
template <typename Attempt>
bool RetryWithPause(Attempt&& attempt, const RetryPolicy& policy = LockRetryPolicy()) {
  for (int i = 0; i < policy.attempts; ++i) {
    if (i > 0 && policy.pause.count() > 0) std::this_thread::sleep_for(policy.pause);
    if (attempt()) return true;
  }
  return false;
}

}  // namespace plat
