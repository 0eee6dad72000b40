/*
 * Wraps the system calls by which the program deals with its own process and with others: standard
 * streams, replacing or ending itself, running a child under limits, and appending to a shared
 * file. RunChild resolves the program, prepares its arguments and environment, forks, gathers
 * output through a pipe, then reaps the child and kills what is left of its group. Reads and
 * writes interrupted by a signal are begun again. AppendOnlyFile owns one descriptor, where -1
 * means closed.
 */
#include "platform/os/process_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/os/last_error.h"

namespace plat {

// An unset variable gives nullopt, one set to nothing an empty string.
std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A pipe may hand over less than asked, so this reads on until `count` bytes or the end of input;
// a smaller result therefore means the end. After -1 the buffer may be partly filled.
std::int64_t ReadStandardInput(void* buffer, std::int64_t count) {
  auto* bytes = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(STDIN_FILENO, bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSError(errno);
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// On false, part of the data may already have gone out.
bool WriteStandardOutput(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSError(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ProgramPath() {
  // Read on the stack: the path is short, and a program started for each
  // request would otherwise touch a page of fresh memory for it.
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator and cuts silently, so a result that fills the buffer is treated as
  // cut.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

// Returns only on failure. The input goes into a memory file because a pipe would block once full,
// with nobody reading yet. It must be rewound before the exec, as the duplicated descriptor shares
// its offset and would otherwise start at the end.
void ReplaceProcess(const std::string& program, std::string_view standardInput) {
  const int input = ::memfd_create("standard-input", MFD_CLOEXEC);
  if (input < 0) return;
  std::size_t done = 0;
  while (done < standardInput.size()) {
    const ssize_t n = ::write(input, standardInput.data() + done, standardInput.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(input);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  // dup2 leaves the new descriptor open across the exec.
  if (::lseek(input, 0, SEEK_SET) != 0 || ::dup2(input, STDIN_FILENO) < 0) {
    ::close(input);
    return;
  }
  ::close(input);
  char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execve(program.c_str(), arguments, environ);
}

// Skips exit handlers, static destructors and the flushing of stdio buffers.
void ExitProcessNow(int code) { ::_exit(code); }

// Counts the calling thread only, so a difference makes sense just between two calls on the same
// thread.
double ThreadCpuSeconds() {
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

namespace {

// The program's path: as given when it names a folder, else the first
// executable of that name on PATH.
std::string ProgramOnPath(const std::string& name) {
  // Not checked here: if the file is missing, the exec fails in the child, which then exits with
  // 127.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= folders.size()) {
    std::size_t colon = folders.find(':', from);
    if (colon == std::string::npos) colon = folders.size();
    std::string candidate = folders.substr(from, colon - from);
    // An empty entry in PATH stands for the current directory.
    if (candidate.empty()) candidate = ".";
    candidate += '/';
    candidate.append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return {};
}

}  // namespace

// `started` stays false when there are no arguments, the program is not found, or the pipe or fork
// fails; only the last two set the OS error. The call blocks until the child has ended.
ChildResult RunChild(const std::vector<std::string>& arguments, double seconds, std::size_t outputLimit,
                     const std::vector<std::string>& withoutVariables) {
  ChildResult result;
  if (arguments.empty()) return result;
  const std::string program = ProgramOnPath(arguments[0]);
  if (program.empty()) return result;
  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in a copy of a threaded process.
  std::vector<char*> argv;
  // These pointers borrow the caller's strings, which outlive the exec. execve needs the closing
  // null.
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
    const std::string_view entry(*v);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const std::string& w : withoutVariables) dropped = dropped || name == w;
    if (!dropped) envp.push_back(*v);
  }
  envp.push_back(nullptr);
  // Whole seconds, rounded up and at least 1: 0.2 gives 1, 2.5 gives 3.
  const rlim_t cpu = rlim_t(std::max(1.0, std::ceil(seconds)));
  int pipeEnds[2];
  // Close-on-exec keeps the ends out of programs other threads start meanwhile; a stray write end
  // would hold back the end of output. dup2 clears the flag on the child's standard output.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    SetLastOSError(errno);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    SetLastOSError(errno);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return result;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // The soft limit sends SIGXCPU, which is reported as a timeout below; the hard one, a second
    // later, kills a child that ignores it.
    const rlimit limit{cpu, cpu + 1};
    ::setrlimit(RLIMIT_CPU, &limit);
    const int nothing = ::open("/dev/null", O_RDWR);
    if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0 || ::dup2(nothing, STDERR_FILENO) < 0 ||
        ::dup2(pipeEnds[1], STDOUT_FILENO) < 0)
      ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win the race; both ask the same
  ::close(pipeEnds[1]);
  result.started = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buffer[65536];
  for (;;) {
    // Rounds down, so less than a millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd wait{pipeEnds[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With a limit of 10 and 8 bytes held, a read of 5 adds 2 and sets outputCut. Output that
    // fills the limit exactly is not cut.
    const std::size_t room = outputLimit > result.output.size() ? outputLimit - result.output.size() : 0;
    if (std::size_t(n) > room) {
      result.output.append(buffer, room);
      result.outputCut = true;
      break;
    }
    result.output.append(buffer, std::size_t(n));
  }
  ::close(pipeEnds[0]);
  // A negative pid addresses the whole group. The kill must precede the wait, which would
  // otherwise last as long as the child cares to run.
  if (result.timedOut || result.outputCut) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the program left running in its group ends with it.
  ::kill(-pid, SIGKILL);
  // After death by a signal exitCode keeps its initial value.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) result.timedOut = true;
  return result;
}

AppendOnlyFile::~AppendOnlyFile() { Close(); }

// Takes the descriptor over and leaves the source closed, so only one object ever closes it.
// Without the self check, moving onto itself would close the file.
AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// The former file is closed even if this open fails. O_NOFOLLOW refuses a path whose last part is
// a symbolic link.
bool AppendOnlyFile::Open(const std::string& path) {
  Close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    SetLastOSError(errno);
    return false;
  }
  fd_ = fd;
  return true;
}

// The caller supplies the line end. False without a new OS error means that the file is not open
// or the write was short.
bool AppendOnlyFile::Append(std::string_view text) {
  if (fd_ < 0) return false;
  // One call for the whole line: O_APPEND places it at the end atomically.
  // A short write (full disk) is not retried, since a second write could be
  // separated from the first by another process's line.
  for (;;) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SetLastOSError(errno);
    return n == static_cast<ssize_t>(text.size());
  }
}

void AppendOnlyFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace plat
