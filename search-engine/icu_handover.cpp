// lumorafind linked whole carries no dynamic loader, so it cannot open ICU.
// Catalogues are written in language 0, which needs none; a table in another
// language hands the request, while none of the page has gone out, to
// lumorafind-shared beside it: the same program linked against shared
// libraries, run with the same environment and the body it would have read.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "engine/services/locales.h"
#include "search-engine/request_replay.h"

extern char** environ;

namespace ldb {

void IcuUnreachable() {
  const search::TRequestReplay& replay = search::RequestReplay();
  if (replay.Answered || replay.ProgramFolder.empty()) return;
  const std::string twin = replay.ProgramFolder + "lumorafind-shared";
  if (::access(twin.c_str(), X_OK) != 0) return;
  const int body = ::memfd_create("request-body", MFD_CLOEXEC);
  if (body < 0) return;
  std::size_t done = 0;
  while (done < replay.Body.size()) {
    const ssize_t n = ::write(body, replay.Body.data() + done, replay.Body.size() - done);
    if (n <= 0) {
      ::close(body);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(body, 0, SEEK_SET) != 0 || ::dup2(body, STDIN_FILENO) < 0) {
    ::close(body);
    return;
  }
  ::close(body);
  char* const arguments[] = {const_cast<char*>(twin.c_str()), nullptr};
  ::execve(twin.c_str(), arguments, environ);
  // Not run: the request goes on here, where the language is not available.
}

}  // namespace ldb
