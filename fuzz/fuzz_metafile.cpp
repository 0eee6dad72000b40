// Metafiles (EMF through our player, WMF through libwmf) loaded from bytes
// and rendered small. The first byte picks alpha and the requested size.
#include "fuzz/metafile_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RenderMetafileInput(data, size, false, 64, 256);
}
