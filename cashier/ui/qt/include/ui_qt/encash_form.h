#pragma once
// The cash-in and payout dialog ("EncasForm") over its controller.
#include <QDialog>

#include "ui_core/cash_forms.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tp {

class TEncasFormView : public QDialog {
  Q_OBJECT
 public:
  explicit TEncasFormView(QWidget* parent = nullptr);

  // Shows the prepared controller modally; true for "Внести"/"Выплатить".
  bool Execute(TEncasForm& Form);
  // Fills the widgets from the controller (also while shown).
  void Load(TEncasForm& Form);

  QComboBox* AccountBox() const { return cb_account_; }
  QLabel* SummInKKMLabel() const { return lb_summ_; }
  QLabel* AmountCaption() const { return lb_amount_; }
  QLineEdit* AmountEdit() const { return ed_summ_; }
  QGroupBox* ReasonsGroup() const { return rg_reasons_; }
  QButtonGroup* ReasonButtons() const { return reasons_; }
  QPushButton* OkButton() const { return bt_ok_; }

 private:
  void Refresh();

  TEncasForm* form_ = nullptr;
  QComboBox* cb_account_;
  QLabel* lb_summ_;
  QLabel* lb_amount_;
  QLineEdit* ed_summ_;
  QGroupBox* rg_reasons_;
  QButtonGroup* reasons_;
  QPushButton* bt_ok_;
};

}  // namespace tp
