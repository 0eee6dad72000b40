// Form controls that the pages fill from data: the text of every entry is
// escaped here, so the caller passes values as stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// A multiple-choice list: <SELECT NAME="name" MULTIPLE SIZE="rows"> with one
// OPTION per item, in the given order. A browser sends each chosen item's
// text as a value of `name`.
std::string MultiSelectHtml(std::string_view name, int rows, const std::vector<std::string>& items);
// The same list appended to html, whose buffer is then left room for `spare`
// more bytes (the rest of a page), so that a long list is not copied again
// as the page grows.
void AppendMultiSelectHtml(std::string& html, std::string_view name, int rows, const std::vector<std::string>& items,
                           std::size_t spare = 0);

}  // namespace web
