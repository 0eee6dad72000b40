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
  // make(source, destination, why) writes one thumbnail into `destination`,
  // a name no other file has, in the thumbnail's folder; true when written,
  // else `why` says what failed, for the operator.
  using MakeFn = std::function<bool(const std::string& source, const std::string& destination, std::string& why)>;

  ThumbnailWorkers(MakeFn make, unsigned threads);
  ~ThumbnailWorkers();
  ThumbnailWorkers(const ThumbnailWorkers&) = delete;
  ThumbnailWorkers& operator=(const ThumbnailWorkers&) = delete;

  // Queues a thumbnail; source and thumb are Linux paths.
  int Submit(const std::string& source, const std::string& thumb);
  // Waits for the job and puts its file in place; false when it failed. A
  // thumbnail that appeared meanwhile (two records, one thumbnail) is kept.
  // On failure `why` (when given) says what failed.
  bool Claim(int ticket, std::string* why = nullptr);
  unsigned ThreadCount() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Job {
    std::string Source, Thumb, Temp, Why;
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
// temporary); both are Linux paths. On failure `why` (when given) names
// what failed: the picture (missing, unreadable, empty, not decodable: not
// a picture, a damaged JPEG or other picture) or the thumbnail's folder
// (not writable; found before any decoding).
bool MakeJpegThumbnail(const std::string& source, const std::string& destination, int width, int height,
                       int quality, std::string* why = nullptr);

}  // namespace cfg
