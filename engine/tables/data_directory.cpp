#include "engine/tables/data_directory.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>

#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "engine/services/shared_files.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/first_failure.h"
#include "engine/tables/table_locks.h"
#include "engine/tables/table_names.h"
#include "platform/os/system.h"

namespace ldb {

namespace {

constexpr std::int32_t kInUse = -std::int32_t(LDB_OSEACCES);
constexpr std::int32_t kNotOpen = -std::int32_t(LDB_OSENOENT);

// The idle tables of every directory of the process, for the file
// registry's requests to close them. Never freed: a directory may outlive
// the statics at exit.
std::recursive_mutex& IdleLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// With the process that made each: a forked child inherits its parent's
// directories but not their files, which its registry no longer knows.
struct TRegisteredDirectory {
  TDataDirectory* directory;
  std::uint32_t process;
};

std::vector<TRegisteredDirectory>& Directories() {
  static auto* directories = new std::vector<TRegisteredDirectory>;
  return *directories;
}

void CloseIdleUsersOf(const TAbstractFile* file) {
  std::lock_guard hold(IdleLock());
  const std::uint32_t process = plat::ProcessId();
  for (const TRegisteredDirectory& entry : Directories())
    if (entry.process == process) entry.directory->CloseIdleTablesUsing(file);
}

}  // namespace

TDataDirectory::TDataDirectory(TDataSession& session) : session_(session) {
  static std::once_flag hooked;
  std::call_once(hooked, [] { SetCloseIdleUsers(&CloseIdleUsersOf); });
  std::lock_guard hold(IdleLock());
  Directories().push_back({this, plat::ProcessId()});
}

TDataDirectory::~TDataDirectory() {
  KeptStatements.reset();
  try {
    RollbackTransaction(true);
  } catch (...) {
    // Nothing can report from here; the tables close below regardless.
  }
  inTransaction_ = false;
  CloseParkedTables();
  while (!tables_.empty()) tables_.pop_back();
  std::lock_guard hold(IdleLock());
  CloseIdleTables();
  auto& directories = Directories();
  directories.erase(std::remove_if(directories.begin(), directories.end(),
                                   [&](const TRegisteredDirectory& entry) { return entry.directory == this; }),
                    directories.end());
}

// ---- idle tables ---------------------------------------------------------------

std::size_t TDataDirectory::IdleTableCount() const {
  std::lock_guard hold(IdleLock());
  return idle_.size();
}

// A table's destructor closes it fully; a close that fails there has
// nothing left to report to (the table was idle, no one uses it).
void TDataDirectory::CloseIdleTables() {
  std::lock_guard hold(IdleLock());
  while (!idle_.empty()) idle_.pop_back();
}

void TDataDirectory::CloseIdleTablesUsing(const TAbstractFile* file) {
  std::lock_guard hold(IdleLock());
  idle_.erase(std::remove_if(idle_.begin(), idle_.end(), [&](const auto& table) { return table->UsesFile(file); }),
              idle_.end());
}

std::unique_ptr<TDataTable> TDataDirectory::TakeIdle(const std::string& name) {
  std::lock_guard hold(IdleLock());
  const auto found = std::find_if(idle_.begin(), idle_.end(),
                                  [&](const auto& table) { return SameNameIgnoringCase(table->Name(), name); });
  if (found == idle_.end()) return nullptr;
  auto owned = std::move(*found);
  idle_.erase(found);
  return owned;
}

void TDataDirectory::CloseIdleTable(const std::string& name) { TakeIdle(name).reset(); }

bool TDataDirectory::KeepIdle(std::vector<std::unique_ptr<TDataTable>>::iterator found) {
  TDataTable& table = **found;
  if (inTransaction_ || table.OpenCount() != 1 || !table.CanGoIdle()) return false;
  std::lock_guard hold(IdleLock());
  try {
    if (!table.GoIdle()) return false;
  } catch (...) {
    // The ordinary close runs next and reports what failed.
    return false;
  }
  idle_.push_back(std::move(*found));
  tables_.erase(found);
  if (idle_.size() > kMaxIdleTables) idle_.erase(idle_.begin());
  return true;
}

// ---- parked results ------------------------------------------------------------

bool TDataDirectory::Park(std::vector<std::unique_ptr<TDataTable>>::iterator found) {
  TDataTable& table = **found;
  // Only a statement's result parks, and it takes no part in transactions
  // (TDataTable::BeginTransaction): it parks inside one as outside.
  if (!table.CanPark()) return false;
  try {
    table.Park();
  } catch (...) {
    // The ordinary close runs next and reports what failed.
    return false;
  }
  parked_.push_back(std::move(*found));
  tables_.erase(found);
  if (parked_.size() > kMaxParkedTables) parked_.erase(parked_.begin());
  return true;
}

TDataTable* TDataDirectory::TakeParkedTable(const TTableDefinition& definition) {
  // Taken inside a transaction, the table stays out of it: its open there
  // asks BeginTransaction, which leaves a statement's result alone.
  for (auto it = parked_.rbegin(); it != parked_.rend(); ++it) {
    if (!(*it)->MadeAs(definition) || !(*it)->Unpark()) continue;
    TDataTable* table = it->get();
    tables_.push_back(std::move(*it));
    parked_.erase(std::next(it).base());
    return table;
  }
  return nullptr;
}

std::size_t TDataDirectory::ParkedTableCount() const { return parked_.size(); }

void TDataDirectory::CloseParkedTables() {
  // Kept statements hold emptied result tables of their own, as parked ones.
  KeptStatements.reset();
  parked_.clear();
}

void TDataDirectory::CloseParkedTable(const std::string& name, bool inMemory) {
  parked_.erase(std::remove_if(parked_.begin(), parked_.end(),
                               [&](const auto& table) {
                                 return table->InMemory() == inMemory && SameNameIgnoringCase(table->Name(), name);
                               }),
                parked_.end());
}

std::string TDataDirectory::GetLocation() const {
  return (session_.Remote() || session_.ServerFlag() != 0) ? name_ : path_;
}

std::vector<std::unique_ptr<TDataTable>>::iterator TDataDirectory::Find(const std::string& name, bool inMemory) {
  return std::find_if(tables_.begin(), tables_.end(), [&](const auto& table) {
    return table->InMemory() == inMemory && SameNameIgnoringCase(table->Name(), name);
  });
}

std::vector<std::unique_ptr<TDataTable>>::iterator TDataDirectory::FindObject(const TDataTable* table) {
  return std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.get() == table; });
}

TDataTable* TDataDirectory::FindTable(const std::string& name, bool inMemory) const {
  for (const auto& table : tables_)
    if (table->InMemory() == inMemory && SameNameIgnoringCase(table->Name(), name)) return table.get();
  return nullptr;
}

// ---- tables ------------------------------------------------------------------

// A remote session's tables live on the server: their TDataTable objects keep
// no files (data_table.h), so opening, creating, renaming and deleting them
// here only keeps the list; the cursor sends the requests.
namespace {
constexpr std::int32_t kNoFolder = -std::int32_t(LDB_REMOTEINVREQUEST);
}


std::int32_t TDataDirectory::OpenTable(const std::string& name, bool exclusive, bool shareExclusive, bool inMemory,
                                       bool temporary, bool internal, bool querySource, TDataTable*& table,
                                       bool repairIndex, bool verifyOpen, bool describeOnly) {
  table = nullptr;
  if (RefusedDiskTable(inMemory)) return kNoFolder;
  if (!parked_.empty()) CloseParkedTable(name, inMemory);
  const auto found = Find(name, inMemory);
  if (found == tables_.end() && !inMemory) {
    if (std::unique_ptr<TDataTable> idle = TakeIdle(name)) {
      const bool plain = !exclusive && !temporary && !repairIndex && !verifyOpen && !inTransaction_;
      if (plain && (describeOnly ? idle->Describe() : idle->Reuse())) {
        table = idle.get();
        tables_.push_back(std::move(idle));
        if (internal == querySource) table->AddUse();
        return 0;
      }
      // Anything else finds the table closed, as if it had never been kept.
      idle.reset();
    }
  }
  if (found != tables_.end()) {
    TDataTable& existing = **found;
    // A table lent for its description alone is taken back before anyone
    // reads or writes it; its files changed meanwhile, it is as busy as a
    // table another user holds.
    if (!describeOnly && !existing.Activate()) return kInUse;
    const bool users = existing.OpenCount() > 0;
    if (users || existing.InTransaction()) {
      if ((existing.Exclusive() || exclusive) && users && !shareExclusive) return kInUse;
      existing.Open(repairIndex, verifyOpen);
    } else {
      existing.SetExclusive(exclusive);
      existing.SetInMemory(inMemory);
      existing.SetTemporary(temporary);
      existing.Open(repairIndex, verifyOpen);
      if (inTransaction_) {
        try {
          existing.BeginTransaction();
        } catch (...) {
          try {
            existing.Close(false);
          } catch (...) {
          }
          throw;
        }
      }
    }
    table = &existing;
  } else {
    auto created = std::make_unique<TDataTable>(*this);
    created->SetName(name);
    created->SetExclusive(exclusive);
    created->SetInMemory(inMemory);
    created->SetTemporary(temporary);
    created->Open(repairIndex, verifyOpen);
    if (inTransaction_) {
      try {
        created->BeginTransaction();
      } catch (...) {
        created->RollbackTransaction();
        throw;
      }
    }
    table = created.get();
    tables_.push_back(std::move(created));
  }
  if (internal == querySource) table->AddUse();
  return 0;
}

void TDataDirectory::FreeIfUnused(std::size_t index) {
  TDataTable& table = *tables_[index];
  if (table.OpenCount() > 0 || table.InTransaction()) return;
  auto owned = std::move(tables_[index]);
  tables_.erase(tables_.begin() + std::ptrdiff_t(index));
  owned->Close(true);
}

std::int32_t TDataDirectory::CloseTable(TDataTable* table, bool discardTemporary, bool internal, bool querySource) {
  const auto found = FindObject(table);
  if (found == tables_.end()) return kNotOpen;
  if (KeepIdle(found)) return 0;
  if (discardTemporary && Park(found)) return 0;
  TFirstFailure failure;
  if (table->OpenCount() > 0) failure.Run([&] { table->Close(discardTemporary); });
  // A close that failed (a flush, say) still closed the files: the table
  // leaves the list all the same.
  if (table->OpenCount() == 0 && !table->InTransaction()) {
    auto owned = std::move(*found);
    tables_.erase(found);
    owned.reset();
  } else if (internal == querySource) {
    table->ReleaseUse();
  }
  failure.Rethrow();
  return 0;
}

std::int32_t TDataDirectory::CreateTable(const std::string& name, bool temporary, bool inMemory,
                                         const TTableDefinition& definition, TDataTable*& table) {
  table = nullptr;
  if (RefusedDiskTable(inMemory)) return kNoFolder;
  if (!inMemory) CloseIdleTable(name);
  if (!parked_.empty()) CloseParkedTable(name, inMemory);
  const auto found = Find(name, inMemory);
  if (found != tables_.end()) {
    TDataTable& existing = **found;
    if (existing.OpenCount() > 0 || existing.InTransaction()) return kInUse;
    existing.SetExclusive(true);
    existing.SetInMemory(inMemory);
    existing.SetTemporary(temporary);
    existing.CreateFiles(definition);
    table = &existing;
    return 0;
  }
  auto created = std::make_unique<TDataTable>(*this);
  created->SetName(name);
  created->SetExclusive(true);
  created->SetInMemory(inMemory);
  created->SetTemporary(temporary);
  created->CreateFiles(definition);
  table = created.get();
  tables_.push_back(std::move(created));
  return 0;
}

std::int32_t TDataDirectory::RenameTable(const std::string& name, const std::string& newName, bool backup,
                                         bool inMemory) {
  if (RefusedDiskTable(inMemory)) return kNoFolder;
  if (!inMemory) {
    CloseIdleTable(name);
    CloseIdleTable(newName);
  }
  if (!parked_.empty()) {
    CloseParkedTable(name, inMemory);
    CloseParkedTable(newName, inMemory);
  }
  const auto found = Find(name, inMemory);
  if (found != tables_.end()) {
    if ((*found)->OpenCount() > 0) return kInUse;
    (*found)->RenameFiles(newName, backup);
    return 0;
  }
  TDataTable transient(*this);
  transient.SetName(name);
  transient.SetInMemory(inMemory);
  transient.RenameFiles(newName, backup);
  return 0;
}

std::int32_t TDataDirectory::DeleteTable(const std::string& name, bool inMemory) {
  if (RefusedDiskTable(inMemory)) return kNoFolder;
  if (!inMemory) CloseIdleTable(name);
  if (!parked_.empty()) CloseParkedTable(name, inMemory);
  const auto found = Find(name, inMemory);
  if (found != tables_.end()) {
    if ((*found)->OpenCount() > 0) return kInUse;
    (*found)->Close(true);
    (*found)->DeleteFiles();
    tables_.erase(found);
    return 0;
  }
  TDataTable transient(*this);
  transient.SetName(name);
  transient.SetInMemory(inMemory);
  transient.DeleteFiles();
  return 0;
}

bool TDataDirectory::TableExists(const std::string& name, bool inMemory) const {
  if (ServerTables()) return RemoteTableExists(name, inMemory);
  if (RefusedDiskTable(inMemory)) return false;
  return RegisteredFileExists(path_ + WithDataExtension(name), inMemory);
}

bool TDataDirectory::ServerTables() const { return session_.Remote() && RemoteHandle != 0; }

// A directory of a remote session that the server does not know (opened
// without a request) has no folder: its disk tables are refused rather than
// made in whatever the current folder is; in-memory tables stay local.
bool TDataDirectory::RefusedDiskTable(bool inMemory) const {
  return session_.Remote() && RemoteHandle == 0 && !inMemory;
}

bool TDataDirectory::RemoteTableExists(const std::string& name, bool inMemory) const {
  std::lock_guard hold(session_.RequestLock());
  session_.EnsureConnected();
  session_.BeginRequest(REQUEST_TABLEEXISTS);
  session_.AddRequestInt32(RemoteHandle);
  session_.AddRequestText(name);
  session_.AddRequestUInt8(inMemory ? 1 : 0);
  session_.FinishRequest();
  session_.CallServer();
  session_.CheckReply();
  std::uint8_t answer = 0;
  if (session_.ReadReplyItem(&answer, 1) != 1) RaiseEngineError(LDB_UNCOMPRESS, session_.GetServerName());
  return answer != 0;
}

std::string TDataDirectory::MakeTempTableName(bool inMemory) {
  if (ServerTables()) return RemoteTempTableName(inMemory);
  // On disk the name is claimed in the file registry, its contents held in
  // memory: a small table never makes a file. One that grows goes to the
  // disk through an exclusive create, which a leftover of the name refuses.
  const std::string full = inMemory ? MakeUniqueFileName(path_, ".DAT", true) : ClaimUniqueFileName(path_, ".DAT");
  return full.substr(std::min(full.size(), path_.size()));
}

// The server's tables are named by asking it which names are taken: the
// thread id's first five digits and a counter, as the server expects.
std::string TDataDirectory::RemoteTempTableName(bool inMemory) {
  std::string prefix = std::to_string(plat::ThreadId());
  if (prefix.size() > 5) prefix.resize(5);
  for (std::uint32_t n = 0; n <= 0xFFFF; ++n) {
    const std::string candidate = prefix + std::to_string(n) + ".DAT";
    if (!TableExists(candidate, inMemory)) return candidate;
  }
  RaiseEngineError(LDB_REMOTEINVREQUEST, session_.GetServerName());
}

void TDataDirectory::DeleteTempTableClaim(const std::string& name, bool inMemory) {
  // Nothing was claimed here for a table of the server.
  if (ServerTables() || inMemory) return;
  const std::string full = path_ + WithDataExtension(name);
  if (RegisteredFileExists(full, false)) FileList().DeleteFile(full, false);
  // A table's other files made under the claimed name and still registered
  // (a temporary table that failed between its creation and its opening) go
  // with it; nothing else of that name is ours to remove.
  const std::string base = full.substr(0, full.size() - 4);
  for (const char* extension : {".IDX", ".BLB"})
    if (FileList().IsRegistered(base + extension, false)) FileList().DeleteFile(base + extension, false);
}

// ---- transactions --------------------------------------------------------------

void TDataDirectory::TransactionRequest(TRequestCode code, const std::vector<std::uint8_t>& flags) {
  std::lock_guard hold(session_.RequestLock());
  session_.EnsureConnected();
  session_.BeginRequest(code);
  session_.AddRequestInt32(RemoteHandle);
  for (std::uint8_t flag : flags) session_.AddRequestUInt8(flag);
  session_.FinishRequest();
  session_.CallServer();
  session_.CheckReply();
}

void TDataDirectory::StartTransaction(bool noRequest) {
  if (inTransaction_) return;
  // A transaction carries only the tables in use; one opened later joins it.
  CloseIdleTables();
  for (auto& table : tables_)
    if (!table->Activate()) RaiseEngineError(LDB_OSEACCES, {}, {}, GetLocation(), table->Name());
  if (ServerTables() && !noRequest) TransactionRequest(REQUEST_STARTTXN, {});
  // Every process takes transaction locks in one order, so that two
  // transactions over the same tables never hold each other's.
  try {
    for (TDataTable* table : TablesInLockOrder()) table->BeginTransaction();
  } catch (...) {
    for (auto& table : tables_) {
      try {
        table->RollbackTransaction();
      } catch (...) {
      }
    }
    throw;
  }
  inTransaction_ = true;
}

std::vector<TDataTable*> TDataDirectory::TablesInLockOrder() const {
  std::vector<TDataTable*> ordered;
  ordered.reserve(tables_.size());
  for (const auto& table : tables_) ordered.push_back(table.get());
  std::stable_sort(ordered.begin(), ordered.end(), [](const TDataTable* a, const TDataTable* b) {
    return TransactionOrderKey(a->Name()) < TransactionOrderKey(b->Name());
  });
  return ordered;
}

bool TDataDirectory::TransactionLockedAfter(const TDataTable& table) const {
  const std::string key = TransactionOrderKey(table.Name());
  return std::any_of(tables_.begin(), tables_.end(), [&](const auto& other) {
    return other.get() != &table && other->HasTransactionLock() && TransactionOrderKey(other->Name()) > key;
  });
}

void TDataDirectory::CommitTransaction(bool end, bool flush, bool noRequest) {
  if (ServerTables() && !noRequest) {
    TransactionRequest(REQUEST_COMMITTXN, {std::uint8_t(end ? 1 : 0), std::uint8_t(flush ? 1 : 0)});
  }
  // Keys a run of appends held back go into their trees first, while the
  // transaction still only caches; trees that could not take them all
  // would be written without rows, so that transaction is rolled back.
  bool lost = false;
  try {
    for (const auto& table : tables_) {
      if (!table->IsOpen() || table->IsRemote()) continue;
      table->IndexFile().FinishHeldKeys();
      lost = lost || table->IndexFile().HeldKeysFailed();
    }
  } catch (...) {
    RollbackTransaction(true);
    throw;
  }
  if (lost) {
    RollbackTransaction(true);
    RaiseEngineError(LDB_INDEXCORRUPT, {}, {}, GetLocation(), {}, {}, {},
                     "the keys of rows added in the transaction could not be stored: the transaction was rolled back");
  }
  // Every write lock first: a table that cannot be locked stops the commit
  // before anything is written, and the locks already taken go back. A
  // write lock waits for every reader of its table, and a reader (a search,
  // a statement run with locks) may hold one table while it waits for
  // another: the locks are taken in the order readers take theirs, and
  // given back while one stays busy, never held while waiting for long.
  const std::vector<TDataTable*> ordered = TablesInLockOrder();
  const std::size_t busy = LockEachInOrder(
      ordered.size(), [&](std::size_t i) { return ordered[i]->TryLockForCommit(); },
      [&](std::size_t i) { ordered[i]->WriteUnlock(); });
  if (busy < ordered.size())
    RaiseEngineError(LDB_LOCKTIMEOUT, {}, {}, GetLocation(), ordered[busy]->Name(), {}, {},
                     "other programs kept the table busy: roll back and retry the transaction");
  TFirstFailure failure;
  for (std::size_t i = tables_.size(); i-- > 0 && !failure.Failed();)
    failure.Run([&] { tables_[i]->CommitTransaction(end, flush); });
  for (std::size_t i = tables_.size(); i-- > 0;) {
    failure.Run([&] { tables_[i]->EndTransaction(end); });
    failure.Run([&] { FreeIfUnused(i); });
  }
  inTransaction_ = false;
  failure.Rethrow();
}

void TDataDirectory::RollbackTransaction(bool noRequest) {
  TFirstFailure failure;
  if (ServerTables() && !noRequest) failure.Run([&] { TransactionRequest(REQUEST_ROLLBACKTXN, {}); });
  for (std::size_t i = tables_.size(); i-- > 0;) {
    failure.Run([&] { tables_[i]->RollbackTransaction(); });
    failure.Run([&] { FreeIfUnused(i); });
  }
  inTransaction_ = false;
  failure.Rethrow();
}

}  // namespace ldb
