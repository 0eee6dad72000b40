// The search engine's JPEG reader build: the ICC profile walk through the
// read-ahead stream (Pillow writes the chunks, exiftool reads the profile
// back), its end once every announced chunk is in, damaged chunks, the
// measure of a JPEG inside other data, the stream's position after a
// delivered EXIF thumbnail, and how much of a large file the walks read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/jpeg_codec.h"
#include "imaging/codecs/register_formats.h"
#include "search-engine/engine_readers.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A 64 x 48 JPEG carrying a 150,000-byte profile, which Pillow splits into
// three APP2 chunks; the profile itself beside it.
constexpr const char* kMakeIccJpeg = R"(import sys, struct
from PIL import Image
folder = sys.argv[1]
size = 150000
header = struct.pack('>I', size) + b'lcms' + bytes([2, 0x10, 0, 0]) + b'mntrRGB XYZ ' + bytes(12) + b'acsp'
tags = struct.pack('>I4sII', 1, b'cprt', 144, 16) + b'text' + bytes(4) + b'Lumora\0\0'
profile = header + bytes(128 - len(header)) + tags
profile += bytes((i * 7 + i // 251) & 255 for i in range(size - len(profile)))
open(folder + '/profile.icc', 'wb').write(profile)
Image.new('RGB', (64, 48), (200, 30, 40)).save(folder + '/icc.jpg', quality=90, icc_profile=profile)
Image.new('RGB', (64, 48), (20, 90, 200)).save(folder + '/plain.jpg', quality=90)
Image.new('RGB', (16, 12), (0, 200, 0)).save(folder + '/small.jpg', quality=90)
)";

// A JPEG's marker segments before its first scan, and everything from the
// scan on.
struct Segment {
  // The marker's second byte, without the 0xFF in front of it; 0xE2 is APP2, the segment type that
  // carries ICC chunks.
  uint8_t marker;
  Bytes payload;  // after the length field
};
// Neither member holds the SOI: Split drops it and Join puts it back. rest begins with the marker
// at which Split stopped.
struct JpegParts {
  std::vector<Segment> header;
  Bytes rest;
};

// Steps from length field to length field, starting behind the two SOI bytes. A length counts its
// own two bytes but not the marker, so a length of 16 means 14 payload bytes, from at + 4 up to at
// + 18, where the next marker stands. The file must be sound, with lengths that stay inside it;
// the damage cases work on raw offsets instead.
JpegParts Split(const Bytes& file) {
  JpegParts parts;
  size_t at = 2;
  // 0xDA starts the scan, whose entropy-coded data has no length fields to step over.
  while (at + 4 <= file.size() && file[at + 1] != 0xDA) {
    const size_t length = size_t(file[at + 2]) << 8 | file[at + 3];
    parts.header.push_back({file[at + 1], Bytes(file.begin() + long(at + 4), file.begin() + long(at + 2 + length))});
    at += 2 + length;
  }
  parts.rest.assign(file.begin() + long(at), file.end());
  return parts;
}

// The big-endian length includes itself, so a payload of 6 bytes is written with length 8. The
// field has 16 bits, which limits a payload to 65533 bytes.
void AppendSegment(Bytes& out, uint8_t marker, const Bytes& payload) {
  const size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, marker, uint8_t(length >> 8), uint8_t(length)});
  out.insert(out.end(), payload.begin(), payload.end());
}

// Undoes Split: lengths are worked out again from the payload sizes, so segments may be dropped,
// repeated or reordered in between.
Bytes Join(const JpegParts& parts) {
  Bytes out = {0xFF, 0xD8};
  for (const Segment& s : parts.header) AppendSegment(out, s.marker, s.payload);
  out.insert(out.end(), parts.rest.begin(), parts.rest.end());
  return out;
}

// An ICC chunk's payload opens with 14 bytes: the name with its closing zero (the literal's own
// terminator is the twelfth byte compared), the sequence number at 12 and the chunk count at 13.
bool IsIccChunk(const Segment& s) {
  return s.marker == 0xE2 && s.payload.size() >= 14 && std::memcmp(s.payload.data(), "ICC_PROFILE", 12) == 0;
}

// The file's ICC chunks, in file order.
std::vector<Segment> IccChunks(const JpegParts& parts) {
  std::vector<Segment> chunks;
  for (const Segment& s : parts.header)
    if (IsIccChunk(s)) chunks.push_back(s);
  return chunks;
}

// The file with its ICC chunks replaced by `chunks`, where the first was.
Bytes WithChunks(const Bytes& file, const std::vector<Segment>& chunks) {
  JpegParts parts = Split(file);
  const auto first = std::find_if(parts.header.begin(), parts.header.end(), IsIccChunk);
  // Kept as an index because erasing invalidates the iterator. Segments before the first chunk are
  // not ICC chunks and stay, so the index still names the same place afterwards.
  const long at = first - parts.header.begin();
  std::erase_if(parts.header, IsIccChunk);
  parts.header.insert(parts.header.begin() + at, chunks.begin(), chunks.end());
  return Join(parts);
}

// The profile bytes expected from the given chunks: sequence numbers count from 1, and the 14
// bytes in front of each chunk's data are left out. An empty sequence gives no bytes, which equals
// what Profile returns when there is no profile.
Bytes DataOf(const std::vector<Segment>& chunks, const std::vector<int>& sequence) {
  Bytes data;
  for (int n : sequence) {
    const Bytes& payload = chunks[size_t(n - 1)].payload;
    data.insert(data.end(), payload.begin() + 14, payload.end());
  }
  return data;
}

// No profile and an empty one look the same here, so an expectation of no bytes covers both.
Bytes Profile(img::TIOParamsVals& params) { return params.IccProfile ? params.IccProfile->Profile() : Bytes{}; }

// Bytes that hold no JPEG start, put in front of a JPEG.
Bytes Prefixed(size_t length, const Bytes& file) {
  Bytes out(length, 0x11);
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

// What one read leaves behind. ReadAt does not reset it, so params may be set beforehand to steer
// the read, but each read needs a fresh object if an earlier abort flag is not to linger.
struct EngineRead {
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  uint8_t abort = 0;
  int64_t positionAfter = -1;
};

// Reads the JPEG that starts `at` bytes into the block, from there.
void ReadAt(const Bytes& block, int64_t at, EngineRead& read,
            void (*procedure)(img::TStream&, img::TImgBitmap&, img::TIOParamsVals&, img::TCodecProgress&,
                              img::TCodecReadArgs&) = search::SearchEngineJpegRead) {
  img::TImgMemStream stream(block.data(), int64_t(block.size()));
  stream.Seek(at, img::soBeginning);
  img::TCodecProgress progress;
  progress.Abort = &read.abort;
  img::TCodecReadArgs args;
  procedure(stream, read.bitmap, read.params, progress, args);
  read.positionAfter = stream.Position();
}

// Gives the shared reader the signature ReadAt expects; the read arguments have no counterpart in
// this call and are ignored.
void SharedJpegRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                    img::TCodecProgress& progress, img::TCodecReadArgs&) {
  img::JpegRead(stream, nullptr, image, params, progress, false, false, true);
}

// The fixtures are made once for all tests.
class EngineJpegReaderTest : public ::testing::Test {
 protected:
  // The script runs only if Pillow is there, and made_ stays false if either step fails. SetUp
  // then passes that result to LUMORA_REQUIRE_TOOL before a test touches the files.
  static void SetUpTestSuite() {
    img::RegisterBuiltInFormats();
    folder_ = std::make_unique<image_test::TempFolder>("lumora-se-jpeg");
    std::string output;
    made_ = image_test::PythonWithPillowAvailable() &&
            image_test::RunPython(*folder_, kMakeIccJpeg, "'" + folder_->Path() + "'", output);
  }
  static void TearDownTestSuite() {
    folder_.reset();
  }

  // Checks the premise of the tests below: three chunks in the file, stored in sequence order, so
  // that chunks_[n - 1] is chunk n. One segment holds at most 65535 - 2 - 14 = 65519 profile
  // bytes, so 150,000 bytes cannot fit in two. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    LUMORA_REQUIRE_TOOL(made_, "python3-pil");
    iccJpeg_ = image_test::ReadFile(Fixture("icc.jpg"));
    profile_ = image_test::ReadFile(Fixture("profile.icc"));
    chunks_ = IccChunks(Split(iccJpeg_));
    ASSERT_EQ(chunks_.size(), 3u);
    ASSERT_EQ(DataOf(chunks_, {1, 2, 3}), profile_);
  }

  static std::string Fixture(const std::string& name) { return *folder_ / name; }

  static inline std::unique_ptr<image_test::TempFolder> folder_;
  static inline bool made_ = false;
  Bytes iccJpeg_;
  Bytes profile_;
  std::vector<Segment> chunks_;
};

TEST_F(EngineJpegReaderTest, ProfileMatchesWhatExiftoolExtracts) {
  std::string output;
  // An independent tool first confirms that the file really holds the profile, so a mismatch
  // further down points at the engine's reader and not at the fixture.
  ASSERT_TRUE(image_test::RunCommand("exiftool -b -ICC_Profile '" + Fixture("icc.jpg") + "'", output));
  ASSERT_EQ(Bytes(output.begin(), output.end()), profile_);
  EngineRead read;
  ReadAt(iccJpeg_, 0, read);
  ASSERT_EQ(read.abort, 0);
  EXPECT_EQ(read.bitmap.Width(), 64);
  EXPECT_TRUE(Profile(read.params) == profile_);
}

// Chunks rearranged: the profile the engine's walk gathers, and whether the
// shared walk (which reads every chunk up to the scan) gathers the same.
struct ChunkCase {
  const char* name;
  std::function<std::vector<Segment>(std::vector<Segment>)> arrange;
  std::vector<int> expected;  // sequence numbers joined
  bool sameAsShared;
};

// Only the announced count at byte 13 changes; the sequence numbers at byte 12 stay. The chunks
// come in by value, so the fixture's own are untouched.
std::vector<Segment> WithCount(std::vector<Segment> chunks, uint8_t count) {
  for (Segment& s : chunks) s.payload[13] = count;
  return chunks;
}

// Order 3 1 2 with a count of 2 shows both rules at once: the walk stops after chunks 3 and 1,
// then joins them by number as 1, 3. A repeated chunk does not use up the count: with 1 1 2 3 and
// a count of 3, counting the repeat would end the walk before chunk 3. Counts of 5 and 0 are not
// met by the three chunks, and all three are still joined.
TEST_F(EngineJpegReaderTest, ChunksAreJoinedInSequenceOrderUpToTheAnnouncedCount) {
  const std::vector<ChunkCase> cases = {
      {"as written", [](auto c) { return c; }, {1, 2, 3}, true},
      {"order 2 1 3", [](auto c) { return std::vector<Segment>{c[1], c[0], c[2]}; }, {1, 2, 3}, true},
      {"order 3 2 1", [](auto c) { return std::vector<Segment>{c[2], c[1], c[0]}; }, {1, 2, 3}, true},
      {"count 5, three present", [](auto c) { return WithCount(c, 5); }, {1, 2, 3}, true},
      {"chunk 2 missing", [](auto c) { return std::vector<Segment>{c[0], c[2]}; }, {1, 3}, true},
      {"chunk 1 repeated", [](auto c) { return std::vector<Segment>{c[0], c[0], c[1], c[2]}; }, {1, 2, 3}, true},
      {"count 0", [](auto c) { return WithCount(c, 0); }, {1, 2, 3}, true},
      // The walk ends once two chunks are in: the third is never read.
      {"count 2, three present", [](auto c) { return WithCount(c, 2); }, {1, 2}, false},
      {"count 2, order 3 1 2", [](auto c) { return WithCount({c[2], c[0], c[1]}, 2); }, {1, 3}, false},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = WithChunks(iccJpeg_, c.arrange(chunks_));
    const Bytes expected = DataOf(chunks_, c.expected);
    // The second pass starts the JPEG at offset 37, which catches positions taken from the start
    // of the stream instead of the start of the JPEG.
    for (size_t prefix : {size_t(0), size_t(37)}) {
      SCOPED_TRACE(prefix);
      const Bytes block = Prefixed(prefix, file);
      img::TImgMemStream stream(block.data(), int64_t(block.size()));
      stream.Seek(int64_t(prefix), img::soBeginning);
      img::TIOParamsVals walked;
      search::SearchEngineJpegReadICCProfile(stream, walked);
      EXPECT_EQ(stream.Position(), int64_t(prefix));
      EXPECT_TRUE(Profile(walked) == expected);

      img::TIOParamsVals shared;
      // Starts where the engine's walk left the stream, so it relies on the position checked
      // above.
      img::JpegReadICCProfile(stream, shared);
      // Where sameAsShared is false the two walks must differ: the shared one goes on to the
      // chunks after the announced count.
      EXPECT_EQ(Profile(shared) == expected, c.sameAsShared);

      EngineRead read;
      ReadAt(block, int64_t(prefix), read);
      EXPECT_EQ(read.abort, 0);
      EXPECT_EQ(read.bitmap.Width(), 64);
      EXPECT_TRUE(Profile(read.params) == expected);
    }
  }
}

// Damaged APP2 segments: the walk keeps the chunks complete before the
// damage, never reads past the end, and leaves the position.
struct DamageCase {
  const char* name;
  std::function<Bytes(const Bytes& file, size_t chunk2, size_t chunk3)> make;  // offsets of chunks 2 and 3
  // Sequence numbers of the chunks still joined; empty when no profile may come out.
  std::vector<int> expected;
};

// segment is the offset of the 0xFF that starts the segment. Only the length field is overwritten
// and no bytes move, so the field can be made to disagree with the data behind it.
void SetLength(Bytes& file, size_t segment, uint16_t length) {
  file[segment + 2] = uint8_t(length >> 8);
  file[segment + 3] = uint8_t(length);
}

// The extra segment stands in front of the first chunk, so whether the walk gets past it decides
// between the whole profile and none.
Bytes InsertedBeforeChunks(const Bytes& file, size_t chunk1, const Bytes& segment) {
  Bytes out(file.begin(), file.begin() + long(chunk1));
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), file.begin() + long(chunk1), file.end());
  return out;
}

Bytes Cut(const Bytes& file, size_t length) { return Bytes(file.begin(), file.begin() + long(length)); }

// Searches for the byte pair itself instead of following lengths; nth counts from 0, and a result
// of 0 means not found. The filler of the test profile cannot imitate a marker: neighbouring bytes
// differ by 7 or 8 modulo 256, so 0xFF is followed by 0x06 or 0x07, not 0xE2.
size_t FindSegment(const Bytes& file, uint8_t marker, int nth) {
  for (size_t i = 2; i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == marker && nth-- == 0) return i;
  return 0;
}

TEST_F(EngineJpegReaderTest, DamagedChunksEndTheWalkCleanly) {
  const size_t chunk1 = FindSegment(iccJpeg_, 0xE2, 0);
  const size_t chunk2 = FindSegment(iccJpeg_, 0xE2, 1);
  const size_t chunk3 = FindSegment(iccJpeg_, 0xE2, 2);
  ASSERT_TRUE(chunk1 > 0 && chunk2 > chunk1 && chunk3 > chunk2);
  // Lengths 0 and 1 are smaller than the length field itself, so no next segment can be worked out
  // from them and the walk ends with nothing. Length 2 is a valid empty segment and is stepped
  // over. The lambdas get the offsets of chunks 2 and 3 as arguments and capture that of chunk 1.
  const std::vector<DamageCase> cases = {
      {"cut inside chunk 2", [](const Bytes& f, size_t c2, size_t) { return Cut(f, c2 + 1000); }, {1}},
      {"cut inside chunk 2's length", [](const Bytes& f, size_t c2, size_t) { return Cut(f, c2 + 3); }, {1}},
      {"cut after chunk 2's marker", [](const Bytes& f, size_t c2, size_t) { return Cut(f, c2 + 2); }, {1}},
      {"chunk 3 runs past the end",
       [](const Bytes& f, size_t, size_t c3) {
         // Chunk 3 then announces 65535 bytes after its marker while only 9998 are left, so it is
         // incomplete and dropped.
         Bytes d = f;
         SetLength(d, c3, 0xFFFF);
         return Cut(d, c3 + 10000);
       },
       {1, 2}},
      {"chunk 2 shorter than its header",
       [](const Bytes& f, size_t c2, size_t c3) {
         // Six payload bytes cannot hold the 14 that open a chunk, so this segment is passed over,
         // but its length is sound and the walk still reaches chunk 3.
         Bytes d = Cut(f, c2);
         AppendSegment(d, 0xE2, {'I', 'C', 'C', '_', 'P', 'R'});
         d.insert(d.end(), f.begin() + long(c3), f.end());
         return d;
       },
       {1, 3}},
      {"length 0 before the chunks",
       [&](const Bytes& f, size_t, size_t) { return InsertedBeforeChunks(f, chunk1, {0xFF, 0xE2, 0, 0}); }, {}},
      {"length 1 before the chunks",
       [&](const Bytes& f, size_t, size_t) { return InsertedBeforeChunks(f, chunk1, {0xFF, 0xE2, 0, 1}); }, {}},
      {"empty APP2 before the chunks",
       [&](const Bytes& f, size_t, size_t) { return InsertedBeforeChunks(f, chunk1, {0xFF, 0xE2, 0, 2}); },
       {1, 2, 3}},
      {"nothing after the SOI", [](const Bytes& f, size_t, size_t) { return Cut(f, 2); }, {}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = Prefixed(9, c.make(iccJpeg_, chunk2, chunk3));
    img::TImgMemStream stream(block.data(), int64_t(block.size()));
    stream.Seek(9, img::soBeginning);
    img::TIOParamsVals walked;
    search::SearchEngineJpegReadICCProfile(stream, walked);
    EXPECT_EQ(stream.Position(), 9);
    EXPECT_TRUE(Profile(walked) == DataOf(chunks_, c.expected));

    EngineRead read;  // the whole read survives it too
    ReadAt(block, 9, read);
    // Several of these files end before their scan and have no picture to decode, so the profile
    // is compared and the abort flag is not.
    EXPECT_TRUE(Profile(read.params) == DataOf(chunks_, c.expected));
  }
}

TEST_F(EngineJpegReaderTest, StreamLengthMeasuresTheJpegInsideOtherData) {
  const Bytes plain = image_test::ReadFile(Fixture("plain.jpg"));
  const Bytes trailer(700, 0x42);
  struct Case {
    const char* name;
    size_t prefix;
    Bytes file;
    int64_t expected;
  };
  Bytes followed = plain;
  followed.insert(followed.end(), trailer.begin(), trailer.end());
  // Takes the EOI away along with the end of the scan, so only the end of the data can finish the
  // measure, and the expected length is all that is left.
  const Bytes cut(plain.begin(), plain.end() - 40);
  const std::vector<Case> cases = {
      {"alone", 0, plain, int64_t(plain.size())},
      {"followed by other data", 0, followed, int64_t(plain.size())},
      {"between other data", 53, followed, int64_t(plain.size())},
      {"with ICC chunks", 5, iccJpeg_, int64_t(iccJpeg_.size())},
      {"without its EOI", 11, cut, int64_t(cut.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = Prefixed(c.prefix, c.file);
    img::TImgMemStream stream(block.data(), int64_t(block.size()));
    stream.Seek(int64_t(c.prefix), img::soBeginning);
    EXPECT_EQ(search::SearchEngineJpegStreamLength(stream), c.expected);
    EXPECT_EQ(stream.Position(), int64_t(c.prefix));
    // The shared measure runs from the position the engine's measure put back, and must give the
    // same length.
    EXPECT_EQ(img::JpegStreamLength(stream), c.expected);
  }
}

TEST_F(EngineJpegReaderTest, StreamGoesBackAfterADeliveredExifThumbnail) {
  const std::string withThumbnail = Fixture("thumbnail.jpg");
  std::string output;
  // Works on a copy, because plain.jpg is shared by all tests of the suite.
  ASSERT_TRUE(image_test::RunCommand("cp '" + Fixture("plain.jpg") + "' '" + withThumbnail +
                                         "' && exiftool -q -overwrite_original '-ThumbnailImage<=" +
                                         Fixture("small.jpg") + "' '" + withThumbnail + "'",
                                     output))
      << output;
  const Bytes file = image_test::ReadFile(withThumbnail);
  for (size_t prefix : {size_t(0), size_t(23)}) {
    SCOPED_TRACE(prefix);
    const Bytes block = Prefixed(prefix, file);
    EngineRead engine, shared;
    // Set before the reads, since ReadAt passes params on as they are.
    engine.params.JpegUseExifThumbnail = shared.params.JpegUseExifThumbnail = true;
    ReadAt(block, int64_t(prefix), engine);
    ReadAt(block, int64_t(prefix), shared, SharedJpegRead);
    ASSERT_EQ(engine.abort, 0);
    EXPECT_EQ(engine.bitmap.Width(), 16);  // the thumbnail
    EXPECT_EQ(engine.params.ImageWidth, 64);  // the params describe the image
    // With a prefix of 23 this must be 23: back to the start of the JPEG, not of the stream.
    EXPECT_EQ(engine.positionAfter, int64_t(prefix));
    EXPECT_EQ(shared.bitmap.Width(), 16);
    EXPECT_NE(shared.positionAfter, int64_t(prefix));  // left where the preview pass stopped
  }
}

// A large JPEG made up as it is read, so that nobody holds all of it: SOI,
// the ICC chunks, 64 comment segments of 64 KB, a scan header, 8 MB of
// entropy-coded filler and EOI. Counts what its readers take.
class MadeUpJpeg : public img::TStream {
 public:
  // The chunks are laid out in memory once; what follows them is computed by At. There is no frame
  // header, so this file can be walked and measured but not decoded.
  explicit MadeUpJpeg(const std::vector<Segment>& chunks) {
    head_ = {0xFF, 0xD8};
    for (const Segment& s : chunks) AppendSegment(head_, s.marker, s.payload);
    AppendSegment(scanHeader_, 0xDA, {1, 1, 0, 0, 63, 0});
  }
  // Delivers what is left, up to count, and 0 bytes at or past the end, where the difference turns
  // zero or negative.
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(Size() - position_, 0, count);
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) out[i] = At(position_ + i);
    position_ += n;
    bytesRead += n;
    // Records the size asked for, not the size delivered, so an oversized request near the end
    // shows up too.
    largestRead = std::max(largestRead, count);
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, img::TSeekOrigin origin) override {
    if (origin == img::soBeginning) position_ = offset;
    if (origin == img::soCurrent) position_ += offset;
    if (origin == img::soEnd) position_ = Size() + offset;
    return position_;
  }
  // The same regions in the same order as At takes them; the two must change together. Behind the
  // head come 64 * 65537 + 10 + 8388608 + 2 = 12582988 bytes.
  int64_t Size() override { return HeadSize() + kComments * kCommentSize + int64_t(scanHeader_.size()) + kScan + 2; }
  void SetSize(int64_t) override {}
  int64_t HeadSize() const { return int64_t(head_.size()); }

  int64_t bytesRead = 0;
  int64_t largestRead = 0;

 private:
  static constexpr int64_t kComments = 64;
  // Two marker bytes plus 65535, the largest value a length field can hold.
  static constexpr int64_t kCommentSize = 65537;
  static constexpr int64_t kScan = 8 << 20;
  // Takes off one region after another, so offset counts from the start of the region being
  // tested. Offset HeadSize() + 65537 leaves 0 within its segment and gives the 0xFF that opens
  // the second comment. The offset must be below Size(), which the clamp in Read ensures.
  uint8_t At(int64_t offset) const {
    if (offset < HeadSize()) return head_[size_t(offset)];
    offset -= HeadSize();
    if (offset < kComments * kCommentSize) {
      static constexpr uint8_t kStart[4] = {0xFF, 0xFE, 0xFF, 0xFF};
      const int64_t inSegment = offset % kCommentSize;
      return inSegment < 4 ? kStart[inSegment] : 0x20;
    }
    offset -= kComments * kCommentSize;
    if (offset < int64_t(scanHeader_.size())) return scanHeader_[size_t(offset)];
    offset -= int64_t(scanHeader_.size());
    // The filler contains no 0xFF, so the first marker after the scan header is the EOI.
    if (offset < kScan) return 0x55;
    return offset == kScan ? 0xFF : 0xD9;
  }
  Bytes head_;
  Bytes scanHeader_;
  int64_t position_ = 0;
};

// The chunks announce a count of three, so the profile walk can stop at the third, whereas
// measuring has to get as far as the EOI. That is why only the walk has a limit on its total
// bytes, while both have one on the size of a single request.
TEST_F(EngineJpegReaderTest, LargeFileIsReadInBlocksAndOnlyAsFarAsNeeded) {
  MadeUpJpeg file(chunks_);
  img::TIOParamsVals params;
  search::SearchEngineJpegReadICCProfile(file, params);
  EXPECT_TRUE(Profile(params) == profile_);
  EXPECT_EQ(file.Position(), 0);
  EXPECT_LE(file.largestRead, search::kReadAheadSize);
  // The chunks, and not the comments after them.
  EXPECT_LE(file.bytesRead, file.HeadSize() + 2 * search::kReadAheadSize);

  // A new stream, so that its counters and position start from zero.
  MadeUpJpeg measured(chunks_);
  EXPECT_EQ(search::SearchEngineJpegStreamLength(measured), measured.Size());
  EXPECT_EQ(measured.Position(), 0);
  EXPECT_LE(measured.largestRead, search::kReadAheadSize);
}

}  // namespace
