/*
 * Runs operations on background threads and keeps track of them until they are joined. Start adds
 * a worker whose thread enters Run; Run marks it as no longer running and wakes the waiters, and a
 * later Start, WaitThreads or the destructor joins it. The mutex guards the worker list, while a
 * caller-owned abort flag carries stop requests and failures between the threads. HandOffToWorker
 * decides whether an operation goes to a worker at all.
 */
#include "imaging/io/async_io.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>
#include <vector>

namespace img {

namespace {

// Workers poll the flag while the owner sets it: store atomically.
void SetFlag(uint8_t& flag) { std::atomic_ref<uint8_t>(flag).store(1); }

}  // namespace

TImgIOThreadList::~TImgIOThreadList() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A default id matches no running thread, so this waits for every worker. The destructor must
  // therefore not run on one of them.
  changed_.wait(lock, [this] { return CountOthersLocked(std::thread::id()) == 0; });
  JoinFinishedLocked(lock);
}

// The abort flag is captured by reference and must outlive the worker. The lock is held until the
// id is stored, so Run cannot get past its first block earlier.
void TImgIOThreadList::Start(TImgIOThreadKind kind, std::function<void()> operation,
                             uint8_t& abortFlag) {
  std::unique_lock<std::mutex> lock(mutex_);
  JoinFinishedLocked(lock);
  workers_.emplace_back();
  // The thread keeps this pointer, so worker addresses must stay stable while other workers are
  // added or erased.
  Worker* worker = &workers_.back();
  worker->kind = kind;
  try {
    worker->thread = std::thread([this, worker, op = std::move(operation), &abortFlag] {
      Run(worker, op, abortFlag);
    });
    worker->id = worker->thread.get_id();
  } catch (const std::system_error&) {
    // No thread could be made: the operation did not run.
    workers_.pop_back();
    SetFlag(abortFlag);
  }
}

void TImgIOThreadList::Run(Worker* worker, const std::function<void()>& operation,
                           uint8_t& abortFlag) {
  {
    // Start fills in the id under the lock; wait for it so InWorkerThread
    // already knows this thread when the operation asks.
    std::lock_guard<std::mutex> lock(mutex_);
    worker->id = std::this_thread::get_id();
  }
  try {
    operation();
  } catch (...) {
    std::fputs("Exception in TImgIOThread.Execute\n", stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    // Raised before running is cleared, so whoever waits for this worker finds the failure already
    // recorded.
    SetFlag(abortFlag);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker->running = false;
  }
  // Called after the lock is released; the condition variable still exists, because the destructor
  // joins this thread before the members go away.
  changed_.notify_all();
}

bool TImgIOThreadList::InWorkerThread() const {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Worker& w : workers_)
    if (w.running && w.id == self) return true;
  return false;
}

// May be called from a worker: its own entry is not counted, otherwise it would wait for itself
// forever.
void TImgIOThreadList::WaitThreads(bool abort, uint8_t& abortFlag) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Repeated after each wake-up, so a flag cleared in the meantime is raised again before the
    // next wait.
    if (abort) SetFlag(abortFlag);
    if (CountOthersLocked(self) == 0) break;
    changed_.wait(lock);
  }
  JoinFinishedLocked(lock);
}

int TImgIOThreadList::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountOthersLocked(std::thread::id());
}

int TImgIOThreadList::CountOthersLocked(std::thread::id self) const {
  int n = 0;
  for (const Worker& w : workers_)
    if (w.running && w.id != self) ++n;
  return n;
}

// Needs the lock held and returns with it held, but releases it while joining. Callers must not
// keep iterators or counts across the call.
void TImgIOThreadList::JoinFinishedLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->running) {
      // Moved out and erased under the lock, so no two callers can join the same thread.
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (finished.empty()) return;
  // A finished worker may still be leaving Run; join outside the lock it
  // last released.
  lock.unlock();
  for (std::thread& t : finished)
    if (t.joinable()) t.join();
  lock.lock();
}

// False means nothing was started and the work stays with the caller; a call made inside a worker
// thus stays on that thread. True means it was handed over, even if no thread could be created,
// which shows only in the abort flag.
bool HandOffToWorker(TImgIOThreadList& threads, bool asyncMode, bool imageAttached,
                     TImgIOThreadKind kind, std::function<void()> operation, uint8_t& abortFlag) {
  if (!asyncMode || !imageAttached || threads.InWorkerThread()) return false;
  threads.Start(kind, std::move(operation), abortFlag);
  return true;
}

}  // namespace img
