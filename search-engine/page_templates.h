// The search engine's three built-in pages (keyword search, text search,
// hits) and the script fragment of the hits page, and their replacement by
// the template files an operator puts beside the program.
//
// The built-in texts hold tags only where a value goes (%HEADING_TEXT%,
// %KEYWORDS%, ...); every tag is filled by page_tags.h, which escapes what
// it writes. A replacement file is taken as the operator wrote it: it is
// trusted like the settings file beside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/web/memo_filter.h"

namespace search {

// Constants of the program: views of texts made when it was compiled.
std::string_view KSearchPageText();
std::string_view DSearchPageText();
std::string_view HitsPageText();
std::string_view JavaScriptText();

inline constexpr std::string_view kKSearchFileName = "KSearch.htm";
inline constexpr std::string_view kDSearchFileName = "DSearch.htm";
inline constexpr std::string_view kHitsPageFileName = "HitsPage.htm";

// Template files larger than this are not read.
inline constexpr std::size_t kMaxTemplateFileSize = 1u << 20;

// The maker's notices on the built-in pages.
inline constexpr std::string_view kMakerName = "Taviro";
inline constexpr std::string_view kMakerSiteUrl = "https://www.taviro.example/";

// Replaces the filter's text with the file's lines when the file (a Linux
// path; its name is looked up without case) exists and has more than five
// lines. True when it did.
bool LoadTemplateFile(const std::string& path, web::THttpMemoFilter& filter);

}  // namespace search
