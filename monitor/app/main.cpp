/*
 * Creates the Qt application object first, then gives RunMonitor() control.
 */
#include <QApplication>

#include "monitor/app/shell.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return quorin::monitor::RunMonitor(app);
}
