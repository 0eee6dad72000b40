// The search engine's road to the catalogue database: opened read-only in
// the folder the settings name, statements run one SELECT at a time with
// the search text as a parameter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "search-engine/search_module.h"

namespace ldb {
class TField;
class TLDBTable;
}  // namespace ldb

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

// The text of one stored string field of every record of an open table, in
// the order of its index, read on the table's cursor without the dataset:
// the index's leaves give the order without reading a record, and the
// records are then read in file order, where each read of the file brings a
// run of them; the dataset's position is kept. (Walked in key order, each
// row fetches a record of its own and may evict the run the next row
// needs.) A table this process has not written is read from its data file
// in runs through one buffer, past the record cache. Both passes see one
// state of the table. Empty and NULL values give
// "". False, with nothing read, when the dataset, the field or the index
// does not allow it (a filter, a range, a master link, physical order, a
// computed or non-text field, a table not read from its files, an index
// entry that names no record or one named twice): the caller walks the
// dataset instead.
bool ReadTextInIndexOrder(ldb::TLDBTable& table, const ldb::TField& field, web::TTextList& out);

}  // namespace search
