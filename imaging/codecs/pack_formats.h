// The image-format pack: the read-only formats the configuration tool adds
// to the format registry. Its format list tells a stream's format by
// content, and each format has one reader that loads the whole stream into a
// 24-bit bitmap (and an alpha mask where the reader keeps transparency).
//
// Contract and invariants:
// - The content tests read only the start of the stream and put its position
//   back; they never throw.
// - PackReadStream never throws: on any failure (unknown format, bad or
//   truncated data, budget, cancel) it returns false with the reason. The
//   bitmap and mask then hold whatever the failed reader left, so callers
//   read into a bitmap of their own and copy it only after success.
// - The fax format of the pack is listed for its extension only: its content
//   test accepts nothing, so no stream reaches a reader for it.
#pragma once

#include <string>

#include "imaging/codecs/pack_support.h"

namespace img {

enum TPackFormat {
  pfNone = 0,
  pfGfiFax,
  pfSgi,
  pfAutodesk,
  pfPhotoCd,
  pfWavefront,
  pfHalo,
  pfPhotoshop,
  pfPaintShopPro,
  pfEps,
};

// The content test of one format, from the stream's position.
bool PackFormatTest(TPackFormat format, TStream& stream);
// The first format of the list whose test accepts the stream; pfNone.
TPackFormat PackFormatOfStream(TStream& stream);

// Reads the stream from its position as `format` into a 24-bit image.
bool PackReadStream(TPackFormat format, TStream& stream, TPackImage& image, TCodecProgress& progress,
                    std::string* reason = nullptr);

}  // namespace img
