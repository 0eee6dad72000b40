// The session component: one engine session (TDataSession) with its settings,
// table passwords and the database components bound to it.
//
// Every session-level engine call of the process runs inside one
// process-wide re-entrant lock (TSessionScope). Re-entry is counted by the
// lock for the thread that holds it, never by the session object: a count
// kept in the object would let a second thread pass while the first is
// inside. Record-level work of datasets and cursors does not take the lock.
//
// The process-wide session list (TLDBSessionList) holds every session in
// creation order; the first one, made on first use and named "Default", is
// the default session: it starts and stops the engine and uses the engine's
// own session, while every other session owns one of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ldb {

class TDataSession;
class TLDBDatabase;
class TLDBDBDataSet;

enum TLockProtocol : std::uint8_t { lpPessimistic = 0, lpOptimistic = 1 };
enum TSessionType : std::uint8_t { stLocal = 0, stRemote = 1 };
enum TRemoteType : std::uint8_t { rtLAN = 0, rtInternet = 1 };

class TLDBSession {
 public:
  // A handler answers whether to try the table again (continue).
  using TPasswordEvent = std::function<void(TLDBSession& sender, bool& continueOpen)>;
  using TNotifyEvent = std::function<void(TLDBSession& sender)>;

  // Adds itself to the session list; owner groups components the way a form does.
  explicit TLDBSession(const void* owner = nullptr);
  // The default session, made by the session list alone.
  class TDefaultTag {
    TDefaultTag() = default;
    friend class TLDBSessionList;
  };
  explicit TLDBSession(TDefaultTag);
  ~TLDBSession();
  TLDBSession(const TLDBSession&) = delete;
  TLDBSession& operator=(const TLDBSession&) = delete;

  const void* Owner() const { return owner_; }
  std::string EngineVersion() const { return "3.30"; }

  bool Active() const { return engine_ != nullptr; }
  void SetActive(bool value) {
    if (value != Active()) SetActiveState(value);
  }
  void SetActiveState(bool value);

  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);

  // The component's own name; an auto-named session follows it.
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  // Names the session "<Name>_<n>" with the lowest free number n (from 1);
  // only on an inactive session that is the only one of its owner.
  bool AutoSessionName() const { return autoNumber_ >= 0; }
  void SetAutoSessionName(bool value);
  bool IsDefault() const { return default_; }

  // ---- settings passed to the engine session ------------------------------------------
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& folder);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  // Bytes of cached pages each index of a table may keep (a page per 8 KB);
  // tables opened afterwards use it. A reader that looks up many keys at
  // random keeps the upper levels of the trees with a larger value.
  std::int32_t IndexBufferBytes() const { return indexBufferBytes_; }
  void SetIndexBufferBytes(std::int32_t value);
  // Bytes of records each table's data file may cache (and hold in the runs
  // a walk reads ahead, which grow up to half of it); tables opened
  // afterwards use it. A reader that walks large tables reads them in fewer,
  // larger calls with a larger value.
  std::int32_t DataBufferBytes() const { return dataBufferBytes_; }
  void SetDataBufferBytes(std::int32_t value);
  std::uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(std::uint8_t value);
  std::uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(std::uint16_t value);
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);
  // Values above 100 are ignored.
  std::uint16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(std::uint16_t value);
  bool KeepConnections = true;

  // ---- remote sessions (ldb_session_remote.cpp) -----------------------------------------
  // Every remote setting may change only while the session is inactive;
  // texts longer than 255 characters are refused, never cut.
  using TRemoteLoginEvent =
      std::function<void(TLDBSession& sender, std::string& user, std::string& password, bool& continueLogin)>;
  using TRemoteTraceEvent = std::function<void(TLDBSession& sender, const std::string& text)>;

  TSessionType SessionType() const { return sessionType_; }
  void SetSessionType(TSessionType value);
  TRemoteType RemoteType() const { return remoteType_; }
  void SetRemoteType(TRemoteType value);
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(const std::string& value);
  std::int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(std::int32_t value);
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(const std::string& value);
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& value);
  void SetRemotePassword(const std::string& value);
  // The trace flag may change at any time; the engine reads it per request.
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value);

  // Asked when the server wants a login; without a handler the login is given up.
  TRemoteLoginEvent OnRemoteLogin;
  // Receives each trace line (passwords never appear in them).
  TRemoteTraceEvent OnRemoteTrace;

  TPasswordEvent OnPassword;
  TNotifyEvent OnStartup;

  // ---- passwords (activate the session when needed) ------------------------------------
  // A password longer than 255 characters is refused, never cut.
  void AddPassword(const std::string& password);
  void DeletePassword(const std::string& password);
  void DeleteAllPasswords();

  // ---- the session lock -------------------------------------------------------------------
  // Takes the process-wide session lock and makes this session's engine
  // session the current one, activating the session when it is inactive.
  void EnterSession();
  void LeaveSession();

  // The engine session; raises when the session is inactive.
  TDataSession& Engine() const;

  // ---- databases --------------------------------------------------------------------------
  TLDBDatabase& OpenDatabase(const std::string& name, const void* requester);
  void CloseDatabase(TLDBDatabase& database);
  TLDBDatabase* FindDatabase(const std::string& name) const;
  TLDBDatabase* FindDatabaseForOwner(const std::string& name, const void* owner) const;
  const std::vector<TLDBDatabase*>& Databases() const { return databases_; }
  // Called by database components when they bind and unbind.
  void RegisterDatabase(TLDBDatabase& database);
  void UnregisterDatabase(TLDBDatabase& database);

  // The callback every cursor opened through this session's databases gets:
  // OnPassword when assigned, else "no" (the engine then gives the table
  // up); there is never a dialog.
  bool PasswordCallback();

  // Told when a bound database connects (true) and before it disconnects
  // (false); what it throws is swallowed, a watcher never stops the database.
  using TDatabaseObserver = std::function<void(TLDBDatabase& database, bool connected)>;
  TDatabaseObserver DatabaseObserver;
  void NotifyDatabase(TLDBDatabase& database, bool connected);

  // The process-wide session lock (re-entrant per thread).
  static std::recursive_mutex& SessionLock();

 private:
  template <class T>
  void ChangeSetting(T& field, T value, void (TDataSession::*set)(T));
  void Activate();
  void Deactivate();
  void PassSettings();
  void CheckInactive() const;
  void StartRemote();
  void StopRemote();

  const void* owner_;
  std::string sessionName_;
  std::string name_;
  int autoNumber_ = -1;
  bool renaming_ = false;
  bool default_ = false;
  std::string privateDir_;
  bool strictChangeDetection_ = false;
  bool forceBufferFlush_ = false;
  std::int32_t indexBufferBytes_ = 16384;
  std::int32_t dataBufferBytes_ = 16384;
  std::uint8_t lockRetryCount_ = 15;
  std::uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = lpPessimistic;
  std::uint16_t progressSteps_ = 20;
  TSessionType sessionType_ = stLocal;
  TRemoteType remoteType_ = rtLAN;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  std::int32_t remotePort_ = 12005;
  std::string remoteService_;
  std::string remoteUser_;
  std::string remotePassword_;
  bool remoteTrace_ = false;
  TDataSession* engine_ = nullptr;
  std::unique_ptr<TDataSession> ownEngine_;
  std::vector<TLDBDatabase*> databases_;
  std::vector<std::unique_ptr<TLDBDatabase>> temporaryDatabases_;

  friend class TLDBSessionList;
};

// Holds the session lock for one session's engine work.
class TSessionScope {
 public:
  explicit TSessionScope(TLDBSession& session) : session_(session) { session_.EnterSession(); }
  ~TSessionScope() { session_.LeaveSession(); }
  TSessionScope(const TSessionScope&) = delete;
  TSessionScope& operator=(const TSessionScope&) = delete;

 private:
  TLDBSession& session_;
};

class TLDBSessionList {
 public:
  static TLDBSessionList& Instance();
  // The list without making the default session (used while making it).
  static TLDBSessionList& Raw();
  ~TLDBSessionList();

  void AddSession(TLDBSession& session);
  void RemoveSession(TLDBSession& session);
  // Empty name: the default session; otherwise by name without regard to case.
  TLDBSession* FindSession(const std::string& name);
  // As FindSession; an unknown name raises "Session name %s is not valid."
  TLDBSession& GetSession(const std::string& name);
  std::size_t Count();
  // Auto-session numbers: the lowest free one is taken, and given back.
  int TakeAutoNumber();
  void ReleaseAutoNumber(int number);
  // True when another session has the owner (an auto-named one, when asked).
  bool OwnerHasSession(const void* owner, const TLDBSession* except, bool autoNamedOnly);
  // The auto-named session of an owner, if it has one.
  TLDBSession* FindAutoSession(const void* owner);
  // Datasets and databases with an owner, so that an auto-named session can
  // hand its name to the components beside it.
  void AddOwned(TLDBDBDataSet& dataset);
  void RemoveOwned(TLDBDBDataSet& dataset);
  void AddOwned(TLDBDatabase& database);
  void RemoveOwned(TLDBDatabase& database);
  void RenameOwned(const void* owner, const std::string& sessionName);

 private:
  TLDBSessionList();
  std::mutex lock_;
  std::vector<TLDBSession*> sessions_;
  std::vector<bool> autoNumbers_;
  std::vector<TLDBDBDataSet*> ownedDataSets_;
  std::vector<TLDBDatabase*> ownedDatabases_;
  std::unique_ptr<TLDBSession> default_;
};

TLDBSession& GetDefaultSession();

// True for an empty name and for one holding ':' or '\' (a folder, not an alias).
bool NameIsPath(const std::string& name);

}  // namespace ldb
