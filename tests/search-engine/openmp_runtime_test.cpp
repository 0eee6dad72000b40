// lumorafind's stand-ins for the OpenMP runtime's calls: a parallel region
// reaches the installed runtime, which runs it on the team asked for, and
// the worksharing loops and critical sections inside it work through them.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

extern "C" {
void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags);
void GOMP_barrier();
void GOMP_critical_start();
void GOMP_critical_end();
void GOMP_critical_name_start(void** name);
void GOMP_critical_name_end(void** name);
void GOMP_loop_end();
void GOMP_loop_end_nowait();
bool GOMP_loop_nonmonotonic_dynamic_start(long start, long end, long incr, long chunk, long* first, long* last);
bool GOMP_loop_nonmonotonic_dynamic_next(long* first, long* last);
bool GOMP_loop_nonmonotonic_guided_start(long start, long end, long incr, long chunk, long* first, long* last);
bool GOMP_loop_nonmonotonic_guided_next(long* first, long* last);
int omp_get_num_threads();
int omp_get_thread_num();
}

namespace {

constexpr int kTeam = 3;
constexpr long kIterations = 200;

struct TShared {
  std::atomic<int> teamSizes[kTeam + 1] = {};
  std::atomic<int> threadSeen[kTeam + 1] = {};
  std::atomic<int> dynamicHits[kIterations] = {};
  std::atomic<int> guidedHits[kIterations] = {};
  int plainCount = 0;  // guarded by the unnamed critical section
  int namedCount = 0;  // guarded by the named one
  void* name = nullptr;
};

void Region(void* data) {
  TShared& s = *static_cast<TShared*>(data);
  const int size = omp_get_num_threads(), me = omp_get_thread_num();
  if (size >= 1 && size <= kTeam) s.teamSizes[size]++;
  if (me >= 0 && me < kTeam) s.threadSeen[me]++;
  long first = 0, last = 0;
  if (GOMP_loop_nonmonotonic_dynamic_start(0, kIterations, 1, 7, &first, &last)) {
    do {
      for (long i = first; i < last; ++i) s.dynamicHits[i]++;
    } while (GOMP_loop_nonmonotonic_dynamic_next(&first, &last));
  }
  GOMP_loop_end();
  if (GOMP_loop_nonmonotonic_guided_start(0, kIterations, 1, 3, &first, &last)) {
    do {
      for (long i = first; i < last; ++i) s.guidedHits[i]++;
    } while (GOMP_loop_nonmonotonic_guided_next(&first, &last));
  }
  GOMP_loop_end_nowait();
  GOMP_barrier();
  GOMP_critical_start();
  ++s.plainCount;
  GOMP_critical_end();
  GOMP_critical_name_start(&s.name);
  ++s.namedCount;
  GOMP_critical_name_end(&s.name);
}

TEST(OpenMpRuntime, RegionsRunOnTheInstalledRuntimesTeam) {
  TShared s;
  GOMP_parallel(Region, &s, kTeam, 0);
  EXPECT_EQ(s.teamSizes[kTeam].load(), kTeam);
  for (int t = 0; t < kTeam; ++t) EXPECT_EQ(s.threadSeen[t].load(), 1) << t;
  for (long i = 0; i < kIterations; ++i) {
    EXPECT_EQ(s.dynamicHits[i].load(), 1) << i;
    EXPECT_EQ(s.guidedHits[i].load(), 1) << i;
  }
  EXPECT_EQ(s.plainCount, kTeam);
  EXPECT_EQ(s.namedCount, kTeam);
  // Outside a region the team is the calling thread alone.
  EXPECT_EQ(omp_get_num_threads(), 1);
  EXPECT_EQ(omp_get_thread_num(), 0);
}

}  // namespace
