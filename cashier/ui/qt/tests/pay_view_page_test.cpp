#include "ui_qt/pay_view_page.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "db_fixture.h"
#include "qt_app.h"
#include "ui_fixture.h"
#include "ui_qt/program_context.h"

namespace tp {
namespace {

// Today's payments of two providers in an installation.
class PayViewPage : public test::DBSplit {
 protected:
  void SetUp() override {
    DBSplit::SetUp();
    test::App();
    Exec(db + "services.db",
         "INSERT INTO services (id, name, full_name, enable) VALUES (5, 'Демо Мобайл', '', 1), (6, 'O''Net', '', 1)");
    const std::string shift = AddShift(0, 1, 0);
    const std::string today = FormatSQLDate(NowDateTime());
    Exec(db + "payments.db",
         "INSERT INTO payments (id, receipt, service, acc, date_pay, shift_id, person_id, server_status, price, "
         "amount_pl, amount_kl, kkm_receipt) VALUES "
         "('a', 'r1', 5, '111', '" + today + " 09:00:00', " + shift + ", 1, 10, 100, 100.25, 99.25, 7),"
         "('b', 'r2', 6, '222', '" + today + " 10:00:00', " + shift + ", 1, 10, 50, 50.5, 50.5, 8),"
         "('c', 'r3', 5, '333', '" + FormatSQLDate(IncMonth(NowDateTime(), -1)) + " 10:00:00', " + shift +
             ", 1, 10, 50, 50, 50, 9)");
  }
  test::RecordingUI ui_;
  TDModule dm_;
};

TEST_F(PayViewPage, ShowingThePageSearchesToday) {
  TPayViewController ctl(dm_, ProgramDeskContext(), {});
  TPayViewPage page(ctl);
  page.resize(900, 600);
  page.show();
  EXPECT_EQ(page.ServiceList()->count(), 3);
  EXPECT_EQ(page.ServiceList()->currentText().toStdString(), kAllServices);
  EXPECT_EQ(page.Period()->PeriodList()->currentIndex(), 0);
  EXPECT_EQ(page.NumberKindList()->currentText().toStdString(), "Номер квитанции");
  QTableWidget* t = page.Grid()->Table();
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_EQ(t->item(0, 0)->text().toStdString(), "222");  // newest first
  EXPECT_EQ(t->horizontalHeaderItem(2)->text().toStdString(), "Дата время");
  // Footers: the row count, the sums.
  QTableWidget* f = page.Grid()->Footer();
  EXPECT_EQ(f->item(0, 0)->text().toStdString(), "2");
  EXPECT_EQ(f->item(0, 4)->text().toStdString(), "150.75");
  EXPECT_EQ(f->item(0, 5)->text().toStdString(), "149.75");
  EXPECT_EQ(t->item(0, 2)->text().toStdString().substr(10), " 10:00:00");
  // The search panel shows the rows that contain its text.
  page.Grid()->SearchEdit()->setText("O'N");
  EXPECT_TRUE(t->isRowHidden(1));
  EXPECT_FALSE(t->isRowHidden(0));
  page.Grid()->SearchEdit()->clear();
  EXPECT_FALSE(t->isRowHidden(1));

  // A provider, then a register receipt number that is not digits.
  page.ServiceList()->setCurrentIndex(2);
  page.FindButton()->click();
  ASSERT_EQ(t->rowCount(), 1);
  EXPECT_EQ(page.Grid()->SelectedRow()->Name, "O'Net");
  page.NumberKindList()->setCurrentIndex(1);
  page.NumberEdit()->setText("8 OR 1=1");
  page.FindButton()->click();
  EXPECT_EQ(t->rowCount(), 0);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_FALSE(page.Grid()->SelectedRow());

  // A date changed by hand marks the period arbitrary.
  page.NumberEdit()->clear();
  page.ServiceList()->setCurrentIndex(0);
  page.Period()->BeginEdit()->setDate(page.Period()->BeginEdit()->date().addMonths(-1).addDays(-1));
  EXPECT_EQ(page.Period()->PeriodList()->currentText().toStdString(), kArbitraryPeriod);
  page.FindButton()->click();
  EXPECT_EQ(t->rowCount(), 3);
  page.hide();
  EXPECT_FALSE(dm_.quReports.Active());
}

TEST_F(PayViewPage, TheContextMenuHookGetsTheRowUnderThePointer) {
  TPayViewController ctl(dm_, ProgramDeskContext(), {});
  TPayViewPage page(ctl);
  page.resize(900, 600);
  page.show();
  QTableWidget* t = page.Grid()->Table();
  ASSERT_EQ(t->rowCount(), 2);
  std::vector<std::string> got;
  page.Grid()->OnContextMenu = [&](const TPayViewRow& row, const QPoint&) { got.push_back(row.Acc.value_or("")); };
  const QRect second = t->visualRect(t->model()->index(1, 0));
  emit t->customContextMenuRequested(second.center());
  EXPECT_EQ(got, std::vector<std::string>{"111"});
  EXPECT_EQ(page.Grid()->SelectedRow()->Acc, "111");
  EXPECT_EQ(page.Grid()->SelectedRow()->FromDB, db + "payments.db");
  // Below the rows: nothing.
  emit t->customContextMenuRequested(QPoint(second.center().x(), t->viewport()->height() - 2));
  EXPECT_EQ(got.size(), 1u);
}

// A cancel writes its row above the payment; the refresh after it keeps the
// cursor on the payment that was cancelled, in the payments view as in the
// recent payments of the payments page.
TEST_F(PayViewPage, TheCursorStaysOnTheCancelledPayment) {
  bool payments_page = false;
  TPayViewController::Hooks hooks;
  hooks.PaymentsPageActive = [&payments_page] { return payments_page; };
  TPayViewController ctl(dm_, ProgramDeskContext(), hooks);
  TPayViewPage page(ctl);
  page.resize(900, 600);
  page.show();
  TPayViewGrid recent;
  recent.SetFollowNewest(true);  // as the main window's: a cancel's own row does not take the cursor
  dm_.PayViewGrid = &recent;
  const std::string today = FormatSQLDate(NowDateTime());
  for (const bool on_payments_page : {false, true}) {
    SCOPED_TRACE(on_payments_page ? "recent payments" : "payments view");
    payments_page = on_payments_page;
    TPayViewGrid* grid = on_payments_page ? &recent : page.Grid();
    ctl.RefreshAfterPaymentAction();
    int minute = 0;
    // The older payment, then the newest one.
    for (const char* id : {"a", "b"}) {
      SCOPED_TRACE(id);
      int row = -1;
      for (std::size_t r = 0; r < grid->Rows().size(); ++r)
        if (grid->Rows()[r].Id == id) row = static_cast<int>(r);
      ASSERT_GE(row, 0);
      grid->Table()->setCurrentCell(row, 0);
      // What the cancel writes: its row, newest of all, and the payment's new state.
      Exec(db + "payments.db",
           std::string("INSERT INTO payments (id, receipt, service, acc, date_pay, shift_id, person_id, "
                       "server_status, price, amount_pl, amount_kl, initial_id) SELECT 'x' || id, receipt, service, "
                       "acc, '") + today + " 23:5" + std::to_string(minute++) +
               ":00', shift_id, person_id, -105, price, -amount_pl, -amount_kl, rowid FROM payments WHERE id = '" +
               id + "'; UPDATE payments SET server_status = 105, cancel_id = last_insert_rowid() WHERE id = '" + id +
               "';");
      ctl.RefreshAfterPaymentAction();
      ASSERT_TRUE(grid->SelectedRow());
      EXPECT_EQ(grid->SelectedRow()->Id, id);
      EXPECT_EQ(grid->SelectedRow()->ServerStatus, 105);
    }
    Exec(db + "payments.db", "DELETE FROM payments WHERE server_status = -105; UPDATE payments SET server_status = "
                             "10, cancel_id = NULL;");
  }
  dm_.PayViewGrid = nullptr;
}

// The recent payments after a payment action taken in the payments view:
// refreshed at once, a cancel not finished told there as in the view; and
// the cursor goes to the newest payment when one comes in, not staying on
// an older one.
TEST_F(PayViewPage, TheRecentPaymentsFollowTheViewAndTheNewestPayment) {
  TPayViewController::Hooks hooks;
  hooks.PaymentsPageActive = [] { return false; };
  TPayViewController ctl(dm_, ProgramDeskContext(), hooks);
  TPayViewPage page(ctl);
  page.show();
  TPayViewGrid recent;
  recent.SetFollowNewest(true);
  dm_.PayViewGrid = &recent;
  ctl.RefreshAfterPaymentAction();
  ASSERT_TRUE(recent.SelectedRow());
  EXPECT_EQ(recent.SelectedRow()->Id, "b");  // the newest of today's
  // The cashier looks at the older one; a new payment is stored and the
  // grid refreshed, as the exchange's notice or a run does.
  recent.Table()->setCurrentCell(1, 0);
  ASSERT_EQ(recent.SelectedRow()->Id, "a");
  const std::string today = FormatSQLDate(NowDateTime());
  Exec(db + "payments.db",
       "INSERT INTO payments (id, receipt, service, acc, date_pay, shift_id, person_id, server_status, price, "
       "amount_pl, amount_kl) VALUES ('d', 'r4', 5, '444', '" +
           today + " 23:58:00', 1, 1, 10, 70, 70, 70)");
  dm_.UpdatePayView();
  ASSERT_TRUE(recent.SelectedRow());
  EXPECT_EQ(recent.SelectedRow()->Id, "d");
  // Nothing new: the cursor stays where the cashier put it.
  recent.Table()->setCurrentCell(2, 0);
  const std::string chosen = recent.SelectedRow()->Id;
  dm_.UpdatePayView();
  EXPECT_EQ(recent.SelectedRow()->Id, chosen);

  // A cancel begun and not finished (the refund refused), acted on in the
  // payments view: both grids tell it after the action's refresh.
  Exec(db + "payments.db", "INSERT OR REPLACE INTO payments_statuses (status, description) VALUES (10, 'Проведен');");
  ctl.RefreshAfterPaymentAction();
  auto status_of = [](const TPayViewGrid& g, const char* id) {
    for (const TPayViewRow& r : g.Rows())
      if (r.Id == id) return r.StatusComment.value_or("<null>");
    return std::string("<none>");
  };
  EXPECT_EQ(status_of(recent, "b"), "Проведен");
  Exec(db + "payments.db",
       "INSERT INTO pay_intents (id, receipt, doc_number, amount, pay_mean, pay_json, receipt_json, date_intent) "
       "VALUES ('b', 'r2', -1, 50.5, 1, '{\"cancel\": {\"asked\": true}}', '{}', DateTime('now', 'localtime'))");
  ctl.RefreshAfterPaymentAction();
  EXPECT_EQ(status_of(*page.Grid(), "b"), "Проведен, отмена не завершена");
  EXPECT_EQ(status_of(recent, "b"), status_of(*page.Grid(), "b"));
  dm_.PayViewGrid = nullptr;
}

}  // namespace
}  // namespace tp
