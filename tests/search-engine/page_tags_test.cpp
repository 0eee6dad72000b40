/*
 * Checks what the search pages write in place of their tags, from whole forms down to single
 * attribute values. A test typically fills a page data object, builds the pages on it, and then
 * asks one page's handler for one tag or renders the whole page with a fallback for the tag the
 * web engine fills. The pages keep reading the same data object, so a test can change a field
 * between two questions and expect a new answer. The form tests pass the rendered page through
 * Python's HTML parser and compare the controls it finds, not the markup.
 */
#include "search-engine/page_tags.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "search-engine/page_templates.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace {

// Gives the least a keyword page needs to show its list: default settings, an open files table and
// a reader with two names. The pages do not copy the result, so the caller has to keep it alive as
// long as them.
search::TPageData DefaultData() {
  search::TPageData data;
  data.Settings = catalogue::DefaultSettings(catalogue::SettingsReader::kSearchEngine);
  data.ProgramFileName = "lumorafind";
  data.FilesTableOpen = true;
  data.KeywordNames = [] { return std::vector<std::string>{"Sky", "Sea"}; };
  return data;
}

// The engine's own tag, as the web engine fills it.
const web::TTagHandler kFallback = [](const std::string& tag, std::string& output, bool& handled) {
  // The flag is cleared for other tags but not set for this one, so the caller has to start with
  // it true.
  if (tag == "EXECUTABLE_PATH") output += "/cgi-bin/lumorafind";
  else handled = false;
};

// Calls the page's own handler directly, with no fallback behind it. The marker text keeps a tag
// the page refuses apart from one it fills with nothing, which gives an empty string.
std::string Tag(search::TSearchPages& pages, const web::THttpMemoFilter& page, const std::string& tag) {
  std::string output;
  bool handled = true;
  page.OnHttpEntry(tag, output, handled);
  return handled ? output : "<unhandled>";
}

TEST(PageTags, BuiltInPagesLeaveNoTagUnfilled) {
  search::TPageData data = DefaultData();
  // The hits page needs a plausible result: three hits, all walked, with a row reached on this
  // page.
  data.Total = 3;
  data.RowsWalked = 3;
  data.NoRowReached = false;
  search::TSearchPages pages(data);
  // A tag needs a letter or underscore right after its first percent sign, so the 98% in the
  // rule's width, followed by a quote, is not taken for one.
  const std::regex tag("%[A-Za-z_][A-Za-z0-9_]*%");
  for (const web::THttpMemoFilter* page : {&pages.HttpKSearchPage, &pages.HttpDSearchPage, &pages.HttpHitsPage}) {
    const std::string html = page->Render(kFallback);
    EXPECT_FALSE(std::regex_search(html, tag));
    EXPECT_NE(html.find("<TITLE>Lumora"), std::string::npos);
    EXPECT_NE(html.find("<HR WIDTH=\"98%\">"), std::string::npos);
  }
}

// The form a browser would send, read from the rendered page by Python's
// HTML parser: each control's name, kind and values.
constexpr const char* kFormReader = R"PY(
import sys
from html.parser import HTMLParser
class Form(HTMLParser):
    def __init__(self):
        super().__init__()
        self.select = None
        self.option = None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'form':
            print('form', a.get('method'), a.get('action'))
        elif tag == 'input':
            print('input', a.get('type', '').lower(), a.get('name'), repr(a.get('value')), 'checked' in a)
        elif tag == 'select':
            self.select = a.get('name')
            print('select', self.select, 'multiple' in a)
        elif tag == 'option':
            self.option = [a.get('value'), '', 'selected' in a]
    def handle_data(self, data):
        if self.option is not None:
            self.option[1] += data
    def handle_endtag(self, tag):
        if tag == 'option' and self.option is not None:
            value = self.option[0] if self.option[0] is not None else self.option[1]
            print('option', self.select, repr(value), self.option[2])
            self.option = None
Form().feed(sys.stdin.read())
)PY";

TEST(PageTags, KeywordPageFormAsABrowserReadsIt) {
  search::TPageData data = DefaultData();
  // The quote would end the hidden field's value early if it were written raw. The parser decodes
  // entities, so the expected line holds the alias as it stands here.
  data.Alias = "sh\"op";
  // Written raw, the bold tags would be parsed as elements and vanish from the option's text; the
  // expected line has them because they were escaped.
  data.KeywordNames = [] { return std::vector<std::string>{"Sky", "<b>Sea</b> & \"Sand\""}; };
  search::TSearchPages pages(data);
  const std::vector<std::string> lines =
      lumora_test::SplitLines(lumora_test::RunPython(kFormReader, pages.HttpKSearchPage.Render(kFallback)));
  const std::vector<std::string> expected = {
      "form POST /cgi-bin/lumorafind",
      "select Keywords True",
      "option Keywords 'Sky' False",
      "option Keywords '<b>Sea</b> & \"Sand\"' False",
      "input radio searchtype 'anyselect' True",
      "input radio searchtype 'allselect' False",
      "input radio searchtype 'allfiles' False",
      "input radio searchorder 'relevancy' True",
      "input radio searchorder 'alphabetical' False",
      "input radio searchorder 'date' False",
      "select filetypes False",
      "option filetypes '0' True",
      "option filetypes '1' False",
      "option filetypes '3' False",
      "option filetypes '4' False",
      "option filetypes '2' False",
      "option filetypes '5' False",
      "select thumbstyle False",
      "option thumbstyle '0' False",
      "option thumbstyle '1' True",
      "option thumbstyle '2' False",
      "select maxhits False",
      "option maxhits '10' False",
      "option maxhits '25' False",
      "option maxhits '50' True",
      "option maxhits '100' False",
      "option maxhits '250' False",
      "option maxhits '500' False",
      "option maxhits 'All' False",
      "input hidden DBName 'sh\"op' False",
      "input hidden postaction 'search' False",
      "input submit submit '  Search !  ' False",
      "input reset reset 'Clear' False",
  };
  // The whole list is compared, so the order of the controls counts as well as their names, values
  // and preselected choices. Values are in Python's repr form, and an option without a value
  // attribute is listed by its text, as a browser would send it.
  EXPECT_EQ(lines, expected);
}

TEST(PageTags, TextPageSendsItsOwnSearchKind) {
  search::TPageData data = DefaultData();
  search::TSearchPages pages(data);
  const std::vector<std::string> lines =
      lumora_test::SplitLines(lumora_test::RunPython(kFormReader, pages.HttpDSearchPage.Render(kFallback)));
  // Matches whole lines only, so the flag at the end of each line, checked or selected, has to
  // agree too.
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("input hidden postaction 'searchdescription' False"));
  EXPECT_TRUE(has("input checkbox matchcase 'TRUE' False"));
  // None means that the box has no value attribute at all, which differs from an empty one.
  EXPECT_TRUE(has("input text searchtext None False"));
  EXPECT_TRUE(has("option searchfield 'Description' True"));
  EXPECT_TRUE(has("option searchfield 'Filename' False"));
  EXPECT_FALSE(has("input hidden postaction 'search' False"));
  // The tag is asked for in lower case here and in upper case elsewhere: handlers match names
  // without regard to case.
  EXPECT_EQ(Tag(pages, pages.HttpDSearchPage, "search_buttons").find("searchdescription") != std::string::npos, true);
}

// The tag adds the choices above 50 and stops at the configured maximum, which is itself included:
// 250 gives 100 and 250. At 99 the tag is filled with nothing, while at 50 the handler leaves it
// unhandled.
TEST(PageTags, MaxSelection) {
  struct Case {
    int most;
    const char* expected;
  };
  const Case cases[] = {{999, "<OPTION>100</OPTION><OPTION>250</OPTION><OPTION>500</OPTION><OPTION>All</OPTION>"},
                        {250, "<OPTION>100</OPTION><OPTION>250</OPTION>"},
                        {99, ""},
                        {50, "<unhandled>"}};
  for (const Case& c : cases) {
    search::TPageData data = DefaultData();
    data.Settings.MaxSelection = c.most;
    search::TSearchPages pages(data);
    EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "MAX_SELECTION"), c.expected) << c.most;
  }
}

// The walked rows are counted from the start of the result to the end of the page, so they give
// the last image shown, and the position plus one gives the first: position 100 with 120 walked
// reads 101 to 120. A negative position counts as 0, so -3 starts at image 1. With no row reached,
// the total decides the text: 0 says the search failed, 120 that nothing remains.
TEST(PageTags, SearchDescription) {
  struct Case {
    std::int64_t total, walked, pos;
    bool noRow;
    const char* expected;
  };
  const Case cases[] = {
      {120, 50, 0, false, "Your search returned 120 hits.  Displaying images 1 to 50."},
      {120, 120, 100, false, "Your search returned 120 hits.  Displaying images 101 to 120."},
      {120, 120, 150, true, "There are no remaining images for the current search."},
      {0, 0, 0, true, "Your search failed to return any hits."},
      {5, 5, -3, false, "Your search returned 5 hits.  Displaying images 1 to 5."},
  };
  for (const Case& c : cases) {
    search::TPageData data = DefaultData();
    data.Total = c.total;
    data.RowsWalked = c.walked;
    data.CurrentPos = c.pos;
    data.NoRowReached = c.noRow;
    search::TSearchPages pages(data);
    EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "SEARCH_DESCRIPTION"), c.expected);
  }
}

TEST(PageTags, ValuesAreEscapedForTheirPlace) {
  search::TPageData data = DefaultData();
  data.Settings.CustomHeading = "Tom & Jerry's <Pics>";
  // Tries to close the attribute and start another; as &quot; the quote stays inside the TEXT
  // value.
  data.Settings.BodyTextColour = "#000000\" onload=\"x";
  data.Settings.CustomLink = "http://x/?a=1&b=\"2\"";
  data.Settings.CustomLinkText = "<i>Home</i>";
  // One alias is checked in two places. In a link it is percent-encoded, giving a%20b%26c%22%3C,
  // while in the hidden field it is only HTML-escaped, so the space stays a space.
  data.Alias = "a b&c\"<";
  data.Settings.DisplaySearchReturnLink = true;
  data.Settings.TaviroLink = false;
  data.Warning = "The DB Alias, <script>alert(1)</script>, is not mapped to a path in your configuration file!";
  // Errors are joined by a line break in the order given, and their block comes before the one for
  // the warning.
  data.DatabaseErrors = {"Error Encountered opening the database, C:\\<DB>", "first"};
  search::TSearchPages pages(data);
  EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "heading_text"), "Tom &amp; Jerry&#x27;s &lt;Pics&gt;");
  EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "DEFAULT_COLOURS"),
            "TEXT=\"#000000&quot; onload=&quot;x\" BGCOLOR=\"#FFFFFF\" LINK=\"#000040\" VLINK=\"#000080\" "
            "ALINK=\"#000080\"");
  // The hits page has its own active link colour, #000040 where the search page has #000080.
  // Cutting from the last ALINK leaves just that attribute to compare.
  EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "DEFAULT_COLOURS").substr(Tag(pages, pages.HttpHitsPage, "DEFAULT_COLOURS").rfind("ALINK")),
            "ALINK=\"#000040\"");
  const std::string warning = Tag(pages, pages.HttpKSearchPage, "WARNING_MESSAGES");
  EXPECT_EQ(warning,
            "<CENTER><HR WIDTH=\"98%\"></CENTER>\r\n<BR>&nbsp;\r\n"
            "<CENTER><FONT SIZE=+1><FONT COLOR=\"#000040\"><B>Error Encountered opening the database, "
            "C:\\&lt;DB&gt;<BR>first</B></FONT></FONT></CENTER></CENTER>\r\n<BR>&nbsp;\r\n"
            "<CENTER><HR WIDTH=\"98%\"></CENTER>\r\n<BR>&nbsp;\r\n"
            "<CENTER><FONT SIZE=+1><FONT COLOR=\"#000040\"><B>The DB Alias, &lt;script&gt;alert(1)&lt;/script&gt;, is "
            "not mapped to a path in your configuration file!</B></FONT></FONT></CENTER></CENTER>\r\n<BR>&nbsp;\r\n");
  // The ampersand between two parameters is written as &amp; because the link stands in an
  // attribute. The custom link is only HTML-escaped, not percent-encoded, so its own query string
  // survives.
  EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "EXTRA_LINK"),
            "<BR><B>New Search: <A HREF=\"lumorafind?DBName=a%20b%26c%22%3C\">Keywords</A>, <A "
            "HREF=\"lumorafind?mode=description&amp;DBName=a%20b%26c%22%3C\">Text</A></B>\r\n<BR>&nbsp;\r\n"
            "<BR><A HREF=\"http://x/?a=1&amp;b=&quot;2&quot;\"><CENTER><B>&lt;i&gt;Home&lt;/i&gt;</B><CENTER></A>\r\n"
            "<BR>&nbsp;\r\n");
  EXPECT_NE(Tag(pages, pages.HttpKSearchPage, "SEARCH_BUTTONS")
                .find("<INPUT type=\"hidden\" name=\"DBName\" value=\"a b&amp;c&quot;&lt;\">"),
            std::string::npos);
}

TEST(PageTags, KeywordListAndDatabaseErrors) {
  search::TPageData data = DefaultData();
  data.FilesTableOpen = false;
  search::TSearchPages pages(data);
  EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "KEYWORDS"), "Error encountered accessing your database!");
  data.FilesTableOpen = true;
  // An exception from the reader must end in the tag's error text and not escape the handler, or
  // the page would be lost with it.
  data.KeywordNames = []() -> std::vector<std::string> { throw std::runtime_error("table closed"); };
  EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "KEYWORDS"), "Error encountered accessing your database!");
  data.KeywordNames = [] { return std::vector<std::string>{"Sky"}; };
  EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "KEYWORDS"),
            "<SELECT NAME=\"Keywords\" MULTIPLE SIZE=\"14\">\r\n<OPTION>Sky</OPTION>\r\n</SELECT>\r\n");
  // Names read before the page went out are written without asking again.
  data.KeywordNamesRead = std::make_shared<const web::TTextList>(web::TTextList{"Sea", "S&L"});
  // The throwing reader proves that it is not called: if it were, the error text would appear
  // instead of the two names.
  data.KeywordNames = []() -> std::vector<std::string> { throw std::runtime_error("asked again"); };
  EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "KEYWORDS"),
            "<SELECT NAME=\"Keywords\" MULTIPLE SIZE=\"14\">\r\n<OPTION>Sea</OPTION>\r\n<OPTION>S&amp;L</OPTION>\r\n"
            "</SELECT>\r\n");
  // A closed files table outranks names that have already been read.
  data.FilesTableOpen = false;
  EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "KEYWORDS"), "Error encountered accessing your database!");
}

TEST(PageTags, HitsPageParts) {
  search::TPageData data = DefaultData();
  data.Hits = "<TABLE>hits</TABLE>";
  data.Navigation = "<CENTER>nav</CENTER>";
  search::TSearchPages pages(data);
  // The total is still 0 here, so the hits are held back although their markup is filled in.
  EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "IMAGE_HITS"), "");
  data.Total = 1;
  EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "image_hits"), "<TABLE>hits</TABLE>");
  EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "NAVIGATION"), "<CENTER>nav</CENTER>");
  // Search-page tags are not the hits page's, and the other way round.
  EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "KEYWORDS"), "<unhandled>");
  EXPECT_EQ(Tag(pages, pages.HttpKSearchPage, "NAVIGATION"), "<unhandled>");

  struct Case {
    int method;
    bool script;
    bool written;
  };
  // Method 1 writes no script even with the setting on, method 2 writes it only with the setting
  // on, and method 3 writes it even with the setting off.
  for (const Case& c : {Case{1, true, false}, Case{2, false, false}, Case{2, true, true}, Case{3, false, true}}) {
    data.Settings.ImageDisplayMethod = static_cast<std::int16_t>(c.method);
    data.Settings.useJavascript = c.script;
    // Comparing with the template's text and then testing for emptiness rules out a partial
    // script: the tag gives all of it or nothing.
    EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "JAVA_CODE") == pages.HttpJava.Text(), c.written) << c.method;
    EXPECT_EQ(Tag(pages, pages.HttpHitsPage, "JAVA_CODE").empty(), !c.written) << c.method;
  }
  EXPECT_NE(pages.HttpJava.Text().find("window.open(url, name, \"resizable=yes,scrollbars=yes\")"), std::string::npos);
}

// The alias's own link comes first, then the page named in the settings, then the program itself.
// Only the program's link carries the alias as DBName; a configured page is used as it stands. The
// ampersand is plain here, so whoever writes the link into HTML has to escape it.
TEST(PageTags, NewSearchLinks) {
  search::TPageData data = DefaultData();
  EXPECT_EQ(search::NewKeywordSearchLink(data), "lumorafind");
  EXPECT_EQ(search::NewDescSearchLink(data), "lumorafind?mode=description");
  data.Alias = "shop";
  EXPECT_EQ(search::NewKeywordSearchLink(data), "lumorafind?DBName=shop");
  EXPECT_EQ(search::NewDescSearchLink(data), "lumorafind?mode=description&DBName=shop");
  data.Settings.KeywordSearchPage = "/k.htm";
  data.Settings.DescriptionSearchPage = "/d.htm";
  EXPECT_EQ(search::NewKeywordSearchLink(data), "/k.htm");
  EXPECT_EQ(search::NewDescSearchLink(data), "/d.htm");
  data.AliasKeywordLink = "/shop-k.htm";
  data.AliasDescriptionLink = "/shop-d.htm";
  EXPECT_EQ(search::NewKeywordSearchLink(data), "/shop-k.htm");
  EXPECT_EQ(search::NewDescSearchLink(data), "/shop-d.htm");
}

TEST(PageTags, TemplateFilesReplaceTheBuiltInPagesFromSixLines) {
  lumora_test::TempDir dir("lumora_se");
  // Five lines are one too few to count as a template, so the built-in keyword page has to stay.
  std::ofstream(dir.File("KSearch.htm"), std::ios::binary) << "1\r\n2\r\n3\r\n4\r\n5\r\n";
  // The odd letter case of the file name must not keep it from being found. The percent sign in
  // 90% must not swallow the tag after it, and the unknown tag, filled by neither handler nor
  // fallback, leaves an empty line.
  std::ofstream(dir.File("hitspage.HTM"), std::ios::binary)
      << "<html>\n<title>%heading_text%</title>\n<p WIDTH=\"90%\">%Image_Hits%</p>\n%unknown_tag%\n4\n5\n6";
  search::TPageData data = DefaultData();
  data.Settings.CustomHeading = "Mine";
  data.Total = 1;
  data.Hits = "H";
  search::TSearchPages pages(data);
  // Only the page texts are replaced; the tag handlers stay attached, which is why the loaded hits
  // page still fills its heading and hits.
  pages.LoadTemplateFiles(dir.Path());
  EXPECT_EQ(pages.HttpKSearchPage.Text(), search::KSearchPageText());
  EXPECT_EQ(pages.HttpDSearchPage.Text(), search::DSearchPageText());
  // Bare line feeds come out as CR LF, and the last line gains an ending that the file did not
  // have.
  EXPECT_EQ(pages.HttpHitsPage.Render(kFallback),
            "<html>\r\n<title>Mine</title>\r\n<p WIDTH=\"90%\">H</p>\r\n\r\n4\r\n5\r\n6\r\n");
}

TEST(PageTags, HandlersLogEachTag) {
  search::TPageData data = DefaultData();
  std::vector<std::string> lines;
  // Each text arrives as a view, which does not own its characters, so it is copied into a string.
  search::TSearchPages pages(data, [&](std::string_view text) { lines.emplace_back(text); });
  Tag(pages, pages.HttpDSearchPage, "HEADING_TEXT");
  // The text page's handler hands the heading tag on to the keyword page's handler, so the inner
  // pair of lines lies between the outer two.
  EXPECT_EQ(lines, (std::vector<std::string>{"HttpDSearchPageHttpEntry start: HEADING_TEXT",
                                             "HttpKSearchPageHttpEntry start: HEADING_TEXT",
                                             "HttpKSearchPageHttpEntry end: HEADING_TEXT",
                                             "HttpDSearchPageHttpEntry end: HEADING_TEXT"}));
}

}  // namespace
