#include "config-tool/tool_state.h"

#include <filesystem>

#include "platform/os/paths.h"

namespace cfg {
namespace {

catalogue::SettingsFile& FileFor(ToolState& state) {
  const std::string path = catalogue::SettingsFile::PathBeside(state.ConfigFile);
  if (!state.File || state.File->path() != path) {
    state.File = std::make_unique<catalogue::SettingsFile>(path);
    state.Stored.reset();
  }
  return *state.File;
}

}  // namespace

void ReadToolSettings(ToolState& state, plat::UserPrompts& prompts) {
  if (state.EnableSettingsButtons) state.EnableSettingsButtons(!state.ConfigFile.empty());
  if (state.ConfigFile.empty()) return;
  catalogue::SettingsFile& file = FileFor(state);
  const catalogue::SettingsResult result =
      file.Read(catalogue::SettingsReader::kConfigTool, state.DatabaseFolder, state.Settings);
  if (!result.ok()) {
    prompts.MessageBox(plat::MsgKind::kWarning, result.Message, plat::kButtonOk);
    return;
  }
  state.Stored = state.Settings;
}

bool WriteToolSettings(ToolState& state, plat::UserPrompts& prompts) {
  if (state.ConfigFile.empty()) {
    prompts.MessageBox(plat::MsgKind::kWarning, std::string(catalogue::kNoSettingsFileMessage), plat::kButtonOk);
    return false;
  }
  catalogue::SettingsFile& file = FileFor(state);
  if (!file.last_read_clean()) {
    // A file never read here: read what is on disk first so its other lines
    // survive, then put our values.
    catalogue::SearchSettings scratch = state.Settings;
    file.Read(catalogue::SettingsReader::kConfigTool, state.DatabaseFolder, scratch);
  }
  const bool hadPassword = state.Stored && !state.Stored->DatabasePassword.empty();
  const catalogue::SettingsResult result = file.Write(state.Settings);
  if (!result.ok()) {
    prompts.MessageBox(plat::MsgKind::kWarning, catalogue::WriteErrorMessage(file.path()), plat::kButtonOk);
    return false;
  }
  // Said when the password comes in, and at every save while every user can
  // read it.
  if (!result.Advice.empty() && (!hadPassword || result.PasswordReadableByAll))
    prompts.MessageBox(result.PasswordReadableByAll ? plat::MsgKind::kWarning : plat::MsgKind::kInformation,
                       result.Advice, plat::kButtonOk);
  state.Stored = state.Settings;
  return true;
}

namespace {

std::string CleanFolder(const std::string& folder) {
  if (folder.empty()) return {};
  std::string text = std::filesystem::path(plat::WindowsPathToPosix(folder)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string EngineDatabaseFolder(const ToolState& state) {
  if (state.ConfigFile.empty()) return {};
  const std::filesystem::path engineFolder =
      std::filesystem::path(catalogue::SettingsFile::PathBeside(state.ConfigFile)).parent_path();
  const std::string setting = state.Settings.DatabasePath;
  if (setting.empty()) return CleanFolder(engineFolder.string());
  const std::filesystem::path named(plat::WindowsPathToPosix(setting));
  return CleanFolder(named.is_absolute() ? named.string() : (engineFolder / named).string());
}

bool SameCatalogueFolder(const std::string& a, const std::string& b) {
  return !a.empty() && CleanFolder(a) == CleanFolder(b);
}

}  // namespace cfg
