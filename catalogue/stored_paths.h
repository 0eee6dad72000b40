// Expanding the prefixes of stored catalogue folders. Both programs name a
// source file (and so its thumbnail) through these routines, so they agree:
//   - "!label!rest": the volume label goes;
//   - "%rest": only a leading '%' stands for the wildcard value (a '%' later
//     in a name is part of the name).
#pragma once

#include <string>
#include <string_view>

namespace catalogue {

// Drops the first '!' and everything up to and including the next one;
// without a second '!' only the first goes.
std::string RemoveVolumeName(std::string_view path);
// The trimmed path without one trailing '\' or '/'.
std::string RemoveTrailingSlash(std::string_view path);
// The path with a leading '%' replaced by value; see the examples in the
// tests ('%\Pics' with 'D' gives 'D:\Pics', with 'E:\CD\' 'E:\CD\Pics').
std::string ExpandWildcard(std::string_view path, std::string_view value);
// A stored (Windows) path as a file-system path: separators and drive forms
// mapped, missing components looked up without regard to case. Stored texts
// keep their own form everywhere else (hashing, links, lookups); both
// programs cross to the file system through this one routine.
std::string StoredPathToFileSystem(std::string_view storedPath);

}  // namespace catalogue
