// lumoracfg: the configuration tool.
#include <QApplication>

#include "config-tool/catalogue_access_module.h"
#include "config-tool/main_window.h"
#include "config-tool/qt_prompts.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lumora");
  cfg::QtPrompts catalogueprompts;
  cfg::TfrmMain* self = nullptr;
  // The data module is made on first use, when the window exists.
  cfg::TfrmMain window(nullptr, nullptr, [&]() { return cfg::MakeCatalogueAccess(*self, catalogueprompts); });
  self = &window;
  catalogueprompts.SetParent(&window);
  window.show();
  return QApplication::exec();
}
