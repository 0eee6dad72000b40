// The facts of GIF (gif_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts GifFacts() {
  return {.FormatId = ioGIF,
          .DisplayName = "CompuServe Bitmap",
          .ExtensionList = "GIF",
          .OptionsPages = ppGIF,
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftCountsImages | ftContentLoad | ftContentSave),
          .Listing = {"*", "*", "GIF", cfImage}};
}

}  // namespace img
