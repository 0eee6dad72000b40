// EMF only: our own record player, without the slower libwmf road of the
// metafile harness, so that it gets many more runs. The first byte picks
// alpha and the requested size, kept small: the canvas is allocated per run.
#include "fuzz/metafile_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RenderMetafileInput(data, size, true, 32, 96);
}
