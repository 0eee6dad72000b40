// The page's statement: the search's own text, limited to the rows up to the
// end of the page and one more, with a count statement over the same tables
// and conditions; a page the engine's 32-bit limit cannot reach reads all.
#include <gtest/gtest.h>

#include <limits>

#include "search-engine/search_request.h"
#include "search-engine/search_statements.h"

namespace search::test {
namespace {

TEST(PageStatement, LimitsTheSearchToThePageAndOneMoreRow) {
  const std::vector<std::int32_t> ids = {4, 9};
  for (const int kind : {int(skAnyKeyword), int(skAllKeywords), int(skText), int(skAllFiles)}) {
    for (const std::int32_t fileTypes : {0, 2}) {
      const TSearchStatement whole = SearchStatement(kind, ids, "sun", "Description", false, fileTypes, "relevancy");
      const TSearchStatement page =
          SearchPageStatement(kind, ids, "sun", "Description", false, fileTypes, "relevancy", 100, 50);
      EXPECT_EQ(page.Sql, whole.Sql);
      EXPECT_EQ(page.Params, whole.Params);
      EXPECT_EQ(page.RowLimit, 151);
      ASSERT_FALSE(page.CountSql.empty());
      // The count keeps every condition of the search and none of its order.
      const std::string where = whole.Sql.substr(whole.Sql.find(" FROM "));
      const std::string conditions = where.substr(0, where.find(" Order B"));
      EXPECT_NE(page.CountSql.find(conditions), std::string::npos) << page.CountSql << " / " << conditions;
      EXPECT_EQ(page.CountSql.find("Order"), std::string::npos) << page.CountSql;
      const bool keywords = kind == skAnyKeyword || kind == skAllKeywords;
      EXPECT_EQ(page.CountByRows, keywords);
      if (!keywords) {
        EXPECT_EQ(page.CountSql.rfind("SELECT COUNT(*) FROM ", 0), 0u) << page.CountSql;
      }
    }
  }
}

TEST(PageStatement, APageBeyondTheEnginesLimitReadsTheWholeResult) {
  constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
  struct TCase {
    std::int64_t Pos, Size, Limit;
  };
  for (const TCase c : {TCase{0, 1, 2}, TCase{most - 2, 1, most}, TCase{most - 1, 1, -1}, TCase{kMaxPosition, 50, -1},
                        TCase{0, most, -1}}) {
    const TSearchStatement s = SearchPageStatement(skAllFiles, {}, {}, {}, false, 0, {}, c.Pos, c.Size);
    EXPECT_EQ(s.RowLimit, c.Limit) << c.Pos << "+" << c.Size;
    EXPECT_EQ(s.CountSql.empty(), c.Limit < 0);
  }
}

}  // namespace
}  // namespace search::test
