// The format recipe of docs/ARCHITECTURE.md, followed as written: farbfeld's
// facts record and codec (this folder) and one line in each list of formats
// (tests/recipes/recipes.cmake), compiled into the catalogue writer,
// lumorafind and its thumbnail helper. Those programs, run as a site runs
// them, must file a farbfeld picture as an image, make its thumbnail, and
// find it with the Images filter, its own thumbnail on the page.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A farbfeld picture of one colour (16-bit samples, big-endian).
std::vector<std::uint8_t> Farbfeld(std::uint32_t width, std::uint32_t height, std::uint16_t r, std::uint16_t g,
                                   std::uint16_t b) {
  std::vector<std::uint8_t> bytes = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
  for (std::uint32_t size : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(size >> shift));
  for (std::uint32_t i = 0; i < width * height; ++i)
    for (std::uint16_t sample : {r, g, b, std::uint16_t(0xffff)}) {
      bytes.push_back(std::uint8_t(sample >> 8));
      bytes.push_back(std::uint8_t(sample));
    }
  return bytes;
}

std::string Programs() { return LUMORA_RECIPE_PROGRAMS; }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

TEST(FormatRecipe, AddedFormatReachesEveryProgram) {
  lumora_test::TempDir dir("lumora_format_recipe");
  fs::create_directories(dir.File("pics"));
  fs::create_directories(dir.File("db"));
  fs::create_directories(dir.File("cgi"));
  lumora_test::WriteFileBytes(dir.File("pics/sunset.ff"), Farbfeld(40, 30, 0xc8c8, 0x1e1e, 0x1e1e));
  std::ofstream(dir.File("pics/notes.txt")) << "not a picture\n";

  // The catalogue writer files it as an image (its SQLite copy shows the
  // rows it wrote).
  ASSERT_EQ(lumora_test::RunTool(Programs() + "/catalogue-writer --folder " + Quoted(dir.File("pics")) +
                                 " --sqlite " + Quoted(dir.File("db.sqlite")) + " " + Quoted(dir.File("db"))),
            0);
  EXPECT_EQ(lumora_test::ToolOutput("sqlite3 " + Quoted(dir.File("db.sqlite")) +
                                    " 'SELECT Filename, KRVFileType FROM KRV_File ORDER BY Filename'"),
            "notes.txt|2\nsunset.ff|1\n");

  // A site whose pages only show thumbnails: lumorafind makes none here.
  for (const char* program : {"lumorafind", "lumorafind-thumbnails"})
    fs::copy_file(Programs() + "/" + program, dir.File("cgi/") + program);
  std::ofstream(dir.File("cgi/lumorafind.ini"))
      << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nDatabasePath=" << dir.File("db") << "\n";

  // --thumbnails makes its thumbnail where lumorafind looks: a JPEG of its
  // colour, as ImageMagick reads it.
  ASSERT_EQ(lumora_test::RunTool(Programs() + "/catalogue-writer --thumbnails " + Quoted(dir.File("cgi/lumorafind.ini"))),
            0);
  const std::string thumb = dir.File("pics/sunset_thb.jpg");
  ASSERT_TRUE(fs::exists(thumb));
  EXPECT_EQ(lumora_test::ToolOutput("identify -format '%m' " + Quoted(thumb)), "JPEG");
  const std::string mean =
      lumora_test::ToolOutput("convert " + Quoted(thumb) + " -format '%[fx:int(255*mean.r+0.5)] "
                              "%[fx:int(255*mean.g+0.5)] %[fx:int(255*mean.b+0.5)]' info:");
  int r = -1, g = -1, b = -1;
  ASSERT_EQ(std::sscanf(mean.c_str(), "%d %d %d", &r, &g, &b), 3) << mean;
  EXPECT_NEAR(r, 200, 8);
  EXPECT_NEAR(g, 30, 8);
  EXPECT_NEAR(b, 30, 8);

  // lumorafind's Images filter finds it, with its own thumbnail, and leaves
  // the text file out.
  const std::string page = lumora_test::ToolOutput(
      "cd " + Quoted(dir.File("cgi")) +
      " && GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/lumorafind "
      "QUERY_STRING='postaction=search&searchtype=allfiles&filetypes=1&thumbstyle=1&maxhits=20' ./lumorafind");
  EXPECT_NE(page.find("sunset.ff"), std::string::npos) << page;
  EXPECT_NE(page.find("sunset_thb.jpg"), std::string::npos) << page;
  EXPECT_EQ(page.find("notes.txt"), std::string::npos) << page;
}

}  // namespace
