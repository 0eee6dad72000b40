// What the programs know of each image format without its codec: its number
// and names, extensions, option pages, traits, which program makes
// thumbnails of it, how the catalogue files it and whether the display
// program opens it as an image. Each format's facts are one record that sits
// beside its codec (imaging/codecs/NAME_facts.h); the codec layer enters the
// built-in ones (EnterBuiltInFormatFacts), and the format registry enters the
// facts of every record it is given, so that the thumbnail lists, the
// catalogue's file types and the search engine's file classes all follow the
// records.
//
// Contract:
// - Plain facts, no codec and no procedure: lumorafind enters and asks them
//   without linking image code. Nothing here runs before its first use.
// - The list starts empty; entries keep the order they were entered in,
//   which is lookup order, and a number is entered once (a second record of
//   that number is refused).
// - A lock guards the list: it may be asked from any thread while formats
//   are added or removed. Answers are copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace img {

// Format numbers of the built-in formats, declared here alone. Only a facts
// record, its codec, the registry and the per-format methods name them again
// (tools/check_layers.py holds this).
enum TImgFormatId : int32_t {
  ioUnknown = 0,
  ioTIFF = 1,
  ioGIF = 2,
  ioJPEG = 3,
  ioPCX = 4,
  ioBMP = 5,
  ioICO = 6,
  ioCUR = 7,
  ioPNG = 8,
  ioWMF = 9,
  ioEMF = 10,
  ioTGA = 11,
  ioPXM = 12,
  ioJP2 = 13,
  ioJ2K = 14,
  ioAVI = 15,
  ioWBMP = 16,
  ioPS = 17,
  ioPDF = 18,
  ioDCX = 19,
  ioRAW = 20,
  // A format built in later takes the next number of this block (the highest
  // built-in number plus one); AddFormat never hands these out.
  ioFirstNewBuiltInFormat = 21,
  ioLastNewBuiltInFormat = 9999,
  ioFirstRunTimeFormat = 10001,
  // The first number AddFormat hands out: 10001 to 10009 are the
  // configuration tool's extra formats.
  ioFirstFreeFormatId = 10010,
};

// A number a built-in format may have: the old set's or the new block's.
inline constexpr bool IsBuiltInFormatNumber(int32_t id) {
  return (id >= ioTIFF && id <= ioRAW && id != ioAVI) || (id >= ioFirstNewBuiltInFormat && id <= ioLastNewBuiltInFormat);
}

// Bits of FormatRecord::OptionsPages.
enum TImgOptionsPage : uint16_t {
  ppJPEG = 1 << 2,
  ppTIFF = 1 << 3,
  ppGIF = 1 << 4,
  ppBMP = 1 << 5,
  ppPCX = 1 << 6,
  ppPNG = 1 << 7,
  ppTGA = 1 << 8,
  ppJ2000 = 1 << 9,
};

// The catalogue's file types (KRVFileType), as stored in its files table.
enum TCatalogueFileType : int32_t {
  cfNone = 0,  // the record does not say: the catalogue's own rules decide
  cfImage = 1,
  cfText = 2,
  cfVideo = 3,
  cfSound = 4,
  cfOther = 5,
};

// Who makes or looks up thumbnails: the configuration tool's build or the
// search engine's hits page.
enum class TThumbnailProgram { tool, engine };

// The listing facts of one format. Extension lists are ';'-separated,
// without dots; "*" stands for every extension of the format (its
// ExtensionList and OtherExtensions).
struct TFormatListing {
  // Extensions the configuration tool makes thumbnails of.
  std::string ToolThumbnails;
  // Extensions the search engine looks thumbnails up for (and makes).
  std::string EngineThumbnails;
  // Extensions the display program opens as images (its file class 1).
  std::string ViewerImages;
  // How the catalogue files the format's extensions.
  int32_t CatalogueType = cfNone;

  // A format that both programs show with thumbnails and that the catalogue
  // files as an image: what a new raster format usually wants.
  static TFormatListing Image() { return {"*", "*", "", cfImage}; }
};

// Trait bits, the short form of TFormatTraits a facts record is written in.
enum TFormatTraitBits : uint32_t {
  ftOwnLoad = 1u << 0,
  ftOwnSave = 1u << 1,
  ftMetafile = 1u << 2,
  ftWrites24Bit = 1u << 3,
  ftWritesMask = 1u << 4,
  ftCountsImages = 1u << 5,
  ftNoDpiAdjust = 1u << 6,
  ftContentLoad = 1u << 7,
  ftContentSave = 1u << 8,
};

// What the I/O object does for a format around its procedures. A format
// without the own-load and own-save traits (every run-time format) is read
// and written through the registry branch of the I/O object: its
// procedures, with the conversion and mask its write traits ask for.
struct TFormatTraits {
  // Loaded by the I/O object's per-format load methods (by name, number and
  // content) rather than by its registry branch.
  bool OwnLoad = false;
  // Saved by the per-format save methods (by name and number).
  bool OwnSave = false;
  // Played into a bitmap (ImportMetafile) instead of read by a procedure,
  // unless a reader is registered for a stream.
  bool Metafile = false;
  // The writer takes only 24-bit or 1-bit images: others are converted
  // first. On unless a record says otherwise, as run-time writers have
  // always been given such images.
  bool Writes24Bit = true;
  // The writer keeps transparency: it is given the alpha channel as a mask.
  bool WritesMask = false;
  // The load methods return the number of images (pages, frames) found.
  bool CountsImages = false;
  // AutoAdjustDPI applies after a load.
  bool AdjustsDpi = true;
  // Tag of the 12-byte stream header its stream methods write with
  // StreamHeaders; empty: none.
  std::string StreamTag;
  // The thumbnail component reads (writes) a file of this content whose
  // extension does not tell its format (LoadByContent, SaveByContent).
  bool ContentLoad = false;
  bool ContentSave = false;
};

// The traits a set of TFormatTraitBits names: what is not named is off
// (Writes24Bit included), AdjustsDpi unless ftNoDpiAdjust.
TFormatTraits FormatTraits(uint32_t bits, std::string streamTag = "");

// The facts of one format: its whole record but the codec's procedures.
struct TFormatFacts {
  int32_t FormatId = 0;
  std::string DisplayName;    // at most 80 characters (longer is cut on AddFormat)
  std::string ExtensionList;  // without dots, ';'-separated, at most 80 characters
  uint16_t OptionsPages = 0;  // TImgOptionsPage bits
  // Further names the I/O object takes for this format by file name, which
  // are neither offered in lists of extensions nor found by FormatByExtension
  // (Targa's "WIN"); same form as ExtensionList.
  std::string OtherExtensions;
  TFormatTraits Traits;
  // Which thumbnail lists, catalogue file type and display class the
  // format's extensions join (TFormatListing::Image() for a raster format
  // with thumbnails).
  TFormatListing Listing;
};

// Empties the list.
void ResetFormatFacts();
// How many times the list was emptied: the codec layer enters the built-in
// facts once per emptying.
int FormatFactsGeneration();
// Appends the facts of a format; false (and nothing entered) when the list
// holds that number already.
bool AddFormatFacts(const TFormatFacts& facts);
// Removes the first facts of that number, if any.
void RemoveFormatFacts(int32_t formatId);

// "*.EXT;" masks (upper case) of every extension that program makes
// thumbnails of, in list order, each once; the form ExtInList reads.
std::string ThumbnailMasks(TThumbnailProgram program);
// "*.EXT;" masks of the extensions the display program opens as images.
std::string ViewerImageMasks();
// The catalogue file type of the first format, in list order, that lists the
// extension (with or without its dot, any case) and says one; cfNone when
// none does.
int32_t CatalogueTypeOfExtension(std::string_view extension);

}  // namespace img
