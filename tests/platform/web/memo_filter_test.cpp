/*
 * Compares whole expanded texts against literals, both for the free function ExpandTags and for
 * THttpMemoFilter, which renders its stored text through OnHttpEntry. Most handlers come from
 * Table, which answers tags out of a map and can log the names it is asked for. That log lets a
 * test prove which tags reached a handler, and not only what was written.
 */
#include "platform/web/memo_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// The map is captured by copy, so the handler can outlive the argument; seen is kept as a bare
// pointer and must outlive the handler. A hit leaves handled untouched, so the caller has to pass
// it in as true.
web::TTagHandler Table(std::map<std::string, std::string> values, std::vector<std::string>* seen = nullptr) {
  return [values, seen](const std::string& tag, std::string& output, bool& handled) {
    if (seen) seen->push_back(tag);
    auto it = values.find(tag);
    if (it == values.end()) {
      handled = false;
      return;
    }
    output += it->second;
  };
}

struct TemplateCase {
  const char* label;
  const char* text;
  const char* expected;
};

TEST(Templates, OnlyIdentifierTagsAreReplaced) {
  const web::TTagHandler handler = Table({{"A", "[a]"}, {"HEADING_TEXT", "Pics"}, {"x1", "[x1]"}, {"_u", "[u]"}});
  const TemplateCase cases[] = {
      {"plain text", "no tags here", "no tags here"},
      {"one tag", "<TITLE>%HEADING_TEXT%</TITLE>", "<TITLE>Pics</TITLE>"},
      {"percent in an attribute", "<TABLE WIDTH=\"90%\">%A%</TABLE>", "<TABLE WIDTH=\"90%\">[a]</TABLE>"},
      {"two widths", "<TD WIDTH=\"50%\">x</TD><TD WIDTH=\"50%\">", "<TD WIDTH=\"50%\">x</TD><TD WIDTH=\"50%\">"},
      {"percent sign words", "100% sure, 20 %", "100% sure, 20 %"},
      {"digit first is no tag", "%1A%A%", "%1A[a]"},
      {"blank inside is no tag", "%A B% %A%", "%A B% [a]"},
      {"unclosed", "%A", "%A"},
      {"empty pair", "%%A%%", "%[a]%"},
      {"adjacent tags", "%A%%A%", "[a][a]"},
      {"digits and underscore", "%x1%%_u%", "[x1][u]"},
      {"unknown tag writes nothing", "<%NOT_KNOWN%>", "<>"},
      {"lone percent at the end", "50%", "50%"},
      {"tag name over 64 characters", "%AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%",
       "%AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%"},
  };
  for (const TemplateCase& c : cases) EXPECT_EQ(web::ExpandTags(c.text, handler), c.expected) << c.label;
}

TEST(Templates, TagOutputIsNeverScannedAgain) {
  std::vector<std::string> seen;
  const web::TTagHandler handler = Table({{"VALUE", "%SECRET% and 100%"}, {"SECRET", "leaked"}}, &seen);
  // The table could answer SECRET, so a second scan of the output would write "leaked" here and
  // add a second name to seen.
  EXPECT_EQ(web::ExpandTags("[%VALUE%]", handler), "[%SECRET% and 100%]");
  EXPECT_EQ(seen, (std::vector<std::string>{"VALUE"}));
}

TEST(Templates, HandlerSeesTheTagAsWrittenAndFallbackTakesTheRest) {
  std::vector<std::string> seen;
  const web::TTagHandler fallback = Table({{"EXECUTABLE_PATH", "/cgi-bin/find"}});
  const web::TTagHandler handler = [&seen](const std::string& tag, std::string& output, bool& handled) {
    seen.push_back(tag);
    if (tag == "heading_text") {
      output += "H";
    } else {
      output += "partial";  // dropped: the tag goes to the fallback
      handled = false;
    }
  };
  // OTHER is refused by both handlers and writes nothing, which leaves the blank before it as the
  // last character.
  EXPECT_EQ(web::ExpandTags("%heading_text% %EXECUTABLE_PATH% %OTHER%", handler, fallback), "H /cgi-bin/find ");
  EXPECT_EQ(seen, (std::vector<std::string>{"heading_text", "EXECUTABLE_PATH", "OTHER"}));
}

TEST(Templates, MemoFilterKeepsLinesAndRendersThroughItsHandler) {
  web::THttpMemoFilter page;
  page.SetLines({"<B>%NAME%</B>", "90%"});
  page.OnHttpEntry = Table({{"NAME", "x"}});
  EXPECT_EQ(page.Render(), "<B>x</B>\r\n90%\r\n");
}

// A built-in page is kept where it lies: lines added after it go behind it,
// a filter given other text drops it, and a copy renders as the original.
TEST(Templates, FixedTextActsAsTextOfItsOwn) {
  // Static storage, because the filter and its copy go on pointing at these characters instead of
  // holding their own.
  static constexpr std::string_view kPage = "<B>%NAME%</B>";
  web::THttpMemoFilter page;
  page.SetFixedText(kPage);
  page.OnHttpEntry = Table({{"NAME", "x"}});
  // Taken before Add, so it must still render the bare page after the original has grown.
  const web::THttpMemoFilter copy = page;
  EXPECT_EQ(page.Text().data(), kPage.data());
  page.Add("%NAME%!");
  // The fixed text ends without a line break, so the added line joins it directly: "<B>x</B>",
  // then "x!" and the break that Add puts after its line.
  EXPECT_EQ(page.Render(), "<B>x</B>x!\r\n");
  EXPECT_EQ(kPage, "<B>%NAME%</B>");
  EXPECT_EQ(copy.Render(), "<B>x</B>");
  page.SetFixedText(kPage);
  page.SetText("%NAME%%NAME%");
  EXPECT_EQ(page.Render(), "xx");
  page.SetFixedText(kPage);
  page.Clear();
  EXPECT_TRUE(page.Empty());
  EXPECT_EQ(page.Render(), "");
}

}  // namespace
