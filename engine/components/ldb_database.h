// The database component: names one folder of tables (or the in-memory
// database "Memory") for the datasets and connects it through its session to
// the engine's directory object.
//
// Invariants:
//   - directory_ is set exactly while Connected.
//   - Directory and DatabaseName longer than 255 characters are refused,
//     never cut (a cut path names another folder).
//   - Disconnecting closes every dataset that uses the database first.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ldb {

class TDataDirectory;
class TLDBSession;
class TLDBDBDataSet;

class TLDBDatabase {
 public:
  // Bound to the named session on connect; without a name, the default session.
  explicit TLDBDatabase(const void* owner = nullptr);
  ~TLDBDatabase();
  TLDBDatabase(const TLDBDatabase&) = delete;
  TLDBDatabase& operator=(const TLDBDatabase&) = delete;

  const void* Owner() const { return owner_; }
  std::string EngineVersion() const { return "3.30"; }

  bool Connected() const { return directory_ != nullptr; }
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  const std::string& Directory() const { return folder_; }
  void SetDirectory(const std::string& folder);
  // The database's name on the server, for a remote session.
  const std::string& RemoteDatabase() const { return remoteDatabase_; }
  void SetRemoteDatabase(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool KeepConnection() const { return keepConnection_; }
  void SetKeepConnection(bool value);
  bool HandleShared = false;
  bool Temporary() const { return temporary_; }

  std::function<void(TLDBDatabase&)> BeforeConnect;

  // The engine directory; raises "Cannot perform this operation on a closed database."
  TDataDirectory& Handle() const;
  TLDBSession& Session() const;
  TLDBSession* BoundSession() const { return session_; }

  void StartTransaction();
  void Commit(bool flush = true);
  void Rollback();
  bool InTransaction() const;

  // Use count kept for the session's OpenDatabase and CloseDatabase.
  int UseCount = 0;
  // Datasets that use the database; each adds itself while it does.
  void AddDataSet(TLDBDBDataSet& dataset);
  void RemoveDataSet(TLDBDBDataSet& dataset);
  std::size_t DataSetCount() const { return datasets_.size(); }

 private:
  friend class TLDBSession;
  void Connect();
  void Disconnect();
  void BindSession();
  void CheckNameUnique();
  void RequireDisconnected() const;

  const void* owner_;
  std::string databaseName_;
  std::string folder_;
  std::string remoteDatabase_;
  std::string sessionName_;
  bool keepConnection_ = true;
  bool temporary_ = false;
  bool borrowed_ = false;
  bool destroying_ = false;
  TLDBSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::vector<TLDBDBDataSet*> datasets_;
};

}  // namespace ldb
