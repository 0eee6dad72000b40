#include "platform/os/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/os/files.h"
#include "tests/support/temp_dir.h"

namespace {

class TempTree : public ::testing::Test {
 protected:
  void Touch(const std::string& relative) {
    std::ofstream(root_ + "/" + relative) << "x";
  }
  lumora_test::TempDir temp_{"lumora_paths"};
  const std::string root_ = temp_.Path();
};

TEST(WindowsPathToPosix, MapsSeparatorsDrivesAndShares) {
  plat::SetDriveRoot('q', "/srv/q");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Thumbs\\a.jpg", "Thumbs/a.jpg"},
      {"Q:\\Data\\x.dat", "/srv/q/Data/x.dat"},
      {"q:Data\\x.dat", "/srv/q/Data/x.dat"},
      {"Q:\\", "/srv/q"},
      {"\\\\server\\share\\f.jpg", "//server/share/f.jpg"},
      {"/already/posix", "/already/posix"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::WindowsPathToPosix(c.in), c.out) << c.in;
}

TEST(ParentFolder, KeepsTheRootAndNamesTheCurrentFolderForBareNames) {
  EXPECT_EQ(plat::ParentFolder("/srv/q/x.ini"), "/srv/q");
  EXPECT_EQ(plat::ParentFolder("/x.ini"), "/");
  EXPECT_EQ(plat::ParentFolder("x.ini"), ".");
  EXPECT_EQ(plat::ParentFolder("rel/x.ini"), "rel");
}

TEST_F(TempTree, FindsComponentsWithoutRegardToCase) {
  ASSERT_TRUE(plat::CreateDirectory(root_ + "/Bilder"));
  Touch("Bilder/Foto.JPG");
  // A UTF-8 name on disk is found from its Windows-1252 spelling in any case.
  Touch("Bilder/M\xC3\xBCller.jpg");

  EXPECT_EQ(plat::ToNativePath(root_ + "\\BILDER\\foto.jpg"), root_ + "/Bilder/Foto.JPG");
  EXPECT_EQ(plat::ToNativePath(root_ + "\\bilder\\M\xDCLLER.JPG"),
            root_ + "/Bilder/M\xC3\xBCller.jpg");
  // Exact names are kept; missing ones stay as written below the first miss.
  EXPECT_EQ(plat::ToNativePath(root_ + "/Bilder/Foto.JPG"), root_ + "/Bilder/Foto.JPG");
  EXPECT_EQ(plat::ToNativePath(root_ + "\\bilder\\NEW\\x.jpg"), root_ + "/Bilder/NEW/x.jpg");
}

TEST(SameFileNameIgnoringCase, FoldsWindows1252Letters) {
  EXPECT_TRUE(plat::SameFileNameIgnoringCase("ABC.dat", "abc.DAT"));
  EXPECT_TRUE(plat::SameFileNameIgnoringCase("\x8A" "koda", "\xC5\xA1koda"));  // Š / š
  EXPECT_TRUE(plat::SameFileNameIgnoringCase("\xC9t\xE9", "\xE9t\xC9"));       // raw 1252 on disk
  EXPECT_FALSE(plat::SameFileNameIgnoringCase("abc", "abd"));
  EXPECT_FALSE(plat::SameFileNameIgnoringCase("\xD7", "\xF7"));  // × and ÷ are not letters
}

TEST(Cp1252, RoundTripsThroughUtf8) {
  const std::string text = "\x80 \x9F \xE4 A";
  const std::string utf8 = plat::Cp1252ToUtf8(text);
  EXPECT_EQ(utf8, "\xE2\x82\xAC \xC5\xB8 \xC3\xA4 A");
  std::string back;
  EXPECT_TRUE(plat::Utf8ToCp1252(utf8, back));
  EXPECT_EQ(back, text);
  EXPECT_FALSE(plat::Utf8ToCp1252("\xE4\xB8\xAD", back));  // outside 1252
  EXPECT_EQ(back, "?");
}

}  // namespace
