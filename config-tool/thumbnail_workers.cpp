#include "config-tool/thumbnail_workers.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "catalogue/img_functions.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"

namespace cfg {

ThumbnailWorkers::ThumbnailWorkers(MakeFn make, unsigned threads) : make_(std::move(make)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ThumbnailWorkers::~ThumbnailWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  for (auto& [ticket, job] : jobs_)
    if (job.Ok) plat::DeleteFile(job.Temp);
}

std::string ThumbnailWorkers::TempNameFor(const std::string& thumb) {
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
      if (queue_.empty()) return;
      ticket = queue_.front();
      queue_.pop_front();
      Job& job = jobs_[ticket];
      job.Running = true;
      source = job.Source;
      temp = job.Temp;
    }
    bool ok = false;
    try {
      ok = make_(source, temp, why);
    } catch (const std::exception& e) {
      ok = false;
      why = e.what();
    } catch (...) {
      ok = false;
    }
    if (!ok) plat::DeleteFile(temp);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Job& job = jobs_[ticket];
      job.Done = true;
      job.Ok = ok;
      job.Why = std::move(why);
    }
    done_.notify_all();
  }
}

bool ThumbnailWorkers::Claim(int ticket, std::string* why) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = jobs_.find(ticket);
  if (it == jobs_.end()) return false;
  done_.wait(lock, [&] { return it->second.Done; });
  Job job = std::move(it->second);
  jobs_.erase(it);
  lock.unlock();
  if (!job.Ok) {
    if (why) *why = job.Why.empty() ? "the thumbnail could not be made" : job.Why;
    return false;
  }
  // Never over an existing file: another record (or process) made it first.
  const bool moved = plat::MoveFile(job.Temp, job.Thumb);
  const int error = moved ? 0 : plat::GetLastOSError();
  if (!moved) plat::DeleteFile(job.Temp);
  if (moved || plat::FileExists(job.Thumb)) return true;
  if (why) *why = "the thumbnail " + job.Thumb + " could not be put in place (" + std::strerror(error) + ")";
  return false;
}

namespace {

std::string Reason(const std::string& what, int error) { return what + " (" + std::strerror(error) + ")"; }

}  // namespace

bool MakeJpegThumbnail(const std::string& source, const std::string& destination, int width, int height,
                       int quality, std::string* why) {
  std::string scratch;
  std::string& reason = why ? *why : scratch;
  // What the component would only call a load or save error is told here:
  // the picture's own state first, then whether the folder takes the file
  // (before any decoding, so an unwritable folder costs no work).
  std::string nothing;
  const int unread = plat::ReadSmallFile(source, 0, nothing);  // opened, not read
  if (unread != 0 && unread != EFBIG) {
    reason = unread == ENOENT ? "the picture does not exist" : Reason("the picture cannot be read", unread);
    return false;
  }
  if (!plat::CreateNewFile(destination, 0666).IsOpen()) {
    reason = Reason("the thumbnail folder " + plat::ParentFolder(destination) + " cannot be written",
                    plat::GetLastOSError());
    return false;
  }
  std::vector<std::string> log;
  catalogue::TImgFunctions functions;
  functions.OnErrorLog = [&log](catalogue::TImgFunctions*, const std::string& text) { log.push_back(text); };
  functions.ImageIO().NativeFileNames = true;
  functions.ImageIO().SaveInPlace = true;
  if (functions.CreateThumbnail(source, destination, width, height, quality, 2, true, false, true)) return true;
  std::string texts;
  for (const std::string& text : log)
    if (text != "Thumb creation error") texts += (texts.empty() ? "" : "; ") + text;  // says nothing more
  const bool saving = texts.find("Sav") != std::string::npos || texts.find("sav") != std::string::npos;
  reason = saving ? "the thumbnail could not be written" : "the picture could not be decoded";
  if (!texts.empty()) reason += " (" + texts + ")";
  return false;
}

}  // namespace cfg
