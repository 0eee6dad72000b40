// The setting recipe of docs/ARCHITECTURE.md, followed as written for a key
// both programs read and the configuration tool writes: ShowFileSize, its
// field and its lines in settings_file.cpp (tests/recipes/recipes.cmake).
// The tool's keys, counted from WrittenSettingKeys, take it in once, wherever
// the keys added before it stand; both programs read it and its default; a
// file keeps its hand-kept lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "catalogue/settings_file.h"
#include "platform/settings/ini_file.h"
#include "tests/support/temp_dir.h"

namespace catalogue {
namespace {

TEST(SettingRecipe, NewKeyIsWrittenReadAndCounted) {
  const std::vector<std::string> keys = WrittenSettingKeys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ShowFileSize"), 1);

  lumora_test::TempDir dir("lumora_setting_recipe");
  const std::string path = dir.File("lumorafind.ini");
  std::ofstream(path) << "[Configuration]\nDebugMode=0\n";
  SettingsFile file(path);
  SearchSettings tool = DefaultSettings(SettingsReader::kConfigTool);
  ASSERT_TRUE(file.Read(SettingsReader::kConfigTool, "", tool).ok());
  EXPECT_FALSE(tool.ShowFileSize);
  tool.ShowFileSize = true;
  ASSERT_TRUE(file.Write(tool).ok());

  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(path).ok());
  std::vector<std::string> written = ini.KeyNames("Configuration");
  EXPECT_EQ(written.front(), "DebugMode");  // the hand-kept key stays
  written.erase(written.begin());
  EXPECT_EQ(written, keys);
  EXPECT_EQ(ini.ReadString("Configuration", "ShowFileSize", ""), "True");
  for (const SettingsReader reader : {SettingsReader::kConfigTool, SettingsReader::kSearchEngine}) {
    SearchSettings read = DefaultSettings(reader);
    ASSERT_TRUE(SettingsFile(path).Read(reader, "", read).ok());
    EXPECT_TRUE(read.ShowFileSize);
  }
}

}  // namespace
}  // namespace catalogue
