// Runs a function in a forked child process and returns its exit code, so
// that share modes and range locks are seen by a real second process. The
// child must reopen files by name: inherited descriptors share our locks.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace lumora_test {

template <typename Body>
int RunInChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body(i) for each i below count in as many processes at once, and
// returns their exit codes in that order (-1 for one that could not start or
// did not exit).
template <typename Body>
std::vector<int> RunInChildren(int count, Body body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body(i));
    children.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    codes.push_back(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

}  // namespace lumora_test
