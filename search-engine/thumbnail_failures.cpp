#include "search-engine/thumbnail_failures.h"

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/os/files.h"

namespace search {
namespace {

// The lines of the memory: later lines of a path replace earlier ones; an
// unfinished last line is left out.
void ParseLines(std::string_view text, std::map<std::string, std::string>& stamps) {
  std::size_t from = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; from = end + 1, end = text.find('\n', from)) {
    const std::string_view line = text.substr(from, end - from);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || second + 1 >= line.size()) continue;
    stamps[std::string(line.substr(second + 1))] = std::string(line.substr(0, second));
  }
}

}  // namespace

std::string PictureStamp(const std::string& picture) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(picture, ec);
  if (ec) return {};
  const fs::file_time_type time = fs::last_write_time(picture, ec);
  if (ec) return {};
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return std::to_string(size) + " " + std::to_string(nanoseconds);
}

const std::string& TThumbnailFailures::File() {
  if (!fileKnown_) {
    fileKnown_ = true;
    if (fileOf_) file_ = fileOf_();
  }
  return file_;
}

void TThumbnailFailures::Load() {
  if (loaded_) return;
  loaded_ = true;
  if (File().empty()) return;
  std::string text;
  if (plat::ReadSmallFile(file_, std::size_t(kMaxBytes) * 2, text) == 0) ParseLines(text, stamps_);
}

bool TThumbnailFailures::FailedBefore(const std::string& picture) {
  Load();
  const auto known = stamps_.find(picture);
  if (known == stamps_.end()) return false;
  const std::string now = PictureStamp(picture);
  return !now.empty() && now == known->second;
}

bool TThumbnailFailures::Remember(const std::string& picture) {
  const std::string now = PictureStamp(picture);
  // A name a line cannot hold, or a picture gone meanwhile: nothing to keep.
  if (now.empty() || picture.find('\n') != std::string::npos || File().empty()) return true;
  plat::FileDescriptor memory = plat::LockFileExclusively(file_);
  if (!memory.IsOpen()) return true;
  std::int64_t size = plat::FileSize(memory.Get());
  if (size < 0) return true;
  if (size > kMaxBytes) {
    if (!plat::TruncateFile(memory.Get(), 0)) return true;
    size = 0;
  }
  // What other processes noted since this one read the file.
  std::string text(static_cast<std::size_t>(size), '\0');
  const std::int64_t got = size > 0 ? plat::ReadFileAt(memory.Get(), text.data(), size, 0) : 0;
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::map<std::string, std::string> current;
  ParseLines(text, current);
  const auto known = current.find(picture);
  stamps_[picture] = now;
  if (known != current.end() && known->second == now) return false;
  // A line cut short by a writer that failed is ended first, so the new one
  // stays whole.
  const std::string line = (text.empty() || text.back() == '\n' ? "" : "\n") + now + " " + picture + "\n";
  plat::WriteFileAt(memory.Get(), line.data(), std::int64_t(line.size()), std::int64_t(text.size()));
  return true;
}

}  // namespace search
