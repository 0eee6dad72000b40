// The colour-depth and quantizer tests' name for the shared imaging test
// helpers (image_test_support.h); kept so that depth_test:: names resolve.
#pragma once

#include "tests/imaging/core/image_test_support.h"

namespace depth_test {
using namespace image_test;
}  // namespace depth_test
