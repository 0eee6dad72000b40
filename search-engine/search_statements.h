// The SELECT statements of the four search kinds, built from checked values
// only: the keyword IDs are written as integers, the file type as a bounded
// integer, the text column comes from a fixed list, and the search text is a
// parameter (":searchtext"), never part of the text. Without match case both
// sides go through the engine's UPPER, so they are upper-cased alike.
// Every kind selects the same eleven plain columns of the files table, not
// "*": a sorted or filtered result is a copy, and copying every hit's BLOBs
// (stored file, thumbnail, memos) would make each listing several times
// slower. The page looks up the description of its own rows only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace search {

struct TSearchStatement {
  std::string Sql;
  // Named string parameters, in order of appearance.
  std::vector<std::pair<std::string, std::string>> Params;
  // The rows the page needs (-1: all of them). With a limit the rows'
  // number comes from CountSql, run with the same parameters.
  std::int64_t RowLimit = -1;
  // The rows above the page: only counted, so the engine may leave them blank.
  std::int64_t RowsOnlyCounted = 0;
  std::string CountSql;
  // CountSql gives one row per counted row instead of COUNT(*)'s number.
  bool CountByRows = false;
};

inline constexpr std::string_view kSearchTextParam = "searchtext";

// The filter text of step "file types": empty for 0 or less.
std::string FileTypeFilter(int kind, std::int32_t fileTypes);
// The ORDER BY text of a kind and `searchorder`.
std::string OrderClause(int kind, const std::string& searchOrder);

// Kinds 1 and 2 (any / all keywords) over the ID list.
TSearchStatement KeywordSearchSQL(int kind, const std::vector<std::int32_t>& ids, std::int32_t fileTypes,
                                  const std::string& searchOrder);
// Kind 3, all files.
TSearchStatement AllFilesSQL(std::int32_t fileTypes);
// Kind -1, the text search in one checked column.
TSearchStatement BuildDescriptionSearchSQL(const std::string& text, const std::string& column, bool matchCase,
                                           std::int32_t fileTypes);
// The whole statement for a kind, with its order.
TSearchStatement SearchStatement(int kind, const std::vector<std::int32_t>& ids, const std::string& text,
                                 const std::string& column, bool matchCase, std::int32_t fileTypes,
                                 const std::string& searchOrder);

// The statement that counts the rows of SearchStatement's result without
// copying them: the same tables and conditions, one number (the keyword
// kinds: one row of the file's key per hit; *byRows is then set).
std::string SearchCountSQL(int kind, const std::vector<std::int32_t>& ids, const std::string& column,
                           bool matchCase, std::int32_t fileTypes, bool* byRows = nullptr);
// The page's statement: SearchStatement limited to the rows up to the end of
// the page and one more (whether a next page exists), with its count.
TSearchStatement SearchPageStatement(int kind, const std::vector<std::int32_t>& ids, const std::string& text,
                                     const std::string& column, bool matchCase, std::int32_t fileTypes,
                                     const std::string& searchOrder, std::int64_t currentPos, std::int64_t pageSize);

// The silent query run after a search page (DebugMode 1, or 2 and more).
std::string SilentQuerySQL(std::int32_t debugMode);

}  // namespace search
