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

}  // namespace catalogue
