// The image-format pack against damaged files: every format's content test
// on its own fixture and on the others', and a table of truncated and
// corrupted variants of each fixture that must fail cleanly or decode, never
// crash, hang or read outside the file (the sanitizers watch).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/imaging/codecs/pack_test_support.h"
#include "tests/support/image_test_support.h"

namespace {

using namespace pack_test;

// One intact file: the name labels failure messages, and the format is the one value for which the
// content test must say yes to these bytes.
struct Fixture {
  std::string name;
  img::TPackFormat format;
  Bytes bytes;
};

// SGI written here: verbatim RGB, 8 bits.
Bytes MakeSgi(int width, int height, const Bytes& rgb) {
  Bytes out;
  Be16(out, 474);
  out.push_back(0);
  out.push_back(1);
  Be16(out, 3);
  Be16(out, uint32_t(width));
  Be16(out, uint32_t(height));
  Be16(out, 3);
  Be32(out, 0);
  Be32(out, 255);
  // The fields written so far are shorter than the header, so zeros fill it up to 512 bytes, where
  // the samples start.
  out.resize(512, 0);
  // All of red comes first, then green, then blue, and each plane runs from the bottom row up
  // because SGI counts rows from the bottom. The source picture is interleaved with its top row
  // first.
  for (int c = 0; c < 3; ++c)
    for (int y = height - 1; y >= 0; --y)
      for (int x = 0; x < width; ++x) out.push_back(rgb[size_t((y * width + x) * 3 + c)]);
  return out;
}

// Photoshop RGB written here: PackBits rows of literals.
Bytes MakePsdRgb(int width, int height, const Bytes& rgb) {
  Bytes out = PsdHeader(3, width, height, 8, 3);
  Be16(out, 1);
  std::vector<Bytes> rows;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < height; ++y) {
      Bytes row;
      // A PackBits literal run holds at most 128 bytes and its control byte is the length minus
      // one. A row of 21 is the byte 20 and 21 samples; a row of 130 would become runs of 128 and
      // 2.
      for (int x = 0; x < width; x += 128) {
        const int count = std::min(128, width - x);
        row.push_back(uint8_t(count - 1));
        for (int i = 0; i < count; ++i) row.push_back(rgb[size_t((y * width + x + i) * 3 + c)]);
      }
      rows.push_back(row);
    }
  // The byte counts of every row of every channel stand before the first data byte, so the rows
  // must be collected before they can be written. A 21 x 9 picture has 27 counts.
  for (const Bytes& row : rows) Be16(out, uint32_t(row.size()));
  for (const Bytes& row : rows) Append(out, row);
  return out;
}

// The smallest valid Photo-CD pack: signature and the Base/16 image.
Bytes MakePcd() {
  // 192 x 128 luma samples and two chroma planes of 96 x 64 make 36864 bytes after the 0x2000 in
  // front, 45056 in all. The fill of 128 is mid-grey luma with neutral chroma.
  Bytes out(0x2000 + 192 * 128 * 3 / 2, 128);
  const std::string signature = "PCD_IPI";
  std::copy(signature.begin(), signature.end(), out.begin() + 0x800);
  out[0xE02] = 0;
  return out;
}

// A little-endian TIFF of one grey strip, 8 bits, written here.
Bytes MakeGreyTiff(int width, int height) {
  Bytes out = {'I', 'I', 42, 0};
  Le32(out, 8);
  // Header, entry count, eight entries of 12 bytes and the next-directory offset come to 110,
  // where the strip begins. Adding an entry means changing the 8 here and in the count below as
  // well.
  const uint32_t dataOffset = 8 + 2 + 8 * 12 + 4;
  Le16(out, 8);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    Le16(out, tag);
    Le16(out, type);
    Le32(out, 1);
    // A 16-bit value takes the first two bytes of the four-byte field in a little-endian file, and
    // the other two are padding, so each entry stays 12 bytes long.
    if (type == 3) {
      Le16(out, value);
      Le16(out, 0);
    } else {
      Le32(out, value);
    }
  };
  entry(256, 3, uint32_t(width));
  entry(257, 3, uint32_t(height));
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, dataOffset);
  // As many rows per strip as the picture has make it a single strip, so one offset and one byte
  // count are enough.
  entry(278, 3, uint32_t(height));
  entry(279, 4, uint32_t(width * height));
  Le32(out, 0);
  for (int i = 0; i < width * height; ++i) out.push_back(uint8_t(i * 13));
  return out;
}

// `count` Photoshop planes made from the picture's bytes.
std::vector<Bytes> PsdPlanesOf(const Bytes& rgb, int pixels, int count, int depth) {
  std::vector<Bytes> planes(static_cast<size_t>(count));
  for (int c = 0; c < count; ++c)
    for (int i = 0; i < pixels; ++i) {
      // With four planes the last one starts at the next pixel's red. For 189 pixels its final
      // index is 188 * 3 + 3 = 567, which the modulo brings back to 0. The picture must not be
      // empty.
      const uint8_t v = rgb[size_t(i * 3 + c) % rgb.size()];
      if (depth == 16)
        Be16(planes[size_t(c)], uint32_t(v * 257));
      else
        planes[size_t(c)].push_back(v);
    }
  return planes;
}

std::vector<Fixture> Fixtures() {
  const int w = 21, h = 9;
  const Bytes rgb = TestPicture(w, h);
  Bytes indices, palette(768, 0), paletteRgb;
  // Every seventh pixel is 5 and the others are i * 3 modulo 256, so the indices vary along a row
  // and do not compress to nothing.
  for (int i = 0; i < w * h; ++i) indices.push_back(uint8_t(i % 7 == 0 ? 5 : i * 3));
  // These components stay within 0 to 63, while the palette on the next line uses the whole byte
  // range.
  for (int i = 0; i < 768; ++i) palette[size_t(i)] = uint8_t(i % 64);
  for (int i = 0; i < 256 * 3; ++i) paletteRgb.push_back(uint8_t(i * 7));
  return {
      {"sgi", img::pfSgi, MakeSgi(w, h, rgb)},
      {"cel", img::pfAutodesk, MakeCel(w, h, palette, indices)},
      {"pcd", img::pfPhotoCd, MakePcd()},
      {"rla", img::pfWavefront, MakeRla(w, h, 3, rgb)},
      {"cut", img::pfHalo, MakeCut(w, h, indices)},
      {"psd", img::pfPhotoshop, MakePsdRgb(w, h, rgb)},
      {"psd-bitmap", img::pfPhotoshop, MakePsdBitmap(w, h, Bytes(size_t((w + 7) / 8 * h), 0x5A))},
      {"psd-zip-alpha", img::pfPhotoshop, MakePsd(PsdPlanes{w, h, 16, 3, PsdPlanesOf(rgb, w * h, 4, 16), 3})},
      {"psd-lab-zip", img::pfPhotoshop, MakePsd(PsdPlanes{w, h, 8, 9, PsdPlanesOf(rgb, w * h, 3, 8), 2, true})},
      {"psp-raw", img::pfPaintShopPro, MakePsp(w, h, 24, 0, rgb, {}, {})},
      {"psp-rle", img::pfPaintShopPro, MakePsp(w, h, 8, 1, {}, indices, paletteRgb)},
      {"psp-zlib", img::pfPaintShopPro, MakePsp(w, h, 24, 2, rgb, {}, {})},
      {"eps", img::pfEps, MakeEps(MakeGreyTiff(w, h))},
  };
}

TEST(PackContent, EachFixtureIsKnownAsItsOwnFormatOnly) {
  for (const Fixture& f : Fixtures()) {
    auto decoded = PackDecode(f.bytes);
    EXPECT_EQ(decoded->format, f.format) << f.name;
    EXPECT_TRUE(decoded->ok) << f.name;
    for (img::TPackFormat other : {img::pfGfiFax, img::pfSgi, img::pfAutodesk, img::pfPhotoCd, img::pfWavefront,
                                   img::pfHalo, img::pfPhotoshop, img::pfPaintShopPro, img::pfEps}) {
      img::TImgMemStream stream(f.bytes.data(), int64_t(f.bytes.size()));
      EXPECT_EQ(img::PackFormatTest(other, stream), other == f.format) << f.name << " as " << other;
      // A content test has to put the stream back at its start, whether it says yes or no, so that
      // another test or the reader can follow on the same stream.
      EXPECT_EQ(stream.Position(), 0) << f.name;
    }
  }
}

TEST(PackContent, OtherFilesAreNoneOfThePack) {
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
  const std::string text = "Just a line of text that is no image at all.\n";
  // The 2000 zeros end before offset 0x800 (2048), where the Photo-CD signature would be, so tests
  // that look far into a file meet its end as well.
  for (const std::string& s : {png, text, std::string(), std::string(3, '\0'), std::string(2000, '\0')}) {
    const Bytes bytes(s.begin(), s.end());
    auto decoded = PackDecode(bytes);
    EXPECT_EQ(decoded->format, img::pfNone) << s.size();
    EXPECT_FALSE(decoded->ok);
  }
}

// Truncated variants must fail (Photo-CD may fall back to a smaller image
// that is still whole); corrupted ones may decode or fail, but cleanly.
TEST(PackDamage, TruncatedFilesFail) {
  for (const Fixture& f : Fixtures()) {
    const int64_t size = int64_t(f.bytes.size());
    // The last cut removes a single byte, so even a file that lacks only its end must be refused.
    // Photo-CD gets no exception from the check below.
    for (int64_t keep : {int64_t(0), int64_t(5), int64_t(31), size / 3, size / 2, size - 1}) {
      const Bytes cut(f.bytes.begin(), f.bytes.begin() + keep);
      auto decoded = PackDecode(cut);
      EXPECT_FALSE(decoded->ok) << f.name << " cut to " << keep;
    }
  }
}

TEST(PackDamage, CorruptedFilesNeverCrash) {
  for (const Fixture& f : Fixtures()) {
    const size_t size = f.bytes.size();
    std::vector<size_t> places;
    // Every header byte, the bytes of the Photo-CD's signature area, and a
    // spread of data bytes.
    if (f.format != img::pfPhotoCd)
      for (size_t i = 0; i < std::min<size_t>(size, 96); ++i) places.push_back(i);
    // These 24 bytes surround the signature at 0x800. Files of 0x7F8 bytes or less skip the loop,
    // because the bound is then their own size.
    for (size_t i = 0x7F8; i < std::min<size_t>(size, 0x810); ++i) places.push_back(i);
    // The step gives about 40 places whatever the size: 1126 bytes apart in the 45056 bytes of the
    // Photo-CD file, and every byte in a file under 80.
    for (size_t i = 96; i < size; i += std::max<size_t>(1, size / 40)) places.push_back(i);
    for (size_t place : places)
      for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80), uint8_t(0x7F)}) {
        // Each try starts from a new copy, so exactly one byte differs from the intact file.
        Bytes damaged = f.bytes;
        damaged[place] = value;
        auto decoded = PackDecode(damaged);
        if (decoded->ok) {
          EXPECT_EQ(decoded->bitmap.PixelFormat(), img::imgBGR24) << f.name << " at " << place;
        }
      }
  }
}

TEST(PackDamage, HugeSizesWithLittleDataAreRefusedBeforeAllocating) {
  // Sizes the budget allows, data that cannot fill them.
  const int w = 16000, h = 16000;
  Bytes psd = MakePsdRgb(2, 2, TestPicture(2, 2));
  // The header keeps the height at offset 14 and the width at 18, both big-endian. At 16000 x
  // 16000 three channels need 768 million bytes, and the file holds data for four pixels.
  base::StoreBE32(psd.data() + 14, h);
  base::StoreBE32(psd.data() + 18, w);
  Bytes cut = MakeCut(2, 2, Bytes(4, 9));
  base::StoreLE16(cut.data(), 16000);
  base::StoreLE16(cut.data() + 2, 16000);
  // 32-bit sizes whose products overflow 64 bits.
  Bytes widest = MakePsdRgb(2, 2, TestPicture(2, 2));
  // Width times height is still just under 2^64; the factor of three for the channels takes it
  // past.
  base::StoreBE32(widest.data() + 14, 0xFFFFFFFFu);
  base::StoreBE32(widest.data() + 18, 0xFFFF02C0u);
  for (const Bytes& bytes : {psd, cut, widest}) {
    auto decoded = PackDecode(bytes);
    EXPECT_FALSE(decoded->ok);
    EXPECT_TRUE(decoded->bitmap.IsEmpty());
  }
}

TEST(PackDamage, CancelStopsTheReader) {
  for (const Fixture& f : Fixtures()) {
    img::TImgMemStream stream(f.bytes.data(), int64_t(f.bytes.size()));
    uint8_t aborted = 0;
    img::TCodecProgress progress;
    progress.Abort = &aborted;
    // The first progress report raises the flag the reader is given through Abort. The reader must
    // therefore report at least once and look at the flag afterwards; otherwise it would finish
    // the intact file and return true.
    progress.Callback = [&](void*, int) { aborted = 1; };
    img::TImgBitmap bitmap;
    img::TPackImage image{bitmap};
    EXPECT_FALSE(img::PackReadStream(f.format, stream, image, progress)) << f.name;
  }
}

}  // namespace
