// The facts of camera raw files (raw_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts RawFacts() {
  return {.FormatId = ioRAW,
          .DisplayName = "Camera RAW",
          .ExtensionList = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR",
          .Traits = FormatTraits(ftOwnLoad),
          .Listing = {"*", "", "", cfImage}};
}

}  // namespace img
