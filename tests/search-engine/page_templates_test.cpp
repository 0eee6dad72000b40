// The built-in pages are joined when the program is compiled: they stay byte
// for byte the pages the search engine has always served.
#include "search-engine/page_templates.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string_view>

namespace {

// Each page's length and CRC-32, taken from the pages as served before they
// were joined at compile time: a change to a page's text must change these
// on purpose (the failure prints the new values).
TEST(PageTemplates, BuiltInPagesAreTheServedPagesByteForByte) {
  struct Case {
    std::string_view text;
    const char* name;
    std::size_t length;
    std::uint32_t crc;
  };
  const Case cases[] = {{search::KSearchPageText(), "KSearch.htm", 2943, 0xd98e3251u},
                        {search::DSearchPageText(), "DSearch.htm", 2592, 0xc496bb48u},
                        {search::HitsPageText(), "HitsPage.htm", 1184, 0x5ecc1b41u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto crc = std::uint32_t(
        crc32(0L, reinterpret_cast<const Bytef*>(c.text.data()), static_cast<uInt>(c.text.size())));
    EXPECT_EQ(c.text.size(), c.length);
    EXPECT_EQ(crc, c.crc) << std::hex << "0x" << crc;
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
