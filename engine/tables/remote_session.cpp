// The remote operations of TDataSession: connecting, logging in, and moving
// request and reply frames over the session's socket.
//
// Every wait ends after the reply time-out; every failure on the socket
// disconnects and raises LDB_REMOTECOMMLOST (LDB_REMOTECONNECT while
// connecting) with the server's name as the only context, so no item of a
// request (a password) can reach an error text.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "engine/services/engine_exception.h"
#include "engine/tables/data_session.h"
#include "platform/os/system.h"

namespace ldb {

namespace {

int TimeoutMs(std::chrono::milliseconds timeout) {
  return int(std::clamp<std::int64_t>(timeout.count(), 0, 24LL * 3600 * 1000));
}

// Clears the flag however the scope ends.
class TConnectingScope {
 public:
  explicit TConnectingScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~TConnectingScope() { flag_ = false; }
  TConnectingScope(const TConnectingScope&) = delete;
  TConnectingScope& operator=(const TConnectingScope&) = delete;

 private:
  bool& flag_;
};

// Overwrites a request frame that held a password however the scope ends.
class TFrameWipe {
 public:
  explicit TFrameWipe(TRemoteFrame& frame) : frame_(frame) {}
  ~TFrameWipe() { frame_.Wipe(); }
  TFrameWipe(const TFrameWipe&) = delete;
  TFrameWipe& operator=(const TFrameWipe&) = delete;

 private:
  TRemoteFrame& frame_;
};

std::string ClientIdentity() { return plat::ComputerName() + std::to_string(plat::ProcessId()); }

std::uint32_t ElapsedSince(std::uint32_t start) { return plat::TickCount() - start; }

}  // namespace

std::string TDataSession::GetServerName() const { return RemoteHost.empty() ? RemoteAddress : RemoteHost; }

void TDataSession::TraceRemote(const std::string& text) {
  if (!RemoteTrace || !transport_->TraceCallback) return;
  try {
    transport_->TraceCallback(transport_->TraceOwner, text);
  } catch (...) {
    // A trace must never change what the transport does.
  }
}

void TDataSession::RaiseTransportError(TErrorCode code) {
  Disconnect();
  RaiseEngineError(code, GetServerName());
}

void TDataSession::SetLoginCallback(void* owner, TRemoteLoginCallback callback) {
  transport_->LoginOwner = callback ? owner : nullptr;
  transport_->LoginCallback = std::move(callback);
}

void TDataSession::SetTraceCallback(void* owner, TRemoteTraceCallback callback) {
  transport_->TraceOwner = callback ? owner : nullptr;
  transport_->TraceCallback = std::move(callback);
}

// ---- connection ---------------------------------------------------------------------

void TDataSession::OpenSocket(const char* traceVerb) {
  const std::uint32_t start = plat::TickCount();
  const bool opened =
      transport_->Socket.Open(RemoteHost, RemoteAddress, RemotePort, RemoteService, TimeoutMs(transport_->ReplyTimeout));
  if (!opened) RaiseTransportError(LDB_REMOTECONNECT);
  transport_->Connected = true;
  if (!RemoteTrace) return;
  const std::string& host = RemoteHost.empty() ? RemoteAddress : RemoteHost;
  const std::string target = RemoteService.empty() ? "port " + std::to_string(RemotePort)
                                                   : "service " + RemoteService;
  TraceRemote(std::string(traceVerb) + " to " + target + " at host " + host + " completed in " +
              std::to_string(ElapsedSince(start)) + " msecs");
}

void TDataSession::Connect() {
  if (transport_->Connected) return;
  transport_->SessionId = 0;
  OpenSocket("Connection");
  SendConnectRequest();
}

void TDataSession::SendConnectRequest() {
  TConnectingScope connecting(transport_->Connecting);
  BeginRequest(REQUEST_CONNECTPARAMS);
  AddRequestInt64(kClientEngineVersion);
  AddRequestUInt8(uncompressedTransport_ ? 1 : 0);
  AddRequestText(ClientIdentity());
  AddRequestInt32(std::int32_t(plat::ThreadId()));
  FinishRequest();
  SendRequest();
  ReceiveReply();
  if (GetReplyCode() != 0) RaiseTransportError(GetReplyCode());
  try {
    transport_->SessionId = ReadReplyInt32();
    transport_->ServerVersion = transport_->Reply.HasItem() ? ReadReplyInt64() : kDefaultServerVersion;
  } catch (const ELDBEngineError&) {
    // A server that cannot say who we are is no server to keep talking to.
    Disconnect();
    throw;
  }
}

void TDataSession::Reconnect() {
  if (transport_->Connected) return;
  OpenSocket("Re-connection");
  SendReconnectRequest();
}

void TDataSession::SendReconnectRequest() {
  TConnectingScope connecting(transport_->Connecting);
  // The caller's request is kept, so that it can be sent again afterwards.
  TRemoteFrame kept = transport_->Request;
  try {
    BeginRequest(REQUEST_RECONNECT);
    AddRequestInt64(kClientEngineVersion);
    AddRequestInt32(transport_->SessionId);
    AddRequestUInt8(uncompressedTransport_ ? 1 : 0);
    AddRequestText(ClientIdentity());
    AddRequestInt32(std::int32_t(plat::ThreadId()));
    FinishRequest();
    SendRequest();
    ReceiveReply();
  } catch (...) {
    transport_->Request = std::move(kept);
    throw;
  }
  transport_->Request = std::move(kept);
  if (GetReplyCode() != 0) RaiseTransportError(GetReplyCode());
}

void TDataSession::EnsureConnected() {
  if (!transport_->Connected) Reconnect();
}

void TDataSession::Disconnect() {
  transport_->Socket.Close();
  transport_->Connected = false;
}

bool TDataSession::TryLogin() {
  BeginRequest(REQUEST_LOGIN);
  AddRequestText(RemoteUser);
  AddRequestText(RemotePassword);
  FinishRequest();
  {
    // The frame holds the password in clear.
    const TFrameWipe wipe(transport_->Request);
    SendRequest();
  }
  ReceiveReply();
  const TErrorCode result = GetReplyCode();
  if (result == 0) return true;
  if (result != LDB_REMOTEINVLOGIN) {
    Disconnect();
    RaiseEngineError(result, GetServerName(), RemoteUser);
  }
  return false;
}

void TDataSession::Login() {
  int refusals = 0;
  bool ask = RemoteUser.empty() || RemotePassword.empty();
  for (;;) {
    if (ask) {
      std::string user = RemoteUser;
      std::string password = RemotePassword;
      const bool proceed = transport_->LoginCallback &&
                           transport_->LoginCallback(transport_->LoginOwner, user, kMaxRemoteUserLength,
                                                  kMaxRemotePasswordLength, password);
      if (!proceed) {
        Disconnect();
        throw ELDBSilentAbort();
      }
      RemoteUser = user.substr(0, kMaxRemoteUserLength);
      RemotePassword = password.substr(0, kMaxRemotePasswordLength);
      std::fill(password.begin(), password.end(), '\0');
    }
    if (TryLogin()) {
      transport_->LoggedIn = true;
      return;
    }
    std::fill(RemotePassword.begin(), RemotePassword.end(), '\0');
    RemoteUser.clear();
    RemotePassword.clear();
    if (++refusals >= kMaxLoginRefusals) {
      Disconnect();
      RaiseEngineError(LDB_REMOTEINVLOGIN, GetServerName(), RemoteUser);
    }
    ask = true;
  }
}

void TDataSession::Logout() {
  if (!transport_->Connected) return;
  BeginRequest(REQUEST_LOGOUT);
  FinishRequest();
  try {
    try {
      SendRequest();
    } catch (const ELDBEngineError&) {
      Reconnect();
      SendRequest();
    }
  } catch (...) {
    transport_->LoggedIn = false;
    Disconnect();
    throw;
  }
  transport_->LoggedIn = false;
  Disconnect();
}

void TDataSession::SendSessionParams() {
  std::lock_guard<std::recursive_mutex> hold(transport_->RequestLock);
  EnsureConnected();
  BeginRequest(REQUEST_SESSIONPARAMS);
  AddRequestUInt8(forceBufferFlush_ ? 1 : 0);
  AddRequestUInt8(strictChangeDetection_ ? 1 : 0);
  AddRequestUInt8(lockRetryCount_);
  AddRequestUInt16(lockWaitTime_);
  if (transport_->ServerVersion >= kLockProtocolServerVersion) AddRequestUInt8(lockProtocol_);
  AddRequestUInt16(progressSteps_);
  FinishRequest();
  CallServer();
  CheckReply();
}

// ---- requests --------------------------------------------------------------------------

void TDataSession::AddRequestText(const std::string& text) {
  if (text.size() > kMaxFrameSize) RaiseEngineError(LDB_REMOTEINVREQUEST, GetServerName());
  AddRequestItem(text.data(), std::uint32_t(text.size()));
}

void TDataSession::AddRequestUInt16(std::uint16_t value) {
  std::uint8_t bytes[2];
  base::StoreLE16(bytes, value);
  AddRequestItem(bytes, 2);
}

void TDataSession::AddRequestInt32(std::int32_t value) {
  std::uint8_t bytes[4];
  base::StoreLE32(bytes, std::uint32_t(value));
  AddRequestItem(bytes, 4);
}

void TDataSession::AddRequestInt64(std::int64_t value) {
  std::uint8_t bytes[8];
  base::StoreLE32(bytes, std::uint32_t(std::uint64_t(value)));
  base::StoreLE32(bytes + 4, std::uint32_t(std::uint64_t(value) >> 32));
  AddRequestItem(bytes, 8);
}

void TDataSession::FinishRequest() { transport_->Request.Finish(!uncompressedTransport_ && !transport_->Connecting); }

std::int32_t TDataSession::ReadReplyInt32() {
  std::uint8_t bytes[4];
  if (ReadReplyItem(bytes, 4) != 4) RaiseEngineError(LDB_UNCOMPRESS);
  return std::int32_t(base::LoadLE32(bytes));
}

std::int64_t TDataSession::ReadReplyInt64() {
  std::uint8_t bytes[8];
  if (ReadReplyItem(bytes, 8) != 8) RaiseEngineError(LDB_UNCOMPRESS);
  return std::int64_t(std::uint64_t(base::LoadLE32(bytes)) | std::uint64_t(base::LoadLE32(bytes + 4)) << 32);
}

void TDataSession::SendRequest() {
  const std::uint32_t start = plat::TickCount();
  TRemoteFrame& request = transport_->Request;
  const std::uint32_t total = request.Total();
  std::uint32_t written = 0;
  transport_->LastRequestChunks.clear();
  while (transport_->Connected && transport_->Socket.Connected() && written < total) {
    const std::size_t chunk = std::min<std::size_t>(total - written, kTransportChunkSize);
    const std::size_t sent = transport_->Socket.Write(request.Data() + written, chunk, TimeoutMs(transport_->ReplyTimeout));
    if (sent > 0) transport_->LastRequestChunks.push_back(std::uint32_t(sent));
    written += std::uint32_t(sent);
    if (sent < chunk) break;
  }
  if (written < total) RaiseTransportError(LDB_REMOTECOMMLOST);  // "Send request error"
  TraceRemote("Send request - Code: " + RequestCodeName(request.Code()) + " Size: " + std::to_string(total) +
              " Total Time: " + std::to_string(ElapsedSince(start)) + " msecs");
}

void TDataSession::ReceiveReply() {
  const std::uint32_t start = plat::TickCount();
  TRemoteFrame& reply = transport_->Reply;
  plat::ClientSocket& socket = transport_->Socket;
  const int timeout = TimeoutMs(transport_->ReplyTimeout);
  // Waits for the next bytes; a silent server ends the wait after the
  // time-out, as a lost connection does ("Receive reply error").
  auto waitForData = [&]() {
    if (!transport_->Connected || socket.WaitForData(timeout) != plat::ClientSocket::WaitResult::Data) {
      RaiseTransportError(LDB_REMOTECOMMLOST);
    }
  };
  std::uint32_t got = 0;
  reply.Reserve(kFrameHeaderSize);
  while (got < 4) {
    waitForData();
    const std::size_t n = socket.Read(reply.Data() + got, 4 - got);
    if (n == 0) RaiseTransportError(LDB_REMOTECOMMLOST);
    got += std::uint32_t(n);
  }
  const std::uint32_t total = base::LoadLE32(reply.Data());
  if (total < kFrameHeaderSize || total > kMaxFrameSize) RaiseTransportError(LDB_REMOTECOMMLOST);
  while (got < total) {
    waitForData();
    const std::size_t chunk = std::min<std::size_t>(total - got, kTransportChunkSize);
    // The buffer grows with the bytes that arrive, not with what the header
    // claims, so a lying header costs no memory.
    reply.Reserve(std::size_t(got) + chunk);
    const std::size_t n = socket.Read(reply.Data() + got, chunk);
    if (n == 0) RaiseTransportError(LDB_REMOTECOMMLOST);
    got += std::uint32_t(n);
  }
  reply.SetTotal(total);
  if (!reply.LoadHeader()) RaiseTransportError(LDB_REMOTECOMMLOST);
  if (!uncompressedTransport_ && !transport_->Connecting) {
    try {
      reply.DecompressPayload();
    } catch (const ELDBEngineError&) {
      RaiseTransportError(LDB_REMOTECOMMLOST);
    }
  }
  const std::string resultName = reply.Code() == 0 ? "LDB_NONE" : ErrorCodeName(reply.Code());
  TraceRemote("Receive reply - Code: " + resultName + " Size: " + std::to_string(reply.Total()) +
              " Total Time: " + std::to_string(ElapsedSince(start)) + " msecs");
}

void TDataSession::CallServer() {
  // Nothing has been sent on a connection that is already known to be gone,
  // so connecting first is safe for every request.
  if (!transport_->Connected) Reconnect();
  try {
    SendRequest();
    ReceiveReply();
    return;
  } catch (const ELDBEngineError&) {
    if (IsWriteRequest(GetRequestCode())) throw;
  }
  Reconnect();
  SendRequest();
  ReceiveReply();
}

namespace {

// A server that keeps sending callbacks instead of its reply is broken: the
// wait ends after this many.
constexpr int kMaxCallbacksPerReply = 1000000;

}  // namespace

void TDataSession::CallServerAnswering(const std::function<void()>& answer, const std::function<void()>& sent) {
  if (!transport_->Connected) Reconnect();
  // The frame is kept: callback answers and the re-connect reuse the buffer.
  TRemoteFrame& request = transport_->Request;
  const TRequestCode code = request.Code();
  const std::vector<std::uint8_t> kept(request.Data(), request.Data() + request.Total());
  auto exchange = [&] {
    SendRequest();
    if (sent) sent();
    ReceiveReply();
    for (int callbacks = 0; GetReplyCode() == LDB_REMOTECALLBACK; ++callbacks) {
      if (callbacks >= kMaxCallbacksPerReply) {
        Disconnect();
        RaiseEngineError(LDB_REMOTECALLBACKERR, GetServerName());
      }
      try {
        answer();
      } catch (...) {
        // The server still waits for its answer, or the callback's items were
        // damaged: the next request starts on a fresh connection.
        Disconnect();
        throw;
      }
    }
  };
  try {
    exchange();
    return;
  } catch (const ELDBEngineError& error) {
    // Only a lost connection is worth a second try, and never for a request
    // the server may already have carried out.
    if (error.ErrorCode != LDB_REMOTECOMMLOST || transport_->Connected || IsWriteRequest(code)) throw;
  }
  Reconnect();
  request.Begin(code);
  request.Reserve(kept.size());
  std::memcpy(request.Data(), kept.data(), kept.size());
  request.SetTotal(std::uint32_t(kept.size()));
  exchange();
}

void TDataSession::CheckReply() {
  const TErrorCode result = GetReplyCode();
  if (result == 0) return;
  TRemoteFrame& reply = transport_->Reply;
  reply.SetPosition(kFrameHeaderSize);
  // The server's texts, as many as it sent, each cut to 255 characters; a
  // missing or damaged one reads as empty so that the server's own code
  // still reaches the caller.
  std::string texts[6];
  const std::uint64_t end = std::uint64_t(kFrameHeaderSize) + reply.PayloadLength();
  for (std::string& text : texts) {
    if (!reply.HasItem()) break;
    const std::uint32_t at = reply.Position();
    const std::uint64_t length = base::LoadLE32(reply.Data() + at);
    if (std::uint64_t(at) + 4 + length > end) break;
    text.assign(reinterpret_cast<const char*>(reply.Data() + at + 4),
                std::size_t(std::min<std::uint64_t>(length, kMaxReplyTextLength)));
    reply.SetPosition(std::uint32_t(at + 4 + length));
  }
  RaiseEngineError(result, GetServerName(), texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]);
}

void TDataSession::RemoteSimpleRequest(TRequestCode code, const std::string* text) {
  std::lock_guard<std::recursive_mutex> hold(transport_->RequestLock);
  EnsureConnected();
  BeginRequest(code);
  if (text != nullptr) AddRequestText(*text);
  FinishRequest();
  {
    // The text is a table password.
    const TFrameWipe wipe(transport_->Request);
    CallServer();
  }
  CheckReply();
}

}  // namespace ldb
