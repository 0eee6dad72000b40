// The configuration tool's program-wide values: the settings variables
// (shared by the main window, the settings dialog and the thumbnail build),
// the two named places, the build's cancel flag, and the settings file's
// reader and writer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalogue/settings_file.h"
#include "config-tool/help.h"
#include "platform/ui/user_prompts.h"

namespace cfg {

struct ToolState {
  catalogue::SearchSettings Settings = catalogue::DefaultSettings(catalogue::SettingsReader::kConfigTool);
  std::string ConfigFile;      // the settings file the operator named
  std::string DatabaseFolder;  // the catalogue folder
  bool Cancel = false;         // set by the progress window, seen by the build

  // The settings file of ConfigFile's folder, and its values as last read or
  // written cleanly (nothing is written back when they did not change).
  std::unique_ptr<catalogue::SettingsFile> File;
  std::optional<catalogue::SearchSettings> Stored;

  // What the main window offers the dialog and the reader.
  std::function<void(bool)> EnableSettingsButtons;
  std::function<void()> DatabasePathChanged;
  std::function<void()> BuildThumbnails;
  std::function<void(const HelpTopic&)> ShowHelp;

  bool SettingsChanged() const { return !Stored || !(*Stored == Settings); }
};

// Reads lumorafind.ini beside the named file into the variables; a failure
// shows the read warning and the values read so far stay.
void ReadToolSettings(ToolState& state, plat::UserPrompts& prompts);
// Writes the tool's keys; true when written. No named file, or a failure,
// shows the tool's warning box.
bool WriteToolSettings(ToolState& state, plat::UserPrompts& prompts);

// The catalogue folder lumorafind will search, as a Linux path: DatabasePath
// taken relative to the settings file's folder (the engine's own folder),
// that folder itself when DatabasePath is empty. Empty without a settings file.
std::string EngineDatabaseFolder(const ToolState& state);
// Two catalogue folders name the same place (separators, "..", a trailing
// separator and the stored Windows form do not matter).
bool SameCatalogueFolder(const std::string& a, const std::string& b);

// A folder CATALOGUE.<n> with the generation marker is one generation of a
// catalogue the catalogue writer replaces whole: the writer removes it once
// a newer one is in use, so settings that named it would lose their
// catalogue. Whether `folder` (a Linux path) is one; `link` gets the name
// that always leads to the catalogue in use: the link CATALOGUE beside it,
// else another link beside it that leads to it; empty when there is none.
bool IsCatalogueGeneration(const std::string& folder, std::string& link);
// The box that refuses a generation; with a link, it asks whether to use it.
std::string GenerationFolderMessage(const std::string& shownFolder, const std::string& shownLink);

}  // namespace cfg
