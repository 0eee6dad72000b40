/*
 * Builds the five-page settings dialog and moves values between its controls and the shared
 * ToolState. The constructor creates the pages, then FillFromSettings copies state_.Settings into
 * the controls. Edits stay in the controls until OK runs StoreAndWrite, which copies them back,
 * reports a changed catalogue path and has the settings file written. In the colour rows, seven
 * typed characters, the Change button and a click on the sample all lead to ShowColour, which
 * keeps text and sample in step. Message boxes go through prompts_, and help, thumbnail building
 * and the path change go through optional callbacks in state_.
 */
#include "config-tool/options_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config-tool/qt_prompts.h"
#include "platform/os/paths.h"

namespace cfg {

// The header's extern declaration gives this constant external linkage, which a namespace-level
// const lacks by default. The text is only offered in the banner field when no banner is stored;
// it becomes a setting if the Banner box is ticked at OK.
const char* const kSampleBanner =
    "<CENTER><A HREF=\"https://www.lumora.example/\"><IMG SRC=\"../lumora-banner.gif\" "
    "ALT=\"Searching by Lumora\" BORDER=0></A></CENTER>";
const char* const kScriptWindowNotice =
    "Script windows open pictures that are referred to by web addresses or by relative references; they "
    "cannot open pictures that are referred to by fixed file references.\n\n"
    "If you are using fixed references your setting for JavaScript window usage will be ignored.";

namespace {

// The first four must stay plain numbers because StoreAndWrite passes them to std::stoi; the fifth
// is stored as 999. Both FillFromSettings and StoreAndWrite have the count of four written in, so
// a new choice means changing them too.
const char* const kHitsChoices[] = {"50", "100", "250", "500", "All"};

// Red sits in the lowest byte, green in the next and blue in the third: 0x00FF8040 gives red 64,
// green 128 and blue 255. The top byte is ignored.
QColor ToQColor(std::uint32_t colour) {
  return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF));
}

std::uint32_t FromQColor(const QColor& c) {
  return static_cast<std::uint32_t>(c.red()) | (static_cast<std::uint32_t>(c.green()) << 8) |
         (static_cast<std::uint32_t>(c.blue()) << 16);
}

// The spin box has no parent until a page's layout takes it. The range also bounds later setValue
// calls, so a stored 0 in a field that starts at 1 shows as 1 and is saved as 1 at OK.
QSpinBox* Spin(int low, int high) {
  auto* spin = new QSpinBox;
  spin->setRange(low, high);
  return spin;
}

}  // namespace

// Both references must outlive the dialog. All pages have to exist before FillFromSettings runs,
// because it writes to controls on every page and the toggles it causes call UpdateEnabled, which
// reaches across two pages.
Tdlgoptions::Tdlgoptions(ToolState& state, plat::UserPrompts& prompts, QWidget* parent)
    : QDialog(parent), state_(state), prompts_(prompts) {
  setWindowTitle(tr("Options"));
  // The argument seeds the chooser and is overwritten only after a valid choice. Qt returns an
  // invalid QColor on cancel, which becomes false here.
  ChooseColour = [this](std::uint32_t& colour) {
    const QColor chosen = QColorDialog::getColor(ToQColor(colour), this);
    if (!chosen.isValid()) return false;
    colour = FromQColor(chosen);
    return true;
  };
  Pages = new QTabWidget;
  // Every tab's title whole: the dialog grows to the tab bar instead.
  Pages->setUsesScrollButtons(false);
  Pages->setElideMode(Qt::ElideNone);
  Pages->addTab(MakeDatabasePage(), tr("Database"));
  Pages->addTab(MakeCustomizationPage(), tr("Customization"));
  Pages->addTab(MakeInterfacePage(), tr("Interface"));
  Pages->addTab(MakeHitsPage(), tr("Hits Display"));
  Pages->addTab(MakeThumbnailsPage(), tr("Thumbnails"));
  Pages->setCurrentIndex(0);
  Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help);
  connect(Buttons, &QDialogButtonBox::accepted, this, [this] {
    StoreAndWrite();
    accept();
  });
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(Buttons, &QDialogButtonBox::helpRequested, this, [this] {
    if (state_.ShowHelp) state_.ShowHelp(kSettingsHelp);
  });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Pages);
  layout->addWidget(Buttons);
  FillFromSettings();
  // Connected after filling so that showing the stored method asks nothing.
  connect(DisplayMethodList, &QComboBox::activated, this, &Tdlgoptions::DisplayMethodChosen);
}

QWidget* Tdlgoptions::MakeDatabasePage() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  DatabasePathEdit = new QLineEdit;
  WildCardEdit = new QLineEdit;
  PasswordCheck = new QCheckBox(tr("The database is password protected"));
  PasswordEdit = new QLineEdit;
  PasswordEdit->setEchoMode(QLineEdit::Password);
  DatabasePathEdit->setToolTip(
      tr("The catalogue lumorafind searches: a full path, or one relative to the folder of lumorafind.ini"));
  form->addRow(tr("Catalogue searched by lumorafind:"), DatabasePathEdit);
  MainWindowFolderLabel = new QLabel(tr("The main window shows: ") +
                                     (state_.DatabaseFolder.empty() ? tr("no catalogue") : PathToQt(state_.DatabaseFolder)));
  MainWindowFolderLabel->setWordWrap(true);
  form->addRow(MainWindowFolderLabel);
  form->addRow(tr("The wildcard, %, stands for:"), WildCardEdit);
  form->addRow(PasswordCheck);
  form->addRow(tr("Password:"), PasswordEdit);
  auto* passwordNote = new QLabel(
      tr("lumorafind.ini then holds the password: a new one is saved readable by its owner and group only "
         "(0640), an existing one keeps its mode. Give its group to the web server's user "
         "(chgrp www-data lumorafind.ini)."));
  passwordNote->setWordWrap(true);
  form->addRow(passwordNote);
  connect(PasswordCheck, &QCheckBox::toggled, this, &Tdlgoptions::UpdateEnabled);
  return page;
}

// Returns the widgets unconnected: the caller first copies them into a member and then wires the
// signals, since the handlers need the member's address.
Tdlgoptions::ColourRow Tdlgoptions::MakeColourRow(QWidget* page, QGridLayout* grid, int row, const QString& label) {
  ColourRow r;
  r.Text = new QLineEdit(page);
  r.Text->setMaxLength(7);
  r.Sample = new QFrame(page);
  r.Sample->setFrameShape(QFrame::Box);
  r.Sample->setMinimumSize(24, 18);
  // Lets the frame paint its Window palette colour, which is how ShowColour displays the chosen
  // colour.
  r.Sample->setAutoFillBackground(true);
  r.Change = new QPushButton(tr("Change.."), page);
  grid->addWidget(new QLabel(label, page), row, 0);
  grid->addWidget(r.Text, row, 1);
  grid->addWidget(r.Sample, row, 2);
  grid->addWidget(r.Change, row, 3);
  return r;
}

QWidget* Tdlgoptions::MakeCustomizationPage() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  HeadingCheck = new QCheckBox(tr("Custom heading"));
  HeadingEdit = new QLineEdit;
  LinkCheck = new QCheckBox(tr("Link to your home page"));
  LinkTextLabel = new QLabel(tr("Link text:"));
  LinkTextEdit = new QLineEdit;
  LinkLabel = new QLabel(tr("Link:"));
  LinkEdit = new QLineEdit;
  BannerCheck = new QCheckBox(tr("Banner"));
  BannerEdit = new QPlainTextEdit;
  grid->addWidget(HeadingCheck, 0, 0);
  grid->addWidget(HeadingEdit, 0, 1, 1, 3);
  grid->addWidget(LinkCheck, 1, 0);
  grid->addWidget(LinkTextLabel, 2, 0);
  grid->addWidget(LinkTextEdit, 2, 1, 1, 3);
  grid->addWidget(LinkLabel, 3, 0);
  grid->addWidget(LinkEdit, 3, 1, 1, 3);
  grid->addWidget(BannerCheck, 4, 0);
  grid->addWidget(BannerEdit, 4, 1, 1, 3);
  BodyTextColour = MakeColourRow(page, grid, 5, tr("Text colour:"));
  BackgroundColour = MakeColourRow(page, grid, 6, tr("Background colour:"));
  LinksColour = MakeColourRow(page, grid, 7, tr("Links colour:"));
  VisitedLinksColour = MakeColourRow(page, grid, 8, tr("Visited links colour:"));
  // The lambdas keep pointers to ColourRow members, which last as long as the dialog that receives
  // the signals. The event filter is what makes the samples clickable, as a QFrame has no clicked
  // signal.
  for (ColourRow* row : {&BodyTextColour, &BackgroundColour, &LinksColour, &VisitedLinksColour}) {
    connect(row->Change, &QPushButton::clicked, this, [this, row] { PickColour(*row); });
    row->Sample->installEventFilter(this);
    connect(row->Text, &QLineEdit::textEdited, this,
            [this, row](const QString& text) {
              // A half-typed colour is left alone and so raises no error box; the seventh
              // character triggers the conversion. ShowColour sets the text again, but setText
              // does not emit textEdited, so the handler does not call itself.
              if (text.size() == 7) ShowColour(*row, FromQt(text));
            });
  }
  for (QCheckBox* box : {HeadingCheck, LinkCheck, BannerCheck})
    connect(box, &QCheckBox::toggled, this, &Tdlgoptions::UpdateEnabled);
  return page;
}

QWidget* Tdlgoptions::MakeInterfacePage() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  DisplayMethodList = new QComboBox;
  // The order is tied to the stored numbers: items 0, 1 and 2 stand for ImageDisplayMethod 1, 2
  // and 3.
  DisplayMethodList->addItems({tr("Display pictures in the search window"), tr("Open each picture in a new window"),
                               tr("Open pictures in a script window")});
  JavascriptCheck = new QCheckBox(tr("Use JavaScript pop-up windows"));
  LumorashowCheck = new QCheckBox(tr("Link pictures through lumorashow"));
  ReturnLinkCheck = new QCheckBox(tr("Show \"New Search\" links"));
  MakerLinkCheck = new QCheckBox(tr("Show the Lumora link"));
  CheckHtmlFilesCheck = new QCheckBox(tr("Use page template files when present"));
  HideExtensionsCheck = new QCheckBox(tr("Hide file extensions"));
  ShowFileDatesCheck = new QCheckBox(tr("Show File Dates"));
  form->addRow(tr("Picture display:"), DisplayMethodList);
  for (QCheckBox* box : {JavascriptCheck, LumorashowCheck, ReturnLinkCheck, MakerLinkCheck, CheckHtmlFilesCheck,
                         HideExtensionsCheck, ShowFileDatesCheck})
    form->addRow(box);
  return page;
}

QWidget* Tdlgoptions::MakeHitsPage() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  HitsPerPageList = new QComboBox;
  for (const char* choice : kHitsChoices) HitsPerPageList->addItem(QString::fromLatin1(choice));
  CellPaddingSpin = Spin(0, 999);
  ColCountSpin = Spin(1, 99);
  BorderCheck = new QCheckBox(tr("Visible border"));
  ShowFilenameCheck = new QCheckBox(tr("Show file names"));
  OnlyJpegGifCheck = new QCheckBox(tr("Do not display image formats that are not supported by browsers"));
  OnlyJpegGifCheck->setToolTip(tr("Picture hits other than JPEG, GIF, PNG and BMP are left out of the hits pages"));
  form->addRow(tr("Largest number of hits per page:"), HitsPerPageList);
  form->addRow(tr("Cell padding:"), CellPaddingSpin);
  form->addRow(tr("Columns:"), ColCountSpin);
  form->addRow(BorderCheck);
  form->addRow(ShowFilenameCheck);
  form->addRow(OnlyJpegGifCheck);
  return page;
}

QWidget* Tdlgoptions::MakeThumbnailsPage() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  NonImageThumbEdit = new QLineEdit;
  // Both radio buttons end up under the same page, so Qt lets only one be on, and StoreAndWrite
  // needs to read just ThumbsFolderRadio.
  BesideSourceRadio = new QRadioButton(tr("Thumbnails are stored beside their source files"));
  ThumbsFolderRadio = new QRadioButton(tr("All thumbnails are stored in the following folder:"));
  ThumbPathEdit = new QLineEdit;
  HighQualityCheck = new QCheckBox(tr("High quality thumbnails"));
  AutoCreateCheck = new QCheckBox(tr("Create missing thumbnails when searching"));
  ThumbWidthSpin = Spin(1, 4096);
  ThumbHeightSpin = Spin(1, 4096);
  ThumbQualitySpin = Spin(1, 100);
  BuildThumbsButton = new QPushButton(tr("Build Thumbs"));
  form->addRow(tr("Picture for files without thumbnails:"), NonImageThumbEdit);
  form->addRow(BesideSourceRadio);
  form->addRow(ThumbsFolderRadio);
  form->addRow(tr("Thumbnail folder:"), ThumbPathEdit);
  form->addRow(tr("Width:"), ThumbWidthSpin);
  form->addRow(tr("Height:"), ThumbHeightSpin);
  form->addRow(tr("JPEG quality:"), ThumbQualitySpin);
  form->addRow(HighQualityCheck);
  form->addRow(AutoCreateCheck);
  form->addRow(BuildThumbsButton);
  // Builds with the values stored so far, not this dialog's unsaved ones.
  connect(BuildThumbsButton, &QPushButton::clicked, this, [this] {
    if (state_.BuildThumbnails) state_.BuildThumbnails();
  });
  return page;
}

std::string Tdlgoptions::colortohtmlhex(std::uint32_t colour) { return catalogue::ColorToHtmlHex(colour); }

std::uint32_t Tdlgoptions::htmlhextocolor(const std::string& text) {
  bool ok = true;
  const std::uint32_t colour = catalogue::HtmlHexToColor(text, &ok);
  if (!ok) prompts_.MessageBox(plat::MsgKind::kError, std::string(catalogue::kColourErrorMessage), plat::kButtonOk);
  return ok ? colour : 0;
}

// The sample's palette doubles as the row's current colour, which PickColour reads back. Text that
// does not convert stays in the field while the sample turns black after the error box; this
// applies to stored texts during filling as well.
void Tdlgoptions::ShowColour(ColourRow& row, const std::string& text) {
  row.Text->setText(ToQt(text));
  QPalette palette = row.Sample->palette();
  palette.setColor(QPalette::Window, ToQColor(htmlhextocolor(text)));
  row.Sample->setPalette(palette);
}

// Reacts to the release of any mouse button over a sample and returns true, so that event goes no
// further. Everything else gets QDialog's normal handling.
bool Tdlgoptions::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease)
    for (ColourRow* row : {&BodyTextColour, &BackgroundColour, &LinksColour, &VisitedLinksColour})
      if (watched == row->Sample) {
        PickColour(*row);
        return true;
      }
  return QDialog::eventFilter(watched, event);
}

// Starts from the sample rather than the text, so the chooser opens on the last colour shown even
// if the field is half typed. A cancelled choice or an empty ChooseColour leaves the row
// unchanged.
void Tdlgoptions::PickColour(ColourRow& row) {
  std::uint32_t colour = FromQColor(row.Sample->palette().color(QPalette::Window));
  if (!ChooseColour || !ChooseColour(colour)) return;
  ShowColour(row, colortohtmlhex(colour));
}

// The tick boxes for optional texts follow from whether the stored text is empty. For an empty
// heading or banner the field gets a default text but its box stays clear, so OK without edits
// stores empty again, not the default.
void Tdlgoptions::FillFromSettings() {
  const catalogue::SearchSettings& s = state_.Settings;
  DatabasePathEdit->setText(PathToQt(s.DatabasePath));
  WildCardEdit->setText(ToQt(s.WildCardValue));
  PasswordCheck->setChecked(!s.DatabasePassword.empty());
  PasswordEdit->setText(ToQt(s.DatabasePassword));

  HeadingCheck->setChecked(!s.CustomHeading.empty());
  HeadingEdit->setText(s.CustomHeading.empty() ? QString::fromLatin1(kDefaultHeadingText) : ToQt(s.CustomHeading));
  LinkCheck->setChecked(!s.CustomLink.empty() || !s.CustomLinkText.empty());
  LinkTextEdit->setText(s.CustomLinkText.empty() ? QString::fromLatin1(kDefaultLinkText) : ToQt(s.CustomLinkText));
  LinkEdit->setText(s.CustomLink.empty() ? QString::fromLatin1(kDefaultLinkTarget) : ToQt(s.CustomLink));
  BannerCheck->setChecked(!s.BannerCode.empty());
  BannerEdit->setPlainText(s.BannerCode.empty() ? QString::fromLatin1(kSampleBanner) : ToQt(s.BannerCode));
  ShowColour(BodyTextColour, s.BodyTextColour);
  ShowColour(BackgroundColour, s.BackgroundColour);
  ShowColour(LinksColour, s.LinksColour);
  ShowColour(VisitedLinksColour, s.VisitedLinksColour);

  // Values outside 1 to 3 go to the nearest end: 0 becomes 1 and selects item 0, 7 becomes 3 and
  // selects item 2.
  DisplayMethodList->setCurrentIndex(std::clamp<int>(s.ImageDisplayMethod, 1, 3) - 1);
  JavascriptCheck->setChecked(s.useJavascript);
  LumorashowCheck->setChecked(s.UseLumorashowExe);
  ReturnLinkCheck->setChecked(s.DisplaySearchReturnLink);
  MakerLinkCheck->setChecked(s.TaviroLink);
  CheckHtmlFilesCheck->setChecked(s.CheckHTMLFiles);
  HideExtensionsCheck->setChecked(s.HideFileExtensions);
  ShowFileDatesCheck->setChecked(s.ShowFileDate);

  // A MaxSelection of 250 matches the third choice and selects index 2; 999, or any number not
  // among the first four, keeps index 4.
  int hits = 4;  // "All"
  for (int i = 0; i < 4; ++i)
    if (std::to_string(s.MaxSelection) == kHitsChoices[i]) hits = i;
  HitsPerPageList->setCurrentIndex(hits);
  CellPaddingSpin->setValue(s.CellPadding);
  ColCountSpin->setValue(s.ColCount);
  BorderCheck->setChecked(s.VisibleBorder);
  ShowFilenameCheck->setChecked(s.ShowFilename);
  OnlyJpegGifCheck->setChecked(s.OnlyJPEGandGIF);

  NonImageThumbEdit->setText(PathToQt(s.NonImageThumb));
  ThumbPathEdit->setText(PathToQt(s.ThumbPath));
  ThumbsFolderRadio->setChecked(s.UseThumbsFolder);
  BesideSourceRadio->setChecked(!s.UseThumbsFolder);
  HighQualityCheck->setChecked(s.HighQualityThumbs);
  AutoCreateCheck->setChecked(s.AutoCreateThumbs);
  ThumbWidthSpin->setValue(s.DefaultThumbWidth);
  ThumbHeightSpin->setValue(s.DefaultThumbHeight);
  ThumbQualitySpin->setValue(s.ThumbsJPEGQuality);
  // Still needed after the toggles above: setChecked emits toggled only on a change, so a box that
  // was clear and stays clear would leave its field enabled.
  UpdateEnabled();
}

// Only greys the fields out. Their text is kept, so ticking a box again brings it back, and
// StoreAndWrite has to test the boxes itself.
void Tdlgoptions::UpdateEnabled() {
  PasswordEdit->setEnabled(PasswordCheck->isChecked());
  HeadingEdit->setEnabled(HeadingCheck->isChecked());
  for (QWidget* w : {static_cast<QWidget*>(LinkTextLabel), static_cast<QWidget*>(LinkTextEdit),
                     static_cast<QWidget*>(LinkLabel), static_cast<QWidget*>(LinkEdit)})
    w->setEnabled(LinkCheck->isChecked());
  BannerEdit->setEnabled(BannerCheck->isChecked());
}

// Index 2 is method 3. The comparison is with the stored setting, which changes only at OK, so
// until then the notice returns each time the item is picked; it stays away if the script window
// was already stored.
void Tdlgoptions::DisplayMethodChosen(int index) {
  if (index == 2 && state_.Settings.ImageDisplayMethod != 3)
    prompts_.MessageBox(plat::MsgKind::kInformation, kScriptWindowNotice, plat::kButtonOk);
}

void Tdlgoptions::StoreAndWrite() {
  catalogue::SearchSettings& s = state_.Settings;
  s.ImageDisplayMethod = static_cast<std::int16_t>(DisplayMethodList->currentIndex() + 1);
  s.BannerCode = BannerCheck->isChecked() ? FromQt(BannerEdit->toPlainText()) : std::string();
  s.OnlyJPEGandGIF = OnlyJpegGifCheck->isChecked();
  const std::string heading = FromQt(HeadingEdit->text());
  // A ticked box over an empty field counts as no heading, and the next fill shows the box clear.
  s.CustomHeading = HeadingCheck->isChecked() && !heading.empty() ? heading : std::string();
  const std::string linkText = FromQt(LinkTextEdit->text());
  const std::string link = FromQt(LinkEdit->text());
  // The link is stored only as a pair: if either field is empty, the link is cleared just as if
  // the box were not ticked.
  if (LinkCheck->isChecked() && !linkText.empty() && !link.empty()) {
    s.CustomLink = link;
    s.CustomLinkText = linkText;
  } else {
    s.CustomLink.clear();  // the link text stays, as the operator left it
  }
  std::string databasePath = PathFromQt(DatabasePathEdit->text());
  if (databasePath != s.DatabasePath) {
    // A generation of a switched catalogue is refused; its link is offered.
    ToolState typed;
    // The scratch state carries just the config file and the typed path, so the new path can be
    // examined while state_ still holds the old one to fall back on.
    typed.ConfigFile = state_.ConfigFile;
    typed.Settings.DatabasePath = databasePath;
    std::string link;
    if (IsCatalogueGeneration(EngineDatabaseFolder(typed), link)) {
      const std::string shown = plat::WindowsPathToPosix(databasePath);
      // Without a link there is nothing to offer, so the operator is only warned and the stored
      // path is kept. With one, Yes takes the link and any other answer keeps the stored path.
      if (link.empty()) {
        prompts_.MessageBox(plat::MsgKind::kWarning, GenerationFolderMessage(shown, {}), plat::kButtonOk);
        databasePath = s.DatabasePath;
      } else {
        const bool useLink =
            prompts_.MessageBox(plat::MsgKind::kConfirmation, GenerationFolderMessage(shown, link),
                                plat::kButtonYes | plat::kButtonNo) == plat::MsgAnswer::kYes;
        databasePath = useLink ? link : s.DatabasePath;
      }
      DatabasePathEdit->setText(PathToQt(databasePath));
    }
  }
  // Worked out after the check above, so falling back to the stored path does not count as a
  // change. It must also come before the assignment below, after which the two would be equal.
  const bool databaseChanged = databasePath != s.DatabasePath;
  s.DatabasePath = databasePath;
  s.WildCardValue = FromQt(WildCardEdit->text());
  s.DatabasePassword = PasswordCheck->isChecked() ? FromQt(PasswordEdit->text()) : std::string();
  const int hits = HitsPerPageList->currentIndex();
  // Index 1 gives 100, for example. Index 4, and -1 for no selection, store 999, which
  // FillFromSettings shows as "All" again.
  s.MaxSelection = hits >= 0 && hits < 4 ? std::stoi(kHitsChoices[hits]) : 999;
  s.CheckHTMLFiles = CheckHtmlFilesCheck->isChecked();
  s.DisplaySearchReturnLink = ReturnLinkCheck->isChecked();
  s.HideFileExtensions = HideExtensionsCheck->isChecked();
  s.ShowFileDate = ShowFileDatesCheck->isChecked();
  s.TaviroLink = MakerLinkCheck->isChecked();
  s.BodyTextColour = FromQt(BodyTextColour.Text->text());
  s.BackgroundColour = FromQt(BackgroundColour.Text->text());
  s.LinksColour = FromQt(LinksColour.Text->text());
  s.VisitedLinksColour = FromQt(VisitedLinksColour.Text->text());
  s.NonImageThumb = PathFromQt(NonImageThumbEdit->text());
  s.ThumbPath = PathFromQt(ThumbPathEdit->text());
  s.HighQualityThumbs = HighQualityCheck->isChecked();
  s.DefaultThumbWidth = ThumbWidthSpin->value();
  s.DefaultThumbHeight = ThumbHeightSpin->value();
  s.ThumbsJPEGQuality = ThumbQualitySpin->value();
  s.UseThumbsFolder = ThumbsFolderRadio->isChecked();
  s.UseLumorashowExe = LumorashowCheck->isChecked();
  s.useJavascript = JavascriptCheck->isChecked();
  s.CellPadding = CellPaddingSpin->value();
  s.VisibleBorder = BorderCheck->isChecked();
  s.ShowFilename = ShowFilenameCheck->isChecked();
  s.ColCount = ColCountSpin->value();
  s.AutoCreateThumbs = AutoCreateCheck->isChecked();
  // Comes after every control has been stored, so the callback sees the complete new settings, and
  // before they are written to the file.
  if (databaseChanged && state_.DatabasePathChanged) state_.DatabasePathChanged();
  WriteToolSettings(state_, prompts_);
}

}  // namespace cfg
