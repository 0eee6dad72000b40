/*
 * Holds an INI text as a list of lines, each with its raw text and, for section headers and
 * entries, the parsed name and value. An entry does not store its section: lookups walk the list
 * from the top and track the latest header. Edits replace, insert or erase single lines, and
 * serializing joins the raw texts, so comments and unrecognized lines survive a load and save.
 * Section names compare exactly, key names without regard to case.
 */
#include "platform/settings/ini_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>

#include "base/text.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace plat {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Takes off one matching pair of quotes, so ""a"" gives "a". Mixed quotes and a lone quote
// character stay as they are.
std::string UnquoteValue(std::string_view value) {
  value = base::TrimBlanks(value);
  if (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// The text to put after '=' so that the value reads back exactly as given.
std::string EncodeValue(std::string_view value) {
  std::string clean(value);
  for (char& c : clean) {
    // A line break would end the entry and turn the rest into a line of its own. Replacing comes
    // before the quotes test, so a value ending in a newline now ends in a space and gets quoted.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  // Quotes are added just where UnquoteValue would otherwise strip something: blanks at either
  // end, or a value that already looks quoted. 'x' is written as "'x'" and loses only the outer
  // pair when read.
  const bool needs_quotes =
      !clean.empty() &&
      (IsBlank(clean.front()) || IsBlank(clean.back()) ||
       (clean.size() >= 2 && IsQuote(clean.front()) && clean.front() == clean.back()));
  if (needs_quotes) return "\"" + clean + "\"";
  return clean;
}

// Refuses names that ParseLine would read back differently: a leading '[' makes a header, ';' or
// '#' a comment, and '=' would cut the name short.
void CheckKeyName(std::string_view key) {
  // The length 4 is given because the set contains a NUL, which would otherwise end the literal.
  if (key.empty() || key != base::TrimBlanks(key) || key.front() == '[' || key.front() == ';' ||
      key.front() == '#' || key.find_first_of(std::string_view("=\r\n\0", 4)) != std::string_view::npos) {
    throw std::invalid_argument("INI key name cannot be written");
  }
}

// An empty name passes and is written as "[]".
void CheckSectionName(std::string_view section) {
  if (section != base::TrimBlanks(section) ||
      section.find_first_of(std::string_view("]\r\n\0", 4)) != std::string_view::npos) {
    throw std::invalid_argument("INI section name cannot be written");
  }
}

}  // namespace

bool IniKeyEquals(std::string_view a, std::string_view b) { return base::SameTextIgnoringCase(a, b); }

// A line that is neither header nor entry leaves with only Raw set, which is enough to write it
// back.
IniFile::Line IniFile::ParseLine(std::string_view text) {
  Line line;
  line.Raw = std::string(text);
  const std::string_view body = base::TrimBlanks(text);
  if (body.empty() || body.front() == ';' || body.front() == '#') return line;
  if (body.front() == '[') {
    std::string_view name = body.substr(1);
    const auto close = name.find(']');
    // Text after the bracket is ignored here but stays in Raw; without a bracket the whole rest is
    // the name.
    if (close != std::string_view::npos) name = name.substr(0, close);
    line.Kind = LineKind::kSection;
    line.Name = std::string(base::TrimBlanks(name));
    return line;
  }
  // The first '=' splits, so a=b=c is key a with value b=c.
  const auto eq = body.find('=');
  if (eq == std::string_view::npos) return line;
  const std::string_view key = base::TrimBlanks(body.substr(0, eq));
  if (key.empty()) return line;
  line.Kind = LineKind::kEntry;
  line.Name = std::string(key);
  line.Value = UnquoteValue(body.substr(eq + 1));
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
      // The first line alone decides the line end that Serialize puts after every line, the last
      // included.
      if (first) newline_ = "\r\n";
    }
    first = false;
    lines_.push_back(ParseLine(line));
  }
}

std::string IniFile::Serialize() const {
  std::string out;
  for (const Line& line : lines_) {
    out += line.Raw;
    out += newline_;
  }
  return out;
}

IniLoadResult IniFile::Load(const std::string& path) {
  // Cleared before reading, so a failed load leaves no lines of an earlier file.
  lines_.clear();
  IniLoadResult result;
  std::string text;
  const int failure = ReadSmallFile(path, kMaxFileSize, text);
  if (failure != 0) {
    result.ErrorNumber = failure;
    result.Status = failure == ENOENT ? IniLoadStatus::kMissing : IniLoadStatus::kFailed;
    return result;
  }
  Parse(text);
  result.Status = IniLoadStatus::kLoaded;
  return result;
}

bool IniFile::Save(const std::string& path, int mode, int* error_number) const {
  const int error = WriteFileAtomically(path, Serialize(), mode);
  // Written only on failure; after a success the caller's variable keeps its old value.
  if (error != 0 && error_number != nullptr) *error_number = error;
  return error == 0;
}

bool IniFile::SaveKeepingMode(const std::string& path, int new_file_mode, int* error_number) const {
  int mode = new_file_mode;
  struct stat existing {};
  // As Save replaces it: a link in the file's place is replaced, not asked.
  if (lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = static_cast<int>(existing.st_mode & 0777);
  return Save(path, mode, error_number);
}

// Sections of the same name are searched as one, and the first match wins. Entries above the first
// header are never found, not even with an empty section name.
std::optional<std::size_t> IniFile::FindEntry(std::string_view section, std::string_view key) const {
  bool inside = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.Kind == LineKind::kSection) {
      inside = line.Name == section;
    } else if (inside && line.Kind == LineKind::kEntry && IniKeyEquals(line.Name, key)) {
      return i;
    }
  }
  return std::nullopt;
}

bool IniFile::HasSection(std::string_view section) const {
  for (const Line& line : lines_) {
    if (line.Kind == LineKind::kSection && line.Name == section) return true;
  }
  return false;
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const {
  return FindEntry(section, key).has_value();
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  const auto index = FindEntry(section, key);
  if (!index) return std::nullopt;
  return lines_[*index].Value;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  const auto index = FindEntry(section, key);
  return index ? lines_[*index].Value : std::string(default_value);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // Both checks throw before any line has changed.
  CheckSectionName(section);
  CheckKeyName(key);
  const std::string raw = std::string(key) + "=" + EncodeValue(value);
  // Parsing the text about to be stored makes Value what a later load of that line would give.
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
    if (line.Kind == LineKind::kSection) {
      // Stops at the next header. With [a], x=1, a blank line and [b], the new entry goes right
      // after x=1, ahead of the blank line.
      if (insert_after) break;
      inside = line.Name == section;
      if (inside) insert_after = i;
    } else if (inside && line.Kind == LineKind::kEntry) {
      insert_after = i;
    }
  }
  if (insert_after) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insert_after + 1), std::move(entry));
    return;
  }
  if (!lines_.empty() && !base::TrimBlanks(lines_.back().Raw).empty()) lines_.push_back(ParseLine(""));
  lines_.push_back(ParseLine("[" + std::string(section) + "]"));
  lines_.push_back(std::move(entry));
}

bool IniFile::DeleteKey(std::string_view section, std::string_view key) {
  const auto index = FindEntry(section, key);
  if (!index) return false;
  // Only the first match goes; a later duplicate of the key is then the one found.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*index));
  return true;
}

// One pass over the lines with a set of the names seen: a file of the
// largest size allowed holds some hundred thousand lines.
std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  // The views point into the names in lines_, which stay put during this const call.
  std::unordered_set<std::string_view> seen;
  for (const Line& line : lines_) {
    if (line.Kind == LineKind::kSection && seen.insert(line.Name).second) names.push_back(line.Name);
  }
  return names;
}

std::vector<std::string> IniFile::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // upper-cased, as keys compare
  bool inside = false;
  for (const Line& line : lines_) {
    if (line.Kind == LineKind::kSection) {
      inside = line.Name == section;
    } else if (inside && line.Kind == LineKind::kEntry && seen.insert(base::AsciiUpperCase(line.Name)).second) {
      // The first spelling is returned: Key=1 followed by KEY=2 lists just Key.
      names.push_back(line.Name);
    }
  }
  return names;
}

}  // namespace plat
