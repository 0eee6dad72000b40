// Reading a search request: the dispatch by postaction and mode, and every
// value a statement or a link uses checked before use.
#include <gtest/gtest.h>

#include <map>

#include "search-engine/search_request.h"
#include "search-engine/search_statements.h"

namespace search {
namespace {

TSearchRequest Read(const std::map<std::string, std::string>& vars, TRequestSettings settings = {}) {
  return ReadSearchRequest(
      [&vars](std::string_view name, std::string_view def) {
        for (const auto& [k, v] : vars) {
          if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), k.size()) == 0 && !v.empty()) return v;
        }
        return std::string(def);
      },
      settings);
}

TEST(SearchRequest, DispatchByPostactionAndMode) {
  struct Case {
    std::map<std::string, std::string> vars;
    int debugMode;
    TRequestAction action;
    int modeNumber;
  } cases[] = {
      {{}, 1, TRequestAction::kKeywordPageSilent, 0},
      {{}, 0, TRequestAction::kKeywordPage, 0},
      {{{"mode", "description"}}, 0, TRequestAction::kTextPage, 1},
      {{{"mode", "Description"}}, 2, TRequestAction::kTextPageSilent, 1},
      {{{"mode", "all"}}, 1, TRequestAction::kSearch, -1},
      {{{"mode", "whatever"}}, 0, TRequestAction::kKeywordPage, 0},
      {{{"postaction", "search"}, {"searchtype", "allfiles"}}, 1, TRequestAction::kSearch, 9},
  };
  for (const Case& c : cases) {
    TRequestSettings s;
    s.DebugMode = c.debugMode;
    const TSearchRequest r = Read(c.vars, s);
    EXPECT_EQ(r.Action, c.action);
    EXPECT_EQ(r.ModeNumber, c.modeNumber);
  }
  const TSearchRequest all = Read({{"mode", "ALL"}});
  EXPECT_EQ(all.Kind, skAllFiles);
  EXPECT_EQ(all.PageSize, 50);
}

TEST(SearchRequest, EmptySelectionWarnsOrSearchesAllFiles) {
  TSearchRequest r = Read({{"postaction", "search"}, {"searchtype", "anyselect"}});
  EXPECT_EQ(r.Action, TRequestAction::kKeywordPage);
  EXPECT_EQ(r.Warning, kNoKeywordsWarning);

  TRequestSettings off;
  off.RedisplaySearchIfNoSelection = false;
  r = Read({{"postaction", "search"}, {"searchtype", "allselect"}}, off);
  EXPECT_EQ(r.Action, TRequestAction::kSearch);
  EXPECT_EQ(r.Kind, skAllFiles);

  r = Read({{"postaction", "searchdescription"}});
  EXPECT_EQ(r.Action, TRequestAction::kTextPage);
  EXPECT_EQ(r.Warning, kNoTextWarning);
  r = Read({{"postaction", "searchdescription"}}, off);
  EXPECT_EQ(r.Kind, skAllFiles);
}

TEST(SearchRequest, KindsAndKeywordNames) {
  TSearchRequest r = Read({{"postaction", "search"}, {"searchtype", "allselect"}, {"Keywords", "Sky\r\nSea"}});
  EXPECT_EQ(r.Kind, skAllKeywords);
  EXPECT_EQ(r.KeywordNames, (std::vector<std::string>{"Sky", "Sea"}));
  EXPECT_EQ(r.CurrentPos, 0);
  r = Read({{"postaction", "searchdescription"}, {"searchtext", "sun"}});
  EXPECT_EQ(r.Kind, skText);
  r = Read({{"postaction", "search"}, {"searchtype", "anyselect"}, {"Keywords", "Sky"}});
  EXPECT_EQ(r.Kind, skAnyKeyword);
}

TEST(SearchRequest, NumbersAreBoundedIntegers) {
  struct Case {
    std::string maxhits;
    std::int64_t pageSize;
  } pages[] = {{"10", 10}, {"All", 100}, {"", 50}, {"0", 1}, {"-5", 1}, {"100000", 999},
               {"99999999999999999999999", 100}, {"10; DROP TABLE KRV_File", 100}, {"1e3", 100}};
  for (const Case& c : pages) {
    EXPECT_EQ(Read({{"mode", "all"}, {"maxhits", c.maxhits}}).PageSize, c.pageSize) << c.maxhits;
  }
  TRequestSettings small;
  small.MaxSelection = 25;
  EXPECT_EQ(Read({{"mode", "all"}, {"maxhits", "50"}}, small).PageSize, 25);

  EXPECT_EQ(Read({{"mode", "all"}, {"filetypes", "3"}}).FileTypes, 3);
  for (const char* bad : {"-1", "1 OR 1=1", "3)", "0x10"}) {
    EXPECT_EQ(Read({{"mode", "all"}, {"filetypes", bad}}).FileTypes, 0) << bad;
  }
  // A type no file has stays one, however large: it keeps no file.
  EXPECT_EQ(Read({{"mode", "all"}, {"filetypes", "1001"}}).FileTypes, 1001);
  EXPECT_EQ(Read({{"mode", "all"}, {"filetypes", "99999999999"}}).FileTypes, INT32_MAX);
  for (const char* bad : {"7", "-1", "x", "1.5"}) {
    EXPECT_EQ(Read({{"mode", "all"}, {"thumbstyle", bad}}).ThumbStyle, 1) << bad;
  }
}

TEST(SearchRequest, PagingMovesThePositionAndNeverBelowZero) {
  auto again = [](std::string pos, std::string direction, std::string maxhits = "50") {
    return Read({{"postaction", "searchagain"}, {"searchtype", "allfiles"}, {"currentpos", pos},
                 {"direction", direction}, {"maxhits", maxhits}});
  };
  EXPECT_EQ(again("0", "next").CurrentPos, 50);
  EXPECT_EQ(again("0", "previous").CurrentPos, 0);
  EXPECT_EQ(again("100", "previous").CurrentPos, 50);
  EXPECT_EQ(again("junk", "next").CurrentPos, 50);
  EXPECT_EQ(again("9223372036854775807", "next").CurrentPos, 50);  // out of range reads as 0
  EXPECT_EQ(again(std::to_string(kMaxPosition), "next").CurrentPos, kMaxPosition);
  EXPECT_EQ(again("5000000000", "next", "10").CurrentPos, 5000000010);
}

TEST(SearchRequest, KeywordListIsIntegersOnly) {
  EXPECT_EQ(ParseKeywordList("4,9"), (std::vector<std::int32_t>{4, 9}));
  EXPECT_EQ(ParseKeywordList(""), std::vector<std::int32_t>{});
  for (const char* bad : {"4,", "4,,9", "4) OR (1=1", "-1", "4;9", "2147483648", "x"}) {
    EXPECT_FALSE(ParseKeywordList(bad).has_value()) << bad;
  }
  const TSearchRequest r = Read({{"postaction", "searchagain"}, {"searchtype", "allselect"},
                                 {"keywordlist", "4,9)) OR 1=1 --"}});
  EXPECT_TRUE(r.KeywordListRefused);
  EXPECT_TRUE(r.KeywordIDs.empty());
  EXPECT_EQ(Read({{"postaction", "searchagain"}, {"searchtype", "allselect"}, {"keywordlist", "4,9"}}).KeywordIDs,
            (std::vector<std::int32_t>{4, 9}));
}

TEST(SearchRequest, SearchFieldComesFromTheList) {
  EXPECT_EQ(Read({{"mode", "all"}, {"searchfield", "filename"}}).SearchColumn, "FileName");
  const TSearchRequest r = Read({{"mode", "all"}, {"searchfield", "Description) > 0 OR (1"}});
  EXPECT_TRUE(r.SearchFieldRefused);
  EXPECT_EQ(r.SearchColumn, "Description");
}

TEST(SearchStatements, TextsOfTheFourKinds) {
  EXPECT_EQ(KeywordSearchSQL(skAllKeywords, {4, 9}, 0, "relevancy").Sql,
            "SELECT DISTINCT D.FileID, D.PathID, D.FileName, D.KRVFileType, D.FileSize, D.FileDate, "
            "D.OriginalExtension, D.StorageMethod, D.ViewedDate, D.ViewedCount, D.Rating, Count(KeywordID) AS Score "
            "FROM \"KRV_File.DAT\" D LEFT OUTER JOIN \"KRV_Link.DAT\" d1 ON (d1.FileID = D.FileID) WHERE (KeywordID "
            "IN (4,9)) Group BY D.FileID, D.PathID, D.FileName, D.KRVFileType, D.FileSize, D.FileDate, "
            "D.OriginalExtension, D.StorageMethod, D.ViewedDate, D.ViewedCount, D.Rating HAVING "
            "Count(KeywordID)>=2  Order BY FileDate");
  EXPECT_NE(KeywordSearchSQL(skAnyKeyword, {4}, 3, "relevancy").Sql.find(
                "IN (4)) and (D.KRVFileType=3) Group BY"),
            std::string::npos);
  EXPECT_EQ(OrderClause(skAnyKeyword, "relevancy"), " Order By Score Desc ");
  EXPECT_EQ(OrderClause(skAnyKeyword, "date"), " Order BY FileDate");
  EXPECT_EQ(OrderClause(skAnyKeyword, "alphabetical"), " Order BY FileName");
  EXPECT_EQ(OrderClause(skAllKeywords, "relevancy"), " Order BY FileDate");
  const std::string plain =
      "FileID, PathID, FileName, KRVFileType, FileSize, FileDate, OriginalExtension, StorageMethod, ViewedDate, "
      "ViewedCount, Rating";
  const std::string prefixed =
      "D.FileID, D.PathID, D.FileName, D.KRVFileType, D.FileSize, D.FileDate, D.OriginalExtension, D.StorageMethod, "
      "D.ViewedDate, D.ViewedCount, D.Rating";
  EXPECT_EQ(AllFilesSQL(2).Sql, "SELECT " + plain + " FROM KRV_File WHERE (KRVFileType=2)  Order BY FileDate");

  const TSearchStatement text = BuildDescriptionSearchSQL("sun\" OR 1=1 --", "Description", false, 0);
  EXPECT_EQ(text.Sql, "SELECT " + prefixed + " FROM \"KRV_File.DAT\" D WHERE (OCCURS(UPPER(:searchtext) IN UPPER(Description)) > 0)");
  ASSERT_EQ(text.Params.size(), 1u);
  EXPECT_EQ(text.Params[0].second, "sun\" OR 1=1 --");
  EXPECT_EQ(BuildDescriptionSearchSQL("Sun", "FileName", true, 1).Sql,
            "SELECT " + prefixed + " FROM \"KRV_File.DAT\" D WHERE (OCCURS(:searchtext IN FileName) > 0) and (D.KRVFileType=1) ");
  EXPECT_EQ(SilentQuerySQL(1), "SELECT " + plain + " FROM KRV_File WHERE FileName=\"XYZ\"");
  EXPECT_EQ(SilentQuerySQL(2), "SELECT " + plain + " FROM KRV_File");
}

}  // namespace
}  // namespace search
