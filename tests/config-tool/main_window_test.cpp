#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "config-tool/browse_folder.h"
#include "config-tool/link_label.h"
#include "config-tool/main_window.h"
#include "platform/os/paths.h"
#include "imaging/codecs/register_formats.h"
#include "tests/config-tool/config_tool_test_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace cfg {
namespace {

using test::ScriptedPrompts;
using plat::MsgAnswer;

void WriteText(const std::string& path, const std::string& text) {
  lumora_test::WriteFileBytes(path, text.data(), text.size());
}

// The files table of a catalogue, as the main window walks it.
class FakeCatalogue final : public CatalogueAccess {
 public:
  std::vector<CatalogueFile> Files;
  bool Fail = false;
  int Opens = 0, Closes = 0, Updates = 0;
  std::vector<bool> Datasources;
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

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    img::RegisterBuiltInFormats();
    pending = std::make_unique<FakeCatalogue>();
    catalogue = pending.get();
    window = std::make_unique<TfrmMain>(&prompts, &store, [this]() -> std::unique_ptr<CatalogueAccess> {
      return std::move(pending);
    });
    window->ProgramFolder = dir.File("cgi-bin");
    std::filesystem::create_directories(window->ProgramFolder);
  }

  lumora_test::TempDir dir{"cfgmain"};
  ScriptedPrompts prompts;
  plat::UserStore store{dir.File("registry.ini")};
  std::unique_ptr<FakeCatalogue> pending;  // handed over on first use
  FakeCatalogue* catalogue = nullptr;
  std::unique_ptr<TfrmMain> window;
};

TEST_F(MainWindowTest, FixpathExpandsEachPrefixOnce) {
  window->State().Settings.WildCardValue = "D:";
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
  prompts.Inputs = {"E:\\CD"};
  EXPECT_EQ(window->fixpath("%:\\Pics", false), "E:\\CD\\Pics");
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_EQ(prompts.Texts[0], "Wildcard Setting: What does the wildcard character, %, represent? [E:]");
  EXPECT_EQ(window->State().Settings.WildCardValue, "E:\\CD");
  EXPECT_EQ(window->PathToWildcardPath("E:\\CD\\Pics"), "%\\Pics");
}

TEST_F(MainWindowTest, ShowRefreshAndCloseRememberThePlaces) {
  std::filesystem::create_directories(dir.File("cat"));
  WriteText(dir.File("cat/krv_file.dat"), "x");
  store.WriteValue(kRegistryKey, "LMRDBPath", dir.File("cat"));
  WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\nColCount=3\n");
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
  EXPECT_EQ(prompts.BusyDepth, 0);
  test::SaveScreenshot(*window, "main-window");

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
  window->State().Settings.ColCount = 6;
  window->FormClose();
  EXPECT_NE(lumora_test::ReadFileBytes(window->ProgramFolder + "/lumorafind.ini"), before);
}

TEST_F(MainWindowTest, ChoosingAFolderWithoutACatalogueWarns) {
  window->BrowseDatabase(dir.File("nothing-here"));
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_EQ(prompts.Texts[0], "There is no database in the directory you have selected!");
  EXPECT_TRUE(window->edtdbpath->text().isEmpty());
}

TEST_F(MainWindowTest, ProgressWindowAppearsOnlyForRealRangesAndCancelAsksFirst) {
  EXPECT_TRUE(window->ShowcancellableProgress(true, 1, 1, "Creating Thumbnails", "one", false));
  EXPECT_TRUE(window->ProgressWindow.isNull());  // a maximum of 1 shows nothing
  EXPECT_TRUE(window->ShowcancellableProgress(true, 3, 10, "Creating Thumbnails", "Processing: a.jpg", false));
  ASSERT_FALSE(window->ProgressWindow.isNull());
  EXPECT_EQ(window->ProgressWindow->ProgressBar->value(), 3);
  EXPECT_EQ(window->ProgressWindow->windowTitle(), "Creating Thumbnails");
  test::SaveScreenshot(*window->ProgressWindow, "progress-window");
  prompts.Answers = {MsgAnswer::kNo, MsgAnswer::kYes};
  window->ProgressWindow->CancelButton->click();
  EXPECT_FALSE(window->State().Cancel);
  window->ProgressWindow->CancelButton->click();
  EXPECT_TRUE(window->State().Cancel);
  EXPECT_EQ(prompts.Texts.back(), "Are you sure you want to cancel?");
  EXPECT_FALSE(window->ShowcancellableProgress(true, -1, -1, {}, {}, false));
  EXPECT_EQ(window->ProgressWindow->ProgressBar->value(), 4);
  EXPECT_TRUE(window->ShowcancellableProgress(false, 0, 0, {}, {}, false));
  EXPECT_TRUE(window->ProgressWindow.isNull());
  EXPECT_FALSE(window->State().Cancel);
}

class ThumbnailBuildTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    pics = dir.File("pics");
    std::filesystem::create_directories(pics);
    ASSERT_EQ(lumora_test::RunTool("convert -size 200x150 gradient:red-blue '" + pics + "/a.jpg'"), 0);
    ASSERT_EQ(lumora_test::RunTool("convert -size 90x120 xc:green '" + pics + "/b.png'"), 0);
    WriteText(pics + "/broken.jpg", "not a jpeg");
    WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\n");
    std::filesystem::create_directories(dir.File("cat"));
    window->edtconfigfile->setText(QString::fromStdString(window->ProgramFolder + "/lumorafind.ini"));
    window->edtdbpath->setText(QString::fromStdString(dir.File("cat")));
  }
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
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kAll};
  window->btnbuildthumbsClick();
  EXPECT_TRUE(std::filesystem::exists(pics + "/a_thb.jpg"));
  EXPECT_TRUE(std::filesystem::exists(pics + "/b_thb.jpg"));
  EXPECT_FALSE(std::filesystem::exists(pics + "/inside_thb.jpg"));
  EXPECT_FALSE(std::filesystem::exists(pics + "/broken_thb.jpg"));
  // The thumbnails decode with a tool we did not write, and fit the box.
  const std::string size = lumora_test::ToolOutput("identify -format '%w %h' '" + pics + "/a_thb.jpg'");
  EXPECT_EQ(size, "120 90");
  ASSERT_EQ(prompts.Texts.size(), 3u);
  EXPECT_NE(prompts.Texts[0].find("same directories as your source files"), std::string::npos);
  EXPECT_EQ(prompts.Texts[1], "Error encountered creating thumbnail for the file, " + pics + "/broken.jpg.");
  EXPECT_EQ(prompts.Texts[2], kBesideSourcesDoneMessage);  // the build says it is done
  EXPECT_EQ(catalogue->Datasources, (std::vector<bool>{false, true}));
  EXPECT_EQ(catalogue->Updates, 1);
  EXPECT_TRUE(window->ProgressWindow.isNull());
  EXPECT_TRUE(window->isEnabled());
}

TEST_F(ThumbnailBuildTest, OneFolderForAllThumbnailsAndCancelInTheErrorBox) {
  WriteText(window->ProgramFolder + "/lumorafind.ini",
            "[Configuration]\nUseThumbsFolder=True\nThumbPath=./Thumbs/\n");
  AddFile(1, 0, pics + "/broken.jpg");
  AddFile(1, 0, pics + "/a.jpg");
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kCancel};
  window->btnbuildthumbsClick();
  ASSERT_EQ(prompts.Texts.size(), 2u);  // no closing box after Cancel
  EXPECT_NE(prompts.Texts[0].find("stored in the folder, ./Thumbs/."), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("cat/Thumbs")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("cat/Thumbs")));

  catalogue->Files.erase(catalogue->Files.begin());
  prompts.Texts.clear();
  prompts.Answers = {MsgAnswer::kYes};
  window->btnbuildthumbsClick();
  ASSERT_EQ(prompts.Texts.size(), 2u);
  EXPECT_NE(prompts.Texts[1].find("Your thumbnails have been saved to the folder, "), std::string::npos);
  int made = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("cat/Thumbs"))) {
    EXPECT_EQ(entry.path().filename().string().rfind("~x", 0), 0u);
    ++made;
  }
  EXPECT_EQ(made, 1);
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ThumbnailBuildTest, ParallelWorkKeepsRecordOrderAndCancelLeavesNothingBehind) {
  window->BuildThreads = 4;
  for (int i = 0; i < 12; ++i) {
    const std::string good = pics + "/g" + std::to_string(i) + ".jpg";
    std::filesystem::copy_file(pics + "/a.jpg", good);
    AddFile(1, 0, good);
    AddFile(1, 0, pics + "/broken.jpg");
  }
  // OK to the first three errors, Cancel at the fourth (record 8).
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kOk, MsgAnswer::kOk, MsgAnswer::kOk, MsgAnswer::kCancel};
  window->btnbuildthumbsClick();
  ASSERT_EQ(prompts.Texts.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(prompts.Texts[i], "Error encountered creating thumbnail for the file, " + pics + "/broken.jpg.");
  // Exactly the four good records before the cancel have thumbnails; work
  // done ahead for later records left no file.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(std::filesystem::exists(pics + "/g" + std::to_string(i) + "_thb.jpg"), i < 4) << i;
  for (const std::string& name : FolderNames(pics)) EXPECT_EQ(name.find(".lumora-thumb"), std::string::npos) << name;
}

TEST_F(ThumbnailBuildTest, AWildcardQuestionWaitsForItsRecordsTurn) {
  window->BuildThreads = 4;
  AddFile(1, 0, pics + "/broken.jpg");
  AddFile(1, 0, "%/a.jpg");  // the drive is asked for: the answer is the pictures folder
  AddFile(1, 0, pics + "/a.jpg");  // the same thumbnail again: no second file, no error
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kOk};
  prompts.Inputs = {pics};
  window->btnbuildthumbsClick();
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
  std::mutex mutex;
  std::vector<Call> calls;
  window->MakeThumbnail = [&](const std::string& source, const std::string& thumb, int w, int h, int q) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({source, std::filesystem::path(plat::WindowsPathToPosix(thumb)).parent_path().string(), w, h, q});
    return false;  // nothing written: every record stays missing for the next run
  };
  AddFile(1, 0, "%/a.jpg");
  struct Case {
    std::string Line;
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
    calls.clear();
    prompts.Texts.clear();
    prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kAll};
    prompts.Inputs = {dir.File("cat")};
    window->btnbuildthumbsClick();
    ASSERT_EQ(calls.size(), 1u);
    c.Check(calls[0]);
    for (const std::string& text : prompts.Texts) EXPECT_EQ(text.find('\\'), std::string::npos) << text;
  }
}

TEST_F(ThumbnailBuildTest, MessagesShowThisSystemsPaths) {
  WriteText(window->ProgramFolder + "/lumorafind.ini", "[Configuration]\nUseThumbsFolder=True\nThumbPath=.\\Thumbs\\\n");
  AddFile(1, 0, pics + "\\broken.jpg");  // a stored name in the catalogue's Windows form
  prompts.Answers = {MsgAnswer::kYes, MsgAnswer::kOk};
  window->btnbuildthumbsClick();
  ASSERT_EQ(prompts.Texts.size(), 3u);
  EXPECT_NE(prompts.Texts[0].find("stored in the folder, ./Thumbs/."), std::string::npos) << prompts.Texts[0];
  EXPECT_EQ(prompts.Texts[1], "Error encountered creating thumbnail for the file, " + pics + "/broken.jpg.");
  EXPECT_EQ(prompts.Texts[2], "Your thumbnails have been saved to the folder, " + dir.File("cat") +
                                  "/Thumbs/.  Please copy these to the correct destination directory on your server.");
}

// Prompts that look at the window each time the build lets events run.
class WatchingPrompts final : public plat::UserPrompts {
 public:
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
    files->Files.push_back(CatalogueFile{1, 0, pics + "/" + names.back() + ".jpg"});
    files->Files.push_back(CatalogueFile{2, 0, pics + "/notes" + std::to_string(i) + ".txt"});
  }
  int seen = 0;
  watching.OnEvents = [&] {
    if (build.ProgressWindow.isNull()) return;
    const std::string label = build.ProgressWindow->lblmessage->text().toStdString();
    if (label.rfind("Processing: ", 0) != 0) return;
    const std::string current = label.substr(12, label.size() - 12 - 4);
    const auto at = std::find(names.begin(), names.end(), current);
    ASSERT_NE(at, names.end()) << label;
    // The named file itself is in progress (or just put in place).
    for (auto it = names.begin(); it != names.end(); ++it)
      if (it != at) EXPECT_EQ(std::filesystem::exists(pics + "/" + *it + "_thb.jpg"), it < at) << label << " " << *it;
    ++seen;
  };
  watching.Inner.Answers = {MsgAnswer::kYes};
  build.btnbuildthumbsClick();
  EXPECT_GE(seen, 10);
  for (const std::string& name : names) EXPECT_TRUE(std::filesystem::exists(pics + "/" + name + "_thb.jpg")) << name;
  EXPECT_EQ(watching.Inner.Texts.back(), kBesideSourcesDoneMessage);
}

TEST_F(ThumbnailBuildTest, NoStartsNothing) {
  AddFile(1, 0, pics + "/a.jpg");
  prompts.Answers = {MsgAnswer::kNo};
  window->btnbuildthumbsClick();
  EXPECT_FALSE(std::filesystem::exists(pics + "/a_thb.jpg"));
  EXPECT_TRUE(catalogue->Datasources.empty());
}

TEST(BrowseFolder, ShortenPathAndButtonWidth) {
  EXPECT_EQ(ShortenPath("C:\\a\\b\\c\\d\\e\\f\\g\\file.txt", '\\', "...", 20), "C:\\...\\f\\g\\file.txt");
  EXPECT_EQ(ShortenPath("C:\\short\\file.txt", '\\', "...", 20), "C:\\short\\file.txt");
  EXPECT_EQ(ShortenPath("C:\\averyveryverylongname.txt", '\\', "...", 20), "C:\\averyveryverylongname.txt");
  TBrowseFolder picker;
  picker.SetCustomButtonWidth(0);
  EXPECT_EQ(picker.CustomButtonWidth(), 75);
  EXPECT_EQ(SpecialFolderNumber(TSHFolders::foDesktopExpanded), -1);
  EXPECT_EQ(SpecialFolderNumber(TSHFolders::foTemplates), 21);
}

TEST(LinkLabel, OpensItsLinkThenSignals) {
  test::App();
  std::vector<QString> opened;
  auto saved = TLinkLabel::Opener();
  TLinkLabel::Opener() = [&](const QString& link) { opened.push_back(link); };
  TLinkLabel label("Maker");
  int clicks = 0;
  QObject::connect(&label, &TLinkLabel::clicked, [&] { ++clicks; });
  label.Click();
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
