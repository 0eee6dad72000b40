// The settings dialog: five pages over the tool's settings variables. OK
// stores the controls into the variables and writes the settings file;
// Cancel stores nothing.
#pragma once

#include <QDialog>

#include "config-tool/tool_state.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QFrame;
class QGridLayout;

namespace cfg {

class Tdlgoptions : public QDialog {
  Q_OBJECT

 public:
  Tdlgoptions(ToolState& state, plat::UserPrompts& prompts, QWidget* parent = nullptr);

  // The colour conversions of the dialog; a text that does not convert
  // shows "Error processing colour" and gives black.
  static std::string colortohtmlhex(std::uint32_t colour);
  std::uint32_t htmlhextocolor(const std::string& text);

  // Fills the controls from the variables (done on creation).
  void FillFromSettings();
  // OK: the controls into the variables, then the file.
  void StoreAndWrite();

  // The colour chooser; tests replace it. Answers false on cancel.
  std::function<bool(std::uint32_t& colour)> ChooseColour;

  QTabWidget* Pages = nullptr;
  // Database
  QLineEdit* DatabasePathEdit = nullptr;
  QLabel* MainWindowFolderLabel = nullptr;  // the catalogue the main window shows, for comparison
  QLineEdit* WildCardEdit = nullptr;
  QCheckBox* PasswordCheck = nullptr;
  QLineEdit* PasswordEdit = nullptr;
  // Customization
  QCheckBox* HeadingCheck = nullptr;
  QLineEdit* HeadingEdit = nullptr;
  QCheckBox* LinkCheck = nullptr;
  QLabel* LinkTextLabel = nullptr;
  QLineEdit* LinkTextEdit = nullptr;
  QLabel* LinkLabel = nullptr;
  QLineEdit* LinkEdit = nullptr;
  QCheckBox* BannerCheck = nullptr;
  QPlainTextEdit* BannerEdit = nullptr;
  struct ColourRow {
    QLineEdit* Text = nullptr;
    QFrame* Sample = nullptr;
    QPushButton* Change = nullptr;
  };
  ColourRow BodyTextColour, BackgroundColour, LinksColour, VisitedLinksColour;
  // Interface
  QComboBox* DisplayMethodList = nullptr;
  QCheckBox* JavascriptCheck = nullptr;
  QCheckBox* LumorashowCheck = nullptr;
  QCheckBox* ReturnLinkCheck = nullptr;
  QCheckBox* MakerLinkCheck = nullptr;
  QCheckBox* CheckHtmlFilesCheck = nullptr;
  QCheckBox* HideExtensionsCheck = nullptr;
  QCheckBox* ShowFileDatesCheck = nullptr;
  // Hits Display
  QComboBox* HitsPerPageList = nullptr;
  QSpinBox* CellPaddingSpin = nullptr;
  QSpinBox* ColCountSpin = nullptr;
  QCheckBox* BorderCheck = nullptr;
  QCheckBox* ShowFilenameCheck = nullptr;
  QCheckBox* OnlyJpegGifCheck = nullptr;
  // Thumbnails
  QLineEdit* NonImageThumbEdit = nullptr;
  QLineEdit* ThumbPathEdit = nullptr;
  QRadioButton* BesideSourceRadio = nullptr;
  QRadioButton* ThumbsFolderRadio = nullptr;
  QCheckBox* HighQualityCheck = nullptr;
  QCheckBox* AutoCreateCheck = nullptr;
  QSpinBox* ThumbWidthSpin = nullptr;
  QSpinBox* ThumbHeightSpin = nullptr;
  QSpinBox* ThumbQualitySpin = nullptr;
  QPushButton* BuildThumbsButton = nullptr;
  QDialogButtonBox* Buttons = nullptr;

 protected:
  // A click on a colour's sample panel opens the colour chooser too.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* MakeDatabasePage();
  QWidget* MakeCustomizationPage();
  QWidget* MakeInterfacePage();
  QWidget* MakeHitsPage();
  QWidget* MakeThumbnailsPage();
  ColourRow MakeColourRow(QWidget* page, QGridLayout* grid, int row, const QString& label);
  void ShowColour(ColourRow& row, const std::string& text);
  void PickColour(ColourRow& row);
  void UpdateEnabled();
  void DisplayMethodChosen(int index);

  ToolState& state_;
  plat::UserPrompts& prompts_;
};

// The texts the dialog's fields start with, kept when their variable is empty.
inline constexpr const char* kDefaultHeadingText = "Lumora";
inline constexpr const char* kDefaultLinkText = "Back to the Home Page";
inline constexpr const char* kDefaultLinkTarget = "../index.html";
extern const char* const kSampleBanner;
extern const char* const kScriptWindowNotice;

}  // namespace cfg
