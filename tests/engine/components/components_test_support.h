// Catalogue-shaped tables for the dataset component tests: made with the
// directory's CreateTable and filled record by record with their keys, the
// way the record-change code stores them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/services/engine_exception.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_session.h"
#include "engine/components/ldb_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/temp_dir.h"

namespace ldb::componenttest {

using enginetest::MakeField;

// Short form of one index for Definition. Fields holds field numbers, counted from 1, in key
// order; left alone, the flags mean duplicates allowed and case respected.
struct TIndexPlan {
  std::string Name;
  std::vector<int> Fields;
  bool Unique = false;
  bool NoCase = false;
};

// Builds a table definition from fields and index plans. The first plan goes to slot 0 as the
// primary index and the others follow as secondary ones, so at least one plan is needed. The
// fields must be listed by number from 1 without gaps, because a plan's number is turned into a
// position by subtracting 1.
inline TTableDefinition Definition(std::vector<TFieldDescriptor> fields, const std::vector<TIndexPlan>& indexes) {
  TTableDefinition def;
  def.Fields = std::move(fields);
  for (std::size_t slot = 0; slot < indexes.size(); ++slot) {
    TIndexDescriptor& d = def.Indexes[slot];
    d.SetName(indexes[slot].Name);
    int keySize = 0;
    for (std::size_t k = 0; k < indexes[slot].Fields.size(); ++k) {
      const TFieldDescriptor& f = def.Fields[std::size_t(indexes[slot].Fields[k] - 1)];
      d.SetFieldNumber(int(k), f.Number());
      // Each key field costs one byte besides its key value, and a non-unique index adds four more
      // below. Two fields with key sizes of 4 give (1 + 4) + (1 + 4) = 10, or 14 when duplicates
      // are allowed.
      keySize += 1 + FieldKeySize(f.Type(), FieldPhysicalSize(f.Type(), f.DeclaredSize()));
    }
    d.SetFieldCount(std::uint8_t(indexes[slot].Fields.size()));
    if (!indexes[slot].Unique) keySize += 4;
    d.SetKeySize(std::uint16_t(keySize));
    d.SetUnique(indexes[slot].Unique);
    d.SetNoCase(indexes[slot].NoCase);
  }
  // The primary index is not counted: three plans give 2.
  def.SecondaryIndexCount = int(indexes.size()) - 1;
  return def;
}

// A value for one field of a new record: an integer, a text or BLOB bytes.
struct TValue {
  // One of the three values is meant to be set. InsertRow tries them in the order integer, text,
  // bytes and uses the first it finds; with none set the field keeps its default.
  int Field = 0;
  std::optional<std::int32_t> Integer;
  std::optional<std::string> Text;
  std::optional<std::vector<std::uint8_t>> Bytes;
};
inline TValue Int(int field, std::int32_t v) { return {field, v, {}, {}}; }
inline TValue Text(int field, std::string v) { return {field, {}, std::move(v), {}}; }
inline TValue Blob(int field, std::vector<std::uint8_t> v) { return {field, {}, {}, std::move(v)}; }

// Appends one record through the cursor (keys, record-ID index and BLOBs
// as every writer stores them); returns its record ID.
inline std::int32_t InsertRow(TDataCursor& cursor, const std::vector<TValue>& values) {
  std::vector<std::uint8_t> image(cursor.Layout().RecordSize);
  // Defaults come first, since they fill the whole image; fields not named in values keep them.
  cursor.Changes().InitRecordDefaults(image.data());
  for (const TValue& v : values) {
    const TFieldDescriptor& d = cursor.Fields().GetFieldDescriptor(v.Field);
    if (v.Integer) {
      std::uint8_t bytes[4];
      StoreLE32(bytes, *v.Integer);
      cursor.Fields().SetField(v.Field, image.data(), false, false, bytes);
    } else if (v.Text) {
      // One byte longer than the field and filled with zeros, so the text stays terminated. Text
      // that is too long is cut: for a stored size of 100, a text of 120 characters gives a buffer
      // of 101, of which 100 are copied and the last stays zero.
      std::vector<std::uint8_t> text(std::size_t(d.StoredSize()) + 1, 0);
      std::memcpy(text.data(), v.Text->data(), std::min(v.Text->size(), text.size() - 1));
      cursor.Fields().SetField(v.Field, image.data(), false, false, text.data());
    } else if (v.Bytes) {
      std::int64_t size = 0;
      // The BLOB is opened for the new image and then filled in one call from offset 0. It is not
      // closed here: the image goes to AppendRecord with its BLOB still open.
      EXPECT_EQ(cursor.Blobs().OpenBlob(v.Field, image.data(), size, true, false), LDB_NONE);
      EXPECT_EQ(cursor.Blobs().PutBlob(v.Field, image.data(), false, 0, v.Bytes->data(), std::int64_t(v.Bytes->size())),
                LDB_NONE);
    }
  }
  cursor.Changes().AppendRecord(image.data(), false);
  // Read after the append, when the image carries the ID given to the record.
  return GetRecordIDOf(image.data());
}

// The rows appended through one cursor; their record IDs.
inline std::vector<std::int32_t> InsertRows(TDataDirectory& directory, const std::string& table,
                                            const std::vector<std::vector<TValue>>& rows) {
  // The rows go in through a cursor of its own, closed again before the return. The IDs come back
  // in the order of the rows, so a caller can pair them by position.
  TDataCursor cursor(directory);
  cursor.SetTableName(table);
  cursor.Open();
  std::vector<std::int32_t> ids;
  for (const auto& row : rows) ids.push_back(InsertRow(cursor, row));
  cursor.Close();
  return ids;
}

// Field numbers of the catalogue-shaped tables.
enum : int { kPathID = 1, kPath = 2, kVolume = 3 };
// Numbers count within one table: PathID is field 1 in KRV_Path but field 3 here.
enum : int { kFileID = 1, kFilename = 2, kFilePathID = 3, kFileBlob = 4, kDescription = 5 };
enum : int { kKeywordID = 1, kKeywordName = 2, kGroupID = 3 };
// Field 1 of KRV_DfKw is named "PathID" in the table, despite the constant's name.
enum : int { kLinkFileID = 1, kLinkKeywordID = 2 };

inline void CreateCatalogue(TDataDirectory& d) {
  // ASSERT_EQ returns from the function it stands in, which must return void. Here that is the
  // lambda, so a failure ends one table and the calls for the others still run.
  const auto create = [&](const std::string& name, const TTableDefinition& def) {
    TDataTable* table = nullptr;
    ASSERT_EQ(d.CreateTable(name, false, false, def, table), 0);
    // CreateTable hands back an open table; it is closed so that cursors and components open it
    // for themselves.
    ASSERT_EQ(d.CloseTable(table, false, false, false), 0);
  };
  // In each plan the flags after the fields are unique and case-insensitive, in that order. Here
  // the path ID is the unique primary key, and the path text may repeat and ignores case.
  create("KRV_Path", Definition({MakeField(kPathID, "PathID", kFieldInteger, 0, kSubtypeAutoInc),
                                 MakeField(kPath, "Path", kFieldString, 250),
                                 MakeField(kVolume, "VolumeName", kFieldString, 30)},
                                {{"tblPathIndex1", {kPathID}, true}, {"ByPath", {kPath}, false, true}}));
  create("KRV_File", Definition({MakeField(kFileID, "FileID", kFieldInteger, 0, kSubtypeAutoInc),
                                 MakeField(kFilename, "Filename", kFieldString, 100),
                                 MakeField(kFilePathID, "PathID", kFieldInteger),
                                 MakeField(kFileBlob, "Blob", kFieldBlob, 0, kSubtypeBinary),
                                 MakeField(kDescription, "Description", kFieldBlob, 0, kSubtypeMemo)},
                                {{"tblfilesIndex1", {kFileID}, true},
                                 {"ByFilename", {kFilename}, false, true},
                                 {"ByPathID", {kFilePathID}}}));
  create("KRV_Keyw", Definition({MakeField(kKeywordID, "KeywordID", kFieldInteger, 0, kSubtypeAutoInc),
                                 MakeField(kKeywordName, "KeywordName", kFieldString, 100),
                                 MakeField(kGroupID, "KeywordGroupID", kFieldInteger)},
                                {{"tblKeywordsIndex1", {kKeywordID}, true},
                                 {"ByKeywordName", {kKeywordName}, false, true}}));
  // The pair is the primary key, so the same keyword can be linked to one path just once. The
  // second index, on PathID alone, is what the master-detail test ranges over.
  create("KRV_DfKw", Definition({MakeField(kLinkFileID, "PathID", kFieldInteger),
                                 MakeField(kLinkKeywordID, "KeywordID", kFieldInteger)},
                                {{"tblDefaultKeywordsIndex1", {kLinkFileID, kLinkKeywordID}, true},
                                 {"ByPathID", {kLinkFileID}}}));
}

// A session, a database component on a fresh folder and the catalogue tables.
class TComponentFixture : public ::testing::Test {
 protected:
  // The order matters: the database finds its session by name, so the session is named first, and
  // Handle is used for the tables once the database is open. A derived fixture has to call this
  // before it inserts rows.
  void SetUp() override {
    // Static, so it counts on over the tests of one process: ComponentTest1, ComponentTest2 and so
    // on. No fixture takes up a name used by another.
    static int counter = 0;
    Session = std::make_unique<TLDBSession>();
    Session->SetSessionName("ComponentTest" + std::to_string(++counter));
    // With no retries and no waiting, a lock conflict shows at once instead of slowing the tests.
    Session->SetLockRetryCount(0);
    Session->SetLockWaitTime(0);
    Session->SetPrivateDir(Dir.Path());
    Database = std::make_unique<TLDBDatabase>();
    Database->SetSessionName(Session->SessionName());
    Database->SetDatabaseName("Korvia Database");
    Database->SetDirectory(Dir.Path());
    Database->Open();
    CreateCatalogue(Database->Handle());
  }
  // The database goes before the session it names.
  void TearDown() override {
    Database.reset();
    Session.reset();
  }

  // Gives a closed table that the caller owns, so that index, fields or read-only mode can be set
  // before Open. The database name must be the one set in SetUp, as the table finds its database
  // by that name within the session.
  std::unique_ptr<TLDBTable> MakeTable(const std::string& name) {
    auto table = std::make_unique<TLDBTable>();
    table->SetSessionName(Session->SessionName());
    table->SetDatabaseName("Korvia Database");
    table->SetTableName(name);
    return table;
  }

  TDataDirectory& Directory() { return Database->Handle(); }

  // Declared before the session and the database, hence destroyed after them.
  lumora_test::TempDir Dir{"lumora_components"};
  std::unique_ptr<TLDBSession> Session;
  std::unique_ptr<TLDBDatabase> Database;
};

}  // namespace ldb::componenttest
