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
// - Each line is one append (O_APPEND): lines of processes that share the
//   file never mix. A failure to write, open or roll over is ignored: the
//   log never fails a request.
// - Bound: once the file is past MaxBytes it rolls over to one older file
//   (OlderFilePath, replacing the previous one) and a new file starts. The
//   roll-over is done under a lock on the file by one process; a process that
//   still writes to the rolled file notices after its next line and reopens.
//   So the two files stay within MaxBytes plus one line per writing process.
// - Switch: after HoldLines the writer keeps its lines in memory (and opens
//   nothing) until SetEnabled says whether the site logs; SetEnabled(false)
//   drops them and writes nothing more, ReleaseHeldLines writes them when no
//   one has decided (the default is to log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/system.h"

namespace web {

class TLogWriter {
 public:
  static constexpr std::size_t kMaxText = 8192;
  static constexpr std::int64_t kDefaultMaxBytes = std::int64_t{4} << 20;
  static constexpr std::size_t kMaxHeldLines = 2000;

  TLogWriter() = default;
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  // The log file's Linux path for a program file (Linux path) and the value
  // of CGI_LOG_DIR; makes the folder when it is missing.
  static std::string LogFilePath(const std::string& programPath, const std::optional<std::string>& logDir);
  // The one older file a full log rolls over to.
  static std::string OlderFilePath(const std::string& path) { return path + ".old"; }

  // Opens the file for the running program (its path and CGI_LOG_DIR from
  // the process) or for the given file. While lines are held, the opening
  // waits for the first line that is written.
  bool OpenForProgram();
  bool Open(const std::string& path);

  void SetMaxBytes(std::int64_t bytes) { maxBytes_ = bytes > 0 ? bytes : kDefaultMaxBytes; }
  std::int64_t MaxBytes() const { return maxBytes_; }

  void HoldLines();
  void SetEnabled(bool enabled);
  void ReleaseHeldLines();
  bool Enabled() const { return state_ != TState::kOff; }

  void SetRequestTag(int tag) { tag_ = tag; }
  int RequestTag() const { return tag_; }
  // Draws a new tag, 0 to 9999.
  void NewRequestTag();

  void Add(std::string_view text);

  static std::string FormatLine(const plat::LocalDateTime& when, int tag, std::string_view text);

 private:
  enum class TState { kOn, kHolding, kOff };

  bool OpenNow();
  void Write(const std::string& line);
  void RollOverWhenFull();
  void Close();

  std::string path_;
  bool forProgram_ = false;
  int fd_ = -1;
  std::int64_t maxBytes_ = kDefaultMaxBytes;
  TState state_ = TState::kOn;
  std::vector<std::string> held_;
  int tag_ = 0;
};

}  // namespace web
