// lumorafind's thumbnail helper: the image work of the search engine (the
// format registry, its readers, the decoders and their libraries) is a
// program of its own, lumorafind-thumbnails, installed beside lumorafind and
// run for each thumbnail a request makes. A search page then starts without
// the image libraries: their code and their pointer tables, relocated at
// every start when they were linked into lumorafind, stay out of it. A
// decoder that fails on a damaged image ends the helper, not the page.
//
// The helper is found only beside the program (an absolute path from the
// program's own file name), never through a search path. It takes its job
// from its arguments and refuses to run as a CGI program (the web server
// sets GATEWAY_INTERFACE for every CGI program; lumorafind runs the helper
// without it), so a request that names it gets no thumbnail written.
//
// A helper that is missing, refuses its job, ends abnormally or runs out of
// time costs only the pictures it was run for: the caller shows the default
// thumbnail for them and still serves the page.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace search {

inline constexpr const char* kThumbnailHelperName = "lumorafind-thumbnails";
// The helper's first argument: the version of its command line.
inline constexpr const char* kThumbnailHelperJob = "--thumbnail-job-1";
// Its exit statuses; its standard output carries the thumbnail component's
// failure texts, each ended by a zero byte.
inline constexpr int kThumbnailHelperMade = 0;
inline constexpr int kThumbnailHelperNotMade = 1;
inline constexpr int kThumbnailHelperRefused = 2;
// The bounds on one thumbnail (seconds of wall or CPU time; bytes of texts).
inline constexpr double kThumbnailHelperSeconds = 120;
inline constexpr std::size_t kThumbnailHelperOutputBytes = 64 * 1024;

// The helper did not do its job on one picture (it ended abnormally or ran
// out of time); what() says which and why, for the log.
class EThumbnailHelperFailed : public std::runtime_error {
 public:
  explicit EThumbnailHelperFailed(const std::string& detail) : std::runtime_error(detail) {}
};

// The helper is missing or of another build: no picture of the request can
// be made by it. what() names the file, for the log.
class EThumbnailHelperMissing : public EThumbnailHelperFailed {
 public:
  explicit EThumbnailHelperMissing(const std::string& detail) : EThumbnailHelperFailed(detail) {}
};

class TThumbnailHelper {
 public:
  // programFolder: the folder of the program, with its trailing '/'.
  explicit TThumbnailHelper(const std::string& programFolder);

  // Makes one thumbnail (source, destination: stored text); true when
  // written, false when the component could not make it (its failure texts
  // go to log). Throws EThumbnailHelperMissing when the helper cannot be
  // run, EThumbnailHelperFailed when it ended abnormally or ran out of time.
  bool Make(const std::string& source, const std::string& destination, int width, int height, int quality,
            const std::function<void(std::string_view)>& log) const;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace search
