#include "engine/components/ldb_database.h"

#include <algorithm>

#include "base/text.h"
#include "engine/components/component_errors.h"
#include "engine/components/ldb_dataset.h"
#include "engine/components/ldb_session.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"

namespace ldb {

namespace {

std::string Normalized(const std::string& text, std::string_view what) {
  CheckEngineTextLength(text, what);
  return NormalizePathSeparators(text);
}

}  // namespace

// Without a session name the database binds to the default session.
// A database added beside an auto-named session binds to that session.
TLDBDatabase::TLDBDatabase(const void* owner) : owner_(owner) {
  if (!owner) return;
  TLDBSessionList& list = TLDBSessionList::Instance();
  if (TLDBSession* session = list.FindAutoSession(owner)) sessionName_ = session->SessionName();
  list.AddOwned(*this);
}

TLDBDatabase::~TLDBDatabase() {
  if (owner_) TLDBSessionList::Raw().RemoveOwned(*this);
  destroying_ = true;
  try {
    Disconnect();
  } catch (...) {
    // A destructor cannot report; the directory is released either way.
  }
  if (session_) session_->UnregisterDatabase(*this);
}

void TLDBDatabase::RequireDisconnected() const {
  if (Connected()) DatabaseError("Cannot perform this operation on an open database.");
}

TLDBSession& TLDBDatabase::Session() const {
  if (session_) return *session_;
  return TLDBSessionList::Instance().GetSession(sessionName_);
}

TDataDirectory& TLDBDatabase::Handle() const {
  if (!directory_) DatabaseError("Cannot perform this operation on a closed database.");
  return *directory_;
}

void TLDBDatabase::SetDirectory(const std::string& folder) {
  const std::string value = Normalized(folder, "The database folder");
  if (value == folder_) return;
  RequireDisconnected();
  folder_ = value;
}

void TLDBDatabase::SetRemoteDatabase(const std::string& name) {
  const std::string value = TrimPathSeparators(Normalized(name, "The remote database name"));
  if (value == remoteDatabase_) return;
  RequireDisconnected();
  remoteDatabase_ = value;
}

void TLDBDatabase::SetDatabaseName(const std::string& name) {
  const std::string value = Normalized(name, "The database name");
  if (value == databaseName_) return;
  RequireDisconnected();
  if (!temporary_ && !value.empty() && NameIsPath(value)) DatabaseErrorFmt("Database name %s is not valid.", value);
  const std::string old = databaseName_;
  databaseName_ = value;
  if (session_) {
    try {
      CheckNameUnique();
    } catch (...) {
      databaseName_ = old;
      throw;
    }
  }
}

void TLDBDatabase::SetSessionName(const std::string& name) {
  if (name == sessionName_) return;
  RequireDisconnected();
  sessionName_ = name;
  if (session_) {
    session_->UnregisterDatabase(*this);
    session_ = nullptr;
  }
}

void TLDBDatabase::SetKeepConnection(bool value) {
  keepConnection_ = value;
  if (!value && UseCount == 0 && datasets_.empty()) Disconnect();
}

void TLDBDatabase::SetConnected(bool value) {
  if (value)
    Connect();
  else
    Disconnect();
}

void TLDBDatabase::BindSession() {
  TLDBSession& wanted = TLDBSessionList::Instance().GetSession(sessionName_);
  if (&wanted == session_) return;
  if (session_) session_->UnregisterDatabase(*this);
  session_ = &wanted;
  session_->RegisterDatabase(*this);
}

// Two databases of one name in a session are one too many, unless both share
// their handle; a temporary one nobody uses gives way.
void TLDBDatabase::CheckNameUnique() {
  if (!session_) return;
  for (TLDBDatabase* other : std::vector<TLDBDatabase*>(session_->Databases())) {
    if (other == this || !base::SameTextIgnoringCase(other->databaseName_, databaseName_)) continue;
    if (HandleShared && other->HandleShared) continue;
    if (!other->temporary_ || other->UseCount > 0 || !other->datasets_.empty())
      DatabaseErrorFmt("Database name %s already exists.", databaseName_);
    other->Disconnect();
    session_->UnregisterDatabase(*other);
    other->session_ = nullptr;
  }
}

void TLDBDatabase::Connect() {
  if (Connected()) return;
  if (BeforeConnect) BeforeConnect(*this);
  if (!temporary_ && databaseName_.empty()) DatabaseError("Database name is missing.");
  BindSession();
  try {
    CheckNameUnique();
  } catch (...) {
    databaseName_.clear();
    throw;
  }
  session_->SetActive(true);
  if (HandleShared) {
    for (TLDBDatabase* other : session_->Databases()) {
      if (other != this && other->HandleShared && other->Connected() &&
          base::SameTextIgnoringCase(other->databaseName_, databaseName_)) {
        directory_ = other->directory_;
        borrowed_ = true;
        return;
      }
    }
  }
  TSessionScope scope(*session_);
  const std::string engineName = NameIsPath(databaseName_) ? std::string() : databaseName_;
  CheckEngineTextLength(folder_, "The database folder");
  if (session_->SessionType() == stRemote)
    directory_ = &session_->Engine().OpenDatabase(remoteDatabase_, std::string());
  else
    directory_ = &session_->Engine().OpenDatabase(engineName, folder_);
  session_->NotifyDatabase(*this, true);
}

void TLDBDatabase::Disconnect() {
  if (!Connected()) return;
  if (session_) session_->NotifyDatabase(*this, false);
  for (auto it = datasets_.rbegin(); it != datasets_.rend(); it = datasets_.rbegin()) {
    TLDBDBDataSet* dataset = *it;
    dataset->CloseForDatabase();
    // A dataset that did not leave the list would be closed forever.
    if (!datasets_.empty() && datasets_.back() == dataset) datasets_.pop_back();
    if (datasets_.empty()) break;
  }
  if (!borrowed_ && session_ && session_->Active()) session_->Engine().CloseDatabase(directory_);
  borrowed_ = false;
  directory_ = nullptr;
  UseCount = 0;
}

void TLDBDatabase::AddDataSet(TLDBDBDataSet& dataset) {
  if (std::find(datasets_.begin(), datasets_.end(), &dataset) == datasets_.end()) datasets_.push_back(&dataset);
}

void TLDBDatabase::RemoveDataSet(TLDBDBDataSet& dataset) {
  datasets_.erase(std::remove(datasets_.begin(), datasets_.end(), &dataset), datasets_.end());
}

bool TLDBDatabase::InTransaction() const { return directory_ && directory_->InTransaction(); }

void TLDBDatabase::StartTransaction() {
  TDataDirectory& d = Handle();
  if (d.InTransaction()) DatabaseErrorFmt("Database %s already has an active transaction.", databaseName_);
  d.StartTransaction();
}

void TLDBDatabase::Commit(bool flush) {
  if (!Connected()) DatabaseError("Cannot perform this operation on a closed database.");
  if (!directory_->InTransaction()) DatabaseErrorFmt("Database %s has no active transaction.", databaseName_);
  directory_->CommitTransaction(true, flush);
}

void TLDBDatabase::Rollback() {
  if (!Connected()) DatabaseError("Cannot perform this operation on a closed database.");
  if (!directory_->InTransaction()) DatabaseErrorFmt("Database %s has no active transaction.", databaseName_);
  directory_->RollbackTransaction();
}

}  // namespace ldb
