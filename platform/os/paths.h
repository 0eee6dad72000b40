// Path mapping between stored Windows path text and the Linux file system.
//
// Stored paths keep their Windows text (it is hashed, shown and linked); only
// at the file-system boundary is it turned into a Linux path:
//   - the Windows-1252 text becomes UTF-8, once: a text that already is valid
//     UTF-8 (ASCII, or a native path handed back in) is kept as it stands, so
//     mapping twice is harmless;
//   - '\' becomes '/';
//   - a drive form "X:\rest" or "X:rest" is placed under the drive's root
//     (SetDriveRoot; by default LUMORA_DRIVE_X from the environment, else "/");
//   - "\\server\share\rest" becomes "//server/share/rest";
//   - each component that does not exist under its exact name is looked up in
//     its folder without regard to case (ASCII and the Windows-1252 letters),
//     and a Windows-1252 name also matches its UTF-8 spelling on disk.
// A path that already is a Linux path maps to itself, so mapping twice is
// harmless. Nothing here cuts a name.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// The syntactic part: separators and drive forms, no file-system lookup.
std::string WindowsPathToPosix(std::string_view windowsPath);
// WindowsPathToPosix plus the case-insensitive lookup of missing components.
std::string ToNativePath(std::string_view windowsPath);
// The lookup alone, on a Linux path.
std::string ResolveCaseInsensitive(const std::string& posixPath);

void SetDriveRoot(char drive, std::string root);
std::string DriveRoot(char drive);

// True when a stored (Windows-1252) name and a name found on disk (UTF-8, or
// any bytes) spell the same name without regard to case.
bool SameFileNameIgnoringCase(std::string_view storedName, std::string_view diskName);

// One name (or path text) across the boundary: stored Windows-1252 text to
// the file system's UTF-8 (kept when it already is valid UTF-8), and a name
// read from disk to stored text (UTF-8 that 1252 cannot spell, and bytes that
// are no UTF-8, stay as they are).
std::string StoredNameToNative(std::string_view name);
std::string NativeNameToStored(std::string_view name);
// StoredNameToNative name by name ('\\' and '/' kept as they are), so a
// native folder joined with stored names keeps its own spelling: the text a
// path shows as, in a link or on screen.
std::string StoredPathToUtf8(std::string_view path);

// Windows-1252 text to UTF-8 and back (bytes that 1252 leaves undefined map to
// the C1 controls; characters outside 1252 become '?').
std::string Cp1252ToUtf8(std::string_view text);
bool Utf8ToCp1252(std::string_view text, std::string& result);

// The process's current directory and the temporary folder ($TMPDIR, else
// "/tmp"), each with no trailing '/' for the current directory and with one
// for the temporary folder, as the engine expects.
std::string CurrentDirectory();
// Makes a Linux path the process's current directory; false (the reason in
// GetLastOSError) when it cannot, the current directory then unchanged.
bool SetCurrentDirectory(const std::string& posixPath);
// The folder part of a Linux path: "." for a bare name, "/" for a name in
// the root.
std::string ParentFolder(const std::string& posixPath);
std::string TempFolder();

}  // namespace plat
