// RegisterBuiltInFormats: enters the codec layer's procedures (read, write,
// content test, image count) into the format registry's records of the
// built-in formats. Each program and each test program calls it once at start,
// before the first load or save; calling it again only enters the same
// procedures again.
#pragma once

namespace img {

void RegisterBuiltInFormats();

}  // namespace img
