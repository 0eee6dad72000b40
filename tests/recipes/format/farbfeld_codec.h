// The farbfeld reader: 16-bit RGBA rows to a 24-bit image (the high byte of
// each colour sample; alpha is dropped); a short file, a size of 0 or one
// past the pixel budget aborts.
#pragma once

#include "imaging/io/format_registry.h"

namespace img {

TFormatCodec FarbfeldCodec();

}  // namespace img
