// GIF codec and its LZW coder: files made by Pillow, ImageMagick and netpbm
// (single frames, interlaced, transparent, animated) read as Pillow reads
// them; files we write read equal in Pillow; the LZW coder's edge cases; frame
// removal; damaged files end with the abort flag.
#include <algorithm>
#include <cstring>
#include <random>

#include "imaging/codecs/gif_codec.h"
#include "imaging/codecs/gif_lzw.h"
#include "tests/imaging/codecs/rgba_test_support.h"

namespace img {
namespace {
namespace gif_test_local {  // apart from the names of the other sources of a unity batch

using namespace rgba_test;

// GIF stores its 16-bit numbers low byte first, so the bytes are pushed one by one instead of
// copying the value in the machine's own order.
void Put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }

Bytes StreamBytes(const TImgMemoryStream& stream) { return stream.Data(); }

// LZW data (code size byte, sub-blocks, terminator) of the indices.
Bytes Encode(const Bytes& indices, int width, int height, int bits, bool interlaced) {
  TImgMemoryStream stream;
  // The coder takes height before width, the reverse of this helper's own parameters. Swapping
  // them leaves the pixel count unchanged and shows up only in the row order of an interlaced
  // frame or in frames that are not square.
  GifLzwEncode(stream, height, width, bits, indices.data(), interlaced);
  return StreamBytes(stream);
}

// The recipe MakeGif turns into a file. The defaults describe a 4 x 3 black and white picture with
// no control extension. Unless rawData is set, indices must hold width * height entries, because
// the encoder is handed a bare pointer. codeBits is kept apart from tableBits so that a test can
// code indices the colour table has no entry for.
struct GifLayout {
  int width = 4, height = 3;
  int tableBits = 1;  // 0: no global table
  std::vector<uint32_t> table = {0x000000, 0xFFFFFF};
  Bytes indices;
  int codeBits = 2;
  bool interlaced = false;
  bool control = false;
  // Bit 0 marks the transparent index as valid and the disposal method starts at bit 2, so 1 | 2
  // << 2 means transparency with disposal 2.
  uint8_t flags = 0;
  // In hundredths of a second, the unit GifDelay reports as well.
  uint16_t delay = 0;
  uint8_t transparent = 0;
  Bytes rawData;  // LZW data to use instead of coding the indices
};

// A one-frame GIF made by hand around our LZW encoder.
Bytes MakeGif(const GifLayout& layout) {
  Bytes file = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(file, uint16_t(layout.width));
  Put16(file, uint16_t(layout.height));
  // The top bit announces a global table and the low three bits hold its size in bits minus one.
  // With tableBits 4 the byte is 0x83, which promises 16 entries, or 48 bytes.
  file.push_back(layout.tableBits > 0 ? uint8_t(0x80 | (layout.tableBits - 1)) : 0);
  file.push_back(0);
  file.push_back(0);
  if (layout.tableBits > 0)
    for (int i = 0; i < (1 << layout.tableBits); ++i) {
      // Entries the layout does not supply are written as black. The table must be as long as the
      // packed byte promises, or the reader would take the following blocks for colours.
      const uint32_t c = i < int(layout.table.size()) ? layout.table[size_t(i)] : 0;
      file.insert(file.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    }
  if (layout.control) {
    // After the introducer and the label comes the block length, 4, which covers the flags, the
    // two delay bytes and the transparent index. The final 0 ends the extension, so it takes 8
    // bytes in all.
    file.insert(file.end(), {0x21, 0xF9, 4, layout.flags});
    Put16(file, layout.delay);
    file.insert(file.end(), {layout.transparent, 0});
  }
  file.push_back(',');
  // The frame starts at left 0, top 0 and covers the whole screen, so nothing around it has to be
  // composed.
  Put16(file, 0);
  Put16(file, 0);
  Put16(file, uint16_t(layout.width));
  Put16(file, uint16_t(layout.height));
  // Only the interlace bit is ever set. With no local table announced, the frame's colours come
  // from the global one.
  file.push_back(layout.interlaced ? 0x40 : 0);
  // Raw data goes in as it is, so it must bring its own code size byte, sub-blocks and terminator,
  // which is the form Pack returns.
  const Bytes data = !layout.rawData.empty() ? layout.rawData
                                           : Encode(layout.indices, layout.width, layout.height, layout.codeBits, layout.interlaced);
  file.insert(file.end(), data.begin(), data.end());
  file.push_back(';');
  return file;
}

// The tests of this fixture share one I/O object per test, and its IOParams outlive each load and
// save. Whatever a step depends on is therefore set just before it, and whatever a load reports
// must be read before the next load.
class GifTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterOnce(); }

  // The frame to read travels in the params, so it is set before the call, and the abort flag is
  // copied out after it. The picture is returned even when the load failed, so callers who care
  // must pass abort.
  Rgba Load(const std::string& path, int frame = 0, uint8_t* abort = nullptr, int* frames = nullptr) {
    io_.IOParams().GifFrameIndex = frame;
    const int count = io_.LoadGifFile(path);
    if (abort != nullptr) *abort = io_.AbortFlag;
    if (frames != nullptr) *frames = count;
    return RgbaOf(*io_.Image());
  }
  Rgba LoadBytes(const Bytes& file, uint8_t* abort = nullptr) {
    TImgMemStream stream(file.data(), int64_t(file.size()));
    // Puts back frame 0, since an earlier Load in the same test may have left another index in the
    // shared params.
    io_.IOParams().GifFrameIndex = 0;
    io_.LoadGifStream(stream);
    if (abort != nullptr) *abort = io_.AbortFlag;
    return RgbaOf(*io_.Image());
  }
  // GifRead straight on bytes, for the params of one frame.
  void ReadFrame(const Bytes& file, int frame, TIOParamsVals& params, TImgBitmap& bitmap,
                 std::unique_ptr<TImgMask>& mask, uint8_t& abort, int32_t& frames) {
    TImgMemStream stream(file.data(), int64_t(file.size()));
    params.GifFrameIndex = frame;
    TCodecProgress progress;
    // The codec reports failure through the caller's own variable, which the caller has to set to
    // 0 beforehand.
    progress.Abort = &abort;
    GifRead(stream, bitmap, frames, params, progress, false, mask, false);
  }

  lumora_test::TempDir dir_{"lumora_gif"};
  TImageIO io_;
};

TEST_F(GifTest, ToolFilesReadAsPillowReadsThem) {
  // The multipliers 67, 131 and 29 are odd, so each channel takes 256 different values over the
  // palette and a wrong index shows as a wrong colour. Widths such as 33, 29 and 17 are not
  // multiples of 8, and the 1 x 1 file leaves the later interlace passes without a row.
  lumora_test::RunPython(R"(import sys, os
from PIL import Image
os.chdir(sys.argv[1])
def pattern(w, h, n):
    im = Image.new('P', (w, h))
    pal = []
    for i in range(256):
        pal += [(i * 67) % 256, (i * 131 + 40) % 256, (i * 29 + 90) % 256]
    im.putpalette(pal)
    im.putdata([(x * 3 + y * 7 + (x * y) % 5) % n for y in range(h) for x in range(w)])
    return im
bw = pattern(33, 21, 2); bw.putpalette([0, 0, 0, 255, 255, 255]); bw.save('bw.gif', optimize=False)
wb = pattern(33, 21, 2); wb.putpalette([255, 255, 255, 0, 0, 0]); wb.save('wb.gif', optimize=False)
pattern(29, 19, 4).save('four.gif', optimize=False)
pattern(29, 19, 16).save('sixteen.gif', optimize=False, interlace=True)
pattern(64, 40, 256).save('full.gif', optimize=False, interlace=False)
pattern(64, 40, 256).save('full_interlaced.gif', optimize=False, interlace=True)
pattern(30, 30, 9).save('transparent.gif', transparency=3, optimize=False)
pattern(17, 300, 200).save('tall_interlaced.gif', interlace=True, optimize=False)
pattern(1, 1, 2).save('one.gif', interlace=True, optimize=False)
pattern(23, 13, 11).convert('RGB').save('source.png')
)", "", {dir_.Path()});
  const char* files[] = {"bw.gif", "wb.gif", "four.gif", "sixteen.gif", "full.gif", "full_interlaced.gif",
                         "transparent.gif", "tall_interlaced.gif", "one.gif", "im.gif", "im_interlaced.gif",
                         "netpbm.gif", "netpbm_interlaced.gif"};
  // One ImageMagick run writes both of its files: each run costs a second.
  const std::string made = "cd " + lumora_test::ShellQuoted(dir_.Path()) + " && " + kConvert +
                           " source.png -write im.gif -interlace GIF im_interlaced.gif" +
                           " && pngtopnm source.png | ppmtogif > netpbm.gif" +
                           " && pngtopnm source.png | ppmtogif -interlace > netpbm_interlaced.gif";
  // Runs after the script above because it converts the source.png written there.
  ASSERT_EQ(RunTool(made), 0);
  std::vector<std::pair<std::string, int>> paths;
  // Keeps the order of the name list, since the pictures decoded in one batch are matched to the
  // names by position.
  for (const char* name : files) paths.push_back({dir_.File(name), 0});
  const std::vector<Rgba> decoded = PillowRgbaAll(paths);
  for (size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_GT(decoded[i].width, 0);
    // Starts at 1, so the check for 0 below also shows that the load delivered a flag.
    uint8_t abort = 1;
    const Rgba ours = ClearTransparent(Load(paths[i].first, 0, &abort));
    EXPECT_EQ(abort, 0);
    const Rgba theirs = ClearTransparent(decoded[i]);
    EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs);
  }
}

TEST_F(GifTest, AnimationFramesDelaysAndCompositionMatchPillow) {
  // The disc moves 8 pixels to the right and changes its green value with each frame, so a frame
  // taken for its neighbour differs in both place and colour. The first file mixes disposal 1 and
  // 2 and gives each frame its own delay; the second has one delay, transparency and disposal 2
  // throughout.
  lumora_test::RunPython(R"(import sys, os
from PIL import Image
os.chdir(sys.argv[1])
frames = []
for k in range(4):
    im = Image.new('RGB', (40, 30), (255, 255, 255))
    for y in range(30):
        for x in range(40):
            if (x - 8 * k) ** 2 + (y - 15) ** 2 < 60:
                im.putpixel((x, y), (200, 30 * k, 10))
    frames.append(im)
frames[0].save('anim.gif', save_all=True, append_images=frames[1:], duration=[100, 200, 300, 400], loop=0,
               disposal=[1, 2, 1, 2])
frames[0].save('anim_transparent.gif', save_all=True, append_images=frames[1:], duration=70, loop=0,
               transparency=0, disposal=2)
)", "", {dir_.Path()});
  for (const char* name : {"anim.gif", "anim_transparent.gif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.File(name);
    // Prints the frame count on the first line and then one duration per frame, so the duration of
    // frame i is on line i + 1.
    const auto info = lumora_test::SplitLines(lumora_test::RunPython(R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
print(im.n_frames)
for i in range(im.n_frames):
    im.seek(i)
    print(im.info.get('duration', 0))
)", "", {path}));
    ASSERT_GE(info.size(), 2u);
    const int count = std::stoi(info[0]);
    std::vector<std::pair<std::string, int>> requests;
    for (int i = 0; i < count; ++i) requests.push_back({path, i});
    const std::vector<Rgba> composed = PillowRgbaAll(requests);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      int frames = 0;
      uint8_t abort = 1;
      const Rgba ours = ClearTransparent(Load(path, i, &abort, &frames));
      EXPECT_EQ(abort, 0);
      EXPECT_EQ(frames, count);
      // Pillow gives milliseconds and the params hundredths of a second: a duration of 100 is
      // stored as 10.
      EXPECT_EQ(io_.IOParams().GifDelay * 10, std::stoi(info[size_t(i) + 1]));
      // A disposed area is transparent here; Pillow paints it with the
      // screen's background colour. Elsewhere the pictures agree.
      Rgba theirs = ClearTransparent(composed[size_t(i)]);
      const TRGB background = io_.IOParams().GifBackgroundColor;
      for (size_t k = 0; k + 3 < ours.pixels.size(); k += 4) {
        // Only pixels that are transparent here and opaque in Pillow get the allowance. The
        // reverse case is left alone and fails the comparison below.
        if (ours.pixels[k + 3] != 0 || theirs.pixels[k + 3] == 0) continue;
        EXPECT_EQ(theirs.pixels[k], background.r);
        EXPECT_EQ(theirs.pixels[k + 1], background.g);
        EXPECT_EQ(theirs.pixels[k + 2], background.b);
        // Once its colour has been checked against the background, the pixel is zeroed to match
        // our cleared one, so that the final comparison can cover the whole picture.
        std::fill(theirs.pixels.begin() + long(k), theirs.pixels.begin() + long(k + 4), 0);
      }
      EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs);
    }
  }
}

// One way of saving: bits goes to BitsPerSample, and colours says how many entries from the front
// of the palette the picture uses. In 1bit_alpha two colours and transparency need three indices,
// more than one bit can tell apart, and the file must still read back equal.
struct WriteCase {
  const char* name;
  int bits;
  bool interlaced;
  bool alpha;
  int colours;
};

TEST_F(GifTest, WrittenFilesReadEqualInPillow) {
  // Black and white come first, so the two-colour cases get exactly those. All 13 colours fit the
  // 16 entries of four bits.
  const std::vector<uint32_t> palette = {0x000000, 0xFFFFFF, 0xFF0000, 0x00C000, 0x0000FF, 0x808080, 0xFFFF00,
                                         0x40E0D0, 0x800000, 0x123456, 0xFEDCBA, 0x0F0F0F, 0xA0B0C0};
  const WriteCase cases[] = {
      {"1bit", 1, false, false, 2},          {"1bit_alpha", 1, true, true, 2}, {"4bit", 4, false, false, 13},
      {"4bit_interlaced", 4, true, false, 13}, {"8bit", 8, false, false, 13},  {"8bit_alpha", 8, true, true, 13},
  };
  std::vector<Rgba> pictures;
  std::vector<std::pair<std::string, int>> files;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rgba picture = Pattern(37, 29, std::vector<uint32_t>(palette.begin(), palette.begin() + c.colours));
    // Every seventh pixel becomes fully transparent, starting with the first. As 37 is not a
    // multiple of 7, the holes shift from row to row instead of lining up in columns.
    if (c.alpha)
      for (size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = (i / 4) % 7 == 0 ? 0 : 255;
    BitmapFromRgba(picture, *io_.Image());
    io_.IOParams().BitsPerSample = c.bits;
    io_.IOParams().GifInterlaced = c.interlaced;
    // Cleared for every case, because the Load that ended the previous one filled the same params
    // from a file that may have had transparency.
    io_.IOParams().GifHasTransparency = false;
    // A sub-block holds at most 255 bytes. The 300 characters therefore come back as two comments
    // of 255 and 45, and the empty string does not come back at all.
    io_.IOParams().GifComments = {"first line", "", std::string(300, 'x')};
    const std::string out = dir_.File(std::string(c.name) + ".gif");
    io_.SaveGifFile(out);
    ASSERT_EQ(io_.AbortFlag, 0);
    // Loads into the same object that was saved, replacing its picture, so the comparison is with
    // the local copy.
    const Rgba ours = ClearTransparent(Load(out));
    EXPECT_EQ(ours, ClearTransparent(picture)) << FirstDifference(ours, ClearTransparent(picture));
    EXPECT_EQ(io_.IOParams().GifComments,
              (std::vector<std::string>{"first line", std::string(255, 'x'), std::string(45, 'x')}));
    pictures.push_back(ClearTransparent(picture));
    files.push_back({out, 0});
  }
  const std::vector<Rgba> decoded = PillowRgbaAll(files);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Rgba theirs = ClearTransparent(decoded[i]);
    EXPECT_EQ(theirs, pictures[i]) << FirstDifference(theirs, pictures[i]);
  }
  // Pillow stops at the first image; exiftool reads the comment after it.
  EXPECT_EQ(Output("exiftool -b -Comment " + lumora_test::ShellQuoted(files[0].first)),
            "first line" + std::string(300, 'x'));
}

TEST_F(GifTest, AlphaAtEightBitsUsesIndex255ForTransparentPixels) {
  Rgba picture = Pattern(16, 16, {0x102030, 0x405060, 0x708090});
  // Steps over two pixels at a time, so those with an even number get alpha 100. GIF has no
  // partial transparency, and the mask check at the end expects these pixels to be fully
  // transparent.
  for (size_t i = 3; i < picture.pixels.size(); i += 8) picture.pixels[i] = 100;
  TImgBitmap bitmap;
  BitmapFromRgba(picture, bitmap);
  TIOParamsVals params;
  params.BitsPerSample = 8;
  TImgMemoryStream stream;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  GifWrite(stream, bitmap, params, progress);
  ASSERT_EQ(abort, 0);
  const Bytes file = stream.Data();
  // Global table of 256 entries, then the control extension.
  const size_t control = 13 + 768;
  // The 13 bytes before the table are the signature (6) and the screen descriptor (7). Counted
  // from the introducer, the label is at 1, the length at 2, the flags at 3, the delay at 4 and 5,
  // and the transparent index at 6.
  ASSERT_EQ(file[control + 1], 0xF9);
  EXPECT_EQ(file[control + 3] & 1, 1);
  EXPECT_EQ(file[control + 6], 255);
  TIOParamsVals readParams;
  TImgBitmap read;
  std::unique_ptr<TImgMask> mask;
  int32_t frames = 0;
  ReadFrame(file, 0, readParams, read, mask, abort, frames);
  ASSERT_TRUE(mask);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(mask->GetPixel(x, y) == 0, (y * 16 + x) % 2 == 0);
}

TEST_F(GifTest, FrameTwoOfThreeTakesItsOwnControlExtension) {
  // Each frame is filled with its own number as index, and index 2 is the transparent one. Delay
  // and disposal differ per frame too, so values taken from another frame's control extension
  // would show.
  lumora_test::RunPython(R"(import sys
from PIL import Image
frames = [Image.new('P', (8, 8), i) for i in range(3)]
for f in frames: f.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255] * 64)
frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=[10, 20, 30], transparency=2,
               disposal=[0, 1, 2], optimize=False)
)", "", {dir_.File("three.gif")});
  const Bytes file = ReadFileBytes(dir_.File("three.gif"));
  TIOParamsVals params;
  TImgBitmap bitmap;
  std::unique_ptr<TImgMask> mask;
  uint8_t abort = 0;
  int32_t frames = 0;
  // Frames count from 0, so this is the last one, with 30 ms stored as a delay of 3.
  ReadFrame(file, 2, params, bitmap, mask, abort, frames);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(params.GifFrameCount, 3);
  EXPECT_EQ(params.GifDelay, 3);
  EXPECT_EQ(params.GifDisposal, 2);
  EXPECT_TRUE(params.GifHasTransparency);
  ASSERT_TRUE(mask);  // frame 2 is index 2 all over: fully transparent
  EXPECT_EQ(mask->GetPixel(0, 0), 0);

  // This call only counts: it returns 3 and the file still holds three frames afterwards. The
  // removal below returns the number of frames left.
  EXPECT_EQ(GifRemoveFrame(dir_.File("three.gif"), -1, false), 3);
  EXPECT_EQ(ImageCountOfFile(dir_.File("three.gif")), 3);
  EXPECT_EQ(GifRemoveFrame(dir_.File("three.gif"), 0, true), 2);
  const Bytes after = ReadFileBytes(dir_.File("three.gif"));
  EXPECT_EQ(std::string(after.begin(), after.begin() + 6), "GIF89a");
  const auto count = lumora_test::RunPython(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(im.n_frames)\nim.seek(0)\n"
      "print(im.info.get('duration'))\n",
      "", {dir_.File("three.gif")});
  // The first frame left is the old second one, still with its 20 ms, so its control extension
  // stayed with its image.
  EXPECT_EQ(count, "2\n20\n");
  // Not a GIF: nothing counted, nothing touched.
  WriteFileBytes(dir_.File("not.gif"), Bytes{'G', 'X', 'F'});
  EXPECT_EQ(GifRemoveFrame(dir_.File("not.gif"), 0, true), 0);
  EXPECT_EQ(ReadFileBytes(dir_.File("not.gif")).size(), 3u);
}

// --- LZW coder -------------------------------------------------------------------------

Bytes Decode(const Bytes& data, int width, int height, bool interlaced, bool* ok = nullptr, int64_t* position = nullptr) {
  TImgMemStream stream(data.data(), int64_t(data.size()));
  // Filled with a value that is neither 0 nor an index the small frames use, so bytes the decoder
  // leaves alone can be told from those it sets.
  Bytes indices(size_t(width) * size_t(height), 0xEE);
  const bool decoded = GifLzwDecode(stream, height, width, indices.data(), interlaced);
  if (ok != nullptr) *ok = decoded;
  if (position != nullptr) *position = stream.Position();
  return indices;
}

TEST(GifLzwTest, EncodedFramesDecodeBack) {
  // A fixed seed, so a failing shape fails again with the same pixels.
  std::mt19937 random(5);
  const struct {
    int width, height, bits;
  } shapes[] = {{1, 1, 1}, {7, 3, 1}, {33, 17, 2}, {100, 61, 4}, {257, 129, 8}, {640, 480, 8}, {13, 9, 3}};
  for (const auto& shape : shapes) {
    for (bool interlaced : {false, true}) {
      Bytes indices(size_t(shape.width) * size_t(shape.height));
      // Noise and runs, so that the table fills and is cleared.
      for (size_t i = 0; i < indices.size(); ++i)
        indices[i] = uint8_t((i / 37) % 3 == 0 ? random() % (1u << shape.bits) : (i / 11) % (1u << shape.bits));
      const Bytes data = Encode(indices, shape.width, shape.height, shape.bits, interlaced);
      // The code size byte is never below 2, even for one-bit pixels: the 7 x 3 shape has bits 1
      // and is written with 2.
      EXPECT_EQ(data[0], std::max(2, shape.bits));
      bool ok = false;
      int64_t position = 0;
      EXPECT_EQ(Decode(data, shape.width, shape.height, interlaced, &ok, &position), indices)
          << shape.width << "x" << shape.height << (interlaced ? " interlaced" : "");
      EXPECT_TRUE(ok);
      // The decoder has to consume the terminator as well, since the file's next block starts
      // right behind it.
      EXPECT_EQ(position, int64_t(data.size()));
    }
  }
}

TEST(GifLzwTest, InterlacedRowOrder) {
  // For ten rows the passes are every eighth row from 0 (0, 8), every eighth from 4 (4), every
  // fourth from 2 (2, 6) and every second from 1 (1, 3, 5, 7, 9). The walker stands on row 0
  // before the first Next.
  TGifRowWalker walker(10, true);
  std::vector<int> rows = {walker.Row()};
  while (walker.Next() >= 0) rows.push_back(walker.Row());
  EXPECT_EQ(rows, (std::vector<int>{0, 8, 4, 2, 6, 1, 3, 5, 7, 9}));
  // With one row the later passes are empty, and Next must skip them all and report the end
  // instead of a row outside the picture.
  TGifRowWalker single(1, true);
  EXPECT_EQ(single.Row(), 0);
  EXPECT_EQ(single.Next(), -1);
}

// Codes written LSB first, in sub-blocks.
Bytes Pack(int minCodeSize, const std::vector<std::pair<int, int>>& codes) {
  Bytes data;
  uint32_t accumulator = 0;
  int count = 0;
  for (auto [code, bits] : codes) {
    // New codes go in above the bits still waiting. The codes 4, 1 and 7 at three bits each give 4
    // + 8 + 448 = 460, or 0x1CC, written as CC and then 01. At most 7 bits wait when a code of up
    // to 12 arrives, so 32 bits are enough.
    accumulator |= uint32_t(code) << count;
    count += bits;
    while (count >= 8) {
      data.push_back(uint8_t(accumulator));
      accumulator >>= 8;
      count -= 8;
    }
  }
  if (count > 0) data.push_back(uint8_t(accumulator));
  Bytes stream = {uint8_t(minCodeSize)};
  // A sub-block's length is a single byte, hence the cut at 255. With no codes the loop adds
  // nothing, and the stream is just the code size and the terminator.
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    stream.push_back(uint8_t(n));
    stream.insert(stream.end(), data.begin() + long(at), data.begin() + long(at + n));
  }
  stream.push_back(0);
  return stream;
}

// Literal codes only, at the sizes a decoder expects, with no Clear after
// the table fills (the deferred clear some encoders use).
std::vector<std::pair<int, int>> LiteralCodes(const Bytes& pixels, bool end) {
  // For a minimum code size of 2, Clear is 4, End is 5 and the first free code is 6, so pixels
  // must lie in 0 to 3. Clear itself is written in three bits.
  std::vector<std::pair<int, int>> codes = {{4, 3}};
  int size = 3, next = 6;
  for (size_t i = 0; i < pixels.size(); ++i) {
    codes.push_back({pixels[i], size});
    // Follows the decoder's table, which gains an entry with each code except the first after
    // Clear. The third pixel brings next to 8, so the fourth is the first written in four bits. At
    // 4096 the table is full and the size stays at 12.
    if (i > 0 && next < 4096) {
      ++next;
      if (next >= (1 << size) && size < 12) ++size;
    }
  }
  if (end) codes.push_back({5, size});
  return codes;
}

TEST_F(GifTest, DeferredClearIsAcceptedAsPillowAcceptsIt) {
  // It takes 4090 pixels after the first to bring the table from 6 to 4096, so the last 1909 are
  // coded while it is full.
  Bytes pixels(6000);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7 / 3) % 4);
  bool ok = false;
  EXPECT_EQ(Decode(Pack(2, LiteralCodes(pixels, true)), 100, 60, false, &ok), pixels);
  EXPECT_TRUE(ok);
  GifLayout layout;
  layout.width = 100;
  layout.height = 60;
  layout.tableBits = 2;
  layout.table = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  layout.rawData = Pack(2, LiteralCodes(pixels, true));
  const std::string path = dir_.File("deferred.gif");
  WriteFileBytes(path, MakeGif(layout));
  uint8_t abort = 1;
  const Rgba ours = Load(path, 0, &abort);
  EXPECT_EQ(abort, 0);
  const Rgba theirs = PillowRgba(path);
  EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs);
}

TEST(GifLzwTest, MissingEndDecodesWhatIsThere) {
  const Bytes pixels = {1, 2, 3, 0, 1, 2};
  // Three rows of three are asked for, but only six pixels are coded and no End follows. That
  // counts as success.
  bool ok = false;
  Bytes decoded = Decode(Pack(2, LiteralCodes(pixels, false)), 3, 3, false, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + 6), pixels);
  EXPECT_EQ(Bytes(decoded.begin() + 6, decoded.end()), Bytes(3, 0));  // never reached: index 0
}

TEST(GifLzwTest, BadStreamsFailAndRestoreThePosition) {
  // In the third case the free code after Clear and 1 is 6. A 6 would be valid, as the string
  // being built at that moment, while 7 names an entry that cannot exist yet.
  const Bytes cases[] = {
      Pack(1, {{2, 2}, {1, 2}}),                  // code size below 2
      Pack(10, {{1024, 11}, {1, 11}}),            // code size above 9
      Pack(2, {{4, 3}, {1, 3}, {7, 3}}),          // a code beyond the next free one
      [] {                                        // End right after Clear with data left
        Bytes b = Pack(2, {{4, 3}, {5, 3}, {0, 8}, {0, 8}});
        return b;
      }(),
  };
  for (const Bytes& data : cases) {
    bool ok = true;
    int64_t position = -1;
    Decode(data, 4, 4, false, &ok, &position);
    EXPECT_FALSE(ok);
    // On failure even the code size byte is given back, so the stream stands where the decoder
    // found it.
    EXPECT_EQ(position, 0);
  }
  // No data at all is no failure.
  bool ok = false;
  Decode(Bytes{2, 0}, 2, 2, false, &ok);
  EXPECT_TRUE(ok);
}

TEST(GifLzwTest, HugeOutputStopsWhenTheFrameIsFull) {
  // Clear, then a code chain that would expand far past a 2 x 2 frame.
  std::vector<std::pair<int, int>> codes = {{4, 3}, {1, 3}};
  int size = 3, next = 6;
  for (int i = 0; i < 3000; ++i) {
    // Each code names the entry the decoder is about to make, the previous string plus its own
    // first index, so the strings grow by one: 1, 2, 3 and so on. The third string already passes
    // the four pixels of the frame and has to be cut there.
    codes.push_back({next, size});
    ++next;
    if (next >= (1 << size) && size < 12) ++size;
    if (next >= 4095) break;
  }
  bool ok = false;
  EXPECT_EQ(Decode(Pack(2, codes), 2, 2, false, &ok), (Bytes{1, 1, 1, 1}));
  EXPECT_TRUE(ok);
}

// --- hand-made files --------------------------------------------------------------------

TEST_F(GifTest, SmallAndMissingTablesNeverReadOutside) {
  GifLayout layout;
  layout.width = 8;
  layout.height = 2;
  layout.codeBits = 8;
  // Eight-bit codes over a table of two entries. The first four pixels use 0, 1, 2 and 200, and
  // the check below expects the two outside the table as opaque black.
  layout.indices = {0, 1, 2, 200, 255, 1, 0, 3, 9, 9, 9, 9, 9, 9, 9, 9};
  layout.control = true;
  layout.flags = 1;
  layout.transparent = 250;  // beyond the two entries
  uint8_t abort = 1;
  Rgba image = LoadBytes(MakeGif(layout), &abort);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(Bytes(image.pixels.begin(), image.pixels.begin() + 16), (Bytes{0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
  layout.tableBits = 0;
  LoadBytes(MakeGif(layout), &abort);
  EXPECT_EQ(abort, 0);
}

TEST_F(GifTest, ParamsOnlyReadTakesNoPixels) {
  GifLayout layout;
  layout.width = 6;
  layout.height = 2;
  layout.tableBits = 3;
  layout.codeBits = 3;
  layout.indices = Bytes(12, 5);
  layout.control = true;
  layout.delay = 42;
  layout.flags = 1 | 2 << 2;
  layout.transparent = 5;
  layout.interlaced = true;
  const std::string path = dir_.File("params.gif");
  WriteFileBytes(path, MakeGif(layout));
  io_.ParamsFromFile(path);
  const TIOParamsVals& p = io_.IOParams();
  EXPECT_EQ(p.FormatId, ioGIF);
  EXPECT_EQ(p.ImageWidth, 6);
  EXPECT_EQ(p.ImageHeight, 2);
  EXPECT_EQ(p.BitsPerSample, 3);
  // The count follows from the three table bits, 1 << 3, although the layout names only two
  // colours and MakeGif pads the rest with black.
  EXPECT_EQ(p.PaletteCount, 8);
  EXPECT_EQ(p.GifDelay, 42);
  EXPECT_EQ(p.GifDisposal, 2);
  EXPECT_TRUE(p.GifHasTransparency);
  EXPECT_TRUE(p.GifInterlaced);
  EXPECT_EQ(p.GifFrameCount, 1);
  EXPECT_EQ(p.GifVersion, "GIF89a");
}

TEST_F(GifTest, BilevelFrameWithoutControlHasNoMask) {
  GifLayout layout;
  layout.indices = {0, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0};
  const Rgba bilevel = LoadBytes(MakeGif(layout));
  EXPECT_EQ(io_.Image()->PixelFormat(), imgBW1);
  EXPECT_FALSE(io_.Image()->HasAlphaChannel());
  // White and black is no bilevel frame: the same picture, in colour.
  layout.table = {0xFFFFFF, 0x000000};
  // Undoes the swap of the table: a pixel that was black through index 0 is now black through
  // index 1.
  for (auto& index : layout.indices) index ^= 1;
  EXPECT_EQ(LoadBytes(MakeGif(layout)), bilevel);
  EXPECT_EQ(io_.Image()->PixelFormat(), imgBGR24);
  io_.SetNativePixelFormat(true);
  LoadBytes(MakeGif(layout));
  EXPECT_EQ(io_.Image()->PixelFormat(), imgPal8);
  io_.SetNativePixelFormat(false);
}

TEST_F(GifTest, DamagedFilesFailCleanly) {
  GifLayout layout;
  layout.width = 20;
  layout.height = 10;
  layout.tableBits = 4;
  layout.codeBits = 4;
  layout.interlaced = true;
  layout.control = true;
  for (int i = 0; i < 200; ++i) layout.indices.push_back(uint8_t((i * 5 / 3) % 16));
  const Bytes good = MakeGif(layout);
  // Flipped size bytes must not make large pictures.
  const int64_t savedBudget = GlobalMaxImagePixels;
  // Allows 65536 pixels, so the good 20 x 10 frame still loads. The budget is a global that other
  // loads go by as well, hence the saved value.
  GlobalMaxImagePixels = 1 << 16;
  uint8_t abort = 1;
  LoadBytes(good, &abort);
  ASSERT_EQ(abort, 0);
  // Every cut of the file, and bytes flipped all over it.
  for (size_t cut = 0; cut < good.size(); cut += 3) {
    uint8_t failed = 0;
    LoadBytes(Bytes(good.begin(), good.begin() + long(cut)), &failed);
    // Up to here the cut falls within the 13 header bytes or the 48 of the table, so there is no
    // image and the load must fail. A later cut may leave pixels that can be decoded, so there the
    // load only has to return.
    if (cut < 13 + 48) {
      EXPECT_NE(failed, 0) << cut;
    }
  }
  std::mt19937 random(11);
  for (int round = 0; round < 60; ++round) {
    Bytes bad = good;
    for (int k = 0; k < 4; ++k) bad[random() % bad.size()] = uint8_t(random());
    // No result is checked, because changed bytes may still form a readable file. The point is
    // that the load comes back.
    LoadBytes(bad, &abort);
  }
  // A frame beyond the pixel budget is refused before anything is made.
  Bytes huge = good;
  const size_t descriptor = 13 + 48 + 8;
  ASSERT_EQ(huge[descriptor], ',');
  // Behind the comma come left and top, two bytes each, and then width and height at offsets 5 to
  // 8. Both become 65535, about 4.29 billion pixels against a budget of 65536.
  huge[descriptor + 5] = huge[descriptor + 6] = huge[descriptor + 7] = huge[descriptor + 8] = 0xFF;
  LoadBytes(huge, &abort);
  GlobalMaxImagePixels = savedBudget;
  EXPECT_NE(abort, 0);
}

}  // namespace gif_test_local
}  // namespace
}  // namespace img
