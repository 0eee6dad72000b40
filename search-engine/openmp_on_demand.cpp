// lumorafind's statically linked build without the OpenMP runtime at start-up.
//
// The camera-raw decoder runs a few of its loops on several threads through
// the compiler's OpenMP runtime, whose calls are below. Linked in, the runtime
// read its settings from the environment and the processor count from the
// system at the start of every request, though only a raw image ever needs
// it. These definitions stand in for the calls the decoder makes: the first
// parallel region loads the installed runtime (libgomp.so.1) and every call
// from then on goes to it. Without it, each region runs on the calling thread
// alone, a team of one, which computes the same image.
#include <atomic>
#include <cstdio>

#include "platform/os/system.h"

namespace {

constexpr const char* kLibraryName = "libgomp.so.1";

struct TOpenMpCalls {
  void (*Parallel)(void (*)(void*), void*, unsigned, unsigned) = nullptr;
  void (*Barrier)() = nullptr;
  void (*CriticalStart)() = nullptr;
  void (*CriticalEnd)() = nullptr;
  void (*CriticalNameStart)(void**) = nullptr;
  void (*CriticalNameEnd)(void**) = nullptr;
  void (*LoopEnd)() = nullptr;
  void (*LoopEndNowait)() = nullptr;
  bool (*DynamicStart)(long, long, long, long, long*, long*) = nullptr;
  bool (*DynamicNext)(long*, long*) = nullptr;
  bool (*GuidedStart)(long, long, long, long, long*, long*) = nullptr;
  bool (*GuidedNext)(long*, long*) = nullptr;
  int (*NumThreads)() = nullptr;
  int (*ThreadNum)() = nullptr;
};

TOpenMpCalls LoadOpenMpCalls() {
  void* library = plat::LoadSharedLibrary(kLibraryName);
  TOpenMpCalls found;
  if (library != nullptr && plat::FindSharedLibraryCall(library, "GOMP_parallel", found.Parallel) &&
      plat::FindSharedLibraryCall(library, "GOMP_barrier", found.Barrier) &&
      plat::FindSharedLibraryCall(library, "GOMP_critical_start", found.CriticalStart) &&
      plat::FindSharedLibraryCall(library, "GOMP_critical_end", found.CriticalEnd) &&
      plat::FindSharedLibraryCall(library, "GOMP_critical_name_start", found.CriticalNameStart) &&
      plat::FindSharedLibraryCall(library, "GOMP_critical_name_end", found.CriticalNameEnd) &&
      plat::FindSharedLibraryCall(library, "GOMP_loop_end", found.LoopEnd) &&
      plat::FindSharedLibraryCall(library, "GOMP_loop_end_nowait", found.LoopEndNowait) &&
      plat::FindSharedLibraryCall(library, "GOMP_loop_nonmonotonic_dynamic_start", found.DynamicStart) &&
      plat::FindSharedLibraryCall(library, "GOMP_loop_nonmonotonic_dynamic_next", found.DynamicNext) &&
      plat::FindSharedLibraryCall(library, "GOMP_loop_nonmonotonic_guided_start", found.GuidedStart) &&
      plat::FindSharedLibraryCall(library, "GOMP_loop_nonmonotonic_guided_next", found.GuidedNext) &&
      plat::FindSharedLibraryCall(library, "omp_get_num_threads", found.NumThreads) &&
      plat::FindSharedLibraryCall(library, "omp_get_thread_num", found.ThreadNum)) {
    return found;
  }
  std::fprintf(stderr, "lumorafind: %s could not be loaded: camera-raw images are decoded on one thread\n",
               kLibraryName);
  return {};
}

// Set by the first parallel region: all the calls, or none (a team of one).
// Before it every call answers as the runtime does outside a region.
std::atomic<const TOpenMpCalls*> loaded{nullptr};

const TOpenMpCalls& LoadOnce() {
  static const TOpenMpCalls calls = LoadOpenMpCalls();
  loaded.store(&calls, std::memory_order_release);
  return calls;
}

const TOpenMpCalls* Loaded() {
  const TOpenMpCalls* c = loaded.load(std::memory_order_acquire);
  return c != nullptr && c->Parallel != nullptr ? c : nullptr;
}

// A worksharing loop's first share. A team of one takes the whole range,
// [start, end) stepping by incr, when it holds any iteration; its next share
// is none.
using TLoopStart = bool (*TOpenMpCalls::*)(long, long, long, long, long*, long*);
using TLoopNext = bool (*TOpenMpCalls::*)(long*, long*);

bool LoopStart(TLoopStart call, long start, long end, long incr, long chunk, long* first, long* last) {
  if (const TOpenMpCalls* c = Loaded()) return (c->*call)(start, end, incr, chunk, first, last);
  if (incr > 0 ? start >= end : start <= end) return false;
  *first = start;
  *last = end;
  return true;
}

bool LoopNext(TLoopNext call, long* first, long* last) {
  if (const TOpenMpCalls* c = Loaded()) return (c->*call)(first, last);
  return false;
}

}  // namespace

extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags) {
  const TOpenMpCalls& c = LoadOnce();
  if (c.Parallel != nullptr) {
    c.Parallel(fn, data, threads, flags);
  } else {
    fn(data);
  }
}

void GOMP_barrier() {
  if (const TOpenMpCalls* c = Loaded()) c->Barrier();
}

void GOMP_critical_start() {
  if (const TOpenMpCalls* c = Loaded()) c->CriticalStart();
}

void GOMP_critical_end() {
  if (const TOpenMpCalls* c = Loaded()) c->CriticalEnd();
}

void GOMP_critical_name_start(void** name) {
  if (const TOpenMpCalls* c = Loaded()) c->CriticalNameStart(name);
}

void GOMP_critical_name_end(void** name) {
  if (const TOpenMpCalls* c = Loaded()) c->CriticalNameEnd(name);
}

void GOMP_loop_end() {
  if (const TOpenMpCalls* c = Loaded()) c->LoopEnd();
}

void GOMP_loop_end_nowait() {
  if (const TOpenMpCalls* c = Loaded()) c->LoopEndNowait();
}

bool GOMP_loop_nonmonotonic_dynamic_start(long start, long end, long incr, long chunk, long* first, long* last) {
  return LoopStart(&TOpenMpCalls::DynamicStart, start, end, incr, chunk, first, last);
}

bool GOMP_loop_nonmonotonic_dynamic_next(long* first, long* last) {
  return LoopNext(&TOpenMpCalls::DynamicNext, first, last);
}

bool GOMP_loop_nonmonotonic_guided_start(long start, long end, long incr, long chunk, long* first, long* last) {
  return LoopStart(&TOpenMpCalls::GuidedStart, start, end, incr, chunk, first, last);
}

bool GOMP_loop_nonmonotonic_guided_next(long* first, long* last) {
  return LoopNext(&TOpenMpCalls::GuidedNext, first, last);
}

int omp_get_num_threads() {
  if (const TOpenMpCalls* c = Loaded()) return c->NumThreads();
  return 1;
}

int omp_get_thread_num() {
  if (const TOpenMpCalls* c = Loaded()) return c->ThreadNum();
  return 0;
}

}  // extern "C"
