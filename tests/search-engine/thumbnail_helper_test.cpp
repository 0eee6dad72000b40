// The thumbnail helper beside lumorafind makes the same thumbnail, byte for
// byte, as the thumbnail component set up in-process the way lumorafind set
// it up before; a missing helper gives a page that says so; run as a CGI
// program the helper writes nothing.
#include "search-engine/thumbnail_helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "catalogue/img_functions.h"
#include "imaging/codecs/register_formats.h"
#include "platform/os/process_io.h"
#include "search-engine/catalogue_access.h"
#include "search-engine/engine_readers.h"
#include "tests/imaging/codecs/raw_test_support.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/image_test_support.h"

namespace search::test {
namespace {

namespace fs = std::filesystem;

// The folder of the built lumorafind and its helper.
std::string ProgramFolder() { return fs::canonical(std::string(LUMORA_TOOLS_DIR) + "/../search-engine").string() + "/"; }

TEST(ThumbnailHelper, MakesTheSameBytesAsTheComponentInProcess) {
  image_test::TempFolder folder("lumora-thumb-helper");
  const bool pillow = image_test::PythonWithPillowAvailable();
  std::string output;
  if (pillow) {
    ASSERT_TRUE(image_test::RunPython(folder,
                                      "import sys\nfrom PIL import Image, ImageDraw\n"
                                      "im = Image.new('RGB', (400, 300), (240, 240, 240))\n"
                                      "ImageDraw.Draw(im).ellipse([40, 30, 300, 220], fill=(20, 120, 200))\n"
                                      "im.save(sys.argv[1] + '/photo.jpg', quality=90)\n",
                                      "'" + folder.Path() + "'", output));
    ASSERT_TRUE(image_test::RunPython(folder, raw_test::kMakeDng, "'" + (folder / "camera.dng") + "' 64 48 'Lumora'",
                                      output));
  }
  std::vector<std::vector<uint8_t>> rows;
  for (int y = 0; y < 60; ++y) {
    rows.emplace_back();
    for (int x = 0; x < 80; ++x) rows.back().push_back(uint8_t((x / 10 + y / 10) % 4));
  }
  image_test::WriteFile(folder / "palette.bmp",
                        image_test::EncodePaletteBmp(80, 60, 8, rows, {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));
  image_test::WriteFile(folder / "damaged.jpg", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F'});

  img::RegisterBuiltInFormats();
  search::RegisterSearchEngineReaders();
  catalogue::TImgFunctions component;
  std::vector<std::string> inProcessTexts;
  component.OnErrorLog = [&](catalogue::TImgFunctions*, const std::string& text) { inProcessTexts.push_back(text); };
  const TThumbnailHelper helper(ProgramFolder());
  struct TCase {
    const char* source;
    int made;  // 1 made, 0 not made, -1 as the component in-process answers
  };
  for (const TCase& c : {TCase{"photo.jpg", 1}, TCase{"camera.dng", -1}, TCase{"palette.bmp", 1},
                         TCase{"damaged.jpg", 0}, TCase{"absent.jpg", 0}}) {
    if (!pillow && (std::string(c.source) == "photo.jpg" || std::string(c.source) == "camera.dng")) continue;
    SCOPED_TRACE(c.source);
    const std::string source = folder / c.source;
    const std::string before = folder / (std::string("in_process_") + c.source + ".jpg");
    const std::string after = folder / (std::string("helper_") + c.source + ".jpg");
    inProcessTexts.clear();
    const bool madeBefore = component.CreateThumbnail(source, before, 160, 120, 75, 2, true, false, true);
    if (c.made >= 0) EXPECT_EQ(madeBefore, c.made == 1);
    std::vector<std::string> helperTexts;
    EXPECT_EQ(helper.Make(source, after, 160, 120, 75, [&](std::string_view t) { helperTexts.emplace_back(t); }),
              madeBefore);
    EXPECT_EQ(helperTexts, inProcessTexts);
    if (madeBefore) {
      const std::vector<uint8_t> bytes = image_test::ReadFile(after);
      EXPECT_FALSE(bytes.empty());
      EXPECT_EQ(bytes, image_test::ReadFile(before));
    } else {
      EXPECT_FALSE(fs::exists(after));
    }
  }
  img::RegisterBuiltInFormats();
}

// A request from outside reaches the helper only through a web server,
// which sets GATEWAY_INTERFACE: then it refuses whatever its arguments say.
TEST(ThumbnailHelper, RefusesToRunAsACgiProgram) {
  image_test::TempFolder folder("lumora-thumb-cgi");
  std::vector<std::vector<uint8_t>> rows(8, std::vector<uint8_t>(8, 1));
  image_test::WriteFile(folder / "p.bmp", image_test::EncodePaletteBmp(8, 8, 8, rows, {{0, 0, 0}, {9, 9, 9}}));
  const std::string helperPath = ProgramFolder() + kThumbnailHelperName;
  ASSERT_EQ(::setenv("GATEWAY_INTERFACE", "CGI/1.1", 1), 0);
  const plat::ChildResult asCgi =
      plat::RunChild({helperPath, kThumbnailHelperJob, folder / "p.bmp", folder / "t.jpg", "50", "50", "75"}, 60, 1000);
  // lumorafind runs it without the variable.
  const bool made = TThumbnailHelper(ProgramFolder()).Make(folder / "p.bmp", folder / "u.jpg", 50, 50, 75, {});
  ::unsetenv("GATEWAY_INTERFACE");
  EXPECT_EQ(asCgi.exitCode, kThumbnailHelperRefused);
  EXPECT_FALSE(fs::exists(folder / "t.jpg"));
  EXPECT_TRUE(made);
  EXPECT_TRUE(fs::exists(folder / "u.jpg"));
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {helperPath}, {helperPath, "--thumbnail-job-0", folder / "p.bmp", folder / "t.jpg", "50", "50", "75"},
           {helperPath, kThumbnailHelperJob, folder / "p.bmp", folder / "t.jpg", "50", "x", "75"}}) {
    EXPECT_EQ(plat::RunChild(refused, 60, 1000).exitCode, kThumbnailHelperRefused);
  }
  EXPECT_FALSE(fs::exists(folder / "t.jpg"));
}

// A page that makes thumbnails where the helper is missing says so, with a
// 500 status; with the helper there the same request gives the hits page.
TEST(ThumbnailHelper, MissingHelperGivesAPageThatSaysSo) {
  lumora_test::TempDir dir("lumora_thumb_missing");
  ASSERT_EQ(WriteGeneratedCatalogue(dir, 20, 3), 0);
  std::ofstream(dir.File("lumorafind.ini"))
      << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=True\nDatabasePath=" << dir.File("db")
      << "\nTempPath=" << dir.File("tmp") << "\n";
  int asked = 0;
  auto ask = [&dir, &asked](const std::string& helperFolder) {
    const TThumbnailHelper helper(helperFolder);
    asked = 0;
    return RunCgi(
        dir.Path(), "postaction=search&searchtype=allfiles&maxhits=20",
        [](const TCatalogueOpenArgs& a) { return OpenEngineCatalogue(a, {}); }, "GET",
        [helper, &asked](const std::string& source, const std::string& destination) {
          ++asked;
          return helper.Make(source, destination, 100, 100, 75, {});
        });
  };
  for (const std::string& folder : {dir.Path() + "/", std::string("relative/")}) {
    SCOPED_TRACE(folder);
    const TCgiAnswer missing = ask(folder);
    EXPECT_NE(missing.page.find("Status: 500 Thumbnail helper not installed\r\n"), std::string::npos)
        << missing.page.substr(0, 300);
    EXPECT_NE(missing.page.find("<H1>500 Thumbnail helper not installed</H1>"), std::string::npos);
    EXPECT_EQ(missing.page.find("<TABLE"), std::string::npos);
    EXPECT_EQ(asked, 1);
  }
  const TCgiAnswer there = ask(ProgramFolder());
  EXPECT_GT(asked, 0);
  EXPECT_EQ(there.page.find("Status: 500"), std::string::npos);
  EXPECT_EQ(there.total, 20);
}

}  // namespace
}  // namespace search::test
