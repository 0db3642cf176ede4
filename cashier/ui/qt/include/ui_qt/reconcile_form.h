#pragma once
// The window of interrupted payments: the heading of the controller, the
// payments stored without a receipt, a repeat of the check while receipts
// wait for the register, and Close.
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
  QPushButton* CloseButton() const { return close_; }

 private:
  TReconcileController& ctl_;
  QLabel* heading_;
  QTableWidget* table_;
  QPushButton* recheck_;
  QPushButton* close_;
};

}  // namespace tp
