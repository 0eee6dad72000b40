// The facts records of the Windows metafiles (metafile, emf_player): both
// are played into a bitmap rather than read by a procedure. Header only, so
// that a program enters them without linking the players.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts WmfFacts() {
  return {.FormatId = ioWMF,
          .DisplayName = "Windows Metafile",
          .ExtensionList = "WMF",
          .Traits = FormatTraits(ftOwnLoad | ftMetafile),
          .Listing = {"*", "*", "", cfImage}};
}

inline TFormatFacts EmfFacts() {
  return {.FormatId = ioEMF,
          .DisplayName = "Enhanced Windows Metafile",
          .ExtensionList = "EMF",
          .Traits = FormatTraits(ftOwnLoad | ftMetafile),
          .Listing = {"*", "*", "", cfImage}};
}

}  // namespace img
