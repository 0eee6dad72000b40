/*
 * Builds a dialog with one grid for each data source it was given, each grid a table view over its
 * own DatasetTableModel. An edit in a cell goes through the model and is posted to the dataset at
 * once, so nothing waits in the dialog to be collected. OK therefore only runs the Save callback
 * and closes, while Cancel closes without undoing edits already posted.
 */
#include "config-tool/database_viewer.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

#include "config-tool/qt_prompts.h"
#include "platform/os/paths.h"

namespace cfg {
namespace {

QTableView* Grid(QWidget* parent, DatasetTableModel* model) {
  auto* view = new QTableView(parent);
  view->setModel(model);
  view->horizontalHeader()->setStretchLastSection(true);
  view->verticalHeader()->setDefaultSectionSize(20);
  return view;
}

// The box starts without a parent. Adding the grid to its layout makes the grid the box's child,
// and the box gets its own parent when the caller adds it to the dialog's layout.
QGroupBox* Group(const QString& title, QTableView* grid) {
  auto* box = new QGroupBox(title);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(grid);
  return box;
}

// Folders and names as the disk spells them: '/' and UTF-8, whatever form
// the catalogue stores (a catalogue made on Windows keeps its backslashes and
// Windows-1252 names; the cell's tip shows that stored text).
QString ShownFolder(const std::string& stored) { return QString::fromStdString(plat::WindowsPathToPosix(stored)); }
QString ShownName(const std::string& stored) { return QString::fromStdString(plat::StoredNameToNative(stored)); }

}  // namespace

Tdlgdatabase::Tdlgdatabase(const DatabaseViewerSources& sources, plat::UserPrompts& prompts, QWidget* parent)
    : QDialog(parent), sources_(sources), prompts_(prompts) {
  setWindowTitle(PathToQt("Database - " + sources_.DatabasePath));
  auto* layout = new QVBoxLayout(this);
  // A null source leaves its model and grid null as well, so code that goes over the three grids
  // has to test each one.
  if (sources_.Paths) {
    PathsModel = new DatasetTableModel(*sources_.Paths, {"Path"}, this);
    PathsModel->SetShownAs(0, ShownFolder);
    PathsGrid = Grid(this, PathsModel);
    layout->addWidget(Group(tr("Source Directories"), PathsGrid));
  }
  if (sources_.Files) {
    FilesModel = new DatasetTableModel(
        *sources_.Files, {"Filename", "Path", "KRVFileType", "FileDate", "FileSize", "StorageMethod"}, this);
    // The column numbers follow the order of the field names above: 0 is Filename and 1 is Path.
    // Reordering the list means changing these too.
    FilesModel->SetShownAs(0, ShownName);
    FilesModel->SetShownAs(1, ShownFolder);
    FilesGrid = Grid(this, FilesModel);
    layout->addWidget(Group(tr("Files"), FilesGrid), 1);
  }
  if (sources_.Keywords) {
    KeywordsModel = new DatasetTableModel(*sources_.Keywords, {"KeywordName", "KeywordGroup"}, this);
    KeywordsGrid = Grid(this, KeywordsModel);
    layout->addWidget(Group(tr("Keywords"), KeywordsGrid));
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help);
  connect(buttons, &QDialogButtonBox::accepted, this, &Tdlgdatabase::OkClicked);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this, [this] {
    if (sources_.ShowHelp) sources_.ShowHelp(kViewerHelp);
  });
  layout->addWidget(buttons);
  // The grids ask for room to show their columns whole (up to a screen's
  // width); the window is sized from them and stays resizable.
  for (QTableView* grid : {PathsGrid, FilesGrid, KeywordsGrid}) {
    if (!grid) continue;
    grid->resizeColumnsToContents();
    int width = grid->verticalHeader()->sizeHint().width() + 2 * grid->frameWidth() +
                grid->verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < grid->model()->columnCount(); ++c) width += grid->columnWidth(c);
    // The minimum width stops at 1100 pixels, so columns adding up to 1400 scroll sideways instead
    // of widening the window.
    grid->setMinimumSize(std::min(width, 1100), grid == FilesGrid ? 240 : 120);
  }
  resize(sizeHint().expandedTo(QSize(760, 640)));
}

void Tdlgdatabase::OkClicked() {
  // A Save that was not supplied counts as success. A failed one gives a warning, and the dialog
  // still closes as accepted.
  if (sources_.Save && !sources_.Save())
    prompts_.MessageBox(plat::MsgKind::kWarning, kDatabaseSaveError, plat::kButtonOk);
  accept();
}

}  // namespace cfg
