// The facts of Targa (tga_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

// "WIN" is a Targa name for the I/O object only: lists of extensions and
// FormatByExtension leave it out, as they always have.
inline TFormatFacts TgaFacts() {
  return {.FormatId = ioTGA,
          .DisplayName = "Targa Bitmap",
          .ExtensionList = "TGA;TARGA;VDA;ICB;VST;PIX",
          .OptionsPages = ppTGA,
          .OtherExtensions = "WIN",
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWrites24Bit | ftWritesMask | ftContentLoad | ftContentSave),
          .Listing = {"*", "TGA", "", cfImage}};
}

}  // namespace img
