#include "ui_qt/payment_queue_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QTableWidget>
#include <QTest>

#include "../../core/tests/ui_fixture.h"

#include "foundation/cashier_global_var.h"
#include "qt_app.h"

namespace tp {
namespace {

TEST(PaymentsQueueView, RowsFooterCardColumnsAndTheRunKey) {
  QApplication& app = test::App();
  (void)app;
  ResetCashierVars();
  TPaymentQueue queue;
  TPaymentsQueueView view(queue);
  view.resize(800, 400);
  view.show();
  EXPECT_FALSE(view.SendPaysAction()->isEnabled());
  EXPECT_FALSE(view.ClearPaysAction()->isEnabled());

  for (const char* amount : {"100", "250.5"}) {
    TQueuePay p;
    p.id = amount;
    p.service_name = "Связь";
    p.account = "9001";
    p.amount_pl = Money::Parse(amount);
    p.amount_kl = p.amount_pl;
    p.commiss = Money::Parse("1");
    queue.Append(p);
  }
  view.Refresh();
  ASSERT_EQ(view.Grid()->rowCount(), 2);
  ASSERT_EQ(view.Grid()->columnCount(), 5);
  EXPECT_EQ(view.Grid()->item(1, 3)->text(), QString::fromUtf8("250.50 р."));
  EXPECT_EQ(view.Footer()->item(0, 1)->text(), QString::fromUtf8("Итого:"));
  EXPECT_EQ(view.Footer()->item(0, 3)->text(), QString::fromUtf8("350.50 р."));
  EXPECT_TRUE(view.SendPaysAction()->isEnabled());

  // The card columns come with the card fee.
  CashierVars().CashlessEnabled = true;
  CashierVars().AccuringMinFee = Money::Parse("10");
  view.Refresh();
  ASSERT_EQ(view.Grid()->columnCount(), 7);
  EXPECT_EQ(view.Grid()->horizontalHeaderItem(4)->text(), QString::fromUtf8("Сумма\nк оплате картой"));
  EXPECT_EQ(view.Footer()->item(0, 4)->text(), QString::fromUtf8("370.50 р."));

  int runs = 0;
  view.OnSendPays = [&] {
    ++runs;
    queue.Clear();
  };
  EXPECT_TRUE(view.SendPaysAction()->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Return)));
  view.SendPaysAction()->trigger();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(view.Grid()->rowCount(), 0);
  EXPECT_FALSE(view.SendPaysAction()->isEnabled());
  ResetCashierVars();
}

// The queue's keys sit on the main window, which a run leaves enabled: while
// the view is locked they neither delete nor clear, even after a refresh.
TEST(PaymentsQueueView, LockedViewKeepsItsKeysOff) {
  QApplication& app = test::App();
  (void)app;
  ResetCashierVars();
  test::RecordingUI ui;
  TPaymentQueue queue;
  QMainWindow window;
  auto* view = new TPaymentsQueueView(queue);
  window.setCentralWidget(view);
  window.addActions({view->DellCurrentPayAction(), view->SendPaysAction(), view->ClearPaysAction()});
  int runs = 0;
  view->OnSendPays = [&] { ++runs; };
  for (const char* id : {"1", "2"}) {
    TQueuePay p;
    p.id = id;
    p.params_json = "{}";
    p.receipt_json = "{}";
    queue.Append(p);
  }
  view->Refresh();
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  view->SetLocked(true);
  window.centralWidget()->setEnabled(false);
  view->Refresh();  // new fees arriving during the run
  ui.answers = {kIdYes, kIdYes, kIdYes};
  QTest::keyClick(&window, Qt::Key_Delete);
  QTest::keyClick(&window, Qt::Key_Delete, Qt::ControlModifier);
  QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(view->DellCurrentPayAction()->isEnabled());

  view->SetLocked(false);
  window.centralWidget()->setEnabled(true);
  EXPECT_TRUE(view->ClearPaysAction()->isEnabled());
  ui.answers = {kIdYes};
  QTest::keyClick(&window, Qt::Key_Delete);
  EXPECT_EQ(queue.Size(), 1u);
}

}  // namespace
}  // namespace tp
