#pragma once
// The window of interrupted payments: the heading of the controller, the
// payments stored without a receipt, a repeat of the check while receipts
// wait for the register, the cashier's answer about a receipt the register
// could not confirm ("Чек напечатан", "Чек не напечатан") or a card refund or
// cancel the terminal did not confirm ("Возврат выполнен", "Отмена
// выполнена" and their negatives), and Close.
#include <QDialog>

#include "ui_core/reconcile_controller.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace tp {

class TReconcileForm : public QDialog {
  Q_OBJECT
 public:
  TReconcileForm(TReconcileController& Controller, QWidget* parent = nullptr);

  // Shows what the controller holds now.
  void Refresh();

  QLabel* Heading() const { return heading_; }
  QTableWidget* Table() const { return table_; }
  QPushButton* RecheckButton() const { return recheck_; }
  QPushButton* PrintedButton() const { return printed_; }
  QPushButton* NotPrintedButton() const { return not_printed_; }
  QPushButton* CloseButton() const { return close_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The state column takes the room the others leave, never less than its
  // heading and its longest word: a narrow window scrolls instead.
  void FitStateColumn();

  // The answer for the selected row; the buttons follow the selection.
  void AnswerSelected(bool Printed);
  void UpdateAnswerButtons();

  TReconcileController& ctl_;
  QLabel* heading_;
  QTableWidget* table_;
  QPushButton* recheck_;
  QPushButton* printed_;
  QPushButton* not_printed_;
  QPushButton* close_;
  int state_least_ = 0;
};

}  // namespace tp
