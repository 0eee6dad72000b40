// RegisterBuiltInFormats: enters the built-in formats into the format
// registry, each its facts record (built_in_formats.h) with the codec
// layer's procedures (read, write, content test, image count), once per
// emptying of the registry (a later call is a no-op until
// InitFormatRegistry empties the list again); safe from any thread.
// Programs call it at start, before the first load or save; the thumbnail
// component calls it when it is made.
//
// EnterCodecs hands each codec's procedures to the record of its number and
// throws std::logic_error, naming the number, for a codec that has no record.
//
// EnterBuiltInFormatRecords enters the built-in records without procedures
// (tests of the I/O object give them their own); a number the registry has
// already is left as it is.
#pragma once

#include <vector>

#include "imaging/io/format_registry.h"

namespace img {

void RegisterBuiltInFormats();
void EnterBuiltInFormatRecords();
void EnterCodecs(const std::vector<TFormatCodec>& codecs);

}  // namespace img
