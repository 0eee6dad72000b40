// The engine-level session: the settings every table and cursor of the
// session obeys, the table passwords it knows and the database directories it
// has open.
//
// Invariants:
//   - A session owns its directories; a directory is shared by every opener
//     with the same path (case and a trailing '\' do not matter) and freed when
//     its use count returns to 0 or the session goes.
//   - Used by one thread at a time (the session components serialise session
//     work); nothing here locks.
//   - Passwords are compared byte for byte: a table password is a secret, and
//     a locale comparison could let two different texts match.
//   - A remote session sends what it would do locally to a database server
//     over its transport (remote_transport.h); its request and reply
//     operations are defined in remote_session.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/services/engine_errors.h"
#include "engine/tables/remote_transport.h"

namespace ldb {

class TDataDirectory;

// What a statement does, as a server-flag session is told it.
enum class TStatementClass : std::uint8_t { Select = 0, Insert = 1, Update = 2, Delete = 3, Create = 4, Alter = 5, Drop = 6 };

// The callbacks of a session made for a database server: the server's owner
// gives the directory of the in-memory database and of named databases and
// the flag it keeps per database, and hears what each statement does.
using TDirectoryCallback = std::function<void(void* owner, std::string& directory)>;
using TDatabaseDirectoryCallback =
    std::function<void(void* owner, const std::string& database, std::string& directory)>;
using TDatabaseFlagCallback = std::function<void(void* owner, const std::string& database, bool& flag)>;
using TStatementCheckCallback = std::function<void(void* owner, TStatementClass operation)>;

// How a lock retry waits; tests replace it so that no test sleeps for long.
using TLockSleep = std::function<void(std::uint16_t milliseconds)>;

class TDataSession {
 public:
  explicit TDataSession(std::int32_t serverFlag = 0);
  ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  // ---- settings ----------------------------------------------------------------
  std::uint16_t ProgressSteps() const { return progressSteps_; }
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  std::uint8_t LockRetryCount() const { return lockRetryCount_; }
  std::uint16_t LockWaitTime() const { return lockWaitTime_; }
  std::uint8_t LockProtocol() const { return lockProtocol_; }
  // A change is sent to the server at once when the session is logged in.
  void SetProgressSteps(std::uint16_t value) { ChangeSetting(progressSteps_, value); }
  void SetForceBufferFlush(bool value) { ChangeSetting(forceBufferFlush_, value); }
  void SetStrictChangeDetection(bool value) { ChangeSetting(strictChangeDetection_, value); }
  void SetLockRetryCount(std::uint8_t value) { ChangeSetting(lockRetryCount_, value); }
  void SetLockWaitTime(std::uint16_t value) { ChangeSetting(lockWaitTime_, value); }
  // Older servers do not know LockProtocol: nothing is sent to them.
  void SetLockProtocol(std::uint8_t value) {
    ChangeSetting(lockProtocol_, value, transport_->ServerVersion >= kLockProtocolServerVersion);
  }
  // 100 / ProgressSteps rounded down; 100 when ProgressSteps is 0.
  std::uint16_t GetProgressPercentStep() const;

  const std::string& DefaultDir() const { return defaultDir_; }
  // The private directory, or the default directory when none is set.
  std::string GetPrivateDir() const;
  void SetPrivateDir(const std::string& directory);

  bool Remote() const { return remote_; }
  bool Connected() const { return transport_->Connected; }
  // Ignored while connected.
  void SetRemote(bool value);
  bool UncompressedTransport() const { return uncompressedTransport_; }
  void SetUncompressedTransport(bool value);
  std::int32_t ServerFlag() const { return serverFlag_; }

  std::string RemoteHost;
  std::string RemoteAddress = "127.0.0.1";
  std::int32_t RemotePort = 12005;
  std::string RemoteService;
  std::string RemoteUser;
  std::string RemotePassword;
  bool RemoteTrace = false;

  // Cache sizes the file objects read when they size their caches.
  std::int32_t DataBufferBytes = 16384;
  std::int32_t DataBufferRecords = 8192;
  std::int32_t IndexBufferBytes = 16384;
  std::int32_t BlobBufferBytes = 32768;
  std::int32_t BlobBufferBlocks = 8192;

  // Pause between record and table lock retries (LockWaitTime milliseconds).
  TLockSleep LockSleep;
  // Called when a cursor's cache misses, just before it asks whether other
  // processes changed the table; tests let another process write there.
  // Empty in use.
  std::function<void()> BeforeChangeCheck;

  // ---- table passwords -------------------------------------------------------
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  bool HasPassword(const std::string& password) const;
  std::size_t PasswordCount() const { return passwords_.size(); }

  // ---- remote transport (remote_session.cpp) ----------------------------------
  bool LoggedIn() const { return transport_->LoggedIn; }
  std::int32_t RemoteSessionId() const { return transport_->SessionId; }
  std::int64_t ServerVersion() const { return transport_->ServerVersion; }
  std::chrono::milliseconds ReplyTimeout() const { return transport_->ReplyTimeout; }
  void SetReplyTimeout(std::chrono::milliseconds timeout) { transport_->ReplyTimeout = timeout; }
  // RemoteHost, else RemoteAddress: context text 0 of every transport error.
  std::string GetServerName() const;

  void Connect();
  void Reconnect();
  void EnsureConnected();
  void Disconnect();
  // Raises LDB_REMOTEINVLOGIN after the third refusal, ELDBSilentAbort when
  // the login callback gives up.
  void Login();
  void Logout();
  void SendSessionParams();
  void SetLoginCallback(void* owner, TRemoteLoginCallback callback);
  void SetTraceCallback(void* owner, TRemoteTraceCallback callback);

  // Building a request and reading its reply. Callers hold RequestLock()
  // from BeginRequest until they have read the reply:
  //   std::lock_guard hold(session.RequestLock());
  //   session.EnsureConnected();
  //   session.BeginRequest(REQUEST_GETCURRECORD);
  //   session.AddRequestInt32(cursorHandle);
  //   session.FinishRequest();
  //   session.CallServer();
  //   session.CheckReply();
  //   session.ReadReplyItem(record, recordSize);
  std::recursive_mutex& RequestLock() { return transport_->RequestLock; }
  void SetRequestCode(TRequestCode code) { transport_->Request.SetCode(code); }
  TRequestCode GetRequestCode() const { return transport_->Request.Code(); }
  void BeginRequest() { transport_->Request.Begin(transport_->Request.Code()); }
  void BeginRequest(TRequestCode code) { transport_->Request.Begin(code); }
  void AddRequestItem(const void* bytes, std::uint32_t count) { transport_->Request.AddItem(bytes, count); }
  void AddRequestText(const std::string& text);
  void AddRequestUInt8(std::uint8_t value) { AddRequestItem(&value, 1); }
  void AddRequestUInt16(std::uint16_t value);
  void AddRequestInt32(std::int32_t value);
  void AddRequestInt64(std::int64_t value);
  void FinishRequest();
  void SendRequest();
  void ReceiveReply();
  // Sends and receives; re-connects once and repeats a request that changes
  // nothing on the server. Raises the transport's errors.
  void CallServer();
  // For requests the server may answer with callback requests (reply code
  // LDB_REMOTECALLBACK) before the reply: answer reads one callback's items,
  // sends its response where one is due and receives the next reply. A
  // failed answer leaves the conversation lost, so the session disconnects.
  // After a lost connection the request is sent once more on a new one
  // unless it changes data or server state; sent runs after the request
  // itself (never an answer) has gone out.
  void CallServerAnswering(const std::function<void()>& answer, const std::function<void()>& sent = {});
  TErrorCode GetReplyCode() const { return transport_->Reply.Code(); }
  // Raises the reply's result with the server's six texts when it is not 0.
  void CheckReply();
  // The next item into destination; LDB_UNCOMPRESS when it is missing, runs
  // past the reply or does not fit capacity bytes.
  std::uint32_t ReadReplyItem(void* destination, std::size_t capacity) {
    return transport_->Reply.ReadItem(destination, capacity);
  }
  std::string ReadReplyText(std::size_t maxLength = kMaxReplyTextLength) {
    return transport_->Reply.ReadText(maxLength);
  }
  std::int32_t ReadReplyInt32();
  std::int64_t ReadReplyInt64();
  TRemoteFrame& GetRequestBuffer() { return transport_->Request; }
  const std::vector<std::uint32_t>& LastRequestChunks() const { return transport_->LastRequestChunks; }
  TRemoteFrame& GetReplyBuffer() { return transport_->Reply; }

  // ---- server-flag callbacks ---------------------------------------------------
  // Installed with an owner, removed with an empty callback. The Do calls
  // act only in a session made with the server flag and with the callback
  // installed; otherwise they leave the arguments alone and answer false.
  // What a callback raises reaches the caller.
  void SetDirectoryCallback(void* owner, TDirectoryCallback callback);
  void SetDatabaseDirectoryCallback(void* owner, TDatabaseDirectoryCallback callback);
  void SetDatabaseFlagCallback(void* owner, TDatabaseFlagCallback callback);
  void SetStatementCheckCallback(void* owner, TStatementCheckCallback callback);
  bool DoDirectoryCallback(std::string& directory);
  bool DoDatabaseDirectoryCallback(const std::string& database, std::string& directory);
  bool DoDatabaseFlagCallback(const std::string& database, bool& flag);
  bool DoStatementCheck(TStatementClass operation);

  // ---- databases -------------------------------------------------------------
  TDataDirectory& OpenDatabase(const std::string& name, const std::string& directory,
                               bool noRequest = false);
  // Never raises; an unknown directory is ignored.
  void CloseDatabase(TDataDirectory* directory, bool noRequest = false);
  std::size_t DatabaseCount() const { return databases_.size(); }

 private:
  template <class T>
  void ChangeSetting(T& field, T value, bool send = true) {
    if (field == value) return;
    field = value;
    if (send && transport_ && transport_->LoggedIn) SendSessionParams();
  }
  // A request with one text item (none when text is null); the reply is checked.
  void RemoteSimpleRequest(TRequestCode code, const std::string* text = nullptr);
  TDataDirectory& OpenRemoteDatabase(const std::string& name, bool noRequest);
  void CloseRemoteDatabase(const TDataDirectory& directory);
  void TraceRemote(const std::string& text);
  void OpenSocket(const char* traceVerb);
  void SendConnectRequest();
  void SendReconnectRequest();
  bool TryLogin();
  [[noreturn]] void RaiseTransportError(TErrorCode code);

  std::int32_t serverFlag_;
  std::vector<std::unique_ptr<TDataDirectory>> databases_;
  std::string defaultDir_;
  std::string privateDir_;
  std::uint16_t progressSteps_ = 20;
  std::vector<std::string> passwords_;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  std::uint8_t lockRetryCount_ = 15;
  std::uint16_t lockWaitTime_ = 100;
  std::uint8_t lockProtocol_ = 0;
  bool remote_ = false;
  bool uncompressedTransport_ = true;
  template <class F>
  struct TOwnedCallback {
    void* Owner = nullptr;
    F Callback;
  };
  TOwnedCallback<TDirectoryCallback> directoryCallback_;
  TOwnedCallback<TDatabaseDirectoryCallback> databaseDirectoryCallback_;
  TOwnedCallback<TDatabaseFlagCallback> databaseFlagCallback_;
  TOwnedCallback<TStatementCheckCallback> statementCheck_;
  std::unique_ptr<TRemoteState> transport_ = std::make_unique<TRemoteState>();
};

}  // namespace ldb
