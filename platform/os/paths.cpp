/*
 * Turns stored Windows-1252 path text into paths the Linux file system takes, and names read from
 * disk back into stored text. A path first goes through a purely textual mapping of separators,
 * drive root and encoding, then through a lookup that walks it from the left and replaces a part
 * missing under its own spelling by an entry that differs only in case. Names are compared as code
 * points, so both encodings meet in one form. The drive roots are shared between threads under
 * driveMutex, and the working directory belongs to the whole process.
 */
#include "platform/os/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/os/last_error.h"

namespace plat {
namespace {

std::u32string DecodeCp1252(std::string_view text) {
  std::u32string result;
  result.reserve(text.size());
  for (char c : text) result.push_back(base::Windows1252ToUnicode(static_cast<std::uint8_t>(c)));
  return result;
}

// Strict UTF-8 decoding: false on any malformed, overlong or surrogate form.
bool DecodeUtf8(std::string_view text, std::u32string& result) {
  // On false, `result` still holds the characters decoded before the fault, so callers must not
  // use it.
  result.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of bytes to follow and the top bits of the value: for C3 A9,
    // 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
    int extra = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      value = lead & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) where a lead byte belongs, or 0xF8 and above.
      return false;
    }
    if (extra > 0 && i + static_cast<std::size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // The least value each length may carry. C0 AF would give 0x2F, a '/', in two bytes; being
    // below 0x80 it is refused.
    static constexpr char32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return false;
    result.push_back(value);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Folds one character to one character, so folding never changes a name's length. 0xD7 is the
// multiplication sign and has no lower case; the switch holds the Windows-1252 letters whose two
// cases do not lie 32 apart. Anything else compares exactly.
char32_t FoldCase(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  switch (c) {
    case 0x0160: return 0x0161;
    case 0x0152: return 0x0153;
    case 0x017D: return 0x017E;
    case 0x0178: return 0x00FF;
    default: return c;
  }
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Guards driveRoots, whose keys are upper-case letters. DriveRoot copies the root out while
// holding it.
std::mutex driveMutex;
std::map<char, std::string> driveRoots;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Works byte by byte on UTF-8 too: the bytes of a multi-byte character are all 0x80 or above, so a
// '\\' byte is a real separator.
std::string SlashesForward(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c == '\\') c = '/';
  return result;
}

// lstat does not follow a final link, so a dangling link counts as existing. Any failure, a
// refused permission included, reads as absent.
bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The entry of `folder` that spells `name` without regard to case; empty
// when there is none.
std::string FindEntryIgnoringCase(const std::string& folder, const std::string& name) {
  // An empty folder means the current directory. A folder that cannot be read gives the same empty
  // answer as one without a match; where several entries differ only in case, the first that
  // readdir returns wins.
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return {};
  std::string found;
  while (dirent* entry = readdir(dir)) {
    const std::string_view entryName(entry->d_name);
    if (entryName == "." || entryName == "..") continue;
    if (SameFileNameIgnoringCase(name, entryName)) {
      found = std::string(entryName);
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) AppendUtf8(base::Windows1252ToUnicode(static_cast<std::uint8_t>(c)), result);
  return result;
}

// True only when each character has a Windows-1252 byte. `text` must not view `result`, which is
// cleared first.
bool Utf8ToCp1252(std::string_view text, std::string& result) {
  result.clear();
  std::u32string points;
  if (!DecodeUtf8(text, points)) {
    // Not UTF-8: the bytes are handed back unchanged along with the false.
    result.assign(text);
    return false;
  }
  bool complete = true;
  for (char32_t c : points) {
    std::uint8_t byte = '?';
    if (!base::UnicodeToWindows1252(c, byte)) complete = false;
    result.push_back(static_cast<char>(byte));
  }
  return complete;
}

bool SameFileNameIgnoringCase(std::string_view storedName, std::string_view diskName) {
  std::u32string disk;
  // The fallback replaces whatever the failed decoding left in `disk`. It cannot fail itself, as
  // each byte gives one character.
  if (!DecodeUtf8(diskName, disk)) disk = DecodeCp1252(diskName);
  const auto same = [&disk](const std::u32string& stored) {
    if (stored.size() != disk.size()) return false;
    for (std::size_t i = 0; i < disk.size(); ++i)
      if (FoldCase(stored[i]) != FoldCase(disk[i])) return false;
    return true;
  };
  if (same(DecodeCp1252(storedName))) return true;
  // A stored name that is itself UTF-8 (as the mapping hands it on) matches
  // the same disk name.
  std::u32string storedUtf8;
  return DecodeUtf8(storedName, storedUtf8) && same(storedUtf8);
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
void SetDriveRoot(char drive, std::string root) {
  std::lock_guard<std::mutex> guard(driveMutex);
  driveRoots[static_cast<char>(std::toupper(static_cast<unsigned char>(drive)))] = std::move(root);
}

// A root set by SetDriveRoot wins over the environment variable, and an empty variable counts as
// unset. Nothing checks that the folder exists.
std::string DriveRoot(char drive) {
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive)));
  {
    std::lock_guard<std::mutex> guard(driveMutex);
    auto found = driveRoots.find(letter);
    if (found != driveRoots.end()) return found->second;
  }
  const std::string variable = std::string("LUMORA_DRIVE_") + letter;
  if (const char* value = std::getenv(variable.c_str()); value && *value) return value;
  return "/";
}

namespace {

bool HasHighBytes(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Whether the text can go to the file system as it stands: ASCII reads the same in both encodings,
// and valid UTF-8 is taken to be converted already.
bool IsNativeNameText(std::string_view text) {
  std::u32string ignored;
  return !HasHighBytes(text) || DecodeUtf8(text, ignored);
}

}  // namespace

// A lone E9 is not valid UTF-8 and becomes C3 A9; a second call finds valid UTF-8 and leaves it
// alone.
std::string StoredNameToNative(std::string_view name) {
  return IsNativeNameText(name) ? std::string(name) : Cp1252ToUtf8(name);
}

// Utf8ToCp1252 may have put '?' in `stored` when it returns false, so the original bytes are
// returned instead.
std::string NativeNameToStored(std::string_view name) {
  std::string stored;
  if (!Utf8ToCp1252(name, stored)) return std::string(name);
  return stored;
}

namespace {

// Separators and drive forms; `convert` turns each name's text into what the
// file system is given.
template <typename Convert>
std::string MapWindowsPath(std::string_view windowsPath, Convert convert) {
  if (windowsPath.size() >= 2 && IsSeparator(windowsPath[0]) && IsSeparator(windowsPath[1]))
    return "//" + SlashesForward(convert(windowsPath.substr(2)));
  const bool hasDrive = windowsPath.size() >= 2 && windowsPath[1] == ':' &&
                        std::isalpha(static_cast<unsigned char>(windowsPath[0]));
  if (!hasDrive) return SlashesForward(convert(windowsPath));
  std::string root = DriveRoot(windowsPath[0]);
  // With the root "/srv", both "C:\\data\\a" and "C:data\\a" give "/srv/data/a", since leading
  // separators are dropped. "C:" and "C:\\" give the root itself, with no slash added.
  std::string_view rest = windowsPath.substr(2);
  while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return root;
  if (root.empty() || root.back() != '/') root += '/';
  return root + SlashesForward(convert(rest));
}

}  // namespace

// Each name is judged on its own. In a path made of C3 A9, a separator and E9, the text as a whole
// is not UTF-8, yet the first name must stay and only the second be converted.
std::string StoredPathToUtf8(std::string_view text) {
  std::string result;
  std::size_t start = 0;
  // `<=` lets the empty name after a trailing separator, or an empty text, pass through once; the
  // break below ends the loop.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    result += StoredNameToNative(text.substr(start, end - start));
    if (end == text.size()) break;
    result += text[end];
    start = end + 1;
  }
  return result;
}

std::string WindowsPathToPosix(std::string_view windowsPath) {
  return MapWindowsPath(windowsPath, StoredPathToUtf8);
}

namespace {

// ResolveCaseInsensitive that also tells whether the name it gives exists,
// so that the caller need not look the name up once more.
std::string ResolveIgnoringCase(const std::string& posixPath, bool& exists) {
  exists = false;
  if (posixPath.empty()) return posixPath;
  // The usual case costs one lstat and reads no folder.
  if (Exists(posixPath)) {
    exists = true;
    return posixPath;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= posixPath.size()) {
    const std::size_t slash = posixPath.find('/', start);
    const std::size_t end = slash == std::string::npos ? posixPath.size() : slash;
    parts.push_back(posixPath.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // An absolute path starts with an empty part; other empty parts are
  // repeated or trailing slashes and are kept as they stand.
  std::string resolved;
  bool first = true;
  bool lookingUp = true;
  // Whether the last part looked up was found, by its own spelling or
  // another; only a path that ends in such a part is known to exist.
  bool lastFound = false;
  for (const std::string& part : parts) {
    // The empty part before a leading '/' leaves `resolved` empty but clears `first`, so the next
    // prefix becomes "/". "/a/b" splits into "", "a" and "b".
    if (first && part.empty()) {
      first = false;
      continue;
    }
    const std::string prefix = first ? std::string() : resolved + "/";
    std::string next = part;
    lastFound = false;
    if (lookingUp && !part.empty() && part != "." && part != "..") {
      // The exact spelling is tried first, so it wins over an entry that differs in case, and the
      // folder is read only when it is missing.
      lastFound = Exists(prefix + part);
      if (!lastFound) {
        const std::string folder = first ? "." : (resolved.empty() ? "/" : resolved);
        const std::string found = FindEntryIgnoringCase(folder, part);
        if (found.empty()) {
          lookingUp = false;  // nothing below a missing folder can be found
        } else {
          next = found;
          lastFound = true;
        }
      }
    }
    // Parts after a miss are appended as given, so a path for a new file keeps the real spelling
    // of its folders: "/Data/NEW" with only "/data" on disk gives "/data/NEW".
    resolved = prefix + next;
    first = false;
  }
  // A path ending in an empty part, "." or ".." was not looked up at its end, so it is checked
  // here.
  exists = lookingUp && (lastFound || Exists(resolved));
  return resolved;
}

}  // namespace

std::string ResolveCaseInsensitive(const std::string& posixPath) {
  bool exists = false;
  return ResolveIgnoringCase(posixPath, exists);
}

std::string ToNativePath(std::string_view windowsPath) {
  bool exists = false;
  const std::string mapped = ResolveIgnoringCase(WindowsPathToPosix(windowsPath), exists);
  if (exists || !HasHighBytes(windowsPath) || !IsNativeNameText(windowsPath)) return mapped;
  // A stored Windows-1252 name whose bytes happen to be valid UTF-8 ("\xC3\xA9")
  // was taken as it stands; its converted spelling wins when that one exists.
  const std::string converted = ResolveIgnoringCase(MapWindowsPath(windowsPath, Cp1252ToUtf8), exists);
  // If neither spelling exists the UTF-8 reading stands, so a file created under this path gets
  // that name. For C3 A9 the converted spelling is C3 83 C2 A9.
  return exists ? converted : mapped;
}

// A trailing slash counts as ending in an empty name: "/a/b/" gives "/a/b".
std::string ParentFolder(const std::string& posixPath) {
  const std::size_t slash = posixPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return posixPath.substr(0, slash);
}

std::string CurrentDirectory() {
  std::vector<char> buffer(512);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Only a buffer that is too small is worth another try. Sizes double from 512 up to 2 MiB;
    // after that, or on another error, the result is empty and the reason is kept.
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      SetLastOSError(errno);
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// This moves the base of relative paths for all threads, including the "." that the
// case-insensitive lookup reads.
bool SetCurrentDirectory(const std::string& posixPath) {
  if (chdir(posixPath.c_str()) == 0) return true;
  SetLastOSError(errno);
  return false;
}

std::string TempFolder() {
  std::string folder = "/tmp";
  if (const char* value = std::getenv("TMPDIR"); value && *value) {
    struct stat info {};
    // TMPDIR counts only when it names an existing folder, directly or through a link; otherwise
    // "/tmp" stands, unchecked.
    if (stat(value, &info) == 0 && S_ISDIR(info.st_mode)) folder = value;
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace plat
