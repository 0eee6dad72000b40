// Ordering by what a thread is doing rather than by sleeping: a test that
// needs "thread T is now waiting (for a lock, a pause between retries)"
// before it lets the other side go on looks at the system call the kernel
// shows T blocked in (/proc/self/task/<tid>/syscall), so the order holds on
// a machine of any speed and load.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace lumora_test {

// The calls a thread waits in: a lock or condition (futex) and a pause.
inline constexpr long kFutexCall = SYS_futex;
inline constexpr std::initializer_list<long> kPauseCalls = {SYS_clock_nanosleep, SYS_nanosleep};

inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The number of the system call thread tid of this process is blocked in;
// -1 while it runs or is outside the kernel.
inline long BlockedCall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// Waits until thread tid is seen blocked in one of `calls`, looking every
// millisecond; false when `limit` passes first (or `stop` is set).
inline bool WaitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls,
                               std::chrono::seconds limit = std::chrono::seconds(300),
                               const std::atomic<bool>* stop = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && (stop == nullptr || !*stop)) {
    const long call = BlockedCall(tid);
    for (long c : calls) {
      if (call == c) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs `then` on a thread of its own as soon as the calling thread is seen
// pausing (between the retries of a lock it waits for). Finish() stops the
// watch and tells whether `then` ran; the destructor finishes too.
class TWhenPausing {
 public:
  explicit TWhenPausing(std::function<void()> then)
      : watched_(CurrentThreadId()), watcher_([this, then = std::move(then)] {
          if (WaitUntilBlockedIn(watched_, kPauseCalls, std::chrono::seconds(300), &stop_)) {
            seen_ = true;
            then();
          }
        }) {}
  ~TWhenPausing() { Finish(); }
  TWhenPausing(const TWhenPausing&) = delete;
  TWhenPausing& operator=(const TWhenPausing&) = delete;
  bool Finish() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    return seen_;
  }

 private:
  pid_t watched_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::thread watcher_;
};

}  // namespace lumora_test
