// The tool as an operator meets it on Linux: the viewer over a catalogue the
// catalogue writer made, the help pages behind each Help button, which
// catalogue the search engine will search, a new settings file, the user
// folders, short paths, and windows whose texts are not cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>

#include "catalogue/catalogue_schema.h"
#include "catalogue/settings_file.h"
#include "config-tool/catalogue_access_module.h"
#include "config-tool/database_viewer.h"
#include "config-tool/help.h"
#include "config-tool/main_window.h"
#include "config-tool/options_dialog.h"
#include "platform/os/paths.h"
#include "platform/settings/ini_file.h"
#include "catalogue/catalogue_writer.h"
#include "tests/config-tool/config_tool_test_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_setting_keys.h"

namespace cfg {
namespace {
namespace tool_on_linux_test_local {  // apart from the names of the other sources of a unity batch

using test::ScriptedPrompts;

// The temporary stream is closed at the end of the statement, so the whole text is in the file
// before the next line reads it. An existing file is replaced. The folder must exist already,
// since a stream creates none.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Help pages opened through the stub, by file name.
class HelpRecorder {
 public:
  // HelpOpener() gives access to the opener itself, so the old one is saved before the body
  // replaces it. The stub holds a pointer to this recorder, which must therefore stay where it is
  // while the stub is in place.
  HelpRecorder() : saved_(HelpOpener()) {
    HelpOpener() = [this](const QUrl& url) {
      Opened.push_back(url);
      return true;
    };
  }
  // Puts the earlier opener back, also when a failed ASSERT leaves the test early; otherwise the
  // stub would go on pointing to a dead recorder.
  ~HelpRecorder() { HelpOpener() = saved_; }
  // In the order of opening, so a test can tell by index which button led to which page.
  std::vector<QUrl> Opened;

 private:
  std::function<bool(const QUrl&)> saved_;
};

// Searches the dialog's whole widget tree for a button box. Null when there is no box or the box
// has no Help button, so callers check before they click.
QAbstractButton* HelpButtonOf(QWidget& dialog) {
  auto* box = dialog.findChild<QDialogButtonBox*>();
  return box ? box->button(QDialogButtonBox::Help) : nullptr;
}

// A main window over the real data module, on a catalogue the catalogue
// writer made.
class ToolOnCatalogueTest : public ::testing::Test {
 protected:
  // The writer makes the catalogue once for the suite; each test works on a
  // copy of its own.
  static void SetUpTestSuite() {
    // Must live until the suite is torn down, because each SetUp copies from it.
    written_ = new lumora_test::TempDir("cfglinux_written");
    ASSERT_EQ(lumora_test::RunTool(std::string(LUMORA_TOOLS_DIR) + "/catalogue-writer --generate 300 --seed 11 '" +
                                   written_->File("db") + "' > /dev/null"),
              0);
    // The same count and seed as on the command line above, 300 and 11, so these rows in memory
    // are the ones the tool wrote. Change both places together.
    writtenRows_ = new catalogue::CatalogueRows(catalogue::GenerateCatalogueRows(300, 11));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the suite's set-up stopped
    // before writtenRows_ was made.
    delete written_;
    delete writtenRows_;
    written_ = nullptr;
    writtenRows_ = nullptr;
  }

  // The order matters: the application comes before any widget, and the stored path and the
  // settings file must be in place before FormShow, which brings the window to the state the tests
  // start from.
  void SetUp() override {
    test::App();
    catalogueFolder = dir.File("catalogue");
    std::filesystem::copy(written_->File("db"), catalogueFolder, std::filesystem::copy_options::recursive);
    expected = *writtenRows_;
    // The factory looks up window when it is called, not when it is made. window is still empty
    // while the constructor runs, so the factory can serve only once this assignment is done.
    window = std::make_unique<TfrmMain>(&prompts, &store, [this] { return MakeCatalogueAccess(*window, modulePrompts); });
    window->ProgramFolder = dir.File("cgi-bin");
    std::filesystem::create_directories(window->ProgramFolder);
    store.WriteValue(kRegistryKey, "LMRDBPath", catalogueFolder);
    // DatabasePath is left out on purpose: the test of the searched catalogue starts from a file
    // without it.
    WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\nVersion=Lumora v3.0\n");
    window->FormShow();
  }

  // The order of the members counts. dir comes first because store and the paths are built from
  // it, and window comes last so that it is destroyed before the prompts and the store it was
  // given pointers to.
  lumora_test::TempDir dir{"cfglinux"};
  ScriptedPrompts prompts;
  // Kept apart from prompts so that a test can tell a message of the data module from one of the
  // main window.
  ScriptedPrompts modulePrompts;  // the data module's boxes
  plat::UserStore store{dir.File("registry.ini")};
  std::string catalogueFolder;
  catalogue::CatalogueRows expected;
  std::unique_ptr<TfrmMain> window;

  // Shared by the tests of the suite and only read by them; what a test may change is its own copy
  // in dir and expected.
  static lumora_test::TempDir* written_;
  static catalogue::CatalogueRows* writtenRows_;
};
lumora_test::TempDir* ToolOnCatalogueTest::written_ = nullptr;
catalogue::CatalogueRows* ToolOnCatalogueTest::writtenRows_ = nullptr;

// Reads one column in row order. The model hands out its rows in portions, so they are fetched to
// the end first; rowCount() alone would count just those loaded so far.
std::vector<std::string> Column(DatasetTableModel& model, int column, int role = Qt::DisplayRole) {
  while (model.canFetchMore({})) model.fetchMore({});
  std::vector<std::string> values;
  for (int row = 0; row < model.rowCount(); ++row)
    values.push_back(model.data(model.index(row, column), role).toString().toStdString());
  return values;
}

// For comparing without regard to order while still counting duplicates: a row shown twice or
// missing once makes the bags differ, which a plain set would hide.
std::multiset<std::string> Bag(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST_F(ToolOnCatalogueTest, ViewDatabaseShowsTheWritersRowsAndNamesTheCatalogue) {
  ASSERT_EQ(window->lbldbstatus->text(), "Available");
  ASSERT_TRUE(window->btnviewdb->isEnabled());
  // The checks sit in a callback that stands in for running the dialog. Without this flag the test
  // would pass if the viewer never came up.
  bool shown = false;
  window->RunDatabaseViewer = [&](Tdlgdatabase& viewer) {
    shown = true;
    EXPECT_NE(viewer.windowTitle().toStdString().find(catalogueFolder), std::string::npos) << viewer.windowTitle().toStdString();
    EXPECT_NE(viewer.windowTitle().toStdString().find(expected.Name), std::string::npos);
    // The models are dereferenced below. A failed ASSERT leaves only the callback, not the test,
    // so the lines after ViewDatabase() still run.
    ASSERT_TRUE(viewer.PathsModel && viewer.FilesModel && viewer.KeywordsModel);
    // Folders show as the disk spells them; the tip and an edit keep the stored form.
    std::vector<std::string> onDisk;
    for (const std::string& folder : expected.Folders) onDisk.push_back(plat::WindowsPathToPosix(folder));
    EXPECT_EQ(Bag(Column(*viewer.PathsModel, 0)), Bag(onDisk));
    EXPECT_EQ(Bag(Column(*viewer.PathsModel, 0, Qt::ToolTipRole)), Bag(expected.Folders));
    EXPECT_EQ(Bag(Column(*viewer.PathsModel, 0, Qt::EditRole)), Bag(expected.Folders));
    std::vector<std::string> names, folders;
    for (const catalogue::CatalogueFileRow& f : expected.Files) {
      names.push_back(f.Filename);
      // FolderIndex counts from zero into expected.Folders. Names and folders are filled in step,
      // so the same index in both means the same file.
      folders.push_back(plat::WindowsPathToPosix(expected.Folders[std::size_t(f.FolderIndex)]));
    }
    const std::vector<std::string> shownNames = Column(*viewer.FilesModel, 0);
    EXPECT_EQ(Bag(shownNames), Bag(names));
    // The files grid's Path column is each file's own folder.
    std::map<std::string, std::string> folderOf;
    // Keyed by file name, because the grid may list the files in another order than the writer
    // did. This needs distinct names: a repeated one would keep just its last folder.
    for (std::size_t i = 0; i < names.size(); ++i) folderOf[names[i]] = folders[i];
    const std::vector<std::string> shownFolders = Column(*viewer.FilesModel, 1);
    // Both columns were read from the same model in row order, so entry i of each belongs to one
    // row. Equal lengths make the indexing below valid.
    ASSERT_EQ(shownFolders.size(), shownNames.size());
    for (std::size_t i = 0; i < shownNames.size(); ++i) EXPECT_EQ(shownFolders[i], folderOf[shownNames[i]]) << shownNames[i];
    EXPECT_EQ(Bag(Column(*viewer.KeywordsModel, 0)), Bag(expected.Keywords));
    // Generated folders are Linux folders in the catalogue's stored form.
    for (const std::string& folder : expected.Folders) EXPECT_EQ(folder.rfind("\\srv\\photos\\", 0), 0u) << folder;
    test::SaveScreenshot(viewer, "database-viewer-catalogue");
    // Help opens the viewer's page.
    HelpRecorder help;
    QAbstractButton* button = HelpButtonOf(viewer);
    ASSERT_NE(button, nullptr);
    // click() calls its handlers before it returns, so the page is recorded by the next line
    // without an event loop.
    button->click();
    ASSERT_EQ(help.Opened.size(), 1u);
    EXPECT_EQ(help.Opened[0].fileName(), "viewer.html");
  };
  window->ViewDatabase();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(modulePrompts.Texts.empty());
}

TEST_F(ToolOnCatalogueTest, TheMainWindowSaysWhichCatalogueTheSearchEngineSearches) {
  // An empty DatabasePath reads as the main window's folder: the same catalogue.
  EXPECT_EQ(window->SearchEngineDatabase(), catalogueFolder);
  EXPECT_EQ(window->lblsearchdb->text(), "this catalogue");
  EXPECT_FALSE(window->lblsearchdb->font().bold());

  // The settings name another catalogue, relative to the engine's folder.
  const std::string other = dir.File("other");
  std::filesystem::create_directories(other);
  // The target exists already, so the contents of the catalogue folder go straight into it and not
  // into a subfolder.
  std::filesystem::copy(catalogueFolder, other, std::filesystem::copy_options::recursive);
  // Read from the program folder, <dir>/cgi-bin/../other/ comes to <dir>/other, which is the form
  // SearchEngineDatabase() is expected to return, without the dots and the last slash.
  WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\nVersion=Lumora v3.0\nDatabasePath=../other/\n");
  window->BrowseConfigFile(window->ProgramFolder + "/lumorafind.ini");
  EXPECT_EQ(window->SearchEngineDatabase(), other);
  EXPECT_NE(window->lblsearchdb->text().toStdString().find(other), std::string::npos);
  EXPECT_NE(window->lblsearchdb->text().toStdString().find("not the catalogue shown above"), std::string::npos);
  EXPECT_TRUE(window->lblsearchdb->font().bold());

  // Choosing that catalogue in the main window: the same place, however written.
  window->BrowseDatabase(other);
  EXPECT_EQ(window->lblsearchdb->text(), "this catalogue");
  // Moving on from the searched catalogue takes the search engine along.
  window->BrowseDatabase(catalogueFolder);
  // The two agreed before the move, so the setting follows the window: from ../other/ to the full
  // path of catalogueFolder. Before that, when they differed, choosing a catalogue left the search
  // engine on its own.
  EXPECT_EQ(window->State().Settings.DatabasePath, catalogueFolder);
  EXPECT_EQ(window->SearchEngineDatabase(), catalogueFolder);
  EXPECT_EQ(window->lblsearchdb->text(), "this catalogue");
  // The new path has to be in the file once the window has closed, so it is loaded afresh below
  // instead of being taken from State().
  window->FormClose();
  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(window->ProgramFolder + "/lumorafind.ini").ok());
  EXPECT_EQ(ini.ReadString("Configuration", "DatabasePath", ""), catalogueFolder);
}

// The "Searched by lumorafind" line shows whole, however long the other
// catalogue's path: each line of the label fits the room it is given.
TEST_F(ToolOnCatalogueTest, TheSearchedCatalogueLineIsNotCut) {
  const std::string other =
      dir.File("another-site-with-a-rather-long-folder-name/holiday-pictures-of-many-summers/catalogue-copy");
  std::filesystem::create_directories(other);
  std::filesystem::copy(catalogueFolder, other, std::filesystem::copy_options::recursive);
  WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\nVersion=Lumora v3.0\nDatabasePath=" + other + "\n");
  window->show();
  window->BrowseConfigFile(window->ProgramFolder + "/lumorafind.ini");
  // A new text only asks for a new layout. The first pass carries that out, adjustSize() then fits
  // the window to it, and the second pass settles the widgets, so the sizes measured below are
  // final.
  QApplication::processEvents();
  window->adjustSize();
  QApplication::processEvents();
  QLabel& label = *window->lblsearchdb;
  // Makes sure the long path is really on screen; with a short text the width checks would pass
  // and prove nothing.
  ASSERT_NE(label.text().toStdString().find(other), std::string::npos) << label.text().toStdString();
  ASSERT_TRUE(label.text().contains("not the catalogue shown above"));
  const QFontMetrics metrics(label.font());
  for (const QString& line : label.text().split('\n'))
    EXPECT_GE(label.contentsRect().width(), metrics.horizontalAdvance(line)) << line.toStdString();
  // Both edges are in the parent's coordinates. A label wide enough for its text could still reach
  // past its parent and be clipped there.
  EXPECT_LE(label.geometry().right(), label.parentWidget()->contentsRect().right());
  test::SaveScreenshot(*window, "main-window-other-catalogue");
  window->hide();
}

TEST_F(ToolOnCatalogueTest, EachHelpButtonOpensItsPage) {
  HelpRecorder help;
  window->btnhelp->click();
  // The dialog is built but never run; its Help button answers click() without being shown.
  Tdlgoptions dialog(window->State(), prompts, window.get());
  QAbstractButton* settingsHelp = HelpButtonOf(dialog);
  ASSERT_NE(settingsHelp, nullptr);
  settingsHelp->click();
  ASSERT_EQ(help.Opened.size(), 2u);
  EXPECT_EQ(help.Opened[0].fileName(), "main-window.html");
  EXPECT_EQ(help.Opened[1].fileName(), "settings.html");
  for (const QUrl& url : help.Opened) {
    EXPECT_TRUE(url.isLocalFile());
    EXPECT_TRUE(std::filesystem::exists(url.toLocalFile().toStdString())) << url.toString().toStdString();
  }
  EXPECT_TRUE(prompts.Texts.empty());
}

// Wherever a help page gives a file-type code, it is the code the
// catalogue stores for that type.
TEST(Help, FileTypeCodesAreTheCataloguesOwn) {
  const std::map<std::string, int> codes = {{"picture", catalogue::kFileImage}, {"text", catalogue::kFileText},
                                            {"video", catalogue::kFileVideo}, {"sound", catalogue::kFileSound},
                                            {"other", catalogue::kFileOther}};
  const std::string source = std::string(LUMORA_SOURCE_DIR) + "/config-tool/help";
  // Code and word must stand one plain space apart: "1 picture" is checked, while "12 text" and "1
  // pictures" are passed over by the word boundaries. The words listed here are the keys of codes,
  // so at() below finds each match.
  const std::regex pair("\\b([1-5]) (picture|text|video|sound|other)\\b");
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    if (entry.path().extension() != ".html") continue;
    std::ifstream in(entry.path());
    // The extra parentheses keep this from being read as a function declaration. The text needs a
    // name because the regex iterator points into it while it runs.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it, ++seen)
      EXPECT_EQ(std::stoi((*it)[1].str()), codes.at((*it)[2].str())) << entry.path().filename() << ": " << (*it)[0];
  }
  EXPECT_GE(seen, 5);  // the viewer's page names all five
}

TEST(Help, PagesAreFoundInstalledThenInTheSourceTreeAndTheirLinksResolve) {
  test::App();
  lumora_test::TempDir dir("cfghelp");
  // A value from the caller's environment would win over both places tested next.
  unsetenv("LUMORA_HELP_DIR");
  const std::string source = std::string(LUMORA_SOURCE_DIR) + "/config-tool/help";
  // A build tree: the source tree's pages.
  EXPECT_EQ(HelpFolder(dir.File("build/config-tool")), source);
  // Installed: <prefix>/bin/lumoracfg finds <prefix>/share/lumora/help.
  std::filesystem::create_directories(dir.File("prefix/bin"));
  std::filesystem::create_directories(dir.File("prefix/share/lumora/help"));
  WriteText(dir.File("prefix/share/lumora/help/index.html"), "<html></html>");
  EXPECT_EQ(HelpFolder(dir.File("prefix/bin")), dir.File("prefix/share/lumora/help"));
  // The environment names another folder first.
  std::filesystem::create_directories(dir.File("mine"));
  // Just an index page, which the fallback check below relies on: the settings page is asked for,
  // is not here, and index.html opens instead.
  WriteText(dir.File("mine/index.html"), "<html></html>");
  // The installed pages still exist at this point, so the result shows which place goes first and
  // not merely which one is left.
  setenv("LUMORA_HELP_DIR", dir.File("mine").c_str(), 1);
  EXPECT_EQ(HelpFolder(dir.File("prefix/bin")), dir.File("mine"));
  // A page missing from a folder falls back to its index.
  HelpRecorder help;
  EXPECT_TRUE(OpenHelpPage(dir.File("prefix/bin"), kSettingsHelp));
  ASSERT_EQ(help.Opened.size(), 1u);
  EXPECT_EQ(help.Opened[0].toLocalFile().toStdString(), dir.File("mine/index.html"));
  unsetenv("LUMORA_HELP_DIR");

  // Every page the windows open exists, and every local link of every page resolves.
  for (const HelpTopic& topic : {kMainWindowHelp, kSettingsHelp, kViewerHelp})
    EXPECT_TRUE(std::filesystem::exists(source + "/" + topic.Page)) << topic.Page;
  // Group 1 is the file without its anchor: href="viewer.html#top" gives viewer.html. A target
  // with a colon, such as a web address, does not match, nor does a bare "#top", since group 1
  // needs at least one character.
  const std::regex link("(?:href|src)=\"([^\"#:]+)(#[^\"]*)?\"", std::regex::icase);
  int pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    if (entry.path().extension() != ".html") continue;
    ++pages;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<title>"), std::string::npos) << entry.path();
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it)
      EXPECT_TRUE(std::filesystem::exists(source + "/" + (*it)[1].str())) << entry.path() << " -> " << (*it)[1];
  }
  // A folder with no pages would pass the loop without a single check.
  EXPECT_GE(pages, 5);
}

// Windows without a catalogue behind them: the factory returns an empty pointer, so these tests
// cover settings, texts and layout with no data module.
class ToolWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    window = std::make_unique<TfrmMain>(&prompts, &store, [] { return std::unique_ptr<CatalogueAccess>(); });
    window->ProgramFolder = dir.File("cgi-bin");
    std::filesystem::create_directories(window->ProgramFolder);
  }
  lumora_test::TempDir dir{"cfgwin"};
  ScriptedPrompts prompts;
  plat::UserStore store{dir.File("registry.ini")};
  std::unique_ptr<TfrmMain> window;
};

TEST_F(ToolWindowsTest, NewWritesTheDefaultsAtOnceAndKeepsAnExistingFile) {
  // No search program in the folder: asked first, in this system's words.
  prompts.Answers = {plat::MsgAnswer::kYes};
  window->NewConfigFile(window->ProgramFolder + "/lumorafind.ini");
  ASSERT_EQ(prompts.Texts.size(), 1u);
  // The comma belongs to the check: the name must end there, with no extension after it.
  EXPECT_NE(prompts.Texts[0].find("lumorafind,"), std::string::npos);
  EXPECT_EQ(prompts.Texts[0].find(".exe"), std::string::npos);
  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(window->ProgramFolder + "/lumorafind.ini").ok());
  // A new file holds the full set of settings, not just those that were changed.
  EXPECT_EQ(ini.KeyNames("Configuration"), lumora_test::ToolSettingKeys());
  EXPECT_EQ(ini.ReadString("Configuration", "Version", ""), "Lumora v3.0");
  EXPECT_EQ(ini.ReadString("Configuration", "ThumbPath", ""), "./Thumbs/");
  EXPECT_TRUE(window->btnoptions->isEnabled());

  // With the program there nothing is asked; an existing file is read, not replaced.
  const std::string other = dir.File("www/cgi-bin");
  std::filesystem::create_directories(other);
  // An empty file is enough, since the question depends on the program's name being in the folder.
  WriteText(other + "/lumorafind", "");
  WriteText(other + "/lumorafind.ini", "[Configuration]\nColCount=4\n");
  prompts.Texts.clear();
  // The folder decides, not the file name given: site.ini is asked for, yet the ColCount of 4
  // comes from the lumorafind.ini that lies there.
  window->NewConfigFile(other + "/site.ini");
  EXPECT_TRUE(prompts.Texts.empty());
  EXPECT_EQ(window->State().Settings.ColCount, 4);
  // Writing the defaults would add the other keys and make the file longer, so an equal size shows
  // that it was left alone.
  EXPECT_EQ(lumora_test::ReadFileBytes(other + "/lumorafind.ini").size(), std::string("[Configuration]\nColCount=4\n").size());
}

TEST_F(ToolWindowsTest, TextsNameThisSystemsProgramAndPaths) {
  EXPECT_EQ(window->btnoptions->text().toStdString().find("LMR"), std::string::npos);
  EXPECT_FALSE(window->btnoptions->toolTip().isEmpty());
  EXPECT_EQ(std::string(kNoFindProgramMessage).find(".exe"), std::string::npos);
  // The Parts' texts in the windows stay where they name nothing of Windows.
  EXPECT_EQ(window->windowTitle(), "Lumora");
}

// Every text of a window shown whole: buttons, labels, check boxes and tabs
// get at least their size hint, and the window can be resized.
void ExpectNothingCut(QWidget& top) {
  // Widths mean nothing until the window has been shown, fitted and laid out, so these three calls
  // come before any measuring.
  top.show();
  top.adjustSize();
  QApplication::processEvents();
  // A window of fixed size has equal minimum and maximum widths.
  EXPECT_LT(top.minimumWidth(), top.maximumWidth()) << "fixed size";
  for (QAbstractButton* b : top.findChildren<QAbstractButton*>()) {
    // isVisibleTo() leaves out widgets on tab pages that are not in front, so a caller has to turn
    // to each page and call again. Buttons without text have nothing to cut.
    if (!b->isVisibleTo(&top) || b->text().isEmpty()) continue;
    EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->text().toStdString();
  }
  for (QLabel* l : top.findChildren<QLabel*>()) {
    // A label that wraps trades width for height, so its width alone does not show whether text is
    // lost.
    if (!l->isVisibleTo(&top) || l->text().isEmpty() || l->wordWrap()) continue;
    EXPECT_GE(l->width(), l->minimumSizeHint().width()) << l->text().toStdString();
  }
  for (QLineEdit* e : top.findChildren<QLineEdit*>()) {
    if (!e->isVisibleTo(&top) || e->text().isEmpty()) continue;
    // A line edit's size hint does not depend on what it holds, so the text itself is measured
    // against the room inside the frame.
    EXPECT_GE(e->contentsRect().width(), e->fontMetrics().horizontalAdvance(e->text())) << e->text().toStdString();
  }
  for (QTabBar* bar : top.findChildren<QTabBar*>()) {
    for (int i = 0; i < bar->count(); ++i)
      EXPECT_GE(bar->tabRect(i).width(), bar->fontMetrics().horizontalAdvance(bar->tabText(i))) << bar->tabText(i).toStdString();
    // Each tab may be wide enough and the row still too long for the bar. A bar without tabs
    // passes, as the rectangle of index -1 is empty.
    EXPECT_LE(bar->tabRect(bar->count() - 1).right(), bar->width()) << "tabs scrolled";
  }
}

TEST_F(ToolWindowsTest, WindowsAreLaidOutToTheirContents) {
  // A long path on purpose, so the main window has a wide text to make room for.
  const std::string config = dir.File("srv/www/site-with-a-long-name/cgi-bin/lumorafind.ini");
  std::filesystem::create_directories(std::filesystem::path(config).parent_path());
  WriteText(config, "[Configuration]\n");
  store.WriteValue(kRegistryKey, "LMRConfigFile", config);
  window->FormShow();
  {
    SCOPED_TRACE("main window");
    ExpectNothingCut(*window);
  }
  test::SaveScreenshot(*window, "main-window-linux");
  Tdlgoptions dialog(window->State(), prompts, window.get());
  // One round for each page, because only the page in front is measured.
  for (int page = 0; page < dialog.Pages->count(); ++page) {
    dialog.Pages->setCurrentIndex(page);
    SCOPED_TRACE(dialog.Pages->tabText(page).toStdString());
    ExpectNothingCut(dialog);
    test::SaveScreenshot(dialog, "settings-dialog-page" + std::to_string(page));
  }
  dialog.hide();
  window->hide();
}

TEST_F(ToolWindowsTest, UserFoldersComeFromTheXdgUserDirs) {
  const std::string home = dir.File("home");
  const std::string config = dir.File("home/.config");
  std::filesystem::create_directories(config);
  // $HOME stands in the file as written here; GetFolderPath has to replace it, so "$HOME/Bilder"
  // becomes the Bilder folder under the home set below.
  WriteText(config + "/user-dirs.dirs",
            "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
            "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n");
  const char* savedHome = std::getenv("HOME");
  // Copied before setenv(), which may invalidate the pointer getenv() returned. The pointer itself
  // serves later only to tell an unset variable from an empty one.
  const std::string oldHome = savedHome ? savedHome : "";
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string oldConfig = savedConfig ? savedConfig : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(window->GetFolderPath("Desktop"), home + "/Schreibtisch");
  EXPECT_EQ(window->GetFolderPath("My Pictures"), home + "/Bilder");
  // Another name for the folder that "My Pictures" gives: both lead to the XDG_PICTURES_DIR entry.
  EXPECT_EQ(window->GetFolderPath("PICTURES"), home + "/Bilder");
  EXPECT_EQ(window->GetFolderPath("Templates"), home + "/Vorlagen");
  // Has no entry in user-dirs.dirs; it is the configuration folder itself.
  EXPECT_EQ(window->GetFolderPath("AppData"), config);
  EXPECT_EQ(window->GetFolderPath("No Such Folder"), "");
  // The checks above are EXPECTs, so a failed one still gets here and later tests see the old
  // environment. A variable that was unset is removed again instead of being left empty.
  if (savedHome) setenv("HOME", oldHome.c_str(), 1); else unsetenv("HOME");
  if (savedConfig) setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ToolWindowsTest, MinimizePathNameDropsLeadingFoldersUntilItFits) {
  QLabel label;
  const QString path = "/srv/photos/catalogue/2004/holiday/beach/sunset.jpg";
  const QFontMetrics metrics(label.font());
  const QString dots = QString::fromUtf8("\u2026/");
  // Each case makes the label exactly as wide as fits. With room for "/…/beach/sunset.jpg", the
  // folders srv to holiday are dropped and one ellipsis stands for them all. In the last,
  // narrowest case the leading slash goes too.
  struct Case {
    QString fits;      // the widest text that must fit
    QString expected;
  } cases[] = {
      {path, path},
      {"/" + dots + "catalogue/2004/holiday/beach/sunset.jpg", "/" + dots + "catalogue/2004/holiday/beach/sunset.jpg"},
      {"/" + dots + "beach/sunset.jpg", "/" + dots + "beach/sunset.jpg"},
      {"/" + dots + "sunset.jpg", "/" + dots + "sunset.jpg"},
      {dots + "sunset.jpg", dots + "sunset.jpg"},
  };
  for (const Case& c : cases) {
    label.setContentsMargins(0, 0, 0, 0);
    // Width is taken from the label's own font, so the cases hold with whatever font the machine
    // has. A text exactly as wide as the label must count as fitting; one that had to be narrower
    // would lose a folder too many.
    label.resize(metrics.horizontalAdvance(c.fits), 20);
    const QString shortened = TfrmMain::MinimizePathName(label, path);
    EXPECT_EQ(shortened.toStdString(), c.expected.toStdString());
    EXPECT_LE(metrics.horizontalAdvance(shortened), label.width());
  }
}

}  // namespace tool_on_linux_test_local
}  // namespace
}  // namespace cfg
