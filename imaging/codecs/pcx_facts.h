// The facts of PCX and multipage PCX (pcx_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts PcxFacts() {
  return {.FormatId = ioPCX,
          .DisplayName = "PaintBrush",
          .ExtensionList = "PCX",
          .OptionsPages = ppPCX,
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWrites24Bit | ftContentLoad | ftContentSave, "PCX2"),
          .Listing = {"*", "*", "", cfImage}};
}

inline TFormatFacts DcxFacts() {
  return {.FormatId = ioDCX,
          .DisplayName = "Multipage PCX",
          .ExtensionList = "DCX",
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave),
          .Listing = {"", "", "", cfImage}};
}

}  // namespace img
