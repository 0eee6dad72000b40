/*
 * Decides which image format a stream or file holds by looking at its first bytes. Detection saves
 * the entry position, tries the tests of formats added at run time, then a fixed chain of built-in
 * tests, and puts the position back. The chain reads one block of leading bytes for its cheap
 * comparisons and goes back to the stream for tests that need more. Those later tests take no
 * position argument, so each must leave the stream where it found it for the next one to work.
 * File detection opens the file, runs the same stream detection and then weighs the answer against
 * the name's extension.
 */
#include "imaging/io/content_detection.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/text.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/image_io.h"

namespace img {

namespace {

// Bytes at the entry position, as many as the stream has (up to the largest
// window a built-in test looks at).
struct Head {
  // Zero-filled, so bytes past `length` read as 0 rather than as leftovers. The loaders below do
  // not check `length`; callers ask Has first so that a padding zero is not taken for data.
  std::array<uint8_t, 128> bytes{};
  int64_t length = 0;

  bool Has(int64_t count) const { return length >= count; }
  bool StartsWith(const char* text) const {
    const int64_t size = int64_t(std::strlen(text));
    return Has(size) && std::memcmp(bytes.data(), text, size_t(size)) == 0;
  }
  uint32_t Le32(int at) const { return base::LoadLE32(bytes.data() + at); }
  uint32_t Be32(int at) const { return base::LoadBE32(bytes.data() + at); }
  uint16_t Le16(int at) const { return base::LoadLE16(bytes.data() + at); }
};

// Seeks before and after the read, so the caller continues at `position` however many bytes came
// back. A negative count from Read is treated as an empty head, which then fails the Has checks
// for one byte or more.
Head ReadHead(TStream& stream, int64_t position) {
  Head head;
  stream.SetPosition(position);
  head.length = stream.Read(head.bytes.data(), int64_t(head.bytes.size()));
  if (head.length < 0) head.length = 0;
  stream.SetPosition(position);
  return head;
}

// The first `count` bytes as text, up to a zero byte; empty when the stream
// has fewer.
std::string TextOf(const Head& head, int count) {
  if (!head.Has(count)) return "";
  std::string text;
  for (int i = 0; i < count && head.bytes[size_t(i)] != 0; ++i) text += char(head.bytes[size_t(i)]);
  return text;
}

// Five bytes are taken for a four-letter tag so that the zero after it is checked too: "JFIF"
// followed by 0 gives "JFIF", while "JFIFX" gives five letters and equals none of the tags
// compared here.
std::string TagOf(const Head& head, int needed) { return head.Has(needed) ? TextOf(head, 5) : ""; }

// A codec's own content test, through the registry; no test, no match.
bool RegistryTest(int32_t formatId, TStream& stream, int64_t position) {
  // The test procedure may move the stream, so the position is set both before it runs and after
  // it returns.
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || !record->TestProc) return false;
  stream.SetPosition(position);
  const bool found = record->TestProc(stream);
  stream.SetPosition(position);
  return found;
}

// `size` is the length of the whole stream. A byte-order mark alone is weak evidence, so the first
// directory's offset must also lie below that length.
bool TiffByteOrderTest(TStream& stream, const Head& head, int64_t size) {
  if (size <= 8 || !head.Has(8)) return false;
  // BigTIFF (version 43): offsets of 8 bytes, the first directory's at byte
  // 8, so bytes 4 to 7 are no offset in either byte order.
  const uint8_t* b = head.bytes.data();
  const bool little = head.StartsWith("II") && b[2] == 43 && b[3] == 0 && b[4] == 8 && b[5] == 0;
  const bool big = head.StartsWith("MM") && b[2] == 0 && b[3] == 43 && b[4] == 0 && b[5] == 8;
  if ((little || big) && b[6] == 0 && b[7] == 0) {
    if (!head.Has(16)) return false;
    uint64_t first = 0;
    // Assembles the 8-byte offset lowest byte first: little-endian takes b[8] first, big-endian
    // b[15]. For example, 10 00 00 00 00 00 00 00 after "II" gives 16, which passes in a stream of
    // more than 16 bytes.
    for (int i = 0; i < 8; ++i) first |= uint64_t(b[8 + (little ? i : 7 - i)]) << (8 * i);
    return first < uint64_t(size);
  }
  // Widened to 64 bits before comparing, so an offset of 0x80000000 or more stays a large positive
  // number and is not mistaken for a small or negative one.
  if (head.StartsWith("II")) return int64_t(head.Le32(4)) < size;
  if (!head.StartsWith("MM") || int64_t(head.Be32(4)) >= size) return false;
  // Byte 8 of the stream itself, whatever the entry position.
  const int64_t position = stream.Position();
  uint8_t byte8 = 0;
  stream.SetPosition(8);
  const bool read = stream.Read(&byte8, 1) == 1;
  stream.SetPosition(position);
  return read && byte8 != 0xBA;
}

// The bytes at the position, or nothing when the stream holds fewer; the
// position is restored.
bool ReadAt(TStream& stream, uint8_t* bytes, int64_t count) {
  const int64_t position = stream.Position();
  const bool read = stream.Read(bytes, count) == count;
  stream.SetPosition(position);
  return read;
}

// The first match wins, so the order is part of the result. Exact tags and fixed leading bytes
// come first; the JPEG search, which accepts a marker up to 99 bytes in, runs only after them, so
// that a chance FF D8 FF inside another format's header does not claim the stream.
int32_t BuiltInDetection(TStream& stream, int64_t position, int64_t size) {
  const Head head = ReadHead(stream, position);
  const std::string tag = TagOf(head, 12);
  if (size > 12 && tag == "JFIF") return ioJPEG;
  if (size > 13 && head.Has(3) && head.StartsWith("GIF")) return ioGIF;
  if (size > 12 && tag == "PCX2") return ioPCX;
  // Four bytes are read and the text ends at a zero, so this matches "PCX" only when a zero byte
  // follows it; "PCX2" was handled by the line above.
  if (size > 4 && TextOf(head, 4) == "PCX") return ioPCX;
  // 19778 is 0x4D42, which read little-endian is the byte pair 42 4D, the letters "BM".
  if (size > 14 && head.Has(2) && head.Le16(0) == 19778) return ioBMP;
  if (size > 128 && head.Has(2) && head.bytes[0] == 10 && head.bytes[1] <= 5) return ioPCX;
  if (size > 12 && tag == "TIFF") return ioTIFF;
  if (TiffByteOrderTest(stream, head, size)) return ioTIFF;
  if (size > 8 && PngSignatureTest(stream)) return ioPNG;
  if (RegistryTest(ioICO, stream, position)) return ioICO;
  if (RegistryTest(ioCUR, stream, position)) return ioCUR;
  if (RegistryTest(ioTGA, stream, position)) return ioTGA;
  if (RegistryTest(ioPXM, stream, position)) return ioPXM;
  if (JpegStartOffset(stream) >= 0) return ioJPEG;
  if (Jp2HeaderTest(stream)) return ioJP2;
  if (J2kHeaderTest(stream)) return ioJ2K;
  if (AviHeaderTest(stream)) return ioAVI;
  if (RegistryTest(ioDCX, stream, position)) return ioDCX;
  if (WmfHeaderTest(stream)) return ioWMF;
  if (EmfHeaderTest(stream)) return ioEMF;
  if (RegistryTest(ioRAW, stream, position)) return ioRAW;
  return ioUnknown;
}

// Leaves the stream wherever the last test stopped. That is enough here, because the built-in
// chain seeks to the entry position first and DetectStreamFormat seeks back at the end.
int32_t RunTimeFormatDetection(TStream& stream, int64_t position) {
  for (int i = 0; i < FormatCount(); ++i) {
    const FormatRecord* record = FormatAt(i);
    if (IsBuiltInFormat(record->FormatId) || !record->TestProc) continue;
    stream.SetPosition(position);
    if (record->TestProc(stream)) return record->FormatId;
  }
  return ioUnknown;
}

}  // namespace

std::string StreamHeaderTag(TStream& stream, int needed) {
  const int64_t position = stream.Position();
  return TagOf(ReadHead(stream, position), needed);
}

bool AviHeaderTest(TStream& stream) {
  const int64_t position = stream.Position();
  const Head head = ReadHead(stream, position);
  // Bytes 4 to 7 lie between the two tags and vary from file to file, so they are skipped.
  return head.Has(12) && head.StartsWith("RIFF") && std::memcmp(head.bytes.data() + 8, "AVI ", 4) == 0;
}

bool PngSignatureTest(TStream& stream) {
  static const uint8_t kStart[4] = {0x89, 'P', 'N', 'G'};
  uint8_t signature[8] = {};
  return ReadAt(stream, signature, 8) && std::memcmp(signature, kStart, 4) == 0;
}

int64_t JpegStartOffset(TStream& stream) {
  constexpr int kSearchRange = 100;
  const int64_t position = stream.Position();
  // Two bytes longer than the search range, so a marker starting at the last offset tried, 99,
  // still has its bytes 100 and 101 in the buffer.
  std::array<uint8_t, kSearchRange + 2> head{};
  const int64_t n = stream.Read(head.data(), int64_t(head.size()));
  stream.SetPosition(position);
  // The bound on `n` keeps the three-byte comparison inside what was actually read. The result
  // includes the entry position: a marker 3 bytes after position 50 gives 53.
  for (int64_t i = 0; i + 3 <= n && i < kSearchRange; ++i)
    if (head[size_t(i)] == 0xFF && head[size_t(i) + 1] == 0xD8 && head[size_t(i) + 2] == 0xFF) return position + i;
  return -1;
}

bool Jp2HeaderTest(TStream& stream) {
  static const uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  uint8_t bytes[12] = {};
  return ReadAt(stream, bytes, 12) && std::memcmp(bytes, kSignature, 12) == 0;
}

bool J2kHeaderTest(TStream& stream) {
  uint8_t bytes[4] = {};
  return ReadAt(stream, bytes, 4) && base::LoadBE16(bytes) == 0xFF4F && base::LoadBE16(bytes + 2) == 0xFF51;
}

bool EmfHeaderTest(TStream& stream) {
  uint8_t head[100] = {};
  return ReadAt(stream, head, 100) && base::LoadLE32(head) == 1 && base::LoadLE32(head + 40) == 0x464D4520;
}

bool WmfHeaderTest(TStream& stream) {
  constexpr uint32_t kPlaceableMagic = 0x9AC6CDD7;
  const int64_t position = stream.Position();
  uint8_t head[20] = {};
  if (!ReadAt(stream, head, 20)) return false;
  // A placeable header takes 22 bytes, so the metafile header is looked for behind it and the
  // stream must then hold at least 40 bytes from the position (22 + 18).
  const int64_t start = base::LoadLE32(head) == kPlaceableMagic ? 22 : 0;
  uint8_t header[18] = {};
  stream.SetPosition(position + start);
  const bool read = ReadAt(stream, header, 18);
  stream.SetPosition(position);
  return read && base::LoadLE16(header) == 1 && base::LoadLE16(header + 2) == 9 && base::LoadLE16(header + 16) == 0;
}

// An exception from a run-time format's test also skips the built-in chain, since both run in the
// same try block. Restoring the position has its own try block, so a failing seek does not replace
// a format already found.
int32_t DetectStreamFormat(TStream& stream) {
  const int64_t position = stream.Position();
  int32_t result = ioUnknown;
  try {
    const int64_t size = stream.Size();
    result = RunTimeFormatDetection(stream, position);
    if (result == ioUnknown) result = BuiltInDetection(stream, position, size);
  } catch (...) {
    // A test that fails ends detection without a match.
    result = ioUnknown;
  }
  try {
    stream.SetPosition(position);
  } catch (...) {
  }
  return result;
}

std::string ExtractFileExt(const std::string& fileName) {
  const size_t dot = fileName.find_last_of('.');
  const size_t separator = fileName.find_last_of("/\\:");
  // A dot before the last separator belongs to a folder name: "my.dir/photo" has no extension,
  // while "my.dir/a.tar.gz" gives ".gz".
  if (dot == std::string::npos || (separator != std::string::npos && separator > dot)) return "";
  return fileName.substr(dot);
}

std::string LowerFileExt(const std::string& fileName) { return base::AsciiLowerCase(ExtractFileExt(fileName)); }

int32_t DetectFileFormat(const std::string& fileName, bool verifyExtension) {
  if (fileName.empty()) return ioUnknown;
  int32_t content = ioUnknown;
  try {
    TImgFileStream stream(fileName, TImgFileStream::fmOpenRead);
    content = DetectStreamFormat(stream);
  } catch (...) {
    return ioUnknown;
  }
  // The lookup is needed even without verification, because a camera-raw extension changes the
  // answer for TIFF content.
  const FormatRecord* byExtension = FormatByExtension(ExtractFileExt(fileName));
  const int32_t extensionId = byExtension ? byExtension->FormatId : ioUnknown;
  // Camera raw files are often built on TIFF.
  if (extensionId == ioRAW && content == ioTIFF) content = ioRAW;
  if (!verifyExtension || content == ioUnknown) return content;
  // For icon and cursor content the extension decides, so cursor content in a file whose extension
  // is registered as an icon is reported as an icon. An unregistered extension gives ioUnknown
  // here.
  if (byExtension == nullptr || content == ioICO || content == ioCUR) return extensionId;
  return content == extensionId ? content : ioUnknown;
}

}  // namespace img
