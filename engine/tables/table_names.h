// Name comparisons of the session, directory and table lists: trimmed of
// blanks and compared without regard to case in the ANSI code page
// (language 0's case mapping over Windows-1252).
#pragma once

#include <string>
#include <string_view>

namespace ldb {

bool SameNameIgnoringCase(std::string_view a, std::string_view b);

// The table's data file name: trimmed, with ".DAT" added unless it already
// ends so (in any case).
std::string WithDataExtension(std::string_view name);

// The key that orders tables for transaction locks: the data file name,
// case-folded as the comparisons above fold it. Every process computes the
// same key for the same file, whichever spelling it opened the table by.
std::string TransactionOrderKey(std::string_view name);

}  // namespace ldb
