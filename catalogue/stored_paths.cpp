/*
 * Removes or fills in the prefixes of stored Windows folder texts by plain string work, and leaves
 * the step to a real file-system path to a single mapping call.
 */
#include "catalogue/stored_paths.h"

#include "platform/os/paths.h"

#include "base/text.h"

namespace catalogue {

std::string RemoveVolumeName(std::string_view path) {
  if (path.empty() || path.front() != '!') return std::string(path);
  const std::size_t second = path.find('!', 1);
  return std::string(second == std::string_view::npos ? path.substr(1) : path.substr(second + 1));
}

std::string RemoveTrailingSlash(std::string_view path) {
  std::string trimmed(base::TrimSpaceAndControls(path));
  if (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
  return trimmed;
}

std::string ExpandWildcard(std::string_view path, std::string_view value) {
  if (path.empty()) return {};
  if (path.front() != '%' || value.empty()) return std::string(path);
  std::string rest(path.substr(1));
  if (!rest.empty()) {
    // With "E:\CD\" as value, "%:\Pics" loses its ':' and then the doubled '\', which gives
    // "E:\CD\Pics".
    if (rest.front() == ':' && value.size() > 1) rest.erase(0, 1);
    if (!rest.empty() && value.back() == '\\' && rest.front() == '\\') rest.erase(0, 1);
  }
  // A single letter is a drive.
  if (value.size() == 1 && value != "." && value != "/" && value != "\\") {
    // With "D", both "%\Pics" and "%:\Pics" give "D:\Pics", because a ':' already there is not
    // added again.
    if (rest.empty() || rest.front() != ':') rest.insert(0, 1, ':');
  }
  return std::string(value) + rest;
}

std::string StoredPathToFileSystem(std::string_view storedPath) { return plat::ToNativePath(storedPath); }

}  // namespace catalogue
