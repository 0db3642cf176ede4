#pragma once
// The settings window "Настройки" over its controller: four pages, "Применить"
// and "Отмена". One instance lives for the whole run; each showing reads the
// settings again.
#include <QDialog>

#include "ui_core/settings_controller.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QWidget;

namespace tp {

class TSettingsForm : public QDialog {
  Q_OBJECT
 public:
  // What the context refers to outlives the form.
  TSettingsForm(TFiscalPluginConnector& Fiscal, const TDeskContext& Ctx, TSettingsController::Hooks H,
                QWidget* parent = nullptr);

  // Reads the settings and shows the window modally; true after "Применить".
  bool Execute();
  // The showing without the modal loop (tests): reads the settings into the controls.
  void FormShow();
  TSettingsController& Controller() { return ctl_; }

  // "Применить" and "Отмена".
  void Accept();
  void Cancel();

  QTabWidget* Pages() const { return pages_; }

 protected:
  void reject() override;

 private:
  QWidget* CreateGeneralPage();
  QWidget* CreateScannerPage();
  QWidget* CreateRegisterPage();
  QWidget* CreatePaymentPage();
  // Controls from the controller's values, without raising their handlers.
  void ToControls();
  void RegisterToControls();
  void CashlessToControls();
  void FillDefaultMeans();
  void FillPorts(QComboBox* box, const std::string& stored);
  void ApplyEnablement();
  void PageChanged(int index);
  void SelectMMPath();

  TDeskContext ctx_;
  TSettingsController ctl_;
  QTabWidget* pages_;
  QWidget *page_general_, *page_scanner_, *page_register_, *page_payment_;
  // "Общие"
  QCheckBox *separated_balance_, *confirm_z_, *logs_auto_deleted_, *view_num_, *check_bad_pays_, *auto_cancel_;
  QSpinBox* logs_day_;
  QGroupBox* backup_;
  QRadioButton* backup_options_[3];
  QSpinBox* backup_count_;
  // "Сканер штрих кода"
  QGroupBox *scanner_, *protocol_, *com_group_;
  QRadioButton* protocol_items_[2];
  QComboBox *port_, *baud_, *parity_, *data_bits_, *stop_bits_, *flow_;
  // "Фискальный регистратор"
  QComboBox *plugin_, *tax_;
  QSpinBox *line_feed_, *left_margin_, *paper_width_, *department_, *receipt_timeout_;
  QLineEdit *admin_pass_, *cashier_pass_;
  QCheckBox *cut_after_close_, *cash_box_, *auto_open_cash_box_, *cut_data_, *digital_receipt_;
  QPushButton *test_, *kkm_settings_;
  // "Безналичный расчет"
  QGroupBox* cashless_;
  QListWidget* means_;
  QPushButton* update_cashless_;
  QCheckBox* radio_pay_means_;
  QComboBox *default_mean_, *pinpad_type_;
  QLineEdit* pinpad_number_;
  QWidget *pinpad_number_row_, *dc_panel_, *ucs_panel_, *ucs_tcp_, *ucs_com_;
  QComboBox *dc_port_, *dc_baud_, *ucs_link_, *ucs_port_, *ucs_baud_;
  QLineEdit *mm_path_, *ucs_ip_, *ucs_tcp_port_;
  QPushButton* select_mm_path_;
  bool loading_ = false;
};

}  // namespace tp
