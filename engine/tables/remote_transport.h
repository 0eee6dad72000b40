// The client side of the remote transport: the connection state a remote
// TDataSession carries, its callbacks, and the silent abort of a login that
// the user gave up.
//
// One request at a time per session: the request and reply frames are shared
// by the session's directories, tables and cursors, and the cursor layer
// holds RequestLock() while it builds a request and reads its reply.
//
// Invariants:
//   - After any transport failure the session is disconnected; the next call
//     re-connects (TDataSession::CallServer, TDataSession::EnsureConnected).
//   - A request is sent again after a re-connect only when it changes nothing
//     on the server (IsWriteRequest); a write request's caller gets the
//     connection error instead, since the server may already have done it.
//   - Every wait for the server ends after the reply time-out.
//   - The login password never reaches a trace text or an error context, and
//     the request frame that carried it is overwritten once it is sent.
//   - The transport is plain TCP without encryption: for trusted networks only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tables/remote_frames.h"
#include "platform/os/client_socket.h"

namespace ldb {

// The client's engine version, times 10000.
inline constexpr std::int64_t kClientEngineVersion = 33000;
// What a server that does not give its version is taken to run.
inline constexpr std::int64_t kDefaultServerVersion = 30300;
// Servers from this version on take LockProtocol in the session parameters.
inline constexpr std::int64_t kLockProtocolServerVersion = 30400;
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{300 * 1000};
inline constexpr std::size_t kMaxRemoteUserLength = 255;
inline constexpr std::size_t kMaxRemotePasswordLength = 255;
inline constexpr int kMaxLoginRefusals = 3;

// Fills user and password (at most the given lengths) and returns true to
// try a login with them; false gives up.
using TRemoteLoginCallback = std::function<bool(void* owner, std::string& user, std::size_t maxUser,
                                                std::size_t maxPassword, std::string& password)>;
// Receives one trace text; whatever it throws is swallowed.
using TRemoteTraceCallback = std::function<void(void* owner, const std::string& text)>;

// A cancellation that shows no message: the user gave up the login.
class ELDBSilentAbort : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

struct TRemoteState {
  plat::ClientSocket Socket;
  TRemoteFrame Request;
  TRemoteFrame Reply;
  bool Connected = false;
  bool LoggedIn = false;
  bool Connecting = false;
  std::int32_t SessionId = 0;
  std::int64_t ServerVersion = kDefaultServerVersion;
  std::chrono::milliseconds ReplyTimeout = kDefaultReplyTimeout;
  void* LoginOwner = nullptr;
  TRemoteLoginCallback LoginCallback;
  void* TraceOwner = nullptr;
  TRemoteTraceCallback TraceCallback;
  std::recursive_mutex RequestLock;
  // Sizes of the writes that sent the last request, for diagnostics.
  std::vector<std::uint32_t> LastRequestChunks;
};

}  // namespace ldb
