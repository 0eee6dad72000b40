// The thumbnail step's two halves: a thumbnail made with the reason in the
// operator's terms when it cannot be, and the thumbnails a folder still
// holds for pictures that are gone (only the naming's own names). Then the
// catalogue writer's --thumbnails as a site owner runs it: every picture it
// cannot read named with its reason, the counts at the end, and the
// thumbnails of pictures taken down removed on the next run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "catalogue/catalogue_writer.h"
#include "catalogue/thumbnail_maker.h"
#include "imaging/codecs/register_formats.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace catalogue {
namespace {

namespace fs = std::filesystem;

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void Touch(const std::string& path) { WriteText(path, "x"); }

// A real JPEG cut after its first 300 bytes: headers whole, scan data gone.
void WriteDamagedJpeg(const std::string& path) {
  ASSERT_EQ(lumora_test::RunTool("convert -size 300x200 plasma:fractal '" + path + "'"), 0);
  fs::resize_file(path, 300);
}

TEST(ThumbnailMaker, EachFailureSaysWhy) {
  img::RegisterBuiltInFormats();
  lumora_test::TempDir dir("lumora_maker");
  const std::string pics = dir.File("pics");
  const std::string thumbs = dir.File("thumbs");
  fs::create_directories(thumbs);
  ASSERT_EQ(lumora_test::RunTool("mkdir -p '" + pics + "' && convert -size 200x150 gradient:red-blue '" + pics +
                                 "/good.jpg' && convert -size 90x120 xc:green '" + pics + "/good.png'"),
            0);
  WriteText(pics + "/empty.jpg", "");
  WriteText(pics + "/notes.jpg", "a text file under a picture's name\n");
  WriteDamagedJpeg(pics + "/cut.jpg");
  ASSERT_EQ(lumora_test::RunTool("convert -size 200x150 xc:blue '" + pics + "/cut.png'"), 0);
  fs::resize_file(pics + "/cut.png", 60);
  fs::create_directories(pics + "/folder.jpg");
  WriteText(dir.File("plainfile"), "x");
  struct Case {
    std::string Source, Folder;
    ThumbnailProblem Problem;
    std::string Text;  // the reason as the step prints it (a regular expression)
  } cases[] = {
      {pics + "/good.jpg", thumbs, ThumbnailProblem::kNone, ""},
      {pics + "/good.png", thumbs, ThumbnailProblem::kNone, ""},
      {pics + "/gone.jpg", thumbs, ThumbnailProblem::kMissing, "missing"},
      {pics + "/folder.jpg", thumbs, ThumbnailProblem::kUnreadable, "unreadable \\(Is a directory\\)"},
      {pics + "/empty.jpg", thumbs, ThumbnailProblem::kEmptyFile, "empty file"},
      {pics + "/notes.jpg", thumbs, ThumbnailProblem::kNotAPicture, "not a picture"},
      {pics + "/cut.jpg", thumbs, ThumbnailProblem::kDamagedJpeg, "damaged JPEG \\(.+\\)"},
      {pics + "/cut.png", thumbs, ThumbnailProblem::kDamagedPicture, "damaged picture \\(.+\\)"},
      // The folder is looked at before any decoding: a good picture fails.
      {pics + "/good.jpg", dir.File("no-such-folder"), ThumbnailProblem::kFolderNotWritable,
       "folder not writable \\(" + dir.File("no-such-folder") + ": No such file or directory\\)"},
      {pics + "/good.jpg", dir.File("plainfile"), ThumbnailProblem::kFolderNotWritable,
       "folder not writable \\(" + dir.File("plainfile") + ": Not a directory\\)"},
  };
  TImgFunctions functions;
  functions.ImageIO().NativeFileNames = true;
  functions.ImageIO().SaveInPlace = true;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Source + " into " + c.Folder);
    const std::string destination = c.Folder + "/t" + std::to_string(++n) + "_thb.jpg";
    const ThumbnailOutcome outcome = MakeThumbnailFile(functions, c.Source, destination, 120, 90, 75);
    EXPECT_EQ(outcome.Problem, c.Problem) << ThumbnailProblemText(outcome);
    EXPECT_TRUE(std::regex_match(ThumbnailProblemText(outcome), std::regex(c.Text))) << ThumbnailProblemText(outcome);
    if (c.Problem == ThumbnailProblem::kNone) {
      // A whole JPEG that a decoder we did not write reads at the box size.
      const std::string size = lumora_test::ToolOutput("identify -format '%m %w %h' '" + destination + "'");
      EXPECT_TRUE(size == "JPEG 120 90" || size == "JPEG 68 90") << size;
    }
  }
}

std::set<std::string> Names(const std::vector<std::string>& paths) {
  std::set<std::string> names;
  for (const std::string& p : paths) names.insert(fs::path(p).filename().string());
  return names;
}

TEST(StaleThumbnails, OnlyTheNamingsOwnNamesWhosePictureIsGone) {
  lumora_test::TempDir dir("lumora_stale");
  const std::string pics = dir.File("pics");
  for (const char* name : {"a.jpg", "a_thb.jpg",            // picture and thumbnail
                           "gone_thb.jpg",                  // picture gone: stale
                           "Gone Caf\xC3\xA9 \xE2\x82\xAC_thb.jpg",  // the same, a name outside ASCII
                           "c.png", "c_thb.jpg",            // picture on disk, not (yet) catalogued
                           "kept_thb.jpg",                  // in the catalogue, picture not on disk
                           "notes.txt", "notes_thb.jpg",    // a text file makes no thumbnail: stale
                           "e_THB.JPG",                     // not a name the naming makes
                           "~x30123F456_thb.jpg",           // the common folder's kind
                           ".lumora-thumb-7-1_thb.jpg",     // a build's temporary
                           "f_thb.jpg.part"})
    WriteText(pics + "/" + name, "x");
  fs::create_directories(pics + "/dir_thb.jpg");
  fs::create_symlink(pics + "/a.jpg", pics + "/link_thb.jpg");
  ThumbnailNaming beside;
  const std::set<std::string> kept = {pics + "/kept_thb.jpg", pics + "/a_thb.jpg"};
  EXPECT_EQ(Names(StaleThumbnails(pics, beside, kept)),
            (std::set<std::string>{"gone_thb.jpg", "Gone Caf\xC3\xA9 \xE2\x82\xAC_thb.jpg", "notes_thb.jpg"}));
  // The folder given with a trailing separator and a step through its parent.
  EXPECT_EQ(StaleThumbnails(pics + "/../pics/", beside, kept), StaleThumbnails(pics, beside, kept));
  for (const std::string& path : StaleThumbnails(pics, beside, kept)) EXPECT_EQ(path.find(".."), std::string::npos);

  // The common folder: only the "~x" names, and those of the catalogue stay.
  const std::string common = dir.File("Thumbs");
  for (const char* name : {"~x30123F456_thb.jpg", "~x30999F1_thb.jpg", "~x0777F12_thb.jpg", "x_thb.jpg",
                           "~xabcF1_thb.jpg", "~x30123456_thb.jpg", "~x30F_thb.jpg", "~x30123F456_thb.jpeg"})
    WriteText(common + "/" + name, "x");
  ThumbnailNaming inFolder;
  inFolder.UseThumbsFolder = true;
  EXPECT_EQ(Names(StaleThumbnails(common, inFolder, {common + "/~x30123F456_thb.jpg"})),
            (std::set<std::string>{"~x30999F1_thb.jpg", "~x0777F12_thb.jpg"}));
  // A folder that cannot be listed names nothing.
  EXPECT_TRUE(StaleThumbnails(dir.File("missing"), beside, {}).empty());
}

// ---- the catalogue writer's --thumbnails ------------------------------------------

struct StepRun {
  int Status = -1;
  std::string Output;  // standard output, then the error output
};

class CatalogueWriterThumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    pics = dir.File("pics");
    fs::create_directories(pics + "/2019/party");
    ASSERT_EQ(lumora_test::RunTool("cd '" + pics + "' && convert -size 200x150 gradient:red-blue a.jpg && " +
                                   "convert -size 90x120 xc:green 'b c.png' && cp a.jpg 2019/party/p1.jpg && " +
                                   "cp a.jpg 2019/party/p2.jpg && cp a.jpg 2019/keep.jpg"),
              0);
    WriteText(pics + "/notes.txt", "text\n");
  }
  std::string Tool() const { return std::string(LUMORA_TOOLS_DIR) + "/catalogue-writer"; }
  void Catalogue(const std::string& options = "") {
    ASSERT_EQ(lumora_test::RunTool(Tool() + " --folder '" + pics + "' --wildcard " + options + "'" + dir.File("cat") + "'"),
              0);
  }
  void Settings(const std::string& extra) {
    WriteText(dir.File("cgi/lumorafind.ini"), "[Configuration]\nVersion=Lumora v3.0\nDatabasePath=../cat\n"
                                              "WildCardValue=../pics\n" + extra);
  }
  StepRun Thumbnails() {
    StepRun run;
    const std::string out = dir.File("step.out");
    run.Status = lumora_test::RunTool(Tool() + " --thumbnails '" + dir.File("cgi/lumorafind.ini") + "' >'" + out +
                                      "' 2>&1");
    std::ifstream in(out);
    run.Output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
  }
  static bool Has(const StepRun& run, const std::string& line) {
    return run.Output.find(line) != std::string::npos;
  }
  lumora_test::TempDir dir{"lumora_thumbstep"};
  std::string pics;
};

TEST_F(CatalogueWriterThumbnails, NamesEachReasonCountsAndRemovesWhatIsGone) {
  // Pictures that cannot be read, as a site owner's folder holds them.
  WriteText(pics + "/empty.jpg", "");
  WriteText(pics + "/notes.jpg", "a text file under a picture's name\n");
  WriteDamagedJpeg(pics + "/cut.jpg");
  WriteText(pics + "/went.jpg", "soon gone");
  WriteText(pics + "/folder.jpg", "soon a folder");
  Catalogue();
  Settings("");
  fs::remove(pics + "/went.jpg");
  fs::remove(pics + "/folder.jpg");
  fs::create_directories(pics + "/folder.jpg");
  // Left over from pictures taken down before this catalogue was written.
  WriteText(pics + "/old_thb.jpg", "x");
  StepRun run = Thumbnails();
  EXPECT_EQ(run.Status, 1) << run.Output;
  const std::string prefix = "lumora-catalogue-writer: no thumbnail for " + pics;
  for (const std::string& line :
       {prefix + "/empty.jpg: empty file\n", prefix + "/notes.jpg: not a picture\n", prefix + "/cut.jpg: damaged JPEG (",
        prefix + "/went.jpg: missing\n", prefix + "/folder.jpg: unreadable (Is a directory)\n",
        std::string("thumbnails: 5 made, 0 already there, 5 failed, 1 removed, 1 files without one\n")})
    EXPECT_TRUE(Has(run, line)) << line << "\n" << run.Output;
  EXPECT_FALSE(fs::exists(pics + "/old_thb.jpg"));

  // A picture and a whole folder of pictures taken down: after the
  // catalogue is made again, their thumbnails go, and only theirs.
  fs::remove(pics + "/a.jpg");
  fs::remove_all(pics + "/folder.jpg");
  fs::remove(pics + "/2019/party/p1.jpg");
  fs::remove(pics + "/2019/party/p2.jpg");
  for (const char* name : {"empty.jpg", "notes.jpg", "cut.jpg"}) fs::remove(pics + "/" + name);
  Catalogue();
  run = Thumbnails();
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_TRUE(Has(run, "thumbnails: 0 made, 2 already there, 0 failed, 3 removed, 1 files without one\n"))
      << run.Output;
  for (const char* gone : {"a_thb.jpg", "2019/party/p1_thb.jpg", "2019/party/p2_thb.jpg"})
    EXPECT_FALSE(fs::exists(pics + "/" + gone)) << gone;
  for (const char* kept : {"b c_thb.jpg", "2019/keep_thb.jpg", "b c.png", "notes.txt"})
    EXPECT_TRUE(fs::exists(pics + "/" + kept)) << kept;
}

TEST_F(CatalogueWriterThumbnails, CommonFolderAndAFolderThatTakesNoFile) {
  Catalogue();
  // A folder that cannot be made (a file stands in its way): every picture
  // fails, named with the folder's reason.
  WriteText(dir.File("plainfile"), "x");
  Settings("UseThumbsFolder=True\nThumbPath=../plainfile/Thumbs/\n");
  StepRun run = Thumbnails();
  EXPECT_EQ(run.Status, 1);
  EXPECT_TRUE(Has(run, "lumora-catalogue-writer: no thumbnail for " + pics + "/a.jpg: folder not writable (" +
                           dir.File("plainfile/Thumbs") + ": Not a directory)\n"))
      << run.Output;
  EXPECT_TRUE(Has(run, "thumbnails: 0 made, 0 already there, 5 failed, 0 removed, 1 files without one\n"))
      << run.Output;

  fs::create_directories(dir.File("Thumbs"));
  WriteText(dir.File("Thumbs/~x30111F222_thb.jpg"), "left over");
  WriteText(dir.File("Thumbs/readme_thb.jpg"), "not of the common folder's kind");
  Settings("UseThumbsFolder=True\nThumbPath=../Thumbs/\n");
  run = Thumbnails();
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_TRUE(Has(run, "thumbnails: 5 made, 0 already there, 0 failed, 1 removed, 1 files without one\n"))
      << run.Output;
  EXPECT_FALSE(fs::exists(dir.File("Thumbs/~x30111F222_thb.jpg")));
  EXPECT_TRUE(fs::exists(dir.File("Thumbs/readme_thb.jpg")));
  // An empty catalogue removes nothing: it may be one written only in part.
  fs::remove_all(pics);
  fs::create_directories(pics);
  Catalogue("--allow-empty ");
  run = Thumbnails();
  EXPECT_TRUE(Has(run, "thumbnails: 0 made, 0 already there, 0 failed, 0 removed, 0 files without one\n"))
      << run.Output;
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir.File("Thumbs"))) left += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 6u);
}

// A picture the catalogue lists is never removed as a thumbnail, whatever
// its name, and thumbnails are readable by the web server whatever the
// umask of the run.
TEST_F(CatalogueWriterThumbnails, AListedPictureNamedAsAThumbnailStaysAndThumbnailsAreReadable) {
  WriteText(pics + "/souvenir_thb.jpg", "the owner's picture");
  ScanOptions options;
  options.StoreWildcard = true;
  CatalogueRows rows = ScanFolderRows(pics, options);
  const auto top = std::find(rows.Folders.begin(), rows.Folders.end(), "%");
  ASSERT_NE(top, rows.Folders.end());
  CatalogueFileRow listed;
  listed.FolderIndex = std::int32_t(top - rows.Folders.begin());
  listed.Filename = "souvenir_thb.jpg";
  listed.Extension = "jpg";
  listed.FileType = FileTypeOfExtension("jpg");
  rows.Files.push_back(listed);
  fs::create_directories(dir.File("cat"));
  WriteCatalogue(rows, dir.File("cat"));
  Settings("");
  const mode_t saved = umask(077);
  const StepRun run = Thumbnails();
  umask(saved);
  EXPECT_TRUE(fs::exists(pics + "/souvenir_thb.jpg")) << run.Output;
  struct stat info {};
  ASSERT_EQ(stat((pics + "/a_thb.jpg").c_str(), &info), 0) << run.Output;
  EXPECT_EQ(info.st_mode & 0444, 0444u);
}

// A settings folder reached through a link: "../pics" from it is the folder
// beside the link's target, as the system resolves it, never the one beside
// the link, which may hold another site's thumbnails.
TEST_F(CatalogueWriterThumbnails, PathsThroughALinkAreTheOnesTheSystemResolves) {
  fs::create_directories(dir.File("real"));
  fs::rename(pics, dir.File("real/pics"));
  Touch(dir.File("pics/other_thb.jpg"));  // beside the link: another site's
  ASSERT_EQ(lumora_test::RunTool(Tool() + " --folder '" + dir.File("real/pics") + "' --wildcard '" +
                                 dir.File("real/cat") + "'"),
            0);
  WriteText(dir.File("real/pics/went_thb.jpg"), "x");
  WriteText(dir.File("real/cgi/lumorafind.ini"),
            "[Configuration]\nVersion=Lumora v3.0\nDatabasePath=../cat\nWildCardValue=../pics\n");
  fs::create_directory_symlink(dir.File("real/cgi"), dir.File("cgi"));
  const StepRun run = Thumbnails();
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_TRUE(Has(run, "thumbnails: 5 made, 0 already there, 0 failed, 1 removed, 1 files without one\n"))
      << run.Output;
  EXPECT_TRUE(fs::exists(dir.File("real/pics/a_thb.jpg")));
  EXPECT_FALSE(fs::exists(dir.File("real/pics/went_thb.jpg")));
  EXPECT_TRUE(fs::exists(dir.File("pics/other_thb.jpg")));
}

}  // namespace
}  // namespace catalogue
