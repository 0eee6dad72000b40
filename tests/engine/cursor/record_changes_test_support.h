// Helpers for the record-change tests: a table with an auto-increment
// primary key, a unique integer key, a non-unique string key and a memo
// BLOB; rows written through AppendRecord / ModifyRecord / DeleteRecord;
// index walks; and the file verifications the table must pass afterwards.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/files/data_file.h"
#include "engine/files/verify_data_file.h"
#include "engine/files/verify_index_file.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "tests/support/files_and_tools.h"

namespace ldb::changetest {

using cursortest::TCursorFixture;
using enginetest::CodeOf;
using enginetest::MakeField;

// Field numbers and index slots of the change table.
enum : int { kFId = 1, kFK = 2, kFS = 3, kFMemo = 4 };
enum : int { kSlotId = 0, kSlotK = 1, kSlotS = 2 };
inline constexpr int kSSize = 12;

inline TTableDefinition ChangeDefinition(bool withMemo = true) {
  TTableDefinition def;
  def.Fields = {MakeField(kFId, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(kFK, "K", kFieldInteger),
                MakeField(kFS, "S", kFieldString, kSSize)};
  if (withMemo) def.Fields.push_back(MakeField(kFMemo, "Memo", kFieldBlob, 0, kSubtypeMemo));
  auto index = [&](int slot, const char* name, int field, int keySize, bool unique) {
    TIndexDescriptor& d = def.Indexes[std::size_t(slot)];
    d.SetName(name);
    d.SetFieldCount(1);
    d.SetFieldNumber(0, std::uint16_t(field));
    d.SetKeySize(std::uint16_t(keySize + (unique ? 0 : 4)));
    d.SetUnique(unique);
  };
  index(kSlotId, "", kFId, 5, true);
  index(kSlotK, "ByK", kFK, 5, true);
  index(kSlotS, "ByS", kFS, kSSize + 2, false);
  def.SecondaryIndexCount = 2;
  return def;
}

struct TModelRow {
  std::int32_t K = 0;
  std::string S;     // empty = NULL
  std::string Memo;  // empty = NULL
};

inline void SetInt(const TDataCursor& c, std::uint8_t* image, int field, std::int32_t v) {
  std::uint8_t bytes[4];
  StoreLE32(bytes, std::uint32_t(v));
  c.Fields().SetField(field, image, false, false, bytes);
}

inline void SetText(const TDataCursor& c, std::uint8_t* image, int field, const std::string& s) {
  if (s.empty()) return c.Fields().SetField(field, image, false, false, nullptr);
  std::vector<std::uint8_t> text(256, 0);
  std::memcpy(text.data(), s.data(), s.size());
  c.Fields().SetField(field, image, false, false, text.data());
}

inline std::int32_t GetInt(const TDataCursor& c, const std::uint8_t* image, int field) {
  std::uint8_t v[256] = {};
  bool isNull = true;
  c.Fields().GetField(field, image, isNull, v);
  return std::int32_t(LoadLE32(v));
}

inline std::string GetText(const TDataCursor& c, const std::uint8_t* image, int field) {
  std::uint8_t v[256] = {};
  bool isNull = true;
  c.Fields().GetField(field, image, isNull, v);
  return isNull ? std::string() : std::string(reinterpret_cast<const char*>(v));
}

// Puts the row's values into an image; a memo is written into a BLOB opened
// on the image (freed when the post stores it).
inline void FillImage(TDataCursor& c, std::uint8_t* image, const TModelRow& row, bool writeMemo = true) {
  SetInt(c, image, kFK, row.K);
  SetText(c, image, kFS, row.S);
  if (!writeMemo || c.Layout().FieldCount < kFMemo) return;
  std::int64_t size = 0;
  ASSERT_EQ(c.Blobs().OpenBlob(kFMemo, image, size, true, false), LDB_NONE);
  ASSERT_EQ(c.Blobs().TruncateBlob(kFMemo, image, false, 0), LDB_NONE);
  if (!row.Memo.empty()) {
    ASSERT_EQ(c.Blobs().PutBlob(kFMemo, image, false, 0, reinterpret_cast<const std::uint8_t*>(row.Memo.data()),
                        std::int64_t(row.Memo.size())),
              LDB_NONE);
  }
}

// Drops the BLOB a failed post left open on the image.
inline void DropOpenMemo(TDataCursor& c, std::uint8_t* image) {
  if (c.Layout().FieldCount < kFMemo) return;
  while (c.Blobs().IsOpenBlob(image)) c.Blobs().FreeBlob(kFMemo, image, false, false);
}

inline std::string ReadMemo(TDataCursor& c, const std::uint8_t* stored) {
  std::vector<std::uint8_t> image(stored, stored + c.Layout().RecordSize);
  std::int64_t size = 0;
  if (c.Blobs().OpenBlob(kFMemo, image.data(), size, false, false) != LDB_NONE) return "<unreadable>";
  std::string text(std::size_t(size), '\0');
  std::int64_t count = 0;
  if (size > 0) c.Blobs().GetBlob(kFMemo, image.data(), false, count, 0, reinterpret_cast<std::uint8_t*>(text.data()), size);
  c.Blobs().FreeBlob(kFMemo, image.data(), false, false);
  return text;
}

// Positions on the record with the ID in primary order; false when missing.
inline bool FindById(TDataCursor& c, std::int32_t id) {
  if (c.Index().Slot != kSlotId) c.SetIndexNumber(kSlotId);
  std::vector<std::uint8_t> image(c.Layout().RecordSize, 0);
  SetRecordIDOf(id, image.data());
  return c.FindKey(image.data(), false, 0, 0, false, nullptr);
}

// The .DAT file of table `name` in `dir` as it lies on disk, its header's
// change count and update time cleared: two tables changed alike compare
// equal byte for byte. Empty when there is no such file.
inline std::vector<std::uint8_t> DataFileBytesApartFromStamps(const std::string& dir, const std::string& name) {
  std::vector<std::uint8_t> bytes;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().stem() == name && (entry.path().extension() == ".DAT" || entry.path().extension() == ".dat"))
      bytes = lumora_test::ReadFileBytes(entry.path().string());
  if (bytes.size() >= std::size_t(dathdr::kLastUpdate + 8)) {
    std::fill_n(bytes.begin() + dathdr::kChangeCounter, 4, 0);
    std::fill_n(bytes.begin() + dathdr::kLastUpdate, 8, 0);
  }
  return bytes;
}

// Record IDs in the order of an index, read through the cursor.
inline std::vector<std::int32_t> WalkIds(TDataCursor& c, int slot) {
  c.SetIndexNumber(slot);
  std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
  std::vector<std::int32_t> ids;
  c.SetToBegin();
  while (c.GetNextRecord(buffer.data()) == LDB_NONE) ids.push_back(GetRecordIDOf(buffer.data()));
  return ids;
}

// The checks a table must pass after any change: the data header, the pages
// of every index (record-ID index included), one record-ID entry per
// physical record, and the active count equal to the live records.
inline std::vector<std::string> VerifyTable(TDataCursor& c) {
  std::vector<std::string> findings;
  c.Callbacks().SetVerifyLogCallback([&](TDataCursor&, const std::string& line) { findings.push_back(line); });
  TDataTable& table = *c.GetTable();
  if (!VerifyDataHeader(table.DataFile(), c, true)) findings.push_back("data header");
  std::vector<int> slots = {kDeletedIndexSlot};
  if (!(c.GetTable() && c.GetTable()->IndexFile().GetInternalPrimaryIndex())) slots.push_back(kPrimarySlot);
  for (int s = 1; s <= (c.GetTable() ? c.GetTable()->IndexFile().GetSecondaryIndexCount() : 0); ++s) slots.push_back(s);
  const std::uint8_t order = c.Index().Slot;
  std::vector<std::uint8_t> record(c.Layout().RecordSize);
  for (int slot : slots) {
    c.SetIndexNumber(slot);
    if (!VerifyIndexPages(table.IndexFile(), c, true)) findings.push_back("pages of slot " + std::to_string(slot));
    if (slot == kDeletedIndexSlot) continue;
    // Every entry is the key of the record it names, and every live record
    // has one.
    std::int32_t entries = 0;
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == LDB_NONE) {
      ++entries;
      TKeyBuffer key{};
      const std::uint8_t* entry = TCursorTestAccess::CurrentKey(c);
      if (record[0] != 0 || !entry || !TCursorTestAccess::BuildKey(c, record.data(), key.data()) ||
          std::memcmp(key.data(), entry, TCursorTestAccess::CurrentKeySize(c)) != 0)
        findings.push_back("slot " + std::to_string(slot) + " entry of record " +
                           std::to_string(c.Navigator().PhysicalRecordNumber()));
    }
    if (entries != TCursorTestAccess::TableRecordCount(c))
      findings.push_back("slot " + std::to_string(slot) + " holds " + std::to_string(entries) + " entries");
  }
  // Record-ID entries: flag byte 0 for live records, 1 for free ones.
  c.SetIndexNumber(kDeletedIndexSlot);
  std::int32_t live = 0, all = 0;
  c.SetToBegin();
  std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
  while (c.GetNextRecord(buffer.data()) == LDB_NONE) {
    ++all;
    const std::uint8_t* key = TCursorTestAccess::CurrentKey(c);
    if (!key || key[0] != buffer[0]) findings.push_back("record-ID entry flag of record " +
                                                        std::to_string(c.Navigator().PhysicalRecordNumber()));
    if (buffer[0] == 0) ++live;
  }
  if (all != TCursorTestAccess::PhysicalRecordCount(c))
    findings.push_back("record-ID entries " + std::to_string(all) + " for " +
                       std::to_string(TCursorTestAccess::PhysicalRecordCount(c)) + " records");
  if (live != TCursorTestAccess::TableRecordCount(c))
    findings.push_back("active count " + std::to_string(TCursorTestAccess::TableRecordCount(c)) + " for " +
                       std::to_string(live));
  // The free list reaches only deleted records, each once.
  std::int32_t head = table.DataFile().GetFreeListHead();
  for (std::int32_t steps = 0; head != 0; ++steps) {
    TRecord* record = nullptr;
    if (steps > TCursorTestAccess::PhysicalRecordCount(c) || head < 0 ||
        head > TCursorTestAccess::PhysicalRecordCount(c) ||
        !TCursorTestAccess::GetRecord(c, head, record, false, true) || !record) {
      findings.push_back("free list");
      break;
    }
    const bool deleted = record->GetDeleted();
    const std::int32_t next = record->GetNextFree();
    TCursorTestAccess::ReleaseRecord(c, record);
    if (!deleted) {
      findings.push_back("free list names live record " + std::to_string(head));
      break;
    }
    head = next;
  }
  c.SetIndexNumber(order);
  c.Callbacks().SetVerifyLogCallback(nullptr);
  return findings;
}

inline pid_t ForkChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 255;
    try {
      // The child's own registry: the inherited one shares the parent's
      // open file descriptions, whose locks would not keep them apart.
      FreeFileList();
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

inline int WaitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ldb::changetest
