/*
 * Runs the thumbnail program as a child process and turns its exit status into a bool or an
 * exception. The constructor settles the path once; a folder it does not accept leaves the path
 * empty, and Make then throws before starting a child. The child's failure texts go to log before
 * a timeout or an abnormal status is thrown, so they are kept for both.
 */
#include "search-engine/thumbnail_helper.h"

#include "platform/os/process_io.h"

namespace search {

TThumbnailHelper::TThumbnailHelper(const std::string& programFolder) {
  // Only an absolute folder: a relative one would be resolved against the
  // working folder, which the program does not choose.
  if (!programFolder.empty() && programFolder.front() == '/') path_ = programFolder + kThumbnailHelperName;
}

bool TThumbnailHelper::Make(const std::string& source, const std::string& destination, int width, int height,
                            int quality, const std::function<void(std::string_view)>& log) const {
  if (path_.empty()) throw EThumbnailHelperMissing("the program's folder is not known: no thumbnail helper");
  const plat::ChildResult run =
      plat::RunChild({path_, kThumbnailHelperJob, source, destination, std::to_string(width), std::to_string(height),
                      std::to_string(quality)},
                     kThumbnailHelperSeconds, kThumbnailHelperOutputBytes, {"GATEWAY_INTERFACE"});
  // 127: the child could not run the file.
  if (!run.started || run.exitCode == 127) throw EThumbnailHelperMissing(path_ + " could not be run");
  if (run.exitCode == kThumbnailHelperRefused) throw EThumbnailHelperMissing(path_ + " refused the job: another build?");
  // Each text ends at a zero byte, but a last one without it is still logged: "a\0b" gives "a",
  // then from is 2, end becomes 3 and "b" follows.
  std::size_t from = 0;
  while (from < run.output.size()) {
    std::size_t end = run.output.find('\0', from);
    if (end == std::string::npos) end = run.output.size();
    if (log) log(std::string_view(run.output).substr(from, end - from));
    from = end + 1;
  }
  if (run.timedOut) throw EThumbnailHelperFailed("the thumbnail helper ran out of time on " + source);
  // 0 and 1 are answers about the picture; any other status left here means the helper did not
  // finish its job.
  if (run.exitCode != kThumbnailHelperMade && run.exitCode != kThumbnailHelperNotMade) {
    throw EThumbnailHelperFailed("the thumbnail helper ended abnormally (" + std::to_string(run.exitCode) + ") on " +
                                 source);
  }
  return run.exitCode == kThumbnailHelperMade;
}

}  // namespace search
