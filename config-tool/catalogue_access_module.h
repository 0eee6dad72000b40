// The main window's catalogue access on the shared data module: opening a
// catalogue folder, its status figures and the walk over the files table
// for the thumbnail build.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "catalogue/catalogue_generations.h"
#include "catalogue/data_module.h"
#include "config-tool/catalogue_access.h"

namespace cfg {

class TfrmMain;

// The window's path routines as the data module's host call-backs.
class MainWindowHost final : public catalogue::CatalogueHost {
 public:
  explicit MainWindowHost(TfrmMain& window) : window_(window) {}
  std::string fixpath(const std::string& path, bool addSeparator) override;
  std::string PathToWildcardPath(const std::string& path) override;

 private:
  TfrmMain& window_;
};

class CatalogueAccessModule final : public CatalogueAccess {
 public:
  // password gives the settings' DatabasePassword at each opening.
  CatalogueAccessModule(plat::UserPrompts& prompts, catalogue::CatalogueHost& host,
                        std::function<std::string()> password = {});
  void OpenDB(const std::string& folder) override;
  std::int64_t FileCount() override;
  std::string DatabaseName() override;
  void CloseAll() override;
  void EnableDatasources(bool enable) override;
  void FirstFile() override;
  bool CurrentFile(CatalogueFile& file) override;
  void NextFile() override;
  void UpdateDatabase() override;
  CatalogueSources ViewerSources() override;

  catalogue::TdmVekData& Module() { return module_; }

 private:
  std::function<std::string()> password_;
  // The generation the open catalogue is read from, kept on disk while it
  // is open; each opening resolves the name again and so follows a switch.
  catalogue::TCatalogueHold hold_;
  catalogue::TdmVekData module_;
};

// The window's factory: a data module answering with the window's prompts
// and path routines.
std::unique_ptr<CatalogueAccess> MakeCatalogueAccess(TfrmMain& window, plat::UserPrompts& prompts);

}  // namespace cfg
