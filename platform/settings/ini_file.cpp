#include "platform/settings/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace plat {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

std::string UnquoteValue(std::string_view value) {
  value = TrimBlanks(value);
  if (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// The text to put after '=' so that the value reads back exactly as given.
std::string EncodeValue(std::string_view value) {
  std::string clean(value);
  for (char& c : clean) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  const bool needs_quotes =
      !clean.empty() &&
      (IsBlank(clean.front()) || IsBlank(clean.back()) ||
       (clean.size() >= 2 && IsQuote(clean.front()) && clean.front() == clean.back()));
  if (needs_quotes) return "\"" + clean + "\"";
  return clean;
}

void CheckKeyName(std::string_view key) {
  if (key.empty() || key != TrimBlanks(key) || key.front() == '[' || key.front() == ';' ||
      key.front() == '#' || key.find_first_of(std::string_view("=\r\n\0", 4)) != std::string_view::npos) {
    throw std::invalid_argument("INI key name cannot be written");
  }
}

void CheckSectionName(std::string_view section) {
  if (section != TrimBlanks(section) ||
      section.find_first_of(std::string_view("]\r\n\0", 4)) != std::string_view::npos) {
    throw std::invalid_argument("INI section name cannot be written");
  }
}

}  // namespace

bool IniKeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

IniFile::Line IniFile::ParseLine(std::string_view text) {
  Line line;
  line.raw = std::string(text);
  const std::string_view body = TrimBlanks(text);
  if (body.empty() || body.front() == ';' || body.front() == '#') return line;
  if (body.front() == '[') {
    std::string_view name = body.substr(1);
    const auto close = name.find(']');
    if (close != std::string_view::npos) name = name.substr(0, close);
    line.kind = LineKind::kSection;
    line.name = std::string(TrimBlanks(name));
    return line;
  }
  const auto eq = body.find('=');
  if (eq == std::string_view::npos) return line;
  const std::string_view key = TrimBlanks(body.substr(0, eq));
  if (key.empty()) return line;
  line.kind = LineKind::kEntry;
  line.name = std::string(key);
  line.value = UnquoteValue(body.substr(eq + 1));
  return line;
}

void IniFile::Parse(std::string_view text) {
  lines_.clear();
  newline_ = "\n";
  // Every leading byte-order mark goes: the text is written back without
  // one, and a second mark must not turn the first line into a different one.
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A line end of several CRs (a file converted to CR LF twice) is still
    // only a line end: a CR left in the line would be read into the value
    // and change meaning once the line is written back with a plain LF.
    if (!line.empty() && line.back() == '\r') {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (first) newline_ = "\r\n";
    }
    first = false;
    lines_.push_back(ParseLine(line));
  }
}

std::string IniFile::Serialize() const {
  std::string out;
  for (const Line& line : lines_) {
    out += line.raw;
    out += newline_;
  }
  return out;
}

IniLoadResult IniFile::Load(const std::string& path) {
  lines_.clear();
  IniLoadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error_number = errno;
    result.status = errno == ENOENT ? IniLoadStatus::kMissing : IniLoadStatus::kFailed;
    return result;
  }
  struct stat info {};
  std::string text;
  int failure = 0;
  if (::fstat(fd, &info) != 0) {
    failure = errno;
  } else if (S_ISDIR(info.st_mode)) {
    failure = EISDIR;
  } else if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kMaxFileSize) {
    failure = EFBIG;
  } else {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kMaxFileSize) {  // grew while we read it
        failure = EFBIG;
        break;
      }
    }
  }
  ::close(fd);
  if (failure != 0) {
    result.status = IniLoadStatus::kFailed;
    result.error_number = failure;
    return result;
  }
  Parse(text);
  result.status = IniLoadStatus::kLoaded;
  return result;
}

bool IniFile::Save(const std::string& path, mode_t mode, int* error_number) const {
  auto fail = [&](int err) {
    if (error_number != nullptr) *error_number = err;
    return false;
  };
  mode &= 0777;
  struct stat existing {};
  const bool had_file = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (had_file) mode &= existing.st_mode & 0777;  // never loosen what the operator set

  // The new text goes to a uniquely named file beside the target first, so
  // the rename that replaces the target is atomic.
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFile temp;
  if (!CreateUniqueFile(ParentFolder(path), "." + base + ".", ".tmp", temp)) return fail(errno);
  const int fd = temp.file.Get();
  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  if (had_file) {
    // Keep the group so a web server that reads through its group still can.
    [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
  }
  const std::string text = Serialize();
  if (err == 0 && WriteFile(fd, text.data(), std::int64_t(text.size())) != std::int64_t(text.size())) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(temp.file.Release()) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.path.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.path.c_str());
    return fail(err);
  }
  const int dir = ::open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::optional<std::size_t> IniFile::FindEntry(std::string_view section, std::string_view key) const {
  bool inside = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == LineKind::kSection) {
      inside = line.name == section;
    } else if (inside && line.kind == LineKind::kEntry && IniKeyEquals(line.name, key)) {
      return i;
    }
  }
  return std::nullopt;
}

bool IniFile::HasSection(std::string_view section) const {
  for (const Line& line : lines_) {
    if (line.kind == LineKind::kSection && line.name == section) return true;
  }
  return false;
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const {
  return FindEntry(section, key).has_value();
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  const auto index = FindEntry(section, key);
  if (!index) return std::nullopt;
  return lines_[*index].value;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  const auto index = FindEntry(section, key);
  return index ? lines_[*index].value : std::string(default_value);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  CheckSectionName(section);
  CheckKeyName(key);
  const std::string raw = std::string(key) + "=" + EncodeValue(value);
  Line entry = ParseLine(raw);

  if (const auto index = FindEntry(section, key)) {
    lines_[*index] = std::move(entry);
    return;
  }
  // Add after the last entry of the first section of that name.
  std::optional<std::size_t> insert_after;
  bool inside = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == LineKind::kSection) {
      if (insert_after) break;
      inside = line.name == section;
      if (inside) insert_after = i;
    } else if (inside && line.kind == LineKind::kEntry) {
      insert_after = i;
    }
  }
  if (insert_after) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insert_after + 1), std::move(entry));
    return;
  }
  if (!lines_.empty() && !TrimBlanks(lines_.back().raw).empty()) lines_.push_back(ParseLine(""));
  lines_.push_back(ParseLine("[" + std::string(section) + "]"));
  lines_.push_back(std::move(entry));
}

bool IniFile::DeleteKey(std::string_view section, std::string_view key) {
  const auto index = FindEntry(section, key);
  if (!index) return false;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*index));
  return true;
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const Line& line : lines_) {
    if (line.kind != LineKind::kSection) continue;
    bool seen = false;
    for (const auto& name : names) seen = seen || name == line.name;
    if (!seen) names.push_back(line.name);
  }
  return names;
}

std::vector<std::string> IniFile::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  bool inside = false;
  for (const Line& line : lines_) {
    if (line.kind == LineKind::kSection) {
      inside = line.name == section;
    } else if (inside && line.kind == LineKind::kEntry) {
      bool seen = false;
      for (const auto& name : names) seen = seen || IniKeyEquals(name, line.name);
      if (!seen) names.push_back(line.name);
    }
  }
  return names;
}

}  // namespace plat
