/*
 * Gives the main window its catalogue access by passing calls on to the shared data module.
 * Opening resolves the folder name to a generation, holds it and loads the tables from there;
 * closing undoes this in reverse. A walk over the files table is FirstFile, then CurrentFile and
 * NextFile in turn until CurrentFile returns false. A small wrapper owns both the access object
 * and the host that answers the module's path questions, so the window handles a single object.
 */
#include "config-tool/catalogue_access_module.h"

#include <stdexcept>

#include "catalogue/routines.h"
#include "platform/os/paths.h"
#include "config-tool/main_window.h"

namespace cfg {

std::string MainWindowHost::fixpath(const std::string& path, bool addSeparator) {
  return window_.fixpath(path, addSeparator);
}

std::string MainWindowHost::PathToWildcardPath(const std::string& path) { return window_.PathToWildcardPath(path); }

CatalogueAccessModule::CatalogueAccessModule(plat::UserPrompts& prompts, catalogue::CatalogueHost& host,
                                             std::function<std::string()> password)
    : password_(std::move(password)), module_(prompts, host) {}

void CatalogueAccessModule::OpenDB(const std::string& folder) {
  // Fetched at each opening and set before the load, so a changed setting takes effect the next
  // time; without a password function the text is empty.
  module_.DatabasePassword = password_ ? password_() : std::string();
  // Every table from the one generation the name leads to now: the viewer's
  // edits and the thumbnail build go to the catalogue in use.
  hold_ = catalogue::TCatalogueHold::Resolve(plat::ToNativePath(folder));
  // When no generation is found, the folder is tried as given and loaddatabase decides whether it
  // holds a catalogue.
  const std::string opened = hold_.State() == catalogue::TCatalogueState::kFound ? hold_.Folder() : folder;
  // Success needs both the return value and open tables. On failure the hold is given up before
  // throwing, and the message names the folder asked for, not the generation behind it.
  if (!module_.loaddatabase(opened) || !module_.TablesOpen) {
    hold_.Release();
    throw std::runtime_error("The catalogue in " + folder + " could not be opened");
  }
}

std::int64_t CatalogueAccessModule::FileCount() { return module_.tblfiles.RecordCount(); }

std::string CatalogueAccessModule::DatabaseName() { return module_.CurrentDB.DBName; }

void CatalogueAccessModule::CloseAll() {
  // The tables are closed before the hold is released, so the generation is not let go while they
  // are still being read.
  module_.CloseAll();
  hold_.Release();
}

void CatalogueAccessModule::EnableDatasources(bool enable) { module_.EnableDatasources(enable); }

void CatalogueAccessModule::FirstFile() { module_.tblfiles.First(); }

bool CatalogueAccessModule::CurrentFile(CatalogueFile& file) {
  // Tested before any field is read; on false the caller's record is left untouched.
  if (!module_.tblfiles.Active() || module_.tblfiles.Eof() || module_.tblfiles.IsEmpty()) return false;
  file.KRVFileType = module_.tblfiles.FieldByName("KRVFileType").AsInteger();
  file.StorageMethod = module_.tblfiles.FieldByName("StorageMethod").AsInteger();
  file.FullName = module_.tblfilesfullname();
  return true;
}

void CatalogueAccessModule::NextFile() { module_.tblfiles.Next(); }

void CatalogueAccessModule::UpdateDatabase() { module_.updatedatabase(true, true); }

CatalogueSources CatalogueAccessModule::ViewerSources() {
  CatalogueSources sources;
  // With no open tables the pointers stay null and Save stays empty, so a caller has to check
  // before using them. Otherwise the pointers lead into module_ and are valid only as long as this
  // object.
  if (!module_.TablesOpen) return sources;
  sources.Paths = &module_.dscPath;
  sources.Files = &module_.dscFiles;
  sources.Keywords = &module_.dscKeywords;
  // Grid edits are posted as they are made, so saving has nothing left to do.
  sources.Save = [] { return true; };
  return sources;
}

namespace {

// Keeps the host next to the module it serves.
class OwnedHostAccess final : public CatalogueAccess {
 public:
  OwnedHostAccess(TfrmMain& window, plat::UserPrompts& prompts)
      : host_(window), access_(prompts, host_, [&window] { return window.State().Settings.DatabasePassword; }) {}
  void OpenDB(const std::string& folder) override { access_.OpenDB(folder); }
  std::int64_t FileCount() override { return access_.FileCount(); }
  std::string DatabaseName() override { return access_.DatabaseName(); }
  void CloseAll() override { access_.CloseAll(); }
  void EnableDatasources(bool enable) override { access_.EnableDatasources(enable); }
  void FirstFile() override { access_.FirstFile(); }
  bool CurrentFile(CatalogueFile& file) override { return access_.CurrentFile(file); }
  void NextFile() override { access_.NextFile(); }
  void UpdateDatabase() override { access_.UpdateDatabase(); }
  CatalogueSources ViewerSources() override { return access_.ViewerSources(); }

 private:
  // Must stay declared before access_, which receives a reference to it on construction and is
  // destroyed first.
  MainWindowHost host_;
  CatalogueAccessModule access_;
};

}  // namespace

// The caller owns the result and must drop it before the window goes.
std::unique_ptr<CatalogueAccess> MakeCatalogueAccess(TfrmMain& window, plat::UserPrompts& prompts) {
  return std::make_unique<OwnedHostAccess>(window, prompts);
}

}  // namespace cfg
