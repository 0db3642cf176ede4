#pragma once
// The received-sum dialog ("Рассчет сдачи"): the means of payment, the sum
// handed over and the change, and the address of a digital receipt; and the
// progress window ("Сдача") shown while the receipts of a run print.
#include <QDialog>
#include <optional>
#include <string>

#include "foundation/money.h"
#include "ui_core/payment_queue.h"
#include "ui_core/payment_run.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace tp {

class TChangeForm : public QDialog {
  Q_OBJECT
 public:
  explicit TChangeForm(QWidget* parent = nullptr);

  TPaySumm AmountPl;
  bool NeedDigitalReceipt = false;
  Money AmountChange;
  Money AmountSumm;
  std::string DigitalReceiptAddress;
  // Cash the drawer holds before this payment; a larger change in cash is
  // paid only after the cashier confirms it. Unset: not checked.
  std::optional<Money> DrawerCash;

  // The id of the chosen means; 0 when none is chosen.
  int ChosenMeanID() const;

  QComboBox* PayModeCmb() const { return pay_mode_; }
  QGroupBox* RadioGroup() const { return rg_pay_mean_; }
  QButtonGroup* RadioButtons() const { return radio_buttons_; }
  QLineEdit* Payment() const { return ed_payment_; }
  QLabel* AmountLabel() const { return lb_amount_pl_; }
  QLabel* ChangeLabel() const { return lb_change_; }
  QGroupBox* DigitalGroup() const { return g_digital_; }
  QLineEdit* DigitalAddress() const { return ed_address_; }
  QPushButton* OkButton() const { return bt_ok_; }
  QPushButton* CancelButton() const { return bt_cancel_; }
  QWidget* Panel() const { return panel_; }
  int RadioColumns() const { return radio_columns_; }

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Prepare();
  void MeansChanged();
  void ReceivedSumChanged();
  void PayClicked();
  bool ChosenIsCash() const;
  void SelectReceivedSum();
  void Refuse(const std::string& text);
  bool ChangeInDrawerConfirmed();

  QComboBox* pay_mode_;
  QGroupBox* rg_pay_mean_;
  QButtonGroup* radio_buttons_;
  QWidget* panel_;
  QLabel* lb_amount_pl_;
  QLineEdit* ed_payment_;
  QLabel* lb_change_;
  QGroupBox* g_digital_;
  QLineEdit* ed_address_;
  QPushButton* bt_ok_;
  QPushButton* bt_cancel_;
  int radio_columns_ = 0;
};

// Shows the dialog modally; false when it was not closed with "Оплатить".
// Choice->PayMean is 1 whatever the outcome unless a means was chosen.
bool ShowChangeForm(QWidget* parent, const TPaySumm& Sums, bool NeedDigitalReceipt, TChangeChoice* Choice,
                    std::optional<Money> DrawerCash = std::nullopt);

class TChangeHelpForm : public QDialog {
  Q_OBJECT
 public:
  explicit TChangeHelpForm(QWidget* parent = nullptr);

  Money Amount, Change;
  int ReceiptCount = 0;
  int PayMode = 1;

  // Shows it (not modal) with the figures set above.
  void ShowFigures();
  void IncReceipt();

  QLabel* AmountCaption() const { return lb_amount_; }
  QLineEdit* AmountEdit() const { return ed_amount_; }
  QLineEdit* ChangeEdit() const { return ed_change_; }
  QGroupBox* ProgressGroup() const { return gb_progress_; }
  QProgressBar* Progress() const { return pb_count_; }
  QPushButton* CloseButton() const { return bt_close_; }

 private:
  QLabel* lb_amount_;
  QLineEdit* ed_amount_;
  QLineEdit* ed_change_;
  QGroupBox* gb_progress_;
  QProgressBar* pb_count_;
  QPushButton* bt_close_;
};

}  // namespace tp
