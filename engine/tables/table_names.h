// Name comparisons of the session, directory and table lists: trimmed of
// blanks and compared without regard to case in the ANSI code page
// (language 0's case mapping over Windows-1252).
#pragma once

#include <string_view>

namespace ldb {

bool SameNameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace ldb
