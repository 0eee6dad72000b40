// Automatic session names: "<component name>_<n>", n the lowest number no
// other auto-named session holds, so forms made many times each get a
// session of their own.
#include <algorithm>
#include <mutex>

#include "engine/components/component_errors.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_dataset.h"
#include "engine/components/ldb_session.h"

namespace ldb {

// Numbers count from 0 and are indexes into autoNumbers_. With slots 0 and 2 taken and 1 free it
// returns 1; with all three taken it adds a slot and returns 3.
int TLDBSessionList::TakeAutoNumber() {
  std::lock_guard<std::mutex> guard(lock_);
  const auto free = std::find(autoNumbers_.begin(), autoNumbers_.end(), false);
  // Worked out before push_back, which may invalidate the iterator.
  const int number = int(free - autoNumbers_.begin());
  if (free == autoNumbers_.end())
    autoNumbers_.push_back(true);
  else
    *free = true;
  return number;
}

void TLDBSessionList::ReleaseAutoNumber(int number) {
  std::lock_guard<std::mutex> guard(lock_);
  // The vector keeps its length, so the slot can be taken again; -1, meaning no number, is
  // ignored.
  if (number >= 0 && std::size_t(number) < autoNumbers_.size()) autoNumbers_[std::size_t(number)] = false;
}

// A null owner would match every ownerless session, so the callers test for null first.
bool TLDBSessionList::OwnerHasSession(const void* owner, const TLDBSession* except, bool autoNamedOnly) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const TLDBSession* s : sessions_)
    if (s != except && s->Owner() == owner && (!autoNamedOnly || s->AutoSessionName())) return true;
  return false;
}

TLDBSession* TLDBSessionList::FindAutoSession(const void* owner) {
  if (!owner) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  for (TLDBSession* s : sessions_)
    if (s->Owner() == owner && s->AutoSessionName()) return s;
  return nullptr;
}

void TLDBSessionList::AddOwned(TLDBDBDataSet& dataset) {
  std::lock_guard<std::mutex> guard(lock_);
  ownedDataSets_.push_back(&dataset);
}

void TLDBSessionList::RemoveOwned(TLDBDBDataSet& dataset) {
  std::lock_guard<std::mutex> guard(lock_);
  ownedDataSets_.erase(std::remove(ownedDataSets_.begin(), ownedDataSets_.end(), &dataset), ownedDataSets_.end());
}

void TLDBSessionList::AddOwned(TLDBDatabase& database) {
  std::lock_guard<std::mutex> guard(lock_);
  ownedDatabases_.push_back(&database);
}

void TLDBSessionList::RemoveOwned(TLDBDatabase& database) {
  std::lock_guard<std::mutex> guard(lock_);
  ownedDatabases_.erase(std::remove(ownedDatabases_.begin(), ownedDatabases_.end(), &database),
                        ownedDatabases_.end());
}

void TLDBSessionList::RenameOwned(const void* owner, const std::string& sessionName) {
  std::vector<TLDBDBDataSet*> datasets;
  std::vector<TLDBDatabase*> databases;
  {
    // Only the matching pointers are gathered under the lock; the components must stay alive until
    // the setters below are done.
    std::lock_guard<std::mutex> guard(lock_);
    for (TLDBDBDataSet* d : ownedDataSets_)
      if (d->Owner() == owner) datasets.push_back(d);
    for (TLDBDatabase* d : ownedDatabases_)
      if (d->Owner() == owner) databases.push_back(d);
  }
  // Setters run outside the list's lock: they may look sessions up.
  for (TLDBDatabase* d : databases)
    if (d->SessionName() != sessionName) d->SetSessionName(sessionName);
  for (TLDBDBDataSet* d : datasets)
    if (d->SessionName() != sessionName) d->SetSessionName(sessionName);
}

// With the name "Orders" and number 0 the session becomes "Orders_1". Without an auto number only
// name_ changes.
void TLDBSession::SetName(const std::string& name) {
  name_ = name;
  if (AutoSessionName()) {
    // Lets SetSessionName past its auto-session check; it is lowered on both ways out, or later
    // direct renames would pass too.
    renaming_ = true;
    try {
      SetSessionName(name_ + "_" + std::to_string(autoNumber_ + 1));
    } catch (...) {
      renaming_ = false;
      throw;
    }
    renaming_ = false;
    // Reached only after the rename succeeded, so the owner's components never receive a refused
    // name.
    if (owner_) TLDBSessionList::Instance().RenameOwned(owner_, sessionName_);
  }
}

void TLDBSession::SetAutoSessionName(bool value) {
  if (value == AutoSessionName()) return;
  // Activation needs this lock too, so the session cannot become active on another thread between
  // the check below and the rename.
  std::lock_guard<std::recursive_mutex> hold(SessionLock());
  TLDBSessionList& list = TLDBSessionList::Instance();
  if (!value) {
    // Gives back the number but leaves the session name as it stands.
    list.ReleaseAutoNumber(autoNumber_);
    autoNumber_ = -1;
    return;
  }
  if (Active()) DatabaseError("Cannot perform this operation on an active session.");
  // Here any other session of the owner counts, auto-named or not, and the default session is
  // refused outright.
  if (default_ || (owner_ && list.OwnerHasSession(owner_, this, false)))
    DatabaseError("The active auto-session can be the only active session.");
  // Must come before SetName, which builds the name only when autoNumber_ is already 0 or more.
  autoNumber_ = list.TakeAutoNumber();
  try {
    SetName(name_);
  } catch (...) {
    // If the rename fails, for instance because the name is taken, the number is freed and the
    // session is no longer auto-named.
    list.ReleaseAutoNumber(autoNumber_);
    autoNumber_ = -1;
    throw;
  }
}

}  // namespace ldb
