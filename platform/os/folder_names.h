// Names of folders and links, for data replaced whole: a new folder is
// built beside the old one and a name is switched to it in one atomic step
// (rename(2) of a symbolic link, or an exchange of two names), so readers
// see either the old whole or the new whole, never a mix.
//
// Contract: as files.h. Names are native Linux paths; every routine returns
// false on failure with the errno value in GetLastOSError and never throws.
// No routine here follows a symbolic link at the name it is given unless it
// says so.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The text a symbolic link holds; false (EINVAL when the name is no link,
// ENOENT when nothing has it).
bool ReadSymbolicLink(const std::string& path, std::string& target);
// Makes a symbolic link `path` holding `target`; an existing name is refused.
bool CreateSymbolicLink(const std::string& target, const std::string& path);
// rename(2): `from` takes the name `to`, replacing a file or link there in
// one step.
bool RenameName(const std::string& from, const std::string& to);
// Swaps two existing names in one step (renameat2 with RENAME_EXCHANGE);
// EINVAL or ENOSYS where the file system cannot.
bool ExchangeNames(const std::string& first, const std::string& second);
// A second name for an existing file (link(2)); EXDEV across file systems.
bool CreateHardLink(const std::string& existing, const std::string& path);

struct FolderEntry {
  std::string Name;
  bool IsFolder = false;  // a real folder: a link to one is not
  bool IsLink = false;
};
// The names in a folder, without "." and "..", in no particular order.
bool ListFolder(const std::string& path, std::vector<FolderEntry>& entries);
// Removes a folder with everything under it; links are removed, never
// followed. True when the name is gone (also when it was not there).
bool RemoveTree(const std::string& path);
// Removes an empty folder (rmdir); ENOTEMPTY when it holds anything.
bool RemoveEmptyFolder(const std::string& path);
// Flushes every regular file directly in a folder, then the folder's own
// entries, so that what a later switch points at is on disk first.
bool SyncFolderFiles(const std::string& path);
// Gives the folder `to` the permission bits of the folder `from`, and its
// group where the process may (a refused group is no failure).
bool CopyFolderPermissions(const std::string& from, const std::string& to);
// A name's permission bits (of 07777) and group; a link is followed.
struct Permissions {
  int Mode = 0;
  long Group = -1;
};
bool ReadPermissions(const std::string& path, Permissions& result);
// Gives a file or folder the group where the process may (a refused group
// is no failure) and then the bits, whatever the umask. A link is left as
// it is.
bool ApplyPermissions(const std::string& path, const Permissions& permissions);
// The absolute path with every link, "." and ".." resolved (realpath).
bool CanonicalPath(const std::string& path, std::string& result);

}  // namespace plat
