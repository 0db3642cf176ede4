#pragma once
// The one application object of the Qt tests.
#include <QApplication>

namespace tp::test {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "ui_qt_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace tp::test
