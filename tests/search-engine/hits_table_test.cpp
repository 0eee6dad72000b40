// The hits table, the links of a hit and the paging links, over plain rows.
#include <gtest/gtest.h>

#include <set>

#include "search-engine/hits_table.h"
#include "search-engine/thumbnail_helper.h"

#include "imaging/io/format_registry.h"

namespace search {
namespace {

// Numbers the rows from 1, so Rows(12) holds img1.jpg to img12.jpg. The folder must end in its own
// separator, as the default does, because the paths expected below are folder and name joined with
// nothing between them.
std::vector<THitRow> Rows(int n, const std::string& folder = "C:\\Pics\\") {
  std::vector<THitRow> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({folder, "img" + std::to_string(i) + ".jpg", "2024-01-02", ""});
  return rows;
}

// Counts exact, case-sensitive matches. The search resumes one character after the last match, so
// overlapping matches would count too; the strings counted in these tests cannot overlap
// themselves.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The context holds a pointer to the fixture's settings, so the fixture must outlive the builders
// made from it. Paths is built from WildCardValue at the moment Context runs, so change settings
// before asking for a context.
struct Fixture {
  catalogue::SearchSettings settings = catalogue::DefaultSettings(catalogue::SettingsReader::kSearchEngine);
  THitsContext Context(int thumbStyle) {
    THitsContext c;
    c.Settings = &settings;
    c.Paths = TEnginePaths("/srv/cgi-bin/", settings.WildCardValue);
    c.ThumbStyle = thumbStyle;
    return c;
  }
};

// Twelve hits in five columns fill rows of 5, 5 and 2. A row is closed once it is full, so the
// third is opened and left without its end tag: three opening tags against two closing ones.
TEST(HitsTable, ColumnsOfThumbnailsLeaveTheLastRowOpen) {
  Fixture f;
  f.settings.ColCount = 5;
  THitsBuilder b(f.Context(0));
  TVectorRows rows(Rows(12));
  const std::string html = b.BuildHitsTable(rows, 0, 50);
  EXPECT_EQ(Count(html, "<TR>"), 3);
  EXPECT_EQ(Count(html, "</TR>"), 2);
  EXPECT_EQ(Count(html, "<IMG "), 12);
  EXPECT_EQ(b.RowsWalked(), 12);
  EXPECT_FALSE(b.NoRowReached());
}

// In style 2 each hit closes its own row, unlike the column layout above. No picture is shown, and
// the name without its extension becomes the link text even though ShowFilename is off.
TEST(HitsTable, DescriptionsOnlyOneHitPerRowWithNameLinks) {
  Fixture f;
  f.settings.ShowFilename = false;
  THitsBuilder b(f.Context(2));
  TVectorRows rows(Rows(3));
  const std::string html = b.BuildHitsTable(rows, 0, 50);
  EXPECT_EQ(Count(html, "<TR>"), 3);
  EXPECT_EQ(Count(html, "</TR>"), 3);
  EXPECT_EQ(Count(html, "<IMG "), 0);
  EXPECT_EQ(Count(html, ">img2</A><BR>"), 1);
}

// The second argument is the number of hits to skip and the third the page size. Skipping 100 of
// 120 rows leaves 20 pictures for a page of 50, while RowsWalked also counts the skipped rows.
TEST(HitsTable, PageWalksOnlyUpToItsEnd) {
  Fixture f;
  THitsBuilder b(f.Context(1));
  TVectorRows rows(Rows(120));
  const std::string html = b.BuildHitsTable(rows, 100, 50);
  EXPECT_EQ(Count(html, "<IMG "), 20);
  EXPECT_EQ(b.RowsWalked(), 120);
  EXPECT_TRUE(rows.Eof());

  // A start past the table's end walks all ten rows and shows none of them, which is what
  // NoRowReached reports.
  THitsBuilder beyond(f.Context(1));
  TVectorRows few(Rows(10));
  beyond.BuildHitsTable(few, 50, 50);
  EXPECT_TRUE(beyond.NoRowReached());
  EXPECT_EQ(beyond.RowsWalked(), 10);
}

// The result brings its own double quotes and may carry a Target attribute after them, so it is a
// complete attribute value to which a caller must not add quotes.
TEST(HitsTable, FileLinks) {
  Fixture f;
  f.settings.ImageDisplayMethod = 1;
  f.settings.UseLumorashowExe = false;
  EXPECT_EQ(THitsBuilder(f.Context(1)).BuildFileLink("C:\\Pics\\a.jpg"), "\"file:///C:/Pics/a.jpg\"");
  f.settings.UseLumorashowExe = true;
  // The address travels as a query value, hence %3A and %2F for its colon and slashes, and the
  // separator before type is escaped for HTML. The .doc below keeps its direct link, as its file
  // type is -1.
  EXPECT_EQ(THitsBuilder(f.Context(1)).BuildFileLink("C:\\Pics\\a.jpg"),
            "\"lumorashow.exe?file=file%3A%2F%2F%2FC%3A%2FPics%2Fa.jpg&amp;type=1\"");
  EXPECT_EQ(THitsBuilder(f.Context(1)).BuildFileLink("C:\\Pics\\x.doc"), "\"file:///C:/Pics/x.doc\"");
  // Method 3 opens a new window in two ways: a local file gets a Target, an http address a script
  // call. The script's single quotes are written as character references because the call sits
  // inside an HTML attribute.
  f.settings.ImageDisplayMethod = 3;
  f.settings.UseLumorashowExe = false;
  EXPECT_EQ(THitsBuilder(f.Context(1)).BuildFileLink("C:\\Pics\\a.jpg"),
            "\"file:///C:/Pics/a.jpg\" Target=\"_blank\"");
  EXPECT_EQ(THitsBuilder(f.Context(1)).BuildFileLink("http://x/p/a.jpg"),
            "\"javascript:openWin(&#x27;http://x/p/a.jpg&#x27;,&#x27;&#x27;);\"");
}

// The window name is lowercased and characters other than letters and digits become underscores
// one for one, so the space and bracket before the 2 give two underscores. An extension without a
// file class gives -1.
TEST(HitsTable, PopupWindowNameAndFileClasses) {
  EXPECT_EQ(PopupWindowName("My Photo (2).JPG"), "show_my_photo__2__jpg_window");
  EXPECT_EQ(FileTypeOfName("a.JPG"), 1);
  EXPECT_EQ(FileTypeOfName("a.mp3"), 2);
  EXPECT_EQ(FileTypeOfName("a.avi"), 3);
  EXPECT_EQ(FileTypeOfName("a.txt"), 4);
  EXPECT_EQ(FileTypeOfName("x.doc"), -1);
  EXPECT_TRUE(CheckSupportedImageformat("a.jpeg", true));
  EXPECT_FALSE(CheckSupportedImageformat("a.png", true));
}

// Folder, name and description each carry markup or a script address. The last check looks for the
// escaped description, so the test would also fail if the text were simply dropped from the page.
TEST(HitsTable, StoredTextIsEscapedAndScriptLinksDefused) {
  Fixture f;
  f.settings.UseLumorashowExe = false;
  THitsBuilder b(f.Context(1));
  std::vector<THitRow> rows = {{"javascript:alert(1)//", "<script>x</script>.doc", "d", "<b onmouseover=x>"}};
  TVectorRows r(rows);
  const std::string html = b.BuildHitsTable(r, 0, 10);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b onmouseover"), std::string::npos);
  EXPECT_EQ(html.find("HREF=\"javascript:"), std::string::npos);
  EXPECT_NE(html.find("&lt;b onmouseover=x&gt;"), std::string::npos);
}

// A link whose visible start names a scheme that runs script or carries
// inline data becomes a relative path, whatever its case; others pass.
TEST(HitsTable, ScriptSchemesDefusedInAnyCase) {
  Fixture f;
  f.settings.ImageDisplayMethod = 1;
  f.settings.UseLumorashowExe = false;
  // The scheme must match as a whole and end in a colon: "datax:" and "javascrip:" differ by one
  // letter, "javascript" has no colon, and in "java/script:x" a slash comes before the colon, so
  // these four stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"JavaScript:alert(1)", "\"./JavaScript:alert(1)\""},
      {"VBSCRIPT:x", "\"./VBSCRIPT:x\""},
      {"vbscript:", "\"./vbscript:\""},
      {"Data:text/html,x", "\"./Data:text/html,x\""},
      {"datax:y", "\"datax:y\""},
      {"java/script:x", "\"java/script:x\""},
      {"javascript", "\"javascript\""},
      {"javascrip:", "\"javascrip:\""},
      {"", "\"\""},
  };
  for (const auto& [link, expected] : cases) {
    EXPECT_EQ(THitsBuilder(f.Context(1)).BuildFileLink(link), expected) << link;
  }
}

TEST(HitsTable, ThumbnailsMadeWhenMissingUpToTheLimit) {
  Fixture f;
  THitsContext c = f.Context(1);
  std::vector<std::pair<std::string, std::string>> made;
  // No thumbnail ever seems to exist, so every row asks for one to be made.
  c.FileExists = [](const std::string&) { return false; };
  // Returning false shows that attempts count towards the limit, not successes: with five rows
  // more than the limit, the callback still runs exactly that many times.
  c.CreateThumbnail = [&made](const std::string& s, const std::string& d, std::string&) {
    made.emplace_back(s, d);
    return false;
  };
  THitsBuilder b(c);
  TVectorRows rows(Rows(kMaxThumbnailsPerRequest + 5, "pics\\"));
  const std::string html = b.BuildHitsTable(rows, 0, 999);
  ASSERT_EQ(made.size(), std::size_t(kMaxThumbnailsPerRequest));
  // The callback gets full paths, with the relative folder placed under the engine's own
  // directory. The page keeps the relative address with forward slashes, and here still names the
  // thumbnail although the callback gave false without a reason.
  EXPECT_EQ(made[0].first, "/srv/cgi-bin/pics\\img1.jpg");
  EXPECT_EQ(made[0].second, "/srv/cgi-bin/pics\\img1_thb.jpg");
  EXPECT_NE(html.find("SRC=\"pics/img1_thb.jpg\""), std::string::npos);
  EXPECT_EQ(THitsBuilder(c).getthumbname("a.doc"), f.settings.NonImageThumb);
}

// A folder that takes no file is asked about once a request and costs its
// pictures no decode: they show the default thumbnail, and one log line
// names the first such folder. Other folders' thumbnails are made; a
// helper that dies on one picture costs that picture only.
TEST(HitsTable, ThumbnailFolderAskedOnceAndRefusalCostsNoDecode) {
  Fixture f;
  THitsContext c = f.Context(1);
  std::vector<std::string> asked, made, log;
  c.FileExists = [](const std::string&) { return false; };
  // The reason is filled in even when the answer is yes, so it may be used only after a refusal.
  // The search for "locked" also matches /srv/locked2/, which gives two refusing folders.
  c.CanWriteIn = [&asked](const std::string& folder, std::string& reason) {
    asked.push_back(folder);
    reason = "Permission denied";
    return folder.find("locked") == std::string::npos;
  };
  c.CreateThumbnail = [&made](const std::string& source, const std::string&, std::string&) {
    made.push_back(source);
    if (source.find("img2") != std::string::npos) throw EThumbnailHelperFailed("ended abnormally on img2");
    return true;
  };
  c.Log = [&log](std::string_view line) { log.emplace_back(line); };
  std::vector<THitRow> rows = Rows(3, "/srv/locked\\");
  for (const THitRow& row : Rows(3, "/srv/open/")) rows.push_back(row);
  for (const THitRow& row : Rows(2, "/srv/locked2/")) rows.push_back(row);
  TVectorRows r(rows);
  const std::string html = THitsBuilder(c).BuildHitsTable(r, 0, 50);
  EXPECT_EQ(asked, (std::vector<std::string>{"/srv/locked\\", "/srv/open/", "/srv/locked2/"}));
  EXPECT_EQ(made, (std::vector<std::string>{"/srv/open/img1.jpg", "/srv/open/img2.jpg", "/srv/open/img3.jpg"}));
  // Three pictures in the first locked folder, two in the second and img2, whose helper failed,
  // make six default thumbnails.
  EXPECT_EQ(Count(html, "SRC=\"" + f.settings.NonImageThumb + "\""), 6) << html;
  EXPECT_NE(html.find("SRC=\"/srv/open/img1_thb.jpg\""), std::string::npos);
  EXPECT_NE(html.find("SRC=\"/srv/open/img3_thb.jpg\""), std::string::npos);
  // One line is for the first refusing folder and one for img2. The second refusing folder adds
  // none.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Thumbnails not made, default thumbnails shown: cannot write in /srv/locked\\: Permission denied");
  EXPECT_NE(log[1].find("ended abnormally on img2"), std::string::npos);
}

// A picture whose thumbnail fails (not made, or the helper died on it) is
// remembered: the next request does not try it again and shows the default
// thumbnail, and the log names it once with its reason. A remembered
// picture that changed is tried again (the memory says so).
TEST(HitsTable, AFailedThumbnailIsRememberedAndLoggedOnce) {
  Fixture f;
  THitsContext c = f.Context(1);
  std::vector<std::string> made, log;
  // Stands for the memory of failures between requests. It lives outside the builders, since a new
  // builder is made for each request.
  std::set<std::string> failed;
  c.FileExists = [](const std::string&) { return false; };
  c.CreateThumbnail = [&made](const std::string& source, const std::string&, std::string& reason) {
    made.push_back(source);
    if (source.find("img3") != std::string::npos) throw EThumbnailHelperFailed("ended abnormally (9) on img3");
    reason = "damaged JPEG";
    return source.find("img2") == std::string::npos;
  };
  c.Log = [&log](std::string_view line) { log.emplace_back(line); };
  c.FailedBefore = [&failed](const std::string& picture) { return failed.count(picture) > 0; };
  // True means the picture was not yet noted, which gives this request the right to log it. The
  // set's insert gives true for a new entry and false for a known one.
  c.RememberFailure = [&failed](const std::string& picture) { return failed.insert(picture).second; };
  const std::vector<std::string> all = {"/p/img1.jpg", "/p/img2.jpg", "/p/img3.jpg"};
  struct Case {
    const char* what;
    std::vector<std::string> tried;
    std::size_t logLines;
  };
  // img1 succeeds but is tried again, because success is not remembered and FileExists keeps
  // answering no. img2 and img3 fail at first, giving two log lines, and are then skipped without
  // a line.
  const Case cases[] = {{"first request", all, 2}, {"next request", {"/p/img1.jpg"}, 0}};
  std::string html;
  for (const Case& k : cases) {
    made.clear();
    log.clear();
    TVectorRows rows(Rows(3, "/p/"));
    html = THitsBuilder(c).BuildHitsTable(rows, 0, 50);
    EXPECT_EQ(made, k.tried) << k.what;
    EXPECT_EQ(log.size(), k.logLines) << k.what << ::testing::PrintToString(log);
  }
  EXPECT_EQ(Count(html, "SRC=\"" + f.settings.NonImageThumb + "\""), 2) << html;
  // The pictures changed: tried again, and named with their reasons.
  failed.clear();
  log.clear();
  TVectorRows again(Rows(3, "/p/"));
  THitsBuilder(c).BuildHitsTable(again, 0, 50);
  ASSERT_EQ(log.size(), 2u);
  // A false return and an exception end in the same log line; the exception's text takes the place
  // of the reason.
  EXPECT_EQ(log[0], "Thumbnail not made, not tried again until the picture changes: /p/img2.jpg: damaged JPEG");
  EXPECT_EQ(log[1], "Thumbnail not made, not tried again until the picture changes: /p/img3.jpg: "
                    "ended abnormally (9) on img3");
  // Another process noted them first: it logged them, this one does not.
  c.RememberFailure = [](const std::string&) { return false; };
  // Emptying the set makes FailedBefore answer no, so the pictures are tried and fail again. The
  // silence then comes from RememberFailure alone.
  failed.clear();
  log.clear();
  TVectorRows raced(Rows(3, "/p/"));
  THitsBuilder(c).BuildHitsTable(raced, 0, 50);
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
}

// Names outside ASCII (stored Windows-1252) and the characters a URL gives a
// meaning to: the link and the thumbnail address carry the UTF-8 bytes,
// percent-encoded, and the page shows the name as stored. By default a hit
// links to the file itself, not to a display program.
TEST(HitsTable, LinksAndThumbnailsCarryUtf8NamesPercentEncoded) {
  Fixture f;
  const std::string folder = "/srv/pics/Caf\xE9 #1\\";
  std::vector<THitRow> rows = {{folder, "M\xFCller's \xD8re 100% a+b \x80\xDF.jpg", "d", ""},
                               {folder, "notes \xE9t\xE9.doc", "d", ""}};
  TVectorRows r(rows);
  const std::string html = THitsBuilder(f.Context(1)).BuildHitsTable(r, 0, 10);
  const std::string encodedFolder = "/srv/pics/Caf%C3%A9%20%231/";
  // Each stored byte is first turned from Windows-1252 into a Unicode character and then into
  // UTF-8. Byte FC becomes C3 BC, while 80 is the euro sign, U+20AC, and takes three bytes, E2 82
  // AC.
  const std::string encodedStem = "M%C3%BCller%27s%20%C3%98re%20100%25%20a%2Bb%20%E2%82%AC%C3%9F";
  EXPECT_NE(html.find("<A HREF=\"" + encodedFolder + encodedStem + ".jpg\">"), std::string::npos) << html;
  EXPECT_NE(html.find("SRC=\"" + encodedFolder + encodedStem + "_thb.jpg\""), std::string::npos) << html;
  EXPECT_NE(html.find("<A HREF=\"" + encodedFolder + "notes%20%C3%A9t%C3%A9.doc\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("lumorashow.exe"), std::string::npos);
  // The visible name keeps its stored single bytes and is only escaped for HTML, here the
  // apostrophe. Percent-encoding it too would show the codes to the reader.
  EXPECT_NE(html.find(">M\xFC" "ller&#x27;s \xD8re 100% a+b \x80\xDF</A>"), std::string::npos) << html;
}

TEST(Navigation, PreviousAndNextLinks) {
  TSearchRequest r;
  r.Kind = skAnyKeyword;
  r.SearchType = "anyselect";
  r.SearchOrder = "relevancy";
  r.PageSize = 20;
  r.CurrentPos = 0;
  TNavigationInput in;
  // The input points at r, so the later changes to r take effect in the next BuildNavigation call
  // without setting this again.
  in.Request = &r;
  in.KeywordIDs = {4, 9};
  in.ProgramFileName = "lumorafind";
  in.AtEnd = false;
  std::string nav = BuildNavigation(in);
  EXPECT_NE(nav.find("<TD CLASS=\"tablenoborder\">&nbsp;</TD>"), std::string::npos);
  // The link carries the present position and a direction, not the target position, so the request
  // it leads to has to work out the step itself. The comma between the keyword numbers is encoded
  // as %2C.
  EXPECT_NE(nav.find("<A HREF=\"lumorafind?keywordlist=4%2C9&amp;postaction=searchagain&amp;searchtype=anyselect"
                     "&amp;searchorder=relevancy&amp;filetypes=0&amp;thumbstyle=1&amp;maxhits=20&amp;currentpos=0"
                     "&amp;direction=next\">Next 20 Hits</A>"),
            std::string::npos);
  // Position 40 with 20 hits a page is the third page, so a way back exists, while AtEnd takes the
  // next link away.
  r.CurrentPos = 40;
  in.AtEnd = true;
  nav = BuildNavigation(in);
  EXPECT_NE(nav.find("currentpos=40&amp;direction=previous\">Previous 20 Hits</A>"), std::string::npos);
  EXPECT_EQ(nav.find("Next"), std::string::npos);

  // A text search sends searchtext where the keyword search sent keywordlist. The ampersands and
  // equals signs in the text and the alias must be encoded, or they would start parameters of
  // their own in the link.
  r.Kind = skText;
  r.SearchText = "\"><script>alert(1)</script>&x=1";
  in.Alias = "shop\"&evil=1";
  nav = BuildNavigation(in);
  EXPECT_EQ(nav.find("<script>"), std::string::npos);
  EXPECT_NE(nav.find("searchtext=%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26x%3D1"), std::string::npos);
  EXPECT_NE(nav.find("DBName=shop%22%26evil%3D1"), std::string::npos);
}

}  // namespace
}  // namespace search

namespace search {
namespace {

// A format added at run time gets thumbnails on the hits page and counts as
// a supported image, from its registry record alone.
TEST(HitsTable, RunTimeFormatGetsThumbnailsFromItsRecord) {
  // The registry is shared by the whole process, so it is set up afresh before the test and again
  // at its end, keeping the added format out of other tests.
  img::InitFormatRegistry();
  Fixture f;
  f.settings.AutoCreateThumbs = false;
  f.settings.UseThumbsFolder = false;
  const std::string source = "C:\\Pics\\sunset.ff";
  EXPECT_EQ(THitsBuilder(f.Context(1)).getthumbname(source), f.settings.NonImageThumb);
  EXPECT_FALSE(CheckSupportedImageformat(source, false));

  img::FormatRecord record;
  record.DisplayName = "Farbfeld";
  // The extension is given in capitals and without a dot, yet has to match "sunset.ff".
  record.ExtensionList = "FF";
  record.Listing = img::TFormatListing::Image();
  ASSERT_GE(img::AddFormat(record), 0);
  // The same call gave the default thumbnail before the record was added. With the thumbs folder
  // turned off, the name expected is beside the picture.
  EXPECT_EQ(THitsBuilder(f.Context(1)).getthumbname(source), "C:\\Pics\\sunset_thb.jpg");
  EXPECT_TRUE(CheckSupportedImageformat(source, false));
  // The display program does not know it: no image class of its own.
  EXPECT_EQ(FileTypeOfName(source), -1);
  img::InitFormatRegistry();
}

}  // namespace
}  // namespace search
