#include "imaging/io/format_registry.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "imaging/io/io_params.h"

namespace img {

namespace {

// Trait bits of the built-in table.
enum : unsigned {
  kOwnLoad = 1 << 0,
  kOwnSave = 1 << 1,
  kMetafile = 1 << 2,
  k24Bit = 1 << 3,
  kMask = 1 << 4,
  kCounts = 1 << 5,
  kNoDpiAdjust = 1 << 6,
  kContentLoad = 1 << 7,
  kContentSave = 1 << 8,
  kOwn = kOwnLoad | kOwnSave,
  kContent = kContentLoad | kContentSave,
};

struct BuiltInFormat {
  int32_t id;
  const char* name;
  const char* extensions;
  uint16_t pages;
  unsigned traits;
  const char* streamTag = "";
  const char* otherExtensions = "";
};

// List order is lookup order: "PIX" is found as Targa because no earlier
// record lists it. "WIN" is a Targa name for the I/O object only: lists of
// extensions and FormatByExtension leave it out, as they always have.
constexpr BuiltInFormat kBuiltInFormats[] = {
    {ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", ppTIFF, kOwn | kCounts | kContent, "TIFF"},
    {ioGIF, "CompuServe Bitmap", "GIF", ppGIF, kOwn | kCounts | kContent},
    {ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE", ppJPEG, kOwn | k24Bit | kContent, "JFIF"},
    {ioPCX, "PaintBrush", "PCX", ppPCX, kOwn | k24Bit | kContent, "PCX2"},
    {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", ppBMP, kOwn | kContent},
    {ioICO, "Windows Icon", "ICO", 0, kOwn | k24Bit | kContent},
    {ioCUR, "Windows Cursor", "CUR", 0, kOwnLoad | kContentLoad},
    {ioPNG, "Portable Network Graphics", "PNG", ppPNG, kOwn | kMask | kContent},
    {ioWMF, "Windows Metafile", "WMF", 0, kOwnLoad | kMetafile},
    {ioEMF, "Enhanced Windows Metafile", "EMF", 0, kOwnLoad | kMetafile},
    {ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", ppTGA, kOwn | k24Bit | kMask | kContent, "", "WIN"},
    {ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM", 0, kOwn | k24Bit | kContentSave},
    {ioWBMP, "Wireless Bitmap", "WBMP", 0, kOwn | k24Bit | kNoDpiAdjust},
    {ioJP2, "JPEG2000", "JP2", ppJ2000, kOwn | k24Bit},
    {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", ppJ2000, kOwn | k24Bit},
    {ioPS, "PostScript Level 2", "PS;EPS", 0, kOwnSave | k24Bit},
    {ioPDF, "Adobe PDF", "PDF", 0, kOwnSave | k24Bit},
    {ioDCX, "Multipage PCX", "DCX", 0, kOwn},
    {ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR", 0, kOwnLoad},
};

TFormatTraits TraitsOf(const BuiltInFormat& format) {
  TFormatTraits traits;
  traits.OwnLoad = (format.traits & kOwnLoad) != 0;
  traits.OwnSave = (format.traits & kOwnSave) != 0;
  traits.Metafile = (format.traits & kMetafile) != 0;
  traits.Writes24Bit = (format.traits & k24Bit) != 0;
  traits.WritesMask = (format.traits & kMask) != 0;
  traits.CountsImages = (format.traits & kCounts) != 0;
  traits.AdjustsDpi = (format.traits & kNoDpiAdjust) == 0;
  traits.StreamTag = format.streamTag;
  traits.ContentLoad = (format.traits & kContentLoad) != 0;
  traits.ContentSave = (format.traits & kContentSave) != 0;
  return traits;
}

struct Registry {
  std::vector<std::unique_ptr<FormatRecord>> records;
  // The GIF codec's procedures, kept aside so that SyncGifRecord can take
  // them out of the record and put them back.
  TReadProc gifRead;
  TWriteProc gifWrite;
};

void FillBuiltIns(Registry& registry) {
  registry.records.clear();
  registry.gifRead = nullptr;
  registry.gifWrite = nullptr;
  for (const BuiltInFormat& format : kBuiltInFormats) {
    auto record = std::make_unique<FormatRecord>();
    record->FormatId = format.id;
    record->DisplayName = format.name;
    record->ExtensionList = format.extensions;
    record->OptionsPages = format.pages;
    record->OtherExtensions = format.otherExtensions;
    record->Traits = TraitsOf(format);
    registry.records.push_back(std::move(record));
  }
}

Registry& TheRegistry() {
  static Registry registry = [] {
    Registry made;
    FillBuiltIns(made);
    return made;
  }();
  return registry;
}

FormatRecord* MutableFormatByType(int32_t formatId) {
  for (auto& record : TheRegistry().records)
    if (record->FormatId == formatId) return record.get();
  return nullptr;
}

std::string Cut(const std::string& text) {
  return text.size() > kFormatTextLimit ? text.substr(0, kFormatTextLimit) : text;
}

std::string FormatDetail(const TIOParamsVals& params) {
  switch (params.FormatId) {
    case ioTIFF: {
      static const char* const kCompression[] = {
          " Uncompressed", " Huffman", " Group 3 Fax", " Group 3 Fax 2D", " Group 4 Fax",
          " LZW",          " Jpeg v.5", " Jpeg",        " PackBits RLE"};
      return params.TiffCompression < 9 ? kCompression[params.TiffCompression] : "";
    }
    case ioGIF:
      return params.GifInterlaced ? " Interlaced" : "";
    case ioJPEG: {
      static const char* const kSpace[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
      return params.JpegColorSpace < 5 ? kSpace[params.JpegColorSpace] : "";
    }
    case ioPCX:
      return params.PcxCompression ? "" : " Uncompressed";
    case ioBMP: {
      static const char* const kVersion[] = {" ver.1", " ver.3", " OS/2 v.1", " OS/2 v.2"};
      return params.BmpVersion < 4 ? kVersion[params.BmpVersion] : "";
    }
    case ioPNG:
      return params.PngInterlaced ? " Interlaced" : "";
    case ioTGA:
      return params.TgaCompressed ? " Compressed" : " Uncompressed";
    case ioJP2:
    case ioJ2K: {
      static const char* const kSpace[] = {" Gray level", " RGB", " YCbCr"};
      return params.J2kColorSpace < 3 ? kSpace[params.J2kColorSpace] : "";
    }
    case ioRAW:
      return " (" + params.RawCameraText + ")";
    default:
      return "";
  }
}

}  // namespace

void InitFormatRegistry() { FillBuiltIns(TheRegistry()); }

int AddFormat(const FormatRecord& record) {
  auto copy = std::make_unique<FormatRecord>(record);
  copy->DisplayName = Cut(copy->DisplayName);
  copy->ExtensionList = Cut(copy->ExtensionList);
  auto& records = TheRegistry().records;
  records.push_back(std::move(copy));
  return int(records.size()) - 1;
}

void RemoveFormat(int32_t formatId) {
  auto& records = TheRegistry().records;
  auto found = std::find_if(records.begin(), records.end(),
                            [formatId](const auto& record) { return record->FormatId == formatId; });
  if (found != records.end()) records.erase(found);
}

std::vector<std::string> SplitExtensionList(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end == start) break;
    parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

const FormatRecord* FormatByType(int32_t formatId) { return MutableFormatByType(formatId); }

namespace {

const FormatRecord* FirstListing(const std::string& extension, std::string FormatRecord::*list) {
  std::string wanted = base::AsciiLowerCase(extension);
  if (!wanted.empty() && wanted[0] == '.') wanted.erase(0, 1);
  for (const auto& record : TheRegistry().records)
    for (const std::string& part : SplitExtensionList((*record).*list))
      if (base::AsciiLowerCase(part) == wanted) return record.get();
  return nullptr;
}

}  // namespace

const FormatRecord* FormatByExtension(const std::string& extension) {
  return FirstListing(extension, &FormatRecord::ExtensionList);
}

const FormatRecord* FormatOfFileExtension(const std::string& extension) {
  const FormatRecord* record = FormatByExtension(extension);
  return record != nullptr ? record : FirstListing(extension, &FormatRecord::OtherExtensions);
}

int FormatExtensionCount(int32_t formatId) {
  const FormatRecord* record = FormatByType(formatId);
  return record ? int(SplitExtensionList(record->ExtensionList).size()) : 0;
}

std::string FormatExtensionAt(int32_t formatId, int n) {
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || n < 0) return "";
  std::vector<std::string> parts = SplitExtensionList(record->ExtensionList);
  return size_t(n) < parts.size() ? parts[size_t(n)] : "";
}

int FormatCount() { return int(TheRegistry().records.size()); }

const FormatRecord* FormatAt(int index) {
  auto& records = TheRegistry().records;
  if (index < 0 || size_t(index) >= records.size()) return nullptr;
  return records[size_t(index)].get();
}

bool SetFormatProcs(int32_t formatId, const TFormatProcs& procs) {
  FormatRecord* record = MutableFormatByType(formatId);
  if (record == nullptr) return false;
  if (procs.Read) record->ReadProc = procs.Read;
  if (procs.Write) record->WriteProc = procs.Write;
  if (procs.Test) record->TestProc = procs.Test;
  if (procs.Count) record->CountProc = procs.Count;
  if (formatId == ioGIF) {
    Registry& registry = TheRegistry();
    if (procs.Read) registry.gifRead = procs.Read;
    if (procs.Write) registry.gifWrite = procs.Write;
  }
  return true;
}

TCountProc OneImageWhen(TTestProc test) {
  return [test = std::move(test)](TStream& stream) { return test(stream) ? 1 : 0; };
}

bool ClearFormatProcs(int32_t formatId) {
  FormatRecord* record = MutableFormatByType(formatId);
  if (record == nullptr) return false;
  record->ReadProc = nullptr;
  record->WriteProc = nullptr;
  record->TestProc = nullptr;
  record->CountProc = nullptr;
  if (formatId == ioGIF) {
    TheRegistry().gifRead = nullptr;
    TheRegistry().gifWrite = nullptr;
  }
  return true;
}

void SyncGifRecord() {
  FormatRecord* record = MutableFormatByType(ioGIF);
  if (record == nullptr) return;
  Registry& registry = TheRegistry();
  record->ReadProc = GifLzwDecoderCell != nullptr ? registry.gifRead : TReadProc();
  record->WriteProc = GifLzwEncoderCell != nullptr ? registry.gifWrite : TWriteProc();
}

std::string FormatDescription(const TIOParamsVals& params) {
  const FormatRecord* record = FormatByType(params.FormatId);
  std::string name;
  if (record != nullptr)
    name = record->DisplayName + " (" + base::AsciiUpperCase(FormatExtensionAt(params.FormatId, 0)) + ")";
  return name + FormatDetail(params);
}

}  // namespace img
