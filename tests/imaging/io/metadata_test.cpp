// Metadata lists: JPEG markers, IPTC records (checked against exiftool in both
// directions), ICC holder, maker-note directory, Wang annotations, and the
// EXIF routines with stand-in TIFF procedures. Malformed blobs run under the
// sanitizers to show that nothing is read outside them.
#include "imaging/io/metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imaging/io/exif.h"
#include "imaging/io/io_params.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {
namespace metadata_test_local {  // apart from the names of the other sources of a unity batch

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// Copies the bytes one for one, embedded zeros included. A string that has to end in a zero byte
// must therefore be built with an explicit length, as in std::string("Photoshop 3.0\0", 14).
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

using lumora_test::ReadFileBytes;
using lumora_test::ToolOutput;
using lumora_test::WriteFileBytes;

// Asks the shell and uses its exit status; the output is thrown away. The name goes into the
// command line unquoted, so pass a plain program name.
bool HaveTool(const std::string& name) {
  return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X characters in the buffer it is given, so the pattern has to be a
    // writable string, and it holds the real folder name afterwards. If the call fails, path_
    // stays empty.
    std::string pattern = (fs::temp_directory_path() / "lumora-metadata-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    // The empty check skips the removal when no folder was made.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// --- markers ----------------------------------------------------------------------

TEST(MarkerList, KeepsCopiesInOrderAndFindsTypes) {
  TImgMarkerList list;
  // 65535 is the largest length a uint16_t can carry, so this marker sits at the upper limit of
  // AddMarker.
  Bytes big(65535);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  list.AddMarker(224, "JFIF", 4);
  list.AddMarker(254, big.data(), uint16_t(big.size()));
  list.AddMarker(225, "Exif", 4);
  // Byte 0 was 0 and is now 255. The list must still return 0 for it below, which shows that the
  // payload was copied in AddMarker.
  big[0] ^= 0xFF;  // the list holds its own copy

  ASSERT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.IndexOfType(254), 1);
  EXPECT_EQ(list.IndexOfType(237), -1);
  ASSERT_EQ(list.GetMarkerLength(1), 65535);
  EXPECT_EQ(list.GetMarkerData(1)[0], 0);
  // 65534 is 2 less than a multiple of 256, so the byte is -14 modulo 256, that is 242. A length
  // cut short would not reach this index.
  EXPECT_EQ(list.GetMarkerData(1)[65534], uint8_t(65534 * 7));

  // Replacing a marker by part of its own payload.
  list.SetMarker(0, 226, list.GetMarkerData(0) + 1, 3);
  // The source pointer lay inside the payload being replaced, so SetMarker may not give up the old
  // bytes before it has taken the new ones.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.GetMarkerData(0)), 3), "FIF");
  EXPECT_EQ(list.GetMarkerType(0), 226);

  // Removing index 1 moves the 225 marker from index 2 to 1. Index 7 does not exist, and deleting
  // it must change nothing.
  list.DeleteMarker(1);
  list.DeleteMarker(7);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetMarkerType(1), 225);
  EXPECT_EQ(list.GetMarkerData(9), nullptr);
  EXPECT_EQ(list.GetMarkerLength(-1), 0);

  // The target starts with a marker of its own, so a count of 2 after Assign shows replacing;
  // appending would give 3. Assigning null leaves the content as it was.
  TImgMarkerList copy;
  copy.AddMarker(1, "x", 1);
  copy.Assign(&list);
  EXPECT_EQ(copy.GetCount(), 2);
  copy.Assign(nullptr);
  EXPECT_EQ(copy.GetCount(), 2);
  list.Clear();
  // Read after the source list was cleared, so the copy must own its payloads.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.GetMarkerData(1)), 4), "Exif");
}

TEST(MarkerList, LengthIsAnUnsigned16BitNumber) {
  TImgMarkerList list;
  Bytes data(70000, 0xAB);
  // The cast happens at the call: 70000 becomes 70000 - 65536 = 4464 before the list sees it, and
  // only that many bytes count as payload.
  list.AddMarker(254, data.data(), uint16_t(data.size()));
  EXPECT_EQ(list.GetMarkerLength(0), 70000 - 65536);
}

// --- IPTC --------------------------------------------------------------------------

TEST(IptcList, VersionRecordAloneGivesThePrefixPadded) {
  TImgIPTCInfoList list;
  // The payload begins with a zero byte, so its size has to be passed; a string length would come
  // out as 0.
  list.AddRecord(2, 0, "\x00\x02", 2);
  const Bytes buffer = list.SaveToBuffer(false);
  // Tag byte, record 2, data set 0, length 2 and the two data bytes make 7 bytes, and a zero pads
  // them to 8. The writer puts a version record in front by itself, so the one held in the list
  // must not appear a second time.
  EXPECT_EQ(buffer, (Bytes{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00}));
  // A list without records gives no bytes at all, not even the Photoshop signature that was asked
  // for.
  EXPECT_TRUE(TImgIPTCInfoList().SaveToBuffer(true).empty());
}

TEST(IptcList, PhotoshopWrappingCarriesTheRecordSize) {
  TImgIPTCInfoList list;
  list.AddRecord(2, 25, "abc", 3);
  list.AddRecord(2, 26, "", 0);  // empty records are not written
  const Bytes buffer = list.SaveToBuffer(true);
  // 14 bytes of signature, 4 of "8BIM", 2 of resource id, 2 of empty name, 4 of size and 8 of
  // record data add up to 34. The wrapped form has no version record in front, unlike the plain
  // one.
  ASSERT_EQ(buffer.size(), 34u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 14), std::string("Photoshop 3.0\0", 14));
  EXPECT_EQ(std::string(buffer.begin() + 14, buffer.begin() + 18), "8BIM");
  EXPECT_EQ(buffer[18], 0x04);
  EXPECT_EQ(buffer[19], 0x04);
  // Two zero bytes are the empty, padded resource name; the next four are the size, high byte
  // first. The size counts the record header too: 5 + 3 = 8.
  EXPECT_EQ((Bytes(buffer.begin() + 20, buffer.begin() + 26)), (Bytes{0, 0, 0, 0, 0, 8}));
  EXPECT_EQ((Bytes(buffer.begin() + 26, buffer.end())), (Bytes{0x1C, 2, 25, 0, 3, 'a', 'b', 'c'}));
}

TEST(IptcList, LongRecordsUseTheExtendedLengthAndRoundTrip) {
  TImgIPTCInfoList list;
  Bytes caption(40000);
  for (size_t i = 0; i < caption.size(); ++i) caption[i] = uint8_t(i % 251);
  Bytes huge(70000, 'h');
  // 32767 is the largest length that fits the two length bytes with the top bit clear; that bit
  // marks the extended form.
  Bytes edge(32767, 'e');
  list.AddRecord(2, 120, caption.data(), int(caption.size()));
  list.AddRecord(2, 25, "key", 3);
  list.AddRecord(2, 202, huge.data(), int(huge.size()));
  list.AddRecord(2, 121, edge.data(), int(edge.size()));

  const Bytes buffer = list.SaveToBuffer(false);
  // The first 7 bytes are the version record. In 0x80 0x04 the top bit announces the extended form
  // and the rest says that four length bytes follow; 0x00009C40 is 40000.
  EXPECT_EQ((Bytes(buffer.begin() + 7, buffer.begin() + 16)),
            (Bytes{0x1C, 2, 120, 0x80, 0x04, 0x00, 0x00, 0x9C, 0x40}));
  // The records and the version prefix add up to an odd number of bytes, so this needs the padding
  // byte. The count of 5 below shows that the padding is not read back as a record.
  EXPECT_EQ(buffer.size() % 2, 0u);

  TImgIPTCInfoList read;
  read.LoadFromBuffer(buffer.data(), int64_t(buffer.size()));
  // Filling the list from a buffer does not count as a user's change; only later edits set the
  // flag.
  EXPECT_FALSE(read.UserChanged);
  ASSERT_EQ(read.GetCount(), 5);  // the version record comes first
  EXPECT_EQ(read.GetRecordNumber(0), 2);
  EXPECT_EQ(read.GetDataSet(0), 0);
  EXPECT_EQ(read.GetDataSet(1), 120);
  EXPECT_EQ(Bytes(read.GetData(1), read.GetData(1) + read.GetDataLength(1)), caption);
  EXPECT_EQ(read.GetText(2), "key");
  EXPECT_EQ(read.GetDataLength(3), 70000);
  EXPECT_EQ(read.GetDataLength(4), 32767);
}

TEST(IptcList, LoadSkipsToTheFirstRecordAndChangesSetTheFlag) {
  // Four bytes of junk stand before the first 0x1C. They are skipped, whereas a wrong byte after a
  // record ends the parse, as the malformed cases show.
  const Bytes buffer = {'j', 'u', 'n', 'k', 0x1C, 2, 5, 0, 2, 'h', 'i'};
  TImgIPTCInfoList list;
  list.LoadFromBuffer(buffer.data(), int64_t(buffer.size()));
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetText(0), "hi");
  EXPECT_FALSE(list.UserChanged);
  list.AddRecord(2, 5, "x", 1);
  EXPECT_TRUE(list.UserChanged);

  TImgIPTCInfoList copy;
  // Assign carries the change flag along with the records, and a null source leaves both as they
  // are.
  copy.Assign(&list);
  EXPECT_EQ(copy.GetCount(), 2);
  EXPECT_TRUE(copy.UserChanged);
  copy.Assign(nullptr);
  EXPECT_EQ(copy.GetCount(), 2);
}

TEST(IptcList, OtherPhotoshopResourcesAreNotTakenForRecords) {
  Bytes payload = ToBytes(std::string("Photoshop 3.0\0", 14));
  // A digest resource (0x0425) whose bytes look like a record, named "ab".
  const Bytes digest = {0x1C, 2, 25, 0, 4, 'f', 'a', 'k', 'e', 0, 0, 0, 0, 0, 0, 0};
  // The name field is a length byte of 2, "ab" and one padding zero, which makes four bytes. The
  // last four bytes are the size, 16. A parser that ignored the name padding would read the size
  // one byte too early.
  Bytes resource = {'8', 'B', 'I', 'M', 0x04, 0x25, 2, 'a', 'b', 0, 0, 0, 0, 16};
  resource.insert(resource.end(), digest.begin(), digest.end());
  payload.insert(payload.end(), resource.begin(), resource.end());
  // An odd-sized resource, padded.
  const Bytes odd = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 1, 0x1C, 0};
  payload.insert(payload.end(), odd.begin(), odd.end());
  const Bytes records = {0x1C, 2, 25, 0, 4, 'r', 'e', 'a', 'l'};
  // The size is 9, which is odd, yet no padding follows: the payload ends with the last record
  // byte, and the resource must still be accepted.
  const Bytes iptc = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, uint8_t(records.size())};
  payload.insert(payload.end(), iptc.begin(), iptc.end());
  payload.insert(payload.end(), records.begin(), records.end());

  TImgIPTCInfoList list;
  list.LoadFromBuffer(payload.data(), int64_t(payload.size()));
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetText(0), "real");
}

TEST(IptcList, MalformedRecordsEndTheParseKeepingEarlierOnes) {
  // One complete record goes before each tail, so a case checks two things: the tail adds no
  // record, and the record already read is kept.
  const Bytes good = {0x1C, 2, 25, 0, 1, 'k'};
  struct Case {
    // The name appears in the failure message. In "data past end" the header promises 9 bytes and
    // 2 follow; the "4 GB" length would be -1 in a signed 32-bit number and could slip past a
    // simple comparison.
    const char* name;
    Bytes tail;
  } cases[] = {
      {"header cut", {0x1C, 2, 25, 0}},
      {"data past end", {0x1C, 2, 25, 0, 9, 'a', 'b'}},
      {"extended, no length bytes", {0x1C, 2, 25, 0x80, 0x00}},
      {"extended, five length bytes", {0x1C, 2, 25, 0x80, 0x05, 0, 0, 0, 0, 1, 'x'}},
      {"extended, length bytes cut", {0x1C, 2, 25, 0x80, 0x04, 0, 0}},
      {"extended, 4 GB length", {0x1C, 2, 25, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}},
      {"extended, length past end", {0x1C, 2, 25, 0x80, 0x04, 0, 0, 0x9C, 0x40, 'x'}},
      {"other byte", {0x1B, 2, 25, 0, 1, 'x'}},
  };
  for (const Case& c : cases) {
    Bytes blob = good;
    blob.insert(blob.end(), c.tail.begin(), c.tail.end());
    // An exact-size heap copy, so that any read past the end is caught.
    auto exact = std::make_unique<uint8_t[]>(blob.size());
    std::memcpy(exact.get(), blob.data(), blob.size());
    TImgIPTCInfoList list;
    list.LoadFromBuffer(exact.get(), int64_t(blob.size()));
    ASSERT_EQ(list.GetCount(), 1) << c.name;
    EXPECT_EQ(list.GetText(0), "k") << c.name;
  }
}

TEST(IptcList, EveryTruncationOfAValidBufferIsSafe) {
  TImgIPTCInfoList list;
  list.AddRecord(2, 25, "one", 3);
  Bytes long_(33000, 'z');
  list.AddRecord(2, 120, long_.data(), int(long_.size()));
  list.AddRecord(2, 25, "two", 3);
  const Bytes buffer = list.SaveToBuffer(true);
  // Short lengths are tried one by one, which cuts inside the signature (14 bytes), the resource
  // header (up to 26), the first record (up to 34) and the extended header after it. Inside the
  // long run of equal bytes, large strides are enough.
  for (size_t n = 0; n <= buffer.size(); n += (n < 64 || n + 64 > buffer.size()) ? 1 : 997) {
    auto exact = std::make_unique<uint8_t[]>(n + 1);
    if (n > 0) std::memcpy(exact.get(), buffer.data(), n);
    TImgIPTCInfoList read;
    read.LoadFromBuffer(exact.get(), int64_t(n));
    // Three records were added, and the bound leaves room for a version record. A cut buffer may
    // give fewer.
    EXPECT_LE(read.GetCount(), 4) << n;
  }
}

// The APP13 resource 0x0404 of a JPEG file, found by walking the segments and
// the Photoshop resource blocks.
Bytes IptcResourceOfJpeg(const Bytes& file) {
  // Skips the two-byte start-of-image marker, which has no length field.
  size_t pos = 2;
  while (pos + 4 <= file.size() && file[pos] == 0xFF) {
    const uint8_t marker = file[pos + 1];
    // The length is big-endian and counts its own two bytes but not the marker. Hence the payload
    // runs from pos + 4 to pos + 2 + length, and the next segment starts where it ends.
    const size_t length = size_t(file[pos + 2]) << 8 | file[pos + 3];
    if (marker == 0xED && pos + 2 + length <= file.size()) {
      const Bytes segment(file.begin() + long(pos) + 4, file.begin() + long(pos + 2 + length));
      size_t r = 14;  // "Photoshop 3.0\0"
      // 12 bytes are the smallest resource header: signature 4, id 2, empty name 2, size 4.
      while (r + 12 <= segment.size() && std::memcmp(&segment[r], "8BIM", 4) == 0) {
        const int id = segment[r + 4] << 8 | segment[r + 5];
        size_t nameLength = segment[r + 6];
        // The length byte and the name together are rounded up to an even count. Name lengths 0
        // and 1 both take 2 bytes, length 2 takes 4.
        size_t p = r + 6 + ((nameLength + 2) & ~size_t(1));
        const size_t size = size_t(segment[p]) << 24 | size_t(segment[p + 1]) << 16 |
                            size_t(segment[p + 2]) << 8 | segment[p + 3];
        p += 4;
        if (id == 0x0404) return Bytes(segment.begin() + long(p), segment.begin() + long(p + size));
        // Resource data of odd size is followed by a padding byte that the size does not count.
        r = p + size + (size & 1);
      }
    }
    // After the start-of-scan marker comes compressed image data without segment lengths, so the
    // walk cannot go on from there.
    if (marker == 0xDA) break;
    pos += 2 + length;
  }
  // An empty result means that no such resource was found; the caller asserts on it.
  return {};
}

TEST(IptcList, ReadsWhatExiftoolWritesAndExiftoolReadsWhatWeWrite) {
  LUMORA_REQUIRE_TOOL(HaveTool("exiftool"), "libimage-exiftool-perl");
  LUMORA_REQUIRE_TOOL(HaveTool("convert"), "imagemagick");
  TempFolder folder;
  const fs::path plain = folder.path() / "plain.jpg";
  const fs::path tagged = folder.path() / "tagged.jpg";
  const fs::path caption = folder.path() / "caption.txt";
  ASSERT_EQ(system(("convert -size 8x8 xc:orange " + plain.string()).c_str()), 0);
  // The untagged picture is kept, because the second half of the test inserts its own segment into
  // it.
  fs::copy_file(plain, tagged);
  WriteFileBytes(caption, Bytes(40000, 'c'));
  // The caption comes from a file through exiftool's <= syntax, quoted so that the shell does not
  // take < for a redirection. The -m option lets exiftool write a caption this long, which it
  // would otherwise cut.
  ASSERT_EQ(system(("exiftool -q -m -overwrite_original -IPTC:Keywords=one -IPTC:Keywords=two "
                    "-IPTC:By-line=me '-IPTC:Caption-Abstract<=" +
                    caption.string() + "' " + tagged.string())
                       .c_str()),
            0);

  const Bytes resource = IptcResourceOfJpeg(ReadFileBytes(tagged));
  ASSERT_FALSE(resource.empty());
  TImgIPTCInfoList list;
  list.LoadFromBuffer(resource.data(), int64_t(resource.size()));
  std::vector<std::string> keywords;
  // -1 tells a missing caption from one of length 0.
  int captionLength = -1;
  for (int i = 0; i < list.GetCount(); ++i) {
    if (list.GetRecordNumber(i) == 2 && list.GetDataSet(i) == 25) keywords.push_back(list.GetText(i));
    if (list.GetRecordNumber(i) == 2 && list.GetDataSet(i) == 120) captionLength = list.GetDataLength(i);
  }
  EXPECT_EQ(keywords, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(captionLength, 40000);

  // Our Photoshop wrapping, put into a fresh file as its APP13 segment.
  list.AddRecord(2, 25, "three", 5);
  const Bytes app13 = list.SaveToBuffer(true);
  // The segment's length field ends at 65535 and includes its own two bytes, which leaves 65533
  // for the payload.
  ASSERT_LE(app13.size(), 65533u);
  Bytes file = ReadFileBytes(plain);
  Bytes segment = {0xFF, 0xED, uint8_t((app13.size() + 2) >> 8), uint8_t(app13.size() + 2)};
  segment.insert(segment.end(), app13.begin(), app13.end());
  // Position 2 is right behind the start-of-image marker, so the new segment comes before those
  // already in the file.
  file.insert(file.begin() + 2, segment.begin(), segment.end());
  const fs::path ours = folder.path() / "ours.jpg";
  WriteFileBytes(ours, file);
  // exiftool prints the bare values with -s3 and joins a list with the -sep text. The expected
  // order is the two keywords loaded from the tagged file, then the one added here.
  EXPECT_EQ(ToolOutput("exiftool -s3 -sep , -IPTC:Keywords " + ours.string()), "one,two,three\n");
  EXPECT_EQ(ToolOutput("exiftool -s3 -IPTC:By-line " + ours.string()), "me\n");
  EXPECT_EQ(ToolOutput("exiftool -s3 -IPTC:Caption-Abstract " + ours.string()), std::string(40000, 'c') + "\n");
}

// --- ICC and maker note ------------------------------------------------------------

TEST(IccHolder, CarriesACopyOfTheProfile) {
  Bytes profile(3000);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i);
  TImgICC icc;
  icc.LoadFromBuffer(profile.data(), int64_t(profile.size()));
  // Changed after loading: the holder must still return the old value 0.
  profile[0] = 99;
  ASSERT_EQ(icc.GetLength(), 3000);
  EXPECT_EQ(icc.GetData()[0], 0);
  TImgICC copy;
  copy.Assign(&icc);
  icc.Clear();
  EXPECT_TRUE(icc.IsEmpty());
  EXPECT_EQ(icc.GetData(), nullptr);
  EXPECT_EQ(copy.GetLength(), 3000);
  // 2999 modulo 256 is 183. Reading it after the source was cleared shows that the copy has its
  // own data.
  EXPECT_EQ(copy.GetData()[2999], uint8_t(2999));
  // A null pointer empties the holder even with a length of 5; the former profile does not stay
  // behind.
  copy.LoadFromBuffer(nullptr, 5);
  EXPECT_TRUE(copy.IsEmpty());
}

TEST(TagsHandler, ParsesOnlyTheEntriesInsideTheStream) {
  TImgTagsHandler handler;
  // Count 5, but only two entries follow.
  const Bytes directory = {5, 0,                                              //
                           0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0,    //
                           0x10, 0x01, 3, 0, 1, 0, 0, 0, 9, 0, 0, 0,          //
                           0xAA};
  // After the two count bytes 25 bytes remain. An entry takes 12 (tag 2, type 2, count 4, value 4,
  // low byte first), so two fit and the last byte is left over.
  handler.Data.Write(directory.data(), int64_t(directory.size()));
  handler.ParseDirectory();
  // TagCount is the number of entries really parsed, not the 5 that the directory claims. Code
  // that loops up to TagCount therefore stays within Entries.
  ASSERT_EQ(handler.TagCount, 2);
  EXPECT_EQ(handler.Entries[0].Tag, 0x010F);
  EXPECT_EQ(handler.Entries[0].Type, 2);
  EXPECT_EQ(handler.Entries[0].Count, 4u);
  EXPECT_EQ(handler.Entries[1].ValueOrOffset, 9u);

  TImgTagsHandler copy;
  copy.CopyFrom(handler);
  EXPECT_EQ(copy.TagCount, 2);
  EXPECT_EQ(copy.Data.Data(), handler.Data.Data());
  handler.Clear();
  EXPECT_EQ(handler.TagCount, 0);
  EXPECT_TRUE(handler.Data.Data().empty());

  TImgTagsHandler one;
  // One byte is not even a complete entry count, so the directory must come out empty.
  one.Data.Write("\x01", 1);
  one.ParseDirectory();
  EXPECT_EQ(one.TagCount, 0);
}

// --- annotations ------------------------------------------------------------------------

void SetInt32(std::array<uint8_t, WangMarkAttributesSize>& attributes, int offset, int32_t value) {
  // Stores the low byte first. The shift works on the unsigned value, which gives negative numbers
  // their two's complement bytes.
  for (int i = 0; i < 4; ++i) attributes[size_t(offset + i)] = uint8_t(uint32_t(value) >> (8 * i));
}

TImgImagingObject& AddMark(TImgImagingAnnot& annotations, int32_t type) {
  TImgImagingObject& object = annotations.Add();
  object.HasAttributes = true;
  SetInt32(object.Attributes, 0, type);
  SetInt32(object.Attributes, 4, 10);  // bounds, left
  object.Attributes[163] = 0x5A;       // last byte, kept verbatim
  return object;
}

// Builds four marks that differ in what follows their attributes: points, text with a font height,
// nothing, and an image. The tests below rely on this order and on these values.
TImgImagingAnnot SampleAnnotations() {
  TImgImagingAnnot annotations;
  // The negative coordinate checks that points are stored and read back as signed numbers.
  AddMark(annotations, imkFreehandLine).Points = {{1, 2}, {30, -4}, {7, 8}};
  TImgImagingObject& text = AddMark(annotations, imkTypedText);
  text.Text = "Hello";
  text.HasText = true;
  text.SetFontHeight(-12);
  AddMark(annotations, imkFilledRect);
  TImgImagingObject& image = AddMark(annotations, imkImageEmbedded);
  image.Image = std::make_unique<TImgBitmap>();
  image.Image->Allocate(3, 2, imgBGR24);
  // Three pixels of three bytes make 9 bytes per row. The values are 1 to 9 in row 0 and 11 to 19
  // in row 1, so a swapped row or a shifted byte shows up.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 9; ++x) image.Image->GetScanline(y)[x] = uint8_t(10 * y + x + 1);
  return annotations;
}

int32_t Int32At(const Bytes& data, size_t offset) {
  // The bytes are joined as unsigned numbers, so that moving the fourth one into the top bits does
  // not overflow a signed int.
  return int32_t(uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 | uint32_t(data[offset + 2]) << 16 |
                 uint32_t(data[offset + 3]) << 24);
}

TEST(WangAnnotations, WriterLaysOutHeaderAndDefaultBlocks) {
  EXPECT_TRUE(SaveWangAnnotations(TImgImagingAnnot()).empty());
  const Bytes data = SaveWangAnnotations(SampleAnnotations());
  ASSERT_GT(data.size(), 64u);
  EXPECT_EQ(Int32At(data, 0), 0);
  EXPECT_EQ(Int32At(data, 4), 1);
  // Type 2 block "OiGroup" with the text "0": 8-byte name, size, data.
  EXPECT_EQ(Int32At(data, 8), 2);
  // The block size covers name, inner size and data, 14 in all. Behind the 8-byte file header and
  // this block's own 8 bytes of type and size, the next block begins at 8 + 8 + 14 = 30.
  EXPECT_EQ(Int32At(data, 12), 8 + 4 + 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[16]), 8), std::string("OiGroup\0", 8));
  EXPECT_EQ(Int32At(data, 24), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[28]), 2), std::string("0\0", 2));
  EXPECT_EQ(Int32At(data, 30), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[38]), 7), "OiIndex");
  // The first mark's attributes block.
  EXPECT_EQ(Int32At(data, 52), 5);
  EXPECT_EQ(Int32At(data, 56), WangMarkAttributesSize);
  EXPECT_EQ(Int32At(data, 60), imkFreehandLine);
}

TEST(WangAnnotations, RoundTripKeepsMarksPointsTextAndImage) {
  const TImgImagingAnnot original = SampleAnnotations();
  const Bytes data = SaveWangAnnotations(original);
  TImgImagingAnnot read;
  // If the load appended instead of replacing, the count below would be 5.
  read.Add();  // replaced by the load
  ASSERT_TRUE(LoadWangAnnotations(read, data.data(), int64_t(data.size())));
  EXPECT_FALSE(read.Changed);
  ASSERT_EQ(read.Count(), 4);
  EXPECT_EQ(read.Objects[0]->Attributes, original.Objects[0]->Attributes);
  ASSERT_EQ(read.Objects[0]->Points.size(), 3u);
  EXPECT_EQ(read.Objects[0]->Points[1].X, 30);
  EXPECT_EQ(read.Objects[0]->Points[1].Y, -4);
  EXPECT_EQ(read.Objects[1]->Text, "Hello");
  // Written at 72000 / 96 = 750 per inch; read back as -Round(96 * h / 72).
  EXPECT_EQ(read.Objects[1]->FontHeight(), 16);
  EXPECT_EQ(read.Objects[2]->MarkType(), imkFilledRect);
  EXPECT_TRUE(read.Objects[2]->Points.empty());
  ASSERT_NE(read.Objects[3]->Image, nullptr);
  TImgBitmap& image = *read.Objects[3]->Image;
  ASSERT_EQ(image.Width(), 3);
  ASSERT_EQ(image.Height(), 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(image.GetScanline(y)[x], uint8_t(10 * y + x + 1)) << x << "," << y;

  TImgImagingAnnot copy;
  copy.Assign(&read);
  read.Clear();
  ASSERT_EQ(copy.Count(), 4);
  // Row 1, byte 8 holds 10 + 8 + 1 = 19, read after the source was cleared, so the copy needs a
  // bitmap of its own.
  EXPECT_EQ(copy.Objects[3]->Image->GetScanline(1)[8], 19);
  // Empty input counts as sound: the call returns true and removes the marks that were there.
  EXPECT_TRUE(LoadWangAnnotations(copy, nullptr, 0));
  EXPECT_EQ(copy.Count(), 0);
}

// A small blob built block by block, for the malformed cases.
struct BlobBuilder {
  // The same two leading integers that the writer test expects, 0 and 1, so that a case fails
  // because of its blocks and not because of the header.
  Bytes data = {0, 0, 0, 0, 1, 0, 0, 0};
  void Int32(int32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  }
  // Stands for "use the real body size". It cannot be -1 or a similar small number, because one
  // case declares a size of -8 on purpose.
  static constexpr int32_t BodySize = INT32_MIN;
  void Block(int32_t type, const Bytes& body, int32_t declaredSize = BodySize) {
    Int32(type);
    Int32(declaredSize != BodySize ? declaredSize : int32_t(body.size()));
    data.insert(data.end(), body.begin(), body.end());
  }
  // Builds the inside of a named block: eight name bytes filled up with zeros, the data size, the
  // data. A negative declaredSize means the real size, so this helper can declare sizes that are
  // too large but not negative ones. A full eight-letter name such as "OiAnoDat" has no closing
  // zero.
  static Bytes Named(const char* name, const Bytes& body, int32_t declaredSize = -1) {
    Bytes out(8, 0);
    std::memcpy(out.data(), name, std::min<size_t>(8, std::strlen(name)));
    const int32_t size = declaredSize >= 0 ? declaredSize : int32_t(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(size) >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  static Bytes Attributes(int32_t type) {
    Bytes out(WangMarkAttributesSize, 0);
    // Only the low byte of the type is set, which is enough for types below 256.
    out[0] = uint8_t(type);
    return out;
  }
  static Bytes Ints(std::initializer_list<int32_t> values) {
    BlobBuilder b;
    // Drops the file header that a new builder starts with, so that only the integers remain.
    b.data.clear();
    for (int32_t v : values) b.Int32(v);
    return b.data;
  }
};

TEST(WangAnnotations, MalformedBlobsAreDroppedWithoutReadingOutside) {
  struct Case {
    const char* name;
    std::function<void(BlobBuilder&)> build;
    // A mark comes into being with its attributes block (type 5). Damage in that block leaves 0
    // marks, while damage in the named block after it keeps the mark and loses only the extra
    // data.
    int marksKept;
    // The expected return value of the load. It is false for each damaged blob here, even when a
    // mark is kept, and true for the unknown block type.
    bool sound;
  } cases[] = {
      {"block size negative", [](BlobBuilder& b) { b.Block(5, BlobBuilder::Attributes(5), -8); }, 0, false},
      {"block size past end", [](BlobBuilder& b) { b.Block(5, BlobBuilder::Attributes(5), 100000); }, 0, false},
      {"attributes short", [](BlobBuilder& b) { b.Block(5, Bytes(100, 0)); }, 0, false},
      {"block header cut", [](BlobBuilder& b) { b.data.insert(b.data.end(), {5, 0, 0}); }, 0, false},
      {"named size past block",
       [](BlobBuilder& b) {
         b.Block(5, BlobBuilder::Attributes(imkStraightLine));
         // The outer block size is right; only the inner size of 5000 reaches past the 16 data
         // bytes.
         b.Block(6, BlobBuilder::Named("OiAnoDat", BlobBuilder::Ints({2, 2, 1, 1}), 5000));
       },
       1, false},
      {"named header cut",
       [](BlobBuilder& b) {
         b.Block(5, BlobBuilder::Attributes(imkHollowRect));
         b.Block(6, Bytes{'O', 'i'});
       },
       1, false},
      {"point count past data",
       [](BlobBuilder& b) {
         b.Block(5, BlobBuilder::Attributes(imkFreehandLine));
         // At eight bytes a point, 0x10000000 points need 0x80000000 bytes, which no longer fits a
         // signed 32-bit number. A size check done in 32 bits could pass by mistake.
         b.Block(6, BlobBuilder::Named("OiAnoDat", BlobBuilder::Ints({2, 0x10000000, 1, 1})));
       },
       1, false},
      {"point count negative",
       [](BlobBuilder& b) {
         b.Block(5, BlobBuilder::Attributes(imkFreehandLine));
         b.Block(6, BlobBuilder::Named("OiAnoDat", BlobBuilder::Ints({2, -3})));
       },
       1, false},
      {"text scale zero",
       [](BlobBuilder& b) {
         b.Block(5, BlobBuilder::Attributes(imkTypedText));
         Bytes text = BlobBuilder::Ints({0, 1000, 0, 2});
         // The text ends with the last byte of the blob, so code that looks for a closing zero
         // would read beyond the heap copy.
         text.insert(text.end(), {'h', 'i'});  // no zero byte either
         b.Block(6, BlobBuilder::Named("OiAnText", text));
       },
       1, false},
      {"text block short",
       [](BlobBuilder& b) {
         b.Block(5, BlobBuilder::Attributes(imkTypedText));
         b.Block(6, BlobBuilder::Named("OiAnText", Bytes{1, 2, 3}));
       },
       1, false},
      {"broken embedded image",
       [](BlobBuilder& b) {
         b.Block(5, BlobBuilder::Attributes(imkImageEmbedded));
         // A bitmap header of 40 bytes that announces 100000 x 100000 pixels; 0x00180001 packs 1
         // plane and 24 bits. The pixels would take 30,000,000,000 bytes, and none follow.
         Bytes dib = BlobBuilder::Ints({40, 100000, 100000, 0x00180001, 0, 0, 0, 0, 0, 0});
         b.Block(6, BlobBuilder::Named("OiDIB", dib));
       },
       1, false},
      {"unknown block skipped",
       [](BlobBuilder& b) {
         // The unknown type is passed over by its declared size, so the mark behind it must still
         // be found.
         b.Block(99, Bytes(12, 0xEE));
         b.Block(5, BlobBuilder::Attributes(imkHollowRect));
       },
       1, true},
  };
  for (const Case& c : cases) {
    BlobBuilder builder;
    c.build(builder);
    auto exact = std::make_unique<uint8_t[]>(builder.data.size());
    std::memcpy(exact.get(), builder.data.data(), builder.data.size());
    TImgImagingAnnot annotations;
    EXPECT_EQ(LoadWangAnnotations(annotations, exact.get(), int64_t(builder.data.size())), c.sound) << c.name;
    EXPECT_EQ(annotations.Count(), c.marksKept) << c.name;
  }
}

TEST(WangAnnotations, TruncatedAndScrambledCopiesOfAValidBlobAreSafe) {
  const Bytes data = SaveWangAnnotations(SampleAnnotations());
  // Each shorter length is tried, down to 0. At least one byte is allocated so that the pointer is
  // usable in that case as well.
  for (size_t n = 0; n < data.size(); ++n) {
    auto exact = std::make_unique<uint8_t[]>(std::max<size_t>(n, 1));
    if (n > 0) std::memcpy(exact.get(), data.data(), n);
    TImgImagingAnnot annotations;
    LoadWangAnnotations(annotations, exact.get(), int64_t(n));
    EXPECT_LE(annotations.Count(), 4);
  }
  // The fixed seed gives the same damaged blobs on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    auto exact = std::make_unique<uint8_t[]>(data.size());
    std::memcpy(exact.get(), data.data(), data.size());
    for (int flips = 0; flips < 4; ++flips)
      exact[random() % data.size()] = uint8_t(random());
    TImgImagingAnnot annotations;
    LoadWangAnnotations(annotations, exact.get(), int64_t(data.size()));
    // The limit is above the four marks of the sample, because a changed byte can turn another
    // block's type into that of an attributes block.
    EXPECT_LE(annotations.Count(), 8);
  }
}

// --- EXIF with stand-in TIFF procedures ----------------------------------------------------

struct FakeTiff {
  // -1 means that the reader was not called, while 0 means that it was called with an empty
  // stream. The tests tell these two apart.
  static inline int64_t lastStreamSize = -1;
  static inline bool readerFinds = true;
  static inline std::vector<int> imagesAsked;

  static bool ReadParams(TStream& stream, TIOParamsVals& params) {
    lastStreamSize = stream.Size();
    if (!readerFinds) return false;
    params.ExifMake = "Maker";
    params.TiffImageDescription = "described";
    // Both descriptions are filled with different texts, so a test can see which one ends up in
    // the EXIF field.
    params.ExifImageDescription = "not this";
    params.SetExifOrientation(6);
    // The fraction is there on purpose: the tests expect 72 after the value has gone through the
    // whole-number dots per inch.
    params.ExifXResolution = 72.5;
    params.ExifYResolution = 180;
    params.SetExifIsoSpeedRating(0, 200);
    params.ExifMakerNote.Data.Write("\x00\x00", 2);
    return true;
  }
  // Image 0 is black, image 1 a 4 x 2 grey ramp.
  static bool ReadImage(TStream&, TIOParamsVals& params, TImgBitmap& bitmap) {
    imagesAsked.push_back(params.TiffImageIndex);
    if (!bitmap.Allocate(4, 2, imgGray8)) return false;
    if (params.TiffImageIndex == 1)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) bitmap.GetScanline(y)[x] = uint8_t(1 + x + 4 * y);
    return true;
  }
  static void WriteExif(TIOParamsVals& params, TStream& stream) {
    stream.Write(params.ExifMake.data(), int64_t(params.ExifMake.size()));
  }
};

class ExifRoutines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The procedures are global state. They are saved here and put back in TearDown, so that tests
    // outside this fixture find them unchanged.
    saved_ = GetExifTiffProcs();
    SetExifTiffProcs(TExifTiffProcs{&FakeTiff::ReadParams, &FakeTiff::ReadImage, &FakeTiff::WriteExif});
    FakeTiff::readerFinds = true;
    FakeTiff::lastStreamSize = -1;
    FakeTiff::imagesAsked.clear();
  }
  void TearDown() override { SetExifTiffProcs(saved_); }
  TExifTiffProcs saved_;
};

TEST_F(ExifRoutines, App1BlockFillsFieldsAndUprightThumbnail) {
  const Bytes block = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
  TIOParamsVals params;
  ASSERT_TRUE(LoadExifFromApp1(block.data(), int64_t(block.size()), params));
  // 14 bytes less the six of "Exif" and two zeros: the reader gets a stream that starts at the
  // TIFF header.
  EXPECT_EQ(FakeTiff::lastStreamSize, 8);
  EXPECT_TRUE(params.HasExif);
  EXPECT_EQ(params.ExifMake, "Maker");
  EXPECT_EQ(params.ExifImageDescription, "described");
  EXPECT_EQ(params.TiffOrientation, 6);
  EXPECT_EQ(params.DotsPerInchX, 72);
  // Not the 72.5 that the reader delivered: the fraction is lost in both fields, while the whole
  // number 180 passes unchanged.
  EXPECT_EQ(params.ExifXResolution, 72.0);
  EXPECT_EQ(params.DotsPerInchY, 180);
  EXPECT_EQ(params.GetExifIsoSpeedRating(0), 200);
  EXPECT_EQ(params.ExifMakerNote.Data.Data().size(), 2u);
  // The thumbnail is looked for in image 1 only; the raw container route further down starts at
  // image 0.
  EXPECT_EQ(FakeTiff::imagesAsked, std::vector<int>{1});
  // Orientation 6 turns the 4 x 2 thumbnail clockwise: the top row is the
  // left column read from bottom to top.
  ASSERT_NE(params.ExifThumbnail, nullptr);
  TImgBitmap& thumbnail = *params.ExifThumbnail;
  ASSERT_EQ(thumbnail.Width(), 2);
  ASSERT_EQ(thumbnail.Height(), 4);
  // The ramp 1 2 3 4 / 5 6 7 8 becomes 5 1 / 6 2 / 7 3 / 8 4.
  EXPECT_EQ(thumbnail.GetScanline(0)[0], 5);
  EXPECT_EQ(thumbnail.GetScanline(0)[1], 1);
  EXPECT_EQ(thumbnail.GetScanline(3)[0], 8);
}

TEST_F(ExifRoutines, ThumbnailCanBeDeferred) {
  const Bytes block = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0};
  TIOParamsVals params;
  // The last argument puts off the thumbnail: no image is read, but an empty bitmap object is
  // there as a sign that it can be loaded later.
  ASSERT_TRUE(LoadExifFromApp1(block.data(), int64_t(block.size()), params, false));
  EXPECT_TRUE(FakeTiff::imagesAsked.empty());
  ASSERT_NE(params.ExifThumbnail, nullptr);
  EXPECT_TRUE(params.ExifThumbnail->IsEmpty());
  EXPECT_TRUE(LoadExifThumbnailFromApp1(block.data(), int64_t(block.size()), params));
  // The width is 2 and not 4, so the later load turns the thumbnail as well.
  EXPECT_EQ(params.ExifThumbnail->Width(), 2);
}

TEST_F(ExifRoutines, OnlyExifBlocksAreRead) {
  struct Case {
    const char* name;
    Bytes block;
  } cases[] = {
      {"empty", {}},
      {"Exif without zeros", {'E', 'x', 'i', 'f'}},
      {"five bytes", {'E', 'x', 'i', 'f', 0}},
      {"second zero missing", {'E', 'x', 'i', 'f', 0, 1, 'M', 'M'}},
      {"other text", {'h', 't', 't', 'p', ':', '/', '/'}},
  };
  for (const Case& c : cases) {
    auto exact = std::make_unique<uint8_t[]>(std::max<size_t>(c.block.size(), 1));
    if (!c.block.empty()) std::memcpy(exact.get(), c.block.data(), c.block.size());
    TIOParamsVals params;
    EXPECT_FALSE(LoadExifFromApp1(exact.get(), int64_t(c.block.size()), params)) << c.name;
    EXPECT_FALSE(params.HasExif) << c.name;
    // Still -1: these blocks are refused by their signature alone, before the TIFF reader is
    // called.
    EXPECT_EQ(FakeTiff::lastStreamSize, -1) << c.name;
  }
  TIOParamsVals params;
  EXPECT_FALSE(LoadExifFromApp1(nullptr, 100, params));

  // A signature with nothing readable behind it is not EXIF either.
  FakeTiff::readerFinds = false;
  const Bytes bare = {'E', 'x', 'i', 'f', 0, 0};
  EXPECT_FALSE(LoadExifFromApp1(bare.data(), int64_t(bare.size()), params));
  // 0 and not -1: the signature was accepted and the reader ran on an empty stream. Its answer
  // decides, so HasExif stays false.
  EXPECT_EQ(FakeTiff::lastStreamSize, 0);
  EXPECT_FALSE(params.HasExif);
}

TEST_F(ExifRoutines, WithoutTiffCodecNothingIsFoundOrWritten) {
  SetExifTiffProcs(TExifTiffProcs{});
  const Bytes block = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
  TIOParamsVals params;
  EXPECT_FALSE(LoadExifFromApp1(block.data(), int64_t(block.size()), params));
  EXPECT_TRUE(SaveExifToBuffer(params).empty());
  TImgMemStream stream(block.data() + 6, 8);
  EXPECT_FALSE(LoadExifFromTiff(stream, params));
}

TEST_F(ExifRoutines, SaveWrapsTheTiffStructure) {
  TIOParamsVals params;
  params.ExifMake = "Cam";
  EXPECT_EQ(SaveExifToBuffer(params), (Bytes{'E', 'x', 'i', 'f', 0, 0, 'C', 'a', 'm'}));
}

TEST_F(ExifRoutines, RawContainerFallsBackToTheSecondImageAndRestoresThePosition) {
  const Bytes container(64, 0);
  TImgMemStream stream(container.data(), int64_t(container.size()));
  // A start other than 0 is needed here, since a routine that simply rewinds would pass a test
  // that begins at 0.
  stream.Seek(10, soBeginning);
  TIOParamsVals params;
  EXPECT_TRUE(LoadExifFromTiff(stream, params));
  EXPECT_EQ(stream.Position(), 10);
  EXPECT_TRUE(params.HasExif);
  // Image 0 is read first, but it is entirely black and is not taken as a preview, so image 1 is
  // tried next.
  EXPECT_EQ(FakeTiff::imagesAsked, (std::vector<int>{0, 1}));
  ASSERT_NE(params.ExifThumbnail, nullptr);
  EXPECT_EQ(params.ExifThumbnail->Width(), 4) << "no orientation applied to a raw preview";
  EXPECT_EQ(params.ExifThumbnail->GetScanline(1)[3], 8);
}

TEST_F(ExifRoutines, CopyExifGoesThroughTheSetters) {
  TIOParamsVals source;
  source.SetExifOrientation(8);
  // Values chosen so that a plain field copy would fail: the resolution has a fraction, and the
  // two descriptions differ.
  source.ExifXResolution = 96.9;
  source.ExifYResolution = 0;
  source.TiffImageDescription = "from tiff";
  source.ExifImageDescription = "from exif";
  source.ExifFNumber = 2.8;
  source.HasExif = true;
  source.GetExifThumbnail().Allocate(1, 1, imgGray8);
  TIOParamsVals destination;
  CopyExif(source, destination);
  EXPECT_EQ(destination.TiffOrientation, 8);
  EXPECT_EQ(destination.DotsPerInchX, 96);
  EXPECT_EQ(destination.ExifXResolution, 96.0);
  EXPECT_EQ(destination.ExifImageDescription, "from tiff");
  EXPECT_EQ(destination.ExifFNumber, 2.8);
  // The flag and the thumbnail stay behind; only the EXIF field values are carried over.
  EXPECT_FALSE(destination.HasExif);
  EXPECT_EQ(destination.ExifThumbnail, nullptr);
}

TEST(FindTiffHeader, FindsTheFirstPlausibleHeaderAndRestoresThePosition) {
  struct Case {
    const char* name;
    Bytes data;
    int64_t start;
    // Counted from the start position and not from the beginning of the stream: a header at byte 2
    // with start 2 gives 0. The value -1 means that none was found. The offset inside the header
    // counts too: 0x1000 in a 9-byte stream rules the candidate out.
    int64_t expected;
  } cases[] = {
      {"big-endian at start", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}, 0, 0},
      {"little-endian after junk", {'x', 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, 0, 1},
      {"Olympus variant", {'I', 'I', 'R', 'O', 8, 0, 0, 0, 0}, 0, 0},
      {"Panasonic-style variant", {'I', 'I', 'U', 0, 8, 0, 0, 0}, 0, -1},
      {"other variant", {'M', 'M', 'S', 'R', 0, 0, 0, 4, 0}, 0, 0},
      {"offset beyond stream", {'M', 'M', 0, 42, 0, 0, 0x10, 0, 0}, 0, -1},
      {"negative offset", {'M', 'M', 0, 42, 0x80, 0, 0, 0}, 0, -1},
      {"header cut", {'M', 'M', 0, 42, 0, 0, 0}, 0, -1},
      {"counted from the position", {0, 0, 'M', 'M', 0, 42, 0, 0, 0, 2}, 2, 0},
      {"empty", {}, 0, -1},
  };
  for (const Case& c : cases) {
    TImgMemStream stream(c.data.data(), int64_t(c.data.size()));
    stream.Seek(c.start, soBeginning);
    EXPECT_EQ(FindTiffHeader(stream), c.expected) << c.name;
    EXPECT_EQ(stream.Position(), c.start) << c.name;
  }
}

TEST(FindTiffHeader, LooksNoFurtherThan128KB) {
  Bytes data(TiffHeaderSearchLimit + 16, 0);
  const Bytes header = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // The eight header bytes end exactly at the search limit, the last place where a header still
  // counts.
  std::copy(header.begin(), header.end(), data.begin() + long(TiffHeaderSearchLimit - 8));
  TImgMemStream stream(data.data(), int64_t(data.size()));
  EXPECT_EQ(FindTiffHeader(stream), TiffHeaderSearchLimit - 8);
  // The first header has to be wiped, or it would still be the first match.
  std::fill(data.begin(), data.end(), 0);
  // Half of this header lies beyond the limit. The data goes on for another 16 bytes, so the limit
  // is what rejects it, not the end of the stream.
  std::copy(header.begin(), header.end(), data.begin() + long(TiffHeaderSearchLimit - 4));
  EXPECT_EQ(FindTiffHeader(stream), -1);
}

// --- orientation ---------------------------------------------------------------------------

using Rows = std::vector<std::vector<int>>;

// Rows a b c / d e f as grey values 1..6.
void FillThreeByTwo(TImgBitmap& image) {
  image.Allocate(3, 2, imgGray8);
  for (int i = 0; i < 6; ++i) image.GetScanline(i / 3)[i % 3] = uint8_t(i + 1);
}

Rows GreyRows(TImgBitmap& image) {
  Rows out;
  for (int y = 0; y < image.Height(); ++y) {
    out.emplace_back();
    for (int x = 0; x < image.Width(); ++x) out.back().push_back(image.GetScanline(y)[x]);
  }
  return out;
}

TEST(ApplyExifOrientation, TransposeAndTransverseOnRows) {
  // On 1 2 3 / 4 5 6, value 5 mirrors along the main diagonal, 7 along the other one, and 6 turns
  // clockwise. Numbers outside 1 to 8 leave the image as it is.
  struct Case {
    int orientation;
    Rows expected;
  } cases[] = {
      {5, {{1, 4}, {2, 5}, {3, 6}}},
      {7, {{6, 3}, {5, 2}, {4, 1}}},
      {6, {{4, 1}, {5, 2}, {6, 3}}},
      {0, {{1, 2, 3}, {4, 5, 6}}},
      {1, {{1, 2, 3}, {4, 5, 6}}},
      {9, {{1, 2, 3}, {4, 5, 6}}},
      {-3, {{1, 2, 3}, {4, 5, 6}}},
  };
  for (const Case& c : cases) {
    TImgBitmap image;
    FillThreeByTwo(image);
    ApplyExifOrientation(image, c.orientation);
    EXPECT_EQ(GreyRows(image), c.expected) << c.orientation;
  }
}

TEST(ApplyExifOrientation, AgreesWithImageMagickForAllEightValues) {
  LUMORA_REQUIRE_TOOL(HaveTool("convert"), "imagemagick");
  TempFolder folder;
  const int width = 5, height = 3;
  TImgBitmap source;
  ASSERT_TRUE(source.Allocate(width, height, imgBGR24));
  std::string ppm = "P6\n5 3\n255\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Red depends on the column and green on the row, so no two pixels are equal and a misplaced
      // one cannot go unnoticed.
      const uint8_t r = uint8_t(40 * x + 1), g = uint8_t(70 * y + 2), b = uint8_t(x * y + 3);
      uint8_t* p = source.GetScanline(y) + 3 * x;
      // The bitmap keeps blue first, whereas the PPM text below takes red first.
      p[0] = b, p[1] = g, p[2] = r;
      ppm += char(r), ppm += char(g), ppm += char(b);
    }
  const fs::path input = folder.path() / "in.ppm";
  WriteFileBytes(input, ToBytes(ppm));
  // Indexed by the orientation number; entry 0 only fills the place.
  const char* names[9] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                          "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const fs::path output = folder.path() / ("out" + std::to_string(orientation) + ".ppm");
    // -orient only labels the picture, and -auto-orient then moves the pixels according to the
    // label, which makes it a reference for our routine.
    ASSERT_EQ(system(("convert " + input.string() + " -orient " + names[orientation] + " -auto-orient " +
                      output.string())
                         .c_str()),
              0);
    const Bytes expected = ReadFileBytes(output);
    TImgBitmap image;
    // Each value starts from a fresh copy, because ApplyExifOrientation changes the bitmap in
    // place.
    image.Assign(static_cast<TImgBaseBitmap*>(&source));
    ApplyExifOrientation(image, orientation);
    // Built from the size after turning: values 5 to 8 swap the sides, so 5 x 3 becomes 3 x 5 and
    // a wrong size already differs in the header.
    const std::string header =
        "P6\n" + std::to_string(image.Width()) + " " + std::to_string(image.Height()) + "\n255\n";
    Bytes ours = ToBytes(header);
    for (int y = 0; y < image.Height(); ++y)
      for (int x = 0; x < image.Width(); ++x) {
        // Copying pixel by pixel leaves out bytes that a scanline may have behind its last pixel,
        // and it brings the colours back to red, green, blue.
        const uint8_t* p = image.GetScanline(y) + 3 * x;
        ours.insert(ours.end(), {p[2], p[1], p[0]});
      }
    EXPECT_EQ(ours, expected) << "orientation " << orientation;
  }
}

}  // namespace metadata_test_local
}  // namespace
}  // namespace img
