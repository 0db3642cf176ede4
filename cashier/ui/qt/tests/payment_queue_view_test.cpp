#include "ui_qt/payment_queue_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QTableWidget>
#include <QTest>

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

}  // namespace
}  // namespace tp
