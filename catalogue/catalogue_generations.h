// A catalogue replaced whole while it is searched.
//
// The catalogue's name (CATALOGUE: the folder the settings' DatabasePath
// and the tools name) is a symbolic link to a sibling folder
// CATALOGUE.<n>, one generation of the catalogue. A writer builds
// generation n+1 under a hidden name beside it, gives it its number once it
// is complete and on disk, and switches the link with one rename(2) of a
// new link over the old. A reader resolves the link once and reads every
// table from the generation it named, so one request sees one catalogue,
// old or new, whatever runs meanwhile.
//
// Invariants:
// - The link only ever names a complete generation. A folder named
//   CATALOGUE.<n> that holds the marker ".lumora-generation" is complete;
//   one being written is named ".CATALOGUE.new-<pid>" until then.
// - A reader holds a shared flock on its generation's marker for as long as
//   it reads. A writer removes an old generation only under an exclusive
//   flock on the marker, and renames it to ".CATALOGUE.gone-<n>" before
//   removing anything: a reader that comes late finds the marker gone, or
//   its lock refused, and resolves the link again. A killed reader lets go
//   of its lock with its process; a writer killed while it removes leaves
//   the temporary name, never a generation without its marker.
// - Writers take turns on the lock file ".CATALOGUE.writer" beside the
//   link. Under it, what a killed writer left (".CATALOGUE.new-*" folders,
//   ".CATALOGUE.switch-*" links, ".CATALOGUE.gone-*" folders, generations
//   no longer named) is removed; so is every generation that no reader
//   holds, so none outlives the first run after its last reader.
//   Nothing else is ever removed: no folder without the marker, no name
//   that this file does not make.
// - A plain folder (a catalogue of an earlier version) is taken over by the
//   first switch: the link takes its name (one exchange of the two names
//   where the file system allows it) and the folder becomes a generation
//   that the next switch removes. An empty folder is simply replaced.
// - Sub-folders of the catalogue (the configuration tool's Thumbs) go over
//   into each new generation as hard links (copies across file systems).
// - A new generation's folder and files get the permissions and group of
//   the one they replace, whatever the writer's umask; a first run makes
//   them readable by all, and writable by the group of the catalogue's
//   folder when that folder is, so that another writer of the group can
//   take over. The turn file is readable by all, which is all a lock needs.
// - The name the writer is given is a link to a generation, a folder, or a
//   link to a folder below the same folder; a link that leads nowhere or
//   elsewhere is refused, never followed to make a catalogue there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/folder_names.h"

namespace catalogue {

inline constexpr const char* kGenerationMarker = ".lumora-generation";

enum class TCatalogueState {
  kFound,      // Folder holds the catalogue
  kMissing,    // nothing there: no link, folder or generation
  kSwitching,  // a writer is switching it right now; ask again shortly
};

// A reader's hold on the catalogue it resolved: the generation stays on
// disk until the hold goes. Move-only.
class TCatalogueHold {
 public:
  // Resolves a catalogue's name (a native path) to the folder to read, once.
  static TCatalogueHold Resolve(const std::string& path);

  TCatalogueState State() const { return state_; }
  // The folder to read every table from (native, no trailing '/'); a plain
  // folder is itself.
  const std::string& Folder() const { return folder_; }
  // What was found, for a log line.
  const std::string& Detail() const { return detail_; }
  void Release() { marker_.Reset(); }

 private:
  TCatalogueState state_ = TCatalogueState::kMissing;
  std::string folder_;
  std::string detail_;
  plat::FileDescriptor marker_;
};

// A writer's switch of one catalogue: made before the new catalogue is
// written, it waits for its turn, clears what killed writers left and
// makes the empty folder to write into; SwitchIn puts that folder in use.
// Without SwitchIn the new folder is removed again and nothing changes.
// Failures throw std::runtime_error with a message for the operator.
class TCatalogueSwitch {
 public:
  explicit TCatalogueSwitch(const std::string& path);
  ~TCatalogueSwitch();
  TCatalogueSwitch(const TCatalogueSwitch&) = delete;
  TCatalogueSwitch& operator=(const TCatalogueSwitch&) = delete;

  // The folder to write the new catalogue into (native).
  const std::string& NewFolder() const { return newFolder_; }
  // Where the catalogue's generations live (native), to keep out of a scan.
  const std::string& ParentFolder() const { return parent_; }
  bool IsGenerationName(const std::string& name) const;

  // Carries the current catalogue's sub-folders over, flushes the new
  // catalogue to disk and makes it the catalogue in one step; then removes
  // the generations no reader holds.
  void SwitchIn();

  // After SwitchIn: the generation now in use, and how many old ones were
  // removed or kept because a reader still holds them.
  const std::string& CurrentFolder() const { return current_; }
  int Removed() const { return removed_; }
  int Kept() const { return kept_; }
  // What an earlier run left that this one could not remove, each with its
  // reason, for the operator: never counted as removed.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  void RemoveLeftovers();
  void CarryOverFolders(const std::string& from);
  void RemoveUnreadGenerations(const std::string& spare);
  bool Remove(const std::string& path);
  plat::Permissions FirstRunPermissions() const;
  void GivePermissions(const std::string& previous);

  std::string link_;    // the catalogue's name, links before it followed
  std::string parent_;  // its folder
  std::string base_;    // its last step
  std::string named_;   // the generation the link names now ("" for none)
  bool plainFolder_ = false;
  std::uint64_t number_ = 0;  // of the new generation
  std::string newFolder_;
  std::string current_;
  bool switched_ = false;
  int removed_ = 0;
  int kept_ = 0;
  std::vector<std::string> problems_;
  plat::FileDescriptor turn_;
};

}  // namespace catalogue
