#include "search-engine/search_statements.h"

#include <algorithm>
#include <limits>

#include "search-engine/search_request.h"

namespace search {
namespace {

// The columns a hits page reads of a search's rows (the description is
// looked up by FileID for the page's rows alone). The result and its sorts
// copy every column selected: the files table's other columns would only
// make each row longer.
constexpr const char* kFileColumns = "D.FileID, D.PathID, D.FileName, D.FileDate";
constexpr const char* kPlainFileColumns = "FileID, PathID, FileName, FileDate";

}  // namespace

std::string FileTypeFilter(int kind, std::int32_t fileTypes) {
  if (fileTypes <= 0) return {};
  const std::string value = std::to_string(fileTypes);
  if (kind == skAllFiles) return "WHERE (KRVFileType=" + value + ") ";
  return "and (D.KRVFileType=" + value + ") ";
}

std::string OrderClause(int kind, const std::string& searchOrder) {
  if (kind == skAnyKeyword) {
    if (searchOrder == "date") return " Order BY FileDate";
    if (searchOrder == "alphabetical" || searchOrder.empty()) return " Order BY FileName";
    return " Order By Score Desc ";
  }
  return " Order BY FileDate";
}

namespace {

// With one keyword, a file that has any of them has them all, and every
// file found scores 1: the links of that keyword drive, joined to the files.
// Several keywords are grouped one row a file; all of them keeps the files
// whose count reaches the list's length, which the engine finds by counting
// the keywords' key ranges of the links' index, never a link per file.
bool KeywordChain(int kind, const std::vector<std::int32_t>& ids) {
  return kind == skAnyKeyword && ids.size() == 1;
}

// The FROM and WHERE of a keyword search, grouped one row a file unless the
// keywords are chained. WHERE drops the files without such a link, so an
// inner join gives the same rows and lets the links table drive; FileID is
// the files table's key, so grouping on it alone gives the same groups as
// grouping on every file column, with a much shorter sort key.
std::string KeywordSourceText(int kind, const std::vector<std::int32_t>& ids, std::int32_t fileTypes) {
  if (KeywordChain(kind, ids)) {
    return std::string("FROM \"KRV_Link.DAT\" k0 ") + "INNER JOIN \"KRV_File.DAT\" D ON (D.FileID = k0.FileID) WHERE (k0.KeywordID = " +
           std::to_string(ids[0]) + ") " + FileTypeFilter(kind, fileTypes);
  }
  std::string sql = "FROM \"KRV_File.DAT\" D INNER JOIN \"KRV_Link.DAT\" d1 ON (d1.FileID = D.FileID) "
                    "WHERE (KeywordID IN (" +
                    KeywordListText(ids) + ")) " + FileTypeFilter(kind, fileTypes) + "Group BY D.FileID ";
  if (kind == skAllKeywords) sql += "HAVING Count(KeywordID)>=" + std::to_string(ids.size()) + " ";
  return sql;
}

}  // namespace

TSearchStatement KeywordSearchSQL(int kind, const std::vector<std::int32_t>& ids, std::int32_t fileTypes,
                                  const std::string& searchOrder) {
  TSearchStatement s;
  if (KeywordChain(kind, ids)) {
    // The grouped rows came in file key order, and the sort by date kept it
    // among equal dates; the chain's rows come in link order. Equal scores
    // (one keyword's files) kept that order too.
    const std::string order = OrderClause(kind, searchOrder);
    s.Sql = std::string("SELECT ") + kFileColumns + " " + KeywordSourceText(kind, ids, fileTypes) +
            (order.find("Score") != std::string::npos ? std::string(" Order BY D.FileID") : order + ", D.FileID");
    return s;
  }
  s.Sql = std::string("SELECT DISTINCT ") + kFileColumns + ", Count(KeywordID) AS Score " +
          KeywordSourceText(kind, ids, fileTypes);
  s.Sql += OrderClause(kind, searchOrder);
  return s;
}

TSearchStatement AllFilesSQL(std::int32_t fileTypes) {
  TSearchStatement s;
  s.Sql = std::string("SELECT ") + kPlainFileColumns + " FROM KRV_File " + FileTypeFilter(skAllFiles, fileTypes) +
          OrderClause(skAllFiles, {});
  return s;
}

TSearchStatement BuildDescriptionSearchSQL(const std::string& text, const std::string& column, bool matchCase,
                                           std::int32_t fileTypes) {
  TSearchStatement s;
  const std::string param = ":" + std::string(kSearchTextParam);
  if (matchCase) {
    s.Sql = std::string("SELECT ") + kFileColumns + " FROM \"KRV_File.DAT\" D WHERE (OCCURS(" + param + " IN " + column + ") > 0)";
  } else {
    s.Sql = std::string("SELECT ") + kFileColumns + " FROM \"KRV_File.DAT\" D WHERE (OCCURS(UPPER(" + param + ") IN UPPER(" + column + ")) > 0)";
  }
  if (fileTypes > 0) s.Sql += " and (D.KRVFileType=" + std::to_string(fileTypes) + ") ";
  s.Params.emplace_back(std::string(kSearchTextParam), text);
  return s;
}

TSearchStatement SearchStatement(int kind, const std::vector<std::int32_t>& ids, const std::string& text,
                                 const std::string& column, bool matchCase, std::int32_t fileTypes,
                                 const std::string& searchOrder) {
  switch (kind) {
    case skAnyKeyword:
    case skAllKeywords:
      return KeywordSearchSQL(kind, ids, fileTypes, searchOrder);
    case skText: {
      TSearchStatement s = BuildDescriptionSearchSQL(text, column, matchCase, fileTypes);
      s.Sql += OrderClause(kind, searchOrder);
      return s;
    }
    default:
      return AllFilesSQL(fileTypes);
  }
}

std::string SearchCountSQL(int kind, const std::vector<std::int32_t>& ids, const std::string& column,
                           bool matchCase, std::int32_t fileTypes, bool* byRows) {
  if (byRows) *byRows = kind == skAnyKeyword || kind == skAllKeywords;
  switch (kind) {
    case skAnyKeyword:
    case skAllKeywords: {
      // One row per file, as the search gives; only the key is copied.
      const std::string score = KeywordChain(kind, ids) ? " " : ", Count(KeywordID) AS Score ";
      return "SELECT D.FileID" + score + KeywordSourceText(kind, ids, fileTypes);
    }
    case skText: {
      std::string sql = BuildDescriptionSearchSQL({}, column, matchCase, fileTypes).Sql;
      const std::string from = sql.substr(sql.find(" FROM "));
      return "SELECT COUNT(*)" + from;
    }
    default:
      return "SELECT COUNT(*) FROM KRV_File " + FileTypeFilter(skAllFiles, fileTypes);
  }
}

TSearchStatement SearchPageStatement(int kind, const std::vector<std::int32_t>& ids, const std::string& text,
                                     const std::string& column, bool matchCase, std::int32_t fileTypes,
                                     const std::string& searchOrder, std::int64_t currentPos, std::int64_t pageSize) {
  TSearchStatement s = SearchStatement(kind, ids, text, column, matchCase, fileTypes, searchOrder);
  // The engine's row limit is a 32-bit count; a page beyond it reads all rows.
  const std::int64_t limit = currentPos + pageSize + 1;
  if (currentPos >= 0 && pageSize > 0 && limit <= std::numeric_limits<std::int32_t>::max()) {
    s.RowLimit = limit;
    s.RowsOnlyCounted = currentPos;
    s.CountSql = SearchCountSQL(kind, ids, column, matchCase, fileTypes, &s.CountByRows);
  }
  return s;
}

std::string SilentQuerySQL(std::int32_t debugMode) {
  const std::string select = std::string("SELECT ") + kPlainFileColumns + " FROM KRV_File";
  if (debugMode >= 2) return select;
  return select + " WHERE FileName=\"XYZ\"";
}

}  // namespace search
