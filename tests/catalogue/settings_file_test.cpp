/*
 * Checks how search settings pass between SearchSettings and the INI file shared by the
 * configuration tool and the search engine. Tests put raw text on disk, read it through
 * SettingsFile as one of the two readers and compare the fields; a file that SettingsFile wrote is
 * also read by Python as an independent judge. Values that are absent or unusable show up as
 * defaults, some of which differ by reader. Write depends on an earlier Read by the same object: a
 * clean read or a missing file permits it, a failed read blocks it. The remaining tests cover the
 * log text, which masks the password, and colour conversion.
 */
#include "catalogue/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/temp_dir.h"
#include "tests/support/python_oracle.h"
#include "tests/support/tool_setting_keys.h"

namespace catalogue {
namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  // Binary mode keeps line ends exactly as given. The stream is a temporary, so it is flushed and
  // closed before the next statement reads the file.
  void WriteFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces the file with the text, then reads it over the defaults of the given reader. The
  // folder passed to Read is the one the tool reports when the file names no DatabasePath.
  SearchSettings ReadAs(SettingsReader reader, const std::string& text) {
    WriteFile(text);
    SettingsFile file(path_);
    SearchSettings settings = DefaultSettings(reader);
    EXPECT_TRUE(file.Read(reader, "/srv/catalogue", settings).ok());
    return settings;
  }

  // Declared first because folder_ and path_ are initialised from it.
  lumora_test::TempDir temp_{"lumora_settings"};
  const std::string folder_ = temp_.Path();
  const std::string path_ = temp_.File("lumorafind.ini");
};

// Every key the tool writes, as Python's configparser reads them back.
TEST_F(SettingsFileTest, WrittenFileReadsBackInPythonConfigparser) {
  SettingsFile file(path_);
  SearchSettings s = DefaultSettings(SettingsReader::kConfigTool);
  // A missing file is its own status, not a failure, and the Write below is allowed after it. This
  // call also supplies the /srv/cat expected later as DatabasePath.
  ASSERT_EQ(file.Read(SettingsReader::kConfigTool, "/srv/cat", s).Status, SettingsStatus::kMissingFile);
  s.ImageDisplayMethod = 3;
  // The percent signs here and in the password would upset a reader that treats % as the start of
  // a substitution.
  s.CustomHeading = "Our 100% pictures";
  s.DatabasePassword = "s3cr%t";
  // An INI value must fit on one line, so the CR and the LF each become a blank; that is why two
  // blanks stand before the img tag in the expected text.
  s.BannerCode = "<center><a href=\"http://example.com\">\r\n<img src=\"b.gif\"></a></center>";
  s.WildCardValue = "D:\\";
  s.MaxSelection = 250;
  s.UseThumbsFolder = true;
  s.OnlyJPEGandGIF = true;
  s.CheckHTMLFiles = false;
  s.CustomLinkText = "Back to the Home Page";
  ASSERT_TRUE(file.Write(s).ok());

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // It holds the password: the web server reads it through its group, no
  // other user does.
  EXPECT_EQ(info.st_mode & 0777, 0640u) << std::oct << (info.st_mode & 0777);

  int status = -1;
  // Setting optionxform to str keeps the case of the keys, which configparser would otherwise
  // lower. Strict mode raises an error on a repeated key, so a file with duplicates fails here.
  // Items print in file order, which makes the order part of the comparison.
  const std::string output = lumora_test::RunPython(
      "import configparser, sys\n"
      "c = configparser.RawConfigParser(strict=True, interpolation=None)\n"
      "c.optionxform = str\n"
      "c.read(sys.argv[1], encoding=\"cp1252\")\n"
      "for k, v in c.items(\"Configuration\"):\n"
      "    print(k + \"=\" + v)\n",
      {}, {path_}, &status);
  ASSERT_EQ(status, 0) << output;

  // Two Boolean spellings are in use, True/False for some keys and TRUE/FALSE for others. A new
  // key needs a line here at its place in the file, and also an entry in ToolSettingKeys.
  const std::string expected =
      "ImageDisplayMethod=3\n"
      "CustomHeading=Our 100% pictures\n"
      "ThumbPath=./Thumbs/\n"
      "NonImageThumb=../defthumb.jpg\n"
      "DefaultThumbWidth=120\n"
      "DefaultThumbHeight=90\n"
      "ThumbsJPEGQuality=75\n"
      "CellPadding=8\n"
      "ColCount=5\n"
      "HighQualityThumbs=True\n"
      "UseThumbsFolder=True\n"
      "UseLumorashowExe=False\n"  // no display program on this platform
      "VisibleBorder=True\n"
      "useJavascript=True\n"
      "ShowFilename=True\n"
      "AutoCreateThumbs=True\n"
      "CustomLink=\n"
      "BodyTextColour=#000040\n"
      "BackgroundColour=#FFFFFF\n"
      "LinksColour=#000040\n"
      "VisitedLinksColour=#000080\n"
      "BannerCode=<center><a href=\"http://example.com\">  <img src=\"b.gif\"></a></center>\n"
      "CustomLinkText=Back to the Home Page\n"
      "DatabasePath=/srv/cat\n"
      "Version=Lumora v3.0\n"
      "WildCardValue=D:\\\n"
      "DatabasePassword=s3cr%t\n"
      "MaxSelection=250\n"
      "OnlyJPEGandGIF=TRUE\n"
      "CheckHTMLFiles=FALSE\n"
      "DisplaySearchReturnLink=TRUE\n"
      "HideFileExtensions=FALSE\n"
      "TaviroLink=TRUE\n"
      "ShowFileDate=False\n";
  EXPECT_EQ(output, expected);
  // The list the tool's tests compare its files with is this file's keys.
  std::vector<std::string> keys;
  std::istringstream lines(expected);
  // Cuts at the first '=', so values that hold one themselves, such as the link in BannerCode, do
  // not disturb the key.
  for (std::string line; std::getline(lines, line);) keys.push_back(line.substr(0, line.find('=')));
  EXPECT_EQ(keys, lumora_test::ToolSettingKeys());

  // And our own readers see the same values.
  SearchSettings tool = DefaultSettings(SettingsReader::kConfigTool);
  ASSERT_TRUE(file.Read(SettingsReader::kConfigTool, "", tool).ok());
  EXPECT_EQ(tool.ImageDisplayMethod, 3);
  EXPECT_EQ(tool.WildCardValue, "D:\\");
  EXPECT_EQ(tool.DatabasePassword, "s3cr%t");
  SearchSettings engine = DefaultSettings(SettingsReader::kSearchEngine);
  ASSERT_TRUE(file.Read(SettingsReader::kSearchEngine, "", engine).ok());
  // The engine drops the trailing backslash from this value, while the tool shows it as it was
  // typed.
  EXPECT_EQ(engine.WildCardValue, "D:");
  EXPECT_EQ(engine.Version, "Lumora v3.0");
  EXPECT_TRUE(engine.OnlyJPEGandGIF);
  EXPECT_FALSE(engine.CheckHTMLFiles);
}

// One file of mostly unusable values goes through both readers. The expectations that depend on
// the variable tool mark where the two programs differ.
TEST_F(SettingsFileTest, HandWrittenFilesReadToTheDefaults) {
  const std::string text =
      "[Configuration]\n"
      "usejavascript=FALSE\n"
      "IMAGEDISPLAYMETHOD=abc\n"
      "bodytextcolour=red\n"
      "LinksColour=#FF0000\n"
      "BackgroundColour=#12345\n"
      "MaxSelection=All\n"
      "UseThumbsFolder=yes\n"
      "VisibleBorder=no\n"
      "HighQualityThumbs=false\n"
      "DefaultThumbWidth= 200 \n"
      "CellPadding=8px\n"
      "OnlyJPEGandGIF=yes\n"
      "CheckHTMLFiles=no\n"
      "DisplaySearchReturnLink=false\n"
      "HideFileExtensions=true\n"
      "TaviroLink=\n"
      "AllowDescription=False\n"
      "RedisplaySearchIfNoSelection=0\n"
      "Logging=yes\n"
      "ThumbNameIsFileName=true\n"
      "ShowFileDate=TRUE\n"
      "DebugMode=x\n"
      "WildCardValue=D:\\\n"
      "DatabasePath=\n";
  for (SettingsReader reader : {SettingsReader::kConfigTool, SettingsReader::kSearchEngine}) {
    const bool tool = reader == SettingsReader::kConfigTool;
    SCOPED_TRACE(tool ? "tool" : "engine");
    const SearchSettings s = ReadAs(reader, text);
    EXPECT_FALSE(s.useJavascript);            // key case does not matter
    EXPECT_EQ(s.ImageDisplayMethod, 1);       // not a number
    EXPECT_EQ(s.BodyTextColour, "#000040");   // shorter than 7
    EXPECT_EQ(s.LinksColour, "#FF0000");
    // "#12345" has six characters, one short of a full colour, so the default stays.
    EXPECT_EQ(s.BackgroundColour, "#FFFFFF");
    EXPECT_EQ(s.VisitedLinksColour, "#000080");
    // A word instead of a number leaves the default of 999.
    EXPECT_EQ(s.MaxSelection, 999);
    EXPECT_FALSE(s.UseThumbsFolder);          // bad Booleans keep the defaults
    EXPECT_TRUE(s.VisibleBorder);
    EXPECT_FALSE(s.HighQualityThumbs);
    EXPECT_EQ(s.DefaultThumbWidth, 200);
    EXPECT_EQ(s.DefaultThumbHeight, 90);
    EXPECT_EQ(s.CellPadding, 8);
    EXPECT_FALSE(s.OnlyJPEGandGIF);           // only "TRUE" sets it
    EXPECT_TRUE(s.CheckHTMLFiles);            // only "FALSE" clears it
    EXPECT_FALSE(s.DisplaySearchReturnLink);
    // An empty value does not clear the flag; that takes "FALSE".
    EXPECT_TRUE(s.TaviroLink);
    // The file has no ThumbPath line, so this is purely each reader's own default.
    EXPECT_EQ(s.ThumbPath, tool ? "./Thumbs/" : "");
    EXPECT_EQ(s.NonImageThumb, "../defthumb.jpg");  // the picture that ships with the engine
    // An empty DatabasePath counts as not set: the tool falls back to the folder passed to Read,
    // and the engine leaves it empty.
    EXPECT_EQ(s.DatabasePath, tool ? "/srv/catalogue" : "");
    EXPECT_EQ(s.WildCardValue, tool ? "D:\\" : "D:");
    // Keys only one program reads.
    EXPECT_EQ(s.HideFileExtensions, tool);
    // The file says False. The engine obeys, while the tool does not read the key and stays at
    // true.
    EXPECT_EQ(s.AllowDescription, tool);
    // "0" is not taken as false.
    EXPECT_EQ(s.RedisplaySearchIfNoSelection, true);
    EXPECT_TRUE(s.Logging);                   // only "FALSE" turns the log off
    EXPECT_EQ(s.ThumbNameIsFileName, !tool);
    EXPECT_TRUE(s.ShowFileDate);  // both read it: the tool's "Show File Dates" box edits it
    EXPECT_EQ(s.DebugMode, 1);
    EXPECT_EQ(s.Version, "");
  }
  // 7 is a number but outside the accepted range, so the engine goes back to 1; the 2 further down
  // is kept.
  EXPECT_EQ(ReadAs(SettingsReader::kSearchEngine, "[Configuration]\nImageDisplayMethod=7\n").ImageDisplayMethod, 1);
  // The log is on unless the site says "FALSE" (any case); the display
  // program is off unless the site has one and says so.
  EXPECT_TRUE(ReadAs(SettingsReader::kSearchEngine, "[Configuration]\n").Logging);
  EXPECT_FALSE(ReadAs(SettingsReader::kSearchEngine, "[Configuration]\nLogging=false\n").Logging);
  EXPECT_FALSE(ReadAs(SettingsReader::kSearchEngine, "[Configuration]\nLogging=FALSE\n").Logging);
  EXPECT_TRUE(ReadAs(SettingsReader::kSearchEngine, "[Configuration]\nLogging=TRUE\n").Logging);
  for (SettingsReader reader : {SettingsReader::kConfigTool, SettingsReader::kSearchEngine}) {
    EXPECT_FALSE(ReadAs(reader, "[Configuration]\n").UseLumorashowExe);
    EXPECT_FALSE(DefaultSettings(reader).UseLumorashowExe);
    EXPECT_TRUE(ReadAs(reader, "[Configuration]\nUseLumorashowExe=True\n").UseLumorashowExe);
  }
  EXPECT_EQ(ReadAs(SettingsReader::kSearchEngine, "[Configuration]\nImageDisplayMethod=2\n").ImageDisplayMethod, 2);
  // A lone slash survives, since removing it would leave nothing.
  EXPECT_EQ(ReadAs(SettingsReader::kSearchEngine, "[Configuration]\nWildCardValue=/\n").WildCardValue, "/");
  EXPECT_EQ(ReadAs(SettingsReader::kSearchEngine, "[Configuration]\nWildCardValue=D\n").WildCardValue, "D");
}

// Write must change only what it owns. Comments, keys it does not know, other sections and the
// CRLF line ends belong to whoever edits the file by hand.
TEST_F(SettingsFileTest, WritingKeepsHandMaintainedLines) {
  WriteFile(
      "; maintained by hand\r\n"
      "[Configuration]\r\n"
      "TempPath=DB\r\n"
      "ColCount=3\r\n"
      "[DBAliases]\r\n"
      "shop=D:\\Cat\r\n"
      "shop_Keyword=../k.html\r\n");
  SettingsFile file(path_);
  SearchSettings s;
  ASSERT_TRUE(file.Read(SettingsReader::kConfigTool, "", s).ok());
  EXPECT_EQ(s.ColCount, 3);
  s.ColCount = 4;
  ASSERT_TRUE(file.Write(s).ok());
  const std::string text = ReadFile();
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // test. It also shows ColCount changed at its old place rather than added at the end.
  EXPECT_EQ(text.rfind("; maintained by hand\r\n[Configuration]\r\nTempPath=DB\r\nColCount=4\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("[DBAliases]\r\nshop=D:\\Cat\r\nshop_Keyword=../k.html\r\n"), std::string::npos);
  // Alias names are found regardless of case: the file has "shop".
  EXPECT_EQ(file.ini().ReadString(kAliasSection, "SHOP", ""), "D:\\Cat");
}

TEST_F(SettingsFileTest, AFailedReadNeverLeadsToOverwriting) {
  // An oversized file cannot be read.
  const std::string original = "[Configuration]\nColCount=3\n;" + std::string(plat::IniFile::kMaxFileSize, 'x');
  // The filler alone is as long as the limit, so the 28 bytes in front of it push the file over.
  WriteFile(original);
  SettingsFile file(path_);
  SearchSettings s;
  // A value found neither in the file nor among the results expected here, so any change made by
  // the failed read would show.
  s.ColCount = 9;
  const SettingsResult read = file.Read(SettingsReader::kConfigTool, "", s);
  EXPECT_EQ(read.Status, SettingsStatus::kReadFailed);
  EXPECT_EQ(read.Message, "Error reading or creating your configuration file, " + path_ +
                              ".  You may not have write-access to this directory!");
  EXPECT_EQ(s.ColCount, 9);  // untouched
  // Saving now would replace a file whose contents were never seen, and the owner's settings would
  // be lost.
  const SettingsResult write = file.Write(s);
  EXPECT_EQ(write.Status, SettingsStatus::kRefusedWithoutCleanRead);
  EXPECT_EQ(ReadFile(), original);

  // Never read at all: refused as well.
  SettingsFile unread(folder_ + "/other.ini");
  EXPECT_EQ(unread.Write(s).Status, SettingsStatus::kRefusedWithoutCleanRead);
  // The refusal must not leave an empty file behind either.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/other.ini"));

  // Read cleanly, then the file goes bad before the write: still refused.
  WriteFile("[Configuration]\nColCount=3\n");
  ASSERT_TRUE(file.Read(SettingsReader::kConfigTool, "", s).ok());
  WriteFile(original);
  // The last Read succeeded, so this refusal can come only from Write looking at the file again.
  // Relying on the earlier status alone would overwrite the changed file.
  EXPECT_EQ(file.Write(s).Status, SettingsStatus::kRefusedWithoutCleanRead);
  EXPECT_EQ(ReadFile(), original);

  // A folder that cannot take the file gives the write warning.
  SettingsFile nowhere(folder_ + "/missing/lumorafind.ini");
  // A missing folder looks like a missing file when reading, so Write gets past the refusal and
  // fails only at the disk.
  ASSERT_EQ(nowhere.Read(SettingsReader::kConfigTool, "", s).Status, SettingsStatus::kMissingFile);
  const SettingsResult failed = nowhere.Write(s);
  EXPECT_EQ(failed.Status, SettingsStatus::kWriteFailed);
  EXPECT_EQ(failed.Message, "Error encountered saving your configuration file, " + folder_ +
                                "/missing/lumorafind.ini, to disk.  You may not have write-access to this directory!");
}

TEST_F(SettingsFileTest, PasswordStaysOutOfLogsAndMessages) {
  SearchSettings s;
  s.DatabasePassword = "Tr0ub4dor";
  s.CustomHeading = "Pictures";
  const std::string log = SettingsLogText(s);
  EXPECT_EQ(log.find("Tr0ub4dor"), std::string::npos) << log;
  // The mask is eight stars for a password of nine characters, so it does not give away the
  // length.
  EXPECT_NE(log.find("DatabasePassword=********\n"), std::string::npos);
  EXPECT_NE(log.find("CustomHeading=Pictures\n"), std::string::npos);
  // An empty password is shown as empty, which lets the log tell "none set" from "set".
  s.DatabasePassword.clear();
  EXPECT_NE(SettingsLogText(s).find("DatabasePassword=\n"), std::string::npos);
}

// The log shows each key as the file written from the same settings reads it
// back: whatever a value holds (blanks at its ends, quotes, line breaks, NUL).
TEST(SettingsLog, EachLineReadsAsTheWrittenFile) {
  // The text with a NUL needs its length of 6 spelled out; built from the bare literal, it would
  // end after "nul".
  const std::string values[] = {"",        " lead",    "trail\t", "\"quoted\"", "'single'", "\"",
                                "a=b=c",   "two\nlines", "cr\rlf\r\n", std::string("nul\0in", 6),
                                " \"both\" ", "'", "[section]", "; comment", "  "};
  for (const std::string& value : values) {
    SearchSettings s;
    s.CustomHeading = value;
    // Doubling the value puts its blanks, quotes and line breaks in the middle of the text as well
    // as at the ends.
    s.BannerCode = value + value;
    s.Version = value;
    s.WildCardValue = value;
    s.DatabasePassword = value;
    plat::IniFile ini;
    // Fills an IniFile in memory only; nothing is saved to disk in this test.
    WriteSettings(s, s.Version, ini);
    // The password is the one line where log and file differ on purpose, so the mask is put in
    // before comparing.
    ini.WriteString(kSettingsSection, "DatabasePassword", value.empty() ? "" : "********");
    std::string expected;
    // Keys and their order come from what WriteSettings produced, so a setting added there but
    // left out of the log fails here.
    for (const std::string& key : ini.KeyNames(kSettingsSection)) {
      expected += key + "=" + ini.ReadString(kSettingsSection, key, "") + "\n";
    }
    EXPECT_EQ(SettingsLogText(s), expected) << "value: " << value;
  }
}

// A colour number holds red in its lowest byte, the reverse of the HTML order. 0x00804020 has red
// 20, green 40 and blue 80, which gives "#204080"; 255 is pure red.
TEST(SettingsColours, HtmlHexTexts) {
  EXPECT_EQ(ColorToHtmlHex(255), "#ff0000");
  EXPECT_EQ(ColorToHtmlHex(0x00804020), "#204080");
  EXPECT_EQ(ColorToHtmlHex(0x80000005), "#050000");  // flag bits beyond the colour are dropped
  bool ok = false;
  EXPECT_EQ(HtmlHexToColor("#ff0000", &ok), 255u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(HtmlHexToColor("#204080", &ok), 0x00804020u);
  EXPECT_EQ(HtmlHexToColor("#FFFFFF", &ok), 0x00FFFFFFu);
  for (std::uint32_t colour : {0u, 1u, 0x123456u, 0xFFFFFFu, 0xABCDEFu}) {
    // The ok pointer may be left out.
    EXPECT_EQ(HtmlHexToColor(ColorToHtmlHex(colour)), colour);
  }
  // Bad text gives 0, which is also the number for black, so only ok tells the two apart.
  EXPECT_EQ(HtmlHexToColor("#GG0000", &ok), 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(HtmlHexToColor("blue", &ok), 0u);
  EXPECT_FALSE(ok);
  // Only the file name is exchanged; a path without a folder gives the bare name, with no slash in
  // front.
  EXPECT_EQ(SettingsFile::PathBeside("/srv/cgi-bin/web.ini"), "/srv/cgi-bin/lumorafind.ini");
  EXPECT_EQ(SettingsFile::PathBeside("web.ini"), "lumorafind.ini");
}

}  // namespace
}  // namespace catalogue
