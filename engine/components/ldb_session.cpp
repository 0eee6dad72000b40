/*
 * Turns a session component into a running engine session and back, and looks after the databases
 * bound to it. Settings are plain fields until activation, which obtains an engine session, hands
 * the fields over and connects when the session is remote; from then on a setter also passes its
 * value on. Deactivation goes the other way: databases, remote link, engine session. The list's
 * lock_ is not re-entrant and guards only its vectors, while SessionLock() covers engine work and
 * may be taken again by the thread holding it. The list keeps bare pointers, so sessions add and
 * remove themselves.
 */
#include "engine/components/ldb_session.h"

#include <algorithm>

#include "base/text.h"
#include "engine/components/component_errors.h"
#include "engine/components/ldb_database.h"
#include "engine/tables/data_session.h"
#include "engine/tables/engine_start.h"
#include "engine/tables/library_globals.h"

namespace ldb {

// ---- session list ----------------------------------------------------------------------------

TLDBSessionList::TLDBSessionList() {
  // The engine's own process state must outlive this list, whose end stops
  // the engine: touching it here builds it first, so it is destroyed last.
  (void)EngineStarted();
  (void)LibraryGlobalsExist();
}

TLDBSessionList::~TLDBSessionList() {
  try {
    std::vector<TLDBSession*> others;
    {
      // lock_ must be free again before the loop and the reset below: destroying the default
      // session ends in RemoveSession, which takes it.
      std::lock_guard<std::mutex> guard(lock_);
      others = sessions_;
    }
    // Sessions owned elsewhere are only deactivated; the default one goes last.
    for (auto it = others.rbegin(); it != others.rend(); ++it)
      if (*it != default_.get()) (*it)->SetActive(false);
    // The others had to go first because their Deactivate looks up the default session and makes
    // its engine session current.
    default_.reset();
  } catch (...) {
    // The process is ending; nothing can report.
  }
}

TLDBSessionList& TLDBSessionList::Raw() {
  static TLDBSessionList list;
  return list;
}

TLDBSessionList& TLDBSessionList::Instance() {
  TLDBSessionList& list = Raw();
  static std::once_flag made;
  // The tagged constructor registers through Raw(); going through Instance() would enter this same
  // call_once while it is still running and hang. If the constructor throws, the flag stays unset
  // and the next call tries again.
  std::call_once(made, [&list] { list.default_ = std::make_unique<TLDBSession>(TLDBSession::TDefaultTag{}); });
  return list;
}

void TLDBSessionList::AddSession(TLDBSession& session) {
  std::lock_guard<std::mutex> guard(lock_);
  // The ordinary constructor calls Instance() before it gets here, so the first one added is the
  // list's own tagged session.
  if (sessions_.empty()) session.default_ = true;
  sessions_.push_back(&session);
}

void TLDBSessionList::RemoveSession(TLDBSession& session) {
  std::lock_guard<std::mutex> guard(lock_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), &session), sessions_.end());
}

// An empty name tests the default flag, not the text, so a session that has no name yet is not
// found this way. The pointer is not owned and is good only while that session lives.
TLDBSession* TLDBSessionList::FindSession(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  for (TLDBSession* s : sessions_)
    if (name.empty() ? s->default_ : base::SameTextIgnoringCase(s->sessionName_, name)) return s;
  return nullptr;
}

TLDBSession& TLDBSessionList::GetSession(const std::string& name) {
  TLDBSession* found = FindSession(name);
  if (!found) DatabaseErrorFmt("Session name %s is not valid.", name);
  return *found;
}

std::size_t TLDBSessionList::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}

TLDBSession& GetDefaultSession() { return *TLDBSessionList::Instance().FindSession({}); }

// "C:\data" and "C:" count as paths; "Sales" does not, and neither does "data/sub", as a forward
// slash is not looked for.
bool NameIsPath(const std::string& name) {
  // Texts are single-byte Windows-1252: no trail bytes to skip.
  return name.empty() || name.find_first_of(":\\") != std::string::npos;
}

// ---- session --------------------------------------------------------------------------------

std::recursive_mutex& TLDBSession::SessionLock() {
  static std::recursive_mutex lock;
  return lock;
}

TLDBSession::TLDBSession(const void* owner) : owner_(owner) {
  TLDBSessionList& list = TLDBSessionList::Instance();
  // Checked before AddSession: when a constructor throws, the destructor does not run, and nothing
  // would take the pointer out of the list again. Sessions without an owner skip the check.
  if (owner && list.OwnerHasSession(owner, nullptr, true)) DatabaseError("This auto-session already exists.");
  list.AddSession(*this);
}

TLDBSession::TLDBSession(TDefaultTag) : owner_(nullptr), sessionName_("Default") {
  TLDBSessionList::Raw().AddSession(*this);
}

TLDBSession::~TLDBSession() {
  try {
    SetActive(false);
  } catch (...) {
    // Deactivation frees what it can; a destructor cannot report.
  }
  // Databases that outlive the session lose their pointer to it; one that already points to
  // another session is left alone.
  for (TLDBDatabase* d : std::vector<TLDBDatabase*>(databases_))
    if (d->session_ == this) d->session_ = nullptr;
  temporaryDatabases_.clear();
  if (autoNumber_ >= 0) TLDBSessionList::Raw().ReleaseAutoNumber(autoNumber_);
  TLDBSessionList::Raw().RemoveSession(*this);
}

void TLDBSession::SetSessionName(const std::string& name) {
  if (name == sessionName_) return;
  // An auto-named session is renamed only through SetName, which raises renaming_ around its call.
  if (AutoSessionName() && !renaming_) DatabaseError("Cannot perform this operation on the active auto-session.");
  if (Active()) DatabaseError("Cannot perform this operation on an active session.");
  TLDBSession* other = TLDBSessionList::Instance().FindSession(name);
  // The lookup ignores case, so a session may change "sales" to "Sales": it finds itself. An empty
  // name would find the default session and is therefore let through; Activate refuses it later.
  if (!name.empty() && other && other != this) DatabaseErrorFmt("Session name %s already exists.", name);
  sessionName_ = name;
}

TDataSession& TLDBSession::Engine() const {
  if (!engine_) DatabaseError("Cannot perform this operation on a closed database.");
  return *engine_;
}

void TLDBSession::EnterSession() {
  SessionLock().lock();
  try {
    if (!Active()) SetActiveState(true);
    // Set on each entry, because LeaveSession only unlocks and another session may have made its
    // own engine session current since.
    SetEngineSession(engine_);
  } catch (...) {
    // TSessionScope enters from its constructor, so after a throw its destructor never runs and
    // the lock has to be released here.
    SessionLock().unlock();
    throw;
  }
}

void TLDBSession::LeaveSession() { SessionLock().unlock(); }

void TLDBSession::SetActiveState(bool value) {
  std::lock_guard<std::recursive_mutex> guard(SessionLock());
  // SetActive compares without the lock; another thread may have made the change while this one
  // waited.
  if (value == Active()) return;
  if (value)
    Activate();
  else
    Deactivate();
}

void TLDBSession::Activate() {
  // Runs before the name check and before any setting is passed, so the handler can still supply
  // them.
  if (OnStartup) OnStartup(*this);
  if (sessionName_.empty()) DatabaseError("Session name is missing.");
  // The default session starts the engine, so it has to be active before any other session creates
  // its own.
  if (!default_) GetDefaultSession().SetActive(true);
  if (default_) {
    StartEngine();
    engine_ = &GetEngineSession();
  } else {
    ownEngine_ = CreateDataSession(0);
    // Once engine_ is set, Active() is true, even though settings and login are still to come.
    // That is also what lets Deactivate undo a failure below; with a null engine_ it returns at
    // once.
    engine_ = ownEngine_.get();
  }
  try {
    PassSettings();
    if (sessionType_ == stRemote)
      StartRemote();
    else
      engine_->SetRemote(false);
  } catch (...) {
    Deactivate();
    throw;
  }
}

void TLDBSession::PassSettings() {
  CheckEngineTextLength(privateDir_, "The private folder");
  // An empty folder is not passed, which leaves the engine session with the one it has.
  if (!privateDir_.empty()) engine_->SetPrivateDir(privateDir_);
  engine_->SetStrictChangeDetection(strictChangeDetection_);
  engine_->SetForceBufferFlush(forceBufferFlush_);
  engine_->SetLockRetryCount(lockRetryCount_);
  engine_->SetLockWaitTime(lockWaitTime_);
  engine_->SetLockProtocol(std::uint8_t(lockProtocol_));
  engine_->SetProgressSteps(progressSteps_);
  engine_->DataBufferBytes = dataBufferBytes_;
  engine_->DataBufferRecords = 8192;
  engine_->IndexBufferBytes = indexBufferBytes_;
  engine_->BlobBufferBytes = 32768;
  engine_->BlobBufferBlocks = 8192;
}

void TLDBSession::Deactivate() {
  if (!engine_) return;
  // Deactivation does not come through EnterSession, so the engine session is made current here.
  SetEngineSession(engine_);
  // Last bound first: temporary databases go, declared ones disconnect.
  const std::vector<TLDBDatabase*> bound(databases_);
  for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
    TLDBDatabase* d = *it;
    const auto owned = std::find_if(temporaryDatabases_.begin(), temporaryDatabases_.end(),
                                    [&](const auto& p) { return p.get() == d; });
    if (owned != temporaryDatabases_.end()) {
      // Moved out first, so the entry has left the vector before the database's destructor runs at
      // the end of this block.
      std::unique_ptr<TLDBDatabase> going = std::move(*owned);
      temporaryDatabases_.erase(owned);
    } else {
      d->Disconnect();
    }
  }
  // Only after the databases are closed, as this ends the server connection they work over.
  StopRemote();
  if (default_) {
    engine_ = nullptr;
    StopEngine();
  } else {
    FreeDataSession(ownEngine_);
    engine_ = nullptr;
    // The current engine session was the one just freed; later engine calls need a live one, so
    // the default's takes its place if it is active.
    if (GetDefaultSession().engine_) SetEngineSession(GetDefaultSession().engine_);
  }
}

// Settings change the engine session at once while active.
void TLDBSession::SetPrivateDir(const std::string& folder) {
  CheckEngineTextLength(folder, "The private folder");
  if (!Active()) {
    privateDir_ = folder;
    return;
  }
  // A scope activates an inactive session, so the inactive case has to return before this point;
  // otherwise merely setting a property would start the engine. The other setters keep the same
  // order.
  TSessionScope scope(*this);
  if (folder == privateDir_) return;
  privateDir_ = folder;
  engine_->SetPrivateDir(folder);
}

void TLDBSession::SetStrictChangeDetection(bool value) {
  if (!Active()) {
    strictChangeDetection_ = value;
    return;
  }
  TSessionScope scope(*this);
  strictChangeDetection_ = value;
  engine_->SetStrictChangeDetection(value);
}

void TLDBSession::SetForceBufferFlush(bool value) {
  if (!Active()) {
    forceBufferFlush_ = value;
    return;
  }
  TSessionScope scope(*this);
  forceBufferFlush_ = value;
  engine_->SetForceBufferFlush(value);
}

void TLDBSession::SetIndexBufferBytes(std::int32_t value) {
  // Negative sizes become 0, so -5 is stored and passed on as 0.
  if (value < 0) value = 0;
  indexBufferBytes_ = value;
  if (!Active()) return;
  TSessionScope scope(*this);
  engine_->IndexBufferBytes = value;
}

void TLDBSession::SetDataBufferBytes(std::int32_t value) {
  if (value < 0) value = 0;
  dataBufferBytes_ = value;
  if (!Active()) return;
  TSessionScope scope(*this);
  engine_->DataBufferBytes = value;
}

void TLDBSession::SetLockRetryCount(std::uint8_t value) {
  if (!Active()) {
    lockRetryCount_ = value;
    return;
  }
  TSessionScope scope(*this);
  lockRetryCount_ = value;
  engine_->SetLockRetryCount(value);
}

void TLDBSession::SetLockWaitTime(std::uint16_t value) {
  if (!Active()) {
    lockWaitTime_ = value;
    return;
  }
  TSessionScope scope(*this);
  lockWaitTime_ = value;
  engine_->SetLockWaitTime(value);
}

void TLDBSession::SetLockProtocol(TLockProtocol value) {
  if (!Active()) {
    lockProtocol_ = value;
    return;
  }
  TSessionScope scope(*this);
  lockProtocol_ = value;
  engine_->SetLockProtocol(std::uint8_t(value));
}

void TLDBSession::SetProgressSteps(std::uint16_t value) {
  if (value > 100) return;
  if (!Active()) {
    progressSteps_ = value;
    return;
  }
  TSessionScope scope(*this);
  progressSteps_ = value;
  engine_->SetProgressSteps(value);
}

// ---- passwords ------------------------------------------------------------------------------

void TLDBSession::AddPassword(const std::string& password) {
  // Checked before the scope, so a refused password does not activate the session. Accepted ones
  // go to the engine session alone; no field keeps them, and PassSettings does not hand them over
  // at a later activation.
  CheckEngineTextLength(password, "A password");
  TSessionScope scope(*this);
  engine_->AddPassword(password);
}

void TLDBSession::DeletePassword(const std::string& password) {
  CheckEngineTextLength(password, "A password");
  TSessionScope scope(*this);
  engine_->RemovePassword(password);
}

void TLDBSession::DeleteAllPasswords() {
  TSessionScope scope(*this);
  engine_->RemoveAllPasswords();
}

bool TLDBSession::PasswordCallback() {
  bool continueOpen = false;
  if (OnPassword) OnPassword(*this, continueOpen);
  return continueOpen;
}

// ---- databases ------------------------------------------------------------------------------

void TLDBSession::RegisterDatabase(TLDBDatabase& database) {
  // A second registration adds nothing, so one database appears once in the closing order.
  if (std::find(databases_.begin(), databases_.end(), &database) == databases_.end())
    databases_.push_back(&database);
}

void TLDBSession::UnregisterDatabase(TLDBDatabase& database) {
  databases_.erase(std::remove(databases_.begin(), databases_.end(), &database), databases_.end());
}

TLDBDatabase* TLDBSession::FindDatabase(const std::string& name) const {
  for (TLDBDatabase* d : databases_)
    if (base::SameTextIgnoringCase(d->DatabaseName(), name)) return d;
  return nullptr;
}

// With two databases named "Sales" owned by A and B, a requester B gets its own if that one has
// HandleShared set; otherwise the first bound "Sales" is used, whoever owns it.
TLDBDatabase* TLDBSession::FindDatabaseForOwner(const std::string& name, const void* owner) const {
  for (TLDBDatabase* d : databases_)
    if (d->HandleShared && d->Owner() == owner && base::SameTextIgnoringCase(d->DatabaseName(), name)) return d;
  return FindDatabase(name);
}

TLDBDatabase& TLDBSession::OpenDatabase(const std::string& name, const void* requester) {
  TSessionScope scope(*this);
  TLDBDatabase* database = FindDatabaseForOwner(name, requester);
  TLDBDatabase* created = nullptr;
  if (!database) {
    auto made = std::make_unique<TLDBDatabase>(this);
    made->temporary_ = true;
    made->sessionName_ = sessionName_;
    made->SetDatabaseName(name);
    // The name serves as the server's database name or as a local folder; "Memory", in any case,
    // gets no folder.
    if (sessionType_ == stRemote)
      made->SetRemoteDatabase(name);
    else if (!base::SameTextIgnoringCase(name, "Memory"))
      made->SetDirectory(name);
    made->keepConnection_ = KeepConnections;
    created = made.get();
    temporaryDatabases_.push_back(std::move(made));
    database = created;
  }
  try {
    database->SetConnected(true);
  } catch (...) {
    // Only a database made by this call is dropped again; one that was found stays bound.
    if (created) {
      auto owned = std::find_if(temporaryDatabases_.begin(), temporaryDatabases_.end(),
                                [&](const auto& p) { return p.get() == created; });
      if (owned != temporaryDatabases_.end()) temporaryDatabases_.erase(owned);
    }
    throw;
  }
  // Counted only once connected, so a failed open needs no CloseDatabase.
  ++database->UseCount;
  return *database;
}

void TLDBSession::CloseDatabase(TLDBDatabase& database) {
  TSessionScope scope(*this);
  // After two opens the count is 2: the first close leaves 1 and returns, the second reaches 0 and
  // goes on. At 0 the connection still stays open when KeepConnection() says so.
  if (database.UseCount > 0) --database.UseCount;
  if (database.UseCount > 0 || database.KeepConnection()) return;
  if (database.Temporary()) {
    // Its destructor is already running; erasing the owner here would delete it twice.
    if (database.destroying_) return;
    auto owned = std::find_if(temporaryDatabases_.begin(), temporaryDatabases_.end(),
                              [&](const auto& p) { return p.get() == &database; });
    if (owned != temporaryDatabases_.end()) {
      // The database is destroyed at the end of this block, still under the session lock; the
      // caller's reference is dead after that.
      auto keep = std::move(*owned);
      temporaryDatabases_.erase(owned);
    }
  } else {
    database.SetConnected(false);
  }
}

}  // namespace ldb
