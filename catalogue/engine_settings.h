// The search engine's start-up work, which the catalogue writer's thumbnail
// build shares: reading "lumorafind.ini" beside the program with the
// request's alias, and the path rules that place the catalogue, the
// thumbnails and the files relative to the program.
//
// Paths here are the stored Windows text; they become Linux paths only at
// the file-system boundary (plat::ToNativePath). On Linux a rooted path
// ("/srv/cat" read as "\srv\cat") is taken as absolute, as a drive path is;
// every other path counts from the program's folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "catalogue/settings_file.h"

namespace catalogue {

// The path routines; the program folder is a Linux path.
class TEnginePaths {
 public:
  TEnginePaths() = default;
  TEnginePaths(std::string programFolder, std::string wildCardValue)
      : programFolder_(std::move(programFolder)), wildCardValue_(std::move(wildCardValue)) {}

  const std::string& ProgramFolder() const { return programFolder_; }
  void SetWildCardValue(std::string value) { wildCardValue_ = std::move(value); }

  // Relative paths (not a drive form, not rooted) from the program folder.
  std::string GetTruePath(std::string_view path) const;
  // Trim, drop a leading volume label "!...!", expand a leading '%', then
  // add or remove the trailing separator.
  std::string fixpath(std::string_view path, bool trailingSeparator) const;
  std::string WildcardPathToPath(std::string_view path) const;
  // The link text of a path: wildcard expanded, "file:///" before a drive
  // path, '/' for every '\'.
  std::string dogetfileref(std::string_view path) const;

 private:
  std::string programFolder_;
  std::string wildCardValue_;
};

std::string StripLeadingBackslash(std::string_view path);

// What the settings file gives the search engine: the settings, the
// request's alias (empty when none was given or it is not mapped) and its
// two links from the alias section, and the warning for the top of the pages.
struct TEngineSettings {
  SearchSettings Settings;
  std::string Alias;
  std::string AliasDescriptionLink;
  std::string AliasKeywordLink;
  std::string Warning;
};

// Reads the settings file of the program folder into `data` and returns the
// database folder to open (before GetTruePath). `alias` is the request's
// DBName. Each step logs.
std::string ReadEngineSettings(const std::string& programFolder, const std::string& alias, TEngineSettings& data,
                               const std::function<void(std::string_view)>& log);

inline constexpr std::string_view kNoSettingsWarning =
    "The configuration file, lumorafind.ini, could not be located in your cgi-bin directory!";

}  // namespace catalogue
