// The pictures whose thumbnail the search engine could not make on the fly
// (a damaged or empty picture, one the helper died on), kept in a file the
// web server writes beside its log. Without it every request that shows
// such a picture runs the helper on it again, and a text search that should
// take milliseconds takes a decode per bad picture.
//
// A picture is remembered with its size and modification time (to the
// nanosecond): once either changes it is tried again. One line a picture,
// "<size> <time> <path>", appended whole under an exclusive lock on the
// file, so CGI processes that fail on the same picture at once note it once
// (and the one that notes it logs it). Readers take no lock: a line cut
// short by a writer that is still writing is not a line yet. Past kMaxBytes
// the file starts again empty: it is a memory of failures, not a record,
// and a forgotten picture costs one more attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace search {

// The memory's name, in the log's folder (which the web server must be able
// to write, and which is never served).
inline constexpr const char* kThumbnailFailuresName = "thumbnail-failures.log";

class TThumbnailFailures {
 public:
  static constexpr std::int64_t kMaxBytes = std::int64_t{1} << 20;

  // file gives the memory's Linux path when it is first needed; an empty
  // path remembers nothing.
  explicit TThumbnailFailures(std::function<std::string()> file) : fileOf_(std::move(file)) {}

  // Whether the picture (Linux path) failed before and has not changed since.
  bool FailedBefore(const std::string& picture);
  // Notes that the picture, as it is now, failed: true when it was not noted
  // so before (by this process or another), that is when the caller should
  // log it; also true when it cannot be noted.
  bool Remember(const std::string& picture);

 private:
  const std::string& File();
  void Load();

  std::function<std::string()> fileOf_;
  std::string file_;
  bool fileKnown_ = false;
  bool loaded_ = false;
  // Path -> "<size> <time>" as last noted.
  std::map<std::string, std::string> stamps_;
};

// A picture's size and modification time as the memory keeps them; empty
// when it cannot be read.
std::string PictureStamp(const std::string& picture);

}  // namespace search
