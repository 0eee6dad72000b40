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
  uint16_t Be16(int at) const { return base::LoadBE16(bytes.data() + at); }
};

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

std::string TagOf(const Head& head, int needed) { return head.Has(needed) ? TextOf(head, 5) : ""; }

// A codec's own content test, through the registry; no test, no match.
bool RegistryTest(int32_t formatId, TStream& stream, int64_t position) {
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || !record->TestProc) return false;
  stream.SetPosition(position);
  const bool found = record->TestProc(stream);
  stream.SetPosition(position);
  return found;
}

bool TiffByteOrderTest(TStream& stream, const Head& head, int64_t size) {
  if (size <= 8 || !head.Has(8)) return false;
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

bool PngSignature(const Head& head) {
  static const uint8_t kSignature[4] = {0x89, 'P', 'N', 'G'};
  return head.Has(8) && std::memcmp(head.bytes.data(), kSignature, 4) == 0;
}

bool JpegStartWithin100(TStream& stream, int64_t position) {
  uint8_t window[102] = {};
  stream.SetPosition(position);
  const int64_t got = stream.Read(window, sizeof window);
  stream.SetPosition(position);
  for (int64_t i = 0; i + 2 < got && i < 100; ++i)
    if (window[i] == 0xFF && window[i + 1] == 0xD8 && window[i + 2] == 0xFF) return true;
  return false;
}

bool Jp2Signature(const Head& head) {
  return head.Has(12) && head.Be32(0) == 12 && head.Be32(4) == 0x6A502020 && head.Be32(8) == 0x0D0A870A;
}

bool J2kSignature(const Head& head) {
  return head.Has(4) && head.Be16(0) == 0xFF4F && head.Be16(2) == 0xFF51;
}

bool EmfSignature(const Head& head) {
  return head.Has(100) && head.Le32(0) == 1 && head.Le32(40) == 0x464D4520;
}

bool WmfSignature(const Head& head) {
  int start = 0;
  if (head.Has(4) && head.Le32(0) == 0x9AC6CDD7) start = 22;
  if (!head.Has(start + 18)) return false;
  return head.Le16(start) == 1 && head.Le16(start + 2) == 9 && head.Le16(start + 16) == 0;
}

int32_t BuiltInDetection(TStream& stream, int64_t position, int64_t size) {
  const Head head = ReadHead(stream, position);
  const std::string tag = TagOf(head, 12);
  if (size > 12 && tag == "JFIF") return ioJPEG;
  if (size > 13 && head.Has(3) && head.StartsWith("GIF")) return ioGIF;
  if (size > 12 && tag == "PCX2") return ioPCX;
  if (size > 4 && TextOf(head, 4) == "PCX") return ioPCX;
  if (size > 14 && head.Has(2) && head.Le16(0) == 19778) return ioBMP;
  if (size > 128 && head.Has(2) && head.bytes[0] == 10 && head.bytes[1] <= 5) return ioPCX;
  if (size > 12 && tag == "TIFF") return ioTIFF;
  if (TiffByteOrderTest(stream, head, size)) return ioTIFF;
  if (size > 8 && PngSignature(head)) return ioPNG;
  if (RegistryTest(ioICO, stream, position)) return ioICO;
  if (RegistryTest(ioCUR, stream, position)) return ioCUR;
  if (RegistryTest(ioTGA, stream, position)) return ioTGA;
  if (RegistryTest(ioPXM, stream, position)) return ioPXM;
  if (JpegStartWithin100(stream, position)) return ioJPEG;
  if (Jp2Signature(head)) return ioJP2;
  if (J2kSignature(head)) return ioJ2K;
  if (AviHeaderTest(stream)) return ioAVI;
  if (RegistryTest(ioDCX, stream, position)) return ioDCX;
  if (WmfSignature(head)) return ioWMF;
  if (EmfSignature(head)) return ioEMF;
  if (RegistryTest(ioRAW, stream, position)) return ioRAW;
  return ioUnknown;
}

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
  return head.Has(12) && head.StartsWith("RIFF") && std::memcmp(head.bytes.data() + 8, "AVI ", 4) == 0;
}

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
  const FormatRecord* byExtension = FormatByExtension(ExtractFileExt(fileName));
  const int32_t extensionId = byExtension ? byExtension->FormatId : ioUnknown;
  // Camera raw files are often built on TIFF.
  if (extensionId == ioRAW && content == ioTIFF) content = ioRAW;
  if (!verifyExtension || content == ioUnknown) return content;
  if (byExtension == nullptr || content == ioICO || content == ioCUR) return extensionId;
  return content == extensionId ? content : ioUnknown;
}

}  // namespace img
