// The page tag recipe of docs/ARCHITECTURE.md, followed as written for a
// value the page data lacks: %HITS_PER_PAGE% in the built-in hits page, its
// value in the tag handler, a TPageData field and the line of
// search_module.cpp that fills it (tests/recipes/recipes.cmake). A search's
// hits page then says how many rows a page holds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"

namespace search::test {
namespace {

TEST(PageTagRecipe, HitsPageWritesTheNewTag) {
  lumora_test::TempDir dir("lumora_page_tag_recipe");
  ASSERT_EQ(WriteGeneratedCatalogue(dir, 30, 5), 0);
  std::ofstream(dir.File("lumorafind.ini"))
      << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nDatabasePath=" << dir.File("db")
      << "\nTempPath=" << dir.File("tmp") << "\n";
  for (const int perPage : {7, 12}) {
    SCOPED_TRACE(perPage);
    const TCgiAnswer answer =
        RunCgi(dir.Path(), "postaction=search&searchtype=allfiles&maxhits=" + std::to_string(perPage),
               [](const TCatalogueOpenArgs& a) { return OpenEngineCatalogue(a, {}); });
    EXPECT_EQ(answer.total, 30);
    EXPECT_NE(answer.page.find("<P>" + std::to_string(perPage) + " per page</P>"), std::string::npos)
        << answer.page;
  }
}

}  // namespace
}  // namespace search::test
