// Form controls that the pages fill from data: the text of every entry is
// escaped here, so the caller passes values as stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace web {

// A multiple-choice list: <SELECT NAME="name" MULTIPLE SIZE="rows"> with one
// OPTION per item, in the given order. A browser sends each chosen item's
// text as a value of `name`.
std::string MultiSelectHtml(std::string_view name, int rows, const std::vector<std::string>& items);

}  // namespace web
