// The facts of farbfeld (farbfeld_codec): a small public raster format
// ("farbfeld", two big-endian 32-bit sizes, then 16-bit big-endian RGBA
// rows), added as the format recipe of docs/ARCHITECTURE.md says. The recipe
// tests build programs with it (tests/recipes/CMakeLists.txt). Its number is
// the built-in block's last, where a format added for real never comes.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts FarbfeldFacts() {
  return {.FormatId = ioLastNewBuiltInFormat,
          .DisplayName = "Farbfeld Image",
          .ExtensionList = "FF",
          .Traits = FormatTraits(ftContentLoad),
          .Listing = TFormatListing::Image()};
}

}  // namespace img
