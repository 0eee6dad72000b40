// The facts of PostScript (postscript_writer).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts PsFacts() {
  return {.FormatId = ioPS,
          .DisplayName = "PostScript Level 2",
          .ExtensionList = "PS;EPS",
          .Traits = FormatTraits(ftOwnSave | ftWrites24Bit),
          .Listing = {"", "", "", cfNone}};
}

}  // namespace img
