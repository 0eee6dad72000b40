// Content detection over a corpus of real files: every format our writers
// make, a few made by ImageMagick, and metafile and AVI headers built here.
// libmagic (`file`) is the judge of what each file is; the files carry no
// extension or a wrong one, so only their bytes can decide. Every prefix of
// every file must be detected without a crash and without moving the
// stream, and the shortest ones as nothing at all.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/io/content_detection.h"
#include "tests/imaging/codecs/raster_test_support.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {
namespace content_corpus_test_local {  // apart from the names of the other sources of a unity batch

using raster_test::Bytes;

constexpr const char* kFile = "/usr/bin/file";
constexpr const char* kConvert = "/usr/bin/convert";

struct Sample {
  std::string name;  // no extension: the bytes alone tell the format
  Bytes bytes;
  int32_t expected;  // what our detection must find; ioUnknown for formats we only write
};

// The MIME types libmagic gives to the formats we detect.
const std::multimap<int32_t, std::string>& MimeOfFormat() {
  static const std::multimap<int32_t, std::string> table = {
      {ioTIFF, "image/tiff"},
      {ioGIF, "image/gif"},
      {ioJPEG, "image/jpeg"},
      {ioPCX, "image/x-pcx"},
      {ioBMP, "image/bmp"},
      {ioBMP, "image/x-ms-bmp"},
      {ioICO, "image/vnd.microsoft.icon"},
      {ioICO, "image/x-icon"},
      {ioPNG, "image/png"},
      {ioWMF, "image/wmf"},
      {ioTGA, "image/x-tga"},
      {ioPXM, "image/x-portable-bitmap"},
      {ioPXM, "image/x-portable-greymap"},
      {ioPXM, "image/x-portable-pixmap"},
      {ioJP2, "image/jp2"},
      {ioJ2K, "image/x-jp2-codestream"},
      {ioAVI, "video/x-msvideo"},
      {ioDCX, "image/x-dcx"},
  };
  return table;
}

// libmagic has no MIME type for EMF; its description names it.
bool AgreesWithLibmagic(int32_t detected, const std::string& mime, const std::string& description) {
  if (detected == ioEMF) return description.find("Enhanced Metafile") != std::string::npos;
  if (detected == ioUnknown) {
    for (const auto& [format, known] : MimeOfFormat())
      if (known == mime) return false;  // libmagic knows it as a format we read
    return description.find("Enhanced Metafile") == std::string::npos;
  }
  const auto range = MimeOfFormat().equal_range(detected);
  return std::any_of(range.first, range.second, [&](const auto& entry) { return entry.second == mime; });
}

Bytes Written(int32_t format, int bits = 8, int samples = 3) {
  TImageIO writer;
  raster_test::MakeFewColours(*writer.Image(), 24, 16);
  writer.IOParams().BitsPerSample = bits;
  writer.IOParams().SamplesPerPixel = samples;
  TImgMemoryStream stream;
  writer.SaveStreamAsType(stream, format);
  EXPECT_EQ(writer.AbortFlag, 0) << format;
  Bytes bytes(size_t(stream.Size()));
  stream.SetPosition(0);
  stream.Read(bytes.data(), int64_t(bytes.size()));
  return bytes;
}

void PutLe16(Bytes& out, uint32_t value) { out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8)}); }
void PutLe32(Bytes& out, uint32_t value) {
  PutLe16(out, value & 0xFFFF);
  PutLe16(out, value >> 16);
}

// A metafile header (type 1, 9 words, version 3.0) and an end record.
Bytes WmfBody() {
  Bytes out;
  PutLe16(out, 1);
  PutLe16(out, 9);
  PutLe16(out, 0x300);
  PutLe32(out, 12);
  PutLe16(out, 0);
  PutLe32(out, 3);
  PutLe16(out, 0);
  out.insert(out.end(), {3, 0, 0, 0, 0, 0});
  return out;
}

Bytes PlaceableWmf() {
  Bytes out;
  PutLe32(out, 0x9AC6CDD7);
  for (uint32_t value : {0u, 0u, 0u, 100u, 100u, 1440u}) PutLe16(out, value);
  PutLe32(out, 0);
  PutLe16(out, 0);  // checksum, not looked at by either side
  const Bytes body = WmfBody();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The EMF header record (type 1, 108 bytes, " EMF" at 40) and an EOF record.
Bytes Emf() {
  Bytes out;
  PutLe32(out, 1);
  PutLe32(out, 108);
  out.resize(40, 0);
  PutLe32(out, 0x464D4520);
  PutLe32(out, 0x10000);
  PutLe32(out, 128);
  PutLe32(out, 2);
  out.resize(108, 0);
  for (uint32_t value : {14u, 20u, 0u, 16u, 20u}) PutLe32(out, value);
  return out;
}

Bytes Avi() {
  Bytes out = {'R', 'I', 'F', 'F'};
  PutLe32(out, 28);
  for (char c : std::string("AVI LIST")) out.push_back(uint8_t(c));
  PutLe32(out, 16);
  for (char c : std::string("hdrlavih")) out.push_back(uint8_t(c));
  PutLe32(out, 0);
  return out;
}

class ContentCorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raster_test::RegisterOnce();
    corpus_ = new std::vector<Sample>(BuildCorpus());
  }
  static void TearDownTestSuite() {
    delete corpus_;
    corpus_ = nullptr;
  }

  static std::vector<Sample> BuildCorpus() {
    std::vector<Sample> corpus = {
        {"tiff", Written(ioTIFF), ioTIFF},
        {"gif", Written(ioGIF), ioGIF},
        {"jpeg", Written(ioJPEG), ioJPEG},
        {"pcx", Written(ioPCX), ioPCX},
        {"bmp", Written(ioBMP), ioBMP},
        {"ico", Written(ioICO), ioICO},
        {"png", Written(ioPNG), ioPNG},
        {"tga", Written(ioTGA), ioTGA},
        {"ppm", Written(ioPXM), ioPXM},
        {"pgm", Written(ioPXM, 8, 1), ioPXM},
        {"pbm", Written(ioPXM, 1, 1), ioPXM},
        {"jp2", Written(ioJP2), ioJP2},
        {"j2k", Written(ioJ2K), ioJ2K},
        {"dcx", Written(ioDCX), ioDCX},
        {"wmf-placeable", PlaceableWmf(), ioWMF},
        {"wmf", WmfBody(), ioWMF},
        {"emf", Emf(), ioEMF},
        {"avi", Avi(), ioAVI},
        // Written, never read: nothing a reader could be chosen for.
        {"ps", Written(ioPS), ioUnknown},
        {"pdf", Written(ioPDF), ioUnknown},
        {"wbmp", Written(ioWBMP, 1, 1), ioUnknown},
    };
    // Byte orders and variants our writers do not make.
    const struct {
      const char* name;
      const char* options;
      const char* target;
      int32_t expected;
    } made[] = {{"tiff-big-endian", "-endian MSB", "tif", ioTIFF},
                {"cursor", "", "cur", ioICO},
                {"jpeg-progressive", "-interlace Plane", "jpg", ioJPEG},
                {"png-grey", "-colorspace Gray", "png", ioPNG},
                {"bmp-v3", "", "bmp3", ioBMP}};
    const std::string folder = Temp().Path();
    for (const auto& m : made) {
      const std::string path = folder + "/made";
      const std::string command = std::string(kConvert) + " -size 16x12 gradient:red-blue " + m.options + " " +
                                  m.target + ":" + path;
      if (raster_test::RunTool(command) != 0) continue;  // ImageMagick missing: our own files still count
      corpus.push_back({m.name, raster_test::ReadFileBytes(path), m.expected});
    }
    return corpus;
  }

  static const image_test::TempFolder& Temp() {
    static const image_test::TempFolder folder("lumora-corpus");
    return folder;
  }

  // One line of `file -b <option>` per path.
  static std::vector<std::string> Libmagic(const std::vector<std::string>& paths, const std::string& option) {
    std::string command = std::string(kFile) + " -b " + option;
    for (const std::string& path : paths) command += " '" + path + "'";
    std::string output;
    EXPECT_TRUE(image_test::RunCommand(command, output)) << command;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::vector<Sample>* corpus_;
};

std::vector<Sample>* ContentCorpusTest::corpus_ = nullptr;

TEST_F(ContentCorpusTest, AgreesWithLibmagicWhateverTheName) {
  LUMORA_REQUIRE_TOOL(image_test::ToolAvailable(kFile), "file");
  std::vector<std::string> bare;
  for (const Sample& sample : *corpus_) {
    bare.push_back(Temp().File(sample.name));
    image_test::WriteFile(bare.back(), sample.bytes);
  }
  const std::vector<std::string> mimes = Libmagic(bare, "--mime-type");
  const std::vector<std::string> descriptions = Libmagic(bare, "");
  ASSERT_EQ(mimes.size(), corpus_->size());
  ASSERT_EQ(descriptions.size(), corpus_->size());

  for (size_t i = 0; i < corpus_->size(); ++i) {
    const Sample& sample = (*corpus_)[i];
    SCOPED_TRACE(sample.name + ": libmagic says " + mimes[i] + " (" + descriptions[i] + ")");
    const int32_t detected = DetectFileFormat(bare[i], false);
    EXPECT_EQ(detected, sample.expected);
    EXPECT_TRUE(AgreesWithLibmagic(detected, mimes[i], descriptions[i])) << "detected " << detected;

    // A wrong extension does not change what the content is; checking the
    // extension rejects it (an icon takes the extension's format).
    const std::string misnamed = bare[i] + (sample.expected == ioGIF ? ".png" : ".gif");
    image_test::WriteFile(misnamed, sample.bytes);
    EXPECT_EQ(DetectFileFormat(misnamed, false), sample.expected);
    const int32_t verified = DetectFileFormat(misnamed, true);
    if (sample.expected == ioICO) {
      EXPECT_EQ(verified, ioGIF);
    } else {
      EXPECT_EQ(verified, ioUnknown);
    }
    EXPECT_EQ(DetectFileFormat(bare[i], true), ioUnknown);  // no extension to agree with
  }
}

// Prefixes cut around the sizes the tests ask for, and a few longer cuts;
// the empty and one-byte cases are files on disk.
TEST_F(ContentCorpusTest, TruncatedAndEmptyFilesAreUnknownOrTheirFormat) {
  std::set<Bytes> tried;  // prefixes several files share are detected once
  for (const Sample& sample : *corpus_) {
    SCOPED_TRACE(sample.name);
    // Around each size a built-in test asks for.
    std::set<size_t> cuts = {sample.bytes.size() / 2, sample.bytes.size() - 1};
    for (size_t n : {0, 1, 2, 3, 4, 8, 12, 13, 14, 18, 20, 40, 100, 128})
      if (n < sample.bytes.size()) cuts.insert(n);
    for (size_t n : cuts) {
      const Bytes prefix(sample.bytes.begin(), sample.bytes.begin() + std::ptrdiff_t(n));
      if (!tried.insert(prefix).second) continue;
      TImgMemoryStream stream;
      stream.Write(prefix.data(), int64_t(prefix.size()));
      stream.SetPosition(0);
      const int32_t detected = DetectStreamFormat(stream);
      EXPECT_EQ(stream.Position(), 0) << n;
      if (n < 3) {
        EXPECT_EQ(detected, ioUnknown) << n;
      } else if (detected != ioUnknown) {
        EXPECT_EQ(detected, sample.expected) << n;
      }
    }
  }
  const std::string empty = Temp().File("empty.png");
  image_test::WriteFile(empty, Bytes{});
  EXPECT_EQ(DetectFileFormat(empty, false), ioUnknown);
  EXPECT_EQ(DetectFileFormat(empty, true), ioUnknown);
  const std::string one = Temp().File("one.gif");
  image_test::WriteFile(one, Bytes{'G'});
  EXPECT_EQ(DetectFileFormat(one, true), ioUnknown);
}

}  // namespace content_corpus_test_local
}  // namespace
}  // namespace img
