// The engine of one CGI request: reads the request, raises the first, the
// request and the last event, and sends the buffered page once.
//
// Contract:
// - A HEAD request runs as a GET; only its header lines are sent.
// - A refused request (request.h) is answered with a generic page and its
//   Status line; the events do not run.
// - An exception out of the first or the request event empties the page and
//   answers "500 Internal Server Error" with a generic page; its message goes
//   only to the log. An EFailurePage answers with its own status and fixed
//   reason instead. The last event runs in every case (its own failure is
//   logged and otherwise ignored).
// - A watchdog ends a request that runs longer than Timeout: the client gets
//   a "503 Service Unavailable" page and the process ends at once (Exit),
//   rather than hanging. Sending is claimed once (an atomic flag), so the
//   page and the watchdog's page never both go out. For the process's own
//   streams the watchdog is a timer signal to the request's thread, whose
//   handler writes a page made in advance and ends the process: no thread is
//   started. Other sinks get a watchdog thread.
// - The log gathers the request's lines and writes them together when the
//   request ends or fails (see TLogWriter); the watchdog writes them before
//   its own line.
// - The engine's own tag EXECUTABLE_PATH writes SCRIPT_NAME, escaped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/web/log_writer.h"
#include "platform/web/memo_filter.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace web {

// Thrown by a request event whose failure the page should name: the page
// carries Status and the fixed Reason (never request text); what() goes only
// to the log.
class EFailurePage : public std::runtime_error {
 public:
  EFailurePage(int status, std::string reason, const std::string& detail)
      : std::runtime_error(detail), Status(status), Reason(std::move(reason)) {}
  int Status;
  std::string Reason;
};

// Where the page goes and how the process ends: standard output and an
// immediate exit, or a test's stand-ins.
struct TCgiSink {
  std::function<bool(std::string_view data)> Write;
  std::function<void(int code)> Exit;
  // The page goes to descriptor 1 and Exit ends the process at once, so a
  // signal handler can do both.
  bool StandardStreams = false;

  static TCgiSink Process();
};

// Runs `expire` once on a thread of its own unless cancelled within the
// timeout. Cancel waits for that thread; the destructor cancels.
class TWatchdog {
 public:
  TWatchdog() = default;
  ~TWatchdog() { Cancel(); }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

  void Start(std::chrono::milliseconds timeout, std::function<void()> expire);
  void Cancel();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

class TGeneralHttpEngine {
 public:
  using TRequestEvent = std::function<void(TGeneralHttpEngine& engine)>;

  TRequestEvent OnFirstExecRequest;
  TRequestEvent OnExecRequest;
  TRequestEvent OnLastExecRequest;

  TRequestLimits Limits;
  // How long a request may run before the watchdog answers it; 0 or less
  // runs no watchdog.
  std::chrono::milliseconds Timeout{std::chrono::seconds(120)};
  // Temporary folder for the program's files; set by the program.
  std::string TempPath = "Temp";

  explicit TGeneralHttpEngine(TLogWriter* log = nullptr) : log_(log) {}

  // Reads and answers the request; 0 when a page went out.
  int Execute(const TCgiSource& source, const TCgiSink& sink);
  // The same for the running process: its environment and standard streams.
  int ExecuteProcessRequest() { return Execute(TCgiSource::Process(), TCgiSink::Process()); }

  const THttpRequest& Request() const { return request_; }
  THttpResponse& Response() { return response_; }
  std::string RequestVariable(std::string_view name, std::string_view default_value = {}) const {
    return request_.Variable(name, default_value);
  }
  // SCRIPT_NAME as the server gave it, and its last path step.
  std::string ExecutablePath() const { return request_.ScriptName(); }
  std::string ExecutableName() const;

  // Writes a template into the page, with the engine's tags as fallback.
  void PutTemplate(const THttpMemoFilter& filter);
  // The engine's own tags.
  void DefaultTag(const std::string& tag, std::string& output, bool& handled) const;

  void Log(std::string_view text) const {
    if (log_) log_->Add(text);
  }
  // The site's switch for the log, once its settings are read (lines held
  // until then go out or are dropped; see TLogWriter).
  void SetLogEnabled(bool enabled) const {
    if (log_) log_->SetEnabled(enabled);
  }

 private:
  void RunEvents();
  void AnswerFailure(int status, std::string_view reason);
  bool SendOnce(const TCgiSink& sink, const std::string& data);

  TLogWriter* log_;
  THttpRequest request_;
  THttpResponse response_;
  std::atomic<bool> sent_{false};
};

}  // namespace web
