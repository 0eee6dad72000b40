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
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/web/http_engine.h"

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

// The fixed text of the page a request gets when its thumbnails need the
// helper and it cannot be run.
inline constexpr std::string_view kThumbnailHelperMissingText = "Thumbnail helper not installed";

// The helper is missing or of another build: the request answers a 500 page
// saying so; what() (for the log) names the file.
class EThumbnailHelperMissing : public web::EFailurePage {
 public:
  explicit EThumbnailHelperMissing(const std::string& detail)
      : web::EFailurePage(500, std::string(kThumbnailHelperMissingText), detail) {}
};

class TThumbnailHelper {
 public:
  // programFolder: the folder of the program, with its trailing '/'.
  explicit TThumbnailHelper(const std::string& programFolder);

  // Makes one thumbnail (source, destination: stored text); true when
  // written. The component's failure texts go to log. Throws
  // EThumbnailHelperMissing when the helper cannot be run.
  bool Make(const std::string& source, const std::string& destination, int width, int height, int quality,
            const std::function<void(std::string_view)>& log) const;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace search
