// One open database of a session: a folder whose tables are files, or the
// in-memory database "Memory". It shares each open table among every cursor
// of the database (one TDataTable per name and in-memory flag) and runs
// transactions across all of its open tables.
//
// Invariants:
//   - The tables list never holds a table that failed to open or create.
//   - A table stays in the list while it has users or is in a transaction.
//   - A table whose last user closes it may stay open, idle (see
//     TDataTable::GoIdle), in a list apart from the tables in use: the next
//     plain open of its name takes it back when its files are still the
//     ones named and unchanged, and every other open, create, rename,
//     delete, a transaction's start and the directory's end close it fully
//     first. At most kMaxIdleTables stay, the least recently used going
//     first. Any thread may close idle tables (the file registry asks when
//     another user wants their files), so the idle lists are guarded by
//     one process-wide lock, taken before the registry's.
//   - A reusable temporary table (a statement's result) held in memory
//     whose last user closes it with its contents discarded may stay,
//     emptied, in a list of its own (TDataTable::Park) for the next result
//     made as it was (TakeParkedTable); at most kMaxParkedTables, the least
//     recently used going first. Such a table takes no part in
//     transactions, so it parks and is taken back inside one as outside.
//     An open, create, rename or delete of its name and the directory's
//     end close it fully.
//   - Transactions do not nest. While one runs, every table of the list
//     but a statement's result holds its transaction lock; tables opened
//     meanwhile join it.
//   - Commit takes every write lock before it writes anything; when a write
//     lock cannot be taken, the ones already taken are released again and
//     the transaction keeps running.
//   - Operations that return a result give 0 or a negative engine code
//     (-11013 in use, -11010 not open here); the cursor raises them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ldb {

class TAbstractFile;
class TDataSession;
class TDataTable;
struct TTableDefinition;

inline constexpr const char* kMemoryDatabaseName = "Memory";

class TDataDirectory {
 public:
  explicit TDataDirectory(TDataSession& session);
  // Rolls back a running transaction and closes every table.
  ~TDataDirectory();
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  TDataSession& Session() const { return session_; }
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  void SetName(const std::string& name) { name_ = name; }
  void SetPath(const std::string& path) { path_ = path; }
  // The database text of every error raised for one of its tables.
  std::string GetLocation() const;

  // The server's handle of a remote session's database (0 when local).
  std::int32_t RemoteHandle = 0;
  // Tables of this directory live on the server (remote session, server handle).
  bool ServerTables() const;

  // What the SQL layer keeps for the database between statements (its
  // prepared statements); let go of before any table closes.
  struct TKept {
    virtual ~TKept() = default;
  };
  std::unique_ptr<TKept> KeptStatements;

  std::uint16_t UseCount() const { return useCount_; }
  void AddUse() { ++useCount_; }
  void ReleaseUse() {
    if (useCount_ > 0) --useCount_;
  }
  bool InTransaction() const { return inTransaction_; }
  // Tables in use; idle ones are counted apart.
  std::size_t TableCount() const { return tables_.size(); }
  std::size_t IdleTableCount() const;
  static constexpr std::size_t kMaxIdleTables = 16;
  // Closes every idle table fully.
  void CloseIdleTables();
  // Closes fully the idle tables that hold that registry file.
  void CloseIdleTablesUsing(const TAbstractFile* file);
  TDataTable* FindTable(const std::string& name, bool inMemory) const;

  // ---- tables ----------------------------------------------------------------
  std::int32_t CreateTable(const std::string& name, bool temporary, bool inMemory,
                           const TTableDefinition& definition, TDataTable*& table);
  // repairIndex: the caller is a repair that rebuilds the indexes, so a
  // missing .IDX may be created empty instead of refusing the open.
  // verifyOpen: the caller is a verify or repair, which must open files
  // whose headers would be refused to report and mend them.
  // describeOnly: the caller reads no row, only the table's description;
  // an idle table is lent without taking it back (TDataTable::Describe).
  std::int32_t OpenTable(const std::string& name, bool exclusive, bool shareExclusive, bool inMemory,
                         bool temporary, bool internal, bool querySource, TDataTable*& table,
                         bool repairIndex = false, bool verifyOpen = false, bool describeOnly = false);
  std::int32_t CloseTable(TDataTable* table, bool discardTemporary, bool internal, bool querySource);
  std::int32_t RenameTable(const std::string& name, const std::string& newName, bool backup, bool inMemory);
  std::int32_t DeleteTable(const std::string& name, bool inMemory);
  bool TableExists(const std::string& name, bool inMemory) const;
  // A table name with ".DAT" that no file of this process has. On disk the
  // .DAT is claimed in the file registry, held in memory until it outgrows
  // it (TFileList::AddHeldClaim); the caller creates the table over it or
  // removes it with DeleteTempTableClaim.
  std::string MakeTempTableName(bool inMemory);
  void DeleteTempTableClaim(const std::string& name, bool inMemory);
  // A parked table made as `definition`, back in the tables list with no
  // user, for the caller to open by its name; null when there is none.
  TDataTable* TakeParkedTable(const TTableDefinition& definition);
  static constexpr std::size_t kMaxParkedTables = 4;
  std::size_t ParkedTableCount() const;
  void CloseParkedTables();

  // ---- transactions ------------------------------------------------------------
  void StartTransaction(bool noRequest = false);
  void CommitTransaction(bool end, bool flush, bool noRequest = false);
  void RollbackTransaction(bool noRequest = false);
  // Whether another table of the directory whose file sorts after this one's
  // (TransactionOrderKey) holds its transaction lock: taking this table's lock
  // then goes against the order, and the holder of it may be waiting for us.
  bool TransactionLockedAfter(const TDataTable& table) const;
  // The open tables in the order every process locks tables in.
  std::vector<TDataTable*> TablesInLockOrder() const;

 private:
  std::vector<std::unique_ptr<TDataTable>>::iterator Find(const std::string& name, bool inMemory);
  bool RefusedDiskTable(bool inMemory) const;
  bool RemoteTableExists(const std::string& name, bool inMemory) const;
  std::string RemoteTempTableName(bool inMemory);
  void TransactionRequest(std::uint16_t code, const std::vector<std::uint8_t>& flags);
  std::vector<std::unique_ptr<TDataTable>>::iterator FindObject(const TDataTable* table);
  void FreeIfUnused(std::size_t index);
  // The idle table of that name, out of the idle list (null when none).
  std::unique_ptr<TDataTable> TakeIdle(const std::string& name);
  void CloseIdleTable(const std::string& name);
  // The last user's close keeps the table idle; false when it cannot.
  bool KeepIdle(std::vector<std::unique_ptr<TDataTable>>::iterator found);
  // The last user's close parks the table; false when it cannot.
  bool Park(std::vector<std::unique_ptr<TDataTable>>::iterator found);
  void CloseParkedTable(const std::string& name, bool inMemory);

  TDataSession& session_;
  std::string name_;
  std::string path_;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  // Most recently used last; guarded by the process-wide idle lock.
  std::vector<std::unique_ptr<TDataTable>> idle_;
  // Emptied results kept for the next of their shape, most recently used last.
  std::vector<std::unique_ptr<TDataTable>> parked_;
  std::uint16_t useCount_ = 0;
  bool inTransaction_ = false;
};

}  // namespace ldb
