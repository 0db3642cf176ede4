#pragma once
// The shift closing form ("ZReportForm") over its controller.
#include <QDialog>

#include "ui_core/zreport_form.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tp {

class TZReportFormView : public QDialog {
  Q_OBJECT
 public:
  explicit TZReportFormView(QWidget* parent = nullptr);

  // Refuses at once (the controller's box) when unprocessed payments stop
  // the closing; otherwise shows the figures modally. True when the shift
  // was closed.
  bool Execute(TZReportForm& Form);
  // Fills the widgets from the controller's last showing.
  void Load(TZReportForm& Form);

  QTableWidget* Grid() const { return grid_; }
  QLabel* DBLabel() const { return lb_db_; }
  QLabel* DBAllLabel() const { return lb_db_all_; }
  QLabel* KKMLabel() const { return lb_kkm_; }
  QLabel* DiffLabel() const { return lb_diff_; }
  QLabel* CashDBLabel() const { return lb_cash_db_; }
  QLabel* CashKKMLabel() const { return lb_cash_kkm_; }
  QLabel* CashDiffLabel() const { return lb_cash_diff_; }
  QLabel* HeaderWarning() const { return lb_header_; }
  // The unfinished cancels, shown only when there are some.
  QLabel* PendingCancels() const { return lb_cancels_; }
  QWidget* WarningPanel() const { return p_warning_; }
  QCheckBox* WarningCheck() const { return cb_warning_; }
  QPushButton* CloseShiftButton() const { return bt_close_; }
  QPushButton* CloseShiftAndPrintButton() const { return bt_close_print_; }

 private:
  void Refresh();

  TZReportForm* form_ = nullptr;
  bool closed_ = false;
  bool preview_after_ = false;
  QLabel *lb_db_, *lb_db_all_, *lb_kkm_, *lb_diff_, *lb_header_, *lb_warning_;
  QLabel *lb_cash_db_, *lb_cash_kkm_, *lb_cash_diff_, *lb_cancels_;
  QTableWidget* grid_;
  QWidget* p_warning_;
  QCheckBox* cb_warning_;
  QPushButton *bt_close_print_, *bt_close_;
};

}  // namespace tp
