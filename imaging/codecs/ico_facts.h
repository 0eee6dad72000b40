// The facts of Windows icons and cursors (ico_codec).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts IcoFacts() {
  return {.FormatId = ioICO,
          .DisplayName = "Windows Icon",
          .ExtensionList = "ICO",
          .Traits = FormatTraits(ftOwnLoad | ftOwnSave | ftWrites24Bit | ftContentLoad | ftContentSave),
          .Listing = {"*", "*", "", cfImage}};
}

inline TFormatFacts CurFacts() {
  return {.FormatId = ioCUR,
          .DisplayName = "Windows Cursor",
          .ExtensionList = "CUR",
          .Traits = FormatTraits(ftOwnLoad | ftContentLoad),
          .Listing = {"*", "", "", cfImage}};
}

}  // namespace img
