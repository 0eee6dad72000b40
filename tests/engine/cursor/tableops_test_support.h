// Helpers for the table-operation and restructure tests: definitions in the
// form CreateTable takes, rows with their record-ID keys, whole-file
// snapshots of a folder and a clean check of a table's files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/files/verify_data_file.h"
#include "engine/files/verify_index_file.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {

inline TCreateDefinition CreateDefinitionOf(const TTableDefinition& table) {
  TCreateDefinition def;
  def.Table = table;
  return def;
}

// Every file of a folder with its bytes.
using TFolderImage = std::map<std::string, std::vector<std::uint8_t>>;

inline TFolderImage SnapshotFolder(const std::string& folder) {
  TFolderImage image;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file())
      image[entry.path().filename().string()] = lumora_test::ReadFileBytes(entry.path().string());
  return image;
}

inline std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Fixture with rows that also carry their record-ID keys, as appended rows do.
class TTableOpsFixture : public TCursorFixture {
 protected:
  std::unique_ptr<TDataCursor> Closed(const std::string& name, bool exclusive = true) {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName(name);
    cursor->Options().Exclusive = exclusive;
    return cursor;
  }

  std::unique_ptr<TDataCursor> OpenExclusive(const std::string& name) {
    auto cursor = Closed(name);
    cursor->Open();
    return cursor;
  }

  // Inserts the rows with the keys of every user index and of the
  // record-ID index, as appended rows have them.
  void AddRows(const std::string& name, std::vector<TRow>& rows) {
    auto cursor = OpenCursor(name);
    TDataTable& table = *cursor->GetTable();
    const std::vector<std::int32_t> numbers = AppendRecords(*cursor, rows);
    std::vector<int> slots;
    if (!table.IndexFile().GetInternalPrimaryIndex()) slots.push_back(kPrimarySlot);
    for (int slot = 1; slot <= table.IndexFile().GetSecondaryIndexCount(); ++slot) slots.push_back(slot);
    slots.push_back(kDeletedIndexSlot);
    for (int slot : slots) {
      TCursorTestAccess::SetIndexSlot(*cursor, slot);
      for (std::int32_t n : numbers) {
        TRecord* record = nullptr;
        ASSERT_TRUE(TCursorTestAccess::GetRecord(*cursor, n, record, false, true));
        TKeyBuffer key{};
        if (slot == kDeletedIndexSlot)
          TCursorTestAccess::BuildRecordIDKey(*cursor, record->GetBuffer(), key.data(), record->GetBuffer());
        else
          ASSERT_TRUE(TCursorTestAccess::BuildKey(*cursor, record->GetBuffer(), key.data()));
        TCursorTestAccess::ReleaseRecord(*cursor, record);
        cursor->Maintenance().InsertKey(key.data(), n);
      }
    }
    TCursorTestAccess::SetIndexSlot(*cursor, kPrimarySlot);
    Flush(table);
  }

  // The verify log of the table's headers and of every index's pages; empty
  // when the files are sound.
  std::vector<std::string> VerifyLog(const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName(name);
    cursor->Maintenance().SetVerifyMode(true);
    std::vector<std::string> log;
    cursor->Callbacks().SetVerifyLogCallback([&](TDataCursor&, const std::string& text) { log.push_back(text); });
    cursor->Open();
    TDataTable& table = *cursor->GetTable();
    bool dataOk = false, indexOk = false, blobOk = false;
    table.VerifyHeaders(*cursor, *cursor, false, dataOk, indexOk, blobOk);
    if (!dataOk || !indexOk || !blobOk) log.push_back("header");
    std::vector<int> slots;
    if (!table.IndexFile().GetInternalPrimaryIndex()) slots.push_back(kPrimarySlot);
    for (int slot = 1; slot <= table.IndexFile().GetSecondaryIndexCount(); ++slot) slots.push_back(slot);
    slots.push_back(kDeletedIndexSlot);
    if (table.IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0) slots.push_back(kTextIndexSlot);
    for (int slot : slots) {
      TCursorTestAccess::SetIndexSlot(*cursor, slot);
      if (!VerifyIndexPages(table.IndexFile(), *cursor, true)) log.push_back("pages of slot " + std::to_string(slot));
    }
    cursor->Callbacks().SetVerifyLogCallback(nullptr);
    cursor->Close();
    return log;
  }

  // Field values of every live record in primary order: (ID, I, S).
  std::vector<TRow> ReadRows(const std::string& name, int slot = kPrimarySlot) {
    auto cursor = OpenCursor(name);
    cursor->SetIndexNumber(slot);
    std::vector<TRow> rows;
    std::vector<std::uint8_t> image(cursor->Layout().RecordSize);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(image.data()) == LDB_NONE) {
      TRow row;
      bool isNull = false;
      std::uint8_t value[256] = {};
      cursor->Fields().GetField(kId, image.data(), isNull, value);
      row.Id = std::int32_t(LoadLE32(value));
      cursor->Fields().GetField(kI, image.data(), isNull, value);
      row.I = std::int32_t(LoadLE32(value));
      cursor->Fields().GetField(kS, image.data(), isNull, value);
      if (!isNull) row.S = std::string(reinterpret_cast<const char*>(value));
      rows.push_back(row);
    }
    return rows;
  }
};

}  // namespace ldb::cursortest
