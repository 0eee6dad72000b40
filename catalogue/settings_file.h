// The search engine's settings file, "lumorafind.ini": every key with its
// form and its default in each program, the configuration tool's writer, and
// the colour texts of the settings dialog.
//
// Contract:
// - Section "Configuration". Integers are decimal (anything that does not
//   convert gives the key's default); Booleans are written "True"/"False" and
//   read in any case (anything else gives the default); a few keys are
//   written "TRUE"/"FALSE" and read by comparing the upper-cased text with the
//   one word that departs from the default; colours are '#' and six hex
//   digits, and a text shorter than 7 characters reads as the default.
// - The tool writes the keys of WrittenSettingKeys in that order and keeps
//   every other line of the file (the engine-only keys, the "DBAliases"
//   section, comments).
// - The file is replaced atomically and keeps the permission bits it had (the
//   web server's user reads it, so a save must not take that away); a new
//   file is 0644, or 0640 when it holds a database password (its group is
//   then to be the web server's). The password is stored as the engine
//   needs it, but nothing here logs or shows it.
// - A SettingsFile writes only after a clean read of the same file: when the
//   last read failed (unreadable, too large) writing is refused, so a
//   half-failed read never replaces the operator's values with defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings/ini_file.h"

namespace catalogue {

inline constexpr std::string_view kSettingsFileName = "lumorafind.ini";
inline constexpr std::string_view kSettingsSection = "Configuration";
inline constexpr std::string_view kAliasSection = "DBAliases";
// The tool's product label, written as the Version key.
inline constexpr std::string_view kProductVersionLabel = "Lumora v3.0";
// The file mode of a settings file the tool makes: readable by the web
// server, which usually runs as another user.
inline constexpr unsigned kSettingsFileMode = 0644;
// ... and of one that holds DatabasePassword: not every local user may read
// the password, so the web server reads it through the file's group.
inline constexpr unsigned kPasswordSettingsFileMode = 0640;
// What the operator is to do about a settings file holding a password;
// `readableByAll` when every user can read it.
std::string PasswordFileAdvice(std::string_view file, bool* readableByAll = nullptr);

enum class SettingsReader { kConfigTool, kSearchEngine };

// One program's settings, each named after its key.
struct SearchSettings {
  std::int16_t ImageDisplayMethod = 1;  // 1 search window, 2 new window, 3 script window
  std::string CustomHeading;
  std::string ThumbPath;
  std::string NonImageThumb;
  std::int32_t DefaultThumbWidth = 120;
  std::int32_t DefaultThumbHeight = 90;
  std::int32_t ThumbsJPEGQuality = 75;
  std::int32_t CellPadding = 8;
  std::int32_t ColCount = 5;
  bool HighQualityThumbs = true;
  bool UseThumbsFolder = false;
  // The display program lumorashow.exe is not part of this system: a site
  // that has one turns this on.
  bool UseLumorashowExe = false;
  bool VisibleBorder = true;
  bool useJavascript = true;
  bool ShowFilename = true;
  bool AutoCreateThumbs = true;
  std::string CustomLink;
  std::string BodyTextColour = "#000040";
  std::string BackgroundColour = "#FFFFFF";
  std::string LinksColour = "#000040";
  std::string VisitedLinksColour = "#000080";
  std::string BannerCode;
  std::string CustomLinkText;
  std::string DatabasePath;
  std::string Version;  // read as found; the writer writes its own label
  std::string WildCardValue;
  std::string DatabasePassword;
  std::int32_t MaxSelection = 999;
  bool OnlyJPEGandGIF = false;
  bool CheckHTMLFiles = true;
  bool DisplaySearchReturnLink = true;
  bool HideFileExtensions = false;
  bool TaviroLink = true;
  // Read by the search engine only; set by hand. The request log is written
  // unless the key says "FALSE".
  bool Logging = true;
  std::int32_t DebugMode = 1;
  bool ShowFileDate = false;
  std::string DescriptionSearchPage;
  std::string KeywordSearchPage;
  std::string TempPath;
  bool AllowDescription = true;
  bool RedisplaySearchIfNoSelection = true;
  bool ThumbNameIsFileName = false;

  bool operator==(const SearchSettings&) const = default;
};

// The values a program has before (or without) a settings file.
SearchSettings DefaultSettings(SettingsReader reader);

// Reads every key the program reads from a loaded file. The tool takes
// `tool_database_folder` for an empty DatabasePath; the engine leaves an empty
// DatabasePath empty (it resolves aliases and its own folder itself) and
// drops one trailing '/' or '\' of a WildCardValue longer than one character.
// ImageDisplayMethod outside 1..3 reads as 1.
void ReadSettings(const plat::IniFile& ini, SettingsReader reader,
                  std::string_view tool_database_folder, SearchSettings& settings);
// The keys the tool writes, in the order it writes them.
std::vector<std::string> WrittenSettingKeys();
// Puts the tool's keys, in order, into the file's Configuration section.
void WriteSettings(const SearchSettings& settings, std::string_view version_label, plat::IniFile& ini);

// "key=value" lines of the settings for a log, with the password masked.
std::string SettingsLogText(const SearchSettings& settings);

// Colour texts of the settings dialog. A colour value is 0x00BBGGRR.
std::string ColorToHtmlHex(std::uint32_t colour);  // "#rrggbb", lower case
// "$00" + digits 6-7, 4-5, 2-3 of the text read as hexadecimal. A text that
// does not convert gives 0 (black) and *ok = false ("Error processing colour").
std::uint32_t HtmlHexToColor(std::string_view text, bool* ok = nullptr);

// Messages the programs show.
inline constexpr std::string_view kNoSettingsFileMessage = "You have not specified a configuration file!";
inline constexpr std::string_view kColourErrorMessage = "Error processing colour";
std::string ReadErrorMessage(std::string_view file);
std::string WriteErrorMessage(std::string_view file);

enum class SettingsStatus {
  kOk,
  kMissingFile,          // read: no file, the defaults stand (not an error)
  kReadFailed,           // read: the file exists but cannot be read
  kRefusedWithoutCleanRead,  // write: the file was not read cleanly first
  kWriteFailed,
};

struct SettingsResult {
  SettingsStatus Status = SettingsStatus::kOk;
  int ErrorNumber = 0;
  std::string Message;  // the warning to show, empty when all is well
  // After a write of a file that holds a password: what to do about the
  // file's group (and mode, when every user can read it).
  std::string Advice;
  bool PasswordReadableByAll = false;
  bool ok() const { return Status == SettingsStatus::kOk || Status == SettingsStatus::kMissingFile; }
};

// The settings file of one folder, as the configuration tool uses it.
class SettingsFile {
 public:
  // `path` is the settings file itself: a Linux path, or stored text the
  // tool keeps (mapped at the file system, plat::ToNativePath).
  explicit SettingsFile(std::string path);
  // "lumorafind.ini" in the folder of the file the operator named, whatever
  // that file is called.
  static std::string PathBeside(std::string_view named_file);

  const std::string& path() const { return path_; }
  bool last_read_clean() const { return clean_read_; }
  // The file as last read (for the "DBAliases" section).
  const plat::IniFile& ini() const { return ini_; }

  // Reads the file into `settings`. A missing file sets the program's
  // defaults; an unreadable one leaves `settings` alone and blocks Write.
  SettingsResult Read(SettingsReader reader, std::string_view tool_database_folder,
                      SearchSettings& settings);
  // Re-reads the file (to keep lines others added since), puts the tool's
  // keys and replaces the file.
  SettingsResult Write(const SearchSettings& settings,
                       std::string_view version_label = kProductVersionLabel);

 private:
  std::string path_;
  plat::IniFile ini_;
  bool clean_read_ = false;
};

}  // namespace catalogue
