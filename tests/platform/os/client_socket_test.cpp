// The transport's TCP client against listeners on 127.0.0.1 that the tests
// open themselves: bounded waits, whole writes, and a peer that goes away.
#include "platform/os/client_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener on a port the kernel picks; accepts one client.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accept() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 2000) > 0) peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_;
  }
  void ClosePeer() {
    ::close(peer_);
    peer_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

TEST(ClientSocket, ConnectsWritesAndReads) {
  Listener listener;
  ClientSocket socket;
  ASSERT_TRUE(socket.Open("", "127.0.0.1", listener.Port(), "", 2000));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(socket.Write(hello, sizeof hello, 1000), sizeof hello);
  std::uint8_t got[5] = {};
  EXPECT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 5);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 5), std::vector<std::uint8_t>(hello, hello + 5));
  ASSERT_EQ(::send(peer, "ok", 2, 0), 2);
  EXPECT_EQ(socket.WaitForData(1000), ClientSocket::WaitResult::Data);
  std::uint8_t reply[8] = {};
  EXPECT_EQ(socket.Read(reply, sizeof reply), 2u);
  EXPECT_TRUE(socket.Connected());
}

TEST(ClientSocket, SilentPeerEndsTheWaitAtTheTimeout) {
  Listener listener;
  ClientSocket socket;
  ASSERT_TRUE(socket.Open("", "127.0.0.1", listener.Port(), "", 2000));
  ASSERT_GE(listener.Accept(), 0);
  const auto start = Clock::now();
  EXPECT_EQ(socket.WaitForData(100), ClientSocket::WaitResult::TimedOut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(socket.Connected());
}

TEST(ClientSocket, PeerThatNeverReadsEndsAWriteAtTheTimeout) {
  Listener listener;
  ClientSocket socket;
  ASSERT_TRUE(socket.Open("", "127.0.0.1", listener.Port(), "", 2000));
  ASSERT_GE(listener.Accept(), 0);
  // Far more than the kernel buffers on both sides hold.
  const std::vector<std::uint8_t> data(32u << 20, 0x5A);
  const auto start = Clock::now();
  const std::size_t written = socket.Write(data.data(), data.size(), 100);
  EXPECT_LT(written, data.size());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(ClientSocket, ClosedPeerDisconnects) {
  Listener listener;
  ClientSocket socket;
  ASSERT_TRUE(socket.Open("", "127.0.0.1", listener.Port(), "", 2000));
  ASSERT_GE(listener.Accept(), 0);
  listener.ClosePeer();
  EXPECT_EQ(socket.WaitForData(1000), ClientSocket::WaitResult::Data);
  std::uint8_t byte = 0;
  EXPECT_EQ(socket.Read(&byte, 1), 0u);
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(socket.WaitForData(10), ClientSocket::WaitResult::Lost);
}

TEST(ClientSocket, RefusedOrUnusableTargetsLeaveItUnconnected) {
  int freePort = 0;
  {
    Listener gone;
    freePort = gone.Port();
  }
  struct Case {
    const char* name;
    std::string host, address;
    int port;
    std::string service;
  };
  const Case cases[] = {
      {"nothing listens", "", "127.0.0.1", freePort, ""},
      {"no host and no address", "", "", freePort, ""},
      {"address is not numeric", "", "not-an-address", freePort, ""},
      {"unknown service", "", "127.0.0.1", 0, "no-such-service-lumora"},
  };
  for (const Case& c : cases) {
    ClientSocket socket;
    EXPECT_FALSE(socket.Open(c.host, c.address, c.port, c.service, 1000)) << c.name;
    EXPECT_FALSE(socket.Connected()) << c.name;
  }
}

}  // namespace
}  // namespace plat
