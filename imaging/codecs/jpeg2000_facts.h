// The facts of JPEG 2000 (jpeg2000_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts Jp2Facts() {
  return {.FormatId = ioJP2,
          .DisplayName = "JPEG2000",
          .ExtensionList = "JP2",
          .OptionsPages = ppJ2000,
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWrites24Bit),
          .Listing = {"*", "", "", cfImage}};
}

inline TFormatFacts J2kFacts() {
  return {.FormatId = ioJ2K,
          .DisplayName = "JPEG2000 Code Stream",
          .ExtensionList = "J2K;JPC;J2C",
          .OptionsPages = ppJ2000,
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWrites24Bit),
          .Listing = {"*", "", "", cfImage}};
}

}  // namespace img
