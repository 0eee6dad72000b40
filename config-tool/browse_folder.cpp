/*
 * Shows a folder chooser built on Qt's own file dialog and adds a status line and an extra button
 * or check box to its layout. The caller sets the public fields and handlers, calls Execute, and
 * reads the folder back from the same object. While the dialog runs, one selection signal drives
 * the status text, the state of the extra control and the caller's handler. The path helpers cut a
 * path into parts and rejoin it, so that a long one fits the status line.
 */
#include "config-tool/browse_folder.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "config-tool/qt_prompts.h"

namespace cfg {

int SpecialFolderNumber(TSHFolders folder) {
  // Indexed by the enumerator's position, so the table and TSHFolders must keep the same order and
  // length: foMyComputer is at 13 and gives 17.
  static constexpr int kNumbers[] = {0, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21};
  return kNumbers[static_cast<int>(folder)];
}

std::vector<std::string> SplitPathParts(const std::string& path, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = path.find(separator, start);
    // Empty parts are kept, so joining gives back the same path: "/a/b" splits into "", "a" and
    // "b", and an empty path into one empty part.
    parts.push_back(path.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string JoinPathParts(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::string ShortenPath(const std::string& path, char separator, const std::string& dots, std::size_t maxLength) {
  if (path.size() <= maxLength) return path;
  std::vector<std::string> parts = SplitPathParts(path, separator);
  if (parts.size() <= 2) return path;
  parts[1] = dots;
  while (JoinPathParts(parts, separator).size() > maxLength && parts.size() > 3) parts.erase(parts.begin() + 2);
  return JoinPathParts(parts, separator);
}

namespace {

QString RootPath(TSHFolders root) {
  switch (root) {
    case TSHFolders::foPersonal: return QDir::homePath();
    case TSHFolders::foDesktop:
    case TSHFolders::foDesktopDirectory: return QDir::homePath() + "/Desktop";
    case TSHFolders::foMyComputer: return QDir::rootPath();
    // An empty result means no preferred start, and Execute then leaves the choice to the dialog.
    default: return {};
  }
}

}  // namespace

bool TBrowseFolder::Execute() {
  QWidget* parent = owner_ ? owner_->window() : QApplication::activeWindow();
  QFileDialog dialog(parent, Title);
  // The additions below need the layout of Qt's own dialog, which a native one does not offer.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, (Flags & bfFileSysDirsOnly) != 0);
  const QString root = RootPath(RootFolder);
  // The last folder wins if it still exists; the root is only a starting point and does not
  // confine the user.
  if (!Directory.isEmpty() && QDir(Directory).exists())
    dialog.setDirectory(Directory);
  else if (!root.isEmpty())
    dialog.setDirectory(root);
  // Null if the layout is no grid; the picker then works without the status line and the extra
  // control.
  auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
  QLabel* status = nullptr;
  if ((Flags & bfStatusText) && grid) {
    status = new QLabel(&dialog);
    grid->addWidget(status, grid->rowCount(), 0, 1, grid->columnCount());
  }
  QAbstractButton* extra = nullptr;
  if (CustomButtonVisible && grid) {
    if (CustomButtonType == TCustomButtonType::btCheckBox) {
      auto* box = new QCheckBox(CustomButtonCaption, &dialog);
      box->setChecked(CustomButtonChecked);
      extra = box;
    } else {
      extra = new QPushButton(CustomButtonCaption, &dialog);
      // The handler is looked up at the click, so OnInitialized may still set it.
      QObject::connect(extra, &QAbstractButton::clicked, [this, &dialog] {
        if (OnCustomButtonClick) OnCustomButtonClick(*this, dialog);
      });
    }
    extra->setFixedWidth(customButtonWidth_);
    extra->setEnabled(CustomButtonEnabled);
    grid->addWidget(extra, grid->rowCount(), 0);
  }
  QObject::connect(&dialog, &QFileDialog::currentChanged, [&](const QString& path) {
    const bool isFolder = QFileInfo(path).isDir();
    if (status && ShowPathInStatusArea)
      status->setText(PathToQt(ShortenPath(PathFromQt(QDir::toNativeSeparators(path)), '/', "...", 35)));
    // From the first selection on, syncing overrules the CustomButtonEnabled value set above.
    if (extra && SyncCustomButton) extra->setEnabled(isFolder);
    if (OnSelectionChanged) OnSelectionChanged(*this, dialog, path);
  });
  // Called once the controls and connections exist, but before the dialog is shown.
  if (OnInitialized) OnInitialized(*this, dialog);
  // Leaving here on cancel keeps Directory and CustomButtonChecked as they were.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  if (extra && CustomButtonType == TCustomButtonType::btCheckBox) CustomButtonChecked = extra->isChecked();
  Directory = dialog.selectedFiles().first();
  return true;
}

}  // namespace cfg
