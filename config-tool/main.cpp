// lumoracfg: the configuration tool.
#include <QApplication>

#include "config-tool/catalogue_access_module.h"
#include "config-tool/extra_formats.h"
#include "config-tool/main_window.h"
#include "config-tool/qt_prompts.h"
#include "imaging/codecs/register_formats.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lumora");
  img::RegisterBuiltInFormats();
  cfg::RegisterExtraFormats();
  cfg::QtPrompts catalogueprompts;
  cfg::TfrmMain* self = nullptr;
  // The data module is made on first use, when the window exists.
  cfg::TfrmMain window(nullptr, nullptr, [&]() { return cfg::MakeCatalogueAccess(*self, catalogueprompts); });
  self = &window;
  catalogueprompts.SetParent(&window);
  window.show();
  const int result = QApplication::exec();
  cfg::UnregisterExtraFormats();
  return result;
}
