// The search engine's own path and link routines, beside the routine
// library both programs share (catalogue/routines.h).
//
// Texts are Windows-1252 byte strings and paths the catalogue's Windows path
// text; only DirectoryExistsQuiet touches the file system.
#pragma once

#include <string>
#include <string_view>

#include "catalogue/stored_paths.h"

namespace search {

// Copies the text, writing "%" and two upper-case hex digits for the blank,
// '#', '%', '*', '+', '<', '>', every byte below 32 and from 128 on, and for
// '&' when encodeAmpersand is set. Not enough for a link's variable (it
// leaves '&', '=', '"' and more): pages use web::UrlEncodeComponent.
std::string URLEncode(std::string_view text, bool encodeAmpersand);

// The trimmed path without one trailing '\' or '/' (shared with the tool).
using catalogue::RemoveTrailingSlash;

// Whether the folder exists; never asks the user anything.
bool DirectoryExistsQuiet(std::string_view folder);

// Every '/' as '\'.
std::string SlashesToBackslashes(std::string_view text);

// The path with a leading '%' replaced by the wildcard value; both programs
// name a file (and so its thumbnail) through this one routine.
using catalogue::ExpandWildcard;

}  // namespace search
