/*
 * A TCP client connection on a non-blocking descriptor, with poll supplying the time-outs. Open
 * resolves the name and hands the results to ConnectOne in turn until one connects; fd_ then holds
 * the descriptor, and -1 means closed. A connection found lost while waiting, writing or reading
 * is closed on the spot, so later calls return at once until Open succeeds again.
 */
#include "platform/os/client_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/os/last_error.h"

namespace plat {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// poll() restarted after a signal, with the remaining time.
int PollOne(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  for (;;) {
    // A negative time-out would make poll wait forever, so it becomes 0, a check without waiting.
    const int result = ::poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return result;
    return entry.revents;
  }
}

}  // namespace

ClientSocket::~ClientSocket() { Close(); }

void ClientSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ClientSocket::ConnectOne(const void* address, unsigned addressLength, int family, int timeoutMs) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    SetLastOSError(errno);
    return false;
  }
  // The connect itself is non-blocking so that an unreachable host costs at
  // most the time-out, not the kernel's minutes of SYN retries.
  int result = ::connect(fd, static_cast<const sockaddr*>(address), addressLength);
  if (result != 0 && errno == EINPROGRESS) {
    // A refused connect also wakes the poll, so SO_ERROR decides the outcome; if poll reports
    // nothing, error keeps its preset ETIMEDOUT.
    const int events = PollOne(fd, POLLOUT, timeoutMs);
    int error = ETIMEDOUT;
    socklen_t length = sizeof error;
    if (events > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    errno = error;
    result = error == 0 ? 0 : -1;
  }
  if (result != 0) {
    SetLastOSError(errno);
    ::close(fd);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set only on success; the failure paths close the local descriptor and leave fd_ at -1.
  fd_ = fd;
  return true;
}

bool ClientSocket::Open(const std::string& host, const std::string& address, int port,
                        const std::string& service, int timeoutMs) {
  Close();
  const std::string& node = host.empty() ? address : host;
  if (node.empty()) {
    SetLastOSError(EINVAL);
    return false;
  }
  const std::string serviceText = service.empty() ? std::to_string(port) : service;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Without a host the address must be a numeric literal, so no name lookup takes place.
  hints.ai_flags = host.empty() ? AI_NUMERICHOST : 0;
  if (service.empty()) hints.ai_flags |= AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(node.c_str(), serviceText.c_str(), &hints, &found) != 0 || found == nullptr) {
    SetLastOSError(EHOSTUNREACH);
    return false;
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  // The time-out applies to each address: three silent ones at 5000 ms can take about 15 seconds.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (ConnectOne(entry->ai_addr, entry->ai_addrlen, entry->ai_family, timeoutMs)) return true;
  }
  return false;
}

ClientSocket::WaitResult ClientSocket::WaitForData(int timeoutMs) {
  if (fd_ < 0) return WaitResult::Lost;
  const int events = PollOne(fd_, POLLIN, timeoutMs);
  if (events < 0) {
    SetLastOSError(errno);
    Close();
    return WaitResult::Lost;
  }
  if (events == 0) return WaitResult::TimedOut;
  // A hang-up counts as data so that the caller goes on to Read, which takes what is still
  // buffered before meeting the end of the stream.
  if ((events & (POLLIN | POLLHUP)) != 0) return WaitResult::Data;
  Close();  // POLLERR or POLLNVAL without data
  return WaitResult::Lost;
}

// Returns the bytes the kernel accepted, which may be fewer than count. If 4000 of 10000 go out
// and the next wait times out, the result is 4000 and the socket stays open.
std::size_t ClientSocket::Write(const std::uint8_t* data, std::size_t count, int timeoutMs) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < count) {
    const ssize_t written = ::send(fd_, data + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      done += std::size_t(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int events = PollOne(fd_, POLLOUT, timeoutMs);
      if (events > 0 && (events & POLLOUT) != 0) continue;
      SetLastOSError(events == 0 ? ETIMEDOUT : errno);
      break;
    }
    SetLastOSError(written < 0 ? errno : ECONNRESET);
    Close();
  }
  return done;
}

std::size_t ClientSocket::Read(std::uint8_t* data, std::size_t count) {
  // A zero-length recv may return 0, which below would pass for the peer closing.
  if (fd_ < 0 || count == 0) return 0;
  for (;;) {
    const ssize_t got = ::recv(fd_, data, count, MSG_DONTWAIT);
    if (got > 0) return std::size_t(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got < 0) SetLastOSError(errno);
    else SetLastOSError(ECONNRESET);
    Close();
    return 0;
  }
}

}  // namespace plat
