// A small database server for the transport tests: it listens on 127.0.0.1
// only, on a port the kernel picks, and answers each request frame through a
// responder the test gives. Every wait is bounded, so a broken client can
// fail a test but never hang it. Frames it receives are recorded with their
// payload decompressed (zlib's own uncompress, not ours) and split into items.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ldb::tablestest {

using Bytes = std::vector<std::uint8_t>;

inline void PutLE(Bytes& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}
inline std::uint64_t GetLE(const std::uint8_t* p, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}
inline std::string LE(std::uint64_t value, int size) {
  Bytes b;
  PutLE(b, value, size);
  return std::string(b.begin(), b.end());
}

inline Bytes ZlibCompress(const Bytes& plain) {
  uLongf size = compressBound(uLong(plain.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, plain.data(), uLong(plain.size()), 9) != Z_OK) return {};
  out.resize(size);
  return out;
}

inline Bytes ZlibUncompress(const Bytes& packed, std::size_t limit = 16u << 20) {
  Bytes out(limit);
  uLongf size = uLongf(limit);
  if (uncompress(out.data(), &size, packed.data(), uLong(packed.size())) != Z_OK) return {};
  out.resize(size);
  return out;
}

// Items: each a 4-byte length and the bytes.
inline Bytes JoinItems(const std::vector<std::string>& items) {
  Bytes payload;
  for (const std::string& item : items) {
    PutLE(payload, item.size(), 4);
    payload.insert(payload.end(), item.begin(), item.end());
  }
  return payload;
}

inline Bytes MakeFrame(std::uint16_t code, const Bytes& payload) {
  Bytes frame;
  PutLE(frame, payload.size() + 10, 4);
  PutLE(frame, code, 2);
  PutLE(frame, payload.size(), 4);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

inline Bytes MakeReply(std::uint16_t result, const std::vector<std::string>& items, bool compressed) {
  const Bytes payload = JoinItems(items);
  return MakeFrame(result, compressed ? ZlibCompress(payload) : payload);
}

struct ReceivedFrame {
  int Connection = 0;
  Bytes Raw;                       // exactly as received
  std::uint16_t Code = 0;
  bool Compressed = false;         // the payload was a zlib stream
  Bytes Payload;                   // after decompression
  std::vector<std::string> Items;  // empty when the payload is not a list of items
  bool ItemsValid = false;
};

inline void SplitItems(ReceivedFrame& frame) {
  const Bytes& p = frame.Payload;
  std::size_t at = 0;
  frame.Items.clear();
  while (at + 4 <= p.size()) {
    const std::uint64_t length = GetLE(p.data() + at, 4);
    if (at + 4 + length > p.size()) return;
    frame.Items.emplace_back(reinterpret_cast<const char*>(p.data() + at + 4), std::size_t(length));
    at += 4 + std::size_t(length);
  }
  frame.ItemsValid = at == p.size();
}

struct ServerAction {
  enum Kind { Send, Close, Hang, Nothing } What = Send;
  Bytes Data;  // for Send: bytes to write (a reply, or anything at all)
  static ServerAction Reply(Bytes data) { return {Send, std::move(data)}; }
  static ServerAction CloseNow() { return {Close, {}}; }
  static ServerAction HangUp(Bytes first = {}) { return {Hang, std::move(first)}; }
  static ServerAction NoReply() { return {Nothing, {}}; }
};

class FakeServer {
 public:
  using Responder = std::function<ServerAction(const ReceivedFrame& request)>;

  explicit FakeServer(Responder responder) : responder_(std::move(responder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return port_; }
  int Connections() const { return connections_; }
  // The frames so far, after waiting (at most two seconds) for atLeast of
  // them: the client may finish before the server has read its last frame.
  std::vector<ReceivedFrame> Frames(std::size_t atLeast = 0) {
    for (int waited = 0; waited < 2000; waited += 5) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (frames_.size() >= atLeast) return frames_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    return frames_;
  }
  std::vector<std::uint16_t> Codes() {
    std::vector<std::uint16_t> codes;
    for (const ReceivedFrame& f : Frames()) codes.push_back(f.Code);
    return codes;
  }

 private:
  static constexpr int kPollMs = 20;
  static constexpr int kMaxWaitMs = 5000;

  // Reads exactly count bytes; false on a close, an error or after kMaxWaitMs
  // without a byte once a frame has begun. Before a frame's first byte the
  // connection waits as long as the server runs, as a real server's does: a
  // test that is slow on a loaded machine must not see the client re-connect.
  bool ReadExactly(int fd, std::uint8_t* out, std::size_t count, bool frameBegun = true) {
    std::size_t got = 0;
    int waited = 0;
    while (got < count && !stop_ && waited < kMaxWaitMs) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, kPollMs) <= 0) {
        if (frameBegun || got > 0) waited += kPollMs;
        continue;
      }
      const ssize_t n = ::recv(fd, out + got, count - got, 0);
      if (n <= 0) return false;
      got += std::size_t(n);
    }
    return got == count;
  }

  bool ReadFrame(int fd, ReceivedFrame& frame) {
    std::uint8_t header[10];
    if (!ReadExactly(fd, header, 4, false)) return false;
    const std::uint64_t total = GetLE(header, 4);
    if (total < 10 || total > (64u << 20)) return false;
    frame.Raw.assign(header, header + 4);
    frame.Raw.resize(std::size_t(total));
    if (!ReadExactly(fd, frame.Raw.data() + 4, std::size_t(total) - 4)) return false;
    frame.Code = std::uint16_t(GetLE(frame.Raw.data() + 4, 2));
    const Bytes payload(frame.Raw.begin() + 10, frame.Raw.end());
    // The connect and re-connect frames are never compressed.
    frame.Compressed = compressed_ && frame.Code != 0 && frame.Code != 82 && !payload.empty();
    frame.Payload = frame.Compressed ? ZlibUncompress(payload) : payload;
    SplitItems(frame);
    if ((frame.Code == 82 || frame.Code == 0) && frame.ItemsValid) {
      const std::size_t flagItem = frame.Code == 82 ? 1 : 2;
      if (frame.Items.size() > flagItem && frame.Items[flagItem].size() == 1) {
        nextCompressed_ = frame.Items[flagItem][0] == 0;
      }
    }
    return true;
  }

  void Serve(int fd, int connection) {
    for (int requests = 0; requests < 1000 && !stop_; ++requests) {
      ReceivedFrame frame;
      frame.Connection = connection;
      if (!ReadFrame(fd, frame)) return;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        frames_.push_back(frame);
      }
      ServerAction action = responder_(frame);
      // From the connect reply on, frames follow the client's choice.
      compressed_ = nextCompressed_;
      switch (action.What) {
        case ServerAction::Send:
          if (!action.Data.empty() &&
              ::send(fd, action.Data.data(), action.Data.size(), MSG_NOSIGNAL) != ssize_t(action.Data.size())) {
            return;
          }
          break;
        case ServerAction::Close:
          return;
        case ServerAction::Hang:
          // Send what there is (part of a reply, perhaps), then stay silent until the client gives up and closes, or the test ends.
          if (!action.Data.empty()) ::send(fd, action.Data.data(), action.Data.size(), MSG_NOSIGNAL);
          for (int waited = 0; waited < kMaxWaitMs && !stop_; waited += kPollMs) {
            pollfd entry{fd, POLLIN, 0};
            std::uint8_t byte;
            if (::poll(&entry, 1, kPollMs) > 0 && ::recv(fd, &byte, 1, MSG_PEEK) <= 0) return;
          }
          return;
        case ServerAction::Nothing:
          break;
      }
    }
  }

  void Run() {
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, kPollMs) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      compressed_ = false;
      nextCompressed_ = false;
      Serve(fd, ++connections_);
      ::close(fd);
    }
  }

  Responder responder_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  bool compressed_ = false;
  bool nextCompressed_ = false;
  std::mutex mutex_;
  std::vector<ReceivedFrame> frames_;
  std::thread thread_;
};

}  // namespace ldb::tablestest
