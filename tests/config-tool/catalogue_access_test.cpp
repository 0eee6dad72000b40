// The window's catalogue access on the data module: opening, the status
// figures and the walk the thumbnail build makes.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/catalogue_generations.h"
#include "catalogue/catalogue_schema.h"
#include "config-tool/catalogue_access_module.h"
#include "catalogue/catalogue_writer.h"
#include "tests/support/temp_dir.h"

namespace cfg {
namespace {

class PlainHost : public catalogue::CatalogueHost {
 public:
  std::string fixpath(const std::string& p, bool) override { return p; }
  std::string PathToWildcardPath(const std::string& p) override { return p; }
};

TEST(CatalogueAccessModuleTest, OpensWalksAndRefusesAFolderWithoutCatalogue) {
  lumora_test::TempDir dir("lumora_access");
  catalogue::CatalogueRows rows;
  rows.Name = "Walk";
  rows.Folders = {"C:\\Pics\\", "D:\\More"};
  for (int i = 0; i < 3; ++i) {
    catalogue::CatalogueFileRow f;
    f.FolderIndex = i % 2;
    f.Filename = "file" + std::to_string(i) + ".jpg";
    f.FileType = catalogue::kFileImage;
    rows.Files.push_back(f);
  }
  catalogue::WriteCatalogue(rows, dir.Path());
  plat::SilentPrompts prompts;
  PlainHost host;
  std::string asked;
  CatalogueAccessModule access(prompts, host, [&] {
    asked = "yes";
    return std::string();
  });
  EXPECT_THROW(access.OpenDB(dir.Path() + "/nothing"), std::exception);
  access.OpenDB(dir.Path());
  EXPECT_EQ(asked, "yes");
  EXPECT_EQ(access.FileCount(), 3);
  EXPECT_EQ(access.DatabaseName(), "Walk");
  std::vector<std::string> names;
  CatalogueFile file;
  for (access.FirstFile(); access.CurrentFile(file); access.NextFile()) {
    EXPECT_EQ(file.KRVFileType, catalogue::kFileImage);
    names.push_back(file.FullName);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"C:\\Pics\\file0.jpg", "D:\\More\\file1.jpg", "C:\\Pics\\file2.jpg"}));
  access.UpdateDatabase();
  access.CloseAll();
  EXPECT_FALSE(access.Module().TablesOpen);
}

catalogue::CatalogueRows RowsOf(int files) {
  catalogue::CatalogueRows rows;
  rows.Folders = {"C:\\Pics\\"};
  for (int i = 0; i < files; ++i) {
    catalogue::CatalogueFileRow f;
    f.Filename = "file" + std::to_string(i) + ".jpg";
    rows.Files.push_back(f);
  }
  return rows;
}

void WriteAndSwitch(const std::string& name, int files) {
  catalogue::TCatalogueSwitch writer(name);
  catalogue::WriteCatalogue(RowsOf(files), writer.NewFolder());
  writer.SwitchIn();
}

// The tool opens the catalogue the name leads to at each opening; while it
// is open, a writer switches a new one in without meeting it, and the
// tool's tables stay whole until it closes them.
TEST(CatalogueAccessModuleTest, FollowsTheSwitchAndKeepsItsCatalogueWhileOpen) {
  lumora_test::TempDir dir("lumora_access");
  const std::string name = dir.Path() + "/catalogue";
  WriteAndSwitch(name, 3);
  plat::SilentPrompts prompts;
  PlainHost host;
  CatalogueAccessModule access(prompts, host);
  access.OpenDB(name);
  const std::string opened = access.Module().CurrentDB.DBFolder;
  EXPECT_EQ(access.FileCount(), 3);
  WriteAndSwitch(name, 5);
  EXPECT_EQ(access.FileCount(), 3);
  int walked = 0;
  CatalogueFile file;
  for (access.FirstFile(); access.CurrentFile(file); access.NextFile()) ++walked;
  EXPECT_EQ(walked, 3);
  access.CloseAll();

  access.OpenDB(name);
  EXPECT_EQ(access.FileCount(), 5);
  EXPECT_NE(access.Module().CurrentDB.DBFolder, opened);
  access.CloseAll();
  // Closed, the earlier catalogue is no one's: the next switch removes it.
  WriteAndSwitch(name, 7);
  std::string native = opened;
  for (char& c : native) c = c == '\\' ? '/' : c;
  EXPECT_FALSE(std::filesystem::exists(native)) << native;
}

}  // namespace
}  // namespace cfg
