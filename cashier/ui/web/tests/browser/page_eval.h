#pragma once
// Scripts run in a test page, their values awaited.
#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>

namespace tp {

// Runs a script in the page's main world and waits for its value (an
// invalid value after `timeout_ms`).
inline QVariant Eval(QWebEnginePage& page, const QString& js, int timeout_ms = 20000) {
  QVariant value;
  bool done = false;
  QEventLoop loop;
  page.runJavaScript(js, QWebEngineScript::MainWorld, [&](const QVariant& v) {
    value = v;
    done = true;
    loop.quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  if (!done) loop.exec();
  return value;
}

// Waits up to 20 s for the page's script `ready` to be true.
inline bool WaitPageReady(QWebEnginePage& page, const QString& ready = "window.ready === true",
                          int timeout_ms = 20000) {
  for (int i = 0; i < 400; ++i) {
    if (Eval(page, ready, timeout_ms).toBool()) return true;
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return false;
}

}  // namespace tp
