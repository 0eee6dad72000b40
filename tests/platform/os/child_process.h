// Runs a function in a forked child process and returns its exit code, so
// that share modes and range locks are seen by a real second process. The
// child must reopen files by name: inherited descriptors share our locks.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace lumora_test
