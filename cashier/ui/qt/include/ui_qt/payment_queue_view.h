#pragma once
// The payment queue on the payments page: the three queue buttons, the grid
// of queued payments with its totals footer, and the queue's actions (run
// with Ctrl+Enter, delete the current row with Del, clear with Ctrl+Del).
#include <QWidget>
#include <functional>

#include "ui_core/payment_queue.h"

class QAction;
class QGroupBox;
class QPushButton;
class QTableWidget;

namespace tp {

class TPaymentsQueueView : public QWidget {
  Q_OBJECT
 public:
  explicit TPaymentsQueueView(TPaymentQueue& queue, QWidget* parent = nullptr);
  ~TPaymentsQueueView() override;

  // Rebuilds rows, titles, footer and the actions' state from the queue.
  void Refresh();
  // The selected row; -1 when none.
  int CurrentRow() const;
  // While a run goes on the queue's actions stay disabled, whatever the queue holds.
  void SetLocked(bool locked);
  bool Locked() const { return locked_; }

  QAction* SendPaysAction() const { return act_send_; }
  QAction* DellCurrentPayAction() const { return act_dell_; }
  QAction* ClearPaysAction() const { return act_clear_; }
  QTableWidget* Grid() const { return grid_; }
  QTableWidget* Footer() const { return footer_; }
  QGroupBox* Box() const { return box_; }

  // Runs the queue (Ctrl+Enter); the view refreshes afterwards.
  std::function<void()> OnSendPays;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SyncFooterWidths();

  TPaymentQueue& queue_;
  QGroupBox* box_;
  QTableWidget* grid_;
  QTableWidget* footer_;
  QAction *act_send_, *act_dell_, *act_clear_;
  bool locked_ = false;
};

}  // namespace tp
