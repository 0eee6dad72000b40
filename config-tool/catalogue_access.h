// What the main window asks of the catalogue data module: open a folder,
// the status figures, a walk over the files table for the thumbnail build,
// and closing everything again. Each failure is an exception.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ldb {
class TDataSource;
}

namespace cfg {

struct CatalogueFile {
  std::int32_t KRVFileType = 0;   // 1: image
  std::int32_t StorageMethod = 0; // 1 or 2: kept inside the database
  std::string FullName;           // stored folder (AddSlash) + file name, as stored
};

// What the database viewer shows: the data module's sources of the folders,
// files and keywords tables, and its save step.
struct CatalogueSources {
  ldb::TDataSource* Paths = nullptr;
  ldb::TDataSource* Files = nullptr;
  ldb::TDataSource* Keywords = nullptr;
  std::function<bool()> Save;
};

class CatalogueAccess {
 public:
  virtual ~CatalogueAccess() = default;
  virtual void OpenDB(const std::string& folder) = 0;
  virtual std::int64_t FileCount() = 0;
  virtual std::string DatabaseName() = 0;
  virtual void CloseAll() = 0;
  virtual void EnableDatasources(bool enable) = 0;
  // The files table from its first record; false at the end.
  virtual void FirstFile() = 0;
  virtual bool CurrentFile(CatalogueFile& file) = 0;
  virtual void NextFile() = 0;
  // Refresh of the files table and the search query after a build.
  virtual void UpdateDatabase() = 0;
  virtual CatalogueSources ViewerSources() { return {}; }
};

}  // namespace cfg
