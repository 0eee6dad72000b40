// The facts of PDF (pdf_writer).
// A facts record is all the programs know of a format without its codec
// (format_facts.h); header only, so that a program enters it without linking
// the codec.
#pragma once

#include "imaging/io/format_facts.h"

namespace img {

inline TFormatFacts PdfFacts() {
  return {.FormatId = ioPDF,
          .DisplayName = "Adobe PDF",
          .ExtensionList = "PDF",
          .Traits = FormatTraits(ftOwnSave | ftWrites24Bit),
          .Listing = {"", "", "", cfText}};
}

}  // namespace img
