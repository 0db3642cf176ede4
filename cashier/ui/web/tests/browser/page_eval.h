#pragma once
// Scripts run in a test page, their values awaited.
#include <memory>

#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>

namespace tp {

// Runs a script in the page's main world and waits for its value (an
// invalid value after `timeout_ms`). A value that comes after the wait gave
// up lands in the shared state, not in this call's finished frame.
inline QVariant Eval(QWebEnginePage& page, const QString& js, int timeout_ms = 20000) {
  struct State {
    QVariant value;
    bool done = false;
    QEventLoop* loop = nullptr;
  };
  const auto state = std::make_shared<State>();
  QEventLoop loop;
  state->loop = &loop;
  page.runJavaScript(js, QWebEngineScript::MainWorld, [state](const QVariant& v) {
    state->value = v;
    state->done = true;
    if (state->loop) state->loop->quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  if (!state->done) loop.exec();
  state->loop = nullptr;
  return state->value;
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
