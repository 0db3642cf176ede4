/*
 * Tests of the payment queue view: each test fills a TPaymentQueue built on the cashier variables,
 * wraps it in a TPaymentsQueueView and checks the grid, its totals footer, its actions and their
 * keys. The view shows the queue only after Refresh, so every change to the queue is followed by
 * Refresh before anything is checked. The cashier variables are shared by all tests, so most tests
 * call ResetCashierVars first, and the test that turns on card payments resets them at its end.
 * Geometry checks run QApplication::processEvents first so that pending layout and resizes have
 * happened.
 */
#include "ui_qt/payment_queue_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QPointer>
#include <QResizeEvent>
#include <QShowEvent>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QTest>

#include "../../core/tests/ui_fixture.h"

#include "foundation/cashier_global_var.h"
#include "qt_app.h"

namespace tp {
namespace {

// Each totals cell sits exactly under its column: same left edge and width,
// measured in the view's coordinates.
void ExpectFooterUnderColumns(const TPaymentsQueueView& view, const char* when) {
  SCOPED_TRACE(when);
  QTableWidget* grid = view.Grid();
  QTableWidget* footer = view.Footer();
  ASSERT_EQ(footer->columnCount(), grid->columnCount());
  for (int c = 0; c < grid->columnCount(); ++c) {
    // Each table's column position is relative to its own viewport, so both are mapped to the
    // view; anything that moves one viewport and not the other, such as a scroll bar on one table
    // only, then shows as a differing left edge.
    const int grid_left = grid->viewport()->mapTo(&view, QPoint(grid->columnViewportPosition(c), 0)).x();
    const int footer_left = footer->viewport()->mapTo(&view, QPoint(footer->columnViewportPosition(c), 0)).x();
    EXPECT_EQ(footer_left, grid_left) << "column " << c;
    EXPECT_EQ(footer->columnWidth(c), grid->columnWidth(c)) << "column " << c;
  }
}

// Every line of a button's caption fits the button.
TEST(PaymentsQueueView, ButtonCaptionsAreWhole) {
  test::App();
  ResetCashierVars();
  TPaymentQueue queue{CashierVars()};
  TPaymentsQueueView view(queue);
  view.show();
  QApplication::processEvents();
  const auto buttons = view.findChildren<QPushButton*>();
  // findChildren searches all descendants, so this counts every button of the view, not only its
  // direct children.
  ASSERT_EQ(buttons.size(), 3);
  for (QPushButton* b : buttons) {
    SCOPED_TRACE(b->text().toStdString());
    // Measuring in a very large rectangle keeps the text unclipped and counts every line of a
    // multi-line caption; the style's button margin is added so that text reaching the very edge
    // still fails.
    const QRect text = b->fontMetrics().boundingRect(QRect(0, 0, 10000, 10000), Qt::AlignCenter, b->text());
    EXPECT_LE(text.width() + b->style()->pixelMetric(QStyle::PM_ButtonMargin), b->width());
    EXPECT_LE(text.height(), b->height());
  }
}

TEST(PaymentsQueueView, TotalsRowStaysUnderItsColumns) {
  test::App();
  ResetCashierVars();
  TPaymentQueue queue{CashierVars()};
  TPaymentsQueueView view(queue);
  view.resize(640, 300);
  view.show();
  QApplication::processEvents();
  ExpectFooterUnderColumns(view, "empty queue on first showing");
  view.resize(900, 300);
  QApplication::processEvents();
  ExpectFooterUnderColumns(view, "empty queue after a resize");
  // Thirty rows of 100 make the queue taller than the grid in a 300-pixel-high view.
  for (int i = 0; i < 30; ++i) {
    TQueuePay p;
    p.id = std::to_string(i);
    p.service_name = "Связь";
    p.account = "9001";
    p.amount_pl = Money::Parse("100");
    p.amount_kl = p.amount_pl;
    queue.Append(p);
  }
  view.Refresh();
  QApplication::processEvents();
  ExpectFooterUnderColumns(view, "a queue taller than the grid");
  view.resize(700, 500);
  QApplication::processEvents();
  ExpectFooterUnderColumns(view, "a full queue after a resize");
  // Emptying the queue again checks the footer once the rows are gone.
  queue.Clear();
  view.Refresh();
  QApplication::processEvents();
  ExpectFooterUnderColumns(view, "emptied queue");
}

// The grid's pop-up menu shows each key once: the menu adds the shortcut to
// a caption that must not carry it already.
TEST(PaymentsQueueView, PopupMenuShowsEachShortcutOnce) {
  test::App();
  TPaymentQueue queue{CashierVars()};
  TPaymentsQueueView view(queue);
  const QList<QAction*> actions = view.Grid()->actions();
  ASSERT_EQ(actions.size(), 3);
  for (QAction* a : actions) {
    ASSERT_FALSE(a->shortcut().isEmpty());
    // NativeText is the form a menu shows, so it is the form the caption must not already contain.
    const QString key = a->shortcut().toString(QKeySequence::NativeText);
    EXPECT_FALSE(a->text().contains(key)) << a->text().toStdString();
    EXPECT_FALSE(a->text().contains('(')) << a->text().toStdString();
  }
}

TEST(PaymentsQueueView, RowsFooterCardColumnsAndTheRunKey) {
  QApplication& app = test::App();
  (void)app;
  ResetCashierVars();
  TPaymentQueue queue{CashierVars()};
  TPaymentsQueueView view(queue);
  view.resize(800, 400);
  view.show();
  // With an empty queue there is nothing to send or clear.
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
  // Row 1 holds the 250.5 payment, shown with two decimals and the currency suffix.
  EXPECT_EQ(view.Grid()->item(1, 3)->text(), QString::fromUtf8("250.50 р."));
  EXPECT_EQ(view.Footer()->item(0, 1)->text(), QString::fromUtf8("Итого:"));
  // The total is 100 + 250.5 = 350.50, in the same column as the amounts.
  EXPECT_EQ(view.Footer()->item(0, 3)->text(), QString::fromUtf8("350.50 р."));
  EXPECT_TRUE(view.SendPaysAction()->isEnabled());

  // The card columns come with the card fee.
  CashierVars().CashlessEnabled = true;
  CashierVars().AccuringMinFee = Money::Parse("10");
  view.Refresh();
  // Cashless payments with a minimum fee add two columns, taking five to seven.
  ASSERT_EQ(view.Grid()->columnCount(), 7);
  EXPECT_EQ(view.Grid()->horizontalHeaderItem(4)->text(), QString::fromUtf8("Сумма\nк оплате картой"));
  // The card total is 20 above the 350.50 cash total: two rows and a minimum fee of 10.
  EXPECT_EQ(view.Footer()->item(0, 4)->text(), QString::fromUtf8("370.50 р."));

  int runs = 0;
  view.OnSendPays = [&] {
    ++runs;
    // The hook empties the queue, so after the action the view must show no rows and disable
    // sending.
    queue.Clear();
  };
  EXPECT_TRUE(view.SendPaysAction()->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Return)));
  view.SendPaysAction()->trigger();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(view.Grid()->rowCount(), 0);
  EXPECT_FALSE(view.SendPaysAction()->isEnabled());
  // The card settings would otherwise leak into later tests.
  ResetCashierVars();
}

// The queue's keys sit on the main window, which a run leaves enabled: while
// the view is locked they neither delete nor clear, even after a refresh.
TEST(PaymentsQueueView, LockedViewKeepsItsKeysOff) {
  QApplication& app = test::App();
  (void)app;
  ResetCashierVars();
  test::RecordingUI ui;
  TPaymentQueue queue{CashierVars()};
  QMainWindow window;
  auto* view = new TPaymentsQueueView(queue);
  window.setCentralWidget(view);
  // The actions sit on the main window, so their keys reach them even while the central widget is
  // disabled.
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
  // Key clicks go to the active window; without activation they might reach nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  view->SetLocked(true);
  // As during a run: the view is disabled, yet the window's actions stay live.
  window.centralWidget()->setEnabled(false);
  // A refresh while locked must not enable the actions again.
  view->Refresh();  // new fees arriving during the run
  // Every confirmation would be answered yes, so only the lock can keep the queue whole; the empty
  // box list shows no question was even asked.
  ui.answers = {kIdYes, kIdYes, kIdYes};
  QTest::keyClick(&window, Qt::Key_Delete);
  QTest::keyClick(&window, Qt::Key_Delete, Qt::ControlModifier);
  // Ctrl+Return is the send key checked in the test above.
  QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(view->DellCurrentPayAction()->isEnabled());

  view->SetLocked(false);
  window.centralWidget()->setEnabled(true);
  EXPECT_TRUE(view->ClearPaysAction()->isEnabled());
  // One yes for the one confirmation the unlocked delete asks.
  ui.answers = {kIdYes};
  QTest::keyClick(&window, Qt::Key_Delete);
  EXPECT_EQ(queue.Size(), 1u);
}

// A window closed with resizes, shows and layout requests still queued for
// the grid: the grid and its headers go after the view's own destructor has
// run, and nothing they send may reach the view (the sanitized build checks
// every call into it).
TEST(PaymentsQueueView, WindowDestroyedWithEventsPending) {
  test::App();
  ResetCashierVars();
  TPaymentQueue queue{CashierVars()};
  for (int i = 0; i < 30; ++i) {
    TQueuePay p;
    p.id = std::to_string(i);
    p.service_name = "Связь";
    p.account = "9001";
    p.amount_pl = Money::Parse("100");
    p.amount_kl = p.amount_pl;
    queue.Append(p);
  }
  // Three ways the window can go: deleted at once, deleted later, or deleted by closing with
  // WA_DeleteOnClose.
  enum class TEnd { Delete, DeleteLater, CloseOnDelete };
  for (TEnd end : {TEnd::Delete, TEnd::DeleteLater, TEnd::CloseOnDelete}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto* window = new QMainWindow;
    auto* view = new TPaymentsQueueView(queue);
    window->setCentralWidget(view);
    window->resize(800, 400);
    window->show();
    QApplication::processEvents();
    // The QPointer turns null once the viewport is destroyed, which proves the grid went with the
    // window.
    QPointer<QWidget> viewport = view->Grid()->viewport();
    // Queued, not delivered: they arrive while the window is going.
    window->resize(600, 300);
    view->Grid()->hide();
    view->Grid()->show();
    QCoreApplication::postEvent(viewport, new QResizeEvent(QSize(500, 200), viewport->size()));
    QCoreApplication::postEvent(viewport, new QShowEvent);
    QCoreApplication::postEvent(view->Grid(), new QEvent(QEvent::LayoutRequest));
    view->Refresh();
    switch (end) {
      case TEnd::Delete:
        delete window;
        break;
      case TEnd::DeleteLater:
        window->deleteLater();
        break;
      case TEnd::CloseOnDelete:
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->close();
        break;
    }
    // Deferred deletions are not run by processEvents alone outside an event loop, so they are
    // sent explicitly here; processEvents then delivers whatever is still queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    EXPECT_TRUE(viewport.isNull());
  }
}

}  // namespace
}  // namespace tp
