// A Python oracle kept running for many questions: Debian's interpreter
// (/usr/bin/python3) runs the script once, and each Ask writes one line to
// its standard input and reads one line of its standard output. The
// interpreter's start-up and imports (Pillow alone costs a third of a
// CPU-second) are paid once per session instead of once per question.
// The script answers every question line with exactly one line, an empty one
// when it has nothing to say; a session whose interpreter is gone answers
// with empty lines, and the test's own comparison fails.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace lumora_test {

class PythonSession {
 public:
  explicit PythonSession(const std::string& script) : folder_("lumora_pysession") {
    const std::string path = folder_.File("session.py");
    std::ofstream(path, std::ios::binary) << script;
    // The test's ends close on exec: another session's interpreter must not
    // hold this one's input open.
    int ask[2], answer[2];
    if (::pipe2(ask, O_CLOEXEC) != 0) return;
    if (::pipe2(answer, O_CLOEXEC) != 0) {
      ::close(ask[0]);
      ::close(ask[1]);
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(ask[0], 0);
      ::dup2(answer[1], 1);
      ::close(ask[0]);
      ::close(ask[1]);
      ::close(answer[0]);
      ::close(answer[1]);
      ::execl("/usr/bin/python3", "python3", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    if (pid < 0) {
      ::close(ask[1]);
      ::close(answer[0]);
      return;
    }
    pid_ = pid;
    ask_ = ::fdopen(ask[1], "w");
    answer_ = ::fdopen(answer[0], "r");
  }
  ~PythonSession() {
    // A forked child of the test leaves the interpreter to its parent.
    if (owner_ != ::getpid()) return;
    if (ask_ != nullptr) std::fclose(ask_);
    if (answer_ != nullptr) std::fclose(answer_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PythonSession(const PythonSession&) = delete;
  PythonSession& operator=(const PythonSession&) = delete;

  // The answer to one question line (without its line end).
  std::string Ask(const std::string& question) {
    if (ask_ == nullptr || answer_ == nullptr || owner_ != ::getpid()) return {};
    // An interpreter that died shows as a closed pipe, not as a signal to
    // the test.
    void (*old)(int) = ::signal(SIGPIPE, SIG_IGN);
    const bool sent = std::fprintf(ask_, "%s\n", question.c_str()) >= 0 && std::fflush(ask_) == 0;
    ::signal(SIGPIPE, old);
    if (!sent) return {};
    std::string line;
    for (int c; (c = std::fgetc(answer_)) != EOF && c != '\n';) line += char(c);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  TempDir folder_;
  pid_t owner_ = ::getpid();
  pid_t pid_ = -1;
  FILE* ask_ = nullptr;
  FILE* answer_ = nullptr;
};

}  // namespace lumora_test
