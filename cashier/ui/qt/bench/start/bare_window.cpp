// The bare counterpart of the workstation's start: a Qt program that shows
// one small dialog with two fields, on the same platform plug-in, and writes
// the time it was first painted to standard error as the workstation does
// with TILLPOST_LOGIN_SHOWN set ("close": the dialog is closed then).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFormLayout>
#include <QLineEdit>
#include <QTimer>

namespace {

class Dialog : public QDialog {
 public:
  Dialog() {
    setWindowTitle(QString::fromUtf8("Авторизация"));
    auto* form = new QFormLayout(this);
    form->addRow(QString::fromUtf8("Логин"), new QLineEdit(this));
    auto* pass = new QLineEdit(this);
    pass->setEchoMode(QLineEdit::Password);
    form->addRow(QString::fromUtf8("Пароль"), pass);
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Paint && !painted_) {
      painted_ = true;
      QTimer::singleShot(0, this, [this] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::fprintf(stderr, "login window shown %lld.%09ld\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
        std::fflush(stderr);
        const char* mode = std::getenv("TILLPOST_LOGIN_SHOWN");
        if (mode && std::strcmp(mode, "close") == 0) reject();
      });
    }
    return QDialog::event(e);
  }

 private:
  bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Dialog d;
  d.exec();
  return 0;
}
