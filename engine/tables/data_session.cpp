#include "engine/tables/data_session.h"

#include <algorithm>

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
  RemoveAllPasswords();
  // Directories close their tables as they go, the last opened first.
  while (!databases_.empty()) databases_.pop_back();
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

void TDataSession::RaiseNoTransport() const {
  RaiseEngineError(LDB_REMOTECONNECT, RemoteHost.empty() ? RemoteAddress : RemoteHost);
}

// ---- passwords ------------------------------------------------------------------

void TDataSession::AddPassword(const std::string& password) {
  if (remote_) RaiseNoTransport();
  if (password.empty() || HasPassword(password)) return;
  passwords_.push_back(password);
}

void TDataSession::RemovePassword(const std::string& password) {
  if (remote_) RaiseNoTransport();
  const auto found = std::find(passwords_.begin(), passwords_.end(), password);
  if (found != passwords_.end()) passwords_.erase(found);
}

void TDataSession::RemoveAllPasswords() {
  // Overwritten before release so that no secret lingers in freed memory.
  for (std::string& password : passwords_) std::fill(password.begin(), password.end(), '\0');
  passwords_.clear();
}

bool TDataSession::HasPassword(const std::string& password) const {
  return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

// ---- databases --------------------------------------------------------------------

TDataDirectory& TDataSession::OpenDatabase(const std::string& name, const std::string& directory,
                                           bool /*noRequest*/) {
  if (remote_) RaiseNoTransport();
  std::string path;
  if (!SameNameIgnoringCase(name, kMemoryDatabaseName)) {
    path = TrimSpaceAndControls(directory).empty() ? defaultDir_ : AddTrailingSeparator(directory);
  } else if (!TrimSpaceAndControls(directory).empty()) {
    path = AddTrailingSeparator(directory);
  }
  for (const auto& database : databases_) {
    // "C:\Data\" and "c:/data/" name one folder.
    if (SameNameIgnoringCase(NormalizePathSeparators(database->Path()), NormalizePathSeparators(path))) {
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

void TDataSession::CloseDatabase(TDataDirectory* directory, bool /*noRequest*/) {
  const auto found = std::find_if(databases_.begin(), databases_.end(),
                                  [&](const auto& d) { return d.get() == directory; });
  if (found == databases_.end() || (*found)->UseCount() == 0) return;
  (*found)->ReleaseUse();
  if ((*found)->UseCount() > 0) return;
  auto owned = std::move(*found);
  databases_.erase(found);
  try {
    owned.reset();
  } catch (...) {
    // Closing never reports: the directory is gone either way.
  }
}

}  // namespace ldb
