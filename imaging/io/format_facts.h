// What the programs know of each image format by its file extensions alone:
// its number and names, its traits, which program makes thumbnails of it,
// how the catalogue files it and whether the display program opens it as an
// image. The format registry builds its records from the built-in table here
// and enters the facts of every format added at run time, so that the
// thumbnail lists, the catalogue's file types and the search engine's file
// classes all follow the registry.
//
// Contract:
// - Plain facts, no codec and no procedure: lumorafind asks them without
//   linking image code. Nothing here runs before its first use.
// - The list holds the built-in formats from first use and, after them, the
//   facts of the formats added at run time (AddFormat), in registry order.
// - A lock guards the list: it may be asked from any thread while formats
//   are added or removed. Answers are copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace img {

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

// Trait bits of the built-in table (TFormatTraits in the registry).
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

// One built-in format, as the registry enters it. Texts are held, not
// pointed to: lumorafind reads the table, and a table of pointers would be
// relocated at every start of the program.
struct TBuiltInFormat {
  int32_t Id;
  char Name[36];
  char Extensions[52];
  uint16_t OptionsPages;
  uint32_t Traits;
  char StreamTag[8];
  char OtherExtensions[8];
  char ToolThumbnails[16];
  char EngineThumbnails[16];
  char ViewerImages[16];
  int32_t CatalogueType;
};

// The built-in formats in list order.
const TBuiltInFormat* BuiltInFormatsBegin();
const TBuiltInFormat* BuiltInFormatsEnd();

// The facts of one format in the list.
struct TFormatFacts {
  int32_t FormatId = 0;
  std::string Extensions;
  std::string OtherExtensions;
  TFormatListing Listing;
};

// The list back to the built-in formats alone.
void ResetFormatFacts();
// Appends the facts of a format added at run time.
void AddFormatFacts(const TFormatFacts& facts);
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
