#include "platform/os/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/process_state.h"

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

TEST_F(TempTree, SetCurrentDirectoryReportsWhatItCannotEnter) {
  const lumora_test::TCurrentDirectoryGuard back;  // also when an assertion ends the test
  const std::string before = plat::CurrentDirectory();
  Touch("file");
  struct Case {
    std::string path;
    int error;
  } const cases[] = {{root_ + "/missing", ENOENT}, {root_ + "/file", ENOTDIR}, {"", ENOENT}};
  for (const Case& c : cases) {
    EXPECT_FALSE(plat::SetCurrentDirectory(c.path)) << c.path;
    EXPECT_EQ(plat::GetLastOSError(), c.error) << c.path;
    EXPECT_EQ(plat::CurrentDirectory(), before) << c.path;
  }
  ASSERT_TRUE(plat::SetCurrentDirectory(root_));
  std::ofstream("here") << "x";  // a relative name now lands in the folder
  ASSERT_TRUE(plat::SetCurrentDirectory(before));
  EXPECT_TRUE(plat::FileExists(root_ + "/here"));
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

namespace {

TEST(WindowsPathToPosix, GivesTheFileSystemUtf8NamesOnce) {
  plat::SetDriveRoot('r', "/srv/r");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"R:\\Bilder\\\xE9lan.jpg", "/srv/r/Bilder/\xC3\xA9lan.jpg"},  // é
      {"R:\\\xDC" "ber\\\x80 \xD8 \xDF.jpg", "/srv/r/\xC3\x9C" "ber/\xE2\x82\xAC \xC3\x98 \xC3\x9F.jpg"},
      {"/srv/r/\xC3\xA9lan.jpg", "/srv/r/\xC3\xA9lan.jpg"},                   // native already
      // A native folder joined with a stored name: each name on its own.
      {"/srv/caf\xC3\xA9\\\xE9t\xE9.jpg", "/srv/caf\xC3\xA9/\xC3\xA9t\xC3\xA9.jpg"},
      {"Thumbs\\it's #1 100% a+b.jpg", "Thumbs/it's #1 100% a+b.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::WindowsPathToPosix(c.in), c.out) << c.in;
    // Mapping the result again changes nothing.
    EXPECT_EQ(plat::WindowsPathToPosix(plat::WindowsPathToPosix(c.in)), c.out) << c.in;
  }
}

TEST(NativeNameToStored, TurnsDiskNamesIntoStoredTextAndBack) {
  EXPECT_EQ(plat::NativeNameToStored("\xC3\xA9lan \xE2\x82\xAC.jpg"), "\xE9lan \x80.jpg");
  EXPECT_EQ(plat::StoredNameToNative("\xE9lan \x80.jpg"), "\xC3\xA9lan \xE2\x82\xAC.jpg");
  // What 1252 cannot spell, and bytes that are no UTF-8, stay as they are.
  EXPECT_EQ(plat::NativeNameToStored("\xE4\xB8\xAD.jpg"), "\xE4\xB8\xAD.jpg");
  EXPECT_EQ(plat::NativeNameToStored("\xE9lan.jpg"), "\xE9lan.jpg");
  EXPECT_EQ(plat::StoredNameToNative("\xE4\xB8\xAD.jpg"), "\xE4\xB8\xAD.jpg");
}

// Every byte of Windows-1252 from 0x80 on, written as a new file through the
// mapping, gives the UTF-8 name Python's cp1252 codec gives; the name read back
// from disk is the stored byte again, and the lookup finds it in either case.
TEST_F(TempTree, NewFilesGetTheUtf8NamesPythonGives) {
  const std::string expected = lumora_test::RunPython(
      "import sys\n"
      "for b in range(0x80, 0x100):\n"
      "    try:\n"
      "        print('%02X %s' % (b, bytes([b]).decode('cp1252').encode('utf-8').hex()))\n"
      "    except UnicodeDecodeError:\n"
      "        pass\n");
  const std::vector<std::string> lines = lumora_test::SplitLines(expected);
  ASSERT_GT(lines.size(), 100u);
  struct Name {
    std::string stored, native;
  };
  std::vector<Name> names;
  for (const std::string& line : lines) {
    const auto byte = static_cast<char>(std::stoi(line.substr(0, 2), nullptr, 16));
    std::string utf8;
    for (std::size_t i = 3; i + 2 <= line.size(); i += 2)
      utf8 += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    names.push_back({std::string("n") + byte + ".jpg", "n" + utf8 + ".jpg"});
    EXPECT_EQ(plat::ToNativePath(root_ + "\\" + names.back().stored), root_ + "/" + names.back().native) << line;
  }
  // Written under the mapped names (a name differing only in case would be
  // found as the same file, as on Windows).
  for (const Name& n : names) std::ofstream(root_ + "/" + n.native) << "x";
  for (const Name& n : names) {
    EXPECT_TRUE(plat::FileExists(root_ + "/" + n.native)) << n.native;
    EXPECT_EQ(plat::ToNativePath(root_ + "\\" + n.stored), root_ + "/" + n.native) << n.native;
    EXPECT_EQ(plat::NativeNameToStored(n.native), n.stored) << n.native;
  }
}

TEST_F(TempTree, FindsOldRawNamesAndStoredTextThatLooksLikeUtf8) {
  // A thumbnail an older build wrote with the raw 1252 byte is still found.
  Touch("\xE9lan_thb.jpg");
  EXPECT_EQ(plat::ToNativePath(root_ + "\\\xC9LAN_thb.jpg"), root_ + "/\xE9lan_thb.jpg");
  // "\xC3\xA9" is "Ã©" in 1252: the name on disk spelt that way is found.
  Touch("\xC3\x83\xC2\xA9.txt");
  EXPECT_EQ(plat::ToNativePath(root_ + "\\\xC3\xA9.txt"), root_ + "/\xC3\x83\xC2\xA9.txt");
  // Neither spelling exists below a missing folder: the name stays as given.
  EXPECT_EQ(plat::ToNativePath(root_ + "\\gone\\\xC3\xA9.txt"), root_ + "/gone/\xC3\xA9.txt");
}

}  // namespace
