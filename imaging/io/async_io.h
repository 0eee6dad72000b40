// Worker threads of the image I/O object. In asynchronous mode (and only with
// an attached image) a load or save is handed to a worker, which calls the
// same method again; seeing that it already runs on one of the object's
// workers, the method then does the work itself.
//
// Contract and invariants:
// - TImgIOThreadList is one I/O object's list of running workers; every
//   change and every look at it happens under its own mutex.
// - A worker is listed from Start until its operation has returned (or
//   thrown); an exception is reported on stderr as
//   "Exception in TImgIOThread.Execute" and sets the object's abort flag.
// - The abort flag is written only under the list's mutex by this file.
// - WaitThreads returns once no other worker is running; called from a worker
//   it does not wait for that worker itself. The destructor waits (without
//   asking the workers to stop) and joins every thread, so no worker outlives
//   its list.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace img {

// The call a worker makes; kept for diagnostics, the call itself is the
// function handed to Start.
enum class TImgIOThreadKind : int {
  fileName = 0,           // LoadFromFile, SaveToFile
  stream = 1,             // LoadFromStream and the stream saves
  fileNameCounted = 2,    // LoadGifFile, LoadTiffFile
  streamCounted = 4,      // LoadGifStream, LoadTiffStream
  fileNameAndFormat = 5,  // LoadFileAsType
  streamAndFormat = 6,    // LoadStreamAsType, SaveStreamAsType
  aviFrame = 8,           // ReadAVIFrame
  metafile = 9,           // ImportMetafile
  httpAddress = 10,       // LoadFromHttp
};

class TImgIOThreadList {
 public:
  TImgIOThreadList() = default;
  ~TImgIOThreadList();
  TImgIOThreadList(const TImgIOThreadList&) = delete;
  TImgIOThreadList& operator=(const TImgIOThreadList&) = delete;

  // Lists and starts a worker that runs `operation`. `abortFlag` is the I/O
  // object's flag, set to 1 when the operation throws; it must outlive the
  // list.
  void Start(TImgIOThreadKind kind, std::function<void()> operation, uint8_t& abortFlag);

  // Whether the calling thread is one of the listed workers.
  bool InWorkerThread() const;

  // Waits until no worker (other than the caller) runs. With `abort`, the
  // flag is set to 1 each time the count is looked at, so workers that poll
  // it stop early.
  void WaitThreads(bool abort, uint8_t& abortFlag);

  // Workers running now.
  int Count() const;

 private:
  struct Worker {
    std::thread thread;
    std::thread::id id;
    TImgIOThreadKind kind = TImgIOThreadKind::fileName;
    bool running = true;
  };
  void Run(Worker* worker, const std::function<void()>& operation, uint8_t& abortFlag);
  int CountOthersLocked(std::thread::id self) const;
  void JoinFinishedLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
};

// The hand-off every asynchronous-capable method starts with: when the object
// is in asynchronous mode, works on an attached image and the caller is not
// already one of its workers, `operation` goes to a new worker and the result
// is true (the method returns at once). Otherwise false: do the work now.
bool HandOffToWorker(TImgIOThreadList& threads, bool asyncMode, bool imageAttached,
                     TImgIOThreadKind kind, std::function<void()> operation, uint8_t& abortFlag);

}  // namespace img
