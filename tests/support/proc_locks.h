// The byte ranges of the open-file-description locks held on a file, as the
// kernel lists them in /proc/locks ("start-end", sorted). Entries are matched
// by device and inode together: an inode number alone repeats across file
// systems, and a test running beside another would see the other's locks.
// Share modes appear there as whole-file flock entries and are left out.
// While other processes take and drop locks the kernel's listing can show
// an entry twice or miss one: the list is read until two reads in a row
// agree, and a range listed twice counts once.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumora_test {

inline std::vector<std::string> OfdLockRangesOnce(const std::string& key) {
  std::ifstream in("/proc/locks");
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(key);
    if (line.find("OFDLCK") == std::string::npos || at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + key.size()));
    std::string start, end;
    fields >> start >> end;
    found.push_back(start + "-" + end);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

inline std::vector<std::string> OfdLockRanges(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::vector<std::string> previous = OfdLockRangesOnce(id);
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<std::string> current = OfdLockRangesOnce(id);
    if (current == previous) return current;
    previous = std::move(current);
  }
  return previous;
}

}  // namespace lumora_test
