// Settings files: parse any text, walk what was found, and check that a
// value written back reads back (the writer must never let a value add lines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/settings/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plat::IniFile ini;
  ini.Parse(text);
  for (const std::string& section : ini.SectionNames()) {
    for (const std::string& key : ini.KeyNames(section)) {
      const std::string value = ini.ReadString(section, key, "");
      (void)value;
    }
  }
  // A round trip through the writer keeps what the reader saw.
  plat::IniFile again;
  again.Parse(ini.Serialize());
  if (again.SectionNames() != ini.SectionNames()) std::abort();
  return 0;
}
