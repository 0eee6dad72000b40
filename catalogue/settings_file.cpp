/*
 * Moves settings between the Configuration section of an INI file and a SearchSettings, for two
 * programs whose keys and defaults differ. Reading passes through ConfigurationReader, which
 * replaces missing or unusable texts by defaults. Writing walks one shared key list, which also
 * feeds the log text. SettingsFile ties this to a path: a Read must succeed before Write is
 * accepted, and Write merges the settings into a freshly loaded copy before it replaces the file.
 */
#include "catalogue/settings_file.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "catalogue/routines.h"
#include "platform/os/paths.h"
#include "base/text.h"

namespace catalogue {
namespace {

// Typed reads of the Configuration section, each with the key's default.
class ConfigurationReader {
 public:
  explicit ConfigurationReader(const plat::IniFile& ini) : ini_(ini) {}

  std::string Text(std::string_view key, std::string_view default_value) const {
    return ini_.ReadString(kSettingsSection, key, default_value);
  }
  // The key is read with an empty default, so a missing key, an empty value and a text such as
  // "12px" all fail the conversion and give default_value. No range is applied here.
  std::int32_t Integer(std::string_view key, std::int32_t default_value) const {
    return StrToIntDef(Text(key, ""), default_value);
  }
  bool Boolean(std::string_view key, bool default_value) const {
    return TextToBool(Text(key, ""), default_value);
  }
  // Upper-case Booleans: only the word that departs from the default counts.
  bool TrueOnlyWhenTrue(std::string_view key) const { return base::SameTextIgnoringCase(Text(key, "FALSE"), "TRUE"); }
  bool TrueUnlessFalse(std::string_view key) const { return !base::SameTextIgnoringCase(Text(key, "TRUE"), "FALSE"); }
  std::string Colour(std::string_view key, std::string_view default_value) const {
    std::string value = Text(key, default_value);
    // Only the length is tested: "#FFF" has 4 characters and gives the default, while a text of 7
    // or more is passed on as it stands.
    return value.size() < 7 ? std::string(default_value) : value;
  }

 private:
  const plat::IniFile& ini_;
};

}  // namespace

SearchSettings DefaultSettings(SettingsReader reader) {
  SearchSettings settings;
  // The picture for files without a thumbnail ships with the search engine,
  // so both programs name it when the file does not.
  settings.NonImageThumb = "../defthumb.jpg";
  // The engine's ThumbPath stays empty. ReadSettings uses this value as the key's default, so the
  // programs differ when the key is absent.
  if (reader == SettingsReader::kConfigTool) settings.ThumbPath = "./Thumbs/";
  return settings;
}

// Fields the chosen program does not read keep what the caller passed in: the engine-only ones for
// the tool, HideFileExtensions for the engine. The others are overwritten, with the default where
// the key is missing.
void ReadSettings(const plat::IniFile& ini, SettingsReader reader, std::string_view tool_database_folder,
                  SearchSettings& s) {
  const ConfigurationReader read(ini);
  const bool tool = reader == SettingsReader::kConfigTool;
  const SearchSettings defaults = DefaultSettings(reader);

  const std::int32_t method = read.Integer("ImageDisplayMethod", 1);
  // The range is checked on the 32-bit number, before the cast: 65538 gives 1 here, but narrowed
  // first it would become 2 and pass.
  s.ImageDisplayMethod = static_cast<std::int16_t>(method >= 1 && method <= 3 ? method : 1);
  s.CustomHeading = read.Text("CustomHeading", "");
  s.ThumbPath = read.Text("ThumbPath", defaults.ThumbPath);
  s.NonImageThumb = read.Text("NonImageThumb", defaults.NonImageThumb);
  s.DefaultThumbWidth = read.Integer("DefaultThumbWidth", 120);
  s.DefaultThumbHeight = read.Integer("DefaultThumbHeight", 90);
  s.ThumbsJPEGQuality = read.Integer("ThumbsJPEGQuality", 75);
  s.CellPadding = read.Integer("CellPadding", 8);
  s.ColCount = read.Integer("ColCount", 5);
  s.HighQualityThumbs = read.Boolean("HighQualityThumbs", true);
  s.UseThumbsFolder = read.Boolean("UseThumbsFolder", false);
  s.UseLumorashowExe = read.Boolean("UseLumorashowExe", defaults.UseLumorashowExe);
  s.VisibleBorder = read.Boolean("VisibleBorder", true);
  s.useJavascript = read.Boolean("useJavascript", true);
  s.ShowFilename = read.Boolean("ShowFilename", true);
  s.AutoCreateThumbs = read.Boolean("AutoCreateThumbs", true);
  s.CustomLink = read.Text("CustomLink", "");
  s.BodyTextColour = read.Colour("BodyTextColour", defaults.BodyTextColour);
  s.BackgroundColour = read.Colour("BackgroundColour", defaults.BackgroundColour);
  s.LinksColour = read.Colour("LinksColour", defaults.LinksColour);
  s.VisitedLinksColour = read.Colour("VisitedLinksColour", defaults.VisitedLinksColour);
  s.BannerCode = read.Text("BannerCode", "");
  s.CustomLinkText = read.Text("CustomLinkText", "");
  s.DatabasePath = read.Text("DatabasePath", "");
  if (tool && s.DatabasePath.empty()) s.DatabasePath = std::string(tool_database_folder);
  s.WildCardValue = read.Text("WildCardValue", "");
  // Only the engine trims: "E:\CD\" becomes "E:\CD", while "/" alone stays because cutting it
  // would leave nothing. The tool keeps the text whole, so saving does not alter it.
  if (!tool && s.WildCardValue.size() > 1 &&
      (s.WildCardValue.back() == '/' || s.WildCardValue.back() == '\\')) {
    s.WildCardValue.pop_back();
  }
  s.DatabasePassword = read.Text("DatabasePassword", "");
  s.MaxSelection = read.Integer("MaxSelection", 999);
  s.OnlyJPEGandGIF = read.TrueOnlyWhenTrue("OnlyJPEGandGIF");
  s.CheckHTMLFiles = read.TrueUnlessFalse("CheckHTMLFiles");
  s.DisplaySearchReturnLink = read.TrueUnlessFalse("DisplaySearchReturnLink");
  s.TaviroLink = read.TrueUnlessFalse("TaviroLink");
  // Both programs: the tool's "Show File Dates" box edits it.
  s.ShowFileDate = read.Boolean("ShowFileDate", false);
  // Apart from Version, the keys read below are not in ForEachWrittenKey, so a save by the tool
  // does not change them.
  if (tool) {
    s.HideFileExtensions = read.TrueOnlyWhenTrue("HideFileExtensions");
    return;
  }
  s.Version = read.Text("Version", "");
  s.Logging = read.TrueUnlessFalse("Logging");
  s.DebugMode = read.Integer("DebugMode", 1);
  s.DescriptionSearchPage = read.Text("DescriptionSearchPage", "");
  s.KeywordSearchPage = read.Text("KeywordSearchPage", "");
  s.TempPath = read.Text("TempPath", "");
  s.AllowDescription = read.TrueUnlessFalse("AllowDescription");
  s.RedisplaySearchIfNoSelection = read.TrueUnlessFalse("RedisplaySearchIfNoSelection");
  s.ThumbNameIsFileName = read.TrueOnlyWhenTrue("ThumbNameIsFileName");
}

namespace {

// The tool's keys in the order it writes them, each with its text. Both the
// file writer and the log line take them from here, so they cannot drift apart.
template <typename Put>
void ForEachWrittenKey(const SearchSettings& s, std::string_view version_label, Put&& text) {
  // The to_string result is a temporary that lives only until text returns, so a callback must
  // copy the value if it needs it later. The same holds for boolean.
  auto integer = [&](std::string_view key, std::int32_t value) { text(key, std::to_string(value)); };
  auto boolean = [&](std::string_view key, bool value) { text(key, BoolToText(value)); };
  auto upper = [&](std::string_view key, bool value) { text(key, value ? "TRUE" : "FALSE"); };
  integer("ImageDisplayMethod", s.ImageDisplayMethod);
  text("CustomHeading", s.CustomHeading);
  text("ThumbPath", s.ThumbPath);
  text("NonImageThumb", s.NonImageThumb);
  integer("DefaultThumbWidth", s.DefaultThumbWidth);
  integer("DefaultThumbHeight", s.DefaultThumbHeight);
  integer("ThumbsJPEGQuality", s.ThumbsJPEGQuality);
  integer("CellPadding", s.CellPadding);
  integer("ColCount", s.ColCount);
  boolean("HighQualityThumbs", s.HighQualityThumbs);
  boolean("UseThumbsFolder", s.UseThumbsFolder);
  boolean("UseLumorashowExe", s.UseLumorashowExe);
  boolean("VisibleBorder", s.VisibleBorder);
  boolean("useJavascript", s.useJavascript);
  boolean("ShowFilename", s.ShowFilename);
  boolean("AutoCreateThumbs", s.AutoCreateThumbs);
  text("CustomLink", s.CustomLink);
  text("BodyTextColour", s.BodyTextColour);
  text("BackgroundColour", s.BackgroundColour);
  text("LinksColour", s.LinksColour);
  text("VisitedLinksColour", s.VisitedLinksColour);
  text("BannerCode", s.BannerCode);
  text("CustomLinkText", s.CustomLinkText);
  text("DatabasePath", s.DatabasePath);
  // The label comes from the caller because ReadSettings does not fill s.Version for the tool.
  text("Version", version_label);
  text("WildCardValue", s.WildCardValue);
  text("DatabasePassword", s.DatabasePassword);
  integer("MaxSelection", s.MaxSelection);
  upper("OnlyJPEGandGIF", s.OnlyJPEGandGIF);
  upper("CheckHTMLFiles", s.CheckHTMLFiles);
  upper("DisplaySearchReturnLink", s.DisplaySearchReturnLink);
  upper("HideFileExtensions", s.HideFileExtensions);
  upper("TaviroLink", s.TaviroLink);
  boolean("ShowFileDate", s.ShowFileDate);
}

}  // namespace

std::vector<std::string> WrittenSettingKeys() {
  std::vector<std::string> keys;
  ForEachWrittenKey(SearchSettings{}, kProductVersionLabel,
                    [&keys](std::string_view key, std::string_view) { keys.emplace_back(key); });
  return keys;
}

void WriteSettings(const SearchSettings& s, std::string_view version_label, plat::IniFile& ini) {
  ForEachWrittenKey(s, version_label,
                    [&](std::string_view key, std::string_view value) { ini.WriteString(kSettingsSection, key, value); });
}

// Formatted straight into one string: going through an INI file object cost a
// tenth of a search form's time. A value reads here as it would back from the
// file: a line break or NUL inside it becomes a space.
std::string SettingsLogText(const SearchSettings& s) {
  std::string out;
  out.reserve(1024);
  ForEachWrittenKey(s, s.Version, [&](std::string_view key, std::string_view value) {
    // The mask has a fixed length, so it does not show how long the password is; an empty password
    // stays empty. The test goes by key name: renaming the key in ForEachWrittenKey but not here
    // would put the password into the log.
    if (key == "DatabasePassword") value = value.empty() ? "" : "********";
    out.append(key);
    out += '=';
    // Marks where the value starts, so the loop changes only the value just added. Each CR and
    // each LF becomes its own space, which keeps one line per key.
    const std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    }
    out += '\n';
  });
  return out;
}

std::string ColorToHtmlHex(std::uint32_t colour) {
  // Seven characters and the closing NUL fill the buffer exactly; the masks hold each part to two
  // digits and drop the top byte. Red is the lowest byte, so 0x00800000 gives "#000080".
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour & 0xFFu, (colour >> 8) & 0xFFu, (colour >> 16) & 0xFFu);
  return text;
}

std::uint32_t HtmlHexToColor(std::string_view text, bool* ok) {
  auto part = [&](std::size_t first) {  // 1-based, two characters, cut at the end
    // substr throws when its start lies beyond the end, so short texts are caught first.
    return first - 1 < text.size() ? text.substr(first - 1, 2) : std::string_view();
  };
  // "#000080" gives the parts "80", "00" and "00", so "$00800000". With "$00" in front there are
  // at most eight digits, which fit 32 bits. Parts missing from a short text add no digits: "#12"
  // gives "$0012" and converts.
  const std::string digits = "$00" + std::string(part(6)) + std::string(part(4)) + std::string(part(2));
  std::int32_t value = 0;
  const bool converted = TryStrToInt(digits, value);
  if (ok != nullptr) *ok = converted;
  return converted ? static_cast<std::uint32_t>(value) : 0u;
}

std::string ReadErrorMessage(std::string_view file) {
  return "Error reading or creating your configuration file, " + std::string(file) +
         ".  You may not have write-access to this directory!";
}

std::string WriteErrorMessage(std::string_view file) {
  return "Error encountered saving your configuration file, " + std::string(file) +
         ", to disk.  You may not have write-access to this directory!";
}

std::string PasswordFileAdvice(std::string_view file, bool* readableByAll) {
  const std::string name(file);
  std::error_code ec;
  const auto permissions = std::filesystem::status(name, ec).permissions();
  // A failed status call can return perms::unknown, whose bits include others_read, so ec has to
  // be tested too. Mode 0644 gives true and 0640 false; an unreadable mode counts as false.
  const bool everyone = !ec && (permissions & std::filesystem::perms::others_read) != std::filesystem::perms::none;
  if (readableByAll != nullptr) *readableByAll = everyone;
  if (everyone)
    return "Your configuration file, " + name + ", holds the database password and every user of this computer "
           "can read it.  Let only its owner and group read it, and give its group to the web server's user: "
           "chmod 640 " + name + "; chgrp www-data " + name;
  return "Your configuration file, " + name + ", holds the database password, so only its owner and group may "
         "read it.  Give its group to the web server's user, so that the search engine can read it: "
         "chgrp www-data " + name;
}

// The path is mapped once, so Read, Write and their messages use the same text. clean_read_ starts
// false, so a Write before the first Read is refused.
SettingsFile::SettingsFile(std::string path) : path_(plat::ToNativePath(path)) {}

std::string SettingsFile::PathBeside(std::string_view named_file) {
  const auto slash = named_file.rfind('/');
  if (slash == std::string_view::npos) return std::string(kSettingsFileName);
  // The '/' is kept: "/srv/web/find.cgi" gives "/srv/web/lumorafind.ini".
  return std::string(named_file.substr(0, slash + 1)) + std::string(kSettingsFileName);
}

SettingsResult SettingsFile::Read(SettingsReader reader, std::string_view tool_database_folder,
                                  SearchSettings& settings) {
  SettingsResult result;
  const plat::IniLoadResult load = ini_.Load(path_);
  // Set before the early return, so a failed read also withdraws the permission an earlier good
  // one gave. A missing file passes as ok, which lets Write create it.
  clean_read_ = load.ok();
  if (!load.ok()) {
    result.Status = SettingsStatus::kReadFailed;
    result.ErrorNumber = load.ErrorNumber;
    result.Message = ReadErrorMessage(path_);
    return result;
  }
  // There is no return here: ReadSettings still runs and fills in the defaults.
  if (load.Status == plat::IniLoadStatus::kMissing) result.Status = SettingsStatus::kMissingFile;
  ReadSettings(ini_, reader, tool_database_folder, settings);
  return result;
}

SettingsResult SettingsFile::Write(const SearchSettings& settings, std::string_view version_label) {
  SettingsResult result;
  if (!clean_read_) {
    result.Status = SettingsStatus::kRefusedWithoutCleanRead;
    result.Message = ReadErrorMessage(path_);
    return result;
  }
  // A separate object, so ini_ still holds the last read if the load or the save fails.
  plat::IniFile current;
  const plat::IniLoadResult load = current.Load(path_);
  if (!load.ok()) {  // it became unreadable since: do not replace what we cannot see
    clean_read_ = false;
    result.Status = SettingsStatus::kRefusedWithoutCleanRead;
    result.ErrorNumber = load.ErrorNumber;
    result.Message = ReadErrorMessage(path_);
    return result;
  }
  WriteSettings(settings, version_label, current);
  int error = 0;
  // Must follow WriteSettings: it asks whether the file about to be saved holds a password, which
  // decides a new file's mode and whether advice is given.
  const bool password = !current.ReadString(kSettingsSection, "DatabasePassword", "").empty();
  // An existing file keeps its own bits (the replacement is a new file, which
  // would otherwise take ours); only a new one gets the default.
  if (!current.SaveKeepingMode(path_, static_cast<int>(password ? kPasswordSettingsFileMode : kSettingsFileMode),
                               &error)) {
    result.Status = SettingsStatus::kWriteFailed;
    result.ErrorNumber = error;
    result.Message = WriteErrorMessage(path_);
    return result;
  }
  ini_ = std::move(current);
  // Runs after the save because it looks up the mode on disk. An old file with 0644 keeps it and
  // gets the chmod text; a new one made with 0640 gets only the group advice.
  if (password) result.Advice = PasswordFileAdvice(path_, &result.PasswordReadableByAll);
  return result;
}

}  // namespace catalogue
