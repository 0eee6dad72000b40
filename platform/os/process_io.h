// What a CGI program needs of its process: the environment, the standard
// streams, its own file name, an append-only log file and an immediate exit.
//
// The web layer reads the request and writes the page only through these
// calls, so that it holds no POSIX call of its own and its tests can put a
// made-up environment and input in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> EnvironmentVariable(const std::string& name);

// Reads up to `count` bytes of standard input, looping over short reads and
// interrupted calls; fewer only at the end of the input. -1 on failure.
std::int64_t ReadStandardInput(void* buffer, std::int64_t count);
// Writes all of `data` to standard output; false when a write fails.
bool WriteStandardOutput(std::string_view data);

// The running program's absolute Linux path (from /proc/self/exe); empty
// when the system does not say.
std::string ProgramPath();

// Ends the process at once with `code`: no destructors, no atexit handlers,
// no stdio flush. Used by a watchdog that must not wait for a stuck thread.
[[noreturn]] void ExitProcessNow(int code);

// Runs the program at the absolute path `program` in place of this process
// (no arguments, this process's environment), with `standardInput` as its
// standard input. Returns only when that could not be done; standard input
// may then have been replaced already.
void ReplaceProcess(const std::string& program, std::string_view standardInput);

// CPU seconds the calling thread has used; for bounds on work that a
// library does on our thread.
double ThreadCpuSeconds();

// What a child program did.
struct ChildResult {
  bool started = false;   // the program could be run
  bool timedOut = false;  // killed at the time bound
  int exitCode = -1;      // its exit status; -1 when killed by a signal
  std::string output;     // its standard output, up to the limit
  bool outputCut = false; // it wrote more than the limit
};

// Runs a program with the argument vector `arguments` (arguments[0] is the
// program: a path, or a name looked up on PATH) and no shell between. Its
// standard input is /dev/null, its error output is dropped, its standard
// output is collected up to `outputLimit` bytes. After `seconds` of wall time
// (or as many seconds of CPU time) it is killed with its whole process group.
// It gets this process's environment without the variables named in
// `withoutVariables`.
ChildResult RunChild(const std::vector<std::string>& arguments, double seconds, std::size_t outputLimit,
                     const std::vector<std::string>& withoutVariables = {});

// A log file opened for appending (O_APPEND|O_CREAT, no link followed, mode
// 0640 before the umask). Each Append is one write(2) of the whole text, so
// lines of several processes appending to one file never interleave within
// a line. Move-only; closes on destruction.
class AppendOnlyFile {
 public:
  AppendOnlyFile() = default;
  ~AppendOnlyFile();
  AppendOnlyFile(AppendOnlyFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AppendOnlyFile& operator=(AppendOnlyFile&& other) noexcept;
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // False (errno left) when the file cannot be opened or made.
  bool Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // False when the text did not go out whole.
  bool Append(std::string_view text);
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace plat
