/*
 * Drives web::TGeneralHttpEngine through whole requests and checks the bytes, exit codes and log
 * lines that result. Most tests build a fake CGI request, hang lambdas on the engine's events,
 * call Execute with the fake's source and sink, and then read the captured output. The timeout
 * tests go further: where a handler never returns, the request runs in a forked child, and the
 * parent judges it by the pipe, the exit status and the log file. Handlers and timeout have to be
 * set before Execute, which runs the request to its end.
 */
#include "platform/web/http_engine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <regex>
#include <vector>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/web/log_writer.h"
#include "tests/platform/web/cgi_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using web_test::Get;
using web_test::Post;

// A file that can't be opened gives an empty string, so a missing log shows up as a failed text
// search in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(HttpEngine, RaisesTheThreeEventsInOrderAndSendsOnePage) {
  // The repeated field checks two rules at once: its values are joined by CRLF, giving
  // "Sky\r\nSea", and the lookup by "keywords" finds "Keywords".
  auto cgi = Get("Keywords=Sky&Keywords=Sea");
  web::TGeneralHttpEngine engine;
  std::string order;
  engine.OnFirstExecRequest = [&](web::TGeneralHttpEngine&) { order += "first "; };
  engine.OnExecRequest = [&](web::TGeneralHttpEngine& e) {
    order += "request ";
    e.Response().Write("<P>" + e.RequestVariable("keywords") + "</P>");
  };
  engine.OnLastExecRequest = [&](web::TGeneralHttpEngine&) { order += "last"; };
  EXPECT_EQ(engine.Execute(cgi.Source(), cgi.Sink()), 0);
  EXPECT_EQ(order, "first request last");
  EXPECT_EQ(*cgi.output, "Content-Type: text/html; charset=iso-8859-1\r\n\r\n<P>Sky\r\nSea</P>");
}

TEST(HttpEngine, RefusedRequestsGetAStatusLineAndNoEvents) {
  struct Case {
    web_test::FakeCgi cgi;
    const char* status;
  };
  // Starts as a valid GET, so that the method is the one thing left to refuse.
  auto put = Get("");
  put.environment["REQUEST_METHOD"] = "DELETE";
  const Case cases[] = {{put, "Status: 405 Method Not Allowed\r\n"},
                        {Post("x", "multipart/form-data"), "Status: 415 Unsupported Media Type\r\n"},
                        {Post(std::string(300000, 'a')), "Status: 413 Content Too Large\r\n"}};
  for (const Case& c : cases) {
    web::TGeneralHttpEngine engine;
    bool ran = false;
    engine.OnExecRequest = [&](web::TGeneralHttpEngine&) { ran = true; };
    engine.Execute(c.cgi.Source(), c.cgi.Sink());
    EXPECT_FALSE(ran);
    EXPECT_NE(c.cgi.output->find(c.status), std::string::npos) << *c.cgi.output;
    // rfind with position 0 matches at the very start or not at all, so this means "begins with":
    // the content type comes before the status line.
    EXPECT_EQ(c.cgi.output->rfind("Content-Type: text/html; charset=iso-8859-1\r\n", 0), 0u);
  }
  EXPECT_NE(cases[0].cgi.output->find("Allow: GET, HEAD, POST\r\n"), std::string::npos);
}

// An uptime monitor's HEAD gets what a GET gets, status and headers, without
// the page: for a page that went well and for one that failed.
TEST(HttpEngine, HeadIsAnsweredAsAGetWithoutItsPage) {
  for (const int status : {200, 503}) {
    std::string pages[2];
    for (const char* method : {"GET", "HEAD"}) {
      auto cgi = Get("Keywords=Sky");
      cgi.environment["REQUEST_METHOD"] = method;
      web::TGeneralHttpEngine engine;
      engine.OnExecRequest = [status](web::TGeneralHttpEngine& e) {
        e.Response().Write("<P>" + e.RequestVariable("Keywords") + "</P>");
        if (status != 200) {
          e.Response().SetStatus(status, "Service Unavailable");
          e.Response().AddHeader("Retry-After", "5");
        }
      };
      // The return value is 0 for the 503 as well: a status chosen by the handler does not count
      // as a failed run.
      EXPECT_EQ(engine.Execute(cgi.Source(), cgi.Sink()), 0);
      // The comparison is used as an index: GET fills pages[0] and HEAD fills pages[1].
      pages[method[0] == 'H'] = *cgi.output;
    }
    // The first blank line ends the headers. Adding 4 steps over its "\r\n\r\n", so the HEAD
    // answer must equal the GET answer up to and including that blank line.
    const std::size_t end = pages[0].find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(pages[0].substr(end + 4), "<P>Sky</P>");
    EXPECT_EQ(pages[1], pages[0].substr(0, end + 4)) << status;
  }
}

TEST(HttpEngine, AFailingHandlerGivesAGenericPageAndLogsTheDetail) {
  lumora_test::TempDir dir("lumora_web");
  web::TLogWriter log;
  ASSERT_TRUE(log.Open(dir.File("x.Log")));
  auto cgi = Get("a=1");
  web::TGeneralHttpEngine engine(&log);
  bool lastRan = false;
  engine.OnExecRequest = [](web::TGeneralHttpEngine& e) {
    e.Response().Write("half a page");
    // The message carries markup, a word and a file path, so a leak of either part into the page
    // is caught below, while the log must hold the text unaltered.
    throw std::runtime_error("SQL error - <b>secret</b> C:\\DB\\KRV_File.DAT");
  };
  engine.OnLastExecRequest = [&](web::TGeneralHttpEngine&) { lastRan = true; };
  engine.Execute(cgi.Source(), cgi.Sink());
  EXPECT_TRUE(lastRan);
  EXPECT_NE(cgi.output->find("Status: 500 Internal Server Error\r\n"), std::string::npos);
  EXPECT_EQ(cgi.output->find("half a page"), std::string::npos);
  EXPECT_EQ(cgi.output->find("secret"), std::string::npos);
  EXPECT_EQ(cgi.output->find("KRV_File"), std::string::npos);
  // The log writer is still open here, so the detail has to have reached the disk during Execute.
  EXPECT_NE(ReadAll(dir.File("x.Log")).find("SQL error - <b>secret</b> C:\\DB\\KRV_File.DAT"), std::string::npos);
}

TEST(HttpEngine, ExecutablePathTagIsEscaped) {
  auto cgi = Get("");
  cgi.environment["SCRIPT_NAME"] = "/cgi-bin/find\"><script>";
  web::TGeneralHttpEngine engine;
  engine.OnExecRequest = [](web::TGeneralHttpEngine& e) {
    web::THttpMemoFilter form("<FORM ACTION=\"%EXECUTABLE_PATH%\">%UNKNOWN%");
    e.PutTemplate(form);
  };
  engine.Execute(cgi.Source(), cgi.Sink());
  EXPECT_NE(cgi.output->find("\r\n\r\n<FORM ACTION=\"/cgi-bin/find&quot;&gt;&lt;script&gt;\">"), std::string::npos)
      << *cgi.output;
  // The name is what follows the last slash of SCRIPT_NAME, and it comes back raw: escaping
  // happens only where the tag is put into the page.
  EXPECT_EQ(engine.ExecutableName(), "find\"><script>");
}

TEST(HttpEngine, WatchdogAnswersARequestThatRunsTooLong) {
  auto cgi = Get("");
  web::TGeneralHttpEngine engine;
  engine.Timeout = std::chrono::milliseconds(100);
  auto exits = cgi.exits;
  engine.OnExecRequest = [&](web::TGeneralHttpEngine& e) {
    e.Response().Write("late page");
    // Stuck until the watchdog's exit (a test stand-in) lets it go.
    for (int i = 0; i < 500 && *exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // This sink's exit only records the call, so the handler gets to return and Execute can report 1
  // for a request that was already answered.
  EXPECT_EQ(engine.Execute(cgi.Source(), cgi.Sink()), 1);
  EXPECT_EQ(*cgi.exits, 1);
  EXPECT_NE(cgi.output->find("Status: 503 Service Unavailable\r\n"), std::string::npos);
  EXPECT_EQ(cgi.output->find("late page"), std::string::npos);
}

TEST(HttpEngine, WithoutATimeoutNoWatchdogRuns) {
  auto cgi = Get("");
  web::TGeneralHttpEngine engine;
  // Zero means no limit, not a limit that has already passed; the 30 ms sleep gives a wrongly
  // started timer time to fire.
  engine.Timeout = std::chrono::milliseconds(0);
  engine.OnExecRequest = [](web::TGeneralHttpEngine& e) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e.Response().Write("slow but whole");
  };
  EXPECT_EQ(engine.Execute(cgi.Source(), cgi.Sink()), 0);
  EXPECT_EQ(*cgi.exits, 0);
  EXPECT_NE(cgi.output->find("slow but whole"), std::string::npos);
}

TEST(HttpEngine, WatchdogEndsAHungProcess) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    auto cgi = Get("");
    web::TGeneralHttpEngine engine;
    engine.Timeout = std::chrono::milliseconds(150);
    engine.OnExecRequest = [](web::TGeneralHttpEngine&) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    web::TCgiSink sink;
    const int fd = pipeFds[1];
    sink.Write = [fd](std::string_view data) { return write(fd, data.data(), data.size()) == ssize_t(data.size()); };
    // Adding 7 tells the endings apart: 7 means the watchdog called Exit with 0, while 99 below
    // means Execute came back.
    sink.Exit = [](int code) { _exit(code + 7); };
    engine.Execute(cgi.Source(), sink);
    _exit(99);
  }
  // The parent must drop its own write end, or read would never report end of file once the child
  // is gone.
  close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  pollfd wait{pipeFds[0], POLLIN, 0};
  while (poll(&wait, 1, 5000) > 0) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, size_t(n));
  }
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(output.rfind("Content-Type: text/html; charset=iso-8859-1\r\nStatus: 503 Service Unavailable\r\n", 0), 0u);
}

}  // namespace

namespace {

// What the child's handler does: wait in sleep, use the processor without a pause, or return
// normally.
enum class TWork { kSleeps, kSpins, kFinishes };

struct TProcessRun {
  // Stays -1 if the pipe can't be made or the child is ended by a signal, which no expected exit
  // code equals.
  int exitCode = -1;
  std::string page;
  std::string log;
};

// A child whose standard output is a pipe answers one request through the
// process's own streams, as lumorafind does, logging to `logPath`; after a
// finished request it lives on past the timeout before ending with 5.
TProcessRun RunProcessRequest(TWork work, const std::string& logPath) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    web::TLogWriter log;
    log.SetRequestTag(42);
    if (!log.Open(logPath)) _exit(2);
    auto cgi = Get("");
    web::TGeneralHttpEngine engine(&log);
    // A finished request gets room to spare on a loaded machine, and the
    // child then outlives its timeout to show the timer is gone.
    const std::chrono::milliseconds timeout(work == TWork::kFinishes ? 600 : 150);
    engine.Timeout = timeout;
    engine.OnExecRequest = [work](web::TGeneralHttpEngine& e) {
      e.Log("Working on it");
      // Volatile makes every increment a real access, so the compiler may not drop the endless
      // loop in kSpins.
      volatile unsigned long spin = 0;
      switch (work) {
        case TWork::kSleeps:
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        case TWork::kSpins:
          for (;;) spin = spin + 1;
        case TWork::kFinishes:
          e.Response().Write("whole page");
          break;
      }
    };
    web::TCgiSink sink = web::TCgiSink::Process();
    engine.Execute(cgi.Source(), sink);
    // For a finished request this waits 600 + 300 = 900 ms, well past the timeout, so a timer left
    // running would end the child with another code than 5.
    std::this_thread::sleep_for(timeout + std::chrono::milliseconds(300));
    // _exit skips the destructors copied from the parent, which would remove the log's folder, and
    // also the log writer's own, so the lines must be in the file by now.
    _exit(5);
  }
  close(pipeFds[1]);
  TProcessRun run;
  char buffer[4096];
  pollfd wait{pipeFds[0], POLLIN, 0};
  // Each wait is limited to 10 seconds. The child's exit closes the pipe, which wakes poll, and
  // read then returns 0.
  while (poll(&wait, 1, 10000) > 0) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.page.append(buffer, size_t(n));
  }
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.log = ReadAll(logPath);
  return run;
}

TEST(HttpEngine, WatchdogOfTheProcessStreamsEndsTheRequestFromATimerSignal) {
  lumora_test::TempDir dir("lumora_watch");
  // getline removes only the "\n", so the pattern asks for the "\r" itself. Group 1 is the time
  // stamp and group 2 the text; 42 is the tag set in the child.
  const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),  42 : (.*)\r)");
  for (TWork work : {TWork::kSleeps, TWork::kSpins, TWork::kFinishes}) {
    SCOPED_TRACE(int(work));
    const std::string logPath = dir.File("find" + std::to_string(int(work)) + ".Log");
    const TProcessRun run = RunProcessRequest(work, logPath);
    std::vector<std::string> texts;
    std::istringstream lines(run.log);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      // The stamp is the local time of writing.
      std::tm stamp{};
      ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &stamp), nullptr);
      // -1 lets mktime work out whether daylight saving applies; the zero from the initialiser
      // would shift summer stamps by an hour.
      stamp.tm_isdst = -1;
      EXPECT_LE(std::abs(std::difftime(std::time(nullptr), std::mktime(&stamp))), 30.0) << l;
      texts.push_back(m[2].str());
    }
    if (work == TWork::kFinishes) {
      EXPECT_EQ(run.exitCode, 5);
      EXPECT_NE(run.page.find("whole page"), std::string::npos);
      EXPECT_EQ(run.page.find("503"), std::string::npos);
      EXPECT_EQ(texts, std::vector<std::string>{"Working on it"});
    } else {
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.page.rfind("Content-Type: text/html; charset=iso-8859-1\r\nStatus: 503 Service Unavailable\r\n", 0),
                0u)
          << run.page;
      // The handler's own line must come out too, ahead of the watchdog's, although the handler
      // never returned. The 150 is the timeout given to the two stuck kinds.
      EXPECT_EQ(texts, (std::vector<std::string>{"Working on it", "Request ended by the watchdog after 150 ms"}));
    }
  }
}

}  // namespace
