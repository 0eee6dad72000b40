// The request log: one line per entry, appended to "<program>.Log" in the
// log folder.
//
// Contract:
// - Folder: the value of CGI_LOG_DIR when it is set, else ".\log"; a relative
//   folder counts from the program's folder; when the folder cannot be made
//   the program's folder serves. Stored Windows text is mapped at the file
//   boundary (plat::ToNativePath).
// - Line: local date and time, ",  ", the request tag (0 to 9999, drawn once
//   per request), " : ", the text, CR LF. The text is made one line (CR, LF
//   and control bytes become blanks) and cut at kMaxText bytes, so an entry
//   built from request values cannot forge or flood lines.
// - Each line is one append (plat::AppendOnlyFile): lines of processes that
//   share the file never mix. A failure to write is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/process_io.h"
#include "platform/os/system.h"

namespace web {

class TLogWriter {
 public:
  static constexpr std::size_t kMaxText = 8192;

  // The log file's Linux path for a program file (Linux path) and the value
  // of CGI_LOG_DIR; makes the folder when it is missing.
  static std::string LogFilePath(const std::string& programPath, const std::optional<std::string>& logDir);

  // Opens the file for the running program (its path and CGI_LOG_DIR from
  // the process) or for the given file.
  bool OpenForProgram();
  bool Open(const std::string& path);

  void SetRequestTag(int tag) { tag_ = tag; }
  int RequestTag() const { return tag_; }
  // Draws a new tag, 0 to 9999.
  void NewRequestTag();

  void Add(std::string_view text);

  static std::string FormatLine(const plat::LocalDateTime& when, int tag, std::string_view text);

 private:
  plat::AppendOnlyFile file_;
  int tag_ = 0;
};

}  // namespace web
