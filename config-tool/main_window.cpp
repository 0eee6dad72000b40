/*
 * Runs the tool's main window: choosing a settings file and a catalogue, showing the catalogue's
 * state, and building thumbnails for its files. The two read-only path fields hold the current
 * choice, and ReadSettings copies them into state_, so a handler sets the fields first. The
 * catalogue is opened for each task and closed again after it, with its access object made once
 * and kept. The build hands image work to worker threads but reads records, asks questions and
 * reports in table order on the window's own thread.
 */
#include "config-tool/main_window.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "base/text.h"
#include "catalogue/routines.h"
#include "catalogue/stored_paths.h"
#include "catalogue/thumbnail_naming.h"
#include "config-tool/browse_folder.h"
#include "config-tool/database_viewer.h"
#include "config-tool/link_label.h"
#include "config-tool/options_dialog.h"
#include "config-tool/thumbnail_workers.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"

namespace cfg {
namespace {

constexpr const char* kMakerSite = "https://www.lumora.example/";
constexpr const char* kMakerMail = "mailto:sales@lumora.example";
// The widest the "Searched by lumorafind" path grows before it is shortened.
constexpr int kLongestShownPath = 1000;

// Accepts both separators and a drive colon: "C:\pics\a.jpg" and "D:a.jpg" both give "a.jpg". A
// name without any of them comes back whole.
std::string FilePart(const std::string& name) {
  const std::size_t at = name.find_last_of("\\/:");
  return at == std::string::npos ? name : name.substr(at + 1);
}

bool FileExists(const std::string& storedPath) {
  return !storedPath.empty() && plat::FileExists(plat::ToNativePath(storedPath));
}

bool FolderExists(const std::string& storedPath) {
  return !storedPath.empty() && plat::DirectoryExists(plat::ToNativePath(storedPath));
}

// A stored path as the operator reads it on this system.
std::string Shown(const std::string& storedPath) { return plat::WindowsPathToPosix(storedPath); }

// "why" as the sentence after a box's first one.
std::string Sentence(std::string why) {
  if (why.empty()) return why;
  // Only a plain a to z letter is raised, so "permission denied" becomes "Permission denied." and
  // other first characters stay.
  if (why.front() >= 'a' && why.front() <= 'z') why.front() = static_cast<char>(why.front() - 'a' + 'A');
  if (why.back() != '.') why += '.';
  return why;
}

}  // namespace

// Decides by the file krv_file.dat alone. The folder must already be free of '%', '$' and volume
// prefixes, so callers pass picked paths through fixpath first. `why` is filled only for
// kUnreadable.
CatalogueFolderState CheckCatalogueFolder(const std::string& storedFolder, std::string& why) {
  why.clear();
  if (storedFolder.empty()) return CatalogueFolderState::kNoCatalogue;
  const std::string file = plat::ToNativePath(catalogue::AddSlash(storedFolder) + "krv_file.dat");
  // Cleared first, so an error left by an earlier call is not taken for the reason of this miss.
  plat::SetLastOSError(0);
  if (!plat::FileExists(file)) {
    const int error = plat::GetLastOSError();  // 0: a folder of that name
    // These codes mean that nothing usable is there. Any other, such as a refused permission,
    // means a catalogue may exist but cannot be reached.
    if (error == 0 || error == ENOENT || error == ENOTDIR) return CatalogueFolderState::kNoCatalogue;
    why = std::strerror(error);
    return CatalogueFolderState::kUnreadable;
  }
  // Opened, not read: a catalogue file is always larger than nothing.
  std::string nothing;
  const int error = plat::ReadSmallFile(file, 0, nothing);
  // With a size limit of 0, a file that opens and has content answers EFBIG, so that code counts
  // as success here.
  if (error != 0 && error != EFBIG) {
    why = std::strerror(error);
    return CatalogueFolderState::kUnreadable;
  }
  return CatalogueFolderState::kCatalogue;
}

std::string BuildCountsText(const BuildCounts& counts) {
  return "Thumbnails made: " + std::to_string(counts.Made) + ".  Skipped (already there): " +
         std::to_string(counts.Skipped) + ".  Failed: " + std::to_string(counts.Failed) + ".";
}

std::string UnreadableCatalogueMessage(const std::string& shownFolder, const std::string& why) {
  return "The catalogue in " + shownFolder + " cannot be read (" + why + ").";
}

std::string UnavailableCatalogueMessage(const std::string& shownFolder, const std::string& why) {
  return "The thumbnails cannot be built: the catalogue in " + shownFolder + " is unavailable (" + why + ").";
}

// Null prompts or store make the window create and own its own; passed ones are only referenced
// and must outlive it. The references are taken from the owned objects, so those members must be
// declared before prompts_ and store_ in the class.
TfrmMain::TfrmMain(plat::UserPrompts* prompts, plat::UserStore* store,
                   std::function<std::unique_ptr<CatalogueAccess>()> makeCatalogue)
    : ownPrompts_(prompts ? nullptr : std::make_unique<QtPrompts>()),
      ownStore_(store ? nullptr : std::make_unique<plat::UserStore>(plat::UserStore::ForCurrentUser())),
      prompts_(prompts ? *prompts : *ownPrompts_),
      store_(store ? *store : *ownStore_),
      makeCatalogue_(std::move(makeCatalogue)) {
  if (ownPrompts_) ownPrompts_->SetParent(this);
  ProgramFolder = PathFromQt(QApplication::applicationDirPath());
  // The system may report 0 when it does not know the number of cores; the clamp makes that 1, and
  // turns 16 into 8.
  BuildThreads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  MakeThumbnail = [](const std::string& source, const std::string& thumb, int width, int height, int quality,
                     std::string& why) { return MakeJpegThumbnail(source, thumb, width, height, quality, &why); };
  // These callbacks use widgets that BuildWindow creates at the end of this constructor, so none
  // may be called before that.
  state_.EnableSettingsButtons = [this](bool enable) {
    btnoptions->setEnabled(enable);
    btnbuildthumbs->setEnabled(enable);
  };
  state_.DatabasePathChanged = [this] { Refresh(false); };
  state_.BuildThumbnails = [this] { btnbuildthumbsClick(); };
  state_.ShowHelp = [this](const HelpTopic& topic) {
    if (!OpenHelpPage(ProgramFolder, topic))
      prompts_.MessageBox(plat::MsgKind::kWarning, kNoHelpMessage, plat::kButtonOk);
  };
  RunDatabaseViewer = [](Tdlgdatabase& viewer) { viewer.exec(); };
  BuildWindow();
}

TfrmMain::~TfrmMain() = default;

// Creates the widgets, lays them out and then connects them. Nothing is read from the store or the
// disk here; that waits for the first show.
void TfrmMain::BuildWindow() {
  setWindowTitle("Lumora");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  setSizeGripEnabled(true);
  auto* top = new QHBoxLayout;
  // The length is passed along with the data, so the label text need not end in a null character.
  ProductName = new QLabel(QString::fromLatin1(catalogue::kProductVersionLabel.data(),
                                               static_cast<qsizetype>(catalogue::kProductVersionLabel.size())));
  QFont big = ProductName->font();
  big.setPointSize(big.pointSize() + 6);
  big.setBold(true);
  ProductName->setFont(big);
  auto* maker = new TLinkLabel(tr("Made by the Lumora team"));
  maker->SetLink(kMakerSite);
  auto* mail = new TLinkLabel(tr("sales@lumora.example"));
  mail->SetLink(kMakerMail);
  auto* makerColumn = new QVBoxLayout;
  makerColumn->addWidget(maker);
  makerColumn->addWidget(mail);
  top->addWidget(ProductName);
  top->addStretch();
  top->addLayout(makerColumn);

  auto* configGroup = new QGroupBox(tr("Current Configuration File"));
  edtconfigfile = new QLineEdit;
  edtconfigfile->setReadOnly(true);
  // Wide enough for a usual cgi-bin path; longer ones show whole in the tip.
  edtconfigfile->setMinimumWidth(edtconfigfile->fontMetrics().horizontalAdvance(QString(48, QChar('x'))));
  auto* btnNew = new QPushButton(tr("New"));
  auto* btnBrowse = new QPushButton(tr("Browse"));
  auto* configLayout = new QHBoxLayout(configGroup);
  configLayout->addWidget(edtconfigfile, 1);
  configLayout->addWidget(btnNew);
  configLayout->addWidget(btnBrowse);

  auto* dbGroup = new QGroupBox(tr("Current Database"));
  edtdbpath = new QLineEdit;
  edtdbpath->setReadOnly(true);
  // The path fields grow with their paths (up to a screen-friendly width), so
  // the window sizes itself to show them whole.
  const int baseWidth = edtconfigfile->minimumWidth();
  for (QLineEdit* field : {edtconfigfile, edtdbpath}) {
    // The handler runs for each new path, whoever sets it, so no caller has to update the tip or
    // the width.
    connect(field, &QLineEdit::textChanged, this, [this, field, baseWidth](const QString& text) {
      field->setToolTip(text);
      const int room = field->fontMetrics().horizontalAdvance(text) + 4 * field->fontMetrics().averageCharWidth();
      // A short path keeps the base width of 48 letters, and a long one gets its text width plus
      // four average letters, up to 1000 pixels.
      field->setMinimumWidth(std::clamp(room, baseWidth, 1000));
      // The window only grows here; a shorter path later does not shrink it. Before the first show
      // there is nothing to adjust.
      if (isVisible() && width() < sizeHint().width()) resize(sizeHint().width(), height());
    });
  }
  auto* btnDbBrowse = new QPushButton(tr("Browse.."));
  lblname = new QLabel(tr("Unknown"));
  lbldbfilecount = new QLabel("0");
  lbldbstatus = new QLabel(tr("Unavailable"));
  RefreshLink = new TLinkLabel(tr("Refresh"));
  auto* dbLayout = new QGridLayout(dbGroup);
  dbLayout->addWidget(edtdbpath, 0, 0, 1, 3);
  dbLayout->addWidget(btnDbBrowse, 0, 3);
  dbLayout->addWidget(new QLabel(tr("Name:")), 1, 0);
  dbLayout->addWidget(lblname, 1, 1);
  dbLayout->addWidget(new QLabel(tr("Files:")), 2, 0);
  dbLayout->addWidget(lbldbfilecount, 2, 1);
  dbLayout->addWidget(new QLabel(tr("Status:")), 3, 0);
  dbLayout->addWidget(lbldbstatus, 3, 1);
  dbLayout->addWidget(RefreshLink, 3, 3);
  dbLayout->addWidget(new QLabel(tr("Searched by lumorafind:")), 4, 0);
  lblsearchdb = new QLabel(tr("(no configuration file)"));
  lblsearchdb->setWordWrap(false);
  lblsearchdb->setTextInteractionFlags(Qt::TextSelectableByMouse);
  dbLayout->addWidget(lblsearchdb, 4, 1, 1, 3);
  dbLayout->setColumnStretch(1, 1);

  btnoptions = new QPushButton(tr("Configure Search Engine"));
  btnoptions->setToolTip(tr("The settings of lumorafind, the web search program, kept in its lumorafind.ini"));
  btnbuildthumbs = new QPushButton(tr("&Build Thumbnails"));
  btnviewdb = new QPushButton(tr("&View Database"));
  btnhelp = new QPushButton(tr("Help"));
  auto* btnHelp = btnhelp;
  auto* btnClose = new QPushButton(tr("Close"));
  // The first two are switched through state_.EnableSettingsButtons, and the viewer button by
  // SetStatus once a catalogue has opened.
  btnoptions->setEnabled(false);
  btnbuildthumbs->setEnabled(false);
  btnviewdb->setEnabled(false);
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {btnoptions, btnbuildthumbs, btnviewdb, btnHelp, btnClose}) buttons->addWidget(b);
  buttons->addStretch();

  auto* groups = new QVBoxLayout;
  groups->addWidget(configGroup);
  groups->addWidget(dbGroup);
  auto* body = new QHBoxLayout;
  body->addLayout(groups, 1);
  body->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(body);

  connect(btnBrowse, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, tr("Please select the configuration file you want to edit"),
                                                      {}, tr("Configuration file (*.ini)"));
    if (!file.isEmpty()) BrowseConfigFile(PathFromQt(file));
  });
  connect(btnNew, &QPushButton::clicked, this, [this] {
    // The settings file is always lumorafind.ini beside lumorafind: only
    // its folder is asked for.
    TBrowseFolder picker(this);
    picker.Title = tr("Please choose your cgi-bin directory");
    // The picker starts in the folder of the current settings file, or in the program's folder
    // when none is chosen.
    picker.Directory = edtconfigfile->text().isEmpty() ? PathToQt(ProgramFolder)
                                                       : QFileInfo(edtconfigfile->text()).absolutePath();
    if (picker.Execute())
      NewConfigFile(catalogue::SettingsFile::PathBeside(PathFromQt(picker.Directory) + "/"));
  });
  connect(btnDbBrowse, &QPushButton::clicked, this, [this] {
    TBrowseFolder picker(this);
    picker.Directory = PathToQt(state_.DatabaseFolder);
    if (picker.Execute()) BrowseDatabase(PathFromQt(picker.Directory));
  });
  connect(RefreshLink, &TLinkLabel::clicked, this, [this] { Refresh(true); });
  connect(btnoptions, &QPushButton::clicked, this, &TfrmMain::ConfigureClicked);
  connect(btnbuildthumbs, &QPushButton::clicked, this, &TfrmMain::btnbuildthumbsClick);
  connect(btnviewdb, &QPushButton::clicked, this, &TfrmMain::ViewDatabase);
  connect(btnHelp, &QPushButton::clicked, this, [this] {
    if (state_.ShowHelp) state_.ShowHelp(kMainWindowHelp);
  });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
  adjustSize();
}

// ---- paths ----------------------------------------------------------------------

std::string TfrmMain::ReadCDRomDrive() { return store_.ReadValue(kRegistryKey, "CDRomDrive", ""); }

// Turns a path as typed or stored into one that can be opened. The prefixes are handled in the
// order '!', '$', '%', because removing a volume name can bring one of the others to the front. A
// blank path stays empty and gets no separator, so it cannot turn into the root folder.
std::string TfrmMain::fixpath(const std::string& path, bool trailingSeparator) {
  std::string result(base::TrimSpaceAndControls(path));
  if (result.empty()) return {};
  if (result.front() == '!') {
    result = catalogue::RemoveVolumeName(result);
    if (result.empty()) return {};
  }
  if (result.front() == '$') result = kManagerFolder + result.substr(1);
  if (result.front() == '%') {
    // A reference into the settings, so an answer given here is remembered and later calls do not
    // ask again.
    std::string& value = state_.Settings.WildCardValue;
    if (value.empty()) {
      value = ReadCDRomDrive();
      // Refusing the question clears the value, so the path is expanded with an empty wildcard and
      // the next '%' path asks again.
      if (!prompts_.InputBox("Wildcard Setting", "What does the wildcard character, %, represent?", value))
        value.clear();
    }
    result = catalogue::ExpandWildcard(result, value);
  }
  return trailingSeparator ? catalogue::AddSlash(result) : catalogue::RemoveTrailingSlash(result);
}

// Works against fixpath's expansion, using the wildcard value as it stands; it does not ask for a
// missing one.
std::string TfrmMain::PathToWildcardPath(const std::string& path) {
  return catalogue::MakeRelative(path, state_.Settings.WildCardValue);
}

// ---- settings and status --------------------------------------------------------

void TfrmMain::ReadSettings() {
  // The fields are copied first because ReadToolSettings works from state_.
  state_.ConfigFile = PathFromQt(edtconfigfile->text());
  state_.DatabaseFolder = PathFromQt(edtdbpath->text());
  ReadToolSettings(state_, prompts_);
}

void TfrmMain::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window gets this event each time it is shown again, but the stored paths must be loaded only
  // once or they would replace later choices.
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TfrmMain::FormShow() {
  edtconfigfile->setText(PathToQt(store_.ReadValue(kRegistryKey, "LMRConfigFile", "")));
  std::string db = store_.ReadValue(kRegistryKey, "LMRDBPath", "");
  if (db.empty()) {
    // DBPath is only a fallback for when LMRDBPath is empty. Its '%' is replaced by the manager's
    // folder only when that folder exists; otherwise the wildcard stays for fixpath.
    db = store_.ReadValue(kRegistryKey, "DBPath", "");
    if (!db.empty() && db.front() == '%' && FolderExists(std::string(kManagerFolder) + "\\"))
      db = catalogue::ReplaceChar(db, '%', kManagerFolder);
  }
  edtdbpath->setText(PathToQt(db));
  std::string config = PathFromQt(edtconfigfile->text());
  // A remembered settings file that has gone is forgotten, and a lumorafind.ini beside the program
  // is tried in its place.
  if (!config.empty() && !FileExists(config)) config.clear();
  if (config.empty()) {
    const std::string beside = ProgramFolder + "/lumorafind.ini";
    if (FileExists(beside)) config = beside;
  }
  edtconfigfile->setText(PathToQt(config));
  state_.ConfigFile = config;
  state_.DatabaseFolder = db;
  // Without a settings file the stored catalogue path is shown but not opened, and the buttons
  // stay disabled.
  if (!config.empty()) {
    ReadSettings();
    UseSearchEngineCatalogue();
    Refresh(false);
  }
}

void TfrmMain::BrowseConfigFile(const std::string& chosen) {
  // The field must be set before ReadSettings, which takes the file name from it. The catalogue is
  // settled next, since Refresh opens whatever its field then holds.
  edtconfigfile->setText(PathToQt(chosen));
  ReadSettings();
  UseSearchEngineCatalogue();
  Refresh(false);
}

// Switches to the search engine's catalogue only if the current folder holds none and the engine's
// folder does. An unreadable catalogue is kept too, because it exists and the operator may only
// need to mend its permissions.
void TfrmMain::UseSearchEngineCatalogue() {
  const std::string own = PathFromQt(edtdbpath->text());
  std::string why;
  // A '%' or volume form is left alone: expanding it may ask a question.
  if (!own.empty() && (own.front() == '%' || own.front() == '!' ||
                       CheckCatalogueFolder(fixpath(own, true), why) != CatalogueFolderState::kNoCatalogue))
    return;
  const std::string engine = EngineDatabaseFolder(state_);
  // Here the engine's folder must be a readable catalogue; an unreadable one is not worth
  // switching to.
  if (engine.empty() || SameCatalogueFolder(engine, own) ||
      CheckCatalogueFolder(engine, why) != CatalogueFolderState::kCatalogue)
    return;
  edtdbpath->setText(PathToQt(engine));
  state_.DatabaseFolder = engine;
}

void TfrmMain::NewConfigFile(const std::string& chosen) {
  // The separator is kept at the end so that program names can be appended directly.
  const std::string folder = fixpath(plat::ParentFolder(plat::ToNativePath(chosen)), true);
  const bool findHere = FileExists(folder + "lumorafind") || FileExists(folder + "lumorafind.exe") ||
                        FileExists(folder + "lumorafind.cgi");
  // The question comes before any field or state is changed, so answering No leaves everything as
  // it was.
  if (!findHere && prompts_.MessageBox(plat::MsgKind::kConfirmation, kNoFindProgramMessage,
                                       plat::kButtonYes | plat::kButtonNo) != plat::MsgAnswer::kYes)
    return;
  edtconfigfile->setText(PathToQt(chosen));
  // Has to be asked before the defaults are written below, which would make the file exist.
  const bool existed = FileExists(catalogue::SettingsFile::PathBeside(chosen));
  ReadSettings();
  // A new file starts as the defaults, written at once so the choice holds.
  if (!existed) WriteToolSettings(state_, prompts_);
  UseSearchEngineCatalogue();
  Refresh(false);
}

// Checks a picked folder and takes it only if it holds a readable catalogue. In every other case
// the field and state_ keep their earlier values.
void TfrmMain::BrowseDatabase(const std::string& picked) {
  std::string chosen = picked;
  std::string link;
  if (!chosen.empty() && IsCatalogueGeneration(plat::ToNativePath(chosen), link)) {
    // A generation is never taken: its link is offered in its place.
    bool useLink = false;
    // With no link to offer there is nothing to choose, so the operator is only told and useLink
    // stays false.
    if (link.empty()) {
      prompts_.MessageBox(plat::MsgKind::kWarning, GenerationFolderMessage(Shown(chosen), {}), plat::kButtonOk);
    } else {
      useLink = prompts_.MessageBox(plat::MsgKind::kConfirmation, GenerationFolderMessage(Shown(chosen), link),
                                    plat::kButtonYes | plat::kButtonNo) == plat::MsgAnswer::kYes;
    }
    if (!useLink) {
      Refresh(false);
      return;
    }
    chosen = link;
  }
  std::string why;
  // An empty pick is settled without calling fixpath or looking at the disk.
  const CatalogueFolderState found =
      chosen.empty() ? CatalogueFolderState::kNoCatalogue : CheckCatalogueFolder(fixpath(chosen, true), why);
  if (found == CatalogueFolderState::kCatalogue) {
    // Saved before the field is overwritten, since the test below needs the old path to tell
    // whether the engine was using the same catalogue.
    const std::string previous = PathFromQt(edtdbpath->text());
    edtdbpath->setText(PathToQt(chosen));
    state_.DatabaseFolder = chosen;
    // The search engine's catalogue follows when it was the one shown, however it was written.
    if (state_.Settings.DatabasePath == previous || SameCatalogueFolder(EngineDatabaseFolder(state_), previous))
      state_.Settings.DatabasePath = chosen;
  } else if (found == CatalogueFolderState::kUnreadable) {
    // Not "no database": the operator needs to know it is the permissions.
    prompts_.MessageBox(plat::MsgKind::kWarning, UnreadableCatalogueMessage(Shown(chosen), why), plat::kButtonOk);
  } else {
    prompts_.MessageBox(plat::MsgKind::kWarning, kNoDatabaseMessage, plat::kButtonOk);
  }
  // Runs after a refusal as well, so the status shown belongs to the path in the field.
  Refresh(false);
}

// The one place where the status labels and the viewer button change together. An unavailable
// catalogue is shown in bold with the name "Unknown", and the count is whatever the caller passes.
void TfrmMain::SetStatus(bool available, std::int64_t count, const std::string& name) {
  lbldbstatus->setText(available ? tr("Available") : tr("Unavailable"));
  QFont f = lbldbstatus->font();
  f.setBold(!available);
  lbldbstatus->setFont(f);
  lbldbfilecount->setText(QString::number(count));
  lblname->setText(available ? ToQt(name) : tr("Unknown"));
  btnviewdb->setEnabled(available);
  ShowSearchEngineDatabase();
}

std::string TfrmMain::SearchEngineDatabase() const { return EngineDatabaseFolder(state_); }

void TfrmMain::ShowSearchEngineDatabase() {
  const std::string engine = SearchEngineDatabase();
  const std::string shown = PathFromQt(edtdbpath->text());
  QString text;
  bool differs = false;
  // Three cases: no settings file, the same folder as the one shown, or a different one. Only the
  // last is marked in bold dark red.
  if (state_.ConfigFile.empty()) {
    text = tr("(no configuration file)");
  } else if (SameCatalogueFolder(engine, shown)) {
    text = tr("this catalogue");
  } else {
    differs = true;
    // Two lines, each shown whole: a path cannot be wrapped, so a very long
    // one gives way at its leading folders (the tip shows it all).
    QFont bold = lblsearchdb->font();
    // Measured in bold because this text is drawn in bold; the normal font would let through a
    // path that is too wide.
    bold.setBold(true);
    const QString path = MinimizePathName(QFontMetrics(bold), kLongestShownPath, PathToQt(engine));
    text = path + "\n" + tr(kNotSearchedSuffix);
  }
  lblsearchdb->setText(text);
  lblsearchdb->setToolTip(PathToQt(engine));
  QPalette p = lblsearchdb->palette();
  // The usual colour is taken from the window's palette, as the label's own may still be dark red
  // from an earlier call.
  p.setColor(QPalette::WindowText, differs ? QColor(Qt::darkRed) : palette().color(QPalette::WindowText));
  lblsearchdb->setPalette(p);
  QFont f = lblsearchdb->font();
  f.setBold(differs);
  lblsearchdb->setFont(f);
  if (isVisible() && width() < sizeHint().width()) resize(sizeHint().width(), height());
}

// Returns false only for an empty folder, after telling the operator. Other failures come out as
// exceptions, so callers need to handle both.
bool TfrmMain::OpenDB(const std::string& folder) {
  if (folder.empty()) {
    prompts_.MessageBox(plat::MsgKind::kInformation, kNoDbFolderMessage, plat::kButtonOk);
    return false;
  }
  // The access object is made at the first opening and reused afterwards, so later calls only
  // change the folder it has open.
  if (!catalogue_) {
    if (!makeCatalogue_) throw std::runtime_error("no catalogue access");
    catalogue_ = makeCatalogue_();
  }
  catalogue_->OpenDB(folder);
  return true;
}

// Opens the catalogue just long enough to read its count and name. `clicked` only adds a beep, so
// that a refresh which changes nothing can still be noticed.
void TfrmMain::Refresh(bool clicked) {
  plat::BusyCursorScope busy(prompts_);
  const std::string folder = PathFromQt(edtdbpath->text());
  // Returns before OpenDB, which would otherwise show its "no folder" box at each refresh. The
  // status labels keep what they showed.
  if (folder.empty()) {
    ShowSearchEngineDatabase();
    return;
  }
  try {
    if (!OpenDB(folder)) throw std::runtime_error("no folder");
    const std::int64_t count = catalogue_->FileCount();
    SetStatus(true, count, catalogue_->DatabaseName());
  } catch (...) {
    // Whatever went wrong, the result is the same: unavailable with 0 files. No box is shown,
    // because this also runs without the operator asking.
    SetStatus(false, 0, {});
  }
  try {
    // Closed after success and failure alike; catalogue_ is still null if making it was what
    // failed.
    if (catalogue_) catalogue_->CloseAll();
  } catch (...) {
  }
  if (clicked) prompts_.Beep();
}

void TfrmMain::ViewDatabase() {
  try {
    if (OpenDB(PathFromQt(edtdbpath->text()))) {
      // A replacement viewer, when set, takes over completely and gets the open catalogue;
      // otherwise the dialog is built from its data sources.
      if (ShowDatabaseViewer) {
        ShowDatabaseViewer(this, *catalogue_);
      } else {
        const CatalogueSources sources = catalogue_->ViewerSources();
        DatabaseViewerSources viewer;
        viewer.Paths = sources.Paths;
        viewer.Files = sources.Files;
        viewer.Keywords = sources.Keywords;
        viewer.Save = sources.Save;
        // The caption names the catalogue the grids show.
        const std::string name = catalogue_->DatabaseName();
        viewer.DatabasePath = Shown(PathFromQt(edtdbpath->text())) + (name.empty() ? "" : " (" + name + ")");
        viewer.ShowHelp = state_.ShowHelp;
        // The dialog's models refer to the open tables, so it lives in this inner block and is
        // destroyed before CloseAll runs.
        Tdlgdatabase dialog(viewer, prompts_, this);
        if (RunDatabaseViewer) RunDatabaseViewer(dialog);
      }
    }
    if (catalogue_) catalogue_->CloseAll();
  } catch (...) {
  }
}

void TfrmMain::ConfigureClicked() {
  Tdlgoptions dialog(state_, prompts_, this);
  dialog.exec();
  // The dialog works on state_ directly and may have changed the engine's folder, so the line
  // naming it is rebuilt.
  ShowSearchEngineDatabase();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // A shown window closes through done(); a hidden one saves here.
  if (!isVisible()) FormClose();
  QDialog::closeEvent(event);
}

// Saves before the dialog closes, whatever the result code, so accepting and rejecting are treated
// alike.
void TfrmMain::done(int result) {
  FormClose();
  QDialog::done(result);
}

void TfrmMain::FormClose() {
  // With no settings file nothing is stored at all, not even the catalogue path, so the earlier
  // stored paths survive.
  if (state_.ConfigFile.empty()) return;
  // Only after a clean read, and only what changed, so a half-read file is
  // never replaced by defaults.
  if (state_.SettingsChanged()) WriteToolSettings(state_, prompts_);
  store_.WriteValue(kRegistryKey, "LMRDBPath", PathFromQt(edtdbpath->text()));
  store_.WriteValue(kRegistryKey, "LMRConfigFile", PathFromQt(edtconfigfile->text()));
}

// ---- thumbnail build ------------------------------------------------------------

void TfrmMain::btnbuildthumbsClick() {
  // The build lets events through while it runs, so a second request can arrive in the middle of
  // it; building_ turns that away.
  if (building_ || edtconfigfile->text().isEmpty()) return;
  const std::string folder = PathFromQt(edtdbpath->text());
  // Three outcomes follow: opened; not opened with no failure text, when OpenDB has already told
  // the operator; or a failure text to explain below.
  bool opened = false;
  std::string failure;
  try {
    opened = OpenDB(folder);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "it could not be opened";
  }
  if (opened) {
    try {
      CreateThumbs();
    } catch (...) {
    }
  } else if (!failure.empty()) {
    // Say why nothing happens, in the words the folder check gives when it
    // finds the cause there.
    std::string why;
    // The folder check can name a plainer cause than the exception. The exception's own words are
    // used only when the catalogue file looks fine, meaning the fault lies elsewhere.
    const CatalogueFolderState found = CheckCatalogueFolder(fixpath(folder, true), why);
    if (found == CatalogueFolderState::kNoCatalogue) why = "there is no catalogue in that folder";
    if (found == CatalogueFolderState::kUnreadable) why = "it cannot be read: " + why;
    if (found == CatalogueFolderState::kCatalogue) why = failure;
    SetStatus(false, 0, {});
    prompts_.MessageBox(plat::MsgKind::kWarning, UnavailableCatalogueMessage(Shown(folder), why), plat::kButtonOk);
  }
  try {
    if (catalogue_) catalogue_->CloseAll();
  } catch (...) {
  }
}

// Shows, updates or closes the progress window and returns false once the operator has cancelled.
// A negative position moves the bar one step, a negative max keeps the current maximum, and an
// empty caption or message keeps the old text.
bool TfrmMain::ShowcancellableProgress(bool show, int position, int max, const std::string& caption,
                                       const std::string& message, bool processMessages) {
  if (!show) {
    // Closing also clears the cancel flag, so it must be read before this call.
    state_.Cancel = false;
    if (ProgressWindow) {
      ProgressWindow->hide();
      delete ProgressWindow.data();
    }
    return true;
  }
  // Position 5 of 10 is drawn, while 11 of 10, or position 1 with a max of 1, returns true without
  // drawing and without looking at the cancel flag.
  if (!(max <= -1 || position <= -1 || (max != 1 && max >= position))) return true;
  if (!ProgressWindow) {
    ProgressWindow = new Tdlginsertinfo(state_.Cancel, prompts_, this);
    ProgressWindow->show();
  }
  if (!message.empty()) ProgressWindow->lblmessage->setText(MessageToQt(message));
  if (!caption.empty()) ProgressWindow->setWindowTitle(MessageToQt(caption));
  if (max >= 0) ProgressWindow->ProgressBar->setMaximum(max);
  if (position < 0)
    ProgressWindow->ProgressBar->setValue(ProgressWindow->ProgressBar->value() + 1);
  else
    ProgressWindow->ProgressBar->setValue(position);
  ProgressWindow->repaint();
  // Lets a click on the window's Cancel button arrive, which is why the flag is read only after
  // this.
  if (processMessages) prompts_.ProcessEvents();
  return !state_.Cancel;
}

// Expands a leading '%' with `local`, asking for its value if the file is not found there. `local`
// and `mayAsk` carry over from record to record, so an answer serves the following ones. With
// allowPrompt false it sets needsPrompt instead of asking.
std::string TfrmMain::ResolveWildcardForBuild(const std::string& name, std::string& local, bool& mayAsk,
                                             bool allowPrompt, bool& needsPrompt) {
  needsPrompt = false;
  if (name.empty() || name.front() != '%') return name;
  const std::string savedLocal = local;
  const bool savedMayAsk = mayAsk;
  // With no value yet, the CD-ROM drive from the store is the first guess, and a question becomes
  // permitted in case the guess is wrong.
  if (local.empty()) {
    mayAsk = true;
    local = ReadCDRomDrive();
  }
  const std::string tmp = catalogue::ExpandWildcard(name, local);
  // Once questions are used up, the path is returned even though its file is missing; the failure
  // then shows up when its thumbnail is made.
  if (FileExists(tmp) || !mayAsk) return tmp;
  if (!allowPrompt) {
    // Left for the record's own turn, so that questions come in record order.
    local = savedLocal;
    // Both values go back to what they were, so the later call with allowPrompt true goes through
    // the same steps and reaches the question.
    mayAsk = savedMayAsk;
    needsPrompt = true;
    return {};
  }
  local = ReadCDRomDrive();
  if (!prompts_.InputBox("Wildcard Setting", "What physical location does the wildcard, %, represent?", local))
    local.clear();
  // No further question while `local` has a value. A refused box leaves it empty, so the next '%'
  // record starts again from the drive and can ask once more.
  mayAsk = false;
  return catalogue::ExpandWildcard(name, local);
}

namespace {

// One record of the files table on its way through the build.
struct PendingRecord {
  // A copy of the record, because the table moves on while this one waits in the queue.
  CatalogueFile File;
  bool Resolved = false;  // Name holds the source with its wildcard expanded
  std::string Name;
  bool Checked = false;   // the thumbnail was looked for (and queued when missing)
  bool AlreadyThere = false;
  // Stays -1 when no job was submitted, which keeps the record from being claimed or counted as
  // made.
  int Ticket = -1;
};

// Records with storage method 1 or 2 move the progress bar but have no thumbnail file made for
// them.
bool KeptInside(const CatalogueFile& file) { return file.StorageMethod == 1 || file.StorageMethod == 2; }

}  // namespace

// Checks the target folder and asks for consent before changing any state. Then it walks the file
// table with a short look-ahead, starting jobs early and reporting their results in table order,
// and ends with a tally and the window restored.
void TfrmMain::CreateThumbs() {
  if (building_) return;
  ReadSettings();
  const catalogue::SearchSettings& s = state_.Settings;
  std::string thumbsDir;
  std::string intro;
  if (s.UseThumbsFolder) {
    thumbsDir = catalogue::AddSlash(PathFromQt(edtdbpath->text())) + "Thumbs\\";
    catalogue::FolderDialogs dialogs;
    dialogs.Warn = [this](const std::string& text) { prompts_.MessageBox(plat::MsgKind::kError, text, plat::kButtonOk); };
    // Returning here is harmless to later builds, as building_ is not set and the window not
    // disabled until further down.
    if (!catalogue::EnsureFolder(Shown(thumbsDir), false, true, dialogs)) return;
    intro = "You have specified that all of your thumbnails will be stored in the folder, " + Shown(s.ThumbPath) +
            ".  These will be created in a temporary directory so you can copy them to the correct "
            "destination directory.";
  } else {
    intro = "You have specified that your thumbnails are to be created in the same directories as your source "
            "files.";
  }
  if (prompts_.MessageBox(plat::MsgKind::kConfirmation,
                          intro + "\n\nWould you like to commence creation of your thumbnails?",
                          plat::kButtonYes | plat::kButtonNo) != plat::MsgAnswer::kYes)
    return;

  building_ = true;
  // The progress window keeps events flowing, so the main window is disabled to keep the operator
  // from changing paths or settings during the walk.
  setEnabled(false);
  state_.Cancel = false;
  // The build moves through the same tables the data sources show, so they are detached for the
  // walk and switched on again at the end.
  catalogue_->EnableDatasources(false);
  bool reachedEnd = false;
  bool cancelled = false;  // by the progress window (the error box's Cancel is its own answer)
  BuildCounts counts;
  try {
    const std::int64_t total = catalogue_->FileCount();
    std::int64_t count = 0;
    bool askOnError = true;
    std::string local;
    bool mayAsk = false;
    // A wildcard value that is an existing folder is tried first, with one question still
    // permitted. Otherwise `local` stays empty and the first '%' record falls back to the stored
    // drive.
    if (FolderExists(s.WildCardValue)) {
      local = s.WildCardValue;
      mayAsk = true;
    }
    catalogue::ThumbnailNaming naming;
    naming.UseThumbsFolder = !thumbsDir.empty();
    naming.ThumbsFolder = thumbsDir;
    naming.ThumbWidth = s.DefaultThumbWidth;
    naming.ThumbHeight = s.DefaultThumbHeight;
    // Copied to plain numbers, so jobs on the worker threads do not read the settings while this
    // thread may use them.
    const int width = s.DefaultThumbWidth, height = s.DefaultThumbHeight, quality = s.ThumbsJPEGQuality;
    ThumbnailWorkers workers(
        [this, width, height, quality](const std::string& source, const std::string& destination, std::string& why) {
          return MakeThumbnail(source, destination, width, height, quality, why);
        },
        BuildThreads);
    // Looks for a record's thumbnail and submits a job when it is missing. It is called either by
    // the look-ahead or at the record's own turn, and Checked keeps that to once.
    const auto queueIfMissing = [&](PendingRecord& p) {
      p.Checked = true;
      // The one place the build maps the stored paths to Linux paths.
      const std::string stored = catalogue::ThumbnailPath(p.Name, naming);
      // Without a thumbnail path the record is neither made, skipped nor failed, so the tally can
      // be less than the number of files.
      if (stored.empty()) return;
      const std::string thumb = plat::ToNativePath(stored);
      if (!plat::FileExists(thumb)) p.Ticket = workers.Submit(plat::ToNativePath(p.Name), thumb);
      else p.AlreadyThere = true;
    };
    // Records are read and their thumbnails started a few ahead of the one
    // being reported; a record whose source needs a question stops the
    // look-ahead until its turn.
    std::deque<PendingRecord> pending;
    bool tableEnd = false, aheadBlocked = false;
    // Twice the thread count keeps the workers supplied without reading the whole table: 4 threads
    // mean at most 8 records waiting.
    const std::size_t window = std::size_t(workers.ThreadCount()) * 2;
    catalogue_->FirstFile();
    bool stop = false;
    for (;;) {
      while (!tableEnd && !aheadBlocked && pending.size() < window) {
        PendingRecord p;
        if (!catalogue_->CurrentFile(p.File)) {
          tableEnd = true;
          break;
        }
        // The table moves on as soon as the record is copied, so every way through the rest of
        // this loop makes progress.
        catalogue_->NextFile();
        if (catalogue::BuildsThumbnailOf(p.File.KRVFileType, p.File.FullName) && !KeptInside(p.File)) {
          bool needsPrompt = false;
          p.Name = ResolveWildcardForBuild(p.File.FullName, local, mayAsk, false, needsPrompt);
          p.Resolved = !needsPrompt;
          aheadBlocked = needsPrompt;
          if (p.Resolved) queueIfMissing(p);
        }
        // Records that need no thumbnail are queued too, so that the count keeps pace with the
        // table's total.
        pending.push_back(std::move(p));
      }
      // Tested here as well as in the progress call, because records skipped below never reach
      // that call.
      if (state_.Cancel) {
        cancelled = true;
        break;
      }
      // The queue is empty only at the table's end: a record that blocks the look-ahead is itself
      // in the queue.
      if (pending.empty()) break;
      PendingRecord p = std::move(pending.front());
      pending.pop_front();
      ++count;
      if (!catalogue::BuildsThumbnailOf(p.File.KRVFileType, p.File.FullName)) continue;
      bool failed = false;
      std::string why;
      std::string name = p.File.FullName;
      try {
        // This record's turn has come, so the question put off by the look-ahead may be asked now,
        // and reading ahead can go on afterwards.
        if (!p.Resolved) {
          bool needsPrompt = false;
          p.Name = ResolveWildcardForBuild(p.File.FullName, local, mayAsk, true, needsPrompt);
          p.Resolved = true;
          aheadBlocked = false;
        }
        // From here on, messages name the expanded path; if expanding failed, they still have the
        // stored one.
        name = p.Name;
        if (!ShowcancellableProgress(true, static_cast<int>(count), static_cast<int>(total), "Creating Thumbnails",
                                     "Processing: " + FilePart(name), true)) {
          stop = true;
          cancelled = true;
          break;
        }
        if (!KeptInside(p.File)) {
          if (!p.Checked) queueIfMissing(p);
          // Results are claimed in record order, not in the order the jobs finish, so an error box
          // belongs to the file the progress window names.
          if (p.Ticket >= 0) failed = !workers.Claim(p.Ticket, &why);
          if (p.Ticket >= 0 && !failed) ++counts.Made;
          if (p.AlreadyThere) ++counts.Skipped;
        }
      } catch (const std::exception& e) {
        failed = true;
        why = e.what();
      } catch (...) {
        failed = true;
      }
      if (failed) ++counts.Failed;
      // After "All" the boxes stop, but failures are still counted and the tally reports them.
      if (failed && askOnError) {
        std::string text = "Error encountered creating thumbnail for the file, " + Shown(name) + ".";
        if (!why.empty()) text += "\n\n" + Sentence(why);
        const plat::MsgAnswer answer = prompts_.MessageBox(plat::MsgKind::kWarning, text,
                                                           plat::kButtonOk | plat::kButtonCancel | plat::kButtonAll);
        if (answer == plat::MsgAnswer::kCancel) {
          // Sets stop but not cancelled, so neither closing text applies and the build ends
          // without another box.
          stop = true;
          break;
        }
        if (answer == plat::MsgAnswer::kAll) askOnError = false;
      }
      prompts_.ProcessEvents();
    }
    // A cancel seen at the top of the loop does not set stop, so reachedEnd can be true together
    // with cancelled. For that reason the messages below test cancelled first.
    reachedEnd = !stop;
  } catch (...) {
  }
  // The closing box ends with what the build did.
  const std::string tally = "\n\n" + BuildCountsText(counts);
  if (cancelled && !thumbsDir.empty())
    prompts_.MessageBox(plat::MsgKind::kInformation,
                        "The thumbnail build was cancelled.  The thumbnails made before it are in the folder, " +
                            Shown(thumbsDir) + ".  Please copy these to the correct destination directory on your server." +
                            tally,
                        plat::kButtonOk);
  else if (cancelled)
    prompts_.MessageBox(plat::MsgKind::kInformation, kBuildCancelledMessage + tally, plat::kButtonOk);
  else if (reachedEnd && !thumbsDir.empty())
    prompts_.MessageBox(plat::MsgKind::kInformation,
                        "Your thumbnails have been saved to the folder, " + Shown(thumbsDir) +
                            ".  Please copy these to the correct destination directory on your server." + tally,
                        plat::kButtonOk);
  else if (reachedEnd)
    prompts_.MessageBox(plat::MsgKind::kInformation, kBesideSourcesDoneMessage + tally, plat::kButtonOk);
  // Comes after the closing message and resets the cancel flag for the next task.
  ShowcancellableProgress(false, 0, 0, {}, {}, false);
  try {
    // A failure here is ignored so that the lines below still run; without them the window would
    // stay disabled and building_ set.
    catalogue_->UpdateDatabase();
  } catch (...) {
  }
  catalogue_->EnableDatasources(true);
  setEnabled(true);
  building_ = false;
}

// ---- user folders and short paths ------------------------------------------------

std::string TfrmMain::GetFolderPath(const std::string& name) {
  // Each row gives two accepted names for one folder: "Personal" and "DOCUMENTS" both lead to the
  // documents location.
  static const struct {
    const char* Shell;
    const char* Xdg;
    QStandardPaths::StandardLocation Location;
  } kFolders[] = {
      {"Desktop", "DESKTOP", QStandardPaths::DesktopLocation},
      {"Personal", "DOCUMENTS", QStandardPaths::DocumentsLocation},
      {"My Pictures", "PICTURES", QStandardPaths::PicturesLocation},
      {"My Music", "MUSIC", QStandardPaths::MusicLocation},
      {"My Video", "VIDEOS", QStandardPaths::MoviesLocation},
      {"Downloads", "DOWNLOAD", QStandardPaths::DownloadLocation},
      {"AppData", "CONFIG", QStandardPaths::GenericConfigLocation},
      {"Local AppData", "DATA", QStandardPaths::GenericDataLocation},
      {"Cache", "CACHE", QStandardPaths::GenericCacheLocation},
  };
  // Blanks around the name and its letter case do not matter, so " desktop " finds the first row.
  const QString wanted = ToQt(name).trimmed();
  for (const auto& f : kFolders)
    if (wanted.compare(QLatin1String(f.Shell), Qt::CaseInsensitive) == 0 ||
        wanted.compare(QLatin1String(f.Xdg), Qt::CaseInsensitive) == 0)
      return FromQt(QStandardPaths::writableLocation(f.Location));
  if (wanted.compare("Templates", Qt::CaseInsensitive) == 0 || wanted.compare("TEMPLATES", Qt::CaseInsensitive) == 0) {
    // Qt has no location for it: read the XDG user-dirs file directly.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = QDir::homePath() + "/.config";
    QFile file(config + "/user-dirs.dirs");
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
      while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith("XDG_TEMPLATES_DIR=")) continue;
        // The line XDG_TEMPLATES_DIR="$HOME/Templates" gives /home/user/Templates when the home
        // folder is /home/user. The quotes are removed before $HOME is replaced.
        QString value = line.mid(int(std::strlen("XDG_TEMPLATES_DIR="))).remove('"');
        value.replace("$HOME", QDir::homePath());
        return FromQt(value);
      }
    }
    // Used when the file cannot be opened or has no such line.
    return FromQt(QDir::homePath() + "/Templates");
  }
  // An unknown name gives an empty string, not an error.
  return {};
}

QString TfrmMain::MinimizePathName(const QWidget& control, const QString& path) {
  return MinimizePathName(QFontMetrics(control.font()), control.contentsRect().width(), path);
}

// Shortens a path to a pixel width by replacing leading folders with an ellipsis. For
// "/srv/www/photos/cat" it tries "/…/www/photos/cat", then "/…/photos/cat", then "/…/cat", and
// returns the first that fits.
QString TfrmMain::MinimizePathName(const QFontMetrics& metrics, int width, const QString& path) {
  const auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= width; };
  if (fits(path)) return path;
  const QString dots = QString::fromUtf8("\u2026/");
  const bool rooted = path.startsWith('/');
  QStringList parts = path.split('/', Qt::SkipEmptyParts);
  // Drop the leading folders one at a time, keeping the root while it fits.
  while (parts.size() > 1) {
    parts.removeFirst();
    const QString rest = parts.join('/');
    if (rooted && fits("/" + dots + rest)) return "/" + dots + rest;
    if (!rooted && fits(dots + rest)) return dots + rest;
  }
  const QString last = parts.isEmpty() ? path : parts.front();
  // The last folder is never cut, so the result can still be wider than asked. Only the root slash
  // is dropped when it does not fit.
  return rooted && fits("/" + dots + last) ? "/" + dots + last : dots + last;
}

}  // namespace cfg
