// The tool's help: local HTML pages opened in the desktop's browser. Each
// window asks for its own page; the pages are looked for beside the installed
// program first, then in the source tree of a build.
#pragma once

#include <functional>
#include <string>

#include <QUrl>

namespace cfg {

struct HelpTopic {
  int Number;        // the window's help topic
  const char* Page;  // its page in the help folder
};

inline constexpr HelpTopic kMainWindowHelp{1, "main-window.html"};
inline constexpr HelpTopic kSettingsHelp{5, "settings.html"};
inline constexpr HelpTopic kViewerHelp{5, "viewer.html"};
inline constexpr const char* kHelpIndexPage = "index.html";

// Where the pages are, in this order: $LUMORA_HELP_DIR; <program folder>/../
// share/lumora/help (the installed layout); the source tree's config-tool/help.
// Empty when none of them holds index.html.
std::string HelpFolder(const std::string& programFolder);

// Opens an address in the desktop's browser; tests put a stub here.
std::function<bool(const QUrl&)>& HelpOpener();

// Opens the topic's page; false (and nothing opened) when the pages are missing.
bool OpenHelpPage(const std::string& programFolder, const HelpTopic& topic);

inline constexpr const char* kNoHelpMessage =
    "The help pages cannot be found.  They are installed in share/lumora/help beside the program's folder; "
    "LUMORA_HELP_DIR may name another folder.";

}  // namespace cfg
