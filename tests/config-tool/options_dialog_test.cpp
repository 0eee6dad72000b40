/*
 * These tests drive the options dialog, and the functions that read and write its settings,
 * against real files in a temporary folder. A test fills the shared tool state, by reading a
 * settings file or by assigning fields, then builds a dialog from it, changes widgets and calls
 * StoreAndWrite. Results are checked in the state, in a second dialog, or in the file loaded
 * afresh. Message boxes end up as text in the scripted prompts, so a test can count them and
 * supply answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>

#include "catalogue/settings_file.h"
#include "config-tool/options_dialog.h"
#include "platform/settings/ini_file.h"
#include "tests/config-tool/config_tool_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_setting_keys.h"

namespace cfg {
namespace {

using test::ScriptedPrompts;

// Binary mode keeps the \r\n in the test data as typed. The temporary stream closes at the end of
// the statement, so the text is on disk before the next line runs. The parent folder must exist,
// as a failed open goes unreported here.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class OptionsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because Qt needs its application object before any widget is built.
    test::App();
    state.ConfigFile = dir.File("web.ini");  // the file named; settings live beside it
    state.DatabaseFolder = "/catalogues/main";
  }
  // Must name the same folder as ConfigFile, since the settings path is derived from that file's
  // folder, not from its name.
  std::string SettingsPath() const { return dir.File("lumorafind.ini"); }

  // GoogleTest builds a new fixture for each test, so files, state and recorded prompts never
  // carry over.
  lumora_test::TempDir dir{"cfgopt"};
  ToolState state;
  ScriptedPrompts prompts;
};

TEST_F(OptionsDialogTest, FillsFromTheFileAndOkWritesTheToolsKeysInOrder) {
  // The input mixes cases: a key in lower case, a colour that is not in #rrggbb form, a link text
  // without a link, and a key and a section that are not the tool's own and must survive the
  // write.
  WriteFile(SettingsPath(),
            "[Configuration]\r\nusejavascript=FALSE\r\nMaxSelection=All\r\nBodyTextColour=red\r\n"
            "CustomLinkText=Home\r\nDebugMode=0\r\n[DBAliases]\r\nphotos=/srv/photos\r\n");
  ReadToolSettings(state, prompts);
  EXPECT_TRUE(prompts.Texts.empty());
  Tdlgoptions dialog(state, prompts);
  EXPECT_EQ(dialog.Pages->currentIndex(), 0);
  EXPECT_FALSE(dialog.JavascriptCheck->isChecked());
  EXPECT_EQ(dialog.HitsPerPageList->currentText(), "All");
  // The stored "red" is not shown; the field falls back to #000040, and does so without a box, as
  // the count of one prompt after the write confirms.
  EXPECT_EQ(dialog.BodyTextColour.Text->text(), "#000040");
  EXPECT_TRUE(dialog.LinkCheck->isChecked());  // a link text alone turns the box on
  EXPECT_EQ(dialog.LinkEdit->text(), kDefaultLinkTarget);
  EXPECT_EQ(dialog.DatabasePathEdit->text(), "/catalogues/main");  // empty DatabasePath takes the tool's folder
  EXPECT_EQ(dialog.PasswordEdit->echoMode(), QLineEdit::Password);

  // Edit every page.
  dialog.WildCardEdit->setText("D:");
  dialog.PasswordCheck->setChecked(true);
  dialog.PasswordEdit->setText("s3cret");
  dialog.HeadingCheck->setChecked(true);
  dialog.HeadingEdit->setText("Our pictures");
  dialog.LinkCheck->setChecked(true);
  dialog.LinkEdit->setText("https://example.org/");
  dialog.BannerCheck->setChecked(true);
  dialog.BannerEdit->setPlainText("<b>banner</b>");
  dialog.BackgroundColour.Text->setText("#ff0000");
  dialog.DisplayMethodList->setCurrentIndex(1);
  dialog.HideExtensionsCheck->setChecked(true);
  dialog.HitsPerPageList->setCurrentIndex(1);
  dialog.ColCountSpin->setValue(4);
  dialog.OnlyJpegGifCheck->setChecked(true);
  dialog.ThumbsFolderRadio->setChecked(true);
  dialog.ThumbPathEdit->setText("./T/");
  dialog.ThumbWidthSpin->setValue(160);
  dialog.StoreAndWrite();
  // The one box: the password is now in a file every user can read.
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_NE(prompts.Texts[0].find("chmod 640 " + SettingsPath() + "; chgrp www-data " + SettingsPath()),
            std::string::npos)
      << prompts.Texts[0];

  // Loading from disk checks what was really written, not what the state still holds in memory.
  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(SettingsPath()).ok());
  const std::vector<std::string> keys = ini.KeyNames("Configuration");
  // The tool's keys; the hand-kept keys and the alias section stay.
  const std::vector<std::string> toolKeys = lumora_test::ToolSettingKeys();
  // Collects the tool's spelling of each matching key, so "usejavascript" counts under its usual
  // name and DebugMode is left out. A key written twice would appear twice and fail the
  // comparison. Both lists are sorted because keys already in the file hold their old positions.
  std::vector<std::string> written;
  for (const std::string& k : keys)
    for (const std::string& t : toolKeys)
      if (plat::IniKeyEquals(k, t)) written.push_back(t);
  std::vector<std::string> sortedWritten = written, sortedTool = toolKeys;
  std::sort(sortedWritten.begin(), sortedWritten.end());
  std::sort(sortedTool.begin(), sortedTool.end());
  EXPECT_EQ(sortedWritten, sortedTool);  // a key already in the file keeps its line
  EXPECT_EQ(ini.ReadString("Configuration", "DebugMode", ""), "0");
  EXPECT_EQ(ini.ReadString("DBAliases", "photos", ""), "/srv/photos");
  EXPECT_EQ(ini.ReadString("Configuration", "CustomHeading", ""), "Our pictures");
  EXPECT_EQ(ini.ReadString("Configuration", "CustomLink", ""), "https://example.org/");
  EXPECT_EQ(ini.ReadString("Configuration", "CustomLinkText", ""), "Home");
  EXPECT_EQ(ini.ReadString("Configuration", "BannerCode", ""), "<b>banner</b>");
  EXPECT_EQ(ini.ReadString("Configuration", "BackgroundColour", ""), "#ff0000");
  // The stored number is the list index plus one: index 1 was chosen above, so "2" is written.
  EXPECT_EQ(ini.ReadString("Configuration", "ImageDisplayMethod", ""), "2");
  EXPECT_EQ(ini.ReadString("Configuration", "MaxSelection", ""), "100");
  EXPECT_EQ(ini.ReadString("Configuration", "HideFileExtensions", ""), "TRUE");
  EXPECT_EQ(ini.ReadString("Configuration", "OnlyJPEGandGIF", ""), "TRUE");
  // The comparison is exact, and this key is written as "True" where the two above use "TRUE".
  EXPECT_EQ(ini.ReadString("Configuration", "UseThumbsFolder", ""), "True");
  EXPECT_EQ(ini.ReadString("Configuration", "DefaultThumbWidth", ""), "160");
  EXPECT_EQ(ini.ReadString("Configuration", "DatabasePassword", ""), "s3cret");
  EXPECT_EQ(ini.ReadString("Configuration", "Version", ""), "Lumora v3.0");
  test::SaveScreenshot(dialog, "settings-dialog");
}

TEST_F(OptionsDialogTest, ANewFileGetsTheToolsKeysInTheirOrder) {
  // No settings file exists yet, so the write that follows has no earlier keys or positions to
  // preserve.
  ReadToolSettings(state, prompts);
  ASSERT_TRUE(WriteToolSettings(state, prompts));
  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(SettingsPath()).ok());
  const std::vector<std::string> keys = ini.KeyNames("Configuration");
  // Exactly the tool's keys, in the order it writes them.
  EXPECT_EQ(keys, lumora_test::ToolSettingKeys());
  EXPECT_EQ(keys.front(), "ImageDisplayMethod");
  // Readable by the web server's user, writable by the owner only.
  EXPECT_EQ(std::filesystem::status(SettingsPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(OptionsDialogTest, LinkOffKeepsItsTextAndUncheckedFieldsStoreNothing) {
  state.Settings.CustomLink = "https://a/";
  state.Settings.CustomLinkText = "Home";
  state.Settings.DatabasePassword = "pw";
  state.Settings.BannerCode = "x";
  Tdlgoptions dialog(state, prompts);
  dialog.LinkCheck->setChecked(false);
  dialog.PasswordCheck->setChecked(false);
  dialog.BannerCheck->setChecked(false);
  dialog.HeadingCheck->setChecked(true);
  // A ticked box with empty text stores the same empty heading as an unticked one.
  dialog.HeadingEdit->setText("");
  dialog.StoreAndWrite();
  EXPECT_EQ(state.Settings.CustomLink, "");
  EXPECT_EQ(state.Settings.CustomLinkText, "Home");
  EXPECT_EQ(state.Settings.DatabasePassword, "");
  EXPECT_EQ(state.Settings.BannerCode, "");
  EXPECT_EQ(state.Settings.CustomHeading, "");
  // A second dialog on the same state shows what the user would see on reopening.
  Tdlgoptions again(state, prompts);
  EXPECT_TRUE(again.LinkCheck->isChecked());  // the kept text turns the box on again
  EXPECT_FALSE(again.BannerCheck->isChecked());
  // The sample is only a suggestion in the field; the unticked box is what shows that no banner is
  // set.
  EXPECT_EQ(again.BannerEdit->toPlainText(), kSampleBanner);
  EXPECT_EQ(again.HeadingEdit->text(), kDefaultHeadingText);
}

TEST_F(OptionsDialogTest, ColoursAndTheScriptWindowNotice) {
  Tdlgoptions dialog(state, prompts);
  // Red is the low byte of the number but the first pair in the text: 255 is 0x0000FF and gives
  // "#ff0000". The next line checks the reverse with blue.
  EXPECT_EQ(Tdlgoptions::colortohtmlhex(255), "#ff0000");
  EXPECT_EQ(dialog.htmlhextocolor("#0000ff"), 0xFF0000u);
  EXPECT_TRUE(prompts.Texts.empty());
  // A bad digit gives 0, which is also black, so only the recorded box tells the two apart.
  EXPECT_EQ(dialog.htmlhextocolor("#zz0000"), 0u);
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_EQ(prompts.Texts[0], "Error processing colour");

  // Replaces the colour picker: the choice goes back through the reference, and true means it was
  // accepted.
  dialog.ChooseColour = [](std::uint32_t& colour) {
    colour = 0x00FF00;  // green in the 0x00BBGGRR layout
    return true;
  };
  dialog.LinksColour.Change->click();
  EXPECT_EQ(dialog.LinksColour.Text->text(), "#00ff00");

  // Drops the colour error recorded above, which would otherwise spoil the count of one.
  prompts.Texts.clear();
  // Qt sends activated only for a choice made by the user, not for setCurrentIndex, so the test
  // emits it by hand.
  emit dialog.DisplayMethodList->activated(2);
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_NE(prompts.Texts[0].find("If you are using fixed references your setting for JavaScript window usage will "
                                  "be ignored."),
            std::string::npos);
}

// A generation folder typed as the catalogue (relative to the settings
// file's folder or in full) is refused; its link is offered.
TEST_F(OptionsDialogTest, AGenerationFolderIsRefusedAndItsLinkOffered) {
  std::filesystem::create_directories(dir.File("cat.2"));
  WriteFile(dir.File("cat.2/.lumora-generation"), "");
  // The target is relative, so it resolves against the folder holding the link.
  std::filesystem::create_directory_symlink("cat.2", dir.File("cat"));
  struct Case {
    std::string Typed;
    plat::MsgAnswer Answer;
    std::string Stored;
  };
  // Yes stores the link's full path even when a relative name was typed; No keeps the earlier
  // "/before"; the link itself is stored as typed, without being expanded.
  const Case cases[] = {
      {"cat.2", plat::MsgAnswer::kYes, dir.File("cat")},
      {dir.File("cat.2"), plat::MsgAnswer::kNo, "/before"},
      {"cat", plat::MsgAnswer::kYes, "cat"},  // the link itself: no box
  };
  for (const Case& c : cases) {
    // Reset for each case, because the refused one expects the earlier value back.
    state.Settings.DatabasePath = "/before";
    prompts.Texts.clear();
    prompts.Answers = {c.Answer};
    Tdlgoptions dialog(state, prompts);
    dialog.DatabasePathEdit->setText(QString::fromStdString(c.Typed));
    dialog.StoreAndWrite();
    EXPECT_EQ(state.Settings.DatabasePath, c.Stored) << c.Typed;
    const bool asked = c.Typed != "cat";
    // The empty check guards the index, and the question must be the first box shown. For the
    // link, other boxes would be tolerated, but not this one first.
    ASSERT_EQ(!prompts.Texts.empty() && prompts.Texts[0].find("is one generation") != std::string::npos, asked)
        << c.Typed << ::testing::PrintToString(prompts.Texts);
    if (asked) EXPECT_NE(prompts.Texts[0].find("Use " + dir.File("cat") + ","), std::string::npos) << prompts.Texts[0];
  }
}

TEST_F(OptionsDialogTest, WritingWithoutAFileOrOverAFolderWarns) {
  state.ConfigFile.clear();
  EXPECT_FALSE(WriteToolSettings(state, prompts));
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_EQ(prompts.Texts[0], "You have not specified a configuration file!");
  // A folder where the file should be: the write fails even for root.
  state.ConfigFile = dir.File("ro/web.ini");
  // This also creates "ro", so the parent folder exists and the write fails because a folder
  // already holds the file's name.
  std::filesystem::create_directories(dir.File("ro/lumorafind.ini"));
  prompts.Texts.clear();
  EXPECT_FALSE(WriteToolSettings(state, prompts));
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_NE(prompts.Texts[0].find("You may not have write-access to this directory!"), std::string::npos);
}

}  // namespace
}  // namespace cfg
