/*
 * Runs a maker function on a fixed set of threads and hands the results back by ticket number.
 * Submit files a job in the map and queues its ticket; a worker takes the oldest ticket, runs the
 * maker without holding the lock, then records the outcome. Claim waits for that outcome, takes
 * the job out of the map and renames its temporary file. One mutex guards the map, the queue and
 * the stop flag, while wake_ rouses workers and done_ rouses claimers.
 */
#include "config-tool/thumbnail_workers.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "catalogue/thumbnail_maker.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"

namespace cfg {

ThumbnailWorkers::ThumbnailWorkers(MakeFn make, unsigned threads) : make_(std::move(make)) {
  // With no worker a Claim would wait forever, so zero becomes one.
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ThumbnailWorkers::~ThumbnailWorkers() {
  {
    // Clearing the queue drops jobs not yet started; a job already in the maker runs to its end.
    // Dropped jobs never become Done, so no Claim may still be waiting here.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  // After the joins no worker touches the map, so no lock is needed. A finished job still listed
  // was never claimed and its temporary file goes; a failed one was removed by its worker.
  for (auto& [ticket, job] : jobs_)
    if (job.Ok) plat::DeleteFile(job.Temp);
}

std::string ThumbnailWorkers::TempNameFor(const std::string& thumb) {
  // Shared by every instance in the process, so two pools writing into one folder still get
  // different names; the process id keeps two processes apart.
  static std::atomic<unsigned> counter{0};
  // Same folder (one rename puts it in place), same extension (it picks the
  // format), a name no catalogue file has.
  return plat::ParentFolder(thumb) + "/.lumora-thumb-" + std::to_string(plat::ProcessId()) + "-" +
         std::to_string(counter.fetch_add(1)) + "_thb.jpg";
}

int ThumbnailWorkers::Submit(const std::string& source, const std::string& thumb) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int ticket = next_++;
  Job& job = jobs_[ticket];
  job.Source = source;
  job.Thumb = thumb;
  job.Temp = TempNameFor(thumb);
  // The ticket is queued after its job is filled in, under the same lock, so a worker never sees
  // half a job.
  queue_.push_back(ticket);
  wake_.notify_one();
  return ticket;
}

void ThumbnailWorkers::Work() {
  for (;;) {
    std::string source, temp, why;
    int ticket = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ended with an empty queue, which can only mean stopping_.
      if (queue_.empty()) return;
      ticket = queue_.front();
      queue_.pop_front();
      Job& job = jobs_[ticket];
      job.Running = true;
      // Copies, because the maker runs unlocked while other threads change the map.
      source = job.Source;
      temp = job.Temp;
    }
    bool ok = false;
    // An exception leaving a thread function would end the whole program; here it becomes a failed
    // job.
    try {
      ok = make_(source, temp, why);
    } catch (const std::exception& e) {
      ok = false;
      why = e.what();
    } catch (...) {
      ok = false;
    }
    // Clears a partly written file before the job is marked Done, so Claim has nothing to remove
    // for a failed job.
    if (!ok) plat::DeleteFile(temp);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Job& job = jobs_[ticket];
      job.Done = true;
      job.Ok = ok;
      job.Why = std::move(why);
    }
    // Several claimers may wait for different tickets on this one condition, so all are woken to
    // check their own.
    done_.notify_all();
  }
}

bool ThumbnailWorkers::Claim(int ticket, std::string* why) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = jobs_.find(ticket);
  // A ticket is good for one claim: the entry is erased below, and a second claim ends here.
  if (it == jobs_.end()) return false;
  // The wait releases the mutex, but map iterators survive insertions and the erasure of other
  // entries, so `it` stays valid.
  done_.wait(lock, [&] { return it->second.Done; });
  Job job = std::move(it->second);
  jobs_.erase(it);
  // The rename needs no shared state, so workers and Submit can go on meanwhile.
  lock.unlock();
  if (!job.Ok) {
    if (why) *why = job.Why.empty() ? "the thumbnail could not be made" : job.Why;
    return false;
  }
  // Never over an existing file: another record (or process) made it first.
  const bool moved = plat::MoveFile(job.Temp, job.Thumb);
  // Read at once, before the deletion below can replace the error code.
  const int error = moved ? 0 : plat::GetLastOSError();
  if (!moved) plat::DeleteFile(job.Temp);
  if (moved || plat::FileExists(job.Thumb)) return true;
  if (why) *why = "the thumbnail " + job.Thumb + " could not be put in place (" + std::strerror(error) + ")";
  return false;
}

bool MakeJpegThumbnail(const std::string& source, const std::string& destination, int width, int height,
                       int quality, std::string* why) {
  catalogue::TImgFunctions functions;
  functions.ImageIO().NativeFileNames = true;
  functions.ImageIO().SaveInPlace = true;
  const catalogue::ThumbnailOutcome outcome =
      catalogue::MakeThumbnailFile(functions, source, destination, width, height, quality);
  if (outcome.ok()) return true;
  if (why == nullptr) return false;
  // Adds the detail when there is one: "the picture cannot be read" with detail "I/O error" gives
  // "the picture cannot be read (I/O error)".
  const auto with = [&outcome](std::string text) {
    return outcome.Detail.empty() ? text : text + " (" + outcome.Detail + ")";
  };
  using catalogue::ThumbnailProblem;
  switch (outcome.Problem) {
    case ThumbnailProblem::kMissing:
      *why = "the picture does not exist";
      break;
    case ThumbnailProblem::kUnreadable:
      *why = with("the picture cannot be read");
      break;
    case ThumbnailProblem::kEmptyFile:
      *why = "the picture is an empty file";
      break;
    // Splitting at the last ": " keeps a folder name that contains one: "/pics/a: b: denied" gives
    // folder "/pics/a: b" and reason "denied".
    case ThumbnailProblem::kFolderNotWritable: {
      // Detail: "folder: reason".
      const std::size_t colon = outcome.Detail.rfind(": ");
      *why = colon == std::string::npos ? with("the thumbnail folder cannot be written")
                                        : "the thumbnail folder " + outcome.Detail.substr(0, colon) +
                                              " cannot be written (" + outcome.Detail.substr(colon + 2) + ")";
      break;
    }
    case ThumbnailProblem::kNotWritten:
      *why = with("the thumbnail could not be written");
      break;
    default: {
      // "(damaged JPEG: what the decoder said)"
      std::string what = catalogue::ThumbnailProblemText(catalogue::ThumbnailOutcome{outcome.Problem, {}});
      if (!outcome.Detail.empty()) what += ": " + outcome.Detail;
      *why = "the picture could not be decoded (" + what + ")";
      break;
    }
  }
  return false;
}

}  // namespace cfg
