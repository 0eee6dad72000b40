// The thread's last operating-system error.
//
// Every routine of platform/os that fails leaves an errno value here (and in
// errno) before it returns, so that a caller can map it after the fact even
// when clean-up calls have since touched errno. Two Windows conditions have no
// errno of their own and are given fixed stand-ins:
//   - a refused share mode (another open holds the file exclusively): ETXTBSY;
//   - a refused byte-range lock: EAGAIN (fcntl's EACCES is folded into it).
// A successful call does not clear the value, as on Windows.
#pragma once

#include <cerrno>

namespace plat {

inline constexpr int kSharingViolation = ETXTBSY;
inline constexpr int kLockViolation = EAGAIN;

int GetLastOSError();
void SetLastOSError(int error);  // also sets errno

// The socket layer's last error (the same errno on Linux).
int GetLastSocketError();

}  // namespace plat
