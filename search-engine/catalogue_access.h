// The search engine's road to the catalogue database: opened read-only in
// the folder the settings name, statements run one SELECT at a time with
// the search text as a parameter.
#pragma once

#include <memory>

#include "search-engine/search_module.h"

namespace search {

// Opens the catalogue; throws with a message for the log when it cannot.
std::unique_ptr<TSearchCatalogue> OpenEngineCatalogue(const TCatalogueOpenArgs& args,
                                                      std::function<void(std::string_view)> log);

}  // namespace search
