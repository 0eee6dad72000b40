#include "imaging/io/format_facts.h"

#include <iterator>
#include <mutex>

#include "base/text.h"

namespace img {

namespace {

// Format numbers as format_registry.h names them; the table may not include
// the registry (it would bring the codec procedures' types to lumorafind).
enum : int32_t {
  kTiff = 1, kGif, kJpeg, kPcx, kBmp, kIco, kCur, kPng, kWmf, kEmf, kTga, kPxm, kJp2, kJ2k,
  kWbmp = 16, kPs, kPdf, kDcx, kRaw,
};

// Option page bits (TImgOptionsPage).
enum : uint16_t {
  kPageJpeg = 1 << 2, kPageTiff = 1 << 3, kPageGif = 1 << 4, kPageBmp = 1 << 5, kPagePcx = 1 << 6,
  kPagePng = 1 << 7, kPageTga = 1 << 8, kPageJ2000 = 1 << 9,
};

constexpr uint32_t kOwn = ftOwnLoad | ftOwnSave;
constexpr uint32_t kContent = ftContentLoad | ftContentSave;

// List order is lookup order: "PIX" is found as Targa because no earlier
// record lists it. "WIN" is a Targa name for the I/O object only: lists of
// extensions and FormatByExtension leave it out, as they always have.
//
// The thumbnail columns keep the two programs' lists as they have always
// been: the search engine thumbnails fewer names than the tool (not "JPEG",
// "TIFF", JPEG 2000 or camera raw) and also ".JIF", which no record lists.
// The display program opens ".JPE", ".JPG", ".GIF" and ".BMP" as images.
constexpr TBuiltInFormat kBuiltInFormats[] = {
    // number, name, extensions, pages, traits, stream tag, other extensions,
    // tool thumbnails, engine thumbnails, display program, catalogue type
    {kTiff, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", kPageTiff, kOwn | ftCountsImages | kContent, "TIFF", "",
     "*", "TIF", "", cfImage},
    {kGif, "CompuServe Bitmap", "GIF", kPageGif, kOwn | ftCountsImages | kContent, "", "", "*", "*", "GIF",
     cfImage},
    {kJpeg, "JPEG Bitmap", "JPG;JPEG;JPE", kPageJpeg, kOwn | ftWrites24Bit | kContent, "JFIF", "", "*",
     "JPE;JPG;JIF", "JPE;JPG", cfImage},
    {kPcx, "PaintBrush", "PCX", kPagePcx, kOwn | ftWrites24Bit | kContent, "PCX2", "", "*", "*", "", cfImage},
    {kBmp, "Windows Bitmap", "BMP;DIB;RLE", kPageBmp, kOwn | kContent, "", "", "*", "*", "BMP", cfImage},
    {kIco, "Windows Icon", "ICO", 0, kOwn | ftWrites24Bit | kContent, "", "", "*", "*", "", cfImage},
    {kCur, "Windows Cursor", "CUR", 0, ftOwnLoad | ftContentLoad, "", "", "*", "", "", cfImage},
    {kPng, "Portable Network Graphics", "PNG", kPagePng, kOwn | ftWritesMask | kContent, "", "", "*", "*", "",
     cfImage},
    {kWmf, "Windows Metafile", "WMF", 0, ftOwnLoad | ftMetafile, "", "", "*", "*", "", cfImage},
    {kEmf, "Enhanced Windows Metafile", "EMF", 0, ftOwnLoad | ftMetafile, "", "", "*", "*", "", cfImage},
    {kTga, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", kPageTga, kOwn | ftWrites24Bit | ftWritesMask | kContent,
     "", "WIN", "*", "TGA", "", cfImage},
    {kPxm, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM", 0, kOwn | ftWrites24Bit | ftContentSave, "", "",
     "PXM;PPM;PGM;PBM", "PPM;PGM;PBM", "", cfImage},
    {kWbmp, "Wireless Bitmap", "WBMP", 0, kOwn | ftWrites24Bit | ftNoDpiAdjust, "", "", "", "", "", cfImage},
    {kJp2, "JPEG2000", "JP2", kPageJ2000, kOwn | ftWrites24Bit, "", "", "*", "", "", cfImage},
    {kJ2k, "JPEG2000 Code Stream", "J2K;JPC;J2C", kPageJ2000, kOwn | ftWrites24Bit, "", "", "*", "", "", cfImage},
    {kPs, "PostScript Level 2", "PS;EPS", 0, ftOwnSave | ftWrites24Bit, "", "", "", "", "", cfNone},
    {kPdf, "Adobe PDF", "PDF", 0, ftOwnSave | ftWrites24Bit, "", "", "", "", "", cfText},
    {kDcx, "Multipage PCX", "DCX", 0, kOwn, "", "", "", "", "", cfImage},
    {kRaw, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR", 0, ftOwnLoad, "", "", "*", "", "",
     cfImage},
};

struct FactsList {
  std::mutex lock;
  std::vector<TFormatFacts> facts;
  // Masks made from `facts`, emptied whenever it changes.
  std::string toolMasks, engineMasks, viewerMasks;
  bool masksMade = false;
};

void FillBuiltIns(FactsList& list) {
  list.facts.clear();
  for (const TBuiltInFormat& format : kBuiltInFormats) {
    TFormatFacts facts;
    facts.FormatId = format.Id;
    facts.Extensions = format.Extensions;
    facts.OtherExtensions = format.OtherExtensions;
    facts.Listing = {format.ToolThumbnails, format.EngineThumbnails, format.ViewerImages, format.CatalogueType};
    list.facts.push_back(std::move(facts));
  }
  list.masksMade = false;
}

FactsList& TheList() {
  static FactsList list;
  static std::once_flag filled;
  std::call_once(filled, [] { FillBuiltIns(list); });
  return list;
}

// Calls `each` with every extension of a ';'-list, up to its first empty part.
template <typename Each>
void ForEachExtension(std::string_view list, Each each) {
  while (!list.empty()) {
    const size_t end = list.find(';');
    const std::string_view part = list.substr(0, end);
    if (part.empty()) return;
    each(part);
    if (end == std::string_view::npos) return;
    list.remove_prefix(end + 1);
  }
}

// The extensions a listing column names for one format ("*": all of them).
template <typename Each>
void ForEachListed(const TFormatFacts& facts, const std::string& column, Each each) {
  if (column == "*") {
    ForEachExtension(facts.Extensions, each);
    ForEachExtension(facts.OtherExtensions, each);
  } else {
    ForEachExtension(column, each);
  }
}

std::string MasksOf(const std::vector<TFormatFacts>& all, std::string TFormatListing::*column) {
  std::string masks;
  for (const TFormatFacts& facts : all) {
    ForEachListed(facts, facts.Listing.*column, [&masks](std::string_view extension) {
      const std::string mask = "*." + base::AsciiUpperCase(extension) + ";";
      // Each once: ';' ends every mask, so a find of "*.EXT;" is exact.
      if (masks.find(mask) == std::string::npos) masks += mask;
    });
  }
  return masks;
}

void MakeMasks(FactsList& list) {
  if (list.masksMade) return;
  list.toolMasks = MasksOf(list.facts, &TFormatListing::ToolThumbnails);
  list.engineMasks = MasksOf(list.facts, &TFormatListing::EngineThumbnails);
  list.viewerMasks = MasksOf(list.facts, &TFormatListing::ViewerImages);
  list.masksMade = true;
}

}  // namespace

const TBuiltInFormat* BuiltInFormatsBegin() { return std::begin(kBuiltInFormats); }
const TBuiltInFormat* BuiltInFormatsEnd() { return std::end(kBuiltInFormats); }

void ResetFormatFacts() {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  FillBuiltIns(list);
}

void AddFormatFacts(const TFormatFacts& facts) {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  list.facts.push_back(facts);
  list.masksMade = false;
}

void RemoveFormatFacts(int32_t formatId) {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  for (auto it = list.facts.begin(); it != list.facts.end(); ++it) {
    if (it->FormatId == formatId) {
      list.facts.erase(it);
      list.masksMade = false;
      return;
    }
  }
}

std::string ThumbnailMasks(TThumbnailProgram program) {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  MakeMasks(list);
  return program == TThumbnailProgram::tool ? list.toolMasks : list.engineMasks;
}

std::string ViewerImageMasks() {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  MakeMasks(list);
  return list.viewerMasks;
}

int32_t CatalogueTypeOfExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty()) return cfNone;
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  for (const TFormatFacts& facts : list.facts) {
    if (facts.Listing.CatalogueType == cfNone) continue;
    bool listed = false;
    auto same = [&](std::string_view part) { listed = listed || base::SameTextIgnoringCase(part, extension); };
    ForEachExtension(facts.Extensions, same);
    ForEachExtension(facts.OtherExtensions, same);
    if (listed) return facts.Listing.CatalogueType;
  }
  return cfNone;
}

}  // namespace img
