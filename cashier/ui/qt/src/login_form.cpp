/*
 * A login dialog over TLoginController: it collects a login and password, offers completion from
 * the login history, and passes each attempt to the controller, which shows waits through
 * callbacks set here. Execute clears the password, can refuse at once when the clock check fails,
 * and can start an automatic login from credentials the controller holds, which are wiped after a
 * single try. The dialog emits FirstShown once, after its first paint.
 */
#include "ui_qt/login_form.h"

#include <algorithm>

#include <QApplication>
#include <QCompleter>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStringListModel>
#include <QTimer>

#include "foundation/global_vars.h"
#include "platform/system.h"
#include "ui_qt/wait_form.h"

namespace tp {

TLoginForm::TLoginForm(const TDeskContext& desk, TWaitForm* wait, QWidget* parent)
    : QDialog(parent), ctl_(desk), wait_(wait) {
  setWindowTitle(QString::fromUtf8("Авторизация"));
  login_ = new QLineEdit(this);
  pass_ = new QLineEdit(this);
  pass_->setEchoMode(QLineEdit::Password);
  ok_ = new QPushButton(QString::fromUtf8("Ок"), this);
  auto* cancel = new QPushButton(QString::fromUtf8("Отмена"), this);
  settings_ = new QPushButton(QString::fromUtf8("Настройки"), this);
  ok_->setDefault(true);
  auto* form = new QFormLayout(this);
  form->addRow(QString::fromUtf8("Логин"), login_);
  form->addRow(QString::fromUtf8("Пароль"), pass_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(settings_);
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  form->addRow(buttons);
  connect(ok_, &QPushButton::clicked, this, &TLoginForm::OkClicked);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(settings_, &QPushButton::clicked, this, [this] {
    if (OnSettings) OnSettings();
  });
  auto_login_ = new QTimer(this);
  auto_login_->setSingleShot(true);
  // A 10 ms single shot, started just before exec, so the automatic login runs once the dialog's
  // event loop is up.
  auto_login_->setInterval(10);
  connect(auto_login_, &QTimer::timeout, this, [this] {
    if (ctl_.HasAutoLogin()) {
      login_->setText(QString::fromStdString(ctl_.AutoLogin));
      pass_->setText(QString::fromStdString(ctl_.AutoPassword));
    }
    bool ok = ctl_.HasAutoLogin() && ctl_.RunAutoLogin();
    // The stored credentials are wiped whether or not the attempt succeeded, so an automatic login
    // is tried only once.
    ctl_.AutoLogin.clear();
    ctl_.AutoPassword.clear();
    if (ok) accept();
  });
  ctl_.ShowWait = [this](const std::string& text) {
    if (!wait_) return;
    wait_->SetText(text);
    wait_->Show();
    // Processing events lets the wait text paint before the controller's blocking work starts.
    QApplication::processEvents();
  };
  ctl_.HideWait = [this] {
    if (wait_) wait_->Hide();
  };
}

bool TLoginForm::Execute() {
  // Saved per showing so that OkClicked can restore it before each attempt.
  temp_connect_ = ctl_.TempConnect;
  // Every showing asks for the password: a check of a right is passed by a
  // person who types it, not by what the cashier's login left in the field.
  ForgetPassword();
  clock_refused_ = !ctl_.CheckClock(std::chrono::system_clock::now());
  // A failed clock check returns false without showing the dialog.
  if (clock_refused_) return false;
  settings_->setVisible(!ctl_.TempConnect);
  ctl_.LoadHistory();
  QStringList items;
  for (const auto& h : ctl_.History()) items << QString::fromStdString(h);
  // A fresh completer is built from the history reloaded for this showing.
  auto* completer = new QCompleter(items, login_);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  login_->setCompleter(completer);
  if (TLoginController::TestPrefillAllowed(platform::CommandLineArgs(), GlobalVars().DevMode)) {
    login_->setText("DrapKN");
    pass_->setText("DrapKN");
  }
  // The automatic login is attempted only when the controller holds credentials for one.
  if (ctl_.HasAutoLogin()) auto_login_->start();
  const bool ok = exec() == QDialog::Accepted;
  ForgetPassword();
  return ok;
}

void TLoginForm::ForgetPassword() {
  // setText drops the field's undo history; clear() would keep the typed
  // characters there.
  pass_->setText(QString());
}

bool TLoginForm::event(QEvent* e) {
  // Only the first paint in the dialog's lifetime posts FirstShown, queued so it runs after the
  // paint; painted_ is never reset.
  if (e->type() == QEvent::Paint && !painted_) {
    painted_ = true;
    QTimer::singleShot(0, this, &TLoginForm::FirstShown);
  }
  return QDialog::event(e);
}

void TLoginForm::OkClicked() {
  // Each attempt of a showing for a permission stays apart from the login.
  ctl_.TempConnect = temp_connect_;
  std::string password = pass_->text().toStdString();
  bool ok = ctl_.Login(login_->text().toStdString(), password);
  // The local copy of the password is overwritten once it has been passed to the controller.
  std::fill(password.begin(), password.end(), '\0');
  // Focus returns to the login field, so a refused attempt can be retyped from the start.
  login_->setFocus();
  if (ok) accept();
}

}  // namespace tp
