// The session component's remote side: the server settings, the connect and
// login on activation, the logout on deactivation, and the login and trace
// callbacks that lead to the component's events.
#include <algorithm>

#include "engine/components/component_errors.h"
#include "engine/components/ldb_session.h"
#include "engine/tables/data_session.h"
#include "engine/tables/remote_transport.h"

namespace ldb {

namespace {

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

void TLDBSession::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an active session.");
}

void TLDBSession::SetSessionType(TSessionType value) {
  if (value == sessionType_) return;
  CheckInactive();
  sessionType_ = value;
}

void TLDBSession::SetRemoteType(TRemoteType value) {
  if (value == remoteType_) return;
  CheckInactive();
  remoteType_ = value;
}

void TLDBSession::SetRemoteHost(const std::string& value) {
  CheckInactive();
  CheckEngineTextLength(value, "The remote host");
  remoteHost_ = value;
}

void TLDBSession::SetRemoteAddress(const std::string& value) {
  CheckInactive();
  CheckEngineTextLength(value, "The remote address");
  remoteAddress_ = value;
}

void TLDBSession::SetRemotePort(std::int32_t value) {
  if (value == remotePort_) return;
  CheckInactive();
  remotePort_ = value;
}

void TLDBSession::SetRemoteService(const std::string& value) {
  CheckInactive();
  CheckEngineTextLength(value, "The remote service");
  remoteService_ = value;
}

void TLDBSession::SetRemoteUser(const std::string& value) {
  CheckInactive();
  CheckEngineTextLength(value, "The remote user");
  remoteUser_ = value;
}

void TLDBSession::SetRemotePassword(const std::string& value) {
  CheckInactive();
  CheckEngineTextLength(value, "The remote password");
  Wipe(remotePassword_);
  remotePassword_ = value;
}

void TLDBSession::SetRemoteTrace(bool value) {
  remoteTrace_ = value;
  if (engine_ && sessionType_ == stRemote) engine_->RemoteTrace = value;
}

// Runs inside activation, under the session lock; a failure is undone by
// the caller's deactivation.
void TLDBSession::StartRemote() {
  TDataSession& engine = *engine_;
  engine.SetUncompressedTransport(remoteType_ == rtLAN);
  engine.RemoteHost = remoteHost_;
  engine.RemoteAddress = remoteAddress_;
  engine.RemotePort = remotePort_;
  engine.RemoteService = remoteService_;
  engine.RemoteTrace = remoteTrace_;
  engine.RemoteUser = remoteUser_;
  engine.RemotePassword = remotePassword_;
  engine.SetRemote(true);
  engine.Connect();
  engine.SetTraceCallback(this, [](void* owner, const std::string& text) {
    auto* session = static_cast<TLDBSession*>(owner);
    if (session->OnRemoteTrace) session->OnRemoteTrace(*session, text);
  });
  engine.SetLoginCallback(this, [](void* owner, std::string& user, std::size_t maxUser, std::size_t maxPassword,
                                   std::string& password) {
    auto* session = static_cast<TLDBSession*>(owner);
    if (!session->OnRemoteLogin) return false;
    bool continueLogin = false;
    session->OnRemoteLogin(*session, user, password, continueLogin);
    // The engine offers fixed room for both; longer answers are refused
    // rather than sent cut.
    if (user.size() > maxUser || password.size() > maxPassword) return false;
    return continueLogin;
  });
  try {
    engine.Login();
  } catch (...) {
    engine.SetLoginCallback(nullptr, nullptr);
    throw;
  }
  engine.SetLoginCallback(nullptr, nullptr);
  engine.SendSessionParams();
}

void TLDBSession::NotifyDatabase(TLDBDatabase& database, bool connected) {
  if (!DatabaseObserver) return;
  try {
    DatabaseObserver(database, connected);
  } catch (...) {
    // Watching is optional; the connection itself stands.
  }
}

void TLDBSession::StopRemote() {
  if (!engine_ || !engine_->Remote()) return;
  TDataSession& engine = *engine_;
  try {
    if (engine.LoggedIn()) engine.Logout();
  } catch (...) {
    // The server is gone; the session ends all the same.
  }
  if (engine.Connected()) engine.Disconnect();
  engine.SetTraceCallback(nullptr, nullptr);
  engine.SetLoginCallback(nullptr, nullptr);
  Wipe(engine.RemotePassword);
  engine.SetRemote(false);
}

}  // namespace ldb
