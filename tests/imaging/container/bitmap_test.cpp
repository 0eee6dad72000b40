// Storage of TImgBitmap: geometry, the size rule between memory and
// temporary file, the class-library location, alpha channel and budget.
#include <dirent.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "imaging/container/bitmap.h"
#include "imaging/container/pixel_formats.h"
#include "tests/support/image_test_support.h"

namespace img {
namespace {

// A folder that cannot be opened counts as 0, just like an empty one. The two dot entries are left
// out, so a fresh folder gives 0.
int CountEntries(const std::string& folder) {
  int n = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ++n;
    closedir(dir);
  }
  return n;
}

// opendir holds a descriptor of its own while the list is read, so the count is one higher than
// what the process otherwise has open. The extra one cancels out when two counts are compared.
int OpenDescriptors() { return CountEntries("/proc/self/fd"); }

// A private temp folder and a budget restored after each test.
class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.empty());
    savedFolder_ = GlobalTempFolder;
    GlobalTempFolder = folder_;
  }
  void TearDown() override {
    GlobalTempFolder = savedFolder_;
    GlobalMaxImagePixels = DefaultMaxImagePixels;
  }
  const image_test::TempFolder temp_{"lumora-bitmap"};
  // Members are initialised in the order of declaration, so folder_ has to stay below temp_, whose
  // path it reads.
  const std::string folder_ = temp_.Path();
  std::string savedFolder_;
};

// Writes a recognisable pattern into every pixel byte.
void Paint(TImgBitmap& b) {
  // Rounds up to whole bytes without the row padding: 37 pixels of 1 bit take (37 + 7) / 8 = 5
  // bytes, although the stored row has 8.
  const int bytes = (b.GetWidth() * b.GetBitCount() + 7) / 8;
  for (int y = 0; y < b.GetHeight(); ++y) {
    uint8_t* row = b.GetScanline(y);
    ASSERT_NE(row, nullptr);
    for (int i = 0; i < bytes; ++i) row[i] = uint8_t(y * 31 + i * 7 + 1);
  }
  // The first member of TRGB is blue, so entry 7 becomes blue 7, green 0, red 248. No two entries
  // are alike, so a swapped one shows up. Formats without a palette skip the loop.
  for (int i = 0; i < b.GetPaletteLength(); ++i) b.SetPaletteEntry(i, TRGB{uint8_t(i), 0, uint8_t(255 - i)});
}

// Sizes and format are compared first because the loops below index both images by the size of a.
// Padding bytes stay out of the comparison, so two locations may differ there.
void ExpectSamePixels(TImgBitmap& a, TImgBitmap& b) {
  ASSERT_EQ(a.GetWidth(), b.GetWidth());
  ASSERT_EQ(a.GetHeight(), b.GetHeight());
  ASSERT_EQ(a.GetPixelFormat(), b.GetPixelFormat());
  const int bytes = (a.GetWidth() * a.GetBitCount() + 7) / 8;
  for (int y = 0; y < a.GetHeight(); ++y) {
    std::string ra(reinterpret_cast<char*>(a.GetScanline(y)), size_t(bytes));
    std::string rb(reinterpret_cast<char*>(b.GetScanline(y)), size_t(bytes));
    ASSERT_EQ(ra, rb) << "row " << y;
  }
  ASSERT_EQ(a.GetPaletteLength(), b.GetPaletteLength());
  for (int i = 0; i < a.GetPaletteLength(); ++i) {
    TRGB ca, cb;
    a.GetPaletteEntry(i, ca);
    b.GetPaletteEntry(i, cb);
    ASSERT_EQ(ca, cb) << "palette " << i;
  }
}

TEST_F(BitmapTest, RowLengthsArePaddedToFourBytes) {
  struct Case { int width; TImgPixelFormat format; int rowLength; };
  const Case cases[] = {{3, imgBGR24, 12}, {33, imgBW1, 8}, {1, imgBW1, 4},  {5, imgGray8, 8},
                        {3, imgGray16, 8}, {3, ie32f, 12},  {3, imgCMYK, 12}, {3, imgRGB48, 20}};
  for (const Case& c : cases) {
    TImgBitmap b;
    ASSERT_TRUE(b.Allocate(c.width, 2, c.format));
    // Rows round up to a multiple of 32 bits: 33 pixels of 1 bit need 5 bytes and take 8, and 3
    // pixels of 48 bits need 18 and take 20.
    EXPECT_EQ(b.GetRowLength(), c.rowLength) << int(c.format);
    EXPECT_EQ(b.GetPaletteLength(), c.format == imgPal8 ? 256 : 0);
    EXPECT_EQ(b.GetScanline(-1), nullptr);
    EXPECT_EQ(b.GetScanline(2), nullptr);
    // Row 0 is the top row; memory rows are stored bottom-up.
    if (b.Location() == imgInMemory) {
      EXPECT_EQ(b.GetScanline(0) - b.GetScanline(1), c.rowLength);
    }
  }
}

// A negative first argument asks for a derived value, half of the second: 1000 gives 500. With 0
// available the answer is the fixed 33554432, and an explicit 4096 is returned as it is, even
// above the 1000.
TEST_F(BitmapTest, ThresholdComesFromAvailableMemory) {
  EXPECT_EQ(EffectiveMemoryThreshold(-1, 0), 33554432);
  EXPECT_EQ(EffectiveMemoryThreshold(-1, 1000), 500);
  EXPECT_EQ(EffectiveMemoryThreshold(4096, 1000), 4096);
}

TEST_F(BitmapTest, SizeDecidesBetweenMemoryAndFile) {
  // 10 x 10 imgGray8 is 12 x 10 = 120 bytes.
  struct Case { TImgLocation asked; int64_t threshold; TImgLocation expected; };
  const Case cases[] = {{imgInMemory, 120, imgInMemory}, {imgTempFile, 120, imgTempFile},
                        {imgInMemory, 119, imgTempFile}, {imgTempFile, 121, imgInMemory}};
  // At exactly the threshold the location asked for is kept. One byte over it the memory request
  // ends in a file, and one byte under it the file request ends in memory.
  for (const Case& c : cases) {
    TImgBitmap b;
    b.SetLocation(c.asked);
    b.MemoryThreshold = c.threshold;
    ASSERT_TRUE(b.Allocate(10, 10, imgGray8));
    EXPECT_EQ(b.Location(), c.expected) << c.threshold;
  }
}

// A reallocation never shows the pixels of the one before, whether the
// memory comes from the heap or from a mapping of its own.
TEST_F(BitmapTest, EveryAllocationInMemoryStartsZeroed) {
  const int widths[] = {10, 700, 1500};  // 300 bytes, 1.5 MB and 6.75 MB of 24-bit pixels
  TImgBitmap b;
  b.MemoryThreshold = int64_t(1) << 40;
  for (int round = 0; round < 2; ++round) {
    for (int width : widths) {
      ASSERT_TRUE(b.Allocate(width, width, imgBGR24)) << width;
      ASSERT_EQ(b.Location(), imgInMemory);
      const std::string zeroRow(size_t(b.GetRowLength()), '\0');
      for (int y = 0; y < b.GetHeight(); ++y) {
        ASSERT_EQ(std::memcmp(b.GetScanline(y), zeroRow.data(), zeroRow.size()), 0) << width << " row " << y;
        std::memset(b.GetScanline(y), 0xA5, zeroRow.size());  // the next block must not show this
      }
    }
  }
  TImgBitmap moved;
  b.MoveStorageTo(moved);
  EXPECT_EQ(moved.GetScanline(0)[0], 0xA5);
}

TEST_F(BitmapTest, TemporaryFileLeavesNothingBehind) {
  const int descriptors = OpenDescriptors();
  {
    TImgBitmap b;
    // With a threshold of 0 any image that has pixels is above the limit and goes to the temporary
    // file.
    b.MemoryThreshold = 0;
    ASSERT_TRUE(b.Allocate(300, 200, imgBGR24));
    ASSERT_EQ(b.Location(), imgTempFile);
    Paint(b);
    EXPECT_EQ(CountEntries(folder_), 0);  // unlinked at creation
    TImgBitmap copy;
    copy.Assign(&b);
    ExpectSamePixels(b, copy);
    b.FreeImage(true);
    EXPECT_TRUE(b.IsEmpty());
  }
  EXPECT_EQ(CountEntries(folder_), 0);
  // Taken after the inner block, when the destructors of both bitmaps have run, so a file still
  // held open would raise the count.
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(BitmapTest, UnusableTempFolderFallsBackToMemory) {
  // This folder does not exist below the fresh one, so no file can be created there. Allocate must
  // still succeed, and memory is used although the image is above the threshold.
  GlobalTempFolder = folder_ + "/missing";
  TImgBitmap b;
  b.MemoryThreshold = 0;
  ASSERT_TRUE(b.Allocate(8, 8, imgGray8));
  EXPECT_EQ(b.Location(), imgInMemory);
}

TEST_F(BitmapTest, EveryLocationHoldsTheSamePixels) {
  for (TImgPixelFormat format : {imgBW1, imgPal8, imgGray8, imgBGR24}) {
    // A width of 37 leaves padding at each depth: 5 of 8 bytes are used at 1 bit, 37 of 40 at 8
    // bits and 111 of 112 at 24 bits.
    TImgBitmap reference;
    reference.SetLocation(imgInMemory);
    ASSERT_TRUE(reference.Allocate(37, 11, format));
    Paint(reference);

    TImgBitmap b;
    b.SetLocation(imgInMemory);
    b.Assign(&reference);
    b.MemoryThreshold = 0;
    b.SetLocation(imgTempFile);
    ASSERT_EQ(b.Location(), imgTempFile);
    ExpectSamePixels(reference, b);

    b.SetLocation(imgTBitmap);
    ASSERT_EQ(b.Location(), imgTBitmap);
    ExpectSamePixels(reference, b);
    TBitmap* vcl = b.GetVclBitmap();
    ASSERT_NE(vcl, nullptr);
    EXPECT_EQ(vcl->Width(), 37);
    // This compares the full stored row, so the padding has to match too. Paint leaves it at the
    // zeros of the allocation.
    EXPECT_EQ(std::memcmp(vcl->ScanLine(3), reference.GetScanline(3), size_t(reference.GetRowLength())), 0);

    // Only the pixels are checked after this move, not the location: the threshold is still 0,
    // which favours a file.
    b.SetLocation(imgInMemory);
    ExpectSamePixels(reference, b);
  }
  EXPECT_EQ(CountEntries(folder_), 0);
}

TEST_F(BitmapTest, PixelBudgetRefusesAbsurdSizes) {
  TImgBitmap b;
  // INT_MAX x 48 bits overflows 32-bit arithmetic for a single row already, so the size has to be
  // refused before storage is computed from it.
  EXPECT_FALSE(b.Allocate(INT_MAX, INT_MAX, imgRGB48));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.GetScanline(0), nullptr);
  EXPECT_FALSE(b.Allocate(-5, 10, imgGray8));
  EXPECT_FALSE(b.Allocate(1 << 30, 2, imgBW1));  // row fits, pixel count does not

  GlobalMaxImagePixels = 10000;
  // 101 x 100 = 10100 pixels is over the budget of 10000, while exactly 100 x 100 fits, so the
  // limit is inclusive.
  EXPECT_FALSE(b.Allocate(101, 100, imgGray8));
  ASSERT_TRUE(b.Allocate(100, 100, imgGray8));
  b.Fill(7);
  b.SetWidth(200);  // refused: the content stays
  EXPECT_EQ(b.GetWidth(), 100);
  EXPECT_EQ(b.GetScanline(99)[99], 7);

  TBitmap vcl;
  vcl.SetPixelFormat(pf24bit);
  EXPECT_THROW(vcl.SetSize(200, 200), std::length_error);
  EXPECT_EQ(vcl.Width(), 0);
  EXPECT_EQ(CountEntries(folder_), 0);
}

TEST_F(BitmapTest, GreyImageInTBitmapStaysGrey) {
  TImgBitmap b;
  b.SetLocation(imgTBitmap);
  ASSERT_TRUE(b.Allocate(5, 3, imgGray8));
  EXPECT_EQ(b.GetPixelFormat(), imgGray8);
  EXPECT_EQ(b.GetPaletteLength(), 0);
  b.Fill(200);
  EXPECT_EQ(GetPixelRGB(b, 4, 2), (TRGB{200, 200, 200}));
  // The class-library bitmap shows the same grey through its palette.
  const TPaletteEntry e = b.GetVclBitmap()->Palette()[200];
  EXPECT_EQ(e.peRed, 200);
  EXPECT_EQ(e.peBlue, 200);

  TImgBitmap memory;
  memory.SetLocation(imgInMemory);
  ASSERT_TRUE(memory.Allocate(4, 4, imgGray8));
  memory.Fill(90);
  memory.GetVclBitmap();
  EXPECT_EQ(memory.GetPixelFormat(), imgGray8);
  EXPECT_EQ(GetPixelRGB(memory, 1, 1), (TRGB{90, 90, 90}));
}

TEST_F(BitmapTest, AttachedEightBitTBitmapBringsItsPalette) {
  TBitmap vcl;
  vcl.SetPixelFormat(pf8bit);
  vcl.SetSize(2, 2);
  vcl.Palette()[3] = TPaletteEntry{10, 20, 30, 0};
  vcl.ScanLine(1)[1] = 3;
  TImgBitmap b;
  b.AttachTBitmap(&vcl, true);
  EXPECT_EQ(b.GetPixelFormat(), imgPal8);
  // TPaletteEntry holds red, green, blue and TRGB holds blue, green, red, so the entry {10, 20,
  // 30} reads back as {30, 20, 10}.
  EXPECT_EQ(GetPixelRGB(b, 1, 1), (TRGB{30, 20, 10}));
  b.FreeImage(true);
  EXPECT_EQ(vcl.Width(), 2);  // borrowed, never freed
}

TEST_F(BitmapTest, TBitmapLocationFormats) {
  TImgBitmap b;
  b.SetLocation(imgTBitmap);
  // Success does not promise the format asked for: 16-bit grey is stored as 8-bit grey in this
  // location.
  ASSERT_TRUE(b.Allocate(4, 4, imgGray16));
  EXPECT_EQ(b.GetPixelFormat(), imgGray8);
  try {
    b.Allocate(4, 4, ie32f);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ie32f pixel format not allowed when Location=imgTBitmap");
  }
  EXPECT_EQ(b.GetScanline(0), nullptr);

  // Moving a CMYK image there is refused before its pixels are touched.
  TImgBitmap cmyk;
  cmyk.SetLocation(imgInMemory);
  ASSERT_TRUE(cmyk.Allocate(2, 2, imgCMYK));
  cmyk.GetScanline(1)[7] = 99;
  EXPECT_THROW(cmyk.SetLocation(imgTBitmap), std::runtime_error);
  EXPECT_EQ(cmyk.Location(), imgInMemory);
  EXPECT_EQ(cmyk.GetScanline(1)[7], 99);
}

TEST_F(BitmapTest, AlphaChannelLifecycle) {
  TImgBitmap b;
  ASSERT_TRUE(b.Allocate(3, 3, imgBGR24));
  EXPECT_FALSE(b.HasAlphaChannel());
  // Reading an alpha value creates the channel, filled with 255, which is why HasAlphaChannel
  // turns from false to true.
  EXPECT_EQ(b.GetAlpha(2, 2), 255);
  ASSERT_TRUE(b.HasAlphaChannel());
  TImgBitmap* alpha = b.GetAlphaChannel();
  EXPECT_TRUE(alpha->IsAlpha());
  EXPECT_TRUE(alpha->Full());
  EXPECT_EQ(alpha->GetPixelFormat(), imgGray8);
  EXPECT_EQ(alpha->GetAlphaChannel(), nullptr);
  alpha->GetScanline(1)[1] = 17;

  TImgBitmap keeps;
  ASSERT_TRUE(keeps.Allocate(3, 3, imgBGR24));
  keeps.GetAlphaChannel();
  // AssignImage leaves the alpha channels out: the 17 set in b does not arrive, and keeps holds on
  // to its own 255. Assign, below, does copy the channel, and drops the target's when the source
  // has none.
  keeps.AssignImage(b);
  EXPECT_TRUE(keeps.HasAlphaChannel());
  EXPECT_EQ(keeps.GetAlpha(1, 1), 255);

  TImgBitmap copy;
  copy.Assign(&b);
  EXPECT_EQ(copy.GetAlpha(1, 1), 17);
  TImgBitmap plain;
  ASSERT_TRUE(plain.Allocate(1, 1, imgGray8));
  copy.Assign(&plain);
  EXPECT_FALSE(copy.HasAlphaChannel());
}

TEST_F(BitmapTest, SetWidthAndHeightKeepContent) {
  TImgBitmap empty;
  empty.SetWidth(12);
  EXPECT_EQ(empty.GetWidth(), 12);
  EXPECT_TRUE(empty.IsEmpty());

  TImgBitmap b;
  ASSERT_TRUE(b.Allocate(4, 3, imgPal8));
  Paint(b);
  b.GetAlphaChannel()->GetScanline(2)[3] = 5;
  const uint8_t corner = b.GetScanline(2)[3];
  b.SetWidth(4);  // unchanged
  b.SetWidth(9);
  b.SetHeight(5);
  EXPECT_EQ(b.GetWidth(), 9);
  EXPECT_EQ(b.GetHeight(), 5);
  EXPECT_EQ(b.GetScanline(2)[3], corner);
  TRGB c;
  b.GetPaletteEntry(7, c);
  EXPECT_EQ(c, (TRGB{7, 0, 248}));  // the palette goes with the pixels
  ASSERT_EQ(b.GetAlphaChannel()->GetWidth(), 9);
  EXPECT_EQ(b.GetAlpha(3, 2), 5);
}

TEST_F(BitmapTest, ImportTBitmapFormats) {
  TBitmap vcl;
  vcl.SetPixelFormat(pf16bit);
  vcl.SetSize(2, 1);
  vcl.ScanLine(0)[0] = 0xFF;
  vcl.ScanLine(0)[1] = 0xFF;
  TImgBitmap b;
  b.Assign(&vcl);
  ASSERT_EQ(b.GetPixelFormat(), imgBGR24);
  // Here the fields are only shifted up, 31 << 3 = 248 and 63 << 2 = 252, so full white does not
  // reach 255.
  EXPECT_EQ(GetPixelRGB(b, 0, 0), (TRGB{248, 252, 248}));

  vcl.SetPixelFormat(pf15bit);
  vcl.ScanLine(0)[0] = 0x1F;  // blue 31
  vcl.ScanLine(0)[1] = 0x7C;  // red 31
  b.ImportTBitmap(vcl);
  EXPECT_EQ(GetPixelRGB(b, 0, 0), (TRGB{248, 0, 248}));

  vcl.SetPixelFormat(pf4bit);
  vcl.Palette()[2] = TPaletteEntry{1, 2, 3, 0};
  vcl.Palette()[5] = TPaletteEntry{4, 5, 6, 0};
  // The left pixel sits in the high four bits: index 2 first, then 5.
  vcl.ScanLine(0)[0] = 0x25;
  b.ImportTBitmap(vcl);
  ASSERT_EQ(b.GetPixelFormat(), imgPal8);
  EXPECT_EQ(GetPixelRGB(b, 0, 0), (TRGB{3, 2, 1}));
  EXPECT_EQ(GetPixelRGB(b, 1, 0), (TRGB{6, 5, 4}));

  vcl.SetPixelFormat(pf1bit);  // black and white: stays 1-bit
  vcl.ScanLine(0)[0] = 0x40;
  b.ImportTBitmap(vcl);
  ASSERT_EQ(b.GetPixelFormat(), imgBW1);
  EXPECT_EQ(b.GetScanline(0)[0], 0x40);
  vcl.Palette()[1] = TPaletteEntry{255, 0, 0, 0};  // not monochrome
  b.ImportTBitmap(vcl);
  ASSERT_EQ(b.GetPixelFormat(), imgPal8);
  EXPECT_EQ(GetPixelRGB(b, 1, 0), (TRGB{0, 0, 255}));
}

TEST_F(BitmapTest, OddTBitmapFormatsAttachAsTwentyFourBit) {
  TBitmap vcl;
  vcl.SetPixelFormat(pf32bit);
  vcl.SetSize(3, 2);
  vcl.ScanLine(0)[8] = 9;  // blue of pixel 2
  TImgBitmap b;
  b.AttachTBitmap(&vcl, true);
  EXPECT_EQ(b.GetPixelFormat(), imgBGR24);
  // The conversion happens in the attached bitmap itself, so vcl changes to 24 bits. Blue of pixel
  // 2 moves from byte 2 x 4 = 8 to byte 2 x 3 = 6.
  EXPECT_EQ(vcl.PixelFormat(), pf24bit);
  EXPECT_EQ(b.GetRowLength(), vcl.RowLength());
  EXPECT_EQ(GetPixelRGB(b, 2, 0), (TRGB{9, 0, 0}));
}

TEST_F(BitmapTest, DibBitmapTakesOnlyOneAndTwentyFourBits) {
  TImgDibbitmap dib;
  EXPECT_FALSE(dib.Allocate(4, 4, imgPal8));
  EXPECT_EQ(dib.GetWidth(), 0);
  ASSERT_TRUE(dib.Allocate(4, 2, imgBGR24));
  dib.GetScanline(1)[0] = 42;
  TImgBitmap b;
  b.CopyFromDibBitmap(&dib);
  EXPECT_EQ(b.GetPixelFormat(), imgBGR24);
  EXPECT_EQ(b.GetScanline(1)[0], 42);

  // 5 pixels of 24 bits take 15 bytes, padded to 16. Row 0 lies above row 1 in memory, so the rows
  // are stored bottom-up, and rows 0 to 2 are valid.
  TImgWorkBitmap work(5, 3, 24);
  EXPECT_EQ(work.RowLength(), 16);
  EXPECT_EQ(work.GetRow(0) - work.GetRow(1), 16);
  EXPECT_EQ(work.GetRow(3), nullptr);
}

}  // namespace
}  // namespace img
