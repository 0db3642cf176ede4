/*
 * TSettingsForm edits a copy of TEnrolSettings: Load fills the widgets and Values reads them back.
 * TEnrolForm owns one such dialog, applies accepted values to its TEnrolWizard, and serves as that
 * wizard's IEnrolView, so the wizard calls back into it to show errors, switch pages, pump events
 * and ask about cancelling.
 */
#pragma once
// The enrolment wizard's window and its settings dialog.
#include <QDialog>
#include <QWidget>

#include "enroller/wizard.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTimer;

namespace tp {

class TSettingsForm : public QDialog {
  Q_OBJECT
 public:
  explicit TSettingsForm(QWidget* parent = nullptr);
  void Load(const TEnrolSettings& s);
  TEnrolSettings Values() const;
  // Stores what the dialog's keyboard button calls; TEnrolForm sets it to its own ToggleKeyboard.
  void SetKeyboardHandler(std::function<void()> handler) { keyboard_ = std::move(handler); }

 private:
  void UpdateProxyEnabled();

  QLineEdit *edHost, *edCofigName, *edProxyHost, *edProxyPort, *edProxyUser, *edProxyPass;
  QCheckBox* cbUseProxy;
  QGroupBox* grProxyType;
  QRadioButton *rbHttp, *rbSocks4, *rbSocks5;
  QGroupBox* grProxy;
  std::function<void()> keyboard_;
};

class TEnrolForm : public QWidget, public IEnrolView {
  Q_OBJECT
 public:
  // unattended: boxes go to standard error and the wizard runs through its
  // pages with the given login and one-time password, then closes.
  explicit TEnrolForm(bool unattended = false, QWidget* parent = nullptr);
  ~TEnrolForm() override;

  TEnrolWizard& Wizard() { return wizard_; }
  void StartUnattended(const std::string& login, const std::string& password);

  void ShowError(const std::string& text, const std::string& caption) override;
  void PageChanged(TWizardPage page) override;
  void ProcessMessages() override;
  bool Cancelled() const override { return cancelled_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowPage(TWizardPage page);
  void UpdateConnectionState();
  void OpenSettings();
  void ToggleKeyboard();

  TEnrolWizard wizard_;
  bool unattended_;
  // Set only by closeEvent while running_ is true, and never cleared.
  bool cancelled_ = false;
  // True only inside the posted RunEnrolment call; it guards against a nested run.
  bool running_ = false;
  QLabel *title_, *subtitle_;
  QStackedWidget* pages_;
  QLineEdit *edPointLogin, *edTempPassword;
  QLabel *lbPointAddress, *lbPointId, *lbAgentName, *lbPointName, *lbAgentDoc, *lbNotice;
  QLabel *lbConnection, *ledConnection;
  QPushButton *btnBack, *btnNext, *btnFinish, *btnCancel, *btnSettings, *btnKeyboard;
  QTimer* timer_;
  TSettingsForm* settings_;
};

}  // namespace tp
