// Paths on screen: stored Windows-1252 names show as their letters, and a
// path chosen in Qt (UTF-8 on disk) comes back as stored text that leads to
// the same file.
#include <gtest/gtest.h>

#include <fstream>

#include "config-tool/qt_prompts.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "tests/support/temp_dir.h"

namespace cfg {
namespace {

TEST(PathText, StoredNamesShowAsTheirLettersAndComeBack) {
  const std::string stored = "C:\\Bilder\\\xC9lan \x80 \xD8re Stra\xDF" "e\\M\xFCller's #1 100% a+b.jpg";
  const QString shown = PathToQt(stored);
  EXPECT_EQ(shown, QString::fromUtf8("C:\\Bilder\\Élan € Øre Straße\\Müller's #1 100% a+b.jpg"));
  EXPECT_EQ(PathFromQt(shown), stored);
  // A name 1252 cannot spell stays UTF-8, and shows as itself.
  const QString chinese = QString::fromUtf8("/srv/中文/é.jpg");
  EXPECT_EQ(PathFromQt(chinese), "/srv/\xE4\xB8\xAD\xE6\x96\x87/\xC3\xA9.jpg");
  EXPECT_EQ(PathToQt(PathFromQt(chinese)), chinese);
}

TEST(PathText, APathChosenInQtOpensTheFileOnDisk) {
  lumora_test::TempDir dir("lumora_cfgpath");
  const std::string disk = dir.Path() + "/Caf\xC3\xA9 \xE2\x82\xAC.ini";
  std::ofstream(disk) << "[Configuration]\n";
  const std::string stored = PathFromQt(QString::fromStdString(disk));
  EXPECT_EQ(stored, dir.Path() + "/Caf\xE9 \x80.ini");
  EXPECT_EQ(plat::ToNativePath(stored), disk);
  EXPECT_TRUE(plat::FileExists(plat::ToNativePath(stored)));
}

}  // namespace
}  // namespace cfg
