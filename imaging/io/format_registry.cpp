#include "imaging/io/format_registry.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "imaging/io/io_params.h"

namespace img {

namespace {

struct BuiltInFormat {
  int32_t id;
  const char* name;
  const char* extensions;
  uint16_t pages;
};

// List order is lookup order: "PIX" is found as Targa because no earlier
// record lists it.
constexpr BuiltInFormat kBuiltInFormats[] = {
    {ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", ppTIFF},
    {ioGIF, "CompuServe Bitmap", "GIF", ppGIF},
    {ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE", ppJPEG},
    {ioPCX, "PaintBrush", "PCX", ppPCX},
    {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", ppBMP},
    {ioICO, "Windows Icon", "ICO", 0},
    {ioCUR, "Windows Cursor", "CUR", 0},
    {ioPNG, "Portable Network Graphics", "PNG", ppPNG},
    {ioWMF, "Windows Metafile", "WMF", 0},
    {ioEMF, "Enhanced Windows Metafile", "EMF", 0},
    {ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", ppTGA},
    {ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", 0},
    {ioWBMP, "Wireless Bitmap", "WBMP", 0},
    {ioJP2, "JPEG2000", "JP2", ppJ2000},
    {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", ppJ2000},
    {ioPS, "PostScript Level 2", "PS;EPS", 0},
    {ioPDF, "Adobe PDF", "PDF", 0},
    {ioDCX, "Multipage PCX", "DCX", 0},
    {ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR", 0},
};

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

// The extensions of a list, up to the first empty part.
std::vector<std::string> SplitExtensions(const std::string& list) {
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

const FormatRecord* FormatByType(int32_t formatId) { return MutableFormatByType(formatId); }

const FormatRecord* FormatByExtension(const std::string& extension) {
  std::string wanted = base::AsciiLowerCase(extension);
  if (!wanted.empty() && wanted[0] == '.') wanted.erase(0, 1);
  for (const auto& record : TheRegistry().records)
    for (const std::string& part : SplitExtensions(record->ExtensionList))
      if (base::AsciiLowerCase(part) == wanted) return record.get();
  return nullptr;
}

int FormatExtensionCount(int32_t formatId) {
  const FormatRecord* record = FormatByType(formatId);
  return record ? int(SplitExtensions(record->ExtensionList).size()) : 0;
}

std::string FormatExtensionAt(int32_t formatId, int n) {
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || n < 0) return "";
  std::vector<std::string> parts = SplitExtensions(record->ExtensionList);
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
