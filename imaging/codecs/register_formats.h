// RegisterBuiltInFormats: enters the codec layer's procedures (read, write,
// content test, image count) into the format registry's records of the
// built-in formats, once per build of the registry (a later call is a no-op
// until InitFormatRegistry builds the list again); safe from any thread.
// Programs call it at start, before the first load or save; the thumbnail
// component calls it when it is made.
#pragma once

namespace img {

void RegisterBuiltInFormats();

}  // namespace img
