// The request log: one line per entry, appended to "<program>.Log" in the
// log folder.
//
// Contract:
// - Folder: the value of CGI_LOG_DIR when it is set, else ".\log"; a relative
//   folder counts from the program's folder; a missing folder is made
//   (with its missing parents) on first use; when it cannot be made, or the
//   log file cannot be opened in it, the program's folder serves. Stored
//   Windows text is mapped at the file boundary (plat::ToNativePath).
// - Line: local date and time, ",  ", the request tag (0 to 9999, drawn once
//   per request), " : ", the text, CR LF. The text is made one line (CR, LF
//   and control bytes become blanks) and cut at kMaxText bytes, so an entry
//   built from request values cannot forge or flood lines.
// - Each line is one append (O_APPEND): lines of processes that share the
//   file never mix. A failure to write, open or roll over is ignored: the
//   log never fails a request.
// - Batch: between BeginBatch and EndBatch (the engine's request) lines are
//   gathered in memory and written as whole lines in one append per Flush:
//   at the end of the request, on an error page, before work that could
//   kill the process, when the batch is full, and at destruction.
//   FlushFromSignal writes what is gathered from a signal handler.
// - Bound: once the file is past MaxBytes it rolls over to one older file
//   (OlderFilePath, replacing the previous one) and a new file starts. The
//   roll-over is done under a lock on the file by one process; a process that
//   still writes to the rolled file notices after its next line and reopens.
//   So the two files stay within MaxBytes plus one line per writing process:
//   a batch that would pass MaxBytes is written up to the line that passes
//   it, the file rolls over, and the rest goes to the new file.
// - Switch: after HoldLines the writer keeps its lines in memory (and opens
//   nothing) until SetEnabled says whether the site logs; SetEnabled(false)
//   drops them and writes nothing more, ReleaseHeldLines writes them when no
//   one has decided (the default is to log).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Room for a request's usual lines; a longer batch goes out in parts.
  static constexpr std::size_t kBatchBytes = 32 * 1024;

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
  // The same for a program whose path the caller has already asked for.
  bool OpenForProgram(std::string programPath);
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

  void BeginBatch();
  void Flush();
  void EndBatch();
  // Async-signal-safe: appends the gathered lines and then `line` in one
  // write, for a handler that ends the process. The caller's thread must be
  // the one that adds lines (the handler interrupts it), so the gathered
  // bytes are whole lines.
  void FlushFromSignal(std::string_view line) noexcept;

  static std::string FormatLine(const plat::LocalDateTime& when, int tag, std::string_view text);

 private:
  enum class TState { kOn, kHolding, kOff };

  bool OpenNow();
  void Write(const std::string& line);
  void WriteLines(const char* data, std::size_t size);
  void FlushLocked();
  void RollOverWhenFull();
  void Close();

  std::string path_;
  bool forProgram_ = false;
  // Empty: asked of the system when the file opens.
  std::string programPath_;
  int fd_ = -1;
  std::int64_t maxBytes_ = kDefaultMaxBytes;
  TState state_ = TState::kOn;
  std::vector<std::string> held_;
  int tag_ = 0;
  // The watchdog's thread may log while the request does.
  mutable std::recursive_mutex mutex_;
  bool batching_ = false;
  std::unique_ptr<char[]> batch_;
  // Published after the bytes are copied, for FlushFromSignal.
  std::atomic<std::size_t> batchSize_{0};
};

}  // namespace web
