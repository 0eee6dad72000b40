// The search engine's own path and link routines, beside the routine
// library both programs share (catalogue/routines.h).
//
// Texts are Windows-1252 byte strings and paths the catalogue's Windows path
// text; only DirectoryExistsQuiet touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace search {

// Copies the text, writing "%" and two upper-case hex digits for the blank,
// '#', '%', '*', '+', '<', '>', every byte below 32 and from 128 on, and for
// '&' when encodeAmpersand is set. Not enough for a link's variable (it
// leaves '&', '=', '"' and more): pages use web::UrlEncodeComponent.
std::string URLEncode(std::string_view text, bool encodeAmpersand);

// The trimmed path without one trailing '\' or '/'.
std::string RemoveTrailingSlash(std::string_view path);

// Whether the folder exists; never asks the user anything.
bool DirectoryExistsQuiet(std::string_view folder);

// Every '/' as '\'.
std::string SlashesToBackslashes(std::string_view text);

// The path with a leading '%' replaced by the wildcard value: a one-letter
// value is a drive ("D" gives "D:"), a ':' leading the rest goes when the
// value is longer than one character, and a '\' between a value ending in
// '\' and the rest is not doubled. Other paths, and any path with an empty
// value, come back unchanged.
std::string ExpandWildcard(std::string_view path, std::string_view value);

}  // namespace search
