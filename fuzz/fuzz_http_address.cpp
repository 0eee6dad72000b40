// Addresses of web pictures (they come from catalogue data): any text gives a
// yes or no and, for yes, a host and a port in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imaging/sources/web_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string address(reinterpret_cast<const char*>(data), size);
  img::THttpAddress parsed;
  if (img::ParseHttpAddress(address, parsed)) {
    if (parsed.port < 1 || parsed.port > 65535 || parsed.host.empty()) std::abort();
    if (parsed.path.empty() || parsed.path[0] != '/') std::abort();
  }
  (void)img::ProxyUserAsksPreviewOnly(address);
  return 0;
}
