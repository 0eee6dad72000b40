#include "engine/tables/data_session.h"

#include <algorithm>
#include <utility>

#include "engine/services/engine_errors.h"
#include "engine/services/os_layer.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/table_names.h"
#include "platform/os/system.h"

namespace ldb {

TDataSession::TDataSession(std::int32_t serverFlag)
    : serverFlag_(serverFlag),
      defaultDir_(AddTrailingSeparator(GetCurrentFolder())),
      privateDir_(GetTempFolder()) {
  LockSleep = [](std::uint16_t ms) { plat::SleepMilliseconds(ms); };
}

TDataSession::~TDataSession() {
  // A remote session only drops its connection (no logout): the server ends
  // the session. Nothing is sent from here, and no secret stays in memory.
  Disconnect();
  transport_->Request.Wipe();
  for (std::string& password : passwords_) std::fill(password.begin(), password.end(), '\0');
  passwords_.clear();
  // What the SQL layer keeps of one database may hold a result table of
  // another (the private folder): all of it goes before any directory.
  // Letting go of it may close a database, so the list is read afresh.
  for (bool again = true; again;) {
    again = false;
    for (const auto& database : databases_) {
      if (!database->KeptStatements) continue;
      auto kept = std::move(database->KeptStatements);
      kept.reset();
      again = true;
      break;
    }
  }
  // Directories close their tables as they go, the last opened first.
  while (!databases_.empty()) databases_.pop_back();
}

// ---- server-flag callbacks ---------------------------------------------------------------

namespace {

template <class Slot, class F>
void Install(Slot& slot, void* owner, F callback) {
  slot.Owner = callback ? owner : nullptr;
  slot.Callback = std::move(callback);
}

}  // namespace

void TDataSession::SetDirectoryCallback(void* owner, TDirectoryCallback callback) {
  Install(directoryCallback_, owner, std::move(callback));
}

void TDataSession::SetDatabaseDirectoryCallback(void* owner, TDatabaseDirectoryCallback callback) {
  Install(databaseDirectoryCallback_, owner, std::move(callback));
}

void TDataSession::SetDatabaseFlagCallback(void* owner, TDatabaseFlagCallback callback) {
  Install(databaseFlagCallback_, owner, std::move(callback));
}

void TDataSession::SetStatementCheckCallback(void* owner, TStatementCheckCallback callback) {
  Install(statementCheck_, owner, std::move(callback));
}

bool TDataSession::DoDirectoryCallback(std::string& directory) {
  if (serverFlag_ == 0 || !directoryCallback_.Callback) return false;
  directoryCallback_.Callback(directoryCallback_.Owner, directory);
  return true;
}

bool TDataSession::DoDatabaseDirectoryCallback(const std::string& database, std::string& directory) {
  if (serverFlag_ == 0 || !databaseDirectoryCallback_.Callback) return false;
  databaseDirectoryCallback_.Callback(databaseDirectoryCallback_.Owner, database, directory);
  return true;
}

bool TDataSession::DoDatabaseFlagCallback(const std::string& database, bool& flag) {
  if (serverFlag_ == 0 || !databaseFlagCallback_.Callback) return false;
  databaseFlagCallback_.Callback(databaseFlagCallback_.Owner, database, flag);
  return true;
}

bool TDataSession::DoStatementCheck(TStatementClass operation) {
  if (serverFlag_ == 0 || !statementCheck_.Callback) return false;
  statementCheck_.Callback(statementCheck_.Owner, operation);
  return true;
}

std::uint16_t TDataSession::GetProgressPercentStep() const {
  return progressSteps_ == 0 ? 100 : std::uint16_t(100 / progressSteps_);
}

std::string TDataSession::GetPrivateDir() const { return privateDir_.empty() ? defaultDir_ : privateDir_; }

void TDataSession::SetPrivateDir(const std::string& directory) {
  if (TrimSpaceAndControls(directory).empty()) {
    privateDir_.clear();
    return;
  }
  privateDir_ = AddTrailingSeparator(directory);
}

void TDataSession::SetRemote(bool value) {
  if (!Connected()) remote_ = value;
}

void TDataSession::SetUncompressedTransport(bool value) {
  if (!Connected()) uncompressedTransport_ = value;
}

// ---- passwords ------------------------------------------------------------------

void TDataSession::AddPassword(const std::string& password) {
  if (remote_) return RemoteSimpleRequest(REQUEST_ADDPASSWORD, &password);
  if (password.empty() || HasPassword(password)) return;
  passwords_.push_back(password);
}

void TDataSession::RemovePassword(const std::string& password) {
  if (remote_) return RemoteSimpleRequest(REQUEST_DELPASSWORD, &password);
  const auto found = std::find(passwords_.begin(), passwords_.end(), password);
  if (found != passwords_.end()) passwords_.erase(found);
}

void TDataSession::RemoveAllPasswords() {
  if (remote_) return RemoteSimpleRequest(REQUEST_DELALLPASSWORDS);
  // Overwritten before release so that no secret lingers in freed memory.
  for (std::string& password : passwords_) std::fill(password.begin(), password.end(), '\0');
  passwords_.clear();
}

bool TDataSession::HasPassword(const std::string& password) const {
  return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

// ---- databases --------------------------------------------------------------------

TDataDirectory& TDataSession::OpenDatabase(const std::string& name, const std::string& directory,
                                           bool noRequest) {
  if (remote_) return OpenRemoteDatabase(name, noRequest);
  std::string path;
  if (!SameNameIgnoringCase(name, kMemoryDatabaseName)) {
    path = TrimSpaceAndControls(directory).empty() ? defaultDir_ : AddTrailingSeparator(directory);
  } else if (!TrimSpaceAndControls(directory).empty()) {
    path = AddTrailingSeparator(directory);
  }
  // A statement opens its own database by the very text of its path, each
  // time: found so, the path needs no normalising. Two open databases never
  // name one folder, so the first match is the only one.
  for (const auto& database : databases_) {
    if (database->Path() == path) {
      database->AddUse();
      return *database;
    }
  }
  const std::string wanted = NormalizePathSeparators(path);
  for (const auto& database : databases_) {
    // "C:\Data\" and "c:/data/" name one folder.
    if (SameNameIgnoringCase(NormalizePathSeparators(database->Path()), wanted)) {
      database->AddUse();
      return *database;
    }
  }
  auto created = std::make_unique<TDataDirectory>(*this);
  created->SetName(name);
  created->SetPath(path);
  created->AddUse();
  databases_.push_back(std::move(created));
  return *databases_.back();
}

void TDataSession::CloseDatabase(TDataDirectory* directory, bool noRequest) {
  const auto found = std::find_if(databases_.begin(), databases_.end(),
                                  [&](const auto& d) { return d.get() == directory; });
  if (found == databases_.end() || (*found)->UseCount() == 0) return;
  (*found)->ReleaseUse();
  if ((*found)->UseCount() > 0) return;
  if (remote_ && !noRequest) CloseRemoteDatabase(**found);
  auto owned = std::move(*found);
  databases_.erase(found);
  try {
    owned.reset();
  } catch (...) {
    // Closing never reports: the directory is gone either way.
  }
}

// The server knows databases by name; their paths stay empty here.
TDataDirectory& TDataSession::OpenRemoteDatabase(const std::string& name, bool noRequest) {
  const std::string wanted(TrimSpaceAndControls(name));
  for (const auto& database : databases_) {
    if (SameNameIgnoringCase(TrimSpaceAndControls(database->Name()), wanted)) {
      database->AddUse();
      return *database;
    }
  }
  auto created = std::make_unique<TDataDirectory>(*this);
  created->SetName(name);
  if (!noRequest) {
    std::lock_guard<std::recursive_mutex> hold(RequestLock());
    EnsureConnected();
    BeginRequest(REQUEST_OPENDATADIR);
    AddRequestText(name);
    FinishRequest();
    CallServer();
    CheckReply();
    created->RemoteHandle = ReadReplyInt32();
  }
  created->AddUse();
  databases_.push_back(std::move(created));
  return *databases_.back();
}

void TDataSession::CloseRemoteDatabase(const TDataDirectory& directory) {
  try {
    std::lock_guard<std::recursive_mutex> hold(RequestLock());
    EnsureConnected();
    BeginRequest(REQUEST_CLOSEDATADIR);
    AddRequestInt32(directory.RemoteHandle);
    FinishRequest();
    CallServer();
    CheckReply();
  } catch (...) {
    // Closing never reports: the directory goes either way.
  }
}

}  // namespace ldb
