// A database in a temporary folder run through the statement object, with
// result rows turned into text, and a SQLite database that receives the same
// statements for comparison.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/services/engine_exception.h"
#include "engine/services/shared_files.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "tests/support/temp_dir.h"

namespace ldb::sqltest {

using TRows = std::vector<std::string>;

// The process's CPU time: timing checks measure it, not the clock.
inline double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One row as "a|b|c"; NULL as "NULL", numbers in their shortest form.
inline std::string FormatValue(std::uint8_t type, const std::uint8_t* v) {
  char text[64];
  switch (type) {
    case kFieldString: return reinterpret_cast<const char*>(v);
    case kFieldSmallint: return std::to_string(static_cast<std::int16_t>(LoadLE16(v)));
    case kFieldWord:
    case kFieldBoolean: return std::to_string(LoadLE16(v));
    case kFieldLargeint: return std::to_string(static_cast<std::int64_t>(base::LoadLE64(v)));
    case kFieldFloat:
    case kFieldTimestamp: {
      double d;
      std::memcpy(&d, v, sizeof d);
      if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d));
      std::snprintf(text, sizeof text, "%.6f", d);
      return text;
    }
    default: return std::to_string(static_cast<std::int32_t>(LoadLE32(v)));
  }
}

// The names in a folder.
inline std::set<std::string> FolderFiles(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.insert(entry->d_name);
    closedir(dir);
  }
  return names;
}

// The visible result columns: name, type and size.
inline std::vector<std::string> ResultColumns(TDataCursor& cursor) {
  std::vector<std::string> columns;
  for (int n = 1; n <= cursor.Layout().FieldCount; ++n) {
    const TFieldDescriptor& d = cursor.Fields().GetFieldDescriptor(n);
    if (!d.Hidden())
      columns.push_back(d.Name() + ":" + std::to_string(d.Type()) + ":" + std::to_string(d.StoredSize()));
  }
  return columns;
}

inline TRows CursorRows(TDataCursor& cursor) {
  TRows rows;
  std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
  cursor.SetToBegin();
  // The result's columns: its working columns (an average's count) are hidden.
  std::vector<int> columns;
  for (int n = 1; n <= cursor.Layout().FieldCount; ++n)
    if (!cursor.Fields().GetFieldDescriptor(n).Hidden()) columns.push_back(n);
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::string row;
    for (const int n : columns) {
      std::uint8_t value[256] = {};
      bool isNull = true;
      cursor.Fields().GetField(n, record.data(), isNull, value);
      if (n > columns.front()) row += "|";
      const std::uint8_t type = cursor.Fields().GetFieldDescriptor(n).Type();
      if (!isNull && type == kFieldBlob) {
        TExpTokenPtr token = MakeExpToken();
        token->FieldNumber = static_cast<std::uint16_t>(n);
        static_cast<IColumnValueSource&>(cursor).FetchColumnValue(record.data(), *token);
        row += std::string(reinterpret_cast<const char*>(token->Value()), static_cast<std::size_t>(std::max(token->Size - 1, 0)));
        continue;
      }
      row += isNull ? "NULL" : FormatValue(type, value);
    }
    rows.push_back(row);
  }
  return rows;
}

// Parameter values for TQueryStatement::Execute: per value one descriptor
// and, at its offset, a presence byte and the value.
struct TParamValues {
  std::vector<TFieldDescriptor> Descriptors;
  std::vector<std::uint8_t> Data;

  void Add(std::uint8_t type, const void* bytes, std::size_t size, bool present = true) {
    TFieldDescriptor d;
    d.SetType(type);
    d.SetStoredSize(static_cast<std::uint8_t>(size));
    d.SetOffset(static_cast<std::uint16_t>(Data.size()));
    Data.push_back(present ? 1 : 0);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    Data.insert(Data.end(), p, p + size);
    Descriptors.push_back(d);
  }
  void Int(std::int32_t v) {
    std::uint8_t b[4];
    StoreLE32(b, static_cast<std::uint32_t>(v));
    Add(kFieldInteger, b, 4);
  }
  void Text(const std::string& text) { Add(kFieldString, text.c_str(), text.size() + 1); }
  void Null(std::uint8_t type) {
    const std::uint8_t zero[8] = {};
    Add(type, zero, 8, false);
  }
};

class TSqliteOracle {
 public:
  TSqliteOracle() { sqlite3_open(":memory:", &db_); }
  ~TSqliteOracle() { sqlite3_close(db_); }
  TSqliteOracle(const TSqliteOracle&) = delete;
  TSqliteOracle& operator=(const TSqliteOracle&) = delete;
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
  }
  int Changes() { return sqlite3_changes(db_); }
  TRows Rows(const std::string& sql) {
    TRows rows;
    EXPECT_TRUE(TryRows(sql, rows)) << sql << ": " << sqlite3_errmsg(db_);
    return rows;
  }
  // The rows, or false when SQLite refuses the statement or fails running it
  // (an integer overflow in SUM, an ambiguous name).
  bool TryRows(const std::string& sql, TRows& rows) {
    rows.clear();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK || st == nullptr) return false;
    int step;
    while ((step = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c > 0) row += "|";
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, c)); break;
          case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(st, c);
            if (d == std::floor(d) && std::fabs(d) < 1e15) {
              row += std::to_string(static_cast<std::int64_t>(d));
            } else {
              char text[64];
              std::snprintf(text, sizeof text, "%.6f", d);
              row += text;
            }
            break;
          }
          default: row += reinterpret_cast<const char*>(sqlite3_column_text(st, c)); break;
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return step == SQLITE_DONE;
  }

 private:
  sqlite3* db_ = nullptr;
};

class TSqlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Session = std::make_unique<TDataSession>();
    Session->SetLockRetryCount(0);
    Session->SetLockWaitTime(0);
    Session->SetPrivateDir(Dir.Path());
    Directory = &Session->OpenDatabase("db", Dir.Path());
  }
  void TearDown() override {
    Statements.clear();
    Session.reset();
  }

  TQueryStatement& NewStatement() {
    Statements.push_back(std::make_unique<TQueryStatement>(*Directory));
    return *Statements.back();
  }

  // A SELECT's rows, and how many rows came before the row limit (-1 when
  // the run does not know).
  struct TLimitedRun {
    TRows Rows;
    std::int64_t Before = -1;
  };
  TLimitedRun SelectLimited(const std::string& sql, std::int32_t maxRows, bool live = false) {
    TQueryStatement& s = NewStatement();
    s.SetMaxRowCount(maxRows);
    s.RequestLive = live;
    s.Prepare(sql);
    TDataCursor* cursor = s.Execute();
    TLimitedRun run{cursor != nullptr ? CursorRows(*cursor) : TRows{}, s.RowsBeforeLimit};
    Statements.pop_back();
    return run;
  }

  // Runs a statement; the result rows of a SELECT.
  TRows Query(const std::string& sql, std::int32_t maxRows = -1, bool live = false) {
    return SelectLimited(sql, maxRows, live).Rows;
  }

  std::int32_t Run(const std::string& sql) {
    TQueryStatement& s = NewStatement();
    s.Prepare(sql);
    s.Execute();
    const std::int32_t rows = s.RowsAffected;
    Statements.pop_back();
    return rows;
  }

  std::string ErrorOf(const std::string& sql) {
    try {
      Run(sql);
    } catch (const ELDBEngineError& e) {
      return e.ErrorText;
    }
    return "no error";
  }

  lumora_test::TempDir Dir{"lumora_sqlexec"};
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::vector<std::unique_ptr<TQueryStatement>> Statements;
};

// Runs body(directory) in a forked process with a session of its own on the
// folder; the child exits with body's result (90 when it throws). Returns the
// child's process id, for WaitForPeer.
template <class Body>
pid_t StartPeer(const std::string& folder, Body body) {
  const pid_t child = fork();
  if (child != 0) return child;
  int code = 90;
  try {
    // A registry of its own: the inherited one shares the parent's open file
    // descriptions, and so its locks.
    FreeFileList();
    TDataSession session;
    session.SetPrivateDir(folder);
    code = body(session.OpenDatabase("db", folder));
  } catch (const std::exception& e) {
    // The parent sees only the code: the cause goes to the test's output.
    std::fprintf(stderr, "peer %d: %s\n", int(getpid()), e.what());
  } catch (...) {
  }
  _exit(code);
}

// The peer's exit code, or -1 when a signal ended it.
inline int WaitForPeer(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One statement through the statement object; the rows it changed.
inline std::int32_t RunStatement(TDataDirectory& directory, const std::string& sql) {
  TQueryStatement statement(directory);
  statement.Prepare(sql);
  statement.Execute();
  return statement.RowsAffected;
}

}  // namespace ldb::sqltest
