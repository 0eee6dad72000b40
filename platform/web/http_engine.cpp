/*
 * Runs one CGI request from reading to answer, with a watchdog that answers in its place when it
 * takes too long. Execute arms the watchdog, reads the request, runs the events or builds a
 * refusal, then sends the response and disarms. The request and the watchdog both claim sent_ by
 * an atomic exchange, so only the first of them writes an answer. With the process's own streams
 * the watchdog is a timer signal whose page and log line are built beforehand; otherwise, or if no
 * timer can be made, it is a thread.
 */
#include "platform/web/http_engine.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

#include "platform/os/process_io.h"
#include "platform/web/escaping.h"

namespace web {

TCgiSink TCgiSink::Process() {
  TCgiSink sink;
  sink.Write = [](std::string_view data) { return plat::WriteStandardOutput(data); };
  sink.Exit = [](int code) { plat::ExitProcessNow(code); };
  sink.StandardStreams = true;
  return sink;
}

namespace {

// What the timer signal needs, made before the request runs: the handler
// may only make async-signal-safe calls.
struct TSignalWatch {
  std::atomic<bool>* claim = nullptr;
  TLogWriter* log = nullptr;
  std::string page;
  // A log line whose leading "YYYY-MM-DD HH:MM:SS" is rewritten on firing.
  std::string line;
  long utcOffset = 0;
};

std::atomic<TSignalWatch*> armedWatch{nullptr};

void PutDigits(char* at, int width, long value) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = char('0' + value % 10);
    value /= 10;
  }
}

// The local time now as "YYYY-MM-DD HH:MM:SS", from the wall clock and the
// offset taken when the watch was armed (localtime_r is not signal-safe).
void StampNow(char* stamp, long utcOffset) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long t = long(now.tv_sec) + utcOffset;
  long days = t / 86400;
  long seconds = t % 86400;
  // Division rounds towards zero, so a time before 1970 needs a borrow: t = -1 gives day 0 and
  // second -1, which become day -1 and second 86399.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const long z = days + 719468;
  // Years are counted from March here, so a leap day falls at the end of a year. For 1970-01-01 z
  // is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10; that gives day 1, month 1 and, with
  // one added for January, year 369 + 1600 + 1.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Such a year does not fit four digits; the line then keeps the stamp it was made with.
  if (year < 0 || year > 9999) return;
  PutDigits(stamp, 4, year);
  PutDigits(stamp + 5, 2, month);
  PutDigits(stamp + 8, 2, day);
  PutDigits(stamp + 11, 2, seconds / 3600);
  PutDigits(stamp + 14, 2, seconds / 60 % 60);
  PutDigits(stamp + 17, 2, seconds % 60);
}

void OnWatchSignal(int) {
  const int savedErrno = errno;
  TSignalWatch* watch = armedWatch.load();
  // The request's own page claimed first: it is going out, let it finish.
  if (watch && !watch->claim->exchange(true)) {
    if (watch->log) {
      // 19 is the length of the stamp, which is overwritten in place without allocating.
      if (watch->line.size() > 19) StampNow(watch->line.data(), watch->utcOffset);
      watch->log->FlushFromSignal(watch->line);
    }
    const char* data = watch->page.data();
    std::size_t left = watch->page.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= std::size_t(n);
    }
    ::_exit(0);
  }
  errno = savedErrno;
}

// A one-shot timer that sends SIGALRM to the thread that armed it.
class TSignalWatchdog {
 public:
  TSignalWatchdog() = default;
  ~TSignalWatchdog() { Cancel(); }
  TSignalWatchdog(const TSignalWatchdog&) = delete;
  TSignalWatchdog& operator=(const TSignalWatchdog&) = delete;

  // False when no timer could be made; nothing is then armed.
  bool Start(std::chrono::milliseconds timeout, TSignalWatch* watch) {
    Cancel();
    struct sigaction action {};
    action.sa_handler = OnWatchSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, &previous_) != 0) return false;
    // Set before the timer exists, so the handler finds the watch however soon the signal comes.
    armedWatch.store(watch);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    itimerspec when{};
    // 2500 ms become 2 s and 500000000 ns. The interval stays zero, so the timer fires once.
    when.it_value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    when.it_value.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      Restore();
      return false;
    }
    armed_ = true;
    if (::timer_settime(timer_, 0, &when, nullptr) != 0) {
      Cancel();
      return false;
    }
    return true;
  }

  void Cancel() {
    if (!armed_) return;
    armed_ = false;
    ::timer_delete(timer_);
    Restore();
  }

 private:
  void Restore() {
    armedWatch.store(nullptr);
    // A signal sent to this thread before the timer went is delivered by
    // now; with nothing armed the handler does nothing, so it may stay in
    // place of the default action (which would end the process).
    if (previous_.sa_handler != SIG_DFL) ::sigaction(SIGALRM, &previous_, nullptr);
  }

  timer_t timer_{};
  bool armed_ = false;
  struct sigaction previous_ {};
};

long LocalUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  return ::localtime_r(&now, &local) ? local.tm_gmtoff : 0;
}

}  // namespace

void TWatchdog::Start(std::chrono::milliseconds timeout, std::function<void()> expire) {
  // Ends an earlier thread first: assigning to a std::thread that is still joinable would
  // terminate the program.
  Cancel();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = false;
  }
  thread_ = std::thread([this, timeout, expire = std::move(expire)] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also catches a Cancel made before the wait began, and ignores spurious
    // wake-ups.
    if (wake_.wait_for(lock, timeout, [this] { return cancelled_; })) return;
    // Released so that Cancel can take the mutex while expire runs; Cancel then waits in join
    // until expire returns, which is why expire must not call Cancel itself.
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
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole path is the name.
  return path.substr(path.find_last_of('/') + 1);
}

int TGeneralHttpEngine::Execute(const TCgiSource& source, const TCgiSink& sink) {
  if (log_) log_->BeginBatch();
  const std::string watchdogText = "Request ended by the watchdog after " + std::to_string(Timeout.count()) + " ms";
  auto watchdogPage = [] {
    THttpResponse page;
    page.SetStatus(503, "Service Unavailable");
    page.Write(ErrorPageHtml(503, "Service Unavailable"));
    return page.Serialize();
  };
  // Declared before both watchdogs: destructors run in reverse order, so the watchdogs are
  // cancelled before the watch and the texts they use go away.
  TSignalWatch watch;
  TSignalWatchdog signalWatchdog;
  TWatchdog watchdog;
  if (Timeout.count() > 0) {
    bool armed = false;
    if (sink.StandardStreams) {
      watch.claim = &sent_;
      watch.log = log_;
      watch.page = watchdogPage();
      if (log_) watch.line = TLogWriter::FormatLine(plat::LocalNow(), log_->RequestTag(), watchdogText);
      watch.utcOffset = LocalUtcOffset();
      armed = signalWatchdog.Start(Timeout, &watch);
    }
    if (!armed) watchdog.Start(Timeout, [this, &sink, &watchdogText, &watchdogPage] {
      Log(watchdogText);
      if (log_) log_->Flush();
      // The process ends here only if this thread won the claim; if the request was first, its own
      // answer goes out.
      if (SendOnce(sink, watchdogPage()) && sink.Exit) sink.Exit(0);
    });
  }

  response_.Clear();
  if (std::optional<TRequestRefusal> refusal = request_.Read(source, Limits)) {
    Log("Request refused: " + refusal->Detail);
    AnswerFailure(refusal->Status, refusal->Reason);
    // Added after AnswerFailure, which clears the response.
    if (refusal->Status == 405) response_.AddHeader("Allow", "GET, HEAD, POST");
  } else {
    RunEvents();
  }
  // A HEAD request runs the same events as a GET, but only its header is sent.
  const bool headOnly = request_.Method() == TRequestMethod::Head;
  // The text is built before SendOnce claims the answer, so a timeout during serialization can
  // still send the 503 page.
  const bool sent = SendOnce(sink, headOnly ? response_.HeaderText() : response_.TakeSerialized());
  signalWatchdog.Cancel();
  watchdog.Cancel();
  if (log_) {
    // A request that ended before the settings said anything keeps its lines.
    log_->ReleaseHeldLines();
    log_->EndBatch();
  }
  return sent ? 0 : 1;
}

void TGeneralHttpEngine::RunEvents() {
  try {
    // A throw here skips OnExecRequest, but the last step below still runs.
    if (OnFirstExecRequest) OnFirstExecRequest(*this);
    if (OnExecRequest) OnExecRequest(*this);
  } catch (const EFailurePage& failure) {
    Log(std::string("Request failed: ") + failure.what());
    AnswerFailure(failure.Status, failure.Reason);
  } catch (const std::exception& error) {
    Log(std::string("Request failed: ") + error.what());
    AnswerFailure(500, "Internal Server Error");
  } catch (...) {
    Log("Request failed: unknown exception");
    AnswerFailure(500, "Internal Server Error");
  }
  try {
    // A failure here is only logged: the response already built is still sent.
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
  // The lines that tell why go out now.
  if (log_) log_->Flush();
}

bool TGeneralHttpEngine::SendOnce(const TCgiSink& sink, const std::string& data) {
  // The claim is kept even if the write fails, so a partly written answer is not followed by a
  // second one.
  if (sent_.exchange(true)) return false;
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
    // A known tag leaves handled as the caller set it; false reports that this method has no text
    // for the tag.
    handled = false;
  }
}

}  // namespace web
