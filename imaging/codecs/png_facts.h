// The facts of PNG (png_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts PngFacts() {
  return {.FormatId = ioPNG,
          .DisplayName = "Portable Network Graphics",
          .ExtensionList = "PNG",
          .OptionsPages = ppPNG,
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWritesMask | ftContentLoad | ftContentSave),
          .Listing = {"*", "*", "", cfImage}};
}

}  // namespace img
