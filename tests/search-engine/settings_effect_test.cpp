// Each setting of the configuration tool's dialog against the page the
// search engine makes: the tool's writer puts the defaults and one changed
// key into lumorafind.ini, the engine answers the same request, and the page
// (or what the engine asked of the catalogue) shows the difference. Keys that
// the engine does not act on leave the page byte-identical.
#include <gtest/gtest.h>

#include <fstream>

#include "catalogue/settings_file.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

// What the engine asked of the catalogue.
struct TSeen {
  std::string Folder, Password;
  std::vector<std::string> Thumbnails;  // destinations the engine asked to make
};

struct TCatalogue : TSearchCatalogue {
  bool FilesTableOpen() override { return true; }
  std::vector<std::string> KeywordNames() override { return {"Sky"}; }
  std::int32_t KeywordToKeywordID(const std::string&) override { return 1; }
  std::unique_ptr<TSearchResult> OpenSearch(const TSearchStatement&) override {
    return std::make_unique<TFakeResult>(std::vector<THitRow>{
        {"%\\pics\\", "sunset.jpg", "03/04/2021 10:20:30", "Evening sky"},
        {"%\\pics\\", "scan.tif", "05/06/2020 01:02:03", "A scan"},
        {"%\\pics\\", "poster.png", "07/08/2019 11:12:13", ""},
        {"%\\pics\\", "notes.txt", "09/10/2018 04:05:06", "Words"},
    });
  }
};

struct TRun {
  TCgiAnswer Answer;
  TSeen Seen;
};

TRun RunEngine(const lumora_test::TempDir& dir, const std::string& query) {
  TRun run;
  TSeen* seen = &run.Seen;
  run.Answer = RunCgi(
      dir.Path(), query,
      [seen](const TCatalogueOpenArgs& args) {
        seen->Folder = args.Folder;
        seen->Password = args.Password;
        return std::make_unique<TCatalogue>();
      },
      "GET",
      [seen](const std::string&, const std::string& destination, std::string&) {
        seen->Thumbnails.push_back(destination);
        return false;
      },
      {}, FoldersTakeThumbnails);
  return run;
}

// The tool's defaults as the tool writes them, then the case's lines on top
// (as the dialog's OK would leave them).
void WriteSettings(const lumora_test::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& keys) {
  catalogue::SearchSettings s = catalogue::DefaultSettings(catalogue::SettingsReader::kConfigTool);
  s.AutoCreateThumbs = false;  // the cases below turn it on where they need it
  s.WildCardValue = "/srv";
  s.DatabasePath = dir.Path() + "/cat";
  plat::IniFile ini;
  catalogue::WriteSettings(s, catalogue::kProductVersionLabel, ini);
  for (const auto& [key, value] : keys) ini.WriteString(catalogue::kSettingsSection, key, value);
  ASSERT_TRUE(ini.Save(dir.File("lumorafind.ini"), 0600));
}

struct Case {
  std::vector<std::pair<std::string, std::string>> Keys;
  std::string Query;
  std::string Present;  // in the changed page (or what the engine asked), not in the default one
  std::string Absent;   // in the default page, not in the changed one
};

std::string Seen(const TRun& run) {
  std::string text = "folder=" + run.Seen.Folder + " password=" + run.Seen.Password;
  for (const std::string& t : run.Seen.Thumbnails) text += " thumb=" + t;
  return text;
}

TEST(SettingsEffect, EachSettingOfTheDialogChangesTheEnginesPage) {
  const std::string hits = "mode=all";
  const std::string thumbsOnly = "mode=all&thumbstyle=0";
  const std::string descriptions = "mode=all&thumbstyle=2";
  const Case cases[] = {
      {{{"ImageDisplayMethod", "2"}, {"UseLumorashowExe", "False"}}, hits, "openWin(", ""},
      {{{"ImageDisplayMethod", "2"}, {"useJavascript", "False"}, {"UseLumorashowExe", "False"}}, hits,
       "Target=\"_blank\"", ""},
      {{{"CustomHeading", "Our own pictures"}}, hits, "Our own pictures", ""},
      {{{"UseThumbsFolder", "True"}, {"ThumbPath", "./tn/"}}, hits, "SRC=\"./tn/~x", "sunset_thb.jpg"},
      {{{"NonImageThumb", "/no-thumb.gif"}}, hits, "SRC=\"/no-thumb.gif\"", ""},
      // The thumbnail box is part of a shared thumbnail's name.
      {{{"UseThumbsFolder", "True"}, {"ThumbPath", "./tn/"}, {"DefaultThumbWidth", "200"}}, hits, "", ""},
      {{{"CellPadding", "3"}}, hits, "CELLPADDING=\"3\"", "CELLPADDING=\"8\""},
      {{{"ColCount", "2"}}, thumbsOnly, "</TD></TR><TR>", ""},
      {{{"UseLumorashowExe", "True"}}, hits, "lumorashow.exe", ""},
      {{{"VisibleBorder", "False"}}, hits, "<TD ALIGN=CENTER CLASS=\"tablenoborder\">", "<TABLE BORDER"},
      {{{"ShowFilename", "False"}}, hits, "", ">sunset</A>"},
      {{{"AutoCreateThumbs", "True"}}, hits, "thumb=/srv\\pics\\sunset_thb.jpg", ""},
      {{{"CustomLink", "https://example.org/home"}, {"CustomLinkText", "Our home"}}, hits, "Our home</B>", ""},
      {{{"BodyTextColour", "#123456"}}, hits, "#123456", ""},
      {{{"BackgroundColour", "#abcdef"}}, hits, "#abcdef", ""},
      {{{"LinksColour", "#fedcba"}}, hits, "#fedcba", ""},
      {{{"VisitedLinksColour", "#0a0b0c"}}, hits, "#0a0b0c", ""},
      {{{"BannerCode", "<P>Our banner</P>"}}, hits, "<P>Our banner</P>", ""},
      {{{"DatabasePath", "other"}}, hits, "folder=", ""},
      {{{"WildCardValue", "/mnt/cd"}}, hits, "/mnt/cd/pics/sunset", "/srv/pics/sunset"},
      {{{"DatabasePassword", "s3cret"}}, hits, "password=s3cret", ""},
      {{{"MaxSelection", "100"}}, "", "", "<OPTION>500</OPTION>"},
      {{{"OnlyJPEGandGIF", "TRUE"}}, hits, "", "scan"},
      {{{"DisplaySearchReturnLink", "FALSE"}}, hits, "", "New Search: "},
      {{{"TaviroLink", "FALSE"}}, hits, "", "\">Image search by Taviro</A>"},
      {{{"ShowFileDate", "True"}}, descriptions, "03/04/2021 10:20:30", ""},
  };
  lumora_test::TempDir dir("lumora_effect");
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [key, value] : c.Keys) name += key + "=" + value + " ";
    SCOPED_TRACE(name + "? " + c.Query);
    WriteSettings(dir, {});
    const TRun before = RunEngine(dir, c.Query);
    WriteSettings(dir, c.Keys);
    const TRun after = RunEngine(dir, c.Query);
    const std::string beforeText = before.Answer.page + Seen(before);
    const std::string afterText = after.Answer.page + Seen(after);
    EXPECT_NE(beforeText, afterText);
    if (c.Keys.front().first == "DatabasePath") {
      EXPECT_EQ(after.Seen.Folder, dir.Path() + "\\other\\");
      continue;
    }
    if (!c.Present.empty()) {
      EXPECT_NE(afterText.find(c.Present), std::string::npos);
      EXPECT_EQ(beforeText.find(c.Present), std::string::npos);
    }
    if (!c.Absent.empty()) {
      EXPECT_NE(beforeText.find(c.Absent), std::string::npos);
      EXPECT_EQ(afterText.find(c.Absent), std::string::npos);
    }
  }
}

// The keys the engine does not act on: the page stays the same byte for byte.
TEST(SettingsEffect, KeysTheEngineDoesNotActOnLeaveThePageAlone) {
  lumora_test::TempDir dir("lumora_effect");
  for (const auto& key : std::vector<std::pair<std::string, std::string>>{
           {"HighQualityThumbs", "False"}, {"HideFileExtensions", "TRUE"}, {"ThumbsJPEGQuality", "20"}}) {
    SCOPED_TRACE(key.first);
    WriteSettings(dir, {});
    const TRun before = RunEngine(dir, "mode=all");
    WriteSettings(dir, {key});
    const TRun after = RunEngine(dir, "mode=all");
    EXPECT_EQ(before.Answer.page, after.Answer.page);
  }
}

// Template files replace the built-in page only while CheckHTMLFiles is on.
TEST(SettingsEffect, CheckHtmlFilesDecidesBetweenTemplateAndBuiltInPage) {
  lumora_test::TempDir dir("lumora_effect");
  std::ofstream(dir.File("KSearch.htm")) << "<HTML>\n<BODY>\nOur template %heading_text%\n%KEYWORDS%\n</BODY>\n</HTML>\n";
  WriteSettings(dir, {});
  EXPECT_NE(RunEngine(dir, "").Answer.page.find("Our template"), std::string::npos);
  WriteSettings(dir, {{"CheckHTMLFiles", "FALSE"}});
  EXPECT_EQ(RunEngine(dir, "").Answer.page.find("Our template"), std::string::npos);
}

// With OnlyJPEGandGIF on, picture hits a browser cannot show are left out;
// browser formats and other files stay.
TEST(SettingsEffect, OnlyBrowserPicturesKeepsJpegGifPngBmpAndOtherFiles) {
  catalogue::SearchSettings s;
  s.OnlyJPEGandGIF = true;
  for (const char* kept : {"a.jpg", "a.JPEG", "a.jpe", "a.gif", "a.png", "a.bmp", "a.txt", "a.avi", "a.doc", "noext"})
    EXPECT_FALSE(LeftOutByImageFormat(kept, s)) << kept;
  for (const char* left : {"a.tif", "a.TIFF", "a.tga", "a.pcx", "a.ppm", "a.pgm", "a.pbm", "a.wmf", "a.emf", "a.ico",
                           "a.dib", "a.rle"})
    EXPECT_TRUE(LeftOutByImageFormat(left, s)) << left;
  s.OnlyJPEGandGIF = false;
  EXPECT_FALSE(LeftOutByImageFormat("a.tif", s));
}

}  // namespace
}  // namespace search::test
