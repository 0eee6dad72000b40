/*
 * Checks a dialog that shows three catalogue tables in grids, from the stored rows up to the text
 * on screen and back. The fixture fills the tables, opens a dataset on each and hands them to the
 * dialog through data sources; the dialog's models read and write through those sources. An edit
 * therefore has to show up both in the model and in the dataset after it is reopened. Saving is a
 * callback given to the dialog, and a failed save is seen only as a text recorded by the scripted
 * prompts.
 */
#include <gtest/gtest.h>

#include <QTableView>

#include "config-tool/database_viewer.h"
#include "engine/components/ldb_table.h"
#include "tests/config-tool/config_tool_test_support.h"
#include "tests/engine/components/components_test_support.h"

namespace ldb::componenttest {
namespace {

// The dialog gets only pointers to the sources, so the fixture owns the tables, the sources and
// the prompts, and each test builds its own dialog on top of them.
class DatabaseViewerTest : public TComponentFixture {
 protected:
  void SetUp() override {
    // Qt needs its one application object before any widget is made, so this comes ahead of all
    // else.
    cfg::test::App();
    TComponentFixture::SetUp();
    InsertRows(Directory(), "KRV_Path",
               {{Int(kPath, 0), Text(kPath, "C:\\Pics")}, {Text(kPath, "%\\CD")}, {Text(kPath, "\\srv\\W\xFCrzburg")}});
    std::vector<std::vector<TValue>> files;
    // File i is named "file<i>.jpg" and gets path id 1 for even i, 2 for odd i. With 300 rows the
    // grid test can tell a first chunk from the whole table.
    for (int i = 0; i < 300; ++i)
      files.push_back({Text(kFilename, "file" + std::to_string(i) + ".jpg"), Int(kFilePathID, 1 + i % 2)});
    InsertRows(Directory(), "KRV_File", files);
    InsertRows(Directory(), "KRV_Keyw", {{Text(kKeywordName, "Beach"), Int(kGroupID, -1)}});
    paths = MakeTable("KRV_Path");
    filesTable = MakeTable("KRV_File");
    keywords = MakeTable("KRV_Keyw");
    // Ordering by FileID gives the grid rows a known place: row 5 holds FileID 6 and row 299 holds
    // file299.jpg.
    filesTable->SetIndexFieldNames("FileID");
    for (TLDBTable* t : {paths.get(), filesTable.get(), keywords.get()}) t->Open();
    pathSource.SetDataSet(paths.get());
    fileSource.SetDataSet(filesTable.get());
    keywordSource.SetDataSet(keywords.get());
  }
  // The sources are members and outlive the tables, so they let go of them before the tables are
  // destroyed; the tables in turn go before the base fixture ends.
  void TearDown() override {
    for (TDataSource* s : {&pathSource, &fileSource, &keywordSource}) s->SetDataSet(nullptr);
    paths.reset();
    filesTable.reset();
    keywords.reset();
    TComponentFixture::TearDown();
  }

  std::unique_ptr<TLDBTable> paths, filesTable, keywords;
  TDataSource pathSource, fileSource, keywordSource;
  cfg::test::ScriptedPrompts prompts;
};

TEST_F(DatabaseViewerTest, GridsShowTheTablesAndAnEditReachesTheTable) {
  bool saved = false;
  // The callback returns the value it assigns, so it reports success and leaves a trace of the
  // call at once.
  cfg::DatabaseViewerSources sources{&pathSource, &fileSource, &keywordSource, "/srv/catalogue",
                                     [&] { return saved = true; }, {}};
  cfg::Tdlgdatabase dialog(sources, prompts);
  EXPECT_EQ(dialog.windowTitle(), "Database - /srv/catalogue");
  EXPECT_EQ(dialog.PathsModel->rowCount(), 3);
  // Folders as the disk spells them ('/', UTF-8); the tip and an edit start from the stored text.
  struct Shown {
    int Row;
    QString Display, Stored;
  } shown[] = {{1, "%/CD", "%\\CD"}, {2, QString::fromUtf8("/srv/W\xC3\xBCrzburg"), QString::fromLatin1("\\srv\\W\xFCrzburg")}};
  for (const Shown& c : shown) {
    const QModelIndex cell = dialog.PathsModel->index(c.Row, 0);
    EXPECT_EQ(dialog.PathsModel->data(cell, Qt::DisplayRole).toString(), c.Display);
    EXPECT_EQ(dialog.PathsModel->data(cell, Qt::ToolTipRole).toString(), c.Stored);
    EXPECT_EQ(dialog.PathsModel->data(cell, Qt::EditRole).toString(), c.Stored);
  }
  // Files arrive in chunks as the grid asks for them.
  EXPECT_EQ(dialog.FilesModel->rowCount(), cfg::DatasetTableModel::kChunk);
  while (dialog.FilesModel->canFetchMore({})) dialog.FilesModel->fetchMore({});
  ASSERT_EQ(dialog.FilesModel->rowCount(), 300);
  EXPECT_EQ(dialog.FilesModel->data(dialog.FilesModel->index(299, 0), Qt::DisplayRole).toString(), "file299.jpg");
  EXPECT_EQ(dialog.FilesModel->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Filename");
  cfg::test::SaveScreenshot(dialog, "database-viewer");

  // As in a data-aware grid, the edited row becomes the current record.
  filesTable->First();
  ASSERT_TRUE(dialog.FilesModel->setData(dialog.FilesModel->index(5, 0), "renamed.jpg", Qt::EditRole))
      << dialog.FilesModel->LastError();
  EXPECT_EQ(filesTable->FieldByName("FileID").AsString(), "6");
  EXPECT_EQ(dialog.FilesModel->data(dialog.FilesModel->index(5, 0), Qt::DisplayRole).toString(), "renamed.jpg");
  // Reading again after a reopen shows that the edit was stored and not just held in the open
  // dataset or the model.
  filesTable->Close();
  filesTable->Open();
  ASSERT_TRUE(filesTable->Locate("FileID", {TVariant(std::int32_t(6))}, 0));
  EXPECT_EQ(filesTable->FieldByName("Filename").AsString(), "renamed.jpg");
  // Reopening the dataset resets the grid.
  EXPECT_EQ(dialog.FilesModel->rowCount(), cfg::DatasetTableModel::kChunk);

  dialog.OkClicked();
  EXPECT_TRUE(saved);
  EXPECT_TRUE(prompts.Texts.empty());
}

TEST_F(DatabaseViewerTest, AFailedSaveWarnsAndAReadOnlyTableTakesNoEdits) {
  keywords->Close();
  // Set between Close and Open, so the dataset the dialog sees is read-only from its opening.
  keywords->SetReadOnly(true);
  keywords->Open();
  cfg::DatabaseViewerSources sources{&pathSource, &fileSource, &keywordSource, "x", [] { return false; }, {}};
  cfg::Tdlgdatabase dialog(sources, prompts);
  EXPECT_FALSE(dialog.KeywordsModel->flags(dialog.KeywordsModel->index(0, 0)) & Qt::ItemIsEditable);
  // A view asks flags before it edits, but code can call setData directly, so both ways are
  // checked.
  EXPECT_FALSE(dialog.KeywordsModel->setData(dialog.KeywordsModel->index(0, 0), "Sea", Qt::EditRole));
  dialog.OkClicked();
  ASSERT_EQ(prompts.Texts.size(), 1u);
  EXPECT_EQ(prompts.Texts[0], cfg::kDatabaseSaveError);
}

}  // namespace
}  // namespace ldb::componenttest
