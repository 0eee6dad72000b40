/*
 * Tests how file and stream methods are handed to worker threads and how the thread list keeps
 * track of them. A method calls HandOffToWorker first; a true result means a worker will run it,
 * and false means the caller must do the work itself. Workers stay listed until they end, and
 * WaitThreads blocks until the others have gone, raising the shared abort flag first if asked. The
 * tests use promises and futures to hold workers at known points, so most results do not depend on
 * timing.
 */
#include "imaging/io/async_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using img::HandOffToWorker;
using img::TImgIOThreadKind;
using img::TImgIOThreadList;

// The flag is a plain byte that one thread sets while workers poll it, so it is read through
// atomic_ref to avoid a data race.
uint8_t ReadFlag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).load(); }

TEST(TImgIOThreadList, HandOffOnlyInAsyncModeWithAnAttachedImage) {
  TImgIOThreadList threads;
  uint8_t abortFlag = 0;
  int ran = 0;
  // Covers the three combinations in which async mode or the attached image is missing. Each must
  // return false without running the method.
  for (auto [async, attached] : {std::pair{false, false}, {false, true}, {true, false}}) {
    EXPECT_FALSE(HandOffToWorker(threads, async, attached, TImgIOThreadKind::fileName,
                                 [&ran] { ++ran; }, abortFlag));
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(threads.Count(), 0);
}

TEST(TImgIOThreadList, WorkerIsListedWhileRunningAndRunsTheMethodItself) {
  TImgIOThreadList threads;
  uint8_t abortFlag = 0;
  std::promise<void> release;
  // The worker blocks on this future, which keeps it running, and so listed, while the main thread
  // checks the count.
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> innerHandOff, seenAsWorker;
  std::thread::id workerId;

  const bool handed = HandOffToWorker(
      threads, true, true, TImgIOThreadKind::fileName,
      [&] {
        workerId = std::this_thread::get_id();
        seenAsWorker.set_value(threads.InWorkerThread());
        // The method called again from its worker does the work in place.
        innerHandOff.set_value(HandOffToWorker(threads, true, true, TImgIOThreadKind::fileName,
                                               [] {}, abortFlag));
        released.wait();
      },
      abortFlag);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(seenAsWorker.get_future().get());
  // False although async and attached are both true: being on a worker thread is enough to refuse,
  // or the method would start new workers without end.
  EXPECT_FALSE(innerHandOff.get_future().get());
  EXPECT_FALSE(threads.InWorkerThread());
  EXPECT_EQ(threads.Count(), 1);

  // Must come before WaitThreads, which would otherwise wait for a worker that is itself waiting
  // for this promise.
  release.set_value();
  threads.WaitThreads(false, abortFlag);
  EXPECT_EQ(threads.Count(), 0);
  EXPECT_EQ(abortFlag, 0);
  // Reading workerId needs no lock here, because the worker that wrote it has ended.
  EXPECT_NE(workerId, std::this_thread::get_id());
}

TEST(TImgIOThreadList, ExceptionInWorkerSetsAbortFlagAndLeavesTheList) {
  TImgIOThreadList threads;
  uint8_t abortFlag = 0;
  testing::internal::CaptureStderr();
  threads.Start(TImgIOThreadKind::stream, [] { throw std::runtime_error("bad data"); }, abortFlag);
  threads.WaitThreads(false, abortFlag);
  // Collected after the wait, so the message the worker wrote is already there.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(abortFlag, 1);
  EXPECT_EQ(threads.Count(), 0);
  EXPECT_NE(err.find("Exception in TImgIOThread.Execute"), std::string::npos);
}

TEST(TImgIOThreadList, WaitWithAbortStopsWorkersThatPollTheFlag) {
  TImgIOThreadList threads;
  uint8_t abortFlag = 0;
  std::atomic<int> started{0}, stopped{0};
  for (int i = 0; i < 4; ++i) {
    threads.Start(TImgIOThreadKind::httpAddress,
                  [&] {
                    ++started;
                    while (ReadFlag(abortFlag) == 0) std::this_thread::yield();
                    ++stopped;
                  },
                  abortFlag);
  }
  threads.WaitThreads(true, abortFlag);
  // Each worker counts itself before its first look at the flag, so all four are counted even if
  // the abort comes before they run.
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(threads.Count(), 0);
}

TEST(TImgIOThreadList, WaitFromAWorkerDoesNotWaitForItself) {
  TImgIOThreadList threads;
  uint8_t abortFlag = 0;
  std::promise<void> done;
  threads.Start(TImgIOThreadKind::fileName,
                [&] {
                  // If the worker counted itself among those to wait for, this call would never
                  // return.
                  threads.WaitThreads(false, abortFlag);
                  done.set_value();
                },
                abortFlag);
  done.get_future().wait();
  // The promise is set while the worker is still finishing, so a second wait is needed before the
  // list is sure to be empty.
  threads.WaitThreads(false, abortFlag);
  EXPECT_EQ(threads.Count(), 0);
}

TEST(TImgIOThreadList, DestructorWaitsForRunningWorkers) {
  std::atomic<bool> finished{false};
  {
    TImgIOThreadList threads;
    uint8_t abortFlag = 0;
    threads.Start(TImgIOThreadKind::metafile,
                  [&finished] {
                    // The delay makes it likely that the worker is still busy when the block ends,
                    // so the destructor has something to wait for.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    finished = true;
                  },
                  abortFlag);
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
