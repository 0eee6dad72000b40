// The facts of portable any-maps and the wireless bitmap (pnm_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts PnmFacts() {
  return {.FormatId = ioPXM,
          .DisplayName = "Portable Pixmap, GrayMap, BitMap",
          .ExtensionList = "PXM;PPM;PGM;PBM;PNM",
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWrites24Bit | ftContentSave),
          .Listing = {"PXM;PPM;PGM;PBM", "PPM;PGM;PBM", "", cfImage}};
}

inline TFormatFacts WbmpFacts() {
  return {.FormatId = ioWBMP,
          .DisplayName = "Wireless Bitmap",
          .ExtensionList = "WBMP",
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWrites24Bit | ftNoDpiAdjust),
          .Listing = {"", "", "", cfImage}};
}

}  // namespace img
