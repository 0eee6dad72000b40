/*
 * Moves the tool's settings between memory and the settings file beside the named configuration
 * file, and works out which catalogue folder those settings lead to. ReadToolSettings and
 * WriteToolSettings share one SettingsFile object kept in ToolState, and after a success copy
 * Settings into Stored, the baseline for SettingsChanged. The folder functions bring paths into
 * one comparable form and recognise a folder that is one generation of a catalogue.
 */
#include "config-tool/tool_state.h"

#include <filesystem>

#include "catalogue/catalogue_generations.h"
#include "platform/os/paths.h"

namespace cfg {
namespace {

catalogue::SettingsFile& FileFor(ToolState& state) {
  const std::string path = catalogue::SettingsFile::PathBeside(state.ConfigFile);
  // The object is reused while the path stays the same, since it remembers whether its last read
  // was clean. Another path gets a new object and no Stored values, so SettingsChanged answers
  // true until a read or write succeeds.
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
  // Reached after a clean read only; after a failed one the baseline stays as it was.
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
    // Read fills the settings it is given, so it gets a copy; state.Settings here would lose the
    // operator's unsaved changes.
    file.Read(catalogue::SettingsReader::kConfigTool, state.DatabaseFolder, scratch);
  }
  // Taken before Stored is replaced below, because the advice depends on whether a password was
  // there before this save.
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

// Works on the text alone and follows no links: "/data/x/../cat/" becomes "/data/cat", while "/"
// keeps its only slash.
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
  // With the settings file in /opt/find, a DatabasePath of "../cat" gives "/opt/cat"; an absolute
  // one is used as it stands.
  return CleanFolder(named.is_absolute() ? named.string() : (engineFolder / named).string());
}

bool SameCatalogueFolder(const std::string& a, const std::string& b) {
  // An empty first folder matches nothing, not even another empty one.
  return !a.empty() && CleanFolder(a) == CleanFolder(b);
}

bool IsCatalogueGeneration(const std::string& folder, std::string& link) {
  namespace fs = std::filesystem;
  link.clear();
  std::error_code ec;
  const fs::path path = fs::path(CleanFolder(folder));
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // Needs a name, a dot and then digits only: "cat.12" passes, while "cat", ".12", "cat." and
  // "cat.1a" do not.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
      name.find_first_not_of("0123456789", dot + 1) != std::string::npos)
    return false;
  // The status is taken without following links, so a marker that is itself a link counts even
  // when its target is gone.
  if (!fs::exists(fs::symlink_status(path / catalogue::kGenerationMarker, ec))) return false;
  const fs::path parent = path.parent_path();
  const fs::path own = parent / name.substr(0, dot);
  // For "/data/cat.12" this looks at "/data/cat", which must be a link; a real folder of that name
  // does not count.
  if (fs::is_symlink(fs::symlink_status(own, ec))) {
    link = own.string();
    return true;
  }
  // Another name: a link beside it that leads to this generation.
  const fs::path real = fs::canonical(path, ec);
  // The folder is already known to be a generation; a failure here only leaves the link empty.
  if (ec) return true;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one dangling link is passed over instead of ending the walk.
    std::error_code e;
    if (!it->is_symlink(e)) continue;
    if (fs::canonical(it->path(), e) == real && !e) {
      link = it->path().string();
      break;
    }
  }
  return true;
}

std::string GenerationFolderMessage(const std::string& shownFolder, const std::string& shownLink) {
  const std::string what = shownFolder +
                           " is one generation of a catalogue that the catalogue writer replaces: it removes "
                           "this folder once a newer one is in use, and the search would then find no catalogue.";
  // Without a link the text ends in an instruction; with one it ends in a question for the
  // operator to answer.
  if (shownLink.empty()) return what + "  Choose the catalogue's own name, the link beside it.";
  return what + "  Use " + shownLink + ", which always names the catalogue in use?";
}

}  // namespace cfg
