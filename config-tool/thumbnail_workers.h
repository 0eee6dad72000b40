// Thumbnails made on several cores while the build keeps its order: each job
// writes a private temporary file beside its thumbnail, and the build claims
// the results one by one in record order, which puts each file in place with
// one rename (a thumbnail is there whole or not at all). Jobs never claimed
// (the build was cancelled) leave nothing behind.
//
// Paths are Linux paths: the build maps each stored path once, before it
// submits the job, and nothing below maps it again. The temporary is the only
// one on the road: the maker writes it directly (MakeJpegThumbnail), and
// Claim's rename is the only rename.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cfg {

class ThumbnailWorkers {
 public:
  // make(source, destination) writes one thumbnail into `destination`, a
  // name no other file has, in the thumbnail's folder; true when written.
  using MakeFn = std::function<bool(const std::string& source, const std::string& destination)>;

  ThumbnailWorkers(MakeFn make, unsigned threads);
  ~ThumbnailWorkers();
  ThumbnailWorkers(const ThumbnailWorkers&) = delete;
  ThumbnailWorkers& operator=(const ThumbnailWorkers&) = delete;

  // Queues a thumbnail; source and thumb are Linux paths.
  int Submit(const std::string& source, const std::string& thumb);
  // Waits for the job and puts its file in place; false when it failed. A
  // thumbnail that appeared meanwhile (two records, one thumbnail) is kept.
  bool Claim(int ticket);
  unsigned ThreadCount() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Job {
    std::string Source, Thumb, Temp;
    bool Done = false, Ok = false, Running = false;
  };
  void Work();
  std::string TempNameFor(const std::string& thumb);

  MakeFn make_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::map<int, Job> jobs_;
  std::deque<int> queue_;
  int next_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The build's maker: the JPEG thumbnail of `source` fitted into width x
// height at `quality`, written into `destination` itself (the job's
// temporary); both are Linux paths.
bool MakeJpegThumbnail(const std::string& source, const std::string& destination, int width, int height,
                       int quality);

}  // namespace cfg
