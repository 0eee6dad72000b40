// The build's thumbnail road with the real maker: pictures of several
// formats through the workers, claimed in order. Each thumbnail is a whole
// JPEG that djpeg reads at the box size, the folder holds nothing but the
// pictures and their thumbnails afterwards (one temporary per job, gone with
// its rename), a failed job leaves nothing, and an existing thumbnail is kept.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config-tool/thumbnail_workers.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/io/image_io.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace cfg {
namespace {

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(ThumbnailRoad, EachJobLeavesItsThumbnailAndNothingElse) {
  img::RegisterBuiltInFormats();
  const lumora_test::TempDir dir("lumora-road");
  const std::string folder = dir.Path();
  std::set<std::string> expected;
  std::vector<std::string> pictures;
  for (const char* name : {"a.jpg", "b.png", "c.bmp", "d.tif", "e.gif", "f.tga"}) {
    img::TImageIO io;
    ASSERT_TRUE(io.Image()->Allocate(400, 300, img::imgBGR24));
    io.Image()->Fill(0x3366CC);
    io.SaveToFile(folder + "/" + name);
    ASSERT_EQ(io.AbortFlag, 0) << name;
    pictures.push_back(folder + "/" + name);
    expected.insert(name);
  }
  lumora_test::WriteFileBytes(folder + "/broken.jpg", std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 1, 2});
  pictures.push_back(folder + "/broken.jpg");
  expected.insert("broken.jpg");
  lumora_test::WriteFileBytes(folder + "/kept_thb.jpg", std::vector<std::uint8_t>{'o', 'l', 'd'});
  expected.insert("kept_thb.jpg");

  ThumbnailWorkers workers(
      [](const std::string& source, const std::string& destination, std::string& why) {
        return MakeJpegThumbnail(source, destination, 120, 90, 75, &why);
      },
      3);
  std::vector<int> tickets;
  std::vector<std::string> thumbs;
  for (const std::string& picture : pictures) {
    const std::string stem = std::filesystem::path(picture).stem();
    thumbs.push_back(folder + "/" + stem + "_thb.jpg");
    tickets.push_back(workers.Submit(picture, thumbs.back()));
  }
  // A second record for a thumbnail that is already there keeps it.
  const int kept = workers.Submit(pictures.front(), folder + "/kept_thb.jpg");

  for (size_t i = 0; i < tickets.size(); ++i) {
    const std::string name = std::filesystem::path(thumbs[i]).filename();
    SCOPED_TRACE(name);
    const bool broken = name == "broken_thb.jpg";
    EXPECT_EQ(workers.Claim(tickets[i]), !broken);
    if (broken) continue;
    expected.insert(name);
    const std::string size =
        lumora_test::ToolOutput("djpeg -pnm '" + thumbs[i] + "' | head -c 20 | sed -n 2p");
    EXPECT_EQ(size, "120 90\n");
  }
  EXPECT_TRUE(workers.Claim(kept));
  EXPECT_EQ(lumora_test::ReadFileBytes(folder + "/kept_thb.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(Entries(folder), expected);
}

}  // namespace
}  // namespace cfg
