// The folder picker component: a folder chooser with a title, an optional
// status line and an optional extra button or check box, reporting the
// chosen folder in Directory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QString>

class QFileDialog;
class QWidget;

namespace cfg {

enum TBrowseInfoFlag : unsigned {
  bfFileSysDirsOnly = 1,
  bfDontGoBelowDomain = 2,
  bfStatusText = 4,
  bfFileSysAncestors = 8,
  bfBrowseForComputer = 0x1000,
  bfBrowseForPrinter = 0x2000,
};

enum class TSHFolders {
  foDesktop, foDesktopExpanded, foPrograms, foControlPanel, foPrinters, foPersonal, foFavorites, foStartup,
  foRecent, foSendto, foRecycleBin, foStartMenu, foDesktopDirectory, foMyComputer, foNetwork,
  foNetworkNeighborhood, foFonts, foTemplates,
};
// The shell's special-folder number of a root; -1 for foDesktopExpanded (no root).
int SpecialFolderNumber(TSHFolders folder);

enum class TCustomButtonType { btPushButton, btCheckBox };

class TBrowseFolder {
 public:
  explicit TBrowseFolder(QWidget* owner = nullptr) : owner_(owner) {}

  QString Directory;
  QString Title;
  unsigned Flags = bfFileSysDirsOnly | bfStatusText;
  bool ShowPathInStatusArea = false;
  TSHFolders RootFolder = TSHFolders::foDesktopExpanded;
  bool CustomButtonVisible = false;
  bool CustomButtonEnabled = true;
  QString CustomButtonCaption;
  TCustomButtonType CustomButtonType = TCustomButtonType::btPushButton;
  bool CustomButtonChecked = false;
  bool SyncCustomButton = false;
  int CustomButtonWidth() const { return customButtonWidth_; }
  void SetCustomButtonWidth(int width) { customButtonWidth_ = width > 0 ? width : 75; }

  std::function<void(TBrowseFolder&, QFileDialog&)> OnInitialized;
  std::function<void(TBrowseFolder&, QFileDialog&, const QString&)> OnSelectionChanged;
  std::function<void(TBrowseFolder&, QFileDialog&)> OnCustomButtonClick;

  // Shows the picker; true when a folder was chosen (then in Directory).
  bool Execute();

 private:
  QWidget* owner_;
  int customButtonWidth_ = 75;
};

std::vector<std::string> SplitPathParts(const std::string& path, char separator);
std::string JoinPathParts(const std::vector<std::string>& parts, char separator);
// The path with its middle folders replaced by dots until it fits maxLength
// (the first part and the last two stay).
std::string ShortenPath(const std::string& path, char separator, const std::string& dots, std::size_t maxLength);

}  // namespace cfg
