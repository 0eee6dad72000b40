// The search engine's settings file as both programs read it: numbers,
// Booleans and colours converted from any text, written back by the tool and
// read again. What the tool wrote must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalogue/settings_file.h"
#include "platform/settings/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plat::IniFile ini;
  ini.Parse(text);
  for (const catalogue::SettingsReader reader :
       {catalogue::SettingsReader::kConfigTool, catalogue::SettingsReader::kSearchEngine}) {
    catalogue::SearchSettings settings = catalogue::DefaultSettings(reader);
    catalogue::ReadSettings(ini, reader, "/db", settings);
    (void)catalogue::SettingsLogText(settings);
    if (reader != catalogue::SettingsReader::kConfigTool) continue;
    plat::IniFile written;
    written.Parse(ini.Serialize());
    catalogue::WriteSettings(settings, "1.0", written);
    catalogue::SearchSettings again = catalogue::DefaultSettings(reader);
    plat::IniFile reread;
    reread.Parse(written.Serialize());
    catalogue::ReadSettings(reread, reader, "/db", again);
    again.Version = settings.Version;  // the tool stamps its own
    if (catalogue::SettingsLogText(again) != catalogue::SettingsLogText(settings)) std::abort();
  }
  bool ok = false;
  (void)catalogue::HtmlHexToColor(text, &ok);
  return 0;
}
