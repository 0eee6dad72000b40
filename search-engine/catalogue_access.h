// The search engine's road to the catalogue database: opened read-only in
// the folder the settings name, statements run one SELECT at a time with
// the search text as a parameter.
#pragma once

#include <memory>

#include "search-engine/search_module.h"

namespace search {

// When the catalogue's tables are opened: each on its first use (a search
// form then reads none), or all of them with the catalogue, as the desktop
// program does.
enum class TTableOpening { kOnFirstUse, kAllAtOnce };

// How a search's rows are read: the page's rows and a count (the engine's
// when its run saw every row, else the count statement's), the page's rows
// always counted by the count statement (as when the engine cannot tell),
// or the whole result with its row count (no row limit).
enum class TSearchRoad { kPageAndCount, kPageAndCountStatement, kWholeResult };

// Opens the catalogue; throws with a message for the log when it cannot.
// Each table opened is logged ("Opening table " + its file).
std::unique_ptr<TSearchCatalogue> OpenEngineCatalogue(const TCatalogueOpenArgs& args,
                                                      std::function<void(std::string_view)> log,
                                                      TTableOpening opening = TTableOpening::kOnFirstUse,
                                                      TSearchRoad road = TSearchRoad::kPageAndCount);

}  // namespace search
