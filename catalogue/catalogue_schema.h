// The catalogue's tables as the programs expect to find them: file names,
// columns, indexes and orders of the nine tables, and the values with a
// meaning. The data module opens these tables; the catalogue writer creates
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/fields.h"

namespace catalogue {

// The application version the tables carry; older catalogues are refused.
inline constexpr std::uint16_t kCatalogueUserMajorVersion = 8;
// Stored in DBRecord when no read-only password is set.
inline constexpr const char* kNoReadOnlyPassword = "40719385";
inline constexpr const char* kDatabaseName = "Korvia Database";
inline constexpr const char* kSessionName = "LDBSession1_1";
inline constexpr const char* kMemoryDatabase = "Memory";

// KRVFileType values.
enum KRVFileType : std::int32_t { kFileImage = 1, kFileText = 2, kFileVideo = 3, kFileSound = 4, kFileOther = 5 };
// StorageMethod: 0 on disk; 1 and 2 inside the record's Blob.
enum StorageMethodValue : std::int32_t { kStoredOnDisk = 0, kStoredInBlob = 1, kStoredInBlobCompressed = 2 };

struct TableSchema {
  std::string Component;  // tblfiles, tblPath, ...
  std::string File;       // KRV_File.DAT, ...
  bool InMemory = false;
  std::vector<ldb::TFieldDef> Fields;
  std::vector<ldb::TIndexDef> Indexes;
  std::string IndexFieldNames;  // the order the data module opens it in
  std::string IndexName;
  std::int32_t Tag = 0;
  // The fields of the full-text index new tables get (';' between names).
  std::string TextIndexFields;
};

// The nine tables in the data module's component order.
const std::vector<TableSchema>& CatalogueTables();
// By component name; null when unknown.
const TableSchema* FindTableSchema(const std::string& component);
// A table's file name by its component name, null when unknown, without
// setting up the tables' whole schemas (a search form needs one name).
const char* TableFileName(std::string_view component);

}  // namespace catalogue
