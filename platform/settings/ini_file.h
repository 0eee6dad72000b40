// INI files in the Windows profile format, read and written by our own code.
//
// Contract:
// - Lines are "[Section]", "key=value", comments (';' or '#' first) and
//   anything else, which is kept but never read. Key names compare without
//   regard to ASCII case; section names compare exactly. Blanks around a key
//   and a value are dropped, and a value enclosed in one pair of matching
//   quotes (' or ") loses them, as the profile API does. Where a key occurs
//   twice the first occurrence counts.
// - Writing changes the first occurrence in place, or adds the key at the end
//   of its section (adding the section at the end of the file); every other
//   line, comments and unknown sections included, survives a load/save cycle.
// - A value can never add lines: CR, LF and NUL are written as blanks, and a
//   value that would not read back as written (outer blanks or quotes) is
//   written inside double quotes. Key and section names that cannot be written
//   safely are refused with std::invalid_argument.
// - Save replaces the file atomically (temporary file in the same folder,
//   created O_EXCL|O_NOFOLLOW with the requested mode, then rename), so a
//   reader never sees half a file and a symbolic link is replaced, not
//   followed. Load refuses files larger than kMaxFileSize.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class IniLoadStatus {
  kLoaded,   // the file was read
  kMissing,  // no such file: the content is empty, which is not an error
  kFailed,   // the file exists but could not be read; the content is empty
};

struct IniLoadResult {
  IniLoadStatus Status = IniLoadStatus::kMissing;
  int ErrorNumber = 0;  // errno of the failing call, or EFBIG / EISDIR
  bool ok() const { return Status != IniLoadStatus::kFailed; }
};

class IniFile {
 public:
  static constexpr std::size_t kMaxFileSize = 4u << 20;

  IniFile() = default;

  // Replaces the content with the file's. Never throws for I/O problems.
  IniLoadResult Load(const std::string& path);
  // Replaces the content with the given text.
  void Parse(std::string_view text);
  // The file's text as Save writes it.
  std::string Serialize() const;
  // Writes the content atomically with the given permission bits (a stricter
  // mode of an existing file is kept). False with errno in *error_number on
  // failure; the old file is then untouched.
  bool Save(const std::string& path, int mode, int* error_number = nullptr) const;
  // As Save, but an existing file keeps exactly the permission bits it has
  // (looser ones too: others may read it on purpose); `new_file_mode` is for
  // a file that is not there yet.
  bool SaveKeepingMode(const std::string& path, int new_file_mode, int* error_number = nullptr) const;

  bool HasSection(std::string_view section) const;
  bool HasKey(std::string_view section, std::string_view key) const;
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool DeleteKey(std::string_view section, std::string_view key);

  // Distinct section names in file order; key names of a section in file order.
  std::vector<std::string> SectionNames() const;
  std::vector<std::string> KeyNames(std::string_view section) const;

 private:
  enum class LineKind { kOther, kSection, kEntry };
  struct Line {
    LineKind Kind = LineKind::kOther;
    std::string Raw;    // the text as read or as last written
    std::string Name;   // section name or key name
    std::string Value;  // entries: the value as read back
  };

  static Line ParseLine(std::string_view text);
  std::optional<std::size_t> FindEntry(std::string_view section, std::string_view key) const;

  std::vector<Line> lines_;
  std::string newline_ = "\n";
};

// Blank-free ASCII case-insensitive equality used for key names.
bool IniKeyEquals(std::string_view a, std::string_view b);

}  // namespace plat
