// The facts of the image-format pack's read-only formats (pack_formats),
// which the configuration tool enters as its extra formats, numbered 10001
// on in the order of TPackFormat (pfGfiFax is 10001).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include <vector>

#include "imaging/io/format_facts.h"

namespace img {

inline std::vector<TFormatFacts> PackFormatFacts() {
  // Nothing thumbnails them but the configuration tool's own build, which
  // takes them by content; the catalogue files Photoshop images as images.
  return {
      {.FormatId = 10001, .DisplayName = "GFI Fax Image", .ExtensionList = "fax"},
      {.FormatId = 10002, .DisplayName = "SGI Image", .ExtensionList = "bw;rgb;rgba;sgi"},
      {.FormatId = 10003, .DisplayName = "Autodesk Image", .ExtensionList = "cel;pic"},
      {.FormatId = 10004, .DisplayName = "Kodak Photo-CD Image", .ExtensionList = "pcd"},
      {.FormatId = 10005, .DisplayName = "SGI Wavefront Image", .ExtensionList = "rla;rpf"},
      {.FormatId = 10006, .DisplayName = "Dr. Halo Image", .ExtensionList = "cut;pal"},
      {.FormatId = 10007,
       .DisplayName = "Photoshop Image",
       .ExtensionList = "psd;pdd",
       .Listing = {"", "", "", cfImage}},
      {.FormatId = 10008, .DisplayName = "Paintshop Pro Image", .ExtensionList = "psp;pspimage"},
      {.FormatId = 10009, .DisplayName = "Encapsulated Postscript images", .ExtensionList = "eps"},
  };
}

}  // namespace img
