// A blocking TCP client connection for the engine's remote transport.
//
// Contract:
//   - A failed connect leaves a socket that is simply not connected; nothing
//     raises, and the errno of the failure is left in the thread's last error.
//   - Every wait is bounded by the caller's time-out: a silent or stalled peer
//     never blocks a thread for longer than that.
//   - A peer that closes, or any read or write error, marks the socket not
//     connected. Writes never raise SIGPIPE (MSG_NOSIGNAL).
//   - The transport is plain TCP with no encryption or peer authentication;
//     it belongs on a trusted network only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

class ClientSocket {
 public:
  ClientSocket() = default;
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Connects to host (by name) or, when host is empty, to address (numeric),
  // at service (a name from the services database) or, when service is
  // empty, at port. Tries each resolved address until one answers within
  // timeoutMs. Returns Connected().
  bool Open(const std::string& host, const std::string& address, int port,
            const std::string& service, int timeoutMs);
  bool Connected() const { return fd_ >= 0; }
  void Close();

  enum class WaitResult { Data, TimedOut, Lost };
  // Waits up to timeoutMs for bytes to read (or for the peer to close, which
  // also counts as Data: the next Read then returns 0).
  WaitResult WaitForData(int timeoutMs);

  // Writes all count bytes, waiting up to timeoutMs each time the peer
  // leaves no room. Returns the bytes written: fewer than count after a
  // time-out or a failure (a failure also disconnects).
  std::size_t Write(const std::uint8_t* data, std::size_t count, int timeoutMs);
  // Reads up to count bytes that are ready. Returns 0 when the peer closed or
  // on a failure; both disconnect.
  std::size_t Read(std::uint8_t* data, std::size_t count);

 private:
  bool ConnectOne(const void* address, unsigned addressLength, int family, int timeoutMs);
  int fd_ = -1;
};

}  // namespace plat
