/*
 * Finds the folder of help pages and opens one page through a replaceable opener. The folder is
 * looked up anew at each call, and a page that is missing falls back to the index page.
 */
#include "config-tool/help.h"

#include <cstdlib>

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace cfg {
namespace {

bool HoldsPages(const QString& folder) { return !folder.isEmpty() && QFileInfo::exists(folder + "/" + kHelpIndexPage); }

}  // namespace

std::string HelpFolder(const std::string& programFolder) {
  QStringList candidates;
  if (const char* env = std::getenv("LUMORA_HELP_DIR"); env && *env) candidates << QString::fromUtf8(env);
  const QString program = QString::fromStdString(programFolder);
  if (!program.isEmpty()) candidates << program + "/../share/lumora/help";
#ifdef LUMORA_SOURCE_HELP_DIR
  candidates << QString::fromUtf8(LUMORA_SOURCE_HELP_DIR);
#endif
  // The first candidate holding index.html wins, so a folder named in the environment without that
  // page is passed over, not reported.
  for (const QString& folder : candidates)
    if (HoldsPages(folder)) return QDir::cleanPath(QDir(folder).absolutePath()).toStdString();
  return {};
}

// Returns a reference to the one shared opener, so assigning to it changes what every later call
// uses.
std::function<bool(const QUrl&)>& HelpOpener() {
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return opener;
}

bool OpenHelpPage(const std::string& programFolder, const HelpTopic& topic) {
  const std::string folder = HelpFolder(programFolder);
  if (folder.empty()) return false;
  QString page = QString::fromStdString(folder) + "/" + QString::fromLatin1(topic.Page);
  if (!QFileInfo::exists(page)) page = QString::fromStdString(folder) + "/" + kHelpIndexPage;
  return HelpOpener() && HelpOpener()(QUrl::fromLocalFile(page));
}

}  // namespace cfg
