/*
 * Keeps one error value per thread, set together with errno and held until replaced.
 */
#include "platform/os/last_error.h"

namespace plat {
namespace {
thread_local int lastError = 0;
}  // namespace

int GetLastOSError() { return lastError; }

void SetLastOSError(int error) {
  lastError = error;
  errno = error;
}

int GetLastSocketError() { return errno; }

}  // namespace plat
