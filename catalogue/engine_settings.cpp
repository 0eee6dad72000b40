/*
 * Turns the settings file beside the program into ready settings and a database folder, and
 * resolves the path notations those settings may use. A read fills the settings first, then checks
 * the thumbnail folder and looks up the request's alias, since both depend on what was read.
 * Problems do not stop it: they go into a single warning text, where a later one replaces an
 * earlier one, and a folder is still returned.
 */
#include "catalogue/engine_settings.h"

#include <cstring>

#include "base/text.h"
#include "catalogue/routines.h"
#include "catalogue/stored_paths.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace catalogue {
std::string StripLeadingBackslash(std::string_view path) {
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  return std::string(path);
}

std::string TEnginePaths::GetTruePath(std::string_view path) const {
  // The length test guards path[1] and also sets the limit: "C:\" counts as a drive, while a bare
  // "C:" is taken as relative.
  const bool drive = path.size() >= 3 && path[1] == ':';
  const bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  if (drive || rooted) return std::string(path);
  return AddSlash(programFolder_) + StripLeadingBackslash(path);
}

std::string TEnginePaths::WildcardPathToPath(std::string_view path) const {
  return ExpandWildcard(path, wildCardValue_);
}

std::string TEnginePaths::fixpath(std::string_view path, bool trailingSeparator) const {
  std::string text(base::TrimSpaceAndControls(path));
  // An empty path stays empty even when a trailing separator is asked for.
  if (text.empty()) return {};
  if (text.front() == '!') {
    // "!DISK!\photos" has its second mark at 5 and leaves "\photos"; "!photos" has none, so only
    // the mark itself goes.
    const std::size_t second = text.find('!', 1);
    text = second == std::string::npos ? text.substr(1) : text.substr(second + 1);
    if (text.empty()) return {};
  }
  // Tested after the label is dropped, so a '%' directly behind a label is expanded too.
  if (text.front() == '%') text = WildcardPathToPath(text);
  return trailingSeparator ? AddSlash(text) : RemoveTrailingSlash(text);
}

std::string TEnginePaths::dogetfileref(std::string_view path) const {
  if (path.empty()) return {};
  std::string text = WildcardPathToPath(path);
  if (text.size() >= 3 && text[1] == ':' && (text[2] == '/' || text[2] == '\\')) text = "file:///" + text;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string ReadEngineSettings(const std::string& programFolder, const std::string& alias, TEngineSettings& data,
                               const std::function<void(std::string_view)>& log) {
  // An empty std::function throws when called, so callers may pass none.
  auto Log = [&](std::string_view text) {
    if (log) log(text);
  };
  const std::string file = AddSlash(programFolder) + std::string(kSettingsFileName);
  Log("");
  Log("");
  Log(std::string(64, '*'));
  Log("");
  Log("");
  Log("Commencing Logging");

  // The settings file maps the name at the file system itself.
  SettingsFile settingsFile(file);
  data.Settings = DefaultSettings(SettingsReader::kSearchEngine);
  const SettingsResult read =
      settingsFile.Read(SettingsReader::kSearchEngine, "", data.Settings);
  std::string databaseFolder;
  if (!read.ok()) {
    // Visitors learn what is wrong but not where the site keeps its files;
    // the log names the file for whoever mends it. The search engine only
    // reads the file, so write access has nothing to do with it.
    const std::string cause = read.ErrorNumber != 0 ? std::strerror(read.ErrorNumber) : "unreadable";
    data.Warning = "The search engine cannot read its configuration file, " + std::string(kSettingsFileName) +
                   " (" + cause + "). The site's administrator must let the web server's user read it.";
    Log("Settings file unreadable: " + plat::WindowsPathToPosix(file) + ": " + cause);
  }

  const SearchSettings& s = data.Settings;
  TEnginePaths paths(programFolder, s.WildCardValue);
  if (s.UseThumbsFolder) {
    const std::string thumbs = paths.GetTruePath(s.ThumbPath);
    if (!plat::DirectoryExists(plat::ToNativePath(thumbs)) && !EnsureFolder(thumbs, false, false)) {
      data.Warning = "Unable to create thumbnail directory, " + s.ThumbPath;
    }
  }
  // Only after a successful read, so a failed one keeps the message that gives its cause.
  if (read.ok() && s.Version.empty()) data.Warning = std::string(kNoSettingsWarning);

  data.Alias.clear();
  data.AliasDescriptionLink.clear();
  data.AliasKeywordLink.clear();
  if (!alias.empty()) {
    const plat::IniFile& ini = settingsFile.ini();
    databaseFolder = ini.ReadString(kAliasSection, alias, "");
    if (!databaseFolder.empty()) {
      // Set only once a folder is found; an empty Alias below therefore means none given or none
      // mapped, and selects the default database.
      data.Alias = alias;
      data.AliasDescriptionLink = ini.ReadString(kAliasSection, alias + "_Description", "");
      data.AliasKeywordLink = ini.ReadString(kAliasSection, alias + "_Keyword", "");
    } else {
      data.Warning = "The DB Alias, " + alias + ", is not mapped to a path in your configuration file!";
      Log("Unmapped alias: " + alias);
    }
  }
  if (data.Alias.empty()) {
    databaseFolder = s.DatabasePath;
  }
  if (databaseFolder.empty()) databaseFolder = programFolder;
  Log(SettingsLogText(s));
  return databaseFolder;
}

}  // namespace catalogue
