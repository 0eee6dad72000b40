// The thumbnail helper beside lumorafind makes the same thumbnail, byte for
// byte, as the thumbnail component set up in-process the way lumorafind set
// it up before; a missing or failing helper, or a folder that takes no
// thumbnail, costs only the pictures concerned; run as a CGI program the
// helper writes nothing.
#include "search-engine/thumbnail_helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "catalogue/img_functions.h"
#include "imaging/codecs/register_formats.h"
#include "platform/os/process_io.h"
#include "search-engine/catalogue_access.h"
#include "search-engine/engine_readers.h"
#include "search-engine/thumbnail_failures.h"
#include "tests/imaging/codecs/raw_test_support.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/image_test_support.h"
#include "tests/support/process_state.h"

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

// A site of three pictures in a folder of their own, catalogued by the
// catalogue writer, with thumbnails made on demand; dir/ holds the settings.
void WriteThumbnailSite(const lumora_test::TempDir& dir, const std::string& extraSettings = {}) {
  fs::create_directories(dir.File("pics"));
  fs::create_directories(dir.File("db"));
  fs::create_directories(dir.File("tmp"));
  std::vector<std::vector<uint8_t>> rows(24, std::vector<uint8_t>(32, 1));
  for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
    image_test::WriteFile(dir.File("pics/") + name,
                          image_test::EncodePaletteBmp(32, 24, 8, rows, {{0, 0, 0}, {200, 30, 30}}));
  }
  ASSERT_EQ(lumora_test::RunTool(std::string(LUMORA_TOOLS_DIR) + "/catalogue-writer --folder " + dir.File("pics") +
                                 " " + dir.File("db")),
            0);
  std::ofstream(dir.File("lumorafind.ini"))
      << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=True\nDatabasePath=" << dir.File("db")
      << "\nTempPath=" << dir.File("tmp") << "\n"
      << extraSettings;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::size_t CountLines(const TCgiAnswer& a, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : a.log) n += line.find(text) != std::string::npos;
  return n;
}

constexpr const char* kAllFiles = "postaction=search&searchtype=allfiles&maxhits=20";
const std::string kDefaultThumb = "SRC=\"../defthumb.jpg\"";

// A helper that is missing, of another build, or that dies on its picture
// costs only the thumbnails it was run for: they show the default thumbnail,
// the log says why, and the page of hits is served. With the helper there
// the same request makes and shows every thumbnail.
TEST(ThumbnailHelper, MissingOrFailingHelperCostsOnlyItsPictures) {
  lumora_test::TempDir dir("lumora_thumb_missing");
  WriteThumbnailSite(dir);
  fs::create_directories(dir.File("refusing"));
  fs::create_directories(dir.File("crashing"));
  const std::string helper = std::string("/") + kThumbnailHelperName;
  std::ofstream(dir.File("refusing") + helper) << "#!/bin/sh\nexit " << kThumbnailHelperRefused << "\n";
  std::ofstream(dir.File("crashing") + helper) << "#!/bin/sh\nkill -SEGV $$\n";
  fs::permissions(dir.File("refusing") + helper, fs::perms::owner_all);
  fs::permissions(dir.File("crashing") + helper, fs::perms::owner_all);
  int asked = 0;
  auto ask = [&dir, &asked](const std::string& helperFolder) {
    const TThumbnailHelper helper(helperFolder);
    asked = 0;
    return RunCgi(
        dir.Path(), kAllFiles, [](const TCatalogueOpenArgs& a) { return OpenEngineCatalogue(a, {}); }, "GET",
        [helper, &asked](const std::string& source, const std::string& destination, std::string&) {
          ++asked;
          return helper.Make(source, destination, 100, 100, 75, {});
        });
  };
  struct TCase {
    std::string folder;
    int runs;                  // times the helper is asked for
    const char* line;          // the log line that says why
    std::size_t lines;         // how many such lines
  };
  for (const TCase& c : {TCase{dir.Path() + "/", 1, "Thumbnail helper missing", 1},
                         TCase{"relative/", 1, "Thumbnail helper missing", 1},
                         TCase{dir.File("refusing") + "/", 1, "Thumbnail helper missing", 1},
                         TCase{dir.File("crashing") + "/", 3, "ended abnormally", 3}}) {
    SCOPED_TRACE(c.folder);
    const TCgiAnswer answer = ask(c.folder);
    EXPECT_EQ(answer.page.find("Status: 5"), std::string::npos) << answer.page.substr(0, 300);
    EXPECT_EQ(answer.total, 3);
    EXPECT_NE(answer.page.find("<TABLE"), std::string::npos);
    EXPECT_EQ(Count(answer.page, kDefaultThumb), 3u);
    EXPECT_EQ(asked, c.runs);
    EXPECT_EQ(CountLines(answer, c.line), c.lines);
    EXPECT_FALSE(fs::exists(dir.File("pics/a_thb.jpg")));
  }
  const TCgiAnswer there = ask(ProgramFolder());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(there.page.find("Status: 5"), std::string::npos);
  EXPECT_EQ(there.total, 3);
  EXPECT_EQ(Count(there.page, kDefaultThumb), 0u);
  EXPECT_EQ(Count(there.page, "_thb.jpg\""), 3u);
  for (const char* made : {"pics/a_thb.jpg", "pics/b_thb.jpg", "pics/c_thb.jpg"}) EXPECT_TRUE(fs::exists(dir.File(made)));
}

// A thumbnail folder the program cannot write costs the page no decodes:
// each picture shows the default thumbnail, and one log line says why.
// A folder under a file refuses even root; a folder without write
// permission refuses every other user.
TEST(ThumbnailHelper, UnwritableThumbnailFolderCostsNoDecodes) {
  struct TCase {
    const char* name;
    std::string settings;
    bool lockPictures;  // the pictures' folder made read-only
    bool writable;
  };
  // Root obeys the folders' modes here, as every other user does.
  const lumora_test::FilePermissionsBind bind;
  ASSERT_TRUE(bind.Binds());
  for (const TCase& c : {TCase{"beside the pictures", "", false, true},
                         TCase{"thumbnail folder under a file", "UseThumbsFolder=True\nThumbPath=%DIR%/afile/thumbs\n",
                               false, false},
                         TCase{"read-only picture folder", "", true, false}}) {
    SCOPED_TRACE(c.name);
    lumora_test::TempDir dir("lumora_thumb_unwritable");
    std::string settings = c.settings;
    if (const std::size_t at = settings.find("%DIR%"); at != std::string::npos) settings.replace(at, 5, dir.Path());
    WriteThumbnailSite(dir, settings);
    std::ofstream(dir.File("afile")) << "not a folder\n";
    if (c.lockPictures) fs::permissions(dir.File("pics"), fs::perms::owner_read | fs::perms::owner_exec);
    int asked = 0;
    const TCgiAnswer answer = RunCgi(
        dir.Path(), kAllFiles, [](const TCatalogueOpenArgs& a) { return OpenEngineCatalogue(a, {}); }, "GET",
        [&asked](const std::string&, const std::string&, std::string&) {
          ++asked;
          return false;
        });
    if (c.lockPictures) fs::permissions(dir.File("pics"), fs::perms::owner_all);
    EXPECT_EQ(answer.total, 3);
    EXPECT_EQ(answer.page.find("Status: 5"), std::string::npos);
    EXPECT_EQ(asked, c.writable ? 3 : 0);
    EXPECT_EQ(Count(answer.page, kDefaultThumb), c.writable ? 0u : 3u);
    EXPECT_EQ(CountLines(answer, "Thumbnails not made"), c.writable ? 0u : 1u);
    // The check leaves nothing behind.
    for (const auto& entry : fs::directory_iterator(dir.File("pics"))) {
      EXPECT_EQ(entry.path().filename().string().find(".lumorafind"), std::string::npos);
    }
  }
}

// The built lumorafind, one process per request: a picture its helper
// cannot read (an empty file here) is tried on the first request only, the
// log names it once with its reason, and the memory of it (beside the log)
// lets it go once the picture changes.
TEST(ThumbnailHelper, TheProgramRemembersAPictureThatFailed) {
  lumora_test::TempDir dir("lumora_thumb_memory");
  WriteThumbnailSite(dir);
  std::ofstream(dir.File("pics/b.bmp"), std::ios::trunc).close();
  for (const char* program : {"lumorafind", kThumbnailHelperName}) {
    fs::copy_file(ProgramFolder() + program, dir.File(program));
  }
  const std::string log = dir.File("log/lumorafind.Log");
  const std::string line = "Thumbnail not made, not tried again until the picture changes: " + dir.File("pics/b.bmp");
  auto request = [&] {
    const std::string page = lumora_test::ToolOutput("cd " + dir.Path() + " && REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/lumorafind "
                                                     "CGI_LOG_DIR=" + dir.File("log") + " QUERY_STRING='" + kAllFiles +
                                                     "' ./lumorafind");
    EXPECT_EQ(page.find("Status: 5"), std::string::npos) << page.substr(0, 300);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(page, Count(text, line));
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    std::size_t namedInLog;  // lines that name it, so far
    bool made;               // its thumbnail is there after the request
  };
  const Step steps[] = {
      {"first request", [] {}, 1, false},
      {"second request", [] {}, 1, false},
      {"the picture mended", [&] { fs::copy_file(dir.File("pics/a.bmp"), dir.File("pics/b.bmp"),
                                                 fs::copy_options::overwrite_existing); },
       1, true},
  };
  for (const Step& step : steps) {
    step.before();
    const auto [page, named] = request();
    EXPECT_EQ(named, step.namedInLog) << step.what;
    EXPECT_EQ(fs::exists(dir.File("pics/b_thb.jpg")), step.made) << step.what;
    EXPECT_TRUE(fs::exists(dir.File("pics/a_thb.jpg"))) << step.what;
  }
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(line + ": "), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(dir.File(std::string("log/") + kThumbnailFailuresName)));
}

}  // namespace
}  // namespace search::test
