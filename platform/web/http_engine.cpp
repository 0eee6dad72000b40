#include "platform/web/http_engine.h"

#include <exception>

#include "platform/os/process_io.h"
#include "platform/web/escaping.h"

namespace web {

TCgiSink TCgiSink::Process() {
  TCgiSink sink;
  sink.Write = [](std::string_view data) { return plat::WriteStandardOutput(data); };
  sink.Exit = [](int code) { plat::ExitProcessNow(code); };
  return sink;
}

void TWatchdog::Start(std::chrono::milliseconds timeout, std::function<void()> expire) {
  Cancel();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = false;
  }
  thread_ = std::thread([this, timeout, expire = std::move(expire)] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, timeout, [this] { return cancelled_; })) return;
    lock.unlock();
    expire();
  });
}

void TWatchdog::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string TGeneralHttpEngine::ExecutableName() const {
  const std::string path = ExecutablePath();
  return path.substr(path.find_last_of('/') + 1);
}

int TGeneralHttpEngine::Execute(const TCgiSource& source, const TCgiSink& sink) {
  TWatchdog watchdog;
  if (Timeout.count() > 0) watchdog.Start(Timeout, [this, &sink] {
    Log("Request ended by the watchdog after " + std::to_string(Timeout.count()) + " ms");
    THttpResponse page;
    page.SetStatus(503, "Service Unavailable");
    page.Write(ErrorPageHtml(503, "Service Unavailable"));
    if (SendOnce(sink, page.Serialize()) && sink.Exit) sink.Exit(0);
  });

  response_.Clear();
  if (std::optional<TRequestRefusal> refusal = request_.Read(source, Limits)) {
    Log("Request refused: " + refusal->Detail);
    AnswerFailure(refusal->Status, refusal->Reason);
    if (refusal->Status == 405) response_.AddHeader("Allow", "GET, POST");
  } else {
    RunEvents();
  }
  const bool sent = SendOnce(sink, response_.Serialize());
  watchdog.Cancel();
  // A request that ended before the settings said anything keeps its lines.
  if (log_) log_->ReleaseHeldLines();
  return sent ? 0 : 1;
}

void TGeneralHttpEngine::RunEvents() {
  try {
    if (OnFirstExecRequest) OnFirstExecRequest(*this);
    if (OnExecRequest) OnExecRequest(*this);
  } catch (const std::exception& error) {
    Log(std::string("Request failed: ") + error.what());
    AnswerFailure(500, "Internal Server Error");
  } catch (...) {
    Log("Request failed: unknown exception");
    AnswerFailure(500, "Internal Server Error");
  }
  try {
    if (OnLastExecRequest) OnLastExecRequest(*this);
  } catch (const std::exception& error) {
    Log(std::string("Last request step failed: ") + error.what());
  } catch (...) {
    Log("Last request step failed: unknown exception");
  }
}

void TGeneralHttpEngine::AnswerFailure(int status, std::string_view reason) {
  response_.Clear();
  response_.SetStatus(status, reason);
  response_.Write(ErrorPageHtml(status, reason));
}

bool TGeneralHttpEngine::SendOnce(const TCgiSink& sink, const std::string& data) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (sent_) return false;
  sent_ = true;
  return sink.Write && sink.Write(data);
}

void TGeneralHttpEngine::PutTemplate(const THttpMemoFilter& filter) {
  response_.Write(filter.Render(
      [this](const std::string& tag, std::string& output, bool& handled) { DefaultTag(tag, output, handled); }));
}

void TGeneralHttpEngine::DefaultTag(const std::string& tag, std::string& output, bool& handled) const {
  if (tag == "EXECUTABLE_PATH") {
    output += EscapeHtml(ExecutablePath());
  } else {
    handled = false;
  }
}

}  // namespace web
