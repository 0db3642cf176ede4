#pragma once
// The one application object of the Qt tests.
#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QString>
#include <QTest>

#include "ui_qt/qt_services.h"

namespace tp::test {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "ui_qt_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The application under the program's own locale (Russian: "," is Qt's only
// decimal mark there) and translations.
inline QApplication& RussianApp() {
  QApplication& app = App();
  static const bool installed = (InstallRussianTranslations(app), true);
  (void)installed;
  return app;
}

// The numeric keypad's decimal key as the keyboard layout gives it: "," under
// a Russian layout, "." under others.
inline void KeypadDecimal(QWidget* widget, const QString& text) {
  const Qt::Key key = text == "," ? Qt::Key_Comma : Qt::Key_Period;
  QKeyEvent press(QEvent::KeyPress, key, Qt::KeypadModifier, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::KeypadModifier, text);
  QApplication::sendEvent(widget, &release);
}

// Types Keys into widget key by key; "#" is the keypad's decimal key giving
// ",", "@" the one giving ".".
inline void TypeKeys(QWidget* widget, const char* Keys) {
  for (const char* k = Keys; *k; ++k) {
    if (*k == '#' || *k == '@')
      KeypadDecimal(widget, *k == '#' ? "," : ".");
    else
      QTest::keyClick(widget, *k);
  }
}

}  // namespace tp::test
