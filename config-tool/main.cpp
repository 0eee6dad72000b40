// lumoracfg: the configuration tool.
#include <QApplication>

#include "config-tool/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lumora");
  cfg::TfrmMain window;
  window.show();
  return QApplication::exec();
}
