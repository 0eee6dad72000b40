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
//   - Remote sessions need the transport, which this build does not have:
//     whatever would go to a server raises LDB_REMOTECONNECT instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ldb {

class TDataDirectory;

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
  void SetProgressSteps(std::uint16_t value) { progressSteps_ = value; }
  void SetForceBufferFlush(bool value) { forceBufferFlush_ = value; }
  void SetStrictChangeDetection(bool value) { strictChangeDetection_ = value; }
  void SetLockRetryCount(std::uint8_t value) { lockRetryCount_ = value; }
  void SetLockWaitTime(std::uint16_t value) { lockWaitTime_ = value; }
  void SetLockProtocol(std::uint8_t value) { lockProtocol_ = value; }
  // 100 / ProgressSteps rounded down; 100 when ProgressSteps is 0.
  std::uint16_t GetProgressPercentStep() const;

  const std::string& DefaultDir() const { return defaultDir_; }
  // The private directory, or the default directory when none is set.
  std::string GetPrivateDir() const;
  void SetPrivateDir(const std::string& directory);

  bool Remote() const { return remote_; }
  bool Connected() const { return false; }
  // Ignored while connected (never, in this build).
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

  // ---- table passwords -------------------------------------------------------
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  bool HasPassword(const std::string& password) const;
  std::size_t PasswordCount() const { return passwords_.size(); }

  // ---- databases -------------------------------------------------------------
  TDataDirectory& OpenDatabase(const std::string& name, const std::string& directory,
                               bool noRequest = false);
  // Never raises; an unknown directory is ignored.
  void CloseDatabase(TDataDirectory* directory, bool noRequest = false);
  std::size_t DatabaseCount() const { return databases_.size(); }

 private:
  [[noreturn]] void RaiseNoTransport() const;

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
};

}  // namespace ldb
