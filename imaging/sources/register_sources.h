// RegisterSourceProcs: enters the metafile player, the http loader and the
// video source into the I/O object's source procedures. RegisterBuiltInFormats
// calls it; a test of the sources alone may call it directly.
#pragma once

namespace img {

void RegisterSourceProcs();

}  // namespace img
