#include "catalogue/catalogue_generations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/os/folder_names.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"

namespace catalogue {
namespace {

// A reader that finds a generation being removed resolves the link again at
// once: the link names the next one by then. Only a takeover on a file
// system that cannot exchange two names leaves the name missing for a
// moment; these bound how long a reader waits for it.
constexpr int kResolveAttempts = 200;
constexpr int kResolvePauseMs = 5;
constexpr int kMostLinks = 16;
constexpr std::size_t kMostDigits = 9;

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number of a generation's name (base + "." + digits), 0 when the name
// is none.
std::uint64_t GenerationNumber(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
    return 0;
  const std::string digits = name.substr(base.size() + 1);
  if (digits.size() > kMostDigits || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return 0;
  return std::stoull(digits);
}

// The system's reason as a message reads it ("no space left on device").
std::string OsError() {
  std::string text = std::strerror(plat::GetLastOSError());
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Where a catalogue's name leads: the link that names a generation, or the
// name at the end of any other links (a plain folder, or nothing).
struct TLocation {
  std::string Link;
  std::string Generation;  // the link's text when it names a generation
};

// Whether `path` lies below `folder` (both resolved).
bool Below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || path[folder.size()] == '/');
}

// A writer (`strict`) follows a link that names no generation only to a
// folder that exists below the catalogue's own folder: the generations and
// the turn file are made beside the name the link leads to, never at a
// missing target or somewhere else on the disk.
bool Locate(const std::string& path, TLocation& at, std::string& why, bool strict = false) {
  std::string name = WithoutTrailingSlashes(path);
  std::string home;
  for (int i = 0; i < kMostLinks; ++i) {
    std::string target;
    if (!plat::ReadSymbolicLink(name, target)) {
      at = {name, ""};
      return true;
    }
    if (GenerationNumber(target, BaseName(name)) != 0) {
      at = {name, target};
      return true;
    }
    const std::string next =
        WithoutTrailingSlashes(target.front() == '/' ? target : Join(plat::ParentFolder(name), target));
    if (strict) {
      std::string resolved;
      if (home.empty() && !plat::CanonicalPath(plat::ParentFolder(name), home)) {
        why = "cannot resolve the folder of " + name + ": " + OsError();
        return false;
      }
      if (!plat::CanonicalPath(next, resolved)) {
        why = "the link " + name + " leads to " + target + ", which is missing (" + OsError() +
              "): remove the link or make the folder it names";
        return false;
      }
      if (!Below(resolved, home)) {
        why = "the link " + name + " leads to " + resolved + ", outside " + home +
              ": the catalogue's folders must stay in its own folder; name the folder itself";
        return false;
      }
    }
    name = next;
  }
  why = "too many symbolic links at " + path;
  return false;
}

std::string TurnFile(const std::string& link) {
  return Join(plat::ParentFolder(link), "." + BaseName(link) + ".writer");
}

// Whether a writer holds its turn on this catalogue now.
bool WriterRunning(const std::string& link) {
  const plat::FileDescriptor turn(plat::OpenFile(TurnFile(link), {plat::FileAccess::Read, plat::FileShare::Shared}));
  return !turn.IsOpen() && plat::GetLastOSError() == plat::kSharingViolation;
}

// Makes a generation's marker, readable by the web server's user; an
// existing one is kept.
bool MakeMarker(const std::string& folder) {
  const plat::FileDescriptor made = plat::CreateNewFile(Join(folder, kGenerationMarker), 0644);
  return made.IsOpen() || plat::GetLastOSError() == EEXIST;
}

// A folder's files as second names in a new folder (copies where a file
// system or the permissions refuse a second name), its links as links.
void LinkTree(const std::string& from, const std::string& to) {
  if (!plat::CreateDirectory(to) && plat::GetLastOSError() != EEXIST)
    throw std::runtime_error("cannot make " + to + ": " + OsError());
  plat::CopyFolderPermissions(from, to);
  std::vector<plat::FolderEntry> entries;
  if (!plat::ListFolder(from, entries)) throw std::runtime_error("cannot list " + from + ": " + OsError());
  for (const plat::FolderEntry& e : entries) {
    const std::string source = Join(from, e.Name), target = Join(to, e.Name);
    if (e.IsFolder) {
      LinkTree(source, target);
    } else if (e.IsLink) {
      std::string text;
      if (plat::ReadSymbolicLink(source, text)) plat::CreateSymbolicLink(text, target);
    } else if (!plat::CreateHardLink(source, target) && !plat::CopyFileContents(source, target)) {
      throw std::runtime_error("cannot carry " + source + " over: " + OsError());
    }
  }
}

}  // namespace

TCatalogueHold TCatalogueHold::Resolve(const std::string& path) {
  TCatalogueHold hold;
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    if (attempt > 0) plat::SleepMilliseconds(kResolvePauseMs);
    TLocation at;
    if (!Locate(path, at, hold.detail_)) return hold;
    if (at.Generation.empty()) {
      if (plat::DirectoryExists(at.Link)) {
        hold.state_ = TCatalogueState::kFound;
        hold.folder_ = at.Link;
        hold.detail_ = "the folder " + at.Link;
        return hold;
      }
      if (WriterRunning(at.Link)) continue;
      hold.detail_ = "no catalogue at " + at.Link;
      return hold;
    }
    const std::string folder = Join(plat::ParentFolder(at.Link), at.Generation);
    const std::string marker = Join(folder, kGenerationMarker);
    plat::FileDescriptor held(plat::OpenFile(marker, {plat::FileAccess::Read, plat::FileShare::Shared}));
    if (!held.IsOpen()) {
      const int error = plat::GetLastOSError();
      // Being removed: the link names another generation by now.
      if (error == plat::kSharingViolation) continue;
      TLocation again;
      if (error == ENOENT && (!Locate(path, again, hold.detail_) || again.Generation != at.Generation)) continue;
      if (!plat::DirectoryExists(folder)) {
        hold.detail_ = "the link " + at.Link + " names the missing folder " + at.Generation;
        return hold;
      }
      // A generation made by hand, or a marker this user may not open: read
      // it without a hold.
      hold.state_ = TCatalogueState::kFound;
      hold.folder_ = folder;
      hold.detail_ = "the generation " + folder + " (not held: " + std::strerror(error) + ")";
      return hold;
    }
    // Unlinked between the open and the lock: removed, look again.
    if (plat::PathNamesOpenFile(marker, held.Get()) != 1) continue;
    hold.state_ = TCatalogueState::kFound;
    hold.folder_ = folder;
    hold.detail_ = "the generation " + folder;
    hold.marker_ = std::move(held);
    return hold;
  }
  hold.state_ = TCatalogueState::kSwitching;
  hold.detail_ = "the catalogue " + path + " is being switched";
  return hold;
}

TCatalogueSwitch::TCatalogueSwitch(const std::string& path) {
  TLocation at;
  std::string why;
  if (!Locate(path, at, why, true)) throw std::runtime_error(why);
  link_ = at.Link;
  parent_ = plat::ParentFolder(link_);
  base_ = BaseName(link_);
  if (base_.empty() || base_ == "." || base_ == "..") throw std::runtime_error("no catalogue name in " + path);
  if (!plat::CreateDirectories(parent_)) throw std::runtime_error("cannot make the folder " + parent_ + ": " + OsError());

  // Readers ask whether a writer holds its turn, and another user who runs
  // the writer locks it too: readable by all, whatever the umask.
  const std::string turnFile = TurnFile(link_);
  if (plat::CreateNewFile(turnFile, 0644).IsOpen()) plat::ApplyPermissions(turnFile, {0644, FirstRunPermissions().Group});
  turn_ = plat::LockFileExclusively(turnFile);
  if (!turn_.IsOpen()) {
    const int error = plat::GetLastOSError();
    throw std::runtime_error("cannot take the writers' turn at " + turnFile + ": " + OsError() +
                             (error == EACCES ? " (every user who runs the writer must be able to read it: chmod a+r " +
                                                    turnFile + ", or remove it when no writer runs)"
                                              : ""));
  }
  // Another writer may have switched while this one waited.
  if (!Locate(path, at, why, true)) throw std::runtime_error(why);
  named_ = at.Generation;

  std::vector<plat::FolderEntry> entries;
  if (!plat::ListFolder(parent_, entries)) throw std::runtime_error("cannot list " + parent_ + ": " + OsError());
  std::uint64_t highest = 0;
  std::string newest;
  for (const plat::FolderEntry& e : entries) {
    const std::uint64_t n = GenerationNumber(e.Name, base_);
    if (n > highest) highest = n;
    if (n && e.IsFolder && plat::FileExists(Join(Join(parent_, e.Name), kGenerationMarker)) &&
        n > GenerationNumber(newest, base_))
      newest = e.Name;
  }
  if (named_.empty()) {
    std::string target;
    if (plat::DirectoryExists(link_)) {
      plainFolder_ = true;
    } else if (plat::FileAttributes(link_) != -1 || plat::ReadSymbolicLink(link_, target)) {
      throw std::runtime_error(link_ + " is not a catalogue folder");
    } else {
      // A switch killed between its two renames left no name: the newest
      // complete generation is the one to keep until this one is in.
      named_ = newest;
    }
  }
  RemoveLeftovers();

  number_ = highest + (plainFolder_ ? 2 : 1);
  newFolder_ = Join(parent_, "." + base_ + ".new-" + std::to_string(plat::ProcessId()));
  if (!plat::CreateDirectory(newFolder_) || !MakeMarker(newFolder_))
    throw std::runtime_error("cannot make the folder " + newFolder_ + ": " + OsError());
}

TCatalogueSwitch::~TCatalogueSwitch() {
  if (!switched_ && !newFolder_.empty()) plat::RemoveTree(newFolder_);
}

bool TCatalogueSwitch::IsGenerationName(const std::string& name) const {
  return GenerationNumber(name, base_) != 0;
}

void TCatalogueSwitch::RemoveLeftovers() {
  std::vector<plat::FolderEntry> entries;
  if (!plat::ListFolder(parent_, entries)) return;
  // Under the writers' turn, every writer's temporary is a killed one's.
  for (const plat::FolderEntry& e : entries) {
    for (const char* kind : {".new-", ".switch-", ".gone-"}) {
      if (e.Name.rfind("." + base_ + kind, 0) == 0) Remove(Join(parent_, e.Name));
    }
  }
  RemoveUnreadGenerations(named_);
}

void TCatalogueSwitch::RemoveUnreadGenerations(const std::string& spare) {
  std::vector<plat::FolderEntry> entries;
  if (!plat::ListFolder(parent_, entries)) return;
  const std::string current = BaseName(current_.empty() ? named_ : current_);
  for (const plat::FolderEntry& e : entries) {
    if (!e.IsFolder || !IsGenerationName(e.Name) || e.Name == current || e.Name == spare) continue;
    const std::string folder = Join(parent_, e.Name), marker = Join(folder, kGenerationMarker);
    const plat::FileDescriptor removing(plat::OpenFile(marker, {plat::FileAccess::Read, plat::FileShare::Exclusive}));
    if (!removing.IsOpen()) {
      // No marker: not a generation of ours. Refused: a reader holds it.
      if (plat::GetLastOSError() != ENOENT) ++kept_;
      continue;
    }
    // Out of the generations' names in one step before anything goes: a
    // reader that comes now resolves the link again, and a writer killed
    // while it removes leaves a temporary that the next one clears, never a
    // generation without its marker, which no run would take for its own.
    const std::string aside = Join(parent_, "." + base_ + ".gone-" + e.Name.substr(base_.size() + 1));
    if (!plat::RenameName(folder, aside)) {
      problems_.push_back("cannot remove the old generation " + folder + ": " + OsError());
      continue;
    }
    if (Remove(aside)) ++removed_;
  }
}

bool TCatalogueSwitch::Remove(const std::string& path) {
  if (plat::RemoveTree(path)) return true;
  const int error = plat::GetLastOSError();
  problems_.push_back("cannot remove " + path + ", left by an earlier run: " + OsError() +
                      (error == EACCES || error == EPERM
                           ? " (remove it as the user who ran that writer, or let this one write in every folder of it)"
                           : ""));
  return false;
}

plat::Permissions TCatalogueSwitch::FirstRunPermissions() const {
  // Readable by all (the web server reads the tables); writable by the
  // group too when the catalogue's folder is, so that any writer of that
  // group can remove this generation in a later run.
  plat::Permissions folder{0755, -1};
  plat::Permissions parent;
  if (plat::ReadPermissions(parent_, parent)) {
    folder.Group = parent.Group;
    folder.Mode |= parent.Mode & 0020;
  }
  return folder;
}

void TCatalogueSwitch::GivePermissions(const std::string& previous) {
  // The generation replaced says who may read and change the catalogue (a
  // first run says so from the catalogue's folder), whatever this process's
  // umask.
  plat::Permissions folder;
  const bool inherited = !previous.empty() && plat::ReadPermissions(previous, folder);
  if (!inherited) folder = FirstRunPermissions();
  if (!plat::ApplyPermissions(newFolder_, folder))
    throw std::runtime_error("cannot set the permissions of " + newFolder_ + ": " + OsError());
  std::vector<plat::FolderEntry> entries;
  if (!plat::ListFolder(newFolder_, entries)) throw std::runtime_error("cannot list " + newFolder_ + ": " + OsError());
  for (const plat::FolderEntry& e : entries) {
    if (e.IsFolder || e.IsLink) continue;
    plat::Permissions file{folder.Mode & 0666, folder.Group};
    if (inherited && plat::FileExists(Join(previous, e.Name))) plat::ReadPermissions(Join(previous, e.Name), file);
    // Every reader holds the marker, whoever it is.
    if (e.Name == kGenerationMarker) file.Mode |= 0444;
    if (!plat::ApplyPermissions(Join(newFolder_, e.Name), file))
      throw std::runtime_error("cannot set the permissions of " + Join(newFolder_, e.Name) + ": " + OsError());
  }
}

void TCatalogueSwitch::CarryOverFolders(const std::string& from) {
  // A link left naming a folder removed by hand has nothing to carry.
  if (!plat::DirectoryExists(from)) return;
  std::vector<plat::FolderEntry> entries;
  if (!plat::ListFolder(from, entries)) throw std::runtime_error("cannot list " + from + ": " + OsError());
  for (const plat::FolderEntry& e : entries) {
    if (e.IsFolder) LinkTree(Join(from, e.Name), Join(newFolder_, e.Name));
  }
}

void TCatalogueSwitch::SwitchIn() {
  if (switched_) return;
  const std::string previous = !named_.empty() ? Join(parent_, named_) : plainFolder_ ? link_ : std::string();
  if (!previous.empty()) CarryOverFolders(previous);
  GivePermissions(plat::DirectoryExists(previous) ? previous : std::string());
  if (!plat::SyncFolderFiles(newFolder_))
    throw std::runtime_error("cannot flush " + newFolder_ + " to disk: " + OsError());
  const std::string generation = base_ + "." + std::to_string(number_);
  const std::string folder = Join(parent_, generation);
  if (!plat::RenameName(newFolder_, folder)) throw std::runtime_error("cannot name " + folder + ": " + OsError());
  newFolder_ = folder;
  const std::string temp = Join(parent_, "." + base_ + ".switch-" + std::to_string(plat::ProcessId()));
  plat::RemoveTree(temp);
  if (!plat::CreateSymbolicLink(generation, temp)) throw std::runtime_error("cannot make " + temp + ": " + OsError());
  std::string takenOver;
  if (plainFolder_ && plat::RemoveEmptyFolder(link_)) {
    // An empty folder made for the catalogue holds nothing to keep.
    if (!plat::RenameName(temp, link_)) throw std::runtime_error("cannot switch " + link_ + ": " + OsError());
  } else if (plainFolder_) {
    // The earlier version's folder becomes a generation the next switch removes.
    takenOver = base_ + "." + std::to_string(number_ - 1);
    const std::string aside = Join(parent_, takenOver);
    if (!MakeMarker(link_)) throw std::runtime_error("cannot take over " + link_ + ": " + OsError());
    if (plat::ExchangeNames(temp, link_)) {
      plat::RenameName(temp, aside);
    } else if (!plat::RenameName(link_, aside) || !plat::RenameName(temp, link_)) {
      throw std::runtime_error("cannot switch " + link_ + ": " + OsError());
    }
  } else if (!plat::RenameName(temp, link_)) {
    throw std::runtime_error("cannot switch " + link_ + ": " + OsError());
  }
  switched_ = true;
  current_ = folder;
  plat::SyncFolder(parent_);
  RemoveUnreadGenerations(takenOver);
}

}  // namespace catalogue
