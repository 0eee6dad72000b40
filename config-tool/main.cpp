// lumoracfg: the configuration tool.
#include <QApplication>

#include "config-tool/extra_formats.h"
#include "config-tool/main_window.h"
#include "imaging/codecs/register_formats.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lumora");
  img::RegisterBuiltInFormats();
  cfg::RegisterExtraFormats();
  cfg::TfrmMain window;
  window.show();
  const int result = QApplication::exec();
  cfg::UnregisterExtraFormats();
  return result;
}
