// Helpers for the table-layer tests: a session and directory in a private
// folder, small table definitions, a stand-in cursor, record helpers and
// forked children that report through their exit status.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "engine/services/shared_files.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/proc_locks.h"
#include "tests/support/temp_dir.h"

namespace ldb::tablestest {

using enginetest::CodeOf;
using enginetest::MakeField;

// ID (auto-increment) and Name (string 10), a BLOB field when asked; a
// primary index on ID.
inline TTableDefinition SmallDefinition(bool withBlob = false) {
  TTableDefinition def;
  def.Fields = {MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(2, "Name", kFieldString, 10)};
  if (withBlob) def.Fields.push_back(MakeField(3, "Notes", kFieldBlob, 0, kSubtypeMemo));
  TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
  primary.SetName("");
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(5);
  primary.SetUnique(true);
  def.Description = "A table";
  return def;
}

// Offset of Name's value in a record (after the 9-byte prefix, ID's 0 bytes
// and Name's null byte).
inline constexpr int kNameAt = 10;

// A stand-in for the cursor the files call back into.
class TFakeCursor : public TFileCursor, public TIndexCursor {
 public:
  bool SyncWithTable() override { return false; }
  std::int32_t CountConsecutiveRecords(std::int32_t, int) override { return 1; }
  void DoVerifyLog(const std::string& text) override { Log.push_back(text); }
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, int n) override {
    const int c = std::memcmp(a, b, std::size_t(n));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  int IndexSlot() const override { return 0; }
  TDescentPath& DescentPath() override { return Path; }
  std::vector<std::string> Log;
  TDescentPath Path;
};

// One session with one directory in a fresh folder; lock retries fail at
// once and never sleep unless a test asks.
class TTablesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Session = std::make_unique<TDataSession>();
    Session->SetLockRetryCount(0);
    Session->SetLockWaitTime(0);
    Session->SetPrivateDir(Dir.Path());
    Session->LockSleep = [this](std::uint16_t ms) { Sleeps.push_back(ms); };
    Directory = &Session->OpenDatabase("db", Dir.Path());
  }
  void TearDown() override { Session.reset(); }

  // Creates the table, writes it and closes it.
  void CreateTable(const std::string& name, const TTableDefinition& def = SmallDefinition()) {
    TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable(name, false, false, def, table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  TDataTable* Open(const std::string& name, bool exclusive = false) {
    TDataTable* table = nullptr;
    EXPECT_EQ(Directory->OpenTable(name, exclusive, false, false, false, false, false, table), 0);
    return table;
  }

  std::string File(const std::string& name) const { return Dir.File(name); }

  lumora_test::TempDir Dir{"lumora_tables"};
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::vector<std::uint16_t> Sleeps;
};

// Appends a record named `name` and writes it (and the headers) at once, as
// a shared table writes each change.
inline void AppendRecord(TDataTable& table, const std::string& name) {
  TRecord* record = table.DataFile().NewRecord(nullptr);
  record->Initialize(true);
  record->GetBuffer()[kNameAt - 1] = 1;
  std::memcpy(record->GetBuffer() + kNameAt, name.data(), std::min<std::size_t>(name.size(), 10));
  record->SetDirty();
  table.DataFile().ReleaseRecord(record);
  table.IndexFile().IncRecordCount();
  table.MarkHeadersModified(true, true, false);
  table.FlushBuffers(false, false, false, false, false);
}

inline std::string RecordName(TDataTable& table, std::int32_t n) {
  TRecord* record = nullptr;
  if (!table.DataFile().GetRecord(nullptr, n, false, false, true, record) || !record) return "<none>";
  std::string name(reinterpret_cast<const char*>(record->GetBuffer() + kNameAt));
  table.DataFile().ReleaseRecord(record);
  return name;
}

// Runs body in a forked child; the child's exit status is body's result
// (255 for an escaped exception). Returns the child's pid. The child starts
// with a registry of its own: the inherited one shares the parent's open
// file descriptions, whose locks would not keep the two apart.
inline pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 255;
    try {
      FreeFileList();
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

inline int WaitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A pipe for one-byte messages between parent and child.
class TSignalPipe {
 public:
  TSignalPipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~TSignalPipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  void Send(char c = 'x') { (void)!::write(fds_[1], &c, 1); }
  char Wait() {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1 ? c : 0;
  }

 private:
  int fds_[2];
};

}  // namespace ldb::tablestest
