// Reading a search request: the dispatch by postaction and mode, and every
// value a statement or a link uses checked before use.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "search-engine/search_request.h"
#include "search-engine/search_statements.h"

namespace search {
namespace {

// Turns a map of request variables into a TSearchRequest by giving ReadSearchRequest a lookup
// function, so no web server or catalogue is involved. The lookup ignores the case of names and
// treats an empty value as absent, which hands back the reader's default. The first tests check
// the request's fields; the later ones pass those fields on to the statement builders and compare
// the SQL. Together they follow a value from the request to the statement, where a refused one
// must leave no trace.
TSearchRequest Read(const std::map<std::string, std::string>& vars, TRequestSettings settings = {}) {
  return ReadSearchRequest(
      [&vars](std::string_view name, std::string_view def) {
        for (const auto& [k, v] : vars) {
          // The sizes are compared first: a string_view need not end in a null, and equal lengths
          // keep strncasecmp within both names and stop a prefix from matching.
          if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), k.size()) == 0 && !v.empty()) return v;
        }
        return std::string(def);
      },
      settings);
}

TEST(SearchRequest, DispatchByPostactionAndMode) {
  // DebugMode 1 makes the keyword page silent and 2 the text page, while a search under 1 stays a
  // search. An unknown mode falls back to the keyword page. ModeNumber is -1 for "mode=all" but 9
  // for the same search asked for through postaction.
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
  // The mode is matched without regard to case, and with no maxhits given the page size is 50.
  const TSearchRequest all = Read({{"mode", "ALL"}});
  EXPECT_EQ(all.Kind, skAllFiles);
  EXPECT_EQ(all.PageSize, 50);
}

TEST(SearchRequest, EmptySelectionWarnsOrSearchesAllFiles) {
  TSearchRequest r = Read({{"postaction", "search"}, {"searchtype", "anyselect"}});
  EXPECT_EQ(r.Action, TRequestAction::kKeywordPage);
  EXPECT_EQ(r.Warning, kNoKeywordsWarning);

  // With the redisplay switched off, an empty selection is no longer sent back with a warning but
  // widens to all files, for keyword and text searches alike.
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
  // Several keywords arrive as one value with a line break between the names, and the reader
  // splits it.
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
  // An empty maxhits counts as absent and gives 50. Numbers are brought into 1 to 999, so "0" and
  // "-5" become 1 and "100000" becomes 999. Text that is not a plain integer gives 100, as "All"
  // does, and so does a number too long to hold: it is not cut to 999.
  struct Case {
    std::string maxhits;
    std::int64_t pageSize;
  } pages[] = {{"10", 10}, {"All", 100}, {"", 50}, {"0", 1}, {"-5", 1}, {"100000", 999},
               {"99999999999999999999999", 100}, {"10; DROP TABLE KRV_File", 100}, {"1e3", 100}};
  for (const Case& c : pages) {
    EXPECT_EQ(Read({{"mode", "all"}, {"maxhits", c.maxhits}}).PageSize, c.pageSize) << c.maxhits;
  }
  TRequestSettings small;
  // The setting caps the request: 50 asked for, 25 given.
  small.MaxSelection = 25;
  EXPECT_EQ(Read({{"mode", "all"}, {"maxhits", "50"}}, small).PageSize, 25);

  EXPECT_EQ(Read({{"mode", "all"}, {"filetypes", "3"}}).FileTypes, 3);
  // A refused type reads as 0, which filters nothing; the digits at the start of "1 OR 1=1" or
  // "3)" are not kept.
  for (const char* bad : {"-1", "1 OR 1=1", "3)", "0x10"}) {
    EXPECT_EQ(Read({{"mode", "all"}, {"filetypes", bad}}).FileTypes, 0) << bad;
  }
  // A type no file has stays one, however large: it keeps no file.
  EXPECT_EQ(Read({{"mode", "all"}, {"filetypes", "1001"}}).FileTypes, 1001);
  // Too large a type is held at the 32-bit maximum. Reading it as 0 would drop the filter and
  // return every file instead of none.
  EXPECT_EQ(Read({{"mode", "all"}, {"filetypes", "99999999999"}}).FileTypes, INT32_MAX);
  // Covers a number outside the range as well as text and a fraction; each falls back to style 1.
  for (const char* bad : {"7", "-1", "x", "1.5"}) {
    EXPECT_EQ(Read({{"mode", "all"}, {"thumbstyle", bad}}).ThumbStyle, 1) << bad;
  }
}

TEST(SearchRequest, PagingMovesThePositionAndNeverBelowZero) {
  // The position sent is that of the page shown before; the direction then moves it by one page of
  // maxhits.
  auto again = [](std::string pos, std::string direction, std::string maxhits = "50") {
    return Read({{"postaction", "searchagain"}, {"searchtype", "allfiles"}, {"currentpos", pos},
                 {"direction", direction}, {"maxhits", maxhits}});
  };
  EXPECT_EQ(again("0", "next").CurrentPos, 50);
  // One page back from 0 would be -50, so it stops at 0.
  EXPECT_EQ(again("0", "previous").CurrentPos, 0);
  EXPECT_EQ(again("100", "previous").CurrentPos, 50);
  EXPECT_EQ(again("junk", "next").CurrentPos, 50);
  EXPECT_EQ(again("9223372036854775807", "next").CurrentPos, 50);  // out of range reads as 0
  // Adding a page at the limit stays at the limit, so repeated steps cannot overflow the position.
  EXPECT_EQ(again(std::to_string(kMaxPosition), "next").CurrentPos, kMaxPosition);
  // Positions go beyond 32 bits: 5000000000 and a page of 10 give 5000000010.
  EXPECT_EQ(again("5000000000", "next", "10").CurrentPos, 5000000010);
}

TEST(SearchRequest, KeywordListIsIntegersOnly) {
  EXPECT_EQ(ParseKeywordList("4,9"), (std::vector<std::int32_t>{4, 9}));
  // Empty text is a valid list with nothing in it, unlike the refused texts below, which give no
  // value.
  EXPECT_EQ(ParseKeywordList(""), std::vector<std::int32_t>{});
  // One bad element refuses the whole list. "2147483648" is one more than a 32-bit ID can hold.
  for (const char* bad : {"4,", "4,,9", "4) OR (1=1", "-1", "4;9", "2147483648", "x"}) {
    EXPECT_FALSE(ParseKeywordList(bad).has_value()) << bad;
  }
  // The valid start "4,9" is not kept. The flag tells a refused list from one that was simply
  // empty.
  const TSearchRequest r = Read({{"postaction", "searchagain"}, {"searchtype", "allselect"},
                                 {"keywordlist", "4,9)) OR 1=1 --"}});
  EXPECT_TRUE(r.KeywordListRefused);
  EXPECT_TRUE(r.KeywordIDs.empty());
  EXPECT_EQ(Read({{"postaction", "searchagain"}, {"searchtype", "allselect"}, {"keywordlist", "4,9"}}).KeywordIDs,
            (std::vector<std::int32_t>{4, 9}));
}

TEST(SearchRequest, SearchFieldComesFromTheList) {
  // The match ignores case, and the column comes back in the list's own spelling, so the request's
  // text does not go into the SQL.
  EXPECT_EQ(Read({{"mode", "all"}, {"searchfield", "filename"}}).SearchColumn, "FileName");
  // A field outside the list is flagged and replaced by Description, so the search can still be
  // built.
  const TSearchRequest r = Read({{"mode", "all"}, {"searchfield", "Description) > 0 OR (1"}});
  EXPECT_TRUE(r.SearchFieldRefused);
  EXPECT_EQ(r.SearchColumn, "Description");
}

// The statement a request gives, built as the search module builds it.
TSearchStatement StatementOf(const std::map<std::string, std::string>& vars) {
  const TSearchRequest r = Read(vars);
  return SearchStatement(r.Kind, r.KeywordIDs, r.SearchText, r.SearchColumn, r.MatchCase, r.FileTypes,
                         r.SearchOrder);
}

// The columns a statement selects, without the table alias.
std::string SelectedColumns(const std::string& sql) {
  std::string columns = sql.substr(0, sql.find(" FROM "));
  // Cuts the score column of a keyword search. Without one, find returns npos and substr keeps the
  // whole text.
  columns = columns.substr(0, columns.find(", Count("));
  // Drops the first word, SELECT. A start such as "SELECT DISTINCT D.FileID, D.PathID" ends up as
  // "FileID, PathID".
  columns = columns.substr(columns.find(' ') + 1);
  // 9 is the length of "DISTINCT " with its blank.
  if (columns.rfind("DISTINCT ", 0) == 0) columns.erase(0, 9);
  return base::ReplaceAllOccurrences("D.", "", columns);
}

TEST(SearchStatements, HostileValuesGiveTheStatementOfTheirCheckedForm) {
  using Vars = std::map<std::string, std::string>;
  const Vars again = {{"postaction", "searchagain"}, {"searchtype", "anyselect"}, {"keywordlist", "4,9"}};
  const Vars text = {{"postaction", "searchdescription"}, {"searchtext", "sun"}};
  // Takes the map by value, so changing one variable leaves the base requests as they were for the
  // other cases.
  auto with = [](Vars vars, const std::string& name, const std::string& value) {
    vars[name] = value;
    return vars;
  };
  // The checked request holds what the hostile value must be reduced to: the default for a refused
  // field or order, an empty list for refused keywords, or the plain base request.
  struct Case {
    Vars hostile;
    Vars checked;
  } const cases[] = {
      {with(text, "searchtext", "sun\" OR 1=1 --"), text},
      {with(text, "searchtext", "') > 0 OR (1=1"), text},
      {with(text, "searchfield", "Description) > 0 OR (1"), with(text, "searchfield", "Description")},
      {with(text, "filetypes", "1 OR 1=1"), text},
      {with(again, "filetypes", "3)"), again},
      {with(again, "searchorder", "FileName; DROP TABLE KRV_File"), with(again, "searchorder", "relevancy")},
      {with(again, "keywordlist", "4,9)) OR 1=1 --"), with(again, "keywordlist", "")},
  };
  for (const Case& c : cases) {
    const TSearchStatement hostile = StatementOf(c.hostile);
    // Equal SQL shows that the hostile value changed nothing. For the search text, it shows that
    // the statement does not depend on the text at all.
    EXPECT_EQ(hostile.Sql, StatementOf(c.checked).Sql) << hostile.Sql;
    for (const auto& [name, value] : c.hostile) {
      const auto checked = c.checked.find(name);
      // Looks only at values that differ from the checked request; shared ones such as the list
      // "4,9" may rightly stand in the SQL.
      if (checked == c.checked.end() || checked->second != value) {
        EXPECT_EQ(hostile.Sql.find(value), std::string::npos) << name << " reached " << hostile.Sql;
      }
    }
  }
  // The search text travels as the one parameter, as it came.
  const TSearchStatement hostileText = StatementOf(with(text, "searchtext", "sun\" OR 1=1 --"));
  // Stops the test here if there is no parameter, as the next line reads the first one.
  ASSERT_EQ(hostileText.Params.size(), 1u);
  EXPECT_EQ(hostileText.Params[0], std::make_pair(std::string(kSearchTextParam), std::string("sun\" OR 1=1 --")));
}

TEST(SearchStatements, EveryKindSelectsTheSameColumns) {
  // One statement serves as the reference for the others. The literal list at the end fixes the
  // reference itself, since otherwise all of them could change together and still agree.
  const std::string columns = SelectedColumns(SilentQuerySQL(2));
  EXPECT_EQ(SelectedColumns(SilentQuerySQL(1)), columns);
  EXPECT_EQ(SelectedColumns(AllFilesSQL(2).Sql), columns);
  // Covers both keyword kinds, with and without a type filter, because their score column and
  // DISTINCT must be stripped before the lists can match.
  EXPECT_EQ(SelectedColumns(KeywordSearchSQL(skAnyKeyword, {4, 9}, 0, "relevancy").Sql), columns);
  EXPECT_EQ(SelectedColumns(KeywordSearchSQL(skAllKeywords, {4}, 1, "date").Sql), columns);
  EXPECT_EQ(SelectedColumns(BuildDescriptionSearchSQL("sun", "FileName", true, 1).Sql), columns);
  // Only what the hits page reads, never "*" (a sorted result copies what it
  // selects).
  EXPECT_EQ(columns, "FileID, PathID, FileName, FileDate");
}

}  // namespace
}  // namespace search
