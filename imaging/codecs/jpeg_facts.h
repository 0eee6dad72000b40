// The facts of JPEG (jpeg_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

// The search engine looks thumbnails up for ".JIF" too, and not for ".JPEG",
// as it always has; the display program opens ".JPE" and ".JPG" as images.
inline TFormatFacts JpegFacts() {
  return {.FormatId = ioJPEG,
          .DisplayName = "JPEG Bitmap",
          .ExtensionList = "JPG;JPEG;JPE",
          .OptionsPages = ppJPEG,
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWrites24Bit | ftContentLoad | ftContentSave, "JFIF"),
          .Listing = {"*", "JPE;JPG;JIF", "JPE;JPG", cfImage}};
}

}  // namespace img
