/*
 * Drives the configuration tool's main window, its thumbnail build, and small path and link
 * helpers without an operator. MainWindowTest gives the window scripted prompts, a store in a
 * temporary folder and a factory handing over a fake catalogue; ThumbnailBuildTest adds real
 * pictures and a settings file. A test prepares files, store and answers, calls the window or
 * clicks in it, then checks labels, files and recorded texts. Answers are used up in the order the
 * boxes appear, so one box more or less shifts those that follow. The picture tests need the
 * convert and identify programs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "catalogue/catalogue_generations.h"
#include "config-tool/browse_folder.h"
#include "config-tool/link_label.h"
#include "config-tool/main_window.h"
#include "platform/os/paths.h"
#include "imaging/codecs/register_formats.h"
#include "tests/config-tool/config_tool_test_support.h"
#include "platform/settings/ini_file.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace cfg {
namespace {

using test::ScriptedPrompts;
using plat::MsgAnswer;

// An empty text gives an empty file, which the generation marker and the empty-picture case rely
// on.
void WriteText(const std::string& path, const std::string& text) {
  lumora_test::WriteFileBytes(path, text.data(), text.size());
}

// A box's first paragraph (the reason follows after a blank line).
std::string FirstParagraph(const std::string& text) { return text.substr(0, text.find("\n\n")); }

// The files table of a catalogue, as the main window walks it.
class FakeCatalogue final : public CatalogueAccess {
 public:
  std::vector<CatalogueFile> Files;
  // May be switched at any time; the next OpenDB then throws, and its text "cannot open" is what
  // the tests look for as the reason.
  bool Fail = false;
  int Opens = 0, Closes = 0, Updates = 0;
  // Keeps each call in order, so a test can see that the sources were switched off before the walk
  // and on again after it.
  std::vector<bool> Datasources;
  // Index of the current record. It may move past the end, which CurrentFile reports by returning
  // false and leaving the caller's record untouched.
  std::size_t At = 0;

  void OpenDB(const std::string&) override {
    ++Opens;
    if (Fail) throw std::runtime_error("cannot open");
  }
  std::int64_t FileCount() override { return static_cast<std::int64_t>(Files.size()); }
  std::string DatabaseName() override { return "Holiday pictures"; }
  void CloseAll() override { ++Closes; }
  void EnableDatasources(bool enable) override { Datasources.push_back(enable); }
  void FirstFile() override { At = 0; }
  bool CurrentFile(CatalogueFile& file) override {
    if (At >= Files.size()) return false;
    file = Files[At];
    return true;
  }
  void NextFile() override { ++At; }
  void UpdateDatabase() override { ++Updates; }
};

// The window under test with all it touches kept in a temporary folder. The window is not shown
// here, and the catalogue is handed over only when the window first asks for it.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    img::RegisterBuiltInFormats();
    pending = std::make_unique<FakeCatalogue>();
    catalogue = pending.get();
    // The factory can hand the fake over once; a second call would return null. The raw pointer
    // taken just before lets a test fill the fake and read it after the handover, which holds as
    // long as the window keeps the object.
    window = std::make_unique<TfrmMain>(&prompts, &store, [this]() -> std::unique_ptr<CatalogueAccess> {
      return std::move(pending);
    });
    // Settings files are looked for in this folder, so the tests work on their own lumorafind.ini.
    window->ProgramFolder = dir.File("cgi-bin");
    std::filesystem::create_directories(window->ProgramFolder);
  }

  // Member order matters: the store's path is built from dir, so dir is declared first. The window
  // comes last and is therefore destroyed first, while the prompts and the store it points to
  // still exist.
  lumora_test::TempDir dir{"cfgmain"};
  ScriptedPrompts prompts;
  plat::UserStore store{dir.File("registry.ini")};
  std::unique_ptr<FakeCatalogue> pending;  // handed over on first use
  FakeCatalogue* catalogue = nullptr;
  std::unique_ptr<TfrmMain> window;
};

TEST_F(MainWindowTest, FixpathExpandsEachPrefixOnce) {
  // With a value set, '%' is expanded without a question, as the empty list of texts at the end
  // confirms.
  window->State().Settings.WildCardValue = "D:";
  // The flag asks for a closing backslash or for none. A volume label between '!' marks is
  // dropped: "!Vol1!C:\x" becomes "C:\x\", while a label alone or blanks give an empty path and
  // not a lone backslash. For "%:\Pics\" the two characters "%:" become "D:" and the closing
  // backslash goes. A closing '/' is cut in the same way, but what gets added is a backslash even
  // after a '/' path.
  struct Case {
    const char* path;
    bool trailing;
    const char* expected;
  } cases[] = {
      {"!Vol1!C:\\x", true, "C:\\x\\"},
      {"!Vol1!", true, ""},
      {"  ", true, ""},
      {"$\\Images", false, "C:\\Program Files\\Korvia Manager\\Images"},
      {"%:\\Pics\\", false, "D:\\Pics"},
      {"%\\Pics\\100%.jpg", false, "D:\\Pics\\100%.jpg"},  // only the leading '%' is the wildcard
      {"/srv/pics", true, "/srv/pics\\"},
      {"/srv/pics/", false, "/srv/pics"},
  };
  for (const Case& c : cases) EXPECT_EQ(window->fixpath(c.path, c.trailing), c.expected) << c.path;
  EXPECT_TRUE(prompts.Texts.empty());
}

TEST_F(MainWindowTest, AnEmptyWildcardIsAskedForOnceWithTheDriveFromTheStore) {
  store.WriteValue(kRegistryKey, "CDRomDrive", "E:");
  // The drive from the store is only the suggestion, seen as [E:] in the recorded text. The
  // operator's answer replaces it, so "%:\Pics" turns into "E:\CD\Pics".
  prompts.Inputs = {"E:\\CD"};
  EXPECT_EQ(window->fixpath("%:\\Pics", false), "E:\\CD\\Pics");
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_EQ(prompts.Texts[0], "Wildcard Setting: What does the wildcard character, %, represent? [E:]");
  // The answer is kept in the settings, and PathToWildcardPath uses it to turn the full path back
  // into its '%' form.
  EXPECT_EQ(window->State().Settings.WildCardValue, "E:\\CD");
  EXPECT_EQ(window->PathToWildcardPath("E:\\CD\\Pics"), "%\\Pics");
}

TEST_F(MainWindowTest, ShowRefreshAndCloseRememberThePlaces) {
  std::filesystem::create_directories(dir.File("cat"));
  // The presence of krv_file.dat is what makes a folder count as a catalogue here; its content
  // does not matter, as the fake does the opening.
  WriteText(dir.File("cat/krv_file.dat"), "x");
  store.WriteValue(kRegistryKey, "LMRDBPath", dir.File("cat"));
  WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\nColCount=3\n");
  // Seven blank records are enough, since only their number is shown.
  catalogue->Files.resize(7);
  window->FormShow();
  EXPECT_EQ(window->edtconfigfile->text().toStdString(), window->ProgramFolder + "/lumorafind.ini");
  EXPECT_TRUE(window->btnoptions->isEnabled());
  EXPECT_EQ(window->State().Settings.ColCount, 3);
  EXPECT_EQ(window->lbldbstatus->text(), "Available");
  EXPECT_EQ(window->lbldbfilecount->text(), "7");
  EXPECT_EQ(window->lblname->text(), "Holiday pictures");
  EXPECT_TRUE(window->btnviewdb->isEnabled());
  EXPECT_EQ(prompts.Beeps, 0);
  // Zero means that each switch to the busy cursor was matched by a switch back.
  EXPECT_EQ(prompts.BusyDepth, 0);
  test::SaveScreenshot(*window, "main-window");

  // The same fake now refuses to open, so Refresh must replace what the labels showed before and
  // not leave the old name or an enabled button behind.
  catalogue->Fail = true;
  window->RefreshLink->Click();
  EXPECT_EQ(window->lbldbstatus->text(), "Unavailable");
  EXPECT_TRUE(window->lbldbstatus->font().bold());
  EXPECT_EQ(window->lblname->text(), "Unknown");
  EXPECT_FALSE(window->btnviewdb->isEnabled());
  EXPECT_EQ(prompts.Beeps, 1);

  // Nothing changed: closing writes the places but not the settings file.
  const auto before = lumora_test::ReadFileBytes(window->ProgramFolder + "/lumorafind.ini");
  window->FormClose();
  EXPECT_EQ(lumora_test::ReadFileBytes(window->ProgramFolder + "/lumorafind.ini"), before);
  EXPECT_EQ(store.ReadValue(kRegistryKey, "LMRConfigFile", ""), window->ProgramFolder + "/lumorafind.ini");
  // One changed setting is enough for the next close to write the file, in contrast to the close
  // just above.
  window->State().Settings.ColCount = 6;
  window->FormClose();
  EXPECT_NE(lumora_test::ReadFileBytes(window->ProgramFolder + "/lumorafind.ini"), before);
}

TEST_F(MainWindowTest, ChoosingAFolderWithoutACatalogueWarns) {
  // The folder does not exist at all; it gets the same message as one without a catalogue, and the
  // path field stays empty.
  window->BrowseDatabase(dir.File("nothing-here"));
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_EQ(prompts.Texts[0], "There is no database in the directory you have selected!");
  EXPECT_TRUE(window->edtdbpath->text().isEmpty());
}

// A generation folder CATALOGUE.<n> of a switched catalogue is never taken
// (the catalogue writer removes it once a newer one is in use): the link
// that names the catalogue is offered in its place.
TEST_F(MainWindowTest, AGenerationFolderIsRefusedAndItsLinkOffered) {
  // Four folders with a number at the end: "cat.3" and "aka.7" have a link pointing to them,
  // "lone.5" has the marker but no link, and "plain.4" has no marker, so it is an ordinary
  // catalogue in spite of its name.
  for (const std::string name : {"cat.3", "lone.5", "aka.7", "plain.4"}) {
    std::filesystem::create_directories(dir.File(name));
    WriteText(dir.File(name + "/krv_file.dat"), "x");
    if (name != "plain.4") WriteText(dir.File(name + "/" + catalogue::kGenerationMarker), "");
  }
  // One link has a relative target, which counts from the link's own folder, and the other an
  // absolute one under a quite different name. Both must be found, so the search cannot rest on
  // cutting ".3" off the name.
  std::filesystem::create_directory_symlink("cat.3", dir.File("cat"));
  std::filesystem::create_directory_symlink(dir.File("aka.7"), dir.File("pictures"));
  struct Case {
    std::string Chosen;
    std::optional<MsgAnswer> Answer;  // none: no box, or only a warning
    std::string Taken;                // "" when nothing is taken
    std::string BoxStart;             // the box's text starts so ("" for no box)
  };
  const std::string generation = " is one generation of a catalogue that the catalogue writer replaces";
  // Yes takes the link, No takes nothing, and the link chosen directly is taken as it was given,
  // not resolved to the generation behind it. The closing slash in "cat.3/" must not hide the
  // marker.
  const Case cases[] = {
      {dir.File("cat.3"), MsgAnswer::kYes, dir.File("cat"), dir.File("cat.3") + generation},
      {dir.File("cat.3/"), MsgAnswer::kNo, "", dir.File("cat.3/") + generation},
      {dir.File("aka.7"), MsgAnswer::kYes, dir.File("pictures"), dir.File("aka.7") + generation},
      {dir.File("lone.5"), std::nullopt, "", dir.File("lone.5") + generation},
      {dir.File("plain.4"), std::nullopt, dir.File("plain.4"), ""},
      {dir.File("cat"), std::nullopt, dir.File("cat"), ""},
  };
  for (const Case& c : cases) {
    window->edtdbpath->clear();
    prompts.Texts.clear();
    // Set only for boxes that ask. The warning for "lone.5" finds the queue empty and gets the
    // default OK.
    if (c.Answer) prompts.Answers = {*c.Answer};
    window->BrowseDatabase(c.Chosen);
    EXPECT_EQ(window->edtdbpath->text().toStdString(), c.Taken) << c.Chosen;
    if (c.BoxStart.empty()) {
      EXPECT_TRUE(prompts.Texts.empty()) << c.Chosen << ": " << ::testing::PrintToString(prompts.Texts);
    } else {
      ASSERT_EQ(prompts.Texts.size(), 1u) << c.Chosen;
      EXPECT_EQ(prompts.Texts[0].rfind(c.BoxStart, 0), 0u) << prompts.Texts[0];
      const bool offers = c.Answer.has_value();
      // After No nothing is taken, so the offered link is looked up as "cat". For "lone.5" the
      // same search must find nothing, since there is no link to offer.
      EXPECT_EQ(prompts.Texts[0].find("Use " + (c.Taken.empty() ? dir.File("cat") : c.Taken)) != std::string::npos,
                offers)
          << prompts.Texts[0];
    }
  }
}

// The result says whether the work may go on: true until the operator confirms a cancel, false
// after that.
TEST_F(MainWindowTest, ProgressWindowAppearsOnlyForRealRangesAndCancelAsksFirst) {
  EXPECT_TRUE(window->ShowcancellableProgress(true, 1, 1, "Creating Thumbnails", "one", false));
  EXPECT_TRUE(window->ProgressWindow.isNull());  // a maximum of 1 shows nothing
  EXPECT_TRUE(window->ShowcancellableProgress(true, 3, 10, "Creating Thumbnails", "Processing: a.jpg", false));
  ASSERT_FALSE(window->ProgressWindow.isNull());
  EXPECT_EQ(window->ProgressWindow->ProgressBar->value(), 3);
  EXPECT_EQ(window->ProgressWindow->windowTitle(), "Creating Thumbnails");
  test::SaveScreenshot(*window->ProgressWindow, "progress-window");
  // The first click is answered No and changes nothing; only the Yes to the second click sets
  // Cancel.
  prompts.Answers = {MsgAnswer::kNo, MsgAnswer::kYes};
  window->ProgressWindow->CancelButton->click();
  EXPECT_FALSE(window->State().Cancel);
  window->ProgressWindow->CancelButton->click();
  EXPECT_TRUE(window->State().Cancel);
  EXPECT_EQ(prompts.Texts.back(), "Are you sure you want to cancel?");
  // With -1 for position and maximum the bar moves on by one, here from 3 to 4, and the empty
  // texts go with it. The result is false because Cancel is set by now.
  EXPECT_FALSE(window->ShowcancellableProgress(true, -1, -1, {}, {}, false));
  EXPECT_EQ(window->ProgressWindow->ProgressBar->value(), 4);
  // Hiding the window also clears Cancel, so that an old cancel does not stop the next piece of
  // work.
  EXPECT_TRUE(window->ShowcancellableProgress(false, 0, 0, {}, {}, false));
  EXPECT_TRUE(window->ProgressWindow.isNull());
  EXPECT_FALSE(window->State().Cancel);
}


// Every way out of the window saves a changed catalogue as Close does:
// DatabasePath in lumorafind.ini and the remembered catalogue.
TEST_F(MainWindowTest, EveryWayOutSavesTheChangedCatalogue) {
  for (const std::string name : {"first", "second"}) {
    std::filesystem::create_directories(dir.File(name));
    WriteText(dir.File(name + "/krv_file.dat"), "x");
  }
  const std::string ini = window->ProgramFolder + "/lumorafind.ini";
  struct Way {
    // Each entry leaves the window by another road: a key press sent to it, the window system's
    // close, and a click on the button found by its text.
    const char* Name;
    std::function<void(TfrmMain&)> Leave;
  } ways[] = {
      {"Esc", [](TfrmMain& w) {
         QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(&w, &esc);
       }},
      {"window close button", [](TfrmMain& w) { w.close(); }},
      {"Close", [](TfrmMain& w) {
         for (QPushButton* b : w.findChildren<QPushButton*>())
           if (b->text() == "Close") b->click();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.Name);
    // Each round starts again from the "first" catalogue and a settings file without DatabasePath,
    // so the values checked below cannot be left over from the round before.
    WriteText(ini, "[Configuration]\nVersion=Lumora v3.0\n");
    store.WriteValue(kRegistryKey, "LMRDBPath", dir.File("first"));
    store.WriteValue(kRegistryKey, "LMRConfigFile", ini);
    // A closed window is not used again: each way gets a new one with a new fake, and the
    // fixture's window only lends its program folder.
    TfrmMain w(&prompts, &store, [] { return std::make_unique<FakeCatalogue>(); });
    w.ProgramFolder = window->ProgramFolder;
    w.show();
    QApplication::processEvents();
    w.BrowseDatabase(dir.File("second"));
    ASSERT_EQ(w.lblsearchdb->text(), "this catalogue");
    way.Leave(w);
    QApplication::processEvents();
    EXPECT_FALSE(w.isVisible());
    // The file is loaded afresh, so the check sees what reached the disk and not what the window
    // holds in memory.
    plat::IniFile saved;
    ASSERT_TRUE(saved.Load(ini).ok());
    EXPECT_EQ(saved.ReadString("Configuration", "DatabasePath", ""), dir.File("second"));
    EXPECT_EQ(store.ReadValue(kRegistryKey, "LMRDBPath", ""), dir.File("second"));
  }
  EXPECT_TRUE(prompts.Texts.empty());
}

// A settings file opened while the tool has no catalogue of its own brings
// the catalogue lumorafind searches (its DatabasePath): View Database works
// at once. A catalogue of the tool's own stays.
TEST_F(MainWindowTest, OpeningASettingsFileBringsItsCatalogue) {
  for (const std::string name : {"searched", "own"}) {
    std::filesystem::create_directories(dir.File(name));
    WriteText(dir.File(name + "/krv_file.dat"), "x");
  }
  std::filesystem::create_directories(dir.File("no-catalogue"));
  const std::string ini = window->ProgramFolder + "/lumorafind.ini";
  // The file's DatabasePath is taken when the tool's own folder is empty or holds no catalogue,
  // and only if it leads to a catalogue itself. "../searched" starts from cgi-bin and so arrives
  // at the "searched" folder beside it.
  struct Case {
    std::string Own;           // the tool's catalogue folder before
    std::string DatabasePath;  // in lumorafind.ini
    std::string After;         // the tool's catalogue folder after
  } cases[] = {
      {"", dir.File("searched"), dir.File("searched")},
      {"", "../searched", dir.File("searched")},          // relative to lumorafind.ini's folder
      {dir.File("no-catalogue"), dir.File("searched"), dir.File("searched")},
      {dir.File("own"), dir.File("searched"), dir.File("own")},
      {"", dir.File("no-catalogue"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Own + " / " + c.DatabasePath);
    WriteText(ini, "[Configuration]\nVersion=Lumora v3.0\nDatabasePath=" + c.DatabasePath + "\n");
    // The same rule has to hold for a file chosen by hand and for one remembered from the last
    // run, so each case is played both ways.
    for (bool atStart : {false, true}) {
      TfrmMain w(&prompts, &store, [] { return std::make_unique<FakeCatalogue>(); });
      w.ProgramFolder = window->ProgramFolder;
      if (atStart) {
        // The window shown with the remembered places.
        store.WriteValue(kRegistryKey, "LMRDBPath", c.Own);
        store.WriteValue(kRegistryKey, "LMRConfigFile", ini);
        w.FormShow();
      } else {
        w.edtdbpath->setText(QString::fromStdString(c.Own));
        w.BrowseConfigFile(ini);
      }
      EXPECT_EQ(w.edtdbpath->text().toStdString(), c.After) << atStart;
      // The button follows the outcome: it is enabled exactly when a catalogue folder ended up in
      // the field.
      EXPECT_EQ(w.btnviewdb->isEnabled(), !c.After.empty()) << atStart;
      if (c.After == dir.File("searched")) {
        EXPECT_EQ(w.lblsearchdb->text(), "this catalogue");
      }
    }
  }
  EXPECT_TRUE(prompts.Texts.empty());
}

// "New" asks for the cgi-bin folder with a folder picker, and OK takes the
// folder shown: there is no file name to type.
TEST_F(MainWindowTest, NewAsksForTheFolderWithAFolderPicker) {
  const std::string cgi = dir.File("site/cgi-bin");
  std::filesystem::create_directories(cgi);
  WriteText(cgi + "/lumorafind", "#!/bin/sh\n");
  QPushButton* newButton = nullptr;
  for (QPushButton* b : window->findChildren<QPushButton*>())
    if (b->text() == "New") newButton = b;
  ASSERT_NE(newButton, nullptr);
  QString title;
  bool picksFolders = false;
  // The click below does not return while the picker is open, so the picker has to be answered
  // from inside its own event loop, which a timer can do.
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* picker = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (picker == nullptr || picker->property("answered").toBool()) return;
    // The timer may fire again before the picker is gone; the mark keeps it from being answered
    // twice.
    picker->setProperty("answered", true);
    // Title and modes are copied now because the picker may no longer exist when the click
    // returns.
    title = picker->windowTitle();
    picksFolders = picker->fileMode() == QFileDialog::Directory && picker->acceptMode() == QFileDialog::AcceptOpen;
    picker->setDirectory(QString::fromStdString(cgi));
    // accept is protected in QFileDialog but public in QDialog, hence the cast; the call is
    // virtual and still runs the picker's own code.
    static_cast<QDialog*>(picker)->accept();
  });
  poll.start();
  newButton->click();
  poll.stop();
  EXPECT_EQ(title, "Please choose your cgi-bin directory");
  EXPECT_TRUE(picksFolders);
  EXPECT_EQ(window->edtconfigfile->text().toStdString(), cgi + "/lumorafind.ini");
  EXPECT_TRUE(std::filesystem::exists(cgi + "/lumorafind.ini"));
  EXPECT_TRUE(prompts.Texts.empty());
}

// A save keeps the file's own permission bits; a new file is readable by
// the web server's user (0644). The umask plays no part.
TEST_F(MainWindowTest, ASaveKeepsTheSettingsFilesMode) {
  const std::string ini = window->ProgramFolder + "/lumorafind.ini";
  struct Case {
    int Before;  // -1: no file yet
    unsigned After;
  } cases[] = {{-1, 0644}, {0644, 0644}, {0640, 0640}, {0600, 0600}, {0664, 0664}, {0604, 0604}};
  // Under mask 077 a file created with 0644 would end up as 0600, so the 0644 expected for a new
  // file shows that the mode is set explicitly.
  std::optional<lumora_test::TUmaskGuard> mask(std::in_place, 077);  // put back also when an assertion ends the test
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Before);
    std::filesystem::remove(ini);
    if (c.Before >= 0) {
      WriteText(ini, "[Configuration]\nColCount=4\n");
      ASSERT_EQ(::chmod(ini.c_str(), static_cast<mode_t>(c.Before)), 0);
    }
    window->BrowseConfigFile(ini);
    // Unchanged settings are not written on close; the new value, 7 in place of 4, forces the save
    // whose effect on the mode is being checked.
    window->State().Settings.ColCount = 7;
    window->FormClose();
    struct stat info {};
    ASSERT_EQ(::stat(ini.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.After) << std::oct << (info.st_mode & 0777);
    plat::IniFile saved;
    ASSERT_TRUE(saved.Load(ini).ok());
    EXPECT_EQ(saved.ReadString("Configuration", "ColCount", ""), "7");
  }
  mask.reset();
  // The web server's user (here: nobody) reads a file the tool made.
  std::filesystem::remove(ini);
  window->BrowseConfigFile(ini);
  window->State().Settings.ColCount = 2;
  window->FormClose();
  // To open a file a user must be able to pass through the folders above it, so these are opened
  // up before the other user tries.
  for (const std::string& folder : {dir.Path(), window->ProgramFolder}) ::chmod(folder.c_str(), 0755);
  // The result of the inner function comes back as the result of the call: 0 when the file could
  // be opened, 1 when not.
  EXPECT_EQ(ldb::enginetest::RunUnprivileged([&] {
              const int fd = ::open(ini.c_str(), O_RDONLY);
              return fd >= 0 ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(prompts.Texts.empty());
}

// A settings file holding the database password is not for every local
// user: a new one is 0640, and the tool says to give its group to the web
// server's user; an existing file keeps its mode, and while every user can
// read the password each save says so.
TEST_F(MainWindowTest, APasswordKeepsTheSettingsFileFromOtherUsers) {
  const std::string ini = window->ProgramFolder + "/lumorafind.ini";
  const std::string group = "Give its group to the web server's user, so that the search engine can read it: "
                            "chgrp www-data " + ini;
  const std::string everyone = "every user of this computer can read it.  Let only its owner and group read it, "
                               "and give its group to the web server's user: chmod 640 " + ini + "; chgrp www-data " + ini;
  // A new file gets 0644 without a password and 0640 with one. For existing files the box depends
  // on the mode: 0640 and 0600 shut other users out and stay silent, while 0644 brings the warning
  // even in the last row, where the password itself has not changed.
  struct Case {
    const char* Before;  // the file's text, nullptr: no file yet
    int BeforeMode;
    const char* Password;
    unsigned After;
    std::string Box;  // a part of the one box shown, empty: none
  } cases[] = {
      {nullptr, 0, "", 0644, ""},
      {nullptr, 0, "secret", 0640, group},
      {"[Configuration]\n", 0644, "secret", 0644, everyone},
      {"[Configuration]\nDatabasePassword=secret\n", 0640, "secret", 0640, ""},
      {"[Configuration]\nDatabasePassword=old\n", 0600, "secret", 0600, ""},
      {"[Configuration]\nDatabasePassword=secret\n", 0644, "secret", 0644, everyone},
  };
  // With 022 a plainly created file would come out as 0644, so the 0640 of the password row must
  // be the tool's own choice.
  const mode_t oldMask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Before ? c.Before : "(no file)") + " -> " + c.Password);
    std::filesystem::remove(ini);
    if (c.Before != nullptr) {
      WriteText(ini, c.Before);
      ASSERT_EQ(::chmod(ini.c_str(), static_cast<mode_t>(c.BeforeMode)), 0);
    }
    prompts.Texts.clear();
    window->BrowseConfigFile(ini);
    window->State().Settings.DatabasePassword = c.Password;
    // Makes sure there is something to save in the rows where the password is already in the file.
    window->State().Settings.ColCount = 7;
    window->FormClose();
    struct stat info {};
    ASSERT_EQ(::stat(ini.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.After) << std::oct << (info.st_mode & 0777);
    if (c.Box.empty()) {
      EXPECT_TRUE(prompts.Texts.empty()) << prompts.Texts.front();
    } else {
      ASSERT_EQ(prompts.Texts.size(), 1u);
      EXPECT_NE(prompts.Texts[0].find(c.Box), std::string::npos) << prompts.Texts[0];
    }
  }
  ::umask(oldMask);
  // Another user (here: nobody) cannot read a new file with a password.
  std::filesystem::remove(ini);
  window->BrowseConfigFile(ini);
  window->State().Settings.DatabasePassword = "secret";
  window->FormClose();
  // With the folders open to all, a failed open below can only come from the mode of the file
  // itself.
  for (const std::string& folder : {dir.Path(), window->ProgramFolder}) ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(ldb::enginetest::RunUnprivileged([&] {
              const int fd = ::open(ini.c_str(), O_RDONLY);
              return fd >= 0 ? 0 : 1;
            }),
            1);
}

TEST_F(MainWindowTest, AnUnreadableCatalogueIsCalledUnreadableNotMissing) {
  const std::string folder = dir.File("locked");
  std::filesystem::create_directories(folder);
  WriteText(folder + "/krv_file.dat", "x");
  // Mode 0 is put on the folder first and then on the file inside it; both must give the same
  // message, with the system's reason in it.
  struct Case {
    const char* Name;
    std::string Path;
    mode_t Mode;
  } cases[] = {{"folder", folder, 0}, {"catalogue file", folder + "/krv_file.dat", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    prompts.Texts.clear();
    ASSERT_EQ(::chmod(c.Path.c_str(), c.Mode), 0);
    {
      // File modes do not stop root, so root's privilege is set aside for this block only; it is
      // back before the modes are restored.
      test::FilePermissionsBind bind;
      ASSERT_TRUE(bind.Binds());
      window->BrowseDatabase(folder);
    }
    ::chmod(c.Path.c_str(), c.Path == folder ? 0755 : 0644);
    ASSERT_FALSE(prompts.Texts.empty());
    EXPECT_EQ(prompts.Texts[0], "The catalogue in " + folder + " cannot be read (Permission denied).");
    EXPECT_TRUE(window->edtdbpath->text().isEmpty());
  }
  // A folder without a catalogue is still called that.
  prompts.Texts.clear();
  // The program folder exists and can be read but has no krv_file.dat, which is a different case
  // from one that may not be read.
  window->BrowseDatabase(dir.File("cgi-bin"));
  ASSERT_FALSE(prompts.Texts.empty());
  EXPECT_EQ(prompts.Texts[0], kNoDatabaseMessage);
}

// Adds two good pictures, one broken one and default settings to the main window. A test queues
// catalogue records with AddFile, scripts the answers (the first one goes to the question that
// starts the build) and then runs the build.
class ThumbnailBuildTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    pics = dir.File("pics");
    std::filesystem::create_directories(pics);
    // At 200 by 150 the picture shrinks by 0.6 to exactly 120 by 90, the size that is checked
    // later; the other picture is upright.
    ASSERT_EQ(lumora_test::RunTool("convert -size 200x150 gradient:red-blue '" + pics + "/a.jpg'"), 0);
    ASSERT_EQ(lumora_test::RunTool("convert -size 90x120 xc:green '" + pics + "/b.png'"), 0);
    WriteText(pics + "/broken.jpg", "not a jpeg");
    WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\n");
    std::filesystem::create_directories(dir.File("cat"));
    // The fields are filled directly and not through the browse methods, so no box appears and no
    // scripted answer is used up. The catalogue folder is left without a krv_file.dat, which the
    // fake does not need.
    window->edtconfigfile->setText(QString::fromStdString(window->ProgramFolder + "/lumorafind.ini"));
    window->edtdbpath->setText(QString::fromStdString(dir.File("cat")));
  }
  // In these tests type 1 is a picture and type 2 is not, and storage 2 marks a picture held
  // inside the database; storage 0 means a file on disk.
  void AddFile(int type, int storage, const std::string& name) {
    catalogue->Files.push_back(CatalogueFile{type, storage, name});
  }
  std::string pics;
};

TEST_F(ThumbnailBuildTest, BuildsBesideTheSourcesAndPassesOverWhatItMust) {
  AddFile(1, 0, pics + "/a.jpg");
  AddFile(2, 0, pics + "/notes.txt");     // not an image
  AddFile(1, 2, pics + "/inside.jpg");    // kept inside the database
  AddFile(1, 0, pics + "/broken.jpg");    // fails: one error box, answered All
  AddFile(1, 0, pics + "/b.png");
  // Yes starts the build, All answers the error box of broken.jpg.
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kAll};
  window->btnbuildthumbsClick();
  EXPECT_TRUE(std::filesystem::exists(pics + "/a_thb.jpg"));
  EXPECT_TRUE(std::filesystem::exists(pics + "/b_thb.jpg"));
  EXPECT_FALSE(std::filesystem::exists(pics + "/inside_thb.jpg"));
  EXPECT_FALSE(std::filesystem::exists(pics + "/broken_thb.jpg"));
  // The thumbnails decode with a tool we did not write, and fit the box.
  const std::string size = lumora_test::ToolOutput("identify -format '%w %h' '" + pics + "/a_thb.jpg'");
  EXPECT_EQ(size, "120 90");
  // Three boxes in order: the opening question, the error and the closing report.
  ASSERT_EQ(prompts.Texts.size(), 3u);
  EXPECT_NE(prompts.Texts[0].find("same directories as your source files"), std::string::npos);
  EXPECT_EQ(FirstParagraph(prompts.Texts[1]), "Error encountered creating thumbnail for the file, " + pics + "/broken.jpg.");
  // The build says it is done, and what it did.
  EXPECT_EQ(prompts.Texts[2], std::string(kBesideSourcesDoneMessage) +
                                  "\n\nThumbnails made: 2.  Skipped (already there): 0.  Failed: 1.");
  // The walk runs with the data sources off, and they are switched on again at the end.
  EXPECT_EQ(catalogue->Datasources, (std::vector<bool>{false, true}));
  EXPECT_EQ(catalogue->Updates, 1);
  EXPECT_TRUE(window->ProgressWindow.isNull());
  EXPECT_TRUE(window->isEnabled());
  // Again: what is there is skipped, what failed fails again.
  prompts.Texts.clear();
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kAll};
  window->btnbuildthumbsClick();
  ASSERT_EQ(prompts.Texts.size(), 3u);
  // The five records give only three counts, 0 + 2 + 1: the text file and the picture inside the
  // database are passed over without being counted.
  EXPECT_EQ(prompts.Texts[2], std::string(kBesideSourcesDoneMessage) +
                                  "\n\nThumbnails made: 0.  Skipped (already there): 2.  Failed: 1.");
}

TEST_F(ThumbnailBuildTest, OneFolderForAllThumbnailsAndCancelInTheErrorBox) {
  WriteText(window->ProgramFolder + "/lumorafind.ini",
            "[Configuration]\nUseThumbsFolder=True\nThumbPath=./Thumbs/\n");
  AddFile(1, 0, pics + "/broken.jpg");
  AddFile(1, 0, pics + "/a.jpg");
  // The broken record comes first, so Cancel in its box ends the build before a.jpg gets a
  // thumbnail. The relative ThumbPath is taken from the catalogue folder; it has been created by
  // then but must be empty.
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kCancel};
  window->btnbuildthumbsClick();
  ASSERT_EQ(prompts.Texts.size(), 2u);  // no closing box after Cancel
  EXPECT_NE(prompts.Texts[0].find("stored in the folder, ./Thumbs/."), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("cat/Thumbs")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("cat/Thumbs")));

  // With the broken record gone the same build runs through, and the second box is the closing
  // report.
  catalogue->Files.erase(catalogue->Files.begin());
  prompts.Texts.clear();
  prompts.Answers = {MsgAnswer::kYes};
  window->btnbuildthumbsClick();
  ASSERT_EQ(prompts.Texts.size(), 2u);
  EXPECT_NE(prompts.Texts[1].find("Your thumbnails have been saved to the folder, "), std::string::npos);
  int made = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("cat/Thumbs"))) {
    // In the common folder a thumbnail's name starts with "~x" and does not follow the "_thb" form
    // used beside the sources.
    EXPECT_EQ(entry.path().filename().string().rfind("~x", 0), 0u);
    ++made;
  }
  EXPECT_EQ(made, 1);
}

// Sorted, because the order in which a directory is listed is not defined.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ThumbnailBuildTest, ParallelWorkKeepsRecordOrderAndCancelLeavesNothingBehind) {
  window->BuildThreads = 4;
  // Good and broken records take turns, so the broken ones are records 2, 4, 6 and 8. A cancel at
  // the fourth error leaves g0 to g3 finished, while the four workers may already be busy with
  // later pictures.
  for (int i = 0; i < 12; ++i) {
    const std::string good = pics + "/g" + std::to_string(i) + ".jpg";
    std::filesystem::copy_file(pics + "/a.jpg", good);
    AddFile(1, 0, good);
    AddFile(1, 0, pics + "/broken.jpg");
  }
  // OK to the first three errors, Cancel at the fourth (record 8).
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kOk, MsgAnswer::kOk, MsgAnswer::kOk, MsgAnswer::kCancel};
  window->btnbuildthumbsClick();
  // The opening question and four errors; a cancel in an error box brings no closing report.
  ASSERT_EQ(prompts.Texts.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(FirstParagraph(prompts.Texts[i]), "Error encountered creating thumbnail for the file, " + pics + "/broken.jpg.");
  // Exactly the four good records before the cancel have thumbnails; work
  // done ahead for later records left no file.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(std::filesystem::exists(pics + "/g" + std::to_string(i) + "_thb.jpg"), i < 4) << i;
  // Names with ".lumora-thumb" would be working files that were neither put in place nor removed.
  for (const std::string& name : FolderNames(pics)) EXPECT_EQ(name.find(".lumora-thumb"), std::string::npos) << name;
}

TEST_F(ThumbnailBuildTest, AWildcardQuestionWaitsForItsRecordsTurn) {
  window->BuildThreads = 4;
  AddFile(1, 0, pics + "/broken.jpg");
  AddFile(1, 0, "%/a.jpg");  // the drive is asked for: the answer is the pictures folder
  AddFile(1, 0, pics + "/a.jpg");  // the same thumbnail again: no second file, no error
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kOk};
  // This answer turns "%/a.jpg" into the path of the real picture, so records 2 and 3 lead to the
  // same thumbnail.
  prompts.Inputs = {pics};
  window->btnbuildthumbsClick();
  // The order proves the point: opening question, error of record 1, wildcard question of record
  // 2, closing report. A worker that ran ahead and asked at once would swap the middle two.
  ASSERT_EQ(prompts.Texts.size(), 4u);
  EXPECT_NE(prompts.Texts[1].find("broken.jpg"), std::string::npos);
  EXPECT_NE(prompts.Texts[2].find("What physical location does the wildcard, %, represent?"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(pics + "/a_thb.jpg"));
}

// Each setting the build uses, against the calls the build makes: the
// default file first, then the same build with one key changed.
TEST_F(ThumbnailBuildTest, EachBuildSettingChangesTheThumbnailsMade) {
  struct Call {
    std::string Source, Folder;
    int Width, Height, Quality;
  };
  // The replaced thumbnail function may be called from worker threads, so the list of calls is
  // guarded.
  std::mutex mutex;
  std::vector<Call> calls;
  window->MakeThumbnail = [&](const std::string& source, const std::string& thumb, int w, int h, int q, std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    // The target is turned into this system's form first, because the folder can be split off only
    // at '/' separators.
    calls.push_back({source, std::filesystem::path(plat::WindowsPathToPosix(thumb)).parent_path().string(), w, h, q});
    return false;  // nothing written: every record stays missing for the next run
  };
  AddFile(1, 0, "%/a.jpg");
  struct Case {
    std::string Line;
    // Looks only at the value its setting should change; the first case, without any setting, pins
    // down all the defaults.
    std::function<void(const Call&)> Check;
  } cases[] = {
      {"", [&](const Call& c) {
         EXPECT_EQ(c.Source, pics + "/a.jpg");
         EXPECT_EQ(c.Folder, pics);
         EXPECT_EQ(c.Width, 120);
         EXPECT_EQ(c.Height, 90);
         EXPECT_EQ(c.Quality, 75);
       }},
      {"DefaultThumbWidth=200", [&](const Call& c) { EXPECT_EQ(c.Width, 200); }},
      {"DefaultThumbHeight=50", [&](const Call& c) { EXPECT_EQ(c.Height, 50); }},
      {"ThumbsJPEGQuality=40", [&](const Call& c) { EXPECT_EQ(c.Quality, 40); }},
      {"UseThumbsFolder=True", [&](const Call& c) { EXPECT_EQ(c.Folder, dir.File("cat/Thumbs")); }},
      // Without the setting the build asks what '%' stands for.
      {"WildCardValue=", [&](const Call& c) {
         // With no wildcard value in the file the scripted input, the catalogue folder, stands for
         // '%'. The picture does not exist there, but the replaced function still receives the
         // path.
         EXPECT_EQ(c.Source, dir.File("cat") + "/a.jpg");
         ASSERT_FALSE(prompts.Texts.empty());
         EXPECT_NE(prompts.Texts[1].find("What physical location does the wildcard"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    // The wildcard stands for the pictures folder unless the case says otherwise.
    const std::string wildcard = c.Line.rfind("WildCardValue", 0) == 0 ? "" : "WildCardValue=" + pics + "\n";
    WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\n" + wildcard + c.Line + "\n");
    // Calls, texts and answers are reset for each case. The input is offered each time but used
    // only in the case that asks for the wildcard.
    calls.clear();
    prompts.Texts.clear();
    prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kAll};
    prompts.Inputs = {dir.File("cat")};
    window->btnbuildthumbsClick();
    ASSERT_EQ(calls.size(), 1u);
    c.Check(calls[0]);
    // No box may show a backslash, in whatever form the paths are stored.
    for (const std::string& text : prompts.Texts) EXPECT_EQ(text.find('\\'), std::string::npos) << text;
  }
}

TEST_F(ThumbnailBuildTest, MessagesShowThisSystemsPaths) {
  WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\nUseThumbsFolder=True\nThumbPath=.\\Thumbs\\\n");
  // The box must name this file with '/' throughout, although the record joins folder and name
  // with a backslash.
  AddFile(1, 0, pics + "\\broken.jpg");  // a stored name in the catalogue's Windows form
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kOk};
  window->btnbuildthumbsClick();
  ASSERT_EQ(prompts.Texts.size(), 3u);
  EXPECT_NE(prompts.Texts[0].find("stored in the folder, ./Thumbs/."), std::string::npos) << prompts.Texts[0];
  EXPECT_EQ(FirstParagraph(prompts.Texts[1]), "Error encountered creating thumbnail for the file, " + pics + "/broken.jpg.");
  EXPECT_EQ(prompts.Texts[2], "Your thumbnails have been saved to the folder, " + dir.File("cat") +
                                  "/Thumbs/.  Please copy these to the correct destination directory on your server."
                                  "\n\nThumbnails made: 0.  Skipped (already there): 0.  Failed: 1.");
}

// Prompts that look at the window each time the build lets events run.
class WatchingPrompts final : public plat::UserPrompts {
 public:
  // Does the answering and recording; it is held as a member because ScriptedPrompts is final and
  // cannot be derived from.
  ScriptedPrompts Inner;
  std::function<void()> OnEvents;
  plat::MsgAnswer MessageBox(plat::MsgKind kind, const std::string& text, unsigned buttons) override {
    return Inner.MessageBox(kind, text, buttons);
  }
  bool InputBox(const std::string& caption, const std::string& prompt, std::string& value) override {
    return Inner.InputBox(caption, prompt, value);
  }
  void SetBusyCursor(bool busy) override { Inner.SetBusyCursor(busy); }
  void Beep() override { Inner.Beep(); }
  void ProcessEvents() override {
    // Runs before Qt handles its events, so the hook sees the window just as the build left it.
    // The check is needed because calling an empty function object throws.
    if (OnEvents) OnEvents();
    Inner.ProcessEvents();
  }
};

// Whenever the progress window says "Processing: x", x is the file being
// worked on: every earlier picture has its thumbnail and no later one has,
// though the workers make them ahead (they are put in place in record order).
TEST_F(ThumbnailBuildTest, TheProgressLabelNamesTheFileBeingWorkedOn) {
  WatchingPrompts watching;
  auto fake = std::make_unique<FakeCatalogue>();
  // Taken before the factory moves the object out, so the records can still be added below.
  FakeCatalogue* files = fake.get();
  TfrmMain build(&watching, &store, [&]() -> std::unique_ptr<CatalogueAccess> { return std::move(fake); });
  build.ProgramFolder = window->ProgramFolder;
  build.BuildThreads = 4;
  build.edtconfigfile->setText(window->edtconfigfile->text());
  build.edtdbpath->setText(window->edtdbpath->text());
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("p" + std::to_string(i));
    std::filesystem::copy_file(pics + "/a.jpg", pics + "/" + names.back() + ".jpg");
    // Each picture is followed by a text file, which the build passes over. If one of those showed
    // up in the label, the name search below would fail.
    files->Files.push_back(CatalogueFile{1, 0, pics + "/" + names.back() + ".jpg"});
    files->Files.push_back(CatalogueFile{2, 0, pics + "/notes" + std::to_string(i) + ".txt"});
  }
  int seen = 0;
  watching.OnEvents = [&] {
    // Events also run when no progress window is open; there is nothing to compare then.
    if (build.ProgressWindow.isNull()) return;
    const std::string label = build.ProgressWindow->lblmessage->text().toStdString();
    if (label.rfind("Processing: ", 0) != 0) return;
    // Cuts off the 12 characters of "Processing: " and the 4 of ".jpg": "Processing: p3.jpg" has
    // 18, which leaves the 2 of "p3".
    const std::string current = label.substr(12, label.size() - 12 - 4);
    const auto at = std::find(names.begin(), names.end(), current);
    ASSERT_NE(at, names.end()) << label;
    // The named file itself is in progress (or just put in place).
    for (auto it = names.begin(); it != names.end(); ++it)
      if (it != at) {
        // For p3 the thumbnails of p0 to p2 must exist and those of p4 to p9 must not. p3 itself
        // is left out, since it may be on either side of being put in place.
        EXPECT_EQ(std::filesystem::exists(pics + "/" + *it + "_thb.jpg"), it < at) << label << " " << *it;
      }
    ++seen;
  };
  watching.Inner.Answers = {MsgAnswer::kYes};
  build.btnbuildthumbsClick();
  // Guards against a hook that never got as far as comparing, which would let the test pass
  // without checking anything.
  EXPECT_GE(seen, 10);
  for (const std::string& name : names) EXPECT_TRUE(std::filesystem::exists(pics + "/" + name + "_thb.jpg")) << name;
  EXPECT_EQ(FirstParagraph(watching.Inner.Texts.back()), kBesideSourcesDoneMessage);
}


// "Build Thumbnails" on a catalogue that does not open says so, and why.
TEST_F(ThumbnailBuildTest, AnUnavailableCatalogueIsReported) {
  const std::string cat = dir.File("cat");
  // Prepare brings the catalogue folder into the state to be reported and Undo takes it back, so
  // the cases do not affect one another.
  struct Case {
    const char* Name;
    std::function<void()> Prepare;
    std::string Why;
    std::function<void()> Undo;
  } cases[] = {
      {"no catalogue", [] {}, "there is no catalogue in that folder", [] {}},
      {"catalogue that does not open", [&] { WriteText(cat + "/krv_file.dat", "x"); }, "cannot open",
       [&] { std::filesystem::remove(cat + "/krv_file.dat"); }},
      {"unreadable folder",
       [&] {
         WriteText(cat + "/krv_file.dat", "x");
         ::chmod(cat.c_str(), 0);
       },
       "it cannot be read: Permission denied",
       [&] {
         ::chmod(cat.c_str(), 0755);
         std::filesystem::remove(cat + "/krv_file.dat");
       }},
  };
  // The fake refuses to open in all three cases, yet only the second may give its reason. For the
  // others the state of the folder says more than the failed open.
  catalogue->Fail = true;
  AddFile(1, 0, pics + "/a.jpg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    prompts.Texts.clear();
    c.Prepare();
    {
      // Limited to the build itself, so that Undo can restore a folder whose mode is 0.
      test::FilePermissionsBind bind;
      ASSERT_TRUE(bind.Binds());
      window->btnbuildthumbsClick();
    }
    c.Undo();
    ASSERT_EQ(prompts.Texts.size(), 1u);
    EXPECT_EQ(prompts.Texts[0], UnavailableCatalogueMessage(cat, c.Why));
    EXPECT_EQ(window->lbldbstatus->text(), "Unavailable");
  }
  EXPECT_FALSE(std::filesystem::exists(pics + "/a_thb.jpg"));
}

// The error box of a file says what failed, in the operator's terms.
TEST_F(ThumbnailBuildTest, EachThumbnailErrorSaysWhy) {
  const std::string locked = dir.File("locked");
  std::filesystem::create_directories(locked);
  std::filesystem::copy_file(pics + "/a.jpg", locked + "/c.jpg");
  std::filesystem::copy_file(pics + "/a.jpg", pics + "/secret.jpg");
  // Mode 0555 lets the picture be read but no file be made beside it; the copy had to be put there
  // first.
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  ASSERT_EQ(::chmod((pics + "/secret.jpg").c_str(), 0), 0);
  WriteText(pics + "/empty.jpg", "");
  // A real JPEG cut after its headers.
  std::filesystem::copy_file(pics + "/a.jpg", pics + "/cut.jpg");
  // At 300 bytes the picture still begins as a JPEG, so it must be reported as damaged and not as
  // something other than a picture.
  std::filesystem::resize_file(pics + "/cut.jpg", 300);
  struct Case {
    std::string Source;
    std::string Why;  // the start of the second paragraph
  } cases[] = {
      {pics + "/missing.jpg", "The picture does not exist."},
      {pics + "/broken.jpg", "The picture could not be decoded (not a picture)."},
      {pics + "/empty.jpg", "The picture is an empty file."},
      {pics + "/cut.jpg", "The picture could not be decoded (damaged JPEG: "},
      {pics + "/secret.jpg", "The picture cannot be read (Permission denied)."},
      {locked + "/c.jpg", "The thumbnail folder " + locked + " cannot be written (Permission denied)."},
  };
  for (const Case& c : cases) AddFile(1, 0, c.Source);
  // Only the opening question is scripted. The six error boxes find the queue empty and get OK, so
  // each file has its own box and none is silenced.
  prompts.Answers = {MsgAnswer::kYes};
  {
    test::FilePermissionsBind bind;
    ASSERT_TRUE(bind.Binds());
    window->btnbuildthumbsClick();
  }
  ::chmod(locked.c_str(), 0755);
  // Six errors plus the opening question and the closing report make eight, and error i is at
  // place i + 1.
  ASSERT_EQ(prompts.Texts.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string head = "Error encountered creating thumbnail for the file, " + cases[i].Source + ".\n\n";
    // Compared only as far as the expected reason goes, because the text after "damaged JPEG: " is
    // not fixed here.
    EXPECT_EQ(prompts.Texts[i + 1].substr(0, head.size() + cases[i].Why.size()), head + cases[i].Why)
        << prompts.Texts[i + 1];
  }
  EXPECT_FALSE(std::filesystem::exists(locked + "/c_thb.jpg"));
  for (const std::string& name : FolderNames(pics)) EXPECT_EQ(name.find(".lumora-thumb"), std::string::npos) << name;
}

// Names show as the disk spells them in the real error box, whether the
// catalogue stores them in Windows-1252 or in UTF-8; Enter in that box is OK
// (the next error still asks), never "All".
TEST_F(ThumbnailBuildTest, TheErrorBoxShowsNamesAsTheDiskSpellsThem) {
  const std::string folder = pics + "/W\xC3\xBCrzburg";
  std::filesystem::create_directories(folder);
  WriteText(folder + "/Bild \xC3\xBC 150.png", "not a picture");
  auto fake = std::make_unique<FakeCatalogue>();
  // This record holds the single byte 0xFC for the letter that takes two bytes on the disk, so the
  // build must convert the name to reach the file at all.
  fake->Files.push_back(CatalogueFile{1, 0, pics + "/W\xFCrzburg/Bild \xFC 150.png"});     // stored Windows-1252
  fake->Files.push_back(CatalogueFile{1, 0, folder + "/Bild \xC3\xBC 150.png"});            // stored UTF-8
  // Without prompts of its own the window shows real Qt boxes, which BoxAnswerer answers from its
  // timer while the build waits in them.
  TfrmMain build(nullptr, &store, [&]() -> std::unique_ptr<CatalogueAccess> { return std::move(fake); });
  build.ProgramFolder = window->ProgramFolder;
  build.edtconfigfile->setText(window->edtconfigfile->text());
  build.edtdbpath->setText(window->edtdbpath->text());
  test::BoxAnswerer boxes;
  boxes.Answers = {QMessageBox::Yes, QMessageBox::NoButton, QMessageBox::NoButton, QMessageBox::Ok};
  build.btnbuildthumbsClick();
  // Opening question, two errors and closing report. Had Enter meant All, the second error would
  // have had no box and the count would be three.
  ASSERT_EQ(boxes.Boxes.size(), 4u);
  const QString shown = QString::fromUtf8(pics + "/W\xC3\xBCrzburg/Bild \xC3\xBC 150.png");
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(boxes.Boxes[i].Text.startsWith("Error encountered creating thumbnail for the file, " + shown + "."))
        << boxes.Boxes[i].Text.toStdString();
    // These two bytes appear when text that is already UTF-8 is taken for single-byte text and
    // encoded once more.
    EXPECT_FALSE(boxes.Boxes[i].Text.contains(QString::fromUtf8("\xC3\x83")));  // no "Ã"
    EXPECT_EQ(boxes.Boxes[i].DefaultButton, "OK");
  }
  EXPECT_EQ(FirstParagraph(boxes.Boxes[3].Text.toStdString()), kBesideSourcesDoneMessage);
}

// A build cancelled in the progress window says it was cancelled, never
// that the thumbnails have been saved.
TEST_F(ThumbnailBuildTest, ACancelledBuildSaysItWasCancelled) {
  struct Case {
    const char* Settings;
    std::string Closing;
  } cases[] = {
      {"[Configuration]\n", kBuildCancelledMessage},
      {"[Configuration]\nUseThumbsFolder=True\n",
       "The thumbnail build was cancelled.  The thumbnails made before it are in the folder, " + dir.File("cat") +
           "/Thumbs/.  Please copy these to the correct destination directory on your server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Settings);
    WriteText(window->ProgramFolder + "/lumorafind.ini", c.Settings);
    WatchingPrompts watching;
    auto fake = std::make_unique<FakeCatalogue>();
    for (int i = 0; i < 6; ++i) {
      const std::string name = pics + "/c" + std::to_string(i) + ".jpg";
      // The pictures stay from the first case to the second. So does the thumbnail beside c0, but
      // the second case writes to the common folder and still counts one as made.
      if (!std::filesystem::exists(name)) std::filesystem::copy_file(pics + "/a.jpg", name);
      fake->Files.push_back(CatalogueFile{1, 0, name});
    }
    TfrmMain build(&watching, &store, [&]() -> std::unique_ptr<CatalogueAccess> { return std::move(fake); });
    build.ProgramFolder = window->ProgramFolder;
    build.edtconfigfile->setText(window->edtconfigfile->text());
    build.edtdbpath->setText(window->edtdbpath->text());
    // The operator confirms the progress window's Cancel while the second file is worked on.
    watching.OnEvents = [&] {
      // Sets the flag directly, without the question. The bar stands at 2 while the second picture
      // is in hand, so exactly one thumbnail is finished.
      if (!build.ProgressWindow.isNull() && build.ProgressWindow->ProgressBar->value() == 2) build.State().Cancel = true;
    };
    watching.Inner.Answers = {MsgAnswer::kYes};
    build.btnbuildthumbsClick();
    ASSERT_FALSE(watching.Inner.Texts.empty());
    // The cancelled build counts what it did before the cancel.
    EXPECT_EQ(watching.Inner.Texts.back(), c.Closing + "\n\nThumbnails made: 1.  Skipped (already there): 0.  Failed: 0.");
    for (const std::string& text : watching.Inner.Texts) EXPECT_EQ(text.find("have been saved"), std::string::npos) << text;
    // The cancel is used up and the window can be worked with again, so a further build could
    // start.
    EXPECT_FALSE(build.State().Cancel);
    EXPECT_TRUE(build.isEnabled());
  }
}

TEST_F(ThumbnailBuildTest, NoStartsNothing) {
  AddFile(1, 0, pics + "/a.jpg");
  prompts.Answers = {MsgAnswer::kNo};
  window->btnbuildthumbsClick();
  EXPECT_FALSE(std::filesystem::exists(pics + "/a_thb.jpg"));
  // After No the walk over the catalogue has not begun, so the sources were not even switched off.
  EXPECT_TRUE(catalogue->Datasources.empty());
}

TEST(BrowseFolder, ShortenPathAndButtonWidth) {
  // The full path has 25 characters. Folders are dropped after the drive until the rest fits:
  // "C:\...\f\g\file.txt" has 19, and keeping "\e" as well would make 21, over the limit of 20.
  EXPECT_EQ(ShortenPath("C:\\a\\b\\c\\d\\e\\f\\g\\file.txt", '\\', "...", 20), "C:\\...\\f\\g\\file.txt");
  EXPECT_EQ(ShortenPath("C:\\short\\file.txt", '\\', "...", 20), "C:\\short\\file.txt");
  // There is no folder between drive and name to drop, so the path stays whole although its 28
  // characters exceed the limit.
  EXPECT_EQ(ShortenPath("C:\\averyveryverylongname.txt", '\\', "...", 20), "C:\\averyveryverylongname.txt");
  TBrowseFolder picker;
  // A width of 0 is not kept; the picker reports 75.
  picker.SetCustomButtonWidth(0);
  EXPECT_EQ(picker.CustomButtonWidth(), 75);
  EXPECT_EQ(SpecialFolderNumber(TSHFolders::foDesktopExpanded), -1);
  EXPECT_EQ(SpecialFolderNumber(TSHFolders::foTemplates), 21);
}

TEST(LinkLabel, OpensItsLinkThenSignals) {
  test::App();
  std::vector<QString> opened;
  // The opener is one function shared by all labels. It is replaced so that no browser starts, and
  // put back at the end for the tests that follow.
  auto saved = TLinkLabel::Opener();
  TLinkLabel::Opener() = [&](const QString& link) { opened.push_back(link); };
  TLinkLabel label("Maker");
  int clicks = 0;
  QObject::connect(&label, &TLinkLabel::clicked, [&] { ++clicks; });
  label.Click();
  // Without a link nothing is opened, but the click is still signalled, which is why two clicks
  // are counted below for one opened link.
  EXPECT_TRUE(opened.empty());
  label.SetLink("https://example.org/");
  EXPECT_EQ(label.toolTip(), "https://example.org/");
  label.Click();
  EXPECT_EQ(opened, (std::vector<QString>{"https://example.org/"}));
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(label.focusPolicy(), Qt::NoFocus);
  TLinkLabel::Opener() = saved;
}

}  // namespace
}  // namespace cfg
