#pragma once
// The login window over its controller.
#include <QDialog>
#include <functional>

#include "ui_core/login_controller.h"

class QLineEdit;
class QPushButton;
class QTimer;

namespace tp {

class TWaitForm;

class TLoginForm : public QDialog {
  Q_OBJECT
 public:
  // The login fills the context's cashier values; what it refers to
  // outlives the window.
  TLoginForm(const TDeskContext& desk, TWaitForm* wait, QWidget* parent = nullptr);

  TLoginController& Controller() { return ctl_; }
  // Runs the showing checks and the window; false when the program must end
  // (clock check) or the user cancelled.
  bool Execute();
  bool ClockRefused() const { return clock_refused_; }
  // "Настройки": the settings window, shown modally.
  std::function<void()> OnSettings;
  QPushButton* SettingsButton() const { return settings_; }
  QLineEdit* LoginEdit() const { return login_; }
  QLineEdit* PasswordEdit() const { return pass_; }
  QPushButton* OkButton() const { return ok_; }

 signals:
  // Once, when the window has first been painted and the event loop is
  // free again: the work that waits for the login window runs then.
  void FirstShown();

 protected:
  bool event(QEvent* e) override;

 private:
  void OkClicked();
  // Empties the password field and the field's undo history.
  void ForgetPassword();

  TLoginController ctl_;
  TWaitForm* wait_;
  QLineEdit* login_;
  QLineEdit* pass_;
  QPushButton* ok_;
  QPushButton* settings_;
  QTimer* auto_login_;
  bool clock_refused_ = false;
  bool temp_connect_ = false;  // the showing is for a permission
  bool painted_ = false;
};

}  // namespace tp
