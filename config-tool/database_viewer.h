// The database viewer: three data-aware grids over the catalogue's folders,
// files and keywords. Edits go to the tables as they are made; OK runs the
// data module's save step.
#pragma once

#include <functional>
#include <string>

#include <QDialog>

#include "config-tool/dataset_model.h"
#include "config-tool/help.h"
#include "platform/ui/user_prompts.h"

class QTableView;

namespace cfg {

struct DatabaseViewerSources {
  ldb::TDataSource* Paths = nullptr;
  ldb::TDataSource* Files = nullptr;
  ldb::TDataSource* Keywords = nullptr;
  std::string DatabasePath;         // the catalogue shown, named in the caption
  std::function<bool()> Save;       // the data module's save step
  std::function<void(const HelpTopic&)> ShowHelp;
};

class Tdlgdatabase : public QDialog {
  Q_OBJECT

 public:
  Tdlgdatabase(const DatabaseViewerSources& sources, plat::UserPrompts& prompts, QWidget* parent = nullptr);

  QTableView* PathsGrid = nullptr;
  QTableView* FilesGrid = nullptr;
  QTableView* KeywordsGrid = nullptr;
  DatasetTableModel* PathsModel = nullptr;
  DatasetTableModel* FilesModel = nullptr;
  DatasetTableModel* KeywordsModel = nullptr;

  void OkClicked();

 private:
  DatabaseViewerSources sources_;
  plat::UserPrompts& prompts_;
};

inline constexpr const char* kDatabaseSaveError = "Error encountered saving your database to disk!";

}  // namespace cfg
