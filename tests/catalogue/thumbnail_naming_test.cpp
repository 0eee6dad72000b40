/*
 * Pins thumbnail names down from the parts upward: the two hashes and the code joined from them,
 * then the mask lists that decide which files get a thumbnail, and last the full paths. The hashes
 * are compared with fixed values and with separate computations in C++ and Python, over
 * pseudo-random text from fixed seeds, so a failure repeats on the next run.
 */
#include "catalogue/thumbnail_naming.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/python_oracle.h"

namespace catalogue {
namespace {

// Java's String.hashCode, in 32-bit wrapping arithmetic.
std::int32_t JavaHashCode(const std::string& text) {
  std::uint32_t h = 0;
  // Unsigned arithmetic wraps at 32 bits with defined results; "AB" gives 31 * 65 + 66 = 2081.
  // Java hashes 16-bit characters, not bytes, so the test below feeds this printable ASCII, where
  // the two agree.
  for (unsigned char c : text) h = 31u * h + c;
  return static_cast<std::int32_t>(h);
}

TEST(ThumbnailNamingTest, HashExamples) {
  EXPECT_EQ(NameHash1(""), 0);
  EXPECT_EQ(NameHash1("A"), 65);
  EXPECT_EQ(NameHash1("AB"), 2081);
  EXPECT_EQ(NameHash1("ABCD"), 2001986);
  EXPECT_EQ(NameHash2(""), 0);
  EXPECT_EQ(NameHash2("A"), 16640);
  EXPECT_EQ(NameHash2("AB"), 16961);
  // The text is the little-endian word 0x44434241, and its halves give 0x4443 ^ 0x4241 = 0x0602 =
  // 1538.
  EXPECT_EQ(NameHash2("ABCD"), 1538);
  EXPECT_EQ(NameCode("AB", 0), "2081F16961");
  EXPECT_EQ(NameCode("AB", 0.5), "208150000F16961");  // "0.50000" less "0." and '.'
  EXPECT_EQ(NameCode("AB", 12.25), "208125000F16961");  // "12.25000" less "12" and '.'
  EXPECT_NE(NameCode("C:\\Pics\\a.jpg", 0), NameCode("c:\\pics\\a.jpg", 0));
}

TEST(ThumbnailNamingTest, NameHash1IsJavaHashCodeMaskedTo27Bits) {
  std::mt19937 random(20260101);
  for (int i = 0; i < 2000; ++i) {
    std::string path = "C:\\";
    const int length = static_cast<int>(random() % 300);
    for (int j = 0; j < length; ++j) path.push_back(static_cast<char>(32 + random() % 95));
    // The mask keeps the low 27 bits, so the result is not negative even when the Java hash is.
    ASSERT_EQ(NameHash1(path), JavaHashCode(path) & 0x7FFFFFF) << path;
  }
}

TEST(ThumbnailNamingTest, NameHash2AgreesWithAnIndependentPythonReading) {
  // Lengths around the word boundaries and past 255, where the length's
  // second byte joins the first word.
  std::mt19937 random(7);
  std::vector<std::string> texts;
  for (int length : {1, 2, 3, 4, 5, 7, 8, 9, 255, 256, 257, 258, 259, 260, 300, 1025, 70001}) {
    std::string text;
    for (int j = 0; j < length; ++j) text.push_back(static_cast<char>(1 + random() % 255));
    texts.push_back(text);
  }
  std::string input;
  // The length in front lets the script take newlines inside the random text as data.
  for (const auto& text : texts) input += std::to_string(text.size()) + "\n" + text;
  // The script puts the 4-byte length before the text, keeps the last k words and adds them modulo
  // 2^32. For "A", k is 1 and the kept bytes are 00 00 00 41, the word 0x41000000, whose halves
  // give 0x4100 = 16640. When the text's length is a multiple of four, the length bytes drop out
  // altogether.
  const std::string output = lumora_test::RunPython(
      "import struct, sys\n"
      "data = sys.stdin.buffer.read()\n"
      "while data:\n"
      "    nl = data.index(b\"\\n\")\n"
      "    n = int(data[:nl]); s = data[nl + 1:nl + 1 + n]; data = data[nl + 1 + n:]\n"
      "    b = struct.pack(\"<I\", n) + s\n"
      "    k = (n - 1) // 4 + 1\n"
      "    tail = b[len(b) - 4 * k:]\n"
      "    w = sum(struct.unpack(\"<%dI\" % k, tail)) & 0xFFFFFFFF\n"
      "    print((w >> 16) ^ (w & 0xFFFF))\n",
      input);
  std::istringstream lines(output);
  for (const auto& text : texts) {
    // A folded result lies between 0 and 65535, so -1 cannot pass for an answer.
    std::int32_t expected = -1;
    ASSERT_TRUE(lines >> expected) << "python gave: " << output;
    EXPECT_EQ(NameHash2(text), expected) << "length " << text.size();
  }
}

TEST(ThumbnailNamingTest, ExtensionLists) {
  struct Case {
    const char* name;
    bool tool;
    bool engine;
  } cases[] = {
      {"x.jpeg", true, false},          {"X.JPEG", true, false},      {"x.jif", false, true},
      {"C:\\x\\readme", false, false},  {"C:\\x.y\\readme", false, false},
      {"a.", false, false},             {"photo.JpG", true, true},    {"scan.tif", true, true},
      {"scan.TIFF", true, false},       {"raw.CR2", true, false},     {"x.jp", false, false},
      {"x.PEG", false, false},          {"x.G3N", true, false},       {"C:pic.gif", true, true},
  };
  // Extensions must match whole, in either case: "jp" and "PEG" are parts of JPEG yet fail. A dot
  // in a folder name starts no extension.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtInList(c.name, ToolImageMasks()), c.tool);
    EXPECT_EQ(ExtInList(c.name, EngineImageMasks()), c.engine);
  }
  EXPECT_TRUE(ExtInList("C:\\x\\readme", "*.*"));
  EXPECT_TRUE(ExtInList("C:\\x\\readme", "*.*;"));
  // A name without an extension passes under this mask as under "*.*", though both picture lists
  // refuse it.
  EXPECT_TRUE(ExtInList("C:\\x\\readme", "*.NOTHING;"));
  // A list in lower case, its last mask without the closing ';'.
  EXPECT_TRUE(ExtInList("a.PNG", "*.jpg;*.png"));
  EXPECT_TRUE(ExtInList("a.Jpg", "*.jpg;*.png"));
  EXPECT_FALSE(ExtInList("a.pn", "*.jpg;*.png"));
  EXPECT_FALSE(ExtInList("a.png", ""));
  EXPECT_FALSE(ExtInList("a.longer-than-the-list", "*.l"));
}

// The masks of a list, sorted, to compare lists whatever their order.
std::vector<std::string> SortedMasks(const std::string& masks) {
  std::vector<std::string> out;
  std::stringstream in(masks);
  // getline yields no empty item after the closing ';', so the counts below are of real masks.
  for (std::string mask; std::getline(in, mask, ';');) out.push_back(mask);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ThumbnailNamingTest, RegistryGivesEachProgramItsOwnList) {
  // The two programs' lists as they have always been: the tool's 46 masks
  // and the engine's 17 (fewer, and ".JIF", which the tool lacks).
  const std::string tool =
      "*.BMP;*.CUR;*.DIB;*.EMF;*.GIF;*.ICB;*.J2K;*.J2C;*.JP2;*.JPC;*.JPE;*.JPEG;*.JPG;*.PBM;*.PGM;"
      "*.PPM;*.PXM;*.PCX;*.PIX;*.PNG;*.RLE;*.TARGA;*.TGA;*.TIF;*.TIFF;*.FAX;*.G3N;*.G3F;*.VDA;*.VST;"
      "*.WIN;*.WMF;*.XIF;*.CRW;*.CR2;*.NEF;*.RAW;*.PEF;*.RAF;*.X3F;*.BAY;*.ORF;*.MRW;*.SRF;*.DCR;"
      "*.ICO;";
  const std::string engine =
      "*.JPE;*.JPG;*.GIF;*.BMP;*.DIB;*.RLE;*.PCX;*.WMF;*.ICO;*.EMF;*.JIF;*.PNG;*.TIF;*.TGA;*.PBM;"
      "*.PGM;*.PPM;";
  EXPECT_EQ(SortedMasks(ToolImageMasks()), SortedMasks(tool));
  EXPECT_EQ(SortedMasks(ToolImageMasks()).size(), 46u);
  EXPECT_EQ(SortedMasks(EngineImageMasks()), SortedMasks(engine));
  EXPECT_EQ(SortedMasks(EngineImageMasks()).size(), 17u);
}

TEST(ThumbnailNamingTest, ThumbnailPaths) {
  ThumbnailNaming tool;  // beside the source, the tool's list
  EXPECT_EQ(ThumbnailPath("C:\\Pics\\a.JPEG", tool), "C:\\Pics\\a_thb.jpg");
  EXPECT_EQ(ThumbnailPath("C:\\Pics.old\\a.b.gif", tool), "C:\\Pics.old\\a.b_thb.jpg");
  EXPECT_EQ(ThumbnailPath("", tool), "");
  EXPECT_EQ(ThumbnailPath("C:\\x\\readme", tool), "");

  ThumbnailNaming engine;
  engine.Masks = EngineImageMasks();
  // An empty result means no thumbnail: the engine's list lacks JPEG.
  EXPECT_EQ(ThumbnailPath("C:\\Pics\\a.JPEG", engine), "");

  ThumbnailNaming everything;
  everything.Masks = "*.*";
  EXPECT_EQ(ThumbnailPath("C:\\x\\readme", everything), "C:\\x\\readme_thb.jpg");

  ThumbnailNaming common;
  common.UseThumbsFolder = true;
  common.ThumbsFolder = "D:\\Cat\\Thumbs";
  const std::string source = "C:\\Pics\\a.jpg";
  // The 30 is the distance between width and height, so 90 by 120 below gives the same name as the
  // defaults.
  const std::string expected = "D:\\Cat\\Thumbs\\~x30" + NameCode(source, 0) + "_thb.jpg";
  EXPECT_EQ(ThumbnailPath(source, common), expected);
  common.ThumbWidth = 90;
  common.ThumbHeight = 120;
  EXPECT_EQ(ThumbnailPath(source, common), expected);
  common.ThumbsFolder = "./Thumbs/";
  EXPECT_EQ(ThumbnailPath(source, common).rfind("./Thumbs/~x30", 0), 0u);
  // 2147483647 - (-2147483648) = 4294967295 overflows a signed 32-bit integer, so the distance
  // cannot be computed in one.
  EXPECT_EQ(ThumbNameInFolder("AB", INT32_MIN, INT32_MAX), "~x4294967295" + NameCode("AB", 0) + "_thb.jpg");
}

}  // namespace
}  // namespace catalogue
