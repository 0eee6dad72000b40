// The facts of Windows bitmaps (bmp_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts BmpFacts() {
  return {.FormatId = ioBMP,
          .DisplayName = "Windows Bitmap",
          .ExtensionList = "BMP;DIB;RLE",
          .OptionsPages = ppBMP,
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftContentLoad | ftContentSave),
          .Listing = {"*", "*", "BMP", cfImage}};
}

}  // namespace img
