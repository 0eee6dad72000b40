// Helpers for the verify, repair and upgrade tests: rows stored with every
// key a record change files (the record-ID key included), and the log and
// progress lines of a run.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {

// The record-ID key of each record, as a record change files it.
inline void InsertRecordIDKeys(TDataCursor& cursor, const std::vector<std::int32_t>& numbers) {
  const std::uint8_t order = cursor.Index().Slot;
  TCursorTestAccess::SetIndexSlot(cursor, kDeletedIndexSlot);
  for (std::int32_t n : numbers) {
    TRecord* record = nullptr;
    ASSERT_TRUE(TCursorTestAccess::GetRecord(cursor, n, record, false, true));
    TKeyBuffer key{};
    TCursorTestAccess::BuildRecordIDKey(cursor, record->GetBuffer(), key.data(), record->GetBuffer());
    TCursorTestAccess::ReleaseRecord(cursor, record);
    cursor.Maintenance().InsertKey(key.data(), n);
  }
  TCursorTestAccess::SetIndexSlot(cursor, order);
  Flush(*cursor.GetTable());
}

inline std::vector<std::int32_t> InsertFullRows(TDataCursor& cursor, std::vector<TRow>& rows) {
  std::vector<std::int32_t> numbers = InsertRows(cursor, rows);
  InsertRecordIDKeys(cursor, numbers);
  return numbers;
}

// Changes stored record n in place (no key is touched).
inline void PatchRecord(TDataCursor& cursor, std::int32_t n, const std::function<void(std::uint8_t*)>& change) {
  TRecord* record = nullptr;
  ASSERT_TRUE(TCursorTestAccess::GetRecord(cursor, n, record, false, true));
  change(record->GetBuffer());
  record->SetDirty();
  TCursorTestAccess::ReleaseRecord(cursor, record);
  Flush(*cursor.GetTable());
}

struct TRunLines {
  std::vector<std::string> Log;
  std::vector<std::pair<std::string, int>> Progress;

  void Attach(TDataCursor& cursor) {
    cursor.Callbacks().SetVerifyLogCallback([this](TDataCursor&, const std::string& text) { Log.push_back(text); });
    cursor.Callbacks().SetVerifyProgressCallback(
        [this](TDataCursor&, const std::string& text, int percent) { Progress.emplace_back(text, percent); });
  }
  void AttachUpgrade(TDataCursor& cursor) {
    cursor.Callbacks().SetUpgradeLogCallback([this](TDataCursor&, const std::string& text) { Log.push_back(text); });
    cursor.Callbacks().SetUpgradeProgressCallback(
        [this](TDataCursor&, const std::string& text, int percent) { Progress.emplace_back(text, percent); });
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Log)
      if (l == line) return true;
    return false;
  }
  bool HasProgress(const std::string& text) const {
    for (const auto& p : Progress)
      if (p.first == text) return true;
    return false;
  }
  // The log without its start and end lines (which carry the time).
  std::vector<std::string> Findings() const {
    if (Log.size() < 2) return Log;
    return {Log.begin() + 1, Log.end() - 1};
  }
};

// One read of the whole file (the sweeps read thousands of files; a
// character at a time was most of their own cost). A missing file reads as empty.
inline std::vector<char> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::vector<char> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(bytes.data(), size);
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline void WriteWholeFile(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace ldb::cursortest
