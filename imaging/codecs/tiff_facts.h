// The facts of TIFF (tiff_reader, tiff_writer).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

// The search engine looks thumbnails up for ".TIF" alone, as it always has.
inline TFormatFacts TiffFacts() {
  return {.FormatId = ioTIFF,
          .DisplayName = "TIFF Bitmap",
          .ExtensionList = "TIF;TIFF;FAX;G3N;G3F;XIF",
          .OptionsPages = ppTIFF,
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftCountsImages | ftContentLoad | ftContentSave, "TIFF"),
          .Listing = {"*", "TIF", "", cfImage}};
}

}  // namespace img
