#pragma once
// The shift page: shift state, the shift and cash sums of the database and
// the register, the takings per means of payment, the agent balance and the
// shift buttons.
#include <QWidget>
#include <vector>

#include "ui_core/shift_page.h"

class QGridLayout;
class QLabel;
class QPushButton;

namespace tp {

class TShiftPage : public QWidget {
  Q_OBJECT
 public:
  explicit TShiftPage(QWidget* parent = nullptr);

  void ShowShiftState(bool opened, const std::string& open_time);
  // Open shift enabled only without a shift; the others only with one.
  void EnableShiftButtons(bool opened);
  void ShowFigures(const TShiftFigures& f);
  // The grid of takings per means of payment, rebuilt.
  void ShowPays(const std::vector<TPayRow>& rows);
  void ShowAgentBalance(const TAgentBalanceView& v);
  // Balance and credit shown apart from their sum.
  void SetSeparatedBalance(bool separated);
  void ShowOFDStatus(const TOFDStatusView& v);
  // Row visibility of both grids by the register settings.
  void ChangeGUI(bool cut_data, int fr_index);

  QPushButton* OpenShiftButton() const { return open_; }
  QPushButton* CloseShiftButton() const { return close_; }
  QPushButton* CancelPayReportButton() const { return cancel_act_; }
  QPushButton* CashHelpReportButton() const { return cash_help_; }
  QPushButton* CashInButton() const { return cash_in_; }
  QPushButton* CashOutButton() const { return cash_out_; }
  // The register panel: X report, switching the register off and on, the
  // cash drawer, the register figures.
  QPushButton* XReportButton() const { return x_report_; }
  QPushButton* DisableKKMButton() const { return disable_kkm_; }
  QPushButton* OpenCashBoxButton() const { return open_cash_box_; }
  QPushButton* UpdateKKMDataButton() const { return update_kkm_; }
  QGridLayout* PayGrid() const { return pays_; }
  // "Разница м/у БД и ККМ:" under the shift sums and under the cash.
  QLabel* KKMBDDiffLabel() const { return kkm_bd_diff_; }
  QLabel* CashBDKKMDiffLabel() const { return cash_bd_kkm_diff_; }
  // The drawer by the register and by the books.
  QLabel* CashKKMLabel() const { return Value(cash_, 0); }
  QLabel* CashBDLabel() const { return Value(cash_, 1); }
  const std::vector<std::string>& ReceivedCaptions() const { return received_captions_; }
  const std::vector<std::string>& CashCaptions() const { return cash_captions_; }
  bool RowVisible(bool received, int row) const;
  // The all-accounts totals beside the database sums.
  bool AllTotalsVisible() const;

 private:
  QLabel* Value(QGridLayout* grid, int row, int column = 1) const;
  // The "406" lines only while the account has figures in the shift.
  void Show406Rows();

  QLabel* state_;
  QLabel *kkm_bd_diff_, *cash_bd_kkm_diff_;
  QGridLayout* received_;
  QGridLayout* cash_;
  QGridLayout* pays_;
  QLabel* agent_;
  QWidget *balance_caption_, *credit_caption_;
  QLabel *balance_, *credit_;
  QWidget* ofd_;
  QLabel *ofd_heading_, *ofd_count_, *ofd_time_;
  QPushButton *open_, *close_, *cash_in_, *cash_out_, *cancel_act_, *cash_help_;
  QPushButton *x_report_, *disable_kkm_, *open_cash_box_, *update_kkm_;
  std::vector<std::string> received_captions_, cash_captions_;
  bool cash406_exist_ = false;
};

}  // namespace tp
