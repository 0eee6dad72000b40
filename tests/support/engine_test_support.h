// Helpers shared by the engine's file and table tests: the error code a call
// ends with, and field descriptors built in one line.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "engine/files/data_file.h"
#include "engine/services/engine_errors.h"
#include "engine/services/shared_files.h"

namespace ldb::enginetest {

// The engine error code `f` throws, or LDB_NONE when it returns.
template <class F>
TErrorCode CodeOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return GetExceptionErrorCode(e);
  }
  return LDB_NONE;
}

inline TFieldDescriptor MakeField(std::uint16_t number, const std::string& name, std::uint8_t type,
                                  std::uint8_t size = 0, std::uint8_t subtype = 0) {
  TFieldDescriptor d;
  d.SetNumber(number);
  d.SetName(name);
  d.SetType(type);
  d.SetSubtype(subtype);
  d.SetDeclaredSize(size);
  return d;
}

// Runs `body` in a forked child that first gives up root (user and group
// 65534) when it has it, so that file and folder permissions bind it as
// they bind everyone else. The child's exit code: body's result, 254 when
// root could not be given up, 255 when body threw; 1000 and up for a signal.
// The folders the child works in must let that user in.
inline int RunUnprivileged(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = 255;
    try {
      // A registry of its own: the inherited one shares the parent's open
      // file descriptions.
      FreeFileList();
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(254);
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace ldb::enginetest
