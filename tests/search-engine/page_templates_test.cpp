// The built-in pages are joined when the program is compiled: they stay byte
// for byte the pages the search engine has always served.
#include "search-engine/page_templates.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files_and_tools.h"

namespace {

std::string Golden(const char* name) {
  const std::vector<std::uint8_t> bytes =
      lumora_test::ReadFileBytes(std::string(LUMORA_SOURCE_DIR) + "/tests/search-engine/pages/" + name);
  return std::string(bytes.begin(), bytes.end());
}

TEST(PageTemplates, BuiltInPagesAreTheSavedPages) {
  struct Case {
    std::string_view text;
    const char* file;
  };
  const Case cases[] = {{search::KSearchPageText(), "KSearch.htm"},
                        {search::DSearchPageText(), "DSearch.htm"},
                        {search::HitsPageText(), "HitsPage.htm"}};
  for (const Case& c : cases) {
    const std::string golden = Golden(c.file);
    ASSERT_FALSE(golden.empty()) << c.file;
    EXPECT_EQ(c.text, golden) << c.file;
  }
  EXPECT_EQ(search::JavaScriptText(),
            "<SCRIPT LANGUAGE=\"JavaScript\">\r\n<!--\r\nfunction openWin(url, name) {\r\n"
            "  window.open(url, name, \"resizable=yes,scrollbars=yes\");\r\n}\r\n// -->\r\n</SCRIPT>\r\n");
}

TEST(PageTemplates, EveryLineEndsWithCrLf) {
  for (std::string_view text :
       {search::KSearchPageText(), search::DSearchPageText(), search::HitsPageText(), search::JavaScriptText()}) {
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find('\0'), std::string_view::npos);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << i;
      if (text[i] == '\r') ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << i;
    }
  }
}

}  // namespace
